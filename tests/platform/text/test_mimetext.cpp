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
        // A display name is encoded unquoted, its plain words left plain; the address stays.
        {"To", "\"M\xfcller, Hans\" <h@example.org>, b@example.org",
         "=?iso-8859-1?Q?M=FCller=2C?= Hans <h@example.org>, b@example.org"},
        {"From", "Zo\xeb \x93Z\x94 <z@example.org>", "=?windows-1252?Q?Zo=EB_=93Z=94?= <z@example.org>"},
        {"To", "a@example.org,b@example.org", "a@example.org,b@example.org"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EncodeValue(c.name, c.value), c.encoded) << c.value;
    // A long run becomes several words of at most 64 characters (one fits a line of 76 after
    // "Subject: ").
    const std::string long8 = EncodeValue("Subject", std::string(100, '\xe9'));
    size_t words = 0;
    for (size_t at = long8.find("=?"); at != std::string::npos; at = long8.find("=?", at + 2), ++words)
        EXPECT_LE(long8.find("?=", at + 15) + 2 - at, 64u);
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

// Encoded words only where RFC 2047 allows them: the syntax of address lists, parameters and
// other structured fields stays as it is.
TEST(MimeText, EncodedWordsNeverCrossSyntax)
{
    struct Case
    {
        const char *name, *value, *encoded;
    } cases[] = {
        // A comment: only its words, inside the parentheses.
        {"To", "john@example.com (J\xf6hn Doe)", "john@example.com (=?iso-8859-1?Q?J=F6hn?= Doe)"},
        {"Cc", "a@x.org (x (n\xe9sted) \\) y)", "a@x.org (x (=?iso-8859-1?Q?n=E9sted?=) \\) y)"},
        // A group keeps its colon and semicolon; the encoded name stands apart from the colon.
        {"To", "Fr\xe9ndes: a@x.org, b@y.org;", "=?iso-8859-1?Q?Fr=E9ndes?= : a@x.org, b@y.org;"},
        {"To", "Fr\xe9ndes:a@x.org;, c@z.org", "=?iso-8859-1?Q?Fr=E9ndes?= :a@x.org;, c@z.org"},
        // A display name right after a comma or right before its angle bracket.
        {"To", "a@x.org,J\xf6hn<j@x.org>", "a@x.org, =?iso-8859-1?Q?J=F6hn?= <j@x.org>"},
        {"From", "Dr. J\xf6hn Doe <j@x.org> (\xe9)", "=?iso-8859-1?Q?Dr=2E_J=F6hn?= Doe <j@x.org> (=?iso-8859-1?Q?=E9?=)"},
        // An 8-bit byte inside an address cannot be declared here: it stays as it is.
        {"To", "J\xf6hn <j\xf6@x.org>", "=?iso-8859-1?Q?J=F6hn?= <j\xf6@x.org>"},
        // Parameters: RFC 2231, a Content-Type name as RFC 2047 words in quotes for old readers.
        {"Content-Type", "text/plain; charset=\"x\"; name=\"r\xe9sum\xe9.txt\"",
         "text/plain; charset=\"x\"; name=\"=?iso-8859-1?Q?r=E9sum=E9=2Etxt?=\""},
        {"Content-Disposition", "attachment; filename=\"r\xe9sum\xe9.txt\"",
         "attachment; filename*=iso-8859-1''r%E9sum%E9.txt"},
        {"Content-Disposition", "attachment; filename=Gr\xfc\xdf" "e \x80.txt",
         "attachment; filename*=windows-1252''Gr%FC%DFe%20%80.txt"},
        // A quoted value cut short after a backslash is still one parameter.
        {"Content-Type", "text/plain; name=\"\xe9\\", "text/plain; name=\"=?iso-8859-1?Q?=22=E9=5C?=\""},
        // Other structured fields: only comments.
        {"References", "<a@b> (r\xe9" "f) <c@d>", "<a@b> (=?iso-8859-1?Q?r=E9f?=) <c@d>"},
        // Unstructured text: a plain word that looks like an encoded word is encoded too.
        {"Subject", "x =?utf-8?q?a?= \xe9", "x =?iso-8859-1?Q?=3D=3Futf-8=3Fq=3Fa=3F=3D_=E9?="},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EncodeValue(c.name, c.value), c.encoded) << c.value;

    // A long 8-bit file name in continuations, each within a line, no "%XX" split.
    const std::string name(100, '\xe9');
    const std::string disposition = EncodeValue("Content-Disposition", "attachment; filename=\"" + name + "\"");
    EXPECT_EQ(disposition.rfind("attachment; filename*0*=iso-8859-1''%E9", 0), 0u) << disposition;
    std::string joined;
    size_t pieces = 0;
    for (size_t at = disposition.find("filename*"); at != std::string::npos; at = disposition.find("filename*", at + 1)) {
        const size_t eq = disposition.find('=', at);
        const size_t end = std::min(disposition.find(';', at), disposition.size());
        EXPECT_EQ(disposition.substr(at, eq - at), "filename*" + std::to_string(pieces) + "*");
        EXPECT_LE(end - at, 72u);
        joined += disposition.substr(eq + 1, end - eq - 1);
        ++pieces;
    }
    EXPECT_GE(pieces, 4u);
    std::string expected = "iso-8859-1''";
    for (int i = 0; i < 100; ++i)
        expected += "%E9";
    EXPECT_EQ(joined, expected);
}

