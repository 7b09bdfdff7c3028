// The draft and template pickers: open and save modes, delete and rename against the store, and
// the names they refuse.

#include "ui/draftdlgs.h"
#include "ui/templatedlgs.h"

#include "uitest.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

using namespace uitest;

namespace {

// Each test starts with three drafts and three templates in the store. The odd names matter: "
// spaced " must come back trimmed, " padded " must keep its blanks, and Draft2 must count as taken
// when draft2 is looked for.
class Pickers : public UiTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because the writes below go through VNDB and this
        // class never sets it.
        UiTest::SetUp();
        // The subject line repeats the draft's name, so a test can later tell which draft a record
        // came from; the rename test reads zeta back and expects "Subject: draft1".
        for (const char *name : { "draft1", "Draft2", " spaced " })
            ASSERT_TRUE(WriteDraft(VNDB, name, StringList({ "Subject: " + AnsiString(name) })));
        for (const char *name : { "nymconfig", " padded ", "reply" })
            ASSERT_TRUE(WriteTemplate(VNDB, name, StringList({ "To: x" })));
        // Drops the boxes recorded so far, so that tests expecting no box, or exactly one, count
        // from here.
        MessageBoxSeam::clear();
    }
    // Reads the store itself, not a dialog's list, so it shows what an action really did. The
    // expected lists are written in the sorted order, which ignores letter case: " spaced ", then
    // draft1, then Draft2, although a capital D comes before a small d in byte order.
    StringList drafts()
    {
        StringList names;
        ListDrafts(VNDB, names);
        names.SetSorted(true);
        return names;
    }
    // The same for the template records: blank first, so " padded ", nymconfig, reply.
    StringList templates()
    {
        StringList names;
        ListTemplates(VNDB, names);
        names.SetSorted(true);
        return names;
    }
};

