#include "store/dbs.h"
#include "store/dbsformat.h"
#include "store/vndbs.h"

#include "imagecheck.h"
#include "platform/ui/messagebox.h"
#include "storetest.h"
#include "support/failingalloc.h"
#include "support/testutil.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QDateTime>
#include <QFileInfo>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A want of memory at one chosen allocation: while armed on a thread, the Nth call there of the
// global operator new fails (it throws, or gives null to a nothrow caller); every other call, and
// every call on other threads, is served as usual.
namespace faultyalloc {
thread_local bool t_armed = false;
thread_local long t_seen = 0;
thread_local long t_failAt = 0;

bool failNow()
{
    return t_armed && ++t_seen == t_failAt;
}

// Fails the nth allocation of this thread from now until destroyed.
struct FailAt {
    explicit FailAt(long n)
    {
        t_seen = 0;
        t_failAt = n;
        t_armed = true;
    }
    ~FailAt() { t_armed = false; }
    FailAt(const FailAt &) = delete;
    FailAt &operator=(const FailAt &) = delete;
    // The failing allocation came.
    bool reached() const { return t_seen >= t_failAt; }
};

// The test's own bookkeeping while armed: its allocations are not counted, nor failed.
struct Paused {
    Paused()
        : was(t_armed)
    {
        t_armed = false;
    }
    ~Paused() { t_armed = was; }
    Paused(const Paused &) = delete;
    Paused &operator=(const Paused &) = delete;
    const bool was;
};

} // namespace faultyalloc

bool vnotest::allocationFails() noexcept
{
    return faultyalloc::failNow();
}

using namespace storetest;
using imagecheck::FreeEntry;
using imagecheck::put32;
using imagecheck::u32;

namespace {

const QByteArray kSig("VN\x02\x05\x01\x07\x0C\x19\xD8  ", 11);

class DbsTest : public ::testing::Test {
protected:
    void SetUp() override { MessageBoxSeam::clear(); }
    QTemporaryDir dir;
    AnsiString file(const char *name) const { return FromPath(dir.filePath(name)); }
};

StringList lines(std::initializer_list<AnsiString> l)
{
    return StringList(l);
}

} // namespace

TEST_F(DbsTest, NewImageIsTheThirtyOneBytes)
{
    TDB db("", true);
    ASSERT_EQ(db.ErrorCode(), 0);
    QByteArray expected = kSig;
    put32(expected, 23);
    put32(expected, 27);
    put32(expected, 8);
    put32(expected, 0xFFFFFFFFu);
    put32(expected, 0);
    EXPECT_EQ(imageOf(db), expected);
    EXPECT_EQ(expected.size(), 31);
    EXPECT_FALSE(db.IsModified());

    // Before the root directory exists the image is header and empty free list.
    TMemoryStream s;
    TDBmanager m(nullptr, "", &s);
    EXPECT_EQ(m.errorCode, 0);
    EXPECT_EQ(s.Size(), 23);
    EXPECT_EQ(m.GetRoot(), DB_NOPOS);
}

// The layout of a short sequence of writes, built by hand from the format's rules: record block
// first, then its directory, each at the end of the data area; a delete frees the record (kept
// in the free list), gives the last block (the old directory) back to the data area, and the
// new directory takes the front of the free record block.
TEST_F(DbsTest, GoldenBytesOfAWriteAndADelete)
{
    TDB db("", true);
    ASSERT_TRUE(db.WriteStrings("a", lines({ "x" })));

    const QByteArray za = zlibOf("x\r\n");
    const QByteArray zd = zlibOf(QByteArray("a\r\n\0", 4));
    const uint32_t sa = 12 + uint32_t(za.size());
    const uint32_t dirBlock = 27 + sa;
    const uint32_t sd = 12 + uint32_t(zd.size()) + 4;
    const uint32_t end = dirBlock + sd;

    QByteArray expected = kSig;
    put32(expected, 23);
    put32(expected, end);
    put32(expected, 8);
    put32(expected, dirBlock + 4); // root cell -> root directory
    put32(expected, sa);
    put32(expected, 0);
    put32(expected, uint32_t(za.size()));
    expected += za;
    put32(expected, sd);
    put32(expected, 1);
    put32(expected, uint32_t(zd.size()));
    expected += zd;
    put32(expected, 31); // "a"
    put32(expected, 0); // empty free list
    EXPECT_EQ(imageOf(db).toHex(), expected.toHex());
    // Pinned once, so that any change of what we write shows up.
    EXPECT_EQ(imageOf(db).toHex(),
        QByteArray("564e020501070c19d82020170000004e0000000800000036000000170000000000"
                   "00000b000000789cabe0e50200018f00901c000000010000000c000000789c4be4"
                   "e562000001c300791f00000000000000"));

    ASSERT_TRUE(db.Delete("a"));
    const QByteArray z0 = zlibOf(QByteArray("\0", 1));
    const uint32_t s0 = 12 + uint32_t(z0.size());
    ASSERT_LE(s0, sa);
    QByteArray img = imageOf(db);
    const imagecheck::Header h = imagecheck::header(img);
    EXPECT_EQ(h.end, dirBlock);
    EXPECT_EQ(h.root, 23u);
    EXPECT_EQ(u32(img, 23), 31u);
    ASSERT_EQ(h.freeList.size(), s0 < sa ? 1 : 0);
    if (s0 < sa) {
        EXPECT_EQ(h.freeList[0], (FreeEntry { 27 + s0, sa - s0 }));
    }
    EXPECT_EQ(u32(img, 27), s0);
    EXPECT_EQ(u32(img, 31), 1u);
    EXPECT_EQ(img.mid(39, z0.size()), z0);
    EXPECT_EQ(imagecheck::check(img), QString());
}

// Allocation and freeing, step by step, against the header and the free list in the image.
TEST_F(DbsTest, AllocateAndFreeTable)
{
    TMemoryStream s;
    TDBmanager m(nullptr, "", &s);
    struct Step {
        char op; // 'A' allocate payload n, 'F' free payload position n
        uint32_t n;
        uint32_t ret; // expected result of A
        uint32_t end;
        QList<FreeEntry> freeList;
        const char *what;
    };
    const uint32_t X = DB_NOPOS;
    const Step steps[] = {
        { 'A', 0, X, 19, {}, "nothing for zero bytes" },
        { 'A', 4, 23, 27, {}, "the root cell comes first" },
        { 'A', 16, 31, 47, {}, "at the end" },
        { 'A', 16, 51, 67, {}, "at the end" },
        { 'A', 16, 71, 87, {}, "at the end" },
        { 'A', 16, 91, 107, {}, "at the end" },
        { 'A', 16, 111, 127, {}, "at the end" },
        { 'F', 51, 0, 127, { { 47, 20 } }, "a free entry" },
        { 'F', 91, 0, 127, { { 47, 20 }, { 87, 20 } }, "sorted by position" },
        { 'F', 71, 0, 127, { { 47, 60 } }, "three-way merge" },
        { 'F', 111, 0, 107, { { 47, 60 } },
            "last block gives back space; entry reaching end stays" },
        { 'F', 23, 0, 107, { { 47, 60 } }, "root cell: nothing" },
        { 'F', X, 0, 107, { { 47, 60 } }, "no position: nothing" },
        { 'A', 56, 51, 107, {}, "exact fit removes the entry" },
        { 'F', 51, 0, 47, {}, "last block again" },
        { 'A', 16, 51, 67, {}, "at the end" },
        { 'A', 16, 71, 87, {}, "at the end" },
        { 'F', 51, 0, 87, { { 47, 20 } }, "free" },
        { 'A', 8, 51, 87, { { 59, 8 } }, "remainder starts after the new block" },
        { 'A', 8, 91, 99, { { 59, 8 } }, "first fit skips a small entry" },
        { 'F', 51, 0, 99, { { 47, 20 } }, "merge with the entry after" },
        { 'F', 31, 0, 99, { { 27, 40 } }, "merge with the entry after" },
        { 'F', 71, 0, 99, { { 27, 60 } }, "merge with the entry before" },
        { 'A', 4, 31, 99, { { 35, 52 } }, "front of the first entry" },
    };
    int i = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(testing::Message() << "step " << i++ << ": " << st.what);
        if (st.op == 'A') {
            EXPECT_EQ(m.Allocate(st.n), st.ret);
            // A block is freed only as the record it holds: its header, as a write leaves it.
            if (st.n >= 8 && st.ret != X) {
                ASSERT_TRUE(m.Seek(st.ret) && m.WriteU32(0) && m.WriteU32(st.n - 8));
            }
        } else {
            m.Free(st.n);
        }
        ASSERT_EQ(m.errorCode, 0);
        QByteArray img(s.Memory(), qsizetype(s.Size()));
        const imagecheck::Header h = imagecheck::header(img);
        EXPECT_EQ(h.root, i == 1 ? DB_NOPOS : 23u);
        EXPECT_EQ(h.end, st.end);
        EXPECT_EQ(m.GetEnd(), st.end);
        EXPECT_EQ(h.freeList, st.freeList);
    }

    // Freeing a block that is already free is refused and changes nothing.
    const QByteArray before(s.Memory(), qsizetype(s.Size()));
    m.Free(39); // inside the free entry at 35
    EXPECT_EQ(m.errorCode, DBE_READ);
    EXPECT_EQ(QByteArray(s.Memory(), qsizetype(s.Size())), before);
    // The error is sticky: nothing happens until it is cleared.
    EXPECT_EQ(m.Allocate(4), 0u);
    m.errorCode = 0;
    EXPECT_EQ(m.Allocate(4), 39u);
}

TEST_F(DbsTest, FreedRecordIsScrubbed)
{
    TMemoryStream s;
    TDBmanager m(nullptr, "", &s);
    ASSERT_EQ(m.Allocate(4), 23u);
    const uint32_t p = m.Allocate(8 + 40);
    QByteArray rec;
    put32(rec, 0);
    put32(rec, 40);
    rec += QByteArray(40, 'Z');
    ASSERT_TRUE(m.Seek(p) && m.Write(rec.constData(), quint32(rec.size())));
    m.Allocate(20); // so that the record is not the last block
    m.Free(p);
    ASSERT_EQ(m.errorCode, 0);
    const QByteArray img(s.Memory(), qsizetype(s.Size()));
    EXPECT_EQ(u32(img, p - 4), 52u); // the size field stays
    EXPECT_EQ(u32(img, p), 0u);
    EXPECT_EQ(u32(img, p + 4), 0u);
    EXPECT_EQ(img.mid(p + 8, 16), QByteArray(16, '0'));
    // Beyond the designed scrub the old bytes are gone too.
    EXPECT_EQ(img.mid(p + 24, 24), QByteArray(24, '\0'));
}

// A record is text as it was given: a zero byte at the start, in the middle or at the end of a
// line is one of its characters, read back with all that follows it, in the session and from
// the file; a directory's names still end where its own NUL closes them.
TEST_F(DbsTest, ZeroBytesInARecordAreReadBackWithAllThatFollows)
{
    const AnsiString nul(1, '\0');
    const StringList text = lines({ nul + "start", "mid" + nul + "dle", "end" + nul,
        nul + nul + nul, "after" });
    const AnsiString f = file("nul.db");
    {
        TDB db(f, true);
        ASSERT_TRUE(db.WriteStrings(P({ "drafts", "d" }), &text));
        StringList l;
        ASSERT_TRUE(db.ReadStrings(P({ "drafts", "d" }), l));
        EXPECT_EQ(l, text);
        ASSERT_TRUE(db.ReadStrings("drafts", l));
        EXPECT_EQ(l, lines({ "d" }));
        ASSERT_TRUE(db.Save(""));
    }
    TDB again(f, true);
    ASSERT_EQ(again.ErrorCode(), 0);
    StringList l;
    ASSERT_TRUE(again.ReadStrings(P({ "drafts", "d" }), l));
    EXPECT_EQ(l, text);
    // From the file the directory is read with its positions after the names.
    ASSERT_TRUE(again.ReadStrings("drafts", l));
    EXPECT_EQ(l, lines({ "d" }));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(DbsTest, PathSemantics)
{
    TDB db("", true);
    ASSERT_TRUE(db.WriteStrings(P({ "a", "b", "c" }), lines({ "one", "two" })));
    StringList l;
    ASSERT_TRUE(db.ReadStrings("a", l));
    EXPECT_EQ(l, lines({ "b" }));
    ASSERT_TRUE(db.ReadStrings(P({ "a", "b" }), l));
    EXPECT_EQ(l, lines({ "c" }));
    ASSERT_TRUE(db.ReadStrings(P({ "a", "b", "c" }), l));
    EXPECT_EQ(l, lines({ "one", "two" }));
    // A trailing separator or two in a row end the path.
    ASSERT_TRUE(db.ReadStrings(AnsiString("a") + DB_SEPARATOR + DB_SEPARATOR + "zzz", l));
    EXPECT_EQ(l, lines({ "b" }));
    EXPECT_EQ(TDB::GetPathPart(P({ "x", "y" }) + DB_SEPARATOR, 2), AnsiString());
    EXPECT_EQ(TDB::GetPathPart(P({ "x", "y" }), 1), AnsiString("y"));

    // A missing path reads as an empty list, silently and without writing.
    const QByteArray before = imageOf(db);
    l = lines({ "stale" });
    ASSERT_TRUE(db.ReadStrings(P({ "no", "such" }), l));
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_EQ(imageOf(db), before);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    // Sixteen components are the most a path can name.
    AnsiString deep = "d0";
    for (int i = 1; i < 16; ++i)
        deep += DB_SEPARATOR + AnsiString("d") + AnsiString::number(i);
    ASSERT_TRUE(db.WriteStrings(deep, lines({ "deep" })));
    ASSERT_TRUE(db.ReadStrings(deep, l));
    EXPECT_EQ(l, lines({ "deep" }));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    const QByteArray deepImage = imageOf(db);
    EXPECT_FALSE(db.WriteStrings(deep + DB_SEPARATOR + "d16", lines({ "too deep" })));
    EXPECT_EQ(db.LastError(), DBE_BADPATH);
    EXPECT_EQ(MessageBoxSeam::last().caption, AnsiString("DB Error"));
    EXPECT_EQ(imageOf(db), deepImage);

    // A path that begins with the separator, or a key with a line break, is refused.
    for (const AnsiString &bad : { AnsiString(1, DB_SEPARATOR) + "x", AnsiString(),
             AnsiString("a\r\nb"), P({ "a", "x\ny" }) }) {
        MessageBoxSeam::clear();
        EXPECT_FALSE(db.WriteStrings(bad, lines({ "v" })));
        EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(imageOf(db), deepImage);
    }
    EXPECT_EQ(imagecheck::check(imageOf(db)), QString());
}

TEST_F(DbsTest, KeysIgnoreCaseAndKeepTheFirstCase)
{
    TDB db("", true);
    ASSERT_TRUE(db.WriteStrings(P({ "mailboxes", "Outbox", "k" }), lines({ "1" })));
    ASSERT_TRUE(db.WriteStrings(P({ "MAILBOXES", "outbox", "K" }), lines({ "2" })));
    ASSERT_TRUE(db.WriteStrings(P({ "mailboxes", "Inbox" }), lines({})));
    StringList l;
    ASSERT_TRUE(db.ReadStrings("mailboxes", l));
    EXPECT_EQ(l, lines({ "Outbox", "Inbox" })); // order of adding
    ASSERT_TRUE(db.ReadStrings(P({ "mailboxes", "OUTBOX" }), l));
    EXPECT_EQ(l, lines({ "k" }));
    ASSERT_TRUE(db.ReadStrings(P({ "mailboxes", "outbox", "k" }), l));
    EXPECT_EQ(l, lines({ "2" }));
    // An empty list is a record, not a deletion.
    EXPECT_TRUE(db.Exists(P({ "mailboxes", "Inbox" })));
    EXPECT_TRUE(db.Exists("mailboxes"));
    EXPECT_FALSE(db.Exists(P({ "mailboxes", "nothing" })));
    // Case variants of non-ASCII cp1252 letters are one key.
    ASSERT_TRUE(db.WriteStrings(P({ "c", "\xC4rger" }), lines({ "1" })));
    ASSERT_TRUE(db.WriteStrings(P({ "c", "\xE4RGER" }), lines({ "2" })));
    ASSERT_TRUE(db.ReadStrings("c", l));
    EXPECT_EQ(l, lines({ "\xC4rger" }));
}

TEST_F(DbsTest, RewriteOfSameSizeStaysInPlace)
{
    TDB db("", true);
    ASSERT_TRUE(db.WriteStrings(P({ "q", "a" }), lines({ "aaaa" })));
    ASSERT_TRUE(db.WriteStrings(P({ "q", "b" }), lines({ "bbbb" })));
    quint32 before = 0, after = 0;
    ASSERT_TRUE(db.GetPosition(P({ "q", "a" }), before));
    ASSERT_TRUE(db.WriteStrings(P({ "q", "a" }), lines({ "cccc" })));
    ASSERT_TRUE(db.GetPosition(P({ "q", "a" }), after));
    EXPECT_EQ(before, after);
    EXPECT_EQ(imagecheck::check(imageOf(db)), QString());
}

TEST_F(DbsTest, MoveLinkUnlinkRename)
{
    TDB db("", true);
    ASSERT_TRUE(db.WriteStrings(P({ "t", "one" }), lines({ "1" })));
    quint32 p = 0, q = 0;
    ASSERT_TRUE(db.GetPosition(P({ "t", "one" }), p));
    ASSERT_TRUE(db.Move(P({ "t", "one" }), P({ "u", "two" })));
    ASSERT_TRUE(db.GetPosition(P({ "u", "two" }), q));
    EXPECT_EQ(p, q); // the record stays where it is
    EXPECT_FALSE(db.Exists(P({ "t", "one" })));

    // Onto itself, or a case variant of itself: nothing happens, nothing is lost.
    const QByteArray img = imageOf(db);
    EXPECT_TRUE(db.Move(P({ "u", "two" }), P({ "U", "TWO" })));
    EXPECT_EQ(imageOf(db), img);
    StringList l;
    ASSERT_TRUE(db.ReadStrings(P({ "u", "two" }), l));
    EXPECT_EQ(l, lines({ "1" }));

    // Missing keys: an error, and nothing changes.
    MessageBoxSeam::clear();
    EXPECT_FALSE(db.Move(P({ "u", "none" }), P({ "u", "x" })));
    EXPECT_FALSE(db.Unlink(P({ "u", "none" })));
    EXPECT_FALSE(db.RenameKey(P({ "u", "none" }), "y"));
    EXPECT_EQ(imageOf(db), img);
    EXPECT_EQ(MessageBoxSeam::shown().size(), 3);
    EXPECT_EQ(MessageBoxSeam::last().text, AnsiString(" Unknown database error!   "));

    ASSERT_TRUE(db.RenameKey(P({ "u", "two" }), "Three"));
    ASSERT_TRUE(db.ReadStrings("u", l));
    EXPECT_EQ(l, lines({ "Three" }));
    ASSERT_TRUE(db.ReadStrings(P({ "u", "three" }), l));
    EXPECT_EQ(l, lines({ "1" }));

    // Link onto an existing key leaves its old record allocated (packing reclaims it).
    ASSERT_TRUE(db.WriteStrings(P({ "u", "other" }), lines({ "2" })));
    ASSERT_TRUE(db.GetPosition(P({ "u", "other" }), q));
    ASSERT_TRUE(db.GetPosition(P({ "u", "three" }), p));
    ASSERT_TRUE(db.Link(P({ "u", "other" }), p));
    for (const FreeEntry &e : imagecheck::header(imageOf(db)).freeList)
        EXPECT_FALSE(e.pos <= q - 4 && q - 4 < e.pos + e.size);
}

TEST_F(DbsTest, ErrorsAreStickyAndShownOnce)
{
    TDB db("", true);
    ASSERT_TRUE(db.WriteStrings(P({ "s", "r" }), lines({ "hello" })));
    quint32 p = 0;
    ASSERT_TRUE(db.GetPosition(P({ "s", "r" }), p));
    // Damage the compressed bytes.
    auto *m = static_cast<TMemoryStream *>(db.GetStream());
    m->Memory()[p + 8] = 'Z';
    m->Memory()[p + 9] = 'Z';
    MessageBoxSeam::clear();
    StringList l = lines({ "kept" });
    EXPECT_FALSE(db.ReadStrings(P({ "s", "r" }), l));
    EXPECT_EQ(l, lines({ "kept" }));
    EXPECT_EQ(db.LastError(), DBE_DECOMPRESS);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().caption, AnsiString("DB Error"));
    EXPECT_EQ(
        MessageBoxSeam::last().text, " Database decompression error!   \n " + db.ZlibMessage());
    EXPECT_FALSE(db.ZlibMessage().isEmpty());
    // While the error is pending, GetPosition, Exists and Link fail silently.
    EXPECT_FALSE(db.GetPosition(P({ "s", "r" }), p));
    EXPECT_EQ(p, 0u);
    EXPECT_FALSE(db.Exists("s"));
    EXPECT_FALSE(db.Link(P({ "s", "x" }), 31));
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
    // The next Read clears it.
    EXPECT_TRUE(db.ReadStrings("s", l));
    EXPECT_TRUE(db.Exists("s"));
}

