#include "dbs.h"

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

namespace {

// How many lines StringList::SetText would make of the text, without making them: split at CR,
// LF or CR LF; a final line end adds no empty line.
qint64 countLines(const char *p, const char *end)
{
    qint64 n = 0;
    while (p < end) {
        ++n;
        while (p < end && *p != '\r' && *p != '\n')
            ++p;
        if (p < end && *p == '\r')
            ++p;
        if (p < end && *p == '\n')
            ++p;
    }
    return n;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TDBindex

size_t TDBindex::FoldHash::operator()(const AnsiString &s) const
{
    // Every key lookup hashes its name: the lower-case bytes come from a table.
    static const auto lower = [] {
        std::array<unsigned char, 256> t {};
        for (int c = 0; c < 256; ++c)
            t[size_t(c)] = static_cast<unsigned char>(AnsiLowerChar(char(c)));
        return t;
    }();
    // FNV-1a over the lower-case bytes: names equal regardless of case hash alike.
    quint64 h = 1469598103934665603ull;
    for (char c : s) {
        h ^= lower[static_cast<unsigned char>(c)];
        h *= 1099511628211ull;
    }
    return size_t(h);
}

void TDBindex::StampTable::clear()
{
    std::vector<Slot>().swap(cells);
    used = 0;
    shift = 64;
}

void TDBindex::StampTable::reserve(size_t n)
{
    // At most three cells in four are taken: a miss then ends after a few probes.
    if (n <= cells.size() / 4 * 3)
        return;
    size_t capacity = 16;
    while (capacity / 4 * 3 < n)
        capacity *= 2;
    if (capacity > cells.size())
        rehash(capacity);
}

void TDBindex::StampTable::rehash(size_t capacity)
{
    std::vector<Slot> old(capacity);
    old.swap(cells);
    shift = 64 - std::countr_zero(capacity);
    const size_t mask = capacity - 1;
    for (const Slot &s : old) {
        if (s.stamp == kFree)
            continue;
        size_t i = home(s.hash);
        while (cells[i].stamp != kFree)
            i = (i + 1) & mask;
        cells[i] = s;
    }
}

template <class Same>
TDBindex::StampTable::Slot *TDBindex::StampTable::find(quint64 hash, Same same)
{
    if (cells.empty())
        return nullptr;
    const size_t mask = cells.size() - 1;
    for (size_t i = home(hash); cells[i].stamp != kFree; i = (i + 1) & mask)
        if (cells[i].hash == hash && same(cells[i].stamp))
            return &cells[i];
    return nullptr;
}

void TDBindex::StampTable::insert(quint64 hash, quint64 stamp)
{
    reserve(used + 1);
    const size_t mask = cells.size() - 1;
    size_t i = home(hash);
    while (cells[i].stamp != kFree)
        i = (i + 1) & mask;
    cells[i] = Slot { hash, stamp };
    ++used;
}

void TDBindex::StampTable::erase(Slot *slot)
{
    // The cells after it that could sit in its place move up, so that no probe stops early at
    // the gap (no markers of removal pile up).
    const size_t mask = cells.size() - 1;
    size_t gap = size_t(slot - cells.data());
    for (size_t j = (gap + 1) & mask; cells[j].stamp != kFree; j = (j + 1) & mask) {
        const size_t at = home(cells[j].hash);
        // Whether at lies cyclically in (gap, j]: then the slot stays where it is.
        const bool stays = gap < j ? (at > gap && at <= j) : (at > gap || at <= j);
        if (!stays) {
            cells[gap] = cells[j];
            gap = j;
        }
    }
    cells[gap] = Slot {};
    --used;
}

TDBindex::TDBindex(TDBmanager *manager, TDBindex *parent, const AnsiString &name)
    : name(name)
    , parent(parent)
    , manager(manager)
{
    if (parent) {
        if (!name.isEmpty()) {
            // A directory the store keeps changed in memory is written first, so that this
            // object reads what the store holds.
            const int i = parent->find(name);
            if (i >= 0)
                parent->writeChild(i);
            position = parent->GetPosition(name);
        }
    } else if (manager->GetRoot() == DB_NOPOS) {
        position = DB_NOPOS;
        const quint32 cell = manager->Allocate(4);
        if (cell != 0 && cell != DB_NOPOS && manager->Seek(cell))
            manager->WriteU32(DB_NOPOS);
    } else {
        if (!(manager->Seek(manager->GetRoot()) && manager->ReadU32(position)))
            position = DB_NOPOS;
    }
    if (position != DB_NOPOS && manager->errorCode == 0)
        load();
}

TDBindex::TDBindex(TDBmanager *manager, TDBindex *parent, const AnsiString &name, quint32 position)
    : name(name)
    , parent(parent)
    , manager(manager)
    , position(position)
{
    if (position != DB_NOPOS && manager->errorCode == 0)
        load();
}

TDBindex::~TDBindex()
{
    ClearEntries();
}

void TDBindex::load()
{
    if (manager->errorCode)
        return;
    // A directory is read only from a directory record, and only from inside its own block.
    quint32 size = 0, length = 0;
    if (const int code = manager->DirectoryHeaderAt(position, size, length)) {
        manager->errorCode = code;
        return;
    }
    TDBbuffer b;
    if (!manager->DecompressAt(position + 8, length, b))
        return;
    const char *text = b.data;
    const char *nul = static_cast<const char *>(std::memchr(text, 0, b.length));
    const char *textEnd = nul ? nul : text + b.length;
    // The block holds exactly one position per name: a text of other than that many names is
    // refused before a list of them is built (a few compressed bytes can inflate to millions of
    // empty names).
    const qint64 n = countLines(text, textEnd);
    if (!directoryBlockFits(size, length, quint64(n))) {
        manager->errorCode = DBE_READ;
        return;
    }
    TDBbuffer raw;
    if (n) {
        if (!raw.SetSize(quint32(n * 4))) {
            manager->errorCode = DBE_NOMEMORY;
            return;
        }
        if (!(manager->Seek(position + 8 + length) && manager->Read(raw.data, quint32(n * 4))))
            return;
    }
    ClearEntries();
    if (g_shortOfForTest == TDBmanager::ShortOf::DirectoryKeys)
        throw std::bad_alloc(); // as the list of keys would when memory is short
    entries.reserve(size_t(n));
    first.reserve(size_t(n));
    if (!packNames(size_t(textEnd - text)))
        throw std::bad_alloc();
    // Lines split as a line list splits them: at CR, LF or CR LF; a final line end adds none.
    const char *p = text;
    for (qint64 i = 0; p < textEnd; ++i) {
        const char *start = p;
        while (p < textEnd && *p != '\r' && *p != '\n')
            ++p;
        append(QByteArray::fromRawData(start, p - start), getU32(raw.data + 4 * i));
        if (p < textEnd && *p == '\r')
            ++p;
        if (p < textEnd && *p == '\n')
            ++p;
    }
}

void TDBindex::ClearEntries()
{
    first.clear();
    for (Entry &e : entries)
        e.child.reset();
    entries.clear();
    releaseNames();
    removedCount = 0;
    repeats = false;
}

AnsiString TDBindex::nameView(const Entry &e) const
{
    return QByteArray::fromRawData(nameAt(e), qsizetype(e.nameSize));
}

size_t TDBindex::addName(const char *bytes, size_t n)
{
    if (n > namesRoom - namesUsed) {
        // The room doubles with the names, so that adding them one by one costs a copy of
        // each only a few times over.
        if (!packNames(std::max(n, namesUsed - namesGap)))
            throw std::bad_alloc();
    }
    if (n)
        std::memcpy(names + namesUsed, bytes, n);
    namesUsed += n;
    return namesUsed - n;
}

void TDBindex::dropName(Entry &e) const
{
    // Key names are the user's text (recipients, subjects): none is left in memory unwiped.
    wipe(names + e.nameStart, e.nameSize);
    namesGap += e.nameSize;
    e.nameStart = e.nameSize = 0;
}

bool TDBindex::packNames(size_t extra) const
{
    const size_t live = namesUsed - namesGap;
    if (live + extra == 0) {
        releaseNames();
        return true;
    }
    char *area = new (std::nothrow) char[live + extra];
    if (!area)
        return false;
    size_t at = 0;
    for (Entry &e : entries) {
        if (e.nameSize)
            std::memcpy(area + at, names + e.nameStart, e.nameSize);
        e.nameStart = at;
        at += e.nameSize;
    }
    wipe(names, namesUsed);
    delete[] names;
    names = area;
    namesUsed = at;
    namesRoom = live + extra;
    namesGap = 0;
    return true;
}

void TDBindex::releaseNames() const
{
    wipe(names, namesUsed);
    delete[] names;
    names = nullptr;
    namesUsed = namesRoom = namesGap = 0;
}

int TDBindex::append(const AnsiString &key, quint32 pos)
{
    const quint64 hash = FoldHash()(key);
    const bool known = firstEntry(key, hash) >= 0;
    // Room first, so that a want of memory changes nothing.
    if (!known)
        first.reserve(first.size() + 1);
    Entry e;
    e.nameStart = addName(key.constData(), size_t(key.size()));
    e.nameSize = size_t(key.size());
    e.position = pos;
    e.stamp = nextStamp++;
    entries.push_back(std::move(e));
    if (known)
        repeats = true;
    else
        first.insert(hash, entries.back().stamp);
    return int(entries.size()) - 1;
}

int TDBindex::entryOfStamp(quint64 stamp) const
{
    const auto e = std::lower_bound(entries.begin(), entries.end(), stamp,
        [](const Entry &x, quint64 s) { return x.stamp < s; });
    return e != entries.end() && e->stamp == stamp ? int(e - entries.begin()) : -1;
}

int TDBindex::firstEntry(const AnsiString &name, quint64 hash, StampTable::Slot **slot) const
{
    int found = -1;
    StampTable::Slot *s = first.find(hash, [&](quint64 stamp) {
        found = entryOfStamp(stamp);
        return found >= 0 && AnsiSameText(nameView(entries[size_t(found)]), name);
    });
    if (slot)
        *slot = s;
    return s ? found : -1;
}

void TDBindex::forgetName(int i)
{
    const Entry &e = entries[size_t(i)];
    StampTable::Slot *s
        = first.find(FoldHash()(nameView(e)), [&e](quint64 stamp) { return stamp == e.stamp; });
    if (!s)
        return; // a later entry of a name that stands twice
    const int next = repeats ? nextSameName(i) : -1;
    if (next >= 0)
        s->stamp = entries[size_t(next)].stamp;
    else
        first.erase(s);
}

int TDBindex::IndexOf(const AnsiString &key) const
{
    compact();
    return find(key);
}

int TDBindex::find(const AnsiString &key) const
{
    return firstEntry(key, FoldHash()(key));
}

int TDBindex::nextSameName(int i) const
{
    for (size_t j = size_t(i) + 1; j < entries.size(); ++j)
        if (!entries[j].removed && AnsiSameText(nameView(entries[j]), nameView(entries[size_t(i)])))
            return int(j);
    return -1;
}

void TDBindex::compact() const
{
    if (removedCount == 0)
        return;
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [](const Entry &e) { return e.removed; }),
        entries.end());
    removedCount = 0;
    // The gaps removed names left go once they outweigh the names (where memory allows).
    if (namesGap > 4096 && namesGap * 2 > namesUsed)
        packNames(0);
}

