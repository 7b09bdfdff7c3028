// The compose window's recovery copy: while a window holds text the user has not queued, sent,
// saved or discarded, the text is kept in the database (when typing pauses, at the latest every
// half minute while it goes on, written behind like every change; at once before the program
// ends on a signal), so that neither a crash nor a logout takes much of it away. Typing itself
// does not rewrite the whole database file. What an earlier run left is offered back at the
// next start.

#include "ui/composewins.h"
#include "ui/composeeditor.h"

#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/global.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "transport/smtpdlgs.h"

#include <QDateTime>

#include <algorithm>
#include <cstring>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>

namespace {

const char *const kKindField = "Recovery-Kind: ";
const char *const kNameField = "Recovery-Name: ";
const char *const kKeptField = "Recovery-Kept: ";

AnsiString newRecoveryKey()
{
    static int counter = 0;
    const AnsiString stamp
        = FromQString(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddhhmmsszzz")));
    for (;;) {
        const AnsiString key = "w" + stamp + "-" + IntToStr(++counter);
        if (!VNDB || !RecoveryCopyExists(VNDB, key))
            return key;
    }
}

QString typedText(const StringList &lines)
{
    // Joined as bytes and read at once: a copy of megabytes is read at a start.
    return QString::fromUtf8(lines.Joined('\n'));
}

bool isBlankText(const QString &text)
{
    for (const QChar c : text)
        if (!c.isSpace())
            return false;
    return true;
}

// The record MakeRecoveryRecord makes of the header lines and the editor's text as the user
// typed it (UTF-8: a character the message's character set cannot hold is kept too), in lines as
// the editor's lines are taken for the queue; as the store writes it (each line ended by CR LF).
// Made from the text in one go: the copy of a text of megabytes is taken while the user types,
// and made a line at a time it held the window up for seconds.
AnsiString recoveryRecordText(const AnsiString &kind, const AnsiString &name,
    const AnsiString &kept, const AnsiString &pgpBtn, QString text)
{
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    const AnsiString typed = text.toUtf8();
    text = QString();
    AnsiString record;
    record.reserve(typed.size() + typed.count('\n') + typed.count('\r') + 256);
    for (const AnsiString &line : MakeRecoveryRecord(kind, name, kept,
             pgpBtn.isEmpty() ? StringList() : StringList { "PgpBtn: " + pgpBtn }))
        record += line + "\r\n";
    // A line ends at CR LF, LF or a lone CR (as StringList::SetText reads it); each line of the
    // record ends with CR LF. One pass: a replace of every line end moves the text once per
    // batch of them, megabytes many times over.
    const char *p = typed.constData();
    const char *const end = p + typed.size();
    while (p < end) {
        const char *lf = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!lf)
            lf = end;
        const char *cr = static_cast<const char *>(std::memchr(p, '\r', size_t(lf - p)));
        const char *stop = cr ? cr : lf;
        record.append(p, stop - p);
        record.append("\r\n", 2);
        p = stop;
        if (p < end && *p == '\r')
            ++p;
        if (p < end && *p == '\n')
            ++p;
    }
    return record;
}

// The message as the queue keeps the user's own text: cp1252 lines.
StringList asQueued(const StringList &typed)
{
    StringList lines;
    for (const AnsiString &l : typed)
        lines.Add(FromQString(QString::fromUtf8(l)));
    return lines;
}

} // namespace

int RecoveryCopyDelay(qint64 sinceFirst)
{
    return int(std::clamp<qint64>(kRecoveryLongestMs - sinceFirst, 0, kRecoveryPauseMs));
}

StringList MakeRecoveryRecord(const AnsiString &kind, const AnsiString &name,
    const AnsiString &kept, const StringList &message)
{
    StringList record { kKindField + kind, kNameField + name, kKeptField + kept, AnsiString() };
    record.AddStrings(message);
    return record;
}