TEST_F(DbsTest, WrongSignatureIsFatal)
{
    const AnsiString f = file("x.db");
    for (const QByteArray &content :
        { QByteArray("hello world, not a db"), QByteArray("VN\x02") }) {
        vnotest::writeFile(ToPath(f), content);
        MessageBoxSeam::clear();
        TDB db(f, true);
        EXPECT_EQ(db.ErrorCode(), DBE_SIGNATURE);
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(MessageBoxSeam::last().caption, AnsiString(" FATAL ERROR "));
        EXPECT_EQ(MessageBoxSeam::last().text, " The file '" + f + "' isn't a VN database! ");
    }
}

// Damaged and hostile images: each gives its numbered error, never a crash or a huge allocation.
TEST_F(DbsTest, HostileImages)
{
    auto base = [] {
        TDB db("", true);
        db.WriteStrings(P({ "a", "b" }), lines({ "text" }));
        return imageOf(db);
    };
    const QByteArray good = base();
    const imagecheck::Header h = imagecheck::header(good);
    const uint32_t rootDir = u32(good, h.root);
    auto set32 = [](QByteArray img, qint64 at, uint32_t v) {
        QByteArray w;
        put32(w, v);
        img.replace(at, 4, w);
        return img;
    };
    struct Case {
        const char *what;
        QByteArray img;
        int openError; // error of Open (0: opens; then a walk must fail)
    };
    const Case cases[] = {
        { "truncated in the header", good.left(14), DBE_READ },
        { "end beyond the image", set32(good, 15, 0x7FFFFFF0u), DBE_FREELISTREAD },
        { "end before the data area", set32(good, 15, 3), DBE_READ },
        { "huge free list count", set32(good, h.end, 0x40000000u), DBE_FREELISTREAD },
        { "truncated free list", set32(good, h.end, 2), DBE_FREELISTREAD },
        { "root beyond the data area", set32(good, 11, 0x7FFFFFF0u), DBE_READ },
        { "root cell points outside", set32(good, h.root, 0x7FFFFFF0u), DBE_READ },
        { "root directory with a huge length", set32(good, rootDir + 4, 0xFFFFFF00u), DBE_READ },
        { "root directory is a data record", set32(good, rootDir, 0), DBE_READ },
        { "root directory damaged", set32(good, rootDir + 8, 0x12345678u), DBE_DECOMPRESS },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MessageBoxSeam::clear();
        TMemoryStream *s = new TMemoryStream;
        s->Write(c.img.constData(), c.img.size());
        TDB hostile(AnsiString(), s);
        EXPECT_EQ(hostile.ErrorCode(), c.openError);
        EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
        StringList l;
        EXPECT_FALSE(hostile.ReadStrings(P({ "a", "b" }), l));
        EXPECT_LE(s->Size(), c.img.size());
    }

    // Damage below the root: the walk reports it, and writes refuse to make it worse.
    quint32 dirA = u32(good, rootDir + 8 + u32(good, rootDir + 4));
    struct Deep {
        const char *what;
        QByteArray img;
        int error;
    };
    const Deep deep[] = {
        { "directory position beyond the image",
            set32(good, rootDir + 8 + u32(good, rootDir + 4), 0x7FFFFFF0u), DBE_READ },
        { "directory block with a huge length", set32(good, dirA + 4, 0x7FFFFFF0u), DBE_READ },
        { "free list entry beyond end",
            [&] {
                QByteArray img = set32(good, h.end, 1);
                put32(img, 0x10000000u);
                put32(img, 16);
                return img;
            }(),
            DBE_FREELISTREAD },
    };
    for (const Deep &c : deep) {
        SCOPED_TRACE(c.what);
        MessageBoxSeam::clear();
        TMemoryStream *s = new TMemoryStream;
        s->Write(c.img.constData(), c.img.size());
        TDB hostile(AnsiString(), s);
        StringList l;
        if (hostile.ErrorCode() == 0) {
            EXPECT_FALSE(hostile.ReadStrings(P({ "a", "b" }), l));
            EXPECT_EQ(hostile.LastError(), c.error);
            EXPECT_FALSE(hostile.WriteStrings(P({ "a", "c" }), lines({ "x" })));
        } else {
            EXPECT_EQ(hostile.ErrorCode(), c.error);
        }
        EXPECT_LE(s->Size(), c.img.size() + 4096);
    }

    // A record whose block size says more than the data area holds is not freed.
    {
        TMemoryStream *s = new TMemoryStream;
        s->Write(good.constData(), good.size());
        TDB db(AnsiString(), s);
        ASSERT_EQ(db.ErrorCode(), 0);
        quint32 p = 0;
        ASSERT_TRUE(db.GetPosition(P({ "a", "b" }), p));
        QByteArray w;
        put32(w, 0x7FFFFFF0u);
        std::memcpy(s->Memory() + p - 4, w.constData(), 4);
        EXPECT_FALSE(db.Delete(P({ "a", "b" })));
        EXPECT_EQ(db.LastError(), DBE_READ);
    }
}

// Random writes, rewrites and deletes keep every invariant of the image, and every record reads
// back as the model says.
TEST_F(DbsTest, RandomOperationsKeepInvariants)
{
    std::mt19937 rng(20261214);
    TDB db("", true);
    std::map<std::string, std::string> model; // "dir/key" -> content
    const char *dirs[]
        = { "mailboxes\xFFinbox", "mailboxes\xFFoutbox", "queues\xFFmessages", "drafts",
              "a\xFF"
              "b\xFF"
              "c\xFF"
              "d" };
    for (int step = 0; step < 400; ++step) {
        const std::string d = dirs[rng() % 5];
        const std::string k = "k" + std::to_string(rng() % 12);
        const AnsiString path = AnsiString(d.c_str()) + DB_SEPARATOR + k.c_str();
        std::string key = d + "/" + k;
        for (char &c : key)
            if (c == DB_SEPARATOR)
                c = '/';
        if (rng() % 3 == 0) {
            ASSERT_TRUE(db.Delete(path));
            model.erase(key);
        } else {
            std::string content;
            const int n = int(rng() % 3000);
            for (int i = 0; i < n; ++i)
                content += char(rng() % 7 == 0 ? '\n' : 'a' + rng() % (1 + rng() % 26));
            StringList l;
            l.SetText(AnsiString(content.data(), qsizetype(content.size())));
            ASSERT_TRUE(db.WriteStrings(path, l));
            model[key] = l.Text().toStdString();
        }
        imagecheck::Tree tree;
        const QString err = imagecheck::check(imageOf(db), &tree);
        ASSERT_EQ(err, QString()) << "after step " << step;
        for (const auto &[k2, v] : model) {
            ASSERT_TRUE(tree.records.count(k2)) << k2;
            ASSERT_EQ(tree.records[k2], v) << k2;
        }
    }
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// A reader with nothing in common with ours: Debian's Python and its zlib module.
TEST_F(DbsTest, RecordsDecodeWithPythonZlib)
{
    const AnsiString f = file("py.db");
    {
        TDB db(f, true);
        db.WriteStrings(P({ "settings" }), lines({ "mix=a,b" }));
        db.WriteStrings(
            P({ "mailboxes", "Outbox", "key1" }), lines({ "Subject: hi", "", "body \xE9" }));
        db.WriteStrings(P({ "mailboxes", "Outbox", "key2" }), lines({ "second" }));
        db.Delete(P({ "mailboxes", "Outbox", "key1" }));
        ASSERT_TRUE(db.Save(""));
    }
    const QString script = R"PY(
import sys, struct, zlib
img = open(sys.argv[1], 'rb').read()
assert img[:11] == b'VN\x02\x05\x01\x07\x0c\x19\xd8  '
root, end = struct.unpack_from('<II', img, 11)
out = []
def walk(p, prefix):
    flags, L = struct.unpack_from('<II', img, p)
    d = zlib.decompressobj()
    content = d.decompress(img[p + 8:p + 8 + L])
    assert d.eof and not d.unused_data
    if flags & 1 == 0:
        out.append(prefix + '=' + content.hex())
        return
    names = content[:-1].split(b'\r\n')[:-1]
    for i, n in enumerate(names):
        (q,) = struct.unpack_from('<I', img, p + 8 + L + 4 * i)
        walk(q, (prefix + '/' if prefix else '') + n.decode('latin-1'))
(rootdir,) = struct.unpack_from('<I', img, root)
walk(rootdir, '')
print('\n'.join(out))
)PY";
    const vnotest::ProgramRun py
        = vnotest::runProgram(VNO_PYTHON, { "-c", script, ToPath(f) }, 30000);
    ASSERT_TRUE(py.finished);
    ASSERT_EQ(py.exitCode, 0) << py.err.toStdString();
    const QByteArray out = py.out.trimmed();
    const QByteArray expected = "settings=" + QByteArray("mix=a,b\r\n").toHex() + "\n"
        + "mailboxes/Outbox/key2=" + QByteArray("second\r\n").toHex();
    EXPECT_EQ(out, expected);
}

TEST_F(DbsTest, OpenThenSaveIsByteIdentical)
{
    const AnsiString a = file("a.db"), b = file("b.db");
    {
        TDB db(a, true);
        for (int i = 0; i < 50; ++i)
            db.WriteStrings(P({ "box", ("k" + std::to_string(i % 17)).c_str() }),
                lines({ AnsiString(i * 37 % 500, char('a' + i % 26)) }));
        db.Delete(P({ "box", "k3" }));
        ASSERT_TRUE(db.Save(""));
    }
    {
        TDB db(a, true);
        ASSERT_EQ(db.ErrorCode(), 0);
        EXPECT_FALSE(db.IsModified());
        ASSERT_TRUE(db.Save(b));
        EXPECT_EQ(db.GetFileName(), b);
    }
    EXPECT_EQ(vnotest::readFile(ToPath(a)), vnotest::readFile(ToPath(b)));
    EXPECT_EQ(imagecheck::check(vnotest::readFile(ToPath(a))), QString());
}

TEST_F(DbsTest, SaveZeroesWhatLiesPastTheFreeList)
{
    const AnsiString f = file("z.db");
    TDB db(f, true);
    const AnsiString big(20000, 'x');
    db.WriteData(P({ "d", "big" }), big.constData(), quint32(big.size()));
    db.Delete(P({ "d", "big" })); // the data area shrinks; the image keeps its size
    ASSERT_TRUE(db.Save(""));
    const QByteArray img = vnotest::readFile(ToPath(f));
    const imagecheck::Header h = imagecheck::header(img);
    const qint64 tail = h.end + 4 + 8 * h.freeList.size();
    ASSERT_LT(tail, img.size());
    EXPECT_EQ(img.mid(tail), QByteArray(img.size() - tail, '\0'));
    EXPECT_EQ(imageOf(db), img);
}

// A save that dies half-way (the process is killed by the file size limit) leaves the old file
// whole and openable.
TEST_F(DbsTest, SaveKilledHalfWayKeepsTheOldFile)
{
    const AnsiString f = file("crash.db");
    {
        TDB db(f, true);
        db.WriteStrings(P({ "keep", "me" }), lines({ "old content" }));
        ASSERT_TRUE(db.Save(""));
    }
    const QByteArray old = vnotest::readFile(ToPath(f));

    TDB db(f, true);
    std::mt19937 rng(7);
    AnsiString noise;
    for (int i = 0; i < 300000; ++i)
        noise += char(rng());
    ASSERT_TRUE(db.WriteData(P({ "keep", "noise" }), noise.constData(), quint32(noise.size())));

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit lim = { 100000, 100000 };
        setrlimit(RLIMIT_FSIZE, &lim);
        signal(SIGXFSZ, SIG_DFL);
        db.Save("");
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(vnotest::readFile(ToPath(f)), old);
    TDB again(f, true);
    EXPECT_EQ(again.ErrorCode(), 0);
    StringList l;
    ASSERT_TRUE(again.ReadStrings(P({ "keep", "me" }), l));
    EXPECT_EQ(l, lines({ "old content" }));

    // The same in this process, with the write failing instead: false, the message kept, the
    // image still modified, the old file untouched.
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit lim = { 100000, saved.rlim_max };
    auto *oldHandler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &lim);
    const bool ok = db.Save("");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(db.IsModified());
    EXPECT_FALSE(db.ExceptionMessage().isEmpty());
    EXPECT_EQ(vnotest::readFile(ToPath(f)), old);
    EXPECT_TRUE(db.Save(""));
    db.SetModified(false);
}

TEST_F(DbsTest, FileModeWorksInPlace)
{
    const AnsiString f = file("filemode.db");
    {
        TDB db(f, false);
        ASSERT_EQ(db.ErrorCode(), 0);
        ASSERT_TRUE(db.WriteStrings(P({ "x", "y" }), lines({ "z" })));
    }
    TDB db(f, true);
    StringList l;
    ASSERT_TRUE(db.ReadStrings(P({ "x", "y" }), l));
    EXPECT_EQ(l, lines({ "z" }));
    EXPECT_EQ(imagecheck::check(vnotest::readFile(ToPath(f))), QString());
}

TEST_F(DbsTest, UnreadableFileIsAReadException)
{
    MessageBoxSeam::clear();
    TDB db(FromPath(dir.path()), true); // a directory cannot be read as a file
    EXPECT_EQ(db.ErrorCode(), DBE_READEXCEPTION);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().caption, AnsiString("DB Error"));
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(" Database read exception!   \n "));
    EXPECT_FALSE(db.ExceptionMessage().isEmpty());
}

