// The ThreadSanitizer suppressions of the test suite hide nothing of our own: each race of
// tsanraces (two threads of ours on one QByteArray, the racing access made inside Qt Core) is
// reported with them, and the same program with its threads ordered reports nothing. A child
// started through QProcess (see tsanclone.cpp) leaves both as they were.

#include "support/testutil.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define VNO_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VNO_TSAN_BUILD 1
#endif
#endif

#ifdef VNO_TSAN_BUILD
namespace {

// tsanraces run under ThreadSanitizer with the suite's suppressions; the sanitizer ends a run
// that reported anything with exit code 66.
vnotest::ProgramRun runRaces(const char *what)
{
    const QByteArray before = qgetenv("TSAN_OPTIONS");
    qputenv("TSAN_OPTIONS",
        QByteArray("suppressions=" VNO_TEST_SOURCE_DIR "/support/tsan.supp:halt_on_error=0:"
                   "exitcode=66:print_suppressions=0"));
    const vnotest::ProgramRun run
        = vnotest::runProgram(QStringLiteral(VNO_TSANRACES), { QString::fromLatin1(what) }, 120000);
    if (before.isNull())
        qunsetenv("TSAN_OPTIONS");
    else
        qputenv("TSAN_OPTIONS", before);
    return run;
}

} // namespace
#endif

TEST(ThreadSanitizerSuppressions, EveryRaceOfOurThreadsThroughQtIsReported)
{
#ifndef VNO_TSAN_BUILD
    GTEST_SKIP() << "only a ThreadSanitizer build reports races (see the README)";
#else
    for (const char *what : { "copy", "append", "detach", "childcopy" }) {
        SCOPED_TRACE(what);
        const vnotest::ProgramRun run = runRaces(what);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 66) << run.err.constData();
        EXPECT_TRUE(run.err.contains("WARNING: ThreadSanitizer: data race")) << run.err.constData();
        // The report names our own threads' code and the access Qt Core made for it.
        EXPECT_TRUE(run.err.contains("tsanraces.cpp")) << run.err.constData();
        EXPECT_TRUE(run.err.contains("libQt6Core.so")) << run.err.constData();
        EXPECT_TRUE(run.out.contains(QByteArray("ran ") + what));
    }
    // Accesses ordered by an acquire, and by a lock after a child was started: nothing.
    for (const char *what : { "ordered", "childordered" }) {
        SCOPED_TRACE(what);
        const vnotest::ProgramRun ordered = runRaces(what);
        ASSERT_TRUE(ordered.finished);
        EXPECT_EQ(ordered.exitCode, 0) << ordered.err.constData();
        EXPECT_FALSE(ordered.err.contains("ThreadSanitizer")) << ordered.err.constData();
        EXPECT_TRUE(ordered.out.contains(QByteArray("ran ") + what));
    }
#endif
}
