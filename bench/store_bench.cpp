// The database store under a realistic load, through the program's own accessors: N messages
// (default 10,000) of about 5 KB in ten mailboxes are filed, the database is saved, reopened,
// every message is read back, half of them are deleted, and it is saved again. Beside it, in the
// same run, SQLite does the same work as well as it can through its C API: one table of
// mailbox, key and zlib blob (default level, one deflate stream reset per record); plain
// prepared INSERTs in one transaction; commit; reopen; read every row and inflate it (one
// inflate stream reset per record); delete half by mailbox and key in one transaction; commit.
//
//   store_bench [--messages=N] [--rounds=R] [--side=ours|sqlite] [--out=PATH] [benchmark options]
//
// Each side runs in a child process of its own, so that each one's peak memory is its own; with
// R rounds (default 1) the sides take turns, the first one alternating, and the table at the
// end gives each phase's median, then the time the SQLite side spent inside zlib alone (deflate in
// the fill, inflate in read all): work both sides do alike, which no store doing it on one thread
// takes less than. Messages are made before their timed writes, outside the clock, by the same
// generator on both sides. --side runs one side only (for profiling). PATH (default: a file in the temporary directory)
// keeps the saved database for inspection; the SQLite file lies beside it (PATH.sqlite).

#include "platform/ui/messagebox.h"
#include "store/vndbs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#ifdef VNO_SQLITE_PEER
#include <sqlite3.h>
#endif

namespace {

int g_messages = 10000;
constexpr int kMailboxes = 10;
constexpr int kPhases = 6;
const char *const kPhaseNames[kPhases]
    = { "fill", "save", "reopen", "read all", "delete half", "save again" };

// What a child reports to the parent: its phases' wall times and the file it left.
struct Result {
    double ms[kPhases] = {};
    double zlibMs = 0; // the SQLite side's time inside deflate (fill) and inflate (read all)
    double fileMB = 0;
    bool ok = true;
};
Result g_result;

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
TNoSecureModeCrypto g_plainFiles;

AnsiString messageKey(int i, qsizetype textSize)
{
    return ("261214" + AnsiString::number(i).rightJustified(9, '0')) + "\x81\x80" + "recipient"
        + AnsiString::number(i % 89) + "@example.net\x87message number " + AnsiString::number(i)
        + "\x87" + AnsiString::number(textSize);
}

// Message i: its mailbox, key, lines and text. The same seed gives both sides the same mail.
struct Message {
    AnsiString box, key, text;
    StringList lines;
};

class MessageSource {
public:
    void next(int n, Message &m)
    {
        static const char *words[] = { "remailer", "the", "chain", "of", "anonymous", "message",
            "and", "packet", "network", "a", "to", "is", "mixmaster", "key", "server", "nym",
            "reply", "pool", "latency", "statistics", "in", "for", "with", "that", "it", "on", "we",
            "user" };
        m.lines.Clear();
        m.lines.Add("From: sender" + AnsiString::number(n % 97) + "@example.org");
        m.lines.Add("To: recipient" + AnsiString::number(n % 89) + "@example.net");
        m.lines.Add("Subject: message number " + AnsiString::number(n));
        m.lines.Add("Chain: *,*,*");
        m.lines.Add("");
        qint64 size = 0;
        while (size < 5000) {
            AnsiString line;
            while (line.size() < 64)
                line += AnsiString(words[m_rng() % (sizeof words / sizeof *words)]) + ' ';
            line += AnsiString::number(qulonglong(m_rng()), 36);
            size += line.size() + 2;
            m.lines.Add(line);
        }
        m.text = m.lines.Text();
        m.box = "box" + AnsiString::number(n % kMailboxes);
        m.key = messageKey(n, m.text.size());
    }

private:
    std::mt19937 m_rng { 42 };
};

// The keys of every message, made before the timed phases (delete half uses every second one).
void makeKeys()
{
    MessageSource source;
    Message m;
    g_keys.clear();
    g_bytes = 0;
    for (int i = 0; i < g_messages; ++i) {
        source.next(i, m);
        g_keys.push_back({ m.box, m.key });
        g_bytes += m.text.size();
    }
}

double fileMB(const AnsiString &path)
{
    return double(QFileInfo(ToPath(path)).size()) / 1e6;
}

void setRates(benchmark::State &state, qint64 records, qint64 bytes)
{
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void fail(benchmark::State &state, const char *what)
{
    g_result.ok = false;
    state.SkipWithError(what);
}

// The program writes the database once when it commits; a store that is still modified after
// the commit (it did not save) is saved here, so that each save phase writes the file once.
bool saveOnce()
{
    g_db->Commit();
    return !g_db->IsModified() || g_db->Save("");
}

void BM_Fill(benchmark::State &state)
{
    for (auto _ : state) {
        QFile::remove(ToPath(g_path));
        MessageSource source;
        Message m;
        double ms = 0;
        {
            const Stopwatch clock;
            g_db = OpenDatabase(g_path);
            ms += clock.ms();
        }
        for (int i = 0; i < g_messages; ++i) {
            source.next(i, m);
            const Stopwatch clock;
            if (!WriteMailboxMessage(g_db, m.box, m.key, m.lines))
                fail(state, "write failed");
            ms += clock.ms();
        }
        g_result.ms[0] += ms;
    }
    setRates(state, g_messages, g_bytes);
}

void BM_Save(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        if (!saveOnce())
            fail(state, "save failed");
        g_result.ms[1] += clock.ms();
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
            fail(state, "open failed");
        g_result.ms[2] += clock.ms();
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
                    fail(state, "read failed");
                for (const AnsiString &line : msg)
                    bytes += line.size() + 2;
                ++records;
            }
        }
        g_result.ms[3] += clock.ms();
    }
    if (records != g_messages || bytes != g_bytes)
        fail(state, "wrong messages read");
    setRates(state, records, bytes);
}

