/*
 * Works on a message kept as a list of lines: header fields, a blank separator, then the body.
 * MsgEndOfHeader decides where the header stops, and the views and most lookups of TMsgManager ask
 * it anew on each call, so edits need no bookkeeping, but an index taken before an insertion or
 * deletion may be stale after it. Field lookups feed the address lists, which in turn feed
 * recipient checks, reply fields and the queue key. The manager edits the line list it was given
 * in place and doesn't own it. Clock override and last key stamp are shared by the whole process.
 */
#include "msgmans.h"
#include "msgutils.h"
#include "platform/text/mimetext.h"
#include "shell/utility.h"
#include "store/vndbs.h"

#include <QFileInfo>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// Clock

namespace {
// Held in a function-local static, so it exists from the first call on, whatever the order in
// which other static objects are built.
std::function<QDateTime()> &nowOverride()
{
    static std::function<QDateTime()> f;
    return f;
}
QDateTime &lastKeyStamp()
{
    static QDateTime t;
    return t;
}
} // namespace

QDateTime MsgClock::Now()
{
    // An empty function counts as no override, so SetNow with an empty one brings the system clock
    // back.
    if (nowOverride())
        return nowOverride()();
    return QDateTime::currentDateTime();
}

void MsgClock::SetNow(std::function<QDateTime()> now)
{
    nowOverride() = std::move(now);
}
void MsgClock::ResetKeyStamps()
{
    // An invalid stamp switches off the comparison in MakeIndexKey, so the next key takes the
    // clock's time as it is, even if that is earlier than keys already made.
    lastKeyStamp() = QDateTime();
}

// ---------------------------------------------------------------------------------------------
// Line helpers

namespace {

bool isBlankChar(char c)
{
    // The cast matters: where char is signed, bytes from 0x80 up are negative and would otherwise
    // pass as blanks, so a line of 8-bit text could be taken for the separator.
    return static_cast<unsigned char>(c) <= 0x20;
}

bool startsWithBlankOrTab(const AnsiString &line)
{
    return !line.isEmpty() && (line[0] == ' ' || line[0] == '\t');
}

// A line that continues the field above it. A line of blanks only is the header's separator by
// the end-of-header rule, so it never continues a field: a field edit must not swallow the
// separator and join the body to the header.
bool isContinuation(const AnsiString &line)
{
    return startsWithBlankOrTab(line) && !Trim(line).isEmpty();
}

// Lookup at the first column, case ignored. The name must come lower-cased and with its colon,
// since this is a prefix test: "to" would match "Topic:" too. An empty name is refused because it
// would match whatever line came first.
bool exactMatch(const AnsiString &line, const AnsiString &lowerName)
{
    if (lowerName.isEmpty())
        return false;
    return AnsiLowerCase(line.left(lowerName.size())) == lowerName;
}

// Looser than exactMatch: leading blanks are trimmed first, so an indented or continuation line
// that begins with the name matches as well. HasHeader can therefore say true where FindHeader
// gives -1.
bool trimmedMatch(const AnsiString &line, const AnsiString &lowerName)
{
    if (lowerName.isEmpty())
        return false;
    return AnsiLowerCase(Trim(line)).startsWith(lowerName);
}

// Message ids folded one per line, later lines beginning with a blank.
AnsiString foldIds(const AnsiString &refs)
{
    // Existing folds and blanks go first, so ids come out evenly however they were written: "<a@x>
    // <b@x>" becomes "<a@x><b@x>", then "<a@x>", CR LF, " <b@x>".
    AnsiString v = msgutil::RemoveChars(refs, "\t\r\n ");
    return v.replace("><", ">\r\n <");
}

} // namespace

bool MsgIsBlankLine(const AnsiString &line)
{
    for (char c : line)
        if (!isBlankChar(c))
            return false;
    return true;
}

