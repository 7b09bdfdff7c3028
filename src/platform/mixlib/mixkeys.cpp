// Readers of the remailer data files: pubring.mix, mlist.txt and starex.txt. All three come from
// outside; every field is checked and anything malformed is skipped.

#include "platform/mixlib/mixinternal.h"
#include "platform/text/filestate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string_view>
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
    // Moves past the first of the next `within` lines that is `wanted` when trimmed, which is
    // left in line; false (the cursor somewhere in between) when none of them is.
    bool SkipToLine(std::string_view wanted, int within, std::string_view &line)
    {
        int passed = 0; // lines before m_pos since the start
        while (m_pos <= m_all.size()) {
            const size_t hit = m_all.find(wanted, m_pos);
            const size_t lineStart = hit == std::string_view::npos ? m_all.size() + 1 : StartOfLine(hit);
            // Lines passed on the way; a text without the wanted one ends after its last line.
            const size_t stop = std::min(lineStart, m_all.size());
            for (size_t lf = m_pos; passed < within; ++passed, ++lf)
                if ((lf = m_all.find('\n', lf)) >= stop)
                    break;
            if (hit == std::string_view::npos || passed >= within)
                return false;
            m_pos = lineStart;
            if (!Next(line))
                return false;
            if (TrimView(line) == wanted)
                return true;
            ++passed;
        }
        return false;
    }

