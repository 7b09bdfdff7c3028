/*
 * Downloads the remailer statistics and keyrings, or the allpingers.txt index that names their
 * sources, checks each page and saves the good ones. UpdateBtnClick builds the page list and
 * starts a session; DownloadNextPage requests one page, and HTTPRequestDone judges it and calls
 * DownloadNextPage again until FinishDownload ends the session. The entry pages[0] is the status
 * log, and a download's index runs from 1. The flags m_running, downloading, canceled and timedout
 * tell the callbacks whether a session still goes on. An overdue index is fetched and saved first,
 * and the statistics follow from it.
 */
#include "remailer/statsdlgs.h"

#include "platform/text/atomicfile.h"
#include "platform/text/inifile.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "remailer/mixfiles.h"
#include "remailer/mixmaster.h"
#include "remailer/sslcert.h"
#include "shell/global.h"
#include "shell/help.h"
#include "shell/licensedlgs.h"
#include "shell/utility.h"
#include "store/dbs.h"
#include "store/vndbs.h"
#include "transport/profiles.h"
#include "ui/optionsdlgs.h"
#include "shell/settings.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QVBoxLayout>

#include <cmath>

namespace {

constexpr const char *kPlacementKey = "statsdlg";
constexpr const char *kStatus = "status";
constexpr const char *kMlist = "mlist.txt";
constexpr const char *kRlist = "rlist.txt";
constexpr const char *kPubringMix = "pubring.mix";
constexpr const char *kPubringAsc = "pubring.asc";
constexpr const char *kAllPingers = "allpingers.txt";
constexpr const char *kMixTls = "mix.tls";
// Both the text the user sees and a marker: HTTPRequestDone puts it on a failed page's first line,
// and IsPageGood looks for it there.
constexpr const char *kFailedCheck = "FAILED ERROR CHECK";

const char *const kCheckedFiles[]
    = { kMlist, kRlist, kPubringMix, kPubringAsc, kAllPingers, kMixTls };


AnsiString joinLines(const StringList &lines)
{
    // Line breaks go between the lines only, so the view gets no extra empty line at its end.
    AnsiString text;
    for (int i = 0; i < lines.Count(); ++i) {
        if (i)
            text += '\n';
        text += lines[i];
    }
    return text;
}

AnsiString fileOfEntry(const AnsiString &entry)
{
    // Entries have the form "file=url". One without "=", such as the status page, is a name as a
    // whole.
    const int eq = entry.indexOf('=');
    return eq < 0 ? entry : entry.left(eq);
}

// The remailer names (first field) of the statistics lines of mlist.txt.
StringList mlistNames(const StringList &lines)
{
    StringList names;
    // A percent sign marks a statistics line; the heading has none and is skipped.
    for (const AnsiString &line : lines)
        if (line.indexOf('%') >= 0)
            names.Add(GetField(0, line, ' ', AnsiString()));
    return names;
}

} // namespace

// ---- Pure rules
// ----------------------------------------------------------------------------------

AnsiString BuiltInErrorCheck(const AnsiString &file)
{
    // HTTPRequestDone looks for this text as an exact part of the page, so letter case and the
    // number of blanks between the words count.
    if (file == kMlist)
        return "mixmaster           history  latency  uptime";
    if (file == kRlist)
        return "remailer  email address                        history  latency  uptime";
    if (file == kPubringMix)
        return "-----Begin Mix Key-----";
    if (file == kPubringAsc)
        return "-----BEGIN PGP PUBLIC KEY BLOCK-----";
    if (file == kAllPingers)
        return "#  A L L   P I N G E R S'   I N D E X";
    if (file == kMixTls)
        return "Last update:";
    return AnsiString();
}

void PrepareAllPingersIndex(const StringList &file, StringList &index)
{
    // Section headers stay in the order of the file, because BuildPages takes a source's lines
    // from its header up to the next one. Of the other lines only the four known keys are kept,
    // renamed to the file they stand for: "mlist = abc" becomes "mlist.txt=abc".
    index.Clear();
    for (const AnsiString &line : file) {
        if (Trim(line).startsWith('[')) {
            index.Add(line);
            continue;
        }
        const int eq = line.indexOf('=');
        if (eq < 0)
            continue;
        const AnsiString key = Trim(line.left(eq));
        const int eq2 = line.indexOf('=', eq + 1);
        // The value ends at a second "=" if there is one. In "mlist=abc=x" the signs stand at 5
        // and 9, so three characters from position 6 are taken: "abc".
        const AnsiString url = Trim(eq2 < 0 ? line.mid(eq + 1) : line.mid(eq + 1, eq2 - eq - 1));
        const char *name = key == "rlist" ? kRlist
            : key == "mlist"              ? kMlist
            : key == "pgpring"            ? kPubringAsc
            : key == "mixring"            ? kPubringMix
                                          : nullptr;
        if (name)
            index.Add(AnsiString(name) + "=" + url);
    }
}

void AllPingersSourceNames(const StringList &index, StringList &names)
{
    names.Clear();
    for (const AnsiString &line : index) {
        if (!line.startsWith('['))
            continue;
        // A name has at most 16 characters after the bracket: "[abc]" gives "abc", and when no
        // closing bracket falls within those 16 they are taken as they are.
        const AnsiString window = line.mid(1, 16);
        const int close = window.indexOf(']');
        names.Add(close < 0 ? window : window.left(close));
    }
}

bool AllPingersRefreshDue(bool fileExists, bool autoRefresh, double ageDays, int freq)
{
    // Without a file the index is due even when automatic refreshing is off, since no source can
    // be offered without it.
    if (!fileExists)
        return true;
    if (!autoRefresh)
        return false;
    // The distance counts, not the sign: a file dated 8 days in the future is due under the weekly
    // setting, where a plain comparison would hold the refresh back until that date had passed.
    const double d = std::fabs(ageDays);
    switch (freq) {
    case 0:
        return d >= 1;
    case 1:
        return d >= 7;
    case 2:
        // A month is a twelfth of 365.25 days. A frequency outside 0 to 2 never makes an existing
        // file due.
        return d >= 30.4375;
    default:
        return false;
    }
}

void MarkMiddlemen(StringList &lines, const StringList &barredLast)
{
    for (int i = 0; i < lines.Count(); ++i) {
        const AnsiString &line = lines[i];
        if (line.indexOf('@') < 0)
            continue;
        // Splitting at single blanks turns a double blank into an empty field, which the test
        // below relies on. With "alpha" barred, "alpha a@b id ver C" becomes "alpha a@b id ver
        // CM". A line that already carries an M is left alone, so a second run changes nothing.
        QList<AnsiString> fields = line.split(' ');
        if (fields.size() < 5 || barredLast.IndexOf(fields[0]) < 0)
            continue;
        // Fields end at the first empty one: a line whose first five are not all there gets
        // nothing.
        bool whole = true;
        for (int f = 0; f < 5; ++f)
            whole = whole && !fields[f].isEmpty();
        if (!whole || fields[4].indexOf('M') >= 0)
            continue;
        // Only the capability field changes; the rest of the line stays as received.
        fields[4] += 'M';
        AnsiString out;
        for (int f = 0; f < fields.size(); ++f) {
            if (f)
                out += ' ';
            out += fields[f];
        }
        lines.Put(i, out);
    }
}

