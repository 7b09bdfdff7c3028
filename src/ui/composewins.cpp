// The compose window's form, life cycle, settings, caption and status bar, and the window
// messages it answers.

#include "ui/composewins.h"

#include "message/msgmans.h"
#include "pgp/gpg.h"
#include "platform/text/inifile.h"
#include "platform/ui/delay.h"
#include "platform/ui/events.h"
#include "platform/ui/keyroute.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "remailer/mixmaster.h"
#include "shell/global.h"
#include "shell/composehooks.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "transport/profiles.h"
#include "transport/smtpdlgs.h"
#include "ui/composeeditor.h"
#include "ui/mailboxdlgs.h"
#include "shell/settings.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

// ---------------------------------------------------------------------------------------------
// Construction

QSize ComposeWindowSize(const QRect &available)
{
    // Never larger than the screen: a scaled display may leave little room.
    return QSize(qMin(960, available.width() * 94 / 100), qMin(600, available.height() * 9 / 10));
}

namespace {

// The status line's message, whole at any width of the window: a text longer than its room
// goes on as many lines as it needs (broken at blanks, and anywhere in a word longer than a
// line, such as a file name) and the status bar grows to hold them. Where the text fits, it
// is the one line a label shows.
class TStatusMessage : public QLabel
{
public:
    explicit TStatusMessage(QWidget *parent) : QLabel(parent)
    {
        setWordWrap(true);
        // A hint shown over it keeps the bar's height: the window does not jump as the mouse
        // passes over the toolbar.
        QSizePolicy policy = sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        setSizePolicy(policy);
    }

    // The bar would ask for the height at its own preferred width, not at the window's: the
    // hint below carries the height for the width the label has.
    bool hasHeightForWidth() const override { return false; }
    int heightForWidth(int width) const override
    {
        const QMargins m = contentsMargins();
        const int frame = m.top() + m.bottom() + 2 * margin();
        return frame + linesHeight(width - m.left() - m.right() - 2 * margin());
    }
    // The whole text on one line, as high as the lines the label's width holds now: the
    // window gives its status bar the height the bar's hint asks for.
    QSize sizeHint() const override
    {
        const QMargins m = contentsMargins();
        return QSize(fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 2 * margin(),
            heightForWidth(width()));
    }
    QSize minimumSizeHint() const override
    {
        // As narrow as a character: the room left beside the position panel is what it gets.
        const QMargins m = contentsMargins();
        return QSize(fontMetrics().averageCharWidth() + m.left() + m.right() + 2 * margin(),
            heightForWidth(QWIDGETSIZE_MAX));
    }

protected:
    void resizeEvent(QResizeEvent *e) override
    {
        QLabel::resizeEvent(e);
        // The hint follows the width; told from within the layout's own pass, the layout would
        // not hear it.
        if (e->size().width() != e->oldSize().width())
            QTimer::singleShot(0, this, [this] { updateGeometry(); });
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        drawFrame(&p);
        const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
        style()->drawItemText(&p, r, int(QStyle::visualAlignment(layoutDirection(), alignment())),
            palette(), isEnabled(), lines(r.width()), foregroundRole());
    }

private:
    // The text as the lines that width holds.
    QString lines(int width) const
    {
        QTextLayout layout(text(), font(), const_cast<TStatusMessage *>(this));
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        QStringList out;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(qMax(width, 1));
            out << text().mid(line.textStart(), line.textLength());
        }
        layout.endLayout();
        return out.join(QLatin1Char('\n'));
    }
    int linesHeight(int width) const
    {
        const QRect r = fontMetrics().boundingRect(
            QRect(0, 0, qMax(width, 1), QWIDGETSIZE_MAX), Qt::AlignLeft | Qt::AlignTop, lines(width));
        return qMax(r.height(), fontMetrics().height());
    }
};

} // namespace

