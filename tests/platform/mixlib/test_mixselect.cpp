// The keyring and statistics readers and the random choice of remailers, over the real data of
// the remailer network (2012-2014 and 2024-2026) with the clock set to when it was published.

#include "platform/mixlib/mixinternal.h"

#include "remailersim.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace mixlib;

namespace {

std::time_t At(const char *date) // "YYYY-MM-DD", noon UTC
{
    return static_cast<std::time_t>(*ParseDate(date)) * 86400 + 12 * 3600;
}

Directory Load(const char *set, const char *date)
{
    SetClockForTesting(At(date));
    return LoadDirectory(vnotest::fixturesDir().toStdString() + "/" + set + "/");
}

// The kept directory, which every file here can be read for.
std::shared_ptr<const Directory> Kept(const std::string &dir)
{
    std::string error;
    auto d = CachedDirectory(dir, error);
    EXPECT_TRUE(d) << error;
    return d;
}

std::vector<std::string> Split(const std::string &chain)
{
    std::vector<std::string> out;
    std::string error;
    EXPECT_TRUE(SplitChain(chain, out, error)) << error;
    return out;
}

std::string Lower(std::string s)
{
    for (auto &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Checks one finished chain against every rule for the positions that were "*".
void CheckChain(const Directory &dir, const std::vector<std::string> &pattern, const std::vector<std::string> &chain,
                bool post)
{
    ASSERT_EQ(chain.size(), pattern.size());
    for (size_t i = 0; i < chain.size(); ++i) {
        const bool isExit = i + 1 == chain.size();
        const KeyInfo *k = dir.Find(chain[i]);
        ASSERT_TRUE(k) << chain[i];
        if (pattern[i] != "*") {
            EXPECT_EQ(chain[i], pattern[i]);
            continue;
        }
        const Stats *s = dir.FindStats(chain[i]);
        ASSERT_TRUE(s) << chain[i] << " has no statistics";
        EXPECT_FALSE(dir.starex.count(Lower(chain[i]))) << chain[i];
        EXPECT_GE(s->reliability, isExit ? dir.params.relFinal : dir.params.minRel) << chain[i];
        EXPECT_GE(s->latency, dir.params.minLat) << chain[i];
        EXPECT_LE(s->latency, dir.params.maxLat) << chain[i];
        if (isExit) {
            EXPECT_FALSE(k->middleman()) << chain[i] << " is a middleman";
            if (post) {
                EXPECT_TRUE(k->posts()) << chain[i];
            }
        }
        for (size_t j = 0; j < chain.size(); ++j)
            if (j != i && (j + dir.params.distance >= i && j <= i + dir.params.distance)) {
                EXPECT_NE(chain[j], chain[i]) << "positions " << i << " and " << j;
            }
        for (const auto &[a, b] : dir.mlist.broken) {
            if (i + 1 < chain.size()) {
                EXPECT_FALSE(a == chain[i] && (b == chain[i + 1] || b == "*")) << a << " " << b;
            }
            if (i > 0) {
                EXPECT_FALSE(b == chain[i] && (a == chain[i - 1] || a == "*")) << a << " " << b;
            }
        }
    }
}

std::vector<std::vector<std::string>> RunMany(const Directory &dir, const std::string &pattern, bool post, int times)
{
    std::vector<std::vector<std::string>> out;
    const auto pat = Split(pattern);
    for (int i = 0; i < times; ++i) {
        auto chain = pat;
        std::string error;
        EXPECT_TRUE(FillChain(dir, chain, post, error)) << error;
        CheckChain(dir, pat, chain, post);
        out.push_back(chain);
    }
    return out;
}

bool Used(const std::vector<std::vector<std::string>> &chains, const std::string &name, bool asExit)
{
    return std::any_of(chains.begin(), chains.end(), [&](const std::vector<std::string> &c) {
        return asExit ? c.back() == name : std::find(c.begin(), c.end() - 1, name) != c.end() - 1;
    });
}

class MixSelectTest : public ::testing::Test
{
protected:
    void TearDown() override { SetClockForTesting(0); }
};

} // namespace

TEST_F(MixSelectTest, ReadsTheRealKeyrings)
{
    Directory d26 = Load("remailer-2026", "2026-02-05");
    std::vector<std::string> names;
    for (const auto &k : d26.keys)
        names.push_back(k.name);
    EXPECT_EQ(names, (std::vector<std::string>{"dizum", "frannie", "frell", "frell2", "iria", "middleman", "paranoia",
                                               "yeahno"}));
    EXPECT_EQ(d26.Find("frannie")->key.bits, 4096);
    EXPECT_TRUE(d26.Find("frannie")->large());
    EXPECT_TRUE(d26.Find("frannie")->middleman());
    EXPECT_EQ(d26.Find("dizum")->key.bits, 1024);
    EXPECT_FALSE(d26.Find("dizum")->large());
    EXPECT_EQ(d26.Find("frell")->address, "godot@remailer.frell.eu.org");
    EXPECT_EQ(d26.mlist.stats.size(), 8u);
    EXPECT_EQ(d26.FindStats("paranoia")->latency, 3600 + 8 * 60);
    EXPECT_EQ(d26.FindStats("paranoia")->reliability, 8503);
    EXPECT_EQ(d26.FindStats("iria")->latency, 16 * 60 + 30);
    EXPECT_TRUE(d26.mlist.broken.empty()); // the type-I pairs are not ours

    // Months later the dated keys expire one by one; middleman's first, in March.
    Directory spring = Load("remailer-2026", "2026-03-01");
    EXPECT_EQ(spring.Find("middleman"), nullptr);
    EXPECT_NE(spring.Find("yeahno"), nullptr);
    Directory late = Load("remailer-2026", "2026-12-14");
    names.clear();
    for (const auto &k : late.keys)
        names.push_back(k.name);
    EXPECT_EQ(names, std::vector<std::string>{"dizum"});

    Directory d14 = Load("remailer-2014", "2012-12-01");
    EXPECT_EQ(d14.keys.size(), 27u);
    EXPECT_EQ(d14.mlist.stats.size(), 27u);
    EXPECT_EQ(d14.mlist.broken.size(), 29u);
    EXPECT_EQ(d14.mlist.broken.front(), (std::pair<std::string, std::string>("3nails", "bunker")));
    EXPECT_EQ(d14.FindStats("slow")->latency, 16 * 3600 + 49 * 60 + 59);
    EXPECT_EQ(d14.FindStats("bunker")->reliability, 708);
    // A key that is not valid yet is not read.
    Directory early = Load("remailer-2014", "2012-11-05");
    EXPECT_EQ(early.Find("raspberry"), nullptr);
    EXPECT_NE(early.Find("pobox"), nullptr);
}

// The key file and statistics are kept between packets while their files stay as they were;
// a file that changes (also one rewritten with the same size), comes or goes, another
// directory and another day each make them read again.
TEST_F(MixSelectTest, KeptDirectoryIsReadAgainWhenAFileChanges)
{
    SetClockForTesting(At("2026-02-05"));
    char tmpl[] = "/tmp/mixselect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    const std::string fixtures = vnotest::fixturesDir().toStdString() + "/remailer-2026/";
    auto copy = [&](const char *name) {
        std::filesystem::copy_file(fixtures + name, dir + name,
                                   std::filesystem::copy_options::overwrite_existing);
    };
    auto write = [&](const char *name, const std::string &text) { std::ofstream(dir + name) << text; };
    copy("pubring.mix");
    copy("mlist.txt");

    const auto first = Kept(dir);
    ASSERT_EQ(first->keys.size(), 8u);
    EXPECT_EQ(Kept(dir).get(), first.get()); // unchanged: the same one

    write("mlist.txt", "");
    const auto noStats = Kept(dir);
    EXPECT_NE(noStats.get(), first.get());
    EXPECT_TRUE(noStats->mlist.stats.empty());
    EXPECT_EQ(Kept(dir).get(), noStats.get());

    write("starex.txt", "Dizum\n");
    const auto withStarex = Kept(dir);
    EXPECT_EQ(withStarex->starex, std::set<std::string>{"dizum"});
    std::filesystem::remove(dir + "starex.txt");
    EXPECT_TRUE(Kept(dir)->starex.empty());

    // The same bytes written again, with another modification time.
    const auto before = Kept(dir);
    copy("pubring.mix");
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "pubring.mix").c_str(), times, 0), 0);
    const auto rewritten = Kept(dir);
    EXPECT_NE(rewritten.get(), before.get());
    EXPECT_EQ(rewritten->keys.size(), 8u);

    // Another day decides again which keys are valid: middleman's expires in March.
    SetClockForTesting(At("2026-03-01"));
    const auto spring = Kept(dir);
    EXPECT_EQ(spring->Find("middleman"), nullptr);
    EXPECT_NE(rewritten->Find("middleman"), nullptr); // a holder keeps what it was given

    std::filesystem::remove(dir + "pubring.mix");
    EXPECT_TRUE(Kept(dir)->keys.empty());
    const auto other = Kept(fixtures);
    EXPECT_FALSE(other->keys.empty());
    std::filesystem::remove_all(tmpl);
}

