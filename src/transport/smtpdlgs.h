#pragma once

// The sending session: it walks the mail queue, prepares each message (proxy, References: of
// posts, MIME attachments), turns a "Chain:" message into Mixmaster packets, and delivers the
// message or each packet into a directory or by SMTP, trying one host entry after the other.
//
// TSendSession is the whole state machine and has no widgets: it advances one step per posted
// WM_SENDNEXT and per event of its SMTP client, and every message it takes ends in exactly one
// outcome (delivered, failed, or put back by a cancel). TSMTPDlg, the "SMTP Progress" window,
// is a thin view over it; tests drive the session through the same dialog without a person.

#include "platform/net/smtpcli.h"
#include "platform/net/sslcontext.h"
#include "platform/text/stringlist.h"

#include <QDialog>
#include <QObject>

#include <functional>
#include <memory>

class QAction;
class QCheckBox;
class QFrame;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class TMsgManager;
class TVNDB;

// What the session shows and whom it tells; the dialog implements it.
class TSessionView {
public:
    virtual ~TSessionView() = default;
    // The window that owns message boxes, previews and the MIME encoder's progress.
    virtual QWidget *ViewWidget() = 0;
    virtual void AddDisplayLine(const AnsiString &text) = 0;
    virtual void ReplaceLastDisplayLine(const AnsiString &text) = 0;
    virtual void SetProgress(int percent, bool visible) = 0;
    // The session has finished; closeNow: the window is to close by itself.
    virtual void SessionFinished(bool closeNow) = 0;
    // WM_STATUSTEXT for the owner compose window.
    virtual void OwnerStatus(const AnsiString &text) = 0;
};

// The preview before a message or packet leaves goes through this function (ShowPreview unless
// a test puts in its own); 1 continues, 2 cancels. nullptr restores ShowPreview.
using SessionPreviewFunction
    = std::function<int(QWidget *, const AnsiString &, const StringList &)>;
void SetSessionPreviewFunction(SessionPreviewFunction preview);

// The outcome of the message being worked on.
enum class TMessageOutcome { None, Delivered, Failed, PutBack };

class TSendSession : public QObject {
    Q_OBJECT
public:
    explicit TSendSession(TSessionView *view, QObject *parent = nullptr);
    ~TSendSession() override;

    // ---- the steps
    void StartSession();
    void ProcessNext();
    void MessageSent();
    void MoveToProblemQueue();
    void UnfoldReferences();
    void CancelClick();
    bool CheckCanceled();
    void FinishSession();
    void AddLogLine(const AnsiString &text, bool force = false);
    void ReplaceLastLogLine(const AnsiString &text, bool force = false);
    void SetOwnerStatus(const AnsiString &text);
    void SaveSessionLog();
    void StatusItem(const AnsiString &fileName);
    // The window closes before the session finished: it stops where it is.
    void Stop();

    // ---- SMTP delivery
    void BuildHostList(TMsgManager *msg, StringList &hosts);
    bool NextHostConfig(bool throughTor, StringList &hosts, StringList &hostConfig);
    void ConfigureSocksProxy();
    bool PrepareAndConnect();
    bool TryNextHost();
    AnsiString SocketErrorText(int code);
    // The log line of a failed step: " ERROR: " and what went wrong.
    AnsiString ErrorLine(int code);

    // ---- Mixmaster packets
    bool EncryptMix(StringList &lines, bool &cancelledOut);
    bool StoreMixPackets(const StringList &fileNames);
    void ReadMixPacket(const AnsiString &name, StringList &lines);
    void LogMixFeedback(bool ok, const StringList &feedback);
    void ReportMixFailure(int attempts, int broken, int duplicate);

    // ---- delivery into a directory
    bool SaveToDirectory(StringList &lines, const AnsiString &directory);

