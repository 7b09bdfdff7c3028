#include "dbs.h"

#include "dbscheck.h"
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
    // The directories reached are checked a round at a time, all those the round before named
    // together (on several threads where they hold enough), and then looked into in turn. Each
    // is checked whole: as many positions as it has names, right after a stream that takes all
    // of its L bytes.
    std::vector<quint32> reached, keys, keysAt;
    std::vector<RecordCheck> checked;
    while (!toVisit.empty()) {
        reached.clear();
        for (const quint32 d : toVisit)
            reached.push_back(d + 4);
        toVisit.clear();
        int code = 0;
        if (image) {
            StreamChecker mine(zlib->inflater, zlib->inflaterReady, zlib->inflated);
            checkDirectoriesAt(
                mine, image, size, end, RecordLimit(), reached, checked, keys, keysAt);
            for (const RecordCheck &c : checked)
                if ((code = c.code) != 0) {
                    noteDirectoryFailure(owner, c);
                    break;
                }
        } else {
            keys.assign(reached.size(), 0);
            keysAt.assign(reached.size(), 0);
            for (size_t i = 0; i < reached.size() && !code; ++i)
                code = CheckDirectoryAt(reached[i], keys[i], keysAt[i]);
        }
        bool whole = code == 0;
        for (size_t i = 0; whole && i < reached.size(); ++i)
            whole = names(keysAt[i], keys[i], reach);
        if (!whole) {
            errorCode = code ? code : DBE_READ;
            links.clear();
            return false;
        }
    }
    return true;
}

