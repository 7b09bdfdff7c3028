/*
 * Follows block headers through one stretch of an image while that image is still being read.
 * Position, free-entry index and step counts live in members, so a call to advance that runs out
 * of bytes resumes at the same header once avail has grown. A start whose chain breaks is dropped
 * for the next byte, until a chain leaves the stretch or the search gives up. CheckBlocks can then
 * splice the chain into its own walk.
 */
#include "dbstrail.h"

#include "dbsformat.h"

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

TrailSearch::TrailSearch(const TDBblockTrails &about, quint64 from, quint64 to)
    : m_about(about)
    , m_start(std::max<quint64>(from, DB_HEADERSIZE))
{
    m_trail.from = from;
    // The cap at about.end, a 32-bit value, keeps the quint32 casts in advance lossless.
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
            // Tested only between starts, so a chain that keeps leading on is never cut short by
            // the step limit.
            if (m_start >= searchEnd || m_falseSteps >= kTrailFalseSteps) {
                m_state = State::Failed;
                return;
            }
            // With the stretch fully read there is nothing to wait for: with to and avail at 1000,
            // a start at 990 goes on and is left at once, with no blocks.
            if (m_start + 12 > avail && avail < to)
                return; // its header is not read yet
            // m_start only grows, so this index never moves back.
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
            // stepBlock moves m_at on, so the block's own start is kept first.
            const quint64 at = m_at;
            BlockKind kind;
            ++m_steps;
            if (stepBlock(m_at, m_next, m_about.freeList, m_about.root, m_about.end, words, kind)
                != 0) {
                // The failing step counts too, so even starts that break at once use up the limit.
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

} // namespace dbs
