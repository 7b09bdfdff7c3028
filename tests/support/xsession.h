#pragma once

// A private X server (Xvfb picks a free display itself), with a window manager when asked, for
// the tests that type with real X events (xdotool) into helper programs.

#include <QByteArray>
#include <QList>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/testutil.h"

namespace vnotest {

// An atom of the server; none when it could not be had.
inline xcb_atom_t XAtom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c,
        xcb_intern_atom(c, 0, uint16_t(qstrlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// The 32-bit items of a window's property (a CARDINAL or WINDOW list, any type); none when the
// window or the property is missing.
inline QList<quint32> XProperty32(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property)
{
    QList<quint32> out;
    xcb_get_property_reply_t *r = xcb_get_property_reply(c,
        xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    if (r && r->format == 32) {
        const auto *v = static_cast<const quint32 *>(xcb_get_property_value(r));
        for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i)
            out.append(v[i]);
    }
    std::free(r);
    return out;
}

// A window's title (_NET_WM_NAME); empty when the window or the title is missing.
inline QByteArray XWindowTitle(xcb_connection_t *c, xcb_window_t w)
{
    xcb_get_property_reply_t *r = xcb_get_property_reply(c,
        xcb_get_property(c, 0, w, XAtom(c, "_NET_WM_NAME"), XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
        nullptr);
    QByteArray out;
    if (r && r->format == 8)
        out = QByteArray(static_cast<const char *>(xcb_get_property_value(r)),
            xcb_get_property_value_length(r));
    std::free(r);
    return out;
}

// The windows the window manager manages for the process pid, mapped or not: those of its client
// list (on root) whose _NET_WM_PID is pid.
inline QList<xcb_window_t> ManagedWindowsOf(xcb_connection_t *c, xcb_window_t root, quint32 pid)
{
    const xcb_atom_t clients = XAtom(c, "_NET_CLIENT_LIST");
    const xcb_atom_t owner = XAtom(c, "_NET_WM_PID");
    QList<xcb_window_t> out;
    for (quint32 w : XProperty32(c, root, clients)) {
        const QList<quint32> pids = XProperty32(c, w, owner);
        if (!pids.isEmpty() && pids.first() == pid)
            out.append(xcb_window_t(w));
    }
    return out;
}

class XSession
{
public:
    // With windowManager, openbox runs on the server (the session is not usable without it).
    explicit XSession(bool windowManager = false)
    {
        // Each program missing is named (and fails the test where all are installed).
        QStringList tools { QStringLiteral("Xvfb"), QStringLiteral("xdotool") };
        if (windowManager)
            tools << QStringLiteral("openbox");
        bool present = true;
        for (const QString &tool : tools)
            present = requireTool(tool) && present;
        if (!present)
            return;
        // Servers started at the same moment by other tests may take the display number this
        // one chose: it tries again.
        for (int attempt = 0; attempt < 3 && m_display.isEmpty(); ++attempt) {
            stop();
            start(windowManager);
        }
    }
    ~XSession() { stop(); }
    XSession(const XSession &) = delete;
    XSession &operator=(const XSession &) = delete;

    // Empty when the server (or its window manager) could not be had.
    QString display() const { return m_display; }
    QProcessEnvironment environment() const { return m_env; }

private:
    void stop()
    {
        for (QProcess *p : { &m_wm, &m_server }) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->terminate();
            if (!p->waitForFinished(10000)) {
                p->kill();
                p->waitForFinished();
            }
        }
    }

    void start(bool windowManager)
    {
        // Without auto-repeat: a key is pressed as often as the test presses it. A typist held
        // between a key's press and its release longer than the server's repeat delay (a busy
        // machine) would else have the server press the key again by itself, for whichever
        // window holds the keyboard by then.
        m_server.start(QStringLiteral("Xvfb"),
            { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
              QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
              QStringLiteral("1024x768x24"), QStringLiteral("-r") });
        if (!m_server.waitForStarted(10000))
            return;
        QByteArray out;
        QDeadlineTimer deadline(30000);
        while (!out.contains('\n') && !deadline.hasExpired()
               && m_server.state() == QProcess::Running) {
            m_server.waitForReadyRead(100);
            out += m_server.readAllStandardOutput();
        }
        if (!out.contains('\n'))
            return;
        const QString display = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("DISPLAY", display);
        m_env.insert("QT_QPA_PLATFORM", "xcb");
        m_env.remove("WAYLAND_DISPLAY");
        if (windowManager) {
            m_wm.setProcessEnvironment(m_env);
            m_wm.start(QStringLiteral("openbox"), { QStringLiteral("--sm-disable") });
            if (!m_wm.waitForStarted(10000))
                return;
            // Ready once it names its check window on the root window and that window exists
            // and names itself: the manager then manages every window mapped after it. A test
            // starts its programs only then, however slow the machine.
            if (!windowManagerReady(display, 30000))
                return;
        }
        m_display = display;
    }

public:
    // Runs a program on the server to its end (30 s at most); its standard output.
    QByteArray run(const QStringList &command, int *exitCode = nullptr) const
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.start(command.first(), command.mid(1));
        const bool done = p.waitForStarted(10000) && p.waitForFinished(30000);
        if (exitCode)
            *exitCode = done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return p.readAllStandardOutput();
    }

    // Whether the window shows something drawn: its pixels, read from the server, are not all
    // one colour (a window mapped but never drawn is one flat rectangle). Waits up to ms.
    bool drawn(quint64 window, int ms = 10000) const
    {
        xcb_connection_t *c = xcb_connect(m_display.toLatin1().constData(), nullptr);
        if (!c || xcb_connection_has_error(c)) {
            if (c)
                xcb_disconnect(c);
            return false;
        }
        bool seen = false;
        QDeadlineTimer deadline(ms);
        while (!seen) {
            seen = manyColours(c, xcb_window_t(window));
            if (seen || deadline.hasExpired())
                break;
            QThread::msleep(20);
        }
        xcb_disconnect(c);
        return seen;
    }

    // Where the X keyboard focus rests when it rests on a window of the process pid that nobody
    // sees: unmapped, off the screen, or a speck of a window (a 1x1 one); empty when it rests on
    // a window the user sees, on no window at all (none, the root: a key then reaches nobody's
    // hidden window) or on a window of another client (the window manager's own when nothing
    // has the keyboard). A window is the process's when its _NET_WM_PID says so.
    QString unseenFocus(quint32 pid) const
    {
        xcb_connection_t *c = xcb_connect(m_display.toLatin1().constData(), nullptr);
        if (!c || xcb_connection_has_error(c)) {
            if (c)
                xcb_disconnect(c);
            return QStringLiteral("no connection to the server");
        }
        QString problem;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_get_input_focus_reply_t *f = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        const xcb_window_t focus = f ? f->focus : xcb_window_t(XCB_NONE);
        std::free(f);
        const QList<quint32> owner = focus != XCB_NONE && focus != XCB_INPUT_FOCUS_POINTER_ROOT
            ? XProperty32(c, focus, XAtom(c, "_NET_WM_PID")) : QList<quint32>();
        if (!owner.isEmpty() && owner.first() == pid) {
            const QString name = QStringLiteral("window 0x%1 of process %2").arg(focus, 0, 16).arg(pid);
            xcb_get_window_attributes_reply_t *a = xcb_get_window_attributes_reply(c,
                xcb_get_window_attributes(c, focus), nullptr);
            xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, focus), nullptr);
            xcb_translate_coordinates_reply_t *t = xcb_translate_coordinates_reply(c,
                xcb_translate_coordinates(c, focus, screen->root, 0, 0), nullptr);
            if (!a || !g || !t)
                problem = name + QStringLiteral(" is gone");
            else if (a->map_state != XCB_MAP_STATE_VIEWABLE)
                problem = name + QStringLiteral(" is not mapped");
            else if (g->width <= 1 || g->height <= 1)
                problem = name + QStringLiteral(" is %1x%2").arg(g->width).arg(g->height);
            else if (t->dst_x + g->width <= 0 || t->dst_y + g->height <= 0
                     || t->dst_x >= screen->width_in_pixels || t->dst_y >= screen->height_in_pixels)
                problem = name + QStringLiteral(" is off the screen at %1,%2").arg(t->dst_x).arg(t->dst_y);
            std::free(a);
            std::free(g);
            std::free(t);
        }
        xcb_disconnect(c);
        return problem;
    }

