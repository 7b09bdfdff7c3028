// The About box, the licence text, the welcome and the uninstall dialogs, driven as a user would.

#include "platform/ui/messagebox.h"
#include "shell/about.h"
#include "shell/global.h"
#include "shell/licensedlgs.h"
#include "shell/uninstdlgs.h"
#include "shell/welcomedlgs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs fn on the modal dialog that the next exec() opens.
void whenModal(std::function<void(QWidget *)> fn)
{
    QTimer::singleShot(0, [fn] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w) {
            whenModal(fn);
            return;
        }
        fn(w);
    });
}

class ShellDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        SetAppDir(FromPath(home.path()) + "/");
        MessageBoxSeam::clear();
    }
    void TearDown() override
    {
        SetAppDir(AnsiString());
        ResetDataDirectories();
        MessageBoxSeam::clear();
    }
    void writeLicense(const QByteArray &text)
    {
        QFile f(ToPath(GetLicenseFileName()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }

    QTemporaryDir home;
};

// ---- About box and licence text --------------------------------------------------------------

TEST_F(ShellDialogs, AboutBoxShowsTheVersionAndCloses)
{
    TAboutBox box;
    EXPECT_EQ(box.windowTitle(), QStringLiteral("About"));
    EXPECT_EQ(box.ProductName->text(), ToQString(GetVersionText()));
    EXPECT_EQ(box.License->text(), QStringLiteral("License"));
    EXPECT_TRUE(box.License->font().underline());
    EXPECT_EQ(box.OKButton->text(), QStringLiteral("OK"));
    EXPECT_TRUE(box.OKButton->isDefault());
    EXPECT_FALSE(box.ProgramIcon->pixmap().isNull());
    for (const char *name : { "ProgramIcon", "ProductName", "License", "OKButton" })
        EXPECT_NE(box.findChild<QWidget *>(QString::fromLatin1(name)), nullptr) << name;
    whenModal([](QWidget *w) {
        QTest::mouseClick(w->findChild<QPushButton *>("OKButton"), Qt::LeftButton);
    });
    EXPECT_EQ(box.exec(), QDialog::Accepted);
}

// Without copying.txt the link says so and opens nothing.
TEST_F(ShellDialogs, LicenseLinkWithoutTheFile)
{
    TAboutBox box;
    box.show();
    QTest::mouseClick(box.License, Qt::LeftButton);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    const MessageBoxRecord r = MessageBoxSeam::last();
    EXPECT_EQ(r.type, mtError);
    EXPECT_EQ(r.buttons, mbOK);
    EXPECT_EQ(r.text,
        AnsiString("Sorry to say, the license file, copying.txt, is missing from my home   \n"
                   "directory. Reinstalling the program should fix the problem.     "));
}

// With the file, the link opens the licence dialog over the About box, showing the text.
TEST_F(ShellDialogs, LicenseLinkShowsTheText)
{
    writeLicense("Line one of the terms\r\n  indented line, caf\xe9\r\n");
    TAboutBox box;
    box.show();
    QString seen;
    QString caption;
    QWidget *parent = nullptr;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<TLicenseDlg *>(w);
        ASSERT_NE(dlg, nullptr);
        seen = dlg->RichEdit1->toPlainText();
        caption = dlg->windowTitle();
        parent = dlg->parentWidget();
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    QTest::mouseClick(box.License, Qt::LeftButton);
    EXPECT_EQ(seen, QString::fromUtf8("Line one of the terms\n  indented line, caf\u00e9\n"));
    EXPECT_EQ(caption, ToQString(GetVersionText()));
    EXPECT_EQ(parent, &box);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(ShellDialogs, LicenseDialog)
{
    {
        TLicenseDlg dlg;
        EXPECT_EQ(dlg.Label1->text(), QStringLiteral("Veltane Orb License"));
        EXPECT_EQ(dlg.OkBtn->text(), QStringLiteral("Ok"));
        EXPECT_TRUE(dlg.RichEdit1->isReadOnly());
        EXPECT_EQ(dlg.RichEdit1->lineWrapMode(), QPlainTextEdit::NoWrap);
        EXPECT_EQ(dlg.RichEdit1->parentWidget(), dlg.Panel1);
        const QString text = dlg.RichEdit1->toPlainText();
        EXPECT_TRUE(text.startsWith(QStringLiteral(
            "Sorry to say, the license file, copying.txt, is missing from my home ")))
            << text.toStdString();
        EXPECT_TRUE(text.endsWith(
            QStringLiteral("directory. Reinstalling the program should correct the problem.")));
        QTimer::singleShot(0, &dlg, [&] { QTest::keyClick(&dlg, Qt::Key_Escape); });
        EXPECT_EQ(dlg.exec(), QDialog::Rejected);
    }
    // The licence shipped with the program is there and is shown.
    const QString shipped = QStringLiteral(VNO_TEST_SOURCE_DIR "/../resources/copying.txt");
    ASSERT_TRUE(QFile::exists(shipped));
    ASSERT_TRUE(QFile::copy(shipped, ToPath(GetLicenseFileName())));
    TLicenseDlg dlg;
    EXPECT_TRUE(dlg.RichEdit1->toPlainText().startsWith(QStringLiteral("Veltane Orb License")));
}

// ---- welcome ----------------------------------------------------------------------------------

TEST_F(ShellDialogs, WelcomeMustBeAccepted)
{
    {
        TWelcomeDlg dlg;
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Welcome!"));
        EXPECT_EQ(dlg.Label1->text(), ToQString(GetVersionText()));
        EXPECT_EQ(dlg.RichEdit1->toPlainText(), ToQString(WelcomeText));
        EXPECT_TRUE(dlg.RichEdit1->toPlainText().startsWith(
            QStringLiteral("Hi !\nI'm happy you've decided")));
        EXPECT_FALSE(dlg.RichEdit1->isEnabled());
        EXPECT_EQ(dlg.OkBtn->text(), QStringLiteral("Setup"));
        EXPECT_EQ(dlg.CancelBtn->text(), QStringLiteral("Quit"));
        EXPECT_EQ(dlg.parentWidget(), nullptr);
    }
    whenModal([](QWidget *w) {
        QTest::mouseClick(w->findChild<QPushButton *>("OkBtn"), Qt::LeftButton);
    });
    EXPECT_TRUE(ShowWelcomeDlg());
    whenModal([](QWidget *w) {
        QTest::mouseClick(w->findChild<QPushButton *>("CancelBtn"), Qt::LeftButton);
    });
    EXPECT_FALSE(ShowWelcomeDlg());
    whenModal([](QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); });
    EXPECT_FALSE(ShowWelcomeDlg());
}

// ---- uninstall -------------------------------------------------------------------------------

const char *const kT1Start
    = "I see all of your VNO program and data files are kept in the single directory";
const char *const kT2Start
    = "I see your VNO program files and data files are kept in the 2 separate directories";
const char *const kT3Start
    = "I see all of your VNO/VNR program and data files are kept in the single directory";
const char *const kT4Start
    = "I see your VNO and VNR program files and data files are kept in the 3 separate";
const char *const kT5Start
    = "I see your VNO and VNR program files and data files are kept in the 2 separate";

TEST_F(ShellDialogs, UninstallPlans)
{
    const AnsiString H = "/opt/vno/", D = "/home/u/.local/share/veltane/vno/",
                     R = "/home/u/.local/share/veltane/vnr/";
    struct Case {
        AnsiString home, data, reader;
        bool installed;
        const char *caption, *start;
        AnsiString tail;
        bool waitFirst;
        QList<UninstallFolder> folders;
    };
    const QList<Case> cases = {
        { H, H, "", false, "Uninstall VNOrb", kT1Start,
            "\n\nVNO Home and Data Directory\n/opt/vno/", true,
            { { H, "VNO Home and Data Directory" } } },
        { H, D, "", false, "Uninstall VNOrb", kT2Start,
            "\n\nVNO Home Directory\n/opt/vno/\n\nVNO Data "
            "Directory\n/home/u/.local/share/veltane/vno/",
            true, { { H, "VNO Home Directory" }, { D, "VNO Data Directory" } } },
        { H, H, H, true, "Uninstall VNOrb & VNRix", kT3Start,
            "\n\nVNO/VNR Home and Data Directory\n/opt/vno/", true,
            { { H, "VNO/VNR Home Directory" } } },
        { H, D, D, true, "Uninstall VNOrb & VNRix", kT5Start,
            "\n\nVNO/VNR Home Directory\n/opt/vno/\n\nVNO/VNR Data "
            "Directory\n/home/u/.local/share/veltane/vno/",
            false, { { D, "VNO/VNR Data Directory" }, { H, "VNO/VNR Home Directory" } } },
        { H, D, R, true, "Uninstall VNOrb & VNRix", kT4Start,
            "\n\nVNO/VNR Home Directory\n/opt/vno/\n\nVNO Data "
            "Directory\n/home/u/.local/share/veltane/vno/"
            "\n\nVNR Data Directory\n/home/u/.local/share/veltane/vnr/",
            false,
            { { R, "VNR Data Directory" }, { D, "VNO Data Directory" },
                { H, "VNO/VNR Home Directory" } } },
        // Names differing in case are different directories here.
        { "/opt/VNO/", "/opt/vno/", "", false, "Uninstall VNOrb", kT2Start,
            "\n\nVNO Home Directory\n/opt/VNO/\n\nVNO Data Directory\n/opt/vno/", true,
            { { "/opt/VNO/", "VNO Home Directory" }, { "/opt/vno/", "VNO Data Directory" } } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        const UninstallPlan p = MakeUninstallPlan(c.home, c.data, c.reader, c.installed);
        EXPECT_EQ(p.caption, AnsiString(c.caption));
        EXPECT_TRUE(p.text.startsWith(c.start));
        EXPECT_TRUE(p.text.endsWith(". Copy it to a safe location before deleting." + c.tail)
            || p.text.endsWith(". Copy those to a safe location before deleting." + c.tail))
            << p.text.constData();
        EXPECT_EQ(p.waitFirst, c.waitFirst);
        ASSERT_EQ(p.folders.size(), c.folders.size());
        for (int i = 0; i < p.folders.size(); ++i) {
            EXPECT_EQ(p.folders[i].dir, c.folders[i].dir);
            EXPECT_EQ(p.folders[i].title, c.folders[i].title);
        }
    }
    // One whole text, word for word.
    EXPECT_EQ(MakeUninstallPlan(H, H, "", false).text,
        AnsiString("I see all of your VNO program and data files are kept in the single directory "
                   "shown below. "
                   "Click Ok and I'll open the directory in a file manager window. You can delete "
                   "the entire "
                   "directory. If you wish to save your VNO data file, that would be vn.db. Copy "
                   "it to a safe "
                   "location before deleting.\n\nVNO Home and Data Directory\n/opt/vno/"));
    EXPECT_TRUE(MakeUninstallPlan(H, D, R, true)
                    .text.contains("those would be vn.db in the VNO data directory and vnr.db and "
                                   "in the VNR data directory."));
}

// The plan of this installation: a portable one is T1; the reader's program beside ours makes T3.
TEST_F(ShellDialogs, UninstallPlanOfThisInstallation)
{
    qunsetenv("VNO_DATADIR");
    ASSERT_TRUE(InitDataDirectories());
    UninstallPlan p = CurrentUninstallPlan();
    EXPECT_EQ(p.caption, AnsiString("Uninstall VNOrb"));
    EXPECT_TRUE(p.text.startsWith(kT1Start));
    EXPECT_TRUE(p.text.endsWith("\n\nVNO Home and Data Directory\n" + AppDir()));
    QFile vnr(home.filePath("vnr"));
    ASSERT_TRUE(vnr.open(QIODevice::WriteOnly));
    vnr.close();
    p = CurrentUninstallPlan();
    EXPECT_EQ(p.caption, AnsiString("Uninstall VNOrb & VNRix"));
    EXPECT_TRUE(p.text.startsWith(kT3Start));
}

// Records the folders handed to the desktop's file manager.
class Opened : public QObject {
    Q_OBJECT
public:
    QStringList paths;
public slots:
    void open(const QUrl &url) { paths << url.toLocalFile(); }
};

TEST_F(ShellDialogs, UninstallOpensTheFoldersOnOk)
{
    Opened opened;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    const UninstallPlan plan = MakeUninstallPlan("/opt/vno/", "/data/vno/", "/data/vnr/", true);

    QWidget owner;
    owner.show();
    {
        TUninstDlg dlg(plan, &owner);
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Uninstall VNOrb & VNRix"));
        EXPECT_EQ(dlg.Display->toPlainText(), ToQString(plan.text));
        EXPECT_FALSE(dlg.Display->isEnabled());
        EXPECT_EQ(dlg.OkBtn->text(), QStringLiteral("Ok"));
        EXPECT_EQ(dlg.CancelBtn->text(), QStringLiteral("Cancel"));
        whenModal([](QWidget *w) {
            QTest::mouseClick(w->findChild<QPushButton *>("CancelBtn"), Qt::LeftButton);
        });
        EXPECT_EQ(dlg.exec(), QDialog::Rejected);
        EXPECT_TRUE(opened.paths.isEmpty());
        EXPECT_TRUE(owner.isVisible());
    }
    {
        TUninstDlg dlg(plan, &owner);
        whenModal([](QWidget *w) {
            QTest::mouseClick(w->findChild<QPushButton *>("OkBtn"), Qt::LeftButton);
        });
        EXPECT_EQ(dlg.exec(), QDialog::Accepted);
        EXPECT_EQ(opened.paths, (QStringList { "/data/vnr/", "/data/vno/", "/opt/vno/" }));
        EXPECT_FALSE(owner.isVisible());
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

} // namespace

#include "test_shelldlgs.moc"
