// The SOCKS handshake at byte level, including the replies a real proxy rarely sends.

#include "platform/net/socks.h"
#include "platform/net/wsocket.h"

#include <gtest/gtest.h>

using namespace vnonet;

namespace {

// Drives TSocksNegotiator through byte arrays, with no socket involved. Tests build one from
// settings(), a target host and a port, then call Start(), which returns the opening request or
// sets Error() when the target or level is unusable. Proxy bytes then go to Feed(), which removes
// what it has used from `in`, appends any next request to `out` and returns a Step. NeedMore asks
// for further bytes, while Done and Failed end the exchange, with the reason for a failure in
// Error().
TSocksSettings settings(
    const char *level, const char *user = nullptr, const char *password = nullptr)
{
    TSocksSettings s;
    s.SocksServer = "127.0.0.1";
    s.SocksPort = "1080";
    s.SocksLevel = level;
    if (user) {
        s.SocksAuthentication = socksAuthenticateUsercode;
        s.SocksUsercode = user;
        s.SocksPassword = password ? password : "";
    }
    return s;
}

// Takes ints because a value such as 0xFF in braces would not narrow to a signed char. Appending
// one byte at a time also keeps embedded zeros.
QByteArray bytes(std::initializer_list<int> b)
{
    QByteArray out;
    for (int c : b)
        out.append(char(c));
    return out;
}

TEST(Socks, Level4SendsTheAddressAndUserId)
{
    TSocksNegotiator n(settings("4", "me"), "mail.example", 25, QHostAddress("192.0.2.9"));
    // Port 25 goes high byte first as 0, 25. The address comes from the fourth constructor
    // argument, since plain level 4 has no field for a name, and a zero ends the user id.
    EXPECT_EQ(n.Start(), bytes({ 4, 1, 0, 25, 192, 0, 2, 9 }) + "me" + bytes({ 0 }));
    QByteArray in = bytes({ 0, 90, 0, 0, 0, 0, 0, 0 }) + "220 greeting\r\n";
    QByteArray out;
    EXPECT_EQ(n.Feed(in, out), TSocksNegotiator::Done);
    EXPECT_EQ(in, "220 greeting\r\n"); // what follows the reply is left for the caller
}

TEST(Socks, Level4WithoutAnAddressFails)
{
    // Only a name at plain level 4 needs a lookup first: a literal already is an address, and 4a
    // and 5 can pass the name on.
    EXPECT_TRUE(TSocksNegotiator::NeedsLocalResolution("4", "mail.example"));
    EXPECT_FALSE(TSocksNegotiator::NeedsLocalResolution("4", "192.0.2.1"));
    EXPECT_FALSE(TSocksNegotiator::NeedsLocalResolution("4a", "mail.example"));
    EXPECT_FALSE(TSocksNegotiator::NeedsLocalResolution("5", "mail.example"));
    TSocksNegotiator n(settings("4"), "mail.example", 25);
    n.Start();
    EXPECT_EQ(n.Error(), socksHostResolutionFailed);
}

TEST(Socks, Level4aPassesTheName)
{
    TSocksNegotiator n(settings("4a"), "abcdefghij.onion", 587);
    EXPECT_EQ(n.Start(), bytes({ 4, 1, 2, 75, 0, 0, 0, 1, 0 }) + "abcdefghij.onion" + bytes({ 0 }));
    TSocksNegotiator upper(settings("4A"), "h.example", 25);
    EXPECT_EQ(upper.Start(), bytes({ 4, 1, 0, 25, 0, 0, 0, 1, 0 }) + "h.example" + bytes({ 0 }));
    // A literal fills the address field even at 4a, so no name follows the user id.
    TSocksNegotiator lit(settings("4a"), "10.0.0.1", 25);
    EXPECT_EQ(lit.Start(), bytes({ 4, 1, 0, 25, 10, 0, 0, 1, 0 }));
}

TEST(Socks, Level4RejectionIsReported)
{
    TSocksNegotiator n(settings("4a"), "h.example", 25);
    n.Start();
    QByteArray in = bytes({ 0, 91, 0, 0, 0, 0, 0, 0 });
    QByteArray out;
    EXPECT_EQ(n.Feed(in, out), TSocksNegotiator::Failed);
    EXPECT_EQ(n.Error(), socksRejectedOrFailed);
}

TEST(Socks, Level4RepliesCutShort)
{
    struct Case {
        const char *name;
        QByteArray reply;
        TSocksNegotiator::Step step;
        int error;
    };
    // The second byte alone settles a refusal, but a grant must wait for all eight bytes, or the
    // rest of the reply would be taken for the server's data.
    const Case cases[] = {
        { "refusal of two bytes", bytes({ 0, 91 }), TSocksNegotiator::Failed,
            socksRejectedOrFailed },
        { "identd refusal of two bytes", bytes({ 0, 92 }), TSocksNegotiator::Failed,
            socksRejectedOrFailed },
        { "grant not yet whole", bytes({ 0, 90, 0, 25 }), TSocksNegotiator::NeedMore, 0 },
        { "reply of another version", bytes({ 4, 90 }), TSocksNegotiator::Failed,
            socksVersionError },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TSocksNegotiator n(settings("4a"), "h.example", 25);
        n.Start();
        QByteArray in = k.reply, out;
        EXPECT_EQ(n.Feed(in, out), k.step);
        EXPECT_EQ(n.Error(), k.error);
    }
}

TEST(Socks, Level5BoundAddressOfEveryType)
{
    // The reply's bound address is read whole, whatever its type, and nothing after it.
    struct Case {
        const char *name;
        QByteArray reply;
    };
    // A name's length byte must be read as unsigned: 255 gives a reply of 4 + 1 + 255 + 2 = 262
    // bytes, where a signed char would give -1.
    const Case cases[] = {
        { "IPv4", bytes({ 5, 0, 0, 1, 10, 0, 0, 1, 0, 25 }) },
        { "IPv6", bytes({ 5, 0, 0, 4 }) + QByteArray(16, '\1') + bytes({ 0, 25 }) },
        { "name", bytes({ 5, 0, 0, 3, 7 }) + "a.onion" + bytes({ 0, 25 }) },
        { "empty name", bytes({ 5, 0, 0, 3, 0, 0, 25 }) },
        { "longest name", bytes({ 5, 0, 0, 3, 255 }) + QByteArray(255, 'n') + bytes({ 0, 25 }) },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TSocksNegotiator n(settings("5"), "h.example", 25);
        n.Start();
        QByteArray in = bytes({ 5, 0 }), out;
        EXPECT_EQ(n.Feed(in, out), TSocksNegotiator::NeedMore);
        // One byte short of the reply: still waiting.
        in = k.reply.left(k.reply.size() - 1);
        // The next call passes the whole reply again, so this one must leave the partial reply in
        // `in` and keep no copy of its own.
        EXPECT_EQ(n.Feed(in, out), TSocksNegotiator::NeedMore);
        in = k.reply + "220 ready\r\n";
        EXPECT_EQ(n.Feed(in, out), TSocksNegotiator::Done);
        EXPECT_EQ(in, "220 ready\r\n");
    }
}

TEST(Socks, Level5WithPasswordFedByteByByte)
{
    TSocksNegotiator n(settings("5", "user", "pw"), "h.example", 25);
    EXPECT_EQ(n.Start(), bytes({ 5, 2, 0, 2 }));
    const QByteArray replies = bytes({ 5, 2 }) + bytes({ 1, 0 }) + bytes({ 5, 0, 0, 3, 4 }) + "host"
        + bytes({ 0, 25 }) + "220 x\r\n";
    QByteArray in, out;
    TSocksNegotiator::Step step = TSocksNegotiator::NeedMore;
    int i = 0;
    // Stopping at Done leaves `i` on the first byte after the 15 bytes of replies, which is where
    // the greeting begins.
    while (step == TSocksNegotiator::NeedMore && i < replies.size()) {
        in.append(replies[i++]);
        step = n.Feed(in, out);
    }
    EXPECT_EQ(step, TSocksNegotiator::Done);
    // `out` is never cleared between calls, so it holds the password message followed by the
    // connect request.
    EXPECT_EQ(out,
        bytes({ 1, 4 }) + "user" + bytes({ 2 }) + "pw" + bytes({ 5, 1, 0, 3, 9 }) + "h.example"
            + bytes({ 0, 25 }));
    EXPECT_EQ(replies.mid(i), "220 x\r\n");
}

TEST(Socks, Level5Failures)
{
    struct Case {
        const char *name;
        bool auth;
        QByteArray replies;
        int error;
    };
    // One Feed() call must work through several stages: in "wrong password", 5, 2 selects the
    // password method and 1, 1 then rejects it.
    const Case cases[] = {
        { "no acceptable method", false, bytes({ 5, 0xFF }), socksAuthMethodError },
        { "password asked for but none set", false, bytes({ 5, 2 }), socksAuthMethodError },
        { "wrong password", true, bytes({ 5, 2, 1, 1 }), socksAuthenticationFailed },
        { "connection refused", false, bytes({ 5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0 }),
            socksConnectionRefused },
        { "host unreachable", false, bytes({ 5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0 }),
            socksHostUnreachable },
        { "unassigned reply", false, bytes({ 5, 0, 5, 42, 0, 1, 0, 0, 0, 0, 0, 0 }),
            socksUnassignedError },
        { "wrong version", false, bytes({ 4, 0 }), socksVersionError },
        { "bad address type", false, bytes({ 5, 0, 5, 0, 0, 7, 0, 0 }), socksUnknownAddressType },
        { "address type 0", false, bytes({ 5, 0, 5, 0, 0, 0, 0, 0 }), socksUnknownAddressType },
        // A proxy that sends only the code of its refusal and closes: the refusal is told.
        { "refusal cut short", false, bytes({ 5, 0, 5, 2 }), socksConnectionNotAllowed },
        { "reply of another version", false, bytes({ 5, 0, 4, 0 }), socksVersionError },
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TSocksNegotiator n(k.auth ? settings("5", "u", "p") : settings("5"), "h.example", 25);
        n.Start();
        QByteArray in = k.replies, out;
        EXPECT_EQ(n.Feed(in, out), TSocksNegotiator::Failed);
        EXPECT_EQ(n.Error(), k.error);
    }
}

TEST(Socks, UnusableNamesAreRefusedBeforeSending)
{
    // Level 5 sends the name's length in one byte, so 300 cannot be expressed.
    TSocksNegotiator longName(settings("5"), QByteArray(300, 'a'), 25);
    EXPECT_TRUE(longName.Start().isEmpty());
    EXPECT_EQ(longName.Error(), socksBadArgument);
    // The explicit length keeps the inner zero, which at 4a would end the name after "a".
    TSocksNegotiator nul(settings("4a"), QByteArray("a\0b", 3), 25);
    nul.Start();
    EXPECT_EQ(nul.Error(), socksBadArgument);
    TSocksNegotiator level(settings("6"), "h", 25);
    level.Start();
    EXPECT_EQ(level.Error(), socksVersionError);
}

} // namespace
