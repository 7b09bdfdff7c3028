// The SMTP client against real peers on 127.0.0.1: aiosmtpd (STARTTLS, implicit TLS, AUTH
// LOGIN), microsocks and a SOCKS 4/4a/5 proxy of our own.

#include "netpeers.h"
#include "platform/net/smtpcli.h"
#include "platform/net/wsocket.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimeZone>
#include <QTimer>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include <openssl/ssl.h>

using namespace vnonet;

namespace {

// Drives the client through the dialogue as the sending session does and records the one
// outcome of the attempt.
struct Driver {
    TSslSmtpCli cli;
    StringList header;
    StringList body;
    // What OnRcptToError answers for a refused recipient. The default ends the attempt; a test
    // sets srteIgnore to go on with the remaining recipients.
    TSmtpRcptToErrorAction rcptAction = srteAbort;
    QList<AnsiString> displayLines;
    QList<int> rcptErrors;
    // Tells the EHLO before STARTTLS from the one after it. The dialogue starts TLS at the first
    // one, so a test that reuses a Driver for another attempt must set this back to 0.
    int ehloCount = 0;
    // Counts success and failure alike. A finished attempt must leave 1 here, and an attempt
    // aborted by the test itself 0.
    int outcomes = 0;
    int sessionClosed = 0;
    bool sent = false;
    TSmtpRequest failedRequest = smtpNoRequest;
    int error = 0;
    QEventLoop loop;

    // Wires the client so that each finished request starts the next: connect, EHLO, STARTTLS with
    // a second EHLO, AUTH, MAIL FROM, RCPT TO, DATA, QUIT. The handlers capture this, so a Driver
    // stays where it was built. Tests change single steps by replacing a handler afterwards.
    Driver()
    {
        cli.OnDisplay = [this](const AnsiString &t) { displayLines.append(t); };
        // Switches to STARTTLS as soon as a reply line offers it, in both forms: 250- for a line
        // in the middle, 250 with a blank for the last. This must come before the done event of
        // the EHLO, which reads SslType. Tests that want clear text set this handler to nullptr.
        cli.OnResponse = [this](const AnsiString &r) {
            if (r.startsWith("250-STARTTLS") || r.startsWith("250 STARTTLS"))
                cli.SslType = smtpTlsExplicit;
        };
        cli.OnProcessHeader = [this](StringList &h) { h.AddStrings(header); };
        // Lines are asked for by a number starting at 1. With a body of one line, n = 1 gives
        // body[0] and n = 2 sets more to false, which ends the message.
        cli.OnGetData = [this](int n, AnsiString &line, bool &more) {
            more = n <= body.Count();
            line = more ? body[n - 1] : AnsiString();
        };
        cli.OnRcptToError = [this](int code, int, TSmtpRcptToErrorAction &action) {
            rcptErrors.append(code);
            action = rcptAction;
        };
        // A failed connection is reported here and would be reported again as the done event of
        // smtpConnect. The abort inside fail() stops the client after the first report, which
        // keeps it at one outcome.
        cli.OnSessionConnected = [this](int e) {
            if (e)
                fail(smtpConnect, e);
        };
        // A close without an error is normal after QUIT or an abort and is no outcome; one with an
        // error counts as a failure that belongs to no particular request.
        cli.OnSessionClosed = [this](int e) {
            ++sessionClosed;
            if (e)
                fail(smtpNoRequest, e);
        };
        cli.OnRequestDone = [this](TSmtpRequest rq, int e) {
            if (e) {
                fail(rq, e);
                return;
            }
            switch (rq) {
            case smtpConnect:
                cli.Ehlo();
                break;
            case smtpEhlo:
                ++ehloCount;
                // The count of 1 matters: SslType is still smtpTlsExplicit at the second EHLO, and
                // without it the Driver would ask for STARTTLS again, inside TLS.
                if (cli.SslType == smtpTlsExplicit && ehloCount == 1)
                    cli.StartTls();
                else if (cli.AuthType == smtpAuthLogin)
                    cli.Auth();
                else
                    cli.MailFrom();
                break;
            case smtpStartTls:
                // What the server announced before TLS does not count afterwards, so the client
                // introduces itself again on the encrypted link before it logs in or sends.
                cli.Ehlo();
                break;
            case smtpAuth:
                cli.MailFrom();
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
            // Success is counted at the reply to QUIT, not at the end of the data, so a test with
            // sent set has seen the whole dialogue through.
            case smtpQuit:
                sent = true;
                ++outcomes;
                loop.quit();
                break;
            default:
                break;
            }
        };
    }

    // Stores the failure first, then aborts, so that nothing further comes from this attempt and
    // the client can be connected again. If a second failure did get through, it would overwrite
    // these fields and raise outcomes to 2.
    void fail(TSmtpRequest rq, int e)
    {
        failedRequest = rq;
        error = e;
        ++outcomes;
        cli.Abort();
        loop.quit();
    }

    // Runs one attempt; returns when it has its outcome (or a guard of a minute passed, which
    // only keeps a broken client from hanging the suite).
    void run(int port, const AnsiString &host = "localhost")
    {
        cli.Host = host;
        cli.Port = QByteArray::number(port);
        cli.Connect();
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        // Let anything still queued arrive, so that a second outcome would be seen.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    // Joins the lines shown by OnDisplay. The client marks what it sends with "> " and what it
    // receives with "< ", which the tests use to tell whether a command went out.
    AnsiString transcript() const
    {
        AnsiString t;
        for (const AnsiString &l : displayLines)
            t += l + "\n";
        return t;
    }
};

// Gives each test its own output directory and TLS context; the SMTP server is not started here,
// because nearly each test needs it with other options.
class SmtpTest : public ::testing::Test {
protected:
    // The checks are fatal, so a test body does not run without certificates. The counter gives
    // each test a new directory, which is why msg-1 can be taken as the first message of that
    // test.
    void SetUp() override
    {
        const nettest::Certs &c = nettest::certs();
        ASSERT_TRUE(c.ok) << c.error.toStdString();
        ctx.AddTrustedCaFile(FromPath(c.caPem));
        outDir = nettest::scratchDir() + "/mail-" + QString::number(++counter);
        QDir().mkpath(outDir);
    }

    // An empty cert or key means the good one for localhost. Sets port as well as starting the
    // server, so run(port) must come after it, and a running server has to be stopped before this
    // is called again.
    bool startSmtp(const QStringList &extra, const QString &cert = {}, const QString &key = {})
    {
        const nettest::Certs &c = nettest::certs();
        QStringList args { "--outdir", outDir, "--cert", cert.isEmpty() ? c.serverPem : cert,
            "--key", key.isEmpty() ? c.serverKey : key };
        const bool ok = nettest::startScript(smtp, "smtpd.py", args + extra);
        port = smtp.port();
        return ok;
    }

    // Messages are numbered from 1 in the order the server stored them; message() reads the text
    // as received and envelope() the session data kept beside it.
    QByteArray message(int n = 1) const
    {
        return vnotest::readFile(outDir + QString("/msg-%1.eml").arg(n));
    }
    // Text that is not valid JSON gives an empty object, in which a missing flag reads as false
    // and a missing string as empty, so the checks fail instead of crashing.
    QJsonObject envelope(int n = 1) const
    {
        return QJsonDocument::fromJson(vnotest::readFile(outDir + QString("/msg-%1.json").arg(n)))
            .object();
    }
    bool anyMessage() const { return QFile::exists(outDir + "/msg-1.eml"); }

    // The common settings of a valid attempt, with the test CA trusted. Anything a test wants
    // different has to be set after this call, as it replaces the recipients, header and body.
    void prepare(Driver &d)
    {
        d.cli.SslContext = &ctx;
        d.cli.SignOn = "sender.example";
        d.cli.FromName = "alice@sender.example";
        d.cli.RcptName = StringList { "bob@example.org" };
        d.header
            = StringList { "From: alice@sender.example", "To: bob@example.org", "Subject: test" };
        d.body = StringList { "Hello." };
    }

