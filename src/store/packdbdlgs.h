#pragma once

// Packing the database: every record is copied, directory by directory, into a new database
// built in memory, which is then written as the new file in place of the old one.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>

#include <functional>

class QFrame;
class QLabel;
class QPushButton;
class QTextEdit;
class TDBindex;

class TPackDBDlg : public QDialog {
    Q_OBJECT
public:
    explicit TPackDBDlg(QWidget *owner);

    QFrame *Bevel1 = nullptr;
    QFrame *Panel1 = nullptr;
    QTextEdit *Log = nullptr;
    QLabel *info = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

    bool Cancelled = false;
    // Records that failed to copy in the whole pack, and in the directory being copied.
    int Failures = 0;
    int DirFailures = 0;

    void OkBtnClick();
    void CancelBtnClick();
    void AddLine(const AnsiString &text);
    void AppendToLastLine(const AnsiString &text);
    // Appends to a given line of the log (counted from 0).
    void AppendToLine(int line, const AnsiString &text);
    int LineCount() const { return logLines; }
    // The log as lines (for tests and for the window's own use).
    StringList LogLines() const;

    // The pauses between the steps of a pack (Delay); tests may replace them.
    static void SetPauseFunction(std::function<void(int ms)> pause);
    static void Pause(int ms);

    void reject() override;

private:
    void clearLog();
    int logLines = 0;
    bool packing = false;
};

void ShowPackDBDlg(QWidget *owner);

// The whole pack on the program database (VNDB); true when the packed database took its place.
bool PackDatabase(TPackDBDlg *dlg);

// The copying steps (label field: which field, split at 0x87, of a key names it in `info`).
bool CopyRecord(
    TPackDBDlg *dlg, TDBindex *source, TDBindex *target, int labelField, const AnsiString &key);
bool CopySingleRecord(
    TPackDBDlg *dlg, TDBindex *source, TDBindex *target, int labelField, const AnsiString &key);
// Copies the directory of that name with everything below it; the number of its own records
// that failed.
int CopyTree(TPackDBDlg *dlg, TDBindex *sourceParent, TDBindex *targetParent, int labelField,
    const AnsiString &name);
int CopyDirectory(TPackDBDlg *dlg, TDBindex *sourceParent, TDBindex *targetParent, int labelField,
    const AnsiString &name);
