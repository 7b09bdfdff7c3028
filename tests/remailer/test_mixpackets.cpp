// Making Mixmaster packets: messages prepared and encrypted through the linked library for a
// test network whose keys the tests hold, then peeled hop by hop by the remailer-side decoder and
// reassembled at the exit, so the checks see what a recipient would get.

#include "message/msgmans.h"
#include "platform/mixlib/remailersim.h"
#include "platform/text/atomicfile.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixfiles.h"
#include "remailer/mixmaster.h"
#include "remailer/mixpackets.h"
#include "shell/eraser.h"
#include "shell/global.h"
#include "support/datadirtest.h"
#include "support/testutil.h"
#include "shell/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

using namespace mixtest;

namespace {

// r1..r3 take posts, r4 only mail, r5 is a middleman.
const std::vector<SimRemailer> &Network()
{
    static const std::vector<SimRemailer> net = MakeNetwork({ "CNm", "CNm", "CNm", "C", "MC" });
    return net;
}

const char *kRlist = "$remailer{\"r1\"} = \"<r1@remailer.example> mix middle post klen64\";\n"
                     "$remailer{\"r2\"} = \"<r2@remailer.example> mix post\";\n"
                     "$remailer{\"r3\"} = \"<r3@remailer.example> mix hybrid post\";\n"
                     "$remailer{\"r4\"} = \"<r4@remailer.example> mix\";\n";

AnsiString shown(const AnsiString &text)
{
    return TrimRight(text) + "     ";
}

StringList Lines(std::initializer_list<AnsiString> l)
{
    return StringList(l);
}

struct Received
{
    std::vector<std::string> chains; // the route each packet took
    Delivered message;
    bool ok = false;
};

class MixPacketsTest : public vnotest::DataDirTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DataDirTest::SetUp());
        SetMixlibEntryPoints(LinkedMixlibEntryPoints());
        ASSERT_TRUE(WriteMixCfg());
        net = Network();
        put("pubring.mix", QByteArray::fromStdString(PubringText(net)));
        put("mlist.txt", QByteArray::fromStdString(MlistText(net, {{"r4", "r2"}})));
        put("rlist.txt", kRlist);
        MixlibInit(MixDataDir());
        SetMixPreviewFunction([this](QWidget *, const AnsiString &title, const StringList &lines) {
            previews.append({title, lines});
            return previewAnswer;
        });
    }
    void TearDown() override
    {
        MixlibExit();
        SetMixPreviewFunction(nullptr);
        SetMixlibEntryPoints(LinkedMixlibEntryPoints());
        SetEraserEntryPoints(LinkedEraserEntryPoints());
        DataDirTest::TearDown();
    }

    QString pool() const { return path("pool"); }

    // Peels every packet file hop by hop and reassembles the message at the exit.
    Received Receive(const StringList &files)
    {
        Received r;
        std::map<std::string, std::map<int, Bytes>> byId;
        for (const AnsiString &name : files) {
            PoolFile f = ParsePoolFile(vnotest::readFile(ToPath(name)).toStdString());
            EXPECT_EQ(f.error, "") << name.constData();
            std::string route;
            const HopResult h = PeelToExit(net, f.packet, route);
            EXPECT_TRUE(h.ok) << h.error;
            if (!h.ok)
                return r;
            if (h.type != 0)
                byId[h.messageId][h.type == 1 ? 1 : h.chunkNo] = h.body;
            r.chains.push_back(route);
        }
        EXPECT_GE(byId.size(), 1u);
        if (byId.empty())
            return r;
        std::vector<Bytes> bodies;
        for (auto &[n, b] : byId.begin()->second)
            bodies.push_back(b);
        std::string error;
        r.ok = Reassemble(bodies, r.message, error);
        EXPECT_TRUE(r.ok) << error;
        return r;
    }

    // The header as the exit writes it: each header-line field as one line.
    static std::string Headers(const Delivered &d)
    {
        std::string all;
        for (const auto &h : d.headers)
            all += h + "\n";
        return all;
    }

    std::vector<SimRemailer> net;
    QList<QPair<AnsiString, StringList>> previews;
    int previewAnswer = 1;
};

