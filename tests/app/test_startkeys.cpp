// The start as the user sees it on a real X server with a window manager: the user starts the
// program from a terminal (here a small X client of the test's own, holding the keyboard and
// counting every key it gets) and types the moment the program's first window is mapped. That
// window is drawn, the keys reach it, and the terminal gets none of them. A bare Qt program,
// started the same way, is the baseline: what any Qt window does under this window manager.
// The start's own boxes count as its first window: the welcome and the entropy box of a first
// start (the entropy box takes mouse strokes, then Return), and a question box at start.

#include "shell/version.h"
#include "store/vndbs.h"
#include "support/gpghome.h"
#include "support/programstart.h"
#include "support/testutil.h"
#include "support/xsession.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <xcb/composite.h>
#include <xcb/xcb.h>

namespace {

template <typename T>
using XReply = std::unique_ptr<T, decltype(&free)>;

// The terminal the user started the program from, at the screen's corner: it holds the keyboard
// and counts the key presses the server sends it.
class Terminal : public vnotest::OtherClient
{
public:
    explicit Terminal(const QString &display) : OtherClient(display, 0, 0) {}
};

// A window's own pixels, kept once it is gone. The window is redirected (automatically: the
// screen shows it as before) and its pixmap named; a named pixmap keeps what was drawn in the
// window after the window is unmapped or destroyed. A window that the typed keys close (the
// welcome, a question box) is so looked at without racing them: what it showed before the key
// that closed it is still there to be read.
class OwnPixels
{
public:
    OwnPixels(const QString &display, xcb_window_t window)
        : m_c(xcb_connect(display.toLocal8Bit().constData(), nullptr)), m_window(window)
    {
        if (xcb_connection_has_error(m_c))
            return;
        XReply<xcb_composite_query_version_reply_t> v(
            xcb_composite_query_version_reply(m_c, xcb_composite_query_version(m_c, 0, 4), nullptr),
            &free);
        if (!v)
            return;
        xcb_composite_redirect_window(m_c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        name();
    }
    ~OwnPixels()
    {
        if (m_pixmap)
            xcb_free_pixmap(m_c, m_pixmap);
        xcb_disconnect(m_c);
    }
    bool ok() const { return m_pixmap != 0; }

    // Whether the window's pixels are (or were when it went) not all one colour; looked at until
    // they are, within ms.
    bool drawn(int ms)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            // A window that still exists gets its pixmap named afresh (a new size is a new
            // pixmap); one that is gone keeps the last.
            name();
            if (manyColours() || deadline.hasExpired())
                return manyColours();
            QThread::msleep(20);
        }
    }

private:
    void name()
    {
        const xcb_pixmap_t p = xcb_generate_id(m_c);
        if (xcb_generic_error_t *e
            = xcb_request_check(m_c, xcb_composite_name_window_pixmap_checked(m_c, m_window, p))) {
            free(e);
            return;
        }
        if (m_pixmap)
            xcb_free_pixmap(m_c, m_pixmap);
        m_pixmap = p;
    }
    bool manyColours()
    {
        if (!m_pixmap)
            return false;
        XReply<xcb_get_geometry_reply_t> g(
            xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, m_pixmap), nullptr), &free);
        if (!g)
            return false;
        XReply<xcb_get_image_reply_t> img(xcb_get_image_reply(m_c,
            xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_pixmap, 0, 0, g->width, g->height, ~0u),
            nullptr), &free);
        if (!img)
            return false;
        const int n = xcb_get_image_data_length(img.get()) / 4;
        const auto *px = reinterpret_cast<const quint32 *>(xcb_get_image_data(img.get()));
        for (int i = 1; i < n; ++i)
            if ((px[i] & 0xffffff) != (px[0] & 0xffffff))
                return true;
        return false;
    }

    xcb_connection_t *m_c;
    xcb_window_t m_window;
    xcb_pixmap_t m_pixmap = 0;
};

enum class Start { Bare, Plain, SecureMode, FirstStartEntropy, QuietConfirm };

struct StartCase {
    const char *name;
    Start start;
};

const char kPassphrase[] = "start pw";

