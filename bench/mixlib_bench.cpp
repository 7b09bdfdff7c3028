// Packets per second for 4-hop chains of 1024-bit and of 4096-bit keys, through the library's
// entry points (mix_encrypt + mix_send), and beside each the bare OpenSSL work the same packets
// need (3DES, AES-CTR, RSA public operations, digests over the same byte counts).
//
//   mixlib_bench [--datadir=DIR] [--rounds=R] [benchmark options]
//
// DIR holds pubring.mix and mlist.txt; when it has no pubring.mix, remailer keys are made and
// written there. The packets of the last round stay in DIR/pool for inspection.
//
// Then the same 1024-bit packet is made with the eight remailers and with a key file and
// statistics of 1,000 remailers (DIR/many: the eight and 992 more, made when missing), R rounds
// (default 15) in turn; the medians and their ratio close the output. In each round the key
// file's time is first set anew (an hour back, as a file downloaded a while ago; the program sees
// a changed file) and the first packet after it is timed apart; the packets after it find the
// key file unchanged, as they do between the packets of a session. The chain check (the program's
// "Chain:" check against the key file) is timed the same way: the first check after the key file
// changed, then checks of an unchanged file.

#include "platform/mixlib/mixinternal.h"
#include "platform/mixlib/mixlib.h"
#include "platform/text/stringlist.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixchains.h"
#include "shell/global.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace {

std::string g_dir;
std::vector<std::string> g_chain1024, g_chain4096;
std::vector<const mixlib::KeyInfo *> g_hops1024, g_hops4096;
mixlib::Directory g_directory;
const std::string g_message = "To: rcpt@example.org\nSubject: benchmark\n\n" + std::string(4000, 'x') + "\n";

std::string Hex(const std::string &b)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// Keyring and statistics for eight made-up remailers, four of each key size, and when more are
// asked for, further 1024-bit ones named filler1, filler2 and so on.
void MakeData(const std::string &dir, int count = 8)
{
    std::string ring, stats = "--------------------------------------------\n";
    for (int i = 0; i < count; ++i) {
        const int bits = i < 4 || i >= 8 ? 1024 : 4096;
        EVP_PKEY *k = EVP_RSA_gen(static_cast<unsigned>(bits));
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
        std::string blob(2 + bits / 4, '\0');
        blob[0] = static_cast<char>(bits & 0xff);
        blob[1] = static_cast<char>(bits >> 8);
        BN_bn2binpad(n, reinterpret_cast<unsigned char *>(blob.data()) + 2, bits / 8);
        BN_bn2binpad(e, reinterpret_cast<unsigned char *>(blob.data()) + 2 + bits / 8, bits / 8);
        BN_free(n);
        BN_free(e);
        EVP_PKEY_free(k);
        const std::string name = i >= 8 ? "filler" + std::to_string(i - 7)
                                        : (bits == 1024 ? "small" : "large") + std::to_string(i % 4 + 1);
        const std::string id = Hex(mixlib::Md5(blob.substr(2)));
        ring += name + " " + name + "@bench.example " + id + " 2:3.1 CNm\n\n-----Begin Mix Key-----\n" + id + "\n" +
                std::to_string(blob.size()) + "\n";
        const std::string b64 = mixlib::Base64Encode(blob);
        for (size_t p = 0; p < b64.size(); p += 40)
            ring += b64.substr(p, 40) + "\n";
        ring += "-----End Mix Key-----\n\n";
        char line[64];
        std::snprintf(line, sizeof line, "%-15s%-12s%9s %7s\n", name.c_str(), "************", "20:00", "100.00%");
        stats += line;
    }
    std::ofstream(dir + "pubring.mix") << ring;
    std::ofstream(dir + "mlist.txt") << stats;
}

void ClearPool()
{
    for (const auto &e : std::filesystem::directory_iterator(g_dir + "pool"))
        if (e.is_regular_file())
            std::filesystem::remove(e.path());
}

