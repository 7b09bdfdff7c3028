// The erase operations: settings, the engine binding, the failure report and the plain-deletion
// offer. Real files in a temporary directory; an engine that fails on purpose where needed.

#include "platform/eraser/eraserinternal.h"
#include "platform/ui/messagebox.h"
#include "shell/eraser.h"
#include "shell/settings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- an engine whose steps can be made to fail ----------------------------------------------

struct Fake {
    // The fake steps hand these results back unchanged. Zero is success, and an ERASER_ERROR value
    // makes just that step fail.
    int32_t createResult = 0;
    int32_t dataTypeResult = 0;
    // The default of -1 can never equal a list size, so no addition fails unless a test sets an
    // index.
    int addItemFailsAt = -1; // index of the item whose addition fails
    int32_t startResult = 0;
    bool startDeletes = false; // the run removes the files before it fails
    int creates = 0, destroys = 0, starts = 0, inits = 0, ends = 0;
    // Holds the names accepted by fAdd in order; fStart walks this list when the run is to delete
    // the files.
    QList<AnsiString> items;
    uint16_t method = 0, passes = 0;
};
// The entry points are plain functions with no place for a test object, so they share their state
// through this global. Assigning Fake() puts all switches and counters back to their defaults.
Fake fake;

int32_t fInit()
{
    ++fake.inits;
    return 0;
}
int32_t fEnd()
{
    ++fake.ends;
    return 0;
}
const char *fVersion()
{
    return "fake";
}
// The handle is written and the creation counted even when a failure is returned. A caller
// therefore has to go by the result, not by the handle, when it decides whether there is a context
// to destroy.
int32_t fCreate(ERASER_HANDLE *h, uint16_t m, uint16_t p, uint8_t)
{
    ++fake.creates;
    fake.method = m;
    fake.passes = p;
    *h = 7;
    return fake.createResult;
}
int32_t fDataType(ERASER_HANDLE, uint16_t)
{
    return fake.dataTypeResult;
}
int32_t fAdd(ERASER_HANDLE, const char *item, uint16_t len)
{
    // The number of items already taken is the index of the one being added. With addItemFailsAt =
    // 1, the first file goes in at size 0 and the second is refused at size 1.
    if (fake.items.size() == fake.addItemFailsAt)
        return ERASER_ERROR_PARAM3;
    fake.items << AnsiString(item, len);
    return 0;
}
int32_t fStart(ERASER_HANDLE)
{
    ++fake.starts;
    // The deletion comes before the return, so a run can report failure although its files are
    // already gone.
    if (fake.startDeletes)
        for (const AnsiString &i : fake.items)
            ::unlink(i.constData());
    return fake.startResult;
}
int32_t fDestroy(ERASER_HANDLE)
{
    ++fake.destroys;
    return 0;
}

// Each call builds a new table, so a test can clear one entry, as LoadChecksTheEngine does,
// without touching the tables of other tests. Both start entries lead to fStart, so a run is
// counted whichever one is called.
EraserEntryPoints fakeEntries()
{
    EraserEntryPoints e;
    e.version = &fVersion;
    e.init = &fInit;
    e.end = &fEnd;
    e.createContextEx = &fCreate;
    e.setDataType = &fDataType;
    e.addItem = &fAdd;
    e.startSync = &fStart;
    e.start = &fStart;
    e.destroyContext = &fDestroy;
    return e;
}

int g_passes = 0;
// The linked engine calls this through the pass observer, and the fake steps never do. The count
// adds up over files: two files at seven passes give 14.
void countPasses(const char *, int, int, void *)
{
    ++g_passes;
}

// ---- fixture -------------------------------------------------------------------------------

