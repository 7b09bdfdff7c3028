// The SMTP host editor (its checks, the port and TLS coupling, what it stores, the name
// notice) and the SMTP Host Manager (rows, commands, saving).

#include "transport/smtphostdlgs.h"
#include "transport/smtpmandlgs.h"
#include "transportfixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <functional>

using namespace vnotest;

namespace {

// These texts go through shown() before they are compared, which trims the right end and appends
// five blanks, so the blanks at the very end don't matter. Blanks before an inner line break are
// not trimmed and have to match the box exactly.
const char *kColonText = "Sorry, colons ':' not allowed in Name and Server fields.   ";
const char *kNoServerText = "Problem! You have to provide an SMTP server to accept your \n"
                            "outgoing mail. If you're not sure what it is, check your regular \n"
                            "email program.";
const char *kAuthText = "Problem! You have SMTP Authentication enabled. That also \n"
                        "requires you provide User ID and Password.";
const char *kExistsText = "Sorry, your 'Name' value already exists! It must be unique!   ";
const char *kPortNoText = "Ok, but if the connection doesn't work, this is the first   \n"
                          "thing you need to look at.";

// Stands in for the user. The modal hook answers both kinds of window through the fields below, so
// a test sets those fields first and then calls the code that opens a window.
class SmtpHostTest : public TransportTest {
protected:
    void SetUp() override
    {
        // The base class goes first because it makes the data directory, settings and database the
        // windows use. Its TearDown also removes the hook set below, which must not outlive this
        // object since the lambda holds its pointer.
        TransportTest::SetUp();
        SetModalHook([this](QDialog &d) -> int {
            // The notice is never displayed here: its text is kept, the box ticked as the test
            // wishes, and noticeResult returned as if the user had closed it that way.
            if (auto *notice = qobject_cast<TSMTPHostDSADlg *>(&d)) {
                notices.append(FromQString(notice->RichEdit1->toPlainText()));
                EXPECT_EQ(notice->windowTitle(), QString("SMTP Host Name"));
                notice->DontShow->setChecked(tickDontShow);
                return noticeResult;
            }
            if (auto *editor = qobject_cast<TSMTPHostDlg *>(&d)) {
                ++editors;
                // With no driver set the editor counts as cancelled, so a test that only counts
                // openings need not supply one.
                return editorDriver ? editorDriver(*editor) : int(QDialog::Rejected);
            }
            // A window of another kind fails the test, but is still answered with Rejected so that
            // the caller gets a result and the run goes on.
            ADD_FAILURE() << "unexpected dialog " << d.objectName().toStdString();
            return QDialog::Rejected;
        });
    }

    // A new profile as the New command opens it.
    static StringList newConfig() { return StringList { "port=25", "tls=none" }; }

    static void fill(
        TSMTPHostDlg &dlg, const char *name, const char *server, const char *port, const char *tls)
    {
        dlg.SMTPKey->setText(ToQString(name));
        dlg.SMTPServer->setText(ToQString(server));
        dlg.SMTPPort->setText(ToQString(port));
        // The mode has to be set after the port, because changing the port text picks a mode
        // itself. In the other order "587" with "none" would arrive as "587" with "TLS", and the
        // mismatch cases could not be built.
        dlg.SelectTls(tls);
    }
    static void login(TSMTPHostDlg &dlg, const char *user, const char *password)
    {
        dlg.SMTPAuth->setChecked(true);
        // setChecked emits no clicked signal, so the click handler is run by hand to bring the
        // login boxes into line with the tick.
        dlg.SMTPAuthClick();
        dlg.SMTPUserID->setText(ToQString(user));
        dlg.SMTPPassword->setText(ToQString(password));
    }

    // Texts of the notices in the order they came. GoogleTest builds a new fixture object for each
    // test, so this list and the defaults below start afresh each time.
    QList<AnsiString> notices;
    bool tickDontShow = false;
    int noticeResult = QDialog::Accepted;
    int editors = 0;
    // Plays the user inside an editor opened by the code under test. It fills in the fields, calls
    // done() and returns the result that the opener will see.
    std::function<int(TSMTPHostDlg &)> editorDriver;
};

QTreeWidgetItem *rowNamed(TSMTPManDlg &dlg, const char *name)
{
    // Returns the first row with this caption, or null when there is none. The item still belongs
    // to the list.
    for (int i = 0; i < dlg.ListView->topLevelItemCount(); ++i)
        if (RowOfItem(dlg.ListView->topLevelItem(i)).Caption == name)
            return dlg.ListView->topLevelItem(i);
    return nullptr;
}

// Keeps the order of the rows, so comparing with a literal list checks the order as well as the
// names.
QList<AnsiString> captions(const TSMTPManDlg &dlg)
{
    QList<AnsiString> c;
    for (const TProfileRow &row : dlg.Rows())
        c.append(row.Caption);
    return c;
}

} // namespace

