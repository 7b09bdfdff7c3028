#pragma once

// The store engine: one database image (signature, header, blocks of zlib-compressed records,
// directory records, the free list at the end of the data area) and the tree of directories
// addressed by key paths whose components are joined by the byte 0xFF.
//
// The bytes of the image are an external format: every file written here must be readable by
// any reader of the format, and every such file must open here. A damaged or hostile image gives
// the numbered database errors, never a crash, a hang or a huge allocation: every position,
// length and block size read from the image is checked against it before use.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QList>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

constexpr quint32 DB_NOPOS = 0xFFFFFFFFu;
constexpr char DB_SEPARATOR = char(0xFF);
constexpr int DB_MAXLEVELS = 16;
constexpr quint32 DB_HEADERSIZE = 19; // signature (9), two blanks, root, end

// Error codes of the store. 13 and 15 are ours: a key path the store refuses, and a key that an
// operation needs but that does not exist; both show the "unknown" text.
enum : int {
    DBE_WRITE = 1,
    DBE_WRITEEXCEPTION = 2,
    DBE_READ = 3,
    DBE_READEXCEPTION = 4,
    DBE_SEEK = 5,
    DBE_SEEKEXCEPTION = 6,
    DBE_INIT = 7,
    DBE_FREELISTWRITE = 8,
    DBE_FREELISTREAD = 9,
    DBE_DECOMPRESS = 10,
    DBE_COMPRESS = 11,
    DBE_SIGNATURE = 12,
    DBE_BADPATH = 13,
    DBE_CANCELLED = 14,
    DBE_NOKEY = 15,
    // Not damage: a record that needs more memory than there is, and one larger than the store
    // reads back (refused when it is written).
    DBE_NOMEMORY = 16,
    DBE_TOOLARGE = 17,
};

// A record path as the user can read it (components joined by "/").
AnsiString ReadablePath(const AnsiString &path);

// A seekable byte stream: the image lives in one. Short transfers report fewer bytes.
class TDBStream {
public:
    virtual ~TDBStream() = default;
    virtual qint64 Size() const = 0;
    virtual qint64 Position() const = 0;
    virtual bool Seek(qint64 pos) = 0;
    virtual qint64 Read(void *buf, qint64 n) = 0;
    virtual qint64 Write(const void *buf, qint64 n) = 0;
    virtual bool IsMemory() const { return false; }
};

// Chains of blocks found in an image while it was read, for the check of its blocks.
struct TDBblockTrails;

// The whole image in memory. Every area it gives up (SetSize, Clear, destruction) is overwritten
// with zeros first: the image holds the user's records. The bytes live in pages of their own that
// grow in place (no copy is left behind, and a large image is not held twice while it grows).
class TMemoryStream : public TDBStream {
public:
    class Reading;
    TMemoryStream();
    ~TMemoryStream() override;
    TMemoryStream(const TMemoryStream &) = delete;
    TMemoryStream &operator=(const TMemoryStream &) = delete;

    qint64 Size() const override { return m_size; }
    qint64 Position() const override { return m_pos; }
    bool Seek(qint64 pos) override;
    qint64 Read(void *buf, qint64 n) override;
    qint64 Write(const void *buf, qint64 n) override;
    bool IsMemory() const override { return true; }