// A message with every pseudo-header this program writes.
StringList FullMessage(const AnsiString &chain)
{
    return Lines({"From: Me <me@example.org>", "To: rcpt@example.org", "Subject: Hello",
                  "Chain: " + chain, "Proxy: tor", "PgpBtn: 00", "Pgp: sign=;",
                  "Sign-On: helo.example", "Host: smtp.example.org", "Fcc: outbox",
                  "X-Extra: kept", "Bcc: hidden@example.org", "References: <a@x> <b@x>", "",
                  "Body line", "second line"});
}

} // namespace

TEST_F(MixPacketsTest, PastedMailReachesTheExitWithoutPseudoHeaders)
{
    put("pool/stale.txt", "an old packet");
    ASSERT_TRUE(QDir().mkpath(pool() + "/sub"));
    StringList lines = FullMessage("*,r2; copies=2;");
    StringList feedback;
    ASSERT_TRUE(MixEncodeMessage(nullptr, lines, feedback, true)) << feedback.Text().constData();

    // The preview showed the pasted text with the sender on top.
    ASSERT_EQ(previews.size(), 1);
    EXPECT_EQ(previews[0].first, "mixmaster headers pasted");
    EXPECT_EQ(previews[0].second[0], "From: Me <me@example.org>");
    EXPECT_GE(previews[0].second.IndexOf("##"), 0);

    // The lines name the packets: the new regular files of the pool, nothing old.
    ASSERT_EQ(lines.Count(), 2);
    EXPECT_EQ(lines.Items(), MixPoolPackets().Items());
    for (const AnsiString &name : lines) {
        EXPECT_TRUE(name.startsWith(MixPoolDir()));
        EXPECT_FALSE(name.contains("stale"));
    }
    EXPECT_FALSE(QFile::exists(pool() + "/stale.txt"));
    EXPECT_TRUE(QFileInfo(pool() + "/sub").isDir());

    // One feedback line per copy, each the route its packet really took.
    ASSERT_EQ(feedback.Count(), 2);
    Received got = Receive(lines);
    ASSERT_TRUE(got.ok);
    for (size_t i = 0; i < got.chains.size(); ++i) {
        EXPECT_EQ(feedback[int(i)], AnsiString::fromStdString(got.chains[i]));
        EXPECT_TRUE(feedback[int(i)].endsWith(",r2"));
    }

    // Everything but the pseudo-headers travels in the pasted block; To: goes there too, since
    // r2 is no hybrid exit. From:, Bcc: and the pseudo-headers never leave.
    EXPECT_TRUE(got.message.destinations.empty());
    EXPECT_TRUE(got.message.headers.empty());
    EXPECT_EQ(got.message.userData, "##\nTo: rcpt@example.org\nSubject: Hello\nX-Extra: kept\n"
                                    "References: <a@x> <b@x>\n\nBody line\nsecond line\n");

    // The statistics are the downloaded ones again.
    EXPECT_EQ(get("mlist.txt"), QByteArray::fromStdString(MlistText(net, {{"r4", "r2"}})));
    EXPECT_FALSE(QFile::exists(path("mlist.txt.org")));
}

TEST_F(MixPacketsTest, WithoutPastingOnlyThePseudoHeadersLeave)
{
    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "pasteheaders", false));
    struct Case
    {
        const char *chain;
        bool pseudoLeft; // the message also carries pseudo-headers a second time
    } cases[] = {{"r1,r2", false}, {"", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chain);
        StringList lines = FullMessage(c.chain);
        if (c.pseudoLeft) {
            // A second copy of each, and an empty Chain: (the random default route); what is left
            // of a post without groups and of an attachment field without files.
            lines.Insert(1, "Host: other.example.org");
            lines.Insert(1, "Proxy: none");
            lines.Insert(1, "Fcc: sent");
            lines.Insert(1, "Post:");
            lines.Insert(1, "Attachment:");
        }
        StringList feedback;
        ASSERT_TRUE(MixEncodeMessage(nullptr, lines, feedback, true)) << feedback.Text().constData();
        EXPECT_TRUE(previews.isEmpty());
        ASSERT_EQ(lines.Count(), 1);
        Received got = Receive(lines);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.message.destinations, std::vector<std::string>{"rcpt@example.org"});
        const std::string headers = Headers(got.message);
        EXPECT_NE(headers.find("Subject: Hello\n"), std::string::npos) << headers;
        EXPECT_NE(headers.find("X-Extra: kept\n"), std::string::npos) << headers;
        for (const char *gone : {"Proxy", "PgpBtn", "Pgp", "Sign-On", "Host", "Fcc", "Chain", "From", "Bcc", "hidden",
                                 "Post", "Attachment"})
            EXPECT_EQ(headers.find(gone), std::string::npos) << gone << " in " << headers;
        EXPECT_EQ(got.message.userData, "Body line\nsecond line\n");
        if (!c.pseudoLeft)
            EXPECT_EQ(feedback.Text(), "r1,r2\r\n");
        else
            EXPECT_EQ(feedback[0].count(','), 3); // "*,*,*,*"
    }
}

