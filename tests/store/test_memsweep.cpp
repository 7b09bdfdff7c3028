// Want of memory at every allocation of five operations of the program database: queueing a
// large message, a write behind, deleting a mailbox that holds messages, the open, and a Secure
// Mode save. This program counts the allocations asked for while the operation runs, on every
// thread and in every library, and fails the Nth: in a build without sanitizers every call of the
// C library's malloc family (operator new among them, as it allocates through malloc), in a
// sanitizer build operator new in every form (the sanitizer's own allocator stands in front of
// malloc there). Each run lives in a child process of its own, so that a crash or a hang is
// counted rather than ending the sweep. A crash in our code fails the test; one inside OpenSSL,
// Qt or GLib is listed with its stack (their own want of memory is not ours to mend), except a
// crash in OpenSSL's set-up, which belongs to the program's start and never to an operation. The files the run left are then checked afresh: the
// image whole (the independent image checker), every record exactly as before or as after the
// operation, the failure said once in words that name memory, and a later write without a fault
// succeeding and checked again.
//
// The sweep takes every Nth allocation in steps (VNO_MEMSWEEP_STRIDE, by default a stride that
// keeps each operation to a few dozen runs, from a first run that counts them); VNO_MEMSWEEP_FULL=1
// takes every one, VNO_MEMSWEEP_ONLY=<name> one operation.

#include "store/vndbs.h"

#include "app/application.h"
#include "dbgpghome.h"
#include "imagecheck.h"
#include "pgp/gpg2.h"
#include "platform/secrets/secrets.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/settings.h"
#include "storetest.h"
#include "support/failingalloc.h"
#include "support/gpghome.h"
#include "support/questions.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// The counting allocator

namespace {

// 0: no allocation fails; otherwise the number of the allocation that fails (counted from the
// moment it was armed, on every thread).
std::atomic<long> g_failAt { 0 };
std::atomic<long> g_count { 0 };
// How many allocations fail in a row from there (set before a run's child is started).
long g_burst = 1;
// Where the allocation that failed was asked for, for the report of a run that went wrong. It
// may fail on a worker that is still running when the report is made: the frames are written
// before their count is released, and read only as far as the count acquired says.
void *g_failFrames[64];
std::atomic<int> g_failFrameCount { 0 };

bool failThisOne() noexcept
{
    const long at = g_failAt.load(std::memory_order_relaxed);
    if (at == 0)
        return false;
    const long count = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count < at || count - at >= g_burst)
        return false;
    if (count == at)
        g_failFrameCount.store(::backtrace(g_failFrames, 64), std::memory_order_release);
    return true;
}

// The n of a run that fails nothing and counts every allocation.
constexpr long kNoFailure = std::numeric_limits<long>::max();

void arm(long n)
{
    g_count = 0;
    g_failAt = n;
}

// How many allocations were counted; no allocation fails from now on.
long disarm()
{
    const long counted = g_count;
    g_failAt = 0;
    return counted;
}

} // namespace

bool vnotest::allocationFails() noexcept
{
    // Where the malloc family fails, operator new fails through it: counted once.
    return !vnotest::kFailsMallocFamily && failThisOne();
}

namespace {

const bool g_mallocFailsSet = [] {
    vnotest::setMallocFails(vnotest::kFailsMallocFamily ? &failThisOne : nullptr);
    return true;
}();

} // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The store and its records

using GpgHome = storetest::DbGpgHome;

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new GpgHome);

constexpr const char *kPassphrase = "sweep pw";

// The gpg operations with the passphrase prompt answered.
class Prompt : public TGPGSecureModeCrypto {
public:
    bool AskPassphrase(QWidget *, AnsiString &passphrase) override
    {
        passphrase = kPassphrase;
        return true;
    }
};

Prompt g_prompt;

// A record's text: lines of printable noise, its own for every seed.
StringList noiseLines(unsigned seed, int bytes)
{
    std::mt19937 rng(seed);
    StringList l;
    while (bytes > 0) {
        AnsiString line(72, ' ');
        for (char &c : line)
            c = char(' ' + rng() % 95);
        l.Add(line);
        bytes -= 74;
    }
    return l;
}

using Records = std::map<std::string, std::string>;

bool sameRecords(const Records &a, const Records &b)
{
    return a == b;
}

