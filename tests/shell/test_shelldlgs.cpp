// The About box, the licence text, the welcome and the uninstall dialogs, driven as a user would.

#include "platform/ui/messagebox.h"
#include "shell/about.h"
#include "shell/global.h"
#include "shell/licensedlgs.h"
#include "shell/passphrasefield.h"
#include "shell/uninstdlgs.h"
#include "shell/utility.h"
#include "shell/welcomedlgs.h"

#include "support/memscan.h"
#include "support/testutil.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMouseEvent>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QScreen>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs fn on the modal dialog that the next exec() opens.
void whenModal(std::function<void(QWidget *)> fn)
{
    // A zero-delay timer runs from the event loop, so callers queue this before the exec() or
    // click that blocks, and the nested loop of the dialog delivers it. If the loop turns before a
    // modal window is up, the function queues itself again. fn is captured by value because the
    // caller's temporary is gone by then.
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
        // The path gets a trailing slash because the tests compare plan texts that end in
        // AppDir(), slash included.
        SetAppDir(FromPath(home.path()) + "/");
        MessageBoxSeam::clear();
    }
    void TearDown() override
    {
        // Resetting comes before the fixture destroys home; otherwise the next code to ask for the
        // directories would be pointed at a folder that no longer exists.
        SetAppDir(AnsiString());
        ResetDataDirectories();
        MessageBoxSeam::clear();
    }
    void writeLicense(const QByteArray &text)
    {
        // A failed ASSERT in this helper leaves the helper, not the calling test. The file is
        // flushed and closed when f goes out of scope, so a dialog built after the call reads the
        // complete text.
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
    // The object names are part of what is tested: the handlers passed to whenModal() get a plain
    // QWidget and find their buttons by these names.
    for (const char *name : { "ProgramIcon", "ProductName", "License", "OKButton" })
        EXPECT_NE(box.findChild<QWidget *>(QString::fromLatin1(name)), nullptr) << name;
    // Queued before exec(), which does not return until the click on OKButton has closed the box.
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
    // No handler is queued for a modal window here: the message ends up in the MessageBoxSeam
    // record, and the click returns without anybody answering a box.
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
    // The text goes in as single-byte characters with CR LF line ends. The check further down
    // expects the byte E9 as U+00E9 and plain line feeds, so it covers both the decoding and the
    // line ends.
    writeLicense("Line one of the terms\r\n  indented line, caf\xe9\r\n");
    TAboutBox box;
    box.show();
    QString seen;
    QString caption;
    QWidget *parent = nullptr;
    // The handler copies what it needs into locals, because the dialog belongs to the code that
    // opened it and is not looked at after the click. An ASSERT in here leaves just the lambda, so
    // the test body carries on.
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<TLicenseDlg *>(w);
        ASSERT_NE(dlg, nullptr);
        seen = dlg->RichEdit1->toPlainText();
        caption = dlg->windowTitle();
        parent = dlg->parentWidget();
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    // The click blocks while the licence dialog is open; once it returns, the handler has run and
    // seen, caption and parent are filled.
    QTest::mouseClick(box.License, Qt::LeftButton);
    // The program's licence first, then the full licence text of the system.
    EXPECT_TRUE(seen.startsWith(QString::fromUtf8("Line one of the terms\n  indented line, caf\u00e9\n\n")))
        << seen.left(100).toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("GNU GENERAL PUBLIC LICENSE")));
    EXPECT_EQ(caption, ToQString(GetVersionText()));
    EXPECT_EQ(parent, &box);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// Goes through the dialog twice. With no copying.txt in the fresh home, the notice about the
