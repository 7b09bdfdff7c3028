#pragma once

// Certificates and peer servers for the network tests.

#include "support/testutil.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace nettest {

// Certificates made once per test program with openssl: a test CA and a second CA nobody
// trusts; server certificates for localhost (by the CA), for another host (by the CA) and
// for localhost by the untrusted CA; a client certificate file (key and certificate).
struct Certs {
    bool ok = false;
    QString error;
    QString caPem;
    QString serverPem, serverKey; // localhost, 127.0.0.1
    QString wrongHostPem, wrongHostKey; // otherhost.example
    QString wrongCaPem, wrongCaKey; // localhost, signed by the untrusted CA
    QString clientPem; // key and certificate, CN vno-client
    QString clientEncryptedPem; // the same with its key encrypted under clientKeyPassphrase
    QString clientKeyPassphrase;
    QString clientEdPem; // an Ed25519 key and its self-signed certificate, CN vno-client-ed
    QString clientEdCert; // that certificate alone (the CA a server trusts for it)
};
const Certs &certs();

QString peersDir();
QString python();

// Starts a peer script of tests/peers with the arguments given, on a port the peer binds
// itself (peer.port() tells it).
bool startScript(vnotest::Peer &peer, const QString &script, const QStringList &args);

// Starts tinyproxy on 127.0.0.1, its configuration written to conf; extra holds further
// configuration lines (e.g. "BasicAuth user password\n").
bool startTinyproxy(vnotest::Peer &peer, const QString &conf, const QByteArray &extra = {});

// A QTemporaryDir kept for the whole program (certificates, peer output).
QString scratchDir();

} // namespace nettest
