/*
 * Lets the user pick, delete or rename a stored name, or type a name to save under. The
 * constructor reads the names through the function pointers of the kind into the sorted m_names,
 * and showNames copies them into the list widget in the same order, so that a row number is also
 * an index into m_names. SetOpenMode or SetSaveMode then sets m_saveMode, which decides what
 * enables Ok, what done checks and what Answer returns. Delete and rename go to the store first
 * and change m_names after it agreed.
 */
#include "ui/namepickers.h"

#include "ui/composesend.h"

#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/help.h"
#include "store/vndbs.h"
#include "ui/dlgsupport.h"
#include "ui/inputdlgs.h"

#include <QAction>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// What the store says of a name it refuses (record names typed by the user).
const char *const kBadNameText =
    "Sorry, I can't use that name! It holds a character that names can't have.   ";

} // namespace

// Keeps a reference to the kind, not a copy, so the kind has to outlive the dialog: the handlers
// and the destructor still read it.
TNamePickerDlg::TNamePickerDlg(QWidget *owner, const TNamePickerKind &kind)
    : QDialog(owner), m_kind(kind)
{
    // The dialog's object name comes from that of its list: "DraftList" gives "DraftDlg".
    setObjectName(QString::fromLatin1(kind.listName).replace(QStringLiteral("List"),
        QStringLiteral("Dlg")));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromLatin1(kind.caption));

    Label1 = new QLabel(QString::fromLatin1(kind.openPrompt), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    List = new QListWidget(this);
    List->setObjectName(QString::fromLatin1(kind.listName));
    MakeColumnList(List, 3);
    List->setContextMenuPolicy(Qt::CustomContextMenu);
    RenameBtn = new QPushButton(QStringLiteral("&rename"), this);
    RenameBtn->setObjectName(QStringLiteral("RenameBtn"));
    RenameBtn->setEnabled(false);
    DeleteBtn = new QPushButton(QStringLiteral("&delete"), this);
    DeleteBtn->setObjectName(QStringLiteral("DeleteBtn"));
    DeleteBtn->setEnabled(false);
    Label2 = new QLabel(QStringLiteral("Save as"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setAlignment((kind.label2Right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    SaveName = new QLineEdit(this);
    SaveName->setObjectName(QStringLiteral("SaveName"));
    if (kind.label2Right)
        Label2->setBuddy(SaveName);
    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    OkBtn->setEnabled(false);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    Help = new QPushButton(QStringLiteral("Help"), this);
    Help->setObjectName(QStringLiteral("Help"));

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Delete1 = PopupMenu1->addAction(QStringLiteral("&Delete"));
    Delete1->setObjectName(QStringLiteral("Delete1"));
    Rename1 = PopupMenu1->addAction(QStringLiteral("&Rename"));
    Rename1->setObjectName(QStringLiteral("Rename1"));
    PopupMenu1->addSeparator()->setObjectName(QStringLiteral("N1"));
    Resizedialog1 = PopupMenu1->addAction(QStringLiteral("&Resize dialog"));
    Resizedialog1->setObjectName(QStringLiteral("Resizedialog1"));
    Locksize1 = PopupMenu1->addAction(QString::fromLatin1(kind.locksizeCaption));
    Locksize1->setObjectName(QStringLiteral("Locksize1"));

    List->installEventFilter(this);
    // Follows the selection rather than the click, so that moves by keyboard update the buttons as
    // well.
    connect(List, &QListWidget::itemSelectionChanged, this, [this] { ListClick(); });
    connect(List, &QListWidget::itemDoubleClicked, this, [this] { Open1Click(); });
    connect(List, &QWidget::customContextMenuRequested, this, [this](const QPoint &p) {
        // The actions are brought up to date before the menu opens, since exec does not return
        // until it has closed.
        PopupMenu1Popup();
        // The point arrives in the coordinates of the viewport, not of the list's frame, and is
        // mapped from there.
        PopupMenu1->exec(List->viewport()->mapToGlobal(p));
    });
    connect(RenameBtn, &QPushButton::clicked, this, [this] { Rename1Click(); });
    connect(Rename1, &QAction::triggered, this, [this] { Rename1Click(); });
    connect(DeleteBtn, &QPushButton::clicked, this, [this] { Delete1Click(); });
    connect(Delete1, &QAction::triggered, this, [this] { Delete1Click(); });
    connect(Resizedialog1, &QAction::triggered, this,
        [this] { SetSizeableBorder(this, true, QSize(m_kind.minimumWidth, 0)); });
    connect(Locksize1, &QAction::triggered, this, [this] { SetSizeableBorder(this, false); });
    connect(OkBtn, &QPushButton::clicked, this, [this] { done(1); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(2); });
    connect(Help, &QPushButton::clicked, this,
        [this] { ShowHelp(this, m_kind.helpTopic); });

    auto *top = new QHBoxLayout;
    top->addWidget(Label1, 1);
    top->addWidget(RenameBtn);
    top->addWidget(DeleteBtn);
    auto *save = new QHBoxLayout;
    save->addWidget(Label2);
    save->addWidget(SaveName, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    buttons->addWidget(Help);
    auto *main = new QVBoxLayout(this);
    main->addLayout(top);
    main->addWidget(List, 1);
    main->addLayout(save);
    main->addLayout(buttons);

    // The default size comes first and a stored placement may then replace it. A minimum width of
    // 600 gives 600 by 326, one of 400 gives 534 by 326.
    resize(qMax(534, kind.minimumWidth), 326);
    RestorePlacement(this, kind.windowKey);
    // Taken after the placement is restored, so that it describes the restored size and not the
    // default one; the destructor hands it to StorePlacementIfResized.
    m_signature = SizeSignature(this);
    SetSizeableBorder(this, false);
    ApplyIniFont(this, "dialogfont");
    ApplyIniFont(List, "windowfont");
    // With a font above 11 points the top margin shrinks to 2 and the other three stay. A font set
    // in pixels reports -1 here and keeps its margins.
    if (font().pointSizeF() > 11)
        main->setContentsMargins(main->contentsMargins().left(), 2,
            main->contentsMargins().right(), main->contentsMargins().bottom());

    // Sorting is switched on before the first Add, so that names go in at their sorted places.
    m_names.SetSorted(true);
    StringList stored;
    // Without an open store the dialog still comes up, with an empty list.
    if (VNDB)
        kind.list(VNDB, stored);
    for (const AnsiString &name : stored)
        m_names.Add(name);
    showNames(-1);
    CenterOverForm(this, owner);
}

TNamePickerDlg::~TNamePickerDlg()
{
    StorePlacementIfResized(this, m_kind.windowKey, m_signature);
}

// Rebuilds the widget from m_names and selects the given row, or nothing for -1. Needed after a
// change of m_names, or rows and indexes would no longer match.
void TNamePickerDlg::showNames(int selected)
{
    List->clear();
    for (const AnsiString &name : m_names)
        List->addItem(ToQString(name));
    if (selected >= 0)
        List->setCurrentRow(selected);
    else
        List->setCurrentRow(-1);
    // Called outright, because a rebuild that ends with nothing selected need not raise the
    // selection signal, and the buttons would keep their old state.
    ListClick();
}

void TNamePickerDlg::SetOpenMode(const AnsiString &prompt)
{
    m_saveMode = false;
    Label1->setText(prompt.isEmpty() ? QString::fromLatin1(m_kind.openPrompt) : ToQString(prompt));
    SaveName->hide();
    Label2->hide();
}

// An empty current name is allowed: FormShow fills in a proposal when the dialog is shown.
void TNamePickerDlg::SetSaveMode(const AnsiString &currentName)
{
    m_saveMode = true;
    Label1->setText(QString::fromLatin1(m_kind.savePrompt));
    SaveName->show();
    Label2->show();
    SaveName->setText(ToQString(currentName));
    SaveName->setFocus();
    // Ok needs no selected row in this mode; done checks the typed name instead.
    OkBtn->setEnabled(true);
}

bool TNamePickerDlg::SelectName(const AnsiString &name)
{
    const int i = m_names.IndexOf(name);
    if (i < 0)
        return false;
    List->setCurrentRow(i);
    // The row may have been current already, in which case no signal comes; this call updates the
    // buttons and the save field in that case too.
    ListClick();
    return true;
}

// Returns the name as stored, with its blanks. An empty result can mean nothing selected or an
// empty listed name, which is why callers also look at selectedItems.
AnsiString TNamePickerDlg::SelectedName() const
{
    const int i = List->currentRow();
    // A row can be current, that is framed, without being selected; such a row does not count as
    // picked.
    if (i < 0 || i >= m_names.Count() || List->selectedItems().isEmpty())
        return AnsiString();
    return m_names[i];
}

// In save mode the field holds what done checked and wrote back. In open mode the trim happens on
// a copy: " Plan " is listed with its blanks and answered as "Plan" when the kind trims.
AnsiString TNamePickerDlg::Answer() const
{
    if (m_saveMode)
        return FromQString(SaveName->text());
    const AnsiString name = SelectedName();
    return m_kind.trimPicked ? name.trimmed() : name;
}

void TNamePickerDlg::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    FormShow();
}

bool TNamePickerDlg::eventFilter(QObject *watched, QEvent *e)
{
    // A list that gets the focus frames a name without selecting it, and a key that cannot move
    // (up at the top, any key with one name) would leave it so: with nothing selected, the first
    // key of the keyboard's moves selects the framed name (the first when none is), so that Ok
    // and Enter take it. From there the keys move the selection as ever.
    if (watched == List && e->type() == QEvent::KeyPress && List->count() > 0
        && List->selectedItems().isEmpty()) {
        switch (static_cast<QKeyEvent *>(e)->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            // Arrows on the numeric keypad carry the keypad modifier and still count; with Shift,
            // Ctrl or Alt the key goes on to the list unchanged.
            if (static_cast<QKeyEvent *>(e)->modifiers() & ~Qt::KeypadModifier)
                break;
            // No current row is -1 and becomes row 0; a framed row 2 stays 2 and becomes selected.
            List->setCurrentRow(qMax(List->currentRow(), 0), QItemSelectionModel::ClearAndSelect);
            // The key is used up here; passed on, it would also move the selection one step
            // further.
            return true;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, e);
}

// Proposes the first free numbered name when the save field is empty. With the prefix "Name" and
// Name1 and Name2 listed, the field gets Name3. A gap is filled first: with Name2 alone it is
// Name1. The loop ends because the list is finite.
void TNamePickerDlg::FormShow()
{
    if (!SaveName->text().isEmpty())
        return;
    for (int n = 1;; ++n) {
        const AnsiString name = m_kind.proposedPrefix + AnsiString::number(n);
        if (m_names.IndexOf(name) < 0) {
            SaveName->setText(ToQString(name));
            break;
        }
    }
}

void TNamePickerDlg::ListClick()
{
    const AnsiString name = SelectedName();
    // The second test covers a listed name that is itself empty: it can still be deleted or
    // renamed.
    const bool selected = !name.isEmpty() || !List->selectedItems().isEmpty();
    DeleteBtn->setEnabled(selected);
    RenameBtn->setEnabled(selected);
    OkBtn->setEnabled(selected || m_saveMode);
    // A pick in save mode replaces whatever was typed, in the trimmed form that done would make of
    // it anyway.
    if (m_saveMode && selected)
        SaveName->setText(ToQString(m_kind.trimPicked ? name.trimmed() : name));
}

void TNamePickerDlg::Open1Click()
{
    done(1);
}

void TNamePickerDlg::Delete1Click()
{
    // Row and name are both taken before the question is shown; the row is used again for m_names
    // once the store has removed the record.
    const int i = List->currentRow();
    const AnsiString name = SelectedName();
    if (i < 0 || List->selectedItems().isEmpty())
        return;
    if (ShowMessageDlg(this, m_kind.deleteQuestion + name + "'. Are you sure? ", mtConfirmation,
            mbOKCancel, mrCancel)
        != mrOk)
        return;
    // The record goes by the name as listed; the list follows the store only when it succeeded.
    if (!VNDB || !m_kind.remove(VNDB, name))
        return;
    m_names.Delete(i);
    showNames(-1);
    OkBtn->setEnabled(m_saveMode);
    RenameBtn->setEnabled(false);
    DeleteBtn->setEnabled(false);
}

void TNamePickerDlg::Rename1Click()
{
    const AnsiString old = SelectedName();
    if (List->selectedItems().isEmpty())
        return;
    TInputDlg dlg(this, &m_names);
    dlg.SetInitialValue(old);
    dlg.setWindowTitle(ToQString(m_kind.renameCaption));
    dlg.Prompt->setText(QStringLiteral("Enter new name"));
    // A cancelled input box counts as an empty name, which the test below treats as nothing to do.
    AnsiString name = dlg.exec() == 1 ? dlg.Value() : AnsiString();
    if (m_kind.trimPicked)
        name = name.trimmed();   // a name with outer blanks could not be picked again
    if (name.isEmpty() || name == old)
        return;
    // The lookup ignores letter case, so a change of case alone finds the old name itself. "plan"
    // to "Plan" is let through, while "plan" to "NOTES" is refused when "Notes" is listed.
    if (m_names.IndexOf(name) >= 0 && name.toLower() != old.toLower()) {
        ShowMessageDlg(this, "The value, " + name + ", already exists!", mtInformation, mbOK);
        return;
    }
    if (!VNDB || !m_kind.rename(VNDB, old, name))
        return;   // refused or failed: the store has told the user, the list stays as it was
    // The old name leaves before the new one comes in; otherwise a change of case alone would meet
    // its own old spelling in the list.
    m_names.Delete(m_names.IndexOf(old));
    // Add gives the sorted position of the new name, so that it is the one selected after the
    // rebuild.
    const int at = m_names.Add(name);
    showNames(at);
}

void TNamePickerDlg::PopupMenu1Popup()
{
    const bool selected = !List->selectedItems().isEmpty();
    Delete1->setEnabled(selected);
    Rename1->setEnabled(selected);
    Resizedialog1->setEnabled(!HasSizeableBorder(this));
    Locksize1->setEnabled(HasSizeableBorder(this));
}

// The buttons, a double click, Escape and the close box all end up here. A refusal returns without
// calling the base, which keeps the dialog open with the typed text.
void TNamePickerDlg::done(int result)
{
    if (result == 1 && m_saveMode) {
        // The name is kept in the program's character set: nothing of it is turned into
        // question marks unasked.
        if (!ConfirmLostChars(this, SaveName->text(), "The name you typed", "the name")) {
            SaveName->setFocus();
            return;
        }
        AnsiString name = FromQString(SaveName->text());
        // Trimmed before the empty test, so that a field of blanks is refused as empty when the
        // kind trims.
        if (m_kind.trimPicked)
            name = name.trimmed();
        if (name.isEmpty()) {
            ShowMessageDlg(this, m_kind.emptySaveMessage, mtInformation, mbOK);
            return;
        }
        if (!IsValidRecordName(name, false)) {
            ShowMessageDlg(this, kBadNameText, mtError, mbOK);
            return;
        }
        // Written back so that Answer returns the very name that passed the checks.
        SaveName->setText(ToQString(name));
    } else if (result == 1 && SelectedName().isEmpty() && List->selectedItems().isEmpty()) {
        result = 2;   // Ok with nothing picked ends as a cancel
    }
    // Callers see 1 or 2 and nothing else: Escape arrives as 0 and leaves as 2.
    QDialog::done(result == 1 ? 1 : 2);
}
