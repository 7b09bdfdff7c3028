// Typing as a user types, into the program's own compose window, while its database is written
// behind. The program's windows run in this process under the X11 platform; an xdotool child
// types into the editor through the X server's test extension at a fixed pace, so every key is
// a real X event with the server's time stamp. An application event filter takes the moment
// each key reaches the editor; Xvfb's time stamps are CLOCK_MONOTONIC milliseconds (modulo
// 2^32), so the key's delay is the difference. Meanwhile the database file is watched: each
// replacement of it is one whole-file write of its size.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24" typing_bench [--db-mb=50] [--secure]
//       [--seconds=30] [--key-ms=60] [--queues=0]
//
// It prints the keys' delays (median, 99th percentile, largest), the whole-file writes while
// typing and the bytes they wrote, and how long after the last key the last write (the one
// that takes the recovery copy to the disk) was done; and, first, how long opening the database
// took (from the answered passphrase to the return of the open, and on to the first window
// shown) and the event loop's longest wait meanwhile, the stretch up to each end included. The
// open comes in a fresh data directory whose gpg home the program prepares itself.
//
// With --queues=N, then N times: a few keys typed into a message ready to go, a pause until
// the copy of the text taken at the pause is being written behind, and Queue pressed (ctrl+q,
// a real X event) while that write runs; each is timed from the key's X time stamp to the
// cleared editor, against a write of the same database with no write running (gpg and the
// durable replacement of the same size).

#include "filldb.h"
#include "keytiming.h"
#include "pgp/gpg2.h"
#include "remailer/mixmaster.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/settings.h"
#include "store/vndbs.h"
#include "support/gpghome.h"
#include "ui/composewins.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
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

using keytiming::intArg;
using keytiming::percentile;
using keytiming::serverNow;

const char *kPassphrase = "bench passphrase";

class Prompt : public TGPGSecureModeCrypto {
public:
    bool AskPassphrase(QWidget *, AnsiString &passphrase) override
    {
        passphrase = kPassphrase;
        return true;
    }
};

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

