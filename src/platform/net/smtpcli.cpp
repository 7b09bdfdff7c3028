/*
 * Runs an SMTP session as a state machine on the Qt event loop, directly or through a SOCKS proxy,
 * with TLS from the start or by STARTTLS. Received bytes gather in m_rx; processRx cuts them into
 * lines, handleLine collects the lines of one reply, and handleReply moves the current request on
 * by m_request and m_step. One request runs at a time, and Connect has to succeed before the
 * others are of use. Handlers may abort or reconnect from inside a callback, so steps with more to
 * do save m_gen first and ask alive(gen) before they go on.
 */
#include "smtpcli.h"

#include "wsocket.h"

#include <QTimer>

#include <openssl/ssl.h>

using namespace vnonet;

namespace {

// A close by the peer maps to 0, which is no error yet: lostConnection decides what it means for
// the request that was waiting. Errors without a case of their own count as a reset.
int socketErrorCode(QAbstractSocket::SocketError e)
{
    switch (e) {
    case QAbstractSocket::RemoteHostClosedError:
        return 0;
    case QAbstractSocket::ConnectionRefusedError:
        return WSAECONNREFUSED;
    case QAbstractSocket::HostNotFoundError:
        return WSAHOST_NOT_FOUND;
    case QAbstractSocket::SocketTimeoutError:
        return WSAETIMEDOUT;
    case QAbstractSocket::NetworkError:
        return WSAENETUNREACH;
    case QAbstractSocket::SocketAccessError:
        return WSAEACCES;
    default:
        return WSAECONNRESET;
    }
}

bool isLoopbackName(const AnsiString &host)
{
    if (AnsiSameText(host, "localhost"))
        return true;
    QHostAddress a;
    return a.setAddress(QString::fromLatin1(host)) && a.isLoopback();
}

} // namespace

void TSmtpCtrlSocket::Close()
{
    if (m_owner)
        m_owner->close();
}

TSslSmtpCli::TSslSmtpCli(QObject *parent)
    : QObject(parent)
{
    CtrlSocket.m_owner = this;
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, &TSslSmtpCli::onTimeout);
}

TSslSmtpCli::~TSslSmtpCli()
{
    // A new generation comes first, so that whatever is still pending counts as stale during the
    // teardown.
    ++m_gen;
    teardown();
    WipeBuffer(Password);
    WipeBuffer(Username);
    CtrlSocket.Wipe();
}

bool TSslSmtpCli::Connected() const
{
    // This is true from the moment Connect has set a phase, so also during name lookup and
    // handshake, well before the greeting.
    return m_link != nullptr && m_phase != Phase::Idle;
}

qint64 TSslSmtpCli::BytesToWrite() const
{
    return m_link ? m_link->BytesToWrite() : 0;
}

// ---- rules ----

bool TSslSmtpCli::AuthAllowedInClear(
    bool viaProxy, const QHostAddress &peer, const AnsiString &host)
{
    // The password would cross a network in clear text: only a link that never leaves this
    // machine may carry it.
    if (!peer.isLoopback())
        return false;
    return !viaProxy || isLoopbackName(host);
}

bool TSslSmtpCli::ValidEhloName(const AnsiString &name)
{
    if (name.isEmpty() || name.size() > 255)
        return false;
    // Blanks and control characters are refused because a CR LF in the name would start a second
    // command. The cast keeps bytes from 0x80 up from comparing as negative where char is signed.
    for (char c : name)
        if (quint8(c) <= 0x20 || quint8(c) == 0x7F)
            return false;
    return true;
}

// An empty address passes, since MAIL FROM:<> is the valid null sender; sendNextRcpt refuses an
// empty recipient itself. Angle brackets would close the path early, and control characters could
// end the command line.
bool TSslSmtpCli::ValidAddress(const AnsiString &address)
{
    if (address.size() > 1000)
        return false;
    for (char c : address)
        if (quint8(c) < 0x20 || quint8(c) == 0x7F || c == '<' || c == '>')
            return false;
    return true;
}

// Appends the text in wire form, possibly as several lines: "a\n.b" becomes "a", CR LF, "..b", CR
// LF. An empty text gives one empty line, and a break at the very end adds no further line.
void TSslSmtpCli::AppendDataLine(QByteArray &out, const AnsiString &line)
{
    qsizetype start = 0;
    const qsizetype n = line.size();
    for (;;) {
        qsizetype end = start;
        while (end < n && line[end] != '\r' && line[end] != '\n')
            ++end;
        // A line holding a single dot ends the message in SMTP, so a leading dot is doubled and
        // the receiver takes one off again.
        if (end > start && line[start] == '.')
            out.append('.');
        out.append(line.constData() + start, end - start);
        out.append("\r\n", 2);
        if (end >= n)
            return;
        // CR LF, a bare LF and a bare CR each end one line.
        start = end + ((line[end] == '\r' && end + 1 < n && line[end + 1] == '\n') ? 2 : 1);
        if (start >= n)
            return;
    }
}

