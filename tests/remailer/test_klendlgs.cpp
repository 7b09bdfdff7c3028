// The oversize check against the announced size limits of the exit remailers, the warnings, the
// "Oversize Message" picker and the rewritten chain.

#include "../platform/mixlib/remailersim.h"

#include "message/msgmans.h"
#include "platform/mixlib/mixinternal.h"
#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "remailer/klendlgs.h"
#include "remailer/mixfiles.h"
#include "shell/global.h"
#include "support/datadirtest.h"
#include "support/testutil.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <functional>

namespace {

// c takes 20000 bytes, d 50000, e has no limit; m is a middleman; a and b have no rlist line.
// Real keys: the names come from the packet library's reading of the file.
QByteArray ownPubring()
{
    // The static keeps the keyring for the life of the process, so the six remailers are made once
    // and all tests share the same keys.
    static const std::string text = [] {
        std::vector<mixtest::SimRemailer> net;
        int key = 0;
        for (const auto &[name, flags] : std::initializer_list<std::pair<const char *, const char *>> {
                 { "a", "C" }, { "b", "C" }, { "c", "C" }, { "d", "CNm" }, { "e", "C" }, { "m", "MC" } })
            net.push_back(mixtest::MakeRemailer(name, 1024, key++, flags));
        return mixtest::PubringText(net);
    }();
    return QByteArray::fromStdString(text);
}
// The klen figure counts thousands of bytes: klen20 lets 20000 bytes through. The line for e has
// no klen and therefore no limit.
const char *kRlist = "$remailer{\"c\"} = \"<c@example.org> mix klen20\";\n"
                     "$remailer{\"d\"} = \"<d@example.org> mix post klen50\";\n"
                     "$remailer{\"e\"} = \"<e@example.org> mix\";\n"
                     "$remailer{\"m\"} = \"<m@example.org> mix middle klen10\";\n";
// The picker lists remailers in the order of this table, so d comes before e in the rows the tests
// expect.
const char *kMlist = "Last update: Thu 05 Feb 2026 19:55:00 GMT\n"
                     "mixmaster           history  latency  uptime\n"
                     "--------------------------------------------\n"
                     "c              ************    20:00 100.00%\n"
                     "d              +*+++****_.-  1:08:00  85.03%\n"
                     "e              ********#***    10:00  99.45%\n"
                     "m              ************    21:00 100.00%\n"
                     "\n";

// Gives a warning the form in which the message box seam records it: trailing white space trimmed,
// then five blanks appended.
AnsiString shown(const AnsiString &text)
{
    return TrimRight(text) + "     ";
}

// Compared character for character, so the blanks before the line breaks and the exact wording
// matter. Any change to the dialog's text has to be repeated here.
AnsiString lastTooSmall(const char *last)
{
    return AnsiString("My information says the remailer you've chosen for last \n(") + last
        + ") won't deliver a message as large as yours. Possibly \n"
          "you know something I don't. \n\n"
          "I can get a list of good ones. Would you like too choose a \n"
          "different remailer?";
}

// The count governs the grammar: 1 gives "1 exit remailer doesn't", 2 gives "2 exit remailers
// don't".
AnsiString randomTooSmall(int n)
{
    return "You have a randomly selected final remailer. Unfortunately,    \n" + IntToStr(n)
        + " exit " + (n == 1 ? "remailer doesn't" : "remailers don't")
        + " deliver messages as large as yours. If \n"
          "one of those is selected, your message won't be delivered.\n\n"
          "I can get a list of good ones. Would you like to choose a \n"
          "suitable exit remailer?";
}

// Runs f on the picker once it is shown modally.
void onPicker(std::function<void(TKlenDlg *)> f)
{
    // CheckOversizeMessage blocks while the picker is open, so this must be armed before that
    // call. The timer fires from the event loop the modal picker runs, and f then acts as the
    // user.
    QTimer::singleShot(0, [f] {
        auto *dlg = qobject_cast<TKlenDlg *>(QApplication::activeModalWidget());
        // The timer can fire before the picker is up. It then arms itself again with the same f,
        // so an early shot is not lost.
        if (!dlg) {
            onPicker(f);
            return;
        }
        f(dlg);
    });
}

// Reads the names in display order, so comparisons with the result also check the sorting.
QStringList rowNames(TKlenDlg *dlg)
{
    QStringList names;
    for (int i = 0; i < dlg->ListView->topLevelItemCount(); ++i)
        names << dlg->ListView->topLevelItem(i)->text(0);
    return names;
}

// Selects the named row and presses OK, which closes the picker and lets the blocked check go on.
// If no row has that name, OK is still pressed with nothing newly selected.
void pick(TKlenDlg *dlg, const QString &name)
{
    for (int i = 0; i < dlg->ListView->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = dlg->ListView->topLevelItem(i);
        if (item->text(0) == name) {
            dlg->ListView->setCurrentItem(item);
            item->setSelected(true);
        }
    }
    QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
}

class OversizeTest : public vnotest::DataDirTest {
protected:
    void TearDown() override
    {
        // The clock belongs to the mix library, not to the fixture, so a day set by useFixtures
        // would otherwise carry over into the tests that follow.
        mixlib::SetClockForTesting(0);
        DataDirTest::TearDown();
    }

