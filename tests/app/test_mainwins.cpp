// The program run as real processes: one instance per user, a second start hands over and
// ends, SIGTERM ends the program in order, and a refused data directory never gets opened.

#include "platform/ipc/instance.h"
#include "platform/ui/events.h"
#include "shell/global.h"
#include "app/mainwins.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QImage>
#include <QDateTime>
#include <QTemporaryDir>

#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "remailer/mixranddlgs.h"
#include "shell/welcomedlgs.h"
#include "store/dbsecmodedlgs.h"
#include "store/vndbs.h"
#include "support/gpghome.h"
#include "transport/setupdlgs2.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

// A data directory of an earlier run: no welcome dialog, setup wizard or entropy dialog.
void prepareDataDir(const QString &dataDir)
{
    writeFile(dataDir + "/vno.ini", "[settings]\r\nversion=1.0.7\r\n");
    writeFile(dataDir + "/mixrand.bin", QByteArray(64, 'x'));
}

// A home directory with the installed files, and a prepared data directory, for a hidden main
// form made in this process.
struct InProcessDirs
{
    InProcessDirs()
    {
        writeFile(home.filePath("gnupg.nls/user@example.com"), "");
        writeFile(home.filePath("vno.defs.txt"), "[allpingers.txt]\r\nu=https://x.example.invalid/a.txt\r\n");
        prepareDataDir(data.path());
        SetAppDir(FromPath(home.path()));
        qputenv("VNO_DATADIR", QFile::encodeName(data.path()));
    }
    ~InProcessDirs()
    {
        qunsetenv("VNO_DATADIR");
        SetAppDir(AnsiString());
    }
    QTemporaryDir home, data;
};

class VnoProcess
{
public:
    // The program chooses dataDir through VNO_DATADIR; with an empty dataDir it chooses as it
    // does for a user (XDG_DATA_HOME is home/XDG_DATA_HOME).
    VnoProcess(const QString &dataDir, const QString &runtimeDir,
        const QString &program = QStringLiteral(VNO_BINARY))
        : dataDir(dataDir.isEmpty() ? userDataDir() : dataDir), program(program)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (dataDir.isEmpty())
            env.remove("VNO_DATADIR");
        else
            env.insert("VNO_DATADIR", dataDir);
        env.insert("XDG_RUNTIME_DIR", runtimeDir);
        // Nothing of the user's own: home and XDG directories are the test's, no session bus.
        env.insert("HOME", home.path());
        for (const char *xdg : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            env.insert(xdg, home.path() + "/" + xdg);
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_LOGGING_RULES", "vno.*.info=true");
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        // Should this test program die before its destructors run, the program dies with it.
        p.setChildProcessModifier([] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Core files allowed as far as the system lets: the program must turn them off itself.
            struct rlimit core;
            if (::getrlimit(RLIMIT_CORE, &core) == 0) {
                const struct rlimit unlimited = { RLIM_INFINITY, RLIM_INFINITY };
                if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) {
                    core.rlim_cur = core.rlim_max;
                    ::setrlimit(RLIMIT_CORE, &core);
                }
            }
        });
    }
    ~VnoProcess()
    {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
    QString userDataDir() const { return home.path() + "/XDG_DATA_HOME/veltane/vno"; }
    void start(const QStringList &args = {})
    {
        prepareDataDir(dataDir);
        p.start(program, args);
    }
    // Waits until the output holds text (or the process ended / the time ran out).
    bool waitFor(const QByteArray &text, int ms = 30000)
    {
        QDeadlineTimer deadline(ms);
        while (!out.contains(text) && !deadline.hasExpired()) {
            if (p.state() == QProcess::NotRunning) {
                out += p.readAll();
                break;
            }
            p.waitForReadyRead(100);
            out += p.readAll();
        }
        return out.contains(text);
    }
    bool finish(int ms = 30000)
    {
        const bool ok = p.waitForFinished(ms);
        out += p.readAll();
        return ok;
    }
    QTemporaryDir home;   // made before dataDir, which may lie in it
    QString dataDir;
    QString program;
    QProcess p;
    QByteArray out;
};

} // namespace

