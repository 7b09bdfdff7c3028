/*
 * Manages the proxy profiles and the two defaults, one for SMTP and one for HTTP. Each tree row
 * carries a whole profile; ProxyConfigToItem and ItemToProxyConfig convert between a row and named
 * values, and ListToProxyRecords turns the rows into the record lines used by the editor, the
 * default boxes and the store. Profile changes stay in the rows and set m_modified until
 * FormCloseQuery writes them, while a change of default goes to the ini file at once. The defaults
 * and the rows must both be loaded before FillDefaultBoxes runs, because it matches one against
 * the other.
 */
#include "transport/proxymandlgs.h"

#include "platform/ui/events.h"
#include "shell/global.h"
#include "shell/help.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "transport/profiles.h"
#include "transport/proxydlgs2.h"
#include "shell/settings.h"

#include <QAction>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

constexpr const char *kLayoutKey = "proxymandlg";
// Number of values a row holds beside its caption. ProxyConfigToItem and ItemToProxyConfig use the
// indexes 0 to 10, so a new value needs a higher count here and the same index in both.
constexpr int kSubItems = 11;

} // namespace

// The hook runs before the list opens, so ProxyBoxDropDown has already taken the bold off the
// font. A box without a hook acts as a plain combo box.
void TProxyComboBox::showPopup()
{
    if (OnDropDown)
        OnDropDown();
    QComboBox::showPopup();
}

// Here the base class goes first, so the hook sees the box with its list closed.
void TProxyComboBox::hidePopup()
{
    QComboBox::hidePopup();
    if (OnCloseUp)
        OnCloseUp();
}

