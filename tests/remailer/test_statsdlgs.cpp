// The statistics and keyring downloads against real HTTP and HTTPS servers on 127.0.0.1 that
// serve the real remailer files: whole updates, the error checks, failures, time-out, cancel,
// the saving (with the middleman marking) and the remailer report.

#include "../platform/net/netpeers.h"
#include "platform/text/inifile.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixfiles.h"
#include "platform/mixlib/mixinternal.h"
#include "remailer/statsdlgs.h"
#include "shell/global.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "support/datadirtest.h"
#include "support/testutil.h"
#include "transport/profiles.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Drives TStatsDlg through whole download sessions against local server processes, then checks its
// counters, status page, message boxes and the files left in the data directory; the functions for
// parsing, refresh dates, marking and completeness are also called directly. The suite starts one
// HTTP and one HTTPS server over a shared directory and writes an index whose sections are the
// scenarios. A session test puts its index, settings and proxy profiles in place before building
// the dialog, which picks its source and proxy from them, then starts an update and lets the event
// loop run until it ends. Queued answers play the user, and done() leads to the saving.
const char *kFiles[] = { "mlist.txt", "pubring.mix", "rlist.txt", "pubring.asc" };

// The path of a real remailer file in the 2026 set, the one the servers hand out.
QString fixture(const char *name)
{
    return vnotest::fixturesDir() + "/remailer-2026/" + name;
}

// Splits a file into lines, so that two files compare equal whatever their line ends are. Where
// the line ends matter, a test looks at the raw bytes as well.
StringList linesOf(const QByteArray &data)
{
    StringList l;
    l.SetText(data);
    return l;
}

// A page as kept: the leading blank lines are dropped.
StringList pageOf(const QByteArray &data)
{
    StringList l = linesOf(data);
    TrimLeadingEmptyLines(l);
    return l;
}

// The servers, their ports and the served directory are static: they are set up once and shared by
// the tests of the suite, so a test that adds files to root must use names of its own. The data
// directory and the database come from the base class, with put, get and path working on that
// directory.
class StatsTest : public vnotest::DataDirDbTest {
protected:
    // The order matters: the files are copied first, then the servers are started, and the index
    // comes last because its addresses contain the ports, which are known only once the servers
    // run.
    static void SetUpTestSuite()
    {
        const nettest::Certs &c = nettest::certs();
        ASSERT_TRUE(c.ok) << c.error.toStdString();
        root = nettest::scratchDir() + "/stats-www";
        QDir().mkpath(root);
        // QFile::copy does not overwrite and returns false when the target exists, so this also
        // demands a scratch directory without files from an earlier run.
        for (const char *f : kFiles)
            ASSERT_TRUE(QFile::copy(fixture(f), root + "/" + f));
        // The keyring under a second name: the redirect chain of the [dead] section ends here, and
        // the page must still pass the check for pubring.asc.
        ASSERT_TRUE(QFile::copy(fixture("pubring.asc"), root + "/page.txt"));
        // One entry below the date line is the least that will do: a mix.tls with the date line
        // alone is not accepted as whole, as OnlyWholeFilesPass shows.
        vnotest::writeFile(
            root + "/mix.tls", "Last update: Thu 05 Feb 2026\r\ndizum=mx.example,10,yes,yes,no,no\r\n");
        http = new vnotest::Peer;
        https = new vnotest::Peer;
        ASSERT_TRUE(nettest::startScript(*http, "httpd.py", { "--root", root }));
        // Both servers share one root, so [local] and [secure] deliver the same bytes and differ
        // only in the transport. The certificate is issued by the test's own authority, which a
        // dialog must be told to trust.
        ASSERT_TRUE(nettest::startScript(*https, "httpd.py",
            { "--root", root, "--cert", c.serverPem, "--key", c.serverKey }));
        httpPort = http->port();
        httpsPort = https->port();
        // The index: the real file's header and sections, then our own sources.
        const AnsiString h = "http://127.0.0.1:" + QByteArray::number(httpPort);
        const AnsiString s = "https://localhost:" + QByteArray::number(httpsPort);
        QByteArray index = vnotest::readFile(fixture("allpingers.txt"));
        // Each section added here is one scenario. [local] and [secure] deliver everything,
        // [broken] gives two good pages and two bad ones, [dead] gives one good page and three
        // failures. [stall] and [slow] hang on the second page, pubring.mix, after a good
        // mlist.txt. [nourl] has an address for mlist.txt only. The real sections stay in front,
        // so the dialog also has to find its source among many.
        index += "\n[local]\n"
                 "mlist   = "
            + h
            + "/file/mlist.txt\n"
              "rlist   = "
            + h
            + "/file/rlist.txt\n"
              "pgpring = "
            + h
            + "/file/pubring.asc\n"
              "mixring = "
            + h
            + "/file/pubring.mix\n"
              "[secure]\n"
              "mlist   = "
            + s
            + "/file/mlist.txt\n"
              "rlist   = "
            + s
            + "/file/rlist.txt\n"
              "pgpring = "
            + s
            + "/file/pubring.asc\n"
              "mixring = "
            + s
            + "/file/pubring.mix\n"
              "[broken]\n"
              "mlist   = "
            + h
            + "/file/pubring.asc\n" // fails its check
              "rlist   = "
            + h
            + "/status/404\n" // a transport failure
              "pgpring = "
            + h
            + "/file/pubring.asc\n"
              "mixring = "
            + h
            + "/file/pubring.mix\n"
              "[dead]\n"
              "mlist   = "
            + h
            + "/status/500\n"
              "rlist   = "
            + h
            + "/short\n"
              "pgpring = "
            + h
            + "/redirect/3\n" // ends at page.txt, a keyring
              "mixring = http://127.0.0.1:1/pubring.mix\n"
              "[stall]\n"
              "mlist   = "
            + h
            + "/file/mlist.txt\n"
              "mixring = "
            + h
            + "/stall\n"
              "rlist   = "
            + h
            + "/file/rlist.txt\n"
              "pgpring = "
            + h
            + "/file/pubring.asc\n"
              "[slow]\n"
              "mlist   = "
            + h
            + "/file/mlist.txt\n"
              "mixring = "
            + h
            + "/stall\n"
              "rlist   = "
            + h
            + "/file/rlist.txt\n"
              "pgpring = "
            + h
            + "/file/pubring.asc\n"
              "[nourl]\n"
              "mlist   = "
            + h + "/file/mlist.txt\n";
        // Written after the servers have started, into the directory they serve, so it can be
        // downloaded like the other files.
        vnotest::writeFile(root + "/allpingers.txt", index);
    }
    static void TearDownTestSuite()
    {
        delete http;
        delete https;
        http = https = nullptr;
    }

    static AnsiString indexUrl()
    {
        return "http://127.0.0.1:" + QByteArray::number(httpPort) + "/file/allpingers.txt";
    }
    // Must run before the dialog is built, because the Sources box takes its first choice from
    // this setting.
    void setSource(const char *name)
    {
        IniFile(GetIniFileName()).WriteString("settings", "statssource", name);
    }
    // Reads the whole group, changes one key and writes the group back, so keys set earlier in the
    // same test survive. For a page name the value "0" leaves that page out of the session.
    void setMix(const AnsiString &key, const AnsiString &value)
    {
        StringList mix;
        GetSettingGroup(VNDB, "mix", mix);
        mix.SetValue(key, value);
        ASSERT_TRUE(SetSettingGroup(VNDB, "mix", mix));
    }
    // The index in place, fresh (no refresh due).
    void installIndex() { put("allpingers.txt", vnotest::readFile(root + "/allpingers.txt")); }