    // Static, so that the directory numbers go on rising over all tests of the program, including
    // those of the derived SOCKS fixture.
    static inline int counter = 0;
    TSslContext ctx;
    QString outDir;
    int port = 0; // the SMTP peer's
    vnotest::Peer smtp;
};

TEST_F(SmtpTest, StartTlsAuthLoginDeliversTheMessageByteForByte)
{
    ASSERT_TRUE(startSmtp({ "--require-starttls", "--auth", "user1:s3cret-pw" }));
    Driver d;
    prepare(d);
    d.cli.AuthType = smtpAuthLogin;
    d.cli.Username = "user1";
    d.cli.Password = "s3cret-pw";
    d.cli.RcptName = StringList { "bob@example.org", "hidden@example.net" }; // the second a Bcc
    // Each line is a hard case for the data phase: a lone dot would end the message, a leading dot
    // needs doubling, and the fourth holds bare line feeds that must become three proper lines.
    d.body
        = StringList { "first line", ".", ".leading dot", "bare\nline feeds\ninside", "", "last" };
    d.run(port);

    ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData() << "\n"
                        << d.transcript().constData();
    EXPECT_EQ(d.outcomes, 1);
    EXPECT_EQ(d.ehloCount, 2);
    // The server has removed the doubled dots again, so a lone dot and .leading dot arrive as they
    // were written. The header is closed by one empty line, and the bare line feeds have become CR
    // LF.
    EXPECT_EQ(message(),
        QByteArray("From: alice@sender.example\r\nTo: bob@example.org\r\nSubject: test\r\n"
                   "\r\nfirst line\r\n.\r\n.leading dot\r\nbare\r\nline feeds\r\ninside\r\n"
                   "\r\nlast\r\n"));
    const QJsonObject env = envelope();
    EXPECT_EQ(env["mail_from"].toString(), "alice@sender.example");
    EXPECT_EQ(env["rcpt_tos"].toArray().size(), 2);
    // The hidden recipient is named in the envelope while the header compared above mentions just
    // bob: that is what makes it a blind copy.
    EXPECT_EQ(env["rcpt_tos"].toArray()[1].toString(), "hidden@example.net");
    EXPECT_TRUE(env["tls"].toBool());
    EXPECT_EQ(env["auth"].toString(), "user1");
    EXPECT_EQ(env["ehlo"].toString(), "sender.example");
    // Neither the password nor its encoding reaches the transcript.
    EXPECT_FALSE(d.transcript().contains("s3cret-pw"));
    // AUTH LOGIN sends user name and password each as base64, which anyone can turn back, so the
    // encoded forms must be kept out of the transcript as well.
    EXPECT_FALSE(d.transcript().contains(QByteArray("s3cret-pw").toBase64()));
    EXPECT_FALSE(d.transcript().contains(QByteArray("user1").toBase64()));
}

TEST_F(SmtpTest, ImplicitTlsFromTheFirstByte)
{
    ASSERT_TRUE(startSmtp({ "--implicit" }));
    Driver d;
    prepare(d);
    // With implicit TLS the handshake is part of connecting: it runs before the greeting, and no
    // STARTTLS is needed.
    d.cli.SslType = smtpTlsImplicit;
    d.run(port);
    ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData();
    EXPECT_EQ(d.outcomes, 1);
    EXPECT_TRUE(envelope()["tls"].toBool());
}

TEST_F(SmtpTest, ClientCertificateIsPresented)
{
    const nettest::Certs &c = nettest::certs();
    ASSERT_TRUE(startSmtp({ "--client-ca", c.caPem }));
    TSslContext withCert;
    withCert.AddTrustedCaFile(FromPath(c.caPem));
    withCert.SslCertFile = FromPath(c.clientPem);
    for (bool implicit : { false, true }) {
        SCOPED_TRACE(implicit ? "implicit" : "STARTTLS");
        if (implicit) {
            // The two modes need differently started servers, so the first is stopped before the
            // second takes its place in the same Peer.
            smtp.stop();
            ASSERT_TRUE(startSmtp({ "--client-ca", c.caPem, "--implicit" }));
        }
        Driver d;
        prepare(d);
        d.cli.SslContext = &withCert;
        d.cli.SslType = implicit ? smtpTlsImplicit : smtpTlsExplicit;
        d.run(port);
        ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData();
        EXPECT_EQ(envelope()["client"].toString(), "vno-client");
        // Both passes read msg-1.json. Without removing it, the second pass could read the name
        // left there by the first.
        QFile::remove(outDir + "/msg-1.json");
    }
    // An Ed25519 key, which Qt has no class for, is presented too.
    {
        smtp.stop();
        // The Ed25519 certificate is self-signed, so the server is given that certificate itself
        // as its CA. The client in turn still needs the test CA to accept the server.
        ASSERT_TRUE(startSmtp({ "--client-ca", c.clientEdCert, "--implicit" }));
        TSslContext withEd;
        withEd.AddTrustedCaFile(FromPath(c.caPem));
        withEd.SslCertFile = FromPath(c.clientEdPem);
        Driver d;
        prepare(d);
        d.cli.SslContext = &withEd;
        d.cli.SslType = smtpTlsImplicit;
        d.run(port);
        ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData();
        EXPECT_EQ(envelope()["client"].toString(), "vno-client-ed");
    }
    // A certificate file that cannot be used fails the connection like any TLS failure.
    TSslContext broken;
    broken.SslCertFile = FromPath(c.caPem); // a certificate without its key
    Driver d;
    prepare(d);
    d.cli.SslContext = &broken;
    d.cli.SslType = smtpTlsImplicit;
    d.run(port);
    EXPECT_EQ(d.outcomes, 1);
    // The unusable file shows up while connecting because TLS is implicit here, and errTlsSetup
    // tells it apart from a server whose certificate was refused.
    EXPECT_EQ(d.failedRequest, smtpConnect);
    EXPECT_EQ(d.error, errTlsSetup);
}

TEST_F(SmtpTest, StartTlsIsNeverStartedInsideTls)
{
    ASSERT_TRUE(startSmtp({ "--implicit" }));
    Driver d;
    prepare(d);
    d.cli.SslType = smtpTlsImplicit;
    // As if the server had offered STARTTLS: the session then asks for it.
    d.cli.OnResponse = [&d](const AnsiString &r) {
        // Sets the flag on any 250 line, even though the link is already encrypted, so the Driver
        // calls StartTls after its first EHLO.
        if (r.startsWith("250"))
            d.cli.SslType = smtpTlsExplicit;
    };
    d.run(port);
    ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData();
    // The client reports the needless StartTls as done without sending the command, so the
    // dialogue simply goes on with a second EHLO.
    EXPECT_EQ(d.ehloCount, 2);
    EXPECT_FALSE(d.transcript().contains("> STARTTLS"));
    EXPECT_TRUE(envelope()["tls"].toBool());
}

TEST_F(SmtpTest, CertificateFailuresEndTheAttempt)
{
    const nettest::Certs &c = nettest::certs();
    struct Case {
        const char *name;
        QString cert, key;
        bool implicit;
        bool trustTestCa;
        const char *reason; // OpenSSL's verify result, as the message gives it
    };
    // Each case breaks one thing and leaves the rest right: the signing CA, the host name, or the
    // trust on the client's side. The reason text then shows which check refused the server.
    const Case cases[] = {
        { "untrusted CA, STARTTLS", c.wrongCaPem, c.wrongCaKey, false, true,
            "unable to get local issuer certificate" },
        { "other host name, implicit", c.wrongHostPem, c.wrongHostKey, true, true,
            "hostname mismatch" },
        { "test CA not trusted", c.serverPem, c.serverKey, true, false,
            "unable to get local issuer certificate" },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(
            startSmtp(k.implicit ? QStringList { "--implicit" } : QStringList {}, k.cert, k.key));
        TSslContext plain;
        Driver d;
        prepare(d);
        // A context without the test CA, so that a correct certificate for localhost fails for
        // lack of trust alone.
        if (!k.trustTestCa)
            d.cli.SslContext = &plain;
        d.cli.SslType = k.implicit ? smtpTlsImplicit : smtpTlsExplicit;
        d.run(port);
        EXPECT_FALSE(d.sent);
        EXPECT_EQ(d.outcomes, 1);
        EXPECT_EQ(d.error, errTls);
        // The same refusal belongs to a different request depending on when the handshake runs:
        // during the connection with implicit TLS, or after the STARTTLS command.
        EXPECT_EQ(d.failedRequest, k.implicit ? smtpConnect : smtpStartTls);
        EXPECT_EQ(
            d.cli.ErrorMessage(), "TLS handshake with localhost failed: " + AnsiString(k.reason));
        EXPECT_FALSE(anyMessage());
        smtp.stop();
    }
}

// One OpenSSL context serves every connection of a TLS context; a changed setting gives a new
// one. The host is checked as a name (and sent to the server) or as an address (and not sent).
TEST_F(SmtpTest, ConnectionsShareOneTlsContextAndCheckTheHostAsNameOrAddress)
{
    const nettest::Certs &c = nettest::certs();
    ASSERT_TRUE(startSmtp({ "--require-starttls" }));
    AnsiString error;
    // A pointer borrowed from ctx: the test takes a reference of its own just below and gives it
    // back with SSL_CTX_free at the end.
    SSL_CTX *shared = ctx.ClientContext(error);
    ASSERT_TRUE(shared) << error.constData();
    SSL_CTX_up_ref(shared); // so that a new context can never take its address
    struct Case {
        const char *name;
        AnsiString host;
        QJsonValue sni;
    };
    const Case cases[] = {
        { "by name", "localhost", QJsonValue("localhost") },
        { "by name, again", "localhost", QJsonValue("localhost") },
        { "by address", "127.0.0.1", QJsonValue(QJsonValue::Null) },
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Driver d;
        prepare(d);
        d.run(port, k.host);
        ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData();
        // The server stays up for all three cases, so its message numbers go on: 1, 2 and 3.
        const QJsonObject env = envelope(++n);
        EXPECT_TRUE(env["tls"].toBool());
        EXPECT_EQ(env["sni"], k.sni);
        EXPECT_TRUE(d.transcript().contains("TLS connection established: TLSv1."));
    }
    // Asking again with unchanged settings must hand back the same context; building one for each
    // connection would load the certificates anew every time.
    EXPECT_EQ(ctx.ClientContext(error), shared);
    EXPECT_EQ(SSL_CTX_sess_connect(shared), 3); // every handshake ran on it
    // Nothing of one connection is kept for the next.
    EXPECT_EQ(SSL_CTX_sess_number(shared), 0);
    // No sessions are stored and none were resumed, so each connection made a full handshake with
    // its own certificate check.
    EXPECT_EQ(SSL_CTX_sess_hits(shared), 0);

    // A changed setting: the next connection runs on a new context.
    ctx.CipherList = "ECDHE+AESGCM";
    {
        Driver d;
        prepare(d);
        d.run(port);
        ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData();
    }
    SSL_CTX *rebuilt = ctx.ClientContext(error);
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt, shared);
    // The new context has run the one handshake since the change, and the old one still stands at
    // 3, so no connection was made on the outdated settings.
    EXPECT_EQ(SSL_CTX_sess_connect(rebuilt), 1);
    EXPECT_EQ(SSL_CTX_sess_connect(shared), 3);
    // Gives back the reference taken above. The pointer must not be used after this, since ctx has
    // already moved on to another context.
    SSL_CTX_free(shared);

