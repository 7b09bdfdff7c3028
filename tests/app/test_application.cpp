// The program's application object: a want of memory in a handler ends the act, not the program.

#include "app/application.h"

#include "platform/ui/messagebox.h"
#include "support/questions.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <new>

namespace {

// An object whose handler runs out of memory while it is armed, and counts what it handled.
class Hungry : public QObject {
public:
    bool armed = false;
    int handled = 0;

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::User)
            return QObject::event(e);
        if (armed)
            throw std::bad_alloc();
        ++handled;
        return true;
    }
};

bool deliver(Hungry &to)
{
    QEvent e(QEvent::User);
    return DeliverCatchingWantOfMemory(
        [&] { return QCoreApplication::instance()->notify(&to, &e); });
}

} // namespace

// The handler's want of memory passes through the toolkit's delivery and stops there: one box
// that names memory per failed act, and the next event is handled as usual.
TEST(Application, AWantOfMemoryInAHandlerIsSaidOnceAndTheProgramGoesOn)
{
    Hungry hungry;
    for (int round = 0; round < 3; ++round) {
        MessageBoxSeam::clear();
        hungry.armed = true;
        EXPECT_FALSE(deliver(hungry));
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_TRUE(MessageBoxSeam::last().text.contains("enough memory"))
            << MessageBoxSeam::last().text.constData();
        EXPECT_EQ(MessageBoxSeam::last().type, mtError);

        hungry.armed = false;
        EXPECT_TRUE(deliver(hungry));
        EXPECT_EQ(hungry.handled, round + 1);
        EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
    }
}

// A want of memory while that box is showing (a timer's step inside its loop) says nothing more.
TEST(Application, NoSecondBoxWhileTheFirstIsShowing)
{
    MessageBoxSeam::clear();
    static int inner = 0;
    inner = 0;
    MessageBoxSeam::setCheck([](const MessageBoxRecord &) {
        ++inner;
        EXPECT_FALSE(DeliverCatchingWantOfMemory([]() -> bool { throw std::bad_alloc(); }));
    });
    EXPECT_FALSE(DeliverCatchingWantOfMemory([]() -> bool { throw std::bad_alloc(); }));
    MessageBoxSeam::setCheck(&CheckQuestionDefault);
    EXPECT_EQ(inner, 1);
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
}
