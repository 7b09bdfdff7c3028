/*
 * Converts between single-byte cp1252 text and Qt's UTF-16 strings, and gives that text path
 * handling, case folding, comparison, trimming and integer parsing. The two conversions share one
 * table for bytes 0x80 to 0x9F, and the path functions build on them, using a round trip through
 * QFile's encoding to tell file-system bytes from cp1252 text. Comparison and search rest on the
 * two per-character case functions, which map one byte to one byte, so lengths and offsets survive
 * folding. Nothing here keeps state between calls.
 */
#include "ansistring.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <climits>
#include <cstring>

namespace {

// cp1252 0x80..0x9F; the undefined bytes keep their own value.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The table is searched for whatever the direct ranges leave over: U+20AC sits at index 0 and
// gives 0x80. U+0081 maps to itself, but U+0085 is not in the table and becomes '?'.
char fromUnicode(char16_t u)
{
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF))
        return char(u);
    for (size_t i = 0; i < kHigh.size(); ++i)
        if (kHigh[i] == u)
            return char(0x80 + i);
    return '?';
}

} // namespace

QString ToQString(const AnsiString &text)
{
    QString out;
    out.resize(text.size());
    // Whole messages pass here: a plain loop over the bytes.
    const auto *s = reinterpret_cast<const unsigned char *>(text.constData());
    auto *d = reinterpret_cast<char16_t *>(out.data());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char c = s[i];
        d[i] = (c >= 0x80 && c < 0xA0) ? kHigh[c - 0x80] : char16_t(c);
    }
    return out;
}

AnsiString FromQString(const QString &text)
{
    AnsiString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text[i];
        // A surrogate pair is one character, so it costs one '?' and both units are consumed; a
        // lone surrogate falls through to fromUnicode, which also gives '?'.
        if (ch.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out.append('?');
            ++i;
            continue;
        }
        out.append(fromUnicode(ch.unicode()));
    }
    return out;
}

QString ToPath(const AnsiString &path)
{
    // Bytes the file system's encoding reads back unchanged are its own; others are cp1252
    // text, which a name the file system gives never is.
    const QString name = QFile::decodeName(path);
    // Where the file system uses UTF-8, a lone byte 0xE9 does not survive decoding and encoding
    // again, so the name is read as cp1252 "é".
    if (QFile::encodeName(name) == path)
        return name;
    return ToQString(path);
}

AnsiString FromPath(const QString &path)
{
    return QFile::encodeName(path);
}

TextPath ResolveTextPath(const AnsiString &text)
{
    // Many cp1252 names are valid UTF-8 as well ("\xC3\xA9" is both "Ã©" and "é"), so the
    // text is what the user typed unless only the UTF-8 reading names a file.
    TextPath r;
    r.path = ToQString(text);
    const QString utf8 = QFile::decodeName(text);
    if (utf8 == r.path || QFile::encodeName(utf8) != text || !QFileInfo::exists(utf8))
        return r;
    // With both readings on disk the cp1252 one stays the path and the UTF-8 one is handed back in
    // other, leaving the choice to the caller.
    if (QFileInfo::exists(r.path))
        r.other = utf8;
    else {
        r.path = utf8;
        r.utf8 = true;
    }
    return r;
}

// True means text holds cp1252 that converts back to exactly this path. When a character was lost
// to '?', text receives the file system's own bytes instead and the result is false.
bool PathAsText(const QString &path, AnsiString *text)
{
    *text = FromQString(path);
    if (ToQString(*text) == path)
        return true;
    *text = FromPath(path);
    return false;
}

char AnsiLowerChar(char ch)
{
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z')
        return char(c + 0x20);
    // 0xD7 is the multiplication sign and has no lower case; 0xDF is a lower-case letter already,
    // so the range stops before it.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return char(c + 0x20);
    switch (c) {
    case 0x8A: return char(0x9A);
    case 0x8C: return char(0x9C);
    case 0x8E: return char(0x9E);
    case 0x9F: return char(0xFF);
    default: return ch;
    }
}

char AnsiUpperChar(char ch)
{
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z')
        return char(c - 0x20);
    // 0xF7 is the division sign. 0xFF lies outside the range because its capital is 0x9F, not
    // 0xDF.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return char(c - 0x20);
    switch (c) {
    case 0x9A: return char(0x8A);
    case 0x9C: return char(0x8C);
    case 0x9E: return char(0x8E);
    case 0xFF: return char(0x9F);
    default: return ch;
    }
}

AnsiString AnsiLowerCase(const AnsiString &s)
{
    AnsiString out(s);
    for (char &c : out)
        c = AnsiLowerChar(c);
    return out;
}

AnsiString AnsiUpperCase(const AnsiString &s)
{
    AnsiString out(s);
    for (char &c : out)
        c = AnsiUpperChar(c);
    return out;
}

int AnsiCompareText(const AnsiString &a, const AnsiString &b)
{
    const qsizetype n = qMin(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        // Compared unsigned, so accented letters sort after ASCII even where char is signed.
        const unsigned char x = static_cast<unsigned char>(AnsiLowerChar(a[i]));
        const unsigned char y = static_cast<unsigned char>(AnsiLowerChar(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool AnsiSameText(const AnsiString &a, const AnsiString &b)
{
    // Equal bytes need no folding: most names are looked up as they were stored.
    return a.size() == b.size()
        && (std::memcmp(a.constData(), b.constData(), size_t(a.size())) == 0
            || AnsiCompareText(a, b) == 0);
}

int AnsiCompareStr(const AnsiString &a, const AnsiString &b)
{
    const int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

qsizetype AnsiPosText(const AnsiString &needle, const AnsiString &haystack, qsizetype from)
{
    return AnsiLowerCase(haystack).indexOf(AnsiLowerCase(needle), from);
}

static bool isBlank(char c)
{
    // Control characters and zero bytes count as blank too. Without the cast, a signed char would
    // make bytes from 0x80 up negative, and accented letters would be trimmed.
    return static_cast<unsigned char>(c) <= ' ';
}

AnsiString Trim(const AnsiString &s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

AnsiString TrimLeft(const AnsiString &s)
{
    qsizetype b = 0;
    while (b < s.size() && isBlank(s[b]))
        ++b;
    return s.mid(b);
}

AnsiString TrimRight(const AnsiString &s)
{
    qsizetype e = s.size();
    while (e > 0 && isBlank(s[e - 1]))
        --e;
    return s.left(e);
}

AnsiString IntToStr(long long value)
{
    return AnsiString::number(value);
}

// Accepts blanks around the number, a sign, and hexadecimal after "$" or "0x"; out is written only
// on success.
bool TryStrToInt(const AnsiString &s, int &out)
{
    const AnsiString t = Trim(s);
    if (t.isEmpty())
        return false;
    qsizetype i = 0;
    bool negative = false;
    if (t[i] == '-' || t[i] == '+') {
        negative = t[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < t.size() && t[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Catches a sign or prefix with no digits after it, such as "-", "$" or "0x".
    if (i >= t.size())
        return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * base + d;
        // Checked at each digit so v itself cannot overflow. The bound is one above INT_MAX to let
        // "-2147483648" through; the same digits without the minus are refused after the loop.
        if (v > (long long)INT_MAX + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    out = int(v);
    return true;
}

int StrToIntDef(const AnsiString &s, int def)
{
    int v;
    return TryStrToInt(s, v) ? v : def;
}
