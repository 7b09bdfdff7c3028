#include "inifile.h"

#include "atomicfile.h"

#include <QFile>

namespace {

// Largest settings file we read; anything bigger is not ours.
constexpr qint64 kMaxIniSize = 16 * 1024 * 1024;

bool sectionName(const AnsiString &line, AnsiString &name)
{
    const AnsiString t = Trim(line);
    if (t.size() < 2 || t[0] != '[')
        return false;
    const qsizetype close = t.indexOf(']');
    if (close < 0)
        return false;
    name = Trim(t.mid(1, close - 1));
    return true;
}

bool isComment(const AnsiString &line)
{
    const AnsiString t = TrimLeft(line);
    return t.startsWith(';');
}

// Splits a key line; false for blank and comment lines. A line without "=" names a key that
// has no value: a read of it gives the caller's default and key listings leave it out, as the
// profile functions do; a write replaces it.
bool keyLine(const AnsiString &line, AnsiString &key, AnsiString &value, bool *hasValue = nullptr)
{
    if (Trim(line).isEmpty() || isComment(line))
        return false;
    const qsizetype eq = line.indexOf('=');
    if (hasValue)
        *hasValue = eq >= 0;
    if (eq < 0) {
        key = Trim(line);
        value.clear();
    } else {
        key = Trim(line.left(eq));
        value = Trim(line.mid(eq + 1));
    }
    return true;
}

// A line that lists as a key (it holds "=").
bool valueLine(const AnsiString &line, AnsiString &key, AnsiString &value)
{
    bool hasValue = false;
    return keyLine(line, key, value, &hasValue) && hasValue;
}

AnsiString unquote(const AnsiString &v)
{
    if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
        return v.mid(1, v.size() - 2);
    return v;
}

// Range of lines [begin, end) after the header of the first section of that name; begin < 0 when
// the section is missing.
void findSection(const StringList &lines, const AnsiString &section, int &header, int &end)
{
    header = -1;
    end = -1;
    AnsiString name;
    for (int i = 0; i < lines.Count(); ++i) {
        if (!sectionName(lines[i], name))
            continue;
        if (header >= 0) {
            end = i;
            return;
        }
        if (AnsiSameText(name, section))
            header = i;
    }
    if (header >= 0)
        end = lines.Count();
}

int findKey(const StringList &lines, int header, int end, const AnsiString &key)
{
    AnsiString k, v;
    for (int i = header + 1; i < end; ++i)
        if (keyLine(lines[i], k, v) && AnsiSameText(k, key))
            return i;
    return -1;
}

} // namespace

bool IniFile::load(StringList &lines, AnsiString *error) const
{
    lines.Clear();
    if (!QFile::exists(ToPath(m_fileName)))
        return true;
    AnsiString data;
    if (!ReadWholeFile(m_fileName, data, error, kMaxIniSize))
        return false;
    lines.SetText(data);
    return true;
}

StringList IniFile::load() const
{
    StringList lines;
    load(lines, nullptr);
    return lines;
}

bool IniFile::loadForWrite(StringList &lines)
{
    // A file that exists but cannot be read is never replaced by what little a write knows.
    m_lastError.clear();
    return load(lines, &m_lastError);
}

bool IniFile::save(const StringList &lines)
{
    m_lastError.clear();
    return WriteFileAtomic(m_fileName, lines.Text(), &m_lastError);
}

AnsiString IniFile::ReadString(const AnsiString &section, const AnsiString &key,
                               const AnsiString &def) const
{
    const StringList lines = load();
    int header, end;
    findSection(lines, section, header, end);
    if (header < 0)
        return def;
    const int i = findKey(lines, header, end, key);
    if (i < 0)
        return def;
    AnsiString k, v;
    bool hasValue = false;
    keyLine(lines[i], k, v, &hasValue);
    return hasValue ? unquote(v) : def;
}

int IniFile::ReadInteger(const AnsiString &section, const AnsiString &key, int def) const
{
    return StrToIntDef(ReadString(section, key, AnsiString()), def);
}