class Eraser : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        MessageBoxSeam::clear();
        group = StringList();
        // The source looks at the group member when it is called, not now, so a test can fill the
        // group after SetUp and still have its settings used.
        SetSettingGroupSource(
            [this](const AnsiString &g) { return g == "eraser" ? group : StringList(); });
        pauses.clear();
        // Records the requested pauses instead of sleeping. The ten attempts of a failing deletion
        // would otherwise cost 9 x 500 ms = 4.5 seconds.
        SetEraserDelayFunction([this](int ms) { pauses << ms; });
        fake = Fake();
        g_passes = 0;
        eraserSetPassObserver(&countPasses, nullptr);
    }
    void TearDown() override
    {
        eraserSetPassObserver(nullptr, nullptr);
        // Unloading comes first, while the entry points the test installed are still set; only
        // then are the linked ones put back for the next test.
        UnloadEraser();
        SetEraserEntryPoints(LinkedEraserEntryPoints());
        // This function and the group source both capture the fixture, so they must be dropped
        // before it is destroyed.
        SetEraserDelayFunction(nullptr);
        SetSettingGroupSource(nullptr);
        MessageBoxSeam::clear();
    }

    // Returns the path in the file system's encoding, as the erase functions take it. The file is
    // closed when f goes out of scope, so its content is written out before the caller goes on.
    // The check is an EXPECT because ASSERT macros cannot be used in a function that returns a
    // value.
    AnsiString make(const char *name, const QByteArray &data = "secret")
    {
        const AnsiString p = QFile::encodeName(dir.filePath(QString::fromLatin1(name)));
        QFile f(QFile::decodeName(p));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return p;
    }
    static bool there(const AnsiString &p)
    {
        // lstat looks at the name itself. With stat, a symbolic link would be judged by its
        // target, and a dangling one would count as gone.
        struct stat st;
        return ::lstat(p.constData(), &st) == 0;
    }
    QStringList texts() const
    {
        QStringList out;
        for (const MessageBoxRecord &r : MessageBoxSeam::shown())
            out << QString::fromLatin1(r.text);
        return out;
    }

    QTemporaryDir dir;
    StringList group;
    QList<int> pauses;
};

// ---- settings --------------------------------------------------------------------------------

TEST_F(Eraser, SettingsChooseMethodAndPasses)
{
    struct Case {
        QList<const char *> items;
        bool enabled;
        int method;
        int passes;
    };
    // Only the random method listens to "passes": dod stays at 7 even with passes=3. For rnd, text
    // that is no number and values below 1 give 1, and 99 is cut to 35. Keys match in any case,
    // but values do not, so "METHOD=gut" works and "method=Gut" falls back to the default.
    const Case cases[] = {
        { {}, true, ERASER_METHOD_ID_DOD, 7 },
        { { "method=gut" }, true, ERASER_METHOD_ID_GUTMANN, 35 },
        { { "method=Gut" }, true, ERASER_METHOD_ID_DOD, 7 }, // case matters
        { { "method=dod", "passes=3" }, true, ERASER_METHOD_ID_DOD, 7 },
        { { "method=zzz" }, true, ERASER_METHOD_ID_DOD, 7 },
        { { "method=rnd" }, true, ERASER_METHOD_ID_RANDOM, 1 },
        { { "method=rnd", "passes=5" }, true, ERASER_METHOD_ID_RANDOM, 5 },
        { { "method=rnd", "passes=abc" }, true, ERASER_METHOD_ID_RANDOM, 1 },
        { { "method=rnd", "passes=0" }, true, ERASER_METHOD_ID_RANDOM, 1 },
        { { "method=rnd", "passes=-4" }, true, ERASER_METHOD_ID_RANDOM, 1 },
        { { "method=rnd", "passes=99" }, true, ERASER_METHOD_ID_RANDOM, 35 },
        { { "eraser=0" }, false, ERASER_METHOD_ID_DOD, 7 },
        { { "eraser=true" }, false, ERASER_METHOD_ID_DOD, 7 }, // only "1" is on
        { { "eraser=" }, true, ERASER_METHOD_ID_DOD, 7 },
        { { "ERASER=1", "METHOD=gut" }, true, ERASER_METHOD_ID_GUTMANN, 35 },
    };
    for (const Case &c : cases) {
        StringList l;
        for (const char *i : c.items)
            l.Add(i);
        // Names the failing row by its settings, since all rows share the same three checks.
        SCOPED_TRACE(l.CommaText().constData());
        const EraserSettings s = EraserSettingsFromGroup(l);
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.methodId, c.method);
        EXPECT_EQ(s.passes, c.passes);
    }
}