// The records of a plain image, or an empty text and why the image is not whole.
QString recordsOfImage(const QByteArray &image, Records &records)
{
    imagecheck::Tree tree;
    const QString why = imagecheck::check(image, &tree);
    records = tree.records;
    return why;
}

// The records of a database file as a fresh open reads it (a Secure Mode one decrypted).
QString recordsOfFile(const AnsiString &file, bool secure, Records &records)
{
    if (!secure)
        return recordsOfImage(vnotest::readFile(ToPath(file)), records);
    MessageBoxSeam::clear();
    TVNDB *db = OpenDatabase(file);
    if (!db)
        return QStringLiteral("the encrypted file does not open");
    QString why;
    if (!db->MakeImageWhole())
        why = QStringLiteral("the image is not whole");
    else
        why = recordsOfImage(storetest::imageOf(*db), records);
    db->SetModified(false);
    CloseDatabase(db);
    return why;
}

} // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The operations

struct Operation {
    const char *name;
    bool secure;
    // Runs on the database (none for the open, which makes it); true when it says it succeeded.
    std::function<bool(const AnsiString &file, TVNDB *&db)> run;
    // The record sets a run may leave: before, after, and any between that the operation's own
    // steps allow (each step whole or not at all).
    std::function<QList<Records>(const Records &before)> allowed;
    // How many runs the short sweep makes of it.
    int shortRuns;
};

constexpr int kMailboxMessages = 20;

AnsiString messageKey(int i)
{
    return "m" + AnsiString::number(1000 + i);
}

std::string joined(const StringList &lines)
{
    std::string s;
    for (const AnsiString &l : lines)
        s += l.toStdString() + "\r\n";
    return s;
}

const StringList &queuedMessage()
{
    static const StringList m = noiseLines(77, 100 * 1024);
    return m;
}

const StringList &draftText()
{
    static const StringList m = noiseLines(78, 2000);
    return m;
}

