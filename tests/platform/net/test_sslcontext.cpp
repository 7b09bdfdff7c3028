// The TLS settings: the shared OpenSSL context, cipher overrides and the client certificate
// file.

#include "netpeers.h"
#include "platform/net/sslcontext.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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

// Holds the contexts a test looked at, so that a freed one's address is never taken again
// and mistaken for the same context.
struct Held {
    QList<SSL_CTX *> all;
    ~Held()
    {
        for (SSL_CTX *c : all)
            SSL_CTX_free(c);
    }
    SSL_CTX *operator()(const TSslContext &ctx, AnsiString *error = nullptr)
    {
        AnsiString e;
        SSL_CTX *c = ctx.ClientContext(e);
        if (error)
            *error = e;
        if (c) {
            SSL_CTX_up_ref(c);
            all.append(c);
        }
        return c;
    }
};

AnsiString commonName(const X509 *cert)
{
    if (!cert)
        return {};
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return AnsiString(cn);
}

AnsiString clientName(SSL_CTX *c)
{
    return c ? commonName(SSL_CTX_get0_certificate(c)) : AnsiString();
}

TEST(SslContext, ContextVerifiesPeersWithTls12AtLeastAndLinksNoConnections)
{
    TSslContext ctx;
    Held held;
    AnsiString error;
    SSL_CTX *c = held(ctx, &error);
    ASSERT_TRUE(c) << error.constData();
    EXPECT_EQ(SSL_CTX_get_verify_mode(c), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_depth(c), 9);
    EXPECT_EQ(SSL_CTX_get0_certificate(c), nullptr);
    // Neither sessions nor tickets are kept for a later connection.
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(c), SSL_SESS_CACHE_OFF);
    EXPECT_TRUE(SSL_CTX_get_options(c) & SSL_OP_NO_TICKET);
    // The system roots are in the store.
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(c))), 0);

    ctx.CipherList = "ECDHE+AESGCM";
    c = held(ctx, &error);
    ASSERT_TRUE(c) << error.constData();
    int tls13 = 0, tls12 = 0;
    STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(c);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
        const SSL_CIPHER *k = sk_SSL_CIPHER_value(list, i);
        const AnsiString name = SSL_CIPHER_get_name(k);
        if (qstrcmp(SSL_CIPHER_get_version(k), "TLSv1.3") == 0) {
            ++tls13;
            continue;
        }
        ++tls12;
        EXPECT_TRUE(name.contains("ECDHE") && name.contains("GCM")) << name.constData();
    }
    EXPECT_GT(tls12, 0);
    EXPECT_GT(tls13, 0); // TLS 1.3 suites kept beside the rule string

    ctx.CipherList = "NO-SUCH-CIPHER";
    EXPECT_FALSE(held(ctx, &error));
    EXPECT_TRUE(error.contains("NO-SUCH-CIPHER"));
}

TEST(SslContext, ClientCertificateFileGivesKeyAndCertificate)
{
    const nettest::Certs &c = nettest::certs();
    ASSERT_TRUE(c.ok) << c.error.toStdString();
    TSslContext ctx;
    Held held;
    AnsiString error;
    ctx.SslCertFile = FromPath(c.clientPem);
    SSL_CTX *built = held(ctx, &error);
    ASSERT_TRUE(built) << error.constData();
    EXPECT_EQ(clientName(built), "vno-client");
    ASSERT_TRUE(SSL_CTX_get0_privatekey(built));
    EXPECT_EQ(EVP_PKEY_get_base_id(SSL_CTX_get0_privatekey(built)), EVP_PKEY_EC);

    // An Ed25519 key is used as it is, as the downloads use it.
    ctx.SslCertFile = FromPath(c.clientEdPem);
    built = held(ctx, &error);
    ASSERT_TRUE(built) << error.constData();
    EXPECT_EQ(clientName(built), "vno-client-ed");
    ASSERT_TRUE(SSL_CTX_get0_privatekey(built));
    EXPECT_EQ(EVP_PKEY_get_base_id(SSL_CTX_get0_privatekey(built)), EVP_PKEY_ED25519);

    // A certificate without its key, a key under a passphrase (never asked for), and a
    // missing file are refused with a reason.
    ctx.SslCertFile = FromPath(c.clientEncryptedPem);
    EXPECT_FALSE(held(ctx, &error));
    EXPECT_TRUE(error.contains("no usable certificate")) << error.constData();
    ctx.SslCertFile = FromPath(c.caPem);
    EXPECT_FALSE(held(ctx, &error));
    ctx.SslCertFile = FromPath(nettest::scratchDir() + "/missing.pem");
    EXPECT_FALSE(held(ctx, &error));
    EXPECT_TRUE(error.contains("missing.pem"));
}

