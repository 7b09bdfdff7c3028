// The library's C entry points and its per-run state.

#include "platform/mixlib/mixlib.h"
#include "platform/mixlib/mixinternal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace {

struct LibState
{
    bool initialised = false;
    std::string dir;      // ends with '/'
    std::string address;  // ADDRESS of mix.cfg
    std::vector<mixlib::Packet> pending;
    bool seeded = false;  // the entropy pool was loaded or filled by the user
    unsigned counter = 0;
};

mixlib::ReleaseSeam g_releaseSeam = nullptr;

void Release(BUFFER *b)
{
    if (b->sensitive)
        OPENSSL_cleanse(b->data, static_cast<size_t>(b->size) + 1);
    if (g_releaseSeam)
        g_releaseSeam(b->data, static_cast<size_t>(b->size) + 1);
    std::free(b->data);
}

LibState &State()
{
    static LibState s;
    return s;
}

// Used when mix.cfg names no ADDRESS: a placeholder, never the user's login or host name.
const char kDefaultAddress[] = "nobody@nowhere.invalid";

std::string ReadConfigAddress(const std::string &path)
{
    const std::string text = mixlib::ReadFileText(path, 1 << 20);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("ADDRESS", 0) != 0 || line.size() <= 7 || (line[7] != ' ' && line[7] != '\t'))
            continue;
        size_t a = 7;
        while (a < line.size() && (line[a] == ' ' || line[a] == '\t'))
            ++a;
        size_t b = line.size();
        while (b > a && (line[b - 1] == ' ' || line[b - 1] == '\t'))
            --b;
        std::string value = line.substr(a, b - a);
        // It becomes a header line of every packet file: no control characters.
        bool clean = !value.empty();
        for (unsigned char c : value)
            clean = clean && c >= 0x20 && c != 0x7f;
        return clean ? value : std::string();
    }
    return std::string();
}

void SetText(BUFFER *b, const std::string &text)
{
    buf_append(b, reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
}

bool WriteNew(const std::string &path, const std::string &data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // No fsync: pool files live only until the session has sent them.
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(path.c_str());
    return ok;
}

} // namespace

namespace mixlib {
void SetBufferReleaseSeam(ReleaseSeam seam)
{
    g_releaseSeam = seam;
}
} // namespace mixlib

