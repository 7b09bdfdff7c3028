#pragma once

// Where a key goes. One place decides it for every key that arrives for a window that closed or
// is closing, for every key typed while a box comes up, and for every key held meanwhile:
//   - a key reaches the window it was typed for;
//   - when that window closed and the program opens the next window of the same step (a
//     passphrase dialog after a box, the change dialog after the permission dialog), it reaches
//     that window, and nothing else meanwhile;
//   - otherwise it reaches the window the step returns to (the one under the dialog), unless a
//     modal dialog that shows blocks that window;
//   - where the program cannot tell, the key is dropped.
// Keys reach their window in the order they were typed: the X server's order decides, never a
// clock. The program takes the X keyboard focus only from a window of its own (it asks the
// server who holds it), at the server's time read just before: the server refuses it once the
// keyboard went elsewhere after that.
//
// A window the user's own act opens (the start, a menu command, a button, the next window of a
// step) shows as any window does: drawn at once, and given the keyboard by the window manager.
// Only a window its opener marks as opening by itself (one that comes up after a background
// step, while the user may be working in another program) shows without taking the keyboard;
// it is drawn at once too, blocks the program's other windows like any modal window, and takes
// the keyboard when the user clicks it.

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
// typed for something else would answer it); set before it shows. Under X a key pressed before
// the box is mapped reaches the window it was typed in, and a key pressed after answers the box,
// whichever window the server sent it to (the keyboard moves a moment after the map), in the
// server's order. Keys held for a step that ended in such a box are dropped.
void TakesNoEarlierKeys(QWidget *window);

// Keys kept for the widget the user was typing in, now that what kept them has ended: they
// reach that widget at once, in their order, while no modal window blocks it and no step waits
// for its next window; else they are dropped. keys is emptied.
void DeliverKeptKeys(QWidget *aimedAt, std::vector<std::unique_ptr<QKeyEvent>> &keys);

// A copy of a key event to deliver later. What was typed is overwritten when the copy goes.
std::unique_ptr<QKeyEvent> HeldKeyCopy(const QKeyEvent *key);

// Marks a window that opens by itself (see above); set before it shows.
void OpensByItself(QWidget *window);

// While one lives, every window the program shows opens by itself: the windows of a step that
// runs on while the user may have gone elsewhere (a sending session and the boxes it shows).
class WindowsOpenByThemselves
{
public:
    WindowsOpenByThemselves();
    ~WindowsOpenByThemselves();
    WindowsOpenByThemselves(const WindowsOpenByThemselves &) = delete;
    WindowsOpenByThemselves &operator=(const WindowsOpenByThemselves &) = delete;
};

// The window a box or a dialog the program opens of its own accord stands above (its owner):
// the program's active window, else the one of its windows the user sees that was shown last;
// none while no window of the program shows. A box owned so stays above the windows it blocks.
QWidget *BoxOwner();

// From now on (until called with none) a key the X server sends to a window of the program that
// the modal window blocks reaches the modal window: a window manager may give the keyboard to
// the window under a modal window as that one comes up, and the toolkit drops what is typed
// into a blocked window, though it was typed while the modal window showed.
void KeysOfBlockedWindowsTo(QWidget *modal);

// Installs the door (done from the application object's start; this makes sure of it).
void InstallKeyRoute();

// How many keys the door dropped since the start (tests).
int DroppedKeyCount();