// The fuzz corpus holds images as we write them: each is sound and opens without a word.
TEST_F(DbsTest, FuzzCorpusImagesAreSound)
{
    const QDir corpus(QString(VNO_TEST_SOURCE_DIR) + "/fuzz/corpus/fuzz_dbs");
    const QStringList files = corpus.entryList(QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString &name : files) {
        SCOPED_TRACE(name.toStdString());
        const QByteArray img = vnotest::readFile(corpus.filePath(name));
        EXPECT_EQ(imagecheck::check(img), QString());
        TDB db(FromPath(corpus.filePath(name)), true);
        EXPECT_EQ(db.ErrorCode(), 0);
    }
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(DbsTest, EmptyRecordsAndDeletesOfMissingKeys)
{
    TDB db("", true);
    // An empty list is stored as an 8-byte zlib stream of nothing.
    ASSERT_TRUE(db.WriteStrings(P({ "logs", "smtp" }), lines({})));
    quint32 p = 0;
    ASSERT_TRUE(db.GetPosition(P({ "logs", "smtp" }), p));
    const QByteArray img = imageOf(db);
    EXPECT_EQ(u32(img, p + 4), 8u);
    EXPECT_EQ(img.mid(p + 8, 8), zlibOf(QByteArray()));
    // Deleting a key that is not there succeeds silently and makes the directories on its way.
    MessageBoxSeam::clear();
    EXPECT_TRUE(db.Delete(P({ "notes", "none" })));
    EXPECT_TRUE(db.Exists("notes"));
    StringList l { "stale" };
    ASSERT_TRUE(db.ReadStrings("notes", l));
    EXPECT_TRUE(l.IsEmpty());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(imagecheck::check(imageOf(db)), QString());
}

TEST_F(DbsTest, SaveOverALongerFileLeavesTheImageLength)
{
    const AnsiString f = file("long.db");
    vnotest::writeFile(ToPath(f), QByteArray(100000, 'x'));
    TDB db("", true);
    db.WriteStrings("a", lines({ "b" }));
    ASSERT_TRUE(db.Save(f));
    EXPECT_EQ(vnotest::readFile(ToPath(f)), imageOf(db));
    EXPECT_FALSE(QFile::exists(ToPath(f + ".tmp")));
}

// A rename may leave two equal names in one directory; each entry is still judged by its own
// record, not by the first record of that name.
TEST_F(DbsTest, IsIndexJudgesEachEntryByItsOwnRecord)
{
    TDB db("", true);
    ASSERT_TRUE(db.WriteStrings(P({ "d", "a", "x" }), lines({ "in a directory" })));
    ASSERT_TRUE(db.WriteStrings(P({ "d", "b" }), lines({ "data" })));
    ASSERT_TRUE(db.RenameKey(P({ "d", "b" }), "A"));
    TDBindex dir(db.GetManager(), db.GetIndex(0), "d");
    ASSERT_EQ(dir.Count(), 2);
    EXPECT_EQ(dir.Names(1), AnsiString("A"));
    EXPECT_TRUE(dir.IsIndex(0));
    EXPECT_FALSE(dir.IsIndex(1));
    EXPECT_FALSE(dir.IsIndex(2));
    EXPECT_EQ(db.GetManager()->errorCode, 0);
}

// A directory record whose few compressed bytes inflate to millions of names is refused before
// a list of them is built: in a child process with a bounded address space, opening it ends
// in the read error instead of running out of memory.
TEST_F(DbsTest, DirectoryOfMillionsOfNamesIsRefusedCheaply)
{
    // A sanitizer reserves more address space than any bound.
    constexpr bool bounded = !kSanitizerHoldsTheAddressSpace;
    // 48 MiB of line ends: 48 million empty names, more than a gigabyte as a list.
    const qsizetype names = bounded ? (qsizetype(48) << 20) : (qsizetype(4) << 20);
    QByteArray text(names, '\n');
    text.append('\0');
    const QByteArray z = zlibOf(text);
    text.clear();

    QByteArray img = kSig;
    const uint32_t dirPos = 27 + 4;
    const uint32_t dirSize = 12 + uint32_t(z.size()); // room for no positions at all
    put32(img, 23);
    put32(img, 27 + dirSize);
    put32(img, 8);
    put32(img, dirPos);
    put32(img, dirSize);
    put32(img, 1);
    put32(img, uint32_t(z.size()));
    img += z;
    put32(img, 0);

    auto open = [&img] {
        auto *s = new TMemoryStream;
        s->Write(img.constData(), img.size());
        TDB db(AnsiString(), s);
        return db.ErrorCode();
    };
    if (!bounded) {
        EXPECT_EQ(open(), DBE_READ);
        return;
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit lim = { rlim_t(1) << 30, rlim_t(1) << 30 };
        setrlimit(RLIMIT_AS, &lim);
        _exit(open() == DBE_READ ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The layout, byte for byte, against a model written from the format's rules alone in another
// language (tests/store/storemodel.py): where each record and directory lands after writes,
// rewrites, deletes (of directories too), moves and renames, and what the free list holds.
TEST_F(DbsTest, LayoutMatchesAnIndependentModel)
{
    std::mt19937 rng(1412);
    TDB db("", true);
    const char *dirs[] = { "d0", "d0/d1", "d2", "d0/d1/d3" };
    std::map<std::string, std::set<std::string>> keys; // dir -> lower-case keys in it
    auto path = [](const std::string &p) {
        AnsiString a(p.c_str());
        a.replace('/', DB_SEPARATOR);
        return a;
    };
    auto lower = [](std::string s) {
        for (char &c : s)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    QByteArray ops;
    QList<QByteArray> hashes;
    int directoryDeletes = 0;
    for (int step = 0; step < 300; ++step) {
        const std::string d = dirs[rng() % 4];
        std::string k = "k" + std::to_string(rng() % 8);
        if (rng() % 5 == 0)
            k[0] = 'K'; // a case variant names the same key
        const int what = int(rng() % 10);
        std::set<std::string> &here = keys[d];
        if (what < 5) {
            std::string content;
            const int n = int(rng() % 800);
            for (int i = 0; i < n; ++i)
                content += char(rng() % 9 == 0 ? '\n' : 'a' + rng() % (1 + rng() % 26));
            StringList l;
            l.SetText(AnsiString(content.data(), qsizetype(content.size())));
            ASSERT_TRUE(db.WriteStrings(path(d + "/" + k), l));
            ops += "W\t" + QByteArray((d + "/" + k).c_str()) + "\t" + l.Text().toHex() + "\n";
            here.insert(lower(k));
        } else if (what < 7) {
            ASSERT_TRUE(db.Delete(path(d + "/" + k)));
            ops += "D\t" + QByteArray((d + "/" + k).c_str()) + "\n";
            here.erase(lower(k));
        } else if (what == 7 && rng() % 3 == 0) {
            // A directory, with those below it.
            ++directoryDeletes;
            ASSERT_TRUE(db.Delete(path(d)));
            ops += "D\t" + QByteArray(d.c_str()) + "\n";
            for (auto &[dir, in] : keys)
                if (dir.rfind(d, 0) == 0)
                    in.clear();
        } else if (!here.empty()) {
            auto it = here.begin();
            std::advance(it, rng() % here.size());
            const std::string from = *it;
            if (what < 9) {
                const std::string td = dirs[rng() % 4];
                const std::string tk = "k" + std::to_string(rng() % 8);
                if (td == d && tk == from)
                    continue;
                ASSERT_TRUE(db.Move(path(d + "/" + from), path(td + "/" + tk)));
                ops += "M\t" + QByteArray((d + "/" + from).c_str()) + "\t"
                    + QByteArray((td + "/" + tk).c_str()) + "\n";
                here.erase(from);
                keys[td].insert(tk);
            } else {
                std::string to;
                do
                    to = "k" + std::to_string(rng() % 12);
                while (here.count(to));
                ASSERT_TRUE(db.RenameKey(path(d + "/" + from), to.c_str()));
                ops += "R\t" + QByteArray((d + "/" + from).c_str()) + "\t" + to.c_str() + "\n";
                here.erase(from);
                here.insert(to);
            }
        } else {
            continue;
        }
        const QByteArray img = imageOf(db);
        const imagecheck::Header h = imagecheck::header(img);
        const QByteArray database = img.left(h.end + 4 + 8 * h.freeList.size());
        hashes.append(QCryptographicHash::hash(database, QCryptographicHash::Sha256).toHex());
        // A move onto an existing key leaves that key's old record allocated until a pack.
        ASSERT_EQ(imagecheck::check(img, nullptr, false).toStdString(), "")
            << "after step " << step;
    }
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_GE(directoryDeletes, 3);

    const AnsiString opsFile = file("ops.txt");
    vnotest::writeFile(ToPath(opsFile), ops);
    const vnotest::ProgramRun py = vnotest::runProgram(VNO_PYTHON,
        { QString(VNO_TEST_SOURCE_DIR) + "/store/storemodel.py", ToPath(opsFile) }, 60000);
    ASSERT_TRUE(py.finished);
    ASSERT_EQ(py.exitCode, 0) << py.err.toStdString();
    const QList<QByteArray> out = py.out.trimmed().split('\n');
    ASSERT_EQ(out.size(), hashes.size() + 1);
    for (int i = 0; i < hashes.size(); ++i)
        ASSERT_EQ(out[i], hashes[i]) << "first difference after operation " << i << ": "
                                     << ops.split('\n')[i].left(60).constData();
    const QByteArray img = imageOf(db);
    const imagecheck::Header h = imagecheck::header(img);
    EXPECT_EQ(out.last(), img.left(h.end + 4 + 8 * h.freeList.size()).toHex());
}

// Records written into one directory lie back to back in the order written; the directories
// come after them, each written once when the image is committed, so no space is left behind by
// earlier versions of them.
TEST_F(DbsTest, EachChangedDirectoryIsWrittenOncePerCommit)
{
    TDB db("", true);
    QList<quint32> positions;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(db.WriteStrings(
            P({ "box", ("k" + std::to_string(i)).c_str() }), lines({ AnsiString(100 + i, 'x') })));
    }
    const QByteArray img = imageOf(db);
    const imagecheck::Header h = imagecheck::header(img);
    EXPECT_TRUE(h.freeList.isEmpty());
    quint32 next = 27 + 4; // the first payload after the root cell
    for (int i = 0; i < 50; ++i) {
        quint32 p = 0;
        ASSERT_TRUE(db.GetPosition(P({ "box", ("k" + std::to_string(i)).c_str() }), p));
        EXPECT_EQ(p, next) << i;
        next = p + u32(img, p - 4);
    }
    // Then "box", then the root directory, and nothing else.
    quint32 box = 0;
    ASSERT_TRUE(db.GetPosition("box", box));
    EXPECT_EQ(box, next);
    EXPECT_EQ(u32(img, 23), box + u32(img, box - 4));
    EXPECT_EQ(imagecheck::check(img), QString());
}

// A directory object made from a parent the caller already holds reads what the store holds,
// also when the store's latest changes to that directory are not written yet.
TEST_F(DbsTest, DirectoryObjectsSeePendingChanges)
{
    TDB db("", true);
    ASSERT_TRUE(db.WriteStrings(P({ "d", "a" }), lines({ "1" })));
    TDBindex *root = db.GetIndex(0);
    ASSERT_TRUE(db.WriteStrings(P({ "d", "b" }), lines({ "2" })));
    ASSERT_TRUE(db.Delete(P({ "d", "a" })));
    TDBindex dir(db.GetManager(), root, "d");
    ASSERT_EQ(dir.Count(), 1);
    EXPECT_EQ(dir.Names(0), AnsiString("b"));
    TDBbuffer b;
    ASSERT_EQ(dir.ReadRecord("b", &b), 0);
    EXPECT_EQ(b.Data(), AnsiString("2\r\n"));
    EXPECT_EQ(imagecheck::check(imageOf(db)), QString());
}

// Lookup through the hash follows renames, case variants and equal names left by a rename: the
// first of two equal names is found, and after it goes, the second.
TEST_F(DbsTest, LookupAfterRenamesAndDeletes)
{
    TDB db("", true);
    ASSERT_TRUE(db.WriteStrings(P({ "d", "a" }), lines({ "first" })));
    ASSERT_TRUE(db.WriteStrings(P({ "d", "b" }), lines({ "second" })));
    ASSERT_TRUE(db.WriteStrings(P({ "d", "c" }), lines({ "third" })));
    ASSERT_TRUE(db.RenameKey(P({ "d", "b" }), "A"));
    StringList l;
    ASSERT_TRUE(db.ReadStrings(P({ "d", "a" }), l));
    EXPECT_EQ(l, lines({ "first" }));
    ASSERT_TRUE(db.Delete(P({ "d", "A" })));
    ASSERT_TRUE(db.ReadStrings(P({ "d", "a" }), l));
    EXPECT_EQ(l, lines({ "second" }));
    EXPECT_FALSE(db.Exists(P({ "d", "b" })));
    ASSERT_TRUE(db.RenameKey(P({ "d", "C" }), "b"));
    ASSERT_TRUE(db.ReadStrings(P({ "d", "B" }), l));
    EXPECT_EQ(l, lines({ "third" }));
    EXPECT_FALSE(db.Exists(P({ "d", "c" })));
    ASSERT_TRUE(db.ReadStrings("d", l));
    EXPECT_EQ(l, lines({ "A", "b" }));
    // The same after the directory was written and read back.
    const AnsiString f = file("lookup.db");
    ASSERT_TRUE(db.Save(f));
    TDB again(f, true);
    ASSERT_TRUE(again.ReadStrings(P({ "d", "a" }), l));
    EXPECT_EQ(l, lines({ "second" }));
    ASSERT_TRUE(again.ReadStrings(P({ "d", "b" }), l));
    EXPECT_EQ(l, lines({ "third" }));
}

// Keys removed from a large directory, in the store and through a directory object of the
// caller's, leave the others in their order: the listing, lookups by name, indexes, equal names
// left by a rename and keys added afterwards agree with a plain list, before and after the
// directory is written and read back.
TEST_F(DbsTest, RemovalsKeepTheOrderOfTheOtherKeys)
{
    TDB db("", true);
    std::vector<AnsiString> model;
    auto name = [](int i) { return "k" + AnsiString::number(i); };
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(db.WriteStrings(P({ "d", name(i) }), lines({ name(i) })));
        model.push_back(name(i));
    }
    auto drop
        = [&model](const AnsiString &n) { model.erase(std::find(model.begin(), model.end(), n)); };
    // Every other key, front to back, then a stretch from the end, through the path operations.
    for (int i = 0; i < 600; i += 2) {
        ASSERT_TRUE(db.Delete(P({ "d", name(i) })));
        drop(name(i));
    }
    for (int i = 599; i > 500; i -= 2) {
        ASSERT_TRUE(db.Delete(P({ "d", name(i) })));
        drop(name(i));
    }
    ASSERT_TRUE(db.RenameKey(P({ "d", "k101" }), "K1"));
    *std::find(model.begin(), model.end(), AnsiString("k101")) = "K1";
    ASSERT_TRUE(db.WriteStrings(P({ "d", "k1" }), lines({ "again" }))); // the first of the two
    ASSERT_TRUE(db.WriteStrings(P({ "d", "new" }), lines({ "new" })));
    model.push_back("new");
    auto check = [&](TDB &store) {
        StringList l;
        ASSERT_TRUE(store.ReadStrings("d", l));
        ASSERT_EQ(l.Count(), int(model.size()));
        for (int i = 0; i < l.Count(); ++i)
            ASSERT_EQ(l[i], model[size_t(i)]) << i;
        ASSERT_TRUE(store.ReadStrings(P({ "d", "k1" }), l));
        EXPECT_EQ(l, lines({ "again" }));
        ASSERT_TRUE(store.ReadStrings(P({ "d", "k303" }), l));
        EXPECT_EQ(l, lines({ "k303" }));
        EXPECT_FALSE(store.Exists(P({ "d", "k302" })));
        EXPECT_FALSE(store.Exists(P({ "d", "k599" })));
    };
    check(db);
    // A directory object of the caller's: removals without a flush, then indexes.
    {
        TDBindex dir(db.GetManager(), db.GetIndex(0), "d");
        for (int i = 1; i < 200; i += 4) {
            if (i == 101)
                continue; // renamed
            ASSERT_EQ(dir.WriteRecord(name(i), nullptr, false), 0);
            drop(name(i));
            if (i % 40 == 1) {
                ASSERT_EQ(dir.Count(), int(model.size()));
                EXPECT_EQ(dir.Names(dir.Count() - 1), model.back());
            }
        }
        ASSERT_EQ(dir.Count(), int(model.size()));
        for (int i = 0; i < dir.Count(); ++i)
            ASSERT_EQ(dir.Names(i), model[size_t(i)]) << i;
        const int at = dir.IndexOf("k403");
        ASSERT_GE(at, 0);
        EXPECT_EQ(model[size_t(at)], AnsiString("k403"));
        EXPECT_NE(dir.Positions(at), DB_NOPOS);
        EXPECT_FALSE(dir.IsIndex(at));
        ASSERT_EQ(dir.WriteRecord("k403", nullptr, true), 0); // written now, with its parent
        drop("k403");
        ASSERT_EQ(dir.Count(), int(model.size()));
        EXPECT_EQ(dir.IndexOf("k403"), -1);
        EXPECT_EQ(dir.Names(dir.IndexOf("k1")), AnsiString("K1")); // the second one, now first
    }
    EXPECT_EQ(imagecheck::check(imageOf(db)), QString());
    const AnsiString f = file("removals.db");
    ASSERT_TRUE(db.Save(f));
    TDB again(f, true);
    StringList l;
    ASSERT_TRUE(again.ReadStrings("d", l));
    ASSERT_EQ(l.Count(), int(model.size()));
    for (int i = 0; i < l.Count(); ++i)
        ASSERT_EQ(l[i], model[size_t(i)]) << i;
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// A long run of additions, removals and renames in one directory object, with names that
// differ only in case and names that come to stand twice: after every step each name is found
// at its first live entry, as a plain list finds it (the lookup table grows, and removals from
// it move other names in it).
TEST_F(DbsTest, LookupsAgreeWithAPlainListThroughLongRunsOfChanges)
{
    TDB db("", true);
    ASSERT_TRUE(db.WriteStrings(P({ "d", "seed" }), lines({ "x" })));
    TDBindex dir(db.GetManager(), db.GetIndex(0), "d");
    ASSERT_EQ(dir.WriteRecord("seed", nullptr, false), 0);
    std::vector<AnsiString> model;
    std::vector<AnsiString> pool;
    for (int i = 0; i < 150; ++i) {
        pool.push_back("key" + AnsiString::number(i));
        pool.push_back("KEY" + AnsiString::number(i));
    }
    const auto firstOf = [&model](const AnsiString &n) {
        for (size_t i = 0; i < model.size(); ++i)
            if (AnsiSameText(model[i], n))
                return int(i);
        return -1;
    };
    std::mt19937 rng(7);
    for (int step = 0; step < 4000; ++step) {
        const AnsiString &n = pool[rng() % pool.size()];
        const int at = firstOf(n);
        const unsigned what = rng() % 10;
        if (what < 5 && at < 0) {
            dir.SetPosition(n, DB_NOPOS);
            model.push_back(n);
        } else if (what < 8 && at >= 0) {
            ASSERT_EQ(dir.WriteRecord(n, nullptr, false), 0);
            model.erase(model.begin() + at);
        } else if (what == 8 && at >= 0) {
            // A rename may give a name that another key has already: both then stand.
            const AnsiString &to = pool[rng() % pool.size()];
            dir.RenameKey(n, to);
            ASSERT_EQ(db.GetManager()->errorCode, 0);
            model[size_t(at)] = to;
        }
        if (step % 50 != 0 && step < 3900)
            continue;
        ASSERT_EQ(dir.Count(), int(model.size())) << step;
        for (const AnsiString &name : pool)
            ASSERT_EQ(dir.IndexOf(name), firstOf(name)) << step << " " << name.constData();
        for (int i = 0; i < dir.Count(); ++i)
            ASSERT_EQ(dir.Names(i), model[size_t(i)]) << step;
    }
}

namespace {

// A database holding text as its one record, and that record as an open of the file reads it.
void makeHolding(const AnsiString &name, const AnsiString &text)
{
    TDB db(name, true);
    db.WriteStrings(P({ "box", "k" }), lines({ text }));
    ASSERT_TRUE(db.Save(""));
}

AnsiString recordOf(const AnsiString &name)
{
    TDB db(name, true);
    StringList l;
    db.ReadStrings(P({ "box", "k" }), l);
    return db.ErrorCode() == 0 ? l.Text() : AnsiString("error");
}

// The ids of this process's threads.
std::set<pid_t> threadIds()
{
    std::set<pid_t> ids;
    for (const QString &name : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        ids.insert(pid_t(name.toInt()));
    return ids;
}

// Whether thread tid sleeps in a futex wait (on a condition variable or a lock): the system
// call it is blocked in, the first field of /proc/self/task/<tid>/syscall ("running" while it
// runs). False for a thread that has ended.
bool sleepsOnAFutex(pid_t tid)
{
    QFile f(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray call = f.readAll().split(' ').value(0).trimmed();
    bool number = false;
    return call.toLong(&number) == SYS_futex && number;
}

} // namespace

// Start-up reads the database file ahead; the open takes that image only while the file is as
// it was read, and reads it again after a replacement or a change in place.
TEST_F(DbsTest, ReadAheadImageIsTakenOnlyForTheUnchangedFile)
{
    const AnsiString a = file("a.db"), b = file("b.db");
    makeHolding(a, "first");
    PreloadDatabaseImage(a);
    EXPECT_EQ(recordOf(a), "first\r\n");

    // Replaced by another file after the read-ahead.
    PreloadDatabaseImage(a);
    makeHolding(b, "second");
    ASSERT_EQ(::rename(b.constData(), a.constData()), 0);
    EXPECT_EQ(recordOf(a), "second\r\n");

    // Changed in place, same size.
    PreloadDatabaseImage(a);
    makeHolding(b, "thirds");
    const QByteArray bytes = vnotest::readFile(ToPath(b));
    {
        // A later modification time than the file's own, whatever the clock's grain.
        const QDateTime was = QFileInfo(ToPath(a)).lastModified();
        QFile f(ToPath(a));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_EQ(f.size(), bytes.size());
        ASSERT_EQ(f.write(bytes), bytes.size());
        ASSERT_TRUE(f.flush());
        ASSERT_TRUE(f.setFileTime(was.addSecs(1), QFileDevice::FileModificationTime));
    }
    EXPECT_EQ(recordOf(a), "thirds\r\n");

    // Another file opened first leaves the read-ahead for its own file; a discarded one is gone.
    PreloadDatabaseImage(a);
    makeHolding(b, "other");
    EXPECT_EQ(recordOf(b), "other\r\n");
    EXPECT_EQ(recordOf(a), "thirds\r\n");
    PreloadDatabaseImage(a);
    DiscardPreloadedImage();
    EXPECT_EQ(recordOf(a), "thirds\r\n");
}

// The read-ahead opens the file at once but reads it only once it is let go or an open asks: a
// change in place made while it waits (size and modification time kept) is what the open gets.
// Only a plain image is held; a read-ahead nothing takes ends without reading.
TEST_F(DbsTest, ReadAheadReadsOnlyOnceLetGo)
{
    const AnsiString a = file("a.db"), b = file("b.db"), other = file("other.db");
    // Over a's bytes, in place, keeping its modification time: a stale image would pass.
    auto overwriteKeepingTime = [](const AnsiString &target, const AnsiString &source) {
        const QByteArray bytes = vnotest::readFile(ToPath(source));
        struct stat before { };
        ASSERT_EQ(::stat(target.constData(), &before), 0);
        ASSERT_EQ(before.st_size, bytes.size());
        QFile f(ToPath(target));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_EQ(f.write(bytes), bytes.size());
        f.close();
        const struct timespec times[2] = { before.st_atim, before.st_mtim };
        ASSERT_EQ(::utimensat(AT_FDCWD, target.constData(), times, 0), 0);
    };
    makeHolding(a, "first");
    makeHolding(b, "other");
    ASSERT_EQ(QFileInfo(ToPath(a)).size(), QFileInfo(ToPath(b)).size());
    const std::set<pid_t> before = threadIds();
    PreloadDatabaseImage(a);
    EXPECT_TRUE(DatabaseReadAheadHeld(a));
    EXPECT_FALSE(DatabaseReadAheadHeld(other));
    // The read-ahead's thread goes as far as it goes unasked: it waits (asleep on its gate),
    // or, had it not waited, it read the file and ended.
    std::set<pid_t> started;
    for (const pid_t tid : threadIds())
        if (!before.count(tid))
            started.insert(tid);
    ASSERT_FALSE(started.empty()) << "no thread of the read-ahead";
    const QDeadlineTimer bound(60000);
    while (!DatabaseReadAheadDone()
        && std::none_of(started.begin(), started.end(), sleepsOnAFutex)) {
        ASSERT_FALSE(bound.hasExpired()) << "the read-ahead neither waited nor ended";
        std::this_thread::yield();
    }
    EXPECT_FALSE(DatabaseReadAheadDone());
    overwriteKeepingTime(a, b);
    EXPECT_EQ(recordOf(a), "other\r\n");
    EXPECT_FALSE(DatabaseReadAheadHeld(a));
    // Let go, it reads (and the open takes what it read).
    makeHolding(a, "first");
    PreloadDatabaseImage(a);
    ReleaseDatabaseReadAhead();
    EXPECT_FALSE(DatabaseReadAheadHeld(a));
    EXPECT_EQ(recordOf(a), "first\r\n");

    // Not a plain image (a Secure Mode file, anything else) or no file: nothing is held.
    vnotest::writeFile(ToPath(other), QByteArray("-----BEGIN PGP MESSAGE-----\n"));
    for (const AnsiString &name : { other, file("missing.db") }) {
        PreloadDatabaseImage(name);
        EXPECT_FALSE(DatabaseReadAheadHeld(name)) << name.constData();
        DiscardPreloadedImage();
    }
    // Discarded while held: it ends at once, and the next read-ahead of the file is held again.
    PreloadDatabaseImage(a);
    DiscardPreloadedImage();
    EXPECT_FALSE(DatabaseReadAheadHeld(a));
    PreloadDatabaseImage(a);
    EXPECT_TRUE(DatabaseReadAheadHeld(a));
    EXPECT_EQ(recordOf(a), "first\r\n");

    // Let go, asked for and dropped in every order, with the thread anywhere in its run.
    std::mt19937 random(11);
    for (int round = 0; round < 1000; ++round) {
        PreloadDatabaseImage(a);
        switch (random() % 4) {
        case 0:
            ReleaseDatabaseReadAhead();
            break;
        case 1:
            ReleaseDatabaseReadAhead();
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
            break;
        case 2:
            DiscardPreloadedImage();
            break;
        default:
            break;
        }
        if (random() % 2) {
            ASSERT_EQ(recordOf(a), "first\r\n") << round;
        } else {
            DiscardPreloadedImage();
        }
        ASSERT_FALSE(DatabaseReadAheadHeld(a)) << round;
    }
}

// A large image is read by several workers, each a stretch of the file: whether read ahead or
// at the open, the image is the file's bytes exactly, up to the uneven end.
TEST_F(DbsTest, LargeImageIsReadWholeBySeveralWorkers)
{
    const AnsiString a = file("large.db"), b = file("copy.db");
    std::mt19937 random(7);
    std::map<int, QByteArray> written;
    {
        TDB db(a, true);
        for (int i = 0; i < 260; ++i) {
            // Little to compress, so that the file is about 26 MB: three stretches.
            QByteArray line(100 * 1024, '\0');
            for (char &c : line)
                c = char(32 + random() % 224);
            db.WriteStrings(P({ "box", ("k" + std::to_string(i)).c_str() }), lines({ line }));
            if (i % 37 == 0)
                written[i] = line;
        }
        ASSERT_TRUE(db.Save(""));
    }
    const QByteArray bytes = vnotest::readFile(ToPath(a));
    ASSERT_GT(bytes.size(), qsizetype(24) << 20);
    ASSERT_NE(bytes.size() % (qsizetype(2) << 20), 0);
    for (const bool ahead : { false, true }) {
        SCOPED_TRACE(ahead ? "read ahead" : "read at the open");
        if (ahead)
            PreloadDatabaseImage(a);
        TDB db(a, true);
        ASSERT_EQ(db.ErrorCode(), 0);
        ASSERT_TRUE(db.Save(b));
        EXPECT_TRUE(vnotest::readFile(ToPath(b)) == bytes);
        for (const auto &[i, line] : written) {
            StringList l;
            ASSERT_TRUE(db.ReadStrings(P({ "box", ("k" + std::to_string(i)).c_str() }), l));
            EXPECT_TRUE(l.Count() == 1 && l[0] == line) << i;
        }
    }
}

// A large image is read by several workers, each following the blocks of its stretch as it
// reads; the open then goes by what they found. Damage anywhere in it, at the start of a stretch
// (where a worker has to guess where a block begins), or in a free list the workers follow too,
// is still damage.
namespace {

// A large image is read in stretches of this many bytes, whatever the number of processors.
struct Stretches {
    explicit Stretches(qint64 bytes) { TMemoryStream::SetStretchForTest(bytes); }
    ~Stretches() { TMemoryStream::SetStretchForTest(0); }
};

// A database of about 26 MB in file a: 520 records of about 50 KB (little to compress) in the
// directory "box", every ninth deleted again (free entries all over the image).
void makeLargeDatabase(const AnsiString &a)
{
    TDB db(a, true);
    std::mt19937 random(11);
    for (int i = 0; i < 520; ++i) {
        QByteArray line(50 * 1024 + int(random() % 300), '\0');
        for (char &c : line)
            c = char(32 + random() % 224);
        db.WriteStrings(P({ "box", ("k" + std::to_string(i)).c_str() }), lines({ line }));
    }
    for (int i = 0; i < 520; i += 9)
        ASSERT_TRUE(db.Delete(P({ "box", ("k" + std::to_string(i)).c_str() })));
    ASSERT_TRUE(db.Save(""));
}

} // namespace

TEST_F(DbsTest, DamageFarIntoALargeImageReadBySeveralWorkersIsFound)
{
    const AnsiString a = file("large.db");
    makeLargeDatabase(a);
    // Three stretches of 10 MB.
    const Stretches stretches(10 << 20);
    const QByteArray whole = vnotest::readFile(ToPath(a));
    ASSERT_GT(whole.size(), qsizetype(24) << 20);
    const imagecheck::Header h = imagecheck::header(whole);
    ASSERT_GT(h.freeList.size(), 40);
    // The blocks in use, in order.
    std::vector<quint32> blocks;
    qsizetype nextFree = 0;
    for (quint32 at = DB_HEADERSIZE; at < h.end;) {
        if (nextFree < h.freeList.size() && h.freeList[nextFree].pos == at) {
            at += h.freeList[nextFree++].size;
            continue;
        }
        blocks.push_back(at);
        at += u32(whole, at);
    }
    const auto blockAt
        = [&](quint32 from) { return *std::lower_bound(blocks.begin(), blocks.end(), from); };
    const auto setU32 = [](QByteArray &img, quint32 at, quint32 v) {
        QByteArray w;
        put32(w, v);
        img.replace(at, 4, w);
    };
    const quint32 MB = 1 << 20;
    const auto freeAfter = [&](quint32 from) {
        qsizetype i = 0;
        while (h.freeList[i].pos < from)
            ++i;
        return i;
    };
    struct Case {
        const char *name;
        std::function<void(QByteArray &)> damage;
    };
    const Case cases[] = {
        { "a size field reaching too far, in the middle stretch",
            [&](QByteArray &img) {
                setU32(img, blockAt(15 * MB), u32(img, blockAt(15 * MB)) + 4);
            } },
        { "flags no record has, in the last stretch",
            [&](QByteArray &img) { setU32(img, blockAt(23 * MB) + 4, 7); } },
        { "the first block of the middle stretch",
            [&](QByteArray &img) { setU32(img, blockAt(10 * MB), 12); } },
        { "the first block of the last stretch",
            [&](QByteArray &img) { setU32(img, blockAt(20 * MB) + 8, 0); } },
        { "a free entry moved into a record, in the last stretch",
            [&](QByteArray &img) {
                const qsizetype i = freeAfter(21 * MB);
                setU32(img, h.end + 4 + 4 * quint32(i), blockAt(21 * MB) + 100);
            } },
        { "a free entry dropped from the end of the list",
            [&](QByteArray &img) { setU32(img, h.end, quint32(h.freeList.size() - 1)); } },
    };
    const AnsiString damaged = file("damaged.db");
    for (const Case &c : cases) {
        QByteArray img = whole;
        c.damage(img);
        ASSERT_TRUE(vnotest::writeFile(ToPath(damaged), img));
        for (const bool ahead : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (ahead ? ", read ahead" : ", read at the open"));
            if (ahead)
                PreloadDatabaseImage(damaged);
            MessageBoxSeam::clear();
            TDB db(damaged, true);
            EXPECT_TRUE(TDB::IsDamageCode(db.ErrorCode())) << db.ErrorCode();
            DiscardPreloadedImage();
        }
    }
    // And the whole image opens.
    TDB db(a, true);
    EXPECT_EQ(db.ErrorCode(), 0);
}

namespace {

// A database image taken apart into its blocks, for damage made to measure.
struct Blocks {
    struct Block {
        quint32 at, size;
        bool free;
    };
    QByteArray img;
    imagecheck::Header h;
    std::vector<Block> all; // in order

    explicit Blocks(const QByteArray &bytes)
        : img(bytes)
        , h(imagecheck::header(bytes))
    {
        qsizetype nextFree = 0;
        for (quint32 at = DB_HEADERSIZE; at < h.end;) {
            if (nextFree < h.freeList.size() && h.freeList[nextFree].pos == at) {
                all.push_back({ at, h.freeList[nextFree++].size, true });
            } else {
                all.push_back({ at, u32(img, at), false });
            }
            at += all.back().size;
        }
    }
    void set32(quint32 at, quint32 v)
    {
        QByteArray w;
        put32(w, v);
        img.replace(at, 4, w);
    }
    // The block that holds byte x.
    size_t indexAt(quint32 x) const
    {
        size_t i = 0;
        while (i + 1 < all.size() && all[i + 1].at <= x)
            ++i;
        return i;
    }
    // A new free list, sorted, written where the old one was.
    void setFreeList(QList<imagecheck::FreeEntry> list)
    {
        std::sort(
            list.begin(), list.end(), [](const auto &x, const auto &y) { return x.pos < y.pos; });
        const qsizetype n = list.size();
        if (img.size() < h.end + 4 + 8 * n)
            img.resize(h.end + 4 + 8 * n, '\0');
        set32(h.end, quint32(n));
        for (qsizetype i = 0; i < n; ++i) {
            set32(h.end + 4 + 4 * quint32(i), list[i].pos);
            set32(h.end + 4 + 4 * quint32(n + i), list[i].size);
        }
        h.freeList = list;
    }
    // Where the root directory names the directory "box" (its only key).
    quint32 boxName() const
    {
        const quint32 rootDir = u32(img, h.root);
        return rootDir + 8 + u32(img, rootDir + 4);
    }
    // Moves the directory "box" into the free block i, at its front or at its back; the rest of
    // that block and the directory's old place are free. Returns the directory's new block.
    quint32 moveBox(size_t i, bool front)
    {
        const quint32 from = u32(img, boxName()) - 4, size = u32(img, from);
        const Block f = all[i];
        const quint32 to = front ? f.at : f.at + f.size - size;
        img.replace(to, size, img.mid(from, size));
        set32(boxName(), to + 4);
        QList<imagecheck::FreeEntry> list;
        for (const auto &e : h.freeList)
            if (e.pos != f.at)
                list.append(e);
        list.append({ from, size });
        list.append({ front ? f.at + size : f.at, f.size - size });
        setFreeList(list);
        return to;
    }
};

} // namespace

// Where the reading workers' chains let the open's check of a large image jump ahead, the check
// accepts exactly what its walk from block to block accepts: a free entry inside the block
// before a chain's block, a block reaching over the record after it, are damage whichever
// stretches the image is read in, and a database made whole again by hand opens.
TEST_F(DbsTest, TheChainsOfALargeImageAcceptNoMoreThanTheWalk)
{
    const AnsiString a = file("large.db");
    makeLargeDatabase(a);
    const Blocks whole(vnotest::readFile(ToPath(a)));
    ASSERT_GT(whole.img.size(), qsizetype(24) << 20);
    const quint32 MB = 1 << 20;
    const quint32 boxSize = u32(whole.img, u32(whole.img, whole.boxName()) - 4);
    // A free block of 40-60 KB past 10 MB whose size less the directory's meets cond.
    const auto freeBlockFor = [&](const std::function<bool(size_t)> &cond) {
        for (size_t i = 0; i < whole.all.size(); ++i) {
            const Blocks::Block &b = whole.all[i];
            if (b.free && b.at > 10 * MB && b.size > boxSize + 64 && b.size < 60 * 1024 && cond(i))
                return i;
        }
        ADD_FAILURE() << "no such free block";
        return size_t(0);
    };
    struct Case {
        const char *name;
        qint64 stretch; // 0: a boundary inside the free block the damage made
        std::function<void(Blocks &)> damage;
        bool damaged = true;
    };
    const Case cases[] = {
        { "a free entry inside the record across the boundary at 16 MB", 8 * MB,
            [&](Blocks &b) {
                const Blocks::Block r = b.all[b.indexAt(16 * MB)];
                ASSERT_FALSE(r.free);
                ASSERT_LT(r.at, 16 * MB);
                QList<imagecheck::FreeEntry> list = b.h.freeList;
                list.append({ 16 * MB, r.at + r.size - 16 * MB });
                b.setFreeList(list);
            } },
        { "the directory moved before a free block: whole", 0,
            [&](Blocks &b) {
                b.moveBox(
                    freeBlockFor([&](size_t i) { return (whole.all[i].size - boxSize) % 4 == 0; }),
                    true);
            },
            false },
        { "the directory's size grown over the free entry after it", 0,
            [&](Blocks &b) {
                const quint32 d = b.moveBox(
                    freeBlockFor([&](size_t i) { return (whole.all[i].size - boxSize) % 4 == 0; }),
                    true);
                // The free entry stays listed: only the directory's size changes.
                quint32 freeSize = 0;
                for (const auto &e : b.h.freeList)
                    if (e.pos == d + boxSize)
                        freeSize = e.size;
                ASSERT_GT(freeSize, 0u);
                b.set32(d, boxSize + freeSize);
            } },
        { "a free entry moved into the message across the boundary at 16 MB, its old place "
          "made to read as a record",
            8 * MB,
            [&](Blocks &b) {
                const size_t m = b.indexAt(16 * MB);
                ASSERT_FALSE(b.all[m].free);
                size_t f = m + 1;
                while (!b.all[f].free)
                    ++f;
                const Blocks::Block old = b.all[f];
                ASSERT_GE(old.size, 12u);
                ASSERT_GT(b.all[m].at + b.all[m].size, 16 * MB + 8);
                b.set32(old.at, old.size);
                b.set32(old.at + 4, 0);
                b.set32(old.at + 8, old.size - 12);
                QList<imagecheck::FreeEntry> list = b.h.freeList;
                for (auto &e : list)
                    if (e.pos == old.at)
                        e.pos = 16 * MB + 8;
                b.setFreeList(list);
            } },
        { "a free entry grown over the record after it", 8 * MB,
            [&](Blocks &b) {
                size_t f = b.indexAt(12 * MB);
                while (!(b.all[f].free && !b.all[f + 1].free))
                    ++f;
                QList<imagecheck::FreeEntry> list = b.h.freeList;
                for (auto &e : list)
                    if (e.pos == b.all[f].at)
                        e.size += b.all[f + 1].size;
                b.setFreeList(list);
            } },
        { "the directory moved before a record: whole", 8 * MB,
            [&](Blocks &b) {
                b.moveBox(freeBlockFor([&](size_t i) {
                    return !whole.all[i + 1].free && whole.all[i + 1].size % 4 == 0;
                }),
                    false);
            },
            false },
        { "the directory's size grown over the record after it", 8 * MB,
            [&](Blocks &b) {
                const quint32 d = b.moveBox(freeBlockFor([&](size_t i) {
                    return !whole.all[i + 1].free && whole.all[i + 1].size % 4 == 0;
                }),
                    false);
                b.set32(d, boxSize + u32(b.img, d + boxSize));
            } },
    };
    const AnsiString damaged = file("damaged.db");
    for (const Case &c : cases) {
        Blocks b = whole;
        c.damage(b);
        if (::testing::Test::HasFatalFailure())
            return;
        // Where the damage made a free block, the boundary of two stretches falls inside it.
        qint64 stretch = c.stretch;
        if (!stretch) {
            stretch = u32(b.img, b.boxName()) - 4 + boxSize + 16;
        }
        const Stretches stretches(stretch);
        ASSERT_TRUE(vnotest::writeFile(ToPath(damaged), b.img));
        for (const int how : { 0, 1, 2 }) {
            SCOPED_TRACE(std::string(c.name)
                + (how == 0        ? ", read at the open"
                        : how == 1 ? ", read ahead"
                                   : ", walked in the file"));
            if (how == 1)
                PreloadDatabaseImage(damaged);
            MessageBoxSeam::clear();
            TDB db(damaged, how < 2);
            if (c.damaged)
                EXPECT_TRUE(TDB::IsDamageCode(db.ErrorCode())) << db.ErrorCode();
            else
                EXPECT_EQ(db.ErrorCode(), 0);
            DiscardPreloadedImage();
        }
    }
}

// The image's memory grows from a few pages to many megabytes (its pages change places once, on
// the way into huge-page room): every byte written stays, and what a shrink cut reads as zeros.
// A stream grows past the address space it reserved (a small reservation stands for the real
// one): its bytes move whole into a new reservation and nothing is mapped beyond it, so the
// images alive beside it keep theirs; it never grows beyond the most it can reserve.
TEST_F(DbsTest, MemoryStreamKeepsItsBytesWhileItGrowsAndShrinks)
{
    constexpr qint64 MB = qint64(1) << 20;
    struct Reservation {
        Reservation() { TMemoryStream::SetReservationForTest(12 * MB); }
        ~Reservation() { TMemoryStream::SetReservationForTest(0); }
    } reservation;
    const auto filled = [](TMemoryStream &m, qint64 n, char c) {
        const QByteArray bytes(qsizetype(n), c);
        return m.Write(bytes.constData(), n) == n;
    };
    // Images on either side of the growing one in the address space.
    TMemoryStream before, s, after;
    ASSERT_TRUE(filled(before, 3 * MB, 'b'));
    QByteArray chunk(64 * 1024, '\0');
    QByteArray all;
    for (int i = 0; all.size() < 11 * MB; ++i) {
        std::memset(chunk.data(), 'a' + i % 26, size_t(chunk.size()));
        chunk[i % chunk.size()] = char(i);
        ASSERT_EQ(s.Write(chunk.constData(), chunk.size()), chunk.size());
        all += chunk;
        if (all.size() == 3 * MB) {
            ASSERT_TRUE(filled(after, 3 * MB, 'c'));
        }
        if (i % 16 == 0) {
            ASSERT_TRUE(s.RawView() == all) << all.size();
        }
    }
    ASSERT_TRUE(s.RawView() == all);
    EXPECT_TRUE(before.RawView() == QByteArray(3 * MB, 'b'));
    EXPECT_TRUE(after.RawView() == QByteArray(3 * MB, 'c'));
    // Up to the reservation and not a byte beyond it.
    ASSERT_TRUE(s.SetSize(12 * MB));
    EXPECT_FALSE(s.SetSize(12 * MB + 1));
    s.Seek(12 * MB);
    EXPECT_EQ(s.Write("x", 1), 0);
    EXPECT_EQ(s.Size(), 12 * MB);
    EXPECT_TRUE(s.RawView().left(all.size()) == all);
    EXPECT_TRUE(before.RawView() == QByteArray(3 * MB, 'b'));
    EXPECT_TRUE(after.RawView() == QByteArray(3 * MB, 'c'));

    ASSERT_TRUE(s.SetSize(1 * MB));
    ASSERT_TRUE(s.SetSize(all.size()));
    EXPECT_TRUE(s.RawView().left(MB) == all.left(MB));
    EXPECT_EQ(s.RawView().mid(MB).count('\0'), all.size() - MB);
}

namespace {

// Every byte of a reading from where it stands, or the first n, in pieces that do not line up
// with anything the stream uses.
QByteArray readFrom(TMemoryStream::Reading &reading, qint64 n = -1)
{
    QByteArray got;
    QByteArray piece(300007, '\0');
    while (n < 0 || got.size() < n) {
        const qint64 want = n < 0 ? piece.size() : std::min<qint64>(piece.size(), n - got.size());
        const qint64 k = reading.Read(piece.data(), want);
        if (k <= 0) {
            EXPECT_EQ(k, 0);
            break;
        }
        got.append(piece.constData(), qsizetype(k));
    }
    return got;
}

QByteArray patternBytes(qint64 n, unsigned seed)
{
    QByteArray b(qsizetype(n), '\0');
    std::mt19937 rng(seed);
    for (char &c : b)
        c = char(rng());
    return b;
}

} // namespace

// A reading gives the bytes as they stood when it began, however the stream changes meanwhile:
// in place ahead of where the reading has come to and behind it, cut off, cut and grown again,
// grown until its bytes move (from small pages into the room of a large image), changed
// through its memory, cleared, or gone.
TEST_F(DbsTest, AReadingGivesTheBytesAsTheyStoodWhileTheStreamChanges)
{
    constexpr qint64 MB = qint64(1) << 20;
    using Stream = std::unique_ptr<TMemoryStream>;
    const auto fill = [](TMemoryStream &m, qint64 at, qint64 n, char c) {
        const QByteArray bytes(qsizetype(n), c);
        m.Seek(at);
        return m.Write(bytes.constData(), n) == n;
    };
    const struct {
        const char *what;
        qint64 size;
        qint64 readFirst;
        std::function<void(Stream &)> change;
    } cases[] = {
        { "nothing changes", 3 * MB + 5, 0, [](Stream &) {} },
        { "changed ahead", 3 * MB + 5, 0,
            [&](Stream &m) { EXPECT_TRUE(fill(*m, MB / 2, 2 * MB, 'x')); } },
        { "changed behind and ahead", 3 * MB + 5, MB + 7,
            [&](Stream &m) { EXPECT_TRUE(fill(*m, 0, m->Size(), 'y')); } },
        { "cut off", 3 * MB + 5, MB / 3, [](Stream &m) { EXPECT_TRUE(m->SetSize(100)); } },
        { "cut and grown", 3 * MB + 5, 2 * MB,
            [&](Stream &m) {
                EXPECT_TRUE(m->SetSize(100));
                EXPECT_TRUE(fill(*m, 0, 5 * MB, 'z'));
            } },
        { "moved by growth", MB + 3, 10,
            [&](Stream &m) {
                const char *was = m->Memory();
                EXPECT_TRUE(fill(*m, 0, 9 * MB, 'w'));
                EXPECT_NE(m->Memory(), was);
            } },
        { "changed through its memory", 2 * MB, 3,
            [](Stream &m) {
                m->BeforeChange(5, m->Size() - 5);
                std::memset(m->Memory() + 5, 'm', size_t(m->Size() - 5));
            } },
        { "cleared", 3 * MB, MB, [](Stream &m) { m->Clear(); } },
        { "gone", 3 * MB, 2 * MB + 1, [](Stream &m) { m.reset(); } },
    };
    unsigned seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto m = std::make_unique<TMemoryStream>();
        const QByteArray original = patternBytes(c.size, seed++);
        ASSERT_EQ(m->Write(original.constData(), original.size()), original.size());
        std::unique_ptr<TMemoryStream::Reading> reading = m->BeginReading();
        ASSERT_NE(reading, nullptr);
        EXPECT_EQ(m->BeginReading(), nullptr); // one at a time
        EXPECT_EQ(reading->Size(), c.size);
        QByteArray got = readFrom(*reading, c.readFirst);
        c.change(m);
        got += readFrom(*reading);
        EXPECT_TRUE(got == original) << got.size() << " of " << original.size();
        reading.reset();
        if (m) {
            EXPECT_NE(m->BeginReading(), nullptr); // the next one may begin
        }
    }
}

// A reader on a thread of its own while this thread writes, cuts and grows the stream at random:
// what it reads is the stream as it stood when the reading began. The reader goes on after every
// few pieces only once another change has been made: the changes come while it reads, however
// the two threads are scheduled.
TEST_F(DbsTest, AReadingOnAnotherThreadSeesNothingOfWhatChangesMeanwhile)
{
    constexpr qint64 MB = qint64(1) << 20;
    for (unsigned round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        TMemoryStream m;
        const QByteArray original = patternBytes(9 * MB + 1234, round + 10);
        ASSERT_EQ(m.Write(original.constData(), original.size()), original.size());
        std::unique_ptr<TMemoryStream::Reading> reading = m.BeginReading();
        ASSERT_NE(reading, nullptr);
        std::atomic<bool> done { false };
        std::atomic<int> changes { 0 };
        QByteArray got;
        std::thread reader([&] {
            QByteArray piece(64 * 1024, '\0');
            for (int i = 0;; ++i) {
                const qint64 k = reading->Read(piece.data(), piece.size());
                if (k <= 0)
                    break;
                got.append(piece.constData(), qsizetype(k));
                if (i % 8 == 0) {
                    const int seen = changes.load();
                    while (changes.load() == seen)
                        std::this_thread::yield();
                }
            }
            done = true;
        });
        std::mt19937 rng(round);
        const QByteArray noise = patternBytes(256 * 1024, round + 100);
        while (!done) {
            const unsigned op = rng() % 10;
            if (op < 8) {
                const qint64 at = qint64(rng() % quint32(m.Size() + 1));
                const qint64 n = 1 + qint64(rng() % quint32(noise.size()));
                m.Seek(at);
                EXPECT_EQ(m.Write(noise.constData(), n), n);
            } else if (op == 8) {
                EXPECT_TRUE(m.SetSize(MB + qint64(rng() % quint32(8 * MB))));
            } else {
                EXPECT_TRUE(m.SetSize(m.Size() + qint64(rng() % quint32(4 * MB))));
            }
            ++changes;
        }
        reader.join();
        EXPECT_GT(changes.load(), 0);
        EXPECT_TRUE(got == original) << got.size() << " of " << original.size();
    }
}

// Records written into a small database while a reading of it runs on another thread: each
// write makes room for its record first, which moves the bytes (a small image as it grows, one
// crossing 2 MB into address space of its own). The reading waits meanwhile and gives each image
// as it stood; without that wait it copies from where the bytes were (a crash, or what the
// sanitizers report). VNO_STORE_STRESS_ROUNDS sets the number of databases grown (a soak runs
// thousands).
TEST_F(DbsTest, RecordsWrittenDuringAReadingNeverMoveTheBytesUnderIt)
{
    constexpr qint64 MB = qint64(1) << 20;
    const int rounds = StressRounds(8);
    const QByteArray noise = patternBytes(256 * 1024, 99);
    std::mt19937 rng(2026);
    // The reader takes one reading after another, as fast as it can, for as long as records
    // are written.
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_ptr<TMemoryStream::Reading> handed;
    QByteArray got;
    bool readDone = true, stop = false;
    std::thread reader([&] {
        QByteArray piece(64 * 1024, '\0');
        for (;;) {
            std::unique_ptr<TMemoryStream::Reading> reading;
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&] { return stop || handed; });
                if (!handed)
                    return;
                reading = std::move(handed);
            }
            QByteArray bytes;
            bytes.reserve(qsizetype(reading->Size()));
            qint64 k;
            while ((k = reading->Read(piece.data(), piece.size())) > 0)
                bytes.append(piece.constData(), qsizetype(k));
            reading.reset();
            std::lock_guard<std::mutex> lock(mutex);
            got = std::move(bytes);
            readDone = true;
            cv.notify_all();
        }
    });
    int readings = 0, mismatches = 0;
    QByteArray asItStood;
    const auto settle = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return readDone; });
        if (!asItStood.isNull()) {
            ++readings;
            mismatches += got != asItStood;
        }
        asItStood = QByteArray();
    };
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        TDB db("", true);
        auto *m = static_cast<TMemoryStream *>(db.GetStream());
        const qint64 largest = MB + qint64(rng() % quint32(7 * MB));
        int key = 0;
        while (m->Size() < largest) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (readDone) {
                    lock.unlock();
                    settle();
                    // The image as it stands now is what this reading must give.
                    asItStood = QByteArray(m->Memory(), qsizetype(m->Size()));
                    lock.lock();
                    handed = m->BeginReading();
                    ASSERT_NE(handed, nullptr);
                    readDone = false;
                    cv.notify_all();
                }
            }
            // Records that do not compress, of every size up to 128 KB.
            const quint32 n = 1 + rng() % quint32(128 * 1024);
            const quint32 from = rng() % quint32(noise.size() - n);
            ASSERT_TRUE(db.WriteData(P({ "r", QByteArray::number(key++ % 200).constData() }),
                noise.constData() + from, n));
        }
        settle();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        cv.notify_all();
    }
    reader.join();
    EXPECT_EQ(mismatches, 0) << "of " << readings << " readings";
    EXPECT_GT(readings, rounds);
}