extern "C" {

const char *mix_version(void)
{
    return "3.1";
}

int mix_init(const char *mixdir)
{
    LibState &s = State();
    if (!mixdir || !*mixdir)
        return -1;
    s.dir = mixdir;
    if (s.dir.back() != '/')
        s.dir += '/';
    const std::string pool = s.dir + "pool";
    if (::mkdir(pool.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    struct stat st;
    if (::stat(pool.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    s.address = ReadConfigAddress(s.dir + "mix.cfg");
    if (s.address.empty())
        s.address = kDefaultAddress;
    const std::string randFile = s.dir + "mixrand.bin";
    s.seeded = ::access(randFile.c_str(), R_OK) == 0;
    if (s.seeded)
        mixlib::SeedFromFile(randFile);
    mixlib::ResetEntropyCount(s.seeded);
    s.pending.clear();
    s.initialised = true;
    return 0;
}

void mix_exit(void)
{
    LibState &s = State();
    if (!s.initialised)
        return;
    // Only a pool that was loaded or filled by the user is worth keeping: a cancelled entropy
    // dialog must not leave a file behind that skips the dialog next time.
    if (s.seeded)
        mixlib::SaveSeedFile(s.dir + "mixrand.bin");
    for (auto &p : s.pending)
        mixlib::Wipe(p.data);
    s.pending.clear();
    s.initialised = false;
}

int mix_encrypt(int type, BUFFER *message, const char *chain, int numcopies, BUFFER *feedback)
{
    LibState &s = State();
    for (auto &p : s.pending)
        mixlib::Wipe(p.data);
    s.pending.clear();
    auto fail = [&](const std::string &text) {
        if (feedback)
            SetText(feedback, text + "\n");
        return -1;
    };
    if (!s.initialised)
        return fail("The remailer library was not initialised.");
    if (!message)
        return fail("No message given.");
    const std::string chainText = (chain && *chain) ? chain : "*,*,*,*";
    mixlib::Bytes text(reinterpret_cast<const char *>(message->data), static_cast<size_t>(message->length));
    std::string error;
    const std::shared_ptr<const mixlib::Directory> dir = mixlib::CachedDirectory(s.dir, error);
    if (!dir) {
        mixlib::Wipe(text);
        return fail(error);
    }
    std::vector<mixlib::Packet> packets;
    const bool ok = mixlib::Encrypt(*dir, type, text, chainText, numcopies, packets, error);
    mixlib::Wipe(text);
    if (!ok)
        return fail(error);
    // One line per copy and route. The chunks of one copy may share a route, and the program
    // re-encrypts whenever a line repeats: only a route that two copies share may show twice.
    std::string lines;
    std::vector<std::vector<std::string>> routes;
    for (const auto &p : packets) {
        std::string line;
        for (size_t i = 0; i < p.chain.size(); ++i)
            line += (i ? "," : "") + p.chain[i];
        if (routes.size() <= static_cast<size_t>(p.copy))
            routes.resize(static_cast<size_t>(p.copy) + 1);
        auto &mine = routes[static_cast<size_t>(p.copy)];
        if (std::find(mine.begin(), mine.end(), line) == mine.end())
            mine.push_back(line);
    }
    for (const auto &copy : routes)
        for (const auto &line : copy)
            lines += line + "\n";
    if (feedback)
        SetText(feedback, lines);
    s.pending = std::move(packets);
    return 0;
}

int mix_send(void)
{
    LibState &s = State();
    if (!s.initialised)
        return -1;
    int rc = 0;
    const std::string version = mix_version();
    std::vector<std::string> written;
    for (auto &p : s.pending) {
        if (rc != 0) {
            mixlib::Wipe(p.data);
            continue;
        }
        std::string text = "From: " + s.address + "\n";
        text += "To: " + p.entryAddress + "\n\n";
        text += "::\nRemailer-Type: Mixmaster " + version + "\n\n";
        text += mixlib::Armour(p.data);
        // Written beside the pool and renamed in, so the pool never holds half a packet. The
        // number is zero-padded: the pool lists the packets by name in the order they were made
        // (chunk by chunk, the copies of a chunk together), which the sending session relies on.
        char number[16];
        std::snprintf(number, sizeof number, "%08u", ++s.counter);
        const std::string stem = "out." + std::to_string(static_cast<long long>(mixlib::Now())) + "." +
                                 std::to_string(::getpid()) + "_" + number + ".txt";
        const std::string tmp = s.dir + "." + stem + ".tmp";
        const std::string dest = s.dir + "pool/" + stem;
        if (WriteNew(tmp, text) && ::rename(tmp.c_str(), dest.c_str()) == 0) {
            written.push_back(dest);
        } else {
            ::unlink(tmp.c_str());
            rc = -1;
        }
        mixlib::Wipe(text);
        mixlib::Wipe(p.data);
    }
    // All or nothing: the exit cannot rebuild a message that lacks a chunk, and a pool holding
    // only some packets would be sent as if it were whole.
    if (rc != 0)
        for (const auto &f : written)
            ::unlink(f.c_str());
    s.pending.clear();
    return rc;
}

int rnd_mouse(uint32_t msg, uint32_t wparam, uint32_t lparam)
{
    const int percent = mixlib::MouseEvent(msg, wparam, lparam);
    LibState &s = State();
    if (percent >= 100 && !s.seeded) {
        s.seeded = true;
        // Kept at once: a first start that ends without a clean exit does not ask again.
        if (s.initialised)
            mixlib::SaveSeedFile(s.dir + "mixrand.bin");
    }
    return percent;
}

int rnd_bytes(unsigned char *b, int n)
{
    if (n < 0 || (!b && n > 0))
        return -1;
    if (n > 0)
        mixlib::RandomBytes(b, static_cast<size_t>(n));
    return 0;
}

int rnd_number(int n)
{
    return mixlib::RandomNumber(n);
}

BUFFER *buf_new(void)
{
    auto *b = static_cast<BUFFER *>(std::calloc(1, sizeof(BUFFER)));
    if (!b)
        return nullptr;
    b->data = static_cast<unsigned char *>(std::calloc(1, 1));
    if (!b->data) {
        std::free(b);
        return nullptr;
    }
    return b;
}

void buf_free(BUFFER *b)
{
    if (!b)
        return;
    if (b->data)
        Release(b);
    std::free(b);
}

void buf_append(BUFFER *b, const unsigned char *data, int len)
{
    if (!b || len <= 0 || b->length > INT32_MAX - 1 - len)
        return;
    if (b->length + len > b->size) {
        int32_t cap = b->size < 64 ? 64 : b->size;
        while (cap < b->length + len)
            cap = cap > INT32_MAX / 2 ? INT32_MAX - 1 : cap * 2;
        auto *n = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(cap) + 1, 1));
        if (!n)
            return;
        std::memcpy(n, b->data, static_cast<size_t>(b->length));
        // The old block may hold a secret: wiped before it goes back to the allocator.
        Release(b);
        b->data = n;
        b->size = cap;
    }
    if (data)
        std::memcpy(b->data + b->length, data, static_cast<size_t>(len));
    else
        std::memset(b->data + b->length, 0, static_cast<size_t>(len));
    b->length += len;
    b->data[b->length] = 0;
}

} // extern "C"
