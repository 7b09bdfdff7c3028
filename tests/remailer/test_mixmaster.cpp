// The Mixmaster binding: file names, mix.cfg, the start-up checks, the wrappers and the random
// index.

#include "platform/ui/messagebox.h"
#include "remailer/mixmaster.h"
#include "remailer/mixranddlgs.h"
#include "shell/global.h"
#include "support/testutil.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// A library of the test's own, recording what the binding asks of it.
struct FakeLib
{
    // The entry points are static functions without an object, so all they record is static too
    // and outlives a test. mixVersion() reads this at call time, so a test may change it after
    // SetUp() has installed the entries.
    static inline const char *version = "3.1.0";
    static inline QByteArray initDir;
    static inline int inits = 0;
    static inline int exits = 0;

    static const char *mixVersion() { return version; }
    static int mixInit(const char *dir)
    {
        // QByteArray copies the text, so the recorded directory stays valid after the caller's
        // buffer is gone.
        initDir = dir;
        ++inits;
        return 0;
    }
    static void mixExit() { ++exits; }

    static MixlibEntryPoints entries()
    {
        // Starting from the linked entries keeps the table complete: LoadMixLib() refuses one with
        // a missing entry, and the buffer test still reaches the real library.
        MixlibEntryPoints e = LinkedMixlibEntryPoints();
        e.version = &mixVersion;
        e.init = &mixInit;
        e.exit = &mixExit;
        return e;
    }
    static void reset()
    {
        version = "3.1.0";
        initDir.clear();
        inits = exits = 0;
    }
};

class MixmasterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // A failed ASSERT inside useDataDir() only leaves that helper, so the rest of SetUp()
        // still runs; googletest then skips the test body because a fatal failure was recorded.
        useDataDir(m_dir.path());
        FakeLib::reset();
        SetMixlibEntryPoints(FakeLib::entries());
        MessageBoxSeam::clear();
    }
    static void useDataDir(const QString &dir)
    {
        qputenv("VNO_DATADIR", dir.toLocal8Bit());
        ASSERT_TRUE(InitDataDirectories());
    }
    void TearDown() override
    {
        qunsetenv("VNO_DATADIR");
        ResetDataDirectories();
        // Unloading comes before the linked entries return, so a library the test left loaded is
        // closed through the fake that was initialised, not through the linked one.
        UnloadMixLib();
        SetMixlibEntryPoints(LinkedMixlibEntryPoints());
        MessageBoxSeam::clear();
    }

    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    void put(const char *name, const QByteArray &data)
    {
        ASSERT_TRUE(vnotest::writeFile(path(name), data));
    }

    // Each test gets its own fixture object and thus an empty directory, which is deleted with the
    // object after TearDown().
    QTemporaryDir m_dir;
};

// Closes the entropy dialog from inside its modal loop, once it is shown.
void closeEntropyDialogSoon(bool ok)
{
    // LoadMixLib() blocks while the dialog is open, so this must be called first. The timer
    // outlives this function, hence the heap object that deletes itself.
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, ok] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<TMixRandDlg *>(w); d && d->isVisible()) {
                // Stopped before the dialog is touched, since Cancel brings up a confirmation and
                // a further tick must not act on the dialog again. deleteLater() is needed because
                // the timer is still emitting the signal that runs this lambda.
                timer->stop();
                timer->deleteLater();
                if (ok)
                    d->accept();
                else
                    d->CancelBtn->click();
                return;
            }
    });
    // The timer repeats until it finds a visible dialog, so arm it only in a test that really
    // opens one; otherwise it stays active for later tests.
    timer->start(10);
}

