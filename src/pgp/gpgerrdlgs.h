#pragma once

// The "GPG Error" dialog: what gpg wrote on its error output, and on request its status lines.

#include "platform/text/stringlist.h"

#include <QDialog>

class QPushButton;
class QTextEdit;
class QLabel;
class QMenu;

class TGPGerrDlg : public QDialog {
    Q_OBJECT
public:
    TGPGerrDlg(QWidget *owner, const StringList &errorLines, const StringList &statusLines);

    QTextEdit *ErrorBox = nullptr;
    QPushButton *StatusBtn = nullptr;
    QPushButton *OkBtn = nullptr;
    QLabel *Label1 = nullptr;

    void StatusBtnClick();
    void FormShow();
    // The text shown, line by line (for the window's own fitting and for tests).
    StringList ShownLines() const;

protected:
    void showEvent(QShowEvent *e) override;

private:
    void fill(const StringList &lines);
    StringList m_status;
    StringList m_errors;
    StringList m_shown;
};

void ShowGPGError(QWidget *owner, const StringList &errorLines, const StringList &statusLines);
// Error lines, a line "-----", status lines (as GPGDecrypt collects them).
void ShowGPGErrorText(QWidget *owner, const StringList &lines);

// Tests: while the message-box seam is installed no dialog is run; each call is recorded here.
namespace GPGErrorSeam {
struct Record {
    StringList errorLines;
    StringList statusLines;
};
QList<Record> shown();
void clear();
} // namespace GPGErrorSeam
