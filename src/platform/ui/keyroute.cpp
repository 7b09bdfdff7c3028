#include "keyroute.h"

#include "qtinternals.h"
#include "windowlist.h"
#include "xservertime.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <qguiapplication_platform.h>
#include <qpa/qwindowsysteminterface.h>
#include <QtGui/private/qguiapplication_p.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

constexpr const char *kNoEarlierKeys = "vnoTakesNoEarlierKeys";
constexpr const char *kByItself = "vnoOpensByItself";

// How many ended dialogs are remembered for the keys the server sent them while they held the
// keyboard (those arrive in the server's order, however late the program reads them).
constexpr std::size_t kEndedKept = 16;

int g_dropped = 0;
int g_byThemselves = 0;

// Overwrites a field so that the compiler keeps the writes although the object goes next.
template <typename T>
void wipeField(T &field)
{
    volatile unsigned char *p = reinterpret_cast<volatile unsigned char *>(&field);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = 0;
}

// A held copy of a key: its text is its own, and when the copy goes every field that tells
// which key it was (the text, the key, the scan code, the keysym, the modifiers) is overwritten
// (the text unless a widget it was given to shares it still: then that copy is the widget's).
class HeldKey : public QKeyEvent
{
public:
    explicit HeldKey(const QKeyEvent &key) : QKeyEvent(key)
    {
        const QString text = key.text();
        m_text = QString(text.constData(), text.size());
    }
    ~HeldKey() override
    {
        if (!m_text.isEmpty() && m_text.isDetached()) {
            volatile char16_t *d = reinterpret_cast<volatile char16_t *>(m_text.data());
            for (qsizetype i = 0; i < m_text.size(); ++i)
                d[i] = 0;
        }
        wipeField(m_key);
        wipeField(m_scanCode);
        wipeField(m_virtualKey);
        wipeField(m_nativeModifiers);
        wipeField(m_modState);
        wipeField(m_timeStamp);
        m_count = 0;
        m_autoRepeat = 0;
    }
};

xcb_connection_t *xcbConnection()
{
    auto *x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

bool isKey(QEvent::Type t)
{
    return t == QEvent::KeyPress || t == QEvent::KeyRelease || t == QEvent::ShortcutOverride;
}

// The window a modal dialog blocks: every window but the modal one showing on top (and the
// windows it owns).
bool blocked(const QWidget *window, const QWidget *ending = nullptr)
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || modal == ending || !modal->isVisible() || !window)
        return false;
    for (const QWidget *w = window; w; w = w->parentWidget() ? w->parentWidget()->window() : nullptr)
        if (w == modal)
            return false;
    return true;
}

QWidget *focusTarget(QWidget *window)
{
    if (!window)
        return nullptr;
    QWidget *w = window->window();
    return w->focusWidget() ? w->focusWidget() : w;
}

// A window of the program's own that holds the keyboard while a step waits for its next window:
// 1x1, off the screen, never blocked by a modal dialog (a tool tip's kind), never managed.
class Catcher : public QWindow
{
public:
    Catcher()
    {
        setFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        setGeometry(-20, -20, 1, 1);
    }
};

class KeyRoute : public QObject, public QAbstractNativeEventFilter
{
    struct Step;

public:
    KeyRoute()
    {
        qApp->installEventFilter(this);
        qApp->installNativeEventFilter(this);
    }
    ~KeyRoute() override
    {
        if (QCoreApplication *app = QCoreApplication::instance()) {
            app->removeNativeEventFilter(this);
            app->removeEventFilter(this);
        }
        delete m_catcher.data();
    }

    void beginStep()
    {
        Step s;
        s.id = ++m_stepIds;
        // The window the step returns to: the one the user was in when it began.
        s.returnTo = QApplication::activeWindow();
        m_steps.push_back(std::move(s));
    }

    // Once a step ends the keyboard rests on a window the user sees: the one the step returns
    // to, else the one it opened last that still shows; a window of the program that nobody
    // sees (the one that held the keyboard meanwhile, a hidden one) never keeps it. Where the
    // user went to another program meanwhile, the keyboard stays there.
    void endStep()
    {
        if (m_steps.empty())
            return;
        Step s = std::move(m_steps.back());
        m_steps.pop_back();
        g_dropped += int(s.held.size());
        s.held.clear();
        if (!m_steps.empty() && m_steps.back().awaiting)
            return;   // the outer step waits on
        QWidget *to = frontOf(s);
        if (!to) {
            // Nothing of the step shows: the keyboard leaves the program's unseen window for
            // no window at all (a lost key rather than one kept where nobody sees it).
            if (m_steps.empty())
                leaveUnseen();
            return;
        }
        if (!xcbConnection())
            return;   // the tests' offscreen screen: nobody types in another program
        // Keys the unseen window still gets were typed before the keyboard moved: they go there.
        m_catcherReturnsTo = to;
        if (focusUnseen() && takeFocus(to->windowHandle()))
            to->windowHandle()->requestActivate();
    }

