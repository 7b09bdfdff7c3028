/*
 * Fetches one http or https document at a time through libcurl's multi interface, driven by the Qt
 * event loop. GetASync starts a transfer; curl asks for its sockets and its timer to be watched
 * through callbacks, and socketActivity drives it on when they fire. The header and body callbacks
 * check the reply and queue events, which dispatch hands to the On... handlers once curl has
 * returned, so that a handler may abort or start a new request. Each redirect is a transfer of its
 * own. Changing m_gen cancels deferred notices of earlier requests.
 */
#include "httpcli.h"

#include "curlapi.h"
#include "wsocket.h"

#include <QIODevice>
#include <QSocketNotifier>
#include <QUrl>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <deque>

using namespace vnonet;

namespace {

// The status line counts too: with it, 999 fields fit, and the next one makes onHeader fail the
// transfer.
constexpr int kMaxHeaderLines = 1000;

// The two notifiers of one curl socket. Curl keeps the pointer through multi_assign and passes it
// back as socketp; socketCallback creates it and frees it on CURL_POLL_REMOVE.
struct SocketWatch {
    QSocketNotifier *read = nullptr;
    QSocketNotifier *write = nullptr;
};

// Compares names without regard to case and takes the first match. A missing field and one with an
// empty value both give an empty string.
AnsiString headerValue(const StringList &header, const AnsiString &name)
{
    const AnsiString prefix = AnsiLowerCase(name) + ":";
    for (const AnsiString &l : header)
        if (AnsiLowerCase(l.left(prefix.size())) == prefix)
            return Trim(l.mid(prefix.size()));
    return {};
}

// An exact comparison is enough, as QUrl keeps the scheme in lower case.
bool isHttpScheme(const QString &scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

// One step of a request waiting for its handler. The curl callbacks only queue these, because a
// handler may end the transfer and curl doesn't allow its handle to be removed from inside a
// callback. data holds document bytes or the SOCKS error text; error and request matter for Done
// alone.
struct TSslHttpCli::Event {
    enum Kind { HeaderEnd, DocBegin, Data, DocEnd, SocksError, Done } kind;
    QByteArray data;
    int error = 0;
    THttpRequest request = httpGET;
};

// The curl side of the client. multi lives as long as the object, easy only for one transfer, and
// attached tells whether easy has been added to multi. Curl keeps bare pointers to errorBuffer,
// the headers list and this struct, so they must outlive the easy handle.
struct TSslHttpCli::Impl {
    TSslHttpCli *q = nullptr;
    const CurlApi *api = nullptr; // nullptr: libcurl could not be loaded (loadError says why)
    AnsiString loadError;
    CURLM *multi = nullptr;
    CURL *easy = nullptr;
    bool attached = false;
    curl_slist *headers = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::deque<Event> events;
    bool dispatching = false;
    QByteArray extraCaPem;
    QByteArray proxyUser, proxyPassword;

    void wipeSecrets()
    {
        WipeBuffer(proxyUser);
        WipeBuffer(proxyPassword);
    }

    // Curl calls this when the directions it wants watched on a socket change. The first call for
    // a socket comes with a null socketp and creates the watch; later calls only switch its
    // notifiers on or off.
    static int socketCallback(CURL *, curl_socket_t s, int what, void *userp, void *socketp)
    {
        auto *impl = static_cast<Impl *>(userp);
        auto *watch = static_cast<SocketWatch *>(socketp);
        if (what == CURL_POLL_REMOVE) {
            if (watch) {
                // Curl may drop a socket while its notifier is emitting: delete later.
                watch->read->setEnabled(false);
                watch->write->setEnabled(false);
                watch->read->deleteLater();
                watch->write->deleteLater();
                delete watch;
                // Curl must forget the watch just deleted, or it could pass the dangling pointer
                // back.
                impl->api->multi_assign(impl->multi, s, nullptr);
            }
            return 0;
        }
        if (!watch) {
            watch = new SocketWatch;
            TSslHttpCli *q = impl->q;
            const int fd = int(s);
            watch->read = new QSocketNotifier(s, QSocketNotifier::Read, q);
            watch->write = new QSocketNotifier(s, QSocketNotifier::Write, q);
            QObject::connect(watch->read, &QSocketNotifier::activated, q,
                [q, fd] { q->socketActivity(fd, CURL_CSELECT_IN); });
            QObject::connect(watch->write, &QSocketNotifier::activated, q,
                [q, fd] { q->socketActivity(fd, CURL_CSELECT_OUT); });
            impl->api->multi_assign(impl->multi, s, watch);
        }
        // A new QSocketNotifier starts enabled, so both are set explicitly, on the first call too.
        watch->read->setEnabled(what == CURL_POLL_IN || what == CURL_POLL_INOUT);
        watch->write->setEnabled(what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
        return 0;
    }

    // Curl has one timer per multi handle: a negative timeout cancels it, any other replaces the
    // pending one. Zero also goes through the timer, since curl must not be driven again from
    // within its own callback.
    static int timerCallback(CURLM *, long timeoutMs, void *userp)
    {
        auto *impl = static_cast<Impl *>(userp);
        if (timeoutMs < 0)
            impl->q->m_curlTimer.stop();
        else
            impl->q->m_curlTimer.start(int(timeoutMs));
        return 0;
    }

    // This callback and the next return what onHeader or onWrite accepted. A count other than the
    // one offered makes curl end the transfer with an error, which is how those methods refuse a
    // reply.
    static size_t headerCallback(char *data, size_t size, size_t n, void *userp)
    {
        return static_cast<Impl *>(userp)->q->onHeader(data, size * n);
    }

    static size_t writeCallback(char *data, size_t size, size_t n, void *userp)
    {
        return static_cast<Impl *>(userp)->q->onWrite(data, size * n);
    }

    // Trust the extra CAs of the context besides the system roots.
    static CURLcode sslCtxCallback(CURL *, void *sslctx, void *userp)
    {
        auto *impl = static_cast<Impl *>(userp);
        if (impl->extraCaPem.isEmpty())
            return CURLE_OK;
        X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslctx));
        BIO *bio = BIO_new_mem_buf(impl->extraCaPem.constData(), int(impl->extraCaPem.size()));
        // Reads certificates until the PEM text yields no more. The store takes its own reference
        // to each, so the one held here is released.
        while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
        BIO_free(bio);
        return CURLE_OK;
    }
};

// Without libcurl, multi stays null and the object can still be used: startTransfer then fails
// each request with the load error. Both timers fire once per start; curl re-arms its own through
// timerCallback.
TSslHttpCli::TSslHttpCli(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
    d->q = this;
    d->api = LoadCurl(&d->loadError);
    if (d->api) {
        d->multi = d->api->multi_init();
        d->api->multi_setopt(d->multi, CURLMOPT_SOCKETFUNCTION, &Impl::socketCallback);
        d->api->multi_setopt(d->multi, CURLMOPT_SOCKETDATA, d.get());
        d->api->multi_setopt(d->multi, CURLMOPT_TIMERFUNCTION, &Impl::timerCallback);
        d->api->multi_setopt(d->multi, CURLMOPT_TIMERDATA, d.get());
    }
    m_curlTimer.setSingleShot(true);
    connect(&m_curlTimer, &QTimer::timeout, this, &TSslHttpCli::timerFired);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &TSslHttpCli::deadline);
}

