/*
 * Runs file erasure jobs behind a C interface. A caller initialises the engine, creates a context,
 * adds file names and starts the job in its own thread or a new one; both ways end in runJob,
 * which expands the method into a pass list and hands each item to eraseOne. Contexts live in a
 * fixed slot table in one process-wide Engine, whose mutex guards the table, the observer and the
 * error lists. Progress and state flags are atomics, so a job can update them without that lock
 * while other threads poll.
 */
#include "eraserlib.h"
#include "eraserinternal.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Largest single write, 1 MiB. It also bounds how much is written between two checks of the stop
// flag.
constexpr size_t kChunk = 1 << 20;
// Keeps a job with very many failing items from holding an endless error list, and keeps the count
// within the uint16_t that eraserErrorStringCount hands out.
constexpr size_t kMaxErrors = 1000;

// One overwrite of a whole file. When random is set the pattern is ignored and fresh random bytes
// are drawn for each chunk; otherwise the three bytes repeat from offset 0.
struct Pass {
    bool random = false;
    unsigned char pattern[3] = { 0, 0, 0 };
};

// One job and its results. Items and method are only changed while running is false, which lets
// runJob read them without the lock. The thread must be joined before the last reference goes,
// because destroying a joinable std::thread terminates the program.
struct Context {
    uint32_t handle = 0;
    uint16_t method = 0;
    uint16_t passes = 1;
    uint16_t dataType = ERASER_DATA_FILES;
    std::vector<std::string> items;
    std::vector<std::string> errors;
    std::atomic<bool> running { false };
    // Set when a run ends, whether or not its items succeeded; failed tells the two apart.
    std::atomic<bool> completed { false };
    std::atomic<bool> failed { false };
    std::atomic<bool> stop { false };
    // Marks a context started with a thread of its own. Its slot may be reclaimed by
    // eraserCreateContextEx once the job has completed.
    std::atomic<bool> detached { false };
    // Counts the bytes of all passes, so a 10-byte file under 7 passes adds 70.
    std::atomic<uint64_t> written { 0 };
    std::atomic<uint64_t> total { 0 };
    std::thread thread;
};

struct Engine {
    std::mutex lock;
    bool initialised = false;
    uint32_t generation = 0;
    std::shared_ptr<Context> slots[ERASER_MAX_CONTEXTS];
    eraser_pass_observer observer = nullptr;
    void *observerData = nullptr;
};

// The function-local static is built on first use, and the language makes that construction
// thread-safe, so even the first call may come from any thread.
Engine &engine()
{
    static Engine e;
    return e;
}

// A handle holds the slot in its low byte and a generation above it, so a stale handle of a
// destroyed context never reaches the context that took its slot.
std::shared_ptr<Context> find(ERASER_HANDLE handle)
{
    // Call with the engine lock held, since the slot table has no other protection. Handle 0x503,
    // for example, means slot 3 and generation 5; if slot 3 now holds generation 6, the full
    // comparison below fails and null is returned.
    Engine &e = engine();
    const uint32_t slot = handle & 0xFF;
    if (slot >= ERASER_MAX_CONTEXTS)
        return nullptr;
    const std::shared_ptr<Context> &c = e.slots[slot];
    return c && c->handle == handle ? c : nullptr;
}

// Fills the buffer in parts because RAND_bytes takes an int length. On false the buffer may be
// partly filled and must not be used.
bool randomBytes(unsigned char *buf, size_t n)
{
    while (n > 0) {
        const int part = int(std::min<size_t>(n, 1 << 30));
        if (RAND_bytes(buf, part) != 1)
            return false;
        buf += part;
        n -= size_t(part);
    }
    return true;
}

unsigned char randomByte()
{
    unsigned char b = 0;
    randomBytes(&b, 1);
    return b;
}

Pass fixedPass(unsigned char a, unsigned char b, unsigned char c)
{
    Pass p;
    p.pattern[0] = a;
    p.pattern[1] = b;
    p.pattern[2] = c;
    return p;
}

Pass randomPass()
{
    Pass p;
    p.random = true;
    return p;
}

