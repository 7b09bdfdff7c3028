/*
 * Turns the public settings into one OpenSSL client context and keeps it for reuse. ClientContext
 * compares the settings with the snapshot in m_built and returns the cached context when they
 * agree; otherwise build makes a new one, calling useClientCertificate last when a certificate
 * file is named. AddTrustedCaFile feeds m_extraCas, which build reads, and drops the snapshot.
 * ClientContext is const but rewrites m_built without a lock, so calls on one object must not
 * overlap.
 */
#include "sslcontext.h"

#include "wsocket.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

namespace {

// A null callback would make OpenSSL use its default one, which asks on the terminal, so this is
// passed to the PEM readers here.
int noPassphrase(char *, int, int, void *)
{
    return 0; // an encrypted key is not usable here; never prompt
}

// What tells one version of a file from another without reading it; empty for no name (or no
// file: the build then reports it).
QByteArray fileState(const AnsiString &name)
{
    struct stat st;
    if (name.isEmpty() || ::stat(name.constData(), &st) != 0)
        return QByteArray();
    // Inode and device show a file replaced by a rename; the change time shows a rewrite that kept
    // the size and put the modification time back. The separators keep neighbouring numbers apart:
    // 1 and 23 cannot read as 12 and 3.
    return QByteArray::number(qulonglong(st.st_dev)) + ':'
        + QByteArray::number(qulonglong(st.st_ino)) + ':'
        + QByteArray::number(qlonglong(st.st_size)) + ':'
        + QByteArray::number(qlonglong(st.st_ctim.tv_sec)) + '.'
        + QByteArray::number(qlonglong(st.st_ctim.tv_nsec)) + ':'
        + QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.'
        + QByteArray::number(qlonglong(st.st_mtim.tv_nsec));
}

} // namespace

// Each certificate is parsed and written out again, so other text in the file is dropped and every
// entry of m_extraCas holds exactly one, which build relies on. Reading stops at the first block
// that fails to parse; those before it are kept. A file that yields none changes nothing and gives
// false.
bool TSslContext::AddTrustedCaFile(const AnsiString &path)
{
    QFile f(ToPath(path));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray pem = f.readAll();
    QList<AnsiString> certs;
    BIO *in = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    while (X509 *cert = in ? PEM_read_bio_X509(in, nullptr, noPassphrase, nullptr) : nullptr) {
        BIO *out = BIO_new(BIO_s_mem());
        if (out && PEM_write_bio_X509(out, cert)) {
            char *data = nullptr;
            // data points into the buffer owned by out, so the string has to be made before
            // BIO_free.
            const long len = BIO_get_mem_data(out, &data);
            certs.append(AnsiString(data, qsizetype(len)));
        }
        BIO_free(out);
        X509_free(cert);
    }
    BIO_free(in);
    ERR_clear_error(); // the end of the file reads as an error
    if (certs.isEmpty())
        return false;
    m_extraCas += certs;
    m_built = Built();
    return true;
}

AnsiString TSslContext::ExtraCaPem() const
{
    AnsiString pem;
    for (const AnsiString &c : m_extraCas)
        pem += c;
    return pem;
}

// Lets OpenSSL itself expand the rules on a throwaway context, so the cached one is not touched.
QList<AnsiString> TSslContext::ExpandCipherList(const AnsiString &rules)
{
    QList<AnsiString> names;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return names;
    // OpenSSL reads up to a NUL, so one is appended explicitly; a NUL inside the rules would end
    // them there.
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
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return names;
}

SSL_CTX *TSslContext::ClientContext(AnsiString &error) const
{
    // Taken before the build: if the file changes while it is being read, the older state is
    // recorded and the next call builds again.
    const QByteArray certState = fileState(SslCertFile);
    // Comparing the number of added CAs is enough, because entries are only ever appended.
    if (m_built.ctx && m_built.cipherList == CipherList && m_built.certFile == SslCertFile
        && m_built.verifyDepth == VerifyDepth && m_built.extraCas == m_extraCas.size()
        && m_built.certFileState == certState)
        return m_built.ctx.get();
    // The old context goes first, so a failed build leaves nothing cached and the next call tries
    // again.
    m_built = Built();
    std::shared_ptr<SSL_CTX> ctx = build(error);
    // The error queue belongs to the thread, and SSL_get_error looks at it; leftovers from the
    // build could be taken for a failure of a later connection.
    ERR_clear_error();
    if (!ctx)
        return nullptr;
    m_built.ctx = std::move(ctx);
    m_built.cipherList = CipherList;
    m_built.certFile = SslCertFile;
    m_built.verifyDepth = VerifyDepth;
    m_built.extraCas = m_extraCas.size();
    m_built.certFileState = certState;
    return m_built.ctx.get();
}