    // Starts a session as the button does and runs the event loop until it is over, for a minute
    // at most. A failed ASSERT here returns from this helper only: the calling test goes on, and
    // its own checks then fail too.
    static void run(TStatsDlg &dlg)
    {
        dlg.UpdateBtnClick();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.Running(); }, 60000));
    }
    // Page 0 is the status page. Its text is printed with many checks, because it tells which page
    // went wrong.
    static AnsiString status(TStatsDlg &dlg) { return dlg.GetPage(0).Text(); }
    static QStringList tabs(TStatsDlg &dlg)
    {
        QStringList t;
        for (int i = 0; i < dlg.TabControl->count(); ++i)
            t << dlg.TabControl->tabText(i);
        return t;
    }

    static inline QString root;
    static inline vnotest::Peer *http = nullptr;
    static inline vnotest::Peer *https = nullptr;
    static inline int httpPort = 0;
    static inline int httpsPort = 0;
};

// ---- allpingers.txt, the due rule, the middleman marking
// ------------------------------------------

TEST(StatsRules, AllPingersIndexAsRead)
{
    const StringList file { "#  A L L   P I N G E R S'   I N D E X", "[alpha]",
        "mlist = http://a/mlist.txt", "Mlist = http://a/ignored", "rlist=http://a/r?x=1=2",
        "pgpring  =  http://a/pgp.asc  ", "mixring = http://a/pubring.mix", "base = http://a/",
        "= http://a/empty", "  [blank-before]", "mlist = http://b/mlist.txt",
        "[averyveryverylongname]", "[trail] text", "junk line" };
    StringList index;
    PrepareAllPingersIndex(file, index);
    // Names are turned into the files they stand for, such as mixring into pubring.mix, and blanks
    // around name and address go. Section lines stay as they were, even one with blanks in front
    // or text behind the bracket.
    EXPECT_EQ(index,
        (StringList { "[alpha]", "mlist.txt=http://a/mlist.txt", "rlist.txt=http://a/r?x",
            "pubring.asc=http://a/pgp.asc", "pubring.mix=http://a/pubring.mix", "  [blank-before]",
            "mlist.txt=http://b/mlist.txt", "[averyveryverylongname]", "[trail] text" }));
    StringList names;
    AllPingersSourceNames(index, names);
    // A section line with blanks in front is not offered; long names are cut to 16.
    EXPECT_EQ(names, (StringList { "alpha", "averyveryverylon", "trail" }));
}