TComposeWin::TComposeWin(QWidget *owner)
    : QMainWindow(nullptr), m_sender(this)
{
    // Every compose window is a top-level window of its own with its own task-bar entry; the
    // owner only says who asked for it.
    Q_UNUSED(owner);
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("ComposeWin"));
    // The controls take the window's font as they are made; set afterwards, it would be
    // handed down to each of them again (LoadSettings then finds it unchanged).
    ApplyFont(this, ReadIniFont("dialogfont"));
    buildForm();
    LoadSettings(true);
    // Bevel5 stood for an old system's window edge; there is none to draw here.
    Bevel5->hide();
    UserText.Clear();
    CaptionBase = GetVersionText();
    // "[*]" is where Qt draws the modified mark.
    setWindowTitle(ToQString(CaptionBase + "[*]"));
    Editor->clear();
    UpdateEditButtons();
    SetEditMargins(Editor);

    // Unsaved text is kept in the database a moment after it changes, and goes a moment after
    // nothing is left unsaved (saving and loading drop it at once).
    m_recoveryTimer = new QTimer(this);
    m_recoveryTimer->setSingleShot(true);
    connect(m_recoveryTimer, &QTimer::timeout, this, &TComposeWin::KeepRecoveryCopy);
    connect(Editor->document(), &QTextDocument::contentsChanged, this,
        &TComposeWin::recoveryTextChanged);
    // A long text that goes into the editor a piece at a time (the loop runs meanwhile) is a
    // command of the window's: no other one starts on the text, and the window closes after it.
    connect(static_cast<TComposeEditor *>(Editor), &TComposeEditor::insertionStarted, this,
        [this] { ++m_commandDepth; });
    connect(static_cast<TComposeEditor *>(Editor), &TComposeEditor::insertionEnded, this,
        [this] { leaveCommand(); });
    connect(Editor->document(), &QTextDocument::modificationChanged, this,
        &TComposeWin::recoveryTextChanged);
}

TComposeWin::TComposeWin(QWidget *owner, StringList *lines)
    : TComposeWin(owner)
{
    if (lines) {
        // Text handed over is the user's to keep: refused by the editor's door, the window
        // shows an empty message and the giver keeps it.
        const bool loaded = LoadMessage(*lines, QStringLiteral("The message"),
                                QStringLiteral("It stays where it was, and this window starts "
                                               "empty."))
            != EditorEntry::Refused;
        if (!loaded)
            LoadMessage(StringList(), QString(), QString());
        afterLoad("", "new message", loaded);
        // A message handed over (taken from a queue, say) is kept before its giver lets go.
        KeepRecoveryCopy();
    } else {
        // Until its first message is in the editor the window shows without one (the start-up
        // action comes a moment later, at the program's start after the database opens): what
        // the user types meanwhile is kept and typed into that message. The window takes the
        // keys itself, so that none goes to the proxy selector instead.
        m_inputFrozen = true;
        setFocusPolicy(Qt::StrongFocus);
        setFocus();
        // Send and Queue would work on the empty window: they are off until the message is in.
        setSendCommandsEnabled(false);
        m_startupActionPending = true;
        Timer1->start();
    }
}

TComposeWin::~TComposeWin()
{
    if (PlacementText() != PlacementStamp && !PlacementStamp.isEmpty()) {
        IniFile ini(GetIniFileName());
        SaveWindowPlacement(this, "window", ini);
    }
    UserText.Wipe();
    // Closed, it has left the list already; one deleted without a close leaves it now.
    RemoveComposeWindow(this);
}

void TComposeWin::setSendCommandsEnabled(bool on)
{
    SendBtn->setEnabled(on);
    QueueBtn->setEnabled(on);
    FileSend->setEnabled(on);
    FileQueuemessage->setEnabled(on);
}

