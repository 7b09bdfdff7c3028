#include "vndbs.h"

#include "platform/text/atomicfile.h"
#include "platform/ui/messagebox.h"
#include "shell/eraser.h"
#include "shell/utility.h"

#include "platform/ui/delay.h"
#include "platform/ui/keyroute.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProgressDialog>
#include <QScopedValueRollback>
#include <QTimer>

#include <system_error>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TVNDB *VNDB = nullptr;

namespace {

// The default Secure Mode write: the stand-in's own encryption of the database, on the
// user-interface thread.
class TEncryptDatabaseWrite : public TSecureModeWrite {
public:
    TEncryptDatabaseWrite(TSecureModeCrypto *crypto, TVNDB *db, AnsiString &passphrase)
        : crypto(crypto)
        , db(db)
        , passphrase(passphrase.constData(), passphrase.size())
    {
    }
    ~TEncryptDatabaseWrite() override
    {
        passphrase.fill('\0');
        passphrase.clear();
    }
    bool Run() override { return true; }
    // An abandoned write never reaches the file.
    bool Finish() override { return !Abandoned() && crypto->EncryptDatabase(db, passphrase); }

private:
    TSecureModeCrypto *crypto;
    TVNDB *db;
    AnsiString passphrase;
};

TNoSecureModeCrypto g_noCrypto;
TSecureModeCrypto *g_defaultCrypto = &g_noCrypto;
TSecureModeCrypto *g_crypto = &g_noCrypto;

const char kSep = DB_SEPARATOR;

AnsiString path2(const char *a, const AnsiString &b)
{
    return AnsiString(a) + kSep + b;
}

AnsiString path3(const char *a, const AnsiString &b, const AnsiString &c)
{
    return AnsiString(a) + kSep + b + kSep + c;
}

void wipeText(AnsiString &s)
{
    if (!s.isEmpty()) {
        s.detach();
        volatile char *p = s.data();
        for (qsizetype i = 0; i < s.size(); ++i)
            p[i] = 0;
    }
    s.clear();
}

bool fileExists(const AnsiString &name)
{
    struct stat st;
    return !name.isEmpty() && ::stat(name.constData(), &st) == 0;
}

// A file of its own under the name: a link or a directory there is nothing this program left.
bool isPlainFileAt(const AnsiString &name)
{
    struct stat st;
    return ::lstat(name.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// A copy of the database in the clear: the file begins with the image's signature. Anything
// else beside an encrypted database (a write cut off before its first packet was whole, say)
// holds none of the user's data in the clear.
bool holdsPlainImage(const AnsiString &name)
{
    return CheckDatabaseFile(name) != DatabaseFileState::NoImage;
}

// A caller's name that is empty or holds the separator names no record of its section: an
// empty component ends a path, so "queues" 0xFF "messages" 0xFF "" would name the whole queue,
// and "mailboxes" 0xFF "" 0xFF key all mailboxes. Reads and deletes of such a name act as on a
// missing record; writes and moves are refused with the store's box.
bool isName(const AnsiString &name)
{
    return !name.isEmpty() && !name.contains(kSep);
}

bool refusePath(TVNDB *db)
{
    if (TDBmanager *m = db->GetManager())
        m->errorCode = DBE_BADPATH;
    db->ReportError(DBE_BADPATH);
    return false;
}

// A want of memory before the store was reached (the record's path or a list could not be
// made): nothing was read or changed. The call fails with the store's error for it, and the
// user hears of it once, in words that take no more memory than the box itself.
bool shortOfMemoryForCall(TVNDB *db)
{
    if (TDBmanager *m = db ? db->GetManager() : nullptr)
        m->errorCode = DBE_NOMEMORY;
    try {
        ShowMessageDlg(nullptr,
            "There isn't enough memory to do this!   \nClose what you don't need (a window, "
            "another program) and try again.   ",
            mtError, mbOK);
    } catch (const std::bad_alloc &) {
    }
    return false;
}

template <typename Call>
bool withMemory(TVNDB *db, Call &&call)
{
    try {
        return call();
    } catch (const std::bad_alloc &) {
        return shortOfMemoryForCall(db);
    }
}

// What a read of a missing record gives.
bool readNothing(StringList &lines)
{
    lines.Clear();
    return true;
}

bool refuseName()
{
    ShowMessageDlg(nullptr,
        "Sorry, I can't use that name! It holds a character that names can't have.   ", mtError,
        mbOK);
    return false;
}

// Read-modify-write of one name=value line of a record; nothing is written when the read failed.
bool setLine(TVNDB *db, const AnsiString &path, const AnsiString &name, const AnsiString &value)
{
    StringList lines;
    if (!db->ReadStrings(path, lines))
        return false;
    lines.SetValue(name, value);
    return db->WriteStrings(path, lines);
}

bool getLine(TVNDB *db, const AnsiString &path, const AnsiString &name, StringList &items)
{
    StringList lines;
    const bool ok = db->ReadStrings(path, lines);
    items.SetCommaText(lines.Values(name));
    return ok;
}

// A change reaches the disk this long after it is made: changes in quick succession share one
// write, which starts so much earlier as the last write took (with a quarter more and a margin
// for the timer), but never sooner than the shortest delay. Before the first write in Secure
// Mode, gpg's start is what it is expected to take.
constexpr int kWriteBehindMs = 500;
constexpr int kWriteBehindMarginMs = 50;
constexpr int kShortestWriteBehindMs = 100;
constexpr int kFirstSecureWriteMs = 300;

// An event made beforehand, on the user-interface thread, that runs its call there once it is
// posted: posting what exists already takes (next to) no memory, so a worker's end and the
// retry of a write behind whose timer could not be had are never lost for want of it.
class TCallEvent : public QEvent {
public:
    static constexpr QEvent::Type kCall = QEvent::Type(QEvent::User + 0x56);
    explicit TCallEvent(std::function<void()> call)
        : QEvent(kCall)
        , call(std::move(call))
    {
    }
    std::function<void()> call;
};

// The receiver of those events.
class TWriteEnds : public QObject {
protected:
    bool event(QEvent *e) override
    {
        if (e->type() != TCallEvent::kCall)
            return QObject::event(e);
        static_cast<TCallEvent *>(e)->call();
        return true;
    }
};

std::function<void()> g_writeHold;

// How a write that ran out of memory says so: the system's own words, which a box about a
// failed write names ("Cannot allocate memory"), held without taking any.
AnsiString wantOfMemoryText()
{
    static const char *const text = std::strerror(ENOMEM);
    return AnsiString::fromRawData(text, qsizetype(std::strlen(text)));
}

} // namespace

void SetImageWriteHoldForTest(std::function<void()> hold)
{
    g_writeHold = std::move(hold);
}

// One write of the image on a worker thread. The user-interface thread either waits for it (a
// commit point) or goes on and hears of its end through `ended` (a write behind).
struct TImageWriteJob {
    // On the worker; error says why it failed.
    std::function<bool(AnsiString &error)> work;
    // On the worker once the job is done (it must not touch the database).
    std::function<void()> ended;
    // A Secure Mode write: Finish runs on the user-interface thread at the end.
    std::unique_ptr<TSecureModeWrite> secure;
    bool secureMode = false;
    quint64 changesBefore = 0;
    QElapsedTimer clock;
    // Set by a commit point whose own write makes this one useless: the work stops without
    // replacing the file (a write already replacing it completes).
    std::atomic<bool> abandoned { false };

    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    // The work threw: its own account of the failure is all there is.
    bool threw = false;
    AnsiString error;
    // The new file took the old one's place, but its rename is not yet known to be on disk.
    bool inPlace = false;

    void Start()
    {
        try {
            thread = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // No thread to be had: the write runs here, as the reading of a file does.
            run();
        } catch (const std::bad_alloc &) {
            run();
        }
    }
    void Abandon()
    {
        abandoned = true;
        if (secure)
            secure->Abandon();
    }
    bool Done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return done;
    }
    // With pump the windows keep painting and timers run while user input is held; without,
    // the thread simply waits (the last write of a session, a database going away).
    void Wait(bool pump)
    {
        const auto doneSoon = [this] {
            std::unique_lock<std::mutex> lock(mutex);
            return cv.wait_for(lock, std::chrono::milliseconds(10), [this] { return done; });
        };
        if (pump && QCoreApplication::instance() && !Done())
            WaitHoldingInput(doneSoon);
        else
            while (!doneSoon()) { }
        if (thread.joinable())
            thread.join();
    }
    ~TImageWriteJob()
    {
        if (thread.joinable())
            thread.join();
    }

private:
    void run()
    {
        bool result = false;
        bool failed = false;
        AnsiString why;
        // Nothing thrown here may leave the worker: the write fails and the old file stays.
        // The texts of a failure are the program's own constants: naming it takes no memory.
        try {
            if (const std::function<void()> hold = g_writeHold)
                hold();
            result = work(why);
        } catch (const std::bad_alloc &) {
            why = wantOfMemoryText();
            failed = true;
        } catch (const std::exception &e) {
            failed = true;
            try {
                why = e.what();
            } catch (const std::bad_alloc &) {
                why = wantOfMemoryText();
            }
        } catch (...) {
            why = AnsiString::fromRawData(kBrokeOff, sizeof kBrokeOff - 1);
            failed = true;
        }
        // What the work holds (the image's reading) goes now: a write asked for while this
        // one is waited for begins its own reading as soon as this one is done.
        work = nullptr;
        std::function<void()> tell = std::move(ended);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ok = result && !failed;
            threw = failed;
            error = why;
            done = true;
        }
        cv.notify_all();
        // The end is posted to the user-interface thread, which takes memory. When there is
        // none, the write's end is taken by the next write asked for, which waits for it.
        try {
            if (tell)
                tell();
        } catch (const std::bad_alloc &) {
        }
    }
    static constexpr char kBrokeOff[] = "the write broke off";
};

std::unique_ptr<TSecureModeWrite> TSecureModeCrypto::PrepareWrite(
    std::unique_ptr<TMemoryStream::Reading>, TVNDB *db)
{
    AnsiString passphrase;
    if (!GetSecureModePassphrase(db, passphrase)) {
        wipeText(passphrase);
        return nullptr;
    }
    auto write = std::make_unique<TEncryptDatabaseWrite>(this, db, passphrase);
    wipeText(passphrase);
    return write;
}

AnsiString TSecureModeCrypto::LastPrepareProblem() const
{
    return "I couldn't take the passphrase out of its keeping";
}

void SetDefaultSecureModeCrypto(TSecureModeCrypto *crypto)
{
    const bool usingDefault = g_crypto == g_defaultCrypto;
    g_defaultCrypto = crypto ? crypto : &g_noCrypto;
    if (usingDefault)
        g_crypto = g_defaultCrypto;
}

