// The Barred Remailer Manager: the rules between the three lists, what reaches starex.txt and
// the database, and the dialog driven as the user drives it.

#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "remailer/barremdlgs.h"
#include "shell/global.h"
#include "store/vndbs.h"
#include "support/datadirtest.h"
#include "support/testutil.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

namespace {

// bravo and echo are middlemen; Delta sorts between charlie and echo.
const char *kPubringUpd = "alpha alpha@example.org 0011 2:3.1 C\n"
                          "-----Begin Mix Key-----\n"
                          "bravo bravo@example.org 0011 2:3.1 MC\n"
                          "charlie charlie@example.org 0011 2:3.1 CNm\n"
                          "Delta delta@example.org 0011 2:3.1 C\n"
                          "echo echo@example.org 0011 2:3.1 MCNm\n"
                          "alpha alpha2@example.org 0011 2:3.1 MC\n";

const char *kSaved = "Last remailer bars take effect next time you update pubring.mix.   "
                     "All others are good to go. ";

AnsiString shown(const AnsiString &text)
{
    return TrimRight(text) + "     ";
}

TBarredItem I(const char *name, bool checked, bool enabled)
{
    return TBarredItem { name, checked, enabled };
}

class BarredTest : public vnotest::DataDirDbTest {
protected:
    StringList barred(const char *list)
    {
        StringList l;
        EXPECT_TRUE(ReadBarred(VNDB, list, l));
        return l;
    }
    void store(const char *list, std::initializer_list<AnsiString> names)
    {
        ASSERT_TRUE(WriteBarred(VNDB, list, StringList(names)));
    }

