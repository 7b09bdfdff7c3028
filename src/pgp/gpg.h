#pragma once

// gpg as a child process: where its files are, the command templates and their argv form, the
// two runners, gpg.conf upkeep, key listings and the TGPG facade.

#include "gpgenv.h"

#include "shell/global.h"

#include "platform/process/childprocess.h"
#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QByteArray>
#include <QList>

#include <atomic>

class QWidget;

// ---- files and directories

// GPGProgramDir() and GPGHomeDir() come from the shell (shell/global.h).
AnsiString GPGExePath(); // the gpg program
AnsiString GPGConfPath(); // GPGHomeDir + "gpg.conf"
AnsiString GPGTempPath(); // GPGHomeDir + "gpg.tmp"
AnsiString GPGAgentConfPath(); // GPGHomeDir + "gpg-agent.conf"

// The gpg program exists and is executable; reports it otherwise.
bool GPGFilesPresent();

// Stops the gpg-agent of the program's gpg home, if one runs (gpgconf --kill): nothing it was
// given outlives the program.
void GPGStopAgent();

// The gpg home exists (mode 0700) with an agent configuration that caches nothing, so the
// program's own cache is the only one and a wrong passphrase is never taken from gpg-agent.
// When the configuration had to be written, an agent already running for the home is told to
// reload it before this returns; the windows paint and timers run while that takes.
bool GPGPrepareHome();

// ---- command templates

extern const char *const GPGDisplayCharsetOption; // " --display-charset iso-8859-1"

namespace GPGTemplates {
extern const char *const clearsign;
extern const char *const cencrypt;
extern const char *const encrypt;
extern const char *const encryptsign;
extern const char *const verifyclear;
extern const char *const decrypt;
extern const char *const listencryptionkeys;
extern const char *const listencryptionkeysfromfile;
extern const char *const listsecretkeyswithcolons;
extern const char *const listsecretkeyswithcolonsringnname;
extern const char *const listpublickeyswithcolons;
extern const char *const cencrypttofile;
extern const char *const decryptfromfile;
extern const char *const encryptstringtostream;
extern const char *const decryptstreamtostring;
} // namespace GPGTemplates

// A command line as an argv list: each placeholder is a whole argument and is replaced by whole
// arguments, so no value can ever split into or merge with another option.
struct GPGCommand {
    AnsiString program;
    QList<AnsiString> args;
    AnsiString Text() const; // for messages and tests: program and arguments joined by blanks
};

// The template under `key` in the settings file's section `gpg`, else the default, as argv.
GPGCommand GPGCommandLine(const AnsiString &key, const AnsiString &defaultTemplate);
// Replaces the first argument that is exactly the placeholder; false when there is none.
bool ReplaceFirst(const AnsiString &placeholder, const AnsiString &value, GPGCommand &cmd);
bool ReplaceFirst(const AnsiString &placeholder, const QList<AnsiString> &values, GPGCommand &cmd);
// Keeps a symmetric passphrase out of gpg-agent's cache (a run that takes one gets this).
void GPGNoSymkeyCache(GPGCommand &cmd);
// Keeps gpg away from the keyrings in a run that only encrypts or decrypts with a passphrase
// (the Secure Mode file, texts under the session key): such a run holds no lock of theirs, so
// ending it at any moment leaves no lock file behind.
void GPGNoKeyrings(GPGCommand &cmd);
// "a,b,c" -> a -r b -r c (to stand in for "%recipkey%" after "-r"). Blanks around ids dropped.
QList<AnsiString> GPGRecipientArgs(const AnsiString &recipients);
// Key ids and recipients that could be read as options or split are refused.
bool GPGValidKeyId(const AnsiString &id);
// Refuses (with a box) the first id of the list that is not valid.
bool GPGCheckKeyIds(QWidget *owner, const QList<AnsiString> &ids);

// ---- runners

// What one run produced; shared by both runners.
struct GPGRunOutput {
    StringList ErrorLines;
    StringList StatusLines;
    StringList LoggerLines;
    int ExitCode = -1;
    bool InputComplete = true;
    // More output came than the run had room for.
    bool OutputLimitHit = false;
    // Set before a run on a worker thread: what a box would say goes here instead, and the gpg
    // home is taken as prepared (GPGPrepareHome on the user-interface thread first).
    bool Detached = false;
    // A long run on the user-interface thread (the database's decryption): events, user input
    // included, are handled while gpg works, so that its window stays alive.
    bool KeepEventsTurning = false;
    // Set (from any thread) while a detached run goes on, it ends gpg at once; the run then
    // counts as failed (Stopped).
    const std::atomic<bool> *Stop = nullptr;
    bool Stopped = false;
    AnsiString RunFailure;
};

// The runner for message operations: feeds and drains all pipes at once while the user
// interface keeps processing its events.
class TGPGConsole4 : public GPGRunOutput {
public:
    explicit TGPGConsole4(QWidget *owner)
        : m_owner(owner)
    {
    }
    // passphrase may be null; input may be null; output receives gpg's standard output.
    bool Run(const GPGCommand &cmd, const AnsiString *passphrase, const QByteArray *input,
        QByteArray *output);

private:
    QWidget *m_owner;
};

