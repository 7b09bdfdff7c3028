#pragma once

// What the fuzz targets that reach into the program's subsystems share: a scratch data directory
// (the settings file and the remailer files live there), boxes answered by the message-box seam,
// and the trap that marks a broken invariant as a crash.

#include "platform/ui/messagebox.h"
#include "shell/global.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cerrno>
#include <cstddef>
#include <csignal>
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
    // In memory where the system has such a place: settings writes are synced to disk. A run
    // ends through _Exit, past any clean-up, so each run removes what ended runs left behind.
    const QString shm = QStringLiteral("/dev/shm");
    const QString base = QFileInfo(shm).isWritable() ? shm : QDir::tempPath();
    const QDir baseDir(base);
    for (const QString &name :
        baseDir.entryList({ QStringLiteral("vnofuzz-*") }, QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = name.section(QLatin1Char('-'), 1, 1).toLongLong(&ok);
        if (ok && pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            QDir(baseDir.filePath(name)).removeRecursively();
    }
    static QTemporaryDir *dir = new QTemporaryDir(
        base + QStringLiteral("/vnofuzz-%1-XXXXXX").arg(QCoreApplication::applicationPid()));
    if (!dir->isValid())
        return AnsiString();
    qputenv("VNO_DATADIR", dir->path().toLocal8Bit());
    if (!InitDataDirectories())
        return AnsiString();
    return AddBackslash(FromPath(dir->path()));
}

} // namespace fuzzenv
