/*
 * Lists the messages of a mailbox or of a mail queue and lets the user pick, open, move or delete
 * them, and rename or delete the mailbox. PickMailboxMessage and PickQueueMessage run a
 * TMailboxDlg, whose m_queueMode is set at construction and decides which store calls the handlers
 * make. m_keys is the shared state: the model makes its rows from it, selected rows index it and
 * the store calls take their keys from it, so a change to it goes with a model reload or
 * removeRow. TSelectBoxDlg supplies the target of a move.
 */
#include "ui/mailboxdlgs.h"

#include "shell/composehooks.h"

#include "message/msgmans.h"
#include "platform/ui/delay.h"
#include "platform/ui/events.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/global.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "transport/smtpdlgs.h"
#include "ui/dlgsupport.h"
#include "ui/inputdlgs.h"
#include "shell/settings.h"

#include <QAbstractTableModel>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

const char *const kBadNameText
    = "Sorry, I can't use that name! It holds a character that names can't have.   ";

// The column numbers are used by position elsewhere: 0 date, 1 who, 2 subject, 3 size.
// IndexRowText, fitFixedColumns and the model's alignment and mark all depend on this order.
const char *const kColumnTitles[4] = { "Date", "Who", "Subject", "Size" };
const int kColumnWidths[4] = { 110, 200, 300, 55 };

const char *const kMailQueueCaption = "Mail queue";
const char *const kProblemQueueCaption = "Problem queue";

// A new compose window owned by the main form shows lines as a modified new message.
bool openInComposeWindow(const StringList &lines, const AnsiString &messageRef)
{
    // The hook may be unset. False then tells the caller that no window holds the text, so the
    // stored message must stay.
    if (!OpenComposeWindowWithMessage)
        return false;
    // The hook takes a pointer to a list it may change, so it gets a copy and the caller's lines
    // stay as they are.
    StringList copy(lines);
    return OpenComposeWindowWithMessage(MainForm(), &copy, messageRef) != nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Row texts

AnsiString FormatSizeK(long long n)
{
    if (n < 0)
        n = 0;
    // 1234567 first becomes "1234,567". Its comma stands at index 4, so another goes in at index 1
    // and gives "1,234,567". The loop ends once at most three digits stand before the first comma,
    // so "123,456" gets no comma in front.
    AnsiString s = AnsiString::number(n);
    if (s.size() > 3) {
        s.insert(s.size() - 3, ',');
        // Each further comma goes three digits before the first one (positions counted from 1).
        for (qsizetype first = s.indexOf(','); first + 1 >= 5; first = s.indexOf(','))
            s.insert(first - 3, ',');
    }
    return s;
}

AnsiString IndexDateText(const AnsiString &key)
{
    // The key starts with ten digits, two each for year, month, day, hour and minute: "2403051407"
    // gives "2024-03-05 14:07".
    return "20" + key.mid(0, 2) + "-" + key.mid(2, 2) + "-" + key.mid(4, 2) + " " + key.mid(6, 2)
        + ":" + key.mid(8, 2);
}

AnsiString IndexSizeText(const AnsiString &key)
{
    bool ok = false;
    // The size is field 3 of the key. A missing, unreadable or negative one counts as 0, which the
    // rounding below then shows as 1 KB.
    long long n = GetField(3, key, IndexKeySeparator, AnsiString()).toLongLong(&ok, 10);
    if (!ok || n < 0)
        n = 0;
    // Rounded to thousands, going up only when the remainder exceeds 500, and never below 1: 1500
    // gives 1 KB, 1501 gives 2 KB and 300 gives 1 KB.
    long long kb = n / 1000;
    const long long r = n % 1000;
    if (r > 500 || kb == 0)
        ++kb;
    return FormatSizeK(kb) + " KB";
}

AnsiString IndexRowText(const AnsiString &key, int column)
{
    switch (column) {
    case 0:
        return IndexDateText(key);
    case 1:
        return GetField(1, key, IndexKeySeparator, AnsiString());
    case 2:
        return GetField(2, key, IndexKeySeparator, AnsiString());
    case 3:
        return IndexSizeText(key);
    default:
        return AnsiString();
    }
}

// ---------------------------------------------------------------------------------------------
// Compose windows

AnsiString ComposeWindowMessageRef(QWidget *window)
{
    // No window, or a window without the property, gives an empty reference.
    return window ? window->property(MessageRefProperty).toByteArray() : AnsiString();
}

// ---------------------------------------------------------------------------------------------
// The index: a row count over the key list, each row's texts made from its key on demand.

class TMailboxIndexModel : public QAbstractTableModel {
public:
    // Both lists belong to the dialog and the model keeps only pointers to them. It has no rows
    // until the first reload(), even if the keys are already filled.
    TMailboxIndexModel(StringList *keys, const StringList *delivered, QObject *parent)
        : QAbstractTableModel(parent)
        , m_keys(keys)
        , m_delivered(delivered)
    {
    }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        // A valid parent is a row of this flat table and has no children. The count comes from
        // m_rows and not from the list, so the view keeps seeing the old number until a reset or
        // removal has been announced.
        return parent.isValid() ? 0 : m_rows;
    }
    int columnCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : 4;
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        // m_keys can be refilled before reload() brings m_rows into line, so a row the view still
        // knows may lie past the end of the list.
        if (!index.isValid() || index.row() >= m_keys->Count())
            return QVariant();
        if (role == Qt::DisplayRole) {
            // m_delivered is filled in queue mode only, so the rows of a mailbox carry no mark.
            const AnsiString &key = (*m_keys)[index.row()];
            // A message a session may have delivered says so in its subject.
            const AnsiString mark = index.column() == 2 && m_delivered->IndexOf(key) >= 0
                ? AnsiString("(possibly delivered) ")
                : AnsiString();
            return ToQString(mark + IndexRowText(key, index.column()));
        }
        if (role == Qt::TextAlignmentRole && index.column() == 3)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant();
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || section < 0 || section > 3)
            return QVariant();
        if (role == Qt::DisplayRole)
            return QString::fromLatin1(kColumnTitles[section]);
        if (role == Qt::TextAlignmentRole && section == 3)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant();
    }
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

    // The row count follows the key list as it now stands.
    void reload()
    {
        // A reset clears the view's selection without a selectionChanged signal. That is why
        // MailboxChange and Deletemailbox1Click bring the buttons up to date themselves after
        // calling this.
        beginResetModel();
        m_rows = m_keys->Count();
        endResetModel();
    }
    void removeKey(int row)
    {
        // The key has to leave the list between the begin and end calls, and m_rows has to follow
        // there too, so that the view finds the new count when the removal is completed.
        beginRemoveRows(QModelIndex(), row, row);
        m_keys->Delete(row);
        m_rows = m_keys->Count();
        endRemoveRows();
    }

