#include "platform/text/mimetext.h"

#include <gtest/gtest.h>

using namespace mimetext;

TEST(MimeText, EncodedWordsOnlyWhereTheBytesAreEightBit)
{
    struct Case
    {
        const char *name, *value, *encoded;
    } cases[] = {
        {"Subject", "plain words, kept", "plain words, kept"},
        {"Subject", "Gr\xfc\xdf" "e aus K\xf6ln", "=?iso-8859-1?Q?Gr=FC=DFe?= aus =?iso-8859-1?Q?K=F6ln?="},
        // Neighbouring 8-bit words are one run: the blank between them survives decoding.
        {"Subject", "\xe4 \xf6  x", "=?iso-8859-1?Q?=E4_=F6?=  x"},
        {"Subject", "20 \x80 \x96 fair", "20 =?windows-1252?Q?=80_=96?= fair"},
        // A display name is encoded as a whole (unquoted); the address stays as it is.
        {"To", "\"M\xfcller, Hans\" <h@example.org>, b@example.org",
         "=?iso-8859-1?Q?M=FCller=2C_Hans?= <h@example.org>, b@example.org"},
        {"From", "Zo\xeb \x93Z\x94 <z@example.org>", "=?windows-1252?Q?Zo=EB_=93Z=94?= <z@example.org>"},
        {"To", "a@example.org,b@example.org", "a@example.org,b@example.org"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EncodeValue(c.name, c.value), c.encoded) << c.value;
    // A long run becomes several words of at most 75 characters.
    const std::string long8 = EncodeValue("Subject", std::string(100, '\xe9'));
    size_t words = 0;
    for (size_t at = long8.find("=?"); at != std::string::npos; at = long8.find("=?", at + 2), ++words)
        EXPECT_LE(long8.find("?=", at + 15) + 2 - at, 75u);
    EXPECT_GE(words, 2u);
}

TEST(MimeText, FoldingBetweenAddressesOrAtBlanks)
{
    std::string to = "To: ";
    for (int i = 1; i <= 200; ++i)
        to += (i > 1 ? "," : "") + std::string("\"Name, ") + std::to_string(i) + "\" <r" + std::to_string(i) +
              "@example.org>";
    std::vector<std::string> lines;
    ASSERT_TRUE(FoldField(to, kMaxLine, lines));
    ASSERT_GT(lines.size(), 4u);
    std::string unfolded;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), kMaxLine);
        if (i > 0) {
            EXPECT_EQ(lines[i][0], ' ');
            // Folded after a comma between addresses, never inside a quoted name.
            EXPECT_EQ(lines[i - 1].back(), ',') << lines[i - 1];
        }
        unfolded += lines[i];
    }
    // The comma that had no blank after it got one; nothing else changed.
    std::string spaced = to;
    for (size_t at = spaced.find(",\""); at != std::string::npos; at = spaced.find(",\"", at + 2))
        spaced.insert(at + 1, " ");
    EXPECT_EQ(unfolded, spaced);

    const std::string subject = "Subject: " + std::string(500, 'w') + " " + std::string(600, 'v');
    ASSERT_TRUE(FoldField(subject, kMaxLine, lines));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + lines[1], subject);
    EXPECT_EQ(lines[1][0], ' ');

    EXPECT_FALSE(FoldField("Subject: " + std::string(1200, 'x'), kMaxLine, lines));
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(FoldField("Subject: short", 80, lines));
    EXPECT_EQ(lines, std::vector<std::string>{"Subject: short"});
    // Never a line of blanks only: a run of blanks goes whole onto the next line.
    ASSERT_TRUE(FoldField("X: " + std::string(20, 'a') + "     " + std::string(20, 'b'), 30, lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"X: " + std::string(20, 'a'), "     " + std::string(20, 'b')}));
}