TEST_F(MixmasterTest, FileNames)
{
    const AnsiString dir = FromPath(m_dir.path()) + "/";
    EXPECT_EQ(MixDataDir(), dir);
    struct
    {
        // Function pointers delay the calls to the loop below. Names are appended straight to the
        // directory, which already ends in a slash; the pool's name brings its own.
        AnsiString (*fn)();
        const char *name;
    } cases[] = {
        {MixCfgFile, "mix.cfg"},         {MixConfigFile, "mix.cfg"},
        {MixIniFile, "mix.ini"},         {MixErrLogFile, "errlog"},
        {MixPoolDir, "pool/"},           {MixRandFile, "mixrand.bin"},
        {MixMlistFile, "mlist.txt"},     {MixMlistBackupFile, "mlist.txt.org"},
        {MixRlistFile, "rlist.txt"},     {MixPubringFile, "pubring.mix"},
        {MixPubringUpdFile, "pubring.upd"}, {MixPgpPubringFile, "pubring.asc"},
        {MixStarexFile, "starex.txt"},   {MixAllPingersFile, "allpingers.txt"},
        {MixTlsFile, "mix.tls"},         {MixType2ListFile, "type2.list"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(), dir + c.name);
    EXPECT_TRUE(MixHomeDir().endsWith('/'));
}

TEST_F(MixmasterTest, WriteMixCfgBytes)
{
    ASSERT_TRUE(WriteMixCfg());
    EXPECT_EQ(vnotest::readFile(path("mix.cfg")),
              QByteArray("# mix.cfg - mixmaster configuration file\n"
                         "NAME       anonymous\n"
                         "ADDRESS    nobody@nowhere.invalid\n"
                         "SENDMAIL   outfile\n"
                         "ERRLOG     errlog\n"
                         "OUTDUMMYP  0\n"
                         "REMAIL     n\n"));
    // No temporary file may remain beside the finished one.
    EXPECT_FALSE(QFile::exists(path("mix.cfg.tmp")));

    // An existing file, whatever it holds, is left alone.
    put("mix.cfg", "SENDMAIL /usr/sbin/sendmail -t\r\n");
    // Success means that a mix.cfg is there, not that it was written now; even the CRLF line end
    // survives.
    ASSERT_TRUE(WriteMixCfg());
    EXPECT_EQ(vnotest::readFile(path("mix.cfg")), "SENDMAIL /usr/sbin/sendmail -t\r\n");

    // No data directory: nothing is written and the caller hears of it.
    ResetDataDirectories();
    // path() uses the temporary directory itself, so it still works after the reset. The old file
    // has to go, or the check below would find it.
    QFile::remove(path("mix.cfg"));
    AnsiString err;
    EXPECT_FALSE(WriteMixCfg(&err));
    EXPECT_FALSE(err.isEmpty());
    EXPECT_FALSE(QFile::exists(path("mix.cfg")));
    // With an empty directory name the bare file name would land in the working directory.
    EXPECT_FALSE(QFile::exists("mix.cfg"));
}

TEST_F(MixmasterTest, VersionsCompareAsNumbers)
{
    struct
    {
        // The required version is 3.0.2. As text "3.0.10" would sort below it, but as numbers 10 >
        // 2, so it passes; "3.0" lacks a third part, which counts as 0, and fails.
        const char *version;
        bool accepted;
    } cases[] = {
        {"3.0.2", true},  {"3.0.3", true},  {"3.0.10", true}, {"3.1", true},
        {"3.1-alpha2", true}, {"10.0", true}, {"3.0.1", false}, {"3.0", false},
        {"2.9.9", false}, {"", false},       {"abc", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CompareMixVersions(c.version, kRequiredMixVersion) >= 0, c.accepted)
            << c.version;
    EXPECT_EQ(CompareMixVersions("3.0", "3.0.0"), 0);
    EXPECT_LT(CompareMixVersions("3.0.9", "3.0.10"), 0);
}

TEST_F(MixmasterTest, OldLibraryIsRefused)
{
    // With the entropy file present, the version message is the only box that can be expected
    // here.
    put("mixrand.bin", "x");
    FakeLib::version = "3.0.1";
    EXPECT_FALSE(LoadMixLib());
    EXPECT_FALSE(MixLibLoaded());
    // The version is tested before the library is initialised, so a refused one is never started.
    EXPECT_EQ(FakeLib::inits, 0);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text,
              "You have mixmaster version 3.0.1. Veltane requires   \nmix 3.0.2 or higher. You'll "
              "need to upgrade!     ");
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);

    // The linked library passes.
    MessageBoxSeam::clear();
    SetMixlibEntryPoints(LinkedMixlibEntryPoints());
    EXPECT_GE(CompareMixVersions(MixlibVersion(), kRequiredMixVersion), 0);
}

TEST_F(MixmasterTest, LibraryWithoutVersionEntry)
{
    MixlibEntryPoints e = FakeLib::entries();
    e.version = nullptr;
    SetMixlibEntryPoints(e);
    EXPECT_EQ(MixlibVersion(), "");
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Mixmaster library access error:\n"));

    // The empty version then fails the version test.
    MessageBoxSeam::clear();
    put("mixrand.bin", "x");
    EXPECT_FALSE(LoadMixLib());
    // Both boxes come from one start: reading the version reports the missing entry, then the
    // empty result is refused, which leaves nothing between "version " and the full stop.
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    EXPECT_TRUE(MessageBoxSeam::shown()[0].text.startsWith("Mixmaster library access error:\n"));
    EXPECT_TRUE(MessageBoxSeam::shown()[1].text.startsWith("You have mixmaster version . "));
    EXPECT_FALSE(MixLibLoaded());

    // A library that lacks any other entry does not count as loaded at all.
    MessageBoxSeam::clear();
    e = FakeLib::entries();
    e.rndMouse = nullptr;
    SetMixlibEntryPoints(e);
    EXPECT_FALSE(LoadMixLib());
    // A single box shows that this check ends the start-up before the version is looked at.
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
        "I failed to load the Mixmaster library built into VN!   \nThe error reported was: "));
}

