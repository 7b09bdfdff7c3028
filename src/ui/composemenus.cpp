// The compose window's main menu, toolbar, editor context menu and save drop-down, the editing
// commands, the rules that show and enable items when a menu opens, and the two user modes.

#include "ui/composewins.h"
#include "ui/composeeditor.h"

#include "platform/ui/messagebox.h"
#include "remailer/mixmaster.h"
#include "shell/global.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "shell/settings.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QFileInfo>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QToolButton>

#include <functional>
#include <utility>

namespace {

// An empty path counts as absent before the file system is asked. QFileInfo::exists makes no
// difference between a file and a directory, so either one under that name counts as there.
bool fileThere(const AnsiString &path)
{
    return !path.isEmpty() && QFileInfo::exists(ToPath(path));
}

// Adds one command to a menu. The menu becomes the parent of the action and deletes it with
// itself, so the pointer handed back must not be deleted by its holder. The '&' in a caption marks
// the access key. An empty key leaves the action without a shortcut, which is how most callers use
// it.
QAction *item(QMenu *menu, const char *name, const char *caption, const QKeySequence &key = {})
{
    QAction *a = menu->addAction(ToQString(caption));
    a->setObjectName(QString::fromLatin1(name));
    if (!key.isEmpty())
        a->setShortcut(key);
    return a;
}

// The action is handed back so that a separator can be hidden together with the group it divides,
// as happens with N13 and PopupSep. Separators that stay put need no name.
QAction *separator(QMenu *menu, const char *name = nullptr)
{
    QAction *a = menu->addSeparator();
    if (name)
        a->setObjectName(QString::fromLatin1(name));
    return a;
}

// A hint " Short | Long part " as tooltip and status-bar text.
void setHint(QWidget *w, const AnsiString &hint)
{
    // Splits at the first bar and trims both halves, so " Drafts |Open message draft... " gives
    // the tooltip "Drafts" and the status text "Open message draft...". A hint without a bar
    // leaves indexOf at -1, and the whole text then serves as both.
    const int bar = hint.indexOf('|');
    const AnsiString shortPart = bar < 0 ? hint : hint.left(bar);
    const AnsiString longPart = bar < 0 ? hint : hint.mid(bar + 1);
    w->setToolTip(ToQString(Trim(shortPart)));
    w->setStatusTip(ToQString(Trim(longPart)));
}

// The proxy box tells when its list drops down and closes up.
class TProxyBox : public QComboBox
{
public:
    // Both callbacks must be set: they are called without a test, and calling an empty
    // std::function throws.
    TProxyBox(QWidget *parent, std::function<void()> dropDown, std::function<void()> closeUp)
        : QComboBox(parent), m_dropDown(std::move(dropDown)), m_closeUp(std::move(closeUp))
    {
    }
    void showPopup() override
    {
        // The callback runs before the base class opens the list, so entries it changes are
        // already in place when the popup is measured and drawn.
        m_dropDown();
        m_open = true;
        QComboBox::showPopup();
    }
    // Hiding the box hides its list as well, the window's destruction included (the window is
    // gone by then): only a list that was dropped down is said to close up.
    void hidePopup() override
    {
        QComboBox::hidePopup();
        // std::exchange reads the flag and clears it before the callback runs. A second hidePopup,
        // or one set off from inside the callback, therefore finds false and reports nothing.
        if (std::exchange(m_open, false))
            m_closeUp();
    }

private:
    std::function<void()> m_dropDown;
    std::function<void()> m_closeUp;
    bool m_open = false;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Building

void TComposeWin::buildToolbar()
{
    // Creates the toolbar's controls but gives them no position. No Qt layout is involved:
    // LayoutToolbar sets every geometry by hand and must run before the bar looks right, and again
    // whenever the set of controls to show changes.
    ToolBar = new QWidget(this);
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    // The pointer is taken by reference because the helper fills in the window's own member. The
    // object name repeats the member name, so a control can be found by it.
    auto button = [this](QToolButton *&b, const char *name, const char *caption, const char *hint) {
        b = new QToolButton(ToolBar);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(ToQString(caption));
        b->setAutoRaise(true);
        // A click must not take the keyboard focus out of the editor: the user goes on typing
        // where the caret was after pressing Encrypt or Cut.
        b->setFocusPolicy(Qt::NoFocus);
        setHint(b, hint);
    };
    auto bevel = [this](QFrame *&f, const char *name) {
        f = new QFrame(ToolBar);
        f->setObjectName(QString::fromLatin1(name));
        f->setFrameShape(QFrame::VLine);
        f->setFrameShadow(QFrame::Sunken);
        // LayoutToolbar counts a bevel as 4 pixels wide as well; change both together.
        f->setFixedWidth(4);
    };
    button(SendBtn, "SendBtn", " Send ", " Send | Queue message and send all ");
    button(QueueBtn, "QueueBtn", "Queue", " Queue | Queue message  for sending later ");
    button(RemailerBtn, "RemailerBtn", "Stats", " Stats manager | Remailer statistics and keys manager... ");
    button(SaveBtn, "SaveBtn", "Save", " Save | Save message ");
    button(SaveMenuBtn, "SaveMenuBtn", "", " Save | Save message ");
    SaveMenuBtn->setArrowType(Qt::DownArrow);
    button(NewBtn, "NewBtn", "New", " New | New message  ");
    button(OpenBtn, "OpenBtn", "Templates", "Templates | Open message template... ");
    button(DraftBtn, "DraftBtn", "Drafts", " Drafts |Open message draft... ");
    button(CutBtn, "CutBtn", "Cut", " Cut | Cut selected text to clipboard ");
    button(CopyBtn, "CopyBtn", "Copy", " Copy | Copy selected text to clipboard ");
    button(PasteBtn, "PasteBtn", "Paste", " Paste | Paste text from clipboard ");
    button(MailQueueBtn, "MailQueueBtn", "Mail", " Mail queue | Open mail queue ");
    button(ProbQueueBtn, "ProbQueueBtn", "Problems", " Problem queue | Open problem queue ");
    button(OutboxBtn, "OutboxBtn", "Outbox", " Outbox  | Open outbox  ");
    button(EncryptBtn, "EncryptBtn", "Encrypt", " Encrypt | PGP encrypt message ");
    button(SignBtn, "SignBtn", "Sign", " Sign | PGP sign message ");
    button(AddressBtn, "AddressBtn", "Recipients", " Recipients | Select message recipients from address book ");
    button(PrintBtn, "PrintBtn", "Print", " Print | Print message ");
    button(DeleteBtn, "DeleteBtn", "Delete", " Delete | Delete message ");
    // The pressed state of these two buttons is the message's own sign and encrypt choice.
    // PgpBtnValue reads it when a message is stored, and LoadMessage sets it from the stored
    // header.
    EncryptBtn->setCheckable(true);
    SignBtn->setCheckable(true);
    PrintBtn->hide();
    // The table holds the addresses of the members so that the loop can fill them. A new bevel
    // needs an entry here and a place in LayoutToolbar's order, otherwise the layout hides it.
    const std::pair<QFrame **, const char *> bevels[] = {
        {&Bevel1, "Bevel1"}, {&Bevel2, "Bevel2"}, {&Bevel3, "Bevel3"}, {&Bevel4, "Bevel4"},
        {&Bevel5, "Bevel5"}, {&Bevel6, "Bevel6"}, {&Bevel7, "Bevel7"}, {&Bevel8, "Bevel8"},
        {&Bevel10, "Bevel10"}, {&Bevel12, "Bevel12"}, {&Bevel13, "Bevel13"}};
    for (const auto &[f, name] : bevels)
        bevel(*f, name);
    Label1 = new QLabel(QStringLiteral("Proxy"), ToolBar);
    Label1->setObjectName(QStringLiteral("Label1"));
    ProxyBox = new TProxyBox(ToolBar, [this] { ProxyBoxDropDown(); }, [this] { ProxyBoxCloseUp(); });
    ProxyBox->setObjectName(QStringLiteral("ProxyBox"));
    // The size hint follows the longest entry, with room for at least 8 characters. LayoutToolbar
    // reserves that width at the right end of the first row, so longer proxy names leave less room
    // there for buttons.
    ProxyBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    ProxyBox->setMinimumContentsLength(8);
}

// Creates the main menu's actions without connecting them; wireCommands does that later. Which of
// them show is settled by SetExpertMode and by the handlers that run as a menu opens, so the state
// set here is just a starting point.
void TComposeWin::buildMenus()
{
    QMenuBar *bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu"));

    FileMenu = bar->addMenu(QStringLiteral("&File"));
    FileMenu->setObjectName(QStringLiteral("FileMenu"));
    // Ctrl+S sends the message in this window. Saving is on Alt+S, further down.
    FileSend = item(FileMenu, "FileSend", "S&end", QKeySequence(Qt::CTRL | Qt::Key_S));
    FileQueuemessage = item(FileMenu, "FileQueuemessage", "&Queue message", QKeySequence(Qt::CTRL | Qt::Key_Q));
    FileSendqueuedmail = item(FileMenu, "FileSendqueuedmail", "Send queued &mail", QKeySequence(Qt::CTRL | Qt::Key_M));
    FilePreview = item(FileMenu, "FilePreview", "&Preview send");
    FilePreview->setCheckable(true);
    separator(FileMenu);
    FileNewwindow = item(FileMenu, "FileNewwindow", "New w&indow");
    FileNew = item(FileMenu, "FileNew", "&New message", QKeySequence(Qt::CTRL | Qt::Key_N));
    FileOpenMenu = FileMenu->addMenu(QStringLiteral("&Open"));
    FileOpenMenu->setObjectName(QStringLiteral("FileOpenMenu"));
    // A submenu is shown and hidden through its menu action. Keeping it as FileOpen lets
    // SetExpertMode take the whole Open submenu away, with the entries for drafts and directories
    // in it.
    FileOpen = FileOpenMenu->menuAction();
    FileOpen->setObjectName(QStringLiteral("FileOpen"));
    FileOpenTemplate = item(FileOpenMenu, "FileOpenTemplate", "&Template...");
    FileOpenDraft = item(FileOpenMenu, "FileOpenDraft", "&Draft...");
    separator(FileOpenMenu);
    FileOpenVNdatadir = item(FileOpenMenu, "FileOpenVNdatadir", "Veltane d&ata directory");
    FileOpenVNdir = item(FileOpenMenu, "FileOpenVNdir", "&Veltane directory");
    Commandprompt1 = item(FileOpenMenu, "Commandprompt1", "&Command prompt");
    separator(FileMenu);
    FileSave = item(FileMenu, "FileSave", "&Save", QKeySequence(Qt::ALT | Qt::Key_S));
    FileSaveas = item(FileMenu, "FileSaveas", "Save &as...");
    FileSaveAsTemplate = item(FileMenu, "FileSaveAsTemplate", "Save as &Template...");
    FileSaveasnewmessage = item(FileMenu, "FileSaveasnewmessage", "Save as Ne&w Message");
    // This separator has a name because SetExpertMode hides it along with the database commands
    // below it.
    N13 = separator(FileMenu, "N13");
    FileSavedatabase = item(FileMenu, "FileSavedatabase", "Save &database");
    FilePackdatabase = item(FileMenu, "FilePackdatabase", "Pac&k database...");
    FileSecuremode = item(FileMenu, "FileSecuremode", "Se&cure mode...");
    FileSecuremode->setCheckable(true);
    separator(FileMenu);
    FileUninstallprogram = item(FileMenu, "FileUninstallprogram", "&Uninstall program...");
    separator(FileMenu);
    FileExit = item(FileMenu, "FileExit", "E&xit");

    EditMenu = bar->addMenu(QStringLiteral("&Edit"));
    EditMenu->setObjectName(QStringLiteral("EditMenu"));
    EditUndo = item(EditMenu, "EditUndo", "&Undo", QKeySequence(Qt::CTRL | Qt::Key_Z));
    separator(EditMenu);
    EditCut = item(EditMenu, "EditCut", "Cu&t", QKeySequence(Qt::CTRL | Qt::Key_X));
    EditCopy = item(EditMenu, "EditCopy", "&Copy", QKeySequence(Qt::CTRL | Qt::Key_C));
    EditPaste = item(EditMenu, "EditPaste", "&Paste", QKeySequence(Qt::CTRL | Qt::Key_V));
    Pastequoted1 = item(EditMenu, "Pastequoted1", "Paste &quoted");
    EditDelete = item(EditMenu, "EditDelete", "&Delete", QKeySequence(Qt::CTRL | Qt::Key_Delete));
    separator(EditMenu);
    EditSelectAll = item(EditMenu, "EditSelectAll", "Select &All", QKeySequence(Qt::CTRL | Qt::Key_A));
    separator(EditMenu);
    EditWordwrap = item(EditMenu, "EditWordwrap", "&Word wrap");
    EditWordwrap->setCheckable(true);

    ViewMenu = bar->addMenu(QStringLiteral("&View"));
    ViewMenu->setObjectName(QStringLiteral("ViewMenu"));
    ViewSMTPlog = item(ViewMenu, "ViewSMTPlog", "&SMTP log");
    separator(ViewMenu);
    Viewmixcfg = item(ViewMenu, "Viewmixcfg", "mix.&cfg");
    Viewerrlog = item(ViewMenu, "Viewerrlog", "mix &errlog");
    Viewmlisttxt = item(ViewMenu, "Viewmlisttxt", "&mlist.txt");
    Viewpubringmix = item(ViewMenu, "Viewpubringmix", "&pubring.mix");
    Viewrlisttxt = item(ViewMenu, "Viewrlisttxt", "&rlist.txt");
    Viewpubringasc = item(ViewMenu, "Viewpubringasc", "pubring.&asc");
    Viewallpingerstxt = item(ViewMenu, "Viewallpingerstxt", "a&llpingers.txt");
    Viewmixtls = item(ViewMenu, "Viewmixtls", "mix.&tls");
    // The order of this list sets the numbers: mix.cfg gets 1, the error log 2, and so on up to 7
    // for allpingers.txt. All seven share one handler, which is given the action, so inserting an
    // entry in the middle renumbers those after it. Viewmixtls has a handler of its own and no
    // number.
    int tag = 1;
    for (QAction *a : {Viewmixcfg, Viewerrlog, Viewmlisttxt, Viewpubringmix, Viewrlisttxt,
                       Viewpubringasc, Viewallpingerstxt})
        a->setData(tag++);

    ToolsMenu = bar->addMenu(QStringLiteral("&Tools"));
    ToolsMenu->setObjectName(QStringLiteral("ToolsMenu"));
    ToolsOutbox = item(ToolsMenu, "ToolsOutbox", "ou&tbox");
    ToolsAddressbook = item(ToolsMenu, "ToolsAddressbook", "Address &book");
    ToolsSelectrecipients = item(ToolsMenu, "ToolsSelectrecipients", "Se&lect recipients...");
    separator(ToolsMenu);
    ToolsUpdateStats = item(ToolsMenu, "ToolsUpdateStats", "&Stats manager");
    ToolsUpdateAllpingerstxt = item(ToolsMenu, "ToolsUpdateAllpingerstxt", "&Allpingers manager");
    ToolsRemailercaps = item(ToolsMenu, "ToolsRemailercaps", "&Remailer caps");
    ToolsPGPkeyring = item(ToolsMenu, "ToolsPGPkeyring", "PGP &keyring");
    ToolsAltAAMItem = item(ToolsMenu, "ToolsAltAAMItem", "alt.a&nonymous.messages");
    separator(ToolsMenu);
    ToolsSMTPhosts = item(ToolsMenu, "ToolsSMTPhosts", "SMTP &hosts");
    ToolsProxies = item(ToolsMenu, "ToolsProxies", "&Proxies");
    ToolsProxyMenu = ToolsMenu->addMenu(QStringLiteral("Prox&y"));
    ToolsProxyMenu->setObjectName(QStringLiteral("ToolsProxyMenu"));
    ToolsProxyMenu->menuAction()->setVisible(false);
    HTTP1 = item(ToolsProxyMenu, "HTTP1", "&HTTP");
    SMTP1 = item(ToolsProxyMenu, "SMTP1", "&SMTP");
    ToolsBarredremailers = item(ToolsMenu, "ToolsBarredremailers", "Barre&d remailers...");
    ToolsEmailheaders = item(ToolsMenu, "ToolsEmailheaders", "&Email headers...");
    ToolsDecoder = item(ToolsMenu, "ToolsDecoder", "&MIME Decoder");
    ToolsAttachfile = item(ToolsMenu, "ToolsAttachfile", "Attach &file...");
    separator(ToolsMenu);
    ToolsExpertmode = item(ToolsMenu, "ToolsExpertmode", "E&xpert mode");
    ToolsExpertmode->setCheckable(true);
    ToolsExpertmode->setVisible(false);
    ToolsOptions = item(ToolsMenu, "ToolsOptions", "&Options...");

    MailboxMenu = bar->addMenu(QStringLiteral("&Mailbox"));
    MailboxMenu->setObjectName(QStringLiteral("MailboxMenu"));
    Messagequeue = item(MailboxMenu, "Messagequeue", "&Mail queue  ");
    Problemqueue = item(MailboxMenu, "Problemqueue", "&Problem queue  ");
    separator(MailboxMenu);
    Mailboxoutbox = item(MailboxMenu, "Mailboxoutbox", "&outbox");
    separator(MailboxMenu);

    ClipboardMenu = bar->addMenu(QStringLiteral("&Clipboard"));
    ClipboardMenu->setObjectName(QStringLiteral("ClipboardMenu"));
    FollowUp1 = item(ClipboardMenu, "FollowUp1", "&Follow-up...");
    Reply1 = item(ClipboardMenu, "Reply1", "&Reply...");

    HelpMenu = bar->addMenu(QStringLiteral("&Help"));
    HelpMenu->setObjectName(QStringLiteral("HelpMenu"));
    Topics1 = item(HelpMenu, "Topics1", "&Topics");
    separator(HelpMenu);
    HelpHistory = item(HelpMenu, "HelpHistory", "&History");
    HelpReleasenotes = item(HelpMenu, "HelpReleasenotes", "&Release notes");
    Knownproblems1 = item(HelpMenu, "Knownproblems1", "&Known problems");
    Updatepage1 = item(HelpMenu, "Updatepage1", "&Update page");
    separator(HelpMenu);
    About1 = item(HelpMenu, "About1", "&About...");

    // The second main menu is never shown; its commands stay reachable for the code.
    Find1 = new QAction(QStringLiteral("&Find..."), this);
    Find1->setObjectName(QStringLiteral("Find1"));
    Print1 = new QAction(QStringLiteral("&Print..."), this);
    Print1->setObjectName(QStringLiteral("Print1"));
    FileSaveasnewUSENETarticle1 = new QAction(QStringLiteral("Save as new &USENET article"), this);
    FileSaveasnewUSENETarticle1->setObjectName(QStringLiteral("FileSaveasnewUSENETarticle1"));
}

// The entries here are separate actions from those in the main menu, although they run the same
// handlers. That way each menu can enable or hide its own copy as it opens without touching the
// other.
void TComposeWin::buildPopupMenus()
{
    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName(QStringLiteral("PopupMenu"));
    PopupUndo = item(PopupMenu, "PopupUndo", "&Undo");
    // The numbers 1 to 6 are the cases of EditItemClick: undo, cut, copy, paste, delete, select
    // all. They are not the numbers EditBtnClick uses, where copy is 2 and paste is 3.
    PopupUndo->setData(1);
    separator(PopupMenu);
    PopupCut = item(PopupMenu, "PopupCut", "Cu&t");
    PopupCut->setData(2);
    PopupCopy = item(PopupMenu, "PopupCopy", "&Copy");
    PopupCopy->setData(3);
    PopupPaste = item(PopupMenu, "PopupPaste", "&Paste");
    PopupPaste->setData(4);
    PopupDelete = item(PopupMenu, "PopupDelete", "&Delete");
    PopupDelete->setData(5);
    separator(PopupMenu);
    PopupSelectAll = item(PopupMenu, "PopupSelectAll", "Select &All");
    PopupSelectAll->setData(6);
    PopupSep = separator(PopupMenu, "PopupSep");
    PopupSave = item(PopupMenu, "PopupSave", "&Save");
    PopupSaveas = item(PopupMenu, "PopupSaveas", "Sa&ve as...");
    PopupSaveAsTemplate = item(PopupMenu, "PopupSaveAsTemplate", "Save as Te&mplate...");
    PopupSaveasnewmessage = item(PopupMenu, "PopupSaveasnewmessage", "Save as Ne&w Message");
    PopupPgpNow = item(PopupMenu, "PopupPgpNow", "Do P&GP operation now...");
    PopupFinalNow = item(PopupMenu, "PopupFinalNow", "Do &final format now...");
    PopupPgpNow->setVisible(false);
    PopupFinalNow->setVisible(false);
    connect(PopupMenu, &QMenu::aboutToShow, this, &TComposeWin::PopupMenuPopup);

    PopupSaveMenu = new QMenu(this);
    PopupSaveMenu->setObjectName(QStringLiteral("PopupSaveMenu"));
    PopupSaveMenuSave = item(PopupSaveMenu, "PopupSaveMenuSave", "&Save");
    PopupSaveMenuSave->setVisible(false);
    PopupSaveMenuSaveas = item(PopupSaveMenu, "PopupSaveMenuSaveas", "Save &as...");
    PopupSaveMenuTemplate = item(PopupSaveMenu, "PopupSaveMenuTemplate", "Save as &Template...");
    PopupSaveMenuNewMessage = item(PopupSaveMenu, "PopupSaveMenuNewMessage", "Save as Ne&w Message");
    connect(PopupSaveMenu, &QMenu::aboutToShow, this, &TComposeWin::PopupSaveMenuPopup);
}

// Needs the toolbar, the menus and the popup menus built first, since it connects the pointers
// that those three fill. It must run once for a window: a second run would connect every command
// twice.
void TComposeWin::wireCommands()
{
    // Every user command runs through RunUserCommand: one at a time, and a close asked for
    // meanwhile waits for its end.
    auto on = [this](QAction *a, void (TComposeWin::*fn)()) {
        // Both lambdas copy fn. The helper has long returned when the signal arrives, and a
        // reference to its parameter would dangle by then. The checked flag that triggered()
        // carries is dropped; handlers that need it ask the action itself.
        connect(a, &QAction::triggered, this, [this, fn] { RunUserCommand([this, fn] { (this->*fn)(); }); });
    };
    auto onBtn = [this](QToolButton *b, void (TComposeWin::*fn)()) {
        connect(b, &QToolButton::clicked, this, [this, fn] { RunUserCommand([this, fn] { (this->*fn)(); }); });
    };
    on(FileSend, &TComposeWin::FileSendClick);
    on(FileQueuemessage, &TComposeWin::FileQueuemessageClick);
    on(FileSendqueuedmail, &TComposeWin::FileSendqueuedmailClick);
    on(FilePreview, &TComposeWin::FilePreviewClick);
    on(FileNewwindow, &TComposeWin::FileNewwindowClick);
    on(FileNew, &TComposeWin::FileNewClick);
    on(FileOpenTemplate, &TComposeWin::FileOpenTemplateClick);
    on(FileOpenDraft, &TComposeWin::FileOpenDraftClick);
    on(FileOpenVNdatadir, &TComposeWin::FileOpenVNdatadirClick);
    on(FileOpenVNdir, &TComposeWin::FileOpenVNdirClick);
    on(Commandprompt1, &TComposeWin::Commandprompt1Click);
    on(FileSave, &TComposeWin::FileSaveClick);
    on(FileSaveas, &TComposeWin::FileSaveasClick);
    on(FileSaveAsTemplate, &TComposeWin::FileSaveAsTemplateClick);
    on(FileSaveasnewmessage, &TComposeWin::FileSaveasnewmessageClick);
    connect(FileSavedatabase, &QAction::triggered, this,
            [this] { RunUserCommand([this] { FileSavedatabaseClick(); }); });
    on(FilePackdatabase, &TComposeWin::FilePackdatabaseClick);
    on(FileSecuremode, &TComposeWin::FileSecuremodeClick);
    on(FileUninstallprogram, &TComposeWin::FileUninstallprogramClick);
    // Exit closes the window; the close itself waits for a running command.
    connect(FileExit, &QAction::triggered, this, &TComposeWin::FileExitClick);

    // The position in this array plus one is the number EditItemClick switches on, so the order
    // must match its cases; word wrap, the seventh, has no entry in the context menu. These
    // commands are connected directly and not through RunUserCommand, which is why EditItemClick
    // itself has to check for a read-only editor.
    const QAction *editItems[] = {EditUndo, EditCut, EditCopy, EditPaste, EditDelete, EditSelectAll,
                                  EditWordwrap};
    for (int tag = 1; tag <= 7; ++tag)
        connect(editItems[tag - 1], &QAction::triggered, this, [this, tag] { EditItemClick(tag); });
    on(Pastequoted1, &TComposeWin::Pastequoted1Click);
    for (QAction *a : {PopupUndo, PopupCut, PopupCopy, PopupPaste, PopupDelete, PopupSelectAll})
        connect(a, &QAction::triggered, this, [this, a] { EditItemClick(a->data().toInt()); });
    // aboutToShow fires before the menu is drawn, so the state computed by these handlers is what
    // the user sees on opening.
    connect(EditMenu, &QMenu::aboutToShow, this, &TComposeWin::EditMenuClick);
    connect(FileMenu, &QMenu::aboutToShow, this, &TComposeWin::FileMenuClick);
    connect(FileOpenMenu, &QMenu::aboutToShow, this, &TComposeWin::FileOpenClick);
    connect(ViewMenu, &QMenu::aboutToShow, this, &TComposeWin::ViewMenuClick);
    connect(ToolsMenu, &QMenu::aboutToShow, this, &TComposeWin::ToolsMenuClick);
    connect(HelpMenu, &QMenu::aboutToShow, this, &TComposeWin::HelpMenuClick);
    connect(MailboxMenu, &QMenu::aboutToShow, this, &TComposeWin::MailboxMenuClick);

    on(PopupSave, &TComposeWin::FileSaveClick);
    on(PopupSaveas, &TComposeWin::FileSaveasClick);
    on(PopupSaveAsTemplate, &TComposeWin::FileSaveAsTemplateClick);
    on(PopupSaveasnewmessage, &TComposeWin::FileSaveasnewmessageClick);
    on(PopupSaveMenuSave, &TComposeWin::FileSaveClick);
    on(PopupSaveMenuSaveas, &TComposeWin::FileSaveasClick);
    on(PopupSaveMenuTemplate, &TComposeWin::FileSaveAsTemplateClick);
    on(PopupSaveMenuNewMessage, &TComposeWin::FileSaveasnewmessageClick);

    for (QAction *a : {Viewmixcfg, Viewerrlog, Viewmlisttxt, Viewpubringmix, Viewrlisttxt,
                       Viewpubringasc, Viewallpingerstxt})
        connect(a, &QAction::triggered, this,
                [this, a] { RunUserCommand([this, a] { ViewmixcfgClick(a); }); });
    on(Viewmixtls, &TComposeWin::ViewmixtlsClick);
    connect(ViewSMTPlog, &QAction::triggered, this, [this] { RunUserCommand([this] { ViewSMTPlogClick(); }); });

    on(ToolsOutbox, &TComposeWin::OutboxBtnClick);
    on(ToolsAddressbook, &TComposeWin::ToolsAddressbookClick);
    on(ToolsSelectrecipients, &TComposeWin::ToolsSelectrecipientsClick);
    on(ToolsUpdateStats, &TComposeWin::ToolsUpdateStatsClick);
    on(ToolsUpdateAllpingerstxt, &TComposeWin::ToolsUpdateAllpingerstxtClick);
    on(ToolsRemailercaps, &TComposeWin::ToolsRemailercapsClick);
    on(ToolsPGPkeyring, &TComposeWin::ToolsPGPkeyringClick);
    on(ToolsAltAAMItem, &TComposeWin::ToolsAltAAMItemClick);
    on(ToolsSMTPhosts, &TComposeWin::ToolsSMTPhostsClick);
    on(ToolsProxies, &TComposeWin::ToolsProxiesClick);
    on(ToolsBarredremailers, &TComposeWin::ToolsBarredremailersClick);
    on(ToolsEmailheaders, &TComposeWin::ToolsEmailheadersClick);
    on(ToolsDecoder, &TComposeWin::ToolsDecoderClick);
    on(ToolsAttachfile, &TComposeWin::ToolsAttachfileClick);
    on(ToolsOptions, &TComposeWin::ToolsOptionsClick);
    on(ToolsExpertmode, &TComposeWin::ToolsExpertmodeClick);

    on(Messagequeue, &TComposeWin::MessagequeueClick);
    on(Problemqueue, &TComposeWin::ProblemqueueClick);
    on(Mailboxoutbox, &TComposeWin::OutboxBtnClick);
    on(FollowUp1, &TComposeWin::FollowUp1Click);
    on(Reply1, &TComposeWin::Reply1Click);
    on(Topics1, &TComposeWin::Topics1Click);
    on(HelpHistory, &TComposeWin::HelpHistoryClick);
    on(HelpReleasenotes, &TComposeWin::HelpReleasenotesClick);
    on(Knownproblems1, &TComposeWin::Knownproblems1Click);
    on(Updatepage1, &TComposeWin::Updatepage1Click);
    on(About1, &TComposeWin::About1Click);
    on(Find1, &TComposeWin::Find1Click);
    on(Print1, &TComposeWin::Print1Click);
    on(FileSaveasnewUSENETarticle1, &TComposeWin::FileSaveasnewUSENETarticle1Click);

    onBtn(SendBtn, &TComposeWin::FileSendClick);
    onBtn(QueueBtn, &TComposeWin::FileQueuemessageClick);
    onBtn(RemailerBtn, &TComposeWin::ToolsUpdateStatsClick);
    onBtn(SaveBtn, &TComposeWin::FileSaveClick);
    onBtn(SaveMenuBtn, &TComposeWin::SaveMenuBtnClick);
    onBtn(NewBtn, &TComposeWin::FileNewClick);
    onBtn(OpenBtn, &TComposeWin::FileOpenTemplateClick);
    onBtn(DraftBtn, &TComposeWin::FileOpenDraftClick);
    // The three editing buttons have their own numbering and, like the Edit menu, bypass
    // RunUserCommand.
    connect(CutBtn, &QToolButton::clicked, this, [this] { EditBtnClick(1); });
    connect(CopyBtn, &QToolButton::clicked, this, [this] { EditBtnClick(2); });
    connect(PasteBtn, &QToolButton::clicked, this, [this] { EditBtnClick(3); });
    onBtn(MailQueueBtn, &TComposeWin::MailQueueBtnClick);
    onBtn(ProbQueueBtn, &TComposeWin::ProbQueueBtnClick);
    onBtn(OutboxBtn, &TComposeWin::OutboxBtnClick);
    // The connection is to clicked and not to toggled. setChecked, as LoadMessage and
    // ClearAfterQueue call it, emits toggled but no clicked, so loading a message that has a
    // button pressed does not mark it as changed. A press by the user does.
    connect(EncryptBtn, &QToolButton::clicked, this, &TComposeWin::PGPBtnClick);
    connect(SignBtn, &QToolButton::clicked, this, &TComposeWin::PGPBtnClick);
    onBtn(AddressBtn, &TComposeWin::ToolsSelectrecipientsClick);
    // The window gets to see the events of these two buttons before the buttons do.
    MailQueueBtn->installEventFilter(this);
    ProbQueueBtn->installEventFilter(this);

    // activated is emitted when the user picks an entry, not when code fills the list or sets the
    // current entry. With currentIndexChanged, refilling the box would start a command.
    connect(ProxyBox, QOverload<int>::of(&QComboBox::activated), this,
            [this] { RunUserCommand([this] { ProxyBoxSelect(); }); });
}

// ---------------------------------------------------------------------------------------------
// User modes and the toolbar

void TComposeWin::SetExpertMode(bool expert)
{
    // Hiding an action also disables it, and its shortcut with it. Outside expert mode Ctrl+Q,
    // Ctrl+M and Alt+S therefore do nothing. Items listed here that a menu handler also governs,
    // such as Viewmixtls, are decided again when that menu opens.
    for (QAction *a : {FileOpen, FileOpenTemplate, FileSave, FileSaveas, FileSaveAsTemplate,
                       FileQueuemessage, FileSendqueuedmail, FileNewwindow, FileSavedatabase,
                       FilePackdatabase, FileSecuremode, N13, ViewSMTPlog, Viewmixcfg,
                       Viewrlisttxt, Viewpubringasc, Viewmixtls, ToolsAddressbook,
                       ToolsSelectrecipients, ToolsBarredremailers, ToolsEmailheaders,
                       ToolsAttachfile, ToolsDecoder, ToolsRemailercaps,
                       MailboxMenu->menuAction(), ClipboardMenu->menuAction()})
        a->setVisible(expert);
    // The reverse of the rest: expert mode has the outbox in its Mailbox menu, and the simple
    // mode, where that menu is hidden, offers it under Tools instead.
    ToolsOutbox->setVisible(!expert);
    // Kept for later calls: loading a message, clicking a PGP button and clearing after a queue
    // all lay out the toolbar again with the stored mode.
    m_expertMode = expert;
    LayoutToolbar(expert);
}

// Works in three steps: pick the controls and their order for the mode, hide all others, then walk
// the order from left to right and give each control its place. It starts from scratch each time,
// so it can be called again after any change of width, mode or pressed button.
void TComposeWin::LayoutToolbar(bool expert)
{
    DeleteBtn->hide();
    Bevel10->hide();
    PrintBtn->hide();

    // Each control follows the one before it after a gap of 2 pixels, corrected as listed.
    struct Place
    {
        QWidget *w;
        int gap;
    };
    QList<Place> order;
    if (expert) {
        // A pressed Sign button stays on show (a stored message may press it with PGP off).
        const bool sign = (VNDB && GetSettingBool(VNDB, "pgp", "pgp", false)) || SignBtn->isChecked();
        SignBtn->setVisible(sign);
        // The second number corrects the gap before a control. SaveMenuBtn has -1, which the
        // placing loop turns into 0, so the arrow sits directly against the Save button it belongs
        // to.
        order = {{SendBtn, 2},     {QueueBtn, 2},     {Bevel7, 1},      {RemailerBtn, 1},
                 {Bevel4, 2},      {SaveBtn, 1},      {SaveMenuBtn, -1}, {Bevel13, 3},
                 {NewBtn, 1},      {OpenBtn, 0},      {DraftBtn, 2},    {Bevel1, 2},
                 {CutBtn, 1},      {CopyBtn, 0},      {PasteBtn, 0},    {Bevel2, 2},
                 {MailQueueBtn, 0}, {ProbQueueBtn, 2}, {Bevel12, 2},    {OutboxBtn, 1},
                 {Bevel3, 2},      {EncryptBtn, 1}};
        if (sign)
            order.append({SignBtn, 0});
        // Appended after the optional Sign button, so that Sign lands beside Encrypt and ahead of
        // the closing bevel.
        order += QList<Place>{{Bevel6, 2}, {AddressBtn, 1}, {Bevel8, 2}};
    } else {
        order = {{SendBtn, 2}, {Bevel4, 1},   {NewBtn, 1},  {Bevel1, 2},     {CutBtn, 1},
                 {CopyBtn, 0}, {PasteBtn, 0}, {Bevel2, 2},  {EncryptBtn, 1}};
        // This mode has no Sign button; one pressed by a stored message is shown all the same,
        // so nothing is signed that the user cannot see.
        if (SignBtn->isChecked())
            order.append({SignBtn, 0});
        order.append({Bevel3, 2});
    }

    QList<QWidget *> shown;
    for (const Place &p : order)
        shown.append(p.w);
    // Direct children only: a search through all levels would also find the inner widgets of the
    // proxy box and hide parts of it.
    for (QWidget *w : ToolBar->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        // The proxy box and its label are not in the order list. Without this exception they would
        // be hidden at each layout.
        if (w == ProxyBox || w == Label1)
            continue;
        if (!shown.contains(w))
            w->hide();
    }

    // Rows: the controls wrap onto a further row when the window is too narrow for one (a
    // scaled display); the proxy box keeps to the right end of the first row.
    int rowHeight = 0;
    for (const Place &p : order)
        rowHeight = qMax(rowHeight, p.w->sizeHint().height());
    // The tallest control sets the height of all rows, plus 4 pixels of margin. With a tallest
    // hint of 26 a row is 30 high, a button in it 26 and a bevel 22.
    rowHeight = qMax(rowHeight, ProxyBox->sizeHint().height()) + 4;
    // A window narrower than 100 pixels, as before it has its real size, is laid out as if it were
    // 100 wide. placeProxyBox uses the same floor.
    const int total = qMax(width(), 100);
    int proxyWidth = 0;
    // isHidden tells whether the box itself was hidden. isVisible would also be false while the
    // window is not on screen yet, and the first layout would then reserve no room. The 12 pixels
    // cover the margins placeProxyBox leaves: 6 between label and box, 4 at the right edge, and 2
    // to spare.
    if (!ProxyBox->isHidden())
        proxyWidth = Label1->sizeHint().width() + ProxyBox->sizeHint().width() + 12;
    int row = 0;
    int x = 0;
    m_toolbarOrder.clear();
    for (const Place &p : order) {
        QWidget *w = p.w;
        // The cast tells bevels from buttons: the bevels are QFrame objects, and QToolButton does
        // not derive from QFrame.
        const bool bevel = qobject_cast<QFrame *>(w) != nullptr;
        const int wWidth = bevel ? 4 : w->sizeHint().width();
        // The first row alone gives up room for the proxy box. For a window of 600 with a label of
        // 30 and a box of 100, proxyWidth is 142 and the limit 456, while the label starts at 460.
        // Further rows may run to 598.
        const int limit = total - (row == 0 ? proxyWidth : 0) - 2;
        // The one-pixel overlap of the old flat buttons would let our bordered ones cover each
        // other: a negative correction becomes no gap.
        int left = x == 0 ? 2 : x + qMax(p.gap, 0);
        // The test for x > 0 lets the very first control stay in the first row even if it is too
        // wide. With a limit of 456 and x at 440, a button of 40 with gap 2 would end at 482, so
        // it moves to the next row at 2 and x becomes 42. A bevel that does not fit is skipped and
        // leaves x alone, so the next control is measured from the last one placed.
        if (x > 0 && left + wWidth > limit) {
            if (bevel) {
                w->hide();   // a row never starts (or ends a window) with a bevel
                continue;
            }
            ++row;
            left = 2;
        }
        const int h = bevel ? rowHeight - 8 : rowHeight - 4;
        // Half of what the control leaves free goes above it. In rows of 30, a button of 26 in the
        // second row gets its top at 30 + 2 = 32.
        w->setGeometry(left, row * rowHeight + (rowHeight - h) / 2, wWidth, h);
        w->show();
        // Holds the controls actually placed, from left to right and row by row; bevels dropped at
        // the end of a row are not in it.
        m_toolbarOrder.append(w);
        x = left + wWidth;
    }
    // row is the index of the last row used, hence the plus one. The fixed height makes the window
    // give the bar exactly the rows it needs.
    ToolBar->setFixedHeight((row + 1) * rowHeight);
    // Comes last because it takes the row height from the geometry the Send button has just been
    // given.
    placeProxyBox();
}

void TComposeWin::placeProxyBox()
{
    // Anchored to the right edge, centred in the first row.
    const int right = qMax(width(), 100) - 4;
    const QSize box = ProxyBox->sizeHint();
    const QSize label = Label1->sizeHint();
    // LayoutToolbar makes a button 4 pixels lower than its row, so adding 4 gives the row height
    // back. The check below matters when the box has become taller than the row, or when the Send
    // button has not been laid out yet.
    int rowHeight = SendBtn->geometry().height() + 4;
    if (rowHeight < box.height())
        rowHeight = box.height() + 4;
    // Placed from right to left: the box ends 4 pixels before the window's edge, and the label
    // ends 6 pixels before the box.
    ProxyBox->setGeometry(right - box.width(), (rowHeight - box.height()) / 2, box.width(), box.height());
    Label1->setGeometry(right - box.width() - 6 - label.width(), (rowHeight - label.height()) / 2,
                        label.width(), label.height());
}

// ---------------------------------------------------------------------------------------------
// Editing commands

QString QuoteText(const QString &text, const AnsiString &prefix)
{
    // Puts the quote mark before every line and nests marks that are already there. With the
    // prefix "> ", the line "hello" becomes "> hello" and "> hi" becomes ">> hi": a quoted line
    // gets the mark without its trailing blank, so that the marks stand together.
    const QString quote = ToQString(prefix);
    QString trimmed = quote;
    while (!trimmed.isEmpty() && trimmed.back().isSpace())
        trimmed.chop(1);
    QString normal = text;
    // The pair goes first. Replacing single carriage returns first would turn each CR LF into two
    // line breaks and double the spacing of the text.
    normal.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normal.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines = normal.split(QLatin1Char('\n'));
    // A final line break ends the last line rather than starting an empty one.
    const bool endsWithBreak = lines.size() > 1 && lines.back().isEmpty();
    if (endsWithBreak)
        lines.removeLast();
    // A line counts as quoted when its first character equals that of the prefix. The tests for
    // empty come first because front() may not be called on an empty string. An empty line gets
    // the full mark, and an empty prefix leaves the lines as they are.
    for (QString &line : lines) {
        if (!quote.isEmpty() && !line.isEmpty() && line.front() == quote.front())
            line.prepend(trimmed);
        else
            line.prepend(quote);
    }
    QString out = lines.join(QLatin1Char('\n'));
    // Puts back the final break taken off above: "a" with a break after it comes out as "> a" with
    // a break, and no lone mark follows.
    if (endsWithBreak)
        out.append(QLatin1Char('\n'));
    return out;
}

// The common end of the Edit menu, the context menu and the toolbar's Paste button, with the
// numbers set in buildPopupMenus and wireCommands. Copy, select all and word wrap leave the text
// alone, so they still work while the editor is read-only.
void TComposeWin::EditItemClick(int tag)
{
    // Undo, cut, paste and delete wait while Send or Queue works on the text.
    if (Editor->isReadOnly() && (tag == 1 || tag == 2 || tag == 4 || tag == 5))
        return;
    switch (tag) {
    case 1:
        Editor->undo();
        break;
    case 2:
        Editor->cut();
        PasteBtn->setEnabled(true);
        break;
    case 3:
        Editor->copy();
        PasteBtn->setEnabled(true);
        break;
    case 4: {
        // Plain text only, whatever else the clipboard offers.
        const QString text = QApplication::clipboard()->text();
        if (!text.isNull())
            InsertPastedText(Editor, text);
        break;
    }
    case 5:
        // textCursor() returns a copy, but the copy works on the editor's own document, so the
        // text does go. Without a selection nothing happens.
        Editor->textCursor().removeSelectedText();
        break;
    case 6:
        Editor->selectAll();
        break;
    case 7: {
        // The new state comes from the editor's present mode and not from the menu's check mark;
        // EditMenuClick sets that mark from the editor. The choice is written to the settings at
        // once.
        const bool wrap = Editor->lineWrapMode() == QPlainTextEdit::NoWrap;
        Editor->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
        WriteIniBool(SEC_SETTINGS, "wordwrap", wrap);
        break;
    }
    default:
        break;
    }
}

void TComposeWin::EditBtnClick(int tag)
{
    // While the text is frozen for Send or Queue only copying goes through. The 2 here is this
    // method's number for copy; in EditItemClick the same number means cut.
    if (Editor->isReadOnly() && tag != 2)
        return;
    switch (tag) {
    case 1:
        Editor->cut();
        PasteBtn->setEnabled(true);
        break;
    case 2:
        Editor->copy();
        PasteBtn->setEnabled(true);
        break;
    case 3:
        // Pasting goes through EditItemClick, so that button and menu insert text in the same way,
        // with the plain-text rule kept in one place.
        EditItemClick(4);
        break;
    default:
        break;
    }
}

void TComposeWin::Pastequoted1Click()
{
    const QString text = QApplication::clipboard()->text();
    // An empty text must stop here: QuoteText would see it as one empty line and give back a lone
    // quote mark to insert.
    if (text.isEmpty())
        return;
    InsertPastedText(Editor, QuoteText(text, ReadQuoteMarks()));
}

// ---------------------------------------------------------------------------------------------
// Menu state, computed as a menu opens

void TComposeWin::EditMenuClick()
{
    const bool sel = Editor->textCursor().hasSelection();
    const QMimeData *m = QApplication::clipboard()->mimeData();
    // mimeData() can return null, so the pointer is tested first. A clipboard that offers text of
    // zero length counts as having nothing to paste.
    const bool clip = m && m->hasText() && !m->text().isEmpty();
    EditUndo->setEnabled(EditorModified());
    EditCut->setEnabled(sel);
    EditCopy->setEnabled(sel);
    EditDelete->setEnabled(sel);
    EditPaste->setEnabled(clip);
    Pastequoted1->setEnabled(clip);
    EditSelectAll->setEnabled(!Editor->document()->isEmpty());
    // setChecked does not emit triggered, so showing the mark does not run the word wrap command.
    EditWordwrap->setChecked(Editor->lineWrapMode() != QPlainTextEdit::NoWrap);
}

void TComposeWin::PopupMenuPopup()
{
    const bool sel = Editor->textCursor().hasSelection();
    const QMimeData *m = QApplication::clipboard()->mimeData();
    PopupUndo->setEnabled(EditorModified());
    PopupCut->setEnabled(sel);
    PopupCopy->setEnabled(sel);
    PopupDelete->setEnabled(sel);
    PopupPaste->setEnabled(m && m->hasText() && !m->text().isEmpty());
    PopupSelectAll->setEnabled(!Editor->document()->isEmpty());
    // The separator is hidden with the four save commands, so the menu does not end in a stray
    // line in the simple mode.
    for (QAction *a : {PopupSep, PopupSave, PopupSaveas, PopupSaveAsTemplate, PopupSaveasnewmessage})
        a->setVisible(m_expertMode);
    PopupPgpNow->setVisible(false);
    PopupFinalNow->setVisible(false);
}

void TComposeWin::FileMenuClick()
{
    // IsModified also compares the Encrypt and Sign buttons with their state as loaded, so a
    // message whose text is untouched can still be saved after one of them has changed.
    FileSave->setEnabled(IsModified());
    // A click flips the mark of a checkable action by itself. Setting these marks from the real
    // state at each opening keeps the menu truthful whatever became of the last click. Without an
    // open database, secure mode shows as off and the two database-bound commands below are
    // disabled.
    FilePreview->setChecked(m_previewSend);
    FileSecuremode->setChecked(VNDB && VNDB->IsSecureMode());
    FileSavedatabase->setEnabled(VNDB && VNDB->IsModified());
    FileSendqueuedmail->setEnabled(VNDB && CountQueue(VNDB, "messages") != 0);
}

void TComposeWin::FileOpenClick()
{
    // The data directory gets an entry of its own when it differs from the program's. Both paths
    // are given a closing separator first, as the comparison is one of text and a missing
    // separator would make the same directory look like two.
    FileOpenVNdatadir->setVisible(AddBackslash(GetDataDir()) != AddBackslash(AppDir()));
}

void TComposeWin::ViewMenuClick()
{
    // One action stands for both configuration files, and mix.ini wins when it exists. The caption
    // has to be set in both branches, since the file may have come or gone since the menu was last
    // opened. Entries whose file is missing are greyed out here, while mix.tls is hidden.
    if (fileThere(MixIniFile())) {
        Viewmixcfg->setText(QStringLiteral("mix.&ini"));
        Viewmixcfg->setEnabled(true);
    } else {
        Viewmixcfg->setText(QStringLiteral("mix.&cfg"));
        Viewmixcfg->setEnabled(fileThere(MixConfigFile()));
    }
    Viewerrlog->setEnabled(fileThere(MixErrLogFile()));
    Viewmlisttxt->setEnabled(fileThere(MixMlistFile()));
    Viewpubringmix->setEnabled(fileThere(MixPubringFile()));
    Viewrlisttxt->setEnabled(fileThere(MixRlistFile()));
    Viewpubringasc->setEnabled(fileThere(MixPgpPubringFile()));
    Viewallpingerstxt->setEnabled(fileThere(MixAllPingersFile()));
    Viewmixtls->setVisible(m_expertMode && fileThere(MixTlsFile()));
}

void TComposeWin::ToolsMenuClick()
{
    // Two conditions decide: the mode, and whether the companion item is found beside the program.
    // For the keyring either of two names will do.
    ToolsPGPkeyring->setVisible(m_expertMode
                                && (fileThere(AppDir() + "vnk") || fileThere(AppDir() + "vnring")));
    ToolsAltAAMItem->setVisible(m_expertMode && fileThere(AppDir() + "vnr"));
}

void TComposeWin::HelpMenuClick()
{
    HelpReleasenotes->setEnabled(fileThere(ResourceDir() + "release.txt"));
    HelpHistory->setEnabled(fileThere(ResourceDir() + "history.txt"));
}

void TComposeWin::PopupSaveMenuPopup()
{
    PopupSaveMenuSave->setEnabled(EditorModified());
}

void TComposeWin::SaveMenuBtnClick()
{
    // popup() returns at once, where exec() would wait for the choice. The command that opened the
    // menu is thus over before an entry is picked, and the entry can start as a command of its
    // own. The menu opens under the lower left corner of the Save button, not under the arrow that
    // was clicked.
    PopupSaveMenu->popup(SaveBtn->mapToGlobal(QPoint(0, SaveBtn->height())));
}

void TComposeWin::ToolsExpertmodeClick()
{
    // The click has already flipped the action when this runs, so isChecked() is the new mode. It
    // is stored first and then applied to menus and toolbar.
    WriteIniBool(SEC_SETTINGS, "expertmode", ToolsExpertmode->isChecked());
    SetExpertMode(ToolsExpertmode->isChecked());
    SetStatusText(ToolsExpertmode->isChecked() ? " Expert mode turned ON" : " Expert mode turned OFF");
}