TEST(SingleInstance, SecondStartHandsOverAndExits)
{
    QTemporaryDir data, run;
    VnoProcess first(data.path(), run.path());
    first.start();
    ASSERT_TRUE(first.waitFor("started, data directory")) << first.out.constData();

    VnoProcess second(data.path(), run.path());
    second.start();
    ASSERT_TRUE(second.finish());
    EXPECT_EQ(second.p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.p.exitCode(), 0);
    EXPECT_FALSE(second.out.contains("started")) << second.out.constData();   // never started up

    EXPECT_TRUE(first.waitFor("WMVNOMESSAGE 1")) << first.out.constData();

    // SIGTERM closes the hidden main form; the program ends normally with 0.
    first.p.terminate();
    ASSERT_TRUE(first.finish());
    EXPECT_EQ(first.p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.p.exitCode(), 0);
    EXPECT_TRUE(first.out.contains("closing"));

    // With the first one gone, a new start is the instance again.
    VnoProcess third(data.path(), run.path());
    third.start();
    EXPECT_TRUE(third.waitFor("started, data directory")) << third.out.constData();
    third.p.terminate();
    ASSERT_TRUE(third.finish());
    EXPECT_EQ(third.p.exitCode(), 0);
}

// A second start while the first waits at its Secure Mode passphrase prompt: the first listens
// already, takes the activation and brings its prompt forward; the second hands over and ends by
// itself, without a box. The first goes on waiting at its prompt.
TEST(SingleInstance, ASecondStartDuringTheSecureModePromptEndsAtOnce)
{
    QTemporaryDir data, run;
    prepareDataDir(data.path());
    const AnsiString home = FromPath(data.path() + "/");
    ASSERT_TRUE(vnotest::WriteCheapAgentConf(home));
    QByteArray err;
    vnotest::RunGpg(home,
        {"--pinentry-mode", "loopback", "--passphrase", "start pw", "--symmetric", "--output",
            data.path() + "/vn.db"},
        QByteArray(4096, 'd'), &err);
    ASSERT_TRUE(QFile::exists(data.path() + "/vn.db")) << err.constData();

    VnoProcess first(data.path(), run.path());
    first.start();
    ASSERT_TRUE(first.waitFor("instance channel listening")) << first.out.constData();
    // Time for the prompt to come up (nothing is logged for it).
    first.waitFor("never said", 1500);
    ASSERT_EQ(first.p.state(), QProcess::Running) << first.out.constData();
    ASSERT_FALSE(first.out.contains("started, data directory")) << first.out.constData();

    VnoProcess second(data.path(), run.path());
    second.start();
    ASSERT_TRUE(second.finish(10000)) << second.out.constData();
    EXPECT_TRUE(second.out.contains("handed over to the running instance")) << second.out.constData();
    EXPECT_EQ(second.p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.p.exitCode(), 0);
    EXPECT_FALSE(second.out.contains("data directory lock refused")) << second.out.constData();
    EXPECT_TRUE(first.waitFor("activation during start-up: brought forward", 5000))
        << first.out.constData();
    EXPECT_EQ(first.p.state(), QProcess::Running);
    EXPECT_FALSE(first.out.contains("started, data directory")) << first.out.constData();

    // A logout at the prompt ends the first start as cancelled.
    first.p.terminate();
    EXPECT_TRUE(first.finish(20000)) << first.out.constData();
    QProcess::execute(QStringLiteral("/usr/bin/gpgconf"),
        {QStringLiteral("--homedir"), data.path(), QStringLiteral("--kill"), QStringLiteral("gpg-agent")});
}

