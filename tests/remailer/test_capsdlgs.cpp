// The remailer capabilities dialog over the published remailer data of 2014 and 2026: the views
// built from the three files, and the dialog as the user drives it.

#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "remailer/capsdlgs.h"
#include "shell/global.h"
#include "support/datadirtest.h"
#include "support/testutil.h"
#include "shell/settings.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

// Builds an expected row for comparison with a view's row. All four columns are set, so the
// comparison also covers the padding blanks inside a column.
TCapsRow R(const char *a, const char *b, const char *c, const char *d)
{
    TCapsRow r;
    r.cols[0] = a;
    r.cols[1] = b;
    r.cols[2] = c;
    r.cols[3] = d;
    return r;
}

// Takes the first column in row order, so comparing the result with a list checks the order as
// well as the membership.
QStringList Names(const TCapsView &v)
{
    QStringList out;
    for (const TCapsRow &r : v.rows)
        out << QString::fromLatin1(r.cols[0]);
    return out;
}

class CapsTest : public vnotest::DataDirTest
{
protected:
    // Copies the published files of one year into the data directory.
    void useYear(const char *year, QStringList files = {"mlist.txt", "rlist.txt", "pubring.mix"})
    {
        for (const QString &f : files) {
            // QFile::copy refuses to overwrite an existing file, so an earlier copy has to go
            // first.
            QFile::remove(m_dir.filePath(f));
            // A failed assertion here leaves just this helper. The test itself carries on with
            // whatever had been copied by then.
            ASSERT_TRUE(QFile::copy(vnotest::fixturesDir() + "/remailer-" + year + "/" + f, m_dir.filePath(f)));
        }
    }
    // Reads the data directory anew into a fresh object, so a test that changes the files must
    // call it again to see the change.
    TCapsData load()
    {
        TCapsData d;
        d.Load();
        return d;
    }
};

} // namespace

TEST_F(CapsTest, ViewsOfThe2026Network)
{
    useYear("2026");
    const TCapsData d = load();
    EXPECT_EQ(d.LastUpdate, "Last update: Thu 05 Feb 2026 19:55:00 GMT");

    const TCapsView all = d.View("all mix");
    EXPECT_EQ(Names(all), QStringList({"frannie", "frell", "frell2", "iria", "middleman", "yeahno", "dizum", "paranoia"}));
    EXPECT_EQ(all.rows[0], R("frannie", "************", "20:00", "100.00%"));
    EXPECT_EQ(all.rows[3], R("iria", "*", "16:30", "100.00%"));
    EXPECT_EQ(all.rows[7], R("paranoia", "*+****+++_.-", "1:08:00", "85.03%"));
    EXPECT_EQ(all.captions[0], "Remailer");
    EXPECT_EQ(all.captions[1], "History");

    // The middleman and exit views split the eight remailers, three here and five below. Both keep
    // the relative order of the full list.
    EXPECT_EQ(Names(d.View("middleman")), QStringList({"frannie", "middleman", "yeahno"}));
    EXPECT_EQ(Names(d.View("exit")), QStringList({"frell", "frell2", "iria", "dizum", "paranoia"}));
    EXPECT_EQ(Names(d.View("post")).size(), 8);
    // The two leading blanks belong to the item's name and must be passed to View as they are.
    EXPECT_EQ(Names(d.View("  via mail2news")).size(), 8);
    EXPECT_TRUE(d.View("  via local inews").rows.isEmpty());

    const TCapsView version = d.View("version");
    EXPECT_EQ(version.captions[1], "Version");
    ASSERT_EQ(version.rows.size(), 8);
    // Version texts fill twelve characters: "2:3.1" is followed by seven blanks, "2:3.0rc1" by
    // four.
    EXPECT_EQ(version.rows[0], R("frannie", "2:3.1       ", "20:00", "100.00%"));
    EXPECT_EQ(version.rows[6], R("dizum", "2:3.0rc1    ", "16:00", "99.45%"));

    // Sizes come from each remailer's own line: frell2 has none, though frell's line is there.
    const TCapsView size = d.View("max size");
    EXPECT_EQ(size.captions[1], "       Max Size");
    EXPECT_EQ(size.note, "If a remailer isn't listed, it's max size is unknown.   '----' = no limit.");
    // A remailer of unknown size loses its row, whereas one without a limit keeps it and shows
    // dashes. Three of the eight drop out here: frell2, iria and middleman.
    ASSERT_EQ(size.rows.size(), 5);
    // The size is right-aligned to end at the ninth character, with three blanks after it: four
    // blanks and "1024K", or six blanks and "64K", make twelve in all.
    EXPECT_EQ(size.rows[0], R("frannie", "    1024K   ", "20:00", "100.00%"));
    EXPECT_EQ(size.rows[1], R("frell", "    1024K   ", "34:00", "100.00%"));
    EXPECT_EQ(size.rows[2], R("yeahno", "     ----   ", "21:00", "100.00%"));
    EXPECT_EQ(size.rows[3], R("dizum", "      64K   ", "16:00", "99.45%"));
    EXPECT_EQ(size.rows[4].cols[0], "paranoia");

    // Only type-I pairs are broken in 2026.
    const TCapsView broken = d.View("broken chains");
    // The captions change with the view even when it has no rows.
    EXPECT_EQ(broken.captions[0], "Broken Chains");
    EXPECT_EQ(broken.captions[1], "");
    EXPECT_TRUE(broken.rows.isEmpty());
}