TProxyManDlg::TProxyManDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName("ProxyManDlg");
    setWindowTitle("Proxy Manager");

    SMTPBox = new TProxyComboBox(this);
    SMTPBox->setObjectName("SMTPBox");
    // Entered first, so that "none" sits at index 0. Delete1Click depends on this: it selects
    // index 0 and searches for profiles from index 1.
    AddBoxEntry(SMTPBox, NO_PROXY);
    Label1 = new QLabel("&SMTP Proxy", this);
    Label1->setObjectName("Label1");
    Label1->setBuddy(SMTPBox);
    HTTPBox = new TProxyComboBox(this);
    HTTPBox->setObjectName("HTTPBox");
    AddBoxEntry(HTTPBox, NO_PROXY);
    Label2 = new QLabel("&HTTP Proxy", this);
    Label2->setObjectName("Label2");
    Label2->setBuddy(HTTPBox);

    ListView = new QTreeWidget(this);
    ListView->setObjectName("ListView");
    ListView->setColumnCount(4);
    ListView->setHeaderLabels({ "Name", "Host", "Proto", "Socks" });
    ListView->setColumnWidth(0, 152);
    ListView->setColumnWidth(1, 152);
    ListView->setColumnWidth(2, 70);
    ListView->setColumnWidth(3, 70);
    ListView->headerItem()->setTextAlignment(2, Qt::AlignCenter);
    ListView->headerItem()->setTextAlignment(3, Qt::AlignCenter);
    ListView->setRootIsDecorated(false);
    ListView->setItemsExpandable(false);
    ListView->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView->setContextMenuPolicy(Qt::CustomContextMenu);

    NewBtn = new QPushButton("&new", this);
    NewBtn->setObjectName("NewBtn");
    EditBtn = new QPushButton("&edit", this);
    EditBtn->setObjectName("EditBtn");
    // Nothing is selected at the start; ListViewClick enables both buttons once a row is.
    EditBtn->setEnabled(false);
    DeleteBtn = new QPushButton("&delete", this);
    DeleteBtn->setObjectName("DeleteBtn");
    DeleteBtn->setEnabled(false);
    OkBtn = new QPushButton("Done", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->setDefault(true);
    HelpBtn = new QPushButton("Help", this);
    HelpBtn->setObjectName("HelpBtn");
    for (QPushButton *b : { NewBtn, EditBtn, DeleteBtn, HelpBtn })
        b->setAutoDefault(false);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    Add1 = PopupMenu1->addAction("&New");
    Add1->setObjectName("Add1");
    Edit1 = PopupMenu1->addAction("&Edit");
    Edit1->setObjectName("Edit1");
    Delete1 = PopupMenu1->addAction("&Delete...");
    Delete1->setObjectName("Delete1");
    PopupMenu1->addSeparator();
    Resizedialog1 = PopupMenu1->addAction("&Resize dialog");
    Resizedialog1->setObjectName("Resizedialog1");
    Locksize1 = PopupMenu1->addAction("&Lock size");
    Locksize1->setObjectName("Locksize1");

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(200);

    auto *boxes = new QGridLayout;
    boxes->addWidget(Label1, 0, 0);
    boxes->addWidget(SMTPBox, 1, 0);
    boxes->addWidget(Label2, 0, 1);
    boxes->addWidget(HTTPBox, 1, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(NewBtn);
    buttons->addWidget(EditBtn);
    buttons->addWidget(DeleteBtn);
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(HelpBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(boxes);
    layout->addWidget(ListView, 1);
    layout->addLayout(buttons);

    // Buttons, menu entries and the double click share the same handlers. The handlers look up the
    // selected row themselves, so it does not matter which way they were started.
    connect(NewBtn, &QPushButton::clicked, this, [this] { Add1Click(); });
    connect(Add1, &QAction::triggered, this, [this] { Add1Click(); });
    connect(EditBtn, &QPushButton::clicked, this, [this] { Edit1Click(); });
    connect(Edit1, &QAction::triggered, this, [this] { Edit1Click(); });
    connect(ListView, &QTreeWidget::itemDoubleClicked, this, [this] { Edit1Click(); });
    connect(DeleteBtn, &QPushButton::clicked, this, [this] { Delete1Click(); });
    connect(Delete1, &QAction::triggered, this, [this] { Delete1Click(); });
    // The selection signal also covers moves by keyboard, which a click signal would miss.
    connect(ListView, &QTreeWidget::itemSelectionChanged, this, [this] { ListViewClick(); });
    // The menu entries are brought up to date just before the menu is shown. A scroll area reports
    // the position relative to its viewport, so it has to be mapped from there; mapping from
    // ListView would shift the menu by the height of the header.
    connect(ListView, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        PopupMenu1Popup();
        PopupMenu1->popup(ListView->viewport()->mapToGlobal(pos));
    });
    connect(Resizedialog1, &QAction::triggered, this, [this] { Resizedialog1Click(); });
    connect(Locksize1, &QAction::triggered, this, [this] { Locksize1Click(); });
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(HelpBtn, &QPushButton::clicked, this, [this] { HelpBtnClick(); });
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    // A pick by the user: the box's selection, and for the SMTP box also its change event.
    connect(SMTPBox, &QComboBox::activated, this, [this] {
        SMTPBoxChange();
        ProxyBoxSelect(SMTPBox);
    });
    connect(HTTPBox, &QComboBox::activated, this, [this] { ProxyBoxSelect(HTTPBox); });
    SMTPBox->OnDropDown = [this] { ProxyBoxDropDown(SMTPBox); };
    SMTPBox->OnCloseUp = [this] { ProxyBoxCloseUp(SMTPBox); };
    HTTPBox->OnDropDown = [this] { ProxyBoxDropDown(HTTPBox); };
    HTTPBox->OnCloseUp = [this] { ProxyBoxCloseUp(HTTPBox); };

    // 1. Layout as stored, noted so that only a change of size or columns is saved again.
    resize(500, 320);
    {
        IniFile ini(GetIniFileName());
        LoadWindowLayout(this, kLayoutKey, ListView, ini);
    }
    // Must follow the loading and precede any resizing by the user, since the destructor compares
    // the final layout with this text.
    m_layoutNoted = layoutText();
    // Locks the size just loaded; Resizedialog1Click releases it.
    setFixedSize(size());
    // 2. Fonts.
    ApplyFont(this, ReadIniFont("dialogfont"));
    ApplyFont(ListView, ReadIniFont("windowfont"));
    // 3. The defaults.
    m_smtpDefault = ReadIniText(SEC_SETTINGS, "smtpproxy", NO_PROXY);
    // Both defaults have to be known before FillDefaultBoxes, which selects them in the boxes and
    // then writes the selected texts back to the ini file.
    m_httpDefault = ReadIniText(SEC_SETTINGS, "httpproxy", NO_PROXY);
    // 4. The profiles; a record that cannot be read gives an empty list.
    StringList lines;
    // Having no database counts as a failed read. The lines are cleared so that nothing left over
    // from a failed read turns into rows.
    if (!VNDB || !ReadProxies(VNDB, lines))
        lines.Clear();
    LoadProxyList(lines);
    // 5., 6.
    FillDefaultBoxes();
    Timer1->start();
}

// The layout is saved whether the dialog was accepted or cancelled, as it is not part of the
// profile data. The child widgets are still alive in this body, so ListView can be read.
TProxyManDlg::~TProxyManDlg()
{
    if (layoutText() != m_layoutNoted) {
        IniFile ini(GetIniFileName());
        SaveWindowLayout(this, kLayoutKey, ListView, ini);
    }
    // Windows that show the default proxies reload them.
    if (m_smtpDefaultChanged || m_httpDefaultChanged)
        SendWinMessage(MainForm(), WM_REFRESHFORMS, 0, 0);
}

AnsiString TProxyManDlg::layoutText() const
{
    return ManagerLayoutText(this, ListView);
}

// ---- rows and records ---------------------------------------------------------------------------

void TProxyManDlg::ProxyConfigToItem(QTreeWidgetItem *item, const StringList &config)
{
    // Text for the Proto column: "S", "H" or "SH" for a profile that serves both. It is for
    // display only; the flags themselves are kept in sub-items 4 and 6.
    AnsiString letters;
    if (config.Values("smtpproxy") == "1")
        letters += 'S';
    if (config.Values("httpproxy") == "1")
        letters += 'H';
    TProfileRow row = RowOfItem(item);
    // A row just created may have fewer sub-items than are assigned below, so it is padded to the
    // full count first.
    while (row.SubItems.size() < kSubItems)
        row.SubItems.append(AnsiString());
    row.Caption = config.Values("proxy");
    row.SubItems[0] = config.Values("host");
    row.SubItems[1] = letters;
    row.SubItems[2] = config.Values("socks");
    // Sub-items 0 to 2 match the headings Host, Proto and Socks. From here on they hold values
    // without a column of their own, so that a row alone is enough to rebuild the profile. The
    // password stays in the protected form it has in config.
    row.SubItems[3] = config.Values("tor") == "1" ? "*" : "";
    row.SubItems[4] = config.Values("smtpproxy");
    row.SubItems[5] = config.Values("smtpport");
    row.SubItems[6] = config.Values("httpproxy");
    row.SubItems[7] = config.Values("httpport");
    row.SubItems[8] = config.Values("auth");
    row.SubItems[9] = config.Values("userid");
    row.SubItems[10] = config.Values("password");
    SetRowItem(item, row);
    item->setTextAlignment(2, Qt::AlignCenter);
    item->setTextAlignment(3, Qt::AlignCenter);
}

// The reverse of ProxyConfigToItem. Sub-item 1 is passed over because its letters are derived from
// the two protocol flags, and the "*" of sub-item 3 turns back into "1". Short rows are padded, so
// missing values come out empty instead of being read past the end.
void TProxyManDlg::ItemToProxyConfig(const QTreeWidgetItem *item, StringList &config) const
{
    config.Clear();
    TProfileRow row = RowOfItem(item);
    while (row.SubItems.size() < kSubItems)
        row.SubItems.append(AnsiString());
    config.SetValue("proxy", row.Caption);
    config.SetValue("host", row.SubItems[0]);
    config.SetValue("socks", row.SubItems[2]);
    config.SetValue("tor", row.SubItems[3] == "*" ? "1" : "0");
    config.SetValue("smtpproxy", row.SubItems[4]);
    config.SetValue("smtpport", row.SubItems[5]);
    config.SetValue("httpproxy", row.SubItems[6]);
    config.SetValue("httpport", row.SubItems[7]);
    config.SetValue("auth", row.SubItems[8]);
    config.SetValue("userid", row.SubItems[9]);
    config.SetValue("password", row.SubItems[10]);
}

// Builds one line for each name, with the profile packed as comma text in the value. The result
// reflects the rows as they are now, including additions and edits not yet saved.
void TProxyManDlg::ListToProxyRecords(StringList &lines) const
{
    lines.Clear();
    for (int i = 0; i < ListView->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = ListView->topLevelItem(i);
        StringList config;
        ItemToProxyConfig(item, config);
        // A later row of the same name (in any case) replaces the earlier row's line.
        lines.SetValue(RowOfItem(item).Caption, config.CommaText());
    }
}

void TProxyManDlg::LoadProxyList(const StringList &lines)
{
    ListView->clear();
    // Painting is held back while the rows are added, so the tree is redrawn once rather than for
    // each row.
    ListView->setUpdatesEnabled(false);
    for (int i = 0; i < lines.Count(); ++i) {
        StringList config;
        config.SetCommaText(lines.Values(lines.Names(i)));
        // Constructing the item with the tree as parent appends it and hands its ownership to the
        // tree.
        ProxyConfigToItem(new QTreeWidgetItem(ListView), config);
    }
    ListView->setUpdatesEnabled(true);
}

// ---- default boxes
// -------------------------------------------------------------------------------

void TProxyManDlg::FillDefaultBoxes()
{
    StringList lines, smtp, http;
    // The names come from the rows and not from the store, so a profile just added can be chosen
    // as a default before anything is saved.
    ListToProxyRecords(lines);
    for (int i = 0; i < lines.Count(); ++i) {
        const AnsiString name = lines.Names(i);
        StringList config;
        config.SetCommaText(lines.ValueFromIndex(i));
        // The two tests are independent: a profile that serves both protocols is offered in both
        // boxes.
        if (config.Values("smtpproxy") == "1")
            smtp.Add(name);
        if (config.Values("httpproxy") == "1")
            http.Add(name);
    }
    FillProxyNames(SMTPBox, smtp);
    FillProxyNames(HTTPBox, http);
    // A default that is not among the entries leaves the box without a selection, index -1, and
    // that is what CheckDefaultProxies looks for.
    SMTPBox->setCurrentIndex(FindBoxEntry(SMTPBox, m_smtpDefault));
    HTTPBox->setCurrentIndex(FindBoxEntry(HTTPBox, m_httpDefault));
    // Must come before the two ProxyBoxSelect calls. They store the box text as the default, so a
    // box still without a selection would overwrite the name of the missing proxy.
    CheckDefaultProxies();
    ProxyBoxSelect(SMTPBox);
    ProxyBoxSelect(HTTPBox);
}

void TProxyManDlg::CheckDefaultProxies()
{
    // A missing default stays the default, shown as an entry of its own: nothing connects
    // directly because a chosen proxy is missing; the user picks another one, or none.
    if (SMTPBox->currentIndex() < 0) {
        ShowMessageDlg(this, MissingProxyText("SMTP", m_smtpDefault), mtWarning, mbOK);
        // Once the entry is added and selected the index is no longer negative, so a repeated call
        // does not warn again.
        SMTPBox->setCurrentIndex(AddMissingProxyEntry(SMTPBox, m_smtpDefault));
    }
    if (HTTPBox->currentIndex() < 0) {
        ShowMessageDlg(this, MissingProxyText("HTTP", m_httpDefault), mtWarning, mbOK);
        HTTPBox->setCurrentIndex(AddMissingProxyEntry(HTTPBox, m_httpDefault));
    }
}

// Bold marks a closed box that is set to "none"; any other choice, and an open list, is shown in
// the normal weight.
void TProxyManDlg::showBoxStyle(QComboBox *box, bool boldWhenNone)
{
    QFont f = box->font();
    f.setBold(boldWhenNone && BoxText(box) == NO_PROXY);
    box->setFont(f);
}

// Keeps the member, the ini file and the look of the box in step. It runs after a pick by the user
// and also from FillDefaultBoxes, so it does not set the flags that make the destructor notify
// other windows.
void TProxyManDlg::ProxyBoxSelect(QComboBox *box)
{
    showBoxStyle(box, true);
    const AnsiString text = BoxText(box);
    if (box == SMTPBox) {
        m_smtpDefault = text;
        WriteIniText(SEC_SETTINGS, "smtpproxy", text);
    } else if (box == HTTPBox) {
        m_httpDefault = text;
        WriteIniText(SEC_SETTINGS, "httpproxy", text);
    }
}

void TProxyManDlg::ProxyBoxDropDown(QComboBox *box)
{
    showBoxStyle(box, false);
}

void TProxyManDlg::ProxyBoxCloseUp(QComboBox *box)
{
    showBoxStyle(box, true);
}

void TProxyManDlg::SMTPBoxChange()
{
    const AnsiString text = BoxText(SMTPBox);
    // An empty text means that no entry is selected, and that must not replace the stored default.
    if (text.isEmpty())
        return;
    WriteIniText(SEC_SETTINGS, "smtpproxy", text);
    m_smtpDefault = text;
    // Only noted here; the destructor sends one refresh message however often the default was
    // changed.
    m_smtpDefaultChanged = true;
}

// Stores a renamed HTTP default for Edit1Click and marks it as changed, so that the other windows
// are told when the manager closes.
void TProxyManDlg::HTTPBoxChange()
{
    const AnsiString text = BoxText(HTTPBox);
    if (text.isEmpty())
        return;
    WriteIniText(SEC_SETTINGS, "httpproxy", text);
    m_httpDefault = text;
    m_httpDefaultChanged = true;
}

// ---- commands
// ------------------------------------------------------------------------------------

void TProxyManDlg::Add1Click()
{
    // The record lines let the editor refuse names already in use, and the empty config makes it
    // start as a new profile.
    StringList lines, config;
    ListToProxyRecords(lines);
    if (!NewProxyDialog(this, &config, &lines))
        return;
    ProxyConfigToItem(new QTreeWidgetItem(ListView), config);
    FillDefaultBoxes();
    m_modified = true;
}

void TProxyManDlg::Edit1Click()
{
    QTreeWidgetItem *item = SelectedRowItem(ListView);
    if (!item)
        return;
    StringList lines, config;
    ListToProxyRecords(lines);
    ItemToProxyConfig(item, config);
    // Has to be read before the dialog runs, because an accepted edit replaces the values in
    // config.
    const AnsiString oldName = config.Values("proxy");
    if (!EditProxyDialog(this, &config, &lines))
        return;
    const AnsiString newName = config.Values("proxy");
    if (newName != oldName) {
        // A renamed default keeps its place as the default under its new name.
        if (BoxText(SMTPBox) == oldName) {
            // The old entry is removed and the new name goes to the end, where count() - 1 finds
            // it. With the entries none, p1 and p2, renaming p1 to p9 gives none, p2 and p9, with
            // index 2 selected.
            SMTPBox->removeItem(SMTPBox->currentIndex());
            AddBoxEntry(SMTPBox, newName);
            SMTPBox->setCurrentIndex(SMTPBox->count() - 1);
            // Selecting an entry from code does not send activated, so the new name is stored by a
            // direct call.
            SMTPBoxChange();
        }
        if (BoxText(HTTPBox) == oldName) {
            HTTPBox->removeItem(HTTPBox->currentIndex());
            AddBoxEntry(HTTPBox, newName);
            HTTPBox->setCurrentIndex(HTTPBox->count() - 1);
            HTTPBoxChange();
        }
    }
    ProxyConfigToItem(item, config);
    m_modified = true;
}

void TProxyManDlg::Delete1Click()
{
    QTreeWidgetItem *item = SelectedRowItem(ListView);
    if (!item)
        return;
    // Copied now, since the item is deleted before the name is looked up in the boxes.
    const AnsiString name = RowOfItem(item).Caption;
    if (ShowMessageDlg(this, "Delete the proxy, " + name + "?  \n", mtConfirmation, mbOKCancel, mrCancel)
        != mrOk)
        return;
    // Deleting the item also takes it out of the tree.
    delete item;
    ListView->clearSelection();
    // The tree may move its current row to a neighbour after a removal. Clearing it ensures that
    // the next Edit or Delete acts on a row the user has picked.
    ListView->setCurrentItem(nullptr);
    EditBtn->setEnabled(false);
    DeleteBtn->setEnabled(false);
    m_modified = true;

    // One entry for each default box. The member is held by pointer so that the loop can reset the
    // default itself and not a copy.
    struct Box {
        QComboBox *box;
        const char *key;
        AnsiString *def;
        const char *warning;
    };
    const Box boxes[] = {
        { SMTPBox, "smtpproxy", &m_smtpDefault,
            "That was you default SMTP proxy. Now, there's none assigned.  " },
        { HTTPBox, "httpproxy", &m_httpDefault,
            "That was you default HTTP proxy. Now, there's none assigned.  " },
    };
    for (const Box &b : boxes) {
        // The first entry is always "none", never a profile's entry.
        int index = -1;
        for (int i = 1; i < b.box->count(); ++i)
            if (AnsiSameText(BoxEntry(b.box, i), name)) {
                index = i;
                break;
            }
        // The profile was not offered in this box, so it cannot be its default either.
        if (index < 0)
            continue;
        if (BoxText(b.box) == name) {
            // "none" is selected before the entry is removed. Removing the current entry first
            // would let Qt move the selection to another profile; as the entry has an index of at
            // least 1, its removal does not shift index 0.
            b.box->setCurrentIndex(0);
            // Written directly because a selection made from code does not reach ProxyBoxSelect.
            WriteIniText(SEC_SETTINGS, b.key, NO_PROXY);
            Delay(200);
            ShowMessageDlg(this, b.warning, mtWarning, mbOK);
            *b.def = NO_PROXY;
        }
        b.box->removeItem(index);
    }
}

void TProxyManDlg::ListViewClick()
{
    EditBtn->setEnabled(SelectedRowItem(ListView) != nullptr);
    DeleteBtn->setEnabled(EditBtn->isEnabled());
}

void TProxyManDlg::PopupMenu1Popup()
{
    // Asked afresh each time the menu opens, as the menu entries do not follow the selection the
    // way the buttons do.
    const bool selected = SelectedRowItem(ListView) != nullptr;
    Edit1->setEnabled(selected);
    Delete1->setEnabled(selected);
}

void TProxyManDlg::Resizedialog1Click()
{
    SetManagerSizeable(this, true);
    m_sizeable = true;
}

void TProxyManDlg::Locksize1Click()
{
    SetManagerSizeable(this, false);
    m_sizeable = false;
}

void TProxyManDlg::HelpBtnClick()
{
    ShowHelp(this, "::/html/proxyman.htm>vncshelp");
}

void TProxyManDlg::Timer1Timer()
{
    // The timer repeats every 200 ms until it is stopped. It is stopped before the check because a
    // warning runs its own event loop, in which the timer would fire again.
    Timer1->stop();
    CheckDefaultProxies();
}

bool TProxyManDlg::FormCloseQuery(int &result)
{
    // Only added, edited or deleted profiles count. Defaults are already in the ini file by now,
    // so a change of default alone closes without a question.
    if (!m_modified)
        return true;
    switch (AskSaveChanges(this,
        "Your proxy info has been modified. If you cancel you'll lose all  \n"
        "your changes. Save your changes? ",
        result)) {
    case TSaveAnswer::Discard:
        return true;
    case TSaveAnswer::Stay:
        return false;
    case TSaveAnswer::Save:
        break;
    }
    StringList lines;
    // The complete list is written, not just the changes, so deleted rows are dropped from the
    // store by their absence.
    ListToProxyRecords(lines);
    // A failed write has been reported by the store; the manager stays open with the rows.
    if (!VNDB || !WriteProxies(VNDB, lines))
        return false;
    // Cleared only after a successful write; after a failure the next attempt to close asks and
    // saves again.
    m_modified = false;
    return true;
}

// As in the editor, each way of closing ends here. The timer is stopped only when the close goes
// through, so a refused one leaves the manager running as before.
void TProxyManDlg::done(int result)
{
    if (!FormCloseQuery(result))
        return;
    Timer1->stop();
    QDialog::done(result);
}

// The manager lives on the stack, so its destructor saves the layout and notifies other windows
// before this function returns.
bool ShowProxyManager(QWidget *owner)
{
    TProxyManDlg dlg(owner);
    return ExecModal(dlg) == QDialog::Accepted;
}
