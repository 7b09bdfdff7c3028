// Loaded into a program by startup_bench (LD_PRELOAD): once the program's first top-level window
// has been shown and painted, it writes the monotonic clock, the process's peak resident memory
// (kB), the window's class and its caption to the descriptor named by VNO_BENCH_SHOWN_FD, and ends the process at once (nothing after the
// first window is measured, and nothing is saved). With VNO_BENCH_SETTLE_MS it lets the program
// run that long first and then writes a second line: resident and peak memory (kB) then.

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

// A field of /proc/self/status in kB: VmHWM is the peak of this program alone (a spawned
// child's own peak would also count the parent's memory from before its exec), VmRSS what it
// holds now.
long statusKB(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    return 0;
}

long peakKB()
{
    return statusKB("VmHWM");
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
            const int settle = qEnvironmentVariableIntValue("VNO_BENCH_SETTLE_MS");
            if (settle <= 0)
                ::_exit(0);
            QTimer::singleShot(settle, [fd] {
                char later[64];
                const int m = std::snprintf(later, sizeof later, "%ld %ld\n", statusKB("VmRSS"), peakKB());
                [[maybe_unused]] ssize_t w = ::write(fd, later, size_t(m));
                ::_exit(0);
            });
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
