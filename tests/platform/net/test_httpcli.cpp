// The HTTP(S) client against real peers on 127.0.0.1: an HTTP and an HTTPS server script,
// tinyproxy with Basic auth, microsocks and our own SOCKS 4/4a/5 proxy.

#include "netpeers.h"
#include "platform/net/httpcli.h"
#include "platform/net/wsocket.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace vnonet;

namespace {

// Runs one GET and records the events in order, as the download dialog sees them.
struct Fetch {
    TSslHttpCli cli;
    QBuffer buffer;
    QStringList events;
    // A count and not a flag, so that a request reported done twice shows up; get() keeps running
    // events after the loop ends to give a second report its chance.
    int done = 0;
    // Starts at -1, which differs from success, so a check for error 0 also fails when the done
    // event never came and the guard timer ended the wait.
    int error = -1;
    THttpRequest request = httpABORT;
    QByteArray socksError;
    QEventLoop loop;
    // Optional hook, run inside OnDocData after the event is recorded. CancelMidTransfer aborts
    // the client from here, which means Abort is called from within the client's own callback.
    std::function<void()> onData;

    // The handlers capture this, so they are tied to the address of this Fetch. A test may replace
    // a handler after construction, but then it takes over what that handler did, such as quitting
    // the loop.
    Fetch()
    {
        // The buffer must be open before the client writes to it, since a QBuffer refuses writes
        // while closed.
        buffer.open(QIODevice::ReadWrite);
        cli.RcvdStream = &buffer;
        cli.OnHeaderEnd = [this] { events << "header"; };
        cli.OnDocBegin = [this] { events << "begin"; };
        cli.OnDocData = [this](const char *, qint64 n) {
            // Consecutive chunks collapse into one entry because their number depends on how the
            // network splits the body. Three chunks still give header, begin, data, end, done,
            // which can be compared with kWhole.
            if (events.isEmpty() || events.last() != "data")
                events << "data";
            EXPECT_GT(n, 0);
            if (onData)
                onData();
        };
        cli.OnDocEnd = [this] { events << "end"; };
        cli.OnSocksError = [this](const AnsiString &t) {
            events << "socks";
            socksError = t;
        };
        // The results are stored before the loop is told to quit, so get() returns with done,
        // error and request already set.
        cli.OnRequestDone = [this](THttpRequest rq, int e) {
            events << "done";
            ++done;
            error = e;
            request = rq;
            loop.quit();
        };
    }

    // Starts the request and blocks in a nested event loop until the done handler quits it.
    // SslContext, the proxy settings and the limits have to be set before the call. The done event
    // must come from the event loop: a quit before exec() has no effect, and the wait would last
    // until the guard fires.
    void get(const AnsiString &url)
    {
        cli.URL = url;
        cli.GetASync();
        QTimer::singleShot(60000, &loop, &QEventLoop::quit); // only a guard against hanging
        loop.exec();
        // Up to 20 rounds of about 10 ms each let late events arrive after the outcome. A second
        // done or data after an abort would otherwise go unnoticed.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    // Returns the whole buffer whatever its write position, so pages fetched one after another
    // with the same Fetch add up unless the test clears the buffer between them.
    QByteArray body() const { return buffer.data(); }
};

// The exact sequence of a successful fetch, redirects and proxy tunnels included. A list
// comparison catches a missing, repeated or misplaced event at once.
const QStringList kWhole { "header", "begin", "data", "end", "done" };

// The two page servers are shared by the whole suite because starting them is slow compared with a
// request; the TLS context is a normal member, so a test that changes it does not affect the next
// one.
class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const nettest::Certs &c = nettest::certs();
        ASSERT_TRUE(c.ok) << c.error.toStdString();
        root = nettest::scratchDir() + "/www";
        QDir().mkpath(root);
        // The page is 3000 lines of 26 characters plus the digits of the number: 78,000 + 10,890 =
        // 88,890 bytes. That is more than one IP packet can carry, so the body has to be put
        // together from several pieces.
        QByteArray page;
        for (int i = 0; i < 3000; ++i)
            page += "line " + QByteArray::number(i) + " of the fixture page\n";
        vnotest::writeFile(root + "/page.txt", page);
        // The peers are kept through static pointers, as static members outlive the single fixture
        // objects; TearDownTestSuite owns their deletion.
        http = new vnotest::Peer;
        https = new vnotest::Peer;
        httpPort = vnotest::freePort();
        httpsPort = vnotest::freePort();
        ASSERT_TRUE(nettest::startScript(*http, "httpd.py", httpPort, { "--root", root }));
        // The --client-ca option lets this one server serve both halves of
        // ClientCertificateIsPresented: it reads a certificate if the client sends one and still
        // answers a client without.
        ASSERT_TRUE(nettest::startScript(*https, "httpd.py", httpsPort,
            { "--root", root, "--cert", c.serverPem, "--key", c.serverKey, "--client-ca",
                c.caPem }));
    }
    // Also correct after a setup that stopped halfway, as a pointer not yet assigned is null and
    // deleting null does nothing. Resetting both lets the suite be set up again in the same
    // process.
    static void TearDownTestSuite()
    {
        delete http;
        delete https;
        http = https = nullptr;
    }
    void SetUp() override { ctx.AddTrustedCaFile(FromPath(nettest::certs().caPem)); }