void TDBindex::removeAt(int i)
{
    forgetName(i);
    // Shifting every later entry per removal would make emptying a large directory cost the
    // square of its size: the entry is marked instead, and the marked ones go in one pass.
    Entry &e = entries[size_t(i)];
    e.child.reset();
    dropName(e);
    if (size_t(i) + 1 == entries.size()) {
        entries.pop_back();
        return;
    }
    e.removed = true;
    e.position = DB_NOPOS;
    if (++removedCount * 2 > entries.size())
        compact();
}

void TDBindex::renameAt(int i, const AnsiString &newName)
{
    // Room first, so that a want of memory changes nothing.
    first.reserve(first.size() + 1);
    const size_t start = addName(newName.constData(), size_t(newName.size()));
    forgetName(i);
    Entry &e = entries[size_t(i)];
    dropName(e);
    e.nameStart = start;
    e.nameSize = size_t(newName.size());
    if (e.child)
        e.child->name = newName;
    const quint64 hash = FoldHash()(newName);
    StampTable::Slot *s = nullptr;
    if (firstEntry(newName, hash, &s) >= 0) {
        repeats = true;
        if (s->stamp > e.stamp)
            s->stamp = e.stamp;
    } else {
        first.insert(hash, e.stamp);
    }
}

AnsiString TDBindex::Text() const
{
    compact();
    AnsiString text;
    qsizetype total = 0;
    for (const Entry &e : entries)
        total += qsizetype(e.nameSize) + 2;
    text.reserve(total + 1);
    for (const Entry &e : entries) {
        text.append(nameAt(e), qsizetype(e.nameSize));
        text += "\r\n";
    }
    return text;
}

