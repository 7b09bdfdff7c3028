// Start-up to the first window: the real program over a data directory of an earlier run (its
// settings file and a database of about 50 MB, so the compose window is the first window) against
// a bare Qt program that shows a main window with a menu bar, a toolbar and a text editor (what
// the program's compose window is made of). Both run as child processes on the offscreen platform
// with a preloaded library (startup_shim) that reports the first painted top-level window and
// ends the process there. The runs alternate (one unmeasured warm-up each first, so both start
// with the files in the page cache); the medians, their ratio and the program's peak memory at
// its first window against the database file's size close the output, with each program's
// processor time to its first window (all its threads, user and system: beside other busy
// processes a process's threads share one scheduling group's time, so that is what decides
// there), the machine's load averages before and after, and the goal of 1.6x beside
// `stress-ng --cpu $(nproc)`. A last run lets the program settle for 10 s after its first
// window (the opening's work done) and reports its resident memory then and its peak (VmHWM),
// against the store's budget of 1.25 x the file + 30 MB.
//
//   startup_bench [--runs=N] [--db-mb=M] [--keep=DIR] [--x11]
//
// --x11 runs both programs on the X server that DISPLAY names instead (`xvfb-run -a
// startup_bench --x11`): from exec to the first paint of the window the server exposed.
//
// DIR (default: a temporary directory, removed at the end) keeps the data directory for a later
// run or for perf: `VNO_DATADIR=DIR/data QT_QPA_PLATFORM=offscreen perf record build/rel/src/vno`.

#include "launch.h"
#include "platform/ui/messagebox.h"
#include "shell/version.h"
#include "store/vndbs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using launch::median;
using launch::now;
using launch::writeFile;

// A message of about 8 KB: a few lines of text and an ASCII-armoured block of random bytes (as
// encrypted mail and attachments are), which compresses little, so the file reaches its size.
StringList makeMessage(int n)
{
    StringList lines;
    lines.Add("From: sender" + AnsiString::number(n % 97) + "@example.org");
    lines.Add("To: recipient" + AnsiString::number(n % 89) + "@example.net");
    lines.Add("Subject: message number " + AnsiString::number(n));
    lines.Add("");
    lines.Add("The attached block is message " + AnsiString::number(n) + " of the start-up set.");
    lines.Add("-----BEGIN PGP MESSAGE-----");
    lines.Add("");
    unsigned char raw[48];
    for (int i = 0; i < 120; ++i) {
        RAND_bytes(raw, sizeof raw);
        AnsiString line;
        Base64Encode(raw, sizeof raw, line);
        lines.Add(line);
    }
    lines.Add("-----END PGP MESSAGE-----");
    return lines;
}

// The data directory of an earlier run: settings, the library's entropy file, the database.
bool makeDataDir(const QString &dir, qint64 dbBytes)
{
    if (!writeFile(dir + "/vno.ini",
            QByteArray("[settings]\r\nversion=") + VNO_VERSION + "\r\nexpertmode=1\r\n")
        || !writeFile(dir + "/mixrand.bin", QByteArray(64, 'x')))
        return false;
    const AnsiString path = FromPath(dir + "/vn.db");
    TVNDB *db = OpenDatabase(path);
    if (!db)
        return false;
    bool ok = true;
    for (int batch = 0; ok && QFileInfo(ToPath(path)).size() < dbBytes; ++batch) {
        for (int i = 0; ok && i < 1000; ++i) {
            const int n = batch * 1000 + i;
            const StringList msg = makeMessage(n);
            const AnsiString key = ("261214" + AnsiString::number(n).rightJustified(9, '0'))
                + "\x81\x80recipient" + AnsiString::number(n % 89) + "@example.net\x87message number "
                + AnsiString::number(n) + "\x87" + AnsiString::number(msg.Text().size());
            ok = WriteMailboxMessage(db, "box" + AnsiString::number(n % 10), key, msg);
        }
        db->Commit();
        ok = ok && db->Save("");
    }
    return CloseDatabase(db) && ok;
}

struct Run {
    double ms = 0; // spawn to the first window painted
    double cpuMs = 0; // processor time of all its threads to then (user and system)
    double peakMB = 0; // the program's peak resident memory at its first window
    std::string window;
    double settledMB = 0, settledPeakMB = 0; // after settling, when asked for
};

