#include "message/msgcharsets.h"

#include "message/msgmans.h"
#include "platform/mixlib/mixinternal.h"
#include "platform/text/mimetext.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Field
{
    int first = 0, count = 0; // lines of the field
    AnsiString name;          // with its colon
    AnsiString value;         // unfolded, trimmed
    bool eightBit = false;
    bool longLine = false;
};

// The fields of the header block (the pasted "##" block included), in order.
QList<Field> HeaderFields(const StringList &lines, int eoh)
{
    QList<Field> fields;
    for (int i = 0; i < eoh; ++i) {
        const AnsiString &line = lines[i];
        const bool continuation = !MsgIsBlankLine(line) && (line[0] == ' ' || line[0] == '\t');
        if (continuation && !fields.isEmpty() && fields.last().first + fields.last().count == i) {
            Field &f = fields.last();
            f.value += line;
            ++f.count;
            f.longLine = f.longLine || line.size() > qsizetype(mimetext::kMaxLine);
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (continuation || colon <= 0 || line == "##")
            continue;
        Field f;
        f.first = i;
        f.count = 1;
        f.name = line.left(colon + 1);
        f.value = line.mid(colon + 1);
        f.longLine = line.size() > qsizetype(mimetext::kMaxLine);
        fields.append(f);
    }
    for (Field &f : fields) {
        f.eightBit = mimetext::HasEightBit(f.value.toStdString());
        f.value = Trim(f.value);
    }
    return fields;
}

std::string Encoded(const Field &f)
{
    const std::string name = f.name.toStdString();
    return name + " " + mimetext::EncodeValue(name.substr(0, name.size() - 1), f.value.toStdString());
}

// Quoted-printable (RFC 2045) of one line, soft line breaks keeping each at most 76 characters.
void QuotedPrintable(const AnsiString &line, StringList &out)
{
    static const char hex[] = "0123456789ABCDEF";
    AnsiString cur;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const uchar c = uchar(line[i]);
        const bool last = i + 1 == line.size();
        AnsiString t;
        if (c == '=' || c >= 0x7F || (c < 0x20 && c != '\t') || ((c == ' ' || c == '\t') && last))
            t = AnsiString("=") + hex[c >> 4] + hex[c & 15];
        else
            t = AnsiString(1, char(c));
        if (cur.size() + t.size() > 75) {
            out.Add(cur + "=");
            cur.clear();
        }
        cur += t;
    }
    out.Add(cur);
}

bool StartsWithName(const AnsiString &line, const char *name)
{
    const qsizetype n = qsizetype(strlen(name));
    return line.size() >= n && AnsiSameText(line.left(n), name);
}

// The unfolded value of the first field of that name among lines from..to-1, and its line.
AnsiString FieldValue(const StringList &lines, int from, int to, const char *name, int *at = nullptr)
{
    for (int i = from; i < to; ++i) {
        if (!StartsWithName(lines[i], name))
            continue;
        AnsiString v = lines[i].mid(qsizetype(strlen(name)));
        for (int k = i + 1; k < to && !lines[k].isEmpty() && (lines[k][0] == ' ' || lines[k][0] == '\t'); ++k)
            v += lines[k];
        if (at)
            *at = i;
        return Trim(v);
    }
    if (at)
        *at = -1;
    return AnsiString();
}

// The value of a parameter ("boundary") of a Content-Type value, quotes undone; "" when absent.
AnsiString ParameterValue(const AnsiString &value, const char *name)
{
    const AnsiString lower = AnsiLowerCase(value);
    const AnsiString key = AnsiString(name) + "=";
    for (qsizetype at = lower.indexOf(key); at >= 0; at = lower.indexOf(key, at + 1)) {
        if (at > 0 && lower[at - 1] != ';' && lower[at - 1] != ' ' && lower[at - 1] != '\t')
            continue;
        AnsiString v = value.mid(at + key.size());
        if (v.startsWith('"'))
            return v.mid(1, v.indexOf('"', 1) - 1);
        const qsizetype end = v.indexOf(';');
        return Trim(end < 0 ? v : v.left(end));
    }
    return AnsiString();
}

int HeaderEnd(const StringList &lines, int from, int to)
{
    int i = from;
    while (i < to && !MsgIsBlankLine(lines[i]))
        ++i;
    return i;
}

