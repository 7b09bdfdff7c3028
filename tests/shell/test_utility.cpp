/*
 * Checks the shell's helper routines group by group: reading fields and values from text, wiping
 * secrets, fonts, window placement, starting programs and setting up editors. Many tests run a
 * table of inputs through one routine and print the input when a row fails. The placement tests
 * write a line to a temporary ini file, load it onto a widget and compare the geometry, then save
 * the widget and compare the line. The terminated flag, the main form and the list of compose
 * windows are shared by the whole process, so tests that change them put them back.
 */
#include "shell/global.h"
#include "shell/utility.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QTest>
#include <QVBoxLayout>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QWidget>
#include <gtest/gtest.h>

#include "support/testutil.h"

// Fields are counted from 0, and the default "x" stands in for a field that is empty, past the end
// or asked for with a negative index. In "a,,c" field 1 is empty and field 3 does not exist, so
// both give "x", while field 2 gives "c". Spaces belong to the field and are kept.
TEST(Utility, GetFieldTable)
{
    struct Case { int index; const char *text; char sep; const char *expected; };
    const Case cases[] = {
        {0, "a,,c", ',', "a"}, {1, "a,,c", ',', "x"}, {2, "a,,c", ',', "c"}, {3, "a,,c", ',', "x"},
        {0, "", ',', "x"}, {0, ",b", ',', "x"}, {1, ",b", ',', "b"}, {1, "a,", ',', "x"},
        {0, " a ", ',', " a "}, {2, "1:2:3", ':', "3"}, {-1, "a", ',', "x"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GetField(c.index, c.text, c.sep, "x"), AnsiString(c.expected))
            << c.index << " of '" << c.text << "'";
}

TEST(Utility, ValueReaders)
{
    // An entry with nothing after the equals sign counts as missing. A number may have a space
    // before it, as in "num= 42", but "4x" is rejected as a whole and gives the default, not 4.
    StringList l{"Alpha=1", "beta=true", "gamma=", "num= 42", "bad=4x", "alpha=0", "hex=0x10"};
    EXPECT_EQ(GetValueDef(l, "ALPHA", "d"), AnsiString("1"));   // first match, case ignored
    EXPECT_EQ(GetValueDef(l, "gamma", "d"), AnsiString("d"));
    EXPECT_EQ(GetValueDef(l, "missing", "d"), AnsiString("d"));
    EXPECT_TRUE(GetValueBool(l, "alpha", false));
    EXPECT_FALSE(GetValueBool(l, "beta", true));                // the word true is not "1"
    // Asked with both defaults, to show that the answer comes from the default and not from a
    // fixed reading of the empty value.
    EXPECT_TRUE(GetValueBool(l, "gamma", true));
    EXPECT_FALSE(GetValueBool(l, "gamma", false));
    EXPECT_EQ(GetValueInt(l, "num", 7), 42);
    EXPECT_EQ(GetValueInt(l, "bad", 7), 7);
    EXPECT_EQ(GetValueInt(l, "gamma", 7), 7);
}

TEST(Utility, TextRoutines)
{
    // StripQuotes() removes whole runs of quotes at both ends, whereas StripOuterQuotes() takes
    // one from each end, so ""ab"" keeps an inner pair. A lone quote gives an empty text.
    EXPECT_EQ(StripQuotes("\"\"\""), AnsiString());
    EXPECT_EQ(StripQuotes("\"\"> \"\""), AnsiString("> "));
    EXPECT_EQ(StripOuterQuotes("\"\"ab\"\""), AnsiString("\"ab\""));
    EXPECT_EQ(StripOuterQuotes("\""), AnsiString());
    EXPECT_EQ(StripAmpersand("&File && more"), AnsiString("File && more"));

    // The address keeps its letter case, the first of several is taken, and a leading "To=" and
    // the line end are left out.
    EXPECT_EQ(ExtractAddress("John Doe <John.Doe@Example.org>"), AnsiString("John.Doe@Example.org"));
    EXPECT_EQ(ExtractAddress("a@b.c, d@e.f"), AnsiString("a@b.c"));
    EXPECT_EQ(ExtractAddress("To=x@y\r\n"), AnsiString("x@y"));
    EXPECT_EQ(ExtractAddress("no address here"), AnsiString());
    EXPECT_EQ(AddressUser("@host"), AnsiString());
    // The split is at the first @, so "user@host@x" has the user "user" and the domain "host@x".
    EXPECT_EQ(AddressUser("user@host@x"), AnsiString("user"));
    EXPECT_EQ(AddressDomain("user@host@x"), AnsiString("host@x"));
    EXPECT_EQ(AddressDomain("user"), AnsiString());
    // The domain is cut at 1024 characters; the 2000 given here come back as 1024.
    EXPECT_EQ(AddressDomain("u@" + AnsiString(2000, 'd')).size(), 1024);

    // Lines of blanks and tabs count as empty and are dropped at both ends, but the empty line
    // between "a" and "b" stays. A list with nothing else becomes empty.
    StringList lines{"  ", "", "a", "", "b", " \t", ""};
    TrimEmptyLines(lines);
    EXPECT_EQ(lines, (StringList{"a", "", "b"}));
    StringList blank{" ", ""};
    TrimEmptyLines(blank);
    EXPECT_TRUE(blank.IsEmpty());
}

TEST(Utility, FilesAndSizes)
{
    QTemporaryDir tmp;
    const AnsiString dir = AddBackslash(FromPath(tmp.path()));
    vnotest::writeFile(tmp.filePath("noext"), "12345");
    vnotest::writeFile(tmp.filePath("a.txt"), "");
    vnotest::writeFile(tmp.filePath(".hidden"), "x");
    QDir(tmp.path()).mkdir("sub");

    // The old entry shows that the list is replaced, not added to; a search without a match must
    // empty it as well.
    StringList list{"stale"};
    EXPECT_EQ(FindFiles(&list, dir + "*.*", faAnyFile), 4);   // every entry, names without dots too
    EXPECT_EQ(list, (StringList{dir + ".hidden", dir + "a.txt", dir + "noext", dir + "sub"}));
    // Without attributes asked for, the hidden file and the directory drop out, which leaves a.txt
    // and noext. With a null list, as in the next check, the matches are just counted.
    EXPECT_EQ(FindFiles(&list, dir + "*.*", 0), 2);           // plain files only
    EXPECT_EQ(FindFiles(nullptr, dir + "*.txt", faAnyFile), 1);
    EXPECT_EQ(FindFiles(&list, dir + "*.nothing", faAnyFile), 0);
    EXPECT_TRUE(list.IsEmpty());

    EXPECT_EQ(GetFileSizeByName(dir + "noext"), 5);
    // -1 can be told apart from the size of an empty file, which is 0.
    EXPECT_EQ(GetFileSizeByName(dir + "missing"), -1);
    EXPECT_EQ(GetShortPath(dir + "Missing/Path"), dir + "Missing/Path");
    EXPECT_TRUE(GetFileDateTime(dir + "noext").isValid());
}

TEST(Utility, WipeStringZeroesItsOwnBuffer)
{
    AnsiString secret("correct horse battery staple");
    // Makes sure the text has a buffer of its own, so that the address remembered next is the one
    // the wipe has to deal with.
    secret.detach();
    const char *storage = secret.constData();
    const qsizetype n = secret.size();
    // A second holder keeps its copy: wiping mine must not touch it.
    AnsiString other = secret;
    WipeString(secret);
    EXPECT_TRUE(secret.isEmpty());
    EXPECT_EQ(other, AnsiString("correct horse battery staple"));
    // The other holder still uses the same buffer, so the wipe let go of it without writing to it
    // or copying it.
    EXPECT_EQ(storage, other.constData());

    // The last holder's wipe zeroes the storage itself, the bytes beyond the size included.
    AnsiString solo(n, 'k');
    // Leaves five letters beyond the new size. The loop below checks all n bytes of the original
    // length, so zeroing up to size() would not be enough.
    solo.chop(5);
    const char *p = solo.constData();
    WipeString(solo);
    EXPECT_TRUE(solo.isEmpty());
    // The wiped string still owns its old buffer. That is what makes reading through p in the loop
    // valid.
    EXPECT_EQ(solo.constData(), p);
    for (qsizetype i = 0; i < n; ++i)
        ASSERT_EQ(p[i], 0) << i;

    QString wide = QStringLiteral("passphrase");
    // The characters of a QStringLiteral lie in constant data, which cannot be overwritten;
    // detaching makes a writable copy for the wipe.
    wide.detach();
    const QChar *q = wide.constData();
    WipeString(wide);
    EXPECT_TRUE(wide.isEmpty());
    EXPECT_EQ(q[0], QChar(0));
}

TEST(Utility, WipeEditTextLeavesBlanks)
{
    QLineEdit edit;
    edit.setText(QStringLiteral("s3cret"));
    WipeEditText(&edit);
    // The six letters become six blanks: the wipe keeps the length. A field that is already empty
    // stays empty.
    EXPECT_EQ(edit.text(), QStringLiteral("      "));
    edit.clear();
    WipeEditText(&edit);
    EXPECT_TRUE(edit.text().isEmpty());
}

TEST(Utility, DelayRunsEventsAndNests)
{
    int fired = 0;
    // The handler calls Delay() from within Delay(). The inner call has to return, the timer must
    // fire once, and the depth must be back at 0 afterwards.
    QTimer::singleShot(0, [&] { ++fired; Delay(0); });
    Delay(0);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(DelayDepth(), 0);

    int inner = 0;
    // The inner wait of 20 ms starts about 1 ms into the outer one of 60 ms, so it is over, and
    // inner is counted, before the outer call returns.
    QTimer::singleShot(1, [&] { Delay(20); ++inner; });
    Delay(60);
    EXPECT_EQ(inner, 1);

    SetApplicationTerminated(true);
    QElapsedTimer t;
    t.start();
    Delay(100000);   // returns at once: the program is ending
    // Cleared right after the call, because later Delay() calls in this process would otherwise
    // return at once too. The limit of 50 seconds is far below the 100 asked for, yet wide enough
    // for a slow machine.
    SetApplicationTerminated(false);
    EXPECT_LT(t.elapsed(), 50000);
}

TEST(Utility, FontTexts)
{
    // The text is family, size, style letters and colour, separated by commas. The empty size here
    // falls back to 8 points, and "bu" sets bold and underline but not italic.
    TFont f = FontFromString("Arial,,bu,255");
    EXPECT_EQ(f.Font.family(), QStringLiteral("Arial"));
    EXPECT_EQ(f.Font.pointSize(), 8);
    EXPECT_TRUE(f.Font.bold());
    EXPECT_TRUE(f.Font.underline());
    EXPECT_FALSE(f.Font.italic());
    EXPECT_EQ(f.Color, 255);
    EXPECT_EQ(ColorToQColor(f.Color, Qt::black), QColor(255, 0, 0));   // 0x00BBGGRR: red
    EXPECT_EQ(QColorToColor(QColor(0, 0, 255)), 0xFF0000);

    // Fields are taken by position, so a lone "r" is a family name and not the regular style.
    TFont r = FontFromString("r");
    EXPECT_EQ(r.Font.family(), QStringLiteral("r"));
    EXPECT_EQ(r.Font.pointSize(), 8);
    EXPECT_FALSE(r.Font.bold());

    TFont bi = FontFromString("Tahoma,10,BI,0");
    // Style letters are read in any order and case but written in a fixed order: "BI" comes back
    // as "ib", and "sub" further down as "bus".
    EXPECT_EQ(FontToString(bi), AnsiString("Tahoma,10,ib,0"));
    // The previous style does not survive a new text.
    StringToFont(bi, "Tahoma,10,r,0");
    EXPECT_EQ(FontToString(bi), AnsiString("Tahoma,10,r,0"));
    EXPECT_EQ(FontToString(FontFromString("Courier New,12,sub,-16777208")),
              AnsiString("Courier New,12,bus,-16777208"));
    EXPECT_EQ(FontToString(FontFromString("")), AnsiString("ms sans serif,8,r,0"));
    // A hand-edited size: the lowest whole number is no pixel count (its negation overflows).
    EXPECT_EQ(FontToString(FontFromString("Arial,-2147483648,b,0")), AnsiString("Arial,8,b,0"));
    // One above the lowest number can be negated without overflow, so this size is kept as
    // written.
    EXPECT_EQ(FontToString(FontFromString("Arial,-2147483647,b,0")),
              AnsiString("Arial,-2147483647,b,0"));
}

TEST(Utility, FamiliesTheDesktopLacksShowItsFonts)
{
    // The stored defaults name Windows families; the text is kept, the windows show the
    // desktop's general font, or its fixed-pitch font for a fixed-pitch family.
    struct Case { const char *text; const char *family; QFontDatabase::SystemFont kind; };
    const Case cases[] = {
        {"Tahoma,10,b,0", "Tahoma", QFontDatabase::GeneralFont},
        {"Courier New,10,r,0", "Courier New", QFontDatabase::FixedFont},
        {"No Such Family Here,13,iu,255", "No Such Family Here", QFontDatabase::GeneralFont},
    };
    for (const Case &c : cases) {
        const TFont f = FontFromString(c.text);
        EXPECT_EQ(FontToString(f), AnsiString(c.text)) << c.text;
        QWidget w;
        ApplyFont(&w, f);
        if (QFontDatabase::hasFamily(c.family)) {
            EXPECT_EQ(w.font().family(), QString::fromLatin1(c.family)) << c.text;
            EXPECT_TRUE(FontStandIn(f.Font).isEmpty()) << c.text;
            continue;
        }
        EXPECT_EQ(w.font().family(), QFontDatabase::systemFont(c.kind).family()) << c.text;
        EXPECT_EQ(w.font().pointSize(), f.Font.pointSize()) << c.text;
        EXPECT_EQ(w.font().bold(), f.Font.bold()) << c.text;
        EXPECT_EQ(w.font().italic(), f.Font.italic()) << c.text;
        EXPECT_EQ(w.font().underline(), f.Font.underline()) << c.text;
        EXPECT_EQ(QFontInfo(w.font()).family(), QFontInfo(QFontDatabase::systemFont(c.kind)).family()) << c.text;
        // The stand-in is named by the family really drawn, not by an alias.
        const QString standIn = FontStandIn(f.Font);
        EXPECT_EQ(standIn, QFontInfo(w.font()).family()) << c.text;
        EXPECT_TRUE(QFontDatabase::hasFamily(standIn)) << qPrintable(standIn);
        EXPECT_EQ(w.palette().color(QPalette::WindowText), ColorToQColor(f.Color, Qt::black));
        // Disabled text stays greyed as the desktop draws it.
        for (const QPalette::ColorRole role : { QPalette::WindowText, QPalette::Text })
            EXPECT_EQ(w.palette().color(QPalette::Disabled, role),
                QApplication::palette(&w).color(QPalette::Disabled, role)) << c.text;
    }

    // A family the desktop has is used as it stands.
    const QString installed = QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
    ASSERT_TRUE(QFontDatabase::hasFamily(installed));
    const TFont own = FontFromString(FromQString(installed) + ",12,i,0");
    QWidget w;
    ApplyFont(&w, own);
    EXPECT_EQ(w.font().family(), installed);
    EXPECT_EQ(w.font().pointSize(), 12);
    EXPECT_TRUE(FontStandIn(own.Font).isEmpty());
}

// Gives each placement test an empty ini file and a form with a known place. tmp is declared
// before ini, so the ini object is destroyed first, while its directory still exists.
class PlacementTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ini = std::make_unique<IniFile>(FromPath(tmp.filePath("vno.ini")));
        // Setting a position as well as a size makes the form count as placed, so that loading a
        // missing key leaves it where it is instead of centring it.
        form.setGeometry(50, 60, 300, 200);
    }
    QTemporaryDir tmp;
    std::unique_ptr<IniFile> ini;
    QWidget form;
};

