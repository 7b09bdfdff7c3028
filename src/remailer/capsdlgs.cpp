/*
 * Builds the remailer capabilities dialog and the data behind it. TCapsData filters its text
 * sources into lists of whole lines, and View turns one capability name into captions, rows and a
 * note, matching statistics lines with keyring or capability lines by remailer name. TCapsDlg
 * loads the data in its constructor, and each new selection in the left list asks View for a table
 * that replaces the one on the right. The constructor also records a signature of the restored
 * layout, which the destructor compares with the final one to decide whether to save.
 */
#include "remailer/capsdlgs.h"

#include "platform/text/atomicfile.h"
#include "platform/text/inifile.h"
#include "remailer/mixfiles.h"
#include "remailer/mixmaster.h"
#include "shell/global.h"
#include "shell/help.h"
#include "shell/utility.h"
#include "shell/settings.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

constexpr const char *kLayoutKey = "capsdlg";
constexpr const char *kCaption = "Remailer Capabilities";
constexpr const char *kLegendTopic = "::/html/mlistlegend.htm>legendwin";
constexpr const char *kMaxSizeNote =
    "If a remailer isn't listed, it's max size is unknown.   '----' = no limit.";

// Clears the list before anything can fail, so a missing file or a failed read leaves it empty.
// Load ignores the result and relies on that.
bool readLines(const AnsiString &path, StringList &lines)
{
    lines.Clear();
    if (!QFile::exists(ToPath(path)))
        return false;
    AnsiString data;
    if (!ReadWholeFile(path, data, nullptr, kMaxRemailerFileSize))
        return false;
    lines.SetText(data);
    return true;
}

// Fields count from 0. In a keyring line the name is field 0, the version field 3 and the flags
// field 4; in a statistics line only field 0 is read this way, as the rest is cut by position.
AnsiString field(int n, const AnsiString &line)
{
    return GetField(n, line, ' ', AnsiString());
}

} // namespace

// ---- The data ---------------------------------------------------------------------------------

void TCapsData::Load()
{
    StringList mlist, rlist, pubring;
    readLines(MixMlistFile(), mlist);
    readLines(MixRlistFile(), rlist);
    // Parse has to run before LoadPubringLines, because it clears Keyring and would throw away
    // lines loaded earlier. Its third argument is empty here since the keyring lines are loaded
    // separately.
    Parse(mlist, rlist, StringList());
    LoadPubringLines(Keyring);
}

// Rebuilds every list from nothing, so a second call replaces the earlier data. The lists keep
// whole lines in file order; the row builders cut out the columns later.
void TCapsData::Parse(const StringList &mlist, const StringList &rlist, const StringList &pubring)
{
    Keyring.Clear();
    for (const AnsiString &l : pubring)
        if (l.contains('@'))
            Keyring.Add(l);

    Broken.Clear();
    // Only the first matching heading counts. The chain lines must follow it directly: the inner
    // loop ends at the first line that doesn't start with '(', so even a blank line closes the
    // section.
    for (int i = 0; i < mlist.Count(); ++i) {
        if (!mlist[i].startsWith("Broken type-II"))
            continue;
        for (int j = i + 1; j < mlist.Count() && mlist[j].startsWith('('); ++j)
            Broken.Add(mlist[j]);
        break;
    }

    Stats.Clear();
    LastUpdate.clear();
    // If several lines start with "Last update:", the last of them is kept.
    for (const AnsiString &l : mlist) {
        if (l.startsWith("Last update:"))
            LastUpdate = l;
        if (l.contains('%'))
            Stats.Add(l);
    }

    Caps.Clear();
    for (const AnsiString &l : rlist)
        if (l.contains("$remailer{"))
            Caps.Add(l);
}

StringList TCapsData::Items(bool expert)
{
    StringList items{"all mix", "middleman", "exit", "post", "  via local inews",
                     "  via mail2news", "max size", "version", "broken chains"};
    // Runs backwards, because deleting an entry moves the later ones down; a forward loop would
    // skip the second of the two neighbouring indented items.
    if (!expert)
        for (int i = items.Count() - 1; i >= 0; --i)
            if (items[i].startsWith(' '))
                items.Delete(i);
    return items;
}

AnsiString TCapsData::CountText(int rows)
{
    return IntToStr(rows) + (rows == 1 ? " remailer" : " remailers ");
}

// Cuts by position: characters 0-14 are the name, 15-26 the history, 27-35 the latency and 36-43
// the uptime. A blank inside one column therefore doesn't shift the columns after it.
TCapsRow TCapsData::StatsRow(const AnsiString &line)
{
    TCapsRow row;
    row.cols[0] = Trim(line.mid(0, 15));
    row.cols[1] = Trim(line.mid(15, 12));
    row.cols[2] = Trim(line.mid(27, 9));
    row.cols[3] = Trim(line.mid(36, 8));
    return row;
}