// Picks name in the next picker and presses Ok.
void pick(const AnsiString &name)
{
    // This only arms the step and returns; the caller must then open a picker, whose modal loop
    // runs it. The name is captured by value because pick() and its argument are gone by that
    // time.
    whenModal([name](QWidget *w) {
        auto *dlg = static_cast<TNamePickerDlg *>(w);
        EXPECT_TRUE(dlg->SelectName(name));
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
}

} // namespace

// Each step is armed before the choosing call, since that call does not return until its dialog
// has closed. The result is checked last, after the step has run.
TEST_F(Pickers, OpenModeReturnsThePickedName)
{
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TNamePickerDlg *>(w);
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Veltane Drafts"));
        EXPECT_EQ(dlg->Label1->text(), QStringLiteral("Select a draft to open..."));
        // Open mode has nothing to type, so the name box and its label are hidden, and Ok and
        // Delete stay grey until a name is selected.
        EXPECT_FALSE(dlg->SaveName->isVisible());
        EXPECT_FALSE(dlg->Label2->isVisible());
        EXPECT_FALSE(dlg->OkBtn->isEnabled());
        EXPECT_FALSE(dlg->DeleteBtn->isEnabled());
        EXPECT_EQ(dlg->List->objectName(), QStringLiteral("DraftList"));
        EXPECT_EQ(dlg->List->count(), 3);
        // The name is given as listed, with its blanks; selecting it is what turns the buttons on.
        EXPECT_TRUE(dlg->SelectName(" spaced "));
        EXPECT_TRUE(dlg->OkBtn->isEnabled());
        EXPECT_TRUE(dlg->RenameBtn->isEnabled());
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    // A draft name loses its outer blanks; a template name comes as listed.
    EXPECT_EQ(ChooseDraft(nullptr), "spaced");
    pick(" padded ");
    EXPECT_EQ(ChooseTemplate(nullptr), " padded ");

    // The three template prompts.
    const std::pair<AnsiString (*)(QWidget *), const char *> prompts[] = {
        { &ChooseTemplate, "Select a template to open..." },
        { &ChooseFollowupTemplate, "Select a template for your followup..." },
        { &ChooseReplyTemplate, "Select a template for your reply..." },
    };
    // The three functions share the title, the list and the hidden name box, and differ in the
    // prompt alone, so one step serves them all.
    for (const auto &[choose, prompt] : prompts) {
        whenModal([prompt](QWidget *w) {
            auto *dlg = static_cast<TNamePickerDlg *>(w);
            EXPECT_EQ(w->windowTitle(), QStringLiteral("Veltane Templates"));
            EXPECT_EQ(dlg->Label1->text(), QString::fromLatin1(prompt));
            EXPECT_EQ(dlg->List->objectName(), QStringLiteral("TempList"));
            EXPECT_FALSE(dlg->SaveName->isVisible());
            // A name is selected before Cancel, so the empty result below shows that Cancel drops
            // a selection and not that there was none.
            dlg->SelectName("reply");
            QTest::mouseClick(dlg->CancelBtn, Qt::LeftButton);
        });
        EXPECT_EQ(choose(nullptr), "");
    }
}

// The keyboard picks as the mouse does: the first arrow key selects the framed name (Ok enabled),
// also where it cannot move (up at the top), the next ones move the selection, and Enter opens
// the name selected.
TEST_F(Pickers, ArrowKeysSelectAndEnterOpens)
{
    // The names are listed as " spaced ", draft1, Draft2. One Down selects the first, two reach
    // draft1, and three reach Draft2, from which Up goes back to draft1. With the templates, Up
    // cannot move from the top but still selects " padded ".
    const struct {
        AnsiString (*choose)(QWidget *);
        std::vector<Qt::Key> keys;
        const char *name;
    } cases[] = {
        { &ChooseDraft, { Qt::Key_Down }, "spaced" },
        { &ChooseDraft, { Qt::Key_Down, Qt::Key_Down }, "draft1" },
        { &ChooseDraft, { Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Up }, "draft1" },
        { &ChooseTemplate, { Qt::Key_Down }, " padded " },
        { &ChooseTemplate, { Qt::Key_Up }, " padded " },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        whenModal([&c](QWidget *w) {
            auto *dlg = static_cast<TNamePickerDlg *>(w);
            // Active, as on the desktop: the list has the focus and frames its first name.
            w->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(w));
            EXPECT_EQ(dlg->focusWidget(), dlg->List);
            // Focus frames the first name without selecting it, so Ok must still be grey before
            // the first key.
            EXPECT_FALSE(dlg->OkBtn->isEnabled());
            for (const Qt::Key key : c.keys) {
                QTest::keyClick(dlg->List, key);
                EXPECT_TRUE(dlg->OkBtn->isEnabled());
                EXPECT_TRUE(dlg->DeleteBtn->isEnabled());
                EXPECT_EQ(dlg->List->selectedItems().size(), 1);
            }
            QTest::keyClick(dlg->List, Qt::Key_Return);
            // A dialog that ignored Enter would keep its modal loop running and hang the test;
            // closing it here turns that into a failed comparison below.
            if (dlg->isVisible())
                dlg->done(2); // Enter did not take: no name picked
        });
        EXPECT_EQ(c.choose(nullptr), AnsiString(c.name));
    }
}

// Accepting with nothing selected must give the empty name, as Cancel does, and raise no message.
// The first half has an empty list, the second a full list without a selection.
TEST_F(Pickers, OkOrDoubleClickWithoutAPickIsACancel)
{
    ASSERT_TRUE(DeleteDraft(VNDB, "draft1"));
    ASSERT_TRUE(DeleteDraft(VNDB, "Draft2"));
    ASSERT_TRUE(DeleteDraft(VNDB, " spaced "));
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TNamePickerDlg *>(w);
        EXPECT_EQ(dlg->List->count(), 0);
        // The handler is called directly because Ok is disabled while nothing is selected, and a
        // click on a disabled button does nothing.
        dlg->Open1Click();
    });
    EXPECT_EQ(ChooseDraft(nullptr), "");
    EXPECT_TRUE(drafts().IsEmpty());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    // 1 is QDialog::Accepted, so the dialog ends as accepted without passing through a button.
    whenModal([](QWidget *w) { static_cast<TNamePickerDlg *>(w)->done(1); });
    EXPECT_EQ(ChooseTemplate(nullptr), "");
}

