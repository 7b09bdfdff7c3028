// The compose window driven as a user drives it: opened from every source, messages taken back
// from the queues, messages deleted under it, disposal, saving against a failing store, attaching,
// the menu-state rules and both user modes.

#include "ui/composewins.h"

#include "message/clipboard.h"
#include "message/mimeencs.h"
#include "message/nymstuff.h"
#include "pgp/gpg.h"
#include "platform/text/inifile.h"
#include "platform/ui/delay.h"
#include "platform/ui/events.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "remailer/mixmaster.h"
#include "shell/eraser.h"
#include "shell/composehooks.h"
#include "shell/global.h"
#include "shell/licensedlgs.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "transport/smtpdlgs.h"
#include "ui/addressbkdlgs.h"
#include "ui/attachdlgs.h"
#include "ui/composeeditor.h"
#include "ui/mailboxdlgs.h"
#include "ui/msgdisposedlgs.h"
#include "ui/namepickers.h"
#include "shell/settings.h"
#include "support/testutil.h"
#include "uitest.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <deque>


namespace {

// Delivers the events posted so far, and those they post in turn (a zero-time timer included).
void settle()
{
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// The desktop's openers running: the program watches each as a process of the application's
// until its end has been told.
int openers()
{
    return int(qApp->findChildren<QProcess *>(Qt::FindDirectChildrenOnly).size());
}

StringList L(std::initializer_list<const char *> items)
{
    StringList l;
    for (const char *s : items)
        l.Add(s);
    return l;
}

std::vector<AnsiString> V(const StringList &l)
{
    return std::vector<AnsiString>(l.begin(), l.end());
}

AnsiString shown(const AnsiString &text)
{
    return TrimRight(text) + "     ";
}

// Damages the compressed bytes of the record at the path, so that reading or writing below it
// fails.
// Gives the record at path a block size beyond the data area, so replacing it fails when the
// store reads the old block to free it.
void damage(TVNDB &db, const AnsiString &path)
{
    quint32 p = 0;
    ASSERT_TRUE(db.GetPosition(path, p));
    ASSERT_NE(p, DB_NOPOS);
    char *img = db.GetMemoryStream()->Memory();
    img[p - 1] = char(0x7F);
}

// Runs fn on the next modal dialog of type T once it is up (gives up after about five seconds).
template <class T> void onDialog(std::function<void(T *)> fn, int tries = 500)
{
    QTimer::singleShot(10, [fn, tries] {
        if (auto *d = qobject_cast<T *>(QApplication::activeModalWidget())) {
            fn(d);
            return;
        }
        if (tries > 0)
            onDialog<T>(fn, tries - 1);
        else
            ADD_FAILURE() << "no " << T::staticMetaObject.className() << " came up";
    });
}

// The program's read-only text window showing the file at path, when one is open.
TLicenseDlg *findTextWindow(const QString &path)
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *d = qobject_cast<TLicenseDlg *>(w); d && d->isVisible() && d->windowTitle() == path)
            return d;
    return nullptr;
}

// The key letter of a menu caption ("S&end": 'e'); 0 when it has none ("&&" is a plain "&").
QChar accelerator(const QString &caption)
{
    for (qsizetype i = 0; i + 1 < caption.size(); ++i)
        if (caption[i] == u'&') {
            if (caption[i + 1] != u'&')
                return caption[i + 1].toLower();
            ++i;
        }
    return QChar();
}

// Queues a press of the lower-case letter c for the editor: typed while the loop is busy.
void postKey(TComposeWin *w, char c)
{
    QCoreApplication::postEvent(w->Editor,
        new QKeyEvent(QEvent::KeyPress, Qt::Key_A + (c - 'a'), Qt::NoModifier, QString(QChar(c))));
}

// Clicks a button of the next disposition question.
void answerDisposition(int answer, int *asked = nullptr)
{
    onDialog<TMsgDisposeDlg>([answer, asked](TMsgDisposeDlg *d) {
        if (asked)
            ++*asked;
        QPushButton *b = answer == dispSave      ? d->SaveBtn
                         : answer == dispDiscard ? d->DiscardBtn
                         : answer == dispQueue   ? d->SendBtn
                                                 : d->CancelBtn;
        b->click();
    });
}

// Types a name into the next name picker and presses Ok (an empty name presses Cancel); first
// does what is given, if anything.
void answerName(const AnsiString &name, const std::function<void()> &then = {})
{
    onDialog<TNamePickerDlg>([name, then](TNamePickerDlg *d) {
        if (then)
            then();
        if (name.isEmpty()) {
            d->CancelBtn->click();
            return;
        }
        if (d->SaveName && d->SaveName->isVisible()) {
            d->SaveName->setText(ToQString(name));
        } else {
            const auto items = d->List->findItems(ToQString(name), Qt::MatchExactly);
            ASSERT_FALSE(items.isEmpty());
            d->List->setCurrentItem(items.first());
        }
        d->OkBtn->click();
    });
}

// Picks the row of key in the next mailbox or queue browser (empty key: closes it).
void pickInBrowser(const AnsiString &key)
{
    onDialog<TMailboxDlg>([key](TMailboxDlg *d) {
        if (key.isEmpty()) {
            d->CancelBtn->click();
            return;
        }
        d->SelectRows({int(d->Keys().IndexOf(key))});
        d->OkBtn->click();
    });
}

class ComposeTest : public uitest::UiTest
{
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        ResetComposeWindowList();
        MessageBoxSeam::install();
        ASSERT_TRUE(WriteDefaultMessage(VNDB, L({"From: me@example.org", "To:", "Subject:", "", "Hello"})));
        setIni("expertmode", "1");
        setIni("newmessage", "1");
    }
    void TearDown() override
    {
        for (QPointer<TComposeWin> w : windows)
            delete w.data();
        QApplication::processEvents();
        ResetComposeWindowList();
        SetMainForm(nullptr);
        ResetReplyDialogs();
        UiTest::TearDown();
    }
    void setIni(const char *key, const char *value, const char *section = "settings")
    {
        IniFile(GetIniFileName()).WriteString(section, key, value);
    }
    AnsiString ini(const char *section, const char *key)
    {
        return IniFile(GetIniFileName()).ReadString(section, key, "<none>");
    }
    TComposeWin *open(StringList *lines = nullptr)
    {
        auto *w = static_cast<TComposeWin *>(
            composewins::OpenComposeWindowWithMessage(nullptr, lines, AnsiString()));
        windows.append(w);
        return w;
    }
    TComposeWin *openBare()
    {
        auto *w = static_cast<TComposeWin *>(composewins::OpenComposeWindow(nullptr));
        windows.append(w);
        return w;
    }
    TComposeWin *openNew()
    {
        TComposeWin *w = openBare();
        w->LoadDefaultNewMessage();
        return w;
    }
    static AnsiString text(TComposeWin *w) { return FromQString(w->Editor->toPlainText()); }
    static void setText(TComposeWin *w, const char *t)
    {
        w->Editor->setPlainText(QString::fromLatin1(t));
        w->SetEditorModified(true);
    }
    static int queued(const char *queue) { return CountQueue(VNDB, queue); }
    QList<QPointer<TComposeWin>> windows;
};

} // namespace

// ---- rules without a window ------------------------------------------------------------------------

TEST(ComposeRules, NormalizeAndCaretAfterLoad)
{
    struct Case
    {
        const char *what;
        StringList in;
        StringList out;
        int line, column;
    };
    const Case cases[] = {
        {"first empty field gets two blanks and the caret; the second keeps one",
         L({"To:", "Cc:", "", "body"}), L({"To:  ", "Cc: ", "", "body"}), 0, 5},
        {"no empty field: the caret goes below the blank line",
         L({"To: a@b.example", "  ", "body"}), L({"To: a@b.example", "", "body"}), 2, 0},
        {"a pasted block after the blank line is skipped",
         L({"To: a@b.example", "", "##", "X: y", "", "body"}), L({"To: a@b.example", "", "##", "X: y", "", "body"}), 5, 0},
        {"a header without a body gets a line for it", L({"To: a@b.example", ""}),
         L({"To: a@b.example", "", ""}), 2, 0},
        {"no header end: the caret stays at the start", L({"just text"}), L({"just text"}), 0, 0},
        {"the body is not touched", L({"To: x@y.example", "", "Note:", "  "}),
         L({"To: x@y.example", "", "Note:", "  "}), 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StringList lines = c.in;
        NormalizeHeaders(lines);
        int line = -1, column = -1;
        CaretAfterLoad(lines, &line, &column);
        EXPECT_EQ(V(lines), V(c.out));
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(column, c.column);
    }
}

TEST(ComposeRules, PgpBtnValuesQuotingHintsAndAttachments)
{
    EXPECT_EQ(PgpBtnValueFor(false, false), "");
    EXPECT_EQ(PgpBtnValueFor(true, false), " sign");
    EXPECT_EQ(PgpBtnValueFor(false, true), " encrypt");
    EXPECT_EQ(PgpBtnValueFor(true, true), " sign;  encrypt;");
    bool sign = false, encrypt = false;
    ParsePgpBtnValue(" Sign;  ENCRYPT;", &sign, &encrypt);
    EXPECT_TRUE(sign && encrypt);

    EXPECT_EQ(QuoteText(QStringLiteral("> old\nnew\n\nlast"), "> "),
              QStringLiteral(">> old\n> new\n> \n> last"));

    EXPECT_EQ(QueueButtonHint(true, 0), " Mail queue | Open mail queue ");
    EXPECT_EQ(QueueButtonHint(true, 1), " Mail queue (1) | Open mail queue (1 message)");
    EXPECT_EQ(QueueButtonHint(false, 2), " Problem queue (2) | Open problem queue (2 messages)");

    StringList lines = L({"To: a@b.example", "", "body"});
    AddAttachmentToLines(lines, "/home/u/one.txt");
    EXPECT_EQ(V(lines), V(L({"To: a@b.example", "Attachment: /home/u/one.txt;", "", "body"})));
    AddAttachmentToLines(lines, "/home/u/two.txt");
    EXPECT_EQ(V(lines), V(L({"To: a@b.example", "Attachment: /home/u/one.txt;", " /home/u/two.txt;", "", "body"})));

    // The file the encoder reads back is the file picked, or the pick is refused: a name with a
    // quote would lose it, one with a comma would send the file named by the text before it.
    const AnsiString tooLong = "/tmp/" + AnsiString(1100, 'x');
    for (const AnsiString &bad : {AnsiString("/tmp/a;b"), AnsiString("/tmp/a\nChain: x"),
                                  AnsiString("/tmp/a\rHost: h"), AnsiString(),
                                  AnsiString("/tmp/a\"b.txt"), AnsiString("/tmp/report,final.txt"),
                                  AnsiString("/tmp/dir,x/a.txt"), AnsiString("/tmp/a\tb.txt"),
                                  AnsiString("/tmp/a.txt "), AnsiString(" /tmp/a.txt"), tooLong})
        EXPECT_FALSE(AttachmentPathProblem(bad).isEmpty()) << bad.constData();
    for (const char *good : {"/tmp/a b.txt", "/tmp/\xe9t\xe9 (1).pdf", "/tmp/x-y_z.tar.gz",
                             "/tmp/it's.txt"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(AttachmentPathProblem(good).isEmpty());
        StringList m = L({"To: a@b.example", "", "body"});
        AddAttachmentToLines(m, "/home/u/first.txt");
        AddAttachmentToLines(m, good);
        EXPECT_EQ(AttachmentEntries(m).Items(), (QList<AnsiString>{"/home/u/first.txt", good}));
    }

    // A pasted "##" block under the header: the field goes into the header the encoder reads,
    // never into the pasted block.
    StringList pasted = L({"To: a@b.example", "", "##", "Reply-To: r@b.example", "", "body"});
    AddAttachmentToLines(pasted, "/home/u/one.txt");
    EXPECT_EQ(V(pasted), V(L({"To: a@b.example", "Attachment: /home/u/one.txt;", "", "##",
                              "Reply-To: r@b.example", "", "body"})));
    AddAttachmentToLines(pasted, "/home/u/two.txt");
    EXPECT_EQ(AttachmentEntries(pasted).Items(),
              (QList<AnsiString>{"/home/u/one.txt", "/home/u/two.txt"}));
    EXPECT_EQ(pasted.Count(), 8);
    EXPECT_EQ(pasted[4], "##");
}

// ---- opening ---------------------------------------------------------------------------------------

TEST_F(ComposeTest, StartsWithTheDefaultNewMessageOrTheTemplateChooser)
{
    TComposeWin *w = open();
    EXPECT_TRUE(w->Timer1->isActive());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Editor->isHidden(); }, 3000));
    EXPECT_EQ(w->Caption(), GetVersionText() + "  {new message}");
    EXPECT_TRUE(text(w).startsWith("From: me@example.org\nTo:  \n"));
    EXPECT_EQ(w->Editor->textCursor().blockNumber(), 1);
    EXPECT_FALSE(w->IsModified());
    EXPECT_EQ(w->StatusPanel1->text(), QStringLiteral(" 2/6"));

    // Expert mode without newmessage: the template chooser first; cancelled, a new message.
    setIni("newmessage", "0");
    ASSERT_TRUE(WriteTemplate(VNDB, "t1", L({"Subject: from template", "", "x"})));
    bool asked = false;
    onDialog<TNamePickerDlg>([&asked](TNamePickerDlg *d) {
        asked = true;
        d->CancelBtn->click();
    });
    TComposeWin *w2 = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w2->Editor->isHidden(); }, 3000));
    EXPECT_TRUE(asked);
    EXPECT_TRUE(text(w2).startsWith("From: me@example.org"));
}