    // An address the certificate does not name is refused like a wrong name.
    smtp.stop();
    ASSERT_TRUE(startSmtp({ "--implicit" }, c.wrongHostPem, c.wrongHostKey));
    Driver d;
    prepare(d);
    d.cli.SslType = smtpTlsImplicit;
    d.run(port, "127.0.0.1");
    EXPECT_EQ(d.outcomes, 1);
    EXPECT_EQ(d.error, errTls);
    EXPECT_EQ(d.cli.ErrorMessage(), "TLS handshake with 127.0.0.1 failed: IP address mismatch");
}

// A message of a few megabytes through TLS: it arrives whole, and what waits in the link never
// grows past the write-ahead bound (plus the line being added); an abort in the middle of it
// ends everything at once.
TEST_F(SmtpTest, LargeMessageThroughTlsKeepsTheWriteAheadBound)
{
    ASSERT_TRUE(startSmtp({ "--require-starttls" }));
    // 998 characters plus CR LF make 1000 bytes on the wire, the longest line mail allows. As it
    // does not begin with a dot, no stuffing changes the sizes computed below.
    const AnsiString line(998, 'x');
    // 4,194,304 / 1000 gives 4194 whole lines, that is 4,194,000 bytes of body.
    const int lines = 4 * 1024 * 1024 / 1000;
    for (bool abortHalfway : { false, true }) {
        SCOPED_TRACE(abortHalfway ? "aborted halfway" : "whole");
        ASSERT_FALSE(anyMessage());
        Driver d;
        prepare(d);
        qint64 mostQueued = 0;
        int afterAbort = 0;
        bool aborted = false;
        d.cli.OnGetData = [&](int n, AnsiString &out, bool &more) {
            if (aborted) {
                ++afterAbort;
                return;
            }
            mostQueued = qMax(mostQueued, d.cli.BytesToWrite());
            if (abortHalfway && n == lines / 2) {
                aborted = true;
                d.cli.Abort();
                // After an abort no done event follows, so nothing else would end the wait before
                // the guard timer.
                d.loop.quit();
                return;
            }
            more = n <= lines;
            out = more ? line : AnsiString();
        };
        qint64 reported = 0;
        // Gives the number of message bytes handed over so far. It is a second place to measure,
        // since the queue is at its fullest right after a batch was written.
        d.cli.OnMessageDataSent = [&](qint64 bytes) {
            reported = bytes;
            mostQueued = qMax(mostQueued, d.cli.BytesToWrite()); // a batch just handed over
        };
        d.run(port);
        // The bound counts what TLS sends: the plain text and each record's few bytes of its
        // own (under 1 %).
        EXPECT_LE(mostQueued, TSslSmtpCli::WriteAhead * 101 / 100 + line.size() + 2);
        // Without this the upper bound would prove little: a client that queued next to nothing,
        // or a measurement that missed the full queue, would pass it too.
        EXPECT_GT(mostQueued, TSslSmtpCli::WriteAhead / 2); // the bound was reached
        if (abortHalfway) {
            EXPECT_EQ(afterAbort, 0);
            EXPECT_EQ(d.outcomes, 0);
            // The server was connected, so the abort must report the close, and exactly once,
            // although no request is reported done.
            EXPECT_EQ(d.sessionClosed, 1);
            EXPECT_FALSE(d.cli.Connected());
            EXPECT_FALSE(anyMessage());
            continue;
        }
        ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData();
        const QByteArray got = message();
        const QByteArray head
            = "From: alice@sender.example\r\nTo: bob@example.org\r\nSubject: test\r\n\r\n";
        // The header block is 66 bytes, so the whole message must be 66 + 4194 x 1000 = 4,194,066
        // bytes. The size is checked first so that a failure does not print megabytes of text.
        ASSERT_EQ(got.size(), head.size() + qsizetype(lines) * (line.size() + 2));
        EXPECT_TRUE(got.startsWith(head + line + "\r\n"));
        EXPECT_TRUE(got.endsWith(line + "\r\n"));
        // The client's count includes the closing dot with its CR LF, three bytes the server does
        // not store: 4,194,069 in all.
        EXPECT_EQ(reported, got.size() + 3); // and the final dot line
        // The next pass starts by requiring an empty directory, and its own check that nothing
        // arrived depends on this file being gone.
        QFile::remove(outDir + "/msg-1.eml");
        QFile::remove(outDir + "/msg-1.json");
    }
}

// A TLS server of our own for odd handshakes: it takes the connection and, once the client's
// first TLS bytes arrived, does what the case says.
class HandshakeServer {
public:
    enum Action { Silent, Garbage, Close };
    // Listens on port 0, so the system picks a free one, which port() reports. The sockets belong
    // to m_server, and the handlers run from the event loop of the test that waits for the client.
    explicit HandshakeServer(Action action)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this, action] {
            QTcpSocket *s = m_server.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, [this, s, action] {
                // Collects what the client sent for the check on its first bytes. The callback
                // after it may run more than once if the hello comes in pieces, so it has to cope
                // with repeated calls.
                received += s->readAll();
                if (OnClientHello)
                    OnClientHello();
                if (action == Garbage)
                    s->write("HTTP/1.0 400 Bad Request\r\n\r\n");
                else if (action == Close)
                    s->disconnectFromHost();
            });
        });
    }
    int port() const { return m_server.serverPort(); }
    QByteArray received;
    std::function<void()> OnClientHello;

private:
    // Declared last and therefore destroyed first: its sockets and their handlers are gone before
    // received and OnClientHello, which those handlers use.
    QTcpServer m_server;
};

TEST(SmtpTlsHandshake, ServerThatBreaksOffTheHandshakeEndsTheAttemptOnce)
{
    struct Case {
        const char *name;
        HandshakeServer::Action action;
        int error;
        const char *message;
    };
    // Both servers stop the handshake, but a wrong answer is a TLS failure while a close counts as
    // a lost connection. For the first just the start of the message is compared, as OpenSSL's own
    // words follow.
    const Case cases[] = {
        { "no TLS from the server", HandshakeServer::Garbage, errTls,
            "TLS handshake with 127.0.0.1 failed: " },
        { "closed inside the handshake", HandshakeServer::Close, WSAECONNABORTED,
            "TLS handshake with 127.0.0.1 cut off: the server closed the connection" },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        HandshakeServer server(k.action);
        Driver d;
        // No names or recipients are set, because the attempt ends in the handshake, before the
        // first SMTP line.
        d.cli.SslType = smtpTlsImplicit;
        d.run(server.port(), "127.0.0.1");
        EXPECT_EQ(d.outcomes, 1);
        EXPECT_EQ(d.failedRequest, smtpConnect);
        EXPECT_EQ(d.error, k.error) << d.cli.ErrorMessage().constData();
        EXPECT_TRUE(d.cli.ErrorMessage().startsWith(k.message)) << d.cli.ErrorMessage().constData();
        EXPECT_TRUE(server.received.startsWith("\x16\x03")); // a TLS handshake record
        EXPECT_FALSE(d.cli.Connected());
    }
}

