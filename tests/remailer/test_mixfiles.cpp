// Readers of mlist.txt, rlist.txt and pubring.mix, and the operator-group pruning, on the real
// published files and on small cases of their own.

#include "../platform/mixlib/remailersim.h"

#include "platform/mixlib/mixinternal.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixfiles.h"
#include "remailer/mixmaster.h"
#include "shell/global.h"
#include "support/datadirtest.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class MixFilesTest : public vnotest::DataDirTest
{
protected:
    void useFixtures(const char *set)
    {
        // A day on which every key of the set is valid.
        const char *day = QByteArray(set).contains("2014") ? "2012-12-01" : "2026-02-05";
        mixlib::SetClockForTesting(std::time_t(*mixlib::ParseDate(day)) * 86400 + 43200);
        const QString src = vnotest::fixturesDir() + QLatin1Char('/') + QLatin1String(set);
        for (const char *f : {"mlist.txt", "rlist.txt", "pubring.mix"})
            put(f, vnotest::readFile(src + QLatin1Char('/') + QLatin1String(f)));
    }

    void TearDown() override
    {
        mixlib::SetClockForTesting(0);
        DataDirTest::TearDown();
    }
};

QList<AnsiString> items(const StringList &l)
{
    return l.Items();
}

// A keyring of real keys (the key of index i each), as the packet library reads them.
QByteArray keyring(std::initializer_list<std::pair<const char *, const char *>> remailers, int firstKey = 0)
{
    std::vector<mixtest::SimRemailer> net;
    int key = firstKey;
    for (const auto &[name, flags] : remailers)
        net.push_back(mixtest::MakeRemailer(name, 1024, key++, flags));
    return QByteArray::fromStdString(mixtest::PubringText(net));
}

// ---- Real files -----------------------------------------------------------------------------

TEST_F(MixFilesTest, NamesAndMiddlemenFromRealKeyrings)
{
    useFixtures("remailer-2014");
    StringList names, middle;
    ASSERT_TRUE(LoadRemailerNames(nullptr, names));
    ASSERT_TRUE(LoadMiddlemen(nullptr, middle));
    EXPECT_EQ(names.Count(), 27);   // every line with "@", none of the key material
    EXPECT_EQ(names[0], "3nails");
    EXPECT_GE(names.IndexOf("dizum"), 0);
    EXPECT_GE(middle.IndexOf("3nails"), 0);   // "MC"
    EXPECT_GE(middle.IndexOf("anon"), 0);     // "MCNm"
    EXPECT_LT(middle.IndexOf("austria"), 0);  // "C"
    EXPECT_LT(middle.IndexOf("bunker"), 0);   // "CNm"

    useFixtures("remailer-2026");
    ASSERT_TRUE(LoadRemailerNames(nullptr, names));
    ASSERT_TRUE(LoadMiddlemen(nullptr, middle));
    EXPECT_EQ(items(names), (QList<AnsiString>{"dizum", "frannie", "frell", "frell2", "iria",
                                               "middleman", "paranoia", "yeahno"}));
    EXPECT_EQ(items(middle), (QList<AnsiString>{"frannie", "middleman", "yeahno"}));

    StringList lines;
    LoadPubringLines(lines);
    ASSERT_EQ(lines.Count(), 8);
    EXPECT_EQ(lines[1], "frannie mix@franxial.com 84fbdd5a22470a4a6ca6b7aa6b3d1ddf 2:3.1 MCNm "
                        "2025-12-10 2026-06-08");
}