// Pumps the event loop until the write behind the change asked for has come and gone: the
// change is on disk, or a box said why not (the overall limit only decides when to give up).
void settleWriteBehind(TVNDB *db)
{
    QElapsedTimer t;
    t.start();
    while ((db->WritePending() || db->WriteRunning()) && MessageBoxSeam::shown().isEmpty()
        && t.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

QList<Operation> operations()
{
    const auto plus = [](Records r, const std::string &path, const StringList &lines) {
        r[path] = joined(lines);
        return r;
    };
    // The operations' own arguments are made before any allocation may fail: a run's failure
    // must be the program's, never the test's.
    const AnsiString messages = "messages", big = "big", behind = "behind", box = "box",
                     secure = "secure";
    (void)queuedMessage();
    (void)draftText();
    return {
        { "queue", false,
            [messages, big](const AnsiString &, TVNDB *&db) {
                return WriteQueuedMessage(db, messages, big, queuedMessage()) && db->WriteNow();
            },
            [plus](const Records &b) {
                return QList<Records> { b, plus(b, "queues/messages/big", queuedMessage()) };
            },
            20 },
        { "write behind", false,
            [behind](const AnsiString &, TVNDB *&db) {
                const bool changed = WriteDraft(db, behind, draftText());
                db->WriteSoon(true);
                settleWriteBehind(db);
                return changed && !db->WritePending();
            },
            [plus](const Records &b) {
                return QList<Records> { b, plus(b, "drafts/behind", draftText()) };
            },
            20 },
        { "delete a mailbox", false,
            [box](const AnsiString &, TVNDB *&db) {
                return DeleteMailbox(db, box) && db->WriteNow();
            },
            [](const Records &b) {
                // The messages go one by one, then the mailbox.
                QList<Records> out { b };
                Records r = b;
                for (int i = 0; i < kMailboxMessages; ++i) {
                    r.erase("mailboxes/box/" + messageKey(i).toStdString());
                    out.append(r);
                }
                r.erase("mailboxes/box");
                out.append(r);
                return out;
            },
            20 },
        { "open", false,
            [](const AnsiString &file, TVNDB *&db) {
                db = OpenDatabase(file);
                return db != nullptr;
            },
            [](const Records &b) { return QList<Records> { b }; }, 20 },
        { "Secure Mode save", true,
            [secure](const AnsiString &, TVNDB *&db) {
                return WriteDraft(db, secure, draftText()) && db->WriteNow();
            },
            [plus](const Records &b) {
                return QList<Records> { b, plus(b, "drafts/secure", draftText()) };
            },
            12 },
    };
}

// What a child run reports.
struct RunReport {
    bool reported = false; // the child got to the end of its run
    bool reached = false; // the allocation that fails was reached (else: the operation is done)
    bool ok = false;
    int boxes = 0;
    bool boxNamesMemory = false;
    AnsiString firstBox;
    bool nextOk = false;
    int nextBoxes = 0;
    // The change is made and waits for a write (a write behind that could not be asked for).
    bool pending = false;
    // How many allocations the operation asked for (up to the one that failed).
    long counted = 0;
};

// ---------------------------------------------------------------------------------------------
// One run, in a child process

class MemSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetSecureModeCrypto(&g_prompt);
        dir = GpgHome::home + "sweep/";
        QDir().mkpath(ToPath(dir));
    }
    void TearDown() override { SetSecureModeCrypto(nullptr); }

    // The store of 200 records (about 2.6 MB of text) the operations start from, plain or
    // encrypted.
    AnsiString pristine(bool secure)
    {
        const AnsiString f = dir + (secure ? "pristine-secure.db" : "pristine.db");
        if (QFile::exists(ToPath(f)))
            return f;
        TVNDB *db = OpenDatabase(f);
        EXPECT_NE(db, nullptr);
        for (int i = 0; i < kMailboxMessages; ++i)
            EXPECT_TRUE(WriteMailboxMessage(db, "box", messageKey(i), noiseLines(i, 13000)));
        for (int i = 0; i < 60; ++i)
            EXPECT_TRUE(
                WriteMailboxMessage(db, "inbox", messageKey(i), noiseLines(100 + i, 13000)));
        for (int i = 0; i < 60; ++i)
            EXPECT_TRUE(WriteDraft(db, "d" + AnsiString::number(i), noiseLines(200 + i, 13000)));
        for (int i = 0; i < 60; ++i)
            EXPECT_TRUE(WriteQueuedMessage(
                db, "messages", "q" + AnsiString::number(i), noiseLines(300 + i, 13000)));
        if (secure) {
            AnsiString pass = kPassphrase;
            EXPECT_TRUE(db->SetSecureModePassphrase(pass));
        }
        EXPECT_TRUE(db->WriteNow());
        db->Commit();
        CloseDatabase(db);
        return f;
    }

    // Runs op in a child with the nth allocation failing; the child's files stay in dir: the
    // database as the operation left it (afterop) and after the next write (the file itself).
    RunReport runChild(
        const Operation &op, long n, const AnsiString &file, int &status, QByteArray &log)
    {
        const AnsiString reportFile = dir + "report", logFile = dir + "log";
        QFile::remove(ToPath(reportFile));
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0)
            childRun(op, n, file, reportFile, logFile);
        QElapsedTimer t;
        t.start();
        status = 0;
        pid_t r = 0;
        while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && t.elapsed() < 120000)
            ::usleep(2000);
        if (r == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            status = -1; // a hang
        }
        log = vnotest::readFile(ToPath(logFile));
        RunReport rep;
        const QByteArray text = vnotest::readFile(ToPath(reportFile));
        const QList<QByteArray> f = text.split('\t');
        if (f.size() >= 9) {
            rep.reported = true;
            rep.reached = f[0] == "1";
            rep.ok = f[1] == "1";
            rep.boxes = f[2].toInt();
            rep.boxNamesMemory = f[3] == "1";
            rep.nextOk = f[4] == "1";
            rep.nextBoxes = f[5].toInt();
            rep.pending = f[6] == "1";
            rep.counted = f[7].toLong();
            rep.firstBox = f[8];
        }
        return rep;
    }

    [[noreturn]] static void childRun(const Operation &op, long n, const AnsiString &file,
        const AnsiString &reportFile, const AnsiString &logFile)
    {
        // The child never returns into the test: whatever escapes is reported, with where the
        // allocation that failed was asked for.
        try {
            childSteps(op, n, file, reportFile, logFile);
        } catch (const std::exception &e) {
            std::fprintf(
                stderr, "@@escaped %s; the failed allocation was asked for here:\n", e.what());
            std::fflush(stderr);
            ::backtrace_symbols_fd(
                g_failFrames, g_failFrameCount.load(std::memory_order_acquire), 2);
        }
        std::_Exit(4);
    }

    static void childSteps(const Operation &op, long n, const AnsiString &file,
        const AnsiString &reportFile, const AnsiString &logFile)
    {
        const int logFd = ::open(logFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (logFd >= 0) {
            ::dup2(logFd, 2);
            ::close(logFd);
        }
        // A crash says where it happened (the sanitizers say it themselves). GLib ends a
        // program whose allocation failed with a breakpoint trap.
        for (const int sig : { SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP })
            std::signal(sig, [](int sig) {
                static const char mark[] = "@@crash\n";
                (void)!::write(2, mark, sizeof mark - 1);
                void *frames[64];
                const int count = ::backtrace(frames, 64);
                ::backtrace_symbols_fd(frames, count, 2);
                std::signal(sig, SIG_DFL);
                ::raise(sig);
            });
        TVNDB *db = nullptr;
        if (std::strcmp(op.name, "open") != 0) {
            db = OpenDatabase(file);
            if (!db)
                std::_Exit(3);
            db->SetWriteBehind(std::strcmp(op.name, "write behind") == 0);
        }
        MessageBoxSeam::clear();
        for (int i = 0; i < 8; ++i)
            MessageBoxSeam::queueAnswer(mrNo);
        // The first backtrace loads what it needs: none of it may count.
        void *warm[1];
        ::backtrace(warm, 1);
        arm(n);
        const bool ok = op.run(file, db);
        const long counted = disarm();
        const bool reached = counted >= n;
        if (reached) {
            std::fprintf(stderr, "@@failed allocation:\n");
            std::fflush(stderr);
            ::backtrace_symbols_fd(
                g_failFrames, g_failFrameCount.load(std::memory_order_acquire), 2);
        }
        const QList<MessageBoxRecord> shown = MessageBoxSeam::shown();
        const bool pending = db && db->WritePending();
        bool memory = false;
        for (const MessageBoxRecord &b : shown)
            memory = memory || b.text.toLower().contains("memory");
        // The file as the operation left it, for the check in a fresh state.
        vnotest::writeFile(ToPath(file + ".afterop"), vnotest::readFile(ToPath(file)));
        // A later write without a fault.
        MessageBoxSeam::clear();
        for (int i = 0; i < 8; ++i)
            MessageBoxSeam::queueAnswer(mrNo);
        if (!db)
            db = OpenDatabase(file);
        bool nextOk = false;
        if (db) {
            db->SetWriteBehind(false);
            nextOk = WriteDraft(db, "next", draftText()) && db->WriteNow();
        }
        const int nextBoxes = int(MessageBoxSeam::shown().size());
        if (db) {
            db->Commit();
            CloseDatabase(db);
        }
        AnsiString first = shown.isEmpty() ? AnsiString() : shown.first().text;
        first.replace('\t', ' ');
        const AnsiString report = AnsiString(reached ? "1" : "0") + "\t" + (ok ? "1" : "0") + "\t"
            + AnsiString::number(int(shown.size())) + "\t" + (memory ? "1" : "0") + "\t"
            + (nextOk ? "1" : "0") + "\t" + AnsiString::number(nextBoxes) + "\t"
            + (pending ? "1" : "0") + "\t" + AnsiString::number(qint64(counted)) + "\t" + first;
        vnotest::writeFile(ToPath(reportFile), report);
        std::fflush(nullptr);
        std::_Exit(0);
    }

    // Every operation (or only the one named), its allocations failing burst in a row from
    // each one taken.
    void sweep(long burst, const char *onlyOp = nullptr, int runs = 0);

    AnsiString dir;
};