// Until its first message is loaded the window shows no editor (at the program's start the
// database is opened meanwhile): what is typed then goes into that message, where its caret is,
// and not to the proxy selector.
TEST_F(ComposeTest, KeysTypedBeforeTheFirstMessageGoIntoIt)
{
    ASSERT_TRUE(SetProxyConfig(VNDB, "tor", L({"smtpproxy=1", "host=127.0.0.1", "port=9050"})));
    TComposeWin *w = open();
    ASSERT_TRUE(w->Editor->isHidden());
    ASSERT_TRUE(w->ProxyBox->isVisibleTo(w));
    const QString proxy = w->ProxyBox->currentText();
    QWidget *focus = w->focusWidget() ? w->focusWidget() : w;
    EXPECT_EQ(focus, w);
    QTest::keyClicks(focus, QStringLiteral("tor early"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Editor->isHidden(); }, 3000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return text(w).contains("tor early"); }, 3000));
    EXPECT_TRUE(text(w).startsWith("From: me@example.org\nTo:  tor early")) << text(w).constData();
    EXPECT_EQ(w->ProxyBox->currentText(), proxy);
    EXPECT_TRUE(w->IsModified());
    // From then on the editor takes the keys; the window no longer holds any.
    EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
    QTest::keyClicks(w->Editor, QStringLiteral("!"));
    EXPECT_TRUE(text(w).contains("tor early!")) << text(w).constData();
}

// Send and Queue would work on a window whose first message is not in yet: they are off until
// it is, and a click on them sends, queues and asks nothing. A command the user runs meanwhile
// (its dialog open, the loop running) when the start-up action's time comes holds the action
// back until it ends, never drops it: the window still gets its message and its editor.
TEST_F(ComposeTest, BeforeTheFirstMessageSendAndQueueAreOffAndTheMessageStillComes)
{
    TComposeWin *w = open();
    ASSERT_TRUE(w->Editor->isHidden());
    for (QToolButton *b : {w->SendBtn, w->QueueBtn})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    for (QAction *a : {w->FileSend, w->FileQueuemessage})
        EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
    MessageBoxSeam::clear();
    w->SendBtn->click();
    w->QueueBtn->click();
    w->FileSend->trigger();
    w->FileQueuemessage->trigger();
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(queued("messages"), 0);

    // A command that outlasts the action's time.
    bool commandRan = false;
    w->RunUserCommand([w, &commandRan] {
        // The action's time comes while the command waits (the loop turns in its wait).
        QDeadlineTimer guard(60000);
        while (w->Timer1->isActive() && !guard.hasExpired())
            Delay(10);
        EXPECT_FALSE(w->Timer1->isActive());
        commandRan = true;
        EXPECT_TRUE(w->Editor->isHidden());
    });
    EXPECT_TRUE(commandRan);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Editor->isHidden(); }, 3000));
    EXPECT_TRUE(text(w).startsWith("From: me@example.org")) << text(w).constData();
    for (QToolButton *b : {w->SendBtn, w->QueueBtn})
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    for (QAction *a : {w->FileSend, w->FileQueuemessage})
        EXPECT_TRUE(a->isEnabled()) << a->objectName().toStdString();
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// A window opened at the program's start before the database: the start-up action's time runs
// from the window's making, beside the open. When the open ends first, the action comes at its
// time; when the time comes first, the action waits for the open and then comes at once.
TEST_F(ComposeTest, TheStartUpActionsTimeRunsFromTheWindowsMakingAndWaitsForTheOpen)
{
    auto openBefore = [this] {
        auto *w = static_cast<TComposeWin *>(composewins::OpenComposeWindowBeforeDatabase(nullptr, false));
        windows.append(w);
        return w;
    };
    // The open is over before the time.
    TComposeWin *early = openBefore();
    EXPECT_TRUE(early->Timer1->isActive());
    composewins::DatabaseOpened(early);
    EXPECT_TRUE(early->Editor->isHidden());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !early->Editor->isHidden(); }, 3000));
    EXPECT_TRUE(text(early).startsWith("From: me@example.org"));

    // The time comes during the open.
    TComposeWin *late = openBefore();
    EXPECT_TRUE(late->Timer1->isActive());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !late->Timer1->isActive(); }, 60000));
    EXPECT_TRUE(late->Editor->isHidden());
    composewins::DatabaseOpened(late);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !late->Editor->isHidden(); }, 3000));
    EXPECT_TRUE(text(late).startsWith("From: me@example.org"));
}

TEST_F(ComposeTest, OpenedWithAMessageShowsItModifiedWithoutTheStartUpAction)
{
    StringList lines = L({"To: x@y.example", "", "text"});
    TComposeWin *w = open(&lines);
    EXPECT_FALSE(w->Timer1->isActive());
    EXPECT_EQ(w->Caption(), GetVersionText() + "  {new message*}");
    EXPECT_TRUE(w->IsModified());
    EXPECT_TRUE(w->SaveBtn->isEnabled());
    EXPECT_EQ(w->SourceKind, "default");
    ASSERT_NE(ComposeWindowList, nullptr);
    EXPECT_TRUE(ComposeWindowList->contains(w));
}

TEST_F(ComposeTest, TemplatesAndDraftsCarryTheirButtons)
{
    ASSERT_TRUE(WriteDraft(VNDB, "weekly", L({"PgpBtn: sign", "To:", "", "b"})));
    ASSERT_TRUE(WriteTemplate(VNDB, "both", L({"PgpBtn: sign;  encrypt;", "Subject:", ""})));
    setIni("expertmode", "1");
    ASSERT_TRUE(SetSettingGroup(VNDB, "pgp", L({"pgp=1"})));
    TComposeWin *w = openNew();

    w->LoadDraft("weekly");
    EXPECT_TRUE(w->SignBtn->isChecked());
    EXPECT_FALSE(w->EncryptBtn->isChecked());
    EXPECT_FALSE(text(w).contains("PgpBtn"));
    EXPECT_FALSE(w->IsModified());
    EXPECT_EQ(w->Caption(), GetVersionText() + "  {Draft: weekly}");
    // Pressing a button is a change.
    w->SignBtn->click();
    EXPECT_TRUE(w->IsModified());
    EXPECT_TRUE(w->SaveBtn->isEnabled());
    EXPECT_EQ(w->Caption(), GetVersionText() + "  {Draft: weekly*}");

    w->LoadTemplate("both");
    EXPECT_TRUE(w->SignBtn->isChecked() && w->EncryptBtn->isChecked());
    EXPECT_EQ(w->SourceKind, "templates");
    EXPECT_EQ(w->Caption(), GetVersionText() + "  {Template: both}");

    // An empty stored template or draft opens as an empty editor.
    ASSERT_TRUE(WriteTemplate(VNDB, "empty", StringList()));
    w->LoadTemplate("empty");
    EXPECT_EQ(text(w), "");
    EXPECT_EQ(w->Caption(), GetVersionText() + "  {Template: empty}");
}

TEST_F(ComposeTest, RepliesFollowUpsAndNymMessages)
{
    ASSERT_TRUE(WriteTemplate(VNDB, "anon reply", L({"To: ", "Subject: "})));
    ReplyDialogs().ChooseReplyTemplate = [](QWidget *) { return AnsiString("anon reply"); };
    const AnsiString mail = L({"From: Alice <alice@example.com>", "Subject: Hello", "", "Line one"}).Text();

    // A hand-over: a bare window, then the reply into it; not modified.
    QWidget *bare = composewins::OpenComposeWindow(nullptr);
    windows.append(static_cast<TComposeWin *>(bare));
    ASSERT_TRUE(composewins::OpenReplyFromClipboard(bare, &mail));
    auto *w = static_cast<TComposeWin *>(bare);
    EXPECT_TRUE(text(w).contains("To: Alice <alice@example.com>"));
    EXPECT_FALSE(w->IsModified());
    EXPECT_EQ(w->Caption(), GetVersionText() + "  {new message}");

    // A text that is no message: the window starts a new message instead.
    const AnsiString junk = "no header here";
    EXPECT_FALSE(composewins::OpenReplyFromClipboard(bare, &junk));
    EXPECT_TRUE(text(w).startsWith("From: me@example.org"));

    // From the clipboard: Reply, and a Follow-up of an article.
    QApplication::clipboard()->setText(ToQString(mail));
    w->Reply1Click();
    EXPECT_TRUE(text(w).contains("Subject: Re: Hello"));
    ASSERT_TRUE(WriteTemplate(VNDB, "anon follow-up", L({"Newsgroups: ", "Subject: "})));
    ReplyDialogs().ChooseFollowupTemplate = [](QWidget *) { return AnsiString("anon follow-up"); };
    QApplication::clipboard()->setText(ToQString(
        L({"From: Bob <bob@example.com>", "Newsgroups: alt.test", "Subject: Topic",
           "Message-ID: <b2@example.com>", "", "text"}).Text()));
    w->FollowUp1Click();
    EXPECT_TRUE(text(w).contains("Newsgroups: alt.test")) << text(w).constData();

    // A nym configuration message handed over by the sibling reader.
    ASSERT_TRUE(WriteTemplate(VNDB, "nymconfig", L({"To: config@nym.example", "Subject: ", "Nym: ", ""})));
    QWidget *nymWin = composewins::OpenComposeWindow(nullptr);
    windows.append(static_cast<TComposeWin *>(nymWin));
    ASSERT_TRUE(composewins::OpenNymMessage(nymWin, L({"Subject: create", "Nym: alice@nym.example", "", "b"}).Text()));
    EXPECT_TRUE(text(static_cast<TComposeWin *>(nymWin)).contains("Nym: alice@nym.example"));
    EXPECT_FALSE(static_cast<TComposeWin *>(nymWin)->IsModified());
}

TEST_F(ComposeTest, QueueAndMailboxMessages)
{
    ASSERT_TRUE(QueueMessageWithOriginal(VNDB, "k1", L({"formatted"}), L({"PgpBtn:  encrypt", "To: q@x.example", "", "mine"})));
    TComposeWin *w = openNew();
    w->TapQueues();
    EXPECT_TRUE(w->MailQueueBtn->isEnabled());
    EXPECT_FALSE(w->ProbQueueBtn->isEnabled());

    // Leaving the browser without a choice changes nothing.
    pickInBrowser("");
    EXPECT_FALSE(w->OpenQueue("messages"));
    EXPECT_EQ(queued("messages"), 1);

    pickInBrowser("k1");
    ASSERT_TRUE(w->OpenQueue("messages"));
    EXPECT_EQ(text(w), "To: q@x.example\n\nmine");
    EXPECT_TRUE(w->EncryptBtn->isChecked());
    EXPECT_TRUE(w->IsModified());
    EXPECT_EQ(queued("messages"), 0);
    EXPECT_EQ(queued("original"), 0);
    EXPECT_FALSE(w->MailQueueBtn->isEnabled());

    // A mailbox message: shown unmodified, its reference published for the browser.
    ASSERT_TRUE(WriteMailboxMessage(VNDB, "outbox", "m1", L({"To: o@x.example", "", "sent"})));
    answerDisposition(dispDiscard);
    pickInBrowser("m1");
    w->OutboxBtnClick();
    EXPECT_EQ(text(w), "To: o@x.example\n\nsent");
    EXPECT_FALSE(w->IsModified());
    EXPECT_EQ(ComposeWindowMessageRef(w), AnsiString("outbox") + char(0xFF) + "m1");
    StringList still;
    EXPECT_TRUE(ReadMailboxMessage(VNDB, "outbox", "m1", still) && still.Count() == 3);
    // Save on it asks for a draft name, as for a new message.
    setText(w, "To: o@x.example\n\nchanged");
    answerName("from outbox");
    EXPECT_TRUE(w->Save());
    EXPECT_TRUE(DraftExists(VNDB, "from outbox"));
}

TEST_F(ComposeTest, QueuedMessageWithoutItsTextStaysQueued)
{
    ASSERT_TRUE(WriteQueuedMessage(VNDB, "problems", "p1", L({"formatted"})));
    TComposeWin *w = openNew();
    const AnsiString before = text(w);
    pickInBrowser("p1");
    EXPECT_FALSE(w->OpenQueue("problems"));
    EXPECT_EQ(queued("problems"), 1);
    EXPECT_EQ(text(w), before);
    ASSERT_FALSE(MessageBoxSeam::shown().isEmpty());
}

// ---- taking a queued message back after a failed send ----------------------------------------------