    static AnsiString httpUrl(const char *path)
    {
        return "http://127.0.0.1:" + QByteArray::number(httpPort) + path;
    }
    // Uses the name localhost where httpUrl uses the address. The TLS tests thereby check a host
    // name, and the SOCKS tests have a name to pass on to the proxy.
    static AnsiString httpsUrl(const char *path)
    {
        return "https://localhost:" + QByteArray::number(httpsPort) + path;
    }
    // Read from the very file the servers deliver, so the expected body cannot drift from what
    // SetUpTestSuite wrote.
    static QByteArray page() { return vnotest::readFile(root + "/page.txt"); }

    // Trusts the test CA after SetUp, but it is not attached to a Fetch by itself: a test using
    // https sets cli.SslContext, and one that wants distrust passes a context of its own.
    TSslContext ctx;
    static inline QString root;
    static inline vnotest::Peer *http = nullptr;
    static inline vnotest::Peer *https = nullptr;
    static inline int httpPort = 0;
    static inline int httpsPort = 0;
};

TEST_F(HttpTest, PlainGetRaisesTheEventsInOrder)
{
    Fetch f;
    f.get(httpUrl("/file/page.txt"));
    EXPECT_EQ(f.events, kWhole);
    EXPECT_EQ(f.error, 0);
    EXPECT_EQ(f.request, httpGET);
    EXPECT_EQ(f.body(), page());
    EXPECT_EQ(f.cli.StatusCode, 200);
    EXPECT_EQ(f.cli.ContentLength, page().size());
    EXPECT_TRUE(
        f.cli.RcvdHeader.IndexOf("Content-Length: " + QByteArray::number(page().size())) >= 0);
}

// The peer's /echo page sends the request back as its body, which is how the test gets to see the
// request line and headers the client really sent.
TEST_F(HttpTest, RequestIsHttp10WithTheFixedHeaders)
{
    Fetch f;
    f.get(httpUrl("/echo"));
    ASSERT_EQ(f.error, 0);
    EXPECT_TRUE(f.body().startsWith("GET /echo HTTP/1.0\n")) << f.body().constData();
    EXPECT_TRUE(f.body().contains("User-Agent: Mozilla/4.0 (compatible; ICS)"));
    EXPECT_TRUE(
        f.body().contains("Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*"));
}

TEST_F(HttpTest, HttpsVerifiesChainAndHostName)
{
    {
        Fetch f;
        f.cli.SslContext = &ctx;
        f.get(httpsUrl("/file/page.txt"));
        EXPECT_EQ(f.events, kWhole);
        EXPECT_EQ(f.body(), page());
    }
    {
        TSslContext untrusted; // system roots only
        Fetch f;
        f.cli.SslContext = &untrusted;
        f.get(httpsUrl("/file/page.txt"));
        // No header event is expected, since verification fails before any HTTP is exchanged. A
        // page from an unverified server must not reach the handlers even in part.
        EXPECT_EQ(f.events, QStringList { "done" });
        EXPECT_EQ(f.error, errTls);
        EXPECT_TRUE(f.body().isEmpty());
    }
    {
        // The certificate is for localhost and 127.0.0.1, not for this name.
        Fetch f;
        f.cli.SslContext = &ctx;
        f.get("https://localhost.localdomain.invalid:" + QByteArray::number(httpsPort)
            + "/file/page.txt");
        // The code is left open because the name ends in .invalid, which is reserved never to
        // resolve: normally the lookup fails, and if some resolver answered anyway, the
        // certificate check would refuse the name.
        EXPECT_NE(f.error, 0);
        EXPECT_TRUE(f.body().isEmpty());
    }
}

