// Readers of the remailer data files: pubring.mix, mlist.txt and starex.txt. All three come from
// outside; every field is checked and anything malformed is skipped.

#include "platform/mixlib/mixinternal.h"
#include "platform/text/filestate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <sys/stat.h>

namespace mixlib {

namespace {

// Trim without a copy.
std::string_view TrimView(std::string_view s)
{
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

// The lines of a text one after the other, split at LF with a CR before it dropped, as views
// into the text; the text after its last LF is a line too, empty when the text ends with LF.
class LineCursor
{
public:
    explicit LineCursor(std::string_view text) : m_all(text) {}
    bool Next(std::string_view &line)
    {
        if (m_pos > m_all.size())
            return false;
        size_t end = m_all.find('\n', m_pos);
        if (end == std::string_view::npos)
            end = m_all.size();
        line = m_all.substr(m_pos, end - m_pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        m_pos = end + 1; // past the end after the last line
        return true;
    }
    // Where the next line starts.
    size_t Position() const { return m_pos; }
    enum Skip { Found, NotWithin, EndOfText };
    // Moves past the first of the next `within` lines that is `wanted` (which holds no LF) when
    // trimmed, which is left in line: Found. When none of them is (the cursor then somewhere in
    // between): EndOfText when the text ended within them, else NotWithin. The text is searched
    // for `wanted` a stretch at a time, so that this costs what reading those lines one by one
    // would, or less.
    Skip SkipToLine(std::string_view wanted, int within, std::string_view &line)
    {
        constexpr size_t kStretch = 2048; // a block of a 4096-bit key takes some 1,400 bytes
        size_t passed = 0;     // whole lines passed since the call
        size_t counted = m_pos; // the line feeds before it are in passed
        size_t from = m_pos;   // where the search goes on
        while (m_pos <= m_all.size()) {
            const size_t stretchEnd = std::min(m_all.size(), std::max(from, counted) + kStretch);
            const size_t hit = m_all.substr(0, stretchEnd).find(wanted, from);
            const size_t stop = hit == std::string_view::npos ? stretchEnd : StartOfLine(hit);
            passed += CountLineFeeds(counted, stop);
            counted = stop;
            if (passed >= static_cast<size_t>(within))
                return NotWithin;
            if (hit == std::string_view::npos) {
                if (stretchEnd == m_all.size())
                    return EndOfText;
                from = std::max(m_pos, stretchEnd - (wanted.size() - 1)); // a match may start in the last bytes
                continue;
            }
            m_pos = stop;
            Next(line);
            if (TrimView(line) == wanted)
                return Found;
            ++passed;
            counted = from = m_pos;
        }
        return EndOfText;
    }
    // Past the last line.
    void ToEnd() { m_pos = m_all.size() + 1; }

private:
    size_t StartOfLine(size_t at) const
    {
        const size_t lf = at == 0 ? std::string_view::npos : m_all.rfind('\n', at - 1);
        return lf == std::string_view::npos || lf < m_pos ? m_pos : lf + 1;
    }
    // Line feeds in [from, to), eight bytes at a time.
    size_t CountLineFeeds(size_t from, size_t to) const
    {
        size_t n = 0;
        const char *p = m_all.data() + from;
        const char *const end = m_all.data() + std::max(from, to);
        constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL, kLf = 0x0a0a0a0a0a0a0a0aULL;
        for (; end - p >= 8; p += 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            w ^= kLf; // a line feed becomes a zero byte, which alone ends up as 1, others as 0
            const uint64_t ones = ~(((w & kLow7) + kLow7) | w | kLow7) >> 7;
            n += static_cast<size_t>((ones * 0x0101010101010101ULL) >> 56);
        }
        for (; p < end; ++p)
            n += *p == '\n';
        return n;
    }

    std::string_view m_all;
    size_t m_pos = 0;
};

std::vector<std::string_view> ViewLines(const std::string &text)
{
    std::vector<std::string_view> lines;
    LineCursor cursor(text);
    for (std::string_view line; cursor.Next(line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> SplitLines(const std::string &text)
{
    const auto views = ViewLines(text);
    return std::vector<std::string>(views.begin(), views.end());
}

// The words of a line (split at blanks and tabs), as views into it.
std::vector<std::string_view> Tokens(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}


bool Printable(const std::string &s)
{
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    });
}

bool ValidName(const std::string &s)
{
    return !s.empty() && s.size() <= 64 && Printable(s) && s.find(',') == std::string::npos && s != "*";
}

// Hex digit values, 16 for any other byte: looked up, as random digits defeat branches.
constexpr auto kHexValue = [] {
    std::array<unsigned char, 256> t {};
    for (int c = 0; c < 256; ++c)
        t[static_cast<size_t>(c)] = c >= '0' && c <= '9' ? static_cast<unsigned char>(c - '0')
                                  : c >= 'a' && c <= 'f' ? static_cast<unsigned char>(c - 'a' + 10)
                                  : c >= 'A' && c <= 'F' ? static_cast<unsigned char>(c - 'A' + 10)
                                                         : 16;
    return t;
}();

bool IsHex32(std::string_view s)
{
    if (s.size() != 32)
        return false;
    unsigned bad = 0;
    for (char c : s)
        bad |= kHexValue[static_cast<unsigned char>(c)];
    return bad < 16;
}

constexpr std::string_view kBeginLine = "-----Begin Mix Key-----";
constexpr std::string_view kEndLine = "-----End Mix Key-----";

// The 128 bits of a key ID written in hex (checked), of either case, as two numbers.
using KeyId = std::pair<uint64_t, uint64_t>;
KeyId ParseKeyId(std::string_view hex)
{
    KeyId id {};
    for (size_t i = 0; i < 16; ++i) {
        id.first = id.first << 4 | kHexValue[static_cast<unsigned char>(hex[i])];
        id.second = id.second << 4 | kHexValue[static_cast<unsigned char>(hex[i + 16])];
    }
    return id;
}

struct KeyIdHash
{
    size_t operator()(const KeyId &id) const { return static_cast<size_t>(id.first ^ (id.second * 0x9e3779b97f4a7c15ULL)); }
};

// Reads a key file from its start only as far as asked: capability lines are handed out in file
// order, and the key blocks of an ID are found when a capability line asks for them. A key file
// of a thousand remailers is read only up to the hundredth usable one, which in the usual layout
// (each block under its capability line) is a tenth of it.
class PubringScan
{
public:
    explicit PubringScan(const std::string &text) : m_text(text), m_cursor(text) {}

    // The next capability line (a line of more than 50 characters outside the key blocks).
    bool NextCapLine(std::string_view &line)
    {
        while (m_nextCap == m_caps.size())
            if (!Step())
                return false;
        line = m_caps[m_nextCap++];
        return true;
    }

    // The blob of a key ID: the first of its blocks in the file that decodes, as though only that
    // one was there; nullopt when none does.
    std::optional<Bytes> BlobOf(const std::string &hexId)
    {
        const KeyId id = ParseKeyId(hexId);
        const auto known = m_found.find(id);
        if (known != m_found.end())
            return known->second == kNone ? std::nullopt : DecodeBlock(m_blocks[known->second].lines);
        std::optional<Bytes> blob;
        size_t last = kNone; // the last block of this ID tried
        size_t found = kNone;
        for (;;) {
            const auto chain = m_byId.find(id);
            size_t b = last != kNone ? m_blocks[last].next : chain == m_byId.end() ? kNone : chain->second.first;
            for (; b != kNone && !blob; b = m_blocks[b].next) {
                last = b;
                if ((blob = DecodeBlock(m_blocks[b].lines)))
                    found = b;
            }
            if (blob || !StepToBlockOf(id))
                break;
        }
        m_found.emplace(id, found);
        return blob;
    }

private:
    static constexpr size_t kNone = SIZE_MAX;

    // The base64 lines of a block, each trimmed. The decoder passes over the blanks and line
    // ends that trimming takes away and refuses any other byte that trimming could take away
    // (vertical tab, form feed, what the locale counts as blank beyond ASCII): so the block is
    // trimmed line by line only when it does not decode whole.
    static std::optional<Bytes> DecodeBlock(std::string_view lines)
    {
        if (auto whole = Base64Decode(lines))
            return whole;
        std::string b64;
        LineCursor cursor(lines);
        for (std::string_view l; cursor.Next(l);)
            b64 += TrimView(l);
        return Base64Decode(b64);
    }
    struct Block
    {
        std::string_view lines; // from the first base64 line to the end line
        size_t next = kNone;    // the next block of the same ID
    };

    // Reads on until a block of the ID is found; false at the end of the text.
    bool StepToBlockOf(const KeyId &id)
    {
        for (;;) {
            const size_t before = m_blocks.size();
            if (!Step())
                return false;
            if (m_blocks.size() != before && m_lastId == id)
                return true;
        }
    }

    // One line or one key block further; false at the end.
    bool Step()
    {
        std::string_view raw;
        if (m_done || !m_cursor.Next(raw))
            return !(m_done = true);
        const std::string_view line = TrimView(raw);
        if (line == kBeginLine) {
            // The length line after the ID is not needed: the blob says its own size.
            std::string_view id, length;
            if (!m_cursor.Next(id) || !m_cursor.Next(length))
                return !(m_done = true);
            id = TrimView(id);
            // The end line, among the next 200: found by its text rather than line by line. The
            // last block of a file may lack it (the network's client reads such a file): the end
            // of the text, within those lines, closes it when nothing but key data can stand in
            // between (no line of another block, no capability line: neither '-' nor '@').
            const LineCursor afterLength = m_cursor;
            const size_t first = std::min(m_cursor.Position(), m_text.size());
            std::string_view endLine;
            const LineCursor::Skip skip = m_cursor.SkipToLine(kEndLine, 200, endLine);
            size_t end = m_text.size();
            bool closed = skip == LineCursor::Found;
            if (closed)
                end = static_cast<size_t>(endLine.data() - m_text.data());
            else if (skip == LineCursor::EndOfText && m_text.find_first_of("-@", first) == std::string::npos) {
                closed = true;
                m_cursor.ToEnd();
            }
            if (closed && IsHex32(id)) {
                m_lastId = ParseKeyId(id);
                m_blocks.push_back(Block{std::string_view(m_text).substr(first, end - first)});
                const auto [at, fresh] = m_byId.try_emplace(m_lastId, m_blocks.size() - 1, m_blocks.size() - 1);
                if (!fresh) {
                    m_blocks[at->second.second].next = m_blocks.size() - 1;
                    at->second.second = m_blocks.size() - 1;
                }
            }
            if (!closed)
                m_cursor = afterLength; // the lines after the length line are looked at as any
            return true;
        }
        if (line.size() > 50)
            m_caps.push_back(line);
        return true;
    }

    const std::string &m_text;
    LineCursor m_cursor;
    bool m_done = false;
    std::vector<std::string_view> m_caps;
    size_t m_nextCap = 0;
    std::vector<Block> m_blocks;
    std::unordered_map<KeyId, std::pair<size_t, size_t>, KeyIdHash> m_byId; // first and last block
    KeyId m_lastId;
    std::unordered_map<KeyId, size_t, KeyIdHash> m_found; // the block that decodes, by key ID
};

} // namespace

std::string FormatDate(long day)
{
    // Civil from days (proleptic Gregorian), the inverse of ParseDate.
    const long z = day + 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long d = doy - (153 * mp + 2) / 5 + 1;
    const long m = mp < 10 ? mp + 3 : mp - 9;
    const long y = yoe + era * 400 + (m <= 2);
    char out[80];
    std::snprintf(out, sizeof out, "%04ld-%02ld-%02ld", y, m, d);
    return out;
}

std::string LeftOutKey::Text() const
{
    switch (why) {
    case Expired:
        return "its key expired on " + FormatDate(day);
    case NotYetValid:
        return "its key is valid only from " + FormatDate(day) + " on";
    case OtherVersion:
        return "its key is for another protocol version (" + detail + ")";
    case NoKeyBlock:
        return "the key file holds no key block for its key ID";
    case BadKeyBlock:
        return "its key block is damaged or doesn't match its key ID";
    case OldLargeKey:
        return "its large key is of version 2:3.0.2, whose packets remailers refuse";
    case Malformed:
        break;
    }
    return "its line in the key file is malformed (" + detail + ")";
}

const LeftOutKey *PubringKeys::LeftOut(const std::string &name) const
{
    const std::string lower = Lower(name);
    for (const auto &l : leftOut)
        if (Lower(l.name) == lower)
            return &l;
    return nullptr;
}

namespace {

// YYYY-MM-DD in shape: a field that looks like a date must be one.
bool DateShaped(std::string_view s)
{
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return false;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(s[static_cast<size_t>(i)])))
            return false;
    return true;
}

// The flags and dates of a capability line (its fields after the version) into k; the field at
// fault when the line is malformed, else empty.
std::string ReadCapabilityFields(const std::vector<std::string_view> &tok, KeyInfo &k)
{
    // Flags and two dates in any order, as older key files have them; what follows them is
    // ignored as the network's client ignores it. A date after an ignored field is no longer
    // known to be the key's own, and a date that cannot be read would leave a key valid
    // that is meant to expire: both make the line malformed.
    constexpr size_t kMaxField = 127;
    bool flagsSeen = false;
    bool ignoring = false;
    for (size_t t = 4; t < tok.size(); ++t) {
        const std::string field(tok[t]);
        if (auto day = ParseDate(field)) {
            if (ignoring)
                return "a date after an unknown field";
            if (k.created < 0)
                k.created = *day;
            else if (k.expires < 0)
                k.expires = *day;
            else
                ignoring = true;
        } else if (DateShaped(field)) {
            return "the date " + field;
        } else if (!flagsSeen && !ignoring) {
            if (field.size() > kMaxField)
                return "capability flags longer than 127 characters";
            k.flags = field;
            flagsSeen = true;
        } else {
            ignoring = true;
        }
    }
    return std::string();
}

} // namespace

PubringKeys ReadPubring(const std::string &text, long today)
{
    // The lines are looked at in place, and only as far as the keys read need: a key file of a
    // thousand remailers has some twelve thousand, and only the hundred keys used are copied out
    // and decoded.
    PubringScan scan(text);
    PubringKeys out;
    std::vector<KeyInfo> &keys = out.keys;
    const auto leaveOut = [&out](const KeyInfo &k, LeftOutKey::Why why, long day = -1, std::string detail = {}) {
        out.leftOut.push_back(LeftOutKey{k.name, why, day, std::move(detail)});
    };
    for (std::string_view line; scan.NextCapLine(line);) {
        const auto tok = Tokens(line);
        if (tok.empty())
            continue;
        KeyInfo k;
        k.name = tok[0];
        // A line that cannot name a remailer is no capability line (a name of the network is at
        // most 64 printable characters, and the line holds an address).
        if (!ValidName(k.name) || line.find('@') == std::string_view::npos)
            continue;
        if (tok.size() < 4) {
            leaveOut(k, LeftOutKey::Malformed, -1, "too few fields");
            continue;
        }
        k.address = tok[1];
        k.keyid = Lower(std::string(tok[2]));
        k.version = tok[3];
        if (!Printable(k.address) || k.address.find('@') == std::string::npos || k.address.size() > 80) {
            leaveOut(k, LeftOutKey::Malformed, -1, "the address");
            continue;
        }
        if (!IsHex32(k.keyid)) {
            leaveOut(k, LeftOutKey::Malformed, -1, "the key ID");
            continue;
        }
        if (k.version.size() > 127) {
            leaveOut(k, LeftOutKey::Malformed, -1, "a version longer than 127 characters");
            continue;
        }
        // Only protocol version 2 is spoken here.
        const auto digit = std::find_if(k.version.begin(), k.version.end(),
                                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        if (digit == k.version.end() || *digit != '2') {
            leaveOut(k, LeftOutKey::OtherVersion, -1, k.version);
            continue;
        }
        if (const std::string fault = ReadCapabilityFields(tok, k); !fault.empty()) {
            leaveOut(k, LeftOutKey::Malformed, -1, fault);
            continue;
        }
        if (k.created >= 0 && k.created > today) {
            leaveOut(k, LeftOutKey::NotYetValid, k.created);
            continue;
        }
        if (k.expires >= 0 && today >= k.expires) {
            leaveOut(k, LeftOutKey::Expired, k.expires);
            continue;
        }
        const std::optional<Bytes> blob = scan.BlobOf(k.keyid);
        if (!blob) {
            leaveOut(k, LeftOutKey::NoKeyBlock);
            continue;
        }
        auto pub = DecodeKeyBlob(*blob, k.keyid);
        if (!pub) {
            leaveOut(k, LeftOutKey::BadKeyBlock);
            continue;
        }
        k.key = *pub;
        k.blobLen = static_cast<int>(blob->size());
        // Large keys of 3.0.2 speak an older variant that current remailers refuse; not built.
        if (k.large() && k.version.rfind("2:3.0.2", 0) == 0) {
            leaveOut(k, LeftOutKey::OldLargeKey);
            continue;
        }
        // One entry per name and address: the larger key, else the one that expires first.
        auto dup = std::find_if(keys.begin(), keys.end(), [&](const KeyInfo &o) {
            return o.name == k.name && o.address == k.address;
        });
        if (dup != keys.end()) {
            const long de = dup->expires < 0 ? LONG_MAX : dup->expires;
            const long ke = k.expires < 0 ? LONG_MAX : k.expires;
            if (k.key.bits > dup->key.bits || (k.key.bits == dup->key.bits && ke < de))
                *dup = std::move(k);
            continue;
        }
        if (static_cast<int>(keys.size()) >= kMaxRemailers)
            break;
        keys.push_back(std::move(k));
    }
    // A name said once, and only when no key of it can be used (an old key beside its successor
    // is no news).
    std::unordered_set<std::string> named;
    for (const auto &k : keys)
        named.insert(Lower(k.name));
    std::vector<LeftOutKey> said;
    for (auto &l : out.leftOut)
        if (named.insert(Lower(l.name)).second)
            said.push_back(std::move(l));
    out.leftOut = std::move(said);
    return out;
}

std::vector<KeyInfo> ParsePubring(const std::string &text, long today)
{
    return ReadPubring(text, today).keys;
}

MlistData ParseMlist(const std::string &text)
{
    MlistData out;
    // Sized for the statistics lines the text can hold (each of 44 characters or more): a
    // thousand remailers are read without a table growing step by step or an allocation each.
    const size_t room = std::min<size_t>(1000, text.size() / 44 + 1);
    out.stats.reserve(room);
    // The names of the statistics kept, as views into the text in an open table at most half full.
    size_t slots = 4;
    while (slots < 2 * room)
        slots *= 2;
    std::vector<std::string_view> named(slots);
    const auto firstTime = [&named, mask = slots - 1](std::string_view name) {
        for (size_t h = std::hash<std::string_view>{}(name) & mask;; h = (h + 1) & mask) {
            if (named[h].empty()) {
                named[h] = name;
                return true;
            }
            if (named[h] == name)
                return false;
        }
    };
    LineCursor cursor(text); // the lines looked at in place: a thousand remailers have as many
    const std::string dashes(44, '-');
    bool inStats = false;
    bool inBroken = false;
    auto digit = [](char c, int &v) {
        if (c == ' ') {
            v = v * 10;
            return true;
        }
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        return true;
    };
    for (std::string_view line; cursor.Next(line);) {
        if (inBroken) {
            const std::string t(TrimView(line));
            if (t.empty())
                continue;
            if (t.front() == '(' && t.back() == ')') {
                const auto tok = Tokens(std::string_view(t).substr(1, t.size() - 2));
                if (tok.size() == 2 && (ValidName(std::string(tok[0])) || tok[0] == "*") &&
                    (ValidName(std::string(tok[1])) || tok[1] == "*"))
                    out.broken.emplace_back(tok[0], tok[1]);
                continue;
            }
            inBroken = false;
        }
        if (line.rfind("Broken type-II remailer chains", 0) == 0) {
            inBroken = true;
            continue;
        }
        if (!inStats) {
            if (TrimView(line) == dashes)
                inStats = true;
            continue;
        }
        if (line.size() < 44 || line.size() > 46)
            continue;
        const auto sp = line.find(' ');
        if (sp == 0 || sp == std::string_view::npos || sp > 14)
            continue;
        Stats s;
        const std::string_view name = line.substr(0, sp);
        s.name = std::string(name);
        if (!ValidName(s.name))
            continue;
        int h = 0, m = 0, sec = 0, whole = 0, frac = 0;
        bool ok = digit(line[28], h) && digit(line[29], h) && digit(line[31], m) && digit(line[32], m) &&
                  digit(line[34], sec) && digit(line[35], sec);
        ok = ok && digit(line[37], whole) && digit(line[38], whole) && digit(line[39], whole) &&
             digit(line[41], frac) && digit(line[42], frac);
        if (!ok || m > 59 || sec > 59 || whole > 100)
            continue;
        s.latency = h * 3600 + m * 60 + sec;
        s.reliability = whole * 100 + frac;
        if (s.reliability > 10000)
            continue;
        if (firstTime(name))
            out.stats.push_back(s);
        if (out.stats.size() >= 1000)
            break;
    }
    return out;
}

std::set<std::string> ParseStarex(const std::string &text)
{
    std::set<std::string> out;
    for (const auto &line : SplitLines(text)) {
        const std::string t = Lower(Trim(line));
        if (!t.empty())
            out.insert(t);
    }
    return out;
}

const KeyInfo *Directory::Find(const std::string &name) const
{
    for (const auto &k : keys)
        if (k.name == name)
            return &k;
    // The program checks chain names without regard to case, so "Dizum" must find dizum too.
    const std::string lower = Lower(name);
    for (const auto &k : keys)
        if (Lower(k.name) == lower)
            return &k;
    return nullptr;
}

const Stats *Directory::FindStats(const std::string &name) const
{
    for (const auto &s : mlist.stats)
        if (s.name == name)
            return &s;
    return nullptr;
}

namespace {

// A data file's text for the uncached reader; one that cannot be read counts as empty.
std::string ReadOrEmpty(const std::string &path)
{
    std::string text, error;
    ReadDataFile(path, text, error);
    return text;
}

Directory ParseDirectory(const std::string &mixdir, long day)
{
    Directory d;
    d.keys = ParsePubring(ReadOrEmpty(mixdir + "pubring.mix"), day);
    d.mlist = ParseMlist(ReadOrEmpty(mixdir + "mlist.txt"));
    d.starex = ParseStarex(ReadOrEmpty(mixdir + "starex.txt"));
    return d;
}

// The reader of the kept files: a file that cannot be read is an error, never an empty file, and
// nothing is kept of it.
std::function<bool(const std::string &, std::string &)> DataFileReader(std::string &error)
{
    return [&error](const std::string &path, std::string &text) { return ReadDataFile(path, text, error); };
}

FileParseCache<PubringKeys> &KeyCache()
{
    static FileParseCache<PubringKeys> keys;
    return keys;
}

std::shared_ptr<const PubringKeys> KeptReading(const std::string &path, long day, std::string &error)
{
    return KeyCache().Get(path, day, DataFileReader(error),
                          [day](const std::string &text) { return ReadPubring(text, day); });
}

std::shared_ptr<const std::vector<KeyInfo>> KeptKeys(const std::string &path, long day, std::string &error)
{
    const auto reading = KeptReading(path, day, error);
    // The keys share the reading's keeping.
    return reading ? std::shared_ptr<const std::vector<KeyInfo>>(reading, &reading->keys) : nullptr;
}

} // namespace

Directory LoadDirectory(const std::string &mixdir)
{
    return ParseDirectory(mixdir, DayNumber(Now()));
}

std::shared_ptr<const std::vector<KeyInfo>> CachedKeys(const std::string &path, std::string &error)
{
    return KeptKeys(path, DayNumber(Now()), error);
}

std::shared_ptr<const PubringKeys> CachedKeyReading(const std::string &path, std::string &error)
{
    return KeptReading(path, DayNumber(Now()), error);
}

std::shared_ptr<const Directory> CachedDirectory(const std::string &mixdir, std::string &error)
{
    // Each file apart: mlist.txt is rewritten around every encryption (pruned and put back),
    // and must not make the key file be read and its keys decoded again.
    static FileParseCache<MlistData> mlist;
    static FileParseCache<std::set<std::string>> starex;
    static std::mutex lock;
    static std::shared_ptr<const std::vector<KeyInfo>> usedKeys;
    static std::shared_ptr<const MlistData> usedMlist;
    static std::shared_ptr<const std::set<std::string>> usedStarex;
    static std::shared_ptr<const Directory> cached;

    const auto failed = [&error](const char *file) {
        error = std::string("Cannot read ") + file + ": " + error;
        return nullptr;
    };
    const auto keys = KeptKeys(mixdir + "pubring.mix", DayNumber(Now()), error);
    if (!keys)
        return failed("pubring.mix");
    const auto stats = mlist.Get(mixdir + "mlist.txt", 0, DataFileReader(error), ParseMlist);
    if (!stats)
        return failed("mlist.txt");
    const auto barred = starex.Get(mixdir + "starex.txt", 0, DataFileReader(error), ParseStarex);
    if (!barred)
        return failed("starex.txt");
    std::lock_guard<std::mutex> hold(lock);
    if (cached && keys == usedKeys && stats == usedMlist && barred == usedStarex)
        return cached;
    auto fresh = std::make_shared<Directory>();
    fresh->keys = *keys;
    fresh->mlist = *stats;
    fresh->starex = *barred;
    usedKeys = keys;
    usedMlist = stats;
    usedStarex = barred;
    cached = fresh;
    return fresh;
}

std::string Trim(const std::string &s)
{
    return std::string(TrimView(s));
}

std::string Lower(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace mixlib
