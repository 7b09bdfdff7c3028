#pragma once

// An asynchronous SMTP client over a TCP link with TLS of its own (TTlsLink), run by the Qt
// event loop.
//
// The caller sets the properties and issues one request at a time (Connect, Ehlo, StartTls,
// Auth, MailFrom, RcptTo, Data, Quit); each request ends with exactly one OnRequestDone
// (error 0 for success, else a reply code or an error code of wsocket.h with the detail in
// ErrorMessage), unless the caller aborts it first. Abort ends everything at once and raises
// no OnRequestDone. OnSessionConnected comes once per Connect: error 0 when the server's
// greeting has arrived (after it was shown through OnDisplay, as the sending session expects),
// else the error that kept the session from starting (link, SOCKS proxy, TLS, a close or
// silence before the greeting); OnSessionClosed comes once for every link that was made.
//
// The client builds no header of its own: OnProcessHeader gets an empty list and fills it
// with the message's header lines. Body lines come one per OnGetData. Every line is sent with
// CR LF ends (a bare CR or LF inside a line starts a new line) and dot-stuffed.
//
// A request that hears nothing from the server for TimeoutMs (twice that for the reply to the
// end of the data) fails with WSAETIMEDOUT, so a silent server or proxy never holds a session.
// After the reply to QUIT the client closes the link itself.
//
// Event handlers may issue requests, Abort or Close; the client must not be deleted from
// inside one of its handlers.

#include "platform/net/socks.h"
#include "platform/net/sslcontext.h"
#include "platform/net/tlslink.h"
#include "platform/text/stringlist.h"

#include <QHostInfo>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

enum TSmtpRequest {
    smtpConnect,
    smtpEhlo,
    smtpStartTls,
    smtpAuth,
    smtpMailFrom,
    smtpRcptTo,
    smtpData,
    smtpQuit,
    smtpNoRequest = -1
};
enum TSmtpAuthType { smtpAuthNone, smtpAuthLogin };
enum TSmtpSslType { smtpTlsNone, smtpTlsImplicit, smtpTlsExplicit };
enum TSmtpRcptToErrorAction { srteAbort, srteIgnore };

class TSslSmtpCli;

// The control socket's SOCKS settings, and its graceful close.
class TSmtpCtrlSocket : public TSocksSettings {
public:
    // Through a Tor proxy: never resolve the host locally, not even for level 4 (the name is
    // then passed as level 4a does).
    bool SocksNoLocalDns = false;
    void Close();

private:
    friend class TSslSmtpCli;
    TSslSmtpCli *m_owner = nullptr;
};

class TSslSmtpCli : public QObject {
    Q_OBJECT
public:
    explicit TSslSmtpCli(QObject *parent = nullptr);
    ~TSslSmtpCli() override;

    AnsiString Host;
    AnsiString Port = "25";
    AnsiString SignOn; // the EHLO name
    AnsiString Username;
    AnsiString Password;
    TSmtpAuthType AuthType = smtpAuthNone;
    AnsiString FromName; // envelope sender
    StringList RcptName; // envelope recipients
    // The message holds 8-bit data: MAIL FROM says BODY=8BITMIME when the server offered
    // 8BITMIME (RFC 6152). A server that did not offer it must get 7-bit data: the caller
    // encodes the message for it (see Offers) and clears this.
    bool EightBitMime = false;
    TSmtpSslType SslType = smtpTlsNone;
    TSslContext *SslContext = nullptr; // null: a default context
    TSmtpCtrlSocket CtrlSocket;
    int TimeoutMs = 5 * 60 * 1000; // silence before a request fails; 0: wait for ever

    AnsiString ErrorMessage() const { return m_errorMessage; }
    bool Connected() const;
    bool Encrypted() const { return m_encrypted; }
    // Bytes handed to the link and not yet sent (message data waits while this is at
    // WriteAhead or above).
    qint64 BytesToWrite() const;
    static constexpr qint64 WriteAhead = 256 * 1024;
    StringList Extensions() const { return m_extensions; } // keywords of the last EHLO reply
    bool Offers(const char *keyword) const { return m_extensions.IndexOf(keyword) >= 0; }

    void Connect();
    void Ehlo();
    void StartTls();
    void Auth();
    void MailFrom();
    void RcptTo();
    void Data();
    void Quit();
    void Abort();

