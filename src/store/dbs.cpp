#include "dbs.h"

#include "dbscheck.h"
#include "dbsformat.h"
#include "dbsread.h"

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

namespace dbs {

TDBmanager::ShortOf g_shortOfForTest = TDBmanager::ShortOf::Nothing;

} // namespace dbs

// ---------------------------------------------------------------------------------------------
// TDBbuffer

TDBbuffer::TDBbuffer(const char *bytes, quint32 length)
{
    if (!bytes)
        return;
    if (length == 0)
        length = quint32(std::strlen(bytes));
    SetData(bytes, length);
}

TDBbuffer::TDBbuffer(const AnsiString &text)
{
    SetData(text.constData(), quint32(text.size()));
}

TDBbuffer::~TDBbuffer()
{
    release();
}

void TDBbuffer::release()
{
    if (data) {
        wipe(data, size_t(length) + 1);
        delete[] data;
    }
    data = nullptr;
}

bool TDBbuffer::SetSize(quint32 n)
{
    release();
    length = 0;
    data = new (std::nothrow) char[size_t(n) + 1];
    if (!data)
        return false;
    std::memset(data, '0', n);
    data[n] = 0;
    length = n;
    return true;
}

bool TDBbuffer::SetData(const char *bytes, quint32 n)
{
    release();
    length = 0;
    data = new (std::nothrow) char[size_t(n) + 1];
    if (!data)
        return false;
    if (n)
        std::memcpy(data, bytes, n);
    data[n] = 0;
    length = n;
    return true;
}

void TDBbuffer::Adopt(char *area, quint32 n)
{
    release();
    data = area;
    length = n;
}

void TDBbuffer::Clear()
{
    flags = 0;
    release();
    length = 0;
}

void TDBbuffer::Wipe()
{
    release();
    length = 0;
}

AnsiString TDBbuffer::Data() const
{
    return data ? AnsiString(data, qsizetype(length)) : AnsiString();
}

// ---------------------------------------------------------------------------------------------
// TDBfreeList

int TDBfreeList::UpperBound(quint32 position) const
{
    return int(
        std::upper_bound(positions.cbegin(), positions.cend(), position) - positions.cbegin());
}

void TDBfreeList::Reserve(size_t n)
{
    const size_t need = positions.size() + n;
    if (need <= positions.capacity() && need <= sizes.capacity())
        return;
    // Room grows by half again, so that reserving one entry per free costs no copy per free.
    const size_t room = std::max(need, positions.size() + positions.size() / 2);
    std::vector<quint32> p, s;
    p.reserve(room);
    s.reserve(room);
    p.assign(positions.begin(), positions.end());
    s.assign(sizes.begin(), sizes.end());
    positions.swap(p);
    sizes.swap(s);
}

void TDBfreeList::Insert(quint32 position, quint32 size)
{
    // Both arrays get room before either changes: a want of memory leaves them in step.
    Reserve(1);
    const auto i = qsizetype(UpperBound(position));
    positions.insert(positions.begin() + i, position);
    sizes.insert(sizes.begin() + i, size);
}

quint32 TDBfreeList::Take(quint32 size)
{
    for (int i = 0; i < Count(); ++i) {
        if (sizes[i] >= size) {
            const quint32 block = positions[i];
            positions[i] += size;
            sizes[i] -= size;
            if (sizes[i] == 0) {
                positions.erase(positions.begin() + i);
                sizes.erase(sizes.begin() + i);
            }
            return block;
        }
    }
    return DB_NOPOS;
}

void TDBfreeList::MergeNext(int i)
{
    if (i + 1 >= Count())
        return;
    sizes[i] += sizes[i + 1];
    positions.erase(positions.begin() + i + 1);
    sizes.erase(sizes.begin() + i + 1);
}

bool TDBfreeList::Coalesce(quint32 position, quint32 size)
{
    // The entries are sorted and apart: only the last one before the block can end at it, and
    // only the first one after it can start where it ends.
    const int next = UpperBound(position);
    const int i = next - 1;
    if (i >= 0 && quint64(positions[i]) + sizes[i] == position) {
        sizes[i] += size;
        if (i + 1 < Count() && quint64(positions[i]) + sizes[i] == positions[i + 1])
            MergeNext(i);
        return true;
    }
    if (next < Count() && positions[next] == quint64(position) + size) {
        positions[next] = position;
        sizes[next] += size;
        return true;
    }
    return false;
}

void TDBfreeList::Add(quint32 position, quint32 size)
{
    if (!Coalesce(position, size))
        Insert(position, size);
}

