// Profile records: the items a profile holds as comma text, how a profile is found and
// stored, the SMTP host rows, protected passwords, profile names and the proxy choice boxes.

#include "transport/profiles.h"
#include "transportfixture.h"

#include <QComboBox>
#include <QTreeWidget>

using namespace vnotest;

namespace {

class ProfilesTest : public TransportTest { };

QList<AnsiString> entries(const QComboBox &box)
{
    QList<AnsiString> e;
    for (int i = 0; i < box.count(); ++i)
        e.append(BoxEntry(&box, i));
    return e;
}

} // namespace

// A profile survives the record whatever its values hold, keys are found in any case, and an
// empty value is simply absent.
TEST_F(ProfilesTest, ItemsSurviveTheRecord)
{
    StringList config;
    config.SetValue("key", "work");
    config.SetValue("host", "mail.example.org");
    config.SetValue("userid", "Jane \"JD\" Doe, jr.");
    config.SetValue("port", "587");
    config.SetValue("auth", "1");
    config.SetValue("password", "p,a s\"s");
    config.SetValue("tls", "TLS");
    EXPECT_EQ(config.CommaText(),
        AnsiString("key=work,host=mail.example.org,\"userid=Jane \"\"JD\"\" Doe, jr.\",port=587,"
                   "auth=1,\"password=p,a s\"\"s\",tls=TLS"));
    ASSERT_TRUE(SetSmtpHostConfig(VNDB, "work", config));
    ASSERT_TRUE(SetSmtpHostConfig(VNDB, "other", StringList { "key=other", "host=h" }));

    // Found without regard to case; the first line of the name is the profile.
    StringList back;
    ASSERT_TRUE(GetSmtpHostConfig(VNDB, "WORK", back));
    EXPECT_EQ(back, config);
    EXPECT_EQ(back.Values("USERID"), AnsiString("Jane \"JD\" Doe, jr."));
    EXPECT_EQ(back.Values("Password"), AnsiString("p,a s\"s"));
    // Storing under the same name in other letters replaces the line, under the new spelling.
    config.SetValue("HOST", "smtp.example.org");
    config.SetValue("tls", "");
    ASSERT_TRUE(SetSmtpHostConfig(VNDB, "Work", config));
    const StringList lines = smtpHosts();
    ASSERT_EQ(lines.Count(), 2);
    EXPECT_TRUE(lines[0].startsWith("Work=key=work,HOST=smtp.example.org,"));
    EXPECT_LT(lines[0].indexOf("tls="), 0);
    // A missing profile reads as empty; its booleans are off.
    StringList none;
    ASSERT_TRUE(GetSmtpHostConfig(VNDB, "missing", none));
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_NE(none.Values("auth"), AnsiString("1"));

    // Reading tolerates blanks around items and a trailing comma gives one empty item.
    StringList parsed;
    parsed.SetCommaText("  host=a ,  port=25,");
    EXPECT_EQ(parsed.Items(), (QList<AnsiString> { "host=a", "port=25", "" }));
}

// An SMTP host row holds exactly six sub-items in the manager's order; a row back to a profile
// gives the manager's item order; a profile without authentication keeps its login.
TEST_F(ProfilesTest, SmtpHostRows)
{
    StringList config;
    config.SetCommaText("tls=SSL,password=pw,auth=0,userid=me,port=465,host=h.example,key=h1");
    const TProfileRow row = SmtpHostConfigToRow(config);
    EXPECT_EQ(row.Caption, AnsiString("h1"));
    EXPECT_EQ(row.SubItems, (QList<AnsiString> { "h.example", "me", "465", "0", "pw", "SSL" }));

    StringList back;
    RowToSmtpHostConfig(row, back);
    EXPECT_EQ(back.CommaText(),
        AnsiString("key=h1,host=h.example,userid=me,port=465,auth=0,password=pw,tls=SSL"));

    // Missing items give empty sub-items, and empty sub-items no items.
    const TProfileRow sparse = SmtpHostConfigToRow(StringList { "key=x", "host=y" });
    EXPECT_EQ(sparse.SubItems, (QList<AnsiString> { "y", "", "", "", "", "" }));
    StringList sparseBack;
    RowToSmtpHostConfig(sparse, sparseBack);
    EXPECT_EQ(sparseBack.CommaText(), AnsiString("key=x,host=y"));

    // A list item keeps the row as bytes, whatever its columns show.
    QTreeWidget list;
    list.setColumnCount(3);
    auto *item = new QTreeWidgetItem(&list);
    TProfileRow odd = row;
    odd.Caption = "caf\xe9\x81";
    SetRowItem(item, odd);
    EXPECT_EQ(RowOfItem(item), odd);
    EXPECT_EQ(item->text(1), QString("h.example"));
    EXPECT_EQ(item->text(2), QString("me"));
}

// Passwords are stored protected under the key in the data directory; a plain value of an
// older record is used as it stands.
TEST_F(ProfilesTest, PasswordsAreProtected)
{
    AnsiString stored;
    ASSERT_TRUE(ProtectPassword("secret pw", stored));
    EXPECT_TRUE(IsProtectedSecret(stored));
    EXPECT_EQ(UnprotectPassword(stored), AnsiString("secret pw"));
    EXPECT_EQ(SecretKeyFileName(), GetDataDir() + "vnsecret.key");
    EXPECT_EQ(UnprotectPassword("oldplain"), AnsiString("oldplain"));
    ASSERT_TRUE(ProtectPassword("", stored));
    EXPECT_TRUE(stored.isEmpty());
}

