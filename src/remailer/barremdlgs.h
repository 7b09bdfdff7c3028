#pragma once

// The Barred Remailer Manager: three lists of remailer names the user keeps out of chains.
//  Chains - barred from every random position: starex.txt in the data directory, which the
//           Mixmaster library and the operator-group pruning read.
//  Last   - barred from the last random position: database record "barred"/"last"; applied
//           when the next downloaded pubring.mix is saved (the remailer is marked a middleman).
//  Direct - never sent to directly: database record "barred"/"direct", read by the sending
//           session.
// The names offered come from pubring.upd, the keyring as downloaded (before that marking).

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>
#include <QList>

class QAction;
class QLabel;
class QListWidget;
class QMenu;
class QPushButton;
class QRadioButton;

// One entry of the check list box.
struct TBarredItem {
    AnsiString name;
    bool checked = false;
    bool enabled = true;
    bool operator==(const TBarredItem &o) const
    {
        return name == o.name && checked == o.checked && enabled == o.enabled;
    }
};

// The three lists and the rules between them, without any widget.
class TBarredLists {
public:
    enum { None = 0, Chains = 1, Last = 2, Direct = 3 };

    int Current = None;
    StringList ChainsList;
    StringList DirectList;
    StringList LastList;
    StringList Names; // from pubring.upd: sorted, each once
    StringList Middlemen; // those of Names whose capabilities hold "M"

    // The remailer names of a keyring's key lines (lines holding "@"; field 0 the name, "M" in
    // field 4 a middleman).
    void LoadNames(const StringList &pubringLines);
    // Notes the comma text of the three lists (the state the dialog was opened with).
    void NoteLists();

    // The box's entries for a list, in the box's (sorted) order.
    QList<TBarredItem> Items(int list) const;
    // Refills the current list from the box: every entry ticked and enabled, in box order.
    void StoreTicks(const QList<TBarredItem> &box);

    bool ChainsModified() const { return ChainsList.CommaText() != m_chainsNoted; }
    bool LastModified() const { return LastList.CommaText() != m_lastNoted; }
    bool DirectModified() const { return DirectList.CommaText() != m_directNoted; }
    bool Modified() const { return ChainsModified() || LastModified() || DirectModified(); }

    static AnsiString Instruction(int list);

private:
    AnsiString m_chainsNoted, m_directNoted, m_lastNoted;
};

class TBarRemDlg : public QDialog {
    Q_OBJECT
public:
    explicit TBarRemDlg(QWidget *owner = nullptr);
    ~TBarRemDlg() override;

    // False when the dialog must not be shown (pubring.upd is missing; the user has been told).
    bool Ready() const { return m_ready; }

    void StoreTicks();
    // The entries of the box as they stand.
    QList<TBarredItem> BoxItems() const;
    // Saves the lists that changed; false after a failure, which has been shown.
    bool SaveLists();

    TBarredLists Lists;

    QLabel *Label1 = nullptr;
    QListWidget *RemList = nullptr;
    QRadioButton *ChainsBox = nullptr;
    QRadioButton *LastBox = nullptr;
    QRadioButton *DirectBox = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QPushButton *HelpBtn = nullptr;
    QMenu *PopupMenu = nullptr;
    QAction *Resizedialog1 = nullptr;
    QAction *Locksize1 = nullptr;

    void ChainsBoxClick();
    void LastBoxClick();
    void DirectBoxClick();
    void HelpBtnClick();
    void PopupMenuPopup();
    void Resizedialog1Click();
    void Locksize1Click();
    // The close query: true when the dialog may close with result.
    bool FormCloseQuery(int result);

    bool Sizeable() const { return m_sizeable; }
    void done(int result) override;

protected:
    void resizeEvent(QResizeEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void showList(int list);
    void layOutColumns();
    AnsiString sizeText() const;

    AnsiString m_sizeNoted;
    bool m_ready = false;
    bool m_sizeable = false;
};

// Creates the dialog, shows it modally and deletes it; true when it closed with OK.
bool ShowBarRemDlg(QWidget *owner);