    // The window a step leaves in front: the one it returns to, else the one it opened last
    // that the user sees, unblocked.
    QWidget *frontOf(const Step &s) const
    {
        if (seen(s.returnTo) && !blocked(s.returnTo))
            return s.returnTo;
        for (auto it = s.opened.rbegin(); it != s.opened.rend(); ++it)
            if (seen(*it) && !blocked(*it))
                return *it;
        return nullptr;
    }

    // A window the user sees: shown, on the screen, not minimized, not a transient popup.
    static bool seen(const QWidget *w)
    {
        if (!w || !w->isWindow() || !w->isVisible() || w->isMinimized()
            || w->testAttribute(Qt::WA_DontShowOnScreen) || w->windowType() == Qt::ToolTip
            || w->windowType() == Qt::Popup)
            return false;
        const QWindow *h = w->windowHandle();
        if (!h)
            return false;
        for (const QScreen *screen : QGuiApplication::screens())
            if (screen->geometry().intersects(w->frameGeometry()))
                return true;
        return false;
    }

    // Whether the X keyboard focus is on a window of the program's own that nobody sees (the
    // one that holds it while a step waits, or one hidden, unmapped or off the screen).
    bool focusUnseen() const
    {
        xcb_window_t focus = XCB_NONE;
        if (!serverFocus(focus) || !ours(focus))
            return false;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->internalWinId() && xcb_window_t(w->internalWinId()) == focus)
                return !seen(w);
        return true;   // a window of the toolkit's own (the catcher)
    }

    // No window of the program's is seen: the keyboard leaves an unseen one for none.
    void leaveUnseen()
    {
        xcb_connection_t *c = xcbConnection();
        if (!c)
            return;
        const xcb_timestamp_t time = serverTime();
        if (time == XCB_CURRENT_TIME || !focusUnseen())
            return;
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_NONE, XCB_NONE, time);
        xcb_flush(c);
    }

    void keysOfBlockedWindowsTo(QWidget *modal) { m_blockedTo = modal; }

    // The window a box of the program's stands above: the active one, else the one the user
    // sees that was shown last.
    QWidget *boxOwner() const
    {
        QWidget *active = QApplication::activeWindow();
        if (seen(active))
            return active;
        for (auto it = m_shownOrder.rbegin(); it != m_shownOrder.rend(); ++it)
            if (seen(*it))
                return *it;
        return nullptr;
    }

    void deliverKept(QWidget *aimed, std::vector<std::unique_ptr<QKeyEvent>> &keys)
    {
        if (keys.empty())
            return;
        if (!aimed || !aimed->isVisible() || blocked(aimed->window()) || stepWaits()) {
            g_dropped += int(keys.size());
            keys.clear();
            return;
        }
        for (std::unique_ptr<QKeyEvent> &key : keys)
            QCoreApplication::sendEvent(aimed, key.get());
        keys.clear();
    }

    bool eventFilter(QObject *watched, QEvent *e) override
    {
        const QEvent::Type t = e->type();
        if (!m_late.empty() && lateModalTakes(watched, e))
            return true;
        if (watched == m_catcher.data()) {
            if (isKey(t))
                return catcherKey(static_cast<QKeyEvent *>(e));
            return false;
        }
        if (t == QEvent::PlatformSurface && watched->isWindowType() && !m_modals.empty()
            && static_cast<QPlatformSurfaceEvent *>(e)->surfaceEventType()
                == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
            // An ended dialog's window goes: the keys the window system queued for it (read
            // from the server before the keyboard moved on) are read while it is there.
            auto *window = static_cast<QWindow *>(watched);
            for (const Modal &m : m_modals)
                if (m.closed && window->handle() && m.nativeId == quintptr(window->winId())) {
                    readQueuedKeys();
                    break;
                }
            return false;
        }
        if (t == QEvent::ApplicationStateChange && watched == qApp
            && QGuiApplication::applicationState() == Qt::ApplicationActive) {
            // The user came to the program: the box that blocks its windows is above them.
            if (QWidget *modal = QApplication::activeModalWidget(); modal && modal->isVisible())
                modal->raise();
            for (const Late &l : m_late)
                if (l.window && l.window->isVisible())
                    l.window->raise();
            return false;
        }
        if (!watched->isWidgetType())
            return false;
        auto *w = static_cast<QWidget *>(watched);
        switch (t) {
        case QEvent::Show:
            if (w->isWindow())
                shown(w);
            return false;
        case QEvent::Close:
            // A dialog's own end (done(), accept(), reject()) closes it before it hides; a close
            // the user asked for can still be refused, so that one waits for the hide.
            if (!e->spontaneous())
                if (Modal *m = find(w))
                    ending(*m);
            return false;
        case QEvent::Hide:
            if (w->isWindow())
                std::erase_if(m_late, [w](const Late &l) { return !l.window || l.window == w; });
            if (Modal *m = find(w)) {
                ending(*m);
                m->closed = true;
                settle();
            }
            return false;
        case QEvent::WindowActivate:
            // The keyboard came: a window shown as a late modal is modal to the toolkit from now
            // (every key that came before this reached its window already, in order).
            for (Late &l : m_late)
                if (l.window == w)
                    makeModal(l);
            return false;
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            return widgetKey(w, static_cast<QKeyEvent *>(e));
        default:
            return false;
        }
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        auto *e = static_cast<xcb_generic_event_t *>(message);
        switch (e->response_type & 0x7f) {
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            auto *b = reinterpret_cast<xcb_button_press_event_t *>(e);
            m_userTime = b->time;
            if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS)
                clicked(b->event);
            return false;
        }
        case XCB_MAP_NOTIFY:
            mapped(reinterpret_cast<xcb_map_notify_event_t *>(e)->window);
            return false;
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE:
            break;
        default:
            return false;
        }
        auto *key = reinterpret_cast<xcb_key_press_event_t *>(e);
        m_userTime = key->time;
        // A window manager may give the keyboard to a window the named modal window blocks as
        // that one comes up: the toolkit would drop what is typed there, typed for the modal.
        if (m_blockedTo && m_blockedTo->isVisible() && m_blockedTo->internalWinId())
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w != m_blockedTo && w->internalWinId()
                    && xcb_window_t(w->internalWinId()) == key->event && blocked(w)) {
                    readdress(key, xcb_window_t(m_blockedTo->internalWinId()));
                    break;
                }
        // The server's order of the keys, for the windows that wait for their map.
        m_recent[m_keySeq % kRecentKeys] = Recent{ ++m_keySeq, key->time, key->detail,
                                                  (e->response_type & 0x7f) == XCB_KEY_PRESS };
        // Keys the server sent to an ended dialog's window: it held the keyboard when they were
        // typed, however late they are read.
        for (const Modal &m : m_modals) {
            if (!m.closed || m.nativeId != key->event)
                continue;
            if (m.heldByStep) {
                // The step's keys wait on the program's own window for the next one; once
                // the step is over they were typed for a window that is gone.
                if (stepOf(m) && m_catcher && m_catcher->handle()) {
                    readdress(key, xcb_window_t(m_catcher->winId()));
                    return false;
                }
                ++g_dropped;
                return true;
            }
            if (m.under && m.under->isVisible() && !blocked(m.under) && !stepWaits()) {
                readdress(key, xcb_window_t(m.under->internalWinId()));
                return false;
            }
            // Typed for a window that is gone, and the window under it is blocked or gone.
            ++g_dropped;
            return true;
        }
        return false;
    }

