// Typing as a user types, into the program's own compose window, while its database is written
// behind. The program's windows run in this process under the X11 platform; an xdotool child
// types into the editor through the X server's test extension at a fixed pace, so every key is
// a real X event with the server's time stamp. An application event filter takes the moment
// each key reaches the editor; Xvfb's time stamps are CLOCK_MONOTONIC milliseconds (modulo
// 2^32), so the key's delay is the difference. Meanwhile the database file is watched: each
// replacement of it is one whole-file write of its size.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" typing_bench [--db-mb=50] [--secure]
//       [--seconds=30] [--key-ms=60]
//
// It prints the keys' delays (median, 99th percentile, largest), the whole-file writes while
// typing and the bytes they wrote, and how long after the last key the last write (the one
// that takes the recovery copy to the disk) was done; and, first, how long opening the database
// took and the event loop's longest wait meanwhile.

#include "filldb.h"
#include "pgp/gpg2.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/settings.h"
#include "store/vndbs.h"
#include "support/gpghome.h"
#include "ui/composewins.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <sys/stat.h>
#include <vector>

namespace {

const char *kPassphrase = "bench passphrase";

class Prompt : public TGPGSecureModeCrypto {
public:
    bool AskPassphrase(QWidget *, AnsiString &passphrase) override
    {
        passphrase = kPassphrase;
        return true;
    }
};

// The X server's clock: CLOCK_MONOTONIC in milliseconds, modulo 2^32.
quint32 serverNow()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return quint32(quint64(ts.tv_sec) * 1000 + quint64(ts.tv_nsec) / 1000000);
}

// Each key press that reaches the editor: its delay (ms) and when it came (ms on the bench's
// clock).
class KeyMeter : public QObject {
public:
    QObject *editor = nullptr;
    QElapsedTimer clock;
    std::vector<double> delays;
    qint64 firstKeyAt = -1;
    qint64 lastKeyAt = -1;
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress && o == editor) {
            const auto *k = static_cast<QKeyEvent *>(e);
            const quint32 delay = serverNow() - quint32(k->timestamp());
            delays.push_back(double(delay));
            lastKeyAt = clock.elapsed();
            if (firstKeyAt < 0)
                firstKeyAt = lastKeyAt;
        }
        return false;
    }
};

// The database file's replacements: a new inode is a new whole file.
class FileWatch {
public:
    explicit FileWatch(const AnsiString &file)
        : file(file)
    {
        ino = inode(&size);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            qint64 sz = 0;
            const ino_t now = inode(&sz);
            if (now != ino) {
                ino = now;
                ++writes;
                bytes += sz;
                lastAt = clock ? clock->elapsed() : 0;
            }
        });
        timer.start(5);
    }
    const QElapsedTimer *clock = nullptr;
    int writes = 0;
    qint64 bytes = 0;
    qint64 lastAt = -1;

private:
    ino_t inode(qint64 *sz) const
    {
        struct stat st {};
        if (::stat(file.constData(), &st) != 0)
            return 0;
        *sz = st.st_size;
        return st.st_ino;
    }
    AnsiString file;
    ino_t ino = 0;
    qint64 size = 0;
    QTimer timer;
};


double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

int intArg(const char *arg, const char *name, int current)
{
    const size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 ? std::atoi(arg + n) : current;
}

} // namespace

