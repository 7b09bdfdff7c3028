#include "shell/global.h"
#include "shell/utility.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "support/testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Sets an environment variable for one test and puts the old value back afterwards.
class EnvGuard
{
public:
    EnvGuard(const char *name, const QByteArray &value) : m_name(name)
    {
        m_had = qEnvironmentVariableIsSet(name);
        m_old = qgetenv(name);
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvGuard()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had = false;
    QByteArray m_old;
};

AnsiString dirOf(const QTemporaryDir &t)
{
    return AddBackslash(FromPath(t.path()));
}

} // namespace

TEST(Global, VersionAndBackslash)
{
    EXPECT_EQ(GetVersionText(), AnsiString("Veltane Orb  ") + VNO_VERSION);
    // The version is the build's: digits and dots.
    EXPECT_TRUE(QRegularExpression("^[0-9]+\\.[0-9]+\\.[0-9]+$").match(VNO_VERSION).hasMatch());
    EXPECT_EQ(AddBackslash(""), AnsiString(""));
    EXPECT_EQ(AddBackslash("/a/b"), AnsiString("/a/b/"));
    EXPECT_EQ(AddBackslash("/a/b/"), AnsiString("/a/b/"));
}

TEST(Global, DirectoryDecision)
{
    EnvGuard noOverride("VNO_DATADIR", QByteArray());
    QTemporaryDir home, data, xdg;
    const AnsiString homeDir = dirOf(home);
    EnvGuard x("XDG_DATA_HOME", FromPath(xdg.path()));
    const AnsiString userDir = dirOf(xdg) + "veltane/vno/";

    // Wherever the program lies (a build tree, a copy in a user's folder, /usr, /opt), the data
    // goes to the user's data directory, made private; the program's folder is never used.
    for (const AnsiString &where : { homeDir, AnsiString("/usr/lib/vno/"), AnsiString("/opt/Veltane/") }) {
        SCOPED_TRACE(where.constData());
        QDir(xdg.path()).removeRecursively();
        QDir().mkpath(xdg.path());
        DataDirChoice c = ChooseDataDirectories(where);
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.dataDir, userDir);
        EXPECT_EQ(c.gpgHomeDir, userDir);
        EXPECT_TRUE(c.vnrDataDir.isEmpty());
        for (const char *dir : { "veltane/vno", "veltane" }) {
            struct stat st;
            ASSERT_EQ(::stat(QFile::encodeName(xdg.filePath(dir)).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
        }
    }
    // Data of an earlier build beside the program does not pull the choice back there.
    vnotest::writeFile(home.filePath("vn.db"), "old");
    vnotest::writeFile(home.filePath("vno.ini"), "[settings]\r\n");
    EXPECT_EQ(ChooseDataDirectories(homeDir).dataDir, userDir);
    // An existing data directory keeps its content and its mode.
    vnotest::writeFile(xdg.filePath("veltane/vno/vn.db"), "mine");
    EXPECT_EQ(ChooseDataDirectories(homeDir).dataDir, userDir);
    EXPECT_EQ(vnotest::readFile(xdg.filePath("veltane/vno/vn.db")), QByteArray("mine"));

    // The sibling reader's data directory.
    QDir(xdg.path()).mkpath("veltane/vnr");
    EXPECT_EQ(ChooseDataDirectories(homeDir).vnrDataDir, dirOf(xdg) + "veltane/vnr/");
    QDir(xdg.path()).rmdir("veltane/vnr");
    vnotest::writeFile(xdg.filePath("veltane/vno/vnr.ini"), "");
    EXPECT_EQ(ChooseDataDirectories(homeDir).vnrDataDir, userDir);

    // A portable set-up only when datadir.ini asks for one: an existing directory named
    // without a trailing slash.
    const AnsiString dataNoSlash = FromPath(data.path());
    vnotest::writeFile(home.filePath("datadir.ini"), "[settings]\r\nappdatadir=" + dataNoSlash + "\r\n");
    DataDirChoice c = ChooseDataDirectories(homeDir);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.dataDir, dataNoSlash + "/");
    EXPECT_EQ(c.gpgHomeDir, dataNoSlash + "/");
    EXPECT_TRUE(c.vnrDataDir.isEmpty());
    // The program's own folder, named there.
    vnotest::writeFile(home.filePath("datadir.ini"), "[settings]\r\nappdatadir=" + homeDir + "\r\n");
    EXPECT_EQ(ChooseDataDirectories(homeDir).dataDir, homeDir);

    // Missing directory, or none named: the "ERROR" text, nothing chosen.
    for (const QByteArray &value : {QByteArray("/no/such/dir/anywhere"), QByteArray()}) {
        vnotest::writeFile(home.filePath("datadir.ini"), "[settings]\r\nappdatadir=" + value + "\r\n");
        c = ChooseDataDirectories(homeDir);
        EXPECT_FALSE(c.ok);
        EXPECT_TRUE(c.dataDir.isEmpty());
        EXPECT_EQ(c.errorText, AnsiString("The 'appdatadir' directory specified in datadir.ini doesn't exist!"));
    }
    QFile::remove(home.filePath("datadir.ini"));

    // XDG_DATA_HOME unset or relative: ~/.local/share.
    for (const QByteArray &value : { QByteArray(), QByteArray("relative/dir") }) {
        EnvGuard unset("XDG_DATA_HOME", value);
        EnvGuard h("HOME", FromPath(xdg.path()));
        c = ChooseDataDirectories(homeDir);
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.dataDir, dirOf(xdg) + ".local/share/veltane/vno/");
    }
    // A data directory that cannot be made is said, and nothing is chosen.
    {
        vnotest::writeFile(xdg.filePath("blocked"), "a file, not a folder");
        EnvGuard blocked("XDG_DATA_HOME", FromPath(xdg.filePath("blocked")));
        c = ChooseDataDirectories(homeDir);
        EXPECT_FALSE(c.ok);
        EXPECT_TRUE(c.dataDir.isEmpty());
        EXPECT_TRUE(c.errorText.startsWith("I was unable to create the data directory '"
            + FromPath(xdg.filePath("blocked")) + "/veltane/vno/'"))
            << c.errorText.constData();
    }
    // The override wins over everything.
    {
        vnotest::writeFile(home.filePath("datadir.ini"), "[settings]\r\nappdatadir=/nope\r\n");
        EnvGuard o("VNO_DATADIR", FromPath(data.path()));
        c = ChooseDataDirectories(homeDir);
        EXPECT_EQ(c.dataDir, dataNoSlash + "/");
        QFile::remove(home.filePath("datadir.ini"));
    }
}