TEST_F(PlacementTest, LoadTable)
{
    struct Case { const char *text; QRect expected; Qt::WindowStates state; };
    // The fields are x, y, width, height and state. One that is empty or no number keeps the
    // form's present value: "abc" leaves the width at 300. A missing state means normal, 2 means
    // maximised, and fields after the state are ignored.
    const Case cases[] = {
        {"10,20,400,300", QRect(10, 20, 400, 300), Qt::WindowNoState},
        {"10,20,abc,400,2", QRect(10, 20, 300, 400), Qt::WindowMaximized},
        {",,,", QRect(50, 60, 300, 200), Qt::WindowNoState},
        {"15,25,320,240,0,99", QRect(15, 25, 320, 240), Qt::WindowNoState},
    };
    for (const Case &c : cases) {
        // Each row starts from the same form, since fields that cannot be read take their value
        // from it.
        form.setWindowState(Qt::WindowNoState);
        form.setGeometry(50, 60, 300, 200);
        ini->WriteString("windows", "window", c.text);
        LoadWindowPlacement(&form, "window", *ini);
        EXPECT_EQ(form.windowState(), c.state) << c.text;
        // The expected rectangle is the one in the normal state, so a maximised form is restored
        // before its geometry is compared.
        form.setWindowState(Qt::WindowNoState);
        EXPECT_EQ(form.geometry(), c.expected) << c.text;
    }
}

