// A file read whole is read only as far as its size at the open, and one whose size can't be
// known or is too large is refused in words, before anything of it is held.

#include "platform/text/boundedfile.h"
#include "platform/text/stringlist.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

AnsiString path(const QTemporaryDir &dir, const char *name)
{
    return FromPath(dir.filePath(name));
}

} // namespace

TEST(BoundedFile, FilesWhoseSizeCantBeKnownOrIsTooLargeAreRefusedInWords)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const AnsiString fifo = path(dir, "fifo");
    ASSERT_EQ(mkfifo(ToPath(fifo).toLocal8Bit().constData(), 0600), 0);
    // Sparse: it takes no room on the disk, yet reports more than a record can hold.
    const AnsiString sparse = path(dir, "sparse");
    {
        QFile f(ToPath(sparse));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(1536) << 20));
    }
    struct Case {
        AnsiString file;
        const char *why;
    } cases[] = {
        { "/proc/self/pagemap", "its size can't be known: the system gives none for it, yet it has content" },
        { "/dev/zero", "it isn't an ordinary file, so its size can't be known" },
        { fifo, "it isn't an ordinary file, so its size can't be known" },
        { sparse, "it holds 1536 MB, more than the 256 MB that can be taken" },
        { path(dir, "missing"), "no such file or directory" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.constData());
        QElapsedTimer t;
        t.start();
        StringList l { "kept" };
        AnsiString why;
        EXPECT_FALSE(l.LoadFromFile(c.file, &why));
        EXPECT_TRUE(why.startsWith(c.why)) << why.constData();
        EXPECT_EQ(l, StringList { "kept" });
        BoundedFile f(ToPath(c.file));
        why.clear();
        EXPECT_FALSE(f.Open(kMaxTextFileBytes, &why));
        EXPECT_TRUE(why.startsWith(c.why)) << why.constData();
        // Refused at the look, not after reading what it gives.
        EXPECT_LT(t.elapsed(), 5000);
    }
    // An empty file is read as empty.
    const AnsiString empty = path(dir, "empty");
    ASSERT_TRUE(QFile(ToPath(empty)).open(QIODevice::WriteOnly));
    StringList l { "x" };
    EXPECT_TRUE(l.LoadFromFile(empty));
    EXPECT_TRUE(l.IsEmpty());
}

// A file that grows while it is read is read only as far as it reached at the open, and its
// reader can tell that it grew; one that shrinks is refused in words: fewer bytes than it held
// are no copy of it.
TEST(BoundedFile, AFileIsReadOnlyAsFarAsItsSizeAtTheOpen)
{
    QTemporaryDir dir;
    const QString name = dir.filePath("growing");
    QFile w(name);
    ASSERT_TRUE(w.open(QIODevice::WriteOnly));
    ASSERT_EQ(w.write("one\ntwo\n"), 8);
    ASSERT_TRUE(w.flush());
    BoundedFile f(name);
    ASSERT_TRUE(f.Open(kMaxTextFileBytes, nullptr));
    EXPECT_EQ(f.Size(), 8);
    const QByteArray more(1 << 20, 'x');
    ASSERT_EQ(w.write(more), more.size());
    ASSERT_TRUE(w.flush());
    QByteArray got;
    ASSERT_TRUE(f.ReadAll(&got, nullptr));
    EXPECT_EQ(got, "one\ntwo\n");
    char c;
    EXPECT_EQ(f.Read(&c, 1), 0);
    AnsiString changed;
    EXPECT_FALSE(f.ReadWhole(&changed));
    EXPECT_EQ(changed,
        "it changed size while it was read, from 8 bytes to 1,048,584 bytes, so something is "
        "still writing it");

    BoundedFile g(name);
    ASSERT_TRUE(g.Open(kMaxTextFileBytes, nullptr));
    ASSERT_TRUE(w.resize(4));
    got = "kept";
    changed.clear();
    EXPECT_FALSE(g.ReadAll(&got, &changed));
    EXPECT_TRUE(got.isEmpty());
    EXPECT_EQ(changed,
        "it changed size while it was read, from 1,048,584 bytes to 4 bytes, so something is "
        "still writing it");
    BoundedFile unchanged(name);
    ASSERT_TRUE(unchanged.Open(kMaxTextFileBytes, nullptr));
    ASSERT_TRUE(unchanged.ReadAll(&got, nullptr));
    EXPECT_EQ(got, "one\n");
    EXPECT_TRUE(unchanged.ReadWhole(nullptr));
    // Past the limit the caller gives.
    BoundedFile h(name);
    AnsiString why;
    EXPECT_FALSE(h.Open(3, &why));
    EXPECT_EQ(why, "it holds 4 bytes, more than the 3 bytes that can be taken");
}

// Sizes in words never contradict: one byte over a limit reads as more than the limit.
TEST(BoundedFile, SizesOverALimitReadAsMore)
{
    constexpr qint64 MB = qint64(1) << 20;
    const qint64 limit = (qint64(256) << 20) / 62 * 45; // the attachment limit, 185.8 MB
    struct {
        qint64 size, limit;
        const char *text;
    } cases[] = {
        { limit + 1, limit,
            "it holds 194,832,181 bytes, more than the 194,832,180 bytes that can be taken" },
        { 186 * MB, limit, "it holds 186 MB, more than the 185 MB that can be taken" },
        { 1536 * MB, 256 * MB, "it holds 1536 MB, more than the 256 MB that can be taken" },
        { 256 * MB + 1, 256 * MB,
            "it holds 268,435,457 bytes, more than the 268,435,456 bytes that can be taken" },
        { 4, 3, "it holds 4 bytes, more than the 3 bytes that can be taken" },
        { 1024, 1023, "it holds 1 KB, more than the 1023 bytes that can be taken" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(TooLargeText(c.size, c.limit), c.text) << c.size;
    EXPECT_EQ(BytesInWords(1), "1 byte");
    EXPECT_EQ(BytesInWords(999), "999 bytes");
    EXPECT_EQ(BytesInWords(1000), "1,000 bytes");
}
