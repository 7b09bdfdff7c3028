// The address book and the contact editor: the recipient fields written back into a message,
// the two modes of the book, and contacts added, edited, renamed and deleted in the store, with
// the addresses and names the editor refuses.

#include "ui/addressbkdlgs.h"
#include "ui/contactdlgs.h"

#include "platform/ui/delay.h"
#include "platform/ui/windowlist.h"
#include "shell/utility.h"

#include "uitest.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace uitest;

namespace {

// Drives the address book and the contact editor through their own buttons, keys and handlers,
// then checks both what the windows show and what ends up in the contact store or the message. A
// dialog opened modally blocks its caller, so each test first registers a handler with whenModal,
// then makes the opening call, and checks the returned value and the stored data once the dialog
// has closed. Message boxes go through MessageBoxSeam, which records each one and gives the
// answers queued beforehand. Apart from the table of recipient fields, the tests share a fixture
// that puts the same three contacts into the store.
AnsiString shown(const AnsiString &text)
{
    // Expected texts are brought to one ending, five blanks, however many they were written with:
    // a text ending in two blanks and one ending in three both compare with a box text ending in
    // five.
    return TrimRight(text) + "     ";
}

// The blanks at the ends of these texts carry no weight, as shown() replaces them before a
// comparison; everything before them must match the box letter for letter.
const char *const kEmpty = "Problem! The 'Email' field can't be empty.  ";
const char *const kInvalid = "Problem! You email address isn't a valid address!   ";
const char *const kBadName
    = "Sorry, I can't use that name! It holds a character that names can't have.   ";

// Sorted, so that a comparison with a literal list doesn't depend on the order in which the store
// returns its records.
StringList contacts()
{
    StringList names;
    ListContacts(VNDB, names);
    names.SetSorted(true);
    return names;
}

// Callers compare the result with at least one line of notes, so a contact that yields nothing
// fails the comparison instead of passing unnoticed.
StringList notesOf(const AnsiString &name)
{
    StringList lines;
    ReadContact(VNDB, name, lines);
    return lines;
}

// Goes through the dialog's own reading of a box, so the tests compare entries as the dialog takes
// them and not the raw text.
StringList lines(const TAddressBkDlg *, const QPlainTextEdit *memo)
{
    return TAddressBkDlg::MemoLines(memo);
}

// The counts in the tests start from these three contacts: one added makes 4, one deleted leaves
// 2. A contact added here changes those numbers and the literal lists.
class Book : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        // Written out of alphabetical order on purpose of the check that the book lists them
        // sorted. A failed ASSERT in SetUp also keeps the test body from running on a half-filled
        // store.
        ASSERT_TRUE(WriteContact(VNDB, "zed@example.org", StringList({ "last" })));
        ASSERT_TRUE(WriteContact(VNDB, "Ann <ann@example.org>", StringList({ "friend", "2nd" })));
        ASSERT_TRUE(WriteContact(VNDB, "bob@example.org", StringList({ "colleague" })));
        // Boxes recorded up to here are forgotten, so that last() and shown() speak of the test's
        // own.
        MessageBoxSeam::clear();
    }
};

} // namespace

