/*
 * Lets the user settle who a message is encrypted to, or choose a passphrase instead.
 * ChooseRecipients builds the dialog, which loads the public keys into the upper list and then
 * moves the rows that match the message's recipients to the lower one. Each row carries its long
 * key id as hidden data, and CollectRecipients joins these ids on Ok. Ticking conventional
 * encryption presses Ok itself, and the passphrase is asked for while FormCloseQuery decides
 * whether the dialog may close. The order matters: the key list must be filled before recipients
 * are matched.
 */
#include "pgprecipdlgs.h"

#include "gpg.h"
#include "pgpcpassdlgs.h"

#include "message/msgmans.h"
#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/utility.h"
#include "shell/settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Built on first use, and empty until Set is called; ChooseRecipients shows the dialog as long as
// it is empty.
PGPRecipientSeam::Hook &recipientHook()
{
    static PGPRecipientSeam::Hook h;
    return h;
}

const char *const kDesignLabel = "Your recipient list is valid. To encrypt your message to other "
                                 "recipients, drag the addresses from the upper list to the lower.";

// The long id behind a row's key text: what gpg is given.
constexpr int kLongIdRole = Qt::UserRole;

// Editing is switched off because a double-click moves a row between the lists. The column widths
// are starting values that the constructor taking the message lines replaces.
QTreeWidget *makeList(QWidget *parent, const char *name, const char *first)
{
    auto *l = new QTreeWidget(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setColumnCount(2);
    l->setHeaderLabels({ QString::fromLatin1(first), QStringLiteral("Key") });
    l->setRootIsDecorated(false);
    l->setEditTriggers(QAbstractItemView::NoEditTriggers);
    l->setSelectionBehavior(QAbstractItemView::SelectRows);
    l->setSelectionMode(QAbstractItemView::SingleSelection);
    l->setSortingEnabled(true);
    l->sortByColumn(0, Qt::AscendingOrder);
    l->setColumnWidth(0, 390);
    l->setColumnWidth(1, 100);
    return l;
}

// Rows sort by their caption as the list view sorts: without regard to case.
class TListRow : public QTreeWidgetItem {
public:
    bool operator<(const QTreeWidgetItem &other) const override
    {
        // An item that is not yet in a list has no sort column, so the caption is used. Ignoring
        // case puts "alice" before "Bob", where a plain byte comparison would put the capital
        // first.
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        return AnsiCompareText(FromQString(text(column)), FromQString(other.text(column))) < 0;
    }
};

// The list takes ownership of the row. The long id sits in column 1 beside the key text shown
// there, so each move between the lists has to carry it along with both captions.
QTreeWidgetItem *addRow(
    QTreeWidget *list, const AnsiString &caption, const AnsiString &key, const AnsiString &longId)
{
    auto *item = new TListRow;
    item->setText(0, ToQString(caption));
    item->setText(1, ToQString(key));
    item->setData(1, kLongIdRole, ToQString(longId));
    list->addTopLevelItem(item);
    return item;
}

} // namespace

void PGPRecipientSeam::Set(Hook hook)
{
    recipientHook() = std::move(hook);
}

TPGPrecipDlg::TPGPrecipDlg(QWidget *owner)
    : QDialog(owner)
{
    build();
}

TPGPrecipDlg::TPGPrecipDlg(QWidget *owner, StringList &lines)
    : QDialog(owner)
{
    build();
    // Leaves 123 pixels for the key column; the saved layout loaded next may replace this width.
    KeyList->setColumnWidth(0, KeyList->viewport()->width() - 123);
    RecipList->setColumnWidth(0, RecipList->viewport()->width() - 123);
    {
        IniFile ini(GetIniFileName());
        LoadWindowLayout(this, "recipdlg", KeyList, ini);
    }
    // The saved layout covers KeyList alone, so the lower list copies its width to keep the
    // columns in line.
    RecipList->setColumnWidth(0, KeyList->columnWidth(0));
    // Taken once the restored size and column width are in place, so the destructor can tell
    // whether the user changed them.
    m_signature = layoutSignature();
    ApplyFont(this, ReadIniFont("dialogfont"));
    const TFont windowFont = ReadIniFont("windowfont");
    ApplyFont(KeyList, windowFont);
    ApplyFont(RecipList, windowFont);
    // Remembered because SymmetricClick paints the text in the background colour and needs this
    // one to undo it.
    m_listColour = KeyList->palette().color(QPalette::Text);

    // MatchRecipients searches the rows of KeyList, so the keys have to be loaded first.
    LoadKeyList();
    TMsgManager mm(&lines);
    StringList entries;
    mm.GetRecipientEntries(entries);
    MatchRecipients(entries);
}

