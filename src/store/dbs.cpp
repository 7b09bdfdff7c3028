#include "dbs.h"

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
#include <vector>

namespace {

const unsigned char kSignature[9] = { 'V', 'N', 0x02, 0x05, 0x01, 0x07, 0x0C, 0x19, 0xD8 };

// The version text the format's records were always compressed with; zlib checks only that
// the major version matches.
const char kZlibVersion[] = "1.2.4";

// No record is written or inflated beyond this: reading one back must not exhaust memory.
constexpr quint64 kMaxInflated = quint64(1) << 28;
quint64 g_recordLimitForTest = 0;
TDBmanager::ShortOf g_shortOfForTest = TDBmanager::ShortOf::Nothing;
// The largest inflate area kept between records.
constexpr size_t kKeptInflateArea = size_t(1) << 20;

// Images are addressed with 32-bit positions.
constexpr qint64 kMaxImage = qint64(0xFFFFFFFFu);

// Images from this size on grow inside address space set aside for them.
constexpr qint64 kLargeImage = qint64(2) << 20;

qint64 systemPage()
{
    static const qint64 page = std::max<long>(::sysconf(_SC_PAGESIZE), 4096);
    return page;
}

// The step in which a large image grows, and to which its address space is aligned: the huge
// page size the system gives (transparent huge pages), or its page size where it gives none or
// one too large for the step of an image (hundreds of megabytes on some systems).
qint64 hugePage()
{
    static const qint64 step = [] {
        const qint64 page = systemPage();
        long long huge = 0;
        if (FILE *f = std::fopen("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", "re")) {
            if (std::fscanf(f, "%lld", &huge) != 1)
                huge = 0;
            std::fclose(f);
        }
        if (huge < page || (huge & (huge - 1)) != 0 || huge > (qint64(32) << 20))
            return page;
        return qint64(huge);
    }();
    return step;
}

// Whether a large image's pages come as huge pages: the system has them and gives them on
// request (the image asks for them), not only where it was told never to.
bool hugePagesGiven()
{
    static const bool given = [] {
        if (hugePage() <= systemPage())
            return false;
        char setting[128] = {};
        FILE *f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
        if (!f)
            return false;
        const bool read = std::fgets(setting, sizeof setting, f) != nullptr;
        std::fclose(f);
        return read
            && (std::strstr(setting, "[always]") != nullptr
                || std::strstr(setting, "[madvise]") != nullptr);
    }();
    return given;
}

// The address space a large image reserves: room for the largest image (tests set less).
qint64 g_reservationForTest = 0;
qint64 reservationSpan()
{
    return g_reservationForTest > 0 ? g_reservationForTest : kMaxImage + 1;
}
// Work over a large image (reading it from its file, wiping it) is shared among up to this many
// workers, each given at least kStretch bytes: the system's part of it (zeroing fresh pages,
// copying from the file cache) goes faster spread over processors. Each further thread that maps
// pages of the image makes every change of the process's page tables cost more (the system tells
// each processor its threads run on, the toolkit's loading of its libraries included). With huge
// pages, a few hundred times fewer mappings, two workers read 50 MB in about 11 ms of processor
// time and six or eight in 25-75 ms, no sooner; start-up, whose first window waits for the read
// under load, came to 1.7x the bare Qt program at a load of 40 with two against 2.0x with six
// (one alone finishes too late there). Page by page, eight still read it faster than fewer.
constexpr int kMostWorkers = 8;
constexpr qint64 kStretch = qint64(8) << 20;
constexpr int kMostHugeWorkers = 4;
constexpr qint64 kHugeStretch = qint64(24) << 20;
// The pages of room made ready behind a writer come in this many bytes at a time.
constexpr qint64 kReadyPiece = qint64(4) << 20;

// Runs work(from, to) over [0, size) in stretches of whole huge pages, one per worker thread,
// this thread taking the first; returns when all are done. Where a thread cannot start, this one
// does the rest itself. work must not throw.
// Tests: stretches of this many bytes, as many as the size needs (0: as the processors give).
std::atomic<qint64> g_stretchForTest { 0 };

template <class Work> void shareOut(qint64 size, Work work)
{
    static const bool huge = hugePagesGiven();
    static const int most = int(std::clamp<unsigned>(
        std::thread::hardware_concurrency(), 1, huge ? kMostHugeWorkers : kMostWorkers));
    int workers = int(std::clamp<qint64>(size / (huge ? kHugeStretch : kStretch), 1, most));
    const qint64 step = hugePage();
    qint64 stretch = (size / workers + step - 1) / step * step;
    if (const qint64 forTest = g_stretchForTest.load(); forTest > 0) {
        stretch = forTest;
        workers = int(std::clamp<qint64>((size + forTest - 1) / forTest, 1, 64));
    }
    // The workers start together once all are made: making a thread maps its stack, which waits
    // for every page fault the workers already running are in, and they for it.
    std::vector<std::thread> threads;
    std::atomic<bool> go { false };
    qint64 rest = size; // from where no thread could be made: this one does it as well
    for (int i = 1; i < workers && i * stretch < size; ++i) {
        const qint64 from = i * stretch, to = std::min(from + stretch, size);
        try {
            threads.emplace_back([&work, &go, from, to] {
                go.wait(false);
                work(from, to);
            });
        } catch (...) {
            rest = from;
            break;
        }
    }
    go.store(true);
    go.notify_all();
    work(0, std::min(stretch, size));
    if (rest < size)
        work(rest, size);
    for (std::thread &t : threads)
        t.join();
}

void wipe(void *p, size_t n)
{
    if (p && n)
        explicit_bzero(p, n);
}

// Wipes what lies in [p, p + n) in pages that hold anything. A page never written is backed by
// nothing: zeros written to it would only make the system give it memory (an image sized for
// gigabytes that received a few bytes would touch them all).
void wipeWritten(char *p, size_t n)
{
    const size_t page = size_t(systemPage());
    const quintptr first = reinterpret_cast<quintptr>(p) & ~quintptr(page - 1);
    const quintptr last = reinterpret_cast<quintptr>(p) + n;
    // Which pages are in memory, asked for a stretch at a time.
    unsigned char resident[1024];
    quintptr run = 0; // start of the pages in memory not wiped yet
    const auto flush = [&](quintptr upTo) {
        if (run) {
            const quintptr from = std::max(run, reinterpret_cast<quintptr>(p));
            const quintptr to = std::min(upTo, last);
            if (to > from)
                wipe(reinterpret_cast<char *>(from), size_t(to - from));
        }
        run = 0;
    };
    for (quintptr at = first; at < last;) {
        const size_t pages = std::min<size_t>(sizeof resident, (last - at + page - 1) / page);
        if (::mincore(reinterpret_cast<void *>(at), pages * page, resident) != 0)
            std::memset(resident, 1, pages); // unknown: wiped
        for (size_t i = 0; i < pages; ++i, at += page) {
            if (resident[i] & 1) {
                if (!run)
                    run = at;
            } else {
                flush(at);
            }
        }
    }
    flush(last);
}

// Address space of n bytes (a multiple of the huge page size) aligned to a huge page, mapped for
// no access and backed by nothing until parts of it are mapped again; null when there is none.
char *reserveAligned(qint64 n)
{
    const qint64 huge = hugePage();
    if (quint64(n) + quint64(huge) > quint64(std::numeric_limits<size_t>::max()))
        return nullptr;
    void *area = ::mmap(
        nullptr, size_t(n + huge), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<quintptr>(area);
    const quintptr base = (start + quintptr(huge) - 1) & ~quintptr(huge - 1);
    if (base > start)
        ::munmap(area, size_t(base - start));
    const quintptr end = base + quintptr(n), areaEnd = start + quintptr(n + huge);
    if (areaEnd > end)
        ::munmap(reinterpret_cast<void *>(end), size_t(areaEnd - end));
    return reinterpret_cast<char *>(base);
}

// Zeros n bytes without reading them into the cache first (a freed record deep in a large
// image is rarely there, and is not read again soon).
void zeroUncached(char *p, size_t n)
{
#if defined(__SSE2__)
    while (n && (reinterpret_cast<quintptr>(p) & 15)) {
        *p++ = 0;
        --n;
    }
    const __m128i zero = _mm_setzero_si128();
    for (; n >= 16; p += 16, n -= 16)
        _mm_stream_si128(reinterpret_cast<__m128i *>(p), zero);
    _mm_sfence();
#endif
    std::memset(p, 0, n);
}

// A growable byte area that wipes whatever it gives up.
class WipedBytes {
public:
    ~WipedBytes() { release(); }
    bool append(const char *p, size_t n)
    {
        if (!reserve(m_size + n))
            return false;
        if (n)
            std::memcpy(m_data + m_size, p, n);
        m_size += n;
        return true;
    }
    // Room for n bytes and the closing 0 byte, kept on growth.
    bool reserve(size_t n)
    {
        if (n + 1 <= m_capacity)
            return true;
        size_t cap = std::max<size_t>(m_capacity * 2, 256);
        while (cap < n + 1)
            cap *= 2;
        return reserveExactly(cap - 1);
    }
    bool reserveExactly(size_t n)
    {
        if (n + 1 <= m_capacity)
            return true;
        char *fresh = new (std::nothrow) char[n + 1];
        if (!fresh)
            return false;
        if (m_size)
            std::memcpy(fresh, m_data, m_size);
        release();
        m_data = fresh;
        m_capacity = n + 1;
        return true;
    }
    char *data() { return m_data; }
    size_t size() const { return m_size; }
    // Bytes that may be filled past size (the closing 0 byte excluded).
    size_t room() const { return m_capacity ? m_capacity - 1 - m_size : 0; }
    void grow(size_t n) { m_size += n; }
    // Wipes the bytes and keeps the area for the next use (releases it when larger than keep).
    void reset(size_t keep)
    {
        if (m_capacity > keep) {
            release();
            m_capacity = 0;
        } else if (m_data) {
            wipe(m_data, m_size);
        }
        m_size = 0;
    }
    // Hands the bytes (with a closing 0 byte) to a record buffer.
    bool giveTo(TDBbuffer &b)
    {
        if (!reserve(m_size))
            return false;
        m_data[m_size] = 0;
        b.Adopt(m_data, quint32(m_size));
        m_data = nullptr;
        m_size = m_capacity = 0;
        return true;
    }

private:
    void release()
    {
        if (m_data) {
            wipe(m_data, m_capacity);
            delete[] m_data;
        }
        m_data = nullptr;
    }
    char *m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

void putU32(char *p, quint32 v)
{
    p[0] = char(v & 0xFF);
    p[1] = char((v >> 8) & 0xFF);
    p[2] = char((v >> 16) & 0xFF);
    p[3] = char((v >> 24) & 0xFF);
}

quint32 getU32(const char *p)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
    return quint32(u[0]) | (quint32(u[1]) << 8) | (quint32(u[2]) << 16) | (quint32(u[3]) << 24);
}

// The root cell must lie inside the data area.
bool headerFits(quint32 root, quint32 end)
{
    return end >= DB_HEADERSIZE
        && (root == DB_NOPOS || (root >= DB_HEADERSIZE + 4 && quint64(root) + 4 <= end));
}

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

// A z_stream cleared, to be initialised with the store's allocator.
void clearStream(z_stream &zs)
{
    std::memset(&zs, 0, sizeof zs);
    zs.zalloc = zlibAlloc;
    zs.zfree = zlibFree;
}

// The one rule for the size of a directory block: exactly its header (size, flags, L), its
// names' compressed stream and one position per name. The open's check, the load of a
// directory, a free and the walk that frees a directory's contents all judge a directory here:
// a block larger than that would have its positions read from the wrong place, each key then
// reading a neighbour's record.
bool directoryBlockFits(quint64 blockSize, quint32 length, quint64 names)
{
    return blockSize == 12 + quint64(length) + 4 * names;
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

// Counts the names of a directory's text as load splits them (lines ended by CR, LF or CR LF,
// up to the first NUL), fed piece by piece as its stream inflates.
class NameCounter {
public:
    void feed(const char *p, size_t n)
    {
        for (size_t i = 0; i < n && !m_ended; ++i) {
            const char c = p[i];
            if (c == 0) {
                m_ended = true;
                break;
            }
            if (m_afterCR && c == '\n') {
                m_afterCR = false;
                continue;
            }
            m_afterCR = false;
            if (c == '\r' || c == '\n') {
                if (!m_inLine)
                    ++m_names; // an empty line
                m_inLine = false;
                m_afterCR = c == '\r';
            } else if (!m_inLine) {
                ++m_names;
                m_inLine = true;
            }
        }
    }
    quint64 names() const { return m_names; }

private:
    quint64 m_names = 0;
    bool m_inLine = false;
    bool m_afterCR = false;
    bool m_ended = false;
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

// A chain of blocks, each leading to the next, in one stretch of an image. At each of its blocks
// the chain has passed every free entry that starts before it, as the walk from the start of the
// data area has where it is whole.
struct BlockTrail {
    quint64 from = 0, to = 0; // the stretch
    std::vector<quint32> blocks; // where the chain's blocks in use start, in order
    std::vector<quint32> directories; // those of them that hold directories
    quint64 exit = 0; // where the chain was left: past the stretch, or short of a header it lacks
    int exitNext = 0; // the first free entry not passed there
};

// How far into its stretch a reading worker looks for a block to start a chain from.
constexpr quint64 kTrailSearch = 64 << 10;
// How many blocks a worker follows from places that turned out to be no block before it gives up.
constexpr int kTrailFalseSteps = 1 << 16;

// A reading worker's search for the chain of blocks through its stretch, followed as far as the
// bytes read so far allow, while they are still in the processor's cache. A worker cannot know
// where in its stretch a block starts: it follows a chain from the first place near the start
// that leads on, block by block, through the rest of the stretch. A wrong start is almost always
// found out within a block or two.
class TrailSearch {
public:
    TrailSearch(const TDBblockTrails &about, quint64 from, quint64 to);
    // The stretch's bytes up to avail are in the image.
    void advance(const char *image, quint64 imageSize, quint64 avail);
    bool found() const { return m_state == State::Found; }
    BlockTrail &trail() { return m_trail; }

private:
    enum class State { Searching, Following, Found, Failed };
    const TDBblockTrails &m_about;
    BlockTrail m_trail;
    State m_state = State::Searching;
    quint64 m_start; // where the chain followed now starts, or the next place to try
    int m_startNext = 0; // the first free entry at or past m_start
    quint64 m_at = 0;
    int m_next = 0;
    int m_steps = 0; // blocks followed from m_start
    int m_falseSteps = 0;
};

// How many lines StringList::SetText would make of the text, without making them: split at CR,
// LF or CR LF; a final line end adds no empty line.
qint64 countLines(const char *p, const char *end)
{
    qint64 n = 0;
    while (p < end) {
        ++n;
        while (p < end && *p != '\r' && *p != '\n')
            ++p;
        if (p < end && *p == '\r')
            ++p;
        if (p < end && *p == '\n')
            ++p;
    }
    return n;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Streams

namespace {

// What a reading keeps of the bytes about to change, in areas of this size: the fewer bytes a
// change makes the stream keep, the smaller the areas; the fewer times a reader must wait for
// the stream, the larger.
constexpr qint64 kKeptArea = qint64(1) << 20;

} // namespace

// What a reading and its stream share. Everything here is guarded by the mutex, and so are the
// stream's bytes and their place while a change may move them.
struct TMemoryStream::Frozen {
    std::mutex mutex;
    // The stream read; none once the reading needs nothing more of it.
    const TMemoryStream *stream = nullptr;
    qint64 size = 0;
    // Reads go forward: the areas before this one are passed, and need no keeping.
    qint64 next = 0;
    // Areas as they stood when the reading began, kept before the stream changed them.
    std::map<qint64, std::unique_ptr<char[]>> kept;
    bool ended = false;
    bool failed = false;

    ~Frozen() { dropKept(); }
    qint64 areaLength(qint64 area) const { return std::min(kKeptArea, size - area * kKeptArea); }
    void dropKept()
    {
        for (auto &[area, bytes] : kept)
            wipe(bytes.get(), size_t(areaLength(area)));
        kept.clear();
    }
    // Keeps the areas of [pos, pos + n) the reading has not passed, as they stand.
    void keep(qint64 pos, qint64 n)
    {
        const qint64 end = std::min(pos + n, size);
        if (ended || failed || !stream || n <= 0 || pos >= end)
            return;
        for (qint64 area = std::max(pos / kKeptArea, next); area * kKeptArea < end; ++area) {
            if (kept.count(area))
                continue;
            const qint64 length = areaLength(area);
            std::unique_ptr<char[]> bytes(new (std::nothrow) char[size_t(length)]);
            if (!bytes) {
                failed = true; // the reading can no longer give the image as it stood
                return;
            }
            std::memcpy(bytes.get(), stream->m_data + area * kKeptArea, size_t(length));
            kept.emplace(area, std::move(bytes));
        }
    }
};

struct TDBblockTrails {
    // The header and free list the trails were followed with: they hold for an image with both.
    quint32 root = 0, end = 0;
    TDBfreeList freeList;
    std::vector<BlockTrail> trails; // in the order of the image
};

namespace {

TrailSearch::TrailSearch(const TDBblockTrails &about, quint64 from, quint64 to)
    : m_about(about)
    , m_start(std::max<quint64>(from, DB_HEADERSIZE))
{
    m_trail.from = from;
    m_trail.to = std::min<quint64>(to, about.end);
}

void TrailSearch::advance(const char *image, quint64 imageSize, quint64 avail)
{
    const std::vector<quint32> &positions = m_about.freeList.positions;
    const ImageWords words { image, imageSize };
    const quint64 to = m_trail.to;
    const quint64 searchEnd = std::min(m_trail.from + kTrailSearch, to);
    for (;;) {
        if (m_state == State::Searching) {
            if (m_start >= searchEnd || m_falseSteps >= kTrailFalseSteps) {
                m_state = State::Failed;
                return;
            }
            if (m_start + 12 > avail && avail < to)
                return; // its header is not read yet
            while (
                size_t(m_startNext) < positions.size() && positions[size_t(m_startNext)] < m_start)
                ++m_startNext;
            m_at = m_start;
            m_next = m_startNext;
            m_trail.blocks.clear();
            m_trail.directories.clear();
            m_steps = 0;
            m_state = State::Following;
        }
        if (m_state != State::Following)
            return;
        for (;;) {
            // Past the stretch, or at a header that reaches past it: the chain is left here.
            if (m_at >= to || (m_at + 12 > avail && avail >= to)) {
                m_trail.exit = m_at;
                m_trail.exitNext = m_next;
                m_state = State::Found;
                return;
            }
            if (m_at + 12 > avail)
                return; // on with the next piece read
            const quint64 at = m_at;
            BlockKind kind;
            ++m_steps;
            if (stepBlock(m_at, m_next, m_about.freeList, m_about.root, m_about.end, words, kind)
                != 0) {
                m_falseSteps += m_steps;
                ++m_start;
                m_state = State::Searching;
                break;
            }
            if (kind != BlockKind::Free)
                m_trail.blocks.push_back(quint32(at));
            if (kind == BlockKind::Directory)
                m_trail.directories.push_back(quint32(at));
        }
    }
}

} // namespace

TMemoryStream::TMemoryStream() = default;

TMemoryStream::~TMemoryStream()
{
    Clear();
}

void TMemoryStream::SetReservationForTest(qint64 bytes)
{
    g_reservationForTest = bytes;
}

bool TMemoryStream::Reserve(qint64 n)
{
    if (n <= m_capacity)
        return true;
    // Nothing changes of the bytes themselves: only their place may.
    const auto hold = holdReading(m_size, 0);
    return reserve(n, hold);
}

bool TMemoryStream::reserve(qint64 n, const std::unique_lock<std::mutex> &held)
{
    if (n <= m_capacity)
        return true;
    // The area may move or be mapped anew: the pages still coming in are waited for first.
    awaitRoom();
    // A reading that is not held still while the bytes move would copy from where they were:
    // holdReading drops a reading that ended, so one left here runs and must be held.
    assert(!m_frozen || held.owns_lock());
    (void)held;
    if (n > kMaxImage + 1)
        return false;
    const qint64 page = systemPage(), huge = hugePage();
    qint64 cap = std::max<qint64>(m_capacity + m_capacity / 2, n);
    if (cap < kLargeImage) {
        // Fresh pages read as zeros; growing moves page mappings, not bytes, so nothing of the
        // old area is left behind and no zero-filled copy is made.
        cap = (cap + page - 1) / page * page;
        void *fresh = m_data ? ::mremap(m_data, size_t(m_capacity), size_t(cap), MREMAP_MAYMOVE)
                             : ::mmap(nullptr, size_t(cap), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh == MAP_FAILED)
            return false;
        m_data = static_cast<char *>(fresh);
        m_capacity = m_reserved = cap;
        return true;
    }
    // A large image grows in place inside address space set aside once, aligned to huge pages:
    // where the system gives huge pages, a few hundred faults fewer per megabyte; and pages that
    // never move keep their mappings (an area moved on growth was several times slower to fill
    // and to read back afterwards).
    // Room for the largest image; the area never grows past it, so the steps of growth end
    // there rather than mapping over whatever lies beyond.
    const qint64 largest = (reservationSpan() + huge - 1) / huge * huge;
    if (n > largest)
        return false;
    cap = std::min((cap + huge - 1) / huge * huge, largest);
    if (cap > m_reserved) {
        // Where the address space is limited, room for twice this image, or for this one.
        qint64 span = largest;
        char *to = reserveAligned(span);
        if (!to && cap * 2 < largest)
            to = reserveAligned(span = cap * 2);
        if (!to)
            to = reserveAligned(span = cap);
        if (!to)
            return false;
        if (m_data) {
            // The pages move over where they can; their bytes are copied only otherwise.
            if (::mremap(m_data, size_t(m_capacity), size_t(m_capacity),
                    MREMAP_MAYMOVE | MREMAP_FIXED, to)
                == MAP_FAILED) {
                if (::mmap(to, size_t(m_capacity), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
                    == MAP_FAILED) {
                    ::munmap(to, size_t(span));
                    return false;
                }
                std::memcpy(to, m_data, size_t(m_used));
                wipe(m_data, size_t(m_used));
                ::munmap(m_data, size_t(m_capacity));
            }
            if (m_reserved > m_capacity)
                ::munmap(m_data + m_capacity, size_t(m_reserved - m_capacity));
        }
        m_data = to;
        m_reserved = span;
    }
    if (::mmap(m_data + m_capacity, size_t(cap - m_capacity), PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
        == MAP_FAILED)
        return false;
    // Only a hint: without huge pages the image works the same.
    if (huge > page)
        ::madvise(m_data, size_t(cap), MADV_HUGEPAGE);
    m_capacity = cap;
    return true;
}

bool TMemoryStream::ReadyRoom(qint64 n)
{
    awaitRoom();
    if (!Reserve(n))
        return false;
#if defined(MADV_POPULATE_WRITE)
    // Each fresh page is cleared by the kernel as it comes in: one thread writing the image
    // would clear them all itself, one fault at a time. Nothing reads or writes past the size,
    // so the pages there can come in from other threads meanwhile; and the caller need not wait
    // for them (the kernel clearing them, where huge pages are given, may first have to gather
    // free memory for them): it writes on beside them, and the writes and the advice only fault
    // pages in, neither changes what a page holds. Only the mapping must stay as it is until
    // they are in (awaitRoom).
    const qint64 page = systemPage();
    const qint64 from = (m_size + page - 1) / page * page;
    if (n > from) {
        char *const base = m_data + from;
        const qint64 size = n - from;
        const auto populate = [base, size, page]() noexcept {
            shareOut(size, [base, page](qint64 a, qint64 b) noexcept {
                // A few megabytes per call: the advice holds the process's map while it runs,
                // and whatever else maps or unmaps memory meanwhile (an allocation, a thread's
                // stack) waits for it; on a busy machine a call of many megabytes held the copy
                // itself up for most of a second.
                const qint64 piece = std::max(hugePage(), kReadyPiece);
                for (qint64 at = a; at < b; at += piece) {
                    const qint64 to = std::min(b, at + piece);
                    ::madvise(base + at, size_t((to - at + page - 1) / page * page),
                        MADV_POPULATE_WRITE);
                }
            });
        };
        try {
            m_readying = std::thread(populate);
        } catch (...) {
            populate();
        }
    }
#endif
    return true;
}

void TMemoryStream::awaitRoom()
{
    if (m_readying.joinable())
        m_readying.join();
}

void TMemoryStream::ReleaseRoom()
{
    awaitRoom();
    // Past the used bytes every page is still zero, and reads as zero again once given back.
    const qint64 page = std::max(systemPage(), hugePage());
    const qint64 from = (std::max(m_size, m_used) + page - 1) / page * page;
    if (m_data && from < m_capacity)
        ::madvise(m_data + from, size_t(m_capacity - from), MADV_DONTNEED);
}

void TMemoryStream::Prefault(qint64 pos, qint64 n)
{
#if defined(MADV_POPULATE_WRITE)
    // Older kernels lack the advice: the pages then come in as they are touched, by whoever
    // touches them, and the call is not tried again.
    static std::atomic<bool> populates { true };
    const qint64 page = systemPage();
    n = std::min(n, m_size - pos);
    if (pos < 0 || n <= 0 || !populates.load(std::memory_order_relaxed))
        return;
    // A large image's pages come in huge, one fault for hundreds of small pages: mapping them
    // ahead saves nothing, and the call holds the map of the whole process meanwhile (the
    // toolkit loading its plugins at start-up waits for it).
    if (m_capacity >= kLargeImage && hugePagesGiven())
        return;
    const qint64 start = pos / page * page;
    if (::madvise(m_data + start, size_t(pos + n - start), MADV_POPULATE_WRITE) != 0
        && (errno == EINVAL || errno == ENOSYS))
        populates.store(false, std::memory_order_relaxed);
#else
    (void)pos;
    (void)n;
#endif
}

bool TMemoryStream::Seek(qint64 pos)
{
    if (pos < 0)
        return false;
    m_pos = pos;
    return true;
}

qint64 TMemoryStream::Read(void *buf, qint64 n)
{
    if (n <= 0 || m_pos >= m_size)
        return 0;
    const qint64 k = std::min(n, m_size - m_pos);
    std::memcpy(buf, m_data + m_pos, size_t(k));
    m_pos += k;
    return k;
}

qint64 TMemoryStream::Write(const void *buf, qint64 n)
{
    if (n <= 0)
        return 0;
    const auto hold = holdReading(m_pos, n);
    const qint64 last = m_pos + n;
    if (last > m_size) {
        if (!reserve(last, hold))
            return 0;
        // Bytes between the old end and the position are zero: past the size they always are.
        m_size = last;
        m_used = std::max(m_used, m_size);
    }
    std::memcpy(m_data + m_pos, buf, size_t(n));
    m_pos = last;
    return n;
}

bool TMemoryStream::SetSize(qint64 n)
{
    if (n < 0)
        return false;
    // Growth may move the bytes: the reading waits meanwhile.
    const auto hold = holdReading(std::min(n, m_size), std::max<qint64>(m_size - n, 0));
    if (n > m_size) {
        if (!reserve(n, hold))
            return false;
    } else if (n < m_size) {
        wipeWritten(m_data + n, size_t(m_size - n));
    }
    m_size = n;
    m_used = std::max(m_used, m_size);
    if (m_pos > m_size)
        m_pos = m_size;
    return true;
}

void TMemoryStream::Clear()
{
    awaitRoom();
    m_trails.reset();
    if (m_frozen) {
        {
            // A reading still running gets what it needs from now on from what it kept.
            std::lock_guard<std::mutex> lock(m_frozen->mutex);
            m_frozen->keep(0, m_frozen->size);
            m_frozen->stream = nullptr;
        }
        m_frozen.reset();
    }
    if (m_data) {
        char *const data = m_data;
        shareOut(m_used, [data](qint64 from, qint64 to) noexcept {
            wipeWritten(data + from, size_t(to - from));
        });
        ::munmap(m_data, size_t(m_reserved));
    }
    m_data = nullptr;
    m_size = m_capacity = m_reserved = m_used = m_pos = 0;
}

AnsiString TMemoryStream::RawView() const
{
    return m_data ? QByteArray::fromRawData(m_data, qsizetype(m_size)) : AnsiString();
}

TMemoryStream::Reading::Reading(std::shared_ptr<Frozen> frozen, qint64 size)
    : m_frozen(std::move(frozen))
    , m_size(size)
{
}

TMemoryStream::Reading::~Reading()
{
    std::lock_guard<std::mutex> lock(m_frozen->mutex);
    m_frozen->ended = true;
    m_frozen->dropKept();
}

qint64 TMemoryStream::Reading::Read(char *buffer, qint64 room)
{
    Frozen &f = *m_frozen;
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.failed)
        return -1;
    if (m_pos >= m_size || room <= 0)
        return 0;
    const qint64 area = m_pos / kKeptArea;
    const qint64 areaEnd = std::min((area + 1) * kKeptArea, m_size);
    const qint64 k = std::min(room, areaEnd - m_pos);
    const auto kept = f.kept.find(area);
    const char *from = nullptr;
    if (kept != f.kept.end())
        from = kept->second.get() + (m_pos - area * kKeptArea);
    else if (f.stream)
        from = f.stream->m_data + m_pos;
    else
        return -1;
    std::memcpy(buffer, from, size_t(k));
    m_pos += k;
    if (m_pos == areaEnd) {
        if (kept != f.kept.end()) {
            wipe(kept->second.get(), size_t(f.areaLength(area)));
            f.kept.erase(kept);
        }
        f.next = area + 1;
    }
    return k;
}

std::unique_ptr<TMemoryStream::Reading> TMemoryStream::BeginReading()
{
    if (m_frozen) {
        {
            std::lock_guard<std::mutex> lock(m_frozen->mutex);
            if (!m_frozen->ended)
                return nullptr;
        }
        m_frozen.reset();
    }
    auto frozen = std::make_shared<Frozen>();
    frozen->stream = this;
    frozen->size = m_size;
    // The reading is made before the stream records it: a want of memory here must leave no
    // reading recorded that nothing will ever end, or every later write would wait on it.
    std::unique_ptr<Reading> reading(new Reading(frozen, m_size));
    m_frozen = std::move(frozen);
    return reading;
}

std::unique_lock<std::mutex> TMemoryStream::holdReading(qint64 pos, qint64 n)
{
    m_trails.reset(); // the bytes change
    if (!m_frozen)
        return {};
    std::unique_lock<std::mutex> lock(m_frozen->mutex);
    if (m_frozen->ended) {
        lock.unlock();
        m_frozen.reset();
        return {};
    }
    m_frozen->keep(pos, n);
    return lock;
}

void TMemoryStream::SetStretchForTest(qint64 bytes)
{
    g_stretchForTest.store(bytes);
}

void TMemoryStream::SetBlockTrails(std::unique_ptr<TDBblockTrails> trails)
{
    m_trails = std::move(trails);
}

std::unique_ptr<TDBblockTrails> TMemoryStream::TakeBlockTrails()
{
    return std::move(m_trails);
}

void TMemoryStream::BeforeChange(qint64 pos, qint64 n)
{
    holdReading(pos, n);
}

bool TMemoryStream::TakeBytes(TMemoryStream &other)
{
    for (TMemoryStream *s : { this, &other })
        if (s->m_frozen) {
            std::unique_lock<std::mutex> lock(s->m_frozen->mutex);
            if (!s->m_frozen->ended)
                return false;
            lock.unlock();
            s->m_frozen.reset();
        }
    if (&other == this)
        return true;
    Clear();
    // The bytes' mapping changes owner: nothing may still be bringing its pages in.
    other.awaitRoom();
    other.m_trails.reset();
    std::swap(m_data, other.m_data);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_reserved, other.m_reserved);
    std::swap(m_used, other.m_used);
    m_pos = other.m_pos = 0;
    return true;
}

TFileStream::~TFileStream()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool TFileStream::Open(const AnsiString &fileName, AnsiString &error)
{
    m_fd = ::open(fileName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        error = fileName + ": " + AnsiString(std::strerror(errno));
        return false;
    }
    return true;
}

qint64 TFileStream::Size() const
{
    struct stat st;
    return (m_fd >= 0 && ::fstat(m_fd, &st) == 0) ? qint64(st.st_size) : 0;
}

bool TFileStream::Seek(qint64 pos)
{
    if (pos < 0)
        return false;
    m_pos = pos;
    return true;
}

qint64 TFileStream::Read(void *buf, qint64 n)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t r = ::pread(m_fd, static_cast<char *>(buf) + done, size_t(n - done), m_pos);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += r;
        m_pos += r;
    }
    return done;
}

qint64 TFileStream::Write(const void *buf, qint64 n)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t r
            = ::pwrite(m_fd, static_cast<const char *>(buf) + done, size_t(n - done), m_pos);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += r;
        m_pos += r;
    }
    return done;
}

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

struct TDBmanager::ZStreams {
    z_stream deflater {};
    z_stream inflater {};
    // Records inflate into this area, kept from one record to the next (warm memory, no growth
    // steps for the usual record); each record then gets a copy of just its own bytes.
    WipedBytes inflated;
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

// How far ahead of the walk over the blocks their bytes are asked for.
constexpr quint64 kCheckPrefetch = 16 << 10;

bool TDBmanager::CheckBlocks()
{
    // Block headers come straight from an image in memory; a file gives them one by one.
    auto *mem = stream->IsMemory() ? static_cast<TMemoryStream *>(stream) : nullptr;
    const char *image = mem ? mem->Memory() : nullptr;
    const quint64 size = quint64(stream->Size());
    const ImageWords fromImage { image, size };
    const auto fromFile = [this, size](quint64 at, quint32 n, quint32 *out) {
        char b[12];
        if (at + 4 * n > size || !stream->Seek(qint64(at))
            || stream->Read(b, 4 * n) != qint64(4 * n))
            return false;
        for (quint32 i = 0; i < n; ++i)
            out[i] = getU32(b + 4 * i);
        return true;
    };
    // The chains the read of the image found hold for this header and free list only.
    std::unique_ptr<TDBblockTrails> found = mem ? mem->TakeBlockTrails() : nullptr;
    static const std::vector<BlockTrail> none;
    const std::vector<BlockTrail> &trails = found && found->root == root && found->end == end
            && found->freeList.positions == freeList.positions
            && found->freeList.sizes == freeList.sizes
        ? found->trails
        : none;
    auto trail = trails.cbegin();
    size_t onTrail = 0; // the trail's first block not behind the walk
    const int count = freeList.Count();
    int next = 0; // the next free entry, in the order of the data area
    quint64 at = DB_HEADERSIZE;
    // The blocks in use the walk passes, in order, and those of them that hold directories.
    std::vector<quint32> used, directories;
    // Each block's header says where the next one starts, so the walk waits on memory at every
    // block; asking for the bytes a little ahead of it keeps them on their way meanwhile.
    const quint64 prefetchEnd = std::min<quint64>(end, size);
    quint64 prefetched = at;
    while (at < end) {
        // Once the walk stands on a block of a chain found in the read, in the state the chain
        // was in there (every free entry that starts before the block passed), the rest of that
        // chain is what it would find itself: it goes on from where the chain was left. A free
        // entry still ahead of the walk that begins before this block lies inside the block
        // before it: the step from here reports it.
        while (trail != trails.cend() && at >= trail->to) {
            ++trail;
            onTrail = 0;
        }
        if (trail != trails.cend()) {
            while (onTrail < trail->blocks.size() && trail->blocks[onTrail] < at)
                ++onTrail;
            if (onTrail < trail->blocks.size() && trail->blocks[onTrail] == at
                && (next >= count || freeList.positions[next] >= at)) {
                used.insert(used.end(), trail->blocks.begin() + qsizetype(onTrail),
                    trail->blocks.end());
                directories.insert(directories.end(),
                    std::lower_bound(
                        trail->directories.begin(), trail->directories.end(), quint32(at)),
                    trail->directories.end());
                at = trail->exit;
                next = trail->exitNext;
                onTrail = trail->blocks.size();
                continue;
            }
        }
        const quint64 block = at;
        BlockKind kind = BlockKind::Free;
        int error = 0;
        if (image) {
            prefetched = std::max(prefetched, at); // a free entry passed over is not asked for
            for (const quint64 to = std::min(at + kCheckPrefetch, prefetchEnd); prefetched < to;
                 prefetched += 64)
                __builtin_prefetch(image + prefetched);
            error = stepBlock(at, next, freeList, root, end, fromImage, kind);
        } else {
            error = stepBlock(at, next, freeList, root, end, fromFile, kind);
        }
        if (error) {
            errorCode = error;
            return false;
        }
        if (kind != BlockKind::Free)
            used.push_back(quint32(block));
        if (kind == BlockKind::Directory)
            directories.push_back(quint32(block));
    }
    if (at != end || next != count) {
        errorCode = next != count ? DBE_FREELISTREAD : DBE_READ;
        return false;
    }
    // Only what the root reaches is the database. A directory record that no key names any more
    // (a directory deleted while its changes waited for the next commit, and records freed with a
    // directory by older versions but not yet reused) may name blocks that have since been freed
    // and reused: it is not looked into.
    //
    // From the root cell down, every position a key names is a block in use of those the walk
    // found, and never the root cell. A block that reaches exactly over the record after it (a
    // free entry as large as both, a directory that takes the record for room) tiles the data
    // area as well, but leaves that record named where no block starts: reads and writes would
    // go astray there. A directory is reached by one key only: a second way to it (a shared
    // directory, or a loop back to it) would let a change through one name destroy what the
    // other names, and a key naming a directory reads its key list as the key's text. A record
    // may be named by several keys (a link); how many is kept, so that it is freed only when the
    // last of them goes. The directories still to look into wait in a list, never in a
    // recursion, and each block is looked at once.
    constexpr size_t kNoBlock = ~size_t(0);
    size_t finger = 0;
    const auto blockOf = [&used, &finger](quint32 payload) {
        if (payload < 4 || used.empty())
            return kNoBlock;
        const quint32 b = payload - 4;
        // Directories name their records mostly in the order they were written: the search
        // starts where the last one was found, and most often ends at the block after it.
        if (finger + 1 < used.size() && used[finger + 1] == b)
            return ++finger;
        size_t lo = 0, hi = used.size(), step = 1;
        if (used[finger] <= b) {
            lo = finger;
            while (lo + step < hi && used[lo + step] <= b) {
                lo += step;
                step *= 2;
            }
            hi = std::min(hi, lo + step);
        } else {
            hi = finger;
            while (step <= hi && used[hi - step] > b) {
                hi -= step;
                step *= 2;
            }
            lo = step <= hi ? hi - step : 0;
        }
        const auto it = std::lower_bound(used.begin() + qsizetype(lo), used.begin() + qsizetype(hi), b);
        finger = std::min(size_t(it - used.begin()), used.size() - 1);
        return it != used.begin() + qsizetype(hi) && *it == b ? size_t(it - used.begin()) : kNoBlock;
    };
    // The words of [from, from + 4n), from the image or the file.
    std::vector<char> chunk;
    const auto names = [&](quint64 from, quint64 n, auto &&each) {
        if (image) {
            for (quint64 i = 0; i < n; ++i)
                if (!each(getU32(image + from + 4 * i)))
                    return false;
            return true;
        }
        constexpr quint64 kChunkWords = 4096;
        chunk.resize(4 * kChunkWords);
        for (quint64 i = 0; i < n; i += kChunkWords) {
            const quint64 k = std::min(kChunkWords, n - i);
            if (!stream->Seek(qint64(from + 4 * i))
                || stream->Read(chunk.data(), qint64(4 * k)) != qint64(4 * k))
                return false;
            for (quint64 j = 0; j < k; ++j)
                if (!each(getU32(chunk.data() + 4 * j)))
                    return false;
        }
        return true;
    };
    // How many keys name each block in use: 0, 1, or 2 and more (then counted in links).
    std::vector<quint8> named(used.size(), 0);
    std::vector<quint32> toVisit; // directories reached, not yet looked into
    links.clear();
    const auto isDirectory = [&directories](quint32 block) {
        return std::binary_search(directories.begin(), directories.end(), block);
    };
    // A directory is reached (by the root cell or by a key).
    const auto reachDirectory = [&](size_t k) {
        if (named[k] || !isDirectory(used[k]))
            return false;
        named[k] = 1;
        toVisit.push_back(used[k]);
        return true;
    };
    const auto reach = [&](quint32 p) {
        if (p == DB_NOPOS)
            return true;
        const size_t k = blockOf(p);
        if (k == kNoBlock || p == root)
            return false;
        if (isDirectory(used[k]))
            return reachDirectory(k);
        if (named[k] < 2) {
            if (++named[k] == 2)
                links[p] = 2;
        } else {
            ++links[p];
        }
        return true;
    };
    quint32 top = DB_NOPOS;
    if (root != DB_NOPOS) {
        size_t k = kNoBlock;
        if (!names(root, 1, [&top](quint32 v) {
                top = v;
                return true;
            })
            || (top != DB_NOPOS
                && ((k = blockOf(top)) == kNoBlock || top == root || !reachDirectory(k)))) {
            errorCode = DBE_READ;
            return false;
        }
    }
    while (!toVisit.empty()) {
        const quint32 d = toVisit.back();
        toVisit.pop_back();
        // The directory is checked whole: as many positions as it has names, right after a
        // stream that takes all of its L bytes.
        quint32 keys = 0, keysAt = 0;
        const int code = CheckDirectoryAt(d + 4, keys, keysAt);
        if (code || !names(keysAt, keys, reach)) {
            errorCode = code ? code : DBE_READ;
            links.clear();
            return false;
        }
    }
    return true;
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
    size = getU32(h);
    length = getU32(h + 8);
    const quint64 block = quint64(position) - 4, needed = quint64(length) + 12;
    if (getU32(h + 4) != TDBbuffer::IsIndexFlag || block + size > end || block + size > imageSize
        || size < needed || (size - needed) % 4 != 0)
        return DBE_READ;
    return 0;
}

int TDBmanager::CheckDirectoryAt(quint32 position, quint32 &keys, quint32 &keysAt)
{
    keys = keysAt = 0;
    quint32 size = 0, length = 0;
    if (const int code = DirectoryHeaderAt(position, size, length))
        return code;
    const char *bytes = nullptr;
    TDBbuffer packed;
    if (const char *image = MemoryImage()) {
        bytes = image + position + 8;
    } else {
        if (!packed.SetSize(length))
            return DBE_NOMEMORY;
        if (length
            && (!stream->Seek(qint64(position) + 8)
                || stream->Read(packed.data, length) != qint64(length)))
            return DBE_READ;
        bytes = packed.data;
    }
    // The names inflate through one small area, piece by piece, and are only counted.
    z_stream &zs = zlib->inflater;
    int r = Z_OK;
    if (!zlib->inflaterReady) {
        clearStream(zs);
        r = inflateInit_(&zs, kZlibVersion, int(sizeof(z_stream)));
        if (r != Z_OK)
            return r == Z_MEM_ERROR ? DBE_NOMEMORY : DBE_DECOMPRESS;
        zlib->inflaterReady = true;
    } else if ((r = inflateReset(&zs)) != Z_OK) {
        return DBE_DECOMPRESS;
    }
    constexpr size_t kPiece = size_t(16) << 10;
    WipedBytes &area = zlib->inflated;
    struct Reset {
        WipedBytes &area;
        size_t touched = 0;
        ~Reset()
        {
            area.grow(touched);
            area.reset(kKeptInflateArea);
        }
    } reset { area };
    area.reset(kKeptInflateArea);
    if (!area.reserveExactly(kPiece))
        return DBE_NOMEMORY;
    NameCounter counter;
    const quint64 limit = RecordLimit();
    quint64 total = 0;
    int failure = DBE_DECOMPRESS;
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
    zs.avail_in = length;
    for (;;) {
        const size_t room = size_t(std::min<quint64>(kPiece, limit - total));
        if (room == 0) {
            r = Z_MEM_ERROR;
            failure = DBE_TOOLARGE;
            break;
        }
        zs.next_out = reinterpret_cast<Bytef *>(area.data());
        zs.avail_out = uInt(room);
        r = inflate(&zs, Z_NO_FLUSH);
        const size_t got = room - zs.avail_out;
        counter.feed(area.data(), got);
        total += got;
        reset.touched = std::max(reset.touched, got);
        if (inflateStepEnds(r, failure, zs))
            break;
    }
    if (r != Z_STREAM_END) {
        if (failure == DBE_DECOMPRESS && owner)
            owner->SetZlibFailure(
                AnsiString(zs.msg ? zs.msg : "bytes after the end of the stream"), r);
        return failure;
    }
    if (!directoryBlockFits(size, length, counter.names()))
        return DBE_READ;
    keys = quint32(counter.names());
    keysAt = position + 8 + length;
    return 0;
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

namespace {

// What the check of one record found: 0 or the store's error code, and zlib's word on it.
struct RecordCheck {
    int code = 0;
    const char *msg = nullptr;
    int result = Z_OK;
};

// The 12 bytes of a block's header (its size, the record's flags and compressed length) at a
// block position, checked as the open's walk over the blocks checks them: a data record exactly
// as large as its block, the block inside the data area. 0 or DBE_READ; the length in length.
int checkRecordHeader(const char *header, quint64 block, quint64 imageSize, quint64 end,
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
int checkRecordHeaderAt(const char *image, quint64 imageSize, quint64 end, quint32 position,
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
    RecordCheck check(const char *bytes, quint32 count, quint64 limit);

private:
    z_stream &m_zs;
    bool &m_ready;
    WipedBytes &m_area;
};

RecordCheck StreamChecker::check(const char *bytes, quint32 count, quint64 limit)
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

// A thread's own inflater, for the checks shared among threads.
struct OwnStreamChecker {
    z_stream zs {};
    bool ready = false;
    WipedBytes area;
    StreamChecker checker { zs, ready, area };
    ~OwnStreamChecker()
    {
        if (ready)
            inflateEnd(&zs);
    }
};

} // namespace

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

// Worker threads kept for the checks of many calls, each with its own inflater. A call hands
// them its work and takes its share itself; it returns once every worker that joined in is
// done, and a worker that wakes after that finds nothing to do.
class TDBmanager::CheckerPool {
public:
    using Work = std::function<void(StreamChecker &)>;
    // Returns once every worker made is ready to check.
    explicit CheckerPool(size_t workers)
    {
        for (size_t t = 0; t < workers; ++t) {
            try {
                threads.emplace_back([this] { serve(); });
            } catch (...) {
                break;
            }
        }
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return ready == threads.size(); });
    }
    ~CheckerPool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread &t : threads)
            t.join();
    }
    CheckerPool(const CheckerPool &) = delete;
    CheckerPool &operator=(const CheckerPool &) = delete;
    size_t Workers() const { return threads.size(); }
    // work takes the items until none is left; every worker runs it while the caller runs its
    // own part (which must see that every item is taken). Returns, or throws what the caller's
    // part threw, once no worker is inside work.
    template <class Own> void Run(const Work &work, Own own)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            job = &work;
            ++generation;
        }
        wake.notify_all();
        const auto end = qScopeGuard([this] {
            // A worker that has not joined in yet must not, and those that did finish theirs.
            std::unique_lock<std::mutex> lock(mutex);
            job = nullptr;
            done.wait(lock, [this] { return busy == 0; });
        });
        own();
    }