TEST_F(SmtpHostTest, EditorOpensWithTheProfile)
{
    StringList config;
    config.SetCommaText("key=work,host=smtp.example.org,port=465,tls=ssl,auth=0,userid=me,"
                        "password=oldplain");
    TSMTPHostDlg dlg(nullptr, &config, nullptr);
    EXPECT_EQ(dlg.windowTitle(), QString("SMTP Host Profile"));
    EXPECT_EQ(dlg.SMTPKey->text(), QString("work"));
    EXPECT_EQ(dlg.SMTPServer->text(), QString("smtp.example.org"));
    EXPECT_EQ(dlg.TlsChoice(), AnsiString("SSL")); // matched without regard to case
    // A login is kept while authentication is off, shown but not editable.
    EXPECT_EQ(dlg.SMTPUserID->text(), QString("me"));
    EXPECT_EQ(dlg.SMTPPassword->text(), QString("oldplain"));
    EXPECT_FALSE(dlg.SMTPUserID->isEnabled());
    EXPECT_FALSE(dlg.SMTPPassword->isEnabled());
    EXPECT_FALSE(dlg.HideBox->isEnabled());
    EXPECT_EQ(dlg.SMTPPassword->echoMode(), QLineEdit::Password);
    // From here authentication is on, which unlocks the login boxes. The two steps mirror login():
    // tick, then run the handler.
    dlg.SMTPAuth->setChecked(true);
    dlg.SMTPAuthClick();
    EXPECT_TRUE(dlg.SMTPPassword->isEnabled() && dlg.HideBox->isEnabled());
    dlg.HideBox->setChecked(false);
    dlg.HideBoxClick();
    EXPECT_EQ(dlg.SMTPPassword->echoMode(), QLineEdit::Normal);
    // Shown, the password still cannot be selected or copied out.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    // Selecting is tried both by key and by a direct selectAll(), since blocking one would not
    // block the other. The clipboard was given a known text beforehand, so finding it unchanged
    // shows that Ctrl+C copied nothing.
    QTest::keyClick(dlg.SMTPPassword, Qt::Key_A, Qt::ControlModifier);
    EXPECT_FALSE(dlg.SMTPPassword->hasSelectedText());
    dlg.SMTPPassword->selectAll();
    EXPECT_FALSE(dlg.SMTPPassword->hasSelectedText());
    QTest::keyClick(dlg.SMTPPassword, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
    // Leaving the server box fills an empty Name.
    dlg.SMTPKey->clear();
    // The exit handler is called directly in place of a real change of focus. Name was emptied
    // first because it is the empty Name that takes over the server's text.
    dlg.SMTPServerExit();
    EXPECT_EQ(dlg.SMTPKey->text(), QString("smtp.example.org"));
}

// Typing the port picks the TLS mode at every keystroke; leaving the box only picks for the
// two well-known ports.
TEST_F(SmtpHostTest, PortTypingPicksTls)
{
    StringList config = newConfig();
    TSMTPHostDlg dlg(nullptr, &config, nullptr);
    // choices holds the mode expected after each character, so its length equals that of the typed
    // text.
    struct Case {
        const char *typed;
        QList<AnsiString> choices;
    };
    // For "587" the boxes hold "5", "58" and "587", and only the last is a known port, giving
    // none, none, TLS. For "smtps" the fourth key makes "smtp", which still means none, and the
    // fifth turns it to SSL.
    const Case cases[] = {
        { "587", { "none", "none", "TLS" } },
        { "465", { "none", "none", "SSL" } },
        { "2525", { "none", "none", "none", "none" } },
        { "smtps", { "none", "none", "none", "none", "SSL" } },
    };
    for (const Case &c : cases) {
        dlg.SMTPPort->clear();
        QList<AnsiString> seen;
        // Keys are sent one by one so the mode can be read between them; setting the whole text
        // would show only the final choice.
        for (const char *p = c.typed; *p; ++p) {
            QTest::keyClick(dlg.SMTPPort, *p);
            seen.append(dlg.TlsChoice());
        }
        EXPECT_EQ(seen, c.choices) << c.typed;
    }
    // Text set by the program picks the mode as well, and service names work like numbers:
    // "submission" counts as 587.
    dlg.SMTPPort->setText("submission");
    EXPECT_EQ(dlg.TlsChoice(), AnsiString("TLS"));

    // Setting "2525" picks none, so SSL is chosen afterwards to make a pair that typing would not
    // give. Leaving the box must respect that choice, whereas for 587 it replaces none with TLS.
    dlg.SMTPPort->setText("2525");
    dlg.SelectTls("SSL");
    dlg.SMTPPortExit();
    EXPECT_EQ(dlg.TlsChoice(), AnsiString("SSL"));
    dlg.SMTPPort->setText("587");
    dlg.SelectTls("none");
    dlg.SMTPPortExit();
    EXPECT_EQ(dlg.TlsChoice(), AnsiString("TLS"));
}

// Ok at once on a new profile changed nothing: no check runs and the caller gets false.
TEST_F(SmtpHostTest, NewWithoutTypingGivesNothing)
{
    // The list starts empty, so the port 25 and the mode none found at the end were put there by
    // NewSMTPHostDialog itself. They remain although it returns false.
    StringList config, names;
    editorDriver = [](TSMTPHostDlg &dlg) {
        dlg.done(QDialog::Accepted);
        // Returns what the dialog made of the request, not the Accepted that was asked for,
        // because the close check may turn it into a rejection.
        return dlg.result();
    };
    EXPECT_FALSE(NewSMTPHostDialog(nullptr, &config, &names));
    EXPECT_EQ(editors, 1);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_TRUE(notices.isEmpty());
    EXPECT_EQ(config.Values("port"), AnsiString("25"));
    EXPECT_EQ(config.Values("tls"), AnsiString("none"));
}

// Each refusal keeps the editor open with its text and the focus on the field, and changes
// nothing in the profile.
TEST_F(SmtpHostTest, Refusals)
{
    // text is the box expected, and focus is the object name of the field that should be left with
    // the focus.
    struct Case {
        const char *name, *server, *user, *password;
        bool auth;
        const char *text;
        const char *focus;
    };
    // Some rows break several rules and so fix the order of the checks: with no server and an
    // empty login, the server is reported first. "Other" clashes with the existing "other", so
    // names are compared without regard to case. In "w\xadork" the hex escape ends before the "o",
    // which is no hex digit; a following letter from a to f would become part of it.
    const Case cases[] = {
        { "work", "smtp.example.org:587", "", "", false, kColonText, "SMTPServer" },
        { "work:1", "smtp.example.org", "", "", false, kColonText, "SMTPKey" },
        { "work", "", "", "", false, kNoServerText, "SMTPServer" },
        { "", "", "", "", true, kNoServerText, "SMTPServer" },
        { "work", "smtp.example.org", "", "pw", true, kAuthText, "SMTPUserID" },
        { "work", "smtp.example.org", "me", "", true, kAuthText, "SMTPPassword" },
        { "Other", "smtp.example.org", "", "", false, kExistsText, "SMTPKey" },
        { "a=b", "smtp.example.org", "", "", false, BAD_PROFILE_NAME_TEXT, "SMTPKey" },
        { "[x]", "smtp.example.org", "", "", false, BAD_PROFILE_NAME_TEXT, "SMTPKey" },
        { " work", "smtp.example.org", "", "", false, BAD_PROFILE_NAME_TEXT, "SMTPKey" },
        { "w\xadork", "smtp.example.org", "", "", false, BAD_PROFILE_NAME_TEXT, "SMTPKey" },
    };
    const StringList names { "other", "third" };
    for (const Case &c : cases) {
        MessageBoxSeam::clear();
        StringList config = newConfig();
        TSMTPHostDlg dlg(nullptr, &config, &names);
        fill(dlg, c.name, c.server, "25", "none");
        if (c.auth)
            login(dlg, c.user, c.password);
        // The wanted result is passed by reference, as the close check can change it as well as
        // say whether the window may close.
        int result = QDialog::Accepted;
        EXPECT_FALSE(dlg.FormCloseQuery(result)) << c.name << " " << c.server;
        // Stops the test when no box came, since the checks on the last box below need one to look
        // at.
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1) << c.name;
        EXPECT_EQ(MessageBoxSeam::last().text, shown(c.text)) << c.name;
        EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);
        // The editor is never shown here, so this relies on focusWidget() giving the child that
        // last asked for focus, even in a window that is not active.
        ASSERT_TRUE(dlg.focusWidget());
        EXPECT_EQ(dlg.focusWidget()->objectName(), QString(c.focus)) << c.name;
        // Nothing is written until every check has passed, so the list still equals a new profile.
        EXPECT_EQ(config, newConfig());
    }
    EXPECT_TRUE(notices.isEmpty());
}

