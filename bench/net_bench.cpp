// SMTP throughput over loopback: 200 messages of 20 KB, one STARTTLS connection each, to the
// aiosmtpd test peer; the same run with swaks as the reference client.

#include "platform/net/smtpcli.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr int kMessages = 200;

struct Env {
    QTemporaryDir dir;
    QString ca, cert, key, messageFile;
    StringList header, body;
    int port = 0;
    QProcess server;
    bool ok = false;
    double vnoRate = 0, swaksRate = 0;
};

Env *env = nullptr;

bool run(const QString &program, const QStringList &args, const QString &cwd)
{
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAll().constData());
        return false;
    }
    return true;
}

bool setUp(Env &e)
{
    const QString d = e.dir.path();
    const QStringList ec { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };
    QFile ext(d + "/srv.ext");
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    ext.close();
    if (!run("openssl",
            QStringList { "req", "-x509" } + ec
                + QStringList { "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                    "/CN=bench CA" },
            d)
        || !run("openssl",
            QStringList { "req", "-new" } + ec
                + QStringList { "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost" },
            d)
        || !run("openssl",
            { "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
                "7", "-out", "srv.pem", "-days", "2", "-extfile", "srv.ext" },
            d))
        return false;
    e.ca = d + "/ca.pem";
    e.cert = d + "/srv.pem";
    e.key = d + "/srv.key";

    // A 20 KB message.
    e.header = StringList { "From: alice@bench.example", "To: bob@example.org", "Subject: bench" };
    QByteArray text = e.header.Text() + "\r\n";
    for (int i = 0; text.size() < 20 * 1024; ++i) {
        const AnsiString line = "Line " + QByteArray::number(i)
            + " of a twenty kilobyte message body, "
              "long enough to be typical.";
        e.body.Add(line);
        text += line + "\r\n";
    }
    e.messageFile = d + "/message.txt";
    QFile m(e.messageFile);
    m.open(QIODevice::WriteOnly);
    m.write(text);
    m.close();

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    e.port = probe.serverPort();
    probe.close();
    e.server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    e.server.start("/usr/bin/python3",
        { QStringLiteral(VNO_SOURCE_DIR "/tests/peers/smtpd.py"), "--port", QString::number(e.port),
            "--cert", e.cert, "--key", e.key, "--require-starttls" });
    for (int i = 0; i < 200; ++i) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, quint16(e.port));
        if (s.waitForConnected(100))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// One message over one connection: EHLO, STARTTLS, EHLO, MAIL, RCPT, DATA, QUIT.
bool sendOne(TSslContext &ctx)
{
    TSslSmtpCli cli;
    QEventLoop loop;
    bool ok = false;
    int ehlo = 0;
    cli.Host = "localhost";
    cli.Port = QByteArray::number(env->port);
    cli.SignOn = "bench.example";
    cli.FromName = "alice@bench.example";
    cli.RcptName = StringList { "bob@example.org" };
    cli.SslType = smtpTlsExplicit;
    cli.SslContext = &ctx;
    cli.OnProcessHeader = [](StringList &h) { h.AddStrings(env->header); };
    cli.OnGetData = [](int n, AnsiString &line, bool &more) {
        more = n <= env->body.Count();
        if (more)
            line = env->body[n - 1];
    };
    cli.OnRequestDone = [&](TSmtpRequest rq, int error) {
        if (error) {
            std::fprintf(stderr, "request %d failed: %d %s\n", int(rq), error,
                cli.ErrorMessage().constData());
            cli.Abort();
            loop.quit();
            return;
        }
        switch (rq) {
        case smtpConnect:
            cli.Ehlo();
            break;
        case smtpEhlo:
            if (++ehlo == 1)
                cli.StartTls();
            else
                cli.MailFrom();
            break;
        case smtpStartTls:
            cli.Ehlo();
            break;
        case smtpMailFrom:
            cli.RcptTo();
            break;
        case smtpRcptTo:
            cli.Data();
            break;
        case smtpData:
            cli.Quit();
            break;
        case smtpQuit:
            ok = true;
            loop.quit();
            break;
        default:
            break;
        }
    };
    cli.OnSessionConnected = [&](int error) {
        if (error) {
            cli.Abort();
            loop.quit();
        }
    };
    cli.Connect();
    loop.exec();
    return ok;
}

void BM_VnoSmtpStartTls(benchmark::State &state)
{
    if (!env->ok) {
        state.SkipWithError("peer not started");
        return;
    }
    TSslContext ctx;
    ctx.AddTrustedCaFile(FromPath(env->ca));
    qint64 sent = 0;
    QElapsedTimer t;
    t.start();
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            if (!sendOne(ctx)) {
                state.SkipWithError("a message failed");
                return;
            }
            ++sent;
        }
    }
    env->vnoRate = sent * 1000.0 / double(t.elapsed());
    state.counters["msgs_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}

void BM_SwaksStartTls(benchmark::State &state)
{
    if (!env->ok) {
        state.SkipWithError("peer not started");
        return;
    }
    qint64 sent = 0;
    QElapsedTimer t;
    t.start();
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            QProcess p;
            p.start("swaks",
                { "--server", "localhost", "--port", QString::number(env->port), "--tls",
                    "--tls-verify", "--tls-ca-path", env->ca, "--ehlo", "bench.example", "--from",
                    "alice@bench.example", "--to", "bob@example.org", "--data",
                    "@" + env->messageFile, "--silent", "3" });
            if (!p.waitForFinished(60000) || p.exitCode() != 0) {
                state.SkipWithError("swaks failed");
                return;
            }
            ++sent;
        }
    }
    env->swaksRate = sent * 1000.0 / double(t.elapsed());
    state.counters["msgs_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_VnoSmtpStartTls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwaksStartTls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Env e;
    env = &e;
    e.ok = setUp(e);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (e.vnoRate > 0 && e.swaksRate > 0)
        std::printf("vno %.1f msgs/s, swaks %.1f msgs/s, ratio vno/swaks %.2f\n", e.vnoRate,
            e.swaksRate, e.vnoRate / e.swaksRate);
    e.server.terminate();
    e.server.waitForFinished(3000);
    return 0;
}
