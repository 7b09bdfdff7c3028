// Packets made through the library's entry points, peeled hop by hop by the tests' own
// remailer-side decoder.

#include "platform/mixlib/mixlib.h"
#include "remailersim.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace mixtest;

namespace {

std::string ReadAll(const std::string &path) { return mixlib::ReadFileText(path); }

void WriteAll(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::vector<std::string> SplitList(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos)
            end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The test network: 1024-bit a1..a5, 4096-bit b1..b3, 2048-bit c1.
const std::vector<SimRemailer> &Network()
{
    static std::vector<SimRemailer> net = [] {
        std::vector<SimRemailer> n;
        n.push_back(MakeRemailer("a1", 1024, 0, "CNm"));
        n.push_back(MakeRemailer("a2", 1024, 1, "CNm"));
        n.push_back(MakeRemailer("a3", 1024, 2, "C"));
        n.push_back(MakeRemailer("a4", 1024, 3, "MCNm"));
        n.push_back(MakeRemailer("a5", 1024, 4, "Np"));
        n.push_back(MakeRemailer("b1", 4096, 0, "CNm"));
        n.push_back(MakeRemailer("b2", 4096, 1, "CNm"));
        n.push_back(MakeRemailer("b3", 4096, 2, "MC"));
        n.push_back(MakeRemailer("c1", 2048, 0, "CNm"));
        return n;
    }();
    return net;
}

const SimRemailer *ByName(const std::vector<SimRemailer> &net, const std::string &name)
{
    for (const auto &r : net)
        if (r.name == name)
            return &r;
    return nullptr;
}

struct Outcome
{
    int rc = -1;
    std::string feedback;
    std::vector<std::string> chains; // feedback lines
    std::vector<PoolFile> files;
};

struct Delivery
{
    std::vector<HopResult> hops;
    HopResult exit;
};

class MixLibTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mixlib::SetClockForTesting(0);
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path().toStdString() + "/";
        net = Network();
        WriteAll(dir + "mix.cfg", "# mix.cfg - mixmaster configuration file\nNAME       anonymous\n"
                                  "ADDRESS    sender@placeholder.invalid\nSENDMAIL   outfile\n"
                                  "ERRLOG     errlog\nOUTDUMMYP  0\nREMAIL     n\n");
        WriteData();
        ASSERT_EQ(mix_init(dir.c_str()), 0);
    }
    void TearDown() override { mix_exit(); }

    void WriteData(const std::vector<std::pair<std::string, std::string>> &broken = {})
    {
        WriteAll(dir + "pubring.mix", PubringText(net));
        WriteAll(dir + "mlist.txt", MlistText(net, broken));
    }

    void ClearPool()
    {
        QDir pool(QString::fromStdString(dir + "pool"));
        for (const auto &f : pool.entryList(QDir::Files))
            pool.remove(f);
    }

    Outcome Run(int type, const std::string &message, const std::string &chain, int copies = 1)
    {
        ClearPool();
        Outcome o;
        BUFFER *msg = buf_new();
        BUFFER *fb = buf_new();
        msg->sensitive = 1;
        fb->sensitive = 1;
        buf_append(msg, reinterpret_cast<const unsigned char *>(message.data()), static_cast<int>(message.size()));
        o.rc = mix_encrypt(type, msg, chain.c_str(), copies, fb);
        o.feedback = reinterpret_cast<const char *>(fb->data);
        buf_free(msg);
        buf_free(fb);
        if (o.rc != 0)
            return o;
        o.chains = SplitList(o.feedback, '\n');
        EXPECT_EQ(mix_send(), 0);
        QDir pool(QString::fromStdString(dir + "pool"));
        auto names = pool.entryList(QDir::Files, QDir::Name);
        for (const auto &n : names) {
            PoolFile f = ParsePoolFile(ReadAll(dir + "pool/" + n.toStdString()));
            EXPECT_EQ(f.error, "") << n.toStdString();
            o.files.push_back(f);
        }
        return o;
    }

    // Sends a pool file through the network: every hop must be the next name of the chain and
    // name the following remailer's address.
    Delivery Deliver(const PoolFile &file, const std::vector<std::string> &chain)
    {
        Delivery d;
        const SimRemailer *entry = ByName(net, chain.front());
        EXPECT_TRUE(entry);
        if (!entry)
            return d;
        EXPECT_EQ(file.to, entry->address);
        EXPECT_EQ(file.from, "sender@placeholder.invalid");
        Bytes packet = file.packet;
        for (size_t i = 0; i < chain.size(); ++i) {
            HopResult r = PeelHop(net, packet);
            EXPECT_TRUE(r.ok) << "hop " << i << " (" << chain[i] << "): " << r.error;
            if (!r.ok)
                return d;
            EXPECT_EQ(r.remailer, chain[i]);
            EXPECT_GE(r.daysBack, 0);
            EXPECT_LE(r.daysBack, 3);
            d.hops.push_back(r);
            if (i + 1 < chain.size()) {
                EXPECT_EQ(r.type, 0);
                EXPECT_EQ(r.nextAddress, ByName(net, chain[i + 1])->address);
                packet = r.nextPacket;
            } else {
                EXPECT_NE(r.type, 0);
                d.exit = r;
            }
        }
        return d;
    }

    // The route a packet takes, read from the packet itself: each hop names the next address.
    std::vector<std::string> Route(const Bytes &start)
    {
        std::vector<std::string> route;
        Bytes packet = start;
        for (int i = 0; i < 20; ++i) {
            HopResult r = PeelHop(net, packet);
            if (!r.ok)
                break;
            route.push_back(r.remailer);
            if (r.type != 0)
                break;
            packet = r.nextPacket;
        }
        return route;
    }