// ---- Construction
// ----------------------------------------------------------------------------------

TStatsDlg::TStatsDlg(QWidget *owner, bool statsMode, bool autoUpdate)
    : QDialog(owner)
{
    setObjectName("StatsDlg");
    setMinimumWidth(590);

    TabControl = new QTabBar(this);
    TabControl->setObjectName("TabControl");
    TabControl->setExpanding(false);
    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Page = new QPlainTextEdit(Panel1);
    Page->setObjectName("Page");
    Page->setLineWrapMode(QPlainTextEdit::NoWrap);
    Page->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Page->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Page->setToolTip(" Right-click for options ");
    Page->setContextMenuPolicy(Qt::CustomContextMenu);
    auto *panelLayout = new QVBoxLayout(Panel1);
    panelLayout->setContentsMargins(4, 0, 3, 4);
    panelLayout->addWidget(Page);

    StaticLabel = new QLabel("Source", this);
    StaticLabel->setObjectName("StaticLabel");
    Sources = new QComboBox(this);
    Sources->setObjectName("Sources");
    Sources->setToolTip(" Sources for stats and keys ");
    AllPingers = new QComboBox(this);
    AllPingers->setObjectName("AllPingers");
    Label1 = new QLabel("Proxy", this);
    Label1->setObjectName("Label1");
    ProxyBox = new QComboBox(this);
    ProxyBox->setObjectName("ProxyBox");
    OptionsBtn = new QPushButton("Options", this);
    OptionsBtn->setObjectName("OptionsBtn");
    // With auto-default off, a button that has the focus does not take Enter away from Update.
    OptionsBtn->setAutoDefault(false);
    UpdateBtn = new QPushButton("Update", this);
    UpdateBtn->setObjectName("UpdateBtn");
    UpdateBtn->setDefault(true);
    OkBtn = new QPushButton("Ok", this);
    OkBtn->setObjectName("OkBtn");
    OkBtn->setAutoDefault(false);
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setAutoDefault(false);
    HelpBtn = new QPushButton("Help", this);
    HelpBtn->setObjectName("HelpBtn");
    HelpBtn->setAutoDefault(false);
    ProgressBar = new QProgressBar(this);
    ProgressBar->setObjectName("ProgressBar");
    ProgressBar->setRange(0, 100);
    ProgressBar->setTextVisible(false);
    ProgressBar->hide();
    TimeOutTimer.setObjectName("TimeOutTimer");
    // Started again for each page, so the limit applies to one page and not to the session.
    TimeOutTimer.setSingleShot(true);
    Timer1.setObjectName("Timer1");
    // Started at the end of the constructor for an automatic update, it fires once the dialog's
    // event loop runs. It would repeat, so Timer1Timer stops it.
    Timer1.setInterval(400);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    Update1 = PopupMenu1->addAction("&Update");
    Update1->setObjectName("Update1");
    PopupMenu1->addSeparator();
    Statistics1 = PopupMenu1->addAction("&Statistics");
    Statistics1->setObjectName("Statistics1");
    Statistics1->setCheckable(true);
    Allpingerstxt2 = PopupMenu1->addAction("Allpingers.&txt");
    Allpingerstxt2->setObjectName("Allpingerstxt2");
    Allpingerstxt2->setCheckable(true);
    PopupMenu1->addSeparator();
    Copy1 = PopupMenu1->addAction("&Copy");
    Copy1->setObjectName("Copy1");
    Copy1->setShortcut(QKeySequence("Ctrl+C"));
    Selectall1 = PopupMenu1->addAction("Select &all");
    Selectall1->setObjectName("Selectall1");
    Selectall1->setShortcut(QKeySequence("Ctrl+A"));
    PopupMenu1->addSeparator();
    View1 = PopupMenu1->addMenu("&View");
    View1->setObjectName("View1");
    // The captions double as file names: ViewItemClick strips the ampersand and opens that file in
    // the data directory. A changed caption opens a different file.
    for (const char *caption :
        { "&mlist.txt", "&pubring.mix", "&rlist.txt", "p&ubring.asc", "&allpingers.txt" })
        ViewItems.append(View1->addAction(caption));
    Legend1 = PopupMenu1->addAction("Le&gend");
    Legend1->setObjectName("Legend1");
    PopupMenu1->addSeparator();
    Resizedialog1 = PopupMenu1->addAction("&Resize dialog");
    Resizedialog1->setObjectName("Resizedialog1");
    Locksize1 = PopupMenu1->addAction("&Lock size");
    Locksize1->setObjectName("Locksize1");

    auto *top = new QHBoxLayout;
    top->addWidget(TabControl, 1);
    top->addWidget(StaticLabel);
    top->addWidget(Sources);
    top->addWidget(AllPingers, 1);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(ProgressBar, 1);
    bottom->addWidget(Label1);
    bottom->addWidget(ProxyBox);
    bottom->addWidget(OptionsBtn);
    bottom->addStretch();
    bottom->addWidget(UpdateBtn);
    bottom->addWidget(OkBtn);
    bottom->addWidget(CancelBtn);
    bottom->addWidget(HelpBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(Panel1, 1);
    layout->addLayout(bottom);

    // The signal arrives when the bar already shows the new tab. m_currentTab still names the old
    // one, so an edit is stored to the right page before the index moves on and the new page is
    // shown.
    connect(TabControl, &QTabBar::currentChanged, this, [this](int) {
        TabControlChanging();
        m_currentTab = TabControl->currentIndex();
        TabControlChange();
    });
    connect(Page, &QWidget::customContextMenuRequested, this,
        [this](const QPoint &pos) { PopupMenu1->popup(Page->viewport()->mapToGlobal(pos)); });
    connect(PopupMenu1, &QMenu::aboutToShow, this, [this] { PopupMenu1Popup(); });
    connect(Update1, &QAction::triggered, this, [this] { UpdateBtnClick(); });
    connect(Statistics1, &QAction::triggered, this, [this] { Statistics1Click(); });
    connect(Allpingerstxt2, &QAction::triggered, this, [this] { Allpingerstxt2Click(); });
    connect(Copy1, &QAction::triggered, this, [this] { Copy1Click(); });
    connect(Selectall1, &QAction::triggered, this, [this] { Selectall1Click(); });
    for (QAction *item : ViewItems)
        connect(item, &QAction::triggered, this, [this, item] { ViewItemClick(item); });
    connect(Legend1, &QAction::triggered, this, [this] { Legend1Click(); });
    connect(Resizedialog1, &QAction::triggered, this, [this] { Resizedialog1Click(); });
    connect(Locksize1, &QAction::triggered, this, [this] { Locksize1Click(); });
    // activated is sent for a choice by the user only, so filling or preselecting the boxes in
    // code does not write any settings.
    connect(Sources, &QComboBox::activated, this, [this](int) { SourcesChange(); });
    connect(AllPingers, &QComboBox::activated, this, [this](int) { AllPingersChange(); });
    connect(ProxyBox, &QComboBox::activated, this, [this](int) { ProxyBoxSelect(); });
    connect(OptionsBtn, &QPushButton::clicked, this, [this] { OptionsBtnClick(); });
    connect(UpdateBtn, &QPushButton::clicked, this, [this] { UpdateBtnClick(); });
    connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    connect(HelpBtn, &QPushButton::clicked, this, [this] { HelpBtnClick(); });
    connect(&TimeOutTimer, &QTimer::timeout, this, [this] { TimeOutTimerTimer(); });
    connect(&Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });

    // 1. Lists and flags.
    autoupdate = autoUpdate;
    unsaved = false;
    canceled = false;
    Page->clear();

    // 2. Placement.
    IniFile ini(GetIniFileName());
    // The default size and position come first, so that a stored placement can replace them.
    // winsize is taken after that, as the destructor compares against it, and the size is then
    // locked until the user picks "Resize dialog".
    resize(640, 420);
    CenterOverForm(this, owner);
    LoadWindowPlacement(this, kPlacementKey, ini);
    winsize = sizeText();
    setFixedSize(size());

    // 3. Fonts.
    ApplyFont(
        this, FontFromString(ini.ReadString(SEC_SETTINGS, "dialogfont", DEFAULT_DIALOG_FONT)));
    ApplyFont(
        Page, FontFromString(ini.ReadString(SEC_SETTINGS, "editorfont", DEFAULT_EDITOR_FONT)));

    // 4. The settings group and the index addresses.
    readMixSettings();
    StringList urls;
    const AnsiString urlsPath = AnsiString("urls") + DB_SEPARATOR + "allpingers";
    if (VNDB && VNDB->Exists(urlsPath))
        VNDB->ReadStrings(urlsPath, urls);
    // The addresses come from the database, else from the ini file, else from the built-in one. A
    // stored list of nothing but blank lines counts as none.
    if (urls.IsEmpty() || joinLines(urls).trimmed().isEmpty())
        urls.SetCommaText(ini.ReadString(SEC_SETTINGS, "allpingersurls", BUILTIN_ALLPINGERS_URL));
    for (const AnsiString &url : urls)
        if (!Trim(url).isEmpty() && FindBoxEntry(AllPingers, Trim(url)) < 0)
            AddBoxEntry(AllPingers, Trim(url));
    if (AllPingers->count() == 0)
        AddBoxEntry(AllPingers, BUILTIN_ALLPINGERS_URL);
    // The address chosen last is selected even if the list no longer has it; selectIndexAddress
    // then puts it on top.
    AnsiString chosen = mixsettings.Values(kAllPingers);
    if (chosen.isEmpty())
        chosen = BoxEntry(AllPingers, 0);
    selectIndexAddress(chosen);

    // 5. TLS.
    SslContext.CipherList = ini.ReadString(SEC_SSLCIPHERSUITES, "http", AnsiString());
    usecert = ini.ReadBool(SEC_SETTINGS, "usesslcert", false);

    // 7. The proxy box.
    AnsiString proxyName;
    FillHTTPProxyBox(ProxyBox, proxyName);
    // The box is hidden when statsproxyselector is on or there is a single entry. UpdateBtnClick
    // reads it all the same, so a hidden proxy choice still applies.
    const bool proxyShown
        = !ini.ReadBool(SEC_SETTINGS, "statsproxyselector", false) && ProxyBox->count() > 1;
    ProxyBox->setVisible(proxyShown);
    Label1->setVisible(proxyShown);
    ProxyBoxSelect();

    // 8. The client.
    m_rcvd.setBuffer(&m_rcvdData);
    // The buffer must be set before the device is opened. The device keeps its own position, so
    // wherever the bytes are cleared later, a seek to 0 goes with it.
    m_rcvd.open(QIODevice::ReadWrite);
    HTTP.RcvdStream = &m_rcvd;
    HTTP.SslContext = &SslContext;
    // These callbacks capture the dialog and drive the whole session, with HTTPRequestDone moving
    // it from page to page.
    HTTP.OnHeaderEnd = [this] { HTTPHeaderEnd(); };
    HTTP.OnDocBegin = [this] { HTTPDocBegin(); };
    HTTP.OnDocData = [this](const char *, qint64 n) { HTTPDocData(n); };
    HTTP.OnDocEnd = [this] { HTTPDocEnd(); };
    HTTP.OnRequestDone = [this](THttpRequest rq, int e) { HTTPRequestDone(rq, e); };
    HTTP.OnSocksError = [this](const AnsiString &t) { HTTPSocksError(t); };

    // Page 0 and tab 0 belong together and are the status log. AppendStatus and TabControlChange
    // use pages[0] without a test, so it has to exist before either runs.
    addPage(kStatus);
    TabControl->addTab(kStatus);

    // 9. - 11.
    SetStatsMode(statsMode);
    // When this is set, the next update fetches allpingers.txt first, even in a dialog opened for
    // the statistics.
    allpingersdue = IsAllPingersUpdateDue();
    if (autoupdate)
        Timer1.start();
}

