// The entropy dialog driven with real mouse events.

#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixmaster.h"
#include "remailer/mixranddlgs.h"

#include <QFontMetrics>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// A library whose pool fills by a fixed step per mouse event.
struct FakePool
{
    static inline int calls = 0;
    static inline int step = 25;
    static inline quint32 lastMsg = 0, lastWParam = 0, lastLParam = 0;

    static int rndMouse(uint32_t msg, uint32_t w, uint32_t l)
    {
        ++calls;
        lastMsg = msg;
        lastWParam = w;
        lastLParam = l;
        return qMin(100, calls * step);
    }
    static void install(int s)
    {
        calls = 0;
        step = s;
        MixlibEntryPoints e = LinkedMixlibEntryPoints();
        e.rndMouse = &rndMouse;
        SetMixlibEntryPoints(e);
    }
};

class MixRandDlgTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakePool::install(25);
        MessageBoxSeam::clear();
        dlg = new TMixRandDlg;
        dlg->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg));
    }
    void TearDown() override
    {
        delete dlg;
        SetMixlibEntryPoints(LinkedMixlibEntryPoints());
        MessageBoxSeam::clear();
    }
    void move(int x, int y) { QTest::mouseMove(dlg->PaintBox1, QPoint(x, y)); }

    TMixRandDlg *dlg = nullptr;
};

TEST_F(MixRandDlgTest, StartsEmpty)
{
    EXPECT_EQ(dlg->windowTitle(), " Veltane Anonymous Remailer Client ");
    EXPECT_FALSE(dlg->OkBtn->isEnabled());
    EXPECT_TRUE(dlg->OkBtn->isDefault());
    EXPECT_EQ(dlg->PercentText(), "  0%");
    // The designed client area, larger only where the text needs more room.
    EXPECT_GE(dlg->width(), 558);
    EXPECT_GE(dlg->height(), 359);
    EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize());   // a fixed dialog border
    // Painting the empty box works (it shows the percentage only).
    EXPECT_FALSE(dlg->PaintBox1->grab().isNull());
}

// Whatever font the desktop substitutes, every line of the texts shows whole, and the
// drawing box fills its panel.
TEST_F(MixRandDlgTest, StrokesPassUnderThePercentage)
{
    dlg->EntropyPercent = 100;
    const QImage clean = dlg->PaintBox1->grab().toImage();
    // A stroke through the middle of the figure, from one side of the box to the other.
    const QFontMetrics fm(dlg->PaintBox1->font());
    const int y = 4 + fm.ascent() / 2;
    const int width = dlg->PaintBox1->width();
    dlg->Points = StringList { AnsiString("0,") + IntToStr(y), IntToStr(width - 1) + "," + IntToStr(y) };
    const QImage crossed = dlg->PaintBox1->grab().toImage();
    ASSERT_EQ(crossed.size(), clean.size());
    EXPECT_NE(crossed.pixel(10, y), clean.pixel(10, y)); // the stroke is drawn
    const int right = qMin(width, dlg->Panel1->width() - 8);
    const int left = right - fm.horizontalAdvance(ToQString(dlg->PercentText()));
    ASSERT_GT(left, 20);
    int crossedPixels = 0;
    for (int x = left; x < right; ++x)
        crossedPixels += crossed.pixel(x, y) != clean.pixel(x, y);
    EXPECT_EQ(crossedPixels, 0) << "the stroke crosses the figure";
}

TEST(MixRandDlgLayout, TextsAreNeverCutOff)
{
    for (int pixels : { 13, 18, 24 }) {
        TMixRandDlg dlg;
        // Larger type, as a desktop's substitute for the designed face may need.
        QFont f = dlg.font();
        f.setPixelSize(pixels);
        dlg.setFont(f);
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        for (QLabel *l : { dlg.Label3, dlg.Label1 }) {
            EXPECT_GE(l->height(), l->heightForWidth(l->width()) > 0 ? l->heightForWidth(l->width())
                                                                   : l->sizeHint().height())
                << qPrintable(l->objectName()) << " at " << pixels << "px";
            EXPECT_TRUE(dlg.rect().contains(QRect(l->mapTo(&dlg, QPoint(0, 0)), l->size())));
        }
        for (QWidget *b : { static_cast<QWidget *>(dlg.OkBtn), static_cast<QWidget *>(dlg.CancelBtn) })
            EXPECT_TRUE(dlg.rect().contains(QRect(b->mapTo(&dlg, QPoint(0, 0)), b->size())));
        EXPECT_EQ(dlg.PaintBox1->geometry(), dlg.Panel1->contentsRect());
    }
}