// Returns the index of the separator, or the number of lines when there is none. A blank line
// directly followed by "##" doesn't end the header, so a pasted block counts as part of it: for
// "To: a", "", "##", "X: 1", "", "text" the blank at 1 is passed over and the result is 4. The
// body then starts at 5.
int MsgEndOfHeader(const StringList &lines)
{
    const int n = lines.Count();
    int i = 0;
    while (i < n) {
        if (!MsgIsBlankLine(lines[i])) {
            ++i;
            continue;
        }
        // A blank last line is the separator; testing it here also keeps the look at the following
        // line within the list.
        if (i == n - 1)
            return i;
        if (lines[i + 1] == "##") {
            ++i;
            continue;
        }
        return i;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Views

AnsiString TMsgHeader::Line(int i) const
{
    return (i >= 0 && i < Lines->Count()) ? (*Lines)[i] : AnsiString();
}

int TMsgHeader::EOH() const
{
    return MsgEndOfHeader(*Lines);
}

int TMsgBody::Start() const
{
    return MsgEndOfHeader(*Lines) + 1;
}

int TMsgBody::Count() const
{
    // Gives 0 when the separator is the last line and -1 when there is no separator, because
    // Start() then lies one past the end of the list.
    return Lines->Count() - Start();
}

AnsiString TMsgBody::Line(int i) const
{
    const int k = Start() + i;
    return (i >= 0 && k < Lines->Count()) ? (*Lines)[k] : AnsiString();
}

void TMsgBody::Delete(int i)
{
    const int k = Start() + i;
    if (i >= 0 && k < Lines->Count())
        Lines->Delete(k);
}

int TMsgBody::Size() const
{
    int size = 0;
    // The 2 stands for the CR LF that ends each line in the sent text; TextLength counts the same
    // way over the whole message.
    for (int i = Start(); i < Lines->Count(); ++i)
        size += int((*Lines)[i].size()) + 2;
    return size;
}

// ---------------------------------------------------------------------------------------------
// TMsgManager

TMsgManager::TMsgManager(StringList *lines)
    : m_body(new TMsgBody(lines))
    , m_header(new TMsgHeader(lines))
    , Lines(lines)
{
}

TMsgManager::~TMsgManager()
{
    // The two views are the manager's own; the line list stays with whoever passed it in.
    delete m_body;
    delete m_header;
}

int TMsgManager::EOH() const
{
    return Lines ? MsgEndOfHeader(*Lines) : 0;
}

int TMsgManager::BodyStart() const
{
    return EOH() + 1;
}

bool TMsgManager::HasHeader(const AnsiString &name) const
{
    if (!Lines)
        return false;
    const AnsiString lname = AnsiLowerCase(name);
    const int eoh = EOH();
    for (int i = 0; i < eoh; ++i)
        if (trimmedMatch((*Lines)[i], lname))
            return true;
    return false;
}

int TMsgManager::FindHeader(const AnsiString &name) const
{
    // Answering -1 without a list is what lets GetHeader, DeleteHeader and HeaderFieldEnd use
    // Lines with no check of their own.
    if (!Lines)
        return -1;
    const AnsiString lname = AnsiLowerCase(name);
    const int eoh = EOH();
    for (int i = 0; i < eoh; ++i)
        if (exactMatch((*Lines)[i], lname))
            return i;
    return -1;
}

bool TMsgManager::HasPastedHeaders() const
{
    return FindHeader("##") >= 0;
}

namespace {

// The value of the field whose first line is line i: its lines joined by CR LF, after the colon,
// trimmed.
AnsiString fieldValueAt(const StringList &lines, int i)
{
    AnsiString text = lines[i];
    // No header limit is needed here: a blank line isn't a continuation, so the loop stops at the
    // separator by itself.
    for (int j = i + 1; j < lines.Count() && isContinuation(lines[j]); ++j) {
        text += "\r\n";
        text += lines[j];
    }
    // The first colon ends the name, so "Subject: Re: x" gives "Re: x". A line without one, such
    // as "##", gives an empty value.
    const qsizetype colon = text.indexOf(':');
    return Trim(colon < 0 ? AnsiString() : text.mid(colon + 1));
}

} // namespace

AnsiString TMsgManager::GetHeader(const AnsiString &name) const
{
    const int i = FindHeader(name);
    return i < 0 ? AnsiString() : fieldValueAt(*Lines, i);
}

int TMsgManager::GetFieldValues(const AnsiString &name, StringList &list) const
{
    list.Clear();
    if (!Lines)
        return 0;
    // Two fields with the same value must both be reported, so the list may not drop equal
    // entries.
    list.SetDuplicates(StringList::Duplicates::Accept);
    const AnsiString lname = AnsiLowerCase(name);
    const int eoh = EOH();
    for (int i = 0; i < eoh; ++i) {
        if (exactMatch((*Lines)[i], lname))
            list.Add(fieldValueAt(*Lines, i));
    }
    return list.Count();
}

// Removes the first field of that name with its continuation lines and returns the index where it
// stood, where a replacement can go in; -1 when there is none. Further fields of the name stay, so
// removing them too takes repeated calls until -1.
int TMsgManager::DeleteHeader(const AnsiString &name)
{
    const int i = FindHeader(name);
    if (i < 0)
        return -1;
    Lines->Delete(i);
    while (i < Lines->Count() && isContinuation((*Lines)[i]))
        Lines->Delete(i);
    return i;
}

void TMsgManager::AddHeader(const AnsiString &line)
{
    if (!Lines)
        return;
    // Searches for the first blank line, not for EOH(): with a pasted "##" block the new field
    // lands in the message's own header above the block, not inside it. Without a blank line
    // nothing is added.
    for (int i = 0; i < Lines->Count(); ++i) {
        if (MsgIsBlankLine((*Lines)[i])) {
            Lines->Insert(i, line);
            return;
        }
    }
}

// The index just after the field's last continuation line, or -1 when the field is missing.
int TMsgManager::HeaderFieldEnd(const AnsiString &name) const
{
    const int i = FindHeader(name);
    if (i < 0)
        return -1;
    int j = i + 1;
    while (j < Lines->Count() && isContinuation((*Lines)[j]))
        ++j;
    return j;
}

int TMsgManager::GetHeaderNames(StringList &list) const
{
    list.Clear();
    if (!Lines)
        return 0;
    const int eoh = EOH();
    for (int i = 0; i < eoh; ++i) {
        const AnsiString &line = (*Lines)[i];
        if (MsgIsBlankLine(line) || startsWithBlankOrTab(line) || line == "##")
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon >= 0)
            list.Add(line.left(colon + 1));
    }
    return list.Count();
}

void TMsgManager::InsertLine(int index, const AnsiString &text)
{
    Q_ASSERT(index >= 0);
    Q_ASSERT(Lines && index < Lines->Count());
    // Repeats the assertions because those vanish in release builds. An index equal to the line
    // count is refused, so this can't append a line.
    if (Lines && index >= 0 && index < Lines->Count())
        Lines->Insert(index, text);
}

// Takes the top field off the list and returns it with its folds kept as CR LF. Repeated calls
// consume the header from the top down until an empty result says that it is used up; the
// separator and the body remain.
AnsiString TMsgManager::PopFirstField()
{
    if (!Lines || Lines->Count() == 0)
        return AnsiString();
    if (MsgIsBlankLine((*Lines)[0])) {
        // A blank line before "##" is not the end: both lines are dropped and reading goes on with
        // the fields of the pasted block.
        if (Lines->Count() > 1 && (*Lines)[1] == "##") {
            Lines->Delete(0);
            Lines->Delete(0);
            if (Lines->Count() == 0 || (*Lines)[0].isEmpty())
                return AnsiString();
        } else {
            return AnsiString();
        }
    }
    // Stray continuation lines go; a line of blanks is the separator and stays, so the body
    // under it is never taken for a field.
    while (Lines->Count() > 0 && isContinuation((*Lines)[0]))
        Lines->Delete(0);
    if (Lines->Count() == 0 || MsgIsBlankLine((*Lines)[0]))
        return AnsiString();
    AnsiString result = (*Lines)[0];
    Lines->Delete(0);
    while (Lines->Count() > 0 && isContinuation((*Lines)[0])) {
        result += "\r\n";
        result += (*Lines)[0];
        Lines->Delete(0);
    }
    return result;
}

// Takes field names separated by commas and lists "name value" for those that have a value; for a
// name that occurs more than once, the first field counts.
int TMsgManager::GetHeaderValues(const AnsiString &names, StringList &list) const
{
    list.Clear();
    StringList entries;
    entries.SetCommaText(names);
    for (const AnsiString &e : entries) {
        const AnsiString name = Trim(e);
        const AnsiString value = GetHeader(name);
        if (!value.isEmpty())
            list.Add(name + " " + value);
    }
    return list.Count();
}

AnsiString TMsgManager::GetSubject() const
{
    // Unfolds the value: the line ends go, and the tab that may begin a continuation line becomes
    // a blank, so words don't run together.
    return msgutil::RemoveChars(GetHeader("Subject:"), "\r\n").replace('\t', ' ');
}

AnsiString TMsgManager::GetFrom() const
{
    return msgutil::RemoveChars(GetHeader("From:"), "\r\n").replace('\t', ' ');
}

AnsiString TMsgManager::GetTo() const
{
    return GetHeader("To:");
}

AnsiString TMsgManager::GetHost() const
{
    return GetHeader("Host:");
}

AnsiString TMsgManager::GetNewsgroups() const
{
    // Newsgroups: wins over Post:, which is read only when the former is missing or empty. Blanks
    // and folds go, so "a.b, c.d" becomes "a.b,c.d".
    AnsiString v = Trim(GetHeader("Newsgroups:"));
    if (v.isEmpty())
        v = GetHeader("Post:");
    return msgutil::RemoveChars(v, "\t\r\n ");
}

bool TMsgManager::IsPost() const
{
    return HasHeader("Post:") || HasHeader("Newsgroups:");
}

int TMsgManager::GetAttachments(StringList &list) const
{
    list.Clear();
    const AnsiString v = msgutil::RemoveChars(GetHeader("Attachment:"), "\r\n");
    // The first empty piece ends the list, so "a;;b" gives only "a". A piece of blanks isn't empty
    // and is added as an empty entry, which EstimateSize skips.
    for (int i = 0;; ++i) {
        const AnsiString f = GetField(i, v, ';', AnsiString());
        if (f.isEmpty())
            break;
        list.Add(Trim(f));
    }
    return list.Count();
}

// ---------------------------------------------------------------------------------------------
// Addresses

namespace {

AnsiString toAnsi(const std::string &s)
{
    return AnsiString(s.data(), qsizetype(s.size()));
}

// Points into the string's own bytes without copying, so the string must outlive the view.
std::string_view view(const AnsiString &s)
{
    return std::string_view(s.constData(), size_t(s.size()));
}

// The recipient fields, in the order their entries are counted and checked.
const char *const kRecipientFields[] = { "To:", "Cc:", "Bcc:" };

} // namespace

AnsiString TMsgManager::ExtractAddress(const AnsiString &text)
{
    // The range loop keeps the temporary list alive because it binds to a member of it; a member
    // function returning a reference in place of entries would not have that effect.
    for (const addresslist::Entry &e : addresslist::Read(view(text)).entries)
        if (e.IsAddress())
            return toAnsi(e.address);
    return AnsiString();
}

addresslist::List TMsgManager::ReadAddressList(const AnsiString &name) const
{
    // A recipient on a second To: line is as much a recipient as one on the first.
    addresslist::List list;
    StringList values;
    GetFieldValues(name, values);
    for (const AnsiString &v : values)
        addresslist::Append(list, view(v));
    return list;
}

// Appends without clearing, so that GetRecipients can gather several fields into one list in which
// an address named twice appears once. Entries without an address are passed over.
int TMsgManager::AddAddresses(const AnsiString &name, StringList &list) const
{
    for (const addresslist::Entry &e : ReadAddressList(name).entries) {
        const AnsiString a = toAnsi(e.address);
        if (!a.isEmpty() && list.IndexOf(a) < 0)
            list.Add(a);
    }
    return list.Count();
}

int TMsgManager::GetRecipients(StringList &list) const
{
    list.Clear();
    for (const char *name : kRecipientFields)
        AddAddresses(name, list);
    return list.Count();
}

AnsiString TMsgManager::FirstRecipient() const
{
    StringList list;
    GetRecipients(list);
    // Fields are read in the order To:, Cc:, Bcc:, so a Cc: address is the answer only when To:
    // holds none.
    return list.Count() > 0 ? list[0] : AnsiString();
}

// Unlike AddAddresses this keeps the text of each entry, repeated and faulty ones included, so a
// count of the entries matches what was typed.
int TMsgManager::SplitRecipients(const AnsiString &name, StringList &list) const
{
    list.SetDuplicates(StringList::Duplicates::Accept);
    for (const addresslist::Entry &e : ReadAddressList(name).entries)
        list.Add(toAnsi(e.text));
    return list.Count();
}

int TMsgManager::GetRecipientEntries(StringList &list) const
{
    list.Clear();
    for (const char *name : kRecipientFields)
        SplitRecipients(name, list);
    return list.Count();
}

int TMsgManager::GetBadRecipientEntries(StringList &list) const
{
    list.Clear();
    list.SetDuplicates(StringList::Duplicates::Accept);
    for (const char *name : kRecipientFields) {
        // Kept in a named variable because Bad() yields pointers to entries; a temporary list
        // would be gone before the loop body ran.
        const addresslist::List fields = ReadAddressList(name);
        for (const addresslist::Entry *e : fields.Bad())
            list.Add(toAnsi(e->text));
    }
    return list.Count();
}

bool TMsgManager::JoinRecipientFields()
{
    // RFC 5322 allows one To: and one Cc: field: every field of the name becomes one, where the
    // first stood, its entries joined by ", " (never a ";", which mail programs may read another
    // way) and folded after a comma where a line would pass 78 characters. Folded or not, the
    // list the servers and the exit read is the one the checks read.
    if (!Lines)
        return false;
    bool changed = false;
    for (const char *name : { "To:", "Cc:" }) {
        const int first = FindHeader(name);
        if (first < 0)
            continue;
        const std::string text = ReadAddressList(name).Text();
        if (text.empty())
            continue; // the checks say an empty recipient field; nothing to join
        const std::string field = std::string(name) + " " + text;
        std::vector<std::string> folded;
        if (!mimetext::FoldField(field, 78, folded, mimetext::kMaxLine))
            folded = { field }; // the check of unfoldable fields names it
        StringList lines;
        lines.SetDuplicates(StringList::Duplicates::Accept);
        for (const std::string &l : folded)
            lines.Add(toAnsi(l));
        // The name as the first field wrote it.
        const AnsiString written = (*Lines)[first].left((*Lines)[first].indexOf(':') + 1);
        // The joined text starts with the standard spelling, which is cut off and replaced: for a
        // field written "TO:", "To: a@x, b@x" loses its first 3 characters and becomes "TO: a@x,
        // b@x".
        lines.Put(0, written + lines[0].mid(qsizetype(std::strlen(name))));
        // What the fields hold now, line for line.
        StringList before;
        before.SetDuplicates(StringList::Duplicates::Accept);
        for (int i = 0; i < EOH(); ++i)
            if (exactMatch((*Lines)[i], AnsiLowerCase(name)))
                for (int j = i; j < EOH() && (j == i || isContinuation((*Lines)[j])); ++j)
                    before.Add((*Lines)[j]);
        // Lines already in the joined form are left alone and don't count as a change, so the
        // result tells whether the text really differs.
        if (before == lines)
            continue;
        // The index in first survives these deletions: it belongs to the topmost field of the
        // name, so lines are removed at or below it and nothing above moves.
        while (DeleteHeader(name) >= 0) { }
        for (int i = 0; i < lines.Count(); ++i)
            Lines->Insert(first + i, lines[i]);
        changed = true;
    }
    return changed;
}

bool TMsgManager::IsValidAddress(const AnsiString &text)
{
    qsizetype end = text.size();
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i] == '\r' || text[i] == '\n') {
            end = i;
            break;
        }
    const AnsiString t = text.left(end);
    const qsizetype at = t.indexOf('@');
    if (at < 1)
        return false;
    return t.indexOf('.', at + 1) >= 0;
}

