#include "message/mimeencs.h"
#include "message/msgmans.h"

#include "msgtest.h"
#include "platform/text/mimetext.h"
#include "platform/ui/events.h"
#include "platform/ui/messagebox.h"
#include "support/testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

namespace {

using msgtest::L;
using msgtest::randomBytes;

// An owner window that keeps the status messages it is sent.
class Recorder : public QWidget {
public:
    QList<AnsiString> items, texts;

protected:
    bool event(QEvent *e) override
    {
        if (e->type() == WinMessageType(WM_STATUSITEM))
            items << static_cast<TWinMessageEvent *>(e)->Text;
        else if (e->type() == WinMessageType(WM_STATUSTEXT))
            texts << static_cast<TWinMessageEvent *>(e)->Text;
        else
            return QWidget::event(e);
        return true;
    }
};

class MimeEnc : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        MessageBoxSeam::clear();
        MsgClock::SetNow([] { return QDateTime(QDate(2026, 12, 14), QTime(6, 30, 0, 0)); });
    }
    void TearDown() override
    {
        MsgClock::SetNow(nullptr);
        MessageBoxSeam::clear();
    }
    AnsiString file(const char *name, const QByteArray &data)
    {
        const QString p = dir.filePath(QString::fromLatin1(name));
        EXPECT_TRUE(vnotest::writeFile(p, data));
        return FromPath(p);
    }
    QTemporaryDir dir;
};

// The box wraps its lines itself: a line break in a refusal ends a sentence (or a paragraph),
// never a line of some width in the middle of one.
void expectWholeSentencesPerLine(const AnsiString &text)
{
    for (qsizetype at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) {
        const AnsiString before = TrimRight(text.left(at));
        EXPECT_TRUE(before.isEmpty() || before.endsWith('\n') || before.endsWith('.')
            || before.endsWith('!') || before.endsWith('?') || before.endsWith(':'))
            << "a line break inside a sentence: " << text.constData();
    }
}

} // namespace

TEST_F(MimeEnc, HasAttachmentHeaderTable)
{
    struct {
        StringList lines;
        bool has;
    } cases[] = {
        { L({ "To: a@b.c", "Attachment: x", "", "b" }), true },
        { L({ "To: a@b.c", "  ATTACHMENT: x", "", "b" }), true },
        { L({ "To: a@b.c", "Attachment:", "", "b" }), false },
        { L({ "To: a@b.c", "Attachment:x", "", "b" }), false },
        { L({ "To: a@b.c", "", "Attachment: x" }), false },
    };
    for (auto &c : cases)
        EXPECT_EQ(HasAttachmentHeader(c.lines), c.has) << c.lines.Text().constData();

    StringList none = L({ "To: a@b.c", "", "b" });
    const StringList before = none;
    EXPECT_TRUE(EncodeAttachments(nullptr, &none, false));
    EXPECT_EQ(none, before);
    EXPECT_EQ(MessageBoxSeam::last().text, "No attachments. Nothing to encode!     ");
}

TEST_F(MimeEnc, ContentTypes)
{
    struct {
        const char *name, *type;
    } cases[] = { { "report.rtf", "text/plain" }, { "x.h", "text/html" },
        { "README", "application/octet-stream" }, { "a.JPEG", "image/jpeg" },
        { "b.jp", "image/jpeg" }, { "c.c", "text/plain" }, { "d.png", "image/png" },
        { "e.bin", "application/octet-stream" }, { "f.avi", "video/avi" } };
    for (auto &c : cases)
        EXPECT_EQ(TMIMEencoder::ContentTypeFor(c.name), AnsiString(c.type)) << c.name;
}

// A boundary travels with the message: it must not give away the sender's clock, time zone or
// uptime, nor link messages made one after another. With the clock standing still every
// boundary is still new, and each has the shape of the usual digits.
static bool boundaryShape(const AnsiString &b)
{
    static const QRegularExpression shape("^[1-9][0-9]{11}_[0-9]{4}$");
    return shape.match(QString::fromLatin1(b)).hasMatch();
}

TEST_F(MimeEnc, BoundaryFromTheStrongRandomSourceOnly)
{
    QSet<AnsiString> seen;
    for (int i = 0; i < 200; ++i) {
        const AnsiString b = TMIMEencoder::MakeBoundary();
        EXPECT_TRUE(boundaryShape(b)) << b.constData();
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 200);

    // The date and time do not show through either: the same instant gives other digits, and
    // no digits are a whole multiple of the day number the clock stands at.
    const double days = double(QDate(1899, 12, 30).daysTo(QDate(2026, 12, 14))) + 6.5 / 24;
    int multiples = 0;
    for (const AnsiString &b : seen) {
        const double x = QByteArray(b).replace('_', '.').toDouble();
        const double ticks = x / days;
        if (std::fabs(ticks - std::round(ticks)) < 1e-6)
            ++multiples;
    }
    EXPECT_LT(multiples, 5);
}

// The boundary does not follow the user's locale (a decimal comma would give "36526000,0000").
TEST_F(MimeEnc, BoundaryIgnoresLocale)
{
    QTemporaryDir locales;
    QProcess def;
    def.start("localedef", { "-i", "de_DE", "-f", "UTF-8", locales.filePath("de_DE.UTF-8") });
    if (!vnotest::requireDependency(def.waitForFinished(60000) && def.exitCode() == 0,
            QStringLiteral("localedef with the de_DE source (package locales)")))
        GTEST_SKIP() << "no localedef or de_DE source";
    const QByteArray oldLocPath = qgetenv("LOCPATH");
    qputenv("LOCPATH", QFile::encodeName(locales.path()));
    const std::string oldNumeric = setlocale(LC_NUMERIC, nullptr);
    const bool german = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    const AnsiString b = TMIMEencoder::MakeBoundary();
    setlocale(LC_NUMERIC, oldNumeric.c_str());
    if (oldLocPath.isNull())
        qunsetenv("LOCPATH");
    else
        qputenv("LOCPATH", oldLocPath);
    if (!german)
        GTEST_SKIP() << "de_DE locale not usable";
    EXPECT_TRUE(boundaryShape(b)) << b.constData();
}