// Moves the first complete line from rx to line, without its line ending. With replyNeedMore, rx
// stays as it was and the call is repeated once more bytes are there.
TSslSmtpCli::TReplyLineStep TSslSmtpCli::NextReplyLine(QByteArray &rx, AnsiString &line)
{
    const qsizetype nl = rx.indexOf('\n');
    // The limit also holds while no line end has come, or a server that never sends one would make
    // the buffer grow without bound.
    if (nl < 0)
        return rx.size() > MaxReplyLine ? replyLineTooLong : replyNeedMore;
    qsizetype len = nl;
    if (len > 0 && rx[len - 1] == '\r')
        --len;
    if (len > MaxReplyLine)
        return replyLineTooLong;
    line = rx.left(len);
    rx.remove(0, nl + 1);
    return replyLine;
}

// "250-SIZE" gives code 250 with last false; "250 OK" and a bare "250" give last true; "2500" is
// refused. code and last are set only when the line is valid.
bool TSslSmtpCli::ParseReplyLine(const AnsiString &line, int &code, bool &last)
{
    if (line.size() < 3)
        return false;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9')
            return false;
    if (line.size() > 3 && line[3] != '-' && line[3] != ' ')
        return false;
    code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    last = line.size() == 3 || line[3] == ' ';
    return true;
}

// ---- plumbing ----

void TSslSmtpCli::display(const AnsiString &text)
{
    if (OnDisplay)
        OnDisplay(text);
}

bool TSslSmtpCli::beginRequest(TSmtpRequest request)
{
    // A refusal leaves the running request and its timeout alone; only the refused one is
    // reported, from the event loop.
    if (m_phase != Phase::Open || m_request != smtpNoRequest || !m_link) {
        postDone(request, errNotReady, "The SMTP client is not ready for this request");
        return false;
    }
    m_request = request;
    m_step = 0;
    m_errorMessage.clear();
    armTimeout();
    return true;
}

void TSslSmtpCli::armTimeout()
{
    if (TimeoutMs <= 0 || m_request == smtpNoRequest)
        return;
    // The server may take its time over the whole message once it has it.
    const bool afterData = m_request == smtpData && m_step == 2;
    // Starting a running timer restarts it, so each call grants a full new period. With TimeoutMs
    // at 30000, the wait for the reply after the final dot is 60000.
    m_timeout.start(afterData ? 2 * TimeoutMs : TimeoutMs);
}

void TSslSmtpCli::onTimeout()
{
    // A request settled without the server leaves the timer of beginRequest running, so it may
    // fire when nothing is waiting.
    if (m_request == smtpNoRequest || !m_link)
        return;
    lostConnection(WSAETIMEDOUT,
        "No answer from " + Host + " within " + QByteArray::number(m_timeout.interval() / 1000)
            + " seconds",
        false);
}

void TSslSmtpCli::onBytesWritten()
{
    armTimeout(); // a slow link that still moves data is no silent one
    pumpData();
}

// Reports from the event loop, so that the calling method has returned before OnRequestDone runs.
// A Connect or Abort in between changes the generation, and the report is dropped.
void TSslSmtpCli::postDone(TSmtpRequest request, int error, const AnsiString &message)
{
    const quint64 gen = m_gen;
    QTimer::singleShot(0, this, [this, gen, request, error, message] {
        if (!alive(gen))
            return;
        if (error)
            m_errorMessage = message;
        if (OnRequestDone)
            OnRequestDone(request, error);
    });
}

void TSslSmtpCli::requestDone(TSmtpRequest request, int error)
{
    // All request state is cleared before the handler runs, so the handler can start the next
    // request at once. Callers must not assume afterwards that the client is still in the same
    // state.
    m_timeout.stop();
    m_request = smtpNoRequest;
    m_step = 0;
    if (OnRequestDone)
        OnRequestDone(request, error);
}

void TSslSmtpCli::failRequest(int error, const AnsiString &message)
{
    m_errorMessage = message;
    requestDone(m_request, error);
}

void TSslSmtpCli::failReply(int code)
{
    // A reply of several lines becomes one text, codes included: "550-No" and "550 Sorry" give
    // "550-No 550 Sorry". The reply code itself becomes the error of the request.
    AnsiString text;
    for (const AnsiString &l : m_reply)
        text += (text.isEmpty() ? "" : " ") + l;
    failRequest(code, text);
}