private:
    void serve()
    {
        OwnStreamChecker own;
        // The worker's memory (its inflater's state and window, its area, the allocator's
        // arena for the thread) is taken now, by checking a small stream, and not during the
        // first checks: an allocation may map memory, which waits while anything else is
        // mapping or faulting in pages (the copy's fresh image).
        static const unsigned char small[] = { 0x78, 0x9c, 0x4b, 0xce, 0x48, 0x4d, 0xce, 0x06,
            0x00, 0x05, 0xf4, 0x01, 0xff };
        own.checker.check(reinterpret_cast<const char *>(small), quint32(sizeof small),
            kMaxInflated);
        quint64 seen = 0;
        std::unique_lock<std::mutex> lock(mutex);
        ++ready;
        done.notify_all();
        for (;;) {
            wake.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping)
                return;
            seen = generation;
            const Work *const work = job;
            if (!work)
                continue;
            ++busy;
            lock.unlock();
            (*work)(own.checker);
            lock.lock();
            if (--busy == 0)
                done.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable wake, done;
    const Work *job = nullptr; // the call's work while it hands it out
    quint64 generation = 0; // counts the calls
    int busy = 0; // workers inside the call's work
    size_t ready = 0; // workers made ready
    bool stopping = false;
    std::vector<std::thread> threads;
};