// Abort at each point of the handshake: nothing is reported after it, the session closes once,
// and the client can be deleted at once (the sanitizer sees anything still pending on it).
TEST_F(SmtpTest, AbortDuringTheHandshakeLeavesNothingPending)
{
    // Three moments at which TLS holds pending work: just after the STARTTLS reply, while waiting
    // for the server's answer, and inside the client's own report that the link is encrypted.
    enum When { AfterStartTlsReply, WhenServerHasClientHello, InsideEncrypted };
    struct Case {
        const char *name;
        When when;
        bool implicit;
    };
    const Case cases[] = {
        { "STARTTLS accepted, handshake begun", AfterStartTlsReply, false },
        { "client hello at the server", WhenServerHasClientHello, true },
        { "inside the encrypted event, STARTTLS", InsideEncrypted, false },
        { "inside the encrypted event, implicit", InsideEncrypted, true },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<HandshakeServer> silent;
        // A real server would answer the hello at once and the moment would pass, so a silent one
        // holds the handshake open. Its port replaces the fixture's for this case.
        if (k.when == WhenServerHasClientHello) {
            silent = std::make_unique<HandshakeServer>(HandshakeServer::Silent);
            port = silent->port();
        } else {
            ASSERT_TRUE(startSmtp(k.implicit ? QStringList { "--implicit" } : QStringList {}));
        }
        // On the heap so that it can be deleted while the event loop still runs afterwards, which
        // is the point of the last steps.
        auto d = std::make_unique<Driver>();
        prepare(*d);
        d->cli.SslType = k.implicit ? smtpTlsImplicit : smtpTlsExplicit;
        int eventsAfterAbort = 0;
        bool aborted = false;
        // Acts once, since the chosen moment may come up more than once. It quits the loop itself
        // because an aborted client reports no outcome.
        auto abortNow = [&] {
            if (aborted)
                return;
            aborted = true;
            d->cli.Abort();
            d->loop.quit();
        };
        d->cli.OnDisplay = [&](const AnsiString &t) {
            if (aborted)
                ++eventsAfterAbort;
            d->displayLines.append(t);
            // The greeting starts with 220 too, but it is shown while ehloCount is still 0. At 1
            // the line can be the reply to STARTTLS.
            if (k.when == AfterStartTlsReply && t.startsWith("< 220") && d->ehloCount == 1)
                QTimer::singleShot(0, abortNow); // once the client has begun the handshake
            if (k.when == InsideEncrypted && t.startsWith("TLS connection established"))
                abortNow();
        };
        if (silent)
            silent->OnClientHello = abortNow;
        // A copy of the Driver's handler, needed because assigning the new one destroys the old.
        // The wrapper counts late calls and then passes them on, so the dialogue runs as usual up
        // to the abort.
        auto onRequestDone = d->cli.OnRequestDone;
        d->cli.OnRequestDone = [&, onRequestDone](TSmtpRequest rq, int e) {
            if (aborted)
                ++eventsAfterAbort;
            onRequestDone(rq, e);
        };
        d->cli.OnSessionConnected = [&](int) {
            if (aborted)
                ++eventsAfterAbort;
        };
        d->run(port);
        EXPECT_TRUE(aborted) << d->transcript().constData();
        EXPECT_EQ(eventsAfterAbort, 0);
        EXPECT_EQ(d->outcomes, 0);
        EXPECT_EQ(d->sessionClosed, 1);
        EXPECT_FALSE(d->cli.Connected());
        // Deletes the client before events are processed again; a timer or socket signal still
        // aimed at it would now touch freed memory and be caught by the sanitizer.
        d.reset();
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_FALSE(anyMessage());
        smtp.stop();
    }
}

TEST_F(SmtpTest, StartTlsOfferedButRefusedFailsWithoutFallingBackToPlain)
{
    // The server offers STARTTLS and then answers it with 454. The Driver's reply handler has
    // chosen TLS by then, so going on in clear text would send the mail unprotected against that
    // choice.
    ASSERT_TRUE(startSmtp({ "--mode", "refuse-starttls" }));
    Driver d;
    prepare(d);
    d.run(port);
    EXPECT_FALSE(d.sent);
    EXPECT_EQ(d.outcomes, 1);
    EXPECT_EQ(d.failedRequest, smtpStartTls);
    EXPECT_EQ(d.error, 454);
    // The missing command proves the stop better than the missing message, as the sender's address
    // would already have been given away by MAIL FROM.
    EXPECT_FALSE(d.transcript().contains("> MAIL FROM"));
    EXPECT_FALSE(anyMessage());
}

TEST_F(SmtpTest, RefusedRecipientAbortsOrIsSkipped)
{
    ASSERT_TRUE(startSmtp({ "--reject", "nobody@example.org" }));
    {
        Driver d;
        prepare(d);
        d.cli.RcptName
            = StringList { "bob@example.org", "nobody@example.org", "carol@example.org" };
        d.run(port);
        EXPECT_FALSE(d.sent);
        EXPECT_EQ(d.outcomes, 1);
        EXPECT_EQ(d.failedRequest, smtpRcptTo);
        EXPECT_EQ(d.error, 550);
        EXPECT_EQ(d.rcptErrors, QList<int> { 550 });
        EXPECT_TRUE(d.cli.ErrorMessage().contains("nobody@example.org"));
        // The recipients are sent in order, so an attempt that ends at the second never names the
        // third.
        EXPECT_FALSE(d.transcript().contains("carol"));
        EXPECT_FALSE(anyMessage());
    }
    {
        Driver d;
        prepare(d);
        // With srteIgnore the refusal is skipped and the mail goes to the two others. The first
        // attempt stored nothing, so this one is still msg-1.
        d.rcptAction = srteIgnore;
        d.cli.RcptName
            = StringList { "bob@example.org", "nobody@example.org", "carol@example.org" };
        d.run(port);
        ASSERT_TRUE(d.sent);
        const QJsonArray rcpts = envelope()["rcpt_tos"].toArray();
        ASSERT_EQ(rcpts.size(), 2);
        EXPECT_EQ(rcpts[1].toString(), "carol@example.org");
    }
}

TEST_F(SmtpTest, ServerClosingInDataFailsOnce)
{
    ASSERT_TRUE(startSmtp({ "--mode", "close-in-data" }));
    Driver d;
    prepare(d);
    // The 2000 lines make the transfer long enough for the server to close while it is under way,
    // rather than after the final dot.
    for (int i = 0; i < 2000; ++i)
        d.body.Add("line " + QByteArray::number(i) + " of a message long enough to be cut off");
    d.run(port);
    EXPECT_FALSE(d.sent);
    EXPECT_EQ(d.outcomes, 1);
    EXPECT_EQ(d.failedRequest, smtpData);
    // The test fixes the request that fails, not the code, because a close in mid-transfer can be
    // noticed while writing or while reading.
    EXPECT_NE(d.error, 0);
    EXPECT_EQ(d.sessionClosed, 1);
}

TEST_F(SmtpTest, AuthLoginOnPlainLoopbackIsAllowed)
{
    ASSERT_TRUE(startSmtp({ "--auth", "user1:pw", "--auth-plain-ok" }, QString(), QString()));
    Driver d;
    prepare(d);
    // Without the reply handler the Driver does not react to an offered STARTTLS, so the login
    // really takes place unencrypted. The client allows this as the server is on the loopback
    // address.
    d.cli.OnResponse = nullptr; // stay in clear text
    d.cli.AuthType = smtpAuthLogin;
    d.cli.Username = "user1";
    d.cli.Password = "pw";
    d.run(port);
    ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData();
    EXPECT_FALSE(envelope()["tls"].toBool());
    EXPECT_EQ(envelope()["auth"].toString(), "user1");
}