    // Once the program's steps have ended (XProgram calls it then): the test fails when the
    // keyboard rests on a window of the process pid that nobody sees (given up to ms to settle,
    // as the window manager moves it).
    void expectFocusOnASeenWindow(quint32 pid, int ms = 10000) const
    {
        QString problem = unseenFocus(pid);
        QDeadlineTimer deadline(ms);
        while (!problem.isEmpty() && !deadline.hasExpired()) {
            QThread::msleep(20);
            problem = unseenFocus(pid);
        }
        EXPECT_TRUE(problem.isEmpty()) << "once the steps ended the keyboard rests where nobody "
                                          "sees it: " << problem.toStdString();
    }

private:
    // Whether the window manager is up on the display, waiting up to ms.
    bool windowManagerReady(const QString &display, int ms) const
    {
        xcb_connection_t *c = xcb_connect(display.toLatin1().constData(), nullptr);
        bool ready = false;
        if (c && !xcb_connection_has_error(c)) {
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            const xcb_atom_t check = XAtom(c, "_NET_SUPPORTING_WM_CHECK");
            QDeadlineTimer deadline(ms);
            while (!ready && check != XCB_ATOM_NONE && !deadline.hasExpired()
                   && m_wm.state() == QProcess::Running) {
                const xcb_window_t named = windowProperty(c, root, check);
                // The check window names itself; a window gone (a manager that died or is
                // starting again) gives no answer.
                ready = named != XCB_WINDOW_NONE && windowProperty(c, named, check) == named;
                if (!ready)
                    QThread::msleep(20);
            }
            // The check names the manager before it has taken over every window of its start: a
            // window mapped in that moment is left unmapped and unmanaged. Ready once a window of
            // the test's own, mapped now, is taken into a frame of the manager's and shown.
            if (ready)
                ready = managesAWindowMappedNow(c, root, deadline);
        }
        if (c)
            xcb_disconnect(c);
        return ready;
    }