TSslHttpCli::~TSslHttpCli()
{
    ++m_gen;
    // The easy handle has to leave the multi handle before that is destroyed.
    stopTransfer();
    if (d->multi)
        d->api->multi_cleanup(d->multi);
    WipeBuffer(ProxyPassword);
    Socks.Wipe();
}

// ---- the redirect rule ----

AnsiString TSslHttpCli::NextRedirectUrl(
    const AnsiString &current, const AnsiString &location, AnsiString &reason)
{
    const QUrl base = QUrl::fromEncoded(current);
    const QUrl next = base.resolved(QUrl::fromEncoded(Trim(location)));
    if (!next.isValid() || next.host().isEmpty() || !isHttpScheme(next.scheme())) {
        reason = "Redirect to a refused address: " + location.left(200);
        return {};
    }
    // Only the step down from https is refused; http to https passes.
    if (base.scheme() == QLatin1String("https") && next.scheme() == QLatin1String("http")) {
        reason = "Redirect from https to http refused";
        return {};
    }
    // The fragment is meant for the client and is not part of a request.
    return next.toEncoded(QUrl::RemoveFragment);
}

// ---- requests ----

void TSslHttpCli::GetASync()
{
    // The running request goes on undisturbed. The refusal comes from the event loop rather than
    // from inside this call, and is dropped if the running request is aborted or replaced first,
    // since either changes m_gen.
    if (m_busy) {
        const quint64 gen = m_gen;
        QTimer::singleShot(0, this, [this, gen] {
            if (gen != m_gen)
                return;
            ReasonPhrase = "A request is already in progress";
            if (OnRequestDone)
                OnRequestDone(httpGET, errNotReady);
        });
        return;
    }
    // Notices still pending from an earlier request or Abort now find another number and do
    // nothing.
    ++m_gen;
    m_busy = true;
    m_redirects = 0;
    RcvdHeader.Clear();
    StatusCode = 0;
    ReasonPhrase.clear();
    ContentLength = -1;
    RcvdCount = 0;
    Location.clear();
    d->events.clear();
    // The deadline covers the whole request, redirects included, because startTransfer doesn't
    // restart it. Zero or less means no limit.
    if (TimeoutMs > 0)
        m_deadline.start(TimeoutMs);

    const QUrl url = QUrl::fromEncoded(URL);
    AnsiString reason;
    if (!url.isValid() || url.host().isEmpty() || !isHttpScheme(url.scheme())) {
        // finish only queues the result. Dispatching it from the event loop lets GetASync return
        // before OnRequestDone runs, and the m_gen check skips it if Abort came in between.
        finish(errRedirect, "Only http and https addresses can be fetched: " + URL.left(200));
        const quint64 gen = m_gen;
        QTimer::singleShot(0, this, [this, gen] {
            if (gen == m_gen)
                dispatch();
        });
        return;
    }
    if (!startTransfer(URL, reason)) {
        finish(errTransfer, reason);
        const quint64 gen = m_gen;
        QTimer::singleShot(0, this, [this, gen] {
            if (gen == m_gen)
                dispatch();
        });
    }
}

