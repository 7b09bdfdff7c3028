#pragma once

// The TLS settings shared by the SMTP and HTTP clients.
//
// The peer's chain is always verified (system roots, plus any CA a test adds) and must match
// the host name; TLS 1.2 is the least version offered. CipherList is an OpenSSL cipher rule
// string that replaces OpenSSL's default list of TLS 1.2 ciphers when it is not empty (TLS 1.3
// suites are kept). SslCertFile names a PEM file with the client's private key and certificate
// (the key is read from the same file).

#include "platform/text/ansistring.h"

#include <QList>

#include <openssl/types.h>

#include <memory>

class TSslContext {
public:
    AnsiString CipherList; // empty: OpenSSL's default list
    AnsiString SslCertFile; // empty: no client certificate
    int VerifyDepth = 9; // 0: no limit

    // Trust one more CA besides the system roots (test servers with their own CA).
    bool AddTrustedCaFile(const AnsiString &path);
    AnsiString ExtraCaPem() const; // the added CAs' certificates

    // The OpenSSL context of client connections; null with a reason when the client
    // certificate file cannot be used or the cipher list admits no cipher. It is built once
    // (system roots loaded once) and handed to every later connection while the settings above,
    // the added CAs and the certificate file on disk stay as they were. It holds settings only:
    // no session or ticket is kept in it, so connections are never linked to each other. The
    // pointer stays valid until the next call or the end of this object; an SSL made from it
    // holds a reference of its own.
    SSL_CTX *ClientContext(AnsiString &error) const;

    // The OpenSSL cipher names a rule string expands to, TLS 1.3 suites left out (empty when
    // it admits none).
    static QList<AnsiString> ExpandCipherList(const AnsiString &rules);

private:
    // What the last context was built from.
    struct Built {
        std::shared_ptr<SSL_CTX> ctx;
        AnsiString cipherList, certFile;
        int verifyDepth = 0;
        qsizetype extraCas = 0;
        QByteArray certFileState; // device, inode, size and times of the file
    };

    QList<AnsiString> m_extraCas; // PEM, one certificate each
    std::shared_ptr<SSL_CTX> build(AnsiString &error) const;
    bool useClientCertificate(SSL_CTX *ctx, AnsiString &error) const;

    mutable Built m_built;
};
