#include "dbscheck.h"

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
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <utility>

using namespace dbs;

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

// A directory's names are worth a thread of their own from this many compressed bytes on (about
// a thousand names, a fraction of a millisecond to inflate and count): the directories of a
// store with many small ones are checked faster by the caller alone than a thread is made.
constexpr quint64 kDirectoryShare = quint64(32) << 10;

namespace {

// The workers that check directories with the open, made when an open first has enough to share
// and kept for the process. A pool made for each round of directories, and ended after it,
// waited first for every new thread to be given a processor and then for each to end: on a busy
// machine that took several times as long as the checks themselves. A kept pool is only woken;
// a worker the system has not run yet when the checks are done is not waited for (it finds
// nothing left to take). One open at a time shares them; another checks on its own thread.
struct DirectoryCheckers {
    std::mutex use;
    CheckerPool *pool = nullptr; // none yet, or none could be made (tried again next time)
};

// The process's pool; none until an open first wants one.
std::atomic<DirectoryCheckers *> g_directoryCheckers { nullptr };

// A fork waits until the workers are still (none half way through an allocation) and holds
// them so until it is done. A child process made by fork has none of the workers, and their
// pool's locks and conditions are left as the fork found them: the child leaves the pool as it
// is (still reachable, never used) and makes its own if it needs one.
thread_local DirectoryCheckers *t_heldForFork = nullptr;

void holdCheckersForFork()
{
    DirectoryCheckers *kept = g_directoryCheckers.load(std::memory_order_acquire);
    if (!kept)
        return;
    // The lease first: the pool is made under it, and an open that has it is done with the
    // workers when it lets it go.
    kept->use.lock();
    if (kept->pool)
        kept->pool->HoldStill();
    t_heldForFork = kept;
}

void releaseCheckersAfterFork()
{
    DirectoryCheckers *const kept = std::exchange(t_heldForFork, nullptr);
    if (!kept)
        return;
    if (kept->pool)
        kept->pool->ReleaseStill();
    kept->use.unlock();
}

void forgetCheckersInChild()
{
    static std::atomic<DirectoryCheckers *> left { nullptr };
    t_heldForFork = nullptr;
    left.store(g_directoryCheckers.exchange(nullptr));
}

// The kept pool and the lock that makes it this call's, or none: another call has it, or no
// thread could be made. Never released (the workers sleep until the process ends).
CheckerPool *leaseDirectoryCheckers(std::unique_lock<std::mutex> &lease, size_t helpers)
{
    // Without the word to a child process, a child would wait for workers it does not have.
    static const bool forkKnown
        = ::pthread_atfork(holdCheckersForFork, releaseCheckersAfterFork, forgetCheckersInChild)
        == 0;
    if (!forkKnown)
        return nullptr;
    DirectoryCheckers *kept = g_directoryCheckers.load(std::memory_order_acquire);
    if (!kept) {
        auto *fresh = new (std::nothrow) DirectoryCheckers;
        if (!fresh)
            return nullptr;
        if (g_directoryCheckers.compare_exchange_strong(kept, fresh, std::memory_order_acq_rel))
            kept = fresh;
        else
            delete fresh; // another open's came first
    }
    lease = std::unique_lock<std::mutex>(kept->use, std::try_to_lock);
    if (!lease.owns_lock())
        return nullptr;
    if (!kept->pool) {
        try {
            auto pool = std::make_unique<CheckerPool>(helpers, CheckerPool::Start::AtOnce);
            if (pool->Workers())
                kept->pool = pool.release();
        } catch (...) {
        }
    }
    return kept->pool;
}

} // namespace

namespace dbs {

void checkDirectoriesAt(StreamChecker &mine, const char *image, quint64 imageSize, quint64 end,
    quint64 limit, const std::vector<quint32> &positions, std::vector<RecordCheck> &found,
    std::vector<quint32> &keys, std::vector<quint32> &keysAt)
{
    const size_t n = positions.size();
    found.assign(n, {});
    keys.assign(n, 0);
    keysAt.assign(n, 0);
    // How much each holds, as its header says (checked with the rest of it): the largest are
    // taken first, so that no thread is left with a large one while the others are done.
    quint64 total = 0;
    std::vector<std::pair<quint32, size_t>> order;
    order.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const quint32 p = positions[i];
        const quint32 length
            = p >= DB_HEADERSIZE + 4 && quint64(p) + 8 <= imageSize ? getU32(image + p + 4) : 0;
        total += length;
        order.push_back({ length, i });
    }
    const size_t helpers
        = std::min<quint64>({ checkingThreads() - 1, n ? n - 1 : 0, total / kDirectoryShare });
    std::unique_lock<std::mutex> lease;
    CheckerPool *pool = nullptr;
    if (helpers) {
        std::sort(order.begin(), order.end(), std::greater<>());
        pool = leaseDirectoryCheckers(lease, checkingThreads() - 1);
    }
    std::atomic<size_t> next { 0 };
    const CheckerPool::Work work = [&](StreamChecker &checker) {
        for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
            const size_t i = order[k].second;
            found[i] = checkDirectoryAt(
                image, imageSize, end, positions[i], limit, checker, keys[i], keysAt[i]);
        }
    };
    if (pool)
        pool->Run(work, [&] { work(mine); });
    else
        work(mine);
}

} // namespace dbs
