// The "Chain:" check: syntax faults and their boxes, names against the keyring, random groups,
// the copies clause, and the normalised rewrite of the whole field.

#include "platform/mixlib/remailersim.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixchains.h"
#include "shell/global.h"
#include "support/datadirtest.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// A small keyring of real keys: a and b and c, the real-looking names of the examples, and a
// middleman.
const std::string &ownKeyring()
{
    static const std::string text = [] {
        std::vector<mixtest::SimRemailer> net;
        int key = 0;
        for (const auto &[name, flags] : std::initializer_list<std::pair<const char *, const char *>> {
                 { "a", "CNm" }, { "b", "C" }, { "c", "C" }, { "dizum", "CNm" }, { "mixmin", "CNm" },
                 { "revevi", "C" }, { "mm", "MC" } })
            net.push_back(mixtest::MakeRemailer(name, 1024, key++, flags));
        return mixtest::PubringText(net);
    }();
    return text;
}

AnsiString shown(const AnsiString &text)
{
    return TrimRight(text) + "     ";
}

class ChainTest : public vnotest::DataDirTest {
protected:
    void TearDown() override
    {
        mixlib::SetClockForTesting(0);
        DataDirTest::TearDown();
    }
    // The day the library's clock shows, noon UTC: dated keys are valid or not by it.
    static void today(const char *date)
    {
        mixlib::SetClockForTesting(std::time_t(*mixlib::ParseDate(date)) * 86400 + 43200);
    }

    void useOwnKeyring() { put("pubring.mix", QByteArray::fromStdString(ownKeyring())); }
    void useFixtures(const char *set)
    {
        const QString src = vnotest::fixturesDir() + QLatin1Char('/') + QLatin1String(set);
        for (const char *f : { "mlist.txt", "rlist.txt", "pubring.mix" })
            put(f, vnotest::readFile(src + QLatin1Char('/') + QLatin1String(f)));
    }

    static StringList message(const AnsiString &chainLine)
    {
        StringList l;
        l.Add("To: someone@example.com");
        if (!chainLine.isNull())
            l.Add(chainLine);
        l.Add("Subject: hello");
        l.Add("");
        l.Add("Body line");
        return l;
    }
};

const char *kBox4 = "Problem! I've done a quick scan of your Chain header and discovered a  \n"
                    "comma inside parentheses. First and last items in your chain can contain    \n"
                    "a dot separated list of remailer names. The list is enclosed in \n"
                    "parentheses like this: (dizum.austria.kulin) \n\n"
                    "Sorry, no commas allowed within the parentheses.";
const char *kBox6 = "Problem! Your message has a Chain header but doesn't appear to have \n"
                    "a comma separated list of remailer names!";
const char *kBox7 = "Sorry, parentheses only allowed in first and last   \nremailer positions!";
const char *kBox8a = "Sorry, parentheses, if present, must be both first and   \nlast characters.";
const char *kBox9a
    = "Sorry, parentheses, if present, must be both first and   \nlast characters.   ";
const char *kBoxB = "Sorry, parentheses, if present, must be both first and   \n"
                    "last characters of the item.";
const char *kBox8c = "Problem. You have parentheses around your FIRST remailer.  \n"
                     "These should enclose a dot separated list of remailer names,  \n"
                     "but there aren't any dots! Here's an example:\n(dizum.revevi.austria) \n\n"
                     "Please have a look.";
const char *kBox9c = "Problem. You have parentheses around your LAST remailer.  \n"
                     "These should enclose a dot separated list of remailer names,  \n"
                     "but there aren't any dots! Here's an example:\n(dizum.revevi.austria) \n\n"
                     "Please have a look.";
const char *kBox8d = "Sorry, parentheses in first remailer position must be   \n"
                     "followed by a random remailer second.";
const char *kBox9d = "Sorry, parentheses in last remailer position must be   \n"
                     "preceded by a random remailer next to last.   ";
const char *kBoxFlawed = "Problem! You have a copies clause in you Chain header, but the \n"
                         "actual number of copies is somehow flawed! It doesn't evaluate to \n"
                         "an integer!";