void SetSecureModeCrypto(TSecureModeCrypto *crypto)
{
    g_crypto = crypto ? crypto : g_defaultCrypto;
}

TSecureModeCrypto *SecureModeCrypto()
{
    return g_crypto;
}

bool StartSessionRandom()
{
    // OpenSSL sets itself up at its first use, and a set-up that failed (for want of memory)
    // leaves locks it never made for later calls to take: it is set up once, here, when the
    // program starts, and never again. A first draw on this thread makes the generator that
    // the open's session key comes from.
    static const bool ready = [] {
        if (OPENSSL_init_crypto(0, nullptr) != 1 || RAND_status() != 1)
            return false;
        unsigned char first[16];
        const bool drawn = RAND_bytes(first, sizeof first) == 1;
        explicit_bzero(first, sizeof first);
        return drawn;
    }();
    return ready;
}

bool SessionRandomReady()
{
    return StartSessionRandom();
}

bool SessionRandomBytes(unsigned char *buffer, int length)
{
    return SessionRandomReady() && RAND_bytes(buffer, length) == 1;
}

void Base64Encode(const unsigned char *bytes, int length, AnsiString &out)
{
    static const char alphabet[]
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.clear();
    out.reserve((length + 2) / 3 * 4);
    int i = 0;
    for (; i + 2 < length; i += 3) {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        out += alphabet[b0 >> 2];
        out += alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out += alphabet[((b1 & 15) << 2) | (b2 >> 6)];
        out += alphabet[b2 & 63];
    }
    if (length - i == 1) {
        const unsigned b0 = bytes[i];
        out += alphabet[b0 >> 2];
        out += alphabet[(b0 & 3) << 4];
        out += "==";
    } else if (length - i == 2) {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1];
        out += alphabet[b0 >> 2];
        out += alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out += alphabet[(b1 & 15) << 2];
        out += '=';
    }
}

bool IsValidRecordName(const AnsiString &name, bool keyName)
{
    if (name.isEmpty())
        return false;
    for (char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == 0xFF || c == 0x87 || c == 0xAD)
            return false;
        if (keyName && (c == '=' || c == '[' || c == ']' || c == ':'))
            return false;
    }
    if (keyName && (name.front() == ' ' || name.back() == ' '))
        return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// TVNDB

TVNDB::TVNDB(const AnsiString &fileName)
    : TDB(fileName, true, NoOpen {})
{
    TVNDB::Open();
}

TVNDB::~TVNDB()
{
    // No write may start from here on: a box shown while the last one ends turns the event
    // loop, and a write begun then would post its end to a receiver that is gone.
    SetWriteBehind(false);
    soon.reset();
    AwaitWrite();
    ends.reset();
    // A Secure Mode image is only ever written encrypted: an image whose encryption failed
    // stays unwritten rather than reaching the disk in clear.
    const bool secure = IsSecureMode();
    DeletePassphraseHolder();
    DeleteSessionKey();
    if (modified && !secure)
        TVNDB::Save(fileName);
    modified = false;
}

TMemoryStream *TVNDB::GetMemoryStream() const
{
    return static_cast<TMemoryStream *>(GetStream());
}

TMemoryStream *TVNDB::CreatePassphraseHolder()
{
    DeletePassphraseHolder();
    holder = std::make_unique<TMemoryStream>();
    return holder.get();
}

void TVNDB::DeletePassphraseHolder()
{
    holder.reset(); // the stream wipes its bytes
}

bool TVNDB::SetSecureModePassphrase(AnsiString &passphrase)
{
    if (passphrase.isEmpty() || !levels[0]) {
        wipeText(passphrase);
        return false;
    }
    const bool wasSecure = IsSecureMode();
    bool stored;
    {
        // The holder is empty or half made until the store is done, and the store's wait turns
        // the event loop: a write behind due meanwhile waits for it (a write would find nothing
        // to encrypt with), and then carries the pending changes with the new passphrase.
        const QScopedValueRollback<bool> inStore(storingPassphrase, true);
        if (!wasSecure)
            CreatePassphraseHolder();
        stored = g_crypto->StoreSecureModePassphrase(this, passphrase);
    }
    if (!stored) {
        wipeText(passphrase);
        // A holder that never got a passphrase would leave nothing to encrypt with at Commit.
        if (!wasSecure)
            DeletePassphraseHolder();
        // The changes held back meanwhile are still to be written (under the holder the caller
        // puts back, once the event loop turns again).
        if (modified && writeBehind)
            WriteSoon();
        return false;
    }
    // A change like any other: a write running now (plain, or under the old passphrase) does
    // not carry it, and its end must not take it for written.
    SetModified(true);
    return true;
}

bool TVNDB::AskPassphrase(QWidget *owner, AnsiString &passphrase)
{
    return g_crypto->AskPassphrase(owner, passphrase);
}

int TVNDB::AskPermission(QWidget *owner)
{
    return g_crypto->AskPermission(this, owner);
}

bool TVNDB::ChangeSecureMode(QWidget *owner)
{
    return g_crypto->ChangeSecureMode(this, owner);
}

bool TVNDB::Open()
{
    // The passphrase typed at the open is wiped however the open ends.
    AnsiString passphrase;
    const struct Wipe {
        AnsiString &text;
        ~Wipe() { wipeText(text); }
    } wipe { passphrase };
    try {
        return openWith(passphrase);
    } catch (const std::bad_alloc &) {
        // The file is only read here: it stays as it is, and this session does not start.
        holder.reset();
        stream.reset();
        modified = false;
        errorCode = DBE_NOMEMORY;
        try {
            ShowMessageDlg(nullptr,
                "I can't open the database " + fileName
                    + ":  \nthere isn't enough memory to read it.\nI've left the file as it is "
                      "and will close now.   ",
                mtError, mbOK);
        } catch (const std::bad_alloc &) {
        }
        return false;
    }
}

bool TVNDB::openWith(AnsiString &passphrase)
{
    holder.reset();
    bool secure = false;
    // The session key comes from OpenSSL's random generator: one that cannot be set up is
    // found before the user is asked anything.
    if (!SessionRandomReady()) {
        errorCode = DBE_CANCELLED;
        ShowMessageDlg(nullptr,
            "I can't open the database " + fileName
                + ":  \nthe random generator for this session's key could not be set up (there "
                  "may not be enough memory).\nI've left the file as it is and will close now.   ",
            mtError, mbOK);
        return false;
    }
    if (!fileName.isEmpty() && fileExists(fileName) && g_crypto->IsOpenPGPFile(fileName)) {
        AnsiString problem, refusal;
        constexpr int tries = 3;
        // The prompts and the boxes between them are one step: a key typed after a box ends
        // waits for the next prompt. Each stands above the window the user sees (none before
        // the first prompt; the compose window that opens as a prompt takes the passphrase).
        KeyboardStep step;
        for (int attempt = 0; attempt < tries && !secure && problem.isEmpty(); ++attempt) {
            if (!AskPassphrase(BoxOwner(), passphrase)) {
                errorCode = DBE_CANCELLED;
                return false;
            }
            stream = std::make_unique<TMemoryStream>();
            if (g_crypto->DecryptDatabase(this, passphrase))
                secure = true;
            else {
                wipeText(passphrase);
                problem = g_crypto->LastDecryptProblem();
                refusal = g_crypto->LastDecryptRefusal();
                // A refused passphrase is said in words, with the tries left; the decrypter's
                // own line stays under it.
                const int left = tries - 1 - attempt;
                if (problem.isEmpty() && left > 0)
                    ShowMessageDlg(BoxOwner(),
                        "Wrong passphrase! You have " + AnsiString::number(left)
                            + (left == 1 ? " try" : " tries") + " left.   "
                            + (refusal.isEmpty() ? AnsiString() : "\n\n" + refusal),
                        mtError, mbOK);
            }
        }
        if (!secure) {
            // The program ends here: the user learns why, and that the file is as it was.
            ShowMessageDlg(BoxOwner(),
                (problem.isEmpty()
                        ? "I can't open the encrypted database " + fileName
                            + ":  \nthe passphrase was refused three times. (A file damaged "
                              "where the passphrase is checked is refused the same way.)"
                            + (refusal.isEmpty() ? AnsiString() : "\n" + refusal)
                        : "I can't open the encrypted database " + fileName + ":  \n" + problem)
                    + "\nI've left the file as it is and will close now.   ",
                mtError, mbOK);
            errorCode = DBE_CANCELLED;
            stream.reset();
            return false;
        }
    }
    if (!TDB::Open())
        return false;
    if (errorCode == 0) {
        // A key an older session left in the image is no use to this one: it goes, and the
        // image counts as changed until a write has taken it out of the file too.
        const AnsiString oldKey = path2("session", "key");
        if (Exists(oldKey))
            Delete(oldKey);
        if (!CreateSessionKey()) {
            // Nothing of this open reaches the file.
            modified = false;
            errorCode = DBE_CANCELLED;
            ShowMessageDlg(nullptr,
                "I can't open the database " + fileName
                    + ":  \nthe random generator gave no key for this session (there may not be "
                      "enough memory).\nI've left the file as it is and will close now.   ",
                mtError, mbOK);
            return false;
        }
    }
    if (secure && errorCode == 0) {
        CreatePassphraseHolder();
        // Without the passphrase in its holder no write of this session could be encrypted:
        // the session does not start (gpg's own box has said why).
        if (!g_crypto->StoreSecureModePassphrase(this, passphrase)) {
            holder.reset();
            modified = false;
            errorCode = DBE_CANCELLED;
            ShowMessageDlg(nullptr,
                "I can't open the encrypted database " + fileName
                    + ":  \nI couldn't keep its passphrase for this session.\nI've left the file "
                      "as it is and will close now.   ",
                mtError, mbOK);
            return false;
        }
    }
    return true;
}

bool TVNDB::CreateSessionKey()
{
    DeleteSessionKey();
    unsigned char bytes[32];
    if (!SessionRandomBytes(bytes, sizeof bytes)) {
        std::memset(bytes, 0, sizeof bytes);
        return false;
    }
    Base64Encode(bytes, sizeof bytes, sessionKey);
    explicit_bzero(bytes, sizeof bytes);
    return true;
}

bool TVNDB::GetSessionKey(AnsiString &key)
{
    key = AnsiString(sessionKey.constData(), sessionKey.size());
    return true;
}

bool TVNDB::DeleteSessionKey()
{
    wipeText(sessionKey);
    return true;
}

void TVNDB::TakeSessionKey(TVNDB &from)
{
    wipeText(sessionKey);
    sessionKey = std::move(from.sessionKey);
    from.sessionKey = AnsiString();
}

bool TVNDB::Commit()
{
    // The last write of the session runs to its end whatever state the event loop is in (a
    // quit already asked for ends every nested loop at once): it waits without one. A plain
    // image is written here, while the user can still be told of a failure and try again.
    finalWrite = true;
    WriteNow(nullptr);
    finalWrite = false;
    DeleteSessionKey();
    return !modified;
}