quint32 TDBindex::GetPosition(const AnsiString &key) const
{
    const int i = find(key);
    return i < 0 ? DB_NOPOS : entries[size_t(i)].position;
}

quint32 TDBindex::recordWord(const AnsiString &key, int word)
{
    return recordWordAt(find(key), word);
}

quint32 TDBindex::recordWordAt(int i, int word)
{
    quint32 pos = DB_NOPOS;
    if (i >= 0) {
        writeChild(i);
        pos = entries[size_t(i)].position;
    }
    if (pos == DB_NOPOS)
        return word == 0 ? DB_NOPOS : 0;
    quint32 v = 0;
    if (!(manager->Seek(quint32(pos + 4u * word)) && manager->ReadU32(v)))
        return word == 0 ? DB_NOPOS : 0;
    return v;
}

quint32 TDBindex::GetRecordFlags(const AnsiString &key)
{
    return recordWord(key, 0);
}

quint32 TDBindex::GetRecordLength(const AnsiString &key)
{
    return recordWord(key, 1);
}

bool TDBindex::IsIndex(int index)
{
    compact();
    if (index < 0 || index >= Count())
        return false;
    const Entry &e = entries[size_t(index)];
    if (e.child && e.child->changed)
        return true; // written at the next commit
    if (e.position == DB_NOPOS)
        return false;
    // By position, not by name: a rename can leave two equal names, and a lookup by name would
    // read the first one's record for both.
    quint32 flags = 0;
    if (!(manager->Seek(e.position) && manager->ReadU32(flags)))
        return false;
    return (flags & TDBbuffer::IsIndexFlag) != 0;
}

