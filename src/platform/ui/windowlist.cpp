#include "windowlist.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <memory>
#include <vector>

QList<QWidget *> *ComposeWindowList = nullptr;

namespace {

QPointer<QWidget> g_mainForm;
QPoint g_first;
QPoint g_next;

// The size a form will have when it is shown: one that was never sized takes the size its
// layout asks for (as showing it would), and no form is smaller than its minimum. A form its
// constructor sized is left as it is (its layout is not run before it is shown).
QSize showingSize(QWidget *form)
{
    if (!form->isVisible() && !form->testAttribute(Qt::WA_Resized))
        form->adjustSize();
    return form->size().expandedTo(form->minimumSize());
}

// rect moved (and, when larger, shrunk) so that it lies within avail.
QRect fitInside(const QRect &rect, const QRect &avail)
{
    QRect r = rect;
    r.setWidth(qMin(r.width(), avail.width()));
    r.setHeight(qMin(r.height(), avail.height()));
    const int left = qBound(avail.left(), r.left(), avail.left() + avail.width() - r.width());
    const int top = qBound(avail.top(), r.top(), avail.top() + avail.height() - r.height());
    r.moveTo(left, top);
    return r;
}

QSize screenSize(QWidget *form)
{
    QScreen *s = form->screen();
    if (!s)
        s = QGuiApplication::primaryScreen();
    return s ? s->geometry().size() : QSize(1024, 768);
}

} // namespace

QWidget *MainForm()
{
    return g_mainForm.data();
}

void SetMainForm(QWidget *form)
{
    g_mainForm = form;
}

void CascadeForm(QWidget *form)
{
    if (!ComposeWindowList) {
        ComposeWindowList = new QList<QWidget *>;
        ComposeWindowList->append(form);
        g_first = form->geometry().topLeft();
        g_next = g_first + QPoint(25, 25);
        return;
    }
    if (g_next.x() == 0) {
        QWidget *main = MainForm();
        g_first = (main ? main->geometry().topLeft() : QPoint(0, 0)) + QPoint(25, 25);
        g_next = g_first;
    } else {
        const QSize screen = screenSize(form);
        if (screen.height() - 25 < g_next.y() + form->height())
            g_next.setY(g_first.y());
        if (screen.width() - 25 < g_next.x() + form->width())
            g_next.setX(g_first.x());
    }
    form->setGeometry(QRect(g_next, form->size()));
    ComposeWindowList->append(form);
    g_next += QPoint(25, 25);
}

bool RemoveComposeWindow(QWidget *form)
{
    if (!ComposeWindowList)
        return false;
    ComposeWindowList->removeAll(form);
    if (!ComposeWindowList->isEmpty())
        return false;
    delete ComposeWindowList;
    ComposeWindowList = nullptr;
    if (QWidget *main = MainForm())
        main->close();
    return true;
}

void ResetComposeWindowList()
{
    delete ComposeWindowList;
    ComposeWindowList = nullptr;
    g_first = g_next = QPoint();
}

QWidget *FirstComposeWindow()
{
    return (ComposeWindowList && !ComposeWindowList->isEmpty()) ? ComposeWindowList->first() : nullptr;
}

void CenterOverForm(QWidget *form, QWidget *other)
{
    if (!form || !other)
        return;
    // Positions are those of the window's client area, as placements store them.
    const QSize size = showingSize(form);
    const QRect o = other->geometry();
    const int top = o.y() + (o.height() - size.height()) / 2;
    const int left = o.x() + (o.width() - size.width()) / 2;
    QRect placed(QPoint(left, top), size);
    // Over an owner near a screen edge the form still shows whole; one larger than the screen
    // shrinks to it when its layout lets it (a scrolled form on a small or scaled screen).
    if (QScreen *s = other->screen() ? other->screen() : QGuiApplication::primaryScreen()) {
        const QSize least = form->minimumSize().expandedTo(form->minimumSizeHint());
        const QRect avail = s->availableGeometry();
        if (least.width() <= avail.width() && least.height() <= avail.height())
            placed = fitInside(placed, avail);
    }
    form->setGeometry(placed);
}

void CenterOverOwner(QWidget *form)
{
    if (!form)
        return;
    QWidget *owner = form->parentWidget() ? form->parentWidget()->window() : nullptr;
    const bool ownerShown = owner && owner->isVisible() && !owner->testAttribute(Qt::WA_DontShowOnScreen);
    QScreen *screen = ownerShown ? owner->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect avail = screen->availableGeometry();
    if (ownerShown) {
        CenterOverForm(form, owner);
    } else {
        const QSize size = showingSize(form);
        form->setGeometry(QRect(QPoint(avail.x() + (avail.width() - size.width()) / 2,
                                    avail.y() + (avail.height() - size.height()) / 2),
            size));
    }
    // A dialog larger than a small owner near a screen edge still shows whole.
    form->setGeometry(fitInside(form->geometry(), avail));
}