// This certificate is signed by the CA that ctx trusts and the connection goes to the right
// machine, so the host name is the one thing left that can fail. A client that checked just the
// chain would pass here wrongly.
TEST_F(HttpTest, WrongHostCertificateIsRefused)
{
    const nettest::Certs &c = nettest::certs();
    const int port = vnotest::freePort();
    vnotest::Peer peer;
    ASSERT_TRUE(nettest::startScript(peer, "httpd.py", port,
        { "--root", root, "--cert", c.wrongHostPem, "--key", c.wrongHostKey }));
    Fetch f;
    f.cli.SslContext = &ctx;
    f.get("https://localhost:" + QByteArray::number(port) + "/file/page.txt");
    EXPECT_EQ(f.error, errTls);
    EXPECT_EQ(f.events, QStringList { "done" });
}

TEST_F(HttpTest, ClientCertificateIsPresented)
{
    TSslContext withCert;
    withCert.AddTrustedCaFile(FromPath(nettest::certs().caPem));
    withCert.SslCertFile = FromPath(nettest::certs().clientPem);
    Fetch f;
    f.cli.SslContext = &withCert;
    f.get(httpsUrl("/whoami"));
    ASSERT_EQ(f.error, 0) << f.cli.ReasonPhrase.constData();
    EXPECT_EQ(f.body(), "client=vno-client\n");

    // The same server and page without a client certificate give an empty name, which shows that
    // vno-client above came from the certificate and not from the server.
    Fetch without;
    without.cli.SslContext = &ctx;
    without.get(httpsUrl("/whoami"));
    EXPECT_EQ(without.body(), "client=\n");
}

TEST_F(HttpTest, EncryptedClientKeyIsRefusedWithoutAskingForItsPassphrase)
{
    // The key's passphrase is never asked for on the terminal or read from standard input:
    // a GUI program would block there. Standard input holds the passphrase here, so a
    // client that read it would present the certificate.
    const nettest::Certs &c = nettest::certs();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const QByteArray answer = c.clientKeyPassphrase.toLatin1() + "\n";
    // The few bytes fit into the pipe's buffer, so the write returns although nobody reads yet.
    // With the write end closed afterwards, a client that did read would get the passphrase and
    // then end of file instead of hanging the test.
    ASSERT_EQ(write(fds[1], answer.constData(), size_t(answer.size())), answer.size());
    ::close(fds[1]);
    // Descriptor 0 belongs to the whole process, so the original is kept aside and put back below;
    // without that, later tests would inherit the used-up pipe.
    const int savedStdin = dup(0);
    dup2(fds[0], 0);
    ::close(fds[0]);

    TSslContext withCert;
    withCert.AddTrustedCaFile(FromPath(c.caPem));
    withCert.SslCertFile = FromPath(c.clientEncryptedPem);
    Fetch f;
    f.cli.SslContext = &withCert;
    f.get(httpsUrl("/whoami"));

    // Put back before the checks, right after the request, so that standard input is replaced for
    // no longer than the fetch itself.
    dup2(savedStdin, 0);
    ::close(savedStdin);
    // Its own code, apart from errTls: the failure lies in preparing this side's certificate and
    // key, not in what the server presented.
    EXPECT_EQ(f.error, errTlsSetup) << f.cli.ReasonPhrase.constData();
    EXPECT_NE(f.body(), "client=vno-client\n");
}