// Joins statistics to keyring lines by exact name and keeps a pair when the presence of the flag
// equals "with". For 'M', true gives the middlemen and false the others. A remailer without a
// keyring line appears in neither view, and one with two matching keyring lines appears twice.
void TCapsData::addFlagRows(QList<TCapsRow> &rows, char flag, bool with) const
{
    for (const AnsiString &stats : Stats) {
        const AnsiString name = field(0, stats);
        for (const AnsiString &key : Keyring)
            if (field(0, key) == name && field(4, key).contains(flag) == with)
                rows.append(StatsRow(stats));
    }
}

void TCapsData::addVersionRows(QList<TCapsRow> &rows) const
{
    for (const AnsiString &stats : Stats) {
        const AnsiString name = field(0, stats);
        for (const AnsiString &key : Keyring) {
            // The added blank makes this a whole-name match: "foo" must not pick up the line of
            // "foobar".
            if (!key.startsWith(name + ' '))
                continue;
            TCapsRow row = StatsRow(stats);
            // Replaces the history with the version, cut or padded to exactly 12 characters, the
            // width of the history column.
            row.cols[1] = field(3, key).left(12).leftJustified(12, ' ');
            rows.append(row);
            // The first matching keyring line decides, so a remailer gets at most one row here.
            break;
        }
    }
}

void TCapsData::addMaxSizeRows(QList<TCapsRow> &rows) const
{
    for (const AnsiString &stats : Stats) {
        // The remailer's own line ($remailer{"name"}), never one that merely mentions the name.
        const int at = FindRemailerLine(Caps, field(0, stats));
        // Without a capability line nothing is known about the size, so the remailer is left out.
        // That differs from "---- ", which is shown when the line exists but gives no number after
        // "klen".
        if (at < 0)
            continue;
        const AnsiString &line = Caps[at];
        AnsiString size = "---- ";
        const qsizetype k = line.indexOf("klen");
        if (k >= 0) {
            // The digits must follow "klen" at once, and at most six are read: "klen100 " gives
            // "100K ", while "klen 100" stops at the blank with n = 0 and keeps "---- ".
            const AnsiString after = line.mid(k + 4, 6);
            qsizetype n = 0;
            while (n < after.size() && after[n] >= '0' && after[n] <= '9')
                ++n;
            if (n > 0)
                size = after.left(n) + "K ";
        }
        TCapsRow row = StatsRow(stats);
        // Right-aligns the size in 10 characters, then fills up to 12: "100K " gets five blanks in
        // front and two behind. In the fixed-pitch font of the column the sizes then end at the
        // same place.
        row.cols[1] = size.rightJustified(10, ' ').leftJustified(12, ' ');
        rows.append(row);
    }
}

void TCapsData::addBrokenRows(QList<TCapsRow> &rows) const
{
    for (const AnsiString &line : Broken) {
        TCapsRow row;
        // A line such as "(foo bar)" is split at the blank into "(foo" and "bar)". Dropping the
        // first character of one part and the last of the other leaves "foo" and "bar". The qMax
        // below keeps the length from going negative when the second field is empty.
        row.cols[0] = Trim(field(0, line).mid(1));
        const AnsiString second = field(1, line);
        row.cols[1] = Trim(second.left(qMax<qsizetype>(0, second.size() - 1)));
        rows.append(row);
    }
}

TCapsView TCapsData::View(const AnsiString &itemText) const
{
    // The list shows two items indented, so the blanks have to go before the comparisons. An
    // unknown item matches no branch and gives the default captions with no rows.
    const AnsiString item = Trim(itemText);
    TCapsView v;
    v.captions[0] = "Remailer";
    v.captions[1] = "History";
    v.captions[2] = "Latency";
    v.captions[3] = "Uptime";
    if (item == "all mix") {
        for (const AnsiString &stats : Stats)
            v.rows.append(StatsRow(stats));
    } else if (item == "middleman") {
        addFlagRows(v.rows, 'M', true);
    } else if (item == "exit") {
        addFlagRows(v.rows, 'M', false);
    } else if (item == "post") {
        addFlagRows(v.rows, 'N', true);
    } else if (item == "via local inews") {
        addFlagRows(v.rows, 'p', true);
    } else if (item == "via mail2news") {
        // The flags are case-sensitive: 'm' here is a different flag from the 'M' of middleman and
        // exit.
        addFlagRows(v.rows, 'm', true);
    } else if (item == "version") {
        v.captions[1] = "Version";
        addVersionRows(v.rows);
    } else if (item == "max size") {
        v.captions[1] = "       Max Size";
        v.note = kMaxSizeNote;
        addMaxSizeRows(v.rows);
    } else if (item == "broken chains") {
        v.captions[0] = "Broken Chains";
        // Broken chains fill only the first two columns, so the captions that belong to statistics
        // are blanked.
        v.captions[1] = v.captions[2] = v.captions[3] = AnsiString();
        addBrokenRows(v.rows);
    }
    return v;
}