// Works on string lists alone and so does without the fixture: no store, no window.
TEST(RecipientFields, WrittenBackInPlaceOneEntryPerLine)
{
    // The message and the expected result are whole messages, one line per element with the empty
    // line ending the header; to, cc and bcc hold one recipient per element.
    struct Case {
        const char *what;
        StringList message, to, cc, bcc, expected;
    };
    const Case cases[] = {
        { "two To: entries, no Cc: the field in its old place, one entry per line",
            { "From: me", "To: a@x.org, b@y.org", "Subject: s", "", "body" },
            { "a@x.org", "b@y.org" }, {}, {},
            { "From: me", "To: a@x.org,", " b@y.org", "Subject: s", "", "body" } },
        { "a new Bcc: goes after Cc: and its continuation lines",
            { "To: a@x.org", "Cc: c@x.org,", " d@x.org", "Subject: s", "", "b" }, { "a@x.org" },
            { "c@x.org", "d@x.org" }, { "e@x.org" },
            { "To: a@x.org", "Cc: c@x.org,", " d@x.org", "Bcc: e@x.org", "Subject: s", "", "b" } },
        { "emptied Cc: goes, emptied To: leaves its name",
            { "To: a@x.org,", " b@x.org", "Cc: c@x.org", "Bcc: z@x.org", "Subject: s", "", "b" },
            {}, {}, { "z@x.org" }, { "To: ", "Bcc: z@x.org", "Subject: s", "", "b" } },
        { "no To: field and no entries: none is made", { "Subject: s", "", "b" }, {}, {}, {},
            { "Subject: s", "", "b" } },
        { "new fields: To: at the end of the header, Cc: after To:, Bcc: after To: without Cc:",
            { "Subject: s", "X-A: 1", "", "b" }, { "a@x.org" }, { "c@x.org" }, {},
            { "Subject: s", "X-A: 1", "To: a@x.org", "Cc: c@x.org", "", "b" } },
        { "Bcc: after To: when there is no Cc:", { "To: a@x.org", "Subject: s", "", "b" },
            { "a@x.org" }, {}, { "e@x.org", "f@x.org" },
            { "To: a@x.org", "Bcc: e@x.org,", " f@x.org", "Subject: s", "", "b" } },
        { "Cc: without To: goes to the end of the header", { "Subject: s", "", "b" }, {},
            { "c@x.org" }, {}, { "Subject: s", "Cc: c@x.org", "", "b" } },
        { "blank entries would end the header: they are left out",
            { "To: a@x.org", "Subject: s", "", "b" }, { "a@x.org", "   ", "b@x.org", "" }, { "" },
            {}, { "To: a@x.org,", " b@x.org", "Subject: s", "", "b" } },
        { "every field of a name gives way to the one written, where the first stood",
            { "To: a@x.org", "Cc: c@x.org", "To: b@x.org", "Bcc: e@x.org", "Cc: d@x.org",
                "Bcc: f@x.org", "Subject: s", "", "b" },
            { "a@x.org", "b@x.org" }, { "c@x.org", "d@x.org" }, {},
            { "To: a@x.org,", " b@x.org", "Cc: c@x.org,", " d@x.org", "Subject: s", "", "b" } },
        { "entries keep their display names, twice added stands twice", { "To: x", "", "b" },
            { "Ann <ann@example.org>", "Ann <ann@example.org>" }, {}, {},
            { "To: Ann <ann@example.org>,", " Ann <ann@example.org>", "", "b" } },
    };
    for (const Case &c : cases) {
        // The fields are rewritten in place, so each case works on a copy of its constant message.
        StringList msg = c.message;
        WriteRecipientFields(msg, c.to, c.cc, c.bcc);
        // EXPECT lets the remaining cases run after a mismatch, and the case's description tells
        // which one it was.
        EXPECT_EQ(msg, c.expected) << c.what << "\n got: " << msg.Text().constData();
    }
}

