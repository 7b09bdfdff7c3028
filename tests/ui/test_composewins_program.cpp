// The real program on a prepared data directory: start-up shows a compose window, and closing
// that window ends the program cleanly with the database saved; what the window says is queued,
// sent or saved is in the database file when the program is killed that moment.

#include "shell/version.h"
#include "message/msgmans.h"
#include "store/vndbs.h"
#include "support/gpghome.h"
#include "support/programstart.h"
#include "transport/smtpdlgs.h"
#include "support/testutil.h"
#include "support/xsession.h"

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <xcb/composite.h>
#include <xcb/xcb.h>
#include <unistd.h>

TEST(ComposeProgram, StartShowsAWindowAndClosingItEndsTheProgram)
{
    QTemporaryDir data, runtime;
    ASSERT_TRUE(data.isValid() && runtime.isValid());
    ASSERT_NO_FATAL_FAILURE(vnotest::PrepareLaterRun(data.path()));

    QProcessEnvironment env = vnotest::ProbedProgramEnvironment(
        QProcessEnvironment::systemEnvironment(), data.path(), runtime.path(), VNO_COMPOSE_PROBE);
    env.insert("QT_QPA_PLATFORM", "offscreen");

    QProcess vno;
    vno.setProcessEnvironment(env);
    vno.start(VNO_PROGRAM, {});
    ASSERT_TRUE(vno.waitForStarted(10000));
    const bool finished = vno.waitForFinished(90000);
    const QByteArray err = vno.readAllStandardError();
    if (!finished) {
        vno.kill();
        vno.waitForFinished();
    }
    ASSERT_TRUE(finished) << err.constData();
    EXPECT_EQ(vno.exitStatus(), QProcess::NormalExit) << err.constData();
    EXPECT_EQ(vno.exitCode(), 0) << err.constData();
    EXPECT_TRUE(err.contains(QByteArray("probe: compose window \"Veltane Orb  ") + VNO_VERSION + "  {new message[*]}\""))
        << err.constData();
    EXPECT_TRUE(err.contains("probe: closing it")) << err.constData();
    // The shutdown saved the database.
    EXPECT_TRUE(QFile::exists(data.filePath("vn.db")));
}

// ---- Nothing the user was told is done is lost to a kill --------------------------------------