private:
    StringList *m_keys;
    const StringList *m_delivered;
    int m_rows = 0;
};

namespace {

// Grid lines between the cells of the index.
class TGridDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
        const QModelIndex &index) const override
    {
        // The cell is painted first, since its background would cover the lines. Each cell draws
        // just its right and bottom edge, so that neighbours do not draw a double line, and save
        // and restore keep the pen from reaching the next cell.
        QStyledItemDelegate::paint(painter, option, index);
        painter->save();
        painter->setPen(option.palette.color(QPalette::Midlight));
        painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        painter->restore();
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// TMailboxDlg

TMailboxDlg::TMailboxDlg(QWidget *owner, bool queueMode, const AnsiString &boxName)
    : QDialog(owner)
    , m_owner(owner)
    , m_queueMode(queueMode)
    , m_boxShown(boxName)
{
    setObjectName(QStringLiteral("MailboxDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(queueMode ? QStringLiteral("Veltane Queue") : QStringLiteral("Mailbox Index"));

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(33);
    Mailbox = new QComboBox(Panel1);
    Mailbox->setObjectName(QStringLiteral("Mailbox"));
    Mailbox->setEditable(false);
    Mailbox->setMinimumWidth(200);
    Label1 = new QLabel(QStringLiteral("Right-click list for options"), Panel1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setVisible(false);
    auto *top = new QHBoxLayout(Panel1);
    top->setContentsMargins(4, 2, 4, 2);
    top->addWidget(Mailbox);
    top->addWidget(Label1);
    top->addStretch();

    // Equal keys, should the store list any, stay separate rows instead of being dropped.
    m_keys.SetDuplicates(StringList::Duplicates::Accept);
    m_model = new TMailboxIndexModel(&m_keys, &m_delivered, this);
    IndexView = new QTreeView(this);
    IndexView->setObjectName(QStringLiteral("IndexView"));
    IndexView->setModel(m_model);
    IndexView->setRootIsDecorated(false);
    IndexView->setItemsExpandable(false);
    IndexView->setUniformRowHeights(true);
    IndexView->setAllColumnsShowFocus(true);
    IndexView->setSelectionBehavior(QAbstractItemView::SelectRows);
    IndexView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    IndexView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Row n must remain m_keys[n], because the handlers use row numbers to look up keys. So the
    // view does not sort, and the header cannot be clicked.
    IndexView->setSortingEnabled(false);
    IndexView->setContextMenuPolicy(Qt::CustomContextMenu);
    IndexView->header()->setStretchLastSection(false);
    IndexView->header()->setSectionsClickable(false);
    IndexView->header()->setSectionsMovable(false);
    for (int c = 0; c < 4; ++c)
        IndexView->header()->resizeSection(c, kColumnWidths[c]);

    Panel2 = new QFrame(this);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setFixedHeight(43);
    Label2 = new QLabel(Panel2);
    Label2->setObjectName(QStringLiteral("Label2"));
    OkBtn = new QPushButton(QStringLiteral("Ok"), Panel2);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), Panel2);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    auto *bottom = new QHBoxLayout(Panel2);
    bottom->setContentsMargins(6, 4, 6, 4);
    bottom->addWidget(Label2, 1);
    bottom->addWidget(OkBtn);
    bottom->addWidget(CancelBtn);

    auto *main = new QVBoxLayout(this);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);
    main->addWidget(Panel1);
    main->addWidget(IndexView, 1);
    main->addWidget(Panel2);

    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName(QStringLiteral("PopupMenu"));
    auto item = [this](const char *name, const char *caption) {
        QAction *a = PopupMenu->addAction(QString::fromLatin1(caption));
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    auto separator = [this](const char *name) {
        QAction *a = PopupMenu->addSeparator();
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    Open1 = item("Open1", "&Open message");
    Openinnewwindow1 = item("Openinnewwindow1", "Open message in &new window");
    N3 = separator("N3");
    Movemessagestomailbox1 = item("Movemessagestomailbox1", "Mo&ve message(s) to mailbox...");
    Deletemessages1 = item("Deletemessages1", "Delete message(s)...");
    Deletemessages1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
    // The shortcut acts while the focus is in the dialog or one of its children.
    Deletemessages1->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(Deletemessages1); // the shortcut works without the menu open
    N1 = separator("N1");
    Renamemailbox1 = item("Renamemailbox1", "&Rename mailbox...");
    Deletemailbox1 = item("Deletemailbox1", "Delete &mailbox... ");
    N2 = separator("N2");
    Resizedialog1 = item("Resizedialog1", "&Resize dialog");
    Locksize1 = item("Locksize1", "&Lock size");

    // The activated signal comes only from the user's own choice. Code that sets the entry, such
    // as ChooseBox or Renamemailbox1Click, therefore has to call MailboxChange itself.
    connect(Mailbox, &QComboBox::activated, this, [this] { MailboxChange(); });
    connect(IndexView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        [this] { IndexViewClick(); });
    connect(IndexView, &QAbstractItemView::doubleClicked, this, [this] { IndexViewDblClick(); });
    connect(IndexView, &QWidget::customContextMenuRequested, this, [this](const QPoint &p) {
        PopupMenuPopup();
        PopupMenu->exec(IndexView->viewport()->mapToGlobal(p));
    });
    connect(OkBtn, &QPushButton::clicked, this, [this] { done(1); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(2); });
    connect(Open1, &QAction::triggered, this, [this] { Open1Click(); });
    connect(Openinnewwindow1, &QAction::triggered, this, [this] { Openinnewwindow1Click(); });
    connect(Movemessagestomailbox1, &QAction::triggered, this,
        [this] { Movemessagestomailbox1Click(); });
    connect(Deletemessages1, &QAction::triggered, this, [this] { Deletemessages1Click(); });
    connect(Renamemailbox1, &QAction::triggered, this, [this] { Renamemailbox1Click(); });
    connect(Deletemailbox1, &QAction::triggered, this, [this] { Deletemailbox1Click(); });
    connect(Resizedialog1, &QAction::triggered, this, [this] { Resizedialog1Click(); });
    connect(Locksize1, &QAction::triggered, this, [this] { Locksize1Click(); });

    // Placement and column widths as the user left them; the signature tells at the end whether
    // the user changed them here.
    resize(687, 428);
    {
        // The inner block closes the settings file object before the settings are read again
        // below.
        IniFile ini(GetIniFileName());
        LoadWindowLayout(this, "mailboxdlg", IndexView, ini);
    }
    m_signature = sizeSignature();
    SetSizeableBorder(this, false);

    ApplyIniFont(this, "dialogfont");
    ApplyIniFont(Mailbox, "windowfont");
    // The list needs its final font before fitFixedColumns measures text in it.
    IndexView->setFont(Mailbox->font());
    m_gridLines = ReadIniBool(SEC_SETTINGS, "gridlines");
    // A view does not own its delegate; the parent given here is what deletes it.
    if (m_gridLines)
        IndexView->setItemDelegate(new TGridDelegate(IndexView));
    // Widths our own fit makes are no change of the user's.
    fitFixedColumns();
    m_signature = sizeSignature();
    m_expert = ExpertMode();

    if (m_queueMode) {
        // The queue named "messages" gets the first caption and any other name the second.
        // QueueShown turns the caption back into a queue name, so the captions and that test have
        // to change together.
        m_entries.Add(boxName == "messages" ? kMailQueueCaption : kProblemQueueCaption);
        Mailbox->addItem(ToQString(m_entries[0]));
        Mailbox->setCurrentIndex(0);
        if (VNDB)
            ListQueue(VNDB, m_boxShown, m_keys);
        // m_delivered and m_deliveredAt are filled in step, so the index of a key in one finds its
        // time in the other; IndexViewClick depends on that. An empty time means the message has
        // no mark.
        for (const AnsiString &key : m_keys) {
            const AnsiString when = VNDB ? PossiblyDeliveredAt(VNDB, key) : AnsiString();
            if (!when.isEmpty()) {
                m_delivered.Add(key);
                m_deliveredAt.Add(when);
            }
        }
        m_model->reload();
    } else {
        StringList names;
        // Outside expert mode the box offers just the mailbox asked for. In expert mode it offers
        // the stored ones, and the one asked for is added when the store does not list it.
        if (m_expert && VNDB)
            ListMailboxes(VNDB, names);
        if (names.IndexOf(boxName) < 0)
            names.Add(boxName);
        fillMailboxEntries(names);
        // selectEntry works without signals, so the first load has to be started by hand.
        selectEntry(boxName);
        MailboxChange();
    }
    Label2->clear();
    CenterOverForm(this, owner);
}

TMailboxDlg::~TMailboxDlg()
{
    // Nothing is written when the size, the column widths and the selected row are all as they
    // were remembered. Otherwise the layout and the row are both stored, whichever button closed
    // the dialog, and an empty selection is stored as row 0.
    const int selected = SelectedIndex();
    if (sizeSignature() == m_signature && selected == m_remembered)
        return;
    {
        IniFile ini(GetIniFileName());
        SaveWindowLayout(this, "mailboxdlg", IndexView, ini);
    }
    storeRememberedRow(m_boxShown, selected < 0 ? 0 : selected);
}

void TMailboxDlg::fitFixedColumns()
{
    // The date and the size have a fixed form: their columns are never narrower than that
    // form needs in the list's font, whatever width was stored or designed.
    const QFontMetrics fm(IndexView->font());
    // Room for the text margins an item has on both sides, plus 4 pixels. With a focus frame
    // margin of 2 this is 2 * 3 + 4 = 10.
    const int margin
        = 2 * (IndexView->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, IndexView) + 1)
        + 4;
    // The samples have the shape that IndexDateText and IndexSizeText produce, with room for six
    // digits of KB. A change to either format has to be repeated here.
    const struct {
        int column;
        const char *widest;
    } fixed[] = { { 0, "0000-00-00 00:00" }, { 3, "000,000 KB" } };
    QHeaderView *header = IndexView->header();
    int added = 0;
    for (const auto &f : fixed) {
        const int need = qMax(fm.horizontalAdvance(QString::fromLatin1(f.widest)) + margin,
            header->sectionSizeHint(f.column));
        // Columns are only widened, so a wider setting of the user's stays.
        if (header->sectionSize(f.column) < need) {
            added += need - header->sectionSize(f.column);
            header->resizeSection(f.column, need);
        }
    }
    // The subject gives up the width they took, as far as it can spare it, so that the row
    // still fits the window.
    const int subject = header->sectionSize(2);
    // With a subject column of 300, a title 45 pixels wide and a margin of 10, the column can
    // spare 300 - 45 - 40 = 215; if the others took 30, it shrinks to 270. A column of 80 has
    // nothing to spare and keeps its width.
    const int spare = qMax(0, subject - fm.horizontalAdvance(QStringLiteral("Subject")) - 4 * margin);
    if (added > 0)
        header->resizeSection(2, subject - qMin(added, spare));
}

AnsiString TMailboxDlg::sizeSignature() const
{
    // Window size and the four column widths are joined, so dragging a single column is enough to
    // have the layout stored at the end.
    AnsiString s = AnsiString::number(width()) + AnsiString::number(height());
    for (int c = 0; c < 4; ++c)
        s += AnsiString::number(IndexView->header()->sectionSize(c));
    return s;
}

void TMailboxDlg::storeRememberedRow(const AnsiString &box, int row)
{
    // The row is kept per mailbox, with the mailbox name as the settings key; without a name there
    // is nothing to store it under.
    if (!box.isEmpty())
        WriteIniInt(SEC_MAILBOXES, box, row);
}

void TMailboxDlg::fillMailboxEntries(const StringList &names)
{
    // The sorted m_entries gives the combo box its order, so an index in one is an index in the
    // other, as selectEntry and ChooseBox require. The names passed in must not be m_entries
    // itself, which is emptied first; MoveSelectedTo hands over a copy.
    m_entries.Clear();
    m_entries.SetSorted(true);
    m_entries.SetDuplicates(StringList::Duplicates::Accept);
    for (const AnsiString &name : names)
        m_entries.Add(name);
    const QSignalBlocker block(Mailbox);
    Mailbox->clear();
    for (const AnsiString &name : m_entries)
        Mailbox->addItem(ToQString(name));
}

void TMailboxDlg::selectEntry(const AnsiString &name)
{
    const QSignalBlocker block(Mailbox);
    Mailbox->setCurrentIndex(m_entries.IndexOf(name));
}

bool TMailboxDlg::ChooseBox(const AnsiString &name)
{
    // An unknown name returns false before anything changes, so the mailbox on show stays.
    const int i = m_entries.IndexOf(name);
    if (i < 0)
        return false;
    {
        const QSignalBlocker block(Mailbox);
        Mailbox->setCurrentIndex(i);
    }
    MailboxChange();
    return true;
}

AnsiString TMailboxDlg::QueueShown() const
{
    // Gives the queue name that the store calls expect, derived from the caption set in the
    // constructor.
    return FromQString(Mailbox->currentText()) == kMailQueueCaption ? "messages" : "problems";
}

int TMailboxDlg::RowCount() const
{
    return m_model->rowCount();
}

QList<int> TMailboxDlg::SelectedRows() const
{
    QList<int> rows;
    for (const QModelIndex &i : IndexView->selectionModel()->selectedRows())
        rows.append(i.row());
    // The selection model lists rows in no promised order. Sorting makes the first entry the
    // topmost row, which SelectedIndex returns, and lets the move and delete loops walk upwards
    // from the last one.
    std::sort(rows.begin(), rows.end());
    return rows;
}

int TMailboxDlg::SelectedIndex() const
{
    const QList<int> rows = SelectedRows();
    // With several rows selected the topmost one counts; -1 means none is selected.
    return rows.isEmpty() ? -1 : rows.first();
}

void TMailboxDlg::SelectRows(const QList<int> &rows)
{
    // Rows outside the list are skipped, and the whole new selection is applied in one step, so
    // the old one is replaced with a single change signal.
    QItemSelection selection;
    for (int r : rows)
        if (r >= 0 && r < RowCount())
            selection.select(m_model->index(r, 0), m_model->index(r, 3));
    IndexView->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // The first row given also becomes the current one, from which the arrow keys move on.
    // NoUpdate leaves the selection just made untouched.
    if (!rows.isEmpty())
        IndexView->selectionModel()->setCurrentIndex(
            m_model->index(rows.first(), 0), QItemSelectionModel::NoUpdate);
}

AnsiString TMailboxDlg::PickResult() const
{
    // Joins the box name, PickerSeparator and the key of the selected row. It reads the live
    // widgets, so it has to be called after exec returns and before the dialog object goes away.
    const int row = SelectedIndex();
    if (row < 0 || row >= m_keys.Count())
        return AnsiString();
    const AnsiString box = m_queueMode ? QueueShown() : FromQString(Mailbox->currentText());
    return box + PickerSeparator + m_keys[row];
}

void TMailboxDlg::MailboxChange()
{
    // The queue was loaded by the constructor and its box has a single entry, so there is nothing
    // to switch to.
    if (m_queueMode)
        return;
    const AnsiString chosen = FromQString(Mailbox->currentText());
    if (chosen.isEmpty())
        return;
    // Up to the refill of m_keys the selection still belongs to the mailbox being left, and
    // m_boxShown still names it. The old row must therefore be stored before the new keys are
    // loaded, and m_boxShown changes only at the end.
    const int selected = SelectedIndex();
    if (chosen != m_boxShown && selected != m_remembered)
        storeRememberedRow(m_boxShown, selected < 0 ? 0 : selected);
    m_remembered = ReadIniInt(SEC_MAILBOXES, chosen, 0);

    // A mailbox that cannot be listed is shown empty, so that the previous mailbox's keys do not
    // stand under the new name.
    if (!VNDB || !ListMailbox(VNDB, chosen, m_keys))
        m_keys.Clear();
    m_model->reload();
    if (m_keys.Count() > 0) {
        // Messages may have gone since the row was stored: a remembered row 12 in a mailbox of 5
        // becomes 4, and a negative one becomes 0.
        if (m_remembered >= m_keys.Count())
            m_remembered = m_keys.Count() - 1;
        if (m_remembered < 0)
            m_remembered = 0;
        SelectRows({ m_remembered });
        scrollToRemembered();
    }
    OkBtn->setEnabled(SelectedIndex() >= 0);
    IndexView->setFocus();
    IndexView->viewport()->update();
    m_boxShown = chosen;
}

void TMailboxDlg::scrollToRemembered()
{
    const int count = m_keys.Count();
    if (count == 0 || m_remembered < 0)
        return;
    // The row half a page below the selected one comes into view, so the selected row stands
    // near the middle of the page.
    const int rowHeight = qMax(1, IndexView->sizeHintForRow(0));
    const int pageRows = IndexView->viewport()->height() / rowHeight;
    // With 20 rows to a page and row 50 remembered, row 60 is brought into view; in a list of 55
    // messages the target stops at the last row, 54.
    const int target = qMin(m_remembered + pageRows / 2, count - 1);
    IndexView->scrollTo(m_model->index(target, 0), QAbstractItemView::EnsureVisible);
}

void TMailboxDlg::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    // Only now does the list know how many rows a page shows.
    if (!m_queueMode && SelectedIndex() >= 0)
        scrollToRemembered();
}

void TMailboxDlg::IndexViewClick()
{
    OkBtn->setEnabled(SelectedIndex() >= 0);
    if (m_queueMode) {
        const int row = SelectedIndex();
        // With several rows selected the warning speaks of the topmost one. The place found in
        // m_delivered is used to read the time from m_deliveredAt.
        const int mark = row >= 0 ? m_delivered.IndexOf(m_keys[row]) : -1;
        Label2->setText(mark < 0 ? QString()
                                 : ToQString("Possibly delivered at " + m_deliveredAt[mark]
                                     + ": sending it again may deliver it twice."));
    }
    // The menu items are refreshed here as well, and not just when the menu opens, because Ctrl+D
    // works without the menu and obeys the enabled state of Deletemessages1.
    PopupMenuPopup();
}

void TMailboxDlg::IndexViewDblClick()
{
    // The first click has already selected the row, so PickResult finds it after the close.
    done(1);
}

void TMailboxDlg::PopupMenuPopup()
{
    const int n = int(SelectedRows().size());
    Open1->setEnabled(n == 1);
    Openinnewwindow1->setEnabled(n == 1);
    Deletemessages1->setEnabled(n > 0);
    Movemessagestomailbox1->setEnabled(n > 0);
    const bool mailboxMode = !m_queueMode;
    // The mailbox "outbox" can be neither renamed nor deleted. The two handlers test for it again
    // themselves, so a change to this rule has to be made there too.
    const bool notOutbox = FromQString(Mailbox->currentText()) != "outbox";
    Renamemailbox1->setVisible(mailboxMode);
    Deletemailbox1->setVisible(mailboxMode);
    Renamemailbox1->setEnabled(mailboxMode && notOutbox);
    Deletemailbox1->setEnabled(mailboxMode && notOutbox);
    Resizedialog1->setEnabled(!HasSizeableBorder(this));
    Locksize1->setEnabled(HasSizeableBorder(this));
}

void TMailboxDlg::Open1Click()
{
    if (SelectedIndex() < 0)
        return;
    done(1);
}

void TMailboxDlg::Openinnewwindow1Click()
{
    const int row = SelectedIndex();
    if (row < 0 || !VNDB)
        return;
    const AnsiString key = m_keys[row];
    // The reference has the same form as the one notifyDeleted builds, which is how a window
    // showing a mailbox message is found when that message is deleted.
    const AnsiString ref = FromQString(Mailbox->currentText()) + MessageRefSeparator + key;
    StringList lines;
    if (m_queueMode) {
        // The queued message leaves its queues only once a window holds the user's text.
        const AnsiString path
            = AnsiString("queues") + DB_SEPARATOR + "original" + DB_SEPARATOR + key;
        // An empty text counts as unreadable. Returning here leaves the queue untouched, because
        // the deletions come later.
        if (!VNDB->ReadStrings(path, lines) || lines.IsEmpty())
            return;
        // A session may have delivered it: the text says so at its top.
        const AnsiString when = PossiblyDeliveredAt(VNDB, key);
        if (!when.isEmpty()) {
            const StringList note = PossiblyDeliveredNote(when);
            // Each line goes in at the top, so the note is walked from its end to come out in its
            // own order.
            for (int i = note.Count() - 1; i >= 0; --i)
                lines.Insert(0, note[i]);
        }
        if (!openInComposeWindow(lines, ref))
            return;
        // The result for the original is kept for later, because the queued copy matters more: if
        // both deletions fail, only the message still waiting to be sent is reported.
        const bool originalGone = DeleteQueuedMessage(VNDB, "original", key);
        ClearPossiblyDelivered(VNDB, key);
        // While the queued copy stays, the queue would send the message that the new window
        // holds as well.
        if (!DeleteQueuedMessage(VNDB, QueueShown(), key))
            ShowMessageDlg(this,
                "Problem! I couldn't take the message out of the "
                    + FromQString(Mailbox->currentText())
                    + ", so it is still queued and would be sent with the queue as well.  \n"
                      "Delete it from the queue before you send it from the new window.",
                mtError, mbOK);
        else if (!originalGone)
            ShowMessageDlg(this,
                "Problem! The message left the queue, but I couldn't delete the copy of your "
                "own text that was kept with it.",
                mtError, mbOK);
    } else {
        // A mailbox message stays where it is; the new window gets just its lines and the
        // reference to it.
        if (!ReadMailboxMessage(VNDB, m_boxShown, key, lines) || lines.IsEmpty())
            return;
        if (!openInComposeWindow(lines, ref))
            return;
    }
    // Closing with 2 makes the pick functions return an empty string, so the caller does not open
    // the same message again.
    done(2);
}

void TMailboxDlg::removeRow(int row)
{
    // Deselecting first sends selectionChanged, and so runs IndexViewClick, while m_keys still
    // holds the row.
    IndexView->selectionModel()->select(
        m_model->index(row, 0), QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    m_model->removeKey(row);
}

void TMailboxDlg::Movemessagestomailbox1Click()
{
    if (SelectedRows().isEmpty())
        return;
    AnsiString target;
    if (!ChooseTargetMailbox(this, target))
        return;
    MoveSelectedTo(target);
}

bool TMailboxDlg::MoveSelectedTo(const AnsiString &target)
{
    if (!VNDB || target.isEmpty())
        return false;
    // Messages moved into the mailbox they are in stay where they are.
    if (!m_queueMode && AnsiSameText(target, m_boxShown))
        return true;
    const QList<int> rows = SelectedRows();
    bool ok = true;
    int moved = 0;
    // The loop runs from the last row up, so that a removal does not shift the rows still to come:
    // with 2, 5 and 7 selected, taking out 7 leaves 2 and 5 valid. The first failure ends it;
    // messages already moved stay moved, and the failed one keeps its row.
    for (int i = int(rows.size()) - 1; i >= 0 && ok; --i) {
        const int row = rows[i];
        const AnsiString key = m_keys[row];
        // Each store operation writes the target before it lets go of the source.
        ok = m_queueMode ? FileOriginalMessage(VNDB, QueueShown(), key, target)
                         : MoveMailboxMessage(VNDB, m_boxShown, key, target);
        if (ok) {
            removeRow(row);
            ++moved;
        }
    }
    // A target that the box does not offer yet joins the entries. Refilling loses the chosen
    // entry, so it is read before and set again after. The list itself needs no reload, since the
    // same mailbox stays on show.
    if (!m_queueMode && moved > 0 && m_entries.IndexOf(target) < 0) {
        StringList names = m_entries;
        names.Add(target);
        const AnsiString current = FromQString(Mailbox->currentText());
        fillMailboxEntries(names);
        selectEntry(current);
    }
    IndexView->viewport()->update();
    IndexViewClick();
    return ok;
}

void TMailboxDlg::Deletemessages1Click()
{
    if (SelectedRows().isEmpty())
        return;
    if (ShowMessageDlg(this, "Delete the currently selected messages. Are you sure?  ",
            mtConfirmation, mbOKCancel, mrCancel)
        != mrOk)
        return;
    DeleteSelected();
}

void TMailboxDlg::notifyDeleted(const AnsiString &key)
{
    if (!ComposeWindowList)
        return;
    const AnsiString ref = m_boxShown + MessageRefSeparator + key;
    // A window may close while it handles the notice and leave the list; walk a copy.
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : *ComposeWindowList)
        windows.append(w);
    // A QPointer turns null when its window is destroyed. The live list is consulted again for
    // each window, because handling an earlier notice can take a window, or the list itself, away.
    for (int i = int(windows.size()) - 1; i >= 0; --i) {
        QWidget *w = windows[i];
        if (!w || !ComposeWindowList || !ComposeWindowList->contains(w))
            continue;
        if (ComposeWindowMessageRef(w) != ref)
            continue;
        // The window keeps its own unsaved-changes mark, so it can ask about its changes
        // before it starts anew or closes.
        SendWinMessage(w, WM_MESSAGEDELETED, w->isWindowModified() ? 1 : 0, w == m_owner ? 1 : 0);
    }
}

bool TMailboxDlg::DeleteSelected()
{
    if (!VNDB)
        return false;
    const QList<int> rows = SelectedRows();
    bool ok = true;
    // Walked from the last row up for the same reason as in MoveSelectedTo: removed rows must not
    // shift those still to be deleted.
    for (int i = int(rows.size()) - 1; i >= 0 && ok; --i) {
        const int row = rows[i];
        const AnsiString key = m_keys[row];
        if (m_queueMode) {
            // While the queued copy cannot be deleted the message would still be sent, so its row
            // stays and the loop ends.
            ok = DeleteQueuedMessage(VNDB, QueueShown(), key);
            if (!ok)
                break;
            // The queued copy is gone; the row goes even if its original stays behind. A
            // "possibly delivered" mark goes with the message, so that it never speaks of
            // another one queued later under the same key.
            ok = DeleteQueuedMessage(VNDB, "original", key) && ClearPossiblyDelivered(VNDB, key);
        } else {
            ok = DeleteMailboxMessage(VNDB, m_boxShown, key);
            if (!ok)
                break;
            // Compose windows are told only after the message is really gone from the mailbox.
            notifyDeleted(key);
        }
        removeRow(row);
    }
    IndexView->viewport()->update();
    IndexViewClick();
    return ok;
}

void TMailboxDlg::Renamemailbox1Click()
{
    if (m_queueMode || !VNDB || FromQString(Mailbox->currentText()) == "outbox")
        return;
    // The taken names come fresh from the store and not from m_entries, which outside expert mode
    // starts with just the mailbox that was opened.
    StringList names;
    ListMailboxes(VNDB, names);
    const AnsiString name
        = InputName(this, "Rename Mailbox", "&Enter new name", m_boxShown, &names);
    if (name.isEmpty() || name == m_boxShown)
        return;
    if (!RenameMailbox(VNDB, m_boxShown, name))
        return; // refused or failed: the store has said why, the box stays as it was
    // The entries are read again from the store, so the old name disappears and the new one gets
    // its sorted place.
    names.Clear();
    ListMailboxes(VNDB, names);
    fillMailboxEntries(names);
    if (m_entries.IndexOf(name) < 0)
        return;
    selectEntry(name);
    MailboxChange();
}

void TMailboxDlg::Deletemailbox1Click()
{
    if (m_queueMode || !VNDB || FromQString(Mailbox->currentText()) == "outbox")
        return;
    if (ShowMessageDlg(this, "Delete this mailbox? Are you sure?  ", mtConfirmation, mbOKCancel, mrCancel)
        != mrOk)
        return;
    // The second question is asked only after an Ok to the first, and a refusal of either leaves
    // the mailbox alone.
    if (ShowMessageDlg(this, "All mail in this mailbox will be lost for good. Delete it anyway?  ",
            mtConfirmation, mbOKCancel, mrCancel)
        != mrOk)
        return;
    Label2->setText(QStringLiteral("deleting mail..."));
    // repaint() draws the text at once; an ordinary update would wait for the event loop and could
    // come after the deletion.
    Label2->repaint();
    const bool deleted = DeleteMailbox(VNDB, m_boxShown);
    Label2->clear();
    if (!deleted) {
        // What could not be deleted is still there and is shown as it now stands.
        if (!ListMailbox(VNDB, m_boxShown, m_keys))
            m_keys.Clear();
        m_model->reload();
        IndexViewClick();
        return;
    }
    Delay(200);
    // The mailbox no longer exists, so the dialog closes with 2 and the pick functions return no
    // message.
    done(2);
}

void TMailboxDlg::Resizedialog1Click()
{
    // With panels 33 and 43 pixels high, a height of 200 leaves the list at least 124.
    SetSizeableBorder(this, true, QSize(300, 200));
}

void TMailboxDlg::Locksize1Click()
{
    SetSizeableBorder(this, false);
}

// ---------------------------------------------------------------------------------------------
// TSelectBoxDlg

TSelectBoxDlg::TSelectBoxDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("SelectBoxDlg"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Move Selected Messages"));
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPointSize(10);
    setFont(tahoma);

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Label1 = new QLabel(QStringLiteral("&Enter or select a mailbox"), Bevel1);
    Label1->setObjectName(QStringLiteral("Label1"));
    MailboxBox = new QComboBox(Bevel1);
    MailboxBox->setObjectName(QStringLiteral("MailboxBox"));
    MailboxBox->setEditable(true);
    // Without this, pressing Enter would add the typed text to the entries of the box.
    MailboxBox->setInsertPolicy(QComboBox::NoInsert);
    Label1->setBuddy(MailboxBox);
    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setDefault(true);
    OkBtn->setEnabled(false);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));

    auto *inner = new QVBoxLayout(Bevel1);
    inner->addStretch();
    inner->addWidget(Label1);
    inner->addWidget(MailboxBox);
    inner->addStretch();
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    auto *main = new QVBoxLayout(this);
    main->addWidget(Bevel1, 1);
    main->addLayout(buttons);

    StringList names;
    if (VNDB)
        ListMailboxes(VNDB, names);
    names.SetSorted(true);
    for (const AnsiString &name : names)
        MailboxBox->addItem(ToQString(name));
    // A combo box selects its first entry as soon as it gets one. Clearing the index and the text
    // makes the user name a target. The signals are connected afterwards, so Ok stays disabled
    // from above.
    MailboxBox->setCurrentIndex(-1);
    MailboxBox->setEditText(QString());

    connect(MailboxBox, &QComboBox::editTextChanged, this, [this] { MailboxBoxChange(); });
    connect(MailboxBox, &QComboBox::activated, this, [this] { MailboxBoxChange(); });
    connect(OkBtn, &QPushButton::clicked, this, [this] { done(1); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { done(2); });

    resize(284, 165);
    setFixedSize(size());
    CenterOverForm(this, owner);
}

