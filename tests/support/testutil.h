#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// Small helpers shared by the test programs.
namespace vnotest {

QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &data);

// tests/data/remailer (real remailer data, remailer-2014 and remailer-2026) and tests/data (our own small fixtures).
QString fixturesDir();
QString testDataDir();

// A TCP port that was free a moment ago on 127.0.0.1 and on ::1.
int freePort();

// True once something accepts connections on 127.0.0.1:port (polls up to timeoutMs).
bool waitForPort(int port, int timeoutMs = 10000);

// A test peer (a server script or program on 127.0.0.1), stopped when destroyed.
class Peer
{
public:
    Peer() = default;
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Starts program with args and waits until the port accepts connections.
    bool start(const QString &program, const QStringList &args, int port, int timeoutMs = 10000);
    void stop();
    QString output() const;   // what the peer printed so far (stdout and stderr)

private:
    QProcess *m_process = nullptr;
};

} // namespace vnotest