TEST_F(PlacementTest, MissingKeyKeepsFormAndOffScreenIsClamped)
{
    LoadWindowPlacement(&form, "nokey", *ini);
    EXPECT_EQ(form.geometry(), QRect(50, 60, 300, 200));

    // A placement from a screen that is gone comes back onto the visible one.
    ini->WriteString("windows", "window", "5000,-3000,400,300,0");
    LoadWindowPlacement(&form, "window", *ini);
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(avail.contains(form.geometry())) << form.geometry().x() << "," << form.geometry().y();
    // Bringing the window back moves it but does not shrink it, as this size fits on the screen.
    EXPECT_EQ(form.size(), QSize(400, 300));
}

TEST_F(PlacementTest, NothingStoredPutsAWindowOverItsOwnerOrInTheMiddle)
{
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget owner;
    owner.setGeometry(avail.x() + 100, avail.y() + 80, 500, 400);
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));

    // Sized by its constructor but never placed, as the managers and lists are.
    QDialog sized(&owner);
    // Resizing without moving leaves the dialog unplaced, so loading centres it. Over the owner of
    // 500 by 400 that is (500 - 300) / 2 = 100 to the right and (400 - 200) / 2 = 100 down.
    sized.resize(300, 200);
    LoadWindowPlacement(&sized, "nokey", *ini);
    EXPECT_EQ(sized.geometry(), QRect(owner.geometry().x() + 100, owner.geometry().y() + 100, 300, 200));

    // Sized by its layout: centred at the size it will show with, also through the layout form.
    QDialog laid(&owner);
    auto *v = new QVBoxLayout(&laid);
    auto *big = new QWidget(&laid);
    // The minimum size makes the dialog grow when its layout first takes effect. Centring by the
    // size it has before that would put it off centre once shown.
    big->setMinimumSize(420, 330);
    v->addWidget(big);
    QTreeWidget columns(&laid);
    LoadWindowLayout(&laid, "nokey", &columns, *ini);
    laid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&laid));
    // The small tolerance allows for halves being rounded on both axes.
    EXPECT_LE((laid.geometry().center() - owner.geometry().center()).manhattanLength(), 2)
        << laid.geometry().x() << "," << laid.geometry().y();
    laid.hide();

    // No owner, or one that is not shown: the middle of the screen.
    QWidget hidden;
    QDialog lone, underHidden(&hidden);
    for (QDialog *d : {&lone, &underHidden}) {
        d->resize(300, 200);
        LoadWindowPlacement(d, "nokey", *ini);
        EXPECT_LE((d->geometry().center() - avail.center()).manhattanLength(), 2);
    }

    // Larger than its owner at the screen's corner: still whole on the screen.
    owner.setGeometry(avail.x(), avail.y(), 200, 100);
    // Centred over an owner of 200 by 100, this dialog would begin 100 pixels left of and above
    // the screen's corner, so it has to be pushed back.
    QDialog wide(&owner);
    wide.resize(400, 300);
    LoadWindowPlacement(&wide, "nokey", *ini);
    EXPECT_TRUE(avail.contains(wide.geometry()));

    // A place its constructor gave it is kept (the fixture's form), a stored one still wins.
    ini->WriteString("windows", "stored", "30,40,310,220,0");
    LoadWindowPlacement(&sized, "stored", *ini);
    EXPECT_EQ(sized.geometry(), QRect(30, 40, 310, 220));
}