bool TMsgManager::IsValidHost(const AnsiString &text)
{
    if (text == "localhost")
        return true;
    return text.contains('.') && !text.contains('@');
}

// ---------------------------------------------------------------------------------------------
// Derived texts

namespace {
// Index key fields must never carry the bytes that separate key fields or database path parts.
AnsiString keyFieldText(AnsiString s)
{
    for (char &c : s)
        if (c == char(0xFF) || c == IndexKeySeparator || c == '\0')
            c = '?';
    return s;
}
} // namespace

AnsiString TMsgManager::MakeIndexKey() const
{
    Q_ASSERT(Lines);
    AnsiString who = FirstRecipient();
    if (who.isEmpty())
        who = GetNewsgroups();
    if (who.isEmpty())
        who = "unknown";

    // Two keys made within one millisecond would be the same key and one message would replace
    // the other in its queue: each key's time stamp is later than the one before it.
    QDateTime stamp = MsgClock::Now();
    QDateTime &last = lastKeyStamp();
    // Also covers a clock that was set back: if the last key had .005 and the clock now says .005
    // or earlier, this key gets .006.
    if (last.isValid() && stamp <= last)
        stamp = last.addMSecs(1);
    last = stamp;

    // The high bit is set in both bytes, so neither can be zero inside the key. With the bit below
    // the value is 0x8081, and 0x8091 when there is an attachment; the low byte is written first.
    quint16 flags = 0x8080;
    flags |= 0x0001;
    if (HasHeader("Attachment:"))
        flags |= 0x0010;

    // Layout of the key: 15 digits of time down to the millisecond, two flag bytes, then recipient
    // or newsgroups, subject and text length, each after a separator. keyFieldText keeps the
    // separator out of the free texts, so the fields can be split again.
    AnsiString key = stamp.toString("yyMMddHHmmsszzz").toLatin1();
    key += char(flags & 0xFF);
    key += char(flags >> 8);
    key += IndexKeySeparator;
    key += keyFieldText(who);
    key += IndexKeySeparator;
    key += keyFieldText(GetSubject());
    key += IndexKeySeparator;
    key += IntToStr(TextLength());
    return key;
}

