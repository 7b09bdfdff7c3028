#include "mimeencs.h"

#include "msgcharsets.h"
#include "msgmans.h"
#include "msgutils.h"
#include "platform/text/boundedfile.h"
#include "platform/text/mimetext.h"
#include "platform/ui/events.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixmaster.h"
#include "shell/utility.h"

#include <QFile>
#include <QFileInfo>
#include <QWidget>
#include <QtEndian>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Bytes per encoded line: 45 raw bytes give 60 base64 characters or one full uuencode line.
constexpr qsizetype kLineBytes = 45;
// Files are read in pieces of whole lines; the event loop runs once per piece.
constexpr qsizetype kReadPiece = kLineBytes * 1456;

bool startsWithText(const AnsiString &line, const char *lowerPrefix)
{
    const qsizetype n = qsizetype(strlen(lowerPrefix));
    return line.size() >= n && AnsiLowerCase(line.left(n)) == lowerPrefix;
}

bool isContinuation(const AnsiString &line)
{
    return !line.isEmpty() && (line[0] == ' ' || line[0] == '\t') && !Trim(line).isEmpty();
}

// What a refused attachment's box says: the file and why. The box wraps its lines itself, so
// no sentence is broken where a line of some other width would end.
AnsiString attachmentRefusedText(const AnsiString &path, const AnsiString &why)
{
    return "The file attachment \"" + path + "\" can't be attached: " + why + ".";
}

// The same, and what an attachment may be.
AnsiString attachmentRefusalText(const AnsiString &path, const AnsiString &why)
{
    return attachmentRefusedText(path, why) + "\n\nAn attachment must be an ordinary file of at most "
        + SizeInWords(kMaxAttachmentBytes) + " (" + BytesInWords(kMaxAttachmentBytes)
        + "): a message is kept as one record of at most 256 MB, and encoding makes a file more "
          "than a third larger.";
}

bool fileExists(const AnsiString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo fi(ResolveTextPath(path).path);
    return fi.exists() && fi.isFile();
}

// Whether the file system holds anything under the name, a symbolic link that leads nowhere or
// round a loop included (which "exists" denies, as it follows the link).
bool nameIsTaken(const AnsiString &path)
{
    struct stat st;
    return !path.isEmpty()
        && ::lstat(QFile::encodeName(ResolveTextPath(path).path).constData(), &st) == 0;
}

// Reads the file in pieces, no further than its size at the open, and hands on its bytes in
// runs of whole 45-byte lines, the last run as long as what is left. False when a read fails.
template <typename Emit> bool readLines(BoundedFile &f, Emit sink)
{
    QByteArray buffer(kReadPiece, Qt::Uninitialized);
    char *const bytes = buffer.data();
    qsizetype held = 0;
    for (;;) {
        const qint64 got = f.Read(bytes + held, kReadPiece - held);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        held += qsizetype(got);
        const qsizetype whole = held / kLineBytes * kLineBytes;
        if (whole)
            sink(bytes, whole);
        std::memmove(bytes, bytes + whole, size_t(held - whole));
        held -= whole;
        msgutil::ProcessEvents();
    }
    if (held)
        sink(bytes, held);
    return true;
}

// The encoded lines of an attachment, written into one area sized for the whole file: each
// line is followed by a NUL byte and added to the list as a string that shares the area, so
// that a large attachment costs one allocation instead of one per line. A string that is
// changed later gets a copy of its own, as any shared string does.
//
// Each line holds one reference to the area. They are taken all at once when the area is made,
// one for every line it has room for, and those not handed to a line are given back at the end:
// counting them one line at a time (an atomic update each, hundreds of thousands for a few
// megabytes) cost more than the encoding itself.
class EncodedLines {
public:
    EncodedLines(StringList &out, qint64 fileSize, qsizetype width)
        : m_out(out)
        , m_width(width)
        , m_promised((std::max<qint64>(fileSize, 0) + kLineBytes - 1) / kLineBytes)
    {
        out.Reserve(int(std::min<qint64>(out.Count() + m_promised + 4, INT_MAX / 2)));
    }
    ~EncodedLines() { giveBackUnused(); }
    EncodedLines(const EncodedLines &) = delete;
    EncodedLines &operator=(const EncodedLines &) = delete;