TEST_F(MixRandDlgTest, MovesWithoutButtonAreIgnored)
{
    move(10, 10);
    move(40, 30);
    EXPECT_EQ(FakePool::calls, 0);
    EXPECT_TRUE(dlg->Points.IsEmpty());
    EXPECT_FALSE(dlg->Scribbling);

    // After a release the moves are ignored again.
    QTest::mousePress(dlg->PaintBox1, Qt::LeftButton, {}, QPoint(5, 6));
    move(7, 8);
    QTest::mouseRelease(dlg->PaintBox1, Qt::LeftButton, {}, QPoint(7, 8));
    const int calls = FakePool::calls;
    move(50, 50);
    EXPECT_EQ(FakePool::calls, calls);
}

TEST_F(MixRandDlgTest, ScribblingFeedsTheLibraryUntilFull)
{
    const QImage empty = dlg->PaintBox1->grab().toImage();
    QTest::mousePress(dlg->PaintBox1, Qt::LeftButton, {}, QPoint(5, 6));
    EXPECT_TRUE(dlg->Scribbling);
    EXPECT_EQ(FakePool::calls, 0);   // the press itself is not fed
    move(300, 120);
    EXPECT_EQ(FakePool::calls, 1);
    EXPECT_EQ(FakePool::lastMsg, 0x200u);
    EXPECT_EQ(FakePool::lastWParam, 0u);
    EXPECT_EQ(FakePool::lastLParam, 300u | (120u << 16));
    EXPECT_EQ(dlg->PercentText(), " 25%");
    EXPECT_FALSE(dlg->OkBtn->isEnabled());

    move(20, 30);
    move(21, 31);
    EXPECT_EQ(dlg->PercentText(), " 75%");
    EXPECT_FALSE(dlg->OkBtn->isEnabled());
    move(22, 32);
    EXPECT_EQ(dlg->PercentText(), "100%");
    EXPECT_TRUE(dlg->OkBtn->isEnabled());
    move(23, 33);
    EXPECT_TRUE(dlg->OkBtn->isEnabled());

    ASSERT_GE(dlg->Points.Count(), 6);
    EXPECT_EQ(dlg->Points[0], "5,6");
    EXPECT_EQ(dlg->Points[1], "300,120");
    // A repaint draws the whole scribble: the first stroke's middle is no longer blank.
    const QImage drawn = dlg->PaintBox1->grab().toImage();
    ASSERT_EQ(drawn.size(), empty.size());
    const QPoint mid(152, 63);
    bool changed = false;
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            changed |= drawn.pixel(mid + QPoint(dx, dy)) != empty.pixel(mid + QPoint(dx, dy));
    EXPECT_TRUE(changed);

    // OK closes without a question.
    dlg->OkBtn->click();
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(MixRandDlgTest, CancelAsksFirst)
{
    MessageBoxSeam::queueAnswer(mrNo);
    dlg->CancelBtn->click();
    EXPECT_TRUE(dlg->isVisible());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    const MessageBoxRecord r = MessageBoxSeam::last();
    EXPECT_EQ(r.caption, "Confirm");
    EXPECT_EQ(r.text, "I'll have to quit the VN program if you cancel now. Are you sure?  ");
    EXPECT_EQ(r.buttons, mbYesNo);
    // Enter keeps the program: the default answer is No.
    EXPECT_EQ(r.defaultResult, mrNo);
    MessageBoxSeam::clear();
    QTest::keyClick(dlg, Qt::Key_Escape);
    EXPECT_TRUE(dlg->isVisible());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);

    MessageBoxSeam::queueAnswer(mrYes);
    QTest::keyClick(dlg, Qt::Key_Escape);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
}

// When the program is asked to end (a logout), the dialog ends without its question: nothing
// holds the program up.
TEST_F(MixRandDlgTest, EndingTheProgramAsksNothing)
{
    SetApplicationTerminated(true);
    dlg->reject();
    SetApplicationTerminated(false);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
}

TEST(RunMixRandDlg, ResultFollowsTheButton)
{
    FakePool::install(100);
    QTimer::singleShot(0, [] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<TMixRandDlg *>(w); d && d->isVisible()) {
                QTest::mousePress(d->PaintBox1, Qt::LeftButton, {}, QPoint(3, 3));
                QTest::mouseMove(d->PaintBox1, QPoint(9, 9));
                d->OkBtn->click();
            }
    });
    EXPECT_TRUE(RunMixRandDlg(nullptr));
    SetMixlibEntryPoints(LinkedMixlibEntryPoints());
}

} // namespace
