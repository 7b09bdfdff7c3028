// The TLS settings: cipher overrides and the client certificate file.

#include "netpeers.h"
#include "platform/net/sslcontext.h"

#include <QFile>
#include <QSslCipher>
#include <QSslKey>

#include <gtest/gtest.h>

namespace {

TEST(SslContext, CipherRuleStringsExpandToNames)
{
    const QList<AnsiString> names = TSslContext::ExpandCipherList("ECDHE+AESGCM");
    ASSERT_FALSE(names.isEmpty());
    for (const AnsiString &n : names)
        EXPECT_TRUE(n.contains("ECDHE") && n.contains("GCM")) << n.constData();
    EXPECT_TRUE(TSslContext::ExpandCipherList("NO-SUCH-CIPHER").isEmpty());
}

TEST(SslContext, ConfigurationVerifiesPeersWithTls12AtLeast)
{
    TSslContext ctx;
    QSslConfiguration conf;
    AnsiString error;
    ASSERT_TRUE(ctx.BuildQtConfiguration(conf, error));
    EXPECT_EQ(conf.peerVerifyMode(), QSslSocket::VerifyPeer);
    EXPECT_EQ(conf.protocol(), QSsl::TlsV1_2OrLater);
    EXPECT_TRUE(conf.localCertificate().isNull());

    ctx.CipherList = "ECDHE+AESGCM";
    ASSERT_TRUE(ctx.BuildQtConfiguration(conf, error));
    for (const QSslCipher &c : conf.ciphers())
        EXPECT_TRUE(c.protocol() == QSsl::TlsV1_3 || c.name().contains("GCM"))
            << c.name().toStdString();

    ctx.CipherList = "NO-SUCH-CIPHER";
    EXPECT_FALSE(ctx.BuildQtConfiguration(conf, error));
    EXPECT_TRUE(error.contains("NO-SUCH-CIPHER"));
}

TEST(SslContext, ClientCertificateFileGivesKeyAndCertificate)
{
    const nettest::Certs &c = nettest::certs();
    ASSERT_TRUE(c.ok) << c.error.toStdString();
    TSslContext ctx;
    ctx.SslCertFile = FromPath(c.clientPem);
    QSslConfiguration conf;
    AnsiString error;
    ASSERT_TRUE(ctx.BuildQtConfiguration(conf, error)) << error.constData();
    EXPECT_EQ(
        conf.localCertificate().subjectInfo(QSslCertificate::CommonName).value(0), "vno-client");
    EXPECT_FALSE(conf.privateKey().isNull());
    EXPECT_EQ(conf.privateKey().algorithm(), QSsl::Ec);

    // A key type Qt has no class for (Ed25519) is used as it is, as the downloads use it.
    ctx.SslCertFile = FromPath(c.clientEdPem);
    ASSERT_TRUE(ctx.BuildQtConfiguration(conf, error)) << error.constData();
    EXPECT_EQ(
        conf.localCertificate().subjectInfo(QSslCertificate::CommonName).value(0), "vno-client-ed");
    EXPECT_FALSE(conf.privateKey().isNull());

    // A certificate without its key, a key under a passphrase (never asked for), and a
    // missing file are refused with a reason.
    ctx.SslCertFile = FromPath(c.clientEncryptedPem);
    EXPECT_FALSE(ctx.BuildQtConfiguration(conf, error));
    ctx.SslCertFile = FromPath(c.caPem);
    EXPECT_FALSE(ctx.BuildQtConfiguration(conf, error));
    ctx.SslCertFile = FromPath(nettest::scratchDir() + "/missing.pem");
    EXPECT_FALSE(ctx.BuildQtConfiguration(conf, error));
    EXPECT_TRUE(error.contains("missing.pem"));
}

// The configuration is built once and reused; a changed setting, an added CA or a certificate
// file replaced on disk gives a new one.
TEST(SslContext, ReusedConfigurationFollowsChangedSettingsAndFiles)
{
    const nettest::Certs &c = nettest::certs();
    ASSERT_TRUE(c.ok) << c.error.toStdString();
    const QString file = nettest::scratchDir() + "/reused-client.pem";
    auto install = [&](const QString &from) {
        QFile::remove(file);
        ASSERT_TRUE(QFile::copy(from, file));
    };
    install(c.clientPem);
    TSslContext ctx;
    ctx.SslCertFile = FromPath(file);
    QSslConfiguration conf;
    AnsiString error;
    auto commonName = [&] {
        return conf.localCertificate().subjectInfo(QSslCertificate::CommonName).value(0);
    };
    ASSERT_TRUE(ctx.BuildQtConfiguration(conf, error)) << error.constData();
    EXPECT_EQ(commonName(), "vno-client");
    ASSERT_TRUE(ctx.BuildQtConfiguration(conf, error)) << error.constData();
    EXPECT_EQ(commonName(), "vno-client");

    install(c.clientEdPem);
    ASSERT_TRUE(ctx.BuildQtConfiguration(conf, error)) << error.constData();
    EXPECT_EQ(commonName(), "vno-client-ed");
    install(c.clientEncryptedPem);
    EXPECT_FALSE(ctx.BuildQtConfiguration(conf, error));
    QFile::remove(file);
    EXPECT_FALSE(ctx.BuildQtConfiguration(conf, error));
    install(c.clientPem);
    ASSERT_TRUE(ctx.BuildQtConfiguration(conf, error)) << error.constData();
    EXPECT_EQ(commonName(), "vno-client");

    ctx.SslCertFile.clear();
    ASSERT_TRUE(ctx.BuildQtConfiguration(conf, error));
    EXPECT_TRUE(conf.localCertificate().isNull());
    ctx.CipherList = "NO-SUCH-CIPHER";
    EXPECT_FALSE(ctx.BuildQtConfiguration(conf, error));
    ctx.CipherList.clear();
    ctx.VerifyDepth = 3;
    ASSERT_TRUE(ctx.BuildQtConfiguration(conf, error));
    EXPECT_EQ(conf.peerVerifyDepth(), 3);

    const qsizetype cas = conf.caCertificates().size();
    ASSERT_TRUE(ctx.AddTrustedCaFile(FromPath(c.caPem)));
    ASSERT_TRUE(ctx.BuildQtConfiguration(conf, error));
    EXPECT_EQ(conf.caCertificates().size(), cas + 1);
    QFile::remove(file);
}

} // namespace
