#pragma once

// An independent reader of database images for the tests: it knows the file layout, not the
// store's code, and checks the invariants every image must keep.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace imagecheck {

inline uint32_t u32(const QByteArray &img, qint64 pos)
{
    const auto *p = reinterpret_cast<const unsigned char *>(img.constData() + pos);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void put32(QByteArray &img, uint32_t v)
{
    img.append(char(v & 0xFF))
        .append(char((v >> 8) & 0xFF))
        .append(char((v >> 16) & 0xFF))
        .append(char((v >> 24) & 0xFF));
}

struct FreeEntry {
    uint32_t pos, size;
    bool operator==(const FreeEntry &o) const { return pos == o.pos && size == o.size; }
};

struct Header {
    uint32_t root = 0, end = 0;
    QList<FreeEntry> freeList;
};

inline Header header(const QByteArray &img)
{
    Header h;
    h.root = u32(img, 11);
    h.end = u32(img, 15);
    const uint32_t n = u32(img, h.end);
    for (uint32_t i = 0; i < n; ++i)
        h.freeList.append({ u32(img, h.end + 4 + 4 * i), u32(img, h.end + 4 + 4 * (n + i)) });
    return h;
}

// Inflates one zlib stream (independent of the store's code path).
QByteArray inflateAll(const QByteArray &z, bool *ok);

struct Tree {
    // path (components joined by '/') -> content; directories map to "<dir>"
    std::map<std::string, std::string> records;
    std::set<uint32_t> referenced; // payload positions of every record and the root cell
};

// Walks blocks, free list and tree; returns an empty text when every invariant holds, else the
// first violation. Invariants: blocks tile [19, end) (free entries by their listed size, others
// by their size field); the free list is sorted, disjoint and inside the data area; every
// directory entry points at a block in use; every block in use is referenced exactly once
// (when `noLeaks`), a data record named by several keys (a link) only where `links` allows it,
// a directory never; the root cell is an 8-byte block; records carry flags 0 or 1 and sit in
// blocks exactly as large as they need (8 + L, plus 4 per key for a directory).
QString check(const QByteArray &img, Tree *tree = nullptr, bool noLeaks = true, bool links = false);

} // namespace imagecheck