TEST_F(MixFilesTest, MaxSizesFromRealCapabilityLists)
{
    useFixtures("remailer-2026");
    StringList names;
    ASSERT_TRUE(LoadRemailerNames(nullptr, names));
    QList<int> sizes;
    ASSERT_TRUE(LoadRemailerMaxSizes(nullptr, names, sizes));
    // Middlemen (frannie, middleman, yeahno) and remailers without an rlist line (frell2, iria)
    // are gone; frell2 does not borrow frell's line.
    EXPECT_EQ(items(names), (QList<AnsiString>{"dizum", "frell", "paranoia"}));
    EXPECT_EQ(sizes, (QList<int>{64000, 1024000, kNoSizeLimit}));

    useFixtures("remailer-2014");
    ASSERT_TRUE(LoadRemailerNames(nullptr, names));
    ASSERT_TRUE(LoadRemailerMaxSizes(nullptr, names, sizes));
    ASSERT_EQ(names.Count(), int(sizes.size()));
    auto sizeOf = [&](const char *n) {
        const int i = names.IndexOf(n);
        return i < 0 ? -1 : sizes[i];
    };
    EXPECT_EQ(sizeOf("dizum"), 64000);
    EXPECT_EQ(sizeOf("austria"), 1024000);
    EXPECT_EQ(sizeOf("breaka"), kNoSizeLimit);
    EXPECT_EQ(sizeOf("anon"), -1);     // middleman with an rlist line
    EXPECT_EQ(sizeOf("bunker"), -1);   // no rlist line
}

TEST_F(MixFilesTest, BrokenChainsFromRealStatistics)
{
    useFixtures("remailer-2014");
    StringList pairs;
    ASSERT_TRUE(LoadBrokenChains(pairs));
    ASSERT_EQ(pairs.Count(), 29);   // the type-I section before it is not read
    EXPECT_EQ(pairs[0], "3nails,bunker");
    EXPECT_EQ(pairs[28], "slug,pobox");

    // The 2026 file has the heading and no pairs.
    useFixtures("remailer-2026");
    EXPECT_FALSE(LoadBrokenChains(pairs));
    EXPECT_TRUE(pairs.IsEmpty());
}

TEST_F(MixFilesTest, HybridExitFromRealCapabilityList)
{
    useFixtures("remailer-2014");
    EXPECT_TRUE(IsHybridExit("dizum,3nails"));
    EXPECT_FALSE(IsHybridExit("3nails,dizum"));
    EXPECT_FALSE(IsHybridExit("3nails,*"));
    EXPECT_FALSE(IsHybridExit("nosuchremailer"));
    QFile::remove(path("rlist.txt"));
    EXPECT_TRUE(IsHybridExit("dizum"));
}

TEST_F(MixFilesTest, PruneAndRestoreRealStatistics)
{
    useFixtures("remailer-2014");
    const QByteArray original = get("mlist.txt");
    // Group (banana hsub slow): banana and slow have statistics lines, hsub has none.
    for (int round = 0; round < 8; ++round) {
        ASSERT_TRUE(PruneRemailerGroups());
        StringList pruned;
        pruned.SetText(get("mlist.txt"));
        EXPECT_EQ(pruned[0], "MODIFIED");
        EXPECT_EQ(get("mlist.txt.org"), original);
        StringList before;
        before.SetText(original);
        int kept = 0;
        for (const char *n : {"\nbanana ", "\nslow "})
            kept += get("mlist.txt").contains(n) ? 1 : 0;
        // Only the dropped members' lines go, and MODIFIED comes in.
        EXPECT_EQ(pruned.Count(), before.Count() + 1 - (2 - kept));
        EXPECT_LE(kept, 1);
        EXPECT_TRUE(get("mlist.txt").contains("\ndizum "));
        RestoreMlist();
        EXPECT_EQ(get("mlist.txt"), original);
        EXPECT_FALSE(exists("mlist.txt.org"));
    }

    // The 2026 statistics have no groups: nothing is rewritten.
    useFixtures("remailer-2026");
    EXPECT_FALSE(PruneRemailerGroups());
    EXPECT_FALSE(exists("mlist.txt.org"));
}

// ---- Edge cases of the formats ----------------------------------------------------------------