// Expands a method into its ordered pass list. The list is built once per job, so all items of a
// job share the same fixed patterns, while random passes draw new data for every chunk.
std::vector<Pass> passesOf(uint16_t method, uint16_t passes)
{
    std::vector<Pass> v;
    switch (method) {
    case ERASER_METHOD_GUTMANN: {
        for (int i = 0; i < 4; ++i)
            v.push_back(randomPass());
        v.push_back(fixedPass(0x55, 0x55, 0x55));
        v.push_back(fixedPass(0xAA, 0xAA, 0xAA));
        v.push_back(fixedPass(0x92, 0x49, 0x24));
        v.push_back(fixedPass(0x49, 0x24, 0x92));
        v.push_back(fixedPass(0x24, 0x92, 0x49));
        // Sixteen passes of one repeated byte: i = 0 gives 0x00, i = 1 gives 0x11, and i = 15
        // gives 0xFF. With the 5 fixed passes before and the 6 after, that makes 27, or 35 with
        // the random ones.
        for (int i = 0; i < 16; ++i) {
            const unsigned char b = static_cast<unsigned char>(i * 0x11);
            v.push_back(fixedPass(b, b, b));
        }
        v.push_back(fixedPass(0x92, 0x49, 0x24));
        v.push_back(fixedPass(0x49, 0x24, 0x92));
        v.push_back(fixedPass(0x24, 0x92, 0x49));
        v.push_back(fixedPass(0x6D, 0xB6, 0xDB));
        v.push_back(fixedPass(0xB6, 0xDB, 0x6D));
        v.push_back(fixedPass(0xDB, 0x6D, 0xB6));
        for (int i = 0; i < 4; ++i)
            v.push_back(randomPass());
        break;
    }
    case ERASER_METHOD_DOD: {
        const unsigned char a = randomByte();
        const unsigned char b = randomByte();
        v.push_back(fixedPass(a, a, a));
        // The complement is computed as an int, so the mask brings it back to one byte: a = 0x3C
        // gives 0xC3. Each bit written by the pass before is thereby flipped.
        v.push_back(fixedPass(~a & 0xFF, ~a & 0xFF, ~a & 0xFF));
        v.push_back(randomPass());
        v.push_back(randomPass());
        v.push_back(fixedPass(b, b, b));
        v.push_back(fixedPass(~b & 0xFF, ~b & 0xFF, ~b & 0xFF));
        v.push_back(randomPass());
        break;
    }
    default:
        // The random method; eraserCreateContextEx admits no other value here and has already
        // clamped the count to at least 1.
        for (int i = 0; i < passes; ++i)
            v.push_back(randomPass());
        break;
    }
    return v;
}

std::string reason(const std::string &name, const char *what)
{
    return name + ": " + what;
}

std::string reasonErrno(const std::string &name, int err)
{
    return name + ": " + std::strerror(err);
}

// Writes all n bytes at the given offset, carrying on after short writes and interrupted calls. On
// false, errno holds the cause. pwrite leaves the descriptor's own position alone, so each pass
// can start again at 0 without seeking.
bool writeAll(int fd, const unsigned char *data, size_t n, off_t at)
{
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, at);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // No progress without an error would loop forever, so it is turned into an I/O error that
        // the caller can report through errno.
        if (w == 0) {
            errno = EIO;
            return false;
        }
        data += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

// Flushes the directory holding path, so that a rename or unlink in it reaches the disk and not
// just the file's data. "a" syncs ".", "/a" syncs "/", and "/x/a" syncs "/x". This is best effort:
// a failure is not reported.
void syncDirOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos
        ? std::string(".")
        : (slash == 0 ? std::string("/") : path.substr(0, slash));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The alphabet is shared with eraserIsRenamedName, so a change here also changes which leftover
// names are recognised.
constexpr char kNameChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kMinRandomName = 8;