const char *kBoxMax = "Sorry, your Chain header is incorrect. The maximum number of copies is 10! ";
const char *kMiddleman = "The last remailer in your chain is a middleman remailer. That means \n"
                         "it doesn't want to be last in your chain. You can leave it there if \n"
                         "you like, but it will forward your message to another remailer that \n"
                         "isn't a middleman for delivery. This adds another link to your chain. \n"
                         "I'd change this, but the decision is up to you.\n\n"
                         "Would you like to select another remailer?";

AnsiString unknown(const char *name)
{
    return AnsiString("Problem! In your chain, the remailer '") + name + "' doesn't exist! ";
}

AnsiString misspelt(const char *items)
{
    return AnsiString("Problem! You appear to have a copies clause in your chain header, but \n"
                      "it isn't spelled correctly--or some such. Your copies clause should \n"
                      "be like this: Chain: ")
        + items + "; copies=<numcopies>";
}

} // namespace

// Deterministic outcomes: the header's value, the line it becomes (or the box that refuses it).
// A refused message is left exactly as it was.
TEST_F(ChainTest, ValidationTable)
{
    useOwnKeyring();
    struct Case {
        const char *value;
        const char *line; // the rewritten line when accepted
        AnsiString box; // the refusal's text
    };
    const Case cases[] = {
        { "dizum, * ,mixmin", "Chain: dizum,*,mixmin", {} },
        { "DIZUM,*", "Chain: DIZUM,*", {} }, // names match without regard to case
        { "*,*,*", "Chain: *,*,*", {} },
        { "a,b;", "Chain: a,b", {} }, // an empty copies clause is no clause
        { "a , b ; copies = 2", "Chain: a,b; copies=2;", {} },
        { "a,b;copies=10", "Chain: a,b; copies=10;", {} },
        { "a,b;copies=007;", "Chain: a,b; copies=7;", {} },
        { "a,b;copies=+3", "Chain: a,b; copies=3;", {} },
        { "a,b;copies=2=9", "Chain: a,b; copies=2;", {} }, // up to the next "="
        { ";copies=2", nullptr, kBox6 },
        { "*,(a,b)", nullptr, kBox4 },
        { "(a,b),*", nullptr, kBox4 },
        { "*,(a.b),*", nullptr, kBox7 },
        { "a,(b.c),*,*", nullptr, kBox7 },
        { "a,b),*", nullptr, kBox7 },
        { "(a.b)", nullptr, kBox8d },
        { "(a.b),c", nullptr, kBox8d },
        { "(ab),*", nullptr, kBox8c },
        { "x(a.b),*", nullptr, kBox8a },
        { "(a.b)x,*", nullptr, kBoxB },
        { "(a.b,*", nullptr, kBox4 },
        { "*,x(a.b)", nullptr, kBox9a },
        { "*,(a.b)x", nullptr, kBoxB },
        { "*,(ab)", nullptr, kBox9c },
        { "a,(b.c)", nullptr, kBox9d },
        { "a,zzz", nullptr, unknown("zzz") },
        { "a,,b", nullptr, unknown("") },
        { "a,b;copies=11", nullptr, kBoxMax },
        { "a,b;copies=0", nullptr, kBoxFlawed },
        { "a,b;copies=two", nullptr, kBoxFlawed },
        { "a,b;copies=-2", nullptr, kBoxFlawed },
        { "a,b;copies=99999999999", nullptr, kBoxFlawed },
        { "a,b;copies:2", nullptr, misspelt("a,b") },
        { "a,b;Copies=2", nullptr, misspelt("a,b") },
        // Only 32 characters after the first ";" are read: the 5 at the end is never seen.
        { "a;copies=0000000000000000000000000000005", nullptr, kBoxFlawed },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        MessageBoxSeam::clear();
        StringList lines = message(AnsiString("Chain: ") + c.value);
        const StringList before = lines;
        const bool ok = CheckChainHeader(nullptr, lines);
        if (c.line) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
            StringList expected = before;
            expected.Put(1, c.line);
            EXPECT_EQ(lines.Items(), expected.Items());
        } else {
            EXPECT_FALSE(ok);
            ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
            EXPECT_EQ(MessageBoxSeam::last().text, shown(c.box));
            EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);
            EXPECT_EQ(MessageBoxSeam::last().buttons, mbOK);
            EXPECT_EQ(lines.Items(), before.Items());
        }
    }
}