// Where a crash happened: inside a library of the platform (OpenSSL, Qt, GLib) when the
// innermost frame past the signal's own (the handler, the C library's) is one of theirs. The
// sanitizers' reports ("#0 ...") start at the crash itself.
bool crashedInALibrary(const QByteArray &log)
{
    if (log.contains("@@escaped"))
        return false;
    // The crash's own frames: after the handler's mark, or the sanitizer's report.
    const qsizetype at = log.lastIndexOf("@@crash");
    const QList<QByteArray> lines = (at >= 0 ? log.mid(at) : log).split('\n');
    bool sanitizer = false;
    for (const QByteArray &line : lines)
        sanitizer = sanitizer || line.trimmed().startsWith("#0 ");
    bool pastHandler = sanitizer;
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        const bool frame = sanitizer ? line.startsWith('#') : line.contains(")[0x");
        if (!frame)
            continue;
        const bool system = line.contains("libc.so") || line.contains("libasan")
            || line.contains("libubsan") || line.contains("linux-vdso");
        if (!pastHandler) {
            // The handler's frames end with the C library's return from it.
            pastHandler = line.contains("libc.so");
            continue;
        }
        if (system)
            continue;
        return line.contains("libcrypto") || line.contains("libQt6") || line.contains("libglib")
            || line.contains("libgobject");
    }
    return false;
}