// RFC 6152: BODY=8BITMIME only for 8-bit data and only to a server that offered 8BITMIME; the
// keyword alone, whatever the server said, never makes the client send it.
TEST_F(SmtpTest, EightBitMimeIsAnnouncedOnlyWhereOfferedAndNeeded)
{
    // All four combinations of offer and flag are run; the option may appear in just one of them,
    // where both are true.
    struct Case {
        const char *name;
        bool offered, eightBit;
        const char *option; // the MAIL FROM parameter the server saw, or "" for none
    } cases[] = {
        { "offered, 8-bit", true, true, "BODY=8BITMIME" },
        { "offered, 7-bit", true, false, "" },
        { "not offered, flag set", false, true, "" },
        { "not offered, 7-bit", false, false, "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        smtp.stop();
        // The server is started anew for each case and the checks read msg-1, so a fresh directory
        // keeps them from seeing the envelope of the case before.
        outDir = nettest::scratchDir() + "/mail-" + QString::number(++counter);
        QDir().mkpath(outDir);
        QStringList extra;
        if (!c.offered)
            extra << "--no-8bitmime";
        ASSERT_TRUE(startSmtp(extra));
        Driver d;
        prepare(d);
        d.cli.OnResponse = nullptr; // clear text keeps the transcript readable
        d.cli.EightBitMime = c.eightBit;
        // The text is plain ASCII in all four cases: the EightBitMime flag decides, and the client
        // is not expected to inspect the body.
        d.body = StringList { "Hello." };
        d.run(port);
        ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData() << "\n"
                            << d.transcript().constData();
        EXPECT_EQ(d.cli.Offers("8BITMIME"), c.offered);
        const QJsonArray options = envelope()["mail_options"].toArray();
        EXPECT_EQ(options.size(), *c.option ? 1 : 0);
        if (*c.option) {
            EXPECT_EQ(options.at(0).toString(), c.option);
        }
        // The closing line feed makes this a match of the whole rest of the command. Without an
        // option the line must end right after the address, so a stray parameter would fail the
        // test.
        EXPECT_TRUE(d.transcript().contains(
            AnsiString("> MAIL FROM:<alice@sender.example>") + (*c.option ? " " : "") + c.option + "\n"))
            << d.transcript().constData();
    }
}

TEST_F(SmtpTest, RefusedArgumentsNeverReachTheServer)
{
    ASSERT_TRUE(startSmtp({}));
    struct Case {
        const char *name;
        AnsiString signOn, from, rcpt;
        TSmtpRequest failsAt;
    };
    // Each value would smuggle something into the dialogue if sent as it stands: the CR LF in the
    // second would start a RSET command, and the > in the last would close the address and add a
    // parameter.
    const Case cases[] = {
        { "EHLO name with a blank", "host name", "a@b.example", "c@d.example", smtpEhlo },
        { "EHLO name with CR LF", "host\r\nRSET", "a@b.example", "c@d.example", smtpEhlo },
        { "sender with CR LF", "ok.example", "a@b.example>\r\nRCPT TO:<x@y", "c@d.example",
            smtpMailFrom },
        { "recipient with >", "ok.example", "a@b.example", "c@d.example> NOTIFY=NEVER",
            smtpRcptTo },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Driver d;
        prepare(d);
        d.cli.OnResponse = nullptr;
        d.cli.SignOn = k.signOn;
        d.cli.FromName = k.from;
        d.cli.RcptName = StringList { k.rcpt };
        d.run(port);
        EXPECT_EQ(d.outcomes, 1);
        // The attempt fails at the request that would have carried the bad value; the ones before
        // it run normally, so a bad recipient is found after MAIL FROM was accepted.
        EXPECT_EQ(d.failedRequest, k.failsAt);
        EXPECT_EQ(d.error, errBadArgument);
    }
    EXPECT_FALSE(anyMessage());
}

TEST_F(SmtpTest, ConnectionRefusedIsOneOutcome)
{
    // Holds a port that refuses connections for as long as the object lives, so it has to stay in
    // scope until the attempt is over.
    const vnotest::RefusingPort refusing;
    Driver d;
    prepare(d);
    d.run(refusing.port()); // nothing listens there
    EXPECT_EQ(d.outcomes, 1);
    EXPECT_EQ(d.failedRequest, smtpConnect);
    EXPECT_EQ(d.error, WSAECONNREFUSED);
    // No session was ever open, so there is none to close; a close event here would be a second
    // report of the same failure.
    EXPECT_EQ(d.sessionClosed, 0);
}

TEST_F(SmtpTest, OneClientServesTheNextHostAfterAFailure)
{
    // As the session's next-host step does: the same client, aborted after a failed attempt,
    // connects again with new settings and nothing of the failed attempt is left over.
    const nettest::Certs &c = nettest::certs();
    ASSERT_TRUE(startSmtp({}, c.wrongCaPem, c.wrongCaKey)); // STARTTLS with a bad certificate
    const vnotest::RefusingPort dead;
    const int deadPort = dead.port();
    // A second server beside the fixture's, since the hosts must be up at the same time. Both
    // write to outDir, but the first never gets as far as a message, so envelope() below reads the
    // one from this server.
    vnotest::Peer good;
    ASSERT_TRUE(nettest::startScript(good, "smtpd.py",
        { "--outdir", outDir, "--cert", c.serverPem, "--key", c.serverKey, "--implicit" }));
    const int goodPort = good.port();

    Driver d;
    prepare(d);
    struct Attempt {
        int port;
        TSmtpSslType ssl;
        int error;
        TSmtpRequest failsAt;
    };
    // One failure before the connection, one inside the handshake and then a success. The client
    // changes its TLS mode between them, so a setting or socket kept from the attempt before would
    // show.
    const Attempt attempts[] = {
        { deadPort, smtpTlsNone, WSAECONNREFUSED, smtpConnect },
        { port, smtpTlsExplicit, errTls, smtpStartTls },
        { goodPort, smtpTlsImplicit, 0, smtpNoRequest },
    };
    for (const Attempt &a : attempts) {
        SCOPED_TRACE(a.port);
        EXPECT_FALSE(d.cli.Connected());
        // These are the Driver's own records and not the client's; the client gets no reset, since
        // being reusable without one is what is tested.
        d.outcomes = 0;
        d.error = 0;
        d.ehloCount = 0;
        d.failedRequest = smtpNoRequest;
        d.cli.SslType = a.ssl;
        d.run(a.port);
        EXPECT_EQ(d.outcomes, 1);
        EXPECT_EQ(d.error, a.error) << d.cli.ErrorMessage().constData();
        // For the successful attempt this is still the reset value smtpNoRequest, which shows that
        // fail() was not called.
        EXPECT_EQ(d.failedRequest, a.failsAt);
    }
    EXPECT_TRUE(d.sent);
    EXPECT_TRUE(envelope()["tls"].toBool());
}

TEST_F(SmtpTest, AbortDuringDataStopsEverything)
{
    ASSERT_TRUE(startSmtp({}));
    Driver d;
    prepare(d);
    for (int i = 0; i < 100; ++i)
        d.body.Add("body line");
    int dataEventsAfterAbort = 0;
    bool aborted = false;
    d.cli.OnGetData = [&](int n, AnsiString &line, bool &more) {
        if (aborted) {
            ++dataEventsAfterAbort;
            return;
        }
        // Nine lines have been supplied when the request for the tenth aborts from inside the
        // client's callback. The loop is quit here as well, because no done event will do it.
        if (n == 10) {
            aborted = true;
            d.cli.Abort();
            d.loop.quit();
            more = false;
            return;
        }
        line = "body line";
        more = true;
    };
    d.run(port);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(dataEventsAfterAbort, 0);
    EXPECT_EQ(d.outcomes, 0); // no request reported done after the abort
    EXPECT_EQ(d.sessionClosed, 1);
    EXPECT_FALSE(d.cli.Connected());
    // The server saw no final dot, so it must not have stored the part that did arrive as a
    // complete message.
    EXPECT_FALSE(anyMessage());
}

// ---- odd servers, scripted line by line ----

// Answers each command line with the next scripted reply; "CLOSE" closes the connection.
class ScriptedServer {
public:
    // Sends the greeting on connection, then uses up one reply for each line received, whatever
    // the line says. An empty reply writes nothing and so plays a silent server; when the list
    // runs out, the connection is closed. The lines of the message count too, so a script needs a
    // reply for each of them.
    ScriptedServer(const QByteArray &greeting, const QList<QByteArray> &replies)
        : m_replies(replies)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this, greeting] {
            m_sock = m_server.nextPendingConnection();
            if (greeting == "CLOSE") {
                m_sock->disconnectFromHost();
                return;
            }
            m_sock->write(greeting);
            QObject::connect(m_sock, &QTcpSocket::readyRead, [this] {
                // One read may bring part of a line or several lines, so the bytes are gathered
                // and cut at CR LF. An unfinished rest stays in m_rx for the next read.
                m_rx += m_sock->readAll();
                qsizetype nl;
                while ((nl = m_rx.indexOf("\r\n")) >= 0) {
                    received.append(m_rx.left(nl));
                    // Removes the line together with its two end characters; leaving them would
                    // make the next search find the same end again as an empty line.
                    m_rx.remove(0, nl + 2);
                    const QByteArray reply
                        = m_replies.isEmpty() ? QByteArray("CLOSE") : m_replies.takeFirst();
                    if (reply == "CLOSE") {
                        m_sock->disconnectFromHost();
                        // Leaves the loop at once, so lines already received after this one get no
                        // answer and do not appear in received.
                        return;
                    }
                    m_sock->write(reply);
                }
            });
        });
    }
    int port() const { return m_server.serverPort(); }
    QList<QByteArray> received;

private:
    QTcpServer m_server;
    // Owned by m_server and set by the newest connection; the script is meant for a single
    // connection at a time.
    QTcpSocket *m_sock = nullptr;
    QByteArray m_rx;
    QList<QByteArray> m_replies;
};

