#include "platform/text/inifile.h"

#include "support/testutil.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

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
    EXPECT_EQ(ini.ReadString("settings", "raw", "d"), AnsiString("x,\"y\",%PATH%"));
    EXPECT_EQ(ini.ReadString("settings", "empty", "d"), AnsiString(""));
    EXPECT_EQ(ini.ReadString("settings", "missing", "d"), AnsiString("d"));
    EXPECT_EQ(ini.ReadString("nosuch", "k", "d"), AnsiString("d"));
    EXPECT_TRUE(ini.ReadBool("settings", "expertmode", false));
    EXPECT_EQ(ini.ReadInteger("settings", "raw", 9), 9);

    StringList keys;
    ini.ReadSection("settings", keys);
    EXPECT_EQ(keys, (StringList{"ExpertMode", "quoted", "raw", "empty"}));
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
    EXPECT_EQ(contents(), QByteArray("[a]\r\nx=1\r\nz=3\r\n\r\n[b]\r\nY=two\r\n[c]\r\nflag=1\r\n"));

    ASSERT_TRUE(ini.DeleteKey("a", "X"));
    ASSERT_TRUE(ini.EraseSection("B"));
    EXPECT_EQ(contents(), QByteArray("[a]\r\nz=3\r\n\r\n[c]\r\nflag=1\r\n"));
    EXPECT_FALSE(ini.ValueExists("a", "x"));
    EXPECT_TRUE(ini.SectionExists("C"));
}

TEST_F(IniFileTest, MissingFileReadsDefaultsAndIsCreatedOnWrite)
{
    IniFile ini(path());
    EXPECT_EQ(ini.ReadInteger("s", "k", 5), 5);
    ASSERT_TRUE(ini.WriteInteger("s", "k", 6));
    EXPECT_EQ(IniFile(path()).ReadInteger("s", "k", 5), 6);
}

TEST_F(IniFileTest, FailedWriteKeepsOldFile)
{
    IniFile bad(FromPath(dir.filePath("no/such/dir/vno.ini")));
    EXPECT_FALSE(bad.WriteString("s", "k", "v"));
    EXPECT_TRUE(bad.LastError().contains("no/such/dir"));
}
