#pragma once

// The worker threads that check records and directories together (inside the store only).

#include "dbs.h"
#include "dbsformat.h"

#include <QScopeGuard>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dbs {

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

// Worker threads kept for the checks of many calls, each with its own inflater. A call hands
// them its work and takes its share itself; it returns once every worker that joined in is
// done, and a worker that wakes after that finds nothing to do.
class CheckerPool {
public:
    using Work = std::function<void(StreamChecker &)>;
    // How a pool starts: returning once every worker made is ready to check, or at once (a
    // worker not ready yet joins the first call it finds running, or waits for the next).
    enum class Start { Ready, AtOnce };
    explicit CheckerPool(size_t workers, Start start = Start::Ready)
    {
        for (size_t t = 0; t < workers; ++t) {
            try {
                threads.emplace_back([this] { serve(); });
            } catch (...) {
                break;
            }
        }
        if (start == Start::AtOnce)
            return;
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
    // Holds every worker still, for a fork: returns once each is ready and none is inside a
    // call's work, with the pool's lock kept (no call starts) until ReleaseStill. A worker
    // caught inside an allocation as the process forks would leave the allocator's lock taken
    // in the child, whose first allocation would then wait for ever.
    void HoldStill()
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return ready == threads.size() && busy == 0; });
        lock.release();
    }
    void ReleaseStill() { mutex.unlock(); }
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

// The directories at these payload positions of an image in memory, each checked whole as
// checkDirectoryAt checks it: found[i], keys[i] and keysAt[i] for positions[i]. Shared with the
// process's directory checkers where they hold enough names to be worth it; mine checks on this
// thread. The image must not change until it returns.
void checkDirectoriesAt(StreamChecker &mine, const char *image, quint64 imageSize, quint64 end,
    quint64 limit, const std::vector<quint32> &positions, std::vector<RecordCheck> &found,
    std::vector<quint32> &keys, std::vector<quint32> &keysAt);

} // namespace dbs

// The manager's workers for the checks of records (CheckRecordsAt, KeepCheckers).
class TDBmanager::CheckerPool : public dbs::CheckerPool {
public:
    using dbs::CheckerPool::CheckerPool;
};