// Drops the connection without calling a handler. m_request and m_sessionOpen are left alone,
// because callers still need them to decide what to report.
void TSslSmtpCli::teardown()
{
    m_timeout.stop();
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    if (m_link) {
        // The signals are cut before Abort, or the abort would come back as a lost connection.
        // deleteLater is used because this may run inside a signal of the same link.
        m_link->disconnect(this);
        m_link->Socket().disconnect(this);
        m_link->Abort();
        m_link->deleteLater();
        m_link = nullptr;
    }
    m_socks.reset();
    m_phase = Phase::Idle;
    m_encrypted = false;
    WipeBuffer(m_rx);
}

void TSslSmtpCli::tellConnected(int error)
{
    // Both the greeting and a later failure of the same Connect can arrive here; the flag, reset
    // by Connect, lets only the first through.
    if (m_connectedTold)
        return;
    m_connectedTold = true;
    if (OnSessionConnected)
        OnSessionConnected(error);
}

void TSslSmtpCli::connectFailed(int error, const AnsiString &message)
{
    const quint64 gen = m_gen;
    // The link is gone before a handler runs. m_request is still smtpConnect during
    // OnSessionConnected, so the check below notices if that handler aborted, and then nothing
    // more is reported.
    teardown();
    m_errorMessage = message;
    tellConnected(error);
    if (alive(gen) && m_request == smtpConnect)
        requestDone(smtpConnect, error);
}

// Ends the connection whatever the cause and reports it to the waiting request and the session. An
// error of 0 means a plain close by the peer. readRest is false where the remaining input must not
// be read as replies, as after a protocol error or a timeout.
void TSslSmtpCli::lostConnection(int error, const AnsiString &messageIn, bool readRest)
{
    // One loss can be signalled more than once; the first call clears m_link in teardown and later
    // ones stop here.
    if (!m_link)
        return;
    const quint64 gen = m_gen;
    // A connection lost in the middle of the TLS handshake says so: a bare "connection
    // aborted" would not tell a refused TLS from any other close.
    AnsiString message = messageIn;
    if (m_phase == Phase::TlsHandshake && error != errTls)
        message = "TLS handshake with " + Host + " cut off: "
            + (message.isEmpty() ? AnsiString("the server closed the connection") : message);
    if (m_phase == Phase::Resolving || m_phase == Phase::TcpConnecting || m_phase == Phase::Socks) {
        // Zero would report a successful connect, so a close this early gets a real code.
        if (error == 0)
            error = m_phase == Phase::Socks ? socksProtocolError : WSAECONNABORTED;
        connectFailed(error, message);
        return;
    }
    // Replies that arrived with the close are still read.
    if (readRest && m_phase == Phase::Open && m_link->BytesAvailable() > 0) {
        m_rx += m_link->ReadAll();
        // This may finish the waiting request, for instance with the last reply before a close,
        // and its handlers may abort or reconnect. So m_request is read only after it.
        processRx();
        if (!alive(gen) || !m_link)
            return;
    }
    teardown();
    const TSmtpRequest request = m_request;
    // A plain close during MAIL FROM becomes WSAECONNABORTED, while QUIT succeeds even if the link
    // broke with an error.
    if (request != smtpNoRequest) {
        // A close is what QUIT asks for.
        const int code = request == smtpQuit ? 0 : (error ? error : WSAECONNABORTED);
        if (code)
            m_errorMessage
                = message.isEmpty() ? AnsiString("Connection closed by the server") : message;
        if (request == smtpConnect) {
            // The session never started: no greeting came.
            tellConnected(code);
            if (!alive(gen))
                return;
        }
        requestDone(request, code);
        if (!alive(gen))
            return;
    }
    if (m_sessionOpen) {
        // The flag is cleared before the handler, so the end of a session is told once. An error
        // already given to a request is not repeated: OnSessionClosed then gets 0.
        m_sessionOpen = false;
        if (OnSessionClosed)
            OnSessionClosed(request != smtpNoRequest ? 0 : error);
    }
}

void TSslSmtpCli::close()
{
    if (!m_link)
        return;
    // Deferred, so that a handler may close while the client is still reading a reply.
    const quint64 gen = m_gen;
    QTimer::singleShot(0, this, [this, gen] {
        if (alive(gen) && m_link)
            m_link->Close(); // with TLS, its close_notify first
    });
}

