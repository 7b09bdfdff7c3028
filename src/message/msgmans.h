#pragma once

// The message model: a short-lived view over a message held as a list of 8-bit lines (header
// lines, one separator line, the body). It keeps no copy and no state of its own; every call
// scans the caller's list afresh, so the caller may change the list between two calls.

#include "platform/text/addresslist.h"
#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDateTime>

#include <functional>

// One clock for the time-dependent texts of messages that stay on this machine (index keys), so
// tests can fix the time. Unset, it is the system's local time.
namespace MsgClock {
QDateTime Now();
// nullptr restores the system clock.
void SetNow(std::function<QDateTime()> now);
// Forgets the last index-key time stamp handed out (tests only).
void ResetKeyStamps();
} // namespace MsgClock

class TMsgHeader {
public:
    explicit TMsgHeader(StringList *lines)
        : Lines(lines)
    {
    }
    AnsiString Line(int i) const;
    int EOH() const;

private:
    StringList *Lines;
};

class TMsgBody {
public:
    explicit TMsgBody(StringList *lines)
        : Lines(lines)
    {
    }
    int Start() const;
    int Count() const;
    AnsiString Line(int i) const;
    void Delete(int i);
    int Size() const;

private:
    StringList *Lines;
};

class TMsgManager {
public:
    // Without lines the object still answers IsValidAddress and IsValidHost.
    explicit TMsgManager(StringList *lines = nullptr);
    ~TMsgManager();
    TMsgManager(const TMsgManager &) = delete;
    TMsgManager &operator=(const TMsgManager &) = delete;

    TMsgHeader *Header() const { return m_header; }
    TMsgBody *Body() const { return m_body; }

    // Header queries and edits; every scan covers the header block only.
    int EOH() const;
    int BodyStart() const;
    bool HasHeader(const AnsiString &name) const;
    int FindHeader(const AnsiString &name) const;
    int IndexOfHeader(const AnsiString &name) const { return FindHeader(name); }
    bool HasPastedHeaders() const;
    AnsiString GetHeader(const AnsiString &name) const;
    // The value of every field of the name, in line order (GetHeader gives the first only).
    int GetFieldValues(const AnsiString &name, StringList &list) const;
    int DeleteHeader(const AnsiString &name);
    void AddHeader(const AnsiString &line);
    int HeaderFieldEnd(const AnsiString &name) const;
    int GetHeaderNames(StringList &list) const;
    void InsertLine(int index, const AnsiString &text);
    AnsiString PopFirstField();
    int GetHeaderValues(const AnsiString &names, StringList &list) const;

    // Single values.
    AnsiString GetSubject() const;
    AnsiString GetFrom() const;
    AnsiString GetTo() const;
    AnsiString GetHost() const;
    AnsiString GetNewsgroups() const;
    bool IsPost() const;
    int GetAttachments(StringList &list) const;

    // Addresses. Every address list is read by the one reader of address lists: what is
    // counted, checked, handed to the server and written in the header is one list.
    // The address of the first entry of text that is an e-mail address.
    static AnsiString ExtractAddress(const AnsiString &text);
    // Every field of the name read as one list.
    addresslist::List ReadAddressList(const AnsiString &name) const;
    // The addresses of the name's fields not yet in list (compared without case).
    int AddAddresses(const AnsiString &name, StringList &list) const;
    // The addresses of To:, Cc: and Bcc:, each once: the envelope's recipients.
    int GetRecipients(StringList &list) const;
    AnsiString FirstRecipient() const;
    // The entries of the name's fields as written (display names kept), added to list.
    int SplitRecipients(const AnsiString &name, StringList &list) const;
    // The entries of To:, Cc: and Bcc:, as many as the exit will count.
    int GetRecipientEntries(StringList &list) const;
    // The entries of To:, Cc: and Bcc: that are no e-mail address.
    int GetBadRecipientEntries(StringList &list) const;
    // Makes To: and Cc: one field each, where the first stood, as the header that leaves holds
    // them; true when the lines changed.
    bool JoinRecipientFields();
    static bool IsValidAddress(const AnsiString &text);
    static bool IsValidHost(const AnsiString &text);

    // Derived texts.
    AnsiString MakeIndexKey() const;
    int TextLength() const;
    AnsiString GetReferences(bool forChain) const;
    AnsiString ReplyReferences() const;
    AnsiString ReplyHeader(const AnsiString &field) const;
    AnsiString SingleLineHeader(const AnsiString &name) const;
    void WrapBody(int width, const AnsiString &quotePrefix);
    void CutAtTildes();
    long long EstimateSize() const;

private:
    TMsgBody *m_body;
    TMsgHeader *m_header;
    StringList *Lines;
};

// Appends text to out as lines of at most width characters, breaking after the last blank or
// hyphen within the width (width 1..15 counts as 16; below 1 the text stays whole).
void WrapLine(const AnsiString &text, StringList &out, int width);

// End of header of a line list (shared with the MIME units).
int MsgEndOfHeader(const StringList &lines);
bool MsgIsBlankLine(const AnsiString &line);

// The separator of index key fields, and the bytes an index key never takes from its texts.
constexpr char IndexKeySeparator = char(0x87);

class TVNDB;
// Files the message in mailbox under the index key the message model makes for it.
bool StoreMailboxMessage(TVNDB *db, const AnsiString &mailbox, const StringList &lines);