// A later run's data directory: settings, the library's entropy file, and a database whose first
// message the compose window shows; in Secure Mode the database is encrypted with kPassphrase.
void prepareData(const QTemporaryDir &data, bool secure)
{
    ASSERT_NO_FATAL_FAILURE(vnotest::PrepareLaterRun(data.path()));
    const AnsiString home = FromPath(data.path() + "/");
    const AnsiString plainFile = home + (secure ? "plain.db" : "vn.db");
    {
        TVNDB db(plainFile);
        ASSERT_TRUE(WriteDefaultMessage(&db, StringList { "From: me@example.org", "To:", "", "" }));
        ASSERT_TRUE(db.Commit());
    }
    if (!secure)
        return;
    ASSERT_TRUE(vnotest::WriteCheapAgentConf(home));
    const QByteArray plain = vnotest::readFile(ToPath(plainFile));
    QFile::remove(ToPath(plainFile));
    vnotest::WriteEncryptedDatabase(home, home + "vn.db", plain, kPassphrase);
}

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class StartKeysX11 : public ::testing::TestWithParam<StartCase> {};

} // namespace

// Started while the terminal holds the keyboard; typed into the first window the moment it is
// mapped: the window is drawn (its pixels, read from the server, are not one colour), what was
// typed reaches it (the editor holds the word; in Secure Mode the passphrase opens the database
// and the compose window comes), and the terminal gets no key. A first start shows the welcome
// (Return goes on) and then the entropy box: it is drawn, takes the mouse strokes it asks for
// until its pool is full (the library keeps its file then) and the Return that ends it, and the
// setup comes next. A start that finds only the copy an interrupted save left asks whether to use
// it: the box is drawn, Return answers it, and the compose window then takes the word typed.
TEST_P(StartKeysX11, TheFirstWindowIsDrawnAndTakesTheKeysTypedTheMomentItIsMapped)
{
    const StartCase &c = GetParam();
    vnotest::XSession x(true);
    if (x.display().isEmpty())
        GTEST_SKIP() << "no X server with a window manager";
    Terminal terminal(x.display());
    ASSERT_TRUE(terminal.ok());
    // The user works in the terminal: it is the active window when the program starts.
    QDeadlineTimer focusDeadline(20000);
    while (!terminal.focused() && !focusDeadline.hasExpired()) {
        x.run({ "xdotool", "windowactivate", "--sync", QString::number(terminal.window()) });
        QThread::msleep(50);
    }
    ASSERT_TRUE(terminal.focused()) << "the terminal never got the keyboard";

    QTemporaryDir data, runtime;
    ASSERT_TRUE(data.isValid() && runtime.isValid());
    QProcessEnvironment env = x.environment();
    QString program = QStringLiteral(VNO_BARE_WINDOW);
    if (c.start != Start::Bare) {
        // A first start finds its data directory empty.
        if (c.start != Start::FirstStartEntropy)
            prepareData(data, c.start == Start::SecureMode);
        if (HasFatalFailure())
            return;
        // The database as an interrupted save leaves it: only the finished copy is there.
        if (c.start == Start::QuietConfirm) {
            ASSERT_TRUE(QFile::rename(data.filePath("vn.db"), data.filePath("vn.db.tmp")));
        }
        program = QStringLiteral(VNO_PROGRAM);
        // The probe reports the compose window and every change of its editor's text.
        env = vnotest::ProbedProgramEnvironment(
            env, data.path(), runtime.path(), VNO_COMPOSE_PROBE);
        env.insert("VNO_PROBE_COMMAND", "watch");
        env.insert("QT_LOGGING_RULES", "vno.*.info=true");
    }

    vnotest::XProgram prog(x);
    prog.setProcessEnvironment(env);
    prog.setProcessChannelMode(QProcess::MergedChannels);
    prog.start(program, {});
    ASSERT_TRUE(prog.waitForStarted(10000));
    const quint32 pid = quint32(prog.processId());
    QByteArray output;
    // The longest a window took to show drawn pixels once it was mapped (for the record).
    qint64 slowestDrawing = 0;

    // A window of the program the window manager has mapped and `wanted` takes, the moment it
    // is; 0 when none came.
    auto windowOf = [&](const std::function<bool(xcb_window_t)> &wanted, int ms) {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired() && prog.state() == QProcess::Running) {
            for (xcb_window_t w : terminal.mappedWindowsOf(pid))
                if (wanted(w))
                    return w;
            prog.waitForReadyRead(5);
            output += prog.readAll();
        }
        return xcb_window_t(0);
    };
    // Whether the program said a line that `wanted` takes, within ms.
    auto said = [&](const std::function<bool(const QByteArray &)> &wanted, int ms) {
        QDeadlineTimer deadline(ms);
        for (;;) {
            for (const QByteArray &line : output.split('\n'))
                if (wanted(line))
                    return true;
            if (deadline.hasExpired() || prog.state() != QProcess::Running)
                return false;
            prog.waitForReadyRead(20);
            output += prog.readAll();
        }
    };
    // Runs the typist (xdotool commands through sh) at once, and sees meanwhile whether the
    // window is drawn: its own pixels, kept should the keys close it, are looked at until they
    // are, within a bound that only says when a window that is never drawn is given up on.
    auto typeInto = [&](xcb_window_t window, const QString &commands) {
        OwnPixels pixels(x.display(), window);
        EXPECT_TRUE(pixels.ok()) << "no pixmap of the window " << terminal.name(window).constData();
        QProcess typist;
        typist.setProcessEnvironment(x.environment());
        typist.start("sh", { "-c", commands });
        EXPECT_TRUE(typist.waitForStarted(10000));
        QElapsedTimer took;
        took.start();
        const bool seen = pixels.drawn(120000);
        EXPECT_TRUE(seen) << "window " << terminal.name(window).constData()
                          << " was mapped but never drawn";
        slowestDrawing = std::max(slowestDrawing, took.elapsed());
        EXPECT_TRUE(typist.waitForFinished(120000));
        return seen;
    };
    auto named = [&](const char *title) {
        return [&terminal, title](xcb_window_t w) { return terminal.name(w).contains(title); };
    };

    // The first window, the moment the window manager has it mapped.
    const xcb_window_t first = windowOf([](xcb_window_t) { return true; }, 90000);
    ASSERT_NE(first, 0u) << "no window of the program was mapped\n" << output.constData();

    // Typed at once, as a user who waited for the window to show.
    const QByteArray word = "typedatstart";
    const QString typeWord = QStringLiteral("xdotool type --delay 20 '%1'").arg(QString::fromLatin1(word));
    // (xdotool's type takes every word after it as text: the Return is a command of its own.)
    const QString typeReturn = QStringLiteral("xdotool key Return");
    bool drawn = false, reached = false;
    switch (c.start) {
    case Start::Bare:
    case Start::Plain: {
        drawn = typeInto(first, typeWord);
        const QByteArray wanted = c.start == Start::Bare ? "text: " : "probe: text ";
        reached = said([&](const QByteArray &l) { return l.startsWith(wanted) && l.contains(word); },
            60000);
        break;
    }
    case Start::SecureMode:
        drawn = typeInto(first,
            QStringLiteral("xdotool type --delay 20 '%1' && %2").arg(kPassphrase, typeReturn));
        reached = said([](const QByteArray &l) { return l.startsWith("probe: compose window"); },
            60000);
        break;
    case Start::QuietConfirm: {
        EXPECT_TRUE(terminal.name(first).contains("Confirm"))
            << "the first window is " << terminal.name(first).constData();
        // Return answers Yes: the copy becomes the database and the compose window comes.
        drawn = typeInto(first, typeReturn);
        const bool opened = said(
            [](const QByteArray &l) { return l.startsWith("probe: compose window"); }, 60000);
        EXPECT_TRUE(opened) << "the box's answer never opened the database";
        const xcb_window_t compose
            = opened ? windowOf([&](xcb_window_t w) { return w != first; }, 30000) : 0;
        if (compose) {
            drawn = typeInto(compose, typeWord) && drawn;
            reached = said(
                [&](const QByteArray &l) { return l.startsWith("probe: text ") && l.contains(word); },
                60000);
        }
        break;
    }
    case Start::FirstStartEntropy: {
        EXPECT_TRUE(terminal.name(first).contains("Welcome"))
            << "the first window is " << terminal.name(first).constData();
        // Return is Setup: the entropy box comes next.
        drawn = typeInto(first, typeReturn);
        const xcb_window_t box = windowOf(named("Anonymous Remailer Client"), 60000);
        EXPECT_NE(box, 0u) << "no entropy box after the welcome\n" << output.constData();
        if (!box)
            break;
        // It takes the keyboard as it shows, before any click could give it: the Return that
        // ends it is typed there.
        QDeadlineTimer focusDeadline(60000);
        while (terminal.focus() != box && !focusDeadline.hasExpired())
            QThread::msleep(20);
        EXPECT_EQ(terminal.focus(), box) << "the entropy box came up without the keyboard";
        // Strokes with the left button held across the drawing box (the middle of the dialog),
        // each position new, until the library has its pool full and keeps its file: a busy
        // machine may merge moves, so a few more strokes go in until it has. More strokes than
        // the pool needs do no harm; the file is then waited for (the library writes it through
        // to the disk, which a loaded disk makes slow).
        XReply<xcb_get_geometry_reply_t> g(nullptr, &free);
        {
            xcb_connection_t *gc = xcb_connect(x.display().toLatin1().constData(), nullptr);
            g.reset(xcb_get_geometry_reply(gc, xcb_get_geometry(gc, box), nullptr));
            xcb_disconnect(gc);
        }
        ASSERT_TRUE(g);
        const int w = g->width, h = g->height;
        const QString seed = data.filePath("mixrand.bin");
        const bool full = vnotest::StrokeUntilPoolKept(seed, [&](int stroke) {
            drawn = typeInto(box, vnotest::EntropyStroke(box, w, h, stroke)) && drawn;
        });
        EXPECT_TRUE(full) << "the strokes never filled the entropy pool";
        // Ok is usable now, and Return is Ok: the setup comes.
        drawn = typeInto(box, typeReturn) && drawn;
        reached = full
            && windowOf([&](xcb_window_t win) {
                   return win != box && terminal.name(win).contains(VNO_VERSION);
               }, 60000) != 0;
        break;
    }
    }
    EXPECT_TRUE(reached) << "the keys never reached the program's window\n" << output.constData()
                         << "first window: " << terminal.name(first).constData()
                         << "\nfocus now: " << x.run({ "xdotool", "getwindowfocus",
                                "getwindowname" }).constData();
    // The start has ended (a first start goes on into its setup, which is no window of this
    // test): a word typed now reaches the window the user sees, after what was typed before.
    bool again = true;
    if (reached && c.start != Start::FirstStartEntropy) {
        const QByteArray wanted = c.start == Start::Bare ? "text: " : "probe: text ";
        // In Secure Mode the passphrase went to the prompt: the message holds only this word.
        const QByteArray before = c.start == Start::SecureMode ? QByteArray() : word;
        if (c.start == Start::SecureMode) {
            const xcb_window_t compose
                = windowOf([&](xcb_window_t w) { return terminal.name(w).contains('{'); }, 30000);
            EXPECT_NE(compose, 0u) << output.constData();
            EXPECT_TRUE(x.drawn(compose, 20000));
        }
        QProcess typist;
        typist.setProcessEnvironment(x.environment());
        typist.start("xdotool", { "type", "--delay", "20", "again" });
        EXPECT_TRUE(typist.waitForStarted(10000) && typist.waitForFinished(60000));
        again = said([&](const QByteArray &l) {
            return l.startsWith(wanted) && l.contains(before + "again");
        }, 60000);
        EXPECT_TRUE(again) << "a word typed once the start had ended never arrived\n"
                           << output.constData();
        prog.stepsEnded();
    }
    // Every typist has ended, and xdotool ends only once the server has taken all it sent: the
    // keys went where the focus was then, and the terminal's round trip sees each one it got.
    const int stray = terminal.keys();
    EXPECT_EQ(stray, 0) << "keys typed into the program's window reached the terminal\n"
                        << output.constData();
    std::printf("[ start   ] %s: windows drawn %s (the slowest %lld ms after it was mapped), keys "
                "reached them %s, typed after the start %s, terminal got %d keys\n",
        c.name, drawn ? "yes" : "NO", static_cast<long long>(slowestDrawing),
        reached ? "yes" : "NO", again ? "arrived" : "LOST", stray);

    prog.end();
    if (c.start == Start::SecureMode)
        QProcess::execute(QStringLiteral("/usr/bin/gpgconf"),
            { QStringLiteral("--homedir"), data.path(), QStringLiteral("--kill"),
                QStringLiteral("gpg-agent") });
}

INSTANTIATE_TEST_SUITE_P(Starts, StartKeysX11,
    ::testing::Values(StartCase { "BareQtBaseline", Start::Bare },
        StartCase { "PlainLaterStart", Start::Plain },
        StartCase { "SecureModeStart", Start::SecureMode },
        StartCase { "FirstStartEntropyBox", Start::FirstStartEntropy },
        StartCase { "ConfirmBoxAtStart", Start::QuietConfirm }),
    [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });
