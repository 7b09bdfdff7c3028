#include "mixfiles.h"

#include "mixmaster.h"
#include "platform/mixlib/mixinternal.h"
#include "platform/text/atomicfile.h"
#include "platform/text/filestate.h"
#include "platform/ui/messagebox.h"
#include "shell/utility.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <cstring>
#include <memory>
#include <string>

namespace {

std::string bytesOf(const AnsiString &s)
{
    return std::string(s.constData(), size_t(s.size()));
}

// The name as the file system holds it, for the library's readers.
std::string fileSystemName(const AnsiString &path)
{
    return QFile::encodeName(ToPath(path)).toStdString();
}

bool fileExists(const AnsiString &path)
{
    return QFileInfo::exists(ToPath(path));
}

// Reads a remailer file whole; error holds the system's text for a failure. The library's own
// reader, so that a file refused here is refused there too (and the other way round).
bool readFile(const AnsiString &path, AnsiString &data, AnsiString &error)
{
    std::string bytes, why;
    if (!mixlib::ReadDataFile(fileSystemName(path), bytes, why)) {
        error = AnsiString(why.data(), qsizetype(why.size()));
        return false;
    }
    data = AnsiString(bytes.data(), qsizetype(bytes.size()));
    return true;
}

bool readLines(const AnsiString &path, StringList &lines, AnsiString &error)
{
    AnsiString data;
    if (!readFile(path, data, error))
        return false;
    lines.SetText(data);
    return true;
}

// "mlist.txt" from a full name, for the messages.
AnsiString baseName(const AnsiString &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash >= 0 ? path.mid(slash + 1) : path;
}

void loadError(QWidget *owner, const AnsiString &path, const AnsiString &error)
{
    ShowMessageDlg(owner, "Sorry, I failed to load " + baseName(path) + "! \n" + error, mtError,
                   mbOK);
}

void openError(const AnsiString &path, const AnsiString &error)
{
    ShowMessageDlg(nullptr, "Sorry, I failed to open the file, " + baseName(path) + "! \n" + error,
                   mtError, mbOK);
}

// What the capabilities dialog takes from pubring.mix: its remailer lines, in file order.
struct Pubring
{
    StringList lines;
};

Pubring parsePubring(const std::string &bytes)
{
    // Only the lines that hold '@' are copied out (a line ends at CR or LF, as in a line list):
    // the key blocks around them are most of a large file.
    Pubring p;
    const char *const begin = bytes.data();
    const char *const end = begin + bytes.size();
    const char *from = begin;
    while (const char *at = static_cast<const char *>(std::memchr(from, '@', size_t(end - from)))) {
        const char *start = at;
        while (start > from && start[-1] != '\r' && start[-1] != '\n')
            --start;
        const char *stop = at;
        while (stop < end && *stop != '\r' && *stop != '\n')
            ++stop;
        p.lines.Add(AnsiString(start, stop - start));
        from = stop;
    }
    return p;
}

// pubring.mix as last parsed, parsed again only when the file changed; null after a read error
// (error holds the system's text). A missing file gives empty lists.
std::shared_ptr<const Pubring> loadPubring(AnsiString &error)
{
    static FileParseCache<Pubring> cache;
    const auto read = [&error](const std::string &path, std::string &bytes) {
        AnsiString data;
        if (!readFile(AnsiString(path.data(), qsizetype(path.size())), data, error))
            return false;
        bytes.assign(data.constData(), size_t(data.size()));
        return true;
    };
    const AnsiString path = MixPubringFile();
    return cache.Get(std::string(path.constData(), size_t(path.size())), 0, read, parsePubring);
}

AnsiString lowerTrim(const AnsiString &s)
{
    return AnsiLowerCase(Trim(s));
}

// The line end the file uses, so a rewritten copy looks like the download.
const char *lineEndOf(const AnsiString &text)
{
    return text.contains("\r\n") ? "\r\n" : "\n";
}

AnsiString joinLines(const StringList &lines, const char *eol)
{
    AnsiString out;
    for (const AnsiString &l : lines) {
        out += l;
        out += eol;
    }
    return out;
}

const AnsiString kModified = "MODIFIED";

} // namespace

// ---- Parsers ------------------------------------------------------------------------------------

