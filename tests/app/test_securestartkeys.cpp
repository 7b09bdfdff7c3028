// A Secure Mode start as the user lives it on a real X server with a window manager: started
// from a terminal (another X client that holds the keyboard), the user types the passphrase and
// Return into the prompt, perhaps letters at once, and, once the compose window is drawn, a word,
// and another a few seconds later. Every word reaches the editor; the keyboard (GetInputFocus)
// and the window manager's active window (_NET_ACTIVE_WINDOW) are the compose window's; the
// terminal gets nothing. Rows: nothing typed during the decrypt, letters typed during it, letters
// typed the moment the decrypting window has gone (nothing typed while it had the keyboard), a
// wrong passphrase then the right one, Cancel on the prompt (the program ends, and the keyboard
// is left on no window of its own), and a first start typed through its windows (the welcome,
// the entropy box and the setup) to the compose window.

#include "store/vndbs.h"
#include "support/gpghome.h"
#include "support/programstart.h"
#include "support/testutil.h"
#include "support/xsession.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <functional>

namespace {

const char kPassphrase[] = "start pw";

enum class Row {
    NothingDuringDecrypt,
    LettersDuringDecrypt,
    LettersAsTheDecryptEnds,
    WrongThenRight,
    CancelOnPrompt,
    FirstStart
};

struct StartRow {
    const char *name;
    Row row;
};

void PrintTo(const StartRow &r, std::ostream *os) { *os << r.name; }

class SecureStartKeysX11 : public ::testing::TestWithParam<StartRow> {};

// A later run's data directory whose database is in Secure Mode (kPassphrase), its first message
// empty.
void prepareData(const QTemporaryDir &data)
{
    ASSERT_NO_FATAL_FAILURE(vnotest::PrepareLaterRun(data.path()));
    const AnsiString home = FromPath(data.path() + "/");
    const AnsiString plainFile = home + "plain.db";
    {
        TVNDB db(plainFile);
        ASSERT_TRUE(WriteDefaultMessage(&db, StringList { "From: me@example.org", "To:", "", "" }));
        ASSERT_TRUE(db.Commit());
    }
    ASSERT_TRUE(vnotest::WriteCheapAgentConf(home));
    const QByteArray plain = vnotest::readFile(ToPath(plainFile));
    QFile::remove(ToPath(plainFile));
    vnotest::WriteEncryptedDatabase(home, home + "vn.db", plain, kPassphrase);
}

} // namespace