private:
    struct Modal
    {
        QPointer<QWidget> dialog;
        QPointer<QWidget> under;   // the window that was active when it showed
        quintptr nativeId = 0;
        bool step = false;          // it showed during a step
        int stepId = 0;
        bool heldByStep = false;    // its end left the step waiting for the next window
        bool ended = false;         // the keyboard was handed on
        bool closed = false;
    };

    struct Step
    {
        int id = 0;
        QPointer<QWidget> returnTo;
        std::vector<QPointer<QWidget>> windows;
        std::vector<QPointer<QWidget>> opened;   // every window shown during it, in order
        bool awaiting = false;   // one of its windows ended; the next is not there yet
        QPointer<QWidget> next;  // the window that takes what waited
        std::vector<std::unique_ptr<QKeyEvent>> held;
    };

    // A modal window that is modal to the toolkit only once it has the keyboard (until then
    // the program blocks its other windows itself): a window that opens by itself, or a box.
    struct Late
    {
        QPointer<QWidget> window;
        xcb_window_t id = XCB_NONE;
        Qt::WindowModality modality = Qt::ApplicationModal;   // what its opener asked for
        bool byItself = false;
        bool box = false;
        bool mapped = false;
        quint64 mapSeq = 0;      // the last key the server sent before the window was mapped
        bool blocking = true;    // not yet modal to the toolkit
        QSet<quint32> pressed;   // keys pressed once it was mapped, turned to it
    };

    // A key as the server sent it, numbered in the server's order.
    struct Recent
    {
        quint64 seq = 0;
        quint32 time = 0;
        quint32 code = 0;
        bool press = false;
    };
    static constexpr std::size_t kRecentKeys = 256;

    Modal *find(QWidget *w)
    {
        for (Modal &m : m_modals)
            if (m.dialog == w)
                return &m;
        return nullptr;
    }

    Step *stepOf(const Modal &m)
    {
        for (Step &s : m_steps)
            if (s.id == m.stepId)
                return &s;
        return nullptr;
    }

    bool stepWaits() const { return !m_steps.empty() && m_steps.back().awaiting; }

    static void readdress(xcb_key_press_event_t *key, xcb_window_t to)
    {
        key->event = to;
        key->child = XCB_NONE;
    }

    // The X window that holds the keyboard now (XCB_NONE when unknown or not under X).
    static bool serverFocus(xcb_window_t &out)
    {
        xcb_connection_t *c = xcbConnection();
        if (!c)
            return false;
        xcb_get_input_focus_reply_t *r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        if (!r)
            return false;
        out = r->focus;
        std::free(r);
        return true;
    }

    bool ours(xcb_window_t id) const
    {
        if (id == XCB_NONE)
            return false;
        for (QWindow *w : QGuiApplication::allWindows())
            if (w->handle() && xcb_window_t(w->winId()) == id)
                return true;
        return false;
    }

    // The time the program takes the keyboard at: the server's time now (read before it asks who
    // holds the keyboard). A window manager gives the keyboard to a window at times of its own,
    // and gives it again to the window that has it, later than the user's last event here; a
    // request older than that is refused. Where the server's time cannot be read, the time of the
    // user's last event here.
    xcb_timestamp_t serverTime()
    {
        if (!m_clock)
            m_clock = std::make_unique<XServerClock>(xcbConnection());
        xcb_timestamp_t time = m_userTime;
        m_clock->now(&time);
        return time;
    }

    // Gives the keyboard to target, only when a window of the program holds it now: once the
    // keyboard went to another program after the time read, the server refuses the request. A
    // request the server refused while the keyboard stayed with the program (the window manager
    // gave it again to the program's window in between, or the server's clock stepped back a
    // moment) is made once more at a time read afresh. True when target has the keyboard.
    bool takeFocus(QWindow *target)
    {
        xcb_connection_t *c = xcbConnection();
        if (!target || !c)
            return false;
        const xcb_window_t to = xcb_window_t(target->winId());
        for (int attempt = 0; attempt < 2; ++attempt) {
            const xcb_timestamp_t time = serverTime();
            if (time == XCB_CURRENT_TIME)
                return false;
            xcb_window_t focus = XCB_NONE;
            if (!serverFocus(focus) || !ours(focus))
                return false;
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, to, time);
            if (serverFocus(focus) && focus == to)
                return true;
        }
        return false;
    }

    // The catcher is never the program's first window: the first one shown takes the start's
    // notice to the desktop (the startup id), and that is a window the user sees.
    QWindow *catcher()
    {
        if (!m_realShown)
            return nullptr;
        if (!m_catcher) {
            m_catcher = new Catcher;
            m_catcher->create();
        }
        if (!m_catcher->isVisible())
            m_catcher->show();
        return m_catcher;
    }

    void shown(QWidget *w)
    {
        // Forget windows whose native id a new window took, and the oldest ended ones.
        const quintptr id = w->internalWinId();
        std::erase_if(m_modals, [&](const Modal &m) {
            return m.dialog == w || (!m.closed && !m.dialog) || (id && m.nativeId == id);
        });
        while (std::count_if(m_modals.begin(), m_modals.end(), [](const Modal &m) { return m.closed; })
               > std::ptrdiff_t(kEndedKept)) {
            auto oldest = std::find_if(m_modals.begin(), m_modals.end(),
                                       [](const Modal &m) { return m.closed; });
            m_modals.erase(oldest);
        }
        const bool transient = w->inherits("QMenu") || w->windowType() == Qt::ToolTip
            || w->windowType() == Qt::Popup;
        if (!transient) {
            m_realShown = true;
            for (Step &s : m_steps)
                s.opened.push_back(w);
            std::erase_if(m_shownOrder, [w](const QPointer<QWidget> &each) { return !each || each == w; });
            m_shownOrder.push_back(w);
        }
        const bool byItself = g_byThemselves > 0 || w->property(kByItself).toBool();
        const bool box = w->property(kNoEarlierKeys).toBool();
        if (!transient && (byItself || box))
            showLate(w, byItself, box);

        if (!w->isModal())
            return;
        Modal m;
        m.dialog = w;
        m.nativeId = id;
        QWidget *under = QApplication::activeWindow();
        if (!under || under == w)
            under = w->parentWidget() ? w->parentWidget()->window() : nullptr;
        m.under = under;
        if (!m_steps.empty()) {
            Step &s = m_steps.back();
            m.step = true;
            m.stepId = s.id;
            s.windows.push_back(w);
            if (!s.returnTo)
                s.returnTo = under;
            if (s.awaiting) {
                s.awaiting = false;
                if (w->property(kNoEarlierKeys).toBool()) {
                    // Keys typed before a box showed would answer it: they were not for it.
                    g_dropped += int(s.held.size());
                    s.held.clear();
                } else {
                    s.next = w;
                    QTimer::singleShot(0, this, [this] { flushStep(); });
                }
            }
        }
        m_modals.push_back(m);
    }

    // A window that opens by itself shows without taking the keyboard, by the desktop's
    // standard means (the window manager is told the user did not ask for it). A modal window
    // would still ask for the keyboard once mapped, and a box would take at once what was typed
    // before anyone could see it: both show as plain windows that block the program's other
    // windows here, and become modal to the toolkit once they have the keyboard.
    void showLate(QWidget *w, bool byItself, bool box)
    {
        // Elsewhere than under X (the tests' offscreen screen) nobody types in another program.
        QWindow *h = w->windowHandle();
        if (!xcbConnection() || !h)
            return;
        if (byItself) {
            w->setAttribute(Qt::WA_ShowWithoutActivating, true);
            h->setProperty("_q_showWithoutActivating", true);
        }
        if (!w->isModal())
            return;
        Late l;
        l.window = w;
        l.id = xcb_window_t(w->internalWinId());
        l.modality = w->windowModality();
        l.byItself = byItself;
        l.box = box;
        h->setModality(Qt::NonModal);
        std::erase_if(m_late, [w](const Late &each) { return !each.window || each.window == w; });
        m_late.push_back(l);
    }

    // On the screen: a box the user's own step opened takes the keyboard as the toolkit would
    // give it to a modal window; from now on a key pressed answers it. A window that opened by
    // itself is modal to the toolkit from now on (which asks for no keyboard this late); a box
    // once it has the keyboard, as every key sent to the window under it before is read by then.
    void mapped(xcb_window_t id)
    {
        for (Late &l : m_late) {
            if (l.id != id || !l.window || l.mapped)
                continue;
            l.mapped = true;
            l.mapSeq = m_keySeq;
            // A window that opened by itself stays as it is until the user clicks it: modal to
            // the toolkit now, it would make the window that holds the keyboard a blocked one,
            // whose loss of the keyboard the toolkit hands on to the modal window (taking the
            // keyboard back from the program the user went to).
            if (!l.byItself && mayAskForKeyboard())
                if (QWindow *h = l.window->windowHandle())
                    h->requestActivate();
        }
    }

    // Whether the program may ask for the keyboard for a window of its own: through a window
    // manager (which decides by its own rules), or from the server itself only while a window
    // of the program, or nobody, holds it (it never moves the keyboard from another program).
    bool mayAskForKeyboard() const
    {
        xcb_connection_t *c = xcbConnection();
        if (!c)
            return true;
        static const char name[] = "_NET_SUPPORTING_WM_CHECK";
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(c,
            xcb_intern_atom(c, true, sizeof name - 1, name), nullptr);
        bool manager = false;
        if (atom && atom->atom != XCB_ATOM_NONE) {
            const xcb_setup_t *setup = xcb_get_setup(c);
            for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup); it.rem && !manager;
                 xcb_screen_next(&it)) {
                xcb_get_property_reply_t *p = xcb_get_property_reply(c,
                    xcb_get_property(c, false, it.data->root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
                    nullptr);
                manager = p && xcb_get_property_value_length(p) > 0;
                std::free(p);
            }
        }
        std::free(atom);
        if (manager)
            return true;
        xcb_window_t focus = XCB_NONE;
        if (!serverFocus(focus))
            return false;
        if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT || ours(focus))
            return true;
        for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem;
             xcb_screen_next(&it))
            if (it.data->root == focus)
                return true;
        return false;
    }

    void makeModal(Late &l)
    {
        if (!l.blocking || !l.window)
            return;
        QWindow *h = l.window->windowHandle();
        if (!h || !qtinternals::Usable())
            return;   // it goes on blocking the others itself
        h->setModality(l.modality);
        QGuiApplicationPrivate::showModalWindow(h);
        l.blocking = false;
    }

    // The user clicked a window that opened by itself, or a window of the program it blocks:
    // it takes the keyboard (the click is the user's own act in the program).
    void clicked(xcb_window_t id)
    {
        QWidget *clickedWindow = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->internalWinId() && xcb_window_t(w->internalWinId()) == id)
                clickedWindow = w;
        for (Late &l : m_late) {
            if (!l.window || !l.byItself || !l.window->isVisible())
                continue;
            if (l.id != id && !(l.blocking && clickedWindow && lateBlocks(l, clickedWindow)))
                continue;
            l.window->setAttribute(Qt::WA_ShowWithoutActivating, false);
            if (QWindow *h = l.window->windowHandle()) {
                h->setProperty("_q_showWithoutActivating", QVariant());
                h->requestActivate();
            }
            break;
        }
    }

    // Whether the late window blocks window (it is neither that window nor one of its owners).
    static bool lateBlocks(const Late &l, const QWidget *window)
    {
        for (const QWidget *w = window; w; w = w->parentWidget() ? w->parentWidget()->window() : nullptr)
            if (w == l.window)
                return false;
        return true;
    }

    // Where the server put a key among the others (0: not known, a key the server never sent).
    quint64 seqOf(const QKeyEvent *e) const
    {
        const bool press = e->type() != QEvent::KeyRelease;
        for (const Recent &r : m_recent)
            if (r.seq && r.time == quint32(e->timestamp()) && r.code == e->nativeScanCode()
                && r.press == press)
                return r.seq;
        return 0;
    }

    // Input for the program's other windows while a late modal window blocks them (not yet
    // modal to the toolkit): the mouse is kept from them, as a modal window would. A key pressed
    // before a box was mapped goes where it was typed; one pressed after it answers the box,
    // and its release goes with it. Every other key is dropped.
    bool lateModalTakes(QObject *watched, QEvent *e)
    {
        const QEvent::Type t = e->type();
        switch (t) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
            break;
        default:
            return false;
        }
        if (!watched->isWidgetType() || watched == m_catcher.data())
            return false;
        const QWidget *window = static_cast<QWidget *>(watched)->window();
        for (Late &l : m_late) {
            if (!l.blocking || !l.window || !l.window->isVisible() || !lateBlocks(l, window))
                continue;
            if (!isKey(t))
                return true;
            auto *key = static_cast<QKeyEvent *>(e);
            if (l.box) {
                const quint64 seq = seqOf(key);
                if (seq && (!l.mapped || seq <= l.mapSeq))
                    return false;   // typed before the box was there
                if (l.mapped && seq)
                    return toBox(l, key);
            }
            if (t != QEvent::ShortcutOverride)
                ++g_dropped;
            return true;
        }
        return false;
    }

    bool toBox(Late &l, QKeyEvent *key)
    {
        switch (key->type()) {
        case QEvent::ShortcutOverride:
            // The key comes as a key press, below.
            key->accept();
            return true;
        case QEvent::KeyPress:
            l.pressed.insert(key->nativeScanCode());
            break;
        default:
            // The release of a key pressed before the box showed (the menu's) answers nothing.
            if (!l.pressed.remove(key->nativeScanCode()))
                return true;
            break;
        }
        std::unique_ptr<QKeyEvent> copy = HeldKeyCopy(key);
        QCoreApplication::sendEvent(focusTarget(l.window), copy.get());
        return true;
    }

    // A modal window ends: the keyboard goes to the next window of its step (held on the
    // program's own window until it shows), else to the window under it; never taken from
    // another program.
    void ending(Modal &m)
    {
        if (m.ended)
            return;
        m.ended = true;
        if (!m.nativeId && m.dialog)
            m.nativeId = m.dialog->internalWinId();
        if (Step *s = m.step ? stepOf(m) : nullptr) {
            const bool another = std::any_of(s->windows.begin(), s->windows.end(),
                [&](const QPointer<QWidget> &w) { return w && w != m.dialog && w->isVisible(); });
            if (!another) {
                m.heldByStep = true;
                s->awaiting = true;
                s->next = nullptr;
                // Under X the keyboard waits on a window of the program's own (the server
                // would give it to nobody, or the window manager to the window under).
                if (xcbConnection())
                    takeFocus(catcher());
                return;
            }
        }
        QWidget *under = m.under;
        if (!under || !under->isVisible() || blocked(under, m.dialog) || stepWaits())
            return;
        if (takeFocus(under->windowHandle()))
            under->windowHandle()->requestActivate();
    }

    // The keys a step held go to its next window, in their order, before any key that comes
    // after them.
    void flushStep()
    {
        if (m_steps.empty())
            return;
        Step &s = m_steps.back();
        if (!s.next || !s.next->isVisible())
            return;
        // Each key to the widget that has the focus when it comes (a Tab moves it on); what
        // comes once the window has ended too waits again.
        QPointer<QWidget> next = s.next;
        std::vector<std::unique_ptr<QKeyEvent>> held = std::move(s.held);
        s.held.clear();
        for (std::unique_ptr<QKeyEvent> &key : held) {
            if (next && next->isVisible() && !stepWaits())
                QCoreApplication::sendEvent(focusTarget(next), key.get());
            else if (stepWaits())
                m_steps.back().held.push_back(std::move(key));
            else
                ++g_dropped;
        }
    }

    // A key for the next window of the innermost step, after the ones the step still holds.
    void toNext(QKeyEvent *e)
    {
        flushStep();
        if (stepWaits()) {
            m_steps.back().held.push_back(HeldKeyCopy(e));
            return;
        }
        QWidget *next = m_steps.empty() ? nullptr : m_steps.back().next.data();
        if (!next || !next->isVisible()) {
            ++g_dropped;
            return;
        }
        std::unique_ptr<QKeyEvent> copy = HeldKeyCopy(e);
        QCoreApplication::sendEvent(focusTarget(next), copy.get());
    }

    // Keys the window system had already queued for the ended dialog's window (typed while it
    // ended) are read now, while the dialog still lives: once it is gone the toolkit drops them.
    // Read here they take the way every key for an ended dialog takes.
    void readQueuedKeys()
    {
        if (m_reading)
            return;
        m_reading = true;
        QWindowSystemInterface::flushWindowSystemEvents(QEventLoop::AllEvents);
        m_reading = false;
    }

    // The same for the keys the server sent before it took the keyboard from the ended window:
    // a round trip makes sure every one of them is here, and they are read at once, with the
    // server's word that the keyboard moved (after which the toolkit sends on nothing to it).
    void settle()
    {
        xcb_connection_t *c = xcbConnection();
        if (m_reading || !c)
            return readQueuedKeys();
        xcb_window_t focus = XCB_NONE;
        serverFocus(focus);
        m_reading = true;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        m_reading = false;
        readQueuedKeys();
    }

    // A key for the window that held the keyboard while a step waited: every key it gets was
    // typed while it held the keyboard.
    bool catcherKey(QKeyEvent *e)
    {
        if (e->type() == QEvent::ShortcutOverride) {
            e->accept();
            return true;
        }
        if (stepWaits()) {
            m_steps.back().held.push_back(HeldKeyCopy(e));
            return true;
        }
        if (!m_steps.empty() && m_steps.back().next && m_steps.back().next->isVisible()) {
            toNext(e);
            return true;
        }
        if (m_steps.empty() && m_catcherReturnsTo && m_catcherReturnsTo->isVisible()
            && !blocked(m_catcherReturnsTo)) {
            std::unique_ptr<QKeyEvent> copy = HeldKeyCopy(e);
            QCoreApplication::sendEvent(focusTarget(m_catcherReturnsTo), copy.get());
            return true;
        }
        ++g_dropped;
        return true;
    }

    // A key the toolkit gives to a widget: held while a step waits; a key for an ended dialog
    // that lives on hidden (read from its window before the keyboard moved on) goes on.
    bool widgetKey(QWidget *w, QKeyEvent *e)
    {
        if (m_steps.empty() && m_modals.empty())
            return false;
        if (stepWaits()) {
            if (e->type() == QEvent::ShortcutOverride) {
                e->accept();
                return true;
            }
            m_steps.back().held.push_back(HeldKeyCopy(e));
            return true;
        }
        if (!m_steps.empty()) {
            Step &s = m_steps.back();
            if (!s.held.empty() && s.next && w->window() == s.next)
                flushStep();
        }
        QWidget *dialog = w->window();
        const Modal *m = nullptr;
        // Once its end has begun a dialog takes no more keys (what its end read is final).
        // A close its own handler refused leaves the dialog showing and in use: it keeps its keys.
        for (const Modal &each : m_modals)
            if (each.ended && each.dialog == dialog && (each.closed || !dialog->isVisible()))
                m = &each;
        if (!m)
            return false;
        if (e->type() == QEvent::ShortcutOverride) {
            // Nothing of the ended dialog answers it; the key comes as a key press.
            e->accept();
            return true;
        }
        if (m->heldByStep) {
            const Step *s = stepOf(*m);
            if (s && s == &m_steps.back() && s->next && s->next->isVisible()) {
                toNext(e);
                return true;
            }
            ++g_dropped;
            return true;
        }
        if (!m->under || !m->under->isVisible() || blocked(m->under)) {
            ++g_dropped;
            return true;
        }
        std::unique_ptr<QKeyEvent> copy = HeldKeyCopy(e);
        QCoreApplication::sendEvent(focusTarget(m->under), copy.get());
        return true;
    }

    std::vector<Modal> m_modals;
    std::vector<Step> m_steps;
    std::vector<Late> m_late;
    Recent m_recent[kRecentKeys];
    quint64 m_keySeq = 0;
    QPointer<QWindow> m_catcher;
    QPointer<QWidget> m_catcherReturnsTo;
    QPointer<QWidget> m_blockedTo;   // where keys for the windows it blocks go
    std::vector<QPointer<QWidget>> m_shownOrder;   // the program's windows, the last shown last
    xcb_timestamp_t m_userTime = XCB_CURRENT_TIME;
    std::unique_ptr<XServerClock> m_clock;
    int m_stepIds = 0;
    bool m_reading = false;
    bool m_realShown = false;
};

