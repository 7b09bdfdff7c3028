#pragma once

// The attachment file chooser with its short explanation.

#include "platform/text/ansistring.h"

#include <QDialog>

class QPushButton;
class QTextEdit;

class TAttachDlg : public QDialog {
    Q_OBJECT
public:
    explicit TAttachDlg(QWidget *owner);

    // Runs the file-open dialog; a picked file closes this dialog with 1.
    void BrowseBtnClick();
    // Takes a picked file: remembers its folder under `lastattachpath` and closes with 1.
    void FileChosen(const AnsiString &path);
    AnsiString FileName() const { return m_fileName; }

    QTextEdit *RichEdit1 = nullptr;
    QPushButton *BrowseBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QPushButton *HelpBtn = nullptr;

private:
    AnsiString m_fileName;
};

extern const char *const ATTACH_HELP_TEXT;

// The chosen file's full path as text for the message (see PathAsText; ResolveTextPath reads it
// back as the file), or "" when the dialog was cancelled.
AnsiString ShowAttachDialog(QWidget *owner);
