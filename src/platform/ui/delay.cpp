#include "delay.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

constexpr int kMaxDepth = 8;
int g_depth = 0;
bool g_terminated = false;

// After a wait that held user input back: the input that came meanwhile was read and put aside,
// and nothing tells the event loop it is there until the next event from the window system
// arrives, which may be long. Woken, the loop hands it on at its next turn.
void handOnHeldInput()
{
    if (QAbstractEventDispatcher *dispatcher = QCoreApplication::eventDispatcher())
        dispatcher->wakeUp();
}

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
    handOnHeldInput();
}

namespace {

// Ends its loop once the window it watches has been painted: at the next turn, after the
// painted picture has gone to the window system.
class PaintWatch : public QObject
{
public:
    PaintWatch(QWidget *window, QEventLoop *loop)
        : m_loop(loop)
    {
        window->installEventFilter(this);
    }
    bool painted = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !painted) {
            painted = true;
            QTimer::singleShot(0, m_loop, &QEventLoop::quit);
        }
        return false;
    }

private:
    QEventLoop *m_loop;
};

// Runs loop, user input held back, until it is quit, over() says so or the program is ending
// (looked at every 10 ms; the loop sleeps between); the input put aside is then handed on at the
// loop's next turn, as after WaitHoldingInput.
void runHoldingInput(QEventLoop &loop, const std::function<bool()> &over)
{
    ++g_depth;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (ApplicationTerminated() || over())
            loop.quit();
    });
    tick.start(10);
    if (!ApplicationTerminated() && !over())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    --g_depth;
    handOnHeldInput();
}

} // namespace

bool WaitForPaint(QWidget *window, unsigned ms)
{
    if (!window || !QCoreApplication::instance() || g_depth >= kMaxDepth || !window->isVisible()
        || window->isMinimized())
        return false;
    const QPointer<QWidget> watched(window);
    const QDeadlineTimer deadline(ms);
    QEventLoop loop;
    PaintWatch watch(window, &loop);
    runHoldingInput(loop, [&] { return deadline.hasExpired() || !watched || !watched->isVisible(); });
    return watch.painted;
}

void WaitHoldingInputIdly(const std::function<bool()> &done)
{
    if (!QCoreApplication::instance() || g_depth >= kMaxDepth)
        return;
    QEventLoop loop;
    runHoldingInput(loop, done);
}
