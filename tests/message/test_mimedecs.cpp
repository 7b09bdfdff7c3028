#include "message/decodedlgs.h"
#include "message/mimedecs.h"
#include "message/mimeencs.h"

#include "msgtest.h"
#include "platform/ui/messagebox.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using msgtest::L;
using msgtest::randomBytes;

// The decoder's output directory, one level inside a temporary directory of the test's own, so
// that "../x" can be checked without looking outside the test's files.
struct OutputDir {
    QString root;
    bool isValid() const { return !root.isEmpty() && QDir().mkpath(path()); }
    QString path() const { return root + QStringLiteral("/out"); }
    QString filePath(const QString &name) const { return path() + '/' + name; }
};

class MimeDec : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        dir.root = tmp.path();
        ASSERT_TRUE(dir.isValid());
        out = FromPath(dir.path()) + "/";
        MessageBoxSeam::clear();
    }
    QStringList files() const
    {
        return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    QByteArray read(const char *name) const
    {
        return vnotest::readFile(dir.filePath(QString::fromLatin1(name)));
    }
    QTemporaryDir tmp;
    OutputDir dir;
    AnsiString out;
};

} // namespace

TEST(MimeDecWords, HeaderWordTable)
{
    struct {
        const char *in, *out;
    } cases[] = {
        { "Subject: =?iso-8859-1?q?caf=E9_au_lait?=", "Subject: caf\xe9 au lait" },
        { "Subject: =?ISO-8859-1?Q?a=3Db?=", "Subject: a=b" },
        { "Subject: =?utf-8?q?caf=C3=A9?=", "Subject: =?utf-8?q?caf=C3=A9?=" },
        { "Subject: =?iso-8859-1?q?one?= and =?iso-8859-1?q?two?=", "Subject: one and two" },
        { "Subject: =?iso-8859-1?q?x=00y?=", "Subject: x=00y" },
        { "Subject: =?iso-8859-1?q?no_end", "Subject: =?iso-8859-1?q?no_end" },
        // Decoded text is not decoded again, even when it completes a new word.
        { "Subject: =?iso-8859-1?q?=3D?=?iso-8859-1?q?x?=", "Subject: =?iso-8859-1?q?x?=" },
        { "Subject: =?iso-8859-1?q?a?b?=", "Subject: ab" },
    };
    for (auto &c : cases)
        EXPECT_EQ(DecodeHeaderLine(c.in), AnsiString(c.out)) << c.in;

    StringList l = L({ "Subject: first", "  =?iso-8859-1?q?f=FCr?=", "", "=?iso-8859-1?q?body?=" });
    DecodeHeaderWords(l);
    EXPECT_EQ(l, L({ "Subject: first", "  f\xfcr", "", "=?iso-8859-1?q?body?=" }));
}

// A received header line may hold any number of encoded words; each is decoded once, and the
// line is decoded in one pass (rewriting it in place per word took quadratic time: minutes for
// a line of a few hundred kilobytes).
TEST(MimeDecWords, ManyWordsOnOneLine)
{
    AnsiString line = "Subject: ";
    AnsiString expected = "Subject: ";
    for (int i = 0; i < 30000; ++i) {
        line += (i % 2) ? "=?ISO-8859-1?Q?x=3D?= " : "=?iso-8859-1?q?caf=E9?= ";
        expected += (i % 2) ? "x= " : "caf\xe9 ";
    }
    line += "=?iso-8859-1?q?tail";
    expected += "=?iso-8859-1?q?tail";
    EXPECT_EQ(DecodeHeaderLine(line), expected);
}

