// The first-run setup wizard: the records it writes from given answers (byte for byte), the
// decision whether the two proxy pages describe one proxy, the summary, the desktop entry, and
// the pages, refusals and questions of the form driven as a user would.

#include "platform/secrets/secrets.h"
#include "support/testutil.h"
#include "transport/setupdlgs2.h"
#include "transportfixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTest>
#include <QTextEdit>

#include <functional>

using namespace vnotest;

namespace {

// The question put by both ways out, the Cancel button and the close box of the window.
// CancelAsksAndEscapeDoesNothing compares the recorded box text with it after both have had the
// same treatment as the other box texts.
const char kCancelText[] = "You haven't completed VN setup. The program won't be installed \n"
                           "completely, but you can finish later by just running VN.\n\n"
                           "Are you sure you want to quit now?";

// Writes a file, making its folder first.
void putFile(const QString &file, const QByteArray &data)
{
    // The result of mkpath is left unchecked because a missing folder makes the write below fail,
    // and that is asserted. The assertion ends only this helper: the test that called it runs on,
    // marked as failed.
    QDir().mkpath(QFileInfo(file).absolutePath());
    ASSERT_TRUE(writeFile(file, data)) << file.toStdString();
}

// Builds the path of a stored record from its two parts, joined by the single byte 0xFF. The
// message template, for example, is "default", 0xFF, "message".
AnsiString path(const char *a, const char *b)
{
    // The first part has to become an AnsiString before anything is added: a bare const char
    // pointer plus a char would be pointer arithmetic, not joining.
    return AnsiString(a) + char(0xFF) + b;
}

// A record line with its protected password replaced by the plain text, after checking that the
// stored form is a protected one. A short password may turn up inside the random encoding of its
// protected form by chance, so only a longer one is looked for there.
AnsiString plainLine(const AnsiString &line)
{
    // Only the first "=" parts the key from the items, since every item has one of its own. In
    // "smtp.example.net=key=smtp.example.net,..." it is at index 16, and the items start at 17
    // with "key=".
    const qsizetype eq = line.indexOf('=');
    StringList items;
    items.SetCommaText(line.mid(eq + 1));
    const AnsiString stored = items.Values("password");
    // A record without a password has nothing to check or replace. Its items just go through the
    // comma text and back.
    if (!stored.isEmpty()) {
        const AnsiString plain = UnprotectPassword(stored);
        EXPECT_TRUE(IsProtectedSecret(stored)) << "password stored in clear";
        EXPECT_NE(stored, plain) << "password stored in clear";
        if (plain.size() >= 8) {
            EXPECT_FALSE(stored.contains(plain)) << "password stored in clear";
        }
        items.SetValue("password", plain);
    }
    // CommaText quotes again what needs quotes, so the expected strings in the tests are in that
    // form: an item with a blank becomes "userid=joe user" within quotes, and quotes inside a
    // quoted item are doubled.
    return line.left(eq + 1) + items.CommaText();
}

// The whole record with its passwords readable, in stored order. Tests compare this and not the
// raw lines, because the protected form of a password is not a fixed text that could be written
// down as expected.
QList<AnsiString> plainLines(const StringList &record)
{
    QList<AnsiString> out;
    for (const AnsiString &l : record)
        out.append(plainLine(l));
    return out;
}

// The smallest set of answers that can be saved: no login and both proxies left off. Port, TLS
// mode and the two SOCKS levels are the values the form opens with, as OpensOnTheStartPage checks,
// so a test sets only what it is about.
TSetupAnswers baseAnswers()
{
    TSetupAnswers a;
    a.EmailAddress = "joe@example.org";
    a.SMTPServer = "smtp.example.net";
    a.SMTPPort = "25";
    a.SMTPTls = "none";
    a.SMTPProxy.Socks = "4";
    a.HTTPProxy.Socks = "no";
    return a;
}

// The answers of a proxy page that is switched on; a page that is off is written
// TSetupProxyAnswers {} in the tables. User and password are filled in even when auth is false,
// which lets a test check that they are then ignored.
TSetupProxyAnswers proxy(const char *server, const char *port, const char *socks, bool tor,
    bool auth = false, const char *user = "", const char *password = "")
{
    TSetupProxyAnswers p;
    p.Enabled = true;
    p.Server = server;
    p.Port = port;
    p.Socks = socks;
    p.Tor = tor;
    p.Auth = auth;
    p.UserID = user;
    p.Password = password;
    return p;
}

// Gives each test a home folder of its own, by way of the environment, so that desktop entries and
// the user's folder settings are never those of the person running the tests. The records go to
// the store behind VNDB, and the default proxy keys to the settings file that ini() reads.
class SetupTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        // The desktop entry goes to the desktop folder of a home of the test's own (which has
        // none yet) and to its applications menu.
        ASSERT_TRUE(m_home.isValid());
        // The old values are taken before the first qputenv, as TearDown has nothing else to
        // restore from. If the assertion above fails, the list is still empty and TearDown changes
        // nothing.
        for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME" })
            m_oldEnv.append({ name, qgetenv(name) });
        qputenv("HOME", m_home.path().toLocal8Bit());
        // The two XDG variables are set although they repeat the usual defaults below HOME: values
        // inherited from the surrounding session would otherwise win over the new HOME.
        qputenv("XDG_CONFIG_HOME", (m_home.path() + "/.config").toLocal8Bit());
        qputenv("XDG_DATA_HOME", (m_home.path() + "/.local/share").toLocal8Bit());
    }
    void TearDown() override
    {
        for (const auto &[name, value] : m_oldEnv) {
            // qgetenv gives an empty value for a variable that was not set, so an empty one is
            // removed again. Setting it to an empty text would leave the process with a variable
            // it did not have before.
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
        TransportTest::TearDown();
    }
    // Where the entry goes while no user-dirs.dirs names another desktop folder.
    // DesktopShortcutGoesWhereTheDesktopSays writes such a file and so builds its own path.
    QString desktopFile() const { return m_home.path() + "/Desktop/Veltane Orb.desktop"; }
    QString menuFile() const { return m_home.path() + "/.local/share/applications/vno.desktop"; }

    // Reads one record through the current VNDB. A missing record fails the test here and gives
    // whatever the read left in the list, so the comparison in the caller usually fails as well.
    StringList record(const AnsiString &p)
    {
        StringList l;
        EXPECT_TRUE(VNDB->ReadStrings(p, l));
        return l;
    }

    // The folder is deleted with the fixture object, which happens after TearDown has put the
    // environment back.
    QTemporaryDir m_home;
    // The names are kept as bare pointers, which is fine only because SetUp fills them from string
    // literals.
    QList<std::pair<const char *, QByteArray>> m_oldEnv;
};

// ---- records from answers ----------------------------------------------------------------------