// The frames of a crash (or of the escape), without what came before them in the run's log.
QByteArray crashFrames(const QByteArray &log)
{
    const qsizetype at = log.lastIndexOf("@@crash");
    const QByteArray frames = at >= 0 ? log.mid(at) : log;
    return frames.left(3000);
}

// OpenSSL sets itself up when the program starts: a crash there during an operation means an
// operation did what the start should have done.
bool inOpenSslSetUp(const QByteArray &log)
{
    const QByteArray frames = crashFrames(log);
    for (const char *name : { "OPENSSL_init_crypto", "RAND_status", "RAND_get0_primary",
             "StartSessionRandom", "SessionRandomReady" })
        if (frames.contains(name))
            return true;
    return false;
}

QString describe(const QList<Records> &allowed, const Records &got)
{
    QString s = QStringLiteral("%1 records").arg(got.size());
    if (!allowed.isEmpty())
        s += QStringLiteral(", allowed sets of %1..%2")
                 .arg(allowed.first().size())
                 .arg(allowed.last().size());
    return s;
}

bool isAllowed(const QList<Records> &allowed, const Records &got)
{
    for (const Records &r : allowed)
        if (sameRecords(r, got))
            return true;
    return false;
}

} // namespace

void MemSweep::sweep(long burst, const char *onlyOp, int runs)
{
    const bool full = qEnvironmentVariableIntValue("VNO_MEMSWEEP_FULL") == 1;
    const long strideSet = qEnvironmentVariableIntValue("VNO_MEMSWEEP_STRIDE");
    const QByteArray only = onlyOp ? QByteArray(onlyOp) : qgetenv("VNO_MEMSWEEP_ONLY");
    g_burst = burst;
    for (const Operation &op : operations()) {
        if (!only.isEmpty() && only != op.name)
            continue;
        SCOPED_TRACE(op.name);
        SCOPED_TRACE(std::to_string(burst) + " in a row");
        const AnsiString source = pristine(op.secure);
        ASSERT_FALSE(HasFatalFailure());
        Records before;
        ASSERT_EQ(recordsOfFile(source, op.secure, before), QString());
        ASSERT_GE(before.size(), 200u);
        const QList<Records> allowed = op.allowed(before);
        const AnsiString file = dir + "vn.db";
        // A first run that fails nothing counts the operation's allocations (and must succeed
        // with no box); the short sweep spreads its runs over them.
        long stride = 1;
        if (!full) {
            for (const AnsiString &f : { file, TempDatabaseFileName(file),
                     AsideDatabaseFileName(file), file + ".afterop", file + ".damaged" })
                QFile::remove(ToPath(f));
            ASSERT_TRUE(vnotest::writeFile(ToPath(file), vnotest::readFile(ToPath(source))));
            int status = 0;
            QByteArray log;
            const RunReport counting = runChild(op, kNoFailure, file, status, log);
            ASSERT_TRUE(counting.reported && counting.ok && counting.boxes == 0)
                << counting.firstBox.constData() << "\n"
                << log.left(6000).constData();
            const long wanted = runs > 0 ? runs : op.shortRuns;
            stride = strideSet > 0 ? strideSet : std::max<long>(1, counting.counted / wanted);
        }
        int runs = 0, crashes = 0, libraryCrashes = 0, hangs = 0, failures = 0;
        long allocations = 0;
        for (long n = 1;; n += stride) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            for (const AnsiString &f : { file, TempDatabaseFileName(file),
                     AsideDatabaseFileName(file), file + ".afterop", file + ".damaged" })
                QFile::remove(ToPath(f));
            ASSERT_TRUE(vnotest::writeFile(ToPath(file), vnotest::readFile(ToPath(source))));
            int status = 0;
            QByteArray log;
            const RunReport rep = runChild(op, n, file, status, log);
            ++runs;
            if (status == -1) {
                ++hangs;
                ADD_FAILURE() << "the run hung";
                continue;
            }
            if (!rep.reported) {
                if (inOpenSslSetUp(log)) {
                    ++crashes;
                    ADD_FAILURE() << "the run crashed in OpenSSL's set-up, which the program's "
                                     "start does (status "
                                  << status << "):\n"
                                  << log.left(6000).constData();
                } else if (crashedInALibrary(log)) {
                    ++libraryCrashes;
                    std::printf("[ library  ] %s, allocation %ld: a crash inside a library:\n%s\n",
                        op.name, n, crashFrames(log).constData());
                } else {
                    ++crashes;
                    ADD_FAILURE() << "the run crashed (status " << status << "):\n"
                                  << log.left(6000).constData();
                }
                continue;
            }
            const int failuresBefore = ::testing::UnitTest::GetInstance()
                                           ->current_test_info()
                                           ->result()
                                           ->total_part_count();
            // What the operation left, read afresh.
            Records got;
            const QString whole = recordsOfFile(file + ".afterop", op.secure, got);
            EXPECT_EQ(whole, QString()) << "the operation left a damaged image";
            if (rep.ok) {
                EXPECT_TRUE(sameRecords(got, allowed.last()))
                    << "success was said with the change missing: "
                    << describe(allowed, got).toStdString();
            } else {
                // Never a change left in memory unsaid: a write behind whose timer could not be
                // had is asked for again, or the user is told.
                EXPECT_TRUE(isAllowed(allowed, got))
                    << "records lost or changed: " << describe(allowed, got).toStdString();
                // Allocations refused in a row may refuse a change and then its box as well: the
                // call said so by failing, and nothing waits to be written.
                if (burst == 1 || rep.pending || rep.boxes > 0) {
                    EXPECT_EQ(rep.boxes, 1) << rep.firstBox.constData() << "\n"
                                            << log.left(6000).constData();
                    EXPECT_TRUE(rep.boxNamesMemory) << rep.firstBox.constData();
                }
            }
            // The next write, with memory back, succeeds and leaves every record in place.
            EXPECT_TRUE(rep.nextOk) << log.left(6000).constData();
            EXPECT_EQ(rep.nextBoxes, 0);
            Records next;
            EXPECT_EQ(recordsOfFile(file, op.secure, next), QString())
                << "the next write left a damaged image";
            EXPECT_EQ(next.erase("drafts/next"), 1u);
            EXPECT_TRUE(isAllowed(allowed, next))
                << "after the next write: " << describe(allowed, next).toStdString();
            if (::testing::UnitTest::GetInstance()
                    ->current_test_info()
                    ->result()
                    ->total_part_count()
                != failuresBefore)
                ++failures;
            if (!rep.reached) {
                allocations = n - 1;
                break;
            }
        }
        std::printf("[ sweep    ] %s (%s, %ld in a row): %ld allocations, %d runs (every %ld), "
                    "%d crashes in our code, %d inside OpenSSL, Qt or GLib, %d hangs, %d runs "
                    "with faults\n",
            op.name, vnotest::kFailsMallocFamily ? "the malloc family" : "operator new", burst,
            allocations, runs, stride, crashes, libraryCrashes, hangs, failures);
        std::fflush(stdout);
    }
    g_burst = 1;
}

TEST_F(MemSweep, EveryAllocationOfFiveOperationsFailsInTurn)
{
    sweep(1);
}

// The write behind's timer is had beforehand, but starting it takes memory as well: with it
// refused several times in a row (the timer, and what asks for it again), the change is still
// written, or the user is told it is not saved yet; never left in memory unsaid.
TEST_F(MemSweep, AWriteBehindWhoseTimerCannotBeHadIsAskedForAgainOrSaid)
{
    for (const long burst : { 2L, 3L, 8L })
        sweep(burst, "write behind", 8);
}

// The program's own application object, as the program has it: a want of memory that leaves a
// handler of the event loop is caught where the program catches it. Otherwise as every test
// program starts.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const vnotest::TestHome home;
    SetSecretServiceEnabled(false);
    TVnoApplication app(argc, argv);
    MessageBoxSeam::install();
    MessageBoxSeam::setCheck(&CheckQuestionDefault);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
