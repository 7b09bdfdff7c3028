#pragma once

// The licence text (copying.txt beside the program) in a read-only view.

#include <QDialog>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;

class TLicenseDlg : public QDialog {
    Q_OBJECT
public:
    explicit TLicenseDlg(QWidget *owner = nullptr);

    QLabel *Label1 = nullptr;
    QFrame *Panel1 = nullptr;
    QPlainTextEdit *RichEdit1 = nullptr;
    QPushButton *OkBtn = nullptr;

protected:
    // The text keeps its margins whatever the size.
    void resizeEvent(QResizeEvent *e) override;
};

void ShowLicenseDlg(QWidget *owner = nullptr);