    // A map request the manager got while it was still starting is never answered: a probe not
    // framed within a second is taken down and another mapped.
    bool managesAWindowMappedNow(xcb_connection_t *c, xcb_window_t root,
                                 const QDeadlineTimer &deadline) const
    {
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        bool managed = false;
        while (!managed && !deadline.hasExpired() && m_wm.state() == QProcess::Running) {
            const xcb_window_t probe = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 10, 10, 0,
                XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            xcb_map_window(c, probe);
            xcb_flush(c);
            QDeadlineTimer tryDeadline(1000);
            while (!managed && !tryDeadline.hasExpired() && !deadline.hasExpired()) {
                xcb_query_tree_reply_t *tree
                    = xcb_query_tree_reply(c, xcb_query_tree(c, probe), nullptr);
                xcb_get_window_attributes_reply_t *a = xcb_get_window_attributes_reply(c,
                    xcb_get_window_attributes(c, probe), nullptr);
                managed = tree && tree->parent != root && a
                    && a->map_state == XCB_MAP_STATE_VIEWABLE;
                std::free(tree);
                std::free(a);
                if (!managed)
                    QThread::msleep(20);
            }
            xcb_destroy_window(c, probe);
            xcb_flush(c);
        }
        return managed;
    }

    // A WINDOW property's value; none when the window or the property is missing.
    static xcb_window_t windowProperty(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property)
    {
        xcb_get_property_reply_t *r = xcb_get_property_reply(c,
            xcb_get_property(c, 0, w, property, XCB_ATOM_WINDOW, 0, 1), nullptr);
        xcb_window_t value = XCB_WINDOW_NONE;
        if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
            value = *static_cast<const xcb_window_t *>(xcb_get_property_value(r));
        std::free(r);
        return value;
    }

