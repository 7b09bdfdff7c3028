/*
 * Removes files through the erasing engine's table of entry points, or by plain deletion when
 * erasing is switched off in the settings. EraseFile, EraseFolder and EraseFiles lead to
 * EraseFileList, which prunes the list, fills an engine context and starts it, and offers plain
 * deletion if the engine fails. The entry table, the started flag and the delay function are
 * shared by the whole unit. LoadEraser and UnloadEraser bracket the engine's life, though an erase
 * starts it on demand.
 */
#include "eraser.h"

#include "global.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/settings.h"
#include "utility.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcEraser, "vno.eraser", QtWarningMsg)

namespace {

EraserEntryPoints g_entries = LinkedEraserEntryPoints();
bool g_loaded = false;
std::function<void(int)> g_delay;

// Waits go through here so that a function given to SetEraserDelayFunction can take the place of
// Delay; an empty one falls back to it.
void waitFor(int ms)
{
    if (g_delay)
        g_delay(ms);
    else
        Delay(unsigned(ms));
}

// A missing entry is a programming error (the table was replaced badly): the access error, then
// the assertion stop.
template <typename F> F need(F f, const char *expr)
{
    // expr reads like "eraserinit != NULL"; the text before its first space, here eraserinit, is
    // the name shown to the user.
    if (!f) {
        ShowMessageDlg(MainForm(),
            AnsiString("Eraser access error:\n") + "the engine has no entry for "
                + AnsiString(expr).left(AnsiString(expr).indexOf(' ')),
            mtError, mbOK);
        qFatal("Assertion failed: %s, file eraser", expr);
        std::abort();
    }
    return f;
}

// The engine runs between LoadEraser and UnloadEraser; an erase asked for outside that time
// (a tool, a test) starts it first.
void ensureStarted()
{
    if (g_loaded)
        return;
    need(g_entries.init, "eraserinit != NULL")();
    g_loaded = true;
}

enum class Kind { Missing, File, Directory };

// lstat does not follow symbolic links, so a link counts as a file even when it points to a
// directory or to nothing. That matches unlink, which removes the link itself.
Kind kindOf(const AnsiString &name)
{
    struct stat st;
    if (::lstat(name.constData(), &st) != 0)
        return Kind::Missing;
    return S_ISDIR(st.st_mode) ? Kind::Directory : Kind::File;
}

bool exists(const AnsiString &name)
{
    return kindOf(name) != Kind::Missing;
}

// The engine's reasons for a failed run, one per line.
AnsiString engineReasons(ERASER_HANDLE context)
{
    // These two entries are optional: EraserAvailable does not ask for them, and without them the
    // message simply carries no reasons.
    if (!g_entries.errorStringCount || !g_entries.errorString)
        return AnsiString();
    uint16_t count = 0;
    if (g_entries.errorStringCount(context, &count) != ERASER_OK)
        return AnsiString();
    AnsiString text;
    for (uint16_t i = 0; i < count && i < 20; ++i) {
        char buf[1024];
        uint16_t len = sizeof buf;
        if (g_entries.errorString(context, i, buf, &len) == ERASER_OK)
            text += "\n" + AnsiString(buf, len);
    }
    return text;
}

// Plain deletion: up to 10 attempts, 500 ms apart; names that went are dropped from the list.
bool plainDelete(StringList &files)
{
    QList<int> errors;
    for (int attempt = 0; attempt < 10 && !files.IsEmpty(); ++attempt) {
        // The wait comes before each retry but not before the first try, so ten attempts pause for
        // 9 x 500 ms, 4.5 seconds, at most.
        if (attempt > 0)
            waitFor(500);
        errors.clear();
        // Going from the end keeps the remaining indexes valid after a Delete, and prepending
        // keeps errors in step with files: if b of a, b, c goes, files is a, c and errors holds
        // the code of a, then that of c. A name already gone (ENOENT) counts as deleted.
        for (int i = files.Count() - 1; i >= 0; --i) {
            if (::unlink(files[i].constData()) == 0 || errno == ENOENT)
                files.Delete(i);
            else
                errors.prepend(errno);
        }
    }
    if (files.IsEmpty())
        return true;
    // A deletion that failed for good is not kept quiet.
    for (int i = 0; i < files.Count(); ++i)
        ShowMessageDlg(MainForm(),
            "Deleting the file, " + files[i] + ", failed!  \n\n"
                + SysErrorMessage(i < errors.size() ? errors[i] : EIO),
            mtError, mbOK);
    return false;
}

} // namespace

