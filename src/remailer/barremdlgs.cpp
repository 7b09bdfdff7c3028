/*
 * Lets the user tick remailers in one check list box that shows three lists in turn, and writes
 * back the lists that changed. TBarredLists holds the data and the rules between the lists;
 * TBarRemDlg moves ticks between it and the box. The constructor loads the stored lists, notes
 * them as the baseline, reads the names on offer and then shows Chains. On each switch showList
 * stores the box into the list being left before it refills the box for the next. OK, Cancel and
 * closing the window all end in done, which lets the dialog go only when FormCloseQuery agrees.
 */
#include "remailer/barremdlgs.h"

#include "platform/text/atomicfile.h"
#include "remailer/mixfiles.h"
#include "remailer/mixmaster.h"
#include "shell/global.h"
#include "shell/help.h"
#include "shell/utility.h"
#include "store/vndbs.h"

#include <QAction>
#include <QFile>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Used both to load and to save the placement, so the two always meet under the same key.
constexpr const char *kPlacementKey = "barremdlg";
// Fallback for both font settings, the dialog's and the list's.
constexpr const char *kDefaultFont = "Tahoma,10,r,0";

} // namespace

// ---- The lists --------------------------------------------------------------------------------

void TBarredLists::LoadNames(const StringList &pubringLines)
{
    // Clearing first lets a second call replace the names instead of adding to them. The sorting
    // and duplicate rules are then set on empty lists, before the first Add.
    Names.Clear();
    Middlemen.Clear();
    Names.SetSorted(true);
    Names.SetDuplicates(StringList::Duplicates::Ignore);
    Middlemen.SetSorted(true);
    Middlemen.SetDuplicates(StringList::Duplicates::Ignore);
    for (const AnsiString &line : pubringLines) {
        // Only lines holding "@" are taken as key lines; the rest of the keyring text is skipped.
        if (line.indexOf('@') < 0)
            continue;
        const AnsiString name = GetField(0, line, ' ', AnsiString());
        if (name.isEmpty() || Names.IndexOf(name) >= 0)
            continue; // the first key line of a name decides its flag
        Names.Add(name);
        // With "abc" in field 0 and "CM" in field 4, abc goes into both Names and Middlemen; with
        // "C" in field 4 it goes into Names alone.
        if (GetField(4, line, ' ', AnsiString()).indexOf('M') >= 0)
            Middlemen.Add(name);
    }
}

void TBarredLists::NoteLists()
{
    // The baseline is text, so the Modified checks notice a change of order as well as a name
    // added or removed.
    m_chainsNoted = ChainsList.CommaText();
    m_lastNoted = LastList.CommaText();
    m_directNoted = DirectList.CommaText();
}

// Works from the lists as last stored, not from the box, so ticks still in the box must go through
// StoreTicks first. A bar in ChainsList overrides the other two lists: the name's entry there is
// disabled.
QList<TBarredItem> TBarredLists::Items(int list) const
{
    QList<TBarredItem> items;
    for (const AnsiString &name : Names) {
        const bool barred = ChainsList.IndexOf(name) >= 0;
        TBarredItem item { name, false, true };
        switch (list) {
        case Chains:
            item.checked = barred;
            break;
        case Last:
            // A name barred from chains shows ticked here although LastList may not hold it, since
            // it can't be last either. It is disabled, as is a middleman, so the user can't change
            // that tick.
            item.checked = barred || LastList.IndexOf(name) >= 0;
            item.enabled = !barred && Middlemen.IndexOf(name) < 0;
            break;
        case Direct:
            // Unlike in Last, a name barred from chains shows unticked here, and disabled.
            item.checked = !barred && DirectList.IndexOf(name) >= 0;
            item.enabled = !barred;
            break;
        default:
            return {};
        }
        items.append(item);
    }
    // Names barred from chains that the keyring no longer lists stay visible and barred.
    if (list == Chains)
        for (const AnsiString &name : ChainsList)
            if (Names.IndexOf(name) < 0)
                items.append(TBarredItem { name, true, true });
    // The box is sorted (case-insensitively, as the list box sorts).
    std::stable_sort(items.begin(), items.end(), [](const TBarredItem &a, const TBarredItem &b) {
        // The sort is needed because the names appended for Chains come after the keyring's; it
        // merges them into their places.
        return AnsiCompareText(a.name, b.name) < 0;
    });
    return items;
}

