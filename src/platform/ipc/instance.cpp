/*
 * Carries a request from a newly started process to the one already serving. RuntimeDir yields the
 * private directory that holds both the instance lock and the socket, so the start that wins the
 * lock can listen there while a later one goes through SendRequest. The sending side runs on poll
 * and non-blocking calls under one deadline. The serving side lives on the Qt event loop:
 * InstanceServer lets a request gather in the socket's buffer, emits requestReceived and writes
 * the handler's value back. The lock has to be taken before listen, because listen removes
 * whatever socket file it finds.
 */
#include "instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace ipc {

namespace {

// Not zero-terminated, so each use passes the length 4 explicitly.
constexpr char kMagic[4] = {'V', 'N', 'O', '1'};
// Four bytes of magic and three 32-bit numbers at offsets 4, 8 and 12.
constexpr int kHeaderSize = 16;

// Shifts make the byte order independent of the host: 998 (0x3E6) is stored as E6 03 00 00. p
// needs room for four bytes.
void putU32(char *p, quint32 v)
{
    p[0] = char(v & 0xFF);
    p[1] = char((v >> 8) & 0xFF);
    p[2] = char((v >> 16) & 0xFF);
    p[3] = char((v >> 24) & 0xFF);
}

quint32 getU32(const char *p)
{
    // Plain char may be signed; a byte such as 0xE6 would then sign-extend and spill ones into the
    // higher bytes.
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return quint32(u[0]) | (quint32(u[1]) << 8) | (quint32(u[2]) << 16) | (quint32(u[3]) << 24);
}

// Checks that path is a real directory of this user reachable by nobody else.
bool checkPrivateDir(const AnsiString &path, AnsiString *error, bool fix = true)
{
    // lstat looks at the entry itself, so a symbolic link fails the directory test below even when
    // it points to a directory.
    struct stat st;
    if (::lstat(path.constData(), &st) != 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        if (error)
            *error = path + ": not a directory of this user";
        return false;
    }
    // 077 covers the group and other bits: mode 0755 leaves 055 and needs the chmod. With fix
    // false such a directory is refused and left as it is.
    if ((st.st_mode & 077) != 0 && (!fix || ::chmod(path.constData(), 0700) != 0)) {
        if (error)
            *error = path + ": cannot make it private: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Monotonic time, so that setting the wall clock neither stretches nor cuts a deadline.
qint64 nowMs()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for fd to become ready for events until deadline; false on time-out or error.
bool waitFd(int fd, short events, qint64 deadline)
{
    for (;;) {
        // Worked out anew on each round, so a poll interrupted by a signal resumes with the time
        // that is left, not with the full time-out.
        const qint64 left = deadline - nowMs();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, events, 0};
        const int r = ::poll(&p, 1, int(left));
        // A hang-up counts as ready: bytes sent before it may still be waiting, and the caller's
        // recv reports the end by itself.
        if (r > 0)
            return (p.revents & (events | POLLHUP)) != 0 && !(p.revents & POLLERR);
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// The deadline covers the whole buffer, not each send, so a peer that takes a few bytes at a time
// cannot prolong it.
bool writeAll(int fd, const char *data, qint64 size, qint64 deadline)
{
    while (size > 0) {
        if (!waitFd(fd, POLLOUT, deadline))
            return false;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could end the
        // process.
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Succeeds only with exactly size bytes; a peer that closes earlier makes it fail, and data then
// holds just a part.
bool readAll(int fd, char *data, qint64 size, qint64 deadline)
{
    while (size > 0) {
        if (!waitFd(fd, POLLIN, deadline))
            return false;
        const ssize_t n = ::recv(fd, data, size_t(size), 0);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

AnsiString RuntimeDir(AnsiString *error)
{
    AnsiString base = qgetenv("XDG_RUNTIME_DIR");
    AnsiString dir;
    // The base directory is only tested here, never changed. Failing the test is no error; it
    // leads to the fallback, for uid 1000 /tmp/veltane-vno-1000.
    if (base.startsWith('/') && checkPrivateDir(base, nullptr, false)) {
        if (!base.endsWith('/'))
            base += '/';
        dir = base + "veltane-vno";
    } else {
        dir = "/tmp/veltane-vno-" + AnsiString::number(::getuid());
    }
    // EEXIST is the normal case after the first start. The check that follows is what decides
    // whether the existing entry has the right owner and mode.
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = dir + ": " + std::strerror(errno);
        return AnsiString();
    }
    if (!checkPrivateDir(dir, error))
        return AnsiString();
    return dir + '/';
}

AnsiString SocketPath()
{
    const AnsiString dir = RuntimeDir();
    // An empty directory must stay an empty path; appending to it would name a socket in the
    // current directory.
    return dir.isEmpty() ? AnsiString() : dir + "vno.sock";
}

// ---- locks ----------------------------------------------------------------------------------

namespace {

// The returned descriptor is the lock: it lasts while the descriptor stays open, and the caller
// must close it.
int lockFile(const AnsiString &path, AnsiString *error)
{
    // O_CLOEXEC keeps a program started with exec from inheriting the descriptor and with it the
    // lock.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        return -1;
    }
    // LOCK_NB makes a lock held elsewhere an immediate failure instead of a wait.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (error)
            *error = path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

InstanceLock::~InstanceLock()
{
    release();
}

bool InstanceLock::tryLock(const AnsiString &runtimeDir)
{
    // Opening the file again would collide with this object's own lock, as flock ties a lock to
    // each separate open.
    if (m_fd >= 0)
        return true;
    if (runtimeDir.isEmpty())
        return false;
    m_fd = lockFile(runtimeDir + "vno.lock", nullptr);
    return m_fd >= 0;
}

void InstanceLock::release()
{
    // Closing the descriptor gives up the lock; the lock file itself stays on disk for the next
    // start.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

DirLock::~DirLock()
{
    release();
}

bool DirLock::lock(const AnsiString &dir, AnsiString *error)
{
    if (m_fd >= 0)
        return true;
    // An empty dir means the current directory. "data" and "data/" both lead to "data/.vno.lock".
    AnsiString d = dir.isEmpty() ? AnsiString("./") : dir;
    if (!d.endsWith('/'))
        d += '/';
    m_fd = lockFile(d + ".vno.lock", error);
    return m_fd >= 0;
}

void DirLock::release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// ---- client -----------------------------------------------------------------------------------

SendResult SendRequest(const AnsiString &socketPath, quint32 kind, quint32 wParam,
                       const QByteArray &payload, int timeoutMs, quint32 *answer)
{
    if (socketPath.isEmpty() || payload.size() > MaxPayload)
        return SendResult::Failed;
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Equality is refused too, since the path needs one more byte for the terminating zero, which
    // the memset above supplies.
    if (size_t(socketPath.size()) >= sizeof addr.sun_path)
        return SendResult::Failed;
    std::memcpy(addr.sun_path, socketPath.constData(), size_t(socketPath.size()));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return SendResult::Failed;
    // One deadline spans connecting, sending and waiting for the answer.
    const qint64 deadline = nowMs() + timeoutMs;
    SendResult result = SendResult::Failed;
    // Runs once; each break leads to the close below, with result still Failed unless a step has
    // set it.
    do {
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            // No socket file, or a file nobody listens on: the caller can tell this from a server
            // that is there but does not answer.
            if (errno == ENOENT || errno == ECONNREFUSED) {
                result = SendResult::NoServer;
                break;
            }
            if (errno != EINPROGRESS && errno != EAGAIN)
                break;
            if (!waitFd(fd, POLLOUT, deadline))
                break;
            // A connect that finishes in the background leaves its outcome in SO_ERROR; becoming
            // writable alone does not mean success.
            int soerr = 0;
            socklen_t len = sizeof soerr;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
            if (soerr == ECONNREFUSED || soerr == ENOENT) {
                result = SendResult::NoServer;
                break;
            }
            if (soerr != 0)
                break;
        }
        // The server must be this user too (the directory is private, but say so explicitly).
        if (!PeerIsSameUser(fd))
            break;
        QByteArray frame(kHeaderSize, '\0');
        std::memcpy(frame.data(), kMagic, 4);
        putU32(frame.data() + 4, kind);
        putU32(frame.data() + 8, wParam);
        putU32(frame.data() + 12, quint32(payload.size()));
        frame += payload;
        if (!writeAll(fd, frame.constData(), frame.size(), deadline))
            break;
        char reply[4];
        // Failing here does not prove that the request went unhandled, because the frame has
        // already been sent.
        if (!readAll(fd, reply, 4, deadline))
            break;
        if (answer)
            *answer = getU32(reply);
        result = SendResult::Delivered;
    } while (false);
    ::close(fd);
    return result;
}

bool PeerIsSameUser(qintptr socketDescriptor)
{
    // The kernel supplies these credentials, so they do not rest on anything the peer sends.
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::getuid();
}

// ---- server -----------------------------------------------------------------------------------

InstanceServer::InstanceServer(QObject *parent) : QObject(parent) {}

InstanceServer::~InstanceServer()
{
    close();
}

bool InstanceServer::listen(const AnsiString &socketPath, AnsiString *error)
{
    close();
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(MaxPending);
    QLocalServer::removeServer(ToPath(socketPath));
    if (!m_server->listen(ToPath(socketPath))) {
        if (error)
            *error = socketPath + ": " + FromQString(m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &InstanceServer::onNewConnection);
    return true;
}

void InstanceServer::close()
{
    for (QLocalSocket *s : m_clients) {
        // Cut off first: abort can emit disconnected, which would call drop and change m_clients
        // during this loop.
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
    m_clients.clear();
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
}

bool InstanceServer::isListening() const
{
    return m_server && m_server->isListening();
}

void InstanceServer::onNewConnection()
{
    while (QLocalSocket *s = m_server->nextPendingConnection()) {
        if (m_clients.size() >= MaxPending || !PeerIsSameUser(s->socketDescriptor())) {
            s->abort();
            s->deleteLater();
            continue;
        }
        m_clients.insert(s);
        // Room for the largest whole frame. With less, onReadyRead would wait for bytes the socket
        // no longer takes in.
        s->setReadBufferSize(kHeaderSize + MaxPayload);
        connect(s, &QLocalSocket::readyRead, this, [this, s] { onReadyRead(s); });
        connect(s, &QLocalSocket::disconnected, this, [this, s] { drop(s); });
        // A peer that does not finish its request in time is dropped.
        QTimer::singleShot(ReadTimeoutMs, s, [this, s] { drop(s); });
        // Bytes that came before readyRead was connected may raise no further signal.
        if (s->bytesAvailable() > 0)
            onReadyRead(s);
    }
}

void InstanceServer::onReadyRead(QLocalSocket *s)
{
    if (!m_clients.contains(s))
        return;
    if (s->bytesAvailable() < kHeaderSize)
        return;
    // Peeked, not read: until the whole request is there, each call starts over from the same
    // header.
    const QByteArray head = s->peek(kHeaderSize);
    if (!head.startsWith(QByteArrayView(kMagic, 4))) {
        drop(s);
        return;
    }
    const quint32 kind = getU32(head.constData() + 4);
    const quint32 wParam = getU32(head.constData() + 8);
    const quint32 length = getU32(head.constData() + 12);
    // Tested before waiting for the payload, which could never fit the read buffer at such a
    // length.
    if (length > MaxPayload) {
        drop(s);
        return;
    }
    if (s->bytesAvailable() < kHeaderSize + qint64(length))
        return;
    s->read(kHeaderSize);
    const QByteArray payload = s->read(length);
    quint32 result = 0;
    // Handlers need a direct connection, as result is a local variable that is sent right after
    // the emit.
    emit requestReceived(kind, wParam, payload, &result);
    if (!m_clients.contains(s))
        return;   // the handler closed the server
    char reply[4];
    putU32(reply, result);
    s->write(reply, 4);
    s->flush();
    // Lets pending output go first; the disconnected signal then brings the socket to drop.
    s->disconnectFromServer();
}

void InstanceServer::drop(QLocalSocket *s)
{
    // A bad header, a disconnect and the timer can all lead here; only the first call finds the
    // socket in the set.
    if (!m_clients.remove(s))
        return;
    s->disconnect(this);
    s->abort();
    // Deferred, because drop may be running inside one of the socket's own signals.
    s->deleteLater();
}

} // namespace ipc