    // Adds a line of n <= width characters that fill writes.
    template <typename Fill> void add(qsizetype n, Fill fill)
    {
        if (!m_unused)
            newArea();
        char *const at = m_base + m_used;
        fill(at);
        at[n] = 0;
        m_used += n + 1;
        // The line takes over one of the references taken for it (and gives it back itself
        // should adding it fail).
        --m_unused;
        m_out.Add(AnsiString(QByteArray::DataPointer(m_area.data_ptr().d_ptr(), at, n)));
    }

private:
    // Room for the lines the file's size promises (some more for a file that grew while it was
    // read).
    void newArea()
    {
        giveBackUnused();
        m_unused = int(m_promised > 0 ? std::min(m_promised, kMaxAreaLines) : 1024);
        m_promised -= m_unused;
        m_area = QByteArray(qsizetype(m_unused) * (m_width + 1), Qt::Uninitialized);
        m_base = m_area.data(); // before it is shared: written through this pointer from now on
        m_used = 0;
        m_area.data_ptr().d_ptr()->ref_.fetchAndAddOrdered(m_unused);
    }
    // The area itself still holds a reference, so the count never reaches zero here.
    void giveBackUnused()
    {
        if (m_unused)
            m_area.data_ptr().d_ptr()->ref_.fetchAndSubOrdered(m_unused);
        m_unused = 0;
    }
    // Lines per area: keeps an area's reference count far from its limit.
    static constexpr qint64 kMaxAreaLines = qint64(1) << 22;

    StringList &m_out;
    qsizetype m_width;
    qint64 m_promised; // lines of the file's size not yet given room
    QByteArray m_area;
    char *m_base = nullptr;
    qsizetype m_used = 0;
    int m_unused = 0; // references taken for lines not yet added
};

// Writes bytes as six-bit digits of an alphabet, three bytes to four digits. The digits go two
// at a time from a table of all 4096 pairs, and while eight bytes are left to read, six of them
// are taken in one read: about twice the speed of a digit at a time.
class SixBitDigits {
public:
    explicit constexpr SixBitDigits(const char (&alphabet)[65])
    {
        for (int i = 0; i < 4096; ++i) {
            m_pairs[i][0] = alphabet[i >> 6];
            m_pairs[i][1] = alphabet[i & 63];
        }
    }
    char digit(unsigned v) const { return m_pairs[v & 63][1]; }
    // Writes the digits of data[0, n) at w and returns the end. A last group of one or two bytes
    // still gives four digits: with pad, "=" for each missing byte (base64); else the missing
    // bits are zero (uuencode).
    char *encode(const unsigned char *data, qsizetype n, char *w, bool pad) const
    {
        qsizetype i = 0;
        for (; i + 8 <= n; i += 6, w += 8) {
            const quint64 v = qFromBigEndian<quint64>(data + i);
            pair(w, unsigned(v >> 52));
            pair(w + 2, unsigned(v >> 40));
            pair(w + 4, unsigned(v >> 28));
            pair(w + 6, unsigned(v >> 16));
        }
        for (; i + 3 <= n; i += 3, w += 4) {
            const unsigned v = unsigned(data[i]) << 16 | unsigned(data[i + 1]) << 8 | data[i + 2];
            pair(w, v >> 12);
            pair(w + 2, v);
        }
        if (i < n) {
            const bool two = i + 1 < n;
            const unsigned v = unsigned(data[i]) << 16 | (two ? unsigned(data[i + 1]) << 8 : 0);
            pair(w, v >> 12);
            w[2] = pad && !two ? '=' : digit(v >> 6);
            w[3] = pad ? '=' : digit(v);
            w += 4;
        }
        return w;
    }

private:
    void pair(char *w, unsigned v) const { std::memcpy(w, m_pairs[v & 4095], 2); }
    char m_pairs[4096][2] = {};
};

