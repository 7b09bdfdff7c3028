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

public slots:
    void Browse1Click();
    void FileNameChange();
    void Decode1Click();
    void Opendirectory1Click();

private:
    void setControlsEnabled(bool on);
    StringList m_saved;
};

// Creates the decoder window, shows it modally and deletes it.
void ShowDecodeWin(QWidget *owner);
