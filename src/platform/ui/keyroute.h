#pragma once

// Where a key goes. One place decides it for every key that arrives for a window that closed or
// is closing, and for every key the message box kept:
//   - a key reaches the window it was typed for;
//   - when that window closed and the program opens the next window of the same step (a
//     passphrase dialog after a box, the change dialog after the permission dialog), it reaches
//     that window, and nothing else meanwhile;
//   - otherwise it reaches the window the step returns to (the one under the dialog), unless a
//     modal dialog that shows blocks that window;
//   - where the program cannot tell, the key is dropped.
// The program takes the X keyboard focus only from a window of its own (it asks the server
// who holds it) and at the time of the user's event that ended the dialog; a window it opens on
// its own while another program holds the keyboard shows without taking it.

#include <memory>
#include <vector>

class QKeyEvent;
class QWidget;

// While one lives, the modal windows that open form one step: a key typed after one of them
// ended waits (held, on a window of the program that takes the keyboard meanwhile) for the next
// one and goes there; a window that takes no earlier keys (a message box) drops what waited.
// What still waits when the step ends is dropped, and the keyboard goes back to the window the
// step returns to. Steps nest; the innermost one counts.
class KeyboardStep
{
public:
    KeyboardStep();
    ~KeyboardStep();
    KeyboardStep(const KeyboardStep &) = delete;
    KeyboardStep &operator=(const KeyboardStep &) = delete;
};

// Marks a window that takes no key typed before it showed (a message box: a letter or Return
// typed for something else would answer it).
void TakesNoEarlierKeys(QWidget *window);

// Keys a message box kept for the widget the user was typing in (typed before the box could be
// seen), now that the box has ended: they reach that widget at once, in their order, while no
// other modal window blocks it; else they are dropped. keys is emptied.
void DeliverKeptKeys(QWidget *aimedAt, std::vector<std::unique_ptr<QKeyEvent>> &keys);

// Installs the door (done from the application object's start; this makes sure of it).
void InstallKeyRoute();

// How many keys the door dropped since the start (tests).
int DroppedKeyCount();