TEST_F(MixmasterTest, StartWithEntropyFileAsksNothing)
{
    put("mixrand.bin", "x");
    ASSERT_TRUE(LoadMixLib());
    EXPECT_TRUE(MixLibLoaded());
    EXPECT_TRUE(MixLibAvailable());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(FakeLib::inits, 1);
    EXPECT_EQ(FakeLib::initDir, MixDataDir());
    EXPECT_TRUE(QFile::exists(path("mix.cfg")));

    UnloadMixLib();
    UnloadMixLib();
    // Only the first unload reaches the library's exit; the second finds nothing loaded.
    EXPECT_EQ(FakeLib::exits, 1);
    EXPECT_FALSE(MixLibLoaded());
}

TEST_F(MixmasterTest, MissingEntropyFileWithDatabase)
{
    // An existing database is what brings up the question; the first-run test below has none and
    // goes straight to the dialog.
    put("vn.db", "db");
    // Cancel on the question ends the start-up.
    MessageBoxSeam::queueAnswer(mrCancel);
    EXPECT_FALSE(LoadMixLib());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    const MessageBoxRecord q = MessageBoxSeam::last();
    EXPECT_EQ(q.text, "I see mixmaster is loaded but it's entropy file, mixrand.bin, is  \nmissing! "
                      "We need to create a new one. It's easy.");
    EXPECT_TRUE(q.caption.startsWith("Veltane Orb  "));
    EXPECT_EQ(q.buttons, mbOKCancel);
    UnloadMixLib();

    // OK: the entropy dialog decides.
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrOk);
    closeEntropyDialogSoon(true);
    EXPECT_TRUE(LoadMixLib());
}

TEST_F(MixmasterTest, FirstRunShowsEntropyDialogWithoutQuestion)
{
    closeEntropyDialogSoon(false);
    // Queued in advance because the Cancel click asks for confirmation from within the dialog's
    // modal loop.
    MessageBoxSeam::queueAnswer(mrYes);   // "Are you sure?"
    EXPECT_FALSE(LoadMixLib());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().caption, "Confirm");
}

TEST_F(MixmasterTest, StartUndoesInterruptedPruning)
{
    put("mixrand.bin", "x");
    put("mlist.txt", "MODIFIED\npruned\n");
    // The .org file holds the downloaded list while mlist.txt is pruned. Finding it at start-up
    // means the pruning never finished, so it replaces mlist.txt and disappears.
    put("mlist.txt.org", "downloaded\n");
    ASSERT_TRUE(LoadMixLib());
    EXPECT_EQ(vnotest::readFile(path("mlist.txt")), "downloaded\n");
    EXPECT_FALSE(QFile::exists(path("mlist.txt.org")));
}

TEST_F(MixmasterTest, BuffersAreSensitive)
{
    MixBuffer *b = MixlibBufNew();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->sensitive, 1);
    MixlibBufAppend(b, "secret", 6);
    // Only six bytes were appended, yet QByteArray reads up to a zero byte, so this also relies on
    // the buffer keeping its data terminated.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(b->data)), "secret");
    MixlibBufFree(b);
}

TEST_F(MixmasterTest, RandomIndexBounds)
{
    EXPECT_EQ(RandomIndex(0), 0);
    EXPECT_EQ(RandomIndex(1), 0);
    // Bounds of 1 or less leave no choice and give 0, negative ones included.
    EXPECT_EQ(RandomIndex(-3), 0);
    int seen[7] = {};
    for (int i = 0; i < 2000; ++i) {
        const int r = RandomIndex(7);
        // Fatal checks, because r indexes seen[] just below.
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 7);
        ++seen[r];
    }
    // With an even draw, the chance that one of the seven values is missed in 2000 rounds is about
    // 7 * (6/7)^2000, below 10^-130.
    for (int v : seen)
        EXPECT_GT(v, 0);
    // The largest int as bound: an overflow in the calculation would show up as a negative index.
    const int big = RandomIndex(2147483647);
    EXPECT_GE(big, 0);
}

} // namespace
