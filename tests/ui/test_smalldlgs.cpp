// The small dialogs: disposition, don't-show-again, name input, follow-up question, attachments.

#include "ui/attachdlgs.h"
#include "ui/dsadlgs.h"
#include "ui/follow2postdlgs.h"
#include "ui/inputdlgs.h"
#include "ui/msgdisposedlgs.h"
#include "ui/optionsdlgs.h"

#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/settings.h"
#include "shell/utility.h"
#include "support/testutil.h"
#include "uitest.h"

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTreeView>

using namespace uitest;

namespace {
class SmallDialogs : public UiTest {};
} // namespace

TEST_F(SmallDialogs, DispositionAnswersAndExpertMode)
{
    // Expert mode (the default): all four buttons.
    const std::pair<const char *, int> buttons[] = {
        { "SendBtn", dispQueue }, { "SaveBtn", dispSave }, { "DiscardBtn", dispDiscard },
        { "CancelBtn", dispCancel } };
    for (const auto &[name, answer] : buttons) {
        whenModal([name = name](QWidget *w) {
            EXPECT_EQ(w->windowTitle(), QStringLiteral("Message Disposition"));
            EXPECT_EQ(w->findChild<QLabel *>("Label1")->text(),
                QStringLiteral("Your current message is modified. How would you like to handle it?"));
            EXPECT_TRUE(w->findChild<QPushButton *>("SaveBtn")->isVisible());
            EXPECT_TRUE(w->findChild<QPushButton *>("SendBtn")->isDefault());
            QTest::mouseClick(w->findChild<QPushButton *>(name), Qt::LeftButton);
        });
        EXPECT_EQ(AskDisposition(nullptr), answer) << name;
    }
    // Close box and Escape cancel.
    whenModal([](QWidget *w) { w->close(); });
    EXPECT_EQ(AskDisposition(nullptr), dispCancel);
    whenModal([](QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); });
    EXPECT_EQ(AskDisposition(nullptr), dispCancel);

    // Whistle Blower mode: no Save.
    ASSERT_TRUE(WriteIniBool("settings", "expertmode", false));
    whenModal([](QWidget *w) {
        EXPECT_FALSE(w->findChild<QPushButton *>("SaveBtn")->isVisible());
        EXPECT_TRUE(w->findChild<QPushButton *>("SendBtn")->isVisible());
        EXPECT_TRUE(w->findChild<QPushButton *>("DiscardBtn")->isVisible());
        QTest::mouseClick(w->findChild<QPushButton *>("DiscardBtn"), Qt::LeftButton);
    });
    EXPECT_EQ(AskDisposition(nullptr), dispDiscard);
}

// The box is remembered only when the dialog closed with Ok.
TEST_F(SmallDialogs, DontShowAgainIsStoredOnlyWithOk)
{
    auto answer = [](bool tick, const char *button) {
        whenModal([tick, button](QWidget *w) {
            EXPECT_EQ(w->windowTitle(), QStringLiteral("Confirm"));
            EXPECT_EQ(w->findChild<QLabel *>("Message")->text(), QStringLiteral("Open the page?"));
            EXPECT_EQ(w->findChild<QCheckBox *>("DontBox")->text(),
                QStringLiteral("Don't show me this again"));
            EXPECT_EQ(w->width(), 440);
            w->findChild<QCheckBox *>("DontBox")->setChecked(tick);
            QTest::mouseClick(w->findChild<QPushButton *>(button), Qt::LeftButton);
        });
    };
    auto ask = [] {
        return ConfirmDontShowAgain(nullptr, "knowndsadlg", "Open the page?", "Confirm", true, 440, 0);
    };
    answer(true, "CancelBtn");
    EXPECT_EQ(ask(), 2);
    EXPECT_FALSE(ReadIniBool("dontshow", "knowndsadlg", false));
    answer(false, "OkBtn");
    EXPECT_EQ(ask(), 1);
    EXPECT_FALSE(ReadIniBool("dontshow", "knowndsadlg", false));
    answer(true, "OkBtn");
    EXPECT_EQ(ask(), 1);
    EXPECT_TRUE(ReadIniBool("dontshow", "knowndsadlg", false));
    // From now on: 1 without a dialog (a dialog here would never close: the test would hang).
    EXPECT_EQ(ask(), 1);
    EXPECT_EQ(ConfirmDontShowAgain(nullptr, "knowndsadlg", "x", "y", true, 0, 0), 1);
}