TEST(MimeDecLines, LineDecoders)
{
    StringList none;
    TMIMEdecoder d(nullptr, &none, "");
    QByteArray qp;
    d.DecodeQuotedPrintableLine("abc=", qp);
    d.DecodeQuotedPrintableLine("def", qp);
    EXPECT_EQ(qp, "abcdef\r\n");
    EXPECT_FALSE(d.ErrorFlag());
    qp.clear();
    d.DecodeQuotedPrintableLine("a=3d=41=00z", qp);
    EXPECT_EQ(qp, QByteArray("a3dA\0z\r\n", 8));
    EXPECT_TRUE(d.ErrorFlag());

    struct {
        const char *line;
        QByteArray bytes;
    } b64[] = {
        { "YWJj", "abc" },
        { "YWI=", "ab" },
        { "YQ==", "a" },
        { "YW Jj!", "abc" },
        { "YWJjZ", "abc" },
        { "=YWJj", "" },
        { "Y=", QByteArray(1, char(0x60)) },
        { "YWJj=ZGVm", "abc" },
        { "YWJjZGVm", "abcdef" },
        { "YWJjZG Vm", "abcdef" },
        { "YWJj!ZGVm", "abcdef" },
        { "YWJjZGV=", "abcde" },
        { "YWJj\xffZGVmZ2hp", "abcdefghi" },
    };
    for (auto &c : b64) {
        QByteArray o;
        TMIMEdecoder::DecodeBase64Line(c.line, o);
        EXPECT_EQ(o, c.bytes) << c.line;
    }
    // Lines as an encoder writes them, of every length and padding, against Qt's decoder.
    QByteArray bytes, decoded;
    for (int i = 0; i < 3000; ++i)
        bytes += char(i * 131 % 251);
    for (int cut : { 3000, 2999, 2998 }) {
        const QByteArray encoded = bytes.left(cut).toBase64();
        decoded.clear();
        for (qsizetype at = 0; at < encoded.size(); at += 76)
            TMIMEdecoder::DecodeBase64Line(encoded.mid(at, 76), decoded);
        EXPECT_TRUE(decoded == bytes.left(cut)) << cut;
    }

    struct {
        const char *line;
        QByteArray bytes;
    } uu[] = {
        { "#86)C", "abc" }, { "begin 666 x", "" }, { "end", "" }, { "`", "" },
        { "*``$\"_R!H96QL;P``", QByteArray("\x00\x01\x02\xff hello", 10) },
        { "#", QByteArray(3, '\0') }, // characters lost at the end count as zero bits
    };
    for (auto &c : uu) {
        QByteArray o;
        TMIMEdecoder::DecodeUULine(c.line, o);
        EXPECT_EQ(o, c.bytes) << c.line;
    }
}

TEST_F(MimeDec, AlternativeWithoutFileNamesSavesNothing)
{
    StringList l = L({ "From: a@b.c", "Content-Type: multipart/alternative; boundary=\"XYZ\"", "",
        "preamble", "--XYZ", "Content-Type: text/plain; charset=iso-8859-1",
        "Content-Transfer-Encoding: quoted-printable", "", "Gr=FC=DFe, soft=", " break", "--XYZ",
        "Content-Type: text/html", "", "<p>html</p>", "--XYZ--", "epilogue" });
    StringList saved;
    EXPECT_TRUE(DecodeMessage(nullptr, &l, out, &saved));
    EXPECT_EQ(saved.Count(), 0);
    EXPECT_TRUE(files().isEmpty());
    EXPECT_EQ(l,
        L({ "From: a@b.c", "Content-Type: multipart/alternative; boundary=\"XYZ\"", "",
            "Gr\xfc\xdf"
            "e, soft break" }));
}

TEST_F(MimeDec, OnlyAnImage)
{
    StringList l = L({ "Subject: pic", "Content-Type: multipart/mixed;", "\tboundary=b1", "",
        "--b1", "Content-Type: image/png; name=\"P.png\"",
        "Content-Disposition: attachment; filename=\"Dot.PNG\"",
        "Content-Transfer-Encoding: base64", "", "iVBORw0K", "--b1--" });
    StringList saved;
    DecodeMessage(nullptr, &l, out, &saved);
    EXPECT_EQ(saved.Items(), (QList<AnsiString> { "dot.png" }));
    EXPECT_EQ(read("dot.png"), QByteArray("\x89PNG\r\n", 6));
    EXPECT_EQ(l.Count(), 3); // header only: the body is empty
}

// Hostile file names stay in the output directory; nothing already there is replaced.
TEST_F(MimeDec, HostileFileNames)
{
    ASSERT_TRUE(vnotest::writeFile(dir.filePath("keep.txt"), "original"));
    QDir(dir.path()).mkdir("sub");
    struct {
        const char *name;
        const char *saved;
    } cases[] = {
        { "../x", "_._x" },
        // A name of a directory is saved under one that is none.
        { "..", "__" },
        { ".", "_" },
        { "a/b", "a_b" },
        { "..\\..\\evil.exe", "_._.._evil.exe" },
        { "/etc/passwd", "_etc_passwd" },
        { "keep.txt", "keep(1).txt" },
        { "keep.txt", "keep(2).txt" },
        { "sub", "sub(1)" },
        { "", nullptr },
        // No hidden start-up files: a leading dot becomes "_".
        { ".bash_profile", "_bash_profile" },
        { ".gitconfig", "_gitconfig" },
        { "...", "_.." },
    };
    StringList l = L({ "Subject: x", "", "text" });
    for (auto &c : cases) {
        l.Add("Content-Type: application/octet-stream");
        l.Add(AnsiString("Content-Disposition: attachment; filename=\"") + c.name + "\"");
        l.Add("Content-Transfer-Encoding: base64");
        l.Add("");
        l.Add("SGk=");
        l.Add("");
    }
    StringList saved;
    DecodeMessage(nullptr, &l, out, &saved);
    QList<AnsiString> expected;
    for (auto &c : cases)
        if (c.saved)
            expected << c.saved;
    EXPECT_EQ(saved.Items(), expected);
    EXPECT_EQ(read("keep.txt"), "original");
    EXPECT_EQ(read("keep(1).txt"), "Hi");
    EXPECT_EQ(read("_._x"), "Hi");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("../x")));
    for (const QString &f : files())
        EXPECT_FALSE(f.startsWith('.')) << f.toStdString();
    EXPECT_EQ(l, L({ "Subject: x", "", "text" }));
}