// The group is read afresh at each erase and reaches the engine: the passes made on the file
// follow the setting.
TEST_F(Eraser, EachEraseReadsTheSettings)
{
    struct Case {
        QList<const char *> items;
        int passes;
    };
    const Case cases[] = {
        { {}, 7 },
        { { "method=gut" }, 35 },
        { { "method=rnd", "passes=3" }, 3 },
        { { "method=rnd", "passes=" }, 1 },
    };
    for (const Case &c : cases) {
        group = StringList();
        for (const char *i : c.items)
            group.Add(i);
        // The observer only ever adds, so the count has to start again for each case.
        g_passes = 0;
        // The same name serves every case, because the erase before has removed it.
        const AnsiString f = make("pool1");
        EXPECT_TRUE(EraseFile(f));
        EXPECT_FALSE(there(f));
        EXPECT_EQ(g_passes, c.passes);
    }
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_TRUE(pauses.isEmpty());
}

// ---- plain deletion ---------------------------------------------------------------------------

TEST_F(Eraser, PlainDeletionWhenSwitchedOff)
{
    group.Add("eraser=0");
    StringList files;
    files.Add(make("a"));
    files.Add(make("b"));
    // A name that never existed counts as gone: it neither fails the call nor stays in the list.
    files.Add(dir.path().toLocal8Bit() + "/never-was");
    EXPECT_TRUE(EraseFiles(files));
    // EraseFiles takes the names that are gone out of the caller's list, so what remains
    // afterwards is what could not be removed.
    EXPECT_TRUE(files.IsEmpty());
    EXPECT_FALSE(there(QFile::encodeName(dir.filePath("a"))));
    EXPECT_EQ(g_passes, 0); // nothing overwritten
    EXPECT_TRUE(pauses.isEmpty()); // gone in the first attempt
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// A file that cannot be deleted is tried ten times, 500 ms apart, and then reported.
TEST_F(Eraser, PlainDeletionThatFailsIsReported)
{
    group.Add("eraser=0");
    StringList files;
    files.Add("/proc/version"); // a file no one can unlink
    EXPECT_FALSE(EraseFiles(files));
    EXPECT_EQ(files.Count(), 1);
    // Ten attempts have nine gaps between them; there is no pause after the last one.
    EXPECT_EQ(pauses, QList<int>(9, 500));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    const MessageBoxRecord r = MessageBoxSeam::last();
    EXPECT_EQ(r.type, mtError);
    EXPECT_TRUE(r.text.startsWith("Deleting the file, /proc/version, failed!  \n\n"))
        << r.text.constData();
    // The system's reason stands between the heading and the five closing blanks. Its wording is
    // not fixed here; the text only has to be longer than the parts around it.
    EXPECT_GT(
        r.text.size(), AnsiString("Deleting the file, /proc/version, failed!  \n\n     ").size());
}

// ---- engine failures and the offer of a plain deletion -----------------------------------------

TEST_F(Eraser, FailingStepsAreReportedWithTheirTexts)
{
    struct Case {
        const char *what;
        int32_t create, dataType;
        int addFailsAt;
        int32_t start;
        const char *text; // %1: the second file's name
        int destroys;
    };
    // A failed creation leaves no context, so nothing is destroyed; each later failure must still
    // destroy the one that was made. In the "add" row the index 1 means the second file, which is
    // the one the message names.
    const Case cases[] = {
        { "create", ERASER_ERROR_CONTEXT, 0, -1, 0,
            "I failed creating eraser context. Eraser reports: \n\nContext array full     ", 0 },
        { "data type", 0, ERASER_ERROR_PARAM2, -1, 0,
            "I failed setting eraser data type. Eraser reports: \n\nParameter 2 invalid     ", 1 },
        { "add", 0, 0, 1, 0,
            "I failed adding erase filename, %1! Eraser reports: \n\nParameter 3 invalid     ", 1 },
        { "start", 0, 0, -1, ERASER_ERROR_NOTIMPLEMENTED,
            "I failed starting eraser thread. Eraser reports: \n\nFunction not implemented     ",
            1 },
    };
    SetEraserEntryPoints(fakeEntries());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MessageBoxSeam::clear();
        pauses.clear();
        // Resets the counters and switches only. The installed table points to the same functions,
        // so it stays valid for every case.
        fake = Fake();
        fake.createResult = c.create;
        fake.dataTypeResult = c.dataType;
        fake.addItemFailsAt = c.addFailsAt;
        fake.startResult = c.start;
        StringList files;
        files.Add(make("one"));
        files.Add(make("two"));
        // Answers are used up in the order of the boxes: the first closes the error report, the
        // second replies to the offer.
        MessageBoxSeam::queueAnswer(mrOk);
        MessageBoxSeam::queueAnswer(mrNo);
        EXPECT_FALSE(EraseFiles(files));
        EXPECT_EQ(fake.destroys, c.destroys);
        const QStringList shown = texts();
        ASSERT_EQ(shown.size(), 2);
        // Both names are still in the list after the failure, so files[1] can be read here. The
        // replacement changes nothing in the rows without %1.
        EXPECT_EQ(
            shown[0], QString::fromLatin1(c.text).replace("%1", QString::fromLocal8Bit(files[1])));
        EXPECT_EQ(MessageBoxSeam::shown()[0].type, mtError);
        // Answering No leaves both files where they are.
        EXPECT_EQ(shown[1],
            QStringLiteral(
                "Eraser failed to remove the following file(s). Shall I just \ngo aheadand "
                "delete them? \n\n")
                + QString::fromLocal8Bit(files[0]) + "\r\n" + QString::fromLocal8Bit(files[1])
                + "     ");
        EXPECT_EQ(MessageBoxSeam::shown()[1].type, mtConfirmation);
        EXPECT_EQ(MessageBoxSeam::shown()[1].buttons, mbYesNo);
        // One short pause comes before the offer when files are left. The 500 ms retries belong to
        // deletion with the eraser switched off.
        EXPECT_EQ(pauses, QList<int> { 200 });
        EXPECT_TRUE(there(files[0]));
        EXPECT_TRUE(there(files[1]));
    }
}

