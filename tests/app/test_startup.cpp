// Start-up and shutdown of the hidden main form, run in this process over a temporary home and
// data directory: the order of the steps, what stops them, the first run with its records, the
// later runs' index addresses, the shutdown erase and commit, and the sibling hand-over.

#include "platform/text/inifile.h"
#include "platform/ui/delay.h"
#include "platform/ui/events.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixmaster.h"
#include "remailer/statsdlgs.h"
#include "shell/eraser.h"
#include "shell/global.h"
#include "app/mainwins.h"
#include "shell/welcomedlgs.h"
#include "store/dbs.h"
#include "store/dbsecmodedlgs.h"
#include "store/vndbs.h"
#include "support/gpghome.h"
#include "support/memscan.h"
#include "transport/profiles.h"
#include "transport/setupdlgs2.h"
#include "shell/settings.h"
#include "pgp/pgpcache.h"
#include "platform/ui/windowlist.h"
#include "shell/utility.h"
#include "ui/composewins.h"
#include "ui/msgdisposedlgs.h"

#include <QApplication>
#include <QClipboard>
#include <QPointer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTest>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <csignal>

#include <gtest/gtest.h>

#include <functional>

namespace {

const char *const kDefaults =
    "[settings]\r\n"
    "statssource=revevi\r\n"
    "[allpingers.txt]\r\n"
    "u1=https://one.example.invalid/allpingers.txt\r\n"
    "a=b=c\r\n"
    "[homepage]\r\n"
    "h=https://home.example.invalid/\r\n"
    "[nymservers]\r\n"
    "nym.example.invalid=ghio\r\n"
    "other.example.invalid=type2\r\n";

// The remailer operators' published index of the pingers (never contacted by a test).
const char kAllPingersIndex[] = "https://raw.githubusercontent.com/remops/allpingers/master/allpingers.txt";

AnsiString rec(const char *a, const char *b)
{
    return AnsiString(a) + DB_SEPARATOR + b;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A home directory with the installed files, and a data directory that the program chooses.
class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid() && data.isValid());
        writeFile(home.filePath("gnupg.nls/user@example.com"), "");
        writeFile(home.filePath("vno.defs.txt"), kDefaults);
        // The library's entropy file: no entropy dialog in these tests.
        writeFile(data.filePath("mixrand.bin"), QByteArray(64, 'x'));
        SetAppDir(FromPath(home.path()));
        qputenv("VNO_DATADIR", QFile::encodeName(data.path()));
        MessageBoxSeam::clear();
        SetApplicationTerminated(false);
        ResetComposeWindowList();
        OpenComposeWindowWithMessage = nullptr;
        OpenComposeWindow = nullptr;
        OpenNymMessage = nullptr;
        OpenReplyFromClipboard = nullptr;
    }
    void TearDown() override
    {
        SetModalHook(nullptr);
        DiscardPreloadedImage();
        OpenComposeWindowBeforeDatabase = nullptr;
        ComposeDatabaseOpened = nullptr;
        OpenRecoveredComposeMessages = nullptr;
        OpenComposeWindowWithMessage = nullptr;
        OpenComposeWindow = nullptr;
        OpenNymMessage = nullptr;
        OpenReplyFromClipboard = nullptr;
        qunsetenv("VNO_DATADIR");
        ResetDataDirectories();
        SetAppDir(AnsiString());
        ResetComposeWindowList();
        SetApplicationTerminated(false);
        MessageBoxSeam::clear();
    }
    // Not a first run: the settings file exists.
    void laterRun()
    {
        writeFile(data.filePath("vno.ini"), QByteArray("[settings]\r\nversion=") + VNO_VERSION + "\r\n");
    }
    QString dataFile(const char *name) const { return data.filePath(QString::fromLatin1(name)); }
    // A database file in the data directory whose record "marker" holds text.
    void writeMarker(const char *file, const char *text) const
    {
        TVNDB db(FromPath(dataFile(file)));
        StringList lines;
        lines.Add(text);
        db.WriteStrings("marker", lines);
    }
    AnsiString ini(const char *section, const char *key) const
    {
        return IniFile(FromPath(dataFile("vno.ini"))).ReadString(section, key, "<none>");
    }
    // Reads a record of the database file as it stands on disk.
    StringList recordOnDisk(const AnsiString &path) const
    {
        TVNDB db(FromPath(dataFile("vn.db")));
        StringList lines;
        db.ReadStrings(path, lines);
        return lines;
    }

    QTemporaryDir home, data;
};

// Answers the next modal dialog of type D through its accept or reject (it may take a few turns
// of the loop to appear).
template <class D>
void answerNextDialog(bool accept, bool *seen, int tries = 200)
{
    QTimer::singleShot(10, [accept, seen, tries] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<D *>(w); d && d->isVisible()) {
                *seen = true;
                accept ? d->accept() : d->reject();
                return;
            }
        if (tries > 0)
            answerNextDialog<D>(accept, seen, tries - 1);
    });
}

void driveWizard()
{
    SetModalHook([](QDialog &d) -> int {
        auto *w = qobject_cast<TSetupDlg2 *>(&d);
        if (!w) {
            ADD_FAILURE() << "unexpected dialog";
            return QDialog::Rejected;
        }
        w->EmailAddress->setText("joe@example.org");
        w->NextBtnClick();
        w->SMTPServer->setText("smtp.example.net");
        for (int i = 0; i < 4; ++i)
            w->NextBtnClick();
        return w->result();
    });
}

// ---- what stops the start-up --------------------------------------------------------------------

