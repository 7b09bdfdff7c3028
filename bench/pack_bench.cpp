// Packing a database of about 200 MB (Pack database, the whole dialog from the press of Pack to
// its last line), plain and in Secure Mode (gpg encrypts the packed image), against the copy
// peer: the same file copied as cp copies it, fsynced, renamed over an older copy and the
// directory fsynced, i.e. a bare durable replacement. The three take turns, round after round,
// and the ratios are taken within each round. Each pack is also split into its steps, read off
// its log as it goes: the copy of the records, the save of the packed file, and the wipe of the
// old one (the eraser as the program's settings have it; `--eraser=off` deletes it plainly, to
// show what the wipe costs). Two more peers measure the steps the copy peer lacks: the wipe
// against shred (coreutils) erasing a file of the same size with as many passes, each synced,
// and the Secure Mode pack without its wipe against gpg encrypting the packed file the way the
// program calls it, followed by the same durable replacement. The database has holes (every
// tenth message deleted) before the first pack, so the first pack of each reclaims them. With --thp=off the process runs without
// transparent huge pages (prctl(PR_SET_THP_DISABLE)): where little memory is free, the kernel
// compacts memory for the huge pages of each new image, which the copy peer never asks for.
//
//   pack_bench [--db-mb=M] [--rounds=N] [--eraser=off] [--thp=off]

#include "filldb.h"
#include "pgp/gpg.h"
#include "pgp/gpg2.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/settings.h"
#include "store/packdbdlgs.h"
#include "store/vndbs.h"
#include "support/gpghome.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *kPassphrase = "bench passphrase";
int g_dbMb = 200;
int g_rounds = 7;
bool g_eraserOff = false;
bool g_thpOff = false;
AnsiString g_home;
TVNDB *g_plain = nullptr;
TVNDB *g_secure = nullptr;

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The processor time of this process so far (all its threads, user and system), in ms.
double cpuMs()
{
    rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval &t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// ms per operation (and per step of a pack), in round order.
std::map<std::string, std::vector<double>> g_times;

class Prompt : public TGPGSecureModeCrypto {
public:
    bool AskPassphrase(QWidget *, AnsiString &passphrase) override
    {
        passphrase = kPassphrase;
        return true;
    }
};

// Packs db as the program database; the time (ms) from Pack to the dialog's end, or -1.
double pack(TVNDB *&db, const char *name)
{
    VNDB = db;
    TPackDBDlg dlg(nullptr);
    Clock::time_point start, saving, wiping;
    bool sawSaving = false, sawWiping = false;
    TPackDBDlg::SetTurnHook([&] {
        const StringList log = dlg.LogLines();
        const AnsiString last = log.Count() ? log[log.Count() - 1] : AnsiString();
        if (!sawSaving && last == "saving packed database...") {
            sawSaving = true;
            saving = Clock::now();
        } else if (!sawWiping && last == "wiping original...") {
            sawWiping = true;
            wiping = Clock::now();
        }
    });
    const double cpuBefore = cpuMs();
    start = Clock::now();
    dlg.OkBtnClick();
    const double ms = msSince(start);
    const double cpu = cpuMs() - cpuBefore;
    TPackDBDlg::SetTurnHook(nullptr);
    db = VNDB;
    VNDB = nullptr;
    if (dlg.info->text() != QStringLiteral("Success!") || !sawSaving || !sawWiping) {
        std::fprintf(stderr, "pack_bench: the %s pack did not succeed:\n%s\n", name,
            dlg.LogLines().Text().constData());
        return -1;
    }
    const std::string n(name);
    g_times[n + " copy"].push_back(std::chrono::duration<double, std::milli>(saving - start).count());
    g_times[n + " save"].push_back(std::chrono::duration<double, std::milli>(wiping - saving).count());
    g_times[n + " wipe+rest"].push_back(ms - std::chrono::duration<double, std::milli>(wiping - start).count());
    g_times[n + " processor"].push_back(cpu);
    return ms;
}

// cp of the plain database file to a new file, fsync, rename over the peer's older copy,
// directory fsync.
double copyPeer()
{
    const AnsiString from = g_plain->GetFileName();
    const AnsiString to = g_home + "peer.db";
    const AnsiString tmp = to + ".tmp";
    const double cpuBefore = cpuMs();
    const auto start = Clock::now();
    const int in = ::open(from.constData(), O_RDONLY);
    const int out = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, 0600);
    bool ok = in >= 0 && out >= 0;
    static std::vector<char> buffer(size_t(128) << 10); // as cp's
    for (;;) {
        if (!ok)
            break;
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::write(out, buffer.data(), size_t(n)) == n;
    }
    ok = ok && ::fsync(out) == 0;
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    ok = ok && ::rename(tmp.constData(), to.constData()) == 0;
    const int dir = ::open(g_home.constData(), O_RDONLY | O_DIRECTORY);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0)
        ::close(dir);
    const double ms = msSince(start);
    g_times["copy peer processor"].push_back(cpuMs() - cpuBefore);
    ::unlink(tmp.constData());
    return ok ? ms : -1;
}

