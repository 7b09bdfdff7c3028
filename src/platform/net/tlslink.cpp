#include "tlslink.h"

#include "wsocket.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QUrl>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

constexpr int kChunk = 16 * 1024; // one TLS record's plain text

} // namespace

TTlsLink::TTlsLink(QObject *parent)
    : QObject(parent)
    , m_sock(new QTcpSocket(this))
{
    m_sock->setProxy(QNetworkProxy::NoProxy);
    connect(m_sock, &QTcpSocket::readyRead, this, &TTlsLink::onSocketReadyRead);
    connect(m_sock, &QTcpSocket::disconnected, this, &TTlsLink::onSocketDisconnected);
    connect(m_sock, &QTcpSocket::bytesWritten, this, &TTlsLink::onSocketBytesWritten);
}

TTlsLink::~TTlsLink()
{
    m_sock->disconnect(this);
    delete m_sock;
    if (m_ssl)
        SSL_free(m_ssl); // frees both memory buffers, which clear themselves
    WipeBuffer(m_plainIn);
    WipeBuffer(m_plainOut);
}

bool TTlsLink::StartClient(SSL_CTX *ctx, const AnsiString &host, AnsiString &error)
{
    if (m_state != State::Clear || !ctx) {
        error = "TLS cannot be started on this link";
        return false;
    }
    ERR_clear_error();
    m_ssl = SSL_new(ctx);
    m_in = m_ssl ? BIO_new(BIO_s_mem()) : nullptr;
    m_out = m_in ? BIO_new(BIO_s_mem()) : nullptr;
    if (!m_out) {
        BIO_free(m_in);
        m_in = nullptr;
        error = "The TLS library could not set up the connection";
        m_state = State::Failed;
        return false;
    }
    BIO_set_mem_eof_return(m_in, -1); // an empty buffer means "more to come", not the end
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_connect_state(m_ssl);

    // The peer must be the host asked for: an address is checked against the certificate's
    // addresses and sends no server name; a name is checked and sent in its ASCII form,
    // without a final dot.
    const QString name = QString::fromLatin1(host);
    QHostAddress address;
    bool ok = false;
    if (address.setAddress(name)) {
        const QByteArray ip = address.toString().toLatin1();
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), ip.constData()) == 1;
    } else {
        QByteArray ace = QUrl::toAce(name);
        if (ace.endsWith('.'))
            ace.chop(1);
        ok = !ace.isEmpty() && SSL_set_tlsext_host_name(m_ssl, ace.constData()) == 1
            && SSL_set1_host(m_ssl, ace.constData()) == 1;
    }
    if (!ok) {
        error = "No host name or address to verify the certificate against: " + host;
        m_state = State::Failed;
        return false;
    }

    m_state = State::Handshake;
    const int r = SSL_do_handshake(m_ssl); // the client's first message
    const int e = SSL_get_error(m_ssl, r);
    postFlush();
    if (r != 1 && e != SSL_ERROR_WANT_READ) {
        error = failureReason();
        m_state = State::Failed;
        return false;
    }
    return true;
}

AnsiString TTlsLink::ProtocolName() const
{
    return m_ssl ? AnsiString(SSL_get_version(m_ssl)) : AnsiString();
}

AnsiString TTlsLink::CipherName() const
{
    const SSL_CIPHER *c = m_ssl ? SSL_get_current_cipher(m_ssl) : nullptr;
    return c ? AnsiString(SSL_CIPHER_get_name(c)) : AnsiString();
}

void TTlsLink::Write(const QByteArray &data)
{
    switch (m_state) {
    case State::Clear:
        m_wire += data;
        postFlush();
        return;
    case State::Handshake:
        m_plainOut += data;
        return;
    case State::Open:
        break;
    default:
        return;
    }
    if (data.isEmpty())
        return;
    ERR_clear_error();
    const int r = SSL_write(m_ssl, data.constData(), int(data.size()));
    if (r <= 0) {
        // Deferred, so that the writer never meets the failure inside its own call.
        const AnsiString reason = failureReason();
        m_state = State::Failed;
        QMetaObject::invokeMethod(
            this,
            [this, reason] {
                if (m_state == State::Failed)
                    emit tlsFailed(reason);
            },
            Qt::QueuedConnection);
        return;
    }
    postFlush();
}

QByteArray TTlsLink::ReadAll()
{
    if (m_state == State::Clear)
        return m_sock->readAll();
    QByteArray out;
    out.swap(m_plainIn);
    return out;
}

qint64 TTlsLink::BytesAvailable() const
{
    return m_state == State::Clear ? m_sock->bytesAvailable() : qint64(m_plainIn.size());
}

qint64 TTlsLink::BytesToWrite() const
{
    qint64 n = m_sock->bytesToWrite() + m_wire.size() + m_plainOut.size();
    if (m_out)
        n += qint64(BIO_ctrl_pending(m_out));
    return n;
}

void TTlsLink::Close()
{
    if (m_state == State::Open || m_state == State::Closed) {
        ERR_clear_error();
        SSL_shutdown(m_ssl); // our close_notify; the server's answer is not waited for
    }
    flushOutput();
    if (m_state != State::Clear)
        m_state = State::Closed;
    m_sock->disconnectFromHost();
}

