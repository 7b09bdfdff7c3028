#include "testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace vnotest {

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

QString fixturesDir()
{
    return QDir::cleanPath(QStringLiteral(VNO_FIXTURES_DIR));
}

QString testDataDir()
{
    return QDir::cleanPath(QStringLiteral(VNO_TEST_SOURCE_DIR "/data"));
}

int freePort()
{
    // The peers listen on both loopback addresses (a proxy that resolves "localhost" may pick
    // ::1 first), so the port must be free on both; without IPv6 loopback 127.0.0.1 suffices.
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTcpServer v4;
        if (!v4.listen(QHostAddress::LocalHost, 0))
            return 0;
        QTcpServer v6;
        if (v6.listen(QHostAddress::LocalHostIPv6, v4.serverPort())
            || v6.serverError() != QAbstractSocket::AddressInUseError)
            return v4.serverPort();
    }
    return 0;
}

bool waitForPort(int port, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (socket.waitForConnected(200)) {
            socket.disconnectFromHost();
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}

Peer::~Peer()
{
    stop();
}

bool Peer::start(const QString &program, const QStringList &args, int port, int timeoutMs)
{
    stop();
    m_process = new QProcess;
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(program, args);
    if (!m_process->waitForStarted(5000))
        return false;
    return waitForPort(port, timeoutMs);
}

void Peer::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
    delete m_process;
    m_process = nullptr;
}

QString Peer::output() const
{
    return m_process ? QString::fromLocal8Bit(m_process->readAll()) : QString();
}

} // namespace vnotest