TDBmanager::~TDBmanager() = default;

namespace {

// How many threads check records together (the caller's own among them).
size_t checkingThreads()
{
    static const unsigned most = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 8);
    return most;
}

} // namespace

void TDBmanager::KeepCheckers(bool on)
{
    if (!on)
        checkers.reset();
    else if (!checkers)
        checkers = std::make_unique<CheckerPool>(checkingThreads() - 1);
}

void TDBmanager::CheckRecordsAt(const std::vector<quint32> &positions, std::vector<int> &codes,
    std::vector<quint32> &lengths, const std::function<void(size_t)> &take)
{
    const size_t n = positions.size();
    codes.assign(n, 0);
    lengths.assign(n, 0);
    const char *image = MemoryImage();
    if (!image || errorCode) {
        for (size_t i = 0; i < n; ++i) {
            const int pending = errorCode;
            codes[i] = pending ? pending : CheckRecordAt(positions[i], lengths[i]) ? 0 : errorCode;
            if (!pending)
                errorCode = 0;
        }
        // Taken once all are checked: a taker may clear the error code the checks go by.
        if (take)
            for (size_t i = 0; i < n; ++i)
                take(i);
        return;
    }
    const quint64 imageSize = quint64(ImageSize()), limit = RecordLimit(), dataEnd = end;
    // The kept workers, or this call's own (a thread is worth making for a few records at
    // least); none where no thread can be made, and this thread checks them all.
    std::unique_ptr<CheckerPool> ownPool;
    CheckerPool *pool = checkers.get();
    if (!pool) {
        const size_t helpers = std::min<size_t>(checkingThreads() - 1, n / 4);
        try {
            if (helpers)
                ownPool = std::make_unique<CheckerPool>(helpers);
        } catch (...) {
        }
        pool = ownPool.get();
    }
    // With a taker, each record is marked when its check is done, for the taker to have it (in
    // order) while the checks of those after it go on.
    std::unique_ptr<std::atomic<bool>[]> checked;
    if (take)
        checked.reset(new std::atomic<bool>[n] {});
    const auto checkOne = [&](StreamChecker &checker, size_t i) {
        int code = checkRecordHeaderAt(image, imageSize, dataEnd, positions[i], lengths[i]);
        if (!code)
            code = checker.check(image + positions[i] + 8, lengths[i], limit).code;
        codes[i] = code;
        if (checked) {
            checked[i].store(true, std::memory_order_release);
            checked[i].notify_one();
        }
    };
    // Each thread takes the next record not taken yet; this one takes its share too.
    std::atomic<size_t> next { 0 };
    const CheckerPool::Work work = [&](StreamChecker &checker) {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;)
            checkOne(checker, i);
    };
    StreamChecker mine(zlib->inflater, zlib->inflaterReady, zlib->inflated);
    const auto own = [&] {
        if (!take) {
            work(mine);
            return;
        }
        // This thread takes each record as soon as it is checked, and while the next one is
        // not, checks one of those nobody took yet.
        for (size_t i = 0; i < n; ++i) {
            while (!checked[i].load(std::memory_order_acquire)) {
                const size_t j = next.fetch_add(1, std::memory_order_relaxed);
                if (j < n)
                    checkOne(mine, j);
                else
                    checked[i].wait(false, std::memory_order_acquire);
            }
            take(i);
        }
    };
    if (pool)
        pool->Run(work, own);
    else
        own();
}

