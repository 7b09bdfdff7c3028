// Queue to disk: a plain message queued from the editor (the compose window's Queue pipeline,
// over a small window with an editor) into a database of about 50 MB, timed from the press of
// Queue to the moment the editor clears, which waits for the durable write of the whole file.
// Plain and in Secure Mode (gpg encrypts the image, read on a worker thread), each set against a
// bare write + fsync of a file of the plain database's size and a bare replacement. The first
// Queue into each database comes at once after it is opened, as the program's first Queue may;
// then the operations run in turn, round after round, and the ratios are taken within each
// round. While each runs, a 1 ms timer on the user-interface thread records the longest gap of
// the event loop: how long the window could not paint. Then a change with the database writing
// behind, plain and in Secure Mode, timed until the new file is in place. At the end, the
// process's memory: resident when idle (settled after the Queues ran) and its peak (VmHWM, from
// the reopening on), against the store's budget of 1.25 x the files + 30 MB; the process holds
// both databases open, so the budget counts both files.
//
// With --thp=off the process runs without transparent huge pages (as on systems that have them
// off), through prctl(PR_SET_THP_DISABLE) before anything is allocated.
//
//   durable_bench [--db-mb=M] [--thp=off] [benchmark options]

#include "filldb.h"
#include "procmem.h"
#include "pgp/gpg2.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixmaster.h"
#include "shell/global.h"
#include "shell/settings.h"
#include "store/vndbs.h"
#include "support/gpghome.h"
#include "ui/composehost.h"
#include "ui/composesend.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <map>
#include <random>
#include <unistd.h>