bool TDBfreeList::IsDisjoint(quint32 position, quint32 size) const
{
    const quint64 a = position, b = quint64(position) + size;
    // The entry that starts last at or before the block, and the first one after its start.
    const int next = UpperBound(position);
    if (next > 0 && quint64(positions[next - 1]) + sizes[next - 1] > a)
        return false;
    if (next < Count() && positions[next] < b)
        return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// TDBmanager

TDBmanager::TDBmanager(TDB *owner, const AnsiString &fileName)
    : owner(owner)
    , stream(owner->GetStream())
    , fileName(fileName)
{
    init();
}

TDBmanager::TDBmanager(TDB *owner, const AnsiString &fileName, TDBStream *stream)
    : owner(owner)
    , stream(stream)
    , fileName(fileName)
{
    init();
}

TDBmanager::TDBmanager(TDB *owner, const AnsiString &fileName, TDBStream *stream, ReadOnlyImage)
    : owner(owner)
    , stream(stream)
    , fileName(fileName)
    , readOnly(true)
{
    zlib = std::make_unique<ZStreams>();
    if (!stream) {
        errorCode = DBE_INIT;
        return;
    }
    // Nothing past the image can be read: the end field and the free list may be what is
    // damaged, and neither is needed to read a record.
    end = quint32(std::min<qint64>(stream->Size(), DB_NOPOS - 1));
    if (!(CheckSignature() && Seek(11) && ReadU32(root)))
        return;
    if (root != DB_NOPOS && quint64(root) + 4 > quint64(stream->Size()))
        errorCode = DBE_READ;
}

void TDBmanager::init()
{
    zlib = std::make_unique<ZStreams>();
    errorCode = 0;
    root = DB_NOPOS;
    end = DB_HEADERSIZE;
    freeList.Clear();
    links.clear();
    if (!stream) {
        errorCode = DBE_INIT;
        return;
    }
    if (stream->Size() == 0) {
        if (WriteSignature() && WriteHeader())
            WriteFreeList();
    } else {
        if (CheckSignature() && ReadHeader() && ReadFreeList())
            CheckBlocks();
    }
}
bool TDBmanager::Seek(quint32 position)
{
    if (errorCode)
        return false;
    if (!stream->Seek(position) || stream->Position() != qint64(position)) {
        errorCode = DBE_SEEK;
        return false;
    }
    return true;
}

bool TDBmanager::Write(const void *bytes, quint32 count)
{
    if (errorCode)
        return false;
    if (readOnly) {
        errorCode = DBE_WRITE;
        return false;
    }
    // Writes only ever continue the image: a position beyond both the image and the data area
    // can only come from a damaged file, and must not grow the image.
    const qint64 limit = std::max<qint64>(stream->Size(), end);
    if (stream->Position() > limit || stream->Position() + qint64(count) > kMaxImage) {
        errorCode = DBE_WRITE;
        return false;
    }
    if (stream->Write(bytes, count) != qint64(count)) {
        errorCode = shortWriteCode(DBE_WRITE);
        return false;
    }
    return true;
}

bool TDBmanager::Read(void *bytes, quint32 count)
{
    if (errorCode)
        return false;
    if (stream->Read(bytes, count) != qint64(count)) {
        errorCode = DBE_READ;
        return false;
    }
    return true;
}

int TDBmanager::shortWriteCode(int code) const
{
    // An image in memory falls short only where it cannot grow: memory is wanting, not a disk.
    return stream->IsMemory() ? int(DBE_NOMEMORY) : code;
}

bool TDBmanager::WriteU32(quint32 v)
{
    char b[4];
    putU32(b, v);
    return Write(b, 4);
}

bool TDBmanager::ReadU32(quint32 &v)
{
    char b[4];
    if (!Read(b, 4))
        return false;
    v = getU32(b);
    return true;
}

quint32 TDBmanager::allocateFromFreeList(quint32 size)
{
    const quint32 block = freeList.Take(size);
    if (block == DB_NOPOS)
        return DB_NOPOS;
    Seek(block);
    WriteU32(size);
    freeListChanged();
    return block + 4;
}

quint32 TDBmanager::allocateAtEnd(quint32 size)
{
    const quint32 block = end;
    if (quint64(end) + size + 4 * quint64(freeList.Count() * 2 + 1) > quint64(kMaxImage)) {
        if (!errorCode)
            errorCode = DBE_WRITE;
        return DB_NOPOS;
    }
    Seek(block);
    WriteU32(size);
    end += size;
    WriteHeader();
    return block + 4;
}

quint32 TDBmanager::Allocate(quint32 payloadSize)
{
    if (errorCode)
        return 0;
    if (payloadSize == 0)
        return DB_NOPOS;
    if (payloadSize > 0xFFFFFFFFu - 8) {
        errorCode = DBE_WRITE;
        return 0;
    }
    const quint32 size = payloadSize + 4;
    quint32 p = allocateFromFreeList(size);
    if (p == DB_NOPOS)
        p = allocateAtEnd(size);
    if (errorCode)
        return 0;
    if (root == DB_NOPOS) {
        root = p;
        WriteHeader();
    }
    freeListChanged();
    return errorCode ? 0 : p;
}

bool TDBmanager::MakeRoom(quint32 payloadSize)
{
    if (errorCode)
        return false;
    if (!stream->IsMemory())
        return true;
    // The block at the end of the data area, and the free list after it with one entry more.
    const qint64 need = qint64(end) + payloadSize + 4 + 4 + 8 * (qint64(freeList.Count()) + 1);
    if (need <= kMaxImage && !static_cast<TMemoryStream *>(stream)->Reserve(need)) {
        errorCode = DBE_NOMEMORY;
        return false;
    }
    return true;
}

void TDBmanager::freeListChanged()
{
    if (deferFreeList)
        freeListPending = true;
    else
        WriteFreeList();
}

bool TDBmanager::WriteFreeListIfChanged()
{
    if (!freeListPending)
        return errorCode == 0;
    if (!WriteFreeList())
        return false;
    freeListPending = false;
    return true;
}

void TDBmanager::FreeChecked(const FreeBlock &b)
{
    if (errorCode)
        return;
    const quint32 block = b.position - 4;
    // Blocks checked together are apart from each other as they are from the free list.
    if (!freeList.IsDisjoint(block, b.size)) {
        errorCode = DBE_READ;
        return;
    }
    // The first bytes of the payload are marked, the rest zeroed, so that deleted mail does not
    // linger in the file.
    const quint32 payload = b.size - 4;
    const quint32 marked = std::min<quint32>(b.length, 16);
    if (stream->IsMemory() && qint64(b.position) + payload <= stream->Size()) {
        auto *mem = static_cast<TMemoryStream *>(stream);
        mem->BeforeChange(b.position, payload);
        char *p = mem->Memory() + b.position; // in place
        std::memset(p, 0, 8);
        std::memset(p + 8, '0', marked);
        zeroUncached(p + 8 + marked, payload - 8 - marked);
    } else {
        // Through the stream, a piece at a time: nothing to allocate.
        char piece[4096];
        std::memset(piece, 0, sizeof piece);
        std::memset(piece + 8, '0', marked);
        Seek(b.position);
        for (quint32 done = 0; done < payload && !errorCode;) {
            const quint32 k = std::min<quint32>(payload - done, sizeof piece);
            Write(piece, k);
            if (done == 0)
                std::memset(piece, 0, 8 + marked);
            done += k;
        }
    }
    if (!errorCode && releaseBlock(block, b.size))
        freeListChanged();
    if (!links.empty())
        links.erase(b.position);
}

void TDBmanager::Free(quint32 position)
{
    if (errorCode || position == DB_NOPOS || position == root)
        return;
    FreeBlock b;
    if (!CheckFree(position, b))
        return;
    // The free list gets room for the entry before the first byte is scrubbed.
    try {
        freeList.Reserve(1);
    } catch (const std::bad_alloc &) {
        errorCode = DBE_NOMEMORY;
        return;
    }
    FreeChecked(b);
}

void TDBmanager::NameRecord(quint32 position)
{
    if (position == DB_NOPOS || position == root)
        return;
    // Only a data record is counted; a position past the image names nothing.
    char w[4];
    if (quint64(position) + 4 > quint64(stream->Size()) || !stream->Seek(position)
        || stream->Read(w, 4) != 4 || getU32(w) != 0)
        return;
    auto it = links.find(position);
    if (it == links.end())
        links.emplace(position, 2);
    else
        ++it->second;
}

void TDBmanager::UnnameRecord(quint32 position)
{
    const auto it = links.find(position);
    if (it != links.end() && --it->second < 2)
        links.erase(it);
}

void TDBmanager::ReleaseRecord(quint32 position)
{
    const auto it = links.find(position);
    if (it == links.end()) {
        Free(position);
    } else if (!errorCode && --it->second < 2) {
        links.erase(it);
    }
}

quint32 TDBmanager::KeysNaming(quint32 position) const
{
    const auto it = links.find(position);
    return it == links.end() ? 1 : it->second;
}

void TDBmanager::ReserveFreeEntries(qsizetype n)
{
    freeList.Reserve(size_t(std::max<qsizetype>(n, 0)));
}

bool TDBmanager::releaseBlock(quint32 block, quint32 size)
{
    if (size == 0)
        return true;
    if (quint64(block) + size >= end) {
        end = block;
        return WriteHeader();
    }
    freeList.Add(block, size);
    return errorCode == 0;
}

void TDBmanager::zlibFailure(int code, const char *msg, int result)
{
    errorCode = code;
    if (owner)
        owner->SetZlibFailure(msg ? AnsiString(msg) : AnsiString(), result);
}

bool TDBmanager::Compress(TDBbuffer &buffer)
{
    z_stream &zs = zlib->deflater;
    int r = Z_OK;
    if (!zlib->deflaterReady) {
        clearStream(zs);
        if (g_shortOfForTest == ShortOf::Deflate)
            zs.zalloc = [](voidpf, uInt, uInt) -> voidpf { return Z_NULL; };
        r = deflateInit_(&zs, Z_DEFAULT_COMPRESSION, kZlibVersion, int(sizeof(z_stream)));
        if (r != Z_OK) {
            zlibFailure(r == Z_MEM_ERROR ? DBE_NOMEMORY : DBE_COMPRESS, zs.msg, r);
            return false;
        }
        zlib->deflaterReady = true;
    } else {
        r = deflateReset(&zs);
        if (r != Z_OK) {
            zlibFailure(DBE_COMPRESS, zs.msg, r);
            return false;
        }
    }
    const quint32 inLength = buffer.length;
    // Room for the worst case, so that one call compresses the whole record.
    WipedBytes out;
    if (!out.reserveExactly(deflateBound(&zs, inLength))) {
        zlibFailure(DBE_NOMEMORY, "out of memory", Z_MEM_ERROR);
        return false;
    }
    zs.next_in = reinterpret_cast<Bytef *>(buffer.data);
    zs.avail_in = inLength;
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.room());
    r = deflate(&zs, Z_FINISH);
    out.grow(out.room() - zs.avail_out);
    if (zs.avail_in != 0 || r != Z_STREAM_END) {
        zlibFailure(DBE_COMPRESS, zs.msg, r);
        return false;
    }
    if (!out.giveTo(buffer)) {
        zlibFailure(DBE_NOMEMORY, "out of memory", Z_MEM_ERROR);
        return false;
    }
    buffer.ClearFlag(TDBbuffer::IsPlainFlag);
    return true;
}