    // ---- what the window and the tests read
    bool Finished() const { return finished; }
    bool Cancelled() const { return cancelled; }
    const StringList &DisplayLines() const { return display; }
    const StringList &DisplayCopy() const { return displayCopy; }
    const StringList &VerboseLines() const { return verboseLines; }
    int SentCount() const { return sentcount; }
    bool SentOk() const { return sentOk; }
    TSslSmtpCli &Client() { return SMTP; }
    TSslContext &Context() { return SslContext; }

    // The log rules, open for tests: the session's lines appended to the log and the log
    // trimmed to at most maxLines lines from a session head, keeping the newest session whole.
    static void AppendSessionToLog(StringList &log, const StringList &session, int maxLines);
    // The block put above a failed message's original copy.
    static void MakeSessionTranscript(const StringList &transcript, StringList &block);
    // A "Host:" value that names a directory to deliver into: an absolute path of an existing
    // directory.
    static bool IsDeliveryDirectory(const AnsiString &host);
    // The n-th file name for a directory (with its trailing separator) and a name pattern.
    static AnsiString CandidateFileName(const AnsiString &dir, const AnsiString &pattern, int n);

protected:
    bool event(QEvent *e) override;

private:
    void postNext();
    void waitDisconnected();
    void endAttempt(bool delivered, int code = 0);
    // The connection of a new attempt; the attempt counts from here.
    void connectAttempt();
    // The message is handed to the server: until it is filed, it may have been delivered.
    // False when the mark could not be kept (durable: could not be written to disk).
    bool markHandedOver(bool durable);
    // After the recipients: the mark on disk, then the data, unless the attempt is over.
    void handOverData(int attempt);
    // The message was taken from the mail queue with the mark of an earlier session: true when
    // the user wants it sent again (the mark goes), false when it is to stay where it is.
    bool mayGoAgain();
    bool isThroughTor() const;
    // Steps 3 to 6 of PrepareAndConnect; false when no host is left or the user would not go
    // on without the client certificate.
    bool setupHost(bool throughTor);
    void startMail();
    bool usableProxy(const AnsiString &name);
    void wipeHostSecrets();
    AnsiString queuePath(const AnsiString &queue, const AnsiString &key) const;
    bool moveQueued(const AnsiString &from, const AnsiString &to, const AnsiString &key);
    void freeMixQueue();
    // A failed packet whose chunk another copy carries (one went out, or one is still to go):
    // the message goes on.
    bool otherCopyCarriesChunk() const;

    // SMTP client events.
    void SMTP2Display(const AnsiString &text);
    void SMTPResponse(const AnsiString &reply);
    void SMTP2GetData(int lineNum, AnsiString &line, bool &more);
    void SMTP2ProcessHeader(StringList &headerLines);
    void SMTP2RequestDone(TSmtpRequest request, int error);
    void SMTP2SessionConnected(int error);
    void SMTP2SessionClosed(int error);
    void SMTPRcptToError(int error, int rcptIndex, TSmtpRcptToErrorAction &action);

    TSessionView *view;
    TSslSmtpCli SMTP;
    TSslContext SslContext;