// Sets up one GET, either the first or a redirect's target, and clears what belongs to a single
// response; the redirect count carries over. On false the caller must call finish, which also
// releases whatever was already set up.
bool TSslHttpCli::startTransfer(const AnsiString &url, AnsiString &reason)
{
    stopTransfer();
    m_currentUrl = url;
    m_redirectTo.clear();
    m_final = false;
    m_docBegun = false;
    m_failCode = 0;
    m_failReason.clear();
    RcvdHeader.Clear();
    StatusCode = 0;
    ContentLength = -1;

    if (!d->multi) {
        reason = "The download library (libcurl) could not be loaded: " + d->loadError;
        return false;
    }
    CURL *e = d->api->easy_init();
    if (!e) {
        reason = "Cannot start a transfer";
        return false;
    }
    d->easy = e;
    // Emptied so that transferFinished can tell whether curl wrote a message of its own.
    d->errorBuffer[0] = 0;
    d->api->easy_setopt(e, CURLOPT_ERRORBUFFER, d->errorBuffer);
    d->api->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    d->api->easy_setopt(e, CURLOPT_FORBID_REUSE, 1L); // one connection per request, as HTTP/1.0 has it
    d->api->easy_setopt(
        e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L); // a proxy tunnel's reply is no document
    // Curl copies string options, so temporaries will do here and below; the header list, the
    // error buffer and the callback data it does not copy.
    d->api->easy_setopt(e, CURLOPT_URL, url.constData());
    d->api->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    d->api->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L); // redirects are checked here, one by one
    d->api->easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_0));
    d->api->easy_setopt(e, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
    d->api->easy_setopt(e, CURLOPT_USERAGENT, Agent.constData());
    d->api->slist_free_all(d->headers);
    d->headers = d->api->slist_append(nullptr, ("Accept: " + Accept).constData());
    d->api->easy_setopt(e, CURLOPT_HTTPHEADER, d->headers);
    d->api->easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::headerCallback);
    d->api->easy_setopt(e, CURLOPT_HEADERDATA, d.get());
    d->api->easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::writeCallback);
    d->api->easy_setopt(e, CURLOPT_WRITEDATA, d.get());
    // Lets curl refuse a document whose announced size is too large. onWrite keeps the same limit
    // for one that announces none.
    d->api->easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(MaxDocumentSize));

    // TLS: chain and host name verified, TLS 1.2 at least.
    TSslContext fallback;
    // ctx may refer to fallback, which therefore has to live to the end of the function.
    const TSslContext &ctx = SslContext ? *SslContext : fallback;
    d->api->easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    d->api->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    d->api->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ctx.CipherList.isEmpty())
        d->api->easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, ctx.CipherList.constData());
    // One PEM file serves for both the certificate and its private key.
    if (!ctx.SslCertFile.isEmpty()) {
        d->api->easy_setopt(e, CURLOPT_SSLCERT, ctx.SslCertFile.constData());
        d->api->easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
        d->api->easy_setopt(e, CURLOPT_SSLKEY, ctx.SslCertFile.constData());
        d->api->easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
        // An empty passphrase of our own: without one, OpenSSL would ask for it on the
        // terminal (or read standard input) and block the program. A key under a passphrase
        // fails like any unusable certificate file.
        d->api->easy_setopt(e, CURLOPT_KEYPASSWD, "");
    }
    // Kept in d because curl calls sslCtxCallback later, while it sets up the TLS connection.
    d->extraCaPem = ctx.ExtraCaPem();
    if (!d->extraCaPem.isEmpty()) {
        // Curl can keep a loaded CA store for later transfers. The callback adds certificates to
        // that store, so caching is turned off to keep them from reaching a request with another
        // context.
        d->api->easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        d->api->easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::sslCtxCallback);
        d->api->easy_setopt(e, CURLOPT_SSL_CTX_DATA, d.get());
    }

    // Proxies. An empty proxy keeps curl from taking one from the environment, and an empty
    // no-proxy list keeps a no_proxy variable from sending a request around the chosen one.
    d->wipeSecrets();
    d->api->easy_setopt(e, CURLOPT_NOPROXY, "");
    // SOCKS wins when an HTTP proxy is configured as well.
    if (Socks.Enabled()) {
        const AnsiString level = AnsiLowerCase(Trim(Socks.SocksLevel));
        // socks5h: the proxy resolves the name.
        const char *scheme = level == "4" ? "socks4://"
            : level == "4a"               ? "socks4a://"
                                          : "socks5h://";
        const AnsiString proxy = scheme + Socks.SocksServer + ":" + Socks.SocksPort;
        d->api->easy_setopt(e, CURLOPT_PROXY, proxy.constData());
        // No authentication or user code and password, as configured; never GSS-API, which
        // curl would otherwise offer every SOCKS 5 proxy.
        d->api->easy_setopt(e, CURLOPT_SOCKS5_AUTH, long(CURLAUTH_BASIC));
        if (Socks.SocksAuthentication == socksAuthenticateUsercode) {
            d->proxyUser = Socks.SocksUsercode;
            d->proxyPassword = Socks.SocksPassword;
        }
    } else if (!Proxy.isEmpty()) {
        const AnsiString proxy
            = "http://" + Proxy + ":" + (ProxyPort.isEmpty() ? AnsiString("80") : ProxyPort);
        d->api->easy_setopt(e, CURLOPT_PROXY, proxy.constData());
        if (!ProxyUsername.isEmpty()) {
            d->proxyUser = ProxyUsername;
            d->proxyPassword = ProxyPassword;
            d->api->easy_setopt(e, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
        }
    } else {
        d->api->easy_setopt(e, CURLOPT_PROXY, "");
    }
    // Passed as separate options and not inside the proxy URL, so characters such as ":" or "@"
    // need no escaping. Without a user name, a password alone is not sent.
    if (!d->proxyUser.isEmpty()) {
        d->api->easy_setopt(e, CURLOPT_PROXYUSERNAME, d->proxyUser.constData());
        d->api->easy_setopt(e, CURLOPT_PROXYPASSWORD, d->proxyPassword.constData());
    }

    // Nothing is sent yet: curl sets its timer through timerCallback, and the event loop takes it
    // from there. On failure easy is reset here so that stopTransfer doesn't free it a second
    // time.
    if (d->api->multi_add_handle(d->multi, e) != CURLM_OK) {
        d->api->easy_cleanup(e);
        d->easy = nullptr;
        reason = "Cannot start a transfer";
        return false;
    }
    d->attached = true;
    return true;
}

