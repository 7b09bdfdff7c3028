// Clock, the strong random source and the cryptographic primitives of the packet format.

#include "platform/mixlib/mixinternal.h"
#include "platform/text/privatefile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace mixlib {

namespace {
// Zero means the real clock; any other value is what Now() returns.
std::time_t g_clock = 0;
// Digest of every mouse event and seed file seen; once set, OpenSSL's output is also run through
// AES-CTR under a key drawn from it, so the user's entropy counts even between OpenSSL reseeds.
unsigned char g_mix[32];
bool g_mixed = false;
// Goes into every Whiten key, so that two calls with the same g_mix still get different keys.
uint64_t g_mixCounter = 0;

// Replaces g_mix by SHA-256 of the old g_mix followed by data, so earlier input stays part of the
// state. If the digest fails, the old state remains.
void MixIn(const void *data, size_t len)
{
    unsigned char md[32];
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int n = 0;
    if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, g_mix, sizeof g_mix) == 1 &&
        EVP_DigestUpdate(ctx, data, len) == 1 && EVP_DigestFinal_ex(ctx, md, &n) == 1 && n == sizeof md) {
        std::memcpy(g_mix, md, sizeof md);
        g_mixed = true;
    }
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(md, sizeof md);
}

// Encrypts out in place under SHA-256 of g_mix and the counter. The all-zero IV is acceptable
// because the counter changes the key with each call.
void Whiten(unsigned char *out, int n)
{
    if (!g_mixed)
        return;
    unsigned char key[32], iv[16] = {};
    unsigned char input[40];
    std::memcpy(input, g_mix, 32);
    std::memcpy(input + 32, &g_mixCounter, 8);
    ++g_mixCounter;
    unsigned int klen = 0;
    EVP_Digest(input, sizeof input, key, &klen, EVP_sha256(), nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // On failure the generator's own output stands: this layer only ever adds.
    if (ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv) == 1)
        EVP_EncryptUpdate(ctx, out, &len, out, n);
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(input, sizeof input);
}
int g_mouseEvents = 0;
// Starting value chosen so that the first ordinary position counts as a move.
uint32_t g_lastPos = 0xffffffffu;
constexpr int kEventsForFull = 128; // mouse moves that count as a full pool
} // namespace

std::time_t Now() { return g_clock ? g_clock : std::time(nullptr); }
void SetClockForTesting(std::time_t t) { g_clock = t; }
// Whole UTC days since 1970-01-01, the same count that ParseDate returns, so the two can be
// compared directly.
long DayNumber(std::time_t t) { return static_cast<long>(t / 86400); }

std::optional<long> ParseDate(const std::string &s)
{
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return std::nullopt;
    // Checked before atoi, which would otherwise accept a sign or a leading blank.
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
    int y = std::atoi(s.substr(0, 4).c_str()), m = std::atoi(s.substr(5, 2).c_str()),
        d = std::atoi(s.substr(8, 2).c_str());
    if (m < 1 || m > 12 || d < 1 || d > 31)
        return std::nullopt;
    // Days from civil (proleptic Gregorian).
    y -= m <= 2;
    // The year now starts in March, which puts the leap day last; 400 such years always have
    // 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 +
    // 135080 - 719468 gives 0.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 0 for
    // March, 31 for April.
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// ---- random ----

void RandomBytes(unsigned char *out, size_t n)
{
    while (n > 0) {
        // RAND_bytes takes an int length, so large requests go in steps of 1 MiB, each whitened
        // under its own key.
        const int step = n > (1u << 20) ? (1 << 20) : static_cast<int>(n);
        if (RAND_bytes(out, step) != 1) {
            // Without a working generator no packet may be made; this is a broken installation,
            // not bad data.
            std::fputs("mixlib: OpenSSL random generator failed\n", stderr);
            std::abort();
        }
        Whiten(out, step);
        out += step;
        n -= step;
    }
}

Bytes RandomBytes(size_t n)
{
    Bytes b(n, '\0');
    if (n)
        RandomBytes(reinterpret_cast<unsigned char *>(b.data()), n);
    return b;
}

// Returns a value from 0 to n - 1; n of 1 or less gives 0 without drawing anything.
int RandomNumber(int n)
{
    if (n <= 1)
        return 0;
    // Rejection sampling keeps the choice uniform.
    const uint32_t limit = UINT32_MAX - (UINT32_MAX % static_cast<uint32_t>(n));
    for (;;) {
        uint32_t v;
        RandomBytes(reinterpret_cast<unsigned char *>(&v), sizeof v);
        // For n = 10 the limit is 4294967290, a multiple of 10. The few values from there up are
        // drawn again, since they would favour the small remainders.
        if (v < limit)
            return static_cast<int>(v % static_cast<uint32_t>(n));
    }
}

// Stirs one event into both OpenSSL's pool and g_mix, and returns the progress in percent: 64
// counted moves give 50.
int MouseEvent(uint32_t msg, uint32_t wparam, uint32_t lparam)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t sample[5] = {msg, wparam, lparam, static_cast<uint32_t>(ts.tv_nsec),
                          static_cast<uint32_t>(ts.tv_sec)};
    // The event only adds to what OpenSSL already has; it is never the sole source.
    RAND_add(sample, sizeof sample, 0.5);
    MixIn(sample, sizeof sample);
    OPENSSL_cleanse(sample, sizeof sample);
    // Only a changed position advances the progress, though a repeated one has been mixed in all
    // the same. The cap keeps the result at 100 or below.
    if (lparam != g_lastPos && g_mouseEvents < kEventsForFull)
        ++g_mouseEvents;
    g_lastPos = lparam;
    return g_mouseEvents * 100 / kEventsForFull;
}