constexpr SixBitDigits kBase64Digits(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
// uuencode's digits are the characters from the blank on, with "`" in place of the blank.
constexpr SixBitDigits kUUDigits(
    "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_");

// Reads the file and adds its encoded lines, one for every 45 bytes: base64, or uuencode with
// the line's byte count as a digit in front. False when a read fails.
bool encodeFileLines(BoundedFile &f, StringList &lines, bool uuencode)
{
    const SixBitDigits &digits = uuencode ? kUUDigits : kBase64Digits;
    const qsizetype lead = uuencode ? 1 : 0;
    EncodedLines out(lines, f.Size(), lead + kLineBytes / 3 * 4);
    return readLines(f, [&](const char *run, qsizetype runLength) {
        for (qsizetype at = 0; at < runLength; at += kLineBytes) {
            const qsizetype n = std::min(kLineBytes, runLength - at);
            // Straight into the line's place (the area closes it with a NUL byte).
            out.add(lead + (n + 2) / 3 * 4, [&](char *w) {
                if (uuencode)
                    *w = digits.digit(unsigned(n));
                digits.encode(
                    reinterpret_cast<const unsigned char *>(run + at), n, w + lead, !uuencode);
            });
        }
    });
}

// Joins the values of the "Attachment:" fields of the header's first block, each followed by
// ";" unless it ends with one; with remove, the fields and their continuation lines leave the
// lines.
AnsiString collectAttachmentValue(StringList &lines, bool remove)
{
    AnsiString value;
    auto addPiece = [&value](const AnsiString &piece) {
        value += piece;
        if (!value.endsWith(';'))
            value += ';';
    };
    int i = 0;
    while (i < lines.Count()) {
        const AnsiString line = lines[i];
        if (Trim(line).isEmpty())
            break;
        if (!startsWithText(line, "attachment: ")) {
            ++i;
            continue;
        }
        remove ? lines.Delete(i) : void(++i);
        addPiece(TrimRight(line.mid(12)).left(1024));
        while (i < lines.Count() && isContinuation(lines[i])) {
            addPiece(Trim(lines[i]));
            remove ? lines.Delete(i) : void(++i);
        }
    }
    return value;
}

// The method of an entry as both modes take it: empty is base64, "uuencode" is x-uuencode, any
// case; "" for a method the encoder does not know.
AnsiString entryMethod(const AnsiString &entry)
{
    AnsiString method = AnsiLowerCase(GetField(1, entry, ',', AnsiString()));
    if (method.isEmpty())
        method = "base64";
    if (method == "uuencode")
        method = "x-uuencode";
    return method == "base64" || method == "x-uuencode" ? method : AnsiString();
}

// Whether bytes are UTF-8, fed piece by piece (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF).
class Utf8Check {
public:
    void feed(const char *p, qsizetype n)
    {
        for (qsizetype i = 0; i < n && m_ok; ++i)
            step(static_cast<unsigned char>(p[i]));
    }
    bool valid() const { return m_ok && m_need == 0; }

private:
    void step(unsigned char c)
    {
        if (m_need) {
            m_ok = c >= m_lo && c <= m_hi;
            m_lo = 0x80;
            m_hi = 0xBF;
            --m_need;
            return;
        }
        if (c < 0x80)
            return;
        if (c >= 0xC2 && c <= 0xDF)
            m_need = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            m_need = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            m_need = 3;
        else
            m_ok = false;
        m_lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        m_hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    }
    bool m_ok = true;
    int m_need = 0;
    unsigned char m_lo = 0x80, m_hi = 0xBF;
};

} // namespace

// The charset a text file's bytes are in: none for ASCII, "utf-8" for valid UTF-8, else the
// 8-bit one the program writes (windows-1252 when a byte 0x80-0x9F occurs, else iso-8859-1).
const char *TMIMEencoder::textCharsetOfFile(const AnsiString &path)
{
    BoundedFile f(ResolveTextPath(path).path);
    if (!f.Open(kMaxAttachmentBytes, nullptr))
        return nullptr;
    Utf8Check utf8;
    const char *charset = nullptr; // the 8-bit charset of the pieces so far, none for ASCII
    QByteArray piece(kReadPiece, Qt::Uninitialized);
    for (;;) {
        const qint64 got = f.Read(piece.data(), kReadPiece);
        if (got <= 0)
            break;
        utf8.feed(piece.constData(), qsizetype(got));
        const std::string_view bytes(piece.constData(), size_t(got));
        if (mimetext::HasEightBit(bytes) && (!charset || std::strcmp(charset, "windows-1252") != 0))
            charset = mimetext::CharsetOf(bytes);
    }
    return !charset ? nullptr : utf8.valid() ? "utf-8" : charset;
}

