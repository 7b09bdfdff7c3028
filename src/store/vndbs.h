#pragma once

// The program's database: the whole file held as one memory image, a per-session random key
// inside it while the program runs, Secure Mode (the file encrypted with a passphrase between
// sessions), and the named sections through which every subsystem reaches its records.

#include "store/dbs.h"
#include "store/leftovers.h"

#include <atomic>
#include <functional>
#include <memory>

class QEvent;
class QObject;
class QTimer;
class QWidget;
class TVNDB;

// One durable write of an encrypted image. Run goes on a worker thread and touches nothing of
// the user interface, and lets go of the image's reading before it returns (the next write
// cannot begin its own before); Finish, back on the user-interface thread, says what failed.
class TSecureModeWrite {
public:
    virtual ~TSecureModeWrite() = default;
    virtual bool Run() = 0;
    virtual bool Finish() = 0;
    // After a failed Finish: what went wrong, in a line for the box that asks whether to try
    // again (empty when the write has nothing to add to what it showed).
    virtual AnsiString Problem() const { return {}; }
    // After a failed Finish: the new file took the old one's place, but its rename is not yet
    // known to be on disk. Run again then only makes the rename durable (nothing is encrypted
    // or written again), and Finish completes what the first one could not.
    virtual bool InPlace() const { return false; }
    // From the user-interface thread while Run goes on: a newer write makes this one useless.
    // Run stops as soon as it can (its gpg ended, what it wrote removed) and never replaces the
    // file from then on; Finish then shows nothing and fails. A write that had begun replacing
    // the file completes, and its Finish says so.
    void Abandon() { abandoned = true; }
    bool Abandoned() const { return abandoned; }
    // The flag a run on another thread watches (a gpg run stops at once when it is set).
    const std::atomic<bool> *AbandonFlag() const { return &abandoned; }

private:
    std::atomic<bool> abandoned { false };
};

// Secure Mode's work on the file and on the passphrase. The default (TGPGSecureModeCrypto) is
// always installed and runs the PGP layer's gpg operations on the database object; the store's
// tests put a stand-in in its place.
class TSecureModeCrypto {
public:
    virtual ~TSecureModeCrypto() = default;
    // Whether the file holds OpenPGP data (a missing file is plain).
    virtual bool IsOpenPGPFile(const AnsiString &fileName) = 0;
    // The passphrase prompt at open; false when the user cancelled.
    virtual bool AskPassphrase(QWidget *owner, AnsiString &passphrase) = 0;
    // Decrypts the database file into db->GetMemoryStream(); true on success.
    virtual bool DecryptDatabase(TVNDB *db, const AnsiString &passphrase) = 0;
    // After a failed DecryptDatabase: what is wrong when no passphrase can help (a damaged or
    // cut file, gpg that can't be run), for the user; empty when the passphrase was refused.
    virtual AnsiString LastDecryptProblem() const { return {}; }
    // After a failed DecryptDatabase whose passphrase was refused: the decrypter's own line
    // that says so, for the user; empty when it gave none.
    virtual AnsiString LastDecryptRefusal() const { return {}; }
    // Encrypts the memory image into the database file; true on success.
    virtual bool EncryptDatabase(TVNDB *db, const AnsiString &passphrase) = 0;
    // Encrypts the passphrase with the session key into the holder and wipes the text; the
    // holder keeps what it had when this fails.
    virtual bool StoreSecureModePassphrase(TVNDB *db, AnsiString &passphrase) = 0;
    // Decrypts the holder with the session key.
    virtual bool GetSecureModePassphrase(TVNDB *db, AnsiString &passphrase) = 0;
    // The Secure Mode command's dialogs: 1 = go on, 2 = cancelled, 3 = quit Secure Mode; and
    // setting, changing or quitting Secure Mode (true when something changed).
    virtual int AskPermission(TVNDB *, QWidget *) { return 2; }
    virtual bool ChangeSecureMode(TVNDB *, QWidget *) { return false; }
    // The durable write of db's image (the reading of it, begun when the image was whole: Run
    // may read it on the worker while db changes) into db's file, encrypted with the passphrase
    // db holds. None when it cannot start (said already). The default takes the passphrase out
    // here and encrypts db itself through EncryptDatabase in Finish.
    virtual std::unique_ptr<TSecureModeWrite> PrepareWrite(
        std::unique_ptr<TMemoryStream::Reading> image, TVNDB *db);
    // After PrepareWrite gave none: why, for the box that asks whether to try again; empty when
    // it said why itself and trying again cannot help (a database too large to encrypt). The
    // default's one reason: the passphrase could not be taken out of its holder.
    virtual AnsiString LastPrepareProblem() const;
};

