/*
 * Makes a random secret that the object keeps only masked, hands it to a widget or a child
 * program, and searches this process's private writable memory for plain copies of it. The masking
 * gives the search its meaning: the object's own store of the letters is never a hit. A test makes
 * the secret, sends it, lets the code under test finish with it and then calls find, whose hits
 * describe turns into text. Under AddressSanitizer a hit in the heap also tells where its block
 * was made and freed.
 */
#include "memscan.h"

#include <QFile>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC tells of a sanitizer by a predefined macro, Clang through __has_feature. The test of the
// feature is nested because a preprocessor without __has_feature could not parse it in the same
// condition.
#define VNO_MEMSCAN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VNO_MEMSCAN_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VNO_MEMSCAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VNO_MEMSCAN_TSAN 1
#endif
#endif

#ifdef VNO_MEMSCAN_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace vnotest {

namespace {

// The values index kFormNames and set the order in which find tries the forms. Where several match
// equally far, the first wins: a run of plain ASCII is the same bytes in the last three and is
// reported as UTF-8.
enum Form { Utf16, Utf8, Cp1252, Latin1, FormCount };
const char *const kFormNames[FormCount] = { "UTF-16LE", "UTF-8", "cp1252", "Latin-1" };

// One letter in one form; at most 3 bytes.
struct Encoded {
    unsigned char b[3] = {};
    int n = 0;
};

// Gives the bytes of one letter, which must lie below 0x10000. The euro sign 0x20AC becomes AC 20
// in UTF-16LE, E2 82 AC in UTF-8, 80 in cp1252 and, as Latin-1 has none, a question mark, so a
// copy converted with that loss is still recognised.
Encoded encode(char32_t c, Form f)
{
    Encoded e;
    switch (f) {
    case Utf16:
        e.b[0] = uchar(c & 0xFF);
        e.b[1] = uchar(c >> 8);
        e.n = 2;
        break;
    case Utf8:
        if (c < 0x80) {
            e.b[0] = uchar(c);
            e.n = 1;
        } else if (c < 0x800) {
            e.b[0] = uchar(0xC0 | (c >> 6));
            e.b[1] = uchar(0x80 | (c & 0x3F));
            e.n = 2;
        } else {
            e.b[0] = uchar(0xE0 | (c >> 12));
            e.b[1] = uchar(0x80 | ((c >> 6) & 0x3F));
            e.b[2] = uchar(0x80 | (c & 0x3F));
            e.n = 3;
        }
        break;
    case Cp1252:
        e.b[0] = c == 0x20AC ? 0x80 : uchar(c);
        e.n = 1;
        break;
    case Latin1:
        e.b[0] = c > 0xFF ? '?' : uchar(c);
        e.n = 1;
        break;
    default:
        break;
    }
    return e;
}

// The part of the address space that a sanitizer reserves for its shadow (x86-64): terabytes of
// mostly untouched pages that describe the rest, never a copy of anything. AddressSanitizer's
// mirrors all memory; ThreadSanitizer's holds the accesses to application memory (0x0100... up
// to 0x1000... in older runtimes, 0x2000... in newer ones) and its meta shadow the heap blocks
// and locks (0x3000... to 0x4000...); nothing of the program lies between.
bool isShadow(quintptr from, quintptr to)
{
#if defined(VNO_MEMSCAN_ASAN)
    // Both ranges are half open, and a mapping that touches the shadow at all counts as shadow.
    return from < 0x10007fff8000ULL && to > 0x7fff8000ULL;
#elif defined(VNO_MEMSCAN_TSAN)
    const auto overlaps = [&](quintptr begin, quintptr end) { return from < end && to > begin; };
    return overlaps(0x010000000000ULL, 0x200000000000ULL)
        || overlaps(0x300000000000ULL, 0x400000000000ULL);
#else
    Q_UNUSED(from);
    Q_UNUSED(to);
    return false;
#endif
}

QString originOf(quintptr address)
{
#ifdef VNO_MEMSCAN_ASAN
    char name[64] = {};
    void *region = nullptr;
    size_t regionSize = 0;
    const char *kind = __asan_locate_address(reinterpret_cast<void *>(address), name,
        sizeof name, &region, &regionSize);
    QString out = QString::fromLatin1(kind ? kind : "?");
    if (!kind || std::strcmp(kind, "heap") != 0)
        return out;
    out += QStringLiteral(" block of %1 bytes at +%2")
               .arg(regionSize)
               .arg(address - reinterpret_cast<quintptr>(region));
    auto stack = [&](bool freed) {
        void *trace[24] = {};
        int tid = 0;
        const size_t n = freed
            ? __asan_get_free_stack(reinterpret_cast<void *>(address), trace, 24, &tid)
            : __asan_get_alloc_stack(reinterpret_cast<void *>(address), trace, 24, &tid);
        if (n == 0)
            return;
        out += freed ? QStringLiteral("\n      freed:") : QStringLiteral("\n      made:");
        for (size_t i = 0; i < n; ++i) {
            char line[512] = {};
            // A trace holds return addresses, which point behind the call; one byte less lies
            // within the call and gives its line.
            __sanitizer_symbolize_pc(
                reinterpret_cast<char *>(trace[i]) - 1, "%f %L", line, sizeof line);
            out += QStringLiteral("\n        ") + QString::fromLocal8Bit(line);
        }
    };
    stack(false);
    stack(true);
    return out;
#else
    Q_UNUSED(address);
    return QString();
#endif
}

} // namespace

