#pragma once

// The draft picker: choose a stored draft by name, or the name to save one under.

#include "platform/text/ansistring.h"

class QWidget;

// Open mode: the picked draft name with blanks at both ends removed, or "" when cancelled.
AnsiString ChooseDraft(QWidget *owner);
// Save mode: the name typed or picked (never empty) when closed with Ok, else "".
AnsiString AskDraftName(QWidget *owner, const AnsiString &currentName);
