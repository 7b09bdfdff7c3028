#include "transport/smtpdlgs.h"

#include "message/good2go.h"
#include "message/mimeencs.h"
#include "message/msgcharsets.h"
#include "message/msgmans.h"
#include "platform/net/wsocket.h"
#include "platform/text/mimetext.h"
#include "platform/text/inifile.h"
#include "platform/ui/delay.h"
#include "platform/ui/events.h"
#include "platform/ui/keyroute.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "remailer/mixmaster.h"
#include "remailer/mixpackets.h"
#include "remailer/sslcert.h"
#include "shell/global.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "transport/profiles.h"
#include "ui/dlgsupport.h"
#include "ui/prevdlgs.h"
#include "shell/settings.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <malloc.h>

#include <algorithm>
#include <cstring>

#include <openssl/rand.h>

namespace {

SessionPreviewFunction g_preview;

// Lines of a message's data that the verbose transcript keeps.
constexpr int kVerboseDataLines = 1000;

int previewMessage(QWidget *owner, const AnsiString &title, const StringList &lines)
{
    if (g_preview)
        return g_preview(owner, title, lines);
    return ShowPreview(owner, title, lines);
}

// A whole number of seconds below limit from the strong random source.
int RandomBelow(int limit)
{
    quint32 r = 0;
    if (limit <= 1 || RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) != 1)
        return 0;
    return int(r % quint32(limit));
}

// Lines holding CR LF become lines of their own.
void addSplit(StringList &list, int index, const AnsiString &text)
{
    const QList<QByteArray> parts = text.split('\n');
    for (int i = 0; i < parts.size(); ++i) {
        AnsiString part = parts[i];
        if (part.endsWith('\r'))
            part.chop(1);
        list.Insert(index + i, part);
    }
}

} // namespace

void SetSessionPreviewFunction(SessionPreviewFunction preview)
{
    g_preview = std::move(preview);
}

// ==== TSendSession ===============================================================================

TSendSession::TSendSession(TSessionView *v, QObject *parent)
    : QObject(parent)
    , view(v)
{
    previewsend = ReadIniBool(SEC_SETTINGS, "previewsend");
    SslContext.CipherList = CipherListFor("smtp");
    defproxy = ReadIniText(SEC_SETTINGS, "smtpproxy");
    if (defproxy.isEmpty())
        defproxy = NO_PROXY;
    usesslcert = ReadIniBool(SEC_SETTINGS, "usesslcert");
    subrandomdate = ReadIniBool(SEC_SETTINGS, "subrandomdate");
    expertmode = ExpertMode();
    closesmtp = ReadIniBool(SEC_SETTINGS, "closesmtp");
    StringList mix;
    if (VNDB)
        GetSettingGroup(VNDB, GRP_MIX, mix);
    tlspreferred = GetValueBool(mix, "tlspreferred", false);

    msgman = std::make_unique<TMsgManager>(&messageLines);
    if (VNDB)
        ReadBarred(VNDB, "direct", directBarred);
    if (QFileInfo(ToPath(MixTlsFile())).isFile())
        mixTlsLines.LoadFromFile(MixTlsFile());
    StringList pubring;
    if (QFileInfo(ToPath(MixPubringFile())).isFile() && pubring.LoadFromFile(MixPubringFile())) {
        for (const AnsiString &line : pubring) {
            if (!line.contains('@'))
                continue;
            const QList<QByteArray> f = Trim(line).simplified().split(' ');
            if (f.size() >= 2)
                remailerByAddress.Add(f[1] + "=" + f[0]);
        }
    }
    problemsAtStart = VNDB ? CountQueue(VNDB, "problems") : 0;

    SMTP.SslContext = &SslContext;
    SMTP.AuthType = smtpAuthNone;
    SMTP.SslType = smtpTlsNone;
    SMTP.OnDisplay = [this](const AnsiString &t) { SMTP2Display(t); };
    SMTP.OnResponse = [this](const AnsiString &r) { SMTPResponse(r); };
    SMTP.OnGetData = [this](int n, AnsiString &l, bool &m) { SMTP2GetData(n, l, m); };
    SMTP.OnProcessHeader = [this](StringList &h) { SMTP2ProcessHeader(h); };
    SMTP.OnRcptToError
        = [this](int e, int i, TSmtpRcptToErrorAction &a) { SMTPRcptToError(e, i, a); };
    SMTP.OnRequestDone = [this](TSmtpRequest r, int e) { SMTP2RequestDone(r, e); };
    SMTP.OnSessionConnected = [this](int e) { SMTP2SessionConnected(e); };
    SMTP.OnSessionClosed = [this](int e) { SMTP2SessionClosed(e); };
}

TSendSession::~TSendSession()
{
    stopped = true;
    SMTP.OnDisplay = nullptr;
    SMTP.OnSessionClosed = nullptr;
    SMTP.Abort();
    wipeHostSecrets();
}

bool TSendSession::event(QEvent *e)
{
    if (e->type() == WinMessageType(WM_SENDNEXT)) {
        if (!finished && !stopped)
            ProcessNext();
        return true;
    }
    return QObject::event(e);
}

void TSendSession::postNext()
{
    PostWinMessage(this, WM_SENDNEXT);
}

void TSendSession::waitDisconnected()
{
    while (SMTP.Connected() && !ApplicationTerminated())
        Delay(10);
}

namespace {

AnsiString deliveredPath(const AnsiString &key)
{
    return AnsiString("queues") + DB_SEPARATOR + "delivered" + DB_SEPARATOR + key;
}

} // namespace

bool MarkPossiblyDelivered(TVNDB *db, const AnsiString &key, const AnsiString &when)
{
    return WriteQueuedMessage(db, "delivered", key, StringList { when });
}

AnsiString PossiblyDeliveredAt(TVNDB *db, const AnsiString &key)
{
    StringList lines;
    if (!db || key.isEmpty() || !db->Exists(deliveredPath(key))
        || !db->ReadStrings(deliveredPath(key), lines) || lines.IsEmpty())
        return AnsiString();
    return Trim(lines[0]);
}

bool ClearPossiblyDelivered(TVNDB *db, const AnsiString &key)
{
    if (!db || key.isEmpty() || !db->Exists(deliveredPath(key)))
        return true;
    return DeleteQueuedMessage(db, "delivered", key);
}

