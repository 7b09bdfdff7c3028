#include "shell/global.h"
#include "application.h"
#include "mainwins.h"
#include "warmup.h"
#include "pgp/gpg2.h"
#include "platform/ipc/instance.h"
#include "platform/ui/events.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/threadicon.h"
#include "platform/ui/windowlist.h"
#include "store/dbs.h"
#include "store/vndbs.h"
#include "ui/composewins.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileInfo>
#include <QPointer>
#include <QIcon>
#include <QImage>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <utility>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalFds[2] = {-1, -1};

void onSignal(int)
{
    // The handler may interrupt any code between a failing call and its look at errno.
    const int savedErrno = errno;
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalFds[0], &b, 1);
    errno = savedErrno;
}

// SIGTERM, SIGINT and SIGHUP end the program in order (endOnSignal). The handlers go in before
// anything else starts; a signal waits in the pipe until an event loop runs.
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
    // A parent that started us with these signals blocked would keep a logout from us for good;
    // one already sent is taken now, and waits in the pipe for the first event loop.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

bool g_closing = false;
bool g_endWaitSaid = false;
QPointer<TVNOMainWin> g_mainWin;

// Open dialogs end as cancelled, and so does any dialog opened after the signal was taken (one
// a start-up step was about to open, or one its caller opens on the way out); once every modal
// loop has returned, the hidden main form closes: the session is committed while a failure can
// still be shown, and the program ends before a desktop's logout gives up on it. During
// start-up the cancelled dialog (welcome, entropy, passphrase, setup) ends the start-up itself.
void endOnSignal()
{
    SetApplicationTerminated(true);
    CancelDialogsAsTheyOpen(true);
    const QPointer<TVNOMainWin> mainWin = g_mainWin;
    if (!mainWin || g_closing) {
        // Still starting, or a further signal while closing: the dialogs end as cancelled.
        CancelModalDialogs();
        return;
    }
    if (CancelModalDialogs() > 0 || QApplication::activeModalWidget()) {
        // A dialog that does not end as cancelled holds the end up: said once, with its name,
        // so that a logout that waits can be traced to it.
        static QElapsedTimer waiting;
        if (!waiting.isValid())
            waiting.start();
        if (waiting.elapsed() > 2000 && !std::exchange(g_endWaitSaid, true))
            if (QWidget *w = QApplication::activeModalWidget())
                qCWarning(lcShell, "the end waits for the dialog %s",
                    qPrintable(w->objectName()));
        QTimer::singleShot(50, mainWin, [] { endOnSignal(); });
        return;
    }
    g_closing = true;
    // A failure of the final commit is shown to the user.
    CancelDialogsAsTheyOpen(false);
    mainWin->close();
    // The loop ends even when a window would refuse the application's quit.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
}

// The signals are taken from the moment the event loop (or a start-up dialog's) first runs.
void connectSignals()
{
    if (g_signalFds[1] < 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char buf[16];
        [[maybe_unused]] ssize_t n = ::read(g_signalFds[1], buf, sizeof buf);
        endOnSignal();
    });
}

// The program's icon goes on its windows once the first of them has been painted: reading it
// (finding the image readers, decoding the file), looking it up in the desktop's icon theme
// (which reads the theme's whole index) and handing its pixels to the window system take longer
// than drawing that window, and nothing drawn there needs it. The file is read only then, on a
// thread: beside other busy programs a process's threads share its time, and a read running
// beside the start-up's own work held the first window back. Windows shown later (dialogs,
// further compose windows) have it from the start.
class IconAfterFirstPaint : public QObject
{
public:
    IconAfterFirstPaint()
        : QObject(qApp)
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || !object->isWidgetType())
            return false;
        const auto *window = static_cast<QWidget *>(object);
        // The hidden main form is never on screen.
        if (!window->isWindow() || window->testAttribute(Qt::WA_DontShowOnScreen))
            return false;
        qApp->removeEventFilter(this);
        // After this paint has reached the screen.
        QTimer::singleShot(0, this, [this] {
            m_image = ReadImageOnThread(ToPath(GetIconFileName()));
            showWhenRead();
        });
        return false;
    }

