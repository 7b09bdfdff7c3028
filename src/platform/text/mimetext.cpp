#include "platform/text/mimetext.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace mimetext {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool NeedsEncoding(std::string_view word)
{
    return std::any_of(word.begin(), word.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 || (u < 0x20 && u != '\t');
    });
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

std::string Lower(std::string_view s)
{
    std::string n;
    for (const char c : s)
        if (c != ':')
            n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n;
}

// The bytes of text in units that an encoded word or a continuation never splits: one byte,
// or in UTF-8 a whole character (a lead byte with the continuation bytes after it).
std::vector<std::string_view> CharUnits(std::string_view text, const char *charset)
{
    const bool utf8 = Lower(charset) == "utf-8";
    std::vector<std::string_view> units;
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        if (utf8 && static_cast<unsigned char>(text[i]) >= 0xC0)
            while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
                ++n;
        units.push_back(text.substr(i, n));
        i += n;
    }
    return units;
}

// An encoded word is at most this long, so that one fits on a line of 76 after a field name
// such as "Subject: " or inside a parameter's quotes.
constexpr size_t kEncodedWord = 64;

// A text as encoded words in the Q form, separated by blanks that decoders drop. Each character
// is one unit (a cp1252 byte, or a whole UTF-8 character), never split; a word that is full
// ends after the text's last blank in it when that leaves it well filled, so that words break
// where the text does. Only letters, digits and "!*+-/" stand for themselves, so the words are
// valid in a display name, a comment and a quoted string too.
std::string EncodeRun(std::string_view run, const char *charset)
{
    static const char hex[] = "0123456789ABCDEF";
    const std::string intro = std::string("=?") + charset + "?Q?";
    const size_t maxText = kEncodedWord - intro.size() - 2;
    std::string out, word;
    size_t afterBlank = 0; // length of the word up to and with its last blank
    for (const std::string_view unit : CharUnits(run, charset)) {
        const auto c = static_cast<unsigned char>(unit[0]);
        std::string t;
        if (std::isalnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/')
            t = static_cast<char>(c);
        else if (c == ' ')
            t = "_";
        else
            for (const char b : unit)
                t += {'=', hex[static_cast<unsigned char>(b) >> 4], hex[b & 15]};
        if (word.size() + t.size() > maxText) {
            const size_t cut = afterBlank >= maxText / 2 ? afterBlank : word.size();
            out += intro + word.substr(0, cut) + "?= ";
            word.erase(0, cut);
            afterBlank = 0;
        }
        word += t;
        if (c == ' ')
            afterBlank = word.size();
    }
    return out + intro + word + "?=";
}

// The text a quoted string or a comment stands for: its quoted pairs undone.
std::string Unescaped(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size())
            ++i;
        out += s[i];
    }
    return out;
}

// A piece of text between encodings: a word, a run of blanks, or something already done that
// ends a run of encoded words (a nested comment).
struct Piece
{
    enum Kind { Word, Blanks, Done } kind;
    std::string text;
};

// Words with 8-bit bytes (those needs says) become encoded words; neighbouring such words form
// one run with the blanks between them, so those blanks survive decoding; other pieces stay as
// they are. With unescape, a word's quoted pairs are undone before it is encoded (comments).
template <typename Needs>
std::string EncodePieces(const std::vector<Piece> &pieces, const char *charset, bool unescape, Needs needsWord)
{
    auto needs = [&needsWord](const Piece &p) { return p.kind == Piece::Word && needsWord(p.text); };
    std::string out;
    for (size_t p = 0; p < pieces.size();) {
        if (!needs(pieces[p])) {
            out += pieces[p++].text;
            continue;
        }
        std::string run = pieces[p].text;
        size_t end = p + 1; // one past the run's last word
        for (size_t q = p + 1; q < pieces.size(); ++q) {
            if (pieces[q].kind == Piece::Blanks)
                continue;
            if (!needs(pieces[q]))
                break;
            for (size_t k = end; k <= q; ++k)
                run += pieces[k].text;
            end = q + 1;
        }
        out += EncodeRun(unescape ? Unescaped(run) : run, charset);
        p = end;
    }
    return out;
}

// A word of text that must be encoded: 8-bit bytes or control characters, or something a
// reader would take for an encoded word.
bool TextWordNeedsEncoding(const std::string &w)
{
    return NeedsEncoding(w) || w.find("=?") != std::string::npos;
}

