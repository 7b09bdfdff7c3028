#include "dbsmem.h"

#include "dbsformat.h"
#include "dbstrail.h"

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

// Images from this size on grow inside address space set aside for them.
constexpr qint64 kLargeImage = qint64(2) << 20;

} // namespace

namespace dbs {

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

std::atomic<qint64> g_stretchForTest { 0 };

} // namespace dbs

namespace {

// The address space a large image reserves: room for the largest image (tests set less).
qint64 g_reservationForTest = 0;
qint64 reservationSpan()
{
    return g_reservationForTest > 0 ? g_reservationForTest : kMaxImage + 1;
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

} // namespace

namespace dbs {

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

} // namespace dbs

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
