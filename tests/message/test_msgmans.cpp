/*
 * Checks TMsgManager and WrapLine by feeding them small hand-built messages and comparing the
 * exact lines, indexes and strings that result. A manager is given the address of a StringList and
 * works on that list in place, so the tests edit through the manager and then look at the list
 * itself. The end of the header decides what counts as a field and what as body, so the first
 * tests pin it down and the later ones (lookup, editing, recipients, wrapping) build on it. Tests
 * of index keys first fix the clock through ClockGuard, because keys depend on the time and on the
 * key made before.
 */
#include "message/msgmans.h"

#include "msgtest.h"
#include "support/testutil.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using msgtest::L;

// Holds MsgClock at a chosen time for one scope and puts the real clock back at the end. The
// installed lambda points into this object, so the guard must stay where it is and outlive each
// key made under it.
class ClockGuard {
public:
    explicit ClockGuard(const QDateTime &t)
    {
        now = t;
        // Forgets the last stamp handed out. Without this a later stamp from an earlier test would
        // push the first key past the time set here.
        MsgClock::ResetKeyStamps();
        // Captures the object, not a copy of the time, so a test moves the clock simply by
        // assigning to now.
        MsgClock::SetNow([this] { return now; });
    }
    ~ClockGuard()
    {
        // Takes the lambda out while the object it points to still exists, then clears the stamps
        // so that a fixed time far ahead does not hold back keys made afterwards.
        MsgClock::SetNow(nullptr);
        MsgClock::ResetKeyStamps();
    }
    QDateTime now;
};

} // namespace

// End of header, the "##" pasted-header rule and what each scan covers.
TEST(MsgManager, EndOfHeaderTable)
{
    // eoh is the index of the line that ends the header, or the line count when there is none.
    // bodyCount follows as line count - (eoh + 1): the pasted block has 6 lines and eoh 4, which
    // gives 1, while a message without a separator gives 2 - 3 = -1. So -1 means no body at all
    // and 0 an empty one.
    struct Case {
        StringList lines;
        int eoh;
        int bodyCount;
    } cases[] = {
        { L({ "To: a@b.c", "Subject: x" }), 2, -1 },
        { L({ "To: a@b.c", "", "body" }), 1, 1 },
        { L({ "Subject: a", "", "##", "Chain: x", "", "body" }), 4, 1 },
        { L({ "Subject: a", "", "## ", "Chain: x", "", "body" }), 1, 4 }, // "##" test is exact
        { L({ "Subject: a", "" }), 1, 0 }, // blank last line
        { L({ "Subject: a", "", "##" }), 3, -1 }, // "##" run off the end
        { L({ "Subject: a", "   ", "body" }), 1, 1 }, // blanks only
        { L({}), 0, -1 },
    };
    // Not const, because the manager takes a pointer to a list it may change.
    for (auto &c : cases) {
        TMsgManager m(&c.lines);
        EXPECT_EQ(m.EOH(), c.eoh) << c.lines.Text().constData();
        EXPECT_EQ(m.Header()->EOH(), c.eoh);
        // The start is one past the end of the header even when no separator exists, so it can lie
        // beyond the last line; check Count() before reading.
        EXPECT_EQ(m.Body()->Start(), c.eoh + 1);
        EXPECT_EQ(m.Body()->Count(), c.bodyCount) << c.lines.Text().constData();
    }
}

// A "##" line right after the first blank line carries the header on to the next blank line. Both
// blocks are searched as one header, but a new field goes into the first.
TEST(MsgManager, PastedHeaderBlock)
{
    StringList l = L({ "Subject: a", "", "##", "Chain: x", "", "body" });
    TMsgManager m(&l);
    EXPECT_TRUE(m.HasPastedHeaders());
    EXPECT_EQ(m.GetHeader("Chain:"), "x");
    StringList names;
    // The blank line and the "##" between the blocks are not counted as names.
    EXPECT_EQ(m.GetHeaderNames(names), 2);
    EXPECT_EQ(names[0], "Subject:");
    EXPECT_EQ(names[1], "Chain:");
    m.AddHeader("To: z@y.x");
    // The field lands above the first blank line, not at the end of the pasted block. That pushes
    // the real separator from index 4 to 5, so the body now starts at 6.
    EXPECT_EQ(l[1], "To: z@y.x");
    EXPECT_EQ(m.Body()->Start(), 6);
    EXPECT_EQ(m.Body()->Line(0), "body");
    // Four characters plus two for the line end; sizes count CRLF for each line.
    EXPECT_EQ(m.Body()->Size(), 6);
    m.Body()->Delete(0);
    EXPECT_EQ(m.Body()->Count(), 0);
    EXPECT_EQ(m.Body()->Size(), 0);
}

