// A paste of one unbroken line of 2 MB (no blank in it) into the compose window, as a user
// pastes: the text is on the X clipboard, and xdotool presses ctrl+v and then types, through the
// X server's test extension, so every key is a real X event with the server's time stamp.
//
//   xvfb-run -a -s "-screen 0 1024x768x24" paste_bench [--mb=2] [--keys=40] [--key-ms=25]
//       [--shot=file.png]
//
// First in this process: the window is the program's own, over a database in memory. It prints
// how long after ctrl+v's time stamp the paste was answered (the box that refuses it shown), the
// event loop's longest wait from ctrl+v on, and the delays of the keys typed from the moment of
// ctrl+v on (into the box, Return to close it, then into the editor): median, 99th percentile and
// the largest. Then the real program on a data directory of its own: some text typed, the same
// paste, and SIGTERM the moment the refusal shows; it prints how long the program took to end,
// its exit status, and whether its recovery copy of the typed text is in its database file.

#include "keytiming.h"
#include "platform/ui/delay.h"
#include "shell/global.h"
#include "shell/version.h"
#include "store/vndbs.h"
#include "ui/composewins.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

namespace {

using keytiming::intArg;
using keytiming::percentile;
using keytiming::serverNow;

// Every key press, once (its first delivery), and the moment a message box is shown.
class Meter : public QObject {
public:
    std::vector<double> delays;
    std::set<std::pair<quint32, int>> seen;
    quint32 pasteStamp = 0;
    qint64 boxAfterPaste = -1;
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress) {
            const auto *k = static_cast<QKeyEvent *>(e);
            if (seen.insert({ quint32(k->timestamp()), k->key() }).second) {
                delays.push_back(double(serverNow() - quint32(k->timestamp())));
                if (k->key() == Qt::Key_V && (k->modifiers() & Qt::ControlModifier))
                    pasteStamp = quint32(k->timestamp());
            }
        } else if (e->type() == QEvent::Show && qobject_cast<QMessageBox *>(o) && pasteStamp
            && boxAfterPaste < 0) {
            boxAfterPaste = qint64(serverNow() - pasteStamp);
        }
        return false;
    }
};