bool TVNDB::Save(const AnsiString &name)
{
    AnsiString target = name.isEmpty() ? fileName : name;
    if (target.isEmpty())
        return true; // a scratch database is never written
    if (IsSecureMode()) {
        exceptionMessage = "Secure Mode is on: the database is written only encrypted.";
        return false;
    }
    // Written as it stands from this thread (nothing changes it meanwhile), never over a
    // damaged file.
    return TDB::Save(name);
}

bool TVNDB::MakeImageWhole()
{
    return levels[0] && finishImage();
}

std::unique_ptr<TMemoryStream::Reading> TVNDB::ReadImage()
{
    if (!MakeImageWhole())
        return nullptr;
    std::unique_ptr<TMemoryStream::Reading> image = GetMemoryStream()->BeginReading();
    if (!image)
        exceptionMessage = "another write of the database is still running";
    return image;
}

bool TVNDB::startWrite(AnsiString &error)
{
    // A want of memory while the write is set up leaves no write running, and the image and
    // the changes as they were: it fails as a write does, naming memory.
    try {
        return beginWrite(error);
    } catch (const std::bad_alloc &) {
        error = wantOfMemoryText();
        return false;
    }
}

bool TVNDB::beginWrite(AnsiString &error)
{
    // The worker writes the image itself: what changes meanwhile is kept as it was for it
    // first, and reaches the file with the next write.
    std::unique_ptr<TMemoryStream::Reading> image = ReadImage();
    if (!image) {
        error = exceptionMessage.isEmpty() ? AnsiString("the database could not be read")
                                           : exceptionMessage;
        return false;
    }
    auto job = std::make_shared<TImageWriteJob>();
    job->changesBefore = changeCount;
    job->secureMode = IsSecureMode();
    const bool onlySync = syncOwed && changeCount == syncOwedChanges;
    if (job->secureMode) {
        if (onlySync && owedSecureWrite) {
            // The last write's new file is in place and holds every change: that write runs
            // again, and only makes its rename durable.
            image.reset();
            job->secure = std::move(owedSecureWrite);
        } else {
            owedSecureWrite.reset();
            job->secure = g_crypto->PrepareWrite(std::move(image), this);
        }
        if (!job->secure) {
            // Empty when the refusal said why itself and trying again cannot help.
            error = g_crypto->LastPrepareProblem();
            return false;
        }
        job->work = [write = job->secure.get()](AnsiString &) { return write->Run(); };
    } else if (onlySync && !owedSecureWrite) {
        // The last write's new file is in place and holds every change: only its rename is
        // still to be made durable. The file is not written again.
        image.reset();
        job->work = [target = fileName, inPlace = &job->inPlace](AnsiString &why) {
            const AnsiString real = WriteTargetOf(target, &why);
            *inPlace = !real.isEmpty() && !SyncDirectoryOf(real, &why);
            return !real.isEmpty() && !*inPlace;
        };
    } else {
        // An abandoned write stops at its next piece: the replacement then fails and drops its
        // temporary, and the file stays as it was.
        job->work = [reading = std::shared_ptr<TMemoryStream::Reading>(std::move(image)),
                        target = fileName, stop = &job->abandoned,
                        inPlace = &job->inPlace](AnsiString &why) {
            return WriteFileAtomic(
                target,
                [&reading, stop](char *buffer, qint64 room) {
                    return stop->load() ? qint64(-1) : reading->Read(buffer, room);
                },
                &why, inPlace);
        };
    }
    if (QCoreApplication::instance()) {
        if (!ends)
            ends = std::make_unique<TWriteEnds>();
        // The receiver outlives the worker: the database joins it before it lets go of ends.
        QObject *to = ends.get();
        const std::weak_ptr<TImageWriteJob> which = job;
        // Made here, where a want of memory fails the write's start; the worker only posts it.
        auto end = std::make_shared<std::unique_ptr<QEvent>>(
            std::make_unique<TCallEvent>([this, which] {
                // A commit point that waited for it has taken its end already. One that waits
                // for it still (its wait turns the event loop, which may bring this end first)
                // takes the end itself once its wait is over: the failure is asked about once,
                // by the commit point, and its No is the last word. Should the box about a
                // failure want memory there is not, the write is tried again soon.
                try {
                    if (const auto j = which.lock(); j && j == running && !writing)
                        behindEnded();
                } catch (const std::bad_alloc &) {
                    if (modified && writeBehind)
                        WriteSoon();
                }
            }));
        job->ended = [to, end] {
            if (*end)
                QCoreApplication::postEvent(to, end->release());
        };
    }
    job->clock.start();
    // This write takes every change made so far: a pause's request for one is served.
    urgent = false;
    running = job;
    job->Start();
    return true;
}

bool TVNDB::endWrite(AnsiString &error)
{
    const std::shared_ptr<TImageWriteJob> job = std::move(running);
    running.reset();
    job->Wait(false);
    bool ok = job->ok;
    error = job->error;
    if (job->secure && !job->threw) {
        try {
            ok = job->secure->Finish() && ok;
            if (!ok)
                error = job->secure->Problem();
        } catch (const std::bad_alloc &) {
            // The replacement is all or nothing: the file is the old one or the new one whole,
            // and the changes stay pending for the next write either way.
            ok = false;
            error = wantOfMemoryText();
        }
    }
    // A new file in place whose rename the disk did not confirm: the write is not done, and
    // the next try (with nothing changed since) only makes that rename durable.
    const bool inPlace = job->secureMode ? !ok && job->secure && job->secure->InPlace()
                                         : job->inPlace;
    if (!ok && inPlace) {
        syncOwed = true;
        syncOwedChanges = job->changesBefore;
        if (job->secureMode)
            owedSecureWrite = std::move(job->secure);
        try {
            error = "the new database file is in place, but not yet known to be on disk: " + error;
        } catch (const std::bad_alloc &) {
        }
    } else if (ok) {
        syncOwed = false;
        owedSecureWrite.reset();
    }
    // An abandoned write that stopped short left the file as it was and marks nothing written:
    // the write that made it useless carries its changes.
    if (!ok && job->abandoned)
        error.clear();
    if (!ok)
        return false;
    lastWriteMs[job->secureMode] = job->clock.elapsed();
    shortDeclined = false;
    if (changeCount == job->changesBefore)
        modified = false;
    return true;
}

void TVNDB::AwaitWrite()
{
    // endWrite waits for the worker itself. Its boxes (a failed Secure Mode write says why)
    // turn the event loop: no write behind starts meanwhile, and one a commit point started
    // from an event handled there is waited for too, so none runs when this returns.
    const QScopedValueRollback<bool> inWrite(writing, true);
    while (running) {
        AnsiString ignored;
        endWrite(ignored);
    }
}

namespace {

// A write that failed for want of memory: the worker ran out of it, or the directories could
// not be written for it.
bool shortOfMemory(const AnsiString &error)
{
    return error.contains(std::strerror(ENOMEM)) || error.contains("enough memory");
}

} // namespace

bool TVNDB::askAgain(QWidget *owner, const AnsiString &error, bool behind)
{
    // Memory that ran short for one write is short for the write behind that follows it (the
    // change that undoes what a failed commit point stored, say): the user has heard of it once
    // and said no; the changes stay pending, and the next commit point asks again.
    const bool short_ = shortOfMemory(error);
    if (behind && short_ && shortDeclined)
        return false;
    const AnsiString why = error.isEmpty() ? AnsiString() : ":  \n" + error;
    const AnsiString text = IsSecureMode()
        ? "Problem! I failed to encrypt the database, so the changes of this session are not "
          "saved yet" + why + ".  \nDo you want me to try again?"
        : "Problem! I failed to save the database, so the changes of this session are not "
          "saved yet" + why + "\nDo you want me to try again?";
    const QScopedValueRollback<bool> inBox(asking, true);
    const bool again = ShowMessageDlg(owner, text, mtError, mbYesNo, mrYes) == mrYes;
    shortDeclined = short_ && !again;
    return again;
}

bool TVNDB::WriteNow(QWidget *owner)
{
    if (soon)
        soon->stop();
    if (fileName.isEmpty())
        return true;
    if (damaged)
        return false;
    // While a failed write asks whether to try again, a write asked for from an event handled
    // in that box fails at once: one failure box at a time, and the changes stay pending.
    if (asking)
        return false;
    const QScopedValueRollback<bool> inWrite(writing, true);
    const auto pump = [this] { return !finalWrite && !ApplicationTerminated(); };
    for (;;) {
        // One write at a time: a write running (behind, or asked for from an event handled
        // during another wait) is waited for, and what it did not take goes into this one.
        while (running) {
            const std::shared_ptr<TImageWriteJob> other = running;
            // A write that began before the latest change is made useless by the one this
            // commit point must start anyway: it gives way rather than being waited out.
            if (modified && changeCount != other->changesBefore)
                other->Abandon();
            other->Wait(pump());
            if (running == other) {
                AnsiString ignored;
                endWrite(ignored);
            }
        }
        if (damaged)
            return false;
        if (!modified)
            return true;
        AnsiString error;
        bool ok = false, hopeless = false;
        if (!startWrite(error)) {
            hopeless = error.isEmpty();
        } else {
            const std::shared_ptr<TImageWriteJob> job = running;
            job->Wait(pump());
            // Taken by a write asked for during the wait: that one's outcome stands, and
            // what is left is written next round.
            if (running != job)
                continue;
            ok = endWrite(error);
        }
        if (ok) {
            if (modified && writeBehind)
                WriteSoon(urgent); // changed while it was written
            return true;
        }
        // A write that could not start and said why itself: trying again cannot help.
        if (damaged || hopeless || !askAgain(owner, error))
            return false;
    }
}

void TVNDB::writeBehindNow()
{
    // A write running now is followed by the next when its end finds changes left. Inside a
    // write's own boxes nothing is started: that write either succeeds, and asks for another
    // when something changed meanwhile, or leaves the changes pending.
    // Only a database that writes behind starts a write of its own (a packed one does not until
    // it is the program's database, under its file's name).
    if (!writeBehind || running || writing || asking || storingPassphrase || damaged
        || !modified || fileName.isEmpty())
        return;
    AnsiString error;
    if (!startWrite(error) && !damaged && !error.isEmpty() && askAgain(nullptr, error, true))
        WriteSoon();
}

void TVNDB::behindEnded()
{
    // A write that gave way to a commit point may end here, inside that commit point's wait:
    // the commit point writes everything itself, and nothing failed that the user must hear of.
    const bool gaveWay = running && running->abandoned;
    AnsiString error;
    bool ok;
    {
        const QScopedValueRollback<bool> inWrite(writing, true);
        ok = endWrite(error);
    }
    if (ok) {
        // A request for a write at once (a pause's copy) made while this one ran is served now.
        if (modified && writeBehind)
            WriteSoon(urgent);
        return;
    }
    if (!gaveWay && !damaged && askAgain(nullptr, error, true))
        writeBehindNow();
}

