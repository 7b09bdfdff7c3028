#include "dbsformat.h"

#include <QScopeGuard>
#include <QScopedValueRollback>

#include "platform/text/atomicfile.h"
#include "platform/ui/messagebox.h"
#include "shell/utility.h"

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <utility>

using namespace dbs;

namespace {

quint64 g_recordLimitForTest = 0;

// zlib's state comes from the allocator every other area of the store comes from, so that a want
// of memory is met alike wherever it strikes.
voidpf zlibAlloc(voidpf, uInt items, uInt size)
{
    if (size && items > std::numeric_limits<size_t>::max() / size)
        return Z_NULL;
    return ::operator new(size_t(items) * size, std::nothrow);
}

void zlibFree(voidpf, voidpf p)
{
    ::operator delete(p);
}

} // namespace

namespace dbs {

// The n positions, then the n sizes, of a free list: entries lie in the data area, sorted and
// apart; anything else would let allocation write outside the image or over itself. They are
// added to the list when one is given.
bool freeListFits(const char *raw, quint32 n, quint32 end, TDBfreeList *into)
{
    quint64 last = DB_HEADERSIZE;
    if (into) {
        into->positions.reserve(n);
        into->sizes.reserve(n);
    }
    for (quint32 i = 0; i < n; ++i) {
        const quint32 pos = getU32(raw + 4 * quint64(i));
        const quint32 size = getU32(raw + 4 * (quint64(n) + i));
        if (pos < last || size == 0 || quint64(pos) + size > end)
            return false;
        last = quint64(pos) + size;
        if (into) {
            into->positions.push_back(pos);
            into->sizes.push_back(size);
        }
    }
    return true;
}

// A z_stream cleared, to be initialised with the store's allocator.
void clearStream(z_stream &zs)
{
    std::memset(&zs, 0, sizeof zs);
    zs.zalloc = zlibAlloc;
    zs.zfree = zlibFree;
}

// After one inflate call of a record's stream: true when the stream is done with (it ended, or
// it cannot go on: bad data, want of memory, or its input ended before it); failure becomes want
// of memory when that is what zlib lacked. Output space used up means going on.
bool inflateStepEnds(int &r, int &failure, const z_stream &zs)
{
    if (r == Z_NEED_DICT)
        r = Z_DATA_ERROR;
    // A record's L bytes are its stream and nothing else: a stream that ends before them says
    // the length field is wrong (and with it where a directory's positions lie).
    if (r == Z_STREAM_END && zs.avail_in != 0)
        r = Z_DATA_ERROR;
    if (r == Z_MEM_ERROR)
        failure = DBE_NOMEMORY;
    if (r == Z_STREAM_END || r == Z_DATA_ERROR || r == Z_MEM_ERROR || r == Z_STREAM_ERROR)
        return true;
    return zs.avail_out != 0;
}

RecordCheck StreamChecker::check(
    const char *bytes, quint32 count, quint64 limit, NameCounter *names)
{
    z_stream &zs = m_zs;
    int r = Z_OK;
    if (!m_ready) {
        clearStream(zs);
        r = inflateInit_(&zs, kZlibVersion, int(sizeof(z_stream)));
        if (r != Z_OK)
            return { r == Z_MEM_ERROR ? DBE_NOMEMORY : DBE_DECOMPRESS, zs.msg, r };
        m_ready = true;
    } else if ((r = inflateReset(&zs)) != Z_OK) {
        return { DBE_DECOMPRESS, zs.msg, r };
    }
    // The content goes through one small area, overwritten piece by piece and wiped at the end.
    constexpr size_t kPiece = size_t(64) << 10;
    m_area.reset(kKeptInflateArea);
    struct Reset {
        WipedBytes &area;
        size_t touched = 0; // what the stream wrote of the area
        ~Reset()
        {
            area.grow(touched);
            area.reset(kKeptInflateArea);
        }
    } reset { m_area };
    if (!m_area.reserveExactly(kPiece))
        return { DBE_NOMEMORY, "out of memory", Z_MEM_ERROR };
    quint64 total = 0;
    const char *msg = nullptr;
    int failure = DBE_DECOMPRESS;
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
    zs.avail_in = count;
    for (;;) {
        // As a read, which holds at most the limit: a stream that would inflate past it is too
        // large to read back.
        const size_t room = size_t(std::min<quint64>(kPiece, limit - total));
        if (room == 0) {
            r = Z_MEM_ERROR;
            msg = "record too large";
            failure = DBE_TOOLARGE;
            break;
        }
        zs.next_out = reinterpret_cast<Bytef *>(m_area.data());
        zs.avail_out = uInt(room);
        r = inflate(&zs, Z_NO_FLUSH);
        if (names)
            names->feed(m_area.data(), room - zs.avail_out);
        total += room - zs.avail_out;
        reset.touched = std::max(reset.touched, room - zs.avail_out);
        if (inflateStepEnds(r, failure, zs))
            break;
    }
    if (r == Z_STREAM_END)
        return {};
    if (!msg)
        msg = zs.msg ? zs.msg : r == Z_DATA_ERROR ? "bytes after the end of the stream" : nullptr;
    return { failure, msg, r };
}

RecordCheck checkDirectoryNames(StreamChecker &checker, const char *stream, quint32 size,
    quint32 length, quint64 limit, quint32 &keys)
{
    keys = 0;
    NameCounter counter;
    const RecordCheck c = checker.check(stream, length, limit, &counter);
    if (c.code)
        return c;
    if (!directoryBlockFits(size, length, counter.names()))
        return { DBE_READ, nullptr, Z_OK };
    keys = quint32(counter.names());
    return {};
}

RecordCheck checkDirectoryAt(const char *image, quint64 imageSize, quint64 end, quint32 position,
    quint64 limit, StreamChecker &checker, quint32 &keys, quint32 &keysAt)
{
    keys = keysAt = 0;
    if (position < DB_HEADERSIZE + 4 || quint64(position) + 8 > imageSize)
        return { DBE_READ, nullptr, Z_OK };
    quint32 size = 0, length = 0;
    if (const int code = checkDirectoryHeader(
            image + position - 4, quint64(position) - 4, imageSize, end, size, length))
        return { code, nullptr, Z_OK };
    const RecordCheck c
        = checkDirectoryNames(checker, image + position + 8, size, length, limit, keys);
    if (!c.code)
        keysAt = position + 8 + length;
    return c;
}

void noteDirectoryFailure(TDB *owner, const RecordCheck &c)
{
    if (c.code == DBE_DECOMPRESS && owner)
        owner->SetZlibFailure(
            AnsiString(c.msg ? c.msg : "bytes after the end of the stream"), c.result);
}

} // namespace dbs