// A whole multipart message, byte for byte, with the clock fixed.
TEST_F(MimeEnc, GoldenMultipart)
{
    const AnsiString a = file("notes.txt", "abc");
    const AnsiString b = file("tiny.bin", QByteArray("\x00\x01\x02\xff hello", 10));
    StringList l;
    l.Add("To: someone@example.org");
    l.Add("Subject: files");
    l.Add("MIME-Version: 1.0");
    l.Add("Content-Type: text/plain;");
    l.Add("  charset=us-ascii");
    l.Add("From: me@example.net");
    l.Add("Attachment: " + a + ";");
    l.Add("Attachment: " + b + ",x-uuencode");
    l.Add("");
    l.Add("Hello,");
    l.Add("two files.");
    l.Add("");
    l.Add("~~");
    l.Add("cut away");
    Recorder rec;
    TMIMEencodeReport report;
    ASSERT_TRUE(EncodeAttachments(&rec, &l, false, &report));
    EXPECT_EQ(report.code, 0);
    const QByteArray golden
        = vnotest::readFile(vnotest::testDataDir() + "/message/golden_multipart.txt");
    // The boundary's digits are random: the golden text holds a fixed stand-in for them.
    const QRegularExpressionMatch m = QRegularExpression("==0000_MIME_Boundary_([0-9_]+)==")
                                          .match(QString::fromLatin1(l.Text()));
    ASSERT_TRUE(m.hasMatch());
    QByteArray text = l.Text();
    text.replace(m.captured(1).toLatin1(), "572472432481_1250");
    EXPECT_EQ(text, golden) << text.constData();
    EXPECT_EQ(rec.items, (QList<AnsiString> { "notes.txt", "tiny.bin" }));
    EXPECT_EQ(
        rec.texts, (QList<AnsiString> { " encoding notes.txt", " encoding tiny.bin", " ok " }));
}

// The body is cp1252: 0x80-0x9F (the euro sign, dashes, quotes) are control characters in
// ISO-8859-1, so a body that holds them is labelled windows-1252; Latin-1 text keeps its label.
// 8-bit text is labelled 8bit, never 7bit.
TEST_F(MimeEnc, Cp1252BodyIsLabelledWindows1252)
{
    const AnsiString a = file("a.txt", "A");
    struct Case {
        const char *body, *charset, *transfer;
    } cases[] = {
        { "Price \x80 5 \x96 \x93" "fair\x94", "windows-1252", "8bit" },
        { "caf\xe9 au lait", "iso-8859-1", "8bit" },
        { "plain", "iso-8859-1", "7bit" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.charset);
        StringList l;
        l.Add("From: me@example.net");
        l.Add("Attachment: " + a);
        l.Add("");
        l.Add("first line");
        l.Add(c.body);
        ASSERT_TRUE(EncodeAttachments(nullptr, &l, false));
        EXPECT_GE(l.IndexOf(AnsiString("Content-Type: text/plain; charset=\"") + c.charset + "\""), 0)
            << l.Text().constData();
        const int type = l.IndexOf(AnsiString("Content-Type: text/plain; charset=\"") + c.charset + "\"");
        EXPECT_EQ(l[type + 1], AnsiString("Content-Transfer-Encoding: ") + c.transfer);
        EXPECT_GE(l.IndexOf(c.body), 0);
    }
}

TEST_F(MimeEnc, CollectingEntries)
{
    const AnsiString a = file("a.txt", "A");
    const AnsiString b = file("b.txt", "B");
    {
        StringList l;
        l.Add("Attachment: " + a);
        l.Add("attachment: " + b);
        l.Add("");
        l.Add("x");
        TMIMEencoder e(nullptr, true, &l);
        ASSERT_TRUE(e.CollectAttachments());
        EXPECT_EQ(e.InlineEntries().Items(), (QList<AnsiString> { a, b }));
        EXPECT_EQ(l.Count(), 2);
    }
    {
        StringList l;
        l.Add("Attachment: " + a + ";;" + b);
        l.Add(" ; \"" + b + "\"");
        l.Add("");
        TMIMEencoder e(nullptr, false, &l);
        ASSERT_TRUE(e.CollectAttachments());
        EXPECT_EQ(e.MultipartEntries().Items(), (QList<AnsiString> { a }));
    }
    {
        // A comma instead of a semicolon makes the second name a method.
        StringList l;
        l.Add("Attachment: " + a + ", " + b);
        l.Add("");
        l.Add("x");
        EXPECT_FALSE(EncodeAttachments(nullptr, &l, false));
        EXPECT_EQ(MessageBoxSeam::last().text,
            "The encode method, ' " + AnsiLowerCase(b)
                + "', specified is unknown to me\nIt must be either 'base64' or 'x-uuencode'. "
                  "Canceling...     ");
        // Inline mode (the PGP step) refuses it too: no file goes that was not named.
        StringList li;
        li.Add("Attachment: " + a + ", " + b);
        li.Add("");
        li.Add("x");
        TMIMEencodeReport report;
        EXPECT_FALSE(EncodeAttachments(nullptr, &li, true, &report));
        EXPECT_EQ(report.code, MIME_UNKNOWN_METHOD);
        EXPECT_FALSE(li.Items().contains("QQ=="));
        // Both modes read the method alike: "UUENCODE" is x-uuencode.
        StringList up;
        up.Add("Attachment: " + a + ",UUENCODE");
        up.Add("");
        EXPECT_TRUE(EncodeAttachments(nullptr, &up, true));
        EXPECT_TRUE(up.Items().contains("Content-Transfer-Encoding: x-uuencode"));
        EXPECT_TRUE(up.Text().contains("begin 666"));
    }
    {
        // The field opens with blanks: the quick test says yes, but nothing is collected.
        StringList l = L({ "To: x@y.z", " Attachment: a", "", "b" });
        const StringList before = l;
        TMIMEencoder e(nullptr, false, &l);
        EXPECT_FALSE(e.Encode());
        EXPECT_EQ(e.Code(), 0);
        EXPECT_EQ(l, before);
    }
}

// A comma in a hand-written entry never sends the file named by the text before it: the text
// after it is a method, and one the encoder does not know stops the run in both modes.
TEST_F(MimeEnc, ACommaNeverSendsAnotherFile)
{
    const AnsiString report = file("report", "the wrong file");
    file("report,final.txt", "the right file");
    for (const bool inlineParts : { true, false }) {
        SCOPED_TRACE(inlineParts ? "inline" : "multipart");
        MessageBoxSeam::clear();
        StringList l = L({ "To: x@y.example", "", "body" });
        l.Insert(1, "Attachment: " + report + ",final.txt");
        TMIMEencodeReport r;
        EXPECT_FALSE(EncodeAttachments(nullptr, &l, inlineParts, &r));
        EXPECT_EQ(r.code, MIME_UNKNOWN_METHOD);
        EXPECT_EQ(r.failedPath, report);
        EXPECT_FALSE(l.Text().contains("name=\"report\""));
        EXPECT_FALSE(l.Text().contains(AnsiString(QByteArray("the wrong file").toBase64())));
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("The encode method, 'final.txt'"));
    }
}

