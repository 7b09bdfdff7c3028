#include "platform/process/childprocess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The step of setting up a child that fails next, and with what (0: none fails).
const char *g_failStep = nullptr;
int g_failWith = 0;

int failing(const char *step)
{
    return g_failStep && std::strcmp(g_failStep, step) == 0 ? g_failWith : 0;
}

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *fa, int fd, int to)
{
    if (const int rc = failing("posix_spawn_file_actions_adddup2"))
        return rc;
    static const auto next = real<int (*)(posix_spawn_file_actions_t *, int, int)>(
        "posix_spawn_file_actions_adddup2");
    return next(fa, fd, to);
}

extern "C" int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t *fa, int from)
{
    if (const int rc = failing("posix_spawn_file_actions_addclosefrom_np"))
        return rc;
    static const auto next = real<int (*)(posix_spawn_file_actions_t *, int)>(
        "posix_spawn_file_actions_addclosefrom_np");
    return next(fa, from);
}

extern "C" int posix_spawnattr_setsigmask(posix_spawnattr_t *attr, const sigset_t *mask)
{
    if (const int rc = failing("posix_spawnattr_setsigmask"))
        return rc;
    static const auto next = real<int (*)(posix_spawnattr_t *, const sigset_t *)>(
        "posix_spawnattr_setsigmask");
    return next(attr, mask);
}

namespace {

const QByteArray kPython = VNO_PYTHON;

// Runs a small python program as the child; argv items follow "-c".
struct Py {
    ChildProcess p;
    explicit Py(const QByteArray &code, const QList<QByteArray> &more = {})
    {
        p.SetProgram(kPython);
        QList<QByteArray> args { "-c", code };
        args << more;
        p.SetArguments(args);
    }
};

} // namespace

TEST(ChildProcess, ArgumentsAreNeverParsedByAShell)
{
    const QList<QByteArray> tricky { "a b", "$(touch /tmp/vno_never)", "'q'", "\"d\"", ";", "*",
        "" };
    Py py("import sys\nfor a in sys.argv[1:]: sys.stdout.write('[' + a + ']\\n')", tricky);
    QByteArray out;
    py.p.SetStdout(&out);
    ASSERT_TRUE(py.p.Run());
    EXPECT_EQ(py.p.ExitCode(), 0);
    QByteArray want;
    for (const QByteArray &a : tricky)
        want += "[" + a + "]\n";
    EXPECT_EQ(out, want);
    EXPECT_FALSE(QFile::exists("/tmp/vno_never"));
}

TEST(ChildProcess, ExtraPipesAndEnvironment)
{
    // The child reads its secret from one descriptor and reports on another.
    const QByteArray secret = "pass phrase\x01";
    ChildProcess p;
    QByteArray status, out;
    const int stat = p.AddOutputPipe(&status);
    const int pass = p.AddInputPipe(secret.constData(), secret.size());
    EXPECT_EQ(stat, 3);
    EXPECT_EQ(pass, 4);
    p.SetProgram(kPython);
    p.SetArguments({ "-c",
        "import os,sys\n"
        "s=os.fdopen(int(sys.argv[2]),'rb').read()\n"
        "os.write(int(sys.argv[1]), b'GOT ' + s + b'\\n')\n"
        "print(os.environ.get('LC_ALL'))",
        QByteArray::number(stat), QByteArray::number(pass) });
    p.SetEnvironment({ "LC_ALL=C" });
    p.SetStdout(&out);
    ASSERT_TRUE(p.Run());
    EXPECT_EQ(status, "GOT " + secret + "\n");
    EXPECT_EQ(out, "C\n");
    EXPECT_TRUE(p.InputComplete());
}

TEST(ChildProcess, NoOtherDescriptorReachesTheChild)
{
    // A descriptor the rest of the program left inheritable must still stay out of the child.
    const int leaked = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 0);
    QByteArray status;
    ChildProcess p;
    p.AddOutputPipe(&status);
    QByteArray out;
    p.SetStdout(&out);
    p.SetProgram(kPython);
    p.SetArguments(
        { "-c", "import os\nprint(sorted(int(x) for x in os.listdir('/proc/self/fd')))" });
    ASSERT_TRUE(p.Run());
    ::close(leaked);
    // 0, 1, 2, the status pipe 3, and the one listdir opens itself.
    EXPECT_TRUE(out.startsWith("[0, 1, 2, 3")) << out.constData();
    EXPECT_EQ(out.count(','), 4) << out.constData();
}

TEST(ChildProcess, ChildThatExitsWithoutReadingALargeInput)
{
    QByteArray big(20 * 1024 * 1024, 'x');
    Py py("import sys\nsys.stderr.write('bad option\\n')\nsys.exit(2)");
    QByteArray err;
    py.p.SetStdin(big.constData(), big.size());
    py.p.SetStderr(&err);
    ASSERT_TRUE(py.p.Run());
    EXPECT_EQ(py.p.ExitCode(), 2);
    EXPECT_EQ(err, "bad option\n");
    EXPECT_FALSE(py.p.InputComplete());
}