bool TDBmanager::WriteSignature()
{
    return Seek(0) && Write(kSignature, 9) && Write("  ", 2);
}

bool TDBmanager::CheckSignature()
{
    if (!Seek(0))
        return false;
    unsigned char sig[9] = {};
    const qint64 got = stream->Read(sig, 9);
    if (got != 9 || std::memcmp(sig, kSignature, 9) != 0) {
        ShowCaptionBox(nullptr, " The file '" + fileName + "' isn't a VN database! ",
            " FATAL ERROR ", mtError, mbOK);
        errorCode = DBE_SIGNATURE;
        return false;
    }
    return true;
}

bool TDBmanager::WriteHeader()
{
    return Seek(11) && WriteU32(root) && WriteU32(end);
}

bool TDBmanager::ReadHeader()
{
    if (!(Seek(11) && ReadU32(root) && ReadU32(end)))
        return false;
    if (!headerFits(root, end)) {
        errorCode = DBE_READ;
        return false;
    }
    return true;
}

bool TDBmanager::WriteFreeList()
{
    if (!Seek(end))
        return false;
    if (readOnly) {
        errorCode = DBE_FREELISTWRITE;
        return false;
    }
    // Positions and sizes are no secret: a plain buffer will do.
    const int n = freeList.Count();
    const size_t bytes = 4 + 8 * size_t(n);
    const std::unique_ptr<char[]> out(new (std::nothrow) char[bytes]);
    if (!out) {
        errorCode = DBE_NOMEMORY;
        return false;
    }
    char *p = out.get();
    putU32(p, quint32(n));
    for (int i = 0; i < n; ++i) {
        putU32(p + 4 + 4 * i, freeList.positions[i]);
        putU32(p + 4 + 4 * (n + i), freeList.sizes[i]);
    }
    if (stream->Position() > std::max<qint64>(stream->Size(), end)) {
        errorCode = DBE_FREELISTWRITE;
        return false;
    }
    if (stream->Write(out.get(), qint64(bytes)) != qint64(bytes)) {
        errorCode = shortWriteCode(DBE_FREELISTWRITE);
        return false;
    }
    return true;
}

bool TDBmanager::ReadFreeList()
{
    freeList.Clear();
    if (!Seek(end))
        return false;
    char b[4];
    if (stream->Read(b, 4) != 4) {
        errorCode = DBE_FREELISTREAD;
        return false;
    }
    const quint32 n = getU32(b);
    const qint64 room = stream->Size() - qint64(end) - 4;
    if (qint64(n) * 8 > room) {
        errorCode = DBE_FREELISTREAD;
        return false;
    }
    TDBbuffer raw;
    if (n && (!raw.SetSize(n * 8) || stream->Read(raw.data, qint64(n) * 8) != qint64(n) * 8)) {
        errorCode = DBE_FREELISTREAD;
        return false;
    }
    if (!freeListFits(raw.data, n, end, &freeList)) {
        freeList.Clear();
        errorCode = DBE_FREELISTREAD;
        return false;
    }
    return true;
}

