#pragma once

// The program-wide window registry: the hidden main form and the list of open compose windows
// with their cascade.

#include <QList>
#include <QRect>

class QWidget;

// The hidden main form, set by its constructor (nullptr before and after its life).
QWidget *MainForm();
void SetMainForm(QWidget *form);

// Open compose windows in the order they were placed; nullptr until the first CascadeForm.
// Its first item is the window that the activation request brings to the front.
extern QList<QWidget *> *ComposeWindowList;

// Places a new compose window and adds it to ComposeWindowList: the first window stays where
// it is and its position becomes the first position; each later one goes 25 pixels right of and
// below the previous one, going back to the first position's column or row when it would come
// within 25 pixels of the screen's right or bottom edge.
void CascadeForm(QWidget *form);

// Called by a compose window when it goes away: removes it from the list; when the list becomes
// empty the list is deleted and the hidden main form is asked to close. Returns true when that
// was the last compose window.
bool RemoveComposeWindow(QWidget *form);

// Forgets the list and the cascade state (tests).
void ResetComposeWindowList();

// The first compose window, or nullptr.
QWidget *FirstComposeWindow();

// Centres form over other (rounding each half toward zero); nothing without other. A form
// that was never sized is first given the size its layout asks for, so that it is centred as
// it will show.
void CenterOverForm(QWidget *form, QWidget *other);

// Places a window that has no placement of its own: centred over its owner's window while
// that is shown, else in the middle of the screen; kept whole on that screen.
void CenterOverOwner(QWidget *form);

// Moves rect onto the screen it mostly lies on, or onto the primary screen when it lies on
// none; a rect larger than the screen is shrunk to it.
QRect ClampToScreen(const QRect &rect);

// Every open top-level form (the class library's screen form list).
QList<QWidget *> ApplicationForms();

// Ends every open modal dialog as cancelled (Escape), the topmost first. Returns how many ended;
// a modal window that is no dialog and refuses to close stops the walk.
int CancelModalDialogs();

// While on, every modal window that opens ends at once as cancelled, as CancelModalDialogs
// ends the open ones: a dialog that a caller opens after the program was asked to end (a
// logout during start-up, a box on the way out) holds nothing up.
void CancelDialogsAsTheyOpen(bool on);
bool CancellingDialogsAsTheyOpen();


// When a modal window ends, the window that was active under it gets the keyboard back (when the
// program holds it), and keys that reached the dialog after it ended go where keyroute.h says.
// Every program with widgets that links this unit has it from the start of its application
// object; this makes sure of it.
void HandKeyboardBackAfterDialogs();
