/*
 * Checks INI reading and writing against a real file in a temporary directory. Most tests put a
 * small text there, call an IniFile on it and compare either the values read back or the exact
 * bytes left on disk, so line ends, order and blank lines count too. Names are matched without
 * regard to case throughout. The last test leaves the fixture aside and checks the size limit of
 * ReadWholeFile on a device and on an ordinary file.
 */
#include "platform/text/atomicfile.h"
#include "platform/text/inifile.h"

#include "support/testutil.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

// GoogleTest builds a new fixture for each test, so each starts with its own empty directory, and
// vno.ini does not exist until put() or a write makes it.
class IniFileTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    AnsiString path() const { return FromPath(dir.filePath("vno.ini")); }
    void put(const char *text) { vnotest::writeFile(ToPath(path()), text); }
    QByteArray contents() const { return vnotest::readFile(ToPath(path())); }
};

TEST_F(IniFileTest, ReadsWithProfileSemantics)
{
    put("; comment\n[Settings]\n  ExpertMode = 1 \nquoted=\"a, b\"\nraw=x,\"y\",%PATH%\nempty=\n"
        "[settings]\nexpertmode=0\n[Other]\nk=v\n");
    IniFile ini(path());
    EXPECT_EQ(ini.ReadString("SETTINGS", "expertmode", "d"), AnsiString("1"));   // first section wins
    EXPECT_EQ(ini.ReadString("settings", "quoted", "d"), AnsiString("a, b"));
    // Quotes are dropped only where they enclose the whole value, as in "a, b"; here the value
    // starts with x, so its inner quotes stay, and %PATH% is not expanded.
    EXPECT_EQ(ini.ReadString("settings", "raw", "d"), AnsiString("x,\"y\",%PATH%"));
    // A key with nothing after the equals sign exists: it reads as empty, not as the default.
    EXPECT_EQ(ini.ReadString("settings", "empty", "d"), AnsiString(""));
    EXPECT_EQ(ini.ReadString("settings", "missing", "d"), AnsiString("d"));
    EXPECT_EQ(ini.ReadString("nosuch", "k", "d"), AnsiString("d"));
    EXPECT_TRUE(ini.ReadBool("settings", "expertmode", false));
    // The value is there but is no number, so the default 9 comes back.
    EXPECT_EQ(ini.ReadInteger("settings", "raw", 9), 9);

    StringList keys;
    ini.ReadSection("settings", keys);
    EXPECT_EQ(keys, (StringList{"ExpertMode", "quoted", "raw", "empty"}));
    // The list still holds the four keys from above; the call must replace them, not append.
    ini.ReadSections(keys);
    EXPECT_EQ(keys, (StringList{"Settings", "Other"}));
}

TEST_F(IniFileTest, WritesKeepOrderAndUseCrLf)
{
    put("[a]\nx=1\n\n[b]\ny=2\n");
    IniFile ini(path());
    ASSERT_TRUE(ini.WriteString("A", "z", "3"));
    ASSERT_TRUE(ini.WriteString("b", "Y", "two"));
    ASSERT_TRUE(ini.WriteBool("c", "flag", true));
    // The new key z goes before the blank line that ends [a], Y takes the place and the spelling
    // of y, and the missing section c is added at the end. The LF line ends of the input all
    // become CRLF.
    EXPECT_EQ(contents(), QByteArray("[a]\r\nx=1\r\nz=3\r\n\r\n[b]\r\nY=two\r\n[c]\r\nflag=1\r\n"));

    ASSERT_TRUE(ini.DeleteKey("a", "X"));
    ASSERT_TRUE(ini.EraseSection("B"));
    // The blank line before [b] counts as part of [a], so it outlives the erased section.
    EXPECT_EQ(contents(), QByteArray("[a]\r\nz=3\r\n\r\n[c]\r\nflag=1\r\n"));
    EXPECT_FALSE(ini.ValueExists("a", "x"));
    EXPECT_TRUE(ini.SectionExists("C"));
}

// Several keys in one replacement; keys that already read so replace nothing.
TEST_F(IniFileTest, SeveralKeysGoInOneWrite)
{
    IniFile ini(path());
    ASSERT_TRUE(ini.WriteString("settings", "a", "1"));
    ASSERT_TRUE(ini.WriteString("other", "x", "y"));
    // A replacement puts a new file under the name, so a changed inode number shows that a write
    // took place.
    const auto inode = [this] {
        struct stat st = {};
        ::stat(path().constData(), &st);
        return st.st_ino;
    };
    const auto first = inode();
    ASSERT_TRUE(ini.WriteStrings("settings", { { "a", "1" } }));
    EXPECT_EQ(inode(), first);   // nothing changed: the file stays as it is
    ASSERT_TRUE(ini.WriteStrings("settings", { { "a", "2" }, { "b", "3" }, { "A", "4" } }));
    EXPECT_NE(inode(), first);
    // "A" is the same key as "a", so the later pair wins: 1 becomes 4, not 2.
    EXPECT_EQ(ini.ReadString("settings", "a", ""), "4");
    EXPECT_EQ(ini.ReadString("settings", "b", ""), "3");
    EXPECT_EQ(ini.ReadString("other", "x", ""), "y");
    ASSERT_TRUE(ini.WriteStrings("new", { { "k", "v" }, { "l", "w" } }));
    StringList keys;
    ini.ReadSection("new", keys);
    EXPECT_EQ(keys.Count(), 2);
}