TEST(StatsRules, RefreshDueRule)
{
    // The age is in days. By the rows, frequency 0 falls due after 1 day, 1 after 7 days and 2
    // after 30.4375 days, a twelfth of 365.25; 3 is not due even after 400. A missing file is due
    // even with the refresh switched off. The rows sit on both sides of each limit: 6 days and 23
    // hours is not yet a week.
    struct Case {
        bool exists, on;
        double age;
        int freq;
        bool due;
    } cases[] = {
        { false, false, 0, 1, true },
        { true, false, 100, 0, false },
        { true, true, 6.0 + 23.0 / 24, 1, false },
        { true, true, 7, 1, true },
        { true, true, -7, 1, true }, // dated in the future
        { true, true, 0.99, 0, false },
        { true, true, 1, 0, true },
        { true, true, 30.4, 2, false },
        { true, true, 30.4375, 2, true },
        { true, true, 400, 3, false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(AllPingersRefreshDue(c.exists, c.on, c.age, c.freq), c.due)
            << c.age << " " << c.freq;
}

TEST(StatsRules, MiddlemanMarkingTouchesOnlyTheCapabilityField)
{
    // The capabilities are the fifth field, counted by single blanks. In the delta line the double
    // blank makes an empty second field, which pushes the capabilities to sixth place, so the line
    // is left alone.
    StringList lines { "alpha a@x.org key 2:3.1 C 2025-01-01 2026-01-01",
        "Bravo b@x.org key 2:3.1 MC", "charlie c@x.org key 2:3.1 CNm", "delta  d@x.org key 2:3.1 C",
        "echo e@x.org key", "alpha no-at-sign key 2:3.1 C", "-----Begin Mix Key-----" };
    const StringList before = lines;
    // The barred names match whatever their case: ALPHA marks the alpha line. charlie is not in
    // the list, so its line shows that others stay untouched.
    MarkMiddlemen(lines, StringList { "ALPHA", "bravo", "delta", "echo" });
    // Field five grows from C to CM, and the dates behind it keep their place.
    EXPECT_EQ(lines[0], "alpha a@x.org key 2:3.1 CM 2025-01-01 2026-01-01");
    EXPECT_EQ(lines[1], before[1]); // already a middleman
    EXPECT_EQ(lines[2], before[2]); // not barred
    EXPECT_EQ(lines[3], before[3]); // an empty field before the capabilities
    EXPECT_EQ(lines[4], before[4]); // fewer than five fields
    // Barred by name and long enough, but its second field holds no at sign.
    EXPECT_EQ(lines[5], before[5]);
    EXPECT_EQ(lines[6], before[6]);
}

// ---- Sessions
// --------------------------------------------------------------------------------------

TEST_F(StatsTest, FullUpdateOverHttpAndHttpsSavesEveryFile)
{
    // With a fresh index in place no refresh comes first, so run() covers the statistics session
    // alone.
    installIndex();
    // An old mlist.txt: frell in other case stays, gone is deceased.
    put("mlist.txt", "Last update: x\r\nFRELL   *** 1:00 100.00%\r\ngone    *** 1:00 99.00%\r\n");
    StringList barred { "dizum" };
    // The saving step takes its middleman marks from this list, so it has to be stored before the
    // first dialog is closed with OK.
    ASSERT_TRUE(WriteBarred(VNDB, "last", barred));
    // ParseDate gives a day number, and 86400 seconds a day plus 43200 make noon of that day.
    // Without a fixed day the list of expired keys checked below would depend on when the test
    // runs.
    mixlib::SetClockForTesting(std::time_t(*mixlib::ParseDate("2026-04-01")) * 86400 + 43200);
    // Puts the real clock back when the test ends, also when a failed ASSERT leaves it early;
    // otherwise later tests would run on the fixed day.
    struct ClockBack {
        ~ClockBack() { mixlib::SetClockForTesting(0); }
    } clockBack;
    // The order counts: the first round replaces the old mlist.txt, so the second round compares
    // the page with an identical file and has no remailers come or gone. That is why the report is
    // looked at for "local" only.
    for (const char *source : { "local", "secure" }) {
        SCOPED_TRACE(source);
        MessageBoxSeam::clear();
        setSource(source);
        // The second argument opens the dialog in statistics mode, the third asks for an automatic
        // update that starts by itself.
        TStatsDlg dlg(nullptr, true, false);
        // Needed for "secure" only, where the server's certificate would otherwise not verify and
        // the pages would fail. It has to be set before the session starts.
        dlg.SslContext.AddTrustedCaFile(FromPath(nettest::certs().caPem));
        EXPECT_EQ(dlg.windowTitle(), "Remailer Statistics and Keyrings");
        ASSERT_EQ(FromQString(dlg.Sources->currentText()), source);
        run(dlg);
        EXPECT_EQ(dlg.goodpages, 4) << status(dlg).constData();
        EXPECT_EQ(dlg.failedpages, 0);
        EXPECT_TRUE(dlg.unsaved);
        // The pages are fetched in the order of kFiles and each finished page gets a tab. The
        // number of a page is therefore its place in that list plus one, with 0 for the status
        // page.
        EXPECT_EQ(tabs(dlg),
            (QStringList { "status", "mlist.txt", "pubring.mix", "rlist.txt", "pubring.asc" }));
        const StringList st = dlg.GetPage(0);
        EXPECT_TRUE(st[0].startsWith("Session: "));
        EXPECT_EQ(st[1], "proxy: none");
        EXPECT_EQ(st[2], "mlist.txt...ok");
        EXPECT_EQ(st[5], "pubring.asc...ok");
        EXPECT_EQ(st.Items().last(), "done!");
        // The keys of the page no packet can be made for on the library's day, each with why.
        const int leftOut = st.IndexOf("keys left out:");
        // Looked up by its text and not by a fixed number, because the report of new and deceased
        // remailers adds lines in one round and not in the other.
        ASSERT_GE(leftOut, 0) << status(dlg).constData();
        EXPECT_EQ(st[leftOut + 1], " middleman: its key expired on 2026-03-01");
        EXPECT_EQ(st[leftOut + 2], " yeahno: its key expired on 2026-03-18");
        EXPECT_EQ(st[leftOut + 3], "done!");
        if (QByteArray(source) == "local") {
            EXPECT_TRUE(st.IndexOf("deceased remailers:") >= 0);
            EXPECT_TRUE(st.IndexOf(" gone") >= 0);
            EXPECT_TRUE(st.IndexOf("new remailers:") >= 0);
            EXPECT_TRUE(st.IndexOf(" frannie") >= 0);
            EXPECT_LT(st.IndexOf(" frell"), 0);
        }
        // OK with only good pages saves them without a question.
        dlg.done(QDialog::Accepted);
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
        for (const char *f : { "mlist.txt", "rlist.txt", "pubring.asc" })
            EXPECT_EQ(linesOf(get(f)), pageOf(vnotest::readFile(fixture(f)))) << f;
        // Checked on the raw bytes, because the comparison by lines above cannot see which line
        // end was written.
        EXPECT_TRUE(get("mlist.txt").endsWith("\r\n"));
        // pubring.upd is the keyring as received; pubring.mix has dizum marked.
        const StringList upd = linesOf(get("pubring.upd"));
        EXPECT_EQ(upd, pageOf(vnotest::readFile(fixture("pubring.mix"))));
        StringList mix = linesOf(get("pubring.mix"));
        // Marking changes lines in place, so the counts must agree before the two files are
        // compared line by line.
        ASSERT_EQ(mix.Count(), upd.Count());
        for (int i = 0; i < mix.Count(); ++i)
            if (upd[i].startsWith("dizum ")) {
                AnsiString expect = upd[i];
                // The small m in CNm does not count as the middleman mark, so the barred dizum
                // still gets its M: " CNm" becomes " CNmM".
                expect.replace(" CNm", " CNmM");
                EXPECT_EQ(mix[i], expect);
            } else {
                EXPECT_EQ(mix[i], upd[i]);
            }
        // No temporary file stays behind once the saving is done.
        EXPECT_FALSE(QFile::exists(path("mlist.txt.tmp")));
    }
}

TEST_F(StatsTest, DueRefreshThenAutomaticUpdateClosesWithOk)
{
    // No allpingers.txt: the first session refreshes it (and mix.tls), the statistics
    // session follows, and the clean automatic session saves and closes with OK.
    setMix("allpingers.txt", indexUrl());
    setSource("local");
    // Built with the automatic update on, so its own timer starts the work and the test presses no
    // button.
    TStatsDlg dlg(nullptr, true, true);
    EXPECT_TRUE(dlg.allpingersdue);
    EXPECT_EQ(FromQString(dlg.AllPingers->currentText()), indexUrl());
    // Waits for the result and not for Running() to end: two sessions follow each other here, and
    // only the accepted result shows that the second one has also saved its pages.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.result() == QDialog::Accepted; }, 60000))
        << status(dlg).constData();
    EXPECT_FALSE(dlg.allpingersdue);
    EXPECT_TRUE(dlg.statsmode);
    // The refresh must have saved the index before the statistics session, since that session
    // finds the addresses of the "local" source in it.
    EXPECT_EQ(linesOf(get("allpingers.txt")), linesOf(vnotest::readFile(root + "/allpingers.txt")));
    EXPECT_TRUE(get("mix.tls").startsWith("Last update:"));
    for (const char *f : kFiles)
        EXPECT_TRUE(QFile::exists(path(f))) << f;
    EXPECT_FALSE(dlg.NothingArrived());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(StatsTest, FailedChecksAndTransportFailuresKeepTheOldFiles)
{
    installIndex();
    setSource("broken");
    put("mlist.txt", "old mlist\r\n");
    put("rlist.txt", "old rlist\r\n");
    TStatsDlg dlg(nullptr, true, false);
    run(dlg);
    // The two keyrings are good. mlist.txt got a keyring in place of a table, and rlist.txt got a
    // 404.
    EXPECT_EQ(dlg.goodpages, 2);
    EXPECT_EQ(dlg.failedpages, 2);
    // The first line of a page tells the two kinds of failure apart: a page that arrived with the
    // wrong content gets this marker, while a failed transfer gets a line starting with ERROR.
    EXPECT_EQ(dlg.FindPage("mlist.txt")->Strings(0), "FAILED ERROR CHECK");
    EXPECT_TRUE(dlg.FindPage("rlist.txt")->Strings(0).startsWith("ERROR: "));
    const StringList st = dlg.GetPage(0);
    EXPECT_EQ(st[2], "mlist.txt...FAILED ERROR CHECK");
    EXPECT_TRUE(st[4].startsWith("rlist.txt...ERROR: "));
    EXPECT_LT(st.IndexOf("new remailers:"), 0); // no report from a failed mlist.txt
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text,
        "I see you have encountered 2 pages that failed error checks. \nChange to a different "
        "source\x97or try again later.     ");
    // The popup follows the tab and the border.
    dlg.SelectTab(dlg.FindTab("mlist.txt"));
    // Called by hand before each look at the menu, because the items are enabled and checked when
    // the menu is about to open, from the current tab and border.
    dlg.PopupMenu1Popup();
    EXPECT_TRUE(dlg.Legend1->isEnabled());
    EXPECT_TRUE(dlg.Selectall1->isEnabled());
    EXPECT_FALSE(dlg.Copy1->isEnabled());
    EXPECT_TRUE(dlg.Statistics1->isChecked());
    EXPECT_TRUE(dlg.Resizedialog1->isEnabled());
    dlg.SelectTab(dlg.FindTab("pubring.asc"));
    dlg.Resizedialog1Click();
    dlg.PopupMenu1Popup();
    EXPECT_FALSE(dlg.Legend1->isEnabled());
    // The two items take turns: once the dialog can be resized only locking is offered, and before
    // that only resizing.
    EXPECT_TRUE(dlg.Locksize1->isEnabled());
    EXPECT_FALSE(dlg.Resizedialog1->isEnabled());
    dlg.Locksize1Click();
    // A change of mode asks first; Cancel keeps the mode and the pages.
    MessageBoxSeam::clear();
    // The question appears because the two good pages are not saved yet. Cancel has to undo the
    // whole click, so the mode, the unsaved flag and the five pages, status included, are checked
    // one by one.
    MessageBoxSeam::queueAnswer(mrCancel);
    dlg.Allpingerstxt2Click();
    EXPECT_EQ(MessageBoxSeam::last().text, "You have 2 good pages. Save them now?     ");
    EXPECT_TRUE(dlg.statsmode);
    EXPECT_TRUE(dlg.unsaved);
    EXPECT_EQ(dlg.PageCount(), 5);
    // OK: the recommendation; Yes writes only the good pages.
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    dlg.done(QDialog::Accepted);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
        "I see you have 2 good pages and 2 that failed error checks. I recommend \n"));
    // The failed pages must leave the files of the last good update as they were, though Yes was
    // answered to saving.
    EXPECT_EQ(get("mlist.txt"), "old mlist\r\n");
    EXPECT_EQ(get("rlist.txt"), "old rlist\r\n");
    EXPECT_EQ(linesOf(get("pubring.asc")), linesOf(vnotest::readFile(fixture("pubring.asc"))));
    EXPECT_TRUE(QFile::exists(path("pubring.mix")));
}