quint64 TDBmanager::RecordLimit()
{
    return g_recordLimitForTest ? g_recordLimitForTest : kMaxInflated;
}

void TDBmanager::SetRecordLimitForTest(quint64 bytes)
{
    g_recordLimitForTest = bytes;
}

void TDBmanager::SetShortOfMemoryForTest(ShortOf what)
{
    g_shortOfForTest = what;
}

// ---------------------------------------------------------------------------------------------
// TDBindex

size_t TDBindex::FoldHash::operator()(const AnsiString &s) const
{
    // Every key lookup hashes its name: the lower-case bytes come from a table.
    static const auto lower = [] {
        std::array<unsigned char, 256> t {};
        for (int c = 0; c < 256; ++c)
            t[size_t(c)] = static_cast<unsigned char>(AnsiLowerChar(char(c)));
        return t;
    }();
    // FNV-1a over the lower-case bytes: names equal regardless of case hash alike.
    quint64 h = 1469598103934665603ull;
    for (char c : s) {
        h ^= lower[static_cast<unsigned char>(c)];
        h *= 1099511628211ull;
    }
    return size_t(h);
}

void TDBindex::StampTable::clear()
{
    std::vector<Slot>().swap(cells);
    used = 0;
    shift = 64;
}

void TDBindex::StampTable::reserve(size_t n)
{
    // At most three cells in four are taken: a miss then ends after a few probes.
    if (n <= cells.size() / 4 * 3)
        return;
    size_t capacity = 16;
    while (capacity / 4 * 3 < n)
        capacity *= 2;
    if (capacity > cells.size())
        rehash(capacity);
}