int main(int argc, char **argv)
{
    int dbMb = 50, seconds = 30, keyMs = 60;
    bool secure = false;
    for (int i = 1; i < argc; ++i) {
        dbMb = intArg(argv[i], "--db-mb=", dbMb);
        seconds = intArg(argv[i], "--seconds=", seconds);
        keyMs = intArg(argv[i], "--key-ms=", keyMs);
        secure = secure || std::strcmp(argv[i], "--secure") == 0;
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "typing_bench: needs an X server (run it under xvfb-run)\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    // No box is expected; one that came would be answered by its default button.
    MessageBoxSeam::install();
    AnsiString home = vnotest::MakeGpgHome();
    if (home.isEmpty())
        return 1;
    if (!home.endsWith('/'))
        home += "/";
    qputenv("VNO_DATADIR", home);
    if (!InitDataDirectories() || !GPGPrepareHome())
        return 1;
    GPGSetDelayFunction([](int) {});
    Prompt prompt;
    SetSecureModeCrypto(&prompt);
    WriteIniBool(SEC_SETTINGS, "expertmode", true);

    const AnsiString dbFile = GetDatabaseFileName();
    {
        TVNDB maker(dbFile);
        AnsiString pass = kPassphrase;
        if (!FillDatabase(&maker, dbMb)
            || !WriteDefaultMessage(&maker, StringList { "From: me@example.org", "To:", "Subject:", "" })
            || (secure && !maker.SetSecureModePassphrase(pass)) || !maker.WriteNow()) {
            std::fprintf(stderr, "typing_bench: the database could not be made\n");
            return 1;
        }
    }
    // Opened as the program opens it (in Secure Mode through gpg in its progress window): the
    // longest wait between two turns of the event loop meanwhile.
    qint64 longestGap = 0;
    QElapsedTimer gapClock;
    gapClock.start();
    qint64 lastTurn = 0;
    QTimer gapTimer;
    gapTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&gapTimer, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, gapClock.elapsed() - lastTurn);
        lastTurn = gapClock.elapsed();
    });
    gapTimer.start(1);
    VNDB = OpenDatabase(dbFile);
    gapTimer.stop();
    const qint64 openMs = gapClock.elapsed();
    if (!VNDB || VNDB->IsSecureMode() != secure) {
        std::fprintf(stderr, "typing_bench: the database could not be opened\n");
        return 1;
    }
    VNDB->SetWriteBehind(true);
    const qint64 fileSize = [&] {
        struct stat st {};
        return ::stat(dbFile.constData(), &st) == 0 ? qint64(st.st_size) : qint64(0);
    }();

    auto *w = static_cast<TComposeWin *>(
        composewins::OpenComposeWindowWithMessage(nullptr, nullptr, AnsiString()));
    if (!w)
        return 1;
    w->show();
    w->raise();
    w->activateWindow();
    w->Editor->setFocus();
    w->Editor->moveCursor(QTextCursor::End);
    Delay(1500);
    const QByteArray winId = QByteArray::number(qulonglong(w->winId()));
    QProcess::execute(QStringLiteral("xdotool"),
        { QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(winId) });
    Delay(300);

    KeyMeter meter;
    meter.editor = w->Editor;
    meter.clock.start();
    app.installEventFilter(&meter);
    FileWatch watch(dbFile);
    watch.clock = &meter.clock;

    QByteArray text;
    static const char words[] = "the quick brown fox jumps over the lazy dog ";
    const int keys = seconds * 1000 / keyMs;
    while (text.size() < keys)
        text += words;
    text.truncate(keys);
    // xdotool's own pace differs from its --delay between versions (some sleep half of it per
    // key): the text goes in pieces, and each piece's delay is set from the pace the last one
    // reached.
    const int piece = std::max(1, 3000 / keyMs);
    double delay = keyMs;
    for (int at = 0; at < text.size(); at += piece) {
        const QByteArray part = text.mid(at, piece);
        QProcess typist;
        QEventLoop typing;
        QObject::connect(&typist, &QProcess::finished, &typing, &QEventLoop::quit);
        QElapsedTimer took;
        took.start();
        typist.start(QStringLiteral("xdotool"),
            { QStringLiteral("type"), QStringLiteral("--delay"),
                QString::number(std::max(1, int(delay + 0.5))), QString::fromLatin1(part) });
        if (!typist.waitForStarted(5000)) {
            std::fprintf(stderr, "typing_bench: xdotool could not be started\n");
            return 1;
        }
        typing.exec();
        const double pace = double(took.elapsed()) / double(part.size());
        if (pace > 0)
            delay = std::clamp(delay * keyMs / pace, 1.0, 4.0 * keyMs);
    }
    const int writesTyping = watch.writes;
    const qint64 bytesTyping = watch.bytes;
    // The copy of the text goes to the disk when typing pauses: wait for it.
    QElapsedTimer after;
    after.start();
    while (after.elapsed() < 60000
        && (w->RecoveryTimer()->isActive() || VNDB->WritePending() || VNDB->WriteRunning()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    Delay(100);
    const qint64 settledAfterLastKey = watch.lastAt - meter.lastKeyAt;
    const bool allThere = FromQString(w->Editor->toPlainText()).contains(text.right(20));

    std::printf("%s database of %d MB (file %.1f MB), %d s of typing, a key every %d ms\n",
        secure ? "Secure Mode" : "plain", dbMb, double(fileSize) / 1e6, seconds, keyMs);
    std::printf("  opening took %lld ms, the event loop's longest wait meanwhile %lld ms\n",
        static_cast<long long>(openMs), static_cast<long long>(longestGap));
    std::printf("  keys handled %zu of %d%s, typed in %.1f s (a key every %.0f ms)\n",
        meter.delays.size(), keys, allThere ? "" : " (the text did not all arrive)",
        double(meter.lastKeyAt - meter.firstKeyAt) / 1000.0,
        meter.delays.size() > 1
            ? double(meter.lastKeyAt - meter.firstKeyAt) / double(meter.delays.size() - 1)
            : 0.0);
    std::printf("  key delay ms: median %.0f  p99 %.0f  largest %.0f\n",
        percentile(meter.delays, 0.5), percentile(meter.delays, 0.99),
        percentile(meter.delays, 1.0));
    std::printf("  whole-file writes while typing %d (%.1f MB written); with the one after the "
                "last key %d (%.1f MB)\n",
        writesTyping, double(bytesTyping) / 1e6, watch.writes, double(watch.bytes) / 1e6);
    std::printf("  the last write was done %lld ms after the last key\n",
        static_cast<long long>(settledAfterLastKey));

    app.removeEventFilter(&meter);
    VNDB->SetWriteBehind(false);
    VNDB->SetModified(false);
    vnotest::RemoveGpgHome(home);
    std::fflush(stdout);
    std::_Exit(0);
}