// missing file must be the dialog's own text; with the file in place, its contents must be. Both
// times the text is read before the dialog is shown, so it has to be loaded during construction.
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
        // Naming dlg as the timer's context drops the call if the dialog is destroyed first.
        // Escape has to end exec() as a rejection, although the dialog offers just an Ok button.
        QTimer::singleShot(0, &dlg, [&] { QTest::keyClick(&dlg, Qt::Key_Escape); });
        EXPECT_EQ(dlg.exec(), QDialog::Rejected);
    }
    // The licence shipped with the program (LICENSE, copied beside it as copying.txt) is shown,
    // followed by the full licence text of the system.
    const QString shipped = QStringLiteral(VNO_TEST_SOURCE_DIR "/../LICENSE");
    ASSERT_TRUE(QFile::exists(shipped));
    // QFile::copy() refuses to replace an existing file, so this relies on the fixture's home
    // having no copying.txt yet.
    ASSERT_TRUE(QFile::copy(shipped, ToPath(GetLicenseFileName())));
    TLicenseDlg dlg;
    const QString text = dlg.RichEdit1->toPlainText();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Veltane Orb (vno)\nSPDX-License-Identifier: GPL-3.0-or-later\n")))
        << text.left(200).toStdString();
    ASSERT_TRUE(QFile::exists(QString::fromLatin1(GPL_TEXT_FILE)));   // base-files on Debian
    const qsizetype full = text.indexOf(QStringLiteral("GNU GENERAL PUBLIC LICENSE"));
    // An index above 0 says two things at once: the system's licence text was found (it would be
    // -1 otherwise), and something stands before it, namely the program's own licence.
    ASSERT_GT(full, 0);
    EXPECT_GT(text.indexOf(QStringLiteral("Version 3, 29 June 2007")), full);
    EXPECT_TRUE(text.contains(QStringLiteral("END OF TERMS AND CONDITIONS")));
}

