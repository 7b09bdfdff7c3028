// One clear-sign and one Secure Mode encryption of a 5 MB image through the program's gpg runner,
// next to the same gpg command started directly with its input and output in files. The ratio
// of the two is the cost of the runner (pipes, poll loop, argv assembly, status parsing; for
// Secure Mode also the size trailer and the durable replacement of the database file). Secure
// Mode is also set against gpg followed by the same durable replacement (fsync of the new file,
// rename, fsync of the directory), which a crash-safe save needs whoever runs gpg: that ratio is
// the runner's own cost. So is gpg fed the image through a pipe by a plain write, followed by the
// same replacement: how any program that keeps the plain image off the disk would run it. All
// six run in turn, round after round, and the ratios are taken within each round: this
// machine's speed drifts over seconds, and a run of one side after the other measured the
// drift. The medians of each side and of the rounds' ratios close the output.

#include "pgp/gpg2.h"
#include "pgp/gpgerrdlgs.h"
#include "shell/global.h"

#include "platform/ui/messagebox.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

AnsiString g_home;
AnsiString g_keyId;
QByteArray g_image; // 5 MB of text lines
const AnsiString kPass = "bench passphrase";

// Wall time of each operation in every round, in round order.
std::map<std::string, std::vector<double>> g_times;

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The medians of both sides and the median of the rounds' own ratios.
void printComparison(
    const char *op, const char *runnerName, const char *otherName, const char *otherLabel)
{
    const std::vector<double> &runner = g_times[runnerName];
    const std::vector<double> &other = g_times[otherName];
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(runner.size(), other.size()); ++i)
        ratios.push_back(runner[i] / other[i]);
    if (ratios.empty())
        return;
    const double ratio = median(ratios);
    std::printf("  %-18s runner %7.1f  %-22s %7.1f  runner/direct %.2f (%+.0f%%)\n", op,
        median(runner), otherLabel, median(other), ratio, (ratio - 1) * 100);
}

void printSummary()
{
    std::printf("\nmedian wall time per operation (ms) and median ratio within a round:\n");
    printComparison("ClearSign", "ClearSign_Runner", "ClearSign_Direct", "gpg directly");
    printComparison("SecureModeEncrypt", "SecureModeEncrypt_Runner", "SecureModeEncrypt_Direct",
        "gpg directly");
    printComparison("SecureModeEncrypt", "SecureModeEncrypt_Runner",
        "SecureModeEncrypt_DirectDurable", "gpg + durable replace");
    printComparison("SecureModeEncrypt", "SecureModeEncrypt_Runner",
        "SecureModeEncrypt_PipedDurable", "piped gpg + durable");
}

