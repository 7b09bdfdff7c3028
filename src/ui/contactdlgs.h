#pragma once

// The editor of one contact: its address (present, valid, usable as a record name) and its
// free notes, stored in the database section `contacts` under the address text.

#include "platform/text/ansistring.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TContactDlg : public QDialog {
    Q_OBJECT
public:
    // address: the contact to edit, "" for a new one.
    TContactDlg(QWidget *owner, const AnsiString &address);
    ~TContactDlg() override;

    AnsiString Address() const; // the text of Email
    bool Modified() const; // Email or Notes changed by the user
    // Whether the dialog stored the contact, and under which address.
    bool Saved() const { return m_saved; }
    AnsiString SavedAddress() const { return m_savedAddress; }

    // The close check for an ending with Ok (1) or Cancel (2): false keeps the dialog open.
    bool FormCloseQuery(int result);

    QLabel *Label1 = nullptr;
    QLineEdit *Email = nullptr;
    QLabel *Label2 = nullptr;
    QPlainTextEdit *Notes = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

    void done(int result) override;

private:
    bool checkAddress();
    bool save();

    AnsiString m_address;
    AnsiString m_signature;
    bool m_saved = false;
    AnsiString m_savedAddress;
};

// A new contact: the address stored, else "".
AnsiString NewContact(QWidget *owner);
// The contact of address: the address in the field when it ended with Ok (possibly changed), the
// stored address when the user saved on the way out, else "".
AnsiString EditContact(QWidget *owner, const AnsiString &address);
