// The mailbox browser over a big mailbox: 3,000 messages are filed in one mailbox, then the
// browser is opened on it (its rows come from the index keys alone), a page of rows is drawn,
// and 100 selected messages are deleted from the list and the store.
//
//   mailbox_bench [benchmark options]

#include "message/msgmans.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "store/vndbs.h"
#include "ui/mailboxdlgs.h"

#include <QApplication>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTreeView>
#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int kMessages = 3000;
constexpr int kDeleted = 100;

std::unique_ptr<TVNDB> g_db;
std::unique_ptr<TMailboxDlg> g_dlg;

AnsiString keyFor(int n)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2101%02d%02d%02d%02d%03d", 1 + n % 28, n % 24, n % 60,
        (n / 60) % 60, n % 1000);
    return AnsiString(stamp) + char(0x81) + char(0x80) + char(0x87) + "recipient"
        + AnsiString::number(n % 89) + "@example.net" + char(0x87) + "message number "
        + AnsiString::number(n) + char(0x87) + AnsiString::number(1000 + n * 7);
}

void BM_Fill(benchmark::State &state)
{
    for (auto _ : state) {
        const StringList body({ "To: someone@example.net", "", "a short message" });
        for (int n = 0; n < kMessages; ++n)
            WriteMailboxMessage(VNDB, "big", keyFor(n), body);
    }
}

void BM_OpenBrowser(benchmark::State &state)
{
    // The dialog outlives this function in g_dlg, because the drawing and deleting benchmarks work
    // on it.
    for (auto _ : state)
        g_dlg = std::make_unique<TMailboxDlg>(nullptr, false, "big");
    state.counters["rows"] = g_dlg->RowCount();
}

void BM_DrawPage(benchmark::State &state)
{
    for (auto _ : state) {
        QPixmap page = g_dlg->grab();
        benchmark::DoNotOptimize(page);
    }
}

void BM_DeleteRows(benchmark::State &state)
{
    // Rows 0, 30, 60 and so on to 2970, spread over the list. They are selected before the loop,
    // so selecting is not timed.
    QList<int> rows;
    for (int i = 0; i < kDeleted; ++i)
        rows.append(i * (kMessages / kDeleted));
    g_dlg->SelectRows(rows);
    for (auto _ : state)
        g_dlg->DeleteSelected();
    state.counters["rows"] = g_dlg->RowCount();
    // Released while the store and the QApplication still exist; the global's own destructor would
    // run only after main returns.
    g_dlg.reset();
}

} // namespace

// Benchmarks run in the order of registration, and the later ones need the mailbox and dialog the
// earlier ones leave behind.
BENCHMARK(BM_Fill)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenBrowser)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DrawPage)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeleteRows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    // Must be set before the QApplication is constructed, which picks its platform then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MessageBoxSeam::install();
    QTemporaryDir data;
    qputenv("VNO_DATADIR", FromPath(data.path()));
    if (!InitDataDirectories())
        return 1;
    g_db = std::make_unique<TVNDB>("");
    VNDB = g_db.get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // VNDB only borrows the store that g_db owns, so it is cleared first and never dangles.
    VNDB = nullptr;
    g_db.reset();
    return 0;
}
