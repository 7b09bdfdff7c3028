#pragma once

// What the start-up benches share: a monotonic clock, the files of a data directory, the child
// process started afresh with a preloaded shim that writes its report to descriptor 3, and the
// median of the runs.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <spawn.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace launch {

// Seconds on CLOCK_MONOTONIC, the clock the shims report on.
inline double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Writes bytes as the file at path, making its directory first.
inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// This process's environment without the entries that begin with any of drop.
inline std::vector<std::string> environmentWithout(std::initializer_list<const char *> drop)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string s(*e);
        bool dropped = false;
        for (const char *name : drop)
            dropped = dropped || s.rfind(name, 0) == 0;
        if (!dropped)
            env.push_back(s);
    }
    return env;
}

// Spawns program with env (plus HOME as home, each XDG directory below it, and VNO_DATADIR when
// dataDir is given), reportFd as its descriptor 3, its output and errors thrown away. start gets
// the moment just before the spawn; reportFd is closed here. The child's pid, or -1.
inline pid_t spawnReporting(const char *program, std::vector<std::string> env, const QString &home,
    const QString &dataDir, int reportFd, double *start)
{
    const std::string h = home.toStdString();
    env.push_back("HOME=" + h);
    for (const char *xdg : { "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
             "XDG_RUNTIME_DIR" })
        env.push_back(std::string(xdg) + "=" + h + "/" + xdg);
    if (!dataDir.isEmpty())
        env.push_back("VNO_DATADIR=" + dataDir.toStdString());
    std::vector<char *> envp;
    for (std::string &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    char *argv[] = { const_cast<char *>(program), nullptr };

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, reportFd, 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    *start = now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(reportFd);
    return spawned == 0 ? pid : -1;
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them (the
// benches' times depend on it, and it changes as other programs come and go).
inline std::string loadAverages()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return "unknown";
    const QList<QByteArray> fields = f.readAll().split(' ');
    if (fields.size() < 3)
        return "unknown";
    return (fields[0] + ' ' + fields[1] + ' ' + fields[2]).toStdString();
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace launch