TEST(SmtpOddServers, EveryOddReplyEndsTheAttemptOnce)
{
    struct Case {
        const char *name;
        QByteArray greeting;
        QList<QByteArray> replies;
        TSmtpRequest failsAt;
        int error;
    };
    // The replies are used in the order of the commands. For the refused DATA, the three 250
    // answer EHLO, MAIL FROM and RCPT TO, and 554 meets DATA. The injected line arrives in one
    // piece with the STARTTLS reply: it came unencrypted and must not be read as if it had come
    // through TLS.
    const Case cases[] = {
        { "greeting refuses", "554 no service here\r\n", {}, smtpConnect, 554 },
        { "EHLO refused, no HELO tried", "220 hi\r\n", { "502 no EHLO\r\n" }, smtpEhlo, 502 },
        { "reply without a code", "220 hi\r\n", { "hello there\r\n" }, smtpEhlo, errProtocol },
        { "over-long reply line in one piece", "220 " + QByteArray(20000, 'x') + "\r\n", {},
            smtpConnect, errProtocol },
        { "over-long line inside a multi-line reply", "220 hi\r\n",
            { "250-a\r\n250-" + QByteArray(5000, 'b') + "\r\n250 c\r\n" }, smtpEhlo, errProtocol },
        { "data injected after the STARTTLS reply", "220 hi\r\n",
            { "250-x\r\n250 STARTTLS\r\n", "220 go ahead\r\n250 injected\r\n" }, smtpStartTls,
            errProtocol },
        { "closed after MAIL FROM", "220 hi\r\n", { "250 ok\r\n", "CLOSE" }, smtpMailFrom,
            WSAECONNABORTED },
        { "no recipient accepted", "220 hi\r\n", { "250 ok\r\n", "250 ok\r\n", "451 later\r\n" },
            smtpRcptTo, 451 },
        { "DATA refused", "220 hi\r\n", { "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "554 no\r\n" },
            smtpData, 554 },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedServer server(k.greeting, k.replies);
        Driver d;
        d.cli.SignOn = "me.example";
        d.cli.FromName = "a@me.example";
        d.cli.RcptName = StringList { "b@you.example" };
        // Refused recipients are skipped, yet with just one recipient nobody is left to send to.
        // The client must then fail with that reply's code, 451, instead of going on to DATA.
        d.rcptAction = srteIgnore;
        d.run(server.port());
        EXPECT_EQ(d.outcomes, 1);
        EXPECT_FALSE(d.sent);
        EXPECT_EQ(d.failedRequest, k.failsAt);
        EXPECT_EQ(d.error, k.error) << d.cli.ErrorMessage().constData();
        // Some clients fall back to HELO when EHLO is refused. Here the refusal ends the attempt,
        // as the 502 case expects.
        for (const QByteArray &line : server.received)
            EXPECT_FALSE(line.startsWith("HELO"));
    }
}

TEST(SmtpOddServers, GreetingIsShownBeforeTheSessionCountsAsConnected)
{
    // The sending session turns its "Connecting to" line into "Connected to" at the first
    // display event while it still waits for the connection; the connected event ends that
    // wait. So the server's greeting is shown first.
    struct Case {
        const char *name;
        QByteArray greeting;
        QStringList events;
    };
    // Being connected means that a greeting arrived, even a refusing one: 554 gives connected 0
    // first and then done 554. With no greeting at all, both events carry the error.
    const Case cases[] = {
        { "greeting", "220 hi\r\n", { "display < 220 hi", "connected 0", "done 0" } },
        { "refusing greeting", "554 go away\r\n",
            { "display < 554 go away", "connected 0", "done 554" } },
        { "closed before the greeting", "CLOSE",
            { "connected " + QString::number(WSAECONNABORTED),
                "done " + QString::number(WSAECONNABORTED), "closed 0" } },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedServer server(k.greeting, {});
        // Used without a Driver, which would abort at the first error and thereby hide the events
        // that follow it.
        TSslSmtpCli cli;
        QStringList events;
        QEventLoop loop;
        cli.OnDisplay = [&](const AnsiString &t) { events << "display " + QString::fromLatin1(t); };
        cli.OnSessionConnected = [&](int e) { events << "connected " + QString::number(e); };
        cli.OnSessionClosed = [&](int e) { events << "closed " + QString::number(e); };
        cli.OnRequestDone = [&](TSmtpRequest rq, int e) {
            EXPECT_EQ(rq, smtpConnect);
            events << "done " + QString::number(e);
            // Waits another 100 ms after done, so that a close reported later still gets into the
            // list.
            QTimer::singleShot(100, &loop, &QEventLoop::quit);
        };
        cli.Host = "127.0.0.1";
        cli.Port = QByteArray::number(server.port());
        cli.Connect();
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        cli.Abort();
        // The abort closes a connected session; what came before it is the order looked at.
        if (events.endsWith("closed 0") && !k.events.endsWith("closed 0"))
            events.removeLast();
        // Joined into one string, so a failure prints both sequences in full and the misplaced
        // event is easy to see.
        EXPECT_EQ(events.join(" | ").toStdString(), k.events.join(" | ").toStdString());
    }
}

TEST(SmtpOddServers, SilenceEndsTheAttemptWithATimeOut)
{
    // A server (or a stalled proxy circuit) that stops answering must not hold the session:
    // the attempt fails, so the next host can be tried.
    struct Case {
        const char *name;
        QByteArray greeting;
        QList<QByteArray> replies;
        TSmtpRequest failsAt;
    };
    // In the last case the Driver has neither header nor body, so the message consists of the
    // empty separator line and the final dot. The two empty replies meet these two lines, and the
    // server falls silent exactly where the client waits for its confirmation.
    const Case cases[] = {
        { "no greeting", "", {}, smtpConnect },
        { "no reply to MAIL FROM", "220 hi\r\n", { "250 ok\r\n", "" }, smtpMailFrom },
        { "no reply to the end of the data", "220 hi\r\n",
            { "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "", "" }, smtpData },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedServer server(k.greeting, k.replies);
        Driver d;
        // Short, as the peer is on this machine and answers at once when it answers at all. It
        // must stay far below the guard in Driver::run, or the guard would end the wait without an
        // outcome.
        d.cli.TimeoutMs = 300;
        d.cli.SignOn = "me.example";
        d.cli.FromName = "a@me.example";
        d.cli.RcptName = StringList { "b@you.example" };
        d.run(server.port());
        EXPECT_EQ(d.outcomes, 1);
        EXPECT_FALSE(d.sent);
        EXPECT_EQ(d.failedRequest, k.failsAt);
        EXPECT_EQ(d.error, WSAETIMEDOUT) << d.cli.ErrorMessage().constData();
        EXPECT_FALSE(d.cli.Connected());
    }
}

// The script answers EHLO, MAIL FROM, RCPT TO and DATA, gives nothing for the empty separator
// line, 250 for the final dot and 250 for QUIT. It never closes, so the client has to end the link
// itself.
TEST(SmtpOddServers, LinkEndsAfterTheQuitReplyEvenWhenTheServerKeepsIt)
{
    // The session waits until the client is no longer connected before its next step.
    ScriptedServer server("220 hi\r\n",
        { "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "", "250 queued\r\n",
            "250 bye, but I stay\r\n" });
    Driver d;
    d.cli.SignOn = "me.example";
    d.cli.FromName = "a@me.example";
    d.cli.RcptName = StringList { "b@you.example" };
    d.run(server.port());
    ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData();
    EXPECT_FALSE(d.cli.Connected());
    EXPECT_EQ(d.sessionClosed, 1);
    // The client is ready for the next message's connection.
    EXPECT_EQ(server.received.last(), "QUIT");
}

// ---- through SOCKS proxies ----

class SmtpSocksTest : public SmtpTest { };

TEST_F(SmtpSocksTest, OwnProxyGetsANameForLevels4aAnd5AndAnAddressForLevel4)
{
    ASSERT_TRUE(startSmtp({ "--require-starttls" }));
    struct Case {
        const char *level;
        bool noLocalDns;
        bool auth;
        const char *logged; // what the proxy was given
    };
    // The second case is level 4 with SocksNoLocalDns set: the name must not be looked up here, so
    // the request goes out in the 4a form, which carries a name.
    const Case cases[] = {
        { "4", false, false, "4 addr 127.0.0.1" },
        { "4", true, false, "4a name localhost" },
        { "4a", false, true, "4a name localhost" },
        { "5", false, false, "5 name localhost" },
        { "5", false, true, "5 name localhost" },
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.level) + (k.auth ? " auth" : "") + (k.noLocalDns ? " tor" : ""));
        // Named before n is raised, so the logs count from 0 while the messages read through
        // envelope(n) count from 1.
        const QString log = outDir + QString("/socks-%1.log").arg(n);
        vnotest::Peer socks;
        QStringList args { "--log", log };
        if (k.auth)
            args += { "--user", "proxyuser", "--password", "proxypw" };
        ASSERT_TRUE(nettest::startScript(socks, "socksd.py", args));
        const int socksPort = socks.port();
        Driver d;
        prepare(d);
        d.cli.CtrlSocket.SocksServer = "127.0.0.1";
        d.cli.CtrlSocket.SocksPort = QByteArray::number(socksPort);
        d.cli.CtrlSocket.SocksLevel = k.level;
        d.cli.CtrlSocket.SocksNoLocalDns = k.noLocalDns;
        if (k.auth) {
            d.cli.CtrlSocket.SocksAuthentication = socksAuthenticateUsercode;
            d.cli.CtrlSocket.SocksUsercode = "proxyuser";
            d.cli.CtrlSocket.SocksPassword = "proxypw";
        }
        d.run(port);
        ++n;
        ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData();
        EXPECT_TRUE(envelope(n)["tls"].toBool()); // STARTTLS through the tunnel, name verified
        const QByteArray logged = vnotest::readFile(log);
        EXPECT_TRUE(logged.startsWith(QByteArray(k.logged) + " " + QByteArray::number(port)))
            << logged.constData();
        // The user name is looked for with level 5 alone; for the 4a case with a login the test
        // settles for a delivered message.
        if (k.auth && QByteArray(k.level) == "5") {
            EXPECT_TRUE(logged.trimmed().endsWith("proxyuser"));
        }
    }
}

// An onion name is never looked up in the local DNS: without a proxy, or through a SOCKS 4 proxy
// that would need the address from here, the attempt is refused before any lookup; a proxy that
// takes the name (SOCKS 5, or a Tor client) gets it.
TEST_F(SmtpSocksTest, OnionNamesAreNeverLookedUpHere)
{
    ASSERT_TRUE(startSmtp({}));
    struct Case {
        const char *name;
        const char *level; // nullptr: no proxy
        bool noLocalDns;
        const char *logged; // what the proxy was given; nullptr: refused here
    };
    // The first two cases would need the address from a lookup on this machine and are refused;
    // the last two hand the name to the proxy and are delivered.
    const Case cases[] = {
        { "no proxy", nullptr, false, nullptr },
        { "SOCKS 4 resolving here", "4", false, nullptr },
        { "SOCKS 4 through Tor", "4", true, "4a name smtp.hidden.onion" },
        { "SOCKS 5", "5", false, "5 name smtp.hidden.onion" },
    };
    int sent = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The pointer difference is the index of the case, 0 to 3, so the check that no log exists
        // cannot meet the log of another case.
        const QString log = outDir + QString("/onion-%1.log").arg(&k - cases);
        vnotest::Peer socks;
        Driver d;
        prepare(d);
        d.cli.OnResponse = nullptr; // plain SMTP: the test certificate names localhost
        if (k.level) {
            // The mapping lets the proxy connect the onion name to the local SMTP server, so the
            // delivery can be tested without Tor.
            ASSERT_TRUE(nettest::startScript(
                socks, "socksd.py", { "--log", log, "--map", "smtp.hidden.onion=127.0.0.1" }));
            d.cli.CtrlSocket.SocksServer = "127.0.0.1";
            d.cli.CtrlSocket.SocksPort = QByteArray::number(socks.port());
            d.cli.CtrlSocket.SocksLevel = k.level;
            d.cli.CtrlSocket.SocksNoLocalDns = k.noLocalDns;
        }
        d.run(port, "smtp.hidden.onion");
        EXPECT_EQ(d.outcomes, 1);
        if (!k.logged) {
            EXPECT_FALSE(d.sent);
            EXPECT_EQ(d.failedRequest, smtpConnect);
            // Reported like an unknown host although no lookup was made, so that callers treat it
            // as a connection failure; the message text gives the real reason.
            EXPECT_EQ(d.error, WSAHOST_NOT_FOUND);
            EXPECT_EQ(d.cli.ErrorMessage(),
                "An .onion host is reached only through a Tor proxy: smtp.hidden.onion");
            EXPECT_FALSE(QFile::exists(log)) << "the proxy was asked";
            continue;
        }
        ASSERT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData();
        ++sent;
        EXPECT_TRUE(vnotest::readFile(log).startsWith(
            QByteArray(k.logged) + " " + QByteArray::number(port)))
            << vnotest::readFile(log).constData();
    }
    // Guards the loop itself: if a change to the table left no delivering case, the checks on the
    // log would be skipped unnoticed.
    EXPECT_EQ(sent, 2);
}

