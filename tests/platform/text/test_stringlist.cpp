/*
 * Checks a list of strings through its three text forms: lines, a comma-separated text, and
 * name=value items. The tests load a list from text, then compare its items or the text it gives
 * back, so splitting and joining are held to each other. Lookups by item or by name ignore case,
 * in sorted and unsorted lists alike.
 */
#include "platform/text/stringlist.h"

#include <gtest/gtest.h>

TEST(StringList, TextSplitsAtAnyLineEndAndJoinsWithCrLf)
{
    StringList l;
    l.SetText("a\r\nb\nc\rd\r\n\r\ne");
    ASSERT_EQ(l.Count(), 6);
    EXPECT_EQ(l[3], AnsiString("d"));
    EXPECT_EQ(l[4], AnsiString(""));
    EXPECT_EQ(l.Text(), AnsiString("a\r\nb\r\nc\r\nd\r\n\r\ne\r\n"));

    // Lone CRs before an LF further on, a CR CR LF, a leading LF, and no end at all.
    l.SetText("\nx\r\ry\rz\r\r\nw\n\rv");
    // Nine lines: a CR directly followed by LF is one end, any other CR or LF ends a line by
    // itself. So "z\r\r\nw" gives "z", an empty line and "w".
    EXPECT_EQ(l.Text(), AnsiString("\r\nx\r\n\r\ny\r\nz\r\n\r\nw\r\n\r\nv\r\n"));

    l.SetText("one\r\n");
    EXPECT_EQ(l.Count(), 1);
    l.SetText("");
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(l.Text(), AnsiString(""));
    EXPECT_EQ(l.Joined('\n'), AnsiString(""));

    // Joined: a separator between lines only, empty lines kept, NUL bytes as they are.
    l.SetText("a\n\nb");
    l.Add(AnsiString("c\0d", 3));
    // The length 8 is passed because a plain C string would end at the NUL and lose the "d".
    EXPECT_EQ(l.Joined('\n'), AnsiString("a\n\nb\nc\0d", 8));
    EXPECT_EQ(StringList { "" }.Joined('\n'), AnsiString(""));
}

TEST(StringList, CommaTextQuotesLikeTheClassicList)
{
    struct Case {
        StringList items;
        const char *text;
    } cases[] = {
        {{"a", "b"}, "a,b"},
        {{"a b", "c"}, "\"a b\",c"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"x,y"}, "\"x,y\""},
        {{""}, "\"\""},
        {{"a", "", "b"}, "a,,b"},
        {{"tab\there"}, "\"tab\there\""},
        {{"name=value", "k=v w"}, "name=value,\"k=v w\""},
        {{}, ""},
    };
    // Each text must also parse back to the same items. That is why a lone empty item is written
    // as two quotes: an empty text reads back as no items.
    for (const auto &c : cases) {
        EXPECT_EQ(c.items.CommaText(), AnsiString(c.text));
        StringList back;
        back.SetCommaText(c.text);
        EXPECT_EQ(back, c.items) << c.text;
    }
}

TEST(StringList, CommaTextParsing)
{
    struct Case {
        const char *text;
        StringList items;
    } cases[] = {
        {"a b,c", {"a", "b", "c"}},         // unquoted blanks separate items too
        {"  a , b  ", {"a", "b"}},
        {"a,", {"a", ""}},                 // a trailing comma adds one empty item
        {"a, ", {"a"}},
        {"\"a\"b,c", {"a", "b", "c"}},
        {"\"unterminated", {"unterminated"}},
        {",", {"", ""}},
    };
    for (const auto &c : cases) {
        StringList l;
        l.SetCommaText(c.text);
        EXPECT_EQ(l, c.items) << c.text;
    }
}

TEST(StringList, NamesAndValuesIgnoreCase)
{
    StringList l;
    l.SetCommaText("host=mail.example.com,Port=25,auth=");
    EXPECT_EQ(l.Values("HOST"), AnsiString("mail.example.com"));
    EXPECT_EQ(l.Values("port"), AnsiString("25"));
    EXPECT_EQ(l.IndexOfName("AUTH"), 2);
    EXPECT_EQ(l.Values("missing"), AnsiString(""));
    EXPECT_EQ(l.Names(1), AnsiString("Port"));

    l.SetValue("PORT", "587");                // replaced in place, with the setter's spelling
    EXPECT_EQ(l[1], AnsiString("PORT=587"));
    l.SetValue("new", "x=y");                 // appended; only the first "=" splits
    EXPECT_EQ(l.Values("new"), AnsiString("x=y"));
    l.SetValue("host", "");                   // an empty value removes the item
    EXPECT_EQ(l.IndexOfName("host"), -1);
    // Three items at first, one appended, one removed.
    EXPECT_EQ(l.Count(), 3);
}

TEST(StringList, SortedListsIgnoreCaseAndDuplicates)
{
    StringList l;
    l.SetSorted(true);
    for (const char *s : {"pear", "Apple", "banana", "apple", "\xC9" "clair", "zebra"})
        l.Add(s);
    // "apple" is dropped as a duplicate and the first spelling, "Apple", stays. The literal is
    // split after \xC9 because the "c" would otherwise be read as another hex digit.
    EXPECT_EQ(l, (StringList{"Apple", "banana", "pear", "zebra", "\xC9" "clair"}));
    EXPECT_EQ(l.IndexOf("PEAR"), 2);
    EXPECT_EQ(l.IndexOf("\xE9" "CLAIR"), 4);

    StringList plain{"One", "two"};
    EXPECT_EQ(plain.IndexOf("TWO"), 1);
    EXPECT_EQ(plain.IndexOf("three"), -1);
}