// Every part with a file name is saved or named with why it could not be: an RFC 2231 name in
// six pieces, 304 characters in all, is held to the 64 characters of any parameter value, as a
// plain "filename=" is; a part named ".." is saved under "__"; a part whose file can't be made
// is named in the list of those not saved, with the reason.
TEST_F(MimeDec, EveryPartIsSavedOrNamedWithWhy)
{
    AnsiString longName;
    StringList l = L({ "Subject: x", "Content-Type: multipart/mixed; boundary=\"b\"", "", "--b",
        "Content-Type: text/plain", "", "body", "--b", "Content-Type: application/octet-stream",
        "Content-Disposition: attachment;" });
    for (int i = 0; i < 6; ++i) {
        const AnsiString piece = AnsiString(i < 5 ? 50 : 54, char('a' + i));
        longName += piece;
        l.Add(" filename*" + IntToStr(i) + "=\"" + piece + "\"" + (i < 5 ? ";" : ""));
    }
    l.Add("Content-Transfer-Encoding: base64");
    l.Add("");
    l.Add("SGk=");
    ASSERT_EQ(longName.size(), 304);
    const AnsiString wrapping = "a-name-long-enough-to-wrap-in-the-box-of-the-decoder-window.txt";
    for (const AnsiString &name : { AnsiString(".."), wrapping, AnsiString("blocked.bin") }) {
        l.Add("--b");
        l.Add("Content-Type: application/octet-stream");
        l.Add("Content-Disposition: attachment; filename=\"" + name + "\"");
        l.Add("Content-Transfer-Encoding: base64");
        l.Add("");
        l.Add("SGk=");
    }
    l.Add("--b--");
    // A directory where the last part's file would go: it can't be made there, nor any of the
    // names tried after it.
    for (int n = 0; n < kMimeMaxNameTries; ++n)
        ASSERT_TRUE(QDir(dir.path()).mkdir(n ? QString("blocked(%1).bin").arg(n) : QString("blocked.bin")));
    StringList saved, notSaved;
    EXPECT_TRUE(DecodeMessage(nullptr, &l, out, &saved, &notSaved));
    const AnsiString cut = longName.left(64);
    EXPECT_EQ(saved.Items(), (QList<AnsiString> { cut, "__", wrapping }));
    EXPECT_EQ(read(cut.constData()), "Hi");
    EXPECT_EQ(read("__"), "Hi");
    EXPECT_EQ(read(wrapping.constData()), "Hi");
    EXPECT_EQ(notSaved.Items(),
        (QList<AnsiString> { "blocked.bin: files of its name and 999 numbered variants of it are there already" }));

    // The box names every one of them, each on a line of its own, whole.
    EXPECT_EQ(DecodeReportText(saved, notSaved),
        "These files were found and decoded: \n\n" + cut + "\n__\n" + wrapping
            + "\n\nThese attachments were found but couldn't be saved: \n\n" + notSaved[0] + "\n");
    EXPECT_EQ(DecodeReportText(StringList(), StringList()), "Sorry, no attachments were found! ");
}

namespace {

// The base64 lines of data, 60 characters each, as a mailer writes them.
QList<AnsiString> base64Lines(const QByteArray &data)
{
    QList<AnsiString> lines;
    const QByteArray text = data.toBase64();
    for (qsizetype at = 0; at < text.size(); at += 60)
        lines << text.mid(at, 60);
    return lines;
}

// Bytes whose every base64 line begins with "Z" (a first byte of 0x64 to 0x67), with "Z" and
// "--Z" inside them too.
QByteArray bytesOfZLines(int lines)
{
    QByteArray data = randomBytes(45 * lines + 7);
    for (int i = 0; i <= lines; ++i)
        data[45 * i] = char(0x64 + i % 4);
    return data;
}

} // namespace