TEST_F(MixSelectTest, RandomChainsOverRealData2026)
{
    Directory dir = Load("remailer-2026", "2026-02-05");
    dir.starex = ParseStarex("frell2\n");
    const auto chains = RunMany(dir, "*,*,*,*", false, 400);
    // starex names whole lines: frell stays usable though frell2 is barred.
    EXPECT_TRUE(Used(chains, "frell", false));
    EXPECT_TRUE(Used(chains, "frell", true));
    EXPECT_FALSE(Used(chains, "frell2", false) || Used(chains, "frell2", true));
    // Middlemen serve inside the chain, never at its end.
    EXPECT_TRUE(Used(chains, "middleman", false));
    EXPECT_TRUE(Used(chains, "frannie", false));
    EXPECT_FALSE(Used(chains, "paranoia", false) || Used(chains, "paranoia", true));

    // Named hops keep their distance from random ones.
    RunMany(dir, "dizum,*,*,frell", false, 200);
    RunMany(dir, "*,iria,*", true, 200);
}

TEST_F(MixSelectTest, RandomChainsOverRealData2014)
{
    Directory dir = Load("remailer-2014", "2012-12-01");
    dir.starex = ParseStarex("Banana\r\nrabbi\n");
    const auto chains = RunMany(dir, "*,*,*,*,*", false, 400);
    EXPECT_FALSE(Used(chains, "banana", false) || Used(chains, "rabbi", true));
    for (const char *weak : {"slug", "bunker", "slow", "winters", "pobox", "kreti", "freierede"})
        EXPECT_FALSE(Used(chains, weak, false) || Used(chains, weak, true)) << weak;
    // 98.89% is enough inside the chain, not at its end.
    EXPECT_TRUE(Used(chains, "3nails", false));
    EXPECT_FALSE(Used(chains, "3nails", true));

    // Posts leave through a remailer that posts.
    const auto posts = RunMany(dir, "*,*,*", true, 300);
    for (const char *noPost : {"austria", "kroken", "pobox", "rabbi"})
        EXPECT_FALSE(Used(posts, noPost, true)) << noPost;

    // Broken pairs next to a named hop: frell->dizum and 3nails->dizum are known broken.
    const auto toDizum = RunMany(dir, "*,*,dizum", false, 300);
    EXPECT_FALSE(Used(toDizum, "frell", false) && std::any_of(toDizum.begin(), toDizum.end(), [](const auto &c) {
                     return c[1] == "frell";
                 }));
}

