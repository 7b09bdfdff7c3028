/*
 * Runs a program as a child process and moves its piped data on the calling thread. Run builds one
 * record per pipe from what the setters stored, spawns the child, then stays in a poll loop until
 * the child has ended and its outputs are drained or given up on. Setters therefore have to be
 * called before Run. A descriptor of -1 in a record means closed, and the loop skips it. A
 * process-wide set of live pids, guarded by a mutex, lets an exit handler kill children that are
 * still running.
 */
#include "childprocess.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Children alive right now; killed when the program exits so none outlives it.
std::mutex g_liveMutex;
// Held by pointer and not deleted, so the exit handler can still use it whatever order static
// objects are destroyed in.
std::set<pid_t> *g_live = nullptr;

void killLiveChildren()
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    if (!g_live)
        return;
    for (pid_t pid : *g_live)
        ::kill(pid, SIGKILL);
}

// The ignored SIGPIPE applies to the whole process, not only to writes made here; spawn gives the
// child the default action back.
void ensureInit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A write to a child that stopped reading must fail with EPIPE, not end the program.
        ::signal(SIGPIPE, SIG_IGN);
        std::atexit(killLiveChildren);
    });
}

void registerChild(pid_t pid)
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    if (!g_live)
        g_live = new std::set<pid_t>;
    g_live->insert(pid);
}

// Called once waitpid has given the child up: from then on the system may reuse the pid, and a
// stale entry could make the exit handler kill an unrelated process.
void unregisterChild(pid_t pid)
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    if (g_live)
        g_live->erase(pid);
}

// Resetting to -1 makes a second close harmless; otherwise it could hit a descriptor opened since
// under the same number.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Bounds one source piece and one write, and is also the pipe size asked for and the size of the
// loop's discard buffer.
constexpr int kChunk = 256 * 1024;
// Parent-side copies of the child's ends are moved above this number before the start, so the
// dup2 calls that put them at 0, 1, 2, 3... in the child never overwrite one another.
constexpr int kHighFd = 64;

} // namespace

QByteArray SystemErrorText(int err)
{
    // strerror may reuse its buffer on a later call, so the text is copied at once.
    return QByteArray(std::strerror(err));
}

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess()
{
    // A Run that returned true has already reaped its child; this covers a run cut short, for
    // example by an exception thrown from the idle callback.
    if (m_pid > 0 && !m_exited) {
        ::kill(m_pid, SIGKILL);
        finishWait(true);
    }
    closeAll();
}

void ChildProcess::SetStdin(const char *data, qsizetype size)
{
    m_stdinData = data;
    m_stdinSize = size;
}

// Both kinds of extra pipe share one count, so numbers follow the order of the calls: the first
// gets 3, the next 4. The list is kept between runs.
int ChildProcess::AddInputPipe(const char *data, qsizetype size)
{
    Pipe p;
    p.childReads = true;
    p.childFd = 3 + int(m_extra.size());
    p.data = data;
    p.size = size;
    m_extra.append(p);
    return p.childFd;
}

// With a null sink the output is still read, so the child does not block, but it is thrown away.
int ChildProcess::AddOutputPipe(QByteArray *sink)
{
    Pipe p;
    p.childReads = false;
    p.childFd = 3 + int(m_extra.size());
    p.sink = sink;
    m_extra.append(p);
    return p.childFd;
}

void ChildProcess::SetIdleCallback(std::function<void()> cb, int intervalMs)
{
    m_idle = std::move(cb);
    // At least 1, because the interval becomes the poll timeout and 0 would make the loop spin.
    m_idleIntervalMs = std::max(1, intervalMs);
}