// A part ends only at a boundary line (RFC 2046): "--", the boundary, "--" on the closing line,
// then transport padding alone. A line that holds the boundary's text elsewhere, or goes on after
// it, is data, and every part comes back whole, byte for byte.
TEST_F(MimeDec, APartEndsOnlyAtABoundaryLine)
{
    const QByteArray zData = bytesOfZLines(40);
    const QList<AnsiString> zLines = base64Lines(zData);
    for (const AnsiString &line : zLines)
        ASSERT_TRUE(line.startsWith('Z')) << line.constData();
    // Text in which the boundary begins lines: as itself, after "--" with more behind it.
    const QList<AnsiString> textLines = { "Z", "Zebra crossing", "--Zebra", "--Z-- and more",
        "--Z-", "x --Z", "--abc d", "--abcdef", "--abc--x", "abc--" };
    QByteArray text;
    for (const AnsiString &line : textLines)
        text += line + "\r\n";

    struct Case {
        const char *boundary;
        const char *closing; // the closing line as written, padding and all
    } cases[] = {
        { "Z", "--Z--" },
        { "Z", "--Z--  \t" },
        { "abc", "--abc--" },
        { "abc", "--abc-- " },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.boundary) + "|" + c.closing);
        QDir(dir.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        const AnsiString open = AnsiString("--") + c.boundary;
        StringList l = L({ "Subject: boundaries" });
        l.Add(AnsiString("Content-Type: multipart/mixed; boundary=\"") + c.boundary + "\"");
        l.Add("");
        l.Add("preamble --" + AnsiString(c.boundary) + " in it");
        l.Add(open);
        l.Add("Content-Type: text/plain");
        l.Add("");
        l.Add("The body.");
        l.Add(open + " "); // padding after an opening line too
        l.Add("Content-Type: application/octet-stream; name=\"dup1.bin\"");
        l.Add("Content-Disposition: attachment; filename=\"dup1.bin\"");
        l.Add("Content-Transfer-Encoding: base64");
        l.Add("");
        for (const AnsiString &line : zLines)
            l.Add(line);
        l.Add(open);
        l.Add("Content-Type: text/plain");
        l.Add("Content-Disposition: attachment; filename=\"lines.txt\"");
        l.Add("Content-Transfer-Encoding: 7bit");
        l.Add("");
        for (const AnsiString &line : textLines)
            l.Add(line);
        l.Add(c.closing);
        l.Add("epilogue");
        StringList saved, notSaved;
        DecodeMessage(nullptr, &l, out, &saved, &notSaved);
        EXPECT_EQ(saved.Items(), (QList<AnsiString> { "dup1.bin", "lines.txt" }));
        EXPECT_TRUE(notSaved.IsEmpty()) << notSaved.Text().constData();
        EXPECT_EQ(read("dup1.bin"), zData);
        EXPECT_EQ(read("lines.txt"), text);
        EXPECT_EQ(l, L({ "Subject: boundaries", l[1].constData(), "", "The body." }));
    }

    // The case the issue was seen with: boundary "Z", one line "ZHVwMQ==".
    StringList l = L({ "Content-Type: multipart/mixed; boundary=Z", "", "--Z",
        "Content-Type: text/plain", "", "body", "--Z", "Content-Type: application/octet-stream",
        "Content-Disposition: attachment; filename=dup1", "Content-Transfer-Encoding: base64", "",
        "ZHVwMQ==", "--Z--" });
    StringList saved;
    DecodeMessage(nullptr, &l, out, &saved);
    EXPECT_EQ(saved.Items(), (QList<AnsiString> { "dup1" }));
    EXPECT_EQ(read("dup1"), "dup1");
}