private:
    // Asked for its pixels, the icon would wait for the read: it goes on once the read is done.
    void showWhenRead()
    {
        if (m_image.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            QTimer::singleShot(5, this, [this] { showWhenRead(); });
            return;
        }
        QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("vno"), IconShowingImage(m_image)));
        deleteLater();
    }

    std::shared_future<QImage> m_image;
};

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
    // --help and --version answer and end before anything starts (no display, no data).
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const AnsiString info = InfoOptionText(arguments);
    if (!info.isEmpty()) {
        std::fwrite(info.constData(), 1, size_t(info.size()), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    WMVNOMessage();

    AnsiString runtimeError;
    const AnsiString runtimeDir = ipc::RuntimeDir(&runtimeError);
    ipc::InstanceLock instanceLock;
    if (handOverToRunningInstance(instanceLock, runtimeDir)) {
        qCInfo(lcShell, "handed over to the running instance");
        return 0;
    }

    // The data directory as start-up will choose it (from the home directory as the application
    // object will give it; start-up chooses again and reports a failure): its database file is
    // read while the toolkit starts. The variables start-up sets for child programs are set now,
    // before any thread runs, so start-up finds them set and changes nothing a thread may be
    // reading.
    const DataDirChoice dirs
        = ChooseDataDirectories(FromPath(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath()));
    const bool environmentSet = SetChildEnvironment(dirs);
    // First of the threads: the file is the longest work before the first window.
    if (dirs.ok)
        PreloadDatabaseImage(DatabaseFileNameIn(dirs.dataDir));

    // Slow one-time set-ups of libraries start on threads while the toolkit comes up (not for a
    // start that only hands over to the running instance).
    LibraryWarmUp warmUp;

    // Start-up opens the first compose window through these.
    OpenComposeWindow = composewins::OpenComposeWindow;
    OpenComposeWindowWithMessage = composewins::OpenComposeWindowWithMessage;
    OpenComposeWindowBeforeDatabase = composewins::OpenComposeWindowBeforeDatabase;
    ComposeDatabaseOpened = composewins::DatabaseOpened;
    OpenNymMessage = composewins::OpenNymMessage;
    OpenReplyFromClipboard = composewins::OpenReplyFromClipboard;
    OpenRecoveredComposeMessages = composewins::OpenRecoveredMessages;
    KeepComposeRecoveryCopies = composewins::KeepRecoveryCopies;

    installSignalHandlers();
    // Secure Mode files are read and written through gpg.
    SetDefaultSecureModeCrypto(GPGSecureModeCrypto());
    TVnoApplication app(argc, argv);
    app.setApplicationName(QString::fromLatin1(APP_TITLE));
    app.setApplicationVersion(QString::fromLatin1(VNO_VERSION));
    new IconAfterFirstPaint();
    app.setQuitOnLastWindowClosed(false);
    // Unless they are set already, start-up sets the gpg and remailer variables of the
    // environment next. No thread started here may be reading it then (setenv may move the
    // table a reading thread is walking). Otherwise the threads go on beside start-up.
    if (!environmentSet)
        warmUp.Finish();
    // The first window (or the first box) uses fonts: the toolkit's own loading of fontconfig's
    // configuration must find the warm-up's done, not repeat it beside it.
    warmUp.FinishFonts();

    try {
        if (runtimeDir.isEmpty())
            qCWarning(lcShell, "no instance channel: %s", runtimeError.constData());

        connectSignals();
        // OpenSSL is set up once for the whole run, before any database opens (the warm-up
        // began it on a thread beside the toolkit's start): without it there is nothing to draw
        // the session's key from, and a set-up that failed leaves OpenSSL unfit for any use.
        if (!StartSessionRandom()) {
            std::fputs("vno: OpenSSL could not be set up (there may not be enough memory)\n",
                stderr);
            ShowCaptionBox(nullptr,
                "I can't start: OpenSSL and its random generator could not be set up (there may "
                "not be enough memory).   ",
                APP_TITLE, mtError, mbOK);
            return 1;
        }
        // The channel listens before the start-up runs: a second start while this one waits at
        // a start-up dialog (the Secure Mode passphrase) brings that dialog forward and ends at
        // once, instead of waiting for a channel that would open only after the dialog.
        ipc::InstanceServer server;
        if (instanceLock.held()) {
            AnsiString error;
            if (server.listen(runtimeDir + "vno.sock", &error))
                qCInfo(lcShell, "instance channel listening");
            else
                qCWarning(lcShell, "instance channel: %s", error.constData());
            QObject::connect(&server, &ipc::InstanceServer::requestReceived, qApp,
                [](quint32 kind, quint32 wParam, const QByteArray &payload, quint32 *result) {
                    if (g_mainWin)
                        g_mainWin->HandleInstanceRequest(kind, wParam, payload, result);
                    else
                        TVNOMainWin::HandleInstanceRequestWhileStarting(kind, wParam, result);
                });
        }
        TVNOMainWin mainWin;
        if (mainWin.StartupFailed()) {
            // Nothing to hand over to: a later start finds no channel and becomes the instance.
            server.close();
        } else {
            g_mainWin = &mainWin;
            // A signal taken while the start-up's dialogs were open ends the program now.
            if (ApplicationTerminated())
                QTimer::singleShot(0, &mainWin, [] { endOnSignal(); });
        }
        app.exec();
        server.close();
    } catch (const std::exception &e) {
        // A failure that ended the program is never an ordinary end: the caller learns of it.
        ShowCaptionBox(nullptr, e.what(), APP_TITLE, mtError, mbOK);
        return 1;
    } catch (...) {
        ShowCaptionBox(nullptr, "", APP_TITLE, mtError, mbOK);
        return 1;
    }
    return 0;
}
