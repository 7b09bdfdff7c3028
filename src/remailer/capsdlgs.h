#pragma once

// The remailer capabilities dialog: pick a capability on the left, see the remailers that have it
// on the right, with their statistics. It reads mlist.txt, rlist.txt and pubring.mix once, when
// it opens, and changes no data.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>
#include <QList>

class QAction;
class QLabel;
class QListWidget;
class QMenu;
class QPushButton;
class QTreeWidget;

// One row of the list view: remailer, history (or version, max size), latency, uptime.
struct TCapsRow {
    AnsiString cols[4];
    bool operator==(const TCapsRow &o) const
    {
        return cols[0] == o.cols[0] && cols[1] == o.cols[1] && cols[2] == o.cols[2] &&
               cols[3] == o.cols[3];
    }
};

// What one capability shows.
struct TCapsView {
    AnsiString captions[4];
    AnsiString note; // the note label
    QList<TCapsRow> rows;
};

// The data of the dialog and its views, without any widget.
class TCapsData {
public:
    StringList Keyring; // remailer lines of pubring.mix
    StringList Stats;   // lines of mlist.txt holding "%"
    StringList Caps;    // lines of rlist.txt holding "$remailer{"
    StringList Broken;  // the broken type-II chain lines of mlist.txt
    AnsiString LastUpdate; // the "Last update:" line of mlist.txt, empty without one

    // Reads the three files from the data directory (missing files leave their lists empty).
    void Load();
    // The same from texts already read (whole files).
    void Parse(const StringList &mlist, const StringList &rlist, const StringList &pubring);

    // The capability items offered: nine in Expert mode, seven without the indented ones.
    static StringList Items(bool expert);
    // The view of an item (its text trimmed or not).
    TCapsView View(const AnsiString &item) const;
    // "1 remailer", else "n remailers ".
    static AnsiString CountText(int rows);

    // The four fixed columns of a statistics line, each trimmed.
    static TCapsRow StatsRow(const AnsiString &line);

private:
    void addFlagRows(QList<TCapsRow> &rows, char flag, bool with) const;
    void addVersionRows(QList<TCapsRow> &rows) const;
    void addMaxSizeRows(QList<TCapsRow> &rows) const;
    void addBrokenRows(QList<TCapsRow> &rows) const;
};

class TCapsDlg : public QDialog {
    Q_OBJECT
public:
    explicit TCapsDlg(QWidget *owner = nullptr);
    ~TCapsDlg() override;

    TCapsData Data;

    QLabel *Label1 = nullptr;
    QLabel *StaticText2 = nullptr;
    QListWidget *ListBox2 = nullptr;
    QTreeWidget *ListView = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QPushButton *OkBtn = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *Copyname1 = nullptr;
    QAction *Resizedialog1 = nullptr;
    QAction *Locksize1 = nullptr;
    QAction *Legend1 = nullptr;

    void ListBox2Click();
    void PopupMenu1Popup();
    void Copyname1Click();
    void Resizedialog1Click();
    void Locksize1Click();
    void Legend1Click();

    bool Sizeable() const { return m_sizeable; }
    // The layout signature: size and column widths.
    AnsiString LayoutSignature() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    AnsiString m_caption;
    AnsiString m_signature;
    bool m_sizeable = false;
};

// Creates the dialog, shows it modally and deletes it.
void ShowCapsDlg(QWidget *owner);
