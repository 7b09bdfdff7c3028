#pragma once

// gpg applied to messages held as line lists (clear-signing, encryption, verification,
// decryption, the keys of a message) and the encryption behind Secure Mode.

#include "gpg.h"

#include "store/vndbs.h"

extern const char *const BeginPGPMessage;
extern const char *const EndPGPMessage;
extern const char *const BeginPGPSignedMessage;
extern const char *const BeginPGPSignature;
extern const char *const EndPGPSignature;
extern const char *const BeginPGPDecryptedVerifiedMessage;
extern const char *const EndPGPDecryptedVerifiedMessage;
extern const char *const BeginPGPDecryptedMessage;
extern const char *const EndPGPDecryptedMessage;
extern const char *const PGPSignatureVerification;
extern const char *const BeginPGPVerifiedMessage;
extern const char *const EndPGPVerifiedMessage;

// ---- text tests and message routines

bool GPGIsPGPMessage(const StringList &lines);
bool GPGIsPGPSignedMessage(const StringList &lines);
bool GPGIsVerifiedMessage(const StringList &lines);

void SplitMessageHeaders(StringList &headers, StringList &message);
void RestoreMessageHeaders(StringList &message, const StringList &headers);
void EndWithSingleBlankLine(StringList &message);
void TrimLinesRight(StringList &message);
void GPGSplitSignatureBlock(StringList &signature, StringList &message);
bool GPGMaskArmorVersion(StringList &lines);
int GPGExtractArmorBlock(StringList &message, StringList &block);
void GPGInsertLinesAt(StringList &message, StringList lines, int index);
void GPGRepairArmorTail(StringList &message);
// The signature report from gpg's error lines (the list is consumed).
StringList GPGBuildVerifyReport(StringList &errorLines);

// What gpg's status lines say of the signatures of one run. Only a good signature that gpg also
// found valid (GOODSIG with VALIDSIG) is verified; a bad one, one whose key is missing, one gpg
// could not check (or made by an expired or revoked key) and a missing one are told apart, so
// that none of them is framed or reported as verified.
enum class TGPGSignature { None, Good, Bad, NoPublicKey, Unchecked };
TGPGSignature GPGSignatureOutcome(const StringList &status);
// The frame lines around a text that gpg checked: a clear-signed text (decrypted false) or a
// decrypted one. A decrypted text without a signature has the plain decrypted frame.
AnsiString GPGBeginFrame(TGPGSignature sig, bool decrypted);
AnsiString GPGEndFrame(TGPGSignature sig, bool decrypted);
// The signature report for any outcome (the list is consumed): the verified report for a good
// signature; otherwise the same heading and gpg's lines (all of them when gpg saw no signature)
// closed by a line that says the text was not verified and why.
StringList GPGBuildSignatureReport(StringList &errorLines, TGPGSignature sig);

// ---- message operations (the owner receives progress texts and owns the boxes)

bool GPGClearSign(QWidget *owner, StringList &message, const AnsiString &signKey, bool maskVersion,
    const AnsiString &passphrase);
bool GPGEncryptConventional(
    QWidget *owner, StringList &message, const AnsiString &passphrase, bool maskVersion);
bool GPGEncrypt(
    QWidget *owner, StringList &message, const AnsiString &recipients, bool maskVersion);
bool GPGEncryptSign(QWidget *owner, StringList &message, const AnsiString &recipients,
    bool maskVersion, const AnsiString &passphrase, const AnsiString &signKey);
// True only when the signature was verified; the text is framed and reported honestly for every
// outcome gpg gave. status (when given) receives gpg's status lines of the run.
bool GPGVerifyClearSigned(QWidget *owner, StringList &message, StringList *status = nullptr);
// True when the text was decrypted; a signature inside is framed and reported by its outcome.
bool GPGDecrypt(QWidget *owner, StringList &message, const AnsiString &passphrase,
    StringList *errors, bool quiet);
bool GPGListEncryptionKeys(StringList &message, StringList &keys);

