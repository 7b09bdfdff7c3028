#pragma once

// The address book: the contact list with new, edit and delete, and, when it selects the
// recipients of a message, the message's "To:", "Cc:" and "Bcc:" entries in three boxes (one
// entry per line) that are written back into the message's header on Ok.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>

class QAction;
class QFrame;
class QLabel;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class TMsgManager;

// Writes the three recipient fields of a message from the entries of the three boxes: a field
// of several entries has one entry per line, each but the last ending in ",", each continuation
// line starting with a blank. A new field takes the place of the old one; a field that did not
// exist goes after the field before it (Cc: after To:, Bcc: after Cc: or To:) or at the end of
// the header. No "Cc:"/"Bcc:" entries delete that field; no "To:" entries leave "To: " when the
// message had a "To:" field. Entries that are blank are left out.
void WriteRecipientFields(
    StringList &lines, const StringList &to, const StringList &cc, const StringList &bcc);

class TAddressBkDlg : public QDialog {
    Q_OBJECT
public:
    // Without lines: the manager of the contact list. With lines: the recipient selection over
    // the caller's message, which is rewritten only when the dialog ends with Ok.
    TAddressBkDlg(QWidget *owner, StringList *lines);
    ~TAddressBkDlg() override;

    bool SelectMode() const { return m_lines != nullptr; }
    const StringList &Contacts() const { return m_contacts; }
    AnsiString SelectedContact() const;
    // Selects a listed contact as a click would; false when not listed.
    bool SelectContact(const AnsiString &name);
    // The lines of a recipient box (its entries).
    static StringList MemoLines(const QPlainTextEdit *memo);
    int LineHeight() const { return m_lineHeight; }

    void FormShow();
    void ContactBoxClick();
    void Open1Click();
    void New1Click();
    void Edit1Click();
    void Delete1Click();
    void ToBtnClick();
    void CcBtnClick();
    void BcBtnClick();
    void PopupMenu1Popup();
    void Resizedialog1Click();
    void Locksize1Click();
    // Appends an entry to a recipient box, the box growing upwards by a line.
    void AddRecipient(QPlainTextEdit *memo, const AnsiString &entry);

    QFrame *Bevel1 = nullptr;
    QLabel *Label1 = nullptr;
    QListWidget *ContactBox = nullptr;
    QPushButton *NewBtn = nullptr;
    QPushButton *EditBtn = nullptr;
    QPushButton *DeleteBtn = nullptr;
    QPushButton *ToBtn = nullptr;
    QPushButton *CcBtn = nullptr;
    QPushButton *BcBtn = nullptr;
    QPlainTextEdit *To = nullptr;
    QPlainTextEdit *Cc = nullptr;
    QPlainTextEdit *Bc = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *New1 = nullptr;
    QAction *Edit1 = nullptr;
    QAction *Delete1 = nullptr;
    QAction *N1 = nullptr;
    QAction *Resizedialog1 = nullptr;
    QAction *Locksize1 = nullptr;

    void done(int result) override;

protected:
    void showEvent(QShowEvent *e) override;

private:
    void showContacts(const AnsiString &selected);

    StringList *m_lines;
    TMsgManager *m_msg = nullptr;
    StringList m_contacts;
    AnsiString m_signature;
    int m_lineHeight = 23;
    bool m_shown = false;
};

// The contact manager; true when it ended with its "Done" button.
bool ShowAddressBook(QWidget *owner);
// The recipient selection over lines; true when it ended with Ok (the lines then hold the
// rewritten recipient fields).
bool SelectRecipients(QWidget *owner, StringList &lines);