    void useOwnData()
    {
        put("pubring.mix", ownPubring());
        put("rlist.txt", kRlist);
        put("mlist.txt", kMlist);
    }
    void useFixtures(const char *set)
    {
        // A day on which every key of the set is valid.
        const char *day = QByteArray(set).contains("2014") ? "2012-12-01" : "2026-02-05";
        // ParseDate yields a number of days. Multiplying by 86400 gives the seconds at the start
        // of that day, and 43200 more moves the clock to noon, away from either day boundary.
        mixlib::SetClockForTesting(std::time_t(*mixlib::ParseDate(day)) * 86400 + 43200);
        const QString src = vnotest::fixturesDir() + QLatin1Char('/') + QLatin1String(set);
        for (const char *f : { "mlist.txt", "rlist.txt", "pubring.mix" })
            put(f, vnotest::readFile(src + QLatin1Char('/') + QLatin1String(f)));
    }

    // A message whose estimated size is exactly size bytes.
    static StringList message(const AnsiString &chainLine, long long size)
    {
        StringList l;
        l.Add("To: someone@example.com");
        // A null chain line leaves the field out altogether, whereas "Chain:" adds an empty one.
        // With a chain the lines are 0 the recipient, 1 the chain, 2 the blank separator and 3 the
        // body, which is why the tests look at lines[1].
        if (!chainLine.isNull())
            l.Add(chainLine);
        l.Add("");
        TMsgManager mm(&l);
        // The body line still to be added costs its characters plus two bytes for the line end. If
        // the header lines are estimated at 40 bytes and 30000 are wanted, the fill is 29958, and
        // 40 + 29958 + 2 gives 30000.
        const long long fill = size - mm.EstimateSize() - 2;
        l.Add(AnsiString(int(qMax(0LL, fill)), 'x'));
        // Guards the arithmetic above. A size too small for the header lines leaves an empty body
        // and fails here.
        EXPECT_EQ(TMsgManager(&l).EstimateSize(), size);
        return l;
    }
};

} // namespace

TEST(KlenSizeField, Texts)
{
    // The field is seven characters wide, ending in one blank, and K stands for 1000 bytes:
    // 1024000 becomes 1024K. The picker puts it in front of the history, and a later test cuts it
    // off again with left(7).
    EXPECT_EQ(KlenSizeField(20000), "   20K ");
    EXPECT_EQ(KlenSizeField(64000), "   64K ");
    EXPECT_EQ(KlenSizeField(1024000), " 1024K ");
    EXPECT_EQ(KlenSizeField(kNoSizeLimit), "  ---- ");
}

TEST_F(OversizeTest, MessageWithoutChainIsNotExamined)
{
    // An unreadable keyring would show a box if it were read.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("pubring.mix"));
    put("rlist.txt", kRlist);
    // The message exceeds c's limit of 20000, so a recognised chain would not pass quietly.
    // "X-Chain" is another field, and the line with a leading blank merely continues the one above
    // it.
    for (const char *line : { (const char *)nullptr, "X-Chain: c", " Chain: c" }) {
        StringList lines = message(line ? AnsiString(line) : AnsiString(), 30000);
        const StringList before = lines;
        EXPECT_TRUE(CheckOversizeMessage(nullptr, lines));
        EXPECT_EQ(lines.Items(), before.Items());
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    }
}

