/*
 * Keeps a list of 8-bit lines and converts it to and from line-ended text, comma text, name=value
 * pairs and files. Searching and sorting go through compare, so the case setting rules both. While
 * the list is sorted, Add asks Find for the position and applies the duplicates setting, and
 * SetText and SetCommaText feed their items through that same Add. Insert, Exchange and Move place
 * lines where they are told, sorted or not.
 */
#include "stringlist.h"

#include "atomicfile.h"
#include "boundedfile.h"

#include <QFile>

#include <algorithm>
#include <cstring>

StringList::StringList(std::initializer_list<AnsiString> items)
{
    for (const AnsiString &s : items)
        m_items.append(s);
}

int StringList::compare(const AnsiString &a, const AnsiString &b) const
{
    return m_caseSensitive ? AnsiCompareStr(a, b) : AnsiCompareText(a, b);
}

int StringList::Add(const AnsiString &s)
{
    return Add(AnsiString(s));
}

int StringList::Add(AnsiString &&s)
{
    if (!m_sorted) {
        m_items.append(std::move(s));
        return Count() - 1;
    }
    int index;
    // With Duplicates::Accept an equal line does not stop the insertion: the new one goes in ahead
    // of those it equals, since Find then gives the first of them.
    if (Find(s, index)) {
        if (m_duplicates == Duplicates::Ignore)
            return index;
        if (m_duplicates == Duplicates::Error)
            return -1;
    }
    m_items.insert(index, std::move(s));
    return index;
}

void StringList::AddStrings(const StringList &other)
{
    for (const AnsiString &s : other.m_items)
        Add(s);
}

void StringList::Insert(int index, const AnsiString &s)
{
    // An index out of range is clamped, not refused: -1 inserts at the front, one beyond the end
    // appends.
    m_items.insert(qBound(0, index, Count()), s);
}

void StringList::Delete(int index)
{
    if (index >= 0 && index < Count())
        m_items.removeAt(index);
}

void StringList::Exchange(int a, int b)
{
    m_items.swapItemsAt(a, b);
}

void StringList::Move(int from, int to)
{
    if (from != to)
        m_items.move(from, to);
}

int StringList::IndexOf(const AnsiString &s) const
{
    if (m_sorted) {
        int index;
        return Find(s, index) ? index : -1;
    }
    for (int i = 0; i < Count(); ++i)
        if (compare(m_items[i], s) == 0)
            return i;
    return -1;
}

int StringList::IndexOfName(const AnsiString &name) const
{
    // Even a sorted list is scanned, because its order is that of whole lines, not of names. The
    // first match wins; an item without "=" is passed over, and "=x" has the empty name.
    for (int i = 0; i < Count(); ++i) {
        const qsizetype eq = m_items[i].indexOf('=');
        if (eq >= 0 && compare(m_items[i].left(eq), name) == 0)
            return i;
    }
    return -1;
}

AnsiString StringList::Text() const
{
    qsizetype size = 0;
    for (const AnsiString &s : m_items)
        size += s.size() + 2;
    AnsiString out;
    out.reserve(size);
    for (const AnsiString &s : m_items) {
        out.append(s);
        out.append("\r\n", 2);
    }
    return out;
}

AnsiString StringList::Joined(char separator) const
{
    qsizetype size = 0;
    for (const AnsiString &s : m_items)
        size += s.size() + 1;
    AnsiString out;
    out.reserve(size);
    for (int i = 0; i < m_items.size(); ++i) {
        if (i)
            out.append(separator);
        out.append(m_items[i]);
    }
    return out;
}

void StringList::SetText(const AnsiString &text)
{
    m_items.clear();
    const char *p = text.constData();
    const char *end = p + text.size();
    QList<AnsiString> lines;
    // Room for every line at once (a lone CR, rare, may add some).
    qsizetype count = 1;
    for (const char *q = p; (q = static_cast<const char *>(std::memchr(q, '\n', size_t(end - q))));
         ++q)
        ++count;
    lines.reserve(count);
    // A line ends at CR LF, LF or a lone CR. Lines are found a word at a time (memchr), not a
    // byte at a time: long texts (every message read) are split here.
    const char *nextLf = nullptr;
    while (p < end) {
        const char *start = p;
        // The LF found earlier is kept until p has passed it, so that lone CRs before a distant LF
        // do not each search the text again. In "a\rb\nc" the LF at 3 serves both "a" and "b";
        // only "c" searches anew and gets end.
        if (nextLf < p) {
            nextLf = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
            if (!nextLf)
                nextLf = end;
        }
        const char *cr = static_cast<const char *>(std::memchr(p, '\r', size_t(nextLf - p)));
        p = cr ? cr : nextLf;
        lines.append(AnsiString(start, p - start));
        if (p < end && *p == '\r')
            ++p;
        if (p < end && *p == '\n')
            ++p;
    }
    if (m_sorted) {
        for (const AnsiString &s : lines)
            Add(s);
    } else {
        m_items = std::move(lines);
    }
}