int TDBmanager::DirectoryHeaderAt(quint32 position, quint32 &size, quint32 &length)
{
    size = length = 0;
    const quint64 imageSize = quint64(ImageSize());
    if (position < DB_HEADERSIZE + 4 || quint64(position) + 8 > imageSize)
        return DBE_READ;
    char h[12];
    if (const char *image = MemoryImage()) {
        std::memcpy(h, image + position - 4, sizeof h);
    } else if (!stream->Seek(qint64(position) - 4) || stream->Read(h, 12) != 12) {
        return DBE_READ;
    }
    return checkDirectoryHeader(h, quint64(position) - 4, imageSize, end, size, length);
}

int TDBmanager::CheckDirectoryAt(quint32 position, quint32 &keys, quint32 &keysAt)
{
    keys = keysAt = 0;
    StreamChecker checker(zlib->inflater, zlib->inflaterReady, zlib->inflated);
    RecordCheck c;
    if (const char *image = MemoryImage()) {
        c = checkDirectoryAt(
            image, quint64(ImageSize()), end, position, RecordLimit(), checker, keys, keysAt);
    } else {
        quint32 size = 0, length = 0;
        if (const int code = DirectoryHeaderAt(position, size, length))
            return code;
        TDBbuffer packed;
        if (!packed.SetSize(length))
            return DBE_NOMEMORY;
        if (length
            && (!stream->Seek(qint64(position) + 8)
                || stream->Read(packed.data, length) != qint64(length)))
            return DBE_READ;
        c = checkDirectoryNames(checker, packed.data, size, length, RecordLimit(), keys);
        if (!c.code)
            keysAt = position + 8 + length;
    }
    noteDirectoryFailure(owner, c);
    return c.code;
}

bool TDBmanager::CheckFree(quint32 position, FreeBlock &b)
{
    if (errorCode)
        return false;
    // The block must be one the data area can hold, at least a record's header, and not free
    // already: a damaged directory must not make the free list overlap itself.
    quint32 size = 0;
    if (position < DB_HEADERSIZE + 4 || !Seek(position - 4) || !ReadU32(size)) {
        if (!errorCode)
            errorCode = DBE_READ;
        return false;
    }
    const quint32 block = position - 4;
    if (size < 12 || quint64(block) + size > end || !freeList.IsDisjoint(block, size)) {
        errorCode = DBE_READ;
        return false;
    }
    // The block holds one record, as a read would find it: a known flag, and a block exactly as
    // large as the record (a directory adds one position per name). A position into the middle
    // of a record, or a size field that reaches over the next one, would scrub and free another
    // record's bytes.
    quint32 flags = 0, length = 0;
    if (!(Seek(position) && ReadU32(flags) && ReadU32(length)))
        return false;
    if (flags == 0) {
        if (size != quint64(length) + 12) {
            errorCode = DBE_READ;
            return false;
        }
    } else if (flags == TDBbuffer::IsIndexFlag) {
        quint32 keys = 0, keysAt = 0;
        if (const int code = CheckDirectoryAt(position, keys, keysAt)) {
            errorCode = code;
            return false;
        }
    } else {
        errorCode = DBE_READ;
        return false;
    }
    b = FreeBlock { position, size, length };
    return true;
}

bool TDBmanager::CheckRecordAt(quint32 position, quint32 &length)
{
    length = 0;
    if (errorCode)
        return false;
    const char *image = MemoryImage();
    RecordCheck c;
    if (image) {
        c.code = checkRecordHeaderAt(image, quint64(ImageSize()), end, position, length);
    } else {
        // From a file: the same header, read through the stream.
        char h[12];
        if (position < DB_HEADERSIZE + 4 || !(Seek(position - 4) && Read(h, 12))) {
            if (!errorCode)
                errorCode = DBE_READ;
            return false;
        }
        c.code = checkRecordHeader(h, quint64(position) - 4, quint64(ImageSize()), end, length);
    }
    if (c.code) {
        errorCode = c.code;
        return false;
    }
    TDBbuffer packed;
    if (!image) {
        if (!packed.SetSize(length)) {
            errorCode = DBE_NOMEMORY;
            return false;
        }
        if (length && !(Seek(position + 8) && Read(packed.data, length)))
            return false;
    }
    c = StreamChecker(zlib->inflater, zlib->inflaterReady, zlib->inflated)
            .check(image ? image + position + 8 : packed.data, length, RecordLimit());
    if (c.code) {
        errorCode = c.code;
        if (owner)
            owner->SetZlibFailure(c.msg ? AnsiString(c.msg) : AnsiString(), c.result);
        return false;
    }
    return true;
}

quint64 TDBmanager::RecordLimit()
{
    return g_recordLimitForTest ? g_recordLimitForTest : kMaxInflated;
}

void TDBmanager::SetRecordLimitForTest(quint64 bytes)
{
    g_recordLimitForTest = bytes;
}

