#pragma once

// The MIME decoder window: the user picks a saved message file and its attachments are decoded
// into the file's directory. A thin form over DecodeMessage.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

class TDecodeWin : public QDialog {
    Q_OBJECT
public:
    explicit TDecodeWin(QWidget *owner = nullptr);

    QTextEdit *RichEdit1;
    QLabel *Label1;
    QLineEdit *FileName;
    QPushButton *BrowseBtn;
    QPushButton *DecodeBtn;
    QPushButton *OpenBtn;
    QPushButton *Done;

    // The names saved by the last decode (for the window's report and for tests).
    const StringList &LastSaved() const { return m_saved; }
    // The attachments the last decode found but could not save, each with why.
    const StringList &LastNotSaved() const { return m_notSaved; }

public slots:
    void Browse1Click();
    void FileNameChange();
    void Decode1Click();
    void Opendirectory1Click();

private:
    void setControlsEnabled(bool on);
    StringList m_saved;
    StringList m_notSaved;
};

// The box after a decode: the files saved ("These files were found and decoded: "), then those
// found but not saved with why, or "Sorry, no attachments were found! " when there were none.
AnsiString DecodeReportText(const StringList &saved, const StringList &notSaved);

// The box when the message file can't be read whole, naming it and why.
AnsiString MessageFileUnreadableText(const AnsiString &path, const AnsiString &why);

// Creates the decoder window, shows it modally and deletes it.
void ShowDecodeWin(QWidget *owner);