TEST(ChildProcess, WritesALotWhileReadingALot)
{
    // The child echoes its input and complains on stderr at the same time; neither pipe may
    // fill up and stall the other.
    QByteArray big;
    for (int i = 0; i < 300000; ++i)
        big += QByteArray::number(i) + "\n";
    Py py("import sys\n"
          "for line in sys.stdin.buffer:\n"
          "    sys.stdout.buffer.write(line)\n"
          "    sys.stderr.buffer.write(line)\n");
    QByteArray out, err;
    py.p.SetStdin(big.constData(), big.size());
    py.p.SetStdout(&out);
    py.p.SetStderr(&err);
    ASSERT_TRUE(py.p.Run());
    EXPECT_EQ(py.p.ExitCode(), 0);
    EXPECT_EQ(out, big);
    EXPECT_EQ(err, big);
    EXPECT_TRUE(py.p.InputComplete());
}

// Standard input from a source: every piece arrives in order, whatever sizes the source gives;
// a source that fails, or a child that stops reading, leaves the input incomplete.
TEST(ChildProcess, StandardInputFromASource)
{
    QByteArray big;
    for (int i = 0; i < 400000; ++i)
        big += QByteArray::number(i) + "\n";
    const struct {
        const char *what;
        qint64 failAt; // -1: never
        bool childReads;
        bool complete;
    } cases[] = {
        { "whole", -1, true, true },
        { "the source fails", 700000, true, false },
        { "the child stops reading", -1, false, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qint64 at = 0;
        int calls = 0;
        Py py(c.childReads ? "import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read())"
                           : "import sys\nsys.stdin.buffer.read(10)");
        py.p.SetStdinSource([&](char *buffer, qint64 room) -> qint64 {
            if (c.failAt >= 0 && at >= c.failAt)
                return -1;
            // Odd piece sizes, never the whole room.
            const qint64 k = std::min<qint64>({ room, big.size() - at, 1 + (++calls * 7919) % 90000 });
            std::memcpy(buffer, big.constData() + at, size_t(k));
            at += k;
            return k;
        });
        QByteArray out;
        py.p.SetStdout(&out);
        ASSERT_TRUE(py.p.Run());
        EXPECT_EQ(py.p.InputComplete(), c.complete);
        if (c.complete) {
            EXPECT_EQ(out, big);
        } else if (c.childReads) {
            EXPECT_TRUE(big.startsWith(out)) << out.size();
        }
    }
}

// Standard output straight into a fixed area: output that fits fills it; output beyond it is
// refused, and the run says so.
TEST(ChildProcess, StandardOutputIntoAnArea)
{
    const qint64 n = 3 * 1024 * 1024 + 17;
    for (const qint64 room : { n, n + 5, n - 1 }) {
        SCOPED_TRACE(room);
        Py py("import sys\nsys.stdout.buffer.write(bytes(i % 251 for i in range(" + QByteArray::number(n) + ")))");
        QByteArray area(qsizetype(room), '\0');
        qint64 filled = -1;
        py.p.SetStdoutArea(area.data(), room, &filled);
        ASSERT_TRUE(py.p.Run());
        EXPECT_EQ(py.p.OutputLimitHit(), room < n);
        EXPECT_EQ(filled, std::min(room, n));
        bool same = true;
        for (qint64 i = 0; i < filled && same; ++i)
            same = uchar(area[qsizetype(i)]) == i % 251;
        EXPECT_TRUE(same);
    }
}

TEST(ChildProcess, MissingProgramGivesAClearText)
{
    ChildProcess p;
    p.SetProgram("/nonexistent/dir/gpg");
    EXPECT_FALSE(p.Run());
    EXPECT_EQ(p.ErrorText(), "/nonexistent/dir/gpg: No such file or directory");

    QTemporaryDir dir;
    const QByteArray notExec = QFile::encodeName(dir.filePath("gpg"));
    QFile f(QString::fromLocal8Bit(notExec));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.close();
    p.SetProgram(notExec);
    EXPECT_FALSE(p.Run());
    EXPECT_EQ(p.ErrorText(), notExec + ": Permission denied");
}

// A step of setting up the child that fails is an error naming the step, and no child starts:
// one started without its pipe would read and write the parent's own descriptors.
TEST(ChildProcess, AFailedStepOfTheStartIsAnErrorNamingIt)
{
    QTemporaryDir dir;
    const QByteArray marker = QFile::encodeName(dir.filePath("ran"));
    const struct {
        const char *step;
        int error;
    } cases[] = {
        { "posix_spawn_file_actions_adddup2", ENOMEM },
        { "posix_spawn_file_actions_adddup2", EBADF },
        { "posix_spawn_file_actions_addclosefrom_np", ENOMEM },
        { "posix_spawnattr_setsigmask", EINVAL },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + std::strerror(c.error));
        QByteArray status, out;
        ChildProcess p;
        p.AddOutputPipe(&status);
        p.SetStdout(&out);
        p.SetProgram(kPython);
        p.SetArguments({ "-c", "open('" + marker + "', 'w').write('x')" });
        g_failStep = c.step;
        g_failWith = c.error;
        const bool ran = p.Run();
        g_failStep = nullptr;
        EXPECT_FALSE(ran);
        EXPECT_EQ(p.ErrorNumber(), c.error);
        EXPECT_EQ(p.ErrorText(),
            kPython + ": " + c.step + ": " + QByteArray(std::strerror(c.error)));
        EXPECT_FALSE(QFile::exists(QString::fromLocal8Bit(marker)));
        // The next start works.
        ASSERT_TRUE(p.Run()) << p.ErrorText().constData();
        EXPECT_EQ(p.ExitCode(), 0);
        EXPECT_TRUE(QFile::remove(QString::fromLocal8Bit(marker)));
    }
}