TEST_F(OversizeTest, NamedExitTooSmall)
{
    useOwnData();
    // Below every limit, or deliverable by the chosen exit: no box. Equal to a limit is enough.
    for (const auto &[chain, size] : std::initializer_list<std::pair<const char *, int>> {
             { "Chain: a,b,c", 19999 }, { "Chain: a,b,c", 20000 }, { "Chain: a,d", 50000 },
             { "Chain: a,e", 5000000 }, { "Chain:", 5000000 } }) {
        SCOPED_TRACE(chain);
        StringList lines = message(chain, size);
        const StringList before = lines;
        EXPECT_TRUE(CheckOversizeMessage(nullptr, lines));
        EXPECT_EQ(lines.Items(), before.Items());
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    }

    // No: sent as it is.
    StringList lines = message("Chain: a,b,c", 30000);
    const StringList before = lines;
    // The answer must be queued before the call, because the seam returns it in place of a user's
    // click.
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_TRUE(CheckOversizeMessage(nullptr, lines));
    EXPECT_EQ(lines.Items(), before.Items());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text, shown(lastTooSmall("c")));
    EXPECT_EQ(MessageBoxSeam::last().type, mtWarning);
    EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNoCancel);

    // Cancel: the send stops, nothing changes.
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrCancel);
    EXPECT_FALSE(CheckOversizeMessage(nullptr, lines));
    EXPECT_EQ(lines.Items(), before.Items());

    // A middleman or a remailer without an rlist line is no exit candidate.
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrNo);
    lines = message("Chain: c,m", 30000);
    EXPECT_TRUE(CheckOversizeMessage(nullptr, lines));
    // Just the last element is judged: c's limit of 20000 is exceeded as well, yet the warning
    // names m.
    EXPECT_EQ(MessageBoxSeam::last().text, shown(lastTooSmall("m")));
}

