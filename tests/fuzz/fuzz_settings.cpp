// The settings file (vno.ini: edited by hand, copied between machines, left by older copies) and
// the comma texts stored in it and in the database groups. Byte 0 picks what the rest is:
//  0: a settings file. It is read through the schema's typed readers; every value read is
//     written into a fresh file and must read back the same.
//  1: a list (one item a line): joined as comma text and split again, it is the same list; and
//     a comma text: split, joined and split again, it gives the same list.
//  2: a font text as stored: read and written, it reads back the same font.

#include "fuzzenv.h"
#include "platform/text/inifile.h"
#include "shell/settings.h"
#include "shell/utility.h"

#include <QFile>

using fuzzenv::check;

namespace {

AnsiString dataDir;

bool writeFile(const AnsiString &path, const QByteArray &data)
{
    QFile f(ToPath(path));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A value is kept in the file as it is, unless reading would take it for something else (blanks
// at its ends are trimmed, one pair of enclosing quotes is stripped): then it is written between
// quotes, as the program does for such values.
AnsiString fileForm(const AnsiString &value)
{
    const bool quoted = value.size() >= 2
        && ((value.front() == '"' && value.back() == '"')
            || (value.front() == '\'' && value.back() == '\''));
    return (quoted || value != Trim(value)) ? "\"" + value + "\"" : value;
}

void fuzzSettingsFile(const QByteArray &text)
{
    const AnsiString path = GetIniFileName();
    if (!writeFile(path, text))
        return;
    // The schema's readers: a missing or empty value gives the default, nothing else does.
    IniFile ini(path);
    for (const SettingDef &d : SettingsSchema()) {
        if (d.store != SettingStore::File || AnsiString(d.key) == "*")
            continue;
        const AnsiString raw = ini.ReadString(d.where, d.key, AnsiString());
        const AnsiString text = ReadIniText(d.where, d.key);
        check(text == (raw.isEmpty() ? SettingDefault(SettingStore::File, d.where, d.key) : raw));
        if (d.type == SettingType::Int || d.type == SettingType::Bool)
            ReadIniInt(d.where, d.key);
    }
    NonPasteHeaders();
    ReadQuoteMarks();

    // Every value read, written into a fresh file, reads back the same.
    const AnsiString copyPath = dataDir + "copy.ini";
    QFile::remove(ToPath(copyPath));
    IniFile copy(copyPath);
    const AnsiString absent("\x01" "absent");
    struct Entry {
        AnsiString section, key, value;
    };
    QList<Entry> entries;
    StringList sections;
    ini.ReadSections(sections);
    for (const AnsiString &section : sections) {
        StringList keys;
        ini.ReadSection(section, keys);
        StringList seen;
        for (const AnsiString &key : keys) {
            if (seen.IndexOf(key) >= 0 || entries.size() >= 24)
                continue;
            seen.Add(key);
            const AnsiString value = ini.ReadString(section, key, absent);
            if (value == absent)
                continue; // the first line of that name has no "=": a read gives the default
            entries.append({ section, key, value });
            check(copy.WriteString(section, key, fileForm(value)));
        }
    }
    for (const Entry &e : entries)
        check(copy.ReadString(e.section, e.key, absent) == e.value);
}

void fuzzCommaText(const QByteArray &text)
{
    // A list: joined and split again. (A NUL ends a comma text, as it always has.)
    QByteArray noNul = text;
    noNul.replace('\0', ' ');
    StringList list;
    list.SetText(noNul);
    StringList back;
    back.SetCommaText(list.CommaText());
    check(back == list);

    // A comma text: what one split gives survives a join and a split.
    StringList first;
    first.SetCommaText(text);
    StringList second;
    second.SetCommaText(first.CommaText());
    check(second == first);
}

void fuzzFont(const QByteArray &text)
{
    const TFont font = FontFromString(text);
    const AnsiString stored = FontToString(font);
    const TFont again = FontFromString(stored);
    check(FontToString(again) == stored);
    check(again.Color == font.Color);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    dataDir = fuzzenv::initDataDir(argc, argv, true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (dataDir.isEmpty() || size < 1)
        return 0;
    const QByteArray rest = fuzzenv::bytes(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        fuzzSettingsFile(rest);
        break;
    case 1:
        fuzzCommaText(rest);
        break;
    default:
        fuzzFont(rest);
        break;
    }
    return 0;
}