// Every second message's mailbox and key, copied afresh outside the clock, as a program holds
// the keys of the messages it deletes. The keys made before the fill lie scattered among 100,000
// freed messages and have long left the caches: reading them would time that, not the store.
std::vector<std::pair<AnsiString, AnsiString>> deletionKeys()
{
    std::vector<std::pair<AnsiString, AnsiString>> keys;
    keys.reserve(g_keys.size() / 2 + 1);
    for (size_t i = 0; i < g_keys.size(); i += 2)
        keys.push_back({ AnsiString(g_keys[i].first.constData(), g_keys[i].first.size()),
            AnsiString(g_keys[i].second.constData(), g_keys[i].second.size()) });
    return keys;
}

void BM_DeleteHalf(benchmark::State &state)
{
    for (auto _ : state) {
        const auto keys = deletionKeys();
        const Stopwatch clock;
        for (const auto &[box, key] : keys)
            if (!DeleteMailboxMessage(g_db, box, key))
                fail(state, "delete failed");
        g_result.ms[4] += clock.ms();
    }
    setRates(state, g_messages / 2, g_bytes / 2);
}

void BM_SaveAgain(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        if (!saveOnce())
            fail(state, "save failed");
        g_result.ms[5] += clock.ms();
    }
    setRates(state, g_messages / 2, QFileInfo(ToPath(g_path)).size());
    CloseDatabase(g_db);
    g_db = nullptr;
    g_result.fileMB = fileMB(g_path);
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
        fail(state, sqlite3_errmsg(g_sql));
}

void BM_Sqlite_Fill(benchmark::State &state)
{
    for (auto _ : state) {
        QFile::remove(ToPath(sqlitePath()));
        QFile::remove(ToPath(sqlitePath() + "-journal"));
        MessageSource source;
        Message m;
        double ms = 0;
        Stopwatch open;
        sqlite3_open(sqlitePath().constData(), &g_sql);
        sqlExec(state,
            "CREATE TABLE messages (mailbox TEXT, key BLOB, data BLOB, PRIMARY KEY (mailbox, key))");
        sqlExec(state, "BEGIN");
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(
            g_sql, "INSERT INTO messages VALUES (?, ?, ?)", -1, &insert, nullptr);
        z_stream zs {};
        deflateInit(&zs, Z_DEFAULT_COMPRESSION);
        std::vector<unsigned char> packed;
        ms += open.ms();
        for (int i = 0; i < g_messages; ++i) {
            source.next(i, m);
            const Stopwatch clock;
            const AnsiString &text = m.text;
            deflateReset(&zs);
            packed.resize(deflateBound(&zs, uLong(text.size())));
            zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.constData()));
            zs.avail_in = uInt(text.size());
            zs.next_out = packed.data();
            zs.avail_out = uInt(packed.size());
            const Stopwatch zlibClock;
            if (deflate(&zs, Z_FINISH) != Z_STREAM_END)
                fail(state, "deflate failed");
            g_result.zlibMs += zlibClock.ms();
            sqlite3_bind_text(insert, 1, m.box.constData(), int(m.box.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, m.key.constData(), int(m.key.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 3, packed.data(), int(zs.total_out), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE)
                fail(state, "insert failed");
            sqlite3_reset(insert);
            ms += clock.ms();
        }
        const Stopwatch close;
        deflateEnd(&zs);
        sqlite3_finalize(insert);
        g_result.ms[0] += ms + close.ms();
    }
}