bool TDBmanager::Decompress(TDBbuffer &buffer)
{
    TDBbuffer plain;
    if (!inflateInto(buffer.data, buffer.length, plain))
        return false;
    buffer.Adopt(plain.data, plain.length);
    plain.data = nullptr;
    plain.length = 0;
    buffer.SetFlag(TDBbuffer::IsPlainFlag);
    return true;
}

bool TDBmanager::DecompressAt(quint32 position, quint32 count, TDBbuffer &buffer)
{
    if (errorCode)
        return false;
    if (qint64(position) + count > ImageSize()) {
        errorCode = DBE_READ;
        return false;
    }
    if (stream->IsMemory()) {
        // Straight from the image, without a copy of the compressed bytes.
        const char *image = static_cast<TMemoryStream *>(stream)->Memory();
        return inflateInto(image + position, count, buffer);
    }
    TDBbuffer packed;
    if (!packed.SetSize(count)) {
        errorCode = DBE_NOMEMORY;
        return false;
    }
    if (count && !(Seek(position) && Read(packed.data, count)))
        return false;
    return inflateInto(packed.data, count, buffer);
}

bool TDBmanager::inflateInto(const char *bytes, quint32 count, TDBbuffer &buffer)
{
    z_stream &zs = zlib->inflater;
    int r = Z_OK;
    if (!zlib->inflaterReady) {
        clearStream(zs);
        r = inflateInit_(&zs, kZlibVersion, int(sizeof(z_stream)));
        if (r != Z_OK) {
            zlibFailure(r == Z_MEM_ERROR ? DBE_NOMEMORY : DBE_DECOMPRESS, zs.msg, r);
            return false;
        }
        zlib->inflaterReady = true;
    } else {
        r = inflateReset(&zs);
        if (r != Z_OK) {
            zlibFailure(DBE_DECOMPRESS, zs.msg, r);
            return false;
        }
    }
    // A first guess from the usual ratio of text; the output grows as far as the stream
    // inflates, within a bound no real record reaches.
    WipedBytes &out = zlib->inflated;
    struct Reset {
        WipedBytes &area;
        ~Reset() { area.reset(kKeptInflateArea); }
    } reset { out };
    const char *msg = nullptr;
    // Want of memory, and a record larger than the store writes, say nothing about the image.
    int failure = DBE_DECOMPRESS;
    const size_t limit = size_t(RecordLimit());
    if (!out.reserveExactly(
            std::clamp<size_t>(size_t(count) * 4, std::min(kKeptInflateArea / 4, limit), limit))) {
        zlibFailure(DBE_NOMEMORY, "out of memory", Z_MEM_ERROR);
        return false;
    }
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
    zs.avail_in = count;
    for (;;) {
        if (out.room() == 0) {
            if (out.size() >= limit) {
                r = Z_MEM_ERROR;
                msg = "record too large";
                failure = DBE_TOOLARGE;
                break;
            }
            if (!out.reserveExactly(std::min<size_t>(out.size() * 2, limit))) {
                r = Z_MEM_ERROR;
                msg = "out of memory";
                failure = DBE_NOMEMORY;
                break;
            }
        }
        const size_t room = out.room();
        zs.next_out = reinterpret_cast<Bytef *>(out.data() + out.size());
        zs.avail_out = uInt(room);
        r = inflate(&zs, Z_NO_FLUSH);
        out.grow(room - zs.avail_out);
        if (inflateStepEnds(r, failure, zs))
            break;
    }
    if (!msg)
        msg = zs.msg ? zs.msg : r == Z_DATA_ERROR ? "bytes after the end of the stream" : nullptr;
    if (r != Z_STREAM_END) {
        errorCode = failure;
        if (owner)
            owner->SetZlibFailure(msg ? AnsiString(msg) : AnsiString(), r);
        return false;
    }
    if (!buffer.SetData(out.data(), quint32(out.size()))) {
        zlibFailure(DBE_NOMEMORY, "out of memory", Z_MEM_ERROR);
        return false;
    }
    buffer.SetFlag(TDBbuffer::IsPlainFlag);
    return true;
}