// An empty argument makes the dialog propose a numbered name that is free, while a given name is
// shown as it is. What counts at Ok is the text in the box, whether it was proposed, picked or
// typed.
TEST_F(Pickers, SaveModeProposesAFreeNameAndTakesAPick)
{
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TNamePickerDlg *>(w);
        EXPECT_EQ(dlg->Label1->text(),
            QStringLiteral("Enter the name you want this draft saved as..."));
        EXPECT_TRUE(dlg->SaveName->isVisible());
        EXPECT_TRUE(dlg->OkBtn->isEnabled());
        // draft1 and Draft2 are taken (letter case ignored).
        EXPECT_EQ(dlg->SaveName->text(), QStringLiteral("draft3"));
        // A click on a listed name replaces the text.
        dlg->SelectName(" spaced ");
        // The draft picker trims the name as it puts it into the box; the template picker below
        // leaves " padded " whole.
        EXPECT_EQ(dlg->SaveName->text(), QStringLiteral("spaced"));
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    EXPECT_EQ(AskDraftName(nullptr, ""), "spaced");

    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TNamePickerDlg *>(w);
        EXPECT_EQ(dlg->Label1->text(), QStringLiteral("Enter the name for your template..."));
        EXPECT_EQ(dlg->SaveName->text(), QStringLiteral("mine"));
        dlg->SelectName(" padded ");
        EXPECT_EQ(dlg->SaveName->text(), QStringLiteral(" padded "));
        // Typing after a pick wins: " padded " is still the last name picked, but "mine" is
        // returned.
        dlg->SaveName->setText("mine");
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    EXPECT_EQ(AskTemplateName(nullptr, "mine"), "mine");

    // No template is called template1, so that is the proposal. Escape must return the empty name
    // although the box holds text.
    whenModal([](QWidget *w) {
        EXPECT_EQ(w->findChild<QLineEdit *>("SaveName")->text(), QStringLiteral("template1"));
        QTest::keyClick(w, Qt::Key_Escape);
    });
    EXPECT_EQ(AskTemplateName(nullptr, ""), "");
}

// Empty names and names the store cannot take are refused; the dialog stays open.
TEST_F(Pickers, SaveModeRefusesEmptyAndBadNames)
{
    // Three blanks count as an empty name and draw the same message. The other two rows hold text,
    // but with a character that names cannot have.
    const struct {
        QString typed;
        AnsiString message;
    } cases[] = {
        { "", "You need to enter a name to save the draft as, or click Cancel!" },
        { "   ", "You need to enter a name to save the draft as, or click Cancel!" },
        { QString::fromLatin1("bad\xff" "name"),
            "Sorry, I can't use that name! It holds a character that names can't have." },
        { "tab\tname", "Sorry, I can't use that name! It holds a character that names can't have." },
    };
    for (const auto &c : cases) {
        MessageBoxSeam::clear();
        whenModal([&c](QWidget *w) {
            auto *dlg = static_cast<TNamePickerDlg *>(w);
            dlg->SaveName->setText(c.typed);
            QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
            EXPECT_TRUE(dlg->isVisible());
            // The second try proves that the same dialog still works after a refusal, and it ends
            // the modal loop. The blanks are trimmed, so "fine" is returned.
            dlg->SaveName->setText(" fine ");
            QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
        });
        EXPECT_EQ(AskDraftName(nullptr, "x"), "fine");
        // One box for the bad name and none for the good one.
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(MessageBoxSeam::last().text.trimmed(), c.message);
    }
}

