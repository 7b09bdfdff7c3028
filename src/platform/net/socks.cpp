/*
 * Carries out the client side of a SOCKS 4, 4a or 5 handshake purely on byte buffers, with no
 * socket access of its own. Start gives the first bytes to send and sets the state; Feed then
 * consumes the proxy's replies from one buffer, appends further requests to another and reports
 * when the tunnel is ready. The state member links the two, so Start must come before Feed. A
 * failure is final: it keeps its code and text, and later Feed calls return Failed again.
 */
#include "socks.h"

#include "wsocket.h"

using namespace vnonet;

namespace {

// Writes out only on success, so the caller's address stays untouched for a name or an IPv6
// literal.
bool ipv4Literal(const AnsiString &host, QHostAddress &out)
{
    QHostAddress a;
    if (!a.setAddress(QString::fromLatin1(host)) || a.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    out = a;
    return true;
}

// High byte first, as SOCKS expects: port 587 (0x024B) becomes the bytes 2 and 75.
void appendPort(QByteArray &b, quint16 port)
{
    b.append(char(port >> 8));
    b.append(char(port & 0xFF));
}

void appendIPv4(QByteArray &b, quint32 ip)
{
    b.append(char(ip >> 24));
    b.append(char((ip >> 16) & 0xFF));
    b.append(char((ip >> 8) & 0xFF));
    b.append(char(ip & 0xFF));
}

} // namespace

// Wipes the credentials before the other fields are set, so none carry over to the next proxy
// configuration.
void TSocksSettings::Reset(const AnsiString &level)
{
    Wipe();
    SocksServer.clear();
    SocksPort.clear();
    SocksLevel = level;
    SocksAuthentication = socksNoAuthentication;
}

void TSocksSettings::Wipe()
{
    WipeBuffer(SocksUsercode);
    WipeBuffer(SocksPassword);
}

TSocksNegotiator::TSocksNegotiator(const TSocksSettings &settings, const AnsiString &host,
    quint16 port, const QHostAddress &address)
    : m_settings(settings)
    , m_host(host)
    , m_port(port)
    , m_address(address)
{
    // Start and v4Request compare the level with exact lower-case strings, so they depend on this
    // normalisation.
    m_settings.SocksLevel = AnsiLowerCase(Trim(m_settings.SocksLevel)); // "4A" is level 4a
}

TSocksNegotiator::~TSocksNegotiator()
{
    m_settings.Wipe();
}

bool TSocksNegotiator::NeedsLocalResolution(const AnsiString &level, const AnsiString &host)
{
    QHostAddress a;
    return AnsiLowerCase(Trim(level)) == "4" && !ipv4Literal(host, a);
}

TSocksNegotiator::Step TSocksNegotiator::fail(int code, const AnsiString &text)
{
    m_state = State::Failed;
    m_error = code;
    m_errorText = text;
    return Failed;
}

// Builds the level 4 or 4a request. Returns an empty array after calling fail when there is
// neither an IPv4 literal nor a resolved IPv4 address to send. A 4a request for port 25 runs 4, 1,
// 0, 25, 0, 0, 0, 1, user id, 0, name, 0.
QByteArray TSocksNegotiator::v4Request()
{
    QByteArray b;
    b.append(char(4));
    b.append(char(1)); // CONNECT
    appendPort(b, m_port);
    QHostAddress literal;
    const bool isLiteral = ipv4Literal(m_host, literal);
    const bool v4a = m_settings.SocksLevel == "4a" && !isLiteral;
    if (v4a) {
        appendIPv4(b, 1); // 0.0.0.1: the name follows the user id
    } else {
        const QHostAddress a = isLiteral ? literal : m_address;
        if (a.protocol() != QAbstractSocket::IPv4Protocol) {
            fail(socksHostResolutionFailed, "No IPv4 address for " + m_host);
            return {};
        }
        appendIPv4(b, a.toIPv4Address());
    }
    if (m_settings.SocksAuthentication == socksAuthenticateUsercode)
        b.append(m_settings.SocksUsercode);
    // The zero ends the user id and is required even when no id is sent.
    b.append('\0');
    if (v4a) {
        b.append(m_host);
        b.append('\0');
    }
    return b;
}

QByteArray TSocksNegotiator::v5ConnectRequest()
{
    QByteArray b;
    b.append(char(5));
    b.append(char(1)); // CONNECT
    b.append(char(0));
    QHostAddress literal;
    if (ipv4Literal(m_host, literal)) {
        b.append(char(1));
        appendIPv4(b, literal.toIPv4Address());
    } else {
        b.append(char(3));
        // The length must fit in one byte; Start has already refused hosts over 255 bytes.
        b.append(char(m_host.size()));
        b.append(m_host);
    }
    appendPort(b, m_port);
    return b;
}

// Returns the first bytes for the proxy, or an empty array when the request failed.
QByteArray TSocksNegotiator::Start()
{
    const AnsiString &level = m_settings.SocksLevel;
    const bool useAuth = m_settings.SocksAuthentication == socksAuthenticateUsercode;
    // Level 4 ends its strings with a zero byte, so an embedded one would cut a field short; level
    // 5 puts lengths in one byte, hence the limit of 255. The password is sent only with a length,
    // so zero bytes in it do no harm.
    if (m_host.isEmpty() || m_host.contains('\0') || m_host.size() > 255
        || (useAuth
            && (m_settings.SocksUsercode.contains('\0') || m_settings.SocksUsercode.size() > 255
                || m_settings.SocksPassword.size() > 255))) {
        fail(socksBadArgument, "Host name or user code not usable for SOCKS");
        return {};
    }
    if (level == "4" || level == "4a") {
        QByteArray b = v4Request();
        // v4Request may already have failed; the state must not be overwritten then.
        if (m_state != State::Failed)
            m_state = State::V4Reply;
        return b;
    }
    if (level == "5") {
        m_state = State::V5Method;
        QByteArray b;
        b.append(char(5));
        if (useAuth) {
            // Offers two methods, none (0) and user name with password (2); the proxy picks one.
            b.append(char(2));
            b.append(char(0));
            b.append(char(2));
        } else {
            b.append(char(1));
            b.append(char(0));
        }
        return b;
    }
    fail(socksVersionError, "Unknown SOCKS level " + level);
    return {};
}

// Loops because one read may hold several replies. NeedMore leaves an incomplete reply in the
// buffer, so the caller must keep it and append new data to it.
TSocksNegotiator::Step TSocksNegotiator::Feed(QByteArray &in, QByteArray &out)
{
    for (;;) {
        switch (m_state) {
        case State::Idle:
            return fail(socksProtocolError, "SOCKS reply before request");
        case State::Done:
            return Done;
        case State::Failed:
            return Failed;
        case State::V4Reply: {
            // Version and code decide; a refusal is told even when the proxy closes before
            // the rest of its reply.
            if (in.size() < 2)
                return NeedMore;
            const quint8 vn = quint8(in[0]);
            const quint8 cd = quint8(in[1]);
            // A level 4 reply carries version 0, not 4.
            if (vn != 0)
                return fail(
                    socksVersionError, "SOCKS 4 reply with version " + QByteArray::number(vn));
            if (cd != 90)
                return fail(socksRejectedOrFailed,
                    "SOCKS 4 request rejected (" + QByteArray::number(cd) + ")");
            if (in.size() < 8)
                return NeedMore;
            // Removes just the 8 reply bytes; anything after them already belongs to the tunnelled
            // connection.
            in.remove(0, 8);
            m_state = State::Done;
            return Done;
        }
        case State::V5Method: {
            if (in.size() < 2)
                return NeedMore;
            const quint8 ver = quint8(in[0]);
            const quint8 method = quint8(in[1]);
            in.remove(0, 2);
            if (ver != 5)
                return fail(
                    socksVersionError, "SOCKS 5 reply with version " + QByteArray::number(ver));
            if (method == 0) {
                out += v5ConnectRequest();
                m_state = State::V5Reply;
                continue;
            }
            // Method 2 counts only if it was offered; any other choice, including 255 for no
            // acceptable method, ends in the error below.
            if (method == 2 && m_settings.SocksAuthentication == socksAuthenticateUsercode) {
                QByteArray b;
                b.append(char(1));
                b.append(char(m_settings.SocksUsercode.size()));
                b.append(m_settings.SocksUsercode);
                b.append(char(m_settings.SocksPassword.size()));
                b.append(m_settings.SocksPassword);
                out += b;
                WipeBuffer(b);
                m_state = State::V5Auth;
                continue;
            }
            return fail(
                socksAuthMethodError, "SOCKS 5 proxy offers no usable authentication method");
        }
        case State::V5Auth: {
            if (in.size() < 2)
                return NeedMore;
            const quint8 status = quint8(in[1]);
            in.remove(0, 2);
            if (status != 0)
                return fail(socksAuthenticationFailed, "SOCKS 5 authentication failed");
            out += v5ConnectRequest();
            m_state = State::V5Reply;
            continue;
        }
        case State::V5Reply: {
            // Version and reply code decide; a refusal is told even when the proxy closes
            // before the bound address that should follow it.
            if (in.size() < 2)
                return NeedMore;
            const quint8 ver = quint8(in[0]);
            const quint8 rep = quint8(in[1]);
            if (ver != 5)
                return fail(
                    socksVersionError, "SOCKS 5 reply with version " + QByteArray::number(ver));
            if (rep != 0) {
                static const int codes[] = { 0, socksGeneralFailure, socksConnectionNotAllowed,
                    socksNetworkUnreachable, socksHostUnreachable, socksConnectionRefused,
                    socksTtlExpired, socksUnknownCommand, socksUnknownAddressType };
                // Reply 5 gives socksConnectionRefused; 9 and above lie past the table and must
                // not index it.
                const int code = rep <= 8 ? codes[rep] : socksUnassignedError;
                return fail(code, WSocketErrorDesc(code));
            }
            // Five bytes reach the length byte of a domain name; even the shortest valid reply is
            // longer, so waiting for them cannot stall.
            if (in.size() < 5)
                return NeedMore;
            const quint8 atyp = quint8(in[3]);
            int addrLen = 0;
            if (atyp == 1)
                addrLen = 4;
            else if (atyp == 4)
                addrLen = 16;
            else if (atyp == 3)
                addrLen = 1 + quint8(in[4]);
            else
                return fail(socksUnknownAddressType, "SOCKS 5 reply with unknown address type");
            // Four header bytes, the address and two port bytes: 10 for IPv4, 22 for IPv6, 18 for
            // an 11-character name with its length byte. The bound address is skipped unread, but
            // must be removed whole or its rest would pass for server data.
            const int total = 4 + addrLen + 2;
            if (in.size() < total)
                return NeedMore;
            in.remove(0, total);
            m_state = State::Done;
            return Done;
        }
        }
    }
}
