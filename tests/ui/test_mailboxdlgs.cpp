// The mailbox and queue browser: rows made from index keys, the remembered row, the picker's
// result bytes, moves and deletes against a scratch database (written before anything is let
// go), the compose windows told of a deleted message, and the target-mailbox dialog.

#include "ui/mailboxdlgs.h"
#include "shell/composehooks.h"

#include "message/msgmans.h"
#include "platform/ui/events.h"
#include "platform/ui/windowlist.h"
#include "shell/utility.h"
#include "transport/smtpdlgs.h"
#include "ui/inputdlgs.h"

#include "support/testutil.h"
#include "uitest.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include <tuple>

using namespace uitest;

namespace {

// AD parts the box name from the key in a picker's result; SEP parts the fields within a key.
const char AD = char(0xAD);
const char SEP = char(0x87);

// An index key as the message model makes it: stamp, two flag bytes, who, subject, length.
AnsiString key(
    const char *stamp, const AnsiString &who, const AnsiString &subject, const AnsiString &length)
{
    // AnsiString has to come first: a plain const char pointer plus a char would move the pointer
    // instead of joining text. The stamp and the flag bytes form one field, and the separators
    // start after them.
    return AnsiString(stamp) + char(0x81) + char(0x80) + SEP + who + SEP + subject + SEP + length;
}

// A text as the message box shows it.
AnsiString shown(const AnsiString &text)
{
    // Trailing blanks are replaced by exactly five, so "Are you sure?  " is expected as "Are you
    // sure?" and five blanks.
    return TrimRight(text) + "     ";
}

AnsiString iniValue(const char *section, const AnsiString &name)
{
    IniFile ini(GetIniFileName());
    return ini.ReadString(section, name, "<none>");
}

// A failed ASSERT leaves this helper but not the test that called it, and it compiles only in a
// function returning void.
void setIni(const char *section, const AnsiString &name, const AnsiString &value)
{
    IniFile ini(GetIniFileName());
    ASSERT_TRUE(ini.WriteString(section, name, value));
}

// Asks the store itself, so a test can compare what the dialog shows with what is really kept.
StringList listed(const AnsiString &mailbox)
{
    StringList keys;
    ListMailbox(VNDB, mailbox, keys);
    return keys;
}

StringList queued(const AnsiString &queue)
{
    StringList keys;
    ListQueue(VNDB, queue, keys);
    return keys;
}

QStringList entries(QComboBox *box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// Goes through the view's model, so it gives the full text of a cell even where the column is too
// narrow to show it.
QString cell(TMailboxDlg &dlg, int row, int column)
{
    QAbstractItemModel *m = dlg.IndexView->model();
    return m->data(m->index(row, column)).toString();
}

// A compose window as the browser sees one: a reference property, a modified mark, and the
// deletion notices it receives.
class FakeCompose : public QWidget {
public:
    explicit FakeCompose(const AnsiString &ref)
    {
        // The reference is the box name, the byte 0xFF and the message key. It is set before the
        // window is registered, so a registered window can be matched to its message from the
        // start.
        setProperty(MessageRefProperty, ref);
        CascadeForm(this);
    }
    // Leaves the list of compose windows before the object is gone, so that the list keeps no
    // dangling pointer.
    ~FakeCompose() override { RemoveComposeWindow(this); }
    bool event(QEvent *e) override
    {
        // The cast below holds only for this event type, so the type is compared first; other
        // events go to QWidget.
        if (e->type() == WinMessageType(WM_MESSAGEDELETED)) {
            auto *m = static_cast<TWinMessageEvent *>(e);
            notices.append({ m->WParam, m->LParam });
            // Leaves the list while the browser is still telling the windows, which is the case a
            // plain walk over the list would trip on. deleteLater() is needed because the object
            // is still inside its own event handler.
            if (closeOnNotice) {
                RemoveComposeWindow(this);
                deleteLater();
            }
            return true;
        }
        return QWidget::event(e);
    }
    // WParam and LParam of each notice, in the order received. As the delete test shows, the first
    // is the window's modified mark and the second is 1 for the browser's owner.
    QList<std::pair<quintptr, qintptr>> notices;
    bool closeOnNotice = false;
};

// Fixture with three messages in outbox and one in archive. The key k1 is used in both boxes with
// different text, so a key alone does not tell which box a message is in.
class Browser : public UiTest {
protected:
    void SetUp() override
    {
        // The base class goes first, because the writes below need the database. TearDown() runs
        // the other way round and calls the base last.
        UiTest::SetUp();
        k1 = key("140807153012345", "alice@example.org", "First", "1200");
        k2 = key("140808091500001", "bob@example.org", "Second", "1501");
        k3 = key("140809224459999", "carol@example.org", "Third", "1234567");
        // The third line of each record is its own key, so a test that reads a message back can
        // tell which one it got.
        for (const AnsiString &k : { k1, k2, k3 })
            ASSERT_TRUE(WriteMailboxMessage(VNDB, "outbox", k, StringList({ "To: x", "", k })));
        ASSERT_TRUE(WriteMailboxMessage(VNDB, "archive", k1, StringList({ "Subject: old" })));
        MessageBoxSeam::clear();
    }
    void TearDown() override
    {
        // Tests set this hook to lambdas that hold references to their local variables. It must be
        // cleared before another test could call it.
        OpenComposeWindowWithMessage = nullptr;
        ResetComposeWindowList();
        UiTest::TearDown();
    }
    AnsiString k1, k2, k3;
};

} // namespace

// Needs no fixture: these texts are worked out from the key string alone, without a database or a
// dialog.
TEST(MailboxRows, TextsComeFromTheKeyFields)
{
    // Size: whole kilobytes, a remainder above 500 rounds up, never below 1 KB.
    const std::pair<const char *, const char *> sizes[] = {
        { "0", "1 KB" },
        { "", "1 KB" },
        { "abc", "1 KB" },
        { "500", "1 KB" },
        { "1500", "1 KB" },
        { "1501", "2 KB" },
        { "999", "1 KB" },
        { "2000", "2 KB" },
        { "1234567", "1,235 KB" },
        { "-5", "1 KB" },
        { "99999999999", "100,000,000 KB" },
    };
    // 1501 is 1 KB with 501 left over, so it rounds up to 2; 1500 leaves just 500 and stays at 1.
    // 1234567 gives 1234 and 567 over, hence 1,235. Text that is no number and negative lengths
    // end at the lower limit of 1 KB. The last size does not fit into 32 bits.
    for (const auto &[length, text] : sizes)
        EXPECT_EQ(IndexSizeText(key("140807153012345", "a", "b", length)), text) << length;
    EXPECT_EQ(IndexSizeText("140807153012345"), "1 KB"); // no size field at all

    const std::pair<long long, const char *> groups[] = {
        { 0, "0" },
        { 999, "999" },
        { 1000, "1,000" },
        { 123456, "123,456" },
        { 1234567, "1,234,567" },
        { 1234567890, "1,234,567,890" },
    };
    // Only the grouping is tested here: the number is taken as it is, with no rounding and no
    // unit.
    for (const auto &[n, text] : groups)
        EXPECT_EQ(FormatSizeK(n), text) << n;

    const AnsiString k = key("140807153012345", "who@example.org", "A subject", "10");
    // Read two digits at a time, 14 08 07 15 30 becomes 2014-08-07 15:30. The century is put in
    // front, and the seconds and the three digits after them are not shown.
    EXPECT_EQ(IndexRowText(k, 0), "2014-08-07 15:30");
    EXPECT_EQ(IndexRowText(k, 1), "who@example.org");
    EXPECT_EQ(IndexRowText(k, 2), "A subject");
    EXPECT_EQ(IndexRowText(k, 3), "1 KB");
    // A key cut short gives empty fields, never a crash.
    EXPECT_EQ(IndexRowText("1408", 1), "");
    // "1408" holds just year and month. Day, hour and minute come out empty, while the fixed
    // characters between them remain.
    EXPECT_EQ(IndexRowText("1408", 0), "2014-08- :");
}

TEST_F(Browser, ListsTheKeysOfTheBoxInStoreOrder)
{
    // The second argument chooses the mode: false browses mailboxes, true shows a queue.
    TMailboxDlg dlg(nullptr, false, "outbox");
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Mailbox Index"));
    EXPECT_EQ(dlg.RowCount(), 3);
    // The dialog keeps the order the store gives. The tests therefore look up a key's row with
    // IndexOf() and do not take it for granted.
    EXPECT_EQ(dlg.Keys(), listed("outbox"));
    EXPECT_FALSE(dlg.Label1->isVisibleTo(&dlg));
    EXPECT_EQ(dlg.Label2->text(), QString());

    QAbstractItemModel *m = dlg.IndexView->model();
    const char *titles[] = { "Date", "Who", "Subject", "Size" };
    // Who keeps its width; the date and the size are at least as wide as their text needs (a
    // cut date hides when a message was made), and the subject gives up what they took.
    const int widths[] = { 110, 200, 300, 55 };
    int total = 0;
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(m->headerData(c, Qt::Horizontal).toString(), QString::fromLatin1(titles[c]));
        const int width = dlg.IndexView->header()->sectionSize(c);
        if (c == 1)
            EXPECT_EQ(width, widths[c]);
        else if (c == 2)
            EXPECT_LE(width, widths[c]);
        else
            EXPECT_GE(width, widths[c]);
        total += width;
    }
    // The sum stays at 665. If the date needed 130 and the size 65, the subject would shrink from
    // 300 to 270.
    EXPECT_EQ(total, 110 + 200 + 300 + 55);
    EXPECT_FALSE(dlg.IndexView->header()->sectionsClickable()); // no sorting offered
    EXPECT_EQ(m->data(m->index(0, 3), Qt::TextAlignmentRole).toInt(),
        int(Qt::AlignRight | Qt::AlignVCenter));

