#include "xservertime.h"

#include <QRandomGenerator>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr char kAtomName[] = "_VNO_SERVER_TIME";

struct FreeReply
{
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_atom_t internAtom(xcb_connection_t *c)
{
    Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c,
        xcb_intern_atom(c, false, sizeof kAtomName - 1, kAtomName), nullptr));
    return atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

XServerClock::XServerClock(xcb_connection_t *main)
{
    if (!open(main))
        drop();
}

bool XServerClock::open(xcb_connection_t *main)
{
    if (!main || xcb_connection_has_error(main))
        return false;
    int screen = 0;
    m_c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(m_c))
        return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_c));
    for (int i = 0; i < screen && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return false;
    m_atom = internAtom(m_c);
    if (m_atom == XCB_ATOM_NONE)
        return false;
    m_window = xcb_generate_id(m_c);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    if (Reply<xcb_generic_error_t> error { xcb_request_check(m_c,
            xcb_create_window_checked(m_c, 0, m_window, it.data->root, -10, -10, 1, 1, 0,
                                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                      XCB_CW_EVENT_MASK, &events)) }) {
        m_window = XCB_NONE;
        return false;
    }
    // A mark of this connection's own, read back through the toolkit's: a DISPLAY that names
    // another server than the one the toolkit speaks to would give times of that server.
    std::array<quint32, 4> mark;
    QRandomGenerator::system()->fillRange(mark.data(), mark.size());
    xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, m_atom, XCB_ATOM_INTEGER, 8,
                        sizeof mark, mark.data());
    Reply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
    const xcb_atom_t mainAtom = internAtom(main);
    // An error (no such window there) is taken here, not left to the toolkit's event queue.
    xcb_generic_error_t *error = nullptr;
    Reply<xcb_get_property_reply_t> seen(xcb_get_property_reply(main,
        xcb_get_property(main, false, m_window, mainAtom, XCB_ATOM_INTEGER, 0, sizeof mark), &error));
    std::free(error);
    if (!sync || !seen || mainAtom != m_atom || seen->format != 8
        || xcb_get_property_value_length(seen.get()) != int(sizeof mark)
        || std::memcmp(xcb_get_property_value(seen.get()), mark.data(), sizeof mark) != 0)
        return false;
    // The notice of the mark's write is not a time asked for.
    while (xcb_generic_event_t *e = xcb_poll_for_event(m_c))
        std::free(e);
    return true;
}

XServerClock::~XServerClock()
{
    drop();
}

void XServerClock::drop()
{
    if (m_c)
        xcb_disconnect(m_c);
    m_c = nullptr;
    m_window = XCB_NONE;
}

bool XServerClock::now(xcb_timestamp_t *time)
{
    if (!m_c || m_window == XCB_NONE)
        return false;
    xcb_change_property(m_c, XCB_PROP_MODE_APPEND, m_window, m_atom, XCB_ATOM_INTEGER, 8, 0, nullptr);
    xcb_flush(m_c);
    // Only this window's notices come on this connection; an error or a lost server ends it.
    while (Reply<xcb_generic_event_t> e { xcb_wait_for_event(m_c) }) {
        const uint8_t type = e->response_type & 0x7f;
        if (type == 0)
            break;
        if (type != XCB_PROPERTY_NOTIFY)
            continue;
        const auto *p = reinterpret_cast<const xcb_property_notify_event_t *>(e.get());
        if (p->window == m_window && p->atom == m_atom) {
            *time = p->time;
            return true;
        }
    }
    drop();
    return false;
}