void TVNDB::SetWriteBehind(bool on)
{
    writeBehind = on;
    if (!on && soon)
        soon->stop();
    // What a change needs to ask for its write is had now, while nothing waits for it; what
    // cannot be had now is asked for again by the first change.
    if (on) {
        try {
            writeBehindParts();
        } catch (const std::bad_alloc &) {
        }
    }
    // Changes made before (a packed database's last ones) are not left for a crash to take.
    if (on && modified)
        WriteSoon(urgent);
}

void TVNDB::writeBehindParts()
{
    if (!ends)
        ends = std::make_unique<TWriteEnds>();
    if (!retryEvent)
        retryEvent = std::make_unique<TCallEvent>([this] { retryWriteSoon(); });
    makeTimer();
}

void TVNDB::WriteSoon(bool atOnce)
{
    // Asked for by every change, inside the store's own writes, where no box may turn the event
    // loop. A timer that cannot be had (for want of memory) is asked for again on the event
    // loop's next turn, by an event made beforehand; a change is never left in memory unsaid.
    try {
        scheduleWrite(atOnce);
        return;
    } catch (const std::bad_alloc &) {
    }
    if (atOnce)
        urgent = true;
    // A retry asked for already takes this change as well.
    if (retryPosted)
        return;
    if (retryEvent && ends && QCoreApplication::instance()) {
        try {
            // Qt takes the event; should the queue not find room for it, it is gone, and the
            // next attempt makes another one.
            QCoreApplication::postEvent(ends.get(), retryEvent.release());
            retryPosted = true;
            return;
        } catch (const std::bad_alloc &) {
        }
    }
    // Nothing left to ask with: said at once where it cannot fail for want of memory.
    static const char said[] = "vno: not enough memory to plan the database write: the latest "
                               "changes are not saved yet (the next change or save writes "
                               "them)\n";
    (void)!::write(2, said, sizeof said - 1);
}

void TVNDB::retryWriteSoon()
{
    // The event is made again for the next time; a retry that fails again waits for the
    // user's box.
    retryPosted = false;
    try {
        if (!retryEvent)
            retryEvent = std::make_unique<TCallEvent>([this] { retryWriteSoon(); });
    } catch (const std::bad_alloc &) {
    }
    if (!writeBehind || !modified || fileName.isEmpty() || damaged)
        return;
    try {
        scheduleWrite(urgent);
        return;
    } catch (const std::bad_alloc &) {
    }
    // A box about a failed write is open already: it speaks for these changes too.
    if (asking)
        return;
    // Handled on the event loop, where a box may be shown: the user is told, and may try again.
    const AnsiString text = "Problem! There isn't enough memory to plan the write of the "
                            "database, so the latest changes are not saved yet.  \nDo you "
                            "want me to try again?";
    bool again = false;
    try {
        const QScopedValueRollback<bool> inBox(asking, true);
        again = ShowMessageDlg(nullptr, text, mtError, mbYesNo, mrYes) == mrYes;
    } catch (const std::bad_alloc &) {
    }
    if (again)
        WriteSoon(true);
}

void TVNDB::makeTimer()
{
    if (soon)
        return;
    // Kept only once it is connected: a timer that writes nothing would stand for one that
    // does.
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, [this] {
        // A handler of the event loop: what cannot be had for the write is said by the
        // write's own box; where even the box could not be had, the write is tried again a
        // moment later, never left pending unsaid.
        try {
            writeBehindNow();
        } catch (const std::bad_alloc &) {
            WriteSoon();
        }
    });
    soon = std::move(timer);
}

void TVNDB::scheduleWrite(bool atOnce)
{
    if (fileName.isEmpty() || damaged || !QCoreApplication::instance())
        return;
    makeTimer();
    if (atOnce) {
        // Remembered until a write begins: a write running now ends before this one can start.
        urgent = true;
        soon->start(0);
    } else if (!soon->isActive()) {
        const bool secure = IsSecureMode();
        const qint64 took = lastWriteMs[secure] >= 0 ? lastWriteMs[secure]
            : secure                                 ? kFirstSecureWriteMs
                                                     : 0;
        const qint64 wait = kWriteBehindMs - kWriteBehindMarginMs - took * 5 / 4;
        soon->setInterval(int(std::clamp<qint64>(wait, kShortestWriteBehindMs, kWriteBehindMs)));
        soon->start();
    }
}

bool TVNDB::WritePending() const
{
    return modified && !fileName.isEmpty() && !damaged;
}

void TVNDB::Changed()
{
    TDB::Changed();
    if (writeBehind && !finalWrite)
        WriteSoon();
}

namespace {

AnsiString keptName(const AnsiString &fileName);

} // namespace

bool TVNDB::Damaged(const AnsiString &path)
{
    // Nothing is written over the file from now on. It is kept under a name of its own, so that
    // the next start finds no database file and offers a copy an interrupted write left behind.
    if (soon)
        soon->stop();
    if (fileName.isEmpty())
        return false;
    // A write still running would put a new file in place after the rename below.
    AwaitWrite();
    const AnsiString kept = keptName(fileName);
    const bool moved = fileExists(fileName)
        && ::rename(fileName.constData(), kept.constData()) == 0;
    if (moved)
        SyncDirectoryOf(fileName);
    AnsiString text = "The database file " + fileName
        + (path.isEmpty()
                  ? AnsiString(" is damaged: its directories or its list of free space don't "
                               "hold together.  \n")
                  : " is damaged: I can't read its record '" + ReadablePath(path) + "'.  \n");
    if (moved)
        text += "I won't write anything over it: it is kept as " + kept
            + ", and nothing of this session is saved from now on.  \nWhen you start me again, "
              "I'll offer an earlier copy if an interrupted save left one; otherwise I'll offer to "
              "bring every record I can still read into a new database.   ";
    else
        text += "I won't write anything over it, and nothing of this session is saved from now "
                "on.  \nMove the file away (keep it) before you start me again.   ";
    ShowMessageDlg(nullptr, text, mtError, mbOK);
    return true;
}

