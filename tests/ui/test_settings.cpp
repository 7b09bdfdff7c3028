/*
 * Checks how settings are found, defaulted and decoded in the two places they live: the vno.ini
 * file and the named groups handed over by a source function. Each test gets its own temporary
 * data directory, so file reads see only what that test wrote. The schema lookup comes first, then
 * the defaults with nothing stored, then the decoding rules of each store. Those rules differ
 * between file and groups, and even between keys of the groups, so a value that is true in one
 * place can be false in another.
 */
#include "shell/global.h"
#include "shell/utility.h"
#include "shell/settings.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "support/testutil.h"

class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The variable has to be set before InitDataDirectories, which takes the data directory
        // from it.
        qputenv("VNO_DATADIR", FromPath(tmp.path()));
        ASSERT_TRUE(InitDataDirectories());
    }
    void TearDown() override
    {
        qunsetenv("VNO_DATADIR");
        ResetDataDirectories();
        // The source is global and may refer to local variables of the test that set it. Those are
        // gone by now, so it must be dropped before the next test reads a group.
        SetSettingGroupSource(nullptr);
    }
    void writeIni(const QByteArray &text) { vnotest::writeFile(tmp.filePath("vno.ini"), text); }
    QTemporaryDir tmp;
};

TEST_F(SettingsTest, EveryKeyHasOneEntry)
{
    QSet<QString> seen;
    for (const SettingDef &d : SettingsSchema()) {
        // Store, section and key together identify a setting. Section and key are lowered because
        // lookup ignores case: two entries that differ only in case would be the same setting.
        const QString id = QString::number(int(d.store)) + '/' + QString::fromLatin1(d.where).toLower()
            + '/' + QString::fromLatin1(d.key).toLower();
        EXPECT_FALSE(seen.contains(id)) << id.toStdString();
        EXPECT_TRUE(d.readers && *d.readers) << id.toStdString();
        seen.insert(id);
    }
    // Names are matched without regard to case; wildcard sections take any key.
    ASSERT_NE(FindSetting(SettingStore::File, "SETTINGS", "ExpertMode"), nullptr);
    ASSERT_NE(FindSetting(SettingStore::File, "mailboxes", "outbox"), nullptr);
    EXPECT_EQ(FindSetting(SettingStore::File, "settings", "nosuchkey"), nullptr);
    EXPECT_EQ(FindSetting(SettingStore::File, "IGNORECKT", "x"), nullptr);
    // This default is not a fixed text but the program's directory, worked out at run time.
    EXPECT_EQ(SettingDefault(SettingStore::File, "settings", "lastattachpath"), AppDir());
}

TEST_F(SettingsTest, DefaultsOnANewInstallation)
{
    EXPECT_TRUE(ExpertMode());   // one default everywhere
    EXPECT_TRUE(ReadIniBool("settings", "wordwrap"));
    EXPECT_FALSE(ReadIniBool("settings", "previewsend"));
    EXPECT_EQ(ReadIniInt("settings", "wordwraponsend"), 68);
    EXPECT_EQ(ReadIniInt("settings", "maxsmtplog"), 500);
    EXPECT_EQ(ReadQuoteMarks(), AnsiString("> "));
    EXPECT_EQ(ReadIniText("settings", "smtpproxy"), AnsiString("none"));
    EXPECT_EQ(ReadIniText("settings", "statssource"), AnsiString("revevi"));
    EXPECT_EQ(ReadIniText("settings", "send2dirmsgname"), AnsiString("message.txt"));
    EXPECT_EQ(FontToString(ReadIniFont("editorfont")), AnsiString("Courier New,10,r,0"));
    EXPECT_EQ(NonPasteHeaders(), (StringList{"Chain:", "Sign-On:", "Host:", "Fcc:"}));
    EXPECT_EQ(ErrorCheckText("pubring.mix"), AnsiString("-----Begin Mix Key-----"));
    EXPECT_EQ(ErrorCheckText("rlist.txt"),
              AnsiString("remailer  email address                        history  latency  uptime"));
    EXPECT_TRUE(CipherListFor("smtp").isEmpty());   // the TLS library's default list

    // No store yet: every group item takes its default.
    EXPECT_TRUE(ReadSettingGroup("mix").IsEmpty());
    EXPECT_EQ(ReadGroupInt("http", "timeout"), 30);
    EXPECT_TRUE(ReadGroupBool("eraser", "eraser"));
    EXPECT_EQ(ReadGroupText("eraser", "method"), AnsiString("dod"));
    EXPECT_EQ(ReadGroupText("mix", "aftertime"), AnsiString("08:00"));
    EXPECT_TRUE(ReadGroupBool("pgp", "maskver"));
    EXPECT_FALSE(ReadGroupBool("pgp", "pgp"));
}

