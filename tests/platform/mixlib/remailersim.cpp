/*
 * Plays the remailers at the far end, so tests can check what the mix library produces. It makes
 * remailers with cached RSA keys and prints the key ring and reliability list that describe them.
 * In the other direction, a pool file is parsed into a packet, the packet is peeled hop by hop
 * with the private keys until an exit type appears, the exit bodies are joined into destinations,
 * headers and user data, and the result is written out as the final mail. Failures come back as a
 * short error text naming the check that failed.
 */
#include "remailersim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

namespace mixtest {

namespace {

// Takes over the caller's reference; the key is freed with the last shared_ptr, so the caller must
// not free it.
std::shared_ptr<evp_pkey_st> Wrap(EVP_PKEY *k)
{
    return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free);
}

std::map<int, std::vector<std::shared_ptr<evp_pkey_st>>> &Cache()
{
    static std::map<int, std::vector<std::shared_ptr<evp_pkey_st>>> c;
    return c;
}

void LoadCache()
{
    static bool loaded = false;
    if (loaded)
        return;
    // Set before the file is opened, so a missing cache is tried once per process and simply
    // leaves the map empty.
    loaded = true;
    FILE *f = std::fopen(VNO_MIXLIB_KEYCACHE, "rb");
    if (!f)
        return;
    // Keys are filed by their real size in file order, which is the order SaveCache() writes, so
    // an index names the same key in the next run.
    while (EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr))
        Cache()[EVP_PKEY_get_bits(k)].push_back(Wrap(k));
    std::fclose(f);
}

void SaveCache()
{
    // Written under a name holding the process id and then renamed over the cache, so a test
    // process running at the same time does not read a half-written file.
    const std::string tmp = std::string(VNO_MIXLIB_KEYCACHE) + "." + std::to_string(::getpid());
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return;
    for (auto &[bits, keys] : Cache())
        for (auto &k : keys)
            PEM_write_PrivateKey(f, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    std::rename(tmp.c_str(), VNO_MIXLIB_KEYCACHE);
}

Bytes BnBytes(const BIGNUM *bn, int len)
{
    // The number is big-endian with zeros in front up to len: an exponent of 65537 in 128 bytes is
    // 125 zero bytes, then 01 00 01.
    Bytes out(len, '\0');
    BN_bn2binpad(bn, reinterpret_cast<unsigned char *>(out.data()), len);
    return out;
}

std::string Hex(const Bytes &b)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

std::string DateText(long day)
{
    // The day counts from 1970-01-01 in UTC, so day 20000 gives 2024-10-04 whatever the local time
    // zone.
    std::time_t t = static_cast<std::time_t>(day) * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

bool RsaDecrypt(evp_pkey_st *key, const Bytes &in, Bytes &out)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t len = 0;
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    // The first call only yields an upper bound for the plaintext length; the second sets the real
    // one, to which out is cut. Callers still compare that length with the one they expect.
    ok = ok && EVP_PKEY_decrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(in.data()), in.size()) == 1;
    out.assign(len, '\0');
    ok = ok && EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                                reinterpret_cast<const unsigned char *>(in.data()), in.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok)
        out.resize(len);
    return ok;
}