namespace {

// An empty file, or one that is neither a database image nor encrypted, holds no database:
// opening it would start a new, empty one over it. An image whose header or free list is
// damaged cannot be opened either.
bool isDamagedDatabaseFile(const AnsiString &fileName)
{
    struct stat st;
    if (::stat(fileName.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_size == 0)
        return true;
    switch (CheckDatabaseFile(fileName)) {
    case DatabaseFileState::Whole:
        return false;
    case DatabaseFileState::Damaged:
        return true;
    case DatabaseFileState::NoImage:
        break;
    }
    return !g_crypto->IsOpenPGPFile(fileName);
}

// A name beside the file that nothing uses yet, for keeping a damaged file.
AnsiString keptName(const AnsiString &fileName)
{
    int n = 0;
    while (fileExists(KeptDatabaseFileName(fileName, n)))
        ++n;
    return KeptDatabaseFileName(fileName, n);
}

// The damaged file a session kept beside fileName, the newest when there are several; empty
// when there is none.
AnsiString damagedCopyOf(const AnsiString &fileName)
{
    AnsiString newest;
    struct timespec newestTime { };
    AnsiString name = KeptDatabaseFileName(fileName, 0);
    struct stat st;
    for (int n = 1; ::stat(name.constData(), &st) == 0; ++n) {
        if (S_ISREG(st.st_mode)
            && (newest.isEmpty() || st.st_mtim.tv_sec > newestTime.tv_sec
                || (st.st_mtim.tv_sec == newestTime.tv_sec
                    && st.st_mtim.tv_nsec >= newestTime.tv_nsec))) {
            newest = name;
            newestTime = st.st_mtim;
        }
        name = KeptDatabaseFileName(fileName, n);
    }
    return newest;
}

// A damaged image, opened for what still reads in it: its damage is known, and the caller says
// what it found. It is never written, so the open does not refuse it for the damage of its
// blocks or its free list; it is read from its root down, every read within the image.
class TDamagedImage : public TDB {
public:
    // Reads the file itself when no decrypted image is given.
    TDamagedImage(const AnsiString &fileName, std::unique_ptr<TMemoryStream> image)
        : TDB(fileName, true, NoOpen {})
    {
        stream = std::move(image);
        readOnlyImage = true;
        TDB::Open();
    }
    ~TDamagedImage() override { modified = false; }

protected:
    bool Damaged(const AnsiString &) override { return true; }
};

// What a salvage brought over and what it could not read.
struct Salvage {
    TVNDB *target = nullptr;
    int copied = 0;
    // The first names it could not bring, as many as the report shows, and how many there were
    // in all: a damaged file may name one block through more paths than memory holds.
    static constexpr int kLostShown = 30;
    QList<AnsiString> lost;
    quint64 lostCount = 0;
    // Told how many bytes of the image the directories and records read so far took; false
    // stops the salvage.
    std::function<bool(quint64)> progress;
    quint64 read = 0;
    bool stopped = false;

    void lose(const AnsiString &path)
    {
        if (lost.size() < kLostShown)
            lost.append(path);
        ++lostCount;
    }
    bool goOn()
    {
        if (!stopped && progress && !progress(read))
            stopped = true;
        return !stopped;
    }
};

// The directories of a damaged image as a salvage reached them: every directory block once,
// under the first path the walk reached it by (breadth first, so that a key leading back to a
// directory above it, or across to one nearer the root, is the path that is lost), and the
// keys of each in their order.
struct SalvageTree {
    struct Key {
        enum Kind { Record, Directory, Lost } kind;
        AnsiString name;
        quint32 position; // of a record
        int directory; // of a directory: its index
    };
    struct Directory {
        AnsiString name;
        quint32 position;
        int depth;
        bool unreadable = false;
        std::vector<Key> keys;
    };
    std::vector<Directory> directories;
    // The names of every record block: one named by several keys is brought under one of them
    // only when they all bear the same name (a message linked into a second mailbox by a move
    // that was cut short); keys of different names leave no telling whose the record is, so
    // none of them has it.
    struct Names {
        AnsiString first;
        bool oneName = true;
        bool brought = false;
    };
    std::unordered_map<quint32, Names> records;
    // The free list as the header's end field finds it, each entry within the data area, sorted
    // by position: a key whose record block lies on it names freed bytes (what a deleted record
    // held), never a record.
    std::vector<std::pair<quint32, quint32>> freeBlocks;
    // The furthest end of the entries up to each one (a damaged list may overlap itself).
    std::vector<quint64> freeEnds;

    bool onFreeList(quint32 position) const
    {
        // The record's block begins with its size field, 4 bytes before the position a key
        // names, and holds at least the flags and the length after it.
        const quint64 block = position < 4 ? 0 : quint64(position) - 4;
        const quint64 blockEnd = quint64(position) + 8;
        const auto after = std::partition_point(freeBlocks.begin(), freeBlocks.end(),
            [blockEnd](const std::pair<quint32, quint32> &e) { return e.first < blockEnd; });
        return after != freeBlocks.begin() && freeEnds[size_t(after - freeBlocks.begin()) - 1] > block;
    }
};

// Reads the free list of a damaged image, as far as it reads: the header's end field inside the
// image, a count that fits the bytes after it, and each entry within the data area; an entry
// outside it is dropped, and a list that does not fit is no list.
void readSalvageFreeList(TDBmanager *m, SalvageTree &t)
{
    quint32 end = 0, n = 0;
    m->errorCode = 0;
    if (!(m->Seek(15) && m->ReadU32(end)) || end < DB_HEADERSIZE
        || qint64(end) + 4 > m->ImageSize() || !(m->Seek(end) && m->ReadU32(n))
        || qint64(n) * 8 > m->ImageSize() - qint64(end) - 4) {
        m->errorCode = 0;
        return;
    }
    // The n positions, then the n sizes.
    t.freeBlocks.resize(n);
    for (quint32 i = 0; i < n; ++i)
        if (!m->ReadU32(t.freeBlocks[i].first)) {
            t.freeBlocks.clear();
            m->errorCode = 0;
            return;
        }
    for (quint32 i = 0; i < n; ++i)
        if (!m->ReadU32(t.freeBlocks[i].second)) {
            t.freeBlocks.clear();
            m->errorCode = 0;
            return;
        }
    std::erase_if(t.freeBlocks, [end](const std::pair<quint32, quint32> &e) {
        return e.first < DB_HEADERSIZE || e.second == 0 || quint64(e.first) + e.second > end;
    });
    std::sort(t.freeBlocks.begin(), t.freeBlocks.end());
    t.freeEnds.reserve(t.freeBlocks.size());
    quint64 furthest = 0;
    for (const auto &[position, size] : t.freeBlocks) {
        furthest = std::max<quint64>(furthest, quint64(position) + size);
        t.freeEnds.push_back(furthest);
    }
}

// Reads the directory blocks the root reaches, each once: time and memory go with the blocks
// of the file, not with the paths to them.
void surveyDirectories(TDBmanager *m, quint32 root, SalvageTree &t, Salvage &s)
{
    std::unordered_set<quint32> seen { root };
    t.directories.push_back({ AnsiString(), root, 0, false, {} });
    for (size_t d = 0; d < t.directories.size(); ++d) {
        if (!s.goOn())
            return;
        const quint32 position = t.directories[d].position;
        const int depth = t.directories[d].depth;
        m->errorCode = 0;
        TDBindex dir(m, nullptr, t.directories[d].name, position);
        quint32 length = 0;
        if (m->errorCode || !(m->Seek(position + 4) && m->ReadU32(length))) {
            t.directories[d].unreadable = true;
            continue;
        }
        s.read += quint64(length) + 12 + 4 * quint64(dir.Count());
        std::vector<SalvageTree::Key> keys;
        keys.reserve(size_t(dir.Count()));
        for (int i = 0; i < dir.Count(); ++i) {
            SalvageTree::Key k { SalvageTree::Key::Record, dir.Names(i), dir.Positions(i), -1 };
            quint32 flags = 0;
            if (k.position == DB_NOPOS) {
                // A key without a record reads as an empty one, as the store reads it.
            } else if (!(m->Seek(k.position) && m->ReadU32(flags))) {
                k.kind = SalvageTree::Key::Lost;
            } else if (flags & TDBbuffer::IsIndexFlag) {
                if (depth + 1 >= DB_MAXLEVELS || !seen.insert(k.position).second) {
                    k.kind = SalvageTree::Key::Lost;
                } else {
                    k.kind = SalvageTree::Key::Directory;
                    k.directory = int(t.directories.size());
                    t.directories.push_back({ k.name, k.position, depth + 1, false, {} });
                }
            } else if (t.onFreeList(k.position)) {
                // A freed block is never a record, whatever its bytes still say.
                k.kind = SalvageTree::Key::Lost;
            } else {
                auto [at, added] = t.records.try_emplace(k.position);
                if (added)
                    at->second.first = k.name;
                else if (at->second.first.compare(k.name, Qt::CaseInsensitive) != 0)
                    at->second.oneName = false;
            }
            m->errorCode = 0;
            keys.push_back(std::move(k));
        }
        t.directories[d].keys = std::move(keys);
    }
    m->errorCode = 0;
}

// Reads the data record at position whole (it inflates and its checksum holds); false for a
// block that is no data record or does not read.
bool readSalvagedRecord(TDBmanager *m, quint32 position, TDBbuffer &b, Salvage &s)
{
    m->errorCode = 0;
    quint32 flags = 0, length = 0;
    if (position == DB_NOPOS)
        return true;
    if (!(m->Seek(position) && m->ReadU32(flags) && m->ReadU32(length)) || flags != 0)
        return false;
    s.read += quint64(length) + 12;
    // A record of no length reads as an empty one, as the store reads it.
    if (length == 0)
        return true;
    if (qint64(length) > m->ImageSize() - qint64(position) - 8)
        return false;
    return m->DecompressAt(position + 8, length, b) && m->errorCode == 0;
}

// Copies every record under the directory d (below prefix) that reads whole and whose block no
// other name claims; every other key is named as lost. Each record block is read once at most.
void bringDirectory(TDBmanager *m, SalvageTree &t, int d, const AnsiString &prefix, Salvage &s)
{
    for (const SalvageTree::Key &k : t.directories[size_t(d)].keys) {
        if (s.stopped)
            return;
        const AnsiString path = prefix.isEmpty() ? k.name : prefix + kSep + k.name;
        // A session key is no use to any other session.
        if (path == path2("session", "key"))
            continue;
        if (k.kind == SalvageTree::Key::Lost
            || (k.kind == SalvageTree::Key::Directory
                && t.directories[size_t(k.directory)].unreadable)) {
            s.lose(path);
            continue;
        }
        if (k.kind == SalvageTree::Key::Directory) {
            bringDirectory(m, t, k.directory, path, s);
            continue;
        }
        if (k.position != DB_NOPOS) {
            SalvageTree::Names &names = t.records[k.position];
            if (!names.oneName || names.brought) {
                s.lose(path);
                continue;
            }
            names.brought = true;
        }
        if (!s.goOn())
            return;
        TDBbuffer b;
        if (!readSalvagedRecord(m, k.position, b, s) || !s.target->Write(path, &b, false)) {
            s.lose(path);
            continue;
        }
        ++s.copied;
    }
    m->errorCode = 0;
}

// Brings every record of the damaged image below root that reads and is named once.
void salvageImage(TDBmanager *m, quint32 root, Salvage &s)
{
    SalvageTree t;
    readSalvageFreeList(m, t);
    surveyDirectories(m, root, t, s);
    if (!s.stopped && !t.directories.front().unreadable)
        bringDirectory(m, t, 0, AnsiString(), s);
}

// Shows how far a salvage has come once it takes longer than a moment; the user can stop it
// between two records (what was brought by then stays in the new database, and the damaged file
// stays as it is). No window without a graphical application.
class SalvageProgress {
public:
    SalvageProgress(const AnsiString &kept, quint64 imageSize)
        : m_size(std::max<quint64>(imageSize, 1))
    {
        if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
            return;
        m_dialog = std::make_unique<QProgressDialog>();
        m_dialog->setWindowTitle("Damaged database");
        m_dialog->setLabelText(
            ToQString("Bringing the records I can still read from " + kept + " ..."));
        m_dialog->setCancelButtonText("Stop");
        m_dialog->setRange(0, 1000);
        m_dialog->setWindowModality(Qt::ApplicationModal);
        m_dialog->setMinimumDuration(s_onTurnForTest ? 0 : 400);
        m_dialog->setAutoClose(false);
        m_dialog->setAutoReset(false);
        m_dialog->setValue(0);
        m_clock.start();
    }
    // False once the user stopped it, or the program is ending.
    bool operator()(quint64 read)
    {
        if (ApplicationTerminated())
            return false;
        if (!m_dialog)
            return true;
        // A turn of the event loop every few dozen milliseconds, not one per record.
        if (s_onTurnForTest || m_clock.elapsed() >= 40) {
            m_clock.restart();
            m_dialog->setValue(int(std::min<quint64>(read, m_size) * 1000 / m_size));
            if (s_onTurnForTest)
                s_onTurnForTest(m_dialog.get());
        }
        return !m_dialog->wasCanceled();
    }
    static inline std::function<void(QWidget *)> s_onTurnForTest;

private:
    quint64 m_size;
    std::unique_ptr<QProgressDialog> m_dialog;
    QElapsedTimer m_clock;
};

// Decrypts an encrypted damaged copy into memory with the passphrase the user gives; none when
// the user cancelled or it could not be decrypted (told).
std::unique_ptr<TMemoryStream> decryptDamagedCopy(
    const AnsiString &kept, const AnsiString &found, AnsiString &passphrase)
{
    // The decryption fills the image of a database object named after the file; that object
    // itself is never opened or written.
    TVNDB scratch { AnsiString() };
    scratch.SetFileName(kept);
    AnsiString problem;
    for (int attempt = 0; attempt < 3 && problem.isEmpty(); ++attempt) {
        wipeText(passphrase);
        if (!g_crypto->AskPassphrase(nullptr, passphrase))
            return nullptr;
        scratch.GetMemoryStream()->Clear();
        if (g_crypto->DecryptDatabase(&scratch, passphrase)) {
            auto image = std::make_unique<TMemoryStream>();
            const bool taken = image->TakeBytes(*scratch.GetMemoryStream());
            scratch.SetFileName(AnsiString());
            if (taken)
                return image;
            problem = "I can't make room for it in memory.";
            break;
        }
        problem = g_crypto->LastDecryptProblem();
    }
    scratch.SetFileName(AnsiString());
    wipeText(passphrase);
    ShowMessageDlg(nullptr,
        found + "I couldn't decrypt it: "
            + (problem.isEmpty() ? AnsiString("the passphrase was refused three times.") : problem)
            + "\nI've started a new, empty database; the damaged file stays as it is.   ",
        mtError, mbOK);
    return nullptr;
}

// After a start that found no database file, or kept it aside for a damaged header: the damaged
// file is named (found says how it came to be kept), and every record that still reads in it is
// offered for the new database db. An encrypted one needs its passphrase, and the new database
// takes it: what was kept encrypted is never written in the clear.
void offerDamagedCopy(TVNDB *db, const AnsiString &kept, const AnsiString &found)
{
    const AnsiString nothing = found
        + "Its header or its directories are damaged, so I can't read anything from it.  \nI've "
          "started a new, empty database; the damaged file stays as it is.   ";
    // A header or a free list that the open refuses still leaves the records to read.
    const DatabaseFileState state = CheckDatabaseFile(kept);
    const bool encrypted = state == DatabaseFileState::NoImage && g_crypto->IsOpenPGPFile(kept);
    if (!encrypted && state == DatabaseFileState::NoImage) {
        ShowMessageDlg(nullptr, nothing, mtWarning, mbOK);
        return;
    }
    std::unique_ptr<TDamagedImage> source;
    if (!encrypted) {
        source = std::make_unique<TDamagedImage>(kept, nullptr);
        if (!source->GetIndex(0)) {
            ShowMessageDlg(nullptr, nothing, mtWarning, mbOK);
            return;
        }
    }
    const AnsiString question = found
        + (encrypted ? "It is encrypted. Do you want me to bring every record I can still read "
                       "from it into a new database? I'll need its passphrase, and the new "
                       "database is kept in Secure Mode with that passphrase.  \n"
                     : "Do you want me to bring every record I can still read from it into a new "
                       "database?  \n")
        + "The damaged file stays as it is either way.   ";
    if (ShowMessageDlg(nullptr, question, mtConfirmation, mbYesNo, mrYes) != mrYes)
        return;
    if (encrypted) {
        AnsiString passphrase;
        std::unique_ptr<TMemoryStream> image = decryptDamagedCopy(kept, found, passphrase);
        if (!image)
            return;
        source = std::make_unique<TDamagedImage>(kept, std::move(image));
        if (!source->GetIndex(0)) {
            wipeText(passphrase);
            ShowMessageDlg(nullptr, nothing, mtWarning, mbOK);
            return;
        }
        if (!db->SetSecureModePassphrase(passphrase)) {
            ShowMessageDlg(nullptr,
                found
                    + "I couldn't keep the new database in Secure Mode, so I've brought nothing "
                      "over.  \nThe damaged file stays as it is.   ",
                mtError, mbOK);
            return;
        }
    }
    Salvage s;
    s.target = db;
    {
        SalvageProgress progress(kept, quint64(source->GetManager()->ImageSize()));
        s.progress = std::ref(progress);
        salvageImage(source->GetManager(), source->GetIndex(0)->position, s);
        s.progress = nullptr;
    }
    source.reset();
    const bool saved = !db->IsModified() || db->WriteNow(nullptr);
    AnsiString text = "I've brought " + AnsiString::number(s.copied)
        + (s.copied == 1 ? " record" : " records") + " from " + kept + " into the new database"
        + (saved ? "." : ", but I couldn't save it yet.");
    if (s.stopped)
        text += "  \nYou stopped me before I had read everything: what I hadn't brought yet is "
                "not in it.";
    if (!s.lost.isEmpty()) {
        constexpr int shown = Salvage::kLostShown;
        text += "  \nI couldn't read these, and they are not in it:  \n";
        for (int i = 0; i < s.lost.size() && i < shown; ++i)
            text += "   " + ReadablePath(s.lost[i]) + "\n";
        if (s.lostCount > quint64(shown))
            text += "   ... and " + AnsiString::number(s.lostCount - shown) + " more\n";
    } else {
        text += "  \n";
    }
    text += "The damaged file stays as it is; delete it when you no longer need it.   ";
    ShowMessageDlg(nullptr, text, s.lost.isEmpty() && saved ? mtInformation : mtWarning, mbOK);
}

} // namespace

void SetSalvageProgressForTest(std::function<void(QWidget *)> onTurn)
{
    SalvageProgress::s_onTurnForTest = std::move(onTurn);
}

bool RecoverDatabaseFile(const AnsiString &fileName, AnsiString *keptNow)
{
    if (fileName.isEmpty())
        return true;
    const bool damaged = isDamagedDatabaseFile(fileName);
    if (fileExists(fileName) && !damaged)
        return true;
    // The database file is replaced by renaming a finished copy over it, so it goes missing or
    // bad only when that was interrupted or the disk failed: packing and the Secure Mode
    // replacement keep the old contents under the aside name until they are erased. The newer
    // copy is offered first; a copy that holds no database either is not offered.
    for (const AnsiString &copy :
        { TempDatabaseFileName(fileName), AsideDatabaseFileName(fileName) }) {
        if (!isPlainFileAt(copy) || isDamagedDatabaseFile(copy))
            continue;
        const AnsiString found = damaged
            ? "The database file " + fileName + " is empty or damaged, but I found " + copy
            : "I can't find the database file " + fileName + ", but I found " + copy;
        if (ShowMessageDlg(nullptr,
                found
                    + ",  \nwhich an interrupted save left behind. Do you want me to use it as "
                      "the database?   ",
                mtConfirmation, mbYesNo, mrYes)
            != mrYes)
            continue;
        // The damaged file is kept under a name of its own, never overwritten.
        const AnsiString kept = damaged ? keptName(fileName) : AnsiString();
        if ((!damaged || ::rename(fileName.constData(), kept.constData()) == 0)
            && ::rename(copy.constData(), fileName.constData()) == 0) {
            SyncDirectoryOf(fileName);
            return true;
        }
        const int err = errno;
        if (damaged && !fileExists(fileName))
            ::rename(kept.constData(), fileName.constData());
        ShowMessageDlg(nullptr,
            "Problem! I couldn't rename " + copy + " to " + fileName + ":  \n"
                + AnsiString(std::strerror(err)),
            mtError, mbOK);
        return !damaged;
    }
    // An image whose header or free list is damaged still holds its records, read from the root
    // down: it goes aside as damage found later in a session does, and they are offered.
    if (damaged && CheckDatabaseFile(fileName) == DatabaseFileState::Damaged) {
        const AnsiString kept = keptName(fileName);
        if (::rename(fileName.constData(), kept.constData()) == 0) {
            SyncDirectoryOf(fileName);
            if (keptNow)
                *keptNow = kept;
            return true;
        }
    }
    if (damaged) {
        ShowMessageDlg(nullptr,
            "The database file " + fileName + " is empty or damaged, and I found no copy to "
                "take its place.  \nI'll leave it as it is and close. Move it away to start "
                "with a new database.   ",
            mtError, mbOK);
        return false;
    }
    return true;
}

ReplaceResult ReplaceDatabaseFile(const AnsiString &newFile, const AnsiString &dbFile,
    bool eraseOld, AnsiString &error, const std::function<bool(const AnsiString &)> &erase,
    bool *inPlace)
{
    if (inPlace)
        *inPlace = false;
    const auto eraseFile = [&erase](const AnsiString &path) {
        return erase ? erase(path) : EraseFile(path, false);
    };
    const AnsiString aside = AsideDatabaseFileName(dbFile);
    // An aside copy left by an interrupted replacement may hold an older plain image. It may
    // also still be a second name of the database file itself: the eraser only unlinks a file
    // that has other links.
    if (fileExists(aside))
        eraseFile(aside);
    ::unlink(aside.constData());
    bool renamedAside = false;
    if (eraseOld && fileExists(dbFile) && ::link(dbFile.constData(), aside.constData()) != 0) {
        // A file system without hard links: the old file moves aside for the moment instead.
        if (::rename(dbFile.constData(), aside.constData()) != 0) {
            error = dbFile + ": " + std::strerror(errno);
            return ReplaceResult::Failed;
        }
        renamedAside = true;
    }
    if (::rename(newFile.constData(), dbFile.constData()) != 0) {
        error = dbFile + ": " + std::strerror(errno);
        if (renamedAside)
            ::rename(aside.constData(), dbFile.constData());
        else if (eraseOld)
            ::unlink(aside.constData());
        SyncDirectoryOf(dbFile);
        return ReplaceResult::Failed;
    }
    return CompleteDatabaseReplacement(dbFile, eraseOld, error, erase, inPlace);
}

ReplaceResult CompleteDatabaseReplacement(const AnsiString &dbFile, bool eraseOld,
    AnsiString &error, const std::function<bool(const AnsiString &)> &erase, bool *inPlace)
{
    // Until the rename is durable a crash may bring the old file back: its contents must not be
    // erased yet, and the write does not count as done.
    const bool durable = SyncDirectoryOf(dbFile, &error);
    if (inPlace)
        *inPlace = !durable;
    if (!durable)
        return ReplaceResult::Failed;
    if (!eraseOld)
        return ReplaceResult::Replaced;
    // The old contents have the aside name now, and any name of their own the user gave them
    // besides the database's: what such a name holds outlives any erasure here.
    const AnsiString aside = AsideDatabaseFileName(dbFile);
    struct stat old;
    const bool otherName = ::stat(aside.constData(), &old) == 0 && old.st_nlink > 1;
    if (erase)
        erase(aside);
    else
        EraseFile(aside, false);
    // Another name is told first (and a caller that erases the aside copy itself later still
    // learns of it).
    if (otherName) {
        error = "the old " + dbFile + " has " + AnsiString::number(quint64(old.st_nlink - 1))
            + " other name(s); find them with:  find / -xdev -inum "
            + AnsiString::number(quint64(old.st_ino));
        return ReplaceResult::StillLinked;
    }
    if (fileExists(aside))
        return ReplaceResult::NotErased;
    return ReplaceResult::Replaced;
}

namespace {

// The database file whose open went whole with no copy offered in its place: what lies beside it
// under a name of the list is left over, never a copy the user chose to keep.
AnsiString g_leftoversOf;

// A file shorter than a page that neither begins with the image's signature nor reads as
// encrypted is a write cut off at its start: it holds nothing of the user's. A longer one may be
// a copy the eraser had begun to overwrite (each pass writes its first page at once, so a
// short one has none of its old bytes left).
constexpr qint64 kCutAtItsStart = 4096;

enum class Holds {
    NotOurs, // a directory or another thing that no write makes: left as it is
    Nothing, // a link (removed itself, never followed), or a write cut off at its start
    Encrypted,
    PlainImage, // begins with the image's signature: the database in the clear
    Unknown, // may be a copy in mid-erasure: what it still holds is not known
};

Holds whatIsIn(const AnsiString &path)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
        return Holds::NotOurs;
    if (S_ISLNK(st.st_mode))
        return Holds::Nothing;
    if (!S_ISREG(st.st_mode))
        return Holds::NotOurs;
    if (holdsPlainImage(path))
        return Holds::PlainImage;
    if (g_crypto->IsOpenPGPFile(path))
        return Holds::Encrypted;
    return st.st_size <= kCutAtItsStart ? Holds::Nothing : Holds::Unknown;
}

void removeName(const AnsiString &path)
{
    if (::unlink(path.constData()) == 0)
        SyncDirectoryOf(path);
}

// What the open itself removes once the database file has opened whole: every leftover that
// holds nothing in the clear (a link, a write cut off at its start, an encryption cut short, a
// file the eraser had overwritten and renamed). The aside copy of an encrypted database waits
// for the settings, which say whether it is erased; the rest waits for the eraser.
void removeEmptyLeftovers(const AnsiString &dbFile)
{
    for (const BesideFile &f : FilesBesideDatabase(dbFile)) {
        if (f.kind == BesideKind::Kept)
            continue;
        const Holds holds = whatIsIn(f.path);
        if (holds == Holds::Nothing || (f.kind == BesideKind::Erased && holds != Holds::NotOurs)
            || (holds == Holds::Encrypted && f.kind != BesideKind::Aside))
            removeName(f.path);
    }
}

} // namespace

