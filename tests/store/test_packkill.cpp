// A pack killed at its steps: a child process (this program again) packs the program database,
// plain or in Secure Mode, and stops at a chosen step of its file work (a write, a sync, a
// rename, a link, an unlink, a truncation, a piece of the image fed to gpg) until the test has
// killed it with SIGKILL, gpg with it. The next start then leaves nothing beside the database
// file but what it names, and an unencrypted copy found beside an encrypted database is erased
// and named in one box.
//
// The steps are met through stand-ins of the C library's calls in this program: they pass every
// call on, and in the child note each one that touches the database's directory; at the chosen
// one the child tells the test and waits to be killed. No step is met by a timing.

#include "store/packdbdlgs.h"
#include "store/vndbs.h"

#include "dbgpghome.h"
#include "pgp/gpg2.h"
#include "pgp/pgpactdlgs.h"
#include "platform/eraser/eraserlib.h"
#include "platform/ui/messagebox.h"
#include "storetest.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- the steps, as the child meets them

namespace step {

std::atomic<bool> armed { false };
std::string dir; // the database's directory, with its closing slash
std::string kill; // "kind name n": the step to stop at; empty: run through
int reportFd = -1; // each step met, a line
int gateFd = -1; // the byte that tells the test the child stopped
std::mutex lock;
std::map<std::string, int> seen;

std::string fdPath(int fd)
{
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

void rawWrite(int fd, const std::string &text)
{
    if (fd >= 0)
        (void)::syscall(SYS_write, fd, text.data(), text.size());
}

// A step of the file work: path inside the database's directory (the directory itself too).
void met(const char *kind, const std::string &path)
{
    if (!armed.load())
        return;
    std::string name;
    if (path == dir || path + "/" == dir)
        name = "<dir>";
    else if (path.compare(0, dir.size(), dir) == 0 && path.find('/', dir.size()) == std::string::npos)
        name = path.substr(dir.size());
    else if (std::strcmp(kind, "feed") == 0)
        name = path;
    else
        return;
    // The eraser's names are random: one name stands for them all.
    if (eraserIsRenamedName(name.c_str()))
        name = "<erased>";
    std::string line;
    {
        std::lock_guard<std::mutex> g(lock);
        const int n = ++seen[std::string(kind) + " " + name];
        // How much gpg takes at a time is its own: only its first pieces are steps.
        if (std::strcmp(kind, "feed") == 0 && n > 2)
            return;
        line = std::string(kind) + " " + name + " " + std::to_string(n);
        rawWrite(reportFd, line + "\n");
    }
    if (line == kill) {
        rawWrite(gateFd, "k");
        for (;;)
            ::pause();
    }
}

void metFd(const char *kind, int fd)
{
    if (armed.load())
        met(kind, fdPath(fd));
}

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace step

} // namespace

extern "C" {

int rename(const char *from, const char *to)
{
    static const auto f = step::real<int (*)(const char *, const char *)>("rename");
    step::met("rename", from);
    return f(from, to);
}

int renameat2(int olddirfd, const char *from, int newdirfd, const char *to, unsigned int flags)
{
    static const auto f
        = step::real<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    step::met("rename", from);
    return f(olddirfd, from, newdirfd, to, flags);
}

int link(const char *from, const char *to)
{
    static const auto f = step::real<int (*)(const char *, const char *)>("link");
    step::met("link", to);
    return f(from, to);
}

int unlink(const char *path)
{
    static const auto f = step::real<int (*)(const char *)>("unlink");
    step::met("unlink", path);
    return f(path);
}

int ftruncate(int fd, off_t length)
{
    static const auto f = step::real<int (*)(int, off_t)>("ftruncate");
    step::metFd("truncate", fd);
    return f(fd, length);
}

int fsync(int fd)
{
    static const auto f = step::real<int (*)(int)>("fsync");
    step::metFd("sync", fd);
    return f(fd);
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    static const auto f = step::real<ssize_t (*)(int, const void *, size_t)>("write");
    if (step::armed.load()) {
        struct stat st;
        if (::fstat(fd, &st) == 0) {
            if (S_ISREG(st.st_mode))
                step::metFd("write", fd);
            else if (S_ISFIFO(st.st_mode) && count >= 4096)
                step::met("feed", "gpg");
        }
    }
    return f(fd, buffer, count);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t at)
{
    static const auto f = step::real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    step::metFd("write", fd);
    return f(fd, buffer, count, at);
}

} // extern "C"

namespace {

const char *const kPassphrase = "kill pw";

class Home : public storetest::DbGpgHome {
public:
    void SetUp() override
    {
        TPGPactDlg::MinimumShowTime = 0;
        // The child works in the test's home: it only packs there.
        if (const QByteArray home = qgetenv("VNO_PACKKILL_HOME"); !home.isEmpty()) {
            DbGpgHome::home = home;
            qputenv("VNO_DATADIR", home);
            ASSERT_TRUE(InitDataDirectories());
            GPGSetDelayFunction([](int) {});
            SetSettingGroupSource([](const AnsiString &g) {
                StringList items;
                if (VNDB)
                    GetSettingGroup(VNDB, g, items);
                return items;
            });
            return;
        }
        DbGpgHome::SetUp();
    }
    void TearDown() override
    {
        if (qgetenv("VNO_PACKKILL_HOME").isEmpty())
            DbGpgHome::TearDown();
    }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new Home);

class Prompt : public TGPGSecureModeCrypto {
public:
    int prompts = 0;
    bool AskPassphrase(QWidget *, AnsiString &passphrase) override
    {
        ++prompts;
        passphrase = kPassphrase;
        return true;
    }
};

// What the directory holds, by name.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDir::Name);
}

void emptyDir(const QString &dir)
{
    for (const QString &name : entries(dir))
        QFile::remove(dir + "/" + name);
}

// Text that compresses poorly, so that the image spans several of the durable write's pieces
// and of the eraser's.
StringList bodyOf(int n)
{
    StringList l;
    quint32 x = 2166136261u + quint32(n);
    AnsiString line;
    for (int i = 0; i < 1500; ++i) {
        x = x * 16777619u ^ quint32(i);
        line += char('a' + x % 26);
        if (i % 60 == 59) {
            l.Add(line);
            line.clear();
        }
    }
    return l;
}

AnsiString keyOf(int n)
{
    const char sep = char(0x87);
    return AnsiString("2612140630") + AnsiString::number(10000 + n) + "\x81\x80" + sep
        + "who@example.org" + sep + "kill" + sep + "42";
}

constexpr int kMessages = 2000;
constexpr int kDeleted = 500;
constexpr int kPoints = 20;

struct KillRun {
    bool stopped = false; // the child met the step and was killed there
    bool finished = false; // the child packed and ended by itself
    QList<QByteArray> steps; // every step it met, in order
};

class PackKill : public ::testing::Test {
protected:
    void SetUp() override
    {
        MessageBoxSeam::clear();
        SetSecureModeCrypto(&prompt);
        dir = ToPath(storetest::DbGpgHome::home) + "kill";
        QDir().mkpath(dir);
        emptyDir(dir);
        file = FromPath(dir + "/vn.db");
        // gpg, the child's child, comes back to this process when the child is killed.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override
    {
        if (VNDB) {
            VNDB->SetModified(false);
            CloseDatabase(VNDB);
            VNDB = nullptr;
        }
        SetSecureModeCrypto(nullptr);
        emptyDir(dir);
    }

    // A database with much deleted, plain or switched to Secure Mode: its file's bytes.
    QByteArray makeDatabase(bool secure)
    {
        emptyDir(dir);
        TVNDB *db = OpenDatabase(file);
        EXPECT_NE(db, nullptr);
        if (!db)
            return {};
        for (int i = 0; i < kMessages; ++i)
            EXPECT_TRUE(WriteMailboxMessage(db, "inbox", keyOf(i), bodyOf(i)));
        for (int i = 0; i < kDeleted; ++i)
            EXPECT_TRUE(DeleteMailboxMessage(db, "inbox", keyOf(i * 4)));
        if (secure) {
            AnsiString pass = kPassphrase;
            EXPECT_TRUE(db->SetSecureModePassphrase(pass));
        }
        EXPECT_TRUE(db->Commit());
        db->DeletePassphraseHolder();
        CloseDatabase(db);
        EXPECT_EQ(entries(dir), QStringList { "vn.db" });
        return vnotest::readFile(dir + "/vn.db");
    }

    // The child packs the database in dir; with a step named it stops there and is killed.
    KillRun runChild(bool secure, const QByteArray &point)
    {
        KillRun run;
        const QString report = ToPath(storetest::DbGpgHome::home) + "steps";
        QFile::remove(report);
        int gate[2];
        EXPECT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "VNO_PACKKILL_", 13) != 0 && std::strncmp(*e, "GTEST_", 6) != 0)
                env.emplace_back(*e);
        env.push_back("VNO_PACKKILL_HOME=" + storetest::DbGpgHome::home.toStdString());
        env.push_back("VNO_PACKKILL_DB=" + file.toStdString());
        env.push_back(std::string("VNO_PACKKILL_SECURE=") + (secure ? "1" : "0"));
        env.push_back("VNO_PACKKILL_POINT=" + point.toStdString());
        env.push_back("VNO_PACKKILL_REPORT=" + report.toStdString());
        env.push_back("VNO_PACKKILL_GATE=" + std::to_string(gate[1]));
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char exe[4096];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        EXPECT_GT(n, 0);
        exe[std::max<ssize_t>(n, 0)] = '\0';
        std::string filter = "--gtest_filter=PackKillChild.Packs";
        char *argv[] = { exe, filter.data(), nullptr };

