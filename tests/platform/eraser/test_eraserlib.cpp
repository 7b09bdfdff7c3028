// The erasure engine on real files in a temporary directory.

#include "platform/eraser/eraserinternal.h"
#include "platform/eraser/eraserlib.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// What the observer saw: per pass, the file's whole content read through the job's descriptor.
struct Seen {
    std::vector<std::string> names;
    std::vector<int> passes;
    std::vector<QByteArray> contents;
    bool keepContents = false;
};

void observe(const char *name, int pass, int fd, void *data)
{
    Seen *seen = static_cast<Seen *>(data);
    seen->names.emplace_back(name);
    seen->passes.push_back(pass);
    if (seen->keepContents) {
        struct stat st;
        ::fstat(fd, &st);
        QByteArray bytes(qsizetype(st.st_size), '\0');
        const int rfd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
        if (rfd >= 0) {
            ssize_t got = 0;
            while (got < st.st_size) {
                const ssize_t r = ::pread(rfd, bytes.data() + got, size_t(st.st_size - got), got);
                if (r <= 0)
                    break;
                got += r;
            }
            ::close(rfd);
        }
        seen->contents.push_back(bytes);
    }
}

QByteArray patterned(qsizetype size)
{
    QByteArray b(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char('A' + i % 23);
    return b;
}

std::vector<std::string> errorsOf(ERASER_HANDLE ctx)
{
    std::vector<std::string> out;
    uint16_t count = 0;
    if (eraserErrorStringCount(ctx, &count) != ERASER_OK)
        return out;
    for (uint16_t i = 0; i < count; ++i) {
        char buf[512];
        uint16_t len = sizeof buf;
        if (eraserErrorString(ctx, i, buf, &len) == ERASER_OK)
            out.emplace_back(buf, len);
    }
    return out;
}

class EraserLib : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_EQ(eraserInit(), ERASER_OK);
        eraserSetPassObserver(&observe, &seen);
    }
    void TearDown() override
    {
        eraserSetPassObserver(nullptr, nullptr);
        eraserEnd();
    }

    std::string path(const char *name) const
    {
        return QFile::encodeName(dir.filePath(QString::fromLatin1(name))).toStdString();
    }
    void write(const std::string &p, const QByteArray &data)
    {
        QFile f(QFile::decodeName(p.c_str()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(data), data.size());
    }
    QByteArray read(const std::string &p)
    {
        QFile f(QFile::decodeName(p.c_str()));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    QStringList entries() const
    {
        return QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    // Creates, fills and runs a job; returns the run's result and leaves the context in ctx.
    int32_t run(uint16_t method, uint16_t passes, const std::vector<std::string> &items)
    {
        EXPECT_EQ(eraserCreateContextEx(&ctx, method, passes, 1), ERASER_OK);
        EXPECT_EQ(eraserSetDataType(ctx, ERASER_DATA_FILES), ERASER_OK);
        for (const std::string &i : items)
            EXPECT_EQ(eraserAddItem(ctx, i.c_str(), uint16_t(i.size())), ERASER_OK);
        return eraserStartSync(ctx);
    }

    QTemporaryDir dir;
    Seen seen;
    ERASER_HANDLE ctx = 0;
};

// Each method makes its own number of passes over the whole file (every byte written each
// time), then the file and its name are gone, with no renamed copy left behind.
TEST_F(EraserLib, MethodsMakeTheirPassesAndLeaveNothing)
{
    struct Case {
        uint16_t method;
        uint16_t passes;
        int expected;
    };
    const Case cases[] = {
        { ERASER_METHOD_GUTMANN, 35, 35 },
        { ERASER_METHOD_GUTMANN, 1, 35 },
        { ERASER_METHOD_DOD, 7, 7 },
        { ERASER_METHOD_PSEUDORANDOM, 3, 3 },
        { ERASER_METHOD_PSEUDORANDOM, 0, 1 },
        { ERASER_METHOD_PSEUDORANDOM, 500, 35 },
    };
    const qsizetype size = 5000;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method << " passes " << c.passes);
        seen = Seen();
        const std::string p = path("secret.txt");
        write(p, patterned(size));
        ASSERT_EQ(run(c.method, c.passes, { p }), ERASER_OK);
        ASSERT_EQ(int(seen.passes.size()), c.expected);
        for (int i = 0; i < c.expected; ++i)
            EXPECT_EQ(seen.passes[size_t(i)], i + 1);
        uint64_t area = 0;
        ASSERT_EQ(eraserStatGetArea(ctx, &area), ERASER_OK);
        EXPECT_EQ(area, uint64_t(size) * uint64_t(c.expected));
        uint8_t done = 0, failed = 1, percent = 0;
        EXPECT_EQ(eraserCompleted(ctx, &done), ERASER_OK);
        EXPECT_EQ(eraserFailed(ctx, &failed), ERASER_OK);
        EXPECT_EQ(eraserProgGetTotalPercent(ctx, &percent), ERASER_OK);
        EXPECT_EQ(done, 1);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(percent, 100);
        EXPECT_TRUE(errorsOf(ctx).empty());
        EXPECT_TRUE(entries().isEmpty()) << entries().join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(eraserDestroyContext(ctx), ERASER_OK);
    }
}

