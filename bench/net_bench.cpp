// SMTP throughput over loopback: 200 messages of 20 KB, one STARTTLS connection each, to the
// aiosmtpd test peer (after one untimed message per client); the same run with a bare OpenSSL
// client in this process (the same dialogue, one SSL_CTX, blocking sockets) and with swaks as
// reference clients. The rates and
// the client CPU time per message (this process's, so the peer's share is not counted) close
// the output.

#include "platform/net/smtpcli.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Compares three SMTP clients against one local server process. main fills an Env through setUp,
// which makes the certificates, the message and the running peer, and then publishes it through
// the global env, because benchmark functions receive nothing but their State. The benchmarks take
// the port, the CA and the message from it and write their rates back, so setUp has to run before
// them. The event-driven client is wrapped in an event loop by sendOne, while BareClient walks the
// same dialogue with blocking calls. main prints the ratios last, from whichever rates were filled
// in.
constexpr int kMessages = 200;

// Shared by main and the benchmarks. Members are destroyed in reverse order, so the server process
// goes before dir, whose removal deletes the certificate and key files the server was started
// with.
struct Env {
    QTemporaryDir dir;
    QString ca, cert, key, messageFile;
    StringList header, body;
    int port = 0;
    QProcess server;
    bool ok = false;
    // A rate stays 0 when its benchmark was skipped, failed or filtered out; main tests for that
    // before dividing.
    double vnoRate = 0, swaksRate = 0, bareRate = 0;
    double vnoCpuMs = 0, bareCpuMs = 0; // per message
};

// User plus system time in milliseconds: 1 s and 500000 us give 1000 + 500 = 1500. RUSAGE_SELF
// leaves out child processes, so the server and swaks add nothing. Callers subtract two readings.
double cpuMs()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3
        + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

Env *env = nullptr;

// Runs a program to its end in cwd and accepts nothing but exit code 0 within 120 s. The channels
// are merged so that the text printed on failure includes what the program wrote to stderr.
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
    // -nodes leaves the private keys unencrypted, so neither openssl nor the peer has to ask for a
    // passphrase.
    const QStringList ec { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };
    // Both in-process clients connect as "localhost" and check the certificate, so that name has
    // to be among its subject alternative names.
    QFile ext(d + "/srv.ext");
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    // QFile buffers its writes; the file must be closed before the openssl process reads it.
    ext.close();
    // The order matters, and || stops at the first failure: the CA key and certificate come first,
    // then the server's key and request, and the last step signs that request with the CA. The
    // file names are relative, so all of them land in d.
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

    // The peer binds a port of its own and names it on its first line ("port N").
    e.server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    e.server.start("/usr/bin/python3",
        { QStringLiteral(VNO_SOURCE_DIR "/tests/peers/smtpd.py"), "--port", "0", "--cert", e.cert,
            "--key", e.key, "--require-starttls" });
    QElapsedTimer waited;
    waited.start();
    // Waits in slices of 100 ms for a complete line, for 20 s at most, and stops early if the peer
    // exits, for instance because Python lacks a module.
    while (!e.server.canReadLine() && waited.elapsed() < 20000
        && e.server.state() != QProcess::NotRunning)
        e.server.waitForReadyRead(100);
    const QByteArray line = e.server.readLine().trimmed();
    if (!line.startsWith("port "))
        return false;
    // "port 40123" gives 40123. Text that is no number gives 0, which the next line turns into a
    // failed set-up.
    e.port = line.mid(5).toInt();
    return e.port > 0;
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
    // n is taken as counting from 1: n = 1 yields body[0], and n = Count() + 1 clears more, which
    // ends the message.
    cli.OnGetData = [](int n, AnsiString &line, bool &more) {
        more = n <= env->body.Count();
        if (more)
            line = env->body[n - 1];
    };
    // Drives the dialogue: the completion of one request starts the next, so no two overlap. An
    // error aborts the session and leaves the loop with ok still false.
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
            // EHLO completes twice. The first time leads to STARTTLS; the second, inside TLS,
            // leads to MAIL. The repeat is needed because SMTP discards what was learnt before the
            // handshake.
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
            // Set nowhere else, so sendOne returns true only if the whole dialogue, QUIT included,
            // went through.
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
    // The handlers run from here and refer to this function's locals, which stay alive until one
    // of them quits the loop.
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
    // The peer's certificate is signed by the CA made in setUp, which no system store knows.
    ctx.AddTrustedCaFile(FromPath(env->ca));
    // One message first, untimed: loading the TLS plugin is no part of a message's cost.
    if (!sendOne(ctx)) {
        state.SkipWithError("a message failed");
        return;
    }
    qint64 sent = 0;
    QElapsedTimer t;
    t.start();
    const double cpu0 = cpuMs();
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            if (!sendOne(ctx)) {
                state.SkipWithError("a message failed");
                return;
            }
            ++sent;
        }
    }
    // With one iteration sent is 200, so 400 ms of CPU time gives 2 ms per message. Likewise 200
    // messages in 500 ms of wall time give a rate of 400 per second.
    env->vnoCpuMs = (cpuMs() - cpu0) / double(sent);
    env->vnoRate = sent * 1000.0 / double(t.elapsed());
    state.counters["msgs_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_msg"] = env->vnoCpuMs;
}

