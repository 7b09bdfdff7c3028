#pragma once

// The compose window: the user's main window. It holds one message as plain text (header lines,
// a blank line, the body) and offers every command of the program through its main menu, its
// toolbar and its editor's context menu. Send and Queue run in TComposeSender (composesend.h);
// the window is its host.
//
// The unit is split by job: composewins.cpp (the form, life cycle, window messages),
// composemenus.cpp (menus, toolbar, modes, editing commands, menu state), composeload.cpp
// (loading, saving, disposal), composequeues.cpp (queues, mailboxes, database commands) and
// composetools.cpp (tools, launchers, find, print, attach, proxy box).

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"
#include "ui/composeeditor.h"
#include "ui/composesend.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMainWindow>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QTimer;
class QToolButton;
class TVNDB;

// ---- texts and rules that need no window --------------------------------------------------

// Header names that end with ":" get one blank, and the blank line that ends the header is made
// empty when it holds blanks; the body is not touched.
void NormalizeHeaders(StringList &lines);
// Where LoadMessage puts the caret: the first header field without a value gets one more blank
// and the caret after it; else the caret goes to the start of the line after the blank line that
// ends the header (a "##" line after a blank line continues the header); else the start. lines
// may get an empty line at their end (a header block with nothing after it). Returns the line
// and column of the caret.
void CaretAfterLoad(StringList &lines, int *line, int *column);
// The PgpBtn: value for the two button states (" sign;  encrypt;" for both, empty for none).
AnsiString PgpBtnValueFor(bool sign, bool encrypt);
// The button states a PgpBtn: value asks for.
void ParsePgpBtnValue(const AnsiString &value, bool *sign, bool *encrypt);
// Each clipboard line quoted with prefix: a line that already begins with the prefix's first
// character gets the prefix without its trailing blanks, every other line the whole prefix.
QString QuoteText(const QString &text, const AnsiString &prefix);
// An attachment path that would add header lines or end its entry early (";", CR, LF) or that
// is empty is refused: the text that says why, or empty when the path may be used.
AnsiString AttachmentPathProblem(const AnsiString &path);
// Adds path to the Attachment: field of lines (creating it at the end of the header block); a
// further file goes on a continuation line of its own.
void AddAttachmentToLines(StringList &lines, const AnsiString &path);
// The queue-button hints for n queued messages (mail queue when mail is true).
AnsiString QueueButtonHint(bool mail, int n);
// The maker's web site (the first line of the record urls/homepage; empty when none is set), and
// its two pages (empty then too).
AnsiString MakerSiteAddress();
AnsiString KnownProblemsAddress();
AnsiString UpdatePageAddress();

// The record that keeps a compose window's unsaved text: where it came from (kind and name as
// SourceKind and SourceName hold them), when it was kept, and the message itself (with its
// PgpBtn: header).
StringList MakeRecoveryRecord(const AnsiString &kind, const AnsiString &name,
    const AnsiString &kept, const StringList &message);
// The recovery copy is taken when typing pauses this long, and while it goes on at the latest
// this long after the first change the copy does not hold yet.
constexpr int kRecoveryPauseMs = 2000;
constexpr int kRecoveryLongestMs = 30000;
// How long after a change the copy is taken, sinceFirst ms after the first change it lacks.
int RecoveryCopyDelay(qint64 sinceFirst);
// False when record is no recovery record.
bool SplitRecoveryRecord(const StringList &record, AnsiString *kind, AnsiString *name,
    AnsiString *kept, StringList *message);
// The keys of the recovery copies a start offers back, oldest first. A copy whose text the mail
// queue holds as it stands (queued, and killed before the copy's removal was written) is dropped
// here rather than offered a second time.
StringList RecoveryCopiesToOffer(TVNDB *db);
// What the user is told when count messages came back.
AnsiString RecoveredMessagesText(int count);
// The size a new window takes on a screen whose free area is available: 960 by 600, or less
// where the screen leaves less room (a scaled display).
QSize ComposeWindowSize(const QRect &available);

// ---- the window -----------------------------------------------------------------------------

class TComposeWin : public QMainWindow, public TComposeHost
{
    Q_OBJECT
public:
    // The first constructor: no message and no start-up action.
    explicit TComposeWin(QWidget *owner);
    // The second: lines shown as a modified new message, or (none) the start-up action on Timer1.
    TComposeWin(QWidget *owner, StringList *lines);
    ~TComposeWin() override;

