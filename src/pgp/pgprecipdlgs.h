#pragma once

// The recipient dialog: the public keys of the keyring matched against the message's To, Cc
// and Bcc entries, keys moved between the two lists by double-click, or conventional
// encryption with a passphrase instead.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QColor>
#include <QDialog>

#include <functional>

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class TPGPrecipDlg : public QDialog {
    Q_OBJECT
public:
    explicit TPGPrecipDlg(QWidget *owner);
    TPGPrecipDlg(QWidget *owner, StringList &lines);
    ~TPGPrecipDlg() override;

    QTreeWidget *KeyList = nullptr;
    QFrame *Panel1 = nullptr;
    QLabel *Label2 = nullptr;
    QTreeWidget *RecipList = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    QCheckBox *Symmetric = nullptr;
    QCheckBox *Primary = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

    // Fills the key list from the keyring (LoadKeyRecords with gpg's public-key listing).
    void LoadKeyList();
    // Fills the key list from colon records (tests give their own).
    void LoadKeyRecords(const StringList &records);
    // Matches the message's recipient entries against the key list.
    void MatchRecipients(const StringList &entries);
    // The passphrase (conventional) or the recipients' key ids joined by commas.
    AnsiString CollectRecipients() const;
    int MissingCount() const { return m_missing; }
    const AnsiString &Passphrase() const { return m_passphrase; }

    void PrimaryClick();
    void SymmetricClick();
    void KeyListDblClick();
    void RecipListDblClick();
    void RecipListAdvancedCustomDrawItem(QTreeWidgetItem *item);
    bool FormCloseQuery(int result);
    void done(int result) override;
    void reject() override;

private:
    void build();
    AnsiString layoutSignature() const;

    int m_missing = 0;
    AnsiString m_signature;
    QColor m_listColour;
    AnsiString m_passphrase;
    QString m_savedLabel;
    StringList m_records;
};

// On Ok: the conventional flag from the dialog, and the recipients text (the passphrase for
// conventional encryption, else the key ids); true. On Cancel both stay as they were; false.
bool ChooseRecipients(
    QWidget *owner, StringList &lines, AnsiString &recipients, bool &conventional, bool sign);

namespace PGPRecipientSeam {
using Hook = std::function<bool(
    QWidget *owner, StringList &lines, AnsiString &recipients, bool &conventional, bool sign)>;
void Set(Hook hook);
} // namespace PGPRecipientSeam
