// Races between two threads of our own on the bytes of one QByteArray, where the access that
// races is made inside Qt Core, through one of its own calls. Qt Core is not built with
// ThreadSanitizer: only the sanitizer's interceptors (memcpy, realloc, free) see what it does, so
// a suppression that covers a whole Qt library, or a Qt function our data passes through,
// silences these. Run under ThreadSanitizer with the test suite's suppressions
// (tests/support/tsan.supp), each race must still be reported.
//
//     tsanraces copy      one thread writes the bytes, the other copies them (QByteArray's own
//                         copy of a range: Qt's memcpy reads them)
//     tsanraces append    one thread reads the bytes, the other appends to the array, which Qt
//                         moves to a larger block (its realloc frees the old one)
//     tsanraces detach    one thread writes the bytes of a shared array, the other detaches
//                         its own copy of it (Qt copies the bytes it shares)
//     tsanraces ordered   as copy, but the copy waits for the writer through an acquire of
//                         what the writer released: no race, nothing may be reported
//     tsanraces childordered   a child started through QProcess first, then a worker's result
//                         handed to the starting thread under a lock, as the program's workers
//                         hand theirs (no race: nothing may be reported)
//     tsanraces childcopy as copy, after a child started through QProcess (the race is reported)
//
// The second access always comes after the first in time (the second thread waits for a flag
// the first sets), but only "ordered" waits with an ordering the sanitizer knows of: each run
// shows the same report, not one left to chance.

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr qsizetype kSize = 4096;

// The first access is done: relaxed, so that waiting for it orders nothing.
std::atomic<int> g_first { 0 };

void afterTheFirst(std::memory_order order)
{
    while (g_first.load(order) == 0)
        std::this_thread::yield();
}

void done(std::memory_order order)
{
    g_first.store(1, order);
}

// Our own writes into bytes the array holds.
void writeAll(char *bytes)
{
    for (qsizetype i = 0; i < kSize; ++i)
        bytes[i] = char('b' + i % 7);
}

// Our own reads of them.
int readAll(const char *bytes)
{
    int sum = 0;
    for (qsizetype i = 0; i < kSize; ++i)
        sum += bytes[i];
    return sum;
}

// What the threads made, kept so that nothing is optimised away (atomic, relaxed: no race of
// its own, and no ordering).
std::atomic<int> g_seen { 0 };

void keep(int value)
{
    g_seen.store(value, std::memory_order_relaxed);
}

void copyCase(bool ordered)
{
    const std::memory_order store = ordered ? std::memory_order_release : std::memory_order_relaxed;
    const std::memory_order load = ordered ? std::memory_order_acquire : std::memory_order_relaxed;
    QByteArray shared(kSize, 'a');
    char *bytes = shared.data();
    std::thread writer([&] {
        writeAll(bytes);
        done(store);
    });
    std::thread copier([&] {
        afterTheFirst(load);
        const QByteArray copy(shared.constData(), shared.size());
        keep(copy.at(kSize / 2));
    });
    writer.join();
    copier.join();
}

void appendCase()
{
    QByteArray shared(kSize, 'a');
    std::thread reader([&] {
        keep(readAll(shared.constData()));
        done(std::memory_order_relaxed);
    });
    std::thread appender([&] {
        afterTheFirst(std::memory_order_relaxed);
        shared.append(QByteArray(kSize * 64, 'c'));
        keep(shared.at(shared.size() - 1));
    });
    reader.join();
    appender.join();
}

void detachCase()
{
    QByteArray shared(kSize, 'a');
    QByteArray mine = shared; // the same bytes, shared
    char *bytes = const_cast<char *>(shared.constData());
    std::thread writer([&] {
        writeAll(bytes);
        done(std::memory_order_relaxed);
    });
    std::thread detacher([&] {
        afterTheFirst(std::memory_order_relaxed);
        mine.detach();
        keep(mine.at(kSize / 2));
    });
    writer.join();
    detacher.join();
}

// A child started and waited for by this thread while another thread runs, as the tests start
// theirs beside Qt's own threads.
bool runChild()
{
    std::atomic<bool> started { false };
    std::thread beside([&started] {
        while (!started.load(std::memory_order_acquire))
            std::this_thread::yield();
    });
    QProcess child;
    child.start(QStringLiteral("/bin/true"), {});
    const bool ran = child.waitForFinished(60000) && child.exitStatus() == QProcess::NormalExit
        && child.exitCode() == 0;
    started.store(true, std::memory_order_release);
    beside.join();
    return ran;
}

// A worker's result handed to this thread under a lock, waited for in short steps.
void handOverCase()
{
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int result = 0;
    std::thread worker([&] {
        const int r = readAll(QByteArray(kSize, 'd').constData());
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        done = true;
        cv.notify_all();
    });
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        if (cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; }))
            break;
    }
    worker.join();
    keep(result);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const char *what = argc > 1 ? argv[1] : "";
    if (std::strncmp(what, "child", 5) == 0 && !runChild()) {
        std::fprintf(stderr, "tsanraces: the child did not run\n");
        return 3;
    }
    if (std::strcmp(what, "copy") == 0)
        copyCase(false);
    else if (std::strcmp(what, "ordered") == 0)
        copyCase(true);
    else if (std::strcmp(what, "append") == 0)
        appendCase();
    else if (std::strcmp(what, "detach") == 0)
        detachCase();
    else if (std::strcmp(what, "childordered") == 0)
        handOverCase();
    else if (std::strcmp(what, "childcopy") == 0)
        copyCase(false);
    else {
        std::fprintf(stderr, "usage: tsanraces copy|append|detach|ordered|childordered|childcopy\n");
        return 2;
    }
    std::printf("ran %s\n", what);
    return 0;
}