    // Each row is its key: the record's own text plays no part.
    for (int row = 0; row < 3; ++row) {
        const AnsiString &k = dlg.Keys()[row];
        // The messages were written with "To: x", while their keys name other people. A row built
        // from the record would fail here.
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(cell(dlg, row, c), ToQString(IndexRowText(k, c)));
    }
    const int first = int(dlg.Keys().IndexOf(k3));
    EXPECT_EQ(cell(dlg, first, 0), QStringLiteral("2014-08-09 22:44"));
    EXPECT_EQ(cell(dlg, first, 1), QStringLiteral("carol@example.org"));
    EXPECT_EQ(cell(dlg, first, 2), QStringLiteral("Third"));
    EXPECT_EQ(cell(dlg, first, 3), QStringLiteral("1,235 KB"));

    // Expert mode (the default) lists every mailbox, sorted.
    EXPECT_EQ(entries(dlg.Mailbox), QStringList({ "archive", "outbox" }));
    EXPECT_EQ(dlg.Mailbox->currentText(), QStringLiteral("outbox"));
    EXPECT_FALSE(dlg.GridLines());
}

TEST_F(Browser, RealIndexKeysShowTheirMessage)
{
    // The clock is fixed because the key's stamp comes from the time of storing, and the date cell
    // below is compared with it.
    MsgClock::SetNow([] { return QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7, 8)); });
    StringList msg({ "To: Dana <dana@example.net>", "Subject: Real one", "", "body" });
    // Unlike WriteMailboxMessage(), this call makes the key itself. It checks that keys from the
    // message model have the layout that key() builds by hand.
    ASSERT_TRUE(StoreMailboxMessage(VNDB, "sent", msg));
    MsgClock::SetNow(nullptr);
    TMailboxDlg dlg(nullptr, false, "sent");
    ASSERT_EQ(dlg.RowCount(), 1);
    EXPECT_EQ(cell(dlg, 0, 0), QStringLiteral("2021-03-04 05:06"));
    EXPECT_EQ(cell(dlg, 0, 2), QStringLiteral("Real one"));
    EXPECT_EQ(cell(dlg, 0, 3), QStringLiteral("1 KB"));
    EXPECT_TRUE(cell(dlg, 0, 1).contains(QStringLiteral("dana@example.net")));
}