// Releases the current transfer and may be called repeatedly or with none running. The order
// matters: the handle leaves multi before its cleanup, and the header list is freed only after the
// handle that uses it. It must not run inside a curl callback.
void TSslHttpCli::stopTransfer()
{
    if (d->easy) {
        if (d->attached)
            d->api->multi_remove_handle(d->multi, d->easy);
        d->api->easy_cleanup(d->easy);
        d->easy = nullptr;
        d->attached = false;
    }
    if (d->headers)
        d->api->slist_free_all(d->headers);
    d->headers = nullptr;
    d->wipeSecrets();
}

// Ends the current request without its remaining events. OnRequestDone follows from the event
// loop, with httpGET and errAborted if a request was running, otherwise with httpABORT and 0; a
// new request started before then suppresses it.
void TSslHttpCli::Abort()
{
    const bool running = m_busy;
    ++m_gen;
    m_busy = false;
    m_deadline.stop();
    stopTransfer();
    d->events.clear();
    const quint64 gen = m_gen;
    QTimer::singleShot(0, this, [this, gen, running] {
        if (gen != m_gen)
            return;
        if (running)
            ReasonPhrase = "Request aborted";
        if (OnRequestDone)
            OnRequestDone(running ? httpGET : httpABORT, running ? errAborted : 0);
    });
}

