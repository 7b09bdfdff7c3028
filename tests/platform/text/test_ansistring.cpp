#include "platform/text/ansistring.h"
#include "platform/text/lostchars.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(AnsiString, Cp1252RoundTripOfEveryByte)
{
    AnsiString all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    EXPECT_EQ(FromQString(ToQString(all)), all);
    EXPECT_EQ(ToQString("\x80"), QString(QChar(0x20AC)));
    EXPECT_EQ(FromQString(QString::fromUtf8("\xE2\x82\xAC \xC3\xA9 \xE4\xB8\xAD")), AnsiString("\x80 \xE9 ?"));
}

TEST(AnsiString, CaseMappingCoversCp1252Letters)
{
    EXPECT_EQ(AnsiLowerCase("ABC\xC0\xDE\xD7\x8A\x9F"), AnsiString("abc\xE0\xFE\xD7\x9A\xFF"));
    EXPECT_EQ(AnsiUpperCase("abc\xE0\xFE\xF7\xDF"), AnsiString("ABC\xC0\xDE\xF7\xDF"));
    EXPECT_TRUE(AnsiSameText("Chain:", "CHAIN:"));
    EXPECT_LT(AnsiCompareText("apple", "Banana"), 0);
    EXPECT_EQ(AnsiPosText("CHAIN", "x-chain: y"), 2);
}

TEST(AnsiString, TrimAndNumbers)
{
    EXPECT_EQ(Trim(AnsiString("\t a b \r\n\0", 8)), AnsiString("a b"));
    EXPECT_EQ(TrimLeft("  x "), AnsiString("x "));
    EXPECT_EQ(TrimRight("  x "), AnsiString("  x"));
    struct { const char *in; int out; } cases[] = {
        {"42", 42}, {" -7 ", -7}, {"0x1F", 31}, {"$10", 16}, {"", -1}, {"1a", -1},
        {"2147483647", 2147483647}, {"2147483648", -1}, {"-2147483648", -2147483647 - 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StrToIntDef(c.in, -1), c.out) << c.in;
}

TEST(AnsiString, LostCharsAreNamedWithTheirFirstLine)
{
    const QString text = QString::fromUtf8("caf\xC3\xA9 \xE2\x82\xAC fits\n\xCE\xA9 and \xE2\x9C\x93\n"
                                           "\xCE\xA9 again, \xF0\x9F\x98\x80, ? stays");
    const QList<LostChar> lost = FindLostChars(text, 10);
    ASSERT_EQ(lost.size(), 3);
    EXPECT_EQ(lost[0].text, QString(QChar(0x3A9)));
    EXPECT_EQ(lost[0].line, 2);
    EXPECT_EQ(lost[1].text, QString(QChar(0x2713)));
    EXPECT_EQ(lost[2].text, QString::fromUtf8("\xF0\x9F\x98\x80"));
    EXPECT_EQ(lost[2].line, 3);
    EXPECT_EQ(FindLostChars(text, 1).size(), 1);
    EXPECT_TRUE(FindLostChars(ToQString(AnsiString("\x80\x81\x9F\xA0\xFF plain")), 10).isEmpty());
}

// A file name travels as the file system's bytes (FromPath, read back by ToPath) or as text in
// a message (PathAsText, read back by ResolveTextPath): cp1252 where it holds the name, else the
// file system's bytes.
TEST(AnsiString, FileNamesAsFileSystemBytesAndAsTypedText)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char *name;      // UTF-8
        bool fitsText;
    };
    const Case cases[] = {
        {"plain name.txt", true},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC.txt", true},           // Grüße €.txt
        {"r\xC3\xA9sum\xC3\xA9.txt", true},                           // résumé.txt
        {"\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1.txt", false},      // Ωμέγα.txt
        {"\xF0\x9F\x98\x80.txt", false},                                // an emoji
        // Its cp1252 bytes "CAF\xC9\x92S" are also UTF-8 (U+0252); they are text all the same.
        {"CAF\xC3\x89\xE2\x80\x99S.txt", true},                       // CAFÉ’S.txt
        {"\xC3\x83\xC2\xA9t.txt", true},                               // Ã©t.txt
    };
    for (const Case &c : cases) {
        const QString name = dir.filePath(QString::fromUtf8(c.name));
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QFile(name).open(QIODevice::WriteOnly));
        EXPECT_EQ(ToPath(FromPath(name)), name);
        AnsiString text;
        EXPECT_EQ(PathAsText(name, &text), c.fitsText);
        EXPECT_EQ(text, c.fitsText ? FromQString(name) : FromPath(name));
        const TextPath found = ResolveTextPath(text);
        EXPECT_EQ(found.path, name);
        EXPECT_TRUE(found.other.isEmpty());
        EXPECT_EQ(found.utf8, !c.fitsText);
    }
    const AnsiString base = FromQString(dir.path()) + "/";
    // Typed in the editor: the cp1252 bytes of Grüße €.txt, and of a file that does not exist.
    EXPECT_EQ(ResolveTextPath(base + "Gr\xFC\xDF" "e \x80.txt").path,
              dir.filePath(QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC.txt")));
    EXPECT_EQ(ResolveTextPath(base + "\xC3\xA9t.txt").path, dir.filePath(QString::fromUtf8("\xC3\x83\xC2\xA9t.txt")));
    // Typed "Ã©t.txt" is that file, never "ét.txt"; an older draft's "ét.txt" in UTF-8 bytes
    // finds its file while no "Ã©t.txt" exists; with both there, the text names both.
    const QString eAcute = dir.filePath(QString::fromUtf8("\xC3\xA9t.txt"));
    const QString aTilde = dir.filePath(QString::fromUtf8("\xC3\x83\xC2\xA9t.txt"));
    ASSERT_TRUE(QFile::remove(aTilde));
    EXPECT_EQ(ResolveTextPath(base + "\xC3\xA9t.txt").path, aTilde);   // neither exists
    ASSERT_TRUE(QFile(eAcute).open(QIODevice::WriteOnly));
    TextPath found = ResolveTextPath(base + "\xC3\xA9t.txt");
    EXPECT_EQ(found.path, eAcute);
    EXPECT_TRUE(found.utf8);
    ASSERT_TRUE(QFile(aTilde).open(QIODevice::WriteOnly));
    found = ResolveTextPath(base + "\xC3\xA9t.txt");
    EXPECT_EQ(found.path, aTilde);
    EXPECT_EQ(found.other, eAcute);
    EXPECT_FALSE(found.utf8);
    // The same for "CAFÉ’S.txt" and the U+0252 name its bytes spell in UTF-8.
    const QString cafe = dir.filePath(QString::fromUtf8("CAF\xC3\x89\xE2\x80\x99S.txt"));
    const QString open = dir.filePath(QString::fromUtf8("CAF\xC9\x92S.txt"));
    ASSERT_TRUE(QFile(open).open(QIODevice::WriteOnly));
    EXPECT_EQ(ResolveTextPath(base + "CAF\xC9\x92S.txt").path, cafe);
    EXPECT_EQ(ResolveTextPath(base + "CAF\xC9\x92S.txt").other, open);
}