void TBarredLists::StoreTicks(const QList<TBarredItem> &box)
{
    StringList *target = Current == Chains ? &ChainsList
        : Current == Last                  ? &LastList
        : Current == Direct                ? &DirectList
                                           : nullptr;
    // Current is None until the first list is shown; there is no list to fill then, and the box is
    // ignored.
    if (!target)
        return;
    target->Clear();
    // Disabled entries are left out even when ticked. Say abc is ticked in Chains: Last then shows
    // it ticked but disabled, and leaving Last does not put abc into LastList. Unticking it in
    // Chains later therefore leaves it free in Last too.
    for (const TBarredItem &item : box)
        if (item.checked && item.enabled)
            target->Add(item.name);
}

AnsiString TBarredLists::Instruction(int list)
{
    switch (list) {
    case Chains:
        return "Tick remailers you want barred completely from random chains";
    case Last:
        return "Tick remailers you want barred from last position in random chains";
    case Direct:
        return "Tick remailers you don't want messages sent directly to, see Help";
    default:
        return AnsiString();
    }
}

// ---- The dialog -------------------------------------------------------------------------------

TBarRemDlg::TBarRemDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName("BarRemDlg");
    setWindowTitle(" Barred Remailer Manager");
    QFont font("Microsoft Sans Serif");
    font.setPixelSize(13);
    setFont(font);

    Label1 = new QLabel(this);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    RemList = new QListWidget(this);
    RemList->setObjectName("RemList");
    // Filling downwards with wrapping is what makes the names run in columns; layOutColumns sets
    // the column width.
    RemList->setFlow(QListView::TopToBottom);
    RemList->setWrapping(true);
    RemList->setResizeMode(QListView::Adjust);
    RemList->setUniformItemSizes(true);
    RemList->setSelectionMode(QAbstractItemView::SingleSelection);
    RemList->setToolTip(" Right-click for options ");
    RemList->setStatusTip(" Right click for options ");
    RemList->setContextMenuPolicy(Qt::CustomContextMenu);
    Label1->setBuddy(RemList);
    RemList->viewport()->installEventFilter(this);

    ChainsBox = new QRadioButton("&Chains", this);
    ChainsBox->setObjectName("ChainsBox");
    // Checked before the signals are connected, so this shows no list; the constructor's last step
    // does that once the names are loaded.
    ChainsBox->setChecked(true);
    LastBox = new QRadioButton("&Last", this);
    LastBox->setObjectName("LastBox");
    DirectBox = new QRadioButton("&Direct", this);
    DirectBox->setObjectName("DirectBox");

    OkBtn = new QPushButton("Ok", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    HelpBtn = new QPushButton("Help", this);
    HelpBtn->setObjectName("HelpBtn");
    // Without this, Help would become the default button on getting the focus, and Enter would
    // open help instead of pressing Ok.
    HelpBtn->setAutoDefault(false);

    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName("PopupMenu");
    Resizedialog1 = PopupMenu->addAction("&Resize dialog");
    Resizedialog1->setObjectName("Resizedialog1");
    Locksize1 = PopupMenu->addAction("&Lock size");
    Locksize1->setObjectName("Locksize1");

    auto *radios = new QHBoxLayout;
    radios->addWidget(ChainsBox);
    radios->addWidget(LastBox);
    radios->addWidget(DirectBox);
    radios->addStretch();
    radios->addWidget(OkBtn);
    radios->addWidget(CancelBtn);
    radios->addWidget(HelpBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(RemList, 1);
    layout->addLayout(radios);

    // A switch makes two buttons emit toggled, the one going off and the one coming on; only the
    // latter may change the list.
    connect(ChainsBox, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            ChainsBoxClick();
    });
    connect(LastBox, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            LastBoxClick();
    });
    connect(DirectBox, &QRadioButton::toggled, this, [this](bool on) {
        if (on)
            DirectBoxClick();
    });
    // accept and reject both call the virtual done, so neither button closes the dialog without
    // the close query.
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(HelpBtn, &QPushButton::clicked, this, [this] { HelpBtnClick(); });
    connect(RemList, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        PopupMenuPopup();
        PopupMenu->popup(RemList->viewport()->mapToGlobal(pos));
    });
    connect(PopupMenu, &QMenu::aboutToShow, this, [this] { PopupMenuPopup(); });
    connect(Resizedialog1, &QAction::triggered, this, [this] { Resizedialog1Click(); });
    connect(Locksize1, &QAction::triggered, this, [this] { Locksize1Click(); });

    // 1. Placement: centred on the owner unless a size and place were saved.
    resize(471, 303);
    CenterOverForm(this, owner);
    IniFile ini(GetIniFileName());
    // Comes after the default size and centring so that a saved placement can replace them.
    LoadWindowPlacement(this, kPlacementKey, ini);
    // Taken after the placement is loaded: the destructor compares with this to see whether the
    // user resized the dialog.
    m_sizeNoted = sizeText();
    // The dialog starts locked; Resizedialog1Click lifts the limits set here.
    setFixedSize(size());

    // 2. Fonts.
    ApplyFont(this, FontFromString(ini.ReadString("settings", "dialogfont", kDefaultFont)));
    ApplyFont(RemList, FontFromString(ini.ReadString("settings", "windowfont", kDefaultFont)));

    // 3. The three lists as stored.
    const AnsiString starex = MixStarexFile();
    if (QFile::exists(ToPath(starex))) {
        AnsiString data, error;
        if (ReadWholeFile(starex, data, &error, kMaxRemailerFileSize))
            Lists.ChainsList.SetText(data);
        else
            ShowMessageDlg(this,
                "Sorry, I failed to open the file, " + AnsiString("starex.txt") + "! \n" + error,
                mtError, mbOK);
    }
    // Without a database both lists stay empty. After a failed read the list is cleared, so
    // nothing partly read is kept.
    if (VNDB) {
        if (!ReadBarred(VNDB, "last", Lists.LastList))
            Lists.LastList.Clear();
        if (!ReadBarred(VNDB, "direct", Lists.DirectList))
            Lists.DirectList.Clear();
    }
    // Must follow the loading and precede any change by the user, or the Modified checks would
    // compare with the wrong state.
    Lists.NoteLists();

    // 4. Without the downloaded keyring there is nothing to offer.
    const AnsiString upd = MixPubringUpdFile();
    if (!QFile::exists(ToPath(upd))) {
        ShowMessageDlg(this,
            "The file '" + AnsiString("pubring.upd")
                + "' is missing from my data directory. You'll   \n"
                  "need to update and save stats before continuing here.",
            mtInformation, mbOK);
        // m_ready is still false here, which makes ShowBarRemDlg return without showing the
        // dialog.
        return;
    }

    // 5. The names, then the Chains list.
    AnsiString data, error;
    StringList pubring;
    if (ReadWholeFile(upd, data, &error, kMaxRemailerFileSize))
        pubring.SetText(data);
    else
        ShowMessageDlg(this,
            "Sorry, I failed to open the file " + AnsiString("pubring.upd") + "!   \n" + error,
            mtError, mbOK);
    Lists.LoadNames(pubring);
    m_ready = true;
    // Called directly because the Chains button is already checked and will not emit toggled.
    ChainsBoxClick();
}