TEST_F(SetupTest, MessagesTemplatesAndHostProfileByteForByte)
{
    // The user ID has a blank and the password a comma, a blank and quotes: the characters that
    // would break a comma-separated record if its items were not quoted.
    TSetupAnswers a = baseAnswers();
    a.SMTPPort = "587";
    a.SMTPTls = "TLS";
    a.SMTPAuth = true;
    a.SMTPUserID = "joe user";
    a.SMTPPassword = "s3cret, \"quoted\"";
    AnsiString error;
    ASSERT_TRUE(SaveSetupRecords(VNDB, a, &error)) << error.constData();

    // Expected both as the default message and as the "anon reply" template. The Host line carries
    // the server name as typed, which is also the key of the host profile, and that is how a
    // message finds its profile.
    const AnsiString message = "Fcc: outbox\r\n"
                               "Host: smtp.example.net\r\n"
                               "From: joe@example.org\r\n"
                               "Chain: *,*,*; copies=2;\r\n"
                               "To: \r\n"
                               "Subject: \r\n"
                               "\r\n"
                               "~~\r\n";
    // Differs from the message in the last hop of its Chain, a filled To line and the added
    // Newsgroups header. The follow-up below is the same text with a References line before
    // Newsgroups.
    const AnsiString article = "Fcc: outbox\r\n"
                               "Host: smtp.example.net\r\n"
                               "From: joe@example.org\r\n"
                               "Chain: *,*,dizum; copies=2;\r\n"
                               "To: mail2news@dizum.com\r\n"
                               "Newsgroups: \r\n"
                               "Subject: \r\n"
                               "\r\n"
                               "~~\r\n";
    const AnsiString followup = "Fcc: outbox\r\n"
                                "Host: smtp.example.net\r\n"
                                "From: joe@example.org\r\n"
                                "Chain: *,*,dizum; copies=2;\r\n"
                                "To: mail2news@dizum.com\r\n"
                                "References: \r\n"
                                "Newsgroups: \r\n"
                                "Subject: \r\n"
                                "\r\n"
                                "~~\r\n";
    // The one template without a Chain line; its heading tells the user that the mail is not
    // anonymous. The blanks at the line ends belong to the expected bytes, so an editor that trims
    // line ends would break the comparison only if it reached inside the quotes.
    const AnsiString bug = "########################################## \r\n"
                           "# \r\n"
                           "# THIS IS NOT AN ANONYMOUS MESSAGE \r\n"
                           "# \r\n"
                           "# If you report a bug I may very well need to communicate with \r\n"
                           "# you. People seldom describe their problems clearly enough that \r\n"
                           "# I can reproduce them without further discussion. I'd appreciate\r\n"
                           "# an email address. Add a chain header if you must but chances \r\n"
                           "# are your problem may not get fixed. \r\n"
                           "# No bug-report address is set: put the maintainers' address in To:. \r\n"
                           "# \r\n"
                           "Fcc: outbox\r\n"
                           "Host: smtp.example.net\r\n"
                           "From: joe@example.org\r\n"
                           "To: \r\n"
                           "Subject: VNOrb Bug Report\r\n"
                           "\r\n"
                           "VNO version: \r\n"
                           "Operating System: \r\n"
                           "Linux/Wine Version: \r\n"
                           "\r\n"
                           "Description of the problem and instuctions on how to reproduce it: \r\n"
                           "\r\n"
                           "\r\n"
                           "~~\r\n";
    EXPECT_EQ(record(path("default", "message")).Text(), message);
    EXPECT_EQ(record(path("default", "article")).Text(), article);
    EXPECT_EQ(record(path("templates", "anon reply")).Text(), message);
    EXPECT_EQ(record(path("templates", "anon follow-up")).Text(), followup);
    EXPECT_EQ(record(path("templates", "bug report")).Text(), bug);
    StringList names;
    ASSERT_TRUE(ListTemplates(VNDB, names));
    // The three are "anon reply", "anon follow-up" and "bug report". The default message and
    // article are stored under another first part and are not listed as templates.
    EXPECT_EQ(names.Count(), 3);

    const StringList hosts = smtpHosts();
    ASSERT_EQ(hosts.Count(), 1);
    // The server name serves as line key, "key" and "host" alike. The items with a blank or quotes
    // are quoted whole, name included, and the others are not.
    EXPECT_EQ(plainLines(hosts),
        QList<AnsiString> { "smtp.example.net=key=smtp.example.net,host=smtp.example.net,"
                            "port=587,tls=TLS,auth=1,\"userid=joe user\","
                            "\"password=s3cret, \"\"quoted\"\"\"" });
    // The sending session finds the profile the "Host:" lines name.
    StringList config;
    ASSERT_TRUE(GetSmtpHostConfig(VNDB, "smtp.example.net", config));
    EXPECT_EQ(UnprotectPassword(config.Values("password")), AnsiString("s3cret, \"quoted\""));

    // No proxy: no profile, neither default key touched, no desktop entry.
    EXPECT_EQ(proxies().Count(), 0);
    EXPECT_EQ(ini("settings", "smtpproxy"), AnsiString("<missing>"));
    EXPECT_EQ(ini("settings", "httpproxy"), AnsiString("<missing>"));
    EXPECT_FALSE(QFile::exists(desktopFile()));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(SetupTest, HostProfileKeepsUserIdWithoutAuthAndLeavesEmptyItemsOut)
{
    // SMTPAuth stays false here, yet the typed user ID is kept with auth=0. The empty password
    // gives no "password=" item at all, so the raw lines can be compared without plainLines.
    TSetupAnswers a = baseAnswers();
    a.SMTPServer = "localhost";
    a.SMTPUserID = "typed before";
    ASSERT_TRUE(SaveSetupRecords(VNDB, a));
    EXPECT_EQ(smtpHosts().Items(),
        QList<AnsiString> { "localhost=key=localhost,host=localhost,port=25,tls=none,auth=0,"
                            "\"userid=typed before\"" });
}

// One profile or two, and under which names. In these rows pages that agree share one profile with
// proto=sh, called TOR when the Tor box is ticked and SOCKS when not. Otherwise each page that is
// on gets its own, SMTP with proto=s and HTTP with proto=h. The default keys in the settings file
// must name the profile that was written.
TEST_F(SetupTest, ProxyOutcomes)
{
    const struct {
        const char *what;
        TSetupProxyAnswers smtp, http;
        QList<AnsiString> lines;
        const char *smtpKey, *httpKey;
    } cases[] = {
        { "shared Tor client keeps both ports",
            proxy("127.0.0.1", "9050", "4a", true, true, "u", "pw"),
            proxy("127.0.0.1", "9150", "4a", true, true, "u", "pw"),
            { "TOR=proxy=TOR,proto=sh,host=127.0.0.1,smtpproxy=1,smtpport=9050,httpproxy=1,"
              "httpport=9150,socks=4a,tor=1,auth=1,userid=u,password=pw" },
            "TOR", "TOR" },
        { "shared without Tor", proxy("10.0.0.1", "1080", "5", false),
            proxy("10.0.0.1", "1081", "5", false),
            { "SOCKS=proxy=SOCKS,proto=sh,host=10.0.0.1,smtpproxy=1,smtpport=1080,httpproxy=1,"
              "httpport=1081,socks=5,tor=0,auth=0" },
            "SOCKS", "SOCKS" },
        { "different passwords make two profiles",
            proxy("127.0.0.1", "9050", "4a", true, true, "u", "one"),
            proxy("127.0.0.1", "9050", "4a", true, true, "u", "two"),
            { "SMTP=proxy=SMTP,proto=s,host=127.0.0.1,smtpproxy=1,smtpport=9050,socks=4a,tor=1,"
              "auth=1,userid=u,password=one",
                "HTTP=proxy=HTTP,proto=h,host=127.0.0.1,httpproxy=1,httpport=9050,socks=4a,"
                "tor=1,auth=1,userid=u,password=two" },
            "SMTP", "HTTP" },
        { "only the HTTP page", TSetupProxyAnswers {}, proxy("proxy.example", "3128", "no", false),
            { "HTTP=proxy=HTTP,proto=h,host=proxy.example,httpproxy=1,httpport=3128,socks=no,"
              "tor=0,auth=0" },
            "<missing>", "HTTP" },
        { "only the SMTP page", proxy("socks.example", "1080", "4", false), TSetupProxyAnswers {},
            { "SMTP=proxy=SMTP,proto=s,host=socks.example,smtpproxy=1,smtpport=1080,socks=4,"
              "tor=0,auth=0" },
            "SMTP", "<missing>" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        m_db = std::make_unique<TVNDB>("");
        // VNDB is a plain pointer to the store that m_db owns. Replacing m_db destroyed the old
        // store, so the pointer has to be set anew before anything uses it.
        VNDB = m_db.get();
        // A new store does not empty the settings file. Without this the row "only the HTTP page",
        // which expects no smtpproxy key, would find the SMTP key that the row before it wrote.
        QFile::remove(ToQString(GetIniFileName()));
        TSetupAnswers a = baseAnswers();
        a.SMTPProxy = c.smtp;
        a.HTTPProxy = c.http;
        // A default-built page has no SOCKS level, while the form delivers the level its box shows
        // even when the page is off. These two lines give the switched-off pages the same starting
        // values as the form.
        if (!a.SMTPProxy.Enabled)
            a.SMTPProxy.Socks = "4";
        if (!a.HTTPProxy.Enabled)
            a.HTTPProxy.Socks = "no";
        AnsiString error;
        ASSERT_TRUE(SaveSetupRecords(VNDB, a, &error)) << error.constData();
        EXPECT_EQ(plainLines(proxies()), c.lines);
        // For a key that is not in the settings file the rows expect "<missing>", so an absent key
        // is told apart from one that is present but empty.
        EXPECT_EQ(ini("settings", "smtpproxy"), AnsiString(c.smtpKey));
        EXPECT_EQ(ini("settings", "httpproxy"), AnsiString(c.httpKey));
        // What the choice boxes offer follows the flags of the written profiles.
        StringList http, smtp;
        // The last two lists are not wanted here and are passed as null. For a shared profile both
        // checks below look for the same name, so TOR or SOCKS has to turn up in the SMTP list and
        // in the HTTP list.
        ASSERT_TRUE(ListProxiesByProtocol(VNDB, &http, &smtp, nullptr, nullptr));
        if (AnsiString(c.smtpKey) != "<missing>") {
            EXPECT_GE(smtp.IndexOf(c.smtpKey), 0);
        }
        if (AnsiString(c.httpKey) != "<missing>") {
            EXPECT_GE(http.IndexOf(c.httpKey), 0);
        }
    }
}

// Apart from the two rows with a page switched off, a row differs between its pages in one
// respect, so a wrong result points at the comparison that failed. The ports 1 and 2 in the first
// row still count as the same proxy, because a shared profile holds a port for each use. The
// password row, "p" against "p ", shows that nothing is trimmed.
TEST_F(SetupTest, ProxiesAreSameComparesExactlyButNotThePorts)
{
    const struct {
        const char *what;
        TSetupProxyAnswers smtp, http;
        bool same;
    } cases[] = {
        { "equal", proxy("h.example", "1", "4a", true), proxy("h.example", "2", "4a", true), true },
        { "HTTP off", proxy("h.example", "1", "4", false), TSetupProxyAnswers {}, false },
        { "SMTP off", TSetupProxyAnswers {}, proxy("h.example", "1", "4", false), false },
        { "server case", proxy("h.example", "1", "4", false), proxy("H.example", "1", "4", false),
            false },
        { "socks", proxy("h.example", "1", "4", false), proxy("h.example", "1", "5", false),
            false },
        { "tor", proxy("h.example", "1", "4a", true), proxy("h.example", "1", "4a", false), false },
        { "auth", proxy("h.example", "1", "4", false, true, "u", "p"),
            proxy("h.example", "1", "4", false), false },
        { "credentials ignored without auth", proxy("h.example", "1", "4", false, false, "u", "p"),
            proxy("h.example", "1", "4", false, false, "x", "y"), true },
        { "user", proxy("h.example", "1", "4", false, true, "u", "p"),
            proxy("h.example", "1", "4", false, true, "U", "p"), false },
        { "password", proxy("h.example", "1", "4", false, true, "u", "p"),
            proxy("h.example", "1", "4", false, true, "u", "p "), false },
    };
    for (const auto &c : cases) {
        TSetupAnswers a = baseAnswers();
        a.SMTPProxy = c.smtp;
        a.HTTPProxy = c.http;
        EXPECT_EQ(ProxiesAreSame(a), c.same) << c.what;
    }
}

// Profiles are stored under fixed names, so a second save has to replace them. Records added next
// to the old ones would make the lists longer and the comparisons fail.
TEST_F(SetupTest, SavingAgainGivesTheSameRecords)
{
    TSetupAnswers a = baseAnswers();
    a.SMTPProxy = proxy("127.0.0.1", "9050", "4a", true);
    a.HTTPProxy = proxy("127.0.0.1", "9050", "4a", true);
    ASSERT_TRUE(SaveSetupRecords(VNDB, a));
    const QList<AnsiString> first = plainLines(proxies());
    const QList<AnsiString> firstHosts = plainLines(smtpHosts());
    ASSERT_TRUE(SaveSetupRecords(VNDB, a));
    EXPECT_EQ(plainLines(proxies()), first);
    EXPECT_EQ(plainLines(smtpHosts()), firstHosts);
    // Guards the comparisons above: two empty lists would be equal too. One line also shows that
    // the two identical pages were joined into one profile.
    EXPECT_EQ(first.size(), 1);
}

// Both failures are made by putting a folder where the program wants a file. That works whoever
// runs the test, whereas missing write permission would not stop root.
TEST_F(SetupTest, FailuresAreReportedAndAPasswordIsNeverStoredInClear)
{
    // The key that protects passwords cannot be made: nothing at all is written.
    ASSERT_TRUE(QDir().mkpath(ToQString(SecretKeyFileName())));
    TSetupAnswers a = baseAnswers();
    a.SMTPAuth = true;
    a.SMTPUserID = "u";
    a.SMTPPassword = "secret";
    AnsiString error;
    EXPECT_FALSE(SaveSetupRecords(VNDB, a, &error));
    EXPECT_TRUE(error.contains("password")) << error.constData();
    StringList lines;
    // Either outcome counts as nothing stored: the read fails, or it succeeds with no lines. The
    // default message needs no password, so its absence shows that the password is dealt with
    // before the first record is written.
    EXPECT_FALSE(ReadDefaultMessage(VNDB, lines) && lines.Count() > 0);
    EXPECT_EQ(smtpHosts().Count(), 0);
    // The folder has to go again, or the second save would stop at the key once more and never
    // reach the settings file.
    ASSERT_TRUE(QDir().rmdir(ToQString(SecretKeyFileName())));

    // The settings file cannot be written: the failure names it.
    ASSERT_TRUE(QDir().mkpath(ToQString(GetIniFileName())));
    // A proxy is needed to get as far as the settings file: without one the default keys are not
    // touched, as the first test checks, and the blocked file would go unnoticed.
    a.SMTPProxy = proxy("socks.example", "1080", "5", false);
    // Emptied so that the text checked below can come only from the second save.
    error.clear();
    EXPECT_FALSE(SaveSetupRecords(VNDB, a, &error));
    EXPECT_TRUE(error.contains("settings file")) << error.constData();
}

// Each password is shown as one star per character: "abc" gives *** and "spass" gives *****. A
// proxy that is off takes a single line ending in "none" and its other fields are left out.
TEST_F(SetupTest, SummaryShowsNoPassword)
{
    TSetupAnswers a = baseAnswers();
    a.SMTPAuth = true;
    a.SMTPUserID = "joe";
    a.SMTPPassword = "abc";
    a.SMTPProxy = proxy("127.0.0.1", "9050", "4a", true, true, "su", "spass");
    a.HTTPProxy = TSetupProxyAnswers {};
    StringList lines;
    SetupSummaryLines(a, lines);
    // The list stands in parentheses because the preprocessor does not see braces as grouping: the
    // commas between the items would otherwise split it into further macro arguments.
    EXPECT_EQ(lines.Items(),
        (QList<AnsiString> { " ", " Email Address = joe@example.org", " ",
            " SMTP Server = smtp.example.net", " SMTP Port = 25", " SMTP TLS/SSL = none",
            " SMTP User ID = joe", " SMTP Password = ***", " ", " SMTP Proxy = yes",
            " SMTP Proxy Server = 127.0.0.1", " SMTP Proxy Port = 9050",
            " SMTP Proxy Socks Level = 4a", " SMTP Proxy TOR = yes", " SMTP Proxy User ID = su",
            " SMTP Proxy Password = *****", " ", " HTTP Proxy = none" }));
}

// The second text checks two layers of escaping. In Exec a dollar sign, a quote or a backslash
// gets a backslash for the quoted argument, and then each backslash is doubled for the file
// format, so a dollar sign has two before it and one backslash becomes four. A percent sign is
// doubled. The icon path has the second layer only, so its one backslash becomes two.
TEST_F(SetupTest, DesktopEntry)
{
    EXPECT_EQ(DesktopEntryText("/opt/vno/vno", "/opt/vno/icons/vno-256.png"),
        AnsiString("[Desktop Entry]\nType=Application\nName=Veltane Orb\nComment=Veltane Orb\n"
                   "Exec=\"/opt/vno/vno\"\nIcon=/opt/vno/icons/vno-256.png\nTerminal=false\n"
                   "Categories=Network;Email;\n"));
    // Characters the command line or the value would read otherwise are escaped.
    EXPECT_EQ(DesktopEntryText("/a b/$x\"%\\/vno", "/a b/i\\c.png"),
        AnsiString("[Desktop Entry]\nType=Application\nName=Veltane Orb\nComment=Veltane Orb\n"
                   "Exec=\"/a b/\\\\$x\\\\\"%%\\\\\\\\/vno\"\nIcon=/a b/i\\\\c.png\n"
                   "Terminal=false\nCategories=Network;Email;\n"));

    // Failures are said, and nothing is left behind.
    const QString apps = m_home.path() + "/apps";
    // A null error marks the row whose message contains the folder's own path; that text is put
    // together in the loop.
    struct Case {
        QString desktop, program;
        const char *error;
    } cases[] = {
        { "", "/opt/vno/vno", "I don't know where your desktop folder is" },
        { "relative/Desktop", "/opt/vno/vno", "I don't know where your desktop folder is" },
        { m_home.path() + "/Desktop", "/opt/vno\n/vno",
            "the path of my program file holds control characters" },
        { m_home.path() + "/blocked/Desktop", "/opt/vno/vno", nullptr },
    };
    // With a plain file called "blocked" in the way, the folder "blocked/Desktop" cannot be
    // created.
    putFile(m_home.path() + "/blocked", "a file where a folder should be");
    for (const Case &k : cases) {
        AnsiString error;
        EXPECT_FALSE(CreateDesktopShortcutIn(k.desktop, apps, k.program, "/i.png", &error));
        if (k.error)
            EXPECT_EQ(error, AnsiString(k.error));
        else
            EXPECT_EQ(error, "the folder " + FromQString(k.desktop) + " could not be made");
    }
    EXPECT_FALSE(QFile::exists(desktopFile()));
    // The menu folder was passed to all four failing calls and still must not exist, so a failure
    // on the desktop side may not leave half of the work behind.
    EXPECT_FALSE(QFile::exists(apps));

    // A desktop folder and a menu folder that do not exist yet are made.
    AnsiString error;
    ASSERT_TRUE(CreateDesktopShortcutIn(m_home.path() + "/Desktop", apps, "/opt/vno/vno", "/i.png", &error))
        << error.constData();
    for (const QString &file : { desktopFile(), apps + "/vno.desktop" }) {
        EXPECT_EQ(readFile(file), DesktopEntryText("/opt/vno/vno", "/i.png"));
        // File managers commonly refuse to start an entry lying on the desktop unless the file is
        // executable, so the mode matters as much as the text.
        EXPECT_TRUE(QFileInfo(file).isExecutable());
    }
}

// The desktop folder is the one the desktop names (user-dirs.dirs, read by xdg-user-dir, or by
// Qt when that tool is missing), also a translated one; the entry names the program and its icon.
TEST_F(SetupTest, DesktopShortcutGoesWhereTheDesktopSays)
{
    // PATH is not among the variables the fixture saves, so this test keeps the old value itself
    // and puts it back at the end of each pass. The second pass needs it to find the tool.
    const QByteArray path = qgetenv("PATH");
    for (bool withTool : { false, true }) {
        SCOPED_TRACE(withTool ? "xdg-user-dir" : "no xdg-user-dir");
        // The test's home folder holds no programs, so with PATH pointing there xdg-user-dir
        // cannot be found and the fallback has to answer.
        if (!withTool)
            qputenv("PATH", m_home.path().toLocal8Bit());
        else
            ASSERT_FALSE(QStandardPaths::findExecutable("xdg-user-dir").isEmpty())
                << "xdg-user-dir is missing (tools/deps.sh installs it)";
        // Each pass starts from an empty home. The user-dirs.dirs written by the first pass would
        // otherwise answer the next check, which expects the plain Desktop folder used when
        // nothing is configured.
        QDir(m_home.path()).removeRecursively();
        QDir().mkpath(m_home.path());
        EXPECT_EQ(UserDesktopDir(), m_home.path() + "/Desktop");
        putFile(m_home.path() + "/.config/user-dirs.dirs",
            "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
        EXPECT_EQ(UserDesktopDir(), m_home.path() + "/Schreibtisch");
        AnsiString error;
        ASSERT_TRUE(CreateDesktopShortcut(&error)) << error.constData();
        const QString entry = m_home.path() + "/Schreibtisch/Veltane Orb.desktop";
        // The program the entry starts is the running one, which here is the test binary itself.
        EXPECT_EQ(readFile(entry),
            DesktopEntryText(QCoreApplication::applicationFilePath(), ToPath(GetIconFileName())));
        EXPECT_EQ(readFile(menuFile()), readFile(entry));
        qputenv("PATH", path);
    }
}

// ---- the form
// ------------------------------------------------------------------------------------

class WizardTest : public SetupTest {
protected:
    void SetUp() override
    {
        // The store and the environment have to be in place before the dialog is built. The window
        // is then shown and waited for, since clicks, focus and grabbed images depend on a window
        // that is really up.
        SetupTest::SetUp();
        dlg = std::make_unique<TSetupDlg2>(nullptr);
        dlg->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    }
    void TearDown() override
    {
        // The dialog goes first, while the store it works on still exists; the base class takes
        // that down afterwards.
        dlg.reset();
        SetupTest::TearDown();
    }

    // Replaces the text by single key presses, so whatever reacts to each change of the field runs
    // as it does for a user. The port test relies on this to see the TLS mode change in
    // mid-number.
    void type(QLineEdit *edit, const char *text)
    {
        edit->clear();
        QTest::keyClicks(edit, QString::fromLatin1(text));
    }
    void next() { QTest::mouseClick(dlg->NextBtn, Qt::LeftButton); }
    void back() { QTest::mouseClick(dlg->BackBtn, Qt::LeftButton); }
    // Near the left end: a check box takes clicks only on its box and its text.
    void click(QWidget *w) { QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(6, w->height() / 2)); }
    // Next refused with the text (information, OK), the page kept, the focus on the field.
    void expectRefused(const char *text, QWidget *focus)
    {
        QWidget *page = dlg->CurrentPage();
        // Cleared before the press so that the count of one is about this press alone, and again
        // at the end so that callers can later check that no further box appeared.
        MessageBoxSeam::clear();
        next();
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1) << text;
        EXPECT_EQ(MessageBoxSeam::last().text, shown(text));
        EXPECT_EQ(MessageBoxSeam::last().type, int(mtInformation));
        EXPECT_EQ(MessageBoxSeam::last().buttons, int(mbOK));
        EXPECT_EQ(dlg->CurrentPage(), page);
        EXPECT_EQ(dlg->focusWidget(), focus) << text;
        MessageBoxSeam::clear();
    }
    // The three ways in build on each other, and each asserts the page it reached. The assertion
    // ends only the helper, so after a failure the test goes on from the wrong page and the first
    // message is the one to read.
    void toSMTPHost()
    {
        type(dlg->EmailAddress, "joe@example.org");
        next();
        ASSERT_EQ(dlg->CurrentPage(), dlg->SMTPHost);
    }
    void toSMTPProxy()
    {
        toSMTPHost();
        type(dlg->SMTPServer, "smtp.example.net");
        next();
        ASSERT_EQ(dlg->CurrentPage(), dlg->SMTPProxy);
    }
    // The SMTP proxy stays switched off on this way, so the HTTP page opens without any offered
    // values.
    void toHTTPProxy()
    {
        toSMTPProxy();
        next();
        ASSERT_EQ(dlg->CurrentPage(), dlg->HTTPProxy);
    }
    // Choices are compared by their text because the two SOCKS boxes number them differently: 4a
    // is at index 1 in the SMTP box and at index 2 in the HTTP box.
    AnsiString choice(QComboBox *box) { return FromQString(box->currentText()); }

    std::unique_ptr<TSetupDlg2> dlg;
};

TEST_F(WizardTest, OpensOnTheStartPage)
{
    EXPECT_EQ(dlg->windowTitle(), ToQString(GetVersionText()));
    EXPECT_EQ(dlg->CurrentPage(), dlg->Start);
    EXPECT_FALSE(dlg->BackBtn->isEnabled());
    EXPECT_EQ(dlg->NextBtn->text(), QString("Next"));
    EXPECT_EQ(dlg->CancelBtn->text(), QString("Cancel"));
    EXPECT_FALSE(dlg->CreateShortcut->isChecked());
    EXPECT_EQ(dlg->SMTPPort->text(), QString("25"));
    EXPECT_EQ(choice(dlg->SMTPTls), AnsiString("none"));
    EXPECT_EQ(choice(dlg->SProxySocks), AnsiString("4"));
    EXPECT_EQ(choice(dlg->HProxySocks), AnsiString("no"));
    // The HTTP box has one entry more than the SMTP box: "no", for a proxy that does not speak
    // SOCKS.
    EXPECT_EQ(dlg->SProxySocks->count(), 3);
    EXPECT_EQ(dlg->HProxySocks->count(), 4);
    EXPECT_FALSE(dlg->SMTPUserID->isEnabled());
    EXPECT_FALSE(dlg->SMTPPassword->isEnabled());
    EXPECT_TRUE(dlg->SMTPHideType->isChecked());
    EXPECT_FALSE(dlg->SMTPHideType->isEnabled());
    EXPECT_EQ(dlg->SMTPPassword->echoMode(), QLineEdit::Password);
    // Everything behind the two proxy boxes starts out disabled; only the boxes themselves can be
    // ticked. The list's type is written out because the controls are of different classes and no
    // common type could be deduced.
    for (QWidget *w : std::initializer_list<QWidget *> { dlg->SProxyServer, dlg->SProxyPort,
             dlg->SProxySocks, dlg->SProxyTOR, dlg->SProxyAuth, dlg->SProxyUserID,
             dlg->SProxyPassword, dlg->SProxyHideType, dlg->HProxySameBtn, dlg->HProxyServer,
             dlg->HProxyPort, dlg->HProxySocks, dlg->HProxyTOR, dlg->HProxyAuth, dlg->HProxyUserID,
             dlg->HProxyPassword, dlg->HProxyHideType })
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_TRUE(dlg->SMTPProxyBox->isEnabled());
    EXPECT_TRUE(dlg->HTTPProxyBox->isEnabled());
}

// What is disabled also looks disabled: its text greyed as the desktop greys it, drawn otherwise
// than when it is enabled (the dialog's own text colour is for enabled controls only).
TEST_F(WizardTest, DisabledControlsLookDisabled)
{
    const QPalette desktop = QApplication::palette();
    // A precondition of the test: where the desktop draws disabled text in the normal colour, the
    // comparisons below would prove nothing.
    ASSERT_NE(desktop.color(QPalette::Disabled, QPalette::WindowText),
        desktop.color(QPalette::Active, QPalette::WindowText));
    std::vector<QWidget *> off { dlg->SMTPUserIDLabel, dlg->SMTPUserID, dlg->SMTPPasswordLabel,
        dlg->SMTPPassword, dlg->SMTPHideType };
    for (QWidget *w : std::initializer_list<QWidget *> { dlg->SProxyServerLabel,
             dlg->SProxyPortLabel, dlg->SProxySocksLabel, dlg->SProxyTOR, dlg->SProxyAuth,
             dlg->SProxyUserIDLabel, dlg->SProxyPasswordLabel, dlg->SProxyHideType,
             dlg->HProxyServerLabel, dlg->HProxyPortLabel, dlg->HProxySocksLabel, dlg->HProxyTOR,
             dlg->HProxyAuth, dlg->HProxyUserIDLabel, dlg->HProxyPasswordLabel,
             dlg->HProxyHideType })
        off.push_back(w);
    for (QWidget *w : off) {
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_FALSE(w->isEnabled());
        // A line edit draws its text with the Text role, labels and check boxes with WindowText.
        // Looking at the wrong role would compare a colour that never reaches the screen.
        const QPalette::ColorRole role
            = qobject_cast<QLineEdit *>(w) ? QPalette::Text : QPalette::WindowText;
        EXPECT_EQ(w->palette().color(QPalette::Disabled, role),
            desktop.color(QPalette::Disabled, role));
    }

    // As drawn: the label and the check box change when Authentication is ticked.
    toSMTPHost();
    // The pictures are taken while Authentication is off and compared after the click. The label's
    // wording stays the same, so a difference can come only from how it is drawn.
    const QImage labelOff = dlg->SMTPUserIDLabel->grab().toImage();
    const QImage boxOff = dlg->SMTPHideType->grab().toImage();
    click(dlg->SMTPAuth);
    ASSERT_TRUE(dlg->SMTPUserIDLabel->isEnabled());
    EXPECT_NE(dlg->SMTPUserIDLabel->grab().toImage(), labelOff);
    EXPECT_NE(dlg->SMTPHideType->grab().toImage(), boxOff);
}

// The start page names every file written outside the program's folders: the password key file
// and the two desktop entries.
TEST_F(WizardTest, StartPageNamesTheFilesWrittenOutsideTheFolders)
{
    // findChildren also goes into nested widgets, so the labels count wherever they sit on the
    // page. Joining them lets a name be found in whichever label holds it.
    QStringList texts;
    for (QLabel *label : dlg->Start->findChildren<QLabel *>())
        texts << label->text();
    const QString all = texts.join(QLatin1Char('\n'));
    EXPECT_FALSE(all.contains(QStringLiteral("won't be writing anything outside"))) << all.toStdString();
    // Every text contains the empty string, so with an empty file name the check in the loop would
    // pass without looking for anything.
    ASSERT_FALSE(SecretKeyFileName().isEmpty());
    for (const QString &name : { ToQString(SecretKeyFileName()), QStringLiteral("Veltane Orb.desktop"),
             QStringLiteral("vno.desktop") })
        EXPECT_TRUE(all.contains(name)) << name.toStdString() << "\n" << all.toStdString();
}

TEST_F(WizardTest, StartPageRefusals)
{
    expectRefused("The Email Address field is required!", dlg->EmailAddress);
    for (const char *bad : { "@example.org", "joe@example", "   ", "joe.example.org" }) {
        type(dlg->EmailAddress, bad);
        expectRefused(
            "Sorry to say, your Email Address doesn't appear to be valid!", dlg->EmailAddress);
    }
    type(dlg->EmailAddress, "j@x.y");
    next();
    EXPECT_EQ(dlg->CurrentPage(), dlg->SMTPHost);
    EXPECT_EQ(dlg->focusWidget(), dlg->SMTPServer);
    EXPECT_TRUE(dlg->BackBtn->isEnabled());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(WizardTest, SMTPHostPageRefusals)
{
    toSMTPHost();
    dlg->SMTPServer->clear();
    expectRefused("The SMTP Host field is required!", dlg->SMTPServer);
    // Not a host, or not a name the host profile can carry.
    for (const char *bad :
        { "mailhost", "joe@smtp.example", "smtp.example:587", "smtp.example ", "a=b.example" }) {
        // The bad names fail for having no dot, a user part, a port, a trailing blank and an "=".
        // The last would upset the stored profile, whose line is split at its first "=".
        type(dlg->SMTPServer, bad);
        expectRefused(
            "Sorry to say, your SMTP Server doesn't appear to be valid!", dlg->SMTPServer);
    }
    // Accepted although it has no dot, unlike "mailhost" above.
    type(dlg->SMTPServer, "localhost");
    dlg->SMTPPort->clear();
    expectRefused("The SMTP Port field is required!", dlg->SMTPPort);
    type(dlg->SMTPPort, "25");
    // From here the refusals follow the order of the fields: server, port, user ID, password. Each
    // check is reached only once the fields before it are filled in.
    click(dlg->SMTPAuth);
    EXPECT_TRUE(dlg->SMTPUserID->isEnabled());
    EXPECT_TRUE(dlg->SMTPPassword->isEnabled());
    EXPECT_TRUE(dlg->SMTPHideType->isEnabled());
    expectRefused("With Authentication enabled, the User ID field is required!", dlg->SMTPUserID);
    type(dlg->SMTPUserID, "joe");
    expectRefused(
        "With Authentication enabled, the Password field is required!", dlg->SMTPPassword);
    type(dlg->SMTPPassword, "pw");
    click(dlg->SMTPHideType);
    EXPECT_EQ(dlg->SMTPPassword->echoMode(), QLineEdit::Normal);
    click(dlg->SMTPHideType);
    EXPECT_EQ(dlg->SMTPPassword->echoMode(), QLineEdit::Password);
    next();
    EXPECT_EQ(dlg->CurrentPage(), dlg->SMTPProxy);
    EXPECT_EQ(dlg->focusWidget(), dlg->SMTPProxyBox);
}

TEST_F(WizardTest, PortChoosesTheTlsModeAndNextAsksAboutAMismatch)
{
    toSMTPHost();
    dlg->SMTPPort->clear();
    QList<AnsiString> seen;
    // The mode is read after each key: "5" and "58" give none and only "587" gives TLS. The 2525
    // typed next shows that the mode also goes back when the port no longer calls for one.
    for (const char *key : { "5", "8", "7" }) {
        QTest::keyClicks(dlg->SMTPPort, key);
        seen.append(choice(dlg->SMTPTls));
    }
    EXPECT_EQ(seen, (QList<AnsiString> { "none", "none", "TLS" }));
    type(dlg->SMTPPort, "2525");
    EXPECT_EQ(choice(dlg->SMTPTls), AnsiString("none"));
    type(dlg->SMTPPort, "465");
    EXPECT_EQ(choice(dlg->SMTPTls), AnsiString("SSL"));

    // 465 with TLS chosen by hand: the SSL question; No keeps TLS and the page passes.
    dlg->SMTPTls->setCurrentIndex(1);
    type(dlg->SMTPServer, "smtp.example.net");
    // The answer has to be queued before the press, because the question is put and answered while
    // the click is still being handled.
    MessageBoxSeam::queueAnswer(mrNo);
    next();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text,
        shown("You have SMTP port 465 but TLS/SSL is not set to SSL. Normally, port  \n"
              "465 is used for SSL connections. Shall I change it for you?"));
    EXPECT_EQ(MessageBoxSeam::last().type, int(mtConfirmation));
    EXPECT_EQ(MessageBoxSeam::last().buttons, int(mbYesNo));
    EXPECT_EQ(choice(dlg->SMTPTls), AnsiString("TLS"));
    EXPECT_EQ(dlg->CurrentPage(), dlg->SMTPProxy);

    // 587 with "none": Yes selects TLS.
    back();
    // The port is set before the mode: a change of port can choose the mode by itself, and the
    // "none" set by hand has to have the last word for the question to come up.
    dlg->SMTPPort->setText("587");
    dlg->SMTPTls->setCurrentIndex(0);
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    next();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text,
        shown("You have SMTP port 587 but TLS/SSL is not set to TLS. Normally, port  \n"
              "587 is used for TLS connections. Shall I change it for you?"));
    EXPECT_EQ(choice(dlg->SMTPTls), AnsiString("TLS"));
    EXPECT_EQ(dlg->CurrentPage(), dlg->SMTPProxy);
}

