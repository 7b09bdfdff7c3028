#include "global.h"
#include "mainwins.h"
#include "platform/ipc/instance.h"
#include "platform/ui/events.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <exception>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalFds[2] = {-1, -1};

void onSignal(int)
{
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalFds[0], &b, 1);
}

// SIGTERM, SIGINT and SIGHUP end the program in order (endOnSignal). The
// handlers go in before anything else starts; a signal that comes before the main form exists
// waits in the pipe until it does.
void installSignalHandlers()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalFds) != 0)
        return;
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

bool g_closing = false;

// Open dialogs end as cancelled (and so do any that their callers open on the way out); once
// every modal loop has returned, the hidden main form closes: the session is committed while
// a failure can still be shown, and the program ends before a desktop's logout gives up on it.
void endOnSignal(const QPointer<TVNOMainWin> &mainWin)
{
    if (!mainWin)
        return;
    SetApplicationTerminated(true);
    if (g_closing) {
        // Another signal while closing: the close's own questions end as cancelled too.
        CancelModalDialogs();
        return;
    }
    if (CancelModalDialogs() > 0 || QApplication::activeModalWidget()) {
        QTimer::singleShot(50, mainWin, [mainWin] { endOnSignal(mainWin); });
        return;
    }
    g_closing = true;
    mainWin->close();
    // The loop ends even when a window would refuse the application's quit.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
}

void connectSignalsTo(TVNOMainWin *mainWin)
{
    if (g_signalFds[1] < 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, mainWin);
    QObject::connect(notifier, &QSocketNotifier::activated, mainWin, [mainWin] {
        char buf[16];
        [[maybe_unused]] ssize_t n = ::read(g_signalFds[1], buf, sizeof buf);
        endOnSignal(mainWin);
    });
}

// A later start hands over to the instance that holds the instance lock. True when the running
// instance took the request (this start then ends).
bool handOverToRunningInstance(ipc::InstanceLock &lock, const AnsiString &runtimeDir)
{
    if (runtimeDir.isEmpty() || lock.tryLock(runtimeDir))
        return false;
    // The running instance may still be starting: give it a moment to listen.
    for (int attempt = 0; attempt < 30; ++attempt) {
        quint32 answer = 0;
        const ipc::SendResult r = ipc::SendRequest(runtimeDir + "vno.sock", ipc::KindActivation,
                                                   1, QByteArray(), 3000, &answer);
        if (r == ipc::SendResult::Delivered)
            return true;
        if (r == ipc::SendResult::Failed)
            return false;
        if (lock.tryLock(runtimeDir))
            return false;   // it ended meanwhile: this start becomes the instance
        ::usleep(100 * 1000);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    DisableCoreDumps();
    WMVNOMessage();

    AnsiString runtimeError;
    const AnsiString runtimeDir = ipc::RuntimeDir(&runtimeError);
    ipc::InstanceLock instanceLock;
    if (handOverToRunningInstance(instanceLock, runtimeDir))
        return 0;

    installSignalHandlers();
    QApplication app(argc, argv);
    app.setApplicationName(QString::fromLatin1(APP_TITLE));
    app.setQuitOnLastWindowClosed(false);

    try {
        if (runtimeDir.isEmpty())
            qCWarning(lcShell, "no instance channel: %s", runtimeError.constData());

        TVNOMainWin mainWin;
        ipc::InstanceServer server;
        if (!mainWin.StartupFailed()) {
            connectSignalsTo(&mainWin);
            if (instanceLock.held()) {
                AnsiString error;
                if (server.listen(runtimeDir + "vno.sock", &error))
                    qCInfo(lcShell, "instance channel listening");
                else
                    qCWarning(lcShell, "instance channel: %s", error.constData());
                QObject::connect(&server, &ipc::InstanceServer::requestReceived, &mainWin,
                                 &TVNOMainWin::HandleInstanceRequest);
            }
        }
        app.exec();
        server.close();
    } catch (const std::exception &e) {
        ShowCaptionBox(nullptr, e.what(), APP_TITLE, mtError, mbOK);
    } catch (...) {
        ShowCaptionBox(nullptr, "", APP_TITLE, mtError, mbOK);
    }
    return 0;
}