    // Delivers every packet along its own route, which the feedback must list, and reassembles
    // the message at the exit.
    Delivered DeliverAll(const Outcome &o, size_t expectedPackets)
    {
        Delivered out;
        EXPECT_EQ(o.files.size(), expectedPackets);
        if (o.files.size() != expectedPackets)
            return out;
        std::map<int, Bytes> chunks;
        for (size_t i = 0; i < o.files.size(); ++i) {
            const auto route = Route(o.files[i].packet);
            std::string line;
            for (const auto &n : route)
                line += (line.empty() ? "" : ",") + n;
            EXPECT_NE(std::find(o.chains.begin(), o.chains.end(), line), o.chains.end()) << line;
            Delivery d = Deliver(o.files[i], route);
            if (d.exit.ok)
                chunks[d.exit.chunkNo] = d.exit.body;
        }
        std::vector<Bytes> bodies;
        for (auto &[n, b] : chunks)
            bodies.push_back(b);
        std::string error;
        EXPECT_TRUE(Reassemble(bodies, out, error)) << error;
        return out;
    }

    QTemporaryDir tmp;
    std::string dir;
    std::vector<SimRemailer> net;
};

const std::string kMail = "To: rcpt@example.org\nSubject: Hello\n\nBody text\nsecond line\n";

// A payload field as the protocol lays it out: the text alone, no line end, NUL-padded to 80.
Bytes Field(const std::string &text)
{
    Bytes f = text;
    f.resize(80, '\0');
    return f;
}

} // namespace

TEST_F(MixLibTest, OneHopForEachKeySize)
{
    for (const char *hop : {"a1", "c1", "b1"}) {
        SCOPED_TRACE(hop);
        Outcome o = Run(MSG_MAIL, kMail, hop);
        ASSERT_EQ(o.rc, 0) << o.feedback;
        EXPECT_EQ(o.feedback, std::string(hop) + "\n");
        Delivered d = DeliverAll(o, 1);
        EXPECT_EQ(d.destinations, std::vector<std::string>{"rcpt@example.org"});
        EXPECT_EQ(d.headers, std::vector<std::string>{"Subject: Hello"});
        // Byte for byte what the reference client writes: an exit cannot tell the packets apart.
        EXPECT_EQ(d.destinationFields, std::vector<Bytes>{Field("rcpt@example.org")});
        EXPECT_EQ(d.headerFields, std::vector<Bytes>{Field("Subject: Hello")});
        EXPECT_EQ(d.userData, "Body text\nsecond line\n");
        EXPECT_FALSE(d.compressed);
    }
}

TEST_F(MixLibTest, ChainsOfEachKeySizeAndMixed)
{
    const char *chains[] = {
        "a1,a2,a3,a5",        // protocol version 2 only
        "b1,b2,b3,b1",        // 4096-bit only
        "a1,b1,c1,a2,b2",     // mixed sizes
        "*,*,*,*",            // random
        "a1,a2,a3,a1,a2,a3,a1,a2,a3,a1,a2,a3,a1,a2,a3,a1,a2,a3,a1,a2", // 20 hops of 1024 bits
        "a1,b1,b2,b1,b2,b1,b2,b1,b2,b1",                             // 19 sections
        "b1,b2,b1,b2,b1,b2,b1,b2,b1,a1,a2",                          // 20 sections, large then 1024 then exit
    };
    for (const char *chain : chains) {
        SCOPED_TRACE(chain);
        Outcome o = Run(MSG_MAIL, kMail, chain);
        ASSERT_EQ(o.rc, 0) << o.feedback;
        ASSERT_EQ(o.chains.size(), 1u);
        if (std::string(chain).find('*') == std::string::npos)
            EXPECT_EQ(o.chains[0], chain);
        else
            EXPECT_EQ(SplitList(o.chains[0], ',').size(), 4u);
        Delivered d = DeliverAll(o, 1);
        EXPECT_EQ(d.destinations, std::vector<std::string>{"rcpt@example.org"});
        EXPECT_EQ(d.userData, "Body text\nsecond line\n");
    }
}