// Dates and sizes have a fixed form: they show whole in the list's font.
TEST_F(Browser, DatesAndSizesShowWhole)
{
    // 123456789 is 123456 KB with 789 left over, which rounds up to 123,457 KB, a wide entry for
    // the size column.
    const AnsiString big = key("261215094100001", "dee@example.org", "Big", "123456789");
    ASSERT_TRUE(WriteMailboxMessage(VNDB, "outbox", big, StringList({ "To: x", "", "y" })));
    TMailboxDlg dlg(nullptr, false, "outbox");
    dlg.show();
    // Cut texts can be judged only once the window is on the screen and the columns have their
    // real widths.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    ASSERT_EQ(dlg.RowCount(), 4);
    int row = 0;
    // The row is searched for, as the store decides the order. The bound is tested first so that
    // no cell past the last row is asked for.
    while (row < 4 && cell(dlg, row, 0) != QStringLiteral("2026-12-15 09:41"))
        ++row;
    ASSERT_LT(row, 4);
    EXPECT_EQ(cell(dlg, row, 3), QStringLiteral("123,457 KB"));
    EXPECT_EQ(vnotest::ElidedItemTexts(dlg.IndexView), QStringList());
    dlg.reject();
}

TEST_F(Browser, TheRememberedRowIsSelectedAndKeptPerMailbox)
{
    // Both settings must be in place before the dialog is made, since it reads them while it is
    // being built.
    setIni("settings", "gridlines", "1");
    setIni("mailboxes", "outbox", "7");
    {
        TMailboxDlg dlg(nullptr, false, "outbox");
        EXPECT_TRUE(dlg.GridLines());
        // 7 in a box of 3: the last row.
        EXPECT_EQ(dlg.RememberedRow(), 2);
        EXPECT_EQ(dlg.SelectedRows(), QList<int>({ 2 }));
        EXPECT_TRUE(dlg.OkBtn->isEnabled());

        // Leaving a box stores the row selected there; the other box starts at its own row.
        dlg.SelectRows({ 1 });
        ASSERT_TRUE(dlg.ChooseBox("archive"));
        EXPECT_EQ(iniValue("mailboxes", "outbox"), "1");
        EXPECT_EQ(dlg.BoxShown(), "archive");
        EXPECT_EQ(dlg.RowCount(), 1);
        // No row was stored for archive, so its first row is selected.
        EXPECT_EQ(dlg.SelectedRows(), QList<int>({ 0 }));

        ASSERT_TRUE(dlg.ChooseBox("outbox"));
        EXPECT_EQ(dlg.SelectedRows(), QList<int>({ 1 }));
        // No button closes this dialog. It is destroyed at the end of the block, and that is when
        // its row and layout are written.
        dlg.SelectRows({ 0 });
    }
    // Closing stores the row selected in the box shown and the layout.
    EXPECT_EQ(iniValue("mailboxes", "outbox"), "0");
    StringList fields;
    fields.SetCommaText(iniValue("windows", "mailboxdlg"));
    EXPECT_EQ(fields.Count(), 9); // placement and four column widths

    // Nothing changed: nothing is written.
    setIni("windows", "mailboxdlg", "untouched");
    {
        TMailboxDlg dlg(nullptr, false, "outbox");
        EXPECT_EQ(dlg.SelectedRows(), QList<int>({ 0 }));
    }
    // The marker is no valid layout, so anything the dialog wrote on closing would have replaced
    // it.
    EXPECT_EQ(iniValue("windows", "mailboxdlg"), "untouched");
}

