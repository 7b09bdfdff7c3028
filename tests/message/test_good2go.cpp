// Pre-send validation: the fixed order of the checks, each check's box and the user's answers,
// the rewrites that reach the queued message; chains against the real remailer statistics and
// "Pgp:" keys against the system's gpg in a temporary home.

#include "message/good2go.h"
#include "message/msgmans.h"

#include "pgp/gpg.h"
#include "platform/mixlib/mixinternal.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "store/vndbs.h"
#include "support/gpghome.h"
#include "support/testutil.h"
#include "shell/settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// Stands in for the PGP settings group. The source installed by Env::SetUp hands back this list
// when GRP_PGP is asked for, so a test that changes a value here changes what the next read of the
// group sees. Other groups read as empty.
StringList g_pgpSettings;

// One data directory for the whole program: it is gpg's home too, so its path stays short.
class Env : public ::testing::Environment {
public:
    // File names are appended straight to this path, as in dir + "pubring.kbx", so it has to end
    // in a separator for them to land inside the directory.
    static inline AnsiString dir;
    static inline AnsiString alice; // a secret key: the signer
    static inline AnsiString bob; // a public key: a recipient

    static QByteArray gpg(const QStringList &args) { return vnotest::RunGpg(dir, args); }

    // Creates the key, then reads its id back from gpg's colon listing: column 4, counted from
    // zero, of the "pub" record is the long key id. SetUp asserts its 16 hex digits, since the
    // tests cut short ids from its right end.
    static AnsiString makeKey(const char *uid)
    {
        vnotest::MakeGpgKey(dir, uid, "");
        return vnotest::GpgKeyField(dir, uid, "pub", 4);
    }

    // Runs once, before the first test. The steps build on each other: the home exists before the
    // data directories are pointed at it, the settings source is in place before gpg is prepared,
    // and the keys come after that. A failed ASSERT here keeps googletest from running the tests
    // at all.
    void SetUp() override
    {
        dir = vnotest::MakeGpgHome(false);
        ASSERT_FALSE(dir.isEmpty());
        // Has to come before InitDataDirectories, so that the directories are set up on the
        // temporary home and not on the user's own data.
        qputenv("VNO_DATADIR", dir);
        ASSERT_TRUE(InitDataDirectories());
        // The lambda looks at g_pgpSettings each time it is called, so the fixtures can fill the
        // list later, test by test, without installing a new source.
        SetSettingGroupSource(
            [](const AnsiString &g) { return g == GRP_PGP ? g_pgpSettings : StringList(); });
        ASSERT_TRUE(GPGPrepareHome());
        alice = makeKey("Alice <alice@example.org>");
        // Bob's key is known only as a public key.
        bob = makeKey("Bob <bob@example.org>");
        ASSERT_EQ(alice.size(), 16);
        ASSERT_EQ(bob.size(), 16);
        // The full fingerprint is fetched because gpg accepts nothing shorter for deleting a
        // secret key in batch mode. Column 9 of the "fpr" record holds it. With the secret half
        // gone, Bob can be encrypted to but not signed as, which the signing cases depend on.
        const QByteArray fpr = vnotest::GpgKeyField(dir, "<bob@example.org>", "fpr", 9);
        gpg({ "--yes", "--delete-secret-keys", QString::fromLatin1(fpr) });

        // The real remailer statistics of 2026, read on a day when every key in them is valid.
        const QString src = vnotest::fixturesDir() + "/remailer-2026/";
        // The files go in under the same names, directly in the data directory. Without them
        // "frell" and "dizum" would be unknown remailers, and the message from good() would no
        // longer pass the chain check.
        for (const char *f : { "mlist.txt", "rlist.txt", "pubring.mix" })
            ASSERT_TRUE(vnotest::writeFile(ToPath(dir) + f, vnotest::readFile(src + f)));
        // ParseDate gives a day count, so it is scaled to seconds and moved to noon: 2026-02-05 is
        // day 20489, and 20489 * 86400 + 43200 = 1770292800. The fixed clock keeps the expiry
        // dates of the fixture's keys from failing the tests as real time goes on.
        mixlib::SetClockForTesting(std::time_t(*mixlib::ParseDate("2026-02-05")) * 86400 + 43200);
    }

    // Takes back the process-wide state that SetUp changed: the clock, the settings source and the
    // data directories, besides removing the home itself.
    void TearDown() override
    {
        mixlib::SetClockForTesting(0);
        vnotest::RemoveGpgHome(dir);
        SetSettingGroupSource(nullptr);
        ResetDataDirectories();
    }
};