        const QByteArray log = FromPath(ToPath(storetest::DbGpgHome::home) + "child.log");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ::dup2(gate[1], gate[1] + 100);
            // What the child says goes to its own log, shown when it fails.
            const int out = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execve(exe, argv, envp.data());
            ::_exit(127);
        }
        EXPECT_GT(pid, 0);
        ::setpgid(pid, pid);
        ::close(gate[1]);
        // The child's end of the gate is the copy above (CLOEXEC was on the first).
        struct pollfd p { gate[0], POLLIN, 0 };
        // Only a limit for giving up: the child tells when it stopped, or ends.
        const int ready = ::poll(&p, 1, 300000);
        char byte = 0;
        if (ready == 1 && ::read(gate[0], &byte, 1) == 1 && byte == 'k')
            run.stopped = true;
        ::close(gate[0]);
        ::kill(-pid, SIGKILL);
        // The child and every process of its group (gpg, which comes back here when the child
        // is gone): none of them writes anything after this.
        int status = 0;
        for (pid_t r; (r = ::waitpid(-pid, &status, 0)) > 0 || (r < 0 && errno == EINTR);)
            if (r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                run.finished = !run.stopped;
        for (const QByteArray &line : vnotest::readFile(report).split('\n'))
            if (!line.isEmpty())
                run.steps.append(line);
        if (!run.stopped && !run.finished)
            ADD_FAILURE() << "the child ended on its own:\n"
                          << vnotest::readFile(ToPath(AnsiString(log))).right(4000).constData();
        return run;
    }