quint32 TDBindex::SetPosition(const AnsiString &key, quint32 pos)
{
    if (key.isEmpty())
        return DB_NOPOS;
    const int i = find(key);
    if (i < 0) {
        append(key, pos);
    } else {
        // The key names another record now: what was kept of its old directory is gone.
        entries[size_t(i)].position = pos;
        entries[size_t(i)].child.reset();
    }
    return pos;
}

quint32 TDBindex::SetPositionAndFlush(const AnsiString &key, quint32 pos)
{
    SetPosition(key, pos);
    Flush();
    return pos;
}

void TDBindex::DeleteKey(const AnsiString &key)
{
    const int i = find(key);
    if (i < 0) {
        if (!manager->errorCode)
            manager->errorCode = DBE_NOKEY;
        return;
    }
    removeAt(i);
    Flush();
}

void TDBindex::RenameKey(const AnsiString &oldName, const AnsiString &newName)
{
    const int i = find(oldName);
    if (i < 0) {
        if (!manager->errorCode)
            manager->errorCode = DBE_NOKEY;
        return;
    }
    renameAt(i, newName);
    Flush();
}

int TDBindex::ReadRecord(const AnsiString &key, TDBbuffer *buffer)
{
    return readRecordAt(find(key), buffer);
}

int TDBindex::readRecordAt(int i, TDBbuffer *buffer)
{
    if (manager->errorCode)
        return manager->errorCode;
    if (!buffer || i < 0)
        return 0;
    const Entry &e = entries[size_t(i)];
    if (readsFromMemory(i)) {
        // A directory kept in memory reads as its record would: the names and a closing NUL.
        buffer->Clear();
        AnsiString text = e.child->Text();
        const bool copied = buffer->SetData(text.constData(), quint32(text.size() + 1));
        WipeString(text);
        if (!copied) {
            manager->errorCode = DBE_NOMEMORY;
            return manager->errorCode;
        }
        buffer->flags = TDBbuffer::IsIndexFlag | TDBbuffer::IsPlainFlag;
        return 0;
    }
    const quint32 pos = e.position;
    if (pos == DB_NOPOS)
        return 0;
    buffer->Clear();
    quint32 flags = 0, length = 0;
    if (!(manager->Seek(pos) && manager->ReadU32(flags) && manager->ReadU32(length)))
        return manager->errorCode;
    if (qint64(length) > manager->ImageSize() - qint64(pos) - 8) {
        manager->errorCode = DBE_READ;
        return manager->errorCode;
    }
    TDBbuffer plain;
    if (manager->DecompressAt(pos + 8, length, plain)) {
        buffer->Adopt(plain.data, plain.length);
        plain.data = nullptr;
        plain.length = 0;
        buffer->flags = flags | TDBbuffer::IsPlainFlag;
    } else if (manager->errorCode == DBE_DECOMPRESS) {
        // A record that does not inflate leaves its compressed bytes in the buffer.
        if (buffer->SetSize(length) && length) {
            manager->errorCode = 0;
            if (manager->Seek(pos + 8))
                manager->Read(buffer->data, length);
            manager->errorCode = DBE_DECOMPRESS;
        }
        buffer->flags = flags;
    }
    return manager->errorCode;
}