std::string Join(const std::vector<std::string> &v)
{
    std::string out;
    for (const auto &s : v)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

// ---- the bare cryptographic work of one packet ----

struct Bare
{
    static constexpr int kBufLen = 10240;
    EVP_CIPHER_CTX *des = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
    unsigned char buf[kBufLen];
    unsigned char out[kBufLen + 64];
    ~Bare()
    {
        EVP_CIPHER_CTX_free(des);
        EVP_CIPHER_CTX_free(aes);
    }
    void Des(const unsigned char *key, int len, int sections)
    {
        int n = 0;
        EVP_CipherInit_ex(des, EVP_des_ede3_cbc(), nullptr, key, key + 24, 1);
        EVP_CIPHER_CTX_set_padding(des, 0);
        for (int s = 0; s < sections; ++s) {
            EVP_CipherInit_ex(des, nullptr, nullptr, nullptr, key + s % 8, 1);
            EVP_CipherUpdate(des, out, &n, buf, len);
        }
    }
    void Aes(const unsigned char *key, int len)
    {
        int n = 0;
        EVP_CipherInit_ex(aes, EVP_aes_256_ctr(), nullptr, key, key + 8, 1);
        EVP_CipherUpdate(aes, out, &n, buf, len);
    }
    void Hmac(const unsigned char *key, int len)
    {
        unsigned char md[64];
        size_t mdlen = 0;
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, 64, buf, len, md, sizeof md, &mdlen);
    }
    void Md5(int len)
    {
        unsigned char md[16];
        unsigned int mdlen = 0;
        EVP_Digest(buf, len, md, &mdlen, EVP_md5(), nullptr);
    }
    void Rsa(const mixlib::KeyInfo &k, int len)
    {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k.key.Pkey().get(), nullptr);
        size_t outlen = sizeof out;
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_encrypt(ctx, out, &outlen, buf, len);
        EVP_PKEY_CTX_free(ctx);
    }
    // The same operations and byte counts as one packet over these hops, plus the armour digest.
    void Packet(const std::vector<const mixlib::KeyInfo *> &hops)
    {
        const unsigned char *key = buf; // any bytes do for timing
        for (size_t i = 0; i < hops.size(); ++i) {
            const bool exit = i + 1 == hops.size();
            Md5(exit ? 65 : 273);                       // digest of the encrypted header part
            if (!exit)
                Des(key, 512, 19);                       // following sections, each on its IV
            Des(key, 10240, 1);                          // body
            Des(key, 328, 1);                            // encrypted header part
            if (hops[i]->large()) {
                for (int d = 0; d < 6; ++d)
                    Hmac(key, 44);                       // key and counter derivation
                Aes(key, 19 * 512);                      // following sections
                Aes(key, 10240);                         // body
                Aes(key, 328);                           // encrypted header part
                if (!exit)
                    Hmac(key, 1024);
                Hmac(key, 10240);
                Hmac(key, 328);
                Rsa(*hops[i], 216);
            } else {
                Rsa(*hops[i], 24);
            }
        }
        Md5(10240);
        Md5(10240); // armour digest over 20480 bytes
    }
};

void PacketBench(benchmark::State &state, const std::vector<std::string> *chain,
                 const std::vector<const mixlib::KeyInfo *> *hops)
{
    if (chain->empty()) {
        state.SkipWithError("the data directory has no keys of this size");
        return;
    }
    const std::string chainText = Join(*chain);
    double packetSeconds = 0;
    int64_t packets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ClearPool(); // each round leaves only its own packets behind
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        BUFFER *msg = buf_new();
        BUFFER *fb = buf_new();
        msg->sensitive = 1;
        buf_append(msg, reinterpret_cast<const unsigned char *>(g_message.data()), static_cast<int>(g_message.size()));
        if (mix_encrypt(MSG_MAIL, msg, chainText.c_str(), 1, fb) != 0 || mix_send() != 0) {
            state.SkipWithError(reinterpret_cast<const char *>(fb->data));
            buf_free(msg);
            buf_free(fb);
            break;
        }
        buf_free(msg);
        buf_free(fb);
        packetSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++packets;
    }
    if (packets == 0)
        return;
    // The bare work for as many packets, timed in the same run.
    Bare bare;
    std::memset(bare.buf, 0x5a, sizeof bare.buf);
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < packets; ++i)
        bare.Packet(*hops);
    const double bareSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["packets_per_s"] = packets / packetSeconds;
    state.counters["packet_ms"] = 1000 * packetSeconds / packets;
    state.counters["bare_crypto_ms"] = 1000 * bareSeconds / packets;
    state.counters["ratio"] = packetSeconds / bareSeconds;
}