AnsiString AttachmentUnreadableText(const AnsiString &path)
{
    if (!nameIsTaken(path))
        return AnsiString();
    BoundedFile f(ResolveTextPath(path).path);
    AnsiString why;
    return f.Open(kMaxAttachmentBytes, &why) ? AnsiString() : attachmentRefusalText(path, why);
}

StringList SplitAttachmentValue(const AnsiString &raw)
{
    AnsiString value = msgutil::RemoveChars(raw, "\r\n\t\"");
    while (value.contains(" ;") || value.contains("; ")) {
        value.replace(" ;", ";");
        value.replace("; ", ";");
    }
    StringList entries;
    for (const QByteArray &piece : value.split(';')) {
        const AnsiString entry = Trim(piece);
        if (entry.isEmpty())
            break;
        entries.Add(entry);
    }
    return entries;
}

StringList AttachmentEntries(const StringList &lines)
{
    StringList copy = lines;
    return SplitAttachmentValue(collectAttachmentValue(copy, false));
}

AnsiString AttachmentEntryPath(const AnsiString &entry)
{
    return GetField(0, entry, ',', AnsiString());
}

QString AttachmentNamesTwoFiles(const AnsiString &path)
{
    const TextPath found = ResolveTextPath(path);
    if (found.other.isEmpty())
        return QString();
    return ToQString("Sorry, the attachment's name in your message fits two files:\n\n   ")
        + found.path + ToQString("\n   ") + found.other
        + ToQString("\n\nI can't tell which one you mean, so I won't send either of them.  \n"
                    "Please rename one of the two.");
}

bool HasAttachmentHeader(const StringList &lines)
{
    for (const AnsiString &line : lines) {
        const AnsiString t = AnsiLowerCase(Trim(line));
        if (t.isEmpty())
            return false;
        if (t.startsWith("attachment: "))
            return true;
    }
    return false;
}

bool EncodeAttachments(
    QWidget *owner, StringList *lines, bool inlineParts, TMIMEencodeReport *report)
{
    if (report)
        *report = TMIMEencodeReport();
    if (!lines || !HasAttachmentHeader(*lines)) {
        ShowMessageDlg(owner, "No attachments. Nothing to encode!", mtError, mbOK);
        return true;
    }
    TMIMEencoder encoder(owner, inlineParts, lines);
    const bool ok = encoder.Encode();
    if (report) {
        report->code = encoder.Code();
        report->failedPath = encoder.FailedPath();
    }
    return ok;
}

TMIMEencoder::TMIMEencoder(QWidget *owner, bool inlineParts, StringList *lines)
    : m_inline(inlineParts)
    , m_lines(lines)
    , m_owner(owner)
{
}

TMIMEencoder::~TMIMEencoder() = default;

AnsiString TMIMEencoder::ContentTypeFor(const AnsiString &name)
{
    static const struct {
        const char *exts;
        const char *type;
    } table[] = {
        { ".htm.html", "text/html" },
        { ".txt.log.asc.ini.cmd.rtf", "text/plain" },
        { ".au.snd", "audio/basic" },
        { ".aif", "audio/aiff" },
        { ".gif", "image/gif" },
        { ".jpg.jpeg", "image/jpeg" },
        { ".png", "image/png" },
        { ".avi", "video/avi" },
    };
    const qsizetype dot = name.lastIndexOf('.');
    if (dot >= 0) {
        const AnsiString ext = AnsiLowerCase(name.mid(dot));
        for (const auto &row : table)
            if (AnsiString(row.exts).contains(ext))
                return row.type;
    }
    return "application/octet-stream";
}

AnsiString TMIMEencoder::MakeBoundary()
{
    // The boundary travels with the message: it comes from the strong random source alone, so
    // it tells nothing of the sender's clock, time zone or uptime, and links no two messages.
    // It keeps the shape of the usual digits: twelve of them, "_" and four more.
    AnsiString s;
    s += char('1' + RandomIndex(9));
    for (int i = 1; i < 16; ++i) {
        if (i == 12)
            s += '_';
        s += char('0' + RandomIndex(10));
    }
    return s;
}