    // New size; grown bytes are zero, cut bytes are wiped. False when memory is short.
    bool SetSize(qint64 n);
    // Room for n bytes without a change of size: writes up to there cannot fall short. Growth
    // may move the bytes: a running reading waits meanwhile, as it does for Write and SetSize.
    bool Reserve(qint64 n);
    // Room for an image about to be written up to n bytes, its pages made resident by several
    // processors at once, behind the caller: it goes on writing meanwhile (a page it reaches
    // first comes in as it touches it). False when memory is short. ReleaseRoom waits for them
    // and gives back those the image did not grow into.
    bool ReadyRoom(qint64 n);
    void ReleaseRoom();
    void Clear(); // wipes and releases everything
    // The caller is about to write n bytes from pos (within the size): their pages are mapped
    // in one call rather than one fault at a time (a large image loads several times faster).
    void Prefault(qint64 pos, qint64 n);
    char *Memory() { return m_data; }
    const char *Memory() const { return m_data; }
    // The bytes as a text that refers to this stream's memory (valid until the next change).
    AnsiString RawView() const;
    // The bytes as they stand now, for a reader on another thread while this one goes on
    // changing them: before an area the reader has not passed yet changes, it is kept as it was
    // (the image is not copied, only what changes during the reading). One reading at a time;
    // none while one runs.
    std::unique_ptr<Reading> BeginReading();
    // Bytes about to be changed through Memory() rather than Write (a running reading keeps
    // what it still needs of them first).
    void BeforeChange(qint64 pos, qint64 n);
    // This stream's bytes become other's (its own are wiped and released; other is left empty),
    // without a copy. False while a reading of either runs.
    bool TakeBytes(TMemoryStream &other);
    // What the read of the image found of its blocks (see TDBmanager::CheckBlocks), handed on
    // once; any change of the bytes gives it up.
    void SetBlockTrails(std::unique_ptr<TDBblockTrails> trails);
    std::unique_ptr<TDBblockTrails> TakeBlockTrails();
    // Tests: the address space a large stream reserves (0: room for the largest image), so
    // that growth past a reservation is reached without touching gigabytes.
    static void SetReservationForTest(qint64 bytes);
    // Tests: a large image is read and wiped in stretches of this many bytes, one worker each,
    // whatever the number of processors (0: as many stretches as the processors allow).
    static void SetStretchForTest(qint64 bytes);

private:
    struct Frozen;
    // The one door to the bytes' place: every change that may move them (or map pages
    // under them) passes through holdReading first and shows the lock it got here.
    bool reserve(qint64 n, const std::unique_lock<std::mutex> &held);
    // Keeps what a running reading still needs of [pos, pos + n); the lock it returns (none
    // without a reading) holds the reading still while the bytes change and may move.
    std::unique_lock<std::mutex> holdReading(qint64 pos, qint64 n);
    // Waits for the pages ReadyRoom brings in: before the mapping changes or goes away.
    void awaitRoom();

    std::shared_ptr<Frozen> m_frozen;
    std::unique_ptr<TDBblockTrails> m_trails;
    char *m_data = nullptr;
    qint64 m_size = 0;
    qint64 m_capacity = 0; // mapped for reading and writing
    qint64 m_reserved = 0; // address space held, the capacity included
    qint64 m_used = 0; // the most bytes ever held: what has to be wiped
    qint64 m_pos = 0;
    std::thread m_readying; // ReadyRoom's, while its pages come in
};

// A reading of a memory stream's bytes as they stood when it began, on any one thread; it ends
// when destroyed (the kept areas are wiped), and may outlive its stream.
class TMemoryStream::Reading {
public:
    ~Reading();
    Reading(const Reading &) = delete;
    Reading &operator=(const Reading &) = delete;
    qint64 Size() const { return m_size; }
    // The next bytes into buffer, at most room: how many, 0 at the end, -1 when an area could
    // not be kept for want of memory (the reading is then no whole image).
    qint64 Read(char *buffer, qint64 room);

private:
    friend class TMemoryStream;
    explicit Reading(std::shared_ptr<Frozen> frozen, qint64 size);
    std::shared_ptr<Frozen> m_frozen;
    qint64 m_size = 0;
    qint64 m_pos = 0;
};

// A file read and written in place (a store opened without the memory flag).
class TFileStream : public TDBStream {
public:
    ~TFileStream() override;
    // Opens the file for reading and writing, creating it when missing; false with a message.
    bool Open(const AnsiString &fileName, AnsiString &error);

    qint64 Size() const override;
    qint64 Position() const override { return m_pos; }
    bool Seek(qint64 pos) override;
    qint64 Read(void *buf, qint64 n) override;
    qint64 Write(const void *buf, qint64 n) override;

private:
    int m_fd = -1;
    qint64 m_pos = 0;
};

// One record in memory. The data area is length + 1 bytes, the last one always 0, and is
// overwritten with zeros whenever it is released.
class TDBbuffer {
public:
    enum : quint32 { IsIndexFlag = 1, IsPlainFlag = 2 };

    TDBbuffer() = default;
    // length 0 means up to the first NUL byte.
    TDBbuffer(const char *bytes, quint32 length);
    explicit TDBbuffer(const AnsiString &text);
    ~TDBbuffer();
    TDBbuffer(const TDBbuffer &) = delete;
    TDBbuffer &operator=(const TDBbuffer &) = delete;

    bool SetSize(quint32 n); // n bytes of "0"
    bool SetData(const char *bytes, quint32 n); // a copy of n bytes
    void SetFlag(quint32 bits) { flags |= bits; }
    void ClearFlag(quint32 bits) { flags &= ~bits; }
    void Clear();
    void Wipe();
    AnsiString Data() const; // a copy of the bytes; empty when there is none

