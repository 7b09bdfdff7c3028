// The database store under a realistic load, through the program's own accessors: N messages
// (default 10,000) of about 5 KB in ten mailboxes are filed, the database is saved, reopened,
// every message is read back, half of them are deleted, and it is saved again. Beside it, in the
// same run, SQLite does the same work through its C API (one table of mailbox, key and zlib
// blob; the inserts in one transaction; commit; reopen; read all and inflate; delete half in one
// transaction; commit), and a table of both sides' times and their ratio closes the output.
//
//   store_bench [--messages=N] [--out=PATH] [benchmark options]
//
// PATH (default: a file in the temporary directory) keeps the saved database for inspection;
// the SQLite file lies beside it (PATH.sqlite).

#include "platform/ui/messagebox.h"
#include "store/vndbs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <vector>
#include <zlib.h>

#ifdef VNO_SQLITE_PEER
#include <sqlite3.h>
#endif

namespace {

int g_messages = 10000;
constexpr int kMailboxes = 10;

// Wall time of each phase, ours and the peer's.
struct Phase {
    const char *name;
    double ours = 0, peer = 0;
};
Phase g_phases[] = { { "fill" }, { "save" }, { "reopen" }, { "read all" }, { "delete half" },
    { "save again" } };
double g_oursPeakMB = 0;

class Stopwatch {
public:
    Stopwatch()
        : m_start(std::chrono::steady_clock::now())
    {
    }
    double ms() const
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start)
            .count();
    }

private:
    std::chrono::steady_clock::time_point m_start;
};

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

AnsiString messageKey(int i, const StringList &msg)
{
    return ("261214" + AnsiString::number(i).rightJustified(9, '0')) + "\x81\x80" + "recipient"
        + AnsiString::number(i % 89) + "@example.net\x87message number " + AnsiString::number(i)
        + "\x87" + AnsiString::number(msg.Text().size());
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
        const Stopwatch clock;
        g_db = OpenDatabase(g_path);
        std::mt19937 rng(42);
        g_keys.clear();
        g_bytes = 0;
        for (int i = 0; i < g_messages; ++i) {
            const AnsiString box = "box" + AnsiString::number(i % kMailboxes);
            const StringList msg = makeMessage(rng, i);
            const AnsiString key = messageKey(i, msg);
            if (!WriteMailboxMessage(g_db, box, key, msg))
                state.SkipWithError("write failed");
            g_keys.push_back({ box, key });
            g_bytes += msg.Text().size();
        }
        g_phases[0].ours += clock.ms();
    }
    setRates(state, g_messages, g_bytes);
}

void BM_Save(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        g_db->Commit();
        if (!g_db->Save(""))
            state.SkipWithError("save failed");
        g_phases[1].ours += clock.ms();
    }
    setRates(state, g_messages, QFileInfo(ToPath(g_path)).size());
}

void BM_Reopen(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        CloseDatabase(g_db);
        g_db = OpenDatabase(g_path);
        if (!g_db)
            state.SkipWithError("open failed");
        g_phases[2].ours += clock.ms();
    }
    setRates(state, g_messages, QFileInfo(ToPath(g_path)).size());
}

void BM_ReadAll(benchmark::State &state)
{
    qint64 bytes = 0, records = 0;
    for (auto _ : state) {
        const Stopwatch clock;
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
        g_phases[3].ours += clock.ms();
    }
    if (records != g_messages)
        state.SkipWithError("wrong number of messages");
    setRates(state, records, bytes);
}

void BM_DeleteHalf(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        for (size_t i = 0; i < g_keys.size(); i += 2)
            if (!DeleteMailboxMessage(g_db, g_keys[i].first, g_keys[i].second))
                state.SkipWithError("delete failed");
        g_phases[4].ours += clock.ms();
    }
    setRates(state, g_messages / 2, g_bytes / 2);
}

void BM_SaveAgain(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        g_db->Commit();
        if (!g_db->Save(""))
            state.SkipWithError("save failed");
        g_phases[5].ours += clock.ms();
    }
    setRates(state, g_messages / 2, QFileInfo(ToPath(g_path)).size());
    g_oursPeakMB = peakMB();
    CloseDatabase(g_db);
    g_db = nullptr;
}