// AddHeader needs a separator to insert above. With none it leaves the list as it was, while
// lookups still work over all the lines.
TEST(MsgManager, NoBlankLineMeansAllHeader)
{
    StringList l = L({ "To: a@b.c", "Subject: s" });
    TMsgManager m(&l);
    m.AddHeader("X-New: 1");
    EXPECT_EQ(l.Count(), 2);
    EXPECT_EQ(m.GetHeader("Subject:"), "s");
}

// The two match rules: only HasHeader trims; every other lookup (and so every routing
// decision) needs the name at the very start of a line.
TEST(MsgManager, MatchRules)
{
    // The indented "Chain:" tells the two rules apart, and the one in the body must not satisfy
    // FindHeader. "To-Do:" guards against a match on "To" without its colon.
    StringList l
        = L({ "X-Note: hello", " Chain: x", "SUBJECT: Up", "To-Do: list", "", "Chain: body" });
    TMsgManager m(&l);
    EXPECT_TRUE(m.HasHeader("Chain:"));
    EXPECT_EQ(m.FindHeader("Chain:"), -1);
    EXPECT_EQ(m.GetHeader("Chain:"), "");
    // No line starts with "References:", so the result is empty even with true, the value that
    // adds a "<>" entry in ReferencesAndReplyHeaders.
    EXPECT_EQ(m.GetReferences(true), "");
    EXPECT_EQ(m.FindHeader("subject:"), 2);
    EXPECT_EQ(m.GetHeader("subject:"), "Up");
    EXPECT_EQ(m.FindHeader("To:"), -1);
    EXPECT_EQ(m.FindHeader(""), -1);
    EXPECT_FALSE(m.HasHeader(""));
    EXPECT_EQ(m.IndexOfHeader("x-note:"), 0);
}

TEST(MsgManager, FoldedFieldsAndEdits)
{
    // The body line starts with a blank on purpose: code that ran past the separator would take it
    // for a continuation of "To:".
    StringList l = L({ "From: me@x.y", "Subject: part one", " part two", "\tpart three",
        "To: a@b.c", "", " indented body" });
    TMsgManager m(&l);
    // GetHeader keeps the folds as CRLF plus the original blank or TAB; GetSubject turns each fold
    // into a single space.
    EXPECT_EQ(m.GetHeader("Subject:"), "part one\r\n part two\r\n\tpart three");
    EXPECT_EQ(m.GetSubject(), "part one part two part three");
    EXPECT_EQ(m.HeaderFieldEnd("Subject:"), 4);
    EXPECT_EQ(m.HeaderFieldEnd("To:"), 5);
    EXPECT_EQ(m.HeaderFieldEnd("Cc:"), -1);
    // Returns the index where the field stood and removes its continuation lines too, so 7 lines
    // become 4.
    EXPECT_EQ(m.DeleteHeader("Subject:"), 1);
    EXPECT_EQ(l.Count(), 4);
    EXPECT_EQ(l[1], "To: a@b.c");
    EXPECT_EQ(m.DeleteHeader("Subject:"), -1);
    // A field at the end of the header never takes the separator (or the body) with it.
    EXPECT_EQ(m.DeleteHeader("To:"), 1);
    EXPECT_EQ(l.Count(), 3);
    EXPECT_EQ(l[1], "");
    // A separator made of blanks looks like a continuation line, yet it must survive the deletion
    // and still end the header, now at index 0.
    StringList sep = L({ "To: a@b.c", "   ", "body" });
    TMsgManager m2(&sep);
    EXPECT_EQ(m2.DeleteHeader("To:"), 0);
    EXPECT_EQ(sep.Count(), 2);
    EXPECT_EQ(m2.EOH(), 0);
}

TEST(MsgManager, InsertAndPopFields)
{
    StringList l = L({ "X-A: 1", " more", "X-B: 2", "", "text" });
    TMsgManager m(&l);
    // Popping takes the field and its folds off the list. At the separator it returns an empty
    // string and leaves that line in place, so a caller can loop until the result is empty.
    EXPECT_EQ(m.PopFirstField(), "X-A: 1\r\n more");
    EXPECT_EQ(m.PopFirstField(), "X-B: 2");
    EXPECT_EQ(m.PopFirstField(), "");
    EXPECT_EQ(l.Count(), 2);
    EXPECT_EQ(l[1], "text");

    // The blank line and "##" in front of a pasted block are passed over, so its first field is
    // popped like an ordinary one.
    StringList p = L({ "", "##", "Chain: x", "", "b" });
    TMsgManager mp(&p);
    EXPECT_EQ(mp.PopFirstField(), "Chain: x");
    // Continuation lines with no field above them belong to nothing. They are dropped and the
    // result is empty.
    StringList stray = L({ " a", "\tb" });
    TMsgManager ms(&stray);
    EXPECT_EQ(ms.PopFirstField(), "");
    EXPECT_EQ(stray.Count(), 0);
    // A line of blanks ends the fields: the body under it is never popped as a field.
    StringList sep = L({ " stray", "   ", "body" });
    TMsgManager msep(&sep);
    EXPECT_EQ(msep.PopFirstField(), "");
    EXPECT_EQ(sep, L({ "   ", "body" }));
    // The marker lines are removed before the blank line below them ends the fields, so only that
    // line and the body remain.
    StringList psep = L({ "", "##", "  ", "body" });
    TMsgManager mpsep(&psep);
    EXPECT_EQ(mpsep.PopFirstField(), "");
    EXPECT_EQ(psep, L({ "  ", "body" }));
    StringList empty;
    TMsgManager me(&empty);
    EXPECT_EQ(me.PopFirstField(), "");

    StringList ins = L({ "A: 1", "", "b" });
    TMsgManager mi(&ins);
    mi.InsertLine(1, "B: 2");
    EXPECT_EQ(ins[1], "B: 2");
}