    // Takes over an area of n + 1 bytes allocated with new[] (the last byte must be 0).
    void Adopt(char *area, quint32 n);

    char *data = nullptr;
    quint32 flags = 0;
    quint32 length = 0;

private:
    void release();
};

// Entries sorted by position and apart, so every search is a binary one. The two arrays grow
// only through Reserve: once room is made, Insert, Take, MergeNext, Coalesce and Add cannot fail,
// and the arrays never get out of step.
class TDBfreeList {
public:
    int Count() const { return int(positions.size()); }
    quint32 GetPosition(int i) const { return positions[i]; }
    quint32 GetSize(int i) const { return sizes[i]; }
    void Insert(quint32 position, quint32 size);
    quint32 Take(quint32 size); // first fit; the block position or DB_NOPOS
    void MergeNext(int i);
    bool Coalesce(quint32 position, quint32 size);
    // The first entry whose position is greater than the given one.
    int UpperBound(quint32 position) const;
    void Add(quint32 position, quint32 size);
    // True when [position, position + size) touches no free entry.
    bool IsDisjoint(quint32 position, quint32 size) const;
    // Room for n more entries in both arrays; throws std::bad_alloc, with nothing changed, when
    // memory is short.
    void Reserve(size_t n);
    void Clear()
    {
        positions.clear();
        sizes.clear();
    }

    std::vector<quint32> positions;
    std::vector<quint32> sizes;
};

class TDB;

class TDBmanager {
public:
    TDBmanager(TDB *owner, const AnsiString &fileName);
    TDBmanager(TDB *owner, const AnsiString &fileName, TDBStream *stream);
    // For reading what is left of a damaged image, which is never written: only the signature
    // and the root are taken from the header; blocks and free list are not looked at (every read
    // checks its own bounds), and nothing is ever allocated or written.
    struct ReadOnlyImage { };
    TDBmanager(TDB *owner, const AnsiString &fileName, TDBStream *stream, ReadOnlyImage);
    ~TDBmanager();
    TDBmanager(const TDBmanager &) = delete;
    TDBmanager &operator=(const TDBmanager &) = delete;

    bool Seek(quint32 position);
    bool Write(const void *bytes, quint32 count);
    bool Read(void *bytes, quint32 count);
    bool WriteU32(quint32 v);
    bool ReadU32(quint32 &v);

    bool WriteSignature();
    bool CheckSignature();
    bool WriteHeader();
    bool ReadHeader();
    bool WriteFreeList();
    bool ReadFreeList();
    // The blocks in use (the root cell and whole records) and the free entries lie back to back
    // over the data area, none over another; from the root down, every key names a block in use,
    // a directory by that key alone: what the open checks before anything is allocated. It also
    // counts the keys naming each record.
    bool CheckBlocks();

    // Keys naming records. A record may be named by several keys (a link): each key that lets go
    // of it (a rewrite, a delete, a delete of a directory above it) releases it, and its block is
    // freed with the last. An unlinked key's record is not freed (a pack takes it back).
    // Another key names the record at this position (a directory's position is not counted).
    void NameRecord(quint32 position);
    // A key no longer names the record; it stays where it is.
    void UnnameRecord(quint32 position);
    // A key lets go of the record: it is freed unless another key names it.
    void ReleaseRecord(quint32 position);
    // How many keys name the record at this position, as far as the store counts them: 2 and
    // more for links, else 1 (also for a position no key names).
    quint32 KeysNaming(quint32 position) const;
    // Room in the free list for n more entries: the frees that follow cannot fail for want of
    // memory half-way. Throws std::bad_alloc, with nothing changed, when memory is short.
    void ReserveFreeEntries(qsizetype n);

    // The directory record at a payload position, checked whole: a directory's flag, its block
    // inside the data area and exactly as large as its header, its names' stream and one
    // position per name, the stream inflating from all of its L bytes. 0 or the error; keys and
    // keysAt say how many positions it holds and where they start. The error code is left as it
    // was.
    int CheckDirectoryAt(quint32 position, quint32 &keys, quint32 &keysAt);
    // The header of the directory block at a payload position (its block size and L): a
    // directory's flag, the block inside the data area and the image, with room for the header,
    // the stream and whole positions after it. 0 or DBE_READ. The error code is left as it was.
    int DirectoryHeaderAt(quint32 position, quint32 &size, quint32 &length);
    // A block about to be freed, checked as Free checks it.
    struct FreeBlock {
        quint32 position = DB_NOPOS; // payload
        quint32 size = 0; // the block's
        quint32 length = 0; // the record's L
    };
    // The checks of Free for the record at a payload position; false with the error set.
    bool CheckFree(quint32 position, FreeBlock &block);
    // Frees a block CheckFree passed, once the free list has room for its entry (Reserve-
    // FreeEntries): nothing here allocates, so a subtree freed block by block is freed whole.
    void FreeChecked(const FreeBlock &block);