QRect ClampToScreen(const QRect &rect)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return rect;
    QScreen *best = nullptr;
    qint64 bestArea = 0;
    for (QScreen *s : screens) {
        const QRect i = s->availableGeometry().intersected(rect);
        const qint64 area = qint64(i.width()) * i.height();
        if (area > bestArea) {
            bestArea = area;
            best = s;
        }
    }
    const QRect avail = (best ? best : QGuiApplication::primaryScreen())->availableGeometry();
    // Enough of the window shows (its top-left corner region) to grab and move it: keep it.
    if (best) {
        const QRect corner(rect.topLeft(), QSize(qMin(rect.width(), 100), qMin(rect.height(), 30)));
        if (avail.contains(corner))
            return rect;
    }
    return fitInside(rect, avail);
}

QList<QWidget *> ApplicationForms()
{
    QList<QWidget *> out;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isWindow() && !w->inherits("QMenu") && !w->inherits("QDesktopWidget"))
            out.append(w);
    return out;
}

namespace {

void cancelModal(QWidget *w)
{
    if (auto *dialog = qobject_cast<QDialog *>(w)) {
        dialog->reject();
        // A dialog whose Escape asks first, or refuses while it works, ends all the same.
        if (dialog->isVisible())
            dialog->done(QDialog::Rejected);
    } else {
        w->close();
    }
}

// Ends every modal window that shows from now on, as soon as its own loop runs (a dialog is
// shown before its exec() loop starts, so the end waits for the next turn of events).
class CancelAsTheyOpen : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Show || !watched->isWidgetType())
            return false;
        auto *w = static_cast<QWidget *>(watched);
        if (!w->isWindow() || !w->isModal())
            return false;
        QMetaObject::invokeMethod(
            w,
            [p = QPointer<QWidget>(w)] {
                if (p && p->isVisible())
                    cancelModal(p);
            },
            Qt::QueuedConnection);
        return false;
    }
};

QPointer<CancelAsTheyOpen> g_cancelAsTheyOpen;

} // namespace

int CancelModalDialogs()
{
    int ended = 0;
    while (QWidget *w = QApplication::activeModalWidget()) {
        cancelModal(w);
        if (QApplication::activeModalWidget() == w && w->isVisible())
            break;
        ++ended;
    }
    return ended;
}

void CancelDialogsAsTheyOpen(bool on)
{
    if (on == !g_cancelAsTheyOpen.isNull() || !qApp)
        return;
    if (on) {
        g_cancelAsTheyOpen = new CancelAsTheyOpen;
        g_cancelAsTheyOpen->setParent(qApp);
        qApp->installEventFilter(g_cancelAsTheyOpen);
    } else {
        delete g_cancelAsTheyOpen.data();
    }
}

bool CancellingDialogsAsTheyOpen()
{
    return !g_cancelAsTheyOpen.isNull();
}


// ---- the keyboard after a dialog ------------------------------------------------------------

namespace {

// When a modal window ends, the window that was active under it takes the keyboard back before
// the dialog leaves the screen, and keys typed for the dialog that it had no time to take (typed
// while it was closing) go to that window, in their order.
// Under X the server takes the focus from a window that is unmapped and gives it to the root
// window: without a window manager nobody gives it back (every key is lost until a click, unless
// the pointer happens to be over the window), and with one every key typed before the manager
// hands it back is lost. Keys the server had already sent to the dialog's window (typed while
// its end was at work) are dropped by the toolkit once that window has gone, or given to the
// hidden dialog while it lives on.
class KeyboardBackAfterDialogs : public QObject, public QAbstractNativeEventFilter
{
public:
    KeyboardBackAfterDialogs()
    {
        qApp->installEventFilter(this);
        qApp->installNativeEventFilter(this);
    }
    ~KeyboardBackAfterDialogs() override
    {
        // Gone with the application object, whose filters go with it.
        if (QCoreApplication *app = QCoreApplication::instance()) {
            app->removeNativeEventFilter(this);
            app->removeEventFilter(this);
        }
    }

    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (!watched->isWidgetType())
            return false;
        auto *w = static_cast<QWidget *>(watched);
        switch (e->type()) {
        case QEvent::Show:
            if (w->isWindow())
                shown(w);
            return false;
        case QEvent::Close:
            // A dialog's own end (done(), accept(), reject()) closes it before it hides; a close
            // the user asked for can still be refused, so that one waits for the hide.
            if (!e->spontaneous())
                if (Modal *m = find(w))
                    handBack(*m);
            return false;
        case QEvent::Hide:
            if (Modal *m = find(w)) {
                handBack(*m);
                m->closed = true;
                m->keysUntil = QDeadlineTimer(kKeysMs);
            }
            return false;
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            return forward(w, static_cast<QKeyEvent *>(e));
        default:
            return false;
        }
    }