// Freeing a block that is not one whole record (a position into the middle of a record, a size
// field that reaches over the next record) is damage: nothing is scrubbed or freed, the store is
// marked damaged and says so once, and the other records read as before.
TEST_F(DbsTest, FreeingABlockThatIsNoWholeRecordIsDamage)
{
    const QByteArray second(3000, 'B'), third("third record");
    struct Case {
        const char *name;
        bool intoRecord; // else the size field of "b" is widened over "c"
    };
    for (const Case c : { Case { "a position 8 bytes into a record", true },
             Case { "a size field over the next record", false } }) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::clear();
        TDB db("", true);
        ASSERT_TRUE(db.WriteData("a", "first", 5));
        ASSERT_TRUE(db.WriteData("b", second.constData(), quint32(second.size())));
        ASSERT_TRUE(db.WriteData("c", third.constData(), quint32(third.size())));
        quint32 b = 0, cpos = 0;
        ASSERT_TRUE(db.GetPosition("b", b));
        ASSERT_TRUE(db.GetPosition("c", cpos));
        auto *m = static_cast<TMemoryStream *>(db.GetStream());
        AnsiString victim = "b";
        if (c.intoRecord) {
            ASSERT_TRUE(db.Link("x", b + 8));
            victim = "x";
        } else {
            const quint32 cSize = u32(imageOf(db), cpos - 4);
            QByteArray w;
            put32(w, u32(imageOf(db), b - 4) + cSize);
            std::memcpy(m->Memory() + b - 4, w.constData(), 4);
        }
        const QByteArray before = imageOf(db);
        EXPECT_FALSE(db.Delete(victim));
        EXPECT_TRUE(db.IsDamaged());
        EXPECT_EQ(MessageBoxSeam::shown().size(), 1u);
        const QByteArray after = imageOf(db);
        EXPECT_TRUE(after.mid(b - 4) == before.mid(b - 4));
        TDBbuffer buf;
        ASSERT_TRUE(db.Read("c", buf));
        EXPECT_EQ(QByteArray(buf.data, buf.length), third);
        if (c.intoRecord) {
            ASSERT_TRUE(db.Read("b", buf));
            EXPECT_EQ(QByteArray(buf.data, buf.length), second);
        }
    }
}

