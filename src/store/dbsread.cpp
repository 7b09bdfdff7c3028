#include "dbsread.h"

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

} // namespace

namespace dbs {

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

} // namespace dbs

namespace {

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

} // namespace

namespace dbs {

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

} // namespace dbs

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

