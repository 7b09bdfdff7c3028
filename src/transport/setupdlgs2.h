#pragma once

// The first-run setup wizard: five pages that ask for the user's address, one SMTP host and up
// to two proxies, and the first records of a new installation written from those answers (the
// default message and article, three templates, the SMTP host profile, the proxy profiles and
// the default proxies of the settings file).
//
// The records are made by plain functions over TSetupAnswers, so they can be built and checked
// without the form; the form only turns its controls into answers.

#include "platform/text/stringlist.h"
#include "shell/global.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTextEdit;
class QWidget;
class TVNDB;

// Fixed addresses of the ready messages: the mail-to-news gateway of the default article and the
// follow-up template, and where bug reports go (none is published yet: the template says so).
inline constexpr const char *SETUP_NEWS_GATEWAY = "mail2news@dizum.com";
inline constexpr const char *SETUP_BUG_ADDRESS = "";

// ---- the answers --------------------------------------------------------------------------------

// One proxy page: texts as typed (never trimmed), boxes as ticked.
struct TSetupProxyAnswers {
    bool Enabled = false;
    AnsiString Server;
    AnsiString Port;
    AnsiString Socks; // SMTP page "4", "4a", "5"; HTTP page also "no"
    bool Tor = false;
    bool Auth = false;
    AnsiString UserID;
    AnsiString Password; // plain; wiped with the answers
};

struct TSetupAnswers {
    AnsiString EmailAddress;
    AnsiString SMTPServer;
    AnsiString SMTPPort;
    AnsiString SMTPTls; // "none", "TLS" or "SSL"
    bool SMTPAuth = false;
    AnsiString SMTPUserID;
    AnsiString SMTPPassword; // plain; wiped with the answers
    TSetupProxyAnswers SMTPProxy;
    TSetupProxyAnswers HTTPProxy;
    bool CreateShortcut = false;

    TSetupAnswers() = default;
    TSetupAnswers(const TSetupAnswers &) = default;
    TSetupAnswers &operator=(const TSetupAnswers &) = default;
    ~TSetupAnswers() { Wipe(); }
    void Wipe();
};

// ---- the records --------------------------------------------------------------------------------

// The ready texts; server is the SMTP server text (the host profile's name), email the address.
// Each replaces the content of lines.
void SetupDefaultMessage(const AnsiString &server, const AnsiString &email, StringList &lines);
void SetupDefaultArticle(const AnsiString &server, const AnsiString &email, StringList &lines);
void SetupBugReport(const AnsiString &server, const AnsiString &email, StringList &lines);
void SetupAnonReply(const AnsiString &server, const AnsiString &email, StringList &lines);
void SetupAnonFollowup(const AnsiString &server, const AnsiString &email, StringList &lines);

// Whether the two proxy pages describe one proxy: both enabled, the same server, SOCKS level,
// TOR and Authentication, and with Authentication the same user ID and password (all exact;
// the ports may differ).
bool ProxiesAreSame(const TSetupAnswers &a);

// The profile items the setup writes, in its own order. The password goes through
// ProtectPassword; false (error filled, config untouched) when it cannot be protected.
bool SetupSmtpHostConfig(const TSetupAnswers &a, StringList &config, AnsiString *error = nullptr);
// The SMTP proxy profile (name "TOR" or "SOCKS" when shared, else "SMTP") and the HTTP proxy
// profile (name "HTTP").
AnsiString SetupSmtpProxyName(const TSetupAnswers &a, bool shared);
bool SetupSmtpProxyConfig(
    const TSetupAnswers &a, bool shared, StringList &config, AnsiString *error = nullptr);
bool SetupHttpProxyConfig(const TSetupAnswers &a, StringList &config, AnsiString *error = nullptr);

// Writes every first-run record from the answers: the default message and article, the
// templates "bug report", "anon reply" and "anon follow-up", the SMTP host profile, the proxy
// profiles with the settings keys `smtpproxy` / `httpproxy` that name them. Every write is
// checked: false at the first failure, with error naming what could not be stored. Writing
// again with the same answers gives the same records. The desktop entry is the form's step.
bool SaveSetupRecords(TVNDB *db, const TSetupAnswers &a, AnsiString *error = nullptr);

// The lines of the summary page; no password is ever shown in clear.
void SetupSummaryLines(const TSetupAnswers &a, StringList &lines);

// ---- the desktop entry --------------------------------------------------------------------------

// The desktop entry's text for a program file: type Application, name "Veltane Orb", the program
// as its only command word (quoted as desktop entries require), the icon file.
AnsiString DesktopEntryText(const QString &programPath, const QString &iconPath);
// Writes "Veltane Orb.desktop" into desktopDir and "vno.desktop" into applicationsDir (the
// applications menu; skipped when empty), both executable, making either folder when missing.
// False, with error saying what failed, when a file cannot be written.
bool CreateDesktopShortcutIn(const QString &desktopDir, const QString &applicationsDir,
    const QString &programPath, const QString &iconPath, AnsiString *error = nullptr);