// The variable exists for its initializer, which registers the environment during static
// initialization and so before the tests run. Googletest takes ownership of the object; it must
// not be deleted here.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Turns an expected text into the form the box records: white space at the end is cut and five
// blanks are put on. "isn't valid.   " and "isn't valid." therefore compare alike, while blanks
// before a line break inside the text still have to match exactly.
AnsiString shown(const AnsiString &text)
{
    return TrimRight(text) + "     ";
}

// One expected message box. The text is written as in the program and goes through shown() before
// it is compared, so its trailing blanks don't matter.
struct Box {
    AnsiString text;
    int type;
    int buttons;
    // The answer Enter gives, where it matters (mrNone: not checked).
    int defaultResult = mrNone;
};

// Common start of several address boxes. It ends in a line break, so the blank that begins some of
// the texts added to it is the first character of the second line and part of the comparison.
const AnsiString P = "Your message requires valid Host, From and To addresses. \n";

const Box kNoBody { "Problem! Your message has no body text! Is it possible you \n"
                    "didn't skip a line between the headers and body of the message? \n"
                    "Please have a look.",
    mtInformation, mbOK };
// OK and Cancel lead to different results: after mrOk the Fcc line is rewritten to "Fcc: outbox"
// and the checks go on, after mrCancel the validation fails.
const Box kFcc { "Sorry to say, the only Fcc folder available in novice mode   \n"
                 "is the outbox. I can fix that for you right now, or cancel   \n"
                 "the send.",
    mtInformation, mbOKCancel };
const Box kNym { "Sorry to say, nym messages can't be sent in novice mode. They need   \n"
                 "PGP signing and encryption, which novice mode doesn't do. Please   \n"
                 "remove the Nym: header, or switch to Expert mode.",
    mtInformation, mbOK };
const Box kNoChainNovice { "Your message doesn't have a 'Chain' header. You'll have to add one.  \n"
                           "If you are uncertain about what's required, just add this header:  \n"
                           "Chain: *,*,*; copies=2;",
    mtInformation, mbOK };
// The one constant here that also pins the default button. Cancel must be the default, so that
// pressing Enter doesn't send a message without anonymity.
const Box kNoChainExpert {
    "Your message doesn't have a 'Chain' header. It will NOT be anonymous!  \n"
    "Continue anyway?  ",
    mtConfirmation, mbOKCancel, mrCancel
};
const Box kBoth { "Your message has both a Newsgroups: header and a Post: header.   \n"
                  "Pick one. You can't have both!",
    mtInformation, mbOK };
// The length cases in ChecksInTheirOrder fix where this box starts to appear; the text itself is
// compared word for word, uneven blanks included.
const Box kPostLength {
    "Problem! You're using a Post: header but the length of the unfolded   \n"
    "groups together, exceeds 67 characters. I can't fold or paste the Post  \n"
    "header. You need to trim the number of groups, or use a Newsgroups:   \n"
    "header with mail2news gateway. If you use the Newsgroups header, you        \n"
    "are only limited by the number of newsgroups the mail2news gateway   \n"
    "will allow. Some allow 5 while others allow 3. If you have too many, your   \n"
    "message will be discarded. If you don't know how many are allowed,   \n"
    "stay with a maximum of 3.",
    mtInformation, mbOK
};

// Blind copies can't go through the remailers: the Bcc: field is taken out before the packets.
const Box kBlindCopies { "Problem! Your message goes through the remailers, and a blind copy can't: "
                         "I take the Bcc: header out before I make the remailer packets, so they "
                         "carry only the recipients of To: and Cc:. Your Bcc: recipients would "
                         "get nothing.\n\n"
                         "Please send each of them the message on its own (the address on its "
                         "To: line), or move them to To: or Cc:, where every recipient sees them.",
    mtError, mbOK };

// A nym message takes its chain only from a Chain: header that names one.
const Box kNymEmptyChain { "Problem! Your nym message has an empty 'Chain:' header. A nym message   \n"
                           "takes its chain only from a 'Chain:' header that names one, so this one   \n"
                           "would go to the nymserver without the remailers, and the nymserver would   \n"
                           "see where it came from.\n\n"
                           "Please give the chain, for example:  Chain: *,*,*",
    mtError, mbOK };

// The name is passed with its colon, "X-Mailer:" for example, because the box shows it that way.
// The mode changes the advice after the name, not the icon or the buttons.
Box unknownHeader(const char *name, bool expert)
{
    return { AnsiString("Problem! I've encountered a header I don't recognize:   \n") + name
            + (expert ? "\n\nIf it isn't mispelled but instead a valid header that I'm   \n"
                        "not programmed to understand, you can add it via \n"
                        "'Email headers' on the Tools menu."
                      : "\n\nMaybe it's a typo or some such. Please take a look   \n"
                        "and remove it if necessary."),
        mtInformation, mbOK };
}