int TDBindex::WriteRecord(const AnsiString &key, TDBbuffer *buffer, bool flush)
{
    return writeRecordAt(find(key), key, buffer, flush);
}

int TDBindex::writeRecordAt(int i, const AnsiString &key, TDBbuffer *buffer, bool flush)
{
    if (manager->errorCode)
        return manager->errorCode;
    // A record the store could not read back is never stored; the old one stays.
    if (buffer && buffer->length > TDBmanager::RecordLimit()) {
        manager->errorCode = DBE_TOOLARGE;
        return manager->errorCode;
    }
    // The new record is compressed, and room made for it, before the old one is given up: a
    // want of memory refuses the change and keeps the old record.
    if (buffer) {
        buffer->ClearFlag(TDBbuffer::IsIndexFlag);
        if (!manager->Compress(*buffer) || !manager->MakeRoom(buffer->length + 8))
            return manager->errorCode;
    }
    if (i < 0)
        i = append(key, DB_NOPOS);
    if (!releaseAt(i))
        return manager->errorCode;
    Entry &e = entries[size_t(i)];
    e.position = DB_NOPOS;
    e.child.reset(); // a directory it named is no longer reachable
    if (buffer) {
        const quint32 p = manager->Allocate(buffer->length + 8);
        if (manager->Seek(p) && manager->WriteU32(buffer->flags & TDBbuffer::IsIndexFlag)
            && manager->WriteU32(buffer->length) && manager->Write(buffer->data, buffer->length))
            e.position = p;
    } else {
        removeAt(i);
    }
    if (flush)
        Flush();
    return manager->errorCode;
}

int TDBindex::CopyRecordTo(const AnsiString &key, TDBindex *target)
{
    if (manager->errorCode)
        return manager->errorCode;
    if (!target || target->manager->errorCode)
        return target ? target->manager->errorCode : 0;
    const int i = find(key);
    quint32 pos = DB_NOPOS;
    if (i >= 0 && !readsFromMemory(i))
        pos = entries[size_t(i)].position;
    // Straight from this image into the other one: both stay where they are meanwhile.
    const bool raw = pos != DB_NOPOS && target->manager != manager && manager->MemoryImage()
        && recordWordAt(i, 0) == 0;
    if (!raw) {
        if (manager->errorCode)
            return manager->errorCode;
        TDBbuffer buffer;
        if (readRecordAt(i, &buffer) != 0)
            return manager->errorCode;
        return target->WriteRecord(key, &buffer, false);
    }
    quint32 length = 0;
    if (!manager->CheckRecordAt(pos, length))
        return manager->errorCode;
    const char *bytes = manager->MemoryImage() + pos + 8;
    return target->writeCompressedAt(target->find(key), key, bytes, length);
}

