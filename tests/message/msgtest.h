#pragma once

// Small helpers the message test programs share.

#include "platform/text/stringlist.h"

#include <QByteArray>

#include <openssl/rand.h>

#include <initializer_list>

namespace msgtest {

// A list of the given lines.
inline StringList L(std::initializer_list<const char *> lines)
{
    StringList l;
    for (const char *s : lines)
        l.Add(AnsiString(s));
    return l;
}

// n bytes from the strong random source: data no encoder can shortcut.
inline QByteArray randomBytes(int n)
{
    QByteArray b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(b.data()), n);
    return b;
}

} // namespace msgtest
