/*
 * Loads, edits and stores the list of header names a message may use. m_names is the sorted
 * working copy, HeaderList shows it row for row, and m_loaded keeps the comma text as last loaded
 * or stored. An edit changes m_names first and then rebuilds the rows through showNames, so a row
 * number is also an index into m_names. Nothing reaches the database before the dialog closes:
 * done() compares m_names with m_loaded and calls store() when they differ.
 */
#include "ui/eheadersdlgs.h"

#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "store/vndbs.h"
#include "ui/dlgsupport.h"
#include "ui/inputdlgs.h"
#include "shell/settings.h"

#include <QAction>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

// The names carry their colon, the same form that AddBtnClick gives to a typed name, so that the
// two can be compared.
const char *const BUILTIN_KNOWN_HEADERS =
    "Attachment:,Bcc:,Cc:,Chain:,Content-Type:,Date:,Fcc:,From:,Host:,MIME-Version:,Newsgroups:,"
    "Organization:,Pgp:,Post:,References:,Sign-On:,Subject:,To:,X-No-Archive:,Proxy:,Nym:";

const char *const KNOWN_HEADERS_EXPLANATION =
    "This is a simple spell check mechanism on the headers in your message. To use a header, it "
    "must be present in this list. If you are compelled to use a header not listed here then you "
    "can add it--taking great care in spelling and format. Remailers strip many headers so don't "
    "be surprised if yours disappears.";

void LoadKnownHeaders(StringList &names)
{
    names.Clear();
    // Without an open database nothing is read, and the empty list falls through to the built-in
    // names.
    if (VNDB)
        GetSettingGroup(VNDB, GRP_HDRS, names);
    // A stored group that was emptied looks the same as one that was never filled: after deleting
    // and saving away all names, the next load brings the built-in ones back.
    if (names.Count() == 0)
        names.SetCommaText(BUILTIN_KNOWN_HEADERS);
}

