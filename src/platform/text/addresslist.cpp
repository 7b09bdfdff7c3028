#include "platform/text/addresslist.h"

#include <algorithm>
#include <cstring>

namespace addresslist {

namespace {

enum class Kind { Atom, Quoted, Comment, Angle, Comma, Semicolon, Colon, Stray };

struct Token
{
    Kind kind;
    size_t begin, end; // [begin, end) in the unfolded value
    bool open;         // a quote, comment or angle bracket the value never closes
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Characters that end an atom (RFC 5322 specials that matter between entries, and blanks).
bool EndsAtom(char c)
{
    return IsBlank(c) || std::strchr("\"(),;:<>", c) != nullptr;
}

std::string Trimmed(std::string_view s)
{
    size_t a = 0, b = s.size();
    while (a < b && IsBlank(s[a]))
        ++a;
    while (b > a && IsBlank(s[b - 1]))
        --b;
    return std::string(s.substr(a, b - a));
}

// End of a quoted string that opens at i (one past its closing quote), or npos.
size_t QuotedEnd(std::string_view v, size_t i)
{
    for (size_t j = i + 1; j < v.size(); ++j) {
        if (v[j] == '\\')
            ++j;
        else if (v[j] == '"')
            return j + 1;
    }
    return std::string_view::npos;
}

// End of a comment that opens at i (comments nest), or npos.
size_t CommentEnd(std::string_view v, size_t i)
{
    int depth = 0;
    for (size_t j = i; j < v.size(); ++j) {
        if (v[j] == '\\') {
            ++j;
        } else if (v[j] == '(') {
            ++depth;
        } else if (v[j] == ')' && --depth == 0) {
            return j + 1;
        }
    }
    return std::string_view::npos;
}

// End of an angle address that opens at i (a quoted local part may hold ">"), or npos.
size_t AngleEnd(std::string_view v, size_t i)
{
    for (size_t j = i + 1; j < v.size(); ++j) {
        if (v[j] == '"') {
            const size_t q = QuotedEnd(v, j);
            if (q == std::string_view::npos)
                return q;
            j = q - 1;
        } else if (v[j] == '>') {
            return j + 1;
        }
    }
    return std::string_view::npos;
}

std::vector<Token> Tokens(std::string_view v)
{
    std::vector<Token> out;
    size_t i = 0;
    while (i < v.size()) {
        const char c = v[i];
        if (IsBlank(c)) {
            ++i;
            continue;
        }
        Token t{Kind::Atom, i, i + 1, false};
        size_t end = std::string_view::npos;
        switch (c) {
        case '"':
            t.kind = Kind::Quoted;
            end = QuotedEnd(v, i);
            break;
        case '(':
            t.kind = Kind::Comment;
            end = CommentEnd(v, i);
            break;
        case '<':
            t.kind = Kind::Angle;
            end = AngleEnd(v, i);
            break;
        case ',':
            t.kind = Kind::Comma;
            end = i + 1;
            break;
        case ';':
            t.kind = Kind::Semicolon;
            end = i + 1;
            break;
        case ':':
            t.kind = Kind::Colon;
            end = i + 1;
            break;
        case ')':
        case '>':
            t.kind = Kind::Stray;
            end = i + 1;
            break;
        default:
            end = i + 1;
            while (end < v.size() && !EndsAtom(v[end]))
                ++end;
        }
        if (end == std::string_view::npos) {
            t.open = true;
            end = v.size();
        }
        t.end = end;
        out.push_back(t);
        i = end;
    }
    return out;
}

// Characters a mailbox address never holds outside quotes (and never a domain outside brackets).
bool BadAddressChar(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || IsBlank(c)
        || std::strchr("()<>[]:;@\\,\"", c) != nullptr;
}

// "local@domain": a local part of atoms and quoted strings, a domain of atoms or a literal in
// brackets, neither empty.
bool IsAddrSpec(std::string_view s)
{
    size_t at = std::string_view::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"') {
            const size_t q = QuotedEnd(s, i);
            if (q == std::string_view::npos)
                return false;
            i = q - 1;
        } else if (s[i] == '@') {
            at = i;
        }
    }
    if (at == std::string_view::npos || at == 0 || at + 1 >= s.size())
        return false;
    const std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
    for (size_t i = 0; i < local.size(); ++i) {
        if (local[i] == '"') {
            const size_t q = QuotedEnd(local, i);
            for (size_t j = i + 1; j + 1 < q; ++j)
                if (local[j] == '\r' || local[j] == '\n' || local[j] == '\0')
                    return false;
            i = q - 1;
        } else if (BadAddressChar(local[i])) {
            return false;
        }
    }
    if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
        const std::string_view literal = domain.substr(1, domain.size() - 2);
        return std::none_of(literal.begin(), literal.end(), [](char c) {
            return BadAddressChar(c);
        });
    }
    return std::none_of(domain.begin(), domain.end(), [](char c) { return BadAddressChar(c); });
}

std::string Unquoted(std::string_view quoted)
{
    std::string out;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 2 < quoted.size())
            ++i;
        out += quoted[i];
    }
    return out;
}