TEST_F(StartupTest, MissingInstalledFilesStopBeforeAnythingIsLoaded)
{
    struct Case { const char *remove; AnsiString text; };
    const Case cases[] = {
        {"gnupg.nls/user@example.com",
         "Problem! The file: 'gnupg.nls/user@example.com'   \nis missing from the VNO home "
         "directory. The file is required.   \nReinstalling the program should solve the "
         "problem.     "},
        {"vno.defs.txt",
         "Missing! The file 'vno.defs.txt' is missing   \nfrom my home directory. Reinstalling "
         "the program should fix the   \nproblem.     "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.remove);
        ASSERT_TRUE(QFile::remove(home.filePath(c.remove)));
        MessageBoxSeam::clear();
        {
            TVNOMainWin win;
            EXPECT_TRUE(win.StartupFailed());
            EXPECT_FALSE(MixLibLoaded());
            EXPECT_EQ(VNDB, nullptr);
            EXPECT_EQ(PassphraseCache, nullptr);
        }
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(MessageBoxSeam::last().text, c.text);
        EXPECT_EQ(MessageBoxSeam::last().type, mtError);
        // Nothing of the user's was written.
        EXPECT_FALSE(QFile::exists(dataFile("vn.db")));
        EXPECT_FALSE(QFile::exists(dataFile("vno.ini")));
        writeFile(home.filePath(c.remove), kDefaults);
        SetApplicationTerminated(false);
        ResetDataDirectories();
    }
}

// Without a data directory the start-up ends after the box that says why: nothing is written
// beside the program (no database, no lock, no settings) and nothing is loaded.
TEST_F(StartupTest, NoDataDirectoryStopsTheStartUp)
{
    QTemporaryDir xdg;
    ASSERT_TRUE(xdg.isValid());
    const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
    struct Case {
        const char *name;
        std::function<void()> arrange;
        AnsiString text;
    };
    const Case cases[] = {
        { "VNO_DATADIR names a missing directory",
            [&] { qputenv("VNO_DATADIR", QFile::encodeName(home.filePath("unmounted"))); },
            "The data directory named by VNO_DATADIR doesn't exist!" },
        { "datadir.ini names a missing directory",
            [&] {
                qunsetenv("VNO_DATADIR");
                writeFile(home.filePath("datadir.ini"),
                    "[settings]\r\nappdatadir=" + QFile::encodeName(home.filePath("stick")) + "\r\n");
            },
            "The 'appdatadir' directory specified in datadir.ini doesn't exist!" },
        { "the user's data directory cannot be made",
            [&] {
                qunsetenv("VNO_DATADIR");
                QFile::remove(home.filePath("datadir.ini"));
                writeFile(xdg.filePath("file"), "not a directory");
                qputenv("XDG_DATA_HOME", QFile::encodeName(xdg.filePath("file")));
            },
            "I was unable to create the data directory '" },
    };
    const QStringList installed = QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const QStringList before
            = QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        MessageBoxSeam::clear();
        {
            TVNOMainWin win;
            EXPECT_TRUE(win.StartupFailed());
            EXPECT_FALSE(MixLibLoaded());
            EXPECT_EQ(VNDB, nullptr);
        }
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(MessageBoxSeam::last().caption, AnsiString("ERROR"));
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(c.text)) << MessageBoxSeam::last().text.constData();
        EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            before);
        SetApplicationTerminated(false);
        ResetDataDirectories();
    }
    EXPECT_EQ(installed.size(), 2);
    if (oldXdg.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", oldXdg);
}

TEST_F(StartupTest, FailingLibraryCheckStopsBeforeTheDatabaseIsOpened)
{
    laterRun();
    MixlibEntryPoints broken = LinkedMixlibEntryPoints();
    broken.rndMouse = nullptr;
    SetMixlibEntryPoints(broken);
    {
        TVNOMainWin win;
        EXPECT_TRUE(win.StartupFailed());
        EXPECT_EQ(VNDB, nullptr);
    }
    SetMixlibEntryPoints(LinkedMixlibEntryPoints());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("I failed to load the Mixmaster library"));
    EXPECT_FALSE(QFile::exists(dataFile("vn.db")));
}

TEST_F(StartupTest, DatabaseErrorStopsAndReleasesTheLibraries)
{
    laterRun();
    writeFile(dataFile("vn.db"), QByteArray("this is not a database file at all, not even close"));
    const QByteArray before = readFile(dataFile("vn.db"));
    bool composeOpened = false;
    OpenComposeWindowWithMessage = [&](QWidget *, StringList *, const AnsiString &) {
        composeOpened = true;
        return nullptr;
    };
    {
        TVNOMainWin win;
        EXPECT_TRUE(win.StartupFailed());
        EXPECT_TRUE(MixLibLoaded());   // loaded before the database ...
        EXPECT_EQ(VNDB, nullptr);
        EXPECT_EQ(PassphraseCache, nullptr);
    }
    EXPECT_FALSE(MixLibLoaded());      // ... and released by the destructor
    EXPECT_FALSE(composeOpened);
    ASSERT_GE(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::shown().first().type, mtError);
    EXPECT_EQ(readFile(dataFile("vn.db")), before);   // the damaged file is left alone
}

// ---- first run ------------------------------------------------------------------------------------