// A random name in the same directory, at least as long as the old one, with the engine's mark,
// taken without replacing anything.
bool renameToRandom(const std::string &path, std::string &renamed)
{
    const size_t slash = path.rfind('/');
    // Keeps the trailing slash, so dir plus a name is a full path; it is empty for a bare name,
    // which stays relative to the current directory.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // "notes.txt" gets 9 random characters and "a" gets 8, each followed by the mark.
    const size_t len = std::max<size_t>(path.size() - dir.size(), kMinRandomName);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name(len, 'x');
        std::vector<unsigned char> r(len);
        if (!randomBytes(r.data(), len))
            return false;
        // The - 1 leaves the array's closing NUL out of the choice.
        for (size_t i = 0; i < len; ++i)
            name[i] = kNameChars[r[i] % (sizeof(kNameChars) - 1)];
        const std::string target = dir + name + ERASER_RENAMED_MARK;
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            renamed = target;
            return true;
        }
        // The random name is already taken, so another is drawn, up to 16 attempts in all.
        if (errno == EEXIST)
            continue;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the no-replace rename: check first, then rename.
            struct stat st;
            if (::lstat(target.c_str(), &st) == 0)
                continue;
            if (::rename(path.c_str(), target.c_str()) == 0) {
                renamed = target;
                return true;
            }
        }
        return false;
    }
    return false;
}

// Counts the bytes of every pass of every item that can be reached, for the progress figure.
uint64_t plannedBytes(const Context &c, size_t passCount)
{
    // Uses lstat as eraseOne does, so links and other non-regular items add nothing. The result is
    // an estimate: a file with several hard links is counted here but is only unlinked, so written
    // can end below total.
    uint64_t total = 0;
    for (const std::string &name : c.items) {
        struct stat st;
        if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += uint64_t(st.st_size) * passCount;
    }
    return total;
}

// Returns 0, ERASER_ERROR or ERASER_ERROR_DENIED for one item; a failure adds its reason.
int eraseOne(Context &c, const std::string &name, const std::vector<Pass> &passes,
    eraser_pass_observer observer, void *observerData, std::vector<std::string> &errors)
{
    // The type is checked before opening so that refused items get a specific reason; the check is
    // repeated on the descriptor, because the name may come to mean something else in between.
    struct stat before;
    if (::lstat(name.c_str(), &before) != 0) {
        errors.push_back(reasonErrno(name, errno));
        return ERASER_ERROR;
    }
    if (S_ISLNK(before.st_mode)) {
        errors.push_back(reason(name, "a symbolic link is not followed"));
        return ERASER_ERROR_DENIED;
    }
    if (!S_ISREG(before.st_mode)) {
        errors.push_back(reason(
            name, S_ISDIR(before.st_mode) ? "a directory is not erased" : "not a regular file"));
        return ERASER_ERROR_DENIED;
    }
    // O_NOFOLLOW makes a link swapped in after the lstat fail with ELOOP, which counts as denied
    // below. O_NONBLOCK keeps the open from hanging if a FIFO has taken the name.
    const int fd = ::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        errors.push_back(reasonErrno(name, err));
        return err == ELOOP ? ERASER_ERROR_DENIED : ERASER_ERROR;
    }
    struct stat st;
    // Device and inode together identify a file, so a mismatch means the name now leads to a
    // different one. Nothing has been written at this point.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino
        || st.st_dev != before.st_dev) {
        ::close(fd);
        errors.push_back(reason(name, "the file changed while it was opened"));
        return ERASER_ERROR_DENIED;
    }

    if (st.st_nlink > 1) {
        // Another name still reaches these bytes (a file being replaced keeps a second link
        // to the live one): overwriting would destroy what that name holds. Only this name goes.
        ::close(fd);
        if (::unlink(name.c_str()) != 0) {
            errors.push_back(reasonErrno(name, errno));
            return ERASER_ERROR;
        }
        syncDirOf(name);
        return ERASER_OK;
    }

    // The size is taken once from the descriptor, and every pass covers exactly that many bytes.
    // For an empty file the write loop does not run, and the file goes straight to sync, rename
    // and unlink.
    const uint64_t size = uint64_t(st.st_size);
    // The two spare bytes let a write start at phase 1 or 2 and still find n pattern bytes. A
    // 10-byte file gets a 12-byte buffer.
    std::vector<unsigned char> buf(
        size_t(std::min<uint64_t>(std::max<uint64_t>(size, 1), kChunk)) + 2);
    int pass = 0;
    for (const Pass &p : passes) {
        ++pass;
        if (!p.random) {
            for (size_t i = 0; i < buf.size(); ++i)
                buf[i] = p.pattern[i % 3];
        }
        uint64_t done = 0;
        while (done < size) {
            // Checked before each chunk. A stopped file keeps its name and length, with its
            // content partly overwritten.
            if (c.stop) {
                ::close(fd);
                errors.push_back(reason(name, "stopped"));
                return ERASER_ERROR;
            }
            // The second chunk of a large file starts at offset 1048576, and 1048576 % 3 is 1, so
            // it begins with pattern[1], exactly where the first chunk left off.
            const size_t n = size_t(std::min<uint64_t>(size - done, kChunk));
            // Fixed patterns continue across chunks: the offset picks the pattern's phase.
            const unsigned char *src = buf.data() + (p.random ? 0 : size_t(done % 3));
            if (p.random && !randomBytes(buf.data(), n)) {
                ::close(fd);
                errors.push_back(reason(name, "no random data"));
                return ERASER_ERROR;
            }
            if (!writeAll(fd, src, n, off_t(done))) {
                // errno is saved first because close may overwrite it.
                const int err = errno;
                ::close(fd);
                errors.push_back(reasonErrno(name, err));
                return ERASER_ERROR;
            }
            done += n;
            c.written += n;
        }
        // Each pass reaches the disk before the next one begins.
        if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
            const int err = errno;
            ::close(fd);
            errors.push_back(reasonErrno(name, err));
            return ERASER_ERROR;
        }
        if (observer)
            observer(name.c_str(), pass, fd, observerData);
    }

    // The name goes too: a random one of the same length first, then the length, then the file.
    std::string current = name;
    // A failed rename is not an error: current then still holds the original name, and the file is
    // truncated and unlinked under that.
    std::string renamed;
    if (renameToRandom(name, renamed)) {
        current = renamed;
        syncDirOf(current);
    }
    // The descriptor still refers to the same file after the rename, so the truncation needs no
    // path.
    if (::ftruncate(fd, 0) == 0)
        ::fsync(fd);
    ::close(fd);
    if (::unlink(current.c_str()) != 0) {
        errors.push_back(reasonErrno(current, errno));
        return ERASER_ERROR;
    }
    syncDirOf(current);
    return ERASER_OK;
}