TEST_F(SmallDialogs, DontShowAgainWithoutCancel)
{
    whenModal([](QWidget *w) {
        auto *ok = w->findChild<QPushButton *>("OkBtn");
        EXPECT_FALSE(w->findChild<QPushButton *>("CancelBtn")->isVisible());
        EXPECT_EQ(ok->x(), w->width() - 90);
        EXPECT_EQ(ok->y(), w->height() - 40);
        EXPECT_EQ(w->height(), 200);
        QTest::keyClick(w, Qt::Key_Escape);
    });
    EXPECT_EQ(ConfirmDontShowAgain(nullptr, "updatedsadlg", "t", "c", false, 0, 200), 2);
}

TEST_F(SmallDialogs, InputNameEnablesOkAndRefusesTakenNames)
{
    StringList taken { "Inbox", "Sent" };
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TInputDlg *>(w);
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Rename Mailbox"));
        EXPECT_EQ(dlg->Prompt->text(), QStringLiteral("&Enter new name"));
        EXPECT_EQ(dlg->Input->text(), QStringLiteral("Old"));
        // Unchanged or empty: Ok stays disabled.
        EXPECT_FALSE(dlg->OkBtn->isEnabled());
        dlg->Input->setText("");
        EXPECT_FALSE(dlg->OkBtn->isEnabled());
        dlg->Input->setText("Old");
        EXPECT_FALSE(dlg->OkBtn->isEnabled());
        // Taken in another case: refused with a message naming the typed text.
        dlg->Input->setText("inBOX");
        EXPECT_TRUE(dlg->OkBtn->isEnabled());
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
        EXPECT_TRUE(dlg->isVisible());
        dlg->Input->setText("Archive");
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    EXPECT_EQ(InputName(nullptr, "Rename Mailbox", "&Enter new name", "Old", &taken), "Archive");
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text, "The value, inBOX, already exists!     ");
    EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);

    whenModal([](QWidget *w) {
        static_cast<TInputDlg *>(w)->Input->setText("New");
        QTest::mouseClick(static_cast<TInputDlg *>(w)->CancelBtn, Qt::LeftButton);
    });
    EXPECT_EQ(InputName(nullptr, "c", "p", "", &taken), "");

    // Without a list nothing counts as taken.
    whenModal([](QWidget *w) {
        static_cast<TInputDlg *>(w)->Input->setText("Inbox");
        QTest::mouseClick(static_cast<TInputDlg *>(w)->OkBtn, Qt::LeftButton);
    });
    EXPECT_EQ(InputName(nullptr, "c", "p", "", nullptr), "Inbox");
}

TEST_F(SmallDialogs, InputNameAsksBeforeANameLosesCharacters)
{
    // Every name box (a mailbox's new name, a new header's) asks, as the pickers' Rename does:
    // No keeps the box with the name as typed, Yes takes it narrowed.
    const QString typed = QString::fromUtf8("Почта");
    for (const bool yes : { false, true }) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        MessageBoxSeam::clear();
        bool stayed = false;
        whenModal([&](QWidget *w) {
            auto *dlg = static_cast<TInputDlg *>(w);
            dlg->Input->setText(typed);
            MessageBoxSeam::queueAnswer(yes ? mrYes : mrNo);
            QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
            stayed = dlg->isVisible();
            if (stayed) {
                EXPECT_EQ(dlg->Input->text(), typed);
                EXPECT_EQ(w->focusWidget(), dlg->Input);
                QTest::mouseClick(dlg->CancelBtn, Qt::LeftButton);
            }
        });
        const AnsiString name = InputName(nullptr, "Rename Mailbox", "&Enter new name", "Old", nullptr);
        EXPECT_EQ(stayed, !yes);
        EXPECT_EQ(name, yes ? AnsiString("?????") : AnsiString());
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().wideText.startsWith("The name you typed holds characters"))
            << MessageBoxSeam::last().wideText.toStdString();
        EXPECT_EQ(MessageBoxSeam::last().defaultResult, mrNo);
    }
}