TEST_F(OversizeTest, PickedExitReplacesTheLastElement)
{
    useOwnData();
    StringList lines = message("Chain: a,b,c", 30000);
    QStringList rows;
    AnsiString label;
    // The captured locals are filled while CheckOversizeMessage is still running, so they are
    // alive when the callback runs and ready to be checked once it returns.
    onPicker([&](TKlenDlg *dlg) {
        rows = rowNames(dlg);
        label = FromQString(dlg->Label2->text());
        pick(dlg, "d");
    });
    MessageBoxSeam::queueAnswer(mrYes);
    EXPECT_TRUE(CheckOversizeMessage(nullptr, lines));
    EXPECT_EQ(rows, (QStringList { "d", "e" })); // c cannot take it
    // The label gives the size in thousands of bytes, 30000 as 30K, the same unit as the size
    // field in the rows.
    EXPECT_EQ(label, "Your message is roughly:  30K");
    EXPECT_EQ(lines[1], "Chain: a,b,d");
    EXPECT_EQ(lines[0], "To: someone@example.com");
    EXPECT_EQ(lines.Count(), 4);

    // The copies clause stays behind "; " and the line ends with ";". A double click picks.
    lines = message("Chain: a,b,c; copies=2;", 30000);
    onPicker([&](TKlenDlg *dlg) {
        QTreeWidgetItem *e = dlg->ListView->topLevelItem(1);
        const QPoint at = dlg->ListView->visualItemRect(e).center();
        // The events go to the viewport, which is where an item view receives them and whose
        // coordinates visualItemRect uses. Row 1 is e, after d.
        QTest::mouseClick(dlg->ListView->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(dlg->ListView->viewport(), Qt::LeftButton, {}, at);
    });
    MessageBoxSeam::queueAnswer(mrYes);
    EXPECT_TRUE(CheckOversizeMessage(nullptr, lines));
    // Two blanks follow the first semicolon: one from the "; " that joins the clause, the other
    // the blank that stood before it in the input.
    EXPECT_EQ(lines[1], "Chain: a,b,e;  copies=2;");

    // The whole field goes, continuation lines included.
    lines = message("Chain: a,b,", 30000);
    // Inserted after the message was sized, which makes it slightly larger than 30000. That does
    // not matter, as it stays above c's limit.
    lines.Insert(2, " c");
    onPicker([&](TKlenDlg *dlg) { pick(dlg, "e"); });
    MessageBoxSeam::queueAnswer(mrYes);
    EXPECT_TRUE(CheckOversizeMessage(nullptr, lines));
    EXPECT_EQ(lines[1], "Chain: a,b,e");
    // The blank separator has moved up to index 2, so the continuation line is gone and has not
    // slipped into the header.
    EXPECT_EQ(lines[2], "");

    // Closing the picker without a pick stops the send and keeps the chain.
    for (bool select : { false, true }) {
        lines = message("Chain: a,b,c", 30000);
        const StringList before = lines;
        onPicker([&](TKlenDlg *dlg) {
            if (select)
                dlg->ListView->topLevelItem(0)->setSelected(true);
            QTest::mouseClick(select ? dlg->CancelBtn : dlg->OkBtn, Qt::LeftButton);
        });
        MessageBoxSeam::queueAnswer(mrYes);
        EXPECT_FALSE(CheckOversizeMessage(nullptr, lines));
        EXPECT_EQ(lines.Items(), before.Items());
    }
}

TEST_F(OversizeTest, RandomExitCountsTheRemailersTooSmall)
{
    useOwnData();
    StringList lines = message("Chain: a,*", 30000);
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_TRUE(CheckOversizeMessage(nullptr, lines));
    // At 30000 bytes c alone is too small. The middleman m has a limit of 10000 but is not
    // counted, since it cannot be drawn as an exit.
    EXPECT_EQ(MessageBoxSeam::last().text, shown(randomTooSmall(1)));
    EXPECT_EQ(lines[1], "Chain: a,*");

    MessageBoxSeam::clear();
    lines = message("Chain: a,*", 60000);
    onPicker([&](TKlenDlg *dlg) {
        EXPECT_EQ(rowNames(dlg), QStringList { "e" });
        pick(dlg, "e");
    });
    MessageBoxSeam::queueAnswer(mrYes);
    EXPECT_TRUE(CheckOversizeMessage(nullptr, lines));
    // At 60000 bytes d, with its limit of 50000, joins c. That leaves e as the single row offered,
    // and e takes the place of the asterisk.
    EXPECT_EQ(MessageBoxSeam::last().text, shown(randomTooSmall(2)));
    EXPECT_EQ(lines[1], "Chain: a,e");
}

// No remailer can take more than the packets of one message carry (255 of 10236 bytes as
// packed): such a message is refused at once, with the limit, whatever the exits announce. What
// compression would bring within the limit passes.
TEST_F(OversizeTest, BeyondWhatTheNetworkCarriesIsRefusedWithTheLimit)
{
    useOwnData();
    EXPECT_EQ(RemailerNetworkLimit(), 2610180);
    // Random bytes do not compress, so the length of the attachment decides: 2700000 stays above
    // the limit, while 2400000 leaves room for the rest of the message.
    QByteArray random(2700000, '\0');
    for (int i = 0; i < random.size(); ++i)
        random[i] = char(QRandomGenerator::global()->generate());
    put("big.bin", random);
    put("fits.bin", random.left(2400000));
    // Text the exit compresses: far beyond the limit as it stands, well within it packed.
    QByteArray text;
    while (text.size() < 6000000)
        text += "The same line of a long log, again and again.\n";
    put("log.txt", text);

    struct C {
        const char *file;
        bool refused;
    };
    for (const C c : { C{ "big.bin", true }, C{ "fits.bin", false }, C{ "log.txt", false } }) {
        SCOPED_TRACE(c.file);
        MessageBoxSeam::clear();
        // The chain ends in e, which has no limit of its own, so no exit warning can interfere and
        // the network limit is what decides.
        StringList lines { "To: someone@example.com", "Chain: c,e",
            "Attachment: " + FromPath(path(c.file)) + ";", "", "See the file." };
        EXPECT_EQ(CheckOversizeMessage(nullptr, lines), !c.refused);
        const long long packed = PackedSizeAtLeast(lines, RemailerNetworkLimit());
        // The packed size has to agree with the verdict, so a message is refused exactly when this
        // figure exceeds the limit.
        EXPECT_EQ(packed > RemailerNetworkLimit(), c.refused) << packed;
        if (c.refused) {
            ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
            EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
                "Problem! Your message is too large for the remailer network."));
            EXPECT_TRUE(MessageBoxSeam::last().text.contains("2610180 bytes"));
            // A refusal leaves the chain as it was. No other exit could help, so no picker is
            // offered.
            EXPECT_EQ(lines[1], "Chain: c,e");
        }
    }
    // A small message is not read: its plain size is returned as it is.
    StringList small { "To: someone@example.com", "Chain: e", "", "x" };
    EXPECT_EQ(PackedSizeAtLeast(small, RemailerNetworkLimit()), TMsgManager(&small).TextLength());
}

