// Payload, chunking, compression and the layered encryption of type II packets: the 1024-bit
// hop of protocol version 2 and the large-key hop (2048-4096 bits) of 3.1 remailers.

#include "platform/mixlib/mixinternal.h"
#include "platform/text/addresslist.h"
#include "platform/text/mimetext.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <openssl/crypto.h>
#include <zlib.h>

namespace mixlib {

namespace {

bool IEquals(const std::string &a, const char *b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string TrimBlanks(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t'))
        ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t'))
        --b;
    return s.substr(a, b - a);
}

// One header field as header-line fields of at most 80 characters. A field holds the line alone,
// with no line end, as the protocol has it: the exit writes each field as one header line, so a
// long field is folded before a blank (the reference client cuts it instead, losing the rest).
// A field with no blank to fold at is not cut either: false, and it travels in the pasted block.
// A line with encoded words keeps within 76 where it can.
bool FoldField(const std::string &field, std::vector<Bytes> &out)
{
    std::vector<std::string> lines;
    const bool encoded = field.find("=?") != std::string::npos;
    if (!mimetext::FoldField(field, encoded ? mimetext::kEncodedLine : 80, lines, 80))
        return false;
    out.insert(out.end(), lines.begin(), lines.end());
    return true;
}

void PutLE32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

Bytes HexToBytes(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Plain text of the message must not linger in freed memory, whichever way a function ends.
struct WipeOnExit
{
    Bytes &b;
    ~WipeOnExit() { Wipe(b); }
};

Bytes Field80(const std::string &s)
{
    Bytes f = s.substr(0, 80);
    f.resize(80, '\0');
    return f;
}

// A To: value as destination fields of at most 80 bytes: its entries as the one reader of address
// lists reads them, joined by ", ". A longer list is split between entries, never inside one: a
// cut address would deliver the mail to someone else. An entry that is no e-mail address would
// reach the exit's mail server as a local user of its machine: refused. A group gives its
// members; one without members gives none.
bool AddRecipients(const std::string &value, std::vector<Bytes> &out, std::string &error)
{
    std::string field;
    for (const addresslist::Entry &entry : addresslist::Read(value).entries) {
        if (!entry.IsAddress()) {
            error = "'" + entry.text + "' isn't an e-mail address.";
            return false;
        }
        const std::string item = mimetext::EncodeValue("To", entry.text);
        if (item.size() > 80) {
            error = "An address is too long for a remailer message (at most 80 characters): " + item;
            return false;
        }
        if (field.empty()) {
            field = item;
        } else if (field.size() + 2 + item.size() <= 80) {
            field += ", " + item;
        } else {
            out.push_back(field);
            field = item;
        }
    }
    if (!field.empty())
        out.push_back(field);
    return true;
}

} // namespace

bool PackDestinations(const std::string &value, std::vector<Bytes> &out, std::string &error)
{
    return AddRecipients(value, out, error);
}

bool BuildPayload(const Bytes &messageIn, int type, Payload &out, std::string &error)
{
    out = Payload{};
    // Remailers are Unix programs: line ends become LF.
    Bytes message;
    message.reserve(messageIn.size());
    for (size_t i = 0; i < messageIn.size(); ++i)
        if (!(messageIn[i] == '\r' && i + 1 < messageIn.size() && messageIn[i + 1] == '\n'))
            message.push_back(messageIn[i]);

    // The header runs to the first empty line; a line that is no field ends it early.
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < message.size()) {
        size_t end = message.find('\n', pos);
        const size_t next = end == std::string::npos ? message.size() : end + 1;
        if (end == std::string::npos)
            end = message.size();
        const std::string line = message.substr(pos, end - pos);
        if (line.empty()) {
            pos = next;
            break;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back() += line;
            pos = next;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos ||
            std::any_of(line.begin(), line.begin() + colon, [](char c) {
                return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f;
            }))
            break;
        fields.push_back(line);
        pos = next;
    }
    out.userData = message.substr(std::min(pos, message.size()));

    std::vector<std::string> pasted;
    for (const auto &f : fields) {
        const size_t colon = f.find(':');
        const std::string name = f.substr(0, colon);
        const std::string value = TrimBlanks(f.substr(colon + 1));
        if (IEquals(name, "To")) {
            if (!value.empty() && !AddRecipients(value, out.destinations, error))
                return false;
        } else if (type == 2 && IEquals(name, "Newsgroups")) {
            if (value.empty())
                continue;
            // A group name cut short would send the article somewhere else: refuse instead.
            std::string groups = "post: " + value;
            if (groups.size() > 79) {
                groups = "post: ";
                for (char c : value)
                    if (c != ' ' && c != '\t')
                        groups += c;
            }
            if (groups.size() > 79) {
                error = "The Newsgroups: line is too long for a remailer message (at most 73 characters).";
                return false;
            }
            out.destinations.push_back(groups);
        } else if (IEquals(name, "Chain")) {
            // A routing instruction for this library only; never handed to a remailer.
        } else {
            const std::string field = name + ": " + mimetext::EncodeValue(name, value);
            if (!FoldField(field, out.headers))
                pasted.push_back(field);
        }
    }
    // Fields too long for header-line fields reach the recipient through the pasted block on
    // top of the text, whole (the exit writes its lines into the header).
    if (!pasted.empty()) {
        std::string block;
        for (const auto &field : pasted) {
            std::vector<std::string> lines;
            if (!mimetext::FoldField(field, mimetext::kMaxLine, lines)) {
                error = "A header line is too long for a message (at most 998 characters): " +
                        field.substr(0, field.find(':') + 1);
                return false;
            }
            for (const auto &l : lines)
                block += l + "\n";
        }
        if (out.userData.rfind("##\n", 0) == 0)
            out.userData.insert(3, block);
        else
            out.userData = "##\n" + block + "\n" + out.userData;
    }
    if (type == 2 && std::none_of(out.destinations.begin(), out.destinations.end(),
                                  [](const Bytes &d) { return d.rfind("post:", 0) == 0; })) {
        error = "A Usenet post needs a Newsgroups: header.";
        return false;
    }
    if (out.destinations.size() > 255 || out.headers.size() > 255) {
        error = "Too many header lines for a remailer message.";
        return false;
    }
    return true;
}

Bytes Gzip(const Bytes &data)
{
    static const unsigned char head[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
    Bytes out(reinterpret_cast<const char *>(head), sizeof head);
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return Bytes();
    const size_t bound = deflateBound(&zs, data.size());
    Bytes buf(bound, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = deflate(&zs, Z_FINISH);
    const size_t produced = buf.size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END)
        return Bytes();
    out.append(buf.data(), produced);
    OPENSSL_cleanse(buf.data(), buf.size());
    return out;
}

Bytes EncodePayload(const Payload &p, bool compress)
{
    Bytes out;
    out.push_back(static_cast<char>(p.destinations.size()));
    for (const auto &d : p.destinations)
        out += Field80(d);
    out.push_back(static_cast<char>(p.headers.size()));
    for (const auto &h : p.headers)
        out += Field80(h);
    if (compress && p.userData.size() > static_cast<size_t>(kChunkData)) {
        Bytes z = Gzip(p.userData);
        out += z.empty() ? p.userData : z;
        Wipe(z);
    } else {
        out += p.userData;
    }
    return out;
}

bool CheckBudget(const std::vector<const KeyInfo *> &hops, std::string &error)
{
    int sections = 0;
    for (const auto *k : hops)
        sections += k->sections();
    if (sections > kSections) {
        error = "Chain too long: its remailers' keys need " + std::to_string(sections) +
                " header sections, but a packet has only 20.";
        return false;
    }
    // A large-key hop checks a digest over the two sections after its own pair; both must lie
    // inside the packet as built.
    int offset = 0;
    for (size_t i = 0; i < hops.size(); ++i) {
        if (hops[i]->large() && i + 1 < hops.size() && offset + 4 > kSections) {
            error = "This chain cannot be built: a 1024-bit exit right after a large-key remailer "
                    "needs a spare header section (use at most 19).";
            return false;
        }
        offset += hops[i]->sections();
    }
    return true;
}

bool BuildPacket(const std::vector<const KeyInfo *> &hops, const Bytes &bodyIn, const ExitInfo &exit,
                 Bytes &packet, std::string &error)
{
    if (hops.empty() || bodyIn.size() != static_cast<size_t>(kBodyLen)) {
        error = "Internal error: bad packet request.";
        return false;
    }
    if (!CheckBudget(hops, error))
        return false;
    const long today = DayNumber(Now());
    Bytes header = RandomBytes(kHeaderLen);
    Bytes body = bodyIn;
    for (size_t i = hops.size(); i-- > 0;) {
        const KeyInfo &k = *hops[i];
        const bool isExit = i + 1 == hops.size();
        Bytes bodyKey = RandomBytes(24);
        Bytes plain = isExit ? exit.packetId : RandomBytes(16);
        plain += bodyKey;
        Bytes ivs, bodyIv;
        if (!isExit) {
            plain.push_back('\0');
            ivs = RandomBytes(19 * 8);
            bodyIv = ivs.substr(18 * 8, 8);
            plain += ivs;
            plain += Field80(hops[i + 1]->address);
        } else {
            bodyIv = RandomBytes(8);
            if (exit.type == 2) {
                plain.push_back('\2');
                plain.push_back(static_cast<char>(exit.chunkNo));
                plain.push_back(static_cast<char>(exit.chunkCount));
            } else {
                plain.push_back('\1');
            }
            plain += exit.messageId;
            plain += bodyIv;
        }
        // Timestamp: days since the epoch, 0 to 3 days earlier to blur the origin.
        const long day = today - RandomNumber(4);
        plain += std::string("0000\0", 5);
        plain.push_back(static_cast<char>(day & 0xff));
        plain.push_back(static_cast<char>((day >> 8) & 0xff));
        plain += Md5(plain);
        plain += RandomBytes(kEncPartLen - plain.size());

        // Following header sections, each 3DES-CBC on its own IV.
        Bytes following;
        if (!isExit) {
            following.reserve(19 * kSectionLen);
            for (int s = 0; s < 19; ++s)
                following += Des3Cbc(bodyKey, ivs.substr(s * 8, 8), header.substr(s * kSectionLen, kSectionLen), true);
        } else {
            following = RandomBytes(19 * kSectionLen);
        }
        body = Des3Cbc(bodyKey, bodyIv, body, true);
        Bytes sessKey = RandomBytes(24);
        const Bytes iv328 = RandomBytes(8);
        Bytes enc328 = Des3Cbc(sessKey, iv328, plain, true);
        Bytes own = HexToBytes(k.keyid);
        std::optional<Bytes> rsa;
        if (k.large()) {
            Bytes hkey = RandomBytes(64), pre = RandomBytes(32);
            auto derive = [&](const char *label) { return HmacSha256(hkey, std::string(label) + pre); };
            Bytes hk = derive("header-crypt"), hiv = derive("aes-header-iv");
            Bytes bk = derive("body-crypt"), biv = derive("aes-body-iv");
            Bytes tk = derive("tte-crypt"), tiv = derive("aes-iv");
            following = AesCtr(hk, hiv, following).substr(0, kHeaderLen - 2 * kSectionLen);
            body = AesCtr(bk, biv, body);
            enc328 = AesCtr(tk, tiv, enc328);
            Bytes rsaPlain = sessKey + hkey;
            rsaPlain += isExit ? RandomBytes(32) : HmacSha256(hkey, following.substr(0, 1024));
            rsaPlain += HmacSha256(hkey, body);
            rsaPlain += HmacSha256(hkey, enc328);
            rsaPlain += pre;
            rsa = RsaEncrypt(k.key, rsaPlain);
            for (Bytes *b : {&hkey, &pre, &hk, &hiv, &bk, &biv, &tk, &tiv, &rsaPlain})
                Wipe(*b);
            if (rsa)
                own.push_back(static_cast<char>(rsa->size() == 256 ? 5 : rsa->size() == 384 ? 6 : 7));
        } else {
            rsa = RsaEncrypt(k.key, sessKey);
            own.push_back(static_cast<char>(rsa ? rsa->size() : 0));
        }
        Wipe(sessKey);
        Wipe(bodyKey);
        Wipe(plain);
        if (!rsa || following.empty() || body.empty() || enc328.size() != static_cast<size_t>(kEncPartLen)) {
            error = "Encryption for remailer " + k.name + " failed.";
            return false;
        }
        own += *rsa;
        own += iv328;
        own += enc328;
        const size_t ownLen = static_cast<size_t>(k.sections() * kSectionLen);
        own += RandomBytes(ownLen - own.size());
        header = own + following;
    }
    packet = header + body;
    return packet.size() == static_cast<size_t>(kPacketLen);
}

std::string Armour(const Bytes &packet)
{
    std::string out = "-----BEGIN REMAILER MESSAGE-----\n20480\n";
    out += Base64Encode(Md5(packet)) + "\n";
    const std::string b64 = Base64Encode(packet);
    for (size_t i = 0; i < b64.size(); i += 40)
        out += b64.substr(i, 40) + "\n";
    out += "-----END REMAILER MESSAGE-----\n";
    return out;
}

namespace {

// The first steps of an encryption, shared by Encrypt and PlanPackets: the type and copies
// checked, the chain split and its names spelled as the keyring spells them.
bool ReadRoute(const Directory &dir, int type, const std::string &chainText, int &copies,
               std::vector<std::string> &chain, std::string &error)
{
    if (type != 1 && type != 2) {
        error = "Unknown message type.";
        return false;
    }
    if (copies < 1)
        copies = 1;
    if (copies > 255) {
        error = "Too many copies: at most 255.";
        return false;
    }
    if (!SplitChain(chainText, chain, error))
        return false;
    for (auto &name : chain) {
        if (name == "*")
            continue;
        const KeyInfo *k = dir.Find(name);
        if (!k) {
            error = "No valid key for remailer " + name + ".";
            return false;
        }
        // The keyring's spelling from here on: the distance and broken-pair rules compare names.
        name = k->name;
    }
    return true;
}

// The packets of one copy of packed data; false when the data cannot travel.
bool CountChunks(size_t packed, size_t &chunks, std::string &error)
{
    if (packed > static_cast<size_t>(kMaxPayload)) {
        error = "Message too large for the remailer network: packed, it comes to " + std::to_string(packed) +
                " bytes, and " + std::to_string(kMaxChunks) + " packets carry at most " + std::to_string(kMaxPayload) +
                ".";
        return false;
    }
    chunks = packed / kChunkData + 1;
    if (chunks > static_cast<size_t>(kMaxChunks)) {
        error = "Message too large: more than 255 packets.";
        return false;
    }
    return true;
}

// What making packets and planning them both begin with: the route read and checked, and the
// message in its payload (whose user data the caller wipes).
bool routeAndPayload(const Directory &dir, int type, const Bytes &message, const std::string &chainText,
                     int copies, std::vector<std::string> &chain, Payload &payload, std::string &error)
{
    return ReadRoute(dir, type, chainText, copies, chain, error) && BuildPayload(message, type, payload, error);
}

} // namespace

bool ChainCarriesPackets(const std::vector<std::string> &chain, size_t chunks, int copies, std::string &error)
{
    const bool randomHop =
        !chain.empty() && std::any_of(chain.begin(), chain.end() - 1, [](const std::string &n) { return n == "*"; });
    if ((chunks > 1 || copies > 1) && chain.size() > 1 && !randomHop) {
        error = kSeveralPacketsText;
        return false;
    }
    return true;
}

bool PlanPackets(const Directory &dir, int type, const Bytes &message, const std::string &chainText, int copies,
                 size_t &chunks, std::string &error)
{
    chunks = 0;
    std::vector<std::string> chain;
    Payload payload;
    WipeOnExit wipeUser{payload.userData};
    if (!routeAndPayload(dir, type, message, chainText, copies, chain, payload, error))
        return false;
    // The exit packs the data when it takes it packed. A random exit is not chosen here: the
    // data is packed when any remailer that may be the exit takes it so, which gives the fewest
    // packets it can come to (a refusal then holds whichever exit is chosen).
    bool compress = false;
    if (chain.back() != "*") {
        compress = dir.Find(chain.back())->compress();
    } else {
        for (const auto &k : dir.keys)
            compress = compress || (!k.middleman() && k.compress());
    }
    Bytes data = EncodePayload(payload, compress);
    WipeOnExit wipeData{data};
    if (!CountChunks(data.size(), chunks, error))
        return false;
    return ChainCarriesPackets(chain, chunks, copies, error);
}

bool Encrypt(const Directory &dir, int type, const Bytes &message, const std::string &chainText, int copies,
             std::vector<Packet> &out, std::string &error)
{
    out.clear();
    std::vector<std::string> chain;
    Payload payload;
    WipeOnExit wipeUser{payload.userData};
    if (!routeAndPayload(dir, type, message, chainText, copies, chain, payload, error))
        return false;
    // One exit for the whole message.
    if (!PickExit(dir, chain, type == 2, error))
        return false;
    const KeyInfo *exitKey = dir.Find(chain.back());
    Bytes data = EncodePayload(payload, exitKey->compress());
    WipeOnExit wipeData{data};
    Wipe(payload.userData);
    size_t chunks = 0;
    if (!CountChunks(data.size(), chunks, error) || !ChainCarriesPackets(chain, chunks, copies, error))
        return false;
    ExitInfo exit;
    exit.messageId = RandomBytes(16);
    exit.chunkCount = static_cast<int>(chunks);
    exit.type = chunks > 1 ? 2 : 1;
    for (size_t c = 0; c < chunks; ++c) {
        const size_t len = std::min(static_cast<size_t>(kChunkData), data.size() - c * kChunkData);
        Bytes body;
        WipeOnExit wipeBody{body};
        PutLE32(body, static_cast<uint32_t>(len));
        body.append(data, c * kChunkData, len);
        body += RandomBytes(kBodyLen - body.size());
        exit.chunkNo = static_cast<int>(c + 1);
        exit.packetId = RandomBytes(16); // copies of a chunk share it, so the exit drops duplicates
        for (int copy = 0; copy < copies; ++copy) {
            std::vector<std::string> names = chain;
            if (!FillChain(dir, names, type == 2, error))
                return false;
            std::vector<const KeyInfo *> hops;
            for (const auto &n : names)
                hops.push_back(dir.Find(n));
            Packet p;
            if (!BuildPacket(hops, body, exit, p.data, error)) {
                out.clear();
                return false;
            }
            p.entryAddress = hops.front()->address;
            p.chain = names;
            p.copy = copy;
            out.push_back(std::move(p));
        }
    }
    return true;
}

} // namespace mixlib
