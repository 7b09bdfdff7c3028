// Where the box that says memory ran short stands, on a real X server with a window manager: the
// decoder's act ran out of memory, and the box blocks every window of the program, so it stands
// above the decoder and the compose window under it (the window manager's stacking order, read
// from the server), and whichever way the user comes back to the program from another one, it
// is above them still and holds the keyboard.

#include "support/xsession.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Whether box stands above each of the windows in the stacking order (bottom to top).
bool above(const QList<xcb_window_t> &stacking, xcb_window_t box,
    std::initializer_list<xcb_window_t> windows)
{
    const qsizetype at = stacking.indexOf(box);
    if (at < 0)
        return false;
    for (xcb_window_t w : windows)
        if (stacking.indexOf(w) > at)
            return false;
    return true;
}

} // namespace

TEST(BoxOwnerX11, TheWantOfMemoryBoxStandsAboveTheWindowsItBlocks)
{
    vnotest::XSession x(true);
    if (x.display().isEmpty())
        GTEST_SKIP() << "no X server with a window manager";
    QProcess p;
    p.setProcessEnvironment(x.environment());
    p.start(QStringLiteral(VNO_BOXOWNER_X11), {});
    ASSERT_TRUE(p.waitForStarted(10000));
    vnotest::LineReader out(p);
    QByteArray line;
    ASSERT_TRUE(out.until("ready ", line)) << out.all().constData();
    const QList<QByteArray> ids = line.mid(6).split(' ');
    ASSERT_EQ(ids.size(), 2);
    const xcb_window_t compose = xcb_window_t(ids[0].toULongLong());
    const xcb_window_t decoder = xcb_window_t(ids[1].toULongLong());
    // Another program, started once the window manager manages the program's windows (a window
    // mapped while the manager starts may be left unmanaged).
    vnotest::OtherClient terminal(x.display());
    ASSERT_TRUE(terminal.ok());
    p.write("tell\n");
    ASSERT_TRUE(out.until("box id ", line)) << out.all().constData();
    const xcb_window_t box = xcb_window_t(line.mid(7).toULongLong());
    EXPECT_TRUE(x.drawn(box)) << "the box was never drawn";

    // Above the windows it blocks as it comes (the manager has it once it is in its list).
    QDeadlineTimer deadline(20000);
    while (!terminal.stacking().contains(box) && !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_TRUE(above(terminal.stacking(), box, { compose, decoder }));

    // The user goes to another program, then comes back to the program: by the compose window
    // (its button on a task bar), by the decoder, by a click in the compose window.
    struct Way
    {
        const char *name;
        QStringList command;
    };
    const QString composeArg = QString::number(compose), decoderArg = QString::number(decoder);
    const Way ways[] = {
        { "activates the compose window", { "xdotool", "windowactivate", composeArg } },
        { "activates the decoder", { "xdotool", "windowactivate", decoderArg } },
        // At the compose window's left edge, where neither the decoder nor the box covers it.
        { "clicks the compose window",
            { "xdotool", "mousemove", "--window", composeArg, "20", "300", "click", "1" } },
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        x.run({ "xdotool", "windowactivate", "--sync", QString::number(terminal.window()) });
        deadline.setRemainingTime(20000);
        while (!terminal.focused() && !deadline.hasExpired())
            QThread::msleep(20);
        ASSERT_TRUE(terminal.focused());
        x.run(way.command);
        // The box holds the keyboard and stands above both windows (given time to settle: the
        // window manager and the program pass the activation on).
        deadline.setRemainingTime(20000);
        while ((terminal.focus() != box || !above(terminal.stacking(), box, { compose, decoder }))
               && !deadline.hasExpired())
            QThread::msleep(20);
        EXPECT_EQ(terminal.focus(), box) << "the keyboard is on 0x" << std::hex << terminal.focus();
        const bool top = above(terminal.stacking(), box, { compose, decoder });
        EXPECT_TRUE(top) << "the box is under a window it blocks";
        std::printf("[ box     ] want of memory box above the windows it blocks once the user %s: "
                    "%s, holds the keyboard: %s\n", way.name, top ? "yes" : "NO",
            terminal.focus() == box ? "yes" : "NO");
    }
    p.write("end\n");
    EXPECT_TRUE(out.until("box done", line)) << out.all().constData();
    p.closeWriteChannel();
    if (!p.waitForFinished(10000))
        p.kill();
}
