// Loading a message into the compose window, the state of the PGP buttons that travels with it,
// the modified mark, disposing of a changed message, and every save command.

#include "ui/composewins.h"

#include "message/clipboard.h"
#include "message/msgmans.h"
#include "message/nymstuff.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "ui/draftdlgs.h"
#include "ui/msgdisposedlgs.h"
#include "ui/templatedlgs.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>

namespace {

bool endsWithColon(const AnsiString &line)
{
    const AnsiString t = TrimRight(line);
    return !t.isEmpty() && t.back() == ':';
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Rules without a window

void NormalizeHeaders(StringList &lines)
{
    for (int i = 0; i < lines.Count(); ++i) {
        const AnsiString t = TrimRight(lines[i]);
        if (t.isEmpty()) {
            lines[i] = AnsiString();
            return;
        }
        if (t.back() == ':')
            lines[i] = lines[i] + " ";
    }
}

void CaretAfterLoad(StringList &lines, int *line, int *column)
{
    *line = 0;
    *column = 0;
    for (int i = 0; i < lines.Count(); ++i) {
        if (endsWithColon(lines[i])) {
            lines[i] = lines[i] + " ";
            *line = i;
            *column = int(lines[i].size());
            return;
        }
        if (Trim(lines[i]).isEmpty()) {
            if (i + 1 < lines.Count() && lines[i + 1] == "##")
                continue;   // a pasted header block follows
            if (i + 1 >= lines.Count())
                lines.Add(AnsiString());   // the body starts on a line of its own
            *line = i + 1;
            *column = 0;
            return;
        }
    }
}

AnsiString PgpBtnValueFor(bool sign, bool encrypt)
{
    if (sign && encrypt)
        return AnsiString(" sign") + "; " + " encrypt" + ";";
    if (sign)
        return " sign";
    if (encrypt)
        return " encrypt";
    return AnsiString();
}

void ParsePgpBtnValue(const AnsiString &value, bool *sign, bool *encrypt)
{
    const AnsiString v = AnsiLowerCase(value);
    *encrypt = v.contains("encrypt");
    *sign = v.contains("sign");
}

// ---------------------------------------------------------------------------------------------
// The host side of Send and Queue

StringList TComposeWin::EditorLines() const
{
    StringList lines;
    GetRichEditText(Editor, lines);
    return lines;
}

QString TComposeWin::EditorText() const
{
    return Editor->toPlainText();
}

namespace {

// The lines as one text for the editor: joined as bytes, then turned into characters at once
// (a line at a time, a message of megabytes held the window up for seconds).
QString joinedLines(const StringList &lines)
{
    return ToQString(lines.Joined('\n'));
}

} // namespace

bool TComposeWin::replaceEditorText(const QString &text)
{
    const bool modified = EditorModified();
    const bool whole = SetEditorText(Editor, text);
    SetEditorModified(modified);
    return whole;
}

void TComposeWin::SetEditorLines(const StringList &lines)
{
    // The editor's own text, cleaned: no line of it grows.
    replaceEditorText(joinedLines(lines));
    SetEditorModified(true);
    // The clean-up before a queue: the copy is the text about to be queued.
    KeepRecoveryCopy();
}

void TComposeWin::ClearAfterQueue()
{
    UserText.Wipe();
    Editor->clear();
    SetEditorModified(false);
    EncryptBtn->setChecked(false);
    SignBtn->setChecked(false);
    EncryptAsLoaded = false;
    SignAsLoaded = false;
    LayoutToolbar(m_expertMode);
}

void TComposeWin::FreezeInput(bool frozen)
{
    // Send and Queue work on the text as it stands now: so does the copy.
    if (frozen)
        KeepRecoveryCopy();
    Editor->setReadOnly(frozen);
    EncryptBtn->setEnabled(!frozen);
    SignBtn->setEnabled(!frozen);
    // Keys stay held until the command that froze the editor is over as well: what it does
    // after Send or Queue (the next message loaded) would otherwise replace what they typed.
    if (frozen)
        m_inputFrozen = true;
    else if (m_commandDepth == 0)
        handOnHeldKeys();
}

void TComposeWin::handOnHeldKeys()
{
    // Before the first message is shown they wait for it: its load would replace them.
    if (Editor->isHidden())
        return;
    m_inputFrozen = false;
    for (std::unique_ptr<QKeyEvent> &key : m_heldKeys)
        QCoreApplication::postEvent(Editor, key.release());
    m_heldKeys.clear();
}

bool TComposeWin::IsPGP(const StringList &lines) const
{
    if (EncryptBtn->isChecked() || SignBtn->isChecked())
        return true;
    StringList copy(lines);
    TMsgManager m(&copy);
    return m.HasHeader("Pgp:") || m.HasHeader("PgpBtn:");
}

AnsiString TComposeWin::PgpBtnValue() const
{
    return PgpBtnValueFor(SignBtn->isChecked(), EncryptBtn->isChecked());
}

void TComposeWin::AddPgpBtnHeader(StringList *lines) const
{
    const AnsiString v = PgpBtnValue();
    if (!v.isEmpty())
        lines->Insert(0, "PgpBtn: " + v);
}

// ---------------------------------------------------------------------------------------------
// Loading

EditorEntry TComposeWin::LoadMessage(StringList lines, const QString &what, const QString &kept,
    const QString &typed)
{
    // Read first, without a change to the window: a text the door refuses leaves the editor,
    // its buttons and its caret as they were.
    bool sign = false;
    bool encrypt = false;
    NormalizeHeaders(lines);
    {
        TMsgManager m(&lines);
        if (m.HasHeader("PgpBtn:")) {
            ParsePgpBtnValue(m.GetHeader("PgpBtn:"), &sign, &encrypt);
            m.DeleteHeader("PgpBtn:");
        }
    }
    int line = 0;
    int column = 0;
    CaretAfterLoad(lines, &line, &column);
    QString text = typed.isNull() ? joinedLines(lines) : typed;
    const EditorEntry entry = AdmitToEditor(this, text, what, kept);
    if (entry == EditorEntry::Refused)
        return entry;
    if (entry == EditorEntry::Broken || !typed.isNull())
        line = column = 0;   // the lines are no longer those the caret was found in

    // Closing waits for the load to end (the wait below runs the loop).
    ++m_commandDepth;
    // Keys typed meanwhile are held and typed into the loaded text once the command is over:
    // the text they would go into is about to be replaced.
    m_inputFrozen = true;
    Editor->clear();
    EncryptBtn->setChecked(encrypt);
    SignBtn->setChecked(sign);
    setButtonsAsLoaded();
    // A pressed button is always on show, also one the mode hides, so nothing is signed that
    // the user could not see asked for.
    LayoutToolbar(m_expertMode);
    Delay(200);

    // A logout while a long text goes in ends the load: the text stays where it came from.
    if (!replaceEditorText(text)) {
        leaveCommand();
        return EditorEntry::Refused;
    }
    QTextCursor c(Editor->document());
    c.movePosition(QTextCursor::Start);
    Editor->setTextCursor(c);
    Editor->ensureCursorVisible();
    const QTextBlock block = Editor->document()->findBlockByNumber(line);
    if (block.isValid()) {
        c.setPosition(block.position() + qMin(column, block.length() - 1));
        Editor->setTextCursor(c);
    }
    Editor->show();
    SetEditMargins(Editor);
    SetEditorModified(false);
    Editor->setFocus();
    // The window took the keys itself only while it had no editor to show.
    setFocusPolicy(Qt::NoFocus);
    leaveCommand();
    return entry;
}

void TComposeWin::setButtonsAsLoaded()
{
    EncryptAsLoaded = EncryptBtn->isChecked();
    SignAsLoaded = SignBtn->isChecked();
}

void TComposeWin::afterLoad(const AnsiString &kind, const AnsiString &name, bool modified)
{
    SetEditorModified(modified);
    if (kind == "Template")
        SourceKind = "templates";
    else if (kind == "Draft")
        SourceKind = "drafts";
    else
        SourceKind = "default";
    SourceName = name;
    SetCaption(kind, name);
    // A message loaded as it is stored leaves nothing unsaved.
    if (!modified)
        DropRecoveryCopy();
}

bool TComposeWin::LoadAsNewMessage(StringList &lines, bool modified, const QString &what,
    const QString &kept)
{
    const EditorEntry entry = LoadMessage(lines, what, kept);
    if (entry == EditorEntry::Refused)
        return false;
    // A text shown broken is not the text it came from: it counts as a change.
    afterLoad("", "new message", modified || entry == EditorEntry::Broken);
    return true;
}

void TComposeWin::LoadDefaultNewMessage()
{
    StringList lines;
    // A default that cannot be read (the store has said why) or that holds nothing gives an
    // empty message, and so does one the editor cannot show: it stays stored as it is.
    if (VNDB && !ReadDefaultMessage(VNDB, lines))
        lines.Clear();
    EditorEntry entry = LoadMessage(lines, QStringLiteral("Your default new message"),
        QStringLiteral("It stays stored as it is, and the new message starts empty."));
    if (entry == EditorEntry::Refused)
        entry = LoadMessage(StringList(), QString(), QString());
    afterLoad("", "new message", entry == EditorEntry::Broken);
}

void TComposeWin::LoadTemplate(const AnsiString &name)
{
    StringList lines;
    if (!VNDB || !ReadTemplate(VNDB, name, lines))
        return;   // the store has told the user; the editor keeps what it has
    const EditorEntry entry = LoadMessage(lines,
        QStringLiteral("The template '%1'").arg(ToQString(name)),
        QStringLiteral("It stays among your templates as it is, and the editor keeps what it "
                       "holds."));
    if (entry != EditorEntry::Refused)
        afterLoad("Template", name, entry == EditorEntry::Broken);
}

void TComposeWin::LoadDraft(const AnsiString &name)
{
    StringList lines;
    if (!VNDB || !ReadDraft(VNDB, name, lines))
        return;
    const EditorEntry entry = LoadMessage(lines,
        QStringLiteral("The draft '%1'").arg(ToQString(name)),
        QStringLiteral("It stays among your drafts as it is, and the editor keeps what it holds."));
    if (entry != EditorEntry::Refused)
        afterLoad("Draft", name, entry == EditorEntry::Broken);
}

// ---------------------------------------------------------------------------------------------
// The modified mark

bool TComposeWin::EditorModified() const
{
    return Editor->document()->isModified();
}

void TComposeWin::SetEditorModified(bool on)
{
    Editor->document()->setModified(on);
    ShowModifiedMark(on);
}

bool TComposeWin::IsModified() const
{
    return EditorModified() || EncryptBtn->isChecked() != EncryptAsLoaded
        || SignBtn->isChecked() != SignAsLoaded;
}

void TComposeWin::PGPBtnClick()
{
    SetEditorModified(true);
    ShowModifiedMark(true);
    recoveryTextChanged();
    // A released button that the mode hides goes off the toolbar again.
    LayoutToolbar(m_expertMode);
}

// ---------------------------------------------------------------------------------------------
// Disposal

bool TComposeWin::DisposeCurrentMessage()
{
    if (!IsModified())
        return true;
    const int answer = AskDisposition(this);
    // The text goes once it is saved, queued or dropped: keys typed from the answer on are held
    // and typed into what comes instead, once the command is over (into this text again when
    // it stays).
    if (answer == dispSave || answer == dispDiscard || answer == dispQueue)
        m_inputFrozen = true;
    switch (answer) {
    case dispSave:
        if (!Save())
            return false;
        break;
    case dispDiscard:
        break;
    case dispQueue:
        if (m_sender.Busy() || !confirmSendAgain() || !m_sender.QueueMessage())
            return false;
        NextMessage();
        break;
    default:
        return false;
    }
    Delay(300);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Opening

namespace {

const QString kLeftOnClipboard = QStringLiteral(
    "The clipboard keeps the message as it is, and the editor keeps what it holds.");

} // namespace

void TComposeWin::FileNewClick()
{
    if (DisposeCurrentMessage())
        ResetToNewMessage();
}

void TComposeWin::FileOpenTemplateClick()
{
    const AnsiString name = ChooseTemplate(this);
    if (!name.isEmpty() && DisposeCurrentMessage())
        LoadTemplate(name);
}

void TComposeWin::FileOpenDraftClick()
{
    const AnsiString name = ChooseDraft(this);
    if (!name.isEmpty() && DisposeCurrentMessage())
        LoadDraft(name);
}

void TComposeWin::FollowUp1Click()
{
    if (!DisposeCurrentMessage())
        return;
    StringList lines;
    if (FollowupFromClipboard(this, lines, AnsiString()))
        LoadAsNewMessage(lines, false, QStringLiteral("The follow-up"), kLeftOnClipboard);
}

void TComposeWin::Reply1Click()
{
    StringList lines;
    if (ReplyFromClipboard(this, lines, AnsiString(), nullptr) && DisposeCurrentMessage())
        LoadAsNewMessage(lines, false, QStringLiteral("The reply"), kLeftOnClipboard);
}

bool TComposeWin::OpenReply(const AnsiString *text)
{
    ++m_commandDepth;
    StringList lines;
    bool ok = ReplyFromClipboard(this, lines, AnsiString(), text);
    if (ok) {
        ok = DisposeCurrentMessage()
            && LoadAsNewMessage(lines, false, QStringLiteral("The reply"),
                QStringLiteral("The message you reply to stays where it is."));
        // A window that has no message yet gets its new message instead.
        if (!ok && Editor->isHidden())
            ResetToNewMessage();
    } else {
        FileNewClick();
    }
    leaveCommand();
    if (m_commandDepth == 0 && m_closeAfterCommand)
        RunUserCommand([] {});
    return ok;
}

bool TComposeWin::OpenNym(const AnsiString &text)
{
    ++m_commandDepth;
    StringList lines;
    bool ok = NymConfigMessage(this, lines, text) && DisposeCurrentMessage()
        && LoadAsNewMessage(lines, false, QStringLiteral("The nym's message"),
            QStringLiteral("The editor keeps what it holds."));
    leaveCommand();
    if (m_commandDepth == 0 && m_closeAfterCommand)
        RunUserCommand([] {});
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Saving

bool TComposeWin::storeFailed(const AnsiString &what)
{
    SetStatusText("");
    ShowMessageDlg(this, "Problem! I couldn't save " + what + ". Your message is still in the editor.",
                   mtError, mbOK);
    return false;
}

bool TComposeWin::Save()
{
    if (SourceKind == "default")
        return SaveAsDraftPrompt();
    if (SourceKind == "templates")
        return SaveTemplate(SourceName, true);
    return SaveDraft(SourceName);
}

bool TComposeWin::SaveAsDraftPrompt()
{
    const AnsiString initial = SourceKind == "default" ? AnsiString() : SourceName;
    const AnsiString name = AskDraftName(this, initial);
    if (name.isEmpty())
        return false;
    if (VNDB && DraftExists(VNDB, name)
        && ShowMessageDlg(this, "The draft '" + name + "' already exists. Overwrite it? ",
                          mtConfirmation, mbOKCancel, mrCancel)
               != mrOk)
        return false;
    return SaveDraft(name);
}

bool TComposeWin::SaveAsTemplatePrompt()
{
    const AnsiString initial = SourceKind == "default" ? AnsiString() : SourceName;
    const AnsiString name = AskTemplateName(this, initial);
    if (name.isEmpty())
        return false;
    if (VNDB && TemplateExists(VNDB, name)
        && ShowMessageDlg(this, "The template '" + name + "' already exists. Overwrite it? ",
                          mtConfirmation, mbOKCancel, mrCancel)
               != mrOk)
        return false;
    return SaveTemplate(name, false);
}

bool TComposeWin::SaveTemplate(const AnsiString &name, bool confirm)
{
    if (!VNDB)
        return false;
    if (confirm && TemplateExists(VNDB, name)
        && ShowMessageDlg(this,
                          "The template '" + name + "' exists. Did you want to overwrite it?   ",
                          mtWarning, mbOKCancel, mrCancel)
               != mrOk)
        return false;
    return storeEditor("the template '" + name + "'",
                       [&name](const StringList &l) { return WriteTemplate(VNDB, name, l); },
                       "PgpBtn:", false, 200, "Template", name);
}

bool TComposeWin::SaveDraft(const AnsiString &name)
{
    if (!VNDB)
        return false;
    return storeEditor("the draft '" + name + "'",
                       [&name](const StringList &l) { return WriteDraft(VNDB, name, l); },
                       "PgpBtn:", false, 200, "Draft", name);
}

bool TComposeWin::SaveAsDefaultMessage()
{
    if (!VNDB)
        return false;
    // The window shows the default it just stored, as a new message would.
    return storeEditor("the default new message",
                       [](const StringList &l) { return WriteDefaultMessage(VNDB, l); },
                       "PgpBtn: ", true, 500, "", "new message");
}

bool TComposeWin::SaveAsDefaultArticle()
{
    if (!VNDB)
        return false;
    return storeEditor("the default article",
                       [](const StringList &l) { return WriteDefaultArticle(VNDB, l); },
                       "PgpBtn: ", false, 200, "", "new message");
}

bool TComposeWin::storeEditor(const AnsiString &what,
                              const std::function<bool(const StringList &)> &write,
                              const AnsiString &header, bool reload, unsigned waitMs,
                              const AnsiString &kind, const AnsiString &name)
{
    // Nothing is turned into question marks unasked.
    if (!ConfirmLostChars(this, EditorText()))
        return false;
    SetStatusText(" Saving... ");
    StringList lines = EditorLines();
    const AnsiString v = PgpBtnValue();
    if (!v.isEmpty())
        lines.Insert(0, header + v);
    // A failed write keeps the editor as it is (and reloads nothing); it counts as saved only
    // once it is on disk. The recovery copy goes in the same write as the saved text.
    if (!write(lines))
        return storeFailed(what);
    DropRecoveryCopy();
    if (!VNDB->WriteNow(this)) {
        KeepRecoveryCopy();
        return storeFailed(what);
    }
    if (reload)
        ResetToNewMessage();
    setButtonsAsLoaded();
    // The window shows what it stored before any event is handled: keys typed while the write
    // ran arrive from here on, and they are a change to save, never taken for saved.
    afterLoad(kind, name, false);
    Delay(waitMs);
    SetStatusText("");
    return true;
}

void TComposeWin::FileSaveClick()
{
    Save();
}

void TComposeWin::FileSaveasClick()
{
    SaveAsDraftPrompt();
}

void TComposeWin::FileSaveAsTemplateClick()
{
    SaveAsTemplatePrompt();
}

void TComposeWin::FileSaveasnewmessageClick()
{
    if (SaveAsDefaultMessage() && !m_expertMode)
        ShowMessageDlg(this, "Default 'New message' saved.  ", mtInformation, mbOK);
}

void TComposeWin::FileSaveasnewUSENETarticle1Click()
{
    SaveAsDefaultArticle();
}

// ---------------------------------------------------------------------------------------------
// Send and Queue: the pipeline does the work

void TComposeWin::FileSendClick()
{
    if (confirmSendAgain())
        m_sender.SendCurrentMessage();
}

void TComposeWin::FileQueuemessageClick()
{
    if (confirmSendAgain() && m_sender.QueueMessage())
        NextMessage();
}

void TComposeWin::FileSendqueuedmailClick()
{
    m_sender.SendQueuedMail();
}

void TComposeWin::FilePreviewClick()
{
    m_previewSend = FilePreview->isChecked();
    m_sender.SetPreviewSend(m_previewSend);
}