// Runs whether the dialog was accepted or cancelled, so a new size is kept even when the list
// changes are dropped.
TBarRemDlg::~TBarRemDlg()
{
    // A resized dialog reopens at its new size; a moved one is not remembered.
    if (sizeText() != m_sizeNoted) {
        IniFile ini(GetIniFileName());
        SaveWindowPlacement(this, kPlacementKey, ini);
    }
}

AnsiString TBarRemDlg::sizeText() const
{
    // Holds no position, so moving the dialog leaves it unchanged; 471 by 303 gives "471303".
    return IntToStr(width()) + IntToStr(height());
}

QList<TBarredItem> TBarRemDlg::BoxItems() const
{
    QList<TBarredItem> items;
    for (int i = 0; i < RemList->count(); ++i) {
        const QListWidgetItem *it = RemList->item(i);
        // Reads back the bytes showList put under UserRole, not the shown text, together with the
        // tick and the enabled flag that TBarredLists::StoreTicks judges by.
        items.append(TBarredItem { it->data(Qt::UserRole).toByteArray(),
            it->checkState() == Qt::Checked, (it->flags() & Qt::ItemIsEnabled) != 0 });
    }
    return items;
}

void TBarRemDlg::StoreTicks()
{
    Lists.StoreTicks(BoxItems());
}

