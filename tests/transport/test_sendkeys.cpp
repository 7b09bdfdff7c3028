// A background send as the user lives it, on a real X server: the real program, two messages
// queued, the real Ctrl+M typed into the compose window, and an SMTP peer on 127.0.0.1 that
// answers each connection only when the test says. While the session's window and the box it
// opens come and go, the user works in another program (a small X client of the test's own that
// counts every key it gets) and types 200 characters there: every one arrives there, and no
// window of ours takes the keyboard back, at its map, during the session or at its end (the
// window left offering Close, or closed by itself). A click in a window of ours gives that window
// the keyboard. With and without a window manager.

#include "message/msgmans.h"
#include "shell/version.h"
#include "store/vndbs.h"
#include "support/programstart.h"
#include "support/testutil.h"
#include "support/xsession.h"
#include "transport/smtpdlgs.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

namespace {

constexpr int kWait = 30000;   // the most any one awaited event may take (it only gives up)

// Waits for a line that starts with prefix; its rest in *rest.
bool until(vnotest::LineReader &out, const QByteArray &prefix, QByteArray *rest = nullptr)
{
    QByteArray line;
    if (!out.until(prefix, line, kWait))
        return false;
    if (rest)
        *rest = line.mid(prefix.size());
    return true;
}

// Everything the program said, what it says within a second more included (for a failure's
// message only: no assertion waits on it).
QByteArray everything(vnotest::LineReader &out)
{
    QByteArray line;
    out.until("\x01", line, 1000);
    return out.all();
}

// The peer's word for its next connection, on its way at once.
void tell(QProcess &peer, const QByteArray &word)
{
    peer.write(word + "\n");
    EXPECT_TRUE(peer.waitForBytesWritten(kWait));
}

// Polls cond until it holds or ms pass.
bool eventually(const std::function<bool()> &cond, int ms = kWait)
{
    QDeadlineTimer deadline(ms);
    while (!cond()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

QByteArray textOf(int n, int seed)
{
    // Letters and spaces, one key press each (a space would press a button of ours).
    QByteArray t;
    for (int i = 0; i < n; ++i)
        t += (i % 9 == 4) ? ' ' : char('a' + (i * 7 + seed) % 26);
    return t;
}

StringList message(const char *subject)
{
    return StringList { "From: Alice <alice@sender.example>", "To: bob@example.org",
        AnsiString("Subject: ") + subject, "Host: Local", "", "Sent while the user works elsewhere." };
}

} // namespace

// A row: with a window manager or not; how the session ends: the server drops the second
// message (the session's window stays, offering Close), or all mail is sent (the window closes
// by itself, as the user asked in the options).
struct SendRow
{
    bool wm;
    bool closes;
};

class BackgroundSendX11 : public ::testing::TestWithParam<SendRow>
{
};

TEST_P(BackgroundSendX11, TheUserTypesInAnotherProgramWhileTheSessionRuns)
{
    const bool wm = GetParam().wm, closes = GetParam().closes;
    vnotest::XSession x(wm);
    if (x.display().isEmpty())
        GTEST_SKIP() << "no X server, xdotool or window manager to type with";
    auto xdo = [&](const QStringList &words) {
        int rc = -1;
        const QByteArray out = x.run(QStringList { "xdotool" } + words, &rc);
        EXPECT_EQ(rc, 0) << words.join(' ').toStdString();
        return out.trimmed();
    };
    // The SMTP peer the test holds.
    QProcess peer;
    peer.setProcessChannelMode(QProcess::SeparateChannels);
    peer.start(QStringLiteral(VNO_PYTHON),
        { QStringLiteral(VNO_TEST_SOURCE_DIR "/peers/gatesmtpd.py") });
    ASSERT_TRUE(peer.waitForStarted(10000));
    vnotest::LineReader peerSaid(peer);
    QByteArray port;
    ASSERT_TRUE(until(peerSaid, "port ", &port)) << peer.readAllStandardError().constData();

    // An earlier run's data: the host profile names the peer; two messages wait in the
    // queue, the second marked as possibly delivered by an earlier session (the session
    // asks about it in a box of its own).
    QTemporaryDir data, runtime;
    ASSERT_TRUE(data.isValid() && runtime.isValid());
    ASSERT_NO_FATAL_FAILURE(vnotest::PrepareLaterRun(data.path()));
    if (closes) {
        QByteArray ini = vnotest::readFile(data.filePath("vno.ini"));
        ini.replace("[settings]\r\n", "[settings]\r\nclosesmtp=1\r\n");
        ASSERT_TRUE(vnotest::writeFile(data.filePath("vno.ini"), ini));
    }
    {
        TVNDB db(FromPath(data.filePath("vn.db")));
        StringList profile;
        profile.SetValue("host", "127.0.0.1");
        profile.SetValue("port", AnsiString(port.trimmed()));
        ASSERT_TRUE(SetSmtpHostConfig(&db, "Local", profile));
        ASSERT_TRUE(SetSettingGroup(&db, "mix", StringList { "updateonsend=0" }));
        for (const char *subject : { "first", "second" }) {
            StringList m = message(subject);
            StringList copy = m;
            const AnsiString key = TMsgManager(&copy).MakeIndexKey();
            ASSERT_TRUE(QueueMessageWithOriginal(&db, key, m, m));
        }
        StringList keys;
        ASSERT_TRUE(ListQueue(&db, "messages", keys));
        ASSERT_EQ(keys.Count(), 2);
        ASSERT_TRUE(MarkPossiblyDelivered(&db, keys[1], "2026-01-02 03:04:05 UTC"));
        ASSERT_TRUE(db.Commit());
    }

    QProcess vno;
    vno.setProcessEnvironment(vnotest::ProbedProgramEnvironment(
        x.environment(), data.path(), runtime.path(), VNO_SEND_PROBE));
    vno.setProcessChannelMode(QProcess::MergedChannels);
    vno.start(VNO_PROGRAM, {});
    ASSERT_TRUE(vno.waitForStarted(10000));
    vnotest::LineReader said(vno);
    // The program and the peer end with the row, however it ends.
    struct Ending
    {
        QProcess &vno, &peer;
        ~Ending()
        {
            if (vno.state() == QProcess::Running)
                ::kill(pid_t(vno.processId()), SIGKILL);
            vno.waitForFinished(30000);
            peer.closeWriteChannel();
            if (!peer.waitForFinished(10000))
                peer.kill();
        }
    } ending { vno, peer };
    QByteArray rest;
    ASSERT_TRUE(until(said, "probe: compose ready ", &rest)) << said.all().constData();
    const QString composeId = QString::fromLatin1(rest.split(' ').first());

    // The user makes the compose window smaller and keeps the other program at the lower
    // right, clear of it: a click meant for one never lands in the other.
    xdo({ "windowsize", composeId, "600", "400" });
    ASSERT_TRUE(eventually([&] {
        return xdo({ "getwindowgeometry", composeId }).contains("Geometry: 600x400");
    })) << xdo({ "getwindowgeometry", composeId }).constData();
    // The other program, at the screen's lower right, out of the way of the program's
    // windows. It starts once the window manager manages a window of the program: a window
    // mapped while the manager starts may be left unmanaged.
    vnotest::OtherClient other(x.display(), 700, 540);
    ASSERT_TRUE(other.ok());
    const QString otherId = QString::number(other.window());
    // A window manager places it by its own rules (the middle of the screen, where the
    // session's window comes too): the user puts it at the lower right.
    if (wm) {
        ASSERT_TRUE(eventually([&] { return other.stacking().contains(other.window()); }));
        xdo({ "windowmove", "--sync", otherId, "700", "540" });
    }

    // The user works in the compose window and presses Ctrl+M there.
    xdo({ wm ? "windowactivate" : "windowfocus", "--sync", composeId });
    ASSERT_TRUE(eventually([&] { return other.focus() == composeId.toUInt(); }))
        << said.all().constData();
    xdo({ "key", "ctrl+m" });
    ASSERT_TRUE(until(said, "probe: window SMTPDlg ", &rest)) << said.all().constData();
    const QString progressId = QString::fromLatin1(rest.split(' ').first());
    EXPECT_TRUE(x.drawn(progressId.toULongLong())) << "the session's window was never drawn";
    // The session's first connection waits for the test's word.
    ASSERT_TRUE(until(peerSaid, "connection 1")) << everything(said).constData();

    // The user clicks the other program and types there. With a window manager the click
    // gives it the keyboard; without one the client takes it itself as it is clicked.
    auto goToOther = [&] {
        xdo({ "mousemove", "--window", otherId, "200", "120", "click", "1" });
        if (!wm)
            xdo({ "windowfocus", otherId });
        return eventually([&] { return other.focused(); });
    };
    ASSERT_TRUE(goToOther()) << "the keyboard is on 0x" << std::hex << other.focus()
                             << ", the active window 0x" << other.active() << ", under the pointer "
                             << xdo({ "getmouselocation" }).constData() << "\n"
                             << said.all().constData();
    int typed = 0;
    auto type = [&](int n) {
        xdo({ "type", "--delay", "8", QString::fromLatin1(textOf(n, typed)) });
        typed += n;
    };
    QProcess typer;
    typer.setProcessEnvironment(x.environment());
    auto typeMeanwhile = [&](int n) {
        typer.start(QStringLiteral("xdotool"),
            { "type", "--delay", "8", QString::fromLatin1(textOf(n, typed)) });
        EXPECT_TRUE(typer.waitForStarted(10000));
        typed += n;
    };
    auto allArrived = [&] { return eventually([&] { return other.keys() == typed; }); };

    type(50);
    EXPECT_TRUE(allArrived()) << other.keys() << " of " << typed;
    // The first message goes as the user types on; then the session asks about the second
    // in a box that opens by itself.
    typeMeanwhile(50);
    tell(peer, "serve");
    ASSERT_TRUE(until(peerSaid, "delivered 1")) << everything(said).constData();
    ASSERT_TRUE(until(said, "probe: window QMessageBox ", &rest)) << said.all().constData();
    const QString boxId = QString::fromLatin1(rest.split(' ').first());
    EXPECT_TRUE(x.drawn(boxId.toULongLong())) << "the box was never drawn";
    EXPECT_TRUE(typer.waitForFinished(kWait));
    EXPECT_TRUE(allArrived()) << other.keys() << " of " << typed;
    // With the box up.
    type(50);
    EXPECT_TRUE(allArrived()) << other.keys() << " of " << typed;
    EXPECT_TRUE(other.focused()) << "the keyboard went to 0x" << std::hex << other.focus();

    // The user clicks the box: it takes the keyboard, and "y" sends the message again.
    xdo({ "mousemove", "--window", boxId, "20", "20", "click", "1" });
    EXPECT_TRUE(eventually([&] { return other.focus() == boxId.toUInt(); }))
        << "the keyboard is on 0x" << std::hex << other.focus() << " " << said.all().constData();
    xdo({ "key", "y" });
    ASSERT_TRUE(until(said, "probe: window QMessageBox " + boxId.toLatin1() + " gone"))
        << said.all().constData();
    ASSERT_TRUE(until(peerSaid, "connection 2")) << everything(said).constData();

    // Back to the other program; the server drops the connection (or takes the message)
    // as the user types, and the session ends while the user types on.
    ASSERT_TRUE(goToOther()) << said.all().constData();
    typeMeanwhile(25);
    tell(peer, closes ? "serve" : "drop");
    ASSERT_TRUE(until(said, closes ? "probe: window SMTPDlg " + progressId.toLatin1() + " gone"
                                   : QByteArray("probe: session ended")))
        << said.all().constData() << peerSaid.all().constData();
    EXPECT_TRUE(typer.waitForFinished(kWait));
    type(25);
    EXPECT_TRUE(allArrived()) << other.keys() << " of " << typed;
    EXPECT_EQ(typed, 200);
    const int got = other.keys();
    EXPECT_EQ(got, 200);
    EXPECT_TRUE(other.focused()) << "the keyboard went to 0x" << std::hex << other.focus();
    std::printf("[ keys    ] real background send%s%s: the other program got %d of %d "
                "characters\n", wm ? " (window manager)" : "",
        closes ? " (its window closes by itself)" : "", got, typed);
    if (closes) {
        EXPECT_TRUE(until(peerSaid, "delivered 2")) << peerSaid.all().constData();
        // A click in the compose window gives it the keyboard.
        xdo({ "mousemove", "--window", composeId, "100", "200", "click", "1" });
        EXPECT_TRUE(eventually([&] { return other.focus() == composeId.toUInt(); }))
            << "the keyboard is on 0x" << std::hex << other.focus() << " " << said.all().constData();
        x.expectFocusOnASeenWindow(quint32(vno.processId()));
        return;
    }

    // A click in the session's window gives it the keyboard.
    xdo({ "mousemove", "--window", progressId, "30", "30", "click", "1" });
    EXPECT_TRUE(eventually([&] { return other.focus() == progressId.toUInt(); }))
        << "the keyboard is on 0x" << std::hex << other.focus() << " " << said.all().constData();
    if (wm) {
        EXPECT_TRUE(eventually([&] { return other.active() == progressId.toUInt(); }))
            << "the active window is 0x" << std::hex << other.active();
    }
    // Escape closes it (its button says Close); the keyboard rests on a window the user sees.
    xdo({ "key", "Escape" });
    EXPECT_TRUE(until(said, "probe: window SMTPDlg " + progressId.toLatin1() + " gone"))
        << said.all().constData();
    x.expectFocusOnASeenWindow(quint32(vno.processId()));
}

INSTANTIATE_TEST_SUITE_P(Rows, BackgroundSendX11,
    ::testing::Values(SendRow { false, false }, SendRow { false, true }, SendRow { true, false },
        SendRow { true, true }),
    [](const ::testing::TestParamInfo<SendRow> &info) {
        return std::string(info.param.wm ? "WindowManager" : "NoWindowManager")
            + (info.param.closes ? "WindowClosesByItself" : "ServerDropsTheLink");
    });