// Pins the limit of five hops and the rule that a redirect may go from http up to https but not
// back, nor to another scheme. Targets given in the query are percent-encoded, because their own
// colons and slashes would otherwise mix with the outer URL.
TEST_F(HttpTest, Redirects)
{
    const AnsiString toHttp = httpUrl("/file/page.txt");
    const AnsiString toHttps = httpsUrl("/file/page.txt");
    struct Case {
        const char *name;
        AnsiString url;
        int error;
    };
    const Case cases[] = {
        { "five hops", httpUrl("/redirect/5"), 0 },
        { "six hops", httpUrl("/redirect/6"), errRedirect },
        { "http to https",
            httpUrl("/redirect-to?url=") + QUrl::toPercentEncoding(QString::fromLatin1(toHttps)),
            0 },
        { "https to http",
            httpsUrl("/redirect-to?url=") + QUrl::toPercentEncoding(QString::fromLatin1(toHttp)),
            errRedirect },
        { "to ftp", httpUrl("/redirect-to?url=ftp%3A%2F%2F127.0.0.1%2Fx"), errRedirect },
        { "to file", httpUrl("/redirect-to?url=file%3A%2F%2F%2Fetc%2Fpasswd"), errRedirect },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Fetch f;
        f.cli.SslContext = &ctx;
        f.get(k.url);
        EXPECT_EQ(f.error, k.error) << f.cli.ReasonPhrase.constData();
        // The hops in between are not reported: five redirects and the final page still make one
        // done event and one kWhole sequence.
        EXPECT_EQ(f.done, 1);
        if (k.error == 0) {
            EXPECT_EQ(f.events, kWhole);
            EXPECT_EQ(f.body(), page());
        } else {
            // A refused redirect raises no header or begin event, so the redirect answer's own
            // body is never taken for the page.
            EXPECT_EQ(f.events, QStringList { "done" });
            EXPECT_TRUE(f.body().isEmpty());
        }
    }
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreFetched)
{
    Fetch f;
    f.get("file:///etc/passwd");
    EXPECT_EQ(f.events, QStringList { "done" });
    // The URL asked for first goes through the same scheme rule as a redirect target, which is why
    // it fails with errRedirect although no redirect took place.
    EXPECT_EQ(f.error, errRedirect);
    EXPECT_TRUE(f.body().isEmpty());
}

TEST_F(HttpTest, ErrorStatusIsATransportFailure)
{
    Fetch f;
    f.get(httpUrl("/status/404"));
    EXPECT_EQ(f.events, QStringList { "done" });
    // The HTTP status itself becomes the error code. The server's error page is dropped, so that
    // its text cannot be mistaken for the content asked for.
    EXPECT_EQ(f.error, 404);
    EXPECT_EQ(f.cli.ReasonPhrase, "Not Found");
    EXPECT_TRUE(f.body().isEmpty());
}

TEST_F(HttpTest, PageSizeCap)
{
    struct Case {
        const char *path;
        qint64 cap;
        int error;
    };
    // The cap is inclusive: with a cap of 100000, a page of 100000 bytes passes and one of 100001
    // fails. The two kinds of path cover both places where it has to hold, the announced length
    // and the running count when no length is given.
    const Case cases[] = {
        { "/big?size=100000", 100000, 0 },
        { "/big?size=100001", 100000, errTooLarge }, // refused from its Content-Length
        { "/big-nolength?size=100000", 100000, 0 },
        { "/big-nolength?size=300000", 100000, errTooLarge }, // refused while it arrives
        { "/big?size=5000000000", 16 * 1024 * 1024, errTooLarge }, // a length beyond 32 bits
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path);
        Fetch f;
        f.cli.MaxDocumentSize = k.cap;
        f.get(httpUrl(k.path));
        EXPECT_EQ(f.error, k.error) << f.cli.ReasonPhrase.constData();
        EXPECT_EQ(f.done, 1);
        // Holds for the refused pages too: a body that runs over the cap while arriving must not
        // be written beyond it before the client stops.
        EXPECT_LE(f.body().size(), k.cap);
        if (k.error == 0) {
            EXPECT_EQ(f.events, kWhole);
        } else {
            // The full event list is not compared here, as a page refused while it arrives may
            // already have raised header, begin and data. What must be missing is the end.
            EXPECT_FALSE(f.events.contains("end"));
        }
    }
    EXPECT_EQ(TSslHttpCli().MaxDocumentSize, 16 * 1024 * 1024);
}

TEST_F(HttpTest, ShortBodyIsATransportFailure)
{
    Fetch f;
    f.get(httpUrl("/short"));
    EXPECT_EQ(f.error, errShortBody) << f.cli.ReasonPhrase.constData();
    // Part of the page may already be in the stream by then, so a caller has to wait for done and
    // its error before using what it received.
    EXPECT_FALSE(f.events.contains("end"));
    EXPECT_EQ(f.events.last(), "done");
}

TEST_F(HttpTest, StalledServerTimesOut)
{
    Fetch f;
    f.cli.TimeoutMs = 300;
    f.get(httpUrl("/stall"));
    EXPECT_EQ(f.error, WSAETIMEDOUT);
    EXPECT_EQ(f.done, 1);
    EXPECT_FALSE(f.events.contains("end"));
    // Busy must be false once the time-out is reported; otherwise the same client could not take
    // the next request.
    EXPECT_FALSE(f.cli.Busy());
}