int TMsgManager::TextLength() const
{
    if (!Lines)
        return 0;
    long long n = 0;
    for (const AnsiString &l : *Lines)
        n += l.size() + 2;
    return int(n);
}

// The ids folded one per line. With forChain and a filled Chain: field an empty id "<>" follows as
// a last line; SingleLineHeader takes it out again.
AnsiString TMsgManager::GetReferences(bool forChain) const
{
    const AnsiString refs = Trim(GetHeader("References:"));
    if (refs.isEmpty())
        return AnsiString();
    AnsiString v = foldIds(refs);
    // Whether the message goes through remailers: the exact field with a value.
    if (forChain && !GetHeader("Chain:").isEmpty())
        v += "\r\n <>";
    return v;
}

AnsiString TMsgManager::ReplyReferences() const
{
    const AnsiString id = GetHeader("Message-ID:");
    AnsiString refs = Trim(GetHeader("References:"));
    // The answered message's id goes last, after the ids it referred to. When there are none,
    // foldIds strips the leading line break, leaving the id alone.
    if (!id.isEmpty())
        refs += "\r\n " + id;
    if (!refs.isEmpty())
        refs = foldIds(refs);
    return refs;
}

namespace {
// The sender address anonymous gateways write when the real one stands in Author-Address:.
const char kGatewayMarker[] = "Use-Author-Address-Header@[127.1]";
} // namespace