// Leaves defaultResult at mrNone, so run() doesn't look at the default button of such a box. The
// same goes for error().
Box info(const AnsiString &text)
{
    return { text, mtInformation, mbOK };
}
Box error(const AnsiString &text)
{
    return { text, mtError, mbOK };
}

// A message that passes every check: an anonymous mail through two real remailers.
std::vector<AnsiString> good()
{
    // Tests address these lines by position: From 0, To 1, Host 2, Chain 3, Subject 4, the
    // separator 5, the body 6. Moving or adding a line here shifts the insertion points in the
    // case table and breaks the tests that read lines[3] as the chain.
    return { "From: me@example.org", "To: you@example.com", "Host: smtp.example.com",
        "Chain: frell,dizum", "Subject: hello", "", "Body line" };
}

// The new line ends up at index "at", which may be at most the size of the list. In nested calls
// the outer index counts the line already inserted: after a Bcc at 2, index 5 lies between Chain
// and Subject, not after Subject.
std::vector<AnsiString> with(std::vector<AnsiString> l, int at, const AnsiString &line)
{
    l.insert(l.begin() + at, line);
    return l;
}
// Drops each line that starts with the prefix, body lines included, and works on a copy. A prefix
// that matches nothing leaves the message as it was.
std::vector<AnsiString> without(std::vector<AnsiString> l, const AnsiString &prefix)
{
    std::erase_if(l, [&](const AnsiString &s) { return s.startsWith(prefix); });
    return l;
}
// Swaps the whole line, not just the prefix, on each line that matches. If nothing matches, the
// message comes back unchanged and a case would quietly test the good message, so the prefix has
// to fit good() or the list given.
std::vector<AnsiString> replaced(
    std::vector<AnsiString> l, const AnsiString &prefix, const AnsiString &line)
{
    for (AnsiString &s : l)
        if (s.startsWith(prefix))
            s = line;
    return l;
}

StringList toList(const std::vector<AnsiString> &l)
{
    StringList out;
    for (const AnsiString &s : l)
        out.Add(s);
    return out;
}

// Gives each test its own database and a clean slate of boxes and PGP settings, because VNDB, the
// message box seam and g_pgpSettings are all global and would carry over from one test to the
// next.
class Good2GoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MessageBoxSeam::clear();
        g_pgpSettings.Clear();
        m_db = std::make_unique<TVNDB>("");
        // The global is a plain pointer to what m_db owns. It stays valid until the fixture is
        // destroyed, and TearDown resets it before that happens.
        VNDB = m_db.get();
    }
    void TearDown() override
    {
        VNDB = nullptr;
        MessageBoxSeam::clear();
    }

    // Runs the validation with the queued answers; checks the boxes shown, in order.
    bool run(bool expert, StringList &lines, const std::vector<int> &answers,
        const std::vector<Box> &boxes, const char *name)
    {
        // Drops boxes recorded by an earlier run in the same test, which would otherwise be
        // counted as boxes of this one.
        MessageBoxSeam::clear();
        for (int a : answers)
            MessageBoxSeam::queueAnswer(a);
        const bool ok = Good2Go(nullptr, expert, lines);
        const QList<MessageBoxRecord> got = MessageBoxSeam::shown();
        // The number of boxes must match exactly, which is how a case shows that the checks after
        // a failed one didn't speak up. EXPECT is used because the ASSERT macros return without a
        // value and can't stand in a function returning bool.
        EXPECT_EQ(got.size(), qsizetype(boxes.size())) << name;
        // Stops at the shorter of the two lists, so a missing or surplus box is reported by the
        // count above and doesn't lead to reading past the end.
        for (int i = 0; i < qMin<int>(got.size(), int(boxes.size())); ++i) {
            EXPECT_EQ(got[i].text, shown(boxes[i].text)) << name << " box " << i;
            EXPECT_EQ(got[i].type, boxes[i].type) << name << " box " << i;
            EXPECT_EQ(got[i].buttons, boxes[i].buttons) << name << " box " << i;
            if (boxes[i].defaultResult != mrNone) {
                EXPECT_EQ(got[i].defaultResult, boxes[i].defaultResult) << name << " box " << i;
            }
        }
        return ok;
    }

    std::unique_ptr<TVNDB> m_db;
};

// One row of the table in ChecksInTheirOrder. The answers are queued in the order the boxes are
// expected, and a row may leave out "after" thanks to its default.
struct Case {
    const char *name;
    bool expert;
    std::vector<AnsiString> lines;
    std::vector<int> answers;
    std::vector<Box> boxes;
    bool result;
    // The text after the run; empty: unchanged.
    std::vector<AnsiString> after = {};
};

