#pragma once

// The SMTP Host Manager: the list of SMTP host profiles, edited through the SMTP host editor
// and written to the record `smtphosts` when the manager is closed with Done.

#include "platform/text/stringlist.h"
#include "transport/profiles.h"

#include <QDialog>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTreeWidget;

class TSMTPManDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSMTPManDlg(QWidget *owner);
    ~TSMTPManDlg() override;

    QLabel *Label1 = nullptr;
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

    void Add1Click();
    void Edit1Click();
    void Delete1Click();
    void ListViewClick();
    void PopupMenu1Popup();
    void Resizedialog1Click();
    void Locksize1Click();
    void HelpBtnClick();
    bool FormCloseQuery(int &result);
    void done(int result) override;

    // The rows in list order, and the record lines made from them.
    QList<TProfileRow> Rows() const;
    void RowsToRecords(StringList &lines) const;
    bool Modified() const { return m_modified; }
    bool Sizeable() const { return m_sizeable; }

private:
    AnsiString layoutText() const;

    bool m_modified = false;
    bool m_sizeable = false;
    AnsiString m_layoutNoted;
    StringList m_lines; // the record as read
};

// Creates the manager, shows it modally and deletes it; true when it closed with OK.
bool ShowSMTPHostManager(QWidget *owner);