// Bytes in hand go first; only when they are used up is the source asked for more. Clearing source
// marks its end, which finishInput tells apart from an input cut short. The source runs on the
// loop's thread, so while it works no other pipe is served.
bool ChildProcess::hasInput(Pipe &p)
{
    if (p.written < p.size)
        return true;
    if (!p.source || p.sourceFailed)
        return false;
    p.piece.resize(kChunk);
    const qint64 n = p.source(p.piece.data(), qint64(p.piece.size()));
    if (n < 0)
        p.sourceFailed = true;
    if (n <= 0) {
        p.source = nullptr;
        return false;
    }
    p.data = p.piece.data();
    // Capped at the buffer, so a source claiming 300000 bytes counts as 262144 and the write stays
    // inside piece.
    p.size = qsizetype(std::min<qint64>(n, qint64(p.piece.size())));
    p.written = 0;
    return true;
}

void ChildProcess::closeAll()
{
    for (Pipe &p : m_pipes) {
        closeFd(p.parentFd);
        closeFd(p.childEnd);
        // A plain memset just before the memory is freed may be optimised away; explicit_bzero is
        // not.
        if (!p.piece.empty())
            explicit_bzero(p.piece.data(), p.piece.size());
    }
    m_pipes.clear();
    closeFd(m_pidfd);
}

// On failure the pipes made so far stay in m_pipes for Run to close; only the pair in progress is
// closed here.
bool ChildProcess::makePipes()
{
    m_pipes.clear();
    Pipe in;
    in.childReads = true;
    in.childFd = 0;
    in.data = m_stdinData;
    in.size = m_stdinData ? m_stdinSize : 0;
    // A copy, since hasInput clears the record's source at its end while the member must survive
    // for another run. Bytes from SetStdin, if also given, are sent before it.
    in.source = m_stdinSource;
    Pipe out;
    out.childFd = 1;
    out.sink = m_stdoutSink;
    out.area = m_stdoutArea;
    out.areaSize = m_stdoutAreaSize;
    out.areaFilled = m_stdoutFilled;
    if (out.areaFilled)
        *out.areaFilled = 0;
    out.isStdout = true;
    Pipe err;
    err.childFd = 2;
    err.sink = m_stderrSink;
    m_pipes << in << out << err;
    m_pipes << m_extra;

    for (Pipe &p : m_pipes) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            m_errno = errno;
            m_error = "pipe: " + SystemErrorText(m_errno);
            return false;
        }
        // pipe2 puts the reading end in fds[0] and the writing end in fds[1], so for an input pipe
        // the parent keeps fds[1].
        int parent = p.childReads ? fds[1] : fds[0];
        int child = p.childReads ? fds[0] : fds[1];
        const int high = ::fcntl(child, F_DUPFD_CLOEXEC, kHighFd);
        if (high < 0) {
            m_errno = errno;
            m_error = "fcntl: " + SystemErrorText(m_errno);
            ::close(parent);
            ::close(child);
            return false;
        }
        ::close(child);
        ::fcntl(parent, F_SETFL, ::fcntl(parent, F_GETFL) | O_NONBLOCK);
        // Bigger pipes mean fewer wake-ups for large messages; the default stays when refused.
        if (p.childFd <= 2)
            ::fcntl(parent, F_SETPIPE_SZ, kChunk);
        // Only this end was made non-blocking. The two ends have separate status flags, so the
        // child still gets ordinary blocking descriptors.
        p.parentFd = parent;
        p.childEnd = high;
    }
    return true;
}

