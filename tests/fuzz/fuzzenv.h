#pragma once

// What the fuzz targets that reach into the program's subsystems share: a scratch data directory
// (the settings file and the remailer files live there), boxes answered by the message-box seam,
// and the trap that marks a broken invariant as a crash.

#include "platform/ui/messagebox.h"
#include "shell/global.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdlib>
#include <cstdint>

namespace fuzzenv {

inline void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Once per process: an application object (with gui, one on the offscreen platform, for fonts),
// the seam, and VNO_DATADIR on a private scratch directory. Returns the directory ("" when it
// could not be made).
inline AnsiString initDataDir(int *argc, char ***argv, bool gui = false)
{
    if (gui)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QCoreApplication *app
        = gui ? new QGuiApplication(*argc, *argv) : new QCoreApplication(*argc, *argv);
    (void)app;
    MessageBoxSeam::install();
    // In memory where the system has such a place: settings writes are synced to disk.
    const QString shm = QStringLiteral("/dev/shm");
    static QTemporaryDir *dir = QFileInfo(shm).isWritable()
        ? new QTemporaryDir(shm + QStringLiteral("/vnofuzz-XXXXXX"))
        : new QTemporaryDir;
    if (!dir->isValid())
        return AnsiString();
    // Removed when the run ends (a crash leaves it for a look).
    std::atexit([] { delete dir; });
    qputenv("VNO_DATADIR", dir->path().toLocal8Bit());
    if (!InitDataDirectories())
        return AnsiString();
    return AddBackslash(FromPath(dir->path()));
}

} // namespace fuzzenv
