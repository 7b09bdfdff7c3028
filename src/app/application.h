#pragma once

#include <QApplication>

#include <new>

// The program's application object. A want of memory in a handler of the user's act (a menu
// command, a button, a timer's step) ends that act, never the program: the user is told once,
// in a box that names memory, and the windows and the text typed into them stay as they were.
class TVnoApplication : public QApplication {
public:
    TVnoApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

// The box that says a want of memory ended what the user asked for; none while it is showing.
void TellWantOfMemory();

// Runs deliver (an event's delivery); a std::bad_alloc it throws is caught here and said in one
// box, and the delivery counts as not handled. Nothing is allocated on the way in: the delivery
// that fails may be the one that wanted the last of memory.
template <typename Deliver>
bool DeliverCatchingWantOfMemory(Deliver &&deliver)
{
    try {
        return deliver();
    } catch (const std::bad_alloc &) {
        TellWantOfMemory();
        return false;
    }
}