EraserEntryPoints LinkedEraserEntryPoints()
{
    EraserEntryPoints e;
    e.version = &eraserVersion;
    e.init = &eraserInit;
    e.end = &eraserEnd;
    e.createContextEx = &eraserCreateContextEx;
    e.setDataType = &eraserSetDataType;
    e.addItem = &eraserAddItem;
    e.startSync = &eraserStartSync;
    e.start = &eraserStart;
    e.destroyContext = &eraserDestroyContext;
    e.errorStringCount = &eraserErrorStringCount;
    e.errorString = &eraserErrorString;
    return e;
}

// The started flag is left as it is: a table set while the engine runs gets no init call, and
// UnloadEraser then calls the end entry of the new table.
void SetEraserEntryPoints(const EraserEntryPoints &entries)
{
    g_entries = entries;
}

void SetEraserDelayFunction(std::function<void(int)> delay)
{
    g_delay = std::move(delay);
}

bool EraserAvailable()
{
    const EraserEntryPoints &e = g_entries;
    return e.version && e.init && e.end && e.createContextEx && e.setDataType && e.addItem
        && e.startSync && e.start && e.destroyContext;
}

bool LoadEraser()
{
    const EraserEntryPoints &e = g_entries;
    // The version entry identifies the engine; its text is not examined.
    if (!e.version) {
        ShowMessageDlg(nullptr,
            "The eraser built into VN has been replaced with an  \n"
            "unknow version. You must use the eraser that came with VN.  \n"
            "Reinstalling the program will solve the problem.",
            mtError, mbOK);
        return false;
    }
    if (!EraserAvailable()) {
        ShowMessageDlg(nullptr,
            "Sorry, I failed to load the eraser. The error reported was:\n\n"
            "the engine lacks an entry point",
            mtError, mbOK);
        return false;
    }
    qCInfo(lcEraser, "engine %s", e.version());
    // Its result tells nothing the program acts on.
    e.init();
    g_loaded = true;
    return true;
}

void UnloadEraser()
{
    // The end entry is called once per start, so a second call does nothing; a later erase starts
    // the engine again through ensureStarted.
    if (!g_loaded)
        return;
    need(g_entries.end, "eraserend != NULL")();
    g_loaded = false;
}

bool EraserLoaded()
{
    return g_loaded;
}

EraserSettings EraserSettingsFromGroup(const StringList &group)
{
    EraserSettings s;
    s.enabled = GroupBool(group, GRP_ERASER, "eraser");
    const AnsiString method = GroupText(group, GRP_ERASER, "method");
    // Only "rnd" reads the passes setting, held to 1 to 35, so 0 becomes 1 and 50 becomes 35. The
    // other methods have fixed counts, and an unknown or empty name gets DoD with 7.
    if (method == "gut") {
        s.methodId = ERASER_METHOD_ID_GUTMANN;
        s.passes = 35;
    } else if (method == "rnd") {
        s.methodId = ERASER_METHOD_ID_RANDOM;
        s.passes = std::clamp(GroupInt(group, GRP_ERASER, "passes"), 1, 35);
    } else {
        s.methodId = ERASER_METHOD_ID_DOD;
        s.passes = 7;
    }
    return s;
}

EraserSettings ReadEraserSettings()
{
    return EraserSettingsFromGroup(ReadSettingGroup(GRP_ERASER));
}

AnsiString EraserErrorText(int code)
{
    // From -2 to -7 the code gives the position of the rejected parameter, so -4 means parameter
    // 3. EraseFileList asks only about negative results.
    switch (code) {
    case -1:
        return "Unspecified error   ";
    case -2:
        return "Parameter 1 invalid   ";
    case -3:
        return "Parameter 2 invalid   ";
    case -4:
        return "Parameter 3 invalid   ";
    case -5:
        return "Parameter 4 invalid   ";
    case -6:
        return "Parameter 5 invalid   ";
    case -7:
        return "Parameter 6 invalid   ";
    case -8:
        return "Out of memory   ";
    case -9:
        return "Failed to start thread   ";
    case -10:
        return "BUG!   ";
    case -11:
        return "Context array full   ";
    case -12:
        return "Library not initialized   ";
    case -13:
        return "Failed because the thread is running   ";
    case -14:
        return "Failed because the thread is not running   ";
    case -15:
        return "Operation not permitted   ";
    case -32:
        return "Function not implemented   ";
    default:
        return "No error   ";
    }
}

bool EraseFile(const AnsiString &fileName, bool async)
{
    StringList files;
    files.Add(fileName);
    return EraseFileList(files, async);
}