bool TSslSmtpCli::ensureSslConfig()
{
    // Connect clears m_sslCtx, so the settings are taken once for each connection and a change to
    // SslContext applies from the next Connect.
    if (m_sslCtx)
        return true;
    // The fallback is gone when this function returns; the extra reference taken below keeps its
    // SSL_CTX alive for the link.
    TSslContext fallback;
    const TSslContext &ctx = SslContext ? *SslContext : fallback;
    AnsiString error;
    SSL_CTX *built = ctx.ClientContext(error);
    if (!built) {
        m_errorMessage = error;
        return false;
    }
    // Held for this connection, whatever the context does meanwhile.
    SSL_CTX_up_ref(built);
    m_sslCtx.reset(built, SSL_CTX_free);
    return true;
}

void TSslSmtpCli::startHandshake()
{
    AnsiString error;
    if (!m_link->StartClient(m_sslCtx.get(), Host, error)) {
        // Reported as a failed handshake, after the caller's step has ended.
        const quint64 gen = m_gen;
        QTimer::singleShot(0, this, [this, gen, error] {
            if (alive(gen))
                onTlsFailed(error);
        });
    }
}

// line goes to the server and shown goes to the handlers. They differ for the AUTH answers, so
// that no credentials reach a display or log.
void TSslSmtpCli::sendCommand(const AnsiString &line, const AnsiString &shown)
{
    QByteArray out = line;
    out.append("\r\n", 2);
    m_link->Write(out);
    WipeBuffer(out);
    if (OnCommand)
        OnCommand(shown);
    display("> " + shown);
}

// ---- requests ----

void TSslSmtpCli::Connect()
{
    if (m_phase != Phase::Idle || m_request != smtpNoRequest) {
        postDone(smtpConnect, errNotReady, "The SMTP client is already connected");
        return;
    }
    // Anything still queued from an earlier connection is stale from here on.
    ++m_gen;
    m_errorMessage.clear();
    m_extensions.Clear();
    m_reply.clear();
    m_sslCtx.reset();
    m_sessionOpen = false;
    m_connectedTold = false;
    m_request = smtpConnect;
    m_viaProxy = CtrlSocket.Enabled();
    armTimeout(); // name lookup, proxy, TCP, TLS and greeting together

    const quint64 gen = m_gen;
    // Early failures go through the event loop, so that Connect returns before a handler hears of
    // them, just as with a failure on the network.
    auto failSoon = [this, gen](int error, const AnsiString &message) {
        QTimer::singleShot(0, this, [this, gen, error, message] {
            if (alive(gen))
                connectFailed(error, message);
        });
    };
    // The default of -1 covers text that is no number, so "abc", "0" and "70000" all meet the same
    // refusal.
    const int port = StrToIntDef(Port, -1);
    if (Host.isEmpty() || port <= 0 || port > 65535) {
        failSoon(WSAHOST_NOT_FOUND, "No host or port to connect to");
        return;
    }
    m_port = quint16(port);
    // An onion name is never looked up here: only a proxy that resolves names itself (a Tor
    // client) may have it.
    if (IsOnionHost(Host)
        && (!m_viaProxy
            || (TSocksNegotiator::NeedsLocalResolution(CtrlSocket.SocksLevel, Host)
                && !CtrlSocket.SocksNoLocalDns))) {
        failSoon(WSAHOST_NOT_FOUND, "An .onion host is reached only through a Tor proxy: " + Host);
        return;
    }
    // Checked before a socket is opened: unusable TLS settings fail without contacting the server.
    // For STARTTLS the same check waits until the server has agreed.
    if (SslType == smtpTlsImplicit && !ensureSslConfig()) {
        failSoon(errTlsSetup, m_errorMessage);
        return;
    }

    m_link = new TTlsLink(this);
    connect(&m_link->Socket(), &QTcpSocket::connected, this, &TSslSmtpCli::onConnected);
    connect(&m_link->Socket(), &QTcpSocket::errorOccurred, this, &TSslSmtpCli::onError);
    connect(m_link, &TTlsLink::readyRead, this, &TSslSmtpCli::onReadyRead);
    connect(m_link, &TTlsLink::encrypted, this, &TSslSmtpCli::onEncrypted);
    connect(m_link, &TTlsLink::tlsFailed, this, &TSslSmtpCli::onTlsFailed);
    connect(m_link, &TTlsLink::disconnected, this, &TSslSmtpCli::onDisconnected);
    connect(m_link, &TTlsLink::bytesWritten, this, &TSslSmtpCli::onBytesWritten);

    if (m_viaProxy) {
        const AnsiString &level = CtrlSocket.SocksLevel;
        // With SocksNoLocalDns the lookup is skipped even for a level that needs an address;
        // connectToProxy then raises level 4 to 4a, which hands the name to the proxy.
        if (TSocksNegotiator::NeedsLocalResolution(level, Host) && !CtrlSocket.SocksNoLocalDns) {
            m_phase = Phase::Resolving;
            m_lookupId
                = QHostInfo::lookupHost(QString::fromLatin1(Host), this, &TSslSmtpCli::onLookup);
            return;
        }
        // The null address means that no lookup was made here and the proxy gets the name.
        connectToProxy(QHostAddress());
        return;
    }
    m_phase = Phase::TcpConnecting;
    m_link->Socket().connectToHost(
        QString::fromLatin1(Host), m_port, QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);
}