// The port and the TLS mode: the questions, their answers, and the empty port.
TEST_F(SmtpHostTest, PortAndTlsQuestions)
{
    // answer is the reply to the question, and the stored values are what the profile must hold
    // after closing.
    struct Case {
        const char *port, *tls;
        int answer;
        const char *question; // none when no question is expected
        const char *storedPort, *storedTls;
    };
    // With 587, none and Yes the question comes up and TLS is stored. With No both fields stay as
    // typed and a second box follows. A service name is checked by its number but stored as typed,
    // so "submission" is not rewritten. An empty port becomes 25 and turns TLS into none without
    // asking, while 2525 has no expected mode and accepts SSL.
    const Case cases[] = {
        { "587", "none", mrYes,
            "You have set the SMTP port to 587 but TLS/SSL is not set to TLS.  \n"
            "This probably won't work. Shall I change it to TLS?",
            "587", "TLS" },
        { "submission", "SSL", mrNo,
            "You have set the SMTP port to 587 but TLS/SSL is not set to TLS.  \n"
            "This probably won't work. Shall I change it to TLS?",
            "submission", "SSL" },
        { "465", "TLS", mrYes,
            "You have set the SMTP port to 465 but TLS/SSL is not set to SSL.  \n"
            "This probably won't work. Shall I change it to SSL?",
            "465", "SSL" },
        { "smtp", "SSL", mrYes,
            "You have set the SMTP port to 25 but TLS/SSL is not set to 'none'.  \n"
            "This probably won't work. Shall I change it to none?",
            "smtp", "none" },
        { "", "TLS", mrYes, nullptr, "25", "none" },
        { "2525", "SSL", mrYes, nullptr, "2525", "SSL" },
    };
    for (const Case &c : cases) {
        MessageBoxSeam::clear();
        notices.clear();
        StringList config = newConfig();
        TSMTPHostDlg dlg(nullptr, &config, nullptr);
        fill(dlg, "work", "smtp.example.org", c.port, c.tls);
        // An answer is queued for every row, even where no question is due. The comparison of
        // texts() below is what shows whether a box appeared.
        MessageBoxSeam::queueAnswer(c.answer);
        int result = QDialog::Accepted;
        ASSERT_TRUE(dlg.FormCloseQuery(result)) << c.port;
        EXPECT_EQ(result, int(QDialog::Accepted));
        QList<AnsiString> expected;
        if (c.question) {
            expected.append(shown(c.question));
            if (c.answer == mrNo)
                expected.append(shown(kPortNoText));
        }
        EXPECT_EQ(texts(), expected) << c.port;
        EXPECT_EQ(config.Values("port"), AnsiString(c.storedPort));
        EXPECT_EQ(config.Values("tls"), AnsiString(c.storedTls));
        // Each accepted profile brings up the name notice once, whether or not there was a
        // question.
        EXPECT_EQ(notices.size(), 1);
    }
}