TEST_F(OversizeTest, RealStatistics)
{
    useFixtures("remailer-2026");
    // Exit candidates: dizum (klen64), frell (klen1024), paranoia (no limit).
    StringList lines = message("Chain: frell,dizum", 100000);
    QStringList rows;
    QList<QStringList> cells;
    onPicker([&](TKlenDlg *dlg) {
        rows = rowNames(dlg);
        for (int i = 0; i < dlg->ListView->topLevelItemCount(); ++i) {
            QTreeWidgetItem *it = dlg->ListView->topLevelItem(i);
            cells << QStringList { it->text(0), it->text(1), it->text(2), it->text(3) };
        }
        pick(dlg, "paranoia");
    });
    MessageBoxSeam::queueAnswer(mrYes);
    EXPECT_TRUE(CheckOversizeMessage(nullptr, lines));
    EXPECT_EQ(MessageBoxSeam::last().text, shown(lastTooSmall("dizum")));
    EXPECT_EQ(lines[1], "Chain: frell,paranoia");
    // In mlist.txt order; the history column starts with the size field.
    ASSERT_EQ(cells.size(), 2);
    // The seven characters of the size field cover the start of the twelve-character history,
    // leaving its last five. For paranoia "*+****+++_.-" shrinks to "++_.-" behind "  ---- ".
    EXPECT_EQ(cells[0], (QStringList { "frell", " 1024K *****", "34:00", "100.00%" }));
    EXPECT_EQ(cells[1], (QStringList { "paranoia", "  ---- ++_.-", "1:08:00", "85.03%" }));

    // The full list of the 2014 statistics for a big message: every remailer with a limit of
    // a megabyte or none.
    useFixtures("remailer-2014");
    StringList names;
    ASSERT_TRUE(LoadRemailerNames(nullptr, names));
    QList<int> limits;
    // The sizes are looked up for the names loaded just before, so the order of these two calls
    // matters. FillList then takes both lists together.
    ASSERT_TRUE(LoadRemailerMaxSizes(nullptr, names, limits));
    TKlenDlg dlg;
    dlg.FillList(names, limits);
    const QStringList shownRows = rowNames(&dlg);
    EXPECT_TRUE(shownRows.contains("dizum"));
    EXPECT_TRUE(shownRows.contains("austria"));
    EXPECT_FALSE(shownRows.contains("anon")); // a middleman
    for (int i = 0; i < dlg.ListView->topLevelItemCount(); ++i) {
        // The first seven characters are the size field. It must show dashes or end in "K ",
        // whatever the remailer announces.
        const QString size = dlg.ListView->topLevelItem(i)->text(1).left(7);
        EXPECT_TRUE(size == "  ---- " || size.endsWith("K ")) << size.toStdString();
        EXPECT_EQ(dlg.ListView->topLevelItem(i)->font(1).family(), "courier new");
    }
}

TEST_F(OversizeTest, PickerWithoutStatisticsIsEmpty)
{
    useOwnData();
    // The limits come from rlist.txt, so the warning for c still appears. The rows need the
    // statistics, so the picker opens empty.
    QFile::remove(path("mlist.txt"));
    StringList lines = message("Chain: a,c", 30000);
    const StringList before = lines;
    // Starts at a value no row count can have, so the 0 expected below proves that the picker was
    // really shown.
    int rows = -1;
    onPicker([&](TKlenDlg *dlg) {
        rows = dlg->ListView->topLevelItemCount();
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    MessageBoxSeam::queueAnswer(mrYes);
    // With no row to select, OK counts as no pick: the send stops and the chain stays.
    EXPECT_FALSE(CheckOversizeMessage(nullptr, lines));
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(lines.Items(), before.Items());
}

TEST_F(OversizeTest, PickerRemembersOnlyAResize)
{
    IniFile ini(GetIniFileName());
    {
        TKlenDlg dlg;
        EXPECT_FALSE(dlg.Sizeable());
        dlg.PopupMenu1Popup();
        EXPECT_TRUE(dlg.Resizedialog1->isEnabled());
        EXPECT_FALSE(dlg.Locksize1->isEnabled());
        EXPECT_EQ(dlg.windowTitle(), "Oversize Message");
        EXPECT_EQ(dlg.ListView->headerItem()->text(1), "Max Size / History");
        EXPECT_EQ(dlg.ListView->columnWidth(0), 100);
        dlg.move(dlg.x() + 30, dlg.y() + 20);
    }
    EXPECT_FALSE(ini.ValueExists("windows", "klendlg"));
    QSize resized;
    {
        TKlenDlg dlg;
        // Unlocks the border first, so that the resize below happens in the state in which a user
        // could do it.
        dlg.Resizedialog1Click();
        dlg.PopupMenu1Popup();
        EXPECT_FALSE(dlg.Resizedialog1->isEnabled());
        EXPECT_TRUE(dlg.Locksize1->isEnabled());
        dlg.resize(dlg.width() + 40, dlg.height() + 30);
        // Taken from the dialog after the resize, not computed, so the comparison holds even if
        // the dialog adjusts the requested size.
        resized = dlg.size();
        // Locking the border again before closing must not discard the new size: the value is
        // still written, and the next dialog opens with it.
        dlg.Locksize1Click();
    }
    ASSERT_TRUE(ini.ValueExists("windows", "klendlg"));
    TKlenDlg again;
    EXPECT_EQ(again.size(), resized);
}