TEST_F(StartupTest, DecliningTheWelcomeLeavesTheNextStartAFirstRun)
{
    bool seen = false;
    answerNextDialog<TWelcomeDlg>(false, &seen);
    {
        TVNOMainWin win;
        EXPECT_TRUE(win.StartupFailed());
        EXPECT_TRUE(firstRun);
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_FALSE(QFile::exists(dataFile("vn.db")));
    EXPECT_FALSE(QFile::exists(dataFile("vno.ini")));
}

// A signal to end that comes while a start-up dialog is open ends the start-up, whatever that
// dialog answered: no further step runs and no further dialog opens.
TEST_F(StartupTest, ASignalDuringAStartUpDialogEndsTheStartUp)
{
    bool seen = false;
    QTimer::singleShot(10, [&seen] {
        SetApplicationTerminated(true);   // what the signal handler does
        answerNextDialog<TWelcomeDlg>(true, &seen);
    });
    SetModalHook([](QDialog &) -> int {
        ADD_FAILURE() << "a dialog opened after the signal";
        return QDialog::Rejected;
    });
    {
        TVNOMainWin win;
        EXPECT_TRUE(win.StartupFailed());
        EXPECT_FALSE(MixLibLoaded());
        EXPECT_EQ(VNDB, nullptr);
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(QFile::exists(dataFile("vn.db")));
    EXPECT_FALSE(QFile::exists(dataFile("vno.ini")));
}

TEST_F(StartupTest, CancelledWizardClosesTheOpenedDatabase)
{
    bool seen = false;
    answerNextDialog<TWelcomeDlg>(true, &seen);
    SetModalHook([](QDialog &) { return int(QDialog::Rejected); });
    {
        TVNOMainWin win;
        EXPECT_TRUE(win.StartupFailed());
        EXPECT_NE(VNDB, nullptr);   // opened before the wizard ...
    }
    EXPECT_EQ(VNDB, nullptr);       // ... and closed by the destructor
    EXPECT_TRUE(seen);
    EXPECT_FALSE(MixLibLoaded());
    EXPECT_EQ(ini("settings", "expertmode"), AnsiString("<none>"));   // no import
}

TEST_F(StartupTest, FirstRunImportsTheDefaultsAndOpensTheFirstComposeWindow)
{
    bool seen = false;
    answerNextDialog<TWelcomeDlg>(true, &seen);
    driveWizard();
    QWidget *owner = nullptr;
    bool withLines = true;
    OpenComposeWindowWithMessage = [&](QWidget *o, StringList *lines, const AnsiString &ref) {
        owner = o;
        withLines = lines != nullptr || !ref.isEmpty();
        return nullptr;
    };
    {
        TVNOMainWin win;
        ASSERT_FALSE(win.StartupFailed());
        EXPECT_TRUE(seen);
        EXPECT_TRUE(firstRun);
        EXPECT_EQ(owner, &win);
        EXPECT_FALSE(withLines);
        ASSERT_NE(VNDB, nullptr);
        EXPECT_NE(PassphraseCache, nullptr);

        // The wizard's records.
        StringList message;
        ASSERT_TRUE(ReadDefaultMessage(VNDB, message));
        EXPECT_TRUE(message.IndexOf("Host: smtp.example.net") >= 0) << message.Text().constData();

        // The import, already saved to the file.
        const StringList pingers = recordOnDisk(rec("urls", "allpingers"));
        ASSERT_EQ(pingers.Count(), 2);
        EXPECT_EQ(pingers[0], AnsiString("https://one.example.invalid/allpingers.txt"));
        EXPECT_EQ(pingers[1], AnsiString("b=c"));
        const StringList homepage = recordOnDisk(rec("urls", "homepage"));
        ASSERT_EQ(homepage.Count(), 1);
        EXPECT_EQ(homepage[0], AnsiString("https://home.example.invalid/"));
        const StringList servers = recordOnDisk(rec("nyms", "servers"));
        ASSERT_EQ(servers.Count(), 2);
        EXPECT_EQ(servers[0], AnsiString("nym.example.invalid=ghio"));
        EXPECT_EQ(servers[1], AnsiString("other.example.invalid=type2"));
        StringList mix;
        GetSettingGroup(VNDB, "mix", mix);
        ASSERT_EQ(mix.Count(), 1);
        EXPECT_EQ(mix[0], AnsiString("allpingers.txt=https://one.example.invalid/allpingers.txt"));
        // The settings schema reads the open database's groups.
        EXPECT_EQ(ReadSettingGroup("mix").Values("allpingers.txt"),
                  AnsiString("https://one.example.invalid/allpingers.txt"));

        EXPECT_EQ(ini("settings", "statssource"), AnsiString("revevi"));
        EXPECT_EQ(ini("settings", "expertmode"), AnsiString("1"));
        EXPECT_EQ(ini("settings", "version"), AnsiString(VNO_VERSION));
        win.close();
    }
    EXPECT_EQ(VNDB, nullptr);
    EXPECT_EQ(PassphraseCache, nullptr);
}

// The defaults shipped with the program give a first run an index address that exists, and no
// made-up address anywhere; the first download asks that address for the index.
TEST_F(StartupTest, ShippedDefaultsStartTheFirstDownloadAtThePublishedIndex)
{
    const QString shipped = QStringLiteral(VNO_TEST_SOURCE_DIR "/../resources/vno.defs.txt");
    const QByteArray text = readFile(shipped);
    ASSERT_FALSE(text.isEmpty());
    for (const char *madeUp : { ".example", ".invalid", "veltane." })
        EXPECT_FALSE(text.contains(madeUp)) << madeUp;
    EXPECT_EQ(BUILTIN_ALLPINGERS_URL, AnsiString(kAllPingersIndex));
    writeFile(home.filePath("vno.defs.txt"), text);

    bool seen = false;
    answerNextDialog<TWelcomeDlg>(true, &seen);
    driveWizard();
    OpenComposeWindowWithMessage = [](QWidget *, StringList *, const AnsiString &) {
        return nullptr;
    };
    TVNOMainWin win;
    ASSERT_FALSE(win.StartupFailed());
    EXPECT_TRUE(firstRun);
    const StringList pingers = recordOnDisk(rec("urls", "allpingers"));
    ASSERT_GE(pingers.Count(), 1);
    EXPECT_EQ(pingers[0], AnsiString(kAllPingersIndex));
    EXPECT_EQ(ReadSettingGroup("mix").Values("allpingers.txt"), AnsiString(kAllPingersIndex));
    // No home page, and no made-up nym server.
    EXPECT_EQ(recordOnDisk(rec("urls", "homepage")).Count(), 0);
    EXPECT_EQ(recordOnDisk(rec("nyms", "servers")).Count(), 0);
    {
        TStatsDlg stats(nullptr, true, false);
        ASSERT_TRUE(stats.BuildPages());
        ASSERT_GE(stats.PageCount(), 2);
        EXPECT_EQ(stats.GetPageName(1), AnsiString("allpingers.txt"));
        EXPECT_EQ(stats.GetPageUrl(1), AnsiString(kAllPingersIndex));
    }
    win.close();
}

// ---- later runs -----------------------------------------------------------------------------------

TEST_F(StartupTest, LaterRunsKeepOrRefreshTheIndexAddresses)
{
    laterRun();
    // No addresses in the defaults file: the built-in one is stored and stays.
    writeFile(home.filePath("vno.defs.txt"), "[settings]\r\nstatssource=x\r\n");
    {
        TVNOMainWin win;
        ASSERT_FALSE(win.StartupFailed());
        EXPECT_FALSE(firstRun);
        StringList urls;
        VNDB->ReadStrings(rec("urls", "allpingers"), urls);
        ASSERT_EQ(urls.Count(), 1);
        EXPECT_EQ(urls[0], AnsiString(kAllPingersIndex));
        win.close();
    }
    EXPECT_EQ(ini("settings", "statssource"), AnsiString("<none>"));   // not a first run
    // The version was already recorded: the settings file is left as it was.
    EXPECT_EQ(readFile(dataFile("vno.ini")), QByteArray("[settings]\r\nversion=") + VNO_VERSION + "\r\n");

    // The defaults file's list replaces a different one at the next start.
    writeFile(home.filePath("vno.defs.txt"), kDefaults);
    {
        TVNOMainWin win;
        ASSERT_FALSE(win.StartupFailed());
        StringList urls;
        VNDB->ReadStrings(rec("urls", "allpingers"), urls);
        ASSERT_EQ(urls.Count(), 2);
        EXPECT_EQ(urls[1], AnsiString("b=c"));
        win.close();
    }
}

// The gpg-agent of the program's own gpg home (the data directory), started by any gpg run of
// the session, ends with the program: what it was given does not outlive it.
TEST_F(StartupTest, TheAgentOfTheProgramsGpgHomeEndsWithTheProgram)
{
    laterRun();
    QProcess connect;
    connect.start(QStringLiteral("/usr/bin/gpg-connect-agent"),
        { QStringLiteral("--homedir"), data.path() + QLatin1Char('/'),
            QStringLiteral("GETINFO pid"), QStringLiteral("/bye") });
    ASSERT_TRUE(connect.waitForFinished(30000));
    const QByteArray reply = connect.readAllStandardOutput();
    ASSERT_TRUE(reply.startsWith("D ")) << reply.constData();
    const pid_t agent = pid_t(reply.mid(2, reply.indexOf('\n') - 2).toInt());
    ASSERT_GT(agent, 0);
    ASSERT_EQ(::kill(agent, 0), 0);
    {
        TVNOMainWin win;
        ASSERT_FALSE(win.StartupFailed());
        win.close();
    }
    // Looked at until the agent is gone; the minute only ends a wait for one that stays.
    QDeadlineTimer deadline(60000);
    while (::kill(agent, 0) == 0 && !deadline.hasExpired())
        QThread::msleep(50);
    EXPECT_NE(::kill(agent, 0), 0);
    if (::kill(agent, 0) == 0)
        ::kill(agent, SIGTERM);
}

TEST_F(StartupTest, ADatabaseWithoutSettingsFileIsNoFirstRun)
{
    writeMarker("vn.db", "x");
    bool welcomed = false;
    SetModalHook([&](QDialog &) {
        welcomed = true;   // the wizard would come through here
        return int(QDialog::Rejected);
    });
    {
        TVNOMainWin win;
        ASSERT_FALSE(win.StartupFailed());
        EXPECT_FALSE(firstRun);
        win.close();
    }
    EXPECT_FALSE(welcomed);
    EXPECT_EQ(ini("settings", "version"), AnsiString(VNO_VERSION));
    EXPECT_EQ(ini("settings", "expertmode"), AnsiString("<none>"));
}

TEST_F(StartupTest, OldDatabaseNameIsTakenOverOnlyWhenTheNewOneIsMissing)
{
    laterRun();
    writeMarker("vno.db", "kept");
    ASSERT_TRUE(QFile::exists(dataFile("vno.db")));
    {
        TVNOMainWin win;
        ASSERT_FALSE(win.StartupFailed());
        StringList lines;
        VNDB->ReadStrings("marker", lines);
        EXPECT_EQ(lines.Text(), AnsiString("kept\r\n"));
        win.close();
    }
    EXPECT_FALSE(QFile::exists(dataFile("vno.db")));

    // Both present: the old file is left untouched.
    writeFile(dataFile("vno.db"), "old");
    {
        TVNOMainWin win;
        ASSERT_FALSE(win.StartupFailed());
        win.close();
    }
    EXPECT_EQ(readFile(dataFile("vno.db")), QByteArray("old"));
}

TEST_F(StartupTest, InterruptedSaveIsOfferedForRecovery)
{
    laterRun();
    writeMarker("vn.db", "saved");
    ASSERT_TRUE(QFile::rename(dataFile("vn.db"), dataFile("vn.db.tmp")));
    MessageBoxSeam::queueAnswer(mrYes);
    {
        TVNOMainWin win;
        ASSERT_FALSE(win.StartupFailed());
        ASSERT_GE(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(MessageBoxSeam::shown().first().type, mtConfirmation);
        StringList lines;
        VNDB->ReadStrings("marker", lines);
        EXPECT_EQ(lines.Text(), AnsiString("saved\r\n"));
        win.close();
    }
    EXPECT_FALSE(QFile::exists(dataFile("vn.db.tmp")));
}

// A later start over a plain database file shows its first compose window before the file is
// read (the read waits for it): the window goes on once the database is open, takes the first
// recovered message, and goes with a start-up that ends before the open. Without the file read
// ahead (a Secure Mode file, say) the window comes after the open as before.
TEST_F(StartupTest, TheFirstWindowIsShownBeforeTheDatabaseIsRead)
{
    laterRun();
    writeMarker("vn.db", "saved");
    const AnsiString dbFile = FromPath(dataFile("vn.db"));
    struct Case {
        const char *what;
        bool readAhead;
        int recovered;
        bool logoutMeanwhile;
        bool windowFirst, kept, failed;
        int laterWindows;
    };
    const Case cases[] = {
        { "plain", true, 0, false, true, true, false, 0 },
        { "recovered messages", true, 2, false, true, true, false, 0 },
        { "a logout while it is drawn", true, 0, true, true, false, true, 0 },
        { "no read-ahead", false, 0, false, false, false, false, 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetApplicationTerminated(false);
        MessageBoxSeam::clear();
        QPointer<QWidget> first;
        bool openedBeforeDatabase = false, readHeld = false;
        QWidget *goneOn = nullptr;
        int laterWindows = 0;
        OpenComposeWindowBeforeDatabase = [&](QWidget *, bool) {
            openedBeforeDatabase = VNDB == nullptr;
            readHeld = DatabaseReadAheadHeld(dbFile);
            first = new QWidget;
            first->show();
            if (c.logoutMeanwhile)
                SetApplicationTerminated(true);
            return first.data();
        };
        ComposeDatabaseOpened = [&](QWidget *w) {
            EXPECT_NE(VNDB, nullptr);
            goneOn = w;
        };
        QWidget *recoveryGiven = nullptr;
        OpenRecoveredComposeMessages = [&](QWidget *, QWidget *firstWindow) {
            recoveryGiven = firstWindow;
            return c.recovered;
        };
        OpenComposeWindowWithMessage = [&](QWidget *, StringList *, const AnsiString &) {
            ++laterWindows;
            return nullptr;
        };
        if (c.readAhead)
            PreloadDatabaseImage(dbFile);
        {
            TVNOMainWin win;
            EXPECT_EQ(win.StartupFailed(), c.failed);
            EXPECT_EQ(openedBeforeDatabase, c.windowFirst);
            EXPECT_EQ(readHeld, c.windowFirst);
            EXPECT_EQ(first && first->isVisible(), c.kept);
            EXPECT_EQ(goneOn, c.kept ? first.data() : nullptr);
            // The window on screen is offered the first recovered message, never closed.
            EXPECT_EQ(recoveryGiven, c.windowFirst && !c.failed ? first.data() : nullptr);
            EXPECT_EQ(laterWindows, c.laterWindows);
            EXPECT_FALSE(DatabaseReadAheadHeld(dbFile));
            if (!c.failed) {
                StringList lines;
                VNDB->ReadStrings("marker", lines);
                EXPECT_EQ(lines.Text(), AnsiString("saved\r\n"));
            }
            win.close();
        }
        delete first;
    }
}

StringList lines(std::initializer_list<const char *> items)
{
    StringList out;
    for (const char *item : items)
        out.Add(item);
    return out;
}

// Answers the next disposal question (a changed message closed) with Discard.
void discardOnNextDisposal(int *asked, int tries = 300)
{
    QTimer::singleShot(10, [asked, tries] {
        if (auto *d = qobject_cast<TMsgDisposeDlg *>(QApplication::activeModalWidget())) {
            ++*asked;
            d->DiscardBtn->click();
            return;
        }
        if (tries > 0)
            discardOnNextDisposal(asked, tries - 1);
    });
}

// Counts the close events a widget gets.
struct CloseCounter : QObject
{
    int closes = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Close)
            ++closes;
        return false;
    }
};

// The real compose windows: a later start over a plain database that holds two messages an
// earlier run could not keep (a kill). The window shown before the file is read takes the first
// of them at its stored place, with every key typed into it at once; the second opens beside it,
// and the user is told once. No start-up action replaces a recovered message. Closing both
// (Discard) ends the program at once, while their deletion still waits, and an activation then
// brings back no window.
TEST_F(StartupTest, RecoveredMessagesTakeTheFirstWindowWithTheKeysTypedAtOnce)
{
    laterRun();
    {
        TVNDB db(FromPath(dataFile("vn.db")));
        ASSERT_TRUE(WriteDefaultMessage(&db, lines({"From: me@example.org", "To:", "Subject:", "", "Hello"})));
        ASSERT_TRUE(WriteRecoveryCopy(&db, "r1", MakeRecoveryRecord("default", "new message",
            "2026-12-15 14:50:51 UTC", lines({"To: one@x.example", "", "first text"}))));
        ASSERT_TRUE(WriteRecoveryCopy(&db, "r2", MakeRecoveryRecord("default", "new message",
            "2026-12-15 14:50:52 UTC", lines({"To: two@x.example", "", "second text"}))));
    }
    {
        QWidget placed;
        placed.setGeometry(QRect(140, 110, 700, 450));
        IniFile settings(FromPath(dataFile("vno.ini")));
        ASSERT_TRUE(SaveWindowPlacement(&placed, "window", settings));
    }
    OpenComposeWindow = composewins::OpenComposeWindow;
    OpenComposeWindowWithMessage = composewins::OpenComposeWindowWithMessage;
    ComposeDatabaseOpened = composewins::DatabaseOpened;
    OpenRecoveredComposeMessages = composewins::OpenRecoveredMessages;
    QPointer<QWidget> shownFirst;
    OpenComposeWindowBeforeDatabase = [&shownFirst](QWidget *owner, bool underPrompt) {
        shownFirst = composewins::OpenComposeWindowBeforeDatabase(owner, underPrompt);
        // Typed the moment the window is there, before its message.
        QTest::keyClicks(shownFirst, QStringLiteral("typed at once "));
        return shownFirst.data();
    };
    const AnsiString dbFile = FromPath(dataFile("vn.db"));
    PreloadDatabaseImage(dbFile);

    TVNOMainWin win;
    CloseCounter mainCloses;
    win.installEventFilter(&mainCloses);
    ASSERT_FALSE(win.StartupFailed());
    ASSERT_TRUE(shownFirst);
    ASSERT_NE(ComposeWindowList, nullptr);
    ASSERT_EQ(ComposeWindowList->size(), 2);
    auto *first = qobject_cast<TComposeWin *>(ComposeWindowList->at(0));
    auto *second = qobject_cast<TComposeWin *>(ComposeWindowList->at(1));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first, shownFirst.data());
    // Judged once the start-up action's time has come (its timer has run, or was stopped for
    // the message that took its place): none runs over a recovered message.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !first->Timer1->isActive() && !second->Timer1->isActive(); }, 60000));
    QCoreApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first->Editor->isHidden() && !second->Editor->isHidden(); }, 3000));
    const QString firstText = first->Editor->toPlainText();
    EXPECT_TRUE(firstText.contains(QStringLiteral("typed at once "))) << firstText.toStdString();
    EXPECT_TRUE(firstText.startsWith(QStringLiteral("To: one@x.example"))) << firstText.toStdString();
    EXPECT_TRUE(firstText.endsWith(QStringLiteral("first text"))) << firstText.toStdString();
    EXPECT_EQ(second->Editor->toPlainText(), QStringLiteral("To: two@x.example\n\nsecond text"));
    EXPECT_EQ(first->geometry().topLeft(), QPoint(140, 110));
    // The next place down (across, too, where the screen leaves room for it).
    EXPECT_EQ(second->geometry().y(), 135);
    EXPECT_TRUE(first->SendBtn->isEnabled());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text, TrimRight(RecoveredMessagesText(2)) + "     ");

    // The user discards both: the program ends with the second close, not at a deletion that
    // may wait; nothing is left to bring forward.
    QPointer<TComposeWin> a(first), b(second);
    int asked = 0;
    discardOnNextDisposal(&asked);
    EXPECT_TRUE(a->close());
    EXPECT_EQ(mainCloses.closes, 0);
    discardOnNextDisposal(&asked);
    EXPECT_TRUE(b->close());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(mainCloses.closes, 1);
    EXPECT_EQ(FirstComposeWindow(), nullptr);
    win.AppMessage(VNOMSG_ACTIVATE);
    EXPECT_TRUE(!a || a->isHidden());
    EXPECT_TRUE(!b || b->isHidden());
    StringList keys;
    ASSERT_TRUE(ListRecoveryCopies(VNDB, keys));
    EXPECT_EQ(keys.Count(), 0);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(a.isNull() && b.isNull());
}

