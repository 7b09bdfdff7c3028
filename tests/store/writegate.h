#pragma once

// Holds the database's image writes open on their worker for as long as a test needs: each
// write waits at the gate until the test lets it through, so that what happens while a write
// runs never depends on how fast the machine writes.

#include "store/vndbs.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace storetest {

class WriteGate {
public:
    WriteGate()
    {
        SetImageWriteHoldForTest([this] {
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            ++inside;
            cv.notify_all();
            cv.wait(lock, [this] { return passes > 0; });
            --passes;
            --inside;
            cv.notify_all();
        });
    }
    // Every write still held goes on; the gate goes once none is inside it.
    ~WriteGate()
    {
        Let(1 << 20);
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [this] { return inside == 0; });
        }
        SetImageWriteHoldForTest({});
    }
    // Lets n more writes through.
    void Let(int n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        passes += n;
        cv.notify_all();
    }
    // How many writes reached the gate so far.
    int Arrived()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return arrived;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    int passes = 0;
    int arrived = 0;
    int inside = 0;
};

// Turns the event loop until the condition holds; false when it never came (a minute is the
// bound of a hang, not a speed the test expects).
inline bool Until(const std::function<bool()> &condition)
{
    const QDeadlineTimer bound(60000);
    while (!condition()) {
        if (bound.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// What a commit point did past a write behind it made give way (see CommitPastAGivenWayWrite).
struct PastAGivenWayWrite {
    bool committed = false; // the commit point's answer
    bool looked = false;    // its own write came to the gate after the given-way one went on
    bool untouched = false; // the file as the given-way write found it, nothing beside it
};

// Runs commit, a commit point that finds the write behind held at the gate (the first write
// there) and makes it give way: while the commit point waits, the given-way write goes on; once
// the commit point's own write has come to the gate, untouched() looks at the disk before that
// write goes on too.
template <class Commit, class Untouched>
PastAGivenWayWrite CommitPastAGivenWayWrite(WriteGate &gate, Commit commit, Untouched untouched)
{
    PastAGivenWayWrite r;
    bool let = false;
    QTimer step;
    QObject::connect(&step, &QTimer::timeout, [&] {
        if (gate.Arrived() == 1 && !let) {
            let = true;
            gate.Let(1);
        } else if (gate.Arrived() == 2 && !r.looked) {
            r.looked = true;
            r.untouched = untouched();
            gate.Let(1);
        }
    });
    step.start(2);
    r.committed = commit();
    step.stop();
    return r;
}

} // namespace storetest