TEST_F(PlacementTest, SaveOnlyWhenNormalAndLayoutColumns)
{
    ASSERT_TRUE(SaveWindowPlacement(&form, "window", *ini));
    EXPECT_EQ(ini->ReadString("windows", "window", ""), AnsiString("50,60,300,200,0"));
    // A maximised form must not overwrite the stored line, which would lose the normal size the
    // user had set.
    form.setWindowState(Qt::WindowMaximized);
    SaveWindowPlacement(&form, "window", *ini);
    EXPECT_EQ(ini->ReadString("windows", "window", ""), AnsiString("50,60,300,200,0"));
    form.setWindowState(Qt::WindowNoState);

    QTreeWidget list(&form);
    list.setColumnCount(3);
    list.setColumnWidth(0, 70);
    list.setColumnWidth(1, 80);
    list.setColumnWidth(2, 90);
    // The widths of the columns follow the state: 150 for the first and -1 for the second, with
    // nothing for the third. Saving later writes the real width of every column, so the -1 turns
    // into 80.
    ini->WriteString("windows", "mailboxdlg", "1,2,300,200,0,150,-1");
    LoadWindowLayout(&form, "mailboxdlg", &list, *ini);
    EXPECT_EQ(list.columnWidth(0), 150);
    EXPECT_EQ(list.columnWidth(1), 80);   // -1 leaves the column
    EXPECT_EQ(list.columnWidth(2), 90);   // no width stored
    form.setGeometry(5, 6, 310, 210);
    SaveWindowLayout(&form, "mailboxdlg", &list, *ini);
    EXPECT_EQ(ini->ReadString("windows", "mailboxdlg", ""), AnsiString("5,6,310,210,0,150,80,90"));
}