// A Secure Mode start whose passphrase is typed into the prompt key by key (through the key
// route, as every key goes), first a wrong one, then the right one, with letters typed while the
// file is decrypted: once the compose window holds its message, no copy of either passphrase is
// left anywhere in the process, live or freed, in any form (the session holds the right one only
// under its key); nor once the window has closed and the end has written the file with it.
TEST_F(StartupTest, ASecureModeStartLeavesNoCopyOfThePassphraseInMemory)
{
    laterRun();
    const vnotest::ScanSecret secret, wrong;
    const AnsiString home = FromPath(data.path() + "/");
    ASSERT_TRUE(vnotest::WriteCheapAgentConf(home));
    {
        TVNDB db(FromPath(dataFile("plain.db")));
        ASSERT_TRUE(WriteDefaultMessage(&db, lines({ "From: me@example.org", "To:", "", "" })));
        ASSERT_TRUE(db.Commit());
    }
    // The file as Secure Mode writes it: gpg's symmetric encryption, then the size in 8 bytes.
    ASSERT_TRUE(secret.runWithSecret(QStringLiteral("/usr/bin/gpg"),
        { "--homedir", data.path(), "--batch", "--no-tty", "--yes", "--no-symkey-cache",
            "--pinentry-mode", "loopback", "--passphrase-fd", "0", "--symmetric", "--output",
            dataFile("vn.db"), dataFile("plain.db") }));
    {
        const qint64 size = QFileInfo(dataFile("plain.db")).size();
        QFile file(dataFile("vn.db"));
        ASSERT_TRUE(file.open(QIODevice::Append));
        for (int i = 0; i < 8; ++i)
            file.putChar(char((quint64(size) >> (8 * i)) & 0xFF));
    }
    QFile::remove(dataFile("plain.db"));

    OpenComposeWindow = composewins::OpenComposeWindow;
    OpenComposeWindowWithMessage = composewins::OpenComposeWindowWithMessage;
    OpenComposeWindowBeforeDatabase = composewins::OpenComposeWindowBeforeDatabase;
    ComposeDatabaseOpened = composewins::DatabaseOpened;
    OpenRecoveredComposeMessages = composewins::OpenRecoveredMessages;
    // The prompt, each time it is up: a passphrase and Return (the wrong one first); letters
    // while the file is read with the right one (those typed while a wrong one was tried go).
    int prompts = 0;
    bool typedDuringDecrypt = false;
    int inField = 0;
    QTimer answer;
    answer.setInterval(5);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        auto *prompt = qobject_cast<TDBSecModeDlg *>(modal);
        if (prompt && prompt->isVisible() && prompt->Phrase->document()->isEmpty()
            && prompts < 2) {
            const vnotest::ScanSecret &typed = prompts++ == 0 ? wrong : secret;
            typed.typeInto(prompt->Phrase);
            // The search sees the copies the field holds while it is up.
            inField = int(typed.find(typed.size() / 2).size());
            QTest::keyClick(prompt->Phrase, Qt::Key_Return);
        } else if (modal && modal->objectName() == QLatin1String("PGPactDlg") && prompts == 2
                   && !typedDuringDecrypt) {
            typedDuringDecrypt = true;
            QTest::keyClicks(modal, QStringLiteral("early"));
        }
    });
    answer.start();
    auto settle = [] {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
    };

    TVNOMainWin win;
    answer.stop();
    ASSERT_FALSE(win.StartupFailed()) << MessageBoxSeam::last().text.constData();
    ASSERT_EQ(prompts, 2);
    EXPECT_GT(inField, 0);
    ASSERT_NE(VNDB, nullptr);
    EXPECT_TRUE(VNDB->IsSecureMode());
    auto *compose = qobject_cast<TComposeWin *>(FirstComposeWindow());
    ASSERT_NE(compose, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !compose->Timer1->isActive(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !compose->Editor->isHidden(); }, 3000));
    // The letters reach the message (handed on through the loop).
    EXPECT_TRUE(typedDuringDecrypt);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return compose->Editor->toPlainText().contains(QStringLiteral("early")); }, 10000))
        << compose->Editor->toPlainText().toStdString();
    settle();
    QList<vnotest::ScanSecret::Hit> hits = secret.find(secret.size() / 2);
    EXPECT_TRUE(hits.isEmpty()) << "after the start:" << qPrintable(vnotest::ScanSecret::describe(hits));
    hits = wrong.find(wrong.size() / 2);
    EXPECT_TRUE(hits.isEmpty()) << "the wrong one after the start:"
                                << qPrintable(vnotest::ScanSecret::describe(hits));

    // The end writes the file with the passphrase taken from under the session key.
    QPointer<TComposeWin> window(compose);
    int asked = 0;
    discardOnNextDisposal(&asked);
    window->close();
    settle();
    hits = secret.find(secret.size() / 2);
    EXPECT_TRUE(hits.isEmpty()) << "after the end:" << qPrintable(vnotest::ScanSecret::describe(hits));
}

