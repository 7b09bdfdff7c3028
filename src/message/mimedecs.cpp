#include "mimedecs.h"

#include "msgutils.h"
#include "shell/utility.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

bool isBlankLine(const AnsiString &line)
{
    return Trim(line).isEmpty();
}

// Whether line is a boundary line (RFC 2046): "--" and the boundary (open already holds both),
// then "--" on the closing line, then nothing but transport padding. A line that only holds the
// boundary's text elsewhere, or goes on after it, is data: a short boundary such as "Z" begins
// many a base64 line.
bool isBoundaryLine(const AnsiString &line, const AnsiString &open, bool *closing = nullptr)
{
    if (!line.startsWith(open))
        return false;
    qsizetype at = open.size();
    const bool close = line.size() >= at + 2 && line[at] == '-' && line[at + 1] == '-';
    if (close)
        at += 2;
    for (; at < line.size(); ++at)
        if (line[at] != ' ' && line[at] != '\t' && line[at] != '\r')
            return false;
    if (closing)
        *closing = close;
    return true;
}

int hexValue(char c, bool upperOnly)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (!upperOnly && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool isHexChar(char c)
{
    return hexValue(c, false) >= 0;
}

// An RFC 2231 parameter value (key*=charset'language'%XX..., or numbered pieces key*0*=,
// key*1=, ...; key is "filename" or "name") from the parameter text, as the bytes it spells; ""
// when there is none.
AnsiString extendedValue(const AnsiString &paramText, const AnsiString &key)
{
    constexpr int kMaxPieces = 100;
    const AnsiString prefix = key + "*";
    QList<AnsiString> pieces(kMaxPieces);
    int count = 0;
    for (const QByteArray &field : paramText.split(';')) {
        if (!field.startsWith(prefix))
            continue;
        const qsizetype eq = field.indexOf('=');
        if (eq < 0)
            continue;
        AnsiString number = field.mid(prefix.size(), eq - prefix.size());
        const bool encoded = number.endsWith('*') || number.isEmpty();
        if (number.endsWith('*'))
            number.chop(1);
        int n = 0;
        if (!number.isEmpty() && (!TryStrToInt(number, n) || n < 0 || n >= kMaxPieces))
            continue;
        AnsiString value = field.mid(eq + 1);
        if (encoded) {
            if (n == 0) {
                const qsizetype quote = value.indexOf('\'', value.indexOf('\'') + 1);
                value = quote > 0 ? value.mid(quote + 1) : value;
            }
            AnsiString bytes;
            for (qsizetype i = 0; i < value.size(); ++i) {
                const int hi = i + 2 < value.size() ? hexValue(value[i + 1], false) : -1;
                const int lo = hi >= 0 ? hexValue(value[i + 2], false) : -1;
                if (value[i] == '%' && lo >= 0) {
                    bytes += char(hi * 16 + lo);
                    i += 2;
                } else {
                    bytes += value[i];
                }
            }
            value = bytes;
        }
        pieces[n] = StripOuterQuotes(value);
        count = std::max(count, n + 1);
    }
    AnsiString name;
    for (int n = 0; n < count && !pieces[n].isEmpty(); ++n)
        name += pieces[n];
    // As long as any other parameter value may be: a name too long for the file system would
    // keep the part from being written at all. A short extension is kept at its end.
    if (name.size() > kMimeMaxValue) {
        const qsizetype dot = name.lastIndexOf('.');
        const qsizetype ext = dot > 0 ? name.size() - dot : 0;
        name = ext > 0 && ext <= 16 ? name.left(kMimeMaxValue - ext) + name.mid(dot)
                                    : name.left(kMimeMaxValue);
    }
    return name;
}

// Lines joined with ";" (none doubled where a line already ends with one).
AnsiString joinWithSemicolons(const QList<AnsiString> &parts)
{
    AnsiString text;
    for (const AnsiString &p : parts) {
        if (!text.isEmpty() && !text.endsWith(';'))
            text += ';';
        text += p;
    }
    return text;
}

int firstBlankLine(const StringList &lines)
{
    for (int i = 0; i < lines.Count(); ++i)
        if (isBlankLine(lines[i]))
            return i;
    return -1;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Header words

AnsiString DecodeQWord(const AnsiString &text)
{
    AnsiString out;
    for (const QByteArray &piece : text.split('?')) {
        if (piece.isEmpty() || piece == "=")
            break;
        for (qsizetype i = 0; i < piece.size(); ++i) {
            const char c = piece[i];
            if (c == '_') {
                out += ' ';
            } else if (c == '=' && i + 2 < piece.size() && isHexChar(piece[i + 1])
                && isHexChar(piece[i + 2])) {
                const int v = hexValue(piece[i + 1], false) * 16 + hexValue(piece[i + 2], false);
                if (v >= 1) {
                    out += char(v);
                    i += 2;
                } else {
                    out += c;
                }
            } else {
                out += c;
            }
        }
    }
    return out;
}

AnsiString DecodeHeaderLine(const AnsiString &line)
{
    static const AnsiString prefix = "=?iso-8859-1?q?";
    // Decoded text is never decoded again, so the search goes on in the original line after
    // each word. The output is built as it goes: a received header line may hold any number of
    // words, and rewriting the line in place for each of them would take quadratic time.
    const AnsiString lower = AnsiLowerCase(line);
    AnsiString result;
    qsizetype from = 0;
    for (;;) {
        const qsizetype p = lower.indexOf(prefix, from);
        if (p < 0)
            break;
        qsizetype end = -1;
        for (qsizetype j = p + prefix.size(); j < line.size(); ++j) {
            if (line[j] == '=' && (j == line.size() - 1 || !isHexChar(line[j + 1]))) {
                end = j;
                break;
            }
        }
        if (end < 0)
            break;
        result += line.mid(from, p - from);
        result += DecodeQWord(line.mid(p + prefix.size(), end - p - prefix.size() + 1));
        from = end + 1;
    }
    if (from == 0)
        return line;
    result += line.mid(from);
    return result;
}

void DecodeHeaderWords(StringList &lines)
{
    for (int i = 0; i < lines.Count(); ++i) {
        const AnsiString &line = lines[i];
        if (isBlankLine(line))
            break;
        if (!AnsiLowerCase(Trim(line)).contains("=?iso-8859-1?q?"))
            continue;
        // The line keeps its leading blank, so a folded field stays folded.
        const AnsiString decoded = DecodeHeaderLine(line);
        if (decoded != line)
            lines[i] = decoded;
    }
}

AnsiString SafeFileName(const AnsiString &name)
{
    static const char allowed[]
        = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890=_.#$%^&()-+~;@!,";
    AnsiString out = name;
    for (char &c : out)
        if (c == '\0' || !strchr(allowed, c))
            c = '_';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parts

void TMIMEpart::ParseHeaders()
{
    QList<AnsiString> parts;
    for (const AnsiString &line : HeaderLines) {
        if (isBlankLine(line))
            break;
        parts << AnsiLowerCase(Trim(line));
    }
    ParamText = msgutil::RemoveChars(joinWithSemicolons(parts), " ");
    ContentType = ParamValue("content-type:");
    TransferEncoding = ParamValue("content-transfer-encoding:");
    Disposition = ParamValue("content-disposition:");
    Name = ParamValue("name=");
    FileName = ParamValue("filename=");
    // A name with 8-bit characters comes as an RFC 2231 parameter alone (this program's own
    // encoder writes it so); without it the part would not be saved at all.
    if (FileName.isEmpty())
        FileName = extendedValue(ParamText, "filename");
    // Many a mailer names an attachment only in its Content-Type ("name="): that name serves
    // when the disposition gives none (or an empty one).
    if (FileName.isEmpty())
        FileName = Name;
    if (FileName.isEmpty())
        FileName = extendedValue(ParamText, "name");
}

AnsiString TMIMEpart::ParamValue(const AnsiString &key) const
{
    for (const QByteArray &field : ParamText.split(';')) {
        if (field.isEmpty())
            break;
        if (field.startsWith(key)) {
            const AnsiString v = field.mid(key.size(), kMimeMaxValue);
            return (key == "name=" || key == "filename=") ? StripOuterQuotes(v) : v;
        }
    }
    return AnsiString();
}

bool TMIMEpart::SaveToDir(AnsiString *savedName, int *nextTry, AnsiString *why)
{
    auto say = [why](const AnsiString &text) {
        if (why)
            *why = text;
        return false;
    };
    say(AnsiString());
    if (FileName.isEmpty())
        return false;
    AnsiString clean = SafeFileName(FileName);
    // "." and ".." name directories: such a part is saved under underscores instead.
    if (clean == "." || clean == "..")
        clean.fill('_');
    // A received message must not place hidden files (shell and tool start-up files such as
    // .bash_profile or .gitconfig) in the directory the user saved it to.
    if (clean.startsWith('.'))
        clean[0] = '_';
    // A file that is already there is never replaced: the part gets a new name beside it.
    const qsizetype dot = clean.lastIndexOf('.');
    const AnsiString stem = dot > 0 ? clean.left(dot) : clean;
    const AnsiString ext = dot > 0 ? clean.mid(dot) : AnsiString();
    for (int n = nextTry ? qMax(*nextTry, 0) : 0; n < kMimeMaxNameTries; ++n) {
        if (nextTry)
            *nextTry = n + 1;
        const AnsiString name = n == 0 ? clean : stem + "(" + IntToStr(n) + ")" + ext;
        QFile f(ToPath(OutputDir + name));
        if (f.exists() || QFileInfo(f.fileName()).isSymLink())
            continue;
        // Mail is private: the file is the user's alone, as the database is.
        if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            if (f.exists())
                continue;
            if (nextTry)
                *nextTry = n;
            return say("it couldn't be written as " + name + ": "
                + FromQString(f.errorString()).toLower());
        }
        const bool ok = f.write(Data) == Data.size() && f.flush();
        const AnsiString error = FromQString(f.errorString()).toLower();
        f.close();
        if (!ok) {
            f.remove();
            if (nextTry)
                *nextTry = n;
            return say("it couldn't be written as " + name + ": " + error);
        }
        if (savedName)
            *savedName = name;
        return true;
    }
    return say("files of its name and " + IntToStr(kMimeMaxNameTries - 1)
        + " numbered variants of it are there already");
}

TMIMEpart *TMIMEpartsList::Part(int i) const
{
    Q_ASSERT(i >= 0 && i < Count());
    return (i >= 0 && i < Count()) ? m_parts[size_t(i)].get() : nullptr;
}

AnsiString TMIMEpartsList::ContentType(int i) const
{
    const TMIMEpart *p = Part(i);
    return p ? p->ContentType : AnsiString();
}

void TMIMEpartsList::Add(std::unique_ptr<TMIMEpart> part)
{
    m_parts.push_back(std::move(part));
}

std::unique_ptr<TMIMEpart> TMIMEpartsList::Take(int i)
{
    if (i < 0 || i >= Count())
        return nullptr;
    std::unique_ptr<TMIMEpart> p = std::move(m_parts[size_t(i)]);
    m_parts.erase(m_parts.begin() + i);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Decoder

TMIMEdecoder::TMIMEdecoder(QWidget *owner, StringList *lines, const AnsiString &outputDir)
    : m_owner(owner)
    , m_outputDir(outputDir)
    , m_lines(lines)
{
    Q_UNUSED(m_owner); // decoding shows nothing; the owner is kept for the caller's boxes
    if (!m_outputDir.isEmpty() && !m_outputDir.endsWith('/'))
        m_outputDir += '/';
}

AnsiString TMIMEdecoder::TopLookupText() const
{
    QList<AnsiString> parts;
    for (const AnsiString &line : *m_lines) {
        const AnsiString t = Trim(line);
        if (t.isEmpty())
            break;
        if (t.contains("content-") || t.contains("boundary="))
            parts << t;
    }
    return joinWithSemicolons(parts);
}

void TMIMEdecoder::SetLookupText(const StringList &headerLines)
{
    m_lookup = msgutil::RemoveChars(joinWithSemicolons(headerLines.Items()), " ");
}

AnsiString TMIMEdecoder::GetParam(const AnsiString &key) const
{
    for (const QByteArray &raw : m_lookup.split(';')) {
        const AnsiString field = Trim(raw);
        if (field.isEmpty())
            break;
        if (AnsiLowerCase(field).startsWith(key))
            return StripOuterQuotes(field.mid(key.size()));
    }
    return AnsiString();
}

void TMIMEdecoder::DecodeQuotedPrintableLine(const AnsiString &line, QByteArray &out)
{
    const qsizetype n = line.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = line[i];
        if (c != '=') {
            out += c;
            continue;
        }
        if (i == n - 1)
            return; // soft line break: the line joins the next one
        if (i + 2 < n && hexValue(line[i + 1], true) >= 0 && hexValue(line[i + 2], true) >= 0) {
            out += char(hexValue(line[i + 1], true) * 16 + hexValue(line[i + 2], true));
            i += 2;
            continue;
        }
        m_error = true; // a stray "=" is dropped, the rest stays
    }
    out += "\r\n";
}

void TMIMEdecoder::DecodeUULine(const AnsiString &line, QByteArray &out)
{
    if (line.isEmpty() || line.startsWith("begin ") || line.startsWith("end"))
        return;
    const int count = (static_cast<unsigned char>(line[0]) - 32) & 63;
    // Characters missing at the end of a line (blanks lost in transit) count as zero bits.
    auto v = [&line](qsizetype i) {
        return i < line.size() ? ((static_cast<unsigned char>(line[i]) - 32) & 63) : 0;
    };
    const qsizetype base = out.size();
    out.resize(base + count + 2);
    char *w = out.data() + base;
    int written = 0;
    for (qsizetype i = 1; written < count; i += 4) {
        const int a = v(i), b = v(i + 1), c = v(i + 2), d = v(i + 3);
        const char bytes[3] = { char((a << 2) | (b >> 4)), char(((b & 15) << 4) | (c >> 2)),
            char(((c & 3) << 6) | d) };
        for (int k = 0; k < 3 && written < count; ++k, ++written)
            *w++ = bytes[k];
    }
    out.resize(base + count);
}

void TMIMEdecoder::DecodeBase64Line(const AnsiString &line, QByteArray &out)
{
    static const auto table = [] {
        std::array<signed char, 256> t;
        t.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    // Decoded straight into the output, which is cut back to what was written.
    const qsizetype base = out.size();
    out.resize(base + line.size() / 4 * 3 + 3);
    char *w = out.data() + base;
    // Whole groups of four alphabet characters, nearly every line, go four at a time; the rest
    // (padding, characters outside the alphabet) byte by byte below.
    const auto *in = reinterpret_cast<const unsigned char *>(line.constData());
    const qsizetype length = line.size();
    qsizetype at = 0;
    for (; at + 4 <= length; at += 4) {
        const int a = table[in[at]], b = table[in[at + 1]], c = table[in[at + 2]],
                  d = table[in[at + 3]];
        if ((a | b | c | d) < 0)
            break;
        *w++ = char((a << 2) | (b >> 4));
        *w++ = char(((b & 15) << 4) | (c >> 2));
        *w++ = char(((c & 3) << 6) | d);
    }
    int g[4];
    int k = 0;
    for (; at < length; ++at) {
        const char c = char(in[at]);
        if (c == '=') {
            if (k == 1 || k == 2) {
                *w++ = char((g[0] << 2) | (k > 1 ? g[1] >> 4 : 0));
            } else if (k == 3) {
                *w++ = char((g[0] << 2) | (g[1] >> 4));
                *w++ = char(((g[1] & 15) << 4) | (g[2] >> 2));
            }
            break;
        }
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0)
            continue;
        g[k++] = v;
        if (k == 4) {
            *w++ = char((g[0] << 2) | (g[1] >> 4));
            *w++ = char(((g[1] & 15) << 4) | (g[2] >> 2));
            *w++ = char(((g[2] & 3) << 6) | g[3]);
            k = 0;
        }
    }
    out.resize(w - out.constData());
}

void TMIMEdecoder::Decode7bitLine(const AnsiString &line, QByteArray &out)
{
    out += line;
    out += "\r\n";
}

void TMIMEdecoder::DecodeOtherLine(const AnsiString &line, QByteArray &out)
{
    // Only the part's own data is written; its header lines stay out of the saved file.
    out += line;
    out += "\r\n";
}

void TMIMEdecoder::decodeLines(TMIMEpart &part, int from, int to)
{
    const AnsiString &enc = part.TransferEncoding;
    qsizetype bytes = 0;
    for (int i = from; i < to; ++i)
        bytes += (*m_lines)[i].size();
    // Room for all of the part at once: no decoding gives more than it reads with the line
    // breaks put back, and base64 gives three bytes for four.
    part.Data.reserve(
        part.Data.size() + (enc == "base64" ? bytes / 4 * 3 + 3 : bytes + 2 * qsizetype(to - from)));
    const auto each = [&](auto decode) {
        for (int i = from; i < to; ++i)
            decode((*m_lines)[i], part.Data);
    };
    if (enc == "quoted-printable")
        each([this](const AnsiString &line, QByteArray &out) { DecodeQuotedPrintableLine(line, out); });
    else if (enc == "x-uuencode")
        each(DecodeUULine);
    else if (enc == "base64")
        each(DecodeBase64Line);
    else if (enc == "7bit")
        each(Decode7bitLine);
    else
        each(DecodeOtherLine);
}

std::unique_ptr<TMIMEpart> TMIMEdecoder::newPart(const StringList &headerLines)
{
    auto part = std::make_unique<TMIMEpart>();
    part->HeaderLines = headerLines;
    part->OutputDir = m_outputDir;
    part->ParseHeaders();
    return part;
}

void TMIMEdecoder::addPart(std::unique_ptr<TMIMEpart> part)
{
    part->Number = ++m_partsSeen;
    m_parts.Add(std::move(part));
}

// Reads the next part at pos (lines are consumed by moving pos; the caller drops them).
// A nested multipart is followed one level deeper; its parts join the flat list.
std::unique_ptr<TMIMEpart> TMIMEdecoder::ParsePart(int &pos, const AnsiString &boundary, int depth, int group)
{
    const AnsiString open = "--" + boundary;
    const int n = m_lines->Count();
    for (;;) {
        bool closing = false;
        while (pos < n && !isBoundaryLine((*m_lines)[pos], open, &closing))
            ++pos;
        if (pos >= n || closing)
            return nullptr;
        if (m_partsSeen >= kMimeMaxParts) {
            m_tooMany = true;
            return nullptr;
        }
        ++pos;
        StringList header;
        while (pos < n) {
            const AnsiString &line = (*m_lines)[pos++];
            header.Add(line);
            if (isBlankLine(line))
                break;
        }
        SetLookupText(header);
        const AnsiString inner = GetParam("boundary=");
        if (!inner.isEmpty()) {
            // Deeper than the limit the nested parts are passed over, and the box says so.
            if (depth < kMimeMaxDepth) {
                const int nested = addGroup(group, GetParam("content-type:"));
                while (auto part = ParsePart(pos, inner, depth + 1, nested))
                    addPart(std::move(part));
            } else {
                m_tooDeep = true;
            }
            continue;
        }
        auto part = newPart(header);
        part->Group = group;
        const int from = pos;
        while (pos < n && !isBoundaryLine((*m_lines)[pos], open))
            ++pos;
        decodeLines(*part, from, pos);
        return part;
    }
}

int TMIMEdecoder::addGroup(int parent, const AnsiString &contentType)
{
    m_groups.push_back({ parent, AnsiLowerCase(Trim(contentType)).startsWith("multipart/alternative") });
    return int(m_groups.size()) - 1;
}

bool TMIMEdecoder::inGroup(int group, int outer) const
{
    // Each group's parent was made before it, so the walk ends.
    for (; group >= 0; group = m_groups[size_t(group)].parent)
        if (group == outer)
            return true;
    return false;
}

void TMIMEdecoder::DecodeMultipart()
{
    m_lookup = TopLookupText();
    const AnsiString boundary = Trim(GetParam("boundary="));
    if (boundary.isEmpty())
        return;
    const int eoh = firstBlankLine(*m_lines);
    if (eoh < 0)
        return;
    int pos = eoh + 1;
    const int top = addGroup(-1, GetParam("content-type:"));
    while (auto part = ParsePart(pos, boundary, 1, top))
        addPart(std::move(part));
    while (m_lines->Count() > eoh + 1)
        m_lines->Delete(m_lines->Count() - 1);
    ChooseBody();
}

void TMIMEdecoder::ChooseBody()
{
    int chosen = -1;
    for (const char *type : { "text/plain", "text/html", "text/" }) {
        for (int i = 0; i < m_parts.Count() && chosen < 0; ++i)
            if (m_parts.ContentType(i).contains(type))
                chosen = i;
        if (chosen >= 0)
            break;
    }
    // The other forms of the body (its html beside its plain text, and whatever they hold) are
    // the body too: the outermost multipart/alternative it is in.
    int excused = -1;
    if (chosen >= 0) {
        const std::unique_ptr<TMIMEpart> body = m_parts.Take(chosen);
        StringList text;
        text.SetText(body->Data);
        for (const AnsiString &line : text)
            m_lines->Add(line);
        for (int g = body->Group; g >= 0; g = m_groups[size_t(g)].parent)
            if (m_groups[size_t(g)].alternative)
                excused = g;
    }
    saveParts(excused);
}

namespace {

// A part without a file name as the box names it: its place, type and size.
AnsiString unnamedPartText(const TMIMEpart &part)
{
    AnsiString type = part.ContentType;
    // Received text: only what prints goes into the box.
    for (char &c : type)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f)
            c = '_';
    if (type.isEmpty())
        type = "no type given";
    const qsizetype size = part.Data.size();
    return "part " + IntToStr(part.Number) + " (" + type + ", " + AnsiString::number(size)
        + (size == 1 ? " byte)" : " bytes)");
}

} // namespace

void TMIMEdecoder::saveParts(int excused)
{
    for (int i = 0; i < m_parts.Count(); ++i) {
        TMIMEpart *part = m_parts.Part(i);
        if (part->FileName.isEmpty()) {
            if (excused < 0 || !inGroup(part->Group, excused))
                m_notSaved.Add(unnamedPartText(*part) + ": it has no file name");
            continue;
        }
        // Parts of one name go on from the last name tried for it, so a message with thousands
        // of parts of one name costs one look per name, not one per name and part.
        int &nextTry = m_nameTries[SafeFileName(part->FileName)];
        AnsiString name, why;
        if (part->SaveToDir(&name, &nextTry, &why))
            m_savedNames.Add(name);
        else
            m_notSaved.Add(SafeFileName(part->FileName) + ": " + why);
    }
    m_parts.Clear();
}

std::unique_ptr<TMIMEpart> TMIMEdecoder::FindEmbeddedPart(int &pos, StringList &kept)
{
    const int n = m_lines->Count();
    int start = pos;
    while (start < n && !(*m_lines)[start].startsWith("Content-Type"))
        ++start;
    if (start >= n)
        return nullptr;
    int blank = start;
    while (blank < n && !isBlankLine((*m_lines)[blank]))
        ++blank;
    // Header lines that run to the end of the text are no block: there is no data.
    if (blank >= n)
        return nullptr;
    for (int i = start; i < blank - 1; ++i) {
        const AnsiString &line = (*m_lines)[i];
        if (!AnsiLowerCase(line).startsWith("content-") && !line.startsWith('\t')
            && !line.startsWith(' '))
            return nullptr;
    }
    for (int i = pos; i < start; ++i)
        kept.Add((*m_lines)[i]);
    StringList header;
    for (int i = start; i < blank; ++i)
        header.Add((*m_lines)[i]);
    auto part = newPart(header);
    int i = blank + 1;
    while (i < n && !isBlankLine((*m_lines)[i]))
        ++i;
    decodeLines(*part, blank + 1, i);
    pos = i;
    return part;
}

void TMIMEdecoder::DecodeSinglePart()
{
    const int eoh = firstBlankLine(*m_lines);
    if (eoh >= 0) {
        StringList kept;
        for (int i = 0; i <= eoh; ++i)
            kept.Add((*m_lines)[i]);
        int pos = eoh + 1;
        while (auto part = FindEmbeddedPart(pos, kept)) {
            if (m_partsSeen >= kMimeMaxParts) {
                m_tooMany = true;
                break;
            }
            addPart(std::move(part));
        }
        for (int i = pos; i < m_lines->Count(); ++i)
            kept.Add((*m_lines)[i]);
        m_lines->Assign(kept);
    }
    TrimEmptyLines(*m_lines);
    saveParts();
    // What the limits on hostile input left unread is said too.
    if (m_tooDeep)
        m_notSaved.Add("parts nested in more than " + IntToStr(kMimeMaxDepth)
            + " multiparts: the decoder doesn't read that deep");
    if (m_tooMany)
        m_notSaved.Add("parts after the first " + IntToStr(kMimeMaxParts)
            + ": the decoder takes no more from one message");
}

bool DecodeMessage(QWidget *owner, StringList *lines, const AnsiString &outputDir,
    StringList *savedNames, StringList *notSaved)
{
    if (!lines)
        return true;
    DecodeHeaderWords(*lines);
    TMIMEdecoder decoder(owner, lines, outputDir);
    decoder.DecodeMultipart();
    decoder.DecodeSinglePart();
    if (savedNames)
        savedNames->AddStrings(decoder.SavedNames());
    if (notSaved)
        notSaved->AddStrings(decoder.NotSaved());
    return true;
}
