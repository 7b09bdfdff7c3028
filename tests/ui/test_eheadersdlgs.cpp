// The known-header list: what it reads from the database, and the dialog that edits it.

#include "ui/eheadersdlgs.h"

#include "uitest.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

using namespace uitest;

namespace {

// Fixture for the header tests. It reads the list back through the settings store and not through
// the dialog, so a test can tell what was saved from what a dialog merely holds.
class KnownHeaders : public UiTest {
protected:
    // A group without entries gives an empty list here, not the built-in names; those come in with
    // LoadKnownHeaders. So an empty result means that nothing has been stored.
    StringList stored()
    {
        StringList items;
        GetSettingGroup(VNDB, "hdrs", items);
        return items;
    }
    // Answers the next InputName dialog with text (pressing Ok).
    void typeName(const QString &text)
    {
        // Call this before the click that opens the input: the handler runs later, while the
        // dialog is up. By then the caller's string may be gone, so the lambda captures text by
        // value.
        whenModal([text](QWidget *w) {
            auto *input = w->findChild<QLineEdit *>("Input");
            input->setText(text);
            QTest::mouseClick(w->findChild<QPushButton *>("OkBtn"), Qt::LeftButton);
        });
    }
};

} // namespace

TEST_F(KnownHeaders, EmptyGroupGivesTheBuiltInList)
{
    StringList names;
    LoadKnownHeaders(names);
    // ASSERT and not EXPECT, because names[20] below needs all 21 entries.
    ASSERT_EQ(names.Count(), 21);
    EXPECT_EQ(names[0], "Attachment:");
    EXPECT_EQ(names[20], "Nym:");
    EXPECT_EQ(names.CommaText(), AnsiString(BUILTIN_KNOWN_HEADERS));

    // A stored group with an empty value reads the same.
    ASSERT_TRUE(SetSettingGroup(VNDB, "hdrs", StringList()));
    LoadKnownHeaders(names);
    EXPECT_EQ(names.Count(), 21);

    // Without a database at all, too.
    VNDB = nullptr;
    LoadKnownHeaders(names);
    EXPECT_EQ(names.Count(), 21);
}

TEST_F(KnownHeaders, StoredListRoundTripsAndLooksUpWithoutCase)
{
    StringList custom { "Subject:", "To:", "X-Face:", "Reply-To:" };
    ASSERT_TRUE(SetSettingGroup(VNDB, "hdrs", custom));
    // The list starts with an entry of its own to show that loading replaces the contents and does
    // not append to them.
    StringList names { "stale:" };
    LoadKnownHeaders(names);
    EXPECT_EQ(names, custom);
    EXPECT_EQ(names.CommaText(), "Subject:,To:,X-Face:,Reply-To:");
    EXPECT_EQ(names.IndexOf("subject:"), 0);
    EXPECT_EQ(names.IndexOf("X-FACE:"), 2);
    // Case is ignored but the colon counts: "Subject" is not the entry "Subject:", so a lookup has
    // to bring the colon along.
    EXPECT_EQ(names.IndexOf("Subject"), -1);
}

TEST_F(KnownHeaders, DialogShowsTheListSortedWithItsControls)
{
    TEHeadersDlg dlg(nullptr);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Valid Email Headers"));
    EXPECT_EQ(dlg.HeaderList->count(), 21);
    EXPECT_EQ(dlg.HeaderList->item(0)->text(), QStringLiteral("Attachment:"));
    // The dialog sorts its list. In the built-in order the last name is Nym:, here it is
    // X-No-Archive:.
    EXPECT_EQ(dlg.HeaderList->item(20)->text(), QStringLiteral("X-No-Archive:"));
    EXPECT_FALSE(dlg.DeleteBtn->isEnabled());
    EXPECT_EQ(dlg.NewBtn->text(), QStringLiteral("&add"));
    // The dialog is not shown in this test, so isVisible() would be false for every control.
    // isVisibleTo() asks whether the label would show together with the dialog.
    EXPECT_FALSE(dlg.Label3->isVisibleTo(&dlg));
    for (const char *name : { "RichEdit1", "Label3", "NewBtn", "DeleteBtn", "HeaderList", "OkBtn",
             "CancelBtn", "PopupMenu" })
        EXPECT_NE(dlg.findChild<QObject *>(QString::fromLatin1(name)), nullptr) << name;
    // The menu entries get their state when the menu pops up, so the test calls this again after
    // selecting a name.
    dlg.PopupMenuPopup();
    EXPECT_FALSE(dlg.PopupDelete->isEnabled());
    EXPECT_TRUE(dlg.PopupResizedialog->isEnabled());
    EXPECT_FALSE(dlg.PopupLocksize->isEnabled());
    ASSERT_TRUE(dlg.SelectName("subject:"));
    EXPECT_TRUE(dlg.DeleteBtn->isEnabled());
    dlg.PopupMenuPopup();
    EXPECT_TRUE(dlg.PopupDelete->isEnabled());
}

