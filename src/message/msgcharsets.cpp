#include "message/msgcharsets.h"

#include "message/msgmans.h"
#include "platform/text/mimetext.h"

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

} // namespace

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
        if (!mimetext::FoldField(Encoded(f), mimetext::kMaxLine, folded))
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
    bool eightBit = false, longLine = false;
    AnsiString body;
    for (int i = bodyStart; i < lines.Count(); ++i) {
        eightBit = eightBit || mimetext::HasEightBit(lines[i].toStdString());
        longLine = longLine || lines[i].size() > qsizetype(mimetext::kMaxLine);
        body += lines[i];
    }
    if (!eightBit)
        return;
    if (eoh >= lines.Count())
        lines.Add(AnsiString());
    StringList mime;
    if (!hasVersion)
        mime.Add("MIME-Version: 1.0");
    mime.Add(AnsiString("Content-Type: text/plain; charset=") + mimetext::CharsetOf(body.toStdString()));
    mime.Add(AnsiString("Content-Transfer-Encoding: ") + (longLine ? "quoted-printable" : "8bit"));
    for (int n = 0; n < mime.Count(); ++n)
        lines.Insert(eoh + n, mime[n]);
    if (!longLine)
        return;
    const int from = eoh + mime.Count() + 1;
    StringList encoded;
    for (int i = from; i < lines.Count(); ++i)
        QuotedPrintable(lines[i], encoded);
    while (lines.Count() > from)
        lines.Delete(lines.Count() - 1);
    for (const AnsiString &l : encoded)
        lines.Add(l);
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