TStatsDlg::~TStatsDlg()
{
    // A resized dialog reopens at its new size; one that was only moved is not remembered.
    if (sizeText() != winsize) {
        IniFile ini(GetIniFileName());
        SaveWindowPlacement(this, kPlacementKey, ini);
    }
    // Cleared before the abort, so that the end of the request does not call into a dialog that is
    // being destroyed.
    HTTP.OnRequestDone = nullptr;
    if (HTTP.Busy())
        HTTP.Abort();
}

AnsiString TStatsDlg::sizeText() const
{
    return IntToStr(width()) + "," + IntToStr(height());
}

void TStatsDlg::readMixSettings()
{
    mixsettings.Clear();
    // A group that cannot be read leaves the list empty, and the callers' default values then
    // apply.
    if (VNDB && !GetSettingGroup(VNDB, GRP_MIX, mixsettings))
        mixsettings.Clear();
}

bool TStatsDlg::mixItemOn(const char *file) const
{
    // A file without a setting counts as wanted.
    return GetValueBool(mixsettings, file, true);
}

void TStatsDlg::selectIndexAddress(const AnsiString &address)
{
    int i = FindBoxEntry(AllPingers, address);
    if (i < 0) {
        InsertBoxEntry(AllPingers, 0, address);
        i = 0;
    }
    AllPingers->setCurrentIndex(i);
}

void TStatsDlg::addPage(const AnsiString &entry)
{
    pages.append(TPage { entry, StringList() });
}

AnsiString TStatsDlg::GetPageName(int index) const
{
    Q_ASSERT(index >= 0 && index < pages.size());
    return fileOfEntry(pages[index].entry);
}

AnsiString TStatsDlg::GetPageUrl(int index) const
{
    Q_ASSERT(index >= 0 && index < pages.size());
    // Only the first "=" separates, so an address that contains the sign itself comes back whole.
    const int eq = pages[index].entry.indexOf('=');
    return eq < 0 ? AnsiString() : pages[index].entry.mid(eq + 1);
}

StringList &TStatsDlg::GetPage(int index)
{
    // The reference points into the page list, which BuildPages clears; it must not be kept from
    // one session to the next.
    Q_ASSERT(index >= 0 && index < pages.size());
    return pages[index].lines;
}

