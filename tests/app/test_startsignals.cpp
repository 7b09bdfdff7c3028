// A logout while programs are still starting: many copies of the real program, started together
// on one X server with a window manager, each in a data directory of its own, get SIGTERM at
// moments spread over their first second: counted from the start (much of it before the program
// takes the signal over) or from the moment it took the signal over (during the start's dialogs,
// while the first window shows, while the database is read). None hangs: each ends
// within a few seconds, and leaves its data directory unlocked, its database whole and holding
// what it held, and no half-written copy beside it.

#include "platform/ipc/instance.h"
#include "shell/version.h"
#include "store/dbs.h"
#include "store/vndbs.h"
#include "support/programstart.h"
#include "support/xsession.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/prctl.h>

namespace {

const char kFrom[] = "From: me@example.org";

// An earlier run's data directory: settings, the library's entropy file, and a database whose
// first message the compose window shows.
void prepareLaterRun(const QString &dir)
{
    ASSERT_NO_FATAL_FAILURE(vnotest::PrepareLaterRun(dir));
    TVNDB db(FromPath(dir + "/vn.db"));
    ASSERT_TRUE(WriteDefaultMessage(&db, StringList { kFrom, "To:", "", "" }));
    ASSERT_TRUE(db.Commit());
}

// Whether the process has a handler for SIGTERM (its SigCgt mask in /proc).
bool catchesSigterm(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

struct Start {
    QTemporaryDir data, runtime, home;
    bool firstRun = false;   // an empty data directory: the welcome comes first
    // The moment of the signal: signalAtMs after the start, or after the program took over
    // SIGTERM from the system (a start with the sanitizers spends much of its first second
    // before that).
    int signalAtMs = 0;
    bool afterHandler = false;
    QElapsedTimer sinceHandler;
    QProcess p;
    QElapsedTimer sinceSignal;
    qint64 endedAfterMs = -1;
};

} // namespace

TEST(StartSignals, ManyStartsEndedAtOnceAllEndSoonAndLeaveTheirDataSound)
{
    vnotest::XSession x(true);
    if (x.display().isEmpty())
        GTEST_SKIP() << "no X server with a window manager";
    constexpr int kStarts = 8;
    std::array<std::unique_ptr<Start>, kStarts> starts;
    for (int i = 0; i < kStarts; ++i) {
        auto s = std::make_unique<Start>();
        ASSERT_TRUE(s->data.isValid() && s->runtime.isValid() && s->home.isValid());
        // Every fourth a first run; the signals spread over the first second, each start
        // taking it at a moment of its own (0 ms: the earliest a process can take one).
        s->firstRun = i % 4 == 3;
        s->signalAtMs = (i / 2) * 2000 / kStarts + (i * 37) % 50;
        s->afterHandler = i % 2 == 1;
        if (!s->firstRun)
            prepareLaterRun(s->data.path());
        if (HasFatalFailure())
            return;
        QProcessEnvironment env = x.environment();
        env.insert("VNO_DATADIR", s->data.path());
        // An instance channel of its own: no start hands over to another.
        env.insert("XDG_RUNTIME_DIR", s->runtime.path());
        env.insert("HOME", s->home.path());
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.insert("QT_LOGGING_RULES", "vno.*.info=true");
        s->p.setProcessEnvironment(env);
        s->p.setProcessChannelMode(QProcess::MergedChannels);
        // Should this test die first, the programs die with it.
        s->p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        starts[i] = std::move(s);
    }

    // Started together, then each signalled at its moment.
    QElapsedTimer clock;
    clock.start();
    for (auto &s : starts) {
        s->p.start(QStringLiteral(VNO_PROGRAM), {});
        ASSERT_TRUE(s->p.waitForStarted(10000));
    }
    int signalled = 0;
    while (signalled < kStarts) {
        for (auto &s : starts) {
            if (s->sinceSignal.isValid())
                continue;
            if (s->afterHandler && !s->sinceHandler.isValid() && catchesSigterm(s->p.processId()))
                s->sinceHandler.start();
            const QElapsedTimer &from = s->afterHandler ? s->sinceHandler : clock;
            if (!from.isValid() || from.elapsed() < s->signalAtMs)
                continue;
            ASSERT_EQ(::kill(pid_t(s->p.processId()), SIGTERM), 0);
            s->sinceSignal.start();
            ++signalled;
        }
        QThread::msleep(1);
    }

    // Each ends within a few seconds of its signal.
    constexpr int kEndMs = 10000;
    QDeadlineTimer deadline(kEndMs);
    for (bool waiting = true; waiting && !deadline.hasExpired();) {
        waiting = false;
        for (auto &s : starts) {
            if (s->endedAfterMs >= 0)
                continue;
            if (s->p.state() == QProcess::NotRunning || s->p.waitForFinished(1))
                s->endedAfterMs = s->sinceSignal.elapsed();
            else
                waiting = true;
        }
    }
    qint64 slowest = 0;
    int inOrder = 0;
    for (int i = 0; i < kStarts; ++i) {
        Start &s = *starts[i];
        SCOPED_TRACE(QStringLiteral("start %1 (%2), signalled %3 ms after %4")
                         .arg(i)
                         .arg(s.firstRun ? "first run" : "later run")
                         .arg(s.signalAtMs)
                         .arg(s.afterHandler ? "it took SIGTERM over" : "its start")
                         .toStdString());
        const bool ended = s.endedAfterMs >= 0 && s.endedAfterMs <= kEndMs;
        if (!ended) {
            s.p.kill();
            s.p.waitForFinished(10000);
        }
        const QByteArray out = s.p.readAll();
        EXPECT_TRUE(ended) << "still running " << kEndMs << " ms after SIGTERM\n" << out.constData();
        slowest = qMax(slowest, s.endedAfterMs);
        // It ends in order; only a signal before the handlers are in ends it as the signal does.
        if (s.p.exitStatus() == QProcess::NormalExit) {
            EXPECT_EQ(s.p.exitCode(), 0) << out.constData();
            ++inOrder;
        } else {
            EXPECT_FALSE(s.afterHandler) << out.constData();
            EXPECT_EQ(s.p.exitCode(), SIGTERM) << out.constData();
        }

        // Nothing holds the data directory.
        ipc::DirLock lock;
        AnsiString error;
        EXPECT_TRUE(lock.lock(FromPath(s.data.path()), &error)) << error.constData();
        lock.release();
        // The database as it was (a first run that ended at its welcome has none), whole, and
        // no half-written copy beside it.
        const AnsiString db = FromPath(s.data.filePath("vn.db"));
        EXPECT_FALSE(QFile::exists(s.data.filePath("vn.db.tmp")));
        if (s.firstRun && !QFile::exists(s.data.filePath("vn.db")))
            continue;
        EXPECT_EQ(CheckDatabaseFile(db), DatabaseFileState::Whole) << out.constData();
        if (s.firstRun)
            continue;
        TVNDB opened(db);
        StringList message;
        ASSERT_TRUE(ReadDefaultMessage(&opened, message));
        EXPECT_TRUE(message.Text().contains(kFrom)) << message.Text().constData();
    }
    std::printf("[ signals ] %d starts ended (%d in order, the others by the signal before "
                "their handler was in), the slowest %lld ms after its SIGTERM\n",
        kStarts, inOrder, static_cast<long long>(slowest));
}