TEST_F(MixLibTest, ChainsThatDoNotFitAreRefused)
{
    struct Case
    {
        const char *chain;
        const char *text;
    } cases[] = {
        {"b1,b2,b1,b2,b1,b2,b1,b2,b1,b2,b1",
         "Chain too long: its remailers' keys need 22 header sections, but a packet has only 20.\n"},
        {"a1,a2,a1,a2,a1,a2,a1,a2,a1,a2,a1,a2,a1,a2,a1,a2,a1,a2,a1,a2,a1", "Chain too long: at most 20 remailers.\n"},
        {"a1,b1,b2,b1,b2,b1,b2,b1,b2,b1,a2",
         "This chain cannot be built: a 1024-bit exit right after a large-key remailer needs a spare header "
         "section (use at most 19).\n"},
        {"a1,nosuch", "No valid key for remailer nosuch.\n"},
        {"a1,,a2", "Invalid remailer chain: a1,,a2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chain);
        Outcome o = Run(MSG_MAIL, kMail, c.chain);
        EXPECT_NE(o.rc, 0);
        EXPECT_EQ(o.feedback, c.text);
        EXPECT_EQ(mix_send(), 0);
        EXPECT_TRUE(QDir(QString::fromStdString(dir + "pool")).entryList(QDir::Files).isEmpty());
    }
}

TEST_F(MixLibTest, CopiesShareTheExitPacketId)
{
    Outcome o = Run(MSG_MAIL, kMail, "*,*,a1", 2);
    ASSERT_EQ(o.rc, 0) << o.feedback;
    ASSERT_EQ(o.files.size(), 2u);
    Delivery d1 = Deliver(o.files[0], SplitList(o.chains[0], ','));
    Delivery d2 = Deliver(o.files[1], SplitList(o.chains[1], ','));
    ASSERT_TRUE(d1.exit.ok && d2.exit.ok);
    EXPECT_EQ(d1.exit.remailer, "a1");
    EXPECT_EQ(d1.exit.packetId, d2.exit.packetId);
    EXPECT_EQ(d1.exit.messageId, d2.exit.messageId);
    EXPECT_NE(d1.hops[0].packetId, d2.hops[0].packetId);
    EXPECT_NE(d1.hops[0].packetId, d1.exit.packetId);

    // Without a random hop every copy would take the same route.
    Outcome fixed = Run(MSG_MAIL, kMail, "a2,a1", 2);
    EXPECT_NE(fixed.rc, 0);
    EXPECT_EQ(fixed.feedback, "Several packets need at least one random remailer (*) before the exit.\n");
}

TEST_F(MixLibTest, LongMessagesBecomeSeveralChunks)
{
    // Random text: it compresses, but not below two chunks.
    const Bytes raw = mixlib::RandomBytes(27000);
    const std::string text = mixlib::Base64Encode(raw);
    struct Case
    {
        const char *chain;
        size_t length;
        bool compressed;
        size_t packets;
    } cases[] = {
        {"*,a5", 25000, false, 3}, // a5 takes no compressed messages
        {"*,a1", 36000, true, 3},
        {"*,a5", 10153, false, 2}, // a payload of exactly one chunk's length: an empty chunk follows
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.chain) + " " + std::to_string(c.length));
        const std::string body = text.substr(0, c.length) + "\n";
        Outcome o = Run(MSG_MAIL, "To: rcpt@example.org\n\n" + body, c.chain);
        ASSERT_EQ(o.rc, 0) << o.feedback;
        ASSERT_EQ(o.files.size(), c.packets);
        std::set<std::string> ids;
        for (size_t i = 0; i < c.packets; ++i) {
            Delivery d = Deliver(o.files[i], Route(o.files[i].packet));
            ASSERT_TRUE(d.exit.ok);
            EXPECT_EQ(d.exit.type, 2);
            EXPECT_EQ(d.exit.chunkNo, static_cast<int>(i + 1));
            EXPECT_EQ(d.exit.chunkCount, static_cast<int>(c.packets));
            EXPECT_EQ(d.exit.remailer, SplitList(c.chain, ',').back());
            ids.insert(d.exit.messageId);
        }
        EXPECT_EQ(ids.size(), 1u);
        Delivered d = DeliverAll(o, c.packets);
        EXPECT_EQ(d.compressed, c.compressed);
        EXPECT_EQ(d.userData, body);
        EXPECT_EQ(d.destinations, std::vector<std::string>{"rcpt@example.org"});
    }
}

TEST_F(MixLibTest, NamedHopsInAnyCase)
{
    // The program accepts chain names without regard to case; the packet must then be made for
    // the keyring's remailer, and the random hop must still keep its distance from it.
    for (int i = 0; i < 30; ++i) {
        Outcome o = Run(MSG_MAIL, kMail, "A1,*,C1");
        ASSERT_EQ(o.rc, 0) << o.feedback;
        ASSERT_EQ(o.chains.size(), 1u);
        const auto names = SplitList(o.chains[0], ',');
        ASSERT_EQ(names.size(), 3u);
        EXPECT_EQ(names[0], "a1");
        EXPECT_EQ(names[2], "c1");
        EXPECT_NE(names[1], "a1");
        EXPECT_NE(names[1], "c1");
        if (i == 0) {
            Delivered d = DeliverAll(o, 1);
            EXPECT_EQ(d.userData, "Body text\nsecond line\n");
        }
    }
}

TEST_F(MixLibTest, FeedbackListsEachCopysRoutesOnce)
{
    // Only a1 may stand before the exit a5: every chunk of a copy takes the same route. The
    // program re-encrypts when a feedback line repeats, so chunks of one copy must not repeat
    // it (the message could never be sent); two copies on one route must.
    WriteAll(dir + "starex.txt", "a2\na3\na4\nb1\nb2\nb3\nc1\n");
    const std::string body = mixlib::Base64Encode(mixlib::RandomBytes(20000)) + "\n";
    Outcome o = Run(MSG_MAIL, "To: rcpt@example.org\n\n" + body, "*,a5");
    ASSERT_EQ(o.rc, 0) << o.feedback;
    EXPECT_EQ(o.feedback, "a1,a5\n");
    Delivered d = DeliverAll(o, 3);
    EXPECT_EQ(d.userData, body);

    Outcome two = Run(MSG_MAIL, "To: rcpt@example.org\n\n" + body, "*,a5", 2);
    ASSERT_EQ(two.rc, 0) << two.feedback;
    EXPECT_EQ(two.feedback, "a1,a5\na1,a5\n");
    EXPECT_EQ(two.files.size(), 6u);
    // By name the pool lists them as they were made: chunk by chunk, the copies of a chunk
    // together (the sending session counts a chunk as sent when one of its copies went out).
    for (size_t i = 0; i < two.files.size(); ++i)
        EXPECT_EQ(Deliver(two.files[i], { "a1", "a5" }).exit.chunkNo, int(i / 2) + 1) << i;
}

