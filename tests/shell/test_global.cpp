#include "shell/global.h"
#include "shell/utility.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "support/testutil.h"

#include <sys/stat.h>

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
    EXPECT_EQ(GetVersionText(), AnsiString("Veltane Orb  1.0.7"));
    EXPECT_EQ(AddBackslash(""), AnsiString(""));
    EXPECT_EQ(AddBackslash("/a/b"), AnsiString("/a/b/"));
    EXPECT_EQ(AddBackslash("/a/b/"), AnsiString("/a/b/"));
}

TEST(Global, DirectoryDecision)
{
    EnvGuard noOverride("VNO_DATADIR", QByteArray());
    QTemporaryDir home, data, xdg;
    const AnsiString homeDir = dirOf(home);

    // Portable: the home directory, case kept.
    DataDirChoice c = ChooseDataDirectories(homeDir);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.dataDir, homeDir);
    EXPECT_TRUE(c.vnrDataDir.isEmpty());
    EXPECT_EQ(c.gpgHomeDir, homeDir);

    // datadir.ini naming an existing directory without a trailing slash.
    const AnsiString dataNoSlash = FromPath(data.path());
    vnotest::writeFile(home.filePath("datadir.ini"), "[settings]\r\nappdatadir=" + dataNoSlash + "\r\n");
    c = ChooseDataDirectories(homeDir);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.dataDir, dataNoSlash + "/");
    EXPECT_EQ(c.gpgHomeDir, dataNoSlash + "/");

    // Missing directory, or none named: the "ERROR" text, nothing chosen.
    for (const QByteArray &value : {QByteArray("/no/such/dir/anywhere"), QByteArray()}) {
        vnotest::writeFile(home.filePath("datadir.ini"), "[settings]\r\nappdatadir=" + value + "\r\n");
        c = ChooseDataDirectories(homeDir);
        EXPECT_FALSE(c.ok);
        EXPECT_TRUE(c.dataDir.isEmpty());
        EXPECT_EQ(c.errorText, AnsiString("The 'appdatadir' directory specified in datadir.ini doesn't exist!"));
    }
    QFile::remove(home.filePath("datadir.ini"));

    // Installed under /usr: the XDG data directory, created private.
    {
        EnvGuard x("XDG_DATA_HOME", FromPath(xdg.path()));
        ASSERT_TRUE(IsInstalledHome("/usr/lib/vno/"));
        ASSERT_FALSE(IsInstalledHome("/usrlocal/vno/"));
        c = ChooseDataDirectories("/usr/lib/vno/");
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.dataDir, dirOf(xdg) + "veltane/vno/");
        struct stat st;
        ASSERT_EQ(::stat(c.dataDir.constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(c.vnrDataDir.isEmpty());
        // A data directory opened to others is made private again.
        ASSERT_EQ(::chmod(c.dataDir.constData(), 0755), 0);
        c = ChooseDataDirectories("/usr/lib/vno/");
        ASSERT_TRUE(c.ok);
        ASSERT_EQ(::stat(c.dataDir.constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        QDir(xdg.path()).mkpath("veltane/vnr");
        c = ChooseDataDirectories("/opt/Veltane/");
        EXPECT_EQ(c.vnrDataDir, dirOf(xdg) + "veltane/vnr/");
    }
    // XDG_DATA_HOME unset: ~/.local/share.
    {
        EnvGuard x("XDG_DATA_HOME", QByteArray());
        EnvGuard h("HOME", FromPath(xdg.path()));
        c = ChooseDataDirectories("/usr/bin/");
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.dataDir, dirOf(xdg) + ".local/share/veltane/vno/");
    }
    // The override wins over everything.
    {
        EnvGuard o("VNO_DATADIR", FromPath(data.path()));
        c = ChooseDataDirectories("/usr/bin/");
        EXPECT_EQ(c.dataDir, dataNoSlash + "/");
    }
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
    EXPECT_EQ(qgetenv("LANGUAGE"), QByteArray("user@example.com"));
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