    quint32 Allocate(quint32 payloadSize);
    // Room in memory for a new block of this payload at the end of the data area (and for the
    // free list after it): the allocation and the writes that follow cannot then fall short for
    // want of memory. False, with error 16, when there is none.
    bool MakeRoom(quint32 payloadSize);
    void Free(quint32 position);
    quint32 GetRoot() const { return root; }
    quint32 GetEnd() const { return end; }
    const TDBfreeList &FreeList() const { return freeList; }
    qint64 ImageSize() const { return stream ? stream->Size() : 0; }
    // The image's bytes when it lives in memory (until it next changes), else none.
    const char *MemoryImage() const
    {
        return stream && stream->IsMemory() ? static_cast<TMemoryStream *>(stream)->Memory()
                                            : nullptr;
    }

    bool Compress(TDBbuffer &buffer);
    bool Decompress(TDBbuffer &buffer);
    // Inflates count bytes at a payload offset of the image into the buffer (plain content).
    bool DecompressAt(quint32 position, quint32 count, TDBbuffer &buffer);
    // The data record at a payload position, checked as the open checks its block (a data
    // record's header, exactly as large as its block, inside the data area) and as a read checks
    // its content (the stream inflates whole, within the record limit; nothing of it is kept):
    // its compressed length in length. False with the error a read of it would give.
    bool CheckRecordAt(quint32 position, quint32 &length);
    // CheckRecordAt for many records, shared among worker threads where the image is in memory:
    // the image must not change until it returns (its caller runs nothing else meanwhile).
    // codes[i] is 0 or the error the record at positions[i] gives, lengths[i] its compressed
    // length; the manager's own error code is left as it was. take, when given, is called on
    // this thread for each i in order once codes[i] and lengths[i] are there (while the later
    // records are still being checked); it must not change this manager's image.
    void CheckRecordsAt(const std::vector<quint32> &positions, std::vector<int> &codes,
        std::vector<quint32> &lengths, const std::function<void(size_t)> &take = {});
    // On, CheckRecordsAt's worker threads are made now and kept, each with its inflater, until
    // it is turned off (or the manager goes): a copy of many runs of records then makes them
    // once, not for each run. Making a thread maps its stack, which on a busy machine waits for
    // every page fault in progress (the copy's fresh image takes many); made per run, the
    // threads cost more than the checks. Off, each call makes its own.
    void KeepCheckers(bool on);

    // Off (the default), the free list is rewritten after every allocation and free. On, it is
    // written by WriteFreeListIfChanged only: a store whose directories wait for the next commit
    // has no consistent image in between anyway, and a long free list rewritten per step costs
    // time in the square of its length.
    void SetDeferredFreeList(bool on) { deferFreeList = on; }
    bool WriteFreeListIfChanged();

    // The largest record content the store writes, and so reads back.
    static quint64 RecordLimit();
    // Tests: a smaller limit (0 restores the store's own).
    static void SetRecordLimitForTest(quint64 bytes);
    // Tests: memory runs short for deflate's state, for the list of a directory's keys, or for
    // the writing of changed directories (Nothing: as usual).
    enum class ShortOf { Nothing, Deflate, DirectoryKeys, DirectoryWrite };
    static void SetShortOfMemoryForTest(ShortOf what);

    int errorCode = 0;

private:
    struct ZStreams;
    void init();
    void freeListChanged();
    bool inflateInto(const char *bytes, quint32 count, TDBbuffer &buffer);
    quint32 allocateFromFreeList(quint32 size);
    quint32 allocateAtEnd(quint32 size);
    bool releaseBlock(quint32 block, quint32 size);
    void zlibFailure(int code, const char *msg, int result);
    // The code of a write the stream took short.
    int shortWriteCode(int code) const;