TEST(Windows, CascadeAndCentre)
{
    // The list is shared by the whole process, so the cascade has to start from an empty one.
    ResetComposeWindowList();
    QWidget main;
    main.setGeometry(100, 100, 10, 10);
    SetMainForm(&main);
    QWidget a, b, c;
    for (QWidget *w : {&a, &b, &c})
        w->resize(200, 150);
    a.setGeometry(40, 30, 200, 150);
    // The first window keeps its place, and each further one goes 25 pixels right of and below the
    // one before: 40,30 then 65,55 then 90,80.
    CascadeForm(&a);
    CascadeForm(&b);
    CascadeForm(&c);
    EXPECT_EQ(a.geometry().topLeft(), QPoint(40, 30));
    EXPECT_EQ(b.geometry().topLeft(), QPoint(65, 55));
    EXPECT_EQ(c.geometry().topLeft(), QPoint(90, 80));   // the third 50 pixels right of and below the first
    ASSERT_NE(ComposeWindowList, nullptr);
    EXPECT_EQ(FirstComposeWindow(), &a);

    // A window that would come within 25 pixels of the bottom goes back to the first row.
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    QWidget tall;
    // The next place would be 115,105. With a height of 90 less than the screen's, the window
    // would end 15 pixels below the screen, so it goes back to the first row's y of 30 but keeps
    // the new x of 115.
    tall.resize(100, screen.height() - 90);
    CascadeForm(&tall);
    EXPECT_EQ(tall.geometry().topLeft(), QPoint(115, 30));

    // The result is true just when the last window leaves, at which point the list itself is gone
    // as well. Removing the first window makes the next remaining one the first.
    EXPECT_FALSE(RemoveComposeWindow(&b));
    EXPECT_FALSE(RemoveComposeWindow(&a));
    EXPECT_EQ(FirstComposeWindow(), &c);
    EXPECT_FALSE(RemoveComposeWindow(&c));
    EXPECT_TRUE(RemoveComposeWindow(&tall));
    EXPECT_EQ(ComposeWindowList, nullptr);
    // main is a local widget, so the global pointer has to be cleared before it is destroyed.
    SetMainForm(nullptr);

    QWidget owner, dlg;
    owner.setGeometry(100, 100, 401, 301);
    dlg.resize(100, 100);
    CenterOverForm(&dlg, &owner);
    // Odd differences are rounded down: (401 - 100) / 2 gives 150 and (301 - 100) / 2 gives 100,
    // each added to the owner's 100. Without an owner the dialog stays where it is.
    EXPECT_EQ(dlg.geometry().topLeft(), QPoint(250, 200));
    CenterOverForm(&dlg, nullptr);
    EXPECT_EQ(dlg.geometry().topLeft(), QPoint(250, 200));
}