// Every part is saved or named with why: a part named only by its Content-Type ("name=", or its
// RFC 2231 form) is saved under that name, cleaned as any name is; a part without a usable file
// name (none, or an empty one) is named in the box by its place, type and size. The body and the
// other forms of it (a multipart/alternative, and what its parts hold) are not named.
TEST_F(MimeDec, PartsWithoutAFileNameAreNamedWithWhy)
{
    const QByteArray pdf = randomBytes(1000);
    const QByteArray blob = randomBytes(90);
    const QByteArray empty = randomBytes(5);
    StringList l = L({ "From: a@b.c", "Content-Type: multipart/mixed; boundary=\"out\"", "",
        "--out", "Content-Type: multipart/alternative; boundary=\"alt\"", "", "--alt",
        "Content-Type: text/plain", "", "The body.", "--alt",
        "Content-Type: multipart/related; boundary=\"rel\"", "", "--rel",
        "Content-Type: text/html", "", "<p>The body.</p>", "--rel", "Content-Type: image/png",
        "Content-Transfer-Encoding: base64", "", "iVBORw0K", "--rel--", "--alt--", "--out",
        "Content-Type: application/pdf; name=\"Only-CType-Name.PDF\"",
        "Content-Disposition: attachment", "Content-Transfer-Encoding: base64", "" });
    for (const AnsiString &line : base64Lines(pdf))
        l.Add(line);
    for (const char *header : { "Content-Type: application/octet-stream",
             "Content-Disposition: attachment; filename=\"\"" }) {
        l.Add("--out");
        l.Add(header);
        l.Add("Content-Transfer-Encoding: base64");
        l.Add("");
        for (const AnsiString &line : base64Lines(header[8] == 'T' ? blob : empty))
            l.Add(line);
    }
    l.Add("--out");
    l.Add("Content-Type: text/plain; name*=iso-8859-1''r%E9sum%E9.txt");
    l.Add("");
    l.Add("words");
    l.Add("--out");
    l.Add("Content-Type: application/zip; name=\"../../up.zip\"");
    l.Add("Content-Disposition: attachment; filename=\"\"");
    l.Add("Content-Transfer-Encoding: base64");
    l.Add("");
    l.Add("UEsD");
    // A second text part that is no form of the body: an attachment without a name.
    l.Add("--out");
    l.Add("Content-Type: text/html");
    l.Add("");
    l.Add("<p>other</p>");
    l.Add("--out--");
    StringList saved, notSaved;
    DecodeMessage(nullptr, &l, out, &saved, &notSaved);
    EXPECT_EQ(saved.Items(),
        (QList<AnsiString> { "only-ctype-name.pdf", "r_sum_.txt", "_._.._up.zip" }));
    EXPECT_EQ(read("only-ctype-name.pdf"), pdf);
    EXPECT_EQ(read("r_sum_.txt"), "words\r\n");
    EXPECT_EQ(read("_._.._up.zip"), "PK\x03");
    EXPECT_EQ(notSaved.Items(),
        (QList<AnsiString> { "part 5 (application/octet-stream, 90 bytes): it has no file name",
            "part 6 (no type given, 5 bytes): it has no file name",
            "part 9 (text/html, 14 bytes): it has no file name" }));
    EXPECT_EQ(l[l.Count() - 1], "The body.");
    EXPECT_EQ(DecodeReportText(saved, notSaved),
        "These files were found and decoded: \n\nonly-ctype-name.pdf\nr_sum_.txt\n_._.._up.zip\n"
        "\nThese attachments were found but couldn't be saved: \n\n"
            + notSaved.Text().replace("\r\n", "\n"));

    // Only parts without names: the box names them, never "no attachments were found"; an
    // inline block of the kind the encoder writes before PGP, in the body, but without a name,
    // is named too.
    StringList bare = L({ "Subject: x", "Content-Type: multipart/mixed; boundary=b", "", "--b",
        "Content-Type: text/plain", "", "body", "",
        "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", "",
        "SGk=", "--b", "Content-Type: image/gif", "Content-Disposition: inline", "", "GIF89a",
        "--b--" });
    saved.Clear();
    notSaved.Clear();
    DecodeMessage(nullptr, &bare, out, &saved, &notSaved);
    EXPECT_TRUE(saved.IsEmpty());
    EXPECT_EQ(notSaved.Items(),
        (QList<AnsiString> { "part 2 (image/gif, 8 bytes): it has no file name",
            "part 3 (application/octet-stream, 2 bytes): it has no file name" }));
    EXPECT_TRUE(DecodeReportText(saved, notSaved)
                    .startsWith("These attachments were found but couldn't be saved: \n\npart 2"));
}

// A part in another transfer encoding is saved with its data only.
TEST_F(MimeDec, EightBitPartSavesDataOnly)
{
    StringList l = L({ "Content-Type: multipart/mixed; boundary==_q_=", "", "--=_q_=",
        "Content-Type: text/plain", "", "body line", "--=_q_=", "Content-Type: application/x-thing",
        "Content-Disposition: attachment; filename=\"Raw.dat\"", "Content-Transfer-Encoding: 8bit",
        "", "line \xe9", "two", "--=_q_=--" });
    StringList saved;
    DecodeMessage(nullptr, &l, out, &saved);
    EXPECT_EQ(saved.Items(), (QList<AnsiString> { "raw.dat" }));
    EXPECT_EQ(read("raw.dat"), "line \xe9\r\ntwo\r\n");
    EXPECT_EQ(l[l.Count() - 1], "body line");
    // A saved part is the user's alone.
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("raw.dat")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MimeDec, NestingAndMissingClose)
{
    // Two levels; the outer multipart has no closing line.
    StringList l = L({ "Content-Type: multipart/mixed; boundary=outer", "", "--outer",
        "Content-Type: multipart/alternative; boundary=inner", "", "--inner",
        "Content-Type: text/plain", "", "the text", "--inner", "Content-Type: text/html", "",
        "<b>x</b>", "--inner--", "--outer", "Content-Type: text/plain",
        "Content-Disposition: attachment; filename=n.txt", "", "note" });
    StringList saved;
    DecodeMessage(nullptr, &l, out, &saved);
    EXPECT_EQ(saved.Items(), (QList<AnsiString> { "n.txt" }));
    EXPECT_EQ(read("n.txt"), "note\r\n");
    EXPECT_EQ(l[l.Count() - 1], "the text");
}

