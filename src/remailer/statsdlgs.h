#pragma once

// The remailer statistics and keyring downloads: one modal dialog in two modes.
//  statistics mode - fetch mlist.txt, pubring.mix, rlist.txt and pubring.asc of the source
//                    chosen in Sources (its addresses come from allpingers.txt);
//  allpingers mode - fetch allpingers.txt and mix.tls from the chosen index address.
// Every file of a session is fetched into a page in memory, tested with its error check and
// shown on a tab; pages that passed are written into the data directory when the user accepts
// them (pubring.mix with the remailers barred from the last position marked as middlemen).
//
// The dialog is also the download engine: its client event handlers are public so that the
// session can be driven and inspected without showing the window.

#include "platform/net/httpcli.h"
#include "platform/net/sslcontext.h"
#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QBuffer>
#include <QDialog>
#include <QList>
#include <QTimer>

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabBar;
class QWidget;

// Built-in error checks: the text a good page of each file contains.
AnsiString BuiltInErrorCheck(const AnsiString &file);

// allpingers.txt as the dialog reads it: section lines stay, "key = url" lines of the four
// known keys become "file=url", everything else is dropped.
void PrepareAllPingersIndex(const StringList &file, StringList &index);
// The source names offered: the section lines that begin with "[", the name being the text
// after "[" up to "]" within the 16 characters that follow.
void AllPingersSourceNames(const StringList &index, StringList &names);

// Due rule of the allpingers.txt refresh: pngupdate off never due; otherwise by the age in
// days and the frequency (0 daily, 1 weekly, 2 monthly).
bool AllPingersRefreshDue(bool fileExists, bool autoRefresh, double ageDays, int freq);

// pubring.mix lines of remailers barred from the last position get "M" in their capability
// field (field 4); nothing else of the line changes.
void MarkMiddlemen(StringList &lines, const StringList &barredLast);

class TStatsDlg : public QDialog {
    Q_OBJECT
public:
    TStatsDlg(QWidget *owner, bool statsMode, bool autoUpdate);
    ~TStatsDlg() override;

    // ---- sources, pages and error checks
    void SetStatsMode(bool statsMode);
    void LoadAllPingersIndex();
    void FillSources(const AnsiString &name);
    bool IsAllPingersUpdateDue();
    bool BuildPages();
    void LoadErrorChecks(StringList &list);
    AnsiString GetErrorCheck(const AnsiString &file) const;

    int PageCount() const { return int(pages.size()); }
    AnsiString GetPageName(int index) const;
    AnsiString GetPageUrl(int index) const;
    StringList &GetPage(int index);
    StringList *FindPage(const AnsiString &file);

    void Timer1Timer();
    void SourcesChange();
    void AllPingersChange();
    void OptionsBtnClick();
    void Statistics1Click();
    void Allpingerstxt2Click();

    // ---- the download engine
    void UpdateBtnClick();
    void DownloadNextPage();
    void FinishDownload();
    void ConfigureHttpProxy();
    // The chosen download proxy read into config; false when it is missing or unusable (no
    // download flag, host or port).
    static bool UsableHttpProxy(const AnsiString &name, StringList &config);
    void TimeOutTimerTimer();
    void AbortPage(const AnsiString &text);
    void CancelUpdate();
    void StorePageData(StringList &page);
    void AppendStatus(const AnsiString &line);
    void AppendToStatusLine(const AnsiString &text);

    void HTTPHeaderEnd();
    void HTTPDocBegin();
    void HTTPDocData(qint64 size);
    void HTTPDocEnd();
    void HTTPRequestDone(THttpRequest request, int error);
    void HTTPSocksError(const AnsiString &text);

    void ProxyBoxSelect();
    void ProxyBoxDropDown();
    void ProxyBoxCloseUp();

    // True from the start of a session to its end.
    bool Running() const { return m_running; }
    // True when the last session had pages to fetch and none of them passed.
    bool NothingArrived() const { return m_nothingArrived; }
    // Why no update came of the dialog, in words for the user (a clause without a full stop):
    // the first thing that went wrong, or how the window was left.
    AnsiString FailureReason() const;