// An accepted profile: the Name from the server when empty, the password protected, and the
// notice that names the "Host:" entry, which the user can switch off.
TEST_F(SmtpHostTest, AcceptStoresTheProfileAndShowsTheNotice)
{
    StringList config = newConfig();
    {
        // The inner block destroys the editor before the profile is read, so the values checked
        // below live in the caller's list and not in the window.
        TSMTPHostDlg dlg(nullptr, &config, nullptr);
        fill(dlg, "", "smtp.example.org", "587", "TLS");
        // The password contains a comma, the separator of the comma text profiles are written in,
        // along with a blank and quotes, to show that such characters survive storing.
        login(dlg, "me", "p,w \"x\"");
        int result = QDialog::Accepted;
        ASSERT_TRUE(dlg.FormCloseQuery(result));
    }
    EXPECT_EQ(config.Values("key"), AnsiString("smtp.example.org"));
    EXPECT_EQ(config.Values("host"), AnsiString("smtp.example.org"));
    EXPECT_EQ(config.Values("port"), AnsiString("587"));
    EXPECT_EQ(config.Values("auth"), AnsiString("1"));
    EXPECT_EQ(config.Values("userid"), AnsiString("me"));
    EXPECT_EQ(config.Values("tls"), AnsiString("TLS"));
    const AnsiString stored = config.Values("password");
    // Two checks are needed: the first shows that the stored text is not the plain password, the
    // second that the password can be got back from it.
    EXPECT_TRUE(IsProtectedSecret(stored));
    EXPECT_EQ(UnprotectPassword(stored), AnsiString("p,w \"x\""));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0],
        AnsiString("When you use this host in your VN message Host header, you MUST use the value "
                   "in the NAME field rather than the host name itself. Granted, they may be the "
                   "same, but nonetheless, VN keys on the name field. The correct header for this "
                   "host would be:\n\nHost: smtp.example.org"));

    // Ticking "Don't show me this again" counts only when the notice closes with Ok.
    tickDontShow = true;
    // Closed without Ok, the tick is dropped and no setting is written. The next call therefore
    // still shows the notice, and its Ok writes the "1" that keeps the third call silent.
    noticeResult = QDialog::Rejected;
    ShowSMTPHostNameNotice(nullptr, "x");
    EXPECT_EQ(ini("dontshow", "proxydsadlg"), AnsiString("<missing>"));
    noticeResult = QDialog::Accepted;
    ShowSMTPHostNameNotice(nullptr, "x");
    EXPECT_EQ(ini("dontshow", "proxydsadlg"), AnsiString("1"));
    notices.clear();
    ShowSMTPHostNameNotice(nullptr, "x");
    EXPECT_TRUE(notices.isEmpty());
}

