#pragma once

// The program's one modal message box, behind a seam that tests can answer.
//
// With the seam installed (tests), no box appears: each call is recorded (caption, text as
// shown, type, buttons) and answered with the next queued result, or with the result of the
// box's default button when nothing is queued, as Enter would answer it.

#include "platform/text/ansistring.h"

#include <QList>

class QWidget;

enum MsgDlgType { mtWarning = 0, mtError = 1, mtInformation = 2, mtConfirmation = 3, mtCustom = 4 };

// Button sets as the callers pass them.
constexpr int mbOK = 0;
constexpr int mbOKCancel = 1;
constexpr int mbYesNoCancel = 3;
constexpr int mbYesNo = 4;

// Modal results.
constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;
constexpr int mrYes = 6;
constexpr int mrNo = 7;

// The standard box: caption from the type ("Warning", "Error", "Information", "Confirm"; the
// application title for any other type). The text's right end is trimmed and five blanks are
// appended; with an owner the box is centred on it. defaultResult names the button that Enter
// presses and the pointer goes to (mrNone: the first button); a question whose first answer
// gives something away or destroys something names its safe answer here.
int ShowMessageDlg(QWidget *owner, const AnsiString &text, int type, int buttons,
                   int defaultResult = mrNone);

// The question a dialog asks when it closes other than by its Ok with changes unsaved ("Save
// your changes?", Yes, No or Cancel, Yes the default). A close the program's end asks for (a
// logout) asks nothing: the answer is No, and the dialog ends as Cancel would leave it, nothing
// of it saved.
int AskSaveChangesOnClose(QWidget *owner, const AnsiString &question);

// The standard box for a text that names what cp1252 cannot hold (file names, the characters
// themselves); the record's text holds it in cp1252, its wideText as shown.
int ShowUnicodeMessageDlg(QWidget *owner, const QString &text, int type, int buttons,
                          int defaultResult = mrNone);

// A box with a caption of the caller's choice and the text as given ("DB Error", "ERROR",
// " FATAL ERROR ", "Assertion failed" boxes).
int ShowCaptionBox(QWidget *owner, const AnsiString &text, const AnsiString &caption, int type,
                   int buttons, int defaultResult = mrNone);

struct MessageBoxRecord
{
    AnsiString caption;
    AnsiString text;   // exactly as shown (after trimming and padding)
    QString wideText;  // the same as the box shows it, characters cp1252 cannot hold included
    int type = 0;
    int buttons = 0;
    int defaultResult = 0;   // the result of the default button
    bool defaultNamed = false;   // the caller named the default (one of the set's buttons)
    int result = 0;
};

namespace MessageBoxSeam {
void install();                 // from now on boxes are answered from the queue
void uninstall();
bool installed();
void queueAnswer(int result);   // answers for the next boxes, in order
// Called with each box as it is recorded (tests check every question's default through it).
void setCheck(void (*check)(const MessageBoxRecord &));
QList<MessageBoxRecord> shown();
MessageBoxRecord last();
void clear();                   // forgets records and queued answers
} // namespace MessageBoxSeam