void TPGPrecipDlg::build()
{
    setObjectName(QStringLiteral("PGPrecipDlg"));
    setWindowTitle(QStringLiteral("PGP Encrypt To Recipients..."));
    resize(526, 464);

    KeyList = makeList(this, "KeyList", "User");
    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Label2 = new QLabel(QString::fromLatin1(kDesignLabel), Panel1);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setWordWrap(true);
    auto *panelLay = new QVBoxLayout(Panel1);
    panelLay->setContentsMargins(4, 4, 4, 4);
    panelLay->addWidget(Label2);
    RecipList = makeList(this, "RecipList", "Recipients");

    GroupBox1 = new QGroupBox(QStringLiteral("Options"), this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    Symmetric = new QCheckBox(QStringLiteral("&Conventional Encryption"), GroupBox1);
    Symmetric->setObjectName(QStringLiteral("Symmetric"));
    auto *groupLay = new QHBoxLayout(GroupBox1);
    groupLay->addWidget(Symmetric);
    Primary = new QCheckBox(QStringLiteral("Just primary user ids"), this);
    Primary->setObjectName(QStringLiteral("Primary"));
    Primary->setChecked(true);

    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setAutoDefault(false);

    auto *lay = new QVBoxLayout(this);
    lay->addWidget(KeyList, 3);
    auto *primaryRow = new QHBoxLayout;
    primaryRow->addStretch();
    primaryRow->addWidget(Primary);
    lay->addLayout(primaryRow);
    lay->addWidget(Panel1);
    lay->addWidget(RecipList, 2);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(GroupBox1);
    bottom->addStretch();
    bottom->addWidget(OkBtn);
    bottom->addWidget(CancelBtn);
    lay->addLayout(bottom);

    connect(OkBtn, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(mrCancel); });
    // Two different signals on purpose of effect: clicked comes from the user alone, while toggled
    // also fires for setChecked. FormCloseQuery relies on the latter when it unticks Symmetric and
    // expects SymmetricClick to restore the lists.
    connect(Primary, &QCheckBox::clicked, this, [this] { PrimaryClick(); });
    connect(Symmetric, &QCheckBox::toggled, this, [this] { SymmetricClick(); });
    connect(KeyList, &QTreeWidget::itemDoubleClicked, this, [this] { KeyListDblClick(); });
    connect(RecipList, &QTreeWidget::itemDoubleClicked, this, [this] { RecipListDblClick(); });

    if (parentWidget())
        CenterOverForm(this, parentWidget()->window());
}

TPGPrecipDlg::~TPGPrecipDlg()
{
    // In conventional mode this member holds the typed passphrase, so it is cleared before the
    // memory is given back.
    WipeString(m_passphrase);
    // The signature is empty when the dialog was built without message lines; no layout was loaded
    // then, and none is saved. Otherwise the file is written just when the size or the column
    // width has changed.
    if (!m_signature.isEmpty() && layoutSignature() != m_signature) {
        IniFile ini(GetIniFileName());
        SaveWindowLayout(this, "recipdlg", KeyList, ini);
    }
}

// Compared for equality and not parsed again: 526 by 464 with a column of 390 gives "526464390".
AnsiString TPGPrecipDlg::layoutSignature() const
{
    return IntToStr(width()) + IntToStr(height()) + IntToStr(KeyList->columnWidth(0));
}

// When the gpg setup check fails the records stay empty, and LoadKeyRecords then simply clears the
// list.
void TPGPrecipDlg::LoadKeyList()
{
    TGPG gpg(parentWidget());
    StringList records;
    if (gpg.CheckSetup())
        gpg.ListPublicKeys(records);
    LoadKeyRecords(records);
}

