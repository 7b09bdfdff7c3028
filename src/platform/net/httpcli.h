#pragma once

// An asynchronous HTTP(S) client on libcurl, driven from the Qt event loop (curl's multi
// interface with socket notifiers and a timer; no threads).
//
// One GET at a time: set URL and the proxy fields, call GetASync. The events come in this
// order: OnHeaderEnd (the final response's header; redirects are followed silently),
// OnDocBegin, OnDocData for each block, OnDocEnd, and last OnRequestDone (error 0, or an
// error code of wsocket.h or the HTTP status, with ReasonPhrase saying why). OnSocksError
// comes before OnRequestDone when a SOCKS proxy failed. OnDocEnd comes only for a whole
// document; a failure after OnDocBegin goes straight to OnRequestDone.
//
// Transport rules: HTTP/1.0, IPv4, http and https only, at most MaxRedirects redirects and
// never from https to http, documents capped at MaxDocumentSize; a status other than 2xx and
// a body shorter than its Content-Length are failures. TLS as TSslContext says.
//
// Abort ends the request at once; OnRequestDone then follows from the event loop (error
// errAborted when a request was running). Handlers may call Abort or GetASync; the client
// must not be deleted from inside one of its handlers.

#include "platform/net/socks.h"
#include "platform/net/sslcontext.h"
#include "platform/text/stringlist.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class QIODevice;

enum THttpRequest { httpABORT, httpGET };

class TSslHttpCli : public QObject {
    Q_OBJECT
public:
    explicit TSslHttpCli(QObject *parent = nullptr);
    ~TSslHttpCli() override;

    AnsiString URL;
    // HTTP proxy (empty Proxy: none).
    AnsiString Proxy;
    AnsiString ProxyPort;
    AnsiString ProxyUsername;
    AnsiString ProxyPassword;
    // SOCKS proxy (empty SocksServer: none); levels 4a and 5 leave name resolution to the proxy.
    TSocksSettings Socks;

    AnsiString Agent = "Mozilla/4.0 (compatible; ICS)";
    AnsiString Accept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
    int MaxRedirects = 5;
    qint64 MaxDocumentSize = 16 * 1024 * 1024;
    int TimeoutMs = 0; // whole request, redirects included; 0: none
    TSslContext *SslContext = nullptr; // null: a default context
    QIODevice *RcvdStream = nullptr; // receives the document; owned by the caller

    // What came back.
    StringList RcvdHeader; // header lines of the final response
    int StatusCode = 0;
    AnsiString ReasonPhrase; // the status line's words, or the reason of a failure
    qint64 ContentLength = -1; // -1: not announced
    qint64 RcvdCount = 0;
    AnsiString Location; // the URL the document came from
    bool Busy() const { return m_busy; }

    void GetASync();
    void Abort();

    std::function<void()> OnHeaderEnd;
    std::function<void()> OnDocBegin;
    std::function<void(const char *data, qint64 size)> OnDocData;
    std::function<void()> OnDocEnd;
    std::function<void(THttpRequest request, int error)> OnRequestDone;
    std::function<void(const AnsiString &text)> OnSocksError;

    // The redirect rule, open for tests: the next URL, or empty with a reason.
    static AnsiString NextRedirectUrl(
        const AnsiString &current, const AnsiString &location, AnsiString &reason);

private:
    struct Impl;
    struct Event;
    friend struct Impl;

    bool startTransfer(const AnsiString &url, AnsiString &reason);
    void stopTransfer();
    void transferFinished(int curlCode);
    void finish(int error, const AnsiString &reason);
    void dispatch();
    void socketActivity(int fd, int flags);
    void timerFired();
    void deadline();
    size_t onHeader(const char *data, size_t size);
    size_t onWrite(const char *data, size_t size);

    std::unique_ptr<Impl> d;
    QTimer m_curlTimer;
    QTimer m_deadline;
    bool m_busy = false;
    quint64 m_gen = 0;
    int m_redirects = 0;
    AnsiString m_currentUrl;
    AnsiString m_redirectTo;
    bool m_final = false; // the current response is the one delivered
    bool m_docBegun = false;
    int m_failCode = 0; // set by a callback that stopped the transfer
    AnsiString m_failReason;
};
