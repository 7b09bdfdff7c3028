#pragma once

// Services of the options dialog used by other parts of the program.

#include "platform/text/ansistring.h"

// The url up to and including its last "/", looked for from the end down to the second
// character; a url without such a "/" gives an empty text.
AnsiString UrlDirectory(const AnsiString &url);