// Builds one field of a reply from this message. The field name must be spelled exactly as below,
// colon included; another name gives an empty text.
AnsiString TMsgManager::ReplyHeader(const AnsiString &field) const
{
    const AnsiString f = Trim(field);
    if (f == "References:") {
        StringList lines;
        lines.SetText(ReplyReferences());
        if (lines.Count() > 0) {
            lines[0] = "References: " + lines[0];
        } else {
            lines.Add("References:");
        }
        return lines.Text();
    }
    if (f == "Newsgroups:" || f == "Post:") {
        AnsiString v = GetNewsgroups();
        v.replace(",", ",\r\n ");
        return f + " " + v + "\r\n";
    }
    if (f == "To:") {
        AnsiString v = GetHeader("Reply-To:");
        if (v.isEmpty())
            v = GetHeader("From:");
        if (ExtractAddress(v) == kGatewayMarker) {
            v = GetHeader("Author-Address:") + " ";
            const qsizetype at = v.indexOf(" <AT> ");
            if (at >= 0)
                v.replace(at, 6, "@");
            v.replace(" <DOT> ", ".");
        }
        if (v.isEmpty())
            return AnsiString();
        return "To: " + v + "\r\n";
    }
    if (f == "Subject:") {
        AnsiString v = GetHeader("Subject:");
        // The blank after the colon is part of the test: "RE: x" stays as it is, while "Re:x"
        // becomes "Re: Re:x".
        if (!AnsiLowerCase(v).startsWith("re: "))
            v = "Re: " + v;
        return "Subject: " + v + "\r\n";
    }
    return AnsiString();
}