    static QListWidgetItem *item(TBarRemDlg &dlg, const char *name)
    {
        const QList<QListWidgetItem *> found
            = dlg.RemList->findItems(QString::fromLatin1(name), Qt::MatchExactly);
        return found.isEmpty() ? nullptr : found.first();
    }
    static void tick(TBarRemDlg &dlg, const char *name, bool on)
    {
        QListWidgetItem *it = item(dlg, name);
        ASSERT_TRUE(it) << name;
        it->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
};

} // namespace

// The box for each list, from the stored lists and the keyring's names and flags.
TEST(BarredLists, EntriesAndTicks)
{
    TBarredLists lists;
    StringList pubring;
    pubring.SetText(kPubringUpd);
    lists.LoadNames(pubring);
    EXPECT_EQ(
        lists.Names.Items(), (QList<AnsiString> { "alpha", "bravo", "charlie", "Delta", "echo" }));
    EXPECT_EQ(lists.Middlemen.Items(),
        (QList<AnsiString> { "bravo", "echo" })); // alpha's first line decides

    lists.ChainsList = StringList { "zulu", "charlie" };
    lists.LastList = StringList { "bravo", "alpha" };
    lists.DirectList = StringList { "charlie", "echo", "ghost" };
    lists.NoteLists();

    using L = QList<TBarredItem>;
    EXPECT_EQ(lists.Items(TBarredLists::Chains),
        (L { I("alpha", false, true), I("bravo", false, true), I("charlie", true, true),
            I("Delta", false, true), I("echo", false, true), I("zulu", true, true) }));
    EXPECT_EQ(lists.Items(TBarredLists::Last),
        (L { I("alpha", true, true), I("bravo", true, false), I("charlie", true, false),
            I("Delta", false, true), I("echo", false, false) }));
    EXPECT_EQ(lists.Items(TBarredLists::Direct),
        (L { I("alpha", false, true), I("bravo", false, true), I("charlie", false, false),
            I("Delta", false, true), I("echo", true, true) }));

    // Only ticked, enabled entries come back: the middleman, the remailer barred from chains
    // and the name the keyring lacks leave the Last and Direct lists once they were shown.
    EXPECT_FALSE(lists.Modified());
    lists.Current = TBarredLists::Last;
    lists.StoreTicks(lists.Items(TBarredLists::Last));
    EXPECT_EQ(lists.LastList.Items(), (QList<AnsiString> { "alpha" }));
    lists.Current = TBarredLists::Direct;
    lists.StoreTicks(lists.Items(TBarredLists::Direct));
    EXPECT_EQ(lists.DirectList.Items(), (QList<AnsiString> { "echo" }));
    // The Chains list comes back in the box's order: a change of order counts as a change.
    lists.Current = TBarredLists::Chains;
    lists.StoreTicks(lists.Items(TBarredLists::Chains));
    EXPECT_EQ(lists.ChainsList.Items(), (QList<AnsiString> { "charlie", "zulu" }));
    EXPECT_TRUE(lists.ChainsModified());
    EXPECT_TRUE(lists.LastModified());
    EXPECT_TRUE(lists.DirectModified());
}

TEST_F(BarredTest, WithoutDownloadedKeyringNoDialog)
{
    // An unreadable starex.txt is reported first, then the missing keyring.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("starex.txt"));
    TBarRemDlg dlg;
    EXPECT_FALSE(dlg.Ready());
    const auto boxes = MessageBoxSeam::shown();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_TRUE(boxes[0].text.startsWith("Sorry, I failed to open the file, starex.txt! \n"));
    EXPECT_EQ(boxes[0].type, mtError);
    EXPECT_EQ(boxes[1].text,
        shown("The file 'pubring.upd' is missing from my data directory. "
              "You'll   \nneed to update and save stats before continuing "
              "here."));
    EXPECT_EQ(boxes[1].type, mtInformation);

    MessageBoxSeam::clear();
    EXPECT_FALSE(ShowBarRemDlg(nullptr));
    EXPECT_EQ(MessageBoxSeam::shown().size(), 2);
}

TEST_F(BarredTest, UnchangedListsAreNotWritten)
{
    put("pubring.upd", kPubringUpd);
    put("starex.txt", "charlie\nzulu\n"); // LF ends: a rewrite would show as CR LF
    store("direct", { "alpha" });
    TBarRemDlg dlg;
    ASSERT_TRUE(dlg.Ready());
    EXPECT_EQ(dlg.windowTitle(), " Barred Remailer Manager");
    EXPECT_EQ(dlg.Label1->text(), "Tick remailers you want barred completely from random chains");
    EXPECT_TRUE(dlg.ChainsBox->isChecked());
    ASSERT_EQ(dlg.RemList->count(), 6);
    EXPECT_EQ(item(dlg, "zulu")->checkState(), Qt::Checked); // not in the keyring, still barred
    dlg.DirectBox->click();
    dlg.ChainsBox->click();
    dlg.OkBtn->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(get("starex.txt"), "charlie\nzulu\n");
    EXPECT_EQ(barred("direct").Items(), (QList<AnsiString> { "alpha" }));
    EXPECT_TRUE(barred("last").IsEmpty());
}

TEST_F(BarredTest, TicksAcrossListsAndWhatIsSaved)
{
    put("pubring.upd", kPubringUpd);
    put("starex.txt", "zulu\r\n");
    store("last", { "bravo" }); // a middleman: it leaves the list once Last is shown
    TBarRemDlg dlg;
    ASSERT_TRUE(dlg.Ready());

    tick(dlg, "alpha", true);
    dlg.LastBox->click();
    EXPECT_EQ(
        dlg.Label1->text(), "Tick remailers you want barred from last position in random chains");
    EXPECT_EQ(item(dlg, "alpha")->checkState(), Qt::Checked);
    EXPECT_FALSE(item(dlg, "alpha")->flags() & Qt::ItemIsEnabled);
    EXPECT_EQ(item(dlg, "bravo")->checkState(), Qt::Checked);
    EXPECT_FALSE(item(dlg, "bravo")->flags() & Qt::ItemIsEnabled);
    EXPECT_FALSE(item(dlg, "zulu")); // only keyring names under Last
    tick(dlg, "Delta", true);

    dlg.DirectBox->click();
    EXPECT_EQ(
        dlg.Label1->text(), "Tick remailers you don't want messages sent directly to, see Help");
    EXPECT_EQ(item(dlg, "alpha")->checkState(), Qt::Unchecked);
    EXPECT_FALSE(item(dlg, "alpha")->flags() & Qt::ItemIsEnabled);
    tick(dlg, "echo", true);
    tick(dlg, "alpha", true); // disabled: never reaches a list

    dlg.OkBtn->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text, shown(kSaved));
    EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);
    EXPECT_EQ(get("starex.txt"), "alpha\r\nzulu\r\n");
    EXPECT_EQ(barred("last").Items(), (QList<AnsiString> { "Delta" }));
    EXPECT_EQ(barred("direct").Items(), (QList<AnsiString> { "echo" }));
}

