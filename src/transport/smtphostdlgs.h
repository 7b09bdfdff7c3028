#pragma once

// The SMTP host editor (one profile of the record `smtphosts`) and the notice that a "Host:"
// entry names the profile, not the server.

#include "platform/text/stringlist.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TSMTPHostDlg : public QDialog {
    Q_OBJECT
public:
    // config is the profile edited (changed only by an accepted close); names are the other
    // profiles' names, against which the Name must be unique. Neither is owned.
    TSMTPHostDlg(QWidget *owner, StringList *config, const StringList *names);
    ~TSMTPHostDlg() override;

    QLabel *Label6 = nullptr;
    QLabel *Label1 = nullptr;
    QLineEdit *SMTPKey = nullptr;
    QPushButton *ProxyBtn = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *SMTPServer = nullptr;
    QLabel *Label4 = nullptr;
    QLineEdit *SMTPPort = nullptr;
    QLabel *Label7 = nullptr;
    QComboBox *SMTPTls = nullptr;
    QCheckBox *SMTPAuth = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *SMTPUserID = nullptr;
    QLabel *Label5 = nullptr;
    QLineEdit *SMTPPassword = nullptr;
    QCheckBox *HideBox = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QPushButton *HelpBtn = nullptr;

    void SMTPAuthClick();
    void SMTPServerExit();
    void SMTPPortChange();
    void SMTPPortExit();
    void HideBoxClick();
    void ProxyBtnClick();
    void HelpBtnClick();

    // Whether the controls differ from the profile (plain passwords compared).
    bool IsModified() const;
    // The close check: false keeps the editor open; result may be turned into another one.
    bool FormCloseQuery(int &result);
    void done(int result) override;

    // The TLS choice as shown.
    AnsiString TlsChoice() const;
    void SelectTls(const AnsiString &choice);

private:
    StringList *m_config;
    const StringList *m_names;
    AnsiString m_plainPassword; // the stored password, unprotected for display
};

// "SMTP Host Name": the reminder that a "Host:" entry must use the profile's Name.
class TSMTPHostDSADlg : public QDialog {
    Q_OBJECT
public:
    explicit TSMTPHostDSADlg(QWidget *owner);

    QLabel *Label1 = nullptr;
    QPlainTextEdit *RichEdit1 = nullptr;
    QCheckBox *DontShow = nullptr;
    QPushButton *Button1 = nullptr;
};

// The notice's text for a profile name.
AnsiString SMTPHostNameNoticeText(const AnsiString &name);

// New profile: port "25" and TLS "none" unless config gives them; true when a new profile was
// accepted into config.
bool NewSMTPHostDialog(QWidget *owner, StringList *config, const StringList *names);
// True when config was changed and accepted.
bool EditSMTPHostDialog(QWidget *owner, StringList *config, const StringList *names);
// Shows the notice unless the user asked not to see it again (section `dontshow`,
// `proxydsadlg`).
void ShowSMTPHostNameNotice(QWidget *owner, const AnsiString &name);
