#pragma once

// Small text and file routines the message units share. They follow the program's shared
// routines of the same names and can be folded into them once those exist.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

namespace msgutil {

// Field index (from 0) of text split at sep; def when that field is empty or missing.
AnsiString GetField(int index, const AnsiString &text, char sep, const AnsiString &def);
// The file-name part of a path: the text after the last "/", "\" or ":".
AnsiString FileNamePart(const AnsiString &path);
// The first character dropped when it is a double quote, then the last one likewise.
AnsiString StripOuterQuotes(const AnsiString &text);
// Every byte of s that occurs in chars removed (NUL bytes are kept).
AnsiString RemoveChars(const AnsiString &s, const char *chars);
// Lines that are empty after trimming, removed from the start, then from the end.
void TrimEmptyLines(StringList &lines);
void TrimTrailingEmptyLines(StringList &lines);
// Waits ms milliseconds while the application keeps processing its events (at least one
// round); returns early when the application is closing down.
void Delay(int ms);
// Processes pending events once, when an application exists.
void ProcessEvents();

} // namespace msgutil
