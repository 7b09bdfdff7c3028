#pragma once

// What the PGP units take from the rest of the program beyond the shell's directories and
// settings: a settable gpg program, the secure eraser, the owner's status line, the
// message-processing wait (tests may skip it) and the time limit of one gpg run.

#include "platform/text/ansistring.h"

#include <functional>

class QWidget;

// The gpg program; empty means gpg in GPGProgramDir(), else "gpg" on PATH, else /usr/bin/gpg.
void GPGSetProgramPath(const AnsiString &path);
AnsiString GPGProgramPathOverride();

// Secure, synchronous erasure of a file: the program's EraseFile (the `eraser` settings, its own
// failure report). Tests may put in their own to see which files are erased.
using GPGEraseFunction = std::function<bool(const AnsiString &path)>;
void GPGSetEraseFile(GPGEraseFunction erase);
bool GPGEraseFile(const AnsiString &path);

// A progress text for the owner's status line (WM_STATUSTEXT, sent).
void GPGSendStatusText(QWidget *owner, const AnsiString &text);

// Waits while processing window messages (Delay). Tests may replace it to skip the pauses.
void GPGSetDelayFunction(std::function<void(int ms)> delay);
void GPGDelay(int ms);

// Longest a single gpg run may take before it is killed (milliseconds).
void GPGSetTimeLimit(int ms);
int GPGTimeLimit();

// The active form (owner of boxes when the caller names none).
QWidget *GPGActiveForm();
