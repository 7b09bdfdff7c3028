#pragma once

// gpg applied to messages held as line lists (clear-signing, encryption, verification,
// decryption, the keys of a message) and the encryption behind Secure Mode.

#include "gpg.h"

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

// ---- message operations (the owner receives progress texts and owns the boxes)

bool GPGClearSign(QWidget *owner, StringList &message, const AnsiString &signKey, bool maskVersion,
    const AnsiString &passphrase);
bool GPGEncryptConventional(
    QWidget *owner, StringList &message, const AnsiString &passphrase, bool maskVersion);
bool GPGEncrypt(
    QWidget *owner, StringList &message, const AnsiString &recipients, bool maskVersion);
bool GPGEncryptSign(QWidget *owner, StringList &message, const AnsiString &recipients,
    bool maskVersion, const AnsiString &passphrase, const AnsiString &signKey);
bool GPGVerifyClearSigned(QWidget *owner, StringList &message);
bool GPGDecrypt(QWidget *owner, StringList &message, const AnsiString &passphrase,
    StringList *errors, bool quiet);
bool GPGListEncryptionKeys(StringList &message, StringList &keys);

// ---- Secure Mode

// What the Secure Mode operations need of the program's database object: its memory image,
// its file names, its per-session key and the holder of the encrypted Secure Mode passphrase.
class TSecureModeDB {
public:
    virtual ~TSecureModeDB() = default;
    virtual QByteArray &GetMemoryImage() = 0;
    virtual AnsiString GetDatabaseFileName() const = 0; // vn.db
    virtual AnsiString GetTempDatabaseFileName() const = 0; // vn.db.tmp
    virtual AnsiString GetFileName() const = 0; // the file the object was opened from
    virtual AnsiString GetSessionKey() const = 0;
    virtual QByteArray &GetPassphraseStream() = 0;
};

// Where the replaced database file waits for its erasure, so vn.db itself is never missing.
AnsiString GPGAsideDatabaseFileName(const AnsiString &dbFile);

bool GPGIsOpenPGPFile(const AnsiString &fileName);
bool GPGEncryptFileConventional(TSecureModeDB &db, AnsiString &passphrase);
bool GPGDecryptFileConventional(TSecureModeDB &db, const AnsiString &passphrase);
bool GPGEncryptStringToStream(const AnsiString &key, const AnsiString &text, QByteArray &stream);
bool GPGDecryptStreamToString(const AnsiString &key, const QByteArray &stream, AnsiString &text);
bool GPGStoreSecureModePassphrase(TSecureModeDB &db, AnsiString &passphrase);
bool GPGGetSecureModePassphrase(TSecureModeDB &db, AnsiString &passphrase);