TEST_F(ComposeTest, TakeBackOnlyTheOneMessageIntoAnEmptyEditor)
{
    struct Case
    {
        const char *what;
        int msg;          // which window message
        int messages;     // messages in that queue
        bool emptyEditor;
        bool withOriginal;
        bool taken;
    };
    const Case cases[] = {
        {"one problem, empty editor", WM_TAKEBACKPROBLEM, 1, true, true, true},
        {"one mail, empty editor", WM_TAKEBACKMAIL, 1, true, true, true},
        {"two problems", WM_TAKEBACKPROBLEM, 2, true, true, false},
        {"none queued", WM_TAKEBACKMAIL, 0, true, true, false},
        {"editor not empty", WM_TAKEBACKMAIL, 1, false, true, false},
        {"original missing", WM_TAKEBACKPROBLEM, 1, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *queue = c.msg == WM_TAKEBACKPROBLEM ? "problems" : "messages";
        for (const char *q : {"messages", "problems", "original"}) {
            StringList keys;
            ListQueue(VNDB, q, keys);
            for (const AnsiString &k : keys)
                DeleteQueuedMessage(VNDB, q, k);
        }
        for (int i = 0; i < c.messages; ++i) {
            const AnsiString key = "k" + IntToStr(i);
            ASSERT_TRUE(WriteQueuedMessage(VNDB, queue, key, L({"formatted"})));
            if (c.withOriginal) {
                ASSERT_TRUE(WriteQueuedMessage(VNDB, "original", key, L({"To: t@x.example", "", "original"})));
            }
        }
        TComposeWin *w = openBare();
        if (!c.emptyEditor)
            setText(w, "other work");
        MessageBoxSeam::clear();
        SendWinMessage(w, c.msg);
        if (c.taken) {
            EXPECT_EQ(text(w), "To: t@x.example\n\noriginal");
            EXPECT_TRUE(w->IsModified());
            EXPECT_EQ(queued(queue), 0);
            EXPECT_EQ(queued("original"), 0);
            EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
        } else {
            EXPECT_EQ(queued(queue), c.messages);
            EXPECT_EQ(text(w), c.emptyEditor ? "" : "other work");
            EXPECT_EQ(MessageBoxSeam::shown().size(), c.messages == 0 ? 0 : 1);
        }
        delete w;
    }
}

// ---- a mailbox message deleted under the window -----------------------------------------------------

TEST_F(ComposeTest, MessageDeletedAsksBeforeItResetsOrCloses)
{
    struct Case
    {
        const char *what;
        bool modified;
        int lparam;
        int answer;   // disposition answer, 0 when no question is expected
        bool open;    // the window is still open
        bool reset;   // it shows the default new message
    };
    const Case cases[] = {
        {"unchanged, not the browser's owner: closes without a question", false, 0, 0, false, false},
        {"changed, not the owner: asks, Discard closes", true, 0, dispDiscard, false, false},
        {"changed, not the owner: asks, Cancel keeps it", true, 0, dispCancel, true, false},
        {"unchanged owner: starts anew", false, 1, 0, true, true},
        {"changed owner: asks, Discard starts anew", true, 1, dispDiscard, true, true},
        {"changed owner: asks, Cancel keeps the text", true, 1, dispCancel, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TComposeWin *w = openBare();
        setText(w, "To: z@x.example\n\nedited");
        QPointer<TComposeWin> guard(w);
        int asked = 0;
        if (c.answer)
            answerDisposition(c.answer, &asked);
        SendWinMessage(w, WM_MESSAGEDELETED, c.modified ? 1 : 0, c.lparam);
        settle();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(asked, c.answer ? 1 : 0);
        EXPECT_EQ(!guard.isNull(), c.open);
        if (guard) {
            EXPECT_EQ(text(w).startsWith("From: me@example.org"), c.reset);
            delete w;
        }
    }
}

// ---- disposal and closing ------------------------------------------------------------------------------

TEST_F(ComposeTest, DisposalAnswers)
{
    TComposeWin *w = openNew();
    setText(w, "To: d@x.example\n\ndraft text");

    // Cancel: the new message does not come.
    answerDisposition(dispCancel);
    w->FileNewClick();
    EXPECT_EQ(text(w), "To: d@x.example\n\ndraft text");

    // Save with a cancelled name dialog: nothing saved, nothing lost.
    answerDisposition(dispSave);
    answerName("");
    w->FileNewClick();
    EXPECT_EQ(text(w), "To: d@x.example\n\ndraft text");
    EXPECT_TRUE(w->IsModified());

    // Save with a name: stored, then the new message.
    answerDisposition(dispSave);
    answerName("kept");
    w->FileNewClick();
    StringList stored;
    ASSERT_TRUE(ReadDraft(VNDB, "kept", stored));
    EXPECT_EQ(V(stored), V(L({"To: d@x.example", "", "draft text"})));
    EXPECT_TRUE(text(w).startsWith("From: me@example.org"));

    // Closing an unchanged window asks nothing; a changed one asks, Cancel keeps it open.
    setText(w, "changed again");
    QPointer<TComposeWin> guard(w);
    answerDisposition(dispCancel);
    w->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(guard);
    answerDisposition(dispDiscard);
    w->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
}

TEST_F(ComposeTest, CloseDuringACommandWaitsForItsEnd)
{
    ASSERT_TRUE(WriteTemplate(VNDB, "t", L({"Subject: t", ""})));
    TComposeWin *w = openNew();
    QPointer<TComposeWin> guard(w);
    bool again = false;
    onDialog<TNamePickerDlg>([w, &again](TNamePickerDlg *p) {
        // The user closes the window and tries a second command while the chooser is open.
        w->close();
        w->RunUserCommand([&again] { again = true; });
        p->List->setCurrentRow(0);
        p->OkBtn->click();
    });
    w->RunUserCommand([w] { w->FileOpenTemplateClick(); });
    EXPECT_FALSE(again);
    ASSERT_TRUE(guard);
    EXPECT_EQ(w->Caption(), GetVersionText() + "  {Template: t}");
    // The close follows the command.
    ASSERT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 2000));
}

TEST_F(ComposeTest, LastWindowClosesTheMainFormAndPlacementIsKeptWhenChanged)
{
    QWidget mainForm;
    bool closed = false;
    struct Watch : QObject
    {
        bool *flag;
        explicit Watch(bool *f) : flag(f) {}
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Close)
                *flag = true;
            return false;
        }
    } watch(&closed);
    mainForm.installEventFilter(&watch);
    SetMainForm(&mainForm);

    TComposeWin *a = openNew();
    TComposeWin *b = openNew();
    delete a;
    EXPECT_FALSE(closed);
    EXPECT_EQ(ini("windows", "window"), "<none>");   // not moved: nothing written
    b->move(b->pos() + QPoint(40, 30));
    b->FileExitClick();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(closed);
    EXPECT_NE(ini("windows", "window"), "<none>");
    SetMainForm(nullptr);
}

// ---- saving ------------------------------------------------------------------------------------------

TEST_F(ComposeTest, EverySaveIsCheckedAgainstAFailingStore)
{
    struct Case
    {
        const char *what;
        const char *dir;    // the record the save replaces, damaged
        const char *record;
        std::function<bool(TComposeWin *)> save;
    };
    const AnsiString sep(1, DB_SEPARATOR);
    const Case cases[] = {
        {"draft", "drafts", "d", [](TComposeWin *w) { return w->SaveDraft("d"); }},
        {"template", "templates", "t", [](TComposeWin *w) { return w->SaveTemplate("t", false); }},
        {"default message", "default", "message", [](TComposeWin *w) { return w->SaveAsDefaultMessage(); }},
        {"default article", "default", "article", [](TComposeWin *w) { return w->SaveAsDefaultArticle(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TVNDB db("");
        ASSERT_TRUE(WriteDraft(&db, "d", L({"x"})));
        ASSERT_TRUE(WriteTemplate(&db, "t", L({"x"})));
        ASSERT_TRUE(WriteDefaultMessage(&db, L({"To:", "", "default"})));
        ASSERT_TRUE(WriteDefaultArticle(&db, L({"x"})));
        VNDB = &db;
        TComposeWin *w = openNew();
        setText(w, "To: s@x.example\n\nunsaved work");
        damage(db, AnsiString(c.dir) + sep + c.record);
        MessageBoxSeam::clear();
        EXPECT_FALSE(c.save(w));
        EXPECT_EQ(text(w), "To: s@x.example\n\nunsaved work");
        EXPECT_TRUE(w->IsModified());
        ASSERT_FALSE(MessageBoxSeam::shown().isEmpty());
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Problem! I couldn't save ")) << MessageBoxSeam::last().text.constData();
        delete w;
        VNDB = this->db.get();
    }
}

TEST_F(ComposeTest, LossyTextIsSavedOnlyWhenTheUserAgrees)
{
    const std::function<bool(TComposeWin *)> saves[] = {
        [](TComposeWin *w) { return w->SaveDraft("d"); },
        [](TComposeWin *w) { return w->SaveTemplate("t", false); },
        [](TComposeWin *w) { return w->SaveAsDefaultMessage(); },
        [](TComposeWin *w) { w->FileQueuemessageClick(); return false; },
    };
    const QString typed = QString::fromUtf8("To: s@x.example\n\n\xCE\xA9 and \xE2\x82\xAC");
    for (const auto &save : saves) {
        TComposeWin *w = openNew();
        StringList before, draftBefore, templateBefore;
        ReadDefaultMessage(VNDB, before);
        const bool hadDraft = ReadDraft(VNDB, "d", draftBefore);
        const bool hadTemplate = ReadTemplate(VNDB, "t", templateBefore);
        w->Editor->setPlainText(typed);
        w->SetEditorModified(true);
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrNo);
        EXPECT_FALSE(save(w));
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().wideText.contains(QString::fromUtf8("   Ω\n\non this line:\n\n   3: Ω and €\n")))
            << MessageBoxSeam::last().wideText.toStdString();
        EXPECT_EQ(w->Editor->toPlainText(), typed);
        EXPECT_TRUE(w->IsModified());
        StringList l, t;
        EXPECT_EQ(ReadDraft(VNDB, "d", l), hadDraft);
        EXPECT_EQ(l, draftBefore);
        EXPECT_EQ(ReadTemplate(VNDB, "t", t), hadTemplate);
        EXPECT_EQ(t, templateBefore);
        StringList after;
        ReadDefaultMessage(VNDB, after);
        EXPECT_EQ(after, before);
        EXPECT_EQ(queued("messages"), 0);
        delete w;
    }
    // Agreed: the draft holds a question mark where the character was.
    TComposeWin *w = openNew();
    w->Editor->setPlainText(typed);
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    EXPECT_TRUE(w->SaveDraft("d"));
    StringList l;
    ASSERT_TRUE(ReadDraft(VNDB, "d", l));
    EXPECT_EQ(l, L({"To: s@x.example", "", "? and \x80"}));
    delete w;
}

TEST_F(ComposeTest, SaveAsDefaultReloadsOnlyWhatWasWritten)
{
    TComposeWin *w = openNew();
    setText(w, "To: new@x.example\n\nmy default");
    w->EncryptBtn->click();
    ASSERT_TRUE(w->SaveAsDefaultMessage());
    StringList stored;
    ASSERT_TRUE(ReadDefaultMessage(VNDB, stored));
    EXPECT_EQ(V(stored), V(L({"PgpBtn:  encrypt", "To: new@x.example", "", "my default"})));
    EXPECT_EQ(text(w), "To: new@x.example\n\nmy default");
    EXPECT_TRUE(w->EncryptBtn->isChecked());
    EXPECT_FALSE(w->IsModified());

    // Whistle Blower mode says it was saved.
    setIni("expertmode", "0");
    w->LoadSettings(false);
    setText(w, "To: wb@x.example\n\n");
    MessageBoxSeam::clear();
    w->FileSaveasnewmessageClick();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text, shown("Default 'New message' saved.  "));

    // A template saved under an existing name from its own window asks first.
    ASSERT_TRUE(WriteTemplate(VNDB, "tpl", L({"old"})));
    setIni("expertmode", "1");
    w->LoadSettings(false);
    w->LoadTemplate("tpl");
    setText(w, "new template text");
    MessageBoxSeam::queueAnswer(mrCancel);
    EXPECT_FALSE(w->Save());
    StringList t;
    ASSERT_TRUE(ReadTemplate(VNDB, "tpl", t));
    EXPECT_EQ(V(t), V(L({"old"})));
    EXPECT_TRUE(w->IsModified());
    MessageBoxSeam::queueAnswer(mrOk);
    EXPECT_TRUE(w->Save());
    ASSERT_TRUE(ReadTemplate(VNDB, "tpl", t));
    EXPECT_EQ(V(t), V(L({"new template text"})));
    EXPECT_EQ(w->Caption(), GetVersionText() + "  {Template: tpl}");
}

// ---- attaching ---------------------------------------------------------------------------------------

TEST_F(ComposeTest, AttachAddsHeaderLinesAndRefusesPathsThatWouldAddMore)
{
    TComposeWin *w = openBare();
    w->LoadMessage(L({"To: a@x.example", "", "body"}), "The message", "");
    for (const char *bad : {"/tmp/x;y.txt", "/tmp/x\nChain: remailer", "/tmp/x\rHost: evil.example",
                            "/tmp/x\"y.txt", "/tmp/x,y.txt"}) {
        SCOPED_TRACE(bad);
        MessageBoxSeam::clear();
        EXPECT_FALSE(w->AttachFile(bad));
        EXPECT_EQ(text(w), "To: a@x.example\n\nbody");
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Sorry, I can't attach the file"));
    }
    EXPECT_FALSE(w->IsModified());
    ASSERT_TRUE(w->AttachFile("/tmp/one.txt"));
    ASSERT_TRUE(w->AttachFile("/tmp/two.txt"));
    EXPECT_EQ(text(w), "To: a@x.example\nAttachment: /tmp/one.txt;\n /tmp/two.txt;\n\nbody");
    EXPECT_TRUE(w->IsModified());
    EXPECT_EQ(w->Editor->textCursor().position(), 0);
}

