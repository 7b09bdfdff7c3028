/*
 * Checks before sending whether a message that goes through a remailer chain is too large, and
 * lets the user pick another final remailer. CheckOversizeMessage first compares a packed size
 * with the limit of the whole network, then an estimated size with the limit of each exit
 * candidate. If the chain's last entry may not deliver, checkPastLimits asks the user, TKlenDlg
 * lists the remailers that can, and the choice is written back into the Chain header of the
 * caller's lines. Throughout, names and limits are parallel lists: entry i of one belongs to entry
 * i of the other.
 */
#include "remailer/klendlgs.h"

#include "message/mimeencs.h"
#include "message/msgmans.h"
#include "platform/text/atomicfile.h"
#include "remailer/mixfiles.h"
#include "remailer/mixmaster.h"
#include "shell/global.h"
#include "shell/help.h"
#include "shell/utility.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <climits>

#include <zlib.h>

namespace {

constexpr const char *kPlacementKey = "klendlg";
constexpr const char *kDefaultFont = "Tahoma,10,r,0";

// Takes 1-based, inclusive column numbers: 16 to 27 becomes mid(15, 12).
AnsiString fieldText(const AnsiString &line, int from1, int to1)
{
    return line.mid(from1 - 1, to1 - from1 + 1);
}

} // namespace

AnsiString KlenSizeField(int limit)
{
    // The limit is in bytes and is shown in thousands, rounded down. It is compared with
    // kNoSizeLimit after the same division, so a limit in the same thousand also shows as "---- ".
    const int kb = limit / 1000;
    AnsiString text = kb == kNoSizeLimit / 1000 ? AnsiString("---- ") : IntToStr(kb) + "K ";
    // Pads on the left to 7 characters: 100000 gives "100K " and then two blanks in front. Nothing
    // is cut, so a number of more than five digits makes the field longer than 7.
    while (text.size() < 7)
        text.prepend(' ');
    return text;
}

// ---- The picker -------------------------------------------------------------------------------

TKlenDlg::TKlenDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName("KlenDlg");
    setWindowTitle("Oversize Message");

    Label1 = new QLabel("All the remailers listed below will accept and deliver your message. "
                        "Please select a remailer for your chain.",
        this);
    Label1->setObjectName("Label1");
    Label1->setWordWrap(true);
    Label2 = new QLabel(this);
    Label2->setObjectName("Label2");

    ListView = new QTreeWidget(this);
    ListView->setObjectName("ListView");
    ListView->setRootIsDecorated(false);
    ListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView->setHeaderLabels({ "Remailer", "Max Size / History", "Latency", "Uptime" });
    const int widths[] = { 100, 120, 75, 75 };
    for (int i = 0; i < 4; ++i)
        ListView->setColumnWidth(i, widths[i]);
    ListView->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    ListView->headerItem()->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
    ListView->setContextMenuPolicy(Qt::CustomContextMenu);

    OkBtn = new QPushButton("Ok", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    Legend1 = PopupMenu1->addAction("Le&gend");
    Legend1->setObjectName("Legend1");
    PopupMenu1->addSeparator();
    Resizedialog1 = PopupMenu1->addAction("&Resize dialog");
    Resizedialog1->setObjectName("Resizedialog1");
    Locksize1 = PopupMenu1->addAction("&Lock size");
    Locksize1->setObjectName("Locksize1");

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(ListView, 1);
    layout->addWidget(Label2);
    layout->addLayout(buttons);

    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(ListView, &QTreeWidget::itemDoubleClicked, this, [this] { ListViewDblClick(); });
    connect(ListView, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        PopupMenu1Popup();
        PopupMenu1->popup(ListView->viewport()->mapToGlobal(pos));
    });
    connect(PopupMenu1, &QMenu::aboutToShow, this, [this] { PopupMenu1Popup(); });
    connect(Legend1, &QAction::triggered, this, [this] { Legend1Click(); });
    connect(Resizedialog1, &QAction::triggered, this, [this] { Resizedialog1Click(); });
    connect(Locksize1, &QAction::triggered, this, [this] { Locksize1Click(); });

    resize(420, 320);
    CenterOverForm(this, owner);
    IniFile ini(GetIniFileName());
    LoadWindowPlacement(this, kPlacementKey, ini);
    // Taken after the placement is loaded, so the destructor compares with the restored sizes and
    // not with the defaults above.
    m_layout = layoutText();
    // A dialog border until the user asks to resize it.
    setFixedSize(size());

    ApplyFont(this, FontFromString(ini.ReadString("settings", "dialogfont", kDefaultFont)));
    ApplyFont(ListView, FontFromString(ini.ReadString("settings", "windowfont", kDefaultFont)));
}