// Cancel on a changed profile asks; Yes runs every check of an Ok close.
TEST_F(SmtpHostTest, CancelOnAChangedProfileAsks)
{
    const AnsiString question = shown("Your host info is modified. Save your changes? ");
    StringList config = newConfig();
    TSMTPHostDlg dlg(nullptr, &config, nullptr);
    // The server is left empty on purpose, so that answering Yes later runs into a refusal.
    fill(dlg, "work", "", "25", "none");

    MessageBoxSeam::queueAnswer(mrCancel);
    int result = QDialog::Rejected;
    EXPECT_FALSE(dlg.FormCloseQuery(result));
    EXPECT_EQ(texts(), QList<AnsiString> { question });

    // Yes does not bypass the checks: the question comes first, then the complaint about the
    // server, and the editor stays open.
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    result = QDialog::Rejected;
    EXPECT_FALSE(dlg.FormCloseQuery(result)); // the empty server is refused
    EXPECT_EQ(texts(), (QList<AnsiString> { question, shown(kNoServerText) }));

    dlg.SMTPServer->setText("smtp.example.org");
    MessageBoxSeam::clear();
    // No lets the window close with Rejected and leaves the profile untouched, although the fields
    // would now pass the checks.
    MessageBoxSeam::queueAnswer(mrNo);
    result = QDialog::Rejected;
    EXPECT_TRUE(dlg.FormCloseQuery(result));
    EXPECT_EQ(result, int(QDialog::Rejected));
    EXPECT_EQ(config, newConfig());

    // Yes on valid fields turns the requested Rejected into Accepted, so the caller treats the
    // cancel as a save. The variable is set back to Rejected before each call because the previous
    // one may have changed it.
    MessageBoxSeam::queueAnswer(mrYes);
    result = QDialog::Rejected;
    EXPECT_TRUE(dlg.FormCloseQuery(result));
    EXPECT_EQ(result, int(QDialog::Accepted));
    EXPECT_EQ(config.Values("key"), AnsiString("work"));
}