void TComposeWin::buildForm()
{
    if (QScreen *s = QGuiApplication::primaryScreen())
        resize(ComposeWindowSize(s->availableGeometry()));
    else
        resize(960, 600);

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    buildToolbar();
    layout->addWidget(ToolBar);

    Editor = new TComposeEditor(central);
    Editor->setObjectName(QStringLiteral("Editor"));
    Editor->setTabChangesFocus(false);
    Editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The scroll bar is always there (idle while the text fits): one that came and went would
    // change the width the text is laid out in, and the toolkit then lays out every line of the
    // document again, seconds for a text of megabytes.
    Editor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Editor->setContextMenuPolicy(Qt::CustomContextMenu);
    Editor->viewport()->setMouseTracking(true);
    Editor->viewport()->installEventFilter(this);
    Editor->installEventFilter(this);
    // Hidden until the first message is loaded.
    Editor->hide();
    layout->addWidget(Editor, 1);
    // Takes the room the hidden editor leaves, so that the toolbar stays at the top; the editor
    // shown takes it all (its stretch wins).
    layout->addStretch(0);
    setCentralWidget(central);

    StatusPanel0 = new TStatusMessage(this);
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusPanel1 = new QLabel(this);
    StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
    StatusPanel1->setMinimumWidth(80);
    statusBar()->setObjectName(QStringLiteral("StatusBar"));
    statusBar()->addWidget(StatusPanel0, 1);
    statusBar()->addPermanentWidget(StatusPanel1);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(400);
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TComposeWin::Timer1Timer);

    buildMenus();
    buildPopupMenus();
    wireCommands();

    connect(Editor, &QPlainTextEdit::cursorPositionChanged, this, &TComposeWin::EditorSelectionChange);
    connect(Editor, &QPlainTextEdit::selectionChanged, this, &TComposeWin::EditorSelectionChange);
    connect(Editor->document(), &QTextDocument::modificationChanged, this,
            [this](bool m) { ShowModifiedMark(m); });
    connect(Editor, &QWidget::customContextMenuRequested, this, [this](const QPoint &p) {
        PopupMenuPopup();
        PopupMenu->popup(Editor->mapToGlobal(p));
    });
    connect(QApplication::clipboard(), &QClipboard::dataChanged, this,
            &TComposeWin::UpdateEditButtons);
}

// ---------------------------------------------------------------------------------------------
// Entry points

namespace composewins {

namespace {

TComposeWin *placeAndShow(TComposeWin *w, const AnsiString &msgRef)
{
    CascadeForm(w);
    w->PlacementStamp = w->PlacementText();
    w->SetMessageRef(msgRef);
    w->show();
    // Showing may still fit the window to its contents; the stamp is the placement shown.
    w->PlacementStamp = w->PlacementText();
    return w;
}

} // namespace

QWidget *OpenComposeWindow(QWidget *owner)
{
    return placeAndShow(new TComposeWin(owner), AnsiString());
}

QWidget *OpenComposeWindowWithMessage(QWidget *owner, StringList *lines, const AnsiString &msgRef)
{
    return placeAndShow(new TComposeWin(owner, lines), msgRef);
}

QWidget *OpenComposeWindowBeforeDatabase(QWidget *owner, bool underPrompt)
{
    auto *w = new TComposeWin(owner, nullptr);
    // The start-up action's time runs from now, beside the open; the action itself, which makes
    // the new message from the database, waits for it.
    w->WaitForDatabase();
    // A window shown without taking the keyboard is put under the window that has it by the
    // window manager, so the prompt is never hidden by a window not yet drawn. The window takes
    // the keyboard later, when the step that holds it ends.
    if (underPrompt)
        w->setAttribute(Qt::WA_ShowWithoutActivating, true);
    placeAndShow(w, AnsiString());
    if (underPrompt)
        w->setAttribute(Qt::WA_ShowWithoutActivating, false);
    return w;
}

void DatabaseOpened(QWidget *window)
{
    if (auto *w = qobject_cast<TComposeWin *>(window))
        w->DatabaseOpened();
}

bool OpenNymMessage(QWidget *window, const AnsiString &text)
{
    auto *w = qobject_cast<TComposeWin *>(window);
    return w && w->OpenNym(text);
}

bool OpenReplyFromClipboard(QWidget *window, const AnsiString *text)
{
    auto *w = qobject_cast<TComposeWin *>(window);
    return w && w->OpenReply(text);
}

} // namespace composewins