    // ---- TComposeHost
    QWidget *HostWindow() override { return this; }
    StringList EditorLines() const override;
    QString EditorText() const override;
    void SetEditorLines(const StringList &lines) override;
    void ClearAfterQueue() override;
    bool ExpertMode() const override { return m_expertMode; }
    bool PreviewSend() const override { return m_previewSend; }
    bool IsPGP(const StringList &lines) const override;
    AnsiString PgpBtnValue() const override;
    void AddPgpBtnHeader(StringList *lines) const override;
    void SetStatusText(const AnsiString &text) override;
    void TapQueues() override;
    bool OpenProblemQueue() override { return OpenQueue("problems"); }
    void NextMessage() override;
    void FreezeInput(bool frozen) override;

    TComposeSender &Sender() { return m_sender; }

    // ---- the recovery copy of the editor's unsaved text
    // Puts the copy into the database as the editor stands (or removes it when nothing is left
    // unsaved); the write-behind takes it to the disk.
    void KeepRecoveryCopy() override;
    // Removes it: the user queued, sent, saved or discarded the text.
    void DropRecoveryCopy() override;
    AnsiString RecoveryKey() const { return m_recoveryKey; }
    // Runs while the editor holds changes its copy lacks; its timeout takes the copy.
    const QTimer *RecoveryTimer() const { return m_recoveryTimer; }
    // Shows the copy under key (from an earlier run) as unsaved text; the window keeps it under
    // that key from now on. False when the record holds no message.
    bool LoadRecoveryCopy(const AnsiString &key);
    // The user's own text of a queued message into the editor, then out of both queues; the
    // recovery copy holds it before it leaves them.
    bool TakeOutOfQueue(const AnsiString &queue, const AnsiString &key);

    // ---- fields (read by tests and the other units)
    StringList UserText;
    bool EncryptAsLoaded = false;
    bool SignAsLoaded = false;
    bool NewMessageAtStart = true;
    AnsiString CaptionBase;
    AnsiString PlacementStamp;
    AnsiString SourceKind = "default";
    AnsiString SourceName = "new message";
    AnsiString ProxyName = "none";
    AnsiString MessageRef() const { return m_messageRef; }
    void SetMessageRef(const AnsiString &ref);

    // ---- life cycle and settings
    void LoadSettings(bool first);
    // A window opened before the database: its start-up action, when its time comes, waits
    // for DatabaseOpened.
    void WaitForDatabase();
    // What it takes from the database (the proxies, the queues) is filled in now, and its
    // start-up action runs when its time has come (at once when it came meanwhile).
    void DatabaseOpened();
    // A message loaded before the start-up action ran takes its place: the action never runs.
    void CancelStartupAction();
    void SetExpertMode(bool expert);
    void LayoutToolbar(bool expert);
    void SetCaption(const AnsiString &kind, const AnsiString &name);
    // The caption as the user sees it ("*" when modified).
    AnsiString Caption() const;
    void UpdateEditButtons();
    void Timer1Timer();
    // The placement as its stamp: left, top, width, height in decimal, no separator.
    AnsiString PlacementText() const;

    // ---- window messages
    void ShowStatusText(const AnsiString &text);
    void ReloadSettings();
    void TakeBackProblemQueue();
    void TakeBackMailQueue();
    void DefaultKeyChanged();
    void ResetOrClose(bool modified, int lparam);

    // ---- loading, saving, disposal
    // The one way a whole message goes into the editor: through the editor's door
    // (AdmitToEditor, what and kept name the text and where it stays when refused), then with
    // the state of its PGP buttons and the caret after its headers. typed, when given, is shown
    // instead of the lines (the text as the user typed it). Refused leaves the window as it was.
    EditorEntry LoadMessage(StringList lines, const QString &what, const QString &kept,
        const QString &typed = QString());
    void LoadDefaultNewMessage();
    void ResetToNewMessage() { LoadDefaultNewMessage(); }
    void LoadTemplate(const AnsiString &name);
    void LoadDraft(const AnsiString &name);
    bool IsModified() const;
    // The editor's own modified mark (text changes and button presses).
    bool EditorModified() const;
    void SetEditorModified(bool on);
    void ShowModifiedMark(bool modified);
    void PGPBtnClick();
    bool DisposeCurrentMessage();
    bool Save();
    bool SaveAsDraftPrompt();
    bool SaveAsTemplatePrompt();
    bool SaveDraft(const AnsiString &name);
    bool SaveTemplate(const AnsiString &name, bool confirm);
    bool SaveAsDefaultMessage();
    bool SaveAsDefaultArticle();
    // Loads a message built elsewhere as an unmodified new message.
    bool LoadAsNewMessage(StringList &lines, bool modified, const QString &what,
        const QString &kept);
    bool OpenReply(const AnsiString *text);
    bool OpenNym(const AnsiString &text);