TEST_F(Browser, PickerResultNamesTheBoxShownAndTheKey)
{
    // Ok on a row.
    whenModal([this](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        // The row is looked up by key, because the position of k2 depends on the order of the
        // store.
        dlg->SelectRows({ int(dlg->Keys().IndexOf(k2)) });
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    EXPECT_EQ(PickMailboxMessage(nullptr, "outbox"), AnsiString("outbox") + AD + k2);

    // After switching boxes the result names the box switched to.
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        dlg->Mailbox->setCurrentIndex(dlg->Mailbox->findText(QStringLiteral("archive")));
        // Qt sends activated() for a choice made by the user but not for setCurrentIndex(), so the
        // test has to send it for the dialog to switch boxes.
        emit dlg->Mailbox->activated(dlg->Mailbox->currentIndex());
        dlg->SelectRows({ 0 });
        // A double click picks the row and closes the dialog, just as Ok does.
        dlg->IndexViewDblClick();
    });
    EXPECT_EQ(PickMailboxMessage(nullptr, "outbox"), AnsiString("archive") + AD + k1);

    // Two rows: Open and Open in new window are off, Ok picks the first of them.
    whenModal([this](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        dlg->SelectRows({ 2, 1 });
        dlg->PopupMenuPopup();
        EXPECT_FALSE(dlg->Open1->isEnabled());
        EXPECT_FALSE(dlg->Openinnewwindow1->isEnabled());
        EXPECT_TRUE(dlg->Deletemessages1->isEnabled());
        EXPECT_TRUE(dlg->Movemessagestomailbox1->isEnabled());
        dlg->Open1->trigger(); // disabled: does nothing
        EXPECT_TRUE(dlg->isVisible());
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    // The rows were selected as 2, 1, yet row 1 is picked: the first in the list counts, not the
    // first selected.
    EXPECT_EQ(
        PickMailboxMessage(nullptr, "outbox"), AnsiString("outbox") + AD + listed("outbox")[1]);

    // Cancel gives nothing, whatever is selected.
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        dlg->SelectRows({ 0 });
        QTest::mouseClick(dlg->CancelBtn, Qt::LeftButton);
    });
    // The empty string stands for "nothing picked", so callers can test for it without a separate
    // flag.
    EXPECT_EQ(PickMailboxMessage(nullptr, "outbox"), "");
}

TEST_F(Browser, AnEmptyMailboxOffersNothingToPick)
{
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        EXPECT_EQ(dlg->RowCount(), 0);
        EXPECT_FALSE(dlg->OkBtn->isEnabled());
        // Outside the store so far: the box is listed all the same.
        EXPECT_TRUE(entries(dlg->Mailbox).contains(QStringLiteral("nothing")));
        // Closes with the code of Ok although the button is disabled. The picker must still cope
        // with having no row and return an empty string.
        dlg->done(1);
    });
    EXPECT_EQ(PickMailboxMessage(nullptr, "nothing"), "");
}

TEST_F(Browser, OutsideExpertModeOnlyTheGivenMailboxUntilARename)
{
    // Set before the dialog is made, as the constructor fills the list of boxes according to this
    // mode.
    setIni("settings", "expertmode", "0");
    TMailboxDlg dlg(nullptr, false, "archive");
    EXPECT_EQ(entries(dlg.Mailbox), QStringList({ "archive" }));
    dlg.PopupMenuPopup();
    EXPECT_TRUE(dlg.Renamemailbox1->isEnabled());
    EXPECT_TRUE(dlg.Deletemailbox1->isEnabled());

    // A name already taken is refused by the input; a new one renames the mailbox.
    whenModal([](QWidget *w) {
        auto *in = static_cast<TInputDlg *>(w);
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Rename Mailbox"));
        EXPECT_EQ(in->Value(), "archive");
        in->Input->setText(QStringLiteral("Old Mail"));
        QTest::mouseClick(in->OkBtn, Qt::LeftButton);
    });
    dlg.Renamemailbox1Click();
    EXPECT_EQ(dlg.BoxShown(), "Old Mail");
    // The list is filled anew after the rename and now holds all mailboxes, even outside expert
    // mode.
    EXPECT_EQ(entries(dlg.Mailbox), QStringList({ "Old Mail", "outbox" }));
    EXPECT_EQ(dlg.Mailbox->currentText(), QStringLiteral("Old Mail"));
    EXPECT_EQ(dlg.RowCount(), 1);
    EXPECT_EQ(listed("Old Mail"), StringList({ k1 }));
    EXPECT_TRUE(listed("archive").IsEmpty());

    // A name the store refuses leaves everything as it was.
    whenModal([](QWidget *w) {
        auto *in = static_cast<TInputDlg *>(w);
        // The input dialog lets "a=b" pass, and the store then refuses it. The rename has to cope
        // with a failure after the input has closed.
        in->Input->setText(QStringLiteral("a=b"));
        QTest::mouseClick(in->OkBtn, Qt::LeftButton);
    });
    dlg.Renamemailbox1Click();
    EXPECT_EQ(dlg.BoxShown(), "Old Mail");
    EXPECT_EQ(listed("Old Mail"), StringList({ k1 }));
    // The user is told about the refusal.
    EXPECT_FALSE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(Browser, QueueModeShowsOneQueue)
{
    const AnsiString q1 = key("150101000000000", "x@example.org", "queued one", "10");
    const AnsiString q2 = key("150101000000001", "y@example.org", "queued two", "20");
    for (const AnsiString &k : { q1, q2 })
        ASSERT_TRUE(QueueMessageWithOriginal(VNDB, k, StringList({ "formatted" }),
            StringList({ "To: y@example.org", "", "own text " + k })));
    // The same key q1 now lies in two queues, so the counts below show that the dialog lists the
    // one queue it was given.
    ASSERT_TRUE(WriteQueuedMessage(VNDB, "problems", q1, StringList({ "problem" })));

    {
        TMailboxDlg dlg(nullptr, true, "messages");
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Veltane Queue"));
        EXPECT_EQ(entries(dlg.Mailbox), QStringList({ "Mail queue" }));
        EXPECT_EQ(dlg.RowCount(), 2);
        // Unlike a mailbox, a queue opens without a selected row, yet Ok is enabled. That makes
        // the "Ok with no row" case at the end possible.
        EXPECT_TRUE(dlg.SelectedRows().isEmpty());
        EXPECT_TRUE(dlg.OkBtn->isEnabled());
        dlg.PopupMenuPopup();
        EXPECT_FALSE(dlg.Renamemailbox1->isVisible());
        EXPECT_FALSE(dlg.Deletemailbox1->isVisible());
        EXPECT_FALSE(dlg.Renamemailbox1->isEnabled());
        EXPECT_TRUE(dlg.Movemessagestomailbox1->isVisible());
        // Choosing the one entry changes nothing.
        dlg.SelectRows({ 1 });
        dlg.MailboxChange();
        // If choosing the same entry loaded the queue again, the selection would be lost.
        EXPECT_EQ(dlg.SelectedRows(), QList<int>({ 1 }));
    }
    {
        TMailboxDlg dlg(nullptr, true, "problems");
        EXPECT_EQ(entries(dlg.Mailbox), QStringList({ "Problem queue" }));
        EXPECT_EQ(dlg.RowCount(), 1);
    }

    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        dlg->SelectRows({ 1 });
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    // The result holds the queue's internal name "messages", not the title "Mail queue" that the
    // dialog shows.
    EXPECT_EQ(
        PickQueueMessage(nullptr, "messages"), AnsiString("messages") + AD + queued("messages")[1]);
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        dlg->SelectRows({ 0 });
        dlg->done(1);
    });
    EXPECT_EQ(PickQueueMessage(nullptr, "problems"), AnsiString("problems") + AD + q1);
    // Ok with no row: nothing.
    whenModal([](QWidget *w) {
        QTest::mouseClick(static_cast<TMailboxDlg *>(w)->OkBtn, Qt::LeftButton);
    });
    EXPECT_EQ(PickQueueMessage(nullptr, "messages"), "");
    // Picking leaves the queues as they were.
    EXPECT_EQ(queued("messages").Count(), 2);
    // Each message queued this way has a formatted copy in "messages" and the user's own text in
    // "original", both under the same key.
    EXPECT_EQ(queued("original").Count(), 2);
}