    std::function<void(const AnsiString &text)> OnDisplay;
    std::function<void(const AnsiString &command)> OnCommand;
    std::function<void(const AnsiString &reply)> OnResponse;
    std::function<void(int lineNum, AnsiString &line, bool &more)> OnGetData;
    std::function<void(StringList &headerLines)> OnProcessHeader;
    std::function<void(int errorCode, int rcptIndex, TSmtpRcptToErrorAction &action)> OnRcptToError;
    std::function<void(TSmtpRequest request, int error)> OnRequestDone;
    std::function<void(int error)> OnSessionConnected;
    std::function<void(int error)> OnSessionClosed;
    std::function<void(qint64 bytesSent)> OnMessageDataSent;

    // The rules the client applies, open for tests.
    static bool AuthAllowedInClear(bool viaProxy, const QHostAddress &peer, const AnsiString &host);
    static bool ValidEhloName(const AnsiString &name);
    static bool ValidAddress(const AnsiString &address);
    // Appends one data line: line ends normalised to CR LF, each line dot-stuffed.
    static void AppendDataLine(QByteArray &out, const AnsiString &line);

    // Reading the server's replies (bytes from outside: every line and reply is bounded).
    static constexpr qsizetype MaxReplyLine = 4096; // a longer line is no SMTP reply
    static constexpr int MaxReplyLines = 1000; // lines of one multi-line reply
    enum TReplyLineStep { replyNeedMore, replyLine, replyLineTooLong };
    // Takes the next line off the front of rx, without its CR LF (or bare LF).
    static TReplyLineStep NextReplyLine(QByteArray &rx, AnsiString &line);
    // A reply line is three digits, alone or followed by "-" (more lines follow) or a blank
    // (the last line); false for anything else.
    static bool ParseReplyLine(const AnsiString &line, int &code, bool &last);

private:
    enum class Phase { Idle, Resolving, TcpConnecting, Socks, TlsHandshake, Open };

    friend class TSmtpCtrlSocket;
    void close();
    bool alive(quint64 gen) const { return gen == m_gen; }
    bool beginRequest(TSmtpRequest request);
    void postDone(TSmtpRequest request, int error, const AnsiString &message);
    void requestDone(TSmtpRequest request, int error);
    void failRequest(int error, const AnsiString &message);
    void failReply(int code);
    void connectFailed(int error, const AnsiString &message);
    // The link is gone (or is given up after a protocol error, without reading further).
    void lostConnection(int error, const AnsiString &message, bool readRest = true);
    void tellConnected(int error);
    void teardown();
    void connectToProxy(const QHostAddress &resolved);
    void linkEstablished();
    bool ensureSslConfig();
    void startHandshake();
    void sendCommand(const AnsiString &line, const AnsiString &shown);
    void processRx();
    void handleLine(const AnsiString &line);
    void handleReply(int code);
    void sendNextRcpt();
    void pumpData();
    void display(const AnsiString &text);

    void onConnected();
    void onReadyRead();
    void onEncrypted();
    void onError(QAbstractSocket::SocketError error);
    void onTlsFailed(const AnsiString &reason);
    void onDisconnected();
    void onLookup(const QHostInfo &info);
    void onBytesWritten();
    void armTimeout();
    void onTimeout();

    TTlsLink *m_link = nullptr;
    QTimer m_timeout;
    Phase m_phase = Phase::Idle;
    quint64 m_gen = 0;
    bool m_sessionOpen = false;
    bool m_connectedTold = false; // OnSessionConnected raised for this Connect
    bool m_encrypted = false;
    bool m_viaProxy = false;
    TSmtpRequest m_request = smtpNoRequest;
    int m_step = 0;
    QByteArray m_rx;
    QList<AnsiString> m_reply;
    AnsiString m_errorMessage;
    StringList m_extensions;
    std::unique_ptr<TSocksNegotiator> m_socks;
    std::shared_ptr<SSL_CTX> m_sslCtx; // the context this Connect's TLS uses
    int m_lookupId = -1;
    quint16 m_port = 0;
    int m_rcptIndex = 0;
    int m_rcptAccepted = 0;
    int m_lastRcptError = 0;
    int m_dataLine = 0;
    qint64 m_dataBytes = 0;
};