// Only a field that starts its line with "Chain:" and has a value is a chain; everything else
// passes untouched without reading the keyring.
TEST_F(ChainTest, OnlyAnExactNonEmptyFieldIsAChain)
{
    put("pubring.mix", QByteArray()); // replaced below by a directory: any read would fail
    QFile::remove(path("pubring.mix"));
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("pubring.mix"));

    const char *notChains[] = { nullptr, "Chain:", "Chain:   ", "X-Chain: zzz", "Chains zzz" };
    for (const char *line : notChains) {
        SCOPED_TRACE(line ? line : "(none)");
        StringList lines = message(line ? AnsiString(line) : AnsiString());
        const StringList before = lines;
        EXPECT_TRUE(CheckChainHeader(nullptr, lines));
        EXPECT_EQ(lines.Items(), before.Items());
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    }

    // A "Chain:" after the header block is body text.
    StringList lines = message(AnsiString());
    lines.Add("Chain: zzz");
    const StringList before = lines;
    EXPECT_TRUE(CheckChainHeader(nullptr, lines));
    EXPECT_EQ(lines.Items(), before.Items());

    // The comma check comes before any name is looked up: one box, not the read error's.
    lines = message("Chain: *,(a,b)");
    EXPECT_FALSE(CheckChainHeader(nullptr, lines));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text, shown(kBox4));

    // With the keyring unreadable the reader's own box is the only one.
    MessageBoxSeam::clear();
    lines = message("Chain: a,b");
    EXPECT_FALSE(CheckChainHeader(nullptr, lines));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Sorry, I failed to load pubring.mix! \n"));
}

TEST_F(ChainTest, WithoutKeyringOnlyRandomRemailersPass)
{
    StringList lines = message("Chain: *,*,*");
    EXPECT_TRUE(CheckChainHeader(nullptr, lines));
    EXPECT_EQ(lines[1], "Chain: *,*,*");

    lines = message("Chain: *,dizum");
    EXPECT_FALSE(CheckChainHeader(nullptr, lines));
    EXPECT_EQ(MessageBoxSeam::last().text, shown(unknown("dizum")));
}

// The whole field is replaced, continuation lines included; a normalised field stays as it is.
TEST_F(ChainTest, RewritesTheWholeField)
{
    useOwnKeyring();
    StringList lines;
    lines.SetText("To: x@example.com\r\nChain: a,\r\n  b,\r\n\t*; copies=\r\n 3\r\n"
                  "Subject: s\r\n\r\nbody\r\n");
    ASSERT_TRUE(CheckChainHeader(nullptr, lines));
    EXPECT_EQ(lines.Text(),
        "To: x@example.com\r\nChain: a,b,*; copies=3;\r\nSubject: s\r\n"
        "\r\nbody\r\n");

    // A lower-case name is rewritten; the normalised form is not touched again.
    lines = message("chain: a,b");
    ASSERT_TRUE(CheckChainHeader(nullptr, lines));
    EXPECT_EQ(lines[1], "Chain: a,b");
    const StringList normal = lines;
    ASSERT_TRUE(CheckChainHeader(nullptr, lines));
    EXPECT_EQ(lines.Items(), normal.Items());

    // A field that is only continuation text after the colon still counts.
    lines.SetText("Chain:\r\n a,b\r\nTo: x@example.com\r\n\r\nbody\r\n");
    ASSERT_TRUE(CheckChainHeader(nullptr, lines));
    EXPECT_EQ(lines.Text(), "Chain: a,b\r\nTo: x@example.com\r\n\r\nbody\r\n");
}

