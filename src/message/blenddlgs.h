#pragma once

// The blending-attack warning: a message addressed to one of the user's nyms but encrypted to
// another. A reply from the first nym would tell the sender that both belong to one person.

#include "platform/text/ansistring.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTextEdit;

// Shows TBlendDlg modally over owner with the two identities (short key id and user id each).
void ShowBlendWarning(QWidget *owner, const AnsiString &addressedTo, const AnsiString &encryptedTo);

// The explanation shown in the dialog: four paragraphs, one empty line between them.
AnsiString BlendExplanation();

class TBlendDlg : public QDialog {
    Q_OBJECT
public:
    explicit TBlendDlg(QWidget *owner = nullptr);

    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label4 = nullptr;
    QTextEdit *RichEdit1 = nullptr;
    QPushButton *OkBtn = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
};
