#pragma once

// A one-line name input that refuses names already taken.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class TInputDlg : public QDialog {
    Q_OBJECT
public:
    // existing: names already taken (letter case ignored); none when nothing is taken.
    TInputDlg(QWidget *owner, const StringList *existing);

    void SetInitialValue(const AnsiString &value);
    AnsiString Value() const;
    // "Ok" is usable only for a non-empty text that differs from the initial value.
    void InputChange();
    // The check made when the dialog is about to close with Ok: false when the user would not
    // have characters the program's character set lacks narrowed, or (after the
    // already-exists message) when the text is taken.
    bool CanAccept();

    QLabel *Prompt = nullptr;
    QLineEdit *Input = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

    void done(int result) override;

private:
    QWidget *m_owner;
    StringList m_existing;
    bool m_hasExisting;
    AnsiString m_initial;
};

// The new value (not empty) when the user closed with Ok, else "".
AnsiString InputName(QWidget *owner, const AnsiString &caption, const AnsiString &prompt,
    const AnsiString &initialValue, const StringList *existingNames);
