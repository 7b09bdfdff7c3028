// Transport soak: the real sending session against an SMTP peer that fails at random.
//
// Queues N messages (plain ones, ones through a Mixmaster chain, ones sent in two copies by
// independent routes, long ones split into several packets), then runs the sending session again
// and again, as the Send command does, until the mail queue is empty; the messages that failed
// go back from the problem queue for a few more rounds, as a user would send them again. The
// peer (tests/peers/faultsmtpd.py) draws a fault for each connection from its seed: a refused
// connection, a 4xx or 5xx reply at any step, a link dropped in the data, a stall past the
// client's time-out, a broken TLS handshake, a message taken without the reply, a link dropped at
// QUIT. Every message the peer took is peeled like the remailers would (with the test network's
// keys) and counted.
//
// It fails (exit 1) on a message lost (sent as far as the session knows, or in no queue, yet
// never arrived), a message that arrived twice beyond the one allowed case (the peer took it
// but the client never heard the 250: it sends it again), a message in the problem queue that
// the server acknowledged, a packet sent twice, and a packet set sent in part and then whole.
//
//   transport_soak [--messages=N] [--seed=S] [--fault-rate=R] [--timeout-ms=T] [--retries=K]
//                  [--jobs=J] [--keep=DIR]
//
// --jobs runs J copies of the soak at once, each with its share of the messages, its own seed,
// peer and database, and adds up their counts.

#include "message/msgmans.h"
#include "platform/mixlib/remailersim.h"
#include "platform/net/netpeers.h"
#include "platform/secrets/secrets.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixmaster.h"
#include "shell/global.h"
#include "store/vndbs.h"
#include "support/testutil.h"
#include "transport/smtpdlgs.h"

#include "soak.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace {

using namespace mixtest;

struct Options {
    int messages = 1000;
    unsigned seed = 1;
    double faultRate = 0.25;
    int timeoutMs = 1500;
    int retries = 2;
    int jobs = 1;
    QString keep;
};

enum class Kind { Plain, Mix, Copies, Multi };
const char *kindName(Kind k)
{
    switch (k) {
    case Kind::Plain:
        return "plain";
    case Kind::Mix:
        return "chain";
    case Kind::Copies:
        return "two copies";
    case Kind::Multi:
        return "several packets";
    }
    return "";
}

struct Queued {
    int id = 0;
    Kind kind = Kind::Plain;
    int copies = 1;
    AnsiString key;
};

const std::vector<SimRemailer> &Network()
{
    static const std::vector<SimRemailer> net = MakeNetwork({ "CNm", "CNm", "CNm", "CNm" });
    return net;
}

const char *kRlist = "$remailer{\"r1\"} = \"<r1@remailer.example> mix middle post\";\n"
                     "$remailer{\"r2\"} = \"<r2@remailer.example> mix post\";\n"
                     "$remailer{\"r3\"} = \"<r3@remailer.example> mix post\";\n"
                     "$remailer{\"r4\"} = \"<r4@remailer.example> mix post\";\n";

bool put(const QString &dir, const QString &name, const QByteArray &data)
{
    return vnotest::writeFile(dir + "/" + name, data);
}