TEST_F(StatsTest, RecommendationRefusedWritesNothingAndReturnsCancel)
{
    installIndex();
    setSource("broken");
    TStatsDlg dlg(nullptr, true, false);
    run(dlg);
    // Enter takes the recommendation: the default answer is No.
    MessageBoxSeam::clear();
    // No answer is queued, so the box gives its default. The dialog was closed with OK, but
    // nothing was written, and the caller must not take that for an update: the result turns into
    // Rejected.
    dlg.done(QDialog::Accepted);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().defaultResult, mrNo);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    for (const char *f : kFiles)
        EXPECT_FALSE(QFile::exists(path(f))) << f;
    MessageBoxSeam::clear();
    // The same again with No picked on purpose, which must end like the default.
    MessageBoxSeam::queueAnswer(mrNo);
    dlg.done(QDialog::Accepted);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    for (const char *f : kFiles)
        EXPECT_FALSE(QFile::exists(path(f))) << f;
}

// When the program is asked to end (a logout), the dialog closes without a question and without
// saving what the user did not agree to.
TEST_F(StatsTest, EndingTheProgramClosesWithoutAQuestion)
{
    installIndex();
    setSource("broken");
    // Both ways of closing must end alike. Accepted is the harder one, because it would normally
    // save the pages and lead to a question about the failed ones.
    for (const int result : { int(QDialog::Accepted), int(QDialog::Rejected) }) {
        SCOPED_TRACE(result);
        TStatsDlg dlg(nullptr, true, false);
        run(dlg);
        // These three conditions make sure that a question would be due in normal use; without
        // them its absence would prove nothing.
        ASSERT_TRUE(dlg.unsaved);
        ASSERT_GT(dlg.goodpages, 0);
        ASSERT_GT(dlg.failedpages, 0);
        dlg.show();
        MessageBoxSeam::clear();
        // The flag belongs to the whole program, so it is set for this one call and taken back
        // before the checks; left on, it would silence questions in later tests.
        SetApplicationTerminated(true);
        dlg.done(result);
        SetApplicationTerminated(false);
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        for (const char *f : kFiles)
            EXPECT_FALSE(QFile::exists(path(f))) << f;
    }
}

TEST_F(StatsTest, AnUpdateWhereNothingArrivedIsNoSuccess)
{
    // A 500, a short body and a closed port fail; the page behind three redirects arrives.
    installIndex();
    setSource("dead");
    TStatsDlg dlg(nullptr, true, true);
    // Stops the dialog's own start, so that run() begins the only session. The automatic mode
    // itself stays on, and the test needs it.
    dlg.Timer1.stop();
    run(dlg);
    EXPECT_EQ(dlg.goodpages, 1) << status(dlg).constData();
    EXPECT_EQ(dlg.failedpages, 3);
    // With failed pages in the session the automatic mode switches itself off, and the dialog
    // stays open for the user to read the status.
    EXPECT_FALSE(dlg.autoupdate); // the automatic session does not close by itself
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    for (const char *f : { "mlist.txt", "rlist.txt", "pubring.mix" })
        EXPECT_TRUE(dlg.FindPage(f)->Strings(0).startsWith("ERROR: ")) << f;
}

TEST_F(StatsTest, AllTransportFailuresMeanNothingArrived)
{
    installIndex();
    // Replaces the index just installed. Three addresses point to a closed port and the fourth has
    // a scheme the download does not take, so the four pages fail without any server.
    put("allpingers.txt",
        "#  A L L   P I N G E R S'   I N D E X\n[gone]\nmlist = http://127.0.0.1:1/m\n"
        "rlist = http://127.0.0.1:1/r\npgpring = http://127.0.0.1:1/p\n"
        "mixring = ftp://127.0.0.1/x\n");
    setSource("gone");
    TStatsDlg dlg(nullptr, true, true);
    dlg.Timer1.stop();
    run(dlg);
    EXPECT_EQ(dlg.goodpages, 0);
    EXPECT_EQ(dlg.failedpages, 4);
    // This differs from the "dead" source, where one page of four arrived. With none there is
    // nothing to save either, hence unsaved stays false.
    EXPECT_TRUE(dlg.NothingArrived());
    EXPECT_FALSE(dlg.unsaved);
    EXPECT_NE(dlg.result(), QDialog::Accepted);
}

TEST_F(StatsTest, TimeOutStopsTheSession)
{
    installIndex();
    setSource("stall");
    // Stored before the dialog is built, and far shorter than the minute run() waits, so the
    // session ends by its own time-out and not by the test's.
    StringList http { "timeout=1" };
    ASSERT_TRUE(SetSettingGroup(VNDB, "http", http));
    TStatsDlg dlg(nullptr, true, true);
    dlg.Timer1.stop();
    run(dlg);
    const StringList st = dlg.GetPage(0);
    EXPECT_TRUE(st.IndexOf("OPERATION TIMED OUT!") >= 0) << status(dlg).constData();
    // The session stops at its second page. That page counts as failed but gets no tab, and
    // rlist.txt and pubring.asc are not asked for, which is why the count of failures is 1 and not
    // 3.
    EXPECT_EQ(tabs(dlg), (QStringList { "status", "mlist.txt" }));
    EXPECT_TRUE(dlg.FindPage("pubring.mix")->IsEmpty());
    EXPECT_EQ(dlg.goodpages, 1);
    EXPECT_EQ(dlg.failedpages, 1);
    EXPECT_FALSE(dlg.autoupdate);
    EXPECT_FALSE(dlg.downloading);
}

TEST_F(StatsTest, CancelDuringAPageKeepsTheFinishedOnes)
{
    installIndex();
    setSource("slow");
    TStatsDlg dlg(nullptr, true, false);
    dlg.UpdateBtnClick();
    // Page 2 is pubring.mix, which hangs after its first bytes. Waiting until some bytes are in
    // makes sure that the cancel strikes in the middle of a page, with mlist.txt already complete.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.pageno == 2 && dlg.received > 0; }, 60000));
    // Cancel while a request runs: the close is refused and the session is cancelled.
    dlg.done(QDialog::Rejected);
    EXPECT_TRUE(dlg.canceled);
    // The cancel only asks the session to stop; the end of it arrives through the event loop, so
    // the status page is complete only after this wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.Running(); }, 60000));
    const StringList st = dlg.GetPage(0);
    const int at = st.IndexOf("UPDATE CANCELED!");
    ASSERT_GE(at, 0);
    EXPECT_EQ(st.Items().last(), "done!");
    EXPECT_EQ(tabs(dlg), (QStringList { "status", "mlist.txt" }));
    // The page finished before the cancel is kept in full, while the one under way and those after
    // it stay empty.
    EXPECT_EQ(*dlg.FindPage("mlist.txt"), pageOf(vnotest::readFile(fixture("mlist.txt"))));
    EXPECT_TRUE(dlg.FindPage("rlist.txt")->IsEmpty());
    EXPECT_TRUE(dlg.isVisible() || dlg.result() != QDialog::Accepted);
    // The good page is offered when leaving with Cancel.
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    // The same call as before, but no session runs now, so it closes the dialog and first offers
    // the one good page.
    dlg.done(QDialog::Rejected);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text, "You have 1 good pages. Save them now?     ");
    EXPECT_TRUE(QFile::exists(path("mlist.txt")));
    EXPECT_FALSE(QFile::exists(path("pubring.mix")));
}