namespace {

const char *kPassphrase = "bench passphrase";
int g_dbMb = 50;
AnsiString g_home;
std::unique_ptr<TVNDB> g_plain, g_secure;
qint64 g_fileSize = 0;

std::map<std::string, std::vector<double>> g_times; // ms per operation, in round order
std::map<std::string, std::vector<double>> g_gaps; // longest event-loop gap, ms

// The passphrase prompt answered as a user who knows it would.
class Prompt : public TGPGSecureModeCrypto {
public:
    bool AskPassphrase(QWidget *, AnsiString &passphrase) override
    {
        passphrase = kPassphrase;
        return true;
    }
};

// The window: the moment the editor clears is the moment the user is told the message is safe.
class Host : public vnotest::TestComposeHost {
public:
    std::chrono::steady_clock::time_point clearedAt;
    void ClearAfterQueue() override
    {
        clearedAt = std::chrono::steady_clock::now();
        TestComposeHost::ClearAfterQueue();
    }
};

// The longest interval between two turns of a 1 ms timer while it lives.
class GapMeter {
public:
    GapMeter()
    {
        timer.setInterval(1);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        last = 0;
        timer.start();
    }
    double stopMs()
    {
        timer.stop();
        longest = std::max(longest, clock.nsecsElapsed() - last);
        return double(longest) / 1e6;
    }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
};

StringList message()
{
    StringList l { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Subject: queued into a large database", "Host: localhost", "Fcc: outbox", "" };
    for (int i = 0; i < 40; ++i)
        l.Add("A line of the message body, number " + AnsiString::number(i) + ".");
    return l;
}

// Queue into db; the time to the cleared editor (ms), or a negative number on a failure.
double queueInto(TVNDB *db, double &gap)
{
    VNDB = db;
    Host host;
    host.setText(message());
    TComposeSender sender(&host);
    // The user goes on without a chain: this message is about the write, not the remailers.
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrOk);
    GapMeter meter;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = sender.QueueMessage();
    gap = meter.stopMs();
    MessageBoxSeam::clear();
    StringList keys;
    ListQueue(db, "messages", keys);
    for (const AnsiString &k : keys) {
        DeleteQueuedMessage(db, "messages", k);
        DeleteQueuedMessage(db, "original", k);
    }
    VNDB = nullptr;
    if (!ok)
        return -1;
    return std::chrono::duration<double, std::milli>(host.clearedAt - start).count();
}

// The bare writes' bytes: a few megabytes of random bytes, written over and over (the bench's
// own memory stays out of what the program's is measured against).
const QByteArray &bareBytes()
{
    static const QByteArray bytes = [] {
        QByteArray b(qsizetype(4) << 20, '\0');
        std::mt19937 rng(7);
        for (char &c : b)
            c = char(rng());
        return b;
    }();
    return bytes;
}

// Writes as many bytes as the plain database file has into a new file name and fsyncs it; false
// on a failure.
bool writeNewFile(const QByteArray &name)
{
    const QByteArray &bytes = bareBytes();
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = fd >= 0;
    for (qint64 done = 0; ok && done < g_fileSize;) {
        const qint64 want = std::min<qint64>(g_fileSize - done, bytes.size());
        const ssize_t n = ::write(fd, bytes.constData(), size_t(want));
        ok = n > 0;
        done += ok ? n : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

double bareWrite(double &gap)
{
    const QByteArray name = g_home + "bare.bin";
    bareBytes();
    GapMeter meter;
    const auto start = std::chrono::steady_clock::now();
    ::unlink(name.constData());
    const bool ok = writeNewFile(name);
    const double ms
        = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
    gap = meter.stopMs();
    return ok ? ms : -1;
}

// The same bytes as a durable replacement with nothing else: a new file written and fsynced,
// renamed over the old one, the directory fsynced.
double bareReplace(double &gap)
{
    const QByteArray name = g_home + "bare-replace.bin";
    const QByteArray tmp = name + ".tmp";
    bareBytes();
    if (!QFileInfo::exists(QString::fromLocal8Bit(name)) && !writeNewFile(name))
        return -1;
    GapMeter meter;
    const auto start = std::chrono::steady_clock::now();
    bool ok = writeNewFile(tmp) && ::rename(tmp.constData(), name.constData()) == 0;
    const int dir = ::open(g_home.constData(), O_RDONLY | O_DIRECTORY);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0)
        ::close(dir);
    const double ms
        = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
    gap = meter.stopMs();
    return ok ? ms : -1;
}

// A change as the user makes it (a contact saved) with the database writing behind, timed
// until the file on disk is the new one: what the README promises as half a second.
double changeToDisk(TVNDB *db, double &gap)
{
    static int n = 0;
    const AnsiString name = db->GetFileName();
    struct stat before;
    if (::stat(name.constData(), &before) != 0)
        return -1;
    db->SetWriteBehind(true);
    QElapsedTimer clock;
    qint64 replacedAt = -1;
    QTimer watch;
    watch.setInterval(1);
    watch.setTimerType(Qt::PreciseTimer);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        struct stat now;
        if (replacedAt < 0 && ::stat(name.constData(), &now) == 0 && now.st_ino != before.st_ino)
            replacedAt = clock.nsecsElapsed();
    });
    GapMeter meter;
    watch.start();
    clock.start();
    const bool ok = WriteContact(db, "bench@example.org",
        StringList { "Name=Bench " + AnsiString::number(++n), "Note=changed" });
    while (ok && replacedAt < 0 && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    // The write that put the file in place ends before the next operation begins.
    while (db->WritePending() && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    watch.stop();
    gap = meter.stopMs();
    db->SetWriteBehind(false);
    return ok && replacedAt >= 0 ? double(replacedAt) / 1e6 : -1;
}

struct Operation {
    const char *name;
    std::function<double(double &)> run;
};

const Operation kOperations[] = {
    { "Queue_Plain", [](double &gap) { return queueInto(g_plain.get(), gap); } },
    { "Queue_SecureMode", [](double &gap) { return queueInto(g_secure.get(), gap); } },
    { "BareWriteFsync", bareWrite },
    { "BareReplace", bareReplace },
    { "ChangeToDisk_Plain", [](double &gap) { return changeToDisk(g_plain.get(), gap); } },
    { "ChangeToDisk_SecureMode", [](double &gap) { return changeToDisk(g_secure.get(), gap); } },
};

void BM_Alternating(benchmark::State &state)
{
    int round = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < std::size(kOperations); ++k) {
            const Operation &op = kOperations[(k + size_t(round)) % std::size(kOperations)];
            double gap = 0;
            const double ms = op.run(gap);
            if (ms < 0)
                state.SkipWithError("an operation failed");
            g_times[op.name].push_back(ms);
            g_gaps[op.name].push_back(gap);
        }
        ++round;
    }
}

