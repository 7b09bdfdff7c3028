/*
 * Shows the stored contacts and, when given the lines of a message, lets the user choose its
 * recipients. On first showing, FormShow splits the To, Cc and Bcc fields into three boxes with
 * one entry per line; the buttons append contacts, and done() writes the boxes back through
 * WriteRecipientFields. The contact names live in the sorted m_contacts, whose indexes match the
 * rows of ContactBox, so a change to the names is followed by showContacts. Closing with Cancel
 * leaves the message as it was but does not bring back a deleted contact.
 */
#include "ui/addressbkdlgs.h"

#include "message/msgmans.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "ui/composesend.h"
#include "ui/contactdlgs.h"
#include "ui/dlgsupport.h"
#include "shell/settings.h"

#include <QAction>
#include <QFontInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

// ---------------------------------------------------------------------------------------------
// The recipient fields

namespace {

// The order counts: writeField uses the value as an index into its table of header names.
enum class Field { To, Cc, Bcc };

// The field's lines: "Name: first,", " second,", ... " last".
StringList fieldLines(const AnsiString &name, const StringList &entries)
{
    // The leading space marks a line as the continuation of a folded mail header, and the comma
    // separates it from the next entry. A single entry gives one line without a comma.
    StringList out;
    for (int i = 0; i < entries.Count(); ++i) {
        AnsiString line = (i == 0 ? name + " " : AnsiString(" ")) + entries[i];
        if (i + 1 < entries.Count())
            line += ",";
        out.Add(line);
    }
    return out;
}

// A blank entry would make a continuation line that ends the header, so blank ones go.
StringList usableEntries(const StringList &entries)
{
    // Trim serves only the test, so entries are kept with their own spacing, and repeated entries
    // stay. An empty result tells writeField that the field has no recipients.
    StringList out;
    out.SetDuplicates(StringList::Duplicates::Accept);
    for (const AnsiString &e : entries)
        if (!Trim(e).isEmpty())
            out.Add(e);
    return out;
}

// Replaces one recipient field. The variable at holds the line where the new field goes: the place
// of the first field removed or, if there was none, a place worked out from the other fields.
void writeField(StringList &lines, Field field, const StringList &rawEntries)
{
    static const char *const names[] = { "To:", "Cc:", "Bcc:" };
    const AnsiString name = names[int(field)];
    const StringList entries = usableEntries(rawEntries);
    TMsgManager msg(&lines);
    // The boxes showed the entries of every field of the name: they all give way to the one
    // field written, where the first stood.
    int at = msg.DeleteHeader(name);
    // Repeats until DeleteHeader gives a negative result. The first position stays valid, since
    // the fields removed here stood below it.
    while (at >= 0 && msg.DeleteHeader(name) >= 0) { }
    // With no entries Cc and Bcc disappear, while a To field that existed is put back empty in its
    // old place. A missing To is not added.
    if (entries.IsEmpty()) {
        if (field == Field::To && at >= 0)
            lines.Insert(at, "To: ");
        return;
    }
    // The message had no such field. Cc goes behind To; Bcc goes behind Cc or, without one, behind
    // To; To itself, and any field that finds no neighbour, goes to the end of the header.
    if (at < 0) {
        switch (field) {
        case Field::To:
            at = msg.EOH();
            break;
        case Field::Cc:
            at = msg.HeaderFieldEnd("To:");
            break;
        case Field::Bcc:
            at = msg.HeaderFieldEnd("Cc:");
            if (at < 0)
                at = msg.HeaderFieldEnd("To:");
            break;
        }
        if (at < 0)
            at = msg.EOH();
    }
    const StringList add = fieldLines(name, entries);
    for (int i = 0; i < add.Count(); ++i)
        lines.Insert(at + i, add[i]);
}

} // namespace

// The order matters for new fields: Cc looks for the end of To, and Bcc for the end of Cc, so each
// has to find the earlier one already written.
void WriteRecipientFields(
    StringList &lines, const StringList &to, const StringList &cc, const StringList &bcc)
{
    writeField(lines, Field::To, to);
    writeField(lines, Field::Cc, cc);
    writeField(lines, Field::Bcc, bcc);
}

// ---------------------------------------------------------------------------------------------
// TAddressBkDlg