// Puts one e acute and one euro sign among random ASCII letters, so that the forms differ in their
// bytes. It needs at least 4 letters: the euro stands 1 to 3 places after the e acute, wrapping
// round, and only then are the two places sure to differ. With 8 letters and the e acute at 6, the
// euro lands at 7, 0 or 1.
ScanSecret::ScanSecret(int letters)
{
    std::random_device rd;
    // Bit 7 of the low byte is always flipped: no letter is ever stored as itself.
    m_key = char32_t(rd()) | 0x80u;
    static const char alphabet[]
        = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    const int eAcute = int(rd() % unsigned(letters)), euro = (eAcute + 1 + int(rd() % 3)) % letters;
    for (int i = 0; i < letters; ++i) {
        char32_t c;
        if (i == eAcute)
            c = 0xE9;
        else if (i == euro)
            c = 0x20AC;
        else
            c = char32_t(uchar(alphabet[rd() % (sizeof alphabet - 1)]));
        m_masked << (c ^ m_key);
    }
}

// Unmasks one letter at a time and sends it as a press and a release. The euro sign keeps
// Key_unknown, so the widget has only the event's text to take it from.
void ScanSecret::typeInto(QWidget *widget) const
{
    for (char32_t masked : m_masked) {
        const char32_t c = masked ^ m_key;
        Qt::Key key = Qt::Key_unknown;
        Qt::KeyboardModifiers mods = Qt::NoModifier;
        if (c >= 'a' && c <= 'z')
            key = Qt::Key(Qt::Key_A + int(c - 'a'));
        else if (c >= 'A' && c <= 'Z') {
            key = Qt::Key(Qt::Key_A + int(c - 'A'));
            mods = Qt::ShiftModifier;
        } else if (c >= '0' && c <= '9')
            key = Qt::Key(Qt::Key_0 + int(c - '0'));
        else if (c == 0xE9)
            key = Qt::Key_Eacute;
        const QString text { QChar(char16_t(c)) };
        QTest::sendKeyEvent(QTest::Press, widget, key, text, mods);
        QTest::sendKeyEvent(QTest::Release, widget, key, text, mods);
    }
}

void ScanSecret::sendAsOneKey(QWidget *widget) const
{
    // Made at full length at once, so the buffer never grows and leaves no outgrown copy behind.
    QString text(size(), QChar(u' '));
    for (int i = 0; i < size(); ++i)
        text[i] = QChar(char16_t(m_masked[i] ^ m_key));
    {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text);
        QCoreApplication::sendEvent(widget, &press);
    }
    // In place, shared or not: a copy that shares this buffer is wiped with it.
    auto *d = const_cast<QChar *>(text.constData());
    for (int i = 0; i < size(); ++i)
        d[i] = QChar(u'\0');
}