    TDB *owner;
    TDBStream *stream;
    TDBfreeList freeList;
    quint32 root = DB_NOPOS;
    quint32 end = DB_HEADERSIZE;
    AnsiString fileName;
    // Records named by two keys or more, and by how many (counted by the open, kept up to date
    // by the store's operations).
    std::unordered_map<quint32, quint32> links;
    bool deferFreeList = false;
    bool freeListPending = false;
    bool readOnly = false;
    // One deflate and one inflate stream, reset between records.
    std::unique_ptr<ZStreams> zlib;
    class CheckerPool;
    // CheckRecordsAt's kept workers (KeepCheckers).
    std::unique_ptr<CheckerPool> checkers;
};

// One directory in memory: key names (looked up regardless of case through a hash beside the
// ordered list, kept in the case first written, in the order added) and each key's record
// position.
//
// The store keeps the directories it has walked through as a tree of these objects below the
// root. A change marks its directory and each one above it; they are written, children first,
// when the store writes its directories (TDB::WriteDirectories), each once however often it
// changed. Until then the parent's position for a changed directory is that of its last written
// record. The public operations of a directory object keep their immediate meaning: Flush,
// SetPositionAndFlush, DeleteKey and RenameKey write this directory and those above it at once.
class TDBindex {
public:
    TDBindex(TDBmanager *manager, TDBindex *parent, const AnsiString &name);
    // The directory record at a payload position, read as it stands (a salvage reads each
    // directory block of a damaged image once, by where it lies, not by a name).
    TDBindex(TDBmanager *manager, TDBindex *parent, const AnsiString &name, quint32 position);
    ~TDBindex();
    TDBindex(const TDBindex &) = delete;
    TDBindex &operator=(const TDBindex &) = delete;

    int Count() const
    {
        compact();
        return int(entries.size());
    }
    AnsiString Names(int i) const
    {
        compact();
        return AnsiString(nameAt(entries[size_t(i)]), qsizetype(entries[size_t(i)].nameSize));
    }
    // Where the bytes of the name at i lie in this object (until the directory changes).
    const char *NameBytes(int i) const
    {
        compact();
        return nameAt(entries[size_t(i)]);
    }
    quint32 Positions(int i) const
    {
        compact();
        return entries[size_t(i)].position;
    }
    int IndexOf(const AnsiString &name) const;
    AnsiString Text() const; // every name followed by CR LF

    quint32 GetPosition(const AnsiString &name) const;
    quint32 GetRecordFlags(const AnsiString &name);
    quint32 GetRecordLength(const AnsiString &name);
    bool IsIndex(int index);

    quint32 SetPosition(const AnsiString &name, quint32 position);
    quint32 SetPositionAndFlush(const AnsiString &name, quint32 position);
    void DeleteKey(const AnsiString &name);
    void RenameKey(const AnsiString &oldName, const AnsiString &newName);

    int ReadRecord(const AnsiString &name, TDBbuffer *buffer);
    int WriteRecord(const AnsiString &name, TDBbuffer *buffer, bool flush);
    // Copies the record of a key into target (another store's directory) under the same key,
    // unflushed, as its compressed bytes: they are checked first as CheckRecordAt says, never
    // inflated into a buffer or compressed again. A key without a record, or one naming a
    // directory, is copied as ReadRecord and WriteRecord copy it. 0, or the error: a failed
    // check or read is this manager's error code, a failed write the target's.
    int CopyRecordTo(const AnsiString &name, TDBindex *target);
    // CopyRecordTo for the keys at [from, to) of this directory, their checks shared among
    // worker threads (nothing else runs until it returns): each record goes over, in order, as
    // soon as its check is done, while the checks of those after it go on (where the image is
    // in memory; else once all are checked). For each key in turn: 0, or the error of its check
    // or read (read) or of its write (write); a failed key leaves both managers' error codes
    // clear, so that the keys after it are copied all the same.
    struct CopyResult {
        int read = 0;
        int write = 0;
    };
    std::vector<CopyResult> CopyRecordsTo(int from, int to, TDBindex *target);
    quint32 WriteIndexRecord();
    quint32 Flush();

    void ClearEntries();

    AnsiString name;
    TDBindex *parent;
    TDBmanager *manager;
    quint32 position = DB_NOPOS;

private:
    friend class TDB;

    struct FoldHash {
        size_t operator()(const AnsiString &s) const;
    };
    struct Entry {
        size_t nameStart = 0; // in the name area
        size_t nameSize = 0;
        quint32 position = DB_NOPOS;
        quint64 stamp = 0; // order of adding; entries are sorted by it
        std::unique_ptr<TDBindex> child; // the directory it names, once walked through
        bool removed = false; // a key taken out, its place kept until the next compaction
    };

