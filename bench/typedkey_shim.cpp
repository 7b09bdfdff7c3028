// Loaded into a program by typedkey_bench (LD_PRELOAD). As soon as the program's first window is
// mapped and exposed it types one key ("q") through the X server as a user would (xdotool, the
// window manager's focus deciding where it goes); once a text editor of the program has taken
// that key and the paint that shows it is done, it writes the monotonic clock, the editor's
// class and its window's caption to the descriptor named by VNO_BENCH_SHOWN_FD and ends the
// process at once (nothing after is measured, nothing is saved).

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace {

bool isEditor(QObject *object)
{
    return qobject_cast<QPlainTextEdit *>(object) || qobject_cast<QTextEdit *>(object);
}

class TypedKey : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Expose:
            if (!m_typed && object->isWindowType() && static_cast<QWindow *>(object)->isExposed()) {
                m_typed = true;
                // Typed the moment the window is there, as a user who starts typing at once.
                char prog[] = "xdotool", key[] = "key", q[] = "q";
                char *argv[] = { prog, key, q, nullptr };
                pid_t pid;
                posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ);
            }
            break;
        case QEvent::KeyPress:
            if (m_typed && !m_editor && isEditor(object)
                && static_cast<QKeyEvent *>(event)->text() == QLatin1String("q"))
                m_editor = static_cast<QWidget *>(object);
            break;
        case QEvent::Paint:
            if (m_editor && !m_reported && object->parent() == m_editor) {
                m_reported = true;
                const QByteArray what = QByteArray(m_editor->metaObject()->className()) + " \""
                    + m_editor->window()->windowTitle().toUtf8().left(200) + "\"";
                // Once the paint this event starts is done.
                QTimer::singleShot(0, [what] {
                    timespec ts;
                    clock_gettime(CLOCK_MONOTONIC, &ts);
                    char line[512];
                    const int n = std::snprintf(line, sizeof line, "%lld.%09ld 0 %s\n",
                        static_cast<long long>(ts.tv_sec), ts.tv_nsec, what.constData());
                    const int fd = std::atoi(qgetenv("VNO_BENCH_SHOWN_FD").constData());
                    [[maybe_unused]] ssize_t written = ::write(fd, line, size_t(n));
                    ::_exit(0);
                });
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    bool m_typed = false;
    bool m_reported = false;
    QWidget *m_editor = nullptr;
};

void install()
{
    if (qEnvironmentVariableIsSet("VNO_BENCH_SHOWN_FD"))
        QCoreApplication::instance()->installEventFilter(new TypedKey(QCoreApplication::instance()));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install)