void TDBindex::StampTable::rehash(size_t capacity)
{
    std::vector<Slot> old(capacity);
    old.swap(cells);
    shift = 64 - std::countr_zero(capacity);
    const size_t mask = capacity - 1;
    for (const Slot &s : old) {
        if (s.stamp == kFree)
            continue;
        size_t i = home(s.hash);
        while (cells[i].stamp != kFree)
            i = (i + 1) & mask;
        cells[i] = s;
    }
}

template <class Same>
TDBindex::StampTable::Slot *TDBindex::StampTable::find(quint64 hash, Same same)
{
    if (cells.empty())
        return nullptr;
    const size_t mask = cells.size() - 1;
    for (size_t i = home(hash); cells[i].stamp != kFree; i = (i + 1) & mask)
        if (cells[i].hash == hash && same(cells[i].stamp))
            return &cells[i];
    return nullptr;
}

void TDBindex::StampTable::insert(quint64 hash, quint64 stamp)
{
    reserve(used + 1);
    const size_t mask = cells.size() - 1;
    size_t i = home(hash);
    while (cells[i].stamp != kFree)
        i = (i + 1) & mask;
    cells[i] = Slot { hash, stamp };
    ++used;
}

void TDBindex::StampTable::erase(Slot *slot)
{
    // The cells after it that could sit in its place move up, so that no probe stops early at
    // the gap (no markers of removal pile up).
    const size_t mask = cells.size() - 1;
    size_t gap = size_t(slot - cells.data());
    for (size_t j = (gap + 1) & mask; cells[j].stamp != kFree; j = (j + 1) & mask) {
        const size_t at = home(cells[j].hash);
        // Whether at lies cyclically in (gap, j]: then the slot stays where it is.
        const bool stays = gap < j ? (at > gap && at <= j) : (at > gap || at <= j);
        if (!stays) {
            cells[gap] = cells[j];
            gap = j;
        }
    }
    cells[gap] = Slot {};
    --used;
}

TDBindex::TDBindex(TDBmanager *manager, TDBindex *parent, const AnsiString &name)
    : name(name)
    , parent(parent)
    , manager(manager)
{
    if (parent) {
        if (!name.isEmpty()) {
            // A directory the store keeps changed in memory is written first, so that this
            // object reads what the store holds.
            const int i = parent->find(name);
            if (i >= 0)
                parent->writeChild(i);
            position = parent->GetPosition(name);
        }
    } else if (manager->GetRoot() == DB_NOPOS) {
        position = DB_NOPOS;
        const quint32 cell = manager->Allocate(4);
        if (cell != 0 && cell != DB_NOPOS && manager->Seek(cell))
            manager->WriteU32(DB_NOPOS);
    } else {
        if (!(manager->Seek(manager->GetRoot()) && manager->ReadU32(position)))
            position = DB_NOPOS;
    }
    if (position != DB_NOPOS && manager->errorCode == 0)
        load();
}

TDBindex::TDBindex(TDBmanager *manager, TDBindex *parent, const AnsiString &name, quint32 position)
    : name(name)
    , parent(parent)
    , manager(manager)
    , position(position)
{
    if (position != DB_NOPOS && manager->errorCode == 0)
        load();
}

TDBindex::~TDBindex()
{
    ClearEntries();
}

void TDBindex::load()
{
    if (manager->errorCode)
        return;
    // A directory is read only from a directory record, and only from inside its own block.
    quint32 size = 0, length = 0;
    if (const int code = manager->DirectoryHeaderAt(position, size, length)) {
        manager->errorCode = code;
        return;
    }
    TDBbuffer b;
    if (!manager->DecompressAt(position + 8, length, b))
        return;
    const char *text = b.data;
    const char *nul = static_cast<const char *>(std::memchr(text, 0, b.length));
    const char *textEnd = nul ? nul : text + b.length;
    // The block holds exactly one position per name: a text of other than that many names is
    // refused before a list of them is built (a few compressed bytes can inflate to millions of
    // empty names).
    const qint64 n = countLines(text, textEnd);
    if (!directoryBlockFits(size, length, quint64(n))) {
        manager->errorCode = DBE_READ;
        return;
    }
    TDBbuffer raw;
    if (n) {
        if (!raw.SetSize(quint32(n * 4))) {
            manager->errorCode = DBE_NOMEMORY;
            return;
        }
        if (!(manager->Seek(position + 8 + length) && manager->Read(raw.data, quint32(n * 4))))
            return;
    }
    ClearEntries();
    if (g_shortOfForTest == TDBmanager::ShortOf::DirectoryKeys)
        throw std::bad_alloc(); // as the list of keys would when memory is short
    entries.reserve(size_t(n));
    first.reserve(size_t(n));
    if (!packNames(size_t(textEnd - text)))
        throw std::bad_alloc();
    // Lines split as a line list splits them: at CR, LF or CR LF; a final line end adds none.
    const char *p = text;
    for (qint64 i = 0; p < textEnd; ++i) {
        const char *start = p;
        while (p < textEnd && *p != '\r' && *p != '\n')
            ++p;
        append(QByteArray::fromRawData(start, p - start), getU32(raw.data + 4 * i));
        if (p < textEnd && *p == '\r')
            ++p;
        if (p < textEnd && *p == '\n')
            ++p;
    }
}

