#pragma once

// A settings file with the semantics of the classic profile functions: section and key names
// match without regard to case, values are raw bytes (commas, quotes and % untouched) except that
// one pair of enclosing quotes is stripped on read, file order is kept, lines end in CR LF.
// Every call reads the file afresh and every write replaces it at once (atomically), so several
// objects over one file never see stale data.

#include "ansistring.h"
#include "stringlist.h"

#include <QList>

#include <utility>

class IniFile
{
public:
    explicit IniFile(const AnsiString &fileName) : m_fileName(fileName) {}

    const AnsiString &FileName() const { return m_fileName; }

    AnsiString ReadString(const AnsiString &section, const AnsiString &key,
                          const AnsiString &def) const;
    // A whole number (decimal or 0x hexadecimal); the default for anything else.
    int ReadInteger(const AnsiString &section, const AnsiString &key, int def) const;
    // Any whole number other than 0 is true.
    bool ReadBool(const AnsiString &section, const AnsiString &key, bool def) const;

    // Writes return false (LastError names the file) when the file could not be replaced, or
    // when it exists but could not be read (it is then left as it is).
    bool WriteString(const AnsiString &section, const AnsiString &key, const AnsiString &value);
    // Several keys of one section in one replacement of the file (none when every line already
    // reads so).
    bool WriteStrings(const AnsiString &section,
                      const QList<std::pair<AnsiString, AnsiString>> &values);
    bool WriteInteger(const AnsiString &section, const AnsiString &key, int value);
    bool WriteBool(const AnsiString &section, const AnsiString &key, bool value);

    void ReadSection(const AnsiString &section, StringList &keys) const;
    void ReadSections(StringList &sections) const;
    void ReadSectionValues(const AnsiString &section, StringList &lines) const;
    bool SectionExists(const AnsiString &section) const;
    bool ValueExists(const AnsiString &section, const AnsiString &key) const;

    bool EraseSection(const AnsiString &section);
    bool DeleteKey(const AnsiString &section, const AnsiString &key);

    const AnsiString &LastError() const { return m_lastError; }

private:
    bool load(StringList &lines, AnsiString *error) const;
    StringList load() const;   // reads: an unreadable file reads as empty
    bool loadForWrite(StringList &lines);
    bool save(const StringList &lines);

    AnsiString m_fileName;
    AnsiString m_lastError;
};