namespace {

AnsiString rec(std::initializer_list<AnsiString> parts)
{
    AnsiString path;
    for (const AnsiString &p : parts)
        path += (path.isEmpty() ? AnsiString() : AnsiString(1, DB_SEPARATOR)) + p;
    return path;
}

QByteArray joined(const StringList &lines)
{
    QByteArray out;
    for (const AnsiString &l : lines)
        out += l + "\n";
    return out;
}

// The real program on the data directory with the probe loaded (and the probe's variables):
// its output is read until it says `said`, it ends, or a minute passes; settleMs later it is
// sent sig (SIGKILL unless asked). True when it said it.
bool runUntilThenKill(QProcess &vno, const QString &data, const QString &runtime,
    const QList<QPair<QString, QString>> &probe, const QByteArray &said, QByteArray &output,
    int sig = SIGKILL, int settleMs = 0)
{
    QProcessEnvironment env = vnotest::ProbedProgramEnvironment(
        QProcessEnvironment::systemEnvironment(), data, runtime, VNO_COMPOSE_PROBE);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    for (const auto &[name, value] : probe)
        env.insert(name, value);
    vno.setProcessEnvironment(env);
    vno.setProcessChannelMode(QProcess::MergedChannels);
    vno.start(VNO_PROGRAM, {});
    if (!vno.waitForStarted(10000))
        return false;
    QDeadlineTimer deadline(60000);
    while (!output.contains(said) && !deadline.hasExpired() && vno.state() == QProcess::Running) {
        vno.waitForReadyRead(20);
        output += vno.readAll();
    }
    const bool told = output.contains(said);
    QDeadlineTimer settle(settleMs);
    while (told && !settle.hasExpired() && vno.state() == QProcess::Running) {
        vno.waitForReadyRead(20);
        output += vno.readAll();
    }
    if (vno.state() == QProcess::Running)
        ::kill(pid_t(vno.processId()), sig);
    vno.waitForFinished(30000);
    output += vno.readAll();
    return told;
}

// The real program on a data directory of an earlier run whose database names the SMTP test
// peer as the host profile "Local". The probe picks one of the compose window's commands; the
// program is killed (SIGKILL) the moment the window says the command is done, and the database
// file is then read as it stands on disk.
class KillAfterCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid() && runtime.isValid() && out.isValid());
        ASSERT_TRUE(smtp.start(QStringLiteral(VNO_PYTHON),
            { QStringLiteral(VNO_TEST_SOURCE_DIR "/peers/smtpd.py"), "--port", "0", "--outdir",
                out.path() }));
        ASSERT_NO_FATAL_FAILURE(vnotest::PrepareLaterRun(data.path()));
        // The remailer statistics Send looks for, fresh.
        for (const char *f : { "mlist.txt", "rlist.txt", "pubring.mix", "allpingers.txt" })
            ASSERT_TRUE(vnotest::writeFile(data.filePath(f),
                vnotest::readFile(QStringLiteral(VNO_FIXTURES_DIR "/remailer-2026/") + f)));
        TVNDB db(dbFile());
        StringList profile;
        profile.SetValue("host", "127.0.0.1");
        profile.SetValue("port", IntToStr(smtp.port()));
        ASSERT_TRUE(SetSmtpHostConfig(&db, "Local", profile));
        // Send never fetches the remailer statistics here.
        ASSERT_TRUE(SetSettingGroup(&db, "mix", StringList { "updateonsend=0" }));
        ASSERT_TRUE(db.Commit());
    }
    AnsiString dbFile() const { return FromPath(data.filePath("vn.db")); }

    // Runs the program until the probe says `done` after `command` on text, then (waitMs later)
    // ends it with sig. The program's output.
    QByteArray runAndKill(const char *command, const QByteArray &text, const char *done,
        int sig = SIGKILL, int waitMs = 0)
    {
        QByteArray output;
        runAndSignal(command, text, done, sig, waitMs, output);
        return output;
    }
    void runAndSignal(const char *command, const QByteArray &text, const char *done, int sig,
        int waitMs, QByteArray &output)
    {
        const QString textFile = out.filePath("typed.txt");
        ASSERT_TRUE(vnotest::writeFile(textFile, text));
        QProcess vno;
        const bool told = runUntilThenKill(vno, data.path(), runtime.path(),
            { { "VNO_PROBE_COMMAND", command }, { "VNO_PROBE_TEXT", textFile },
                { "VNO_PROBE_DRAFT", "kept through a kill" } },
            QByteArray("probe: ") + done, output, sig, waitMs);
        ASSERT_TRUE(told) << output.constData();
        if (sig == SIGKILL)
            EXPECT_EQ(vno.exitStatus(), QProcess::CrashExit) << output.constData();
        else
            EXPECT_EQ(vno.exitStatus(), QProcess::NormalExit) << output.constData();
    }
    // Starts the program again and reads what its first compose window shows (the probe's "text"
    // line) and any box it shows meanwhile.
    QByteArray restartAndReport()
    {
        return runAndKill("report", QByteArray(), "text", SIGKILL, 1500);
    }
    int received() const
    {
        int n = 0;
        while (QFile::exists(out.filePath(QString("msg-%1.eml").arg(n + 1))))
            ++n;
        return n;
    }

    QTemporaryDir data, runtime, out;
    vnotest::Peer smtp;
    QByteArray output;
};

const QByteArray kTyped = "From: Alice <alice@sender.example>\n"
                          "To: bob@example.org\n"
                          "Subject: written before the kill\n"
                          "Host: Local\n"
                          "Fcc: outbox\n"
                          "\n"
                          "Words that must not be lost.\n";

} // namespace

TEST_F(KillAfterCommand, QueuedMessageSurvivesKillTheMomentTheEditorClears)
{
    runAndKill("queue", kTyped, "queued");
    TVNDB db(dbFile());
    StringList keys;
    ASSERT_TRUE(ListQueue(&db, "messages", keys));
    ASSERT_EQ(keys.Count(), 1);
    StringList queued, original;
    ASSERT_TRUE(db.ReadStrings(rec({ "queues", "messages", keys[0] }), queued));
    ASSERT_TRUE(db.ReadStrings(rec({ "queues", "original", keys[0] }), original));
    EXPECT_TRUE(joined(queued).contains("Subject: written before the kill")) << joined(queued).constData();
    EXPECT_TRUE(joined(queued).contains("Words that must not be lost.")) << joined(queued).constData();
    EXPECT_TRUE(joined(original).contains("Words that must not be lost."));
    EXPECT_EQ(received(), 0);
}