uint32_t LE32(const Bytes &b, size_t at)
{
    // The caller guarantees four bytes from at. The top byte is widened to unsigned before its
    // shift, because 0x80 or more moved by 24 would not fit an int.
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8) |
           (static_cast<unsigned char>(b[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}

} // namespace

std::shared_ptr<evp_pkey_st> TestKey(int bits, int index)
{
    LoadCache();
    auto &keys = Cache()[bits];
    bool added = false;
    // Fills the list up to the wanted index: with two keys cached, index 3 generates two more. The
    // reference stays valid because map nodes do not move. If generation fails, the result is null
    // and nothing is saved in this call.
    while (static_cast<int>(keys.size()) <= index) {
        EVP_PKEY *k = EVP_RSA_gen(static_cast<unsigned>(bits));
        if (!k)
            return nullptr;
        keys.push_back(Wrap(k));
        added = true;
    }
    if (added)
        SaveCache();
    return keys[index];
}

SimRemailer MakeRemailer(const std::string &name, int bits, int keyIndex, const std::string &flags)
{
    SimRemailer r;
    r.name = name;
    r.address = name + "@remailer.example";
    r.flags = flags;
    r.bits = bits;
    r.key = TestKey(bits, keyIndex);
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(r.key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(r.key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    // Length in bytes of the modulus and of the padded exponent. For 1024 bits the blob is 2 + 128
    // + 128 = 258 bytes, beginning with the size low byte first: 00 04.
    const int half = bits / 8;
    r.blob.push_back(static_cast<char>(bits & 0xff));
    r.blob.push_back(static_cast<char>(bits >> 8));
    r.blob += BnBytes(n, half) + BnBytes(e, half);
    BN_free(n);
    BN_free(e);
    // The id is the digest of modulus and exponent only; the two size bytes are left out.
    r.keyid = Hex(mixlib::Md5(r.blob.substr(2)));
    const long today = mixlib::DayNumber(mixlib::Now());
    r.created = today - 30;
    r.expires = today + 300;
    return r;
}

std::vector<SimRemailer> MakeNetwork(std::initializer_list<const char *> flags)
{
    std::vector<SimRemailer> net;
    int i = 0;
    for (const char *f : flags) {
        net.push_back(MakeRemailer(std::string("r").append(std::to_string(i + 1)), 1024, i, f));
        ++i;
    }
    return net;
}

std::string PubringText(const std::vector<SimRemailer> &net)
{
    std::string out;
    for (const auto &r : net) {
        out += r.name + " " + r.address + " " + r.keyid + " 2:3.1 " + r.flags;
        // A negative day leaves its date out of the line, which lets a test describe a key without
        // dates.
        if (r.created >= 0)
            out.append(" ").append(DateText(r.created));
        if (r.expires >= 0)
            out.append(" ").append(DateText(r.expires));
        out += "\n\n-----Begin Mix Key-----\n" + r.keyid + "\n" + std::to_string(r.blob.size()) + "\n";
        const std::string b64 = mixlib::Base64Encode(r.blob);
        for (size_t i = 0; i < b64.size(); i += 40)
            out += b64.substr(i, 40) + "\n";
        out += "-----End Mix Key-----\n\n";
    }
    return out;
}

std::string StatsLine(const std::string &name, const std::string &latency, const std::string &uptime)
{
    char buf[128];
    // The columns add up to 15 + 12 + 9 + 1 + 7 = 44 characters, the length of the dashed rule in
    // MlistText(). Longer values push the line out rather than being cut to their column.
    std::snprintf(buf, sizeof buf, "%-15s%-12s%9s %7s", name.c_str(), "************", latency.c_str(), uptime.c_str());
    return buf;
}

std::string MlistText(const std::vector<SimRemailer> &net, const std::vector<std::pair<std::string, std::string>> &broken)
{
    std::string out = "\nBroken type-II remailer chains:\n";
    for (const auto &[a, b] : broken)
        out += "(" + a + " " + b + ")\n";
    out += "\nLast update: Thu 05 Feb 2026 19:55:00 GMT\nmixmaster           history  latency  uptime\n";
    out += std::string(44, '-') + "\n";
    for (const auto &r : net)
        out += StatsLine(r.name, r.latency, r.uptime) + "\n";
    return out;
}

// Removes one layer the way a remailer would: find the key by id, open the RSA part, decrypt the
// header section, check it, then decrypt the rest. Every failed check returns with its error, and
// ok is set only on the two paths that reach the end. An intermediate hop yields nextPacket, an
// exit hop yields body.
HopResult PeelHop(const std::vector<SimRemailer> &net, const Bytes &packet)
{
    using namespace mixlib;
    HopResult res;
    if (packet.size() != static_cast<size_t>(kPacketLen)) {
        res.error = "packet length";
        return res;
    }
    const std::string keyid = Hex(packet.substr(0, 16));
    const SimRemailer *me = nullptr;
    for (const auto &r : net)
        if (r.keyid == keyid)
            me = &r;
    if (!me) {
        res.error = "unknown key id";
        return res;
    }
    res.remailer = me->name;
    const auto sizeByte = static_cast<unsigned char>(packet[16]);
    const Bytes body = packet.substr(kHeaderLen);
    Bytes sessKey, iv, enc, hkey, h1, h2, h3, pre;
    size_t ownLen;
    // Size byte 128 marks the 1024-bit layout, whose own header takes 512 bytes. The codes 5, 6
    // and 7 stand for larger keys, whose header takes 1024.
    const bool large = sizeByte != 128;
    if (!large) {
        if (me->bits != 1024) {
            res.error = "size byte 128 for a large key";
            return res;
        }
        if (!RsaDecrypt(me->key.get(), packet.substr(17, 128), sessKey) || sessKey.size() != 24) {
            res.error = "RSA part";
            return res;
        }
        iv = packet.substr(145, 8);
        enc = packet.substr(153, 328);
        ownLen = 512;
    } else {
        const int rsaLen = sizeByte == 5 ? 256 : sizeByte == 6 ? 384 : sizeByte == 7 ? 512 : 0;
        if (rsaLen == 0 || rsaLen * 8 != me->bits) {
            res.error = "size byte " + std::to_string(sizeByte);
            return res;
        }
        Bytes rsaPlain;
        if (!RsaDecrypt(me->key.get(), packet.substr(17, rsaLen), rsaPlain) || rsaPlain.size() != 216) {
            res.error = "RSA part";
            return res;
        }
        // The 216 bytes are split without gaps: 24 + 64 + four times 32.
        sessKey = rsaPlain.substr(0, 24);
        hkey = rsaPlain.substr(24, 64);
        h1 = rsaPlain.substr(88, 32);
        h2 = rsaPlain.substr(120, 32);
        h3 = rsaPlain.substr(152, 32);
        pre = rsaPlain.substr(184, 32);
        iv = packet.substr(17 + rsaLen, 8);
        enc = packet.substr(25 + rsaLen, 328);
        // This digest covers the header part while it is still encrypted, so it has to be compared
        // before the AES layer is taken off below.
        if (HmacSha256(hkey, enc) != h3) {
            res.error = "digest of the encrypted header part";
            return res;
        }
        if (HmacSha256(hkey, body) != h2) {
            res.error = "digest of the body";
            return res;
        }
        // AES is the outer layer and 3DES the inner one, here and for the body and later headers.
        // Different labels turn the same hkey and pre into separate keys and IVs.
        enc = AesCtr(HmacSha256(hkey, "tte-crypt" + pre), HmacSha256(hkey, "aes-iv" + pre), enc);
        ownLen = 1024;
    }
    const Bytes plain = Des3Cbc(sessKey, iv, enc, false);
    if (plain.size() != 328) {
        res.error = "3DES";
        return res;
    }
    res.packetId = plain.substr(0, 16);
    const Bytes bodyKey = plain.substr(16, 24);
    res.type = static_cast<unsigned char>(plain[40]);
    size_t p = 41;
    Bytes ivs, bodyIv;
    if (res.type == 0) {
        // Nineteen IVs of 8 bytes: the header sections take theirs from the front, and the one at
        // 144 is also the body's.
        ivs = plain.substr(p, 152);
        p += 152;
        const Bytes addr = plain.substr(p, 80);
        res.nextAddress = addr.substr(0, addr.find('\0'));
        p += 80;
        bodyIv = ivs.substr(144, 8);
    } else if (res.type == 1 || res.type == 2) {
        if (res.type == 2) {
            res.chunkNo = static_cast<unsigned char>(plain[p]);
            res.chunkCount = static_cast<unsigned char>(plain[p + 1]);
            p += 2;
        } else {
            res.chunkNo = res.chunkCount = 1;
        }
        res.messageId = plain.substr(p, 16);
        bodyIv = plain.substr(p + 16, 8);
        p += 24;
    } else {
        res.error = "packet type";
        return res;
    }
    // The explicit length 5 keeps the zero byte in the marker; a plain literal would end before
    // it.
    if (plain.compare(p, 5, std::string("0000\0", 5)) != 0) {
        res.error = "timestamp marker";
        return res;
    }
    const long day = static_cast<unsigned char>(plain[p + 5]) | (static_cast<unsigned char>(plain[p + 6]) << 8);
    // Today and the three days before it pass; a stamp from tomorrow gives -1 and is refused.
    res.daysBack = static_cast<int>(DayNumber(Now()) - day);
    if (res.daysBack < 0 || res.daysBack > 3) {
        res.error = "timestamp out of range";
        return res;
    }
    p += 7;
    // The digest covers everything before it, so its place depends on the type: p is 280 for type
    // 0 (41 + 152 + 80 + 7), 72 for type 1 and 74 for type 2.
    if (Md5(plain.substr(0, p)) != plain.substr(p, 16)) {
        res.error = "MD5 digest";
        return res;
    }
    if (large && res.type == 0 && HmacSha256(hkey, packet.substr(1024, 1024)) != h1) {
        res.error = "wrong digest on later header";
        return res;
    }
    Bytes b = body;
    if (large)
        b = AesCtr(HmacSha256(hkey, "body-crypt" + pre), HmacSha256(hkey, "aes-body-iv" + pre), b);
    b = Des3Cbc(bodyKey, bodyIv, b, false);
    if (res.type != 0) {
        res.body = b;
        res.ok = true;
        return res;
    }
    Bytes rest = packet.substr(ownLen, kHeaderLen - ownLen);
    if (large)
        rest = AesCtr(HmacSha256(hkey, "header-crypt" + pre), HmacSha256(hkey, "aes-header-iv" + pre), rest);
    Bytes header;
    for (size_t s = 0; s * kSectionLen < rest.size(); ++s)
        header += Des3Cbc(bodyKey, ivs.substr(s * 8, 8), rest.substr(s * kSectionLen, kSectionLen), false);
    // This hop's own section is gone, so the header is 512 or 1024 bytes short. Filling it up
    // keeps the next packet at the length PeelHop() demands.
    header += RandomBytes(kHeaderLen - header.size()); // shifted up, padded with fresh random
    res.nextPacket = header + b;
    res.ok = true;
    return res;
}

PoolFile ParsePoolFile(const std::string &text)
{
    PoolFile f;
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            f.error = "last line without line feed";
            return f;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // Six mail lines, three armour lines, 683 base64 lines and the end line. 20480 bytes encode to
    // 27308 characters, which is 682 lines of 40 and one of 28.
    if (lines.size() != 6 + 3 + 683 + 1 || lines[0].rfind("From: ", 0) != 0 || lines[1].rfind("To: ", 0) != 0 ||
        lines[2] != "" || lines[3] != "::" || lines[4] != "Remailer-Type: Mixmaster 3.1" || lines[5] != "" ||
        lines[6] != "-----BEGIN REMAILER MESSAGE-----" || lines[7] != "20480" || lines[8].size() != 24 ||
        lines.back() != "-----END REMAILER MESSAGE-----") {
        f.error = "layout";
        return f;
    }
    f.from = lines[0].substr(6);
    f.to = lines[1].substr(4);
    std::string b64;
    for (size_t i = 9; i + 1 < lines.size(); ++i) {
        // The last base64 line is the one just before the end marker, where i + 2 equals the line
        // count; it alone must have 28 characters.
        if (i + 2 < lines.size() ? lines[i].size() != 40 : lines[i].size() != 28) {
            f.error = "base64 line length";
            return f;
        }
        b64 += lines[i];
    }
    const size_t blank = text.find("\n\n");
    // Counted from the empty line after To:, so the lengths of the two addresses do not affect the
    // expected size.
    if (text.size() - (blank + 1) != 28120) {
        f.error = "armoured block size";
        return f;
    }
    auto packet = mixlib::Base64Decode(b64);
    if (!packet || packet->size() != 20480 || mixlib::Base64Encode(mixlib::Md5(*packet)) != lines[8]) {
        f.error = "packet or digest";
        return f;
    }
    f.packet = *packet;
    return f;
}

bool Reassemble(const std::vector<Bytes> &bodies, Delivered &out, std::string &error)
{
    Bytes data;
    for (const auto &b : bodies) {
        const uint32_t len = LE32(b, 0);
        // A chunk body starts with a 4-byte length, and 10236 is the room left after it in 10240
        // bytes. The padding behind the length is dropped.
        if (len > 10236) {
            error = "chunk length";
            return false;
        }
        data += b.substr(4, len);
    }
    size_t p = 0;
    // Chunks are joined in the order given, so the caller sorts them. On failure out may already
    // hold the fields read so far.
    auto need = [&](size_t n) { return p + n <= data.size(); };
    if (!need(1))
        return error = "empty payload", false;
    const int nd = static_cast<unsigned char>(data[p++]);
    for (int i = 0; i < nd; ++i, p += 80) {
        if (!need(80))
            return error = "destinations", false;
        const Bytes f = data.substr(p, 80);
        out.destinationFields.push_back(f);
        out.destinations.push_back(f.substr(0, f.find('\0')));
    }
    if (!need(1))
        return error = "header count", false;
    const int nh = static_cast<unsigned char>(data[p++]);
    for (int i = 0; i < nh; ++i, p += 80) {
        if (!need(80))
            return error = "headers", false;
        const Bytes f = data.substr(p, 80);
        out.headerFields.push_back(f);
        out.headers.push_back(f.substr(0, f.find('\0')));
    }
    Bytes user = data.substr(p);
    // Gzip data is known by its first two bytes. The fixed 10-byte header is skipped by hand,
    // which is why inflate is set up for a raw stream with -15.
    if (user.size() >= 10 && static_cast<unsigned char>(user[0]) == 0x1f && static_cast<unsigned char>(user[1]) == 0x8b) {
        out.compressed = true;
        z_stream zs{};
        inflateInit2(&zs, -15);
        Bytes inflated;
        char buf[16384];
        zs.next_in = reinterpret_cast<Bytef *>(user.data() + 10);
        zs.avail_in = static_cast<uInt>(user.size() - 10);
        int rc;
        do {
            zs.next_out = reinterpret_cast<Bytef *>(buf);
            zs.avail_out = sizeof buf;
            rc = inflate(&zs, Z_NO_FLUSH);
            inflated.append(buf, sizeof buf - zs.avail_out);
        } while (rc == Z_OK);
        inflateEnd(&zs);
        // Cut-off input ends the loop with an error code instead of Z_STREAM_END, so partial text
        // is not handed on.
        if (rc != Z_STREAM_END)
            return error = "inflate", false;
        user = inflated;
    }
    out.userData = user;
    return true;
}

HopResult PeelToExit(const std::vector<SimRemailer> &net, Bytes packet, std::string &route)
{
    HopResult h;
    // The limit ends a route that never reaches an exit; the last intermediate result is then
    // returned, with type still 0. Names are appended to route, and a hop that fails is not among
    // them.
    for (int hop = 0; hop < 20; ++hop) {
        h = PeelHop(net, packet);
        if (!h.ok)
            return h;
        route += (route.empty() ? "" : ",") + h.remailer;
        if (h.type != 0)
            return h;
        packet = h.nextPacket;
    }
    return h;
}

namespace {

// Lines of header fields as an exit writes them: every folded field joined into one line (the
// line end before a continuation dropped, its blank kept).
std::string Unfolded(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines) {
        // A continuation on the very first line has nothing to join, so it stays a line of its
        // own.
        if (!out.empty() && !l.empty() && (l[0] == ' ' || l[0] == '\t'))
            out.pop_back();
        out += l + "\n";
    }
    return out;
}

} // namespace

std::string AsTheExitWritesIt(const Delivered &d, bool unfold)
{
    std::string out = "From: Anonymous <nobody@remailer.example>\n";
    if (unfold) {
        // A real exit writes the destinations as one To: line, joined by "," alone.
        for (size_t i = 0; i < d.destinations.size(); ++i)
            out += (i == 0 ? "To: " : ",") + d.destinations[i] + (i + 1 < d.destinations.size() ? "" : "\n");
    } else {
        for (size_t i = 0; i < d.destinations.size(); ++i)
            out += (i == 0 ? "To: " : " ") + d.destinations[i] + (i + 1 < d.destinations.size() ? ",\n" : "\n");
    }
    std::string user = d.userData;
    if (!unfold) {
        for (const std::string &h : d.headers)
            out += h + "\n";
        // The mark says that the user data begins with more header lines. It is removed and no
        // blank line is added, because the data brings its own.
        if (user.rfind("##\n", 0) == 0)
            user.erase(0, 3);
        else
            out += "\n";
        return out + user;
    }
    out += Unfolded(d.headers);
    if (user.rfind("##\n", 0) == 0) {
        // The pasted block's fields, up to its blank line, join the header unfolded too.
        const size_t blank = user.find("\n\n", 2);
        // The end keeps the second line feed as the blank line before the text. For "##\nX:
        // 1\n\nhi", blank is 7 and end is 8, so the block is "X: 1" and "\nhi" remains. The search
        // starts at 2 so that an empty block is found as well.
        const size_t end = blank == std::string::npos ? user.size() : blank + 1;
        std::vector<std::string> block;
        for (size_t at = 3; at < end;) {
            const size_t lf = std::min(user.find('\n', at), end);
            block.push_back(user.substr(at, lf - at));
            at = lf + 1;
        }
        out += Unfolded(block);
        user.erase(0, end);
    } else {
        out += "\n";
    }
    return out + user;
}

} // namespace mixtest