TEST(MsgManager, SingleValues)
{
    // The values carry stray blanks and a CR that must not reach the group list. Both
    // "Newsgroups:" and "Post:" are present to show that the first one wins; the list further down
    // has only "Post:", which then supplies the groups.
    StringList l = L({ "Newsgroups:  alt.test, \r alt.anon", "Post: x.y",
        "Attachment: a.txt; ;b.bin,x-uuencode;;c", "Host: mail.example.org", "Sign-On: s",
        "X-Empty:", "", "b" });
    TMsgManager m(&l);
    EXPECT_EQ(m.GetNewsgroups(), "alt.test,alt.anon");
    EXPECT_TRUE(m.IsPost());
    StringList att;
    // An entry of blanks is kept as an empty string, but a truly empty one, as in ";;", ends the
    // list. That is why the count is 3 and "c" is not read.
    EXPECT_EQ(m.GetAttachments(att), 3);
    EXPECT_EQ(att[0], "a.txt");
    EXPECT_EQ(att[1], "");
    EXPECT_EQ(att[2], "b.bin,x-uuencode");
    EXPECT_EQ(m.GetHost(), "mail.example.org");
    StringList vals;
    // Names may be separated by commas or blanks. A field without a value ("X-Empty:") and a
    // missing one ("Fcc:") are both left out, and each result is the whole line with its name.
    EXPECT_EQ(m.GetHeaderValues("Host:,Sign-On: X-Empty: Fcc:", vals), 2);
    EXPECT_EQ(vals[0], "Host: mail.example.org");
    EXPECT_EQ(vals[1], "Sign-On: s");

    StringList p = L({ "Post: a.b", "", "x" });
    TMsgManager mp(&p);
    EXPECT_EQ(mp.GetNewsgroups(), "a.b");
}

TEST(MsgManager, AddressHelpers)
{
    struct {
        const char *text;
        const char *address;
    } extract[] = {
        { "Joe <joe@example.org>", "joe@example.org" },
        { "a@b.c; d@e.f", "a@b.c" },
        { "no address", "" },
        { "x=y@z.org,more", "x=y@z.org" }, // "=" is a character of an address
        { "\"bob@home\" <bob@r.example>", "bob@r.example" },
        { "not-an-address, later@x.org", "later@x.org" },
        { "\tta@b.c", "ta@b.c" }, // a TAB is not a separator, but trimming removes it
        { "Mixed@Case.Org", "Mixed@Case.Org" },
    };
    for (auto &c : extract)
        EXPECT_EQ(TMsgManager::ExtractAddress(c.text), AnsiString(c.address)) << c.text;

    // The rule these rows pin down: at least one character before "@", then a "." somewhere after
    // it, with no line break on the way. So "a@.c" passes, "a.b@c" fails because its dot comes too
    // early, and a break after the dot does no harm.
    struct {
        const char *text;
        bool valid;
    } addr[] = {
        { "a@b.c", true },
        { "@b.c", false },
        { "ab@c", false },
        { "a@.c", true },
        { "a.b@c", false },
        { "a@b\r\n.c", false },
        { "a@b.c\r\nx", true },
        { "", false },
        { "a\n@b.c", false },
    };
    for (auto &c : addr)
        EXPECT_EQ(TMsgManager::IsValidAddress(c.text), c.valid) << c.text;

    // A host needs a dot and no "@"; "localhost" is the one name accepted without a dot, and only
    // in lower case.
    struct {
        const char *text;
        bool valid;
    } host[] = { { "localhost", true }, { "LOCALHOST", false }, { "mail.example.org", true },
        { "user@mail.example.org", false }, { "mailhost", false } };
    for (auto &c : host)
        EXPECT_EQ(TMsgManager::IsValidHost(c.text), c.valid) << c.text;
    // A manager without a list still answers: lookups come back empty.
    TMsgManager none;
    EXPECT_TRUE(none.IsValidHost("a.b"));
    EXPECT_EQ(none.GetHeader("To:"), "");
}