TEST_F(StatsTest, SourcesWithoutSectionOrUrlStartNoSession)
{
    installIndex();
    // "nosuch" has no section in the index. "nourl" has one that lacks three of the four
    // addresses, and the message names only the first one missing in page order, pubring.mix.
    struct Case {
        const char *source;
        const char *text;
    } cases[] = {
        { "nosuch",
            "Sorry, the source you have selected doesn't appear to have \na section in "
            "allpingers.txt. You need to select a \ndifferent source.     " },
        { "nourl",
            "Problem! This source doesn't have a URL for pubring.mix! \nYou need to select "
            "another source.     " },
    };
    for (const Case &c : cases) {
        MessageBoxSeam::clear();
        setSource(c.source);
        TStatsDlg dlg(nullptr, true, false);
        if (QByteArray(c.source) == "nosuch") {
            // Not offered: pick it as if the box held it.
            AddBoxEntry(dlg.Sources, "nosuch");
            dlg.Sources->setCurrentIndex(dlg.Sources->count() - 1);
        }
        // The addresses are looked up inside the click, before any request, so the refusal can be
        // checked at once without running the event loop.
        dlg.UpdateBtnClick();
        EXPECT_FALSE(dlg.Running());
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1) << c.source;
        EXPECT_EQ(MessageBoxSeam::last().text, c.text);
    }
}

TEST_F(StatsTest, EditedFailedPageIsSavedAfterLeavingItsTab)
{
    installIndex();
    setSource("broken");
    TStatsDlg dlg(nullptr, true, false);
    run(dlg);
    const int tab = dlg.FindTab("mlist.txt");
    // Tab 0 is the status page and a missing tab would be negative, so only a positive number is a
    // page that can be edited.
    ASSERT_GT(tab, 0);
    dlg.SelectTab(tab);
    // A failed page is open for editing, so that the user can repair it by hand.
    EXPECT_FALSE(dlg.Page->isReadOnly());
    // The user deletes the marker line, then goes back to the status tab.
    QTextCursor c(dlg.Page->document());
    c.select(QTextCursor::LineUnderCursor);
    // Selecting the line takes its text without the line break. The deleteChar that follows
    // removes the break, or an empty line would stay on top of the page.
    c.removeSelectedText();
    c.deleteChar();
    dlg.SelectTab(0);
    // Leaving the tab takes the edited text over into the page. With the marker line gone the page
    // counts as good, although its content is still the keyring that failed as mlist.txt: the
    // user's edit is taken at its word.
    EXPECT_TRUE(dlg.IsPageGood(1));
    dlg.SaveGoodPages();
    EXPECT_EQ(linesOf(get("mlist.txt")), linesOf(vnotest::readFile(fixture("pubring.asc"))));
}

// ---- Pages cut short
// -------------------------------------------------------------------------------

namespace {

// One entry for dizum and two for frell, so a name that occurs twice is part of a whole file.
const char kMixTlsText[] = "Last update: Thu 05 Feb 2026 19:55:00 GMT\r\n"
                           "dizum=mx.dizum.example,10,yes,no,no,no\r\n"
                           "frell=mx1.frell.example,10,yes,yes,no,no\r\n"
                           "frell=mx2.frell.example,20,no,no,yes,no\r\n";

// Where a page is cut: inside a line, never right after its end (a table cut there is a shorter
// table, not a broken one), and after the check text, which a cut page still holds.
qsizetype insideLine(const QByteArray &data, qsizetype at)
{
    // The cut keeps the bytes before at, so neither the last byte kept nor the first one dropped
    // may belong to a line end. For "abc\r\nde" and 5 it steps back over the line break to 2 and
    // keeps "ab". It stops at 1 at the latest, and at must lie inside the data.
    while (at > 1
        && (data[at - 1] == '\n' || data[at - 1] == '\r' || data[at] == '\r' || data[at] == '\n'))
        --at;
    return at;
}

// Gives the positions at which a file is cut. The first three of the four statistics files are
// used by number in PagesCutShortKeepTheOldFiles, so there must be at least three of them in a
// fixed order. The index has two of its own: the first keeps two letters of the last source's
// name, the second ends just before the last equals sign that follows a blank.
QList<qsizetype> cutsOf(const char *file, const QByteArray &data)
{
    // An address cut short is still an address: the index is cut where its form shows it.
    if (QByteArray(file) == "allpingers.txt")
        return { data.lastIndexOf("\n[") + 4, // inside a source's name
            data.lastIndexOf(" =") + 1 }; // a name without its address
    // The position right behind the check text. A cut before it would be caught by the simple text
    // check and would say nothing about the test for whole files. The text must occur in the data.
    const qsizetype after
        = data.indexOf(QByteArray(BuiltInErrorCheck(file))) + BuiltInErrorCheck(file).size();
    // Halfway through the rest, at nine tenths of it, and close to the end of the text. With the
    // check text ending at 200 in a file of 1200 bytes the first two start at 700 and 1100, before
    // insideLine moves them off a line end.
    QList<qsizetype> cuts { insideLine(data, after + (data.size() - after) / 2),
        insideLine(data, after + (data.size() - after) * 9 / 10),
        insideLine(data, data.trimmed().size() - 3) };
    // This cut ends right before the last end marker, where insideLine would have moved it into
    // the line before. It comes fourth, so the numbers of the other cuts stay the same.
    if (QByteArray(file) == "pubring.mix") // a key block whole but for its end line
        cuts << data.lastIndexOf("-----End Mix Key-----");
    return cuts;
}

// mix.tls comes from the constant above whatever the set; the other files are read from the set's
// directory.
QByteArray fileText(const char *set, const char *file)
{
    return QByteArray(file) == "mix.tls"
        ? QByteArray(kMixTlsText)
        : vnotest::readFile(vnotest::fixturesDir() + "/" + set + "/" + file);
}

} // namespace

// Tries each file whole, cut at each position of cutsOf and padded with NUL bytes, through the
// same function that judges a downloaded page.
TEST(StatsRules, OnlyWholeFilesPass)
{
    struct Set {
        const char *name;
        QList<const char *> files;
    };
    const Set sets[] = {
        { "remailer-2014", { "mlist.txt", "rlist.txt", "pubring.mix", "pubring.asc" } },
        { "remailer-2026",
            { "mlist.txt", "rlist.txt", "pubring.mix", "pubring.asc", "allpingers.txt",
                "mix.tls" } },
    };
    for (const Set &set : sets) {
        for (const char *file : set.files) {
            const QByteArray data = fileText(set.name, file);
            // An unreadable fixture would give empty data, and the positions worked out from it
            // would mean nothing.
            ASSERT_FALSE(data.isEmpty()) << set.name << "/" << file;
            EXPECT_TRUE(RemailerFileIsWhole(file, linesOf(data))) << set.name << "/" << file;
            for (qsizetype at : cutsOf(file, data)) {
                const QByteArray cut = data.left(at);
                // Proves that the cut page would still pass the text check, so the refusal below
                // comes from the test for whole files.
                ASSERT_TRUE(cut.contains(QByteArray(BuiltInErrorCheck(file))))
                    << set.name << "/" << file << " at " << at;
                EXPECT_FALSE(RemailerFileIsWhole(file, linesOf(cut)))
                    << set.name << "/" << file << " cut at " << at << " of " << data.size();
            }
            // NUL bytes padded in on a line of their own, inside a line, or at the end: the
            // page was damaged on the way.
            const qsizetype middle = data.indexOf('\n', data.size() / 2) + 1;
            // Built from a count, because a string literal would end at its first NUL. The middle
            // position is the start of a line, so the first variant adds a line of NULs, the
            // second puts them behind an x at the start of a line, and the third appends them to
            // the file.
            const QByteArray nuls(1000, '\0');
            for (const QByteArray &padded :
                { data.left(middle) + nuls + "\n" + data.mid(middle),
                    data.left(middle) + "x" + nuls + data.mid(middle), data + nuls }) {
                EXPECT_FALSE(RemailerFileIsWhole(file, linesOf(padded)))
                    << set.name << "/" << file << " with NUL bytes";
            }
        }
    }
    // Another file's text under a name, and a file without a single remailer.
    const QByteArray mlist = fileText("remailer-2026", "mlist.txt");
    // A complete table of the wrong kind: the name decides which form is expected.
    EXPECT_FALSE(RemailerFileIsWhole("pubring.mix", linesOf(mlist)));
    EXPECT_FALSE(RemailerFileIsWhole("rlist.txt", linesOf(mlist)));
    // Cut in front of the first remailer, so the heading with the check text is there but no entry
    // follows it.
    EXPECT_FALSE(RemailerFileIsWhole("mlist.txt", linesOf(mlist.left(mlist.indexOf("frannie")))));
    EXPECT_FALSE(RemailerFileIsWhole("mix.tls", StringList { "Last update: x" }));
}

