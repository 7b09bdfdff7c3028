#include "keyroute.h"

#include "windowlist.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <qguiapplication_platform.h>
#include <qpa/qwindowsysteminterface.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// How long after a window ended a key the server had already sent to it is still taken for one
// typed for it (every key on its way when it closed is read by then).
constexpr qint64 kKeysMs = 1000;

constexpr const char *kNoEarlierKeys = "vnoTakesNoEarlierKeys";

int g_dropped = 0;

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

    void endStep()
    {
        if (m_steps.empty())
            return;
        Step s = std::move(m_steps.back());
        m_steps.pop_back();
        g_dropped += int(s.held.size());
        s.held.clear();
        if (!s.awaiting)
            return;
        // Nothing came: the keyboard goes back where the step began, if the program still
        // holds it (on the window that held it meanwhile).
        QWidget *to = s.returnTo;
        if (!m_steps.empty() && m_steps.back().awaiting)
            return;   // the outer step waits on
        if (to && to->isVisible() && !blocked(to) && m_catcher) {
            m_catcherReturnsTo = to;
            m_catcherUntil = QDeadlineTimer(kKeysMs);
            takeFocus(to->windowHandle());
        }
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
            if (Modal *m = find(w)) {
                ending(*m);
                m->closed = true;
                m->keysUntil = QDeadlineTimer(kKeysMs);
                settle();
            }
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
                releaseQuiet(b->event);
            return false;
        }
        case XCB_FOCUS_IN: {
            // The user came to the program: a window that showed quietly may take the keyboard.
            auto *f = reinterpret_cast<xcb_focus_in_event_t *>(e);
            if (f->detail != XCB_NOTIFY_DETAIL_POINTER && ours(f->event))
                releaseQuiet(XCB_NONE);
            return false;
        }
        case XCB_MAP_NOTIFY: {
            // A window shown while another program holds the keyboard: the toolkit would take
            // the keyboard for it once mapped. It learns of the map when the user comes.
            auto *map = reinterpret_cast<xcb_map_notify_event_t *>(e);
            for (Quiet &q : m_quiet)
                if (!q.swallowed && q.id == map->window && q.window) {
                    q.swallowed = true;
                    return true;
                }
            return false;
        }
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE:
            break;
        default:
            return false;
        }
        auto *key = reinterpret_cast<xcb_key_press_event_t *>(e);
        m_userTime = key->time;
        // Keys the server sent to an ended dialog's window before the keyboard moved on.
        for (const Modal &m : m_modals) {
            if (!m.closed || m.nativeId != key->event || m.keysUntil.hasExpired())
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
        QDeadlineTimer keysUntil;
    };

    struct Step
    {
        int id = 0;
        QPointer<QWidget> returnTo;
        std::vector<QPointer<QWidget>> windows;
        bool awaiting = false;   // one of its windows ended; the next is not there yet
        QPointer<QWidget> next;  // the window that takes what waited
        std::vector<std::unique_ptr<QKeyEvent>> held;
    };

    struct Quiet
    {
        QPointer<QWidget> window;
        xcb_window_t id = XCB_NONE;
        bool swallowed = false;
    };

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

    // A window of another program holds the keyboard (not nobody, not the pointer's window, not
    // the root).
    bool otherHoldsKeyboard() const
    {
        xcb_window_t focus = XCB_NONE;
        if (!serverFocus(focus) || focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT
            || ours(focus))
            return false;
        xcb_connection_t *c = xcbConnection();
        if (const xcb_setup_t *setup = xcb_get_setup(c)) {
            for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup); it.rem;
                 xcb_screen_next(&it))
                if (it.data->root == focus)
                    return false;
        }
        // A window manager parks the keyboard on a window of its own, unmanaged, while no
        // window has it: nobody types there.
        xcb_get_window_attributes_reply_t *a = xcb_get_window_attributes_reply(
            c, xcb_get_window_attributes(c, focus), nullptr);
        if (!a)
            return false;
        const bool typing = a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect;
        std::free(a);
        return typing;
    }

    // Gives the keyboard to target, only when a window of the program holds it now, at the time
    // of the user's last event (a request older than the user's move to another program is
    // refused by the server).
    bool takeFocus(QWindow *target)
    {
        xcb_connection_t *c = xcbConnection();
        if (!target || !c || m_userTime == XCB_CURRENT_TIME)
            return false;
        xcb_window_t focus = XCB_NONE;
        if (!serverFocus(focus) || !ours(focus))
            return false;
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, xcb_window_t(target->winId()), m_userTime);
        xcb_flush(c);
        return true;
    }

    QWindow *catcher()
    {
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
        // Forget what ended long ago, and any window whose native id a new window took.
        const quintptr id = w->internalWinId();
        std::erase_if(m_modals, [&](const Modal &m) {
            return m.dialog == w || (m.closed && (m.keysUntil.hasExpired() || !m.dialog))
                || (!m.closed && !m.dialog) || (id && m.nativeId == id);
        });
        std::erase_if(m_quiet, [](const Quiet &q) { return !q.window || !q.window->isVisible(); });

        // A window the program opens while another program has the keyboard shows without
        // taking it: the window manager is told not to give it the keyboard, and the toolkit's
        // own request for a modal window waits until the user comes to the program.
        const bool stepNext = w->isModal() && stepWaits();
        if (!stepNext && !w->inherits("QMenu") && w->windowType() != Qt::ToolTip
            && w->windowType() != Qt::Popup && otherHoldsKeyboard()) {
            w->setAttribute(Qt::WA_ShowWithoutActivating, true);
            if (QWindow *h = w->windowHandle())
                h->setProperty("_q_showWithoutActivating", true);
            if (w->isModal())
                m_quiet.push_back(Quiet{w, xcb_window_t(w->internalWinId()), false});
        }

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

    // A modal window ends: the keyboard goes to the next window of its step (held on the
    // program's own window until it shows), else to the window under it; never taken from
    // another program.
    void ending(Modal &m)
    {
        if (m.ended)
            return;
        m.ended = true;
        m.keysUntil = QDeadlineTimer(kKeysMs);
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

    void flushStep()
    {
        if (m_steps.empty())
            return;
        Step &s = m_steps.back();
        if (!s.next || !s.next->isVisible()) {
            return;
        }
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

    // A key for the window that held the keyboard while a step waited.
    bool catcherKey(QKeyEvent *e)
    {
        if (e->type() == QEvent::ShortcutOverride) {
            e->accept();
            return true;
        }
        if (stepWaits()) {
            m_steps.back().held.emplace_back(static_cast<QKeyEvent *>(e->clone()));
            return true;
        }
        if (!m_steps.empty() && m_steps.back().next && m_steps.back().next->isVisible()) {
            flushStep();
            std::unique_ptr<QEvent> copy(e->clone());
            QCoreApplication::sendEvent(focusTarget(m_steps.back().next), copy.get());
            return true;
        }
        if (m_steps.empty() && m_catcherReturnsTo && m_catcherReturnsTo->isVisible()
            && !blocked(m_catcherReturnsTo) && !m_catcherUntil.hasExpired()) {
            std::unique_ptr<QEvent> copy(e->clone());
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
            m_steps.back().held.emplace_back(static_cast<QKeyEvent *>(e->clone()));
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
        QWidget *to = nullptr;
        if (m->keysUntil.hasExpired())
            to = nullptr;
        else if (m->heldByStep) {
            const Step *s = stepOf(*m);
            if (s && s->next && s->next->isVisible())
                to = focusTarget(s->next);
        } else if (m->under && m->under->isVisible() && !blocked(m->under))
            to = focusTarget(m->under);
        if (!to) {
            ++g_dropped;
            return true;
        }
        std::unique_ptr<QEvent> copy(e->clone());
        QCoreApplication::sendEvent(to, copy.get());
        return true;
    }

    // The user came to the program (a click on the window, or the keyboard came to one of its
    // windows): the windows that showed quietly are told they are mapped, and may take it.
    void releaseQuiet(xcb_window_t clicked)
    {
        if (m_quiet.empty())
            return;
        xcb_connection_t *c = xcbConnection();
        std::vector<Quiet> keep;
        for (Quiet &q : m_quiet) {
            if (!q.window || !q.window->isVisible())
                continue;
            if (clicked != XCB_NONE && clicked != q.id) {
                keep.push_back(q);
                continue;
            }
            q.window->setAttribute(Qt::WA_ShowWithoutActivating, false);
            if (QWindow *h = q.window->windowHandle())
                h->setProperty("_q_showWithoutActivating", QVariant());
            if (q.swallowed && c) {
                xcb_map_notify_event_t map;
                std::memset(&map, 0, sizeof map);
                map.response_type = XCB_MAP_NOTIFY;
                map.event = q.id;
                map.window = q.id;
                xcb_send_event(c, false, q.id, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                               reinterpret_cast<const char *>(&map));
                xcb_flush(c);
            }
        }
        m_quiet = std::move(keep);
    }

    std::vector<Modal> m_modals;
    std::vector<Step> m_steps;
    std::vector<Quiet> m_quiet;
    QPointer<QWindow> m_catcher;
    QPointer<QWidget> m_catcherReturnsTo;
    QDeadlineTimer m_catcherUntil;
    xcb_timestamp_t m_userTime = XCB_CURRENT_TIME;
    int m_stepIds = 0;
    bool m_reading = false;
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
