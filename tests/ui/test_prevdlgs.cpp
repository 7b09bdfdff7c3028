// The preview window: its caption and text, its answers, and the placement it keeps.

#include "ui/prevdlgs.h"

#include "shell/utility.h"
#include "shell/settings.h"
#include "uitest.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

using namespace uitest;

namespace {

class Preview : public UiTest {};

// Gives 203 lines: three header lines, the last of them empty, and 200 body lines of over 300
// characters each. The size is what gives the checks on wrapping and scroll position something to
// catch.
StringList message()
{
    StringList lines;
    lines.Add("To: someone@example.com");
    lines.Add("Subject: test");
    lines.Add("");
    for (int i = 0; i < 200; ++i)
        lines.Add("line " + AnsiString::number(i) + " " + AnsiString(300, 'x'));
    return lines;
}

} // namespace

TEST_F(Preview, OkContinuesWithoutAQuestion)
{
    const StringList lines = message();
    // ShowPreview must leave the caller's list as it was; this copy is compared with it after the
    // window has closed.
    const StringList copy = lines;
    // The handler is set up first because ShowPreview returns only once the window is answered. It
    // has to end by closing the window, or the test would not get past that call.
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TPrevDlg *>(w);
        EXPECT_EQ(w->windowTitle(), QStringLiteral(" Preview -- message ready to send"));
        // The whole message, unwrapped, scrolled to its top.
        EXPECT_EQ(dlg->Display->document()->blockCount(), 203);
        EXPECT_EQ(dlg->Display->document()->firstBlock().text(),
            QStringLiteral("To: someone@example.com"));
        EXPECT_EQ(dlg->Display->lineWrapMode(), QPlainTextEdit::NoWrap);
        EXPECT_EQ(dlg->Display->textCursor().position(), 0);
        EXPECT_EQ(dlg->Display->verticalScrollBar()->value(), 0);
        EXPECT_TRUE(dlg->Display->isReadOnly());
        EXPECT_EQ(dlg->OkBtn->text(), QStringLiteral("Ok"));
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    EXPECT_EQ(ShowPreview(nullptr, "message ready to send", lines), 1);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(lines, copy);
}

// Cancel, Escape and the close box all ask; No keeps the window, Yes answers 2.
TEST_F(Preview, EveryOtherCloseAsksAndCancels)
{
    using Close = std::function<void(TPrevDlg *)>;
    const std::pair<const char *, Close> closes[] = {
        { "button", [](TPrevDlg *d) { QTest::mouseClick(d->CancelBtn, Qt::LeftButton); } },
        { "escape", [](TPrevDlg *d) { QTest::keyClick(d, Qt::Key_Escape); } },
        { "close box", [](TPrevDlg *d) { d->close(); } },
    };
    for (const auto &[what, close] : closes) {
        SCOPED_TRACE(what);
        MessageBoxSeam::clear();
        whenModal([close](QWidget *w) {
            auto *dlg = static_cast<TPrevDlg *>(w);
            // The answer is queued before the close because the question comes up within it. After
            // No the window is still there with its text, so the same close can be tried again,
            // now with Yes.
            MessageBoxSeam::queueAnswer(mrNo);
            close(dlg);
            EXPECT_TRUE(dlg->isVisible());
            EXPECT_EQ(dlg->Display->document()->firstBlock().text(), QStringLiteral("body"));
            MessageBoxSeam::queueAnswer(mrYes);
            close(dlg);
        });
        EXPECT_EQ(ShowPreview(nullptr, "mixmaster headers pasted", StringList({ "body" })), 2);
        // One question for each close, No and then Yes. A count of 1 would mean that one of them
        // went through without asking.
        ASSERT_EQ(MessageBoxSeam::shown().size(), 2);
        EXPECT_EQ(MessageBoxSeam::last().text, "Close and cancel the current send process?     ");
        EXPECT_EQ(MessageBoxSeam::last().type, mtConfirmation);
        EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNo);
    }
}

TEST_F(Preview, EmptyMessageDisablesCopyAndSelectAll)
{
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TPrevDlg *>(w);
        // Called directly, this brings the enabled states of the menu items up to date for the
        // checks below.
        dlg->PopupMenuPopup();
        EXPECT_FALSE(dlg->Copy1->isEnabled());
        EXPECT_FALSE(dlg->Selectall1->isEnabled());
        EXPECT_TRUE(dlg->Resizedialog1->isEnabled());
        // Locksize1 is off until Resizedialog1 has been triggered; OnlyAResizeIsRemembered checks
        // the other state.
        EXPECT_FALSE(dlg->Locksize1->isEnabled());
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    EXPECT_EQ(ShowPreview(nullptr, "x", StringList()), 1);

    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TPrevDlg *>(w);
        dlg->PopupMenuPopup();
        EXPECT_FALSE(dlg->Copy1->isEnabled());
        EXPECT_TRUE(dlg->Selectall1->isEnabled());
        dlg->Selectall1->trigger();
        // Copy needs a selection, not just text, so it was off above. The menu is prepared again
        // here so that its states take in the selection just made.
        dlg->PopupMenuPopup();
        EXPECT_TRUE(dlg->Copy1->isEnabled());
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    EXPECT_EQ(ShowPreview(nullptr, "x", StringList({ "a", "b" })), 1);
}

TEST_F(Preview, OnlyAResizeIsRemembered)
{
    // Moved only: nothing stored.
    whenModal([](QWidget *w) {
        w->move(w->pos() + QPoint(30, 20));
        QTest::mouseClick(static_cast<TPrevDlg *>(w)->OkBtn, Qt::LeftButton);
    });
    ShowPreview(nullptr, "x", StringList({ "a" }));
    // The empty default is passed so that an entry that was not written reads as empty text.
    EXPECT_TRUE(ReadIniText("windows", "prevdlg", "").isEmpty());

    // Resized after "Resize dialog": stored, and the next preview opens with that size.
    whenModal([](QWidget *w) {
        auto *dlg = static_cast<TPrevDlg *>(w);
        dlg->PopupMenuPopup();
        dlg->Resizedialog1->trigger();
        dlg->resize(700, 500);
        dlg->PopupMenuPopup();
        EXPECT_TRUE(dlg->Locksize1->isEnabled());
        QTest::mouseClick(dlg->OkBtn, Qt::LeftButton);
    });
    ShowPreview(nullptr, "x", StringList({ "a" }));
    const AnsiString placement = ReadIniText("windows", "prevdlg", "");
    // Fields 2 and 3 of the comma-separated entry are the width and the height.
    EXPECT_EQ(GetField(2, placement, ',', ""), "700");
    EXPECT_EQ(GetField(3, placement, ',', ""), "500");
    whenModal([](QWidget *w) {
        // Nothing in this handler resizes the window, so 700 x 500 here comes from the stored
        // entry.
        EXPECT_EQ(w->size(), QSize(700, 500));
        QTest::mouseClick(static_cast<TPrevDlg *>(w)->OkBtn, Qt::LeftButton);
    });
    ShowPreview(nullptr, "x", StringList({ "a" }));
}