TEST(ChildProcess, TimeLimitKillsAndIdleCallbackRuns)
{
    ChildProcess p;
    p.SetProgram("/bin/sleep");
    p.SetArguments({ "30" });
    p.SetTimeLimit(300);
    int idle = 0;
    p.SetIdleCallback([&] { ++idle; }, 10);
    ASSERT_TRUE(p.Run());
    EXPECT_TRUE(p.TimedOut());
    EXPECT_EQ(p.TermSignal(), SIGKILL);
    EXPECT_GT(idle, 0);
}

// A stop flag set while the child runs (by another thread, as a write made useless is called
// off) ends it at once; the run says it was stopped, and no time limit was needed.
TEST(ChildProcess, AStopFlagEndsTheChild)
{
    ChildProcess p;
    p.SetProgram("/bin/sleep");
    p.SetArguments({ "30" });
    std::atomic<bool> stop { false };
    p.SetStopFlag(&stop);
    // Set once the child is surely running: from its first idle turn on.
    p.SetIdleCallback([&] { stop = true; }, 10);
    ASSERT_TRUE(p.Run());
    EXPECT_TRUE(p.Stopped());
    EXPECT_FALSE(p.TimedOut());
    EXPECT_EQ(p.TermSignal(), SIGKILL);

    // A flag set before the run ends the child as soon as it starts.
    ChildProcess q;
    q.SetProgram("/bin/sleep");
    q.SetArguments({ "30" });
    q.SetStopFlag(&stop);
    ASSERT_TRUE(q.Run());
    EXPECT_TRUE(q.Stopped());
    EXPECT_EQ(q.TermSignal(), SIGKILL);
}

TEST(ChildProcess, OutputLimitKillsARunawayChild)
{
    Py py("import sys\nwhile True: sys.stdout.write('y' * 65536)");
    QByteArray out;
    py.p.SetStdout(&out);
    py.p.SetStdoutLimit(1 << 20);
    ASSERT_TRUE(py.p.Run());
    EXPECT_TRUE(py.p.OutputLimitHit());
    EXPECT_NE(py.p.ExitCode(), 0);
}

TEST(ChildProcess, TheChildStartsWithDefaultSignals)
{
    // The parent ignores SIGPIPE (a write to a child that stopped reading must fail, not kill
    // us) and may block signals on its thread; neither may reach the child.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    ChildProcess p;
    p.SetProgram("/bin/cat");
    p.SetArguments({ "/proc/self/status" });
    QByteArray out;
    p.SetStdout(&out);
    const bool ran = p.Run();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(ran);
    qulonglong blocked = ~0ULL, ignored = ~0ULL;
    for (const QByteArray &l : out.split('\n')) {
        if (l.startsWith("SigBlk:"))
            blocked = l.mid(7).trimmed().toULongLong(nullptr, 16);
        if (l.startsWith("SigIgn:"))
            ignored = l.mid(7).trimmed().toULongLong(nullptr, 16);
    }
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

TEST(ChildProcess, NoChildIsLeftBehind)
{
    // A child that leaves a background process holding its output still ends the run, and no
    // child of ours is left unreaped, whether it ended by itself or was killed.
    ChildProcess p;
    p.SetProgram("/bin/sh");
    p.SetArguments({ "-c", "sleep 30 & echo $!; echo done; exit 3" });
    QByteArray out;
    p.SetStdout(&out);
    ASSERT_TRUE(p.Run());
    EXPECT_EQ(p.ExitCode(), 3);
    const QList<QByteArray> l = out.split('\n');
    ASSERT_GE(l.size(), 2);
    EXPECT_EQ(l[1], "done");
    const pid_t grandchild = pid_t(l[0].toInt());
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);

    ChildProcess q;
    q.SetProgram("/bin/sleep");
    q.SetArguments({ "30" });
    q.SetTimeLimit(100);
    ASSERT_TRUE(q.Run());
    EXPECT_TRUE(q.TimedOut());

    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