void TSslSmtpCli::onLookup(const QHostInfo &info)
{
    // The lookup is over, so teardown must no longer abort it by this number.
    m_lookupId = -1;
    if (m_phase != Phase::Resolving)
        return;
    // The first IPv4 address is taken; a host with IPv6 addresses only counts as not found.
    for (const QHostAddress &a : info.addresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            connectToProxy(a);
            return;
        }
    }
    connectFailed(WSAHOST_NOT_FOUND, "Host not found: " + Host);
}

void TSslSmtpCli::connectToProxy(const QHostAddress &resolved)
{
    // A copy, so that the change to 4a does not alter the caller's settings. It carries the proxy
    // credentials and is wiped once the negotiator has been built.
    TSocksSettings s = CtrlSocket;
    if (AnsiLowerCase(Trim(s.SocksLevel)) == "4" && CtrlSocket.SocksNoLocalDns)
        s.SocksLevel = "4a";
    m_socks = std::make_unique<TSocksNegotiator>(s, Host, m_port, resolved);
    s.Wipe();
    const int proxyPort = StrToIntDef(CtrlSocket.SocksPort, -1);
    if (proxyPort <= 0 || proxyPort > 65535) {
        const quint64 gen = m_gen;
        // Connect can call this function directly, so this failure is deferred as well.
        QTimer::singleShot(0, this, [this, gen] {
            if (alive(gen))
                connectFailed(socksProtocolError, "No usable SOCKS proxy port");
        });
        return;
    }
    m_phase = Phase::TcpConnecting;
    m_link->Socket().connectToHost(QString::fromLatin1(CtrlSocket.SocksServer), quint16(proxyPort),
        QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);
}

void TSslSmtpCli::onConnected()
{
    if (m_phase != Phase::TcpConnecting)
        return;
    // With a proxy, the TCP connection reaches only the proxy; the session itself starts in
    // linkEstablished, after the negotiation.
    if (m_socks) {
        QByteArray first = m_socks->Start();
        if (m_socks->HasFailed()) {
            connectFailed(m_socks->Error(), m_socks->ErrorText());
            return;
        }
        m_phase = Phase::Socks;
        m_link->Write(first);
        WipeBuffer(first);
        return;
    }
    linkEstablished();
}

// Reached from onConnected on a direct link and from onReadyRead when the proxy has connected.
// From here on a loss is reported as the end of a session, no longer as a failed connection
// attempt.
void TSslSmtpCli::linkEstablished()
{
    m_socks.reset();
    m_sessionOpen = true;
    m_phase = SslType == smtpTlsImplicit ? Phase::TlsHandshake : Phase::Open;
    // OnSessionConnected waits for the greeting.
    if (m_phase == Phase::TlsHandshake) {
        // These bytes came in clear text; if kept, they would later be read as if they had arrived
        // through TLS.
        if (!m_rx.isEmpty()) {
            lostConnection(errProtocol, "Data from the server before the TLS handshake", false);
            return;
        }
        startHandshake();
    } else if (!m_rx.isEmpty()) {
        processRx(); // the greeting came with the SOCKS reply
    }
}

void TSslSmtpCli::onReadyRead()
{
    if (!m_link)
        return;
    armTimeout();
    if (m_phase == Phase::Socks) {
        m_rx += m_link->ReadAll();
        QByteArray out;
        // What is left in m_rx after Done comes from the server behind the proxy, and
        // linkEstablished takes it up.
        const TSocksNegotiator::Step step = m_socks->Feed(m_rx, out);
        if (!out.isEmpty()) {
            m_link->Write(out);
            WipeBuffer(out);
        }
        if (step == TSocksNegotiator::Failed)
            connectFailed(m_socks->Error(), m_socks->ErrorText());
        else if (step == TSocksNegotiator::Done)
            linkEstablished();
        return;
    }
    // During the TLS handshake, input stays in the link; onEncrypted fetches it.
    if (m_phase != Phase::Open)
        return;
    m_rx += m_link->ReadAll();
    processRx();
}