AnsiString TSelectBoxDlg::BoxName() const
{
    return FromQString(MailboxBox->currentText());
}

void TSelectBoxDlg::MailboxBoxChange()
{
    OkBtn->setEnabled(!BoxName().isEmpty());
}

void TSelectBoxDlg::done(int result)
{
    if (result == 1) {
        // Only an Ok is checked, and a refused name leaves the dialog open. A name that is not
        // among the entries is accepted, so messages can be moved to a mailbox not yet listed.
        const AnsiString name = BoxName();
        if (name.isEmpty()) {
            QApplication::beep();
            return;
        }
        // The name becomes a record name and a key of the settings file.
        if (!IsValidRecordName(name, true)) {
            ShowMessageDlg(this, kBadNameText, mtError, mbOK);
            MailboxBox->setFocus();
            return;
        }
    }
    // Escape and the title bar come with 0, which is turned into 2.
    QDialog::done(result == 1 ? 1 : 2);
}

// ---------------------------------------------------------------------------------------------
// Entry operations

AnsiString PickMailboxMessage(QWidget *owner, const AnsiString &mailbox)
{
    // A debug build stops here on an empty name; a release build goes on to the test below and
    // returns an empty string, as after a Cancel.
    Q_ASSERT(!mailbox.isEmpty());
    if (mailbox.isEmpty())
        return AnsiString();
    TMailboxDlg dlg(owner, false, mailbox);
    if (dlg.exec() != 1)
        return AnsiString();
    return dlg.PickResult();
}

AnsiString PickQueueMessage(QWidget *owner, const AnsiString &queue)
{
    TMailboxDlg dlg(owner, true, queue);
    if (dlg.exec() != 1)
        return AnsiString();
    return dlg.PickResult();
}

bool ChooseTargetMailbox(QWidget *owner, AnsiString &name)
{
    // The name is emptied first, so it holds nothing of the caller's old value when the user
    // cancels.
    name.clear();
    TSelectBoxDlg dlg(owner);
    if (dlg.exec() != 1)
        return false;
    name = dlg.BoxName();
    return true;
}