// Stands in until the program installs the gpg operations, and wherever only plain databases
// are opened (the store's tests, its benchmark): every file is taken for plain, and nothing can
// be encrypted or decrypted.
class TNoSecureModeCrypto : public TSecureModeCrypto {
public:
    bool IsOpenPGPFile(const AnsiString &) override { return false; }
    bool AskPassphrase(QWidget *, AnsiString &) override { return false; }
    bool DecryptDatabase(TVNDB *, const AnsiString &) override { return false; }
    bool EncryptDatabase(TVNDB *, const AnsiString &) override { return false; }
    bool StoreSecureModePassphrase(TVNDB *, AnsiString &) override { return false; }
    bool GetSecureModePassphrase(TVNDB *, AnsiString &) override { return false; }
};

// Tests: called on the worker before each write of the image begins, so that a test can hold
// a write open for as long as it needs (none: no hold).
void SetImageWriteHoldForTest(std::function<void()> hold);

// The program installs the gpg operations at start-up as the default; until then Secure Mode
// files can be neither read nor written.
void SetDefaultSecureModeCrypto(TSecureModeCrypto *crypto);
// Installs a stand-in; none puts the default back.
void SetSecureModeCrypto(TSecureModeCrypto *crypto);
// Never none.
TSecureModeCrypto *SecureModeCrypto();

class TVNDB final : public TDB {
public:
    // An empty name makes a scratch database that lives only in memory.
    explicit TVNDB(const AnsiString &fileName);
    ~TVNDB() override;

    bool Open() override;
    bool Commit() override;
    bool Save(const AnsiString &fileName) override;

    TMemoryStream *GetMemoryStream() const;
    bool IsSecureMode() const { return bool(holder); }
    // The Secure Mode passphrase, encrypted with the session key; none outside Secure Mode.
    TMemoryStream *GetPassphraseStream() const { return holder.get(); }
    // A new, empty holder (wiping any old one): Secure Mode is on from now.
    TMemoryStream *CreatePassphraseHolder();
    // Wipes and drops the holder: Secure Mode is off from now.
    void DeletePassphraseHolder();
    // The holder moved out (Secure Mode is off from now) and back in (none: off), so that a
    // change the file could not take leaves Secure Mode as the file has it.
    std::unique_ptr<TMemoryStream> TakePassphraseHolder() { return std::move(holder); }
    void PutPassphraseHolder(std::unique_ptr<TMemoryStream> held) { holder = std::move(held); }

    // The session's random key lives beside the image, never in it, so that no write of the
    // image can carry it.
    bool CreateSessionKey();
    // Empty when the session has none (it ended).
    bool GetSessionKey(AnsiString &key);
    bool DeleteSessionKey();
    // The key from another database (this one's own is wiped): what was kept under it stays
    // readable when that database is replaced by this one.
    void TakeSessionKey(TVNDB &from);

    // Secure Mode with a new passphrase, kept under the session key (the logic under the Secure
    // Mode command): the image counts as modified, so Commit encrypts it. The passphrase is wiped.
    // False, with Secure Mode as it was, when the passphrase cannot be stored.
    bool SetSecureModePassphrase(AnsiString &passphrase);

    bool AskPassphrase(QWidget *owner, AnsiString &passphrase);
    int AskPermission(QWidget *owner);
    // Sets, changes or quits Secure Mode; the file takes its new form at once.
    bool ChangeSecureMode(QWidget *owner);