void BM_Sqlite_Commit(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        sqlExec(state, "COMMIT");
        g_result.ms[1] += clock.ms();
    }
}

void BM_Sqlite_Reopen(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        sqlite3_close(g_sql);
        if (sqlite3_open(sqlitePath().constData(), &g_sql) != SQLITE_OK)
            fail(state, "open failed");
        g_result.ms[2] += clock.ms();
    }
}

void BM_Sqlite_ReadAll(benchmark::State &state)
{
    qint64 records = 0, bytes = 0;
    for (auto _ : state) {
        const Stopwatch clock;
        sqlite3_stmt *read = nullptr;
        sqlite3_prepare_v2(g_sql, "SELECT mailbox, key, data FROM messages", -1, &read, nullptr);
        z_stream zs {};
        inflateInit(&zs);
        std::vector<unsigned char> plain(64 * 1024);
        while (sqlite3_step(read) == SQLITE_ROW) {
            // Every column is really fetched, the blob inflated whole.
            if (!sqlite3_column_text(read, 0) || !sqlite3_column_blob(read, 1))
                fail(state, "read failed");
            inflateReset(&zs);
            zs.next_in = static_cast<Bytef *>(const_cast<void *>(sqlite3_column_blob(read, 2)));
            zs.avail_in = uInt(sqlite3_column_bytes(read, 2));
            int r = Z_OK;
            const Stopwatch zlibClock;
            while (r == Z_OK) {
                if (zs.total_out == plain.size())
                    plain.resize(plain.size() * 2);
                zs.next_out = plain.data() + zs.total_out;
                zs.avail_out = uInt(plain.size() - zs.total_out);
                r = inflate(&zs, Z_NO_FLUSH);
            }
            g_result.zlibMs += zlibClock.ms();
            if (r != Z_STREAM_END)
                fail(state, "inflate failed");
            bytes += qint64(zs.total_out);
            ++records;
        }
        inflateEnd(&zs);
        sqlite3_finalize(read);
        g_result.ms[3] += clock.ms();
    }
    if (records != g_messages || bytes != g_bytes)
        fail(state, "wrong messages read");
}

void BM_Sqlite_DeleteHalf(benchmark::State &state)
{
    for (auto _ : state) {
        const auto keys = deletionKeys();
        const Stopwatch clock;
        sqlExec(state, "BEGIN");
        sqlite3_stmt *del = nullptr;
        sqlite3_prepare_v2(
            g_sql, "DELETE FROM messages WHERE mailbox = ? AND key = ?", -1, &del, nullptr);
        for (const auto &[box, key] : keys) {
            sqlite3_bind_text(del, 1, box.constData(), int(box.size()), SQLITE_STATIC);
            sqlite3_bind_blob(del, 2, key.constData(), int(key.size()), SQLITE_STATIC);
            if (sqlite3_step(del) != SQLITE_DONE || sqlite3_changes(g_sql) != 1)
                fail(state, "delete failed");
            sqlite3_reset(del);
        }
        sqlite3_finalize(del);
        g_result.ms[4] += clock.ms();
    }
}

void BM_Sqlite_CommitAgain(benchmark::State &state)
{
    for (auto _ : state) {
        const Stopwatch clock;
        sqlExec(state, "COMMIT");
        g_result.ms[5] += clock.ms();
    }
    sqlite3_close(g_sql);
    g_sql = nullptr;
    g_result.fileMB = fileMB(sqlitePath());
}
#endif