TKlenDlg::~TKlenDlg()
{
    // Only a resized dialog (or resized columns) is remembered; a moved one is not.
    if (layoutText() != m_layout) {
        IniFile ini(GetIniFileName());
        SaveWindowPlacement(this, kPlacementKey, ini);
    }
}

// Holds sizes only, no position, which is why a moved dialog compares as equal.
AnsiString TKlenDlg::layoutText() const
{
    AnsiString text = IntToStr(width()) + ',' + IntToStr(height());
    for (int i = 0; i < 4; ++i)
        text += ',' + IntToStr(ListView->columnWidth(i));
    return text;
}

// Lists remailers in the order of the statistics file, not of names. A name without a statistics
// line gets no row, and a missing or unreadable file leaves the list empty.
void TKlenDlg::FillList(const StringList &names, const QList<int> &limits)
{
    const AnsiString file = MixMlistFile();
    if (!QFile::exists(ToPath(file)))
        return;
    AnsiString data;
    if (!ReadWholeFile(file, data, nullptr, kMaxRemailerFileSize))
        return;
    StringList lines;
    lines.SetText(data);
    // Each line is taken by value because it is changed below before it is shown.
    for (AnsiString line : lines) {
        // A statistics line ends with its uptime, the line's only "%".
        const qsizetype percent = line.indexOf('%');
        if (percent < 0 || percent != line.size() - 1)
            continue;
        const int i = names.IndexOf(GetField(0, line, ' ', AnsiString()));
        if (i < 0)
            continue;
        // A name without a matching entry in limits is treated as having no size limit.
        const int limit = i < limits.size() ? limits[i] : kNoSizeLimit;
        // The size field takes the place of the first 7 characters of the history column.
        while (line.size() < 22)
            line += ' ';
        // Overwrites characters 15 to 21 and leaves 22 to 26, the last five of the history, so the
        // second column shows the size followed by the most recent part that remains. The padding
        // above makes sure that all 7 characters exist; a size field of 7 keeps the latency and
        // uptime at their positions.
        line.replace(15, 7, KlenSizeField(limit));
        AddRow(line);
    }
}

void TKlenDlg::AddRow(const AnsiString &line)
{
    // Passing ListView as parent also appends the row and hands its ownership to the list.
    auto *item = new QTreeWidgetItem(ListView);
    // The name as bytes, so that the pick is exactly the remailer's name.
    item->setData(0, Qt::UserRole, QByteArray(GetField(0, line, ' ', AnsiString())));
    item->setText(0, ToQString(Trim(fieldText(line, 1, 15))));
    // Not trimmed, unlike the other columns: the blanks in front of the size are what aligns it.
    item->setText(1, ToQString(fieldText(line, 16, 27)));
    item->setText(2, ToQString(Trim(fieldText(line, 28, 36))));
    item->setText(3, ToQString(Trim(fieldText(line, 37, 44))));
    item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
    ListViewAdvancedCustomDrawSubItem(item, 1);
}

// Paints nothing; it sets a fixed-pitch font once on column 1 of a new row. The font starts from
// that of ListView, so the list's own font has to be applied before rows are added, as the
// constructor does.
void TKlenDlg::ListViewAdvancedCustomDrawSubItem(QTreeWidgetItem *item, int subItem)
{
    if (!item || subItem != 1)
        return;
    QFont fixed = ListView->font();
    fixed.setFamily("courier new");
    fixed.setStyleHint(QFont::Monospace);
    item->setFont(1, fixed);
}

void TKlenDlg::ListViewDblClick()
{
    // SelectExitRemailer reads the selection and not the current item, so the row is selected
    // before the dialog closes.
    if (ListView->currentItem())
        ListView->currentItem()->setSelected(true);
    accept();
}

void TKlenDlg::Legend1Click()
{
    ShowHelp(this, "::/html/mlistlegend.htm>legendwin");
}

void TKlenDlg::Resizedialog1Click()
{
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setSizeGripEnabled(true);
    m_sizeable = true;
}

void TKlenDlg::Locksize1Click()
{
    setSizeGripEnabled(false);
    setFixedSize(size());
    m_sizeable = false;
}

void TKlenDlg::PopupMenu1Popup()
{
    Resizedialog1->setEnabled(!m_sizeable);
    Locksize1->setEnabled(m_sizeable);
}

