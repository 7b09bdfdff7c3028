// The real program on a prepared data directory: start-up shows a compose window, and closing
// that window ends the program cleanly with the database saved; what the window says is queued,
// sent or saved is in the database file when the program is killed that moment.

#include "shell/version.h"
#include "message/msgmans.h"
#include "store/vndbs.h"
#include "support/gpghome.h"
#include "transport/smtpdlgs.h"
#include "support/testutil.h"

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// A later run (the settings file exists: no welcome, no wizard), with the library's entropy file
// in place (no entropy dialog).
void prepareLaterRun(const QTemporaryDir &data)
{
    writeFile(data.filePath("vno.ini"),
        QByteArray("[settings]\r\nversion=") + VNO_VERSION + "\r\nexpertmode=1\r\nnewmessage=1\r\n");
    writeFile(data.filePath("mixrand.bin"), QByteArray(64, 'x'));
}

} // namespace

TEST(ComposeProgram, StartShowsAWindowAndClosingItEndsTheProgram)
{
    QTemporaryDir data, runtime;
    ASSERT_TRUE(data.isValid() && runtime.isValid());
    prepareLaterRun(data);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VNO_DATADIR", data.path());
    // An instance channel of its own, so a running program is never reached.
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("LD_PRELOAD", VNO_COMPOSE_PROBE);
    // The probe is loaded before the sanitizer runtime of an instrumented build.
    const QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", (asan.isEmpty() ? QString() : asan + ":") + "verify_asan_link_order=0");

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
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VNO_DATADIR", data);
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("LD_PRELOAD", VNO_COMPOSE_PROBE);
    for (const auto &[name, value] : probe)
        env.insert(name, value);
    const QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", (asan.isEmpty() ? QString() : asan + ":") + "verify_asan_link_order=0");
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
        prepareLaterRun(data);
        // The remailer statistics Send looks for, fresh.
        for (const char *f : { "mlist.txt", "rlist.txt", "pubring.mix", "allpingers.txt" })
            writeFile(data.filePath(f),
                vnotest::readFile(QStringLiteral(VNO_FIXTURES_DIR "/remailer-2026/") + f));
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
        writeFile(textFile, text);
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
    prepareLaterRun(data);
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
    QByteArray err;
    vnotest::RunGpg(home,
        { "--pinentry-mode", "loopback", "--passphrase", "leftover pw", "--symmetric",
            "--output", ToPath(dbFile) },
        plain, &err);
    QByteArray encrypted = vnotest::readFile(ToPath(dbFile));
    ASSERT_FALSE(encrypted.isEmpty()) << err.constData();
    for (int i = 0; i < 8; ++i)
        encrypted += char((quint64(plain.size()) >> (8 * i)) & 0xFF);
    writeFile(ToPath(dbFile), encrypted);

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