TEST_F(Book, SelectRecipientsShowsTheFieldsAndWritesThemBack)
{
    // Kept apart because the first part changes msg, and the Cancel part needs the same starting
    // point again.
    const StringList original({ "From: me", "To: a@x.org, b@y.org", "Subject: s", "", "body" });
    StringList msg = original;
    whenModal([](QWidget *w) {
        // The cast isn't checked at run time. It holds because the modal window the handler
        // receives is the one opened by the SelectRecipients call below.
        auto *dlg = static_cast<TAddressBkDlg *>(w);
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Select Recipients"));
        EXPECT_TRUE(dlg->CancelBtn->isVisible());
        EXPECT_EQ(dlg->OkBtn->text(), QStringLiteral("Ok"));
        // The single header line has been split at its comma, and the blank after the comma isn't
        // part of the second entry.
        EXPECT_EQ(lines(dlg, dlg->To), StringList({ "a@x.org", "b@y.org" }));
        EXPECT_TRUE(dlg->Cc->toPlainText().isEmpty());
        EXPECT_TRUE(dlg->Bc->toPlainText().isEmpty());
        // A font of 11 pixels: rows 23 pixels high, each further entry 13 more.
        EXPECT_EQ(dlg->LineHeight(), 23);
        // Two entries give 23 + 13 = 36; an empty box keeps the height of one row, 23.
        EXPECT_EQ(dlg->To->height(), 36);
        EXPECT_EQ(dlg->Cc->height(), 23);
        // Nothing is selected yet, so there is no contact for these buttons to act on.
        for (QPushButton *b : { dlg->ToBtn, dlg->CcBtn, dlg->BcBtn, dlg->EditBtn, dlg->DeleteBtn })
            EXPECT_FALSE(b->isEnabled());
        // Alphabetical without regard to case, though the fixture stored them in another order.
        EXPECT_EQ(dlg->Contacts(),
            StringList({ "Ann <ann@example.org>", "bob@example.org", "zed@example.org" }));
        // A failed ASSERT in here leaves the handler and not the test, so the checks after
        // SelectRecipients still run.
        ASSERT_TRUE(dlg->SelectContact("Ann <ann@example.org>"));
        EXPECT_TRUE(dlg->CcBtn->isEnabled());
        QTest::mouseClick(dlg->CcBtn, Qt::LeftButton);
        ASSERT_TRUE(dlg->SelectContact("zed@example.org"));
        QTest::mouseClick(dlg->CcBtn, Qt::LeftButton);
        // The second entry made the box grow from 23 to 36: the height follows entries added by
        // button as well as those read from the message.
        EXPECT_EQ(dlg->Cc->height(), 36);
        // A double click adds to To.
        dlg->Open1Click();
        // The contact selected for Cc is still selected and now goes into To as well: an address
        // may stand in more than one box.
        EXPECT_EQ(lines(dlg, dlg->To), StringList({ "a@x.org", "b@y.org", "zed@example.org" }));
        // Three entries: 23 + 2 * 13 = 49.
        EXPECT_EQ(dlg->To->height(), 49);
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    EXPECT_TRUE(SelectRecipients(nullptr, msg));
    // The message had no Cc: field, so the new one goes in behind To: and its two continuation
    // lines, ahead of Subject:.
    EXPECT_EQ(msg,
        StringList({ "From: me", "To: a@x.org,", " b@y.org,", " zed@example.org",
            "Cc: Ann <ann@example.org>,", " zed@example.org", "Subject: s", "", "body" }));

    // Cancel leaves the message untouched, whatever was added.
    msg = original;
    // One box is added to and another emptied before Cancel, so a write-back of either would show
    // in the message.
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TAddressBkDlg *>(w);
        dlg->SelectContact("bob@example.org");
        QTest::mouseClick(dlg->BcBtn, Qt::LeftButton);
        dlg->To->clear();
        QTest::mouseClick(dlg->CancelBtn, Qt::LeftButton);
    });
    EXPECT_FALSE(SelectRecipients(nullptr, msg));
    EXPECT_EQ(msg, original);

    // Emptied boxes: To: stays as its bare name.
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TAddressBkDlg *>(w);
        dlg->To->clear();
        // Ends the dialog with the accepting result without a click on Ok; SelectRecipients
        // returns true for it and writes the boxes back.
        dlg->done(1);
    });
    EXPECT_TRUE(SelectRecipients(nullptr, msg));
    EXPECT_EQ(msg, StringList({ "From: me", "To: ", "Subject: s", "", "body" }));
}

// The boxes show the entries the one reader of address lists gives: a ";" separates as a ","
// does, a comma inside quotes is part of the name, a group gives its members, and empty entries
// or a group without members give none.
TEST_F(Book, SelectRecipientsReadsTheListsAsEveryoneElse)
{
    // To: holds a quoted comma and a ";" as separator, Cc: a named group of two, and Bcc: two
    // empty entries and a group without members. Split at every comma, To: would wrongly begin
    // with the entry "Smith.
    StringList msg({ "From: me", "To: \"Smith, John\" <j@x.org>; b@y.org", "Cc: team: c@x.org, d@x.org;",
        "Bcc: , ; undisclosed-recipients:;", "Subject: s", "", "body" });
    const StringList original = msg;
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TAddressBkDlg *>(w);
        EXPECT_EQ(lines(dlg, dlg->To), StringList({ "\"Smith, John\" <j@x.org>", "b@y.org" }));
        EXPECT_EQ(lines(dlg, dlg->Cc), StringList({ "c@x.org", "d@x.org" }));
        EXPECT_TRUE(dlg->Bc->toPlainText().isEmpty());
        QTest::mouseClick(dlg->CancelBtn, Qt::LeftButton);
    });
    // Cancel again: showing the lists in their tidied form must not rewrite the fields they were
    // read from.
    EXPECT_FALSE(SelectRecipients(nullptr, msg));
    EXPECT_EQ(msg, original);
}