void ParseRemailerNames(const StringList &pubring, StringList &list, bool middlemenOnly)
{
    for (const AnsiString &line : pubring) {
        if (!line.contains('@'))
            continue;
        if (middlemenOnly && !GetField(4, line, ' ', "").contains('M'))
            continue;
        // An empty name can never stand for a remailer in a chain.
        const AnsiString name = GetField(0, line, ' ', "");
        if (!name.isEmpty())
            list.Add(name);
    }
}

int KlenSize(const AnsiString &line)
{
    const qsizetype k = line.indexOf("klen");
    if (k < 0)
        return kNoSizeLimit;
    long long kb = 0;
    int digits = 0;
    for (qsizetype i = k + 4; i < line.size() && digits < 16; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9')
            break;
        ++digits;
        if (kb <= kNoSizeLimit)   // beyond this the ceiling applies anyway
            kb = kb * 10 + (c - '0');
    }
    if (digits == 0)
        return kNoSizeLimit;
    const long long bytes = kb * 1000;
    return bytes > kNoSizeLimit ? kNoSizeLimit : int(bytes);
}

int FindRemailerLine(const StringList &rlist, const AnsiString &name)
{
    const AnsiString key = "$remailer{\"" + name + "\"}";
    for (int i = 0; i < rlist.Count(); ++i)
        if (rlist[i].contains(key))
            return i;
    return -1;
}

void ParseBrokenChains(const StringList &mlist, StringList &pairs)
{
    int i = 0;
    while (i < mlist.Count() && !mlist[i].startsWith("Broken type-II remailer chains:"))
        ++i;
    if (i >= mlist.Count())
        return;
    for (++i; i < mlist.Count() && Trim(mlist[i]).contains('('); ++i) {
        // Trailing blanks would otherwise turn into an empty third name.
        AnsiString pair = Trim(mlist[i]);
        pair.replace("(", "").replace(")", "").replace(' ', ',');
        pairs.Add(pair);
    }
}

QList<StringList> ParseRemailerGroups(const StringList &mlist)
{
    QList<StringList> groups;
    for (int i = 0; i < mlist.Count(); ++i) {
        if (lowerTrim(mlist[i]) != "groups of remailers sharing a machine or operator:")
            continue;
        // The file's last line is never read as a group.
        int j = i + 1;
        for (; j < mlist.Count() - 1; ++j) {
            const AnsiString t = Trim(mlist[j]);
            if (!t.startsWith('('))
                break;
            StringList names;
            // Between the first and the last character; an empty name ends the list.
            const AnsiString inner = t.size() >= 2 ? t.mid(1, t.size() - 2) : AnsiString();
            for (const QByteArray &n : inner.split(' ')) {
                if (n.isEmpty())
                    break;
                names.Add(n);
            }
            groups.append(names);
        }
        i = j - 1;
    }
    return groups;
}

int StatisticsStart(const StringList &mlist)
{
    for (int i = 0; i < mlist.Count(); ++i)
        if (lowerTrim(mlist[i]).startsWith("last update:"))
            return i + 2;
    return -1;
}

// ---- Whole-file checks of downloads -----------------------------------------------------------