void TSslHttpCli::deadline()
{
    if (!m_busy)
        return;
    stopTransfer();
    // Document events still queued are dropped, so the handler gets only the timeout.
    d->events.clear();
    finish(WSAETIMEDOUT, "Operation timed out");
    dispatch();
}

// Queues Done as the last event of the request; the caller sees to dispatch. m_busy stays true
// until dispatch takes that event. With error 0 the server's reason phrase is kept.
void TSslHttpCli::finish(int error, const AnsiString &reason)
{
    m_deadline.stop();
    stopTransfer();
    if (error)
        ReasonPhrase = reason;
    Event ev { Event::Done, {}, error, httpGET };
    d->events.push_back(ev);
}

// ---- curl driving ----

void TSslHttpCli::socketActivity(int fd, int flags)
{
    // Curl is told even between requests, so that it can drop a socket it still watches.
    if (!d->multi)
        return;
    int running = 0;
    // The callbacks run inside this call: header and body data are checked and queued, and sockets
    // and the timer are re-armed.
    d->api->multi_socket_action(d->multi, curl_socket_t(fd), flags, &running);
    CURLMsg *msg;
    int left = 0;
    // attached is tested again each round because transferFinished may release the handle, or
    // replace it with a redirect's. The result is passed by value, since removing the handle
    // invalidates msg.
    while (d->attached && (msg = d->api->multi_info_read(d->multi, &left))) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == d->easy)
            transferFinished(int(msg->data.result));
    }
    // Curl is no longer on the stack here, so handlers may call Abort or GetASync.
    dispatch();
}

void TSslHttpCli::timerFired()
{
    // CURL_SOCKET_TIMEOUT tells curl that its timer has run out; this is also what sets a newly
    // added transfer going.
    socketActivity(int(CURL_SOCKET_TIMEOUT), 0);
}