// Touches only the progress shown to the user; what has been mixed into g_mix stays.
void ResetEntropyCount(bool full)
{
    g_mouseEvents = full ? kEventsForFull : 0;
    g_lastPos = 0xffffffffu;
}

void SeedFromFile(const std::string &path)
{
    // Takes at most 4096 bytes. A missing or unreadable file gives an empty text and adds nothing.
    Bytes seed = ReadFileText(path, 4096);
    if (!seed.empty()) {
        // RAND_add counts entropy in bytes, so the seed is credited with half its length: 32 for a
        // file of 64 bytes.
        RAND_add(seed.data(), static_cast<int>(seed.size()), static_cast<double>(seed.size()) / 2);
        MixIn(seed.data(), seed.size());
    }
    Wipe(seed);
}

// Writes a temporary file beside the target, syncs it and renames it over the old one, so a crash
// leaves either the old seed or the complete new one.
bool SaveSeedFile(const std::string &path)
{
    Bytes seed = RandomBytes(64);
    const std::string tmp = path + ".tmp";
    const int fd = CreatePrivateFile(tmp.c_str());
    bool ok = fd >= 0;
    // A short write counts as failure, so that a truncated seed is never renamed into place.
    if (ok)
        ok = ::write(fd, seed.data(), seed.size()) == static_cast<ssize_t>(seed.size()) && ::fsync(fd) == 0;
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(tmp.c_str());
    // The rename itself reaches the disk: a crash after it finds the new file.
    if (ok) {
        // "a/b/seed" gives "a/b/", a bare name gives the current directory. Should this sync fail,
        // the result is false although the new file already has its final name.
        const std::string::size_type slash = path.rfind('/');
        ok = SyncDirectory(slash == std::string::npos ? "." : path.substr(0, slash + 1).c_str());
    }
    Wipe(seed);
    return ok;
}

// ---- primitives ----

void Wipe(Bytes &b)
{
    // OPENSSL_cleanse is not optimised away as a plain memset before a clear could be. It covers
    // the current size only, so wipe before shrinking a buffer.
    if (!b.empty())
        OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

Bytes Md5(const Bytes &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Fetched once: a key file's check digests a hundred keys, and each fetch costs as much.
    static EVP_MD *const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    // Falls back to the built-in MD5 handle when the fetch returned nothing.
    EVP_Digest(data.data(), data.size(), md, &len, md5 ? md5 : EVP_md5(), nullptr);
    return Bytes(reinterpret_cast<char *>(md), len);
}

// Gives 32 bytes, or an empty result on failure, which a caller has to tell from a valid code.
Bytes HmacSha256(const Bytes &key, const Bytes &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char *>(data.data()), data.size(), md, sizeof md, &len))
        return Bytes();
    return Bytes(reinterpret_cast<char *>(md), len);
}

namespace {
// Runs a whole message through cipher in one go. The empty result stands for failure, but empty
// data gives the same.
Bytes RunCipher(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv, const Bytes &data, bool encrypt)
{
    Bytes out(data.size() + 32, '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                                       reinterpret_cast<const unsigned char *>(iv.data()), encrypt ? 1 : 0) == 1;
    // Without padding the output is as long as the input; a block mode then needs whole blocks, or
    // the final step fails.
    ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    ok = ok && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n1,
                                reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size())) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return Bytes();
    out.resize(n1 + n2);
    return out;
}
} // namespace

Bytes Des3Cbc(const Bytes &key24, const Bytes &iv8, const Bytes &data, bool encrypt)
{
    // OpenSSL reads key and IV through bare pointers without knowing their lengths, so wrong sizes
    // must be stopped here.
    if (key24.size() != 24 || iv8.size() != 8 || data.size() % 8)
        return Bytes();
    return RunCipher(EVP_des_ede3_cbc(), key24, iv8, data, encrypt);
}