std::vector<TDBindex::CopyResult> TDBindex::CopyRecordsTo(int from, int to, TDBindex *target)
{
    compact();
    from = std::max(from, 0);
    to = std::min(to, int(entries.size()));
    const int n = std::max(0, to - from);
    std::vector<CopyResult> results(size_t(n), CopyResult {});
    if (!target)
        return results;
    // The data records that go over as their bytes are checked together first.
    std::vector<int> straight; // their k
    std::vector<quint32> positions;
    if (target->manager != manager && manager->MemoryImage() && !manager->errorCode) {
        for (int k = 0; k < n; ++k) {
            const int i = from + k;
            const quint32 pos = readsFromMemory(i) ? DB_NOPOS : entries[size_t(i)].position;
            if (pos == DB_NOPOS)
                continue;
            // Anything else (a directory's record, a flag word that does not read) goes as
            // CopyRecordTo takes it, which says what is wrong.
            if (recordWordAt(i, 0) != 0) {
                manager->errorCode = 0;
                continue;
            }
            straight.push_back(k);
            positions.push_back(pos);
        }
    }
    // The records go over in order, each of those checked together as soon as its check is
    // done (while the checks of those after it go on). Only the target is written here, so
    // the checked records stay as they were; where the image lies is asked each time all the
    // same.
    int k = 0;
    const auto copyOne = [&](int upTo) {
        for (; k < upTo; ++k) {
            CopyResult &r = results[size_t(k)];
            if (CopyRecordTo(Names(from + k), target) != 0) {
                r.read = manager->errorCode;
                r.write = r.read ? 0 : target->manager->errorCode;
            }
            manager->errorCode = 0;
            target->manager->errorCode = 0;
        }
    };
    std::vector<int> codes;
    std::vector<quint32> lengths;
    manager->CheckRecordsAt(positions, codes, lengths, [&](size_t s) {
        copyOne(straight[s]);
        CopyResult &r = results[size_t(k)];
        if (codes[s])
            r.read = codes[s];
        else
            r.write = target->writeCompressedAt(target->find(Names(from + k)), Names(from + k),
                manager->MemoryImage() + positions[s] + 8, lengths[s]);
        manager->errorCode = 0;
        target->manager->errorCode = 0;
        ++k;
    });
    copyOne(n);
    return results;
}

int TDBindex::writeCompressedAt(int i, const AnsiString &key, const char *bytes, quint32 count)
{
    if (manager->errorCode)
        return manager->errorCode;
    // Room is made before the old record is given up, as writeRecordAt does.
    if (!manager->MakeRoom(count + 8))
        return manager->errorCode;
    if (i < 0)
        i = append(key, DB_NOPOS);
    // The old record goes as writeRecordAt lets it go: a directory with all below it, a record
    // only with the last key that names it.
    if (!releaseAt(i))
        return manager->errorCode;
    Entry &e = entries[size_t(i)];
    e.position = DB_NOPOS;
    e.child.reset();
    const quint32 p = manager->Allocate(count + 8);
    if (manager->Seek(p) && manager->WriteU32(0) && manager->WriteU32(count)
        && manager->Write(bytes, count))
        e.position = p;
    return manager->errorCode;
}

