// Every way a text goes into the compose window's editor, in the real program on a real X server
// with a window manager: a reply and a follow-up from the clipboard, a draft, a template, the
// mail queue's message, a drop, the default message at start and a copy brought back at start.
// With a line of 2 MB and no blank the editor asks first (a drop is refused as a paste is); the
// answer No leaves the text where it was, Yes shows it broken into lines it can lay out; 20 MB
// of ordinary lines go in as they are. Each time the window answers a key typed with a real X
// event, the load never freezes the event loop (the toolkit takes the text a piece at a time
// while the loop runs), and SIGTERM (a logout) ends the program with the text kept. The times
// (the key's answer, the loop's longest stall, the end) are printed with each case.
//
// And a logout while a dialog of the program is open and changed: the dialog ends as Cancel
// leaves it (nothing of it saved, no question asked), the program ends and the compose window's
// unsaved text is kept.

#include "shell/version.h"
#include "store/dbs.h"
#include "store/vndbs.h"
#include "support/programstart.h"
#include "support/testutil.h"
#include "support/xsession.h"
#include "ui/composewins.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

namespace {

// A window that froze (a load that holds the loop up, a question nobody sees, an end that waits
// on itself) stays so for minutes or for ever; the bound tells that apart from a slow machine
// (the sanitizers' build beside stress-ng on every processor, where the leak checker's look
// through the heap at exit alone takes seconds). The times themselves (a key answered within a
// second, a logout within 5 s where users run the program) are printed with each case, not
// hoped for here.
constexpr qint64 kFrozenMs = 30000;

enum class Text { LongLineRefused, LongLineShownBroken, Ordinary20MB };

const char *textName(Text t)
{
    return t == Text::LongLineRefused ? "2 MB line, No"
        : t == Text::LongLineShownBroken ? "2 MB line, Yes"
                                         : "20 MB of lines";
}

// 2 MB without a blank: letters that change, so that a piece left out or doubled shows.
const QByteArray &longLine()
{
    static const QByteArray line = [] {
        QByteArray l;
        l.reserve(2 * 1024 * 1024);
        for (int i = 0; l.size() < 2 * 1024 * 1024; ++i)
            l += QByteArray::number(i, 36) + '.';
        return l;
    }();
    return line;
}

// 20 MB of lines as mail holds them.
const StringList &ordinaryLines()
{
    static const StringList lines = [] {
        StringList l;
        qsizetype size = 0;
        for (int i = 0; size < 20 * 1024 * 1024; ++i) {
            l.Add("Line " + IntToStr(i) + " of an ordinary text, with blanks between its words.");
            size += l[l.Count() - 1].size() + 1;
        }
        return l;
    }();
    return lines;
}

StringList body(Text t)
{
    return t == Text::Ordinary20MB ? ordinaryLines() : StringList { AnsiString(longLine()) };
}

StringList message(Text t)
{
    StringList m { "From: me@example.org", "To: you@example.org", "Subject: door", "" };
    m.AddStrings(body(t));
    return m;
}

QByteArray joinedBy(const StringList &lines, const char *separator)
{
    QByteArray out;
    for (int i = 0; i < lines.Count(); ++i)
        out += (i ? QByteArray(separator) : QByteArray()) + lines[i];
    return out;
}

// The body as it is in the lines, wherever the editor broke them: lines joined without a break.
bool holdsBody(StringList lines, Text t)
{
    // A reply quotes what it replies to.
    for (int i = 0; i < lines.Count(); ++i)
        if (lines[i].startsWith("> "))
            lines[i] = lines[i].mid(2);
        else if (lines[i].startsWith(">"))
            lines[i] = lines[i].mid(1);
    if (t == Text::Ordinary20MB) {
        const QByteArray all = joinedBy(lines, "\n");
        return all.contains(joinedBy(ordinaryLines(), "\n"));
    }
    return joinedBy(lines, "").contains(longLine());
}

struct Case {
    const char *route;
    Text text;
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
    return os << c.route << " (" << textName(c.text) << ")";
}

// The recovery copies' messages.
QList<StringList> recoveryMessages(TVNDB &db)
{
    QList<StringList> out;
    StringList keys;
    if (!ListRecoveryCopies(&db, keys))
        return out;
    for (const AnsiString &key : keys) {
        StringList record, m;
        AnsiString kind, name, kept;
        if (ReadRecoveryCopy(&db, key, record) && SplitRecoveryRecord(record, &kind, &name, &kept, &m))
            out.append(m);
    }
    return out;
}

// The program with the probe loaded. On an X session (x) its steps have ended when the test ends
// it: the keyboard must rest on a window the user sees then.
class Program
{
public:
    Program(const QProcessEnvironment &base, const QString &data, const QString &runtime,
        const QList<QPair<QString, QString>> &probe, const vnotest::XSession *x = nullptr)
        : m_x(x)
    {
        QProcessEnvironment env
            = vnotest::ProbedProgramEnvironment(base, data, runtime, VNO_DOOR_PROBE);
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        for (const auto &[name, value] : probe)
            env.insert(name, value);
        m_p.setProcessEnvironment(env);
        m_p.setProcessChannelMode(QProcess::MergedChannels);
        m_p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        m_p.start(QStringLiteral(VNO_PROGRAM), {});
    }
    ~Program()
    {
        if (m_p.state() != QProcess::NotRunning) {
            m_p.kill();
            m_p.waitForFinished(10000);
        }
    }

