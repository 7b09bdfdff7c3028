// Loaded into the real program by test_sendkeys (LD_PRELOAD). It only looks and says, on
// stderr, what the test needs to find on the X server; it answers nothing and moves nothing:
//   "probe: window <objectName or class> <window id> mapped"  a window of the program is on
//          the screen (again after it went), its X window id as the server knows it
//   "probe: window <objectName or class> <window id> gone"    it left the screen
//   "probe: compose ready <window id>"  a compose window shows its first message (its start-up
//          is done: its caption names the message)
//   "probe: session ended"  the sending session's window offers Close (its session is over)
//   "probe: session says <line>"  each line the session's window adds
//   "probe: focus <objectName or class>"   the window the toolkit takes for the active one

#include <QAbstractButton>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QApplication>
#include <QGuiApplication>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

namespace {

void say(const QByteArray &line)
{
    std::fprintf(stderr, "probe: %s\n", line.constData());
    std::fflush(stderr);
}

QByteArray nameOf(const QObject *o)
{
    return o->objectName().isEmpty() ? QByteArray(o->metaObject()->className())
                                     : o->objectName().toUtf8();
}

void probeStart()
{
    auto *onScreen = new QHash<QWidget *, QPair<QByteArray, quintptr>>;
    // The windows said once: a compose window ready, a session ended.
    auto *ended = new QList<QPointer<QWidget>>;
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [onScreen, ended] {
        const QList<QWidget *> windows = QApplication::topLevelWidgets();
        for (auto it = onScreen->begin(); it != onScreen->end();) {
            QWidget *w = it.key();
            if (!windows.contains(w) || !w->isVisible() || !w->testAttribute(Qt::WA_Mapped)) {
                say("window " + it->first + " " + QByteArray::number(qulonglong(it->second)) + " gone");
                it = onScreen->erase(it);
            } else {
                ++it;
            }
        }
        for (QWidget *w : windows) {
            if (onScreen->contains(w) || !w->isVisible() || !w->testAttribute(Qt::WA_Mapped)
                || w->windowType() == Qt::ToolTip || w->windowType() == Qt::Popup)
                continue;
            const quintptr id = w->internalWinId();
            onScreen->insert(w, { nameOf(w), id });
            say("window " + nameOf(w) + " " + QByteArray::number(qulonglong(id)) + " mapped");
        }
        for (QWidget *w : windows) {
            if (w->inherits("TComposeWin") && w->isVisible() && onScreen->contains(w)
                && w->windowTitle().contains(QLatin1Char('{')) && !ended->contains(w)) {
                ended->append(w);
                say("compose ready " + QByteArray::number(qulonglong(w->internalWinId())));
            }
        }
        for (QWidget *w : windows) {
            if (w->objectName() != QLatin1String("SMTPDlg") || !w->isVisible() || ended->contains(w))
                continue;
            if (auto *d = w->findChild<QPlainTextEdit *>(QStringLiteral("Display"));
                d && !d->property("probed").toBool()) {
                d->setProperty("probed", true);
                QObject::connect(d->document(), &QTextDocument::blockCountChanged, d, [d] {
                    const QTextBlock last = d->document()->lastBlock().previous();
                    if (last.isValid())
                        say("session says " + last.text().toUtf8());
                });
            }
            auto *b = w->findChild<QAbstractButton *>(QStringLiteral("CancelBtn"));
            if (b && b->text() == QLatin1String("Close")) {
                ended->append(w);
                say("session ended");
            }
        }
    });
    timer->start();
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, [](QWindow *w) {
        if (w)
            say("focus " + nameOf(w));
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(probeStart)

// The program's children run as they would without the probe.
__attribute__((constructor)) static void keepProbeFromChildren()
{
    unsetenv("LD_PRELOAD");
}
