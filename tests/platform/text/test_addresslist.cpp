// The one reading of an address list: what every user of it (the count, the checks, the envelope,
// the packets, the header that leaves) is given.

#include "platform/text/addresslist.h"

#include <gtest/gtest.h>

namespace {

// An entry as "text|address|name|group"; the address is empty for an entry that is none.
std::vector<std::string> Describe(const addresslist::List &list)
{
    std::vector<std::string> out;
    for (const addresslist::Entry &e : list.entries)
        out.push_back(e.text + "|" + e.address + "|" + e.name + "|" + e.group);
    return out;
}

} // namespace

TEST(AddressList, ReadsEveryKindOfEntry)
{
    const struct
    {
        const char *value;
        std::vector<std::string> entries;
        const char *text; // as the header that leaves writes the list
    } cases[] = {
        // Plain lists, and ";" as a separator as much as ",".
        {"a1@x.org", {"a1@x.org|a1@x.org||"}, "a1@x.org"},
        {"a1@x.org, a2@x.org", {"a1@x.org|a1@x.org||", "a2@x.org|a2@x.org||"}, "a1@x.org, a2@x.org"},
        {"a1@x.org; a2@x.org, a3@x.org,a4@x.org;a5@x.org",
         {"a1@x.org|a1@x.org||", "a2@x.org|a2@x.org||", "a3@x.org|a3@x.org||", "a4@x.org|a4@x.org||",
          "a5@x.org|a5@x.org||"},
         "a1@x.org, a2@x.org, a3@x.org, a4@x.org, a5@x.org"},
        // Empty entries: doubled, leading and trailing separators, blanks alone.
        {"a@x.org,,b@x.org", {"a@x.org|a@x.org||", "b@x.org|b@x.org||"}, "a@x.org, b@x.org"},
        {" ,a@x.org, ,b@x.org,", {"a@x.org|a@x.org||", "b@x.org|b@x.org||"}, "a@x.org, b@x.org"},
        {"a@x.org;;Joe <b@x.org>;", {"a@x.org|a@x.org||", "Joe <b@x.org>|b@x.org|Joe|"},
         "a@x.org, Joe <b@x.org>"},
        {", ;", {}, ""},
        {"", {}, ""},
        // Display names: quoted commas, "@" and ";" belong to the name.
        {"\"Smith, John\" <j1@x.org>, j2@x.org",
         {"\"Smith, John\" <j1@x.org>|j1@x.org|Smith, John|", "j2@x.org|j2@x.org||"},
         "\"Smith, John\" <j1@x.org>, j2@x.org"},
        {"\"bob@home\" <bob@r.example>", {"\"bob@home\" <bob@r.example>|bob@r.example|bob@home|"},
         "\"bob@home\" <bob@r.example>"},
        {"\"a; b\" <ab@x.org>", {"\"a; b\" <ab@x.org>|ab@x.org|a; b|"}, "\"a; b\" <ab@x.org>"},
        {"\"Say \\\"hi\\\"\" <h@x.org>", {"\"Say \\\"hi\\\"\" <h@x.org>|h@x.org|Say \"hi\"|"},
         "\"Say \\\"hi\\\"\" <h@x.org>"},
        {"Joe   Q.  Public <jqp@x.org>", {"Joe   Q.  Public <jqp@x.org>|jqp@x.org|Joe Q. Public|"},
         "Joe   Q.  Public <jqp@x.org>"},
        {"<only@x.org>", {"<only@x.org>|only@x.org||"}, "<only@x.org>"},
        {"Route <@r1.org,@r2.org:via@x.org>", {"Route <@r1.org,@r2.org:via@x.org>|via@x.org|Route|"},
         "Route <@r1.org,@r2.org:via@x.org>"},
        {"\"john smith\"@x.org", {"\"john smith\"@x.org|\"john smith\"@x.org||"}, "\"john smith\"@x.org"},
        {"user@[192.0.2.1]", {"user@[192.0.2.1]|user@[192.0.2.1]||"}, "user@[192.0.2.1]"},
        // Comments: a comma in one separates nothing; after a bare address it is the name.
        {"c@x.org (Third, the one), d@x.org",
         {"c@x.org (Third, the one)|c@x.org|Third, the one|", "d@x.org|d@x.org||"},
         "c@x.org (Third, the one), d@x.org"},
        {"Pete(A nice, (nested) man) <pete@x.org>",
         {"Pete(A nice, (nested) man) <pete@x.org>|pete@x.org|Pete|"}, "Pete(A nice, (nested) man) <pete@x.org>"},
        // Groups: a ";" closes a group only after a "name:" opener.
        {"undisclosed-recipients:;", {}, "undisclosed-recipients:;"},
        {"friends: f1@x.org, Joe <f2@x.org>; other@x.org",
         {"f1@x.org|f1@x.org||friends", "Joe <f2@x.org>|f2@x.org|Joe|friends", "other@x.org|other@x.org||"},
         "friends: f1@x.org, Joe <f2@x.org>;, other@x.org"},
        {"a@x.org, \"The Team\": t1@x.org;b@x.org; c@x.org",
         {"a@x.org|a@x.org||", "t1@x.org|t1@x.org||\"The Team\"", "b@x.org|b@x.org||",
          "c@x.org|c@x.org||"},
         "a@x.org, \"The Team\": t1@x.org;, b@x.org, c@x.org"},
        {"open: o1@x.org, o2@x.org", {"o1@x.org|o1@x.org||open", "o2@x.org|o2@x.org||open"},
         "open: o1@x.org, o2@x.org;"},
        {"a@x.org, none:;, b@x.org", {"a@x.org|a@x.org||", "b@x.org|b@x.org||"}, "a@x.org, none:;, b@x.org"},
        // Folded lines: the line break goes, the blank after it stays.
        {"a@x.org,\r\n b@x.org", {"a@x.org|a@x.org||", "b@x.org|b@x.org||"}, "a@x.org, b@x.org"},
        {"\"Smith,\r\n John\" <j@x.org>", {"\"Smith, John\" <j@x.org>|j@x.org|Smith, John|"},
         "\"Smith, John\" <j@x.org>"},
        // Entries that are no e-mail address: named as written, never dropped.
        {"not-an-address", {"not-an-address|||"}, "not-an-address"},
        {"<>", {"<>|||"}, "<>"},
        {"a@x.org, nobody; b@x.org", {"a@x.org|a@x.org||", "nobody|||", "b@x.org|b@x.org||"},
         "a@x.org, nobody, b@x.org"},
        {"Joe Bloggs", {"Joe Bloggs|||"}, "Joe Bloggs"},
        {"john smith@x.org", {"john smith@x.org|||"}, "john smith@x.org"},
        {"\"bob@home\"", {"\"bob@home\"|||"}, "\"bob@home\""},
        {"bob@", {"bob@|||"}, "bob@"},
        {"@x.org", {"@x.org|||"}, "@x.org"},
        {"a@b@c.org", {"a@b@c.org|||"}, "a@b@c.org"},
        {"(just a comment)", {"(just a comment)|||"}, "(just a comment)"},
        {"Joe <j@x.org> extra", {"Joe <j@x.org> extra|||"}, "Joe <j@x.org> extra"},
        {"Joe <j@x.org>>", {"Joe <j@x.org>>|||"}, "Joe <j@x.org>>"},
        {"<a@x.org> <b@x.org>", {"<a@x.org> <b@x.org>|||"}, "<a@x.org> <b@x.org>"},
        {"<a @x.org>", {"<a @x.org>|||"}, "<a @x.org>"},
        // What is left open runs to the end: nothing inside it separates.
        {"a@x.org, \"Open, quote <q@x.org>, z@x.org",
         {"a@x.org|a@x.org||", "\"Open, quote <q@x.org>, z@x.org|||"},
         "a@x.org, \"Open, quote <q@x.org>, z@x.org"},
        {"Joe <j@x.org, k@x.org", {"Joe <j@x.org, k@x.org|||"}, "Joe <j@x.org, k@x.org"},
        {"a@x.org (open, b@x.org", {"a@x.org (open, b@x.org|||"}, "a@x.org (open, b@x.org"},
        // A second ":" inside a group is no second group.
        {"g: a:b@x.org;", {"a:b@x.org|||g"}, "g: a:b@x.org;"},
        {": a@x.org", {": a@x.org|||"}, ": a@x.org"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const addresslist::List list = addresslist::Read(c.value);
        EXPECT_EQ(Describe(list), c.entries);
        EXPECT_EQ(list.Text(), c.text);
        // Written out, the list reads back as itself (an open quote aside, which swallows a
        // group's ";").
        if (list.Bad().empty()) {
            const addresslist::List again = addresslist::Read(list.Text());
            EXPECT_EQ(Describe(again), c.entries);
            EXPECT_EQ(again.Text(), c.text);
        }
    }
}

TEST(AddressList, FieldsAppendToOneList)
{
    addresslist::List list;
    addresslist::Append(list, "a@x.org; g: g1@x.org");
    addresslist::Append(list, "none:;");
    addresslist::Append(list, "Bad Entry, b@x.org");
    ASSERT_EQ(list.entries.size(), 4u);
    ASSERT_EQ(list.groups.size(), 2u);
    EXPECT_EQ(list.groups[0].name, "g");
    EXPECT_EQ(list.groups[0].first, 1u);
    EXPECT_EQ(list.groups[0].count, 1u);
    EXPECT_EQ(list.groups[1].name, "none");
    EXPECT_EQ(list.groups[1].first, 2u);
    EXPECT_EQ(list.groups[1].count, 0u);
    ASSERT_EQ(list.Bad().size(), 1u);
    EXPECT_EQ(list.Bad()[0]->text, "Bad Entry");
    EXPECT_EQ(list.Text(), "a@x.org, g: g1@x.org;, none:;, Bad Entry, b@x.org");
}