// The bytes on disk are really replaced, pass by pass, in the same file (not a new copy): the
// fixed patterns of the 7- and 35-pass methods are there, across a write-chunk boundary too,
// and a descriptor kept on the old file sees it truncated in the end.
TEST_F(EraserLib, OverwritesTheFileInPlaceWithThePatterns)
{
    const qsizetype size = (1 << 20) + 7; // one byte pattern phase past a whole chunk
    const QByteArray original = patterned(size);
    seen.keepContents = true;

    const std::string p = path("pool-file");
    write(p, original);
    const int keep = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(keep, 0);
    ASSERT_EQ(run(ERASER_METHOD_DOD, 7, { p }), ERASER_OK);
    ASSERT_EQ(seen.contents.size(), 7u);
    for (const QByteArray &c : seen.contents) {
        EXPECT_EQ(c.size(), size);
        EXPECT_NE(c, original);
        EXPECT_EQ(c.indexOf(original.left(64)), -1);
    }
    // Passes 1 and 2: one byte and its complement over the whole file.
    const char a = seen.contents[0][0];
    EXPECT_EQ(seen.contents[0], QByteArray(size, a));
    EXPECT_EQ(seen.contents[1], QByteArray(size, char(~a)));
    EXPECT_EQ(seen.contents[5], QByteArray(size, char(~seen.contents[4][0])));
    struct stat st;
    ASSERT_EQ(::fstat(keep, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_nlink, 0u);
    ::close(keep);
    eraserDestroyContext(ctx);

    seen = Seen();
    seen.keepContents = true;
    write(p, original);
    ASSERT_EQ(run(ERASER_METHOD_GUTMANN, 35, { p }), ERASER_OK);
    ASSERT_EQ(seen.contents.size(), 35u);
    EXPECT_EQ(seen.contents[4], QByteArray(size, char(0x55)));
    EXPECT_EQ(seen.contents[5], QByteArray(size, char(0xAA)));
    QByteArray three;
    while (three.size() < size)
        three.append("\x92\x49\x24", 3);
    three.truncate(size);
    EXPECT_EQ(seen.contents[6], three); // the three-byte pattern runs on across the chunk edge
    EXPECT_EQ(seen.contents[9], QByteArray(size, '\0'));
    EXPECT_EQ(seen.contents[24], QByteArray(size, char(0xFF)));
    EXPECT_TRUE(entries().isEmpty());
}

// Before the file goes, its name is replaced by random letters and digits as many as the old
// name had, and the engine's mark, so the directory never shows the old name being deleted, and
// a crash after the rename leaves a name the engine knows as its own.
TEST_F(EraserLib, RenamesBeforeUnlinking)
{
    const std::string p = path("a-telling-name.txt");
    write(p, patterned(100));
    const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, QFile::encodeName(dir.path()).constData(),
                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
        0);
    ASSERT_EQ(run(ERASER_METHOD_PSEUDORANDOM, 1, { p }), ERASER_OK);

    std::vector<std::pair<uint32_t, std::string>> events;
    alignas(struct inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) {
        for (char *at = buf; at < buf + n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(at);
            events.emplace_back(e->mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
                std::string(e->len ? e->name : ""));
            at += sizeof(struct inotify_event) + e->len;
        }
    }
    ::close(in);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(
        events[0], std::make_pair(uint32_t(IN_MOVED_FROM), std::string("a-telling-name.txt")));
    EXPECT_EQ(events[1].first, uint32_t(IN_MOVED_TO));
    const std::string mark = ERASER_RENAMED_MARK;
    ASSERT_EQ(events[1].second.size(), std::string("a-telling-name.txt").size() + mark.size());
    EXPECT_EQ(events[1].second.substr(events[1].second.size() - mark.size()), mark);
    EXPECT_EQ(events[1].second.find("a-telling-name"), std::string::npos);
    EXPECT_EQ(eraserIsRenamedName(events[1].second.c_str()), 1);
    EXPECT_EQ(eraserIsRenamedName(path(events[1].second.c_str()).c_str()), 1);
    EXPECT_EQ(events[2], std::make_pair(uint32_t(IN_DELETE), events[1].second));
    EXPECT_TRUE(entries().isEmpty());
}

