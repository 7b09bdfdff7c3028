#pragma once

// The conventional encryption passphrase dialog: a new passphrase typed twice, with a quality
// meter.

#include "platform/text/ansistring.h"
#include "shell/passphrasefield.h"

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