// A record larger than the store reads back is refused when it is written (the old record stays,
// the box says why); one that such a limit keeps from being read, or that wants more memory than
// there is, is no damage: the store goes on reading and writing.
TEST_F(DbsTest, ARecordTooLargeToReadBackIsRefusedAndIsNoDamage)
{
    struct Limit {
        ~Limit() { TDBmanager::SetRecordLimitForTest(0); }
    } restore;
    const QByteArray big(qsizetype(3) << 20, 'x');
    TDB db("", true);
    ASSERT_TRUE(db.WriteData("old", big.constData(), quint32(big.size())));
    ASSERT_TRUE(db.WriteData("q", "small", 5));

    TDBmanager::SetRecordLimitForTest(quint64(1) << 20);
    MessageBoxSeam::clear();
    EXPECT_FALSE(db.WriteData("q", big.constData(), quint32(big.size())));
    EXPECT_EQ(db.LastError(), int(DBE_TOOLARGE));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1u);
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("'q' is too large"))
        << MessageBoxSeam::last().text.constData();
    EXPECT_FALSE(db.WriteData("new", big.constData(), quint32(big.size())));
    EXPECT_FALSE(db.Exists("new"));

    TDBbuffer buf;
    EXPECT_FALSE(db.Read("old", buf));
    EXPECT_EQ(db.LastError(), int(DBE_TOOLARGE));
    EXPECT_FALSE(db.IsDamaged());
    ASSERT_TRUE(db.Read("q", buf));
    EXPECT_EQ(QByteArray(buf.data, buf.length), QByteArray("small"));
    EXPECT_TRUE(db.WriteData("later", "more", 4));
    EXPECT_FALSE(db.IsDamaged());

    TDBmanager::SetRecordLimitForTest(0);
    ASSERT_TRUE(db.Read("old", buf));
    EXPECT_EQ(QByteArray(buf.data, buf.length), big);
}

// Key names are the user's text (directory names, index keys with recipients and subjects): a
// closed store, and a key taken out, leave none of them in freed memory. Freed memory is looked
// at where the address sanitizer's quarantine keeps it unused.
TEST_F(DbsTest, KeyNamesLeaveNoTextInFreedMemory)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the address sanitizer's quarantine";
#else
    const AnsiString f = file("names.db");
    const AnsiString dirName = "to secret.recipient@example.com";
    const AnsiString key = "Subject: a secret subject line 1";
    const AnsiString taken = "Subject: a secret subject line 2";
    {
        TDB db(f, true);
        ASSERT_TRUE(db.WriteData(P({ dirName.constData(), key.constData() }), "a", 1));
        ASSERT_TRUE(db.WriteData(P({ dirName.constData(), taken.constData() }), "b", 1));
    }
    struct Seen {
        const char *at;
        AnsiString text;
    };
    std::vector<Seen> seen;
    {
        TDB db(f, true);
        TDBbuffer b;
        ASSERT_TRUE(db.Read(P({ dirName.constData(), key.constData() }), b));
        TDBindex *root = db.GetIndex(0);
        ASSERT_EQ(root->Count(), 1);
        seen.push_back({ root->NameBytes(0), dirName });
        TDBindex dir(db.GetManager(), root, dirName);
        ASSERT_EQ(dir.Count(), 2);
        seen.push_back({ dir.NameBytes(0), key });
        const char *takenAt = dir.NameBytes(1);
        dir.DeleteKey(taken);
        ASSERT_EQ(dir.Count(), 1);
        seen.push_back({ takenAt, taken });
    }
    for (const Seen &s : seen) {
        SCOPED_TRACE(s.text.constData());
        // The allocator keeps words of its own at the start of a freed area: what follows them
        // is compared.
        const size_t skip = 16;
        ASSERT_GT(size_t(s.text.size()), skip);
        ASAN_UNPOISON_MEMORY_REGION(s.at, size_t(s.text.size()));
        const bool left
            = std::memcmp(s.at + skip, s.text.constData() + skip, size_t(s.text.size()) - skip)
            == 0;
        ASAN_POISON_MEMORY_REGION(s.at, size_t(s.text.size()));
        EXPECT_FALSE(left);
    }
#endif
}

namespace {

// An image of records "a", "b" (freed, so that the free list holds its block) and "c".
QByteArray imageWithAFreeEntry(quint32 &aBlock, quint32 &freeBlock)
{
    TDB db("", true);
    const QByteArray middle(3000, 'B');
    EXPECT_TRUE(db.WriteData("a", "first", 5));
    EXPECT_TRUE(db.WriteData("b", middle.constData(), quint32(middle.size())));
    EXPECT_TRUE(db.WriteData("c", "third", 5));
    quint32 a = 0;
    EXPECT_TRUE(db.GetPosition("a", a));
    EXPECT_TRUE(db.Delete("b"));
    const QByteArray img = imageOf(db);
    const imagecheck::Header h = imagecheck::header(img);
    EXPECT_EQ(h.freeList.size(), 1);
    aBlock = a - 4;
    freeBlock = h.freeList.isEmpty() ? 0 : h.freeList[0].pos;
    return img;
}

// Opens a copy of the image; the store takes the stream.
std::unique_ptr<TDB> openImage(const QByteArray &img)
{
    auto *s = new TMemoryStream;
    s->Write(img.constData(), img.size());
    return std::make_unique<TDB>(AnsiString(), s);
}

} // namespace

// The blocks in use and the free entries must lie back to back over the data area: a free entry
// over a record, or a block reaching over the next one, is damage found by the open, before an
// allocation can write into a record that is still in use.
TEST_F(DbsTest, BlocksThatDoNotTileTheDataAreaAreDamageAtOpen)
{
    quint32 aBlock = 0, freeBlock = 0;
    const QByteArray whole = imageWithAFreeEntry(aBlock, freeBlock);
    ASSERT_GT(freeBlock, aBlock);
    const quint32 end = u32(whole, 15);
    struct Case {
        const char *name;
        std::function<void(QByteArray &)> damage;
    };
    const auto setU32 = [](QByteArray &img, quint32 at, quint32 v) {
        QByteArray w;
        put32(w, v);
        img.replace(at, 4, w);
    };
    const Case cases[] = {
        { "the free entry moved onto a record's block",
            [&](QByteArray &img) { setU32(img, end + 4, aBlock); } },
        { "the free entry moved into the middle of a record",
            [&](QByteArray &img) { setU32(img, end + 4, aBlock + 8); } },
        { "a record's size field reaching over the free entry",
            [&](QByteArray &img) { setU32(img, aBlock, u32(img, aBlock) + 16); } },
        { "the free entry dropped from the list", [&](QByteArray &img) { setU32(img, end, 0); } },
    };
    {
        MessageBoxSeam::clear();
        const auto db = openImage(whole);
        EXPECT_EQ(db->ErrorCode(), 0);
        EXPECT_FALSE(db->IsDamaged());
        EXPECT_TRUE(MessageBoxSeam::shown().empty());
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray img = whole;
        c.damage(img);
        MessageBoxSeam::clear();
        const auto db = openImage(img);
        EXPECT_TRUE(TDB::IsDamageCode(db->ErrorCode())) << db->ErrorCode();
        EXPECT_TRUE(db->IsDamaged());
        EXPECT_EQ(MessageBoxSeam::shown().size(), 1u);
        // Nothing is written: the new record goes nowhere near the records in use.
        EXPECT_FALSE(db->WriteData("d", "new", 3));
        auto *m = static_cast<TMemoryStream *>(db->GetStream());
        EXPECT_TRUE(QByteArray(m->Memory(), qsizetype(m->Size())) == img);
    }
}

// A key that names its own directory's record, or the one above it, is a loop in the tree, not
// a record. A file that holds one is damage at the open; one made in the session (a link to a
// directory) makes deleting or rewriting that key damage, and no directory is scrubbed or freed.
TEST_F(DbsTest, AKeyThatLoopsBackToADirectoryIsDamageAndFreesNothing)
{
    QByteArray whole;
    quint32 d = 0, root = 0;
    {
        TDB db("", true);
        ASSERT_TRUE(db.WriteData(P({ "d", "a" }), "kept", 4));
        ASSERT_TRUE(db.WriteData(P({ "d", "loop" }), "soon a loop", 11));
        ASSERT_TRUE(db.GetPosition("d", d));
        whole = imageOf(db);
        root = u32(whole, u32(whole, 11));
    }
    // The positions of "d" follow its compressed names: "a" first, then "loop".
    const quint32 loopAt = d + 8 + u32(whole, d + 4) + 4;
    struct Case {
        const char *name;
        quint32 target;
        bool rewrite;
    };
    for (const Case c : { Case { "a delete of a key naming its own directory", d, false },
             Case { "a delete of a key naming the directory above", root, false },
             Case { "a write over a key naming its own directory", d, true } }) {
        SCOPED_TRACE(c.name);
        QByteArray img = whole;
        QByteArray w;
        put32(w, c.target);
        img.replace(loopAt, 4, w);
        MessageBoxSeam::clear();
        {
            const auto db = openImage(img);
            EXPECT_TRUE(TDB::IsDamageCode(db->ErrorCode())) << db->ErrorCode();
            EXPECT_TRUE(db->IsDamaged());
            EXPECT_EQ(MessageBoxSeam::shown().size(), 1u);
        }
        MessageBoxSeam::clear();
        const auto db = openImage(whole);
        ASSERT_EQ(db->ErrorCode(), 0);
        ASSERT_TRUE(db->Link(P({ "d", "loop" }), c.target));
        const QByteArray before = imageOf(*db);
        if (c.rewrite) {
            EXPECT_FALSE(db->WriteData(P({ "d", "loop" }), "x", 1));
        } else {
            EXPECT_FALSE(db->Delete(P({ "d", "loop" })));
        }
        EXPECT_TRUE(db->IsDamaged());
        EXPECT_EQ(MessageBoxSeam::shown().size(), 1u);
        auto *m = static_cast<TMemoryStream *>(db->GetStream());
        EXPECT_TRUE(QByteArray(m->Memory(), qsizetype(m->Size())) == before);
        TDBbuffer buf;
        ASSERT_TRUE(db->Read(P({ "d", "a" }), buf));
        EXPECT_EQ(QByteArray(buf.data, buf.length), QByteArray("kept"));
    }
}

// Memory that runs out (for deflate's state, for the keys of a directory, for the growth of the
// image) refuses the change with one box that says so: nothing thrown ends the program, the image
// is no damage and the store goes on once memory is there again.
TEST_F(DbsTest, WantOfMemoryRefusesTheChangeWithOneBox)
{
    constexpr qint64 MB = qint64(1) << 20;
    const auto plenty = storetest::plentyOfMemory;
    const storetest::PlentyOfMemoryOnExit restore;
    std::mt19937 rng(7);
    const auto noise = [&rng](qint64 n) {
        QByteArray b(qsizetype(n), '\0');
        for (char &c : b)
            c = char(rng());
        return b;
    };
    const QByteArray big = noise(3 * MB / 2);
    QByteArray whole;
    {
        TDB db("", true);
        ASSERT_TRUE(db.WriteData(P({ "d", "old" }), "old", 3));
        ASSERT_TRUE(db.WriteData("big", big.constData(), quint32(big.size())));
        whole = imageOf(db);
    }
    struct Case {
        const char *name;
        std::function<void()> shortOf;
        QByteArray record;
    };
    const Case cases[] = {
        { "deflate's state",
            [] { TDBmanager::SetShortOfMemoryForTest(TDBmanager::ShortOf::Deflate); }, "new" },
        { "the keys of a directory",
            [] { TDBmanager::SetShortOfMemoryForTest(TDBmanager::ShortOf::DirectoryKeys); },
            "new" },
        { "the growth of the image", [] { TMemoryStream::SetReservationForTest(4 * MB); },
            noise(3 * MB) },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto db = openImage(whole);
        ASSERT_EQ(db->ErrorCode(), 0);
        c.shortOf();
        MessageBoxSeam::clear();
        bool ok = true;
        EXPECT_NO_THROW(
            ok = db->WriteData(P({ "d", "new" }), c.record.constData(), quint32(c.record.size())));
        EXPECT_FALSE(ok);
        EXPECT_EQ(db->LastError(), int(DBE_NOMEMORY));
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1u);
        EXPECT_TRUE(MessageBoxSeam::last().text.contains("There isn't enough memory to store"))
            << MessageBoxSeam::last().text.constData();
        EXPECT_FALSE(db->IsDamaged());
        EXPECT_TRUE(db->WriteDirectories());
        EXPECT_EQ(MessageBoxSeam::shown().size(), 1u);

        plenty();
        MessageBoxSeam::clear();
        EXPECT_FALSE(db->Exists(P({ "d", "new" })));
        TDBbuffer buf;
        ASSERT_TRUE(db->Read(P({ "d", "old" }), buf));
        EXPECT_EQ(QByteArray(buf.data, buf.length), QByteArray("old"));
        ASSERT_TRUE(db->Read("big", buf));
        EXPECT_TRUE(QByteArray(buf.data, buf.length) == big);
        EXPECT_TRUE(db->WriteData(P({ "d", "new" }), "later", 5));
        EXPECT_TRUE(MessageBoxSeam::shown().empty());
        EXPECT_TRUE(imagecheck::check(imageOf(*db), nullptr).isEmpty());
    }
}

// A stream sized far beyond what was written into it (a Secure Mode file whose trailer claims
// gigabytes, refused) wipes what was written when it is released, not every byte of its size.
// The wipe runs on several threads: the faults of the whole process count, beyond what making
// those threads costs (measured on a smaller stream with nothing written, wiped by as many).
TEST_F(DbsTest, ReleasingAStreamTouchesOnlyWhatWasWritten)
{
    if (kThreadSanitizer)
        GTEST_SKIP() << "the sanitizer's shadow memory faults in pages of its own";
    constexpr qint64 MB = qint64(1) << 20;
    const auto faults = [] {
        struct rusage u { };
        getrusage(RUSAGE_SELF, &u);
        return u.ru_minflt;
    };
    const auto releasing = [&](qint64 size, bool written) {
        TMemoryStream s;
        EXPECT_TRUE(s.SetSize(size));
        if (written) {
            s.Seek(100 * MB);
            EXPECT_EQ(s.Write("secret", 6), 6);
        }
        const long before = faults();
        s.Clear();
        return faults() - before;
    };
    // 128 MB takes as many threads as 512 MB, with huge pages or without; the first time their
    // stacks are made.
    releasing(128 * MB, false);
    const long threads = releasing(128 * MB, false);
    // One page was written; 512 MB is at least 256 huge pages.
    EXPECT_LT(releasing(512 * MB, true) - threads, 32) << threads << " for the threads alone";
}