TEST(WSocket, OnionHostNames)
{
    // What counts is the last label, whatever its case and with or without the dot that ends a
    // full name. In onion.example it is the first label, and xonion merely ends in the same
    // letters, so neither matches.
    for (const char *onion : { "x.onion", "abc.def.ONION", "x.onion.", "onion" })
        EXPECT_TRUE(IsOnionHost(onion)) << onion;
    for (const char *other : { "onion.example", "xonion", "x.onion.example", "", "127.0.0.1" })
        EXPECT_FALSE(IsOnionHost(other)) << other;
}

TEST_F(SmtpSocksTest, TlsThroughTheProxyIsVerified)
{
    // Through the tunnel the server's certificate is checked as on a direct link.
    for (bool implicit : { false, true }) {
        SCOPED_TRACE(implicit ? "implicit" : "STARTTLS");
        ASSERT_TRUE(startSmtp(implicit ? QStringList { "--implicit" } : QStringList {}));
        vnotest::Peer socks;
        ASSERT_TRUE(
            nettest::startScript(socks, "socksd.py", { "--log", outDir + "/verify-socks.log" }));
        const int socksPort = socks.port();
        // Lacks the test CA, so the handshake must fail. Success would mean that the client trusts
        // a server because it was reached through the proxy.
        TSslContext systemRootsOnly;
        Driver d;
        prepare(d);
        d.cli.SslContext = &systemRootsOnly;
        d.cli.SslType = implicit ? smtpTlsImplicit : smtpTlsExplicit;
        d.cli.CtrlSocket.SocksServer = "127.0.0.1";
        d.cli.CtrlSocket.SocksPort = QByteArray::number(socksPort);
        d.cli.CtrlSocket.SocksLevel = "5";
        d.run(port);
        EXPECT_EQ(d.outcomes, 1);
        EXPECT_EQ(d.error, errTls) << d.cli.ErrorMessage().constData();
        // Same as on a direct link: with implicit TLS the handshake belongs to connecting,
        // otherwise to the STARTTLS request. The proxy's part was already over in both.
        EXPECT_EQ(d.failedRequest, implicit ? smtpConnect : smtpStartTls);
        EXPECT_FALSE(anyMessage());
        smtp.stop();
    }
}

TEST_F(SmtpSocksTest, ThroughTheProxyTheTargetsNameIsVerifiedNotTheProxys)
{
    // The proxy is at 127.0.0.1, which the localhost certificate also names; the host asked
    // for is otherhost.example. Only a certificate for that name may pass.
    const nettest::Certs &c = nettest::certs();
    struct Case {
        const char *name;
        QString cert, key;
        int error;
    };
    // The certificate named wrongHost elsewhere is the right one here, since it is made for
    // otherhost.example. The usual localhost certificate becomes the wrong one, although it covers
    // the address the proxy sits on.
    const Case cases[] = {
        { "certificate for the target", c.wrongHostPem, c.wrongHostKey, 0 },
        { "certificate for the proxy's address only", c.serverPem, c.serverKey, errTls },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(startSmtp({ "--implicit" }, k.cert, k.key));
        vnotest::Peer socks;
        // The proxy resolves the target to this machine, so both cases reach the same server and
        // differ in nothing but its certificate.
        ASSERT_TRUE(nettest::startScript(socks, "socksd.py",
            { "--log", outDir + "/map-socks.log", "--map", "otherhost.example=127.0.0.1" }));
        const int socksPort = socks.port();
        Driver d;
        prepare(d);
        d.cli.SslType = smtpTlsImplicit;
        d.cli.CtrlSocket.SocksServer = "127.0.0.1";
        d.cli.CtrlSocket.SocksPort = QByteArray::number(socksPort);
        d.cli.CtrlSocket.SocksLevel = "5";
        d.cli.Port = QByteArray::number(port);
        d.cli.Host = "otherhost.example";
        d.cli.Connect();
        QTimer::singleShot(60000, &d.loop, &QEventLoop::quit);
        d.loop.exec();
        EXPECT_EQ(d.outcomes, 1);
        EXPECT_EQ(d.error, k.error) << d.cli.ErrorMessage().constData();
        // Ties the two results together: a message may go out exactly when no error is expected.
        EXPECT_EQ(d.sent, k.error == 0);
        smtp.stop();
    }
}

TEST_F(SmtpSocksTest, MicrosocksWithAndWithoutPassword)
{
    ASSERT_TRUE(startSmtp({ "--implicit" }));
    struct Case {
        bool serverAuth;
        const char *password;
        int expectError;
    };
    const Case cases[] = {
        { false, nullptr, 0 },
        { true, "right", 0 },
        { true, "wrong", socksAuthenticationFailed },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.password ? k.password : "no auth");
        vnotest::Peer socks;
        // The arguments are built by a function because the port is known only when the peer is
        // started, and microsocks takes it on its command line.
        ASSERT_TRUE(socks.startOnFreePort("microsocks", [&k](int port) {
            QStringList args { "-i", "127.0.0.1", "-p", QString::number(port) };
            if (k.serverAuth)
                args += { "-u", "proxyuser", "-P", "right" };
            return args;
        }));
        const int socksPort = socks.port();
        Driver d;
        prepare(d);
        d.cli.SslType = smtpTlsImplicit;
        d.cli.CtrlSocket.SocksServer = "127.0.0.1";
        d.cli.CtrlSocket.SocksPort = QByteArray::number(socksPort);
        d.cli.CtrlSocket.SocksLevel = "5";
        if (k.password) {
            d.cli.CtrlSocket.SocksAuthentication = socksAuthenticateUsercode;
            d.cli.CtrlSocket.SocksUsercode = "proxyuser";
            d.cli.CtrlSocket.SocksPassword = k.password;
        }
        d.run(port);
        EXPECT_EQ(d.outcomes, 1);
        if (k.expectError == 0) {
            EXPECT_TRUE(d.sent) << d.error << " " << d.cli.ErrorMessage().constData();
        } else {
            EXPECT_EQ(d.failedRequest, smtpConnect);
            EXPECT_EQ(d.error, k.expectError);
            // The link to the proxy was open, but no session with the mail server ever was, so its
            // end is not reported as a closed session.
            EXPECT_EQ(d.sessionClosed, 0);
        }
    }
}