TEST_F(MixSelectTest, ThresholdsAndWildcardPairs)
{
    Directory dir = Load("remailer-2014", "2012-12-01");
    dir.params.maxLat = 3600;        // no remailer slower than an hour
    dir.params.minLat = 22 * 60;     // nor faster than 22 minutes
    dir.mlist.broken.emplace_back("*", "anon");    // anon only first
    dir.mlist.broken.emplace_back("austria", "*"); // austria only last
    const auto chains = RunMany(dir, "*,*,*,*", false, 400);
    for (const char *slowOrFast : {"cmeclax", "hermetix", "eurovibes", "raspberry", "banana", "dizum"})
        EXPECT_FALSE(Used(chains, slowOrFast, false) || Used(chains, slowOrFast, true)) << slowOrFast;
    EXPECT_TRUE(std::any_of(chains.begin(), chains.end(), [](const auto &c) { return c[0] == "anon"; }));
    EXPECT_TRUE(Used(chains, "austria", true));

    dir.params.relFinal = 10001; // nobody qualifies as exit
    auto chain = Split("*,*");
    std::string error;
    EXPECT_FALSE(FillChain(dir, chain, false, error));
    EXPECT_EQ(error, "No remailer qualifies as the random exit of the chain.");

    // Without a remailer that has both a key and statistics, the keys are the trouble, at any
    // position: statistics without any key (every key left out), and statistics of others only.
    const std::string expired = "No remailer has a usable key: the remailer keys have expired or are missing. "
                                "An update of the remailer statistics and keys brings new ones.";
    Directory late = Load("remailer-2014", "2012-12-01");
    late.keys.clear();
    Directory strangers = Load("remailer-2014", "2012-12-01");
    for (auto &s : strangers.mlist.stats)
        s.name += "x";
    for (Directory *d : {&late, &strangers})
        for (const char *route : {"*,*", "*,*,austria", "austria,*,*"}) {
            auto c = Split(route);
            error.clear();
            EXPECT_FALSE(FillChain(*d, c, false, error)) << route;
            EXPECT_EQ(error, expired) << route;
        }
}

TEST_F(MixSelectTest, MalformedDataIsSkipped)
{
    SetClockForTesting(At("2026-02-05"));
    const std::string good = ReadFileText(vnotest::fixturesDir().toStdString() + "/remailer-2026/pubring.mix");
    // Cut anywhere, the reader keeps what is whole and never fails.
    for (size_t cut = 0; cut < good.size(); cut += 97)
        EXPECT_LE(ParsePubring(good.substr(0, cut), DayNumber(Now())).size(), 8u);

    std::string damaged = good;
    // A wrong key ID line: the block no longer matches its capability line.
    const auto pos = damaged.find("\n84fbdd5a22470a4a6ca6b7aa6b3d1ddf\n");
    ASSERT_NE(pos, std::string::npos);
    damaged[pos + 1] = '9';
    // A broken base64 line in iria's key.
    const auto iria = damaged.find("4732ca405b3ff044ad0d4fcf17ca656d\n1026\n");
    ASSERT_NE(iria, std::string::npos);
    damaged[iria + 40] = '#';
    const auto keys = ParsePubring(damaged, DayNumber(Now()));
    for (const auto &k : keys) {
        EXPECT_NE(k.name, "frannie");
        EXPECT_NE(k.name, "iria");
    }
    EXPECT_EQ(keys.size(), 6u);

    const MlistData m = ParseMlist("Broken type-II remailer chains:\n(a b)\n(bad)\n(c d e)\n(x y)\n"
                                   "--------------------------------------------\n"
                                   "abc            ************    2x:00 100.00%\n"
                                   "def            ************    20:00 100.00%\n"
                                   "toolong        ************    20:00 100.00%   extra\n"
                                   "ghi            ************ 99:99:99 100.00%\n");
    EXPECT_EQ(m.broken, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"x", "y"}}));
    ASSERT_EQ(m.stats.size(), 1u);
    EXPECT_EQ(m.stats[0].name, "def");
}