// Typed text queued: the kill the moment the editor clears finds the message queued and no
// recovery copy of its text, and the next start offers nothing back to be queued twice.
TEST_F(KillAfterCommand, QueuedTypedTextIsNotOfferedBackAfterAKill)
{
    runAndKill("typedqueue", kTyped, "queued");
    {
        TVNDB db(dbFile());
        EXPECT_EQ(CountQueue(&db, "messages"), 1);
        StringList copies;
        ASSERT_TRUE(ListRecoveryCopies(&db, copies));
        EXPECT_EQ(copies.Count(), 0);
    }
    const QByteArray shown = restartAndReport();
    EXPECT_TRUE(shown.contains("probe: text ")) << shown.constData();
    EXPECT_FALSE(shown.contains("Words that must not be lost.")) << shown.constData();
    EXPECT_FALSE(shown.contains("probe: box The program ended last time")) << shown.constData();
}

TEST_F(KillAfterCommand, SentMessagesOutboxCopySurvivesKillTheMomentTheSessionSaysItIsSent)
{
    runAndKill("send", kTyped, "sent");
    EXPECT_EQ(received(), 1);
    TVNDB db(dbFile());
    StringList outbox;
    ASSERT_TRUE(ListMailbox(&db, "outbox", outbox));
    ASSERT_EQ(outbox.Count(), 1);
    StringList copy;
    ASSERT_TRUE(ReadMailboxMessage(&db, "outbox", outbox[0], copy));
    EXPECT_TRUE(joined(copy).contains("Words that must not be lost.")) << joined(copy).constData();
    // Sent once, and nowhere left to be sent again.
    for (const char *queue : { "messages", "problems", "original" })
        EXPECT_EQ(CountQueue(&db, queue), 0) << queue;
}

TEST_F(KillAfterCommand, SavedDraftSurvivesKillTheMomentTheWindowNamesIt)
{
    runAndKill("draft", kTyped, "saved");
    TVNDB db(dbFile());
    ASSERT_TRUE(DraftExists(&db, "kept through a kill"));
    StringList draft;
    ASSERT_TRUE(ReadDraft(&db, "kept through a kill", draft));
    EXPECT_TRUE(joined(draft).contains("Words that must not be lost.")) << joined(draft).constData();
}

// A kill during the switch to Secure Mode, after the encrypted file took the database file's
// place and before the plain one was erased, leaves the whole plain database beside it under the
// aside name. The next start, once the passphrase opened the database, erases that copy and says
// so; the encrypted database stays as it was.
TEST(SecureModeLeftover, TheNextStartErasesThePlainCopyAndSaysSo)
{
    QTemporaryDir data, runtime;
    ASSERT_TRUE(data.isValid() && runtime.isValid());
    ASSERT_NO_FATAL_FAILURE(vnotest::PrepareLaterRun(data.path()));
    const AnsiString home = FromPath(data.path() + "/");
    ASSERT_TRUE(vnotest::WriteCheapAgentConf(home));
    const AnsiString dbFile = home + "vn.db";
    const AnsiString aside = AsideDatabaseFileName(dbFile);

    // The state the kill leaves: the plain database aside, its encryption in place.
    {
        TVNDB db(aside);
        ASSERT_TRUE(WriteDraft(&db, "secret draft", StringList { "only for me" }));
        ASSERT_TRUE(db.Commit());
    }
    const QByteArray plain = vnotest::readFile(ToPath(aside));
    ASSERT_TRUE(plain.startsWith("VN"));
    QByteArray encrypted;
    ASSERT_NO_FATAL_FAILURE(vnotest::WriteEncryptedDatabase(home, dbFile, plain, "leftover pw", &encrypted));

    QProcess vno;
    QByteArray output;
    const QByteArray said = "probe: box An interrupted save left an unencrypted copy";
    runUntilThenKill(
        vno, data.path(), runtime.path(), { { "VNO_PROBE_PASSPHRASE", "leftover pw" } }, said, output);
    EXPECT_TRUE(output.contains("probe: passphrase given")) << output.constData();
    EXPECT_TRUE(output.contains(said)) << output.constData();
    EXPECT_TRUE(output.contains(QByteArray(aside.constData()))) << output.constData();
    EXPECT_FALSE(QFile::exists(ToPath(aside)));
    EXPECT_EQ(vnotest::readFile(ToPath(dbFile)), encrypted);
    // No agent outlives the test.
    QProcess::execute(QStringLiteral("/usr/bin/gpgconf"),
        { QStringLiteral("--homedir"), data.path(), QStringLiteral("--kill"),
            QStringLiteral("gpg-agent") });
}