// Ok writes back every entry of a field that held a doubled comma.
TEST_F(Book, SelectRecipientsKeepsEntriesAfterADoubledComma)
{
    // The two fields differ in the gap: nothing between the commas in To:, a blank in Cc:. Both
    // count as an empty entry, and reading has to go on behind it.
    StringList msg({ "To: a@x.org,,b@y.org", "Cc: c@z.org, ,d@z.org", "", "body" });
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TAddressBkDlg *>(w);
        EXPECT_EQ(lines(dlg, dlg->To), StringList({ "a@x.org", "b@y.org" }));
        EXPECT_EQ(lines(dlg, dlg->Cc), StringList({ "c@z.org", "d@z.org" }));
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    EXPECT_TRUE(SelectRecipients(nullptr, msg));
    // The empty entry is gone, so one comma is left at the end of each first line.
    EXPECT_EQ(msg,
        StringList({ "To: a@x.org,", " b@y.org", "Cc: c@z.org,", " d@z.org", "", "body" }));
}

TEST_F(Book, ManageModeHasNoRecipientRows)
{
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TAddressBkDlg *>(w);
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Address Book"));
        EXPECT_EQ(dlg->OkBtn->text(), QStringLiteral("Done"));
        EXPECT_FALSE(dlg->CancelBtn->isVisible());
        // The list's type is spelled out because buttons and text boxes are mixed in it, and no
        // common type could be deduced from them.
        for (QWidget *r : std::initializer_list<QWidget *> {
                 dlg->ToBtn, dlg->To, dlg->CcBtn, dlg->Cc, dlg->BcBtn, dlg->Bc }) {
            EXPECT_FALSE(r->isEnabled());
            EXPECT_FALSE(r->isVisible());
        }
        dlg->SelectContact("bob@example.org");
        EXPECT_TRUE(dlg->EditBtn->isEnabled());
        // Selecting a contact turns on the buttons that work on contacts, but must not revive the
        // recipient buttons this mode has switched off.
        EXPECT_FALSE(dlg->ToBtn->isEnabled());
        // The handler that sets the state of the menu items is called directly, so no menu has to
        // be opened, which would wait for input.
        dlg->PopupMenu1Popup();
        EXPECT_TRUE(dlg->Edit1->isEnabled());
        EXPECT_TRUE(dlg->New1->isEnabled());
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    EXPECT_TRUE(ShowAddressBook(nullptr));
    // A second opening starts with no contact selected, whatever was selected in the first; New
    // has no need of a selection, Edit and Delete do.
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TAddressBkDlg *>(w);
        dlg->PopupMenu1Popup();
        EXPECT_FALSE(dlg->Edit1->isEnabled());
        EXPECT_FALSE(dlg->Delete1->isEnabled());
        QTest::keyClick(w, Qt::Key_Escape);
    });
    // Escape gives false where the Done button gave true.
    EXPECT_FALSE(ShowAddressBook(nullptr));
}