void BareBench(benchmark::State &state, const std::vector<const mixlib::KeyInfo *> *hops)
{
    if (hops->empty()) {
        state.SkipWithError("the data directory has no keys of this size");
        return;
    }
    Bare bare;
    std::memset(bare.buf, 0x5a, sizeof bare.buf);
    for (auto _ : state)
        bare.Packet(*hops);
}

// Four hops of one key size, distinct names where the keyring has enough.
void PickChain(int bits, std::vector<std::string> &names, std::vector<const mixlib::KeyInfo *> &hops)
{
    std::vector<const mixlib::KeyInfo *> keys;
    for (const auto &k : g_directory.keys)
        if (k.key.bits == bits)
            keys.push_back(&k);
    if (keys.empty())
        return;
    for (int i = 0; i < 4; ++i) {
        hops.push_back(keys[i % keys.size()]);
        names.push_back(keys[i % keys.size()]->name);
    }
}

// One packet through the entry points; its wall time in milliseconds, or a negative number.
double OnePacket(const std::string &chainText)
{
    BUFFER *msg = buf_new();
    BUFFER *fb = buf_new();
    msg->sensitive = 1;
    buf_append(msg, reinterpret_cast<const unsigned char *>(g_message.data()), static_cast<int>(g_message.size()));
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = mix_encrypt(MSG_MAIL, msg, chainText.c_str(), 1, fb) == 0 && mix_send() == 0;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    buf_free(msg);
    buf_free(fb);
    return ok ? ms : -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Gives the directory's key file a new time, an hour or so back: a changed file, but not one
// so fresh that its time could hide a further change.
void ChangeKeyFile(const std::string &dir)
{
    static time_t shift = 0;
    struct timespec times[2] = {};
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - 3600 - ++shift;
    ::utimensat(AT_FDCWD, (dir + "pubring.mix").c_str(), times, 0);
}

// The program's "Chain:" check of a message to the 4-hop chain, with the directory's files; its
// wall time in milliseconds, or a negative number.
double OneCheck(const std::string &chainText)
{
    StringList lines;
    lines.Add(AnsiString("Chain: ") + chainText.c_str());
    lines.Add("To: rcpt@example.org");
    lines.Add("");
    lines.Add("text");
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = CheckChainHeader(nullptr, lines);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return ok && MessageBoxSeam::shown().isEmpty() ? ms : -1;
}

bool UseDataDir(const std::string &dir)
{
    ResetDataDirectories();
    qputenv("VNO_DATADIR", QByteArray::fromStdString(dir));
    return InitDataDirectories();
}

// Times of one directory in one round: the first packet and check after the key file changed,
// and the mean of the packets and checks after them.
struct Turn
{
    double firstPacket = 0, packet = 0, firstCheck = 0, check = 0;
};

// The same 1024-bit chain with the eight remailers and with 1,000, in turn.
bool CompareKeyFileSizes(int rounds)
{
    const std::string many = g_dir + "many/";
    std::filesystem::create_directories(many);
    if (!std::filesystem::exists(many + "pubring.mix")) {
        std::printf("making the keys of 1,000 remailers in %s\n", many.c_str());
        std::fflush(stdout);
        MakeData(many, 1000);
    }
    // The library uses the first 99 of them; it reads and checks the whole file.
    if (mixlib::LoadDirectory(many).keys.size() != size_t(mixlib::kMaxRemailers)) {
        std::fprintf(stderr, "%spubring.mix does not hold enough keys\n", many.c_str());
        return false;
    }
    const std::string chainText = Join(g_chain1024);
    constexpr int kPackets = 10;
    constexpr int kChecks = 50;
    MessageBoxSeam::install(); // a fault box of the check is counted, never shown
    std::vector<Turn> few, lots;
    for (int r = 0; r < rounds; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool big = (r + turn) % 2 == 1;
            const std::string &dir = big ? many : g_dir;
            Turn t;
            mix_exit();
            if (mix_init(dir.c_str()) != 0 || !UseDataDir(dir))
                return false;
            ChangeKeyFile(dir);
            t.firstPacket = OnePacket(chainText);
            for (int i = 0; i < kPackets; ++i) {
                const double ms = OnePacket(chainText);
                if (ms < 0)
                    return false;
                t.packet += ms / kPackets;
            }
            ChangeKeyFile(dir);
            t.firstCheck = OneCheck(chainText);
            for (int i = 0; i < kChecks; ++i) {
                const double ms = OneCheck(chainText);
                if (ms < 0)
                    return false;
                t.check += ms / kChecks;
            }
            if (t.firstPacket < 0 || t.firstCheck < 0)
                return false;
            (big ? lots : few).push_back(t);
            for (const auto &e : std::filesystem::directory_iterator(dir + "pool"))
                if (e.is_regular_file())
                    std::filesystem::remove(e.path());
        }
    }
    std::printf("\n4-hop 1024-bit chain, %d rounds in turn, medians (ms) with 8 and 1,000 remailers "
                "in the key file, and the median of the rounds' ratios:\n"
                "                                       8      1,000   ratio\n", rounds);
    const auto row = [&](const char *what, double Turn::*field) {
        std::vector<double> a, b, ratio;
        for (size_t i = 0; i < few.size() && i < lots.size(); ++i) {
            a.push_back(few[i].*field);
            b.push_back(lots[i].*field);
            ratio.push_back(lots[i].*field / few[i].*field);
        }
        std::printf("  %-32s %8.3f %8.3f %7.2f\n", what, Median(a), Median(b), Median(ratio));
    };
    row("first packet after a change", &Turn::firstPacket);
    row("packet (file unchanged)", &Turn::packet);
    row("first chain check after a change", &Turn::firstCheck);
    row("chain check (file unchanged)", &Turn::check);
    MessageBoxSeam::uninstall();
    mix_exit();
    return mix_init(g_dir.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    g_dir = "mixlib-bench-data";
    int rounds = 15;
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--datadir=", 10) == 0)
            g_dir = argv[i] + 10;
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            rest.push_back(argv[i]);
    }
    if (g_dir.back() != '/')
        g_dir += '/';
    std::filesystem::create_directories(g_dir);
    if (!std::filesystem::exists(g_dir + "pubring.mix"))
        MakeData(g_dir);
    g_dir = std::filesystem::absolute(g_dir).string(); // the data directory is named whole
    if (mix_init(g_dir.c_str()) != 0) {
        std::fprintf(stderr, "mix_init failed for %s\n", g_dir.c_str());
        return 1;
    }
    g_directory = mixlib::LoadDirectory(g_dir);
    PickChain(1024, g_chain1024, g_hops1024);
    PickChain(4096, g_chain4096, g_hops4096);
    std::printf("data directory %s: chains %s / %s\n", g_dir.c_str(), Join(g_chain1024).c_str(),
                Join(g_chain4096).c_str());

    benchmark::RegisterBenchmark("Packet/4hops_1024bit", PacketBench, &g_chain1024, &g_hops1024)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BareCrypto/4hops_1024bit", BareBench, &g_hops1024)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Packet/4hops_4096bit", PacketBench, &g_chain4096, &g_hops4096)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BareCrypto/4hops_4096bit", BareBench, &g_hops4096)->UseRealTime()->Unit(benchmark::kMillisecond);
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const bool ok = g_chain1024.empty() || CompareKeyFileSizes(rounds);
    mix_exit();
    return ok ? 0 : 1;
}