void TBarRemDlg::showList(int list)
{
    // Also ends the nested call that comes when the button is checked further down.
    if (list == Lists.Current)
        return;
    RemList->setUpdatesEnabled(false);
    // Must come before Current changes and the box is cleared: the ticks go to the list Current
    // names, so a later call would put them into the wrong list or lose them.
    StoreTicks();
    Lists.Current = list;
    RemList->clear();
    Label1->setText(ToQString(TBarredLists::Instruction(list)));
    for (const TBarredItem &entry : Lists.Items(list)) {
        auto *item = new QListWidgetItem(ToQString(entry.name), RemList);
        // The name as bytes: what is stored is what was read, whatever the text shows.
        item->setData(Qt::UserRole, QByteArray(entry.name));
        // These flags replace the item's defaults, so an entry not given ItemIsEnabled below is
        // greyed and its tick can't be changed.
        Qt::ItemFlags flags = Qt::ItemIsUserCheckable | Qt::ItemIsSelectable;
        if (entry.enabled)
            flags |= Qt::ItemIsEnabled;
        item->setFlags(flags);
        item->setCheckState(entry.checked ? Qt::Checked : Qt::Unchecked);
    }
    QRadioButton *box = list == TBarredLists::Chains ? ChainsBox
        : list == TBarredLists::Last                 ? LastBox
                                                     : DirectBox;
    // Keeps the buttons in step when the list is changed from code. Checking the button emits
    // toggled and calls showList again, which returns at once because Current is already set.
    if (!box->isChecked())
        box->setChecked(true);
    // Needs the filled box, as the width depends on the longest name.
    layOutColumns();
    RemList->setUpdatesEnabled(true);
}

void TBarRemDlg::ChainsBoxClick()
{
    showList(TBarredLists::Chains);
}

void TBarRemDlg::LastBoxClick()
{
    showList(TBarredLists::Last);
}

void TBarRemDlg::DirectBoxClick()
{
    showList(TBarredLists::Direct);
}

void TBarRemDlg::HelpBtnClick()
{
    ShowHelp(this, "::/html/barredrems.htm>barred");
}

void TBarRemDlg::PopupMenuPopup()
{
    Resizedialog1->setEnabled(!m_sizeable);
    Locksize1->setEnabled(m_sizeable);
}

void TBarRemDlg::Resizedialog1Click()
{
    // setFixedSize had set both the minimum and the maximum, so both must be lifted before the
    // dialog can be resized.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setSizeGripEnabled(true);
    m_sizeable = true;
}

void TBarRemDlg::Locksize1Click()
{
    setSizeGripEnabled(false);
    setFixedSize(size());
    m_sizeable = false;
}