void TTlsLink::Abort()
{
    m_state = State::Dead;
    m_sock->abort();
    m_wire.clear();
    WipeBuffer(m_plainIn);
    WipeBuffer(m_plainOut);
}

void TTlsLink::onSocketReadyRead()
{
    ++m_handling;
    switch (m_state) {
    case State::Clear:
        emit readyRead();
        break;
    case State::Handshake:
    case State::Open:
        feedTls();
        break;
    default:
        m_sock->readAll(); // after the end of TLS nothing more is read
        break;
    }
    endHandling();
}

void TTlsLink::onSocketBytesWritten()
{
    ++m_handling;
    emit bytesWritten();
    endHandling();
}

void TTlsLink::endHandling()
{
    if (--m_handling == 0 && m_flushAtEnd) {
        m_flushAtEnd = false;
        flushOutput();
    }
}

void TTlsLink::onSocketDisconnected()
{
    if (m_state == State::Dead || m_disconnectTold)
        return;
    ++m_handling;
    if ((m_state == State::Handshake || m_state == State::Open) && m_sock->bytesAvailable() > 0)
        feedTls();
    if (m_state != State::Dead && !m_disconnectTold) {
        m_disconnectTold = true;
        emit disconnected();
    }
    endHandling();
}

void TTlsLink::feedTls()
{
    const QByteArray in = m_sock->readAll();
    if (!in.isEmpty())
        BIO_write(m_in, in.constData(), int(in.size()));
    if (m_state == State::Handshake) {
        continueHandshake();
        if (m_state != State::Open)
            return;
    }
    readRecords();
}

void TTlsLink::continueHandshake()
{
    ERR_clear_error();
    const int r = SSL_do_handshake(m_ssl);
    const int e = SSL_get_error(m_ssl, r);
    postFlush(); // our next message, or the alert that ends the handshake
    if (r == 1) {
        m_state = State::Open;
        writePending();
        if (m_state == State::Open)
            emit encrypted();
        return;
    }
    if (e != SSL_ERROR_WANT_READ)
        fail(failureReason());
}

void TTlsLink::readRecords()
{
    char buf[kChunk];
    bool peerClosed = false;
    AnsiString failure;
    for (;;) {
        ERR_clear_error();
        const int n = SSL_read(m_ssl, buf, sizeof buf);
        if (n > 0) {
            m_plainIn.append(buf, n);
            continue;
        }
        const int e = SSL_get_error(m_ssl, n);
        if (e == SSL_ERROR_ZERO_RETURN)
            peerClosed = true;
        else if (e != SSL_ERROR_WANT_READ)
            failure = failureReason();
        break;
    }
    postFlush(); // answers to the server's post-handshake messages
    if (!m_plainIn.isEmpty()) {
        emit readyRead();
        if (m_state != State::Open)
            return;
    }
    if (!failure.isEmpty()) {
        fail(failure);
    } else if (peerClosed && !m_disconnectTold) {
        // The server ended TLS: the link is over, as a TCP close would say.
        m_state = State::Closed;
        m_disconnectTold = true;
        emit disconnected();
    }
}

void TTlsLink::writePending()
{
    if (m_plainOut.isEmpty())
        return;
    QByteArray pending;
    pending.swap(m_plainOut);
    Write(pending);
    WipeBuffer(pending);
}

void TTlsLink::postFlush()
{
    if (m_handling > 0) {
        m_flushAtEnd = true; // handed over when the event being handled is done
        return;
    }
    if (m_flushPosted)
        return;
    m_flushPosted = true;
    QMetaObject::invokeMethod(this, &TTlsLink::flushOutput, Qt::QueuedConnection);
}

void TTlsLink::flushOutput()
{
    m_flushPosted = false;
    if (m_state == State::Dead)
        return;
    const size_t n = m_out ? BIO_ctrl_pending(m_out) : 0;
    if (n > 0) {
        const qsizetype at = m_wire.size();
        m_wire.resize(at + qsizetype(n));
        const int got = BIO_read(m_out, m_wire.data() + at, int(n));
        m_wire.truncate(at + qMax(got, 0));
    }
    if (m_wire.isEmpty())
        return;
    // One piece per turn of the event loop: the socket sends it in one go, so a short
    // command never leaves ahead of what follows it and then waits for the server's
    // delayed acknowledgement.
    m_sock->write(m_wire);
    m_wire.clear();
}

void TTlsLink::fail(const AnsiString &reason)
{
    // The alert that tells the server why goes out before the caller drops the link.
    flushOutput();
    m_sock->flush();
    m_state = State::Failed;
    emit tlsFailed(reason);
}

AnsiString TTlsLink::failureReason() const
{
    // A certificate that failed verification says why; else OpenSSL's reason for the failure.
    const long verify = m_ssl ? SSL_get_verify_result(m_ssl) : X509_V_OK;
    AnsiString reason;
    if (verify != X509_V_OK) {
        reason = X509_verify_cert_error_string(verify);
    } else if (const unsigned long e = ERR_peek_last_error()) {
        const char *text = ERR_reason_error_string(e);
        reason = text ? AnsiString(text)
                      : AnsiString("TLS error ") + QByteArray::number(qulonglong(e), 16);
    } else {
        reason = "the connection broke off inside TLS";
    }
    ERR_clear_error();
    return reason;
}