// A word of a phrase that must be encoded: that, or a character that is no atom text.
bool PhraseWordNeedsEncoding(const std::string &w)
{
    return TextWordNeedsEncoding(w) || std::any_of(w.begin(), w.end(), [](char c) {
               return !std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("!#$%&'*+-/=?^_`{|}~", c);
           });
}

// Unstructured text (RFC 2047 'text'): split into words and blanks.
std::vector<Piece> SplitWords(std::string_view value)
{
    std::vector<Piece> pieces;
    size_t i = 0;
    while (i < value.size()) {
        const bool blank = IsBlank(value[i]);
        size_t j = i;
        while (j < value.size() && IsBlank(value[j]) == blank)
            ++j;
        pieces.push_back({blank ? Piece::Blanks : Piece::Word, std::string(value.substr(i, j - i))});
        i = j;
    }
    return pieces;
}

std::string EncodeWords(std::string_view value, const char *charset)
{
    return EncodePieces(SplitWords(value), charset, false, TextWordNeedsEncoding);
}

// The length of the comment, quoted string or angle address that opens text (up to and with
// its closing character, or to the end of an unclosed one).
size_t Enclosed(std::string_view text)
{
    const char open = text[0];
    const char close = open == '(' ? ')' : open == '"' ? '"' : '>';
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && open != '<') {
            ++i;
        } else if (i > 0 && c == close) {
            if (depth == 0)
                return i + 1;
            --depth;
        } else if (i > 0 && open == '(' && c == '(') {
            ++depth;
        }
    }
    return text.size();
}

// A comment "( ... )" with its 8-bit words encoded (RFC 2047 allows encoded words in comments);
// its parentheses, nested comments included, stay syntax.
std::string EncodeComment(std::string_view comment, const char *charset)
{
    if (!NeedsEncoding(comment))
        return std::string(comment);
    const bool closed = comment.size() >= 2 && comment.back() == ')' &&
                        Enclosed(comment) == comment.size();
    std::string_view inner = comment.substr(1, comment.size() - (closed ? 2 : 1));
    std::vector<Piece> pieces;
    size_t i = 0;
    while (i < inner.size()) {
        size_t j = i;
        if (inner[i] == '(') {
            j = i + Enclosed(inner.substr(i));
            pieces.push_back({Piece::Done, EncodeComment(inner.substr(i, j - i), charset)});
        } else if (IsBlank(inner[i])) {
            while (j < inner.size() && IsBlank(inner[j]))
                ++j;
            pieces.push_back({Piece::Blanks, std::string(inner.substr(i, j - i))});
        } else {
            while (j < inner.size() && !IsBlank(inner[j]) && inner[j] != '(' && inner[j] != ')') {
                if (inner[j] == '\\')
                    ++j;
                ++j;
            }
            j = std::min(j, inner.size());
            if (j == i) // a stray ")"
                ++j;
            pieces.push_back({Piece::Word, std::string(inner.substr(i, j - i))});
        }
        i = j;
    }
    return "(" + EncodePieces(pieces, charset, true, TextWordNeedsEncoding) + (closed ? ")" : "");
}

// A structured field's value as tokens: blanks, comments, quoted strings, angle addresses,
// the specials that give an address list its shape (",", ":", ";"), and words (atoms, dots and
// at signs together: an addr-spec is one word or a quoted string followed by one).
struct Token
{
    enum Kind { Blanks, Comment, Quoted, Angle, Special, Word } kind;
    std::string_view text;
};

std::vector<Token> Tokenize(std::string_view v)
{
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < v.size()) {
        const char c = v[i];
        size_t j = i + 1;
        Token::Kind kind;
        if (IsBlank(c)) {
            while (j < v.size() && IsBlank(v[j]))
                ++j;
            kind = Token::Blanks;
        } else if (c == '(' || c == '"' || c == '<') {
            j = i + Enclosed(v.substr(i));
            kind = c == '(' ? Token::Comment : c == '"' ? Token::Quoted : Token::Angle;
        } else if (c == ',' || c == ':' || c == ';') {
            kind = Token::Special;
        } else {
            while (j < v.size() && !IsBlank(v[j]) && !std::strchr("(\"<,:;", v[j]))
                ++j;
            kind = Token::Word;
        }
        tokens.push_back({kind, v.substr(i, j - i)});
        i = j;
    }
    return tokens;
}