// An edit of the editor's lines replaces only the lines that differ: every other line stays as
// typed, characters cp1252 cannot hold included (they would come back as "?").
TEST(EditorLines, OnlyTheLinesThatDifferAreReplaced)
{
    struct Case {
        const char *typed;
        QList<AnsiString> after;
        const char *expected;
    };
    const Case cases[] = {
        {"To: Ω\n\nΩ body", {"To: ?", "Attachment: /tmp/a;", "", "? body"},
         "To: Ω\nAttachment: /tmp/a;\n\nΩ body"},
        {"Ω\nb\nc", {"a", "?", "b", "c"}, "a\nΩ\nb\nc"},
        {"Ω\nb\nc", {"?", "b", "c", "d"}, "Ω\nb\nc\nd"},
        {"Ω\nb\nc\n", {"?", "b", "c", "d"}, "Ω\nb\nc\nd"},
        {"Ω\nb\nc", {"?", "c"}, "Ω\nc"},
        {"Ω\nb\nc", {"?", "b"}, "Ω\nb"},
        {"b\nc\nΩ", {"c", "?"}, "c\nΩ"},
        {"To: x\nSubject: Ωmega\nCc: y\n\nΣ", {"To: x,", " z", "Subject: ?mega", "", "?"},
         "To: x,\n z\nSubject: Ωmega\n\nΣ"},
        {"Ω\u2028soft\nb", {"?", "soft", "b", "c"}, "Ω\u2028soft\nb\nc"},
        {"", {"a", "b"}, "a\nb"},
        {"Ω", {"?"}, "Ω"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        QPlainTextEdit edit;
        edit.setPlainText(QString::fromUtf8(c.typed));
        StringList after;
        for (const AnsiString &l : c.after)
            after.Add(l);
        EditRichEditLines(&edit, after);
        EXPECT_EQ(edit.toPlainText(), QString::fromUtf8(c.expected).replace(QChar(0x2028), QLatin1Char('\n')));
        StringList now;
        GetRichEditText(&edit, now);
        EXPECT_EQ(now, after);
        // One step undoes it.
        edit.undo();
        EXPECT_EQ(edit.toPlainText(), QString::fromUtf8(c.typed).replace(QChar(0x2028), QLatin1Char('\n')));
    }
    // Only the lines replaced count for the question, at their own line numbers.
    QPlainTextEdit edit;
    edit.setPlainText(QString::fromUtf8("To: Ω\nAttachment: /tmp/Ж.txt\n\nΩ"));
    EXPECT_EQ(RichEditLinesReplaced(&edit, L({"To: ?", "Attachment: /tmp/?.txt;", " /tmp/b;", "", "?"})),
              QString::fromUtf8("\nAttachment: /tmp/Ж.txt\n\n"));
    EXPECT_EQ(RichEditLinesReplaced(&edit, L({"To: ?", "Attachment: /tmp/?.txt", "", "?"})), QString("\n\n\n"));
}

TEST_F(ComposeTest, AttachingAndPickingRecipientsLeaveTheTypedTextAsItIs)
{
    ASSERT_TRUE(WriteContact(VNDB, "zed@example.org", StringList()));
    TComposeWin *w = openBare();
    const QString typed = QString::fromUtf8(
        "To: Γιώργος <g@x.example>\nSubject: Καλημέρα\n\nΕλληνικά κείμενα.\nΩ and € and “quotes”.");
    w->Editor->setPlainText(typed);
    w->SetEditorModified(false);
    MessageBoxSeam::clear();
    ASSERT_TRUE(w->AttachFile("/tmp/one.txt"));
    const QString attached = QString::fromUtf8(
        "To: Γιώργος <g@x.example>\nSubject: Καλημέρα\nAttachment: /tmp/one.txt;\n\n"
        "Ελληνικά κείμενα.\nΩ and € and “quotes”.");
    EXPECT_EQ(w->Editor->toPlainText(), attached);
    EXPECT_TRUE(w->IsModified());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    // Recipients picked: only the Cc: lines are new, the Greek name in To: stays.
    uitest::whenModal([](QWidget *dlg) {
        auto *book = static_cast<TAddressBkDlg *>(dlg);
        ASSERT_TRUE(book->SelectContact("zed@example.org"));
        QTest::mouseClick(book->CcBtn, Qt::LeftButton);
        QTest::mouseClick(book->OkBtn, Qt::LeftButton);
    });
    w->ToolsSelectrecipientsClick();
    EXPECT_EQ(w->Editor->toPlainText(),
              QString::fromUtf8("To: Γιώργος <g@x.example>\nCc: zed@example.org\nSubject: Καλημέρα\n"
                                "Attachment: /tmp/one.txt;\n\nΕλληνικά κείμενα.\nΩ and € and “quotes”."));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    // A line the edit must replace holds such characters: asked first, No (Enter) changes nothing.
    w->Editor->setPlainText(QString::fromUtf8("To: a@x.example\nAttachment: /tmp/Ωmega.txt\n\nΣ"));
    const QString lossy = w->Editor->toPlainText();
    EXPECT_FALSE(w->AttachFile("/tmp/two.txt")) << w->Editor->toPlainText().toStdString();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().wideText.contains(
        QString::fromUtf8("   Ω\n\non this line:\n\n   2: Attachment: /tmp/Ωmega.txt\n")))
        << MessageBoxSeam::last().wideText.toStdString();
    EXPECT_EQ(w->Editor->toPlainText(), lossy);
}

// A file whose name holds 8-bit characters: typed in an Attachment: field it is found and its
// bytes attached; picked in the dialog its name shows in the editor as it is; a name cp1252
// cannot hold stands there as the file system's bytes, the user told, and still finds the file.
TEST_F(ComposeTest, FileNamesWithEightBitCharactersAreFoundAndShownAsTheyAre)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    static const char bytes[] = "\x00\x01 bytes as they are \xFF\x80";
    const QByteArray content(bytes, sizeof bytes - 1);
    const QString greet = dir.filePath(QString::fromUtf8("Grüße €.txt"));
    const QString greek = dir.filePath(QString::fromUtf8("Ωμέγα.txt"));
    for (const QString &f : {greet, greek}) {
        QFile out(f);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    const auto encodedBytes = [&](const StringList &typed) {
        StringList l = typed;
        EXPECT_TRUE(EncodeAttachments(nullptr, &l, false)) << l.Text().constData();
        return l.IndexOf(content.toBase64());
    };

    // Typed into the editor.
    TComposeWin *w = openBare();
    w->Editor->setPlainText("To: a@x.example\nAttachment: " + greet + "\n\nbody");
    MessageBoxSeam::clear();
    EXPECT_GE(encodedBytes(w->EditorLines()), 0);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty()) << MessageBoxSeam::last().text.constData();

    // Picked in the dialog.
    {
        TAttachDlg dlg(w);
        dlg.FileChosen(FromPath(greet));
        EXPECT_EQ(dlg.result(), 1);
        ASSERT_TRUE(w->AttachFile(dlg.FileName()));
    }
    EXPECT_EQ(w->Editor->toPlainText(),
              "To: a@x.example\nAttachment: " + greet + ";\n " + greet + ";\n\nbody");
    EXPECT_GE(encodedBytes(w->EditorLines()), 0);

    // A name cp1252 cannot hold: the user is told that the field holds its file system bytes,
    // which find the file; it goes out under its own name, declared as UTF-8.
    {
        TAttachDlg dlg(w);
        MessageBoxSeam::clear();
        dlg.FileChosen(FromPath(greek));
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().wideText.contains(greek));
        EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);
        EXPECT_EQ(dlg.result(), 1);
        EXPECT_EQ(dlg.FileName(), FromPath(greek));
        StringList l = L({"To: a@x.example", "", "body"});
        AddAttachmentToLines(l, dlg.FileName());
        ASSERT_TRUE(EncodeAttachments(nullptr, &l, false)) << l.Text().constData();
        EXPECT_GE(l.IndexOf(content.toBase64()), 0);
        EXPECT_TRUE(l.Text().contains("filename*=UTF-8''%CE%A9%CE%BC%CE%AD%CE%B3%CE%B1.txt")) << l.Text().constData();
    }
}

// ---- menus, editing and modes ----------------------------------------------------------------------

TEST_F(ComposeTest, WhileSendOrQueueRunsTheTextAndButtonsAreFrozen)
{
    TComposeWin *w = openBare();
    w->LoadMessage(L({"To: a@x.example", "", "body"}), "The message", "");
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    w->FreezeInput(true);
    EXPECT_TRUE(w->Editor->isReadOnly());
    EXPECT_FALSE(w->EncryptBtn->isEnabled());
    EXPECT_FALSE(w->SignBtn->isEnabled());
    w->EncryptBtn->click();
    EXPECT_FALSE(w->EncryptBtn->isChecked());
    for (int tag : {1, 2, 4, 5}) {
        w->Editor->selectAll();
        w->EditItemClick(tag);
    }
    w->EditBtnClick(3);
    QTest::keyClicks(w->Editor, "typed");
    EXPECT_EQ(text(w), "To: a@x.example\n\nbody");
    w->FreezeInput(false);
    EXPECT_TRUE(w->EncryptBtn->isEnabled());
    w->Editor->moveCursor(QTextCursor::End);
    w->EditItemClick(4);
    EXPECT_EQ(text(w), "To: a@x.example\n\nbodypasted");
}

TEST_F(ComposeTest, MenuStateRules)
{
    TComposeWin *w = openNew();
    QApplication::clipboard()->clear();
    QTextCursor c = w->Editor->textCursor();
    c.clearSelection();
    w->Editor->setTextCursor(c);
    w->EditMenuClick();
    EXPECT_FALSE(w->EditCut->isEnabled());
    EXPECT_FALSE(w->EditCopy->isEnabled());
    EXPECT_FALSE(w->EditDelete->isEnabled());
    EXPECT_FALSE(w->EditPaste->isEnabled());
    EXPECT_TRUE(w->EditSelectAll->isEnabled());
    EXPECT_FALSE(w->EditUndo->isEnabled());
    w->FileMenuClick();
    EXPECT_FALSE(w->FileSave->isEnabled());
    EXPECT_FALSE(w->FileSendqueuedmail->isEnabled());

    // Selection, clipboard, a change and a queued message.
    w->Editor->selectAll();
    w->EditItemClick(3);
    w->EditMenuClick();
    EXPECT_TRUE(w->EditCut->isEnabled() && w->EditCopy->isEnabled() && w->EditPaste->isEnabled());
    w->EncryptBtn->click();
    ASSERT_TRUE(QueueMessageWithOriginal(VNDB, "q1", L({"a"}), L({"b"})));
    ASSERT_TRUE(QueueMessageWithOriginal(VNDB, "q2", L({"a"}), L({"b"})));
    w->FileMenuClick();
    EXPECT_TRUE(w->FileSave->isEnabled());
    EXPECT_TRUE(w->FileSendqueuedmail->isEnabled());

    // The Mailbox menu: counts, and "Outbox" in any case listed once.
    ASSERT_TRUE(WriteMailboxMessage(VNDB, "Outbox", "o", L({"x"})));
    ASSERT_TRUE(WriteMailboxMessage(VNDB, "archive", "a", L({"x"})));
    ASSERT_TRUE(WriteMailboxMessage(VNDB, "A&B", "a", L({"x"})));
    w->MailboxMenuClick();
    w->MailboxMenuClick();   // rebuilt, not appended twice
    EXPECT_EQ(w->Messagequeue->text(), QStringLiteral("&Mail queue  (2)"));
    EXPECT_TRUE(w->Messagequeue->isEnabled());
    EXPECT_FALSE(w->Problemqueue->isEnabled());
    QStringList boxes;
    const QList<QAction *> items = w->MailboxMenu->actions();
    for (int i = 5; i < items.size(); ++i)
        boxes << items[i]->text();
    EXPECT_EQ(boxes, QStringList({QStringLiteral("A&&B"), QStringLiteral("archive")}));
    w->MailQueueBtnMouseEnter();
    EXPECT_EQ(w->MailQueueBtn->statusTip(), QStringLiteral("Open mail queue (2 messages)"));

    // Paste quoted.
    QApplication::clipboard()->setText(QStringLiteral("> quoted\nplain"));
    w->Editor->moveCursor(QTextCursor::End);
    w->Pastequoted1Click();
    EXPECT_TRUE(w->Editor->toPlainText().endsWith(QStringLiteral(">> quoted\n> plain")));

    // Word wrap is toggled and written.
    const bool wrapped = w->Editor->lineWrapMode() != QPlainTextEdit::NoWrap;
    w->EditItemClick(7);
    EXPECT_EQ(ini("settings", "wordwrap"), wrapped ? "0" : "1");
}

