/*
 * Manages the SMTP host profiles as rows of a tree widget. The constructor restores the window
 * layout and turns each record line into a row; adding, editing and deleting then change the rows
 * alone and set m_modified. FormCloseQuery, called from done(), turns the rows back into record
 * lines and writes them to the store, so until then the list on screen is ahead of the record. The
 * layout goes its own way: the destructor saves it to the ini file if it changed, whatever became
 * of the profiles.
 */
#include "transport/smtpmandlgs.h"

#include "shell/global.h"
#include "shell/help.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "transport/smtphostdlgs.h"
#include "shell/settings.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Loading and saving the layout must use the same key.
constexpr const char *kLayoutKey = "smtpmandlg";

} // namespace

TSMTPManDlg::TSMTPManDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName("SMTPManDlg");
    setWindowTitle("SMTP Host Manager");

    Label1 = new QLabel("If your SMTP server doesn't require authentication, it need not be "
                        "listed here. However, you may list it here anyway and if it requires a "
                        "port other than 25, VN will look it up here.",
        this);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    ListView = new QTreeWidget(this);
    ListView->setObjectName("ListView");
    ListView->setColumnCount(3);
    ListView->setHeaderLabels({ "Name", "Server", "User ID" });
    for (int c = 0; c < 3; ++c)
        ListView->setColumnWidth(c, 150);
    ListView->setRootIsDecorated(false);
    ListView->setItemsExpandable(false);
    ListView->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Qt emits customContextMenuRequested, connected below, only under this policy.
    ListView->setContextMenuPolicy(Qt::CustomContextMenu);

    NewBtn = new QPushButton("&new", this);
    NewBtn->setObjectName("NewBtn");
    EditBtn = new QPushButton("&edit", this);
    EditBtn->setObjectName("EditBtn");
    // Nothing is selected yet; ListViewClick enables edit and delete once a row is.
    EditBtn->setEnabled(false);
    DeleteBtn = new QPushButton("&delete", this);
    DeleteBtn->setObjectName("DeleteBtn");
    DeleteBtn->setEnabled(false);
    OkBtn = new QPushButton("Done", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->setDefault(true);
    HelpBtn = new QPushButton("Help", this);
    HelpBtn->setObjectName("HelpBtn");
    // Keeps a focused button from taking the Enter key away from Done.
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

    auto *side = new QHBoxLayout;
    side->addWidget(NewBtn);
    side->addWidget(EditBtn);
    side->addWidget(DeleteBtn);
    side->addStretch();
    side->addWidget(OkBtn);
    side->addWidget(HelpBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(ListView, 1);
    layout->addLayout(side);

    connect(NewBtn, &QPushButton::clicked, this, [this] { Add1Click(); });
    connect(Add1, &QAction::triggered, this, [this] { Add1Click(); });
    connect(EditBtn, &QPushButton::clicked, this, [this] { Edit1Click(); });
    connect(Edit1, &QAction::triggered, this, [this] { Edit1Click(); });
    connect(ListView, &QTreeWidget::itemDoubleClicked, this, [this] { Edit1Click(); });
    connect(DeleteBtn, &QPushButton::clicked, this, [this] { Delete1Click(); });
    connect(Delete1, &QAction::triggered, this, [this] { Delete1Click(); });
    // Listening to the selection and not to mouse clicks also covers moves made with the keyboard.
    connect(ListView, &QTreeWidget::itemSelectionChanged, this, [this] { ListViewClick(); });
    connect(ListView, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        PopupMenu1Popup();
        PopupMenu1->popup(ListView->viewport()->mapToGlobal(pos));
    });
    connect(Resizedialog1, &QAction::triggered, this, [this] { Resizedialog1Click(); });
    connect(Locksize1, &QAction::triggered, this, [this] { Locksize1Click(); });
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(HelpBtn, &QPushButton::clicked, this, [this] { HelpBtnClick(); });

    // Layout as stored, then noted so that only a change of size or columns is saved again.
    resize(500, 300);
    {
        IniFile ini(GetIniFileName());
        LoadWindowLayout(this, kLayoutKey, ListView, ini);
    }
    m_layoutNoted = layoutText();
    // The dialog opens locked at the restored size, in agreement with m_sizeable being false.
    setFixedSize(size());

    ApplyFont(this, ReadIniFont("dialogfont"));
    ApplyFont(ListView, ReadIniFont("windowfont"));

    // The profiles, one row per record line in record order.
    if (!VNDB || !ReadSmtpHosts(VNDB, m_lines))
        m_lines.Clear();
    for (int i = 0; i < m_lines.Count(); ++i) {
        StringList config;
        // The value is looked up by the line's name, so names have to be unique: two lines with
        // one name would give both rows the same profile. The editor's check of the Name keeps to
        // this rule.
        config.SetCommaText(m_lines.Values(m_lines.Names(i)));
        SetRowItem(new QTreeWidgetItem(ListView), SmtpHostConfigToRow(config));
    }
}

// Runs after any kind of close, so a new size or column layout is kept even when the profile
// changes were discarded.
TSMTPManDlg::~TSMTPManDlg()
{
    if (layoutText() != m_layoutNoted) {
        IniFile ini(GetIniFileName());
        SaveWindowLayout(this, kLayoutKey, ListView, ini);
    }
}

AnsiString TSMTPManDlg::layoutText() const
{
    return ManagerLayoutText(this, ListView);
}