    // Writes the image to the file durably now (a commit point: the caller goes on once the
    // changes are on disk): plain through the atomic replacement, in Secure Mode encrypted with
    // the passphrase held for the session. A write running behind is waited for first. A worker
    // writes the image as it stood when the write began, and the windows keep painting while
    // it runs (user input is held until it is done, then delivered); a change made meanwhile
    // goes into the next write. A failure asks whether to try again; false while the changes
    // are not on disk. A damaged database, and a database without a file, are never written
    // (the first false, the second true).
    bool WriteNow(QWidget *owner = nullptr);
    // On, every change asks for a write a moment later (WriteSoon): changes in quick
    // succession share it. Only the program's own database writes behind. A write behind runs
    // on a worker while the user goes on: its end comes back as an event, which clears the
    // modified flag when nothing changed meanwhile, asks for the next write when something
    // did, and asks whether to try again when it failed.
    void SetWriteBehind(bool on);
    bool WritesBehind() const { return writeBehind; }
    // Asks for a write a moment later; at once (on the event loop's next turn) for changes
    // that already waited for the user to pause.
    void WriteSoon(bool atOnce = false);
    // A write asked for and not yet done.
    bool WritePending() const;
    // A write (behind or asked for) is running on its worker.
    bool WriteRunning() const { return bool(running); }
    // Waits for a running write without turning the event loop, and takes its end (before the
    // image is replaced or dropped).
    void AwaitWrite();
    // Writes the pending directories and zeroes what lies past the free list, so that the image
    // is whole and holds nothing of freed records; false (exceptionMessage says why) when not.
    bool MakeImageWhole();
    // The image made whole and read as it stands now, on any thread, while this one goes on
    // changing it; none when it could not be made whole or another reading runs
    // (exceptionMessage says why).
    std::unique_ptr<TMemoryStream::Reading> ReadImage();

protected:
    void Changed() override;
    bool Damaged(const AnsiString &path) override;

private:
    // Starts a write of the image as it stands on a worker; false when it cannot start (error
    // says why; empty when that was said already and trying again cannot help).
    // The open itself, with the passphrase typed for it (wiped by the caller).
    bool openWith(AnsiString &passphrase);
    bool startWrite(AnsiString &error);
    bool beginWrite(AnsiString &error);
    void scheduleWrite(bool atOnce);
    // What a write behind needs to be asked for: its timer, the receiver of its events and the
    // event that asks again when the timer cannot be had (throws std::bad_alloc).
    void writeBehindParts();
    void makeTimer();
    void retryWriteSoon();
    // The end of the running write, once its worker is done: true when its image is on disk.
    bool endWrite(AnsiString &error);
    // The write-behind's timer and the event that says its worker is done.
    void writeBehindNow();
    void behindEnded();
    // The box after a failed write: true when the user wants it tried again. A write behind
    // that fails for want of memory after the user declined to try again for it says nothing.
    bool askAgain(QWidget *owner, const AnsiString &error, bool behind = false);

    std::unique_ptr<TMemoryStream> holder;
    AnsiString sessionKey; // wiped when it goes
    std::unique_ptr<QTimer> soon;
    std::unique_ptr<QEvent> retryEvent;
    bool retryPosted = false;
    bool writeBehind = false;
    // How long the last write took (ms), plain and in Secure Mode; -1 before the first.
    qint64 lastWriteMs[2] = { -1, -1 };
    // The write whose worker is running: a write asked for meanwhile waits for it.
    std::shared_ptr<struct TImageWriteJob> running;
    // Receives the workers' ends on the user-interface thread.
    std::unique_ptr<QObject> ends;
    // The last write of the session waits without turning the event loop.
    bool finalWrite = false;
    // A write is under way (its worker, its boxes); a failed one asks whether to try again.
    bool writing = false;
    bool asking = false;
    // A new Secure Mode passphrase is being put into its holder: no write behind starts.
    bool storingPassphrase = false;
    // A write at once was asked for and no write has begun since.
    bool urgent = false;
    // The last write put its new file in place but could not make the rename durable: with
    // nothing changed since (the count of changes it took), the next write only syncs. A
    // Secure Mode write that did so is kept to do it (and what it had left to do after).
    bool syncOwed = false;
    quint64 syncOwedChanges = 0;
    std::unique_ptr<TSecureModeWrite> owedSecureWrite;
    // The user declined to try a write again that wanted more memory than there was; cleared
    // by the next write that succeeds.
    bool shortDeclined = false;
};

// The program's one database.
extern TVNDB *VNDB;

// Opens the program's database; none when it cannot be opened (the error has been shown). A
// missing file whose temporary or aside copy exists is first offered for recovery. When there is
// still no database file, the damaged file an earlier session kept beside it is named, and what
// still reads in it is offered for the new database (an encrypted one with its passphrase, the
// new database then in Secure Mode); the kept file is never changed.
TVNDB *OpenDatabase(const AnsiString &fileName);
// Tests: the window that shows how far bringing records from a damaged file has come shows from
// the first record and is updated at every record, handing itself to onTurn (which may stop
// it). None: as usual, once it takes longer than a moment.
void SetSalvageProgressForTest(std::function<void(QWidget *)> onTurn);
// When the database file is missing, empty or holds no database, and an interrupted replacement
// left its temporary or aside copy, asks whether to take that copy as the database file (a
// damaged file is kept under a name of its own). With no copy, a database image whose header or
// free list is damaged is kept under a name of its own as well (named in keptNow), for what still
// reads in it to be offered. False when the file is damaged and stays so: it must not be opened.
bool RecoverDatabaseFile(const AnsiString &fileName, AnsiString *keptNow = nullptr);
// Once the database file has opened whole with no copy offered in its place, and its settings
// can be read: what a write, a pack or an erasure cut short left beside it, under any name of the
// list (store/leftovers), goes. What may hold the database in the clear (a file that begins with
// the image's signature, or one that neither does nor reads as encrypted and is longer than a
// write cut off at its start: a copy the eraser had begun on) goes through the eraser, and so
// does an encrypted one when the settings ask for old encrypted files to be erased; the rest
// (encrypted, cut off at its start, the eraser's own renamed files, links) is removed. An
// unencrypted copy found beside an encrypted database is named in one box. A kept damaged file
// is never touched. The open itself removes what holds nothing in the clear.
void EraseLeftovers(TVNDB *db);