StringList makeMessage(const Queued &q, int port, std::mt19937 &rng)
{
    StringList l { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Subject: soak " + IntToStr(q.id) };
    switch (q.kind) {
    case Kind::Plain:
        break;
    case Kind::Mix:
        l.Add("Chain: r1,*,r2");
        break;
    case Kind::Copies:
        l.Add("Chain: r1,*,*,r2; copies=2");
        break;
    case Kind::Multi:
        l.Add("Chain: r3,*,r2");
        break;
    }
    l.Add("Host: localhost:" + IntToStr(port));
    l.Add("");
    l.Add("soak-id=" + IntToStr(q.id) + ";");
    // Plain messages of many sizes, so a link dropped in the data may come at any line.
    const int lines = q.kind == Kind::Multi ? 0 : int(rng() % 120);
    for (int i = 0; i < lines; ++i)
        l.Add("Line " + IntToStr(i) + " of message " + IntToStr(q.id) + ".");
    l.Add(".a line that starts with a dot");
    if (q.kind == Kind::Multi) {
        // Random text does not compress below two packets.
        std::string raw(14000, '\0');
        for (char &c : raw)
            c = char(rng() & 0xFF);
        const std::string body = mixlib::Base64Encode(raw);
        for (size_t i = 0; i < body.size(); i += 64)
            l.Add(AnsiString::fromStdString(body.substr(i, 64)));
    }
    return l;
}

// Runs one sending session in its window until it has finished.
bool runSession(QWidget *owner, const QString &caPem, int timeoutMs)
{
    auto dlg = std::make_unique<TSMTPDlg>(owner);
    // The session starts from the window's timer: these are in place before it runs.
    dlg->Session()->Client().TimeoutMs = timeoutMs;
    dlg->Session()->Context().AddTrustedCaFile(FromPath(caPem));
    QElapsedTimer t;
    t.start();
    while (!dlg->Session()->Finished() && t.elapsed() < 30 * 60 * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!dlg->Session()->Finished())
        return false;
    Delay(50);
    return true;
}

// Moves every problem back into the mail queue, as a user sending them again would.
int requeueProblems()
{
    StringList keys;
    ListQueue(VNDB, "problems", keys);
    for (const AnsiString &k : keys) {
        StringList lines;
        if (TakeQueuedMessage(VNDB, "problems", k, lines))
            WriteQueuedMessage(VNDB, "messages", k, lines);
    }
    return keys.Count();
}

int soakIdOf(const QByteArray &text)
{
    static const QRegularExpression re(QStringLiteral("soak-id=(\\d+);"));
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(text));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

struct Arrival {
    bool acked = true;
    QByteArray hash; // of the packet as sent (packets only)
};

// What one packet set looked like at the exit.
struct PacketSet {
    int chunkCount = 0;
    std::map<int, std::vector<Arrival>> chunks; // by chunk number
    std::map<int, Bytes> bodies;
};

struct Counts {
    int lost = 0, duplicated = 0, allowedDuplicates = 0, ackedButFailed = 0;
    int packetsTwice = 0, setsResent = 0, partialSets = 0, unreadable = 0;
    int delivered = 0, failed = 0, leftQueued = 0;
};

using Totals = std::map<std::string, long long>;

// The summary, and the lines a parent of several jobs adds up.
int report(const Options &opt, Totals &t, const std::map<QString, int> &faults)
{
    std::printf("transport soak: %lld messages (%lld plain, %lld chain, %lld two copies, %lld "
                "several packets), seed %u, fault rate %.2f, time-out %d ms, %d job(s)\n",
        t["messages"], t["plain"], t["chain"], t["copies"], t["multi"], opt.seed, opt.faultRate,
        opt.timeoutMs, opt.jobs);
    std::printf("sessions %lld, connections %lld, run time %lld s%s\n", t["sessions"],
        t["connections"], t["seconds"], t["hung"] ? " (a session hung)" : "");
    std::printf("faults:");
    for (auto &[name, count] : faults)
        std::printf(" %s %d;", qPrintable(name), count);
    std::printf("\n");
    std::printf("sent %lld, failed for good %lld, still queued %lld\n", t["sent"], t["failed"],
        t["queued"]);
    std::printf("lost %lld, duplicated %lld (allowed: %lld taken without the reply), "
                "acknowledged but failed %lld, packets sent twice %lld, packet sets resent %lld, "
                "unreadable %lld, incomplete sets at the exit %lld\n",
        t["lost"], t["duplicated"], t["allowed"], t["ackedfailed"], t["packetstwice"],
        t["setsresent"], t["unreadable"], t["partial"]);
    std::printf("totals:");
    for (auto &[k, v] : t)
        std::printf(" %s=%lld", k.c_str(), v);
    std::printf("\nfaultcounts:");
    for (auto &[name, count] : faults)
        std::printf("|%s=%d", qPrintable(name), count);
    std::printf("\n");
    // Connections without a fault and nothing sent: the peer or the session is broken, and a
    // soak that delivers nothing proves nothing.
    const auto ok = faults.find(QStringLiteral("ok"));
    const bool nothingSent = t["sent"] == 0 && ok != faults.end() && ok->second > 0;
    if (nothingSent)
        std::printf("NOTHING SENT, though %d connections had no fault\n", ok->second);
    const bool bad = t["hung"] || t["lost"] || t["duplicated"] || t["ackedfailed"]
        || t["packetstwice"] || t["setsresent"] || t["unreadable"] || t["queued"] || nothingSent;
    std::printf("%s\n", bad ? "FAILED" : "passed");
    std::fflush(stdout);
    return bad ? 1 : 0;
}

// Several jobs at once, each this program with its share of the messages, its own peer, seed
// and database; the sending session's own pauses, not the machine, set the pace.
int runJobs(const Options &opt, const QString &self)
{
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<QProcess>> jobs;
    for (int i = 0; i < opt.jobs; ++i) {
        const int share = opt.messages / opt.jobs + (i < opt.messages % opt.jobs ? 1 : 0);
        QStringList args { QString("--messages=%1").arg(share),
            QString("--seed=%1").arg(opt.seed * 1000 + unsigned(i)),
            QString("--fault-rate=%1").arg(opt.faultRate),
            QString("--timeout-ms=%1").arg(opt.timeoutMs), QString("--retries=%1").arg(opt.retries),
            "--jobs=1" };
        if (!opt.keep.isEmpty())
            args << QString("--keep=%1/job%2").arg(opt.keep).arg(i);
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::SeparateChannels);
        p->start(self, args);
        jobs.push_back(std::move(p));
    }
    Totals sum;
    std::map<QString, int> faults;
    bool failed = false;
    for (size_t i = 0; i < jobs.size(); ++i) {
        QProcess &p = *jobs[i];
        p.waitForFinished(-1);
        failed = failed || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0;
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            if (line.startsWith("totals:")) {
                for (const QByteArray &kv : line.mid(7).trimmed().split(' ')) {
                    const qsizetype eq = kv.indexOf('=');
                    if (eq > 0 && kv.left(eq) != "seconds")
                        sum[kv.left(eq).toStdString()] += kv.mid(eq + 1).toLongLong();
                }
            } else if (line.startsWith("faultcounts:")) {
                for (const QByteArray &kv : line.mid(12).split('|')) {
                    const qsizetype eq = kv.lastIndexOf('=');
                    if (eq > 0)
                        faults[QString::fromLatin1(kv.left(eq))] += kv.mid(eq + 1).toInt();
                }
            } else if (!line.isEmpty() && line.at(0) >= 'A' && line.at(0) <= 'Z'
                && line != "FAILED") {
                std::printf("[job %zu] %s\n", i, line.constData()); // a finding
            }
        }
        if (p.exitCode() != 0)
            std::printf("[job %zu] exit %d: %s\n", i, p.exitCode(),
                p.readAllStandardError().right(2000).constData());
    }
    sum["seconds"] = clock.elapsed() / 1000;
    const int rc = report(opt, sum, faults);
    return failed ? 1 : rc;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    for (int i = 1; i < argc; ++i) {
        QString v;
        if (soak::parseArg(argv[i], "messages", v))
            opt.messages = v.toInt();
        else if (soak::parseArg(argv[i], "seed", v))
            opt.seed = v.toUInt();
        else if (soak::parseArg(argv[i], "fault-rate", v))
            opt.faultRate = v.toDouble();
        else if (soak::parseArg(argv[i], "timeout-ms", v))
            opt.timeoutMs = v.toInt();
        else if (soak::parseArg(argv[i], "retries", v))
            opt.retries = v.toInt();
        else if (soak::parseArg(argv[i], "keep", v))
            opt.keep = v;
        else if (soak::parseArg(argv[i], "jobs", v))
            opt.jobs = qMax(1, v.toInt());
        else {
            std::fprintf(stderr,
                "usage: transport_soak [--messages=N] [--seed=S] [--fault-rate=R] "
                "[--timeout-ms=T] [--retries=K] [--jobs=J] [--keep=DIR]\n");
            return 2;
        }
    }
    if (opt.messages <= 0)
        return 2;
    if (opt.jobs > 1) {
        QCoreApplication app(argc, argv);
        return runJobs(opt, QCoreApplication::applicationFilePath());
    }

    qputenv("QT_QPA_PLATFORM", "offscreen");
    const auto home = soak::isolatedHome();
    if (!home)
        return 1;
    SetSecretServiceEnabled(false);
    QApplication app(argc, argv);
    MessageBoxSeam::install();

    QTemporaryDir data;
    const QString out = opt.keep.isEmpty() ? data.filePath("received") : opt.keep;
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    qputenv("VNO_DATADIR", FromPath(data.path()));
    if (!InitDataDirectories())
        return 1;
    auto db = std::make_unique<TVNDB>("");
    VNDB = db.get();

    // The test remailer network, as the session's packet maker reads it.
    SetMixlibEntryPoints(LinkedMixlibEntryPoints());
    if (!WriteMixCfg() || !put(data.path(), "pubring.mix", QByteArray::fromStdString(PubringText(Network())))
        || !put(data.path(), "mlist.txt", QByteArray::fromStdString(MlistText(Network())))
        || !put(data.path(), "rlist.txt", kRlist) || MixlibInit(MixDataDir()) != 0) {
        std::fprintf(stderr, "transport soak: the remailer files could not be set up\n");
        return 1;
    }

    const nettest::Certs &c = nettest::certs();
    if (!c.ok) {
        std::fprintf(stderr, "transport soak: %s\n", qPrintable(c.error));
        return 1;
    }
    vnotest::Peer peer;
    if (!nettest::startScript(peer, "faultsmtpd.py",
            { "--outdir", out, "--seed", QString::number(opt.seed), "--rate",
                QString::number(opt.faultRate), "--stall-max", "60", "--cert", c.serverPem,
                "--key", c.serverKey })) {
        std::fprintf(stderr, "transport soak: the SMTP peer did not start: %s\n",
            qPrintable(peer.output()));
        return 1;
    }
    const int port = peer.port();

    // The queue.
    std::mt19937 rng(opt.seed);
    std::vector<Queued> queued;
    std::map<int, int> byKind;
    for (int i = 0; i < opt.messages; ++i) {
        Queued q;
        q.id = i + 1;
        const unsigned r = rng() % 20;
        q.kind = r < 10 ? Kind::Plain : r < 14 ? Kind::Mix : r < 17 ? Kind::Copies : Kind::Multi;
        q.copies = q.kind == Kind::Copies ? 2 : 1;
        StringList lines = makeMessage(q, port, rng);
        TMsgManager m(&lines);
        q.key = m.MakeIndexKey();
        if (!QueueMessageWithOriginal(VNDB, q.key, lines, lines)) {
            std::fprintf(stderr, "transport soak: message %d could not be queued\n", q.id);
            return 1;
        }
        ++byKind[int(q.kind)];
        queued.push_back(q);
    }

    QWidget owner;
    QElapsedTimer clock;
    clock.start();
    int sessions = 0;
    bool hung = false;
    for (int round = 0; round <= opt.retries && !hung; ++round) {
        if (round > 0 && requeueProblems() == 0)
            break;
        // Each failure ends a session; the next one goes on with the rest.
        int guard = CountQueue(VNDB, "messages") * 3 + 10;
        while (CountQueue(VNDB, "messages") > 0 && guard-- > 0) {
            ++sessions;
            if (!runSession(&owner, c.caPem, opt.timeoutMs)) {
                hung = true;
                break;
            }
            if (sessions % 25 == 0)
                std::fprintf(stderr, "  %d sessions, %d queued, %d problems, %lld s\n", sessions,
                    CountQueue(VNDB, "messages"), CountQueue(VNDB, "problems"),
                    clock.elapsed() / 1000);
        }
    }
    const qint64 seconds = clock.elapsed() / 1000;
    peer.stop();

    // What arrived.
    Counts n;
    std::map<int, int> plainAll, plainAcked; // by soak id
    std::map<std::string, PacketSet> sets; // by message id
    std::map<QByteArray, std::pair<int, int>> packets; // hash -> (arrivals, acked)
    std::map<QString, int> faults;
    int connections = 0;
    {
        QFile f(out + "/connections.jsonl");
        if (f.open(QIODevice::ReadOnly))
            while (!f.atEnd()) {
                const QJsonObject o = QJsonDocument::fromJson(f.readLine()).object();
                ++connections;
                ++faults[o.value("kind").toString() + (o.contains("step") ? " at " + o.value("step").toString() : QString())];
            }
    }
    QFile log(out + "/deliveries.jsonl");
    if (log.open(QIODevice::ReadOnly)) {
        while (!log.atEnd()) {
            const QJsonObject o = QJsonDocument::fromJson(log.readLine()).object();
            const bool acked = o.value("acked").toBool();
            QByteArray text = vnotest::readFile(out + QString("/msg-%1.eml").arg(o.value("n").toInt()));
            if (!text.contains("-----BEGIN REMAILER MESSAGE-----")) {
                const int id = soakIdOf(text);
                if (id < 0) {
                    ++n.unreadable;
                    continue;
                }
                ++plainAll[id];
                if (acked)
                    ++plainAcked[id];
                continue;
            }
            PoolFile pf = ParsePoolFile(text.replace("\r\n", "\n").toStdString());
            if (!pf.error.empty()) {
                ++n.unreadable;
                continue;
            }
            const QByteArray hash = QCryptographicHash::hash(
                QByteArray::fromStdString(pf.packet), QCryptographicHash::Sha256);
            auto &p = packets[hash];
            ++p.first;
            if (acked)
                ++p.second;
            // Through the chain to the exit.
            std::string route;
            const HopResult hop = PeelToExit(Network(), pf.packet, route);
            if (!hop.ok || hop.type == 0) {
                ++n.unreadable;
                continue;
            }
            PacketSet &s = sets[hop.messageId];
            const int chunk = hop.type == 1 ? 1 : hop.chunkNo;
            s.chunkCount = hop.type == 1 ? 1 : hop.chunkCount;
            s.chunks[chunk].push_back({ acked, hash });
            s.bodies.emplace(chunk, hop.body);
        }
    }
    // Complete sets: the message they carry, and whether they were complete with acknowledged
    // packets alone.
    std::map<int, int> mixAll, mixAcked;
    std::map<int, int> copiesOf;
    for (const Queued &q : queued)
        copiesOf[q.id] = q.copies;
    for (auto &[mid, s] : sets) {
        bool complete = s.chunkCount > 0, ackedComplete = complete;
        for (int i = 1; i <= s.chunkCount; ++i) {
            const auto it = s.chunks.find(i);
            if (it == s.chunks.end()) {
                complete = ackedComplete = false;
                break;
            }
            bool any = false;
            for (const Arrival &a : it->second)
                any = any || a.acked;
            ackedComplete = ackedComplete && any;
        }
        if (!complete) {
            ++n.partialSets;
            continue;
        }
        std::vector<Bytes> bodies;
        for (int i = 1; i <= s.chunkCount; ++i)
            bodies.push_back(s.bodies[i]);
        Delivered d;
        std::string error;
        const int id = Reassemble(bodies, d, error) ? soakIdOf(QByteArray::fromStdString(d.userData)) : -1;
        if (id < 0) {
            ++n.unreadable;
            continue;
        }
        ++mixAll[id];
        if (ackedComplete)
            ++mixAcked[id];
        // Each chunk arrives once per copy; more distinct packets for one chunk of the same set
        // means the set went out in part and then again.
        for (auto &[chunk, arrivals] : s.chunks) {
            std::set<QByteArray> distinct;
            for (const Arrival &a : arrivals)
                distinct.insert(a.hash);
            if (int(distinct.size()) > copiesOf[id]) {
                ++n.setsResent;
                std::printf("SET RESENT: message %d, chunk %d went out %zu times\n", id, chunk,
                    distinct.size());
            }
        }
    }
    for (auto &[hash, p] : packets)
        if (p.second > 1) {
            ++n.packetsTwice;
            std::printf("PACKET TWICE: a packet arrived %d times, %d acknowledged\n", p.first, p.second);
        }

    StringList inMail, inProblems;
    ListQueue(VNDB, "messages", inMail);
    ListQueue(VNDB, "problems", inProblems);
    for (const Queued &q : queued) {
        const bool plain = q.kind == Kind::Plain;
        const int all = plain ? plainAll[q.id] : mixAll[q.id];
        const int acked = plain ? plainAcked[q.id] : mixAcked[q.id];
        const bool problem = inProblems.IndexOf(q.key) >= 0;
        const bool waiting = inMail.IndexOf(q.key) >= 0;
        if (waiting)
            ++n.leftQueued;
        else if (problem)
            ++n.failed;
        else
            ++n.delivered;
        if (!waiting && !problem && all == 0) {
            ++n.lost;
            std::printf("LOST: message %d (%s) left the queues but never arrived\n", q.id,
                kindName(q.kind));
        }
        if (acked > 1) {
            ++n.duplicated;
            std::printf("DUPLICATE: message %d (%s) arrived %d times, %d acknowledged\n", q.id,
                kindName(q.kind), all, acked);
        } else if (all > 1) {
            ++n.allowedDuplicates;
        }
        if (problem && acked > 0) {
            ++n.ackedButFailed;
            std::printf("ACKNOWLEDGED BUT FAILED: message %d (%s) is in the problem queue\n",
                q.id, kindName(q.kind));
        }
    }

    MixlibExit();
    VNDB = nullptr;
    db.reset();

    Totals T { { "messages", opt.messages }, { "plain", byKind[int(Kind::Plain)] },
        { "chain", byKind[int(Kind::Mix)] }, { "copies", byKind[int(Kind::Copies)] },
        { "multi", byKind[int(Kind::Multi)] }, { "sessions", sessions },
        { "connections", connections }, { "seconds", seconds }, { "hung", hung ? 1 : 0 },
        { "sent", n.delivered }, { "failed", n.failed }, { "queued", n.leftQueued },
        { "lost", n.lost }, { "duplicated", n.duplicated }, { "allowed", n.allowedDuplicates },
        { "ackedfailed", n.ackedButFailed }, { "packetstwice", n.packetsTwice },
        { "setsresent", n.setsResent }, { "unreadable", n.unreadable },
        { "partial", n.partialSets } };
    return report(opt, T, faults);
}