    void load();
    // The entry of a name in the stored order, removed entries included (-1 when missing):
    // what the store's own steps use, so that a removal costs no shifting of the entries.
    int find(const AnsiString &name) const;
    // Drops the removed entries, so that indexes count live keys only.
    void compact() const;
    quint32 recordWord(const AnsiString &name, int word);
    // The same for the entry at i (what find gave), without looking the name up again.
    quint32 recordWordAt(int i, int word);
    int readRecordAt(int i, TDBbuffer *buffer);
    // i is what find gave for key: -1 adds the key.
    int writeRecordAt(int i, const AnsiString &key, TDBbuffer *buffer, bool flush);
    // Stores count compressed bytes (a checked data record's stream) under key, unflushed; i as
    // for writeRecordAt.
    int writeCompressedAt(int i, const AnsiString &key, const char *bytes, quint32 count);
    int append(const AnsiString &key, quint32 position);
    void removeAt(int i);
    // The key at i lets go of what it names: its record (freed unless another key names it), or
    // the directory with everything below it (records other keys still name stay). Nothing is
    // freed when what lies below is not a tree of whole directories (damage); false then.
    bool releaseAt(int i);
    void renameAt(int i, const AnsiString &newName);
    // The next entry after i with the same name, or -1.
    int nextSameName(int i) const;

    // The tree of walked directories.
    // The directory the key names, loaded once and kept; for a missing key a new, empty one
    // that `detached` holds until a change adds it to this directory. None when loading failed.
    TDBindex *child(const AnsiString &key, std::unique_ptr<TDBindex> &detached);
    // The record is this directory's own or one above it: a key naming it makes a loop.
    bool loopsBack(quint32 record) const;
    // This directory changed: it and every one above it are written at the next commit. It
    // allocates nothing once reserveMarks made room for it.
    void markChanged();
    // Room for what markChanged adds (a new directory joins its parent): taken before an
    // operation changes anything, so that it cannot fail once the image changed. Throws
    // std::bad_alloc, with nothing changed, when memory is short.
    void reserveMarks();
    // Room for append to add key without allocating; throws std::bad_alloc as reserveMarks.
    void reserveKey(const AnsiString &key);
    // Writes the changed directories below this one, children first.
    void writeChangedChildren();
    // Writes this directory, and the changed ones below it, when it changed.
    void writeChanged();
    // The entry names a directory kept here whose names stand for its record.
    bool readsFromMemory(int i) const
    {
        const Entry &e = entries[size_t(i)];
        return e.child && (e.child->changed || e.position != DB_NOPOS);
    }
    // Brings the entry's position up to date when it names a changed directory.
    void writeChild(int i);
    quint32 writeOwnRecord();
    void setChildPosition(TDBindex *child, quint32 position);

    // Name -> the stamp of its first entry, in one flat area (open addressing): a directory of
    // many keys holds one allocation for its lookup, not one node per key, so that loading and
    // dropping it touch little memory besides the names.
    class StampTable {
    public:
        struct Slot {
            quint64 hash = 0;
            quint64 stamp = kFree;
        };
        static constexpr quint64 kFree = ~quint64(0);
        size_t size() const { return used; }
        void clear();
        // Room for n names.
        void reserve(size_t n);
        // The slot of a hash whose stamp `same` accepts, or null.
        template <class Same> Slot *find(quint64 hash, Same same);
        // A name not in the table yet.
        void insert(quint64 hash, quint64 stamp);
        void erase(Slot *slot);

    private:
        size_t home(quint64 hash) const { return size_t((hash * 0x9E3779B97F4A7C15ull) >> shift); }
        void rehash(size_t capacity);
        std::vector<Slot> cells;
        size_t used = 0;
        int shift = 64;
    };

    // The first entry of a name (hash is FoldHash's of it), and its slot; -1 when missing.
    int firstEntry(const AnsiString &name, quint64 hash, StampTable::Slot **slot = nullptr) const;
    // The entry of a stamp, or -1.
    int entryOfStamp(quint64 stamp) const;
    // The entry at i no longer bears its name: the name's first entry becomes the next one of
    // that name, if any.
    void forgetName(int i);