// The press of Queue (ctrl+q): its X time stamp, wherever it goes.
class QueueKey : public QObject {
public:
    quint32 stamp = 0;
    bool seen = false;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (!seen && (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride)) {
            const auto *k = static_cast<QKeyEvent *>(e);
            if (k->key() == Qt::Key_Q && (k->modifiers() & Qt::ControlModifier)) {
                stamp = quint32(k->timestamp());
                seen = true;
            }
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

} // namespace

int main(int argc, char **argv)
{
    int dbMb = 50, seconds = 30, keyMs = 60, queues = 0;
    bool secure = false;
    for (int i = 1; i < argc; ++i) {
        dbMb = intArg(argv[i], "--db-mb=", dbMb);
        queues = intArg(argv[i], "--queues=", queues);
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
    AnsiString dbFile = GetDatabaseFileName();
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
    // The open comes in a data directory no gpg run has used yet, as after a first start or a
    // copied data directory: the program prepares its gpg home (the data directory) itself
    // there, within the open measured. The database and the settings move over to it.
    const AnsiString made = home;
    home = vnotest::MakeGpgHome(false);
    if (home.isEmpty())
        return 1;
    if (!home.endsWith('/'))
        home += "/";
    const AnsiString madeIni = GetIniFileName();
    qputenv("VNO_DATADIR", home);
    if (!InitDataDirectories() || GetDataDir() != home
        || ::rename(dbFile.constData(), GetDatabaseFileName().constData()) != 0
        || ::rename(madeIni.constData(), GetIniFileName().constData()) != 0) {
        std::fprintf(stderr, "typing_bench: the fresh data directory could not be made\n");
        return 1;
    }
    vnotest::RemoveGpgHome(made);
    dbFile = GetDatabaseFileName();
    if (queues > 0) {
        // Queue makes a packet's header: the remailer library needs its random seed.
        QFile rnd(ToPath(home + "mixrand.bin"));
        if (!rnd.open(QIODevice::WriteOnly) || rnd.write(QByteArray(64, 'x')) != 64)
            return 1;
        rnd.close();
        if (!LoadMixLib())
            return 1;
    }

    // A start shows the passphrase dialog before the open, and the toolkit sets up its fonts
    // for that first window; the stand-in prompt shows none, so a window like it comes and goes
    // first: the open is measured from the answered passphrase, as the user meets it.
    {
        QDialog asked;
        auto *field = new QLineEdit(&asked);
        field->setEchoMode(QLineEdit::Password);
        field->setText(QString::fromLatin1(kPassphrase));
        asked.show();
        QCoreApplication::processEvents();
        asked.hide();
        QCoreApplication::processEvents();
    }
    // Opened as the program opens it (in Secure Mode through gpg in its progress window): the
    // longest wait between two turns of the event loop meanwhile.
    qint64 longestGap = 0;
    QElapsedTimer gapClock;
    gapClock.start();
    qint64 lastTurn = 0, gapEnd = 0;
    // Each wait's end: where the longest one ended shows which step held the loop.
    const auto noteTurn = [&] {
        const qint64 now = gapClock.elapsed();
        if (now - lastTurn > longestGap) {
            longestGap = now - lastTurn;
            gapEnd = now;
        }
        lastTurn = now;
    };
    QTimer gapTimer;
    gapTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&gapTimer, &QTimer::timeout, [&] {
        noteTurn();
    });
    gapTimer.start(1);
    VNDB = OpenDatabase(dbFile);
    // The stretch from the last turn to the open's return counts as a wait too.
    noteTurn();
    const qint64 openMs = gapClock.elapsed();
    const qint64 openGap = longestGap, openGapEnd = gapEnd;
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
    // On to the first window shown: its first turn of the event loop after it is up.
    QCoreApplication::processEvents();
    noteTurn();
    gapTimer.stop();
    const qint64 windowMs = gapClock.elapsed();
    const qint64 windowGap = longestGap, windowGapEnd = gapEnd;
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
    std::printf("  opening took %lld ms, the event loop's longest wait meanwhile %lld ms (ended "
                "%lld ms in); to the first window %lld ms, longest wait %lld ms (ended %lld ms "
                "in)\n",
        static_cast<long long>(openMs), static_cast<long long>(openGap),
        static_cast<long long>(openGapEnd), static_cast<long long>(windowMs),
        static_cast<long long>(windowGap), static_cast<long long>(windowGapEnd));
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

    if (queues > 0) {
        std::vector<double> queued, alone, ratios;
        int failed = 0, caught = 0, fileWrites = 0;
        const auto settle = [&] {
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 60000
                && (w->RecoveryTimer()->isActive() || VNDB->WritePending()
                    || VNDB->WriteRunning()))
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        };
        for (int round = 0; round < queues; ++round) {
            settle();
            // The same database written with no write running: gpg (in Secure Mode) and the
            // durable replacement of a file of its size.
            WriteDraft(VNDB, "bench", StringList { AnsiString::number(round) });
            QElapsedTimer bare;
            bare.start();
            if (!VNDB->WriteNow())
                ++failed;
            alone.push_back(double(bare.elapsed()));

            // A message ready to go, a few keys, and the pause that takes a copy of it to disk.
            w->Editor->setPlainText(QStringLiteral(
                "From: me@example.org\nTo: bob@example.org\nSubject: queued while written\n"
                "Host: localhost\n\nThe body, "));
            w->Editor->moveCursor(QTextCursor::End);
            settle();
            QProcess::execute(QStringLiteral("xdotool"),
                { QStringLiteral("type"), QStringLiteral("--delay"), QString::number(keyMs),
                    QStringLiteral("typed at last") });
            QElapsedTimer wait;
            wait.start();
            while (wait.elapsed() < 20000
                && !(VNDB->WriteRunning() && !w->RecoveryTimer()->isActive()))
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            // Some way into that write, Queue.
            Delay(150);
            const bool running = VNDB->WriteRunning();
            caught += running ? 1 : 0;
            QueueKey key;
            app.installEventFilter(&key);
            quint32 clearedAt = 0;
            const auto conn = QObject::connect(w->Editor, &QPlainTextEdit::textChanged, [&] {
                if (key.seen && !clearedAt && w->Editor->toPlainText().isEmpty())
                    clearedAt = serverNow();
            });
            // The message goes without a chain: this is about the write, not the remailers.
            MessageBoxSeam::queueAnswer(mrOk);
            const int writesBefore = watch.writes;
            QProcess::execute(
                QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("ctrl+q") });
            wait.restart();
            while (wait.elapsed() < 60000 && !clearedAt)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            QObject::disconnect(conn);
            app.removeEventFilter(&key);
            fileWrites += watch.writes - writesBefore;
            if (!clearedAt || !key.seen) {
                ++failed;
                continue;
            }
            queued.push_back(double(quint32(clearedAt - key.stamp)));
            ratios.push_back(queued.back() / std::max(1.0, alone.back()));
        }
        std::printf("  Queue while the copy taken at a pause is written behind (%d of %d rounds "
                    "caught it running, %d failed):\n",
            caught, queues, failed);
        // What was asked meanwhile (each answered by its default button).
        for (const MessageBoxRecord &r : MessageBoxSeam::shown())
            std::printf("    box: %s\n", r.text.simplified().left(160).constData());
        std::printf("    Queue to a cleared editor ms: median %.0f  largest %.0f; a write alone "
                    "median %.0f; ratio median x%.2f  largest x%.2f\n",
            percentile(queued, 0.5), percentile(queued, 1.0), percentile(alone, 0.5),
            percentile(ratios, 0.5), percentile(ratios, 1.0));
        std::printf("    whole-file writes from Queue to the cleared editor: %.1f a Queue\n",
            queued.empty() ? 0.0 : double(fileWrites) / double(queues));
    }
    VNDB->SetWriteBehind(false);
    VNDB->SetModified(false);
    vnotest::RemoveGpgHome(home);
    std::fflush(stdout);
    std::_Exit(0);
}