// Starts program with the shim and waits for its report; ms stays 0 on a failure.
// The X display both programs use (empty: the offscreen platform).
std::string g_display;

Run startOnce(const char *program, const QString &home, const QString &dataDir, int settleMs = 0)
{
    Run r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return r;
    std::vector<std::string> env = launch::environmentWithout({ "DISPLAY=", "WAYLAND_DISPLAY=",
        "DBUS_SESSION_BUS_ADDRESS=", "QT_QPA_PLATFORM=", "LD_PRELOAD=", "VNO_DATADIR=", "HOME=", "XDG_" });
    if (g_display.empty()) {
        env.push_back("QT_QPA_PLATFORM=offscreen");
    } else {
        env.push_back("QT_QPA_PLATFORM=xcb");
        env.push_back("DISPLAY=" + g_display);
    }
    env.push_back(std::string("LD_PRELOAD=") + VNO_STARTUP_SHIM);
    env.push_back("VNO_BENCH_SHOWN_FD=3");
    if (settleMs > 0)
        env.push_back("VNO_BENCH_SETTLE_MS=" + std::to_string(settleMs));
    double start = 0;
    const pid_t pid = launch::spawnReporting(program, std::move(env), home, dataDir, fds[1], &start);
    if (pid < 0) {
        ::close(fds[0]);
        return r;
    }
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        report.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    r.cpuMs = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3
        + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    // "seconds peak-kB class "caption""
    const size_t a = report.find(' '), b = a == std::string::npos ? a : report.find(' ', a + 1);
    if (b == std::string::npos)
        return r;
    r.ms = (std::atof(report.substr(0, a).c_str()) - start) * 1e3;
    r.peakMB = std::atof(report.substr(a + 1, b - a - 1).c_str()) / 1024.0;
    r.window = report.substr(b + 1, report.find('\n') - b - 1);
    // "rss-kB peak-kB" after settling
    const size_t second = report.find('\n');
    if (settleMs > 0 && second != std::string::npos && second + 1 < report.size()) {
        const std::string later = report.substr(second + 1);
        r.settledMB = std::atof(later.c_str()) / 1024.0;
        r.settledPeakMB = std::atof(later.substr(later.find(' ') + 1).c_str()) / 1024.0;
    }
    return r;
}

// The q-quantile (0..1) by linear interpolation between the sorted values.
double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const double at = q * double(v.size() - 1);
    const size_t lo = size_t(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - double(lo));
}