    void FileNewClick();
    void FileOpenTemplateClick();
    void FileOpenDraftClick();
    void FileSaveClick();
    void FileSaveasClick();
    void FileSaveAsTemplateClick();
    void FileSaveasnewmessageClick();
    void FileSaveasnewUSENETarticle1Click();
    void FollowUp1Click();
    void Reply1Click();

    // ---- Send and Queue (the pipeline in TComposeSender)
    void FileSendClick();
    void FileQueuemessageClick();
    void FileSendqueuedmailClick();
    void FilePreviewClick();

    // ---- queues, mailboxes, database
    bool OpenQueue(const AnsiString &queue);
    bool OpenMailboxMessage(const AnsiString &mailbox, const AnsiString &key);
    void MailQueueBtnClick();
    void ProbQueueBtnClick();
    void MessagequeueClick();
    void ProblemqueueClick();
    void MailQueueBtnMouseEnter();
    void ProbQueueBtnMouseEnter();
    void MailboxMenuClick();
    void MailboxItemClick(QAction *item);
    void OutboxBtnClick();
    bool FileSavedatabaseClick();
    void FilePackdatabaseClick();
    void FileSecuremodeClick();

    // ---- menus and editing
    void EditItemClick(int tag);
    void EditBtnClick(int tag);
    void Pastequoted1Click();
    void EditMenuClick();
    void PopupMenuPopup();
    void FileMenuClick();
    void FileOpenClick();
    void ViewMenuClick();
    void ToolsMenuClick();
    void HelpMenuClick();
    void PopupSaveMenuPopup();
    void SaveMenuBtnClick();
    void ToolsExpertmodeClick();
    void FileNewwindowClick();
    void FileUninstallprogramClick();
    void FileExitClick();

    // ---- tools and launchers
    void ViewmixcfgClick(QAction *item);
    void ViewmixtlsClick();
    void HelpReleasenotesClick();
    void HelpHistoryClick();
    void FileOpenVNdatadirClick();
    void FileOpenVNdirClick();
    void Commandprompt1Click();
    void ToolsPGPkeyringClick();
    void ToolsAltAAMItemClick();
    void Knownproblems1Click();
    void Updatepage1Click();
    // Adds path to the message; false (with a box) when the path is refused.
    bool AttachFile(const AnsiString &path);
    void ToolsAttachfileClick();
    void Find1Click();
    // One forward search from the end of the selection; false (with a box) when not found.
    bool FindNext(const QString &text, bool matchCase, bool wholeWord);
    void Print1Click();
    void ProxyBoxSelect();
    void ProxyBoxDropDown();
    void ProxyBoxCloseUp();
    void ToolsProxiesClick();
    void ToolsOptionsClick();
    void ViewSMTPlogClick();
    void ToolsAddressbookClick();
    void ToolsSelectrecipientsClick();
    void ToolsUpdateStatsClick();
    void ToolsUpdateAllpingerstxtClick();
    void ToolsRemailercapsClick();
    void ToolsSMTPhostsClick();
    void ToolsBarredremailersClick();
    void ToolsEmailheadersClick();
    void ToolsDecoderClick();
    void Topics1Click();
    void About1Click();

    // Runs a user command unless one is running already (a wait or a modal dialog of a command
    // lets the loop run, and with it the menus). A close asked for meanwhile happens after it.
    void RunUserCommand(const std::function<void()> &command);
    bool CommandRunning() const { return m_commandDepth > 0; }

    // ---- components (names as the form gives them)
    QPlainTextEdit *Editor = nullptr;
    QWidget *ToolBar = nullptr;
    QLabel *StatusPanel0 = nullptr;
    QLabel *StatusPanel1 = nullptr;
    QTimer *Timer1 = nullptr;
    QComboBox *ProxyBox = nullptr;
    QLabel *Label1 = nullptr;