TEST_F(HttpTest, CancelMidTransfer)
{
    Fetch f;
    bool aborted = false;
    int dataAfterAbort = 0;
    // The first chunk triggers the abort from inside the client's data callback; any later call
    // finds aborted set and is counted, which exposes a client that goes on delivering buffered
    // data.
    f.onData = [&] {
        if (aborted) {
            ++dataAfterAbort;
            return;
        }
        aborted = true;
        f.cli.Abort();
    };
    f.get(httpUrl("/slow?size=200000"));
    EXPECT_TRUE(aborted);
    EXPECT_EQ(dataAfterAbort, 0);
    EXPECT_EQ(f.done, 1);
    // An aborted transfer is reported as the request it was, httpGET with errAborted. The idle
    // abort below is reported as httpABORT with error 0 instead, so a handler can tell the two
    // apart.
    EXPECT_EQ(f.request, httpGET);
    EXPECT_EQ(f.error, errAborted);
    EXPECT_FALSE(f.events.contains("end"));

    // With nothing running, an abort is reported done at once (from the event loop).
    Fetch idle;
    idle.cli.Abort();
    // Fetch::get would start a request, so the loop and its guard are run by hand here.
    QTimer::singleShot(60000, &idle.loop, &QEventLoop::quit);
    idle.loop.exec();
    EXPECT_EQ(idle.done, 1);
    EXPECT_EQ(idle.request, httpABORT);
    // Since error starts at -1, the 0 proves that the done event really came; request alone would
    // not, because httpABORT is also its starting value.
    EXPECT_EQ(idle.error, 0);
}

TEST_F(HttpTest, OneClientServesTheNextPageAfterEveryKindOfFailure)
{
    // The download dialog keeps one client for the whole session.
    Fetch f;
    f.cli.SslContext = &ctx;
    struct Step {
        const char *name;
        AnsiString url;
        int error;
        int timeoutMs = 30000; // short only where the time-out is the failure: a loaded machine
                               // can take over a second for a TLS handshake
    };
    const Step steps[] = {
        { "status", httpUrl("/status/500"), 500 },
        { "time-out", httpUrl("/stall"), WSAETIMEDOUT, 1000 },
        { "refused", "http://127.0.0.1:" + QByteArray::number(vnotest::freePort()) + "/",
            WSAECONNREFUSED },
        { "short body", httpUrl("/short"), errShortBody },
        { "page", httpsUrl("/file/page.txt"), 0 },
    };
    // The last step must be the successful page: the checks after the loop look at its events and
    // body. The failures before it each leave the client in a different state, one of them with a
    // request cut off by the timer.
    for (const Step &k : steps) {
        SCOPED_TRACE(k.name);
        f.cli.TimeoutMs = k.timeoutMs;
        f.events.clear();
        f.buffer.buffer().clear();
        // Clearing the bytes does not move the device's position. Without the seek the next page
        // would be written at the old offset, and body() would start with a gap.
        f.buffer.seek(0);
        f.done = 0;
        f.get(k.url);
        EXPECT_EQ(f.done, 1);
        EXPECT_EQ(f.error, k.error) << f.cli.ReasonPhrase.constData();
        EXPECT_FALSE(f.cli.Busy());
    }
    EXPECT_EQ(f.events, kWhole);
    EXPECT_EQ(f.body(), page());
}

TEST_F(HttpTest, NextRequestFromTheDoneHandler)
{
    // The download dialog starts the next page from the done event.
    Fetch f;
    int pages = 0;
    // Replaces the recording handler, so this one has to quit the loop. With pages at 1 and 2 it
    // starts another request, at 3 it stops. The client must already count as idle when it raises
    // done, or the nested GetASync could not start.
    f.cli.OnRequestDone = [&](THttpRequest, int e) {
        EXPECT_EQ(e, 0);
        if (++pages < 3) {
            f.cli.URL = httpUrl("/file/page.txt");
            f.cli.GetASync();
        } else {
            f.loop.quit();
        }
    };
    f.get(httpUrl("/file/page.txt"));
    EXPECT_EQ(pages, 3);
    // The buffer is not cleared between the requests, so the three pages follow each other: 3 x
    // 88,890 = 266,670 bytes.
    EXPECT_EQ(f.body(), page() + page() + page());
}