// A command that hands a file to the desktop says so when nothing opens it; the command prompt
// runs in whichever usual terminal is installed, and says so when there is none.
TEST_F(ComposeTest, LaunchersSayWhenNothingOpens)
{
    TComposeWin *w = openNew();
    const AnsiString mlist = AddBackslash(MixDataDir()) + "mlist.txt";
    ASSERT_TRUE(vnotest::writeFile(ToPath(mlist), "mlist\n"));
    QAction item(QStringLiteral("&mlist.txt"));
    auto waitForBox = [] {
        return QTest::qWaitFor([] { return !MessageBoxSeam::shown().isEmpty(); }, 10000);
    };
    const AnsiString dataDir = GetDataDir();
    {
        // The desktop's opener fails on a folder.
        const vnotest::FakeDesktop desktop({ "xdg-open" }, 4,
            "/usr/bin/xdg-open: 882: x-terminal-emulator: not found");
        MessageBoxSeam::clear();
        w->FileOpenVNdatadirClick();
        EXPECT_EQ(desktop.calls("xdg-open", 1), QStringList { ToPath(dataDir) });
        ASSERT_TRUE(waitForBox());
        EXPECT_EQ(MessageBoxSeam::last().text,
            shown("Problem! I couldn't open " + dataDir
                + ".  \n/usr/bin/xdg-open: 882: x-terminal-emulator: not found"));
        EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    }
    {
        // A View file is read in the program's own window: the desktop is not asked, and a
        // file that can't be read says so at once.
        const vnotest::FakeDesktop desktop({ "xdg-open" });
        MessageBoxSeam::clear();
        w->ViewmixcfgClick(&item);
        auto *view = findTextWindow(ToPath(mlist));
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->RichEdit1->toPlainText(), QStringLiteral("mlist\n"));
        EXPECT_TRUE(view->RichEdit1->isReadOnly());
        EXPECT_FALSE(view->isModal());
        view->close();
        ASSERT_TRUE(QFile::remove(ToPath(mlist)));
        w->ViewmixcfgClick(&item);
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
            "Problem! I couldn't open " + mlist + ".  \n"))
            << MessageBoxSeam::last().text.constData();
        EXPECT_EQ(openers(), 0);
        EXPECT_TRUE(desktop.calls("xdg-open", 0, 0).isEmpty());
    }
    const QByteArray shell = qgetenv("SHELL");
    const QString program = shell.isEmpty() ? QStringLiteral("/bin/sh") : QFile::decodeName(shell);
    {
        // Without x-terminal-emulator the desktop's opener and the command prompt use the
        // terminal that is there.
        const vnotest::FakeDesktop desktop({ "xdg-open", "xterm" });
        MessageBoxSeam::clear();
        w->FileOpenVNdatadirClick();
        EXPECT_EQ(desktop.calls("xdg-open", 1),
            (QStringList { ToPath(dataDir), QStringLiteral("TERMINAL=xterm -e") }));
        w->Commandprompt1Click();
        EXPECT_EQ(desktop.calls("xterm", 1), QStringList { "-e " + program });
        // The opener's end has been told (a failure would show a box by then).
        EXPECT_TRUE(QTest::qWaitFor([] { return openers() == 0; }, 60000));
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty()) << MessageBoxSeam::last().text.constData();
    }
    {
        const vnotest::FakeDesktop desktop({ "xdg-open", "gnome-terminal", "xterm" });
        w->Commandprompt1Click();
        EXPECT_EQ(desktop.calls("gnome-terminal", 1), QStringList { "-- " + program });
        EXPECT_TRUE(desktop.calls("xterm", 0, 0).isEmpty());
    }
    {
        const vnotest::FakeDesktop desktop({ "xdg-open" });
        MessageBoxSeam::clear();
        w->Commandprompt1Click();
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
            "Problem! I couldn't open a terminal.  \nI found none of the terminals I know "
            "installed: x-terminal-emulator, gnome-terminal, "))
            << MessageBoxSeam::last().text.constData();
    }
}

// The release notes and the history are read where the program's other files are installed.
TEST_F(ComposeTest, ReleaseNotesAndHistoryComeWithTheProgram)
{
    QTemporaryDir prefix;
    const QString share = prefix.filePath("share/veltane/vno");
    ASSERT_TRUE(QDir().mkpath(prefix.filePath("bin")) && QDir().mkpath(share));
    SetAppDir(FromPath(prefix.filePath("bin")) + "/");
    TComposeWin *w = openNew();
    w->HelpMenuClick();
    EXPECT_FALSE(w->HelpReleasenotes->isEnabled());
    EXPECT_FALSE(w->HelpHistory->isEnabled());
    ASSERT_TRUE(vnotest::writeFile(share + "/release.txt", "notes\n"));
    ASSERT_TRUE(vnotest::writeFile(share + "/history.txt", "history\n"));
    w->HelpMenuClick();
    EXPECT_TRUE(w->HelpReleasenotes->isEnabled());
    EXPECT_TRUE(w->HelpHistory->isEnabled());
    {
        // Both are read in the program's own window, whatever the desktop would run.
        const vnotest::FakeDesktop desktop({ "xdg-open" });
        w->HelpReleasenotesClick();
        w->HelpHistoryClick();
        const std::pair<const char *, const char *> files[] = { { "/release.txt", "notes\n" },
            { "/history.txt", "history\n" } };
        for (const auto &[name, text] : files) {
            auto *view = findTextWindow(share + name);
            ASSERT_NE(view, nullptr) << name;
            EXPECT_EQ(view->RichEdit1->toPlainText(), QString::fromLatin1(text));
            EXPECT_TRUE(vnotest::ElidedItemTexts(static_cast<QWidget *>(view)).isEmpty());
            view->close();
        }
        EXPECT_EQ(openers(), 0);
        EXPECT_TRUE(desktop.calls("xdg-open", 0, 0).isEmpty());
    }
    SetAppDir(AnsiString());
}

// In every menu of the window (the menu bar, its menus and submenus, the editor's pop-up
// menus), shown or hidden in either user mode, no two items share a key letter: the letter
// would pick the first and never reach the second.
TEST_F(ComposeTest, NoTwoMenuItemsShareAKeyLetter)
{
    TComposeWin *w = openNew();
    QList<QWidget *> menus { w->menuBar() };
    for (QMenu *m : w->findChildren<QMenu *>())
        menus << m;
    EXPECT_GE(menus.size(), 10);
    for (QWidget *menu : menus) {
        QMap<QChar, QStringList> byKey;
        for (QAction *a : menu->actions())
            if (!a->isSeparator())
                if (const QChar key = accelerator(a->text()); !key.isNull())
                    byKey[key] << a->text();
        for (auto it = byKey.cbegin(); it != byKey.cend(); ++it)
            EXPECT_EQ(it.value().size(), 1)
                << menu->objectName().toStdString() << ": "
                << it.value().join(QStringLiteral(" / ")).toStdString();
    }
}