// Directories among the matches are left alone by EraseFileList, so subfolders stay, as does the
// folder itself. The outcome is not passed on to the caller.
void EraseFolder(const AnsiString &folder, bool async)
{
    StringList files;
    if (FindFiles(&files, AddBackslash(folder) + "*.*", faAnyFile) > 0)
        EraseFiles(files, async);
}

bool EraseFiles(StringList &files, bool async)
{
    return EraseFileList(files, async);
}

// Works on the caller's own list: missing names and directories are taken out of it, as are files
// deleted while erasing is off, but a successful engine run leaves its names in. With async, true
// says only that the run was started, not that the files are gone.
bool EraseFileList(StringList &files, bool async)
{
    const EraserSettings settings = ReadEraserSettings();

    // Names that are gone need nothing; a directory is never erased or deleted here (a folder
    // being erased may hold one), so it stays and the result says not everything went.
    bool skipped = false;
    for (int i = files.Count() - 1; i >= 0; --i) {
        const Kind k = kindOf(files[i]);
        if (k == Kind::Missing) {
            files.Delete(i);
        } else if (k == Kind::Directory) {
            qCInfo(lcEraser, "directory left alone: %s", files[i].constData());
            files.Delete(i);
            skipped = true;
        }
    }
    if (files.IsEmpty())
        return !skipped;

    if (!settings.enabled)
        return plainDelete(files) && !skipped;

    ensureStarted();
    const EraserEntryPoints &e = g_entries;
    ERASER_HANDLE context = 0;
    bool haveContext = false;
    // While failure is empty the next step runs; once it is set the remaining steps are skipped,
    // so result still holds the failing call's code for EraserErrorText.
    AnsiString failure;
    int32_t result = need(e.createContextEx, "erasercreatecontextex != NULL")(
        &context, uint16_t(settings.methodId), uint16_t(settings.passes), 1);
    if (result < 0) {
        failure = "I failed creating eraser context. Eraser reports: \n\n";
    } else {
        haveContext = true;
        result = need(e.setDataType, "erasersetdatatype != NULL")(context, ERASER_DATA_FILES);
        if (result < 0)
            failure = "I failed setting eraser data type. Eraser reports: \n\n";
    }
    if (failure.isEmpty()) {
        for (const AnsiString &name : files) {
            result = need(e.addItem, "eraseradditem != NULL")(
                context, name.constData(), uint16_t(std::min<qsizetype>(name.size(), 0xFFFF)));
            if (result < 0) {
                failure = "I failed adding erase filename, " + name + "! Eraser reports: \n\n";
                break;
            }
        }
    }
    if (failure.isEmpty()) {
        result = async ? need(e.start, "eraserstart != NULL")(context)
                       : need(e.startSync, "eraserstartsync != NULL")(context);
        if (result < 0)
            failure = "I failed starting eraser thread. Eraser reports: \n\n";
    }
    if (failure.isEmpty()) {
        if (!async)
            need(e.destroyContext, "eraserdestroycontext != NULL")(context);
        return !skipped;
    }

    // The engine failed: say why, then offer a plain deletion of whatever is still there.
    AnsiString text = failure + EraserErrorText(result);
    // The reasons are read through the context, so this must come before it is destroyed below.
    if (haveContext)
        text += engineReasons(context);
    ShowMessageDlg(MainForm(), text, mtError, mbOK);
    if (haveContext)
        need(e.destroyContext, "eraserdestroycontext != NULL")(context);
    // The engine may have removed some files before it failed, so only those still there are asked
    // about.
    for (int i = files.Count() - 1; i >= 0; --i)
        if (!exists(files[i]))
            files.Delete(i);
    if (files.IsEmpty())
        return !skipped;

    waitFor(200);
    AnsiString question = "Eraser failed to remove the following file(s). Shall I just \n"
                          "go aheadand delete them? \n\n";
    for (const AnsiString &name : files)
        question += name + "\r\n";
    // Any answer but Yes leaves the files in place.
    if (ShowMessageDlg(MainForm(), question, mtConfirmation, mbYesNo, mrNo) != mrYes)
        return false;
    bool all = true;
    for (const AnsiString &name : files) {
        if (::unlink(name.constData()) != 0 && errno != ENOENT) {
            // errno is saved at once because the wait and the message box can overwrite it.
            const int err = errno;
            all = false;
            waitFor(200);
            ShowMessageDlg(MainForm(),
                "Deleting the file, " + name + ", failed!  \n\n" + SysErrorMessage(err), mtError,
                mbOK);
        }
    }
    return all && !skipped;
}