bool TDBindex::releaseAt(int i)
{
    const Entry &e = entries[size_t(i)];
    if (e.position == DB_NOPOS && !e.child)
        return true;
    // Such a key is no record of its own: freeing it would scrub a directory in use.
    if (loopsBack(e.position)) {
        manager->errorCode = DBE_READ;
        return false;
    }
    const auto wordAt = [this](quint32 at, quint32 &v) {
        return manager->Seek(at) && manager->ReadU32(v);
    };
    quint32 flags = 0;
    if (!e.child) {
        if (!wordAt(e.position, flags))
            return false;
        if (!(flags & TDBbuffer::IsIndexFlag)) {
            manager->ReleaseRecord(e.position);
            return manager->errorCode == 0;
        }
    }
    // A directory: everything below it is found first, each directory a block of its own (as
    // kept in memory where it was walked, else as its record holds it), and only then freed, in
    // the order met, each directory after what it holds. The walk keeps its own list of where it
    // stands, never a recursion: a directory holds as many levels as the image allows.
    struct Frame {
        const TDBindex *object; // kept in memory, or none: read from its record
        quint32 position; // its record, DB_NOPOS while it has none
        quint32 count; // its keys
        quint32 keysAt; // in a record: where its key positions start
        quint32 next = 0;
    };
    struct Release {
        quint32 position;
        bool directory;
    };
    std::vector<Frame> stack;
    std::vector<Release> order;
    std::unordered_set<quint32> seen;
    // A directory reached: its keys wait on the stack. False for one reached before, one above
    // this directory, or a record that is no whole directory.
    const auto enter = [&](const TDBindex *object, quint32 position) {
        if (position != DB_NOPOS && (loopsBack(position) || !seen.insert(position).second)) {
            manager->errorCode = DBE_READ;
            return false;
        }
        if (object) {
            object->compact();
            stack.push_back({ object, position, quint32(object->entries.size()), 0 });
            return true;
        }
        quint32 keys = 0, keysAt = 0;
        if (const int code = manager->CheckDirectoryAt(position, keys, keysAt)) {
            manager->errorCode = code;
            return false;
        }
        stack.push_back({ nullptr, position, keys, keysAt });
        return true;
    };
    if (!enter(e.child.get(), e.child ? e.child->position : e.position))
        return false;
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next == f.count) {
            if (f.position != DB_NOPOS)
                order.push_back({ f.position, true });
            stack.pop_back();
            continue;
        }
        const quint32 k = f.next++;
        quint32 p = DB_NOPOS;
        if (f.object) {
            const Entry &c = f.object->entries[k];
            if (c.child) {
                if (!enter(c.child.get(), c.child->position))
                    return false;
                continue;
            }
            p = c.position;
        } else if (!wordAt(f.keysAt + 4 * k, p)) {
            return false;
        }
        if (p == DB_NOPOS)
            continue;
        if (!wordAt(p, flags))
            return false;
        if (flags & TDBbuffer::IsIndexFlag) {
            if (!enter(nullptr, p))
                return false;
        } else {
            order.push_back({ p, false });
        }
    }
    // Everything is checked, and the free list given room for every entry, before the first
    // block is freed: a failure (damage, a want of memory) frees nothing, and once the first
    // block goes nothing can stop the rest. A record several keys name is freed with the last
    // of them, and one named by more keys below the directory than the store counts is damage.
    struct Step {
        quint32 position;
        bool free; // else a key lets go of a record others still name
        TDBmanager::FreeBlock block;
    };
    std::vector<Step> steps;
    steps.reserve(order.size());
    std::unordered_map<quint32, quint32> naming; // records met so far: keys still naming them
    for (const Release &r : order) {
        Step s { r.position, true, {} };
        if (!r.directory) {
            auto [it, added] = naming.try_emplace(r.position, manager->KeysNaming(r.position));
            if (it->second == 0) {
                manager->errorCode = DBE_READ;
                return false;
            }
            s.free = --it->second == 0;
        }
        if (s.free && !manager->CheckFree(r.position, s.block))
            return false;
        steps.push_back(s);
    }
    manager->ReserveFreeEntries(qsizetype(steps.size()));
    for (const Step &s : steps) {
        if (s.free)
            manager->FreeChecked(s.block);
        else
            manager->UnnameRecord(s.position);
    }
    return manager->errorCode == 0;
}

quint32 TDBindex::writeOwnRecord()
{
    if (manager->errorCode)
        return 0;
    compact();
    AnsiString text = Text();
    TDBbuffer b;
    const bool copied = b.SetData(text.constData(), quint32(text.size() + 1)); // the closing NUL
    WipeString(text);
    if (!copied) {
        manager->errorCode = DBE_NOMEMORY;
        return 0;
    }
    b.SetFlag(TDBbuffer::IsIndexFlag);
    if (!manager->Compress(b))
        return 0;
    const quint32 n = quint32(entries.size());
    if (quint64(n) * 4 + b.length + 8 > 0xFFFFFF00u) {
        manager->errorCode = DBE_WRITE;
        return 0;
    }
    // The new record is made, and room for it, before the old one is given up: a want of
    // memory leaves the directory as it was.
    WipedBytes out;
    if (!out.reserveExactly(8 + b.length + 4 * size_t(n))) {
        manager->errorCode = DBE_NOMEMORY;
        return 0;
    }
    char w[4];
    putU32(w, TDBbuffer::IsIndexFlag);
    out.append(w, 4);
    putU32(w, b.length);
    out.append(w, 4);
    out.append(b.data, b.length);
    for (const Entry &e : entries) {
        putU32(w, e.position);
        out.append(w, 4);
    }
    if (!manager->MakeRoom(quint32(out.size())))
        return 0;
    if (position != DB_NOPOS) {
        manager->Free(position);
        if (manager->errorCode)
            return 0;
        position = DB_NOPOS;
    }
    const quint32 p = manager->Allocate(quint32(out.size()));
    if (manager->errorCode)
        return 0;
    position = p;
    if (manager->Seek(p))
        manager->Write(out.data(), quint32(out.size()));
    return position;
}