// Also decrypts, because counter mode XORs the same key stream both ways. Of a longer iv16 only
// the first 16 bytes are used.
Bytes AesCtr(const Bytes &key32, const Bytes &iv16, const Bytes &data)
{
    if (key32.size() != 32 || iv16.size() < 16)
        return Bytes();
    return RunCipher(EVP_aes_256_ctr(), key32, iv16.substr(0, 16), data, true);
}

Bytes Base64Encode(const Bytes &data)
{
    // Four characters for every three bytes begun, plus the zero EVP_EncodeBlock appends: 5 bytes
    // need 8 + 1. The resize below drops that zero.
    Bytes out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
    out.resize(n < 0 ? 0 : n);
    return out;
}

// Collects six bits per character and puts out a byte whenever eight are there. "QQ==" yields
// 010000 010000: the first eight bits are 'A', the last four are discarded. Blanks may stand
// anywhere; a foreign character gives nullopt.
std::optional<Bytes> Base64Decode(std::string_view text)
{
    // Values of the alphabet's characters; 64 for the blanks skipped, 65 for '=', 66 for others.
    static const auto table = [] {
        std::array<unsigned char, 256> t {};
        t.fill(66);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (unsigned char v = 0; v < 64; ++v)
            t[static_cast<unsigned char>(alphabet[v])] = v;
        for (unsigned char c : { '\n', '\r', ' ', '\t' })
            t[c] = 64;
        t['='] = 65;
        return t;
    }();
    Bytes out(text.size() / 4 * 3 + 3, '\0');
    auto *to = reinterpret_cast<unsigned char *>(out.data());
    uint32_t acc = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        const unsigned char v = table[static_cast<unsigned char>(c)];
        if (v >= 64) {
            if (v == 64)
                continue;
            if (v == 66)
                return std::nullopt;
            padding = true;
            continue;
        }
        // After the first '=' only blanks and further '=' may follow.
        if (padding)
            return std::nullopt;
        // Old bits shifted out at the top do no harm, as at most the low twelve are still in use.
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *to++ = static_cast<unsigned char>(acc >> bits);
        }
    }
    out.resize(static_cast<size_t>(to - reinterpret_cast<unsigned char *>(out.data())));
    return out;
}

// An OpenSSL key built on demand: DecodeKeyBlob stores the raw fields, and the first call of Pkey
// turns them into pkey, so keys that are never used cost no import.
struct RsaImport
{
    std::once_flag once;
    Bytes fields; // modulus and exponent, each of the modulus's length
    std::shared_ptr<evp_pkey_st> pkey;
};