#ifdef VNO_SQLITE_PEER
// The peer: the same messages, keys and zlib level, stored and read through SQLite.
sqlite3 *g_sql = nullptr;

AnsiString sqlitePath()
{
    return g_path + ".sqlite";
}

void sqlExec(benchmark::State &state, const char *sql)
{
    if (sqlite3_exec(g_sql, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        state.SkipWithError(sqlite3_errmsg(g_sql));
}

void BM_Sqlite_Fill(benchmark::State &state)
{
    for (auto _ : state) {
        QFile::remove(ToPath(sqlitePath()));
        QFile::remove(ToPath(sqlitePath() + "-journal"));
        const Stopwatch clock;
        sqlite3_open(sqlitePath().constData(), &g_sql);
        sqlExec(state,
            "CREATE TABLE messages (mailbox TEXT, key BLOB, data BLOB, PRIMARY KEY (mailbox, key))");
        sqlExec(state, "BEGIN");
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(g_sql, "INSERT OR REPLACE INTO messages VALUES (?, ?, ?)", -1, &insert,
            nullptr);
        std::mt19937 rng(42);
        std::vector<unsigned char> packed;
        for (int i = 0; i < g_messages; ++i) {
            const AnsiString box = "box" + AnsiString::number(i % kMailboxes);
            const StringList msg = makeMessage(rng, i);
            const AnsiString key = messageKey(i, msg);
            const AnsiString text = msg.Text();
            uLongf n = compressBound(uLong(text.size()));
            packed.resize(n);
            compress2(packed.data(), &n, reinterpret_cast<const Bytef *>(text.constData()),
                uLong(text.size()), Z_DEFAULT_COMPRESSION);
            sqlite3_bind_text(insert, 1, box.constData(), int(box.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, key.constData(), int(key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 3, packed.data(), int(n), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE)
                state.SkipWithError("insert failed");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        g_phases[0].peer += clock.ms();
    }
}

void BM_Sqlite_Commit(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        sqlExec(state, "COMMIT");
        g_phases[1].peer += clock.ms();
    }
}

void BM_Sqlite_Reopen(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        sqlite3_close(g_sql);
        if (sqlite3_open(sqlitePath().constData(), &g_sql) != SQLITE_OK)
            state.SkipWithError("open failed");
        g_phases[2].peer += clock.ms();
    }
}

void BM_Sqlite_ReadAll(benchmark::State &state)
{
    qint64 records = 0;
    for (auto _ : state) {
        const Stopwatch clock;
        sqlite3_stmt *boxes = nullptr, *keys = nullptr, *read = nullptr;
        sqlite3_prepare_v2(g_sql, "SELECT DISTINCT mailbox FROM messages", -1, &boxes, nullptr);
        sqlite3_prepare_v2(g_sql, "SELECT key FROM messages WHERE mailbox = ?", -1, &keys, nullptr);
        sqlite3_prepare_v2(
            g_sql, "SELECT data FROM messages WHERE mailbox = ? AND key = ?", -1, &read, nullptr);
        std::vector<char> plain;
        while (sqlite3_step(boxes) == SQLITE_ROW) {
            const AnsiString box(reinterpret_cast<const char *>(sqlite3_column_text(boxes, 0)),
                sqlite3_column_bytes(boxes, 0));
            StringList names;
            sqlite3_bind_text(keys, 1, box.constData(), int(box.size()), SQLITE_STATIC);
            while (sqlite3_step(keys) == SQLITE_ROW)
                names.Add(AnsiString(static_cast<const char *>(sqlite3_column_blob(keys, 0)),
                    sqlite3_column_bytes(keys, 0)));
            sqlite3_reset(keys);
            for (const AnsiString &key : names) {
                sqlite3_bind_text(read, 1, box.constData(), int(box.size()), SQLITE_STATIC);
                sqlite3_bind_blob(read, 2, key.constData(), int(key.size()), SQLITE_STATIC);
                if (sqlite3_step(read) != SQLITE_ROW) {
                    state.SkipWithError("read failed");
                    break;
                }
                const auto *z = static_cast<const Bytef *>(sqlite3_column_blob(read, 0));
                const int zn = sqlite3_column_bytes(read, 0);
                uLongf n = uLongf(zn) * 8 + 1024;
                plain.resize(n);
                if (uncompress(reinterpret_cast<Bytef *>(plain.data()), &n, z, uLong(zn)) != Z_OK)
                    state.SkipWithError("inflate failed");
                StringList msg;
                msg.SetText(AnsiString(plain.data(), qsizetype(n)));
                sqlite3_reset(read);
                ++records;
            }
        }
        sqlite3_finalize(boxes);
        sqlite3_finalize(keys);
        sqlite3_finalize(read);
        g_phases[3].peer += clock.ms();
    }
    if (records != g_messages)
        state.SkipWithError("wrong number of messages");
}

void BM_Sqlite_DeleteHalf(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        sqlExec(state, "BEGIN");
        sqlite3_stmt *del = nullptr;
        sqlite3_prepare_v2(
            g_sql, "DELETE FROM messages WHERE mailbox = ? AND key = ?", -1, &del, nullptr);
        for (size_t i = 0; i < g_keys.size(); i += 2) {
            const auto &[box, key] = g_keys[i];
            sqlite3_bind_text(del, 1, box.constData(), int(box.size()), SQLITE_STATIC);
            sqlite3_bind_blob(del, 2, key.constData(), int(key.size()), SQLITE_STATIC);
            if (sqlite3_step(del) != SQLITE_DONE)
                state.SkipWithError("delete failed");
            sqlite3_reset(del);
        }
        sqlite3_finalize(del);
        g_phases[4].peer += clock.ms();
    }
}

void BM_Sqlite_CommitAgain(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        sqlExec(state, "COMMIT");
        g_phases[5].peer += clock.ms();
    }
    sqlite3_close(g_sql);
    g_sql = nullptr;
}
#endif

void printSummary()
{
    double ours = 0, peer = 0;
    std::printf("\n%d messages\n%-12s %12s %12s %8s\n", g_messages, "phase", "ours ms",
#ifdef VNO_SQLITE_PEER
        "sqlite ms", "ratio");
#else
        "", "");
#endif
    for (const Phase &p : g_phases) {
        ours += p.ours;
        peer += p.peer;
        std::printf("%-12s %12.1f %12.1f %8.2f\n", p.name, p.ours, p.peer,
            p.peer > 0 ? p.ours / p.peer : 0.0);
    }
    std::printf("%-12s %12.1f %12.1f %8.2f\n", "total", ours, peer, peer > 0 ? ours / peer : 0.0);
    const double fileMB = double(QFileInfo(ToPath(g_path)).size()) / 1e6;
    std::printf("peak memory %.1f MB (ours), file %.1f MB, peak / (2 x file + 30 MB) = %.2f\n",
        g_oursPeakMB, fileMB, g_oursPeakMB / (2 * fileMB + 30));
#ifdef VNO_SQLITE_PEER
    std::printf("sqlite file %.1f MB\n", double(QFileInfo(ToPath(sqlitePath())).size()) / 1e6);
#endif
}

} // namespace

BENCHMARK(BM_Fill)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reopen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAll)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeleteHalf)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveAgain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef VNO_SQLITE_PEER
BENCHMARK(BM_Sqlite_Fill)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sqlite_Commit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sqlite_Reopen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sqlite_ReadAll)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sqlite_DeleteHalf)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sqlite_CommitAgain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

int main(int argc, char **argv)
{
    g_path = FromPath(QDir::temp().filePath("store_bench.db"));
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--out=", 6) == 0)
            g_path = argv[i] + 6;
        else if (std::strncmp(argv[i], "--messages=", 11) == 0)
            g_messages = std::max(2, std::atoi(argv[i] + 11));
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    MessageBoxSeam::install(); // a database error is counted, never shown
    SetSecureModeCrypto(&g_plainFiles);
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    std::printf("database file: %s\nmessage boxes shown: %d\n", g_path.constData(),
        int(MessageBoxSeam::shown().size()));
    return MessageBoxSeam::shown().isEmpty() ? 0 : 1;
}