// The words of a phrase (a display name or a group name) joined by one blank.
std::string PhraseText(std::string_view v, const std::vector<Token> &tokens)
{
    std::string out;
    for (const Token &t : tokens) {
        if (t.kind == Kind::Comment)
            continue;
        const std::string_view s = v.substr(t.begin, t.end - t.begin);
        if (!out.empty())
            out += ' ';
        out += t.kind == Kind::Quoted ? Unquoted(s) : std::string(s);
    }
    return out;
}

bool IsWord(const Token &t)
{
    return !t.open && (t.kind == Kind::Atom || t.kind == Kind::Quoted);
}

// The entry that tokens make: its address when it is a mailbox, else none.
Entry MakeEntry(std::string_view v, const std::vector<Token> &tokens)
{
    Entry e;
    e.text = Trimmed(v.substr(tokens.front().begin, tokens.back().end - tokens.front().begin));
    const bool broken = std::any_of(tokens.begin(), tokens.end(), [](const Token &t) {
        return t.open || t.kind == Kind::Colon || t.kind == Kind::Stray;
    });
    std::vector<Token> words; // every token but the comments
    std::string comments;
    for (const Token &t : tokens) {
        if (t.kind != Kind::Comment) {
            words.push_back(t);
        } else if (!t.open) {
            if (!comments.empty())
                comments += ' ';
            comments += Trimmed(v.substr(t.begin + 1, t.end - t.begin - 2));
        }
    }
    if (broken || words.empty())
        return e;
    const auto angles = std::count_if(
        words.begin(), words.end(), [](const Token &t) { return t.kind == Kind::Angle; });
    if (angles == 1 && words.back().kind == Kind::Angle) {
        // name <address>: the name is a phrase; the address may carry an old source route.
        const std::vector<Token> phrase(words.begin(), words.end() - 1);
        if (!std::all_of(phrase.begin(), phrase.end(), IsWord))
            return e;
        const Token &a = words.back();
        std::string spec = Trimmed(v.substr(a.begin + 1, a.end - a.begin - 2));
        if (!spec.empty() && spec.front() == '@') {
            const size_t colon = spec.find(':');
            if (colon == std::string::npos)
                return e;
            spec = Trimmed(std::string_view(spec).substr(colon + 1));
        }
        if (IsAddrSpec(spec)) {
            e.address = spec;
            e.name = PhraseText(v, phrase);
        }
        return e;
    }
    if (angles != 0)
        return e;
    // A bare address: its words touch one another (a blank or comment between them would make
    // it a name without an address).
    for (size_t k = 0; k < words.size(); ++k)
        if (!IsWord(words[k]) || (k > 0 && words[k].begin != words[k - 1].end))
            return e;
    const std::string spec(v.substr(words.front().begin, words.back().end - words.front().begin));
    if (IsAddrSpec(spec)) {
        e.address = spec;
        e.name = comments;
    }
    return e;
}

} // namespace

void Append(List &list, std::string_view value)
{
    // Folding: a line break and the blank after it are read as that blank.
    std::string v;
    v.reserve(value.size());
    for (const char c : value)
        if (c != '\r' && c != '\n')
            v += c;
    const std::vector<Token> tokens = Tokens(v);

    std::vector<Token> current;
    bool inGroup = false;
    std::string groupName;
    auto finish = [&] {
        if (current.empty())
            return;
        Entry e = MakeEntry(v, current);
        e.group = inGroup ? groupName : std::string();
        list.entries.push_back(std::move(e));
        if (inGroup)
            ++list.groups.back().count;
        current.clear();
    };
    for (const Token &t : tokens) {
        if (t.kind == Kind::Comma) {
            finish();
        } else if (t.kind == Kind::Semicolon) {
            finish();
            inGroup = false;
        } else if (t.kind == Kind::Colon && !inGroup
                   && std::any_of(current.begin(), current.end(), IsWord)
                   && std::all_of(current.begin(), current.end(),
                          [](const Token &c) { return IsWord(c) || c.kind == Kind::Comment; })) {
            // "name:" opens a group, whose members run to the next ";".
            groupName = Trimmed(
                std::string_view(v).substr(current.front().begin, current.back().end - current.front().begin));
            list.groups.push_back(Group{groupName, list.entries.size(), 0});
            inGroup = true;
            current.clear();
        } else {
            current.push_back(t);
        }
    }
    finish();
}

List Read(std::string_view value)
{
    List list;
    Append(list, value);
    return list;
}

std::vector<const Entry *> List::Bad() const
{
    std::vector<const Entry *> out;
    for (const Entry &e : entries)
        if (!e.IsAddress())
            out.push_back(&e);
    return out;
}

std::string List::Text() const
{
    std::string out;
    auto separate = [&out] {
        if (!out.empty())
            out += ", ";
    };
    size_t i = 0, g = 0;
    while (i < entries.size() || g < groups.size()) {
        if (g < groups.size() && groups[g].first <= i) {
            const Group &group = groups[g++];
            separate();
            out += group.name + ":";
            for (size_t k = group.first; k < group.first + group.count && k < entries.size(); ++k)
                out += (k == group.first ? " " : ", ") + entries[k].text;
            out += ";";
            i = std::max(i, group.first + group.count);
        } else {
            separate();
            out += entries[i++].text;
        }
    }
    return out;
}

} // namespace addresslist
