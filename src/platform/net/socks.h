#pragma once

// Our own SOCKS 4, 4a and 5 client handshake, used by the SMTP client (Qt speaks SOCKS 5
// only and resolves names itself).
//
// A negotiator is a pure state machine over bytes: Start() gives the first bytes to send,
// Feed() takes what arrived and says whether more is needed, the tunnel is up, or it failed.
// With levels 4a and 5 the host name goes to the proxy as it is, so it is resolved there and
// never locally; level 4 needs an IPv4 address, which the caller resolves (or takes from the
// host itself when that is an address).

#include "platform/text/ansistring.h"

#include <QHostAddress>

enum TSocksAuthentication { socksNoAuthentication, socksAuthenticateUsercode };

struct TSocksSettings {
    AnsiString SocksServer; // empty: no proxy
    AnsiString SocksPort;
    AnsiString SocksLevel = "5"; // "4", "4a" or "5"
    AnsiString SocksUsercode;
    AnsiString SocksPassword;
    TSocksAuthentication SocksAuthentication = socksNoAuthentication;

    bool Enabled() const { return !SocksServer.isEmpty(); }
    void Reset(const AnsiString &level);
    void Wipe();
};

class TSocksNegotiator {
public:
    enum Step { NeedMore, Done, Failed };

    // address: the target's IPv4 address when the caller resolved it (level 4 only).
    TSocksNegotiator(const TSocksSettings &settings, const AnsiString &host, quint16 port,
        const QHostAddress &address = QHostAddress());
    ~TSocksNegotiator();

    // True when the level is 4 and the host is a name that must be resolved first.
    static bool NeedsLocalResolution(const AnsiString &level, const AnsiString &host);

    // The first bytes to send; Failed() is set when the request cannot be built.
    QByteArray Start();
    // Consumes the reply bytes at the front of in (leaving what follows the reply) and
    // appends anything to send to out.
    Step Feed(QByteArray &in, QByteArray &out);

    bool HasFailed() const { return m_error != 0; }
    int Error() const { return m_error; }
    AnsiString ErrorText() const { return m_errorText; }

private:
    enum class State { Idle, V4Reply, V5Method, V5Auth, V5Reply, Done, Failed };
    Step fail(int code, const AnsiString &text);
    QByteArray v4Request();
    QByteArray v5ConnectRequest();

    TSocksSettings m_settings;
    AnsiString m_host;
    quint16 m_port = 0;
    QHostAddress m_address;
    State m_state = State::Idle;
    int m_error = 0;
    AnsiString m_errorText;
};