TEST_F(MixPacketsTest, PostAndHybridExitKeepTheirRoutingFields)
{
    // A post: "Post:" becomes "Newsgroups:" where it stood, the packet is a post, and the groups
    // stay in the real header.
    {
        StringList lines = Lines({"From: me@example.org", "Post: alt.test, alt.anonymous", "Subject: Test",
                                  "Chain: r1,r2", "", "posted"});
        StringList feedback;
        ASSERT_TRUE(MixEncodeMessage(nullptr, lines, feedback, true)) << feedback.Text().constData();
        ASSERT_EQ(previews.size(), 1);
        EXPECT_EQ(previews[0].second[1], "Newsgroups: alt.test,alt.anonymous");
        Received got = Receive(lines);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.message.destinations, std::vector<std::string>{"post: alt.test,alt.anonymous"});
        EXPECT_EQ(got.message.userData, "##\nSubject: Test\n\nposted\n");
    }
    // A hybrid exit delivers itself: To: and Cc: stay in the header, Bcc: goes.
    {
        StringList lines = Lines({"From: me@example.org", "To: a@example.org", "Cc: b@example.org",
                                  "Bcc: c@example.org", "Subject: Hybrid", "Chain: r1,r3", "", "text"});
        StringList feedback;
        ASSERT_TRUE(MixEncodeMessage(nullptr, lines, feedback, false)) << feedback.Text().constData();
        Received got = Receive(lines);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.message.destinations, std::vector<std::string>{"a@example.org"});
        EXPECT_EQ(Headers(got.message), "Cc: b@example.org\n");
        EXPECT_EQ(got.message.userData, "##\nSubject: Hybrid\n\ntext\n");
    }
}

// Recipients spread over several To:, Cc: and Bcc: lines: every To: and Cc: line reaches the exit
// (pasted, as fields of the block; not pasted, To: as destinations), and no Bcc: line leaves,
// the second one no more than the first.
TEST_F(MixPacketsTest, RecipientsOnSeveralLinesAllTravelAndNoBlindCopyLeaves)
{
    const StringList message = Lines({"From: me@example.org", "To: a@example.org, b@example.org",
        "Bcc: hidden1@example.org", "Cc: c@example.org", "To: d@example.org", "Bcc: hidden2@example.org",
        "Cc: e@example.org", "Subject: Many", "Chain: r1,r2", "", "text"});
    for (const bool paste : {true, false}) {
        SCOPED_TRACE(paste ? "pasted" : "not pasted");
        ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "pasteheaders", paste));
        StringList lines = message;
        StringList feedback;
        ASSERT_TRUE(MixEncodeMessage(nullptr, lines, feedback, false)) << feedback.Text().constData();
        Received got = Receive(lines);
        ASSERT_TRUE(got.ok);
        const std::string all = Headers(got.message) + got.message.userData;
        EXPECT_EQ(all.find("hidden"), std::string::npos) << all;
        EXPECT_EQ(all.find("Bcc"), std::string::npos) << all;
        if (paste) {
            EXPECT_TRUE(got.message.destinations.empty());
            EXPECT_EQ(got.message.userData,
                "##\nTo: a@example.org, b@example.org\nCc: c@example.org\nTo: d@example.org\n"
                "Cc: e@example.org\nSubject: Many\n\ntext\n");
        } else {
            EXPECT_EQ(got.message.destinations,
                (std::vector<std::string>{"a@example.org, b@example.org", "d@example.org"}));
            EXPECT_EQ(Headers(got.message), "Cc: c@example.org\nCc: e@example.org\nSubject: Many\n");
        }
    }
}

