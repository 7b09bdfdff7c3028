// Queue from the compose window: a message for a 4-hop chain with a 100 KB attachment goes from
// the editor through clean-up, validation (the chain and size checks over real remailer data),
// wrapping and the store into the mail queue. This is what the user waits for after pressing
// Queue; the pipeline's own pauses (the clean-up's and the final 100 ms) are included.
//
//   queue_bench [benchmark options]

#include "remailer/mixmaster.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "store/vndbs.h"
#include "ui/composesend.h"
#include "shell/settings.h"
#include "ui/composehost.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

namespace {

std::unique_ptr<TVNDB> g_db;
AnsiString g_attachment;

StringList message()
{
    StringList l { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Subject: report with an attachment", "Chain: dizum,frannie,frell,paranoia",
        "Host: localhost", "Attachment: " + g_attachment, "" };
    for (int i = 0; i < 40; ++i)
        l.Add("A line of the message body that the wrapping has to look at, number "
            + AnsiString::number(i) + ".");
    return l;
}

void BM_QueueFromEditor(benchmark::State &state)
{
    vnotest::TestComposeHost host;
    TComposeSender sender(&host);
    int queued = 0;
    for (auto _ : state) {
        state.PauseTiming();
        host.setText(message());
        state.ResumeTiming();
        if (sender.QueueMessage())
            ++queued;
        state.PauseTiming();
        StringList keys;
        ListQueue(VNDB, "messages", keys);
        for (const AnsiString &k : keys) {
            DeleteQueuedMessage(VNDB, "messages", k);
            DeleteQueuedMessage(VNDB, "original", k);
        }
        state.ResumeTiming();
    }
    if (queued != int(state.iterations()))
        state.SkipWithError("a message was not queued");
    // Boxes the checks showed (answered at once here; a person would stop at each).
    state.counters["boxes"] = MessageBoxSeam::shown().size();
}

} // namespace

BENCHMARK(BM_QueueFromEditor)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MessageBoxSeam::install();
    QTemporaryDir data;
    qputenv("VNO_DATADIR", FromPath(data.path()));
    if (!InitDataDirectories())
        return 1;
    const QString fixtures = QStringLiteral(VNO_FIXTURES_DIR "/remailer-2026/");
    for (const char *f : { "mlist.txt", "rlist.txt", "pubring.mix", "allpingers.txt" })
        if (!QFile::copy(fixtures + f, data.filePath(f)))
            return 1;
    // The library's entropy file is there, so loading it asks for no mouse movements.
    QFile rnd(data.filePath("mixrand.bin"));
    if (!rnd.open(QIODevice::WriteOnly) || rnd.write("x") != 1)
        return 1;
    rnd.close();
    // 100 KB of printable text.
    std::mt19937 rng(12345);
    QByteArray bytes;
    for (int i = 0; i < 100 * 1024; ++i)
        bytes += (i % 73 == 72) ? '\n' : char('a' + rng() % 26);
    QFile att(data.filePath("attachment.txt"));
    if (!att.open(QIODevice::WriteOnly) || att.write(bytes) != bytes.size())
        return 1;
    att.close();
    g_attachment = FromPath(att.fileName());
    g_db = std::make_unique<TVNDB>("");
    VNDB = g_db.get();
    WriteIniBool(SEC_SETTINGS, "expertmode", true);
    if (!LoadMixLib())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    UnloadMixLib();
    VNDB = nullptr;
    g_db.reset();
    return 0;
}