// Runs one side's benchmarks in a child process; its results and peak memory come back.
bool runSide(const char *filter, std::vector<char *> args, Result &result, double &peakMB)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string f = std::string("--benchmark_filter=") + filter;
        args.push_back(f.data());
        int n = int(args.size());
        args.push_back(nullptr);
        benchmark::Initialize(&n, args.data());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        std::fflush(stdout);
        const bool written = ::write(fds[1], &g_result, sizeof g_result) == ssize_t(sizeof g_result);
        _exit(written && g_result.ok && MessageBoxSeam::shown().isEmpty() ? 0 : 1);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return false;
    }
    const bool got = ::read(fds[0], &result, sizeof result) == ssize_t(sizeof result);
    ::close(fds[0]);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    peakMB = double(ru.ru_maxrss) / 1024.0;
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Side {
    std::vector<double> ms[kPhases], total, peak, zlib;
    double fileMB = 0;
    void add(const Result &r, double peakMB)
    {
        double sum = 0;
        for (int i = 0; i < kPhases; ++i) {
            ms[i].push_back(r.ms[i]);
            sum += r.ms[i];
        }
        total.push_back(sum);
        zlib.push_back(r.zlibMs);
        peak.push_back(peakMB);
        fileMB = r.fileMB;
    }
};

void printSummary(const Side &ours, const Side &peer, int rounds)
{
    const bool withPeer = !peer.total.empty();
    std::printf("\n%d messages, %d round%s, medians\n%-12s %12s %12s %8s\n", g_messages, rounds,
        rounds == 1 ? "" : "s", "phase", "ours ms", withPeer ? "sqlite ms" : "", withPeer ? "ratio" : "");
    for (int i = 0; i < kPhases; ++i) {
        const double a = median(ours.ms[i]), b = median(peer.ms[i]);
        std::printf("%-12s %12.1f %12.1f %8.2f\n", kPhaseNames[i], a, b, b > 0 ? a / b : 0.0);
    }
    const double a = median(ours.total), b = median(peer.total);
    std::printf("%-12s %12.1f %12.1f %8.2f\n", "total", a, b, b > 0 ? a / b : 0.0);
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.total.size() && i < peer.total.size(); ++i)
        ratios.push_back(ours.total[i] / peer.total[i]);
    if (!ratios.empty())
        std::printf("median of the rounds' total ratios %.2f\n", median(ratios));
    // The compression both sides do alike: a store that spent nothing else would still take this
    // long, and its ratio could be no lower.
    if (withPeer)
        std::printf("zlib alone (deflate in the fill, inflate in read all, timed in the SQLite side) "
                    "%.1f ms, %.2f of SQLite's total\n",
            median(peer.zlib), b > 0 ? median(peer.zlib) / b : 0.0);
    const double peakMB = median(ours.peak);
    std::printf("peak memory %.1f MB (ours), file %.1f MB, peak / (1.25 x file + 30 MB) = %.2f\n",
        peakMB, ours.fileMB, peakMB / (1.25 * ours.fileMB + 30));
    if (withPeer)
        std::printf("peak memory %.1f MB (sqlite), file %.1f MB\n", median(peer.peak), peer.fileMB);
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
    int rounds = 1;
    std::string only;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--out=", 6) == 0)
            g_path = argv[i] + 6;
        else if (std::strncmp(argv[i], "--messages=", 11) == 0)
            g_messages = std::max(2, std::atoi(argv[i] + 11));
        else if (std::strncmp(argv[i], "--side=", 7) == 0)
            only = argv[i] + 7;
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            args.push_back(argv[i]);
    }
    MessageBoxSeam::install(); // a database error is counted, never shown
    SetSecureModeCrypto(&g_plainFiles);
    makeKeys();
    Side ours, peer;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        for (int turn = 0; turn < 2 && ok; ++turn) {
            const bool oursNow = (round + turn) % 2 == 0;
#ifndef VNO_SQLITE_PEER
            if (!oursNow)
                continue;
#endif
            if (!only.empty() && only != (oursNow ? "ours" : "sqlite"))
                continue;
            Result r;
            double peakMB = 0;
            ok = runSide(oursNow ? "^BM_[A-Z][A-Za-z]*/" : "^BM_Sqlite_", args, r, peakMB);
            (oursNow ? ours : peer).add(r, peakMB);
        }
    }
    printSummary(ours, peer, rounds);
    std::printf("database file: %s\n%s\n", g_path.constData(),
        ok ? "every side ran without a failure or a message box" : "FAILED");
    return ok ? 0 : 1;
}