TAddressBkDlg::TAddressBkDlg(QWidget *owner, StringList *lines)
    : QDialog(owner)
    , m_lines(lines)
{
    // A null lines pointer means the plain address book. Otherwise the message is borrowed, read
    // when the dialog is shown and changed in done(), so it must outlive the dialog.
    setObjectName(QStringLiteral("AddressBkDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Label1 = new QLabel(QStringLiteral("Contacts"), Bevel1);
    Label1->setObjectName(QStringLiteral("Label1"));
    ContactBox = new QListWidget(Bevel1);
    ContactBox->setObjectName(QStringLiteral("ContactBox"));
    // Needed for the customContextMenuRequested signal connected below.
    ContactBox->setContextMenuPolicy(Qt::CustomContextMenu);
    Label1->setBuddy(ContactBox);
    auto button = [](QWidget *parent, const char *name, const char *caption) {
        auto *b = new QPushButton(QString::fromLatin1(caption), parent);
        b->setObjectName(QString::fromLatin1(name));
        return b;
    };
    NewBtn = button(Bevel1, "NewBtn", "&new");
    EditBtn = button(Bevel1, "EditBtn", "&edit");
    DeleteBtn = button(Bevel1, "DeleteBtn", "&delete");
    EditBtn->setEnabled(false);
    DeleteBtn->setEnabled(false);
    ToBtn = button(Bevel1, "ToBtn", "To->");
    CcBtn = button(Bevel1, "CcBtn", "Cc->");
    BcBtn = button(Bevel1, "BcBtn", "Bcc->");
    for (QPushButton *b : { ToBtn, CcBtn, BcBtn })
        b->setEnabled(false);
    QFont memoFont(QStringLiteral("Microsoft Sans Serif"));
    memoFont.setPixelSize(11);
    auto memo = [this, &memoFont](const char *name) {
        auto *m = new QPlainTextEdit(Bevel1);
        m->setObjectName(QString::fromLatin1(name));
        m->setFont(memoFont);
        // Without wrapping, an entry takes one row however long it is, which the height
        // calculation in AddRecipient relies on.
        m->setLineWrapMode(QPlainTextEdit::NoWrap);
        // Tab moves to the next control and does not put a tab character into a recipient entry.
        m->setTabChangesFocus(true);
        m->setFixedHeight(m_lineHeight);
        return m;
    };
    To = memo("To");
    Cc = memo("Cc");
    Bc = memo("Bc");
    OkBtn = button(this, "OkBtn", "Ok");
    OkBtn->setDefault(true);
    CancelBtn = button(this, "CancelBtn", "Cancel");

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    auto item = [this](const char *name, const char *caption) {
        QAction *a = PopupMenu1->addAction(QString::fromLatin1(caption));
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    New1 = item("New1", "&New");
    Edit1 = item("Edit1", "&Edit");
    Delete1 = item("Delete1", "&Delete");
    N1 = PopupMenu1->addSeparator();
    N1->setObjectName(QStringLiteral("N1"));
    Resizedialog1 = item("Resizedialog1", "&Resize dialog");
    Locksize1 = item("Locksize1", "&Lock size");

    auto *head = new QHBoxLayout;
    head->addWidget(Label1);
    head->addStretch();
    head->addWidget(NewBtn);
    head->addWidget(EditBtn);
    head->addWidget(DeleteBtn);
    auto *rows = new QGridLayout;
    rows->setVerticalSpacing(4);
    rows->addWidget(ToBtn, 0, 0, Qt::AlignTop);
    rows->addWidget(To, 0, 1, Qt::AlignTop);
    rows->addWidget(CcBtn, 1, 0, Qt::AlignTop);
    rows->addWidget(Cc, 1, 1, Qt::AlignTop);
    rows->addWidget(BcBtn, 2, 0, Qt::AlignTop);
    rows->addWidget(Bc, 2, 1, Qt::AlignTop);
    rows->setColumnStretch(1, 1);
    auto *inner = new QVBoxLayout(Bevel1);
    inner->addLayout(head);
    inner->addWidget(ContactBox, 1);
    inner->addLayout(rows);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    auto *main = new QVBoxLayout(this);
    main->addWidget(Bevel1, 1);
    main->addLayout(buttons);

    connect(ContactBox, &QListWidget::itemSelectionChanged, this, [this] { ContactBoxClick(); });
    connect(ContactBox, &QListWidget::itemDoubleClicked, this, [this] { Open1Click(); });
    connect(ContactBox, &QWidget::customContextMenuRequested, this, [this](const QPoint &p) {
        PopupMenu1Popup();
        PopupMenu1->exec(ContactBox->viewport()->mapToGlobal(p));
    });
    connect(NewBtn, &QPushButton::clicked, this, [this] { New1Click(); });
    connect(EditBtn, &QPushButton::clicked, this, [this] { Edit1Click(); });
    connect(DeleteBtn, &QPushButton::clicked, this, [this] { Delete1Click(); });
    connect(New1, &QAction::triggered, this, [this] { New1Click(); });
    connect(Edit1, &QAction::triggered, this, [this] { Edit1Click(); });
    connect(Delete1, &QAction::triggered, this, [this] { Delete1Click(); });
    connect(ToBtn, &QPushButton::clicked, this, [this] { ToBtnClick(); });
    connect(CcBtn, &QPushButton::clicked, this, [this] { CcBtnClick(); });
    connect(BcBtn, &QPushButton::clicked, this, [this] { BcBtnClick(); });
    connect(Resizedialog1, &QAction::triggered, this, [this] { Resizedialog1Click(); });
    connect(Locksize1, &QAction::triggered, this, [this] { Locksize1Click(); });
    connect(OkBtn, &QPushButton::clicked, this, [this] { done(1); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(2); });

    resize(528, 480);
    RestorePlacement(this, "addrsbkdlg");
    // Taken after the stored placement is restored, so that the destructor compares with the
    // restored size and not with the default one.
    m_signature = SizeSignature(this);
    SetSizeableBorder(this, false);
    ApplyIniFont(this, "dialogfont");
    ApplyIniFont(ContactBox, "windowfont");
    // The memos get their own font again after the dialog font was applied, because FormShow
    // derives the row height from it.
    for (QPlainTextEdit *m : { To, Cc, Bc })
        m->setFont(memoFont);

    // Sorting puts a new or renamed contact in its place on Add, and showContacts copies that
    // order into the list box.
    m_contacts.SetSorted(true);
    m_contacts.SetDuplicates(StringList::Duplicates::Accept);
    StringList stored;
    // Without an open store the list simply stays empty.
    if (VNDB)
        ListContacts(VNDB, stored);
    for (const AnsiString &name : stored)
        m_contacts.Add(name);
    showContacts(AnsiString());

    if (!SelectMode()) {
        setWindowTitle(QStringLiteral("Address Book"));
        OkBtn->setText(QStringLiteral("Done"));
        CancelBtn->hide();
        // The list reaches down over the recipient rows, which are out of reach here.
        for (QWidget *w : std::initializer_list<QWidget *> { ToBtn, To, CcBtn, Cc, BcBtn, Bc }) {
            w->setEnabled(false);
            w->hide();
        }
    } else {
        setWindowTitle(QStringLiteral("Select Recipients"));
        const TFont windowFont = ReadIniFont("windowfont");
        for (QPlainTextEdit *m : { To, Cc, Bc }) {
            QPalette p = m->palette();
            p.setColor(QPalette::Text, ColorToQColor(windowFont.Color, p.color(QPalette::Text)));
            m->setPalette(p);
        }
        // Owned by the dialog and deleted in its destructor; the plain address book does not
        // create one.
        m_msg = new TMsgManager(m_lines);
    }
    CenterOverForm(this, owner);
}

TAddressBkDlg::~TAddressBkDlg()
{
    StorePlacementIfResized(this, "addrsbkdlg", m_signature);
    delete m_msg;
}

// Refills the box from m_contacts and selects the given name, or nothing if it is empty or not
// found. Signals are blocked so that the handler does not run on a half-filled list; that is why
// ContactBoxClick is called by hand at the end.
void TAddressBkDlg::showContacts(const AnsiString &selected)
{
    const QSignalBlocker block(ContactBox);
    ContactBox->clear();
    for (const AnsiString &name : m_contacts)
        ContactBox->addItem(ToQString(name));
    int row = -1;
    if (!selected.isEmpty())
        for (int i = 0; i < m_contacts.Count() && row < 0; ++i)
            if (m_contacts[i] == selected)
                row = i;
    ContactBox->setCurrentRow(row);
    if (row < 0)
        ContactBox->clearSelection();
    ContactBoxClick();
}

// Asks for a current row and a selection, since Qt can keep a row current after it has been
// deselected. The row is an index into m_contacts; an empty result means that nothing is selected.
AnsiString TAddressBkDlg::SelectedContact() const
{
    const int i = ContactBox->currentRow();
    if (i < 0 || i >= m_contacts.Count() || ContactBox->selectedItems().isEmpty())
        return AnsiString();
    return m_contacts[i];
}

// An unknown name leaves the selection as it is and gives false.
bool TAddressBkDlg::SelectContact(const AnsiString &name)
{
    const int i = m_contacts.IndexOf(name);
    if (i < 0)
        return false;
    ContactBox->setCurrentRow(i);
    ContactBoxClick();
    return true;
}

// The inverse of AddRecipient: each line of the box is one entry. Blank lines may come along here
// and are dropped later by usableEntries.
StringList TAddressBkDlg::MemoLines(const QPlainTextEdit *memo)
{
    StringList lines;
    lines.SetText(FromQString(memo->toPlainText()));
    return lines;
}

void TAddressBkDlg::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    FormShow();
}

void TAddressBkDlg::FormShow()
{
    // Qt sends a show event each time the dialog is shown; without m_shown a second one would
    // append the message's recipients again.
    if (!SelectMode() || m_shown)
        return;
    m_shown = true;
    // Font heights are negative pixel sizes in the classic measure: a font of 11 pixels gives 23.
    const int pixels
        = To->font().pixelSize() > 0 ? To->font().pixelSize() : QFontInfo(To->font()).pixelSize();
    m_lineHeight = 12 + pixels;
    for (QPlainTextEdit *m : { To, Cc, Bc })
        m->setFixedHeight(m_lineHeight);
    const std::pair<const char *, QPlainTextEdit *> fields[]
        = { { "To:", To }, { "Cc:", Cc }, { "Bcc:", Bc } };
    // Runs after the heights are reset, because AddRecipient grows each box from its one-line
    // height.
    for (const auto &[name, memo] : fields) {
        StringList entries;
        m_msg->SplitRecipients(name, entries);
        for (const AnsiString &entry : entries)
            AddRecipient(memo, entry);
    }
}

// Appends one entry as a line of its own. With a line height of 23, each entry after the first
// adds 13 pixels, so three entries give 23 + 13 + 13 = 49. minimumHeight() serves as the current
// height, because setFixedHeight sets minimum and maximum alike.
void TAddressBkDlg::AddRecipient(QPlainTextEdit *memo, const AnsiString &entry)
{
    memo->setUpdatesEnabled(false);
    // Each further entry makes the box a line taller; the list above gives up the room.
    if (!memo->toPlainText().isEmpty())
        memo->setFixedHeight(memo->minimumHeight() + (m_lineHeight - 10));
    memo->appendPlainText(ToQString(entry));
    // textCursor() returns a copy, so the move takes effect only through setTextCursor. Going back
    // to the start keeps the first entry in view.
    QTextCursor start = memo->textCursor();
    start.movePosition(QTextCursor::Start);
    memo->setTextCursor(start);
    memo->ensureCursorVisible();
    memo->setUpdatesEnabled(true);
}

// The recipient buttons follow the selection in select mode only; in the plain address book they
// stay disabled.
void TAddressBkDlg::ContactBoxClick()
{
    const bool selected = !SelectedContact().isEmpty();
    EditBtn->setEnabled(selected);
    DeleteBtn->setEnabled(selected);
    if (SelectMode())
        for (QPushButton *b : { ToBtn, CcBtn, BcBtn })
            b->setEnabled(selected);
}

// A double click does what the mode is for: it adds the contact to To or opens it for editing.
void TAddressBkDlg::Open1Click()
{
    if (SelectMode())
        ToBtnClick();
    else
        Edit1Click();
}

void TAddressBkDlg::New1Click()
{
    const AnsiString name = NewContact(this);
    // An empty name means there is no new contact to show, so list and selection stay as they are.
    if (name.isEmpty())
        return;
    m_contacts.Add(name);
    showContacts(name);
}

void TAddressBkDlg::Edit1Click()
{
    const AnsiString old = SelectedContact();
    if (old.isEmpty())
        return;
    const AnsiString name = EditContact(this, old);
    // With an empty or unchanged name the list already shows the right thing.
    if (name.isEmpty() || name == old)
        return;
    // The old name is taken out and the new one added, not replaced in place, so that the sorted
    // list finds the new position.
    const int i = m_contacts.IndexOf(old);
    if (i >= 0)
        m_contacts.Delete(i);
    m_contacts.Add(name);
    showContacts(name);
}

void TAddressBkDlg::Delete1Click()
{
    const AnsiString name = SelectedContact();
    if (name.isEmpty())
        return;
    if (ShowMessageDlg(
            this, "Delete the current contact. Are you sure?   ", mtConfirmation, mbOKCancel, mrCancel)
        == mrCancel)
        return;
    // The store comes first and the list second, so a contact that could not be deleted does not
    // vanish from the screen.
    if (!VNDB || !DeleteContact(VNDB, name))
        return; // the store has told the user; the entry stays
    const int i = m_contacts.IndexOf(name);
    if (i >= 0)
        m_contacts.Delete(i);
    showContacts(AnsiString());
}

// Checks mode and selection itself, as Open1Click also calls it and a double click does not depend
// on the button being enabled.
void TAddressBkDlg::ToBtnClick()
{
    const AnsiString name = SelectedContact();
    if (SelectMode() && !name.isEmpty())
        AddRecipient(To, name);
}

void TAddressBkDlg::CcBtnClick()
{
    const AnsiString name = SelectedContact();
    if (SelectMode() && !name.isEmpty())
        AddRecipient(Cc, name);
}

void TAddressBkDlg::BcBtnClick()
{
    const AnsiString name = SelectedContact();
    if (SelectMode() && !name.isEmpty())
        AddRecipient(Bc, name);
}

// Called before the menu opens. A new contact can be made without a selection; editing and
// deleting need one.
void TAddressBkDlg::PopupMenu1Popup()
{
    const bool selected = !SelectedContact().isEmpty();
    New1->setEnabled(true);
    Edit1->setEnabled(selected);
    Delete1->setEnabled(selected);
}

void TAddressBkDlg::Resizedialog1Click()
{
    SetSizeableBorder(this, true, QSize(300, 250));
}

void TAddressBkDlg::Locksize1Click()
{
    SetSizeableBorder(this, false);
}

void TAddressBkDlg::done(int result)
{
    // Reduces the outcome to 1 or 2: Escape, for instance, arrives as 0 from QDialog::reject and
    // becomes 2. The entry points test for 1.
    result = result == 1 ? 1 : 2;
    if (result == 1 && SelectMode()) {
        // Nothing goes into the message with question marks for characters unasked.
        const std::pair<const char *, QPlainTextEdit *> lists[]
            = { { "Your To: list", To }, { "Your Cc: list", Cc }, { "Your Bcc: list", Bc } };
        // All three boxes are checked before anything is written, so declining at the Bcc box
        // leaves To and Cc in the message unchanged as well. The dialog then stays open with the
        // focus in the box concerned.
        for (const auto &[what, memo] : lists) {
            if (!ConfirmLostChars(this, memo->toPlainText(), what, "the address book")) {
                memo->setFocus();
                return;
            }
        }
        // Rewrites all three fields, including those the user did not touch, so their line breaks
        // may change even when the recipients are the same.
        WriteRecipientFields(*m_lines, MemoLines(To), MemoLines(Cc), MemoLines(Bc));
    }
    QDialog::done(result);
}

// ---------------------------------------------------------------------------------------------
// Entry operations

bool ShowAddressBook(QWidget *owner)
{
    // Null lines open the plain address book, where closing with Done writes no recipients.
    TAddressBkDlg dlg(owner, nullptr);
    return dlg.exec() == 1;
}

// The lines are changed only when this returns true; a cancelled dialog leaves them alone.
bool SelectRecipients(QWidget *owner, StringList &lines)
{
    TAddressBkDlg dlg(owner, &lines);
    return dlg.exec() == 1;
}