void TSslSmtpCli::onEncrypted()
{
    if (!m_link)
        return;
    m_encrypted = true;
    const quint64 gen = m_gen;
    display("TLS connection established: " + m_link->ProtocolName() + " " + m_link->CipherName());
    if (!alive(gen) || !m_link)
        return;
    if (m_phase == Phase::TlsHandshake && m_request == smtpConnect) {
        m_phase = Phase::Open; // now the greeting
        // The greeting may have arrived while the phase still kept onReadyRead from reading it,
        // and no further signal need follow, so the link is asked directly.
        if (m_link->BytesAvailable() > 0)
            onReadyRead();
        return;
    }
    if (m_phase == Phase::TlsHandshake && m_request == smtpStartTls) {
        m_phase = Phase::Open;
        // What the server offered before TLS came unprotected and no longer counts. The caller has
        // to send Ehlo again before an extension can be used.
        m_extensions.Clear();
        requestDone(smtpStartTls, 0);
    }
}

void TSslSmtpCli::onTlsFailed(const AnsiString &reason)
{
    if (!m_link)
        return;
    lostConnection(errTls, "TLS handshake with " + Host + " failed: " + reason);
}

void TSslSmtpCli::onError(QAbstractSocket::SocketError error)
{
    if (!m_link)
        return;
    // For a plain close the text stays empty, and lostConnection supplies its own wording.
    const int code = socketErrorCode(error);
    lostConnection(
        code, code ? AnsiString(m_link->Socket().errorString().toLatin1()) : AnsiString());
}

void TSslSmtpCli::onDisconnected()
{
    lostConnection(0, {});
}

// ---- replies ----

void TSslSmtpCli::processRx()
{
    const quint64 gen = m_gen;
    // The phase is tested for each line because a reply to STARTTLS switches to the handshake, and
    // teardown clears the link; what is left in m_rx must not be read as replies then.
    while (m_link && m_phase == Phase::Open) {
        AnsiString line;
        const TReplyLineStep step = NextReplyLine(m_rx, line);
        if (step == replyNeedMore)
            return;
        if (step == replyLineTooLong) {
            lostConnection(errProtocol, "Reply line too long from " + Host, false);
            return;
        }
        handleLine(line);
        if (!alive(gen))
            return;
    }
}

void TSslSmtpCli::handleLine(const AnsiString &line)
{
    const quint64 gen = m_gen;
    if (OnResponse)
        OnResponse(line);
    if (!alive(gen))
        return;
    display("< " + line);
    if (!alive(gen) || !m_link)
        return;
    int code = 0;
    bool last = false;
    if (!ParseReplyLine(line, code, last)) {
        m_reply.clear();
        lostConnection(errProtocol, "Invalid reply from " + Host + ": " + line.left(80), false);
        return;
    }
    // Caps a reply whose lines all carry the "-" of a continuation, which would otherwise be
    // collected for ever.
    if (m_reply.size() >= MaxReplyLines) {
        m_reply.clear();
        lostConnection(errProtocol,
            "The reply from " + Host + " ran past " + QByteArray::number(MaxReplyLines)
                + " lines without an end",
            false);
        return;
    }
    m_reply.append(line);
    if (!last)
        return;
    // handleReply and failReply read the whole reply from m_reply, so it is emptied only
    // afterwards, and only if no handler has begun a new generation.
    handleReply(code);
    if (alive(gen))
        m_reply.clear();
}

