// Loaded into a program by startup_bench (LD_PRELOAD): once the program's first top-level window
// has been shown and painted, it writes the monotonic clock, the process's peak resident memory
// (kB), the window's class and its caption to the descriptor named by VNO_BENCH_SHOWN_FD, and ends the process at once (nothing after the
// first window is measured, and nothing is saved).

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

// VmHWM of /proc/self/status: the peak of this program alone (a spawned child's own peak
// would also count the parent's memory from before its exec).
long peakKB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

class FirstWindow : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (m_seen || event->type() != QEvent::Paint || !object->isWidgetType())
            return false;
        auto *w = static_cast<QWidget *>(object);
        // The program's hidden main form is never on screen.
        if (!w->isWindow() || w->testAttribute(Qt::WA_DontShowOnScreen))
            return false;
        m_seen = true;
        const QByteArray what = QByteArray(w->metaObject()->className()) + " \""
            + w->windowTitle().toUtf8() + "\"";
        // Reported once the paint that this event starts has been done.
        QTimer::singleShot(0, [what] {
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            char line[512];
            const int n = std::snprintf(line, sizeof line, "%lld.%09ld %ld %s\n",
                static_cast<long long>(ts.tv_sec), ts.tv_nsec, peakKB(), what.left(400).constData());
            const int fd = std::atoi(qgetenv("VNO_BENCH_SHOWN_FD").constData());
            [[maybe_unused]] ssize_t written = ::write(fd, line, size_t(n));
            ::_exit(0);
        });
        return false;
    }

private:
    bool m_seen = false;
};

void install()
{
    if (qEnvironmentVariableIsSet("VNO_BENCH_SHOWN_FD"))
        QCoreApplication::instance()->installEventFilter(new FirstWindow(QCoreApplication::instance()));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install)