// Shared by both ways of starting. The caller must have set running and released the lock, or be
// about to release it, since this function takes the non-recursive mutex itself.
int32_t runJob(const std::shared_ptr<Context> &c)
{
    eraser_pass_observer observer;
    void *observerData;
    {
        // The observer is copied once, so a change made during a job takes effect with the next
        // one, and the callback runs without the lock held.
        std::lock_guard<std::mutex> g(engine().lock);
        observer = engine().observer;
        observerData = engine().observerData;
    }
    const std::vector<Pass> passes = passesOf(c->method, c->passes);
    c->total = plannedBytes(*c, passes.size());
    std::vector<std::string> errors;
    int32_t result = ERASER_OK;
    // One failing item does not end the job. ERASER_ERROR outranks ERASER_ERROR_DENIED: a refused
    // link followed by a write failure gives ERASER_ERROR, and so does the reverse order.
    for (const std::string &name : c->items) {
        const int r = eraseOne(*c, name, passes, observer, observerData, errors);
        if (r == ERASER_ERROR_DENIED && result == ERASER_OK)
            result = ERASER_ERROR_DENIED;
        else if (r != ERASER_OK && r != ERASER_ERROR_DENIED)
            result = ERASER_ERROR;
    }
    if (errors.size() > kMaxErrors)
        errors.resize(kMaxErrors);
    {
        std::lock_guard<std::mutex> g(engine().lock);
        c->errors = std::move(errors);
    }
    // running is cleared last, so whoever sees it false also finds the errors, failed and
    // completed in their final state. The lock is not taken again after this, which is what lets
    // other functions join the thread while holding it.
    c->failed = result != ERASER_OK;
    c->completed = true;
    c->running = false;
    return result;
}

} // namespace