    // Keys the server sent to an ended dialog's window before the keyboard went back: the toolkit
    // would drop them once the window is destroyed; they are addressed to the window that has
    // the keyboard now, and come there in their place among the keys typed after them.
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t" || m_modals.empty())
            return false;
        auto *e = static_cast<xcb_generic_event_t *>(message);
        const int type = e->response_type & 0x7f;
        if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
            return false;
        auto *key = reinterpret_cast<xcb_key_press_event_t *>(e);
        for (const Modal &m : m_modals)
            if (m.closed && m.gaveKeyboard && m.nativeId == key->event && m.under
                && m.under->isVisible() && !m.keysUntil.hasExpired()) {
                key->event = xcb_window_t(m.under->internalWinId());
                key->child = XCB_NONE;
                break;
            }
        return false;
    }

private:
    // Long enough for every key that was on its way when the dialog closed to be read.
    static constexpr qint64 kKeysMs = 5000;

    struct Modal
    {
        QPointer<QWidget> dialog;
        QPointer<QWidget> under;   // the window that was active when it showed
        quintptr nativeId = 0;
        bool handedBack = false;
        bool gaveKeyboard = false;   // the keyboard went to the window under it
        bool closed = false;
        QDeadlineTimer keysUntil;
    };

    Modal *find(QWidget *w)
    {
        for (Modal &m : m_modals)
            if (m.dialog == w)
                return &m;
        return nullptr;
    }

    void shown(QWidget *w)
    {
        // Forget what ended long ago, and any window whose native id a new window took.
        const quintptr id = w->internalWinId();
        std::erase_if(m_modals, [&](const Modal &m) {
            return m.dialog == w || (m.closed && (m.keysUntil.hasExpired() || !m.under))
                || (!m.closed && !m.dialog) || (id && m.nativeId == id);
        });
        if (!w->isModal())
            return;
        QWidget *under = QApplication::activeWindow();
        if (!under || under == w)
            under = w->parentWidget() ? w->parentWidget()->window() : nullptr;
        if (!under)
            return;
        Modal m;
        m.dialog = w;
        m.under = under;
        m.nativeId = id;
        m_modals.push_back(m);
    }

    // The window under the dialog takes the keyboard, while the dialog still holds it (never
    // taken from another program the user went on to).
    void handBack(Modal &m)
    {
        if (m.handedBack)
            return;
        m.handedBack = true;
        if (!m.nativeId && m.dialog)
            m.nativeId = m.dialog->internalWinId();
        QWidget *under = m.under;
        if (!under || !under->isVisible() || !m.dialog)
            return;
        QWindow *dialogWindow = m.dialog->windowHandle();
        if (!dialogWindow || QGuiApplication::focusWindow() != dialogWindow)
            return;
        QWindow *target = under->windowHandle();
        if (!target)
            return;
        // Set at once under X: with a window manager activation is only a request, and the keys
        // typed before the manager carries it out would go nowhere once the dialog is unmapped.
        // The program holds the keyboard (the dialog has it) and gives it to its own window.
        if (auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
            if (xcb_connection_t *c = x11->connection()) {
                xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, xcb_window_t(target->winId()),
                                    XCB_CURRENT_TIME);
                xcb_flush(c);
            }
        target->requestActivate();
        m.gaveKeyboard = true;
    }

    // A key the toolkit gives to an ended dialog that lives on hidden (it read the key from the
    // dialog's window before the keyboard went back) goes to the focus widget of the window
    // under it, at once, so that it comes before the keys typed after it.
    bool forward(QWidget *w, QKeyEvent *e)
    {
        if (m_modals.empty())
            return false;
        QWidget *dialog = w->window();
        const Modal *m = nullptr;
        for (const Modal &each : m_modals)
            if (each.closed && each.gaveKeyboard && each.dialog == dialog && !dialog->isVisible())
                m = &each;
        if (!m || !m->under || !m->under->isVisible() || m->keysUntil.hasExpired())
            return false;
        if (e->type() == QEvent::ShortcutOverride) {
            // Nothing of the ended dialog answers it; the key comes as a key press.
            e->accept();
            return true;
        }
        QWidget *to = m->under->focusWidget() ? m->under->focusWidget() : m->under.data();
        std::unique_ptr<QEvent> copy(e->clone());
        QCoreApplication::sendEvent(to, copy.get());
        return true;
    }

    std::vector<Modal> m_modals;
};

QPointer<KeyboardBackAfterDialogs> g_keyboardBack;

void installKeyboardBack()
{
    if (!g_keyboardBack && qobject_cast<QApplication *>(QCoreApplication::instance())) {
        g_keyboardBack = new KeyboardBackAfterDialogs;
        g_keyboardBack->setParent(qApp);
    }
}

} // namespace

// Every program with windows hands the keyboard back after its dialogs from its start.
Q_COREAPP_STARTUP_FUNCTION(installKeyboardBack)

void HandKeyboardBackAfterDialogs()
{
    installKeyboardBack();
}