namespace {

// The statistics rows of mlist.txt or rlist.txt: from two below "last update:" to the first blank
// line. Each must be well formed by `row`; at least one must exist.
template <class Row> bool statisticsWhole(const StringList &lines, Row row)
{
    int start = StatisticsStart(lines);
    if (start < 0)
        return false;
    // The rule under the column heads is no row.
    while (start < lines.Count() && !Trim(lines[start]).isEmpty()
        && Trim(lines[start]).count('-') == Trim(lines[start]).size())
        ++start;
    int rows = 0;
    for (int i = start; i < lines.Count() && !Trim(lines[i]).isEmpty(); ++i, ++rows)
        if (!row(lines[i]))
            return false;
    return rows > 0;
}

// An mlist.txt row, as the library's statistics reader takes it.
bool mlistRow(const AnsiString &line)
{
    const std::string table = std::string(44, '-') + "\n" + bytesOf(line) + "\n";
    return mixlib::ParseMlist(table).stats.size() == 1;
}

bool isLatency(const QByteArray &t)
{
    const QList<QByteArray> parts = t.split(':');
    if (parts.size() < 2 || parts.size() > 3)
        return false;
    for (const QByteArray &p : parts) {
        if (p.isEmpty() || p.size() > 2)
            return false;
        for (char c : p)
            if (c < '0' || c > '9')
                return false;
    }
    return true;
}

bool isPercent(const QByteArray &t)
{
    static const QRegularExpression re(QStringLiteral("^[0-9]{1,3}\\.[0-9]{2}%$"));
    return re.match(QString::fromLatin1(t)).hasMatch();
}

// An rlist.txt row: name, address, history, latency, uptime.
bool rlistRow(const AnsiString &line)
{
    const QList<QByteArray> t = Trim(line).simplified().split(' ');
    return t.size() >= 4 && t[1].contains('@') && isLatency(t[t.size() - 2])
        && isPercent(t[t.size() - 1]);
}

// $remailer{"name"} = "<address> capabilities";
bool rlistEntry(const AnsiString &line)
{
    const AnsiString t = Trim(line);
    const qsizetype close = t.indexOf("\"} = \"<");
    return t.startsWith("$remailer{\"") && close > 11 && t.endsWith("\";")
        && t.indexOf('>', close) > close;
}

bool rlistWhole(const StringList &lines)
{
    for (const AnsiString &l : lines)
        if (l.contains("$remailer{") && !rlistEntry(l))
            return false;
    return statisticsWhole(lines, rlistRow);
}

bool pubringMixWhole(const StringList &lines)
{
    QSet<AnsiString> ids; // key IDs of the complete blocks
    StringList remailers;
    for (int i = 0; i < lines.Count(); ++i) {
        const AnsiString t = Trim(lines[i]);
        if (t == "-----Begin Mix Key-----") {
            if (i + 2 >= lines.Count())
                return false;
            const AnsiString id = AnsiLowerCase(Trim(lines[i + 1]));
            bool sized = false;
            const int length = Trim(lines[i + 2]).toInt(&sized);
            std::string b64;
            int j = i + 3;
            for (; j < lines.Count() && Trim(lines[j]) != "-----End Mix Key-----"; ++j)
                b64 += bytesOf(Trim(lines[j]));
            if (j >= lines.Count() || !sized)
                return false;
            // The key data must be all there: as long as its length line says. (Whether the key
            // itself is usable is the packet maker's business: it leaves out a bad one.)
            const auto blob = mixlib::Base64Decode(b64);
            if (!blob || int(blob->size()) != length)
                return false;
            ids.insert(id);
            i = j;
            continue;
        }
        if (t.isEmpty())
            continue;
        if (t == "-----End Mix Key-----" || !t.contains('@'))
            return false;
        remailers.Add(t);
    }
    for (const AnsiString &r : remailers) {
        const QList<QByteArray> f = r.simplified().split(' ');
        if (f.size() < 4 || !ids.contains(AnsiLowerCase(f[2])))
            return false;
    }
    return remailers.Count() > 0;
}

// The OpenPGP armour checksum (CRC-24).
quint32 crc24(const std::string &data)
{
    quint32 crc = 0xB704CE;
    for (unsigned char c : data) {
        crc ^= quint32(c) << 16;
        for (int k = 0; k < 8; ++k) {
            crc <<= 1;
            if (crc & 0x1000000)
                crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

bool pubringAscWhole(const StringList &lines)
{
    int blocks = 0;
    for (int i = 0; i < lines.Count(); ++i) {
        if (Trim(lines[i]) != "-----BEGIN PGP PUBLIC KEY BLOCK-----")
            continue;
        // Armour headers up to the blank line, then the data, an optional checksum, the end.
        int j = i + 1;
        while (j < lines.Count() && !Trim(lines[j]).isEmpty())
            ++j;
        std::string b64;
        AnsiString checksum;
        for (++j; j < lines.Count(); ++j) {
            const AnsiString t = Trim(lines[j]);
            if (t == "-----END PGP PUBLIC KEY BLOCK-----")
                break;
            if (t.startsWith('='))
                checksum = t.mid(1);
            else if (checksum.isEmpty())
                b64 += bytesOf(t);
            else
                return false; // data after the checksum
        }
        if (j >= lines.Count())
            return false;
        const auto data = mixlib::Base64Decode(b64);
        if (!data || data->empty())
            return false;
        if (!checksum.isEmpty()) {
            const auto sum = mixlib::Base64Decode(bytesOf(checksum));
            if (!sum || sum->size() != 3)
                return false;
            const quint32 want = quint32(uchar((*sum)[0])) << 16 | quint32(uchar((*sum)[1])) << 8
                | quint32(uchar((*sum)[2]));
            if (crc24(*data) != want)
                return false;
        }
        ++blocks;
        i = j;
    }
    return blocks > 0;
}

// Comments, "[source]" lines and "name = address" lines; at least one source with an address.
bool allPingersWhole(const StringList &lines)
{
    bool inSource = false;
    int addresses = 0;
    for (const AnsiString &l : lines) {
        const AnsiString t = Trim(l);
        if (t.isEmpty() || t.startsWith('#'))
            continue;
        if (t.startsWith('[')) {
            if (!t.endsWith(']') || t.size() < 3)
                return false;
            inSource = true;
            continue;
        }
        const qsizetype eq = t.indexOf('=');
        if (eq <= 0 || Trim(t.mid(eq + 1)).isEmpty())
            return false;
        if (inSource)
            ++addresses;
    }
    return addresses > 0;
}

// "Last update:" lines, comments, and entries name=host,preference,four flags.
bool mixTlsWhole(const StringList &lines)
{
    int entries = 0;
    for (const AnsiString &l : lines) {
        const AnsiString t = Trim(l);
        if (t.isEmpty() || t.startsWith('#') || AnsiLowerCase(t).startsWith("last update:"))
            continue;
        const qsizetype eq = t.indexOf('=');
        if (eq <= 0)
            return false;
        const QList<QByteArray> f = t.mid(eq + 1).split(',');
        const AnsiString host = Trim(f.value(0));
        if (f.size() != 6 || host.isEmpty() || host.contains(' ') || host.contains('\t'))
            return false;
        for (int k = 2; k < 6; ++k) {
            const AnsiString flag = AnsiLowerCase(Trim(f[k]));
            if (flag != "yes" && flag != "no")
                return false;
        }
        ++entries;
    }
    return entries > 0;
}

} // namespace

bool RemailerFileIsWhole(const AnsiString &file, const StringList &lines)
{
    // No remailer file holds a NUL byte: a page with one was damaged or padded on the way, and
    // every reader would see less (or other) text than the checks below.
    for (const AnsiString &line : lines)
        if (line.contains('\0'))
            return false;
    if (file == "mlist.txt")
        return statisticsWhole(lines, mlistRow);
    if (file == "rlist.txt")
        return rlistWhole(lines);
    if (file == "pubring.mix")
        return pubringMixWhole(lines);
    if (file == "pubring.asc")
        return pubringAscWhole(lines);
    if (file == "allpingers.txt")
        return allPingersWhole(lines);
    if (file == "mix.tls")
        return mixTlsWhole(lines);
    return false;
}

// ---- Readers ------------------------------------------------------------------------------------

namespace {

// pubring.mix as the packet library reads it, from the library's own keeping; null after a read
// error, which is shown with the owner as the box's owner.
std::shared_ptr<const mixlib::PubringKeys> keyReading(QWidget *owner)
{
    std::string error;
    auto reading = mixlib::CachedKeyReading(fileSystemName(MixPubringFile()), error);
    if (!reading)
        loadError(owner, MixPubringFile(), AnsiString(error.data(), qsizetype(error.size())));
    return reading;
}

AnsiString ansi(const std::string &s)
{
    return AnsiString(s.data(), qsizetype(s.size()));
}

// The names the packets can be made for, each once (a name on two keys, of two addresses, is
// one remailer to the user), in file order; and the middlemen among them, by the key the
// library takes for the name.
void keyNames(const mixlib::PubringKeys &reading, StringList &names, StringList *middlemen)
{
    QSet<AnsiString> seen;
    for (const mixlib::KeyInfo &k : reading.keys) {
        const AnsiString name = ansi(k.name);
        if (seen.contains(AnsiLowerCase(name)))
            continue;
        seen.insert(AnsiLowerCase(name));
        names.Add(name);
        if (middlemen && k.middleman())
            middlemen->Add(name);
    }
}

} // namespace

bool LoadRemailerNames(QWidget *owner, StringList &list)
{
    list.Clear();
    const auto reading = keyReading(owner);
    if (reading)
        keyNames(*reading, list, nullptr);
    return reading != nullptr;
}

bool LoadMiddlemen(QWidget *owner, StringList &list)
{
    list.Clear();
    const auto reading = keyReading(owner);
    if (!reading)
        return false;
    StringList names;
    keyNames(*reading, names, &list);
    return true;
}

bool LoadChainRemailers(QWidget *owner, StringList &names, StringList &middlemen)
{
    // The remailers the packets can be made for, read by the library's own reading and kept in
    // its own keeping: a name passes here exactly when the library has a usable key for it.
    names.Clear();
    middlemen.Clear();
    names.SetSorted(true);
    middlemen.SetSorted(true);
    const auto reading = keyReading(owner);
    if (!reading)
        return false;
    keyNames(*reading, names, &middlemen);
    return true;
}

AnsiString RemailerLeftOutReason(const AnsiString &name)
{
    std::string error;
    const auto reading = mixlib::CachedKeyReading(fileSystemName(MixPubringFile()), error);
    const mixlib::LeftOutKey *why = reading ? reading->LeftOut(bytesOf(name)) : nullptr;
    return why ? ansi(why->Text()) : AnsiString();
}

RemailerKeys RemailerKeysState()
{
    if (!fileExists(MixPubringFile()) || !fileExists(MixMlistFile()))
        return RemailerKeys::Usable;
    std::string error;
    const auto dir = mixlib::CachedDirectory(fileSystemName(MixDataDir()), error);
    if (!dir)
        return RemailerKeys::Usable; // a file that can't be read is said where it is read
    for (const mixlib::KeyInfo &k : dir->keys)
        if (dir->FindStats(k.name))
            return RemailerKeys::Usable;
    const auto reading = mixlib::CachedKeyReading(fileSystemName(MixPubringFile()), error);
    if (reading)
        for (const mixlib::LeftOutKey &l : reading->leftOut)
            if (l.why == mixlib::LeftOutKey::Expired)
                return RemailerKeys::Expired;
    return RemailerKeys::Missing;
}

QList<QPair<AnsiString, AnsiString>> LeftOutRemailers(const AnsiString &pubringText)
{
    QList<QPair<AnsiString, AnsiString>> out;
    const auto reading = mixlib::ReadPubring(bytesOf(pubringText), mixlib::DayNumber(mixlib::Now()));
    for (const mixlib::LeftOutKey &l : reading.leftOut)
        out.append({ansi(l.name), ansi(l.Text())});
    return out;
}

bool LoadRemailerMaxSizes(QWidget *owner, StringList &names, QList<int> &sizes)
{
    sizes.clear();
    const AnsiString path = MixRlistFile();
    if (!fileExists(path)) {
        for (int i = 0; i < names.Count(); ++i)
            sizes.append(kNoSizeLimit);
        return true;
    }
    StringList middlemen;
    LoadMiddlemen(owner, middlemen);

    StringList all;
    AnsiString error;
    if (!readLines(path, all, error)) {
        loadError(owner, path, error);
        for (int i = 0; i < names.Count(); ++i)
            sizes.append(kNoSizeLimit);
        return false;
    }
    StringList rlist;
    for (const AnsiString &l : all) {
        const AnsiString t = Trim(l);
        if (t.contains("$remailer{"))
            rlist.Add(t);
    }

    int i = 0;
    while (i < names.Count()) {
        const AnsiString &name = names[i];
        if (middlemen.IndexOf(name) >= 0) {
            names.Delete(i);
            continue;
        }
        // The line must name this remailer exactly, not one whose name merely begins with it.
        const AnsiString head = "$remailer{\"" + name + "\"}";
        int found = -1;
        for (int k = 0; k < rlist.Count(); ++k)
            if (rlist[k].startsWith(head)) {
                found = k;
                break;
            }
        if (found < 0) {
            names.Delete(i);
            continue;
        }
        sizes.append(KlenSize(rlist[found]));
        ++i;
    }
    return true;
}

void LoadPubringLines(StringList &list)
{
    AnsiString error;
    const auto p = loadPubring(error);
    list = p ? p->lines : StringList();
}

bool LoadBrokenChains(StringList &list)
{
    list.Clear();
    const AnsiString path = MixMlistFile();
    if (fileExists(path)) {
        StringList lines;
        AnsiString error;
        if (readLines(path, lines, error))
            ParseBrokenChains(lines, list);
    }
    return !list.IsEmpty();
}

bool IsHybridExit(const AnsiString &chain)
{
    StringList items;
    items.SetCommaText(chain);
    const AnsiString last = items.IsEmpty() ? AnsiString() : items[items.Count() - 1];
    const AnsiString path = MixRlistFile();
    if (!fileExists(path))
        return true;
    StringList rlist;
    AnsiString error;
    if (!readLines(path, rlist, error))
        return false;
    const int i = FindRemailerLine(rlist, last);
    return i >= 0 && rlist[i].contains("hybrid");
}

// ---- Pruning ------------------------------------------------------------------------------------

bool PruneRemailerGroups()
{
    // A backup left by an interrupted encryption is the real download: start from it.
    RecoverMlist();

    StringList barred;
    const AnsiString starex = MixStarexFile();
    if (fileExists(starex)) {
        AnsiString error;
        if (!readLines(starex, barred, error)) {
            openError(starex, error);
            barred.Clear();
        }
    }

    const AnsiString path = MixMlistFile();
    if (!fileExists(path))
        return false;
    AnsiString original;
    AnsiString error;
    if (!readFile(path, original, error)) {
        openError(path, error);
        return false;
    }
    StringList work;
    work.SetText(original);

    // One random member of each group stays; starex.txt members are never picked.
    const QList<StringList> groups = ParseRemailerGroups(work);
    if (groups.isEmpty())
        return false;
    StringList drop;
    for (const StringList &g : groups) {
        StringList left;
        for (const AnsiString &n : g)
            if (barred.IndexOf(n) < 0)
                left.Add(n);
        if (left.IsEmpty())
            continue;
        const int keep = RandomIndex(left.Count());
        for (int k = 0; k < left.Count(); ++k)
            if (k != keep)
                drop.Add(left[k]);
    }
    if (drop.IsEmpty())
        return false;

    const int start = StatisticsStart(work);
    if (start >= 0) {
        int i = start;
        while (i < work.Count() && !Trim(work[i]).isEmpty()) {
            if (drop.IndexOf(GetField(0, work[i], ' ', "")) >= 0)
                work.Delete(i);
            else
                ++i;
        }
    }
    work.Insert(0, kModified);

    // The backup goes first: a crash in between leaves the download in one of the two files.
    if (!WriteFileAtomic(MixMlistBackupFile(), original, &error)) {
        openError(MixMlistBackupFile(), error);
        return false;
    }
    if (!WriteFileAtomic(path, joinLines(work, lineEndOf(original)), &error)) {
        QFile::remove(ToPath(MixMlistBackupFile()));
        openError(path, error);
        return false;
    }
    return true;
}

void RestoreMlist()
{
    const AnsiString backup = MixMlistBackupFile();
    AnsiString data;
    AnsiString error;
    if (!readFile(backup, data, error))
        return;
    // The backup goes only once the download stands as mlist.txt again; else the next start
    // finishes the job.
    if (WriteFileAtomic(MixMlistFile(), data, &error))
        QFile::remove(ToPath(backup));
}

bool RecoverMlist()
{
    const AnsiString backup = MixMlistBackupFile();
    if (!fileExists(backup))
        return false;
    const AnsiString path = MixMlistFile();
    bool pruned = !fileExists(path);
    if (!pruned) {
        QFile f(ToPath(path));
        if (f.open(QIODevice::ReadOnly)) {
            const AnsiString first = f.readLine(64);
            pruned = first == kModified || first.startsWith(kModified + "\n")
                     || first.startsWith(kModified + "\r");
        }
    }
    if (!pruned) {
        // mlist.txt holds a download newer than the backup (or the backup was already put back).
        QFile::remove(ToPath(backup));
        return false;
    }
    RestoreMlist();
    return !fileExists(backup);
}
