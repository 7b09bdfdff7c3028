// The MIME decoder takes received messages apart: every byte of them is hostile. Each input is
// decoded as a whole message into a scratch directory, which is emptied again afterwards.

#include "message/mimedecs.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {
QTemporaryDir &scratch()
{
    static QTemporaryDir dir;
    return dir;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QTemporaryDir &dir = scratch();
    if (!dir.isValid())
        return 0;
    StringList lines;
    lines.SetText(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    StringList saved;
    DecodeMessage(nullptr, &lines, FromPath(dir.path()), &saved);

    // Every saved name is a plain name inside the directory.
    QDir d(dir.path());
    const QStringList entries
        = d.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    if (entries.size() != saved.Count())
        __builtin_trap();
    for (const AnsiString &name : saved)
        if (name.contains('/') || name.startsWith('.') || !entries.contains(ToPath(name)))
            __builtin_trap();
    for (const QString &e : entries)
        d.remove(e);
    return 0;
}