// Room made ready for a pack's image: ReadyRoom brings in the pages up to the size asked for,
// past the bytes already there, while a reading of those bytes runs on another thread; the
// image keeps its bytes and its size, and ReleaseRoom gives back what it never grew into
// (whole huge pages past the last byte written), which reads as zeros again.
TEST_F(DbsTest, RoomMadeReadyKeepsTheBytesAndWhatWasNotUsedGoesBack)
{
    constexpr qint64 MB = qint64(1) << 20;
    const auto resident = [](const TMemoryStream &s, qint64 from, qint64 to) {
        const qint64 page = sysconf(_SC_PAGESIZE);
        const char *base = s.RawView().constData();
        const qint64 a = (from + page - 1) / page * page, b = to / page * page;
        std::vector<unsigned char> in(size_t((b - a) / page));
        if (in.empty() || mincore(const_cast<char *>(base) + a, size_t(b - a), in.data()) != 0)
            return -1.0;
        return double(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }))
            / double(in.size());
    };
    for (const qint64 start : { 100 * 1024LL, 3 * MB + 17, 20 * MB + 5 }) {
        SCOPED_TRACE(start);
        TMemoryStream s;
        const QByteArray original = patternBytes(start, unsigned(start));
        ASSERT_EQ(s.Write(original.constData(), original.size()), original.size());
        std::unique_ptr<TMemoryStream::Reading> reading = s.BeginReading();
        ASSERT_NE(reading, nullptr);
        QByteArray got;
        std::thread reader([&] { got = readFrom(*reading); });
        ASSERT_TRUE(s.ReadyRoom(start + 40 * MB));
        reader.join();
        EXPECT_TRUE(got == original);
        EXPECT_EQ(s.Size(), start);
        EXPECT_TRUE(s.RawView() == original);
        // The room is there, its pages brought in behind the caller: 40 MB more go in without
        // a move of the bytes.
        const char *at = s.RawView().constData();
        QDeadlineTimer inTime(20000);
        while (resident(s, start, start + 40 * MB) <= 0.99 && !inTime.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GT(resident(s, start, start + 40 * MB), 0.99);
        const QByteArray more = patternBytes(10 * MB, 7);
        s.Seek(start);
        ASSERT_EQ(s.Write(more.constData(), more.size()), more.size());
        EXPECT_EQ(s.RawView().constData(), at);

        s.ReleaseRoom();
        EXPECT_EQ(s.Size(), start + 10 * MB);
        EXPECT_TRUE(s.RawView() == original + more);
        // What lies past the bytes was given back and is zero, up to the room made ready.
        EXPECT_LT(resident(s, start + 14 * MB, start + 40 * MB), 0.01);
        ASSERT_TRUE(s.SetSize(start + 40 * MB));
        EXPECT_EQ(s.RawView().mid(start + 10 * MB).count('\0'), 30 * MB);
        EXPECT_TRUE(s.RawView().left(start + 10 * MB) == original + more);
    }
    // More than any image may hold is refused, and the stream stays as it was.
    TMemoryStream s;
    ASSERT_EQ(s.Write("abc", 3), 3);
    EXPECT_FALSE(s.ReadyRoom(qint64(1) << 40));
    EXPECT_TRUE(s.RawView() == QByteArray("abc"));
}

namespace {

QByteArray noiseOf(int n, std::mt19937 &rng)
{
    QByteArray b(n, '\0');
    quint64 x = rng() | quint64(rng()) << 32 | 1;
    for (char &c : b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = char(1 + (x >> 32) % 255);
    }
    return b;
}

// Where the directory record at payload position dir keeps the position of its key i.
quint32 keyAt(const QByteArray &img, quint32 dir, int i)
{
    return dir + 8 + u32(img, dir + 4) + 4 * quint32(i);
}

void setU32At(QByteArray &img, quint32 at, quint32 v)
{
    QByteArray w;
    put32(w, v);
    img.replace(at, 4, w);
}

// The record at payload position p of image was still stands there in img (it is not freed;
// a freed one is scrubbed, or another block took its place).
bool stillHolds(const QByteArray &img, const QByteArray &was, quint32 p)
{
    const qsizetype n = 8 + qsizetype(u32(was, p + 4));
    return img.mid(p, n) == was.mid(p, n);
}

QByteArray readRecord(TDB &db, const AnsiString &path)
{
    TDBbuffer b;
    EXPECT_TRUE(db.Read(path, b)) << ReadablePath(path).constData();
    return QByteArray(b.data ? b.data : "", qsizetype(b.length));
}

} // namespace

// A directory deleted while changes below it wait for the next commit: its last written record,
// and that of the directory below it, name records freed since and taken by others. The file
// still opens whole, and nothing of what lay below the directory stays allocated.
TEST_F(DbsTest, ADirectoryDeletedWithChangesPendingLeavesAFileThatOpens)
{
    const AnsiString f = file("a.db");
    std::mt19937 rng(52);
    const QByteArray k2 = noiseOf(1500, rng);
    {
        TDB db(f, true);
        for (const char *k : { "k0", "k1" }) {
            const QByteArray v = noiseOf(1000, rng);
            ASSERT_TRUE(db.WriteData(P({ "a", "b", k }), v.constData(), quint32(v.size())));
        }
        ASSERT_TRUE(db.Save(""));
        for (const char *k : { "k0", "k1" }) {
            const QByteArray v = noiseOf(2000, rng);
            ASSERT_TRUE(db.WriteData(P({ "a", "b", k }), v.constData(), quint32(v.size())));
        }
        ASSERT_TRUE(db.Delete("a"));
        ASSERT_TRUE(db.WriteData(P({ "keep", "k2" }), k2.constData(), quint32(k2.size())));
        ASSERT_TRUE(db.Save(""));
        EXPECT_EQ(imagecheck::check(imageOf(db)).toStdString(), "");
    }
    MessageBoxSeam::clear();
    TDB db(f, true);
    EXPECT_EQ(db.ErrorCode(), 0);
    EXPECT_FALSE(db.IsDamaged());
    EXPECT_TRUE(MessageBoxSeam::shown().empty());
    EXPECT_FALSE(db.Exists("a"));
    EXPECT_EQ(readRecord(db, P({ "keep", "k2" })), k2);
}