bool IsWordish(const Token &t)
{
    return t.kind == Token::Word || t.kind == Token::Quoted;
}

// A display name or group name (RFC 2047 'phrase'): when it holds 8-bit bytes, each stretch of
// its words and quoted strings between comments is taken as the text it stands for (quotes
// undone); its words with 8-bit bytes or with characters that are no atom text become encoded
// words (neighbours as one run), and plain words stay plain, so that readers that keep the
// blanks between encoded words of a phrase and readers that drop them read the same. next: the
// token after the phrase ("<" or ":"), or null.
void EmitPhrase(std::string &out, const std::vector<Token> &t, size_t from, size_t to, const Token *next,
                const char *charset)
{
    bool eightBit = false;
    for (size_t k = from; k < to; ++k)
        eightBit = eightBit || (IsWordish(t[k]) && NeedsEncoding(t[k].text));
    size_t k = from;
    while (k < to) {
        if (!eightBit || !IsWordish(t[k])) {
            out += t[k].kind == Token::Comment ? EncodeComment(t[k].text, charset) : std::string(t[k].text);
            ++k;
            continue;
        }
        // A stretch of words and the blanks between them, up to the next comment.
        size_t last = k;
        for (size_t q = k; q < to && t[q].kind != Token::Comment; ++q)
            if (IsWordish(t[q]))
                last = q;
        std::string text;
        for (size_t q = k; q <= last; ++q) {
            std::string_view v = t[q].text;
            if (t[q].kind == Token::Quoted)
                v = v.substr(1, v.size() - (v.size() > 1 && v.back() == '"' ? 2 : 1));
            text += t[q].kind == Token::Quoted ? Unescaped(v) : std::string(v);
        }
        const bool touching = last + 1 < to ? t[last + 1].kind != Token::Blanks : next != nullptr;
        std::string encoded = EncodePieces(SplitWords(text), charset, false, PhraseWordNeedsEncoding);
        // Encoded words stand apart from the syntax around them.
        if (!out.empty() && !IsBlank(out.back()) && out.back() != '(')
            out += ' ';
        out += encoded;
        if (touching)
            out += ' ';
        k = last + 1;
    }
}

// Where a list holds no display name before it (a bare address, or a region after an angle
// address): an addr-spec, a word with an at sign and whatever touches it without a blank,
// stays as it is; comments are encoded; any other 8-bit words are a phrase without its angle
// brackets and are encoded as one.
void EmitPlain(std::string &out, const std::vector<Token> &t, size_t from, size_t to, const char *charset)
{
    std::vector<bool> address(t.size(), false);
    for (size_t k = from; k < to; ++k) {
        if (!(IsWordish(t[k]) && t[k].text.find('@') != std::string_view::npos))
            continue;
        address[k] = true;
        for (size_t q = k; q > from && IsWordish(t[q - 1]); --q)
            address[q - 1] = true;
        for (size_t q = k + 1; q < to && IsWordish(t[q]); ++q)
            address[q] = true;
    }
    size_t k = from;
    while (k < to) {
        if (address[k] || !IsWordish(t[k]) || !NeedsEncoding(t[k].text)) {
            out += t[k].kind == Token::Comment ? EncodeComment(t[k].text, charset) : std::string(t[k].text);
            ++k;
            continue;
        }
        size_t last = k;
        for (size_t q = k; q < to && (t[q].kind == Token::Blanks || (IsWordish(t[q]) && !address[q])); ++q)
            if (IsWordish(t[q]))
                last = q;
        EmitPhrase(out, t, k, last + 1, nullptr, charset);
        k = last + 1;
    }
}

// An address list (RFC 5322 address-list, groups included) with its display names, group
// names and comments encoded; addresses, angle brackets, commas and a group's ":" and ";" stay.
std::string EncodeAddressList(std::string_view value, const char *charset)
{
    const std::vector<Token> t = Tokenize(value);
    std::string out;
    size_t from = 0; // start of the tokens not yet written
    for (size_t k = 0; k <= t.size(); ++k) {
        const bool end = k == t.size();
        if (!end && t[k].kind == Token::Angle) {
            EmitPhrase(out, t, from, k, &t[k], charset);
        } else if (!end && t[k].kind == Token::Special && t[k].text == ":") {
            EmitPhrase(out, t, from, k, &t[k], charset);
        } else if (end || t[k].kind == Token::Special) {
            EmitPlain(out, t, from, k, charset);
        } else {
            continue;
        }
        if (!end)
            out += t[k].text;
        from = k + 1;
    }
    return out;
}

