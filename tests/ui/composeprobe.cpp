// Loaded into the real program by test_composewins_program (LD_PRELOAD): once a compose window
// is on screen with its first message it reports its caption on stderr and closes it, as the user would.

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

void probeStart()
{
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            // Shown, and its start-up action has loaded a message.
            if (!w->inherits("TComposeWin") || !w->isVisible() || !w->windowTitle().contains('{'))
                continue;
            timer->stop();
            std::fprintf(stderr, "probe: compose window \"%s\"\n", qPrintable(w->windowTitle()));
            QTimer::singleShot(500, w, [w] {
                std::fprintf(stderr, "probe: closing it\n");
                w->close();
            });
            return;
        }
    });
    timer->start();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(probeStart)