TEST_F(SettingsTest, FileEncodings)
{
    // Each key carries one awkward value: a number other than 1, nothing at all, or text where a
    // number belongs. The quotes around the quote mark keep its trailing blank.
    writeIni("[settings]\r\nexpertmode=2\r\nwordwrap=0\r\nmaxsmtplog=\r\nwordwraponsend=x\r\n"
             "quotemarks=\"| \"\r\nsmtpproxy=\r\ngridlines=true\r\n");
    // Read from the file: any non-zero number is true; the loaded copy says exactly "1".
    EXPECT_TRUE(ExpertMode());
    StringList copy;
    IniFile(GetIniFileName()).ReadSectionValues("settings", copy);
    // The default passed is true, so the false result comes from the stored "2" and not from a
    // missing key.
    EXPECT_FALSE(GetValueBool(copy, "expertmode", true));
    EXPECT_FALSE(ReadIniBool("settings", "wordwrap"));
    EXPECT_EQ(ReadIniInt("settings", "maxsmtplog"), 500);       // empty: default
    EXPECT_EQ(ReadIniInt("settings", "wordwraponsend"), 68);    // not a number: default
    EXPECT_EQ(ReadIniText("settings", "smtpproxy"), AnsiString("none"));
    EXPECT_FALSE(ReadIniBool("settings", "gridlines"));        // "true" is no number
    EXPECT_EQ(ReadQuoteMarks(), AnsiString("| "));

    // A prefix with trailing blanks survives a save and a load.
    ASSERT_TRUE(WriteQuoteMarks(">>  "));
    EXPECT_TRUE(vnotest::readFile(tmp.filePath("vno.ini")).contains("quotemarks=\">>  \""));
    EXPECT_EQ(ReadQuoteMarks(), AnsiString(">>  "));

    ASSERT_TRUE(WriteIniFont("dialogfont", FontFromString("Arial,12,bi,255")));
    // The style letters come back in a fixed order: "bi" goes in and "ib" comes out.
    EXPECT_EQ(FontToString(ReadIniFont("dialogfont")), AnsiString("Arial,12,ib,255"));
}

TEST_F(SettingsTest, GroupEncodings)
{
    StringList mix{"updateonsend=0", "pngupdatefreq=2", "mlist.txt=true", "rlist.txt=", "aftertime="};
    StringList pgp{"maskver=0", "pgp=1", "cacheminutes=abc"};
    // The lists are captured by reference, so assigning pgp further down changes what the next
    // read sees without setting the source again.
    SetSettingGroupSource([&](const AnsiString &group) {
        if (group == "mix")
            return mix;
        if (group == "pgp")
            return pgp;
        return StringList();
    });
    EXPECT_FALSE(ReadGroupBool("mix", "updateonsend"));
    EXPECT_EQ(ReadGroupInt("mix", "pngupdatefreq"), 2);
    EXPECT_FALSE(ReadGroupBool("mix", "mlist.txt"));   // anything but "1" is false
    EXPECT_TRUE(ReadGroupBool("mix", "rlist.txt"));    // empty: default
    EXPECT_EQ(ReadGroupText("mix", "aftertime"), AnsiString("08:00"));
    EXPECT_TRUE(ReadGroupBool("pgp", "pgp"));
    // Text that is no number reads as 0 in a group, whereas wordwraponsend=x in the file gives its
    // default, 68.
    EXPECT_EQ(ReadGroupInt("pgp", "cacheminutes"), 0);
    EXPECT_FALSE(ReadGroupBool("pgp", "maskver"));
    pgp = StringList{"maskver=5"};
    EXPECT_TRUE(ReadGroupBool("pgp", "maskver"));      // a number other than 0
    pgp = StringList{"maskver=yes"};
    // maskver defaults to true, so false here shows that "yes" counts as a value that is not a
    // number other than 0, rather than as a missing one.
    EXPECT_FALSE(ReadGroupBool("pgp", "maskver"));
}
