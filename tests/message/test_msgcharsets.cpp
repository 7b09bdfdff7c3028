// What leaves the machine declares its text: header fields, bodies and parts, for servers with
// and without 8BITMIME.

#include "message/msgcharsets.h"

#include "platform/text/mimetext.h"

#include <gtest/gtest.h>

namespace {

// The body lines of a quoted-printable text, soft breaks joined and "=XX" undone.
AnsiString undoQuotedPrintable(const StringList &lines, int from, int to)
{
    AnsiString out;
    for (int i = from; i < to; ++i) {
        AnsiString l = lines[i];
        const bool soft = l.endsWith('=');
        if (soft)
            l.chop(1);
        for (qsizetype k = 0; k < l.size(); ++k) {
            if (l[k] == '=' && k + 2 < l.size()) {
                out += char(l.mid(k + 1, 2).toInt(nullptr, 16));
                k += 2;
            } else {
                out += l[k];
            }
        }
        if (!soft && i + 1 < to)
            out += '\n';
    }
    return out;
}

} // namespace

// A plain message: ASCII within 998 stays byte for byte; an over-long line, ASCII or 8-bit,
// makes the body quoted-printable; 8-bit short lines go 8bit.
TEST(MsgCharsets, BodyIsDeclaredAsItNeeds)
{
    struct Case {
        const char *name;
        AnsiString line;
        const char *transfer; // nullptr: unchanged
    } cases[] = {
        { "ascii", "short and plain", nullptr },
        { "ascii 998", AnsiString(998, 'a'), nullptr },
        { "ascii 1500", AnsiString(1500, 'a'), "quoted-printable" },
        { "8-bit", "caf\xe9", "8bit" },
        { "8-bit 1500", AnsiString(1499, 'b') + "\x80", "quoted-printable" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const StringList typed { "From: a@x.org", "Subject: s", "", "x = y", c.line, "end" };
        StringList l = typed;
        DeclareOutgoingText(l);
        if (!c.transfer) {
            EXPECT_EQ(l, typed);
            continue;
        }
        const int cte = l.IndexOf(AnsiString("Content-Transfer-Encoding: ") + c.transfer);
        ASSERT_GE(cte, 0) << l.Text().constData();
        EXPECT_GE(l.IndexOf("MIME-Version: 1.0"), 0);
        EXPECT_EQ(l[cte + 1], "");
        for (const AnsiString &line : l)
            EXPECT_LE(line.size(), 998);
        if (AnsiString(c.transfer) == "quoted-printable") {
            EXPECT_EQ(undoQuotedPrintable(l, cte + 2, l.Count()), "x = y\n" + c.line + "\nend");
        }
    }
}

TEST(MsgCharsets, EightBitFieldsFoldWithin76)
{
    AnsiString subject;
    while (subject.size() < 300)
        subject += "Gr\xfc\xdf" "e aus K\xf6ln ";
    subject = Trim(subject.left(300));
    StringList l { "From: J\xfcrgen <a@x.org>", "Subject: " + subject, "", "text" };
    DeclareOutgoingText(l);
    ASSERT_GT(l.Count(), 6);
    EXPECT_EQ(l[0], "From: =?iso-8859-1?Q?J=FCrgen?= <a@x.org>");
    for (const AnsiString &line : l)
        EXPECT_LE(line.size(), 76) << line.constData();
    EXPECT_EQ(l[l.Count() - 1], "text");
}

// For a server without 8BITMIME: every part with 8-bit bytes becomes quoted-printable and says
// so; parts already 7-bit (base64, ASCII) stay as they are.
TEST(MsgCharsets, SevenBitForAServerWithout8BitMime)
{
    // A plain message as DeclareOutgoingText leaves it.
    StringList plain { "From: a@x.org", "", "caf\xe9", "plain" };
    DeclareOutgoingText(plain);
    MakeSevenBit(plain);
    EXPECT_EQ(plain.Items(), (QList<AnsiString> { "From: a@x.org", "MIME-Version: 1.0",
                                 "Content-Type: text/plain; charset=iso-8859-1",
                                 "Content-Transfer-Encoding: quoted-printable", "", "caf=E9", "plain" }));

    // A typed Content-Type without a transfer encoding.
    StringList typed { "From: a@x.org", "MIME-Version: 1.0", "Content-Type: text/plain; charset=windows-1252", "",
        "\x80 5" };
    MakeSevenBit(typed);
    EXPECT_EQ(typed.Items(), (QList<AnsiString> { "From: a@x.org", "MIME-Version: 1.0",
                                 "Content-Type: text/plain; charset=windows-1252",
                                 "Content-Transfer-Encoding: quoted-printable", "", "=80 5" }));

    // A multipart message: the 8bit text part (folded header, nested multipart) changes, the
    // base64 part and the ASCII part do not.
    const StringList multi { "From: a@x.org", "MIME-Version: 1.0", "Content-Type: multipart/mixed;",
        "        boundary=\"==B==\"", "", "This is a multipart MIME message.", "", "--==B==",
        "Content-Type: text/plain; charset=\"iso-8859-1\"", "Content-Transfer-Encoding: 8bit", "",
        "Gr\xfc\xdf" "e", "", "--==B==", "Content-Type: multipart/alternative; boundary=inner", "",
        "--inner", "Content-Type: text/plain", "", "ascii only", "--inner",
        "Content-Type: text/plain; charset=iso-8859-1", "", "\xe9t\xe9", "--inner--", "", "--==B==",
        "Content-Type: application/octet-stream; name=\"a.bin\"", "Content-Transfer-Encoding: base64", "",
        "6ek=", "", "--==B==--" };
    StringList l = multi;
    MakeSevenBit(l);
    for (const AnsiString &line : l)
        EXPECT_FALSE(mimetext::HasEightBit(line.toStdString())) << line.constData();
    StringList expected = multi;
    expected[9] = "Content-Transfer-Encoding: quoted-printable";
    expected[11] = "Gr=FC=DFe";
    expected.Insert(22, "Content-Transfer-Encoding: quoted-printable");
    expected[24] = "=E9t=E9";
    EXPECT_EQ(l.Items(), expected.Items()) << l.Text().constData();

    // Nothing 8-bit: nothing changes.
    StringList ascii { "From: a@x.org", "", "plain" };
    MakeSevenBit(ascii);
    EXPECT_EQ(ascii.Items(), (QList<AnsiString> { "From: a@x.org", "", "plain" }));
}