TEST_P(SecureStartKeysX11, KeysTypedAfterTheStartReachTheComposeWindow)
{
    const StartRow &row = GetParam();
    vnotest::XSession x(true);
    if (x.display().isEmpty())
        GTEST_SKIP() << "no X server with a window manager";
    vnotest::OtherClient terminal(x.display());
    ASSERT_TRUE(terminal.ok());
    QDeadlineTimer focusDeadline(20000);
    while (!terminal.focused() && !focusDeadline.hasExpired()) {
        x.run({ "xdotool", "windowactivate", "--sync", QString::number(terminal.window()) });
        QThread::msleep(50);
    }
    ASSERT_TRUE(terminal.focused()) << "the terminal never got the keyboard";

    QTemporaryDir data, runtime, config;
    ASSERT_TRUE(data.isValid() && runtime.isValid() && config.isValid());
    // A first start finds its data directory empty.
    if (row.row != Row::FirstStart) {
        ASSERT_NO_FATAL_FAILURE(prepareData(data));
    }
    QProcessEnvironment env = vnotest::ProbedProgramEnvironment(
        x.environment(), data.path(), runtime.path(), VNO_COMPOSE_PROBE);
    env.insert("VNO_PROBE_COMMAND", "watch");
    env.insert("QT_LOGGING_RULES", "vno.*.info=true");
    // The setup keeps nothing of the user's own: no keyring, its key file in a directory of the
    // test's.
    env.insert("XDG_CONFIG_HOME", config.path());
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    // Letters as the decrypt ends: gpg's reading of the file is held until the decrypting window
    // has the keyboard, and the program is held the moment that window has gone, until the
    // letters are typed.
    QTemporaryDir gate;
    ASSERT_TRUE(gate.isValid());
    const auto letGo = qScopeGuard([&] {
        vnotest::writeFile(gate.filePath("go"), {});
        vnotest::writeFile(gate.filePath("typed"), {});
    });
    if (row.row == Row::LettersAsTheDecryptEnds) {
        ASSERT_TRUE(vnotest::WriteHeldGpg(gate.path()));
        env.insert("PATH", gate.path() + ":" + env.value("PATH"));
        env.insert("VNO_PROBE_HOLD", gate.filePath("typed"));
    }
    vnotest::XProgram prog(x);
    prog.setProcessEnvironment(env);
    prog.setProcessChannelMode(QProcess::MergedChannels);
    prog.start(QStringLiteral(VNO_PROGRAM), {});
    ASSERT_TRUE(prog.waitForStarted(10000));
    const quint32 pid = quint32(prog.processId());
    QByteArray output;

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
    auto editorHolds = [&](const QByteArray &text) {
        return said([&](const QByteArray &l) { return l.startsWith("probe: text ") && l.contains(text); },
            30000);
    };
    auto type = [&](const QString &commands) {
        QProcess typist;
        typist.setProcessEnvironment(x.environment());
        typist.start("sh", { "-c", commands });
        EXPECT_TRUE(typist.waitForStarted(10000));
        EXPECT_TRUE(typist.waitForFinished(60000));
    };
    auto typeWord = [](const char *word) {
        return QStringLiteral("xdotool type --delay 20 '%1'").arg(QString::fromLatin1(word));
    };
    const QString typeReturn = QStringLiteral("xdotool key Return");
    auto isPrompt = [&](xcb_window_t w) { return terminal.name(w).contains("Veltane Secure Mode"); };
    // A window of the program named so, once the window manager has it mapped and it is drawn.
    auto drawnWindow = [&](const char *title, int ms) {
        const xcb_window_t w = windowOf([&](xcb_window_t each) {
            return terminal.name(each).contains(title);
        }, ms);
        EXPECT_NE(w, 0u) << "no window " << title << " was mapped\n" << output.constData();
        EXPECT_TRUE(w && x.drawn(w, 20000)) << title;
        return w;
    };

    // A window the program opens takes the keyboard: the user types into it once it shows it
    // has, never into the window that had it before.
    auto takesKeyboard = [&](xcb_window_t w) {
        QDeadlineTimer deadline(60000);
        while (terminal.focus() != w && !deadline.hasExpired())
            QThread::msleep(20);
        return terminal.focus() == w;
    };

    // The prompt, once the window manager has it mapped and it is drawn.
    xcb_window_t prompt = 0;
    if (row.row != Row::FirstStart) {
        prompt = windowOf(isPrompt, 90000);
        ASSERT_NE(prompt, 0u) << "no prompt was mapped\n" << output.constData();
        EXPECT_TRUE(x.drawn(prompt, 20000));
        ASSERT_TRUE(takesKeyboard(prompt)) << "the prompt came up without the keyboard";
    }

    switch (row.row) {
    case Row::NothingDuringDecrypt:
        type(typeWord(kPassphrase) + " && " + typeReturn);
        break;
    case Row::LettersDuringDecrypt:
        // At a tenth of a second each, from the Return on: through the decrypt and past it.
        type(typeWord(kPassphrase) + " && " + typeReturn
            + " && xdotool type --delay 100 'earlylettersgoon'");
        break;
    case Row::LettersAsTheDecryptEnds: {
        type(typeWord(kPassphrase) + " && " + typeReturn);
        const xcb_window_t working = windowOf([&](xcb_window_t w) {
            return terminal.name(w) == "Secure Mode";
        }, 60000);
        ASSERT_NE(working, 0u) << "no decrypting window\n" << output.constData();
        ASSERT_TRUE(takesKeyboard(working)) << "the decrypting window came up without the keyboard";
        QDeadlineTimer heldDeadline(60000);
        while (!QFile::exists(gate.filePath("held")) && !heldDeadline.hasExpired())
            QThread::msleep(20);
        ASSERT_TRUE(QFile::exists(gate.filePath("held"))) << "gpg was never asked to decrypt";
        ASSERT_TRUE(vnotest::writeFile(gate.filePath("go"), {}));
        ASSERT_TRUE(said([](const QByteArray &l) { return l.startsWith("probe: decrypting window gone"); },
            90000)) << output.constData();
        // The window has gone and the program stands still: the user types on.
        type(typeWord("asitends"));
        ASSERT_TRUE(vnotest::writeFile(gate.filePath("typed"), {}));
        break;
    }
    case Row::WrongThenRight: {
        type(typeWord("not the pw") + " && " + typeReturn);
        // The box that says so, then the prompt again.
        const xcb_window_t box = windowOf([&](xcb_window_t w) {
            return terminal.name(w) == "Error";
        }, 60000);
        ASSERT_NE(box, 0u) << "no box after a wrong passphrase\n" << output.constData();
        EXPECT_TRUE(x.drawn(box, 20000));
        ASSERT_TRUE(takesKeyboard(box)) << "the box came up without the keyboard";
        type(typeReturn);
        prompt = windowOf([&](xcb_window_t w) { return isPrompt(w) && w != box; }, 60000);
        ASSERT_NE(prompt, 0u) << "no prompt after the box\n" << output.constData();
        EXPECT_TRUE(x.drawn(prompt, 20000));
        ASSERT_TRUE(takesKeyboard(prompt)) << "the prompt came back without the keyboard";
        type(typeWord(kPassphrase) + " && " + typeReturn + " && " + typeWord("early"));
        break;
    }
    case Row::CancelOnPrompt:
        type(QStringLiteral("xdotool key Escape"));
        break;
    case Row::FirstStart: {
        // The welcome: Return is Setup.
        ASSERT_NE(drawnWindow("Welcome", 90000), 0u);
        type(typeReturn);
        // The entropy box takes strokes until the library keeps its pool, then Return.
        const xcb_window_t box = drawnWindow("Anonymous Remailer Client", 60000);
        ASSERT_NE(box, 0u);
        EXPECT_TRUE(takesKeyboard(box)) << "the entropy box came up without the keyboard";
        xcb_get_geometry_reply_t *g = nullptr;
        {
            xcb_connection_t *gc = xcb_connect(x.display().toLatin1().constData(), nullptr);
            g = xcb_get_geometry_reply(gc, xcb_get_geometry(gc, box), nullptr);
            xcb_disconnect(gc);
        }
        ASSERT_TRUE(g);
        const int w = g->width, h = g->height;
        std::free(g);
        const QString seed = data.filePath("mixrand.bin");
        const bool full = vnotest::StrokeUntilPoolKept(seed,
            [&](int stroke) { type(vnotest::EntropyStroke(box, w, h, stroke)); });
        ASSERT_TRUE(full) << "the strokes never filled the entropy pool";
        type(typeReturn);
        // The setup, typed through at once: the address, the SMTP server, no proxies, Finish.
        ASSERT_NE(drawnWindow(VNO_VERSION, 60000), 0u);
        type(typeWord("me@example.org") + " && " + typeReturn + " && " + typeWord("mail.example.org")
            + " && xdotool key Return Return Return Return");
        break;
    }
    }

    if (row.row == Row::CancelOnPrompt) {
        // The program ends; the keyboard is left on no window of its own.
        EXPECT_TRUE(prog.waitForFinished(60000)) << output.constData();
        x.expectFocusOnASeenWindow(pid);
        std::printf("[ start   ] %s: ended, the keyboard on 0x%x\n", row.name, terminal.focus());
    } else {
        ASSERT_TRUE(said([](const QByteArray &l) { return l.startsWith("probe: compose window"); },
            90000)) << "the database never opened\n" << output.constData();
        const xcb_window_t compose
            = windowOf([&](xcb_window_t w) { return terminal.name(w).contains('{'); }, 30000);
        ASSERT_NE(compose, 0u) << output.constData();
        EXPECT_TRUE(x.drawn(compose, 20000));
        const char *early = row.row == Row::LettersDuringDecrypt ? "earlylettersgoon"
            : row.row == Row::LettersAsTheDecryptEnds            ? "asitends"
            : row.row == Row::WrongThenRight                     ? "early"
                                                                 : nullptr;
        if (early) {
            EXPECT_TRUE(editorHolds(early)) << output.constData();
        }
        // The step has ended: a word now, and another a while later, as a user goes on typing.
        type(typeWord("afterwards"));
        EXPECT_TRUE(editorHolds("afterwards")) << output.constData();
        QThread::sleep(3);
        type(typeWord("later"));
        const bool later = editorHolds("afterwardslater");
        EXPECT_TRUE(later) << output.constData();
        EXPECT_EQ(terminal.focus(), compose) << "the keyboard is on 0x" << std::hex
                                             << terminal.focus();
        EXPECT_EQ(terminal.active(), compose) << "the active window is 0x" << std::hex
                                              << terminal.active();
        prog.stepsEnded();
        std::printf("[ start   ] %s: typed after the start %s, keyboard on the compose window %s, "
                    "active %s\n", row.name, later ? "arrived" : "LOST",
            terminal.focus() == compose ? "yes" : "NO", terminal.active() == compose ? "yes" : "NO");
    }
    EXPECT_EQ(terminal.keys(), 0) << "keys typed for the program reached the terminal";

    prog.end();
    QProcess::execute(QStringLiteral("/usr/bin/gpgconf"),
        { QStringLiteral("--homedir"), data.path(), QStringLiteral("--kill"), QStringLiteral("gpg-agent") });
}

INSTANTIATE_TEST_SUITE_P(SecureModeStart, SecureStartKeysX11,
    ::testing::Values(StartRow { "NothingTypedDuringTheDecrypt", Row::NothingDuringDecrypt },
        StartRow { "LettersTypedDuringTheDecrypt", Row::LettersDuringDecrypt },
        StartRow { "LettersTypedAsTheDecryptingWindowGoes", Row::LettersAsTheDecryptEnds },
        StartRow { "WrongPassphraseThenTheRightOne", Row::WrongThenRight },
        StartRow { "CancelOnThePrompt", Row::CancelOnPrompt },
        StartRow { "FirstStartWindows", Row::FirstStart }),
    [](const ::testing::TestParamInfo<StartRow> &info) { return std::string(info.param.name); });