TEST_F(MixLibTest, FailedSendLeavesNoPacketBehind)
{
    // Pool files are named out.<time>.<pid>_<n>.txt (n zero-padded): with the clock pinned, a directory in the
    // place of the second packet's name makes that one write fail.
    mixlib::SetClockForTesting(std::time(nullptr));
    Outcome probe = Run(MSG_MAIL, kMail, "a1");
    ASSERT_EQ(probe.rc, 0);
    const QStringList first = QDir(QString::fromStdString(dir + "pool")).entryList(QDir::Files);
    ASSERT_EQ(first.size(), 1);
    const std::string name = first[0].toStdString();
    const size_t us = name.rfind('_');
    ASSERT_NE(us, std::string::npos);
    const int n = std::stoi(name.substr(us + 1));
    char next[16];
    std::snprintf(next, sizeof next, "%08d", n + 2);
    const std::string blocker = name.substr(0, us + 1) + next + ".txt";
    ClearPool();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir + "pool/" + blocker)));

    const std::string body = mixlib::Base64Encode(mixlib::RandomBytes(20000)) + "\n";
    BUFFER *msg = buf_new();
    BUFFER *fb = buf_new();
    const std::string text = "To: rcpt@example.org\n\n" + body;
    buf_append(msg, reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    ASSERT_EQ(mix_encrypt(MSG_MAIL, msg, "*,a5", 1, fb), 0) << reinterpret_cast<char *>(fb->data);
    buf_free(msg);
    buf_free(fb);
    // Three packets; the second cannot be written: none may stay, a part of a message is lost mail.
    EXPECT_EQ(mix_send(), -1);
    EXPECT_TRUE(QDir(QString::fromStdString(dir + "pool")).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(QDir(QString::fromStdString(dir)).entryList({".out*"}, QDir::Files | QDir::Hidden).isEmpty());
    QDir(QString::fromStdString(dir + "pool/" + blocker)).removeRecursively();
    mixlib::SetClockForTesting(0);
}

TEST_F(MixLibTest, UsenetPostNeedsAPostingExit)
{
    const std::string post = "Newsgroups: alt.test,alt.anonymous\nTo: cc@example.org\nSubject: Test\n\nposted\n";
    for (int i = 0; i < 25; ++i) {
        Outcome o = Run(MSG_POST, post, "*");
        ASSERT_EQ(o.rc, 0) << o.feedback;
        const SimRemailer *exit = ByName(net, o.chains.at(0));
        ASSERT_TRUE(exit);
        EXPECT_NE(exit->flags.find('N'), std::string::npos) << exit->name;
        EXPECT_EQ(exit->flags.find('M'), std::string::npos) << exit->name;
    }
    Outcome o = Run(MSG_POST, post, "a3,*,a2");
    ASSERT_EQ(o.rc, 0) << o.feedback;
    Delivered d = DeliverAll(o, 1);
    EXPECT_EQ(d.destinations, (std::vector<std::string>{"post: alt.test,alt.anonymous", "cc@example.org"}));
    EXPECT_EQ(d.headers, std::vector<std::string>{"Subject: Test"});
    EXPECT_EQ(d.destinationFields, (std::vector<Bytes>{Field("post: alt.test,alt.anonymous"), Field("cc@example.org")}));
    EXPECT_EQ(d.headerFields, std::vector<Bytes>{Field("Subject: Test")});
    EXPECT_EQ(d.userData, "posted\n");

    Outcome none = Run(MSG_POST, "Subject: Test\n\nposted\n", "a1");
    EXPECT_NE(none.rc, 0);
    EXPECT_EQ(none.feedback, "A Usenet post needs a Newsgroups: header.\n");
}

TEST_F(MixLibTest, LongRecipientListsAreSplitNeverCut)
{
    // A destination field holds 80 bytes: a longer list goes into several fields, split between
    // addresses (a comma inside quotes or a comment is part of the name).
    const std::string a = "\"Doe, John (sales)\" <john.doe.from.the.sales.department@example.org>";
    const std::string b = "second.recipient.with.a.long.mailbox.name@mail.example.net";
    const std::string c = "third@example.com (Third, the one)";
    Outcome o = Run(MSG_MAIL, "To: " + a + ", " + b + ",\n  " + c + "\nSubject: s\n\nbody\n", "a1");
    ASSERT_EQ(o.rc, 0) << o.feedback;
    Delivered d = DeliverAll(o, 1);
    EXPECT_EQ(d.destinations, (std::vector<std::string>{a, b, c}));

    const std::string shortList = "x@example.org, y@example.org";
    o = Run(MSG_MAIL, "To: " + shortList + "\n\nbody\n", "a1");
    ASSERT_EQ(o.rc, 0) << o.feedback;
    EXPECT_EQ(DeliverAll(o, 1).destinations, std::vector<std::string>{shortList});

    const std::string huge = std::string(75, 'm') + "@example.org";
    o = Run(MSG_MAIL, "To: " + huge + "\n\nbody\n", "a1");
    EXPECT_NE(o.rc, 0);
    EXPECT_EQ(o.feedback, "An address is too long for a remailer message (at most 80 characters): " + huge + "\n");

    // Newsgroups: a cut group name would post elsewhere. Blanks are dropped when that makes it fit.
    o = Run(MSG_POST, "Newsgroups: alt.anonymous.messages,   alt.privacy.anon-server,   alt.test.abcdefghijkl\n\nx\n",
            "a1");
    ASSERT_EQ(o.rc, 0) << o.feedback;
    EXPECT_EQ(DeliverAll(o, 1).destinations,
              std::vector<std::string>{"post: alt.anonymous.messages,alt.privacy.anon-server,alt.test.abcdefghijkl"});
    o = Run(MSG_POST, "Newsgroups: alt.anonymous.messages,alt.privacy.anon-server,alt.test,alt.test.test.test\n\nx\n",
            "a1");
    EXPECT_NE(o.rc, 0);
    EXPECT_EQ(o.feedback, "The Newsgroups: line is too long for a remailer message (at most 73 characters).\n");
}

TEST_F(MixLibTest, DestinationsAreTheListTheChecksRead)
{
    // The packets carry the entries the one reader of address lists gives: a ";" separates as a
    // "," does, a group gives its members, and an entry that is no address never reaches the
    // exit's mail server (which would take it for a user of its own machine).
    const struct
    {
        const char *to;
        std::vector<std::string> destinations;
        const char *feedback;
    } cases[] = {
        {"a1@example.org; a2@example.org", {"a1@example.org, a2@example.org"}, nullptr},
        {"r1@example.org; r2@example.org; r3@example.org; r4@example.org; r5@example.org",
         {"r1@example.org, r2@example.org, r3@example.org, r4@example.org, r5@example.org"}, nullptr},
        {"\"Smith, John\" <j1@example.org>; r2@example.org,r3@example.org; r4@example.org;r5@example.org",
         {"\"Smith, John\" <j1@example.org>, r2@example.org, r3@example.org, r4@example.org", "r5@example.org"},
         nullptr},
        {"team: m1@example.org, m2@example.org; other@example.org",
         {"m1@example.org, m2@example.org, other@example.org"}, nullptr},
        {"\"bob@home\" <bob@r.example>", {"\"bob@home\" <bob@r.example>"}, nullptr},
        {"not-an-address", {}, "'not-an-address' isn't an e-mail address.\n"},
        {"ok@example.org, <>", {}, "'<>' isn't an e-mail address.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        Outcome o = Run(MSG_MAIL, std::string("To: ") + c.to + "\nCc: cc@example.org\n\nbody\n", "a1");
        if (c.feedback) {
            EXPECT_NE(o.rc, 0);
            EXPECT_EQ(o.feedback, c.feedback);
            continue;
        }
        ASSERT_EQ(o.rc, 0) << o.feedback;
        Delivered d = DeliverAll(o, 1);
        EXPECT_EQ(d.destinations, c.destinations);
        EXPECT_EQ(d.headers, std::vector<std::string>{"Cc: cc@example.org"});
    }
}

TEST_F(MixLibTest, HeaderFieldsAreEncodedAndFolded)
{
    const std::string longValue =
        "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen";
    const std::string message = "To: rcpt@example.org\r\nSubject: Gr\xfc\xdf" "e aus K\xf6ln und Bonn\r\n"
                                "Chain: a1\r\nX-Long: " + longValue + "\r\nX-Token: " + std::string(100, 'a') +
                                "\r\n\r\nline one\r\nline two\r\n";
    Outcome o = Run(MSG_MAIL, message, "a1");
    ASSERT_EQ(o.rc, 0) << o.feedback;
    Delivered d = DeliverAll(o, 1);
    ASSERT_EQ(d.headers.size(), 3u);
    EXPECT_EQ(d.headers[0], "Subject: =?iso-8859-1?Q?Gr=FC=DFe?= aus =?iso-8859-1?Q?K=F6ln?= und Bonn");
    // No field holds a line end: each is the line alone, NUL-padded.
    for (size_t i = 0; i < d.headerFields.size(); ++i)
        EXPECT_EQ(d.headerFields[i], Field(d.headers[i])) << i;
    // Folded at a blank (where the reference client would cut the field short): unfolding gives
    // the original field back.
    EXPECT_LE(d.headers[1].size(), 80u);
    EXPECT_EQ(d.headers[2][0], ' ');
    std::string unfolded = d.headers[1] + d.headers[2];
    EXPECT_EQ(unfolded, "X-Long: " + longValue);
    // Without a blank to fold at, the field is neither cut nor given a TAB inside its word: it
    // travels whole in the pasted block on top of the text, whose lines the exit adds.
    EXPECT_EQ(d.userData, "##\nX-Token: " + std::string(100, 'a') + "\n\nline one\nline two\n");
    // A pasted block the message has already gets the field too.
    o = Run(MSG_MAIL, "To: rcpt@example.org\nX-Token: " + std::string(90, 'b') + "\n\n##\nSubject: s\n\ntext\n", "a1");
    ASSERT_EQ(o.rc, 0) << o.feedback;
    d = DeliverAll(o, 1);
    EXPECT_TRUE(d.headers.empty());
    EXPECT_EQ(d.userData, "##\nX-Token: " + std::string(90, 'b') + "\nSubject: s\n\ntext\n");
}

TEST_F(MixLibTest, Cp1252TextIsLabelledWindows1252)
{
    // 0x80-0x9F are the euro sign, dashes and quotes in cp1252, control characters in
    // ISO-8859-1: a field that holds them is labelled windows-1252; Latin-1 text keeps its label.
    struct Case
    {
        std::string field, header;
    } cases[] = {
        {"Subject: Price \x80 5 \x96 fair", "Subject: Price =?windows-1252?Q?=80?= 5 =?windows-1252?Q?=96?= fair"},
        {"Subject: \x93quoted\x94 caf\xe9", "Subject: =?windows-1252?Q?=93quoted=94_caf=E9?="},
        {"X-Note: caf\xe9", "X-Note: =?iso-8859-1?Q?caf=E9?="},
        {"X-Plain: cafe", "X-Plain: cafe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        Outcome o = Run(MSG_MAIL, "To: rcpt@example.org\n" + c.field + "\n\nbody\n", "a1");
        ASSERT_EQ(o.rc, 0) << o.feedback;
        Delivered d = DeliverAll(o, 1);
        EXPECT_EQ(d.headers, std::vector<std::string>{c.header});
    }
    // A long run still gives encoded words of at most 75 characters under the longer label.
    Outcome o = Run(MSG_MAIL, "To: rcpt@example.org\nSubject: " + std::string(60, '\x85') + "\n\nbody\n", "a1");
    ASSERT_EQ(o.rc, 0) << o.feedback;
    Delivered d = DeliverAll(o, 1);
    ASSERT_GE(d.headers.size(), 2u);
    for (const auto &h : d.headers)
        for (size_t at = h.find("=?"); at != std::string::npos; at = h.find("=?", at + 2)) {
            EXPECT_EQ(h.compare(at, 17, "=?windows-1252?Q?"), 0) << h;
            const size_t end = h.find("?=", at + 17);
            ASSERT_NE(end, std::string::npos) << h;
            EXPECT_LE(end + 2 - at, 75u) << h;
        }
}

namespace {
// What a mail reader shows: the field unfolded, its encoded words decoded, the blanks between
// two encoded words dropped.
std::string DecodeField(const std::vector<std::string> &lines)
{
    std::string line;
    for (const auto &l : lines)
        line += l.substr(0, l.size() - (!l.empty() && l.back() == '\n'));
    const std::string intro = "=?iso-8859-1?Q?";
    std::string out, blanks;
    bool lastEncoded = false;
    for (size_t i = 0; i < line.size();) {
        if (line.compare(i, intro.size(), intro) == 0) {
            const size_t end = line.find("?=", i + intro.size());
            if (end == std::string::npos)
                return "unterminated encoded word";
            if (!lastEncoded)
                out += blanks;
            blanks.clear();
            for (size_t k = i + intro.size(); k < end; ++k) {
                if (line[k] == '_')
                    out += ' ';
                else if (line[k] == '=' && k + 2 < end) {
                    out += static_cast<char>(std::stoi(line.substr(k + 1, 2), nullptr, 16));
                    k += 2;
                } else
                    out += line[k];
            }
            lastEncoded = true;
            i = end + 2;
        } else if (line[i] == ' ' || line[i] == '\t') {
            blanks += line[i++];
        } else {
            out += blanks;
            blanks.clear();
            out += line[i++];
            lastEncoded = false;
        }
    }
    return out + blanks;
}
} // namespace

TEST_F(MixLibTest, LongEncodedSubjectsStayReadable)
{
    // Every word needs encoding: one run far longer than an encoded word may be. It must become
    // several encoded words that fold between them, not a cut in the middle of one.
    const std::string subject = "\xdc" "berm\xe4\xdfige Gr\xf6\xdf" "en\xe4nderung f\xfcr \xc4nderungsantr\xe4ge und "
                                "\xdc" "bersetzungsvorschl\xe4ge der Arbeitsgruppe S\xfc" "d";
    Outcome o = Run(MSG_MAIL, "To: rcpt@example.org\nSubject: " + subject + "\n\nbody\n", "a1");
    ASSERT_EQ(o.rc, 0) << o.feedback;
    Delivered d = DeliverAll(o, 1);
    ASSERT_GE(d.headers.size(), 2u);
    for (const auto &h : d.headers) {
        EXPECT_LE(h.size(), 80u);
        EXPECT_EQ(h.find('\n'), std::string::npos);
        for (size_t at = h.find("=?"); at != std::string::npos; at = h.find("=?", at + 2)) {
            const size_t end = h.find("?=", at + 15);
            ASSERT_NE(end, std::string::npos) << h;
            EXPECT_LE(end + 2 - at, 75u) << h;
        }
    }
    EXPECT_EQ(DecodeField(d.headers), "Subject: " + subject);
}

TEST_F(MixLibTest, ExpiredAndFutureKeysAreNotUsed)
{
    const long today = mixlib::DayNumber(mixlib::Now());
    SimRemailer old = MakeRemailer("old", 1024, 0, "CNm");
    old.created = today - 400;
    old.expires = today;
    SimRemailer fresh = MakeRemailer("fresh", 1024, 1, "CNm");
    fresh.created = today + 1;
    fresh.expires = today + 400;
    net = {old, fresh, MakeRemailer("a3", 1024, 2, "CNm"), MakeRemailer("a4", 1024, 3, "CNm"),
           MakeRemailer("a5", 1024, 4, "CNm")};
    WriteData();
    for (const char *name : {"old", "fresh"}) {
        Outcome o = Run(MSG_MAIL, kMail, name);
        EXPECT_NE(o.rc, 0);
        EXPECT_EQ(o.feedback, "No valid key for remailer " + std::string(name) + ".\n");
    }
    for (int i = 0; i < 10; ++i) {
        Outcome o = Run(MSG_MAIL, kMail, "*,*");
        ASSERT_EQ(o.rc, 0) << o.feedback;
        EXPECT_EQ(o.chains[0].find("old"), std::string::npos);
        EXPECT_EQ(o.chains[0].find("fresh"), std::string::npos);
    }
}

// The decoder is only worth its passes if it refuses what a remailer refuses.
TEST_F(MixLibTest, DecoderRefusesTamperedPackets)
{
    struct Case
    {
        const char *chain;
        size_t at;
        const char *error; // empty: the hop still passes
    } cases[] = {
        {"b1,a1", 15000, "digest of the body"},
        {"b1,a1", 600, "digest of the encrypted header part"},
        {"b1,a1", 1500, "wrong digest on later header"},
        {"b1,a1", 3000, ""},
        {"a1,b1", 160, "MD5 digest"},
        {"a1,b1", 20, "RSA part"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.chain) + " @" + std::to_string(c.at));
        Outcome o = Run(MSG_MAIL, kMail, c.chain);
        ASSERT_EQ(o.files.size(), 1u);
        Bytes packet = o.files[0].packet;
        ASSERT_TRUE(PeelHop(net, packet).ok);
        packet[c.at] = static_cast<char>(packet[c.at] ^ 0x40);
        HopResult r = PeelHop(net, packet);
        EXPECT_EQ(r.error, c.error);
    }
    // Timestamps lie in the past: a remailer whose clock is four days behind sees the future.
    Outcome o = Run(MSG_MAIL, kMail, "a1");
    ASSERT_EQ(o.files.size(), 1u);
    mixlib::SetClockForTesting(mixlib::Now() - 4 * 86400);
    EXPECT_EQ(PeelHop(net, o.files[0].packet).error, "timestamp out of range");
    mixlib::SetClockForTesting(0);
}

TEST_F(MixLibTest, FromLineWithoutConfiguredAddress)
{
    // Without ADDRESS the From: line carries a placeholder, never the login or host name.
    mix_exit();
    WriteAll(dir + "mix.cfg", "# mix.cfg - mixmaster configuration file\nNAME       anonymous\n");
    ASSERT_EQ(mix_init(dir.c_str()), 0);
    Outcome o = Run(MSG_MAIL, kMail, "a1");
    ASSERT_EQ(o.rc, 0) << o.feedback;
    ASSERT_EQ(o.files.size(), 1u);
    EXPECT_EQ(o.files[0].from, "nobody@nowhere.invalid");
}

TEST(MixLibEntryPoints, VersionBuffersAndRandomNumbers)
{
    // Compared numerically by the program: 3.1 or later.
    const std::string v = mix_version();
    EXPECT_GE(std::stod(v), 3.1);

    BUFFER *b = buf_new();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->length, 0);
    EXPECT_STREQ(reinterpret_cast<char *>(b->data), "");
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string part = "part " + std::to_string(i) + ";";
        buf_append(b, reinterpret_cast<const unsigned char *>(part.data()), static_cast<int>(part.size()));
        expected += part;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b->data)), expected);
    EXPECT_EQ(b->length, static_cast<int>(expected.size()));
    buf_append(b, nullptr, 0);
    buf_append(b, reinterpret_cast<const unsigned char *>("x"), -5);
    EXPECT_EQ(b->length, static_cast<int>(expected.size()));
    // The program sets the byte after four 32-bit fields; it is the sensitive flag.
    auto *raw = reinterpret_cast<unsigned char *>(b);
    raw[sizeof(void *) + 16] = 1;
    EXPECT_EQ(b->sensitive, 1);
    buf_free(b);
    buf_free(nullptr);

    std::vector<int> seen(7, 0);
    for (int i = 0; i < 2000; ++i) {
        const int n = rnd_number(7);
        ASSERT_GE(n, 0);
        ASSERT_LT(n, 7);
        ++seen[n];
    }
    for (int c : seen)
        EXPECT_GT(c, 150);
    EXPECT_EQ(rnd_number(1), 0);
    EXPECT_EQ(rnd_number(0), 0);

    unsigned char a[32] = {}, z[32] = {};
    EXPECT_EQ(rnd_bytes(a, 32), 0);
    EXPECT_NE(std::memcmp(a, z, 32), 0);
    EXPECT_EQ(rnd_bytes(nullptr, 4), -1);
}

