#include "delay.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

namespace {

constexpr int kMaxDepth = 8;
int g_depth = 0;
bool g_terminated = false;

} // namespace

bool ApplicationTerminated()
{
    return g_terminated || QCoreApplication::closingDown() || !QCoreApplication::instance();
}

void SetApplicationTerminated(bool on)
{
    g_terminated = on;
}

int DelayDepth()
{
    return g_depth;
}

void Delay(unsigned ms)
{
    // Beyond the guard's depth a wait returns at once: processing events there could run the
    // same handler again and again, each one a level deeper.
    if (!QCoreApplication::instance() || g_depth >= kMaxDepth)
        return;
    ++g_depth;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (ms > 0 && !ApplicationTerminated()) {
        // A local loop that the timer (or the application quitting) ends: it sleeps in the
        // event dispatcher instead of spinning.
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired() && !ApplicationTerminated()) {
            QEventLoop loop;
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &loop,
                             &QEventLoop::quit);
            timer.start(int(qMax<qint64>(1, deadline.remainingTime())));
            if (loop.exec() != 0)
                break;   // the application's exit ended every loop
        }
    }
    --g_depth;
}

void WaitHoldingInput(const std::function<bool()> &done)
{
    const bool gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
    if (gui)
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    while (!done())
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (gui)
        QGuiApplication::restoreOverrideCursor();
    // The input that came meanwhile was read and put aside: nothing tells the event loop it is
    // there until the next event from the window system arrives, which may be long. Woken, the
    // loop hands it on at its next turn.
    if (QAbstractEventDispatcher *dispatcher = QCoreApplication::eventDispatcher())
        dispatcher->wakeUp();
}
