/*
 * Small helpers for the network clients: wording for error codes, a test for onion names, the mail
 * date format and the wiping of secrets. They share no state. WSocketErrorDesc tries systemErrorOf
 * first and words the remaining codes itself.
 */
#include "wsocket.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <netdb.h>

using namespace vnonet;

namespace {

// The system's error number behind a socket error code, or 0.
int systemErrorOf(int code)
{
    // Zero can stand for "no match" because the system's error numbers are positive.
    switch (code) {
    case WSAEACCES:
        return EACCES;
    case WSAEINVAL:
        return EINVAL;
    case WSAENETDOWN:
        return ENETDOWN;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAECONNABORTED:
        return ECONNABORTED;
    case WSAECONNRESET:
        return ECONNRESET;
    case WSAENOTCONN:
        return ENOTCONN;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAEHOSTUNREACH:
        return EHOSTUNREACH;
    default:
        return 0;
    }
}

} // namespace

AnsiString WSocketErrorDesc(int code)
{
    // Socket errors read as the system words them.
    if (const int err = systemErrorOf(code)) {
        char buf[256];
        // This form of strerror_r may return a fixed string and leave buf unused, so the returned
        // pointer is what counts.
        return AnsiString(::strerror_r(err, buf, sizeof buf));
    }
    switch (code) {
    // A resolver failure has no system error number, so its text comes from the resolver.
    case WSAHOST_NOT_FOUND:
        return AnsiString(::gai_strerror(EAI_NONAME));
    case socksProtocolError:
        return "Socks protocol error";
    case socksVersionError:
        return "Socks version error";
    case socksAuthMethodError:
        return "Socks authentication method not supported";
    case socksGeneralFailure:
        return "Socks general failure";
    case socksConnectionNotAllowed:
        return "Socks connection not allowed by ruleset";
    case socksNetworkUnreachable:
        return "Socks network unreachable";
    case socksHostUnreachable:
        return "Socks host unreachable";
    case socksConnectionRefused:
        return "Socks connection refused";
    case socksTtlExpired:
        return "Socks TTL expired";
    case socksUnknownCommand:
        return "Socks command not supported";
    case socksUnknownAddressType:
        return "Socks address type not supported";
    case socksUnassignedError:
        return "Socks unassigned error";
    case socksRejectedOrFailed:
        return "Socks request rejected or failed";
    case socksAuthenticationFailed:
        return "Socks authentication failed";
    case socksHostResolutionFailed:
        return "Socks host name resolution failed";
    case socksBadArgument:
        return "Socks host name or user code not usable";
    // The clients' own codes from 30001 up end here too.
    default:
        return "Not a WinSock error";
    }
}

bool IsOnionHost(const AnsiString &host)
{
    // "Example.ONION." becomes "example.onion" and matches; "myonion" does not, since the suffix
    // needs its dot.
    AnsiString h = AnsiLowerCase(Trim(host));
    while (h.endsWith('.'))
        h.chop(1);
    return h == "onion" || h.endsWith(".onion");
}

AnsiString Rfc822DateTime(const QDateTime &when)
{
    // Fixed English names, as the header must not follow the user's locale.
    static const char *const days[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    static const char *const months[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    // Always in UTC: a date that leaves the machine must not tell the sender's time zone.
    const QDateTime utc = when.toUTC();
    // The date is taken after the conversion, which can change the day: 00:30 on 15 December at
    // +02:00 gives "Mon, 14 Dec 2026 22:30:00 +0000".
    const QDate d = utc.date();
    const QTime t = utc.time();
    // Qt counts weekdays from Monday = 1 and months from 1, hence the - 1; when must be valid,
    // since an invalid date gives 0 for both.
    return QByteArray(days[d.dayOfWeek() - 1]) + ", " + QByteArray::number(d.day()) + " "
        + months[d.month() - 1] + " " + QByteArray::number(d.year()) + " "
        + QByteArray(t.toString(QStringLiteral("HH:mm:ss")).toLatin1()) + " +0000";
}

void WipeBuffer(QByteArray &buffer)
{
    // Cleansing comes before clear, which gives the memory up; a plain memset could be optimised
    // away. data() detaches a shared buffer first, so only the sole owner's bytes are truly
    // overwritten.
    if (!buffer.isEmpty())
        OPENSSL_cleanse(buffer.data(), size_t(buffer.size()));
    buffer.clear();
}