// Random groups become one of their names; every member is chosen sooner or later.
TEST_F(ChainTest, RandomGroupsResolveToOneName)
{
    useOwnKeyring();
    QSet<AnsiString> firsts, lasts;
    for (int i = 0; i < 64; ++i) {
        StringList lines = message("Chain: (a.b.c),*,(dizum.mixmin); copies=2");
        ASSERT_TRUE(CheckChainHeader(nullptr, lines));
        const AnsiString line = lines[1];
        ASSERT_TRUE(line.startsWith("Chain: ")) << line.constData();
        ASSERT_TRUE(line.endsWith("; copies=2;")) << line.constData();
        StringList items;
        items.SetCommaText(line.mid(7, line.indexOf(';') - 7));
        ASSERT_EQ(items.Count(), 3);
        EXPECT_EQ(items[1], "*");
        firsts.insert(items[0]);
        lasts.insert(items[2]);
    }
    EXPECT_EQ(firsts, (QSet<AnsiString> { "a", "b", "c" }));
    EXPECT_EQ(lasts, (QSet<AnsiString> { "dizum", "mixmin" }));

    // Names after an empty one are not part of the group.
    for (int i = 0; i < 16; ++i) {
        StringList lines = message("Chain: (a..zzz),*");
        ASSERT_TRUE(CheckChainHeader(nullptr, lines));
        EXPECT_EQ(lines[1], "Chain: a,*");
    }
    EXPECT_EQ(RandomGroupNames("(a.b..c)").Items(), (QList<AnsiString> { "a", "b" }));

    // A group without any name has nothing to choose from: refused with a box.
    for (const char *value : { "(.),*", "(.a),*", "*,(.)" }) {
        SCOPED_TRACE(value);
        MessageBoxSeam::clear();
        StringList lines = message(AnsiString("Chain: ") + value);
        const StringList before = lines;
        EXPECT_FALSE(CheckChainHeader(nullptr, lines));
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().text.contains("don't hold any"));
        EXPECT_EQ(lines.Items(), before.Items());
    }
}

TEST_F(ChainTest, MiddlemanExitAsksTheUser)
{
    useOwnKeyring();
    StringList lines = message("Chain: a, mm");
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_TRUE(CheckChainHeader(nullptr, lines));
    EXPECT_EQ(lines[1], "Chain: a,mm");
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text, shown(kMiddleman));
    EXPECT_EQ(MessageBoxSeam::last().type, mtConfirmation);
    EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNo);

    MessageBoxSeam::clear();
    lines = message("Chain: a, MM");
    const StringList before = lines;
    MessageBoxSeam::queueAnswer(mrYes);
    EXPECT_FALSE(CheckChainHeader(nullptr, lines));
    EXPECT_EQ(lines.Items(), before.Items());

    // A middleman in front is no question.
    MessageBoxSeam::clear();
    lines = message("Chain: mm,a");
    EXPECT_TRUE(CheckChainHeader(nullptr, lines));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(ChainTest, RealKeyrings)
{
    today("2026-02-05"); // every key of the 2026 file valid
    useFixtures("remailer-2026");
    StringList lines = message("Chain: ( dizum.paranoia ) , * , * , (frell.iria) ; copies = 2");
    ASSERT_TRUE(CheckChainHeader(nullptr, lines));
    const AnsiString line = lines[1];
    EXPECT_TRUE(line == "Chain: dizum,*,*,frell; copies=2;"
        || line == "Chain: dizum,*,*,iria; copies=2;"
        || line == "Chain: paranoia,*,*,frell; copies=2;"
        || line == "Chain: paranoia,*,*,iria; copies=2;")
        << line.constData();

    lines = message("Chain: frell2,frell");
    EXPECT_TRUE(CheckChainHeader(nullptr, lines));
    lines = message("Chain: austria,dizum"); // only in the 2014 keyring
    EXPECT_FALSE(CheckChainHeader(nullptr, lines));
    EXPECT_EQ(MessageBoxSeam::last().text, shown(unknown("austria")));

    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    lines = message("Chain: dizum,yeahno"); // MCNm: a middleman
    EXPECT_FALSE(CheckChainHeader(nullptr, lines));
    EXPECT_EQ(MessageBoxSeam::last().text, shown(kMiddleman));

    // Keys out of date are named with why, in any letter case; names the file lacks don't exist.
    const auto refused = [](const char *chain) {
        MessageBoxSeam::clear();
        StringList l = message(chain);
        EXPECT_FALSE(CheckChainHeader(nullptr, l)) << chain;
        return MessageBoxSeam::shown().isEmpty() ? AnsiString() : MessageBoxSeam::last().text;
    };
    today("2026-04-01");
    EXPECT_EQ(refused("Chain: dizum,*,Middleman"),
        shown("Problem! In your chain, the remailer 'Middleman' can't be used: \nits key expired on 2026-03-01. "));
    today("2025-11-01");
    EXPECT_EQ(refused("Chain: frell2,*,dizum"),
        shown("Problem! In your chain, the remailer 'frell2' can't be used: \nits key is valid only from 2025-11-21 on. "));
    EXPECT_EQ(refused("Chain: frell3,*,dizum"), shown(unknown("frell3")));

    today("2012-11-01");
    useFixtures("remailer-2014");
    MessageBoxSeam::clear();
    lines = message("Chain: austria,*,dizum");
    EXPECT_TRUE(CheckChainHeader(nullptr, lines));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    lines = message("Chain: dizum,*,frell2");
    EXPECT_FALSE(CheckChainHeader(nullptr, lines));
    EXPECT_EQ(MessageBoxSeam::last().text, shown(unknown("frell2")));
}