TEST_F(SmallDialogs, FollowupToPosterWritesFlagsOnlyOnOk)
{
    bool reply = false, follow = true;
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TFollow2PostDlg *>(w);
        EXPECT_EQ(w->windowTitle(), QStringLiteral(" Special Header"));
        EXPECT_EQ(dlg->Heading->text(), QStringLiteral("Followup-To: poster"));
        EXPECT_EQ(dlg->ReplyBox->text(), QStringLiteral("&Reply directly to author"));
        EXPECT_EQ(dlg->FollowBox->text(), QStringLiteral("Followup to &newsgroup"));
        EXPECT_TRUE(dlg->ReplyBox->isChecked());
        EXPECT_FALSE(dlg->FollowBox->isChecked());
        EXPECT_EQ(dlg->OkBtn->text(), QStringLiteral("&Ok"));
        dlg->FollowBox->setChecked(true);
        QTest::keyClick(w, Qt::Key_Escape);
    });
    EXPECT_FALSE(AskFollowupToPoster(nullptr, reply, follow));
    EXPECT_FALSE(reply);
    EXPECT_TRUE(follow);

    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TFollow2PostDlg *>(w);
        dlg->FollowBox->setChecked(true);
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    EXPECT_TRUE(AskFollowupToPoster(nullptr, reply, follow));
    EXPECT_TRUE(reply);
    EXPECT_TRUE(follow);

    follow = true;
    whenModal([](QWidget *w) {
        QTest::mouseClick(static_cast<TFollow2PostDlg *>(w)->OkBtn, Qt::LeftButton);
    });
    EXPECT_TRUE(AskFollowupToPoster(nullptr, reply, follow));
    EXPECT_TRUE(reply);
    EXPECT_FALSE(follow);
}

TEST_F(SmallDialogs, AttachDialogRemembersTheFolderOfAPickedFile)
{
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TAttachDlg *>(w);
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Attachments"));
        EXPECT_TRUE(dlg->RichEdit1->toPlainText().endsWith(
            QStringLiteral("\n\nClick [Browse] to select your file...")));
        EXPECT_TRUE(dlg->BrowseBtn->isDefault());
        EXPECT_FALSE(dlg->HelpBtn->isDefault());
        QTest::mouseClick(dlg->CancelBtn, Qt::LeftButton);
    });
    EXPECT_EQ(ShowAttachDialog(nullptr), "");

    // Enter, as the dialog opens, asks for the file (no help window opens over it).
    bool chooserOpened = false;
    whenModal([&chooserOpened](QWidget *w) {
        whenModal(
            [&chooserOpened](QWidget *d) {
                chooserOpened = d->objectName() == QStringLiteral("OpenDialog");
                static_cast<QDialog *>(d)->reject();
            },
            w);
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w, Qt::Key_Return);
        QTest::mouseClick(static_cast<TAttachDlg *>(w)->CancelBtn, Qt::LeftButton);
    });
    EXPECT_EQ(ShowAttachDialog(nullptr), "");
    EXPECT_TRUE(chooserOpened);
    EXPECT_TRUE(ReadIniText("settings", "lastattachpath", "").isEmpty());

    const QString dir = tmp.filePath("files");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString file = dir + "/report.txt";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    whenModal([file](QWidget *w) {
        auto *dlg = static_cast<TAttachDlg *>(w);
        dlg->FileChosen(FromPath(file + ".missing"));   // a file that is not there is not taken
        EXPECT_TRUE(dlg->isVisible());
        dlg->FileChosen(FromPath(file));
    });
    EXPECT_EQ(ShowAttachDialog(nullptr), FromPath(file));
    EXPECT_EQ(ReadIniText("settings", "lastattachpath", ""), FromPath(dir) + "/");
}

