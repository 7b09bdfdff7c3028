// The TLS link on its own, against a TLS echo peer: plain text held until the handshake ends,
// the graceful close with close_notify against an abort, and the server's own close_notify.

#include "netpeers.h"
#include "platform/net/sslcontext.h"
#include "platform/net/tlslink.h"

#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace {

bool waitFor(const std::function<bool()> &done)
{
    return QTest::qWaitFor(done, 20000);
}

class TlsLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const nettest::Certs &c = nettest::certs();
        ASSERT_TRUE(c.ok) << c.error.toStdString();
        ctx.AddTrustedCaFile(FromPath(c.caPem));
        log = nettest::scratchDir() + "/tlsecho-" + QString::number(++counter) + ".log";
        ASSERT_TRUE(nettest::startScript(
            peer, "tlsecho.py", { "--cert", c.serverPem, "--key", c.serverKey, "--log", log }));
    }

    // The link's events, in order.
    struct Watch {
        QByteArray plain;
        QStringList events;
        AnsiString failure;
    };

    // Connects, starts TLS at once and writes a line before the handshake can have ended.
    bool open(TTlsLink &link, Watch &w)
    {
        QObject::connect(&link, &TTlsLink::readyRead, [&] { w.plain += link.ReadAll(); });
        QObject::connect(&link, &TTlsLink::encrypted, [&] { w.events << "encrypted"; });
        QObject::connect(&link, &TTlsLink::disconnected, [&] { w.events << "disconnected"; });
        QObject::connect(&link, &TTlsLink::tlsFailed, [&](const AnsiString &reason) {
            w.events << "failed";
            w.failure = reason;
        });
        link.Socket().connectToHost("127.0.0.1", quint16(peer.port()));
        if (!waitFor([&] { return link.Socket().state() == QAbstractSocket::ConnectedState; }))
            return false;
        AnsiString error;
        SSL_CTX *shared = ctx.ClientContext(error);
        if (!shared || !link.StartClient(shared, "localhost", error))
            return false;
        link.Write("early\r\n");
        EXPECT_GT(link.BytesToWrite(), 0); // held, counted as queued
        return waitFor([&] { return w.plain.contains("echo: early\r\n") || !w.failure.isEmpty(); });
    }

    QByteArray endings()
    {
        waitFor([&] { return vnotest::readFile(log).endsWith('\n'); });
        return vnotest::readFile(log).trimmed();
    }

    static inline int counter = 0;
    TSslContext ctx;
    vnotest::Peer peer;
    QString log;
};

TEST_F(TlsLinkTest, CloseSendsCloseNotifyAbortDoesNot)
{
    for (bool graceful : { true, false }) {
        SCOPED_TRACE(graceful ? "Close" : "Abort");
        QFile::remove(log);
        TTlsLink link;
        Watch w;
        ASSERT_TRUE(open(link, w)) << w.failure.constData();
        EXPECT_EQ(w.events, QStringList { "encrypted" });
        EXPECT_TRUE(link.Encrypted());
        EXPECT_TRUE(link.ProtocolName().startsWith("TLSv1.")) << link.ProtocolName().constData();
        EXPECT_FALSE(link.CipherName().isEmpty());

        // A few hundred kilobytes in one write come back whole.
        const QByteArray big(300 * 1024, 'z');
        link.Write(big + "\r\n");
        ASSERT_TRUE(waitFor([&] { return w.plain.contains("echo: " + big + "\r\n"); }));

        if (graceful) {
            link.Close();
            EXPECT_TRUE(waitFor(
                [&] { return link.Socket().state() == QAbstractSocket::UnconnectedState; }));
            EXPECT_EQ(endings(), "close_notify");
        } else {
            link.Abort();
            const QByteArray how = endings();
            EXPECT_TRUE(how == "eof" || how == "reset") << how.constData();
        }
        EXPECT_FALSE(w.events.contains("failed"));
    }
}

TEST_F(TlsLinkTest, ServersCloseNotifyEndsTheLinkOnceAfterItsLastData)
{
    TTlsLink link;
    Watch w;
    ASSERT_TRUE(open(link, w)) << w.failure.constData();
    link.Write("BYE\r\n");
    ASSERT_TRUE(waitFor([&] { return w.events.contains("disconnected"); }));
    EXPECT_TRUE(w.plain.endsWith("bye\r\n"));
    EXPECT_EQ(w.events, (QStringList { "encrypted", "disconnected" }));
    link.Close(); // our close_notify answers the server's
    EXPECT_EQ(endings(), "close_notify");
    // The TCP close that follows (the peer closes once it has our close_notify) tells nothing
    // more: once the socket has it, the events are still those of the server's close_notify.
    EXPECT_TRUE(
        waitFor([&] { return link.Socket().state() == QAbstractSocket::UnconnectedState; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(w.events, (QStringList { "encrypted", "disconnected" }));
}

TEST_F(TlsLinkTest, WrongHostFailsWithTheVerifyResult)
{
    TTlsLink link;
    Watch w;
    QObject::connect(&link, &TTlsLink::tlsFailed, [&](const AnsiString &r) { w.failure = r; });
    QObject::connect(&link, &TTlsLink::encrypted, [&] { w.events << "encrypted"; });
    link.Socket().connectToHost("127.0.0.1", quint16(peer.port()));
    ASSERT_TRUE(waitFor([&] { return link.Socket().state() == QAbstractSocket::ConnectedState; }));
    AnsiString error;
    ASSERT_TRUE(link.StartClient(ctx.ClientContext(error), "otherhost.example", error))
        << error.constData();
    link.Write("never sent\r\n");
    ASSERT_TRUE(waitFor([&] { return !w.failure.isEmpty(); }));
    EXPECT_EQ(w.failure, "hostname mismatch");
    EXPECT_TRUE(w.events.isEmpty());
    EXPECT_FALSE(link.Encrypted());
    // The server heard the reason (an alert), not the held text.
    EXPECT_TRUE(endings().startsWith("error")) << vnotest::readFile(log).constData();
}

} // namespace