TEST_F(MimeEnc, EntriesAsTheEncoderReadsThem)
{
    struct C {
        std::initializer_list<const char *> lines;
        QList<AnsiString> entries;
    };
    const C cases[] = {
        { { "Attachment: /a;/b,x-uuencode", "", "body" }, { "/a", "/b,x-uuencode" } },
        { { "To: t@x.example", "Attachment: \"/a b\" ; ", "  /c;", "", "Attachment: /body" },
            { "/a b", "/c" } },
        { { "Attachment: /a;;/b", "" }, { "/a" } },
        // A pasted block is not read: the first blank line ends the header.
        { { "To: t@x.example", "", "##", "Attachment: /p", "", "b" }, {} },
        { { "To: t@x.example", "", "b" }, {} },
    };
    for (const C &c : cases) {
        const StringList lines = L(c.lines);
        EXPECT_EQ(AttachmentEntries(lines).Items(), c.entries) << lines.Text().constData();
    }
    EXPECT_EQ(AttachmentEntryPath("/a,b,c"), "/a");
    EXPECT_EQ(SplitAttachmentValue("a\"b.txt; x\ty;").Items(), (QList<AnsiString> { "ab.txt", "xy" }));
}

TEST_F(MimeEnc, MissingFileQuestion)
{
    const AnsiString a = file("a.txt", "A");
    const AnsiString missing = FromPath(dir.filePath("gone.txt"));
    StringList l;
    l.Add("Attachment: " + missing + "; " + a);
    l.Add("");
    l.Add("x");
    MessageBoxSeam::queueAnswer(mrNo);
    TMIMEencodeReport r;
    EXPECT_FALSE(EncodeAttachments(nullptr, &l, false, &r));
    EXPECT_EQ(r.code, MIME_DECLINED);
    EXPECT_EQ(MessageBoxSeam::last().text,
        "The file attachment \"" + missing + "\" doesn't exist!\n\nContinue without it?     ");
    EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNo);
    EXPECT_EQ(l, L({ "", "x" }));

    StringList y;
    y.Add("Attachment: " + missing + "; " + a + ",UUENCODE");
    y.Add("");
    y.Add("x");
    MessageBoxSeam::queueAnswer(mrYes);
    EXPECT_TRUE(EncodeAttachments(nullptr, &y, false));
    EXPECT_TRUE(y.Items().contains("Content-Transfer-Encoding: x-uuencode"));
    EXPECT_EQ(y.Items().count("begin 666 a.txt"), 1);
    EXPECT_FALSE(y.Text().contains("gone.txt\""));
}

TEST_F(MimeEnc, DataLines)
{
    const AnsiString abc = file("abc.dat", "abc");
    const AnsiString empty = file("empty.dat", "");
    const AnsiString f45 = file("f45.dat", QByteArray(45, 'x'));
    {
        StringList l;
        TMIMEencoder e(nullptr, true, &l);
        ASSERT_TRUE(e.Base64EncodeFile(abc));
        ASSERT_TRUE(e.Base64EncodeFile(empty));
        EXPECT_EQ(l, L({ "YWJj" }));
    }
    {
        StringList l;
        TMIMEencoder e(nullptr, true, &l);
        ASSERT_TRUE(e.UUEncodeFile(empty));
        EXPECT_EQ(l, L({ "begin 666 empty.dat", "`", "end" }));
    }
    {
        StringList l;
        TMIMEencoder e(nullptr, true, &l);
        ASSERT_TRUE(e.UUEncodeFile(f45));
        ASSERT_EQ(l.Count(), 4);
        EXPECT_EQ(l[1][0], 'M');
        EXPECT_EQ(l[1].size(), 61);
        EXPECT_EQ(l[2], "`");
        EXPECT_EQ(l[3], "end");
        EXPECT_FALSE(l[1].contains(' '));
    }
    {
        // Line lengths of a larger file: 60 base64 characters, 61 uuencode characters.
        const AnsiString big = file("big.dat", randomBytes(4500 + 7));
        StringList l;
        TMIMEencoder e(nullptr, true, &l);
        ASSERT_TRUE(e.Base64EncodeFile(big));
        ASSERT_EQ(l.Count(), 101);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(l[i].size(), 60);
        EXPECT_EQ(l[100].size(), 12);
        StringList u;
        TMIMEencoder eu(nullptr, true, &u);
        ASSERT_TRUE(eu.UUEncodeFile(big));
        ASSERT_EQ(u.Count(), 104);
        for (int i = 1; i <= 100; ++i)
            EXPECT_EQ(u[i].size(), 61);
        EXPECT_EQ(u[101], AnsiString("'") + u[101].mid(1));
        EXPECT_EQ(u[101].size(), 1 + 12);
    }
}

// The lines of a larger file are exactly the encoding of its bytes, each one a string of its
// own: closed by a NUL byte, and changing one changes no other.
TEST_F(MimeEnc, LargeFileLinesAreExactAndIndependent)
{
    const QByteArray bytes = randomBytes(45 * 3000 + 11); // several read pieces and a short line
    const AnsiString big = file("large.dat", bytes);
    StringList l;
    TMIMEencoder e(nullptr, true, &l);
    ASSERT_TRUE(e.Base64EncodeFile(big));
    ASSERT_EQ(l.Count(), 3001);
    QByteArray joined;
    for (const AnsiString &line : l) {
        EXPECT_EQ(qstrlen(line.constData()), size_t(line.size()));
        joined += line;
    }
    EXPECT_EQ(QByteArray::fromBase64(joined), bytes);
    const AnsiString second = l[1];
    l[0] += "changed";
    l[0][0] = '!';
    EXPECT_EQ(l[1], second);
    EXPECT_EQ(l[0].size(), 60 + 7);
    EXPECT_EQ(l[0].mid(1, 59), joined.mid(1, 59));

    StringList u;
    TMIMEencoder eu(nullptr, true, &u);
    ASSERT_TRUE(eu.UUEncodeFile(big));
    ASSERT_EQ(u.Count(), 3004);
    u[1].append('x');
    EXPECT_EQ(u[2].size(), 61);
    EXPECT_EQ(qstrlen(u[2].constData()), size_t(61));
    EXPECT_EQ(u[3001], AnsiString("+") + u[3001].mid(1)); // 11 bytes
}