    // Reads lines until one starts with prefix (in line); false when the program ended or a
    // generous while passed.
    bool until(const QByteArray &prefix, QByteArray *line = nullptr, int ms = 180000)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            qsizetype nl;
            while ((nl = m_buf.indexOf('\n')) >= 0) {
                const QByteArray l = m_buf.left(nl);
                m_buf.remove(0, nl + 1);
                if (l.startsWith(prefix)) {
                    if (line)
                        *line = l;
                    return true;
                }
            }
            if (deadline.hasExpired() || m_p.state() != QProcess::Running)
                return false;
            m_p.waitForReadyRead(5);
            const QByteArray more = m_p.readAll();
            m_buf += more;
            m_all += more;
        }
    }

    // SIGTERM; how long the program took to end (-1: not within a minute).
    qint64 terminate()
    {
        if (m_x && m_p.state() == QProcess::Running && !::testing::Test::HasFailure())
            m_x->expectFocusOnASeenWindow(quint32(m_p.processId()));
        QElapsedTimer t;
        t.start();
        ::kill(pid_t(m_p.processId()), SIGTERM);
        const bool ended = m_p.waitForFinished(60000);
        const qint64 ms = t.elapsed();
        m_all += m_p.readAll();
        return ended ? ms : -1;
    }

    QProcess &process() { return m_p; }
    QByteArray output() const { return m_all; }

private:
    const vnotest::XSession *m_x;
    QProcess m_p;
    QByteArray m_buf;
    QByteArray m_all;
};

class EditorDoorX11 : public ::testing::TestWithParam<Case> {
};

} // namespace