// ---- The dialog -------------------------------------------------------------------------------

TCapsDlg::TCapsDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName("CapsDlg");
    m_caption = kCaption;
    setWindowTitle(kCaption);

    Label1 = new QLabel(
        "This is a simple tool that allows you to quickly lookup what remailers support what "
        "caps. Just select an item in the left-side list to see what remailers support that "
        "capability.",
        this);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);

    StaticText2 = new QLabel("Legend", this);
    StaticText2->setObjectName("StaticText2");
    QFont link("Tahoma");
    link.setPointSize(8);
    link.setUnderline(true);
    StaticText2->setFont(link);
    StaticText2->setForegroundRole(QPalette::Highlight);
    StaticText2->setCursor(Qt::PointingHandCursor);
    // QLabel has no clicked signal, so eventFilter watches this label for the mouse release.
    StaticText2->installEventFilter(this);

    ListBox2 = new QListWidget(this);
    ListBox2->setObjectName("ListBox2");
    ListBox2->setFixedWidth(130);

    ListView = new QTreeWidget(this);
    ListView->setObjectName("ListView");
    ListView->setColumnCount(4);
    ListView->setRootIsDecorated(false);
    ListView->setItemsExpandable(false);
    ListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView->setContextMenuPolicy(Qt::CustomContextMenu);
    ListView->setHeaderLabels({"Remailer", "History", "Latency", "Uptime"});
    ListView->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    ListView->headerItem()->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
    ListView->header()->setStretchLastSection(false);
    ListView->setColumnWidth(0, 100);
    ListView->setColumnWidth(1, 120);
    ListView->setColumnWidth(2, 75);
    ListView->setColumnWidth(3, 75);

    Label2 = new QLabel(this);
    Label2->setObjectName("Label2");
    Label3 = new QLabel(this);
    Label3->setObjectName("Label3");
    Label3->setWordWrap(true);
    OkBtn = new QPushButton("Done", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->setDefault(true);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    Copyname1 = PopupMenu1->addAction("&Copy name");
    Copyname1->setObjectName("Copyname1");
    Resizedialog1 = PopupMenu1->addAction("&Resize dialog");
    Resizedialog1->setObjectName("Resizedialog1");
    Locksize1 = PopupMenu1->addAction("&Lock size");
    Locksize1->setObjectName("Locksize1");
    Legend1 = PopupMenu1->addAction("Legend");
    Legend1->setObjectName("Legend1");

    auto *lists = new QHBoxLayout;
    lists->addWidget(ListBox2);
    lists->addWidget(ListView, 1);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(Label2);
    bottom->addWidget(Label3, 1);
    bottom->addWidget(OkBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(StaticText2, 0, Qt::AlignRight);
    layout->addLayout(lists, 1);
    layout->addLayout(bottom);

    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(ListBox2, &QListWidget::itemSelectionChanged, this, [this] { ListBox2Click(); });
    // The position arrives in viewport coordinates, hence the mapping through the viewport and not
    // the tree widget, whose origin includes the header.
    connect(ListView, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        PopupMenu1Popup();
        PopupMenu1->popup(ListView->viewport()->mapToGlobal(pos));
    });
    connect(PopupMenu1, &QMenu::aboutToShow, this, [this] { PopupMenu1Popup(); });
    connect(Copyname1, &QAction::triggered, this, [this] { Copyname1Click(); });
    connect(Resizedialog1, &QAction::triggered, this, [this] { Resizedialog1Click(); });
    connect(Locksize1, &QAction::triggered, this, [this] { Locksize1Click(); });
    connect(Legend1, &QAction::triggered, this, [this] { Legend1Click(); });

    // 1. Placement: centred on the owner, then the saved layout.
    resize(560, 380);
    CenterOverForm(this, owner);
    {
        IniFile ini(GetIniFileName());
        LoadWindowLayout(this, kLayoutKey, ListView, ini);
    }
    // Fixing the size has to wait until the saved layout is loaded, or the default size would be
    // locked in. The signature is taken after that too, so a restored layout doesn't count as a
    // change.
    setFixedSize(size());
    m_signature = LayoutSignature();

    // 2. Fonts.
    ApplyFont(this, ReadIniFont("dialogfont"));
    const TFont windowFont = ReadIniFont("windowfont");
    ApplyFont(ListBox2, windowFont);
    ApplyFont(ListView, windowFont);

    // 3. The capabilities offered in this mode.
    for (const AnsiString &item : TCapsData::Items(ExpertMode()))
        ListBox2->addItem(ToQString(item));

    // 4-6. The data files, read once.
    Data.Load();
    if (!Data.LastUpdate.isEmpty())
        setWindowTitle(ToQString(m_caption + " - " + Data.LastUpdate));

    // 7.
    Label2->clear();
    Label3->clear();
    // Selecting the row already fires itemSelectionChanged and so ListBox2Click; the direct call
    // builds the same table again.
    ListBox2->setCurrentRow(0);
    ListBox2Click();
}