    // The next start: the open, then what the program does once the settings can be read.
    void nextStart(bool secure)
    {
        MessageBoxSeam::clear();
        VNDB = OpenDatabase(file);
        ASSERT_NE(VNDB, nullptr);
        EXPECT_EQ(VNDB->IsSecureMode(), secure);
        EraseLeftovers(VNDB);
    }

    void closeDatabase()
    {
        VNDB->DeletePassphraseHolder();
        VNDB->SetModified(false);
        CloseDatabase(VNDB);
        VNDB = nullptr;
    }

    // kPoints steps of the run: every rename, link, unlink and truncation, and the rest spread
    // evenly over writes, syncs and gpg's pieces.
    static QList<QByteArray> pointsOf(const QList<QByteArray> &steps)
    {
        QList<QByteArray> structural, rest;
        for (const QByteArray &s : steps)
            (s.startsWith("rename ") || s.startsWith("link ") || s.startsWith("unlink ")
                    || s.startsWith("truncate ")
                ? structural
                : rest)
                .append(s);
        QList<QByteArray> points = structural.mid(0, kPoints);
        const qsizetype want = kPoints - points.size();
        for (qsizetype i = 0; i < want && !rest.isEmpty(); ++i)
            points.append(rest[qsizetype(i * rest.size() / want)]);
        return points;
    }

    Prompt prompt;
    QString dir;
    AnsiString file;
};

// The records a start finds in the inbox: every one not deleted, each as written.
void expectRecords(TVNDB *db)
{
    StringList keys;
    ASSERT_TRUE(ListMailbox(db, "inbox", keys));
    EXPECT_EQ(keys.Count(), kMessages - kDeleted);
    for (int i : { 1, 2, 3, kMessages - 1 }) {
        StringList l;
        ASSERT_TRUE(ReadMailboxMessage(db, "inbox", keyOf(i), l)) << i;
        EXPECT_EQ(l, bodyOf(i));
    }
}

} // namespace