TEST_F(ComposeTest, BothUserModes)
{
    auto visibleItems = [](QMenu *m) {
        QStringList out;
        for (QAction *a : m->actions())
            if (a->isVisible() && !a->isSeparator())
                out << a->text();
        return out;
    };
    auto toolbar = [](TComposeWin *w) {
        QStringList out;
        for (QWidget *c : w->ToolBar->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            if (c->isVisibleTo(w) && qobject_cast<QToolButton *>(c))
                out << c->objectName();
        return out;
    };

    setIni("expertmode", "0");
    TComposeWin *w = openNew();
    w->resize(1000, 500);
    EXPECT_FALSE(w->ExpertMode());
    EXPECT_EQ(visibleItems(w->FileMenu),
              QStringList({"S&end", "&Preview send", "&New message", "Save as Ne&w Message",
                           "&Uninstall program...", "E&xit"}));
    EXPECT_TRUE(w->ToolsOutbox->isVisible());
    EXPECT_FALSE(w->ToolsAddressbook->isVisible());
    EXPECT_FALSE(w->MailboxMenu->menuAction()->isVisible());
    EXPECT_FALSE(w->ClipboardMenu->menuAction()->isVisible());
    QStringList wb = toolbar(w);
    wb.sort();
    EXPECT_EQ(wb, QStringList({"CopyBtn", "CutBtn", "EncryptBtn", "NewBtn", "PasteBtn", "SendBtn"}));
    // Controls never overlap, in either mode.
    auto noOverlap = [](TComposeWin *win) {
        QList<QWidget *> shown;
        for (QWidget *c : win->ToolBar->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            if (c->isVisibleTo(win))
                shown << c;
        for (int i = 0; i < shown.size(); ++i)
            for (int j = i + 1; j < shown.size(); ++j)
                if (shown[i]->geometry().intersects(shown[j]->geometry())) {
                    ADD_FAILURE() << shown[i]->objectName().toStdString() << " overlaps "
                                  << shown[j]->objectName().toStdString();
                    return false;
                }
        return true;
    };
    EXPECT_TRUE(noOverlap(w));

    // A stored message that asks for a signature shows the Sign button, pressed, also here.
    w->LoadMessage(L({"PgpBtn: sign", "To: x@y.example", ""}), "The message", "");
    EXPECT_TRUE(w->SignBtn->isChecked());
    EXPECT_TRUE(w->SignBtn->isVisibleTo(w));
    w->SignBtn->click();
    EXPECT_FALSE(w->SignBtn->isVisibleTo(w));

    // Expert mode with PGP off: no Sign button, the bevel follows Encrypt.
    setIni("expertmode", "1");
    SendWinMessage(w, WM_REFRESHFORMS);
    EXPECT_TRUE(w->ExpertMode());
    EXPECT_FALSE(w->SignBtn->isVisibleTo(w));
    EXPECT_TRUE(w->MailboxMenu->menuAction()->isVisible());
    EXPECT_EQ(w->Bevel6->geometry().left(), w->EncryptBtn->geometry().right() + 1 + 2);
    EXPECT_TRUE(noOverlap(w));
    ASSERT_TRUE(SetSettingGroup(VNDB, "pgp", L({"pgp=1"})));
    w->LoadSettings(false);
    EXPECT_TRUE(w->SignBtn->isVisibleTo(w));
    EXPECT_EQ(w->SignBtn->geometry().left(), w->EncryptBtn->geometry().right() + 1);
    EXPECT_EQ(w->Bevel6->geometry().left(), w->SignBtn->geometry().right() + 1 + 2);

    // A narrow window wraps the toolbar instead of cutting it off.
    w->resize(420, 400);
    EXPECT_TRUE(noOverlap(w));
    for (QWidget *c : w->ToolBar->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (c->isVisibleTo(w)) {
            EXPECT_LE(c->geometry().right(), 420) << c->objectName().toStdString();
        }
}

TEST_F(ComposeTest, ProxyBoxFollowsTheProfiles)
{
    TComposeWin *w = openNew();
    EXPECT_FALSE(w->ProxyBox->isVisibleTo(w));   // only "none"
    ASSERT_TRUE(SetProxyConfig(VNDB, "tor", L({"smtpproxy=1", "host=127.0.0.1", "port=9050"})));
    w->LoadSettings(false);
    EXPECT_TRUE(w->ProxyBox->isVisibleTo(w));
    EXPECT_TRUE(w->ProxyBox->font().bold());
    w->ProxyBox->setCurrentIndex(w->ProxyBox->findText(QStringLiteral("tor")));
    w->ProxyBoxSelect();
    EXPECT_FALSE(w->ProxyBox->font().bold());
    EXPECT_EQ(ini("settings", "smtpproxy"), "tor");
    setIni("composeproxyselector", "1");
    w->LoadSettings(false);
    EXPECT_FALSE(w->ProxyBox->isVisibleTo(w));
}

// ---- database commands ----------------------------------------------------------------------------

namespace {

// Secure Mode's file work, failing as often as asked.
class FlakyCrypto : public TSecureModeCrypto
{
public:
    int failures = 0;
    int encrypts = 0;
    bool IsOpenPGPFile(const AnsiString &) override { return false; }
    bool AskPassphrase(QWidget *, AnsiString &) override { return false; }
    bool DecryptDatabase(TVNDB *, const AnsiString &) override { return false; }
    bool EncryptDatabase(TVNDB *, const AnsiString &passphrase) override
    {
        ++encrypts;
        EXPECT_EQ(passphrase, "secret");
        return failures-- <= 0;
    }
    bool StoreSecureModePassphrase(TVNDB *, AnsiString &passphrase) override
    {
        passphrase.fill('\0');
        passphrase.clear();
        return true;
    }
    bool GetSecureModePassphrase(TVNDB *, AnsiString &passphrase) override
    {
        passphrase = "secret";
        return true;
    }
};

} // namespace

TEST_F(ComposeTest, SaveDatabaseInSecureModeKeepsTheMarkUntilTheFileIsWritten)
{
    FlakyCrypto crypto;
    SetSecureModeCrypto(&crypto);
    TVNDB file(FromPath(tmp.filePath("vn.db")));
    VNDB = &file;
    AnsiString pass = "secret";
    ASSERT_TRUE(file.SetSecureModePassphrase(pass));
    ASSERT_TRUE(file.IsModified());
    TComposeWin *w = openBare();

    crypto.failures = 1;
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_FALSE(w->FileSavedatabaseClick());
    EXPECT_TRUE(file.IsModified());
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Problem! I failed to encrypt the database"));

    crypto.failures = 1;
    crypto.encrypts = 0;
    MessageBoxSeam::queueAnswer(mrYes);
    EXPECT_TRUE(w->FileSavedatabaseClick());
    EXPECT_EQ(crypto.encrypts, 2);
    EXPECT_FALSE(file.IsModified());
    EXPECT_FALSE(QFile::exists(tmp.filePath("vn.db")));   // never written in clear

    delete w;
    windows.clear();
    file.DeletePassphraseHolder();
    file.SetModified(false);
    VNDB = db.get();
    SetSecureModeCrypto(nullptr);
}

TEST_F(ComposeTest, SaveDatabaseWritesThePlainFile)
{
    TVNDB file(FromPath(tmp.filePath("vn.db")));
    VNDB = &file;
    ASSERT_TRUE(WriteDraft(&file, "d", L({"x"})));
    TComposeWin *w = openBare();
    w->FileMenuClick();
    EXPECT_TRUE(w->FileSavedatabase->isEnabled());
    EXPECT_TRUE(w->FileSavedatabaseClick());
    EXPECT_FALSE(file.IsModified());
    EXPECT_TRUE(QFile::exists(tmp.filePath("vn.db")));
    delete w;
    windows.clear();
    VNDB = db.get();
}

// ---- the recovery copy of unsaved text -------------------------------------------------------------

namespace {

int recoveryCopies()
{
    StringList keys;
    return ListRecoveryCopies(VNDB, keys) ? keys.Count() : -1;
}

// The message a window's recovery copy holds; empty when it has none.
StringList recoveredMessage(TComposeWin *w)
{
    StringList record, message;
    AnsiString kind, name, kept;
    if (w->RecoveryKey().isEmpty() || !ReadRecoveryCopy(VNDB, w->RecoveryKey(), record)
        || !SplitRecoveryRecord(record, &kind, &name, &kept, &message))
        return StringList();
    return message;
}

} // namespace

TEST_F(ComposeTest, UnsavedTextIsKeptUntilTheUserDisposesOfIt)
{
    TComposeWin *w = openNew();
    EXPECT_EQ(recoveryCopies(), 0);

    // Typing is not written at every key: when it pauses, the copy holds the text.
    setText(w, "To: r@x.example\n\nfirst words");
    EXPECT_EQ(recoveryCopies(), 0);
    ASSERT_TRUE(w->RecoveryTimer()->isActive());
    EXPECT_EQ(w->RecoveryTimer()->interval(), kRecoveryPauseMs);
    w->KeepRecoveryCopy(); // what the timer does when it runs out
    ASSERT_EQ(recoveryCopies(), 1);
    EXPECT_EQ(V(recoveredMessage(w)), V(L({"To: r@x.example", "", "first words"})));
    // The Sign button travels with it.
    w->SignBtn->setChecked(true);
    w->PGPBtnClick();
    ASSERT_TRUE(w->RecoveryTimer()->isActive());
    w->KeepRecoveryCopy();
    EXPECT_FALSE(w->RecoveryTimer()->isActive());
    EXPECT_EQ(V(recoveredMessage(w)), V(L({"PgpBtn:  sign", "To: r@x.example", "", "first words"})));

    // Saved: the copy goes with the same write.
    answerName("safe");
    ASSERT_TRUE(w->Save());
    EXPECT_EQ(recoveryCopies(), 0);

    // Discarded for a new message, or with the window: gone as well.
    setText(w, "more words");
    w->KeepRecoveryCopy();
    EXPECT_EQ(recoveryCopies(), 1);
    answerDisposition(dispDiscard);
    w->FileNewClick();
    EXPECT_EQ(recoveryCopies(), 0);
    setText(w, "last words");
    w->KeepRecoveryCopy();
    EXPECT_EQ(recoveryCopies(), 1);
    QPointer<TComposeWin> guard(w);
    answerDisposition(dispDiscard);
    w->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    EXPECT_EQ(recoveryCopies(), 0);
}

// Keys typed while Send or Queue holds the editor are not dropped by the read-only editor: they
// are typed, in order, once it is let go.
TEST_F(ComposeTest, KeysTypedWhileSendOrQueueHoldsTheEditorArriveAfterIt)
{
    TComposeWin *w = openNew();
    setText(w, "held");
    w->Editor->moveCursor(QTextCursor::End);
    w->FreezeInput(true);
    for (const char *k : { "x", "y" }) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_X + (k[0] - 'x'), Qt::NoModifier,
            QString::fromLatin1(k));
        QApplication::sendEvent(w->Editor, &press);
    }
    EXPECT_EQ(text(w), AnsiString("held"));
    w->FreezeInput(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(text(w), AnsiString("heldxy"));

    // Within a command they wait for its end: the next message it loads after Queue does not
    // take their place.
    w->RunUserCommand([w] {
        w->FreezeInput(true);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, QStringLiteral("z"));
        QApplication::sendEvent(w->Editor, &press);
        w->FreezeInput(false);
        QCoreApplication::processEvents();
        w->Editor->setPlainText(QStringLiteral("next"));
        w->Editor->moveCursor(QTextCursor::End);
    });
    QCoreApplication::processEvents();
    EXPECT_EQ(text(w), AnsiString("nextz"));
}

// Keys typed while a draft is being saved reach the editor after the save, and they count as a
// change: the window is not shown as saved with them in it, and the draft holds only what was
// saved.
TEST_F(ComposeTest, KeysTypedWhileADraftIsSavedOrAMessageLoadedAreAChangeAfterIt)
{
    TComposeWin *w = openNew();
    setText(w, "kept");
    w->Editor->moveCursor(QTextCursor::End);
    postKey(w, 'z');
    ASSERT_TRUE(w->SaveDraft("while typing"));
    QCoreApplication::processEvents();
    EXPECT_EQ(text(w), AnsiString("keptz"));
    EXPECT_TRUE(w->IsModified());
    StringList draft;
    ASSERT_TRUE(ReadDraft(VNDB, "while typing", draft));
    EXPECT_EQ(draft.Text(), AnsiString("kept\r\n"));

    // The same for keys typed while a message is loaded: they go into the loaded text, not into
    // the text it replaces.
    postKey(w, 'q');
    StringList next = L({ "loaded" });
    w->LoadAsNewMessage(next, false, "The message", "");
    QCoreApplication::processEvents();
    EXPECT_TRUE(text(w).contains('q')) << text(w).constData();
    EXPECT_TRUE(text(w).contains("loaded")) << text(w).constData();
    EXPECT_TRUE(w->IsModified());

    // And for keys typed right after the question what to do with the changed text was
    // answered: they go into the new message, not into the text it replaces.
    for (const int answer : { dispDiscard, dispSave }) {
        SCOPED_TRACE(answer == dispSave ? "saved" : "discarded");
        setText(w, "old words");
        const auto typeN = [w] { postKey(w, 'n'); };
        onDialog<TMsgDisposeDlg>([answer, typeN](TMsgDisposeDlg *d) {
            if (answer == dispSave) {
                d->SaveBtn->click();
            } else {
                typeN();
                d->DiscardBtn->click();
            }
        });
        if (answer == dispSave)
            answerName("answered", typeN); // typed as the draft is written
        w->RunUserCommand([w] { w->FileNewClick(); });
        QCoreApplication::processEvents();
        EXPECT_TRUE(text(w).startsWith("From: me@example.org")) << text(w).constData();
        EXPECT_TRUE(text(w).contains('n')) << text(w).constData();
        EXPECT_FALSE(text(w).contains("old words")) << text(w).constData();
        EXPECT_TRUE(w->IsModified());
    }
    StringList answered;
    ASSERT_TRUE(ReadDraft(VNDB, "answered", answered));
    EXPECT_EQ(answered.Text(), AnsiString("old words\r\n"));
    w->SetEditorModified(false);
    delete w;
}

// Queue takes the recovery copy out in the write that stores the queued message: the file then
// holds the message and no copy of its text, so a crash after Queue cannot offer the text back
// to be queued twice. A write that fails keeps the copy beside the text left in the editor.
TEST_F(ComposeTest, QueueTakesTheRecoveryCopyOutInTheWriteThatStoresTheMessage)
{
    const char *typed = "From: me@example.org\nTo: r@x.example\nHost: mail.example\nSubject: s\n\nqueued words";
    const auto queue = [](TComposeWin *w, std::initializer_list<int> answers) {
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrOk);   // no Chain header: not anonymous, go on
        for (const int a : answers)
            MessageBoxSeam::queueAnswer(a);
        w->FileQueuemessageClick();
    };
    // Queue finds the libraries answering (the entropy file there: no mouse movements asked).
    ASSERT_TRUE(vnotest::writeFile(tmp.filePath("mixrand.bin"), "x"));
    SetMixlibEntryPoints(LinkedMixlibEntryPoints());
    SetEraserEntryPoints(LinkedEraserEntryPoints());
    ASSERT_TRUE(LoadMixLib());
    const AnsiString f = FromPath(tmp.path()) + "/vn.db";
    {
        TVNDB fileDb(f);
        ASSERT_TRUE(WriteDefaultMessage(&fileDb, L({ "From: me@example.org", "To:", "", "" })));
        VNDB = &fileDb;
        TComposeWin *w = openNew();
        setText(w, typed);
        w->KeepRecoveryCopy();
        ASSERT_EQ(recoveryCopies(), 1);
        queue(w, {});
        ASSERT_EQ(queued("messages"), 1) << MessageBoxSeam::last().text.constData();
        EXPECT_EQ(recoveryCopies(), 0);
        {
            TVNDB onDisk(f);
            EXPECT_EQ(CountQueue(&onDisk, "messages"), 1);
            StringList copies;
            ASSERT_TRUE(ListRecoveryCopies(&onDisk, copies));
            EXPECT_EQ(copies.Count(), 0);
        }
        delete w;
        fileDb.SetModified(false);
        VNDB = db.get();
    }

    FlakyCrypto crypto;
    SetSecureModeCrypto(&crypto);
    {
        TVNDB file(FromPath(tmp.filePath("secure.db")));
        ASSERT_TRUE(WriteDefaultMessage(&file, L({ "From: me@example.org", "To:", "", "" })));
        VNDB = &file;
        AnsiString pass = "secret";
        ASSERT_TRUE(file.SetSecureModePassphrase(pass));
        TComposeWin *w = openNew();
        setText(w, typed);
        w->KeepRecoveryCopy();
        crypto.failures = 1;
        queue(w, { mrNo });   // the write failed: not tried again
        EXPECT_EQ(queued("messages"), 0);
        EXPECT_EQ(text(w), typed);
        ASSERT_EQ(recoveryCopies(), 1);
        EXPECT_TRUE(recoveredMessage(w).Text().contains("queued words"));
        delete w;
        file.DeletePassphraseHolder();
        file.SetModified(false);
        VNDB = db.get();
    }
    SetSecureModeCrypto(nullptr);
    UnloadMixLib();
}

// The copy taken at a pause in typing already waited: its write behind starts on the event
// loop's next turn, not a moment later, so the text is on disk a pause and one write after the
// last key.
TEST_F(ComposeTest, TheCopyTakenAtAPauseIsWrittenAtOnce)
{
    const AnsiString f = FromPath(tmp.path()) + "/vn.db";
    TVNDB fileDb(f);
    ASSERT_TRUE(WriteDefaultMessage(&fileDb, L({ "From: me@example.org", "To:", "", "" })));
    ASSERT_TRUE(fileDb.WriteNow());
    VNDB = &fileDb;
    fileDb.SetWriteBehind(true);
    TComposeWin *w = openNew();
    setText(w, "To: r@x.example\n\nwords typed before a pause");
    EXPECT_FALSE(fileDb.WritePending());
    w->KeepRecoveryCopy(); // what the timer does when typing pauses
    ASSERT_TRUE(fileDb.WritePending());
    QCoreApplication::processEvents();
    EXPECT_TRUE(fileDb.WriteRunning() || !fileDb.IsModified());
    QDeadlineTimer deadline(10000);
    while ((fileDb.WriteRunning() || fileDb.WritePending()) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(fileDb.WritePending());
    {
        TVNDB onDisk(f);
        StringList record;
        EXPECT_TRUE(ReadRecoveryCopy(&onDisk, w->RecoveryKey(), record));
    }
    fileDb.SetWriteBehind(false);
    delete w;
    fileDb.SetModified(false);
    VNDB = db.get();
}

// The copy waits for a pause in typing, but never longer than the longest wait since the
// first change it lacks: a crash costs at most that much typing.
TEST(RecoveryCopyDelay, APauseOrTheLongestWait)
{
    const struct {
        qint64 sinceFirst;
        int delay;
    } cases[] = { { 0, 2000 }, { 1500, 2000 }, { 28000, 2000 }, { 28500, 1500 },
        { 29999, 1 }, { 30000, 0 }, { 95000, 0 } };
    for (const auto &c : cases)
        EXPECT_EQ(RecoveryCopyDelay(c.sinceFirst), c.delay) << c.sinceFirst;
}

TEST_F(ComposeTest, MessageTakenOutOfAQueueIsKeptBeforeItLeavesIt)
{
    struct Case {
        const char *what;
        const char *queue;
        bool byBrowser;   // opened in a new window from the browser
    };
    const Case cases[] = {
        { "mail queue", "messages", false },
        { "problem queue", "problems", false },
        { "browser, new window", "messages", true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteQueuedMessage(VNDB, c.queue, "k1", L({ "formatted" })));
        ASSERT_TRUE(WriteQueuedMessage(VNDB, "original", "k1", L({ "To: q@x.example", "", "queued words" })));
        TComposeWin *w = openNew();
        if (c.byBrowser) {
            OpenComposeWindowWithMessage = composewins::OpenComposeWindowWithMessage;
            onDialog<TMailboxDlg>([](TMailboxDlg *d) {
                d->SelectRows({ 0 });
                d->Openinnewwindow1Click();
            });
            PickQueueMessage(w, c.queue);
            OpenComposeWindowWithMessage = nullptr;
            auto *opened = qobject_cast<TComposeWin *>(FirstComposeWindow() == w && ComposeWindowList->size() > 1
                    ? ComposeWindowList->at(1)
                    : nullptr);
            ASSERT_NE(opened, nullptr);
            windows.append(opened);
            w = opened;
        } else {
            pickInBrowser("k1");
            ASSERT_TRUE(w->OpenQueue(c.queue));
        }
        // Out of the queues, and in the copy at once (the same write takes both to the disk).
        EXPECT_EQ(queued(c.queue), 0);
        EXPECT_EQ(queued("original"), 0);
        EXPECT_EQ(V(recoveredMessage(w)), V(L({ "To: q@x.example", "", "queued words" })));
        answerDisposition(dispDiscard);
        w->close();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(recoveryCopies(), 0);
        for (QPointer<TComposeWin> p : windows)
            delete p.data();
        windows.clear();
        ResetComposeWindowList();
    }
}

TEST_F(ComposeTest, RecoveredTextComesBackAndTheUserIsTold)
{
    // What an earlier run left: a changed draft with its Sign button and a character outside
    // the message's character set, and a copy of a message the queue holds as it stands.
    StringList typed = L({ "PgpBtn:  sign", "To: b@x.example", "", "" });
    typed[3] = QStringLiteral("caf\u00e9 \u03a9").toUtf8();
    ASSERT_TRUE(WriteRecoveryCopy(VNDB, "w1", MakeRecoveryRecord("drafts", "weekly", "2026-12-15 14:50:51 UTC", typed)));
    const StringList queuedText = L({ "To: q@x.example", "", "queued" });
    ASSERT_TRUE(QueueMessageWithOriginal(VNDB, "k1", L({ "formatted" }), queuedText));
    ASSERT_TRUE(WriteRecoveryCopy(VNDB, "w2", MakeRecoveryRecord("default", "new message", "2026-12-15 14:50:52 UTC", queuedText)));

    MessageBoxSeam::clear();
    EXPECT_EQ(composewins::OpenRecoveredMessages(nullptr), 1);
    QApplication::processEvents();
    ASSERT_EQ(ComposeWindowList->size(), 1);
    auto *w = qobject_cast<TComposeWin *>(ComposeWindowList->at(0));
    windows.append(w);
    EXPECT_EQ(w->Editor->toPlainText(), QStringLiteral("To: b@x.example\n\ncaf\u00e9 \u03a9"));
    EXPECT_TRUE(w->SignBtn->isChecked());
    EXPECT_TRUE(w->IsModified());
    EXPECT_TRUE(w->Caption().endsWith("{Draft: weekly*}")) << w->Caption().constData();
    EXPECT_EQ(w->RecoveryKey(), "w1");
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text, TrimRight(RecoveredMessagesText(1)) + "     ");
    // The queued one stays queued, and is not offered twice.
    StringList keys;
    ASSERT_TRUE(ListRecoveryCopies(VNDB, keys));
    EXPECT_EQ(V(keys), V(L({ "w1" })));
    EXPECT_EQ(queued("messages"), 1);
}