// ---------------------------------------------------------------------------------------------
// Settings, placement, caption, status

AnsiString TComposeWin::PlacementText() const
{
    const QRect g = geometry();
    return IntToStr(g.x()) + IntToStr(g.y()) + IntToStr(g.width()) + IntToStr(g.height());
}

void TComposeWin::SetMessageRef(const AnsiString &ref)
{
    m_messageRef = ref;
    // The mailbox browser finds the windows that show a message it deletes through this.
    setProperty(MessageRefProperty, QByteArray(ref));
}

void TComposeWin::LoadSettings(bool first)
{
    if (firstRun) {
        if (QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen()) {
            const QRect a = s->availableGeometry();
            move(a.x() + (a.width() - width()) / 2, a.y() + (a.height() - height()) / 2);
        }
    }
    {
        IniFile ini(GetIniFileName());
        if (first) {
            LoadWindowPlacement(this, "window", ini);
            PlacementStamp = PlacementText();
        }
    }
    Editor->setLineWrapMode(ReadIniBool(SEC_SETTINGS, "wordwrap", true)
                                ? QPlainTextEdit::WidgetWidth
                                : QPlainTextEdit::NoWrap);
    m_previewSend = ReadIniBool(SEC_SETTINGS, "previewsend", false);
    NewMessageAtStart = ReadIniBool(SEC_SETTINGS, "newmessage", true);
    ApplyFont(this, ReadIniFont("dialogfont"));
    ApplyFont(Editor, ReadIniFont("editorfont"));
    const bool expert = ReadIniBool(SEC_SETTINGS, "expertmode", true);
    ProxyName = ReadIniText(SEC_SETTINGS, "smtpproxy", "none");
    const bool hideProxy = ReadIniBool(SEC_SETTINGS, "composeproxyselector", false);

    // The menus keep the system's menu font; the toolbar and status bar follow the window.
    QFont italic = font();
    italic.setItalic(true);
    SendBtn->setFont(italic);
    ProxyBox->setFont(font());

    FillSMTPProxyBox(ProxyBox, ProxyName);
    ProxyBox->setVisible(!hideProxy && ProxyBox->count() > 1);
    Label1->setVisible(ProxyBox->isVisible());
    QFont f = ProxyBox->font();
    f.setBold(ProxyBox->currentText() == QLatin1String("none"));
    ProxyBox->setFont(f);

    SetExpertMode(expert);
}

void TComposeWin::WaitForDatabase()
{
    m_waitsForDatabase = true;
}

void TComposeWin::DatabaseOpened()
{
    m_waitsForDatabase = false;
    LoadSettings(false);
    UpdateEditButtons();
    // Its time came while the database was read: the action runs on the loop's next turn.
    if (m_startupActionDue) {
        m_startupActionDue = false;
        QTimer::singleShot(0, this, &TComposeWin::Timer1Timer);
    }
}

void TComposeWin::CancelStartupAction()
{
    Timer1->stop();
    m_startupActionPending = false;
    m_startupActionDue = false;
}

void TComposeWin::SetCaption(const AnsiString &kind, const AnsiString &name)
{
    AnsiString inner;
    if (!kind.isEmpty())
        inner = kind + ": ";
    // Qt draws "[*]" as the modified mark; a name holding it literally is escaped.
    AnsiString safeName = name;
    safeName.replace("[*]", "[*][*]");
    setWindowTitle(ToQString(CaptionBase + "  {" + inner + safeName + "[*]}"));
    setWindowModified(EditorModified());
    SaveBtn->setEnabled(EditorModified());
}

AnsiString TComposeWin::Caption() const
{
    QString t = windowTitle();
    // As Qt shows it: "[*][*]" is a literal "[*]", a single "[*]" the modified mark.
    t.replace(QLatin1String("[*][*]"), QString(QChar(0x1)));
    t.replace(QLatin1String("[*]"), isWindowModified() ? QStringLiteral("*") : QString());
    t.replace(QChar(0x1), QLatin1String("[*]"));
    return FromQString(t);
}