TEST_F(WizardTest, ProxyPageChecksAndTorQuestions)
{
    toSMTPProxy();
    // Unticked: the page passes at once, whatever the fields hold.
    click(dlg->SMTPProxyBox);
    EXPECT_TRUE(dlg->SProxyServer->isEnabled());
    // The login fields need their own Authentication tick as well; switching the page on is not
    // enough.
    EXPECT_FALSE(dlg->SProxyUserID->isEnabled());
    expectRefused(
        "With SMTP Proxy enabled, the Proxy Server field is required!", dlg->SProxyServer);
    type(dlg->SProxyServer, "proxy");
    expectRefused("Sorry to say, your Proxy Server doesn't appear valid!", dlg->SProxyServer);
    type(dlg->SProxyServer, "127.0.0.1");
    expectRefused("With SMTP Proxy enabled, the Port field is required!", dlg->SProxyPort);
    type(dlg->SProxyPort, "9050");
    click(dlg->SProxyAuth);
    EXPECT_TRUE(dlg->SProxyUserID->isEnabled());
    EXPECT_TRUE(dlg->SProxyHideType->isEnabled());
    expectRefused("With Authentication enabled User ID is a required field!", dlg->SProxyUserID);
    type(dlg->SProxyUserID, "u");
    expectRefused("With Authentication enabled Password is a required field!", dlg->SProxyPassword);
    type(dlg->SProxyPassword, "p");

    // 127.0.0.1:9050 without TOR: the question; Yes ticks TOR and selects 4a.
    MessageBoxSeam::queueAnswer(mrYes);
    next();
    // Only one box, although there are two Tor questions: Yes sets the tick and 4a together, so
    // the second check, for a ticked box without 4a, finds nothing to ask.
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text,
        shown("Your Proxy Host is 127.0.0.1 and your Port is 9050.   \nIs this a TOR proxy?"));
    EXPECT_TRUE(dlg->SProxyTOR->isChecked());
    EXPECT_EQ(choice(dlg->SProxySocks), AnsiString("4a"));
    EXPECT_EQ(dlg->CurrentPage(), dlg->HTTPProxy);

    // TOR with SOCKS 5: the 4a question; No keeps 5 and the page passes.
    back();
    // Index 2 is SOCKS 5. The Tor box is still ticked from the last answer, so the question about
    // address and port does not come again and the one about 4a is the only one left.
    dlg->SProxySocks->setCurrentIndex(2);
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrNo);
    next();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text,
        shown("You have the TOR proxy box ticked but you don't have SocksLevel 4a  \n"
              "selected. With TOR it should be 4a. Shall I change it?"));
    EXPECT_EQ(choice(dlg->SProxySocks), AnsiString("5"));
    EXPECT_EQ(dlg->CurrentPage(), dlg->HTTPProxy);

    // Every click on TOR selects 4a, ticking and unticking alike.
    back();
    // The level is first moved to 4, away from 4a, so that the change made by the click can be
    // seen.
    dlg->SProxySocks->setCurrentIndex(0);
    click(dlg->SProxyTOR);
    EXPECT_FALSE(dlg->SProxyTOR->isChecked());
    EXPECT_EQ(choice(dlg->SProxySocks), AnsiString("4a"));
    // Switching the page off disables everything behind the box.
    click(dlg->SMTPProxyBox);
    EXPECT_FALSE(dlg->SProxyServer->isEnabled());
    EXPECT_FALSE(dlg->SProxyUserID->isEnabled());
    MessageBoxSeam::clear();
    next();
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(dlg->CurrentPage(), dlg->HTTPProxy);
}