    int ehloCount = 0;
    std::unique_ptr<TVNDB> mixqueue;
    std::unique_ptr<TMsgManager> msgman;
    AnsiString currentName;
    AnsiString defproxy;
    AnsiString proxyinuse;
    AnsiString statusLine;
    AnsiString connectHost, connectPort;
    bool previewsend = false;
    bool cancelled = false;
    bool cancelDone = false;
    bool connecting = false;
    bool finished = false;
    bool stopped = false;
    bool usesslcert = false;
    bool tlspreferred = false;
    bool subrandomdate = false;
    bool sentOk = false;
    bool inPacketBody = false;
    // Lines of the message's data in the verbose transcript so far, -1 outside the data.
    int verboseDataLines = -1;
    bool expertmode = false;
    bool closesmtp = false;
    bool attemptOpen = false; // a connection attempt waits for its one outcome
    bool dataAccepted = false; // the server took the message (250 after the data)
    bool bodyEnded = false; // the end of the data went to the server: it may take it
    // The attempt ended after the end of the data went out, without a refusal: the server may
    // have the message, so no other host gets it.
    bool outcomeUnknown = false;
    // An attempt for the current message (any of its packets) delivered it or may have: its
    // mark stays until it is filed.
    bool handedOver = false;
    int attemptNumber = 0; // counts connection attempts: tells an attempt from the next one
    bool inProblemQueue = false; // the current message sits in the problem queue
    bool saveFailed = false; // a write of the session's changes failed and was not retried
    StringList transcript;
    StringList packetNames;
    StringList queueNames;
    StringList messageLines;
    StringList proxyConfig;
    StringList savedHeaders;
    StringList verboseLines;
    StringList displayCopy;
    StringList remailerByAddress;
    StringList Hosts;
    StringList mixTlsLines;
    StringList directBarred;
    StringList display;
    int msgcount = 0;
    int packetcount = 0;
    // Copies of the message's packets: the packets come chunk by chunk, the copies of a chunk
    // together; a chunk is sent when one of its copies went out.
    int packetCopies = 1;
    int packetInFlight = -1; // index of the packet being sent, -1 for none
    QList<bool> chunkSent;
    int sentcount = 0;
    int problemsAtStart = 0;
    double bytesSent = 0;
    double bytesTotal = 0;
    quint16 errorCode = 0;
};

class TSMTPDlg : public QDialog, public TSessionView {
    Q_OBJECT
public:
    explicit TSMTPDlg(QWidget *owner);
    ~TSMTPDlg() override;

    TSendSession *Session() { return session.get(); }
    AnsiString DisplayText() const;

    void CancelBtnClick();
    void VerboseClick();
    void PopupMenuPopup();
    void Timer2Timer();
    void FormCloseQuery();

    QFrame *Panel1 = nullptr;
    QPlainTextEdit *Display = nullptr;
    QPushButton *CancelBtn = nullptr;
    QProgressBar *ProgressBar = nullptr;
    QCheckBox *Verbose = nullptr;
    QTimer *Timer2 = nullptr;
    QMenu *PopupMenu = nullptr;
    QAction *Copy1 = nullptr;
    QAction *Selectall1 = nullptr;
    QAction *Resizedialog1 = nullptr;
    QAction *Locksize1 = nullptr;

    // TSessionView
    QWidget *ViewWidget() override { return this; }
    void AddDisplayLine(const AnsiString &text) override;
    void ReplaceLastDisplayLine(const AnsiString &text) override;
    void SetProgress(int percent, bool visible) override;
    void SessionFinished(bool closeNow) override;
    void OwnerStatus(const AnsiString &text) override;

    void done(int result) override;

protected:
    bool event(QEvent *e) override;
    void reject() override;
    void closeEvent(QCloseEvent *e) override;

private:
    void showLines(const StringList &lines);

    QWidget *m_owner;
    AnsiString sizeAtOpen;
    bool m_closing = false;
    std::unique_ptr<TSendSession> session;
};

// A message handed to a server stays in the problem queue until it is filed as sent: a session
// that ends in between (killed, logged out) may have delivered it. The time it was handed over
// (UTC) is kept under its key until it is filed, or taken out of the queue; empty when none.
bool MarkPossiblyDelivered(TVNDB *db, const AnsiString &key, const AnsiString &when);
AnsiString PossiblyDeliveredAt(TVNDB *db, const AnsiString &key);
bool ClearPossiblyDelivered(TVNDB *db, const AnsiString &key);
// Now, in UTC, as the mark and the notes show it.
AnsiString UtcNowText();
// The note a message taken out of a queue carries at its top when it has the mark (when: the
// time of the mark), and the time such a note among the leading "#" lines names (empty when
// there is none).
StringList PossiblyDeliveredNote(const AnsiString &when);
AnsiString PossiblyDeliveredNoteTime(const StringList &lines);
// Asks whether a message handed to a server at that time is to be sent again; No is the
// default. True for Yes.
bool AskSendAgain(QWidget *owner, const AnsiString &when);

// Runs a sending session in its modal window; true when its display says "All mail sent!".
bool SendQueuedMail(QWidget *owner);