AnsiString UtcNowText()
{
    return FromQString(QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd hh:mm:ss")) + " UTC";
}

namespace {
const char *const kNoteTimeStart = "# Possibly delivered at ";
} // namespace

StringList PossiblyDeliveredNote(const AnsiString &when)
{
    return StringList { AnsiString(58, '#'), kNoteTimeStart + when + "!",
        "# The mail server was handed this message then, and the",
        "# session ended before it learned whether the server took",
        "# it. Sending it again may deliver it twice.", "# " };
}

bool AskSendAgain(QWidget *owner, const AnsiString &when)
{
    return ShowMessageDlg(owner,
               "This message may have been delivered already: it was handed to the mail server "
               "at "
                   + when
                   + ",  \nand the session ended before it learned whether the server "
                     "took it.  \n\nSend it again anyway?",
               mtWarning, mbYesNo, mrNo)
        == mrYes;
}

AnsiString PossiblyDeliveredNoteTime(const StringList &lines)
{
    for (const AnsiString &line : lines) {
        if (!line.startsWith('#'))
            break;
        if (line.startsWith(kNoteTimeStart)) {
            AnsiString when = line.mid(int(std::strlen(kNoteTimeStart)));
            if (when.endsWith('!'))
                when.chop(1);
            return Trim(when);
        }
    }
    return AnsiString();
}

bool TSendSession::markHandedOver(bool durable)
{
    if (currentName.isEmpty() || !inProblemQueue || !VNDB)
        return true;
    if (!MarkPossiblyDelivered(VNDB, currentName, UtcNowText()))
        return false;
    // On disk before the data goes: a session killed from here on leaves the mark.
    return !durable || VNDB->WriteNow(view->ViewWidget());
}

bool TSendSession::mayGoAgain()
{
    const AnsiString when = PossiblyDeliveredAt(VNDB, currentName);
    if (when.isEmpty())
        return true;
    if (!AskSendAgain(view->ViewWidget(), when))
        return false;
    ClearPossiblyDelivered(VNDB, currentName);
    return true;
}

AnsiString TSendSession::queuePath(const AnsiString &queue, const AnsiString &key) const
{
    return AnsiString("queues") + DB_SEPARATOR + queue + DB_SEPARATOR + key;
}

// A queue move writes the new copy before it drops the old one.
bool TSendSession::moveQueued(const AnsiString &from, const AnsiString &to, const AnsiString &key)
{
    StringList lines;
    if (!VNDB->ReadStrings(queuePath(from, key), lines) || lines.IsEmpty())
        return false;
    if (!WriteQueuedMessage(VNDB, to, key, lines))
        return false;
    return DeleteQueuedMessage(VNDB, from, key);
}

void TSendSession::StartSession()
{
    if (finished || stopped)
        return;
    ListQueue(VNDB, "messages", queueNames);
    msgcount = queueNames.Count();
    sentcount = 0;
    // A missing default proxy stops the session and stays chosen: falling back to "none" would
    // send the next session's mail directly.
    if (!AnsiSameText(defproxy, NO_PROXY) && !ProxyExists(VNDB, defproxy)) {
        Delay(200);
        ShowMessageDlg(view->ViewWidget(),
            "The default SMTP proxy you've been using, " + defproxy
                + ", is missing!  \nI won't send without it: pick another proxy, or none. ",
            mtError, mbOK);
        FinishSession();
        return;
    }
    AddLogLine(
        "Session: " + FromQString(QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss")));
    AddLogLine("Default proxy: " + defproxy);
    AddLogLine("");
    if (msgcount == 0) {
        FinishSession();
        return;
    }
    postNext();
}

void TSendSession::ProcessNext()
{
    if (CheckCanceled())
        return;
    waitDisconnected();
    if (stopped || finished)
        return;

    if (errorCode != 0) {
        AddLogLine("Failed");
        AddLogLine("");
        // A server that may have the message: another host could deliver it a second time.
        if (!outcomeUnknown && TryNextHost())
            return;
        if (stopped)
            return;
        if (!cancelled && !saveFailed && otherCopyCarriesChunk()) {
            // Failing the message now would send it again whole later, and the copy that went
            // out (or goes next) would make it arrive twice.
            AddLogLine(" Another copy of this packet carries its part: going on.");
            AddLogLine("");
            errorCode = 0;
        } else {
            // No host left (or a cancel while choosing one: the message is back in the mail
            // queue unless a server may have it, and its original still gets the transcript of
            // the failed attempt).
            MoveToProblemQueue();
            FinishSession();
            return;
        }
    }
    if (sentOk) {
        AddLogLine("Ok");
        AddLogLine("");
        if (packetInFlight >= 0 && packetInFlight / packetCopies < chunkSent.size())
            chunkSent[packetInFlight / packetCopies] = true;
    }
    sentOk = false;
    packetInFlight = -1;

    Delay(500);
    if (stopped || finished)
        return;
    view->SetProgress(0, true);
    Delay(10);
    transcript.Clear();

    if (packetNames.IsEmpty() && queueNames.IsEmpty()) {
        MessageSent();
        FinishSession();
        return;
    }

    if (!packetNames.IsEmpty()) {
        packetInFlight = packetcount - packetNames.Count();
        ReadMixPacket(packetNames[0], messageLines);
        statusLine = "Sending mixmaster packet " + IntToStr(packetcount - packetNames.Count() + 1)
            + " of " + IntToStr(packetcount) + "  ";
        AddLogLine(statusLine);
        if (!messageLines.IsEmpty())
            messageLines.Delete(0);
        for (int i = savedHeaders.Count() - 1; i >= 0; --i)
            messageLines.Insert(0, savedHeaders[i]);
        packetNames.Delete(0);
        if (packetNames.IsEmpty())
            freeMixQueue();
    } else {
        if (!currentName.isEmpty())
            MessageSent();
        if (stopped || finished)
            return;
        savedHeaders.Clear();
        currentName = queueNames[0];
        messageLines.Clear();
        // Into the problem queue first: a message being worked on is never only in memory.
        if (!VNDB->ReadStrings(queuePath("messages", currentName), messageLines)
            || !WriteQueuedMessage(VNDB, "problems", currentName, messageLines)
            || !DeleteQueuedMessage(VNDB, "messages", currentName)) {
            ShowMessageDlg(view->ViewWidget(),
                "Problem! I couldn't move the message into the Problem Queue. ", mtError, mbOK);
            DeleteQueuedMessage(VNDB, "problems", currentName);
            currentName.clear();
            FinishSession();
            return;
        }
        inProblemQueue = true;
        // On disk before it leaves: a crash while it is sent finds it in the Problem Queue, never
        // back in the mail queue to be sent twice. A message whose move could not be written
        // stays where the disk has it, and the session stops.
        if (!VNDB->WriteNow(view->ViewWidget())) {
            if (moveQueued("problems", "messages", currentName))
                inProblemQueue = false;
            AddLogLine("Problem! I couldn't save the database, so I haven't sent the message: "
                       "it stays in the mail queue.",
                true);
            currentName.clear();
            saveFailed = true;
            FinishSession();
            return;
        }
        handedOver = false;
        statusLine = "Sending message " + IntToStr(msgcount - queueNames.Count() + 1) + " of "
            + IntToStr(msgcount);
        AddLogLine(statusLine);
        queueNames.Delete(0);
        // A message that an earlier session handed to a server goes again only when the user
        // says so; else it waits in the Problem Queue with its mark.
        if (!mayGoAgain()) {
            AddLogLine(" It may have been delivered already: I haven't sent it again. ");
            AddLogLine("Send aborted");
            FinishSession();
            return;
        }
    }

    // Proxy.
    const AnsiString headerProxy = msgman->GetHeader("Proxy:");
    proxyinuse = headerProxy.isEmpty() ? defproxy : headerProxy;
    if (!AnsiSameText(proxyinuse, NO_PROXY) && !usableProxy(proxyinuse)) {
        if (!headerProxy.isEmpty()) {
            ShowMessageDlg(view->ViewWidget(),
                "The proxy you've assigned in your Proxy header, " + proxyinuse
                    + ", is missing! Your message \nis in the Problem Queue. You'll need to "
                      "change to another proxy.",
                mtInformation, mbOK);
        } else {
            // The choice stays: the next session stops here again rather than send directly.
            ShowMessageDlg(view->ViewWidget(),
                "The default proxy you have selected, " + proxyinuse
                    + ", is missing. Your message  \nis in the Problem Queue. You'll need to "
                      "change to another proxy.",
                mtInformation, mbOK);
        }
        proxyinuse = NO_PROXY;
        AddLogLine("Send aborted");
        FinishSession();
        return;
    }
    AddLogLine("Proxy: " + proxyinuse);

    if (msgman->IsPost())
        UnfoldReferences();
    if (CheckCanceled())
        return;

    if (HasAttachmentHeader(messageLines)) {
        if (!EncodeAttachments(view->ViewWidget(), &messageLines, false)) {
            ShowMessageDlg(view->ViewWidget(),
                "Sorry, I've failed to MIME encode your attachments! ", mtError, mbOK);
            FinishSession();
            return;
        }
    }
    if (CheckCanceled())
        return;

    // A "Chain:" field, even an empty one (a random chain), never leaves in the clear.
    if (msgman->FindHeader("Chain:") >= 0) {
        AddLogLine(" Encountered mixmaster message ");
        if (RemailersWouldDropBlindCopies(msgman.get())) {
            AddLogLine(" This message has Bcc: recipients, and through the remailers they would ");
            AddLogLine(" get nothing: it stays in the problem queue. Send it to them on its own. ");
            MoveToProblemQueue();
            FinishSession();
            return;
        }
        // The packets carry the list the checks read, To: and Cc: once each.
        msgman->JoinRecipientFields();
        msgman->GetHeaderValues("Host:,Sign-On:,From:,Proxy:", savedHeaders);
        {
            StringList copy = messageLines;
            TMsgManager m(&copy);
            AnsiString chain;
            GetChainAndCopies(m, chain, packetCopies);
        }
        bool mixCancelled = false;
        const bool ok = EncryptMix(messageLines, mixCancelled);
        Delay(100);
        if (CheckCanceled() || stopped)
            return;
        if (ok) {
            packetNames.Assign(messageLines);
            packetcount = packetNames.Count();
            // Packets that do not come as whole copies are each needed.
            if (packetCopies < 1 || packetcount % packetCopies != 0)
                packetCopies = 1;
            chunkSent = QList<bool>(packetcount / packetCopies, false);
            postNext();
            return;
        }
        if (mixCancelled) {
            cancelled = true;
            CheckCanceled();
        }
        FinishSession();
        return;
    }

    if (previewsend
        && previewMessage(view->ViewWidget(), "message ready to send", messageLines) == 2) {
        cancelled = true;
        CheckCanceled();
        FinishSession();
        return;
    }
    if (CheckCanceled())
        return;

    const AnsiString host = msgman->GetHost();
    if (IsDeliveryDirectory(host)) {
        if (SaveToDirectory(messageLines, host)) {
            postNext();
            return;
        }
        // A failed write is a failure of the message, not a cancel.
        MoveToProblemQueue();
        FinishSession();
        return;
    }

    BuildHostList(msgman.get(), Hosts);
    Delay(500);
    if (stopped || finished)
        return;
    if (!PrepareAndConnect() && !cancelled && !stopped) {
        MoveToProblemQueue();
        FinishSession();
    }
}

void TSendSession::MessageSent()
{
    if (currentName.isEmpty() || !inProblemQueue)
        return;
    StringList original;
    const bool haveOriginal
        = VNDB->ReadStrings(queuePath("original", currentName), original) && !original.IsEmpty();
    TMsgManager orig(&original);
    const AnsiString fcc = haveOriginal ? orig.GetHeader("Fcc:") : AnsiString();
    // Filed before anything is dropped: a failed write keeps the original in its queue.
    if (!fcc.isEmpty() && !StoreMailboxMessage(VNDB, fcc, original)) {
        AddLogLine("Problem! I couldn't file the message in " + fcc);
        DeleteQueuedMessage(VNDB, "problems", currentName);
        ClearPossiblyDelivered(VNDB, currentName);
        inProblemQueue = false;
        return;
    }
    DeleteQueuedMessage(VNDB, "problems", currentName);
    if (haveOriginal)
        DeleteQueuedMessage(VNDB, "original", currentName);
    ClearPossiblyDelivered(VNDB, currentName);
    inProblemQueue = false;
}

void TSendSession::MakeSessionTranscript(const StringList &lines, StringList &block)
{
    StringList wrapped;
    wrapped.Add("X-Transcript: 1");
    wrapped.Add("");
    wrapped.AddStrings(lines);
    TMsgManager m(&wrapped);
    m.WrapBody(54, "");
    wrapped.Delete(0);
    wrapped.Delete(0);
    block.Clear();
    block.Add(AnsiString(58, '#'));
    for (const AnsiString &l : wrapped)
        block.Add("# " + Trim(l));
    block.Add("# ");
}

void TSendSession::MoveToProblemQueue()
{
    if (currentName.isEmpty())
        return;
    StringList original;
    if (!VNDB->ReadStrings(queuePath("original", currentName), original) || original.IsEmpty())
        return;
    StringList block;
    MakeSessionTranscript(transcript, block);
    for (int i = block.Count() - 1; i >= 0; --i)
        original.Insert(0, block[i]);
    WriteQueuedMessage(VNDB, "original", currentName, original);
}

void TSendSession::UnfoldReferences()
{
    const AnsiString refs = msgman->GetReferences(false);
    if (refs.isEmpty())
        return;
    const int index = msgman->DeleteHeader("References:");
    if (index < 0)
        return;
    addSplit(messageLines, index, "References: " + refs);
}

void TSendSession::CancelClick()
{
    if (sentOk || finished)
        return;
    QApplication::beep();
    SMTP.Abort();
    waitDisconnected();
    if (attemptOpen && dataAccepted) {
        // The server already took the message (only QUIT was pending): it counts as sent, or
        // putting it back would send it a second time. The cancel stops what follows.
        endAttempt(true);
        cancelled = true;
        return;
    }
    cancelled = true;
    // A session that waits for an event of the aborted client carries the cancel out now.
    if (attemptOpen) {
        attemptOpen = false;
        // The end of the data went out and no reply came: the server may have it.
        if (bodyEnded)
            handedOver = true;
        CheckCanceled();
    }
}

bool TSendSession::CheckCanceled()
{
    if (!cancelled || sentOk)
        return false;
    if (cancelDone)
        return true;
    cancelDone = true;
    view->SetProgress(0, false);
    SMTP.Abort();
    waitDisconnected();
    AddLogLine("", true);
    AddLogLine("User canceled operation!", true);
    AddLogLine("", true);
    if (!currentName.isEmpty() && inProblemQueue) {
        if (handedOver) {
            // Back in the mail queue, the next session would send it again unasked.
            AddLogLine(
                " It may have been delivered already: it waits in the Problem Queue. ", true);
        } else {
            if (moveQueued("problems", "messages", currentName))
                inProblemQueue = false;
            ClearPossiblyDelivered(VNDB, currentName);
        }
    }
    FinishSession();
    return true;
}

void TSendSession::FinishSession()
{
    if (finished)
        return;
    finished = true;
    displayCopy.Assign(display);
    if (stopped) {
        // The window closed early: no summary, no log.
        freeMixQueue();
        return;
    }
    freeMixQueue();
    waitDisconnected();
    // What the session filed and moved is on disk before its summary says it is sent. A save
    // the user already declined to try again is not asked for a second time.
    if (!saveFailed && !VNDB->WriteNow(view->ViewWidget()))
        saveFailed = true;
    if (saveFailed)
        AddLogLine("Problem! I couldn't save the database: what this session sent, filed and "
                   "moved is not on disk yet.",
            true);
    const int m = CountQueue(VNDB, "messages");
    const int p = CountQueue(VNDB, "problems");
    if (expertmode) {
        AddLogLine(IntToStr(m) + " in message queue ", true);
        AnsiString line = IntToStr(p) + " in problem queue ";
        if (problemsAtStart != 0)
            line += "(" + IntToStr(p - problemsAtStart) + " new) ";
        AddLogLine(line, true);
    }
    AddLogLine(IntToStr(sentcount) + " sent ", true);
    AddLogLine("", true);
    bool closeNow = false;
    if (m == 0 && p == problemsAtStart && !saveFailed) {
        AddLogLine("All mail sent!", true);
        closeNow = expertmode && closesmtp;
    }
    SaveSessionLog();
    view->SessionFinished(false);
    Delay(500);
    if (closeNow && !stopped)
        view->SessionFinished(true);
}

void TSendSession::Stop()
{
    // The server already took the message (or its last packet) and only QUIT was pending: it
    // is sent, and must not wait in the problem queue to be sent again.
    const bool taken = attemptOpen && dataAccepted && packetNames.IsEmpty() && !finished;
    stopped = true;
    SMTP.Abort();
    if (taken && VNDB) {
        attemptOpen = false;
        ++sentcount;
        MessageSent();
    }
}

void TSendSession::AddLogLine(const AnsiString &text, bool force)
{
    if (CheckCanceled() && !force)
        return;
    display.Add(text);
    view->AddDisplayLine(text);
    transcript.Add(text);
}

void TSendSession::ReplaceLastLogLine(const AnsiString &text, bool force)
{
    if (CheckCanceled() && !force)
        return;
    if (display.IsEmpty())
        display.Add(text);
    else
        display.Put(display.Count() - 1, text);
    view->ReplaceLastDisplayLine(text);
}

void TSendSession::SetOwnerStatus(const AnsiString &text)
{
    view->OwnerStatus(text);
}

void TSendSession::StatusItem(const AnsiString &fileName)
{
    AddLogLine(" attaching " + fileName);
}

void TSendSession::AppendSessionToLog(StringList &log, const StringList &session, int maxLines)
{
    const int appendAt = log.Count() + 1;
    log.Add("");
    log.AddStrings(session);
    // Where the newest session begins: the log never cuts into it.
    int newest = -1;
    for (int i = appendAt; i < log.Count(); ++i)
        if (log[i].startsWith("Session:")) {
            newest = i;
            break;
        }
    int cut = 0;
    if (log.Count() > maxLines)
        cut = log.Count() - qMax(0, maxLines);
    if (newest >= 0 && cut > newest)
        cut = newest;
    while (cut < log.Count() && !log[cut].startsWith("Session:"))
        ++cut;
    StringList kept;
    for (int i = cut; i < log.Count(); ++i)
        kept.Add(log[i]);
    log.Assign(kept);
}

void TSendSession::SaveSessionLog()
{
    const int maxLines = ReadIniInt(SEC_SETTINGS, "maxsmtplog", 500);
    StringList log;
    ReadLog(VNDB, "smtp", log);
    AppendSessionToLog(log, display, maxLines);
    WriteLog(VNDB, "smtp", log);
}

// ---- SMTP delivery
// --------------------------------------------------------------------------------

void TSendSession::BuildHostList(TMsgManager *msg, StringList &hosts)
{
    hosts.Clear();
    const AnsiString to = Trim(msg->GetTo());
    AnsiString name;
    for (int i = 0; i < remailerByAddress.Count(); ++i)
        if (AnsiSameText(remailerByAddress.Names(i), to)) {
            name = remailerByAddress.ValueFromIndex(i);
            break;
        }
    if (!name.isEmpty() && directBarred.IndexOf(name) < 0) {
        StringList mix;
        GetSettingGroup(VNDB, GRP_MIX, mix);
        if (GetValueBool(mix, "mxdirect", false)) {
            for (const AnsiString &line : mixTlsLines) {
                if (!line.startsWith(name + "="))
                    continue;
                const AnsiString entry = line.mid(name.size() + 1);
                // mix.tls comes from outside: an entry needs a host without blanks and its
                // five fields; anything else is skipped.
                const QList<QByteArray> f = entry.split(',');
                const AnsiString h = Trim(f.value(0)).split(':').value(0);
                if (f.size() < 6 || h.isEmpty() || h.contains(' ') || h.contains('\t'))
                    continue;
                hosts.Add(entry);
            }
        }
    }
    // Ascending preference; a stable sort keeps the file's order among equals.
    QList<AnsiString> items = hosts.Items();
    std::stable_sort(items.begin(), items.end(), [](const AnsiString &a, const AnsiString &b) {
        return StrToIntDef(Trim(a.split(',').value(1)), 0)
            < StrToIntDef(Trim(b.split(',').value(1)), 0);
    });
    hosts.Clear();
    for (const AnsiString &e : items)
        hosts.Add(e);
    const AnsiString host = msg->GetHost();
    bool have = false;
    for (const AnsiString &e : hosts)
        if (AnsiSameText(e, host))
            have = true;
    if (!have)
        hosts.Add(host);
    if (hosts.Count() > 1) {
        AddLogLine("Hosts available:");
        for (const AnsiString &e : hosts)
            AddLogLine(" " + e.split(',').value(0));
        AddLogLine("");
    }
}

bool TSendSession::NextHostConfig(bool throughTor, StringList &hosts, StringList &hostConfig)
{
    hostConfig.Clear();
    bool tlsRule = false;
    if (tlspreferred && hosts.Count() > 1) {
        const AnsiString last = hosts[hosts.Count() - 1].split(':').value(0);
        StringList profile;
        if (!last.isEmpty())
            GetSmtpHostConfig(VNDB, last, profile);
        const AnsiString tls = profile.Values("tls");
        tlsRule = AnsiSameText(tls, "tls") || AnsiSameText(tls, "ssl");
    }
    while (!hosts.IsEmpty()) {
        if (!throughTor)
            while (!hosts.IsEmpty() && hosts[0].contains(".onion,"))
                hosts.Delete(0);
        if (hosts.IsEmpty())
            return false;
        const AnsiString entry = hosts[0];
        hosts.Delete(0);
        const AnsiString host = entry.split(',').value(0);
        hostConfig.Clear();
        if (!host.isEmpty())
            GetSmtpHostConfig(VNDB, host, hostConfig);
        if (hostConfig.IsEmpty() && hosts.IsEmpty()) {
            const qsizetype colon = host.indexOf(':');
            hostConfig.SetValue("host", colon < 0 ? host : host.left(colon));
            const AnsiString port = colon < 0 ? AnsiString() : host.mid(colon + 1);
            hostConfig.SetValue("port", port.isEmpty() ? AnsiString("25") : port);
            hostConfig.SetValue("tls", "none");
        }
        if (!hostConfig.IsEmpty()) {
            // An onion host (the "Host:" value or a profile's host) is never looked up in the
            // local DNS: without a Tor proxy it is refused, and said so.
            if (!throughTor && IsOnionHost(hostConfig.Values("host"))) {
                AddLogLine(" ERROR: " + hostConfig.Values("host")
                        + " is a Tor onion host: I can only reach it through a Tor proxy.",
                    true);
                hostConfig.Wipe();
                hostConfig.Clear();
                continue;
            }
            return true;
        }
        // A mix.tls entry; a ":port" in it is ignored, the flags choose the port.
        const QList<QByteArray> f = entry.split(',');
        const AnsiString mxHost = Trim(host.split(':').value(0));
        if (!throughTor && IsOnionHost(mxHost))
            continue;
        auto yes = [&](int i) { return AnsiSameText(Trim(f.value(i)), "yes"); };
        AnsiString port, tls;
        if (yes(3)) {
            port = "587";
            tls = "TLS";
        } else if (yes(4)) {
            port = "465";
            tls = "SSL";
        } else if (yes(5)) {
            port = "2525";
            tls = "TLS";
        } else if (yes(2)) {
            port = "25";
            tls = "TLS";
        } else if (tlsRule) {
            continue;
        } else {
            port = "25";
            tls = "none";
        }
        hostConfig.SetValue("host", mxHost);
        hostConfig.SetValue("port", port);
        hostConfig.SetValue("tls", tls);
        return true;
    }
    return false;
}

bool TSendSession::usableProxy(const AnsiString &name)
{
    if (!ProxyExists(VNDB, name))
        return false;
    StringList config;
    GetProxyConfig(VNDB, name, config);
    // Mail needs a host, an SMTP port and a SOCKS level.
    const AnsiString level = config.Values("socks");
    return !config.Values("host").isEmpty() && !config.Values("smtpport").isEmpty()
        && (level == "4" || AnsiSameText(level, "4a") || level == "5");
}

void TSendSession::ConfigureSocksProxy()
{
    SMTP.CtrlSocket.Reset("4a");
    SMTP.CtrlSocket.SocksNoLocalDns = false;
    proxyConfig.Wipe();
    proxyConfig.Clear();
    if (AnsiSameText(proxyinuse, NO_PROXY))
        return;
    GetProxyConfig(VNDB, proxyinuse, proxyConfig);
    SMTP.CtrlSocket.SocksServer = proxyConfig.Values("host");
    SMTP.CtrlSocket.SocksPort = proxyConfig.Values("smtpport");
    SMTP.CtrlSocket.SocksLevel = proxyConfig.Values("socks");
    if (proxyConfig.Values("auth") == "1") {
        SMTP.CtrlSocket.SocksPassword = UnprotectPassword(proxyConfig.Values("password"));
        SMTP.CtrlSocket.SocksUsercode = proxyConfig.Values("userid");
        SMTP.CtrlSocket.SocksAuthentication = socksAuthenticateUsercode;
    }
    // Through Tor no name is ever resolved here.
    SMTP.CtrlSocket.SocksNoLocalDns = isThroughTor();
}

bool TSendSession::isThroughTor() const
{
    return !AnsiSameText(proxyinuse, NO_PROXY) && proxyConfig.Values("tor") == "1";
}

void TSendSession::wipeHostSecrets()
{
    WipeString(SMTP.Password);
    SMTP.CtrlSocket.Wipe();
    proxyConfig.Wipe();
}

bool TSendSession::setupHost(bool throughTor)
{
    SMTP.AuthType = smtpAuthNone;
    WipeString(SMTP.Password);
    SMTP.Username.clear();
    StringList hostConfig;
    // Every entry left was one this connection may not use (onion hosts without Tor, mail
    // exchangers without TLS under the TLS rule): no host is left.
    if (Hosts.IsEmpty() || !NextHostConfig(throughTor, Hosts, hostConfig))
        return false;
    connectHost = hostConfig.Values("host");
    connectPort = hostConfig.Values("port");
    SMTP.Host = connectHost;
    SMTP.Port = connectPort;
    const AnsiString tls = hostConfig.Values("tls");
    SMTP.SslType = AnsiSameText(tls, "tls") ? smtpTlsExplicit
        : AnsiSameText(tls, "ssl")          ? smtpTlsImplicit
                                            : smtpTlsNone;
    if (hostConfig.Values("auth") == "1") {
        SMTP.Password = UnprotectPassword(hostConfig.Values("password"));
        SMTP.Username = hostConfig.Values("userid");
        SMTP.AuthType = smtpAuthLogin;
    }
    hostConfig.Wipe();
    bytesSent = 0;
    bytesTotal = msgman->Body()->Size();
    if (usesslcert && !UseSslClientCert(view->ViewWidget(), &SslContext))
        return false;
    return true;
}

bool TSendSession::PrepareAndConnect()
{
    sentOk = false;
    if (CheckCanceled())
        return false;
    while (!messageLines.IsEmpty() && messageLines[0].startsWith('#'))
        messageLines.Delete(0);
    ConfigureSocksProxy();
    const bool tor = isThroughTor();
    if (!setupHost(tor))
        return false;

    SMTP.FromName = TMsgManager::ExtractAddress(msgman->GetFrom());
    AnsiString signOn = msgman->GetHeader("Sign-On: ");
    if (signOn.isEmpty() && tor)
        signOn = ReadIniText(SEC_SETTINGS, "torsignon");
    if (signOn.isEmpty())
        signOn = AddressDomain(SMTP.FromName);
    SMTP.SignOn = signOn;
    // One RCPT TO for each address of the list the header holds, and the header holds each of
    // To: and Cc: once (a message queued before that rule gets it now).
    msgman->JoinRecipientFields();
    StringList rcpt;
    msgman->GetRecipients(rcpt);
    SMTP.RcptName.Assign(rcpt);

    if (subrandomdate) {
        // The random date replaces any Date: the message had.
        while (msgman->DeleteHeader("Date:") >= 0) { }
        const QDateTime when = QDateTime::currentDateTimeUtc().addSecs(-RandomBelow(345600));
        msgman->AddHeader("Date: " + Rfc822DateTime(when));
    }
    // No field that steers this program reaches a recipient, not even a second field of the same
    // name; a post named by "Post:" goes out as the "Newsgroups:" it stands for.
    while (msgman->DeleteHeader("Bcc:") >= 0) { }
    PostToNewsgroups(messageLines);
    RemovePseudoHeaders(messageLines);
    DeclareOutgoingText(messageLines);

    ehloCount = 0;
    errorCode = 0;
    transcript.Clear();
    if (CheckCanceled())
        return false;
    AddLogLine("Connecting to " + connectHost + ":" + connectPort);
    Delay(500);
    if (stopped || CheckCanceled())
        return false;
    connectAttempt();
    return true;
}

bool TSendSession::TryNextHost()
{
    sentOk = false;
    if (CheckCanceled() || Hosts.IsEmpty())
        return false;
    SMTP.Abort();
    waitDisconnected();
    AddLogLine("Next host...");
    ConfigureSocksProxy();
    if (!setupHost(isThroughTor()))
        return false;
    ehloCount = 0;
    errorCode = 0;
    AddLogLine("Connecting to " + connectHost);
    connecting = true;
    transcript.Clear();
    waitDisconnected();
    if (stopped || CheckCanceled())
        return false;
    connectAttempt();
    return true;
}

void TSendSession::connectAttempt()
{
    connecting = true;
    attemptOpen = true;
    dataAccepted = false;
    bodyEnded = false;
    outcomeUnknown = false;
    ++attemptNumber;
    SMTP.Connect();
}

AnsiString TSendSession::SocketErrorText(int code)
{
    // The system's text for a socket error, with the client's account of what was going on when
    // that adds to it (a TLS handshake cut off, no answer in time); the client's own failures
    // have only that account.
    AnsiString desc = WSocketErrorDesc(code);
    const AnsiString context = Trim(SMTP.ErrorMessage());
    if (desc.contains("Not a WinSock error"))
        desc = context;
    else if (!context.isEmpty() && !AnsiSameText(context, desc))
        desc += " (" + context + ")";
    if (desc.isEmpty())
        desc = "Unknown error";
    const AnsiString num = IntToStr(code);
    if (desc.startsWith(num))
        desc = desc.mid(num.size() + 1);
    return " " + desc;
}

AnsiString TSendSession::ErrorLine(int code)
{
    // A server's reply code stays in front of its reply; the client's numbers for socket and
    // other failures mean nothing to the reader and stay out.
    const bool replyCode = code >= 100 && code < 1000;
    return " ERROR:" + (replyCode ? " " + IntToStr(code) : AnsiString()) + SocketErrorText(code);
}

// One attempt, one outcome: later notices of the same attempt are absorbed here.
void TSendSession::endAttempt(bool delivered, int code)
{
    if (!attemptOpen)
        return;
    attemptOpen = false;
    connecting = false;
    if (delivered) {
        errorCode = 0;
        sentOk = true;
        ++sentcount;
        handedOver = true;
    } else {
        errorCode = quint16(code ? code : 1);
        // Refused, or cut off before the end of its data went out: it was not delivered. A link
        // lost (or a reply that never came) after the end went out leaves it possibly delivered,
        // and no other host gets it.
        const bool serverSaidNo = code >= 100 && code < 1000;
        if (bodyEnded && !serverSaidNo) {
            outcomeUnknown = true;
            handedOver = true;
            AddLogLine(" The server may have taken it: all of it went out, and no answer came. "
                       "I won't try another host. ");
        }
        // A message that an earlier attempt (another packet) delivered, or may have, keeps its
        // mark.
        if (!handedOver && VNDB)
            ClearPossiblyDelivered(VNDB, currentName);
    }
    postNext();
}

void TSendSession::handOverData(int attempt)
{
    const auto over = [this, attempt] {
        return stopped || finished || !attemptOpen || attempt != attemptNumber || CheckCanceled();
    };
    if (over())
        return;
    const bool marked = markHandedOver(true);
    // The events of the write may have ended this attempt, and even started the next one.
    if (over())
        return;
    if (!marked) {
        // Nothing leaves whose state could not be written: no other host either.
        AddLogLine("Problem! I couldn't save the database, so I haven't sent the message. ");
        saveFailed = true;
        Hosts.Clear();
        SMTP.Abort();
        endAttempt(false);
        return;
    }
    SMTP.Data();
}

void TSendSession::SMTP2RequestDone(TSmtpRequest request, int error)
{
    if (stopped || !attemptOpen || CheckCanceled())
        return;
    if (error != 0) {
        if (dataAccepted) {
            // The server took the message; what happens to QUIT does not change that.
            SMTP.Abort();
            endAttempt(true);
            return;
        }
        AddLogLine(ErrorLine(error));
        AddLogLine(" Error at Request Done ");
        SMTP.Abort();
        endAttempt(false, error);
        return;
    }
    switch (request) {
    case smtpConnect:
        SMTP.Ehlo();
        break;
    case smtpEhlo:
        ++ehloCount;
        if (SMTP.SslType == smtpTlsExplicit && ehloCount == 1 && !SMTP.Encrypted())
            SMTP.StartTls();
        else if (SMTP.AuthType == smtpAuthLogin)
            SMTP.Auth();
        else
            startMail();
        break;
    case smtpStartTls:
        SMTP.Ehlo();
        break;
    case smtpAuth:
        startMail();
        break;
    case smtpMailFrom:
        SMTP.RcptTo();
        break;
    case smtpRcptTo: {
        // The mark's write lets events run, and the client's link may go (and be freed) while
        // they do: it runs from the event loop, never inside the client's own event.
        const int attempt = attemptNumber;
        QMetaObject::invokeMethod(
            this, [this, attempt] { handOverData(attempt); }, Qt::QueuedConnection);
        break;
    }
    case smtpData:
        dataAccepted = true;
        // The time the server took it (the write behind carries it).
        markHandedOver(false);
        SMTP.Quit();
        break;
    case smtpQuit:
        endAttempt(true);
        break;
    default:
        break;
    }
}

// 8-bit data goes only to a server that offered 8BITMIME, and is announced to it; for any other
// the message's 8-bit parts become quoted-printable first (RFC 6152).
void TSendSession::startMail()
{
    auto eightBit = [this] {
        return std::any_of(messageLines.begin(), messageLines.end(),
            [](const AnsiString &l) { return mimetext::HasEightBit(l.toStdString()); });
    };
    if (!SMTP.Offers("8BITMIME") && eightBit()) {
        MakeSevenBit(messageLines);
        bytesTotal = msgman->Body()->Size();
    }
    SMTP.EightBitMime = eightBit();
    SMTP.MailFrom();
}

void TSendSession::SMTPResponse(const AnsiString &reply)
{
    // A server that offers STARTTLS is always asked for it, but only on a plain link.
    if ((reply.startsWith("250-STARTTLS") || reply.startsWith("250 STARTTLS")) && !SMTP.Encrypted())
        SMTP.SslType = smtpTlsExplicit;
}

void TSendSession::SMTP2GetData(int lineNum, AnsiString &line, bool &more)
{
    const int percent = bytesTotal > 0 ? int(100.0 * bytesSent / bytesTotal) : 0;
    view->SetProgress(qBound(0, percent, 100), true);
    TMsgBody *body = msgman->Body();
    if (lineNum <= body->Count() && !CheckCanceled()) {
        line = body->Line(lineNum - 1);
        bytesSent += line.size() + 2;
        more = true;
    } else {
        line.clear();
        more = false;
        bodyEnded = true;
    }
}

void TSendSession::SMTP2ProcessHeader(StringList &headerLines)
{
    headerLines.Clear();
    const int eoh = msgman->EOH();
    for (int i = 0; i < eoh && i < messageLines.Count(); ++i)
        headerLines.Add(messageLines[i]);
}

void TSendSession::SMTP2Display(const AnsiString &text)
{
    if (stopped)
        return;
    if (connecting) {
        ReplaceLastLogLine("Connected to " + connectHost + ":" + connectPort);
        connecting = false;
        inPacketBody = false;
    }
    if (text.startsWith("> ") || text.startsWith("< ")) {
        if (text.contains("-----END REMAILER MESSAGE-----"))
            inPacketBody = false;
        // The transcript keeps the first lines of a message's data: a copy of all of them (an
        // encoded attachment of 185 MB is four million lines) would hold the message twice
        // over, in small pieces the system doesn't get back once the session ends.
        bool elided = false;
        if (text.startsWith("< 354"))
            verboseDataLines = 0;
        else if (text == "> ." || text.startsWith("< "))
            verboseDataLines = -1;
        else if (verboseDataLines >= 0 && ++verboseDataLines > kVerboseDataLines) {
            elided = true;
            if (verboseDataLines == kVerboseDataLines + 1 && !inPacketBody)
                verboseLines.Add("> ...");
        }
        if (!inPacketBody && !elided)
            verboseLines.Add(text);
        if (text.contains("-----BEGIN REMAILER MESSAGE-----")) {
            inPacketBody = true;
            verboseLines.Add("> ...");
        }
    }
    if (text.startsWith('<')) {
        AnsiString rest = text.mid(1);
        while (rest.contains("  "))
            rest.replace("  ", " ");
        AddLogLine(rest);
        const AnsiString field = rest.mid(1, 4);
        if (field == "550 ") {
            AddLogLine(" ERROR: Bad result code " + field);
            if (!dataAccepted)
                errorCode = 550;
        } else if (TrimLeft(rest).startsWith("221")) {
            SMTP.CtrlSocket.Close();
        }
    }
}

void TSendSession::SMTP2SessionConnected(int error)
{
    connecting = false;
    if (error == 0 || stopped || !attemptOpen)
        return;
    AddLogLine(ErrorLine(error), true);
    // Which peer refused: through a proxy the connection is the proxy's.
    const AnsiString peer = SMTP.CtrlSocket.SocksServer.isEmpty()
        ? connectHost + ":" + connectPort
        : SMTP.CtrlSocket.SocksServer + ":" + SMTP.CtrlSocket.SocksPort + " (the proxy)";
    AddLogLine(" Could not connect to " + peer + ":" + SocketErrorText(error) + " ", true);
    SMTP.Abort();
    endAttempt(false, error);
}

void TSendSession::SMTP2SessionClosed(int error)
{
    if (stopped)
        return;
    if (error != 0 && attemptOpen) {
        if (dataAccepted) {
            AddLogLine("Connection closed!", true);
            SMTP.Abort();
            endAttempt(true);
            return;
        }
        AddLogLine(ErrorLine(error), true);
        AddLogLine(" Error at Session Closed ", true);
        AddLogLine("Connection closed!", true);
        SMTP.Abort();
        endAttempt(false, error);
        return;
    }
    AddLogLine("Connection closed!", true);
}

void TSendSession::SMTPRcptToError(int error, int, TSmtpRcptToErrorAction &action)
{
    action = srteAbort;
    if (stopped || !attemptOpen)
        return;
    AddLogLine(ErrorLine(error), true);
    AddLogLine(" Error at RCPT TO ", true);
    SMTP.Abort();
    endAttempt(false, error);
}

// ---- Mixmaster packets
// ----------------------------------------------------------------------------

bool TSendSession::EncryptMix(StringList &lines, bool &cancelledOut)
{
    const StringList kept = lines;
    int broken = 0, duplicate = 0, encryptions = 0;
    bool ok = false;
    cancelledOut = false;
    StringList feedback;
    for (;;) {
        feedback.Clear();
        SetOwnerStatus(" Encrypting... ");
        ok = MixEncodeMessage(view->ViewWidget(), lines, feedback, previewsend);
        cancelledOut = !ok && feedback.Text().startsWith(kMixUserCanceled);
        if (!cancelledOut) {
            LogMixFeedback(ok, feedback);
            if (!ok)
                MoveToProblemQueue();
        }
        SetOwnerStatus("");
        if (!ok)
            break;
        AnsiString brokenReport, duplicateReport;
        const bool isBroken = FindBrokenLink(feedback, brokenReport);
        const bool isDuplicate = FindDuplicateChains(feedback, duplicateReport);
        if (!isBroken && !isDuplicate) {
            // A packet that cannot be kept must not leave as an empty message.
            if (!StoreMixPackets(lines)) {
                AddLogLine(" I couldn't read the packet files from the pool directory. ");
                MoveToProblemQueue();
                ok = false;
            }
            break;
        }
        ++encryptions;
        if (isBroken)
            ++broken;
        if (isDuplicate)
            ++duplicate;
        if (encryptions == 12) {
            ReportMixFailure(12, broken, duplicate);
            WipeMixPool();
            return false;
        }
        if (CheckCanceled()) {
            ok = false;
            break;
        }
        AddLogLine(" I've encountered a problem with remailer selections, no big deal");
        if (isBroken)
            AddLogLine(" " + brokenReport);
        if (isDuplicate)
            for (const AnsiString &l : TrimRight(" " + duplicateReport).split('\n'))
                AddLogLine(TrimRight(l));
        AddLogLine(" starting again...");
        AddLogLine("");
        lines.Assign(kept);
        view->SetProgress(0, false);
    }
    WipeMixPool();
    return ok;
}

bool TSendSession::otherCopyCarriesChunk() const
{
    if (packetInFlight < 0 || packetCopies <= 1)
        return false;
    const int chunk = packetInFlight / packetCopies;
    if (chunk >= chunkSent.size())
        return false;
    const bool copyToGo = packetInFlight + 1 < (chunk + 1) * packetCopies;
    return chunkSent[chunk] || copyToGo;
}

void TSendSession::freeMixQueue()
{
    mixqueue.reset();
}

bool TSendSession::StoreMixPackets(const StringList &fileNames)
{
    mixqueue = std::make_unique<TVNDB>("");
    for (const AnsiString &name : fileNames) {
        StringList text;
        if (!text.LoadFromFile(name) || text.IsEmpty() || !mixqueue->WriteStrings(name, text)) {
            mixqueue.reset();
            return false;
        }
    }
    return true;
}

void TSendSession::ReadMixPacket(const AnsiString &name, StringList &lines)
{
    lines.Clear();
    if (!mixqueue)
        return;
    mixqueue->ReadStrings(name, lines);
    mixqueue->Delete(name);
}

void TSendSession::LogMixFeedback(bool ok, const StringList &feedback)
{
    if (ok)
        AddLogLine(" Mixmaster reports " + IntToStr(feedback.Count()) + " chain"
            + (feedback.Count() == 1 ? ": " : "s: "));
    else
        AddLogLine(" Mixmaster reports error codition: ");
    for (const AnsiString &l : feedback)
        AddLogLine(" " + l);
    AddLogLine(" ");
    Delay(10);
}

void TSendSession::ReportMixFailure(int attempts, int broken, int duplicate)
{
    AnsiString text = "I've encrypted this message " + IntToStr(attempts)
        + " times and mixmaster failed everytime!   \nI encountered: \n";
    if (broken != 0)
        text += IntToStr(broken) + " broken chain(s)   \n";
    if (duplicate != 0)
        text += IntToStr(duplicate) + " duplicate chain(s)   \n";
    text += "I suggest you update your remailer stats and try again!   \n";
    ShowMessageDlg(view->ViewWidget(), text, mtError, mbOK);
    AddLogLine(" Mixmaster is functioning improperly. ");
    AddLogLine(" Quitting! ");
}

// ---- delivery into a directory
// ---------------------------------------------------------------------

bool TSendSession::IsDeliveryDirectory(const AnsiString &host)
{
    const QString path = ToPath(Trim(host));
    return !path.isEmpty() && QDir::isAbsolutePath(path) && QFileInfo(path).isDir();
}

AnsiString TSendSession::CandidateFileName(const AnsiString &dir, const AnsiString &pattern, int n)
{
    const qsizetype slash = pattern.lastIndexOf('/');
    const qsizetype dot = pattern.lastIndexOf('.');
    const bool hasExt = dot > slash && dot >= 0;
    const AnsiString stem = hasExt ? pattern.left(dot) : pattern;
    const AnsiString ext = hasExt ? pattern.mid(dot) : AnsiString();
    return dir + stem + IntToStr(n) + ext;
}

bool TSendSession::SaveToDirectory(StringList &lines, const AnsiString &directory)
{
    AnsiString dir = Trim(directory);
    if (!dir.endsWith('/'))
        dir += '/';
    AnsiString pattern = ReadIniText(SEC_SETTINGS, "send2dirmsgname");
    // The pattern names a file, never a path elsewhere.
    pattern = FromPath(QFileInfo(ToPath(pattern)).fileName());
    if (pattern.isEmpty())
        pattern = "message.txt";
    // The file is handed on as it stands: no field that steers this program goes with it.
    PostToNewsgroups(lines);
    RemovePseudoHeaders(lines);
    DeclareOutgoingText(lines);
    AnsiString data;
    for (const AnsiString &l : lines)
        data += l + "\r\n";

    AnsiString fileName;
    AnsiString error;
    bool ok = false;
    for (int n = 1; n < 1000000; ++n) {
        fileName = CandidateFileName(dir, pattern, n);
        if (QFileInfo::exists(ToPath(fileName)))
            continue;
        QFile f(ToPath(fileName));
        // A new file only: nothing that exists is ever overwritten. Mail is the user's alone.
        if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            if (QFileInfo::exists(ToPath(fileName)))
                continue;
            error = FromQString(f.errorString());
            break;
        }
        const bool written = f.write(data) == data.size() && f.flush();
        if (!written)
            error = FromQString(f.errorString());
        f.close();
        if (!written || f.error() != QFileDevice::NoError) {
            if (error.isEmpty())
                error = FromQString(f.errorString());
            f.remove();
            break;
        }
        ok = true;
        break;
    }
    if (ok) {
        AddLogLine("OK! Message saved as: " + fileName);
        AddLogLine("");
        return true;
    }
    ShowMessageDlg(view->ViewWidget(),
        "I failed to save the message to the directory:  \n" + dir
            + "\n\nThe exception reported was: \n" + error,
        mtError, mbOK);
    AddLogLine("FAILED saving message: " + fileName);
    AddLogLine("");
    return false;
}

// ==== TSMTPDlg ===================================================================================

TSMTPDlg::TSMTPDlg(QWidget *owner)
    : QDialog(owner)
    , m_owner(owner)
{
    setObjectName(QStringLiteral("SMTPDlg"));
    setWindowTitle(QStringLiteral("SMTP Progress"));
    setWindowFlags(
        Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Display = new QPlainTextEdit(Panel1);
    Display->setObjectName(QStringLiteral("Display"));
    Display->setReadOnly(true);
    Display->setUndoRedoEnabled(false);
    Display->setLineWrapMode(QPlainTextEdit::NoWrap);
    Display->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Display->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Display->setContextMenuPolicy(Qt::CustomContextMenu);
    Display->setToolTip(QStringLiteral(" Right-click for options "));
    Display->clear();
    auto *panelLayout = new QVBoxLayout(Panel1);
    panelLayout->setContentsMargins(3, 3, 3, 3);
    panelLayout->addWidget(Display);

    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    ProgressBar = new QProgressBar(this);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setRange(0, 100);
    ProgressBar->setTextVisible(false);
    ProgressBar->hide();
    Verbose = new QCheckBox(QStringLiteral("&Verbose"), this);
    Verbose->setObjectName(QStringLiteral("Verbose"));
    Verbose->hide();

    const TTextViewMenu menu = MakeTextViewMenu(this, Display, [this] { PopupMenuPopup(); });
    PopupMenu = menu.menu;
    Copy1 = menu.copy;
    Selectall1 = menu.selectAll;
    Resizedialog1 = menu.resizeDialog;
    Locksize1 = menu.lockSize;
    connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
    connect(Verbose, &QCheckBox::clicked, this, [this] { VerboseClick(); });

    auto *bottom = new QHBoxLayout;
    bottom->addWidget(Verbose);
    bottom->addWidget(ProgressBar, 1);
    bottom->addWidget(CancelBtn);
    auto *main = new QVBoxLayout(this);
    main->setContentsMargins(4, 4, 4, 4);
    main->addWidget(Panel1, 1);
    main->addLayout(bottom);

    resize(543, 312);
    RestorePlacement(this, "smtpdlg");
    sizeAtOpen = SizeSignature(this);
    SetSizeableBorder(this, false);
    ApplyIniFont(this, "dialogfont");
    ApplyIniFont(Display, "editorfont");
    CenterOverForm(this, owner);

    session = std::make_unique<TSendSession>(this);

    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(500);
    connect(Timer2, &QTimer::timeout, this, [this] { Timer2Timer(); });
    Timer2->start();
}

TSMTPDlg::~TSMTPDlg()
{
    if (session)
        session->Stop();
    StorePlacementIfResized(this, "smtpdlg", sizeAtOpen);
    // The session holds its message's lines: for an encoded attachment hundreds of megabytes,
    // partly in blocks the allocator keeps for reuse once freed. The send has ended, so what it
    // keeps free goes back to the system.
    session.reset();
    malloc_trim(0);
}

AnsiString TSMTPDlg::DisplayText() const
{
    return FromQString(Display->toPlainText());
}

void TSMTPDlg::Timer2Timer()
{
    Timer2->stop();
    WipeMixPool();
    session->StartSession();
}

bool TSMTPDlg::event(QEvent *e)
{
    if (e->type() == WinMessageType(WM_STATUSITEM)) {
        session->StatusItem(static_cast<TWinMessageEvent *>(e)->Text);
        return true;
    }
    return QDialog::event(e);
}

void TSMTPDlg::CancelBtnClick()
{
    if (CancelBtn->text() == QStringLiteral("Close")) {
        done(1);
        return;
    }
    session->CancelClick();
}

void TSMTPDlg::showLines(const StringList &lines)
{
    Display->clear();
    Delay(200);
    QStringList text;
    for (const AnsiString &l : lines)
        text << ToQString(l);
    Display->setPlainText(text.join('\n'));
    QTextCursor c = Display->textCursor();
    c.movePosition(QTextCursor::Start);
    Display->setTextCursor(c);
    Display->ensureCursorVisible();
}

void TSMTPDlg::VerboseClick()
{
    showLines(Verbose->isChecked() ? session->VerboseLines() : session->DisplayCopy());
}

void TSMTPDlg::PopupMenuPopup()
{
    Copy1->setEnabled(Display->textCursor().hasSelection());
    Selectall1->setEnabled(!Display->document()->isEmpty());
    Resizedialog1->setEnabled(!HasSizeableBorder(this));
    Locksize1->setEnabled(HasSizeableBorder(this));
}

void TSMTPDlg::AddDisplayLine(const AnsiString &text)
{
    Display->appendPlainText(ToQString(text));
    Display->moveCursor(QTextCursor::End);
    Display->ensureCursorVisible();
}

void TSMTPDlg::ReplaceLastDisplayLine(const AnsiString &text)
{
    QTextCursor c(Display->document()->lastBlock());
    c.select(QTextCursor::BlockUnderCursor);
    c.movePosition(QTextCursor::StartOfBlock);
    c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    c.insertText(ToQString(text));
}

void TSMTPDlg::SetProgress(int percent, bool visible)
{
    ProgressBar->setValue(percent);
    ProgressBar->setVisible(visible);
}

void TSMTPDlg::SessionFinished(bool closeNow)
{
    if (closeNow) {
        done(1);
        return;
    }
    Panel1->setFocus();
    CancelBtn->setText(QStringLiteral("Close"));
    ProgressBar->hide();
    Verbose->show();
}

void TSMTPDlg::OwnerStatus(const AnsiString &text)
{
    if (m_owner)
        SendWinMessage(m_owner, WM_STATUSTEXT, 0, 0, text);
}

void TSMTPDlg::FormCloseQuery()
{
    if (!ExpertMode() && VNDB && m_owner) {
        if (CountQueue(VNDB, "problems") > 0)
            SendWinMessage(m_owner, WM_TAKEBACKPROBLEM);
        if (CountQueue(VNDB, "messages") > 0)
            SendWinMessage(m_owner, WM_TAKEBACKMAIL);
    }
    WipeMixPool();
}

void TSMTPDlg::closeEvent(QCloseEvent *e)
{
    // The system menu or Alt+F4 closes the window at any time.
    if (!m_closing)
        done(2);
    e->accept();
}

void TSMTPDlg::reject()
{
    // Escape presses the button.
    CancelBtnClick();
}

void TSMTPDlg::done(int result)
{
    if (m_closing)
        return;
    m_closing = true;
    if (!session->Finished())
        session->Stop();
    Timer2->stop();
    FormCloseQuery();
    QDialog::done(result);
}

bool SendQueuedMail(QWidget *owner)
{
    if (owner)
        SendWinMessage(owner, WM_STATUSTEXT, 0, 0, " Sending...");
    AnsiString text;
    {
        // The session runs on while the user may go elsewhere: its windows take no keyboard.
        WindowsOpenByThemselves quiet;
        TSMTPDlg dlg(owner);
        dlg.exec();
        text = dlg.DisplayText();
    }
    // What the session moved (sent copies, the queues, the problem queue) is on disk before
    // the user goes on.
    if (VNDB)
        VNDB->WriteNow(owner);
    if (owner)
        SendWinMessage(owner, WM_STATUSTEXT, 0, 0, "");
    return text.contains("All mail sent!");
}