void TSslSmtpCli::handleReply(int code)
{
    const bool ok = code >= 200 && code < 300;
    switch (m_request) {
    case smtpNoRequest:
        return; // an unsolicited reply (a server about to close) is only shown
    case smtpConnect: {
        // The greeting has been shown; now the session counts as connected.
        const quint64 gen = m_gen;
        tellConnected(0);
        if (!alive(gen) || m_request != smtpConnect)
            return;
        // Only 220 opens the session. A greeting such as 554 fails the request but leaves the link
        // open, so closing it is up to the caller.
        if (code == 220)
            requestDone(smtpConnect, 0);
        else
            failReply(code);
        return;
    }
    case smtpEhlo:
        if (!ok) {
            failReply(code);
            return;
        }
        m_extensions.Clear();
        for (int i = 1; i < m_reply.size(); ++i)
            m_extensions.Add(AnsiUpperCase(m_reply[i].mid(4).split(' ').value(0)));
        requestDone(smtpEhlo, 0);
        return;
    case smtpStartTls:
        if (code != 220) {
            failReply(code);
            return;
        }
        if (!m_rx.isEmpty()) {
            // Anything sent before the handshake could be an injected command reply.
            lostConnection(errProtocol, "Data from the server after its STARTTLS reply", false);
            return;
        }
        if (!ensureSslConfig()) {
            failRequest(errTlsSetup, m_errorMessage);
            return;
        }
        m_phase = Phase::TlsHandshake;
        startHandshake();
        return;
    case smtpAuth:
        // AUTH LOGIN asks twice with 334: step 0 is answered with the user name, step 1 with the
        // password, both in base64. Only a 2xx at step 2 is success; a third 334, or a 2xx before
        // both answers were sent, fails the request.
        if (m_step < 2 && code == 334) {
            QByteArray secret = (m_step == 0 ? Username : Password).toBase64();
            sendCommand(secret, "********");
            WipeBuffer(secret);
            ++m_step;
            return;
        }
        if (m_step == 2 && ok)
            requestDone(smtpAuth, 0);
        else
            failReply(code);
        return;
    case smtpMailFrom:
        if (ok)
            requestDone(smtpMailFrom, 0);
        else
            failReply(code);
        return;
    case smtpRcptTo:
        if (ok) {
            ++m_rcptAccepted;
        } else {
            const quint64 gen = m_gen;
            m_lastRcptError = code;
            AnsiString text;
            for (const AnsiString &l : m_reply)
                text += (text.isEmpty() ? "" : " ") + l;
            m_errorMessage = text;
            // Without a handler the first refused recipient ends the request. With another action
            // the refusal is remembered in m_lastRcptError and the next recipient follows.
            TSmtpRcptToErrorAction action = srteAbort;
            if (OnRcptToError)
                OnRcptToError(code, m_rcptIndex, action);
            if (!alive(gen) || m_request != smtpRcptTo)
                return;
            if (action == srteAbort) {
                requestDone(smtpRcptTo, code);
                return;
            }
        }
        ++m_rcptIndex;
        sendNextRcpt();
        return;
    case smtpData:
        if (m_step == 0) {
            if (code != 354) {
                failReply(code);
                return;
            }
            const quint64 gen = m_gen;
            StringList header;
            if (OnProcessHeader)
                OnProcessHeader(header);
            if (!alive(gen) || m_request != smtpData)
                return;
            QByteArray out;
            for (const AnsiString &h : header) {
                AppendDataLine(out, h);
                display("> " + h);
                if (!alive(gen))
                    return;
            }
            // The empty line separates the header from the body, so the lines from OnGetData are
            // body text.
            out.append("\r\n", 2);
            display("> ");
            if (!alive(gen))
                return;
            // The count starts with the header as sent, doubled dots and line ends included.
            m_dataBytes = out.size();
            m_link->Write(out);
            m_step = 1;
            m_dataLine = 0;
            pumpData();
            return;
        }
        // A reply while we still send is the server giving up on the message.
        if (m_step == 1 || !ok)
            failReply(ok ? errProtocol : code);
        else
            requestDone(smtpData, 0);
        return;
    case smtpQuit: {
        // Whatever the reply, the session is over; a server that keeps the link open after
        // it would leave the client connected for ever.
        const quint64 gen = m_gen;
        requestDone(smtpQuit, ok ? 0 : code);
        if (alive(gen))
            close();
        return;
    }
    }
}

void TSslSmtpCli::sendNextRcpt()
{
    // One accepted recipient is enough: replies 250, 550 (passed over) and 250 end with error 0.
    // If all were refused, the last refusal is the result.
    if (m_rcptIndex >= RcptName.Count()) {
        if (m_rcptAccepted > 0)
            requestDone(smtpRcptTo, 0);
        else
            requestDone(smtpRcptTo, m_lastRcptError ? m_lastRcptError : errBadArgument);
        return;
    }
    const AnsiString &rcpt = RcptName[m_rcptIndex];
    if (rcpt.isEmpty() || !ValidAddress(rcpt)) {
        failRequest(errBadArgument, "Recipient address refused: " + rcpt.left(80));
        return;
    }
    const AnsiString line = "RCPT TO:<" + rcpt + ">";
    sendCommand(line, line);
}