TEST(MsgManager, Recipients)
{
    StringList l
        = L({ "To: a1@x.org, Joe <a2@y.org>", "Cc: A1@X.ORG", "Bcc: nobody, c@z.org", "", "b" });
    TMsgManager m(&l);
    StringList r;
    EXPECT_EQ(m.GetRecipients(r), 3);
    EXPECT_EQ(r[0], "a1@x.org");
    EXPECT_EQ(r[1], "a2@y.org");
    EXPECT_EQ(r[2], "c@z.org");
    EXPECT_EQ(m.FirstRecipient(), "a1@x.org");
    StringList e;
    // Entries are the raw list: the duplicate and "nobody" both count, which makes 5 against 3
    // recipients.
    EXPECT_EQ(m.GetRecipientEntries(e), 5);
    EXPECT_EQ(e[1], "Joe <a2@y.org>");
    EXPECT_EQ(e[2], "A1@X.ORG");

    // A ";" separates entries as a "," does: three entries, as the packets carry them.
    StringList s = L({ "To: a1@x.org; a2@x.org, a3@x.org", "", "b" });
    TMsgManager ms(&s);
    StringList se;
    EXPECT_EQ(ms.GetRecipientEntries(se), 3);
    EXPECT_EQ(se, StringList({ "a1@x.org", "a2@x.org", "a3@x.org" }));
    // The envelope takes the address after a ";" as it takes one after a ",".
    StringList sr;
    EXPECT_EQ(ms.GetRecipients(sr), 3);
    EXPECT_EQ(sr, StringList({ "a1@x.org", "a2@x.org", "a3@x.org" }));
}

// Every field of a recipient name counts, not only the first: a second To:, Cc: or Bcc: line
// (folded or not, in the pasted block too) gives its recipients in line order, each field split
// by its own separator; other fields keep their first-field reading.
TEST(MsgManager, RecipientsOnEveryLineOfAName)
{
    // The fields are mixed so that order shows: results come grouped as To:, Cc:, Bcc:, and in
    // line order within each name. The "To:" under the body must not be read.
    StringList l = L({ "To: a1@x.org", "Cc: c1@x.org", "Subject: s", "To: Joe <a2@y.org>;",
        " a3@y.org", "Bcc: b1@z.org", "cc: C2@x.org, a1@x.org", "Bcc:", "", "##", "Bcc: b2@z.org",
        "", "body", "To: not@header.org" });
    TMsgManager m(&l);
    StringList v;
    EXPECT_EQ(m.GetFieldValues("To:", v), 2);
    EXPECT_EQ(v, StringList({ "a1@x.org", "Joe <a2@y.org>;\r\n a3@y.org" }));
    // The list still holds the "To:" values from the call before, and the comparison shows that
    // they are replaced, not added to. The bare "Bcc:" counts as an empty value here but gives no
    // recipient entry.
    EXPECT_EQ(m.GetFieldValues("Bcc:", v), 3);
    EXPECT_EQ(v, StringList({ "b1@z.org", "", "b2@z.org" }));
    EXPECT_EQ(m.GetFieldValues("Date:", v), 0);
    EXPECT_EQ(m.GetHeader("To:"), "a1@x.org");

    StringList r;
    EXPECT_EQ(m.GetRecipients(r), 7);
    EXPECT_EQ(r, StringList({ "a1@x.org", "a2@y.org", "a3@y.org", "c1@x.org", "C2@x.org", "b1@z.org",
                     "b2@z.org" }));
    StringList e;
    EXPECT_EQ(m.GetRecipientEntries(e), 8);
    EXPECT_EQ(e, StringList({ "a1@x.org", "Joe <a2@y.org>", "a3@y.org", "c1@x.org", "C2@x.org",
                     "a1@x.org", "b1@z.org", "b2@z.org" }));
}

// Empty entries (a doubled, leading or trailing separator, or blanks alone) are skipped; every
// entry after them stays.
TEST(MsgManager, RecipientEntriesSkipEmptyOnes)
{
    const struct {
        const char *field;
        StringList entries;
    } cases[] = {
        { "To: a@x,,b@x", StringList({ "a@x", "b@x" }) },
        { "To: ,a@x, ,b@x,", StringList({ "a@x", "b@x" }) },
        { "To: a@x;;Joe <b@x>;", StringList({ "a@x", "Joe <b@x>" }) },
        { "To: ,", StringList() },
    };
    for (const auto &c : cases) {
        StringList l = L({ c.field, "", "b" });
        TMsgManager m(&l);
        StringList e;
        EXPECT_EQ(m.GetRecipientEntries(e), c.entries.Count()) << c.field;
        EXPECT_EQ(e, c.entries) << c.field;
    }
}

