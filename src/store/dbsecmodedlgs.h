#pragma once

// The Secure Mode passphrase dialog: a new passphrase (1), the passphrase that opens the
// database (2), a changed passphrase (3), and the current passphrase as proof before Secure Mode
// is changed or quit (4). Also the prompts of the program database that run it.

#include "platform/text/ansistring.h"
#include "shell/passphrasefield.h"

#include <QDialog>
#include <QPlainTextEdit>

#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class TVNDB;

class TDBSecModeDlg : public QDialog {
    Q_OBJECT
public:
    enum : int { ModeSet = 1, ModeOpen = 2, ModeChange = 3, ModePermission = 4 };
    // The modal result of mode 4 when the user chose to quit Secure Mode.
    static constexpr int mrQuitSecureMode = 3;

    explicit TDBSecModeDlg(QWidget *owner);
    ~TDBSecModeDlg() override;

    void SetMode(int mode);
    int Mode() const { return mode; }
    // Meter to 0, Passphrase wiped, both memos wiped and emptied.
    void WipeEntries();

    // The memo's text as bytes (a copy the caller wipes).
    AnsiString PhraseText() const;

    QGroupBox *QualityBox = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QLabel *Label2 = nullptr;
    QCheckBox *HideTypeBox = nullptr;
    TPassphraseField *Phrase = nullptr;
    QLabel *Label3 = nullptr;
    TPassphraseField *Cnfirm = nullptr;
    QCheckBox *ClearBox = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;

    int BadCount = 0;
    int MinLength = 1;
    // On OK the accepted passphrase; in mode 4, before the dialog opens, the current one.
    AnsiString Passphrase;

    // Whether the dialog may close with this result (it may itself change the result: the third
    // bad passphrase of mode 4 closes as cancelled, a confirmed quit as mrQuitSecureMode).
    bool FormCloseQuery(int &result);
    void FormShow();
    void HideTypeBoxClick();
    void PhraseChange();

    void done(int result) override;
    void reject() override;

protected:
    void showEvent(QShowEvent *e) override;

private:
    void refuse(bool wipeAll);
    void clearPhrase();

    int mode = ModeSet;
};

// Run when the prompt for the database's passphrase at an open takes a passphrase, just before
// the prompt leaves the screen: a window opened there is drawn while the prompt still shows, so
// that a window of the program stays on screen; keys still aimed at the prompt from then on were
// typed after the passphrase. Unset, nothing runs.
extern std::function<void(QWidget *prompt)> WhileOpenPromptCloses;

// 0 to 100: the bits a passphrase of its length over the character classes it uses could
// carry, against 128 bits for a full meter.
int PassphraseQuality(const AnsiString &passphrase);

// The prompts behind the program database's Secure Mode operations (the default Secure Mode
// crypto calls them).
// Mode 2: true and the entered text when the user pressed OK.
bool SecModeAskPassphrase(QWidget *owner, AnsiString &passphrase);
// Mode 4 over the passphrase in the database's holder: 1 = go on, 2 = cancelled, 3 = quit.
int SecModeAskPermission(TVNDB *db, QWidget *owner);
// Sets, changes or quits Secure Mode; true when something changed.
bool SecModeChangeSecureMode(TVNDB *db, QWidget *owner);
