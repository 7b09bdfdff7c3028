#pragma once

// The decryption passphrase dialog: the keys a message is encrypted with and the passphrase
// that opens it. One form serves an ordinary encrypted message and the two kinds of layer of a
// nym message.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"
#include "shell/passphrasefield.h"

#include <QColor>
#include <QDialog>

#include <functional>

class QCheckBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// What the dialog is asked for.
enum class TDecryptUse {
    Message, // an ordinary encrypted message
    NymKeyLayer, // the public-key layer of a nym message, its key named
    NymKeyLayerThrown, // the public-key layer, encrypted with throw-keyids
    NymSymmetricLayer, // a passphrase layer of a nym message
};

class TPGPDPassDlg : public QDialog {
    Q_OBJECT
public:
    explicit TPGPDPassDlg(QWidget *owner);
    ~TPGPDPassDlg() override;

    QLabel *Label1 = nullptr;
    QPlainTextEdit *KeyBox = nullptr;
    QLabel *Label2 = nullptr;
    TPassphraseField *Phrase = nullptr;
    QCheckBox *HideBox = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label4 = nullptr;
    QCheckBox *TryAllKeys = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QFrame *Bevel1 = nullptr;

    QColor PhraseColour() const { return m_phraseColour; }

    // Caption and labels for one use; the key list one entry a line.
    void Prepare(TDecryptUse use, const StringList &keys);

    void FormShow() { }
    bool FormCloseQuery(int result);
    void HideBoxClick();
    void Label4Click();
    void Label4MouseEnter();
    void Label4MouseLeave();

    void done(int result) override;
    void reject() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QColor m_phraseColour;
};

// The passphrase typed on Ok; the empty text on Cancel. The caller wipes it.
AnsiString AskDecryptPassphrase(QWidget *owner, const StringList &keys);
AnsiString AskNymKeyLayerPassphrase(QWidget *owner, const StringList &keys, bool throwKeyIds);
AnsiString AskNymSymmetricLayerPassphrase(QWidget *owner, const StringList &keys);

// The information text of the throw-keyids link.
extern const char *const ThrowKeyIdsText;

namespace PGPPassphraseSeam {
using DecryptHook = std::function<AnsiString(QWidget *owner, TDecryptUse use, const StringList &keys)>;
void SetDecrypt(DecryptHook hook);
} // namespace PGPPassphraseSeam