// The names the engine renames to, and the names it does not: the user's own files, a short
// random part, other characters, the mark alone.
TEST(EraserNames, OnlyTheEnginesRenamedNamesCarryItsMark)
{
    const struct {
        const char *name;
        int renamed;
    } cases[] = {
        { "Ab3dEf9h" ERASER_RENAMED_MARK, 1 },
        { "/data/dir/abcdefghijklmnopqrst" ERASER_RENAMED_MARK, 1 },
        { "vn.db", 0 },
        { "vn.db.old", 0 },
        { "vn.db.damaged", 0 },
        { "Ab3dEf9" ERASER_RENAMED_MARK, 0 }, // shorter than any random part
        { "Ab3d-f9hX" ERASER_RENAMED_MARK, 0 },
        { "vn.db.old" ERASER_RENAMED_MARK, 0 },
        { ERASER_RENAMED_MARK, 0 },
        { "Ab3dEf9h" ERASER_RENAMED_MARK "x", 0 },
        { "", 0 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(eraserIsRenamedName(c.name), c.renamed) << c.name;
    EXPECT_EQ(eraserIsRenamedName(nullptr), 0);
}

// A symbolic link is never followed: the job refuses it and the target keeps every byte; a
// directory is refused and keeps its contents; the other items of the job are still erased.
TEST_F(EraserLib, RefusesLinksAndDirectories)
{
    const std::string target = path("target.txt");
    const std::string link = path("link");
    const std::string sub = path("sub");
    const std::string inner = path("sub/inner.txt");
    const std::string plain = path("plain.txt");
    write(target, "keep me");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    write(inner, "inner");
    write(plain, "erase me");

    EXPECT_EQ(run(ERASER_METHOD_DOD, 7, { link, sub, plain }), ERASER_ERROR_DENIED);
    EXPECT_EQ(read(target), QByteArray("keep me"));
    struct stat st;
    EXPECT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read(inner), QByteArray("inner"));
    EXPECT_NE(::lstat(plain.c_str(), &st), 0);
    EXPECT_EQ(seen.names, std::vector<std::string>(7, plain));
    const std::vector<std::string> errors = errorsOf(ctx);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], link + ": a symbolic link is not followed");
    EXPECT_EQ(errors[1], sub + ": a directory is not erased");
    uint8_t failed = 0;
    EXPECT_EQ(eraserFailed(ctx, &failed), ERASER_OK);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
        (QStringList { "link", "sub", "target.txt" }));
}

// A file with another hard link is only unlinked: the bytes the other name reaches stay whole
// (a second name of a live database must never empty the database).
TEST_F(EraserLib, AFileWithOtherLinksIsOnlyUnlinked)
{
    const std::string live = path("vn.db");
    const std::string second = path("vn.db.old");
    const QByteArray data = patterned(5000);
    write(live, data);
    ASSERT_EQ(::link(live.c_str(), second.c_str()), 0);

    EXPECT_EQ(run(ERASER_METHOD_DOD, 7, { second }), ERASER_OK);
    eraserDestroyContext(ctx);
    struct stat st;
    EXPECT_NE(::lstat(second.c_str(), &st), 0);
    ASSERT_EQ(::stat(live.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(read(live), data);
    EXPECT_TRUE(seen.names.empty()); // no pass was written
    EXPECT_EQ(entries(), QStringList { "vn.db" });

    // With the last name left, the file is erased as usual.
    EXPECT_EQ(run(ERASER_METHOD_DOD, 7, { live }), ERASER_OK);
    eraserDestroyContext(ctx);
    EXPECT_TRUE(entries().isEmpty());
}

// A file that cannot be opened for writing (a running program's file) and a missing one are
// reported by name with the system's reason; the file is left as it was.
TEST_F(EraserLib, ReportsFilesItCannotOpen)
{
    const std::string prog = path("busy");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), QFile::decodeName(prog.c_str())));
    ::chmod(prog.c_str(), 0700);
    QProcess running;
    running.start(QFile::decodeName(prog.c_str()), { QStringLiteral("30") });
    ASSERT_TRUE(running.waitForStarted());
    const int probe = ::open(prog.c_str(), O_WRONLY);
    if (probe >= 0) {
        ::close(probe);
        running.kill();
        running.waitForFinished();
        GTEST_SKIP() << "this kernel lets a running program's file be written";
    }
    const QByteArray before = read(prog);
    const std::string missing = path("missing");

    EXPECT_EQ(run(ERASER_METHOD_PSEUDORANDOM, 1, { prog, missing }), ERASER_ERROR);
    const std::vector<std::string> errors = errorsOf(ctx);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], prog + ": " + std::strerror(ETXTBSY));
    EXPECT_EQ(errors[1], missing + ": " + std::strerror(ENOENT));
    EXPECT_EQ(read(prog), before);
    EXPECT_TRUE(seen.passes.empty());
    running.kill();
    running.waitForFinished();
}

