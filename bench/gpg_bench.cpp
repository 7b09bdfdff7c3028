// One clear-sign and one Secure Mode encryption of a 5 MB image through the program's gpg runner,
// next to the same gpg command started directly with its input and output in files. The ratio
// of the two is the cost of the runner (pipes, poll loop, argv assembly, status parsing; for
// Secure Mode also the size trailer and the durable replacement of the database file). Secure
// Mode is also set against gpg followed by the same durable replacement (fsync of the new file,
// rename, fsync of the directory), which a crash-safe save needs whoever runs gpg: that ratio is
// the runner's own cost. The medians of each iteration's wall time and their ratios close the
// output.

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

// Wall time of every iteration, per benchmark.
std::map<std::string, std::vector<double>> g_times;

class IterationClock {
public:
    explicit IterationClock(const char *name)
        : m_times(g_times[name])
        , m_start(std::chrono::steady_clock::now())
    {
    }
    ~IterationClock()
    {
        m_times.push_back(std::chrono::duration<double, std::milli>(
            std::chrono::steady_clock::now() - m_start)
                              .count());
    }

private:
    std::vector<double> &m_times;
    std::chrono::steady_clock::time_point m_start;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void printSummary()
{
    std::printf("\nmedian wall time per operation (ms):\n");
    for (const char *op : { "ClearSign", "SecureModeEncrypt" }) {
        const double runner = median(g_times[std::string(op) + "_Runner"]);
        const double direct = median(g_times[std::string(op) + "_Direct"]);
        if (runner > 0 && direct > 0)
            std::printf("  %-18s runner %7.1f  gpg directly %7.1f  runner/direct %.2f (%+.0f%%)\n",
                op, runner, direct, runner / direct, (runner / direct - 1) * 100);
    }
    const double runner = median(g_times["SecureModeEncrypt_Runner"]);
    const double durable = median(g_times["SecureModeEncrypt_DirectDurable"]);
    if (runner > 0 && durable > 0)
        std::printf("  %-18s runner %7.1f  gpg + durable replace %7.1f  runner/direct %.2f "
                    "(%+.0f%%)\n",
            "SecureModeEncrypt", runner, durable, runner / durable, (runner / durable - 1) * 100);
}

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
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inputFile.constData(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(
        &fa, 1, outputFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 3, "/dev/null", O_WRONLY, 0);
    const QByteArray passFile = g_home + "pass.txt";
    posix_spawn_file_actions_addopen(&fa, 4, passFile.constData(), O_RDONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
        int st;
        waitpid(pid, &st, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
}

void BM_ClearSign_Runner(benchmark::State &state)
{
    for (auto _ : state) {
        const IterationClock clock("ClearSign_Runner");
        GPGCommand cmd = GPGCommandLine("clearsign", GPGTemplates::clearsign);
        ReplaceFirst("%signkey%", g_keyId, cmd);
        TGPGConsole4 gpg(nullptr);
        QByteArray out;
        gpg.Run(cmd, &kPass, &g_image, &out);
        if (!GPGStatusHas(gpg.StatusLines, "SIG_CREATED"))
            state.SkipWithError("signing failed");
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(state.iterations() * g_image.size());
}

void BM_ClearSign_Direct(benchmark::State &state)
{
    for (auto _ : state) {
        const IterationClock clock("ClearSign_Direct");
        gpgDirect({ "--display-charset", "iso-8859-1", "--status-fd", "3", "--passphrase-fd", "4",
                      "-u", g_keyId, "-t", "--clearsign" },
            g_home + "image.txt", g_home + "signed.asc");
    }
    state.SetBytesProcessed(state.iterations() * g_image.size());
}

void BM_SecureModeEncrypt_Runner(benchmark::State &state)
{
    // A database object in memory whose image is the 5 MB text, written to vn.db.
    TVNDB db("");
    db.SetFileName(g_home + "vn.db");
    TMemoryStream *image = db.GetMemoryStream();
    image->SetSize(0);
    image->Write(g_image.constData(), g_image.size());
    for (auto _ : state) {
        const IterationClock clock("SecureModeEncrypt_Runner");
        AnsiString pass = kPass;
        if (!GPGEncryptFileConventional(&db, pass)) {
            for (const auto &r : GPGErrorSeam::shown())
                fprintf(stderr, "%s\n%s\n", r.errorLines.Text().constData(),
                    r.statusLines.Text().constData());
            for (const auto &r : MessageBoxSeam::shown())
                fprintf(stderr, "%s\n", r.text.constData());
            state.SkipWithError("encryption failed");
        }
    }
    state.SetBytesProcessed(state.iterations() * g_image.size());
}

void BM_SecureModeEncrypt_Direct(benchmark::State &state)
{
    for (auto _ : state) {
        const IterationClock clock("SecureModeEncrypt_Direct");
        gpgDirect({ "--no-symkey-cache", "--display-charset", "iso-8859-1", "--status-fd", "3",
                      "--passphrase-fd", "4", "--yes", "-c", "--output", g_home + "direct.gpg" },
            g_home + "image.txt", "/dev/null");
    }
    state.SetBytesProcessed(state.iterations() * g_image.size());
}

void BM_SecureModeEncrypt_DirectDurable(benchmark::State &state)
{
    const QByteArray tmp = g_home + "durable.tmp";
    const QByteArray file = g_home + "durable.gpg";
    for (auto _ : state) {
        const IterationClock clock("SecureModeEncrypt_DirectDurable");
        gpgDirect({ "--no-symkey-cache", "--display-charset", "iso-8859-1", "--status-fd", "3",
                      "--passphrase-fd", "4", "--yes", "-c", "--output", tmp },
            g_home + "image.txt", "/dev/null");
        const int fd = ::open(tmp.constData(), O_WRONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        const int dir = ::open(g_home.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (!synced || ::rename(tmp.constData(), file.constData()) != 0 || dir < 0
            || ::fsync(dir) != 0)
            state.SkipWithError("durable replace failed");
        if (dir >= 0)
            ::close(dir);
    }
    state.SetBytesProcessed(state.iterations() * g_image.size());
}

BENCHMARK(BM_ClearSign_Runner)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_ClearSign_Direct)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SecureModeEncrypt_Runner)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();
BENCHMARK(BM_SecureModeEncrypt_Direct)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();
BENCHMARK(BM_SecureModeEncrypt_DirectDurable)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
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
