#pragma once

// The real program started by a test: the data directory of a later run, a Secure Mode database
// file made with gpg, and the environment that loads the compose window's probe. For the test
// programs that start the program (their build gives them the generated version header).

#include "platform/text/ansistring.h"
#include "shell/version.h"
#include "support/gpghome.h"
#include "support/testutil.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QProcessEnvironment>
#include <QString>

#include <gtest/gtest.h>

#include <functional>

namespace vnotest {

// A later run's data directory (the settings file exists: no welcome, no wizard), with the
// library's entropy file in place (no entropy dialog).
inline void PrepareLaterRun(const QString &dir)
{
    ASSERT_TRUE(writeFile(dir + "/vno.ini",
        QByteArray("[settings]\r\nversion=") + VNO_VERSION + "\r\nexpertmode=1\r\nnewmessage=1\r\n"));
    ASSERT_TRUE(writeFile(dir + "/mixrand.bin", QByteArray(64, 'x')));
}

// Writes plain as the database file of Secure Mode: gpg's symmetric encryption of it with the
// passphrase (gpg's home is home), then its size in 8 bytes, the lowest first. written (when
// given) gets those bytes.
inline void WriteEncryptedDatabase(const AnsiString &home, const AnsiString &dbFile,
    const QByteArray &plain, const char *passphrase, QByteArray *written = nullptr)
{
    QByteArray err;
    RunGpg(home,
        { "--pinentry-mode", "loopback", "--passphrase", passphrase, "--symmetric", "--output",
            ToPath(dbFile) },
        plain, &err);
    QByteArray encrypted = readFile(ToPath(dbFile));
    ASSERT_FALSE(encrypted.isEmpty()) << err.constData();
    for (int i = 0; i < 8; ++i)
        encrypted += char((quint64(plain.size()) >> (8 * i)) & 0xFF);
    ASSERT_TRUE(writeFile(ToPath(dbFile), encrypted));
    if (written)
        *written = encrypted;
}

// The xdotool commands of one stroke across the entropy box of a first start (box, w x h): the
// left button held over 160 positions, each new (stroke tells the strokes apart), across the
// drawing box in the middle of the dialog. A busy machine may merge moves: a caller strokes
// again until the library has its pool full and keeps its file.
inline QString EntropyStroke(quint64 box, int w, int h, int stroke)
{
    QString moves = QStringLiteral("xdotool mousemove --window %1 %2 %3 mousedown 1")
                        .arg(box).arg(w / 2).arg(h * 6 / 10);
    for (int i = 0; i < 160; ++i)
        moves += QStringLiteral(" mousemove --window %1 %2 %3 sleep 0.005")
                     .arg(box)
                     .arg(w * 15 / 100 + (i * 37 + stroke * 11) % (w * 70 / 100))
                     .arg(h * 45 / 100 + (i * 23 + stroke * 7) % (h * 30 / 100));
    return moves + QStringLiteral(" mouseup 1");
}

// Strokes the entropy box (stroke(n) types the nth) until the library keeps its pool file seed,
// then waits for the file up to two minutes; whether it came.
inline bool StrokeUntilPoolKept(const QString &seed, const std::function<void(int)> &stroke)
{
    bool full = false;
    for (int n = 0; n < 8 && !full; ++n) {
        stroke(n);
        QDeadlineTimer kept(2000);
        while (!(full = QFile::exists(seed)) && !kept.hasExpired())
            QThread::msleep(20);
    }
    QDeadlineTimer kept(120000);
    while (!(full = QFile::exists(seed)) && !kept.hasExpired())
        QThread::msleep(20);
    return full;
}

// A gpg stand-in in dir, to put first on the program's PATH: the first decryption ("-d") it is
// asked for makes the file dir/held and waits until the file dir/go exists (or the program is
// gone); every call then runs the system's gpg. The test holds the decrypt so, for as long as its
// own steps take on any machine.
inline bool WriteHeldGpg(const QString &dir)
{
    return writeFile(dir + "/hold", {})
        && writeScript(dir + "/gpg",
            "#!/bin/bash\n"
            "d='" + dir.toLocal8Bit() + "'\n"
            "case \" $* \" in\n"
            "*' -d '*)\n"
            "  if rm \"$d/hold\" 2>/dev/null; then\n"
            "    : >\"$d/held\"\n"
            "    while [ ! -e \"$d/go\" ] && kill -0 $PPID 2>/dev/null; do sleep 0.01; done\n"
            "  fi\n"
            "esac\n"
            "exec /usr/bin/gpg \"$@\"\n");
}

// env for the program on the data directory with the probe (a library) loaded: an instance
// channel of its own under runtime, so a running program is never reached.
inline QProcessEnvironment ProbedProgramEnvironment(QProcessEnvironment env, const QString &data,
    const QString &runtime, const QString &probe)
{
    env.insert("VNO_DATADIR", data);
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("LD_PRELOAD", probe);
    // The probe is loaded before the sanitizer runtime of an instrumented build.
    const QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", (asan.isEmpty() ? QString() : asan + ":") + "verify_asan_link_order=0");
    return env;
}

} // namespace vnotest