TEST_F(KnownHeaders, AddAppendsTheColonAndKeepsOrder)
{
    TEHeadersDlg dlg(nullptr);
    // Spaces around the name are dropped and a colon is put at the end. A colon inside the name
    // does not count as that ending, so "Odd:Name" becomes "Odd:Name:".
    const struct {
        QString typed;
        AnsiString listed;
    } cases[] = {
        { "X-Mailer", "X-Mailer:" },
        { "  Keywords:  ", "Keywords:" },
        { "Odd:Name", "Odd:Name:" },
    };
    for (const auto &c : cases) {
        typeName(c.typed);
        dlg.AddBtnClick();
        EXPECT_GE(dlg.Names().IndexOf(c.listed), 0) << c.listed.constData();
    }
    // 21 built-in names and the three added ones.
    EXPECT_EQ(dlg.Names().Count(), 24);
    // Sorted without regard to case: Keywords: lies between Host: and MIME-Version:.
    const int k = dlg.Names().IndexOf("Keywords:");
    EXPECT_EQ(dlg.Names()[k - 1], "Host:");
    EXPECT_EQ(dlg.Names()[k + 1], "MIME-Version:");
    EXPECT_EQ(dlg.HeaderList->count(), 24);

    // A name typed without its colon passes the input check but is not listed twice.
    typeName("subject");
    dlg.AddBtnClick();
    EXPECT_EQ(dlg.Names().Count(), 24);

    // Ok stores the changed list as the group's comma text.
    dlg.done(1);
    EXPECT_TRUE(dlg.Saved());
    EXPECT_EQ(stored(), dlg.Names());
    // Neither the repeated "subject" nor the closing with Ok brought up a message.
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(KnownHeaders, AddRefusesANameListedInOtherCase)
{
    TEHeadersDlg dlg(nullptr);
    // This runs inside AddBtnClick(), which returns once the input closes. The handler therefore
    // has to end with Cancel after the refused Ok, or the test would hang.
    whenModal([](QWidget *w) {
        w->findChild<QLineEdit *>("Input")->setText("SUBJECT:");
        QTest::mouseClick(w->findChild<QPushButton *>("OkBtn"), Qt::LeftButton);
        // Refused: the dialog stays; then the user gives up.
        EXPECT_TRUE(w->isVisible());
        QTest::mouseClick(w->findChild<QPushButton *>("CancelBtn"), Qt::LeftButton);
    });
    dlg.AddBtnClick();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text, "The value, SUBJECT:, already exists!     ");
    EXPECT_EQ(dlg.Names().Count(), 21);
}

TEST_F(KnownHeaders, DeleteAsksAndClearsTheSelection)
{
    TEHeadersDlg dlg(nullptr);
    ASSERT_TRUE(dlg.SelectName("Pgp:"));
    // The answer has to be queued before the click, since the question is asked and answered
    // within DeleteBtnClick().
    MessageBoxSeam::queueAnswer(mrCancel);
    dlg.DeleteBtnClick();
    EXPECT_EQ(MessageBoxSeam::last().text, "Delete the header, Pgp: ?     ");
    EXPECT_EQ(dlg.Names().Count(), 21);

    MessageBoxSeam::queueAnswer(mrOk);
    dlg.DeleteBtnClick();
    EXPECT_EQ(dlg.Names().IndexOf("Pgp:"), -1);
    EXPECT_EQ(dlg.HeaderList->count(), 20);
    // No neighbouring row takes over the selection, so a second click on Delete cannot remove a
    // name the user did not choose.
    EXPECT_TRUE(dlg.HeaderList->selectedItems().isEmpty());
    EXPECT_FALSE(dlg.DeleteBtn->isEnabled());

    // Nothing selected: nothing asked, nothing deleted.
    MessageBoxSeam::clear();
    dlg.DeleteBtnClick();
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(dlg.Names().Count(), 20);
}

