// The windows of the store's test programs are not painted in a ThreadSanitizer build.
//
// Qt paints a window's large fills, and converts its large images, in parts on the workers of its
// global thread pool, beside the thread that paints, and hands the parts over with its own locks
// and semaphores, which the sanitizer does not see (Qt is not built with it). The hand-overs are
// then reported as races between threads of Qt's, inside Qt Core and Qt Gui, without a function
// of Qt's to name them by: a suppression wide enough to cover them would cover our own threads'
// races inside Qt Core as well (see tsanraces.cpp). These programs test the store's threads, not
// what a window looks like: their windows (the salvage's progress window, the Secure Mode
// dialogs, the editors keys are typed into) still open, show, take keys and close as before, but
// nothing is painted into them, so Qt's pool never starts. No test of these programs reads a
// window's pixels.

#if defined(__SANITIZE_THREAD__)
#define VNO_TSAN_UNPAINTED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VNO_TSAN_UNPAINTED 1
#endif
#endif

#ifdef VNO_TSAN_UNPAINTED

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace {

// Turns the updates of each window off as it is shown, before it reaches the screen (its
// children, those added later included, follow it): neither an expose nor a repaint paints it.
class Unpainted : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (e->type() == QEvent::Show && watched->isWidgetType()) {
            auto *w = static_cast<QWidget *>(watched);
            if (w->isWindow() && w->updatesEnabled())
                w->setUpdatesEnabled(false);
        }
        return false;
    }
};

void installUnpainted()
{
    QCoreApplication::instance()->installEventFilter(new Unpainted);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(installUnpainted)

#endif