void TDBindex::ClearEntries()
{
    first.clear();
    for (Entry &e : entries)
        e.child.reset();
    entries.clear();
    releaseNames();
    removedCount = 0;
    repeats = false;
}

AnsiString TDBindex::nameView(const Entry &e) const
{
    return QByteArray::fromRawData(nameAt(e), qsizetype(e.nameSize));
}

size_t TDBindex::addName(const char *bytes, size_t n)
{
    if (n > namesRoom - namesUsed) {
        // The room doubles with the names, so that adding them one by one costs a copy of
        // each only a few times over.
        if (!packNames(std::max(n, namesUsed - namesGap)))
            throw std::bad_alloc();
    }
    if (n)
        std::memcpy(names + namesUsed, bytes, n);
    namesUsed += n;
    return namesUsed - n;
}

void TDBindex::dropName(Entry &e) const
{
    // Key names are the user's text (recipients, subjects): none is left in memory unwiped.
    wipe(names + e.nameStart, e.nameSize);
    namesGap += e.nameSize;
    e.nameStart = e.nameSize = 0;
}

bool TDBindex::packNames(size_t extra) const
{
    const size_t live = namesUsed - namesGap;
    if (live + extra == 0) {
        releaseNames();
        return true;
    }
    char *area = new (std::nothrow) char[live + extra];
    if (!area)
        return false;
    size_t at = 0;
    for (Entry &e : entries) {
        if (e.nameSize)
            std::memcpy(area + at, names + e.nameStart, e.nameSize);
        e.nameStart = at;
        at += e.nameSize;
    }
    wipe(names, namesUsed);
    delete[] names;
    names = area;
    namesUsed = at;
    namesRoom = live + extra;
    namesGap = 0;
    return true;
}

void TDBindex::releaseNames() const
{
    wipe(names, namesUsed);
    delete[] names;
    names = nullptr;
    namesUsed = namesRoom = namesGap = 0;
}

int TDBindex::append(const AnsiString &key, quint32 pos)
{
    const quint64 hash = FoldHash()(key);
    const bool known = firstEntry(key, hash) >= 0;
    // Room first, so that a want of memory changes nothing.
    if (!known)
        first.reserve(first.size() + 1);
    Entry e;
    e.nameStart = addName(key.constData(), size_t(key.size()));
    e.nameSize = size_t(key.size());
    e.position = pos;
    e.stamp = nextStamp++;
    entries.push_back(std::move(e));
    if (known)
        repeats = true;
    else
        first.insert(hash, entries.back().stamp);
    return int(entries.size()) - 1;
}

int TDBindex::entryOfStamp(quint64 stamp) const
{
    const auto e = std::lower_bound(entries.begin(), entries.end(), stamp,
        [](const Entry &x, quint64 s) { return x.stamp < s; });
    return e != entries.end() && e->stamp == stamp ? int(e - entries.begin()) : -1;
}

int TDBindex::firstEntry(const AnsiString &name, quint64 hash, StampTable::Slot **slot) const
{
    int found = -1;
    StampTable::Slot *s = first.find(hash, [&](quint64 stamp) {
        found = entryOfStamp(stamp);
        return found >= 0 && AnsiSameText(nameView(entries[size_t(found)]), name);
    });
    if (slot)
        *slot = s;
    return s ? found : -1;
}

void TDBindex::forgetName(int i)
{
    const Entry &e = entries[size_t(i)];
    StampTable::Slot *s
        = first.find(FoldHash()(nameView(e)), [&e](quint64 stamp) { return stamp == e.stamp; });
    if (!s)
        return; // a later entry of a name that stands twice
    const int next = repeats ? nextSameName(i) : -1;
    if (next >= 0)
        s->stamp = entries[size_t(next)].stamp;
    else
        first.erase(s);
}

int TDBindex::IndexOf(const AnsiString &key) const
{
    compact();
    return find(key);
}

int TDBindex::find(const AnsiString &key) const
{
    return firstEntry(key, FoldHash()(key));
}

int TDBindex::nextSameName(int i) const
{
    for (size_t j = size_t(i) + 1; j < entries.size(); ++j)
        if (!entries[j].removed && AnsiSameText(nameView(entries[j]), nameView(entries[size_t(i)])))
            return int(j);
    return -1;
}

void TDBindex::compact() const
{
    if (removedCount == 0)
        return;
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [](const Entry &e) { return e.removed; }),
        entries.end());
    removedCount = 0;
    // The gaps removed names left go once they outweigh the names (where memory allows).
    if (namesGap > 4096 && namesGap * 2 > namesUsed)
        packNames(0);
}

void TDBindex::removeAt(int i)
{
    forgetName(i);
    // Shifting every later entry per removal would make emptying a large directory cost the
    // square of its size: the entry is marked instead, and the marked ones go in one pass.
    Entry &e = entries[size_t(i)];
    e.child.reset();
    dropName(e);
    if (size_t(i) + 1 == entries.size()) {
        entries.pop_back();
        return;
    }
    e.removed = true;
    e.position = DB_NOPOS;
    if (++removedCount * 2 > entries.size())
        compact();
}

void TDBindex::renameAt(int i, const AnsiString &newName)
{
    // Room first, so that a want of memory changes nothing.
    first.reserve(first.size() + 1);
    const size_t start = addName(newName.constData(), size_t(newName.size()));
    forgetName(i);
    Entry &e = entries[size_t(i)];
    dropName(e);
    e.nameStart = start;
    e.nameSize = size_t(newName.size());
    if (e.child)
        e.child->name = newName;
    const quint64 hash = FoldHash()(newName);
    StampTable::Slot *s = nullptr;
    if (firstEntry(newName, hash, &s) >= 0) {
        repeats = true;
        if (s->stamp > e.stamp)
            s->stamp = e.stamp;
    } else {
        first.insert(hash, e.stamp);
    }
}

AnsiString TDBindex::Text() const
{
    compact();
    AnsiString text;
    qsizetype total = 0;
    for (const Entry &e : entries)
        total += qsizetype(e.nameSize) + 2;
    text.reserve(total + 1);
    for (const Entry &e : entries) {
        text.append(nameAt(e), qsizetype(e.nameSize));
        text += "\r\n";
    }
    return text;
}

quint32 TDBindex::GetPosition(const AnsiString &key) const
{
    const int i = find(key);
    return i < 0 ? DB_NOPOS : entries[size_t(i)].position;
}

quint32 TDBindex::recordWord(const AnsiString &key, int word)
{
    return recordWordAt(find(key), word);
}

quint32 TDBindex::recordWordAt(int i, int word)
{
    quint32 pos = DB_NOPOS;
    if (i >= 0) {
        writeChild(i);
        pos = entries[size_t(i)].position;
    }
    if (pos == DB_NOPOS)
        return word == 0 ? DB_NOPOS : 0;
    quint32 v = 0;
    if (!(manager->Seek(quint32(pos + 4u * word)) && manager->ReadU32(v)))
        return word == 0 ? DB_NOPOS : 0;
    return v;
}

quint32 TDBindex::GetRecordFlags(const AnsiString &key)
{
    return recordWord(key, 0);
}

quint32 TDBindex::GetRecordLength(const AnsiString &key)
{
    return recordWord(key, 1);
}

bool TDBindex::IsIndex(int index)
{
    compact();
    if (index < 0 || index >= Count())
        return false;
    const Entry &e = entries[size_t(index)];
    if (e.child && e.child->changed)
        return true; // written at the next commit
    if (e.position == DB_NOPOS)
        return false;
    // By position, not by name: a rename can leave two equal names, and a lookup by name would
    // read the first one's record for both.
    quint32 flags = 0;
    if (!(manager->Seek(e.position) && manager->ReadU32(flags)))
        return false;
    return (flags & TDBbuffer::IsIndexFlag) != 0;
}

quint32 TDBindex::SetPosition(const AnsiString &key, quint32 pos)
{
    if (key.isEmpty())
        return DB_NOPOS;
    const int i = find(key);
    if (i < 0) {
        append(key, pos);
    } else {
        // The key names another record now: what was kept of its old directory is gone.
        entries[size_t(i)].position = pos;
        entries[size_t(i)].child.reset();
    }
    return pos;
}

quint32 TDBindex::SetPositionAndFlush(const AnsiString &key, quint32 pos)
{
    SetPosition(key, pos);
    Flush();
    return pos;
}

void TDBindex::DeleteKey(const AnsiString &key)
{
    const int i = find(key);
    if (i < 0) {
        if (!manager->errorCode)
            manager->errorCode = DBE_NOKEY;
        return;
    }
    removeAt(i);
    Flush();
}

void TDBindex::RenameKey(const AnsiString &oldName, const AnsiString &newName)
{
    const int i = find(oldName);
    if (i < 0) {
        if (!manager->errorCode)
            manager->errorCode = DBE_NOKEY;
        return;
    }
    renameAt(i, newName);
    Flush();
}

int TDBindex::ReadRecord(const AnsiString &key, TDBbuffer *buffer)
{
    return readRecordAt(find(key), buffer);
}

int TDBindex::readRecordAt(int i, TDBbuffer *buffer)
{
    if (manager->errorCode)
        return manager->errorCode;
    if (!buffer || i < 0)
        return 0;
    const Entry &e = entries[size_t(i)];
    if (readsFromMemory(i)) {
        // A directory kept in memory reads as its record would: the names and a closing NUL.
        buffer->Clear();
        AnsiString text = e.child->Text();
        const bool copied = buffer->SetData(text.constData(), quint32(text.size() + 1));
        WipeString(text);
        if (!copied) {
            manager->errorCode = DBE_NOMEMORY;
            return manager->errorCode;
        }
        buffer->flags = TDBbuffer::IsIndexFlag | TDBbuffer::IsPlainFlag;
        return 0;
    }
    const quint32 pos = e.position;
    if (pos == DB_NOPOS)
        return 0;
    buffer->Clear();
    quint32 flags = 0, length = 0;
    if (!(manager->Seek(pos) && manager->ReadU32(flags) && manager->ReadU32(length)))
        return manager->errorCode;
    if (qint64(length) > manager->ImageSize() - qint64(pos) - 8) {
        manager->errorCode = DBE_READ;
        return manager->errorCode;
    }
    TDBbuffer plain;
    if (manager->DecompressAt(pos + 8, length, plain)) {
        buffer->Adopt(plain.data, plain.length);
        plain.data = nullptr;
        plain.length = 0;
        buffer->flags = flags | TDBbuffer::IsPlainFlag;
    } else if (manager->errorCode == DBE_DECOMPRESS) {
        // A record that does not inflate leaves its compressed bytes in the buffer.
        if (buffer->SetSize(length) && length) {
            manager->errorCode = 0;
            if (manager->Seek(pos + 8))
                manager->Read(buffer->data, length);
            manager->errorCode = DBE_DECOMPRESS;
        }
        buffer->flags = flags;
    }
    return manager->errorCode;
}

int TDBindex::WriteRecord(const AnsiString &key, TDBbuffer *buffer, bool flush)
{
    return writeRecordAt(find(key), key, buffer, flush);
}

int TDBindex::writeRecordAt(int i, const AnsiString &key, TDBbuffer *buffer, bool flush)
{
    if (manager->errorCode)
        return manager->errorCode;
    // A record the store could not read back is never stored; the old one stays.
    if (buffer && buffer->length > TDBmanager::RecordLimit()) {
        manager->errorCode = DBE_TOOLARGE;
        return manager->errorCode;
    }
    // The new record is compressed, and room made for it, before the old one is given up: a
    // want of memory refuses the change and keeps the old record.
    if (buffer) {
        buffer->ClearFlag(TDBbuffer::IsIndexFlag);
        if (!manager->Compress(*buffer) || !manager->MakeRoom(buffer->length + 8))
            return manager->errorCode;
    }
    if (i < 0)
        i = append(key, DB_NOPOS);
    if (!releaseAt(i))
        return manager->errorCode;
    Entry &e = entries[size_t(i)];
    e.position = DB_NOPOS;
    e.child.reset(); // a directory it named is no longer reachable
    if (buffer) {
        const quint32 p = manager->Allocate(buffer->length + 8);
        if (manager->Seek(p) && manager->WriteU32(buffer->flags & TDBbuffer::IsIndexFlag)
            && manager->WriteU32(buffer->length) && manager->Write(buffer->data, buffer->length))
            e.position = p;
    } else {
        removeAt(i);
    }
    if (flush)
        Flush();
    return manager->errorCode;
}