// Gets one header line per call, from the status line to the empty line that closes the header.
// Returning 0 ends the transfer, with the cause left in m_failCode and m_failReason for
// transferFinished.
size_t TSslHttpCli::onHeader(const char *data, size_t size)
{
    AnsiString line(data, qsizetype(size));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    // A status line opens a new response, as after an interim 1xx reply, so everything from the
    // one before is dropped.
    if (line.startsWith("HTTP/")) {
        RcvdHeader.Clear();
        const QList<QByteArray> parts = line.split(' ');
        StatusCode = parts.value(1).toInt();
        // The phrase follows the second space: in "HTTP/1.1 404 Not Found" that is at index 12,
        // which leaves "Not Found". Without a second space the phrase is empty.
        const qsizetype sp = line.indexOf(' ', line.indexOf(' ') + 1);
        ReasonPhrase = sp > 0 ? line.mid(sp + 1) : AnsiString();
        ContentLength = -1;
        m_redirectTo.clear();
        m_final = false;
        RcvdHeader.Add(line);
        return size;
    }
    if (!line.isEmpty()) {
        if (RcvdHeader.Count() >= kMaxHeaderLines) {
            m_failCode = errHttpStatus;
            m_failReason = "Too many header lines";
            return 0;
        }
        RcvdHeader.Add(line);
        return size;
    }
    // The end of one response's header.
    if (StatusCode >= 100 && StatusCode < 200)
        return size;
    // A redirect that names no target falls through and fails below like any other status outside
    // 200 to 299.
    if (StatusCode == 301 || StatusCode == 302 || StatusCode == 303 || StatusCode == 307
        || StatusCode == 308) {
        m_redirectTo = headerValue(RcvdHeader, "Location");
        if (!m_redirectTo.isEmpty())
            return size; // its body is skipped, the target is fetched next
    }
    m_final = true;
    Location = m_currentUrl;
    if (StatusCode < 200 || StatusCode >= 300) {
        // The HTTP status itself becomes the request's error code, 404 for example.
        m_failCode = StatusCode > 0 ? StatusCode : errHttpStatus;
        m_failReason = ReasonPhrase.isEmpty() ? "HTTP status " + QByteArray::number(StatusCode)
                                              : ReasonPhrase;
        return 0;
    }
    // Without this field ContentLength stays -1, and transferFinished doesn't compare lengths.
    const AnsiString length = headerValue(RcvdHeader, "Content-Length");
    if (!length.isEmpty()) {
        bool ok = false;
        const qint64 n = length.toLongLong(&ok);
        if (!ok || n < 0) {
            m_failCode = errHttpStatus;
            m_failReason = "Bad Content-Length";
            return 0;
        }
        ContentLength = n;
        if (n > MaxDocumentSize) {
            m_failCode = errTooLarge;
            m_failReason = "Document too large (" + QByteArray::number(n) + " bytes)";
            return 0;
        }
    }
    // Queued at the end of the header rather than with the first data, so an empty document gets
    // them too.
    d->events.push_back(Event { Event::HeaderEnd, {}, 0, httpGET });
    d->events.push_back(Event { Event::DocBegin, {}, 0, httpGET });
    m_docBegun = true;
    return size;
}

size_t TSslHttpCli::onWrite(const char *data, size_t size)
{
    if (!m_final)
        return size; // the body of a redirect
    if (m_failCode)
        return 0;
    // Checked before the block is taken: with a limit of 100 and 90 bytes received, a block of 20
    // is refused whole.
    if (RcvdCount + qint64(size) > MaxDocumentSize) {
        m_failCode = errTooLarge;
        m_failReason = "Document larger than " + QByteArray::number(MaxDocumentSize) + " bytes";
        return 0;
    }
    RcvdCount += qint64(size);
    // The bytes are copied, as curl reuses its buffer once the callback returns.
    d->events.push_back(Event { Event::Data, QByteArray(data, qsizetype(size)), 0, httpGET });
    return size;
}