// Order is proved by messages with two faults. A blank body together with an unknown header must
// give the body box alone; a novice's wrong Fcc together with a missing chain must give both
// boxes, Fcc first, since that fault can be repaired and the checks go on.
TEST_F(Good2GoTest, ChecksInTheirOrder)
{
    // A real directory with an absolute path, for the case where Host names a directory. The bare
    // name "outdir" is refused in another case, so the full path is what makes the difference.
    const AnsiString dirHost = Env::dir + "outdir";
    ASSERT_TRUE(QDir().mkpath(ToPath(dirHost)));
    // A post through the remailers, without a To line. Here Post stands at 1 and Host at 2, which
    // the insertions into this list rely on.
    const std::vector<AnsiString> news = { "From: me@example.org", "Post: alt.test",
        "Host: smtp.example.com", "Chain: frell,dizum", "Subject: hello", "", "Body" };

    // Two rows mark the edge of the Post length, counted without the blank after the comma. 46
    // letters, a comma and "alt.test" make 46 + 1 + 8 = 55 and pass; one letter more makes 56 and
    // brings up kPostLength. A row without answers whose box offers a choice, such as the one for
    // Enter, relies on the box's default.
    const std::vector<Case> cases = {
        { "good message", true, good(), {}, {}, true },
        { "good message, novice", false, good(), {}, {}, true },
        // 1. body
        { "blank body only", true, replaced(good(), "Body", "   "), {}, { kNoBody }, false },
        { "no separator line", true, without(without(good(), "Body"), "Subject"), {}, { kNoBody },
            false },
        { "no body and an unknown header: the body is first", true,
            with(replaced(good(), "Body", ""), 0, "X-Mailer: y"), {}, { kNoBody }, false },
        // 2. Fcc in novice mode
        { "novice Fcc fixed", false, with(good(), 2, "Fcc: Sent"), { mrOk }, { kFcc }, true,
            with(good(), 2, "Fcc: outbox") },
        { "novice Fcc cancelled", false, with(good(), 2, "Fcc: Sent"), { mrCancel }, { kFcc },
            false },
        { "novice Fcc: Outbox in capitals", false, with(good(), 2, "Fcc: Outbox"), {}, {}, true },
        { "novice empty Fcc", false, with(good(), 2, "Fcc:"), {}, {}, true },
        { "expert Fcc never asked", true, with(good(), 2, "Fcc: Sent"), {}, {}, true },
        // The fix stays in the text when a later check stops.
        { "novice Fcc fixed, then no chain", false, with(without(good(), "Chain:"), 2, "Fcc: Sent"),
            { mrOk }, { kFcc, kNoChainNovice }, false,
            with(without(good(), "Chain:"), 2, "Fcc: outbox") },
        // Whistle Blower mode refuses nym requests.
        { "novice Nym", false, with(good(), 0, "Nym: me@nym.example.com"), {}, { kNym }, false },
        { "novice empty Nym", false, with(good(), 0, "Nym:"), {}, {}, true },
        { "expert Nym", true, with(good(), 0, "Nym: me@nym.example.com"), {}, {}, true },
        // 4. header names
        { "unknown header, expert", true, with(good(), 1, "X-Mailer: y"), {},
            { unknownHeader("X-Mailer:", true) }, false },
        { "unknown header, novice", false, with(good(), 1, "X-Mailer: y"), {},
            { unknownHeader("X-Mailer:", false) }, false },
        { "final-format in any case", true, with(good(), 1, "FINAL-FORMAT: x"), {}, {}, true },
        { "known names in any case", true, with(good(), 1, "x-no-archive: yes"), {}, {}, true },
        { "non-header", true, with(good(), 1, "just words"), {},
            { info("Problem! I have a non-header among your message headers. \nThe line is: "
                   "just words") },
            false },
        { "continuation line without colon", true, with(good(), 5, " more subject"), {}, {}, true },
        { "pasted headers are examined", true,
            { "From: me@example.org", "To: you@example.com", "Host: smtp.example.com",
                "Chain: frell,dizum", "", "##", "X-Pasted: 1", "", "Body" },
            {}, { unknownHeader("X-Pasted:", true) }, false },
        // 5. addresses
        { "a: no Host", true, without(good(), "Host:"), {},
            { info("Your message doesn't have a 'Host:' header!   ") }, false },
        { "b: empty Host", true, replaced(good(), "Host:", "Host:   "), {},
            { info("Your message has an empty 'Host:' header!   ") }, false },
        { "c: Host without a dot", true, replaced(good(), "Host:", "Host: mailhub"), {},
            { error(P + " Your Host server isn't valid.   ") }, false },
        { "c: Host an SMTP profile", true, replaced(good(), "Host:", "Host: myprofile"), {}, {},
            true },
        { "c: Host an existing directory", true, replaced(good(), "Host:", "Host: " + dirHost), {},
            {}, true },
        { "c: Host a relative directory name", true, replaced(good(), "Host:", "Host: outdir"), {},
            { error(P + " Your Host server isn't valid.   ") }, false },
        { "c: Host a mail address", true, replaced(good(), "Host:", "Host: a@b.example"), {},
            { error(P + " Your Host server isn't valid.   ") }, false },
        { "d: bad From", true, replaced(good(), "From:", "From: me"), {},
            { error(P + " Your From address isn't valid.   ") }, false },
        { "d: From with a name", true, replaced(good(), "From:", "From: Me <me@example.org>"), {},
            {}, true },
        { "e: no To", true, without(good(), "To:"), {},
            { info(P + "Your message doesn't have a To: header.   ") }, false },
        { "e: Newsgroups does not stand in for To", true,
            replaced(good(), "To:", "Newsgroups: alt.test"), {},
            { info(P + "Your message doesn't have a To: header.   ") }, false },
        { "f: empty To", true, replaced(good(), "To:", "To: "), {},
            { info(P + "Your message's To: header is empty.   ") }, false },
        // An entry that is no e-mail address is named, on any recipient line.
        { "g: To with a name only", true, replaced(good(), "To:", "To: Somebody"), {},
            { error(P + " 'Somebody' isn't an e-mail address. ") }, false },
        { "g: To not-an-address on a second line", true, with(good(), 2, "To: not-an-address"), {},
            { error(P + " 'not-an-address' isn't an e-mail address. ") }, false },
        { "g: an empty angle address", true, replaced(good(), "To:", "To: you@example.com, <>"), {},
            { error(P + " '<>' isn't an e-mail address. ") }, false },
        { "g: Cc without an address", true, with(good(), 2, "Cc: ok@example.com; Joe Bloggs"), {},
            { error(P + " 'Joe Bloggs' isn't an e-mail address. ") }, false },
        { "g: only a group without members", true,
            replaced(good(), "To:", "To: undisclosed-recipients:;"), {},
            { info(P + "Your message doesn't have any recipients! ") }, false },
        { "g: a group without members beside a recipient", true,
            with(good(), 2, "Cc: undisclosed-recipients:;"), {}, {}, true },
        { "g: \"@\" in a display name", true,
            replaced(good(), "To:", "To: \"bob@home\" <bob@r.example>"), {}, {}, true },
        { "g: a comma in a display name and a \";\" list", true,
            replaced(good(), "To:", "To: \"Smith, John\" <j1@x.example>; a2@x.example,a3@x.example"), {},
            {}, true },
        { "h: bad Cc", true, with(good(), 2, "Cc: ok@example.com, bad@nodot"), {},
            { error(P + " Your recipient address 'bad@nodot' isn't valid. ") }, false },
        { "e-h: Post without To", true, news, {}, {}, true },
        // 6. chain
        { "no chain, novice", false, without(good(), "Chain:"), {}, { kNoChainNovice }, false },
        { "no chain, expert goes on", true, without(good(), "Chain:"), { mrOk }, { kNoChainExpert },
            true },
        { "no chain, expert cancels", true, without(good(), "Chain:"), { mrCancel },
            { kNoChainExpert }, false },
        // Enter keeps the message from going out in the clear.
        { "no chain, expert presses Enter", true, without(good(), "Chain:"), {},
            { kNoChainExpert }, false },
        // An empty Chain: is the random chain, for every check; one on a continuation line
        // makes nothing anonymous.
        { "empty chain, expert", true, replaced(good(), "Chain:", "Chain:"), {}, {}, true },
        { "empty chain, novice", false, replaced(good(), "Chain:", "Chain:   "), {}, {}, true },
        // Not for a nym message: it would leave for the nymserver without the remailers.
        { "nym message with an empty chain", true,
            with(replaced(good(), "Chain:", "Chain:"), 0, "Nym: me@nym.example.com"), {},
            { kNymEmptyChain }, false },
        { "nym message with a chain", true, with(good(), 0, "Nym: me@nym.example.com"), {}, {},
            true },
        { "chain only on a continuation line, novice", false,
            replaced(good(), "Chain:", "   Chain: frell,dizum"), {}, { kNoChainNovice }, false },
        // 7, 8. news
        { "Newsgroups and Post", true, with(news, 1, "Newsgroups: alt.test"), {}, { kBoth },
            false },
        { "Post groups of 55 characters", true,
            replaced(news, "Post:", "Post: " + AnsiString(46, 'a') + ", alt.test"), {}, {}, true },
        { "Post groups of 56 characters", true,
            replaced(news, "Post:", "Post: " + AnsiString(47, 'a') + ", alt.test"), {},
            { kPostLength }, false },
        // Blind copies through the remailers are refused, on any line, pasted too; without a
        // chain (a direct send) and in a nym message (sealed for the nym server) they go.
        { "Bcc through the remailers", true, with(good(), 2, "Bcc: hidden@example.com"), {},
            { kBlindCopies }, false },
        { "Bcc through the remailers, novice", false, with(good(), 2, "Bcc: hidden@example.com"), {},
            { kBlindCopies }, false },
        { "Bcc on two lines", true,
            with(with(good(), 2, "Bcc: a@example.com"), 5, "Bcc: b@example.com, c@example.com"), {},
            { kBlindCopies }, false },
        { "Bcc folded", true, with(with(good(), 2, "Bcc: a@example.com,"), 3, "  b@example.com"), {},
            { kBlindCopies }, false },
        { "an empty Bcc, then a Bcc with a recipient", true,
            with(with(good(), 2, "Bcc:"), 3, "Bcc: b@example.com"), {}, { kBlindCopies }, false },
        { "Bcc naming somebody without an address", true, with(good(), 2, "Bcc: Somebody"), {},
            { error(P + " 'Somebody' isn't an e-mail address. ") }, false },
        { "Bcc: nobody", true, with(good(), 2, "Bcc: nobody"), {},
            { error(P + " 'nobody' isn't an e-mail address. ") }, false },
        // A Bcc: field that names nobody is no blind copy.
        { "Bcc of empty entries", true, with(good(), 2, "Bcc: , ;"), {}, {}, true },
        { "Bcc of a group without members", true, with(good(), 2, "Bcc: undisclosed-recipients:;"),
            {}, {}, true },
        { "Bcc in the pasted block", true,
            { "From: me@example.org", "To: you@example.com", "Host: smtp.example.com",
                "Chain: frell,dizum", "", "##", "Bcc: hidden@example.com", "", "Body" },
            {}, { kBlindCopies }, false },
        { "Bcc in a post", true, with(news, 2, "Bcc: hidden@example.com"), {}, { kBlindCopies },
            false },
        // An empty Chain: is a random chain through the remailers all the same.
        { "Bcc with an empty chain", true,
            with(replaced(good(), "Chain:", "Chain:"), 2, "Bcc: hidden@example.com"), {},
            { kBlindCopies }, false },
        { "empty Bcc lines through the remailers", true,
            with(with(good(), 2, "Bcc:"), 3, "Bcc: , "), {}, {}, true },
        { "Bcc without a chain, expert goes on", true,
            with(without(good(), "Chain:"), 2, "Bcc: hidden@example.com"), { mrOk },
            { kNoChainExpert }, true },
        { "Bcc in a nym message", true,
            with(with(good(), 0, "Nym: me@nym.example.com"), 3, "Bcc: hidden@example.com"), {}, {},
            true },
        { "Cc through the remailers", true, with(good(), 2, "Cc: open@example.com"), {}, {}, true },
        // 9. the chain against the real remailer data
        { "unknown remailer", true, replaced(good(), "Chain:", "Chain: frell,nosuch"), {},
            { info("Problem! In your chain, the remailer 'nosuch' doesn't exist! ") }, false },
    };

    // Needed before the loop: "myprofile" has no dot and passes as a Host just because a profile
    // of that name is stored. "mailhub", equally without a dot but not stored, is refused.
    ASSERT_TRUE(WriteSmtpHosts(VNDB, StringList { "myprofile=host=smtp.example.com" }));
    for (const Case &c : cases) {
        // A fresh list for each case, since Good2Go may rewrite the lines it is given.
        StringList lines = toList(c.lines);
        const bool ok = run(c.expert, lines, c.answers, c.boxes, c.name);
        EXPECT_EQ(ok, c.result) << c.name;
        // The text is compared only for rows that give one, such as those where the Fcc fix must
        // show up in the lines.
        if (!c.after.empty()) {
            EXPECT_EQ(lines.Items(), toList(c.after).Items()) << c.name;
        }
    }
}