// What the packets cannot be made for, the check refuses, and nothing else: both read the key
// file by one rule. Hostile files (too large, a key block without its end line, a capability
// line of a megabyte) and a key out of date, each with the same answer from both.
TEST_F(ChainTest, RefusesExactlyWhatThePacketsCannotUse)
{
    const auto net = mixtest::MakeNetwork({ "CNm", "CNm" });
    const std::string whole = mixtest::PubringText(net);
    auto withoutLastEnd = [&] {
        std::string t = whole;
        t.erase(t.rfind("-----End Mix Key-----"));
        return t;
    };
    auto withLongLine = [&] {
        std::string t = whole;
        t.insert(t.find(" 2:3.1 ", t.find("r2 ")) + 7, std::string(1 << 20, 'C'));
        return t;
    };
    auto expired = [&] {
        auto old = net;
        old[1].created -= 400;
        old[1].expires = mixlib::DayNumber(mixlib::Now());
        return mixtest::PubringText(old);
    };
    const qint64 tooLarge = qint64(50) << 20;
    const struct {
        const char *what;
        std::string text;
        qint64 size; // the file stretched to this size (the rest NUL bytes), 0 to leave it
        const char *box; // the check's box, nullptr when it passes
    } cases[] = {
        { "whole", whole, 0, nullptr },
        { "50 MB", whole, tooLarge, "Sorry, I failed to load pubring.mix! \nThe file is too large." },
        // The network's client reads the last key of a file without its end line.
        { "key block without its end line", withoutLastEnd(), 0, nullptr },
        { "capability line of 1 MB", withLongLine(), 0, "its line in the key file is malformed "
                                                        "(capability flags longer than 127 characters)" },
        { "key expired today", expired(), 0, "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put("pubring.mix", QByteArray::fromStdString(c.text));
        if (c.size) {
            QFile f(path("pubring.mix"));
            ASSERT_TRUE(f.resize(c.size));
        }
        MessageBoxSeam::clear();
        StringList lines = message("Chain: r1,r2");
        const bool checked = CheckChainHeader(nullptr, lines);

        std::string error;
        bool built = false;
        if (const auto dir = mixlib::CachedDirectory(m_dir.path().toStdString() + "/", error)) {
            std::vector<mixlib::Packet> packets;
            built = mixlib::Encrypt(*dir, 1, "To: x@example.org\n\nhello\n", "r1,r2", 1, packets, error);
        }
        EXPECT_EQ(checked, built) << error;
        if (!c.box) {
            EXPECT_TRUE(checked);
            EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
            continue;
        }
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        if (AnsiString(c.box).startsWith("Sorry")) {
            EXPECT_EQ(MessageBoxSeam::last().text, shown(c.box));
            EXPECT_EQ(error, "Cannot read pubring.mix: The file is too large.");
        } else {
            // Not "doesn't exist": the file names it, and the box says why it can't be used.
            const AnsiString why = *c.box ? AnsiString(c.box)
                                          : "its key expired on " + AnsiString::fromStdString(mixlib::FormatDate(mixlib::DayNumber(mixlib::Now())));
            EXPECT_EQ(MessageBoxSeam::last().text, shown("Problem! In your chain, the remailer 'r2' can't be used: \n" + why + ". "));
            EXPECT_EQ(error, "No valid key for remailer r2.");
        }
    }
}

TEST(HasCommaInParens, Scan)
{
    EXPECT_TRUE(HasCommaInParens("*,(a,b)"));
    EXPECT_TRUE(HasCommaInParens("(a,"));
    EXPECT_FALSE(HasCommaInParens("(a.b),*,(c.d)"));
    EXPECT_FALSE(HasCommaInParens("a),(b"));
    EXPECT_FALSE(HasCommaInParens(""));
}
