#include "wsocket.h"

#include <openssl/crypto.h>

using namespace vnonet;

AnsiString WSocketErrorDesc(int code)
{
    switch (code) {
    case WSAEACCES:
        return "Permission denied";
    case WSAEINVAL:
        return "Invalid argument";
    case WSAENETDOWN:
        return "Network is down";
    case WSAENETUNREACH:
        return "Network is unreachable";
    case WSAECONNABORTED:
        return "Connection aborted";
    case WSAECONNRESET:
        return "Connection reset by peer";
    case WSAENOTCONN:
        return "Socket is not connected";
    case WSAETIMEDOUT:
        return "Connection timed out";
    case WSAECONNREFUSED:
        return "Connection refused";
    case WSAEHOSTUNREACH:
        return "No route to host";
    case WSAHOST_NOT_FOUND:
        return "Host not found";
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
    default:
        return "Not a WinSock error";
    }
}

bool IsOnionHost(const AnsiString &host)
{
    AnsiString h = AnsiLowerCase(Trim(host));
    while (h.endsWith('.'))
        h.chop(1);
    return h == "onion" || h.endsWith(".onion");
}

AnsiString Rfc822DateTime(const QDateTime &when)
{
    static const char *const days[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    static const char *const months[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    // Always in UTC: a date that leaves the machine must not tell the sender's time zone.
    const QDateTime utc = when.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    return QByteArray(days[d.dayOfWeek() - 1]) + ", " + QByteArray::number(d.day()) + " "
        + months[d.month() - 1] + " " + QByteArray::number(d.year()) + " "
        + QByteArray(t.toString(QStringLiteral("HH:mm:ss")).toLatin1()) + " +0000";
}

void WipeBuffer(QByteArray &buffer)
{
    if (!buffer.isEmpty())
        OPENSSL_cleanse(buffer.data(), size_t(buffer.size()));
    buffer.clear();
}
