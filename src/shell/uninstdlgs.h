#pragma once

// The uninstall dialog: the program has no uninstaller of its own, so it tells the user which
// directories hold the program and its data and opens them in file-manager windows, for the
// user to delete.

#include "platform/text/ansistring.h"

#include <QDialog>
#include <QList>

class QPushButton;
class QTextEdit;

struct UninstallFolder {
    AnsiString dir;
    AnsiString title;
};

// What the dialog shows and opens for one installation.
struct UninstallPlan {
    AnsiString caption;
    AnsiString text;
    bool waitFirst = false; // 300 ms before the dialog hides itself
    QList<UninstallFolder> folders; // opened in this order, 500 ms apart
};

// home: the program's directory; data: the data directory; reader: the sibling reader's data
// directory; readerInstalled: the reader's program lies in home. Directories are compared
// exactly (file names on this system are case-sensitive).
UninstallPlan MakeUninstallPlan(
    const AnsiString &home, const AnsiString &data, const AnsiString &reader, bool readerInstalled);
// The paragraph that names those of files (full names) that exist, to be deleted as well;
// empty when none does.
AnsiString FilesOutsideText(const QStringList &files);
// The plan for this installation (AppDir, GetDataDir, GetVNRDataDir; the reader's program
// "vnr" in the home directory), with the files written outside the directories
// (FilesOutsideDataDir) that exist.
UninstallPlan CurrentUninstallPlan();

class TUninstDlg : public QDialog {
    Q_OBJECT
public:
    explicit TUninstDlg(QWidget *owner = nullptr);
    TUninstDlg(const UninstallPlan &plan, QWidget *owner);

    QTextEdit *Display = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

    const UninstallPlan &Plan() const { return m_plan; }

    // The close query: closing with anything but Cancel hides the dialog and its owner and
    // opens the folders.
    void done(int result) override;

private:
    void build();
    UninstallPlan m_plan;
};

// Shows the dialog owned by owner; true when it closed with Ok (the owner then closes).
bool ShowUninstallDlg(QWidget *owner = nullptr);