    static bool manyColours(xcb_connection_t *c, xcb_window_t window)
    {
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        if (!g)
            return false;
        const quint16 w = g->width, h = g->height;
        std::free(g);
        xcb_get_image_reply_t *img = xcb_get_image_reply(c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, w, h, ~0u), nullptr);
        if (!img)
            return false;   // not viewable
        const int n = xcb_get_image_data_length(img) / 4;
        const auto *px = reinterpret_cast<const quint32 *>(xcb_get_image_data(img));
        bool many = false;
        for (int i = 1; i < n && !many; ++i)
            many = (px[i] & 0xffffff) != (px[0] & 0xffffff);
        std::free(img);
        return many;
    }

    QProcess m_server;
    QProcess m_wm;
    QString m_display;
    QProcessEnvironment m_env;
};

// A program of the test's on the session's server (a QProcess that runs there). Once its steps
// have ended the keyboard must rest on a window the user sees, or on none of the program's: the
// handle checks it when the program ends by it (end(), or the handle going at the end of the
// test), and whenever the test says the steps have ended (stepsEnded()). A program that has
// ended already is not looked at, nor is one of a test that failed already. end() kills the
// program; end(ms) first closes its standard input and gives it ms to end by itself.
class XProgram : public QProcess
{
public:
    explicit XProgram(const XSession &x) : m_x(x) { setProcessEnvironment(x.environment()); }
    ~XProgram() override { end(); }
    XProgram(const XProgram &) = delete;
    XProgram &operator=(const XProgram &) = delete;

    void stepsEnded() const
    {
        if (state() == QProcess::Running && !::testing::Test::HasFailure())
            m_x.expectFocusOnASeenWindow(quint32(processId()));
    }

    void end(int ms = 0)
    {
        if (state() == QProcess::NotRunning)
            return;
        stepsEnded();
        if (ms > 0) {
            closeWriteChannel();
            if (waitForFinished(ms))
                return;
        }
        kill();
        waitForFinished(30000);
    }

private:
    const XSession &m_x;
};

