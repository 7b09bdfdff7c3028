// Encoding and decoding speed of a 10 MB attachment, in base64 and in x-uuencode.

#include "message/mimedecs.h"
#include "message/mimeencs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

namespace {

constexpr int kSize = 10 * 1024 * 1024;

struct Fixture {
    QTemporaryDir src, out;
    AnsiString path;
    Fixture()
    {
        QByteArray data(kSize, '\0');
        RAND_bytes(reinterpret_cast<unsigned char *>(data.data()), kSize);
        path = FromPath(src.filePath("attachment.bin"));
        QFile f(ToPath(path));
        f.open(QIODevice::WriteOnly);
        f.write(data);
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

StringList message(bool uuencode)
{
    StringList l;
    l.Add("From: me@example.net");
    l.Add("To: you@example.org");
    l.Add("Subject: big");
    l.Add("Attachment: " + fixture().path + (uuencode ? ",x-uuencode" : ""));
    l.Add("");
    l.Add("Body.");
    return l;
}

void BM_Encode(benchmark::State &state)
{
    const bool uu = state.range(0) != 0;
    for (auto _ : state) {
        StringList l = message(uu);
        if (!EncodeAttachments(nullptr, &l, false))
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(l);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
    state.SetLabel(uu ? "x-uuencode" : "base64");
}

void BM_Decode(benchmark::State &state)
{
    const bool uu = state.range(0) != 0;
    StringList encoded = message(uu);
    EncodeAttachments(nullptr, &encoded, false);
    QDir outDir(fixture().out.path());
    for (auto _ : state) {
        StringList l = encoded;
        StringList saved;
        DecodeMessage(nullptr, &l, FromPath(outDir.path()), &saved);
        state.PauseTiming();
        if (saved.Count() != 1)
            state.SkipWithError("decode failed");
        for (const AnsiString &n : saved)
            outDir.remove(ToPath(n));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
    state.SetLabel(uu ? "x-uuencode" : "base64");
}

} // namespace

BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
