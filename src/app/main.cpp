#include "shell/global.h"
#include "mainwins.h"
#include "pgp/gpg2.h"
#include "platform/ipc/instance.h"
#include "platform/ui/events.h"
#include "platform/ui/messagebox.h"

#include <QApplication>
#include <QSocketNotifier>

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

// SIGTERM, SIGINT and SIGHUP close the hidden main form, which ends the program in order. The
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

void connectSignalsTo(TVNOMainWin *mainWin)
{
    if (g_signalFds[1] < 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, mainWin);
    QObject::connect(notifier, &QSocketNotifier::activated, mainWin, [mainWin] {
        char buf[16];
        [[maybe_unused]] ssize_t n = ::read(g_signalFds[1], buf, sizeof buf);
        mainWin->close();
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
    WMVNOMessage();

    AnsiString runtimeError;
    const AnsiString runtimeDir = ipc::RuntimeDir(&runtimeError);
    ipc::InstanceLock instanceLock;
    if (handOverToRunningInstance(instanceLock, runtimeDir))
        return 0;

    installSignalHandlers();
    // Secure Mode files are read and written through gpg.
    SetDefaultSecureModeCrypto(GPGSecureModeCrypto());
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
