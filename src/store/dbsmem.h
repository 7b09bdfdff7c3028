#pragma once

// The memory of the store's images and records: pages, their wiping, and work shared out over
// stretches of an image (inside the store only).

#include "dbs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace dbs {

qint64 systemPage();
qint64 hugePage();
bool hugePagesGiven();

// Work over a large image (reading it from its file, wiping it) is shared among up to this many
// workers, each given at least kStretch bytes: the system's part of it (zeroing fresh pages,
// copying from the file cache) goes faster spread over processors. Each further thread that maps
// pages of the image makes every change of the process's page tables cost more (the system tells
// each processor its threads run on, the toolkit's loading of its libraries included). With huge
// pages, a few hundred times fewer mappings, two workers read 50 MB in about 11 ms of processor
// time and six or eight in 25-75 ms, no sooner; start-up, whose first window waits for the read
// under load, came to 1.7x the bare Qt program at a load of 40 with two against 2.0x with six
// (one alone finishes too late there). Page by page, eight still read it faster than fewer.
inline constexpr int kMostWorkers = 8;
inline constexpr qint64 kStretch = qint64(8) << 20;
inline constexpr int kMostHugeWorkers = 4;
inline constexpr qint64 kHugeStretch = qint64(24) << 20;
// The pages of room made ready behind a writer come in this many bytes at a time.
inline constexpr qint64 kReadyPiece = qint64(4) << 20;

// Runs work(from, to) over [0, size) in stretches of whole huge pages, one per worker thread,
// this thread taking the first; returns when all are done. Where a thread cannot start, this one
// does the rest itself. work must not throw.
// Tests: stretches of this many bytes, as many as the size needs (0: as the processors give).
extern std::atomic<qint64> g_stretchForTest;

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

inline void wipe(void *p, size_t n)
{
    if (p && n)
        explicit_bzero(p, n);
}

void zeroUncached(char *p, size_t n);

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

} // namespace dbs