// Makes one MIME entity (header at from, ending before to) fit a server that takes 7-bit data
// only: its 8-bit or over-long text quoted-printable, the parts of a multipart one by one.
// Returns the change in the number of lines.
int SevenBitEntity(StringList &lines, int from, int to, int eoh, bool top)
{
    const AnsiString type = FieldValue(lines, from, eoh, "Content-Type:");
    const AnsiString lowerType = AnsiLowerCase(type);
    int delta = 0;
    if (lowerType.startsWith("multipart/")) {
        const AnsiString boundary = ParameterValue(type, "boundary");
        if (boundary.isEmpty())
            return 0;
        const AnsiString open = "--" + boundary;
        int partStart = -1;
        for (int i = eoh + 1; i < to + delta; ++i) {
            const AnsiString line = TrimRight(lines[i]);
            if (line != open && line != open + "--")
                continue;
            if (partStart >= 0) {
                const int change = SevenBitEntity(lines, partStart, i, HeaderEnd(lines, partStart, i), false);
                delta += change;
                i += change;
            }
            if (line != open)
                break;
            partStart = i + 1;
        }
        return delta;
    }
    if (lowerType.startsWith("message/"))
        return 0;
    int cteAt = -1;
    const AnsiString cte = AnsiLowerCase(FieldValue(lines, from, eoh, "Content-Transfer-Encoding:", &cteAt));
    if (cte == "base64" || cte == "quoted-printable" || cte == "x-uuencode")
        return 0;
    if (TextTransferEncoding(lines, eoh + 1, to, false) == "7bit")
        return 0;
    delta += EncodeQuotedPrintable(lines, eoh + 1, to) - to;
    StringList fields;
    if (top && type.isEmpty()) {
        AnsiString body;
        for (int i = eoh + 1; i < to + delta; ++i)
            body += lines[i];
        if (FieldValue(lines, from, eoh, "MIME-Version:").isEmpty())
            fields.Add("MIME-Version: 1.0");
        fields.Add(AnsiString("Content-Type: text/plain; charset=") + mimetext::CharsetOf(body.toStdString()));
    }
    fields.Add("Content-Transfer-Encoding: quoted-printable");
    int at = eoh;
    if (cteAt >= 0) {
        at = cteAt;
        do {
            lines.Delete(at);
            --delta;
        } while (at < lines.Count() && !lines[at].isEmpty() && (lines[at][0] == ' ' || lines[at][0] == '\t'));
    }
    for (int n = 0; n < fields.Count(); ++n)
        lines.Insert(at + n, fields[n]);
    return delta + fields.Count();
}

} // namespace

AnsiString TextTransferEncoding(const StringList &lines, int from, int to, bool eightBitAllowed)
{
    bool eightBit = false;
    for (int i = from; i < to; ++i) {
        if (lines[i].size() > qsizetype(mimetext::kMaxLine))
            return "quoted-printable";
        eightBit = eightBit || mimetext::HasEightBit(lines[i].toStdString());
    }
    return !eightBit ? "7bit" : eightBitAllowed ? "8bit" : "quoted-printable";
}

int EncodeQuotedPrintable(StringList &lines, int from, int to)
{
    StringList encoded;
    for (int i = from; i < to; ++i)
        QuotedPrintable(lines[i], encoded);
    for (int i = from; i < to; ++i)
        lines.Delete(from);
    for (int n = 0; n < encoded.Count(); ++n)
        lines.Insert(from + n, encoded[n]);
    return from + encoded.Count();
}