TEST_F(BarredTest, CancelAsksAndCanKeepTheDialogOpen)
{
    put("pubring.upd", kPubringUpd);
    {
        TBarRemDlg dlg;
        dlg.show();
        tick(dlg, "charlie", true);
        MessageBoxSeam::queueAnswer(mrCancel);
        dlg.CancelBtn->click();
        EXPECT_TRUE(dlg.isVisible()); // still open, with the change
        EXPECT_EQ(MessageBoxSeam::last().text,
            shown("Your barred remailer list is modified. Save your changes? "));
        EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNoCancel);
        EXPECT_EQ(item(dlg, "charlie")->checkState(), Qt::Checked);

        MessageBoxSeam::queueAnswer(mrNo);
        dlg.CancelBtn->click();
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        EXPECT_FALSE(QFile::exists(path("starex.txt")));
    }
    {
        MessageBoxSeam::clear();
        TBarRemDlg dlg;
        dlg.show();
        dlg.DirectBox->click();
        tick(dlg, "charlie", true);
        MessageBoxSeam::queueAnswer(mrYes);
        dlg.close(); // the window's close box asks like Cancel
        EXPECT_FALSE(dlg.isVisible());
        // A change to the Direct list alone still brings the closing words.
        ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
        EXPECT_EQ(MessageBoxSeam::last().text, shown(kSaved));
        EXPECT_EQ(barred("direct").Items(), (QList<AnsiString> { "charlie" }));
        EXPECT_FALSE(QFile::exists(path("starex.txt")));
    }
}

TEST_F(BarredTest, UnsortedListIsSavedSortedOnceShown)
{
    put("pubring.upd", kPubringUpd);
    put("starex.txt", "zulu\ncharlie\n");
    store("direct", { "echo", "alpha" });
    TBarRemDlg dlg;
    dlg.OkBtn->click(); // Direct was never shown: only the Chains list changed order
    EXPECT_EQ(MessageBoxSeam::last().text, shown(kSaved));
    EXPECT_EQ(get("starex.txt"), "charlie\r\nzulu\r\n");
    EXPECT_EQ(barred("direct").Items(), (QList<AnsiString> { "echo", "alpha" }));
}

// A failed write of starex.txt is reported; the other lists are still saved, nothing is
// announced as saved, and the dialog stays open.
TEST_F(BarredTest, FailedStarexWrite)
{
    put("pubring.upd", kPubringUpd);
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("starex.txt.tmp")); // the replacement cannot be made
    TBarRemDlg dlg;
    dlg.show();
    tick(dlg, "alpha", true);
    dlg.LastBox->click();
    tick(dlg, "Delta", true);
    dlg.OkBtn->click();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith(
        "Sorry, I failed to save the barred remailers file, starex.txt! \n"));
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_FALSE(QFile::exists(path("starex.txt")));
    EXPECT_EQ(barred("last").Items(), (QList<AnsiString> { "Delta" }));

    // Once the file can be written, OK saves it and closes.
    ASSERT_TRUE(QDir(m_dir.path()).rmdir("starex.txt.tmp"));
    MessageBoxSeam::clear();
    dlg.OkBtn->click();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(get("starex.txt"), "alpha\r\n");
    EXPECT_EQ(MessageBoxSeam::last().text, shown(kSaved));
}

