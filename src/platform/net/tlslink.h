#pragma once

// A TCP link that can turn to TLS: a QTcpSocket (connecting, proxies, the event loop stay
// Qt's) with OpenSSL run over memory buffers on top of it once StartClient is called.
//
// Before StartClient the bytes pass in clear; after it, Write takes plain text and sends TLS
// records, ReadAll gives what the server sent, decrypted. What is written while one event is
// handled (or in one turn of the event loop) goes to the socket in one piece. The TLS context comes
// from TSslContext, shared by every connection: nothing per connection but the SSL object is built,
// and no peer certificate is copied or converted.
//
// Signals: readyRead when plain text can be read; encrypted when the handshake succeeded;
// tlsFailed with a plain reason when the handshake or a later record fails (the link is then
// unusable); disconnected once, when the TCP link closed or the server ended TLS with its
// close_notify; bytesWritten when the socket sent some of its queue. The socket's connected and
// errorOccurred come from Socket() itself. A handler may Abort the link; it must not delete it
// (deleteLater does).

#include "platform/text/ansistring.h"

#include <QObject>
#include <QTcpSocket>

#include <openssl/types.h>

class TTlsLink : public QObject {
    Q_OBJECT
public:
    explicit TTlsLink(QObject *parent = nullptr);
    ~TTlsLink() override;

    QTcpSocket &Socket() { return *m_sock; }
    const QTcpSocket &Socket() const { return *m_sock; }

    // Starts the client handshake for host (a name, or an IP address checked as one); false
    // with a reason when the TLS object cannot be set up. The server's name is sent (SNI) only
    // for a name, never for an address.
    bool StartClient(SSL_CTX *ctx, const AnsiString &host, AnsiString &error);
    bool Encrypted() const { return m_state == State::Open; }
    bool TlsStarted() const { return m_ssl != nullptr; }
    AnsiString ProtocolName() const; // "TLSv1.3"
    AnsiString CipherName() const; // OpenSSL's name of the suite

    void Write(const QByteArray &data);
    QByteArray ReadAll();
    qint64 BytesAvailable() const;
    // What is queued and not yet on the wire: the socket's buffer, TLS output not yet handed
    // to it, and plain text held until the handshake ends.
    qint64 BytesToWrite() const;

    // Graceful close: close_notify after what is queued, then the TCP close.
    void Close();
    // Drops the link at once; no signal follows.
    void Abort();

signals:
    void readyRead();
    void encrypted();
    void tlsFailed(const AnsiString &reason);
    void disconnected();
    void bytesWritten();

private:
    enum class State { Clear, Handshake, Open, Closed, Failed, Dead };

    void onSocketReadyRead();
    void onSocketDisconnected();
    void onSocketBytesWritten();
    void endHandling();
    void feedTls();
    void continueHandshake();
    void readRecords();
    void writePending();
    void postFlush();
    void flushOutput();
    void fail(const AnsiString &reason);
    AnsiString failureReason() const;

    QTcpSocket *m_sock;
    SSL *m_ssl = nullptr;
    BIO *m_in = nullptr; // records from the server (owned by m_ssl)
    BIO *m_out = nullptr; // records for the server (owned by m_ssl)
    State m_state = State::Clear;
    QByteArray m_plainIn; // decrypted, not yet read
    QByteArray m_plainOut; // written before the handshake ended
    QByteArray m_wire; // bytes for the socket, handed over once per turn of the event loop
    bool m_flushPosted = false;
    int m_handling = 0; // inside the handling of a socket event: output waits for its end
    bool m_flushAtEnd = false;
    bool m_disconnectTold = false;
};