// Structured fields that are no address list and have no parameters: only their comments may
// hold encoded words; the rest stays as typed.
bool IsOtherStructuredField(const std::string &n)
{
    static const char *const kFields[] = {"message-id", "in-reply-to", "references", "date",
                                          "resent-date", "resent-message-id", "received", "return-path",
                                          "mime-version", "content-transfer-encoding", "content-id",
                                          "newsgroups", "followup-to"};
    return std::any_of(std::begin(kFields), std::end(kFields), [&n](const char *f) { return n == f; });
}

std::string EncodeCommentsOnly(std::string_view value, const char *charset)
{
    std::string out;
    for (const Token &tok : Tokenize(value))
        out += tok.kind == Token::Comment ? EncodeComment(tok.text, charset) : std::string(tok.text);
    return out;
}

// RFC 2231: an extended parameter value, with continuations when it is long, so that each piece
// stays within a line of 76; a "%XX" is never split.
std::string ExtendedParameter(const std::string &attribute, std::string_view value, const char *charset)
{
    static const char hex[] = "0123456789ABCDEF";
    std::vector<std::string> units;
    for (const std::string_view unit : CharUnits(value, charset)) {
        const auto c = static_cast<unsigned char>(unit[0]);
        if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c))
            units.emplace_back(1, static_cast<char>(c));
        else {
            units.emplace_back();
            for (const char b : unit)
                units.back() += {'%', hex[static_cast<unsigned char>(b) >> 4], hex[b & 15]};
        }
    }
    const std::string lead = std::string(charset) + "''";
    std::string whole = lead;
    for (const auto &u : units)
        whole += u;
    if (attribute.size() + 2 + whole.size() <= 72)
        return attribute + "*=" + whole;
    std::vector<std::string> pieces{lead};
    for (const auto &u : units) {
        const std::string name = attribute + "*" + std::to_string(pieces.size() - 1) + "*=";
        if (name.size() + pieces.back().size() + u.size() > 72)
            pieces.emplace_back();
        pieces.back() += u;
    }
    std::string out;
    for (size_t n = 0; n < pieces.size(); ++n)
        out += (n ? "; " : "") + attribute + "*" + std::to_string(n) + "*=" + pieces[n];
    return out;
}

// Content-Type and Content-Disposition: a parameter value with 8-bit bytes goes by RFC 2231,
// except the "name" of a Content-Type, which old readers know only as RFC 2047 words in
// quotes (newer ones read the file name from Content-Disposition's RFC 2231 "filename").
std::string EncodeParameters(const std::string &field, std::string_view value, const char *charset)
{
    std::vector<std::string_view> parts;
    size_t from = 0;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        if (quoted && value[i] == '\\') {
            ++i;
        } else if (value[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && value[i] == ';') {
            parts.push_back(value.substr(from, i - from));
            from = i + 1;
        }
    }
    parts.push_back(value.substr(std::min(from, value.size())));
    std::string out = EncodeCommentsOnly(parts[0], charset);
    for (size_t n = 1; n < parts.size(); ++n) {
        const std::string p = Trimmed(parts[n]);
        const size_t eq = p.find('=');
        if (eq == std::string::npos || !NeedsEncoding(p)) {
            out += ';';
            out += parts[n];
            continue;
        }
        const std::string attribute = Trimmed(std::string_view(p).substr(0, eq));
        std::string v = Trimmed(std::string_view(p).substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = Unescaped(std::string_view(v).substr(1, v.size() - 2));
        if (field == "content-type" && Lower(attribute) == "name")
            out += "; " + attribute + "=\"" + EncodeRun(v, charset) + "\"";
        else
            out += "; " + ExtendedParameter(attribute, v, charset);
    }
    return out;
}

// Calls f(i, c, angle) for every character of an address list that is neither quoted nor in a
// comment, with the depth of angle brackets around it; f returns false to stop.
template <typename F>
void ScanTopLevel(std::string_view value, F f)
{
    bool quoted = false;
    int angle = 0, comment = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            ++comment;
        } else if (c == ')' && comment > 0) {
            --comment;
        } else if (comment == 0) {
            if (!f(i, c, angle))
                return;
            if (c == '<')
                ++angle;
            else if (c == '>' && angle > 0)
                --angle;
        }
    }
}