// What counts as a change: plain passwords compared, an unknown TLS text counts.
TEST_F(SmtpHostTest, ChangesAndStoredPasswords)
{
    AnsiString protectedPw;
    ASSERT_TRUE(ProtectPassword("pw", protectedPw));
    // Every field the editor holds is given here, so an editor opened on this list and left alone
    // has nothing that differs.
    const StringList profile { "key=work", "host=h", "port=25", "auth=1", "userid=me",
        "password=" + protectedPw, "tls=none" };
    {
        StringList config = profile;
        TSMTPHostDlg dlg(nullptr, &config, nullptr);
        EXPECT_EQ(dlg.SMTPPassword->text(), QString("pw"));
        // The stored password is protected text and the box shows "pw", so comparing the two
        // directly would report a change that nobody made.
        EXPECT_FALSE(dlg.IsModified());
        int result = QDialog::Accepted;
        EXPECT_TRUE(dlg.FormCloseQuery(result));
        EXPECT_EQ(result, int(QDialog::Rejected)); // unchanged: the caller sees false
    }
    {
        // An unknown TLS text is shown as "none", which differs from the stored text.
        StringList config = profile;
        config.SetValue("tls", "starttls");
        TSMTPHostDlg dlg(nullptr, &config, nullptr);
        EXPECT_EQ(dlg.TlsChoice(), AnsiString("none"));
        // The chain runs without any typing: "starttls" is displayed as none, this counts as a
        // change, and Ok then stores none.
        EXPECT_TRUE(dlg.IsModified());
        int result = QDialog::Accepted;
        EXPECT_TRUE(dlg.FormCloseQuery(result));
        EXPECT_EQ(result, int(QDialog::Accepted));
        EXPECT_EQ(config.Values("tls"), AnsiString("none"));
    }
    {
        // An older plain password is used as it stands and stored protected once saved.
        StringList config = profile;
        config.SetValue("password", "oldplain");
        TSMTPHostDlg dlg(nullptr, &config, nullptr);
        EXPECT_EQ(dlg.SMTPPassword->text(), QString("oldplain"));
        EXPECT_FALSE(dlg.IsModified());
        // Opening an old plain password is not a change in itself, so another field is edited to
        // make Ok store the profile, and the password is protected along the way.
        dlg.SMTPServer->setText("h2");
        int result = QDialog::Accepted;
        EXPECT_TRUE(dlg.FormCloseQuery(result));
        EXPECT_TRUE(IsProtectedSecret(config.Values("password")));
        EXPECT_EQ(UnprotectPassword(config.Values("password")), AnsiString("oldplain"));
    }
}

// A password that cannot be protected is never stored in clear.
TEST_F(SmtpHostTest, UnprotectablePasswordIsNotStored)
{
    // A directory where the key file should be: no key can be made or read.
    ASSERT_TRUE(QDir().mkpath(QString::fromLocal8Bit(SecretKeyFileName())));
    StringList config = newConfig();
    TSMTPHostDlg dlg(nullptr, &config, nullptr);
    fill(dlg, "work", "smtp.example.org", "25", "none");
    login(dlg, "me", "pw");
    int result = QDialog::Accepted;
    EXPECT_FALSE(dlg.FormCloseQuery(result));
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
        "Sorry, I couldn't protect the password for storing!"));
    // The whole profile is left alone, not just the password, so no half-stored login remains. The
    // editor also stays open.
    EXPECT_EQ(config, newConfig());
}

