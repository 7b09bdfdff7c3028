#pragma once

#include <QApplication>

#include <functional>

// The program's application object. A want of memory in a handler of the user's act (a menu
// command, a button, a timer's step) ends that act, never the program: the user is told once,
// in a box that names memory, and the windows and the text typed into them stay as they were.
class TVnoApplication : public QApplication {
public:
    TVnoApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

// Runs deliver (an event's delivery); a std::bad_alloc it throws is caught here and said in one
// box (none while that box itself is showing), and the delivery counts as not handled.
bool DeliverCatchingWantOfMemory(const std::function<bool()> &deliver);