TEST_F(MixPacketsTest, ALongMessageBecomesSeveralPacketFiles)
{
    // Random text does not compress below two chunks: every chunk is a packet file of its own,
    // and all of them are named; the feedback lists the routes, not the files.
    const std::string body = mixlib::Base64Encode(mixlib::RandomBytes(20000));
    StringList lines = Lines({"From: me@example.org", "To: rcpt@example.org", "Subject: long",
                              "Chain: r1,*,r2", ""});
    for (size_t i = 0; i < body.size(); i += 64)
        lines.Add(AnsiString::fromStdString(body.substr(i, 64)));
    StringList feedback;
    ASSERT_TRUE(MixEncodeMessage(nullptr, lines, feedback, false)) << feedback.Text().constData();
    ASSERT_GE(lines.Count(), 2);
    EXPECT_EQ(lines.Items(), MixPoolPackets().Items());
    EXPECT_GE(feedback.Count(), 1);
    EXPECT_LE(feedback.Count(), lines.Count());
    Received got = Receive(lines);
    ASSERT_TRUE(got.ok);
    for (const auto &route : got.chains)
        EXPECT_GE(feedback.IndexOf(AnsiString::fromStdString(route)), 0) << route;
    std::string expected = "##\nTo: rcpt@example.org\nSubject: long\n\n";
    for (size_t i = 0; i < body.size(); i += 64)
        expected += body.substr(i, 64) + "\n";
    EXPECT_EQ(got.message.userData, expected);

    // The session erases the packets once it holds their texts.
    WipeMixPool();
    EXPECT_TRUE(MixPoolPackets().IsEmpty());
}

TEST_F(MixPacketsTest, OneRemailerOfAnOperatorGroupPerEncryption)
{
    // r1 and r3 share an operator: while the library picks, the statistics list only one of them,
    // and afterwards the downloaded statistics are back.
    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "pasteheaders", false));
    const QByteArray mlist = "Groups of remailers sharing a machine or operator:\n(r1 r3)\n\n" +
                             QByteArray::fromStdString(MlistText(net));
    put("mlist.txt", mlist);
    for (int i = 0; i < 12; ++i) {
        StringList lines = Lines({"To: rcpt@example.org", "Chain: *,*,r2", "", "x"});
        StringList feedback;
        ASSERT_TRUE(MixEncodeMessage(nullptr, lines, feedback, false)) << feedback.Text().constData();
        ASSERT_EQ(feedback.Count(), 1);
        EXPECT_FALSE(feedback[0].contains("r1") && feedback[0].contains("r3")) << feedback[0].constData();
        EXPECT_EQ(get("mlist.txt"), mlist);
        EXPECT_FALSE(QFile::exists(path("mlist.txt.org")));
    }
}

TEST_F(MixPacketsTest, FailuresLeaveTheMessageAlone)
{
    const StringList original = FullMessage("r1,nosuch");

    // The library refuses: its text is the feedback.
    StringList lines = original;
    StringList feedback;
    EXPECT_FALSE(MixEncodeMessage(nullptr, lines, feedback, false));
    EXPECT_EQ(lines, original);
    EXPECT_EQ(feedback.Text(), "No valid key for remailer nosuch.\r\n");
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    // A cancelled preview: nothing is encrypted and the pool is not touched.
    put("pool/keep.txt", "x");
    previewAnswer = 2;
    EXPECT_FALSE(MixEncodeMessage(nullptr, lines, feedback, true));
    EXPECT_EQ(lines, original);
    EXPECT_TRUE(feedback.Text().startsWith("User canceled operation!"));
    EXPECT_TRUE(QFile::exists(pool() + "/keep.txt"));
    previewAnswer = 1;

    // A library that reports success but leaves nothing in the pool.
    MixlibEntryPoints e = LinkedMixlibEntryPoints();
    e.send = [] { return 0; };
    SetMixlibEntryPoints(e);
    lines = FullMessage("r1,r2");
    const StringList before = lines;
    EXPECT_FALSE(MixEncodeMessage(nullptr, lines, feedback, false));
    EXPECT_EQ(lines, before);
    EXPECT_EQ(MessageBoxSeam::last().text,
              shown("I've encountered a problem. Mixmaster didn't output any messages    \n"
                    "at all! This is most unusual. Try sending your message again and    \n"
                    "if the problem continues I suggest reinstalling the program."));
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_FALSE(QFile::exists(pool() + "/keep.txt"));
}

