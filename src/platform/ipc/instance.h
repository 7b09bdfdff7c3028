#pragma once

// One running instance per user, and a hand-over channel to it.
//
// The channel is a local (AF_UNIX) socket in a per-user runtime directory of mode 0700
// ($XDG_RUNTIME_DIR/veltane-vno/, else /tmp/veltane-vno-<uid>/). The instance that holds the
// instance lock in that directory serves the socket; a later start connects, hands its request
// over, waits for the answer and ends. The server accepts only peers of its own uid and reads
// each request asynchronously, bounded in size and time.
//
// Wire format of one request (all numbers 32-bit little-endian):
//   "VNO1", kind, wParam, payload length, payload bytes
// answered by one 32-bit result. Kind 1 is the registered activation message (wParam 1..5);
// kind 2 is a text hand-over from a sibling program (wParam 998 or 999, the text as payload).
//
// Separately, a lock on the data directory keeps a second instance from ever opening the
// database, whatever happened to the channel.

#include "platform/text/ansistring.h"

#include <QByteArray>
#include <QObject>
#include <QSet>

class QLocalServer;
class QLocalSocket;

namespace ipc {

constexpr quint32 KindActivation = 1;
constexpr quint32 KindHandOver = 2;

constexpr qint64 MaxPayload = 1 << 20;   // 1 MiB: larger requests are refused
constexpr int ReadTimeoutMs = 5000;      // a peer that stalls longer is dropped
constexpr int MaxPending = 8;            // connections served at once

// The per-user runtime directory (ends with "/"), created 0700 when missing. Refused (empty
// result, error set) when it is not a directory of this user that only the user can reach.
AnsiString RuntimeDir(AnsiString *error = nullptr);
AnsiString SocketPath();   // RuntimeDir() + "vno.sock"

// The instance lock: held by the serving instance for its whole life.
class InstanceLock
{
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // True when this process now holds the lock (no other instance does).
    bool tryLock(const AnsiString &runtimeDir);
    bool held() const { return m_fd >= 0; }
    void release();

private:
    int m_fd = -1;
};

// A lock on a directory (the data directory): true when this process holds it. The lock file
// is ".vno.lock" inside dir, mode 0600; the lock goes when the process ends.
class DirLock
{
public:
    DirLock() = default;
    ~DirLock();
    DirLock(const DirLock &) = delete;
    DirLock &operator=(const DirLock &) = delete;

    bool lock(const AnsiString &dir, AnsiString *error = nullptr);
    bool held() const { return m_fd >= 0; }
    void release();

private:
    int m_fd = -1;
};

enum class SendResult { Delivered, NoServer, Failed };

// Hands a request to the serving instance at socketPath and waits up to timeoutMs for its
// answer (stored in *answer). Plain blocking socket calls: usable before any application
// object exists.
SendResult SendRequest(const AnsiString &socketPath, quint32 kind, quint32 wParam,
                       const QByteArray &payload, int timeoutMs, quint32 *answer = nullptr);

// The serving side. Emits requestReceived for every complete request of a peer of this uid;
// the answer is the handler's `result` (0 when no handler sets it).
class InstanceServer : public QObject
{
    Q_OBJECT
public:
    explicit InstanceServer(QObject *parent = nullptr);
    ~InstanceServer() override;

    // Listens at socketPath (a stale socket file is replaced: callers hold the instance lock).
    bool listen(const AnsiString &socketPath, AnsiString *error = nullptr);
    void close();
    bool isListening() const;

signals:
    void requestReceived(quint32 kind, quint32 wParam, const QByteArray &payload, quint32 *result);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket *socket);
    void drop(QLocalSocket *socket);

    QLocalServer *m_server = nullptr;
    QSet<QLocalSocket *> m_clients;
};

// True when the peer of a connected local socket runs under this process's uid.
bool PeerIsSameUser(qintptr socketDescriptor);

} // namespace ipc
