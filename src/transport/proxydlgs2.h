#pragma once

// The proxy editor: one profile of the record `proxies`, checked before it is accepted, with
// the recognition of a local Tor client.

#include "platform/text/stringlist.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TProxyDlg2 : public QDialog {
    Q_OBJECT
public:
    // config is the profile edited (changed only by an accepted close); records are the
    // manager's record lines of all profiles, against which the Name is checked. Neither is
    // owned.
    TProxyDlg2(QWidget *owner, StringList *config, const StringList *records);
    ~TProxyDlg2() override;

    QLabel *Label1 = nullptr;
    QLineEdit *Name = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *Host = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    QCheckBox *SMTPBox = nullptr;
    QLineEdit *SMTPPort = nullptr;
    QCheckBox *HTTPBox = nullptr;
    QLineEdit *HTTPPort = nullptr;
    QLabel *Label3 = nullptr;
    QComboBox *Socks = nullptr;
    QCheckBox *TOR = nullptr;
    QCheckBox *Auth = nullptr;
    QLabel *Label5 = nullptr;
    QLineEdit *UserID = nullptr;
    QLabel *Label6 = nullptr;
    QLineEdit *Password = nullptr;
    QCheckBox *HideBox = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QPushButton *HelpBtn = nullptr;

    void SMTPBoxClick();
    void HTTPBoxClick();
    void AuthClick();
    void HideBoxClick();
    void TORClick();
    void HelpBtnClick();

    // "proxy" followed by the smallest number from 1 that no record line has as its name.
    static AnsiString NextFreeProxyName(const StringList *records);

    // The checks of an Ok close; false after a refusal (shown, focus on the field).
    bool RunChecks();
    bool IsModified() const;
    // The close check: false keeps the editor open; result may be turned into another one.
    bool FormCloseQuery(int &result);
    void done(int result) override;

    AnsiString SocksChoice() const;
    void SelectSocks(const AnsiString &socks);
    bool NameEdited() const { return m_nameEdited; }

private:
    int socksIndexOf(const AnsiString &socks) const;

    StringList *m_config;
    const StringList *m_records;
    AnsiString m_openingName;
    AnsiString m_plainPassword; // the stored password, unprotected for display
    bool m_nameEdited = false;
};

// Both need an owner. True when the profile was accepted into config (New), or changed and
// accepted (Edit).
bool NewProxyDialog(QWidget *owner, StringList *config, const StringList *records);
bool EditProxyDialog(QWidget *owner, StringList *config, const StringList *records);