TEST_F(MixPacketsTest, ALeftOverFileStopsTheEncryption)
{
    // The erasure fails and the user declines the plain deletion: an old file stays in the pool,
    // and it must never be mistaken for a packet of this message.
    EraserEntryPoints e = LinkedEraserEntryPoints();
    e.startSync = [](ERASER_HANDLE) -> int32_t { return -1; };
    SetEraserEntryPoints(e);
    put("pool/old.txt", "old packet");
    MessageBoxSeam::queueAnswer(mrOk);
    MessageBoxSeam::queueAnswer(mrNo);
    MessageBoxSeam::queueAnswer(mrOk);
    StringList lines = FullMessage("r1,r2");
    const StringList original = lines;
    StringList feedback;
    EXPECT_FALSE(MixEncodeMessage(nullptr, lines, feedback, false));
    EXPECT_EQ(lines, original);
    EXPECT_TRUE(QFile::exists(pool() + "/old.txt"));
    EXPECT_EQ(vnotest::readFile(pool() + "/old.txt"), "old packet");
    const AnsiString text = "Sorry, I couldn't empty the Mixmaster pool directory, " + MixPoolDir() +
                            "! I won't make new packets while old files are still there.";
    EXPECT_EQ(MessageBoxSeam::last().text, shown(text));
    EXPECT_EQ(feedback.Text(), text + "\r\n");
}