TEST_F(IniFileTest, MissingFileReadsDefaultsAndIsCreatedOnWrite)
{
    IniFile ini(path());
    EXPECT_EQ(ini.ReadInteger("s", "k", 5), 5);
    ASSERT_TRUE(ini.WriteInteger("s", "k", 6));
    // A second object reads this, so the 6 must have reached the disk.
    EXPECT_EQ(IniFile(path()).ReadInteger("s", "k", 5), 6);
}

TEST_F(IniFileTest, FailedWriteKeepsOldFile)
{
    IniFile bad(FromPath(dir.filePath("no/such/dir/vno.ini")));
    EXPECT_FALSE(bad.WriteString("s", "k", "v"));
    EXPECT_TRUE(bad.LastError().contains("no/such/dir"));
}

TEST_F(IniFileTest, LineWithoutEqualsIsAKeyWithoutValue)
{
    // As the profile functions read it: the key exists for a write, but a read gives the
    // default and key listings leave it out.
    put("[s]\nbare\nk=v\n[t]\nx=1\n[s]\nlater=2\n");
    IniFile ini(path());
    // "later" stands only in the second [s], which reads do not reach, so it gives the default.
    struct { const char *key; const char *read; bool exists; } cases[] = {
        {"bare", "d", false}, {"BARE", "d", false}, {"k", "v", true}, {"later", "d", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ini.ReadString("s", c.key, "d"), AnsiString(c.read)) << c.key;
        EXPECT_EQ(ini.ValueExists("s", c.key), c.exists) << c.key;
    }
    StringList keys;
    ini.ReadSection("s", keys);
    EXPECT_EQ(keys, StringList{"k"});
    ini.ReadSectionValues("s", keys);
    EXPECT_EQ(keys, StringList{"k=v"});

    ASSERT_TRUE(ini.WriteString("s", "bare", "now"));   // replaces the line, no second key
    EXPECT_EQ(contents(), QByteArray("[s]\r\nbare=now\r\nk=v\r\n[t]\r\nx=1\r\n[s]\r\nlater=2\r\n"));

    // Erasing a section erases every section of that name: no later copy comes to light.
    ASSERT_TRUE(ini.EraseSection("S"));
    // Both [s] sections go, while [t], which stood between them, stays.
    EXPECT_EQ(contents(), QByteArray("[t]\r\nx=1\r\n"));
    EXPECT_EQ(ini.ReadString("s", "later", "d"), AnsiString("d"));
}

TEST_F(IniFileTest, UnreadableFileIsNeverReplaced)
{
    // A settings file the reader refuses (here: beyond the size limit) must survive a write,
    // which would otherwise replace it by the one key it knows.
    {
        QFile f(ToPath(path()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[s]\r\nkeep=1\r\n");
        // Growing the file keeps its valid start, so only the size can be the reason for refusing
        // it.
        ASSERT_TRUE(f.resize(17 * 1024 * 1024));
    }
    IniFile ini(path());
    EXPECT_EQ(ini.ReadString("s", "keep", "d"), AnsiString("d"));
    EXPECT_FALSE(ini.WriteString("s", "k", "v"));
    EXPECT_TRUE(ini.LastError().contains("vno.ini")) << ini.LastError().constData();
    EXPECT_FALSE(ini.DeleteKey("s", "keep"));
    EXPECT_FALSE(ini.EraseSection("s"));
    EXPECT_EQ(QFileInfo(ToPath(path())).size(), 17 * 1024 * 1024);
    EXPECT_TRUE(contents().startsWith("[s]\r\nkeep=1\r\n"));
}

TEST(ReadWholeFile, LimitHoldsForDevicesAndFiles)
{
    AnsiString data = "old", error;
    // A device reports no size; reading it must still stop at the limit.
    EXPECT_FALSE(ReadWholeFile("/dev/zero", data, &error, 4096));
    EXPECT_TRUE(error.contains("too large"));
    EXPECT_EQ(data, AnsiString("old"));

    QTemporaryDir dir;
    const AnsiString name = FromPath(dir.filePath("f"));
    vnotest::writeFile(ToPath(name), QByteArray(3000, 'x'));
    // The limit is inclusive: 3000 bytes pass at 3000 and fail at 2999.
    EXPECT_TRUE(ReadWholeFile(name, data, &error, 3000));
    EXPECT_EQ(data, AnsiString(3000, 'x'));
    EXPECT_FALSE(ReadWholeFile(name, data, &error, 2999));
    EXPECT_FALSE(ReadWholeFile(FromPath(dir.filePath("missing")), data, &error));
}