TEST_F(KnownHeaders, CancelAfterChangesAsksWhetherToSave)
{
    StringList custom { "Subject:", "To:" };
    ASSERT_TRUE(SetSettingGroup(VNDB, "hdrs", custom));
    {
        // Cancel in the question keeps the dialog open; No closes it without saving.
        TEHeadersDlg dlg(nullptr);
        dlg.SelectName("To:");
        MessageBoxSeam::queueAnswer(mrOk);
        dlg.DeleteBtnClick();
        whenModal([](QWidget *w) {
            MessageBoxSeam::queueAnswer(mrCancel);
            // Escape leads to the same question as the Cancel button. It uses up the mrCancel
            // answer, which leaves mrNo for the click below.
            QTest::keyClick(w, Qt::Key_Escape);
            EXPECT_TRUE(w->isVisible());
            MessageBoxSeam::queueAnswer(mrNo);
            QTest::mouseClick(w->findChild<QPushButton *>("CancelBtn"), Qt::LeftButton);
        });
        // exec() returns the code the dialog was closed with; closing through Cancel gives 2, even
        // after a No to the question.
        EXPECT_EQ(dlg.exec(), 2);
        EXPECT_FALSE(dlg.Saved());
        EXPECT_EQ(MessageBoxSeam::last().text, "Your list is modified. Save your changes?     ");
        EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNoCancel);
        EXPECT_EQ(stored(), custom);
    }
    {
        // Yes stores the list.
        TEHeadersDlg dlg(nullptr);
        // The new dialog reads the stored list again, and To: is back in it because No left the
        // store alone.
        dlg.SelectName("To:");
        MessageBoxSeam::queueAnswer(mrOk);
        dlg.DeleteBtnClick();
        MessageBoxSeam::queueAnswer(mrYes);
        dlg.done(2);
        EXPECT_TRUE(dlg.Saved());
        EXPECT_EQ(stored(), StringList({ "Subject:" }));
    }
}

TEST_F(KnownHeaders, ResetStoresTheBuiltInListOnlyWhenItChangedSomething)
{
    ASSERT_TRUE(SetSettingGroup(VNDB, "hdrs", StringList({ "Subject:", "To:" })));
    {
        TEHeadersDlg dlg(nullptr);
        MessageBoxSeam::queueAnswer(mrOk);
        dlg.PopupResetClick();
        EXPECT_EQ(MessageBoxSeam::last().text,
            "Reset the header list to it's original state?     ");
        EXPECT_EQ(dlg.Names().Count(), 21);
        EXPECT_EQ(stored().Count(), 2);   // nothing stored before the dialog closes
        dlg.done(1);
        EXPECT_TRUE(dlg.Saved());
        StringList builtin;
        builtin.SetCommaText(BUILTIN_KNOWN_HEADERS);
        // The dialog stores its names in sorted order, so the expected list must be sorted as well
        // before the two can be equal.
        builtin.SetSorted(true);
        EXPECT_EQ(stored(), builtin);
    }
    {
        // Now the stored list already equals the built-in one. The reset changes nothing, and Ok
        // has nothing to save.
        TEHeadersDlg dlg(nullptr);
        MessageBoxSeam::queueAnswer(mrOk);
        dlg.PopupResetClick();
        dlg.done(1);
        EXPECT_FALSE(dlg.Saved());
    }
}

TEST_F(KnownHeaders, ShowKnownHeadersIsFalseWithoutChanges)
{
    whenModal([](QWidget *w) {
        QTest::mouseClick(w->findChild<QPushButton *>("OkBtn"), Qt::LeftButton);
    });
    EXPECT_FALSE(ShowKnownHeaders(nullptr));
    // The dialog listed the built-in names, yet closing it unchanged does not write them to the
    // store.
    EXPECT_TRUE(stored().IsEmpty());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    // An emptied list, saved, reads back as the built-in one.
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TEHeadersDlg *>(w);
        while (dlg->Names().Count() > 0) {
            // Each deletion clears the selection and asks its own question, so every pass selects
            // the first name again and queues one more answer.
            dlg->SelectName(dlg->Names()[0]);
            MessageBoxSeam::queueAnswer(mrOk);
            dlg->DeleteBtnClick();
        }
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    // True because the emptied list was saved. Loading still gives 21 names, since an empty group
    // stands for the built-in list.
    EXPECT_TRUE(ShowKnownHeaders(nullptr));
    StringList names;
    LoadKnownHeaders(names);
    EXPECT_EQ(names.Count(), 21);
}