TDBmanager::~TDBmanager() = default;

void TDBmanager::SetShortOfMemoryForTest(ShortOf what)
{
    g_shortOfForTest = what;
}

// ---------------------------------------------------------------------------------------------
// TDB

struct TDB::Walk {
    TDBbuffer *buffer = nullptr;
    bool flush = true;
    quint32 position = DB_NOPOS;
    AnsiString newName;
};

TDB::TDB(const AnsiString &fileName, bool inMemory, NoOpen)
    : fileName(fileName)
    , inMemory(inMemory)
{
}

TDB::TDB(const AnsiString &fileName, bool inMemory)
    : fileName(fileName)
    , inMemory(inMemory)
{
    // A want of memory refuses the open as a file that cannot be read does; the file is
    // untouched.
    try {
        TDB::Open();
    } catch (const std::bad_alloc &) {
        errorCode = DBE_NOMEMORY;
        ReportError(DBE_NOMEMORY);
    }
}

TDB::TDB(const AnsiString &fileName, TDBStream *s)
    : stream(s)
    , fileName(fileName)
{
    inMemory = s && s->IsMemory();
    // A want of memory refuses the open as a file that cannot be read does; the file is
    // untouched.
    try {
        TDB::Open();
    } catch (const std::bad_alloc &) {
        errorCode = DBE_NOMEMORY;
        ReportError(DBE_NOMEMORY);
    }
}

TDB::~TDB()
{
    if (modified && !damaged)
        TDB::Save(fileName);
    else if (stream && !stream->IsMemory() && !damaged)
        WriteDirectories();
    destroyTree();
}

void TDB::destroyTree()
{
    for (TDBindex *&level : levels) {
        delete level;
        level = nullptr;
    }
    manager.reset();
}