// Deleting a directory frees its records and the directories below it, whether they were read
// from the file, walked and changed in this session, or never written yet; a record that another
// key still names (a link) stays, and goes with the last key that names it.
TEST_F(DbsTest, DeletingADirectoryFreesWhatLiesBelowItButNotWhatAnotherKeyNames)
{
    const AnsiString f = file("tree.db");
    quint32 z = 0;
    {
        TDB db(f, true);
        ASSERT_TRUE(db.WriteData(P({ "d", "x" }), "x", 1));
        ASSERT_TRUE(db.WriteData(P({ "d", "s1", "y" }), "y", 1));
        ASSERT_TRUE(db.WriteData(P({ "d", "s1", "s2", "z" }), "the linked record", 17));
        ASSERT_TRUE(db.WriteData(P({ "d", "s1", "s2", "w" }), "w", 1));
        ASSERT_TRUE(db.WriteData(P({ "other", "keep" }), "keep", 4));
        ASSERT_TRUE(db.GetPosition(P({ "d", "s1", "s2", "z" }), z));
        ASSERT_TRUE(db.Link(P({ "other", "linked" }), z));
        EXPECT_EQ(db.GetManager()->KeysNaming(z), 2u);
        ASSERT_TRUE(db.Save(""));
    }
    const QByteArray saved = vnotest::readFile(ToPath(f));
    struct Case {
        const char *name;
        std::function<void(TDB &)> before;
    };
    const Case cases[] = {
        { "read from the file", [](TDB &) {} },
        { "walked and changed",
            [](TDB &db) {
                ASSERT_TRUE(db.WriteData(P({ "d", "s1", "new" }), "new", 3));
                ASSERT_TRUE(db.WriteData(P({ "d", "s1", "y" }), "y again", 7));
                ASSERT_TRUE(db.Delete(P({ "d", "s1", "s2", "w" })));
            } },
        { "walked, changed and a new directory below it, never written",
            [](TDB &db) {
                ASSERT_TRUE(db.WriteData(P({ "d", "s1", "s3", "n" }), "n", 1));
                ASSERT_TRUE(db.WriteData(P({ "d", "s4", "n" }), "n", 1));
                ASSERT_TRUE(db.WriteData(P({ "d", "s1", "s2", "v" }), "v", 1));
            } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(vnotest::writeFile(ToPath(f), saved));
        {
            TDB db(f, true);
            ASSERT_EQ(db.ErrorCode(), 0);
            EXPECT_EQ(db.GetManager()->KeysNaming(z), 2u);
            c.before(db);
            ASSERT_TRUE(db.Delete("d"));
            EXPECT_EQ(db.GetManager()->KeysNaming(z), 1u);
            ASSERT_TRUE(db.Save(""));
            // Nothing allocated that no key names.
            EXPECT_EQ(imagecheck::check(imageOf(db)).toStdString(), "");
            EXPECT_TRUE(stillHolds(imageOf(db), saved, z));
        }
        TDB db(f, true);
        ASSERT_EQ(db.ErrorCode(), 0);
        EXPECT_FALSE(db.Exists("d"));
        EXPECT_EQ(readRecord(db, P({ "other", "linked" })), QByteArray("the linked record"));
        EXPECT_EQ(readRecord(db, P({ "other", "keep" })), QByteArray("keep"));
        ASSERT_TRUE(db.Delete(P({ "other", "linked" })));
        ASSERT_TRUE(db.Save(""));
        EXPECT_FALSE(stillHolds(imageOf(db), saved, z));
        EXPECT_EQ(imagecheck::check(imageOf(db)).toStdString(), "");
    }
    // A directory that was never written, deleted before the next commit.
    TDB db(f, true);
    const QByteArray before = imageOf(db).left(qsizetype(u32(imageOf(db), 15)));
    for (const char *k : { "a", "b" })
        ASSERT_TRUE(db.WriteData(P({ "fresh", "sub", k }), "some text to keep", 17));
    ASSERT_TRUE(db.Delete("fresh"));
    ASSERT_TRUE(db.Save(""));
    EXPECT_EQ(imagecheck::check(imageOf(db)).toStdString(), "");
    EXPECT_EQ(imagecheck::header(imageOf(db)).end, quint32(before.size()));
}

namespace {

// A database with mailboxes "inbox" (m1, m2, m3) and "drafts" (d1, d2, d3), after a directory
// "pad" of 17 records of 1 MB when large (the mailboxes then lie past 16 MB, where the reading
// workers' chains take over the walk of the blocks), and where its blocks are.
struct Mailboxes {
    QByteArray img;
    quint32 rootCell = 0, rootDir = 0, mailboxes = 0, inbox = 0, drafts = 0, m1 = 0, d1 = 0;
    explicit Mailboxes(bool large)
    {
        TDB db("", true);
        std::mt19937 rng(7);
        if (large) {
            for (int i = 0; i < 17; ++i) {
                const QByteArray v = noiseOf(1 << 20, rng);
                EXPECT_TRUE(db.WriteData(P({ "pad", ("p" + std::to_string(i)).c_str() }),
                    v.constData(), quint32(v.size())));
            }
        }
        for (const char *box : { "inbox", "drafts" }) {
            for (int i = 1; i <= 3; ++i) {
                const std::string k = (box[0] == 'i' ? "m" : "d") + std::to_string(i);
                const std::string v = std::string(box) + " " + k;
                EXPECT_TRUE(
                    db.WriteData(P({ "mailboxes", box, k.c_str() }), v.c_str(), quint32(v.size())));
            }
        }
        EXPECT_TRUE(db.GetPosition("mailboxes", mailboxes));
        EXPECT_TRUE(db.GetPosition(P({ "mailboxes", "inbox" }), inbox));
        EXPECT_TRUE(db.GetPosition(P({ "mailboxes", "drafts" }), drafts));
        EXPECT_TRUE(db.GetPosition(P({ "mailboxes", "inbox", "m1" }), m1));
        EXPECT_TRUE(db.GetPosition(P({ "mailboxes", "drafts", "d1" }), d1));
        img = imageOf(db);
        rootCell = u32(img, 11);
        rootDir = u32(img, rootCell);
    }
    quint32 m3() const { return keyAt(img, inbox, 2); }
};

} // namespace

// The open reads only what the root reaches, and there a directory is reached by one key only,
// the root cell names a directory and no key names the root cell: a shared directory, a key
// looping back to a directory above it, a record taken for the root directory, are damage (the
// file is kept aside). Two keys naming one record (a link) are no damage. A large image, whose
// blocks the reading workers' chains give the check, gets the same verdict as the walk from
// block to block in the file.
TEST_F(DbsTest, ASharedOrLoopingDirectoryIsDamageAtTheOpenAndALinkIsNot)
{
    struct Case {
        const char *name;
        std::function<void(const Mailboxes &, QByteArray &)> craft;
        bool damaged;
    };
    const Case cases[] = {
        { "a message naming the drafts directory (a directory's block as a record)",
            [](const Mailboxes &m, QByteArray &img) { setU32At(img, m.m3(), m.drafts); }, true },
        { "two mailboxes naming one directory (shared)",
            [](const Mailboxes &m, QByteArray &img) {
                setU32At(img, keyAt(img, m.mailboxes, 0), m.drafts);
            },
            true },
        { "a message looping to the root directory",
            [](const Mailboxes &m, QByteArray &img) { setU32At(img, m.m3(), m.rootDir); }, true },
        { "a message looping to the directory above its own",
            [](const Mailboxes &m, QByteArray &img) { setU32At(img, m.m3(), m.mailboxes); }, true },
        { "a message looping to its own directory",
            [](const Mailboxes &m, QByteArray &img) { setU32At(img, m.m3(), m.inbox); }, true },
        { "the root cell naming a record (a record's block as a directory)",
            [](const Mailboxes &m, QByteArray &img) { setU32At(img, m.rootCell, m.m1); }, true },
        { "a message naming the root cell",
            [](const Mailboxes &m, QByteArray &img) { setU32At(img, m.m3(), m.rootCell); }, true },
        { "a message naming a draft's record (a link)",
            [](const Mailboxes &m, QByteArray &img) { setU32At(img, m.m3(), m.d1); }, false },
        { "as written", [](const Mailboxes &, QByteArray &) {}, false },
    };
    const AnsiString crafted = file("crafted.db");
    for (const bool large : { false, true }) {
        const Mailboxes m(large);
        const Stretches stretches(large ? 4 << 20 : 0);
        for (const Case &c : cases) {
            QByteArray img = m.img;
            c.craft(m, img);
            ASSERT_TRUE(vnotest::writeFile(ToPath(crafted), img));
            // (Read ahead, a large image is followed as at the open.)
            for (const int how : { 0, 1, 2 }) {
                if (large && how == 1)
                    continue;
                SCOPED_TRACE(std::string(c.name) + (large ? ", large" : ", small")
                    + (how == 0        ? ", read at the open"
                            : how == 1 ? ", read ahead"
                                       : ", walked in the file"));
                if (how == 1)
                    PreloadDatabaseImage(crafted);
                MessageBoxSeam::clear();
                {
                    TDB db(crafted, how < 2);
                    if (c.damaged) {
                        EXPECT_TRUE(TDB::IsDamageCode(db.ErrorCode())) << db.ErrorCode();
                        EXPECT_TRUE(db.IsDamaged());
                        EXPECT_EQ(MessageBoxSeam::shown().size(), 1u);
                    } else {
                        EXPECT_EQ(db.ErrorCode(), 0);
                        EXPECT_TRUE(MessageBoxSeam::shown().empty());
                        EXPECT_EQ(readRecord(db, P({ "mailboxes", "drafts", "d1" })),
                            QByteArray("drafts d1"));
                    }
                }
                DiscardPreloadedImage();
                // Nothing is written into a file found damaged.
                if (c.damaged) {
                    EXPECT_TRUE(vnotest::readFile(ToPath(crafted)) == img);
                }
            }
        }
    }
}

// A record two keys name (a link, made in the file or in this session) is freed only when the
// last of them lets go of it: deleting, rewriting or moving one key, or deleting the directory
// that holds it, leaves the other key's record whole, and the next open finds nothing wrong.
TEST_F(DbsTest, ALinkedRecordIsFreedWithTheLastKeyThatNamesIt)
{
    const Mailboxes m(false);
    QByteArray linked = m.img;
    setU32At(linked, m.m3(), m.d1); // inbox/m3 names drafts/d1's record
    const AnsiString f = file("linked.db");
    const AnsiString m3 = P({ "mailboxes", "inbox", "m3" }),
                     d1 = P({ "mailboxes", "drafts", "d1" });
    struct Case {
        const char *name;
        bool inSession; // the link made by the store, not in the file
        std::vector<std::function<bool(TDB &)>> steps; // each followed by a save and a reopen
        bool freed;
    };
    const auto del = [](const AnsiString &p) { return [p](TDB &db) { return db.Delete(p); }; };
    const auto rewrite
        = [](const AnsiString &p) { return [p](TDB &db) { return db.WriteData(p, "new", 3); }; };
    const AnsiString drafts = P({ "mailboxes", "drafts" });
    const AnsiString moved = P({ "mailboxes", "sent", "m3" });
    const Case cases[] = {
        { "the link deleted once", false, { del(m3) }, false },
        { "the first key deleted once", false, { del(d1) }, false },
        { "the link deleted, then the first key", false, { del(m3), del(d1) }, true },
        { "the first key deleted, then the link", false, { del(d1), del(m3) }, true },
        { "the link rewritten, then the first key deleted", false, { rewrite(m3), del(d1) }, true },
        { "the directory of the first key deleted, then the link", false, { del(drafts), del(m3) },
            true },
        { "the link moved, then both deleted", false,
            { [&](TDB &db) { return db.Move(m3, moved); }, del(d1), del(moved) }, true },
        { "a link made in the session, deleted once", true, { del(m3) }, false },
        { "a link made in the session, both deleted", true, { del(d1), del(m3) }, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(vnotest::writeFile(ToPath(f), c.inSession ? m.img : linked));
        if (c.inSession) {
            TDB db(f, true);
            ASSERT_TRUE(db.Delete(m3));
            ASSERT_TRUE(db.Link(m3, m.d1));
            ASSERT_TRUE(db.Save(""));
        }
        for (const auto &step : c.steps) {
            TDB db(f, true);
            ASSERT_EQ(db.ErrorCode(), 0);
            ASSERT_TRUE(step(db));
            ASSERT_TRUE(db.Save(""));
        }
        MessageBoxSeam::clear();
        TDB db(f, true);
        ASSERT_EQ(db.ErrorCode(), 0);
        EXPECT_FALSE(db.IsDamaged());
        EXPECT_TRUE(MessageBoxSeam::shown().empty());
        EXPECT_EQ(stillHolds(imageOf(db), m.img, m.d1), !c.freed);
        // Every key left reads its own text.
        for (const AnsiString &p : { m3, d1, moved })
            if (db.Exists(p)) {
                EXPECT_TRUE(readRecord(db, p) == "drafts d1" || readRecord(db, p) == "new")
                    << ReadablePath(p).constData();
            }
        EXPECT_EQ(imagecheck::check(imageOf(db), nullptr, false, true).toStdString(), "");
    }
}

// A long random life through the store's own operations: records added, rewritten, deleted,
// moved, linked and renamed, directories with directories below them deleted, the image saved and
// the file opened again. The store never calls its own file damaged, every record reads back as
// a plain model of the keys says, and after every save no block is allocated that no key names.
// VNO_STORE_STRESS_ROUNDS sets the number of operations (10,000 by default), VNO_STORE_SEED the
// seed; a failure names the seed and the operation.
TEST_F(DbsTest, ARandomLifeNeverFindsItsOwnFileDamaged)
{
    const int rounds = StressRounds(10000);
    const unsigned seed = qEnvironmentVariableIsSet("VNO_STORE_SEED")
        ? unsigned(qEnvironmentVariableIntValue("VNO_STORE_SEED"))
        : 52u;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (VNO_STORE_SEED)");
    std::mt19937 rng(seed);
    const AnsiString f = file("life.db");
    auto db = std::make_unique<TDB>(f, true);
    std::map<std::string, QByteArray> model; // record path ("/"-joined) -> content
    const auto path = [](const std::string &p) {
        AnsiString a(p.c_str());
        a.replace('/', DB_SEPARATOR);
        return a;
    };
    // Directories are named d*, records k*: a key never names both.
    const auto newPath = [&] {
        std::string p;
        const int depth = 1 + int(rng() % 3);
        for (int i = 0; i < depth; ++i)
            p += "d" + std::to_string(rng() % 3) + "/";
        return p + "k" + std::to_string(rng() % 6);
    };
    const auto anyRecord = [&]() -> std::string {
        if (model.empty())
            return {};
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        return it->first;
    };
    const auto content = [&] {
        const int n = rng() % 20 == 0 ? 3000 + int(rng() % 3000) : int(rng() % 400);
        QByteArray v(n, '\0');
        const int spread = 1 + int(rng() % 60);
        for (char &c : v)
            c = char('a' + rng() % spread);
        return v;
    };
    const auto checkImage = [&](int step) {
        imagecheck::Tree tree;
        const QString problem = imagecheck::check(imageOf(*db), &tree, true, true);
        ASSERT_EQ(problem.toStdString(), "") << "after operation " << step;
        std::map<std::string, QByteArray> stored;
        for (const auto &[p, v] : tree.records)
            if (v != "<dir>")
                stored[p] = QByteArray::fromStdString(v);
        ASSERT_TRUE(stored == model) << "after operation " << step << ": " << stored.size()
                                     << " records stored, " << model.size() << " in the model";
    };
    int directoryDeletes = 0, links = 0, reopens = 0;
    for (int step = 0; step < rounds; ++step) {
        const int what = int(rng() % 100);
        const std::string some = anyRecord();
        if (what < 40 || some.empty()) {
            const std::string p = what % 2 && !some.empty() ? some : newPath();
            const QByteArray v = content();
            // (An empty text: length 0 means up to the first NUL, an empty record.)
            ASSERT_TRUE(db->WriteData(path(p), v.constData(), quint32(v.size()), true))
                << "operation " << step;
            model[p] = v;
        } else if (what < 55) {
            const std::string p = what % 3 ? some : newPath();
            ASSERT_TRUE(db->Delete(path(p))) << "operation " << step;
            model.erase(p);
        } else if (what < 61) {
            // A directory on the way to a record, with everything below it.
            std::vector<size_t> cuts;
            for (size_t at = some.find('/'); at != std::string::npos; at = some.find('/', at + 1))
                cuts.push_back(at);
            const std::string dir = some.substr(0, cuts[rng() % cuts.size()]);
            ASSERT_TRUE(db->Delete(path(dir))) << "operation " << step;
            for (auto it = model.begin(); it != model.end();)
                it = it->first.rfind(dir + "/", 0) == 0 ? model.erase(it) : std::next(it);
            ++directoryDeletes;
        } else if (what < 75) {
            // Moved or linked to a key that does not exist yet.
            const std::string to = newPath();
            if (model.count(to))
                continue;
            if (what < 68) {
                ASSERT_TRUE(db->Move(path(some), path(to))) << "operation " << step;
                model[to] = model[some];
                model.erase(some);
            } else {
                quint32 p = 0;
                ASSERT_TRUE(db->GetPosition(path(some), p));
                ASSERT_TRUE(db->Link(path(to), p)) << "operation " << step;
                model[to] = model[some];
                ++links;
            }
        } else if (what < 80) {
            const std::string dir = some.substr(0, some.rfind('/'));
            const std::string name = "k" + std::to_string(rng() % 8);
            if (model.count(dir + "/" + name))
                continue;
            ASSERT_TRUE(db->RenameKey(path(some), name.c_str())) << "operation " << step;
            model[dir + "/" + name] = model[some];
            model.erase(some);
        } else if (what < 93) {
            ASSERT_EQ(readRecord(*db, path(some)), model[some]) << "operation " << step;
        } else if (what < 99 || rng() % 4) {
            // The directories written (the image whole, as a write of the file takes it), and
            // now and then the file written.
            if (what == 98) {
                ASSERT_TRUE(db->Save("")) << "operation " << step;
            }
            checkImage(step);
        } else {
            db.reset(); // saves
            MessageBoxSeam::clear();
            db = std::make_unique<TDB>(f, true);
            ASSERT_EQ(db->ErrorCode(), 0) << "reopened after operation " << step;
            ASSERT_FALSE(db->IsDamaged());
            checkImage(step);
            ++reopens;
        }
        ASSERT_TRUE(MessageBoxSeam::shown().isEmpty()) << "operation " << step;
        if (HasFatalFailure())
            return;
    }
    db.reset();
    db = std::make_unique<TDB>(f, true);
    ASSERT_EQ(db->ErrorCode(), 0);
    checkImage(rounds);
    EXPECT_GT(directoryDeletes, rounds / 50);
    EXPECT_GT(links, rounds / 50);
    EXPECT_GT(reopens, rounds / 1000);
}

// The check of the open, and a delete of a directory, take the tree from the file without a
// recursion: a chain of 100,000 directories one inside the other opens, and deleting its top
// frees all of them; the same chain looping back into itself is damage, found in one pass.
TEST_F(DbsTest, ADeepChainOfDirectoriesOpensAndALoopInItIsDamage)
{
    constexpr quint32 kDepth = 100000;
    const QByteArray names = zlibOf(QByteArray("d\r\n", 3) + '\0');
    const quint32 block = 4 + 8 + quint32(names.size()) + 4;
    const quint32 first = 27; // after the root cell
    const auto chain = [&](quint32 lastNames) {
        QByteArray img = kSig;
        put32(img, 23); // root cell
        put32(img, first + kDepth * block); // end
        put32(img, 8);
        put32(img, first + 4);
        for (quint32 i = 0; i < kDepth; ++i) {
            put32(img, block);
            put32(img, 1);
            put32(img, quint32(names.size()));
            img += names;
            put32(img, i + 1 < kDepth ? first + (i + 1) * block + 4 : lastNames);
        }
        put32(img, 0); // the free list
        return img;
    };
    // The last directory names an empty record of its own instead of a directory.
    QByteArray whole = chain(first + kDepth * block + 4);
    {
        QByteArray record;
        put32(record, 0);
        put32(record, quint32(zlibOf(QByteArray()).size()));
        record += zlibOf(QByteArray());
        QByteArray size;
        put32(size, 4 + quint32(record.size()));
        const quint32 end = first + kDepth * block + 4 + quint32(record.size());
        whole.chop(4);
        whole += size + record;
        QByteArray w;
        put32(w, end);
        whole.replace(15, 4, w);
        put32(whole, 0);
    }
    struct Case {
        const char *name;
        QByteArray img;
        bool damaged;
    };
    const Case cases[] = {
        { "a chain", whole, false },
        { "a chain whose last directory names the first", chain(first + 4), true },
        { "a chain whose last directory names the one in the middle",
            chain(first + kDepth / 2 * block + 4), true },
        { "a chain whose last directory names itself", chain(first + (kDepth - 1) * block + 4),
            true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::clear();
        const auto db = openImage(c.img);
        EXPECT_EQ(TDB::IsDamageCode(db->ErrorCode()), c.damaged) << db->ErrorCode();
        if (c.damaged)
            continue;
        EXPECT_EQ(imagecheck::check(imageOf(*db), nullptr, true).toStdString(), "too deep");
        ASSERT_TRUE(db->Delete("d"));
        const QByteArray img = imageOf(*db);
        EXPECT_EQ(imagecheck::check(img).toStdString(), "");
        // What is left: the root cell and the root directory, now without keys.
        EXPECT_LT(imagecheck::header(img).end, 27u + 64u);
        EXPECT_TRUE(imagecheck::header(img).freeList.isEmpty());
    }
}

namespace {

// Records by path, each content naming its own path: a key that read another key's record
// would be seen at once.
using Records = std::map<AnsiString, QByteArray>;

// A store of mailboxes, drafts, settings and queued messages (three levels), every record's
// content its own readable path followed by filler that does not compress (so that no block
// lies within a small step of another's start).
struct NamedStore {
    QByteArray img;
    Records records;
    explicit NamedStore(int inbox = 20, int filler = 240)
    {
        TDB db("", true);
        std::mt19937 rng(58);
        const auto add = [&](const AnsiString &path) {
            const QByteArray content = ReadablePath(path) + " " + noiseOf(filler, rng);
            EXPECT_TRUE(db.WriteData(path, content.constData(), quint32(content.size())));
            records[path] = content;
        };
        for (int i = 0; i < inbox; ++i)
            add(P({ "mailboxes", "inbox", ("m" + std::to_string(i)).c_str() }));
        for (int i = 0; i < 10; ++i)
            add(P({ "mailboxes", "drafts", ("d" + std::to_string(i)).c_str() }));
        for (int i = 0; i < 5; ++i)
            add(P({ "settings", ("s" + std::to_string(i)).c_str() }));
        for (int i = 0; i < 5; ++i)
            add(P({ "queues", "messages", ("q" + std::to_string(i)).c_str() }));
        img = imageOf(db);
    }
};

// The first record of want that db does not hold exactly (empty when it holds them all), and
// the first of absent that it holds.
std::string mismatch(TDB &db, const Records &want, const std::set<AnsiString> &absent = {})
{
    for (const auto &[path, content] : want) {
        TDBbuffer b;
        if (!db.Read(path, b))
            return ReadablePath(path).toStdString() + ": read failed, error "
                + std::to_string(db.LastError());
        if (QByteArray(b.data ? b.data : "", qsizetype(b.length)) != content)
            return ReadablePath(path).toStdString() + ": not its own content";
    }
    for (const AnsiString &path : absent)
        if (db.Exists(path))
            return ReadablePath(path).toStdString() + ": still there";
    return {};
}

// Every u32 field of the image a reader trusts: the header's root and end, the free list's
// count, and of every block in use its size, its flags and L (a record) or its value (the root
// cell), and a directory's key positions.
std::vector<quint32> trustedFields(const QByteArray &img)
{
    const imagecheck::Header h = imagecheck::header(img);
    std::vector<quint32> fields { 11, 15, h.end };
    quint64 at = 19;
    int next = 0;
    while (at < h.end) {
        if (next < h.freeList.size() && h.freeList[next].pos == at) {
            at += h.freeList[next++].size;
            continue;
        }
        const quint32 size = u32(img, qint64(at));
        fields.push_back(quint32(at));
        if (at + 4 == h.root) {
            fields.push_back(quint32(at + 4));
        } else {
            fields.push_back(quint32(at + 4));
            fields.push_back(quint32(at + 8));
            if (u32(img, qint64(at + 4)) == 1)
                for (quint64 k = at + 12 + u32(img, qint64(at + 8)); k < at + size; k += 4)
                    fields.push_back(quint32(k));
        }
        at += size;
    }
    return fields;
}

// The environment's number, or fallback.
int roundsFrom(const char *variable, int fallback)
{
    return qEnvironmentVariableIsSet(variable) ? qEnvironmentVariableIntValue(variable) : fallback;
}

} // namespace

// A directory block is exactly its header, its names' stream and one position per name, and
// the stream takes all of its L bytes; every other field a reader trusts is bounded by the block
// that holds it. A file where one of them is wrong is kept aside at the open (a longer L would
// otherwise have each key read the record of the key beside it), and the salvage brings every
// record it can place under its own key and names the rest: never a record under another key.
TEST_F(DbsTest, ADirectoryOrFieldNotBoundedByItsBlockIsDamageAndTheSalvageKeepsEachRecordItsKey)
{
    const NamedStore s;
    quint32 inbox = 0, m3 = 0;
    {
        const auto db = openImage(s.img);
        ASSERT_EQ(db->ErrorCode(), 0);
        ASSERT_TRUE(db->GetPosition(P({ "mailboxes", "inbox" }), inbox));
        ASSERT_TRUE(db->GetPosition(P({ "mailboxes", "inbox", "m3" }), m3));
    }
    const quint32 rootCell = u32(s.img, 11);
    const auto add = [](quint32 at, qint64 k) {
        return [at, k](QByteArray &b) { setU32At(b, at, quint32(qint64(u32(b, at)) + k)); };
    };
    // The inbox's stream in place with one name more than its block has positions for: a
    // stream of exactly the old length, so that only the count of names is wrong.
    const auto oneNameMore = [inbox](QByteArray &b) {
        const quint32 length = u32(b, inbox + 4);
        const int n = int((u32(b, inbox - 4) - 12 - length) / 4);
        std::mt19937 r(1);
        QByteArray first = "g";
        for (int k = 0; k < 4096; ++k, first += char('a' + r() % 26)) {
            QByteArray names = first + "\r\n";
            for (int i = 0; i < n; ++i)
                names += "a\r\n";
            names += '\0';
            const QByteArray z = zlibOf(names);
            if (quint32(z.size()) == length) {
                b.replace(inbox + 8, z.size(), z);
                return;
            }
        }
        ADD_FAILURE() << "no stream of " << length << " bytes";
    };
    struct Case {
        const char *name;
        std::function<void(QByteArray &)> damage;
        // Records below this may be lost (named in the salvage's report); all others come over.
        const char *within;
        bool salvage = true;
    };
    const Case cases[] = {
        { "the inbox's L 1 more", add(inbox + 4, 1), "mailboxes/inbox" },
        { "the inbox's L 4 more", add(inbox + 4, 4), "mailboxes/inbox" },
        { "the inbox's L 16 more", add(inbox + 4, 16), "mailboxes/inbox" },
        { "the inbox's L 100 more", add(inbox + 4, 100), "mailboxes/inbox" },
        { "the inbox's L 1 less", add(inbox + 4, -1), "mailboxes/inbox" },
        { "the inbox's L 4 less", add(inbox + 4, -4), "mailboxes/inbox" },
        { "the inbox's L 16 less", add(inbox + 4, -16), "mailboxes/inbox" },
        { "the inbox's names one more, block as it was", oneNameMore, "mailboxes/inbox" },
        { "the inbox's block size 4 more", add(inbox - 4, 4), "mailboxes/inbox" },
        { "the inbox's block size 4 less", add(inbox - 4, -4), "mailboxes/inbox" },
        { "the inbox's flags 3", [inbox](QByteArray &b) { setU32At(b, inbox, 3); },
            "mailboxes/inbox" },
        { "a message's L 4 more", add(m3 + 4, 4), "mailboxes/inbox/m3" },
        { "a message's L 4 less", add(m3 + 4, -4), "mailboxes/inbox/m3" },
        { "a message's block size 4 more", add(m3 - 4, 4), "" },
        { "a message named 4 bytes into its block", add(keyAt(s.img, inbox, 3), 4),
            "mailboxes/inbox/m3" },
        { "the root cell naming 4 bytes on", add(rootCell, 4), "", false },
        { "the header's end 4 more", add(15, 4), "" },
        { "the free list's count 1 more",
            [](QByteArray &b) { setU32At(b, u32(b, 15), u32(b, u32(b, 15)) + 1); }, "" },
    };
    storetest::PlainFiles plain;
    SetSecureModeCrypto(&plain);
    const auto restore = qScopeGuard([] { SetSecureModeCrypto(nullptr); });
    const AnsiString f = file("vn.db"), kept = f + ".damaged";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray b = s.img;
        c.damage(b);
        ASSERT_NE(b, s.img);
        // At the open, from memory and walked in the file alike.
        ASSERT_TRUE(vnotest::writeFile(ToPath(f), b));
        for (const bool inMemory : { true, false }) {
            MessageBoxSeam::clear();
            {
                TDB db(f, inMemory);
                EXPECT_TRUE(TDB::IsDamageCode(db.ErrorCode())) << db.ErrorCode();
                EXPECT_TRUE(db.IsDamaged());
            }
            EXPECT_TRUE(vnotest::readFile(ToPath(f)) == b);
        }
        QFile::remove(ToPath(f));
        if (!c.salvage)
            continue;
        ASSERT_TRUE(vnotest::writeFile(ToPath(kept), b));
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrYes);
        TVNDB *db = OpenDatabase(f);
        ASSERT_NE(db, nullptr);
        const AnsiString report = MessageBoxSeam::last().text;
        int brought = 0;
        for (const auto &[path, content] : s.records) {
            const AnsiString readable = ReadablePath(path);
            TDBbuffer buf;
            EXPECT_TRUE(db->Read(path, buf)) << readable.constData();
            if (buf.length) {
                // Never another key's record.
                EXPECT_TRUE(QByteArray(buf.data, qsizetype(buf.length)) == content)
                    << readable.constData();
                ++brought;
                continue;
            }
            EXPECT_TRUE(*c.within && readable.startsWith(c.within)) << readable.constData();
            // Named as lost, itself or a directory above it.
            bool named = false;
            for (AnsiString q = readable; !q.isEmpty() && !named;
                 q = q.left(std::max<qsizetype>(q.lastIndexOf('/'), 0)))
                named = report.contains("   " + q + "\n");
            EXPECT_TRUE(named) << readable.constData() << "\n" << report.constData();
        }
        EXPECT_TRUE(report.startsWith("I've brought " + AnsiString::number(brought) + " record"))
            << report.constData();
        EXPECT_FALSE(db->IsDamaged());
        CloseDatabase(db);
        QFile::remove(ToPath(f));
        QFile::remove(ToPath(kept));
    }
}

// The names of a directory are counted as the load splits its text (StringList's lines up to
// the first NUL), however the inflated text comes in pieces.
TEST_F(DbsTest, ADirectorysNamesAreCountedAsTheLoadSplitsThemInAnyPieces)
{
    const auto lineCount = [](const QByteArray &text) {
        const qsizetype nul = text.indexOf('\0');
        StringList l;
        l.SetText(nul < 0 ? text : text.left(nul));
        return quint64(l.Count());
    };
    const QByteArray table[] = { "", "a", "a\n", "\n", "\r", "\r\n", "\n\r", "\r\r", "\n\n",
        "a\r\nb", "a\n\nb", "a\r\r\n", "\r\n\r\n", "abc\r", "a\r\nb\r\n",
        QByteArray("a\0b\nc", 5), QByteArray("\0", 1), QByteArray("a\r\0\nb", 5),
        QByteArray("\r\n\0\r\n", 5) };
    const auto countIn = [](const QByteArray &text, const std::vector<int> &cuts) {
        dbs::NameCounter c;
        int at = 0;
        for (const int cut : cuts) {
            c.feed(text.constData() + at, size_t(cut - at));
            at = cut;
        }
        c.feed(text.constData() + at, size_t(text.size() - at));
        return c.names();
    };
    for (const QByteArray &text : table) {
        SCOPED_TRACE(text.toHex().constData());
        EXPECT_EQ(countIn(text, {}), lineCount(text));
        for (int cut = 0; cut <= text.size(); ++cut)
            EXPECT_EQ(countIn(text, { cut }), lineCount(text)) << "cut at " << cut;
    }
    // Random texts of names, line ends and NULs, fed in random pieces (a CR at the end of one
    // piece and an LF at the start of the next among them).
    std::mt19937 rng(67);
    const char alphabet[] = { 'a', 'b', '\r', '\n', '\r', '\n', '\0' };
    for (int round = 0; round < 20000; ++round) {
        QByteArray text;
        const int n = int(rng() % 40);
        for (int i = 0; i < n; ++i)
            text += alphabet[rng() % (round % 4 == 0 ? 7 : 6)];
        std::vector<int> cuts;
        for (int at = 0; at < n; cuts.push_back(at))
            at += 1 + int(rng() % 5);
        cuts.erase(std::remove_if(cuts.begin(), cuts.end(), [n](int c) { return c > n; }),
            cuts.end());
        ASSERT_EQ(countIn(text, cuts), lineCount(text)) << text.toHex().constData();
    }
}

namespace {

// A store whose mailboxes directory names several large directories (each of thousands of
// random names, tens of kilobytes of compressed names), and a few small ones beside them: the
// open checks the large ones on several threads.
struct LargeDirectories {
    static constexpr int kBoxes = 6;
    static constexpr int kNames = 1500;
    QByteArray img;
    quint32 boxes[kBoxes] = {};
    quint32 mailboxes = 0; // the directory that names the boxes
    std::vector<std::vector<AnsiString>> keys;
    LargeDirectories()
    {
        TDB db("", true);
        std::mt19937 rng(6);
        keys.resize(kBoxes);
        for (int b = 0; b < kBoxes; ++b) {
            const AnsiString box = "b" + AnsiString::number(b);
            for (int i = 0; i < kNames; ++i) {
                AnsiString key;
                for (int k = 0; k < 24; ++k)
                    key += char('a' + rng() % 26);
                const AnsiString content = box + "/" + key;
                EXPECT_TRUE(db.WriteData(P({ "mailboxes", box.constData(), key.constData() }),
                    content.constData(), quint32(content.size())));
                keys[size_t(b)].push_back(key);
            }
        }
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(db.WriteStrings(P({ "settings", ("s" + std::to_string(i)).c_str() }),
                lines({ "x" })));
        EXPECT_TRUE(db.WriteDirectories());
        for (int b = 0; b < kBoxes; ++b)
            EXPECT_TRUE(db.GetPosition(
                P({ "mailboxes", ("b" + std::to_string(b)).c_str() }), boxes[b]));
        EXPECT_TRUE(db.GetPosition("mailboxes", mailboxes));
        img = imageOf(db);
    }
    // Every key of every box reads its own record.
    std::string mismatch(TDB &db) const
    {
        for (int b = 0; b < kBoxes; ++b) {
            const AnsiString box = "b" + AnsiString::number(b);
            for (const AnsiString &key : keys[size_t(b)]) {
                TDBbuffer r;
                if (!db.Read(P({ "mailboxes", box.constData(), key.constData() }), r)
                    || QByteArray(r.data ? r.data : "", qsizetype(r.length)) != box + "/" + key)
                    return (box + "/" + key).toStdString();
            }
        }
        return {};
    }
};

} // namespace

// Directories large enough to be checked on several threads are checked as one alone is: a
// damaged one, whichever it is, makes the open find the file damaged, from memory and from the
// file alike; a whole file opens with every key reading its own record.
TEST_F(DbsTest, LargeDirectoriesCheckedTogetherAreEachCheckedWhole)
{
    const LargeDirectories s;
    {
        const auto db = openImage(s.img);
        ASSERT_EQ(db->ErrorCode(), 0);
        EXPECT_EQ(s.mismatch(*db), "");
    }
    // Names enough for several threads (tens of kilobytes each).
    quint64 names = 0;
    for (const quint32 box : s.boxes)
        names += u32(s.img, box + 4);
    ASSERT_GT(names, 96u << 10) << "the directories hold too few names to be shared";
    // One name more (an inner letter of a name made a line end), or one fewer (a line end made
    // letters), in a stream exactly as long as the old one: only the count of names is wrong.
    const auto namesChanged = [](quint32 box, bool more) {
        return [box, more](QByteArray &img) {
            const quint32 length = u32(img, box + 4);
            bool ok = false;
            const QByteArray text = imagecheck::inflateAll(img.mid(box + 8, length), &ok);
            ASSERT_TRUE(ok);
            for (qsizetype at = text.size() - 30; at > 0; --at) {
                QByteArray changed = text;
                if (more && changed[at] >= 'a' && changed[at - 1] >= 'a' && changed[at + 1] >= 'a')
                    changed[at] = '\n';
                else if (!more && changed[at] == '\r' && changed[at + 1] == '\n')
                    changed.replace(at, 2, "xy");
                else
                    continue;
                const QByteArray z = zlibOf(changed);
                if (quint32(z.size()) == length) {
                    img.replace(box + 8, z.size(), z);
                    return;
                }
            }
            ADD_FAILURE() << "no stream of " << length << " bytes";
        };
    };
    const auto add = [](quint32 at, qint64 k) {
        return [at, k](QByteArray &b) { setU32At(b, at, quint32(qint64(u32(b, at)) + k)); };
    };
    struct Case {
        std::string name;
        std::function<void(QByteArray &)> damage;
    };
    std::vector<Case> cases;
    for (const int b : { 0, 2, LargeDirectories::kBoxes - 1 }) {
        const quint32 box = s.boxes[b];
        const std::string name = "b" + std::to_string(b) + ": ";
        cases.push_back({ name + "L 1 more", add(box + 4, 1) });
        cases.push_back({ name + "L 1 less", add(box + 4, -1) });
        cases.push_back({ name + "L 4 less", add(box + 4, -4) });
        cases.push_back({ name + "block size 4 more", add(box - 4, 4) });
        cases.push_back({ name + "flags 3", [box](QByteArray &img) { setU32At(img, box, 3); } });
        cases.push_back({ name + "a byte of its stream", [box](QByteArray &img) {
                             img[box + 8 + u32(img, box + 4) / 2] ^= 0x5A;
                         } });
        cases.push_back({ name + "one name more, block as it was", namesChanged(box, true) });
        cases.push_back({ name + "one name fewer, block as it was", namesChanged(box, false) });
        // A second key naming it: a large directory reached twice.
        const quint32 other = s.boxes[(b + 1) % LargeDirectories::kBoxes];
        cases.push_back({ name + "another key naming it", [&s, box, other](QByteArray &img) {
                             const quint32 dir = s.mailboxes;
                             const int n = int((u32(img, dir - 4) - 12 - u32(img, dir + 4)) / 4);
                             for (int i = 0; i < n; ++i)
                                 if (u32(img, keyAt(img, dir, i)) == other) {
                                     setU32At(img, keyAt(img, dir, i), box);
                                     return;
                                 }
                             ADD_FAILURE() << "no key names the box";
                         } });
    }
    const AnsiString f = file("vn.db");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray b = s.img;
        c.damage(b);
        ASSERT_NE(b, s.img);
        {
            MessageBoxSeam::clear();
            const auto db = openImage(b);
            EXPECT_TRUE(TDB::IsDamageCode(db->ErrorCode())) << db->ErrorCode();
            EXPECT_TRUE(db->IsDamaged());
        }
        ASSERT_TRUE(vnotest::writeFile(ToPath(f), b));
        for (const bool inMemory : { true, false }) {
            MessageBoxSeam::clear();
            {
                TDB db(f, inMemory);
                EXPECT_TRUE(TDB::IsDamageCode(db.ErrorCode())) << db.ErrorCode();
                EXPECT_TRUE(db.IsDamaged());
            }
            EXPECT_TRUE(vnotest::readFile(ToPath(f)) == b);
        }
        QFile::remove(ToPath(f));
    }
}