// ---- proxies ----

TEST_F(HttpTest, HttpProxyWithBasicAuth)
{
    const int proxyPort = vnotest::freePort();
    const QString conf = nettest::scratchDir() + "/tinyproxy.conf";
    // The configuration must be on disk before tinyproxy starts, since it is read through the -c
    // option.
    vnotest::writeFile(conf,
        "Port " + QByteArray::number(proxyPort)
            + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
              "BasicAuth proxyuser proxypw\nAllow 127.0.0.1\nLogLevel Error\n");
    vnotest::Peer proxy;
    ASSERT_TRUE(proxy.start("tinyproxy", { "-d", "-c", conf }, proxyPort));
    struct Case {
        const char *name;
        bool tls;
        const char *password;
        bool ok;
    };
    const Case cases[] = {
        { "http", false, "proxypw", true },
        { "https through CONNECT", true, "proxypw", true },
        { "wrong password", false, "nope", false },
        { "wrong password, https", true, "nope", false },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Fetch f;
        f.cli.SslContext = &ctx;
        f.cli.Proxy = "127.0.0.1";
        f.cli.ProxyPort = QByteArray::number(proxyPort);
        f.cli.ProxyUsername = "proxyuser";
        f.cli.ProxyPassword = k.password;
        // For https the password is already refused at the CONNECT, before a tunnel exists, so
        // neither TLS nor the page server is reached in that case.
        f.get(k.tls ? httpsUrl("/file/page.txt") : httpUrl("/file/page.txt"));
        if (k.ok) {
            EXPECT_EQ(f.error, 0) << f.cli.ReasonPhrase.constData();
            EXPECT_EQ(f.events, kWhole); // the tunnel's own reply raises nothing
            EXPECT_EQ(f.body(), page());
        } else {
            // tinyproxy answers a wrong password with 401, a missing one with 407.
            EXPECT_TRUE(f.error == 407 || f.error == 401) << f.error;
            EXPECT_TRUE(f.body().isEmpty());
        }
    }
}

TEST_F(HttpTest, SocksProxies)
{
    struct Case {
        const char *level;
        bool auth;
        const char *password;
        const char *logged; // what our proxy was given; empty: microsocks
        int error;
    };
    // Levels 4A and 4a stand side by side because the level is compared without regard to case.
    // Each logged text begins with the protocol the proxy saw, which shows that level 4 sent an
    // address and the others a name.
    const Case cases[] = {
        { "4", false, nullptr, "4 addr 127.0.0.1", 0 },
        { "4A", false, nullptr, "4a name localhost", 0 },
        { "4a", false, nullptr, "4a name localhost", 0 },
        { "5", false, nullptr, "5 name localhost", 0 },
        { "5", true, "pw", "5 name localhost", 0 },
        { "5", true, "pw", "", 0 },
        { "5", true, "wrong", "", socksAuthenticationFailed },
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.level) + " " + (k.password ? k.password : "")
            + (*k.logged ? " own" : " microsocks"));
        const int socksPort = vnotest::freePort();
        // A log for each case, numbered by n, so that the check at the start of the file cannot
        // match a line left by an earlier case.
        const QString log = nettest::scratchDir() + QString("/http-socks-%1.log").arg(n++);
        vnotest::Peer socks;
        if (*k.logged) {
            QStringList args { "--log", log };
            if (k.auth)
                args += { "--user", "pu", "--password", "pw" };
            ASSERT_TRUE(nettest::startScript(socks, "socksd.py", socksPort, args));
        } else {
            ASSERT_TRUE(socks.start("microsocks",
                { "-i", "127.0.0.1", "-p", QString::number(socksPort), "-u", "pu", "-P", "pw" },
                socksPort));
        }
        Fetch f;
        f.cli.SslContext = &ctx;
        f.cli.Socks.SocksServer = "127.0.0.1";
        f.cli.Socks.SocksPort = QByteArray::number(socksPort);
        f.cli.Socks.SocksLevel = k.level;
        if (k.auth) {
            f.cli.Socks.SocksAuthentication = socksAuthenticateUsercode;
            f.cli.Socks.SocksUsercode = "pu";
            f.cli.Socks.SocksPassword = k.password;
        }
        // Level 4 sends an address, so the host must resolve here; the others pass the name.
        f.get(QByteArray(k.level) == "4" ? httpUrl("/file/page.txt") : httpsUrl("/file/page.txt"));
        EXPECT_EQ(f.error, k.error) << f.cli.ReasonPhrase.constData();
        if (k.error == 0) {
            EXPECT_EQ(f.body(), page());
            if (*k.logged) {
                EXPECT_TRUE(vnotest::readFile(log).startsWith(k.logged))
                    << vnotest::readFile(log).constData();
            }
        } else {
            // The SOCKS failure is told before the request ends.
            ASSERT_GE(f.events.size(), 2);
            // The entry before the last: with the events socks and done, size 2, this is index 0.
            // The size check above must stay fatal, or a shorter list would be read out of range.
            EXPECT_EQ(f.events[f.events.size() - 2], "socks");
            EXPECT_FALSE(f.socksError.isEmpty());
        }
    }
}

