#pragma once

// The rules of the database file's format, each in one place: the signature, the header, the
// free list, the blocks and the records in them, and how a record's stream is judged (inside the
// store only).

#include "dbs.h"
#include "dbsmem.h"

#include <zlib.h>

#include <cstring>

namespace dbs {

inline const unsigned char kSignature[9] = { 'V', 'N', 0x02, 0x05, 0x01, 0x07, 0x0C, 0x19, 0xD8 };

// The version text the format's records were always compressed with; zlib checks only that
// the major version matches.
inline const char kZlibVersion[] = "1.2.4";

// No record is written or inflated beyond this: reading one back must not exhaust memory.
inline constexpr quint64 kMaxInflated = quint64(1) << 28;
// The largest inflate area kept between records.
inline constexpr size_t kKeptInflateArea = size_t(1) << 20;

// Images are addressed with 32-bit positions.
inline constexpr qint64 kMaxImage = qint64(0xFFFFFFFFu);

// Tests: how the store is told memory is short.
extern TDBmanager::ShortOf g_shortOfForTest;

inline void putU32(char *p, quint32 v)
{
    p[0] = char(v & 0xFF);
    p[1] = char((v >> 8) & 0xFF);
    p[2] = char((v >> 16) & 0xFF);
    p[3] = char((v >> 24) & 0xFF);
}

inline quint32 getU32(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return quint32(u[0]) | (quint32(u[1]) << 8) | (quint32(u[2]) << 16) | (quint32(u[3]) << 24);
}

// The root cell must lie inside the data area.
inline bool headerFits(quint32 root, quint32 end)
{
    return end >= DB_HEADERSIZE
        && (root == DB_NOPOS || (root >= DB_HEADERSIZE + 4 && quint64(root) + 4 <= end));
}

bool freeListFits(const char *raw, quint32 n, quint32 end, TDBfreeList *into);

// A z_stream cleared, to be initialised with the store's allocator.
void clearStream(z_stream &zs);

// The one rule for the size of a directory block: exactly its header (size, flags, L), its
// names' compressed stream and one position per name. The open's check, the load of a
// directory, a free and the walk that frees a directory's contents all judge a directory here:
// a block larger than that would have its positions read from the wrong place, each key then
// reading a neighbour's record.
inline bool directoryBlockFits(quint64 blockSize, quint32 length, quint64 names)
{
    return blockSize == 12 + quint64(length) + 4 * names;
}

bool inflateStepEnds(int &r, int &failure, const z_stream &zs);

// Counts the names of a directory's text as load splits them (lines ended by CR, LF or CR LF,
// up to the first NUL; a final line end adds no empty line), fed piece by piece as its stream
// inflates: every CR ends a line, and every LF not right after a CR; a last line without an end
// is a name as well. The names of a large mailbox are megabytes, counted at every open: a piece
// is counted without a branch for each byte.
class NameCounter {
public:
    void feed(const char *p, size_t n)
    {
        if (m_ended || n == 0)
            return;
        if (const void *nul = std::memchr(p, 0, n)) {
            n = size_t(static_cast<const char *>(nul) - p);
            m_ended = true;
            if (n == 0)
                return;
        }
        const auto *u = reinterpret_cast<const unsigned char *>(p);
        quint64 ends = quint64((u[0] == '\r') | ((u[0] == '\n') & (m_last != '\r')));
        for (size_t i = 1; i < n; ++i)
            ends += quint64((u[i] == '\r') | ((u[i] == '\n') & (u[i - 1] != '\r')));
        m_ends += ends;
        m_last = u[n - 1];
    }
    quint64 names() const { return m_ends + (m_last != '\r' && m_last != '\n' ? 1 : 0); }

private:
    quint64 m_ends = 0; // lines ended so far
    unsigned char m_last = '\n'; // the last byte counted: at first, as if after a line end
    bool m_ended = false; // a NUL was met
};

// What a step of the walk over the blocks passed.
enum class BlockKind { Free, Cell, Record, Directory };

// One step of the walk over the blocks of the data area [DB_HEADERSIZE, end): from the block at
// at, whose first free entry not passed is next, to the block after it. 0, or the error the
// block is. words(at, n, out) reads a header's n words.
template <class Words>
int stepBlock(quint64 &at, int &next, const TDBfreeList &freeList, quint64 root, quint64 end,
    Words &&words, BlockKind &kind)
{
    const int count = freeList.Count();
    if (next < count && freeList.positions[next] == at) {
        at += freeList.sizes[next++];
        kind = BlockKind::Free;
        return 0;
    }
    // A free entry that begins inside the block before it, or a block that does not lead to the
    // next one, would let an allocation write over a record that is still in use.
    if (next < count && freeList.positions[next] < at)
        return DBE_FREELISTREAD;
    quint32 w[3] = {};
    const bool cell = at + 4 == root;
    if (!words(at, cell ? 1 : 3, w) || at + w[0] > end)
        return DBE_READ;
    // The root cell holds one position; every other block in use holds one record, as large as
    // its header says: a directory adds a position per key.
    const quint64 size = w[0], needed = quint64(w[2]) + 12;
    bool fits = false;
    if (cell)
        fits = size == 8;
    else if (w[1] == 0)
        fits = size == needed;
    else
        fits = w[1] == TDBbuffer::IsIndexFlag && size >= needed && (size - needed) % 4 == 0;
    if (!fits)
        return DBE_READ;
    at += size;
    kind = cell ? BlockKind::Cell : w[1] == 0 ? BlockKind::Record : BlockKind::Directory;
    return 0;
}

// The words of a header in an image of size bytes.
struct ImageWords {
    const char *image;
    quint64 size;
    bool operator()(quint64 at, quint32 n, quint32 *out) const
    {
        if (at + 4 * n > size)
            return false;
        for (quint32 i = 0; i < n; ++i)
            out[i] = getU32(image + at + 4 * i);
        return true;
    }
};

// What the check of one record found: 0 or the store's error code, and zlib's word on it.
struct RecordCheck {
    int code = 0;
    const char *msg = nullptr;
    int result = Z_OK;
};

// The 12 bytes of a block's header (its size, the record's flags and compressed length) at a
// block position, checked as the open's walk over the blocks checks them: a data record exactly
// as large as its block, the block inside the data area. 0 or DBE_READ; the length in length.
inline int checkRecordHeader(const char *header, quint64 block, quint64 imageSize, quint64 end,
    quint32 &length)
{
    const quint32 size = getU32(header), flags = getU32(header + 4);
    length = getU32(header + 8);
    if (block < DB_HEADERSIZE || flags != 0 || quint64(size) != quint64(length) + 12
        || block + size > end || block + size > imageSize)
        return DBE_READ;
    return 0;
}

// The same for the record at a payload position of an image in memory.
inline int checkRecordHeaderAt(const char *image, quint64 imageSize, quint64 end, quint32 position,
    quint32 &length)
{
    length = 0;
    if (position < DB_HEADERSIZE + 4 || quint64(position) + 8 > imageSize)
        return DBE_READ;
    return checkRecordHeader(image + position - 4, quint64(position) - 4, imageSize, end, length);
}

// One inflater and a small area for its output, for the checks of one thread: a record's stream
// must inflate whole, within the limit, as a read of it would (the content is not kept).
class StreamChecker {
public:
    StreamChecker(z_stream &zs, bool &ready, WipedBytes &area)
        : m_zs(zs)
        , m_ready(ready)
        , m_area(area)
    {
    }
    // names, when given, counts the names of a directory's text as its stream inflates.
    RecordCheck check(
        const char *bytes, quint32 count, quint64 limit, NameCounter *names = nullptr);

private:
    z_stream &m_zs;
    bool &m_ready;
    WipedBytes &m_area;
};

// The 12 bytes of a directory block's header at a block position: a directory's flag, the block
// inside the data area and the image, with room for the header, the stream and whole positions
// after it (how many, only its names tell). 0 or DBE_READ; the block's size and L in size and
// length.
inline int checkDirectoryHeader(const char *header, quint64 block, quint64 imageSize, quint64 end,
    quint32 &size, quint32 &length)
{
    size = getU32(header);
    length = getU32(header + 8);
    const quint64 needed = quint64(length) + 12;
    if (getU32(header + 4) != TDBbuffer::IsIndexFlag || block + size > end
        || block + size > imageSize || size < needed || (size - needed) % 4 != 0)
        return DBE_READ;
    return 0;
}

// A directory's names' stream (its L bytes, in a block of size bytes whose header passed
// checkDirectoryHeader): it inflates whole within the limit from all of its bytes, and the block
// holds exactly one position per name. 0 or the error, with zlib's word on it; the number of
// names in keys.
RecordCheck checkDirectoryNames(StreamChecker &checker, const char *stream, quint32 size,
    quint32 length, quint64 limit, quint32 &keys);

// The directory record at a payload position of an image in memory, checked whole: its header,
// then its names. keys and keysAt say how many positions it holds and where they start.
RecordCheck checkDirectoryAt(const char *image, quint64 imageSize, quint64 end, quint32 position,
    quint64 limit, StreamChecker &checker, quint32 &keys, quint32 &keysAt);

// Tells the database zlib's word on a directory whose check failed, where the failure was zlib's.
void noteDirectoryFailure(TDB *owner, const RecordCheck &c);

} // namespace dbs

struct TDBmanager::ZStreams {
    z_stream deflater {};
    z_stream inflater {};
    // Records inflate into this area, kept from one record to the next (warm memory, no growth
    // steps for the usual record); each record then gets a copy of just its own bytes.
    dbs::WipedBytes inflated;
    bool deflaterReady = false;
    bool inflaterReady = false;
    ~ZStreams()
    {
        if (deflaterReady)
            deflateEnd(&deflater);
        if (inflaterReady)
            inflateEnd(&inflater);
    }
};
