#include "sslcontext.h"

#include <QFile>
#include <QSslCipher>
#include <QSslKey>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <sys/stat.h>

namespace {

void wipe(QByteArray &b)
{
    if (!b.isEmpty())
        OPENSSL_cleanse(b.data(), size_t(b.size()));
    b.clear();
}

int noPassphrase(char *, int, int, void *)
{
    return 0; // an encrypted key is not usable here; never prompt
}

// The first private key of a PEM text, as a Qt key of the right algorithm.
QSslKey readPrivateKey(const QByteArray &pem)
{
    BIO *in = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (!in)
        return {};
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(in, nullptr, noPassphrase, nullptr);
    BIO_free(in);
    if (!pkey)
        return {};
    QSsl::KeyAlgorithm algorithm = QSsl::Opaque;
    switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
        algorithm = QSsl::Rsa;
        break;
    case EVP_PKEY_EC:
        algorithm = QSsl::Ec;
        break;
    case EVP_PKEY_DSA:
        algorithm = QSsl::Dsa;
        break;
    case EVP_PKEY_DH:
        algorithm = QSsl::Dh;
        break;
    default:
        break;
    }
    if (algorithm == QSsl::Opaque) {
        // A key type Qt has no class for (Ed25519, Ed448): Qt hands the OpenSSL key to the
        // TLS library as it is, and owns it from here.
        return QSslKey(Qt::HANDLE(pkey), QSsl::PrivateKey);
    }
    QSslKey key;
    {
        BIO *out = BIO_new(BIO_s_mem());
        if (out
            && PEM_write_bio_PKCS8PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr)) {
            char *data = nullptr;
            const long len = BIO_get_mem_data(out, &data);
            QByteArray der(data, int(len));
            key = QSslKey(der, algorithm, QSsl::Pem, QSsl::PrivateKey);
            wipe(der);
        }
        BIO_free(out); // a memory BIO clears its buffer when freed
    }
    EVP_PKEY_free(pkey);
    return key;
}

// What tells one version of a file from another without reading it; empty for no name (or no
// file: the build then reports it).
QByteArray fileState(const AnsiString &name)
{
    struct stat st;
    if (name.isEmpty() || ::stat(name.constData(), &st) != 0)
        return QByteArray();
    return QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino))
        + ':' + QByteArray::number(qlonglong(st.st_size)) + ':'
        + QByteArray::number(qlonglong(st.st_ctim.tv_sec)) + '.'
        + QByteArray::number(qlonglong(st.st_ctim.tv_nsec)) + ':'
        + QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.'
        + QByteArray::number(qlonglong(st.st_mtim.tv_nsec));
}

} // namespace

bool TSslContext::AddTrustedCaFile(const AnsiString &path)
{
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(ToPath(path), QSsl::Pem);
    if (certs.isEmpty())
        return false;
    m_extraCas += certs;
    m_built = Built();
    return true;
}

AnsiString TSslContext::ExtraCaPem() const
{
    AnsiString pem;
    for (const QSslCertificate &c : m_extraCas)
        pem += c.toPem();
    return pem;
}

QList<AnsiString> TSslContext::ExpandCipherList(const AnsiString &rules)
{
    QList<AnsiString> names;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return names;
    const AnsiString z = rules + '\0';
    if (SSL_CTX_set_cipher_list(ctx, z.constData()) == 1) {
        STACK_OF(SSL_CIPHER) *list = SSL_CTX_get_ciphers(ctx);
        for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
            const SSL_CIPHER *c = sk_SSL_CIPHER_value(list, i);
            // TLS 1.3 suites are not governed by the rule string.
            if (qstrcmp(SSL_CIPHER_get_version(c), "TLSv1.3") == 0)
                continue;
            names.append(AnsiString(SSL_CIPHER_get_name(c)));
        }
    }
    SSL_CTX_free(ctx);
    return names;
}

bool TSslContext::BuildQtConfiguration(QSslConfiguration &out, AnsiString &error) const
{
    const QByteArray certState = fileState(SslCertFile);
    if (m_built.valid && m_built.cipherList == CipherList && m_built.certFile == SslCertFile
        && m_built.verifyDepth == VerifyDepth && m_built.extraCas == m_extraCas.size()
        && m_built.certFileState == certState) {
        out = m_built.conf;
        return true;
    }
    m_built = Built();
    if (!build(out, error))
        return false;
    m_built.valid = true;
    m_built.cipherList = CipherList;
    m_built.certFile = SslCertFile;
    m_built.verifyDepth = VerifyDepth;
    m_built.extraCas = m_extraCas.size();
    m_built.certFileState = certState;
    m_built.conf = out;
    return true;
}

bool TSslContext::build(QSslConfiguration &out, AnsiString &error) const
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    conf.setPeerVerifyDepth(VerifyDepth);
    if (!m_extraCas.isEmpty())
        conf.setCaCertificates(conf.caCertificates() + m_extraCas);

    if (!CipherList.isEmpty()) {
        QList<QSslCipher> ciphers;
        for (const AnsiString &name : ExpandCipherList(CipherList)) {
            const QSslCipher c(QString::fromLatin1(name));
            if (!c.isNull())
                ciphers.append(c);
        }
        if (ciphers.isEmpty()) {
            error = "The cipher list \"" + CipherList + "\" admits no cipher";
            return false;
        }
        // Keep TLS 1.3 available: its suites are not part of the rule string.
        for (const QSslCipher &c : QSslConfiguration::supportedCiphers())
            if (c.protocol() == QSsl::TlsV1_3)
                ciphers.append(c);
        conf.setCiphers(ciphers);
    }

    if (!SslCertFile.isEmpty()) {
        QFile f(ToPath(SslCertFile));
        if (!f.open(QIODevice::ReadOnly)) {
            error = "Cannot read the client certificate file " + SslCertFile;
            return false;
        }
        QByteArray pem = f.readAll();
        const QList<QSslCertificate> chain = QSslCertificate::fromData(pem, QSsl::Pem);
        const QSslKey key = readPrivateKey(pem);
        wipe(pem);
        if (chain.isEmpty() || key.isNull()) {
            error = "The client certificate file " + SslCertFile
                + " holds no usable certificate and unencrypted private key";
            return false;
        }
        conf.setLocalCertificateChain(chain);
        conf.setPrivateKey(key);
    }
    out = conf;
    return true;
}