void TPGPrecipDlg::LoadKeyRecords(const StringList &records)
{
    m_records = records;
    // Redrawing is held back while the rows are added and must be switched on again at the end;
    // the loop therefore uses continue and does not return early.
    SetRedraw(KeyList, false);
    KeyList->clear();
    AnsiString keyId, longId;
    bool firstUid = false;
    for (const AnsiString &r : records) {
        const AnsiString type = KeyRecordType(r);
        if (type == "pub") {
            // An expired key's user ids must not take the id of the key listed before it.
            keyId.clear();
            longId.clear();
        }
        // For an expired pub record this comes after the ids were cleared, so its uid records find
        // keyId empty and are dropped with it.
        if (KeyRecordValidity(r) == "e")
            continue;
        if (type != "pub" && type != "uid")
            continue;
        if (type == "uid") {
            // gpg 2.2 lists the primary user id as the first uid record: it is already the
            // pub record's own user id.
            const bool primaryCopy = firstUid;
            firstUid = false;
            // With Primary unticked, a key with one pub and two uid records gives two rows: the
            // pub record's user id and the second uid. The first uid is dropped as a copy. With
            // Primary ticked just the pub row remains.
            if (Primary->isChecked() || primaryCopy || keyId.isEmpty())
                continue;
        } else {
            keyId = KeyRecordKeyID(r);
            // Fields count from zero, so 4 is the fifth field of gpg's colon listing, the long key
            // id. It is kept for the uid records that follow, which belong to this key.
            longId = GetField(4, r, ':', "");
            firstUid = true;
        }
        const AnsiString uid = KeyRecordUserID(r);
        // A user id without a mail address is left out of the list.
        if (ExtractAddress(uid).isEmpty())
            continue;
        addRow(KeyList, uid, "0x" + keyId, "0x" + longId);
    }
    SetRedraw(KeyList, true);
}

// Compares the whole entry, name and address together, with the user id, ignoring case; the first
// equal row wins. An entry with no equal row is still listed, but with no key.
void TPGPrecipDlg::MatchRecipients(const StringList &entries)
{
    RecipList->clear();
    m_missing = 0;
    for (const AnsiString &entry : entries) {
        QTreeWidgetItem *found = nullptr;
        for (int i = 0; i < KeyList->topLevelItemCount() && !found; ++i) {
            QTreeWidgetItem *row = KeyList->topLevelItem(i);
            if (AnsiSameText(FromQString(row->text(0)), entry))
                found = row;
        }
        QTreeWidgetItem *added;
        if (found) {
            added = addRow(RecipList, entry, FromQString(found->text(1)),
                FromQString(found->data(1, kLongIdRole).toString()));
            // Deleting the row takes it out of KeyList, so a matched key is moved and not copied.
            // A second entry with the same text would need another equal row to match.
            delete found;
        } else {
            added = addRow(RecipList, entry, "", "");
            ++m_missing;
        }
        // The strikeout depends on the key text, so it is set after the row has been filled.
        RecipListAdvancedCustomDrawItem(added);
    }
    if (m_missing != 0)
        Label2->setText(QStringLiteral("You have %1 addresses I can't find PGP keys for. "
                                       "Double-click items in the top list to move to the lower "
                                       "list.")
                            .arg(m_missing));
}

void TPGPrecipDlg::RecipListAdvancedCustomDrawItem(QTreeWidgetItem *item)
{
    // A recipient without a key is struck out.
    QFont f = item->font(0);
    // Set both ways, not just switched on, so the same call suits rows with a key and rows
    // without.
    f.setStrikeOut(item->text(1).isEmpty());
    item->setFont(0, f);
    item->setFont(1, f);
}

// What comes back depends on the mode, so a caller has to read the Symmetric box as well to know
// whether it holds a passphrase or key ids.
AnsiString TPGPrecipDlg::CollectRecipients() const
{
    if (Symmetric->isChecked())
        return m_passphrase;
    AnsiString out;
    for (int i = 0; i < RecipList->topLevelItemCount(); ++i) {
        const AnsiString id
            = FromQString(RecipList->topLevelItem(i)->data(1, kLongIdRole).toString());
        // Recipients without a key contribute nothing. Rows with the ids 0xA, none and 0xB give
        // "0xA,0xB", since the comma is added just when the text already has something in it.
        if (id.isEmpty())
            continue;
        if (!out.isEmpty())
            out += ',';
        out += id;
    }
    return out;
}

// The Primary box is read inside LoadKeyRecords, so the listing has to be gone through again for a
// change to show.
void TPGPrecipDlg::PrimaryClick()
{
    LoadKeyList();
}

void TPGPrecipDlg::KeyListDblClick()
{
    QTreeWidgetItem *row = KeyList->currentItem();
    // A current row need not be a selected one; both are required before anything moves.
    if (!row || !row->isSelected())
        return;
    QTreeWidgetItem *added = addRow(RecipList, FromQString(row->text(0)), FromQString(row->text(1)),
        FromQString(row->data(1, kLongIdRole).toString()));
    RecipListAdvancedCustomDrawItem(added);
    // Deleted last, because the new row is filled from its texts and long id.
    delete row;
}