bool TMIMEencoder::fail(int code, const AnsiString &path)
{
    m_code = code;
    m_ok = false;
    if (m_failedPath.isEmpty())
        m_failedPath = path;
    return false;
}

// The name goes into quoted header parameters and the uuencode begin line.
bool TMIMEencoder::checkName(const AnsiString &path, const AnsiString &name)
{
    if (name.isEmpty() || name.contains('"') || name.contains('\r') || name.contains('\n'))
        return fail(MIME_REFUSED_NAME, path);
    return true;
}

// The Content-Type and Content-Disposition lines of a file's part. A text file says its
// charset when it holds 8-bit bytes, so that no reader has to guess; a name with 8-bit
// characters is declared (RFC 2231 "filename*", an RFC 2047 "name" for old readers).
void TMIMEencoder::addPartHeaders(const AnsiString &path, const AnsiString &name)
{
    AnsiString type = ContentTypeFor(name);
    if (type.startsWith("text/")) {
        const char *charset = textCharsetOfFile(path);
        if (charset)
            type += AnsiString("; charset=\"") + charset + "\"";
    }
    // A name that the message's text holds as the file system's bytes is UTF-8, and arrives as
    // it reads on disk.
    const char *nameCharset = ResolveTextPath(path).utf8 ? "UTF-8" : nullptr;
    const AnsiString fields[] = { "Content-Type: " + type + "; name=\"" + name + "\"",
        "Content-Disposition: attachment; filename=\"" + name + "\"" };
    for (const AnsiString &field : fields) {
        if (!mimetext::HasEightBit(name.toStdString())) {
            m_lines->Add(field);
            continue;
        }
        const qsizetype colon = field.indexOf(':');
        const std::string encoded = field.left(colon + 2).toStdString()
            + mimetext::EncodeValue(
                field.left(colon).toStdString(), field.mid(colon + 2).toStdString(), nameCharset);
        std::vector<std::string> folded;
        if (!mimetext::FoldEncodedField(encoded, folded))
            folded = { encoded };
        for (const std::string &l : folded)
            m_lines->Add(AnsiString::fromStdString(l));
    }
}

void TMIMEencoder::status(const AnsiString &name)
{
    SendWinMessage(m_owner, WM_STATUSITEM, 0, 0, name);
    SendWinMessage(m_owner, WM_STATUSTEXT, 0, 0, " encoding " + name);
}

QFile *TMIMEencoder::OpenFile(const AnsiString &path)
{
    auto *f = new QFile(ResolveTextPath(path).path);
    if (!f->open(QIODevice::ReadOnly)) {
        delete f;
        return nullptr;
    }
    return f;
}

bool TMIMEencoder::CollectAttachments()
{
    const AnsiString value = collectAttachmentValue(*m_lines, true);
    if (value.isEmpty())
        return false;
    for (const AnsiString &entry : SplitAttachmentValue(value)) {
        const AnsiString path = AttachmentEntryPath(entry);
        const QString twoFiles = AttachmentNamesTwoFiles(path);
        if (!twoFiles.isEmpty()) {
            ShowUnicodeMessageDlg(m_owner, twoFiles, mtError, mbOK);
            return fail(MIME_TWO_FILES, path);
        }
        // Something under the name that can't be read whole (a symbolic link round a loop, a
        // directory) is not missing: it is refused, saying what it is.
        if (!fileExists(path) && nameIsTaken(path)) {
            BoundedFile f(ResolveTextPath(path).path);
            if (!openBounded(f, path))
                return false;
        }
        if (!fileExists(path)) {
            const AnsiString text
                = "The file attachment \"" + path + "\" doesn't exist!\n\nContinue without it?";
            if (ShowMessageDlg(m_owner, text, mtError, mbYesNo, mrNo) != mrYes) {
                m_code = MIME_DECLINED;
                return false;
            }
        }
        (m_inline ? m_inlineEntries : m_multipartEntries).Add(entry);
    }
    return true;
}