// The job interface refuses what it cannot use, with the documented codes.
TEST_F(EraserLib, InterfaceChecksItsArguments)
{
    EXPECT_EQ(eraserCreateContextEx(nullptr, ERASER_METHOD_DOD, 7, 1), ERASER_ERROR_PARAM1);
    EXPECT_EQ(eraserCreateContextEx(&ctx, 3, 7, 1), ERASER_ERROR_PARAM2);
    ASSERT_EQ(eraserCreateContextEx(&ctx, ERASER_METHOD_DOD, 7, 1), ERASER_OK);
    EXPECT_EQ(eraserIsValidContext(ctx), ERASER_OK);
    EXPECT_EQ(eraserSetDataType(ctx, 2), ERASER_ERROR_PARAM2);
    EXPECT_EQ(eraserAddItem(ctx, nullptr, 3), ERASER_ERROR_PARAM2);
    EXPECT_EQ(eraserAddItem(ctx, "a\0b", 3), ERASER_ERROR_PARAM3);
    EXPECT_EQ(eraserAddItem(ctx, "", 0), ERASER_ERROR_PARAM3);
    // An empty job has nothing to do.
    EXPECT_EQ(eraserStartSync(ctx), ERASER_OK);
    EXPECT_EQ(eraserStop(ctx), ERASER_ERROR_NOTRUNNING);
    EXPECT_EQ(eraserDestroyContext(ctx), ERASER_OK);
    // A destroyed context's handle stays dead even when its slot is taken again.
    ERASER_HANDLE again = 0;
    ASSERT_EQ(eraserCreateContextEx(&again, ERASER_METHOD_DOD, 7, 1), ERASER_OK);
    EXPECT_NE(again, ctx);
    EXPECT_EQ(eraserIsValidContext(ctx), ERASER_ERROR_PARAM1);
    EXPECT_EQ(eraserAddItem(ctx, "x", 1), ERASER_ERROR_PARAM1);

    std::vector<ERASER_HANDLE> many;
    ERASER_HANDLE h = 0;
    while (eraserCreateContextEx(&h, ERASER_METHOD_DOD, 7, 1) == ERASER_OK)
        many.push_back(h);
    EXPECT_EQ(many.size(), size_t(ERASER_MAX_CONTEXTS - 1));
    EXPECT_EQ(eraserCreateContextEx(&h, ERASER_METHOD_DOD, 7, 1), ERASER_ERROR_CONTEXT);

    // After the end every call says the engine is not running; nothing is left behind.
    EXPECT_EQ(eraserEnd(), ERASER_OK);
    EXPECT_EQ(eraserCreateContextEx(&h, ERASER_METHOD_DOD, 7, 1), ERASER_ERROR_INIT);
    EXPECT_EQ(eraserIsValidContext(again), ERASER_ERROR_INIT);
    ASSERT_EQ(eraserInit(), ERASER_OK);
    EXPECT_EQ(eraserIsValidContext(again), ERASER_ERROR_PARAM1);
}

// A job run in its own thread erases the same way; the engine frees its context afterwards.
TEST_F(EraserLib, AsynchronousJob)
{
    const std::string p = path("later");
    write(p, patterned(3000));
    ASSERT_EQ(eraserCreateContextEx(&ctx, ERASER_METHOD_PSEUDORANDOM, 2, 1), ERASER_OK);
    ASSERT_EQ(eraserSetDataType(ctx, ERASER_DATA_FILES), ERASER_OK);
    ASSERT_EQ(eraserAddItem(ctx, p.c_str(), uint16_t(p.size())), ERASER_OK);
    ASSERT_EQ(eraserStart(ctx), ERASER_OK);
    // Polled until the job says it is done; the minute only bounds a job that never ends.
    uint8_t done = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done && std::chrono::steady_clock::now() < giveUp) {
        ASSERT_EQ(eraserCompleted(ctx, &done), ERASER_OK);
        if (!done)
            ::usleep(1000);
    }
    ASSERT_EQ(done, 1);
    EXPECT_TRUE(entries().isEmpty());
    // The ended job's slot is free for new contexts.
    std::vector<ERASER_HANDLE> many;
    ERASER_HANDLE h = 0;
    while (eraserCreateContextEx(&h, ERASER_METHOD_DOD, 7, 1) == ERASER_OK)
        many.push_back(h);
    EXPECT_EQ(many.size(), size_t(ERASER_MAX_CONTEXTS));
    EXPECT_EQ(eraserIsValidContext(ctx), ERASER_ERROR_PARAM1);
}

} // namespace
