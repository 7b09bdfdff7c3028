#pragma once

// The passphrase field shared by the PGP passphrase dialogs, and the conventional encryption
// passphrase dialog: a new passphrase typed twice, with a quality meter.

#include "platform/text/ansistring.h"

#include <QColor>
#include <QDialog>
#include <QPlainTextEdit>

#include <functional>

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;

// A multi-line field for a secret that refuses the Enter key: Return presses the dialog's
// default button instead. Pasted line breaks are dropped; no undo history, no context menu.
class TPassphraseField : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TPassphraseField(QWidget *parent);
    // The text as 8-bit bytes (a copy the caller wipes).
    AnsiString Text() const;

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void insertFromMimeData(const QMimeData *source) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
};

// Hidden typing: the field's letters take its background colour while hide is on, else the
// colour they had when the dialog was made.
void ApplyHiddenTyping(QPlainTextEdit *field, bool hide, const QColor &shownColour);

class TPGPcpassDlg : public QDialog {
    Q_OBJECT
public:
    explicit TPGPcpassDlg(QWidget *owner);
    ~TPGPcpassDlg() override;

    QGroupBox *QualityBox = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QLabel *Label1 = nullptr;
    TPassphraseField *Phrase = nullptr;
    QCheckBox *HideBox = nullptr;
    QLabel *Label2 = nullptr;
    TPassphraseField *Confirm = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QFrame *Bevel1 = nullptr;

    int MinLength() const { return m_minLength; }
    QColor PhraseColour() const { return m_phraseColour; }

    void HideBoxClick();
    void PhraseChange();
    // Whether the dialog may close with this result (the tests of an Ok).
    bool FormCloseQuery(int result);

    void done(int result) override;
    void reject() override;

private:
    int m_minLength = 1;
    QColor m_phraseColour;
};

// The passphrase typed (twice) on Ok; the empty text on Cancel. The caller wipes it.
AnsiString AskConventionalPassphrase(QWidget *owner);

// Tests: while a hook is set it answers in place of the dialog.
namespace PGPPassphraseSeam {
using ConventionalHook = std::function<AnsiString(QWidget *owner)>;
void SetConventional(ConventionalHook hook);
} // namespace PGPPassphraseSeam