AnsiString TMsgManager::SingleLineHeader(const AnsiString &name) const
{
    AnsiString v = Trim(GetHeader(name));
    if (v.isEmpty())
        return AnsiString();
    const AnsiString lname = AnsiLowerCase(name);
    if (lname == "subject:") {
        v.replace('\r', ' ');
        return "Subject: " + v;
    }
    if (lname == "references:") {
        v = msgutil::RemoveChars(v, "\r\n\t");
        // Repeated because one pass over a run of blanks removes just one of them.
        while (v.contains("> "))
            v.replace("> ", ">");
        while (v.contains(" <"))
            v.replace(" <", "<");
        v.replace("><", "> <");
        // Runs after the ids are set apart by single blanks: "<a> <b> <>" becomes "<a> <b> ", and
        // the trim below takes the blank that is left.
        v.replace("<>", "");
        return "References: " + Trim(v);
    }
    // A Post: field comes out under the name Newsgroups: as well.
    if (lname == "newsgroups:" || lname == "post:")
        return "Newsgroups: " + msgutil::RemoveChars(v, "\r\n\t ");
    v = msgutil::RemoveChars(v, "\r\n").replace('\t', ' ');
    return name + " " + v;
}

// Cuts after the last blank or hyphen within the width; the break character stays at the end of
// its piece, so the pieces put together give the text back. At width 16, "abcdefghij klmnopqrst"
// (21 characters) breaks after the 11th. A width below 1 means no wrapping, and 1 to 15 count as
// 16.
void WrapLine(const AnsiString &text, StringList &out, int width)
{
    if (width < 1) {
        out.Add(text);
        return;
    }
    if (width < 16)
        width = 16;
    qsizetype pos = 0;
    const qsizetype n = text.size();
    while (n - pos > width) {
        // Used when there is no place to break: 20 letters in a row at width 16 give pieces of 15
        // and 5. A piece has at least one character, so the loop moves on each time.
        qsizetype piece = width - 1;
        for (qsizetype p = width; p >= 1; --p) {
            const char c = text[pos + p - 1];
            if (c == ' ' || c == '-') {
                piece = p;
                break;
            }
        }
        out.Add(text.mid(pos, piece));
        pos += piece;
    }
    out.Add(text.mid(pos));
}