void DeclareOutgoingText(StringList &lines)
{
    int eoh = MsgEndOfHeader(lines);
    const QList<Field> fields = HeaderFields(lines, eoh);
    bool hasType = false, hasVersion = false;
    // From the last field up, so the line numbers of those before stay true.
    for (qsizetype k = fields.size() - 1; k >= 0; --k) {
        const Field &f = fields[k];
        hasType = hasType || AnsiSameText(f.name, "Content-Type:");
        hasVersion = hasVersion || AnsiSameText(f.name, "MIME-Version:");
        if (!f.eightBit && !f.longLine)
            continue;
        std::vector<std::string> folded;
        const std::string field = Encoded(f);
        // Lines with encoded words within 76 characters where the text allows.
        if (!(f.eightBit ? mimetext::FoldEncodedField(field, folded)
                         : mimetext::FoldField(field, mimetext::kMaxLine, folded)))
            continue; // refused at Queue; a field from elsewhere is left for the server to judge
        for (int n = 0; n < f.count; ++n)
            lines.Delete(f.first);
        for (size_t n = 0; n < folded.size(); ++n)
            lines.Insert(f.first + int(n), AnsiString::fromStdString(folded[n]));
        eoh += int(folded.size()) - f.count;
    }

    if (hasType)
        return;
    const int bodyStart = eoh + 1;
    const AnsiString transfer = TextTransferEncoding(lines, bodyStart, lines.Count(), true);
    // ASCII within the line limit stays byte for byte as typed.
    if (transfer == "7bit")
        return;
    AnsiString body;
    for (int i = bodyStart; i < lines.Count(); ++i)
        body += lines[i];
    if (eoh >= lines.Count())
        lines.Add(AnsiString());
    StringList mime;
    if (!hasVersion)
        mime.Add("MIME-Version: 1.0");
    mime.Add(AnsiString("Content-Type: text/plain; charset=") + mimetext::CharsetOf(body.toStdString()));
    mime.Add("Content-Transfer-Encoding: " + transfer);
    for (int n = 0; n < mime.Count(); ++n)
        lines.Insert(eoh + n, mime[n]);
    if (transfer == "quoted-printable")
        EncodeQuotedPrintable(lines, eoh + mime.Count() + 1, lines.Count());
}

void MakeSevenBit(StringList &lines)
{
    const int eoh = MsgEndOfHeader(lines);
    if (eoh < lines.Count())
        SevenBitEntity(lines, 0, lines.Count(), eoh, true);
}

AnsiString UnfoldableHeaderField(const StringList &lines)
{
    for (const Field &f : HeaderFields(lines, MsgEndOfHeader(lines))) {
        // File paths for the encoder: they never leave as a header.
        if (AnsiSameText(f.name, "Attachment:"))
            continue;
        std::vector<std::string> folded;
        if (!mimetext::FoldField(Encoded(f), mimetext::kMaxLine, folded))
            return f.name;
    }
    return AnsiString();
}

AnsiString OverlongAtExitField(const StringList &lines, int *length, bool toAsDestinations)
{
    // Fields that never leave as a header line: this program's own (taken out before the
    // packets are made, or turned into other fields), and the sender and blind copies (the
    // packet maker removes them). The recipients count: pasted, they are a field of the block,
    // and as the packet's destinations the exit writes them as its To: field.
    static const char *const kStay[] = {"Attachment:", "Chain:", "Host:", "Fcc:", "Sign-On:", "Proxy:",
        "Pgp:", "PgpBtn:", "Post:", "Nym:", "From:", "Bcc:"};
    const QList<Field> fields = HeaderFields(lines, MsgEndOfHeader(lines));
    // Recipients that travel as the packet's destinations (entries of at most 80 characters)
    // come out on the exit's one To: line, the entries of every To: field joined by "," alone.
    size_t toLine = 0;
    bool toPacked = toAsDestinations;
    if (toAsDestinations) {
        std::vector<std::string> entries;
        for (const Field &f : fields) {
            if (!AnsiSameText(f.name, "To:") || f.value.isEmpty())
                continue;
            std::string error;
            const std::string value = Encoded(f).substr(f.name.size() + 1);
            if (!mixlib::PackDestinations(value, entries, error))
                toPacked = false; // the packet maker refuses it, saying why
        }
        toLine = std::string("To: ").size();
        for (size_t i = 0; i < entries.size(); ++i)
            toLine += entries[i].size() + (i == 0 ? 0 : 1);
    }
    for (const Field &f : fields) {
        if (std::any_of(std::begin(kStay), std::end(kStay), [&f](const char *n) { return AnsiSameText(f.name, n); }))
            continue;
        // An exit joins the folded lines of a field into one, in the header and in the pasted
        // block alike: the field's whole length, as encoded for the trip, is the line's.
        const bool destinations = toPacked && AnsiSameText(f.name, "To:");
        const size_t whole = destinations ? toLine : Encoded(f).size();
        if (whole > mimetext::kMaxLine) {
            if (length)
                *length = int(whole);
            return f.name;
        }
    }
    if (length)
        *length = 0;
    return AnsiString();
}