// A zero byte at the start, in the middle or at the end of a line stays where it was typed, with
// everything after it: in a draft saved and opened again, and in the recovery copy brought back
// after a crash. Saving asks nothing: only mail can't carry one.
TEST_F(ComposeTest, ZeroBytesStayInDraftsAndRecoveryCopies)
{
    const QChar nul(0);
    const QString texts[] = {
        QString("To: b@x.example\n\n") + nul + "before\nafter",
        QString("To: b@x.example\n\nbefore") + nul + "after\nx" + nul + nul + nul + "y",
        QString("To: b@x.example\n\nbefore") + nul + "\nafter",
        QString("To: b@x.example\nSubject: a") + nul + "b\n\nbody",
    };
    int n = 0;
    for (const QString &typed : texts) {
        SCOPED_TRACE(n);
        const AnsiString draft = "nul" + IntToStr(n++);
        TComposeWin *w = openNew();
        w->Editor->setPlainText(typed);
        w->SetEditorModified(true);
        ASSERT_EQ(w->Editor->toPlainText(), typed);
        // The recovery copy, then a new window over it as after a crash.
        w->KeepRecoveryCopy();
        StringList kept = recoveredMessage(w);
        EXPECT_EQ(kept.Text(), FromQString(typed).replace("\n", "\r\n") + "\r\n");
        const AnsiString key = w->RecoveryKey();
        TComposeWin *again = openNew();
        ASSERT_TRUE(again->LoadRecoveryCopy(key));
        EXPECT_EQ(again->Editor->toPlainText(), typed);

        // The draft, saved and opened again.
        MessageBoxSeam::clear();
        ASSERT_TRUE(w->SaveDraft(draft));
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty()) << MessageBoxSeam::last().text.constData();
        StringList stored;
        ASSERT_TRUE(ReadDraft(VNDB, draft, stored));
        EXPECT_EQ(stored.Text(), FromQString(typed).replace("\n", "\r\n") + "\r\n");
        TComposeWin *opened = openNew();
        opened->LoadDraft(draft);
        EXPECT_EQ(opened->Editor->toPlainText(), typed);
        // Saved once more it is still whole.
        ASSERT_TRUE(opened->SaveDraft(draft));
        ASSERT_TRUE(ReadDraft(VNDB, draft, stored));
        EXPECT_EQ(stored.Text(), FromQString(typed).replace("\n", "\r\n") + "\r\n");
        delete opened;
        delete again;
        delete w;
    }
}

// The recovery copy is made from the editor's text in one go: the same lines as the text read a
// line at a time (a line ends at a paragraph or line separator, CR LF, LF or a lone CR; a last
// line break makes no empty line), characters of any script kept as typed, and a text of many
// pieces whole. Brought back, the window shows what was typed.
TEST_F(ComposeTest, TheRecoveryCopyHoldsTheEditorsLinesAsTyped)
{
    QString large;
    for (int i = 0; large.size() < 700000; ++i)
        large += QStringLiteral("Line %1 of a long text \u03b1\u03b2 \U0001F600.\n").arg(i);
    const QString texts[] = {
        QStringLiteral("To: r@x.example\n\nwords"),
        QStringLiteral("To: r@x.example\n\nwords\n"),
        QStringLiteral("To: r@x.example\n\nwords\n\n"),
        QStringLiteral("To: r@x.example\n\none\u2028two\u2029three"),
        QStringLiteral("Subject: \u0393\u03b5\u03b9\u03ac \u4f60\u597d \U0001F600\n\n\u20ac and \u00e9"),
        QStringLiteral("To: r@x.example\n\n   \n"),
        QStringLiteral("To: r@x.example\n\n") + large,
    };
    int n = 0;
    for (const QString &typed : texts) {
        SCOPED_TRACE(n++);
        TComposeWin *w = openNew();
        SetEditorText(w->Editor, typed);
        w->SetEditorModified(true);
        w->KeepRecoveryCopy();
        // What reading the text a line at a time gives.
        QString plain = w->Editor->document()->toRawText();
        plain.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        plain.replace(QChar::LineSeparator, QLatin1Char('\n'));
        StringList expected;
        expected.SetText(plain.toUtf8());
        EXPECT_EQ(recoveredMessage(w).Text(), expected.Text());
        TComposeWin *again = openNew();
        ASSERT_TRUE(again->LoadRecoveryCopy(w->RecoveryKey()));
        QString shown = typed;
        shown.replace(QChar::LineSeparator, QLatin1Char('\n'));
        shown.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
        if (shown.endsWith(QLatin1Char('\n')))
            shown.chop(1);
        EXPECT_EQ(again->Editor->toPlainText().size(), shown.size());
        EXPECT_TRUE(again->Editor->toPlainText() == shown);
        delete again;
        delete w;
    }
}

// A long text goes into the editor a piece at a time: the document is the one the toolkit makes
// of the text at once, wherever a piece ends (between CR and LF, inside a surrogate pair, in a
// line without an end for long); a paste is undone as one step.
TEST_F(ComposeTest, ALongTextGoesInAPieceAtATimeAndWhole)
{
    const qsizetype piece = 256 * 1024;
    QString text;
    while (text.size() < piece - 1)
        text += QStringLiteral("words and more words\n");
    text.truncate(piece - 1);
    text += QStringLiteral("\r\nnext ");
    // The second piece ends after 2 * piece + 1 characters, in a line without an end for long:
    // where a surrogate pair begins.
    while (text.size() < 2 * piece)
        text += QLatin1Char(text.size() % 2 ? 'x' : ' ');
    text += QStringLiteral("\U0001F600 and a line without an end ");
    while (text.size() < 3 * piece + 5000)
        text += QStringLiteral("y ");
    text += QStringLiteral("\rlast\n");
    QPlainTextEdit whole;
    whole.setPlainText(text);
    TComposeWin *w = openNew();
    EXPECT_TRUE(SetEditorText(w->Editor, text));
    EXPECT_EQ(w->Editor->document()->blockCount(), whole.document()->blockCount());
    EXPECT_TRUE(w->Editor->toPlainText() == whole.toPlainText());
    EXPECT_FALSE(w->Editor->document()->isUndoAvailable());

    SetEditorText(w->Editor, QStringLiteral("before after"));
    QTextCursor c(w->Editor->document());
    c.setPosition(7);
    w->Editor->setTextCursor(c);
    // While the paste goes in (the loop runs between its pieces), the window's copy is the text
    // as it was before it.
    auto *editor = qobject_cast<TComposeEditor *>(w->Editor);
    ASSERT_TRUE(editor);
    bool sawInsertion = false;
    StringList copyMeanwhile;
    QTimer::singleShot(0, w, [&] {
        sawInsertion = editor->Inserting();
        EXPECT_EQ(editor->TextBeforeInsertion(), QStringLiteral("before after"));
        w->SetEditorModified(true);
        w->KeepRecoveryCopy();
        copyMeanwhile = recoveredMessage(w);
    });
    ASSERT_TRUE(InsertPastedText(w->Editor, text));
    EXPECT_TRUE(sawInsertion);
    EXPECT_EQ(V(copyMeanwhile), V(L({ "before after" })));
    const QString pasted = w->Editor->toPlainText();
    const QString expected = "before " + whole.toPlainText() + "after";
    EXPECT_EQ(pasted.size(), expected.size());
    EXPECT_TRUE(pasted == expected);
    w->Editor->undo();
    EXPECT_EQ(w->Editor->toPlainText(), QStringLiteral("before after"));
    delete w;
}

TEST(PastedRuns, TheRunAPasteMakesWhereItLands)
{
    struct Case {
        const char *before, *text, *after;
        qsizetype run;
    } cases[] = {
        { "", "", "", 0 },
        { "", "abc de", "", 3 },
        { "xx", "abc", "yy", 7 },
        { "xx ", "abc", " yy", 3 },
        { "xx", "a\nbcd", "", 3 },
        { "xxxx", "a\tb", "", 5 },
        { "", "ab\r\ncde\rfghi", "jk", 6 },
    };
    for (const Case &c : cases)
        EXPECT_EQ(LongestUnbrokenRun(QString::fromLatin1(c.before), QString::fromLatin1(c.text),
                      QString::fromLatin1(c.after)),
            c.run)
            << c.before << "|" << c.text << "|" << c.after;
}

// A paste that would make a line of more than ten thousand characters without a blank is refused
// in a box, by every way of pasting, before the editor lays anything out, and the editor keeps
// its text; a long paste of words or a run up to the limit goes in whole. (How soon the box
// comes is measured by paste_bench.)
TEST_F(ComposeTest, APasteThatWouldMakeAnUnbrokenLineTooLongIsRefusedAtOnce)
{
    TComposeWin *w = openNew();
    const QString kept = QStringLiteral("To: a@x.example\n\nsome text");
    const QString huge(2 * 1024 * 1024, QLatin1Char('a'));
    const std::function<void(const QString &)> pastes[] = {
        [&](const QString &t) { QApplication::clipboard()->setText(t); w->EditItemClick(4); },
        [&](const QString &t) { QApplication::clipboard()->setText(t); w->Pastequoted1Click(); },
        [&](const QString &t) {
            QApplication::clipboard()->setText(t);
            QTest::keyClick(w->Editor, Qt::Key_V, Qt::ControlModifier);
        },
        [&](const QString &t) {
            // The editor's own paste: it hands the clipboard's data on as a drop and the middle
            // button hand theirs.
            QApplication::clipboard()->setText(t);
            w->Editor->paste();
        },
    };
    w->show();
    for (int way = 0; way < 4; ++way) {
        SCOPED_TRACE(way);
        w->Editor->setPlainText(kept);
        w->Editor->setFocus();
        w->Editor->moveCursor(QTextCursor::End);
        MessageBoxSeam::clear();
        pastes[way](huge);
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        // The run counts the pasted line and any word the cursor stands in.
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
            "The text you're pasting would make a line with 2,097,15"))
            << MessageBoxSeam::last().text.constData();
        EXPECT_TRUE(MessageBoxSeam::last().text.contains("I haven't pasted it: your text is as it was."));
        EXPECT_EQ(MessageBoxSeam::last().type, mtError);
        EXPECT_EQ(w->Editor->toPlainText(), kept);
    }
    // Up to the limit, and any length of words, go in whole.
    const QString words = QString("word ").repeated(100000);
    const QString longest(kMaxPastedRun - 4, QLatin1Char('b'));
    for (const QString &t : { words, longest }) {
        w->Editor->setPlainText(kept);
        w->Editor->moveCursor(QTextCursor::End);
        MessageBoxSeam::clear();
        QApplication::clipboard()->setText(t);
        w->EditItemClick(4);
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
        EXPECT_EQ(w->Editor->toPlainText(), kept + t);
    }
    // One more character in the run is refused.
    w->Editor->setPlainText(kept);
    w->Editor->moveCursor(QTextCursor::End);
    QApplication::clipboard()->setText(longest + "b");
    w->EditItemClick(4);
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(w->Editor->toPlainText(), kept);
    QApplication::clipboard()->clear();
}