// Runs xdotool with the event loop turning (the clipboard's owner answers while it runs).
bool xdotool(const QStringList &args, QByteArray *out = nullptr, int timeoutMs = 30000)
{
    QProcess p;
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForStarted(5000))
        return false;
    loop.exec();
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QStringList typeKeys(int keys, int keyMs)
{
    QString text;
    while (text.size() < keys)
        text += QStringLiteral("typing on ");
    text.truncate(keys);
    return { QStringLiteral("type"), QStringLiteral("--delay"), QString::number(keyMs), text };
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char **argv)
{
    int mb = 2, keys = 40, keyMs = 25;
    QString shot; // --shot=file.png: the screen as the refusal shows in the real program
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--shot=", 7) == 0)
            shot = QString::fromLocal8Bit(argv[i] + 7);
        mb = intArg(argv[i], "--mb=", mb);
        keys = intArg(argv[i], "--keys=", keys);
        keyMs = intArg(argv[i], "--key-ms=", keyMs);
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "paste_bench: needs an X server (run it under xvfb-run)\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QTemporaryDir data;
    if (!data.isValid())
        return 1;
    qputenv("VNO_DATADIR", QDir(data.path()).absolutePath().toUtf8() + "/");
    if (!InitDataDirectories())
        return 1;
    const QString line(qsizetype(mb) << 20, QLatin1Char('a'));

    // ---- in this process ------------------------------------------------------------------
    {
        TVNDB db("");
        VNDB = &db;
        auto *w = static_cast<TComposeWin *>(
            composewins::OpenComposeWindowWithMessage(nullptr, nullptr, AnsiString()));
        if (!w)
            return 1;
        w->Editor->setPlainText(QStringLiteral("To: bob@example.org\nSubject: paste\n\nBefore the paste "));
        w->show();
        w->raise();
        w->activateWindow();
        w->Editor->setFocus();
        w->Editor->moveCursor(QTextCursor::End);
        Delay(1500);
        const QString before = w->Editor->toPlainText();
        QApplication::clipboard()->setText(line);
        const QString winId = QString::number(qulonglong(w->winId()));
        xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"), winId });
        Delay(300);

        Meter meter;
        app.installEventFilter(&meter);
        qint64 longestGap = 0, lastTurn = -1;
        QElapsedTimer clock;
        clock.start();
        QTimer gaps;
        gaps.setTimerType(Qt::PreciseTimer);
        QObject::connect(&gaps, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            if (meter.pasteStamp && lastTurn >= 0)
                longestGap = std::max(longestGap, now - lastTurn);
            lastTurn = now;
        });
        gaps.start(1);
        // ctrl+v, keys at once (while the paste is answered), Return, keys into the editor: one
        // xdotool run, since the box that may answer the paste holds this loop until Return.
        const bool typed = xdotool(QStringList { QStringLiteral("key"), QStringLiteral("ctrl+v") }
            + typeKeys(keys / 2, keyMs) + QStringList { QStringLiteral("key"), QStringLiteral("Return") }
            + typeKeys(keys - keys / 2, keyMs));
        Delay(500);
        gaps.stop();
        app.removeEventFilter(&meter);
        const QString after = w->Editor->toPlainText();
        std::printf("in this process: a paste of one unbroken line of %d MB\n", mb);
        std::printf("  %s; answered %lld ms after ctrl+v's time stamp (%s)\n",
            typed ? "keys sent" : "xdotool failed",
            static_cast<long long>(meter.boxAfterPaste),
            meter.boxAfterPaste >= 0 ? "refused in a box" : "no box");
        std::printf("  the event loop's longest wait from ctrl+v on: %lld ms\n",
            static_cast<long long>(longestGap));
        std::printf("  key presses handled %zu (ctrl+v, %d typed, Return, modifiers); key delay "
                    "ms: median %.0f  p99 %.0f  largest %.0f\n",
            meter.delays.size(), keys, percentile(meter.delays, 0.5),
            percentile(meter.delays, 0.99), percentile(meter.delays, 1.0));
        std::printf("  the editor kept its text: %s; the keys after the box reached it: %s\n",
            after.startsWith(before) && !after.contains(QStringLiteral("aaaa")) ? "yes" : "NO",
            after.size() > before.size() ? "yes" : "NO");
        delete w;
        QCoreApplication::processEvents();
        VNDB = nullptr;
    }

    // ---- the real program, ended by SIGTERM while the paste is answered ----------------------
    QTemporaryDir progData, runtime;
    if (!progData.isValid() || !runtime.isValid()
        || !writeFile(progData.filePath("vno.ini"),
            QByteArray("[settings]\r\nversion=") + VNO_VERSION + "\r\nexpertmode=1\r\nnewmessage=1\r\n")
        || !writeFile(progData.filePath("mixrand.bin"), QByteArray(64, 'x')))
        return 1;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VNO_DATADIR", progData.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "xcb");
    QProcess vno;
    vno.setProcessEnvironment(env);
    vno.setProcessChannelMode(QProcess::ForwardedChannels);
    vno.start(QStringLiteral(VNO_PROGRAM), {});
    if (!vno.waitForStarted(10000))
        return 1;
    QByteArray found;
    const QString pid = QString::number(vno.processId());
    if (!xdotool({ QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                     QStringLiteral("--pid"), pid, QStringLiteral("--name"), QStringLiteral("Veltane") },
            &found)) {
        std::fprintf(stderr, "paste_bench: the program's window did not show\n");
        vno.kill();
        return 1;
    }
    const QString window = QString::fromLatin1(found.split('\n').first());
    Delay(2000);
    xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), window });
    const QString typedText = QStringLiteral("typed before the paste");
    xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QString::number(keyMs), typedText });
    QApplication::clipboard()->setText(line);
    Delay(200);
    QElapsedTimer pasted;
    pasted.start();
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+v") });
    // The box that answers the paste.
    const bool boxShown = xdotool({ QStringLiteral("search"), QStringLiteral("--sync"),
                                      QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), pid,
                                      QStringLiteral("--name"), QStringLiteral("^Error$") },
        nullptr, 60000);
    const qint64 boxMs = pasted.elapsed();
    if (!shot.isEmpty() && boxShown) {
        Delay(300);
        if (QScreen *screen = QGuiApplication::primaryScreen())
            screen->grabWindow(0).save(shot);
    }
    QElapsedTimer ending;
    ending.start();
    ::kill(pid_t(vno.processId()), SIGTERM);
    const bool ended = vno.waitForFinished(60000);
    const qint64 endMs = ending.elapsed();
    if (!ended)
        vno.kill();
    bool copied = false;
    {
        TVNDB db(FromPath(progData.filePath("vn.db")));
        StringList keysFound;
        if (db.ErrorCode() == 0 && ListRecoveryCopies(&db, keysFound)) {
            for (const AnsiString &k : keysFound) {
                StringList record;
                if (ReadRecoveryCopy(&db, k, record)
                    && record.Text().contains(FromQString(typedText)))
                    copied = true;
            }
        }
    }
    std::printf("the real program: text typed, a paste of %d MB, SIGTERM as the paste is answered\n", mb);
    std::printf("  the paste answered (box shown) %s %lld ms after ctrl+v was sent\n",
        boxShown ? "within" : "NOT within", static_cast<long long>(boxMs));
    std::printf("  after SIGTERM the program %s in %lld ms (exit %s %d); its recovery copy of the "
                "typed text is in the database: %s\n",
        ended ? "ended" : "did NOT end", static_cast<long long>(endMs),
        vno.exitStatus() == QProcess::NormalExit ? "status" : "signal", vno.exitCode(),
        copied ? "yes" : "NO");
    return ended && copied && boxShown ? 0 : 1;
}