// The context is built once and reused; a changed setting, an added CA or a certificate file
// replaced on disk gives a new one.
TEST(SslContext, ReusedContextFollowsChangedSettingsAndFiles)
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
    Held held;
    AnsiString error;
    SSL_CTX *first = held(ctx, &error);
    ASSERT_TRUE(first) << error.constData();
    EXPECT_EQ(clientName(first), "vno-client");
    EXPECT_EQ(held(ctx), first);
    EXPECT_EQ(held(ctx), first);

    install(c.clientEdPem);
    SSL_CTX *ed = held(ctx, &error);
    ASSERT_TRUE(ed) << error.constData();
    EXPECT_NE(ed, first);
    EXPECT_EQ(clientName(ed), "vno-client-ed");
    EXPECT_EQ(held(ctx), ed);
    install(c.clientEncryptedPem);
    EXPECT_FALSE(held(ctx));
    QFile::remove(file);
    EXPECT_FALSE(held(ctx));
    install(c.clientPem);
    SSL_CTX *again = held(ctx, &error);
    ASSERT_TRUE(again) << error.constData();
    EXPECT_EQ(clientName(again), "vno-client");

    ctx.SslCertFile.clear();
    SSL_CTX *plain = held(ctx);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain, again);
    EXPECT_EQ(SSL_CTX_get0_certificate(plain), nullptr);
    EXPECT_EQ(held(ctx), plain);

    ctx.CipherList = "NO-SUCH-CIPHER";
    EXPECT_FALSE(held(ctx));
    ctx.CipherList = "ECDHE+AESGCM";
    SSL_CTX *ciphers = held(ctx);
    ASSERT_TRUE(ciphers);
    EXPECT_EQ(held(ctx), ciphers);
    ctx.CipherList.clear();
    SSL_CTX *defaults = held(ctx);
    ASSERT_TRUE(defaults);
    EXPECT_NE(defaults, ciphers);

    ctx.VerifyDepth = 3;
    SSL_CTX *depth = held(ctx);
    ASSERT_TRUE(depth);
    EXPECT_NE(depth, defaults);
    EXPECT_EQ(SSL_CTX_get_verify_depth(depth), 3);
    EXPECT_EQ(held(ctx), depth);

    auto objects = [](SSL_CTX *x) {
        return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(x)));
    };
    const int before = objects(depth);
    ASSERT_TRUE(ctx.AddTrustedCaFile(FromPath(c.caPem)));
    SSL_CTX *withCa = held(ctx);
    ASSERT_TRUE(withCa);
    EXPECT_NE(withCa, depth);
    EXPECT_EQ(objects(withCa), before + 1);
    EXPECT_EQ(held(ctx), withCa);
    EXPECT_TRUE(ctx.ExtraCaPem().startsWith("-----BEGIN CERTIFICATE-----"));
    // A file without a certificate adds nothing and keeps the context.
    EXPECT_FALSE(ctx.AddTrustedCaFile(FromPath(c.serverKey)));
    EXPECT_FALSE(ctx.AddTrustedCaFile(FromPath(nettest::scratchDir() + "/missing.pem")));
    EXPECT_EQ(held(ctx), withCa);

    // A copy of the settings shares what was built until one of them changes.
    TSslContext copy = ctx;
    EXPECT_EQ(held(copy), withCa);
    copy.VerifyDepth = 4;
    EXPECT_NE(held(copy), withCa);
    EXPECT_EQ(held(ctx), withCa);
    QFile::remove(file);
}

} // namespace