// An entry whose method the encoder does not know is refused in both modes: "report,final.txt"
// names the file "report,final.txt", never the file "report" to be sent in some encoding.
bool TMIMEencoder::refuseMethod(const AnsiString &entry)
{
    ShowMessageDlg(m_owner,
        "The encode method, '" + AnsiLowerCase(GetField(1, entry, ',', AnsiString()))
            + "', specified is unknown to me\nIt must be either 'base64' or 'x-uuencode'. "
              "Canceling...",
        mtError, mbOK);
    return fail(MIME_UNKNOWN_METHOD, AttachmentEntryPath(entry));
}

bool TMIMEencoder::Encode()
{
    m_code = MIME_OK;
    m_ok = true;
    if (!CollectAttachments())
        return false;

    for (int i = 0; i < m_lines->Count(); ++i) {
        if ((*m_lines)[i] == "~~") {
            if (i > 0)
                while (m_lines->Count() > i)
                    m_lines->Delete(m_lines->Count() - 1);
            break;
        }
    }

    if (m_inline)
        return m_inlineEntries.IsEmpty() ? true : EncodeInline();
    if (m_multipartEntries.IsEmpty())
        return true;

    m_boundary = "==0000_MIME_Boundary_" + MakeBoundary() + "==";
    DeleteHeader("MIME-Version: ");
    DeleteHeader("Content-Type: ");

    // The MIME lines go before From:, looked for in the header only: a header that ends with a
    // line of blanks must not send the search into the body, where a quoted "From: " line
    // would get the MIME header lines.
    int at = 0;
    for (; at < m_lines->Count(); ++at) {
        const AnsiString &line = (*m_lines)[at];
        if (Trim(line).isEmpty() || startsWithText(line, "from: "))
            break;
    }
    m_lines->Insert(at, "MIME-Version: 1.0");
    m_lines->Insert(at + 1, "Content-Type: multipart/mixed;");
    m_lines->Insert(at + 2, "        boundary=\"" + m_boundary + "\"");

    int eoh = at + 3;
    while (eoh < m_lines->Count() && !Trim((*m_lines)[eoh]).isEmpty())
        ++eoh;
    if (eoh >= m_lines->Count()) {
        // A text without a separator line: the whole text is header and the body is empty.
        m_lines->Add("");
        eoh = m_lines->Count() - 1;
    }
    // The text part is labelled as it stands: its charset, and 8bit once it holds 8-bit bytes;
    // quoted-printable when a line is longer than a message may carry.
    AnsiString body;
    for (int i = eoh + 1; i < m_lines->Count(); ++i)
        body += (*m_lines)[i];
    const std::string text = body.toStdString();
    const AnsiString textType
        = AnsiString("Content-Type: text/plain; charset=\"") + mimetext::CharsetOf(text) + "\"";
    const AnsiString encoding = TextTransferEncoding(*m_lines, eoh + 1, m_lines->Count(), true);
    if (encoding == "quoted-printable")
        EncodeQuotedPrintable(*m_lines, eoh + 1, m_lines->Count());
    const AnsiString transfer = "Content-Transfer-Encoding: " + encoding;
    const char *intro[] = { "This is a multipart MIME message.", "", nullptr, nullptr, nullptr, "" };
    for (int k = 0; k < 6; ++k)
        m_lines->Insert(eoh + 1 + k,
            intro[k] ? AnsiString(intro[k]) : k == 2 ? "--" + m_boundary : k == 3 ? textType : transfer);

    for (const AnsiString &entry : m_multipartEntries) {
        const AnsiString path = AttachmentEntryPath(entry);
        const AnsiString method = entryMethod(entry);
        if (method.isEmpty())
            return refuseMethod(entry);
        if (!fileExists(path))
            continue;
        // The first attachment that cannot be encoded ends the run.
        if (!AddPart(path, method))
            return false;
    }
    SendWinMessage(m_owner, WM_STATUSTEXT, 0, 0, " ok ");
    if (m_code == MIME_OK) {
        m_lines->Add("");
        m_lines->Add("--" + m_boundary + "--");
    }
    return m_ok;
}

void TMIMEencoder::DeleteHeader(const AnsiString &name)
{
    const AnsiString lname = AnsiLowerCase(name);
    for (int i = 0; i < m_lines->Count(); ++i) {
        const AnsiString &line = (*m_lines)[i];
        if (Trim(line).isEmpty())
            return;
        if (AnsiLowerCase(line.left(lname.size())) == lname) {
            m_lines->Delete(i);
            while (i < m_lines->Count() && isContinuation((*m_lines)[i]))
                m_lines->Delete(i);
            return;
        }
    }
}