// The engine failed but every file is gone anyway: the failure is told, nothing is asked.
TEST_F(Eraser, FailureAfterWhichTheFilesAreGoneAsksNothing)
{
    SetEraserEntryPoints(fakeEntries());
    fake.startResult = ERASER_ERROR;
    fake.startDeletes = true;
    const AnsiString f = make("gone");
    // The result follows from whether the file is still there, not from what the engine returned.
    EXPECT_TRUE(EraseFile(f));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(texts()[0],
        QStringLiteral(
            "I failed starting eraser thread. Eraser reports: \n\nUnspecified error     "));
    EXPECT_EQ(fake.destroys, 1);
    EXPECT_TRUE(pauses.isEmpty());
}

// The real engine refuses a symbolic link and a running program's file; the reasons are shown,
// and a Yes deletes the names plainly: the link goes, its target stays untouched.
TEST_F(Eraser, YesDeletesWhatTheEngineRefused)
{
    const AnsiString target = make("target", "keep me");
    const AnsiString link = QFile::encodeName(dir.filePath("link"));
    ASSERT_EQ(::symlink(target.constData(), link.constData()), 0);
    const AnsiString plain = make("plain");
    StringList files;
    // The refused link stands first on purpose: the engine has to carry on past it and still erase
    // the plain file.
    files.Add(link);
    files.Add(plain);
    MessageBoxSeam::queueAnswer(mrOk);
    MessageBoxSeam::queueAnswer(mrYes);
    EXPECT_TRUE(EraseFiles(files));
    const QStringList shown = texts();
    ASSERT_EQ(shown.size(), 2);
    // The general error text, with its own three closing blanks, is followed by a line with the
    // refused name and its reason.
    EXPECT_EQ(shown[0],
        QStringLiteral(
            "I failed starting eraser thread. Eraser reports: \n\nOperation not permitted   \n")
            + QString::fromLocal8Bit(link) + ": a symbolic link is not followed     ");
    // Only the link was left to ask about: the other file was erased.
    EXPECT_EQ(shown[1],
        QStringLiteral("Eraser failed to remove the following file(s). Shall I just \ngo aheadand "
                       "delete them? \n\n")
            + QString::fromLocal8Bit(link) + "     ");
    EXPECT_FALSE(there(link));
    EXPECT_FALSE(there(plain));
    // Reading the content back shows that nothing was written through the link, which the mere
    // presence of the target would not prove.
    QFile t(QFile::decodeName(target));
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    EXPECT_EQ(t.readAll(), QByteArray("keep me"));
}