TEST_F(BarredTest, ModalUseAndPlacement)
{
    put("pubring.upd", kPubringUpd);
    QTimer::singleShot(0, [] {
        auto *dlg = qobject_cast<TBarRemDlg *>(QApplication::activeModalWidget());
        ASSERT_TRUE(dlg);
        dlg->RemList->item(0)->setCheckState(Qt::Checked);
        dlg->OkBtn->click();
    });
    EXPECT_TRUE(ShowBarRemDlg(nullptr));
    EXPECT_EQ(get("starex.txt"), "alpha\r\n");

    IniFile ini(GetIniFileName());
    {
        TBarRemDlg dlg;
        dlg.move(dlg.x() + 25, dlg.y() + 15);
    }
    EXPECT_FALSE(ini.ValueExists("windows", "barremdlg"));
    QSize resized;
    {
        TBarRemDlg dlg;
        dlg.PopupMenuPopup();
        EXPECT_TRUE(dlg.Resizedialog1->isEnabled());
        EXPECT_FALSE(dlg.Locksize1->isEnabled());
        dlg.Resizedialog1Click();
        dlg.PopupMenuPopup();
        EXPECT_FALSE(dlg.Resizedialog1->isEnabled());
        EXPECT_TRUE(dlg.Locksize1->isEnabled());
        dlg.resize(dlg.width() + 50, dlg.height() + 40);
        resized = dlg.size();
    }
    ASSERT_TRUE(ini.ValueExists("windows", "barremdlg"));
    TBarRemDlg again;
    EXPECT_EQ(again.size(), resized);
}

// Every name shows whole, in every list, at the dialog's own size and at a size of the user's.
TEST_F(BarredTest, NamesAreNeverCutShort)
{
    put("pubring.upd",
        vnotest::readFile(vnotest::fixturesDir() + "/remailer-2026/pubring.mix")
            + "averyveryverylongremailername long@example.org 0011 2:3.1 C\n");
    TBarRemDlg dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    auto check = [&dlg](const char *when) {
        for (QRadioButton *list : { dlg.ChainsBox, dlg.LastBox, dlg.DirectBox }) {
            list->click();
            QApplication::processEvents();
            ASSERT_GT(dlg.RemList->count(), 5) << when;
            EXPECT_TRUE(dlg.RemList->visualRect(dlg.RemList->model()->index(0, 0))
                            .intersects(dlg.RemList->viewport()->rect()))
                << when;
            EXPECT_EQ(vnotest::ElidedItemTexts(dlg.RemList), QStringList())
                << when << " " << list->text().toStdString();
        }
    };
    check("at its own size");
    dlg.Resizedialog1Click();
    dlg.resize(260, 200);
    QApplication::processEvents();
    check("made small");
    dlg.resize(900, 500);
    QApplication::processEvents();
    check("made large");
    dlg.reject();
}

// Names are bytes from outside files: what is saved is exactly what was read, even bytes that
// have no character of their own.
TEST_F(BarredTest, NamesKeepTheirBytes)
{
    put("pubring.upd", QByteArray("r\xe9mailer r@example.org 0011 2:3.1 C\n") + kPubringUpd);
    put("starex.txt", "\x81odd\n");
    TBarRemDlg dlg;
    ASSERT_EQ(dlg.RemList->count(), 7);
    for (int i = 0; i < dlg.RemList->count(); ++i)
        if (dlg.RemList->item(i)->data(Qt::UserRole).toByteArray() == "r\xe9mailer")
            dlg.RemList->item(i)->setCheckState(Qt::Checked);
    dlg.OkBtn->click();
    const QByteArray saved = get("starex.txt");
    EXPECT_TRUE(saved.contains("\x81odd\r\n")) << saved.toHex().constData();
    EXPECT_TRUE(saved.contains("r\xe9mailer\r\n")) << saved.toHex().constData();
    EXPECT_EQ(saved.size(), 16);
}