// A draft's name typed with letters cp1252 cannot hold is asked about before it is narrowed:
// No (Enter) keeps the dialog with the name as typed, Yes takes it with question marks.
TEST_F(Pickers, ANameThatWouldLoseCharactersIsAskedAbout)
{
    const QString typed = QString::fromUtf8("Αλέξανδρος");
    MessageBoxSeam::clear();
    whenModal([&typed](QWidget *w) {
        auto *dlg = static_cast<TNamePickerDlg *>(w);
        dlg->SaveName->clear();
        typeText(dlg->SaveName, typed);
        ASSERT_EQ(dlg->SaveName->text(), typed);
        // No answer is queued for this click, so the question ends with its default, No, and the
        // dialog stays open with the text untouched.
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
        EXPECT_TRUE(dlg->isVisible());
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().wideText.startsWith(
            "The name you typed holds characters that the program's character set (Windows-1252)"))
            << MessageBoxSeam::last().wideText.toStdString();
        // The question shows the text it is about with a line number; a name is a single line,
        // hence 1.
        EXPECT_TRUE(MessageBoxSeam::last().wideText.contains(
            QString::fromUtf8("on this line:\n\n   1: Αλέξανδρος\n")));
        EXPECT_TRUE(MessageBoxSeam::last().wideText.endsWith(
            "No takes you back to the name, with your text as it is.     "));
        EXPECT_EQ(MessageBoxSeam::last().defaultResult, mrNo);
        EXPECT_EQ(dlg->SaveName->text(), typed);
        // The answer has to be queued before the click, because the box opens and ends while the
        // click is being handled.
        MessageBoxSeam::queueAnswer(mrYes);
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    // Ten letters, none of them in cp1252, give ten question marks. The second box is the one
    // answered Yes.
    EXPECT_EQ(AskDraftName(nullptr, "x"), "??????????");
    EXPECT_EQ(MessageBoxSeam::shown().size(), 2);
    // A name the character set holds asks nothing.
    MessageBoxSeam::clear();
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TNamePickerDlg *>(w);
        dlg->SaveName->setText(QString::fromUtf8("Grüße €"));
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    // The result is in cp1252 bytes: ü is FC, ß is DF and € is 80. The literal is broken after
    // \xDF because the e that follows is a hex digit and would be read as part of the escape.
    EXPECT_EQ(AskDraftName(nullptr, "x"), "Gr\xFC\xDF" "e \x80");
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// These dialogs are never run modally: the test calls their handlers and queues the answers to the
// question beforehand. Cancel must leave the store alone, and Ok removes the record and its entry
// in the list.
TEST_F(Pickers, DeleteAsksThenRemovesTheRecord)
{
    TTemplateDlg dlg(nullptr);
    dlg.SetSaveMode("");
    ASSERT_TRUE(dlg.SelectName(" padded "));
    MessageBoxSeam::queueAnswer(mrCancel);
    dlg.Delete1Click();
    EXPECT_EQ(MessageBoxSeam::last().text.trimmed(),
        "Delete the template ' padded '. Are you sure?");
    EXPECT_EQ(templates().Count(), 3);

    MessageBoxSeam::queueAnswer(mrOk);
    dlg.Delete1Click();
    EXPECT_EQ(templates(), StringList({ "nymconfig", "reply" }));
    EXPECT_EQ(dlg.List->count(), 2);
    EXPECT_TRUE(dlg.OkBtn->isEnabled());   // save mode
    // The deleted name was the selected one, so nothing is selected now. Save mode keeps Ok
    // enabled all the same, as a name can still be typed.
    EXPECT_FALSE(dlg.DeleteBtn->isEnabled());
    EXPECT_FALSE(dlg.RenameBtn->isEnabled());

    TDraftDlg open(nullptr);
    open.SetOpenMode();
    ASSERT_TRUE(open.SelectName(" spaced "));
    MessageBoxSeam::queueAnswer(mrOk);
    open.Delete1Click();
    // Deleted by the name as listed, not some other draft.
    EXPECT_EQ(drafts(), StringList({ "draft1", "Draft2" }));
    EXPECT_FALSE(open.OkBtn->isEnabled());   // open mode
}

// Three renames run on one dialog: a name already taken, one the store refuses, and a good one.
// The first two must leave the store unchanged, so that draft1 is still there for the third.
TEST_F(Pickers, RenameMovesTheRecordAndRefusesTakenOrBadNames)
{
    TDraftDlg dlg(nullptr);
    dlg.SetOpenMode();
    ASSERT_TRUE(dlg.SelectName("draft1"));

    // A name taken in another case is refused by the input dialog itself.
    whenModal([](QWidget *w) {
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Rename Draft"));
        EXPECT_EQ(w->findChild<QLabel *>("Prompt")->text(), QStringLiteral("Enter new name"));
        EXPECT_EQ(w->findChild<QLineEdit *>("Input")->text(), QStringLiteral("draft1"));
        // Draft2 exists and the check ignores letter case, so DRAFT2 counts as taken.
        w->findChild<QLineEdit *>("Input")->setText("DRAFT2");
        QTest::mouseClick(w->findChild<QPushButton *>("OkBtn"), Qt::LeftButton);
        EXPECT_TRUE(w->isVisible());
        // The refusal keeps the box open, so Cancel is needed for Rename1Click to return.
        QTest::mouseClick(w->findChild<QPushButton *>("CancelBtn"), Qt::LeftButton);
    });
    dlg.Rename1Click();
    EXPECT_EQ(MessageBoxSeam::last().text.trimmed(), "The value, DRAFT2, already exists!");
    EXPECT_EQ(drafts(), StringList({ " spaced ", "draft1", "Draft2" }));

    // A name the store refuses leaves list and store as they were.
    MessageBoxSeam::clear();
    whenModal([](QWidget *w) {
        w->findChild<QLineEdit *>("Input")->setText(QString::fromUtf8("bad\u2021"));   // 0x87 in cp1252
        QTest::mouseClick(w->findChild<QPushButton *>("OkBtn"), Qt::LeftButton);
    });
    dlg.Rename1Click();
    // The one box is the store's refusal: U+2021 has a place in cp1252, so no question about lost
    // characters is asked first.
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_GE(dlg.Names().IndexOf("draft1"), 0);
    EXPECT_EQ(drafts(), StringList({ " spaced ", "draft1", "Draft2" }));

    // A good name moves the record; the new name is listed and selected.
    whenModal([](QWidget *w) {
        w->findChild<QLineEdit *>("Input")->setText("zeta");
        QTest::mouseClick(w->findChild<QPushButton *>("OkBtn"), Qt::LeftButton);
    });
    dlg.SelectName("draft1");
    dlg.Rename1Click();
    EXPECT_EQ(drafts(), StringList({ " spaced ", "Draft2", "zeta" }));
    EXPECT_EQ(dlg.SelectedName(), "zeta");
    StringList lines;
    // The content must move with the name, so the record now called zeta still carries the subject
    // of draft1.
    ASSERT_TRUE(ReadDraft(VNDB, "zeta", lines));
    EXPECT_EQ(lines, StringList({ "Subject: draft1" }));

    // The template dialog's caption.
    TTemplateDlg tdlg(nullptr);
    tdlg.SelectName("reply");
    whenModal([](QWidget *w) {
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Rename Template"));
        QTest::keyClick(w, Qt::Key_Escape);
    });
    tdlg.Rename1Click();
    EXPECT_EQ(templates().Count(), 3);
}

// The Rename box asks as the save box does before a name loses letters cp1252 cannot hold: No
// (Enter) keeps the box with the name as typed and renames nothing, Yes renames to the name with
// question marks; a name cp1252 holds asks nothing.
TEST_F(Pickers, ARenameThatWouldLoseCharactersIsAskedAbout)
{
    const QString typed = QString::fromUtf8("Αλέξανδρος");
    TDraftDlg dlg(nullptr);
    dlg.SetOpenMode();
    ASSERT_TRUE(dlg.SelectName("draft1"));
    MessageBoxSeam::clear();
    whenModal([&typed](QWidget *w) {
        auto *input = w->findChild<QLineEdit *>("Input");
        auto *ok = w->findChild<QPushButton *>("OkBtn");
        input->clear();
        typeText(input, typed);
        ASSERT_EQ(input->text(), typed);
        QTest::mouseClick(ok, Qt::LeftButton);
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
        // The checks below read the last box, so they run only when one was shown.
        if (MessageBoxSeam::shown().isEmpty())
            return;
        const MessageBoxRecord box = MessageBoxSeam::last();
        EXPECT_TRUE(box.wideText.startsWith(
            "The name you typed holds characters that the program's character set (Windows-1252)"))
            << box.wideText.toStdString();
        EXPECT_TRUE(box.wideText.contains(QString::fromUtf8("on this line:\n\n   1: Αλέξανδρος\n")));
        EXPECT_TRUE(box.wideText.endsWith("No takes you back to the name, with your text as it is.     "));
        EXPECT_EQ(box.buttons, mbYesNo);
        EXPECT_EQ(box.defaultResult, mrNo);
        EXPECT_EQ(input->text(), typed);
        // After No the focus is back in the input, ready for the name to be corrected.
        EXPECT_EQ(w->focusWidget(), input);
        QTest::mouseClick(w->findChild<QPushButton *>("CancelBtn"), Qt::LeftButton);
    });
    dlg.Rename1Click();
    EXPECT_EQ(drafts(), StringList({ " spaced ", "draft1", "Draft2" }));
    EXPECT_EQ(dlg.SelectedName(), "draft1");

    MessageBoxSeam::clear();
    whenModal([&typed](QWidget *w) {
        w->findChild<QLineEdit *>("Input")->setText(typed);
        // This time Yes is queued, so the box closes by itself; the Cancel below is pressed only
        // if it did not, and keeps the test from hanging.
        MessageBoxSeam::queueAnswer(mrYes);
        QTest::mouseClick(w->findChild<QPushButton *>("OkBtn"), Qt::LeftButton);
        if (w->isVisible())
            QTest::mouseClick(w->findChild<QPushButton *>("CancelBtn"), Qt::LeftButton);
    });
    dlg.Rename1Click();
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(drafts(), StringList({ " spaced ", "??????????", "Draft2" }));
    EXPECT_EQ(dlg.SelectedName(), "??????????");

    // A name the character set holds asks nothing.
    MessageBoxSeam::clear();
    whenModal([](QWidget *w) {
        w->findChild<QLineEdit *>("Input")->setText(QString::fromUtf8("Grüße €"));
        QTest::mouseClick(w->findChild<QPushButton *>("OkBtn"), Qt::LeftButton);
    });
    // Starts from the name the last rename left selected, the ten question marks, so the final
    // list holds neither that name nor draft1.
    dlg.Rename1Click();
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(drafts(), StringList({ " spaced ", "Draft2", "Gr\xFC\xDF" "e \x80" }));
}

// The menu's state is worked out when it pops up, so the test calls the pop-up handler again after
// each change before it looks at the entries.
TEST_F(Pickers, ContextMenuFollowsSelectionAndBorder)
{
    TTemplateDlg dlg(nullptr);
    EXPECT_EQ(dlg.Locksize1->text(), QStringLiteral("Lock size"));
    dlg.PopupMenu1Popup();
    EXPECT_FALSE(dlg.Delete1->isEnabled());
    EXPECT_FALSE(dlg.Rename1->isEnabled());
    EXPECT_TRUE(dlg.Resizedialog1->isEnabled());
    dlg.SelectName("reply");
    // Makes the border resizable. From then on this entry is grey and Lock size, its opposite, is
    // enabled.
    dlg.Resizedialog1->trigger();
    dlg.PopupMenu1Popup();
    EXPECT_TRUE(dlg.Delete1->isEnabled());
    EXPECT_FALSE(dlg.Resizedialog1->isEnabled());
    EXPECT_TRUE(dlg.Locksize1->isEnabled());
    EXPECT_EQ(dlg.minimumWidth(), 540);

    TDraftDlg draft(nullptr);
    EXPECT_EQ(draft.Locksize1->text(), QStringLiteral("&Lock size"));
}