TEST_F(StatsTest, PagesCutShortKeepTheOldFiles)
{
    // Each source serves the four files cut at one place, over HTTP and HTTPS.
    const char *files[] = { "mlist.txt", "pubring.mix", "rlist.txt", "pubring.asc" };
    // Goes with files by position: keys[k] is the name under which the index gives the address of
    // files[k].
    const char *keys[] = { "mlist", "mixring", "rlist", "pgpring" };
    // Starts from the served index and is extended in memory only. The result goes into this
    // test's data directory, so the served index stays as it is for other tests.
    QByteArray index = vnotest::readFile(root + "/allpingers.txt");
    // n chooses the cut and the section: [cut0] and [cut2] go over HTTP, [cut1] over HTTPS, where
    // a body that ends early could show itself in another way.
    for (int n = 0; n < 3; ++n) {
        const QByteArray base = n == 1
            ? "https://localhost:" + QByteArray::number(httpsPort)
            : "http://127.0.0.1:" + QByteArray::number(httpPort);
        index += "\n[cut" + QByteArray::number(n) + "]\n";
        for (int k = 0; k < 4; ++k) {
            const QByteArray data = vnotest::readFile(fixture(files[k]));
            const QByteArray name = "cut" + QByteArray::number(n) + "-" + files[k];
            // Written into the shared directory under names such as cut0-mlist.txt, which no other
            // test asks for. The server sends the short file as a complete answer, so the transfer
            // succeeds and only the content can give the cut away.
            ASSERT_TRUE(vnotest::writeFile(root + "/" + name, data.left(cutsOf(files[k], data)[n])));
            index += QByteArray(keys[k]) + " = " + base + "/file/" + name + "\n";
        }
    }
    put("allpingers.txt", index);
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        // Known old contents, written again in each round, so that a file replaced by a cut page
        // would show.
        for (const char *f : files)
            put(f, QByteArray("old ") + f + "\r\n");
        MessageBoxSeam::clear();
        setSource(("cut" + QByteArray::number(n)).constData());
        TStatsDlg dlg(nullptr, true, false);
        dlg.SslContext.AddTrustedCaFile(FromPath(nettest::certs().caPem));
        run(dlg);
        EXPECT_EQ(dlg.goodpages, 0) << status(dlg).constData();
        EXPECT_EQ(dlg.failedpages, 4);
        // The content check refused the page; a transfer error would have put an ERROR line here.
        for (const char *f : files)
            EXPECT_EQ(dlg.FindPage(f)->Strings(0), "FAILED ERROR CHECK") << f;
        dlg.done(QDialog::Accepted);
        for (const char *f : files)
            EXPECT_EQ(get(f), QByteArray("old ") + f + "\r\n") << f;
        // The keyring as received is not written either when the page is bad.
        EXPECT_FALSE(QFile::exists(path("pubring.upd")));
    }

    // The index and mix.tls, cut, from a server of their own.
    const QString cutRoot = nettest::scratchDir() + "/stats-cut";
    // A directory of its own, because the cut files bear the names of the whole ones, which other
    // tests still need from the shared server.
    QDir().mkpath(cutRoot);
    const QByteArray pingers = fileText("remailer-2026", "allpingers.txt");
    ASSERT_TRUE(vnotest::writeFile(
        cutRoot + "/allpingers.txt", pingers.left(cutsOf("allpingers.txt", pingers)[0])));
    // The date line takes 43 bytes and the dizum entry 40, so 17 bytes of the next entry are left:
    // "frell=mx1.frell.e". The check text and one good entry are there, and only the broken last
    // line is wrong.
    ASSERT_TRUE(vnotest::writeFile(cutRoot + "/mix.tls", QByteArray(kMixTlsText).left(100)));
    vnotest::Peer peer;
    ASSERT_TRUE(nettest::startScript(peer, "httpd.py", { "--root", cutRoot }));
    const int port = peer.port();
    // The index built above, with its cut sections: it has to come through the failed refresh byte
    // for byte.
    const QByteArray oldIndex = get("allpingers.txt");
    put("mix.tls", "old mix.tls\r\n");
    MessageBoxSeam::clear();
    setMix("allpingers.txt",
        "http://127.0.0.1:" + QByteArray::number(port) + "/file/allpingers.txt");
    TStatsDlg dlg(nullptr, true, false);
    // Nothing is unsaved in the new dialog, so the change to allpingers mode happens without a
    // question. A session in this mode has two pages, the index and mix.tls.
    dlg.Allpingerstxt2Click();
    ASSERT_FALSE(dlg.statsmode);
    run(dlg);
    EXPECT_EQ(dlg.goodpages, 0) << status(dlg).constData();
    EXPECT_EQ(dlg.failedpages, 2);
    dlg.done(QDialog::Accepted);
    EXPECT_EQ(get("allpingers.txt"), oldIndex);
    EXPECT_EQ(get("mix.tls"), QByteArray("old mix.tls\r\n"));
}

TEST_F(StatsTest, ErrorChecksFromSettingsAndModeSwitch)
{
    installIndex();
    IniFile ini(GetIniFileName());
    // An empty setting must not switch the check off: the built-in text takes its place, as the
    // first check below shows. Any other text replaces the built-in one.
    ini.WriteString("errorchecks", "mlist.txt", "");
    ini.WriteString("errorchecks", "rlist.txt", "custom text");
    TStatsDlg dlg(nullptr, true, false);
    StringList checks;
    dlg.LoadErrorChecks(checks);
    EXPECT_EQ(checks.Values("mlist.txt"), "mixmaster           history  latency  uptime");
    EXPECT_EQ(checks.Values("rlist.txt"), "custom text");
    // The four statistics files, allpingers.txt and mix.tls.
    EXPECT_EQ(checks.Count(), 6);
    const int sources = dlg.Sources->count();
    dlg.Allpingerstxt2Click();
    EXPECT_EQ(dlg.windowTitle(), "Allpingers.txt");
    dlg.Statistics1Click();
    // Going to the other mode and back fills the box anew; the count shows that the sources were
    // not added a second time.
    EXPECT_EQ(dlg.Sources->count(), sources);
}

} // namespace