// The child: packs the database it is given, meeting its steps (a test of its own only when this
// program is started for it).
TEST(PackKillChild, Packs)
{
    const QByteArray db = qgetenv("VNO_PACKKILL_DB");
    if (db.isEmpty())
        GTEST_SKIP() << "started only by the pack kill test";
    Prompt prompt;
    SetSecureModeCrypto(&prompt);
    step::dir = QFileInfo(QString::fromLocal8Bit(db)).absolutePath().toStdString() + "/";
    step::kill = qgetenv("VNO_PACKKILL_POINT").toStdString();
    step::reportFd = ::open(qgetenv("VNO_PACKKILL_REPORT").constData(),
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    step::gateFd = qgetenv("VNO_PACKKILL_GATE").toInt() + 100;
    VNDB = OpenDatabase(db);
    ASSERT_NE(VNDB, nullptr);
    ASSERT_EQ(VNDB->IsSecureMode(), qgetenv("VNO_PACKKILL_SECURE") == "1");
    TPackDBDlg d(nullptr);
    step::armed = true;
    d.OkBtnClick();
    step::armed = false;
    EXPECT_EQ(d.info->text(), "Success!");
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Killed at 20 steps of a plain pack and of one in Secure Mode, the next start opens the
// database whole with every record, and leaves nothing beside it. What a killed plain pack left
// is met a second time beside the database switched to Secure Mode meanwhile: every copy that
// begins with the image's signature is erased and named, in one box; nothing else is said.
TEST_F(PackKill, TheNextStartLeavesNothingBesideTheDatabase)
{
    const QByteArray plainFile = makeDatabase(false);
    const QByteArray secureFile = makeDatabase(true);
    ASSERT_FALSE(plainFile.isEmpty());
    ASSERT_FALSE(secureFile.isEmpty());
    const QByteArray signature = plainFile.left(9);
    const QString aside = ToPath(storetest::DbGpgHome::home) + "kill-aside";

    for (const bool secure : { false, true }) {
        SCOPED_TRACE(secure ? "Secure Mode" : "plain");
        const QByteArray pristine = secure ? secureFile : plainFile;
        emptyDir(dir);
        ASSERT_TRUE(vnotest::writeFile(dir + "/vn.db", pristine));
        const KillRun whole = runChild(secure, QByteArray());
        ASSERT_TRUE(whole.finished);
        const QList<QByteArray> points = pointsOf(whole.steps);
        ASSERT_EQ(points.size(), kPoints) << whole.steps.join(' ').constData();
        EXPECT_TRUE(points.contains("rename <erased> 1") || points.contains("truncate <erased> 1"));
        EXPECT_EQ(entries(dir), QStringList { "vn.db" });

        int told = 0;
        for (const QByteArray &point : points) {
            SCOPED_TRACE(point.constData());
            emptyDir(dir);
            ASSERT_TRUE(vnotest::writeFile(dir + "/vn.db", pristine));
            const KillRun killed = runChild(secure, point);
            ASSERT_TRUE(killed.stopped);
            const QStringList left = entries(dir);
            std::printf("killed at %-28s left: %s\n", point.constData(),
                left.join(' ').toLocal8Bit().constData());

            // The same leftovers beside the database in Secure Mode (a plain pack's only).
            QStringList plainCopies;
            if (!secure) {
                QDir().mkpath(aside);
                emptyDir(aside);
                for (const QString &name : left) {
                    const QByteArray bytes = vnotest::readFile(dir + "/" + name);
                    ASSERT_TRUE(vnotest::writeFile(aside + "/" + name, bytes));
                    if (name != "vn.db" && bytes.startsWith(signature))
                        plainCopies << aside + "/" + name;
                }
                ASSERT_TRUE(vnotest::writeFile(aside + "/vn.db", secureFile));
            }

            ASSERT_NO_FATAL_FAILURE(nextStart(secure));
            expectRecords(VNDB);
            EXPECT_EQ(entries(dir), QStringList { "vn.db" }) << left.join(' ').toStdString();
            // Nothing in the clear was beside an encrypted database, and a plain one says
            // nothing of its own leftovers.
            EXPECT_TRUE(MessageBoxSeam::shown().isEmpty()) << left.join(' ').toStdString();
            closeDatabase();

            if (!secure) {
                const AnsiString plainDb = file;
                file = FromPath(aside + "/vn.db");
                ASSERT_NO_FATAL_FAILURE(nextStart(true));
                expectRecords(VNDB);
                EXPECT_EQ(entries(aside), QStringList { "vn.db" }) << left.join(' ').toStdString();
                const auto shown = MessageBoxSeam::shown();
                ASSERT_EQ(shown.size(), plainCopies.isEmpty() ? 0 : 1)
                    << left.join(' ').toStdString();
                if (!plainCopies.isEmpty()) {
                    ++told;
                    const AnsiString text = shown.front().text;
                    EXPECT_TRUE(text.startsWith("An interrupted save left an unencrypted copy"))
                        << text.constData();
                    for (const QString &copy : plainCopies)
                        EXPECT_TRUE(text.contains(FromPath(copy) + "\n")) << text.constData();
                    EXPECT_EQ(text.count("\n   "), plainCopies.size()) << text.constData();
                }
                // Once erased, never named again.
                closeDatabase();
                ASSERT_NO_FATAL_FAILURE(nextStart(true));
                EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
                closeDatabase();
                file = plainDb;
            }
        }
        // A killed plain pack leaves a copy in the clear at some of its steps (its packed
        // file being written, the old file waiting for its erasure).
        if (!secure) {
            EXPECT_GT(told, 0);
        }
    }
    QDir(aside).removeRecursively();
}