    // Removing a key marks its entry; the marked ones are dropped when they are as many as the
    // live ones, or when an index is asked for (which changes nothing the directory holds).
    // The names' bytes lie one after another in one area that is wiped whenever it is given up:
    // loading and dropping a directory of many keys costs a few allocations, not one per key.
    // Names removed or renamed leave wiped gaps, dropped when they outweigh the names.
    const char *nameAt(const Entry &e) const { return names + e.nameStart; }
    // The name of an entry as a text that refers to the area (valid until the next change).
    AnsiString nameView(const Entry &e) const;
    // Stores a name's bytes (never bytes of this area) in the area: where they start.
    size_t addName(const char *bytes, size_t n);
    void dropName(Entry &e) const;
    // Moves the names together (the gaps go), into an area with room for extra more bytes.
    // False, with nothing changed, when memory is short.
    bool packNames(size_t extra) const;
    void releaseNames() const;

    mutable std::vector<Entry> entries;
    mutable size_t removedCount = 0;
    mutable StampTable first;
    mutable char *names = nullptr;
    mutable size_t namesUsed = 0;
    mutable size_t namesRoom = 0;
    mutable size_t namesGap = 0; // wiped bytes between the names
    quint64 nextStamp = 0;
    bool repeats = false; // some name may stand twice (a rename can do that)
    bool changed = false;
    bool owned = false; // an entry of the parent holds this object
};

class TDB {
public:
    TDB(const AnsiString &fileName, bool inMemory);
    TDB(const AnsiString &fileName, TDBStream *stream);
    virtual ~TDB();
    TDB(const TDB &) = delete;
    TDB &operator=(const TDB &) = delete;

    virtual bool Open();
    virtual bool Commit() { return true; }
    virtual bool Save(const AnsiString &fileName);

    void SetFileName(const AnsiString &name) { fileName = name; }
    AnsiString GetFileName() const { return fileName; }
    // The image, with every pending directory written: whoever reads its bytes sees it whole.
    TDBStream *GetStream() const;
    // Directory objects: level 0 is the root. Pending directories are written first, so that
    // directory objects made from these read current records.
    TDBindex *GetIndex(int level) const;
    // Writes every directory changed since the last call (children first, each once) and the
    // free list; the image is then whole. False, with the error shown, when that failed.
    bool WriteDirectories();
    TDBmanager *GetManager() const { return manager.get(); }

    bool ReadStrings(const AnsiString &path, StringList &lines);
    bool WriteStrings(const AnsiString &path, const StringList *lines);
    bool WriteStrings(const AnsiString &path, const StringList &lines)
    {
        return WriteStrings(path, &lines);
    }
    // A record of text made already (lines each ended by CR LF, as WriteStrings makes them),
    // under the same limits as WriteStrings.
    bool WriteText(const AnsiString &path, const AnsiString &text);
    bool WriteData(const AnsiString &path, const char *bytes, quint32 length, bool flush = true);
    bool Write(const AnsiString &path, TDBbuffer *buffer, bool flush = true);
    bool Read(const AnsiString &path, TDBbuffer &buffer);
    bool Delete(const AnsiString &path);
    bool Exists(const AnsiString &path);
    bool GetPosition(const AnsiString &path, quint32 &position);
    bool Link(const AnsiString &path, quint32 position);
    bool Unlink(const AnsiString &path);
    bool Move(const AnsiString &fromPath, const AnsiString &toPath);
    bool RenameKey(const AnsiString &path, const AnsiString &newName);
    static AnsiString GetPathPart(const AnsiString &path, int n);
    void ReportError(int code);
    // The codes that mean the image's own bytes are wrong (not a want of memory or room).
    static bool IsDamageCode(int code);

    bool IsModified() const { return modified; }
    // On is the one way to mark a change, and counts it: whatever the next write must carry
    // (a record, a Secure Mode passphrase) is a change, which the end of a write that began
    // before it never clears.
    void SetModified(bool on)
    {
        modified = on;
        if (on)
            Changed();
    }
    // Counts the changes of the image: a write of a copy clears the modified flag only when
    // nothing changed after the copy was taken.
    quint64 ChangeCount() const { return changeCount; }
    // A read found the image's own bytes wrong (an entry pointing past the end or into another
    // record, a record that does not inflate): the file is never written from then on.
    bool IsDamaged() const { return damaged; }
    // The record whose read found the damage.
    AnsiString DamagedRecord() const { return damagedPath; }
    bool IsInMemory() const { return inMemory; }
    int ErrorCode() const { return errorCode; }
    // The error of the last path operation (0 when it succeeded).
    int LastError() const { return manager ? manager->errorCode : errorCode; }
    AnsiString ExceptionMessage() const { return exceptionMessage; }
    AnsiString ZlibMessage() const { return zlibMessage; }
    int ZlibCode() const { return zlibCode; }