// ---- Unsaved text survives a crash and a logout ----------------------------------------------

namespace {

const QByteArray kQueuedBody = "Taken out of the queue, then the crash.";

} // namespace

TEST_F(KillAfterCommand, MessageTakenOutOfTheQueueIsOfferedBackAfterAKill)
{
    {
        TVNDB db(dbFile());
        StringList message { "From: Alice <alice@sender.example>", "To: bob@example.org",
            "Subject: taken out", "Host: Local", "", AnsiString(kQueuedBody) };
        AnsiString key;
        {
            StringList copy = message;
            key = TMsgManager(&copy).MakeIndexKey();
        }
        ASSERT_TRUE(QueueMessageWithOriginal(&db, key, message, message));
        ASSERT_TRUE(db.Commit());
    }
    // A second after the message came into the editor, the program is killed.
    runAndKill("openqueue", QByteArray(), "opened", SIGKILL, 1500);
    {
        // The queues let go of it; the text is kept all the same.
        TVNDB db(dbFile());
        EXPECT_EQ(CountQueue(&db, "messages"), 0);
        EXPECT_EQ(CountQueue(&db, "original"), 0);
        StringList copies;
        ASSERT_TRUE(ListRecoveryCopies(&db, copies));
        EXPECT_EQ(copies.Count(), 1);
    }
    const QByteArray shown = restartAndReport();
    EXPECT_TRUE(shown.contains("probe: text ") && shown.contains(kQueuedBody)) << shown.constData();
    EXPECT_TRUE(shown.contains("probe: box The program ended last time")) << shown.constData();
}

TEST_F(KillAfterCommand, TypedTextIsThereAfterALogout)
{
    // A logout's SIGTERM the moment the text is typed: no box holds the program up.
    const QByteArray said = runAndKill("type", kTyped, "typed", SIGTERM);
    EXPECT_FALSE(said.contains("probe: box")) << said.constData();
    const QByteArray shown = restartAndReport();
    EXPECT_TRUE(shown.contains("Words that must not be lost.")) << shown.constData();
    EXPECT_TRUE(shown.contains("probe: box The program ended last time")) << shown.constData();
    // The window that shows it keeps the same copy: nothing is written twice.
    {
        TVNDB db(dbFile());
        StringList copies;
        ASSERT_TRUE(ListRecoveryCopies(&db, copies));
        EXPECT_EQ(copies.Count(), 1);
    }
}