AnsiString StringList::CommaText() const
{
    // Without the quotes a list of one empty line would give the same text as a list of none, and
    // SetCommaText would read it back as empty.
    if (Count() == 1 && m_items[0].isEmpty())
        return "\"\"";
    AnsiString out;
    for (int i = 0; i < Count(); ++i) {
        const AnsiString &s = m_items[i];
        bool quote = false;
        // The classic list scans up to the first NUL only.
        for (char c : s) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u == 0)
                break;
            if (u <= ' ' || c == '"' || c == ',') {
                quote = true;
                break;
            }
        }
        if (i > 0)
            out.append(',');
        if (quote) {
            AnsiString q = s;
            q.replace("\"", "\"\"");
            out.append('"').append(q).append('"');
        } else {
            out.append(s);
        }
    }
    return out;
}

void StringList::SetCommaText(const AnsiString &text)
{
    Clear();
    // Parsing stops at a NUL byte, as the classic list read a NUL-terminated string.
    const qsizetype nul = text.indexOf('\0');
    const AnsiString t = nul >= 0 ? text.left(nul) : text;
    const qsizetype n = t.size();
    auto blank = [&](qsizetype i) { return i < n && static_cast<unsigned char>(t[i]) <= ' '; };
    qsizetype p = 0;
    while (blank(p))
        ++p;
    // Blanks separate items as commas do: "a b,,c" gives a, b, an empty item and c. A quoted item
    // runs to its closing quote, or to the end of the text when there is none.
    while (p < n) {
        AnsiString item;
        if (t[p] == '"') {
            ++p;
            while (p < n) {
                if (t[p] == '"') {
                    if (p + 1 < n && t[p + 1] == '"') {
                        item.append('"');
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item.append(t[p++]);
            }
        } else {
            const qsizetype start = p;
            while (p < n && static_cast<unsigned char>(t[p]) > ' ' && t[p] != ',')
                ++p;
            item = t.mid(start, p - start);
        }
        Add(item);
        while (blank(p))
            ++p;
        if (p < n && t[p] == ',') {
            // A comma as the last byte still announces an item: "a," gives a and an empty line,
            // which is how CommaText writes those two.
            if (p + 1 == n)
                Add(AnsiString());
            do {
                ++p;
            } while (blank(p));
        }
    }
}

AnsiString StringList::Names(int i) const
{
    const qsizetype eq = m_items[i].indexOf('=');
    return eq >= 0 ? m_items[i].left(eq) : AnsiString();
}

AnsiString StringList::ValueFromIndex(int i) const
{
    const qsizetype eq = m_items[i].indexOf('=');
    return eq >= 0 ? m_items[i].mid(eq + 1) : AnsiString();
}

AnsiString StringList::Values(const AnsiString &name) const
{
    const int i = IndexOfName(name);
    return i >= 0 ? ValueFromIndex(i) : AnsiString();
}

void StringList::SetValue(const AnsiString &name, const AnsiString &value)
{
    int i = IndexOfName(name);
    if (!value.isEmpty()) {
        if (i < 0) {
            // Add finds the new item's sorted place; appending it would break the order Find
            // relies on.
            if (m_sorted) {
                Add(name + '=' + value);
                return;
            }
            m_items.append(AnsiString());
            i = Count() - 1;
        }
        m_items[i] = name + '=' + value;
    } else if (i >= 0) {
        Delete(i);
    }
}

void StringList::SetSorted(bool sorted)
{
    // Sorting only reorders: duplicates already in the list stay, whatever the duplicates setting.
    // Turning it off leaves the lines as they stand.
    if (sorted && !m_sorted) {
        m_sorted = true;
        Sort();
    }
    m_sorted = sorted;
}

void StringList::Sort()
{
    // Stable, so lines that compare equal, such as "B" and "b" when case is ignored, keep their
    // relative order.
    std::stable_sort(m_items.begin(), m_items.end(),
                     [this](const AnsiString &a, const AnsiString &b) { return compare(a, b) < 0; });
}

// The items must already be in compare order. With Duplicates::Accept the search goes on to the
// first match, so b in {b, b, b} gives 0; otherwise it stops at the match it hits, here 1. A
// missing line gets the place where lo ends: b in {a, c} gives 1, and a line after all others
// gives Count().
bool StringList::Find(const AnsiString &s, int &index) const
{
    int lo = 0, hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = compare(m_items[mid], s);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) {
                found = true;
                // hi is already mid - 1, so this ends the loop with index on the match.
                if (m_duplicates != Duplicates::Accept)
                    lo = mid;
            }
        }
    }
    index = lo;
    return found;
}

bool StringList::LoadFromFile(const AnsiString &path, AnsiString *error)
{
    // No more is read than the file held when it was opened: a file that grows meanwhile, or
    // one the system makes up as it is read, would otherwise be read without end.
    BoundedFile f(ToPath(path));
    QByteArray bytes;
    AnsiString why;
    // On failure the list keeps the lines it had: SetText, which clears them, runs only after a
    // complete read.
    if (!f.Open(kMaxTextFileBytes, &why) || !f.ReadAll(&bytes, &why)) {
        if (error)
            *error = why;
        return false;
    }
    SetText(bytes);
    return true;
}

bool StringList::SaveToFile(const AnsiString &path, AnsiString *error) const
{
    return WriteFileAtomic(path, Text(), error);
}

void StringList::Wipe()
{
    for (AnsiString &s : m_items) {
        // Gives the line bytes of its own first, so that the zeros never reach a string another
        // holder shares.
        s.detach();
        std::fill(s.begin(), s.end(), '\0');
    }
    m_items.clear();
}
