#include "platform/text/mimetext.h"

#include <algorithm>
#include <cctype>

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

// A text as encoded words in the Q form, each at most 75 characters, separated by blanks that
// decoders drop. Only letters, digits and "!*+-/" stand for themselves, so the words are valid
// in a display name too.
std::string EncodeRun(std::string_view run, const char *charset)
{
    static const char hex[] = "0123456789ABCDEF";
    const std::string intro = std::string("=?") + charset + "?Q?";
    const size_t maxText = 75 - intro.size() - 2;
    std::string out, word;
    for (const char ch : run) {
        const auto c = static_cast<unsigned char>(ch);
        std::string t;
        if (std::isalnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/')
            t = static_cast<char>(c);
        else if (c == ' ')
            t = "_";
        else
            t = {'=', hex[c >> 4], hex[c & 15]};
        if (word.size() + t.size() > maxText) {
            out += intro + word + "?= ";
            word.clear();
        }
        word += t;
    }
    return out + intro + word + "?=";
}

// Unstructured text: the words holding 8-bit bytes become encoded words. Neighbouring such words
// form one run with the blanks between them, so those blanks survive decoding; blanks next to
// plain words stay as they are.
std::string EncodeWords(std::string_view value, const char *charset)
{
    struct Piece
    {
        std::string_view word, blanks; // a word and the blanks after it
    };
    std::vector<Piece> pieces;
    size_t i = 0;
    while (i < value.size()) {
        size_t j = i;
        while (j < value.size() && !IsBlank(value[j]))
            ++j;
        size_t k = j;
        while (k < value.size() && IsBlank(value[k]))
            ++k;
        pieces.push_back({value.substr(i, j - i), value.substr(j, k - j)});
        i = k;
    }
    std::string out;
    // Blanks that open the value stay outside every word.
    size_t lead = 0;
    while (lead < value.size() && IsBlank(value[lead]))
        ++lead;
    out.append(value.substr(0, lead));
    if (lead && !pieces.empty() && pieces.front().word.empty())
        pieces.erase(pieces.begin());
    for (size_t p = 0; p < pieces.size();) {
        if (!NeedsEncoding(pieces[p].word)) {
            out.append(pieces[p].word);
            out.append(pieces[p].blanks);
            ++p;
            continue;
        }
        std::string run(pieces[p].word);
        std::string_view after = pieces[p].blanks;
        ++p;
        while (p < pieces.size() && NeedsEncoding(pieces[p].word)) {
            run.append(after);
            run.append(pieces[p].word);
            after = pieces[p].blanks;
            ++p;
        }
        out += EncodeRun(run, charset);
        out.append(after);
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

// One address of a list: an 8-bit display name becomes encoded words as a whole (unquoted
// first: an encoded word inside quotes is not decoded); the address itself stays as it is.
std::string EncodeAddress(const std::string &item, const char *charset)
{
    if (!NeedsEncoding(item))
        return item;
    size_t lt = std::string::npos;
    ScanTopLevel(item, [&lt](size_t i, char c, int) {
        if (c != '<')
            return true;
        lt = i;
        return false;
    });
    if (lt == std::string::npos)
        return EncodeWords(item, charset);
    std::string phrase = Trimmed(std::string_view(item).substr(0, lt));
    if (!NeedsEncoding(phrase))
        return item;
    if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"') {
        std::string plain;
        for (size_t i = 1; i + 1 < phrase.size(); ++i) {
            if (phrase[i] == '\\' && i + 2 < phrase.size())
                ++i;
            plain += phrase[i];
        }
        phrase = plain;
    }
    return EncodeRun(phrase, charset) + " " + item.substr(lt);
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
    std::string n;
    for (const char c : name)
        if (c != ':')
            n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char *const kAddressFields[] = {"from",      "to",        "cc",         "bcc",
                                                 "reply-to",  "sender",    "resent-from", "resent-to",
                                                 "resent-cc", "resent-bcc", "resent-sender",
                                                 "mail-followup-to", "mail-reply-to"};
    return std::any_of(std::begin(kAddressFields), std::end(kAddressFields),
                       [&n](const char *f) { return n == f; });
}

std::vector<std::string> SplitAddresses(std::string_view value)
{
    std::vector<std::string> items;
    size_t from = 0;
    auto take = [&](size_t to) {
        std::string item = Trimmed(value.substr(from, to - from));
        if (!item.empty())
            items.push_back(std::move(item));
        from = to + 1;
    };
    ForEachTopLevelComma(value, take);
    take(value.size());
    return items;
}

std::string EncodeValue(std::string_view name, std::string_view value)
{
    if (!NeedsEncoding(value))
        return std::string(value);
    const char *charset = CharsetOf(value);
    if (!IsAddressField(name))
        return EncodeWords(value, charset);
    std::string out;
    for (const std::string &item : SplitAddresses(value)) {
        if (!out.empty())
            out += ", ";
        out += EncodeAddress(item, charset);
    }
    return out;
}

bool FoldField(std::string_view fieldIn, size_t maxLen, std::vector<std::string> &out)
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
        const size_t cut = bestComma ? bestComma : best;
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

} // namespace mimetext