bool IniFile::ReadBool(const AnsiString &section, const AnsiString &key, bool def) const
{
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

namespace {

// Sets key=value in the section (added at the end when missing); false when the lines already
// held exactly that line.
bool putLine(StringList &lines, const AnsiString &section, const AnsiString &key,
             const AnsiString &value)
{
    int header, end;
    findSection(lines, section, header, end);
    const AnsiString line = key + '=' + value;
    if (header < 0) {
        lines.Add('[' + section + ']');
        lines.Add(line);
        return true;
    }
    const int i = findKey(lines, header, end, key);
    if (i >= 0) {
        if (lines[i] == line)
            return false;
        lines.Put(i, line);
    } else {
        // After the section's last non-blank line, so blank separators stay between sections.
        int at = end;
        while (at - 1 > header && Trim(lines[at - 1]).isEmpty())
            --at;
        lines.Insert(at, line);
    }
    return true;
}

} // namespace

bool IniFile::WriteString(const AnsiString &section, const AnsiString &key, const AnsiString &value)
{
    StringList lines;
    if (!loadForWrite(lines))
        return false;
    putLine(lines, section, key, value);
    return save(lines);
}

bool IniFile::WriteStrings(const AnsiString &section,
                           const QList<std::pair<AnsiString, AnsiString>> &values)
{
    StringList lines;
    if (!loadForWrite(lines))
        return false;
    bool changed = false;
    for (const auto &[key, value] : values)
        changed = putLine(lines, section, key, value) || changed;
    return !changed || save(lines);
}

bool IniFile::WriteInteger(const AnsiString &section, const AnsiString &key, int value)
{
    return WriteString(section, key, IntToStr(value));
}

bool IniFile::WriteBool(const AnsiString &section, const AnsiString &key, bool value)
{
    return WriteString(section, key, value ? "1" : "0");
}

void IniFile::ReadSection(const AnsiString &section, StringList &keys) const
{
    keys.Clear();
    const StringList lines = load();
    int header, end;
    findSection(lines, section, header, end);
    AnsiString k, v;
    for (int i = header + 1; header >= 0 && i < end; ++i)
        if (valueLine(lines[i], k, v))
            keys.Add(k);
}

void IniFile::ReadSections(StringList &sections) const
{
    sections.Clear();
    const StringList lines = load();
    AnsiString name;
    for (const AnsiString &l : lines)
        if (sectionName(l, name) && sections.IndexOf(name) < 0)
            sections.Add(name);
}

void IniFile::ReadSectionValues(const AnsiString &section, StringList &out) const
{
    out.Clear();
    const StringList lines = load();
    int header, end;
    findSection(lines, section, header, end);
    AnsiString k, v;
    for (int i = header + 1; header >= 0 && i < end; ++i)
        if (valueLine(lines[i], k, v))
            out.Add(k + '=' + unquote(v));
}

bool IniFile::SectionExists(const AnsiString &section) const
{
    const StringList lines = load();
    int header, end;
    findSection(lines, section, header, end);
    return header >= 0;
}

bool IniFile::ValueExists(const AnsiString &section, const AnsiString &key) const
{
    const StringList lines = load();
    int header, end;
    findSection(lines, section, header, end);
    // As a key listing sees it: a line without "=" does not count.
    AnsiString k, v;
    for (int i = header + 1; header >= 0 && i < end; ++i)
        if (valueLine(lines[i], k, v) && AnsiSameText(k, key))
            return true;
    return false;
}

bool IniFile::EraseSection(const AnsiString &section)
{
    StringList lines;
    if (!loadForWrite(lines))
        return false;
    // Every section of that name goes: a later duplicate must not come to light.
    bool changed = false;
    for (;;) {
        int header, end;
        findSection(lines, section, header, end);
        if (header < 0)
            break;
        for (int i = end - 1; i >= header; --i)
            lines.Delete(i);
        changed = true;
    }
    return !changed || save(lines);
}

bool IniFile::DeleteKey(const AnsiString &section, const AnsiString &key)
{
    StringList lines;
    if (!loadForWrite(lines))
        return false;
    int header, end;
    findSection(lines, section, header, end);
    if (header < 0)
        return true;
    const int i = findKey(lines, header, end, key);
    if (i < 0)
        return true;
    lines.Delete(i);
    return save(lines);
}