TEST_F(WizardTest, HttpPageTorAnswerSelects4aInItsLongerList)
{
    toHTTPProxy();
    click(dlg->HTTPProxyBox);
    EXPECT_FALSE(dlg->HProxySameBtn->isEnabled()); // no SMTP proxy to copy
    expectRefused(
        "With HTTP Proxy enabled, the Proxy Server field is required!", dlg->HProxyServer);
    type(dlg->HProxyServer, "127.0.0.1");
    expectRefused("With HTTP Proxy enabled, the Port field is required!", dlg->HProxyPort);
    type(dlg->HProxyPort, "9050");
    MessageBoxSeam::queueAnswer(mrYes);
    next();
    EXPECT_TRUE(dlg->HProxyTOR->isChecked());
    EXPECT_EQ(choice(dlg->HProxySocks), AnsiString("4a"));
    // The index is checked as well as the text: in this longer list 4a is at 2, and the position
    // it has in the SMTP box would pick another entry.
    EXPECT_EQ(dlg->HProxySocks->currentIndex(), 2);
    EXPECT_EQ(dlg->CurrentPage(), dlg->Finish);
    EXPECT_EQ(dlg->NextBtn->text(), QString("Finish"));
}

TEST_F(WizardTest, SameAsSmtpProxyCopiesThePage)
{
    toSMTPProxy();
    click(dlg->SMTPProxyBox);
    type(dlg->SProxyServer, "socks.example");
    type(dlg->SProxyPort, "1080");
    dlg->SProxySocks->setCurrentIndex(1); // 4a
    click(dlg->SProxyAuth);
    type(dlg->SProxyUserID, "u");
    type(dlg->SProxyPassword, "p");
    MessageBoxSeam::clear();
    next();
    ASSERT_EQ(dlg->CurrentPage(), dlg->HTTPProxy);
    // The proxy was entered without Tor, so the HTTP page is not filled in by itself and has to be
    // switched on by hand before the button can be used.
    click(dlg->HTTPProxyBox);
    ASSERT_TRUE(dlg->HProxySameBtn->isEnabled());
    click(dlg->HProxySameBtn);
    EXPECT_EQ(dlg->HProxyServer->text(), QString("socks.example"));
    EXPECT_EQ(dlg->HProxyPort->text(), QString("1080"));
    EXPECT_EQ(choice(dlg->HProxySocks), AnsiString("4a"));
    EXPECT_FALSE(dlg->HProxyTOR->isChecked());
    EXPECT_TRUE(dlg->HProxyAuth->isChecked());
    EXPECT_TRUE(dlg->HProxyUserID->isEnabled());
    EXPECT_EQ(dlg->HProxyUserID->text(), QString("u"));
    EXPECT_EQ(dlg->HProxyPassword->text(), QString("p"));
    EXPECT_TRUE(dlg->ProxiesAreSame());

    // Going back and switching the SMTP proxy off takes the button with it.
    back();
    click(dlg->SMTPProxyBox);
    EXPECT_FALSE(dlg->HProxySameBtn->isEnabled());
    // The handler is called directly because a disabled button takes no clicks. The values copied
    // before have to survive the call.
    dlg->HProxySameBtnClick(); // does nothing without an SMTP proxy
    EXPECT_EQ(dlg->HProxyServer->text(), QString("socks.example"));
}

