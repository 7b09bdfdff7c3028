#pragma once

// A confirmation the user can silence for good ("Don't show me this again").

#include "platform/text/ansistring.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;

class TDSADlg : public QDialog {
    Q_OBJECT
public:
    explicit TDSADlg(QWidget *owner);

    QLabel *Message = nullptr;
    QCheckBox *DontBox = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
};

// 1 at once, showing nothing, when the key of section `dontshow` is set. Otherwise shows the
// text and returns 1 (Ok) or 2 (Cancel); a ticked box is remembered only when the user chose Ok.
// A zero width or height keeps the design size.
int ConfirmDontShowAgain(QWidget *owner, const AnsiString &key, const AnsiString &text,
    const AnsiString &caption, bool showCancel, int width, int height);