// gpg started directly: its input from inputFile, or, when inputFile is empty, the image written
// into a pipe by this process (what any program that keeps the plain image off the disk does).
void gpgDirect(
    const QList<QByteArray> &args, const QByteArray &inputFile, const QByteArray &outputFile)
{
    std::vector<QByteArray> store { "/usr/bin/gpg", "--homedir", g_home, "--batch", "--no-tty",
        "--pinentry-mode", "loopback" };
    for (const QByteArray &a : args)
        store.push_back(a);
    std::vector<char *> argv;
    for (QByteArray &s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int input[2] = { -1, -1 };
    if (inputFile.isEmpty() && ::pipe2(input, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input[0] >= 0)
        posix_spawn_file_actions_adddup2(&fa, input[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, inputFile.constData(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &fa, 1, outputFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 3, "/dev/null", O_WRONLY, 0);
    const QByteArray passFile = g_home + "pass.txt";
    posix_spawn_file_actions_addopen(&fa, 4, passFile.constData(), O_RDONLY, 0);
    pid_t pid;
    const bool spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (input[0] >= 0) {
        ::close(input[0]);
        for (qsizetype done = 0; spawned && done < g_image.size();) {
            const ssize_t n
                = ::write(input[1], g_image.constData() + done, size_t(g_image.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        ::close(input[1]);
    }
    if (spawned) {
        int st;
        waitpid(pid, &st, 0);
    }
}

// fsync of the new file, rename over the old one, fsync of the directory.
bool durableReplace(const QByteArray &tmp, const QByteArray &file)
{
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    const int dir = ::open(g_home.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = synced && ::rename(tmp.constData(), file.constData()) == 0 && dir >= 0
        && ::fsync(dir) == 0;
    if (dir >= 0)
        ::close(dir);
    return ok;
}

// The operations compared; false when one failed.
bool clearSignRunner()
{
    GPGCommand cmd = GPGCommandLine("clearsign", GPGTemplates::clearsign);
    ReplaceFirst("%signkey%", g_keyId, cmd);
    TGPGConsole4 gpg(nullptr);
    QByteArray out;
    gpg.Run(cmd, &kPass, &g_image, &out);
    benchmark::DoNotOptimize(out.size());
    return GPGStatusHas(gpg.StatusLines, "SIG_CREATED");
}

bool clearSignDirect()
{
    gpgDirect({ "--display-charset", "iso-8859-1", "--status-fd", "3", "--passphrase-fd", "4", "-u",
                  g_keyId, "-t", "--clearsign" },
        g_home + "image.txt", g_home + "signed.asc");
    return true;
}

// A database object in memory whose image is the 5 MB text, written to vn.db.
TVNDB &secureModeDatabase()
{
    static TVNDB *db = [] {
        auto *d = new TVNDB("");
        d->SetFileName(g_home + "vn.db");
        TMemoryStream *image = d->GetMemoryStream();
        image->SetSize(0);
        image->Write(g_image.constData(), g_image.size());
        return d;
    }();
    return *db;
}

bool secureModeRunner()
{
    AnsiString pass = kPass;
    if (GPGEncryptFileConventional(&secureModeDatabase(), pass))
        return true;
    for (const auto &r : GPGErrorSeam::shown())
        fprintf(
            stderr, "%s\n%s\n", r.errorLines.Text().constData(), r.statusLines.Text().constData());
    for (const auto &r : MessageBoxSeam::shown())
        fprintf(stderr, "%s\n", r.text.constData());
    return false;
}

bool secureModeDirect()
{
    gpgDirect({ "--no-symkey-cache", "--display-charset", "iso-8859-1", "--status-fd", "3",
                  "--passphrase-fd", "4", "--yes", "-c", "--output", g_home + "direct.gpg" },
        g_home + "image.txt", "/dev/null");
    return true;
}

bool secureModeDirectDurable()
{
    const QByteArray tmp = g_home + "durable.tmp";
    gpgDirect({ "--no-symkey-cache", "--display-charset", "iso-8859-1", "--status-fd", "3",
                  "--passphrase-fd", "4", "--yes", "-c", "--output", tmp },
        g_home + "image.txt", "/dev/null");
    return durableReplace(tmp, g_home + "durable.gpg");
}

bool secureModePipedDurable()
{
    const QByteArray tmp = g_home + "piped.tmp";
    gpgDirect({ "--no-symkey-cache", "--display-charset", "iso-8859-1", "--status-fd", "3",
                  "--passphrase-fd", "4", "--yes", "-c", "--output", tmp },
        QByteArray(), "/dev/null");
    return durableReplace(tmp, g_home + "piped.gpg");
}

struct Operation {
    const char *name;
    bool (*run)();
};

const Operation kOperations[] = {
    { "ClearSign_Runner", clearSignRunner },
    { "ClearSign_Direct", clearSignDirect },
    { "SecureModeEncrypt_Runner", secureModeRunner },
    { "SecureModeEncrypt_Direct", secureModeDirect },
    { "SecureModeEncrypt_DirectDurable", secureModeDirectDurable },
    { "SecureModeEncrypt_PipedDurable", secureModePipedDurable },
};

// Every round runs the six operations in turn, each round starting one further along, so that
// this machine's swings in speed fall on all of them alike; the summary compares within rounds.
void BM_Alternating(benchmark::State &state)
{
    int round = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < std::size(kOperations); ++k) {
            const Operation &op = kOperations[(k + size_t(round)) % std::size(kOperations)];
            const auto start = std::chrono::steady_clock::now();
            if (!op.run())
                state.SkipWithError("an operation failed");
            g_times[op.name].push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        }
        ++round;
    }
}

BENCHMARK(BM_Alternating)->Unit(benchmark::kMillisecond)->Iterations(25)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A gpg that ends early must not take the benchmark with it through its input pipe.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    MessageBoxSeam::install();
    char tmpl[] = "/tmp/vnogpg.XXXXXX";
    g_home = AnsiString(::mkdtemp(tmpl)) + "/";
    qputenv("VNO_DATADIR", g_home);
    InitDataDirectories();
    GPGSetDelayFunction([](int) {});
    QFile agent(ToPath(g_home + "gpg-agent.conf"));
    agent.open(QIODevice::WriteOnly);
    agent.write("s2k-count 65536\n");
    agent.close();
    GPGPrepareHome();
    QProcess::execute("/usr/bin/gpg",
        { "--homedir", ToPath(g_home), "--batch", "--pinentry-mode", "loopback", "--passphrase",
            ToQString(kPass), "--quick-gen-key", "Bench <bench@example.org>", "future-default",
            "default", "0" });
    QProcess list;
    list.start("/usr/bin/gpg", { "--homedir", ToPath(g_home), "--with-colons", "--list-keys" });
    list.waitForFinished();
    for (const QByteArray &l : list.readAllStandardOutput().split('\n'))
        if (l.startsWith("pub:"))
            g_keyId = l.split(':')[4];
    QFile pass(ToPath(g_home + "pass.txt"));
    pass.open(QIODevice::WriteOnly);
    pass.write(kPass);
    pass.close();

    while (g_image.size() < 5 * 1024 * 1024)
        g_image += "Line " + QByteArray::number(g_image.size()) + " of the image, plain text.\r\n";
    QFile img(ToPath(g_home + "image.txt"));
    img.open(QIODevice::WriteOnly);
    img.write(g_image);
    img.close();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();

    QProcess::execute("/usr/bin/gpgconf", { "--homedir", ToPath(g_home), "--kill", "gpg-agent" });
    QDir(ToPath(g_home)).removeRecursively();
    return 0;
}