// The manager: rows from the record, New, Edit (own name may change case), Delete, and Done
// writing the rows in list order.
TEST_F(SmtpHostTest, ManagerCommandsAndSave)
{
    // Each line is a name followed by the profile as comma text. "b" is placed before "a" so that
    // keeping the record's order can be told from sorting.
    ASSERT_TRUE(WriteSmtpHosts(VNDB,
        StringList { "b=key=b,host=hb,port=25,tls=none",
            "a=key=a,host=ha,userid=u,port=587,auth=0,password=pw,tls=TLS" }));
    TSMTPManDlg dlg(nullptr);
    EXPECT_EQ(dlg.windowTitle(), QString("SMTP Host Manager"));
    EXPECT_EQ(captions(dlg), (QList<AnsiString> { "b", "a" }));
    EXPECT_EQ(dlg.ListView->topLevelItem(1)->text(1), QString("ha"));
    EXPECT_EQ(dlg.ListView->topLevelItem(1)->text(2), QString("u"));
    EXPECT_FALSE(dlg.EditBtn->isEnabled());

    // New: a name taken in other letters is refused; the user then gives up.
    editorDriver = [](TSMTPHostDlg &e) {
        e.SMTPKey->setText("A");
        e.SMTPServer->setText("hx");
        e.done(QDialog::Accepted);
        // Ok was refused because "A" matches the existing "a", so the result is still 0. The
        // changed editor then asks about saving, and the queued No lets it close.
        EXPECT_EQ(e.result(), 0);
        MessageBoxSeam::queueAnswer(mrNo);
        e.done(QDialog::Rejected);
        return e.result();
    };
    dlg.Add1Click();
    // Looks for the text among several, because the question about saving the changes is recorded
    // too.
    EXPECT_TRUE(texts().contains(shown(kExistsText)));
    EXPECT_EQ(captions(dlg).size(), 2);
    EXPECT_FALSE(dlg.Modified());

    editorDriver = [](TSMTPHostDlg &e) {
        e.SMTPKey->setText("c");
        e.SMTPServer->setText("hc");
        e.done(QDialog::Accepted);
        return e.result();
    };
    // The new row goes to the end, and only now does the manager count as modified; the attempt
    // given up above left no trace.
    dlg.Add1Click();
    EXPECT_EQ(captions(dlg), (QList<AnsiString> { "b", "a", "c" }));
    EXPECT_TRUE(dlg.Modified());

    // Edit needs a selected row.
    editors = 0;
    dlg.Edit1Click();
    EXPECT_EQ(editors, 0);
    rowNamed(dlg, "a")->setSelected(true);
    EXPECT_TRUE(dlg.EditBtn->isEnabled() && dlg.DeleteBtn->isEnabled());
    editorDriver = [](TSMTPHostDlg &e) {
        EXPECT_EQ(e.SMTPPassword->text(), QString("pw"));
        // Allowed here although New refused the same text: the name of the row being edited is not
        // held against itself.
        e.SMTPKey->setText("A"); // its own name in other letters
        e.done(QDialog::Accepted);
        return e.result();
    };
    dlg.Edit1Click();
    EXPECT_EQ(captions(dlg), (QList<AnsiString> { "b", "A", "c" }));
    // Taken as a copy, so it can still be compared with the saved record after rows are deleted
    // and the manager has closed.
    const TProfileRow edited = RowOfItem(rowNamed(dlg, "A"));
    // The name is the caption and the other six fields follow as host, userid, port, auth,
    // password and tls, which puts the password at index 4. It was plain "pw" in the record and is
    // now protected.
    EXPECT_EQ(edited.SubItems.size(), 6);
    EXPECT_EQ(UnprotectPassword(edited.SubItems[4]), AnsiString("pw"));

    // Delete asks first; afterwards nothing is selected and Edit and Delete do nothing.
    dlg.ListView->clearSelection();
    rowNamed(dlg, "b")->setSelected(true);
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrCancel);
    dlg.Delete1Click();
    EXPECT_EQ(captions(dlg).size(), 3);
    EXPECT_EQ(MessageBoxSeam::last().text, shown("Delete the smtp host: b?   "));
    EXPECT_EQ(MessageBoxSeam::last().buttons, mbOKCancel);
    // Cancel above kept all three rows; Ok removes "b", and no neighbouring row is selected in its
    // place.
    MessageBoxSeam::queueAnswer(mrOk);
    dlg.Delete1Click();
    EXPECT_EQ(captions(dlg), (QList<AnsiString> { "A", "c" }));
    EXPECT_EQ(SelectedRowItem(dlg.ListView), nullptr);
    EXPECT_FALSE(dlg.EditBtn->isEnabled() || dlg.DeleteBtn->isEnabled());
    editors = 0;
    MessageBoxSeam::clear();
    dlg.Edit1Click();
    dlg.Delete1Click();
    EXPECT_EQ(editors, 0);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    // Nothing reaches the record before Done.
    EXPECT_EQ(smtpHosts().Count(), 2);
    dlg.done(QDialog::Accepted);
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
    const StringList lines = smtpHosts();
    ASSERT_EQ(lines.Count(), 2);
    // The login is kept although auth is 0, and the password is written in its protected form. In
    // the line for "c" below, the empty userid and password are left out altogether.
    EXPECT_EQ(lines[0],
        "A=key=A,host=ha,userid=u,port=587,auth=0,password=" + edited.SubItems[4] + ",tls=TLS");
    EXPECT_EQ(lines[1], AnsiString("c=key=c,host=hc,port=25,auth=0,tls=none"));
}