void EraseLeftovers(TVNDB *db)
{
    if (!db || db->GetFileName().isEmpty() || db->GetFileName() != g_leftoversOf)
        return;
    // A write of the database's own never loses its temporary here.
    db->AwaitWrite();
    const AnsiString dbFile = db->GetFileName();
    removeEmptyLeftovers(dbFile);
    const bool secure = db->IsSecureMode();
    AnsiString erased, kept;
    for (const BesideFile &f : FilesBesideDatabase(dbFile)) {
        if (f.kind == BesideKind::Kept)
            continue;
        const Holds holds = whatIsIn(f.path);
        if (holds == Holds::NotOurs)
            continue;
        if (holds == Holds::Encrypted && !ReadAdvancedBool("wipeencrypteddb", false)) {
            removeName(f.path);
            continue;
        }
        const bool gone = EraseFile(f.path, false);
        if (secure && holds == Holds::PlainImage)
            (gone ? erased : kept) += "   " + f.path + "\n";
    }
    if (!erased.isEmpty())
        ShowMessageDlg(nullptr,
            "An interrupted save left an unencrypted copy of your database beside the encrypted "
            "one:  \n"
                + erased + "I've erased it securely.   ",
            mtInformation, mbOK);
    if (!kept.isEmpty())
        ShowMessageDlg(nullptr,
            "Warning! An interrupted save left an unencrypted copy of your database beside the "
            "encrypted one, and I couldn't erase it:  \n"
                + kept + "Delete it securely, or your database stays readable there.   ",
            mtWarning, mbOK);
}

