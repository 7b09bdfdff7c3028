// Encoding and decoding speed of a 10 MB attachment, in base64 and in x-uuencode, and then, in
// the same run, base64 against the coreutils program on the same bytes: rounds in turn (--rounds=R,
// default 25) of our encode (the encoded message also dropped again) and decode (into a file) and
// of `base64` (to /dev/null) and `base64 -d` (into a file beside ours) as processes, whose start
// (the program run on an empty input) is measured in each round and taken off. The medians and
// the throughput ratios close the output.

#include "message/mimedecs.h"
#include "message/mimeencs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kSize = 10 * 1024 * 1024;

// The random attachment and the directory the decoders write into. Both directories are temporary
// and vanish with the fixture at exit.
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

// Built on the first call and shared from then on, so both benchmarks and the comparison work on
// the same bytes.
Fixture &fixture()
{
    static Fixture f;
    return f;
}

// Returns a fresh list on each call, because encoding rewrites the list it is given. The suffix
// after the path selects x-uuencode; without it the attachment goes out as base64.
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
    // Counts the raw attachment bytes, not the longer encoded text, so the two encodings and both
    // directions can be compared directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
    state.SetLabel(uu ? "x-uuencode" : "base64");
}

void BM_Decode(benchmark::State &state)
{
    const bool uu = state.range(0) != 0;
    // Encoded once, outside the timing; each iteration decodes its own copy.
    StringList encoded = message(uu);
    EncodeAttachments(nullptr, &encoded, false);
    QDir outDir(fixture().out.path());
    for (auto _ : state) {
        StringList l = encoded;
        StringList saved;
        DecodeMessage(nullptr, &l, FromPath(outDir.path()), &saved);
        // Checking and deleting the decoded file are not part of decoding, so the clock stands
        // still for them. Deleting it keeps the directory from gaining 10 MB per iteration.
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

double msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Wall time of `base64 [args] input > output`, or a negative number when it failed.
double runBase64(std::vector<const char *> args, const AnsiString &input, const char *output = "/dev/null")
{
    std::vector<char *> argv { const_cast<char *>("base64") };
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    // The argument list only borrows the strings' memory, which has to stay valid until the spawn
    // returns.
    argv.push_back(const_cast<char *>(input.constData()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The clock runs from before the spawn until the child has been reaped, so the result includes
    // process start, which the caller measures separately and subtracts.
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int r = posix_spawnp(&pid, "base64", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = msSince(t0);
    // A child ended by a signal or with a nonzero exit code counts as failed, so its time never
    // enters the medians.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// Sorts its own copy, leaving the caller's order alone. An even count averages the middle two: 4,
// 1, 3, 2 gives 2.5. An empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool compareWithCoreutils(int rounds)
{
    QDir outDir(fixture().out.path());
    const AnsiString empty = FromPath(outDir.filePath("empty"));
    const AnsiString encodedFile = FromPath(outDir.filePath("attachment.b64"));
    // Opening for writing creates the file, and the temporary closes it at once, leaving the empty
    // input used to time the bare start.
    QFile(ToPath(empty)).open(QIODevice::WriteOnly);
    {
        // coreutils' own encoding of the same bytes, for its decoder.
        QFile in(ToPath(fixture().path));
        QFile out(ToPath(encodedFile));
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
            return false;
        const QByteArray b64 = in.readAll().toBase64();
        // Lines of 76 characters, the width base64 itself writes by default. The 13,981,016
        // characters make 183,961 lines, the last one 56 long. Leaving the enclosing block closes
        // the file, so all of it is on disk before the decoder reads it.
        for (qsizetype i = 0; i < b64.size(); i += 76) {
            out.write(b64.mid(i, 76));
            out.write("\n");
        }
    }
    const AnsiString decodedFile = FromPath(outDir.filePath("decoded.bin"));
    std::vector<double> enc, dec, cEnc, cDec, start;
    for (int r = 0; r < rounds; ++r) {
        // On the heap so that its release can be timed alone: the decoder still needs the encoded
        // list, and only afterwards is it deleted and that time added to the encoding time.
        auto *l = new StringList(message(false));
        auto t0 = std::chrono::steady_clock::now();
        if (!EncodeAttachments(nullptr, l, false))
            return false;
        double encodeMs = msSince(t0);
        StringList saved;
        t0 = std::chrono::steady_clock::now();
        DecodeMessage(nullptr, l, FromPath(outDir.path()), &saved);
        dec.push_back(msSince(t0));
        t0 = std::chrono::steady_clock::now();
        delete l;
        enc.push_back(encodeMs + msSince(t0));
        if (saved.Count() != 1)
            return false;
        for (const AnsiString &n : saved)
            outDir.remove(ToPath(n));
        // Measured in the same round as the two runs it is subtracted from, so a change in machine
        // load affects them alike.
        const double s = runBase64({}, empty);
        const double e = runBase64({}, fixture().path);
        const double d = runBase64({ "-d" }, encodedFile, decodedFile.constData());
        outDir.remove(ToPath(decodedFile));
        if (s < 0 || e < 0 || d < 0) {
            std::fprintf(stderr, "base64 (coreutils) could not be run\n");
            return false;
        }
        start.push_back(s);
        cEnc.push_back(e - s);
        cDec.push_back(d - s);
    }
    // Megabytes of 1,000,000 bytes, so the attachment counts as 10.49 MB.
    const double mb = kSize / 1e6;
    std::printf("\nbase64 of %.1f MB, %d rounds in turn, medians (coreutils' start, %.2f ms, taken off):\n"
                "            %10s %10s %10s %10s %8s\n",
        mb, rounds, median(start), "ours ms", "MB/s", "base64 ms", "MB/s", "ratio");
    // Both sides handle the same bytes, so the throughput ratio is simply their time over ours: 10
    // ms against our 5 ms prints 2.00, and above 1 we are faster.
    const double oe = median(enc), od = median(dec), ce = median(cEnc), cd = median(cDec);
    std::printf("encode      %10.2f %10.1f %10.2f %10.1f %8.2f\n", oe, mb / oe * 1000, ce,
        mb / ce * 1000, ce / oe);
    std::printf("decode      %10.2f %10.1f %10.2f %10.1f %8.2f\n", od, mb / od * 1000, cd,
        mb / cd * 1000, cd / od);
    std::printf("(ratio: our throughput over coreutils')\n");
    return true;
}

} // namespace

// The argument picks the encoding: 0 is base64, 1 is x-uuencode.
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    int rounds = 25;
    std::vector<char *> args;
    // Takes out --rounds, which the benchmark library does not know, and passes on the rest,
    // program name included. Zero, a negative number or text that is no number becomes one round.
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return compareWithCoreutils(rounds) ? 0 : 1;
}