// Closing through the close box asks only when something changed; No keeps the record.
TEST_F(SmtpHostTest, ManagerCloseQuestion)
{
    const AnsiString question = shown("Your SMTP hosts info is modified. Save your changes?   ");
    {
        // With nothing changed the close box must not ask.
        TSMTPManDlg dlg(nullptr);
        dlg.done(QDialog::Rejected);
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    }
    editorDriver = [](TSMTPHostDlg &e) {
        e.SMTPKey->setText("n");
        e.SMTPServer->setText("hn");
        e.done(QDialog::Accepted);
        return e.result();
    };
    // The order of the answers matters. Cancel and No leave the record empty, so both expect a
    // count of 0; Yes writes the host "n" and must come last, or the next round would start with
    // that name already taken.
    for (int answer : { mrCancel, mrNo, mrYes }) {
        MessageBoxSeam::clear();
        TSMTPManDlg dlg(nullptr);
        dlg.Add1Click();
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(answer);
        int result = QDialog::Rejected;
        const bool closes = dlg.FormCloseQuery(result);
        EXPECT_EQ(texts(), QList<AnsiString> { question });
        EXPECT_EQ(closes, answer != mrCancel);
        EXPECT_EQ(result, answer == mrYes ? int(QDialog::Accepted) : int(QDialog::Rejected));
        // Only the close check has been called by now, so it is the check itself that writes the
        // record on Yes.
        EXPECT_EQ(smtpHosts().Count(), answer == mrYes ? 1 : 0);
    }
}

// The layout is saved only when the size changed, with the three column widths.
TEST_F(SmtpHostTest, ManagerLayout)
{
    {
        // Opened and destroyed at its original size, the manager must leave no entry. The inner
        // block ends its life before the settings are read.
        TSMTPManDlg dlg(nullptr);
    }
    EXPECT_EQ(ini("windows", "smtpmandlg"), AnsiString("<missing>"));
    {
        TSMTPManDlg dlg(nullptr);
        // The command makes the window sizeable first. Changing the size is what causes the layout
        // to be saved, and the new width of the middle column is then saved with it.
        dlg.Resizedialog1Click();
        EXPECT_TRUE(dlg.Sizeable());
        dlg.resize(dlg.width() + 40, dlg.height() + 30);
        dlg.ListView->setColumnWidth(1, 99);
    }
    const AnsiString saved = ini("windows", "smtpmandlg");
    // Seven commas mean eight values, of which the last three are the column widths: 150, the 99
    // set above, and 150.
    EXPECT_EQ(saved.count(','), 7) << saved.constData();
    EXPECT_TRUE(saved.endsWith(",150,99,150")) << saved.constData();
}

// Without a hook the notice is a real modal window, answered here as a person would.
TEST_F(SmtpHostTest, NoticeRunsModally)
{
    SetModalHook(nullptr);
    bool seen = false;
    // Queued before the notice opens, because the call below does not return until the window is
    // closed; the timer fires inside the window's own event loop. seen can be captured by
    // reference since it outlives that call.
    QTimer::singleShot(0, [&seen] {
        auto *notice = qobject_cast<TSMTPHostDSADlg *>(QApplication::activeModalWidget());
        // A failed ASSERT leaves only this lambda, not the test, which is why seen is checked
        // again after the call.
        ASSERT_TRUE(notice);
        seen = true;
        EXPECT_TRUE(notice->RichEdit1->toPlainText().endsWith("Host: relay"));
        notice->DontShow->setChecked(true);
        // A real click is needed to close the window with Ok, as the tick is stored only in that
        // case.
        QTest::mouseClick(notice->Button1, Qt::LeftButton);
    });
    ShowSMTPHostNameNotice(nullptr, "relay");
    EXPECT_TRUE(seen);
    EXPECT_EQ(ini("dontshow", "proxydsadlg"), AnsiString("1"));
}