TEST_F(Browser, MovesWriteTheTargetBeforeTheSourceGoes)
{
    TMailboxDlg dlg(nullptr, false, "outbox");
    // A copy taken before the moves, since dlg.Keys() shrinks as the rows leave.
    const StringList before = dlg.Keys();
    dlg.SelectRows({ 0, 2 });

    // Into the mailbox shown: nothing moves, nothing is lost.
    EXPECT_TRUE(dlg.MoveSelectedTo("OUTBOX"));
    // "OUTBOX" is the box shown, written in other case. Were it treated as a different box, the
    // messages would be written over themselves and then deleted as the source.
    EXPECT_EQ(dlg.RowCount(), 3);
    EXPECT_EQ(listed("outbox"), before);

    // A name the store refuses: every row stays, and the user is told.
    EXPECT_FALSE(dlg.MoveSelectedTo(AnsiString("bad") + SEP + "name"));
    EXPECT_EQ(dlg.RowCount(), 3);
    EXPECT_EQ(listed("outbox"), before);
    // Two messages were to be moved, but the user gets one message box and not one for each.
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1);

    // A new mailbox: created with the moved messages and added to the list of boxes.
    EXPECT_TRUE(dlg.MoveSelectedTo("saved"));
    EXPECT_EQ(dlg.Keys(), StringList({ before[1] }));
    EXPECT_EQ(dlg.RowCount(), 1);
    EXPECT_TRUE(dlg.SelectedRows().isEmpty());
    EXPECT_EQ(listed("outbox"), StringList({ before[1] }));
    StringList moved = listed("saved");
    // Both sides are sorted because the test is about which messages arrived, not about their
    // order in the new box.
    moved.Sort();
    StringList expected({ before[0], before[2] });
    expected.Sort();
    EXPECT_EQ(moved, expected);
    StringList text;
    ASSERT_TRUE(ReadMailboxMessage(VNDB, "saved", before[2], text));
    // The third line holds the message's key, so this proves that the right text went under this
    // key.
    EXPECT_EQ(text[2], before[2]);
    EXPECT_EQ(entries(dlg.Mailbox), QStringList({ "archive", "outbox", "saved" }));
    EXPECT_EQ(dlg.Mailbox->currentText(), QStringLiteral("outbox"));
}

TEST_F(Browser, QueueMovesFileTheUsersOwnText)
{
    const AnsiString q = key("150101000000000", "x@example.org", "queued", "10");
    ASSERT_TRUE(QueueMessageWithOriginal(
        VNDB, q, StringList({ "formatted" }), StringList({ "To: x@example.org", "", "own text" })));
    TMailboxDlg dlg(nullptr, true, "messages");
    dlg.SelectRows({ 0 });
    EXPECT_TRUE(dlg.MoveSelectedTo("kept"));
    EXPECT_EQ(dlg.RowCount(), 0);
    EXPECT_TRUE(queued("messages").IsEmpty());
    // The original has to go along with the queued copy, or it would stay behind with no message
    // in the queue that belongs to it.
    EXPECT_TRUE(queued("original").IsEmpty());
    StringList text;
    ASSERT_TRUE(ReadMailboxMessage(VNDB, "kept", q, text));
    // The mailbox gets the text from "original" and not the line "formatted" that was queued for
    // sending.
    EXPECT_EQ(text, StringList({ "To: x@example.org", "", "own text" }));
    // The new mailbox is not added to the box list, which in queue mode holds just the queue.
    EXPECT_EQ(entries(dlg.Mailbox), QStringList({ "Mail queue" }));
}