TEST_P(EditorDoorX11, WindowAnswersAKeyTheTextIsKeptAndALogoutEndsIt)
{
    const Case c = GetParam();
    const QByteArray route(c.route);
    vnotest::XSession x(true);
    if (x.display().isEmpty())
        GTEST_SKIP() << "no X server with a window manager";
    QTemporaryDir data, runtime, scratch;
    ASSERT_TRUE(data.isValid() && runtime.isValid() && scratch.isValid());
    ASSERT_NO_FATAL_FAILURE(vnotest::PrepareLaterRun(data.path()));
    const StringList small { "From: me@example.org", "To: ", "", "" };
    const AnsiString dbFile = FromPath(data.filePath("vn.db"));
    const AnsiString recoveryKey = "w20260101000000000-1";
    {
        TVNDB db(dbFile);
        ASSERT_TRUE(WriteDefaultMessage(&db, route == "startup" ? message(c.text) : small));
        bool written = true;
        if (route == "draft")
            written = WriteDraft(&db, "long", message(c.text));
        else if (route == "template")
            written = WriteTemplate(&db, "long", message(c.text));
        else if (route == "queue")
            written = QueueMessageWithOriginal(&db, "q1", message(c.text), message(c.text));
        else if (route == "recovery")
            written = WriteRecoveryCopy(&db, recoveryKey,
                MakeRecoveryRecord("default", "new message", "2026-01-01 00:00 UTC", message(c.text)));
        // A reply and a follow-up are made from a template the user picks.
        if (route == "reply" || route == "followup")
            written = written && WriteTemplate(&db, "anon", StringList { "To: ", "Subject: " });
        ASSERT_TRUE(written);
        ASSERT_TRUE(db.Commit());
    }
    // What the clipboard or a drop brings: a message or an article, as the user copied it.
    StringList copied = message(c.text);
    copied.Insert(3, "Newsgroups: alt.test");
    copied.Insert(4, "Message-ID: <door@example.org>");
    const QString textFile = scratch.filePath("text");
    ASSERT_TRUE(vnotest::writeFile(textFile, joinedBy(copied, "\n")));

    Program vno(x.environment(), data.path(), runtime.path(),
        { { "VNO_DOOR_ROUTE", QString::fromLatin1(route) }, { "VNO_DOOR_TEXT", textFile },
            { "VNO_DOOR_ANSWER", c.text == Text::LongLineShownBroken ? "yes" : "no" },
            { "QT_LOGGING_RULES", "vno.*.info=true" } },
        &x);
    ASSERT_TRUE(vno.process().waitForStarted(10000));
    QByteArray ready;
    ASSERT_TRUE(vno.until("probe: ready", &ready)) << vno.output().constData();
    const QByteArray said = vno.output();
    // The long line is asked about (a drop is refused as a paste is, in words).
    if (route == "drop" && c.text != Text::Ordinary20MB)
        EXPECT_TRUE(said.contains("probe: box The text you're pasting")) << said.constData();
    else
        EXPECT_EQ(said.contains("probe: door asked"), c.text != Text::Ordinary20MB) << said.constData();

    // A key typed now is in the editor within a second.
    QElapsedTimer keyClock;
    keyClock.start();
    int code = -1;
    x.run({ "xdotool", "key", "q" }, &code);
    ASSERT_EQ(code, 0);
    QByteArray keyLine;
    ASSERT_TRUE(vno.until("probe: key q", &keyLine, 60000)) << vno.output().constData();
    const qint64 keyMs = keyClock.elapsed();
    EXPECT_LE(keyMs, kFrozenMs) << vno.output().constData();
    const QByteArray stallMark("since the route began ");
    const qsizetype stallAt = keyLine.indexOf(stallMark);
    ASSERT_GE(stallAt, 0) << keyLine.constData();
    const qint64 stallMs = keyLine.mid(stallAt + stallMark.size()).split(' ').value(0).toLongLong();
    EXPECT_LE(stallMs, kFrozenMs) << vno.output().constData();

    const qint64 endMs = vno.terminate();
    EXPECT_GE(endMs, 0) << "still running a minute after SIGTERM\n" << vno.output().constData();
    EXPECT_LE(endMs, kFrozenMs) << vno.output().constData();
    EXPECT_EQ(vno.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(vno.process().exitCode(), 0) << vno.output().constData();
    std::printf("[ door ] %s, %s: the key answered in %lld ms, SIGTERM ended it in %lld ms; %s\n",
        c.route, textName(c.text), static_cast<long long>(keyMs), static_cast<long long>(endMs),
        keyLine.mid(keyLine.indexOf('(')).constData());

    // The text is kept: where it was, and in the editor's recovery copy when the editor took it.
    ASSERT_EQ(CheckDatabaseFile(dbFile), DatabaseFileState::Whole);
    TVNDB db(dbFile);
    const QList<StringList> copies = recoveryMessages(db);
    bool typedKept = false;
    bool textInCopy = false;
    for (const StringList &m : copies) {
        typedKept = typedKept || joinedBy(m, "\n").contains('q');
        textInCopy = textInCopy || holdsBody(m, c.text);
    }
    EXPECT_TRUE(typedKept) << "the key typed was not kept";
    const bool tookIt = c.text == Text::Ordinary20MB
        || (c.text == Text::LongLineShownBroken && route != "drop");
    StringList lines;
    if (route == "draft") {
        EXPECT_TRUE(ReadDraft(&db, "long", lines) && lines == message(c.text));
    } else if (route == "template") {
        EXPECT_TRUE(ReadTemplate(&db, "long", lines) && lines == message(c.text));
    } else if (route == "startup") {
        EXPECT_TRUE(ReadDefaultMessage(&db, lines) && lines == message(c.text));
    } else if (route == "queue") {
        EXPECT_EQ(CountQueue(&db, "messages"), tookIt ? 0 : 1);
    }
    if (route == "recovery" && !tookIt) {
        StringList record, m;
        AnsiString kind, name, kept;
        EXPECT_TRUE(ReadRecoveryCopy(&db, recoveryKey, record)
            && SplitRecoveryRecord(record, &kind, &name, &kept, &m) && m == message(c.text));
    }
    // What the editor shows, broken or whole, is what a logout keeps; a text refused went into
    // no copy (the copy brought back stays the one it was, beside the new message's).
    if (route == "recovery" && !tookIt)
        EXPECT_EQ(copies.size(), 2);
    else
        EXPECT_EQ(textInCopy, tookIt);
}

std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    const Text t = info.param.text;
    return std::string(info.param.route)
        + (t == Text::LongLineRefused ? "_LongLineNo"
                : t == Text::LongLineShownBroken ? "_LongLineYes"
                                                 : "_Lines20MB");
}