bool TDB::Open()
{
    if (!stream) {
        if (inMemory) {
            auto mem = std::make_unique<TMemoryStream>();
            if (!fileName.isEmpty()) {
                const int fd = ::open(fileName.constData(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    AnsiString error;
                    struct stat st;
                    bool ok = ::fstat(fd, &st) == 0;
                    if (!ok)
                        error = fileName + ": " + AnsiString(std::strerror(errno));
                    else if (std::unique_ptr<TMemoryStream> ahead = takePreloadedImage(st))
                        mem = std::move(ahead);
                    else
                        ok = readImage(fd, st, fileName, *mem, error);
                    ::close(fd);
                    if (!ok) {
                        exceptionMessage = error;
                        errorCode = DBE_READEXCEPTION;
                        ReportError(DBE_READEXCEPTION);
                        return false;
                    }
                } else if (errno != ENOENT) {
                    exceptionMessage = fileName + ": " + AnsiString(std::strerror(errno));
                    errorCode = DBE_READEXCEPTION;
                    ReportError(DBE_READEXCEPTION);
                    return false;
                }
            }
            stream = std::move(mem);
        } else {
            auto file = std::make_unique<TFileStream>();
            AnsiString error;
            if (!file->Open(fileName, error)) {
                exceptionMessage = error;
                errorCode = DBE_READEXCEPTION;
                ReportError(DBE_READEXCEPTION);
                return false;
            }
            stream = std::move(file);
        }
    }
    attachManager();
    opened = true;
    return true;
}

void TDB::attachManager()
{
    // A want of memory while the image is checked and its root read refuses the open, as
    // any other failure does; the image is not damaged by it.
    try {
        if (readOnlyImage)
            manager = std::make_unique<TDBmanager>(
                this, fileName, stream.get(), TDBmanager::ReadOnlyImage {});
        else
            manager = std::make_unique<TDBmanager>(this, fileName, stream.get());
        manager->SetDeferredFreeList(true);
        if (manager->errorCode == 0) {
            levels[0] = new TDBindex(manager.get(), nullptr, AnsiString());
            modified = false;
        }
    } catch (const std::bad_alloc &) {
        if (!manager) {
            errorCode = DBE_NOMEMORY;
            ReportError(errorCode);
            return;
        }
        manager->errorCode = DBE_NOMEMORY;
    }
    if (manager->errorCode != 0) {
        // A root directory that cannot be read leaves the store unusable, as a bad header does.
        delete levels[0];
        levels[0] = nullptr;
        errorCode = manager->errorCode;
        if (!noteDamage(errorCode, AnsiString()))
            ReportError(errorCode);
    }
}

bool TDB::Save(const AnsiString &name)
{
    AnsiString target = name.isEmpty() ? fileName : name;
    if (target.isEmpty())
        return true;
    if (!stream || !stream->IsMemory())
        return true;
    if (target != fileName)
        fileName = target;
    return saveImage(target);
}

bool TDB::finishImage()
{
    auto *mem = static_cast<TMemoryStream *>(stream.get());
    if (!writeDirectories(true)) {
        exceptionMessage = manager && manager->errorCode == DBE_NOMEMORY
            ? "there isn't enough memory to write its directories"
            : "its directories could not be written";
        return false;
    }
    // What lies past the free list is no part of the database: old free lists and the tail of
    // a shrunk data area. It leaves as zeros.
    if (manager && manager->errorCode == 0 && levels[0]) {
        const qint64 tail = qint64(manager->GetEnd()) + 4 + 8 * qint64(manager->FreeList().Count());
        if (tail < mem->Size()) {
            mem->BeforeChange(tail, mem->Size() - tail);
            wipe(mem->Memory() + tail, size_t(mem->Size() - tail));
        }
    }
    return true;
}

bool TDB::saveImage(const AnsiString &name)
{
    auto *mem = static_cast<TMemoryStream *>(stream.get());
    // More writes would only spread the damage over the file the image came from.
    if (damaged) {
        exceptionMessage = "the database is damaged: " + fileName + " is not written over";
        return false;
    }
    if (!finishImage())
        return false;
    AnsiString error;
    if (!WriteFileAtomic(name, mem->RawView(), &error)) {
        exceptionMessage = error;
        return false;
    }
    modified = false;
    return true;
}

TDBStream *TDB::GetStream() const
{
    // Writing pending directories changes no content, only where it lies in the image.
    const_cast<TDB *>(this)->WriteDirectories();
    return stream.get();
}

TDBindex *TDB::GetIndex(int level) const
{
    if (level < 0 || level >= DB_MAXLEVELS)
        return nullptr;
    const_cast<TDB *>(this)->WriteDirectories();
    return levels[level];
}

bool TDB::WriteDirectories()
{
    return writeDirectories(false);
}

bool TDB::writeDirectories(bool quietAboutMemory)
{
    if (!manager || !levels[0])
        return true;
    // An error left pending by the last operation stays pending for its caller.
    const int pending = manager->errorCode;
    manager->errorCode = 0;
    try {
        levels[0]->writeChanged();
        manager->WriteFreeListIfChanged();
    } catch (const std::bad_alloc &) {
        // What was written stays; the directories still changed are written by the next call.
        manager->errorCode = DBE_NOMEMORY;
    }
    if (manager->errorCode) {
        noteDamage(manager->errorCode, AnsiString());
        if (manager->errorCode != DBE_NOMEMORY || !quietAboutMemory) {
            // Writing the directories is a change of the image, never a read of it.
            const QScopedValueRollback<bool> changing(errorChanging, true);
            ReportError(manager->errorCode);
        }
        return false;
    }
    manager->errorCode = pending;
    return true;
}

AnsiString TDB::GetPathPart(const AnsiString &path, int n)
{
    qsizetype start = 0;
    for (int i = 0; i < n; ++i) {
        const qsizetype sep = path.indexOf(DB_SEPARATOR, start);
        if (sep < 0)
            return AnsiString();
        start = sep + 1;
    }
    const qsizetype sep = path.indexOf(DB_SEPARATOR, start);
    return sep < 0 ? path.mid(start) : path.mid(start, sep - start);
}

bool TDB::splitPath(const AnsiString &path, QList<AnsiString> &parts)
{
    parts.clear();
    qsizetype start = 0;
    for (;;) {
        const qsizetype sep = path.indexOf(DB_SEPARATOR, start);
        const AnsiString part = sep < 0 ? path.mid(start) : path.mid(start, sep - start);
        if (part.isEmpty())
            break;
        if (parts.size() == DB_MAXLEVELS)
            return false; // deeper than the level table
        for (char c : part)
            if (c == '\r' || c == '\n' || c == '\0')
                return false; // would break the directory's name list
        parts.append(part);
        if (sep < 0)
            break;
        start = sep + 1;
    }
    // An empty first component names no directory.
    return !parts.isEmpty();
}

bool TDB::walk(Op op, const AnsiString &path, Walk &w)
{
    if (!manager || !levels[0]) {
        errorCode = errorCode ? errorCode : DBE_INIT;
        return false;
    }
    if (op == Op::GetPosition || op == Op::Link) {
        if (manager->errorCode)
            return false;
    } else {
        manager->errorCode = 0;
    }
    const bool changes
        = op == Op::Write || op == Op::Unlink || op == Op::Link || op == Op::RenameKey;

    // Directories on the path come from the tree kept in memory; a missing one is made new and
    // joins its parent only when the operation changes it.
    std::unique_ptr<TDBindex> fresh[DB_MAXLEVELS];
    // Memory that runs out refuses the operation, however deep in it (a directory's keys, a
    // name): what it had done stays as a failed step leaves it.
    try {
        if (!walkSteps(op, path, w, fresh))
            return false;
    } catch (const std::bad_alloc &) {
        manager->errorCode = DBE_NOMEMORY;
    }
    for (int i = 1; i < DB_MAXLEVELS; ++i) {
        levels[i] = nullptr;
        if (fresh[i] && fresh[i]->owned)
            fresh[i].release(); // its parent holds it now
    }
    // A step that fails on the image's own bytes means the image is damaged.
    errorPath = path;
    noteDamage(manager->errorCode, path);
    if (changes) {
        SetModified(true);
        // A store on a file keeps the file current after every operation.
        if (!stream->IsMemory() && manager->errorCode == 0 && !damaged)
            WriteDirectories();
    }
    errorChanging = changes;
    if (manager->errorCode)
        ReportError(manager->errorCode);
    errorPath.clear();
    errorChanging = false;
    return manager->errorCode == 0;
}

bool TDB::walkSteps(
    Op op, const AnsiString &path, Walk &w, std::unique_ptr<TDBindex> (&fresh)[DB_MAXLEVELS])
{
    QList<AnsiString> parts;
    if (!splitPath(path, parts)) {
        manager->errorCode = DBE_BADPATH;
        ReportError(DBE_BADPATH);
        return false;
    }
    int level = 0;
    for (; level + 1 < parts.size(); ++level) {
        levels[level + 1] = levels[level]->child(parts[level], fresh[level + 1]);
        if (!levels[level + 1] || manager->errorCode)
            break;
    }
    if (!manager->errorCode) {
        TDBindex *dir = levels[level];
        const AnsiString &key = parts.last();
        const int i = dir->find(key);
        switch (op) {
        case Op::Read:
            if (i >= 0 && (dir->readsFromMemory(i) || dir->recordWordAt(i, 1) > 0))
                dir->readRecordAt(i, w.buffer);
            break;
        case Op::Write: {
            const quint32 before = i >= 0 ? dir->entries[size_t(i)].position : DB_NOPOS;
            dir->reserveMarks();
            try {
                dir->writeRecordAt(i, key, w.buffer, false);
            } catch (const std::bad_alloc &) {
                manager->errorCode = DBE_NOMEMORY;
            }
            if (manager->errorCode) {
                const int j = dir->find(key);
                if (i < 0 && j >= 0 && dir->entries[size_t(j)].position == DB_NOPOS) {
                    dir->removeAt(j); // a key this write added but could not give a record
                    break;
                }
                if (i < 0 && j < 0)
                    break; // refused before it added the key
                if (i >= 0 && j == i && dir->entries[size_t(j)].position == before)
                    break; // failed before it changed anything
            }
            dir->markChanged();
            break;
        }
        case Op::Unlink:
            if (i < 0) {
                manager->errorCode = DBE_NOKEY;
            } else {
                dir->reserveMarks();
                // The key's record stays where it is: another key may name it, or a pack takes it.
                if (!dir->entries[size_t(i)].child)
                    manager->UnnameRecord(dir->entries[size_t(i)].position);
                dir->removeAt(i);
                dir->markChanged();
            }
            break;
        case Op::Link: {
            // The key's former record is not freed; one more key names the new one (first, so
            // that a link onto the record the key names already counts it once).
            const quint32 before = i >= 0 && !dir->entries[size_t(i)].child
                ? dir->entries[size_t(i)].position
                : DB_NOPOS;
            dir->reserveMarks();
            if (i < 0)
                dir->reserveKey(key);
            if (before != w.position) {
                manager->NameRecord(w.position);
                manager->UnnameRecord(before);
            }
            dir->SetPosition(key, w.position);
            dir->markChanged();
            break;
        }
        case Op::GetPosition:
            if (i >= 0)
                dir->writeChild(i);
            w.position = dir->GetPosition(key);
            break;
        case Op::RenameKey:
            if (i < 0) {
                manager->errorCode = DBE_NOKEY;
            } else {
                dir->reserveMarks();
                dir->renameAt(i, w.newName);
                dir->markChanged();
            }
            break;
        }
    }
    return true;
}

bool TDB::Read(const AnsiString &path, TDBbuffer &buffer)
{
    Walk w;
    w.buffer = &buffer;
    return walk(Op::Read, path, w);
}

bool TDB::Write(const AnsiString &path, TDBbuffer *buffer, bool flush)
{
    Walk w;
    w.buffer = buffer;
    w.flush = flush;
    return walk(Op::Write, path, w);
}

bool TDB::ReadStrings(const AnsiString &path, StringList &lines)
{
    TDBbuffer b;
    if (!Read(path, b))
        return false;
    const char *text = b.data ? b.data : "";
    qsizetype length = qsizetype(b.length);
    // A directory's names end at a NUL (its positions follow). A data record is text as the
    // user gave it: a zero byte inside it is one of its characters, not its end (a message or
    // draft pasted with one would otherwise lose all that follows).
    if (b.flags & TDBbuffer::IsIndexFlag) {
        const char *nul = static_cast<const char *>(std::memchr(text, 0, b.length));
        if (nul)
            length = nul - text;
    }
    // The lines are copies: the text itself is read in place, and wiped with the buffer.
    lines.SetText(AnsiString::fromRawData(text, length));
    return true;
}

bool TDB::WriteStrings(const AnsiString &path, const StringList *lines)
{
    if (!lines)
        return Write(path, nullptr, true);
    // The text is made in the record buffer itself, which is wiped when it is released.
    TDBbuffer b;
    if (!manager || !levels[0])
        return Write(path, &b, true); // reports the unusable store
    quint64 size = 0;
    for (const AnsiString &line : *lines)
        size += quint64(line.size()) + 2;
    // A text larger than a record may be is refused as such, before memory is asked for it;
    // one that fits but finds no memory is a want of memory. Neither is a write error.
    if (size >= 0xFFFFFFFFu || size > TDBmanager::RecordLimit())
        return refuseWrite(path, DBE_TOOLARGE);
    char *area = new (std::nothrow) char[size + 1];
    if (!area)
        return refuseWrite(path, DBE_NOMEMORY);
    char *w = area;
    for (const AnsiString &line : *lines) {
        if (!line.isEmpty())
            std::memcpy(w, line.constData(), size_t(line.size()));
        w += line.size();
        *w++ = '\r';
        *w++ = '\n';
    }
    *w = 0;
    b.Adopt(area, quint32(size));
    return Write(path, &b, true);
}

bool TDB::WriteText(const AnsiString &path, const AnsiString &text)
{
    TDBbuffer b;
    if (!manager || !levels[0])
        return Write(path, &b, true); // reports the unusable store
    const quint64 size = quint64(text.size());
    if (size >= 0xFFFFFFFFu || size > TDBmanager::RecordLimit())
        return refuseWrite(path, DBE_TOOLARGE);
    char *area = new (std::nothrow) char[size + 1];
    if (!area)
        return refuseWrite(path, DBE_NOMEMORY);
    if (size)
        std::memcpy(area, text.constData(), size_t(size));
    area[size] = 0;
    b.Adopt(area, quint32(size));
    return Write(path, &b, true);
}

bool TDB::WriteData(const AnsiString &path, const char *bytes, quint32 length, bool flush)
{
    if (!bytes)
        return false;
    TDBbuffer b(bytes, length);
    // A copy that found no memory must not be stored as an empty record.
    if (!b.data && manager && levels[0])
        return refuseWrite(path, DBE_NOMEMORY);
    return Write(path, &b, flush);
}

bool TDB::refuseWrite(const AnsiString &path, int code)
{
    manager->errorCode = code;
    errorPath = path;
    errorChanging = true;
    ReportError(code);
    errorPath.clear();
    errorChanging = false;
    return false;
}

bool TDB::Delete(const AnsiString &path)
{
    return Write(path, nullptr, true);
}

bool TDB::GetPosition(const AnsiString &path, quint32 &position)
{
    position = 0;
    Walk w;
    if (!walk(Op::GetPosition, path, w))
        return false;
    position = w.position;
    return true;
}

bool TDB::Exists(const AnsiString &path)
{
    quint32 p = 0;
    return GetPosition(path, p) && qint32(p) > 0;
}

bool TDB::Link(const AnsiString &path, quint32 position)
{
    Walk w;
    w.position = position;
    return walk(Op::Link, path, w);
}

bool TDB::Unlink(const AnsiString &path)
{
    Walk w;
    return walk(Op::Unlink, path, w);
}

bool TDB::RenameKey(const AnsiString &path, const AnsiString &newName)
{
    if (newName.isEmpty() || newName.contains('\r') || newName.contains('\n')
        || newName.contains('\0') || newName.contains(DB_SEPARATOR)) {
        if (manager)
            manager->errorCode = DBE_BADPATH;
        SetModified(true);
        ReportError(DBE_BADPATH);
        return false;
    }
    Walk w;
    w.newName = newName;
    return walk(Op::RenameKey, path, w);
}

bool TDB::Move(const AnsiString &fromPath, const AnsiString &toPath)
{
    if (!manager)
        return false;
    manager->errorCode = 0;
    QList<AnsiString> from, to;
    if (splitPath(fromPath, from) && splitPath(toPath, to) && from.size() == to.size()) {
        bool same = true;
        for (int i = 0; i < from.size() && same; ++i)
            same = AnsiSameText(from[i], to[i]);
        if (same)
            return true; // moving a key onto itself must not lose its record
    }
    quint32 position = 0;
    if (!GetPosition(fromPath, position))
        return false;
    if (position == DB_NOPOS) {
        manager->errorCode = DBE_NOKEY;
        ReportError(DBE_NOKEY);
        return false;
    }
    return Link(toPath, position) && Unlink(fromPath);
}

bool TDB::IsDamageCode(int code)
{
    return code == DBE_READ || code == DBE_SEEK || code == DBE_DECOMPRESS
        || code == DBE_FREELISTREAD;
}

bool TDB::noteDamage(int code, const AnsiString &what)
{
    if (damaged || !IsDamageCode(code))
        return false;
    damaged = true;
    damagedPath = what;
    if (Damaged(what))
        damageSaid = true;
    else
        ReportError(code);
    return true;
}

AnsiString ReadablePath(const AnsiString &path)
{
    AnsiString out;
    for (char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += c == DB_SEPARATOR ? '/' : (u < 0x20 || u == 0x7F) ? '?' : c;
    }
    return out;
}

void TDB::ReportError(int code)
{
    // A damaged image has been reported once, with what happens next; every later failure
    // follows from it.
    if (damaged && damageSaid)
        return;
    damageSaid = damaged;
    // Where memory is short even for the words, the code stays for the caller to act on.
    try {
        AnsiString text;
        switch (code) {
        case 1:
            text = " Database write error!   ";
            break;
        case 2:
            text = " Database write exception!   \n " + exceptionMessage;
            break;
        case 3:
            text = " Database read error!   ";
            break;
        case 4:
            text = " Database read exception!   \n " + exceptionMessage;
            break;
        case 5:
            text = " Database seek error!   ";
            break;
        case 6:
            text = " Database seek exception!   \n " + exceptionMessage;
            break;
        case 7:
            text = " Database initialization error!   ";
            break;
        case 8:
            text = " Database freelist write error!   ";
            break;
        case 9:
            text = " Database freelist read error!   ";
            break;
        case 10:
            text = " Database decompression error!   \n " + zlibMessage;
            break;
        case 11:
            text = " Database compression error!   \n " + zlibMessage;
            break;
        case 12:
            return; // the " FATAL ERROR " box has said it already
        case DBE_NOMEMORY:
            text
                = (errorPath.isEmpty() ? AnsiString(errorChanging
                           ? " There isn't enough memory to write the database's directories"
                           : " There isn't enough memory to read the database")
                                       : (errorChanging ? " There isn't enough memory to store "
                                                        : " There isn't enough memory to read ")
                              + AnsiString("the database record '") + ReadablePath(errorPath) + "'")
                + "!   \n The database itself is not damaged: I leave its file as it is.   ";
            break;
        case DBE_TOOLARGE:
            text = " The database record '" + ReadablePath(errorPath)
                + "' is too large: a record may hold at most "
                + AnsiString::number(TDBmanager::RecordLimit() >> 20) + " MB!   ";
            break;
        default:
            text = " Unknown database error!   ";
            break;
        }
        ShowCaptionBox(nullptr, text, "DB Error", mtError, mbOK);
    } catch (const std::bad_alloc &) {
    }
}

bool DestroyDB(TDB *db)
{
    delete db;
    return true;
}

DatabaseFileState CheckDatabaseFile(const AnsiString &fileName)
{
    const int fd = ::open(fileName.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return DatabaseFileState::NoImage;
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    const auto readAt = [fd](void *to, size_t n, qint64 at) {
        size_t done = 0;
        while (done < n) {
            const ssize_t r
                = ::pread(fd, static_cast<char *>(to) + done, n - done, at + qint64(done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            done += size_t(r);
        }
        return done == n;
    };
    char head[DB_HEADERSIZE] = {};
    if (!readAt(head, sizeof kSignature, 0)
        || std::memcmp(head, kSignature, sizeof kSignature) != 0)
        return DatabaseFileState::NoImage;
    // What every open reads first: the header, and the free list where the end field says.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !readAt(head, sizeof head, 0))
        return DatabaseFileState::Damaged;
    const quint32 root = getU32(head + 11), end = getU32(head + 15);
    char count[4];
    if (!headerFits(root, end) || !readAt(count, 4, end))
        return DatabaseFileState::Damaged;
    const quint32 n = getU32(count);
    if (qint64(n) * 8 > qint64(st.st_size) - qint64(end) - 4)
        return DatabaseFileState::Damaged;
    std::vector<char> raw(size_t(n) * 8);
    if (n && !readAt(raw.data(), raw.size(), qint64(end) + 4))
        return DatabaseFileState::Damaged;
    return freeListFits(raw.data(), n, end, nullptr) ? DatabaseFileState::Whole
                                                     : DatabaseFileState::Damaged;
}
