#pragma once

// The TLS settings shared by the SMTP and HTTP clients.
//
// The peer's chain is always verified (system roots, plus any CA a test adds) and must match
// the host name; TLS 1.2 is the least version offered. CipherList is an OpenSSL cipher rule
// string that overrides OpenSSL's default list when it is not empty. SslCertFile names a PEM
// file with the client's private key and certificate (the key is read from the same file).

#include "platform/text/ansistring.h"

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

class TSslContext {
public:
    AnsiString CipherList; // empty: OpenSSL's default list
    AnsiString SslCertFile; // empty: no client certificate
    int VerifyDepth = 9;

    // Trust one more CA besides the system roots (test servers with their own CA).
    bool AddTrustedCaFile(const AnsiString &path);
    const QList<QSslCertificate> &ExtraCaCertificates() const { return m_extraCas; }
    AnsiString ExtraCaPem() const;

    // The configuration of a client socket; false with a reason when the client certificate
    // file cannot be read or the cipher list admits no cipher. It is built once and handed to
    // every later connection while the settings above, the added CAs and the certificate file
    // stay as they were (it holds settings only: nothing of a connection is kept in it).
    bool BuildQtConfiguration(QSslConfiguration &out, AnsiString &error) const;

    // The OpenSSL cipher names a rule string expands to (empty when it admits none).
    static QList<AnsiString> ExpandCipherList(const AnsiString &rules);

private:
    bool build(QSslConfiguration &out, AnsiString &error) const;
    // What the last configuration was built from.
    struct Built {
        bool valid = false;
        AnsiString cipherList, certFile;
        int verifyDepth = 0;
        qsizetype extraCas = 0;
        QByteArray certFileState; // device, inode, size and change time of the file
        QSslConfiguration conf;
    };

    QList<QSslCertificate> m_extraCas;
    mutable Built m_built;
};
