// The database store under a realistic load, through the program's own accessors: 10,000
// messages of about 5 KB in ten mailboxes are filed, the database is saved, reopened, every
// message is read back, half of them are deleted, and it is saved again.
//
//   store_bench [--out=PATH] [benchmark options]
//
// PATH (default: a file in the temporary directory) keeps the saved database for inspection.

#include "platform/ui/messagebox.h"
#include "store/vndbs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int kMessages = 10000;
constexpr int kMailboxes = 10;

AnsiString g_path;
TVNDB *g_db = nullptr;
std::vector<std::pair<AnsiString, AnsiString>> g_keys; // mailbox, key
qint64 g_bytes = 0;

// The store alone is measured: every file counts as plain, so no gpg runs at open.
class PlainFiles : public TSecureModeCrypto {
public:
    bool IsOpenPGPFile(const AnsiString &) override { return false; }
    bool AskPassphrase(QWidget *, AnsiString &) override { return false; }
    bool DecryptDatabase(TVNDB *, const AnsiString &) override { return false; }
    bool EncryptDatabase(TVNDB *, const AnsiString &) override { return false; }
    bool StoreSecureModePassphrase(TVNDB *, AnsiString &) override { return false; }
    bool GetSecureModePassphrase(TVNDB *, AnsiString &) override { return false; }
};
PlainFiles g_plainFiles;

double peakMB()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

StringList makeMessage(std::mt19937 &rng, int n)
{
    static const char *words[] = { "remailer", "the", "chain", "of", "anonymous", "message", "and",
        "packet", "network", "a", "to", "is", "mixmaster", "key", "server", "nym", "reply", "pool",
        "latency", "statistics", "in", "for", "with", "that", "it", "on", "we", "user" };
    StringList lines;
    lines.Add("From: sender" + AnsiString::number(n % 97) + "@example.org");
    lines.Add("To: recipient" + AnsiString::number(n % 89) + "@example.net");
    lines.Add("Subject: message number " + AnsiString::number(n));
    lines.Add("Chain: *,*,*");
    lines.Add("");
    qint64 size = 0;
    while (size < 5000) {
        AnsiString line;
        while (line.size() < 64)
            line += AnsiString(words[rng() % (sizeof words / sizeof *words)]) + ' ';
        line += AnsiString::number(qulonglong(rng()), 36);
        size += line.size() + 2;
        lines.Add(line);
    }
    return lines;
}

void setRates(benchmark::State &state, qint64 records, qint64 bytes)
{
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["peak_MB"] = peakMB();
    state.counters["file_MB"] = double(QFileInfo(ToPath(g_path)).size()) / 1e6;
}

void BM_Fill(benchmark::State &state)
{
    for (auto _ : state) {
        QFile::remove(ToPath(g_path));
        g_db = OpenDatabase(g_path);
        std::mt19937 rng(42);
        g_keys.clear();
        g_bytes = 0;
        for (int i = 0; i < kMessages; ++i) {
            const AnsiString box = "box" + AnsiString::number(i % kMailboxes);
            const StringList msg = makeMessage(rng, i);
            const AnsiString key = ("261214" + AnsiString::number(i).rightJustified(9, '0'))
                + "\x81\x80" + "recipient" + AnsiString::number(i % 89)
                + "@example.net\x87message number " + AnsiString::number(i) + "\x87"
                + AnsiString::number(msg.Text().size());
            if (!WriteMailboxMessage(g_db, box, key, msg))
                state.SkipWithError("write failed");
            g_keys.push_back({ box, key });
            g_bytes += msg.Text().size();
        }
    }
    setRates(state, kMessages, g_bytes);
}

void BM_Save(benchmark::State &state)
{
    for (auto _ : state) {
        g_db->Commit();
        if (!g_db->Save(""))
            state.SkipWithError("save failed");
    }
    setRates(state, kMessages, QFileInfo(ToPath(g_path)).size());
}

void BM_Reopen(benchmark::State &state)
{
    for (auto _ : state) {
        CloseDatabase(g_db);
        g_db = OpenDatabase(g_path);
        if (!g_db)
            state.SkipWithError("open failed");
    }
    setRates(state, kMessages, QFileInfo(ToPath(g_path)).size());
}

void BM_ReadAll(benchmark::State &state)
{
    qint64 bytes = 0, records = 0;
    for (auto _ : state) {
        StringList boxes;
        ListMailboxes(g_db, boxes);
        for (const AnsiString &box : boxes) {
            StringList keys;
            ListMailbox(g_db, box, keys);
            for (const AnsiString &key : keys) {
                StringList msg;
                if (!ReadMailboxMessage(g_db, box, key, msg))
                    state.SkipWithError("read failed");
                bytes += msg.Text().size();
                ++records;
            }
        }
    }
    if (records != kMessages)
        state.SkipWithError("wrong number of messages");
    setRates(state, records, bytes);
}

void BM_DeleteHalf(benchmark::State &state)
{
    for (auto _ : state) {
        for (size_t i = 0; i < g_keys.size(); i += 2)
            if (!DeleteMailboxMessage(g_db, g_keys[i].first, g_keys[i].second))
                state.SkipWithError("delete failed");
    }
    setRates(state, kMessages / 2, g_bytes / 2);
}

void BM_SaveAgain(benchmark::State &state)
{
    for (auto _ : state) {
        g_db->Commit();
        if (!g_db->Save(""))
            state.SkipWithError("save failed");
    }
    setRates(state, kMessages / 2, QFileInfo(ToPath(g_path)).size());
    CloseDatabase(g_db);
    g_db = nullptr;
}

} // namespace

BENCHMARK(BM_Fill)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reopen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAll)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeleteHalf)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveAgain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    g_path = FromPath(QDir::temp().filePath("store_bench.db"));
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--out=", 6) == 0)
            g_path = argv[i] + 6;
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    MessageBoxSeam::install(); // a database error is counted, never shown
    SetSecureModeCrypto(&g_plainFiles);
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("database file: %s\nmessage boxes shown: %d\n", g_path.constData(),
        int(MessageBoxSeam::shown().size()));
    return MessageBoxSeam::shown().isEmpty() ? 0 : 1;
}