enum class ReplaceResult { Failed, Replaced, NotErased, StillLinked };
// Puts newFile in dbFile's place in one rename, so the database file is never missing or
// half-written. With eraseOld the old contents are erased afterwards through the aside name: a
// second link to the old file, or the old file itself moved aside where links are not possible.
// Failed (error set: the old file in place, or the rename not made durable, the old contents
// then kept under the aside name, and inPlace, when given, set) or Replaced; NotErased when the
// old contents could not be erased; StillLinked when the old file had another name of its own (a
// hard link the user made), which keeps the old contents: error then says how to find it. erase
// overrides the eraser (EraseFile).
ReplaceResult ReplaceDatabaseFile(const AnsiString &newFile, const AnsiString &dbFile,
    bool eraseOld, AnsiString &error,
    const std::function<bool(const AnsiString &)> &erase = {}, bool *inPlace = nullptr);
// The rest of a replacement whose rename is made: the rename made durable (Failed with inPlace
// set while it is not), then the old contents erased as above. What a replacement whose sync
// failed tries again.
ReplaceResult CompleteDatabaseReplacement(const AnsiString &dbFile, bool eraseOld,
    AnsiString &error, const std::function<bool(const AnsiString &)> &erase = {},
    bool *inPlace = nullptr);
bool CloseDatabase(TVNDB *db);

void Base64Encode(const unsigned char *bytes, int length, AnsiString &out);
// The strong random source for the session key.
bool SessionRandomBytes(unsigned char *buffer, int length);
// Sets OpenSSL and its random generator up, once for the whole run: the program calls it when
// it starts, before any database opens, and ends when it is false (for want of memory, say).
// Later calls give the first one's result.
bool StartSessionRandom();
// Whether the start-up's set-up succeeded (a program that never called StartSessionRandom sets
// up here); nothing may ask the generator for bytes when it is false.
bool SessionRandomReady();

// Record names typed by the user. Every record name refuses the separator bytes 0xFF, 0x87 and
// 0xAD and control characters; names that also become settings-file keys or profile lines
// (mailboxes, profiles) refuse "=", "[", "]", ":" and leading or trailing blanks.
bool IsValidRecordName(const AnsiString &name, bool keyName);

// Settings groups of the record "settings".
bool GetSettingGroup(TVNDB *db, const AnsiString &group, StringList &items);
bool SetSettingGroup(TVNDB *db, const AnsiString &group, const StringList &items);
bool GetSettingBool(TVNDB *db, const AnsiString &group, const AnsiString &key, bool def);
int GetSettingInt(TVNDB *db, const AnsiString &group, const AnsiString &key, int def);

bool ReadBarred(TVNDB *db, const AnsiString &list, StringList &lines);
bool WriteBarred(TVNDB *db, const AnsiString &list, const StringList &lines);

bool ListTemplates(TVNDB *db, StringList &names);
bool ReadTemplate(TVNDB *db, const AnsiString &name, StringList &lines);
bool WriteTemplate(TVNDB *db, const AnsiString &name, const StringList &lines);
bool TemplateExists(TVNDB *db, const AnsiString &name);
bool DeleteTemplate(TVNDB *db, const AnsiString &name);
bool RenameTemplate(TVNDB *db, const AnsiString &oldName, const AnsiString &newName);

bool ListDrafts(TVNDB *db, StringList &names);
bool ReadDraft(TVNDB *db, const AnsiString &name, StringList &lines);
bool WriteDraft(TVNDB *db, const AnsiString &name, const StringList &lines);
bool DraftExists(TVNDB *db, const AnsiString &name);
bool DeleteDraft(TVNDB *db, const AnsiString &name);
bool RenameDraft(TVNDB *db, const AnsiString &oldName, const AnsiString &newName);