// The blocking runner for listings and the Secure Mode operations.
class TGPGConsole : public GPGRunOutput {
public:
    explicit TGPGConsole(QWidget *owner)
        : m_owner(owner)
    {
    }
    bool RunStreamToLines(const GPGCommand &cmd, const AnsiString &passphrase,
        const QByteArray &input, StringList &out);
    bool RunTextToStream(const GPGCommand &cmd, const AnsiString &passphrase,
        const AnsiString &text, QByteArray &out);
    // Standard input read piece by piece (data never held whole: the database image).
    bool RunSourceToLines(const GPGCommand &cmd, const AnsiString &passphrase,
        const ChildProcess::Source &source, StringList &out);
    // And output straight into an area of size bytes (filled says how many came); more output
    // than that ends the run with OutputLimitHit.
    bool RunSourceToArea(const GPGCommand &cmd, const AnsiString &passphrase,
        const ChildProcess::Source &source, char *area, qint64 size, qint64 &filled);
    bool RunStreamToText(const GPGCommand &cmd, const AnsiString &passphrase,
        const QByteArray &input, AnsiString &out);
    bool RunLines(const GPGCommand &cmd, StringList &out);
    bool RunPassToStream(const GPGCommand &cmd, const AnsiString &passphrase, QByteArray &out);
    // Standard input from a buffer, output to a buffer (the Secure Mode file decryption).
    bool RunStreamToStream(const GPGCommand &cmd, const AnsiString &passphrase,
        const QByteArray &input, QByteArray &out, qint64 outputLimit = 0);

private:
    bool run(const GPGCommand &cmd, const AnsiString *passphrase, const QByteArray *input,
        QByteArray *output, qint64 outputLimit = 0);
    QWidget *m_owner;
};

// The status lines as one text, for keyword tests.
bool GPGStatusHas(const StringList &status, const char *keyword);
// The long id of the primary key whose secret key decrypted the message (DECRYPTION_KEY; gpg 2.2
// writes no NEED_PASSPHRASE for it); empty when there is none.
AnsiString GPGDecryptionKeyID(const StringList &status);

// ---- gpg.conf

bool GPGWriteConf();
AnsiString GPGConfDefaultKey();
AnsiString GPGConfTrustModel();

// ---- listings

// gpg 2.2 writes the user id in a "uid" record after "pub"/"sec": merged back into field 9.
void GPGMergeUidRecords(StringList &lines);

bool GPGListPublicKeys(const AnsiString &keyIds, StringList &keys);
AnsiString GPGPublicKeyRecord(const AnsiString &keyId);
// The full fingerprint (40 hex digits, upper case) of the one usable public key listed for keyId
// (not revoked, expired, invalid or disabled); "" when there is none, or more than one.
// matched (when given) receives a line for every key listed: its fingerprint, user id and, when
// it can't be used, why.
AnsiString GPGPublicKeyFingerprint(const AnsiString &keyId, StringList *matched = nullptr);
AnsiString GPGKeyUserID(const AnsiString &keyId);
AnsiString GPGShortKeyID(const AnsiString &record);
bool GPGListSecretKeysOfRing(const AnsiString &ringFile, StringList &keys);
// Imports a secret keyring file into the gpg home (once per session and file).
bool GPGImportSecretRing(QWidget *owner, const AnsiString &ringFile);

AnsiString KeyRecordType(const AnsiString &record);
AnsiString KeyRecordValidity(const AnsiString &record);
AnsiString KeyRecordKeyID(const AnsiString &record);
AnsiString KeyRecordUserID(const AnsiString &record);

// ---- the facade

class TGPG {
public:
    TGPG();
    explicit TGPG(QWidget *owner);

    bool Enabled() const;
    AnsiString SecRing() const;
    AnsiString PubRing() const;
    AnsiString DefaultKey() const;
    bool MaskVersion() const;

    bool CheckSetup();

    bool Sign(StringList &message, const AnsiString &signKey, const AnsiString &passphrase);
    bool Encrypt(StringList &message, const AnsiString &recipients);
    bool EncryptSign(StringList &message, const AnsiString &recipients,
        const AnsiString &passphrase, const AnsiString &signKey);
    bool EncryptConventional(StringList &message, const AnsiString &passphrase);

    bool ListSecretKeys(StringList &lines);
    bool ListSecretKeysFor(StringList &lines, const StringList &keyIds);
    bool ListSecretKeysForIds(StringList &lines, const AnsiString &keyIds);
    bool ListPublicKeys(StringList &lines);
    bool ListPublicKeysFor(StringList &lines, const StringList &keyIds);

    StringList ErrorLines;
    StringList StatusLines;

private:
    bool list(const AnsiString &key, const char *def, const AnsiString &ringPlaceholder,
        const AnsiString &ring, const StringList *ids, StringList &lines);
    bool homeHasSecretKeys();

    QWidget *m_owner;
    StringList m_settings;
};