TCapsDlg::~TCapsDlg()
{
    // Only a new size or new column widths are remembered, not a move.
    if (LayoutSignature() != m_signature) {
        // ListView can still be measured here, because Qt deletes child widgets only in the base
        // class destructor, after this body.
        IniFile ini(GetIniFileName());
        SaveWindowLayout(this, kLayoutKey, ListView, ini);
    }
}

// Joins width, height and the four column widths with commas; the constructor's own defaults would
// read "560,380,100,120,75,75". The position is left out on purpose of the comparison, so moving
// the dialog changes nothing.
AnsiString TCapsDlg::LayoutSignature() const
{
    AnsiString s = IntToStr(width()) + "," + IntToStr(height());
    for (int i = 0; i < 4; ++i)
        s += "," + IntToStr(ListView->columnWidth(i));
    return s;
}

void TCapsDlg::ListBox2Click()
{
    const QList<QListWidgetItem *> selected = ListBox2->selectedItems();
    // With nothing selected the previous table stays on screen.
    if (selected.isEmpty())
        return;
    const TCapsView view = Data.View(FromQString(selected.first()->text()));
    QStringList captions;
    for (const AnsiString &c : view.captions)
        captions << ToQString(c);
    ListView->setHeaderLabels(captions);
    ListView->clear();
    Label3->setText(ToQString(view.note));

    // The second column (history, version or size) in a fixed-pitch font so its text lines up.
    QFont fixed(QStringLiteral("courier new"));
    fixed.setStyleHint(QFont::TypeWriter);
    // pointSize() is -1 for a font set in pixels, and setPointSize needs a positive number, so 10
    // stands in.
    fixed.setPointSize(ListView->font().pointSize() > 0 ? ListView->font().pointSize() : 10);
    QList<QTreeWidgetItem *> items;
    for (const TCapsRow &row : view.rows) {
        auto *item = new QTreeWidgetItem;
        for (int c = 0; c < 4; ++c)
            item->setText(c, ToQString(row.cols[c]));
        // Keeps the name as raw bytes beside the displayed text; Copyname1Click reads it from
        // here.
        item->setData(0, Qt::UserRole, QByteArray(row.cols[0]));
        item->setFont(1, fixed);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
        items.append(item);
    }
    ListView->addTopLevelItems(items);
    Label2->setText(ToQString(TCapsData::CountText(int(view.rows.size()))));
}

void TCapsDlg::PopupMenu1Popup()
{
    // The current item can exist without being selected, so both are checked, here and again in
    // Copyname1Click.
    Copyname1->setEnabled(ListView->currentItem() && ListView->currentItem()->isSelected());
    Resizedialog1->setEnabled(!m_sizeable);
    Locksize1->setEnabled(m_sizeable);
}

void TCapsDlg::Copyname1Click()
{
    QTreeWidgetItem *item = ListView->currentItem();
    if (!item || !item->isSelected())
        return;
    QApplication::clipboard()->setText(ToQString(item->data(0, Qt::UserRole).toByteArray()));
}

void TCapsDlg::Resizedialog1Click()
{
    // setFixedSize works by setting the minimum and maximum to the same value, so both limits must
    // be opened before the user can resize.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setSizeGripEnabled(true);
    m_sizeable = true;
}

void TCapsDlg::Locksize1Click()
{
    setSizeGripEnabled(false);
    setFixedSize(size());
    m_sizeable = false;
}

void TCapsDlg::Legend1Click()
{
    ShowHelp(this, kLegendTopic);
}

bool TCapsDlg::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == StaticText2 && event->type() == QEvent::MouseButtonRelease) {
        Legend1Click();
        // Returning true consumes the release; other events go on to the base class.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void ShowCapsDlg(QWidget *owner)
{
    // The dialog lives on the stack, so its destructor, which may save the layout, runs as soon as
    // exec returns and the function ends.
    TCapsDlg dlg(owner);
    dlg.exec();
}