// One reading of a recipient list for every user of it: the count at Queue, the check of bad
// entries, the envelope's RCPT TO, the header that leaves (one To:, one Cc:, entries joined by
// ", ", folded within 78) and the packets' destinations.
TEST(MsgManager, OneListForEveryUser)
{
    // Each row follows one header through all its readers. entries is the split list with
    // duplicates, rcpt the addresses without them, bad the entries that yield no address. In the
    // long "Smith, John" row the first line reaches 77 characters with its comma, so the fifth
    // entry has to fold. A group gives its members as entries, while its name and closing ";" stay
    // in the header.
    const struct {
        const char *what;
        StringList lines; // the header
        StringList entries;
        StringList rcpt;
        StringList bad;
        StringList header; // To: and Cc: as they leave
    } cases[] = {
        { "a \";\" list", L({ "To: a1@x.org; a2@x.org, a3@x.org, a4@x.org, a5@x.org, a6@x.org" }),
            { "a1@x.org", "a2@x.org", "a3@x.org", "a4@x.org", "a5@x.org", "a6@x.org" },
            { "a1@x.org", "a2@x.org", "a3@x.org", "a4@x.org", "a5@x.org", "a6@x.org" }, {},
            { "To: a1@x.org, a2@x.org, a3@x.org, a4@x.org, a5@x.org, a6@x.org" } },
        { "a comma in a display name",
            L({ "To: \"Smith, John\" <j1@x.org>, j2@example.org, j3@example.org, j4@example.org, "
                "j5@example.org" }),
            { "\"Smith, John\" <j1@x.org>", "j2@example.org", "j3@example.org", "j4@example.org",
                "j5@example.org" },
            { "j1@x.org", "j2@example.org", "j3@example.org", "j4@example.org", "j5@example.org" }, {},
            { "To: \"Smith, John\" <j1@x.org>, j2@example.org, j3@example.org, j4@example.org,",
                " j5@example.org" } },
        { "\"@\" in a display name", L({ "To: \"bob@home\" <bob@r.example>" }),
            { "\"bob@home\" <bob@r.example>" }, { "bob@r.example" }, {},
            { "To: \"bob@home\" <bob@r.example>" } },
        { "no address", L({ "To: not-an-address" }), { "not-an-address" }, {},
            { "not-an-address" }, { "To: not-an-address" } },
        { "<> on a second line", L({ "To: a@x.org", "To: <>" }), { "a@x.org", "<>" }, { "a@x.org" },
            { "<>" }, { "To: a@x.org, <>" } },
        { "two To: and two Cc: lines, folded and separated by \";\"",
            L({ "To: t1@x.org;", " t2@x.org", "Cc: c1@x.org", "Subject: s", "cc: c2@x.org; T1@X.ORG",
                "To: Joe <t3@x.org>" }),
            { "t1@x.org", "t2@x.org", "Joe <t3@x.org>", "c1@x.org", "c2@x.org", "T1@X.ORG" },
            { "t1@x.org", "t2@x.org", "t3@x.org", "c1@x.org", "c2@x.org" }, {},
            { "To: t1@x.org, t2@x.org, Joe <t3@x.org>", "Cc: c1@x.org, c2@x.org, T1@X.ORG" } },
        { "empty Bcc entries", L({ "To: a@x.org", "Bcc: , ;" }), { "a@x.org" }, { "a@x.org" }, {},
            { "To: a@x.org" } },
        { "a Bcc group without members", L({ "To: a@x.org", "Bcc: undisclosed-recipients:;" }),
            { "a@x.org" }, { "a@x.org" }, {}, { "To: a@x.org" } },
        { "a Bcc entry without an address", L({ "To: a@x.org", "Bcc: nobody" }), { "a@x.org", "nobody" },
            { "a@x.org" }, { "nobody" }, { "To: a@x.org" } },
        { "a group with members", L({ "To: team: m1@x.org, m2@x.org; other@x.org" }),
            { "m1@x.org", "m2@x.org", "other@x.org" }, { "m1@x.org", "m2@x.org", "other@x.org" }, {},
            { "To: team: m1@x.org, m2@x.org;, other@x.org" } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, because joining rewrites the lines and the row must keep its input.
        StringList lines = c.lines;
        // The rows hold header fields only; the blank line gives the manager an end of header to
        // stop at.
        lines.Add("");
        lines.Add("body");
        TMsgManager m(&lines);
        StringList entries, rcpt, bad;
        EXPECT_EQ(m.GetRecipientEntries(entries), c.entries.Count());
        EXPECT_EQ(entries, c.entries);
        m.GetRecipients(rcpt);
        EXPECT_EQ(rcpt, c.rcpt);
        m.GetBadRecipientEntries(bad);
        EXPECT_EQ(bad, c.bad);

        m.JoinRecipientFields();
        StringList values;
        EXPECT_LE(m.GetFieldValues("To:", values), 1);
        EXPECT_LE(m.GetFieldValues("Cc:", values), 1);
        StringList header;
        for (int i = 0; i < m.EOH(); ++i) {
            const AnsiString l = lines[i];
            // A line with a leading blank is taken once a To: or Cc: line has been picked,
            // whichever field it continues. A new row that folds another field below them would
            // add those lines to header too.
            const bool continues = l.startsWith(' ') && header.Count() > 0;
            if (AnsiLowerCase(l).startsWith("to:") || AnsiLowerCase(l).startsWith("cc:") || continues)
                header.Add(l);
            EXPECT_LE(l.size(), 78) << l.constData();
        }
        EXPECT_EQ(header, c.header);
        // The header that leaves reads as the same list, and so does every RCPT TO.
        StringList after;
        // The Bcc: entries are expected here as well, so joining must leave those fields in the
        // message.
        m.GetRecipientEntries(after);
        EXPECT_EQ(after, c.entries);
        StringList rcptAfter;
        m.GetRecipients(rcptAfter);
        EXPECT_EQ(rcptAfter, c.rcpt);
        // Joined again, nothing changes.
        EXPECT_FALSE(m.JoinRecipientFields());
    }
}

// A list already written as the header writes it keeps its lines as they are.
TEST(MsgManager, JoinedRecipientFieldsKeepTheirLines)
{
    // The lower-case "to:" shows that a field already joined by ", " is not rewritten just to tidy
    // its name. Missing blanks after the colon or comma, as in the second list, do cause a rewrite
    // and a return of true.
    StringList l = L({ "to: a@x.org, b@x.org", "Cc: \"Doe, J\" <j@x.org>", "", "body" });
    const StringList before = l;
    TMsgManager m(&l);
    EXPECT_FALSE(m.JoinRecipientFields());
    EXPECT_EQ(l, before);
    StringList c = L({ "To:a@x.org,b@x.org", "", "body" });
    TMsgManager mc(&c);
    EXPECT_TRUE(mc.JoinRecipientFields());
    EXPECT_EQ(c, L({ "To: a@x.org, b@x.org", "", "body" }));
}

// Index key byte for byte with a fixed clock.
TEST(MsgManager, IndexKeyExample)
{
    ClockGuard clock(QDateTime(QDate(2009, 3, 7), QTime(14, 5, 9, 42)));
    StringList l = L({ "Newsgroups: alt.test", "Subject: Hello", "Attachment: a.bin", "", "body" });
    TMsgManager m(&l);
    const AnsiString key = m.MakeIndexKey();
    // The stamp reads as year, month, day, hour, minute, second and three digits of milliseconds:
    // 09 03 07 14 05 09 042. Fixed widths with leading zeros let keys sort by time when compared
    // as bytes.
    AnsiString expected("090307140509042");
    expected += "\x91\x80\x87";
    expected += "alt.test\x87Hello\x87";
    expected += IntToStr(m.TextLength());
    EXPECT_EQ(key, expected);
    // Each line's length plus 2 for its CRLF, the blank line included: 65 in all.
    EXPECT_EQ(m.TextLength(), 20 + 2 + 14 + 2 + 17 + 2 + 2 + 4 + 2);
    EXPECT_EQ(key.split('\x87').size(), 4);
}

TEST(MsgManager, IndexKeyWhoAndSeparatorBytes)
{
    ClockGuard clock(QDateTime(QDate(2026, 12, 14), QTime(6, 0, 0, 0)));
    // The literal is split because a hex escape takes in every hex digit that follows: "\x87b"
    // would be read as one number.
    StringList l = L({ "Subject: a\x87"
                       "b\xff"
                       "c",
        "", "x" });
    // Appended as a character, since a NUL inside a literal would end the string there.
    l[0].append('\0');
    l[0].append("d");
    TMsgManager m(&l);
    const AnsiString key = m.MakeIndexKey();
    const QList<QByteArray> f = key.split('\x87');
    ASSERT_EQ(f.size(), 4);
    EXPECT_EQ(f[0], AnsiString("261214060000000\x81\x80"));
    EXPECT_EQ(f[1], "unknown");
    // Bytes that would break the key (the separator 0x87, 0xff and NUL) each become "?", so
    // splitting still gives four fields.
    EXPECT_EQ(f[2], AnsiString("a?b?c?d"));
    EXPECT_FALSE(key.contains('\xff'));
    EXPECT_FALSE(key.contains('\0'));

    StringList r = L({ "To: Joe <joe@example.org>", "Cc: x@y.z", "", "x" });
    TMsgManager mr(&r);
    EXPECT_EQ(mr.MakeIndexKey().split('\x87')[1], "joe@example.org");
}

// Two keys in one millisecond (or a clock that steps back) still differ and stay in order.
TEST(MsgManager, IndexKeysInOneMillisecondDiffer)
{
    // The last millisecond of a month, so that adding one has to carry through every part of the
    // stamp.
    ClockGuard clock(QDateTime(QDate(2026, 1, 31), QTime(23, 59, 59, 999)));
    StringList l = L({ "To: a@b.c", "Subject: same", "", "x" });
    TMsgManager m(&l);
    const AnsiString k1 = m.MakeIndexKey();
    const AnsiString k2 = m.MakeIndexKey();
    // An hour back: the third key must follow the last stamp, not the clock, and so gets ...001
    // after the second key's ...000.
    clock.now = clock.now.addSecs(-3600);
    const AnsiString k3 = m.MakeIndexKey();
    EXPECT_NE(k1, k2);
    EXPECT_LT(k1, k2);
    EXPECT_LT(k2, k3);
    EXPECT_TRUE(k2.startsWith("260201000000000"));
    EXPECT_TRUE(k3.startsWith("260201000000001"));
}

TEST(MsgManager, ReferencesAndReplyHeaders)
{
    StringList l = L({ "From: Someone <s@x.org>", "Subject: RE: things", "Message-ID: <m3@x>",
        "References: <r1@x> <r2@x>", " <r3@x>", "Newsgroups: alt.a, alt.b", "Chain: a,b", "",
        "b" });
    TMsgManager m(&l);
    // The references are split and put one to a line, whatever the original folding.
    // ReplyReferences adds the message's own Message-ID at the end.
    EXPECT_EQ(m.GetReferences(false), "<r1@x>\r\n <r2@x>\r\n <r3@x>");
    EXPECT_EQ(m.GetReferences(true), "<r1@x>\r\n <r2@x>\r\n <r3@x>\r\n <>");
    EXPECT_EQ(m.ReplyReferences(), "<r1@x>\r\n <r2@x>\r\n <r3@x>\r\n <m3@x>");
    EXPECT_EQ(
        m.ReplyHeader("References:"), "References: <r1@x>\r\n <r2@x>\r\n <r3@x>\r\n <m3@x>\r\n");
    // "RE:" in any case counts as a reply mark, so no second one is added; an empty subject
    // further down becomes "Re: ".
    EXPECT_EQ(m.ReplyHeader("Subject:"), "Subject: RE: things\r\n");
    EXPECT_EQ(m.ReplyHeader("Newsgroups:"), "Newsgroups: alt.a,\r\n alt.b\r\n");
    EXPECT_EQ(m.ReplyHeader("Post:"), "Post: alt.a,\r\n alt.b\r\n");
    EXPECT_EQ(m.ReplyHeader("To:"), "To: Someone <s@x.org>\r\n");
    // Unlike the lookups above, ReplyHeader matches its name by exact case and gives an empty
    // string for one it does not build.
    EXPECT_EQ(m.ReplyHeader("subject:"), "");
    EXPECT_EQ(m.ReplyHeader("Cc:"), "");

    // The placeholder From: makes the reply go to Author-Address:, with its spelled-out "<AT>" and
    // "<DOT>" put back. The blank before the CRLF is part of the expected text.
    StringList g = L({ "From: Use-Author-Address-Header@[127.1]",
        "Author-Address: joe <AT> example <DOT> org", "", "b" });
    TMsgManager mg(&g);
    EXPECT_EQ(mg.ReplyHeader("To:"), "To: joe@example.org \r\n");
    EXPECT_EQ(mg.ReplyHeader("References:"), "References:\r\n");
    EXPECT_EQ(mg.ReplyHeader("Subject:"), "Subject: Re: \r\n");

    // On one line the "<>" entry disappears and TABs become blanks. "Post:" is returned under the
    // name "Newsgroups:" with no blanks between the groups.
    StringList s = L({ "References: <a@x>  <>\t<b@x>", " <c@x>", "Subject: one", " two",
        "X-T: a\tb", "Post: p.q, r.s", "", "b" });
    TMsgManager ms(&s);
    EXPECT_EQ(ms.SingleLineHeader("References:"), "References: <a@x>  <b@x> <c@x>");
    EXPECT_EQ(ms.SingleLineHeader("Subject:"), "Subject: one \n two");
    EXPECT_EQ(ms.SingleLineHeader("X-T:"), "X-T: a b");
    EXPECT_EQ(ms.SingleLineHeader("Post:"), "Newsgroups: p.q,r.s");
    EXPECT_EQ(ms.SingleLineHeader("Missing:"), "");
}

TEST(MsgManager, WrapLineTable)
{
    // A piece breaks after a blank or "-", which stays at its end. A run without either is cut at
    // width - 1, so 50 characters at width 20 give 19, 19 and 12, though a rest of exactly 20
    // still fits whole. Zero or a negative width turns wrapping off.
    struct Case {
        AnsiString text;
        int width;
        QList<AnsiString> pieces;
    } cases[] = {
        { AnsiString(50, 'x'), 20,
            { AnsiString(19, 'x'), AnsiString(19, 'x'), AnsiString(12, 'x') } },
        { "the quick brown fox jumps over", 20, { "the quick brown fox ", "jumps over" } },
        { "aaaa-bbbbbbbbbbbbbbbbbbbb", 20, { "aaaa-", "bbbbbbbbbbbbbbbbbbbb" } },
        { AnsiString(20, 'x'), 20, { AnsiString(20, 'x') } },
        { "", 20, { "" } },
        { AnsiString(40, 'y'), 0, { AnsiString(40, 'y') } },
        { AnsiString(40, 'y'), -3, { AnsiString(40, 'y') } },
        { "word  next", 5, { "word  next" } },
    };
    for (auto &c : cases) {
        StringList out;
        WrapLine(c.text, out, c.width);
        EXPECT_EQ(out.Items(), c.pieces) << c.text.constData() << " / " << c.width;
    }
    // Widths 1..15 act as 16.
    const AnsiString text = "aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd";
    StringList w16;
    WrapLine(text, w16, 16);
    for (int w = 1; w <= 15; ++w) {
        StringList out;
        WrapLine(text, out, w);
        EXPECT_EQ(out, w16) << w;
    }
    StringList w1;
    WrapLine(AnsiString(40, 'z'), w1, 1);
    // Width 1 acts as 16, and a cut inside a word leaves one less: 15.
    EXPECT_EQ(w1[0].size(), 15);
}

TEST(MsgManager, WrapLongLineKeepsEveryCharacter)
{
    // Blanks fall 37 characters apart with a few "-" between, so narrow widths must cut inside
    // words while 68 can break at a blank.
    AnsiString text;
    for (int i = 0; i < 10000; ++i)
        text += (i % 37 == 0) ? ' ' : (i % 53 == 0 ? '-' : char('a' + i % 26));
    for (int width : { 1, 16, 68, 999 }) {
        StringList out;
        WrapLine(text, out, width);
        AnsiString joined;
        for (const AnsiString &p : out) {
            EXPECT_LE(p.size(), qMax(width, 16));
            joined += p;
        }
        // The pieces joined must give back the text exactly, so no blank may be lost at a break.
        EXPECT_EQ(joined, text);
    }
}

TEST(MsgManager, WrapBodyAndTildes)
{
    StringList l = L({ "Subject: s", "", "> quoted line that is long enough to wrap here",
        "a => b in the middle of a long line", "-- ",
        "plain text that is long enough to be wrapped   ", "~~", "x", "~~", "tail" });
    TMsgManager m(&l);
    // Cuts at the last "~~" and drops it with all below: 10 lines become 8, and the earlier "~~"
    // stays as text.
    m.CutAtTildes();
    EXPECT_EQ(l.Count(), 8);
    EXPECT_EQ(l[7], "x");
    // A line that holds the quote prefix anywhere is left alone, which is why "a => b" stays long.
    // "-- " keeps its trailing blank, but the wrapped paragraph loses the blanks at its end.
    m.WrapBody(20, "> ");
    StringList expected = L({ "Subject: s", "", "> quoted line that is long enough to wrap here",
        "a => b in the middle of a long line", "-- ", "plain text that is ", "long enough to be ",
        "wrapped", "~~", "x" });
    EXPECT_EQ(l, expected);
    StringList keep = l;
    m.WrapBody(0, "> ");
    EXPECT_EQ(l, keep);

    // A "~~" that is the first body line, with no other below it, cuts nothing.
    StringList t = L({ "S: s", "", "~~", "body" });
    TMsgManager mt(&t);
    mt.CutAtTildes();
    EXPECT_EQ(t.Count(), 4);
}

TEST(MsgManager, EstimateSize)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.bin");
    ASSERT_TRUE(vnotest::writeFile(path, QByteArray(5000, 'q')));
    StringList l;
    // The same file twice, once with an encoding named, and one path that does not exist between
    // them.
    l.Add("Attachment: " + FromPath(path) + "; " + FromPath(dir.filePath("missing.bin")) + "; "
        + FromPath(path) + ",x-uuencode");
    l.Add("");
    // Pads the text to exactly 1000 bytes, as the length of the temporary path differs from run to
    // run. The three 2s are the line ends of the field, the blank line and this line.
    l.Add(AnsiString(1000 - 2 - 2 - l[0].size() - 2, 'b'));
    TMsgManager m(&l);
    ASSERT_EQ(m.TextLength(), 1000);
    // Each file that exists adds 5000 + 10 + 120 = 5130, so the total is 1000 + 10260 + 200 =
    // 11460. The missing file adds nothing, and naming an encoding does not change the share.
    EXPECT_EQ(m.EstimateSize(), 1000 + 2 * (5000 + 2 * 5 + 120) + 200);
    StringList n = L({ "To: a@b.c", "", "b" });
    TMsgManager mn(&n);
    EXPECT_EQ(mn.EstimateSize(), mn.TextLength() + 200);
}
