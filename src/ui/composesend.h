#pragma once

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QPointer>
#include <QWidget>

// What Send and Queue need of the window that holds the message. The compose window implements
// it; the pipeline below only ever reaches the editor, the buttons and the status bar through it,
// so the pipeline is tested directly and the window stays a thin form.
class TComposeHost
{
public:
    virtual ~TComposeHost() = default;

    // The window that owns every box and dialog the pipeline shows.
    virtual QWidget *HostWindow() = 0;

    // The editor's text as lines, and its replacement in one update (the clean-up step).
    virtual StringList EditorLines() const = 0;
    virtual void SetEditorLines(const StringList &lines) = 0;
    // The editor's text as typed, before it becomes cp1252 lines.
    virtual QString EditorText() const = 0;
    // Clears the editor, marks it unmodified, puts both PGP buttons up and forgets their
    // loaded state.
    virtual void ClearAfterQueue() = 0;

    virtual bool ExpertMode() const = 0;
    virtual bool PreviewSend() const = 0;
    // Either PGP button down, or a Pgp:/PgpBtn: header in lines.
    virtual bool IsPGP(const StringList &lines) const = 0;
    // The button state as the text of a PgpBtn: header; empty with both buttons up.
    virtual AnsiString PgpBtnValue() const = 0;
    // Puts "PgpBtn: " + PgpBtnValue() on top of lines when the value is not empty.
    virtual void AddPgpBtnHeader(StringList *lines) const = 0;

    virtual void SetStatusText(const AnsiString &text) = 0;
    // Refreshes the queue buttons.
    virtual void TapQueues() = 0;
    // Opens the problem queue's browser; true when a message was taken from it into the editor.
    virtual bool OpenProblemQueue() = 0;
    // The next-message rule: the template chooser or the default new message.
    virtual void NextMessage() = 0;
    // While Send or Queue runs the pipeline works on what it read at its start: the user can
    // change neither the text nor the Sign and Encrypt buttons until it ends (its waits and
    // gpg runs turn the event loop). Only the pipeline itself (the clean-up, the clearing after
    // the queue, a take-back) changes the editor meanwhile.
    virtual void FreezeInput(bool frozen) = 0;
    // The recovery copy of the editor's unsaved text: taken out of the database as the queued
    // message goes in (both reach the disk in one write), and put back as the editor stands
    // when that write fails.
    virtual void DropRecoveryCopy() = 0;
    virtual void KeepRecoveryCopy() = 0;
};

class TComposeSender;

// Before an editor's text is stored or sent as cp1252: when it holds characters cp1252 cannot
// hold, shows them and the start of every line that holds them (a count past a few) and asks
// whether to go on with question marks in their place (No, the default, goes back). True when there are none
// or the user agrees; nothing is changed either way.
// `what` names the text ("Your message"), `back` where No leads ("the editor").
bool ConfirmLostChars(QWidget *owner, const QString &text, const AnsiString &what = "Your message",
                      const AnsiString &back = "the editor");

// Before an editor's text is queued: mail can't carry a zero byte (NUL). When the text holds
// some, shows the lines that hold them and asks whether to go on with blanks in their place
// (No, the default, goes back). True when there are none or the user agrees; nothing is changed.
bool ConfirmNulChars(QWidget *owner, const QString &text);

// The box after an update before a send failed (why: the statistics window's reason): what is
// missing in the data directory now, and what brings it.
AnsiString FailedStatsUpdateText(const AnsiString &why);

// Send, Queue, Send queued mail and Preview send of one compose window.
class TComposeSender
{
public:
    explicit TComposeSender(TComposeHost *host);
    ~TComposeSender();

    // File > Send: statistics check, leading-period check, queue, problem-queue warning, the
    // sending session, the next message. True when the session ran.
    bool SendCurrentMessage();
    // File > Queue message (also the disposition question's Queue): true when stored.
    bool QueueMessage();
    // File > Send queued mail: nothing is queued and no next message is loaded.
    void SendQueuedMail();
    // File > Preview send toggled: writes the setting and tells the user. The window keeps its
    // own PreviewSend flag (TComposeHost::PreviewSend) and sets it before calling.
    void SetPreviewSend(bool on);

    // True while Send or Queue runs: a second one is refused instead of queueing twice.
    bool Busy() const { return m_busy; }

    bool CheckStatsBeforeSend();
    bool CheckLeadingPeriod();
    bool ProblemQueueWarning();
    bool DoPgpStep(StringList *lines);
    bool DoFinalPgp(StringList *lines);
    bool FinalFormat(StringList *lines);

    // "HH:MM" into hour and minute; a malformed value gives 08:00.
    static void ParseHHMM(const AnsiString &text, int *hour, int *minute);

private:
    QWidget *owner() const;
    // A remailer message to more recipients than the exits deliver to: asks (Cancel default).
    bool confirmRemailerRecipients(const StringList &lines);
    bool queueMessage();
    bool cleanEditorText();
    // Ends a failed queue: nothing stored, the status text emptied; always false.
    bool refuse();
    // True (after its box) when a Pgp: or PgpBtn: field still asks for something.
    bool refusePendingPgp(const StringList &lines);
    bool refusePgpHeaderInNoviceMode();
    // FinalFormat's refusal of fields that would travel inside the encrypted part.
    bool refuseNymFieldsLeftInside(const StringList &lines);
    // True when a send needs the remailer statistics: the message (lines, as the clean-up will
    // leave them) or a message already in the mail queue has a "Chain:" field, an empty one (a
    // random chain) included.
    bool sendNeedsStats(const StringList &lines) const;
    // What the pipeline reads of the window: the state taken when the queue began, or the
    // window's own while no queue runs.
    StringList editorLines() const;
    AnsiString pgpBtnValue() const;
    bool isPGP(const StringList &lines) const;

    friend class TComposeRun;
    TComposeHost *m_host;
    bool m_busy = false;
    // The user's own text of the message being queued, with its PgpBtn: header.
    StringList m_userText;
    // Taken at the start of a queue: the editor's text after the clean-up and the buttons.
    bool m_snapshot = false;
    StringList m_editorText;
    AnsiString m_pgpBtn;
};
