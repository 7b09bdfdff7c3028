// Memory of a message with an attachment at the size limit (kMaxAttachmentBytes, 185 MB of
// random bytes): first the encoding alone (EncodeAttachments in multipart mode, as the sending
// session runs it), then a whole sending session in its window (TSMTPDlg) that encodes it and
// hands it to an SMTP server on 127.0.0.1 (a sink of this program's own, which keeps nothing of
// the data), until the session has finished and its window is gone. Each runs once with a small
// file first, unmeasured. For each: the program's own resident memory before (RSS), its peak
// meanwhile (VmHWM, reset before each) and its resident memory after, against the goals: a peak
// of at most the program's own + 2 x the file, and after, the program's own + 5% of the file.
// A plain program:
//
//   attach_bench [--mb=N]      (N MB instead of the limit)

#include "message/mimeencs.h"
#include "message/msgmans.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "store/vndbs.h"
#include "transport/smtpdlgs.h"

#include "procmem.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWidget>

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using procmem::statusMB;

using procmem::resetPeak;

// An SMTP server that answers every command as a willing server does and drops the data as it
// comes, counting it.
class Sink {
public:
    Sink()
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            QTcpSocket *s = m_server.nextPendingConnection();
            s->write("220 sink ESMTP\r\n");
            QObject::connect(s, &QTcpSocket::readyRead, [this, s] { read(s); });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    qint64 dataBytes = 0;
    int messages = 0;

private:
    void read(QTcpSocket *s)
    {
        const QByteArray got = s->readAll();
        if (m_inData) {
            m_tail += got;
            dataBytes += got.size();
            if (m_tail.endsWith("\r\n.\r\n")) {
                m_inData = false;
                ++messages;
                s->write("250 taken\r\n");
            }
            m_tail = m_tail.right(5);
            return;
        }
        m_line += got;
        qsizetype nl;
        while ((nl = m_line.indexOf("\r\n")) >= 0) {
            const QByteArray cmd = m_line.left(nl).toUpper();
            m_line.remove(0, nl + 2);
            if (cmd.startsWith("EHLO"))
                s->write("250-sink\r\n250 8BITMIME\r\n");
            else if (cmd.startsWith("DATA")) {
                m_inData = true;
                s->write("354 go on\r\n");
            } else if (cmd.startsWith("QUIT")) {
                s->write("221 bye\r\n");
                s->disconnectFromHost();
            } else
                s->write("250 ok\r\n");
        }
    }
    QTcpServer m_server;
    QByteArray m_line, m_tail;
    bool m_inData = false;
};

StringList message(const AnsiString &attachment, const AnsiString &host)
{
    StringList l { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Subject: a large attachment" };
    if (!host.isEmpty())
        l.Add("Host: " + host);
    l.Add("Attachment: " + attachment);
    l.Add("");
    l.Add("The file is attached.");
    return l;
}

struct Figures {
    double own, peak, after;
};

bool report(const char *what, const Figures &f, double fileMB)
{
    const double peakGoal = f.own + 2 * fileMB, afterGoal = f.own + 0.05 * fileMB;
    const bool ok = f.peak <= peakGoal && f.after <= afterGoal;
    std::printf("%-9s own %7.1f MB  peak %7.1f MB (own + %.2f x the file; goal own + 2.00 x, "
                "%.1f MB)  after %7.1f MB (own + %.1f MB; goal own + %.1f MB)  %s\n",
        what, f.own, f.peak, (f.peak - f.own) / fileMB, peakGoal, f.after, f.after - f.own,
        afterGoal - f.own, ok ? "met" : "MISSED");
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qint64 size = kMaxAttachmentBytes;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--mb=", 5) == 0)
            size = qint64(std::atoi(argv[i] + 5)) << 20;
    QApplication app(argc, argv);
    MessageBoxSeam::install();
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("VNO_DATADIR", home.path().toLocal8Bit());
    if (!InitDataDirectories())
        return 1;
    TVNDB db("");
    VNDB = &db;

    // The file is written in pieces: none of it is held here.
    const QString path = home.filePath("large.bin");
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QByteArray piece(1 << 20, '\0');
        for (qint64 left = size; left > 0; left -= piece.size()) {
            RAND_bytes(reinterpret_cast<unsigned char *>(piece.data()), int(piece.size()));
            const qint64 n = std::min<qint64>(left, piece.size());
            if (f.write(piece.constData(), n) != n)
                return 1;
        }
    }
    const double fileMB = double(size) / (1 << 20);
    double load[3] = {};
    if (getloadavg(load, 3) != 3)
        load[0] = load[1] = load[2] = -1;
    std::printf("attachment %lld bytes (%.1f MB); load averages %.2f %.2f %.2f\n",
        static_cast<long long>(size), fileMB, load[0], load[1], load[2]);

    // A small file first, through each, unmeasured: what the program keeps of its first
    // encoding and first session (its window's fonts and styles, the log in the database) is
    // its own, not the attachment's.
    const QString small = home.filePath("small.bin");
    {
        QFile f(small);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(64 << 10, 'x')) != 64 << 10)
            return 1;
    }
    Sink sink;
    QWidget owner;
    auto encode = [](const QString &file) {
        StringList l = message(FromPath(file), AnsiString());
        return EncodeAttachments(nullptr, &l, false);
    };
    auto send = [&](const QString &file) {
        const int before = sink.messages;
        StringList l = message(FromPath(file), "127.0.0.1:" + IntToStr(sink.port()));
        TMsgManager m(&l);
        if (!QueueMessageWithOriginal(VNDB, m.MakeIndexKey(), l, l))
            return false;
        l.Clear();
        QElapsedTimer t;
        t.start();
        {
            auto dlg = std::make_unique<TSMTPDlg>(&owner);
            while (!dlg->Session()->Finished() && t.elapsed() < 600000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            Delay(600);
            if (!dlg->Session()->Finished() || sink.messages != before + 1) {
                std::fprintf(stderr, "attach_bench: the session did not deliver the message:\n%s\n",
                    dlg->Session()->DisplayLines().Text().constData());
                return false;
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return true;
    };
    if (!encode(small) || !send(small))
        return 1;

    bool ok = true;
    {
        Figures f;
        f.own = statusMB("VmRSS");
        resetPeak();
        if (!encode(path)) {
            std::fprintf(stderr, "attach_bench: the encoding failed\n");
            return 1;
        }
        f.peak = statusMB("VmHWM");
        f.after = statusMB("VmRSS");
        ok = report("encoding", f, fileMB) && ok;
    }
    {
        Figures f;
        f.own = statusMB("VmRSS");
        resetPeak();
        const qint64 bytesBefore = sink.dataBytes;
        QElapsedTimer t;
        t.start();
        if (!send(path))
            return 1;
        f.peak = statusMB("VmHWM");
        f.after = statusMB("VmRSS");
        std::printf("session: %lld bytes of data to the server in %.1f s\n",
            static_cast<long long>(sink.dataBytes - bytesBefore), t.elapsed() / 1000.0);
        ok = report("session", f, fileMB) && ok;
    }
    VNDB = nullptr;
    return ok ? 0 : 2;
}