// Runs argv to its end with stdin from the file in (or /dev/null); true when it exits with 0.
bool runProgram(const std::vector<std::string> &args, const char *in = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in ? in : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)
        && WEXITSTATUS(status) == 0;
}

bool syncFile(const AnsiString &name, int flags = O_RDONLY)
{
    const int fd = ::open(name.constData(), flags);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The passes the program's eraser makes by default: the 3 + 4 of its "dod" method.
constexpr int kDefaultPasses = 7;

// shred erasing a copy of the packed plain file (made beforehand, not counted) with the
// eraser's passes: as the eraser does, shred syncs each pass and then renames and unlinks.
double wipePeer()
{
    const AnsiString victim = g_home + "wipe-peer.db";
    if (!QFile::copy(ToPath(g_plain->GetFileName()), ToPath(victim)) || !syncFile(victim))
        return -1;
    const auto start = Clock::now();
    const bool ok = runProgram({ "shred", "-n", std::to_string(kDefaultPasses), "-u",
        std::string(victim.constData()) });
    const double ms = msSince(start);
    ::unlink(victim.constData());
    return ok ? ms : -1;
}

// gpg encrypting the packed plain file as the program has it encrypt the image (conventional,
// no compression, the passphrase on a descriptor), then fsync, rename over the peer's older
// copy, directory fsync.
double encryptPeer()
{
    const AnsiString to = g_home + "peer.gpg";
    const AnsiString tmp = to + ".tmp";
    const AnsiString pass = g_home + "peer-passphrase";
    {
        QFile f(ToPath(pass));
        if (!f.open(QIODevice::WriteOnly) || f.write(kPassphrase) < 0)
            return -1;
    }
    const auto start = Clock::now();
    bool ok = runProgram({ GPGExePath().constData(), "--homedir", GPGHomeDir().constData(),
                             "--batch", "--no-tty", "--pinentry-mode", "loopback",
                             "--passphrase-file", pass.constData(), "--yes", "-c",
                             "--compress-algo", "none", "--output", tmp.constData() },
        g_plain->GetFileName().constData());
    ok = ok && syncFile(tmp, O_WRONLY) && ::rename(tmp.constData(), to.constData()) == 0
        && syncFile(g_home, O_RDONLY | O_DIRECTORY);
    const double ms = msSince(start);
    ::unlink(tmp.constData());
    ::unlink(pass.constData());
    return ok ? ms : -1;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<double> ratios(const std::vector<double> &t, const std::vector<double> &base)
{
    std::vector<double> r;
    for (size_t i = 0; i < t.size() && i < base.size(); ++i)
        r.push_back(t[i] / base[i]);
    return r;
}

void loadAverage(const char *when)
{
    double l[3] = {};
    if (::getloadavg(l, 3) == 3)
        std::printf("load average %s: %.2f %.2f %.2f\n", when, l[0], l[1], l[2]);
}

// Every tenth message goes: the holes a pack reclaims.
bool punchHoles(TVNDB *db)
{
    StringList keys;
    if (!ListMailbox(db, "archive", keys))
        return false;
    for (int i = 0; i < keys.Count(); i += 10)
        if (!DeleteMailboxMessage(db, "archive", keys[i]))
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--db-mb=", 8) == 0)
            g_dbMb = std::atoi(argv[i] + 8);
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            g_rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strcmp(argv[i], "--eraser=off") == 0)
            g_eraserOff = true;
        else if (std::strcmp(argv[i], "--thp=off") == 0)
            g_thpOff = true;
        else {
            std::fprintf(stderr,
                "usage: pack_bench [--db-mb=M] [--rounds=N] [--eraser=off] [--thp=off]\n");
            return 2;
        }
    }
    if (g_thpOff && ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
        std::perror("pack_bench: prctl(PR_SET_THP_DISABLE)");
        return 1;
    }
    QApplication app(argc, argv);
    MessageBoxSeam::install();
    g_home = vnotest::MakeGpgHome();
    if (g_home.isEmpty())
        return 1;
    if (!g_home.endsWith('/'))
        g_home += "/";
    qputenv("VNO_DATADIR", g_home);
    if (!InitDataDirectories() || !GPGPrepareHome())
        return 1;
    GPGSetDelayFunction([](int) {});
    Prompt prompt;
    SetSecureModeCrypto(&prompt);
    // The eraser's settings are read where the program reads them, from its database's settings.
    SetSettingGroupSource([](const AnsiString &g) {
        StringList items;
        if (VNDB)
            GetSettingGroup(VNDB, g, items);
        return items;
    });

    loadAverage("before the databases are made");
    {
        auto plain = std::make_unique<TVNDB>(g_home + "plain.db");
        auto secure = std::make_unique<TVNDB>(g_home + "secure.db");
        AnsiString pass = kPassphrase;
        const StringList eraser { g_eraserOff ? "eraser=0" : "eraser=1" };
        if (!FillDatabase(plain.get(), g_dbMb) || !FillDatabase(secure.get(), g_dbMb)
            || !punchHoles(plain.get()) || !punchHoles(secure.get())
            || !SetSettingGroup(plain.get(), GRP_ERASER, eraser)
            || !SetSettingGroup(secure.get(), GRP_ERASER, eraser) || !plain->WriteNow()
            || !secure->SetSecureModePassphrase(pass) || !secure->WriteNow()) {
            std::fprintf(stderr, "pack_bench: the databases could not be made\n");
            return 1;
        }
    }
    // Opened as the program opens its database.
    g_plain = OpenDatabase(g_home + "plain.db");
    g_secure = OpenDatabase(g_home + "secure.db");
    if (!g_plain || !g_secure || !g_secure->IsSecureMode()) {
        std::fprintf(stderr, "pack_bench: the databases could not be opened again\n");
        return 1;
    }
    std::printf("plain database %lld bytes, Secure Mode database %lld bytes (before the first "
                "pack); eraser %s; transparent huge pages %s\n",
        static_cast<long long>(QFileInfo(ToPath(g_plain->GetFileName())).size()),
        static_cast<long long>(QFileInfo(ToPath(g_secure->GetFileName())).size()),
        g_eraserOff ? "off (plain delete)" : "as the program's defaults have it",
        g_thpOff ? "off for this process" : "as the system has them");
    copyPeer(); // the peer's older copy, for its rename to replace
    g_times["copy peer processor"].clear();

    struct Op {
        const char *name;
        std::function<double()> run;
    };
    const Op ops[] = {
        { "pack plain", [] { return pack(g_plain, "pack plain"); } },
        { "copy peer", copyPeer },
        { "pack Secure Mode", [] { return pack(g_secure, "pack Secure Mode"); } },
        { "encrypt peer", encryptPeer },
        { "wipe peer", [] { return g_eraserOff ? 0.0 : wipePeer(); } },
    };
    loadAverage("as the rounds begin");
    for (int round = 0; round < g_rounds; ++round) {
        for (size_t k = 0; k < std::size(ops); ++k) {
            const Op &op = ops[(k + size_t(round)) % std::size(ops)];
            const double ms = op.run();
            if (ms < 0)
                return 1;
            g_times[op.name].push_back(ms);
        }
        std::printf("round %d: pack plain %.0f ms, pack Secure Mode %.0f ms, copy peer %.0f ms, "
                    "encrypt peer %.0f ms, wipe peer %.0f ms\n",
            round + 1, g_times["pack plain"].back(), g_times["pack Secure Mode"].back(),
            g_times["copy peer"].back(), g_times["encrypt peer"].back(),
            g_times["wipe peer"].back());
        std::fflush(stdout);
    }
    loadAverage("at the end");

    const std::vector<double> &peer = g_times["copy peer"];
    std::printf("\nplain database now %lld bytes; medians of %d rounds (ms), and the median "
                "within a round of the ratio to the copy peer (cp + fsync + rename + directory "
                "fsync):\n",
        static_cast<long long>(QFileInfo(ToPath(g_plain->GetFileName())).size()), g_rounds);
    const auto line = [](const std::string &name, const std::vector<double> &t,
                          const std::vector<double> &base, const char *against, int indent) {
        const std::vector<double> r = ratios(t, base);
        std::printf("%*s%-*s %9.1f   x%.2f (x%.2f to x%.2f) %s\n", indent, "", 30 - indent,
            name.c_str(), median(t), median(r),
            r.empty() ? 0 : *std::min_element(r.begin(), r.end()),
            r.empty() ? 0 : *std::max_element(r.begin(), r.end()), against);
    };
    // The pack without its wipe: from Pack to the start of the wipe (copy and save).
    for (const char *name : { "pack plain", "pack Secure Mode" }) {
        std::vector<double> &without = g_times[std::string(name) + " without the wipe"];
        for (size_t i = 0; i < g_times[name].size(); ++i)
            without.push_back(g_times[std::string(name) + " copy"][i]
                + g_times[std::string(name) + " save"][i]);
    }
    std::printf("  %-28s %9.1f\n", "copy peer", median(peer));
    std::printf("  %-28s %9.1f\n", "encrypt peer", median(g_times["encrypt peer"]));
    if (!g_eraserOff)
        std::printf("  %-28s %9.1f\n", "wipe peer", median(g_times["wipe peer"]));
    for (const char *name : { "pack plain", "pack Secure Mode" }) {
        const std::string n(name);
        line(n, g_times[n], peer, "of the copy peer", 2);
        for (const char *step : { " copy", " save", " wipe+rest" })
            line(n + step, g_times[n + step], peer, "of the copy peer", 4);
        line(n + " without the wipe", g_times[n + " without the wipe"],
            n == "pack plain" ? peer : g_times["encrypt peer"],
            n == "pack plain" ? "of the copy peer" : "of the encrypt peer", 4);
        if (!g_eraserOff)
            line(n + " wipe+rest", g_times[n + " wipe+rest"], g_times["wipe peer"],
                "of the wipe peer", 4);
    }
    // What the waits above were for: the processor time each took in this process (all its
    // threads; gpg's own not counted).
    std::printf("processor time of this process (ms, all threads, medians): copy peer %.1f, "
                "pack plain %.1f, pack Secure Mode %.1f without gpg\n",
        median(g_times["copy peer processor"]), median(g_times["pack plain processor"]),
        median(g_times["pack Secure Mode processor"]));
    CloseDatabase(g_plain);
    CloseDatabase(g_secure);
    vnotest::RemoveGpgHome(g_home);
    return 0;
}
