// Start to the first typed key on screen: the real program over a data directory of an earlier
// run (its settings file and a database of about 6 MB, so the compose window is the first
// window) against startup_bench's bare Qt program (a main window with a menu bar, a toolbar and
// a text editor). Both run as child processes on the X server that DISPLAY names, with a window
// manager there to give the new window the keyboard (`xvfb-run -a sh -c 'openbox & sleep 1;
// typedkey_bench'`). A preloaded library (typedkey_shim) types one key through the X server the
// moment the program's first window is exposed, and reports once an editor has taken it and
// drawn it. The runs alternate, one unmeasured warm-up each first; the machine's load averages
// before and after, the medians and their difference close the output, against the goal of the
// bare window's time + 0.7 s (the start-up action's 400 ms and the message load's 200 ms of
// waits, and 100 ms).
//
//   typedkey_bench [--runs=N] [--db-mb=M] [--keep=DIR]

#include "filldb.h"
#include "launch.h"
#include "platform/ui/messagebox.h"
#include "shell/version.h"
#include "store/vndbs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using launch::median;
using launch::now;
using launch::writeFile;

bool makeDataDir(const QString &dir, int megabytes)
{
    if (!writeFile(dir + "/vno.ini",
            QByteArray("[settings]\r\nversion=") + VNO_VERSION + "\r\nexpertmode=1\r\nnewmessage=1\r\n")
        || !writeFile(dir + "/mixrand.bin", QByteArray(64, 'x')))
        return false;
    TVNDB *db = OpenDatabase(FromPath(dir + "/vn.db"));
    if (!db)
        return false;
    const bool ok = FillDatabase(db, megabytes) && db->Commit();
    return CloseDatabase(db) && ok;
}

// Spawn to the typed key drawn, in ms (0 on a failure or after 20 s without it).
double typedOnce(const char *program, const QString &home, const QString &dataDir, std::string *editor)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return 0;
    std::vector<std::string> env = launch::environmentWithout({ "WAYLAND_DISPLAY=",
        "DBUS_SESSION_BUS_ADDRESS=", "QT_QPA_PLATFORM=", "LD_PRELOAD=", "VNO_DATADIR=", "HOME=", "XDG_" });
    env.push_back("QT_QPA_PLATFORM=xcb");
    env.push_back(std::string("LD_PRELOAD=") + VNO_TYPEDKEY_SHIM);
    env.push_back("VNO_BENCH_SHOWN_FD=3");
    double start = 0;
    const pid_t pid = launch::spawnReporting(program, std::move(env), home, dataDir, fds[1], &start);
    if (pid < 0) {
        ::close(fds[0]);
        return 0;
    }
    std::string report;
    char buf[512];
    for (;;) {
        pollfd p { fds[0], POLLIN, 0 };
        if (::poll(&p, 1, 20000) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        report.append(buf, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // "seconds 0 class "caption""
    const size_t a = report.find(' '), b = a == std::string::npos ? a : report.find(' ', a + 1);
    if (b == std::string::npos)
        return 0;
    if (editor)
        *editor = report.substr(b + 1, report.find('\n') - b - 1);
    return (std::atof(report.substr(0, a).c_str()) - start) * 1e3;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 11;
    int dbMB = 6;
    QString keep;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0)
            runs = std::max(1, std::atoi(argv[i] + 7));
        else if (std::strncmp(argv[i], "--db-mb=", 8) == 0)
            dbMB = std::max(1, std::atoi(argv[i] + 8));
        else if (std::strncmp(argv[i], "--keep=", 7) == 0)
            keep = QString::fromLocal8Bit(argv[i] + 7);
        else {
            std::fprintf(stderr, "usage: %s [--runs=N] [--db-mb=M] [--keep=DIR]\n", argv[0]);
            return 2;
        }
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "an X server (DISPLAY) with a window manager is needed: "
                             "xvfb-run -a sh -c 'openbox & sleep 1; %s'\n", argv[0]);
        return 2;
    }
    QTemporaryDir temp;
    const QString root = keep.isEmpty() ? temp.path() : keep;
    const QString home = root + "/home", data = root + "/data";
    QDir().mkpath(home + "/XDG_RUNTIME_DIR");
    QFile::setPermissions(home + "/XDG_RUNTIME_DIR", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    MessageBoxSeam::install();
    if (!QFileInfo::exists(data + "/vn.db")) {
        std::printf("making a database of %d MB in %s ...\n", dbMB, qPrintable(data));
        std::fflush(stdout);
        if (!makeDataDir(data, dbMB) || !MessageBoxSeam::shown().isEmpty()) {
            std::fprintf(stderr, "the database could not be made\n");
            return 1;
        }
    }
    const double fileMB = double(QFileInfo(data + "/vn.db").size()) / (1024.0 * 1024.0);

    const std::string loadBefore = launch::loadAverages();
    std::string editor;
    typedOnce(VNO_BARE_PROGRAM, home, QString(), nullptr);
    typedOnce(VNO_PROGRAM, home, data, &editor);
    std::printf("the key drawn in vno by: %s\n", editor.c_str());

    std::vector<double> bare, vno, diffs;
    for (int i = 0; i < runs; ++i) {
        const double b = typedOnce(VNO_BARE_PROGRAM, home, QString(), nullptr);
        const double v = typedOnce(VNO_PROGRAM, home, data, nullptr);
        if (b <= 0 || v <= 0) {
            std::fprintf(stderr, "run %d: a program did not draw the typed key\n", i + 1);
            return 1;
        }
        std::printf("run %2d: bare %7.1f ms  vno %7.1f ms  (+%.1f ms)\n", i + 1, b, v, v - b);
        std::fflush(stdout);
        bare.push_back(b);
        vno.push_back(v);
        diffs.push_back(v - b);
    }
    const double mb = median(bare), mv = median(vno);
    std::printf("\nload averages (1, 5, 15 min): %s before, %s after\n", loadBefore.c_str(),
        launch::loadAverages().c_str());
    std::printf("exec to the first typed key drawn, median of %d runs (database %.1f MB):\n"
                "  bare Qt program  %7.1f ms\n  vno              %7.1f ms\n"
                "  vno - bare       %7.1f ms (median within a round %.1f ms); goal <= 700 ms: %s\n",
        runs, fileMB, mb, mv, mv - mb, median(diffs), mv - mb <= 700 ? "met" : "missed");
    return 0;
}