TEST_F(Book, NewContactsAreCheckedThenStoredAndListed)
{
    whenModal([](QWidget *book) {
        auto *dlg = static_cast<TAddressBkDlg *>(book);
        // Has to be registered before the click on New, which doesn't come back until the editor
        // has closed. The book is passed along because it is itself a modal window that is already
        // open.
        whenModal(
            [](QWidget *w) {
                auto *c = static_cast<TContactDlg *>(w);
                EXPECT_EQ(w->windowTitle(), QStringLiteral("Contact Profile"));
                EXPECT_EQ(c->Label1->text(), QStringLiteral("&Email Address "));
                EXPECT_EQ(c->Label2->text(), QStringLiteral("&Notes"));
                EXPECT_TRUE(c->Email->text().isEmpty());

                // Refusals: each leaves the dialog open.
                const std::pair<QString, AnsiString> refused[] = {
                    { QString(), kEmpty },
                    { QStringLiteral("@example.org"), kInvalid },
                    { QStringLiteral("carl@examplecom"), kInvalid },
                    { QStringLiteral("Carl carl-at-example.org"), kInvalid },
                    { QString::fromLatin1("carl\xAD@example.org"), kBadName },
                    { QStringLiteral("BOB@example.org"),
                        "The value, BOB@example.org, already exists!" },
                };
                // The last refused address differs from a stored contact in letter case alone, so
                // the search for duplicates ignores case, while the message repeats the address as
                // it was typed.
                for (const auto &[text, message] : refused) {
                    c->Email->setText(text);
                    // QLineEdit clears its modified flag on setText, and the editor goes by such
                    // flags to tell whether there is anything to store. Setting it makes the text
                    // count as typed.
                    c->Email->setModified(true);
                    QTest::mouseClick(c->OkBtn, Qt::LeftButton);
                    EXPECT_TRUE(c->isVisible()) << text.toStdString();
                    EXPECT_EQ(MessageBoxSeam::last().text, shown(message)) << text.toStdString();
                }
                // From here real key events are used, which set the modified flags by themselves.
                c->Email->clear();
                QTest::keyClicks(c->Email, QStringLiteral("Carl Example <carl@example.org>"));
                QTest::keyClicks(c->Notes, QStringLiteral("met at the fair"));
                QTest::mouseClick(c->OkBtn, Qt::LeftButton);
            },
            book);
        QTest::mouseClick(dlg->NewBtn, Qt::LeftButton);
        // Back from the editor, the book has taken the new contact into its list and selected it.
        EXPECT_EQ(dlg->SelectedContact(), "Carl Example <carl@example.org>");
        EXPECT_EQ(dlg->ContactBox->currentItem()->text(),
            QStringLiteral("Carl Example <carl@example.org>"));
        EXPECT_TRUE(dlg->EditBtn->isEnabled());
        dlg->done(1);
    });
    EXPECT_TRUE(ShowAddressBook(nullptr));
    EXPECT_EQ(notesOf("Carl Example <carl@example.org>"), StringList({ "met at the fair" }));
    // Three from the fixture and the one accepted: none of the six refused attempts left a record
    // behind.
    EXPECT_EQ(contacts().Count(), 4);
}

