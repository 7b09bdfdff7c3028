#pragma once

// The welcome dialog of a first run: Setup goes on, Quit ends the start-up.

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;
class QTextEdit;

class TWelcomeDlg : public QDialog {
    Q_OBJECT
public:
    explicit TWelcomeDlg(QWidget *owner = nullptr);

    QFrame *Bevel1 = nullptr;
    QLabel *Label1 = nullptr;
    QTextEdit *RichEdit1 = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

protected:
    void showEvent(QShowEvent *e) override;

private:
    // Its usual 480x340, grown until the whole text shows (a larger font needs more room), and
    // never past the screen's free area; then centred on it, the frame's edges on screen too.
    void fitToText();
    void placeOnScreen();
};

// The welcome text as shown.
extern const char *const WelcomeText;

// Shows the dialog without owner; true when it was closed with Setup.
bool ShowWelcomeDlg();
