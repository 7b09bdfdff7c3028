#pragma once

// The About box: the program's icon, its version, a rights notice and a link to the licence
// text.

#include <QDialog>
#include <QLabel>

class QFrame;
class QPushButton;

// A label that acts as a link: it reports a click with the left button.
class TLinkLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *e) override;
};

class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget *owner = nullptr);

    QFrame *Panel1 = nullptr;
    QLabel *ProgramIcon = nullptr;
    QLabel *ProductName = nullptr;
    QLabel *Copyright = nullptr;
    TLinkLabel *License = nullptr;
    QPushButton *OKButton = nullptr;

    // Shows the licence text, or says that its file is missing.
    void LicenseClick();
};

// Creates the About box for one modal use.
void ShowAboutBox(QWidget *owner = nullptr);
