#pragma once

// One run of a child program with pipes: no shell (posix_spawn with an argv list), chosen extra
// descriptors for the child (status, logger, passphrase pipes), every other descriptor closed in
// the child, and one poll loop that feeds every input pipe and drains every output pipe at the
// same time, so neither side can block the other however much data moves. A time limit kills
// the child; children still running when the program exits are killed as well.

#include <QByteArray>
#include <QList>

#include <atomic>
#include <functional>
#include <vector>
#include <sys/types.h>

class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // argv[0] is the program path itself; arguments follow as separate items.
    void SetProgram(const QByteArray &path) { m_program = path; }
    void SetArguments(const QList<QByteArray> &args) { m_args = args; }
    // "NAME=value" items added to (or replacing in) the parent's environment.
    void SetEnvironment(const QList<QByteArray> &overrides) { m_env = overrides; }

    // Standard input: the bytes are borrowed until Run returns; without input the child sees end
    // of data at once.
    void SetStdin(const char *data, qsizetype size);
    // Standard input from a source, piece by piece, for data that is never held whole: read
    // fills the buffer and says how many bytes it put there, 0 at the end and -1 when the data
    // cannot be had (the child then sees the input cut short, and InputComplete is false).
    using Source = std::function<qint64(char *buffer, qint64 room)>;
    void SetStdinSource(Source read) { m_stdinSource = std::move(read); }
    void SetStdout(QByteArray *sink) { m_stdoutSink = sink; }
    // Standard output straight into a fixed area of size bytes (filled counts them); output
    // beyond it kills the child (OutputLimitHit).
    void SetStdoutArea(char *area, qint64 size, qint64 *filled)
    {
        m_stdoutArea = area;
        m_stdoutAreaSize = size;
        m_stdoutFilled = filled;
    }
    void SetStderr(QByteArray *sink) { m_stderrSink = sink; }
    // Standard output beyond this many bytes kills the child (0: no limit).
    void SetStdoutLimit(qint64 bytes) { m_stdoutLimit = bytes; }

    // Extra pipes. Each returns the descriptor number the child sees (3, 4, ...).
    // An input pipe writes the borrowed bytes and is then closed (the child sees end of data).
    int AddInputPipe(const char *data, qsizetype size);
    int AddOutputPipe(QByteArray *sink);

    // 0: no limit. On expiry the child is killed and TimedOut() is true.
    void SetTimeLimit(int ms) { m_timeLimitMs = ms; }
    // Called about every intervalMs while the child runs (for example to keep a user interface
    // alive); never called when not set.
    void SetIdleCallback(std::function<void()> cb, int intervalMs = 20);
    // Set from another thread, the flag ends the run: the child is killed within a few
    // milliseconds and Stopped() is true. The flag must outlive Run.
    void SetStopFlag(const std::atomic<bool> *stop) { m_stop = stop; }

    // Starts the child, feeds and drains all pipes, and waits for it. False only when the child
    // could not be started (ErrorText says why: "<program>: No such file or directory", or
    // "<program>: <the step of its set-up that failed>: <error>").
    bool Run();

    const QByteArray &ErrorText() const { return m_error; }
    int ErrorNumber() const { return m_errno; }
    int ExitCode() const { return m_exitCode; } // -1 when it ended by a signal
    int TermSignal() const { return m_termSignal; }
    bool TimedOut() const { return m_timedOut; }
    bool Stopped() const { return m_stopped; }
    bool OutputLimitHit() const { return m_limitHit; }
    // True when every input pipe (standard input included) was written completely.
    bool InputComplete() const { return m_inputComplete; }

private:
    struct Pipe {
        bool childReads = false;
        int childFd = -1; // number in the child
        int parentFd = -1;
        int childEnd = -1; // parent's copy of the child's end, closed after the start
        const char *data = nullptr;
        qsizetype size = 0;
        qsizetype written = 0;
        // A pipe fed from a source writes each piece from here (wiped when done).
        Source source;
        std::vector<char> piece;
        bool sourceFailed = false;
        QByteArray *sink = nullptr;
        char *area = nullptr;
        qint64 areaSize = 0;
        qint64 *areaFilled = nullptr;
        bool isStdout = false;
    };

    void closeAll();
    // True while the pipe has bytes to write (a source pipe reads its next piece).
    static bool hasInput(Pipe &p);
    bool makePipes();
    bool spawn();
    void loop();
    void finishWait(bool block);

    QByteArray m_program;
    QList<QByteArray> m_args;
    QList<QByteArray> m_env;
    const char *m_stdinData = nullptr;
    qsizetype m_stdinSize = 0;
    Source m_stdinSource;
    QByteArray *m_stdoutSink = nullptr;
    char *m_stdoutArea = nullptr;
    qint64 m_stdoutAreaSize = 0;
    qint64 *m_stdoutFilled = nullptr;
    QByteArray *m_stderrSink = nullptr;
    qint64 m_stdoutLimit = 0;
    QList<Pipe> m_extra;
    QList<Pipe> m_pipes;
    int m_timeLimitMs = 0;
    std::function<void()> m_idle;
    int m_idleIntervalMs = 20;
    const std::atomic<bool> *m_stop = nullptr;

    pid_t m_pid = -1;
    int m_pidfd = -1;
    bool m_exited = false;
    QByteArray m_error;
    int m_errno = 0;
    int m_exitCode = -1;
    int m_termSignal = 0;
    bool m_timedOut = false;
    bool m_stopped = false;
    bool m_limitHit = false;
    bool m_inputComplete = true;
};

// The system's text for an errno value.
QByteArray SystemErrorText(int err);