// Returns an empty string both when the dialog is cancelled and when it is accepted with no row
// selected; decide treats the two alike.
AnsiString SelectExitRemailer(
    QWidget *owner, const StringList &names, const QList<int> &limits, long long size)
{
    TKlenDlg dlg(owner);
    dlg.FillList(names, limits);
    dlg.Label2->setText(ToQString("Your message is roughly:  " + IntToStr(size / 1000) + "K"));
    if (dlg.exec() != QDialog::Accepted)
        return AnsiString();
    const QList<QTreeWidgetItem *> selected = dlg.ListView->selectedItems();
    if (selected.isEmpty())
        return AnsiString();
    return selected.first()->data(0, Qt::UserRole).toByteArray();
}

// ---- The check --------------------------------------------------------------------------------

namespace {

// Gives three outcomes through two values. No returns true with picked empty, so the chain stays;
// Yes with a choice returns true with the name in picked; Cancel, or Yes followed by an empty
// pick, returns false and stops the sending.
bool decide(QWidget *owner, const AnsiString &text, const StringList &names,
    const QList<int> &limits, long long size, AnsiString &picked)
{
    const int answer = ShowMessageDlg(owner, text, mtWarning, mbYesNoCancel, mrYes);
    if (answer == mrNo)
        return true;
    if (answer != mrYes)
        return false;
    picked = SelectExitRemailer(owner, names, limits, size);
    return !picked.isEmpty();
}

bool checkPastLimits(QWidget *owner, StringList &lines, const StringList &candidates,
    const QList<int> &limits, long long size)
{
    // Keeps the candidates whose limit is at least the message size, so a message exactly at the
    // limit still counts as deliverable. limits must have an entry for each candidate, as it is
    // indexed without a check.
    StringList able;
    QList<int> ableLimits;
    for (int i = 0; i < candidates.Count(); ++i) {
        if (limits[i] >= size) {
            able.Add(candidates[i]);
            ableLimits.append(limits[i]);
        }
    }

    TMsgManager mm(&lines);
    const AnsiString value = mm.GetHeader("Chain:");
    StringList elements;
    // The part of the header before the first ';' is the comma-separated chain; the part after it
    // is kept in tail so that it can be put back when the line is rebuilt.
    elements.SetCommaText(GetField(0, value, ';', AnsiString()));
    const AnsiString tail = GetField(1, value, ';', AnsiString());
    if (elements.IsEmpty())
        return true;

    const AnsiString last = elements[elements.Count() - 1];
    AnsiString text;
    // "*" stands for a random choice. A named last remailer raises the question when it isn't
    // among the able ones, which includes a name that isn't a candidate at all. A random one
    // raises it as soon as a single candidate has dropped out.
    if (last != "*") {
        if (able.IndexOf(last) < 0)
            text = "My information says the remailer you've chosen for last \n(" + last
                + ") won't deliver a message as large as yours. Possibly \n"
                  "you know something I don't. \n\n"
                  "I can get a list of good ones. Would you like too choose a \n"
                  "different remailer?";
    } else if (able.Count() < candidates.Count()) {
        const int n = candidates.Count() - able.Count();
        text = "You have a randomly selected final remailer. Unfortunately,    \n" + IntToStr(n)
            + " exit " + (n == 1 ? "remailer doesn't" : "remailers don't")
            + " deliver messages as large as yours. If \n"
              "one of those is selected, your message won't be delivered.\n\n"
              "I can get a list of good ones. Would you like to choose a \n"
              "suitable exit remailer?";
    }
    if (text.isEmpty())
        return true;

    AnsiString picked;
    if (!decide(owner, text, able, ableLimits, size, picked))
        return false;
    if (picked.isEmpty())
        return true; // No: the chain stays as it is

    // Only the last element is replaced, since the final remailer is the one that delivers; the
    // rest of the chain keeps its order.
    elements[elements.Count() - 1] = picked;
    AnsiString line = "Chain: " + elements.CommaText();
    if (!tail.isEmpty())
        line += "; " + tail + ";";
    // mm works on the same list as lines, so the index it returns can be used to insert the new
    // header where the old one stood.
    const int at = mm.DeleteHeader("Chain:");
    if (at < 0)
        return true;
    lines.Insert(at, line);
    return true;
}

} // namespace

long long RemailerNetworkLimit()
{
    // The cast comes first so that the multiplication is done in 64 bits.
    return static_cast<long long>(MIX_MAX_PACKETS) * MIX_PACKET_DATA;
}