TEST_F(MixPacketsTest, WipeMixPoolErasesOnlyFiles)
{
    put("pool/a.txt", "a");
    put("pool/.hidden", "h");
    ASSERT_TRUE(QDir().mkpath(pool() + "/dir"));
    EXPECT_EQ(MixPoolPackets().Count(), 2);
    WipeMixPool();
    EXPECT_TRUE(MixPoolPackets().IsEmpty());
    EXPECT_TRUE(QFileInfo(pool() + "/dir").isDir());
    WipeMixPool(); // an empty pool is no error
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST(MixPacketsText, ChainAndCopies)
{
    struct Case
    {
        const char *header;
        const char *chain;
        int copies;
        bool removed;
    } cases[] = {
        {"Chain: dizum,*,*; copies=3;", "dizum,*,*", 3, true},
        {"Chain: dizum , * ,*", "dizum,*,*", 1, true},
        {"Chain: ", "*,*,*,*", 1, false},
        {"Chain: ;copies=2", "*,*,*,*", 2, true},
        {"Chain: a,b; COPIES=10;", "a,b", 10, true},
        {"Chain: a; copies=x;", "a", 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        StringList lines = Lines({"To: x@example.org", c.header, "", "body"});
        TMsgManager msg(&lines);
        AnsiString chain;
        int copies = 0;
        GetChainAndCopies(msg, chain, copies);
        EXPECT_EQ(chain, c.chain);
        EXPECT_EQ(copies, c.copies);
        EXPECT_EQ(lines.Count(), c.removed ? 3 : 4);
    }
}

TEST(MixPacketsText, PastingTheHeaderBlock)
{
    QTemporaryDir dir;
    qputenv("VNO_DATADIR", dir.path().toLocal8Bit());
    ASSERT_TRUE(InitDataDirectories());

    // The non-paste setting keeps its names in the real header; the sender goes on top.
    ASSERT_TRUE(WriteIniText(SEC_ADVANCED, "nonpasteheaders", "X-Keep:"));
    StringList lines = Lines({"To: a@example.org", "From: Me <me@example.org>", "X-Keep: yes",
                              "Subject: folded", " continued", "Host: h.example", "", "body"});
    ASSERT_TRUE(PasteMixHeaders(lines, false, false));
    EXPECT_EQ(lines, Lines({"From: Me <me@example.org>", "X-Keep: yes", "Host: h.example", "", "##",
                            "To: a@example.org", "Subject: folded \n continued", "", "body"}));
    // A message that already has a block is left alone.
    const StringList pasted = lines;
    EXPECT_FALSE(PasteMixHeaders(lines, false, false));
    EXPECT_EQ(lines, pasted);

    // Without a separator the message gets one; without other fields no block is opened.
    StringList bare = Lines({"From: me@example.org", "Subject: s"});
    ASSERT_TRUE(PasteMixHeaders(bare, false, false));
    EXPECT_EQ(bare, Lines({"From: me@example.org", "", "##", "Subject: s", ""}));
    StringList only = Lines({"From: me@example.org", "", "body"});
    ASSERT_TRUE(PasteMixHeaders(only, false, false));
    EXPECT_EQ(only, Lines({"From: me@example.org", "", "body"}));

    // Pseudo-headers go wherever they stand, a pasted block included.
    StringList pseudo = Lines({"To: a@example.org", "Proxy: tor", "Chain:", "Post:", "", "##", "PgpBtn: 11",
                               "Fcc: outbox", "Attachment: ", "Subject: s", "", "body"});
    RemovePseudoHeaders(pseudo);
    EXPECT_EQ(pseudo, Lines({"To: a@example.org", "", "##", "Subject: s", "", "body"}));

    qunsetenv("VNO_DATADIR");
    ResetDataDirectories();
}

TEST(MixPacketsFeedback, BrokenLinks)
{
    struct Case
    {
        const char *pair;
        const char *chain;
        bool broken;
        const char *first;
        const char *second;
    } cases[] = {
        {"a,b", "x,a,b,y", true, "a", "b"},   {"a,b", "a,b", true, "a", "b"},
        {"a,b", "x,b,a", false, "a", "b"},    {"a,b", "a,x,b", false, "a", "b"},
        {"*,b", "b,x", false, "any remailer", "b"}, {"*,b", "x,b", true, "any remailer", "b"},
        {"*,b", "x,B", true, "any remailer", "b"},  {"a,*", "x,a", false, "a", "any remailer"},
        {"a,*", "a,x", true, "a", "any remailer"},  {"*,*", "a,b", false, "*", "*"},
        {"a,b", "x,A,B", false, "a", "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pair) + " in " + c.chain);
        AnsiString first, second;
        EXPECT_EQ(ChainHasBrokenLink(c.pair, c.chain, first, second), c.broken);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
    }

    // Against the published statistics: the first broken chain of the feedback is reported.
    QTemporaryDir dir;
    qputenv("VNO_DATADIR", dir.path().toLocal8Bit());
    ASSERT_TRUE(InitDataDirectories());
    AnsiString report;
    EXPECT_FALSE(FindBrokenLink(Lines({"a,b"}), report)); // no mlist.txt
    ASSERT_TRUE(QFile::copy(vnotest::fixturesDir() + "/remailer-2014/mlist.txt", dir.filePath("mlist.txt")));
    EXPECT_FALSE(FindBrokenLink(Lines({"dizum,3nails", "slug,kreti"}), report));
    EXPECT_TRUE(FindBrokenLink(Lines({"dizum,austria", "kreti,3nails,dizum", "slug,dizum"}), report));
    EXPECT_EQ(report, "broken chain: 3nails,dizum");
    QFile::remove(dir.filePath("mlist.txt"));
    ASSERT_TRUE(QFile::copy(vnotest::fixturesDir() + "/remailer-2026/mlist.txt", dir.filePath("mlist.txt")));
    EXPECT_FALSE(FindBrokenLink(Lines({"frell,dizum", "senshi,frell"}), report)); // only type I pairs
    qunsetenv("VNO_DATADIR");
    ResetDataDirectories();
}

TEST(MixPacketsFeedback, DuplicateChains)
{
    AnsiString report;
    EXPECT_TRUE(FindDuplicateChains(Lines({"a,b,c", "d,e,f", "a,b,c"}), report));
    EXPECT_EQ(report, "duplicate chains: a,b,c\r\n");
    EXPECT_TRUE(FindDuplicateChains(Lines({"a,b", "x,y", "A,B", "x,y", "a,b"}), report));
    EXPECT_EQ(report, "duplicate chains: a,b\r\nx,y\r\n");
    report = "unchanged";
    EXPECT_FALSE(FindDuplicateChains(Lines({"a,b,c"}), report));
    EXPECT_FALSE(FindDuplicateChains(Lines({"a,b,c", "a,b,d"}), report));
    EXPECT_FALSE(FindDuplicateChains(StringList(), report));
    EXPECT_EQ(report, "unchanged");
}
