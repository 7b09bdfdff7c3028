/*
 * Binds the linked packet library to the program and passes calls on to it through a table of
 * function pointers. LoadMixLib runs first: it sees to the configuration file, undoes an
 * interrupted pruning, checks the table and the version, initialises the library and makes sure an
 * entropy file exists. The wrappers fetch their entry from the shared table at each call, so a
 * replaced table takes effect at once. Apart from MixlibVersion, they end the process when their
 * entry is null. UnloadMixLib releases the library only if the binding passed the version test.
 */
#include "mixmaster.h"

#include "mixfiles.h"
#include "mixranddlgs.h"
#include "platform/text/atomicfile.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"

#include <QFileInfo>

#include <openssl/rand.h>

#include <cstdlib>

namespace {

// Set once the version test has passed and cleared by UnloadMixLib. The wrappers don't look at it;
// they go by the table alone.
bool g_loaded = false;
// Filled during static initialisation, so the table is complete before LoadMixLib runs.
MixlibEntryPoints g_entries = LinkedMixlibEntryPoints();

bool fileExists(const AnsiString &path)
{
    return QFileInfo::exists(ToPath(path));
}

void accessError(const char *entry)
{
    ShowMessageDlg(nullptr,
                   AnsiString("Mixmaster library access error:\n") + "the library has no entry " + entry,
                   mtError, mbOK);
}

// A missing entry other than mix_version is a programming error (the table was replaced badly).
[[noreturn]] void missingEntry(const char *expr)
{
    qFatal("Assertion failed: %s, file mixmaster", expr);
    // Keeps the [[noreturn]] promise even if qFatal should come back.
    std::abort();
}

// Hands back the pointer itself, so a wrapper can call it in the same expression with its
// parameter types intact. On a null entry the user sees the message box first, then the process
// ends; callers therefore need no null test.
template<typename F> F need(F f, const char *entry, const char *expr)
{
    if (!f) {
        accessError(entry);
        missingEntry(expr);
    }
    return f;
}

// Leading decimal digits of a version part, saturating.
long long versionPart(const AnsiString &part)
{
    long long v = 0;
    for (char c : part) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + (c - '0');
        // Tested after every digit, so v can't overflow however long the part is. Two parts above
        // the cap compare as equal: 1234567890 and 9999999999 both become 1000000000.
        if (v > 1000000000LL)
            return 1000000000LL;
    }
    // A part that is empty or starts with a non-digit counts as 0.
    return v;
}

} // namespace

// ---- Directories and file names ----------------------------------------------------------------

AnsiString MixHomeDir()
{
    return AppDir();
}

AnsiString MixDataDir()
{
    return GetDataDir();
}

AnsiString MixCfgFile() { return MixDataDir() + "mix.cfg"; }
AnsiString MixConfigFile() { return MixCfgFile(); }
AnsiString MixIniFile() { return MixDataDir() + "mix.ini"; }
AnsiString MixErrLogFile() { return MixDataDir() + "errlog"; }
AnsiString MixPoolDir() { return MixDataDir() + "pool/"; }
AnsiString MixRandFile() { return MixDataDir() + "mixrand.bin"; }
AnsiString MixMlistFile() { return MixDataDir() + "mlist.txt"; }
// Built from the mlist.txt path, so the backup always lies beside the file it belongs to.
AnsiString MixMlistBackupFile() { return MixMlistFile() + ".org"; }
AnsiString MixRlistFile() { return MixDataDir() + "rlist.txt"; }
AnsiString MixPubringFile() { return MixDataDir() + "pubring.mix"; }
AnsiString MixPubringUpdFile() { return MixDataDir() + "pubring.upd"; }
AnsiString MixPgpPubringFile() { return MixDataDir() + "pubring.asc"; }
AnsiString MixStarexFile() { return MixDataDir() + "starex.txt"; }
AnsiString MixAllPingersFile() { return MixDataDir() + "allpingers.txt"; }
AnsiString MixTlsFile() { return MixDataDir() + "mix.tls"; }
AnsiString MixType2ListFile() { return MixDataDir() + "type2.list"; }

bool MixLibAvailable()
{
    return g_loaded;
}

// ---- Configuration file ------------------------------------------------------------------------