// Calls f(i) for every top-level comma of an address list.
template <typename F>
void ForEachTopLevelComma(std::string_view value, F f)
{
    ScanTopLevel(value, [&f](size_t i, char c, int angle) {
        if (c == ',' && angle == 0)
            f(i);
        return true;
    });
}

} // namespace

bool HasEightBit(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

const char *CharsetOf(std::string_view text)
{
    const bool cp1252 = std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 && u <= 0x9f;
    });
    return cp1252 ? "windows-1252" : "iso-8859-1";
}

bool IsAddressField(std::string_view name)
{
    const std::string n = Lower(name);
    static const char *const kAddressFields[] = {"from",      "to",        "cc",         "bcc",
                                                 "reply-to",  "sender",    "resent-from", "resent-to",
                                                 "resent-cc", "resent-bcc", "resent-sender",
                                                 "mail-followup-to", "mail-reply-to"};
    return std::any_of(std::begin(kAddressFields), std::end(kAddressFields),
                       [&n](const char *f) { return n == f; });
}

std::string EncodeValue(std::string_view name, std::string_view value, const char *charset)
{
    if (!NeedsEncoding(value))
        return std::string(value);
    if (!charset)
        charset = CharsetOf(value);
    const std::string n = Lower(name);
    if (IsAddressField(n))
        return EncodeAddressList(value, charset);
    if (n == "content-type" || n == "content-disposition")
        return EncodeParameters(n, value, charset);
    if (IsOtherStructuredField(n))
        return EncodeCommentsOnly(value, charset);
    return EncodeWords(value, charset);
}

bool FoldField(std::string_view fieldIn, size_t maxLen, std::vector<std::string> &out, size_t hardLen)
{
    out.clear();
    if (fieldIn.size() <= maxLen) {
        out.emplace_back(fieldIn);
        return true;
    }
    std::string field(fieldIn);
    const size_t colon = field.find(':');
    const bool addresses = colon != std::string::npos && IsAddressField(std::string_view(field).substr(0, colon));
    // Places to fold: before the first blank of a run of blanks that has text after it. In an
    // address list the places after a comma between addresses come first (a comma without a
    // blank after it gets one).
    std::vector<bool> comma(field.size() + 1, false);
    if (addresses) {
        std::string spaced;
        std::vector<size_t> commas;
        ForEachTopLevelComma(std::string_view(field).substr(colon + 1),
                             [&](size_t i) { commas.push_back(colon + 1 + i); });
        size_t from = 0;
        for (size_t c : commas) {
            spaced.append(field, from, c + 1 - from);
            from = c + 1;
            if (from < field.size() && !IsBlank(field[from]))
                spaced += ' ';
        }
        spaced.append(field, from, std::string::npos);
        field = spaced;
        comma.assign(field.size() + 1, false);
        ForEachTopLevelComma(std::string_view(field).substr(colon + 1),
                             [&](size_t i) { comma[colon + 2 + i] = true; });
    }
    std::vector<bool> place(field.size() + 1, false);
    size_t lastText = field.size();
    while (lastText > 0 && IsBlank(field[lastText - 1]))
        --lastText;
    for (size_t i = 1; i < lastText; ++i)
        place[i] = IsBlank(field[i]) && !IsBlank(field[i - 1]);

    size_t start = 0;
    while (field.size() - start > maxLen) {
        size_t best = 0, bestComma = 0;
        for (size_t p = start + 1; p <= start + maxLen && p < field.size(); ++p)
            if (place[p]) {
                best = p;
                if (comma[p])
                    bestComma = p;
            }
        size_t cut = bestComma ? bestComma : best;
        if (!cut && hardLen > maxLen) {
            // No place within the preferred length: the shortest longer line the limit allows.
            for (size_t p = start + maxLen + 1; p <= start + hardLen && p < field.size() && !cut; ++p)
                if (place[p])
                    cut = p;
            if (!cut && field.size() - start <= hardLen)
                break;
        }
        if (!cut) {
            out.clear();
            return false;
        }
        out.push_back(field.substr(start, cut - start));
        start = cut;
    }
    out.push_back(field.substr(start));
    return true;
}

bool FoldEncodedField(std::string_view field, std::vector<std::string> &out)
{
    return FoldField(field, kEncodedLine, out, kMaxLine);
}

} // namespace mimetext