// The first page's word on what is written outside the program's folders: every such file,
// by name.
AnsiString OutsideFilesPromise();
// Puts the entry for the running program on the user's desktop and in the applications menu.
bool CreateDesktopShortcut(AnsiString *error = nullptr);

// ---- the form -----------------------------------------------------------------------------------

class TSetupDlg2 : public QDialog {
    Q_OBJECT
public:
    explicit TSetupDlg2(QWidget *owner);
    ~TSetupDlg2() override;

    QStackedWidget *PageControl1 = nullptr;
    // Pages, in their order.
    QWidget *Start = nullptr;
    QWidget *SMTPHost = nullptr;
    QWidget *SMTPProxy = nullptr;
    QWidget *HTTPProxy = nullptr;
    QWidget *Finish = nullptr;

    // Start
    QCheckBox *CreateShortcut = nullptr;
    QLabel *EmailLabel = nullptr;
    QLineEdit *EmailAddress = nullptr;
    // SMTPHost
    QLabel *SMTPServerLabel = nullptr;
    QLineEdit *SMTPServer = nullptr;
    QLabel *SMTPPortLabel = nullptr;
    QLineEdit *SMTPPort = nullptr;
    QLabel *SMTPTlsLabel = nullptr;
    QComboBox *SMTPTls = nullptr;
    QCheckBox *SMTPAuth = nullptr;
    QLabel *SMTPUserIDLabel = nullptr;
    QLineEdit *SMTPUserID = nullptr;
    QLabel *SMTPPasswordLabel = nullptr;
    QLineEdit *SMTPPassword = nullptr;
    QCheckBox *SMTPHideType = nullptr;
    // SMTPProxy
    QCheckBox *SMTPProxyBox = nullptr;
    QLabel *SProxyServerLabel = nullptr;
    QLineEdit *SProxyServer = nullptr;
    QLabel *SProxyPortLabel = nullptr;
    QLineEdit *SProxyPort = nullptr;
    QLabel *SProxySocksLabel = nullptr;
    QComboBox *SProxySocks = nullptr;
    QCheckBox *SProxyTOR = nullptr;
    QCheckBox *SProxyAuth = nullptr;
    QLabel *SProxyUserIDLabel = nullptr;
    QLineEdit *SProxyUserID = nullptr;
    QLabel *SProxyPasswordLabel = nullptr;
    QLineEdit *SProxyPassword = nullptr;
    QCheckBox *SProxyHideType = nullptr;
    // HTTPProxy
    QCheckBox *HTTPProxyBox = nullptr;
    QPushButton *HProxySameBtn = nullptr;
    QLabel *HProxyServerLabel = nullptr;
    QLineEdit *HProxyServer = nullptr;
    QLabel *HProxyPortLabel = nullptr;
    QLineEdit *HProxyPort = nullptr;
    QLabel *HProxySocksLabel = nullptr;
    QComboBox *HProxySocks = nullptr;
    QCheckBox *HProxyTOR = nullptr;
    QCheckBox *HProxyAuth = nullptr;
    QLabel *HProxyUserIDLabel = nullptr;
    QLineEdit *HProxyUserID = nullptr;
    QLabel *HProxyPasswordLabel = nullptr;
    QLineEdit *HProxyPassword = nullptr;
    QCheckBox *HProxyHideType = nullptr;
    // Finish
    QTextEdit *Spec = nullptr;

    QPushButton *BackBtn = nullptr;
    QPushButton *NextBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

    void NextBtnClick();
    void BackBtnClick();
    void SMTPPortChange();
    void SMTPAuthClick();
    void SMTPHideTypeClick();
    void SMTPProxyBoxClick();
    void SProxyAuthClick();
    void SProxyHideTypeClick();
    void SProxyTORClick();
    void HTTPProxyBoxClick();
    void HProxyAuthClick();
    void HProxyHideTypeClick();
    void HProxyTORClick();
    void HProxySameBtnClick();

    // True when the page may be left forwards; a refusal is shown and focuses its field.
    bool CheckStartPage();
    bool CheckSMTPHostPage();
    bool CheckSMTPProxyPage();
    bool CheckHTTPProxyPage();
    void ShowSetupSummary();
    // Writes the records from the controls; false (reported) when something could not be stored.
    bool SaveSetup();
    bool ProxiesAreSame() const;

    // The values of the controls as they stand.
    TSetupAnswers Answers() const;
    QWidget *CurrentPage() const;
    // The close check: false keeps the wizard open.
    bool FormCloseQuery(int result);
    void done(int result) override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void showPage(QWidget *page, QWidget *focus);
    // With a TOR proxy for SMTP, the HTTP page starts with the same proxy, ticked, until the
    // user has set that page.
    void offerSMTPProxyForDownloads();
    void updateButtons();
    bool checkProxyPage(bool smtpPage);
};

// Runs the wizard modally (owner may be null); true when it was closed through Finish.
bool RunSetupWizard(QWidget *owner);