// The offer depends on the Tor box and on whether the user has already decided about the HTTP
// page. The first visit, without Tor, changes nothing there and must not count as a decision, or
// the second visit would offer nothing.
TEST_F(WizardTest, TorForSmtpIsOfferedForDownloadsUntilTheUserSetsThePage)
{
    toSMTPProxy();
    click(dlg->SMTPProxyBox);
    type(dlg->SProxyServer, "tor.example");
    type(dlg->SProxyPort, "9150");
    // Without TOR nothing is offered.
    next();
    ASSERT_EQ(dlg->CurrentPage(), dlg->HTTPProxy);
    EXPECT_FALSE(dlg->HTTPProxyBox->isChecked());
    EXPECT_TRUE(dlg->HProxyServer->text().isEmpty());
    back();
    // Ticking Tor also selects 4a, so the Next below passes without a question.
    click(dlg->SProxyTOR);
    next();
    ASSERT_EQ(dlg->CurrentPage(), dlg->HTTPProxy);
    EXPECT_TRUE(dlg->HTTPProxyBox->isChecked());
    EXPECT_EQ(dlg->HProxyServer->text(), QString("tor.example"));
    EXPECT_EQ(dlg->HProxyPort->text(), QString("9150"));
    EXPECT_TRUE(dlg->ProxiesAreSame());
    // Switched off by the user, it stays off when the pages are passed again.
    click(dlg->HTTPProxyBox);
    back();
    next();
    EXPECT_FALSE(dlg->HTTPProxyBox->isChecked());
    next();
    next(); // Finish
    EXPECT_EQ(dlg->result(), int(QDialog::Accepted));
    // The profile is called SMTP although Tor is ticked: the name TOR is for a proxy that both
    // pages share, and the HTTP page is off.
    EXPECT_EQ(ini("settings", "smtpproxy"), AnsiString("SMTP"));
    EXPECT_EQ(ini("settings", "httpproxy"), AnsiString("<missing>"));
}