int TDBindex::CopyRecordTo(const AnsiString &key, TDBindex *target)
{
    if (manager->errorCode)
        return manager->errorCode;
    if (!target || target->manager->errorCode)
        return target ? target->manager->errorCode : 0;
    const int i = find(key);
    quint32 pos = DB_NOPOS;
    if (i >= 0 && !readsFromMemory(i))
        pos = entries[size_t(i)].position;
    // Straight from this image into the other one: both stay where they are meanwhile.
    const bool raw = pos != DB_NOPOS && target->manager != manager && manager->MemoryImage()
        && recordWordAt(i, 0) == 0;
    if (!raw) {
        if (manager->errorCode)
            return manager->errorCode;
        TDBbuffer buffer;
        if (readRecordAt(i, &buffer) != 0)
            return manager->errorCode;
        return target->WriteRecord(key, &buffer, false);
    }
    quint32 length = 0;
    if (!manager->CheckRecordAt(pos, length))
        return manager->errorCode;
    const char *bytes = manager->MemoryImage() + pos + 8;
    return target->writeCompressedAt(target->find(key), key, bytes, length);
}

std::vector<TDBindex::CopyResult> TDBindex::CopyRecordsTo(int from, int to, TDBindex *target)
{
    compact();
    from = std::max(from, 0);
    to = std::min(to, int(entries.size()));
    const int n = std::max(0, to - from);
    std::vector<CopyResult> results(size_t(n), CopyResult {});
    if (!target)
        return results;
    // The data records that go over as their bytes are checked together first.
    std::vector<int> straight; // their k
    std::vector<quint32> positions;
    if (target->manager != manager && manager->MemoryImage() && !manager->errorCode) {
        for (int k = 0; k < n; ++k) {
            const int i = from + k;
            const quint32 pos = readsFromMemory(i) ? DB_NOPOS : entries[size_t(i)].position;
            if (pos == DB_NOPOS)
                continue;
            // Anything else (a directory's record, a flag word that does not read) goes as
            // CopyRecordTo takes it, which says what is wrong.
            if (recordWordAt(i, 0) != 0) {
                manager->errorCode = 0;
                continue;
            }
            straight.push_back(k);
            positions.push_back(pos);
        }
    }
    // The records go over in order, each of those checked together as soon as its check is
    // done (while the checks of those after it go on). Only the target is written here, so
    // the checked records stay as they were; where the image lies is asked each time all the
    // same.
    int k = 0;
    const auto copyOne = [&](int upTo) {
        for (; k < upTo; ++k) {
            CopyResult &r = results[size_t(k)];
            if (CopyRecordTo(Names(from + k), target) != 0) {
                r.read = manager->errorCode;
                r.write = r.read ? 0 : target->manager->errorCode;
            }
            manager->errorCode = 0;
            target->manager->errorCode = 0;
        }
    };
    std::vector<int> codes;
    std::vector<quint32> lengths;
    manager->CheckRecordsAt(positions, codes, lengths, [&](size_t s) {
        copyOne(straight[s]);
        CopyResult &r = results[size_t(k)];
        if (codes[s])
            r.read = codes[s];
        else
            r.write = target->writeCompressedAt(target->find(Names(from + k)), Names(from + k),
                manager->MemoryImage() + positions[s] + 8, lengths[s]);
        manager->errorCode = 0;
        target->manager->errorCode = 0;
        ++k;
    });
    copyOne(n);
    return results;
}

int TDBindex::writeCompressedAt(int i, const AnsiString &key, const char *bytes, quint32 count)
{
    if (manager->errorCode)
        return manager->errorCode;
    // Room is made before the old record is given up, as writeRecordAt does.
    if (!manager->MakeRoom(count + 8))
        return manager->errorCode;
    if (i < 0)
        i = append(key, DB_NOPOS);
    // The old record goes as writeRecordAt lets it go: a directory with all below it, a record
    // only with the last key that names it.
    if (!releaseAt(i))
        return manager->errorCode;
    Entry &e = entries[size_t(i)];
    e.position = DB_NOPOS;
    e.child.reset();
    const quint32 p = manager->Allocate(count + 8);
    if (manager->Seek(p) && manager->WriteU32(0) && manager->WriteU32(count)
        && manager->Write(bytes, count))
        e.position = p;
    return manager->errorCode;
}

bool TDBindex::releaseAt(int i)
{
    const Entry &e = entries[size_t(i)];
    if (e.position == DB_NOPOS && !e.child)
        return true;
    // Such a key is no record of its own: freeing it would scrub a directory in use.
    if (loopsBack(e.position)) {
        manager->errorCode = DBE_READ;
        return false;
    }
    const auto wordAt = [this](quint32 at, quint32 &v) {
        return manager->Seek(at) && manager->ReadU32(v);
    };
    quint32 flags = 0;
    if (!e.child) {
        if (!wordAt(e.position, flags))
            return false;
        if (!(flags & TDBbuffer::IsIndexFlag)) {
            manager->ReleaseRecord(e.position);
            return manager->errorCode == 0;
        }
    }
    // A directory: everything below it is found first, each directory a block of its own (as
    // kept in memory where it was walked, else as its record holds it), and only then freed, in
    // the order met, each directory after what it holds. The walk keeps its own list of where it
    // stands, never a recursion: a directory holds as many levels as the image allows.
    struct Frame {
        const TDBindex *object; // kept in memory, or none: read from its record
        quint32 position; // its record, DB_NOPOS while it has none
        quint32 count; // its keys
        quint32 keysAt; // in a record: where its key positions start
        quint32 next = 0;
    };
    struct Release {
        quint32 position;
        bool directory;
    };
    std::vector<Frame> stack;
    std::vector<Release> order;
    std::unordered_set<quint32> seen;
    // A directory reached: its keys wait on the stack. False for one reached before, one above
    // this directory, or a record that is no whole directory.
    const auto enter = [&](const TDBindex *object, quint32 position) {
        if (position != DB_NOPOS && (loopsBack(position) || !seen.insert(position).second)) {
            manager->errorCode = DBE_READ;
            return false;
        }
        if (object) {
            object->compact();
            stack.push_back({ object, position, quint32(object->entries.size()), 0 });
            return true;
        }
        quint32 keys = 0, keysAt = 0;
        if (const int code = manager->CheckDirectoryAt(position, keys, keysAt)) {
            manager->errorCode = code;
            return false;
        }
        stack.push_back({ nullptr, position, keys, keysAt });
        return true;
    };
    if (!enter(e.child.get(), e.child ? e.child->position : e.position))
        return false;
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next == f.count) {
            if (f.position != DB_NOPOS)
                order.push_back({ f.position, true });
            stack.pop_back();
            continue;
        }
        const quint32 k = f.next++;
        quint32 p = DB_NOPOS;
        if (f.object) {
            const Entry &c = f.object->entries[k];
            if (c.child) {
                if (!enter(c.child.get(), c.child->position))
                    return false;
                continue;
            }
            p = c.position;
        } else if (!wordAt(f.keysAt + 4 * k, p)) {
            return false;
        }
        if (p == DB_NOPOS)
            continue;
        if (!wordAt(p, flags))
            return false;
        if (flags & TDBbuffer::IsIndexFlag) {
            if (!enter(nullptr, p))
                return false;
        } else {
            order.push_back({ p, false });
        }
    }
    // Everything is checked, and the free list given room for every entry, before the first
    // block is freed: a failure (damage, a want of memory) frees nothing, and once the first
    // block goes nothing can stop the rest. A record several keys name is freed with the last
    // of them, and one named by more keys below the directory than the store counts is damage.
    struct Step {
        quint32 position;
        bool free; // else a key lets go of a record others still name
        TDBmanager::FreeBlock block;
    };
    std::vector<Step> steps;
    steps.reserve(order.size());
    std::unordered_map<quint32, quint32> naming; // records met so far: keys still naming them
    for (const Release &r : order) {
        Step s { r.position, true, {} };
        if (!r.directory) {
            auto [it, added] = naming.try_emplace(r.position, manager->KeysNaming(r.position));
            if (it->second == 0) {
                manager->errorCode = DBE_READ;
                return false;
            }
            s.free = --it->second == 0;
        }
        if (s.free && !manager->CheckFree(r.position, s.block))
            return false;
        steps.push_back(s);
    }
    manager->ReserveFreeEntries(qsizetype(steps.size()));
    for (const Step &s : steps) {
        if (s.free)
            manager->FreeChecked(s.block);
        else
            manager->UnnameRecord(s.position);
    }
    return manager->errorCode == 0;
}

quint32 TDBindex::writeOwnRecord()
{
    if (manager->errorCode)
        return 0;
    compact();
    AnsiString text = Text();
    TDBbuffer b;
    const bool copied = b.SetData(text.constData(), quint32(text.size() + 1)); // the closing NUL
    WipeString(text);
    if (!copied) {
        manager->errorCode = DBE_NOMEMORY;
        return 0;
    }
    b.SetFlag(TDBbuffer::IsIndexFlag);
    if (!manager->Compress(b))
        return 0;
    const quint32 n = quint32(entries.size());
    if (quint64(n) * 4 + b.length + 8 > 0xFFFFFF00u) {
        manager->errorCode = DBE_WRITE;
        return 0;
    }
    // The new record is made, and room for it, before the old one is given up: a want of
    // memory leaves the directory as it was.
    WipedBytes out;
    if (!out.reserveExactly(8 + b.length + 4 * size_t(n))) {
        manager->errorCode = DBE_NOMEMORY;
        return 0;
    }
    char w[4];
    putU32(w, TDBbuffer::IsIndexFlag);
    out.append(w, 4);
    putU32(w, b.length);
    out.append(w, 4);
    out.append(b.data, b.length);
    for (const Entry &e : entries) {
        putU32(w, e.position);
        out.append(w, 4);
    }
    if (!manager->MakeRoom(quint32(out.size())))
        return 0;
    if (position != DB_NOPOS) {
        manager->Free(position);
        if (manager->errorCode)
            return 0;
        position = DB_NOPOS;
    }
    const quint32 p = manager->Allocate(quint32(out.size()));
    if (manager->errorCode)
        return 0;
    position = p;
    if (manager->Seek(p))
        manager->Write(out.data(), quint32(out.size()));
    return position;
}

quint32 TDBindex::WriteIndexRecord()
{
    // The positions this record lists must be current.
    writeChangedChildren();
    if (manager->errorCode)
        return 0;
    return writeOwnRecord();
}

quint32 TDBindex::Flush()
{
    if (manager->errorCode)
        return 0;
    const quint32 p = WriteIndexRecord();
    if (manager->errorCode)
        return 0;
    changed = false;
    if (!parent) {
        if (manager->Seek(manager->GetRoot()))
            manager->WriteU32(p);
    } else {
        parent->setChildPosition(this, p);
        parent->Flush();
    }
    return p;
}

void TDBindex::setChildPosition(TDBindex *node, quint32 pos)
{
    if (node->owned) {
        for (Entry &e : entries) {
            if (e.child.get() == node) {
                e.position = pos;
                return;
            }
        }
    }
    SetPosition(node->name, pos);
}

bool TDBindex::loopsBack(quint32 record) const
{
    for (const TDBindex *d = this; d && record != DB_NOPOS; d = d->parent)
        if (d->position == record)
            return true;
    return false;
}