TEST_F(Book, EditingRenamesAndDeletingAsks)
{
    // Built directly and not through ShowAddressBook, so one book lives through all the steps and
    // can be checked between them outside a handler.
    TAddressBkDlg dlg(nullptr, nullptr);

    // A new address: the new record is written and the old one goes.
    ASSERT_TRUE(dlg.SelectContact("bob@example.org"));
    whenModal([](QWidget *w) {
        auto *c = static_cast<TContactDlg *>(w);
        EXPECT_EQ(c->Email->text(), QStringLiteral("bob@example.org"));
        EXPECT_EQ(c->Notes->toPlainText(), QStringLiteral("colleague"));
        // The cursor stands at the start of the notes, so long notes open at their beginning.
        EXPECT_EQ(c->Notes->textCursor().position(), 0);
        // Selected first so that the typed address replaces the old one instead of being added to
        // it.
        c->Email->selectAll();
        QTest::keyClicks(c->Email, QStringLiteral("Robert <robert@example.org>"));
        QTest::mouseClick(c->OkBtn, Qt::LeftButton);
    });
    QTest::mouseClick(dlg.EditBtn, Qt::LeftButton);
    EXPECT_EQ(contacts(),
        StringList({ "Ann <ann@example.org>", "Robert <robert@example.org>", "zed@example.org" }));
    // The notes weren't touched in the editor, yet they must follow the contact to its new record
    // before the old one goes.
    EXPECT_EQ(notesOf("Robert <robert@example.org>"), StringList({ "colleague" }));
    EXPECT_EQ(dlg.Contacts(), contacts());
    EXPECT_EQ(dlg.SelectedContact(), "Robert <robert@example.org>");

    // Only the letter case changes: the same record keeps its notes under the new spelling.
    ASSERT_TRUE(dlg.SelectContact("zed@example.org"));
    whenModal([](QWidget *w) {
        auto *c = static_cast<TContactDlg *>(w);
        c->Email->selectAll();
        QTest::keyClicks(c->Email, QStringLiteral("Zed@example.org"));
        QTest::mouseClick(c->OkBtn, Qt::LeftButton);
    });
    dlg.Edit1Click();
    // Both spellings are looked for in the store's own list: a count alone couldn't tell a record
    // that was respelled from one that was left as it was.
    StringList names;
    ListContacts(VNDB, names);
    EXPECT_TRUE(names.Items().contains("Zed@example.org"));
    EXPECT_FALSE(names.Items().contains("zed@example.org"));
    EXPECT_EQ(notesOf("Zed@example.org"), StringList({ "last" }));
    EXPECT_EQ(dlg.SelectedContact(), "Zed@example.org");

    // Ok without a change writes nothing and changes nothing.
    ASSERT_TRUE(WriteContact(VNDB, "Zed@example.org", StringList({ "kept" })));
    whenModal([](QWidget *w) {
        auto *c = static_cast<TContactDlg *>(w);
        c->Notes->setPlainText(QStringLiteral("not typed by the user"));
        // The text now differs from the store, but the flag says unmodified. The editor goes by
        // the flag and doesn't compare texts, so Ok finds nothing to write.
        c->Notes->document()->setModified(false);
        QTest::mouseClick(c->OkBtn, Qt::LeftButton);
    });
    // The name comes back although nothing was written; an empty result is kept for an editor left
    // without a stored contact.
    EXPECT_EQ(EditContact(nullptr, "Zed@example.org"), "Zed@example.org");
    EXPECT_EQ(notesOf("Zed@example.org"), StringList({ "kept" }));

    // Delete asks; Cancel keeps the contact.
    ASSERT_TRUE(dlg.SelectContact("Ann <ann@example.org>"));
    // Queued before the click, since the box takes its answer while the click is still being
    // handled.
    MessageBoxSeam::queueAnswer(mrCancel);
    QTest::mouseClick(dlg.DeleteBtn, Qt::LeftButton);
    EXPECT_EQ(MessageBoxSeam::last().text, shown("Delete the current contact. Are you sure?   "));
    EXPECT_EQ(MessageBoxSeam::last().type, mtConfirmation);
    EXPECT_EQ(MessageBoxSeam::last().buttons, mbOKCancel);
    EXPECT_EQ(contacts().Count(), 3);
    // Enter on the question keeps the contact; deleting takes a deliberate Ok.
    EXPECT_EQ(MessageBoxSeam::last().defaultResult, mrCancel);
    MessageBoxSeam::queueAnswer(mrOk);
    dlg.Delete1Click();
    EXPECT_EQ(contacts(), StringList({ "Robert <robert@example.org>", "Zed@example.org" }));
    EXPECT_EQ(dlg.Contacts(), contacts());
    // With its contact gone the book selects no neighbour, so a second Delete can't hit a contact
    // the user didn't pick.
    EXPECT_TRUE(dlg.SelectedContact().isEmpty());
    EXPECT_FALSE(dlg.DeleteBtn->isEnabled());
}