// "median (quartiles q1-q3, range min-max)": how far the runs spread on a shared machine.
std::string spread(const std::vector<double> &v, const char *format)
{
    char out[160];
    const auto f = [format](double x) {
        char b[32];
        std::snprintf(b, sizeof b, format, x);
        return std::string(b);
    };
    std::snprintf(out, sizeof out, "%s (quartiles %s-%s, range %s-%s)", f(median(v)).c_str(),
        f(quantile(v, 0.25)).c_str(), f(quantile(v, 0.75)).c_str(), f(quantile(v, 0)).c_str(),
        f(quantile(v, 1)).c_str());
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 9;
    qint64 dbMB = 50;
    QString keep;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0)
            runs = std::max(1, std::atoi(argv[i] + 7));
        else if (std::strncmp(argv[i], "--db-mb=", 8) == 0)
            dbMB = std::max(1, std::atoi(argv[i] + 8));
        else if (std::strncmp(argv[i], "--keep=", 7) == 0)
            keep = QString::fromLocal8Bit(argv[i] + 7);
        else if (std::strcmp(argv[i], "--x11") == 0 && std::getenv("DISPLAY"))
            g_display = std::getenv("DISPLAY");
        else {
            std::fprintf(stderr, "usage: %s [--runs=N] [--db-mb=M] [--keep=DIR] [--x11 (with DISPLAY set)]\n",
                argv[0]);
            return 2;
        }
    }
    QTemporaryDir temp;
    const QString root = keep.isEmpty() ? temp.path() : keep;
    const QString home = root + "/home", data = root + "/data";
    QDir().mkpath(home + "/XDG_RUNTIME_DIR");
    QFile::setPermissions(home + "/XDG_RUNTIME_DIR", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // A database error is counted, never shown; no gpg is installed here, so nothing is taken
    // for Secure Mode.
    MessageBoxSeam::install();
    const QString db = data + "/vn.db";
    if (QFileInfo(db).size() < dbMB * 1000 * 1000) {
        std::printf("making a database of %lld MB in %s ...\n", dbMB, qPrintable(data));
        std::fflush(stdout);
        if (!makeDataDir(data, dbMB * 1000 * 1000) || !MessageBoxSeam::shown().isEmpty()) {
            std::fprintf(stderr, "the database could not be made\n");
            return 1;
        }
    }
    const double fileMB = double(QFileInfo(db).size()) / (1024.0 * 1024.0);

    const std::string loadBefore = launch::loadAverages();
    // Warm-up: the programs, libraries and the database into the page cache.
    startOnce(VNO_BARE_PROGRAM, home, QString());
    const Run warm = startOnce(VNO_PROGRAM, home, data);
    std::printf("first window of vno: %s\n", warm.window.c_str());
    if (warm.window.find("TComposeWin") == std::string::npos)
        std::fprintf(stderr, "warning: the first window is not the compose window\n");

    std::vector<double> bare, vno, vnoMB, bareMB, ratios, bareCpu, vnoCpu;
    for (int i = 0; i < runs; ++i) {
        const Run b = startOnce(VNO_BARE_PROGRAM, home, QString());
        const Run v = startOnce(VNO_PROGRAM, home, data);
        if (b.ms <= 0 || v.ms <= 0) {
            std::fprintf(stderr, "run %d: a program did not show a window\n", i + 1);
            return 1;
        }
        std::printf("run %2d: bare %7.1f ms (%5.1f ms processor)  vno %7.1f ms (%5.1f ms processor, "
                    "%.1f MB peak)\n",
            i + 1, b.ms, b.cpuMs, v.ms, v.cpuMs, v.peakMB);
        bareCpu.push_back(b.cpuMs);
        vnoCpu.push_back(v.cpuMs);
        bare.push_back(b.ms);
        vno.push_back(v.ms);
        ratios.push_back(v.ms / b.ms);
        bareMB.push_back(b.peakMB);
        vnoMB.push_back(v.peakMB);
    }
    const double mb = median(bare), mv = median(vno);
    std::printf("\nload averages (1, 5, 15 min): %s before, %s after\n", loadBefore.c_str(),
        launch::loadAverages().c_str());
    std::printf("start-up to the first window, median of %d runs:\n"
                "  bare Qt program  %7.1f ms  peak %6.1f MB (main window, menu bar, toolbar, editor)\n"
                "  vno              %7.1f ms  peak %6.1f MB (database file %.1f MB)\n"
                "  ratio vno/bare   %7.2f (goal beside `stress-ng --cpu $(nproc)`: <= 1.6)\n",
        runs, mb, median(bareMB), mv, median(vnoMB), fileMB, mv / mb);
    std::printf("spread (%s):\n  bare Qt program  %s ms\n  vno              %s ms\n"
                "  ratio in a round %s\n",
        g_display.empty() ? "offscreen" : "X server", spread(bare, "%.1f").c_str(),
        spread(vno, "%.1f").c_str(), spread(ratios, "%.2f").c_str());
    // Beside other busy processes the program's threads share one scheduling group's time, so
    // there its whole processor time to the first window decides, not the time on a clock.
    std::printf("processor time to the first window (all threads, user and system):\n"
                "  bare Qt program  %s ms\n  vno              %s ms\n",
        spread(bareCpu, "%.1f").c_str(), spread(vnoCpu, "%.1f").c_str());
    const Run settled = startOnce(VNO_PROGRAM, home, data, 10000);
    const double budget = 1.25 * fileMB + 30;
    std::printf("vno 10 s after its first window (budget 1.25 x file + 30 MB = %.1f MB):\n"
                "  idle RSS %6.1f MB (x%.2f of the budget), peak VmHWM %6.1f MB (x%.2f)\n",
        budget, settled.settledMB, settled.settledMB / budget, settled.settledPeakMB,
        settled.settledPeakMB / budget);
    return 0;
}