TDBindex *TDBindex::child(const AnsiString &key, std::unique_ptr<TDBindex> &detached)
{
    const int i = find(key);
    if (i < 0) {
        detached.reset(new TDBindex(manager, this, key, DB_NOPOS));
        return detached.get();
    }
    Entry &e = entries[size_t(i)];
    if (!e.child) {
        if (loopsBack(e.position)) {
            manager->errorCode = DBE_READ;
            return nullptr;
        }
        std::unique_ptr<TDBindex> node(
            new TDBindex(manager, this, AnsiString(nameAt(e), qsizetype(e.nameSize)), e.position));
        if (manager->errorCode)
            return nullptr; // not kept: the next walk reports it again
        node->owned = true;
        e.child = std::move(node);
    }
    return e.child.get();
}

void TDBindex::markChanged()
{
    for (TDBindex *d = this; d && !d->changed; d = d->parent) {
        d->changed = true;
        if (d->parent && !d->owned) {
            // A new directory joins its parent, as the first write of it would add it.
            const int i = d->parent->append(d->name, DB_NOPOS);
            d->parent->entries[size_t(i)].child.reset(d);
            d->owned = true;
        }
    }
}

void TDBindex::reserveMarks()
{
    for (TDBindex *d = this; d && !d->changed; d = d->parent)
        if (d->parent && !d->owned)
            d->parent->reserveKey(d->name);
}

void TDBindex::reserveKey(const AnsiString &key)
{
    if (entries.size() == entries.capacity())
        entries.reserve(std::max<size_t>(8, entries.size() * 2));
    first.reserve(first.size() + 1);
    const size_t n = size_t(key.size());
    if (n > namesRoom - namesUsed && !packNames(std::max(n, namesUsed - namesGap)))
        throw std::bad_alloc();
}

void TDBindex::writeChangedChildren()
{
    for (Entry &e : entries) {
        if (e.child && e.child->changed) {
            e.child->writeChanged();
            if (manager->errorCode)
                return;
            e.position = e.child->position;
        }
    }
}

void TDBindex::writeChanged()
{
    if (!changed)
        return;
    if (g_shortOfForTest == TDBmanager::ShortOf::DirectoryWrite)
        throw std::bad_alloc(); // as the directory's record would when memory is short
    writeChangedChildren();
    if (manager->errorCode)
        return;
    const quint32 p = writeOwnRecord();
    if (manager->errorCode)
        return;
    changed = false;
    if (!parent && manager->Seek(manager->GetRoot()))
        manager->WriteU32(p);
}

void TDBindex::writeChild(int i)
{
    Entry &e = entries[size_t(i)];
    if (!e.child || !e.child->changed)
        return;
    e.child->writeChanged();
    if (manager->errorCode == 0)
        e.position = e.child->position;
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

namespace {

// Reads a byte of each page just read into. The file's bytes reach the pages through the
// system, and on some virtual machines the program's own first access to each page afterwards
// is costly; on the reading workers it is paid in parallel rather than one page after another by
// the check of the blocks that follows.
void touchPages(const char *p, qint64 n)
{
    const qint64 page = systemPage();
    const auto start = reinterpret_cast<quintptr>(p);
    char sum = 0;
    for (quintptr at = (start + quintptr(page) - 1) & ~quintptr(page - 1); at < start + quintptr(n);
         at += quintptr(page))
        sum = char(sum + *reinterpret_cast<const volatile char *>(at));
    (void)sum;
}

// The header and free list of a database file of size bytes, read on their own ahead of the
// image: null when they are not as they should be (the open then finds out what is wrong itself)
// or memory is short.
std::unique_ptr<TDBblockTrails> readBlockLayout(int fd, qint64 size) noexcept
{
    try {
        char header[DB_HEADERSIZE];
        if (::pread(fd, header, sizeof header, 0) != ssize_t(sizeof header))
            return nullptr;
        auto about = std::make_unique<TDBblockTrails>();
        about->root = getU32(header + 11);
        about->end = getU32(header + 15);
        char count[4];
        if (!headerFits(about->root, about->end)
            || ::pread(fd, count, sizeof count, about->end) != ssize_t(sizeof count))
            return nullptr;
        const quint32 n = getU32(count);
        if (qint64(n) * 8 > size - qint64(about->end) - 4)
            return nullptr;
        std::vector<char> raw(size_t(n) * 8);
        if (n && ::pread(fd, raw.data(), raw.size(), off_t(about->end) + 4) != ssize_t(raw.size()))
            return nullptr;
        if (!freeListFits(raw.data(), n, about->end, &about->freeList))
            return nullptr;
        return about;
    } catch (...) {
        return nullptr;
    }
}

// Reads the whole of an open database file (st is its status) into mem; false with a message.
bool readImage(int fd, const struct stat &st, const AnsiString &fileName, TMemoryStream &mem,
    AnsiString &error)
{
    if (st.st_size > kMaxImage) {
        error = fileName + ": file too large";
        return false;
    }
    if (!mem.SetSize(st.st_size)) {
        error = fileName + ": out of memory";
        return false;
    }
    // Each worker reads one stretch of the file in pieces, each piece mapped just before it is
    // read into: the memory map is not held for the whole image, so other threads (the toolkit
    // loading its plugins during start-up) go on meanwhile, and the zeros a fresh page comes
    // with are still in the processor's cache when the file's bytes overwrite them. A large
    // image is shared among a few workers: where the system has no huge pages to give, mapping
    // it page by page is the slow part, and it goes several times faster spread over
    // processors.
    constexpr qint64 piece = qint64(512) << 10;
    // Where the image is read by several workers, each also follows the chain of blocks through
    // its stretch while the bytes are fresh in its cache; the check of the blocks that comes
    // next then need not fetch the whole image from memory again.
    std::unique_ptr<TDBblockTrails> about
        = st.st_size >= 2 * kStretch ? readBlockLayout(fd, st.st_size) : nullptr;
    std::mutex trailsMutex;
    // A worker's outcome: 0, an errno value, or -1 for a file that ended early.
    auto readStretch = [&](qint64 from, qint64 to) noexcept -> int {
        std::optional<TrailSearch> search;
        // Out of memory for the chain: the check walks this stretch itself.
        const auto follow = [&](qint64 avail) noexcept {
            try {
                search->advance(mem.Memory(), quint64(st.st_size), quint64(avail));
                if (avail == to && search->found()) {
                    std::lock_guard<std::mutex> lock(trailsMutex);
                    about->trails.push_back(std::move(search->trail()));
                }
            } catch (...) {
                search.reset();
            }
        };
        if (about)
            search.emplace(*about, quint64(from), quint64(to));
        qint64 done = from, mapped = from;
        while (done < to) {
            if (done == mapped) {
                mapped = std::min(done + piece, to);
                mem.Prefault(done, mapped - done);
            }
            const ssize_t r = ::pread(fd, mem.Memory() + done, size_t(mapped - done), done);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return r < 0 ? errno : -1;
            touchPages(mem.Memory() + done, r);
            done += r;
            if (search)
                follow(done);
        }
        return 0;
    };
    // The first failure any worker met.
    std::atomic<int> failure { 0 };
    shareOut(st.st_size, [&](qint64 from, qint64 to) noexcept {
        int none = 0;
        if (const int outcome = readStretch(from, to))
            failure.compare_exchange_strong(none, outcome);
    });
    if (const int outcome = failure.load()) {
        error = fileName + ": " + AnsiString(outcome > 0 ? std::strerror(outcome) : "short read");
        return false;
    }
    if (about) {
        std::sort(about->trails.begin(), about->trails.end(),
            [](const BlockTrail &a, const BlockTrail &b) { return a.from < b.from; });
        mem.SetBlockTrails(std::move(about));
    }
    return true;
}

// The read-ahead of the program's database file: written by its thread, read after the join.
// The file is opened and its signature checked at once; the thread reads it only once start-up
// lets it go (ReleaseDatabaseReadAhead) or an open asks for the image. Beside other busy
// programs a process's threads share its time: reading 50 MB into fresh memory took a third of
// the start's processor time, and a read running beside the toolkit's start held the first
// window back by as much.
struct ReadAhead {
    std::thread thread;
    AnsiString fileName;
    int fd = -1;
    struct stat st { };
    std::unique_ptr<TMemoryStream> image;
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool released = false;
    bool cancelled = false; // let go without reading: nothing will take the image
    std::atomic<bool> done { false };
    void release(bool cancel = false)
    {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            cancelled = cancelled || (cancel && !released);
            released = true;
        }
        gateOpened.notify_all();
    }
    void join(bool cancel = false)
    {
        if (!thread.joinable())
            return;
        release(cancel);
        thread.join();
    }
    ~ReadAhead() { join(true); }
};

// Whether the file begins with the signature of a plain database image.
bool startsAsPlainImage(int fd)
{
    unsigned char sig[sizeof kSignature] = {};
    return ::pread(fd, sig, sizeof sig, 0) == ssize_t(sizeof sig)
        && std::memcmp(sig, kSignature, sizeof sig) == 0;
}

ReadAhead &readAhead()
{
    static ReadAhead r;
    return r;
}

void readAheadRun(ReadAhead &r)
{
    bool cancelled = false;
    {
        std::unique_lock<std::mutex> lock(r.gateMutex);
        r.gateOpened.wait(lock, [&r] { return r.released; });
        cancelled = r.cancelled;
    }
    const int fd = std::exchange(r.fd, -1);
    const auto finished = qScopeGuard([&r] { r.done.store(true, std::memory_order_release); });
    if (cancelled) {
        ::close(fd);
        return;
    }
    try {
        auto mem = std::make_unique<TMemoryStream>();
        struct stat st, after;
        AnsiString error;
        // Only a plain image, and only one that did not change while it was read.
        const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && startsAsPlainImage(fd)
            && readImage(fd, st, r.fileName, *mem, error) && ::fstat(fd, &after) == 0
            && SameFileState(st, after);
        if (ok) {
            r.st = st;
            r.image = std::move(mem);
        }
    } catch (...) {
        r.image.reset(); // out of memory: the open reads the file itself
    }
    ::close(fd);
}

// The read-ahead image of the file whose status is st, when it is that file as it was read.
// The image of another file stays for its own open; one of this file as it was before a change
// is dropped.
std::unique_ptr<TMemoryStream> takePreloadedImage(const struct stat &st)
{
    ReadAhead &r = readAhead();
    r.join();
    if (!r.image || r.st.st_dev != st.st_dev || r.st.st_ino != st.st_ino)
        return nullptr;
    std::unique_ptr<TMemoryStream> image = std::move(r.image);
    return SameFileState(r.st, st) ? std::move(image) : nullptr;
}

} // namespace

void PreloadDatabaseImage(const AnsiString &fileName)
{
    ReadAhead &r = readAhead();
    if (fileName.isEmpty() || r.thread.joinable())
        return;
    r.image.reset();
    r.fileName = fileName;
    // Only a plain image is read ahead (a Secure Mode file goes through gpg at the open).
    const int fd = ::open(fileName.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (!startsAsPlainImage(fd)) {
        ::close(fd);
        return;
    }
    r.fd = fd;
    r.released = r.cancelled = false;
    r.done.store(false, std::memory_order_relaxed);
    try {
        r.thread = std::thread(readAheadRun, std::ref(r));
    } catch (...) {
        // No thread: the open reads the file as always.
        r.fd = -1;
        ::close(fd);
    }
}

bool DatabaseReadAheadHeld(const AnsiString &fileName)
{
    ReadAhead &r = readAhead();
    if (!r.thread.joinable() || r.fileName != fileName)
        return false;
    std::lock_guard<std::mutex> lock(r.gateMutex);
    return !r.released;
}

bool DatabaseReadAheadDone()
{
    ReadAhead &r = readAhead();
    return !r.thread.joinable() || r.done.load(std::memory_order_acquire);
}

void ReleaseDatabaseReadAhead()
{
    ReadAhead &r = readAhead();
    if (r.thread.joinable())
        r.release();
}

void DiscardPreloadedImage()
{
    ReadAhead &r = readAhead();
    r.join(true);
    r.image.reset();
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