namespace {

// A source whose files live on a host name only the proxy knows.
void putProxiedIndex(const QString &file, int port)
{
    // Names under .example are reserved and lead to no real host, so a local lookup fails and only
    // a proxy that maps the name can reach the server behind this port.
    const AnsiString h = "http://pinger.example:" + QByteArray::number(port);
    vnotest::writeFile(file,
        "#  A L L   P I N G E R S'   I N D E X\n[proxied]\n"
        "mlist = "
            + h + "/file/mlist.txt\nrlist = " + h
            + "/file/rlist.txt\n"
              "pgpring = "
            + h + "/file/pubring.asc\nmixring = " + h + "/file/pubring.mix\n");
}

} // namespace

TEST_F(StatsTest, TorProfileLetsTheProxyResolveNames)
{
    // A Tor profile at SOCKS level 4 asks at level 4a: the name goes to the proxy.
    putProxiedIndex(path("allpingers.txt"), httpPort);
    setSource("proxied");
    const QString log = m_dir.filePath("socks.log");
    vnotest::Peer socks;
    ASSERT_TRUE(nettest::startScript(
        socks, "socksd.py", { "--log", log, "--map", "pinger.example=127.0.0.1" }));
    const int socksPort = socks.port();
    // The key httpport holds the port of the proxy for HTTP traffic, also when that proxy speaks
    // SOCKS.
    StringList profile { "host=127.0.0.1", "httpport=" + QByteArray::number(socksPort), "socks=4",
        "tor=1", "auth=0", "httpproxy=1" };
    ASSERT_TRUE(SetProxyConfig(VNDB, "tor", profile));
    IniFile(GetIniFileName()).WriteString("settings", "httpproxy", "tor");
    TStatsDlg dlg(nullptr, true, false);
    EXPECT_EQ(BoxText(dlg.ProxyBox), "tor");
    run(dlg);
    EXPECT_EQ(dlg.goodpages, 4) << status(dlg).constData();
    EXPECT_EQ(dlg.GetPage(0)[1], "proxy: tor");
    const StringList lines = linesOf(vnotest::readFile(log));
    // One line in the log for each page, so none of the four went past the proxy.
    ASSERT_EQ(lines.Count(), 4);
    for (const AnsiString &l : lines)
        EXPECT_TRUE(l.startsWith("4a name pinger.example ")) << l.constData();
}

TEST_F(StatsTest, HttpProxyWithStoredPassword)
{
    installIndex();
    setSource("local");
    vnotest::Peer proxy;
    // The proxy demands a user and password, so pages can arrive only if the dialog sends both
    // correctly.
    ASSERT_TRUE(nettest::startTinyproxy(
        proxy, m_dir.filePath("tinyproxy.conf"), "BasicAuth proxyuser proxypw\n"));
    const int proxyPort = proxy.port();
    AnsiString stored;
    // Profiles keep the password in its protected form. Four good pages at the end show that the
    // dialog turned it back into the plain one before use.
    ASSERT_TRUE(ProtectPassword("proxypw", stored));
    ASSERT_NE(stored, "proxypw");
    StringList profile { "host=127.0.0.1", "httpport=" + QByteArray::number(proxyPort), "socks=no",
        "auth=1", "userid=proxyuser", "password=" + stored, "httpproxy=1" };
    ASSERT_TRUE(SetProxyConfig(VNDB, "office", profile));
    IniFile(GetIniFileName()).WriteString("settings", "httpproxy", "office");
    TStatsDlg dlg(nullptr, true, false);
    run(dlg);
    EXPECT_EQ(dlg.goodpages, 4) << status(dlg).constData();
}

TEST_F(StatsTest, MissingProxyProfileStartsNoSession)
{
    installIndex();
    setSource("local");
    StringList profile { "host=127.0.0.1", "httpport=1", "socks=no", "httpproxy=1" };
    // The profile exists while the dialog is built, so the box can select it. It is deleted
    // afterwards, which leaves a choice in the box without a profile behind it.
    ASSERT_TRUE(SetProxyConfig(VNDB, "gone", profile));
    IniFile(GetIniFileName()).WriteString("settings", "httpproxy", "gone");
    TStatsDlg dlg(nullptr, true, false);
    ASSERT_EQ(BoxText(dlg.ProxyBox), "gone");
    StringList none;
    ASSERT_TRUE(WriteProxies(VNDB, none));
    // The profile is read again at the click and the session is refused there, so no waiting is
    // needed before the checks.
    dlg.UpdateBtnClick();
    EXPECT_FALSE(dlg.Running());
    EXPECT_EQ(MessageBoxSeam::last().text,
        "The HTTP proxy you've been using, gone, is missing!  \nI won't connect without it: "
        "pick another proxy, or none.     ");
    // The choice stays: the next update stops again instead of going direct.
    EXPECT_EQ(IniFile(GetIniFileName()).ReadString("settings", "httpproxy", ""), "gone");
    EXPECT_EQ(BoxText(dlg.ProxyBox), "gone");
}

// A user who set up a proxy (Tor, say) never shows their address to the pingers because that
// profile went missing or cannot be used: the automatic update stops and names the profile; it
// never falls back to a direct connection.
TEST_F(StatsTest, AutomaticUpdateNeverGoesDirectForAMissingProxy)
{
    installIndex();
    setSource("local");
    // Four ways for a profile to be unusable. "tor" does not exist and "mailonly" is meant for
    // SMTP only, so the box already warns about them when it is filled. "nohost" and "noport" are
    // marked for HTTP and get into the box, but lack the host or the port, which is noticed when
    // the update starts.
    struct Case {
        const char *name;
        const char *profile; // nullptr: no such profile
        const char *boxWarning; // the box filler's warning, or nullptr
    } cases[] = {
        { "tor", nullptr,
            "The HTTP proxy you've been using, tor, is missing! I won't  \nconnect without it: "
            "pick another proxy, or none." },
        { "mailonly", "host=127.0.0.1,smtpport=9050,socks=5,smtpproxy=1",
            "The HTTP proxy you've been using, mailonly, is missing! I won't  \nconnect without "
            "it: pick another proxy, or none." },
        { "nohost", "httpport=9050,socks=5,httpproxy=1", nullptr },
        { "noport", "host=127.0.0.1,socks=no,httpproxy=1", nullptr },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::clear();
        StringList profiles;
        if (c.profile)
            profiles.Add(AnsiString(c.name) + "=" + c.profile);
        // Writes the complete list, so the profile of the round before is gone. With a null
        // profile the list is empty.
        ASSERT_TRUE(WriteProxies(VNDB, profiles));
        IniFile(GetIniFileName()).WriteString("settings", "httpproxy", c.name);
        TStatsDlg dlg(nullptr, true, true);
        // The automatic update starts a moment after the dialog opens, from its timer: judged
        // once that has run (it stops the timer and asks for the update there and then).
        ASSERT_TRUE(dlg.Timer1.isActive());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.Timer1.isActive(); }, 60000));
        EXPECT_FALSE(dlg.Running());
        EXPECT_EQ(dlg.goodpages, 0) << status(dlg).constData();
        // A page that was started would have left its name with three dots in the status, even if
        // it had failed.
        EXPECT_FALSE(status(dlg).contains("mlist.txt...")) << status(dlg).constData();
        for (const char *f : kFiles)
            EXPECT_FALSE(QFile::exists(path(f))) << f;
        // The name stays in the box and in the settings. If it fell back to no proxy, the next
        // update would connect directly.
        EXPECT_EQ(BoxText(dlg.ProxyBox), AnsiString(c.name));
        EXPECT_EQ(IniFile(GetIniFileName()).ReadString("settings", "httpproxy", ""), c.name);
        QList<AnsiString> texts;
        for (const auto &m : MessageBoxSeam::shown())
            texts << m.text;
        QList<AnsiString> expected;
        if (c.boxWarning)
            expected << AnsiString(c.boxWarning) + "     ";
        expected << "The HTTP proxy you've been using, " + AnsiString(c.name)
                + ", is missing!  \nI won't connect without it: pick another proxy, or none.     ";
        // Compares the whole list, so the order is checked too: the warning from filling the box,
        // if there is one, comes before the refusal of the update. The five blanks at the end
        // belong to both texts.
        EXPECT_EQ(texts, expected);
        dlg.done(QDialog::Rejected);
    }
}