// The names are the remailers the packets can be made for, each once; a remailer named in the
// file without a usable key is no name, and the reading says why.
TEST_F(MixFilesTest, KeyringLines)
{
    auto abc = mixtest::MakeRemailer("abc", 1024, 0, "CMNp");
    abc.created = *mixlib::ParseDate("2025-01-01");
    abc.expires = *mixlib::ParseDate("2126-01-01");
    auto abc2 = mixtest::MakeRemailer("abc", 1024, 1, "C");
    abc2.address = "abc@elsewhere.example"; // a second key of the name, of another address
    const auto def = mixtest::MakeRemailer("def", 1024, 2, "CNm");
    auto old = mixtest::MakeRemailer("old", 1024, 3, "C");
    old.created = *mixlib::ParseDate("2001-01-01");
    old.expires = *mixlib::ParseDate("2002-01-01");
    put("pubring.mix", QByteArray::fromStdString(mixtest::PubringText({ abc, abc2, def, old }))
            + "ghi ghi@example.org 0123456789abcdef0123456789abcdef 2:3.1 CNm\n"
              " lead@example.org has no name at all, in a line long enough\n");
    StringList names, middle;
    ASSERT_TRUE(LoadRemailerNames(nullptr, names));
    ASSERT_TRUE(LoadMiddlemen(nullptr, middle));
    EXPECT_EQ(items(names), (QList<AnsiString>{"abc", "def"}));
    EXPECT_EQ(items(middle), (QList<AnsiString>{"abc"}));
    EXPECT_EQ(RemailerLeftOutReason("ghi"), "the key file holds no key block for its key ID");
    EXPECT_EQ(RemailerLeftOutReason("OLD"), "its key expired on 2002-01-01");
    EXPECT_EQ(RemailerLeftOutReason("abc"), "");
    EXPECT_EQ(RemailerLeftOutReason("nobody"), "");

    // Missing file: empty lists, no error.
    QFile::remove(path("pubring.mix"));
    EXPECT_TRUE(LoadRemailerNames(nullptr, names));
    EXPECT_TRUE(names.IsEmpty());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// What was parsed of the keyring is kept while the file stays as it was; every change is seen,
// even one that keeps the file's size, inode and time (a rewrite within one tick of its clock, or
// one that puts the time back), whether the file was written just now or long ago.
TEST_F(MixFilesTest, KeyringChangesAreAlwaysSeen)
{
    // The same keys under other names and flags: a file of the same size.
    const QByteArray before = keyring({ { "aaa", "CNm" }, { "bbb", "MC" } });
    const QByteArray after = keyring({ { "ccc", "MCm" }, { "ddd", "CN" } });
    ASSERT_EQ(before.size(), after.size());
    const auto mtimeOf = [](const QByteArray &file) {
        struct stat st {};
        ::stat(file.constData(), &st);
        return st.st_mtim;
    };
    using Change = void (*)(const QByteArray &file, const QByteArray &data);
    const struct {
        const char *what;
        Change change;
        QList<AnsiString> names, middlemen;
    } cases[] = {
        { "rewritten in place, same size and time",
            [](const QByteArray &file, const QByteArray &data) {
                struct stat st {};
                ASSERT_EQ(::stat(file.constData(), &st), 0);
                const int fd = ::open(file.constData(), O_WRONLY);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::write(fd, data.constData(), size_t(data.size())), data.size());
                ::close(fd);
                const struct timespec times[2] = { st.st_atim, st.st_mtim };
                ASSERT_EQ(::utimensat(AT_FDCWD, file.constData(), times, 0), 0);
            },
            { "ccc", "ddd" }, { "ccc" } },
        { "replaced by another file of the same size",
            [](const QByteArray &file, const QByteArray &data) {
                ASSERT_TRUE(vnotest::writeFile(QString::fromLocal8Bit(file + ".new"), data));
                ASSERT_EQ(::rename((file + ".new").constData(), file.constData()), 0);
            },
            { "ccc", "ddd" }, { "ccc" } },
        { "grown",
            [](const QByteArray &file, const QByteArray &data) {
                ASSERT_TRUE(vnotest::writeFile(QString::fromLocal8Bit(file), data + keyring({ { "eee", "C" } }, 2)));
            },
            { "ccc", "ddd", "eee" }, { "ccc" } },
        { "removed", [](const QByteArray &file, const QByteArray &) { ASSERT_EQ(::unlink(file.constData()), 0); },
            {}, {} },
    };
    const QByteArray file = path("pubring.mix").toLocal8Bit();
    for (const bool old : { false, true })
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(old ? "written a day ago" : "written just now");
        put("pubring.mix", before);
        if (old) {
            // Past the few seconds in which the kept bytes are compared as well.
            struct timespec times[2] {};
            ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[1]), 0);
            times[1].tv_sec -= 86400;
            times[0] = times[1];
            ASSERT_EQ(::utimensat(AT_FDCWD, file.constData(), times, 0), 0);
        }
        StringList names, middlemen, lines;
        for (int i = 0; i < 2; ++i) { // the second from what was kept
            ASSERT_TRUE(LoadRemailerNames(nullptr, names));
            ASSERT_TRUE(LoadMiddlemen(nullptr, middlemen));
            EXPECT_EQ(items(names), (QList<AnsiString>{ "aaa", "bbb" }));
            EXPECT_EQ(items(middlemen), (QList<AnsiString>{ "bbb" }));
        }
        const auto was = mtimeOf(file);
        c.change(file, after);
        if (QByteArray(c.what).startsWith("rewritten")) {
            const auto now = mtimeOf(file);
            ASSERT_TRUE(now.tv_sec == was.tv_sec && now.tv_nsec == was.tv_nsec);
        }
        ASSERT_TRUE(LoadRemailerNames(nullptr, names));
        EXPECT_EQ(items(names), c.names);
        ASSERT_TRUE(LoadMiddlemen(nullptr, middlemen));
        EXPECT_EQ(items(middlemen), c.middlemen);
        LoadPubringLines(lines);
        EXPECT_EQ(lines.Count(), c.names.size());
    }
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(MixFilesTest, UnreadableKeyringIsReported)
{
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("pubring.mix")));
    StringList names{"stale"};
    EXPECT_FALSE(LoadRemailerNames(nullptr, names));
    EXPECT_TRUE(names.IsEmpty());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Sorry, I failed to load pubring.mix! \n"));
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
}

