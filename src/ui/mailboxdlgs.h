#pragma once

// The mailbox and queue browser: one row per stored message, every row drawn from the message's
// index key alone (date, first recipient, subject, size), so a big mailbox opens by reading its
// directory of keys and never its messages. It picks a message for the calling compose window,
// opens one in a new compose window, moves and deletes messages, renames and deletes mailboxes.
// A small second dialog asks for the target mailbox of a move.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>

#include <functional>

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QTreeView;
class TMailboxIndexModel;

// The separator between the box name and the index key in a picker's result.
constexpr char PickerSeparator = char(0xAD);
// The separator between the box name and the key of a compose window's message reference.
constexpr char MessageRefSeparator = char(0xFF);

// ---- row texts
// -----------------------------------------------------------------------------------

// n with a comma between every group of three digits from the right (1234567 -> "1,234,567").
AnsiString FormatSizeK(long long n);
// "20yy-mm-dd hh:nn" from the time stamp that opens an index key.
AnsiString IndexDateText(const AnsiString &key);
// The key's length field in whole kilobytes, at least 1 ("1,235 KB").
AnsiString IndexSizeText(const AnsiString &key);
// The text of column 0..3 (Date, Who, Subject, Size) of the row of a key.
AnsiString IndexRowText(const AnsiString &key, int column);

// ---- compose windows ---------------------------------------------------------------------------

// A compose window publishes the reference to the stored message it shows (box name, 0xFF, key)
// as this dynamic property (a QByteArray), and its unsaved-changes mark as the window-modified
// flag. The browser finds the windows that show a deleted message through these two.
inline constexpr const char *MessageRefProperty = "MessageRef";
AnsiString ComposeWindowMessageRef(QWidget *window);

// Messages open in a new compose window through OpenComposeWindowWithMessage (shell/mainwins.h);
// while no compose window unit has installed it, the browser leaves the message where it is.

// ---- the browser
// -----------------------------------------------------------------------------------

class TMailboxDlg : public QDialog {
    Q_OBJECT
public:
    // queueMode: boxName is the queue ("messages" or "problems"); else a mailbox name (not empty).
    TMailboxDlg(QWidget *owner, bool queueMode, const AnsiString &boxName);
    ~TMailboxDlg() override;

    bool QueueMode() const { return m_queueMode; }
    // The mailbox shown, or in queue mode the queue's name as the caller gave it.
    AnsiString BoxShown() const { return m_boxShown; }
    // The queue the caption of Mailbox names ("messages" for "Mail queue", else "problems").
    AnsiString QueueShown() const;
    int RememberedRow() const { return m_remembered; }
    const StringList &Keys() const { return m_keys; }
    int RowCount() const;
    // Selected rows in ascending order; the first of them (-1 when none).
    QList<int> SelectedRows() const;
    int SelectedIndex() const;
    void SelectRows(const QList<int> &rows);
    // The box name shown, 0xAD and the key of the first selected row; "" when none is selected.
    AnsiString PickResult() const;
    // Chooses an entry of Mailbox as the user would (false when it is not listed).
    bool ChooseBox(const AnsiString &name);
    bool GridLines() const { return m_gridLines; }

    void MailboxChange();
    void IndexViewClick();
    void IndexViewDblClick();
    void PopupMenuPopup();
    void Open1Click();
    void Openinnewwindow1Click();
    void Movemessagestomailbox1Click();
    void Deletemessages1Click();
    void Renamemailbox1Click();
    void Deletemailbox1Click();
    void Resizedialog1Click();
    void Locksize1Click();

    // The work of a move once the target is known: false when a row could not be moved (that
    // row and the rows before it stay listed; the store has told the user).
    bool MoveSelectedTo(const AnsiString &target);
    // The work of a delete once confirmed; false as for a move.
    bool DeleteSelected();

    QFrame *Panel1 = nullptr;
    QComboBox *Mailbox = nullptr;
    QLabel *Label1 = nullptr;
    QTreeView *IndexView = nullptr;
    QFrame *Panel2 = nullptr;
    QLabel *Label2 = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QMenu *PopupMenu = nullptr;
    QAction *Open1 = nullptr;
    QAction *Openinnewwindow1 = nullptr;
    QAction *N3 = nullptr;
    QAction *Movemessagestomailbox1 = nullptr;
    QAction *Deletemessages1 = nullptr;
    QAction *N1 = nullptr;
    QAction *Renamemailbox1 = nullptr;
    QAction *Deletemailbox1 = nullptr;
    QAction *N2 = nullptr;
    QAction *Resizedialog1 = nullptr;
    QAction *Locksize1 = nullptr;

protected:
    void showEvent(QShowEvent *e) override;

private:
    AnsiString sizeSignature() const;
    void fitFixedColumns();
    void fillMailboxEntries(const StringList &names);
    void selectEntry(const AnsiString &name);
    void scrollToRemembered();
    void removeRow(int row);
    void notifyDeleted(const AnsiString &key);
    void storeRememberedRow(const AnsiString &box, int row);

    QWidget *m_owner;
    bool m_queueMode;
    AnsiString m_boxShown;
    int m_remembered = 0;
    bool m_gridLines = false;
    bool m_expert = true;
    StringList m_keys;
    // Queued keys a session may have delivered, and the time of each one's mark.
    StringList m_delivered;
    StringList m_deliveredAt;
    StringList m_entries; // the entries of Mailbox, sorted
    AnsiString m_signature;
    TMailboxIndexModel *m_model = nullptr;
};

// The target of a move: an existing mailbox or a new name.
class TSelectBoxDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSelectBoxDlg(QWidget *owner);

    AnsiString BoxName() const;
    void MailboxBoxChange();

    QFrame *Bevel1 = nullptr;
    QLabel *Label1 = nullptr;
    QComboBox *MailboxBox = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

    void done(int result) override;
};

// Mailbox mode on a mailbox (name not empty): "" or the mailbox shown, 0xAD and the picked key.
AnsiString PickMailboxMessage(QWidget *owner, const AnsiString &mailbox);
// Queue mode on "messages" or "problems": "" or the queue, 0xAD and the picked key.
AnsiString PickQueueMessage(QWidget *owner, const AnsiString &queue);
// The target of a move; false when cancelled.
bool ChooseTargetMailbox(QWidget *owner, AnsiString &name);