INSTANTIATE_TEST_SUITE_P(Routes, EditorDoorX11,
    ::testing::Values(Case { "reply", Text::LongLineRefused }, Case { "reply", Text::LongLineShownBroken },
        Case { "followup", Text::LongLineRefused }, Case { "draft", Text::LongLineRefused },
        Case { "draft", Text::LongLineShownBroken }, Case { "template", Text::LongLineRefused },
        Case { "queue", Text::LongLineRefused }, Case { "queue", Text::LongLineShownBroken },
        Case { "drop", Text::LongLineRefused }, Case { "startup", Text::LongLineRefused },
        Case { "startup", Text::LongLineShownBroken }, Case { "recovery", Text::LongLineRefused },
        Case { "recovery", Text::LongLineShownBroken }),
    caseName);

// 20 MB of ordinary lines by every route. In the sanitizers' build on a busy machine (a load of
// 25 on 8 processors) the load held the loop up for 1 to 4 s (reading and splitting the stored
// lines, a reply's quoting; the editor takes the text a piece at a time) and a logout took 3.3 to
// 7.6 s (the copy of the editor's text, then the leak checker's look through the heap at exit).
INSTANTIATE_TEST_SUITE_P(Lines20MB, EditorDoorX11,
    ::testing::Values(Case { "reply", Text::Ordinary20MB }, Case { "followup", Text::Ordinary20MB },
        Case { "draft", Text::Ordinary20MB }, Case { "template", Text::Ordinary20MB },
        Case { "queue", Text::Ordinary20MB }, Case { "drop", Text::Ordinary20MB },
        Case { "startup", Text::Ordinary20MB }, Case { "recovery", Text::Ordinary20MB }),
    caseName);

// ---- A logout with a dialog open and changed ---------------------------------------------------