TEST_F(HttpTest, ProxySettingsWinOverTheEnvironment)
{
    // A no_proxy list in the environment must not send a request around the chosen proxy
    // (through Tor that would show the user's own address to the server).
    const int deadPort = vnotest::freePort(); // nothing listens there
    // Both spellings are set because programs and libraries differ in which one they read. The
    // star stands for all hosts, the strongest form of the exemption.
    qputenv("no_proxy", "*");
    qputenv("NO_PROXY", "*");
    for (bool socks : { true, false }) {
        SCOPED_TRACE(socks ? "SOCKS" : "HTTP proxy");
        Fetch f;
        if (socks) {
            f.cli.Socks.SocksServer = "127.0.0.1";
            f.cli.Socks.SocksPort = QByteArray::number(deadPort);
            f.cli.Socks.SocksLevel = "5";
        } else {
            f.cli.Proxy = "127.0.0.1";
            f.cli.ProxyPort = QByteArray::number(deadPort);
        }
        f.get(httpUrl("/file/page.txt"));
        // The page server itself is running and reachable, so a success here could come from
        // nothing but a direct connection around the dead proxy.
        EXPECT_NE(f.error, 0);
        EXPECT_TRUE(f.body().isEmpty());
    }
    // The environment belongs to the process, so the variables are taken out again before other
    // tests make requests.
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
}

TEST_F(HttpTest, Socks5OffersOnlyTheConfiguredAuthentication)
{
    // No authentication, or user code and password: nothing else (no GSS-API, which would
    // hand the proxy a Kerberos exchange in the user's name).
    for (bool auth : { false, true }) {
        SCOPED_TRACE(auth ? "with password" : "without");
        const int socksPort = vnotest::freePort();
        const QString methods
            = nettest::scratchDir() + QString("/methods-%1.log").arg(auth ? 1 : 0);
        QStringList args { "--log", nettest::scratchDir() + "/methods-requests.log",
            "--methods-log", methods };
        if (auth)
            args += { "--user", "pu", "--password", "pw" };
        vnotest::Peer socks;
        ASSERT_TRUE(nettest::startScript(socks, "socksd.py", socksPort, args));
        Fetch f;
        f.cli.Socks.SocksServer = "127.0.0.1";
        f.cli.Socks.SocksPort = QByteArray::number(socksPort);
        f.cli.Socks.SocksLevel = "5";
        if (auth) {
            f.cli.Socks.SocksAuthentication = socksAuthenticateUsercode;
            f.cli.Socks.SocksUsercode = "pu";
            f.cli.Socks.SocksPassword = "pw";
        }
        f.get(httpUrl("/file/page.txt"));
        EXPECT_EQ(f.error, 0) << f.cli.ReasonPhrase.constData();
        // The numbers are the SOCKS 5 method codes: 0 is no authentication, 2 is user name and
        // password. With a password set both are offered; GSS-API would show up as 1.
        EXPECT_EQ(vnotest::readFile(methods), auth ? "0,2\n" : "0\n");
    }
}