// The running program without a compose window ("nowin"): requests through the real socket are
// taken, a hand-over is answered as taken only when a compose window holds it, and the program
// keeps running until it is told to end.
TEST(SingleInstance, RequestsAndHandOversReachTheRunningProgram)
{
    QTemporaryDir data, run;
    VnoProcess vno(data.path(), run.path());
    vno.start({"/nowin"});
    ASSERT_TRUE(vno.waitFor("started, data directory")) << vno.out.constData();

    const AnsiString socket = FromPath(run.path()) + "/veltane-vno/vno.sock";
    struct Case { quint32 kind; quint32 wParam; QByteArray payload; quint32 answer; QByteArray log; };
    const Case cases[] = {
        {ipc::KindActivation, 5, {}, 1, "WMVNOMESSAGE 5"},
        {ipc::KindActivation, 3, {}, 1, "WMVNOMESSAGE 3"},
        {ipc::KindHandOver, 997, "text", 0, "hand-over of kind 997 refused"},
        {ipc::KindHandOver, 999, "Subject: hi\r\n\r\nbody\r\n", 1, "hand-over 999 pending"},
        {ipc::KindHandOver, 998, "Nym: joe", 1, "hand-over 998 pending"},
    };
    for (const Case &c : cases) {
        quint32 answer = 77;
        EXPECT_EQ(ipc::SendRequest(socket, c.kind, c.wParam, c.payload, 5000, &answer),
                  ipc::SendResult::Delivered);
        QByteArray log = c.log;
        if (c.kind == ipc::KindHandOver && c.answer == 1 && answer == 0) {
            // No compose window could take it: the sender hears so.
            log.replace("pending", "not taken: no compose window");
        } else {
            EXPECT_EQ(answer, c.answer) << c.log.constData();
        }
        EXPECT_TRUE(vno.waitFor(log)) << vno.out.constData();
    }
    EXPECT_EQ(vno.p.state(), QProcess::Running);

    vno.p.terminate();
    ASSERT_TRUE(vno.finish());
    EXPECT_EQ(vno.p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(vno.p.exitCode(), 0) << vno.out.constData();
    EXPECT_TRUE(vno.out.contains("closing"));
    EXPECT_TRUE(QFile::exists(data.path() + "/vn.db"));
}

// SIGTERM, SIGINT and SIGHUP end the program while a modal box is up: the box ends as cancelled,
// the session is committed and the program ends normally.
TEST(SingleInstance, SignalsEndTheProgramWhileADialogIsOpen)
{
    for (const int sig : { SIGTERM, SIGINT, SIGHUP }) {
        SCOPED_TRACE(sig);
        QTemporaryDir data, run;
        VnoProcess vno(data.path(), run.path());
        // The probe says each box the program shows ("probe: box ..."), and leaves it open.
        QProcessEnvironment env = vno.p.processEnvironment();
        env.insert("LD_PRELOAD", QStringLiteral(VNO_COMPOSE_PROBE));
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        env.insert("VNO_PROBE_PASSPHRASE", "none asked");
        vno.p.setProcessEnvironment(env);
        vno.start({ "/nowin" });
        ASSERT_TRUE(vno.waitFor("started, data directory")) << vno.out.constData();
        // A hand-over that holds no text: the program says so in a modal box.
        const AnsiString socket = FromPath(run.path()) + "/veltane-vno/vno.sock";
        quint32 answer = 0;
        ASSERT_EQ(ipc::SendRequest(socket, ipc::KindHandOver, 999, QByteArray(1, '\0'), 5000,
                      &answer),
            ipc::SendResult::Delivered);
        ASSERT_TRUE(vno.waitFor("hand-over 999 empty")) << vno.out.constData();
        // The signal comes once the box is open.
        ASSERT_TRUE(vno.waitFor("probe: box I failed to read", 120000)) << vno.out.constData();
        // What start-up stored reaches the disk, a box open or not (looked for until it has; the
        // bound only ends a wait for a file that never comes).
        QDeadlineTimer stored(60000);
        while (!QFile::exists(data.path() + "/vn.db") && !stored.hasExpired())
            vno.p.waitForReadyRead(20);
        EXPECT_TRUE(QFile::exists(data.path() + "/vn.db"));

        ASSERT_EQ(::kill(pid_t(vno.p.processId()), sig), 0);
        ASSERT_TRUE(vno.finish(20000)) << vno.out.constData();
        EXPECT_EQ(vno.p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(vno.p.exitCode(), 0);
        EXPECT_TRUE(vno.out.contains("closing")) << vno.out.constData();
        EXPECT_TRUE(QFile::exists(data.path() + "/vn.db"));
    }
}

// True when the process has a handler for SIGTERM (its SigCgt mask in /proc).
static bool catchesSigterm(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    return false;
}

// A signal while a start-up dialog is open (here the first run's welcome) ends that dialog as
// cancelled, and with it the start-up: the program ends normally and writes nothing.
// Starts the program without a window and sends SIGTERM once it takes the signal (a loaded
// machine can take seconds to get there) and a moment later, while a start-up dialog is open.
void terminateDuringStartUpDialog(VnoProcess &vno, int finishMs)
{
    vno.p.start(QStringLiteral(VNO_BINARY), { "/nowin" });
    ASSERT_TRUE(vno.p.waitForStarted());
    QDeadlineTimer caught(60000);
    while (!caught.hasExpired() && vno.p.state() == QProcess::Running && !catchesSigterm(vno.p.processId()))
        vno.p.waitForReadyRead(50);
    ASSERT_TRUE(catchesSigterm(vno.p.processId())) << vno.p.readAll().constData();
    QDeadlineTimer shown(1000);
    while (!shown.hasExpired() && vno.p.state() == QProcess::Running)
        vno.p.waitForReadyRead(50);
    ASSERT_EQ(vno.p.state(), QProcess::Running) << vno.p.readAll().constData();
    ASSERT_EQ(::kill(pid_t(vno.p.processId()), SIGTERM), 0);
    ASSERT_TRUE(vno.finish(finishMs)) << vno.out.constData();
}

// Starts the program with SIGTERM blocked and sends it at once: the signal waits until the
// program takes it, so it arrives at the earliest moment a start can take one, before any
// start-up dialog opens (the moment a logout right after login hits).
void terminateBeforeStartUpDialogs(VnoProcess &vno)
{
    vno.p.setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
    });
    vno.p.start(QStringLiteral(VNO_BINARY), { "/nowin" });
    ASSERT_TRUE(vno.p.waitForStarted());
    ASSERT_EQ(::kill(pid_t(vno.p.processId()), SIGTERM), 0);
}