void TComposeWin::ShowModifiedMark(bool modified)
{
    SaveBtn->setEnabled(modified);
    setWindowModified(modified);
}

void TComposeWin::SetStatusText(const AnsiString &text)
{
    StatusPanel0->setText(ToQString(text));
}

void TComposeWin::UpdateEditButtons()
{
    const bool sel = Editor->textCursor().hasSelection();
    CutBtn->setEnabled(sel);
    CopyBtn->setEnabled(sel);
    const QMimeData *m = QApplication::clipboard()->mimeData();
    PasteBtn->setEnabled(m && m->hasText());
    TapQueues();
}

void TComposeWin::EditorSelectionChange()
{
    ShowModifiedMark(EditorModified());
    const QTextCursor c = Editor->textCursor();
    StatusPanel1->setText(QStringLiteral(" %1/%2").arg(c.blockNumber() + 1).arg(c.positionInBlock() + 1));
    UpdateEditButtons();
}

void TComposeWin::resizeEvent(QResizeEvent *e)
{
    QMainWindow::resizeEvent(e);
    LayoutToolbar(m_expertMode);
    SetEditMargins(Editor);
}

void TComposeWin::Timer1Timer()
{
    Timer1->stop();
    // A message loaded meanwhile (one brought back at start-up) took the action's place.
    if (!m_startupActionPending)
        return;
    // Made from the database, and never under a command of the window (a dialog the user
    // opened before the message was in): it waits for either, and is never dropped.
    if (m_waitsForDatabase || m_commandDepth > 0 || m_sender.Busy()) {
        m_startupActionDue = true;
        return;
    }
    m_startupActionPending = false;
    m_startupActionDue = false;
    RunUserCommand([this] { NextMessage(); });
}

void TComposeWin::NextMessage()
{
    if (m_expertMode && !NewMessageAtStart) {
        FileOpenTemplateClick();
        if (Editor->document()->isEmpty())
            FileNewClick();
    } else {
        FileNewClick();
    }
}

// ---------------------------------------------------------------------------------------------
// Commands and closing