// Checks that the chain is normalized in the caller's list. From "frell , *, (dizum.paranoia)" the
// blanks go, the "*" stays for later, and the group becomes one of its two members.
TEST_F(Good2GoTest, ChainIsRewrittenInTheQueuedText)
{
    // A random group in the last place is resolved to one remailer of the group.
    StringList lines = toList(replaced(good(), "Chain:", "Chain: frell , *, (dizum.paranoia)"));
    EXPECT_TRUE(run(true, lines, {}, {}, "group"));
    // run() reports how many boxes came up; this adds their wording to the failure, so that a
    // chain refused by the statistics can be told from another fault.
    for (const auto &b : MessageBoxSeam::shown())
        ADD_FAILURE() << b.text.constData();
    const AnsiString chain = lines[3];
    // The pick within the group is random, so both members have to be accepted.
    EXPECT_TRUE(chain == "Chain: frell,*,dizum" || chain == "Chain: frell,*,paranoia")
        << chain.constData();
}

TEST_F(Good2GoTest, OversizeMessageAgainstTheExitsLimit)
{
    // dizum takes at most 64K: the user is warned and may stop.
    std::vector<AnsiString> big = good();
    // Takes off "Body line" and leaves the separator as the last line, so the lines added next
    // form the body.
    big.pop_back();
    // 1600 lines of 60 characters are 96000 bytes before line ends are counted, well above 64K =
    // 65536, so the warning doesn't hang on how line ends or headers are reckoned.
    for (int i = 0; i < 1600; ++i)
        big.push_back(AnsiString(60, 'x'));
    // Names dizum because it is last in the chain of good(); the limit that counts is that of the
    // remailer delivering the message.
    const Box warning { "My information says the remailer you've chosen for last \n(dizum) won't "
                        "deliver a message as large as yours. Possibly \n"
                        "you know something I don't. \n\n"
                        "I can get a list of good ones. Would you like too choose a \n"
                        "different remailer?",
        mtWarning, mbYesNoCancel };
    StringList lines = toList(big);
    EXPECT_FALSE(run(true, lines, { mrCancel }, { warning }, "cancel"));
    // Built anew, so that the second run doesn't depend on what the cancelled one left in the
    // list.
    lines = toList(big);
    EXPECT_TRUE(run(true, lines, { mrNo }, { warning }, "keep the chain"));
    // Answering No means the user keeps the exit chosen, so the chain line must come through
    // untouched.
    EXPECT_EQ(lines[3], "Chain: frell,dizum");
}