TEHeadersDlg::TEHeadersDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("EHeadersDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Valid Email Headers"));

    RichEdit1 = new QTextEdit(this);
    RichEdit1->setObjectName(QStringLiteral("RichEdit1"));
    RichEdit1->setReadOnly(true);
    RichEdit1->setFrameStyle(0);
    RichEdit1->viewport()->setAutoFillBackground(false);
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit1->setFocusPolicy(Qt::NoFocus);
    RichEdit1->setMaximumHeight(90);
    Label3 = new QLabel(QStringLiteral("Right-click list for options"), this);
    Label3->setObjectName(QStringLiteral("Label3"));
    Label3->hide();
    NewBtn = new QPushButton(QStringLiteral("&add"), this);
    NewBtn->setObjectName(QStringLiteral("NewBtn"));
    DeleteBtn = new QPushButton(QStringLiteral("&delete"), this);
    DeleteBtn->setObjectName(QStringLiteral("DeleteBtn"));
    DeleteBtn->setEnabled(false);
    HeaderList = new QListWidget(this);
    HeaderList->setObjectName(QStringLiteral("HeaderList"));
    MakeColumnList(HeaderList, 4);
    HeaderList->setContextMenuPolicy(Qt::CustomContextMenu);
    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));

    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName(QStringLiteral("PopupMenu"));
    PopupAdd = PopupMenu->addAction(QStringLiteral("&Add"));
    PopupAdd->setObjectName(QStringLiteral("PopupAdd"));
    PopupDelete = PopupMenu->addAction(QStringLiteral("&Delete"));
    PopupDelete->setObjectName(QStringLiteral("PopupDelete"));
    PopupMenu->addSeparator()->setObjectName(QStringLiteral("N2"));
    PopupReset = PopupMenu->addAction(QStringLiteral("Reset &list..."));
    PopupReset->setObjectName(QStringLiteral("PopupReset"));
    PopupMenu->addSeparator()->setObjectName(QStringLiteral("N1"));
    PopupResizedialog = PopupMenu->addAction(QStringLiteral("&Resize dialog"));
    PopupResizedialog->setObjectName(QStringLiteral("PopupResizedialog"));
    PopupLocksize = PopupMenu->addAction(QStringLiteral("&Lock size"));
    PopupLocksize->setObjectName(QStringLiteral("PopupLocksize"));

    connect(NewBtn, &QPushButton::clicked, this, [this] { AddBtnClick(); });
    connect(PopupAdd, &QAction::triggered, this, [this] { AddBtnClick(); });
    connect(DeleteBtn, &QPushButton::clicked, this, [this] { DeleteBtnClick(); });
    connect(PopupDelete, &QAction::triggered, this, [this] { DeleteBtnClick(); });
    connect(PopupReset, &QAction::triggered, this, [this] { PopupResetClick(); });
    connect(PopupResizedialog, &QAction::triggered, this,
        [this] { SetSizeableBorder(this, true); });
    connect(PopupLocksize, &QAction::triggered, this, [this] { SetSizeableBorder(this, false); });
    connect(HeaderList, &QListWidget::itemSelectionChanged, this, [this] { HeaderListClick(); });
    connect(HeaderList, &QWidget::customContextMenuRequested, this, [this](const QPoint &p) {
        PopupMenuPopup();
        PopupMenu->exec(HeaderList->viewport()->mapToGlobal(p));
    });
    connect(OkBtn, &QPushButton::clicked, this, [this] { done(1); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(2); });

    auto *top = new QHBoxLayout;
    top->addWidget(Label3);
    top->addStretch();
    top->addWidget(NewBtn);
    top->addWidget(DeleteBtn);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    auto *main = new QVBoxLayout(this);
    main->addWidget(RichEdit1);
    main->addLayout(top);
    main->addWidget(HeaderList, 1);
    main->addLayout(buttons);

    // The order matters. The design size comes first so that the restore can override it, the
    // signature is taken after the restore so that only a later change counts, and the border is
    // locked last because setFixedSize freezes the size the form has at that moment.
    resize(458, 334);
    RestorePlacement(this, "ehdrsdlg");
    m_signature = SizeSignature(this);
    SetSizeableBorder(this, false);
    ApplyIniFont(this, "dialogfont");
    ApplyIniFont(HeaderList, "windowfont");
    RichEdit1->setPlainText(ToQString(KNOWN_HEADERS_EXPLANATION));

    // The names pass through a plain list and are sorted as they are added. m_loaded is then taken
    // from the sorted list, so a different order in the database alone does not count as a change.
    m_names.SetSorted(true);
    StringList loaded;
    LoadKnownHeaders(loaded);
    for (const AnsiString &name : loaded)
        m_names.Add(name);
    m_loaded = m_names.CommaText();
    showNames(-1);
    OkBtn->setFocus();
    CenterOverForm(this, owner);
}

TEHeadersDlg::~TEHeadersDlg()
{
    // The size is stored however the dialog was closed; it has no part in the question about
    // saving the list.
    StorePlacementIfResized(this, "ehdrsdlg", m_signature);
}

void TEHeadersDlg::showNames(int selected)
{
    // The rows are rebuilt in the order of m_names, which is what keeps row and index equal. A
    // selected value of -1 leaves no row chosen, and the final HeaderListClick brings the delete
    // button into line with that.
    HeaderList->clear();
    for (const AnsiString &name : m_names)
        HeaderList->addItem(ToQString(name));
    if (selected >= 0)
        HeaderList->setCurrentRow(selected);
    HeaderListClick();
}

bool TEHeadersDlg::SelectName(const AnsiString &name)
{
    // The index found in m_names serves directly as the row. An unknown name returns false and
    // leaves the selection alone.
    const int i = m_names.IndexOf(name);
    if (i < 0)
        return false;
    HeaderList->setCurrentRow(i);
    HeaderListClick();
    return true;
}

void TEHeadersDlg::HeaderListClick()
{
    DeleteBtn->setEnabled(!HeaderList->selectedItems().isEmpty());
}