TEST_F(MimeDec, DeepNestingAndManyParts)
{
    // 5000 nested multiparts: followed only to the depth limit, no crash.
    StringList deep;
    deep.Add("Content-Type: multipart/mixed; boundary=b0");
    deep.Add("");
    for (int i = 0; i < 5000; ++i) {
        deep.Add("--b" + IntToStr(i));
        deep.Add("Content-Type: multipart/mixed; boundary=b" + IntToStr(i + 1));
        deep.Add("");
    }
    deep.Add("--b5000");
    deep.Add("Content-Type: application/octet-stream");
    deep.Add("Content-Disposition: attachment; filename=deep.txt");
    deep.Add("");
    deep.Add("deep");
    StringList saved, notSaved;
    DecodeMessage(nullptr, &deep, out, &saved, &notSaved);
    EXPECT_EQ(saved.Count(), 0);
    // What was passed over is said.
    EXPECT_EQ(notSaved.Items(),
        (QList<AnsiString> { "parts nested in more than 32 multiparts: the decoder doesn't read that deep" }));

    StringList shallow;
    shallow.Add("Content-Type: multipart/mixed; boundary=b0");
    shallow.Add("");
    for (int i = 0; i < kMimeMaxDepth - 1; ++i) {
        shallow.Add("--b" + IntToStr(i));
        shallow.Add("Content-Type: multipart/mixed; boundary=b" + IntToStr(i + 1));
        shallow.Add("");
    }
    shallow.Add("--b" + IntToStr(kMimeMaxDepth - 1));
    shallow.Add("Content-Type: application/octet-stream");
    shallow.Add("Content-Disposition: attachment; filename=deep.txt");
    shallow.Add("");
    shallow.Add("deep");
    DecodeMessage(nullptr, &shallow, out, &saved);
    EXPECT_EQ(saved.Items(), (QList<AnsiString> { "deep.txt" }));

    // Many sibling multiparts one after another do not deepen the recursion.
    StringList wide;
    wide.Add("Content-Type: multipart/mixed; boundary=o");
    wide.Add("");
    for (int i = 0; i < 50000; ++i) {
        wide.Add("--o");
        wide.Add("Content-Type: multipart/mixed; boundary=i");
        wide.Add("");
        wide.Add("--i--");
    }
    wide.Add("--o--");
    StringList none;
    DecodeMessage(nullptr, &wide, out, &none);
    EXPECT_EQ(none.Count(), 0);
    EXPECT_EQ(wide.Count(), 1);
}

TEST_F(MimeDec, VeryLongLines)
{
    const QByteArray data = randomBytes(3 * 1024 * 1024);
    StringList l;
    l.Add("Subject: long");
    l.Add("");
    l.Add("Content-Type: application/octet-stream; name=\"big.bin\"");
    l.Add("Content-Disposition: attachment; filename=\"big.bin\"");
    l.Add("Content-Transfer-Encoding: base64");
    l.Add("");
    l.Add(data.toBase64());
    l.Add("");
    l.Add("Content-Type: text/plain; name=\"q.txt\"");
    l.Add("Content-Disposition: attachment; filename=\"q.txt\"");
    l.Add("Content-Transfer-Encoding: quoted-printable");
    l.Add("");
    l.Add(AnsiString(200000, 'q') + "=3D");
    StringList saved;
    DecodeMessage(nullptr, &l, out, &saved);
    EXPECT_EQ(saved.Items(), (QList<AnsiString> { "big.bin", "q.txt" }));
    EXPECT_EQ(read("big.bin"), data);
    EXPECT_EQ(read("q.txt"), AnsiString(200000, 'q') + "=\r\n");
    EXPECT_EQ(l, L({ "Subject: long" }));
}