namespace {

TVNDB *openDatabase(const AnsiString &fileName);

} // namespace

TVNDB *OpenDatabase(const AnsiString &fileName)
{
    // A want of memory anywhere in the open (the recovery's checks, the read, the offer of a
    // damaged copy) ends it: the file is only read, and the program does not start on half an
    // open.
    try {
        return openDatabase(fileName);
    } catch (const std::bad_alloc &) {
        try {
            ShowMessageDlg(nullptr,
                "I can't open the database: there isn't enough memory.  \nI've left the file as "
                "it is and will close now.   ",
                mtError, mbOK);
        } catch (const std::bad_alloc &) {
        }
        return nullptr;
    }
}

namespace {

TVNDB *openDatabase(const AnsiString &fileName)
{
    if (fileName.isEmpty())
        return nullptr;
    // A database file that is a link (kept on an encrypted volume, say) is read and written
    // where it leads: every replacement then happens beside the real file, and the link stays.
    AnsiString problem;
    const AnsiString real = WriteTargetOf(fileName, &problem);
    if (real.isEmpty()) {
        ShowMessageDlg(nullptr,
            "I can't open the database: " + problem
                + ".  \nI've left it as it is and will close now.   ",
            mtError, mbOK);
        return nullptr;
    }
    // A copy offered in place of a missing or damaged file and declined stays for the user.
    const bool noCopyOffered = fileExists(real) && !isDamagedDatabaseFile(real);
    AnsiString keptNow;
    if (!RecoverDatabaseFile(real, &keptNow))
        return nullptr;
    // Still no database file: what this start or an earlier session kept as damaged holds the
    // user's records.
    const AnsiString kept = !keptNow.isEmpty() ? keptNow
        : fileExists(real)                     ? AnsiString()
                                               : damagedCopyOf(real);
    // Owned here until the open is done: one that fails part-way goes, and writes nothing.
    struct Opened {
        TVNDB *db;
        ~Opened()
        {
            if (db) {
                db->SetModified(false);
                delete db;
            }
        }
    } opened { new TVNDB(real) };
    TVNDB *db = opened.db;
    // An image read ahead that this open did not take is of no further use.
    DiscardPreloadedImage();
    if (db->ErrorCode() != 0)
        return nullptr;
    // What a write, a pack or an erasure cut short left beside a database file that opened
    // whole is of no use: what holds nothing in the clear goes now, the rest once the settings
    // that say how to erase it can be read.
    g_leftoversOf = noCopyOffered ? real : AnsiString();
    if (noCopyOffered)
        removeEmptyLeftovers(real);
    if (!kept.isEmpty())
        offerDamagedCopy(db, kept,
            !keptNow.isEmpty()
                ? "The database file " + real
                    + " is damaged: its header or its list of free space doesn't hold together.  "
                      "\nI won't write anything over it: it is kept as "
                    + kept + ", as it was.  \n"
                : "I found no database file " + real + ", but the damaged database " + kept
                    + " is kept beside it, as it was.  \n");
    opened.db = nullptr;
    return db;
}

} // namespace

bool CloseDatabase(TVNDB *db)
{
    return DestroyDB(db);
}

// ---------------------------------------------------------------------------------------------
// Settings groups

bool GetSettingGroup(TVNDB *db, const AnsiString &group, StringList &items)
{
    return getLine(db, "settings", group, items);
}

bool SetSettingGroup(TVNDB *db, const AnsiString &group, const StringList &items)
{
    return setLine(db, "settings", group, items.CommaText());
}

bool GetSettingBool(TVNDB *db, const AnsiString &group, const AnsiString &key, bool def)
{
    StringList items;
    GetSettingGroup(db, group, items);
    return GetValueBool(items, key, def);
}

int GetSettingInt(TVNDB *db, const AnsiString &group, const AnsiString &key, int def)
{
    StringList items;
    GetSettingGroup(db, group, items);
    return GetValueInt(items, key, def);
}

// ---------------------------------------------------------------------------------------------
// Barred lists, templates, drafts, contacts

bool ReadBarred(TVNDB *db, const AnsiString &list, StringList &lines)
{
    if (!isName(list))
        return readNothing(lines);
    return db->ReadStrings(path2("barred", list), lines);
}

bool WriteBarred(TVNDB *db, const AnsiString &list, const StringList &lines)
{
    if (!isName(list))
        return refusePath(db);
    return db->WriteStrings(path2("barred", list), lines);
}

namespace {

bool renameRecord(
    TVNDB *db, const char *section, const AnsiString &oldName, const AnsiString &newName)
{
    if (!isName(oldName))
        return refusePath(db);
    if (!IsValidRecordName(newName, false))
        return refuseName();
    return db->Move(path2(section, oldName), path2(section, newName));
}

bool writeNamed(TVNDB *db, const char *section, const AnsiString &name, const StringList &lines)
{
    if (!IsValidRecordName(name, false))
        return refuseName();
    return db->WriteStrings(path2(section, name), lines);
}

} // namespace

bool ListTemplates(TVNDB *db, StringList &names)
{
    return db->ReadStrings("templates", names);
}

bool ReadTemplate(TVNDB *db, const AnsiString &name, StringList &lines)
{
    if (!isName(name))
        return readNothing(lines);
    return db->ReadStrings(path2("templates", name), lines);
}

bool WriteTemplate(TVNDB *db, const AnsiString &name, const StringList &lines)
{
    return writeNamed(db, "templates", name, lines);
}

bool TemplateExists(TVNDB *db, const AnsiString &name)
{
    if (!isName(name))
        return false;
    return db->Exists(path2("templates", name));
}

bool DeleteTemplate(TVNDB *db, const AnsiString &name)
{
    if (!isName(name))
        return true;
    return db->Delete(path2("templates", name));
}

bool RenameTemplate(TVNDB *db, const AnsiString &oldName, const AnsiString &newName)
{
    return renameRecord(db, "templates", oldName, newName);
}

bool ListDrafts(TVNDB *db, StringList &names)
{
    return db->ReadStrings("drafts", names);
}

bool ReadDraft(TVNDB *db, const AnsiString &name, StringList &lines)
{
    return withMemory(db, [&] {
        if (!isName(name))
            return readNothing(lines);
        return db->ReadStrings(path2("drafts", name), lines);
    });
}

bool WriteDraft(TVNDB *db, const AnsiString &name, const StringList &lines)
{
    return withMemory(db, [&] {
        return writeNamed(db, "drafts", name, lines);
    });
}

bool DraftExists(TVNDB *db, const AnsiString &name)
{
    if (!isName(name))
        return false;
    return db->Exists(path2("drafts", name));
}

bool DeleteDraft(TVNDB *db, const AnsiString &name)
{
    if (!isName(name))
        return true;
    return db->Delete(path2("drafts", name));
}

bool RenameDraft(TVNDB *db, const AnsiString &oldName, const AnsiString &newName)
{
    return renameRecord(db, "drafts", oldName, newName);
}

bool ListContacts(TVNDB *db, StringList &names)
{
    return db->ReadStrings("contacts", names);
}

bool ReadContact(TVNDB *db, const AnsiString &address, StringList &lines)
{
    if (!isName(address))
        return readNothing(lines);
    return db->ReadStrings(path2("contacts", address), lines);
}

bool WriteContact(TVNDB *db, const AnsiString &address, const StringList &lines)
{
    return writeNamed(db, "contacts", address, lines);
}

bool DeleteContact(TVNDB *db, const AnsiString &address)
{
    if (!isName(address))
        return true;
    return db->Delete(path2("contacts", address));
}

// ---------------------------------------------------------------------------------------------
// Nyms and defaults

bool SetNymServer(TVNDB *db, const AnsiString &name, const AnsiString &value)
{
    return setLine(db, path2("nyms", "servers"), name, value);
}

AnsiString GetNymServer(TVNDB *db, const AnsiString &name)
{
    StringList lines;
    db->ReadStrings(path2("nyms", "servers"), lines);
    return lines.Values(name);
}

bool SetNymAccount(TVNDB *db, const AnsiString &text)
{
    // The nym text is comma text ("nym=a@b.example",keyid=...): the quotes around an item are
    // not part of the address that names the account.
    return setLine(db, path2("nyms", "accounts"), StripQuotes(ExtractAddress(text)), text);
}

bool ReadDefaultMessage(TVNDB *db, StringList &lines)
{
    return db->ReadStrings(path2("default", "message"), lines);
}

bool WriteDefaultMessage(TVNDB *db, const StringList &lines)
{
    return db->WriteStrings(path2("default", "message"), lines);
}