bool ChildProcess::spawn()
{
    if (m_program.isEmpty()) {
        m_errno = ENOENT;
        m_error = "(no program): " + SystemErrorText(m_errno);
        return false;
    }

    QList<QByteArray> argvStore;
    argvStore << m_program << m_args;
    std::vector<char *> argv;
    // The pointers lead into argvStore, which must stay unchanged until posix_spawn returns; envp
    // depends on envStore in the same way.
    for (QByteArray &a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    QList<QByteArray> envStore;
    for (char **e = environ; e && *e; ++e) {
        QByteArray item(*e);
        // The name keeps its '=', so an override "PATH=/x" replaces "PATH=/usr/bin" but not
        // "PATHEXT=a". An item without '=' gives an empty name and is passed on.
        const QByteArray name = item.left(item.indexOf('=') + 1);
        bool overridden = false;
        for (const QByteArray &o : m_env)
            if (!name.isEmpty() && o.startsWith(name))
                overridden = true;
        if (!overridden)
            envStore << item;
    }
    envStore << m_env;
    std::vector<char *> envp;
    for (QByteArray &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Every step of setting up the child is checked: a child started without its pipe would
    // read and write descriptors of ours instead.
    const auto stepFailed = [this](const char *step, int rc) {
        // The posix_spawn functions return their error number instead of setting errno.
        m_errno = rc;
        m_error = m_program + ": " + step + ": " + SystemErrorText(rc);
        return false;
    };
    posix_spawn_file_actions_t fa;
    if (const int rc = posix_spawn_file_actions_init(&fa); rc != 0)
        return stepFailed("posix_spawn_file_actions_init", rc);
    // Declared only after init succeeded, so every later return destroys an initialised object.
    const struct FileActions {
        posix_spawn_file_actions_t *fa;
        ~FileActions() { posix_spawn_file_actions_destroy(fa); }
    } faGone { &fa };
    int maxTarget = 2;
    for (const Pipe &p : m_pipes) {
        if (const int rc = posix_spawn_file_actions_adddup2(&fa, p.childEnd, p.childFd); rc != 0)
            return stepFailed("posix_spawn_file_actions_adddup2", rc);
        // File actions run in the order added, so the closing step has to follow all the dup2
        // calls that read the high copies. With two extra pipes maxTarget is 4 and closing starts
        // at 5.
        maxTarget = std::max(maxTarget, p.childFd);
    }
    // Nothing else of ours reaches the child, whatever the rest of the program left open.
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&fa, maxTarget + 1); rc != 0)
        return stepFailed("posix_spawn_file_actions_addclosefrom_np", rc);

    posix_spawnattr_t attr;
    if (const int rc = posix_spawnattr_init(&attr); rc != 0)
        return stepFailed("posix_spawnattr_init", rc);
    const struct Attributes {
        posix_spawnattr_t *attr;
        ~Attributes() { posix_spawnattr_destroy(attr); }
    } attrGone { &attr };
    // An ignored signal stays ignored across exec and a blocked one stays blocked, so the child
    // gets SIGPIPE's default action and an empty mask. Neither takes effect without the flags set
    // below.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    if (const int rc = posix_spawnattr_setsigdefault(&attr, &def); rc != 0)
        return stepFailed("posix_spawnattr_setsigdefault", rc);
    if (const int rc = posix_spawnattr_setsigmask(&attr, &none); rc != 0)
        return stepFailed("posix_spawnattr_setsigmask", rc);
    if (const int rc
        = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        rc != 0)
        return stepFailed("posix_spawnattr_setflags", rc);

    ensureInit();
    pid_t pid = -1;
    // posix_spawn does not search PATH, so a name without a slash is looked up in the current
    // directory.
    const int rc = ::posix_spawn(&pid, m_program.constData(), &fa, &attr, argv.data(), envp.data());
    if (rc != 0) {
        m_errno = rc;
        m_error = m_program + ": " + SystemErrorText(rc);
        return false;
    }
    m_pid = pid;
    registerChild(pid);
    // Becomes readable when the child ends. If the call fails this is -1 and the loop asks waitpid
    // at short intervals instead.
    m_pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    return true;
}