TEST(ProfileNames, RefusedCharacters)
{
    for (const char *good : { "work", "proxy1", "my host", "mail.example.org", "caf\xe9" })
        EXPECT_TRUE(IsValidProfileName(good)) << good;
    for (const char *bad : { "", "a=b", "[x]", "a]", "host:25", " lead", "trail ", "tab\there",
             "a\xff", "a\x87", "a\xad", "a\x7f" })
        EXPECT_FALSE(IsValidProfileName(bad)) << bad;
}

// Both boxes: "none" first, then only the profiles with the box's flag, sorted without regard
// to case; the default is selected without regard to case.
TEST_F(ProfilesTest, ProxyBoxesListTheirProtocolOnly)
{
    ASSERT_TRUE(WriteProxies(VNDB,
        StringList { "zeta=proxy=zeta,host=z,httpproxy=1,httpport=80",
            "Alpha=proxy=Alpha,host=a,smtpproxy=1,smtpport=1080,socks=5",
            "beta=proxy=beta,host=b,smtpproxy=1,smtpport=9050,httpproxy=1,httpport=9050",
            "off=proxy=off,host=o,smtpproxy=0,httpproxy=yes" }));
    setIni("settings", "smtpproxy", "BETA");
    setIni("settings", "httpproxy", "Zeta");

    QComboBox smtp, http;
    AnsiString smtpName, httpName;
    EXPECT_TRUE(FillSMTPProxyBox(&smtp, smtpName));
    EXPECT_TRUE(FillHTTPProxyBox(&http, httpName));
    EXPECT_EQ(entries(smtp), (QList<AnsiString> { "none", "Alpha", "beta" }));
    EXPECT_EQ(entries(http), (QList<AnsiString> { "none", "beta", "zeta" }));
    EXPECT_EQ(BoxText(&smtp), AnsiString("beta"));
    EXPECT_EQ(BoxText(&http), AnsiString("zeta"));
    // A spelling in other letters finds the profile; the key stays as it was.
    EXPECT_EQ(smtpName, AnsiString("BETA"));
    EXPECT_EQ(ini("settings", "smtpproxy"), AnsiString("BETA"));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// A default naming no profile with the box's flag is reported and stays chosen, as an entry of
// its own: falling back to "none" would make the next download or send connect directly.
TEST_F(ProfilesTest, MissingDefaultProxyStaysChosen)
{
    ASSERT_TRUE(WriteProxies(
        VNDB, StringList { "mailonly=proxy=mailonly,host=m,smtpproxy=1,smtpport=1080,socks=4" }));
    struct Case {
        bool smtp;
        const char *key;
        const char *value;
        const char *warning; // empty when none is expected
        const char *selected;
        QList<AnsiString> entries;
    };
    const Case cases[] = {
        { false, "httpproxy", "mailonly",
            "The HTTP proxy you've been using, mailonly, is missing! I won't  \n"
            "connect without it: pick another proxy, or none.",
            "mailonly", { "none", "mailonly" } },
        { true, "smtpproxy", "gone",
            "The SMTP proxy you've been using, gone, is missing! I won't  \n"
            "connect without it: pick another proxy, or none.",
            "gone", { "none", "mailonly", "gone" } },
        { true, "smtpproxy", "MailOnly", "", "mailonly", { "none", "mailonly" } },
        { false, "httpproxy", "none", "", "none", { "none" } },
        { false, "httpproxy", "", "", "none", { "none" } }, // an empty value means "none"
        { false, "httpproxy", nullptr, "", "none", { "none" } }, // so does a missing key
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + (c.value ? c.value : "(no key)"));
        MessageBoxSeam::clear();
        IniFile settings(GetIniFileName());
        if (c.value)
            ASSERT_TRUE(settings.WriteString("settings", c.key, c.value));
        else
            ASSERT_TRUE(settings.DeleteKey("settings", c.key));
        QComboBox box;
        AnsiString name = "junk";
        ASSERT_TRUE(c.smtp ? FillSMTPProxyBox(&box, name) : FillHTTPProxyBox(&box, name));
        EXPECT_EQ(BoxText(&box), AnsiString(c.selected));
        EXPECT_EQ(entries(box), c.entries);
        if (*c.warning) {
            ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
            EXPECT_EQ(MessageBoxSeam::last().text, shown(c.warning));
            EXPECT_EQ(MessageBoxSeam::last().type, mtWarning);
            EXPECT_EQ(MessageBoxSeam::last().buttons, mbOK);
            EXPECT_EQ(name, AnsiString(c.value));
            EXPECT_EQ(ini("settings", c.key), AnsiString(c.value));
        } else {
            EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
            EXPECT_EQ(name, AnsiString(c.value && *c.value ? c.value : "none"));
        }
    }
    // With no proxies at all and no database, the box still holds "none".
    VNDB = nullptr;
    QComboBox box;
    AnsiString name;
    ASSERT_TRUE(FillHTTPProxyBox(&box, name));
    EXPECT_EQ(entries(box), (QList<AnsiString> { "none" }));
}