AnsiString MixCfgText()
{
    // The library must leave every packet in the pool instead of mailing it, keep no dummy
    // traffic of its own and never act as a remailer.
    return AnsiString("# mix.cfg - mixmaster configuration file\n"
                      "NAME       anonymous\n"
                      "ADDRESS    nobody@nowhere.invalid\n"
                      "SENDMAIL   outfile\n"
                      "ERRLOG     errlog\n"
                      "OUTDUMMYP  0\n"
                      "REMAIL     n\n");
}

bool WriteMixCfg(AnsiString *error)
{
    // An existing file counts as success whatever it holds, and error is then left as it was.
    const AnsiString file = MixCfgFile();
    if (fileExists(file))
        return true;
    const AnsiString dir = MixDataDir();
    if (dir.isEmpty() || !QFileInfo(ToPath(dir)).isDir()) {
        if (error)
            *error = dir + ": the data directory does not exist";
        return false;
    }
    return WriteFileAtomic(file, MixCfgText(), error);
}

// ---- Version ------------------------------------------------------------------------------------

int CompareMixVersions(const AnsiString &a, const AnsiString &b)
{
    const QList<QByteArray> pa = a.split('.');
    const QList<QByteArray> pb = b.split('.');
    const qsizetype n = qMax(pa.size(), pb.size());
    for (qsizetype i = 0; i < n; ++i) {
        // The shorter version is filled up with zeros, and the first differing part decides. For
        // "3.1" against "3.0.2" the first parts are equal, then 1 > 0 gives 1 and the last part is
        // never read.
        const long long va = i < pa.size() ? versionPart(pa[i]) : 0;
        const long long vb = i < pb.size() ? versionPart(pb[i]) : 0;
        if (va != vb)
            return va < vb ? -1 : 1;
    }
    return 0;
}

// ---- Start-up and shutdown ---------------------------------------------------------------------

bool LoadMixLib()
{
    // 1. The library's configuration; without a data directory the library cannot run.
    if (!fileExists(MixCfgFile())) {
        // The configuration has to stand in the data directory before MixlibInit is given that
        // directory further down.
        AnsiString err;
        if (!WriteMixCfg(&err)) {
            ShowMessageDlg(nullptr, "Sorry, I failed to write the file, mix.cfg! \n" + err,
                           mtError, mbOK);
            return false;
        }
    }

    // An encryption that was interrupted left the pruned statistics in place.
    RecoverMlist();

    // 2-6. The library is linked in: it must answer.
    const MixlibEntryPoints &e = g_entries;
    // A missing mix_version shows up in the version test below.
    if (!e.init || !e.exit || !e.encrypt || !e.send || !e.rndMouse || !e.rndBytes
        || !e.rndNumber || !e.bufNew || !e.bufFree || !e.bufAppend) {
        // Caught here, a gap in the table ends start-up with a message and false; left to a
        // wrapper, it would abort the process.
        ShowMessageDlg(nullptr,
                       "I failed to load the Mixmaster library built into VN!   \nThe error reported "
                       "was: the library lacks an entry point",
                       mtError, mbOK);
        return false;
    }

    // 7. Version test.
    const AnsiString version = MixlibVersion();
    // Without a mix_version entry the version is empty, which reads as 0; 0 < 3 then refuses the
    // library here, after MixlibVersion has shown its own message.
    if (CompareMixVersions(version, kRequiredMixVersion) < 0) {
        ShowMessageDlg(nullptr,
                       "You have mixmaster version " + version
                           + ". Veltane requires   \nmix 3.0.2 or higher. You'll need to upgrade!",
                       mtError, mbOK);
        return false;
    }
    // Set before the entropy step, which can still return false: UnloadMixLib then calls mix_exit
    // all the same.
    g_loaded = true;

    // 8. Its result tells nothing the program acts on.
    MixlibInit(MixDataDir());

    // 9. The library's entropy file.
    if (fileExists(MixRandFile()))
        return true;
    // The question is asked only when the database file already exists; without one the dialog
    // follows after a short wait.
    if (fileExists(GetDatabaseFileName())) {
        const int r = ShowCaptionBox(
            nullptr,
            "I see mixmaster is loaded but it's entropy file, mixrand.bin, is  \nmissing! We need "
            "to create a new one. It's easy.",
            GetVersionText(), mtConfirmation, mbOKCancel, mrOk);
        if (r != mrOk)
            return false;
    } else {
        Delay(300);
    }
    // With no entropy file, the outcome of this dialog decides whether start-up succeeds.
    return RunMixRandDlg(nullptr);
}