// Text in UTF-8 (a file name as the file system gives it) is declared so, and no encoded word
// or continuation holds part of a character: each one's bytes are whole UTF-8 on their own.
TEST(MimeText, Utf8TextIsDeclaredAndItsCharactersStayWhole)
{
    std::string name;
    for (int i = 0; i < 30; ++i)
        name += "\xce\xa9\xe2\x9c\x93";   // Ω✓
    name += "\xf0\x9f\x98\x80.txt";      // an emoji
    auto unescaped = [](const std::string &s, char escape) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i] == escape && i + 2 < s.size() + 1) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        return out;
    };
    auto wholeUtf8 = [](const std::string &bytes) {
        for (size_t i = 0; i < bytes.size();) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            const size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
            if (n == 0 || i + n > bytes.size())
                return false;
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(bytes[i + k]) & 0xc0) != 0x80)
                    return false;
            i += n;
        }
        return true;
    };
    const std::string type = EncodeValue("Content-Type", "text/plain; name=\"" + name + "\"", "UTF-8");
    std::string decoded;
    size_t words = 0;
    for (size_t at = type.find("=?UTF-8?Q?"); at != std::string::npos; at = type.find("=?UTF-8?Q?", at + 1), ++words) {
        const size_t end = type.find("?=", at + 10);
        ASSERT_NE(end, std::string::npos);
        const std::string word = unescaped(type.substr(at + 10, end - at - 10), '=');
        EXPECT_TRUE(wholeUtf8(word)) << type;
        decoded += word;
    }
    EXPECT_GE(words, 4u);
    EXPECT_EQ(decoded, name);
    const std::string disposition = EncodeValue("Content-Disposition", "attachment; filename=\"" + name + "\"", "UTF-8");
    EXPECT_EQ(disposition.rfind("attachment; filename*0*=UTF-8''%CE%A9%E2%9C%93", 0), 0u) << disposition;
    decoded.clear();
    size_t pieces = 0;
    for (size_t at = disposition.find("filename*"); at != std::string::npos; at = disposition.find("filename*", at + 1), ++pieces) {
        const size_t eq = disposition.find('=', at);
        const size_t end = std::min(disposition.find(';', at), disposition.size());
        EXPECT_LE(end - at, 72u);
        const std::string piece = unescaped(disposition.substr(eq + 1, end - eq - 1), '%');
        const std::string text = pieces == 0 ? piece.substr(7) : piece;   // after "UTF-8''"
        EXPECT_TRUE(wholeUtf8(text)) << disposition;
        decoded += text;
    }
    EXPECT_GE(pieces, 4u);
    EXPECT_EQ(decoded, name);
}

// Lines that hold encoded words keep within 76 characters; a word too long for that goes on a
// line of its own (within 998); the encoding of a character is never split.
TEST(MimeText, EncodedFieldsFoldWithin76)
{
    std::string subject;
    while (subject.size() < 300)
        subject += "Gr\xfc\xdf" "e \x80 K\xf6ln, ";
    subject.resize(300);
    std::vector<std::string> lines;
    ASSERT_TRUE(FoldEncodedField("Subject: " + EncodeValue("Subject", subject), lines));
    ASSERT_GE(lines.size(), 10u);
    for (const std::string &l : lines) {
        EXPECT_LE(l.size(), kEncodedLine) << l;
        // Each encoded word is whole on its line and holds whole "=XX" units.
        for (size_t at = l.find("=?"); at != std::string::npos; at = l.find("=?", at + 2)) {
            const size_t q = l.find("?Q?", at);
            const size_t end = l.find("?=", q + 3);
            ASSERT_NE(end, std::string::npos) << l;
            const std::string text = l.substr(q + 3, end - q - 3);
            for (size_t i = text.find('='); i != std::string::npos; i = text.find('=', i + 1))
                EXPECT_TRUE(i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                            std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                    << text;
            at = end;
        }
    }
    // A long plain word next to encoded words: its own line, the others within 76.
    const std::string url = "https://example.org/" + std::string(120, 'p');
    ASSERT_TRUE(FoldEncodedField("Subject: " + EncodeValue("Subject", "Gr\xfc\xdf" "e " + url + " K\xf6ln"), lines));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], " " + url);
    for (size_t i : {0u, 2u})
        EXPECT_LE(lines[i].size(), kEncodedLine) << lines[i];
    EXPECT_FALSE(FoldEncodedField("Subject: \xe9 " + std::string(1000, 'x'), lines));
}