// Thousands of parts of one name: the first kMimeMaxNameTries names are used, each tried once
// (trying every taken name again for each part made such a message take minutes).
TEST_F(MimeDec, ManyPartsOfOneName)
{
    ASSERT_TRUE(vnotest::writeFile(dir.filePath("a.txt"), "mine"));
    StringList l = L({ "Subject: x", "", "text" });
    for (int i = 0; i < 3000; ++i) {
        l.Add("Content-Type: application/octet-stream");
        l.Add("Content-Disposition: attachment; filename=\"A.TXT\"");
        l.Add("Content-Transfer-Encoding: base64");
        l.Add("");
        l.Add(i == 0 ? "Zmlyc3Q=" : "eA==");
        l.Add("");
    }
    StringList saved;
    DecodeMessage(nullptr, &l, out, &saved);
    ASSERT_EQ(saved.Count(), kMimeMaxNameTries - 1);
    EXPECT_EQ(saved[0], "a(1).txt");
    EXPECT_EQ(saved[saved.Count() - 1], "a(" + IntToStr(kMimeMaxNameTries - 1) + ").txt");
    EXPECT_EQ(read("a.txt"), "mine");
    EXPECT_EQ(read("a(1).txt"), "first");
    EXPECT_EQ(files().size(), kMimeMaxNameTries);
}

TEST_F(MimeDec, NoSeparatorNoBody)
{
    StringList l = L({ "Content-Type: multipart/mixed; boundary=x", "--x",
        "Content-Type: text/plain", "Content-Disposition: attachment; filename=a.txt" });
    StringList saved;
    DecodeMessage(nullptr, &l, out, &saved);
    EXPECT_EQ(saved.Count(), 0);
    EXPECT_TRUE(files().isEmpty());
}

// Encoder output decodes back to the same bytes, in both modes and both encodings.
TEST_F(MimeDec, RoundTripBothModes)
{
    QTemporaryDir src;
    const QByteArray d1 = randomBytes(54321);
    const QByteArray d2 = randomBytes(45 * 20);
    const QByteArray d3 = "plain text\r\nsecond line\r\n";
    ASSERT_TRUE(vnotest::writeFile(src.filePath("One.BIN"), d1));
    ASSERT_TRUE(vnotest::writeFile(src.filePath("two.dat"), d2));
    ASSERT_TRUE(vnotest::writeFile(src.filePath("three.txt"), d3));
    const AnsiString s = FromPath(src.path()) + "/";
    for (bool inlineParts : { false, true }) {
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        StringList l;
        l.Add("From: a@b.c");
        l.Add("Subject: =?iso-8859-1?q?r=E9sum=E9?=");
        l.Add("Attachment: " + s + "One.BIN; " + s + "two.dat,x-uuencode; " + s + "three.txt");
        l.Add("");
        l.Add("The body.");
        ASSERT_TRUE(EncodeAttachments(nullptr, &l, inlineParts));
        StringList saved;
        DecodeMessage(nullptr, &l, out, &saved);
        EXPECT_EQ(saved.Items(), (QList<AnsiString> { "one.bin", "two.dat", "three.txt" }))
            << inlineParts;
        EXPECT_EQ(read("one.bin"), d1);
        EXPECT_EQ(read("two.dat"), d2);
        EXPECT_EQ(read("three.txt"), d3);
        EXPECT_EQ(l[l.Count() - 1], "The body.");
        EXPECT_TRUE(l.Items().contains("Subject: r\xe9sum\xe9"));
    }
}

// A file name with 8-bit characters comes as an RFC 2231 parameter alone, in cp1252 or (a name
// the file system gives) UTF-8, in pieces when long: the part is saved, its name cleaned.
TEST_F(MimeDec, EightBitFileNamesOfTheEncoderAreSaved)
{
    QTemporaryDir src;
    const QString greek = src.filePath(QString::fromUtf8("Ελληνικά.txt"));
    const QString resume = src.filePath(QString::fromUtf8("résumé.txt"));
    const QString longName = src.filePath(QString(70, QChar(0x3A9)) + ".bin");
    ASSERT_TRUE(vnotest::writeFile(greek, "greek"));
    ASSERT_TRUE(vnotest::writeFile(resume, "resume"));
    ASSERT_TRUE(vnotest::writeFile(longName, "long"));
    AnsiString greekText, resumeText, longText;
    EXPECT_FALSE(PathAsText(greek, &greekText));
    EXPECT_TRUE(PathAsText(resume, &resumeText));
    EXPECT_FALSE(PathAsText(longName, &longText));
    StringList l { "From: a@b.c", "Attachment: " + greekText + "; " + resumeText + "; " + longText, "", "Body." };
    ASSERT_TRUE(EncodeAttachments(nullptr, &l, false));
    StringList saved;
    DecodeMessage(nullptr, &l, out, &saved);
    const AnsiString greekSaved = AnsiString(16, '_') + ".txt";
    // Held to 64 characters, as every parameter value is, its extension kept.
    const AnsiString longSaved = AnsiString(60, '_') + ".bin";
    EXPECT_EQ(saved.Items(), (QList<AnsiString> { greekSaved, "r_sum_.txt", longSaved }));
    EXPECT_EQ(read(greekSaved.constData()), "greek");
    EXPECT_EQ(read("r_sum_.txt"), "resume");
    EXPECT_EQ(read(longSaved.constData()), "long");
}