bool SplitRecoveryRecord(const StringList &record, AnsiString *kind, AnsiString *name,
    AnsiString *kept, StringList *message)
{
    if (record.Count() < 4 || !record[0].startsWith(kKindField) || !record[1].startsWith(kNameField)
        || !record[2].startsWith(kKeptField) || !record[3].isEmpty())
        return false;
    *kind = record[0].mid(int(std::strlen(kKindField)));
    *name = record[1].mid(int(std::strlen(kNameField)));
    *kept = record[2].mid(int(std::strlen(kKeptField)));
    message->Clear();
    for (int i = 4; i < record.Count(); ++i)
        message->Add(record[i]);
    return true;
}

StringList RecoveryCopiesToOffer(TVNDB *db)
{
    StringList offered;
    StringList keys;
    if (!db || !ListRecoveryCopies(db, keys) || keys.IsEmpty())
        return offered;
    keys.Sort();
    StringList queued;
    ListQueue(db, "original", queued);
    // A copy is read only to be compared with a queued text: without one, each is offered.
    if (queued.IsEmpty())
        return keys;
    for (const AnsiString &key : keys) {
        StringList record, message;
        AnsiString kind, name, kept;
        if (!ReadRecoveryCopy(db, key, record)
            || !SplitRecoveryRecord(record, &kind, &name, &kept, &message))
            continue;
        const StringList text = asQueued(message);
        bool inQueue = false;
        for (int i = 0; i < queued.Count() && !inQueue; ++i) {
            StringList original;
            inQueue = db->ReadStrings(AnsiString("queues") + DB_SEPARATOR + "original" + DB_SEPARATOR
                                          + queued[i],
                          original)
                && original == text;
        }
        if (inQueue)
            DeleteRecoveryCopy(db, key);
        else
            offered.Add(key);
    }
    return offered;
}

AnsiString RecoveredMessagesText(int count)
{
    return (count == 1 ? AnsiString("The program ended last time while a message you were "
                                     "writing wasn't saved.  \nI've brought it back: it is in the "
                                     "compose window, to save, queue or discard as you like.")
                       : "The program ended last time while " + IntToStr(count)
                    + " messages you were writing weren't saved.  \nI've brought them back: each "
                      "is in a compose window of its own, to save, queue or discard as you like.");
}

// ---------------------------------------------------------------------------------------------
// The window's copy

void TComposeWin::recoveryTextChanged()
{
    // Once the program ends, the copies are written one last time by the shutdown.
    if (ApplicationTerminated() || !m_recoveryTimer || m_closed)
        return;
    // Each change puts the copy off until typing pauses, but never past the longest wait
    // since the first change the copy lacks; the write-behind takes it to the disk then.
    if (!m_recoveryTimer->isActive())
        m_unsavedSince.start();
    m_recoveryTimer->start(RecoveryCopyDelay(m_unsavedSince.elapsed()));
}

void TComposeWin::KeepRecoveryCopy()
{
    if (m_recoveryTimer)
        m_recoveryTimer->stop();
    if (!VNDB || m_closed)
        return;
    // A long text going into the editor a piece at a time is not in it yet: the copy holds what
    // the editor held before (the text still is where it comes from).
    auto *editor = qobject_cast<TComposeEditor *>(Editor);
    QString text = editor && editor->Inserting() ? editor->TextBeforeInsertion()
                                                  : Editor->document()->toRawText();
    if (!IsModified() || isBlankText(text)) {
        DropRecoveryCopy();
        return;
    }
    if (m_recoveryKey.isEmpty())
        m_recoveryKey = newRecoveryKey();
    // The copy already waited for a pause: its write starts now, not a moment later.
    if (WriteRecoveryCopyText(VNDB, m_recoveryKey,
            recoveryRecordText(SourceKind, SourceName, UtcNowText(), PgpBtnValue(), std::move(text)))
        && VNDB->WritesBehind())
        VNDB->WriteSoon(true);
}