    QToolButton *SendBtn = nullptr, *QueueBtn = nullptr, *RemailerBtn = nullptr,
                *SaveBtn = nullptr, *SaveMenuBtn = nullptr, *NewBtn = nullptr, *OpenBtn = nullptr,
                *DraftBtn = nullptr, *CutBtn = nullptr, *CopyBtn = nullptr, *PasteBtn = nullptr,
                *MailQueueBtn = nullptr, *ProbQueueBtn = nullptr, *OutboxBtn = nullptr,
                *EncryptBtn = nullptr, *SignBtn = nullptr, *AddressBtn = nullptr,
                *PrintBtn = nullptr, *DeleteBtn = nullptr;
    QFrame *Bevel1 = nullptr, *Bevel2 = nullptr, *Bevel3 = nullptr, *Bevel4 = nullptr,
           *Bevel5 = nullptr, *Bevel6 = nullptr, *Bevel7 = nullptr, *Bevel8 = nullptr,
           *Bevel10 = nullptr, *Bevel12 = nullptr, *Bevel13 = nullptr;

    QMenu *FileMenu = nullptr, *EditMenu = nullptr, *ViewMenu = nullptr, *ToolsMenu = nullptr,
          *MailboxMenu = nullptr, *ClipboardMenu = nullptr, *HelpMenu = nullptr,
          *FileOpenMenu = nullptr, *ToolsProxyMenu = nullptr, *PopupMenu = nullptr,
          *PopupSaveMenu = nullptr;
    QAction *FileSend = nullptr, *FileQueuemessage = nullptr, *FileSendqueuedmail = nullptr,
            *FilePreview = nullptr, *FileNewwindow = nullptr, *FileNew = nullptr,
            *FileOpen = nullptr, *FileOpenTemplate = nullptr, *FileOpenDraft = nullptr,
            *FileOpenVNdatadir = nullptr, *FileOpenVNdir = nullptr, *Commandprompt1 = nullptr,
            *FileSave = nullptr, *FileSaveas = nullptr, *FileSaveAsTemplate = nullptr,
            *FileSaveasnewmessage = nullptr, *FileSavedatabase = nullptr,
            *FilePackdatabase = nullptr, *FileUninstallprogram = nullptr,
            *FileSecuremode = nullptr, *FileExit = nullptr, *N13 = nullptr;
    QAction *EditUndo = nullptr, *EditCut = nullptr, *EditCopy = nullptr, *EditPaste = nullptr,
            *EditDelete = nullptr, *EditSelectAll = nullptr, *EditWordwrap = nullptr,
            *Pastequoted1 = nullptr;
    QAction *ViewSMTPlog = nullptr, *Viewmixcfg = nullptr, *Viewerrlog = nullptr,
            *Viewmlisttxt = nullptr, *Viewpubringmix = nullptr, *Viewrlisttxt = nullptr,
            *Viewpubringasc = nullptr, *Viewallpingerstxt = nullptr, *Viewmixtls = nullptr;
    QAction *ToolsOutbox = nullptr, *ToolsAddressbook = nullptr,
            *ToolsSelectrecipients = nullptr, *ToolsUpdateStats = nullptr,
            *ToolsUpdateAllpingerstxt = nullptr, *ToolsRemailercaps = nullptr,
            *ToolsPGPkeyring = nullptr, *ToolsAltAAMItem = nullptr, *ToolsSMTPhosts = nullptr,
            *ToolsProxies = nullptr, *ToolsBarredremailers = nullptr,
            *ToolsEmailheaders = nullptr, *ToolsDecoder = nullptr, *ToolsAttachfile = nullptr,
            *ToolsOptions = nullptr, *ToolsExpertmode = nullptr, *HTTP1 = nullptr,
            *SMTP1 = nullptr;
    QAction *Messagequeue = nullptr, *Problemqueue = nullptr, *Mailboxoutbox = nullptr;
    QAction *FollowUp1 = nullptr, *Reply1 = nullptr;
    QAction *Topics1 = nullptr, *HelpHistory = nullptr, *HelpReleasenotes = nullptr,
            *Knownproblems1 = nullptr, *Updatepage1 = nullptr, *About1 = nullptr;
    QAction *PopupUndo = nullptr, *PopupCut = nullptr, *PopupCopy = nullptr,
            *PopupPaste = nullptr, *PopupDelete = nullptr, *PopupSelectAll = nullptr,
            *PopupSep = nullptr, *PopupSave = nullptr, *PopupSaveas = nullptr,
            *PopupSaveAsTemplate = nullptr, *PopupSaveasnewmessage = nullptr,
            *PopupPgpNow = nullptr, *PopupFinalNow = nullptr;
    QAction *PopupSaveMenuSave = nullptr, *PopupSaveMenuSaveas = nullptr,
            *PopupSaveMenuTemplate = nullptr, *PopupSaveMenuNewMessage = nullptr;
    // The second main menu's commands (the window never shows that menu).
    QAction *Find1 = nullptr, *Print1 = nullptr, *FileSaveasnewUSENETarticle1 = nullptr;

protected:
    void closeEvent(QCloseEvent *e) override;
    bool event(QEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;

private:
    void buildForm();
    void buildMenus();
    void buildToolbar();
    void buildPopupMenus();
    void wireCommands();
    void EditorSelectionChange();
    bool FormCloseQuery();
    void takeBack(const AnsiString &queue);
    void afterLoad(const AnsiString &kind, const AnsiString &name, bool modified);
    bool loadStored(const AnsiString &what, const AnsiString &name, bool ok, StringList &lines);
    bool replaceEditorText(const QString &text);
    void setButtonsAsLoaded();
    void placeProxyBox();
    bool storeFailed(const AnsiString &what);
    bool ReadOriginal(const AnsiString &key, StringList &lines);
    void recoveryTextChanged();
    // Before a message that may have been delivered goes again: true to go on.
    bool confirmSendAgain();
    // Stores the editor's text (with the button state under header) through write; on success
    // the window shows it as kind/name, unmodified.
    bool storeEditor(const AnsiString &what, const std::function<bool(const StringList &)> &write,
                     const AnsiString &header, bool reload, unsigned waitMs, const AnsiString &kind,
                     const AnsiString &name);

    TComposeSender m_sender;
    bool m_expertMode = true;
    bool m_previewSend = false;
    bool m_firstShown = false;
    int m_commandDepth = 0;
    bool m_deleteAfterCommand = false; // a deletion that came while a command ran
    void leaveCommand();
    // Opened without a message: the start-up action has yet to run. It waits for the database
    // (a window opened before it) and for a command that runs when its time comes (due).
    bool m_startupActionPending = false;
    bool m_waitsForDatabase = false;
    bool m_startupActionDue = false;
    void setSendCommandsEnabled(bool on);
    bool m_closeAfterCommand = false;
    bool m_closing = false;
    // The close was accepted: the text was saved, queued or discarded, and no copy of it is kept.
    bool m_closed = false;
    AnsiString m_messageRef;
    QList<QWidget *> m_toolbarOrder;
    AnsiString m_recoveryKey;
    QTimer *m_recoveryTimer = nullptr;
    // Since the first change the copy lacks (while the timer runs).
    QElapsedTimer m_unsavedSince;
    // Keys typed into the editor while Send or Queue holds it, handed on when it is let go.
    bool m_inputFrozen = false;
    void handOnHeldKeys();
    std::vector<std::unique_ptr<QKeyEvent>> m_heldKeys;
};

// Entry points for the hidden main form (assigned to its hooks by the program's main).
namespace composewins {
// A window with the first constructor, placed and listed, shown; no start-up action.
QWidget *OpenComposeWindow(QWidget *owner);
// A window with the second constructor; msgRef names the stored message it shows.
QWidget *OpenComposeWindowWithMessage(QWidget *owner, StringList *lines, const AnsiString &msgRef);
// At start-up, before the database is open: a window with the second constructor and no lines
// whose start-up action waits for DatabaseOpened. underPrompt: opened while the user answers a
// prompt, which keeps the keyboard and stays whole on screen above it.
QWidget *OpenComposeWindowBeforeDatabase(QWidget *owner, bool underPrompt);
// The database is open: the window opened before it goes on (TComposeWin::DatabaseOpened).
void DatabaseOpened(QWidget *window);
// At start-up: a compose window for each recovery copy an earlier run left, and one box that
// says so; the number of messages brought back. The first goes into first (the window opened
// before the database) when one is given: the keys typed into it meanwhile go into that message.
int OpenRecoveredMessages(QWidget *owner, QWidget *first = nullptr);
// Before the program ends: every window's unsaved text into the database (no question asked).
void KeepRecoveryCopies();
// A nym-server configuration message built from text, loaded into window; false when none was.
bool OpenNymMessage(QWidget *window, const AnsiString &text);
// A reply built from text (the clipboard when none); when none was built, a new message.
bool OpenReplyFromClipboard(QWidget *window, const AnsiString *text);
} // namespace composewins
