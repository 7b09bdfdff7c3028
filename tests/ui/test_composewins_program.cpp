// The real program on a prepared data directory: start-up shows a compose window, and closing
// that window ends the program cleanly with the database saved.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "shell/version.h"

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

TEST(ComposeProgram, StartShowsAWindowAndClosingItEndsTheProgram)
{
    QTemporaryDir data, runtime;
    ASSERT_TRUE(data.isValid() && runtime.isValid());
    // A later run (the settings file exists: no welcome, no wizard), with the library's entropy
    // file in place (no entropy dialog).
    writeFile(data.filePath("vno.ini"),
        QByteArray("[settings]\r\nversion=") + VNO_VERSION + "\r\nexpertmode=1\r\nnewmessage=1\r\n");
    writeFile(data.filePath("mixrand.bin"), QByteArray(64, 'x'));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VNO_DATADIR", data.path());
    // An instance channel of its own, so a running program is never reached.
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("LD_PRELOAD", VNO_COMPOSE_PROBE);
    // The probe is loaded before the sanitizer runtime of an instrumented build.
    const QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", (asan.isEmpty() ? QString() : asan + ":") + "verify_asan_link_order=0");

    QProcess vno;
    vno.setProcessEnvironment(env);
    vno.start(VNO_PROGRAM, {});
    ASSERT_TRUE(vno.waitForStarted(10000));
    const bool finished = vno.waitForFinished(90000);
    const QByteArray err = vno.readAllStandardError();
    if (!finished) {
        vno.kill();
        vno.waitForFinished();
    }
    ASSERT_TRUE(finished) << err.constData();
    EXPECT_EQ(vno.exitStatus(), QProcess::NormalExit) << err.constData();
    EXPECT_EQ(vno.exitCode(), 0) << err.constData();
    EXPECT_TRUE(err.contains(QByteArray("probe: compose window \"Veltane Orb  ") + VNO_VERSION + "  {new message[*]}\""))
        << err.constData();
    EXPECT_TRUE(err.contains("probe: closing it")) << err.constData();
    // The shutdown saved the database.
    EXPECT_TRUE(QFile::exists(data.filePath("vn.db")));
}