    // Set by the manager when a compression step fails.
    void SetZlibFailure(const AnsiString &message, int code)
    {
        zlibMessage = message;
        zlibCode = code;
    }

protected:
    struct NoOpen { };
    TDB(const AnsiString &fileName, bool inMemory, NoOpen);
    // Creates the manager over the stream and the root directory; reports a failure.
    void attachManager();
    // The image is read for what is left of it and never written (see
    // TDBmanager::ReadOnlyImage); set before the open.
    bool readOnlyImage = false;
    // Writes the memory image to a file through a temporary copy, fsync and rename.
    bool saveImage(const AnsiString &name);
    // Writes the pending directories and zeroes what lies past the free list: the image is then
    // whole and holds nothing of freed records. False when the directories could not be written
    // (exceptionMessage says why; want of memory is left for the caller to say, once).
    bool finishImage();
    // WriteDirectories; quiet about want of memory, which its caller says.
    bool writeDirectories(bool quietAboutMemory);
    // Every change of the image passes here.
    virtual void Changed() { ++changeCount; }
    // Called once, when a read first finds the image damaged; true when it told the user
    // itself (else the store's error box says it). Later failures show no more boxes.
    virtual bool Damaged(const AnsiString &) { return false; }
    void destroyTree();
    // Marks the image damaged when the code says so and tells the user once (what names the
    // record, or is empty when the damage lies in the structure itself); true when it did.
    bool noteDamage(int code, const AnsiString &what);

    std::unique_ptr<TDBStream> stream;
    bool opened = false;
    AnsiString fileName;
    TDBindex *levels[DB_MAXLEVELS] = {};
    bool modified = false;
    bool inMemory = false;
    AnsiString zlibMessage;
    int zlibCode = 0;
    AnsiString exceptionMessage;
    int errorCode = 0;
    std::unique_ptr<TDBmanager> manager;
    bool damaged = false;
    bool damageSaid = false;
    AnsiString damagedPath;
    // The record the failing operation was about (for the messages that name it), and whether
    // it was to change it.
    AnsiString errorPath;
    bool errorChanging = false;
    quint64 changeCount = 0;

private:
    enum class Op { Read, Write, Unlink, Link, GetPosition, RenameKey };
    struct Walk;
    bool walk(Op op, const AnsiString &path, Walk &w);
    // The steps of a walk down to the leaf (fresh holds the directories it made); false for a
    // path it refused and reported.
    bool walkSteps(
        Op op, const AnsiString &path, Walk &w, std::unique_ptr<TDBindex> (&fresh)[DB_MAXLEVELS]);
    // A write refused before the walk (too large, no memory for its copy): the error is set
    // and shown naming the record; false.
    bool refuseWrite(const AnsiString &path, int code);
    // The components that name the record (at most DB_MAXLEVELS); false for a refused path.
    static bool splitPath(const AnsiString &path, QList<AnsiString> &parts);
};

bool DestroyDB(TDB *db);

// What a file holds: no database image (it does not begin with the signature; an empty or
// missing file included), or an image whose header and free list are whole or damaged (what
// every open reads before anything else: an end field past the file, a cut-off free list).
enum class DatabaseFileState { NoImage, Whole, Damaged };
DatabaseFileState CheckDatabaseFile(const AnsiString &fileName);

// Start-up reads the program's database file on a thread of its own: a plain database image
// is read whole into memory. The file is opened at once, but read only once start-up lets the
// read go on (or an open asks for the image). The first in-memory open of that same file (same
// file, size and modification time) takes the image instead of reading it; a file that changed
// in between is read again. Secure Mode files are not read ahead.
void PreloadDatabaseImage(const AnsiString &fileName);
// True while a read-ahead of fileName (a plain image) waits to be let go.
bool DatabaseReadAheadHeld(const AnsiString &fileName);
// Lets the read-ahead read the file now.
void ReleaseDatabaseReadAhead();
// True once the read-ahead has ended (or when there is none): its image waits for the open.
bool DatabaseReadAheadDone();
// Waits for the read-ahead and drops its image (wiped) when nothing took it; one still waiting
// to be let go ends without reading.
void DiscardPreloadedImage();