// The result is meant for comparison with "enough". Up to that value it says the message fits;
// above it, it is a lower bound, because reading stops once the limit is passed. The text is
// copied since TMsgManager takes a pointer to a list it may change.
long long PackedSizeAtLeast(const StringList &lines, long long enough)
{
    // Cheap first: the text and the files as the sending session encodes them (base64, 60
    // characters and a line break per 45 bytes, part headers) is the most the packets can
    // carry without compression. Only beyond the limit is the compressed size worth reading.
    StringList copy = lines;
    const long long text = TMsgManager(&copy).TextLength();
    long long most = text;
    QList<QString> files;
    for (const AnsiString &entry : AttachmentEntries(lines)) {
        const QFileInfo fi(ResolveTextPath(AttachmentEntryPath(entry)).path);
        if (!fi.exists() || !fi.isFile())
            continue;
        files << fi.filePath();
        // Adding 44 rounds up to whole groups of 45 bytes, each giving 60 characters and a
        // two-character line break. A file of 100 bytes makes 3 groups, so 186 characters, plus
        // 400 for the part headers: 586.
        most += (fi.size() + 44) / 45 * 62 + 400;
    }
    if (most <= enough)
        return most;

    // The exit may compress what it is given, so the bound is the compressed text and files: a
    // transfer encoding only adds to what compression leaves.
    z_stream zs{};
    // Negative window bits select raw deflate without header or checksum, which keeps the count to
    // the compressed data itself. If zlib can't start, the function returns 0, which the caller
    // reads as within the limit.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    long long packed = 0;
    QByteArray out(1 << 16, '\0');
    auto feed = [&](const QByteArray &in, bool last) {
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
        zs.avail_in = uInt(in.size());
        // A completely filled output buffer means that deflate may have more to give, so it is
        // called again until some room is left. Only the number of bytes matters; the output is
        // overwritten each time.
        do {
            zs.next_out = reinterpret_cast<Bytef *>(out.data());
            zs.avail_out = uInt(out.size());
            deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            packed += out.size() - zs.avail_out;
        } while (zs.avail_out == 0);
    };
    // The text ends the stream only when no files follow; text and files share one stream, so
    // repetition between them can be compressed too.
    feed(copy.Text(), files.isEmpty());
    for (int i = 0; i < files.size() && packed <= enough; ++i) {
        QFile f(files[i]);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (;;) {
            // Reads 1 MiB at a time, so a large attachment isn't held in memory, and reading stops
            // as soon as the limit is exceeded.
            const QByteArray piece = f.read(1 << 20);
            if (piece.isEmpty() || packed > enough)
                break;
            feed(piece, false);
        }
    }
    // deflate holds back output until it is told to finish, so the count is complete only after
    // this call. Past the limit the answer is already known and the step is skipped.
    if (packed <= enough)
        feed(QByteArray(), true);
    deflateEnd(&zs);
    return packed;
}

// Returns true when sending may go on and false when it should stop. It may also change the Chain
// header in lines, through checkPastLimits.
bool CheckOversizeMessage(QWidget *owner, StringList &lines)
{
    TMsgManager mm(&lines);
    // The exact start-of-line match, as for every decision about the remailer route.
    if (mm.FindHeader("Chain:") < 0)
        return true;

    // No remailer takes more than the packets of one message can carry: such a message would
    // sit in the queue and fail only when it is sent.
    const long long limit = RemailerNetworkLimit();
    const long long packed = PackedSizeAtLeast(lines, limit);
    if (packed > limit) {
        // The size is rounded up and the limit down, so the figure shown for the message is always
        // the larger: 10001 bytes against 10000 reads as 11K against 10K.
        ShowMessageDlg(owner,
            "Problem! Your message is too large for the remailer network. Packed   \n"
            "for the remailers it comes to at least " + IntToStr(int((packed + 999) / 1000))
                + "K, and a message can fill at most " + IntToStr(MIX_MAX_PACKETS)
                + " packets:   \n" + IntToStr(int(limit)) + " bytes (about "
                + IntToStr(int(limit / 1000)) + "K), attachments included.\n\n"
                  "Please make it smaller (or send it in parts). It hasn't been queued.",
            mtInformation, mbOK);
        return false;
    }

    StringList candidates;
    QList<int> limits;
    // A reader that fails has shown its box; without data there are no candidates.
    if (!LoadRemailerNames(owner, candidates))
        candidates.Clear();
    // Both lists are cleared together to keep them parallel.
    if (!LoadRemailerMaxSizes(owner, candidates, limits)) {
        candidates.Clear();
        limits.clear();
    }
    const long long size = mm.EstimateSize();

    // With no limits loaded min stays at INT_MAX, so an ordinary size passes below without a
    // question.
    long long min = INT_MAX;
    for (const int limit : limits)
        min = qMin<long long>(min, limit);
    // Below the smallest limit every candidate can deliver, so the chain isn't examined, not even
    // for a last remailer that isn't a candidate.
    if (size < min)
        return true;

    const bool result = checkPastLimits(owner, lines, candidates, limits, size);
    Delay(200);
    return result;
}
