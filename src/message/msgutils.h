#pragma once

// Small text routines the message units share (beyond the program's shared routines).

#include "platform/text/ansistring.h"

namespace msgutil {

// The file-name part of a path: the text after the last "/", "\" or ":".
AnsiString FileNamePart(const AnsiString &path);
// Every byte of s that occurs in chars removed (NUL bytes are kept).
AnsiString RemoveChars(const AnsiString &s, const char *chars);
// Processes pending events once, when an application exists.
void ProcessEvents();

} // namespace msgutil