void TEHeadersDlg::PopupMenuPopup()
{
    PopupDelete->setEnabled(!HeaderList->selectedItems().isEmpty());
    // A fixed form can only be unlocked and a sizeable one only locked, so one of the two items is
    // usable at a time.
    PopupResizedialog->setEnabled(!HasSizeableBorder(this));
    PopupLocksize->setEnabled(HasSizeableBorder(this));
}

void TEHeadersDlg::AddBtnClick()
{
    // The case setting is changed on a copy, so m_names keeps its own. With "Subject:" listed, a
    // typed "subject:" is refused by the input dialog.
    StringList taken;
    taken.Assign(m_names);
    taken.SetCaseSensitive(false);
    AnsiString name = InputName(this, "New Header", "&Enter header to add", AnsiString(), &taken);
    if (name.isEmpty())
        return;
    // InputName turns away only an empty text, so one made of blanks gets this far and trimming
    // can leave nothing.
    name = name.trimmed();
    if (name.isEmpty())
        return;
    // A colon is added unless the first one found is also the last character: "X-Test" becomes
    // "X-Test:", and "X-Test:" stays as it is.
    const int colon = name.indexOf(':');
    if (colon < 0 || colon != name.size() - 1)
        name += ':';
    // A name typed without its colon may already be listed with it: the sorted list keeps one.
    const int at = m_names.Add(name);
    showNames(at);
}

void TEHeadersDlg::DeleteBtnClick()
{
    // The list can keep a current row after its selection is gone, so both are checked before
    // anything is deleted.
    const int i = HeaderList->currentRow();
    if (i < 0 || i >= m_names.Count() || HeaderList->selectedItems().isEmpty())
        return;
    if (ShowMessageDlg(this, "Delete the header, " + m_names[i] + " ? ", mtConfirmation,
            mbOKCancel, mrCancel)
        != mrOk)
        return;
    m_names.Delete(i);
    showNames(-1);
    HeaderList->setCurrentRow(-1);
    HeaderList->clearSelection();
    DeleteBtn->setEnabled(false);
}

void TEHeadersDlg::PopupResetClick()
{
    if (ShowMessageDlg(this, "Reset the header list to it's original state? ", mtConfirmation,
            mbOKCancel, mrCancel)
        != mrOk)
        return;
    // Only the working list is reset here. The database keeps the old names until the dialog
    // closes and stores, so the reset can still be dropped.
    m_names.Clear();
    showNames(-1);
    Delay(200);   // long enough for the empty list to be seen
    StringList builtin;
    builtin.SetCommaText(BUILTIN_KNOWN_HEADERS);
    for (const AnsiString &name : builtin)
        m_names.Add(name);
    showNames(-1);
}

bool TEHeadersDlg::store()
{
    if (!VNDB || !SetSettingGroup(VNDB, GRP_HDRS, m_names))
        return false;   // the store has told the user; the list stays in the dialog
    // The stored text becomes the new point of comparison, so the same list is not written or
    // asked about a second time.
    m_saved = true;
    m_loaded = m_names.CommaText();
    return true;
}

void TEHeadersDlg::done(int result)
{
    // Escape and the title bar arrive here too, with 0. Ok stores a changed list without asking;
    // any other result asks first. No closes and drops the changes, Yes stores and then closes
    // with the original result, and any other answer keeps the dialog open. A failed store also
    // keeps it open, so the edits are not lost.
    if (m_names.CommaText() != m_loaded) {
        if (result != 1) {
            const int answer
                = AskSaveChangesOnClose(this, "Your list is modified. Save your changes? ");
            if (answer == mrNo) {
                QDialog::done(result);
                return;
            }
            if (answer != mrYes)
                return;
        }
        if (!store())
            return;
    }
    QDialog::done(result);
}

bool ShowKnownHeaders(QWidget *owner)
{
    TEHeadersDlg dlg(owner);
    // The result of exec does not tell whether the list was stored: a Yes to the question after
    // Cancel stores it, yet closes with 2.
    dlg.exec();
    return dlg.Saved();
}
