/*
 * Independent byte-wise text helpers, and one that lets Qt handle waiting events.
 */
#include "msgutils.h"

#include <QCoreApplication>

#include <cstring>

namespace msgutil {

AnsiString FileNamePart(const AnsiString &path)
{
    // Stays -1 without a separator, so mid(0) returns the whole path.
    qsizetype p = -1;
    for (qsizetype i = 0; i < path.size(); ++i)
        if (path[i] == '/' || path[i] == '\\' || path[i] == ':')
            p = i;
    return path.mid(p + 1);
}

AnsiString RemoveChars(const AnsiString &s, const char *chars)
{
    AnsiString out;
    out.reserve(s.size());
    // strchr also matches the terminator of chars, so NUL needs its own test to be kept.
    for (char c : s)
        if (c == '\0' || !std::strchr(chars, c))
            out.append(c);
    return out;
}

void ProcessEvents()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

} // namespace msgutil