// ---- "Pgp:" keys against the real gpg

class PgpKeysTest : public Good2GoTest {
protected:
    // The base SetUp has to run first, because it empties g_pgpSettings; values set before it
    // would be lost. What follows is a complete setup, with PGP enabled and Alice, whose secret
    // key is present, as the default key.
    void SetUp() override
    {
        Good2GoTest::SetUp();
        g_pgpSettings.SetValue("pgp", "1");
        g_pgpSettings.SetValue("pubring", Env::dir + "pubring.kbx");
        g_pgpSettings.SetValue("defkey", Env::alice);
    }
    // Puts the Pgp line into a good message and runs the key check alone. Mind the sense of the
    // result: true means the message is stopped, the opposite of Good2Go, where true lets it go.
    // The list is declared before the manager that gets its address, so it outlives it.
    bool check(const AnsiString &pgp)
    {
        StringList lines = toList(with(good(), 1, pgp));
        TMsgManager msg(&lines);
        MessageBoxSeam::clear();
        return CheckPgpKeys(nullptr, &msg);
    }
};

// Each row names keys in one Pgp header and says whether the check stops the message and with
// which box. Real ids from Env are mixed with made-up ones that aren't in the keyring.
TEST_F(PgpKeysTest, KeysNamedInThePgpHeader)
{
    const AnsiString alice = Env::alice, bob = Env::bob;
    struct K {
        AnsiString pgp;
        bool stops;
        AnsiString box; // "" for none
    };
    // The short ids are the last 8 of the 16 digits, with "0x" in front. Missing encryption keys
    // are gathered into one box, one per line and in header order, with "0x" added or put in small
    // letters: "DEADBEEF, 0XFEEDFACE" is listed as 0xDEADBEEF and 0xFEEDFACE. The wording changes
    // from "key doesn't" to "keys don't" with the second one. The last row also has a folded line
    // and blanks around "=".
    const std::vector<K> cases = {
        { "Pgp:", false, "" },
        { "Pgp: sign=" + alice, false, "" },
        { "Pgp: sign=0x" + alice.right(8), false, "" },
        { "Pgp: sign=" + alice + "; encrypt=" + bob + "," + alice, false, "" },
        { "Pgp: encrypt=0x" + bob.right(8) + "; sign=" + alice, false, "" },
        // Written in small letters, the id still names the key.
        { "Pgp: encrypt=" + AnsiLowerCase(bob), false, "" },
        // Bob's secret key is not here: he can be written to, not signed as.
        { "Pgp: sign=" + bob, true,
            "The signing key, " + bob + ", in your Pgp header doesn't exist!   " },
        { "Pgp: sign=0xDEADBEEF", true,
            "The signing key, 0xDEADBEEF, in your Pgp header doesn't exist!   " },
        { "Pgp: encrypt=" + bob + ",0xDEADBEEF", true,
            "The following encryption key in your Pgp header doesn't exist!   \n0xDEADBEEF" },
        { "Pgp: sign = " + alice + " ;\r\n encrypt=DEADBEEF, 0XFEEDFACE", true,
            "The following encryption keys in your Pgp header don't exist!   \n"
            "0xDEADBEEF\n0xFEEDFACE" },
    };
    for (const K &c : cases) {
        EXPECT_EQ(check(c.pgp), c.stops) << c.pgp.constData();
        if (c.box.isEmpty()) {
            EXPECT_TRUE(MessageBoxSeam::shown().isEmpty()) << c.pgp.constData();
        } else {
            // ASSERT, because last() below needs a recorded box. A failure here ends the whole
            // test, so the remaining rows aren't tried.
            ASSERT_EQ(MessageBoxSeam::shown().size(), 1) << c.pgp.constData();
            EXPECT_EQ(MessageBoxSeam::last().text, shown(c.box)) << c.pgp.constData();
            EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);
        }
    }
}

