#pragma once

// The SMTP log viewer: the database log `smtp` that every sending session appends to, shown
// whole or reduced to the Mixmaster chains of each session, with copy and clear.

#include "platform/text/stringlist.h"

#include <QDialog>

class QAction;
class QCheckBox;
class QFrame;
class QMenu;
class QPlainTextEdit;
class QPushButton;

// The lines "Chains only" shows: every "Session:" line, and after each "Mixmaster reports" line
// the lines that follow it, trimmed, up to and including the first empty one.
StringList SmtpLogChains(const StringList &log);

class TLogDlg : public QDialog {
    Q_OBJECT
public:
    explicit TLogDlg(QWidget *owner);
    ~TLogDlg() override;

    void ChainsBoxClick();
    void Clear1Click();
    void PopupMenu1Popup();
    // The log's lines into the viewer, caret at the end.
    void LoadLog();

    QPushButton *CloseBtn = nullptr;
    QFrame *Panel1 = nullptr;
    QPlainTextEdit *Viewer = nullptr;
    QCheckBox *ChainsBox = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *Copy1 = nullptr;
    QAction *Selectall1 = nullptr;
    QAction *Clear1 = nullptr;
    QAction *Resizedialog1 = nullptr;
    QAction *Locksize1 = nullptr;

    const StringList &LogLines() const { return lines; }

private:
    void fill(const StringList &shown, int caretFromEnd);

    AnsiString sizeSignature;
    StringList lines;
};

void ShowSMTPLog(QWidget *owner);
