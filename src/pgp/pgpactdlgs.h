#pragma once

// The small window in which gpg encrypts the memory image to the database file, or decrypts the
// file into it, with a blinking label while it works.

#include "platform/text/ansistring.h"

#include <QDialog>

class QLabel;
class QTimer;
class TVNDB;

class TPGPactDlg : public QDialog {
    Q_OBJECT
public:
    TPGPactDlg(QWidget *owner, bool encrypt, const AnsiString &passphrase, TVNDB *db);
    ~TPGPactDlg() override;

    QLabel *Label1 = nullptr;
    QTimer *Timer1 = nullptr;
    QTimer *Timer2 = nullptr;

    void FormShow();
    void Timer1Timer();
    void Timer2Timer();
    void FormCloseQuery();

    // How long a successful run keeps the window up at least, so that it can be read (ms).
    static inline int MinimumShowTime = 300;

    void done(int result) override;
    void reject() override;

    // After a failed decryption: what is wrong with the file, when a passphrase cannot help.
    const AnsiString &Problem() const { return problem; }
    // After a refused passphrase: gpg's line that says so.
    const AnsiString &Refusal() const { return refusal; }

protected:
    void showEvent(QShowEvent *e) override;

private:
    bool encrypt;
    TVNDB *db;
    AnsiString passphrase;
    QString labelText;
    AnsiString problem;
    AnsiString refusal;
    bool running = false;
};

// Decrypts the database file into the memory image in the progress window; true on success.
// problem and refusal: as GPGDecryptFileConventional gives them.
bool DecryptDatabase(TVNDB *db, const AnsiString &passphrase, AnsiString *problem = nullptr,
    AnsiString *refusal = nullptr);
// Encrypts the memory image to the database file in the progress window; true on success.
bool EncryptDatabase(TVNDB *db, const AnsiString &passphrase);