namespace {

// The data lines the encoder writes for a file (for x-uuencode, those between "begin" and "end").
StringList encodedData(const AnsiString &path, bool uuencode)
{
    StringList l;
    TMIMEencoder e(nullptr, true, &l);
    EXPECT_TRUE(uuencode ? e.UUEncodeFile(path) : e.Base64EncodeFile(path)) << path.constData();
    if (uuencode && l.Count() >= 2) {
        l.Delete(l.Count() - 1);
        l.Delete(0);
    }
    return l;
}

// Standard Base64 of the bytes cut into lines of 60 characters.
StringList base64Reference(const QByteArray &bytes)
{
    const QByteArray b64 = bytes.toBase64();
    StringList l;
    for (qsizetype i = 0; i < b64.size(); i += 60)
        l.Add(b64.mid(i, 60));
    return l;
}

} // namespace

// Sizes on each side of a line's end, of a group's end and of a read piece's end: the encoded
// lines are byte for byte those of independent encoders (Qt's Base64, Python's uuencode with
// backquotes for blanks, one line per 45 bytes, the empty line "`" last).
TEST_F(MimeEnc, DataLinesMatchIndependentEncodersAtBoundaries)
{
    const int sizes[] = { 0, 1, 2, 3, 4, 44, 45, 46, 56, 57, 58, 59, 90, 2565, 65519, 65520, 65521,
        131040, 45 * 4500 + 46 };
    QStringList paths;
    QList<QByteArray> contents;
    for (int size : sizes) {
        contents << randomBytes(size);
        paths << dir.filePath(QString("b%1.bin").arg(size));
        ASSERT_TRUE(vnotest::writeFile(paths.last(), contents.last()));
    }
    const char *script = R"PY(
import binascii, sys
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    for i in range(0, len(data), 45):
        sys.stdout.write(binascii.b2a_uu(data[i:i + 45], backtick=True).decode('ascii'))
    sys.stdout.write(binascii.b2a_uu(b'', backtick=True).decode('ascii'))
    sys.stdout.write('--\n')
)PY";
    QProcess py;
    py.start(VNO_PYTHON, QStringList { "-c", script } + paths);
    ASSERT_TRUE(py.waitForFinished(60000));
    ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().constData();
    QList<QByteArray> uuReference = py.readAllStandardOutput().split('\n');
    for (int i = 0; i < paths.size(); ++i) {
        const AnsiString path = FromPath(paths[i]);
        EXPECT_EQ(encodedData(path, false), base64Reference(contents[i])) << sizes[i];
        StringList expected;
        while (!uuReference.isEmpty() && uuReference.first() != "--")
            expected.Add(uuReference.takeFirst());
        ASSERT_FALSE(uuReference.isEmpty());
        uuReference.removeFirst();
        EXPECT_EQ(encodedData(path, true), expected) << sizes[i];
    }

    // Small known vectors.
    EXPECT_EQ(encodedData(file("cat.txt", "Cat"), true), L({ "#0V%T", "`" }));
    EXPECT_EQ(encodedData(file("zeros.bin", QByteArray(45, '\0')), true),
        L({ QByteArray("M" + QByteArray(60, '`')).constData(), "`" }));
    EXPECT_EQ(encodedData(file("man.txt", "Man"), false), L({ "TWFu" }));

    // A file that tells no size yet has content (as /proc files do) can't be read whole
    // within a bound: it is refused in a box, and no data line is written for it.
    for (const bool uuencode : { false, true }) {
        MessageBoxSeam::clear();
        StringList l;
        TMIMEencoder e(nullptr, true, &l);
        EXPECT_FALSE(uuencode ? e.UUEncodeFile("/proc/version") : e.Base64EncodeFile("/proc/version"));
        EXPECT_EQ(e.Code(), MIME_CANNOT_READ);
        EXPECT_TRUE(l.IsEmpty());
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
            "The file attachment \"/proc/version\" can't be attached: its size can't be known"));
    }
}