TEST_F(WizardTest, BackNeedsNoValidInputAndKeepsValues)
{
    toSMTPHost();
    dlg->SMTPServer->setText("not valid");
    MessageBoxSeam::clear();
    back();
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(dlg->CurrentPage(), dlg->Start);
    EXPECT_EQ(dlg->focusWidget(), dlg->EmailAddress);
    EXPECT_FALSE(dlg->BackBtn->isEnabled());
    EXPECT_EQ(dlg->EmailAddress->text(), QString("joe@example.org"));
    // The address typed at the start is still there and is checked again on the way forward, while
    // the invalid server name is kept as it was for the user to correct.
    next();
    EXPECT_EQ(dlg->SMTPServer->text(), QString("not valid"));
}

TEST_F(WizardTest, CancelAsksAndEscapeDoesNothing)
{
    toSMTPHost();
    // A QDialog normally closes on Escape. Here the key must neither close the wizard nor bring up
    // the question.
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    MessageBoxSeam::queueAnswer(mrNo);
    click(dlg->CancelBtn);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text, shown(kCancelText));
    EXPECT_EQ(MessageBoxSeam::last().type, int(mtConfirmation));
    EXPECT_EQ(MessageBoxSeam::last().buttons, int(mbYesNo));
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->CurrentPage(), dlg->SMTPHost);
    EXPECT_EQ(dlg->EmailAddress->text(), QString("joe@example.org"));

    // The close box asks the same.
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    dlg->close();
    // Exactly one box: closing the window after Yes must not lead to the question being asked a
    // second time.
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), int(QDialog::Rejected));
    EXPECT_EQ(smtpHosts().Count(), 0);
}

