#pragma once

// The licence text (copying.txt beside the program) in a read-only view, followed by the full
// text of the GNU General Public License from the system's copy. The same window shows the
// other plain-text files the program ships or keeps (release notes, history, remailer files).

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
    // Any text under a heading of its own, titled title.
    TLicenseDlg(QWidget *owner, const QString &heading, const QString &title, const QString &text);

    QLabel *Label1 = nullptr;
    QFrame *Panel1 = nullptr;
    QPlainTextEdit *RichEdit1 = nullptr;
    QPushButton *OkBtn = nullptr;

private:
    void build(QWidget *owner, const QString &heading, const QString &title, const QString &text);

protected:
    // The text keeps its margins whatever the size.
    void resizeEvent(QResizeEvent *e) override;
};

void ShowLicenseDlg(QWidget *owner = nullptr);

// Shows the text file at path in the read-only window, beside the owner (not modal: the user
// may keep it open while working). False, with the reason in *reason, when it can't be read.
bool ShowTextFile(QWidget *owner, const AnsiString &path, AnsiString *reason = nullptr);