TEST_F(StatsTest, CertificateQuestionComesBeforeEveryPage)
{
    installIndex();
    setSource("local");
    IniFile(GetIniFileName()).WriteBool("settings", "usesslcert", true);
    TStatsDlg dlg(nullptr, true, false);
    // Every question answered Yes: go on without vn.pem (Enter would answer No).
    for (int i = 0; i < 5; ++i)
        MessageBoxSeam::queueAnswer(mrYes);
    // The five answers cover four pages and the end of the session.
    run(dlg);
    EXPECT_EQ(dlg.goodpages, 4);
    EXPECT_EQ(MessageBoxSeam::shown().size(), 5); // before each page and before the end
    EXPECT_EQ(MessageBoxSeam::last().defaultResult, mrNo);
    // No: no request is made and the session waits for Cancel, which then closes.
    MessageBoxSeam::clear();
    // Declares the four good pages saved, so the next update does not first ask about them and
    // take the queued No for that question.
    dlg.unsaved = false;
    MessageBoxSeam::queueAnswer(mrNo);
    dlg.UpdateBtnClick();
    // The session counts as running although no download is under way, which is why the two flags
    // are checked separately.
    EXPECT_TRUE(dlg.Running());
    EXPECT_FALSE(dlg.downloading);
    // Only the session and proxy lines are there: no page was begun.
    EXPECT_EQ(dlg.GetPage(0).Count(), 2);
    dlg.done(QDialog::Rejected);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

TEST_F(StatsTest, ProgressFollowsTheAnnouncedLength)
{
    // Allpingers mode takes its address whole, so the server's query forms can be used.
    setMix("mix.tls", "0");
    // The path asks the server for a body of 300000 bytes, with or without a Content-Length.
    // Without it the dialog cannot work out a percentage while the data comes in.
    struct Case {
        const char *path;
        bool announced;
    } cases[] = { { "/big?size=300000", true }, { "/big-nolength?size=300000", false } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        MessageBoxSeam::clear();
        // In a source section the address would be cut at the equals sign in size=300000, as
        // AllPingersIndexAsRead shows.
        setMix("allpingers.txt", "http://127.0.0.1:" + QByteArray::number(httpPort) + c.path);
        TStatsDlg dlg(nullptr, false, false);
        // Collects the values as the bar changes, since after the session only the last one could
        // still be read.
        QList<int> values;
        QObject::connect(
            dlg.ProgressBar, &QProgressBar::valueChanged, [&](int v) { values.append(v); });
        run(dlg);
        ASSERT_FALSE(values.isEmpty());
        EXPECT_EQ(values.last(), 100);
        for (int i = 1; i < values.size(); ++i)
            EXPECT_GE(values[i], values[i - 1]);
        if (!c.announced) {
            // With no length known the bar goes straight from 0 to 100 at the end.
            EXPECT_EQ(values, (QList<int> { 0, 100 }));
        }
        EXPECT_EQ(dlg.contentlength, c.announced ? 300000 : 0);
        // Not an index: the page fails and the server is blamed.
        EXPECT_EQ(dlg.failedpages, 1);
        EXPECT_EQ(MessageBoxSeam::last().text,
            "If you think the problem is with the server, try again later...     ");
    }
}

TEST_F(StatsTest, CancelledRefreshIsNotFollowedByAStatisticsSession)
{
    installIndex();
    setSource("local");
    // A week and a day old: a refresh is due.
    QFile f(path("allpingers.txt"));
    // The file has to be open for setFileTime to work, and ReadWrite keeps its content.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(
        f.setFileTime(QDateTime::currentDateTime().addDays(-8), QFileDevice::FileModificationTime));
    f.close();
    setMix("allpingers.txt", "http://127.0.0.1:" + QByteArray::number(httpPort) + "/stall");
    TStatsDlg dlg(nullptr, true, false);
    EXPECT_TRUE(dlg.allpingersdue);
    dlg.UpdateBtnClick();
    // The click started the refresh first, which runs in allpingers mode.
    EXPECT_FALSE(dlg.statsmode);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.received > 0; }, 60000));
    // Cancelled after the first bytes, so the refresh is caught in the middle of its page.
    dlg.CancelUpdate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.Running(); }, 60000));
    // The end of the refresh ran whole inside that wait: a session it started would be running
    // now, and no timer is left to start one later.
    EXPECT_FALSE(dlg.Running());
    EXPECT_FALSE(dlg.Timer1.isActive());
    EXPECT_TRUE(dlg.statsmode);
    // Cleared although the refresh did not finish, and the dialog is back in statistics mode.
    EXPECT_FALSE(dlg.allpingersdue);
    EXPECT_EQ(dlg.GetPageName(1), "allpingers.txt");
    EXPECT_EQ(dlg.FindPage("mlist.txt"), nullptr);
    // The partly received index was not saved over the old one.
    EXPECT_EQ(linesOf(get("allpingers.txt")), linesOf(vnotest::readFile(root + "/allpingers.txt")));
}

TEST_F(StatsTest, SocksRefusalIsShownAndFailsThePage)
{
    putProxiedIndex(path("allpingers.txt"), httpPort);
    setSource("proxied");
    // With the other three pages switched off only mlist.txt is left, so the failure count is
    // exactly 1.
    setMix("rlist.txt", "0");
    setMix("pubring.asc", "0");
    setMix("pubring.mix", "0");
    vnotest::Peer socks;
    ASSERT_TRUE(nettest::startScript(socks, "socksd.py",
        { "--log", m_dir.filePath("socks.log"), "--user", "pu", "--password", "pw", "--map",
            "pinger.example=127.0.0.1" }));
    const int socksPort = socks.port();
    AnsiString stored;
    // The proxy expects another password, so it refuses the login before any request reaches the
    // web server.
    ASSERT_TRUE(ProtectPassword("wrong", stored));
    StringList profile { "host=127.0.0.1", "httpport=" + QByteArray::number(socksPort), "socks=5",
        "auth=1", "userid=pu", "password=" + stored, "httpproxy=1" };
    ASSERT_TRUE(SetProxyConfig(VNDB, "socks", profile));
    IniFile(GetIniFileName()).WriteString("settings", "httpproxy", "socks");
    TStatsDlg dlg(nullptr, true, false);
    run(dlg);
    EXPECT_EQ(dlg.failedpages, 1);
    EXPECT_TRUE(dlg.FindPage("mlist.txt")->Strings(0).startsWith("ERROR: "));
    const StringList st = dlg.GetPage(0);
    // Looks through all the boxes, because the proxy error need not be the last one shown.
    bool shown = false;
    for (const MessageBoxRecord &r : MessageBoxSeam::shown())
        shown = shown || r.text.startsWith("Socks proxy error: ");
    EXPECT_TRUE(shown) << status(dlg).constData();
    // The refusal is a status line of its own; the page's failure is appended to it.
    EXPECT_EQ(st[2], "mlist.txt...");
    EXPECT_TRUE(st[3].startsWith("Socks proxy error: ")) << status(dlg).constData();
    EXPECT_TRUE(st[3].contains("ERROR: "));
}
