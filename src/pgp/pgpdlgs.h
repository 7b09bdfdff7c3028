#pragma once

// Opening the PGP content of a received message before a reply is built from it: a small modal
// progress window that does its work by itself once shown. An ordinary message is verified or
// decrypted; a message for one of the user's nyms is peeled layer by layer (passphrase layers
// around a layer encrypted to the nym's key and signed by the nym server).

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QDialog>

#include <functional>

class QLabel;
class QTimer;

class TPgpDlg : public QDialog {
    Q_OBJECT
public:
    explicit TPgpDlg(QWidget *owner);
    ~TPgpDlg() override;

    QLabel *Label1 = nullptr;
    QTimer *Timer1 = nullptr;

    int mode = 0; // 0 = decrypt or verify, 4 = nym message
    bool result = false;
    StringList message;
    StringList nymSettings; // name=value items; empty for other messages
    AnsiString passphrase;
    // gpg's status lines of the run that checked the signature of the opened text; empty when no
    // run checked one.
    StringList signatureStatus;

    void FormShow();
    void Timer1Timer();

    bool DecryptOrVerify(StringList &lines);
    // Verifies a clear-signed text; true once the text is open (framed by gpg's verdict).
    bool VerifyClearSigned(StringList &lines);
    bool DecryptNymLayers(StringList &lines);
    bool DecryptWithPassphrases(StringList &lines, const AnsiString &phrases);
    void CheckBlending(const AnsiString &keyText);
    void SetStatus(const AnsiString &text);

    void reject() override;

protected:
    void showEvent(QShowEvent *e) override;
};

// The nym settings text of a "Nym:" line: "\"nym=address\"" and the line's settings as comma
// text items; just the nym item when the line holds no ";".
AnsiString NymSettingsFromLine(const AnsiString &line);
// Key ids compared without regard to case and without a leading "0x".
bool SameKeyID(const AnsiString &a, const AnsiString &b);
// The "***" lines from the signature verification line on; empty when there is none.
void CopySignatureReport(const StringList &lines, StringList &report);
// Removes the frame of a decrypted layer around the body (nested frames together).
void StripDecryptedFrame(StringList &lines);

// gpgStatus (when given) receives gpg's status lines of the run that checked the signature of
// the opened text (empty when none did): the only evidence a signature check may use.
bool PGPDecryptVerifyMessage(
    QWidget *owner, StringList &lines, bool nym, StringList *gpgStatus = nullptr);
bool PGPDecryptNymMessage(QWidget *owner, StringList &lines, StringList *gpgStatus = nullptr);

// The two verdict windows of a nym message; tests replace them. nullptr restores the real ones.
namespace PGPIncomingSeam {
using SignatureHook = std::function<void(
    QWidget *owner, const StringList &report, const AnsiString &nymText, const StringList *status)>;
using BlendHook = std::function<void(
    QWidget *owner, const AnsiString &addressedTo, const AnsiString &encryptedTo)>;
void SetSignatureCheck(SignatureHook hook);
void SetBlendWarning(BlendHook hook);
} // namespace PGPIncomingSeam