TEST_F(Browser, TheMoveCommandAsksForTheTarget)
{
    TMailboxDlg dlg(nullptr, false, "outbox");
    dlg.SelectRows({ 1 });
    // Taken before the move, because afterwards another message stands in row 1 and the key could
    // not be read from the dialog.
    const AnsiString k = dlg.Keys()[1];
    whenModal([](QWidget *w) {
        auto *box = static_cast<TSelectBoxDlg *>(w);
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Move Selected Messages"));
        EXPECT_EQ(box->Label1->text(), QStringLiteral("&Enter or select a mailbox"));
        EXPECT_EQ(entries(box->MailboxBox), QStringList({ "archive", "outbox" }));
        EXPECT_EQ(box->MailboxBox->currentText(), QString());
        EXPECT_FALSE(box->OkBtn->isEnabled());
        box->done(1); // empty: refused with a beep, the dialog stays
        EXPECT_TRUE(box->isVisible());
        // The literal is split because "\xADb" would read b as a further hex digit. The byte 0xAD
        // parts box and key in the picker's result, so a box name must not contain it.
        QTest::keyClicks(box->MailboxBox->lineEdit(),
            QString::fromLatin1("a\xAD"
                                "b"));
        // Ok is enabled for any text; the name itself is checked on the click.
        EXPECT_TRUE(box->OkBtn->isEnabled());
        QTest::mouseClick(box->OkBtn, Qt::LeftButton); // refused by name
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(MessageBoxSeam::last().text,
            shown("Sorry, I can't use that name! It holds a character that names can't have.   "));
        box->MailboxBox->lineEdit()->clear();
        EXPECT_FALSE(box->OkBtn->isEnabled());
        box->MailboxBox->setCurrentIndex(0);
        // Sent by hand, as setCurrentIndex() alone does not count as a choice by the user.
        emit box->MailboxBox->activated(0);
        EXPECT_TRUE(box->OkBtn->isEnabled());
        QTest::mouseClick(box->OkBtn, Qt::LeftButton);
    });
    dlg.Movemessagestomailbox1Click();
    EXPECT_EQ(dlg.RowCount(), 2);
    EXPECT_TRUE(listed("archive").IndexOf(k) >= 0);

    // Cancel moves nothing.
    dlg.SelectRows({ 0 });
    whenModal([](QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); });
    dlg.Movemessagestomailbox1Click();
    EXPECT_EQ(dlg.RowCount(), 2);
    // The name starts out filled to show that cancelling empties it and does not leave the old
    // value.
    AnsiString name = "x";
    whenModal([](QWidget *w) { static_cast<QDialog *>(w)->done(2); });
    EXPECT_FALSE(ChooseTargetMailbox(nullptr, name));
    EXPECT_EQ(name, "");
}

TEST_F(Browser, DeletesAskFirstAndTellTheComposeWindows)
{
    // Serves just to learn the order of the keys, because the references must name the messages in
    // rows 1 and 2 before the dialog under test exists.
    TMailboxDlg probe(nullptr, false, "outbox");
    const StringList keys = probe.Keys();
    const AnsiString ref1 = AnsiString("outbox") + char(0xFF) + keys[1];
    const AnsiString ref2 = AnsiString("outbox") + char(0xFF) + keys[2];

    // The windows are on the heap because one of them deletes itself; the other three are deleted
    // at the end of the test.
    auto *owner = new FakeCompose(ref1);
    auto *changed = new FakeCompose(ref1);
    changed->setWindowModified(true);
    auto *other = new FakeCompose(ref2);
    auto *closing = new FakeCompose(ref1); // last in the list: told first, closes at once
    closing->closeOnNotice = true;
    // Becomes null by itself when the window is destroyed, which a plain pointer could not show.
    QPointer<FakeCompose> closingGuard(closing);

    {
        // The owner shows the message that is deleted below. It is told in a different way from
        // the other windows, since it stays open.
        TMailboxDlg dlg(owner, false, "outbox");
        dlg.SelectRows({ 1 });

        MessageBoxSeam::queueAnswer(mrCancel);
        dlg.Deletemessages1Click();
        EXPECT_EQ(MessageBoxSeam::last().text,
            shown("Delete the currently selected messages. Are you sure?  "));
        EXPECT_EQ(MessageBoxSeam::last().type, mtConfirmation);
        EXPECT_EQ(MessageBoxSeam::last().buttons, mbOKCancel);
        EXPECT_EQ(MessageBoxSeam::last().defaultResult, mrCancel);
        EXPECT_EQ(dlg.RowCount(), 3);
        EXPECT_TRUE(owner->notices.isEmpty());

        MessageBoxSeam::queueAnswer(mrOk);
        dlg.Deletemessages1Click();
        EXPECT_EQ(dlg.RowCount(), 2);
        EXPECT_EQ(listed("outbox"), StringList({ keys[0], keys[2] }));
        // The owner starts anew, the others close; each keeps its own modified mark so that it can
        // ask about its changes first.
        EXPECT_EQ(owner->notices, (QList<std::pair<quintptr, qintptr>>({ { 0, 1 } })));
        // This window is modified and is not the owner, hence 1 and 0. The owner is unmodified,
        // hence 0 and 1.
        EXPECT_EQ(changed->notices, (QList<std::pair<quintptr, qintptr>>({ { 1, 0 } })));
        EXPECT_TRUE(other->notices.isEmpty());
        // Four windows were registered, and the closing one took itself out during the notice.
        // That the others were still told shows that the walk over the list survives such a
        // change.
        EXPECT_EQ(ComposeWindowList->size(), 3);
        // deleteLater() waits for an event loop, which does not run here, so the pending deletion
        // is carried out by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(closingGuard.isNull());

        // Ctrl+D deletes the selection too; with none it does nothing.
        dlg.SelectRows({});
        QTest::keyClick(dlg.IndexView, Qt::Key_D, Qt::ControlModifier);
        EXPECT_EQ(dlg.RowCount(), 2);
        dlg.SelectRows({ 0, 1 });
        // A shortcut needs an active window with the focus in the right place, so the dialog is
        // shown, activated and waited for before the key is sent.
        dlg.show();
        dlg.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
        dlg.IndexView->setFocus();
        MessageBoxSeam::queueAnswer(mrOk);
        QTest::keyClick(dlg.IndexView, Qt::Key_D, Qt::ControlModifier);
        EXPECT_EQ(dlg.RowCount(), 0);
        EXPECT_TRUE(listed("outbox").IsEmpty());
        // Its message in the last row has now been deleted as well. It is neither modified nor the
        // owner, hence 0 and 0.
        EXPECT_EQ(other->notices, (QList<std::pair<quintptr, qintptr>>({ { 0, 0 } })));
        EXPECT_FALSE(dlg.OkBtn->isEnabled());
        dlg.hide();
    }

    // The owner may be deleted only after the block above: the dialog is its child and lives on
    // the stack, so Qt would otherwise delete an object it must not free.
    delete owner;
    delete changed;
    delete other;
}

