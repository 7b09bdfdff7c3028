#pragma once

// A list of 8-bit text lines with the semantics the program's formats were written against:
// Text (every line followed by CR LF; split at CR, LF or CR LF), CommaText (quoting and parsing
// rules of the classic string list), Names/Values (case-insensitive names), case-insensitive
// IndexOf, and an optional sorted mode with case-insensitive cp1252 order.

#include "ansistring.h"

#include <QList>

class StringList
{
public:
    enum class Duplicates { Ignore, Accept, Error };

    StringList() = default;
    StringList(std::initializer_list<AnsiString> items);

    int Count() const { return int(m_items.size()); }
    bool IsEmpty() const { return m_items.isEmpty(); }
    const AnsiString &operator[](int i) const { return m_items[i]; }
    AnsiString &operator[](int i) { return m_items[i]; }
    const AnsiString &Strings(int i) const { return m_items[i]; }
    void Put(int i, const AnsiString &s) { m_items[i] = s; }

    // Add returns the index the item landed at; in sorted mode an ignored duplicate returns the
    // index of the existing item, and Duplicates::Error refuses it (-1). A string passed as an
    // rvalue is taken over, not copied: no update of the count of an area it shares.
    int Add(const AnsiString &s);
    int Add(AnsiString &&s);
    void Append(const AnsiString &s) { Add(s); }
    void AddStrings(const StringList &other);
    void Insert(int index, const AnsiString &s);
    void Delete(int index);
    void Clear() { m_items.clear(); }
    // Room for n items, so that adding that many costs no growth of the list.
    void Reserve(int n) { m_items.reserve(n); }
    void Exchange(int a, int b);
    void Move(int from, int to);
    void Assign(const StringList &other) { m_items = other.m_items; }

    // Case-insensitive (or, with SetCaseSensitive, exact) search; -1 when missing.
    int IndexOf(const AnsiString &s) const;
    int IndexOfName(const AnsiString &name) const;

    // Every line followed by CR LF.
    AnsiString Text() const;
    // The lines with separator between them (none after the last), in one allocation: texts of
    // megabytes are joined so.
    AnsiString Joined(char separator) const;
    // Lines end at CR LF, LF or CR; a final line end adds no empty line.
    void SetText(const AnsiString &text);

    AnsiString CommaText() const;
    void SetCommaText(const AnsiString &text);

    // "name=value" items: the name is the part before the first "=".
    AnsiString Names(int i) const;
    AnsiString ValueFromIndex(int i) const;
    AnsiString Values(const AnsiString &name) const;
    // An empty value removes the item; a missing name is appended.
    void SetValue(const AnsiString &name, const AnsiString &value);

    bool Sorted() const { return m_sorted; }
    void SetSorted(bool sorted);
    void SetDuplicates(Duplicates d) { m_duplicates = d; }
    bool CaseSensitive() const { return m_caseSensitive; }
    void SetCaseSensitive(bool on) { m_caseSensitive = on; }
    void Sort();
    // Binary search of a sorted list: true when found; index is the match or the insert point.
    bool Find(const AnsiString &s, int &index) const;

    // Whole-file helpers. LoadFromFile reads no more than the file held when it was opened and
    // refuses, with the reason in error, a file larger than a record may be or whose size can't
    // be known (BoundedFile); SaveToFile replaces the file through a temporary copy and a rename.
    bool LoadFromFile(const AnsiString &path, AnsiString *error = nullptr);
    bool SaveToFile(const AnsiString &path, AnsiString *error = nullptr) const;

    // Overwrites every line with zero bytes, then empties the list (for lists that held secrets).
    void Wipe();

    const QList<AnsiString> &Items() const { return m_items; }
    bool operator==(const StringList &o) const { return m_items == o.m_items; }

    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

private:
    int compare(const AnsiString &a, const AnsiString &b) const;

    QList<AnsiString> m_items;
    bool m_sorted = false;
    bool m_caseSensitive = false;
    Duplicates m_duplicates = Duplicates::Ignore;
};