bool WriteDefaultArticle(TVNDB *db, const StringList &lines)
{
    return db->WriteStrings(path2("default", "article"), lines);
}

// ---------------------------------------------------------------------------------------------
// Queues

bool ListQueue(TVNDB *db, const AnsiString &queue, StringList &names)
{
    return withMemory(db, [&] {
        if (!isName(queue))
            return readNothing(names);
        return db->ReadStrings(path2("queues", queue), names);
    });
}

int CountQueue(TVNDB *db, const AnsiString &queue)
{
    StringList names;
    return ListQueue(db, queue, names) ? names.Count() : 0;
}

bool WriteQueuedMessage(
    TVNDB *db, const AnsiString &queue, const AnsiString &key, const StringList &lines)
{
    return withMemory(db, [&] {
        if (!isName(queue) || !isName(key))
            return refusePath(db);
        return db->WriteStrings(path3("queues", queue, key), lines);
    });
}

bool QueueMessageWithOriginal(
    TVNDB *db, const AnsiString &key, const StringList &message, const StringList &original)
{
    return withMemory(db, [&] {
        if (!WriteQueuedMessage(db, "messages", key, message))
            return false;
        if (WriteQueuedMessage(db, "original", key, original))
            return true;
        // A queued message without its original could not be taken back into the editor: the
        // queue keeps what it had.
        DeleteQueuedMessage(db, "messages", key);
        return false;
    });
}

bool TakeQueuedMessage(TVNDB *db, const AnsiString &queue, const AnsiString &key, StringList &lines)
{
    return withMemory(db, [&] {
        if (!isName(queue) || !isName(key))
            return readNothing(lines);
        StringList read;
        if (!db->ReadStrings(path3("queues", queue, key), read))
            return false;
        lines = read;
        return DeleteQueuedMessage(db, queue, key);
    });
}

bool DeleteQueuedMessage(TVNDB *db, const AnsiString &queue, const AnsiString &key)
{
    return withMemory(db, [&] {
        if (!isName(queue) || !isName(key))
            return true;
        return db->Delete(path3("queues", queue, key));
    });
}

bool FileOriginalMessage(
    TVNDB *db, const AnsiString &queue, const AnsiString &key, const AnsiString &mailbox)
{
    if (!isName(queue) || !isName(key))
        return refusePath(db);
    // The filed copy is written before anything is deleted, so a failure loses nothing.
    StringList original;
    if (!db->ReadStrings(path3("queues", "original", key), original))
        return false;
    if (!WriteMailboxMessage(db, mailbox, key, original))
        return false;
    if (!DeleteQueuedMessage(db, "original", key))
        return false;
    return DeleteQueuedMessage(db, queue, key);
}

// ---------------------------------------------------------------------------------------------
// Recovery copies

bool ListRecoveryCopies(TVNDB *db, StringList &keys)
{
    return db->ReadStrings("recovery", keys);
}

bool ReadRecoveryCopy(TVNDB *db, const AnsiString &key, StringList &lines)
{
    return withMemory(db, [&] {
        if (!isName(key))
            return readNothing(lines);
        return db->ReadStrings(path2("recovery", key), lines);
    });
}

bool WriteRecoveryCopy(TVNDB *db, const AnsiString &key, const StringList &lines)
{
    return withMemory(db, [&] {
        if (!isName(key))
            return refusePath(db);
        return db->WriteStrings(path2("recovery", key), lines);
    });
}

bool WriteRecoveryCopyText(TVNDB *db, const AnsiString &key, const AnsiString &record)
{
    return withMemory(db, [&] {
        if (!isName(key))
            return refusePath(db);
        return db->WriteText(path2("recovery", key), record);
    });
}

bool RecoveryCopyExists(TVNDB *db, const AnsiString &key)
{
    return isName(key) && db->Exists(path2("recovery", key));
}

bool DeleteRecoveryCopy(TVNDB *db, const AnsiString &key)
{
    return withMemory(db, [&] {
        if (!isName(key))
            return true;
        return db->Delete(path2("recovery", key));
    });
}

// ---------------------------------------------------------------------------------------------
// Mailboxes

bool ListMailboxes(TVNDB *db, StringList &names)
{
    return withMemory(db, [&] {
        return db->ReadStrings("mailboxes", names);
    });
}

bool ListMailbox(TVNDB *db, const AnsiString &mailbox, StringList &names)
{
    return withMemory(db, [&] {
        if (!isName(mailbox))
            return readNothing(names);
        return db->ReadStrings(path2("mailboxes", mailbox), names);
    });
}

bool ReadMailboxMessage(
    TVNDB *db, const AnsiString &mailbox, const AnsiString &key, StringList &lines)
{
    return withMemory(db, [&] {
        if (!isName(mailbox) || !isName(key))
            return readNothing(lines);
        return db->ReadStrings(path3("mailboxes", mailbox, key), lines);
    });
}

bool WriteMailboxMessage(
    TVNDB *db, const AnsiString &mailbox, const AnsiString &key, const StringList &lines)
{
    return withMemory(db, [&] {
        if (!IsValidRecordName(mailbox, true))
            return refuseName();
        if (!isName(key))
            return refusePath(db);
        return db->WriteStrings(path3("mailboxes", mailbox, key), lines);
    });
}

bool MoveMailboxMessage(
    TVNDB *db, const AnsiString &fromMailbox, const AnsiString &key, const AnsiString &toMailbox)
{
    return withMemory(db, [&] {
        if (!isName(fromMailbox) || !isName(key))
            return refusePath(db);
        if (!IsValidRecordName(toMailbox, true))
            return refuseName();
        // The target key points at the record before the source key lets go of it.
        return db->Move(path3("mailboxes", fromMailbox, key), path3("mailboxes", toMailbox, key));
    });
}

bool DeleteMailboxMessage(TVNDB *db, const AnsiString &mailbox, const AnsiString &key)
{
    return withMemory(db, [&] {
        if (!isName(mailbox) || !isName(key))
            return true;
        return db->Delete(path3("mailboxes", mailbox, key));
    });
}

bool RenameMailbox(TVNDB *db, const AnsiString &oldName, const AnsiString &newName)
{
    if (oldName.isEmpty() || newName.isEmpty())
        return false;
    StringList boxes;
    if (!ListMailboxes(db, boxes) || boxes.IndexOf(oldName) < 0 || boxes.IndexOf(newName) >= 0)
        return false;
    if (!IsValidRecordName(newName, true))
        return refuseName();
    return db->RenameKey(path2("mailboxes", oldName), newName);
}

bool DeleteMailbox(TVNDB *db, const AnsiString &mailbox)
{
    return withMemory(db, [&] {
        if (mailbox.isEmpty())
            return false;
        if (!isName(mailbox))
            return true;
        StringList keys;
        if (!ListMailbox(db, mailbox, keys))
            return false;
        // A message that cannot be deleted keeps its mailbox, so that nothing is left unreachable.
        for (const AnsiString &key : keys)
            if (!DeleteMailboxMessage(db, mailbox, key))
                return false;
        return db->Delete(path2("mailboxes", mailbox));
    });
}

// ---------------------------------------------------------------------------------------------
// Logs, SMTP host profiles, proxies

bool ReadLog(TVNDB *db, const AnsiString &log, StringList &lines)
{
    if (log.isEmpty())
        return false;
    if (!isName(log))
        return readNothing(lines);
    return db->ReadStrings(path2("logs", log), lines);
}

bool WriteLog(TVNDB *db, const AnsiString &log, const StringList &lines)
{
    if (log.isEmpty())
        return false;
    if (!isName(log))
        return refusePath(db);
    return db->WriteStrings(path2("logs", log), lines);
}

bool ReadSmtpHosts(TVNDB *db, StringList &lines)
{
    return db->ReadStrings("smtphosts", lines);
}

bool WriteSmtpHosts(TVNDB *db, const StringList &lines)
{
    return db->WriteStrings("smtphosts", lines);
}

bool GetSmtpHostConfig(TVNDB *db, const AnsiString &name, StringList &items)
{
    if (name.isEmpty())
        return false;
    StringList lines;
    if (!db->ReadStrings("smtphosts", lines))
        return false;
    if (lines.Count() > 0)
        items.SetCommaText(lines.Values(name));
    return true;
}

bool SetSmtpHostConfig(TVNDB *db, const AnsiString &name, const StringList &items)
{
    if (!IsValidRecordName(name, true))
        return name.isEmpty() ? false : refuseName();
    return setLine(db, "smtphosts", name, items.CommaText());
}

bool SmtpHostExists(TVNDB *db, const AnsiString &name)
{
    if (name.isEmpty())
        return false;
    StringList lines;
    db->ReadStrings("smtphosts", lines);
    return !lines.Values(name).isEmpty();
}

bool ReadProxies(TVNDB *db, StringList &lines)
{
    return db->ReadStrings("proxies", lines);
}

bool WriteProxies(TVNDB *db, const StringList &lines)
{
    return db->WriteStrings("proxies", lines);
}

bool GetProxyConfig(TVNDB *db, const AnsiString &name, StringList &items)
{
    return getLine(db, "proxies", name, items);
}

bool SetProxyConfig(TVNDB *db, const AnsiString &name, const StringList &items)
{
    if (!IsValidRecordName(name, true))
        return name.isEmpty() ? false : refuseName();
    return setLine(db, "proxies", name, items.CommaText());
}

bool ProxyExists(TVNDB *db, const AnsiString &name)
{
    StringList lines;
    db->ReadStrings("proxies", lines);
    return !lines.Values(name).isEmpty();
}

bool ListProxiesByProtocol(
    TVNDB *db, StringList *http, StringList *smtp, StringList *nntp, StringList *pop3)
{
    if (!http && !smtp && !nntp && !pop3)
        return false;
    for (StringList *l : { http, smtp, nntp, pop3 })
        if (l)
            l->Clear();
    StringList lines;
    const bool ok = db->ReadStrings("proxies", lines);
    for (int i = 0; i < lines.Count(); ++i) {
        StringList items;
        items.SetCommaText(lines.ValueFromIndex(i));
        const AnsiString name = lines.Names(i);
        if (http && items.Values("httpproxy") == "1")
            http->Add(name);
        if (smtp && items.Values("smtpproxy") == "1")
            smtp->Add(name);
        if (pop3 && items.Values("pop3proxy") == "1")
            pop3->Add(name);
        if (nntp && items.Values("nntpproxy") == "1")
            nntp->Add(name);
    }
    return ok;
}

void SetMessageFlag(AnsiString &key, quint16 bits)
{
    if (key.size() < 17)
        return;
    quint16 w = quint16(static_cast<unsigned char>(key[15]))
        | quint16(static_cast<unsigned char>(key[16]) << 8);
    w |= bits;
    key[15] = char(w & 0xFF);
    key[16] = char(w >> 8);
}
