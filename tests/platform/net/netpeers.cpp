/*
 * Builds the TLS certificates and helper processes that the network tests run against. The openssl
 * command line tool writes keys and certificates into a scratch directory shared by the whole
 * process, and the resulting paths are handed out through one cached Certs value. Separate
 * starters launch Python peer scripts and a tinyproxy instance through a vnotest::Peer supplied by
 * the caller.
 */
#include "netpeers.h"

#include <QDir>
#include <QProcess>

namespace nettest {

namespace {

    // Runs one openssl command to completion, with dir as working directory so that callers can
    // pass bare file names. A failed start, a run longer than 60 seconds, a crash and a nonzero
    // exit code all return false and fill error with the arguments and the tool's output.
    bool openssl(const QString &dir, const QStringList &args, QString &error)
    {
        QProcess p;
        p.setWorkingDirectory(dir);
        // openssl reports problems on stderr; merging the channels lets the single readAll below
        // pick them up.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit
            || p.exitCode() != 0) {
            error = QStringLiteral("openssl %1: %2")
                        .arg(args.join(' '), QString::fromLocal8Bit(p.readAll()));
            return false;
        }
        return true;
    }

    // -nodes leaves the private key unencrypted, so openssl never stops to prompt for a
    // passphrase.
    const QStringList kEcKey
        = { QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
              QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes") };

    bool makeCa(const QString &dir, const QString &name, QString &error)
    {
        return openssl(dir,
            QStringList { "req", "-x509" } + kEcKey
                + QStringList { "-keyout", name + ".key", "-out", name + ".pem", "-days", "3",
                    "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign" },
            error);
    }

    // Issues a certificate in two steps: a new key and signing request, then a signature by the CA
    // whose .pem and .key already lie in dir. makeCa must therefore have run for ca first.
    bool makeLeaf(const QString &dir, const QString &name, const QString &ca, const QString &cn,
        const QString &ext, int serial, QString &error)
    {
        // Extensions go through a file because x509 -req does not copy them from the request by
        // default.
        if (!vnotest::writeFile(dir + "/" + name + ".ext", ext.toLatin1()))
            return false;
        return openssl(dir,
                   QStringList { "req", "-new" } + kEcKey
                       + QStringList { "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                           "/CN=" + cn },
                   error)
            && openssl(dir,
                { "x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                    "-set_serial", QString::number(serial), "-out", name + ".pem", "-days", "3",
                    "-extfile", name + ".ext" },
                error);
    }

    Certs makeCerts()
    {
        Certs c;
        const QString dir = scratchDir() + "/certs";
        QDir().mkpath(dir);
        const QString serverExt
            = "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n";
        // The chain stops at the first failure. wronghost is signed by testca but names another
        // host, while wrongca names localhost but is signed by otherca, so each breaks just one
        // check for a client that trusts testca. Serials differ because an issuer must not reuse
        // one.
        if (!makeCa(dir, "testca", c.error) || !makeCa(dir, "otherca", c.error)
            || !makeLeaf(dir, "server", "testca", "localhost", serverExt, 11, c.error)
            || !makeLeaf(dir, "wronghost", "testca", "otherhost.example",
                "subjectAltName=DNS:otherhost.example\nextendedKeyUsage=serverAuth\n", 12, c.error)
            || !makeLeaf(dir, "wrongca", "otherca", "localhost", serverExt, 13, c.error)
            || !makeLeaf(dir, "client", "testca", "vno-client", "extendedKeyUsage=clientAuth\n", 14,
                c.error))
            return c;
        c.caPem = dir + "/testca.pem";
        c.serverPem = dir + "/server.pem";
        c.serverKey = dir + "/server.key";
        c.wrongHostPem = dir + "/wronghost.pem";
        c.wrongHostKey = dir + "/wronghost.key";
        c.wrongCaPem = dir + "/wrongca.pem";
        c.wrongCaKey = dir + "/wrongca.key";
        c.clientPem = dir + "/vn.pem";
        // Key and certificate are joined in one file, key first.
        vnotest::writeFile(c.clientPem,
            vnotest::readFile(dir + "/client.key") + vnotest::readFile(dir + "/client.pem"));
        c.clientKeyPassphrase = "vn-key-secret";
        // Encrypts the same client key again, so both client bundles carry the same certificate
        // and differ only in key protection.
        if (!openssl(dir,
                { "pkey", "-in", "client.key", "-aes256", "-passout",
                    "pass:" + c.clientKeyPassphrase, "-out", "client-enc.key" },
                c.error))
            return c;
        c.clientEncryptedPem = dir + "/vn-encrypted.pem";
        vnotest::writeFile(c.clientEncryptedPem,
            vnotest::readFile(dir + "/client-enc.key") + vnotest::readFile(dir + "/client.pem"));
        // This certificate is self-signed, so it does not chain to testca.
        if (!openssl(dir,
                { "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", "ed.key", "-out",
                    "ed.pem", "-days", "3", "-subj", "/CN=vno-client-ed", "-addext",
                    "extendedKeyUsage=clientAuth" },
                c.error))
            return c;
        c.clientEdCert = dir + "/ed.pem";
        c.clientEdPem = dir + "/vn-ed.pem";
        vnotest::writeFile(
            c.clientEdPem, vnotest::readFile(dir + "/ed.key") + vnotest::readFile(dir + "/ed.pem"));
        // Set last, so an early return after a failed openssl call never reaches it.
        c.ok = true;
        return c;
    }

} // namespace

QString scratchDir()
{
    // Being static, the directory lasts until process exit, when QTemporaryDir removes it by
    // default.
    static QTemporaryDir dir;
    return dir.path();
}

const Certs &certs()
{
    // Generated once, on first use; a failed result is cached too and is not retried.
    static const Certs c = makeCerts();
    return c;
}

QString peersDir()
{
    return QStringLiteral(VNO_TEST_SOURCE_DIR "/peers");
}

QString python()
{
    return QStringLiteral(VNO_PYTHON);
}

bool startScript(vnotest::Peer &peer, const QString &script, const QStringList &args)
{
    return peer.start(python(), QStringList { peersDir() + "/" + script, "--port", "0" } + args);
}

bool startTinyproxy(vnotest::Peer &peer, const QString &conf, const QByteArray &extra)
{
    // The port is known only inside the callback, so the configuration is written there, before
    // the arguments naming it are returned. extra is appended verbatim and must hold complete
    // directives.
    return peer.startOnFreePort(QStringLiteral("tinyproxy"), [&conf, &extra](int port) {
        vnotest::writeFile(conf,
            "Port " + QByteArray::number(port)
                + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n"
                  "LogLevel Error\n"
                + extra);
        // -d keeps tinyproxy in the foreground, so the launched process is the proxy itself.
        return QStringList { "-d", "-c", conf };
    });
}

} // namespace nettest