TEST_F(Book, LeavingAChangedContactAsksToSave)
{
    // No: nothing stored.
    whenModal([](QWidget *w) {
        auto *c = static_cast<TContactDlg *>(w);
        QTest::keyClicks(c->Email, QStringLiteral("dan@example.org"));
        // Each question uses up one queued answer: Cancel for Escape here, No for the Cancel
        // button further down.
        MessageBoxSeam::queueAnswer(mrCancel);
        QTest::keyClick(w, Qt::Key_Escape);
        EXPECT_TRUE(c->isVisible()); // Cancel keeps the dialog open
        EXPECT_EQ(MessageBoxSeam::last().text,
            shown("Your contact info is modified. Save your changes?   "));
        EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNoCancel);
        MessageBoxSeam::queueAnswer(mrNo);
        QTest::mouseClick(c->CancelBtn, Qt::LeftButton);
    });
    // An empty name tells the caller that nothing was stored.
    EXPECT_EQ(NewContact(nullptr), "");
    EXPECT_EQ(contacts().Count(), 3);

    // Yes stores, under the same checks as Ok, and the caller learns the address stored.
    whenModal([](QWidget *w) {
        auto *c = static_cast<TContactDlg *>(w);
        QTest::keyClicks(c->Notes, QStringLiteral("notes only"));
        MessageBoxSeam::queueAnswer(mrYes);
        // Closing the window asks the same question as Escape and the Cancel button.
        c->close();
        EXPECT_TRUE(c->isVisible()); // an empty address is refused as on Ok
        // Two boxes have appeared by now, the question and then the refusal; last() gives the
        // second.
        EXPECT_EQ(MessageBoxSeam::last().text, shown(kEmpty));
        QTest::keyClicks(c->Email, QStringLiteral("dan@example.org"));
        // The earlier Yes was spent on the question that led to the refusal, so this close needs
        // its own.
        MessageBoxSeam::queueAnswer(mrYes);
        c->close();
    });
    EXPECT_EQ(NewContact(nullptr), "dan@example.org");
    EXPECT_EQ(notesOf("dan@example.org"), StringList({ "notes only" }));

    // A contact renamed through Yes shows under its new name in the book.
    whenModal([](QWidget *book) {
        auto *dlg = static_cast<TAddressBkDlg *>(book);
        ASSERT_TRUE(dlg->SelectContact("dan@example.org"));
        whenModal(
            [](QWidget *w) {
                auto *c = static_cast<TContactDlg *>(w);
                c->Email->selectAll();
                QTest::keyClicks(c->Email, QStringLiteral("daniel@example.org"));
                MessageBoxSeam::queueAnswer(mrYes);
                // Cancel with Yes as the answer stores the change, and the book must then treat it
                // as it would an Ok.
                QTest::mouseClick(c->CancelBtn, Qt::LeftButton);
            },
            book);
        dlg->Open1Click(); // a double click edits in this mode
        EXPECT_EQ(dlg->SelectedContact(), "daniel@example.org");
        EXPECT_EQ(dlg->Contacts().IndexOf("dan@example.org"), -1);
        dlg->done(1);
    });
    EXPECT_TRUE(ShowAddressBook(nullptr));
    // Gone from the store too, not just from the book's list, so the rename left no second record.
    EXPECT_EQ(contacts().IndexOf("dan@example.org"), -1);
    EXPECT_EQ(notesOf("daniel@example.org"), StringList({ "notes only" }));
}

// An address typed with letters cp1252 cannot hold is asked about as the notes are: Enter (No)
// keeps the dialog open with the address as typed; Yes stores it with question marks.
// A logout while a changed contact is open: the program's end cancels it as Cancel would, with no
// question, and stores nothing.
TEST_F(Book, TheProgramsEndClosesAChangedContactWithoutAQuestion)
{
    whenModal([](QWidget *w) {
        auto *c = static_cast<TContactDlg *>(w);
        QTest::keyClicks(c->Email, QStringLiteral("eve@example.org"));
        QTest::keyClicks(c->Notes, QStringLiteral("notes"));
        // Anything recorded while typing is dropped, so the empty list checked below covers just
        // the cancelling.
        MessageBoxSeam::clear();
        // The flag goes up before the dialogs are cancelled, so that the editor is closed while
        // the program already counts as ending.
        SetApplicationTerminated(true);
        CancelModalDialogs();
        EXPECT_FALSE(c->isVisible());
        EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    });
    EXPECT_EQ(NewContact(nullptr), "");
    // The flag is shared by the whole process: left set, it would have the tests that follow run
    // as if the program were ending.
    SetApplicationTerminated(false);
    EXPECT_EQ(contacts().Count(), 3);
}

