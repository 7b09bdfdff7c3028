#pragma once

// Error codes of the network clients and their descriptions.
//
// Socket failures carry the classic socket error numbers, so that a transcript reads the same
// whatever the cause; SOCKS failures have a range of their own; the clients' own failures
// (TLS, protocol, refused arguments, downloads) are no socket errors: their text is in the
// client's ErrorMessage.

#include "platform/text/ansistring.h"

#include <QDateTime>

namespace vnonet {

// Socket errors.
constexpr int WSAEACCES = 10013;
constexpr int WSAEINVAL = 10022;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAHOST_NOT_FOUND = 11001;

// SOCKS failures.
constexpr int socksProtocolError = 20001;
constexpr int socksVersionError = 20002;
constexpr int socksAuthMethodError = 20003;
constexpr int socksGeneralFailure = 20004;
constexpr int socksConnectionNotAllowed = 20005;
constexpr int socksNetworkUnreachable = 20006;
constexpr int socksHostUnreachable = 20007;
constexpr int socksConnectionRefused = 20008;
constexpr int socksTtlExpired = 20009;
constexpr int socksUnknownCommand = 20010;
constexpr int socksUnknownAddressType = 20011;
constexpr int socksUnassignedError = 20012;
constexpr int socksRejectedOrFailed = 20013;
constexpr int socksAuthenticationFailed = 20014;
constexpr int socksHostResolutionFailed = 20015;
constexpr int socksBadArgument = 20016;

// The clients' own failures; the detail is in ErrorMessage.
constexpr int errProtocol = 30001; // a reply the client cannot read
constexpr int errTls = 30002; // TLS handshake or certificate failure
constexpr int errBadArgument = 30003; // a value that would change a command (CR, LF, ...)
constexpr int errAuthRefused = 30004; // AUTH LOGIN on an unencrypted, non-loopback link
constexpr int errNotReady = 30005; // a request the client cannot start in its state
constexpr int errTlsSetup = 30006; // client certificate or cipher list unusable
constexpr int errTooLarge = 30010; // a document above the page cap
constexpr int errRedirect = 30011; // a redirect that is refused or one too many
constexpr int errHttpStatus = 30012; // a reply without status line
constexpr int errShortBody = 30013; // fewer bytes than Content-Length announced
constexpr int errAborted = 30014; // the request was aborted
constexpr int errTransfer = 30015; // any other transfer failure

} // namespace vnonet

// The description of an error code: the system's own text for a socket error ("Connection
// refused"), the resolver's for a host not found, ours for a SOCKS failure; "Not a WinSock
// error" for codes that are none.
AnsiString WSocketErrorDesc(int code);

// A Tor onion name ("name.onion", any case, a final dot allowed): only a Tor proxy can reach
// it, and looking it up in the local DNS would tell the resolver's operators where mail goes.
bool IsOnionHost(const AnsiString &host);

// A date-time for a "Date:" header, always in UTC: "Mon, 14 Dec 2026 06:05:09 +0000".
AnsiString Rfc822DateTime(const QDateTime &when);

// Overwrites a buffer that held a secret (a password, a key, a proxy login) and empties it.
void WipeBuffer(QByteArray &buffer);