// A file that changes size while it is read (the event loop runs between pieces: the gate is
// a call the loop makes then, after the first piece was read) is refused in a box that names it
// and says so, in both encodings: what was read of it is no copy of it. Opened again once it
// stays as it is, it is read whole.
TEST_F(MimeEnc, AFileThatChangesSizeWhileReadIsRefusedInWords)
{
    const QByteArray start = randomBytes(3 * 65520 + 7);
    const QByteArray more = randomBytes(100000);
    const AnsiString path = file("changing.bin", start);
    struct Case {
        bool grow;
        const char *why;
    } cases[] = {
        { true, "it changed size while it was read, from 196,567 bytes to 296,567 bytes, so "
                "something is still writing it" },
        { false, "it changed size while it was read, from 196,567 bytes to 65,520 bytes, so "
                 "something is still writing it" },
    };
    for (const Case &c : cases) {
        for (bool uuencode : { false, true }) {
            SCOPED_TRACE(std::string(c.grow ? "grows" : "shrinks") + (uuencode ? " uu" : ""));
            MessageBoxSeam::clear();
            ASSERT_TRUE(vnotest::writeFile(ToPath(path), start));
            bool changed = false;
            QTimer::singleShot(0, [&] {
                QFile f(ToPath(path));
                if (c.grow) {
                    ASSERT_TRUE(f.open(QIODevice::Append));
                    f.write(more);
                } else {
                    ASSERT_TRUE(f.resize(65520));
                }
                changed = true;
            });
            StringList l;
            TMIMEencoder e(nullptr, true, &l);
            EXPECT_FALSE(uuencode ? e.UUEncodeFile(path) : e.Base64EncodeFile(path));
            EXPECT_TRUE(changed);
            EXPECT_EQ(e.Code(), MIME_CANNOT_READ);
            EXPECT_EQ(e.FailedPath(), path);
            ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
            EXPECT_EQ(MessageBoxSeam::last().text,
                "The file attachment \"" + path + "\" can't be attached: " + c.why + ".     ");
            // The message text says nothing of the end of the file.
            EXPECT_NE(l[l.Count() - 1], "end");

            // Through the whole run too: the run stops there, and says which file it was.
            ASSERT_TRUE(vnotest::writeFile(ToPath(path), start));
            QTimer::singleShot(0, [&] {
                QFile f(ToPath(path));
                ASSERT_TRUE(c.grow ? f.open(QIODevice::Append) && f.write(more) == more.size()
                                   : f.resize(65520));
            });
            StringList msg { "Attachment: " + path + (uuencode ? ",x-uuencode" : ""), "", "body" };
            TMIMEencodeReport r;
            EXPECT_FALSE(EncodeAttachments(nullptr, &msg, false, &r));
            EXPECT_EQ(r.code, MIME_CANNOT_READ);
            EXPECT_EQ(r.failedPath, path);
        }
    }
    // A file that stays as it is, is read whole, as large as it has become.
    ASSERT_TRUE(vnotest::writeFile(ToPath(path), start + more));
    MessageBoxSeam::clear();
    EXPECT_EQ(encodedData(path, false), base64Reference(start + more));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// Every line holds its share of the area it was written in: a line kept after its list is gone
// still reads whole, and the area is held by nothing but the lines.
TEST_F(MimeEnc, EncodedLinesOutliveTheirList)
{
    const QByteArray bytes = randomBytes(45 * 2000 + 3);
    const AnsiString path = file("kept.bin", bytes);
    for (bool uuencode : { false, true }) {
        AnsiString first, last;
        {
            const StringList l = encodedData(path, uuencode);
            ASSERT_EQ(l.Count(), uuencode ? 2002 : 2001);
            first = l[0];
            last = l[2000];
        }
        EXPECT_EQ(first, encodedData(path, uuencode)[0]);
        EXPECT_EQ(last, uuencode ? AnsiString("#") + last.mid(1) : base64Reference(bytes)[2000]);
        EXPECT_EQ(qstrlen(last.constData()), size_t(last.size()));
        // The area is held by the two lines alone, and by one once the other goes.
        EXPECT_FALSE(first.isDetached());
        last = AnsiString();
        EXPECT_TRUE(first.isDetached());
    }
}

TEST_F(MimeEnc, HeaderPlacement)
{
    const AnsiString a = file("a.txt", "A");
    {
        // No From: line: the MIME lines go to the end of the header.
        StringList l;
        l.Add("To: x@y.z");
        l.Add("Attachment: " + a);
        l.Add("");
        l.Add("body");
        ASSERT_TRUE(EncodeAttachments(nullptr, &l, false));
        EXPECT_EQ(l[0], "To: x@y.z");
        EXPECT_EQ(l[1], "MIME-Version: 1.0");
        EXPECT_EQ(l[2], "Content-Type: multipart/mixed;");
        EXPECT_TRUE(l[3].startsWith("        boundary=\"==0000_MIME_Boundary_"));
        EXPECT_EQ(l[4], "");
        EXPECT_EQ(l[5], "This is a multipart MIME message.");
    }
    {
        // Inline mode keeps existing MIME headers and writes no boundary.
        StringList l;
        l.Add("MIME-Version: 1.0");
        l.Add("Content-Type: text/plain");
        l.Add("Attachment: " + a);
        l.Add("");
        l.Add("body");
        l.Add("");
        l.Add("");
        ASSERT_TRUE(EncodeAttachments(nullptr, &l, true));
        EXPECT_EQ(l,
            L({ "MIME-Version: 1.0", "Content-Type: text/plain", "", "body", "",
                "Content-Type: text/plain; name=\"a.txt\"",
                "Content-Disposition: attachment; filename=\"a.txt\"",
                "Content-Transfer-Encoding: base64", "", "QQ==", "" }));
    }
    {
        // A header ended by a line of blanks: the MIME lines stay in the header even when the
        // body quotes a From: line.
        StringList l;
        l.Add("To: x@y.z");
        l.Add("Attachment: " + a);
        l.Add("   ");
        l.Add("I wrote:");
        l.Add("From: quoted@example.org");
        ASSERT_TRUE(EncodeAttachments(nullptr, &l, false));
        EXPECT_EQ(l[1], "MIME-Version: 1.0");
        EXPECT_EQ(l[2], "Content-Type: multipart/mixed;");
        EXPECT_EQ(l[4], "   ");
        EXPECT_EQ(l[5], "This is a multipart MIME message.");
        EXPECT_EQ(l[10], "");
        EXPECT_EQ(l[11], "I wrote:");
        EXPECT_EQ(l[12], "From: quoted@example.org");
        EXPECT_EQ(l.Items().count("MIME-Version: 1.0"), 1);
    }
    {
        // A text with no separator line at all still gets a well-formed message.
        StringList l;
        l.Add("Attachment: " + a);
        l.Add("Subject: s");
        ASSERT_TRUE(EncodeAttachments(nullptr, &l, false));
        EXPECT_EQ(l[4], "");
        EXPECT_EQ(l[5], "This is a multipart MIME message.");
        EXPECT_TRUE(l[l.Count() - 1].endsWith("==--"));
    }
}

// Names come from the base name after any "/", "\" or ":".
TEST_F(MimeEnc, BaseNames)
{
    QDir(dir.path()).mkdir("sub");
    const AnsiString p = file("sub/inner.gif", "GIF89a");
    StringList l;
    l.Add("Attachment: " + p);
    l.Add("");
    ASSERT_TRUE(EncodeAttachments(nullptr, &l, false));
    EXPECT_TRUE(l.Items().contains("Content-Type: image/gif; name=\"inner.gif\""));
    EXPECT_FALSE(l.Text().contains(FromPath(dir.path())));

    StringList q;
    TMIMEencoder e(nullptr, true, &q);
    EXPECT_FALSE(e.AddInlineBase64Part(FromPath(dir.path()) + "/x\"y"));
    EXPECT_EQ(e.Code(), MIME_REFUSED_NAME);
    EXPECT_EQ(q.Count(), 0);
}

// The first attachment that cannot be read ends the run, in both modes, and is reported.
TEST_F(MimeEnc, StopsAtFirstFailingAttachment)
{
    const AnsiString good = file("good.txt", "fine");
    const AnsiString bad = "/proc/self/mem"; // opens, but reading from offset 0 fails
    for (bool inlineParts : { true, false }) {
        StringList l;
        l.Add("Attachment: " + good + ";" + bad + ";" + good);
        l.Add("");
        l.Add("x");
        TMIMEencodeReport r;
        EXPECT_FALSE(EncodeAttachments(nullptr, &l, inlineParts, &r));
        EXPECT_EQ(r.code, MIME_CANNOT_READ);
        EXPECT_EQ(r.failedPath, bad);
        EXPECT_EQ(l.Items().count("Content-Transfer-Encoding: base64"), 2) << inlineParts;
        EXPECT_FALSE(l.Text().endsWith("==--\r\n"));
    }
}

// A file whose size can't be known (the system makes it up as it is read, or it is a device) or
// that is larger than a message can carry is refused in a box that names it and says why, in
// both modes and both encodings, before any of its data is read; nothing is added for it.
TEST_F(MimeEnc, AFileThatCantBeReadWholeIsRefusedInWords)
{
    const AnsiString sparse = FromPath(dir.filePath("sparse.bin"));
    {
        QFile f(ToPath(sparse));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(1536) << 20));
    }
    const AnsiString justOver = FromPath(dir.filePath("over.bin"));
    {
        QFile f(ToPath(justOver));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(kMaxAttachmentBytes + 1));
    }
    // Symbolic links that the file system holds, yet that lead to no file: "exists" denies
    // them, as it follows them.
    const AnsiString loop = FromPath(dir.filePath("loop.bin"));
    ASSERT_TRUE(QFile::link(ToPath(loop), ToPath(loop)));
    const AnsiString dangling = FromPath(dir.filePath("dangling.bin"));
    ASSERT_TRUE(QFile::link(dir.filePath("gone.bin"), ToPath(dangling)));
    ASSERT_FALSE(QFileInfo::exists(ToPath(loop)));
    struct Case {
        AnsiString path;
        const char *why;
    } cases[] = {
        { "/proc/self/pagemap", "its size can't be known: the system gives none for it, yet it has content" },
        { sparse, "it holds 1536 MB, more than the 185 MB that can be taken" },
        // One byte over: the words say how it is more.
        { justOver,
            "it holds 194,832,181 bytes, more than the 194,832,180 bytes that can be taken" },
        { loop, "its name leads round a loop of symbolic links" },
        { dangling, "it is a symbolic link to a file that isn't there" },
        { FromPath(dir.path()), "it isn't an ordinary file, so its size can't be known" },
    };
    for (const Case &c : cases) {
        const AnsiString text = AttachmentUnreadableText(c.path);
        EXPECT_TRUE(text.startsWith("The file attachment \"" + c.path + "\" can't be attached: " + c.why))
            << text.constData();
        EXPECT_TRUE(text.endsWith(".\n\nAn attachment must be an ordinary file of at most 185 MB "
                                  "(194,832,180 bytes): a message is kept as one record of at most "
                                  "256 MB, and encoding makes a file more than a third larger."))
            << text.constData();
        expectWholeSentencesPerLine(text);
        for (const bool inlineParts : { true, false }) {
            for (const char *method : { "", ",x-uuencode" }) {
                SCOPED_TRACE(std::string(c.path.constData()) + method + (inlineParts ? " inline" : ""));
                MessageBoxSeam::clear();
                StringList l { "Attachment: " + c.path + method, "", "body" };
                TMIMEencodeReport r;
                EXPECT_FALSE(EncodeAttachments(nullptr, &l, inlineParts, &r));
                EXPECT_EQ(r.code, MIME_CANNOT_READ);
                EXPECT_EQ(r.failedPath, c.path);
                ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
                EXPECT_EQ(MessageBoxSeam::last().text, AttachmentUnreadableText(c.path) + "     ");
                // Headers of the part at most: no data line.
                for (const AnsiString &line : l)
                    EXPECT_LE(line.size(), 200);
                EXPECT_LT(l.Count(), 20);
            }
        }
    }
    // A file of exactly the limit is taken.
    EXPECT_EQ(AttachmentUnreadableText(file("fits.txt", "x")), "");
    {
        QFile f(ToPath(justOver));
        ASSERT_TRUE(f.resize(kMaxAttachmentBytes));
    }
    EXPECT_EQ(AttachmentUnreadableText(justOver), "");
}

