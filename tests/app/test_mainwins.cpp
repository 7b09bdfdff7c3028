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
#include <QTemporaryDir>

#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>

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
    VnoProcess(const QString &dataDir, const QString &runtimeDir) : dataDir(dataDir)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VNO_DATADIR", dataDir);
        env.insert("XDG_RUNTIME_DIR", runtimeDir);
        // Nothing of the user's own: home and XDG directories are the test's.
        env.insert("HOME", home.path());
        for (const char *xdg : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            env.insert(xdg, home.path() + "/" + xdg);
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_LOGGING_RULES", "vno.*.info=true");
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        // Should this test program die before its destructors run, the program dies with it.
        p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    }
    ~VnoProcess()
    {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
    void start(const QStringList &args = {})
    {
        prepareDataDir(dataDir);
        p.start(QStringLiteral(VNO_BINARY), args);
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
    QString dataDir;
    QTemporaryDir home;
    QProcess p;
    QByteArray out;
};

} // namespace

TEST(SingleInstance, SecondStartHandsOverAndExits)
{
    QTemporaryDir data, run;
    VnoProcess first(data.path(), run.path());
    first.start();
    ASSERT_TRUE(first.waitFor("instance channel listening")) << first.out.constData();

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
    EXPECT_TRUE(third.waitFor("instance channel listening")) << third.out.constData();
    third.p.terminate();
    ASSERT_TRUE(third.finish());
    EXPECT_EQ(third.p.exitCode(), 0);
}

// The running program without a compose window ("nowin"): requests and hand-overs through the
// real socket are taken, and it keeps running until it is told to end.
TEST(SingleInstance, RequestsAndHandOversReachTheRunningProgram)
{
    QTemporaryDir data, run;
    VnoProcess vno(data.path(), run.path());
    vno.start({"/nowin"});
    ASSERT_TRUE(vno.waitFor("instance channel listening")) << vno.out.constData();

    const AnsiString socket = FromPath(run.path()) + "/veltane-vno/vno.sock";
    struct Case { quint32 kind; quint32 wParam; QByteArray payload; quint32 answer; QByteArray log; };
    const Case cases[] = {
        {ipc::KindActivation, 5, {}, 1, "WMVNOMESSAGE 5"},
        {ipc::KindActivation, 3, {}, 1, "WMVNOMESSAGE 3"},
        {ipc::KindHandOver, 997, "text", 0, "hand-over of kind 997 refused"},
        {ipc::KindHandOver, 999, "Subject: hi\r\n\r\nbody\r\n", 1, "hand-over 999: no compose window"},
        {ipc::KindHandOver, 998, "Nym: joe", 1, "hand-over 998: no compose window"},
    };
    for (const Case &c : cases) {
        quint32 answer = 77;
        EXPECT_EQ(ipc::SendRequest(socket, c.kind, c.wParam, c.payload, 5000, &answer),
                  ipc::SendResult::Delivered);
        EXPECT_EQ(answer, c.answer) << c.log.constData();
        EXPECT_TRUE(vno.waitFor(c.log)) << vno.out.constData();
    }
    EXPECT_EQ(vno.p.state(), QProcess::Running);

    vno.p.terminate();
    ASSERT_TRUE(vno.finish());
    EXPECT_EQ(vno.p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(vno.p.exitCode(), 0);
    EXPECT_TRUE(vno.out.contains("closing"));
    EXPECT_TRUE(QFile::exists(data.path() + "/vn.db"));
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