// ---- the rules, at unit level ----

TEST(SmtpRules, AuthLoginInClearOnlyOnLoopback)
{
    // The arguments say whether a proxy is used, which address the socket is connected to, and
    // which host was asked for. The result allows AUTH LOGIN without TLS.
    EXPECT_TRUE(TSslSmtpCli::AuthAllowedInClear(false, QHostAddress("127.0.0.1"), "localhost"));
    EXPECT_TRUE(TSslSmtpCli::AuthAllowedInClear(false, QHostAddress("127.0.0.2"), "mail.example"));
    EXPECT_TRUE(TSslSmtpCli::AuthAllowedInClear(false, QHostAddress("::1"), "localhost"));
    EXPECT_FALSE(TSslSmtpCli::AuthAllowedInClear(false, QHostAddress("192.0.2.7"), "192.0.2.7"));
    // The reverse of the case above: a name that sounds local but leads to another machine must
    // not get the password in clear.
    EXPECT_FALSE(TSslSmtpCli::AuthAllowedInClear(false, QHostAddress("10.1.2.3"), "localhost"));
    // Through a proxy on this machine the password still travels on to the host.
    EXPECT_FALSE(TSslSmtpCli::AuthAllowedInClear(true, QHostAddress("127.0.0.1"), "mail.example"));
    // Through a proxy the socket's address tells nothing about the target, so the host itself has
    // to be the loopback address.
    EXPECT_TRUE(TSslSmtpCli::AuthAllowedInClear(true, QHostAddress("127.0.0.1"), "127.0.0.1"));
}

TEST(SmtpRules, DataLinesAreDotStuffedWithCrLfEnds)
{
    struct Case {
        AnsiString line;
        QByteArray sent;
    };
    // A dot is doubled at the start of each line sent, also after a line end inside the text: a,
    // LF, dot becomes a and then two dots. A blank before the dot prevents it. LF, CR and CR LF
    // each count as one end, and an end at the very end adds no empty line.
    const Case cases[] = {
        { "", "\r\n" },
        { "plain", "plain\r\n" },
        { ".", "..\r\n" },
        { "..x", "...x\r\n" },
        { " .x", " .x\r\n" },
        { "a\nb", "a\r\nb\r\n" },
        { "a\n.", "a\r\n..\r\n" },
        { "a\r\nb\rc", "a\r\nb\r\nc\r\n" },
        { "a\n", "a\r\n" },
        { "a\n\nb", "a\r\n\r\nb\r\n" },
    };
    for (const Case &k : cases) {
        // Empty for each case, since AppendDataLine adds to what is there instead of replacing it.
        QByteArray out;
        TSslSmtpCli::AppendDataLine(out, k.line);
        EXPECT_EQ(out, k.sent) << k.line.constData();
    }
}

TEST(SmtpRules, ReplyLinesAndMultiLineReplies)
{
    // Lines come off the buffer one by one, CR LF or a bare LF ending each; what follows the
    // last line end stays for the next read.
    QByteArray rx = "250-first\r\n250-second\n250 last\r\n220 partial";
    // The three complete lines are taken off rx one at a time; the loop ends when the rest, 220
    // partial, has no line end.
    QList<AnsiString> lines;
    AnsiString line;
    while (TSslSmtpCli::NextReplyLine(rx, line) == TSslSmtpCli::replyLine)
        lines.append(line);
    EXPECT_EQ(lines, (QList<AnsiString> { "250-first", "250-second", "250 last" }));
    EXPECT_EQ(rx, "220 partial");

    // The bound holds whether or not the line end has arrived yet.
    const AnsiString longest(TSslSmtpCli::MaxReplyLine, 'x');
    // The limit applies to the text without its line end, so a line of exactly MaxReplyLine
    // characters still passes.
    QByteArray ok = longest + "\r\n";
    EXPECT_EQ(TSslSmtpCli::NextReplyLine(ok, line), TSslSmtpCli::replyLine);
    EXPECT_EQ(line, longest);
    QByteArray tooLong = longest + "y\r\n";
    EXPECT_EQ(TSslSmtpCli::NextReplyLine(tooLong, line), TSslSmtpCli::replyLineTooLong);
    // Two characters over and no end in sight: the line can no longer become valid, so it is
    // refused without waiting. Otherwise a server that never ends its line could fill the memory.
    QByteArray noEnd = longest + "yy";
    EXPECT_EQ(TSslSmtpCli::NextReplyLine(noEnd, line), TSslSmtpCli::replyLineTooLong);

    struct Case {
        AnsiString line;
        bool valid;
        int code;
        bool last;
    };
    // A valid line is three digits followed by nothing, a blank or a hyphen. The hyphen announces
    // more lines, so last is false for it alone; a tab, a letter or a leading blank makes the line
    // invalid.
    const Case cases[] = {
        { "250", true, 250, true },
        { "250 ok", true, 250, true },
        { "250-PIPELINING", true, 250, false },
        { "550 5.1.1 no such user", true, 550, true },
        { "25", false, 0, false },
        { "25x ok", false, 0, false },
        { "250ok", false, 0, false },
        { "250\tok", false, 0, false },
        { " 250 ok", false, 0, false },
        { "", false, 0, false },
    };
    for (const Case &k : cases) {
        int code = 0;
        bool last = false;
        EXPECT_EQ(TSslSmtpCli::ParseReplyLine(k.line, code, last), k.valid) << k.line.constData();
        // Code and last are compared for valid lines alone, as a caller must not use them after a
        // refusal.
        if (k.valid) {
            EXPECT_EQ(code, k.code) << k.line.constData();
            EXPECT_EQ(last, k.last) << k.line.constData();
        }
    }
}

TEST(SmtpRules, EhloNamesAndAddresses)
{
    EXPECT_TRUE(TSslSmtpCli::ValidEhloName("mail.example.org"));
    // An address in square brackets is the form SMTP gives a host without a name.
    EXPECT_TRUE(TSslSmtpCli::ValidEhloName("[127.0.0.1]"));
    EXPECT_FALSE(TSslSmtpCli::ValidEhloName(""));
    EXPECT_FALSE(TSslSmtpCli::ValidEhloName("a b"));
    EXPECT_FALSE(TSslSmtpCli::ValidEhloName("a\r\nQUIT"));
    EXPECT_FALSE(TSslSmtpCli::ValidEhloName("a\tb"));
    EXPECT_TRUE(TSslSmtpCli::ValidAddress("alice@example.org"));
    EXPECT_TRUE(TSslSmtpCli::ValidAddress("")); // the null sender
    EXPECT_FALSE(TSslSmtpCli::ValidAddress("a@b\r\nDATA"));
    // The > would end the address early and turn the rest into a parameter of the command.
    EXPECT_FALSE(TSslSmtpCli::ValidAddress("a@b> SIZE=1"));
}

TEST(WSocket, ErrorDescriptionsAndDates)
{
    EXPECT_EQ(WSocketErrorDesc(WSAECONNREFUSED), "Connection refused");
    // SMTP reply codes and the client's own codes share one int with the socket errors but have no
    // text here; for those the client's ErrorMessage is the source.
    EXPECT_EQ(WSocketErrorDesc(550), "Not a WinSock error");
    EXPECT_EQ(WSocketErrorDesc(errTls), "Not a WinSock error");
    // The date leaves the machine: it is written in UTC, whatever the local time zone, so it
    // never tells where the sender lives.
    const QByteArray oldTz = qgetenv("TZ");
    // One zone east of UTC, one west and UTC itself. In TZ the sign is reversed, so IST-5:30 lies
    // five and a half hours ahead of UTC.
    for (const char *zone : { "IST-5:30", "EST5EDT", "UTC0" }) {
        SCOPED_TRACE(zone);
        qputenv("TZ", zone);
        // The C library keeps the zone it has read, so it must be told to look at TZ again after
        // each change.
        tzset();
        // 07:05:09 at one hour ahead of UTC is 06:05:09 in UTC, which is the time expected below
        // under each of the three zones.
        const QDateTime t(QDate(2026, 12, 14), QTime(7, 5, 9), QTimeZone(3600));
        const AnsiString s = Rfc822DateTime(t);
        EXPECT_EQ(s, "Mon, 14 Dec 2026 06:05:09 +0000");
        // The same moment expressed in the machine's zone must give the same text; this is the
        // form that would leak the offset if it were written as it stands.
        EXPECT_EQ(Rfc822DateTime(t.toLocalTime()), s);
        const QDateTime back = QDateTime::fromString(QString::fromLatin1(s), Qt::RFC2822Date);
        // Reads the text back and compares seconds since the epoch, so that a right-looking date
        // with a wrong offset would be caught.
        EXPECT_EQ(back.toSecsSinceEpoch(), t.toSecsSinceEpoch()) << s.constData();
    }
    // A null value means TZ was not set before, which differs from set but empty, so the variable
    // is removed instead of being left empty.
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    // Makes the C library take up the restored zone; later tests in this process would otherwise
    // go on with the last one from the loop.
    tzset();
}

} // namespace
