#pragma once

// The signing passphrase dialog: the secret key to sign with and its passphrase.

#include "pgpcpassdlgs.h"

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QComboBox>
#include <QDialog>

#include <functional>

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;

// The key box: rows "user id:0xKEYID" drawn as the key id, then the user id in a column.
class TPGPKeyBox : public QComboBox {
    Q_OBJECT
public:
    explicit TPGPKeyBox(QWidget *parent);
    int KeyColumnWidth() const { return m_keyWidth; }
    void MeasureKeyColumn();

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    int m_keyWidth = 0;
};

class TPGPspassDlg : public QDialog {
    Q_OBJECT
public:
    TPGPspassDlg(QWidget *owner, const AnsiString &signKey);
    ~TPGPspassDlg() override;

    QLabel *Label1 = nullptr;
    TPGPKeyBox *KeyBox = nullptr;
    QLabel *Label2 = nullptr;
    TPassphraseField *Phrase = nullptr;
    QCheckBox *HideBox = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QFrame *Bevel1 = nullptr;

    // The key ids of the items, as "user id:0xKEYID" texts in sorted order.
    StringList Items() const;
    // The key id of the chosen item, as gpg is given it ("0x" and the long id); empty when none.
    AnsiString ChosenKey() const;
    QColor PhraseColour() const { return m_phraseColour; }

    void HideBoxClick();
    bool FormCloseQuery(int result);
    void done(int result) override;
    void reject() override;

    // Fills the box from secret-key colon records and preselects the signing key (tests call it
    // with their own records).
    void FillKeys(const StringList &records, const AnsiString &signKey);

private:
    QColor m_phraseColour;
};

// On Ok the passphrase typed, and signKey becomes the chosen key; on Cancel the empty text and
// signKey stays. The caller wipes the passphrase.
AnsiString AskSigningPassphrase(QWidget *owner, AnsiString &signKey);

namespace PGPPassphraseSeam {
using SigningHook = std::function<AnsiString(QWidget *owner, AnsiString &signKey)>;
void SetSigning(SigningHook hook);
} // namespace PGPPassphraseSeam