bool ChildProcess::Run()
{
    closeAll();
    m_pid = -1;
    m_exited = false;
    m_error.clear();
    m_errno = 0;
    m_exitCode = -1;
    m_termSignal = 0;
    m_timedOut = false;
    m_stopped = false;
    m_limitHit = false;
    m_inputComplete = true;

    bool started = false;
    try {
        started = makePipes() && spawn();
    } catch (const std::bad_alloc &) {
        // The argument and environment lists are copied for the child.
        m_errno = ENOMEM;
        m_error = m_program + ": " + SystemErrorText(ENOMEM);
    }
    if (!started) {
        closeAll();
        return false;
    }
    // While the parent held a copy of an output's writing end, reading that pipe would never
    // report end of data.
    for (Pipe &p : m_pipes)
        closeFd(p.childEnd);
    loop();
    closeAll();
    return true;
}

void ChildProcess::finishWait(bool block)
{
    if (m_pid <= 0 || m_exited)
        return;
    int status = 0;
    pid_t r;
    do {
        // With WNOHANG a running child gives 0, which matches neither branch below and leaves
        // m_exited false.
        r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid) {
        m_exited = true;
        unregisterChild(m_pid);
        if (WIFEXITED(status)) {
            m_exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            m_exitCode = -1;
            m_termSignal = WTERMSIG(status);
        }
    } else if (r < 0) {
        m_exited = true; // not ours any more (ECHILD): nothing to wait for
        unregisterChild(m_pid);
    }
}