namespace {

struct DialogCase {
    const char *name;
    const char *steps;   // the compose window's command, then the buttons on the way
};

std::ostream &operator<<(std::ostream &os, const DialogCase &c)
{
    return os << c.name;
}

class LogoutWithDialog : public ::testing::TestWithParam<DialogCase> {
};

} // namespace

TEST_P(LogoutWithDialog, EndsWithinSecondsAsCancelWouldLeaveItTheTextKept)
{
    const DialogCase c = GetParam();
    const bool firstRun = QByteArray(c.steps) == "-";
    QTemporaryDir data, runtime;
    ASSERT_TRUE(data.isValid() && runtime.isValid());
    const AnsiString dbFile = FromPath(data.filePath("vn.db"));
    if (firstRun) {
        // No settings and no database: the welcome, then the setup wizard.
        ASSERT_TRUE(vnotest::writeFile(data.filePath("mixrand.bin"), QByteArray(64, 'x')));
    } else {
        ASSERT_NO_FATAL_FAILURE(vnotest::PrepareLaterRun(data.path()));
        TVNDB db(dbFile);
        ASSERT_TRUE(WriteDefaultMessage(&db, StringList { "From: me@example.org", "To: ", "", "" }));
        ASSERT_TRUE(WriteTemplate(&db, "a template", StringList { "To: x@example.org" }));
        ASSERT_TRUE(WriteDraft(&db, "a draft", StringList { "To: y@example.org" }));
        ASSERT_TRUE(WriteContact(&db, "old@example.org", StringList { "notes" }));
        ASSERT_TRUE(db.Commit());
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    Program vno(env, data.path(), runtime.path(),
        { { "VNO_DOOR_ROUTE", "dialog" }, { "VNO_DOOR_DIALOG", QString::fromLatin1(c.steps) } });
    ASSERT_TRUE(vno.process().waitForStarted(10000));
    QByteArray changed;
    ASSERT_TRUE(vno.until("probe: dialog ", &changed)) << vno.output().constData();

    const qint64 endMs = vno.terminate();
    const QByteArray out = vno.output();
    EXPECT_GE(endMs, 0) << "still running a minute after SIGTERM\n" << out.constData();
    EXPECT_LE(endMs, kFrozenMs) << out.constData();
    EXPECT_EQ(vno.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(vno.process().exitCode(), 0) << out.constData();
    // No question held it up.
    EXPECT_FALSE(out.contains("probe: box")) << out.constData();
    std::printf("[ logout ] %s (%s): SIGTERM ended it in %lld ms\n", c.name, changed.constData(),
        static_cast<long long>(endMs));
    if (firstRun)
        return;

    // The dialog's changes went nowhere; the compose window's unsaved text is kept.
    ASSERT_EQ(CheckDatabaseFile(dbFile), DatabaseFileState::Whole);
    TVNDB db(dbFile);
    StringList contacts;
    ASSERT_TRUE(ListContacts(&db, contacts));
    EXPECT_EQ(contacts.Count(), 1) << contacts.Text().constData();
    bool kept = false;
    for (const StringList &m : recoveryMessages(db))
        kept = kept || joinedBy(m, "\n").contains("Unsaved words kept at a logout.");
    EXPECT_TRUE(kept);
}

INSTANTIATE_TEST_SUITE_P(Dialogs, LogoutWithDialog,
    ::testing::Values(DialogCase { "contact", "ToolsAddressbook>NewBtn" },
        DialogCase { "addressbook", "ToolsAddressbook" }, DialogCase { "options", "ToolsOptions" },
        DialogCase { "setupwizard", "-" }, DialogCase { "headers", "ToolsEmailheaders" },
        DialogCase { "templatepicker", "FileOpenTemplate" },
        DialogCase { "draftpicker", "FileOpenDraft" },
        DialogCase { "smtphosts", "ToolsSMTPhosts" }),
    [](const ::testing::TestParamInfo<DialogCase> &info) { return std::string(info.param.name); });
