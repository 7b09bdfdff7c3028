#pragma once

// The Proxy Manager: the list of proxy profiles (written to the record `proxies` when the
// manager is closed with Done) and the two default boxes that keep the settings keys
// `smtpproxy` and `httpproxy` pointing at existing profiles.

#include "platform/text/stringlist.h"

#include <QComboBox>
#include <QDialog>
#include <functional>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

// A drop-down list that tells when its list opens and closes.
class TProxyComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;
    std::function<void()> OnDropDown;
    std::function<void()> OnCloseUp;
    void showPopup() override;
    void hidePopup() override;
};

class TProxyManDlg : public QDialog {
    Q_OBJECT
public:
    explicit TProxyManDlg(QWidget *owner);
    ~TProxyManDlg() override;

    QLabel *Label1 = nullptr;
    TProxyComboBox *SMTPBox = nullptr;
    QLabel *Label2 = nullptr;
    TProxyComboBox *HTTPBox = nullptr;
    QTreeWidget *ListView = nullptr;
    QPushButton *NewBtn = nullptr;
    QPushButton *EditBtn = nullptr;
    QPushButton *DeleteBtn = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *HelpBtn = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *Add1 = nullptr;
    QAction *Edit1 = nullptr;
    QAction *Delete1 = nullptr;
    QAction *Resizedialog1 = nullptr;
    QAction *Locksize1 = nullptr;
    QTimer *Timer1 = nullptr;

    // Rows: caption `proxy`; sub-items host, protocol letters, socks, "*" for Tor, smtpproxy,
    // smtpport, httpproxy, httpport, auth, userid, password (stored form).
    void ProxyConfigToItem(QTreeWidgetItem *item, const StringList &config);
    void ItemToProxyConfig(const QTreeWidgetItem *item, StringList &config) const;
    void ListToProxyRecords(StringList &lines) const;
    void LoadProxyList(const StringList &lines);

    void FillDefaultBoxes();
    void CheckDefaultProxies();
    void ProxyBoxSelect(QComboBox *box);
    void ProxyBoxDropDown(QComboBox *box);
    void ProxyBoxCloseUp(QComboBox *box);
    void SMTPBoxChange();
    void HTTPBoxChange();

    void Add1Click();
    void Edit1Click();
    void Delete1Click();
    void ListViewClick();
    void PopupMenu1Popup();
    void Resizedialog1Click();
    void Locksize1Click();
    void HelpBtnClick();
    void Timer1Timer();
    bool FormCloseQuery(int &result);
    void done(int result) override;

    bool Modified() const { return m_modified; }
    bool SMTPDefaultChanged() const { return m_smtpDefaultChanged; }
    bool HTTPDefaultChanged() const { return m_httpDefaultChanged; }
    AnsiString SMTPDefault() const { return m_smtpDefault; }
    AnsiString HTTPDefault() const { return m_httpDefault; }
    bool Sizeable() const { return m_sizeable; }

private:
    AnsiString layoutText() const;
    void showBoxStyle(QComboBox *box, bool boldWhenNone);

    bool m_modified = false;
    bool m_smtpDefaultChanged = false;
    bool m_httpDefaultChanged = false;
    bool m_sizeable = false;
    AnsiString m_layoutNoted;
    AnsiString m_smtpDefault;
    AnsiString m_httpDefault;
};

// Creates the manager, shows it modally and deletes it; true when it closed with OK (Done, or
// Yes to its save question).
bool ShowProxyManager(QWidget *owner);