TEST_F(PgpKeysTest, IncompleteSetupLetsTheMessagePass)
{
    // With PGP switched off the unknown key isn't reported. The setup box is the only one, and the
    // check returns false, meaning it doesn't stop the message.
    g_pgpSettings.SetValue("pgp", "0");
    EXPECT_FALSE(check("Pgp: sign=0xDEADBEEF"));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text,
        shown("Problem! You are trying to use PGP but PGP isn't enabled! You'll  \n"
              "need to fix that in the Options Dialog. "));

    // In the series: the setup box, and the message goes on.
    StringList lines = toList(with(good(), 1, "Pgp: sign=0xDEADBEEF"));
    // Clears the box left by check() above, so that the count after Good2Go covers the series
    // alone.
    MessageBoxSeam::clear();
    EXPECT_TRUE(Good2Go(nullptr, true, lines));
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
}

// The unknown header goes in at index 0, above the Pgp line, so if the header names were examined
// earlier its box would show up. Exactly one box, about the signing key, proves that the key check
// comes before them.
TEST_F(PgpKeysTest, MissingKeyStopsTheSeriesBeforeTheHeaderNames)
{
    StringList lines = toList(with(with(good(), 1, "Pgp: sign=0xDEADBEEF"), 0, "X-Odd: 1"));
    EXPECT_FALSE(run(true, lines, {},
        { info("The signing key, 0xDEADBEEF, in your Pgp header doesn't exist!   ") }, "pgp"));
}