// Runs the program with the secret on its stdin, as cp1252 without a line end, and waits for it;
// true only if it exits with 0. The letters are unmasked in the child alone, so this process's
// memory gets no plain copy.
bool ScanSecret::runWithSecret(const QString &program, const QStringList &arguments) const
{
    // Everything the child needs is made before the fork: after it, only calls that take no
    // lock and allocate nothing.
    std::vector<QByteArray> strings { QFile::encodeName(program) };
    for (const QString &a : arguments)
        strings.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const qsizetype n = size();
    const char32_t *masked = m_masked.constData();
    const char32_t key = m_key;
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // A fixed buffer on the stack needs no allocation after the fork; letters past the 256th
        // would not be sent.
        unsigned char text[256];
        const qsizetype letters = std::min<qsizetype>(n, qsizetype(sizeof text));
        for (qsizetype i = 0; i < letters; ++i)
            text[i] = encode(masked[i] ^ key, Cp1252).b[0];
        // The pipe holds far more than a passphrase: the write never waits for a reader.
        const bool written = ::write(fds[1], text, size_t(letters)) == ssize_t(letters);
        std::memset(text, 0, sizeof text);
        ::close(fds[1]);
        // The write end is closed by now, or the program would never see the end of its input.
        // Exit codes 126 (stdin not set up) and 127 (program not started) both make the parent
        // answer false.
        if (!written || ::dup2(fds[0], STDIN_FILENO) < 0)
            ::_exit(126);
        ::close(fds[0]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    int status = 0;
    pid_t waited;
    // A signal may interrupt the wait; giving up then would leave the child unreaped.
    do
        waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Finds runs of at least minLetters consecutive letters of the secret, from any starting letter,
// so part of an overwritten copy counts too. Each mapping is read in chunks, each byte is looked
// up in a table of possible first bytes, and the longest match there becomes the hit. An empty
// list also comes back when the read buffer cannot be mapped.
QList<ScanSecret::Hit> ScanSecret::find(int minLetters) const
{
    const int n = size();
    QList<Hit> hits;
    if (n == 0)
        return hits;
    minLetters = std::clamp(minLetters, 1, n);

    // For every byte value, the (form, letter) whose encoding starts with it.
    std::array<std::vector<std::pair<int, int>>, 256> starts;
    // Letters too near the end to begin a long enough run are left out: with 12 letters and a
    // minimum of 4, runs begin at letters 0 to 8.
    for (int f = 0; f < FormCount; ++f)
        for (int i = 0; i + minLetters <= n; ++i)
            starts[encode(m_masked[i] ^ m_key, Form(f)).b[0]].emplace_back(f, i);

    // Memory is read through /proc/self/mem into a mapping of its own (left out of the search),
    // so freed and poisoned blocks are read as they are, without the sanitizer's checks.
    constexpr size_t kChunk = 8u << 20;
    // No letter takes more than 3 bytes, so a run that starts in the first 8 MiB of the buffer
    // ends within it.
    const size_t overlap = size_t(n) * 3;
    const size_t bufSize = kChunk + overlap;
    void *mapped = mmap(nullptr, bufSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return hits;
    auto *buf = static_cast<unsigned char *>(mapped);
    const quintptr bufFrom = quintptr(mapped), bufTo = bufFrom + bufSize;

    QFile maps(QStringLiteral("/proc/self/maps"));
    QList<QByteArray> lines;
    if (maps.open(QIODevice::ReadOnly))
        lines = maps.readAll().split('\n');
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);

    for (const QByteArray &line : lines) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        // A line holds range, permissions, offset, device, inode and, for some mappings, a name as
        // the sixth part.
        if (parts.size() < 5)
            continue;
        const QByteArray perms = parts[1];
        // Only private mappings that can be read and written are searched; read-only and shared
        // ones are passed over.
        if (perms.size() < 4 || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p')
            continue;
        const QList<QByteArray> range = parts[0].split('-');
        const quintptr from = range.value(0).toULongLong(nullptr, 16);
        const quintptr to = range.value(1).toULongLong(nullptr, 16);
        const QString name = parts.size() > 5 ? QString::fromLocal8Bit(parts[5]) : QStringLiteral("anonymous");
        if (to <= from || isShadow(from, to) || (from < bufTo && to > bufFrom)
            || name == QLatin1String("[vvar]"))
            continue;
        for (quintptr at = from; at < to; at += kChunk) {
            const size_t want = size_t(std::min<quintptr>(to - at, bufSize));
            // A chunk that cannot be read is skipped, and the search goes on with the next.
            const ssize_t got = pread(mem, buf, want, off_t(at));
            if (got <= 0)
                continue;
            const size_t end = size_t(got);
            // Hits starting in the overlap are found with the next chunk.
            const size_t last = at + kChunk < to ? std::min(end, kChunk) : end;
            for (size_t p = 0; p < last; ++p) {
                const auto &cands = starts[buf[p]];
                if (cands.empty())
                    continue;
                int best = 0;
                size_t bestEnd = p;
                int bestForm = 0;
                for (const auto &[f, s] : cands) {
                    size_t q = p;
                    int i = s;
                    while (i < n) {
                        const Encoded e = encode(m_masked[i] ^ m_key, Form(f));
                        // The length is tested first, so the comparison never runs past the bytes
                        // just read.
                        if (q + size_t(e.n) > end || std::memcmp(buf + q, e.b, size_t(e.n)) != 0)
                            break;
                        q += size_t(e.n);
                        ++i;
                    }
                    if (i - s > best) {
                        best = i - s;
                        bestEnd = q;
                        bestForm = f;
                    }
                }
                if (best >= minLetters) {
                    Hit h;
                    h.address = at + p;
                    h.form = kFormNames[bestForm];
                    h.letters = best;
                    h.region = name;
                    hits << h;
                    // Goes on behind the run, or its own tail would be reported again. 12 letters
                    // of UTF-16 at 100 end at 124; p becomes 123 and the loop's step makes it 124.
                    p = bestEnd - 1;
                }
            }
        }
    }
    if (mem >= 0)
        ::close(mem);
    // The buffer may still hold plain copies it read, so it is cleared before it is given back.
    std::memset(buf, 0, bufSize);
    munmap(mapped, bufSize);
    // Looked up only after the reading is over, so the strings built here do not change the memory
    // under search.
    for (Hit &h : hits)
        h.origin = originOf(h.address);
    return hits;
}

QString ScanSecret::describe(const QList<Hit> &hits)
{
    QString out;
    // Region and origin go in by one call: replaced in a single pass, a percent sign in the
    // region's name cannot be taken for a place marker.
    for (const Hit &h : hits)
        out += QStringLiteral("\n  0x%1 %2, %3 letters, in %4 %5")
                   .arg(h.address, 0, 16)
                   .arg(QLatin1String(h.form))
                   .arg(h.letters)
                   .arg(h.region, h.origin);
    return out;
}

} // namespace vnotest