namespace {
std::shared_ptr<evp_pkey_st> ImportRsa(const Bytes &fields)
{
    // The first half is the modulus, the second the exponent, both big-endian as BN_bin2bn
    // expects.
    const size_t half = fields.size() / 2;
    const auto *n = reinterpret_cast<const unsigned char *>(fields.data());
    BIGNUM *bn = BN_bin2bn(n, static_cast<int>(half), nullptr);
    BIGNUM *be = BN_bin2bn(n + half, static_cast<int>(half), nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_CTX *ctx = nullptr;
    // From here each step runs only if all before it succeeded. The cleanup needs no cases, since
    // the OpenSSL free functions accept null.
    bool ok = bn && be && bld;
    ok = ok && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1;
    ok = ok && (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr;
    ok = ok && (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr;
    ok = ok && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    if (!ok || !pkey) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    // The shared pointer takes over the key and releases it through EVP_PKEY_free.
    return std::shared_ptr<evp_pkey_st>(pkey, EVP_PKEY_free);
}
} // namespace

std::shared_ptr<evp_pkey_st> RsaPublic::Pkey() const
{
    if (!import)
        return nullptr;
    // Threads arriving together wait for one import. A failed import leaves null, and it is not
    // tried again.
    std::call_once(import->once, [this] { import->pkey = ImportRsa(import->fields); });
    return import->pkey;
}

std::optional<Bytes> RsaEncrypt(const RsaPublic &key, const Bytes &plain)
{
    const std::shared_ptr<evp_pkey_st> pkey = key.Pkey();
    if (!pkey)
        return std::nullopt;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr);
    size_t len = 0;
    // This padding takes at least 11 bytes, so a 1024-bit key encrypts at most 117 bytes of plain
    // text.
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, 1 /* PKCS#1 v1.5 */) == 1;
    // With a null output pointer the call only reports the room needed, which sizes the buffer for
    // the real one.
    ok = ok && EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(plain.data()), plain.size()) == 1;
    Bytes out(len, '\0');
    ok = ok && EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                                reinterpret_cast<const unsigned char *>(plain.data()), plain.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok || static_cast<int>(len) != key.modulusLen)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<RsaPublic> DecodeKeyBlob(const Bytes &blob, const std::string &keyid)
{
    if (blob.size() < 2)
        return std::nullopt;
    // The length comes low byte first: 00 04 means 1024 bits.
    const int bits = static_cast<unsigned char>(blob[0]) | (static_cast<unsigned char>(blob[1]) << 8);
    if (bits != 1024 && bits != 2048 && bits != 3072 && bits != 4096)
        return std::nullopt;
    const size_t half = static_cast<size_t>((bits + 7) / 8);
    // Modulus and exponent fill equal fields; for 1024 bits that makes 2 + 2 * 128 = 258 bytes.
    if (blob.size() != 2 + 2 * half)
        return std::nullopt;
    // The key ID is the MD5 of the modulus and exponent fields.
    Bytes fields = blob.substr(2);
    const Bytes md = Md5(fields);
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char c : md) {
        id.push_back(hex[c >> 4]);
        id.push_back(hex[c & 15]);
    }
    // The comparison is exact, so keyid has to be in lower-case hex.
    if (id != keyid)
        return std::nullopt;
    const auto *n = reinterpret_cast<const unsigned char *>(fields.data());
    const auto *e = n + half;
    if (n[0] == 0 || (e[half - 1] & 1) == 0) // a short modulus or an even exponent is no key
        return std::nullopt;
    // The exponent takes 2 to 64 bits.
    size_t lead = 0;
    while (e[lead] == 0)
        ++lead; // ends at the odd last byte
    // Whole bytes after the leading one, then the bits of that one. 65537 is 01 00 01: in a field
    // of 128 bytes lead is 125, which gives 16 + 1 = 17 bits.
    int eBits = static_cast<int>(half - lead - 1) * 8;
    for (unsigned top = e[lead]; top; top >>= 1)
        ++eBits;
    if (eBits < 2 || eBits > 64)
        return std::nullopt;
    RsaPublic key;
    key.bits = bits;
    key.modulusLen = static_cast<int>(half);
    key.import = std::make_shared<RsaImport>();
    key.import->fields = std::move(fields);
    return key;
}

// Reads at most limit bytes and returns true even if the file has more, so a caller who must
// notice that passes a larger limit. After a read error out keeps what had arrived.
bool ReadFileInto(const std::string &path, std::string &out, size_t limit, int *errorNumber)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errorNumber)
            *errorNumber = errno;
        return false;
    }
    // Sized once from the file's length: a key file of a thousand remailers is half a megabyte,
    // and growing the text piece by piece costs more than the parse of the keys a chain uses.
    struct stat st {};
    // Only a regular file has a meaningful size here; for anything else the buffer starts at one
    // byte and grows in the loop.
    const size_t expected = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    out.resize(std::min(expected, limit) + 1); // one byte more shows a file that grew meanwhile
    size_t done = 0;
    bool ok = true;
    for (;;) {
        // A full buffer means the end has not been seen yet. It at least doubles, up to limit + 1.
        // A 64-byte file never gets here: its buffer has 65 bytes, and the second read returns 0.
        if (done == out.size()) {
            if (done > limit)
                break;
            out.resize(std::min(std::max<size_t>(out.size() * 2, 8192), limit + 1));
        }
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n >= 0;
        if (!ok && errorNumber)
            *errorNumber = errno;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(std::min(done, limit));
    return ok;
}

bool ReadDataFile(const std::string &path, std::string &out, std::string &error)
{
    // A file larger than the limit is refused before it is read: none of it can be trusted to
    // be the file its reader expects, and a part of it would pass for the whole.
    struct stat st {};
    // A failed stat is passed over, since the open in ReadFileInto then sets the error number for
    // the message.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<unsigned long long>(st.st_size) > kMaxDataFileSize) {
        out.clear();
        error = "The file is too large.";
        return false;
    }
    int errorNumber = 0;
    // One byte above the allowed size, so that a file over the limit shows as such below instead
    // of being cut to fit.
    if (!ReadFileInto(path, out, kMaxDataFileSize + 1, &errorNumber)) {
        error = std::strerror(errorNumber);
        return false;
    }
    if (out.size() > kMaxDataFileSize) { // it grew meanwhile
        out.clear();
        error = "The file is too large.";
        return false;
    }
    return true;
}

// Ignores errors: an unreadable file looks like an empty one, and a longer file is cut at limit.
std::string ReadFileText(const std::string &path, size_t limit)
{
    std::string out;
    ReadFileInto(path, out, limit);
    return out;
}

} // namespace mixlib
