/*
 * Checks the request channel between program instances, its runtime directory and its locks, using
 * real Unix sockets and temporary directories inside one process. The fixture works out a fresh
 * directory and socket path for each test. Requests are handled on the test thread's event loop,
 * so the blocking client runs on a second thread while the test turns that loop. Raw sockets play
 * the peers that break the protocol.
 */
#include "platform/ipc/instance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

class ChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The variable matters only during RuntimeDir(), whose result is kept in dir. Unsetting it
        // keeps later code from seeing the path of a removed temporary directory.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(run.path()));
        dir = ipc::RuntimeDir();
        qunsetenv("XDG_RUNTIME_DIR");
        ASSERT_FALSE(dir.isEmpty());
        sock = dir + "vno.sock";
    }
    // Turns the event loop until done() or the time runs out.
    template <typename F>
    void spinUntil(F done, int ms = 10000)
    {
        // Running out of time is not reported, so a caller has to check its condition again
        // afterwards.
        QDeadlineTimer deadline(ms);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    int rawConnect()
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The structure starts zeroed, so the copied path stays terminated as long as it is
        // shorter than sun_path. The caller closes the returned descriptor.
        std::memcpy(a.sun_path, sock.constData(), size_t(sock.size()));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return fd;
    }
    QTemporaryDir run;
    AnsiString dir, sock;
};

} // namespace

TEST_F(ChannelTest, RuntimeDirectoryIsPrivate)
{
    EXPECT_TRUE(dir.startsWith(QFile::encodeName(run.path()) + "/veltane-vno"));
    const QFileInfo fi(ToPath(dir));
    EXPECT_TRUE(fi.isDir());
    EXPECT_EQ(fi.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                  | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());

    // A runtime base that others can enter is not used: the fallback under /tmp is.
    QTemporaryDir open;
    // QFile::Permissions uses one hex digit per class, so full access for everyone is 0x7777 and
    // not octal 0777.
    QFile::setPermissions(open.path(), QFile::Permissions(0x7777));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(open.path()));
    const AnsiString expected = "/tmp/veltane-vno-" + AnsiString::number(::getuid()) + "/";
    // Must be read before RuntimeDir() runs, since that call creates the directory and would make
    // it look as if it had been there.
    const bool existed = QFileInfo::exists(ToPath(expected));
    const AnsiString fallback = ipc::RuntimeDir();
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(fallback, expected);
    if (!existed)
        ::rmdir(expected.constData());   // leave /tmp as the test found it
}

TEST_F(ChannelTest, RequestsAreDeliveredAndAnswered)
{
    EXPECT_EQ(ipc::SendRequest(sock, ipc::KindActivation, 1, {}, 1000), ipc::SendResult::NoServer);

    ipc::InstanceServer server;
    ASSERT_TRUE(server.listen(sock));
    QList<quint32> got;
    QByteArray payload;
    QObject::connect(&server, &ipc::InstanceServer::requestReceived,
                     [&](quint32 kind, quint32 wParam, const QByteArray &p, quint32 *result) {
                         // Each request appends two numbers, so the later comparison with a
                         // two-element list also proves that exactly one request arrived.
                         got << kind << wParam;
                         payload = p;
                         *result = 77;
                     });
    // The client blocks, so it runs on a thread while the server's loop turns here.
    quint32 answer = 0;
    std::atomic<int> r{-1};
    // Conversion of the literal stops at its first zero byte, so only the four bytes of "text" are
    // sent. The -1 in r means no result yet.
    std::thread client([&] { r = int(ipc::SendRequest(sock, ipc::KindHandOver, 999, "text\0x", 10000, &answer)); });
    spinUntil([&] { return r >= 0; });
    // Joining before answer is read makes the client's plain write to it visible here.
    client.join();
    EXPECT_EQ(r, int(ipc::SendResult::Delivered));
    EXPECT_EQ(answer, 77u);
    EXPECT_EQ(got, (QList<quint32>{ipc::KindHandOver, 999}));
    EXPECT_EQ(payload, QByteArray("text"));

    // Oversized requests are refused before anything is sent.
    EXPECT_EQ(ipc::SendRequest(sock, 1, 1, QByteArray(ipc::MaxPayload + 1, 'x'), 1000),
              ipc::SendResult::Failed);
}

TEST_F(ChannelTest, BadAndStalledPeersDoNotBlockOthers)
{
    ipc::InstanceServer server;
    ASSERT_TRUE(server.listen(sock));
    int requests = 0;
    QObject::connect(&server, &ipc::InstanceServer::requestReceived,
                     [&](quint32, quint32, const QByteArray &, quint32 *result) {
                         ++requests;
                         *result = 1;
                     });

    // A peer that stops half-way through its header.
    const int stalled = rawConnect();
    ASSERT_EQ(::write(stalled, "VNO", 3), 3);
    // A peer that claims a payload beyond the limit is dropped at once.
    const int greedy = rawConnect();
    // The last four bytes are the claimed payload length, low byte first: FF FF FF 7F is
    // 2147483647.
    const unsigned char head[16] = {'V', 'N', 'O', '1', 1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    ASSERT_EQ(::write(greedy, head, sizeof head), 16);
    // A peer speaking something else is dropped too.
    const int stranger = rawConnect();
    ASSERT_EQ(::write(stranger, "GET / HTTP/1.0\r\n\r\n", 18), 18);

    std::atomic<int> r{-1};
    std::thread client([&] { r = int(ipc::SendRequest(sock, ipc::KindActivation, 1, {}, 10000)); });
    spinUntil([&] { return r >= 0; });
    client.join();
    EXPECT_EQ(r, int(ipc::SendResult::Delivered));
    EXPECT_EQ(requests, 1);

    // The dropped peers see their connection closed without an answer.
    spinUntil([&] {
        char c;
        // recv gives 0 once the peer has closed, -1 while the connection is open but silent, and 1
        // if an answer byte came, so only 0 counts.
        return ::recv(greedy, &c, 1, MSG_DONTWAIT) == 0 && ::recv(stranger, &c, 1, MSG_DONTWAIT) == 0;
    });
    char c;
    EXPECT_EQ(::recv(greedy, &c, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(::recv(stranger, &c, 1, MSG_DONTWAIT), 0);
    ::close(stalled);
    ::close(greedy);
    ::close(stranger);
    EXPECT_EQ(requests, 1);
}

TEST_F(ChannelTest, LocksAreExclusive)
{
    // Both objects live in one process, so the lock has to exclude a second holder there too, not
    // just another process.
    ipc::InstanceLock a, b;
    EXPECT_TRUE(a.tryLock(dir));
    EXPECT_FALSE(b.tryLock(dir));
    a.release();
    EXPECT_TRUE(b.tryLock(dir));

    QTemporaryDir data;
    ipc::DirLock d1, d2;
    AnsiString error;
    EXPECT_TRUE(d1.lock(QFile::encodeName(data.path())));
    EXPECT_FALSE(d2.lock(QFile::encodeName(data.path()), &error));
    EXPECT_FALSE(error.isEmpty());
    d1.release();
    EXPECT_TRUE(d2.lock(QFile::encodeName(data.path())));
}