TEST_F(Browser, QueueDeletesRemoveTheCopyAndTheOriginal)
{
    const AnsiString q = key("150101000000000", "x@example.org", "queued", "10");
    ASSERT_TRUE(
        QueueMessageWithOriginal(VNDB, q, StringList({ "formatted" }), StringList({ "own" })));
    ASSERT_TRUE(WriteQueuedMessage(VNDB, "problems", q, StringList({ "problem" })));
    ASSERT_TRUE(MarkPossiblyDelivered(VNDB, q, "2026-12-15 14:50:51 UTC"));
    TMailboxDlg dlg(nullptr, true, "problems");
    dlg.SelectRows({ 0 });
    MessageBoxSeam::queueAnswer(mrOk);
    dlg.Deletemessages1Click();
    EXPECT_EQ(dlg.RowCount(), 0);
    EXPECT_TRUE(queued("problems").IsEmpty());
    EXPECT_TRUE(queued("original").IsEmpty());
    EXPECT_TRUE(PossiblyDeliveredAt(VNDB, q).isEmpty());
    // The deletion takes the copy in the queue shown, the original text and the delivery mark. The
    // copy in "messages" under the same key stays.
    EXPECT_EQ(queued("messages"), StringList({ q }));
}

TEST_F(Browser, OpenInNewWindowHandsTheMessageToAComposeWindow)
{
    const AnsiString q = key("150101000000000", "x@example.org", "queued", "10");
    ASSERT_TRUE(QueueMessageWithOriginal(
        VNDB, q, StringList({ "formatted" }), StringList({ "To: x@example.org", "", "own text" })));

    // No compose window can be opened yet: the message stays queued, the browser stays open.
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        dlg->SelectRows({ 0 });
        // OpenComposeWindowWithMessage is still empty at this point, so there is nothing that
        // could take the message.
        dlg->Openinnewwindow1Click();
        EXPECT_TRUE(dlg->isVisible());
        dlg->done(2);
    });
    EXPECT_EQ(PickQueueMessage(nullptr, "messages"), "");
    EXPECT_EQ(queued("messages"), StringList({ q }));
    EXPECT_EQ(queued("original"), StringList({ q }));

    QWidget mainForm;
    // The new window is to belong to the main form and not to the browser, which closes right
    // after handing the message over.
    SetMainForm(&mainForm);
    QList<std::tuple<QWidget *, StringList, AnsiString>> opened;
    OpenComposeWindowWithMessage
        = [&opened](QWidget *owner, StringList *lines, const AnsiString &ref) -> QWidget * {
        // Copies the lines, because the pointer need not be valid after the call. Returning a
        // widget reports that a window was opened.
        opened.append({ owner, *lines, ref });
        return owner;
    };
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        dlg->SelectRows({ 0 });
        dlg->PopupMenuPopup();
        EXPECT_TRUE(dlg->Openinnewwindow1->isEnabled());
        dlg->Openinnewwindow1->trigger();
    });
    // The handler does not close the dialog; opening the message does. The result is empty because
    // the message was handed over and not picked.
    EXPECT_EQ(PickQueueMessage(nullptr, "messages"), "");
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(std::get<0>(opened[0]), &mainForm);
    EXPECT_EQ(std::get<1>(opened[0]), StringList({ "To: x@example.org", "", "own text" }));
    // The reference names the queue by its title "Mail queue", whereas the picker's result uses
    // "messages".
    EXPECT_EQ(std::get<2>(opened[0]), AnsiString("Mail queue") + char(0xFF) + q);
    // Once the window has the text, the message leaves the queue, both the formatted copy and the
    // original.
    EXPECT_TRUE(queued("messages").IsEmpty());
    EXPECT_TRUE(queued("original").IsEmpty());

    // A mailbox message stays in its mailbox.
    whenModal([this](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        dlg->SelectRows({ int(dlg->Keys().IndexOf(k2)) });
        dlg->Openinnewwindow1Click();
    });
    EXPECT_EQ(PickMailboxMessage(nullptr, "outbox"), "");
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(std::get<1>(opened[1]), StringList({ "To: x", "", k2 }));
    EXPECT_EQ(std::get<2>(opened[1]), AnsiString("outbox") + char(0xFF) + k2);
    EXPECT_EQ(listed("outbox").Count(), 3);
    // mainForm is a local variable, so the global pointer to it must be cleared before the test
    // returns.
    SetMainForm(nullptr);
}