// Fills the link only up to WriteAhead bytes and returns; onBytesWritten calls it again as data
// drains. So a large message is never held whole in the send buffer.
void TSslSmtpCli::pumpData()
{
    if (!m_link || m_request != smtpData || m_step != 1)
        return;
    const quint64 gen = m_gen;
    QByteArray out;
    while (m_link->BytesToWrite() + out.size() < WriteAhead) {
        AnsiString line;
        bool more = false;
        // Line numbers given to OnGetData start at 1.
        ++m_dataLine;
        if (OnGetData)
            OnGetData(m_dataLine, line, more);
        if (!alive(gen) || !m_link || m_request != smtpData)
            return;
        // A text the handler sets together with more = false is not sent. The data so far ends
        // with CR LF, so a dot and CR LF complete the end mark.
        if (!more) {
            out.append(".\r\n", 3);
            m_link->Write(out);
            m_dataBytes += 3; // the lines before it are counted already
            display("> .");
            if (!alive(gen))
                return;
            // The step is set before armTimeout, which grants the double time only at step 2.
            m_step = 2;
            armTimeout();
            if (OnMessageDataSent)
                OnMessageDataSent(m_dataBytes);
            return;
        }
        const qsizetype before = out.size();
        AppendDataLine(out, line);
        // Counts bytes as sent: the line ".x" adds 5, for two dots, the x and CR LF.
        m_dataBytes += out.size() - before;
        display("> " + line);
        if (!alive(gen))
            return;
    }
    m_link->Write(out);
    // The number covers what was handed to the link, not what the server has received.
    if (OnMessageDataSent)
        OnMessageDataSent(m_dataBytes);
}

void TSslSmtpCli::Ehlo()
{
    if (!beginRequest(smtpEhlo))
        return;
    const AnsiString name = SignOn.isEmpty() ? AnsiString("localhost") : SignOn;
    if (!ValidEhloName(name)) {
        // beginRequest has already claimed the client; it is freed here, so that the refusal does
        // not block the next request.
        m_request = smtpNoRequest;
        postDone(
            smtpEhlo, errBadArgument, "EHLO name refused: it holds blanks or control characters");
        return;
    }
    const AnsiString line = "EHLO " + name;
    sendCommand(line, line);
}

void TSslSmtpCli::StartTls()
{
    if (!beginRequest(smtpStartTls))
        return;
    if (m_encrypted) {
        // TLS is never started twice; the link is already encrypted.
        m_request = smtpNoRequest;
        display("Connection already encrypted; STARTTLS not sent");
        // Reported as success without a handshake, and the extensions already known stay valid.
        postDone(smtpStartTls, 0, {});
        return;
    }
    sendCommand("STARTTLS", "STARTTLS");
}

void TSslSmtpCli::Auth()
{
    if (!beginRequest(smtpAuth))
        return;
    if (AuthType == smtpAuthNone) {
        m_request = smtpNoRequest;
        postDone(smtpAuth, 0, {});
        return;
    }
    // m_viaProxy was fixed by Connect, so a later change to CtrlSocket does not affect this
    // decision. It falls before the command is sent, so a refused login sends nothing.
    if (!m_encrypted && !AuthAllowedInClear(m_viaProxy, m_link->Socket().peerAddress(), Host)) {
        m_request = smtpNoRequest;
        postDone(smtpAuth, errAuthRefused,
            "AUTH LOGIN refused: the connection to " + Host + " is not encrypted");
        return;
    }
    sendCommand("AUTH LOGIN", "AUTH LOGIN");
}

void TSslSmtpCli::MailFrom()
{
    if (!beginRequest(smtpMailFrom))
        return;
    if (!ValidAddress(FromName)) {
        m_request = smtpNoRequest;
        postDone(smtpMailFrom, errBadArgument, "Sender address refused: " + FromName.left(80));
        return;
    }
    AnsiString line = "MAIL FROM:<" + FromName + ">";
    // The parameter is sent only to a server that offered it, so it takes an Ehlo on this
    // connection, and another one after StartTls.
    if (EightBitMime && Offers("8BITMIME"))
        line += " BODY=8BITMIME";
    sendCommand(line, line);
}

void TSslSmtpCli::RcptTo()
{
    if (!beginRequest(smtpRcptTo))
        return;
    if (RcptName.IsEmpty()) {
        m_request = smtpNoRequest;
        postDone(smtpRcptTo, errBadArgument, "No recipients");
        return;
    }
    m_rcptIndex = 0;
    m_rcptAccepted = 0;
    m_lastRcptError = 0;
    sendNextRcpt();
}

void TSslSmtpCli::Data()
{
    if (!beginRequest(smtpData))
        return;
    m_dataBytes = 0;
    // Only the command goes out here; header and body follow once the server has answered 354.
    sendCommand("DATA", "DATA");
}

void TSslSmtpCli::Quit()
{
    if (!beginRequest(smtpQuit))
        return;
    sendCommand("QUIT", "QUIT");
}

// Ends everything at once and without QUIT. The request that was running gets no OnRequestDone;
// only OnSessionClosed is called, directly from here, if a session was open.
void TSslSmtpCli::Abort()
{
    ++m_gen;
    m_request = smtpNoRequest;
    m_reply.clear();
    const bool wasOpen = m_sessionOpen;
    m_sessionOpen = false;
    teardown();
    if (wasOpen && OnSessionClosed)
        OnSessionClosed(0);
}