void UnloadMixLib()
{
    // Makes a second call, or one after a failed binding, do nothing.
    if (!g_loaded)
        return;
    MixlibExit();
    g_loaded = false;
}

bool MixLibLoaded()
{
    return g_loaded;
}

// ---- Wrappers -----------------------------------------------------------------------------------

AnsiString MixlibVersion()
{
    if (!g_entries.version) {
        accessError("mix_version");
        return AnsiString();
    }
    const char *v = g_entries.version();
    return v ? AnsiString(v) : AnsiString();
}

int MixlibInit(const AnsiString &dataDir)
{
    return need(g_entries.init, "mix_init", "mixinit != NULL")(dataDir.constData());
}

void MixlibExit()
{
    need(g_entries.exit, "mix_exit", "mixexit != NULL")();
}

int MixlibEncrypt(int type, MixBuffer *message, const AnsiString &chain, int copies,
                  MixBuffer *feedback)
{
    return need(g_entries.encrypt, "mix_encrypt", "mixencrypt != NULL")(
        type, message, chain.constData(), copies, feedback);
}

int MixlibSend()
{
    return need(g_entries.send, "mix_send", "mixsend != NULL")();
}

int MixlibRndMouse(quint32 msg, quint32 wparam, quint32 lparam)
{
    return need(g_entries.rndMouse, "rnd_mouse", "rndmouse != NULL")(msg, wparam, lparam);
}

int MixlibRndBytes(unsigned char *buffer, int count)
{
    return need(g_entries.rndBytes, "rnd_bytes", "rndbytes != NULL")(buffer, count);
}

int MixlibRndNumber(int n)
{
    return need(g_entries.rndNumber, "rnd_number", "rndnumber != NULL")(n);
}

MixBuffer *MixlibBufNew()
{
    MixBuffer *b = need(g_entries.bufNew, "buf_new", "bufnew != NULL")();
    // Flagged before the caller can put any text into the buffer. A null result is passed on
    // unchanged.
    if (b)
        b->sensitive = 1;
    return b;
}

void MixlibBufFree(MixBuffer *buffer)
{
    need(g_entries.bufFree, "buf_free", "buffree != NULL")(buffer);
}

void MixlibBufAppend(MixBuffer *buffer, const void *data, int length)
{
    need(g_entries.bufAppend, "buf_append", "bufappend != NULL")(
        buffer, static_cast<const unsigned char *>(data), length);
}

int RandomIndex(int n)
{
    if (n <= 1)
        return 0;
    // Rejection sampling keeps every index equally likely.
    const quint32 range = quint32(n);
    // The largest multiple of n that fits. For n = 10, 4294967295 % 10 is 5, so limit is
    // 4294967290 and the values 0 to 4294967289 give each last digit equally often.
    const quint32 limit = 0xFFFFFFFFu - (0xFFFFFFFFu % range);
    // Fewer than half of all draws can be rejected, even for the largest n, so the loop soon ends.
    for (;;) {
        quint32 r = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) != 1)
            return 0;
        if (r < limit)
            return int(r % range);
    }
}

// ---- Entry-point table -------------------------------------------------------------------------

MixlibEntryPoints LinkedMixlibEntryPoints()
{
    MixlibEntryPoints e;
    e.version = &mix_version;
    e.init = &mix_init;
    e.exit = &mix_exit;
    e.encrypt = &mix_encrypt;
    e.send = &mix_send;
    e.rndMouse = &rnd_mouse;
    e.rndBytes = &rnd_bytes;
    e.rndNumber = &rnd_number;
    e.bufNew = &buf_new;
    e.bufFree = &buf_free;
    e.bufAppend = &buf_append;
    return e;
}

void SetMixlibEntryPoints(const MixlibEntryPoints &entries)
{
    // Replaces the whole table: an entry left null in the new one is missing from then on. The
    // loaded state stays as it is.
    g_entries = entries;
}