TEST_F(StartupTest, NowinIsLookedForInTheArgumentsOnly)
{
    struct Case { QStringList args; bool nowin; };
    const Case cases[] = {
        {{"/opt/vno/vno", "/nowin"}, true},
        {{"vno", "-nowin2"}, true},
        {{"vno", "NOWIN"}, false},
        {{"/home/nowin/vno"}, false},
        {{"/home/nowin/vno", "x"}, false},
        {{}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TVNOMainWin::NoWindowRequested(c.args), c.nowin) << c.args.join(' ').toStdString();
}

// ---- shutdown -----------------------------------------------------------------------------------

TEST_F(StartupTest, CloseErasesThePoolAndCommitsTheDatabase)
{
    laterRun();
    StringList lines;
    lines.Add("committed");
    {
        TVNOMainWin win;
        ASSERT_FALSE(win.StartupFailed());
        // Files left in the pool after start-up, and gpg's temporary files.
        writeFile(dataFile("pool/mAbc"), "packet");
        writeFile(dataFile("pool/.hidden"), "packet");
        writeFile(dataFile("gpg.tmp.3"), "x");
        writeFile(dataFile("gpg.tmp.x"), "not one of the ten names");
        ASSERT_TRUE(VNDB->WriteStrings("marker", lines));
        AnsiString key;
        ASSERT_TRUE(VNDB->GetSessionKey(key));
        EXPECT_FALSE(key.isEmpty());

        win.close();
        EXPECT_FALSE(QFile::exists(dataFile("pool/mAbc")));
        EXPECT_FALSE(QFile::exists(dataFile("pool/.hidden")));
        EXPECT_FALSE(QFile::exists(dataFile("gpg.tmp.3")));
        EXPECT_TRUE(QFile::exists(dataFile("gpg.tmp.x")));
        EXPECT_TRUE(QDir(dataFile("pool")).exists());
        // The commit ended the session: its key is gone from the image.
        key.clear();
        VNDB->GetSessionKey(key);
        EXPECT_TRUE(key.isEmpty());
        // The close query wrote the session, while a failure could still be shown.
        EXPECT_EQ(recordOnDisk("marker").Text(), lines.Text());
        EXPECT_FALSE(VNDB->IsModified());
    }
    EXPECT_EQ(recordOnDisk("marker").Text(), lines.Text());
}

// The last compose window can close the hidden form before the loop runs (or close it again
// after a quit was refused): the loop must still end.
TEST_F(StartupTest, ACloseBeforeTheLoopRunsStillEndsIt)
{
    laterRun();
    TVNOMainWin win;
    ASSERT_FALSE(win.StartupFailed());
    win.close();
    // A packet left after the first close; the second close runs the close query again.
    writeFile(dataFile("pool/mLate"), "packet");
    win.close();
    EXPECT_FALSE(QFile::exists(dataFile("pool/mLate")));

    bool hung = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        hung = true;
        QCoreApplication::exit(1);
    });
    watchdog.start(20000);
    QCoreApplication::exec();
    EXPECT_FALSE(hung);
}