namespace {

// Encodes two attachments in multipart mode and lets Python's email package take the messagenamespace {

// Encodes two attachments in multipart mode and lets Python's email package take the message
// apart; the attachments must come back byte for byte.
void checkWithPython(const StringList &msg, const QString &outDir)
{
    const QString msgPath = outDir + "/msg.eml";
    ASSERT_TRUE(vnotest::writeFile(msgPath, msg.Text()));
    const char *script = R"PY(
import email, sys, os
from email import policy
with open(sys.argv[1], 'rb') as f:
    m = email.message_from_binary_file(f, policy=policy.compat32)
assert m.is_multipart(), 'not multipart'
assert m.get_content_type() == 'multipart/mixed'
parts = m.get_payload()
assert parts[0].get_content_type() == 'text/plain'
print('BODY', parts[0].get_payload(decode=True).decode('latin-1').strip().replace('\r\n', '|').replace('\n', '|'))
for p in parts[1:]:
    name = p.get_filename()
    data = p.get_payload(decode=True)
    with open(os.path.join(sys.argv[2], 'py_' + name), 'wb') as o:
        o.write(data)
    print('PART', name, p.get_content_type(), p['Content-Transfer-Encoding'], len(data))
print('DEFECTS', sum(len(p.defects) for p in m.walk()))
)PY";
    QProcess py;
    py.start(VNO_PYTHON, { "-c", script, msgPath, outDir });
    ASSERT_TRUE(py.waitForFinished(60000));
    const QByteArray out = py.readAllStandardOutput();
    ASSERT_EQ(py.exitCode(), 0) << out.constData() << py.readAllStandardError().constData();
    EXPECT_TRUE(out.contains("BODY Hello from the body.|Second line.")) << out.constData();
    EXPECT_TRUE(out.contains("PART data.bin application/octet-stream base64 100003"))
        << out.constData();
    EXPECT_TRUE(out.contains("PART pic.png image/png x-uuencode 70001")) << out.constData();
    EXPECT_TRUE(out.contains("DEFECTS 0")) << out.constData();
}

} // namespace

TEST_F(MimeEnc, OutsideConsumerRecoversAttachments)
{
    const QByteArray d1 = randomBytes(100003);
    const QByteArray d2 = randomBytes(70001);
    const AnsiString p1 = file("data.bin", d1);
    const AnsiString p2 = file("pic.png", d2);
    StringList l;
    l.Add("From: me@example.net");
    l.Add("To: you@example.org");
    l.Add("Subject: binary");
    l.Add("Attachment: " + p1 + "; " + p2 + ",x-uuencode");
    l.Add("");
    l.Add("Hello from the body.");
    l.Add("Second line.");
    MsgClock::SetNow(nullptr);
    ASSERT_TRUE(EncodeAttachments(nullptr, &l, false));
    checkWithPython(l, dir.path());
    EXPECT_EQ(vnotest::readFile(dir.filePath("py_data.bin")), d1);
    EXPECT_EQ(vnotest::readFile(dir.filePath("py_pic.png")), d2);
}