void ChildProcess::loop()
{
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer idleClock;
    idleClock.start();
    qint64 stdoutBytes = 0;
    qint64 exitedAt = -1;
    // Starts true so that the first round asks waitpid once even with a pidfd.
    bool childSignalled = true;
    std::vector<char> buf(kChunk);

    // Input pipes with nothing to write are closed at once: the child sees end of data.
    auto finishInput = [&](Pipe &p) {
        closeFd(p.parentFd);
        // A source still set has not reported its end, so the input counts as incomplete even when
        // the current piece was fully written.
        if (p.written < p.size || p.source || p.sourceFailed)
            m_inputComplete = false;
    };
    for (Pipe &p : m_pipes)
        if (p.childReads && !hasInput(p))
            finishInput(p);

    for (;;) {
        // Rebuilt each round because pipes close along the way; which maps each entry back to its
        // pipe, with -1 for the pidfd.
        std::vector<pollfd> fds;
        std::vector<int> which;
        bool outputsOpen = false;
        for (int i = 0; i < m_pipes.size(); ++i) {
            Pipe &p = m_pipes[i];
            if (p.parentFd < 0)
                continue;
            fds.push_back({ p.parentFd, short(p.childReads ? POLLOUT : POLLIN), 0 });
            which.push_back(i);
            if (!p.childReads)
                outputsOpen = true;
        }
        // Left out after the exit: a pidfd stays readable then and every poll would return at
        // once.
        if (!m_exited && m_pidfd >= 0) {
            fds.push_back({ m_pidfd, POLLIN, 0 });
            which.push_back(-1);
        }

        // With a pidfd the child's end wakes the poll; without one, ask at every round.
        if (!m_exited && (m_pidfd < 0 || childSignalled))
            finishWait(false);
        childSignalled = false;
        // The exit alone does not end the loop, since the pipes may still hold output written
        // before it.
        if (m_exited) {
            if (exitedAt < 0)
                exitedAt = clock.elapsed();
            // Inputs of a child that has ended go nowhere.
            for (Pipe &p : m_pipes)
                if (p.childReads && p.parentFd >= 0)
                    finishInput(p);
            // A descendant that kept our pipes open must not hold us forever.
            if (!outputsOpen || clock.elapsed() - exitedAt > 2000)
                break;
        }

        if (m_stop && !m_exited && m_stop->load()) {
            m_stopped = true;
            ::kill(m_pid, SIGKILL);
            finishWait(true);
            continue;
        }
        int timeout = 100;
        if (m_idle)
            timeout = m_idleIntervalMs;
        // A stop flag cannot wake poll, so the wait is cut to 10 ms even when the idle interval is
        // 20.
        if ((m_pidfd < 0 || m_stop) && !m_exited)
            timeout = std::min(timeout, 10);
        if (m_timeLimitMs > 0) {
            const qint64 left = m_timeLimitMs - clock.elapsed();
            if (left <= 0 && !m_exited) {
                m_timedOut = true;
                ::kill(m_pid, SIGKILL);
                finishWait(true);
                continue;
            }
            // With a limit of 5000 ms and 4995 elapsed, poll waits 5. The floor of 1 matters after
            // the exit, when left can be negative and poll would wait without end.
            timeout = int(std::min<qint64>(timeout, std::max<qint64>(left, 1)));
        }

        const int n = ::poll(fds.data(), nfds_t(fds.size()), timeout);
        if (n < 0 && errno != EINTR)
            break;

        for (size_t k = 0; n > 0 && k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            if (which[k] < 0) {
                childSignalled = true;
                continue;
            }
            Pipe &p = m_pipes[which[k]];
            if (p.childReads) {
                // Checked before writing: the reading end is gone, and whatever is unwritten marks
                // the input incomplete.
                if (fds[k].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    finishInput(p);
                    continue;
                }
                const qsizetype want = std::min<qsizetype>(p.size - p.written, kChunk);
                const ssize_t w = ::write(p.parentFd, p.data + p.written, size_t(want));
                if (w > 0)
                    p.written += w;
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    finishInput(p);
                // After the last byte this fetches the next piece or closes the pipe, which is how
                // the child sees end of data.
                if (p.parentFd >= 0 && !hasInput(p))
                    finishInput(p);
            } else {
                // Straight into the sink's spare room, which grows by doubling: a large output is
                // neither bounced through a buffer nor copied at every chunk.
                char *to = buf.data();
                size_t room = buf.size();
                qsizetype had = 0;
                bool beyondArea = false;
                if (p.area) {
                    room = size_t(p.areaSize - *p.areaFilled);
                    // A full area is not yet an overrun. The next read goes to the spare buffer: 0
                    // bytes means the output fitted exactly, 1 byte or more means it did not.
                    beyondArea = room == 0;
                    if (!beyondArea)
                        to = p.area + *p.areaFilled;
                    else
                        room = buf.size();
                } else if (p.sink) {
                    had = p.sink->size();
                    // An empty sink first gets room for at least 16384 bytes; later growth at
                    // least doubles the capacity.
                    if (p.sink->capacity() - had < 4096)
                        p.sink->reserve(std::max<qsizetype>(p.sink->capacity() * 2, had + 16384));
                    // read may only fill bytes within the array's size, so it is stretched to its
                    // capacity and trimmed to what arrived afterwards.
                    p.sink->resize(p.sink->capacity());
                    to = p.sink->data() + had;
                    room = size_t(p.sink->size() - had);
                }
                const ssize_t r = ::read(p.parentFd, to, room);
                if (p.area && r > 0 && !beyondArea)
                    *p.areaFilled += r;
                if (beyondArea && r > 0)
                    m_limitHit = true; // whether the child still runs or not
                else if (p.sink && !p.area)
                    p.sink->resize(had + std::max<qsizetype>(r, 0));
                if (r > 0) {
                    if (p.isStdout) {
                        // Counted after the bytes are stored, so the sink can end up holding more
                        // than the limit; output of exactly the limit passes.
                        stdoutBytes += r;
                        if (((m_stdoutLimit > 0 && stdoutBytes > m_stdoutLimit) || beyondArea)
                            && !m_exited) {
                            m_limitHit = true;
                            ::kill(m_pid, SIGKILL);
                        }
                    }
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    closeFd(p.parentFd);
                }
            }
        }

        if (m_idle && idleClock.elapsed() >= m_idleIntervalMs) {
            m_idle();
            // Restarted after the callback, so a slow one is not called back to back.
            idleClock.restart();
        }
    }
    // Only a failed poll leads here with the child not yet reaped.
    if (!m_exited)
        finishWait(true);
}