void TBarRemDlg::resizeEvent(QResizeEvent *e)
{
    QDialog::resizeEvent(e);
    layOutColumns();
}

bool TBarRemDlg::eventFilter(QObject *watched, QEvent *e)
{
    // The list's own area gets its size after the dialog's: the columns follow that.
    if (watched == RemList->viewport() && e->type() == QEvent::Resize)
        layOutColumns();
    // The resize is only watched, not swallowed, so the list still handles it.
    return QDialog::eventFilter(watched, e);
}

void TBarRemDlg::layOutColumns()
{
    // Four columns across the box, each at least as wide as its longest name with its tick
    // box needs: a name is never cut short (more columns scroll sideways instead).
    const int need = RemList->count() > 0 ? RemList->sizeHintForColumn(0) + 6 : 0;
    // With a viewport 444 wide a quarter is (444 - 4) / 4 = 110. If the longest name needs 96,
    // columns are 110 wide and four fit; if it needs 136, they are 136 wide and only three fit. No
    // column is narrower than 40.
    const int w = qMax(qMax(40, (RemList->viewport()->width() - 4) / 4), need);
    const QSize grid(w, RemList->fontMetrics().height() + 6);
    // Setting the grid lays the list out again and can resize the viewport, which calls this
    // method once more; the check stops that when nothing has changed.
    if (RemList->gridSize() != grid)
        RemList->setGridSize(grid);
}

// Each changed list is tried even after another failed. The baseline is not renewed, so a retry
// after a partial failure also writes again the lists that were saved the first time.
bool TBarRemDlg::SaveLists()
{
    bool ok = true;
    if (Lists.ChainsModified()) {
        AnsiString error;
        if (!WriteFileAtomic(MixStarexFile(), Lists.ChainsList.Text(), &error)) {
            ShowMessageDlg(this,
                "Sorry, I failed to save the barred remailers file, " + AnsiString("starex.txt")
                    + "! \n" + error,
                mtError, mbOK);
            ok = false;
        }
    }
    // The store shows its own box when a write fails.
    if (Lists.LastModified() && !(VNDB && WriteBarred(VNDB, "last", Lists.LastList)))
        ok = false;
    // A missing database counts as a failed save, as for the Last list.
    if (Lists.DirectModified() && !(VNDB && WriteBarred(VNDB, "direct", Lists.DirectList)))
        ok = false;
    if (!ok)
        return false;
    ShowMessageDlg(this,
        "Last remailer bars take effect next time you update pubring.mix.   "
        "All others are good to go. ",
        mtInformation, mbOK);
    return true;
}

bool TBarRemDlg::FormCloseQuery(int result)
{
    // The visible list's ticks are still only in the box; without this the last edits would be
    // neither noticed nor saved.
    StoreTicks();
    if (!Lists.Modified())
        return true;
    // OK saves without asking. Any other result asks first: No closes and drops the changes, Yes
    // saves, and any other answer keeps the dialog open.
    if (result != QDialog::Accepted) {
        const int answer
            = AskSaveChangesOnClose(this, "Your barred remailer list is modified. Save your changes? ");
        if (answer == mrNo)
            return true;
        if (answer != mrYes)
            return false;
    }
    // A failed save has been reported; the dialog stays open with the changes, so nothing is
    // announced as saved that was not.
    return SaveLists();
}

void TBarRemDlg::done(int result)
{
    // Returning without calling the base leaves the dialog open and exec running.
    if (!FormCloseQuery(result))
        return;
    QDialog::done(result);
}

bool ShowBarRemDlg(QWidget *owner)
{
    TBarRemDlg dlg(owner);
    if (!dlg.Ready())
        return false;
    // Changes saved by answering Yes after Cancel still give false here, because the dialog closes
    // with the result it was asked to close with.
    return dlg.exec() == QDialog::Accepted;
}