TEST_F(KillAfterCommand, MessageKilledAfterTheServersAcceptanceIsMarkedPossiblyDelivered)
{
    runAndKill("accept", kTyped, "accepted");
    EXPECT_EQ(received(), 1);
    TVNDB db(dbFile());
    StringList problems;
    ASSERT_TRUE(ListQueue(&db, "problems", problems));
    ASSERT_EQ(problems.Count(), 1);
    const AnsiString when = PossiblyDeliveredAt(&db, problems[0]);
    EXPECT_TRUE(QDateTime::fromString(ToQString(when), QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'")).isValid())
        << when.constData();
}

// ---- A Secure Mode start keeps a window on screen --------------------------------------------

namespace {

// Looks at the X server as the user sees it: the windows the window manager manages
// (_NET_CLIENT_LIST) that belong to a process, mapped, and what their pixels show. Each window's
// contents are kept apart (the Composite extension, as under a compositing desktop), so a window
// is judged by its own pixels: a window of the program that is still being drawn over another
// is not taken for that one.
class ScreenLook
{
public:
    explicit ScreenLook(const QString &display)
        : m_c(xcb_connect(display.toLocal8Bit().constData(), &m_screen))
    {
        const xcb_setup_t *setup = xcb_get_setup(m_c);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < m_screen && it.rem; ++i)
            xcb_screen_next(&it);
        m_root = it.data ? it.data->root : 0;
        if (m_root) {
            std::unique_ptr<xcb_composite_query_version_reply_t, decltype(&free)> version(
                xcb_composite_query_version_reply(m_c, xcb_composite_query_version(m_c, 0, 4), nullptr), &free);
            m_composite = version
                && !xcb_request_check(m_c, xcb_composite_redirect_subwindows_checked(
                                               m_c, m_root, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
        }
    }
    ~ScreenLook() { xcb_disconnect(m_c); }
    bool ok() const { return m_root != 0 && m_composite && !xcb_connection_has_error(m_c); }

    // A mapped window of pid, at least 100x100, drawn (its pixels not all one colour); its size
    // in *what when found.
    bool drawnWindowOf(quint32 pid, QString *what)
    {
        QStringList seen;
        for (xcb_window_t w : vnotest::ManagedWindowsOf(m_c, m_root, pid)) {
            std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> attr(
                xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, w), nullptr), &free);
            std::unique_ptr<xcb_get_geometry_reply_t, decltype(&free)> geo(
                xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, w), nullptr), &free);
            if (attr && geo)
                seen.append(QStringLiteral("%1x%2%3").arg(geo->width).arg(geo->height)
                        .arg(attr->map_state == XCB_MAP_STATE_VIEWABLE ? "" : " unmapped"));
            if (!attr || attr->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            if (!geo || geo->width < 100 || geo->height < 100)
                continue;
            std::unique_ptr<xcb_get_image_reply_t, decltype(&free)> image(
                xcb_get_image_reply(m_c, xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0,
                    geo->width, geo->height, ~0u), nullptr), &free);
            if (!image)
                continue;
            const uint8_t *data = xcb_get_image_data(image.get());
            const int length = xcb_get_image_data_length(image.get());
            bool oneColour = true;
            for (int i = 4; i + 3 < length && oneColour; i += 4)
                oneColour = std::memcmp(data, data + i, 3) == 0;
            if (oneColour) {
                seen.last() += QStringLiteral(" one colour %1").arg(
                    length >= 3 ? (data[0] << 16 | data[1] << 8 | data[2]) : 0, 6, 16, QChar('0'));
                continue;
            }
            *what = QStringLiteral("%1x%2").arg(geo->width).arg(geo->height);
            return true;
        }
        *what = QStringLiteral("windows of the program: ") + seen.join(QStringLiteral(", "));
        return false;
    }

    // Whether the window that has the keyboard is a window of pid titled title.
    bool focusOn(quint32 pid, const QByteArray &title)
    {
        std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&free)> focus(
            xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr), &free);
        return focus && vnotest::ManagedWindowsOf(m_c, m_root, pid).contains(focus->focus)
            && vnotest::XWindowTitle(m_c, focus->focus) == title;
    }

private:
    int m_screen = 0;
    xcb_connection_t *m_c;
    xcb_window_t m_root = 0;
    bool m_composite = false;
};

} // namespace