namespace {
std::vector<std::string> g_released;
void RecordRelease(const unsigned char *data, size_t size)
{
    g_released.emplace_back(reinterpret_cast<const char *>(data), size);
}
} // namespace

TEST(MixLibEntryPoints, SensitiveBuffersAreWipedWhenReleased)
{
    mixlib::SetBufferReleaseSeam(RecordRelease);
    const std::string secret = "passphrase=correct horse battery staple;";
    for (int sensitive : {1, 0}) {
        g_released.clear();
        BUFFER *b = buf_new();
        b->sensitive = static_cast<unsigned char>(sensitive);
        for (int i = 0; i < 10; ++i) // grows several times: each old block is released
            buf_append(b, reinterpret_cast<const unsigned char *>(secret.data()), static_cast<int>(secret.size()));
        buf_free(b);
        ASSERT_GE(g_released.size(), 3u);
        bool anySecret = false;
        for (const auto &block : g_released) {
            if (sensitive) {
                EXPECT_EQ(block.find_first_not_of('\0'), std::string::npos);
            }
            anySecret = anySecret || block.find("passphrase") != std::string::npos;
        }
        EXPECT_EQ(anySecret, sensitive == 0);
    }
    mixlib::SetBufferReleaseSeam(nullptr);
}

TEST(MixLibEntryPoints, InitPoolAndEntropyFile)
{
    QTemporaryDir tmp;
    const std::string dir = tmp.path().toStdString(); // without a trailing slash
    ASSERT_EQ(mix_init(dir.c_str()), 0);
    EXPECT_TRUE(QDir(QString::fromStdString(dir + "/pool")).exists());
    // A pool nobody filled is not saved: the entropy dialog must run again next time.
    mix_exit();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir + "/mixrand.bin")));

    ASSERT_EQ(mix_init(dir.c_str()), 0);
    int percent = 0;
    for (uint32_t i = 0; i < 1000 && percent < 100; ++i) {
        const int p = rnd_mouse(0x200, 0, (i * 7) | ((i * 3) << 16));
        EXPECT_GE(p, percent);
        percent = p;
    }
    EXPECT_EQ(percent, 100);
    // Kept the moment the pool is full: a first start that never exits cleanly keeps it.
    const std::string first = mixlib::ReadFileText(dir + "/mixrand.bin");
    EXPECT_GE(first.size(), 32u);
    EXPECT_FALSE(::access((dir + "/mixrand.bin.tmp").c_str(), F_OK) == 0);
    mix_exit();
    const std::string seed = mixlib::ReadFileText(dir + "/mixrand.bin");
    EXPECT_NE(seed, first);
    EXPECT_GE(seed.size(), 32u);

    // Known to be seeded now: the pool counts as full and is saved again.
    ASSERT_EQ(mix_init(dir.c_str()), 0);
    EXPECT_EQ(rnd_mouse(0x200, 0, 5), 100);
    mix_exit();
    EXPECT_NE(mixlib::ReadFileText(dir + "/mixrand.bin"), seed);

    // A link planted under the temporary name is never written through.
    const std::string other = dir + "/letter.txt";
    { std::ofstream(other) << "the user's own letter"; }
    ASSERT_EQ(::symlink(other.c_str(), (dir + "/mixrand.bin.tmp").c_str()), 0);
    ASSERT_EQ(mix_init(dir.c_str()), 0);
    mix_exit();
    EXPECT_EQ(mixlib::ReadFileText(other), "the user's own letter");
    struct stat st;
    ASSERT_EQ(::lstat((dir + "/mixrand.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GE(mixlib::ReadFileText(dir + "/mixrand.bin").size(), 32u);

    EXPECT_EQ(mix_init("/nonexistent/dir/for/mixlib"), -1);
    EXPECT_EQ(mix_init(""), -1);
}

// Packets for the real network of 2026: no secret keys exist, so only their outer shape and the
// first hop's section can be checked.
TEST(MixLibRealNetwork, PacketsForTheRemailersOf2026)
{
    mixlib::SetClockForTesting(static_cast<std::time_t>(*mixlib::ParseDate("2026-02-05")) * 86400 + 43200);
    QTemporaryDir tmp;
    const std::string dir = tmp.path().toStdString() + "/";
    const std::string src = vnotest::fixturesDir().toStdString() + "/remailer-2026/";
    for (const char *f : {"pubring.mix", "mlist.txt"})
        WriteAll(dir + f, ReadAll(src + f));
    WriteAll(dir + "starex.txt", "iria\n");
    ASSERT_EQ(mix_init(dir.c_str()), 0);
    const mixlib::Directory real = mixlib::LoadDirectory(dir);
    for (const char *chain : {"frannie,dizum,yeahno,frell", "*,*,*,*", "dizum,*", "*,*,frell2"}) {
        SCOPED_TRACE(chain);
        QDir pool(QString::fromStdString(dir + "pool"));
        for (const auto &f : pool.entryList(QDir::Files))
            pool.remove(f);
        BUFFER *msg = buf_new();
        BUFFER *fb = buf_new();
        buf_append(msg, reinterpret_cast<const unsigned char *>(kMail.data()), static_cast<int>(kMail.size()));
        ASSERT_EQ(mix_encrypt(MSG_MAIL, msg, chain, 1, fb), 0) << reinterpret_cast<char *>(fb->data);
        const std::string used = reinterpret_cast<char *>(fb->data);
        buf_free(msg);
        buf_free(fb);
        ASSERT_EQ(mix_send(), 0);
        const auto files = pool.entryList(QDir::Files);
        ASSERT_EQ(files.size(), 1);
        PoolFile f = ParsePoolFile(ReadAll(dir + "pool/" + files[0].toStdString()));
        ASSERT_EQ(f.error, "");
        const auto names = SplitList(used.substr(0, used.size() - 1), ',');
        ASSERT_EQ(names.size(), SplitList(chain, ',').size());
        EXPECT_EQ(std::count(names.begin(), names.end(), "iria"), 0); // barred in starex.txt
        const mixlib::KeyInfo *entry = real.Find(names.front());
        ASSERT_TRUE(entry);
        EXPECT_EQ(f.to, entry->address);
        EXPECT_EQ(f.from, "nobody@nowhere.invalid");
        std::string id;
        for (unsigned char c : f.packet.substr(0, 16)) {
            static const char hex[] = "0123456789abcdef";
            id += hex[c >> 4];
            id += hex[c & 15];
        }
        EXPECT_EQ(id, entry->keyid);
        EXPECT_EQ(static_cast<unsigned char>(f.packet[16]), entry->large() ? 7 : 128);
    }
    mix_exit();
    mixlib::SetClockForTesting(0);
}