QList<TProfileRow> TSMTPManDlg::Rows() const
{
    QList<TProfileRow> rows;
    for (int i = 0; i < ListView->topLevelItemCount(); ++i)
        rows.append(RowOfItem(ListView->topLevelItem(i)));
    return rows;
}

// Builds the form the constructor reads: the name, an equals sign and the profile as comma text.
// Clearing the list first makes the records of deleted rows disappear.
void TSMTPManDlg::RowsToRecords(StringList &lines) const
{
    lines.Clear();
    for (const TProfileRow &row : Rows()) {
        StringList config;
        RowToSmtpHostConfig(row, config);
        lines.Add(row.Caption + '=' + config.CommaText());
    }
}

void TSMTPManDlg::Add1Click()
{
    // A new profile must differ from every row, including rows added since the record was read, so
    // the names come from the list on screen and not from m_lines.
    StringList names;
    for (const TProfileRow &row : Rows())
        names.Add(row.Caption);
    StringList config;
    if (!NewSMTPHostDialog(this, &config, &names))
        return;
    // Constructing the item with the tree as parent appends it as the last row, and the tree owns
    // it.
    SetRowItem(new QTreeWidgetItem(ListView), SmtpHostConfigToRow(config));
    m_modified = true;
}

void TSMTPManDlg::Edit1Click()
{
    // A double click or menu command can arrive without a selected row; then nothing happens.
    QTreeWidgetItem *item = SelectedRowItem(ListView);
    if (!item)
        return;
    // The edited row is left out, because its own unchanged name would otherwise count as taken.
    StringList names;
    for (int i = 0; i < ListView->topLevelItemCount(); ++i)
        if (ListView->topLevelItem(i) != item)
            names.Add(RowOfItem(ListView->topLevelItem(i)).Caption);
    StringList config;
    // The editor works on a copy made from the row, so a cancelled or unchanged edit leaves both
    // the row and m_modified alone.
    RowToSmtpHostConfig(RowOfItem(item), config);
    if (!EditSMTPHostDialog(this, &config, &names))
        return;
    SetRowItem(item, SmtpHostConfigToRow(config));
    m_modified = true;
}

void TSMTPManDlg::Delete1Click()
{
    QTreeWidgetItem *item = SelectedRowItem(ListView);
    if (!item)
        return;
    const AnsiString name = RowOfItem(item).Caption;
    if (ShowMessageDlg(this, "Delete the smtp host: " + name + "?   ", mtConfirmation, mbOKCancel, mrCancel)
        != mrOk)
        return;
    // Deleting a QTreeWidgetItem also takes it out of its tree. Selection and current item are
    // then cleared so that no neighbouring row is left selected, and the buttons are updated by
    // hand in case no selection signal follows.
    delete item;
    ListView->clearSelection();
    ListView->setCurrentItem(nullptr);
    ListViewClick();
    m_modified = true;
}

void TSMTPManDlg::ListViewClick()
{
    EditBtn->setEnabled(SelectedRowItem(ListView) != nullptr);
    DeleteBtn->setEnabled(EditBtn->isEnabled());
}

// Has to run before the menu is shown. Resize and lock exclude each other: one of them is enabled,
// depending on m_sizeable.
void TSMTPManDlg::PopupMenu1Popup()
{
    const bool selected = SelectedRowItem(ListView) != nullptr;
    Edit1->setEnabled(selected);
    Delete1->setEnabled(selected);
    Resizedialog1->setEnabled(!m_sizeable);
    Locksize1->setEnabled(m_sizeable);
}

void TSMTPManDlg::Resizedialog1Click()
{
    SetManagerSizeable(this, true);
    // Kept in step with the window, since PopupMenu1Popup goes by this flag.
    m_sizeable = true;
}

void TSMTPManDlg::Locksize1Click()
{
    SetManagerSizeable(this, false);
    m_sizeable = false;
}

void TSMTPManDlg::HelpBtnClick()
{
    ShowHelp(this, "::/html/smtphosts.htm>smtphosts");
}

// Without changes the result passes through untouched, so Done still gives Accepted. After a
// failed write m_modified stays true and the next attempt to close asks again.
bool TSMTPManDlg::FormCloseQuery(int &result)
{
    if (!m_modified)
        return true;
    switch (
        AskSaveChanges(this, "Your SMTP hosts info is modified. Save your changes?   ", result)) {
    case TSaveAnswer::Discard:
        return true;
    case TSaveAnswer::Stay:
        return false;
    case TSaveAnswer::Save:
        break;
    }
    // Rebuilds m_lines from the rows on each attempt, so a retry after a failed write does not
    // depend on what the last one left there.
    RowsToRecords(m_lines);
    // A failed write has been reported by the store; the manager stays open with the rows.
    if (!VNDB || !WriteSmtpHosts(VNDB, m_lines))
        return false;
    m_modified = false;
    return true;
}

// Skipping the base call is what keeps the manager open when FormCloseQuery returns false.
void TSMTPManDlg::done(int result)
{
    if (!FormCloseQuery(result))
        return;
    QDialog::done(result);
}

// Because the dialog lives on the stack, its destructor, and with it the saving of the layout,
// runs before this function returns.
bool ShowSMTPHostManager(QWidget *owner)
{
    TSMTPManDlg dlg(owner);
    return ExecModal(dlg) == QDialog::Accepted;
}