TEST_F(MixFilesTest, KlenSizes)
{
    struct Case
    {
        const char *line;
        int size;
    } cases[] = {
        {"$remailer{\"a\"} = \"<a@b.c> mix klen64\";", 64000},
        {"$remailer{\"a\"} = \"<a@b.c> mix klen64 hybrid\";", 64000},
        {"$remailer{\"a\"} = \"<a@b.c> mix middle\";", kNoSizeLimit},
        {"$remailer{\"a\"} = \"<a@b.c> klen\";", kNoSizeLimit},
        {"$remailer{\"a\"} = \"<a@b.c> klen100000\";", kNoSizeLimit},
        {"$remailer{\"a\"} = \"<a@b.c> klen99999\";", 99999000},
        // Huge announcements are clamped instead of overflowing.
        {"$remailer{\"a\"} = \"<a@b.c> klen2147484\";", kNoSizeLimit},
        {"$remailer{\"a\"} = \"<a@b.c> klen99999999999999999999999999\";", kNoSizeLimit},
        {"$remailer{\"a\"} = \"<a@b.c> klen0\";", 0},
        {"$remailer{\"a\"} = \"<a@b.c> klen12 klen64\";", 12000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KlenSize(c.line), c.size) << c.line;
}

TEST_F(MixFilesTest, MaxSizesMatchNamesExactly)
{
    put("pubring.mix", keyring({ { "ab", "C" }, { "abc", "C" }, { "mm", "MC" }, { "xy", "C" } }));
    put("rlist.txt", "$remailer{\"abc\"} = \"<abc@x.org> mix klen20\";\n"
                     "$remailer{\"mm\"} = \"<mm@x.org> mix klen30\";\n"
                     "  $remailer{\"xy\"} = \"<xy@x.org> mix\";  \n");
    StringList names{"ab", "abc", "mm", "xy", "nope"};
    QList<int> sizes;
    ASSERT_TRUE(LoadRemailerMaxSizes(nullptr, names, sizes));
    // ab has no line of its own; mm is a middleman.
    EXPECT_EQ(items(names), (QList<AnsiString>{"abc", "xy"}));
    EXPECT_EQ(sizes, (QList<int>{20000, kNoSizeLimit}));

    QFile::remove(path("rlist.txt"));
    StringList all{"ab", "mm"};
    ASSERT_TRUE(LoadRemailerMaxSizes(nullptr, all, sizes));
    EXPECT_EQ(all.Count(), 2);
    EXPECT_EQ(sizes, (QList<int>{kNoSizeLimit, kNoSizeLimit}));
}

TEST_F(MixFilesTest, HybridNeedsTheExactLine)
{
    put("rlist.txt", "$remailer{\"abc\"} = \"<abc@x.org> mix klen64 hybrid\";\n"
                     "$remailer{\"ab\"} = \"<ab@x.org> mix Hybrid\";\n");
    EXPECT_TRUE(IsHybridExit("x,abc"));
    EXPECT_FALSE(IsHybridExit("abc,ab"));   // case matters
    EXPECT_FALSE(IsHybridExit("a"));
}

TEST_F(MixFilesTest, BrokenChainSection)
{
    put("mlist.txt", "Broken type-I remailer chains:\n(x y)\n\n"
                     "Broken type-II remailer chains:\n(austria revevi)\n(* dizum)  \n"
                     "Last update: now\n(not a pair)\n");
    StringList pairs;
    ASSERT_TRUE(LoadBrokenChains(pairs));
    EXPECT_EQ(items(pairs), (QList<AnsiString>{"austria,revevi", "*,dizum"}));

    // The heading counts only at the start of a line, untrimmed.
    put("mlist.txt", " Broken type-II remailer chains:\n(a b)\n");
    EXPECT_FALSE(LoadBrokenChains(pairs));
    QFile::remove(path("mlist.txt"));
    EXPECT_FALSE(LoadBrokenChains(pairs));
}

const char kStats[] = "Groups of remailers sharing a machine or operator:\n"
                      "%1\n"
                      "\n"
                      "Last update: Thu 05 Feb 2026 19:55:00 GMT\n"
                      "mixmaster           history  latency  uptime\n"
                      "--------------------------------------------\n"
                      "a              ************    20:00 100.00%\n"
                      "b              ************    20:00 100.00%\n"
                      "c              ************    20:00 100.00%\n"
                      "d              ************    20:00 100.00%\n"
                      "\n"
                      "b is named here again and stays\n";

QByteArray stats(const char *groups)
{
    return QString::fromLatin1(kStats).arg(QLatin1String(groups)).toLatin1();
}

bool hasStat(const QByteArray &text, const char *name)
{
    return text.contains(QByteArray("\n") + name + "              ****");
}

TEST_F(MixFilesTest, PruneKeepsOneOfEachGroupAndSparesBarred)
{
    put("starex.txt", "B\n");
    bool keptA = false, keptC = false;
    for (int round = 0; round < 40; ++round) {
        put("mlist.txt", stats("(a b c)"));
        ASSERT_TRUE(PruneRemailerGroups());
        const QByteArray out = get("mlist.txt");
        EXPECT_TRUE(out.startsWith("MODIFIED\n"));
        EXPECT_TRUE(hasStat(out, "b"));   // barred: never part of the pick
        EXPECT_TRUE(hasStat(out, "d"));
        EXPECT_NE(hasStat(out, "a"), hasStat(out, "c"));
        keptA |= hasStat(out, "a");
        keptC |= hasStat(out, "c");
        EXPECT_TRUE(out.contains("b is named here again and stays"));
        RestoreMlist();
        EXPECT_EQ(get("mlist.txt"), stats("(a b c)"));
    }
    EXPECT_TRUE(keptA && keptC);   // the pick is random, not fixed
}

TEST_F(MixFilesTest, PruneCases)
{
    struct Case
    {
        const char *groups;
        bool rewritten;
        const char *gone;   // names whose statistics line must be gone ("" none)
        const char *stay;
    } cases[] = {
        {"(a)", false, "", "abcd"},           // a group of one drops nothing
        {"(b d)", true, "", "ac"},            // one of b and d goes
        {"(a b  c)", true, "", "cd"},         // two blanks end the names: c is not in the group
        {"(b)\n(c)", false, "", "abcd"},
    };
    for (const Case &c : cases) {
        put("mlist.txt", stats(c.groups));
        EXPECT_EQ(PruneRemailerGroups(), c.rewritten) << c.groups;
        const QByteArray out = get("mlist.txt");
        for (const char *p = c.stay; *p; ++p)
            EXPECT_TRUE(hasStat(out, QByteArray(1, *p).constData())) << c.groups << " " << *p;
        if (c.rewritten) {
            RestoreMlist();
        } else {
            EXPECT_EQ(out, stats(c.groups));
            EXPECT_FALSE(exists("mlist.txt.org"));
        }
    }

    // Every member barred: nothing to drop.
    put("starex.txt", "a\nc\n");
    put("mlist.txt", stats("(a c)"));
    EXPECT_FALSE(PruneRemailerGroups());
    QFile::remove(path("starex.txt"));

    // A group on the file's last line is never read.
    put("mlist.txt", "Last update: x\nh\n--\na  x\nc  x\n\n"
                     "Groups of remailers sharing a machine or operator:\n(a c)");
    EXPECT_FALSE(PruneRemailerGroups());

    // Groups but no "last update:": both files are written, MODIFIED is the only change.
    const QByteArray noUpdate = "Groups of remailers sharing a machine or operator:\n(a c)\n\n"
                                "a  x\nc  x\n";
    put("mlist.txt", noUpdate);
    ASSERT_TRUE(PruneRemailerGroups());
    EXPECT_EQ(get("mlist.txt"), "MODIFIED\n" + noUpdate);
    EXPECT_EQ(get("mlist.txt.org"), noUpdate);
    RestoreMlist();

    // CR LF files stay CR LF.
    QByteArray crlf = stats("(a c)");
    crlf.replace("\n", "\r\n");
    put("mlist.txt", crlf);
    ASSERT_TRUE(PruneRemailerGroups());
    EXPECT_TRUE(get("mlist.txt").startsWith("MODIFIED\r\nGroups"));
    EXPECT_FALSE(get("mlist.txt").replace("\r\n", "").contains('\n'));
    RestoreMlist();
    EXPECT_EQ(get("mlist.txt"), crlf);
}

// ---- An interrupted pruning -------------------------------------------------------------------

TEST_F(MixFilesTest, InterruptedPruningIsUndoneAtNextStart)
{
    const QByteArray original = stats("(a c)");

    // The program died during the encryption: the pruned copy stands as mlist.txt.
    put("mlist.txt", original);
    ASSERT_TRUE(PruneRemailerGroups());
    ASSERT_TRUE(get("mlist.txt").startsWith("MODIFIED"));
    EXPECT_TRUE(RecoverMlist());
    EXPECT_EQ(get("mlist.txt"), original);
    EXPECT_FALSE(exists("mlist.txt.org"));

    // A second pruning before any restore starts from the download, not from the pruned copy.
    ASSERT_TRUE(PruneRemailerGroups());
    ASSERT_TRUE(PruneRemailerGroups());
    EXPECT_EQ(get("mlist.txt.org"), original);
    RestoreMlist();
    EXPECT_EQ(get("mlist.txt"), original);

    // Died between writing the backup and the pruned copy: mlist.txt is still the download.
    put("mlist.txt.org", original);
    EXPECT_FALSE(RecoverMlist());
    EXPECT_EQ(get("mlist.txt"), original);
    EXPECT_FALSE(exists("mlist.txt.org"));

    // mlist.txt lost: the backup comes back.
    put("mlist.txt.org", original);
    QFile::remove(path("mlist.txt"));
    EXPECT_TRUE(RecoverMlist());
    EXPECT_EQ(get("mlist.txt"), original);

    // A stale backup beside a fresh download is dropped; the download stays.
    put("mlist.txt.org", "old download\n");
    EXPECT_FALSE(RecoverMlist());
    EXPECT_EQ(get("mlist.txt"), original);
    EXPECT_FALSE(exists("mlist.txt.org"));
}

} // namespace
