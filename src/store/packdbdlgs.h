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

    // Lets pending window messages run (the log and info repaint, Stop is read): at once with
    // force, otherwise only when the last time lies an interval back, so that a pack of many
    // small records spends its time copying them. With a key, info shows its label field
    // (split at 0x87) when the messages run.
    void TurnEvents(bool force = false);
    void TurnEvents(int labelField, const AnsiString &key);
    // The packed database is taking the program database's place: Stop can no longer stop
    // anything, so it goes dead until the pack has ended.
    void EndStop();
    bool Stoppable() const { return packing && stoppable; }

    // Tests: something run whenever the pack lets window messages run, and the interval between
    // two such turns (0: after every entry; a negative one restores the program's own).
    static void SetTurnHook(std::function<void()> hook);
    static void SetTurnIntervalForTest(int ms);

    void reject() override;

private:
    void clearLog();
    void turnNow();
    int logLines = 0;
    bool packing = false;
    bool stoppable = false;
    qint64 lastTurn = 0; // on the monotonic clock, in ms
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