bool ListContacts(TVNDB *db, StringList &names);
bool ReadContact(TVNDB *db, const AnsiString &address, StringList &lines);
bool WriteContact(TVNDB *db, const AnsiString &address, const StringList &lines);
bool DeleteContact(TVNDB *db, const AnsiString &address);

bool SetNymServer(TVNDB *db, const AnsiString &name, const AnsiString &value);
AnsiString GetNymServer(TVNDB *db, const AnsiString &name);
bool SetNymAccount(TVNDB *db, const AnsiString &text);

bool ReadDefaultMessage(TVNDB *db, StringList &lines);
bool WriteDefaultMessage(TVNDB *db, const StringList &lines);
bool WriteDefaultArticle(TVNDB *db, const StringList &lines);

// Queues "messages", "problems" and "original".
bool ListQueue(TVNDB *db, const AnsiString &queue, StringList &names);
int CountQueue(TVNDB *db, const AnsiString &queue);
bool WriteQueuedMessage(
    TVNDB *db, const AnsiString &queue, const AnsiString &key, const StringList &lines);
bool QueueMessageWithOriginal(
    TVNDB *db, const AnsiString &key, const StringList &message, const StringList &original);
bool TakeQueuedMessage(
    TVNDB *db, const AnsiString &queue, const AnsiString &key, StringList &lines);
bool DeleteQueuedMessage(TVNDB *db, const AnsiString &queue, const AnsiString &key);
bool FileOriginalMessage(
    TVNDB *db, const AnsiString &queue, const AnsiString &key, const AnsiString &mailbox);

// Recovery copies: the unsaved text of each open compose window, one record per window, kept
// until the user queues, sends, saves or discards it; what is left at a start is offered back.
bool ListRecoveryCopies(TVNDB *db, StringList &keys);
bool ReadRecoveryCopy(TVNDB *db, const AnsiString &key, StringList &lines);
bool WriteRecoveryCopy(TVNDB *db, const AnsiString &key, const StringList &lines);
// The same record as the lines would make, given as its text (each line ended by CR LF).
bool WriteRecoveryCopyText(TVNDB *db, const AnsiString &key, const AnsiString &record);
bool RecoveryCopyExists(TVNDB *db, const AnsiString &key);
bool DeleteRecoveryCopy(TVNDB *db, const AnsiString &key);

bool ListMailboxes(TVNDB *db, StringList &names);
bool ListMailbox(TVNDB *db, const AnsiString &mailbox, StringList &names);
bool ReadMailboxMessage(
    TVNDB *db, const AnsiString &mailbox, const AnsiString &key, StringList &lines);
bool WriteMailboxMessage(
    TVNDB *db, const AnsiString &mailbox, const AnsiString &key, const StringList &lines);
bool MoveMailboxMessage(
    TVNDB *db, const AnsiString &fromMailbox, const AnsiString &key, const AnsiString &toMailbox);
bool DeleteMailboxMessage(TVNDB *db, const AnsiString &mailbox, const AnsiString &key);
bool RenameMailbox(TVNDB *db, const AnsiString &oldName, const AnsiString &newName);
bool DeleteMailbox(TVNDB *db, const AnsiString &mailbox);

bool ReadLog(TVNDB *db, const AnsiString &log, StringList &lines);
bool WriteLog(TVNDB *db, const AnsiString &log, const StringList &lines);

bool ReadSmtpHosts(TVNDB *db, StringList &lines);
bool WriteSmtpHosts(TVNDB *db, const StringList &lines);
bool GetSmtpHostConfig(TVNDB *db, const AnsiString &name, StringList &items);
bool SetSmtpHostConfig(TVNDB *db, const AnsiString &name, const StringList &items);
bool SmtpHostExists(TVNDB *db, const AnsiString &name);

bool ReadProxies(TVNDB *db, StringList &lines);
bool WriteProxies(TVNDB *db, const StringList &lines);
bool GetProxyConfig(TVNDB *db, const AnsiString &name, StringList &items);
bool SetProxyConfig(TVNDB *db, const AnsiString &name, const StringList &items);
bool ProxyExists(TVNDB *db, const AnsiString &name);
bool ListProxiesByProtocol(
    TVNDB *db, StringList *http, StringList *smtp, StringList *nntp, StringList *pop3);

// ORs bits into the flag characters (the 16th and 17th) of an index key.
void SetMessageFlag(AnsiString &key, quint16 bits);