void TComposeWin::RunUserCommand(const std::function<void()> &command)
{
    // A wait or a modal dialog of a running command lets the loop run; a second command then
    // would work on a message the first one is in the middle of.
    if (m_commandDepth > 0 || m_sender.Busy())
        return;
    ++m_commandDepth;
    command();
    leaveCommand();
    if (m_commandDepth == 0 && m_closeAfterCommand) {
        m_closeAfterCommand = false;
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

bool TComposeWin::FormCloseQuery()
{
    if (!EditorModified())
        return true;
    return DisposeCurrentMessage();
}

void TComposeWin::closeEvent(QCloseEvent *e)
{
    // The window goes only between commands: a command that waits or shows a dialog goes on
    // with this window afterwards.
    if (m_commandDepth > 0 || m_sender.Busy() || m_closing) {
        m_closeAfterCommand = m_commandDepth > 0;
        e->ignore();
        return;
    }
    m_closing = true;
    ++m_commandDepth;
    const bool ok = FormCloseQuery();
    leaveCommand();
    m_closing = false;
    if (!ok) {
        e->ignore();
        return;
    }
    // The user has saved, queued or discarded the text: its copy goes, and none is made again
    // (a change still on its way, such as a held key, would otherwise bring it back).
    m_closed = true;
    m_recoveryTimer->stop();
    DropRecoveryCopy();
    e->accept();
    // A closed window is no longer open, even while its deletion waits for a command to end:
    // nothing may bring it back on screen, and the last one closed ends the program now.
    RemoveComposeWindow(this);
}

// ---------------------------------------------------------------------------------------------
// Window messages

bool TComposeWin::event(QEvent *e)
{
    if (e->type() == QEvent::KeyPress && m_inputFrozen && Editor->isHidden()) {
        m_heldKeys.push_back(HeldKeyCopy(static_cast<QKeyEvent *>(e)));
        return true;
    }
    const int type = int(e->type());
    if (type >= WM_STATUSTEXT && type <= WM_MESSAGEDELETED) {
        auto *m = static_cast<TWinMessageEvent *>(e);
        switch (type) {
        case WM_STATUSTEXT:
            ShowStatusText(m->Text);
            return true;
        case WM_REFRESHFORMS:
            ReloadSettings();
            return true;
        case WM_TAKEBACKPROBLEM:
            TakeBackProblemQueue();
            return true;
        case WM_TAKEBACKMAIL:
            TakeBackMailQueue();
            return true;
        case WM_DEFAULTKEYCHANGED:
            DefaultKeyChanged();
            return true;
        case WM_MESSAGEDELETED:
            ResetOrClose(m->WParam != 0, int(m->LParam));
            return true;
        default:
            break;
        }
    }
    // A window closed while one of its commands waits (the loop runs in the wait, and a quit
    // ends every loop at once) goes when the command has ended, never under it.
    if (e->type() == QEvent::DeferredDelete && m_commandDepth > 0) {
        m_deleteAfterCommand = true;
        return true;
    }
    return QMainWindow::event(e);
}

void TComposeWin::leaveCommand()
{
    --m_commandDepth;
    if (m_commandDepth == 0 && m_inputFrozen && !Editor->isReadOnly())
        handOnHeldKeys();
    // The start-up action that came due while a command ran goes on once it has ended.
    if (m_commandDepth == 0 && m_startupActionDue && !m_waitsForDatabase)
        QTimer::singleShot(0, this, &TComposeWin::Timer1Timer);
    if (m_commandDepth == 0 && m_deleteAfterCommand) {
        m_deleteAfterCommand = false;
        deleteLater();
    }
}

bool TComposeWin::eventFilter(QObject *watched, QEvent *e)
{
    // The editor is read-only while Send or Queue works on its text: what the user types
    // meanwhile is kept and typed once it is let go (and the command is over), never dropped.
    if (watched == Editor && m_inputFrozen && e->type() == QEvent::KeyPress) {
        m_heldKeys.push_back(HeldKeyCopy(static_cast<QKeyEvent *>(e)));
        return true;
    }
    // The first message is in the window once its editor shows: Send and Queue have a message.
    if (watched == Editor && e->type() == QEvent::ShowToParent)
        setSendCommandsEnabled(true);
    if (watched == Editor->viewport() && e->type() == QEvent::MouseMove) {
        // Mouse movement over the editor feeds the packet library's entropy pool.
        const QPoint p = static_cast<QMouseEvent *>(e)->position().toPoint();
        MixlibRndMouse(0x200, 0, (quint32(p.x()) & 0xFFFF) | ((quint32(p.y()) & 0xFFFF) << 16));
    }
    if (e->type() == QEvent::Enter) {
        if (watched == MailQueueBtn)
            MailQueueBtnMouseEnter();
        else if (watched == ProbQueueBtn)
            ProbQueueBtnMouseEnter();
    }
    return QMainWindow::eventFilter(watched, e);
}

void TComposeWin::ShowStatusText(const AnsiString &text)
{
    SetStatusText(text);
}

void TComposeWin::ReloadSettings()
{
    LoadSettings(false);
}

void TComposeWin::DefaultKeyChanged()
{
    const AnsiString key = GPGConfDefaultKey();
    if (VNDB) {
        StringList items;
        if (GetSettingGroup(VNDB, GRP_PGP, items)) {
            items.SetValue("defkey", key);
            SetSettingGroup(VNDB, GRP_PGP, items);
        }
    }
    SetStatusText("Default key: " + key);
}

void TComposeWin::ResetOrClose(bool modified, int lparam)
{
    SetEditorModified(modified);
    if (lparam == 1) {
        // The stored message is gone; the user's changes to it are asked about before the
        // window starts anew.
        ++m_commandDepth;
        if (DisposeCurrentMessage())
            ResetToNewMessage();
        leaveCommand();
        return;
    }
    // The close query asks about the changes (only when there were any).
    close();
}

void TComposeWin::TakeBackProblemQueue()
{
    takeBack("problems");
}

void TComposeWin::TakeBackMailQueue()
{
    takeBack("messages");
}

bool TComposeWin::ReadOriginal(const AnsiString &key, StringList &lines)
{
    // The user's own text of a queued message, read without taking it out of the queue.
    lines.Clear();
    return VNDB
        && VNDB->ReadStrings(AnsiString("queues") + DB_SEPARATOR + "original" + DB_SEPARATOR + key, lines);
}

void TComposeWin::takeBack(const AnsiString &queue)
{
    if (!VNDB)
        return;
    const AnsiString name = queue == "problems" ? "problem queue" : "mail queue";
    StringList keys;
    if (!ListQueue(VNDB, queue, keys))
        return;   // the store has told the user
    if (keys.Count() != 1) {
        if (keys.Count() > 1)
            ShowMessageDlg(this,
                           "There are " + IntToStr(keys.Count()) + " messages in the " + name
                               + ", so I left them all there. You can open the " + name
                               + " from the Mailbox menu.  ",
                           mtInformation, mbOK);
        return;
    }
    StringList current;
    GetRichEditText(Editor, current);
    if (!Trim(current.Text()).isEmpty()) {
        ShowMessageDlg(this,
                       "Your message could not be sent and is still in the " + name
                           + ". I left it there because the editor is not empty.  ",
                       mtInformation, mbOK);
        return;
    }
    TakeOutOfQueue(queue, keys[0]);
}

bool TComposeWin::TakeOutOfQueue(const AnsiString &queue, const AnsiString &key)
{
    const AnsiString name = queue == "problems" ? "problem queue" : "mail queue";
    // The user's own text comes into the editor before the message leaves its queues; a message
    // whose text cannot be found stays queued.
    StringList original;
    if (!ReadOriginal(key, original))
        return false;   // the store has told the user
    if (original.IsEmpty()) {
        ShowMessageDlg(this,
                       "I couldn't find your own text of that message, so I left it in the " + name
                           + ".  ",
                       mtInformation, mbOK);
        return false;
    }
    // A session that ended after handing it to a server may have delivered it: the text says so
    // at its top, and sending it again asks first.
    const AnsiString when = PossiblyDeliveredAt(VNDB, key);
    if (!when.isEmpty()) {
        const StringList note = PossiblyDeliveredNote(when);
        for (int i = note.Count() - 1; i >= 0; --i)
            original.Insert(0, note[i]);
    }
    if (LoadMessage(original, QStringLiteral("The message in the %1").arg(ToQString(name)),
            QStringLiteral("It stays in the %1 as it is, and the editor keeps what it holds.")
                .arg(ToQString(name)))
        == EditorEntry::Refused)
        return false;
    afterLoad("", "new message", true);
    // The recovery copy holds the text before the queues let go of it: the write that takes it
    // off the queues on disk takes the copy there too.
    KeepRecoveryCopy();
    if (m_recoveryKey.isEmpty() || !RecoveryCopyExists(VNDB, m_recoveryKey)) {
        ShowMessageDlg(this,
                       "Problem! I couldn't keep a copy of the message while it is in the editor, "
                       "so I left it in the " + name + " as well.  ",
                       mtError, mbOK);
        return true;
    }
    const bool ok = DeleteQueuedMessage(VNDB, "original", key) && DeleteQueuedMessage(VNDB, queue, key)
        && ClearPossiblyDelivered(VNDB, key);
    TapQueues();
    if (!ok)
        ShowMessageDlg(this,
                       "Problem! I couldn't take the message out of the " + name
                           + ", so it is both there and in the editor.  ",
                       mtError, mbOK);
    return true;
}
