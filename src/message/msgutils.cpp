#include "msgutils.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <cstring>

namespace msgutil {

AnsiString GetField(int index, const AnsiString &text, char sep, const AnsiString &def)
{
    int field = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == sep) {
            if (field == index) {
                const AnsiString f = text.mid(start, i - start);
                return f.isEmpty() ? def : f;
            }
            ++field;
            start = i + 1;
        }
    }
    return def;
}

AnsiString FileNamePart(const AnsiString &path)
{
    qsizetype p = -1;
    for (qsizetype i = 0; i < path.size(); ++i)
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':')
            p = i;
    return path.mid(p + 1);
}

AnsiString StripOuterQuotes(const AnsiString &text)
{
    AnsiString s = text;
    if (s.startsWith('"'))
        s.remove(0, 1);
    if (s.endsWith('"'))
        s.chop(1);
    return s;
}

AnsiString RemoveChars(const AnsiString &s, const char *chars)
{
    AnsiString out;
    out.reserve(s.size());
    for (char c : s)
        if (c == '\0' || !std::strchr(chars, c))
            out.append(c);
    return out;
}

void TrimTrailingEmptyLines(StringList &lines)
{
    while (lines.Count() > 0 && Trim(lines[lines.Count() - 1]).isEmpty())
        lines.Delete(lines.Count() - 1);
}

void TrimEmptyLines(StringList &lines)
{
    int lead = 0;
    while (lead < lines.Count() && Trim(lines[lead]).isEmpty())
        ++lead;
    if (lead > 0) {
        StringList rest;
        for (int i = lead; i < lines.Count(); ++i)
            rest.Add(lines[i]);
        lines.Assign(rest);
    }
    TrimTrailingEmptyLines(lines);
}

void ProcessEvents()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

void Delay(int ms)
{
    QDeadlineTimer deadline(qMax(0, ms));
    do {
        if (!QCoreApplication::instance() || QCoreApplication::closingDown())
            return;
        QCoreApplication::processEvents();
        QThread::yieldCurrentThread();
    } while (!deadline.hasExpired());
}

} // namespace msgutil