// Another program the user works in (a terminal, say): a window of its own connection that
// holds the keyboard when asked and counts the key presses the server sends it. It also reads
// the server's view: the focus, the active window, the windows of a process and their titles.
// Its window stands at (x, y), out of the way of the program's first window unless asked.
class OtherClient
{
public:
    explicit OtherClient(const QString &display, int x = 600, int y = 400)
        : m_c(xcb_connect(display.toLocal8Bit().constData(), nullptr))
    {
        if (xcb_connection_has_error(m_c))
            return;
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_root = screen->root;
        m_window = xcb_generate_id(m_c);
        const uint32_t values[] = { screen->white_pixel,
            XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE };
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, m_root, int16_t(x), int16_t(y),
            300, 200, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
            XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        const char title[] = "terminal";
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NAME,
            XCB_ATOM_STRING, 8, sizeof title - 1, title);
        xcb_map_window(m_c, m_window);
        xcb_flush(m_c);
    }
    ~OtherClient() { xcb_disconnect(m_c); }
    OtherClient(const OtherClient &) = delete;
    OtherClient &operator=(const OtherClient &) = delete;
    bool ok() const { return m_root != 0 && !xcb_connection_has_error(m_c); }
    xcb_window_t window() const { return m_window; }

    // The key presses it got so far.
    int keys()
    {
        std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_c)) {
            if ((e->response_type & 0x7f) == XCB_KEY_PRESS)
                ++m_keys;
            std::free(e);
        }
        return m_keys;
    }

    // The window that has the keyboard (GetInputFocus).
    xcb_window_t focus()
    {
        xcb_get_input_focus_reply_t *r = xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr);
        const xcb_window_t f = r ? r->focus : 0;
        std::free(r);
        return f;
    }
    bool focused() { return focus() == m_window; }

    // The window the window manager names active (_NET_ACTIVE_WINDOW); 0 when none.
    xcb_window_t active()
    {
        const QList<quint32> a = XProperty32(m_c, m_root, XAtom(m_c, "_NET_ACTIVE_WINDOW"));
        return a.isEmpty() ? 0 : xcb_window_t(a.first());
    }

    // A window the window manager manages for pid, mapped (viewable); 0 when none is.
    xcb_window_t mappedWindowOf(quint32 pid)
    {
        const QList<xcb_window_t> all = mappedWindowsOf(pid);
        return all.isEmpty() ? 0 : all.first();
    }

    // The windows the window manager manages for pid that are mapped.
    QList<xcb_window_t> mappedWindowsOf(quint32 pid)
    {
        QList<xcb_window_t> out;
        for (xcb_window_t w : ManagedWindowsOf(m_c, m_root, pid)) {
            xcb_get_window_attributes_reply_t *a = xcb_get_window_attributes_reply(m_c,
                xcb_get_window_attributes(m_c, w), nullptr);
            if (a && a->map_state == XCB_MAP_STATE_VIEWABLE)
                out.append(w);
            std::free(a);
        }
        return out;
    }

    // The window's title (_NET_WM_NAME).
    QByteArray name(xcb_window_t w) { return XWindowTitle(m_c, w); }

    // The managed windows from the bottom to the top (_NET_CLIENT_LIST_STACKING).
    QList<xcb_window_t> stacking()
    {
        QList<xcb_window_t> out;
        for (quint32 w : XProperty32(m_c, m_root, XAtom(m_c, "_NET_CLIENT_LIST_STACKING")))
            out.append(xcb_window_t(w));
        return out;
    }

private:
    xcb_connection_t *m_c;
    xcb_window_t m_root = 0, m_window = 0;
    int m_keys = 0;
};

// Reads a helper's output lines (from the standard output) one at a time.
class LineReader
{
public:
    explicit LineReader(QProcess &p) : m_p(p) {}
    // The next line, waiting up to ms; false when none came (the helper ended or was slow).
    bool next(QByteArray &line, int ms = 20000)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            const qsizetype nl = m_buf.indexOf('\n');
            if (nl >= 0) {
                line = m_buf.left(nl);
                m_buf.remove(0, nl + 1);
                m_all += line + '\n';
                return true;
            }
            if (deadline.hasExpired() || m_p.state() != QProcess::Running)
                return false;
            m_p.waitForReadyRead(20);
            m_buf += m_p.readAllStandardOutput();
        }
    }
    // Lines until one starts with prefix (that one in line).
    bool until(const QByteArray &prefix, QByteArray &line, int ms = 20000)
    {
        QDeadlineTimer deadline(ms);
        while (next(line, int(qMax<qint64>(1, deadline.remainingTime()))))
            if (line.startsWith(prefix))
                return true;
        return false;
    }
    QByteArray all() const { return m_all; }

private:
    QProcess &m_p;
    QByteArray m_buf;
    QByteArray m_all;
};

// How many rounds a test that types through dialogs runs: a few in the suite, more when
// VNO_KEY_ROUNDS asks for them.
inline int KeyRounds(int usual)
{
    const int asked = qEnvironmentVariableIntValue("VNO_KEY_ROUNDS");
    return asked > 0 ? asked : usual;
}

} // namespace vnotest