StringList *TStatsDlg::FindPage(const AnsiString &file)
{
    // Starts at 1, because the status log is not a file. Null means that the session has no such
    // page, and callers have to test for it.
    for (int i = 1; i < pages.size(); ++i)
        if (GetPageName(i) == file)
            return &pages[i].lines;
    return nullptr;
}

// ---- Modes and sources
// ----------------------------------------------------------------------------

void TStatsDlg::SetStatsMode(bool statsMode)
{
    statsmode = statsMode;
    Page->clear();
    // Set before the tabs go: the view is already empty, and no edit may be stored from it.
    m_currentTab = 0;
    {
        // Removing tabs would send currentChanged and run the tab handlers in the middle of the
        // change.
        const QSignalBlocker block(TabControl);
        while (TabControl->count() > 1)
            TabControl->removeTab(TabControl->count() - 1);
        TabControl->setCurrentIndex(0);
    }
    Page->setReadOnly(true);
    if (statsmode) {
        // An automatic update starts by itself, so it gets no hint to click.
        if (!autoupdate)
            Page->setPlainText("Click [Update] to retrieve stats and keys...");
        AllPingers->hide();
        setWindowTitle("Remailer Statistics and Keyrings");
        // The sources are sections of this file; without it there is nothing to choose from.
        if (QFile::exists(ToPath(MixAllPingersFile()))) {
            LoadAllPingersIndex();
            FillSources(
                IniFile(GetIniFileName()).ReadString(SEC_SETTINGS, "statssource", "revevi"));
            Sources->show();
            StaticLabel->show();
        } else {
            Sources->hide();
            StaticLabel->hide();
        }
    } else {
        if (!autoupdate)
            Page->setPlainText("Click [Update] to retrieve allpingers.txt...");
        Sources->hide();
        AllPingers->show();
        StaticLabel->show();
        setWindowTitle("Allpingers.txt");
    }
}

void TStatsDlg::LoadAllPingersIndex()
{
    AnsiString data;
    StringList file;
    // A file that cannot be read, or is refused for its size, leaves the index empty, and the
    // source box stays empty with it.
    if (ReadWholeFile(MixAllPingersFile(), data, nullptr, kMaxRemailerFileSize))
        file.SetText(data);
    PrepareAllPingersIndex(file, indexlines);
}

void TStatsDlg::FillSources(const AnsiString &name)
{
    const QSignalBlocker block(Sources);
    StringList names;
    AllPingersSourceNames(indexlines, names);
    Sources->clear();
    for (const AnsiString &n : names)
        AddBoxEntry(Sources, n);
    Sources->setMaxVisibleItems(qMax(1, names.Count()));
    int index = -1;
    for (int i = 0; i < Sources->count(); ++i)
        if (BoxEntry(Sources, i) == name) {
            index = i;
            break;
        }
    // An unknown name selects the first source; an empty box keeps -1.
    Sources->setCurrentIndex(index < 0 && Sources->count() ? 0 : index);
}

bool TStatsDlg::IsAllPingersUpdateDue()
{
    const AnsiString file = MixAllPingersFile();
    const bool exists = QFile::exists(ToPath(file));
    double age = 0;
    // Milliseconds to days: a file 12 hours old gives 43200000 / 86400000 = 0.5. Without a setting
    // the refresh is weekly.
    if (exists)
        age = double(GetFileDateTime(file).msecsTo(QDateTime::currentDateTime())) / 86400000.0;
    return AllPingersRefreshDue(exists, GetValueBool(mixsettings, "pngupdate", true), age,
        GetValueInt(mixsettings, "pngupdatefreq", 1));
}

bool TStatsDlg::BuildPages()
{
    // The list is rebuilt from the start, so unsaved pages must have been dealt with before. On
    // false it may hold some of the entries already, and the caller has to put the view back.
    pages.clear();
    addPage(kStatus);
    // A due index takes precedence over the statistics. The mix.tls file is expected in the same
    // directory as the index.
    if (!statsmode || allpingersdue) {
        const AnsiString url = BoxText(AllPingers);
        addPage(AnsiString(kAllPingers) + "=" + url);
        if (mixItemOn(kMixTls))
            addPage(AnsiString(kMixTls) + "=" + UrlDirectory(url) + kMixTls);
        return true;
    }
    const AnsiString header = "[" + BoxText(Sources) + "]";
    // The section runs from the line after the header to the next line that begins with a bracket,
    // or to the end of the index. A header not found and a section without lines are refused
    // alike.
    int start = -1;
    for (int i = 0; i < indexlines.Count(); ++i)
        if (Trim(indexlines[i]) == header) {
            start = i + 1;
            break;
        }
    StringList section;
    if (start >= 0)
        for (int i = start; i < indexlines.Count(); ++i) {
            const AnsiString t = Trim(indexlines[i]);
            if (!t.isEmpty() && t.startsWith('['))
                break;
            section.Add(indexlines[i]);
        }
    if (section.IsEmpty()) {
        ShowMessageDlg(this,
            "Sorry, the source you have selected doesn't appear to have \na section in "
                + AnsiString(kAllPingers) + ". You need to select a \ndifferent source.",
            mtInformation, mbOK);
        return false;
    }
    for (const char *file : { kMlist, kPubringMix, kRlist, kPubringAsc }) {
        // Files switched off in the settings are neither requested nor needed in the section.
        if (!mixItemOn(file))
            continue;
        AnsiString url;
        for (const AnsiString &line : section)
            if (fileOfEntry(line) == file) {
                url = line.mid(line.indexOf('=') + 1);
                break;
            }
        // One wanted file without an address refuses the whole source; a session never starts with
        // part of the wanted files.
        if (url.isEmpty()) {
            ShowMessageDlg(this,
                "Problem! This source doesn't have a URL for " + AnsiString(file)
                    + "! \nYou need to select another source.",
                mtError, mbOK);
            return false;
        }
        addPage(AnsiString(file) + "=" + url);
    }
    return true;
}

void TStatsDlg::LoadErrorChecks(StringList &list)
{
    list.Clear();
    IniFile ini(GetIniFileName());
    for (const char *file : kCheckedFiles) {
        // An empty entry in the ini file counts as none and gives way to the built-in text.
        AnsiString text = ini.ReadString(SEC_ERRORCHECKS, file, AnsiString());
        if (text.isEmpty())
            text = BuiltInErrorCheck(file);
        list.Add(AnsiString(file) + "=" + text);
    }
}

AnsiString TStatsDlg::GetErrorCheck(const AnsiString &file) const
{
    // The check text begins after the first "=", so it may contain the sign itself.
    for (const AnsiString &line : checks)
        if (fileOfEntry(line) == file)
            return line.mid(line.indexOf('=') + 1);
    return BuiltInErrorCheck(file);
}

void TStatsDlg::Timer1Timer()
{
    Timer1.stop();
    UpdateBtnClick();
}

void TStatsDlg::SourcesChange()
{
    IniFile(GetIniFileName()).WriteString(SEC_SETTINGS, "statssource", BoxText(Sources));
}

void TStatsDlg::AllPingersChange()
{
    // Without a database the choice lasts only as long as this dialog.
    mixsettings.SetValue(kAllPingers, BoxText(AllPingers));
    if (VNDB)
        SetSettingGroup(VNDB, GRP_MIX, mixsettings);
}