TEST(ParsePgpSignEncrypt, Parts)
{
    // Hides the address text P of the outer scope within this test. Here "sign" and "keys" are the
    // expected outputs for one header value.
    struct P {
        const char *value;
        const char *sign;
        QList<AnsiString> keys;
    };
    // White space inside an id is dropped, so "BB BB" becomes BBBB and a key broken over a line
    // end is joined again. A value ends at a second "=": "sign=AAAA=x" gives AAAA. An empty
    // "encrypt=" gives an empty list, not a list with one empty key.
    const std::vector<P> cases = {
        { "sign=AAAA; encrypt=BBBB,CCCC", "AAAA", { "BBBB", "CCCC" } },
        { "encrypt=BBBB;sign=AAAA", "AAAA", { "BBBB" } },
        { "SIGN=AAAA", "AAAA", {} },
        { "Encrypt = BB BB ,\tCC\r\nCC", "", { "BBBB", "CCCC" } },
        { "sign=AAAA=x; encrypt=BBBB=y", "AAAA", { "BBBB" } },
        // Only the first two fields count.
        { "x=1; y=2; sign=AAAA", "", {} },
        { "sign=; encrypt=;", "", {} },
        { "", "", {} },
    };
    for (const P &c : cases) {
        AnsiString sign;
        StringList keys;
        // A leftover entry shows that the function replaces the list instead of adding to it;
        // otherwise "old" would turn up in each result, even for the empty value.
        keys.Add("old");
        ParsePgpSignEncrypt(c.value, sign, keys);
        EXPECT_EQ(sign, AnsiString(c.sign)) << c.value;
        EXPECT_EQ(keys.Items(), c.keys) << c.value;
    }
}

} // namespace