extern "C" {

const char *eraserVersion(void)
{
    return "vno eraser 1.0";
}

int32_t eraserInit(void)
{
    std::lock_guard<std::mutex> g(engine().lock);
    engine().initialised = true;
    return ERASER_OK;
}

// Takes the contexts out of the table under the lock but joins outside it, because a job still
// running needs that lock to deliver its errors. Jobs are waited for, not stopped, so this can
// take as long as the longest one.
int32_t eraserEnd(void)
{
    std::shared_ptr<Context> all[ERASER_MAX_CONTEXTS];
    {
        std::lock_guard<std::mutex> g(engine().lock);
        if (!engine().initialised)
            return ERASER_ERROR_INIT;
        for (int i = 0; i < ERASER_MAX_CONTEXTS; ++i)
            all[i] = std::move(engine().slots[i]);
        engine().initialised = false;
    }
    for (auto &c : all) {
        if (c && c->thread.joinable())
            c->thread.join();
    }
    return ERASER_OK;
}

// Puts the new context in the first free slot and returns ERASER_ERROR_CONTEXT when all are in
// use. A pass count of 0 becomes 1 and 100 becomes 35.
int32_t eraserCreateContextEx(
    ERASER_HANDLE *context, uint16_t method, uint16_t passes, uint8_t flags)
{
    (void)flags;
    std::lock_guard<std::mutex> g(engine().lock);
    Engine &e = engine();
    if (!e.initialised)
        return ERASER_ERROR_INIT;
    if (!context)
        return ERASER_ERROR_PARAM1;
    if (method != ERASER_METHOD_GUTMANN && method != ERASER_METHOD_DOD
        && method != ERASER_METHOD_PSEUDORANDOM)
        return ERASER_ERROR_PARAM2;
    for (int i = 0; i < ERASER_MAX_CONTEXTS; ++i) {
        std::shared_ptr<Context> &slot = e.slots[i];
        // A slot whose detached job has ended is free again.
        if (slot && slot->detached && slot->completed && slot->thread.joinable()) {
            // The join is short, as completed is set at the very end of runJob. From here on the
            // old handle is invalid, so the results of a threaded job can be read only until its
            // slot is reclaimed.
            slot->thread.join();
            slot.reset();
        }
        if (slot)
            continue;
        auto c = std::make_shared<Context>();
        // The generation has 24 bits and skips 0 when it wraps, so no handle is ever 0. Generation
        // 5 in slot 3 gives 0x503.
        e.generation = (e.generation + 1) & 0xFFFFFF;
        if (e.generation == 0)
            e.generation = 1;
        c->handle = (e.generation << 8) | uint32_t(i);
        c->method = method;
        c->passes = uint16_t(std::clamp<int>(passes, 1, ERASER_MAX_PASSES));
        slot = c;
        *context = c->handle;
        return ERASER_OK;
    }
    return ERASER_ERROR_CONTEXT;
}

int32_t eraserIsValidContext(ERASER_HANDLE context)
{
    std::lock_guard<std::mutex> g(engine().lock);
    if (!engine().initialised)
        return ERASER_ERROR_INIT;
    return find(context) ? ERASER_OK : ERASER_ERROR_PARAM1;
}

// Refuses a running job rather than waiting for it; stop it and wait until it no longer runs
// first. A finished thread is joined before the slot drops its reference.
int32_t eraserDestroyContext(ERASER_HANDLE context)
{
    std::lock_guard<std::mutex> g(engine().lock);
    if (!engine().initialised)
        return ERASER_ERROR_INIT;
    std::shared_ptr<Context> c = find(context);
    if (!c)
        return ERASER_ERROR_PARAM1;
    if (c->running)
        return ERASER_ERROR_RUNNING;
    if (c->thread.joinable())
        c->thread.join();
    engine().slots[context & 0xFF].reset();
    return ERASER_OK;
}

int32_t eraserSetDataType(ERASER_HANDLE context, uint16_t type)
{
    std::lock_guard<std::mutex> g(engine().lock);
    if (!engine().initialised)
        return ERASER_ERROR_INIT;
    std::shared_ptr<Context> c = find(context);
    if (!c)
        return ERASER_ERROR_PARAM1;
    if (type != ERASER_DATA_FILES)
        return ERASER_ERROR_PARAM2;
    if (c->running)
        return ERASER_ERROR_RUNNING;
    c->dataType = type;
    return ERASER_OK;
}

int32_t eraserAddItem(ERASER_HANDLE context, const char *item, uint16_t length)
{
    std::lock_guard<std::mutex> g(engine().lock);
    if (!engine().initialised)
        return ERASER_ERROR_INIT;
    std::shared_ptr<Context> c = find(context);
    if (!c)
        return ERASER_ERROR_PARAM1;
    if (!item)
        return ERASER_ERROR_PARAM2;
    // An embedded NUL is refused because the name is later passed to system calls as a C string:
    // "a", NUL, "b" would otherwise act on the file "a".
    if (length == 0 || std::memchr(item, '\0', length))
        return ERASER_ERROR_PARAM3;
    if (c->running)
        return ERASER_ERROR_RUNNING;
    c->items.emplace_back(item, length);
    return ERASER_OK;
}

// Claims the context under the lock, then runs without it so that other threads can poll or stop
// the job. The local shared_ptr keeps the context alive for the whole run, even if the slot table
// is emptied meanwhile.
int32_t eraserStartSync(ERASER_HANDLE context)
{
    std::shared_ptr<Context> c;
    {
        std::lock_guard<std::mutex> g(engine().lock);
        if (!engine().initialised)
            return ERASER_ERROR_INIT;
        c = find(context);
        if (!c)
            return ERASER_ERROR_PARAM1;
        if (c->running)
            return ERASER_ERROR_RUNNING;
        // Set under the same lock as the check above, so two callers cannot both start one
        // context. Items are kept, so a second start goes through the same list again.
        c->running = true;
        c->completed = false;
        c->failed = false;
        c->stop = false;
        c->written = 0;
        c->errors.clear();
    }
    return runJob(c);
}

int32_t eraserStart(ERASER_HANDLE context)
{
    std::lock_guard<std::mutex> g(engine().lock);
    if (!engine().initialised)
        return ERASER_ERROR_INIT;
    std::shared_ptr<Context> c = find(context);
    if (!c)
        return ERASER_ERROR_PARAM1;
    if (c->running)
        return ERASER_ERROR_RUNNING;
    // An earlier run's thread has to be joined first: assigning to a joinable std::thread
    // terminates the program.
    if (c->thread.joinable())
        c->thread.join();
    c->running = true;
    c->completed = false;
    c->failed = false;
    c->stop = false;
    c->written = 0;
    c->errors.clear();
    c->detached = true;
    try {
        // The lambda holds its own reference to the context. The lock is still held here, so the
        // new job waits at its first lock until this function is done with c->thread.
        c->thread = std::thread([c] { runJob(c); });
    } catch (...) {
        c->running = false;
        c->detached = false;
        return ERASER_ERROR_THREAD;
    }
    return ERASER_OK;
}

// Only raises the flag and does not wait. The job notices it before its next chunk, so poll
// eraserIsRunning to learn when it has ended.
int32_t eraserStop(ERASER_HANDLE context)
{
    std::lock_guard<std::mutex> g(engine().lock);
    if (!engine().initialised)
        return ERASER_ERROR_INIT;
    std::shared_ptr<Context> c = find(context);
    if (!c)
        return ERASER_ERROR_PARAM1;
    if (!c->running)
        return ERASER_ERROR_NOTRUNNING;
    c->stop = true;
    return ERASER_OK;
}

namespace {

    // Shared body of the three state queries; the member pointer selects which flag of the context
    // is read.
    int32_t stateOf(ERASER_HANDLE context, uint8_t *value, const std::atomic<bool> Context::*field)
    {
        std::lock_guard<std::mutex> g(engine().lock);
        if (!engine().initialised)
            return ERASER_ERROR_INIT;
        std::shared_ptr<Context> c = find(context);
        if (!c)
            return ERASER_ERROR_PARAM1;
        if (!value)
            return ERASER_ERROR_PARAM2;
        *value = ((*c).*field).load() ? 1 : 0;
        return ERASER_OK;
    }

} // namespace

int32_t eraserIsRunning(ERASER_HANDLE context, uint8_t *value)
{
    return stateOf(context, value, &Context::running);
}

int32_t eraserCompleted(ERASER_HANDLE context, uint8_t *value)
{
    return stateOf(context, value, &Context::completed);
}

int32_t eraserFailed(ERASER_HANDLE context, uint8_t *value)
{
    return stateOf(context, value, &Context::failed);
}

// Reports 100 only through completed or a written count that reaches it; before the total is known
// the answer is 0.
int32_t eraserProgGetTotalPercent(ERASER_HANDLE context, uint8_t *value)
{
    std::lock_guard<std::mutex> g(engine().lock);
    if (!engine().initialised)
        return ERASER_ERROR_INIT;
    std::shared_ptr<Context> c = find(context);
    if (!c)
        return ERASER_ERROR_PARAM1;
    if (!value)
        return ERASER_ERROR_PARAM2;
    // Dividing the total first avoids multiplying written by 100, and the + 1 avoids division by
    // zero for totals under 100. With total 1000 the divisor is 11, so 500 bytes written gives 45
    // and all 1000 give 90 until completed lifts it to 100.
    const uint64_t total = c->total;
    if (c->completed || total == 0)
        *value = c->completed ? 100 : 0;
    else
        *value = uint8_t(std::min<uint64_t>(100, c->written / (total / 100 + 1)));
    return ERASER_OK;
}

int32_t eraserStatGetArea(ERASER_HANDLE context, uint64_t *value)
{
    std::lock_guard<std::mutex> g(engine().lock);
    if (!engine().initialised)
        return ERASER_ERROR_INIT;
    std::shared_ptr<Context> c = find(context);
    if (!c)
        return ERASER_ERROR_PARAM1;
    if (!value)
        return ERASER_ERROR_PARAM2;
    *value = c->written;
    return ERASER_OK;
}

int32_t eraserErrorStringCount(ERASER_HANDLE context, uint16_t *count)
{
    std::lock_guard<std::mutex> g(engine().lock);
    if (!engine().initialised)
        return ERASER_ERROR_INIT;
    std::shared_ptr<Context> c = find(context);
    if (!c)
        return ERASER_ERROR_PARAM1;
    if (!count)
        return ERASER_ERROR_PARAM2;
    // The list is handed over only when a job ends, so there is no count to give while one runs.
    if (c->running)
        return ERASER_ERROR_RUNNING;
    *count = uint16_t(c->errors.size());
    return ERASER_OK;
}

int32_t eraserErrorString(ERASER_HANDLE context, uint16_t index, char *buffer, uint16_t *length)
{
    std::lock_guard<std::mutex> g(engine().lock);
    if (!engine().initialised)
        return ERASER_ERROR_INIT;
    std::shared_ptr<Context> c = find(context);
    if (!c)
        return ERASER_ERROR_PARAM1;
    if (c->running)
        return ERASER_ERROR_RUNNING;
    if (index >= c->errors.size())
        return ERASER_ERROR_PARAM2;
    if (!buffer || !length || *length == 0)
        return ERASER_ERROR_PARAM3;
    const std::string &text = c->errors[index];
    // One byte is kept for the NUL: with a 10-byte buffer, a 25-character text is cut to 9
    // characters and *length becomes 9. The size of 0 refused above would make this subtraction
    // wrap.
    const size_t n = std::min<size_t>(text.size(), size_t(*length) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    *length = uint16_t(n);
    return ERASER_OK;
}

// Tests the form of the name only and does not touch the file system. "/x/abcd1234.erased" gives
// 1; "abc.erased" is too short and "my-notes1.erased" has a character outside the alphabet, so
// both give 0.
int32_t eraserIsRenamedName(const char *fileName)
{
    if (!fileName)
        return 0;
    const char *base = std::strrchr(fileName, '/');
    base = base ? base + 1 : fileName;
    const size_t n = std::strlen(base), mark = std::strlen(ERASER_RENAMED_MARK);
    if (n < kMinRandomName + mark || std::strcmp(base + n - mark, ERASER_RENAMED_MARK) != 0)
        return 0;
    for (size_t i = 0; i < n - mark; ++i)
        if (!std::strchr(kNameChars, base[i]))
            return 0;
    return 1;
}

// Passing a null observer turns the callback off. The data pointer is stored as given and must
// stay valid for any job that has picked it up.
void eraserSetPassObserver(eraser_pass_observer observer, void *data)
{
    std::lock_guard<std::mutex> g(engine().lock);
    engine().observer = observer;
    engine().observerData = data;
}

} // extern "C"