// Random damage to the streams of directories checked together: the open finds the file
// damaged, or every key reads its own record. Many rounds, so that the threads meet in many
// orders (VNO_STORE_STRESS_ROUNDS sets more).
TEST_F(DbsTest, RandomDamageToLargeDirectoriesCheckedTogetherIsFound)
{
    const LargeDirectories s;
    std::mt19937 rng(670);
    const int rounds = StressRounds(24);
    int damaged = 0;
    for (int round = 0; round < rounds; ++round) {
        QByteArray b = s.img;
        // One to three of the directories, a byte each, anywhere from their header on.
        for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) {
            const quint32 box = s.boxes[rng() % LargeDirectories::kBoxes];
            const quint32 at = box - 4 + rng() % u32(s.img, box - 4);
            b[at] = char(b[at] ^ char(1 + rng() % 255));
        }
        MessageBoxSeam::clear();
        const auto db = openImage(b);
        if (db->ErrorCode() != 0) {
            EXPECT_TRUE(TDB::IsDamageCode(db->ErrorCode())) << round << ": " << db->ErrorCode();
            ++damaged;
            continue;
        }
        EXPECT_EQ(s.mismatch(*db), "") << "round " << round;
    }
    EXPECT_GT(damaged, rounds / 2);
}

// Two opens at once, each of large directories: one shares the process's checkers, the other
// checks on its own thread, and each finds exactly what one open alone finds (its damaged
// directory, or every key reading its own record). Many rounds, both let go together each time.
TEST_F(DbsTest, TwoOpensAtOnceEachCheckTheirLargeDirectoriesWhole)
{
    const LargeDirectories s;
    QByteArray damaged = s.img;
    damaged[s.boxes[1] + 8 + u32(damaged, s.boxes[1] + 4) / 2] ^= 0x5A;
    const int rounds = StressRounds(12);
    for (int round = 0; round < rounds; ++round) {
        std::mutex m;
        std::condition_variable cv;
        bool go = false;
        int whole = -1, found = -1;
        std::string mismatch = "not run";
        std::thread other([&] {
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&go] { return go; });
            }
            const auto db = openImage(damaged);
            found = db->ErrorCode();
        });
        {
            std::lock_guard<std::mutex> lock(m);
            go = true;
        }
        cv.notify_all();
        {
            const auto db = openImage(s.img);
            whole = db->ErrorCode();
            mismatch = whole == 0 ? s.mismatch(*db) : "";
        }
        other.join();
        EXPECT_EQ(whole, 0) << "round " << round;
        EXPECT_EQ(mismatch, "") << "round " << round;
        EXPECT_TRUE(TDB::IsDamageCode(found)) << "round " << round << ": " << found;
    }
}

// A child made by fork after the process's checkers were made (an open of large directories
// made them) has none of their threads: its own open checks its directories all the same, and
// ends.
TEST_F(DbsTest, AForkedChildChecksLargeDirectoriesWithoutTheParentsCheckers)
{
    if (storetest::kThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer ends a child of a process with threads that makes "
                        "threads itself; the other builds run this";
    const LargeDirectories s;
    {
        const auto db = openImage(s.img);
        ASSERT_EQ(db->ErrorCode(), 0);
    }
    QByteArray damaged = s.img;
    damaged[s.boxes[2] + 8 + u32(damaged, s.boxes[2] + 4) / 2] ^= 0x5A;
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int bad = 0;
        for (int i = 0; i < 3; ++i) {
            const auto whole = openImage(s.img);
            const auto hurt = openImage(damaged);
            bad += whole->ErrorCode() != 0 || !s.mismatch(*whole).empty()
                || !TDB::IsDamageCode(hurt->ErrorCode());
        }
        _exit(bad == 0 ? 0 : 1);
    }
    // A child that hangs (waiting for workers it does not have) is given up on in the end.
    int status = 0;
    pid_t r = 0;
    QDeadlineTimer deadline(120000);
    while ((r = ::waitpid(pid, &status, WNOHANG)) == 0 && !deadline.hasExpired())
        QThread::msleep(5);
    if (r == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the child hung";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Damage at random in a real file, half of it to a field a reader trusts and half to any byte:
// the open keeps the file aside, or every key reads its own record (or a read finds its record
// damaged, which keeps the file aside then). VNO_STORE_DAMAGE_ROUNDS sets the number of
// damages (a soak runs more).
TEST_F(DbsTest, RandomDamageIsFoundOrEveryKeyReadsItsOwnRecord)
{
    const NamedStore s;
    const std::vector<quint32> fields = trustedFields(s.img);
    const quint32 dataEnd = u32(s.img, 15) + 4 + 8 * u32(s.img, u32(s.img, 15));
    const int rounds = roundsFrom("VNO_STORE_DAMAGE_ROUNDS", 2000);
    std::mt19937 rng(59);
    int atOpen = 0, atRead = 0, whole = 0, unchanged = 0, notADatabase = 0;
    for (int round = 0; round < rounds; ++round) {
        QByteArray b = s.img;
        std::string what;
        if (rng() % 2) {
            static const qint64 steps[] = { 1, -1, 4, -4, 16, -16, 100, -100 };
            const quint32 at = fields[rng() % fields.size()];
            if (rng() % 4 == 0) {
                b[qsizetype(at + rng() % 4)] = char(rng());
            } else {
                const qint64 k = steps[rng() % std::size(steps)];
                setU32At(b, at, quint32(qint64(u32(b, at)) + k));
            }
            what = "field at " + std::to_string(at);
        } else {
            const quint32 at = rng() % dataEnd;
            b[qsizetype(at)] = char(rng());
            what = "byte at " + std::to_string(at);
        }
        if (b == s.img) {
            ++unchanged;
            continue;
        }
        SCOPED_TRACE("round " + std::to_string(round) + ", " + what);
        MessageBoxSeam::clear();
        const auto db = openImage(b);
        if (db->ErrorCode() == DBE_SIGNATURE) {
            ++notADatabase; // refused as no database at all: nothing of it is read
            continue;
        }
        if (db->ErrorCode()) {
            EXPECT_TRUE(TDB::IsDamageCode(db->ErrorCode())) << db->ErrorCode();
            EXPECT_TRUE(db->IsDamaged());
            ++atOpen;
            continue;
        }
        bool found = false;
        for (const auto &[path, content] : s.records) {
            TDBbuffer buf;
            if (!db->Read(path, buf)) {
                EXPECT_TRUE(db->IsDamaged()) << ReadablePath(path).constData();
                found = true;
                break;
            }
            ASSERT_TRUE(QByteArray(buf.data ? buf.data : "", qsizetype(buf.length)) == content)
                << ReadablePath(path).constData() << " reads another record";
        }
        ++(found ? atRead : whole);
    }
    std::printf("%d damages: %d kept aside at the open, %d found by a read, %d with every key "
                "reading its own record, %d no database (signature), %d changed nothing\n",
        rounds, atOpen, atRead, whole, notADatabase, unchanged);
    EXPECT_GT(atOpen, rounds / 4);
}

// Every operation of the store is all or nothing under a want of memory: with the Nth
// allocation failing, for every N until the operation no longer reaches it, the operation
// happens whole, or not at all with a box that names memory; the image is whole and holds every
// earlier record exactly (nothing freed that a key still names, nothing taken that no key
// names), nothing is called damaged, and the next write works and reaches the file. The open
// of a 200-record file is swept at a stride (every N with VNO_STORE_ALLOC_SWEEP set).
TEST_F(DbsTest, AWantOfMemoryAtAnyAllocationLeavesTheImageWholeAndTheNextWriteWorks)
{
    const bool full = qEnvironmentVariableIsSet("VNO_STORE_ALLOC_SWEEP");
    const NamedStore s;
    std::mt19937 rng(591);
    const AnsiString queuedPath = P({ "queues", "messages", "q-new" });
    const QByteArray queued = ReadablePath(queuedPath) + " " + noiseOf(100 << 10, rng);
    // What an operation did, as far as it said it did: records written, keys deleted.
    struct Done {
        Records wrote;
        std::set<AnsiString> gone;
    };
    const auto write = [](TDB &db, Done &d, const AnsiString &path, const QByteArray &content) {
        const bool ok = db.WriteData(path, content.constData(), quint32(content.size()));
        const faultyalloc::Paused paused;
        if (ok)
            d.wrote[path] = content;
        return ok;
    };
    struct Op {
        const char *name;
        std::function<bool(TDB &, Done &)> run;
    };
    const Op ops[] = {
        { "a queued message of 100 KB",
            [&](TDB &db, Done &d) { return write(db, d, queuedPath, queued); } },
        { "several small records",
            [&](TDB &db, Done &d) {
                std::vector<std::pair<AnsiString, QByteArray>> records;
                {
                    const faultyalloc::Paused paused;
                    for (const AnsiString &path : { P({ "settings", "s1" }),
                             P({ "settings", "new" }), P({ "mailboxes", "drafts", "d10" }),
                             P({ "mailboxes", "sent", "x0" }), P({ "queues", "messages", "q0" }) })
                        records.emplace_back(path, ReadablePath(path) + " again");
                }
                bool all = true;
                for (const auto &[path, content] : records)
                    all = write(db, d, path, content) && all;
                return all;
            } },
        { "deleting a directory with records",
            [&](TDB &db, Done &d) {
                const AnsiString inbox = P({ "mailboxes", "inbox" });
                if (!db.Delete(inbox))
                    return false;
                const faultyalloc::Paused paused;
                d.gone.insert(inbox);
                for (const auto &[path, content] : s.records)
                    if (path.startsWith(inbox + DB_SEPARATOR))
                        d.gone.insert(path);
                return true;
            } },
    };
    const AnsiString f = file("sweep.db");
    const auto memoryNamed = [](TDB &db) {
        for (const MessageBoxRecord &m : MessageBoxSeam::shown())
            if (!m.text.contains("enough memory"))
                return false;
        return !MessageBoxSeam::shown().empty() || db.ExceptionMessage().contains("memory");
    };
    for (const Op &op : ops) {
        long n = 1, failed = 0;
        for (;; ++n) {
            SCOPED_TRACE(std::string(op.name) + ", allocation " + std::to_string(n));
            ASSERT_TRUE(vnotest::writeFile(ToPath(f), s.img));
            TDB db(f, true);
            ASSERT_EQ(db.ErrorCode(), 0);
            MessageBoxSeam::clear();
            Done d;
            bool ok = false, reached = false;
            {
                const faultyalloc::FailAt fail(n);
                EXPECT_NO_THROW(ok = op.run(db, d) && db.Save(f));
                reached = fail.reached();
            }
            if (!ok) {
                ++failed;
                EXPECT_TRUE(memoryNamed(db)) << db.LastError();
            }
            EXPECT_TRUE(ok || reached);
            EXPECT_FALSE(db.IsDamaged());
            // Memory is back: the image is whole and holds exactly what happened.
            Records want = s.records;
            for (const AnsiString &path : d.gone)
                want.erase(path);
            for (const auto &[path, content] : d.wrote)
                want[path] = content;
            MessageBoxSeam::clear();
            EXPECT_TRUE(db.WriteDirectories());
            EXPECT_EQ(imagecheck::check(imageOf(db)), QString());
            EXPECT_EQ(mismatch(db, want, d.gone), "");
            EXPECT_EQ(imagecheck::check(vnotest::readFile(ToPath(f))), QString());
            // The next write works, and the file holds everything.
            const QByteArray later = "later " + QByteArray::number(qlonglong(n));
            EXPECT_TRUE(db.WriteData("later", later.constData(), quint32(later.size())));
            EXPECT_TRUE(db.Save(f)) << db.ExceptionMessage().constData();
            want["later"] = later;
            EXPECT_TRUE(MessageBoxSeam::shown().empty());
            TDB again(f, true);
            EXPECT_EQ(again.ErrorCode(), 0);
            EXPECT_EQ(imagecheck::check(vnotest::readFile(ToPath(f))), QString());
            EXPECT_EQ(mismatch(again, want, d.gone), "");
            if (!reached || HasFatalFailure())
                break;
        }
        std::printf("%s: %ld runs, %ld refused for want of memory\n", op.name, n, failed);
        EXPECT_GT(failed, 0);
    }

    // The open of a file of 200 records: refused with a box that names memory, or every record
    // reads; the file stays as it was.
    const NamedStore large(180);
    ASSERT_EQ(large.records.size(), 200u);
    ASSERT_TRUE(vnotest::writeFile(ToPath(f), large.img));
    const long stride = full ? 1 : 2;
    long n = 1, refused = 0;
    for (;; n += stride) {
        SCOPED_TRACE("open, allocation " + std::to_string(n));
        MessageBoxSeam::clear();
        std::optional<TDB> db; // the object itself is no allocation of the open's
        bool reached = false;
        {
            const faultyalloc::FailAt fail(n);
            EXPECT_NO_THROW(db.emplace(f, true));
            reached = fail.reached();
        }
        ASSERT_TRUE(db);
        EXPECT_FALSE(db->IsDamaged());
        if (db->ErrorCode()) {
            ++refused;
            EXPECT_EQ(db->ErrorCode(), int(DBE_NOMEMORY));
            EXPECT_TRUE(memoryNamed(*db));
        } else {
            EXPECT_EQ(mismatch(*db, large.records), "");
        }
        db.reset();
        EXPECT_TRUE(vnotest::readFile(ToPath(f)) == large.img);
        if (!reached || HasFatalFailure())
            break;
    }
    std::printf("open: %ld runs (every %ld allocation), %ld refused for want of memory\n",
        (n - 1) / stride + 1, stride, refused);
    EXPECT_GT(refused, 0);
}

// A directory's block is exactly its header, its names' stream and one position per name. A
// block with slack after its positions, whose surroundings are made to match, is damage at the
// open: the blocks still tile the data area and the free list still names every free byte, but
// a block of another size than its names ask for says that its length field or its names are not
// what was written, and nothing in it can be trusted to name the right record. The slack is
// taken from the free entry right after the block (it starts as much later and is as much
// smaller), or, for the last block of the data area, added to the data area (its end and the
// free list after it move along). Four bytes of slack (room for one more position, as if a name
// were missing) among the cases.
TEST_F(DbsTest, ADirectoryBlockWithSlackIsDamageThoughTheBlocksStillTile)
{
    // Records first, then their directory, at the end of the data area; the delete of a record
    // in the middle puts the new root directory at the front of the record's block, the rest of
    // it a free entry right after the directory.
    TDB db("", true);
    ASSERT_TRUE(db.WriteData("d/one", "first", 5));
    const QByteArray gap(400, 'G');
    ASSERT_TRUE(db.WriteData("gap", gap.constData(), quint32(gap.size())));
    ASSERT_TRUE(db.WriteData("d/two", "second", 6));
    ASSERT_TRUE(db.WriteData("three", "third", 5));
    ASSERT_TRUE(db.Delete("gap"));
    const QByteArray whole = imageOf(db);
    ASSERT_EQ(imagecheck::check(whole), QString());
    const imagecheck::Header h = imagecheck::header(whole);
    // Each directory block that a free entry follows, or that ends the data area.
    struct Place {
        quint32 block;
        int freeIndex; // -1: the block ends the data area
    };
    std::vector<Place> places;
    {
        quint32 pos = 19;
        int fi = 0;
        while (pos < h.end) {
            if (fi < h.freeList.size() && h.freeList[fi].pos == pos) {
                pos += h.freeList[fi++].size;
                continue;
            }
            const quint32 size = u32(whole, pos);
            ASSERT_GE(size, 8u);
            const bool directory = u32(whole, pos + 4) == 1;
            if (directory && pos + size == h.end)
                places.push_back({ pos, -1 });
            else if (directory && fi < h.freeList.size() && h.freeList[fi].pos == pos + size
                && h.freeList[fi].size >= 64)
                places.push_back({ pos, fi });
            pos += size;
        }
        ASSERT_EQ(pos, h.end);
    }
    ASSERT_FALSE(places.empty()) << "no directory block is followed by free room";
    {
        MessageBoxSeam::clear();
        const auto opened = openImage(whole);
        EXPECT_EQ(opened->ErrorCode(), 0);
        EXPECT_FALSE(opened->IsDamaged());
        EXPECT_TRUE(MessageBoxSeam::shown().empty());
    }
    const auto setU32 = [](QByteArray &img, quint32 pos, quint32 v) {
        QByteArray w;
        put32(w, v);
        img.replace(pos, 4, w);
    };
    const quint32 frees = quint32(h.freeList.size());
    for (const Place &place : places)
        for (const quint32 slack : { 1u, 3u, 4u, 8u, 12u, 40u }) {
            SCOPED_TRACE("directory block at " + std::to_string(place.block) + ", slack of "
                + std::to_string(slack) + " bytes");
            QByteArray img = whole;
            setU32(img, place.block, u32(img, place.block) + slack);
            if (place.freeIndex >= 0) {
                const quint32 pos = h.end + 4 + 4 * quint32(place.freeIndex);
                const quint32 size = h.end + 4 + 4 * (frees + quint32(place.freeIndex));
                setU32(img, pos, u32(img, pos) + slack);
                setU32(img, size, u32(img, size) - slack);
            } else {
                img.insert(qsizetype(h.end), QByteArray(qsizetype(slack), '\0'));
                setU32(img, 15, h.end + slack);
            }
            // Only the directory is wrong: the blocks and the free list still agree.
            EXPECT_TRUE(imagecheck::check(img).contains("size does not match its keys"))
                << imagecheck::check(img).toStdString();
            MessageBoxSeam::clear();
            const auto opened = openImage(img);
            EXPECT_TRUE(TDB::IsDamageCode(opened->ErrorCode())) << opened->ErrorCode();
            EXPECT_TRUE(opened->IsDamaged());
            EXPECT_EQ(MessageBoxSeam::shown().size(), 1u);
            // Nothing is written into a file that is damage.
            EXPECT_FALSE(opened->WriteData("d/four", "new", 3));
            auto *m = static_cast<TMemoryStream *>(opened->GetStream());
            EXPECT_TRUE(QByteArray(m->Memory(), qsizetype(m->Size())) == img);
        }
}