void TComposeWin::DropRecoveryCopy()
{
    if (!VNDB || m_recoveryKey.isEmpty())
        return;
    if (RecoveryCopyExists(VNDB, m_recoveryKey))
        DeleteRecoveryCopy(VNDB, m_recoveryKey);
}

bool TComposeWin::LoadRecoveryCopy(const AnsiString &key)
{
    StringList record, message;
    AnsiString kind, name, kept;
    if (!VNDB || !ReadRecoveryCopy(VNDB, key, record)
        || !SplitRecoveryRecord(record, &kind, &name, &kept, &message) || message.IsEmpty())
        return false;
    // Characters the message's character set cannot hold come back as typed.
    StringList typed = message;
    if (!typed.IsEmpty() && typed[0].startsWith("PgpBtn:"))
        typed.Delete(0);
    const QString text = typedText(typed);
    const StringList queued = asQueued(message);
    // A copy the editor cannot show as it is stays kept, for this start and the next: the start
    // goes on without it. The start-up's new message waits while the load (or its question)
    // runs, and comes only when the copy was refused.
    ++m_commandDepth;
    const EditorEntry entry = LoadMessage(queued,
        QStringLiteral("The unsaved text of %1 that I kept").arg(ToQString(kept)),
        QStringLiteral("It stays kept as it is, and I offer it again at the next start."),
        ToQString(FromQString(text)) != text ? text : QString());
    if (entry != EditorEntry::Refused)
        CancelStartupAction();
    leaveCommand();
    if (entry == EditorEntry::Refused)
        return false;
    // The window keeps the copy under its old key: it is on disk all the while.
    m_recoveryKey = key;
    const AnsiString shownKind = kind == "templates" ? "Template" : kind == "drafts" ? "Draft" : "";
    afterLoad(shownKind, shownKind.isEmpty() ? AnsiString("new message") : name, true);
    SetStatusText(" Unsaved text of " + kept + ", brought back");
    return true;
}

bool TComposeWin::confirmSendAgain()
{
    const AnsiString when = PossiblyDeliveredNoteTime(EditorLines());
    return when.isEmpty() || AskSendAgain(this, when);
}

// ---------------------------------------------------------------------------------------------
// Start-up and shutdown

namespace composewins {

int OpenRecoveredMessages(QWidget *owner, QWidget *firstWindow)
{
    if (!VNDB)
        return 0;
    const StringList keys = RecoveryCopiesToOffer(VNDB);
    int opened = 0;
    QPointer<QWidget> first;
    // The window already on screen takes the first message, at its place, with what the user
    // typed into it: closing it would lose those keys and move the next window off its place.
    QPointer<TComposeWin> given = qobject_cast<TComposeWin *>(firstWindow);
    for (const AnsiString &key : keys) {
        const bool reuse = !given.isNull();
        auto *w = reuse ? given.data() : qobject_cast<TComposeWin *>(OpenComposeWindow(owner));
        if (!w)
            continue;
        // The load waits a moment (the loop runs): the window may be closed meanwhile.
        const QPointer<TComposeWin> guard(w);
        const bool loaded = w->LoadRecoveryCopy(key);
        if (!guard)
            continue;
        if (!loaded) {
            if (!reuse)
                w->close();
            continue;
        }
        given.clear();
        if (!first)
            first = w;
        ++opened;
    }
    if (first)
        QTimer::singleShot(0, first, [first, opened] {
            if (first && !ApplicationTerminated())
                ShowMessageDlg(first, RecoveredMessagesText(opened), mtInformation, mbOK);
        });
    return opened;
}

void KeepRecoveryCopies()
{
    if (!ComposeWindowList)
        return;
    for (QWidget *w : *ComposeWindowList)
        if (auto *c = qobject_cast<TComposeWin *>(w))
            c->KeepRecoveryCopy();
}

} // namespace composewins