private:
    size_t StartOfLine(size_t at) const
    {
        const size_t lf = at == 0 ? std::string_view::npos : m_all.rfind('\n', at - 1);
        return lf == std::string_view::npos || lf < m_pos ? m_pos : lf + 1;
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

std::vector<std::string> Tokens(const std::string &line)
{
    std::vector<std::string> out;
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

// Where a key block's base64 lines lie, by its key ID (hex checked, any case): decoded only when
// a capability line asks for the block, so that a key file of a thousand remailers costs the
// decoding of the hundred that are used.
struct Block
{
    KeyId id;
    size_t order = 0;     // in the file
    std::string_view lines; // from the first base64 line to the end line
};

} // namespace

std::vector<KeyInfo> ParsePubring(const std::string &text, long today)
{
    // One pass over the lines, looked at in place: a key file of a thousand remailers has some
    // twelve thousand, and only the hundred keys used are copied out and decoded.
    std::vector<Block> blocks;
    std::vector<std::string_view> capLines;
    LineCursor cursor(text);
    for (std::string_view raw; cursor.Next(raw);) {
        const std::string_view line = TrimView(raw);
        if (line == "-----Begin Mix Key-----") {
            // The length line after the ID is not needed: the blob says its own size.
            std::string_view id, length;
            if (!cursor.Next(id) || !cursor.Next(length))
                break;
            id = TrimView(id);
            // The end line, among the next 200: found by its text rather than line by line.
            const LineCursor afterLength = cursor;
            const size_t first = cursor.Position();
            std::string_view endLine;
            const bool closed = cursor.SkipToLine(kEndLine, 200, endLine);
            if (closed && IsHex32(id)) {
                Block b;
                b.id = ParseKeyId(id);
                b.order = blocks.size();
                b.lines = std::string_view(text).substr(first, static_cast<size_t>(endLine.data() - text.data()) - first);
                blocks.push_back(b);
            }
            if (!closed)
                cursor = afterLength; // the lines after the length line are looked at as any
            continue;
        }
        if (line.size() > 50)
            capLines.push_back(line);
    }
    // By key ID, and of one ID in file order.
    std::sort(blocks.begin(), blocks.end(),
              [](const Block &a, const Block &b) { return a.id != b.id ? a.id < b.id : a.order < b.order; });

    // The blob of a key ID: the first of its blocks that decodes, as though only that one was there.
    std::map<std::string, std::optional<Bytes>> decoded;
    const auto blobOf = [&](const std::string &id) -> const Bytes * {
        const auto known = decoded.find(id);
        if (known != decoded.end())
            return known->second ? &*known->second : nullptr;
        Block wanted;
        wanted.id = ParseKeyId(id);
        std::optional<Bytes> blob;
        for (auto b = std::lower_bound(blocks.begin(), blocks.end(), wanted,
                                       [](const Block &x, const Block &y) { return x.id < y.id; });
             b != blocks.end() && b->id == wanted.id; ++b) {
            std::string b64;
            LineCursor lines(b->lines);
            for (std::string_view l; lines.Next(l);)
                b64 += TrimView(l);
            if ((blob = Base64Decode(b64)))
                break;
        }
        const auto &kept = decoded.emplace(id, std::move(blob)).first->second;
        return kept ? &*kept : nullptr;
    };

    std::vector<KeyInfo> keys;
    for (const std::string_view line : capLines) {
        const auto tok = Tokens(std::string(line));
        if (tok.size() < 4)
            continue;
        KeyInfo k;
        k.name = tok[0];
        k.address = tok[1];
        k.keyid = Lower(tok[2]);
        k.version = tok[3];
        if (!ValidName(k.name) || !Printable(k.address) || k.address.find('@') == std::string::npos ||
            k.address.size() > 80 || !IsHex32(k.keyid) || k.version.size() > 125)
            continue;
        // Only protocol version 2 is spoken here.
        const auto digit = std::find_if(k.version.begin(), k.version.end(),
                                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        if (digit == k.version.end() || *digit != '2')
            continue;
        bool flagsSeen = false;
        bool bad = false;
        for (size_t t = 4; t < tok.size(); ++t) {
            if (auto day = ParseDate(tok[t])) {
                if (k.created < 0)
                    k.created = *day;
                else if (k.expires < 0)
                    k.expires = *day;
            } else if (!flagsSeen && tok[t].size() <= 125) {
                k.flags = tok[t];
                flagsSeen = true;
            } else {
                bad = true;
            }
        }
        if (bad)
            continue;
        if (k.created >= 0 && k.created > today)
            continue; // a key from the future
        if (k.expires >= 0 && today >= k.expires)
            continue; // expired
        const Bytes *blob = blobOf(k.keyid);
        if (!blob)
            continue;
        auto pub = DecodeKeyBlob(*blob, k.keyid);
        if (!pub)
            continue;
        k.key = *pub;
        k.blobLen = static_cast<int>(blob->size());
        // Large keys of 3.0.2 speak an older variant that current remailers refuse; not built.
        if (k.large() && k.version.rfind("2:3.0.2", 0) == 0)
            continue;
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
    return keys;
}

MlistData ParseMlist(const std::string &text)
{
    MlistData out;
    std::unordered_set<std::string> named; // of the statistics kept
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
                const auto tok = Tokens(t.substr(1, t.size() - 2));
                if (tok.size() == 2 && (ValidName(tok[0]) || tok[0] == "*") && (ValidName(tok[1]) || tok[1] == "*"))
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
        s.name = std::string(line.substr(0, sp));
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
        if (named.insert(s.name).second)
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

Directory ParseDirectory(const std::string &mixdir, long day)
{
    Directory d;
    d.keys = ParsePubring(ReadFileText(mixdir + "pubring.mix"), day);
    d.mlist = ParseMlist(ReadFileText(mixdir + "mlist.txt"));
    d.starex = ParseStarex(ReadFileText(mixdir + "starex.txt"));
    return d;
}

// A file that cannot be read counts as empty, as for the uncached reader.
bool ReadAnyText(const std::string &path, std::string &text)
{
    ReadFileInto(path, text);
    return true;
}

} // namespace

Directory LoadDirectory(const std::string &mixdir)
{
    return ParseDirectory(mixdir, DayNumber(Now()));
}

std::shared_ptr<const Directory> CachedDirectory(const std::string &mixdir)
{
    // Each file apart: mlist.txt is rewritten around every encryption (pruned and put back),
    // and must not make the key file be read and its keys decoded again.
    static FileParseCache<std::vector<KeyInfo>> pubring;
    static FileParseCache<MlistData> mlist;
    static FileParseCache<std::set<std::string>> starex;
    static std::mutex lock;
    static std::shared_ptr<const std::vector<KeyInfo>> usedKeys;
    static std::shared_ptr<const MlistData> usedMlist;
    static std::shared_ptr<const std::set<std::string>> usedStarex;
    static std::shared_ptr<const Directory> cached;

    const long day = DayNumber(Now());
    const auto keys = pubring.Get(mixdir + "pubring.mix", day, ReadAnyText,
        [day](const std::string &text) { return ParsePubring(text, day); });
    const auto stats = mlist.Get(mixdir + "mlist.txt", 0, ReadAnyText, ParseMlist);
    const auto barred = starex.Get(mixdir + "starex.txt", 0, ReadAnyText, ParseStarex);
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