TEST_F(MixSelectTest, DuplicateEntriesKeepOneKey)
{
    SetClockForTesting(At("2026-02-05"));
    const long today = DayNumber(Now());
    auto small = mixtest::MakeRemailer("dup", 1024, 0, "CNm");
    auto large = mixtest::MakeRemailer("dup", 2048, 0, "CNm");
    auto soon = mixtest::MakeRemailer("twice", 1024, 1, "C");
    auto later = mixtest::MakeRemailer("twice", 1024, 2, "C");
    soon.expires = today + 10;
    later.expires = today + 200;
    auto other = mixtest::MakeRemailer("twice", 1024, 3, "C");
    other.address = "twice@elsewhere.example"; // another address: not a duplicate
    const auto keys = ParsePubring(mixtest::PubringText({small, large, later, soon, other}), today);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].name, "dup");
    EXPECT_EQ(keys[0].key.bits, 2048); // the larger key
    EXPECT_EQ(keys[1].keyid, soon.keyid); // equal sizes: the one that expires first
    EXPECT_EQ(keys[2].address, "twice@elsewhere.example");

    // More than 99 remailers: the rest is not read.
    std::vector<mixtest::SimRemailer> many;
    for (int i = 0; i < 120; ++i) {
        auto r = small;
        r.name = "r" + std::to_string(i);
        r.address = r.name + "@remailer.example";
        many.push_back(r);
    }
    EXPECT_EQ(ParsePubring(mixtest::PubringText(many), today).size(), 99u);
}

// Where a key block ends is looked for by its text: the end line counts only as a whole line
// (blanks and a CR around it allowed) among the 200 after the length line, and a block left open
// lets the lines after its length line be read as any.
TEST_F(MixSelectTest, KeyBlocksEndWhereTheirEndLineIs)
{
    SetClockForTesting(At("2026-02-05"));
    const long today = DayNumber(Now());
    const auto r = mixtest::MakeRemailer("edge", 1024, 0, "C");
    const std::string cap = r.name + " " + r.address + " " + r.keyid + " 2:3.1 C\n\n";
    std::string b64lines;
    const std::string b64 = Base64Encode(r.blob);
    for (size_t i = 0; i < b64.size(); i += 40)
        b64lines += b64.substr(i, 40) + "\n";
    const int b64count = static_cast<int>((b64.size() + 39) / 40);
    const auto block = [&](const std::string &id, const std::string &body, const std::string &end) {
        return "-----Begin Mix Key-----\n" + id + "\n" + std::to_string(r.blob.size()) + "\n" + body + end;
    };
    const std::string end = "-----End Mix Key-----\n";
    const auto blanks = [](int n) { return std::string(static_cast<size_t>(n), '\n'); };
    std::string upper = r.keyid;
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct
    {
        const char *what;
        std::string text;
        bool kept;
    } cases[] = {
        {"plain", cap + block(r.keyid, b64lines, end), true},
        {"CR LF and blanks", cap + block(r.keyid, b64lines, "  -----End Mix Key----- \r\n"), true},
        {"ID in capitals", cap + block(upper, b64lines, end), true},
        {"end as the 200th line", cap + block(r.keyid, b64lines + blanks(199 - b64count), end), true},
        {"end as the 201st line", cap + block(r.keyid, b64lines + blanks(200 - b64count), end), false},
        // Lines that only hold the end text belong to the block, which no longer decodes.
        {"end text inside longer lines first",
         cap + block(r.keyid, b64lines, "x-----End Mix Key-----\n-----End Mix Key-----x\n" + end), false},
        {"end text only inside longer lines", cap + block(r.keyid, b64lines, "x-----End Mix Key-----\n"), false},
        // The network's client reads the last block of a file to the end of the text.
        {"no end line, the last block", cap + block(r.keyid, b64lines, ""), true},
        {"no end line, blank lines to the end", cap + block(r.keyid, b64lines, blanks(3)), true},
        {"no end line, the end 201 lines on", cap + block(r.keyid, b64lines + blanks(201 - b64count), ""), false},
        {"no end line, a capability line after it",
         cap + block(r.keyid, b64lines, "") + "other x@remailer.example " + std::string(32, 'b') + " 2:3.1 C\n", false},
        {"no end line, another open block after it", cap + block(r.keyid, b64lines, "") + block(r.keyid, "", ""), false},
        {"an open block, then the last one without its end", cap + block(r.keyid, "", "") + block(r.keyid, b64lines, ""),
         true},
        {"text ends after the length line", cap + "-----Begin Mix Key-----\n" + r.keyid + "\n258", false},
        {"an open block swallows the next one", cap + block(r.keyid, "", "") + block(r.keyid, b64lines, end), false},
        {"an open block, then the whole one",
         cap + block(r.keyid, "", "") + blanks(200) + block(r.keyid, b64lines, end), true},
        {"a broken block, then a good one",
         cap + block(r.keyid, "####\n", end) + block(r.keyid, b64lines, end), true},
        {"a block of another ID", cap + block(std::string(32, 'a'), b64lines, end), false},
        {"key block before its capability line", block(r.keyid, b64lines, end) + cap, true},
        {"a vertical tab and a form feed around base64 lines",
         cap + block(r.keyid, "\v" + b64lines.substr(0, 41) + "\f" + b64lines.substr(41), end), true},
        {"a vertical tab inside a base64 line", cap + block(r.keyid, "AB\vCD" + b64lines, end), false},
        {"a long blank line before the end", cap + block(r.keyid, b64lines + std::string(9000, ' ') + "\n", end), true},
    };
    for (const auto &c : cases) {
        const auto keys = ParsePubring(c.text, today);
        EXPECT_EQ(keys.size(), c.kept ? 1u : 0u) << c.what;
        if (c.kept && keys.size() == 1) {
            EXPECT_EQ(keys[0].key.bits, 1024) << c.what;
        }
    }
    // The end line wherever it falls in a long block, across any boundary a search may use.
    for (size_t pad = 3600; pad < 4200; ++pad) {
        const std::string text = cap + block(r.keyid, b64lines + std::string(pad, ' ') + "\n", end);
        ASSERT_EQ(ParsePubring(text, today).size(), 1u) << pad;
    }
}

