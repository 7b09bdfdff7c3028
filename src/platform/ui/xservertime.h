#pragma once

// The X server's time now. The toolkit reads every event of its own connection on a thread of
// its own, so the time is read on a second connection of the program's: a zero-length append to
// a property of a window there makes the server send the time it did so.

#include <xcb/xcb.h>

class XServerClock
{
public:
    // main: the toolkit's connection. The second one is made to the server DISPLAY names and is
    // used only once a property written on it reads the same through main (the same server).
    explicit XServerClock(xcb_connection_t *main);
    ~XServerClock();
    XServerClock(const XServerClock &) = delete;
    XServerClock &operator=(const XServerClock &) = delete;

    // The server's time now; false when it cannot be read (then *time is left as it was).
    bool now(xcb_timestamp_t *time);

private:
    bool open(xcb_connection_t *main);
    void drop();

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_window = XCB_NONE;
    xcb_atom_t m_atom = XCB_ATOM_NONE;
};