// Enter presses Next on every page and Finish on the last one, wherever the focus is.
TEST_F(WizardTest, EnterGoesOnToTheNextPageAndFinishes)
{
    type(dlg->EmailAddress, "joe@example.org");
    // The pages in order, as pairs of where Enter is pressed and where it should lead. Both
    // proxies stay off, so the address and the server name are the only input the walk needs.
    const struct {
        QWidget *from;
        QWidget *to;
    } steps[] = { { dlg->Start, dlg->SMTPHost }, { dlg->SMTPHost, dlg->SMTPProxy },
        { dlg->SMTPProxy, dlg->HTTPProxy }, { dlg->HTTPProxy, dlg->Finish } };
    for (const auto &step : steps) {
        ASSERT_EQ(dlg->CurrentPage(), step.from);
        if (step.from == dlg->SMTPHost)
            type(dlg->SMTPServer, "smtp.example.net");
        EXPECT_TRUE(dlg->NextBtn->isDefault());
        // The key goes to the widget that has the focus, so one that kept Return for itself would
        // be caught. When no window of the test is active there is no such widget, and the dialog
        // gets the key.
        QWidget *focus = QApplication::focusWidget() ? QApplication::focusWidget() : dlg.get();
        QTest::keyClick(focus, Qt::Key_Return);
        EXPECT_EQ(dlg->CurrentPage(), step.to) << focus->objectName().toStdString();
    }
    EXPECT_EQ(dlg->NextBtn->text(), QString("Finish"));
    EXPECT_TRUE(dlg->NextBtn->isDefault());
    QWidget *focus = QApplication::focusWidget() ? QApplication::focusWidget() : dlg.get();
    QTest::keyClick(focus, Qt::Key_Return);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), int(QDialog::Accepted));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(smtpHosts().Count(), 1);
}