// A picked file whose name cp1252 cannot hold goes into the message as the file system's bytes,
// which find it again (it is sent under its own name); the user is told how it stands there. A
// pick whose text would also fit another file ("Ã©t.txt" beside "ét.txt") is refused, naming both.
TEST_F(SmallDialogs, AttachDialogPutsAFileInTheMessageSoThatItsTextFindsIt)
{
    const QString dir = tmp.filePath("files");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString greek = dir + QString::fromUtf8("/Ελληνικά.txt");
    const QString typed = dir + QString::fromUtf8("/Ã©t.txt");
    const QString utf8 = dir + QString::fromUtf8("/ét.txt");
    for (const QString &name : { greek, typed, utf8 })
        ASSERT_TRUE(vnotest::writeFile(name, "x"));
    MessageBoxSeam::clear();
    whenModal([greek](QWidget *w) { static_cast<TAttachDlg *>(w)->FileChosen(FromPath(greek)); });
    const AnsiString text = ShowAttachDialog(nullptr);
    EXPECT_EQ(text, FromPath(greek));
    EXPECT_EQ(ResolveTextPath(text).path, greek);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);
    EXPECT_TRUE(MessageBoxSeam::last().wideText.contains(greek + "\n\nholds characters"))
        << MessageBoxSeam::last().wideText.toStdString();
    EXPECT_TRUE(MessageBoxSeam::last().wideText.contains("but it goes out under its own name"));

    MessageBoxSeam::clear();
    whenModal([typed](QWidget *w) {
        auto *dlg = static_cast<TAttachDlg *>(w);
        dlg->FileChosen(FromPath(typed));
        EXPECT_TRUE(dlg->isVisible());
        dlg->done(2);
    });
    EXPECT_EQ(ShowAttachDialog(nullptr), "");
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_TRUE(MessageBoxSeam::last().wideText.contains("\n   " + typed + "\n   " + utf8 + "\n"))
        << MessageBoxSeam::last().wideText.toStdString();

    // The other file gone, the same pick is taken as cp1252 text and asks nothing.
    ASSERT_TRUE(QFile::remove(utf8));
    MessageBoxSeam::clear();
    whenModal([typed](QWidget *w) { static_cast<TAttachDlg *>(w)->FileChosen(FromPath(typed)); });
    EXPECT_EQ(ShowAttachDialog(nullptr), FromQString(typed));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// The file chooser opens in the user's home, not in the program's own or the current directory;