namespace {

// Whether the process pid has ended (gone, or a zombie its parent has not yet taken), waiting
// up to a minute: the bound of a hang, not a time the program is expected to take.
bool processEnds(qint64 pid)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        const QByteArray stat = vnotest::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // The program's name stands in parentheses and may contain one itself, so the last one is
        // searched for. The state letter follows after a space, hence the offset of 2.
        const qsizetype close = stat.lastIndexOf(')');
        if (stat.isEmpty() || (close >= 0 && stat.mid(close + 2, 1) == "Z"))
            return true;
        if (t.elapsed() > 60000)
            return false;
        QThread::msleep(5);
    }
}

} // namespace

TEST(Utility, ProgramsAndErrors)
{
    // A started program gives its process id, which is above 0. A program that cannot be started
    // and an empty command both give 0.
    EXPECT_GT(RunCommand({"/bin/true"}), 0);
    EXPECT_EQ(RunCommand({"/no/such/program", "arg"}), 0);
    EXPECT_EQ(RunCommand({}), 0);
    // A file name with shell characters is one argument, never a command line.
    QTemporaryDir tmp;
    const QString marker = tmp.filePath("marker");
    const qint64 echo = RunCommand({"/bin/echo", "x; touch " + marker});
    EXPECT_GT(echo, 0);
    // Judged once the program has ended: a shell would have run the touch before it did.
    EXPECT_TRUE(processEnds(echo));
    EXPECT_FALSE(QFileInfo::exists(marker));
    // Neither of these schemes may be handed on to the desktop, so both calls report failure.
    EXPECT_FALSE(OpenUrl("javascript:alert(1)"));
    EXPECT_FALSE(OpenUrl("file:///etc/passwd"));
    EXPECT_FALSE(OpenInExplorer(""));

    // Set directly before the call, because library calls in between may change errno. The code is
    // passed out through an optional pointer, and an errno of 0 gives an empty text.
    errno = ENOENT;
    int code = 0;
    EXPECT_EQ(GetLastErrorText(&code), AnsiString("No such file or directory"));
    EXPECT_EQ(code, ENOENT);
    errno = 0;
    EXPECT_TRUE(GetLastErrorText().isEmpty());
}