// A logout at the earliest moment of a first run ends it: the welcome, opened after the end was
// asked, ends at once as cancelled, and nothing is written.
TEST(SingleInstance, AnEarlySignalEndsAFirstRunAtItsWelcome)
{
    QTemporaryDir data, run;
    VnoProcess vno(data.path(), run.path());
    terminateBeforeStartUpDialogs(vno);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(vno.finish(20000)) << vno.out.constData();
    EXPECT_EQ(vno.p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(vno.p.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(data.path() + "/vn.db"));
    EXPECT_FALSE(QFile::exists(data.path() + "/vno.ini"));
}

TEST(SingleInstance, ASignalDuringAStartUpDialogEndsTheProgram)
{
    QTemporaryDir data, run;
    VnoProcess vno(data.path(), run.path());
    terminateDuringStartUpDialog(vno, 20000);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(vno.p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(vno.p.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(data.path() + "/vn.db"));
    EXPECT_FALSE(QFile::exists(data.path() + "/vno.ini"));
}

// A signal taken just before the start-up's entropy dialog opens (a later run without the
// entropy file; the start waits a moment before the dialog) ends the program at once: the
// dialog, opened after the end was asked, ends as cancelled and asks nothing on the way out,
// the start-up goes no further, and nothing is written.
TEST(SingleInstance, ASignalDuringTheEntropyDialogEndsTheProgram)
{
    QTemporaryDir data, run;
    VnoProcess vno(data.path(), run.path());
    writeFile(data.path() + "/vno.ini", "[settings]\r\nversion=1.0.7\r\n");
    terminateBeforeStartUpDialogs(vno);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(vno.finish(10000)) << vno.out.constData();
    EXPECT_EQ(vno.p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(vno.p.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(data.path() + "/vn.db"));
    EXPECT_FALSE(QFile::exists(data.path() + "/mixrand.bin"));
}

// Each start-up dialog opened after the program was asked to end ends at once as cancelled,
// asking nothing on its way out (a question would be cancelled too and keep it open).
TEST(StartUpDialogs, OneOpenedAfterAnEndWasAskedEndsAtOnce)
{
    InProcessDirs dirs;
    ASSERT_TRUE(InitDataDirectories());
    TVNDB db("");
    VNDB = &db;
    MessageBoxSeam::clear();
    struct Case { const char *name; std::function<bool()> run; };
    const Case cases[] = {
        { "welcome", [] { return ShowWelcomeDlg(); } },
        { "entropy", [] { return RunMixRandDlg(nullptr); } },
        { "passphrase", [] { AnsiString p; return SecModeAskPassphrase(nullptr, p); } },
        { "setup wizard", [] { return RunSetupWizard(nullptr); } },
        { "box", [] { return ShowMessageDlg(nullptr, "Go on?", mtConfirmation, mbYesNo, mrNo) != mrCancel; } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool realBox = QByteArray(c.name) == "box";
        if (realBox)
            MessageBoxSeam::uninstall();
        SetApplicationTerminated(true);
        CancelDialogsAsTheyOpen(true);
        // Should it stay open, the test ends it and fails.
        bool stuck = false;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&stuck] {
            stuck = true;
            if (auto *d = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                d->QDialog::done(QDialog::Rejected);
        });
        watchdog.start(15000);
        EXPECT_FALSE(c.run());
        EXPECT_FALSE(stuck);
        CancelDialogsAsTheyOpen(false);
        SetApplicationTerminated(false);
        if (realBox)
            MessageBoxSeam::install();
    }
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());   // nothing asked on the way out
    VNDB = nullptr;
    ResetDataDirectories();
}

// Core files are off from the first moment: the running program's core limit is 0, and the
// start-up routine makes the process undumpable as well.
TEST(ProcessStart, CoreDumpsAreOff)
{
    QTemporaryDir data, run;
    VnoProcess vno(data.path(), run.path());
    vno.start({ "/nowin" });
    ASSERT_TRUE(vno.waitFor("instance channel listening")) << vno.out.constData();
    QFile limits(QStringLiteral("/proc/%1/limits").arg(vno.p.processId()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(limits.readAll());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("Max core file size\\s+0\\s+0\\s"))
                    .match(text)
                    .hasMatch())
        << text.toStdString();
    vno.p.terminate();
    ASSERT_TRUE(vno.finish());

    // The routine itself, in a child of this test so the test keeps its own settings.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool ok = DisableCoreDumps();
        struct rlimit core = {};
        ::getrlimit(RLIMIT_CORE, &core);
        ::_exit(ok && core.rlim_cur == 0 && core.rlim_max == 0 && ::prctl(PR_GET_DUMPABLE) == 0
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SingleInstance, LockedDataDirectoryIsNeverOpened)
{
    QTemporaryDir data;
    ipc::DirLock other;   // another instance that cannot be reached holds the directory
    ASSERT_TRUE(other.lock(FromPath(data.path())));
    ipc::DirLock again;
    EXPECT_FALSE(again.lock(FromPath(data.path())));

    qputenv("VNO_DATADIR", QFile::encodeName(data.path()));
    MessageBoxSeam::clear();
    {
        TVNOMainWin win;
        EXPECT_TRUE(win.StartupFailed());
    }
    qunsetenv("VNO_DATADIR");
    ResetDataDirectories();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Sorry, I'm already running"));
    SetApplicationTerminated(false);
}

TEST(SingleInstance, ActivationBringsFirstComposeWindowForward)
{
    InProcessDirs dirs;
    TVNOMainWin win;
    ASSERT_FALSE(win.StartupFailed());

    // No compose window: nothing happens, but the request is taken.
    quint32 result = 0;
    win.HandleInstanceRequest(ipc::KindActivation, 1, {}, &result);
    EXPECT_EQ(result, 1u);
    QCoreApplication::processEvents();

    // The first compose window comes back in the state it had before it was minimised (a
    // maximised one stays maximised); a hidden one is shown.
    struct Case { Qt::WindowStates before; bool minimise; Qt::WindowStates after; };
    const Case cases[] = {
        {Qt::WindowNoState, true, Qt::WindowNoState},
        {Qt::WindowMaximized, true, Qt::WindowMaximized},
        {Qt::WindowMaximized, false, Qt::WindowMaximized},
        {Qt::WindowNoState, false, Qt::WindowNoState},
    };
    for (const Case &c : cases) {
        ResetComposeWindowList();
        QWidget compose, second;
        compose.resize(200, 100);
        CascadeForm(&compose);
        CascadeForm(&second);
        compose.setWindowState(c.before);
        if (c.minimise)
            compose.setWindowState(compose.windowState() | Qt::WindowMinimized);
        else
            compose.hide();
        win.HandleInstanceRequest(ipc::KindActivation, 1, {}, &result);
        QCoreApplication::processEvents();
        EXPECT_EQ(compose.windowState() & ~Qt::WindowActive, c.after) << int(c.before) << c.minimise;
        EXPECT_TRUE(compose.isVisible());
        EXPECT_FALSE(second.isVisible());   // only the first one is addressed
    }

    // An unknown kind is refused.
    win.HandleInstanceRequest(7, 1, {}, &result);
    EXPECT_EQ(result, 0u);
    ResetComposeWindowList();
    ResetDataDirectories();
    SetApplicationTerminated(false);
}

namespace {

class CountingForm : public QWidget
{
public:
    bool event(QEvent *e) override
    {
        if (e->type() == WinMessageType(WM_REFRESHFORMS))
            ++refreshes;
        if (e->type() == WinMessageType(WM_DEFAULTKEYCHANGED))
            ++keyChanges;
        return QWidget::event(e);
    }
    int refreshes = 0;
    int keyChanges = 0;
};

} // namespace

TEST(MainForm, RefreshGoesToEveryOtherFormAndKeyChangeToTheFirstComposeWindow)
{
    InProcessDirs dirs;
    TVNOMainWin win;
    ASSERT_FALSE(win.StartupFailed());

    CountingForm asking, other, compose;
    SendWinMessage(&win, WM_REFRESHFORMS, 0, 0, {}, &asking);
    QCoreApplication::processEvents();
    EXPECT_EQ(asking.refreshes, 0);   // its own request does not come back
    EXPECT_EQ(other.refreshes, 1);
    EXPECT_EQ(compose.refreshes, 1);

    // wParam 2 with no compose window does nothing; with one it reaches the first.
    EXPECT_FALSE(win.AppMessage(VNOMSG_DEFAULTKEY));
    ResetComposeWindowList();
    CascadeForm(&compose);
    CascadeForm(&other);
    win.AppMessage(VNOMSG_DEFAULTKEY);
    EXPECT_EQ(compose.keyChanges, 1);
    EXPECT_EQ(other.keyChanges, 0);
    EXPECT_FALSE(win.AppMessage(6));   // unknown requests do nothing
    ResetComposeWindowList();
    ResetDataDirectories();
    SetApplicationTerminated(false);
}

// ---- the program file ---------------------------------------------------------------------------

// Started without VNO_DATADIR (as a user starts it), the program comes up with its data in the
// user's data directory, and SIGTERM ends it in order.
void startAndEndInTheUserDataDirectory(VnoProcess &vno)
{
    vno.start({ "nowin" });
    ASSERT_TRUE(vno.waitFor("started, data directory " + QFile::encodeName(vno.userDataDir()) + "/"))
        << vno.out.constData();
    vno.p.terminate();
    ASSERT_TRUE(vno.finish());
    EXPECT_EQ(vno.p.exitCode(), 0);
    EXPECT_TRUE(QFileInfo::exists(vno.userDataDir() + "/vn.db"));
}

TEST(ProgramFile, HelpAndVersionPrintAndEnd)
{
    QTemporaryDir run;
    for (const char *option : { "--version", "--help", "-h" }) {
        SCOPED_TRACE(option);
        VnoProcess vno(QString(), run.path());
        vno.p.setProcessChannelMode(QProcess::SeparateChannels);
        vno.p.start(vno.program, { QString::fromLatin1(option), "nowin" });
        ASSERT_TRUE(vno.finish());
        EXPECT_EQ(vno.p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(vno.p.exitCode(), 0);
        const QByteArray out = vno.out;
        EXPECT_TRUE(out.startsWith(QByteArray("Veltane Orb  ") + VNO_VERSION + "\n")) << out.constData();
        if (QByteArray(option) == "--version")
            EXPECT_EQ(out, QByteArray("Veltane Orb  ") + VNO_VERSION + "\n");
        else
            EXPECT_TRUE(out.contains("Usage: vno [nowin]")) << out.constData();
        // Nothing started: no data directory, no instance channel.
        EXPECT_FALSE(QFileInfo::exists(vno.home.path() + "/XDG_DATA_HOME"));
        EXPECT_FALSE(QFileInfo::exists(run.path() + "/veltane-vno"));
    }
}

// Started from the build tree as a user starts it (no VNO_DATADIR, no datadir.ini), the program
// keeps its data in the user's data directory and writes nothing beside itself.
TEST(ProgramFile, TheBuildTreeProgramKeepsDataInTheUserDataDirectory)
{
    QTemporaryDir run;
    const QString besideProgram = QFileInfo(QStringLiteral(VNO_BINARY)).absolutePath();
    ASSERT_FALSE(QFileInfo::exists(besideProgram + "/datadir.ini"));
    const QDateTime before = QFileInfo(besideProgram).lastModified();
    VnoProcess vno(QString(), run.path());
    startAndEndInTheUserDataDirectory(vno);
    EXPECT_FALSE(QFileInfo::exists(besideProgram + "/vn.db"));
    EXPECT_EQ(QFileInfo(besideProgram).lastModified(), before);
}

// cmake --install into a prefix of the test's own: the program, its resources where it looks
// for them, the licence, the help pages, a desktop entry naming the installed program and the
// icon in the hicolor theme; the installed program starts with its data in the user's data
// directory.
TEST(ProgramFile, InstallTree)
{
    QTemporaryDir tmp;
    const QString prefix = tmp.path() + "/pre fix";
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(VNO_CMAKE_COMMAND),
        { "--install", QStringLiteral(VNO_BUILD_DIR), "--prefix", prefix });
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().constData();

    const QString program = prefix + "/bin/vno";
    EXPECT_TRUE(QFileInfo(program).isExecutable());
    const QString share = prefix + "/share/veltane/vno/";
    EXPECT_EQ(ResourceDirFor(FromPath(prefix + "/bin")), FromPath(share));
    for (const char *file : { "vno.defs.txt", "copying.txt", "gnupg.nls/user@example.com",
             "help/vno.htm", "help/vnhelp.htm", "help/html/options.htm", "icons/vno-256.png",
             "release.txt", "history.txt" })
        EXPECT_TRUE(QFileInfo(share + file).isFile()) << file;
    // A program run from the build tree has its release notes and history beside it.
    const QString besideProgram = QFileInfo(QStringLiteral(VNO_BINARY)).absolutePath();
    for (const char *file : { "release.txt", "history.txt" })
        EXPECT_TRUE(QFileInfo(besideProgram + "/" + file).isFile()) << file;
    EXPECT_FALSE(QFileInfo::exists(share + "desktop"));
    QFile licence(QStringLiteral(VNO_SOURCE_DIR "/LICENSE"));
    ASSERT_TRUE(licence.open(QIODevice::ReadOnly));
    QFile installed(share + "copying.txt");
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.readAll(), licence.readAll());

    // The icon in the theme, at the sizes desktops ask for.
    for (int size : { 16, 32, 48, 64, 128, 256 }) {
        const QImage icon(QStringLiteral("%1/share/icons/hicolor/%2x%2/apps/vno.png").arg(prefix).arg(size));
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
    }
    EXPECT_TRUE(QFileInfo(prefix + "/share/icons/hicolor/scalable/apps/vno.svg").isFile());

    // The desktop entry names the installed program (quoted: the prefix holds a blank).
    QFile entry(prefix + "/share/applications/vno.desktop");
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = entry.readAll().split('\n');
    EXPECT_EQ(lines.value(0), QByteArray("[Desktop Entry]"));
    for (const QByteArray &line :
        { QByteArray("Type=Application"), QByteArray("Name=Veltane Orb"),
            "Exec=\"" + QFile::encodeName(program) + "\"", QByteArray("Icon=vno"),
            QByteArray("Terminal=false"), QByteArray("Categories=Network;Email;") })
        EXPECT_TRUE(lines.contains(line)) << line.constData();

    // The installed program answers, and starts with its data in the user's data directory.
    QTemporaryDir run;
    VnoProcess version(QString(), run.path(), program);
    version.p.start(program, { "--version" });
    ASSERT_TRUE(version.finish());
    EXPECT_EQ(version.out, QByteArray("Veltane Orb  ") + VNO_VERSION + "\n");
    VnoProcess vno(QString(), run.path(), program);
    startAndEndInTheUserDataDirectory(vno);
    EXPECT_EQ(QDir(prefix + "/bin").entryList(QDir::Files), QStringList { "vno" });
}
