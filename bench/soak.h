#pragma once

// What the soak programs share: their "--name=value" options and a home of their own.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace soak {

// True when arg is "--name=value"; value gets the part after the "=".
inline bool parseArg(const char *arg, const char *name, QString &value)
{
    const QByteArray prefix = QByteArray("--") + name + "=";
    if (!QByteArray(arg).startsWith(prefix))
        return false;
    value = QString::fromLocal8Bit(arg + prefix.size());
    return true;
}

// A temporary home for this process and the ones it starts, so nothing touches the user's own
// home, desktop or data; none when it cannot be made.
inline std::unique_ptr<QTemporaryDir> isolatedHome()
{
    auto home = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/vnosoak-home.XXXXXX");
    if (!home->isValid())
        return nullptr;
    const QByteArray h = QFile::encodeName(home->path());
    qputenv("HOME", h);
    qputenv("XDG_DATA_HOME", h + "/.local/share");
    qputenv("XDG_CONFIG_HOME", h + "/.config");
    qputenv("XDG_CACHE_HOME", h + "/.cache");
    return home;
}

} // namespace soak