// A text part with a line longer than a message may carry goes quoted-printable, ASCII or not;
// within the limit it keeps 7bit or 8bit and its lines as they are.
TEST_F(MimeEnc, TextPartWithAnOverLongLineIsQuotedPrintable)
{
    const AnsiString a = file("a.txt", "A");
    struct Case {
        const char *name;
        AnsiString line;
        const char *transfer;
    } cases[] = {
        { "ascii 1500", AnsiString(1500, 'a'), "quoted-printable" },
        { "8-bit 1500", AnsiString(1499, 'a') + "\xe9", "quoted-printable" },
        { "ascii 998", AnsiString(998, 'a'), "7bit" },
        { "8-bit 998", AnsiString(997, 'a') + "\x80", "8bit" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StringList l { "From: me@example.net", "Attachment: " + a, "", "first = line", c.line };
        ASSERT_TRUE(EncodeAttachments(nullptr, &l, false));
        const int type = l.IndexOf("Content-Type: text/plain; charset=\"" + AnsiString(mimetext::CharsetOf(c.line.toStdString())) + "\"");
        ASSERT_GE(type, 0) << l.Text().constData();
        EXPECT_EQ(l[type + 1], AnsiString("Content-Transfer-Encoding: ") + c.transfer);
        for (const AnsiString &line : l)
            EXPECT_LE(line.size(), 998);
        if (AnsiString(c.transfer) == "quoted-printable") {
            EXPECT_EQ(l[type + 3], "first =3D line");
            // The line comes back from its soft breaks.
            AnsiString joined;
            for (int i = type + 4; i < l.Count() && !l[i].isEmpty(); ++i)
                joined += l[i].endsWith('=') ? l[i].chopped(1) : l[i];
            joined.replace("=E9", "\xe9");
            EXPECT_EQ(joined, c.line);
        } else {
            EXPECT_EQ(l[type + 3], "first = line");
            EXPECT_EQ(l[type + 4], c.line);
        }
    }
}

// An attached text file says the charset its bytes are in, so that no reader guesses: UTF-8 when
// they are valid UTF-8, else the 8-bit set; plain ASCII and other types stay as they were.
TEST_F(MimeEnc, AttachedTextFileSaysItsCharset)
{
    struct Case {
        const char *name;
        QByteArray data;
        const char *type;
    } cases[] = {
        { "plain.txt", "just ASCII\n", "text/plain" },
        { "utf8.txt", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80\n", "text/plain; charset=\"utf-8\"" },
        { "cp1252.txt", "Price \x80 5\n", "text/plain; charset=\"windows-1252\"" },
        { "latin1.txt", "caf\xe9\n", "text/plain; charset=\"iso-8859-1\"" },
        // Not UTF-8: an overlong form, a surrogate, a cut sequence.
        { "overlong.txt", "\xc0\xaf", "text/plain; charset=\"iso-8859-1\"" },
        { "surrogate.txt", "\xed\xa0\x80", "text/plain; charset=\"windows-1252\"" },
        { "cut.txt", "ok \xc3", "text/plain; charset=\"iso-8859-1\"" },
        { "page.html", "<p>\xc3\xa9</p>", "text/html; charset=\"utf-8\"" },
        { "data.bin", "\xc3\xa9", "application/octet-stream" },
    };
    for (const bool inlineParts : { false, true }) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (inlineParts ? " inline" : ""));
            const AnsiString p = file(c.name, c.data);
            StringList l { "From: me@example.net", "Attachment: " + p, "", "body" };
            ASSERT_TRUE(EncodeAttachments(nullptr, &l, inlineParts));
            EXPECT_GE(l.IndexOf("Content-Type: " + AnsiString(c.type) + "; name=\"" + c.name + "\""), 0)
                << l.Text().constData();
            EXPECT_GE(l.IndexOf("Content-Disposition: attachment; filename=\"" + AnsiString(c.name) + "\""), 0);
        }
    }
}

// A file name with 8-bit characters is declared in the part's header: RFC 2231 in
// Content-Disposition, RFC 2047 words in the Content-Type name for old readers; never raw bytes.
TEST_F(MimeEnc, EightBitFileNamesAreDeclared)
{
    struct Case {
        AnsiString name;
        const char *type, *disposition;
    } cases[] = {
        { "r\xe9sum\xe9.txt", "Content-Type: text/plain; name=\"=?iso-8859-1?Q?r=E9sum=E9=2Etxt?=\"",
            "Content-Disposition: attachment; filename*=iso-8859-1''r%E9sum%E9.txt" },
        { "Gr\xfc\xdf" "e \x80.txt", "Content-Type: text/plain; name=\"=?windows-1252?Q?Gr=FC=DFe_=80=2Etxt?=\"",
            "Content-Disposition: attachment; filename*=windows-1252''Gr%FC%DFe%20%80.txt" },
    };
    for (const bool inlineParts : { false, true }) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name.constData());
            const QString path = dir.path() + "/" + ToPath(c.name);
            ASSERT_TRUE(vnotest::writeFile(path, "text\n"));
            StringList l { "From: me@example.net", "Attachment: " + FromPath(dir.path()) + "/" + c.name, "", "body" };
            ASSERT_TRUE(EncodeAttachments(nullptr, &l, inlineParts)) << l.Text().constData();
            EXPECT_GE(l.IndexOf(c.type), 0) << l.Text().constData();
            EXPECT_GE(l.IndexOf(c.disposition), 0) << l.Text().constData();
            for (const AnsiString &line : l) {
                if (line.startsWith("Content-")) {
                    EXPECT_FALSE(mimetext::HasEightBit(line.toStdString())) << line.constData();
                }
            }
        }
    }
    // A long name (within the 255 bytes a file name may have on disk): folded, every line with
    // encoded words within 76.
    const AnsiString longName = AnsiString(80, '\xe9') + ".txt";
    ASSERT_TRUE(vnotest::writeFile(dir.path() + "/" + ToPath(longName), "x"));
    StringList l { "From: me@example.net", "Attachment: " + FromPath(dir.path()) + "/" + longName, "", "body" };
    ASSERT_TRUE(EncodeAttachments(nullptr, &l, false));
    const int at = l.IndexOf("Content-Type: text/plain;");
    ASSERT_GE(at, 0) << l.Text().constData();
    int lines = 0;
    for (int i = at; i < l.Count() && !l[i].isEmpty(); ++i, ++lines)
        EXPECT_LE(l[i].size(), 76) << l[i].constData();
    EXPECT_GE(lines, 6);
}