TEST_F(Book, AnAddressThatWouldLoseCharactersIsKeptUnlessTheUserAgrees)
{
    const QString typed = QString::fromUtf8("Αλέξανδρος <alex@example.org>");
    whenModal([&typed](QWidget *w) {
        auto *c = static_cast<TContactDlg *>(w);
        typeText(c->Email, typed);
        // Makes sure the Greek letters reached the field whole; otherwise the checks on the box
        // would fail for a reason that has nothing to do with it.
        ASSERT_EQ(c->Email->text(), typed);
        MessageBoxSeam::clear();
        // No answer is queued for this click, so the box falls back to its default result, No.
        QTest::mouseClick(c->OkBtn, Qt::LeftButton);
        EXPECT_TRUE(c->isVisible());
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        // Compared in its wide form, as the byte string can't hold the Greek letters. The name has
        // ten letters, all different: eight are listed and the rest become "2 more". The address
        // part fits the character set and isn't counted.
        EXPECT_EQ(MessageBoxSeam::last().wideText,
            QString::fromUtf8("The address you typed holds characters that the program's character set "
                              "(Windows-1252) \ncan't hold:\n\n   Α, λ, έ, ξ, α, ν, δ, ρ and 2 more\n\n"
                              "on this line:\n\n   1: Αλέξανδρος <alex@example.org>\n\n"
                              "Replace each of them with a question mark and go on?\n"
                              "No takes you back to the contact, with your text as it is.     "));
        EXPECT_EQ(MessageBoxSeam::last().defaultResult, mrNo);
        EXPECT_EQ(c->Email->text(), typed);
        MessageBoxSeam::queueAnswer(mrYes);
        QTest::mouseClick(c->OkBtn, Qt::LeftButton);
    });
    // One question mark for each of the ten letters; the blank and the address are unchanged.
    EXPECT_EQ(NewContact(nullptr), "?????????? <alex@example.org>");
    StringList names;
    ListContacts(VNDB, names);
    EXPECT_GE(names.IndexOf("?????????? <alex@example.org>"), 0);
}

// Notes or picked recipients that cp1252 cannot hold are stored with question marks only when
// the user agrees: Enter (No) keeps the dialog open with the text as typed.
TEST_F(Book, TextThatWouldLoseCharactersIsKeptUnlessTheUserAgrees)
{
    whenModal([](QWidget *w) {
        auto *c = static_cast<TContactDlg *>(w);
        QTest::keyClicks(c->Email, QStringLiteral("eva@example.org"));
        c->Notes->setPlainText(QString::fromUtf8("Καλημέρα\nmet in Athens"));
        // setPlainText leaves the document unmodified, and unmodified notes wouldn't be written,
        // so the flag is set by hand.
        c->Notes->document()->setModified(true);
        MessageBoxSeam::clear();
        QTest::mouseClick(c->OkBtn, Qt::LeftButton);
        EXPECT_TRUE(c->isVisible());
        // Exactly one box: the address is plain ASCII and raises no question of its own.
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("The text of your notes holds characters"));
        EXPECT_TRUE(MessageBoxSeam::last().wideText.contains(QString::fromUtf8("on this line:\n\n   1: Καλημέρα\n")))
            << MessageBoxSeam::last().wideText.toStdString();
        EXPECT_EQ(MessageBoxSeam::last().defaultResult, mrNo);
        EXPECT_EQ(c->Notes->toPlainText(), QString::fromUtf8("Καλημέρα\nmet in Athens"));
        MessageBoxSeam::queueAnswer(mrYes);
        QTest::mouseClick(c->OkBtn, Qt::LeftButton);
    });
    EXPECT_EQ(NewContact(nullptr), "eva@example.org");
    // Eight letters, eight question marks; the line break and the second line come through as
    // typed.
    EXPECT_EQ(notesOf("eva@example.org"), StringList({ "????????", "met in Athens" }));

    StringList msg({ "To: a@x.org", "", "body" });
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TAddressBkDlg *>(w);
        // Put straight into the box, as a recipient could be who isn't among the contacts.
        dlg->Cc->setPlainText(QString::fromUtf8("Γιώργος <g@x.org>"));
        MessageBoxSeam::clear();
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
        EXPECT_TRUE(dlg->isVisible());
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Your Cc: list holds characters"));
        EXPECT_EQ(MessageBoxSeam::last().defaultResult, mrNo);
        QTest::mouseClick(dlg->CancelBtn, Qt::LeftButton);
    });
    EXPECT_FALSE(SelectRecipients(nullptr, msg));
    // The first Ok was turned down at the question, and it must not have written any field by
    // then: To: is still as it was and no Cc: has appeared.
    EXPECT_EQ(msg, StringList({ "To: a@x.org", "", "body" }));
}