std::shared_ptr<SSL_CTX> TSslContext::build(AnsiString &error) const
{
    // The holder frees the context on each early return below.
    std::shared_ptr<SSL_CTX> holder(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX *ctx = holder.get();
    if (!ctx) {
        error = "The TLS library could not set up a context";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // This checks the chain only; the host name is set per connection in TTlsLink::StartClient.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Zero or less leaves OpenSSL's own default depth in place.
    if (VerifyDepth > 0)
        SSL_CTX_set_verify_depth(ctx, VerifyDepth);
    // Nothing of one connection may be carried to the next: a resumed session or a ticket
    // would tell the server that two connections come from the same user.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);

    SSL_CTX_set_default_verify_paths(ctx);
    if (!m_extraCas.isEmpty()) {
        X509_STORE *store = SSL_CTX_get_cert_store(ctx);
        for (const AnsiString &pem : m_extraCas) {
            BIO *in = BIO_new_mem_buf(pem.constData(), int(pem.size()));
            X509 *cert = in ? PEM_read_bio_X509(in, nullptr, noPassphrase, nullptr) : nullptr;
            if (cert)
                X509_STORE_add_cert(store, cert); // a CA already known is no failure
            // The store took its own reference, so ours is released whether or not the certificate
            // was added.
            X509_free(cert);
            BIO_free(in);
        }
    }

    if (!CipherList.isEmpty()) {
        // Replaces the TLS 1.2 list only; TLS 1.3 keeps its suites.
        const AnsiString z = CipherList + '\0';
        if (SSL_CTX_set_cipher_list(ctx, z.constData()) != 1) {
            error = "The cipher list \"" + CipherList + "\" admits no cipher";
            return nullptr;
        }
    }

    if (!SslCertFile.isEmpty() && !useClientCertificate(ctx, error))
        return nullptr;
    return holder;
}

// Reads the file's PEM text twice, first for certificates and then for the key, so the key may
// stand before or after them. The first certificate is taken as the client's own and the rest as
// its chain: leaf, intermediate, key gives a chain of one.
bool TSslContext::useClientCertificate(SSL_CTX *ctx, AnsiString &error) const
{
    QFile f(ToPath(SslCertFile));
    if (!f.open(QIODevice::ReadOnly)) {
        error = "Cannot read the client certificate file " + SslCertFile;
        return false;
    }
    QByteArray pem = f.readAll();
    f.close();
    X509 *leaf = nullptr;
    STACK_OF(X509) *chain = sk_X509_new_null();
    EVP_PKEY *key = nullptr;
    BIO *in = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (in) {
        while (X509 *cert = PEM_read_bio_X509(in, nullptr, noPassphrase, nullptr)) {
            // A successful push hands the certificate to the stack; one that could not be pushed
            // is still ours to free.
            if (!leaf)
                leaf = cert;
            else if (!chain || !sk_X509_push(chain, cert))
                X509_free(cert);
        }
        BIO_free(in);
    }
    in = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    // A fresh buffer starts at the top again, as the first pass has used up the other.
    if (in) {
        key = PEM_read_bio_PrivateKey(in, nullptr, noPassphrase, nullptr);
        BIO_free(in);
    }
    // The memory buffers read pem in place, so it is wiped only after both are freed.
    WipeBuffer(pem);
    // The certificate, the rest of its chain and a key that belongs to it; SSL_CTX_set1_chain
    // takes references of its own.
    const bool ok = leaf && key && SSL_CTX_use_certificate(ctx, leaf) == 1
        && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1
        && (!chain || sk_X509_num(chain) == 0 || SSL_CTX_set1_chain(ctx, chain) == 1);
    EVP_PKEY_free(key); // the context keeps its own reference
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    if (!ok) {
        error = "The client certificate file " + SslCertFile
            + " holds no usable certificate and unencrypted private key";
        return false;
    }
    return true;
}