// ---- Secure Mode
//
// These work on the program's database object itself: its memory image, its own file name, its
// session key (record session/key) and its passphrase holder. The database file is the object's
// own file name; a database whose file name is a temporary database file (packing names the new
// database so) is written to that name and never replaces anything else.


// Whether the file is a Secure Mode file as gpg's symmetric encryption writes it: its first packet
// is a symmetric-key encrypted session key, followed by encrypted data. gpg is not asked.
bool GPGIsOpenPGPFile(const AnsiString &fileName);
// The largest image a Secure Mode file holds: its decryption reserves the whole of it before gpg
// writes, and an encryption of a larger one is refused, with a box, before anything is touched.
quint64 GPGSecureModeImageLimit();
// Tests: a smaller limit (0 restores the program's own).
void GPGSetSecureModeImageLimitForTest(quint64 bytes);
// Encrypts the memory image into the database file; the passphrase is wiped whatever happens.
bool GPGEncryptFileConventional(TVNDB *db, AnsiString &passphrase);
// Decrypts the database file into the memory image; the image is changed only on success. On a
// failure that another passphrase cannot mend (a damaged or cut file, gpg that can't be run)
// problem receives what is wrong, for the user; it stays empty when gpg refused the passphrase.
// A refused passphrase shows gpg's error window, unless refusal is given: it then receives
// gpg's own line for the caller to show.
bool GPGDecryptFileConventional(TVNDB *db, const AnsiString &passphrase,
    AnsiString *problem = nullptr, AnsiString *refusal = nullptr);
bool GPGEncryptStringToStream(const AnsiString &key, const AnsiString &text, QByteArray &stream);
bool GPGDecryptStreamToString(const AnsiString &key, const QByteArray &stream, AnsiString &text);
// The same over a memory stream (the database's passphrase holder): the stream's contents are
// replaced only when the encryption succeeded.
bool GPGEncryptStringToStream(const AnsiString &key, const AnsiString &text, TMemoryStream &stream);
bool GPGDecryptStreamToString(const AnsiString &key, const TMemoryStream &stream, AnsiString &text);
// The Secure Mode passphrase under the database's session key, in its passphrase holder. Storing
// wipes and empties the passphrase text; it needs the holder to exist.
bool GPGStoreSecureModePassphrase(TVNDB *db, AnsiString &passphrase);
bool GPGGetSecureModePassphrase(TVNDB *db, AnsiString &passphrase);

// Secure Mode through gpg: the operations above, the file operations run in the progress window,
// and the prompts of the Secure Mode dialogs. The program installs it as the store's default.
class TGPGSecureModeCrypto : public TSecureModeCrypto {
public:
    bool IsOpenPGPFile(const AnsiString &fileName) override;
    bool AskPassphrase(QWidget *owner, AnsiString &passphrase) override;
    bool DecryptDatabase(TVNDB *db, const AnsiString &passphrase) override;
    AnsiString LastDecryptProblem() const override { return lastProblem; }
    AnsiString LastDecryptRefusal() const override { return lastRefusal; }
    bool EncryptDatabase(TVNDB *db, const AnsiString &passphrase) override;
    bool StoreSecureModePassphrase(TVNDB *db, AnsiString &passphrase) override;
    bool GetSecureModePassphrase(TVNDB *db, AnsiString &passphrase) override;
    std::unique_ptr<TSecureModeWrite> PrepareWrite(
        std::unique_ptr<TMemoryStream::Reading> image, TVNDB *db) override;
    AnsiString LastPrepareProblem() const override { return lastPrepareProblem; }
    int AskPermission(TVNDB *db, QWidget *owner) override;
    bool ChangeSecureMode(TVNDB *db, QWidget *owner) override;

private:
    AnsiString lastProblem;
    AnsiString lastRefusal;
    AnsiString lastPrepareProblem;
};

// The one instance the program and the tests install.
TGPGSecureModeCrypto *GPGSecureModeCrypto();