void TMsgManager::WrapBody(int width, const AnsiString &quotePrefix)
{
    if (width == 0 || !Lines)
        return;
    const int start = BodyStart();
    if (start >= Lines->Count())
        return;
    const AnsiString p = TrimRight(quotePrefix);
    StringList result;
    // Header and separator are copied unchanged; only body lines are wrapped.
    for (int i = 0; i < start; ++i)
        result.Add((*Lines)[i]);
    for (int i = start; i < Lines->Count(); ++i) {
        AnsiString line = (*Lines)[i];
        // The signature line "-- " keeps its blank, by which mail programs recognise it.
        if (line != "-- ")
            line = TrimRight(line);
        // Quoted lines stay whole, since a wrapped rest would lose its mark. The prefix may stand
        // anywhere in the line, so with ">" an unquoted line containing that character isn't
        // wrapped either.
        if (!p.isEmpty() && line.contains(p))
            result.Add(line);
        else
            WrapLine(line, result, width);
    }
    Lines->Assign(result);
}

void TMsgManager::CutAtTildes()
{
    if (!Lines)
        return;
    const int start = BodyStart();
    // Searches from the end, so the last "~~" line counts; it goes together with what follows it.
    // The first body line isn't looked at, so a "~~" there cuts nothing.
    for (int i = Lines->Count() - 1; i >= start + 1; --i) {
        if ((*Lines)[i] == "~~") {
            while (Lines->Count() > i)
                Lines->Delete(Lines->Count() - 1);
            return;
        }
    }
}

long long TMsgManager::EstimateSize() const
{
    long long size = TextLength();
    StringList entries;
    GetAttachments(entries);
    for (const AnsiString &entry : entries) {
        // An entry may carry ",method" after its path; the file is the path.
        const AnsiString path = Trim(GetField(0, entry, ',', AnsiString()));
        if (path.isEmpty())
            continue;
        // Files that are missing or aren't ordinary files add nothing to the estimate.
        const QFileInfo fi(ResolveTextPath(path).path);
        if (!fi.exists() || !fi.isFile())
            continue;
        // Each file adds its size on disk, its name twice and 120 for the part's header lines. A
        // text of 1000 with a 5000-byte "a.txt" gives 1000 + 5000 + 10 + 120, and 200 on top:
        // 6330.
        size += fi.size() + 2 * msgutil::FileNamePart(path).size() + 120;
    }
    return size + 200;
}

bool StoreMailboxMessage(TVNDB *db, const AnsiString &mailbox, const StringList &lines)
{
    // TMsgManager wants a list it may change, so the key is made from a copy, while the caller's
    // own lines are what is written.
    StringList copy(lines);
    return WriteMailboxMessage(db, mailbox, TMsgManager(&copy).MakeIndexKey(), lines);
}