// Decides what a finished transfer means: failure, next redirect or complete document. A failure
// recorded by the callbacks comes first, because curl itself would report only that a callback
// refused data.
void TSslHttpCli::transferFinished(int curlCode)
{
    if (m_failCode) {
        finish(m_failCode, m_failReason);
        return;
    }
    if (curlCode == CURLE_OK && !m_final && !m_redirectTo.isEmpty()) {
        AnsiString reason;
        const AnsiString next = NextRedirectUrl(m_currentUrl, m_redirectTo, reason);
        if (next.isEmpty()) {
            finish(errRedirect, reason);
            return;
        }
        // With MaxRedirects at 5, five redirects are followed and the sixth ends the request.
        if (++m_redirects > MaxRedirects) {
            finish(errRedirect,
                "Too many redirects (more than " + QByteArray::number(MaxRedirects) + ")");
            return;
        }
        if (!startTransfer(next, reason))
            finish(errTransfer, reason);
        return;
    }
    if (curlCode != CURLE_OK) {
        // Copied and looked up before finish, which releases the handle.
        const AnsiString text = d->errorBuffer[0]
            ? AnsiString(d->errorBuffer)
            : AnsiString(d->api->easy_strerror(CURLcode(curlCode)));
        // Curl's result is turned into the codes the handlers know; one not listed stays
        // errTransfer.
        int code = errTransfer;
        switch (curlCode) {
        case CURLE_OPERATION_TIMEDOUT:
            code = WSAETIMEDOUT;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            code = WSAHOST_NOT_FOUND;
            break;
        case CURLE_COULDNT_CONNECT:
            code = WSAECONNREFUSED;
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            code = errTls;
            break;
        case CURLE_SSL_CERTPROBLEM:
            code = errTlsSetup;
            break;
        case CURLE_PARTIAL_FILE:
            code = errShortBody;
            break;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            code = WSAECONNRESET;
            break;
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
            code = errHttpStatus;
            break;
        case CURLE_FILESIZE_EXCEEDED:
            code = errTooLarge;
            break;
        case CURLE_PROXY:
            code = socksProtocolError;
            break;
        default:
            break;
        }
        long connectCode = 0;
        d->api->easy_getinfo(d->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        // An HTTP proxy's refusal of CONNECT, such as 407, is reported under its own status
        // instead of curl's general error.
        if (!Socks.Enabled() && connectCode >= 300) {
            finish(int(connectCode),
                "The proxy refused the tunnel (" + QByteArray::number(qint64(connectCode)) + ")");
            return;
        }
        // CURLE_PROXY alone says little, so the detailed SOCKS reply is asked for. Replies without
        // a case here keep socksProtocolError.
        if (curlCode == CURLE_PROXY && Socks.Enabled()) {
            long px = 0;
            d->api->easy_getinfo(d->easy, CURLINFO_PROXY_ERROR, &px);
            switch (px) {
            case CURLPX_USER_REJECTED:
            case CURLPX_NO_AUTH:
                code = socksAuthenticationFailed;
                break;
            case CURLPX_REQUEST_FAILED:
                code = socksRejectedOrFailed;
                break;
            case CURLPX_RESOLVE_HOST:
                code = socksHostResolutionFailed;
                break;
            case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
                code = socksGeneralFailure;
                break;
            case CURLPX_REPLY_NOT_ALLOWED:
                code = socksConnectionNotAllowed;
                break;
            case CURLPX_REPLY_NETWORK_UNREACHABLE:
                code = socksNetworkUnreachable;
                break;
            case CURLPX_REPLY_HOST_UNREACHABLE:
                code = socksHostUnreachable;
                break;
            case CURLPX_REPLY_CONNECTION_REFUSED:
                code = socksConnectionRefused;
                break;
            default:
                break;
            }
            // Queued ahead of Done, so OnSocksError runs before OnRequestDone.
            d->events.push_back(Event { Event::SocksError, text, 0, httpGET });
        }
        finish(code, text);
        return;
    }
    if (!m_final) {
        finish(errHttpStatus, "No document in the reply");
        return;
    }
    // A mismatch ends the request with no DocEnd, although DocBegin and data may already have been
    // delivered. Only Done with error 0 tells a handler that the document is complete.
    if (ContentLength >= 0 && RcvdCount != ContentLength) {
        finish(errShortBody,
            "Document shorter than announced (" + QByteArray::number(RcvdCount) + " of "
                + QByteArray::number(ContentLength) + " bytes)");
        return;
    }
    d->events.push_back(Event { Event::DocEnd, {}, 0, httpGET });
    finish(0, {});
}

// Runs the handlers for the queued events in order. A handler that leads back here, say through a
// nested event loop, returns at once and leaves the queue to the outer call.
void TSslHttpCli::dispatch()
{
    if (d->dispatching)
        return; // the outer loop goes on when the handler returns
    d->dispatching = true;
    // Abort and a new request empty the queue; what is queued belongs to the current request.
    while (!d->events.empty()) {
        // Taken off the queue before its handler runs, because the handler may empty the queue.
        Event ev = std::move(d->events.front());
        d->events.pop_front();
        switch (ev.kind) {
        case Event::HeaderEnd:
            if (OnHeaderEnd)
                OnHeaderEnd();
            break;
        case Event::DocBegin:
            if (OnDocBegin)
                OnDocBegin();
            break;
        case Event::Data:
            if (RcvdStream)
                RcvdStream->write(ev.data);
            if (OnDocData)
                OnDocData(ev.data.constData(), ev.data.size());
            break;
        case Event::DocEnd:
            if (OnDocEnd)
                OnDocEnd();
            break;
        case Event::SocksError:
            if (OnSocksError)
                OnSocksError(ev.data);
            break;
        case Event::Done:
            // Cleared before the handler, so that OnRequestDone can start the next request
            // straight away.
            m_busy = false;
            if (OnRequestDone)
                OnRequestDone(ev.request, ev.error);
            break;
        }
    }
    // d is still used after the last handler, so a handler must not delete this object directly;
    // deleteLater is the way.
    d->dispatching = false;
}
