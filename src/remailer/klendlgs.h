#pragma once

// The oversize check: a message larger than its exit remailer accepts is not delivered and the
// sender is never told. Before queueing, the estimated size is compared with the announced
// limits of the remailers that can be the exit; the user is warned and may pick, in the
// "Oversize Message" dialog, one of the remailers able to take the message as the last hop.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>
#include <QList>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// True lets the send go on; false stops it (the user's choice). May rewrite the "Chain:" field
// of lines with the exit the user picked.
bool CheckOversizeMessage(QWidget *owner, StringList &lines);

// The most the remailer network carries of one message, in bytes as packed: the packets of one
// message times what each packet carries.
long long RemailerNetworkLimit();

// A lower bound of the bytes the packets of the message (lines, with its "Attachment:" files) will
// carry, exact enough to tell whether it passes enough: when the plain size is within enough it is
// returned; beyond, the text and files compressed (the exit may compress), read only until the
// count passes enough.
long long PackedSizeAtLeast(const StringList &lines, long long enough);

// Shows the picker over names (exit candidates, limits in bytes item for item) for a message of
// size bytes; the name of the remailer picked, or "" when none.
AnsiString SelectExitRemailer(
    QWidget *owner, const StringList &names, const QList<int> &limits, long long size);

// The 7-character size field of a picker row: "---- " for no limit, else the limit in K and a
// blank, right-aligned.
AnsiString KlenSizeField(int limit);

class TKlenDlg : public QDialog {
    Q_OBJECT
public:
    explicit TKlenDlg(QWidget *owner = nullptr);
    ~TKlenDlg() override;

    // Rows from the statistics lines of mlist.txt for the remailers among names.
    void FillList(const StringList &names, const QList<int> &limits);
    // One row from a statistics line whose history column already carries the size field.
    void AddRow(const AnsiString &line);

    bool Sizeable() const { return m_sizeable; }

    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QTreeWidget *ListView = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *Legend1 = nullptr;
    QAction *Resizedialog1 = nullptr;
    QAction *Locksize1 = nullptr;

    void Legend1Click();
    void Resizedialog1Click();
    void Locksize1Click();
    void PopupMenu1Popup();
    void ListViewDblClick();
    // Sub-item 1 (size and history) is drawn in a fixed-pitch face so its characters line up.
    void ListViewAdvancedCustomDrawSubItem(QTreeWidgetItem *item, int subItem);

private:
    AnsiString layoutText() const;

    AnsiString m_layout; // width, height and column widths when built
    bool m_sizeable = false;
};