// LicenseDialogText() takes the path of the system's licence text as an argument, so its absence
// can be staged with a name that was never created in the temporary home. The program's own terms
// must still come first, followed by a note that gives the path looked at and a web address for
// the text.
TEST_F(ShellDialogs, LicenseTextWithoutTheSystemCopy)
{
    writeLicense("Our terms\n");
    const QString text = LicenseDialogText(GetLicenseFileName(), home.filePath("no-GPL-3"));
    EXPECT_TRUE(text.startsWith(QStringLiteral("Our terms\n\nThe full text of the GNU General "
                                               "Public License, version 3, is not at ")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(home.filePath("no-GPL-3")));
    EXPECT_TRUE(text.contains(QStringLiteral("https://www.gnu.org/licenses/gpl-3.0.html")));
}

// Reads the licence in the source tree directly and so needs no fixture. The second phrase spans a
// line break, which means that rewrapping that paragraph of the licence fails this test even if
// the wording stays the same.
TEST(LicenseFile, SaysGplThreeOrLater)
{
    QFile f(QStringLiteral(VNO_TEST_SOURCE_DIR "/../LICENSE"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.contains("SPDX-License-Identifier: GPL-3.0-or-later\n"));
    EXPECT_TRUE(text.contains("version 3 of that\nlicence or, if you prefer, any later version"));
}

// ---- welcome ----------------------------------------------------------------------------------

TEST_F(ShellDialogs, WelcomeMustBeAccepted)
{
    {
        // This dialog is built but not shown; its scope ends before ShowWelcomeDlg() is called, so
        // the handlers below can meet no other welcome dialog.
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
    // Each handler serves one dialog, so a new one is queued before every ShowWelcomeDlg() call.
    // The three ways out are tried in turn: OkBtn gives true, while CancelBtn and Escape both give
    // false.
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

// The whole welcome shows: at its usual size where its text fits, grown for a larger font until
// the text fits, and within the screen's free area, buttons included.
TEST_F(ShellDialogs, TheWelcomeShowsWhole)
{
    const QFont before = QApplication::font();
    // 0 is not a font size here but the mark for the application's font as it stands; 15 sets that
    // many points.
    for (const int points : { 0, 15 }) {
        SCOPED_TRACE(points);
        if (points) {
            QFont f = before;
            f.setPointSize(points);
            QApplication::setFont(f);
        }
        {
            // Built after the font is set, since the dialog takes the application's font and fits
            // its size to the text. The inner scope destroys it before the old font comes back.
            TWelcomeDlg dlg;
            dlg.show();
            QTextDocument *doc = dlg.RichEdit1->document();
            // Wraps the document at the width the user sees. Only then is its height the one
            // needed in this viewport, and comparable with the height available.
            doc->setTextWidth(dlg.RichEdit1->viewport()->width());
            EXPECT_LE(doc->size().height(), dlg.RichEdit1->viewport()->height());
            // The exact size is required just for the unchanged font. With 15 points it depends on
            // the metrics of the installed font, so the checks on fit have to do.
            if (!points) {
                EXPECT_EQ(dlg.size(), QSize(480, 340));
            }
            // One fixed size, the one the text needs: a window manager gives a window it may
            // resize a handle along its bottom edge, a line under the buttons.
            EXPECT_EQ(dlg.minimumSize(), dlg.size());
            EXPECT_EQ(dlg.maximumSize(), dlg.size());
            const QRect avail = dlg.screen()->availableGeometry();
            EXPECT_TRUE(avail.contains(dlg.frameGeometry())) << avail.height() << " " << dlg.height();
            // The casts give the braced list a single element type, which the range loop needs.
            // geometry() is in the parent's coordinates, so comparing it with dlg.rect() is right
            // for direct children of the dialog.
            for (QWidget *w : { static_cast<QWidget *>(dlg.OkBtn), static_cast<QWidget *>(dlg.CancelBtn),
                     static_cast<QWidget *>(dlg.Bevel1) })
                EXPECT_TRUE(dlg.rect().contains(w->geometry())) << w->objectName().toStdString();
        }
        // The application font is shared by the whole process. The checks above are EXPECTs, which
        // carry on after a failure, so this line is still reached; an ASSERT among them would
        // leave the large font to later tests.
        QApplication::setFont(before);
    }
}

// ---- uninstall -------------------------------------------------------------------------------

const char *const kT1Start
    = "I see all of your VNO program and data files are kept in the single directory";
const char *const kT2Start
    = "I see your VNO program files and data files are kept in the 2 separate directories";
const char *const kT3Start
    = "I see all of your VNO/VNR program and data files are kept in the single directory";
// This opening and the next differ in nothing but the number, 3 against 2, so both strings have to
// run on at least that far to tell the two texts apart.
const char *const kT4Start
    = "I see your VNO and VNR program files and data files are kept in the 3 separate";
const char *const kT5Start
    = "I see your VNO and VNR program files and data files are kept in the 2 separate";

// Which text is chosen depends on which of the directories coincide. Without the reader, equal
// home and data give T1 and different ones T2. With it, all three equal give T3, a shared data
// directory apart from the home gives T5, and three different directories give T4.
TEST_F(ShellDialogs, UninstallPlans)
{
    const AnsiString H = "/opt/vno/", D = "/home/u/.local/share/veltane/vno/",
                     R = "/home/u/.local/share/veltane/vnr/";
    // One row holds the arguments of MakeUninstallPlan() and the plan expected from them. tail is
    // the closing list of headings and directories, folders the expected folder list in order. The
    // two may differ: T5 names the home directory first in the text but has it last in folders,
    // and T3 uses a longer heading in the text than in the folder title.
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
        // The sentence before the list says "it" or "those" depending on how many data files there
        // are. Either is accepted here, and appending c.tail pins down everything from that
        // sentence to the end.
        EXPECT_TRUE(p.text.endsWith(". Copy it to a safe location before deleting." + c.tail)
            || p.text.endsWith(". Copy those to a safe location before deleting." + c.tail))
            << p.text.constData();
        EXPECT_EQ(p.waitFirst, c.waitFirst);
        // The loop below indexes both lists by the plan's size, so a difference in length has to
        // stop the test before an index runs past the expected list.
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

// The plan of this installation: the program with the user's data directory apart is T2; a
// portable one (datadir.ini naming the program's folder) is T1; the reader's program beside
// ours makes T3.
TEST_F(ShellDialogs, UninstallPlanOfThisInstallation)
{
    // Cleared so that a value inherited from the shell that runs the tests cannot influence which
    // data directory is chosen.
    qunsetenv("VNO_DATADIR");
    ASSERT_TRUE(InitDataDirectories());
    UninstallPlan p = CurrentUninstallPlan();
    EXPECT_EQ(p.caption, AnsiString("Uninstall VNOrb"));
    EXPECT_TRUE(p.text.startsWith(kT2Start));
    EXPECT_TRUE(p.text.endsWith("\n\nVNO Data Directory\n" + UserDataBaseDir() + "veltane/vno/"))
        << p.text.constData();

    QFile ini(home.filePath("datadir.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // The ini file names the application directory itself as the data directory, which makes the
    // two equal and turns the T2 plan into T1. It is closed before InitDataDirectories() runs,
    // since text still in the buffer would not be seen.
    ini.write("[settings]\r\nappdatadir=" + AppDir() + "\r\n");
    ini.close();
    ASSERT_TRUE(InitDataDirectories());
    p = CurrentUninstallPlan();
    EXPECT_TRUE(p.text.startsWith(kT1Start));
    EXPECT_TRUE(p.text.endsWith("\n\nVNO Home and Data Directory\n" + AppDir()));
    // An empty file called vnr beside the program is enough to count as the reader being
    // installed. The next plan changes without another InitDataDirectories(), so this is looked up
    // when the plan is made.
    QFile vnr(home.filePath("vnr"));
    ASSERT_TRUE(vnr.open(QIODevice::WriteOnly));
    vnr.close();
    p = CurrentUninstallPlan();
    EXPECT_EQ(p.caption, AnsiString("Uninstall VNOrb & VNRix"));
    EXPECT_TRUE(p.text.startsWith(kT3Start));
}

// The files the program may have written outside its directories are named for deletion, those
// that exist.
TEST_F(ShellDialogs, UninstallNamesTheFilesWrittenOutsideTheDirectories)
{
    qunsetenv("VNO_DATADIR");
    ASSERT_TRUE(InitDataDirectories());
    const QStringList outside = FilesOutsideDataDir();
    // Guards the three indexed accesses that follow; the order of the list is fixed as well, with
    // the secret key file first.
    ASSERT_EQ(outside.size(), 3);
    EXPECT_EQ(outside[0], ToPath(SecretKeyFileName()));
    EXPECT_TRUE(outside[1].endsWith(QStringLiteral("/Veltane Orb.desktop"))) << outside[1].toStdString();
    EXPECT_TRUE(outside[2].endsWith(QStringLiteral("/applications/vno.desktop")))
        << outside[2].toStdString();
    // The test creates and then removes files at these paths, which may lie in the real user's
    // directories. Stopping if one is already there keeps the test from overwriting and deleting a
    // user's file.
    for (const QString &f : outside)
        ASSERT_FALSE(QFile::exists(f)) << f.toStdString();
    // With none of the files present the text is empty, so the plan shows no heading without a
    // list under it.
    EXPECT_EQ(FilesOutsideText(outside), AnsiString());

    for (const QString &f : outside) {
        // The folders above these files need not exist on a fresh account, and writing a file does
        // not create them.
        QDir().mkpath(QFileInfo(f).absolutePath());
        ASSERT_TRUE(vnotest::writeFile(f, "x"));
    }
    // The plan is made after the files are written, because it names just those that exist at that
    // moment.
    const AnsiString text = CurrentUninstallPlan().text;
    EXPECT_TRUE(text.contains("\n\nI also wrote these files outside my directories; delete them too:"))
        << text.constData();
    // Each path must start a line of its own. The file is removed again straight away, so the
    // check for leftovers passes on the next run.
    for (const QString &f : outside) {
        EXPECT_TRUE(text.contains("\n" + FromPath(f))) << f.toStdString();
        QFile::remove(f);
    }
}

// Installed into a prefix, the program's directory is bin/, shared with every other program: the
// plan never offers it for deletion, only the program's own files in it.
TEST_F(ShellDialogs, UninstallPlanOfAnInstalledProgramSparesItsBinDirectory)
{
    qunsetenv("VNO_DATADIR");
    const AnsiString bin = FromPath(home.path()) + "/prefix/bin/";
    const AnsiString share = FromPath(home.path()) + "/prefix/share/veltane/vno/";
    ASSERT_TRUE(QDir().mkpath(ToPath(bin)) && QDir().mkpath(ToPath(share)));
    // Replaces the home set by the fixture with a prefix layout: a directory ending in bin/ whose
    // sibling share/veltane/vno/ exists.
    SetAppDir(bin);
    ASSERT_TRUE(InitDataDirectories());
    const UninstallPlan p = CurrentUninstallPlan();
    ASSERT_FALSE(p.folders.isEmpty());
    for (const UninstallFolder &f : p.folders)
        EXPECT_NE(f.dir, bin);
    // The share directory takes the place of the home directory in the plan, both as the first
    // folder to open and under the home heading in the text.
    EXPECT_EQ(p.folders.first().dir, share);
    EXPECT_TRUE(p.text.startsWith(kT2Start));
    EXPECT_TRUE(p.text.contains("\n\nVNO Home Directory\n" + share + "\n")) << p.text.constData();
    // The program file in bin/ is still named in the text, so the user can delete it alone. The
    // space after vno makes sure the name ends there.
    EXPECT_TRUE(p.text.contains("installed as " + bin + "vno ")) << p.text.constData();
}

TEST_F(ShellDialogs, UninstallOpensTheFoldersOnOk)
{
    // The desktop's opener records the folders handed to it.
    const vnotest::FakeDesktop desktop({ "xdg-open" });
    // Three different directories with the reader installed give the T4 plan, the one with the
    // most folders to open, so the order can be checked as well.
    const UninstallPlan plan = MakeUninstallPlan("/opt/vno/", "/data/vno/", "/data/vnr/", true);

    // Shown so that its visibility tells the two outcomes apart: cancelling leaves it on the
    // screen, accepting hides it.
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
        EXPECT_TRUE(desktop.calls("xdg-open", 0, 0).isEmpty());
        EXPECT_TRUE(owner.isVisible());
    }
    {
        TUninstDlg dlg(plan, &owner);
        whenModal([](QWidget *w) {
            QTest::mouseClick(w->findChild<QPushButton *>("OkBtn"), Qt::LeftButton);
        });
        EXPECT_EQ(dlg.exec(), QDialog::Accepted);
        // The reader's data comes first and the program's home last, which is the order of
        // plan.folders and not that of the headings in the text.
        EXPECT_EQ(desktop.calls("xdg-open", 3),
            (QStringList { "/data/vnr/", "/data/vno/", "/opt/vno/" }));
        EXPECT_FALSE(owner.isVisible());
    }
}

} // namespace


// A secret typed into a passphrase field or a password line edit (hidden or shown) can be
// neither selected nor copied, cut or dragged out: the clipboard keeps what it had, and with
// nothing ever selected the primary selection gets nothing either.
TEST(SecretFields, NothingCanBeSelectedOrCopiedOut)
{
    // The passphrase field protects itself from construction on, while a plain QLineEdit has to be
    // passed to GuardSecretField() first. One of the two line edits shows its text, so the guard
    // cannot lean on what the password echo mode already forbids.
    TPassphraseField passphrase(nullptr);
    QLineEdit shown, hidden;
    shown.setEchoMode(QLineEdit::Normal);
    hidden.setEchoMode(QLineEdit::Password);
    GuardSecretField(&shown);
    GuardSecretField(&hidden);
    // These two helpers hide the difference between the field classes. The static_cast is
    // unchecked: a widget added to the list below that is no QLineEdit must derive from
    // QPlainTextEdit.
    const auto selected = [](QWidget *w) {
        if (auto *e = qobject_cast<QLineEdit *>(w))
            return e->hasSelectedText();
        return static_cast<QPlainTextEdit *>(w)->textCursor().hasSelection();
    };
    const auto text = [](QWidget *w) {
        if (auto *e = qobject_cast<QLineEdit *>(w))
            return e->text();
        return static_cast<QPlainTextEdit *>(w)->toPlainText();
    };
    for (QWidget *field : std::initializer_list<QWidget *> { &passphrase, &shown, &hidden }) {
        SCOPED_TRACE(field->metaObject()->className());
        field->resize(300, 60);
        field->show();
        field->activateWindow();
        field->setFocus();
        QTest::keyClicks(field, "s3cret words");
        ASSERT_EQ(text(field), QStringLiteral("s3cret words"));
        // A known text is put on the clipboard so that a successful copy or cut would replace it
        // and show. It is also what gets pasted at the end.
        QApplication::clipboard()->setText(QStringLiteral("before"));

        // Selecting is tried before copying and cutting, since those do nothing without a
        // selection. The older chords Ctrl+Insert for copy and Shift+Delete for cut are included
        // because Qt's edits honour them too.
        const QList<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys = {
            { Qt::Key_A, Qt::ControlModifier }, { Qt::Key_C, Qt::ControlModifier },
            { Qt::Key_Home, Qt::ShiftModifier }, { Qt::Key_Left, Qt::ShiftModifier },
            { Qt::Key_Insert, Qt::ControlModifier }, { Qt::Key_X, Qt::ControlModifier },
            { Qt::Key_Delete, Qt::ShiftModifier },
        };
        for (const auto &[key, mods] : keys) {
            QTest::keyClick(field, key, mods);
            EXPECT_FALSE(selected(field)) << key;
        }
        // A scroll area receives its mouse events through its viewport, so events sent to the
        // passphrase field itself would test nothing. A line edit takes them directly.
        QWidget *surface = field;
        if (auto *area = qobject_cast<QAbstractScrollArea *>(field))
            surface = area->viewport();
        // Tries the mouse's ways to select in turn: a double click on a word, a drag along the
        // line, and a Shift click that would extend from the cursor.
        QTest::mouseDClick(surface, Qt::LeftButton, {}, QPoint(10, 10));
        EXPECT_FALSE(selected(field));
        QTest::mousePress(surface, Qt::LeftButton, {}, QPoint(2, 10));
        // Built by hand to state that the left button is held during the move: the button argument
        // is NoButton, as a move presses nothing, and the buttons argument is LeftButton. Without
        // a held button an edit would not take the move for a drag.
        QMouseEvent move(QEvent::MouseMove, QPointF(200, 10), surface->mapToGlobal(QPointF(200, 10)),
            Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(surface, &move);
        QTest::mouseRelease(surface, Qt::LeftButton, {}, QPoint(200, 10));
        EXPECT_FALSE(selected(field));
        QTest::mouseClick(surface, Qt::LeftButton, Qt::ShiftModifier, QPoint(200, 10));
        EXPECT_FALSE(selected(field));
        QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);

        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
        // Under X11 the primary selection would carry a selection away by itself.
        if (QApplication::clipboard()->supportsSelection()) {
            EXPECT_FALSE(QApplication::clipboard()->text(QClipboard::Selection).contains("s3cret"));
        }
        // Cutting without a selection must take nothing away either, so the typed text is still
        // complete here.
        EXPECT_EQ(text(field), QStringLiteral("s3cret words"));
        // Typing, deleting and pasting in still work.
        QTest::keyClick(field, Qt::Key_End);
        // The backspace at the end drops the last letter and leaves "s3cret word"; pasting the
        // clipboard then appends "before".
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(text(field), QStringLiteral("s3cret wordbefore"));
        field->hide();
    }
}

// Whatever a secret went through in a passphrase field (typed, edited in the middle, shown and
// hidden, laid out again at another width), no copy of it is left in the process once the field
// is wiped, or once it is gone without a wipe: the field then holds as many blanks as it had
// letters.
TEST(SecretFields, NoCopyOfAWipedSecretIsLeftInMemory)
{
    // processEvents() alone does not carry out deleteLater() requests, so these are sent
    // explicitly. Several rounds are made because handling one event may post another, and an
    // object still waiting to be deleted could hold on to text.
    const auto settle = [] {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    };
    // Each row puts the field through one history, typing by way of ScanSecret::typeInto().
    // destroyOnly skips WipeEditText(), so that the field's own destruction has to do the
    // clearing.
    const struct {
        const char *what;
        std::function<void(TPassphraseField *, const vnotest::ScanSecret &)> edit;
        bool destroyOnly;
    } cases[] = {
        { "typed", [](TPassphraseField *f, const vnotest::ScanSecret &s) { s.typeInto(f); },
            false },
        { "edited in the middle",
            [](TPassphraseField *f, const vnotest::ScanSecret &s) {
                s.typeInto(f);
                // Moving four letters back makes the second typing land inside the first. Removing
                // letters on both sides of the cursor and at the start then shifts the text within
                // its buffer, which could leave pieces behind.
                for (int i = 0; i < 4; ++i)
                    QTest::keyClick(f, Qt::Key_Left);
                s.typeInto(f);
                QTest::keyClick(f, Qt::Key_Backspace);
                QTest::keyClick(f, Qt::Key_Delete);
                QTest::keyClick(f, Qt::Key_Home);
                QTest::keyClick(f, Qt::Key_Delete);
            },
            false },
        { "shown, hidden and laid out anew",
            [](TPassphraseField *f, const vnotest::ScanSecret &s) {
                s.typeInto(f);
                ApplyHiddenTyping(f, false, Qt::black);
                // grab() paints the field at once, so the text really passes through layout and
                // drawing. The narrow width of 90 forces new line breaks, and the second grab()
                // draws them.
                f->grab();
                f->resize(90, 60);
                f->grab();
                ApplyHiddenTyping(f, true, Qt::black);
                f->resize(300, 60);
                f->grab();
            },
            false },
        { "gone without a wipe", [](TPassphraseField *f, const vnotest::ScanSecret &s) { s.typeInto(f); },
            true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const vnotest::ScanSecret secret;
        // Created on the heap so that the field can be destroyed at a chosen point, before memory
        // is searched.
        auto *field = new TPassphraseField(nullptr);
        field->resize(300, 60);
        field->show();
        field->setFocus();
        c.edit(field, secret);
        settle();
        // A text document counts its closing paragraph mark as a character, hence the 1 taken off.
        // The row edited in the middle holds more than one secret's length: typed twice less three
        // letters, 2n - 3 for n letters. That is why this is a lower bound.
        ASSERT_GE(field->document()->characterCount() - 1, secret.size());
        if (!c.destroyOnly) {
            // Counted before the wipe, as the number of blanks is compared with the letters that
            // were there.
            const int letters = field->document()->characterCount() - 1;
            WipeEditText(field);
            EXPECT_EQ(field->toPlainText(), QString(letters, QLatin1Char(' ')));
        }
        delete field;
        settle();
        // Searched only after the deletion and another settle(), so that text held by objects
        // released late is not taken for a copy left behind.
        const QList<vnotest::ScanSecret::Hit> hits = secret.find(secret.size() / 2);
        EXPECT_TRUE(hits.isEmpty()) << qPrintable(vnotest::ScanSecret::describe(hits));
    }
}

// The same for a password line edit under the secret guard, hidden or shown while typed,
// wiped or gone without a wipe.
TEST(SecretFields, NoCopyOfAWipedPasswordIsLeftInMemory)
{
    // Covers both echo modes, each with and without a wipe, as the text is laid out and drawn
    // differently when it is shown.
    for (const auto &[mode, wipe] : { std::pair { QLineEdit::Password, true },
             std::pair { QLineEdit::Normal, true }, std::pair { QLineEdit::Password, false },
             std::pair { QLineEdit::Normal, false } }) {
        SCOPED_TRACE(QStringLiteral("echo mode %1, %2")
                         .arg(int(mode))
                         .arg(wipe ? "wiped" : "gone without a wipe")
                         .toStdString());
        const vnotest::ScanSecret secret;
        auto *edit = new QLineEdit;
        edit->setEchoMode(mode);
        GuardSecretField(edit);
        edit->resize(300, 30);
        edit->show();
        edit->setFocus();
        secret.typeInto(edit);
        // Deletes the last letter but one, so the text moves inside its buffer and ends up one
        // letter shorter than the secret. The size check and the count of blanks below both rest
        // on that.
        QTest::keyClick(edit, Qt::Key_Left);
        QTest::keyClick(edit, Qt::Key_Backspace);
        edit->grab();
        ASSERT_EQ(edit->text().size(), secret.size() - 1);
        if (wipe) {
            WipeEditText(edit);
            EXPECT_EQ(edit->text(), QString(secret.size() - 1, QLatin1Char(' ')));
        }
        delete edit;
        QCoreApplication::processEvents();
        const QList<vnotest::ScanSecret::Hit> hits = secret.find(secret.size() / 2);
        EXPECT_TRUE(hits.isEmpty()) << qPrintable(vnotest::ScanSecret::describe(hits));
    }
}