// The bare client: one connection and the dialogue above through OpenSSL directly.
class BareClient {
public:
    explicit BareClient(SSL_CTX *ctx)
        : m_ctx(ctx)
    {
    }
    // SSL_shutdown still writes its closing alert to the socket, so the descriptor is closed last.
    // SSL_set_fd does not hand over ownership, hence the separate close.
    ~BareClient()
    {
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Meant for one call per object, since it opens the socket that the destructor closes. The &&
    // and || chains stop at the first unexpected reply code.
    bool send(const QByteArray &message)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(env->port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || reply() != 220
            || command("EHLO bench.example") != 250 || command("STARTTLS") != 220)
            return false;
        // From here on write and reply go through TLS, because they test m_ssl.
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        SSL_set_tlsext_host_name(m_ssl, "localhost");
        // The previous call just names the host to the server; this one makes the handshake check
        // the certificate against it.
        SSL_set1_host(m_ssl, "localhost");
        if (SSL_connect(m_ssl) != 1)
            return false;
        // The message ends in CRLF, so the added dot stands on a line of its own and ends DATA. No
        // line of the message starts with a dot, so none needs doubling.
        return command("EHLO bench.example") == 250
            && command("MAIL FROM:<alice@bench.example>") == 250
            && command("RCPT TO:<bob@example.org>") == 250 && command("DATA") == 354
            && write(message + ".\r\n") && reply() == 250 && command("QUIT") == 221;
    }

private:
    bool write(const QByteArray &data)
    {
        const int n = m_ssl ? SSL_write(m_ssl, data.constData(), int(data.size()))
                            : int(::send(m_fd, data.constData(), size_t(data.size()), 0));
        return n == data.size();
    }
    // -1 equals no SMTP code, so a failed write fails the caller's comparison just as a wrong
    // reply does.
    int command(const QByteArray &line) { return write(line + "\r\n") ? reply() : -1; }
    // Returns the code of the next complete reply, or -1 if the connection ends or fails first. In
    // "250-localhost", "250 HELP" the dash marks a continuation and is passed over; the space in
    // the second line ends the reply and yields 250. Bytes after it stay in m_pending for the next
    // call; an incomplete reply is scanned again from its start once more data has arrived.
    int reply()
    {
        for (;;) {
            qsizetype start = 0, nl;
            while ((nl = m_pending.indexOf("\r\n", start)) >= 0) {
                const QByteArray line = m_pending.mid(start, nl - start);
                start = nl + 2;
                if (line.size() == 3 || (line.size() > 3 && line[3] == ' ')) {
                    m_pending.remove(0, start);
                    return line.left(3).toInt();
                }
            }
            char buf[4096];
            const int n = m_ssl ? SSL_read(m_ssl, buf, sizeof buf)
                                : int(::recv(m_fd, buf, sizeof buf, 0));
            if (n <= 0)
                return -1;
            m_pending.append(buf, n);
        }
    }

    SSL_CTX *m_ctx;
    SSL *m_ssl = nullptr;
    int m_fd = -1;
    QByteArray m_pending;
};

void BM_BareOpenSslStartTls(benchmark::State &state)
{
    if (!env->ok) {
        state.SkipWithError("peer not started");
        return;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Without this an OpenSSL client completes the handshake even with a certificate it cannot
    // verify, and the run would do less than the vno one.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx, env->ca.toLocal8Bit().constData(), nullptr);
    QFile f(env->messageFile);
    f.open(QIODevice::ReadOnly);
    const QByteArray message = f.readAll();
    // One message first, untimed, as for vno.
    if (!BareClient(ctx).send(message)) {
        state.SkipWithError("a message failed");
        SSL_CTX_free(ctx);
        return;
    }
    qint64 sent = 0;
    QElapsedTimer t;
    t.start();
    const double cpu0 = cpuMs();
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            BareClient c(ctx);
            if (!c.send(message)) {
                state.SkipWithError("a message failed");
                SSL_CTX_free(ctx);
                return;
            }
            ++sent;
        }
    }
    env->bareCpuMs = (cpuMs() - cpu0) / double(sent);
    env->bareRate = sent * 1000.0 / double(t.elapsed());
    state.counters["msgs_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_msg"] = env->bareCpuMs;
    SSL_CTX_free(ctx);
}

// Starts a new swaks process per message, so the rate includes program start-up. No CPU figure is
// kept, as cpuMs would not see the child's time.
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

// One iteration already sends kMessages messages. UseRealTime makes the rate counters divide by
// wall time; much of the work happens in other processes, and CPU time here would miss it.
BENCHMARK(BM_VnoSmtpStartTls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareOpenSslStartTls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwaksStartTls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // Must exist before setUp and the benchmarks use QProcess and event loops.
    QCoreApplication app(argc, argv);
    Env e;
    env = &e;
    // A failed set-up does not end the program: the benchmarks see ok as false and report
    // themselves skipped.
    e.ok = setUp(e);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The CPU ratio is turned round so that in both ratios a value above 1 favours vno: rates of
    // 400 and 800 give 0.50, and 2 ms against 1 ms of CPU also gives 0.50.
    if (e.vnoRate > 0 && e.bareRate > 0)
        std::printf("vno %.1f msgs/s (%.2f ms CPU each), bare OpenSSL %.1f msgs/s (%.2f ms CPU "
                    "each), ratio vno/bare %.2f (CPU bare/vno %.2f)\n",
            e.vnoRate, e.vnoCpuMs, e.bareRate, e.bareCpuMs, e.vnoRate / e.bareRate,
            e.bareCpuMs / e.vnoCpuMs);
    if (e.vnoRate > 0 && e.swaksRate > 0)
        std::printf("vno %.1f msgs/s, swaks %.1f msgs/s, ratio vno/swaks %.2f\n", e.vnoRate,
            e.swaksRate, e.vnoRate / e.swaksRate);
    e.server.terminate();
    e.server.waitForFinished(3000);
    return 0;
}
