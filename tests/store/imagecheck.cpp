/*
 * Checks a database image in stages and returns the text of the first problem met. The header and
 * free list are bounded first, then the data area is cut into blocks, and the set of block starts
 * from that pass decides which positions the recursive tree walk may follow. The walk inflates
 * records, fills the caller's tree and counts references; the counts are judged last, against the
 * links and noLeaks switches. The order matters because later stages read the image without bounds
 * checks of their own.
 */
#include "imagecheck.h"

#include <zlib.h>

#include <functional>

namespace imagecheck {

// Sets ok only if the stream reaches its end mark with no input left over. Truncated or empty
// input makes inflate return something other than Z_OK, which ends the loop with ok false; the
// bytes inflated so far are still returned.
QByteArray inflateAll(const QByteArray &z, bool *ok)
{
    QByteArray out;
    z_stream zs {};
    *ok = false;
    if (inflateInit(&zs) != Z_OK)
        return out;
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(z.constData()));
    zs.avail_in = uInt(z.size());
    char buf[65536];
    int r;
    do {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        r = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, qsizetype(sizeof buf - zs.avail_out));
    } while (r == Z_OK);
    *ok = r == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return out;
}

QString check(const QByteArray &img, Tree *tree, bool noLeaks, bool links)
{
    if (img.size() < 27 || img.left(11) != QByteArray("VN\x02\x05\x01\x07\x0C\x19\xD8  ", 11))
        return "bad signature or short image";
    const uint32_t root = u32(img, 11), end = u32(img, 15);
    // The signature and two 4-byte words take 11 + 4 + 4 = 19 bytes, so the data area starts at
    // 19. The 64-bit sum keeps an end near 0xFFFFFFFF from wrapping past the test.
    if (end < 19 || qint64(end) + 4 > img.size())
        return QString("end %1 outside image").arg(end);
    const uint32_t n = u32(img, end);
    // The list is n positions followed by n sizes, so n = 2 needs 4 + 16 bytes from end. This must
    // come before header(), which reads n entries unchecked.
    if (qint64(end) + 4 + 8 * qint64(n) > img.size())
        return "free list beyond image";
    Header h = header(img);
    uint64_t last = 19;
    for (const FreeEntry &e : h.freeList) {
        if (e.pos < last || e.size == 0 || uint64_t(e.pos) + e.size > end)
            return QString("free list unsorted, overlapping or outside: %1+%2")
                .arg(e.pos)
                .arg(e.size);
        last = uint64_t(e.pos) + e.size;
    }
    // Tile the data area.
    std::set<uint32_t> used; // block positions in use
    int fi = 0;
    uint64_t pos = 19;
    while (pos < end) {
        // With end 43 and a free entry 27+8, blocks of size 8 at 19 and 35 tile the area: 19, 27,
        // 35, 43.
        if (fi < h.freeList.size() && h.freeList[fi].pos == pos) {
            pos += h.freeList[fi].size;
            ++fi;
            continue;
        }
        if (pos + 4 > end)
            return QString("block at %1 has no room for its size").arg(pos);
        const uint32_t s = u32(img, qint64(pos));
        if (s < 8 || pos + s > end)
            return QString("block at %1 has bad size %2").arg(pos).arg(s);
        used.insert(uint32_t(pos));
        pos += s;
    }
    // A free entry that starts inside a block is not matched above, so fi stops short of the list
    // size.
    if (pos != end || fi != h.freeList.size())
        return "blocks do not tile the data area";

    // Walk the tree.
    std::map<uint32_t, int> refs;
    if (root == 0xFFFFFFFFu)
        return used.empty() ? QString() : "blocks but no root";
    // References point just past a block's 4-byte size field, while the set holds block starts:
    // root 23 means the block at 19.
    if (!used.count(root - 4))
        return "root cell is not a block in use";
    if (u32(img, root - 4) != 8)
        return QString("root cell block has size %1").arg(u32(img, root - 4));
    refs[root]++;
    QString err;
    std::function<void(uint32_t, const std::string &, int)> walk =
        [&](uint32_t p, const std::string &prefix, int depth) {
            if (!err.isEmpty())
                return;
            if (depth > 16) {
                err = "too deep";
                return;
            }
            if (!used.count(p - 4)) {
                err = QString("entry %1 points at %2, not a block in use")
                          .arg(QString::fromStdString(prefix))
                          .arg(p);
                return;
            }
            const uint32_t flags = u32(img, p), L = u32(img, p + 4);
            // Counting before descending catches a directory that contains itself. A repeated data
            // record passes here and is judged after the walk.
            if (refs[p]++ && (flags & 1)) {
                err = QString("directory at %1 reached twice (shared or a loop)").arg(p);
                return;
            }
            bool ok = false;
            const QByteArray content = inflateAll(img.mid(p + 8, L), &ok);
            if (!ok) {
                err = QString("record at %1 does not inflate").arg(p);
                return;
            }
            // A block is exactly as large as its record asked for.
            const uint32_t blockSize = u32(img, p - 4);
            if (flags != 0 && flags != 1) {
                err = QString("record at %1 has flags %2").arg(p).arg(flags);
                return;
            }
            if (!(flags & 1)) {
                if (8 + uint64_t(L) != blockSize - 4)
                    err = QString("data record at %1: block size %2 for %3 bytes")
                              .arg(p)
                              .arg(blockSize)
                              .arg(L);
                if (tree)
                    tree->records[prefix] = content.toStdString();
                return;
            }
            if (!content.endsWith('\0')) {
                err = "directory text without NUL";
                return;
            }
            QList<QByteArray> names = content.left(content.size() - 1).split('\n');
            names.removeLast(); // the text ends with CR LF
            // The size field counts itself: L = 20 with two names needs 8 + 20 + 8 = 36, so the
            // field must be 40. This also bounds the child positions read below.
            if (8 + L + 4 * uint64_t(names.size()) != blockSize - 4) {
                err = QString("directory at %1: size does not match its keys").arg(p);
                return;
            }
            if (tree && !prefix.empty())
                tree->records[prefix] = "<dir>";
            for (int i = 0; i < names.size(); ++i) {
                QByteArray name = names[i];
                if (!name.endsWith('\r')) {
                    err = "directory name without CR LF";
                    return;
                }
                name.chop(1);
                const uint32_t child = u32(img, p + 8 + L + 4 * i);
                if (child == 0xFFFFFFFFu)
                    continue;
                walk(child, prefix.empty() ? name.toStdString() : prefix + "/" + name.toStdString(),
                    depth + 1);
            }
        };
    const uint32_t rootDir = u32(img, root);
    if (rootDir != 0xFFFFFFFFu)
        walk(rootDir, "", 0);
    if (!err.isEmpty())
        return err;
    // The root cell gets no link exemption, because its first word is a position and not flags.
    for (const auto &[p, count] : refs)
        if (count != 1 && !(links && (u32(img, p) & 1) == 0 && p != root))
            return QString("record at %1 referenced %2 times").arg(p).arg(count);
    if (noLeaks)
        for (uint32_t b : used)
            if (!refs.count(b + 4))
                return QString("block at %1 in use but not referenced").arg(b);
    // Reached only when the checks pass, whereas records may be partly filled after a failure.
    if (tree)
        for (const auto &[p, count] : refs)
            tree->referenced.insert(p);
    return QString();
}

} // namespace imagecheck