void TPGPrecipDlg::RecipListDblClick()
{
    QTreeWidgetItem *row = RecipList->currentItem();
    if (!row || !row->isSelected())
        return;
    // A recipient without a key did not come from the key list, so it is removed and not put back
    // there.
    if (!row->text(1).isEmpty())
        addRow(KeyList, FromQString(row->text(0)), FromQString(row->text(1)),
            FromQString(row->data(1, kLongIdRole).toString()));
    delete row;
}

void TPGPrecipDlg::SymmetricClick()
{
    if (Symmetric->isChecked()) {
        for (QTreeWidget *l : { KeyList, RecipList }) {
            QPalette pal = l->palette();
            const QColor back = palette().color(QPalette::Window);
            // Base and text get the same window colour, which makes the rows disappear into the
            // background while the lists are disabled.
            pal.setColor(QPalette::Base, back);
            pal.setColor(QPalette::Text, back);
            l->setPalette(pal);
            l->setEnabled(false);
        }
        Primary->setEnabled(false);
        Label2->setEnabled(false);
        m_savedLabel = Label2->text();
        GPGDelay(200);
        // Ticking the box acts as Ok: the click runs done and FormCloseQuery, which asks for the
        // passphrase. If none is given, the box is unticked there and this method runs again,
        // nested, through the other branch.
        OkBtn->click();
    } else {
        SetRedraw(this, false);
        for (QTreeWidget *l : { KeyList, RecipList }) {
            QPalette pal = l->palette();
            pal.setColor(QPalette::Base, QApplication::palette().color(QPalette::Base));
            pal.setColor(QPalette::Text, m_listColour);
            l->setPalette(pal);
            l->setEnabled(true);
        }
        SetRedraw(this, true);
        Primary->setEnabled(true);
        Label2->setEnabled(true);
        if (!m_savedLabel.isEmpty())
            Label2->setText(m_savedLabel);
    }
}

bool TPGPrecipDlg::FormCloseQuery(int result)
{
    if (result != mrOk)
        return true;
    // One recipient with a key is enough. With three rows of which one has a key, Ok is accepted
    // and CollectRecipients returns that single id.
    int withKey = 0;
    for (int i = 0; i < RecipList->topLevelItemCount(); ++i)
        if (!RecipList->topLevelItem(i)->text(1).isEmpty())
            ++withKey;
    if (!Symmetric->isChecked() && withKey == 0) {
        ShowMessageDlg(this,
            "You must either select at least one valid recipient   \n"
            "or choose the Conventional Encryption option.   \n",
            mtInformation, mbOK);
        return false;
    }
    if (Symmetric->isChecked()) {
        // The passphrase of an earlier attempt is wiped before the member is overwritten.
        WipeString(m_passphrase);
        m_passphrase = AskConventionalPassphrase(this);
        if (m_passphrase.isEmpty()) {
            // An empty passphrase means no conventional encryption: unticking brings the lists
            // back through SymmetricClick, and false keeps the dialog open for another choice.
            Symmetric->setChecked(false);
            return false;
        }
        GPGDelay(100);
    }
    return true;
}

// Both buttons and reject() arrive here. A refusal skips the base class call, so the modal loop
// goes on.
void TPGPrecipDlg::done(int result)
{
    if (!FormCloseQuery(result))
        return;
    QDialog::done(result);
}

void TPGPrecipDlg::reject()
{
    done(mrCancel);
}

bool ChooseRecipients(
    QWidget *owner, StringList &lines, AnsiString &recipients, bool &conventional, bool sign)
{
    // An installed hook takes over the whole job, including the output parameters and the return
    // value.
    if (recipientHook())
        return recipientHook()(owner, lines, recipients, conventional, sign);
    TPGPrecipDlg dlg(owner, lines);
    // A message that is also to be signed cannot be switched to conventional encryption here, so
    // its result is key ids.
    if (sign)
        dlg.Symmetric->setEnabled(false);
    if (dlg.exec() != mrOk)
        return false;
    conventional = dlg.Symmetric->isChecked();
    // The caller's old text may itself be a passphrase from an earlier run, so it is wiped before
    // being replaced. This happens after the Cancel return, which leaves it as it was.
    WipeString(recipients);
    recipients = dlg.CollectRecipients();
    // Gives the caller's text a buffer of its own before dlg goes out of scope and its destructor
    // wipes m_passphrase.
    recipients.detach();
    return true;
}