// Key files the network's client reads, as small changes of a published one: fields after the
// flags and dates are ignored, version and flags hold up to 127 characters, the last key needs no
// end line. Where a key is left out the reading says why, once a name.
TEST_F(MixSelectTest, PublishedKeyFileVariantsAndWhatIsLeftOut)
{
    SetClockForTesting(At("2026-02-05")); // every key of the file valid
    const long today = DayNumber(Now());
    const std::string real = ReadFileText(vnotest::fixturesDir().toStdString() + "/remailer-2026/pubring.mix");
    ASSERT_EQ(ReadPubring(real, today).keys.size(), 8u);
    const auto replaced = [&](const std::string &from, const std::string &to) {
        std::string t = real;
        const size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    const std::string frell = "frell godot@remailer.frell.eu.org 776f4cd3627b9cfdaa049f245a02529c ";
    const std::string dates = " 2025-08-21 2026-09-15\n";
    const std::string flagsLine = frell + "2:3.0 CNm" + dates;
    const std::string dizum = "dizum remailer@dizum.com 314d6e1d1482e73781925562ef41cb56 2:3.0rc1 CNm\n";
    const std::string malformed = "its line in the key file is malformed (";
    const struct
    {
        const char *what;
        std::string text;
        const char *name;
        std::string leftOut; // why, empty when the key is read
    } cases[] = {
        {"as published", real, "frell", ""},
        {"a field after the dates", replaced(flagsLine, frell + "2:3.0 CNm" + " 2025-08-21 2026-09-15 x\n"), "frell", ""},
        {"a third date and more", replaced(flagsLine, frell + "2:3.0 CNm" + " 2025-08-21 2026-09-15 2027-01-01 y z\n"),
         "frell", ""},
        {"fields after undated flags", replaced(dizum, dizum.substr(0, dizum.size() - 1) + " extra more\n"), "dizum", ""},
        {"flags of 127 characters", replaced(flagsLine, frell + "2:3.0 CNm" + std::string(124, 'x') + dates), "frell", ""},
        {"flags of 128 characters", replaced(flagsLine, frell + "2:3.0 CNm" + std::string(125, 'x') + dates), "frell",
         malformed + "capability flags longer than 127 characters)"},
        {"a version of 127 characters", replaced(flagsLine, frell + "2:3.0" + std::string(122, 'a') + " CNm" + dates),
         "frell", ""},
        {"a version of 128 characters", replaced(flagsLine, frell + "2:3.0" + std::string(123, 'a') + " CNm" + dates),
         "frell", malformed + "a version longer than 127 characters)"},
        {"a field between the flags and the dates", replaced(flagsLine, frell + "2:3.0 CNm x" + dates), "frell",
         malformed + "a date after an unknown field)"},
        {"a date that is none", replaced(flagsLine, frell + "2:3.0 CNm 2025-08-21 2026-19-15\n"), "frell",
         malformed + "the date 2026-19-15)"},
        {"too few fields", replaced(flagsLine, "frell godot@remailer.frell.eu.org 776f4cd3627b9cfdaa049f245a02529c"
                                              "                 \n"),
         "frell", malformed + "too few fields)"},
        {"a key ID that is none", replaced(flagsLine, "frell godot@remailer.frell.eu.org 776f4cd3627b9cfdaa049f245a02529z 2:3.0 CNm" + dates),
         "frell", malformed + "the key ID)"},
        {"the last key without its end line", real.substr(0, real.rfind("-----End Mix Key-----")), "yeahno", ""},
        {"the last key without its end line and its last base64 line",
         real.substr(0, real.rfind("\n", real.rfind("-----End Mix Key-----") - 2) + 1), "yeahno",
         "its key block is damaged or doesn't match its key ID"},
        {"a key for another protocol", replaced("4732ca405b3ff044ad0d4fcf17ca656d 2:3.1", "4732ca405b3ff044ad0d4fcf17ca656d 3:1.0"),
         "iria", "its key is for another protocol version (3:1.0)"},
        {"no key block of its ID", replaced("-----\n4732ca405b3ff044ad0d4fcf17ca656d\n", "-----\n4732ca405b3ff044ad0d4fcf17ca656e\n"),
         "iria", "the key file holds no key block for its key ID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const PubringKeys r = ReadPubring(c.text, today);
        const bool read = std::any_of(r.keys.begin(), r.keys.end(), [&](const KeyInfo &k) { return k.name == c.name; });
        EXPECT_EQ(read, c.leftOut.empty());
        EXPECT_EQ(r.keys.size(), c.leftOut.empty() ? 8u : 7u);
        const LeftOutKey *why = r.LeftOut(c.name);
        if (c.leftOut.empty()) {
            EXPECT_EQ(why, nullptr);
            EXPECT_TRUE(r.leftOut.empty());
            continue;
        }
        ASSERT_NE(why, nullptr);
        EXPECT_EQ(why->Text(), c.leftOut);
        EXPECT_EQ(r.leftOut.size(), 1u);
    }

    // Out of date on either side, by the dates of the file.
    const PubringKeys spring = ReadPubring(real, *ParseDate("2026-04-01"));
    ASSERT_NE(spring.LeftOut("Middleman"), nullptr); // names without regard to case
    EXPECT_EQ(spring.LeftOut("middleman")->Text(), "its key expired on 2026-03-01");
    EXPECT_EQ(spring.LeftOut("yeahno")->Text(), "its key expired on 2026-03-18");
    EXPECT_EQ(spring.keys.size(), 6u);
    const PubringKeys autumn = ReadPubring(real, *ParseDate("2025-11-01"));
    ASSERT_NE(autumn.LeftOut("frell2"), nullptr);
    EXPECT_EQ(autumn.LeftOut("frell2")->Text(), "its key is valid only from 2025-11-21 on");
    EXPECT_EQ(autumn.leftOut.size(), 5u);

    // An expired key beside its successor, and one name on two bad lines: said once or not at all.
    auto old = mixtest::MakeRemailer("twice", 1024, 0, "C");
    auto fresh = mixtest::MakeRemailer("twice", 1024, 1, "C");
    old.created = today - 400;
    old.expires = today - 10;
    auto gone = mixtest::MakeRemailer("gone", 1024, 2, "C");
    gone.expires = today;
    auto gone2 = gone;
    gone2.address = "gone@elsewhere.example";
    gone2.expires = today - 1;
    const PubringKeys both = ReadPubring(mixtest::PubringText({old, fresh, gone, gone2}), today);
    ASSERT_EQ(both.keys.size(), 1u);
    EXPECT_EQ(both.keys[0].keyid, fresh.keyid);
    ASSERT_EQ(both.leftOut.size(), 1u);
    EXPECT_EQ(both.leftOut[0].Text(), "its key expired on " + FormatDate(today));

    for (const char *date : {"1970-01-01", "2000-02-29", "2026-12-31", "2100-03-01"})
        EXPECT_EQ(FormatDate(*ParseDate(date)), date);
}

// The plan of the packets asks what Encrypt asks before it makes one: around the size of one
// packet, packed or not, on named and random routes, with copies, it refuses exactly when
// Encrypt refuses, with Encrypt's words; a random exit is taken as packing when any exit packs.
TEST_F(MixSelectTest, PlanOfThePacketsAnswersAsEncrypt)
{
    SetClockForTesting(At("2026-02-05"));
    const auto net = mixtest::MakeNetwork({"CNm", "CNm", "N", "N"}); // r3 and r4 take nothing packed
    Directory dir;
    dir.keys = ParsePubring(mixtest::PubringText(net), DayNumber(Now()));
    dir.mlist = ParseMlist(mixtest::MlistText(net));
    ASSERT_EQ(dir.keys.size(), 4u);
    const auto text = [](size_t size, bool packs) {
        std::string body;
        unsigned seed = 5;
        while (body.size() < size) {
            seed = seed * 1103515245u + 12345u;
            body += packs ? 'a' : static_cast<char>('a' + (seed >> 16) % 26);
        }
        return "To: a@example.org\nSubject: s\n\n" + body + "\n";
    };
    const std::string rule = "Several packets need at least one random remailer (*) before the exit.";
    int refused = 0, planned = 0;
    for (const char *chain : {"r1,r2", "r1,r3", "r1,*,r2", "r2", "*,*", "r1,*"})
        for (const int copies : {1, 2})
            for (const bool packs : {false, true})
                for (const size_t size : {size_t(10100), size_t(10236), size_t(10300), size_t(25000)}) {
                    SCOPED_TRACE(std::string(chain) + " copies " + std::to_string(copies) + " size " +
                                 std::to_string(size) + (packs ? " packs" : ""));
                    const std::string message = text(size, packs);
                    size_t chunks = 0;
                    std::string planError, error;
                    const bool plan = PlanPackets(dir, 1, message, chain, copies, chunks, planError);
                    std::vector<Packet> packets;
                    const bool made = Encrypt(dir, 1, message, chain, copies, packets, error);
                    // A random exit may take the data packed or not: the plan refuses only what
                    // every choice refuses.
                    const bool randomExit = std::string(chain).back() == '*';
                    if (!randomExit || made) {
                        EXPECT_EQ(plan, made) << planError << " / " << error;
                    }
                    if (!plan) {
                        EXPECT_FALSE(made);
                        EXPECT_EQ(planError, error);
                        EXPECT_EQ(planError, rule);
                        ++refused;
                    } else {
                        ++planned;
                        if (made && !randomExit) {
                            EXPECT_EQ(packets.size(), chunks * static_cast<size_t>(copies));
                        }
                    }
                }
    EXPECT_GT(refused, 10);
    EXPECT_GT(planned, 10);
}

// Every check of a key blob: sizes, the key ID and the exponent's width (2 to 64 bits, odd).
TEST_F(MixSelectTest, KeyBlobChecks)
{
    const auto r = mixtest::MakeRemailer("blob", 1024, 0, "C");
    const Bytes modulus = r.blob.substr(2, 128);
    const auto withExponent = [&](const Bytes &e) {
        Bytes blob = r.blob.substr(0, 2) + modulus + Bytes(128 - e.size(), '\0') + e;
        return blob;
    };
    const auto idOf = [](const Bytes &blob) {
        static const char hex[] = "0123456789abcdef";
        std::string id;
        for (unsigned char c : Md5(blob.substr(2))) {
            id.push_back(hex[c >> 4]);
            id.push_back(hex[c & 15]);
        }
        return id;
    };
    const struct
    {
        const char *what;
        Bytes blob;
        bool good;
    } cases[] = {
        {"the remailer's own", r.blob, true},
        {"exponent 3", withExponent("\x03"), true},
        {"exponent 65537", withExponent(Bytes("\x01\x00\x01", 3)), true},
        {"exponent 1", withExponent("\x01"), false},
        {"even exponent", withExponent(Bytes("\x01\x00\x00", 3)), false},
        {"exponent of 64 bits", withExponent(Bytes("\x80\x00\x00\x00\x00\x00\x00\x01", 8)), true},
        {"exponent of 65 bits", withExponent(Bytes("\x01\x00\x00\x00\x00\x00\x00\x00\x01", 9)), false},
        {"short modulus", Bytes("\x00\x04", 2) + Bytes(1, '\0') + modulus.substr(1) + Bytes(127, '\0') + "\x03", false},
        {"unknown size", Bytes("\x00\x05", 2) + modulus + modulus, false},
        {"cut short", r.blob.substr(0, r.blob.size() - 1), false},
    };
    for (const auto &c : cases) {
        const auto key = DecodeKeyBlob(c.blob, idOf(c.blob));
        EXPECT_EQ(key.has_value(), c.good) << c.what;
        if (key) {
            EXPECT_EQ(key->bits, 1024) << c.what;
            EXPECT_NE(key->Pkey(), nullptr) << c.what;
        }
    }
    EXPECT_FALSE(DecodeKeyBlob(r.blob, std::string(32, '0'))); // another key's ID
}

// A key file of a thousand remailers: a key that fails its check is refused when it is named,
// never picked at random, and does not count towards the 99 that are read.
TEST_F(MixSelectTest, BadKeyAmongAThousand)
{
    SetClockForTesting(At("2026-02-05"));
    const long today = DayNumber(Now());
    std::vector<mixtest::SimRemailer> net;
    const auto base = mixtest::MakeRemailer("r", 1024, 0, "C");
    for (int i = 0; i < 1000; ++i) {
        auto r = base;
        r.name = "r" + std::to_string(i);
        r.address = r.name + "@remailer.example";
        net.push_back(r);
    }
    net[3] = mixtest::MakeRemailer("r3", 1024, 1, "C"); // a key of its own
    std::string text = mixtest::PubringText(net);
    // r3's key block has a character of its modulus changed: it no longer matches its ID.
    const size_t b64at = text.find("\n258\n", text.find("\nr3 r3@")) + 5;
    ASSERT_LT(b64at, text.find("\nr4 r4@"));
    text[b64at + 10] = text[b64at + 10] == 'A' ? 'B' : 'A';
    const auto keys = ParsePubring(text, today);
    ASSERT_EQ(keys.size(), 99u);
    EXPECT_EQ(keys.back().name, "r99"); // r3 left out, so one more is read
    Directory dir;
    dir.keys = keys;
    EXPECT_EQ(dir.Find("r3"), nullptr);
    for (const auto &k : keys)
        EXPECT_NE(k.name, "r3");

    std::vector<Packet> packets;
    std::string error;
    EXPECT_FALSE(Encrypt(dir, 1, "To: a@example.org\n\nhi\n", "r1,r3", 1, packets, error));
    EXPECT_EQ(error, "No valid key for remailer r3.");
    EXPECT_TRUE(Encrypt(dir, 1, "To: a@example.org\n\nhi\n", "r1,r99", 1, packets, error)) << error;
}

// A data file that cannot be read is an error that names it, never an empty file, and nothing is
// kept of it: once it can be read, it is. A key file larger than the limit is refused whole
// rather than read up to the limit.
TEST_F(MixSelectTest, AFileThatCannotBeReadIsAnError)
{
    SetClockForTesting(At("2026-02-05"));
    char tmpl[] = "/tmp/mixselect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    const std::string fixtures = vnotest::fixturesDir().toStdString() + "/remailer-2026/";
    const auto copy = [&](const char *name) {
        std::filesystem::copy_file(fixtures + name, dir + name, std::filesystem::copy_options::overwrite_existing);
    };
    copy("pubring.mix");
    copy("mlist.txt");
    ASSERT_EQ(Kept(dir)->keys.size(), 8u);
    for (const char *name : {"pubring.mix", "mlist.txt", "starex.txt"}) {
        SCOPED_TRACE(name);
        std::filesystem::remove(dir + name);
        std::filesystem::create_directory(dir + name); // opens, but cannot be read
        for (int i = 0; i < 2; ++i) {
            std::string error;
            EXPECT_EQ(CachedDirectory(dir, error), nullptr);
            EXPECT_EQ(error, std::string("Cannot read ") + name + ": Is a directory");
        }
        std::filesystem::remove(dir + name);
        if (std::string(name) != "starex.txt")
            copy(name);
        const auto d = Kept(dir);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->keys.size(), 8u);
        EXPECT_FALSE(d->mlist.stats.empty());
    }

    // The good keys first, then NUL bytes up to 50 MB.
    ASSERT_EQ(truncate((dir + "pubring.mix").c_str(), off_t(50) << 20), 0);
    std::string error;
    EXPECT_EQ(CachedDirectory(dir, error), nullptr);
    EXPECT_EQ(error, "Cannot read pubring.mix: The file is too large.");
    EXPECT_EQ(CachedKeys(dir + "pubring.mix", error), nullptr);
    EXPECT_EQ(error, "The file is too large.");
    ASSERT_EQ(truncate((dir + "pubring.mix").c_str(), off_t(kMaxDataFileSize)), 0); // the most read
    EXPECT_EQ(Kept(dir)->keys.size(), 8u);
    std::filesystem::remove_all(tmpl);
}

// A key file that changes between two packets is read again whole, whether it grew or shrank
// and whether or not its time is recent.
TEST_F(MixSelectTest, KeptKeysFollowAKeyFileThatShrinksAndGrows)
{
    SetClockForTesting(At("2026-02-05"));
    char tmpl[] = "/tmp/mixselect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    const auto net = mixtest::MakeNetwork({"C", "C", "C"});
    time_t when = 1000000000;
    const struct
    {
        size_t count;
        bool recent;
    } steps[] = {{3, false}, {1, false}, {3, false}, {2, true}, {3, true}, {1, false}};
    for (const auto &step : steps) {
        std::ofstream(dir + "pubring.mix")
            << mixtest::PubringText(std::vector<mixtest::SimRemailer>(net.begin(), net.begin() + step.count));
        if (!step.recent) {
            const timespec times[2] = {{++when, 0}, {when, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (dir + "pubring.mix").c_str(), times, 0), 0);
        }
        const auto d = Kept(dir);
        ASSERT_EQ(d->keys.size(), step.count);
        EXPECT_EQ(d->keys.back().name, net[step.count - 1].name);
    }
    std::filesystem::remove_all(tmpl);
}