TEST(Utility, EditorRoutines)
{
    QPlainTextEdit edit;
    edit.resize(300, 200);
    StringList lines{"kept"};
    GetRichEditText(&edit, lines);
    EXPECT_EQ(lines, StringList{"kept"});   // an empty editor leaves the lines
    edit.setPlainText(QString::fromUtf8("Subject: caf\u00e9\n\nbody\u00a0text\n"));
    GetRichEditText(&edit, lines);
    // The characters become single bytes, é as E9 and the no-break space as A0. The line end after
    // the last line adds no empty line, while the one in the middle is kept.
    EXPECT_EQ(lines, (StringList{"Subject: caf\xe9", "", "body\xa0text"}));

    // The viewport gets its real geometry only once the editor is shown and events have run, so
    // both measurements come after that. The margins are the differences: 7 left, 3 top, 5 right
    // and none at the bottom.
    edit.show();
    QCoreApplication::processEvents();
    const QRect before = edit.viewport()->geometry();
    SetEditMargins(&edit);
    QCoreApplication::processEvents();
    const QRect after = edit.viewport()->geometry();
    EXPECT_EQ(after.left() - before.left(), 7);
    EXPECT_EQ(after.top() - before.top(), 3);
    EXPECT_EQ(before.right() - after.right(), 5);
    EXPECT_EQ(after.bottom(), before.bottom());

    SetRedraw(&edit, false);
    EXPECT_FALSE(edit.updatesEnabled());
    SetRedraw(&edit, true);
    EXPECT_TRUE(edit.updatesEnabled());
}