TEST(Global, AWidenedDataDirectoryIsMadePrivateAgain)
{
    EnvGuard noOverride("VNO_DATADIR", QByteArray());
    QTemporaryDir home, xdg;
    EnvGuard x("XDG_DATA_HOME", FromPath(xdg.path()));
    DataDirChoice c = ChooseDataDirectories(dirOf(home));
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(::chmod(c.dataDir.constData(), 0755), 0);
    c = ChooseDataDirectories(dirOf(home));
    ASSERT_TRUE(c.ok);
    struct stat st;
    ASSERT_EQ(::stat(c.dataDir.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Global, ResourcesBesideTheProgramOrUnderShare)
{
    // A build tree or a portable copy: beside the program.
    QTemporaryDir build;
    vnotest::writeFile(build.filePath("vno.defs.txt"), "[settings]\r\n");
    EXPECT_EQ(ResourceDirFor(dirOf(build)), dirOf(build));
    // Installed into any prefix: <prefix>/share/veltane/vno/.
    QTemporaryDir prefix;
    QDir(prefix.path()).mkpath("bin");
    QDir(prefix.path()).mkpath("share/veltane/vno");
    EXPECT_EQ(ResourceDirFor(dirOf(prefix) + "bin/"), dirOf(prefix) + "share/veltane/vno/");
    // Neither: the home directory, so that the missing file is named there.
    QDir(prefix.path()).rmdir("share/veltane/vno");
    EXPECT_EQ(ResourceDirFor(dirOf(prefix) + "bin/"), dirOf(prefix) + "bin/");
}

TEST(Global, InitSetsEnvironmentAndNames)
{
    QTemporaryDir home, data;
    EnvGuard o("VNO_DATADIR", FromPath(data.path()) + "/Mixed Case");
    QDir(data.path()).mkdir("Mixed Case");
    SetAppDir(dirOf(home));
    ASSERT_TRUE(InitDataDirectories());
    const AnsiString d = dirOf(data) + "Mixed Case/";
    EXPECT_EQ(GetDataDir(), d);
    EXPECT_EQ(qgetenv("GNUPGHOME"), d);
    EXPECT_EQ(qgetenv("MIX3PATH"), d);
    // gpg's translation setting is gpg's alone (its runner sets it).
    EXPECT_NE(qgetenv("LANGUAGE"), QByteArray("user@example.com"));
    EXPECT_EQ(GetIniFileName(), d + "vno.ini");
    EXPECT_EQ(GetDatabaseFileName(), d + "vn.db");
    EXPECT_EQ(GetOldDatabaseFileName(), d + "vno.db");
    EXPECT_EQ(GetTempDatabaseFileName(), d + "vn.db.tmp");
    EXPECT_EQ(GetDefaultsFileName(), dirOf(home) + "vno.defs.txt");
    EXPECT_EQ(GetLicenseFileName(), dirOf(home) + "copying.txt");
    EXPECT_EQ(GetHelpFileName(), dirOf(home) + "help/vno.htm");
    EXPECT_EQ(GetWhistleHelpFileName(), dirOf(home) + "help/vnhelp.htm");
    EXPECT_EQ(GPGHomeDir(), d);
    EXPECT_FALSE(GPGProgramDir().isEmpty());
    const QProcessEnvironment env = GPGEnvironment();
    EXPECT_EQ(env.value("LC_ALL"), QStringLiteral("C"));
    EXPECT_EQ(env.value("GNUPGHOME"), ToPath(d));
    EXPECT_EQ(env.value("LANGUAGE"), QStringLiteral("user@example.com"));

    // A failed choice shows the system box and leaves the names relative.
    MessageBoxSeam::clear();
    {
        EnvGuard bad("VNO_DATADIR", QByteArray());
        vnotest::writeFile(home.filePath("datadir.ini"), "[settings]\r\nappdatadir=/nope/nope\r\n");
        EXPECT_FALSE(InitDataDirectories());
    }
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().caption, AnsiString("ERROR"));
    EXPECT_EQ(MessageBoxSeam::last().text,
              AnsiString("The 'appdatadir' directory specified in datadir.ini doesn't exist!"));
    EXPECT_EQ(GetIniFileName(), AnsiString("vno.ini"));
    SetAppDir("");
    ResetDataDirectories();
}

// Qt reads the environment on threads of its own (an image read, for one) while start-up sets
// the gpg and remailer variables. Adding a variable may move the table; Qt's readers are safe
// only from a change made under Qt's lock.
TEST(Global, EnvironmentIsSetWhileAnotherThreadReadsIt)
{
    QTemporaryDir data;
    EnvGuard o("VNO_DATADIR", FromPath(data.path()));
    EnvGuard gnupg("GNUPGHOME", QByteArray());
    EnvGuard mix("MIX3PATH", QByteArray());
    std::atomic<bool> done = false;
    std::thread reader([&done] {
        while (!done)
            (void)qEnvironmentVariableIsEmpty("VNO_NOT_SET");
    });
    bool allSet = true;
    for (int i = 0; i < 2000 && allSet; ++i) {
        qunsetenv("GNUPGHOME");
        qunsetenv("MIX3PATH");
        allSet = InitDataDirectories();
    }
    done = true;
    reader.join();
    EXPECT_TRUE(allSet);
    EXPECT_EQ(qgetenv("MIX3PATH"), dirOf(data));
    ResetDataDirectories();
}

// The program sets the child programs' variables before any thread starts, and its threads
// then run beside start-up; start-up chooses the same directory and must leave the environment
// exactly as it is: no variable added (the table may move under a thread walking it) and none
// given another text.
TEST(Global, StartUpLeavesTheEnvironmentSetBeforeItAsItIs)
{
    QTemporaryDir home, data;
    EnvGuard o("VNO_DATADIR", FromPath(data.path()));
    EnvGuard gnupg("GNUPGHOME", QByteArray());
    EnvGuard mix("MIX3PATH", QByteArray());
    SetAppDir(dirOf(home));

    EXPECT_FALSE(SetChildEnvironment(DataDirChoice()));
    EXPECT_FALSE(qEnvironmentVariableIsSet("MIX3PATH"));

    ASSERT_TRUE(SetChildEnvironment(ChooseDataDirectories(AppDir())));
    EXPECT_EQ(qgetenv("GNUPGHOME"), dirOf(data));
    EXPECT_EQ(qgetenv("MIX3PATH"), dirOf(data));
    const auto entries = [] {
        std::vector<const char *> all;
        for (char **e = environ; *e; ++e)
            all.push_back(*e);
        return all;
    };
    char **const table = environ;
    const std::vector<const char *> before = entries();
    ASSERT_TRUE(InitDataDirectories());
    EXPECT_EQ(environ, table);
    EXPECT_EQ(entries(), before);

    // A variable that differs is still set.
    qputenv("MIX3PATH", "/elsewhere/");
    ASSERT_TRUE(InitDataDirectories());
    EXPECT_EQ(qgetenv("MIX3PATH"), dirOf(data));
    SetAppDir("");
    ResetDataDirectories();
}

TEST(Global, ReadAdvanced)
{
    QTemporaryDir data;
    EnvGuard o("VNO_DATADIR", FromPath(data.path()));
    ASSERT_TRUE(InitDataDirectories());
    vnotest::writeFile(data.filePath("vno.ini"),
                       "[advanced]\r\nwipeencrypteddb=2\r\nminpassphraselength=8\r\nbad=x\r\n");
    EXPECT_TRUE(ReadAdvancedBool("wipeencrypteddb", false));
    EXPECT_TRUE(ReadAdvancedBool("bad", true));
    EXPECT_FALSE(ReadAdvancedBool("missing", false));
    EXPECT_EQ(ReadAdvancedString("minpassphraselength", "1"), AnsiString("8"));
    EXPECT_EQ(ReadAdvancedString("nonpasteheaders", "Chain:"), AnsiString("Chain:"));
    ResetDataDirectories();
}
