#pragma once

// The chains of blocks the reading workers follow through their stretches of an image, for the
// open's walk over the blocks to go on from (inside the store only).

#include "dbs.h"

#include <vector>

namespace dbs {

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

} // namespace dbs

struct TDBblockTrails {
    // The header and free list the trails were followed with: they hold for an image with both.
    quint32 root = 0, end = 0;
    TDBfreeList freeList;
    std::vector<dbs::BlockTrail> trails; // in the order of the image
};