// When the queued copy cannot be deleted (here a damaged store: the queue's index points
// outside the file), the user is told that the message is still queued.
TEST_F(Browser, OpenInNewWindowTellsWhenTheMessageStaysQueued)
{
    const AnsiString q = key("150101000000000", "x@example.org", "queued", "10");
    ASSERT_TRUE(QueueMessageWithOriginal(
        VNDB, q, StringList({ "formatted" }), StringList({ "To: x@example.org", "", "own text" })));
    const AnsiString sep(1, DB_SEPARATOR);
    bool damaged = false;

    QWidget mainForm;
    SetMainForm(&mainForm);
    int opened = 0;
    OpenComposeWindowWithMessage
        = [&opened, &damaged, sep](QWidget *owner, StringList *, const AnsiString &) {
              // The damage has to happen here. Earlier, the browser could not have listed or read
              // the message; now the text is already handed over and just the deletion can fail.
              ++opened;
              // The store is damaged while the window opens.
              damaged = VNDB->Link("queues" + sep + "messages", 0x7FFFFFF0u);
              return owner;
          };
    MessageBoxSeam::clear();
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        dlg->SelectRows({ 0 });
        dlg->Openinnewwindow1Click();
    });
    // The browser closes even though the deletion failed, since the compose window is open by
    // then.
    EXPECT_EQ(PickQueueMessage(nullptr, "messages"), "");
    EXPECT_EQ(opened, 1);
    // Without this the checks below would mean nothing: had the link not been changed, the
    // deletion could have succeeded.
    ASSERT_TRUE(damaged);
    ASSERT_FALSE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("Mail queue, so it is still queued"))
        << MessageBoxSeam::last().text.constData();
    SetMainForm(nullptr);
}

TEST_F(Browser, DeletingAMailboxAsksTwice)
{
    {
        TMailboxDlg dlg(nullptr, false, "outbox");
        dlg.PopupMenuPopup();
        // The outbox can be neither renamed nor deleted, whereas archive allows both. The entries
        // stay visible and are just disabled.
        EXPECT_FALSE(dlg.Renamemailbox1->isEnabled());
        EXPECT_FALSE(dlg.Deletemailbox1->isEnabled());
        EXPECT_TRUE(dlg.Renamemailbox1->isVisible());
        EXPECT_EQ(dlg.Deletemailbox1->text(), QStringLiteral("Delete &mailbox... "));
        EXPECT_TRUE(dlg.Resizedialog1->isEnabled());
        EXPECT_FALSE(dlg.Locksize1->isEnabled());
        dlg.Resizedialog1Click();
        // Popped up again because the states are worked out at that moment. Allowing resizing
        // swaps the two entries.
        dlg.PopupMenuPopup();
        EXPECT_FALSE(dlg.Resizedialog1->isEnabled());
        EXPECT_TRUE(dlg.Locksize1->isEnabled());
    }

    // The second question answered Cancel: nothing happens.
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        ASSERT_TRUE(dlg->ChooseBox("archive"));
        // The answers are used in the order in which they are queued: Ok for the first question,
        // Cancel for the second.
        MessageBoxSeam::queueAnswer(mrOk);
        MessageBoxSeam::queueAnswer(mrCancel);
        dlg->Deletemailbox1Click();
        EXPECT_TRUE(dlg->isVisible());
        // Needed here because the refused deletion leaves the dialog open, and the picker would
        // otherwise not return.
        dlg->done(2);
    });
    EXPECT_EQ(PickMailboxMessage(nullptr, "outbox"), "");
    EXPECT_EQ(listed("archive").Count(), 1);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
    EXPECT_EQ(MessageBoxSeam::shown()[0].text, shown("Delete this mailbox? Are you sure?  "));
    EXPECT_EQ(MessageBoxSeam::shown()[1].text,
        shown("All mail in this mailbox will be lost for good. Delete it anyway?  "));

    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TMailboxDlg *>(w);
        ASSERT_TRUE(dlg->ChooseBox("archive"));
        MessageBoxSeam::queueAnswer(mrOk);
        MessageBoxSeam::queueAnswer(mrOk);
        // No done() follows: deleting the mailbox closes the browser by itself, and the picker
        // returns an empty string.
        dlg->Deletemailbox1Click();
    });
    EXPECT_EQ(PickMailboxMessage(nullptr, "outbox"), "");
    StringList boxes;
    ListMailboxes(VNDB, boxes);
    // The box is gone from the store as a whole, not merely emptied, and outbox is untouched.
    EXPECT_EQ(boxes, StringList({ "outbox" }));
}