// Linux normally refuses with ETXTBSY to open a running program's file for writing. Unlike
// permission bits, this also stops root, so the test does not depend on the user who runs it.
TEST_F(Eraser, UnopenableFileIsReportedAndOffered)
{
    const AnsiString prog = QFile::encodeName(dir.filePath("busy"));
    // A private copy is run, so the system's own program is never the one being erased.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), QFile::decodeName(prog)));
    ::chmod(prog.constData(), 0700);
    QProcess running;
    running.start(QFile::decodeName(prog), { QStringLiteral("30") });
    ASSERT_TRUE(running.waitForStarted());
    // Tries the refusal the test rests on. If the open succeeds, the child is ended before the
    // skip, so that it does not linger.
    const int probe = ::open(prog.constData(), O_WRONLY);
    if (probe >= 0) {
        ::close(probe);
        running.kill();
        running.waitForFinished();
        GTEST_SKIP() << "this kernel lets a running program's file be written";
    }
    MessageBoxSeam::queueAnswer(mrOk);
    MessageBoxSeam::queueAnswer(mrYes);
    EXPECT_TRUE(EraseFile(prog));
    const QStringList shown = texts();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0],
        QStringLiteral(
            "I failed starting eraser thread. Eraser reports: \n\nUnspecified error   \n")
            + QString::fromLocal8Bit(prog) + ": " + QString::fromLocal8Bit(std::strerror(ETXTBSY))
            + "     ");
    // Deleting works where writing did not: unlinking removes only the name, and the running
    // process keeps its file until it ends.
    EXPECT_FALSE(there(prog));
    running.kill();
    running.waitForFinished();
}

// Yes, but the plain deletion fails too: each failure is told, and the result is false.
TEST_F(Eraser, YesButPlainDeletionFails)
{
    SetEraserEntryPoints(fakeEntries());
    fake.startResult = ERASER_ERROR;
    StringList files;
    files.Add("/proc/version");
    MessageBoxSeam::queueAnswer(mrOk);
    MessageBoxSeam::queueAnswer(mrYes);
    // The third answer is for the report of the failed plain deletion, which follows the Yes.
    MessageBoxSeam::queueAnswer(mrOk);
    EXPECT_FALSE(EraseFiles(files));
    const QStringList shown = texts();
    ASSERT_EQ(shown.size(), 3);
    EXPECT_TRUE(shown[2].startsWith("Deleting the file, /proc/version, failed!  \n\n"));
    // After a Yes there is no series of ten attempts: two pauses of 200 ms are all that is asked
    // for.
    EXPECT_EQ(pauses, (QList<int> { 200, 200 }));
}

// ---- folders ----------------------------------------------------------------------------------