// A Secure Mode start, under a window manager, as a user sees it: from the passphrase prompt to
// the compose window, the X server is asked every 20 ms for the program's managed windows; at
// every look one of them is mapped, at least 100x100 and drawn. Keys typed into the decrypting
// window go into the compose window's first message: gpg's reading of the file is held (a
// stand-in on the program's PATH) until they have been typed, once that window has the keyboard,
// so the window shows for as long as the test needs on any machine.
TEST(SecureModeStart, AWindowOfTheProgramIsOnScreenFromThePromptToTheComposeWindow)
{
    vnotest::XSession x(true);
    if (x.display().isEmpty())
        GTEST_SKIP() << "no X server with a window manager";
    ScreenLook look(x.display());
    ASSERT_TRUE(look.ok());

    QTemporaryDir data, runtime, standIn;
    ASSERT_TRUE(data.isValid() && runtime.isValid() && standIn.isValid());
    const QString gate = standIn.path();
    ASSERT_TRUE(vnotest::WriteHeldGpg(gate));
    const auto letGpgGo = qScopeGuard([&] { vnotest::writeFile(gate + "/go", {}); });
    ASSERT_NO_FATAL_FAILURE(vnotest::PrepareLaterRun(data.path()));
    const AnsiString home = FromPath(data.path() + "/");
    ASSERT_TRUE(vnotest::WriteCheapAgentConf(home));
    const AnsiString dbFile = home + "vn.db";
    const AnsiString plainFile = home + "plain.db";
    {
        TVNDB db(plainFile);
        ASSERT_TRUE(WriteDefaultMessage(&db, StringList { "From: me@example.org", "To:", "", "Hello" }));
        ASSERT_TRUE(db.Commit());
    }
    const QByteArray plain = vnotest::readFile(ToPath(plainFile));
    QFile::remove(ToPath(plainFile));
    ASSERT_NO_FATAL_FAILURE(vnotest::WriteEncryptedDatabase(home, dbFile, plain, "start pw"));

    vnotest::XProgram vno(x);
    QProcessEnvironment env = vnotest::ProbedProgramEnvironment(
        x.environment(), data.path(), runtime.path(), VNO_COMPOSE_PROBE);
    env.insert("VNO_PROBE_PASSPHRASE", "start pw");
    env.insert("VNO_PROBE_COMMAND", "watch");
    env.insert("QT_LOGGING_RULES", "vno.*.info=true");
    env.insert("PATH", gate + ":" + env.value("PATH"));
    vno.setProcessEnvironment(env);
    vno.setProcessChannelMode(QProcess::MergedChannels);
    vno.start(VNO_PROGRAM, {});
    ASSERT_TRUE(vno.waitForStarted(10000));
    const quint32 pid = quint32(vno.processId());

    QByteArray output;
    QString what;
    int looks = 0, empty = 0;
    bool promptSeen = false, typed = false;
    QProcess typer;
    QDeadlineTimer deadline(90000);
    while (!output.contains("probe: compose window") && !deadline.hasExpired()
           && vno.state() == QProcess::Running) {
        vno.waitForReadyRead(20);
        output += vno.readAll();
        const bool shown = look.drawnWindowOf(pid, &what);
        // From the prompt's first drawing on (no window of the program shows before it).
        promptSeen = promptSeen || shown;
        if (!promptSeen)
            continue;
        ++looks;
        if (!shown) {
            ++empty;
            ADD_FAILURE() << "no window of the program on screen at look " << looks << " ("
                          << qPrintable(what) << ") after " << output.constData();
        }
        // Typed while the decrypting window shows and has the keyboard (the window manager
        // gives it a moment after the map), gpg held meanwhile; then gpg goes on.
        if (!typed && output.contains("probe: decrypting window") && QFile::exists(gate + "/held")
            && look.focusOn(pid, "Secure Mode")) {
            typed = true;
            typer.setProcessEnvironment(x.environment());
            typer.start(QStringLiteral("xdotool"), { "type", "--delay", "20", "early" });
        }
        if (typed && !QFile::exists(gate + "/go")) {
            typer.waitForFinished(0);
            if (typer.state() == QProcess::NotRunning) {
                EXPECT_EQ(typer.exitCode(), 0);
                EXPECT_TRUE(vnotest::writeFile(gate + "/go", {}));
            }
        }
    }
    EXPECT_TRUE(typed) << "the decrypting window never had the keyboard: " << output.constData();
    EXPECT_TRUE(promptSeen) << output.constData();
    EXPECT_TRUE(output.contains("probe: compose window")) << output.constData();
    EXPECT_GT(looks, 5);
    std::printf("%d looks from the prompt to the compose window\n", looks);
    EXPECT_EQ(empty, 0);
    // What was typed while the decrypting window showed is in the message; so is a word typed
    // once the step has ended.
    auto editorHolds = [&](const QByteArray &text) {
        QDeadlineTimer reported(20000);
        auto holds = [&] {
            for (const QByteArray &line : output.split('\n'))
                if (line.startsWith("probe: text ") && line.contains(text))
                    return true;
            return false;
        };
        while (!holds() && !reported.hasExpired() && vno.state() == QProcess::Running) {
            vno.waitForReadyRead(50);
            output += vno.readAll();
        }
        return holds();
    };
    EXPECT_TRUE(editorHolds("early")) << output.constData();
    typer.waitForFinished(10000);
    typer.setProcessEnvironment(x.environment());
    typer.start(QStringLiteral("xdotool"), { "type", "--delay", "20", "after" });
    EXPECT_TRUE(editorHolds("earlyafter")) << output.constData();
    vno.end();
    typer.waitForFinished(10000);
    QProcess::execute(QStringLiteral("/usr/bin/gpgconf"),
        { QStringLiteral("--homedir"), data.path(), QStringLiteral("--kill"), QStringLiteral("gpg-agent") });
}