TEST_F(WizardTest, FinishWritesTheRecordsFromTheControls)
{
    toSMTPProxy();
    click(dlg->SMTPProxyBox);
    type(dlg->SProxyServer, "127.0.0.1");
    type(dlg->SProxyPort, "9050");
    click(dlg->SProxyTOR);
    click(dlg->SProxyAuth);
    type(dlg->SProxyUserID, "u");
    type(dlg->SProxyPassword, "pw");
    next();
    // The TOR proxy of SMTP is offered for the downloads too, ticked.
    ASSERT_EQ(dlg->CurrentPage(), dlg->HTTPProxy);
    EXPECT_TRUE(dlg->HTTPProxyBox->isChecked());
    EXPECT_TRUE(dlg->HProxySameBtn->isEnabled());
    EXPECT_EQ(dlg->HProxyServer->text(), QString("127.0.0.1"));
    EXPECT_EQ(dlg->HProxyPort->text(), QString("9050"));
    EXPECT_EQ(choice(dlg->HProxySocks), AnsiString("4a"));
    EXPECT_TRUE(dlg->HProxyTOR->isChecked());
    EXPECT_TRUE(dlg->HProxyAuth->isChecked());
    EXPECT_TRUE(dlg->HProxyPassword->isEnabled());
    EXPECT_EQ(dlg->HProxyPassword->text(), QString("pw"));
    // Only the port now differs from the SMTP page. Ports are not compared, so one TOR profile is
    // still expected, with smtpport=9050 and httpport=9150.
    type(dlg->HProxyPort, "9150");
    MessageBoxSeam::clear();
    next();
    ASSERT_EQ(dlg->CurrentPage(), dlg->Finish);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    const QString summary = dlg->Spec->toPlainText();
    EXPECT_TRUE(summary.contains(" HTTP Proxy Port = 9150"));
    EXPECT_TRUE(summary.contains(" SMTP Proxy Password = **"));
    // Looks for the password anywhere in the summary, which works because none of the other
    // expected lines contains "pw".
    EXPECT_FALSE(summary.contains("pw"));

    next(); // Finish
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), int(QDialog::Accepted));
    EXPECT_EQ(plainLines(proxies()),
        QList<AnsiString> {
            "TOR=proxy=TOR,proto=sh,host=127.0.0.1,smtpproxy=1,smtpport=9050,"
            "httpproxy=1,httpport=9150,socks=4a,tor=1,auth=1,userid=u,password=pw" });
    EXPECT_EQ(ini("settings", "smtpproxy"), AnsiString("TOR"));
    EXPECT_EQ(ini("settings", "httpproxy"), AnsiString("TOR"));
    EXPECT_EQ(smtpHosts().Count(), 1);
    EXPECT_FALSE(QFile::exists(desktopFile()));
}

TEST_F(WizardTest, AFailedSaveIsReportedAndTheWizardStays)
{
    // A folder in place of the settings file makes the save fail. The SMTP proxy is switched on
    // further down because the file is written only when there is a default key to set.
    ASSERT_TRUE(QDir().mkpath(ToQString(GetIniFileName())));
    toSMTPProxy();
    click(dlg->SMTPProxyBox);
    type(dlg->SProxyServer, "socks.example");
    type(dlg->SProxyPort, "1080");
    next();
    next();
    ASSERT_EQ(dlg->CurrentPage(), dlg->Finish);
    MessageBoxSeam::clear();
    next();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Problem! I couldn't store your setup:"));
    EXPECT_EQ(MessageBoxSeam::last().type, int(mtError));
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(dlg->CurrentPage(), dlg->Finish);

    // Once the file can be written, Finish again completes the setup.
    ASSERT_TRUE(QDir().rmdir(ToQString(GetIniFileName())));
    // The first attempt may already have stored some of the records, so this also checks that
    // finishing again over them succeeds.
    next();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), int(QDialog::Accepted));
    EXPECT_EQ(ini("settings", "smtpproxy"), AnsiString("SMTP"));
}

TEST_F(WizardTest, AShortcutThatCannotBeMadeIsSaid)
{
    // A plain file with the desktop folder's name keeps the folder from being made, so the
    // shortcut fails while the records can still be stored.
    putFile(m_home.path() + "/Desktop", "a file where the desktop folder should be");
    click(dlg->CreateShortcut);
    ASSERT_TRUE(dlg->CreateShortcut->isChecked());
    toSMTPProxy();
    next();
    next();
    ASSERT_EQ(dlg->CurrentPage(), dlg->Finish);
    MessageBoxSeam::clear();
    next();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text,
        shown("Sorry, I couldn't create the desktop shortcut:   \nthe folder "
            + FromQString(m_home.path()) + "/Desktop could not be made.\n"
            + "Your setup is stored; you can start me without it."));
    // A warning, where a failed save is an error: the wizard closes as accepted, since only the
    // extra is missing.
    EXPECT_EQ(MessageBoxSeam::last().type, int(mtWarning));
    // The setup itself is done.
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), int(QDialog::Accepted));
    EXPECT_EQ(smtpHosts().Count(), 1);
}

// ---- RunSetupWizard
// ------------------------------------------------------------------------------

TEST_F(SetupTest, RunSetupWizardIsTrueOnlyThroughFinish)
{
    // The hook is handed the dialog in place of a user and its return value stands for the
    // outcome. It drives the pages through the handlers themselves.
    SetModalHook([](QDialog &d) -> int {
        auto *w = qobject_cast<TSetupDlg2 *>(&d);
        // An unexpected dialog is reported and rejected, so the test fails with a message and does
        // not go through a null pointer.
        if (!w) {
            ADD_FAILURE() << "unexpected dialog";
            return QDialog::Rejected;
        }
        w->CreateShortcut->setChecked(true);
        w->EmailAddress->setText("joe@example.org");
        w->NextBtnClick();
        w->SMTPServer->setText("smtp.example.net");
        // Four presses from the SMTP host page: to the SMTP proxy, the HTTP proxy and the last
        // page, and the fourth is Finish itself.
        for (int i = 0; i < 4; ++i)
            w->NextBtnClick();
        return w->result();
    });
    EXPECT_TRUE(RunSetupWizard(nullptr));
    EXPECT_EQ(smtpHosts().Count(), 1);
    StringList lines;
    ASSERT_TRUE(ReadDefaultMessage(VNDB, lines));
    EXPECT_EQ(lines[1], AnsiString("Host: smtp.example.net"));
    EXPECT_TRUE(QFile::exists(desktopFile()));
    EXPECT_TRUE(QFile::exists(menuFile()));

    // Cancel confirmed: false, and nothing more is written.
    m_db = std::make_unique<TVNDB>("");
    // The second half needs an empty store, because the first one saved a host and a default
    // message that would hide a wrong write after Cancel.
    VNDB = m_db.get();
    SetModalHook([](QDialog &d) -> int {
        auto *w = qobject_cast<TSetupDlg2 *>(&d);
        w->EmailAddress->setText("joe@example.org");
        w->NextBtnClick();
        MessageBoxSeam::queueAnswer(mrYes);
        w->CancelBtn->click();
        return w->result();
    });
    EXPECT_FALSE(RunSetupWizard(nullptr));
    EXPECT_EQ(smtpHosts().Count(), 0);
    // The list still holds the lines of the first half. It is emptied and the result of the read
    // is ignored, because a missing record is as good here as an empty one.
    lines.Clear();
    ReadDefaultMessage(VNDB, lines);
    EXPECT_EQ(lines.Count(), 0);
}

} // namespace