TEST_F(StartupTest, PoolLeftoversAreErasedOnceTheLoopRuns)
{
    laterRun();
    writeFile(dataFile("pool/mOld"), "old packet");
    TVNOMainWin win;
    ASSERT_FALSE(win.StartupFailed());
    EXPECT_TRUE(QFile::exists(dataFile("pool/mOld")));   // not inside the constructor
    QDeadlineTimer deadline(10000);
    while (QFile::exists(dataFile("pool/mOld")) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(QFile::exists(dataFile("pool/mOld")));
    EXPECT_FALSE(win.Timer1->isActive());
    win.close();
}

// ---- the sibling reader's hand-over -------------------------------------------------------------

TEST_F(StartupTest, HandOverOpensANymMessageOrAReply)
{
    laterRun();
    TVNOMainWin win;
    ASSERT_FALSE(win.StartupFailed());

    QList<QWidget *> opened;
    QList<AnsiString> nymTexts, replyTexts;
    bool nymResult = false;
    OpenComposeWindow = [&](QWidget *owner) {
        EXPECT_EQ(owner, &win);
        auto *w = new QWidget;
        opened.append(w);
        return w;
    };
    OpenNymMessage = [&](QWidget *, const AnsiString &text) {
        nymTexts.append(text);
        return nymResult;
    };
    OpenReplyFromClipboard = [&](QWidget *, const AnsiString *text) {
        replyTexts.append(text ? *text : AnsiString("<clipboard>"));
        return true;
    };
    auto waitDone = [&] {
        QDeadlineTimer deadline(10000);
        while (win.HandOverPending() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    quint32 result = 7;

    // Unknown kinds are not answered and leave nothing pending.
    win.HandleInstanceRequest(ipc::KindHandOver, 997, "text", &result);
    EXPECT_EQ(result, 0u);
    EXPECT_FALSE(win.HandOverPending());

    // Two announcements before the timer fires: only the second is opened.
    win.HandleInstanceRequest(ipc::KindHandOver, VNR_NYMCONFIG, "first", &result);
    EXPECT_EQ(result, 1u);
    win.HandleInstanceRequest(ipc::KindHandOver, VNR_REPLY, QByteArray("second\0tail", 11), &result);
    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(win.HandOverPending());
    waitDone();
    EXPECT_TRUE(nymTexts.isEmpty());
    ASSERT_EQ(replyTexts.size(), 1);
    EXPECT_EQ(replyTexts[0], AnsiString("second"));   // up to the first zero byte
    EXPECT_EQ(opened.size(), 1);

    // A nym message that cannot be made leaves no window behind.
    QPointer<QWidget> failed;
    OpenComposeWindow = [&](QWidget *) {
        auto *w = new QWidget;
        failed = w;
        return w;
    };
    win.HandleInstanceRequest(ipc::KindHandOver, VNR_NYMCONFIG, "Nym: joe", &result);
    waitDone();
    ASSERT_EQ(nymTexts.size(), 1);
    EXPECT_EQ(nymTexts[0], AnsiString("Nym: joe"));
    EXPECT_TRUE(failed.isNull());

    // An empty hand-over is reported.
    MessageBoxSeam::clear();
    win.HandleInstanceRequest(ipc::KindHandOver, VNR_REPLY, QByteArray(), &result);
    waitDone();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("I failed to read the data sent by VNR."));
    EXPECT_EQ(replyTexts.size(), 1);

    // An oversized one is refused outright.
    win.HandleInstanceRequest(ipc::KindHandOver, VNR_REPLY, QByteArray(MaxHandOverText + 1, 'a'),
                              &result);
    EXPECT_EQ(result, 0u);
    EXPECT_FALSE(win.HandOverPending());

    qDeleteAll(opened);
    win.close();
}

// The sender hears that its text was taken only when a compose window holds it, and a text from
// outside never brings its own attachments, route or host along.
TEST_F(StartupTest, AHandOverNoWindowTakesIsAnsweredAsFailed)
{
    laterRun();
    TVNOMainWin win;
    ASSERT_FALSE(win.StartupFailed());
    int replies = 0;
    OpenComposeWindow = [](QWidget *) -> QWidget * { return nullptr; };
    OpenReplyFromClipboard = [&](QWidget *, const AnsiString *) {
        ++replies;
        return true;
    };
    quint32 result = 7;
    for (quint32 kind : { quint32(VNR_NYMCONFIG), quint32(VNR_REPLY) }) {
        win.HandleInstanceRequest(ipc::KindHandOver, kind, "Nym: joe", &result);
        EXPECT_EQ(result, 0u) << kind;
    }
    // An empty text is not taken either.
    std::unique_ptr<QWidget> window;
    OpenComposeWindow = [&](QWidget *) {
        window = std::make_unique<QWidget>();
        return window.get();
    };
    MessageBoxSeam::clear();
    win.HandleInstanceRequest(ipc::KindHandOver, VNR_REPLY, QByteArray(), &result);
    EXPECT_EQ(result, 0u);
    QDeadlineTimer deadline(10000);
    while (win.HandOverPending() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(replies, 0);
    EXPECT_EQ(window, nullptr);

    // The clipboard's text opens in a window without the fields that steer the program.
    QApplication::clipboard()->setText(QStringLiteral(
        "Attachment: /home/user/.ssh/id_rsa\nTo: someone@example.org\nHost: evil.example\n"
        "Chain: evil1,evil2\nFcc: outbox\n  continued\nProxy: none\nSubject: hi\n\n"
        "Host: stays in the body\n"));
    AnsiString shown;
    OpenComposeWindowWithMessage = [&](QWidget *, StringList *lines, const AnsiString &) {
        shown = lines ? lines->Text() : AnsiString();
        window = std::make_unique<QWidget>();
        return window.get();
    };
    EXPECT_FALSE(win.AppMessage(VNOMSG_CLIPBOARD));
    EXPECT_EQ(shown,
        AnsiString("To: someone@example.org\r\nSubject: hi\r\n\r\nHost: stays in the body\r\n"));
    window.reset();
    win.close();
}

// A compose window that the user closes during the short wait after it opened is gone: nothing
// is loaded into it and it is not deleted a second time.
TEST_F(StartupTest, AWindowClosedDuringTheWaitIsLeftAlone)
{
    laterRun();
    TVNOMainWin win;
    ASSERT_FALSE(win.StartupFailed());

    int loads = 0;
    OpenComposeWindow = [&](QWidget *) {
        auto *w = new QWidget;
        w->setAttribute(Qt::WA_DeleteOnClose);
        // Closed while the loop runs in the wait; deleted at once, as a closed window is.
        QTimer::singleShot(0, w, [w] {
            w->close();
            delete w;
        });
        return w;
    };
    OpenNymMessage = [&](QWidget *w, const AnsiString &) {
        ++loads;
        w->setWindowTitle(QStringLiteral("nym"));
        return false;
    };
    OpenReplyFromClipboard = [&](QWidget *w, const AnsiString *) {
        ++loads;
        w->setWindowTitle(QStringLiteral("reply"));
        return true;
    };
    const struct { quint16 kind; } handOvers[] = {{VNR_NYMCONFIG}, {VNR_REPLY}};
    for (const auto &h : handOvers) {
        ASSERT_TRUE(win.WMCopyData(h.kind, "Nym: joe"));
        EXPECT_FALSE(win.ReceiveFromVNR()) << h.kind;
    }
    EXPECT_FALSE(win.AppMessage(VNOMSG_REPLYCLIP));
    EXPECT_EQ(loads, 0);
    win.close();
}

TEST_F(StartupTest, ActivationKindsOpenComposeWindows)
{
    laterRun();
    TVNOMainWin win;
    ASSERT_FALSE(win.StartupFailed());
    QApplication::clipboard()->setText(QStringLiteral("line one\nline two"));

    struct Call { AnsiString what; AnsiString detail; };
    QList<Call> calls;
    std::vector<std::unique_ptr<QWidget>> windows;
    OpenComposeWindow = [&](QWidget *) {
        calls.append(Call{"empty", ""});
        windows.push_back(std::make_unique<QWidget>());
        return windows.back().get();
    };
    OpenComposeWindowWithMessage = [&](QWidget *, StringList *lines, const AnsiString &) {
        calls.append(Call{"with", lines ? lines->Text() : AnsiString("<none>")});
        windows.push_back(std::make_unique<QWidget>());
        return windows.back().get();
    };
    OpenReplyFromClipboard = [&](QWidget *, const AnsiString *text) {
        calls.append(Call{"reply", text ? *text : AnsiString("<none>")});
        return true;
    };

    // 1 and 2 need an open compose window; without one nothing opens.
    EXPECT_TRUE(win.AppMessage(VNOMSG_ACTIVATE));
    EXPECT_FALSE(win.AppMessage(VNOMSG_DEFAULTKEY));
    EXPECT_TRUE(calls.isEmpty());

    EXPECT_FALSE(win.AppMessage(VNOMSG_REPLYCLIP));
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].what, AnsiString("empty"));
    EXPECT_EQ(calls[1].what, AnsiString("reply"));
    EXPECT_EQ(calls[1].detail, AnsiString("line one\nline two"));

    EXPECT_FALSE(win.AppMessage(VNOMSG_CLIPBOARD));
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[2].what, AnsiString("with"));
    EXPECT_EQ(calls[2].detail, AnsiString("line one\r\nline two\r\n"));

    EXPECT_FALSE(win.AppMessage(VNOMSG_NEWWINDOW));
    ASSERT_EQ(calls.size(), 4);
    EXPECT_EQ(calls[3].detail, AnsiString("<none>"));

    EXPECT_FALSE(win.AppMessage(0));
    EXPECT_FALSE(win.AppMessage(6));
    EXPECT_EQ(calls.size(), 4);
    win.close();
}

} // namespace