// later in the session it opens where the last file was chosen. Its detail columns (size, type,
// date) are as wide as their texts.
TEST_F(SmallDialogs, TheFileChooserStartsAtHomeThenWhereTheLastFileWasChosen)
{
    QTemporaryDir home, other;
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    for (const QString &dir : { home.path(), other.path() })
        for (const char *name : { "a.txt", "b.bin" })
            ASSERT_TRUE(vnotest::writeFile(dir + "/" + name, QByteArray(123456, 'x')));
    const QString picked = other.path() + "/b.bin";
    // Home at first; a folder the caller names comes first, and a file is picked there; then
    // the folder last chosen from.
    struct Step {
        QString startDir;
        QString expectedFolder;
        QString pick;   // empty: cancel
    } steps[] = { { QString(), home.path(), QString() }, { other.path(), other.path(), picked },
        { QString(), other.path(), QString() } };
    for (const Step &step : steps) {
        whenModal([step](QWidget *d) {
            auto *dialog = qobject_cast<QFileDialog *>(d);
            ASSERT_TRUE(dialog);
            EXPECT_EQ(QDir(dialog->directory()).canonicalPath(),
                QDir(step.expectedFolder).canonicalPath());
            if (!step.pick.isEmpty()) {
                // Picked at once: the dialog's accept does not come back offscreen once its
                // file model has filled in.
                dialog->selectFile(step.pick);
                static_cast<QDialog *>(dialog)->accept();
                return;
            }
            auto *view = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
            ASSERT_TRUE(view);
            EXPECT_TRUE(view->isVisible());
            EXPECT_TRUE(QTest::qWaitFor(
                [view] { return view->model()->rowCount(view->rootIndex()) >= 2; }, 60000));
            // The sizes and dates arrive after the names (the model's own thread reads them):
            // every row has its date before the texts are judged.
            EXPECT_TRUE(QTest::qWaitFor([view] {
                const QAbstractItemModel *m = view->model();
                for (int row = 0; row < m->rowCount(view->rootIndex()); ++row)
                    if (m->index(row, 3, view->rootIndex()).data().toString().isEmpty())
                        return false;
                return true;
            }, 60000));
            QCoreApplication::processEvents();
            EXPECT_EQ(vnotest::ElidedItemTexts(view), QStringList());
            dialog->reject();
        });
        EXPECT_EQ(ChooseExistingFile(nullptr, step.startDir.isEmpty() ? AnsiString() : FromPath(step.startDir)),
            step.pick.isEmpty() ? AnsiString() : FromPath(step.pick));
    }
    // A folder the caller names comes first.
    EXPECT_EQ(FileChooserStartFolder(FromPath(home.path())), FromPath(home.path()));
    EXPECT_EQ(FileChooserStartFolder(AnsiString()), FromPath(other.path()));
    qputenv("HOME", oldHome);
}

// Browsing for a file leaves no record of the folders visited outside the data directory (the
// toolkit's QtProject.conf in the user's configuration folder), and none inside it either.
TEST_F(SmallDialogs, BrowsingKeepsNoRecordOfTheFoldersVisited)
{
    const QString outside
        = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/QtProject.conf";
    QFile::remove(outside);
    QTemporaryDir elsewhere;
    const QString dir = elsewhere.filePath("private folder");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString file = dir + "/report.txt";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(WriteIniText("settings", "lastattachpath", FromPath(dir) + "/"));
    whenModal([file](QWidget *w) {
        auto *attach = static_cast<TAttachDlg *>(w);
        whenModal(
            [file](QWidget *d) {
                auto *dialog = qobject_cast<QFileDialog *>(d);
                ASSERT_TRUE(dialog);
                EXPECT_EQ(dialog->objectName(), QStringLiteral("OpenDialog"));
                EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
                dialog->selectFile(file);
                static_cast<QDialog *>(dialog)->accept();
            },
            attach);
        attach->BrowseBtnClick();
    });
    EXPECT_EQ(ShowAttachDialog(nullptr), FromPath(file));
    EXPECT_FALSE(QFile::exists(outside)) << vnotest::readFile(outside).constData();
    // Only the program's own setting names the folder.
    QDirIterator it(tmp.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = it.next();
        if (QFileInfo(name).fileName() != QStringLiteral("vno.ini")) {
            EXPECT_FALSE(vnotest::readFile(name).contains("private folder")) << name.toStdString();
        }
    }
}

TEST(UrlDirectory, KeepsTheTextUpToTheLastSlash)
{
    const std::pair<const char *, const char *> cases[] = {
        { "https://example.org/stats/allpingers.txt", "https://example.org/stats/" },
        { "http://host/a/b/", "http://host/a/b/" },
        { "http://host", "http://" },
        { "/x", "" },
        { "nothing", "" },
        { "", "" },
    };
    for (const auto &[url, dir] : cases)
        EXPECT_EQ(UrlDirectory(url), AnsiString(dir)) << url;
}
