#pragma once

// The process's own memory as the kernel counts it, for the benches that measure it.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace procmem {

// A field of /proc/self/status in MB (VmRSS, VmHWM), or -1.
inline double statusMB(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// Starts VmHWM afresh from the present VmRSS; false when the kernel would not.
inline bool resetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

} // namespace procmem