TEST_F(HttpTest, HttpsThroughEveryProxyIsVerified)
{
    // The tunnel changes nothing: the server's chain and name are checked end to end.
    const int socksPort = vnotest::freePort();
    vnotest::Peer socks;
    ASSERT_TRUE(nettest::startScript(
        socks, "socksd.py", socksPort, { "--log", nettest::scratchDir() + "/verify-socks.log" }));
    const int proxyPort = vnotest::freePort();
    const QString conf = nettest::scratchDir() + "/tinyproxy-verify.conf";
    vnotest::writeFile(conf,
        "Port " + QByteArray::number(proxyPort)
            + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\nLogLevel Error\n");
    vnotest::Peer proxy;
    ASSERT_TRUE(proxy.start("tinyproxy", { "-d", "-c", conf }, proxyPort));

    // Three ways through a proxy times two trust settings give six fetches over the same two
    // proxies. The trusted runs show that the path works, so the untrusted ones fail for their
    // certificate and not for a broken tunnel.
    for (const char *via : { "socks4a", "socks5", "http" }) {
        for (bool trusted : { true, false }) {
            SCOPED_TRACE(std::string(via) + (trusted ? " trusted" : " untrusted"));
            TSslContext systemRootsOnly;
            Fetch f;
            f.cli.SslContext = trusted ? &ctx : &systemRootsOnly;
            if (QByteArray(via) == "http") {
                f.cli.Proxy = "127.0.0.1";
                f.cli.ProxyPort = QByteArray::number(proxyPort);
            } else {
                f.cli.Socks.SocksServer = "127.0.0.1";
                f.cli.Socks.SocksPort = QByteArray::number(socksPort);
                f.cli.Socks.SocksLevel = QByteArray(via) == "socks5" ? "5" : "4a";
            }
            f.get(httpsUrl("/file/page.txt"));
            if (trusted) {
                EXPECT_EQ(f.error, 0) << f.cli.ReasonPhrase.constData();
                EXPECT_EQ(f.body(), page());
            } else {
                EXPECT_EQ(f.error, errTls) << f.cli.ReasonPhrase.constData();
                // No socks event is expected either: the proxy did its part, and the failure
                // belongs to the TLS link with the server behind it.
                EXPECT_EQ(f.events, QStringList { "done" });
            }
        }
    }
}

TEST_F(HttpTest, ThroughAProxyTheTargetsNameIsVerified)
{
    // The server's certificate names localhost and 127.0.0.1 (the proxy's address), not the
    // host asked for.
    const int socksPort = vnotest::freePort();
    vnotest::Peer socks;
    ASSERT_TRUE(nettest::startScript(socks, "socksd.py", socksPort,
        { "--log", nettest::scratchDir() + "/map-socks.log", "--map",
            "otherhost.example=127.0.0.1" }));
    Fetch f;
    f.cli.SslContext = &ctx;
    f.cli.Socks.SocksServer = "127.0.0.1";
    f.cli.Socks.SocksPort = QByteArray::number(socksPort);
    f.cli.Socks.SocksLevel = "5";
    f.get("https://otherhost.example:" + QByteArray::number(httpsPort) + "/file/page.txt");
    EXPECT_EQ(f.error, errTls) << f.cli.ReasonPhrase.constData();
    EXPECT_TRUE(f.body().isEmpty());
}

TEST(HttpRules, RedirectTargets)
{
    // Filled in when a target is refused; an empty result is the sign of refusal. The arguments
    // are the current URL, the Location value and this text.
    AnsiString reason;
    EXPECT_EQ(
        TSslHttpCli::NextRedirectUrl("http://a.example/x/y", "/z", reason), "http://a.example/z");
    // A relative target replaces the last segment of the current path: from /x/y, w leads to /x/w,
    // while /z above replaced the whole path.
    EXPECT_EQ(
        TSslHttpCli::NextRedirectUrl("http://a.example/x/y", "w", reason), "http://a.example/x/w");
    EXPECT_EQ(TSslHttpCli::NextRedirectUrl("http://a.example/", "https://b.example/", reason),
        "https://b.example/");
    // A target starting with two slashes keeps the scheme of the current URL, so from https it
    // stays https and is allowed.
    EXPECT_EQ(TSslHttpCli::NextRedirectUrl("https://a.example/", "//b.example/p", reason),
        "https://b.example/p");
    EXPECT_TRUE(
        TSslHttpCli::NextRedirectUrl("https://a.example/", "http://a.example/", reason).isEmpty());
    EXPECT_TRUE(reason.contains("https to http"));
    EXPECT_TRUE(
        TSslHttpCli::NextRedirectUrl("http://a.example/", "gopher://a.example/", reason).isEmpty());
    EXPECT_TRUE(
        TSslHttpCli::NextRedirectUrl("http://a.example/", "file:///etc/passwd", reason).isEmpty());
}

} // namespace