QPointer<KeyRoute> g_route;

KeyRoute *route()
{
    if (!g_route && qobject_cast<QApplication *>(QCoreApplication::instance())) {
        g_route = new KeyRoute;
        g_route->setParent(qApp);
    }
    return g_route.data();
}

void installRoute()
{
    route();
}

} // namespace

// Every program with windows routes its keys from its start.
Q_COREAPP_STARTUP_FUNCTION(installRoute)

KeyboardStep::KeyboardStep()
{
    if (KeyRoute *r = route())
        r->beginStep();
}

KeyboardStep::~KeyboardStep()
{
    if (g_route)
        g_route->endStep();
}

void TakesNoEarlierKeys(QWidget *window)
{
    if (window)
        window->setProperty(kNoEarlierKeys, true);
}

void DeliverKeptKeys(QWidget *aimedAt, std::vector<std::unique_ptr<QKeyEvent>> &keys)
{
    if (KeyRoute *r = route()) {
        r->deliverKept(aimedAt, keys);
        return;
    }
    g_dropped += int(keys.size());
    keys.clear();
}

std::unique_ptr<QKeyEvent> HeldKeyCopy(const QKeyEvent *key)
{
    return std::make_unique<HeldKey>(*key);
}

void OpensByItself(QWidget *window)
{
    if (window)
        window->setProperty(kByItself, true);
}

WindowsOpenByThemselves::WindowsOpenByThemselves()
{
    ++g_byThemselves;
}

WindowsOpenByThemselves::~WindowsOpenByThemselves()
{
    --g_byThemselves;
}

QWidget *BoxOwner()
{
    KeyRoute *r = route();
    return r ? r->boxOwner() : QApplication::activeWindow();
}

void KeysOfBlockedWindowsTo(QWidget *modal)
{
    if (KeyRoute *r = route())
        r->keysOfBlockedWindowsTo(modal);
}

void InstallKeyRoute()
{
    route();
}

int DroppedKeyCount()
{
    return g_dropped;
}

void HandKeyboardBackAfterDialogs()
{
    route();
}
