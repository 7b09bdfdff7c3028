#pragma once

// The licence text (copying.txt beside the program) in a read-only view, followed by the full
// text of the GNU General Public License from the system's copy.

#include "platform/text/ansistring.h"

#include <QDialog>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// Where every Debian system keeps the full text of the licence.
inline constexpr const char *GPL_TEXT_FILE = "/usr/share/common-licenses/GPL-3";

// The dialog's text: the program's licence file, a blank line, then the full licence text from
// fullTextFile (or where to find it when that file is absent). A missing licence file gives
// the missing-file text alone.
QString LicenseDialogText(const AnsiString &licenseFile, const QString &fullTextFile);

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