void TStatsDlg::OptionsBtnClick()
{
    ShowMixOptions(this);
    // The options may have changed which files are wanted and which address is used. An empty
    // address leaves the present selection alone.
    readMixSettings();
    const AnsiString chosen = mixsettings.Values(kAllPingers);
    if (!chosen.isEmpty() && chosen != BoxText(AllPingers))
        selectIndexAddress(chosen);
}

void TStatsDlg::Statistics1Click()
{
    // Switching the mode clears the view and its tabs, so pages not yet saved are offered first;
    // Cancel keeps the present mode.
    if (ConfirmSaveGoodPages())
        SetStatsMode(true);
}

void TStatsDlg::Allpingerstxt2Click()
{
    if (ConfirmSaveGoodPages())
        SetStatsMode(false);
}

// ---- The download engine
// --------------------------------------------------------------------------

void TStatsDlg::setSessionControls(bool running)
{
    // Cancel stays usable during a session: FormCloseQuery then stops the download and leaves the
    // dialog open.
    CancelBtn->setEnabled(true);
    UpdateBtn->setEnabled(!running);
    ProxyBox->setEnabled(!running);
    Label1->setEnabled(!running);
    OkBtn->setEnabled(!running);
    if (!running) {
        OkBtn->show();
        ProgressBar->hide();
    }
}