bool TMIMEencoder::AddPart(const AnsiString &path, const AnsiString &method)
{
    m_ok = true;
    m_code = MIME_OK;
    TrimTrailingEmptyLines(*m_lines);
    m_lines->Add("");
    const AnsiString name = msgutil::FileNamePart(path);
    if (!checkName(path, name))
        return false;
    status(name);
    m_lines->Add("--" + m_boundary);
    addPartHeaders(path, name);
    m_lines->Add("Content-Transfer-Encoding: " + method);
    m_lines->Add("");
    const bool ok = method == "base64" ? Base64EncodeFile(path) : UUEncodeFile(path);
    Delay(10);
    return ok;
}

bool TMIMEencoder::EncodeInline()
{
    m_ok = true;
    m_code = MIME_OK;
    TrimTrailingEmptyLines(*m_lines);
    m_lines->Add("");
    for (const AnsiString &entry : m_inlineEntries) {
        const AnsiString path = AttachmentEntryPath(entry);
        const AnsiString method = entryMethod(entry);
        if (method.isEmpty())
            return refuseMethod(entry);
        if (!fileExists(path))
            continue;
        const bool ok
            = method == "x-uuencode" ? AddInlineUUEncodePart(path) : AddInlineBase64Part(path);
        // The first attachment that cannot be encoded ends the run; a later one that succeeds
        // must not hide it.
        if (!ok)
            return false;
    }
    SendWinMessage(m_owner, WM_STATUSTEXT, 0, 0, " ok ");
    return m_ok;
}

bool TMIMEencoder::addInlinePart(const AnsiString &path, bool uuencode)
{
    const AnsiString name = msgutil::FileNamePart(path);
    if (!checkName(path, name))
        return false;
    status(name);
    addPartHeaders(path, name);
    m_lines->Add(
        uuencode ? "Content-Transfer-Encoding: x-uuencode" : "Content-Transfer-Encoding: base64");
    m_lines->Add("");
    const bool ok = uuencode ? UUEncodeFile(path) : Base64EncodeFile(path);
    m_lines->Add("");
    return ok;
}

bool TMIMEencoder::AddInlineBase64Part(const AnsiString &path)
{
    return addInlinePart(path, false);
}

bool TMIMEencoder::AddInlineUUEncodePart(const AnsiString &path)
{
    return addInlinePart(path, true);
}

bool TMIMEencoder::openBounded(BoundedFile &f, const AnsiString &path)
{
    AnsiString why;
    if (f.Open(kMaxAttachmentBytes, &why))
        return true;
    ShowMessageDlg(m_owner, attachmentRefusalText(path, why), mtError, mbOK);
    return fail(MIME_CANNOT_READ, path);
}

// A file that could not be read, or that changed size while it was read, is refused in a box:
// what was read of it is no copy of it.
bool TMIMEencoder::readWhole(BoundedFile &f, const AnsiString &path, bool readOk)
{
    AnsiString why;
    if (!readOk)
        why = FromQString(f.ErrorString()).toLower();
    else if (f.ReadWhole(&why))
        return true;
    ShowMessageDlg(m_owner, attachmentRefusedText(path, why), mtError, mbOK);
    return fail(MIME_CANNOT_READ, path);
}

bool TMIMEencoder::Base64EncodeFile(const AnsiString &path)
{
    BoundedFile f(ResolveTextPath(path).path);
    if (!openBounded(f, path))
        return false;
    return readWhole(f, path, encodeFileLines(f, *m_lines, false)) && m_ok;
}

bool TMIMEencoder::UUEncodeFile(const AnsiString &path)
{
    BoundedFile f(ResolveTextPath(path).path);
    if (!openBounded(f, path))
        return false;
    m_lines->Add("begin 666 " + msgutil::FileNamePart(path));
    if (!readWhole(f, path, encodeFileLines(f, *m_lines, true)))
        return false;
    m_lines->Add("`");
    m_lines->Add("end");
    return m_ok;
}