TEST_F(Eraser, FolderErasesItsFilesAndLeavesSubfolders)
{
    SetEraserEntryPoints(fakeEntries());
    const AnsiString folder = QFile::encodeName(dir.path()) + "/";
    EraseFolder(folder);
    EXPECT_EQ(fake.creates, 0); // an empty folder never reaches the engine
    // The linked engine is needed from here on, since the fake one neither removes files by
    // default nor reports passes.
    SetEraserEntryPoints(LinkedEraserEntryPoints());

    make("p1");
    make(".hidden");
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    QFile inner(dir.filePath("sub/inner"));
    ASSERT_TRUE(inner.open(QIODevice::WriteOnly));
    inner.write("inner");
    inner.close();
    EraseFolder(folder);
    // Hidden entries are listed too, so a surviving .hidden would show up beside "sub".
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { "sub" });
    EXPECT_TRUE(QFile::exists(dir.filePath("sub/inner")));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    // Two files at the default seven passes make 14; touching sub/inner as well would have made
    // 21.
    EXPECT_EQ(g_passes, 14);
}

// A directory named on its own is left alone and the result says not everything went.
TEST_F(Eraser, DirectoryIsNeverErased)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir("d"));
    // The refusal is silent: the caller learns of it from the result alone, with no box and no
    // offer.
    EXPECT_FALSE(EraseFile(QFile::encodeName(dir.filePath("d"))));
    EXPECT_TRUE(QFileInfo(dir.filePath("d")).isDir());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// ---- loading ------------------------------------------------------------------------------------

TEST_F(Eraser, LoadChecksTheEngine)
{
    EraserEntryPoints e = fakeEntries();
    e.version = nullptr;
    SetEraserEntryPoints(e);
    EXPECT_FALSE(LoadEraser());
    EXPECT_EQ(texts(),
        QStringList {
            "The eraser built into VN has been replaced with an  \nunknow version. "
            "You must use the eraser that came with VN.  \nReinstalling the program will "
            "solve the problem.     " });
    // The version is checked before the engine is initialised, so a rejected engine is never
    // started.
    EXPECT_EQ(fake.inits, 0);

    MessageBoxSeam::clear();
    // A new table brings the version back, so that the missing start entry is the only thing
    // wrong.
    e = fakeEntries();
    e.startSync = nullptr;
    SetEraserEntryPoints(e);
    EXPECT_FALSE(LoadEraser());
    EXPECT_EQ(texts(),
        QStringList { "Sorry, I failed to load the eraser. The error reported was:\n\nthe engine "
                      "lacks an entry point     " });
    EXPECT_FALSE(EraserLoaded());

    MessageBoxSeam::clear();
    SetEraserEntryPoints(fakeEntries());
    EXPECT_TRUE(EraserAvailable());
    EXPECT_TRUE(LoadEraser());
    EXPECT_TRUE(EraserLoaded());
    // Asking for availability and then loading initialises the engine just once.
    EXPECT_EQ(fake.inits, 1);
    UnloadEraser();
    EXPECT_EQ(fake.ends, 1);
    // Unloading again does nothing, so the engine's end is called once for its one initialisation.
    UnloadEraser();
    EXPECT_EQ(fake.ends, 1);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// The texts carry three closing blanks, which the message boxes rely on for part of their spacing.
// The parameter number is one less than the size of the code, so -7 names parameter 6.
TEST_F(Eraser, ErrorTexts)
{
    EXPECT_EQ(EraserErrorText(0), AnsiString("No error   "));
    EXPECT_EQ(EraserErrorText(-1), AnsiString("Unspecified error   "));
    EXPECT_EQ(EraserErrorText(-7), AnsiString("Parameter 6 invalid   "));
    EXPECT_EQ(EraserErrorText(-15), AnsiString("Operation not permitted   "));
    // A code without a text of its own reads the same as 0, so success must be judged by the code
    // and never by the text.
    EXPECT_EQ(EraserErrorText(-16), AnsiString("No error   "));
    EXPECT_EQ(EraserErrorText(-32), AnsiString("Function not implemented   "));
}

} // namespace