// The editor's broken form of a text: every run longer than a mail line is cut into lines of
// 998 characters, and nothing else changes; taking the breaks out again gives the text.
TEST(EditorDoor, LongRunsAreBrokenAndNothingIsLeftOut)
{
    const QString run998(kBrokenRunLength, QLatin1Char('a'));
    struct Case {
        QString text, broken;
    } cases[] = {
        { "", "" },
        { "short words\nand lines", "short words\nand lines" },
        { run998, run998 },
        { run998 + "b", run998 + "\nb" },
        { "x " + run998 + run998 + "c d", "x " + run998 + "\n" + run998 + "\nc d" },
        { run998 + "\t" + run998 + "b", run998 + "\t" + run998 + "\nb" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(BreakLongRuns(c.text), c.broken) << c.text.size();
    // 2 MB without a blank.
    QString huge;
    for (int i = 0; huge.size() < 2 * 1024 * 1024; ++i)
        huge += QString::number(i, 36) + '.';
    const QString broken = BreakLongRuns(huge);
    EXPECT_EQ(LongestUnbrokenRun(QString(), broken, QString()), kBrokenRunLength);
    EXPECT_EQ(QString(broken).remove(QLatin1Char('\n')), huge);
}

// Every whole text that goes into the editor passes its door: with a line the editor can't lay
// out, the editor asks first; No leaves the editor as it was and the text where it was, Yes
// shows it broken (a change to save); a text without such a line goes in without a question.
TEST_F(ComposeTest, EveryWholeTextGoesThroughTheEditorsDoor)
{
    QString huge;
    for (int i = 0; huge.size() < 2 * 1024 * 1024; ++i)
        huge += QString::number(i, 36) + '.';
    const StringList message = L({ "To: a@x.example", "Subject: long", "", FromQString(huge) });
    const StringList small = L({ "From: me@example.org", "To:", "Subject:", "", "Hello" });
    ASSERT_TRUE(WriteDraft(VNDB, "long", message));
    ASSERT_TRUE(WriteTemplate(VNDB, "long", message));
    ASSERT_TRUE(WriteMailboxMessage(VNDB, "outbox", "m1", message));
    ASSERT_TRUE(WriteTemplate(VNDB, "anon reply", L({ "To: ", "Subject: " })));
    ReplyDialogs().ChooseReplyTemplate = [](QWidget *) { return AnsiString("anon reply"); };
    const AnsiString mail = L({ "From: Alice <alice@example.com>", "Subject: Hello", "", FromQString(huge) }).Text();

    // Each route loads the text into a window (round 0, then 1: under keys of their own).
    struct Route {
        const char *name;
        const char *asked;   // how the question names the text
        std::function<void(TComposeWin *, int)> load;
        std::function<void()> stillThere;   // the text where it was after a No
    };
    const Route routes[] = {
        { "draft", "The draft 'long' holds a line with 2,097,15",
            [](TComposeWin *w, int) { w->LoadDraft("long"); },
            [&] { StringList l; EXPECT_TRUE(ReadDraft(VNDB, "long", l) && l == message); } },
        { "template", "The template 'long' holds",
            [](TComposeWin *w, int) { w->LoadTemplate("long"); },
            [&] { StringList l; EXPECT_TRUE(ReadTemplate(VNDB, "long", l) && l == message); } },
        { "default message", "Your default new message holds",
            [&](TComposeWin *w, int) {
                EXPECT_TRUE(WriteDefaultMessage(VNDB, message));
                w->LoadDefaultNewMessage();
                EXPECT_TRUE(WriteDefaultMessage(VNDB, small));
            },
            [] {} },
        { "queue", "The message in the mail queue holds",
            [&](TComposeWin *w, int round) {
                const AnsiString key = "k" + IntToStr(round);
                EXPECT_TRUE(QueueMessageWithOriginal(VNDB, key, L({ "formatted" }), message));
                pickInBrowser(key);
                w->OpenQueue("messages");
            },
            [&] {
                EXPECT_EQ(queued("messages"), 1);
                EXPECT_TRUE(DeleteQueuedMessage(VNDB, "messages", "k0")
                    && DeleteQueuedMessage(VNDB, "original", "k0"));
            } },
        { "mailbox", "The message holds",
            [](TComposeWin *w, int) { w->OpenMailboxMessage("outbox", "m1"); },
            [&] { StringList l; EXPECT_TRUE(ReadMailboxMessage(VNDB, "outbox", "m1", l) && l == message); } },
        { "reply", "The reply holds",
            [&](TComposeWin *w, int) {
                QApplication::clipboard()->setText(ToQString(mail));
                w->Reply1Click();
            },
            [] {} },
        { "recovery copy", "The unsaved text of 2026-12-15 14:50:51 UTC that I kept holds",
            [&](TComposeWin *w, int round) {
                const AnsiString key = "w" + IntToStr(round);
                EXPECT_TRUE(WriteRecoveryCopy(VNDB, key,
                    MakeRecoveryRecord("default", "new message", "2026-12-15 14:50:51 UTC", message)));
                EXPECT_EQ(w->LoadRecoveryCopy(key), round == 1);
            },
            [&] {
                StringList keys;
                EXPECT_TRUE(ListRecoveryCopies(VNDB, keys) && keys.IndexOf("w0") >= 0);
                EXPECT_TRUE(DeleteRecoveryCopy(VNDB, "w0"));
            } },
    };
    for (const Route &r : routes) {
        SCOPED_TRACE(r.name);
        // No: the editor as it was, the text where it was.
        TComposeWin *w = openNew();
        const QString before = w->Editor->toPlainText();
        const AnsiString caption = w->Caption();
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrNo);
        r.load(w, 0);
        ASSERT_GE(MessageBoxSeam::shown().size(), 1);
        const MessageBoxRecord asked = MessageBoxSeam::shown().first();
        EXPECT_TRUE(asked.text.startsWith(r.asked)) << asked.text.constData();
        EXPECT_EQ(asked.type, mtConfirmation);
        EXPECT_EQ(asked.defaultResult, mrNo);
        // (A default message refused gives an empty new message.)
        EXPECT_EQ(w->Editor->toPlainText(),
            std::string(r.name) == "default message" ? QString() : before);
        EXPECT_EQ(w->Caption(), caption);
        EXPECT_FALSE(w->IsModified());
        r.stillThere();

        // Yes: shown broken, nothing left out, a change.
        TComposeWin *y = openNew();
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrYes);
        r.load(y, 1);
        const QString shown = y->Editor->toPlainText();
        EXPECT_EQ(LongestUnbrokenRun(QString(), shown, QString()), kBrokenRunLength);
        EXPECT_TRUE(QString(shown).remove(QLatin1Char('\n')).contains(huge));
        EXPECT_TRUE(y->IsModified());
    }
    QApplication::clipboard()->clear();
}

TEST_F(ComposeTest, EndingTheProgramKeepsEveryWindowsTextAtOnce)
{
    TComposeWin *a = openNew();
    TComposeWin *b = openNew();
    TComposeWin *c = openNew();
    setText(a, "text of a");
    setText(b, "text of b");
    composewins::KeepRecoveryCopies();
    EXPECT_EQ(recoveryCopies(), 2);
    EXPECT_EQ(V(recoveredMessage(a)), V(L({ "text of a" })));
    EXPECT_EQ(V(recoveredMessage(b)), V(L({ "text of b" })));
    EXPECT_TRUE(c->RecoveryKey().isEmpty());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(ComposeTest, PossiblyDeliveredMessageSaysSoAndAsksBeforeItGoesAgain)
{
    ASSERT_TRUE(WriteQueuedMessage(VNDB, "problems", "k1", L({ "formatted" })));
    ASSERT_TRUE(WriteQueuedMessage(VNDB, "original", "k1", L({ "To: q@x.example", "", "sent once" })));
    ASSERT_TRUE(MarkPossiblyDelivered(VNDB, "k1", "2026-12-15 14:50:51 UTC"));
    TComposeWin *w = openNew();
    // The browser's listing says so.
    QString subject, label;
    onDialog<TMailboxDlg>([&subject, &label](TMailboxDlg *d) {
        subject = d->IndexView->model()->index(0, 2).data().toString();
        d->SelectRows({ 0 });
        label = d->Label2->text();
        d->OkBtn->click();
    });
    ASSERT_TRUE(w->OpenQueue("problems"));
    EXPECT_TRUE(subject.startsWith(QStringLiteral("(possibly delivered) "))) << subject.toStdString();
    EXPECT_TRUE(label.contains(QStringLiteral("2026-12-15 14:50:51 UTC"))) << label.toStdString();
    // So does the text, and the mark has left the queue with it.
    EXPECT_TRUE(text(w).contains("# Possibly delivered at 2026-12-15 14:50:51 UTC!")) << text(w).constData();
    EXPECT_TRUE(text(w).endsWith("To: q@x.example\n\nsent once"));
    EXPECT_TRUE(PossiblyDeliveredAt(VNDB, "k1").isEmpty());

    // Send and Queue ask first; the answer that sends nothing is the default.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        MessageBoxSeam::clear();
        if (which == 0)
            w->FileSendClick();
        else if (which == 1)
            w->FileQueuemessageClick();
        else {
            answerDisposition(dispQueue);
            EXPECT_FALSE(w->DisposeCurrentMessage());
        }
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().text.contains("may have been delivered already"));
        EXPECT_EQ(MessageBoxSeam::last().defaultResult, mrNo);
        EXPECT_EQ(queued("messages"), 0);
        EXPECT_TRUE(text(w).endsWith("sent once"));
    }
}

// ---- status line -----------------------------------------------------------------------------------

// Every text the status line shows is whole, and the position panel keeps its own room beside it,
// in the window a 1024x768 screen gives and in the one a 512x384 screen gives (1024x768 at twice
// the scale): the window's own texts, those the sending session, the encoder and the PGP steps
// send it, and the hints of its buttons. A text that fits one line keeps the one-line bar.
TEST_F(ComposeTest, StatusTextsAreWholeBesideThePosition)
{
    const AnsiString fingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
    // A file name with nowhere to break a line (no blank, no hyphen), longer than two lines of
    // the small window's status line.
    const AnsiString fileName = "quarterly_report_of_the_remailer_operators_meeting_with_"
                                "every_appendix_and_the_minutes_of_20261215_final_v2.pdf";
    const AnsiString sent[] = { " Preview send mode turned OFF", " Expert mode turned OFF",
        "User canceled operation!", " Queueing... ", " Sending...", " Encrypting... ",
        "PGP encrypting/signing...", " encoding " + fileName, " ok " };
    ASSERT_TRUE(QDir().mkpath(QFileInfo(ToPath(GPGConfPath())).path()));
    ASSERT_TRUE(vnotest::writeFile(ToPath(GPGConfPath()), "default-key " + fingerprint + "\n"));
    // A text's new size reaches the bar, and the bar's the window, one turn of the loop after
    // another.
    auto settle = [] {
        for (int i = 0; i < 10; ++i)
            QApplication::processEvents();
    };

    for (const QRect &screen : { QRect(0, 0, 1024, 768), QRect(0, 0, 512, 384) }) {
        SCOPED_TRACE(QString("screen %1x%2").arg(screen.width()).arg(screen.height()).toStdString());
        TComposeWin *w = openNew();
        w->resize(ComposeWindowSize(screen));
        settle();
        QStatusBar *bar = w->statusBar();
        QLabel *message = w->StatusPanel0;
        QLabel *position = w->StatusPanel1;
        const int oneLine = bar->height();

        auto whole = [&](const AnsiString &text) {
            SCOPED_TRACE(text.constData());
            settle();
            EXPECT_EQ(FromQString(message->text()), text);
            EXPECT_EQ(vnotest::ElidedItemTexts(static_cast<QWidget *>(w)), QStringList());
            EXPECT_LT(message->geometry().right(), position->geometry().left());
            EXPECT_LE(position->geometry().right(), bar->width());
            EXPECT_GE(position->width(), 80);
            EXPECT_LE(message->geometry().bottom(), bar->height());
            // Lines enough for the text at its width, wherever they are broken.
            const QFontMetrics fm = message->fontMetrics();
            const int room = message->contentsRect().width();
            const int lines = (fm.horizontalAdvance(message->text()) + room - 1) / room;
            EXPECT_GE(message->height(), (lines - 1) * fm.lineSpacing() + fm.height())
                << lines << " lines of " << room << " pixels";
            if (lines == 1) {
                EXPECT_EQ(bar->height(), oneLine);
            }
        };

        ASSERT_TRUE(WriteRecoveryCopy(VNDB, "w1", MakeRecoveryRecord("default", "new message",
            "2026-12-15 17:36:05 UTC", L({ "To: b@x.example", "", "Hello there" }))));
        ASSERT_TRUE(w->LoadRecoveryCopy("w1"));
        whole(" Unsaved text of 2026-12-15 17:36:05 UTC, brought back");
        // A hint shown over it leaves the bar's height as it is, and fits beside the position:
        // the bar draws it from a few pixels in.
        const int held = bar->height();
        for (QWidget *control : w->findChildren<QWidget *>()) {
            if (control->statusTip().isEmpty())
                continue;
            SCOPED_TRACE(control->statusTip().toStdString());
            bar->showMessage(control->statusTip());
            settle();
            EXPECT_EQ(bar->height(), held);
            EXPECT_LE(bar->fontMetrics().horizontalAdvance(control->statusTip()) + 8,
                position->geometry().left());
        }
        bar->clearMessage();

        w->DefaultKeyChanged();
        whole("Default key: " + fingerprint);
        for (const AnsiString &text : sent) {
            SendWinMessage(w, WM_STATUSTEXT, 0, 0, text);
            whole(text);
        }
        w->SetStatusText("");
        settle();
        EXPECT_EQ(bar->height(), oneLine);
        delete w;
    }
}
