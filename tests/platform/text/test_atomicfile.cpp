// The atomic replacement of a file: its temporary is made anew (never through a link planted
// under its name), a file that is a link is written where the link leads, and a directory that
// cannot make the rename durable is reported.

#include "platform/text/atomicfile.h"

#include "support/failingsync.h"
#include "support/testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class AtomicFile : public ::testing::Test {
protected:
    void TearDown() override { vnotest::failDirectorySync = false; }

    AnsiString path(const char *name) const { return FromPath(dir.filePath(name)); }
    QByteArray contents(const AnsiString &p) const { return vnotest::readFile(ToPath(p)); }
    bool isLink(const AnsiString &p) const
    {
        struct stat st;
        return ::lstat(p.constData(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    mode_t modeOf(const AnsiString &p) const
    {
        struct stat st;
        return ::stat(p.constData(), &st) == 0 ? st.st_mode & 0777 : 0;
    }

    QTemporaryDir dir;
};

} // namespace

// A link planted under the temporary name (to another file of the user, or to a file that does
// not exist yet) is never written through: the file it names stays as it was, or unmade.
TEST_F(AtomicFile, ALinkUnderTheTemporaryNameIsNeverWrittenThrough)
{
    const AnsiString db = path("vn.db");
    const AnsiString tmp = db + ".tmp";
    const AnsiString other = path("letter.txt");
    ASSERT_TRUE(vnotest::writeFile(ToPath(other), "the user's own letter"));
    ASSERT_TRUE(vnotest::writeFile(ToPath(db), "old"));
    for (const AnsiString &target : { other, path("made.txt") }) {
        SCOPED_TRACE(target.constData());
        ::unlink(tmp.constData());
        ASSERT_EQ(::symlink(target.constData(), tmp.constData()), 0);
        AnsiString error;
        ASSERT_TRUE(WriteFileAtomic(db, "new database", &error)) << error.constData();
        EXPECT_EQ(contents(db), "new database");
        EXPECT_FALSE(isLink(db));
        EXPECT_EQ(modeOf(db), 0600u);
        EXPECT_FALSE(QFileInfo::exists(ToPath(tmp)) || isLink(tmp));
    }
    EXPECT_EQ(contents(other), "the user's own letter");
    EXPECT_FALSE(QFileInfo::exists(ToPath(path("made.txt"))));
}

// A file that is a link (kept on another volume) stays a link: the file it leads to gets the
// new contents, from a temporary beside it; a link that leads nowhere is refused and said.
TEST_F(AtomicFile, ALinkIsWrittenThroughToWhereItLeads)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("volume"));
    const AnsiString real = path("volume/vn.db");
    const AnsiString db = path("vn.db");
    ASSERT_TRUE(vnotest::writeFile(ToPath(real), "old"));
    ASSERT_EQ(::symlink(real.constData(), db.constData()), 0);
    struct stat before;
    ASSERT_EQ(::stat(real.constData(), &before), 0);

    AnsiString error;
    ASSERT_TRUE(WriteFileAtomic(db, "new database", &error)) << error.constData();
    EXPECT_TRUE(isLink(db));
    EXPECT_EQ(contents(real), "new database");
    EXPECT_EQ(contents(db), "new database");
    struct stat after;
    ASSERT_EQ(::stat(real.constData(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino); // replaced by a rename, not written in place
    EXPECT_EQ(WriteTargetOf(db), real);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden).size(), 1);
    EXPECT_EQ(QDir(ToPath(path("volume"))).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // The volume is not there: nothing is made, neither beside the link nor in its place.
    ASSERT_TRUE(QDir(ToPath(path("volume"))).removeRecursively());
    error.clear();
    EXPECT_FALSE(WriteFileAtomic(db, "lost", &error));
    EXPECT_TRUE(error.startsWith(db + " is a link to " + real)) << error.constData();
    EXPECT_TRUE(isLink(db));
    EXPECT_TRUE(WriteTargetOf(db).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(ToPath(path("volume"))));
    EXPECT_FALSE(QFileInfo::exists(ToPath(db + ".tmp")));
}

// A rename that could not be made durable is not reported as a write done.
TEST_F(AtomicFile, AFailedDirectorySyncIsReported)
{
    const AnsiString db = path("vn.db");
    vnotest::failDirectorySync = true;
    AnsiString error;
    EXPECT_FALSE(WriteFileAtomic(db, "new", &error));
    EXPECT_TRUE(error.contains(AnsiString(std::strerror(EIO)))) << error.constData();
    error.clear();
    EXPECT_FALSE(SyncDirectoryOf(db, &error));
    EXPECT_TRUE(error.startsWith(FromPath(dir.path()))) << error.constData();
    vnotest::failDirectorySync = false;
    EXPECT_TRUE(SyncDirectoryOf(db));
    EXPECT_TRUE(WriteFileAtomic(db, "new"));
}

// Contents that come piece by piece make the same file as contents held whole; contents that
// cannot be had part of the way leave the old file as it was, and no temporary.
TEST_F(AtomicFile, ContentsFromASourceAreWrittenWholeOrNotAtAll)
{
    const AnsiString f = path("vn.db");
    ASSERT_TRUE(vnotest::writeFile(ToPath(f), "old"));
    QByteArray big;
    for (int i = 0; big.size() < 9 * 1024 * 1024; ++i)
        big += QByteArray::number(i) + ' ';
    for (const qint64 failAt : { qint64(-1), qint64(5) << 20 }) {
        SCOPED_TRACE(failAt);
        qint64 at = 0;
        AnsiString error;
        const bool ok = WriteFileAtomic(
            f,
            [&](char *buffer, qint64 room) -> qint64 {
                if (failAt >= 0 && at >= failAt)
                    return -1;
                const qint64 k = std::min<qint64>(room, big.size() - at);
                std::memcpy(buffer, big.constData() + at, size_t(k));
                at += k;
                return k;
            },
            &error);
        EXPECT_EQ(ok, failAt < 0) << error.constData();
        EXPECT_EQ(contents(f), failAt < 0 ? big : QByteArray("old"));
        EXPECT_FALSE(QFileInfo::exists(ToPath(f + ".tmp")));
        if (!ok) {
            EXPECT_TRUE(error.contains("vn.db.tmp")) << error.constData();
        }
        ASSERT_TRUE(vnotest::writeFile(ToPath(f), "old"));
    }
}

// Memory that runs out while the contents are made (the buffer of the pieces, or the source's
// own) fails the write with that cause: nothing is thrown out of it, the temporary is removed
// and the old file stays.
TEST_F(AtomicFile, WantOfMemoryWhileTheContentsAreMadeFailsTheWrite)
{
    const AnsiString f = path("vn.db");
    ASSERT_TRUE(vnotest::writeFile(ToPath(f), "old"));
    int calls = 0;
    AnsiString error;
    bool ok = true;
    EXPECT_NO_THROW(ok = WriteFileAtomic(
                        f,
                        [&](char *buffer, qint64 room) -> qint64 {
                            if (++calls > 1)
                                throw std::bad_alloc();
                            std::memset(buffer, 'n', size_t(room));
                            return room;
                        },
                        &error));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(error.contains("vn.db.tmp: Cannot allocate memory")) << error.constData();
    EXPECT_EQ(contents(f), QByteArray("old"));
    EXPECT_FALSE(QFileInfo::exists(ToPath(f + ".tmp")));
}