TEST_F(CapsTest, ViewsOfThe2014Network)
{
    useYear("2014");
    const TCapsData d = load();
    // The statistics in the 2014 set carry a 2012 stamp, and the line is expected just as the file
    // has it.
    EXPECT_EQ(d.LastUpdate, "Last update: Fri 30 Nov 2012 10:20:00 GMT");
    const TCapsView all = d.View("all mix");
    // Fatal on purpose: rows 25 and 26 are indexed next and exist only if there are 27.
    ASSERT_EQ(all.rows.size(), 27);
    EXPECT_EQ(all.rows[25], R("slug", "********", "16:00", "49.32%"));
    // The blank inside the history is part of the data and has to survive the parsing.
    EXPECT_EQ(all.rows[26], R("bunker", "+-++ ++-", "1:51:29", "7.08%"));

    const TCapsView broken = d.View("broken chains");
    ASSERT_EQ(broken.rows.size(), 29);
    // A broken chain is a pair of names in the first two columns, with the latency and uptime
    // columns left empty.
    EXPECT_EQ(broken.rows[0], R("3nails", "bunker", "", ""));
    EXPECT_EQ(broken.rows[28], R("slug", "pobox", "", ""));

    const TCapsView version = d.View("version");
    EXPECT_EQ(version.rows[24].cols[1], "2:3.0       ");
    // Without this flag the loop would pass silently if the view had no row for 3nails.
    bool seen = false;
    for (const TCapsRow &r : version.rows)
        if (r.cols[0] == "3nails") {
            EXPECT_EQ(r.cols[1], "2.0.4b46-rel");
            seen = true;
        }
    EXPECT_TRUE(seen);
}

TEST_F(CapsTest, MissingFilesAndItems)
{
    // Without pubring.mix only the statistics views have rows; without mlist.txt nothing has.
    useYear("2026", {"mlist.txt", "rlist.txt"});
    TCapsData d = load();
    EXPECT_EQ(d.View("all mix").rows.size(), 8);
    EXPECT_TRUE(d.View("exit").rows.isEmpty());
    EXPECT_TRUE(d.View("version").rows.isEmpty());
    // The same five rows as with all three files present, so the sizes do not depend on
    // pubring.mix.
    EXPECT_EQ(d.View("max size").rows.size(), 5);
    QFile::remove(m_dir.filePath("mlist.txt"));
    d = load();
    EXPECT_TRUE(d.LastUpdate.isEmpty());
    EXPECT_TRUE(d.View("all mix").rows.isEmpty());
    EXPECT_TRUE(d.View("max size").rows.isEmpty());

    // Expert mode has two items more than the seven listed below. The dialog test relies on the
    // same counts, 7 and 9.
    EXPECT_EQ(TCapsData::Items(true).Count(), 9);
    EXPECT_EQ(TCapsData::Items(false), StringList({"all mix", "middleman", "exit", "post", "max size",
                                                   "version", "broken chains"}));
    EXPECT_EQ(TCapsData::CountText(1), "1 remailer");
    // Every count but one takes the plural with a trailing blank, zero included. The dialog's
    // Label2 shows this text unchanged.
    EXPECT_EQ(TCapsData::CountText(2), "2 remailers ");
    EXPECT_EQ(TCapsData::CountText(0), "0 remailers ");
}