quint32 TDBindex::WriteIndexRecord()
{
    // The positions this record lists must be current.
    writeChangedChildren();
    if (manager->errorCode)
        return 0;
    return writeOwnRecord();
}

quint32 TDBindex::Flush()
{
    if (manager->errorCode)
        return 0;
    const quint32 p = WriteIndexRecord();
    if (manager->errorCode)
        return 0;
    changed = false;
    if (!parent) {
        if (manager->Seek(manager->GetRoot()))
            manager->WriteU32(p);
    } else {
        parent->setChildPosition(this, p);
        parent->Flush();
    }
    return p;
}

void TDBindex::setChildPosition(TDBindex *node, quint32 pos)
{
    if (node->owned) {
        for (Entry &e : entries) {
            if (e.child.get() == node) {
                e.position = pos;
                return;
            }
        }
    }
    SetPosition(node->name, pos);
}

bool TDBindex::loopsBack(quint32 record) const
{
    for (const TDBindex *d = this; d && record != DB_NOPOS; d = d->parent)
        if (d->position == record)
            return true;
    return false;
}

TDBindex *TDBindex::child(const AnsiString &key, std::unique_ptr<TDBindex> &detached)
{
    const int i = find(key);
    if (i < 0) {
        detached.reset(new TDBindex(manager, this, key, DB_NOPOS));
        return detached.get();
    }
    Entry &e = entries[size_t(i)];
    if (!e.child) {
        if (loopsBack(e.position)) {
            manager->errorCode = DBE_READ;
            return nullptr;
        }
        std::unique_ptr<TDBindex> node(
            new TDBindex(manager, this, AnsiString(nameAt(e), qsizetype(e.nameSize)), e.position));
        if (manager->errorCode)
            return nullptr; // not kept: the next walk reports it again
        node->owned = true;
        e.child = std::move(node);
    }
    return e.child.get();
}

void TDBindex::markChanged()
{
    for (TDBindex *d = this; d && !d->changed; d = d->parent) {
        d->changed = true;
        if (d->parent && !d->owned) {
            // A new directory joins its parent, as the first write of it would add it.
            const int i = d->parent->append(d->name, DB_NOPOS);
            d->parent->entries[size_t(i)].child.reset(d);
            d->owned = true;
        }
    }
}

void TDBindex::reserveMarks()
{
    for (TDBindex *d = this; d && !d->changed; d = d->parent)
        if (d->parent && !d->owned)
            d->parent->reserveKey(d->name);
}

void TDBindex::reserveKey(const AnsiString &key)
{
    if (entries.size() == entries.capacity())
        entries.reserve(std::max<size_t>(8, entries.size() * 2));
    first.reserve(first.size() + 1);
    const size_t n = size_t(key.size());
    if (n > namesRoom - namesUsed && !packNames(std::max(n, namesUsed - namesGap)))
        throw std::bad_alloc();
}

void TDBindex::writeChangedChildren()
{
    for (Entry &e : entries) {
        if (e.child && e.child->changed) {
            e.child->writeChanged();
            if (manager->errorCode)
                return;
            e.position = e.child->position;
        }
    }
}

void TDBindex::writeChanged()
{
    if (!changed)
        return;
    if (g_shortOfForTest == TDBmanager::ShortOf::DirectoryWrite)
        throw std::bad_alloc(); // as the directory's record would when memory is short
    writeChangedChildren();
    if (manager->errorCode)
        return;
    const quint32 p = writeOwnRecord();
    if (manager->errorCode)
        return;
    changed = false;
    if (!parent && manager->Seek(manager->GetRoot()))
        manager->WriteU32(p);
}

void TDBindex::writeChild(int i)
{
    Entry &e = entries[size_t(i)];
    if (!e.child || !e.child->changed)
        return;
    e.child->writeChanged();
    if (manager->errorCode == 0)
        e.position = e.child->position;
}