TEST_F(MimeDec, DecodeWindow)
{
    const QString msg = dir.filePath("saved.eml");
    ASSERT_TRUE(vnotest::writeFile(msg,
        "Subject: x\r\n\r\nbody\r\n\r\nContent-Type: text/plain\r\n"
        "Content-Disposition: attachment; filename=\"a.txt\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nSGk=\r\n"));
    TDecodeWin win;
    EXPECT_EQ(win.windowTitle(), "Veltane MIME Decoder");
    // The explanation reads as text, not greyed as a view the user can't use.
    {
        const QWidget *view = win.RichEdit1;
        const QPalette::ColorGroup drawn = view->isEnabled() ? QPalette::Active : QPalette::Disabled;
        EXPECT_EQ(view->palette().color(drawn, QPalette::Text),
            win.palette().color(QPalette::Active, QPalette::WindowText));
    }
    EXPECT_FALSE(win.DecodeBtn->isEnabled());
    win.FileName->setText(dir.filePath("nothing-here.eml"));
    EXPECT_FALSE(win.DecodeBtn->isEnabled());
    EXPECT_TRUE(win.OpenBtn->isEnabled());
    win.FileName->setText(msg);
    EXPECT_TRUE(win.DecodeBtn->isEnabled());

    MessageBoxSeam::queueAnswer(mrCancel);
    win.DecodeBtn->click();
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("a.txt")));

    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrOk);
    win.DecodeBtn->click();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    EXPECT_EQ(MessageBoxSeam::shown()[0].text, "Decode the messages attachments now?     ");
    EXPECT_EQ(MessageBoxSeam::last().text, "These files were found and decoded: \n\na.txt     ");
    EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);
    EXPECT_EQ(read("a.txt"), "Hi");
    EXPECT_TRUE(win.FileName->isEnabled());
    EXPECT_TRUE(win.Label1->isEnabled());

    // The same file again: nothing is replaced, the second copy gets a new name.
    MessageBoxSeam::clear();
    win.DecodeBtn->click();
    EXPECT_EQ(MessageBoxSeam::last().text, "These files were found and decoded: \n\na(1).txt     ");

    MessageBoxSeam::clear();
    ASSERT_TRUE(vnotest::writeFile(dir.filePath("plain.eml"), "Subject: x\r\n\r\nbody\r\n"));
    win.FileName->setText(dir.filePath("plain.eml"));
    win.DecodeBtn->click();
    EXPECT_EQ(MessageBoxSeam::last().text, "Sorry, no attachments were found!     ");

    MessageBoxSeam::clear();
    win.FileName->setText(dir.filePath("gone.eml"));
    win.Decode1Click();
    EXPECT_EQ(MessageBoxSeam::last().text, "The specified file doesn't exist!     ");
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
}

// A message file that can't be read whole is said to be so, naming it and why, never reported
// as a message without attachments; nothing of it is read past its size at the open. A file that
// grows while it is decoded is decoded as far as it reached.
TEST_F(MimeDec, DecodeWindowRefusesFilesThatCantBeReadWhole)
{
    const QString sparse = dir.filePath("sparse.eml");
    {
        QFile f(sparse);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(1536) << 20));
    }
    struct Case {
        QString file;
        const char *why;
    } cases[] = {
        { "/proc/self/pagemap", "its size can't be known: the system gives none for it, yet it has content" },
        { sparse, "it holds 1536 MB, more than the 256 MB that can be taken" },
    };
    TDecodeWin win;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        win.FileName->setText(c.file);
        ASSERT_TRUE(win.DecodeBtn->isEnabled());
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrOk);
        win.DecodeBtn->click();
        ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
            "The message file \"" + FromPath(c.file) + "\" can't be read: " + c.why))
            << MessageBoxSeam::last().text.constData();
        EXPECT_EQ(MessageBoxSeam::last().type, mtError);
        EXPECT_TRUE(win.LastSaved().IsEmpty());
        EXPECT_TRUE(win.FileName->isEnabled());
    }
    EXPECT_EQ(MessageFileUnreadableText("/x", "why"), "The message file \"/x\" can't be read: why. ");
}
