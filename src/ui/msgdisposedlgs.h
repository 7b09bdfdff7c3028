#pragma once

// What to do with a modified message that is about to be replaced or closed.

#include <QDialog>

class QLabel;
class QPushButton;

// Answers of AskDisposition.
constexpr int dispSave = 2;
constexpr int dispDiscard = 3;
constexpr int dispCancel = 4;
constexpr int dispQueue = 5;

class TMsgDisposeDlg : public QDialog {
    Q_OBJECT
public:
    explicit TMsgDisposeDlg(QWidget *owner);

    int Answer() const { return m_answer; }

    QLabel *Label1 = nullptr;
    QPushButton *SendBtn = nullptr;
    QPushButton *SaveBtn = nullptr;
    QPushButton *DiscardBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

private:
    int m_answer = 0;
};

// 5 Queue, 2 Save (Expert mode only), 3 Discard, 4 Cancel (also the close box and Escape).
int AskDisposition(QWidget *owner);