    // ---- saving and reporting
    bool ConfirmSaveGoodPages();
    void SaveGoodPages();
    bool IsPageGood(int index);
    bool IsMlistPageGood();
    void ReportDeceasedAndNew();
    // "keys left out:" and, a line each, the remailers of a good pubring.mix page without a
    // usable key, with why.
    void ReportLeftOutKeys();

    // The close query: true when the dialog may close; result may be changed.
    bool FormCloseQuery(int &result);
    void TabControlChanging();
    void TabControlChange();
    void ViewItemClick(QAction *item);
    void PopupMenu1Popup();
    void Copy1Click();
    void Selectall1Click();
    void Resizedialog1Click();
    void Locksize1Click();
    void Legend1Click();
    void HelpBtnClick();

    void done(int result) override;
    // The tab index of a file's page, or -1.
    int FindTab(const AnsiString &file) const;
    void SelectTab(int tab);

    // ---- state
    AnsiString winsize;
    bool statsmode = true;
    bool autoupdate = false;
    bool allpingersdue = false;
    bool unsaved = false;
    bool downloading = false;
    bool canceled = false;
    bool timedout = false;
    bool usecert = false;
    StringList indexlines;
    StringList checks;
    StringList proxy;
    StringList mixsettings;
    int pageno = 0;
    qint64 received = 0;
    qint64 contentlength = 0;
    int goodpages = 0;
    int failedpages = 0;

    // ---- controls
    QTabBar *TabControl = nullptr;
    QWidget *Panel1 = nullptr;
    QPlainTextEdit *Page = nullptr;
    QComboBox *Sources = nullptr;
    QLabel *StaticLabel = nullptr;
    QComboBox *AllPingers = nullptr;
    QComboBox *ProxyBox = nullptr;
    QLabel *Label1 = nullptr;
    QPushButton *OptionsBtn = nullptr;
    QPushButton *UpdateBtn = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QPushButton *HelpBtn = nullptr;
    QProgressBar *ProgressBar = nullptr;
    QTimer TimeOutTimer;
    QTimer Timer1;
    TSslHttpCli HTTP;
    TSslContext SslContext;

    QMenu *PopupMenu1 = nullptr;
    QAction *Update1 = nullptr;
    QAction *Statistics1 = nullptr;
    QAction *Allpingerstxt2 = nullptr;
    QAction *Copy1 = nullptr;
    QAction *Selectall1 = nullptr;
    QMenu *View1 = nullptr;
    QList<QAction *> ViewItems;
    QAction *Legend1 = nullptr;
    QAction *Resizedialog1 = nullptr;
    QAction *Locksize1 = nullptr;

    bool Sizeable() const { return m_sizeable; }

private:
    struct TPage {
        AnsiString entry; // "file=url", or "status"
        StringList lines;
    };
    void addPage(const AnsiString &entry);
    void showStatusLine();
    void selectIndexAddress(const AnsiString &address);
    void readMixSettings();
    bool mixItemOn(const char *file) const;
    void setSessionControls(bool running);
    AnsiString sizeText() const;

    QList<TPage> pages;
    QBuffer m_rcvd;
    QByteArray m_rcvdData;
    int m_currentTab = 0;
    bool m_running = false;
    bool m_closing = false;
    bool m_sizeable = false;
    bool m_nothingArrived = false;
    // The first thing that went wrong in the last session ("" while nothing has).
    AnsiString m_failure;
    void noteFailure(const AnsiString &what);
};

// Entry points: the dialog is made for the call, shown modally and deleted; true when it
// closed with OK (and the last session, if any, fetched something).
bool ShowStatsDlg(QWidget *owner);
// why, when given, gets FailureReason of a failed update.
bool UpdateStatsNow(QWidget *owner, AnsiString *why = nullptr);
bool ShowAllPingersDlg(QWidget *owner);