void TStatsDlg::UpdateBtnClick()
{
    // The popup menu's Update item is not disabled during a session, so this test keeps a second
    // one from starting.
    if (m_running)
        return;
    // Has to be asked before BuildPages clears the list the good pages are in.
    if (!ConfirmSaveGoodPages())
        return;
    // The dialog shows the index mode while the index is fetched; FinishDownload switches to the
    // statistics afterwards.
    if (allpingersdue)
        SetStatsMode(false);
    if (!BuildPages()) {
        // The old pages are gone; the view keeps only the status page.
        SetStatsMode(statsmode);
        return;
    }
    LoadErrorChecks(checks);
    Page->clear();
    {
        const QSignalBlocker block(TabControl);
        while (TabControl->count() > 1)
            TabControl->removeTab(TabControl->count() - 1);
        TabControl->setCurrentIndex(0);
    }
    m_currentTab = 0;
    Page->setReadOnly(true);
    goodpages = 0;
    failedpages = 0;
    const int timeout = VNDB ? GetSettingInt(VNDB, GRP_HTTP, "timeout", 30) : 30;
    // 30 gives 30000 milliseconds. Zero or less gives an interval of 0, for which DownloadNextPage
    // starts no timer and a page may take any time.
    TimeOutTimer.setInterval(qMax(0, timeout) * 1000);

    proxy.Clear();
    const AnsiString proxyName = BoxText(ProxyBox);
    if (!proxyName.isEmpty() && proxyName != NO_PROXY && !UsableHttpProxy(proxyName, proxy)) {
        // Never directly because the chosen proxy is missing: the session stops, the choice
        // stays, and an automatic update does not report success.
        proxy.Clear();
        autoupdate = false;
        // noteFailure keeps the first reason only, so an older one is cleared to let this one in.
        m_failure.clear();
        noteFailure("the HTTP proxy " + proxyName + " is missing");
        Delay(200);
        ShowMessageDlg(this,
            "The HTTP proxy you've been using, " + proxyName
                + ", is missing!  \nI won't connect without it: pick another proxy, or none. ",
            mtError, mbOK);
        return;
    }
    AppendStatus(
        "Session: " + FromQString(QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss")));
    AppendStatus("proxy: " + (proxyName.isEmpty() ? AnsiString(NO_PROXY) : proxyName));
    setSessionControls(true);
    // All flags are set before the first call, as DownloadNextPage returns at once when the
    // session is canceled, timed out or not running. pageno starts at 0 because that method counts
    // up before it requests.
    timedout = false;
    canceled = false;
    m_running = true;
    m_nothingArrived = false;
    m_failure.clear();
    pageno = 0;
    DownloadNextPage();
}

void TStatsDlg::DownloadNextPage()
{
    if (canceled || timedout || !m_running)
        return;
    // The user may decline to go on without the certificate: no further request is made and
    // the dialog waits for Cancel.
    if (usecert && !UseSslClientCert(this, &SslContext))
        return;
    Delay(500);
    // Tested again, since the user may have canceled or closed the dialog during the pause.
    if (canceled || m_closing || !m_running)
        return;
    ++pageno;
    // With the status log and four files the list has 5 entries; pages 1 to 4 are requested, and
    // reaching 5 ends the session.
    if (pageno >= pages.size()) {
        FinishDownload();
        return;
    }
    AppendStatus(GetPageName(pageno) + "...");
    // Set before the request and left on between pages. FormCloseQuery takes it as the sign that a
    // close means cancel, and the timeout handler does nothing without it.
    downloading = true;
    ConfigureHttpProxy();
    HTTP.URL = GetPageUrl(pageno);
    if (TimeOutTimer.interval() > 0)
        TimeOutTimer.start();
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    OkBtn->hide();
    ProgressBar->show();
    received = 0;
    contentlength = 0;
    // Bytes of the page before must not end up at the front of this one.
    m_rcvdData.clear();
    m_rcvd.seek(0);
    // The session goes on in HTTPRequestDone once the request has ended.
    HTTP.GetASync();
}

bool TStatsDlg::UsableHttpProxy(const AnsiString &name, StringList &config)
{
    config.Clear();
    if (!VNDB || !ProxyExists(VNDB, name) || !GetProxyConfig(VNDB, name, config))
        return false;
    // A download needs a profile marked for it with a host and a port; without them the
    // client would go direct.
    const AnsiString socks = AnsiLowerCase(Trim(config.Values("socks")));
    return config.Values("httpproxy") == "1" && !Trim(config.Values("host")).isEmpty()
        && !Trim(config.Values("httpport")).isEmpty()
        && (socks.isEmpty() || socks == "no" || socks == "4" || socks == "4a" || socks == "5");
}

void TStatsDlg::ConfigureHttpProxy()
{
    // Everything from the last request is cleared first, so no host or password of another proxy
    // stays behind. With an empty profile the request then goes out directly.
    HTTP.Proxy.clear();
    HTTP.ProxyPort.clear();
    WipeString(HTTP.ProxyUsername);
    WipeString(HTTP.ProxyPassword);
    HTTP.Socks.Wipe();
    HTTP.Socks.Reset("4");
    if (proxy.IsEmpty())
        return;
    const AnsiString socks = AnsiLowerCase(proxy.Values("socks"));
    const bool auth = proxy.Values("auth") == "1";
    if (!socks.isEmpty() && socks != "no") {
        // SOCKS profiles use the httpport field too; the socks value alone decides whether host
        // and port go to the SOCKS settings or to the HTTP proxy.
        HTTP.Socks.SocksServer = proxy.Values("host");
        HTTP.Socks.SocksPort = proxy.Values("httpport");
        // A Tor client resolves host names itself; SOCKS 4 would resolve them here.
        HTTP.Socks.SocksLevel
            = socks == "4" && proxy.Values("tor") == "1" ? AnsiString("4a") : socks;
        if (auth) {
            HTTP.Socks.SocksUsercode = proxy.Values("userid");
            // Readable only inside the client from here on; FinishDownload wipes it at the end of
            // the session.
            HTTP.Socks.SocksPassword = UnprotectPassword(proxy.Values("password"));
            HTTP.Socks.SocksAuthentication = socksAuthenticateUsercode;
        }
    } else {
        HTTP.Proxy = proxy.Values("host");
        HTTP.ProxyPort = proxy.Values("httpport");
        if (auth) {
            HTTP.ProxyUsername = proxy.Values("userid");
            HTTP.ProxyPassword = UnprotectPassword(proxy.Values("password"));
        }
    }
}

void TStatsDlg::HTTPHeaderEnd()
{
    if (canceled)
        return;
    for (const AnsiString &line : HTTP.RcvdHeader)
        if (line.startsWith("Content-Length: ")) {
            bool ok = false;
            // The header name with its colon and blank is 16 characters long, so the number starts
            // at position 16: "Content-Length: 2048" gives 2048. Text that is no number, or a
            // negative one, gives 0, which means the length is unknown.
            const qint64 n = Trim(line.mid(16, 16)).toLongLong(&ok);
            contentlength = ok && n > 0 ? n : 0;
            if (contentlength > 0)
                m_rcvdData.reserve(int(qMin<qint64>(contentlength, HTTP.MaxDocumentSize)));
            break;
        }
}

void TStatsDlg::HTTPDocBegin()
{
    if (canceled)
        return;
    // Each document starts with an empty buffer and a count of zero, so parts of an earlier one
    // are not mixed in.
    received = 0;
    ProgressBar->setValue(0);
    m_rcvdData.clear();
    m_rcvd.seek(0);
}

void TStatsDlg::HTTPDocData(qint64 size)
{
    // With an unknown length no percentage can be worked out, and the division below would be by
    // zero.
    if (contentlength <= 0)
        return;
    received += size;
    // 1024 of 4096 bytes give 25. More data than announced stays at 100.
    ProgressBar->setValue(int(qMin<qint64>(100, received * 100 / contentlength)));
    ProgressBar->show();
}

void TStatsDlg::HTTPDocEnd()
{
    ProgressBar->setValue(ProgressBar->maximum());
}

void TStatsDlg::HTTPRequestDone(THttpRequest request, int error)
{
    // An end reported after FinishDownload belongs to no session and is ignored.
    if (!m_running)
        return;
    // After a cancel or a timeout the page is not judged; the session is only brought to its end.
    if (canceled || timedout) {
        FinishDownload();
        return;
    }
    // The successful end of another kind of request is not a page. An error is handled whatever
    // the request was.
    if (error == 0 && request != httpGET)
        return;
    TimeOutTimer.stop();
    StringList &page = GetPage(pageno);
    // Taken over before the error is looked at, so whatever arrived can be read in the tab below
    // the error line.
    StorePageData(page);
    const AnsiString file = GetPageName(pageno);
    // The tab's text is the key by which FindPage finds the page again, so it must be the bare
    // file name.
    TabControl->addTab(ToQString(file));
    if (error != 0) {
        // A transport failure counts as a failed page: an update where nothing arrived must
        // not pass for a good one.
        const AnsiString text = "ERROR: " + HTTP.ReasonPhrase;
        noteFailure(file + " did not arrive (" + Trim(HTTP.ReasonPhrase) + ")");
        // The error has to be the first line, since IsPageGood reads no further. The session still
        // goes on with the next page.
        page.Insert(0, text);
        AppendToStatusLine(text);
        ++failedpages;
        DownloadNextPage();
        return;
    }
    // A page of nothing but empty lines becomes empty here and fails the test below.
    TrimLeadingEmptyLines(page);
    // The check text alone passes a page cut short: it must also parse whole before it may
    // replace the file we have.
    if (!page.IsEmpty() && page.Text().contains(GetErrorCheck(file))
        && RemailerFileIsWhole(file, page)) {
        // Joins the line DownloadNextPage began, which then reads "mlist.txt...ok".
        AppendToStatusLine("ok");
        ++goodpages;
    } else {
        page.Insert(0, kFailedCheck);
        noteFailure(file + " failed the error checks");
        AppendToStatusLine(kFailedCheck);
        ++failedpages;
    }
    DownloadNextPage();
}

void TStatsDlg::HTTPSocksError(const AnsiString &text)
{
    // Only reports the error; the page is counted as failed in HTTPRequestDone, not here.
    ShowMessageDlg(this, "Socks proxy error: " + text, mtError, mbOK);
    AppendStatus("Socks proxy error: " + text);
}

void TStatsDlg::StorePageData(StringList &page)
{
    page.SetText(m_rcvdData);
    m_rcvdData.clear();
    m_rcvd.seek(0);
}

void TStatsDlg::TimeOutTimerTimer()
{
    if (canceled || !downloading)
        return;
    AbortPage("OPERATION TIMED OUT!");
    noteFailure(GetPageName(pageno) + " did not arrive in time");
    // DownloadNextPage and HTTPRequestDone both test this flag, so the remaining pages are not
    // requested.
    timedout = true;
    ++failedpages; // a page that never came is a failed page
}

void TStatsDlg::AbortPage(const AnsiString &text)
{
    // The timer is stopped first so that it cannot fire for a request already given up. What had
    // arrived is dropped, and with downloading off the next attempt to close the dialog is no
    // longer taken as a cancel.
    TimeOutTimer.stop();
    HTTP.Abort();
    m_rcvdData.clear();
    m_rcvd.seek(0);
    downloading = false;
    AppendStatus(text);
}

void TStatsDlg::CancelUpdate()
{
    if (canceled)
        return;
    // Set before the abort, so that an end reported during it finds the session canceled and does
    // not count the page.
    canceled = true;
    noteFailure("the update was cancelled");
    AbortPage("UPDATE CANCELED!");
}

void TStatsDlg::noteFailure(const AnsiString &what)
{
    // The first reason wins, because later failures often only follow from it.
    if (m_failure.isEmpty())
        m_failure = what;
}

AnsiString TStatsDlg::FailureReason() const
{
    // A recorded failure goes before the general reasons. The last two tell a window closed on
    // unsaved good pages from one closed before the update was through.
    if (!m_failure.isEmpty())
        return m_failure;
    if (m_nothingArrived)
        return "no page arrived";
    if (goodpages > 0 && unsaved)
        return "the statistics window was closed before the pages were saved";
    return "the statistics window was closed before the update finished";
}

void TStatsDlg::AppendStatus(const AnsiString &line)
{
    pages[0].lines.Add(line);
    showStatusLine();
}

void TStatsDlg::AppendToStatusLine(const AnsiString &text)
{
    StringList &status = pages[0].lines;
    if (status.IsEmpty())
        status.Add(text);
    else
        status.Put(status.Count() - 1, status[status.Count() - 1] + text);
    showStatusLine();
}

void TStatsDlg::showStatusLine()
{
    // The log grows while another tab may be on view; that page is not disturbed, and
    // TabControlChange shows the full log when the user returns.
    if (m_currentTab != 0)
        return;
    Page->setPlainText(ToQString(joinLines(pages[0].lines)));
    Page->moveCursor(QTextCursor::End);
    Page->document()->setModified(false);
}

void TStatsDlg::FinishDownload()
{
    if (!m_running)
        return;
    // Cleared at once, so a second call, or an end reported later, finds no session and does
    // nothing.
    m_running = false;
    TimeOutTimer.stop();
    // The proxy password is not kept in clear beyond the session.
    WipeString(HTTP.ProxyPassword);
    HTTP.Socks.Wipe();
    // An automatic update closes the dialog by itself only if all went well; otherwise it stays
    // open like one the user started.
    if ((canceled || failedpages > 0) && autoupdate)
        autoupdate = false;
    unsaved = goodpages > 0;
    m_nothingArrived = pages.size() > 1 && goodpages == 0;
    setSessionControls(false);
    // Compares the new page with the mlist.txt on disk, so it must run before SaveGoodPages
    // replaces that file.
    if (statsmode && IsMlistPageGood())
        ReportDeceasedAndNew();
    if (statsmode)
        ReportLeftOutKeys();
    AppendStatus("done!");
    downloading = false;
    // The dialog is already on its way out, so there are no more messages, no saving and no
    // further session.
    if (m_closing)
        return;
    // The good pages of such a session are not saved here; the user decides about them on closing,
    // switching the mode or updating again.
    if (failedpages > 0 && statsmode) {
        Delay(200);
        ShowMessageDlg(this,
            "I see you have encountered " + IntToStr(failedpages)
                + " pages that failed error checks. \nChange to a different source\x97or try "
                  "again later.",
            mtInformation, mbOK);
        return;
    }
    if (!statsmode && !canceled && (timedout || failedpages > 0)) {
        ShowMessageDlg(this, "If you think the problem is with the server, try again later... ",
            mtInformation, mbOK);
        return;
    }
    if (!allpingersdue) {
        // A manual session ends here with its pages on view and still unsaved.
        if (autoupdate) {
            SaveGoodPages();
            Delay(300);
            done(QDialog::Accepted);
        }
        return;
    }
    // The index is saved without a question and before the switch, because SetStatsMode reads the
    // sources from the file on disk.
    SaveGoodPages();
    if (QFile::exists(ToPath(MixAllPingersFile()))) {
        SetStatsMode(true);
        // Cleared before the next update, which would otherwise fetch the index once more. If
        // there is still no file, the index stays due.
        allpingersdue = false;
        // A cancel is honoured: the statistics session follows only a refresh that ran through.
        if (!canceled)
            UpdateBtnClick();
    }
}

void TStatsDlg::ProxyBoxSelect()
{
    QFont f = ProxyBox->font();
    // Bold type marks that no proxy is in use. The constructor calls this method as well, so the
    // ini file always gets the entry shown.
    f.setBold(BoxText(ProxyBox) == NO_PROXY);
    ProxyBox->setFont(f);
    IniFile(GetIniFileName()).WriteString(SEC_SETTINGS, "httpproxy", BoxText(ProxyBox));
}

void TStatsDlg::ProxyBoxDropDown()
{
    QFont f = ProxyBox->font();
    f.setBold(false);
    ProxyBox->setFont(f);
}

void TStatsDlg::ProxyBoxCloseUp()
{
    QFont f = ProxyBox->font();
    f.setBold(BoxText(ProxyBox) == NO_PROXY);
    ProxyBox->setFont(f);
}

// ---- Saving and reporting
// --------------------------------------------------------------------------

bool TStatsDlg::ConfirmSaveGoodPages()
{
    // True means that the caller may go on, and that includes having nothing to save.
    if (!unsaved || goodpages <= 0)
        return true;
    const int answer
        = ShowMessageDlg(this, "You have " + IntToStr(goodpages) + " good pages. Save them now? ",
            mtConfirmation, mbYesNoCancel, mrYes);
    if (answer == mrCancel)
        return false;
    if (answer == mrYes)
        SaveGoodPages();
    // After a No the pages are not offered again. This has to follow SaveGoodPages, which returns
    // at once when the flag is off.
    unsaved = false;
    return true;
}

bool TStatsDlg::IsPageGood(int index)
{
    // The status log and an index outside the list are not good pages. For the rest the first line
    // decides, where HTTPRequestDone puts its markers.
    if (index <= 0 || index >= pages.size())
        return false;
    const StringList &lines = pages[index].lines;
    return !lines.IsEmpty() && !lines[0].contains(kFailedCheck) && !lines[0].contains("ERROR:");
}

bool TStatsDlg::IsMlistPageGood()
{
    for (int i = 1; i < pages.size(); ++i)
        if (GetPageName(i) == kMlist)
            return IsPageGood(i);
    return false;
}

void TStatsDlg::SaveGoodPages()
{
    if (!unsaved)
        return;
    // An edit of the page on view counts as if the user had left its tab.
    TabControlChanging();
    for (int i = 1; i < pages.size(); ++i) {
        if (!IsPageGood(i))
            continue;
        const AnsiString file = GetPageName(i);
        StringList &page = pages[i].lines;
        AnsiString error;
        if (file == kPubringMix) {
            // The keyring is written twice, and the order matters: pubring.upd gets the text as it
            // is in the page, then MarkMiddlemen changes the page itself, and the marked text goes
            // to pubring.mix below.
            if (!WriteFileAtomic(MixPubringUpdFile(), page.Text(), &error))
                ShowMessageDlg(this,
                    "Sorry, I failed to save " + AnsiString("pubring.upd") + " to disk! \n" + error,
                    mtError, mbOK);
            StringList barred;
            // If the list cannot be read, no remailer is marked and the keyring is still saved.
            if (VNDB && !ReadBarred(VNDB, "last", barred))
                barred.Clear();
            MarkMiddlemen(page, barred);
        }
        // A failed write is shown to the user, and the remaining pages still get their turn.
        if (!WriteFileAtomic(MixDataDir() + file, page.Text(), &error))
            ShowMessageDlg(
                this, "Sorry, I failed to save " + file + " to disk! \n" + error, mtError, mbOK);
    }
    unsaved = false;
}

void TStatsDlg::ReportDeceasedAndNew()
{
    // Stays empty when there is no old file or it cannot be read, and every remailer of the page
    // is then reported as new.
    StringList oldNames;
    const AnsiString oldFile = MixMlistFile();
    if (QFile::exists(ToPath(oldFile))) {
        AnsiString data;
        StringList lines;
        if (ReadWholeFile(oldFile, data, nullptr, kMaxRemailerFileSize))
            lines.SetText(data);
        oldNames = mlistNames(lines);
    }
    const StringList *page = FindPage(kMlist);
    const StringList newNames = page ? mlistNames(*page) : StringList();
    StringList deceased, born;
    // With a and b in the old file and b and c in the new page, a is deceased and c is new.
    for (const AnsiString &n : oldNames)
        if (newNames.IndexOf(n) < 0)
            deceased.Add(n);
    for (const AnsiString &n : newNames)
        if (oldNames.IndexOf(n) < 0)
            born.Add(n);
    if (!deceased.IsEmpty()) {
        AppendStatus("deceased remailers:");
        for (const AnsiString &n : deceased)
            AppendStatus(" " + n);
    }
    if (!born.IsEmpty()) {
        AppendStatus("new remailers:");
        for (const AnsiString &n : born)
            AppendStatus(" " + n);
    }
}

void TStatsDlg::ReportLeftOutKeys()
{
    // The remailers of a good key file that no packet can be made for today, each with why: a
    // name the user knows would otherwise only be refused in a chain.
    for (int i = 1; i < pages.size(); ++i) {
        if (GetPageName(i) != kPubringMix || !IsPageGood(i))
            continue;
        const auto leftOut = LeftOutRemailers(pages[i].lines.Text());
        if (!leftOut.isEmpty())
            AppendStatus("keys left out:");
        for (const auto &[name, why] : leftOut)
            AppendStatus(" " + name + ": " + why);
        return;
    }
}

// False keeps the dialog open. The result is passed by reference because the answers can turn an
// OK into a rejection.
bool TStatsDlg::FormCloseQuery(int &result)
{
    if (downloading) {
        // The first attempt to close during a download only cancels it; the next one gets past
        // this test.
        CancelUpdate();
        return false;
    }
    if (!unsaved)
        return true;
    // The program is ending (a logout): no question holds it up, and nothing the user did not
    // agree to replaces the files we have.
    if (ApplicationTerminated()) {
        result = QDialog::Rejected;
        return true;
    }
    // Cancel with all pages good asks whether to keep them. OK with all pages good does not ask
    // and goes straight to saving.
    if (result == QDialog::Rejected && goodpages > 0 && failedpages == 0) {
        const int answer = ShowMessageDlg(this,
            "You have " + IntToStr(goodpages) + " good pages. Save them now? ", mtConfirmation,
            mbYesNoCancel, mrYes);
        if (answer == mrCancel)
            return false;
        if (answer == mrNo)
            return true;
    } else if (goodpages > 0 && failedpages > 0) {
        // With some pages failed the question comes for OK and Cancel alike, with No as the
        // default. No also changes an OK to a rejection, so runStatsDlg does not report an update
        // that was never saved.
        const int answer = ShowMessageDlg(this,
            "I see you have " + IntToStr(goodpages) + " good pages and " + IntToStr(failedpages)
                + " that failed error checks. I recommend \nyou NOT save the good pages but "
                  "instead switch to a different source or \ntry this source again "
                  "later.\n\nSave these pages now?",
            mtConfirmation, mbYesNoCancel, mrNo);
        if (answer == mrCancel) {
            result = QDialog::Rejected;
            return false;
        }
        if (answer == mrNo) {
            result = QDialog::Rejected;
            return true;
        }
    }
    // Reached after OK with all pages good or after a Yes to either question.
    SaveGoodPages();
    return true;
}

void TStatsDlg::done(int result)
{
    int r = result;
    if (!FormCloseQuery(r)) {
        // Only records the result; without the base class call exec() goes on.
        setResult(r);
        return;
    }
    // Set before the dialog closes, so that a pause still running in DownloadNextPage does not end
    // in another request.
    m_closing = true;
    Timer1.stop();
    QDialog::done(r);
}

int TStatsDlg::FindTab(const AnsiString &file) const
{
    for (int i = 0; i < TabControl->count(); ++i)
        if (FromQString(TabControl->tabText(i)) == file)
            return i;
    return -1;
}

void TStatsDlg::SelectTab(int tab)
{
    // Sends currentChanged when the tab differs, so an edit on the tab being left is stored as if
    // the user had clicked.
    TabControl->setCurrentIndex(tab);
}

void TStatsDlg::TabControlChanging()
{
    if (m_currentTab <= 0 || m_currentTab >= TabControl->count())
        return;
    // An unedited page keeps its downloaded lines and is not rebuilt from the text of the view.
    if (!Page->document()->isModified())
        return;
    StringList *page = FindPage(FromQString(TabControl->tabText(m_currentTab)));
    if (page)
        GetRichEditText(Page, *page);
    Page->document()->setModified(false);
}

void TStatsDlg::TabControlChange()
{
    const int tab = TabControl->currentIndex();
    const StringList *page
        = tab <= 0 ? &pages[0].lines : FindPage(FromQString(TabControl->tabText(tab)));
    // A tab whose page is no longer in the list shows an empty view.
    Page->setPlainText(page ? ToQString(joinLines(*page)) : QString());
    Page->document()->setModified(false);
    // The downloaded pages may be edited before saving; the status log may not.
    Page->setReadOnly(tab <= 0);
}

void TStatsDlg::ViewItemClick(QAction *item)
{
    // The saved file is shown, not the page.
    const AnsiString path = MixDataDir() + StripAmpersand(FromQString(item->text()));
    AnsiString reason;
    if (!ShowTextFile(this, path, &reason))
        ShowOpenFailed(this, path, reason);
}

void TStatsDlg::PopupMenu1Popup()
{
    // The state of the entries is worked out each time the menu opens and is not kept up to date
    // in between.
    Statistics1->setChecked(statsmode);
    Allpingerstxt2->setChecked(!statsmode);
    Copy1->setEnabled(Page->textCursor().hasSelection());
    Selectall1->setEnabled(!Page->document()->isEmpty());
    const AnsiString tab = FromQString(TabControl->tabText(TabControl->currentIndex()));
    Legend1->setEnabled(tab == kMlist || tab == kRlist);
    Resizedialog1->setEnabled(!m_sizeable);
    Locksize1->setEnabled(m_sizeable);
}

void TStatsDlg::Copy1Click()
{
    Page->copy();
}

void TStatsDlg::Selectall1Click()
{
    Page->selectAll();
}

void TStatsDlg::Resizedialog1Click()
{
    // Lifts the limits setFixedSize put on the dialog; 590 is the least width the constructor gave
    // it.
    setMinimumSize(590, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setSizeGripEnabled(true);
    m_sizeable = true;
}

void TStatsDlg::Locksize1Click()
{
    setSizeGripEnabled(false);
    setFixedSize(size());
    m_sizeable = false;
}

void TStatsDlg::Legend1Click()
{
    ShowHelp(this, "::/html/mlistlegend.htm>legendwin");
}

void TStatsDlg::HelpBtnClick()
{
    ShowHelp(this, statsmode ? "::/html/statshlp.htm>vncshelp" : "::/html/allpingers.htm>vncshelp");
}

// ---- Entry points
// ----------------------------------------------------------------------------------

namespace {

bool runStatsDlg(QWidget *owner, bool statsMode, bool autoUpdate, AnsiString *why = nullptr)
{
    auto *dlg = new TStatsDlg(owner, statsMode, autoUpdate);
    const int result = dlg->exec();
    // OK on a session in which no page was good does not count as an update.
    const bool ok = result == QDialog::Accepted && !dlg->NothingArrived();
    if (!ok && why)
        *why = dlg->FailureReason();
    // Deleted only after the reason has been read from it.
    delete dlg;
    return ok;
}

} // namespace

bool ShowStatsDlg(QWidget *owner)
{
    return runStatsDlg(owner, true, false);
}

bool UpdateStatsNow(QWidget *owner, AnsiString *why)
{
    return runStatsDlg(owner, true, true, why);
}

bool ShowAllPingersDlg(QWidget *owner)
{
    return runStatsDlg(owner, false, false);
}