namespace {

// What a recipient's mail reader makes of a part's header: python's email package with its
// default policy. The file name from Content-Disposition and the Content-Type name, decoded, the
// data's length, the defects, and the longest line.
QJsonObject readAsPeer(const StringList &lines)
{
    static const char *script = R"(
import sys, json, email, email.policy
data = sys.stdin.buffer.read()
m = email.message_from_bytes(data, policy=email.policy.default)
parts = [p for p in m.walk() if p.get_content_disposition() == 'attachment']
defects = [str(d) for p in m.walk() for d in p.defects]
print(json.dumps({'filename': [p.get_filename() for p in parts],
    'name': [p['Content-Type'].params.get('name') for p in parts],
    'size': [len(p.get_payload(decode=True)) for p in parts], 'defects': defects,
    'longest': max(len(l.rstrip(b'\r')) for l in data.split(b'\n'))}))
)";
    return vnotest::pythonJson(script, lines.Text());
}

} // namespace

// A file whose name cp1252 cannot hold stands in the message as the file system's bytes (as the
// Attach file dialog puts it there): it is found by that name and declared as UTF-8 (RFC 2231 in
// Content-Disposition, RFC 2047 words in the Content-Type name), so it arrives as it reads on
// disk, the longest names folded within 76 characters a line.
TEST_F(MimeEnc, FileSystemNamesAreDeclaredAsUtf8)
{
    const QString greek = QString::fromUtf8("Ελληνικά.txt");
    QString longName;
    for (int i = 0; i < 12; ++i)
        longName += QString::fromUtf8("Ωμέγα ✓ ");
    longName += QStringLiteral("😀.bin");
    ASSERT_LE(longName.toUtf8().size(), 255);
    for (const bool inlineParts : { false, true }) {
        for (const QString &name : { greek, longName }) {
            SCOPED_TRACE(name.toStdString() + (inlineParts ? " inline" : ""));
            const QString path = dir.filePath(name);
            ASSERT_TRUE(vnotest::writeFile(path, "text\n"));
            AnsiString text;
            ASSERT_FALSE(PathAsText(path, &text));
            StringList l { "From: me@example.net", "Attachment: " + text, "", "body" };
            ASSERT_TRUE(EncodeAttachments(nullptr, &l, inlineParts)) << l.Text().constData();
            if (name == greek) {
                const int at = l.IndexOf("Content-Disposition: attachment;");
                ASSERT_GE(at, 0) << l.Text().constData();
                EXPECT_EQ(l[at + 1], " filename*=UTF-8''%CE%95%CE%BB%CE%BB%CE%B7%CE%BD%CE%B9%CE%BA%CE%AC.txt");
                EXPECT_EQ(l[at - 3], "Content-Type: text/plain;");
                EXPECT_EQ(l[at - 2], " name=\"=?UTF-8?Q?=CE=95=CE=BB=CE=BB=CE=B7=CE=BD=CE=B9=CE=BA=CE=AC=2Et?=");
                EXPECT_EQ(l[at - 1], " =?UTF-8?Q?xt?=\"");
            }
            int from = l.IndexOf("body") + 1;
            for (int i = from; i < l.Count() && !l[i].isEmpty(); ++i) {
                EXPECT_LE(l[i].size(), 76) << l[i].constData();
                EXPECT_FALSE(mimetext::HasEightBit(l[i].toStdString())) << l[i].constData();
            }
            // Inline parts stand in the body alone: a reader is given the part by itself.
            StringList message = l;
            if (inlineParts) {
                while (message.Count() > 0 && !message[0].startsWith("Content-Type: "))
                    message.Delete(0);
            }
            const QJsonObject peer = readAsPeer(message);
            EXPECT_EQ(peer.value("filename").toArray(), QJsonArray { name }) << l.Text().constData();
            EXPECT_EQ(peer.value("name").toArray(), QJsonArray { name });
            EXPECT_EQ(peer.value("size").toArray(), QJsonArray { 5 });
            EXPECT_TRUE(peer.value("defects").toArray().isEmpty())
                << QJsonDocument(peer).toJson().constData();
            EXPECT_LE(peer.value("longest").toInt(), 76);
            ASSERT_TRUE(QFile::remove(path));
        }
    }
}

// The text of an Attachment: field is cp1252 first: "Ã©t.txt" is that file, never "ét.txt",
// and with both there the encoder names both and sends neither.
TEST_F(MimeEnc, ATypedNameIsTheFileItSpellsInCp1252)
{
    const QString typed = dir.filePath(QString::fromUtf8("Ã©t.txt"));
    const QString utf8 = dir.filePath(QString::fromUtf8("ét.txt"));
    ASSERT_TRUE(vnotest::writeFile(typed, "typed\n"));
    ASSERT_TRUE(vnotest::writeFile(utf8, "other\n"));
    const AnsiString field = "Attachment: " + FromQString(typed);
    ASSERT_EQ(field.right(7), AnsiString("\xC3\xA9t.txt"));
    StringList l { "From: me@example.net", field, "", "body" };
    TMIMEencodeReport report;
    EXPECT_FALSE(EncodeAttachments(nullptr, &l, false, &report));
    EXPECT_EQ(report.code, MIME_TWO_FILES);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().wideText.contains("\n   " + typed + "\n   " + utf8 + "\n"))
        << MessageBoxSeam::last().wideText.toStdString();
    EXPECT_FALSE(l.Text().contains("Content-"));

    MessageBoxSeam::clear();
    ASSERT_TRUE(QFile::remove(utf8));
    l = StringList { "From: me@example.net", field, "", "body" };
    ASSERT_TRUE(EncodeAttachments(nullptr, &l, false));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_GE(l.IndexOf("dHlwZWQK"), 0) << l.Text().constData();   // "typed\n"
    EXPECT_GE(l.IndexOf("Content-Disposition: attachment; filename*=iso-8859-1''%C3%A9t.txt"), 0);
}