TEST_F(CapsTest, TheDialogAsTheUserDrivesIt)
{
    useYear("2014");
    // Must be written before the dialog is constructed, since the item list it opens with depends
    // on the setting.
    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "expertmode", false));
    {
        // The inner block destroys the dialog before the ini file is examined below, so that
        // whatever closing it saves is already written.
        TCapsDlg dlg;
        EXPECT_EQ(dlg.windowTitle(), "Remailer Capabilities - Last update: Fri 30 Nov 2012 10:20:00 GMT");
        EXPECT_EQ(dlg.ListBox2->count(), 7);
        EXPECT_EQ(dlg.ListBox2->currentItem()->text(), "all mix");
        EXPECT_EQ(dlg.ListView->topLevelItemCount(), 27);
        EXPECT_EQ(dlg.Label2->text(), "27 remailers ");
        EXPECT_EQ(dlg.Label3->text(), "");
        EXPECT_EQ(dlg.OkBtn->text(), "Done");

        // Changing the current item in code stands in for the user's click: the dialog refills the
        // list in response. The assertion stops a null or ambiguous item from being selected.
        auto pick = [&](const char *item) {
            const auto found = dlg.ListBox2->findItems(item, Qt::MatchExactly);
            ASSERT_EQ(found.size(), 1);
            dlg.ListBox2->setCurrentItem(found[0]);
        };
        auto captions = [&] {
            QStringList c;
            for (int i = 0; i < 4; ++i)
                c << dlg.ListView->headerItem()->text(i);
            return c;
        };
        pick("broken chains");
        EXPECT_EQ(captions(), QStringList({"Broken Chains", "", "", ""}));
        EXPECT_EQ(dlg.ListView->topLevelItem(0)->text(0), "3nails");
        // Going back from the broken chains checks that all four captions are restored, not just
        // the first.
        pick("all mix");
        EXPECT_EQ(captions(), QStringList({"Remailer", "History", "Latency", "Uptime"}));
        pick("max size");
        EXPECT_EQ(captions()[1], "       Max Size");
        EXPECT_FALSE(dlg.Label3->text().isEmpty());
        // dizum's klen64, right-aligned in the fixed-pitch column.
        bool dizum = false;
        for (int i = 0; i < dlg.ListView->topLevelItemCount(); ++i)
            if (dlg.ListView->topLevelItem(i)->text(0) == "dizum") {
                EXPECT_EQ(dlg.ListView->topLevelItem(i)->text(1), "      64K   ");
                EXPECT_EQ(dlg.ListView->topLevelItem(i)->font(1).family().toLower(), "courier new");
                dizum = true;
            }
        EXPECT_TRUE(dizum);
        pick("exit");
        EXPECT_EQ(captions()[1], "History");
        // The note belongs to the max size view and must be gone once another item is picked.
        EXPECT_EQ(dlg.Label3->text(), "");

        // The popup menu follows the selection and the border.
        dlg.PopupMenu1Popup();
        EXPECT_FALSE(dlg.Copyname1->isEnabled());
        EXPECT_TRUE(dlg.Resizedialog1->isEnabled());
        EXPECT_FALSE(dlg.Locksize1->isEnabled());
        dlg.ListView->setCurrentItem(dlg.ListView->topLevelItem(0));
        dlg.PopupMenu1Popup();
        EXPECT_TRUE(dlg.Copyname1->isEnabled());
        dlg.Copyname1Click();
        EXPECT_EQ(QApplication::clipboard()->text(), dlg.ListView->topLevelItem(0)->text(0));
        // Makes the border sizeable, after which the two border actions swap their enabled state.
        // Locksize1Click below reverses it.
        dlg.Resizedialog1Click();
        dlg.PopupMenu1Popup();
        EXPECT_FALSE(dlg.Resizedialog1->isEnabled());
        EXPECT_TRUE(dlg.Locksize1->isEnabled());
        dlg.Locksize1Click();
        EXPECT_FALSE(dlg.Sizeable());

        // A move alone is not remembered.
        dlg.move(dlg.pos() + QPoint(30, 30));
    }
    {
        IniFile ini(GetIniFileName());
        EXPECT_EQ(ini.ReadString("windows", "capsdlg", ""), "");
    }
    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "expertmode", true));
    {
        TCapsDlg dlg;
        EXPECT_EQ(dlg.ListBox2->count(), 9);
        // A changed column width, unlike the move above, is worth saving. It is written when the
        // block ends and read back by the third dialog.
        dlg.ListView->setColumnWidth(0, 140);
    }
    IniFile ini(GetIniFileName());
    const AnsiString saved = ini.ReadString("windows", "capsdlg", "");
    EXPECT_TRUE(saved.contains(",140")) << saved.constData();
    {
        TCapsDlg dlg;
        EXPECT_EQ(dlg.ListView->columnWidth(0), 140);
    }
}