BENCHMARK(BM_Alternating)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double largest(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

using procmem::statusMB;

void printSummary()
{
    const std::vector<double> &bare = g_times["BareWriteFsync"];
    const std::vector<double> &replace = g_times["BareReplace"];
    std::printf("\ndatabase file %.1f MB; median wall time (ms), median ratio within a round to the "
                "bare write + fsync and to the bare replacement (new file, fsync, rename, "
                "directory fsync), longest event-loop gap (median and largest, ms):\n",
        double(g_fileSize) / 1e6);
    auto ratio = [](const std::vector<double> &t, const std::vector<double> &base) {
        std::vector<double> ratios;
        for (size_t i = 0; i < t.size() && i < base.size(); ++i)
            ratios.push_back(t[i] / base[i]);
        return median(ratios);
    };
    for (const Operation &op : kOperations) {
        const std::vector<double> &t = g_times[op.name];
        std::printf("  %-24s %8.1f   x%.2f  x%.2f   gap %6.1f  max %6.1f\n", op.name, median(t),
            ratio(t, bare), ratio(t, replace), median(g_gaps[op.name]),
            largest(g_gaps[op.name]));
    }
    std::printf("change to disk with writing behind, largest (ms): plain %.1f, Secure Mode %.1f\n",
        largest(g_times["ChangeToDisk_Plain"]), largest(g_times["ChangeToDisk_SecureMode"]));
}


} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    bool thpOff = false;
    for (int i = 1; i < argc; ++i) {
        const bool dbMb = std::strncmp(argv[i], "--db-mb=", 8) == 0;
        const bool thp = std::strcmp(argv[i], "--thp=off") == 0;
        if (!dbMb && !thp)
            continue;
        if (dbMb)
            g_dbMb = std::atoi(argv[i] + 8);
        thpOff = thpOff || thp;
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    if (thpOff && ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
        std::perror("durable_bench: prctl(PR_SET_THP_DISABLE)");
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
    QFile rnd(ToPath(g_home + "mixrand.bin"));
    if (!rnd.open(QIODevice::WriteOnly) || rnd.write(QByteArray(64, 'x')) != 64)
        return 1;
    rnd.close();
    WriteIniBool(SEC_SETTINGS, "expertmode", true);
    if (!LoadMixLib())
        return 1;

    g_plain = std::make_unique<TVNDB>(g_home + "plain.db");
    g_secure = std::make_unique<TVNDB>(g_home + "secure.db");
    AnsiString pass = kPassphrase;
    if (!FillDatabase(g_plain.get(), g_dbMb) || !FillDatabase(g_secure.get(), g_dbMb)
        || !g_plain->WriteNow()
        || !g_secure->SetSecureModePassphrase(pass) || !g_secure->WriteNow()) {
        std::fprintf(stderr, "durable_bench: the databases could not be made\n");
        return 1;
    }
    // Opened again as the program opens its database: the first writes then find what a
    // session's first write finds, a moment after start-up. The peak is counted from here.
    g_plain.reset();
    g_secure.reset();
    if (!procmem::resetPeak())
        std::fprintf(stderr, "durable_bench: the peak could not be reset\n");
    g_plain = std::make_unique<TVNDB>(g_home + "plain.db");
    g_secure = std::make_unique<TVNDB>(g_home + "secure.db");
    if (g_plain->ErrorCode() != 0 || g_secure->ErrorCode() != 0 || !g_secure->IsSecureMode()) {
        std::fprintf(stderr, "durable_bench: the databases could not be opened again\n");
        return 1;
    }
    g_fileSize = QFileInfo(ToPath(g_home + "plain.db")).size();
    // The first Queue of each, at once.
    double firstGap[2] = {}, firstMs[2] = {};
    firstMs[0] = queueInto(g_plain.get(), firstGap[0]);
    firstMs[1] = queueInto(g_secure.get(), firstGap[1]);
    std::printf("plain database %lld bytes, Secure Mode database %lld bytes; transparent huge "
                "pages %s\n",
        static_cast<long long>(g_fileSize),
        static_cast<long long>(QFileInfo(ToPath(g_home + "secure.db")).size()),
        thpOff ? "off for this process" : "as the system has them");
    std::printf("first Queue after opening: plain %.1f ms (event-loop gap %.1f ms), Secure Mode "
                "%.1f ms (gap %.1f ms)\n",
        firstMs[0], firstGap[0], firstMs[1], firstGap[1]);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Delay(4000); // the writes' workers settle
    const double idleMB = statusMB("VmRSS"), peakMB = statusMB("VmHWM");
    printSummary();
    const double filesMB = double(g_fileSize + QFileInfo(ToPath(g_home + "secure.db")).size()) / 1048576.0;
    const double budgetMB = 1.25 * filesMB + 30;
    std::printf("memory with both databases open (files %.1f MB, budget 1.25 x files + 30 MB = %.1f MB):\n"
                "  idle RSS %.1f MB (x%.2f of the budget), peak VmHWM %.1f MB (x%.2f)\n",
        filesMB, budgetMB, idleMB, idleMB / budgetMB, peakMB, peakMB / budgetMB);

    UnloadMixLib();
    g_plain->SetModified(false);
    g_secure->SetModified(false);
    g_plain.reset();
    g_secure.reset();
    vnotest::RemoveGpgHome(g_home);
    return 0;
}
