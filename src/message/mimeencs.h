#pragma once

// MIME encoder: turns the files named by a message's "Attachment:" pseudo-header into MIME parts,
// in place in the caller's line list. Multipart mode makes a multipart/mixed message (the body as
// its first part); inline mode appends bare part blocks after the body (for the PGP step).

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

class BoundedFile;
class QFile;
class QWidget;

// Status codes of a run.
constexpr int MIME_OK = 0;
constexpr int MIME_DECLINED = -3; // the user would not go on without a missing file
constexpr int MIME_UNKNOWN_METHOD = -4; // encoding method not base64 or x-uuencode
constexpr int MIME_CANNOT_READ = -101; // a file could not be opened or read
constexpr int MIME_REFUSED_NAME = -102; // a file name that cannot stand in a MIME header
constexpr int MIME_TWO_FILES = -103; // an attachment's name reads as the names of two files

// The largest file that can be attached: its encoded lines (62 bytes in the message for every
// 45 of the file) must fit one record of the database, 256 MB.
constexpr qint64 kMaxAttachmentBytes = (qint64(256) << 20) / 62 * 45;

// What a run ended with: its code and, when it stopped at an attachment, that attachment's path.
struct TMIMEencodeReport {
    int code = MIME_OK;
    AnsiString failedPath;
};

// True when a header line, trimmed and lower-cased, begins with "attachment: ".
bool HasAttachmentHeader(const StringList &lines);

// The entries of an "Attachment:" value as the encoder reads them ("path" or "path,method"):
// CR, LF, TAB and double quotes removed, blanks around ";" dropped, split at ";", each piece
// trimmed, up to the first empty piece.
StringList SplitAttachmentValue(const AnsiString &value);

// The entries of the message's "Attachment:" fields (those of the header up to its first blank
// line, which are the ones the encoder reads), without changing the lines.
StringList AttachmentEntries(const StringList &lines);

// When the file an attachment names can't be read whole (it isn't an ordinary file, its size
// can't be known, it is larger than kMaxAttachmentBytes, or it is a symbolic link that leads
// nowhere or round a loop), the text of the box that refuses it, naming the file and why; else
// "" (for a name under which nothing is, too: a missing file is asked about when it is sent).
AnsiString AttachmentUnreadableText(const AnsiString &path);

// The path of an entry: the text before its first ",".
AnsiString AttachmentEntryPath(const AnsiString &entry);

// An attachment's path read as cp1252 and as UTF-8 may name two existing files (see
// ResolveTextPath); then the text that says so, naming both, else "".
QString AttachmentNamesTwoFiles(const AnsiString &path);

// Encodes the attachments in place. True: the text holds the encoded form (or there was
// nothing to encode). False: the run stopped; the text may be partly changed. Progress goes to
// the owner as WM_STATUSITEM (the name of the file about to be encoded) and WM_STATUSTEXT
// (" encoding " + name, and " ok " at the end), sent at once.
bool EncodeAttachments(
    QWidget *owner, StringList *lines, bool inlineParts, TMIMEencodeReport *report = nullptr);

class TMIMEencoder {
public:
    TMIMEencoder(QWidget *owner, bool inlineParts, StringList *lines);
    ~TMIMEencoder();
    TMIMEencoder(const TMIMEencoder &) = delete;
    TMIMEencoder &operator=(const TMIMEencoder &) = delete;

    bool Encode();

    int Code() const { return m_code; }
    const AnsiString &FailedPath() const { return m_failedPath; }
    const AnsiString &Boundary() const { return m_boundary; }
    const StringList &InlineEntries() const { return m_inlineEntries; }
    const StringList &MultipartEntries() const { return m_multipartEntries; }

    static AnsiString ContentTypeFor(const AnsiString &name);
    // The digits of a boundary: sixteen random digits from the strong random source, written
    // as twelve, "_" and four.
    static AnsiString MakeBoundary();

    bool CollectAttachments();
    bool EncodeInline();
    void DeleteHeader(const AnsiString &name);
    bool AddPart(const AnsiString &path, const AnsiString &method);
    bool AddInlineBase64Part(const AnsiString &path);
    bool AddInlineUUEncodePart(const AnsiString &path);
    bool Base64EncodeFile(const AnsiString &path);
    bool UUEncodeFile(const AnsiString &path);
    QFile *OpenFile(const AnsiString &path);

private:
    bool fail(int code, const AnsiString &path);
    // Opens an attachment for its data; a file that can't be read whole is refused in a box.
    bool openBounded(BoundedFile &f, const AnsiString &path);
    bool readWhole(BoundedFile &f, const AnsiString &path, bool readOk);
    bool checkName(const AnsiString &path, const AnsiString &name);
    bool refuseMethod(const AnsiString &entry);
    void status(const AnsiString &name);
    void addPartHeaders(const AnsiString &path, const AnsiString &name);
    const char *textCharsetOfFile(const AnsiString &path);
    bool addInlinePart(const AnsiString &path, bool uuencode);

    int m_code = MIME_OK;
    bool m_ok = true;
    bool m_inline;
    StringList *m_lines;
    StringList m_inlineEntries;
    StringList m_multipartEntries;
    AnsiString m_boundary;
    QWidget *m_owner;
    AnsiString m_failedPath;
};
