#pragma once

// The template picker: choose a stored template by name, or the name to save one under.

#include "platform/text/ansistring.h"

class QWidget;

// Open mode: the picked template name as listed, or "" when cancelled or nothing was picked.
AnsiString ChooseTemplate(QWidget *owner);
// The same with the prompts "Select a template for your followup..." / "...for your reply...".
AnsiString ChooseFollowupTemplate(QWidget *owner);
AnsiString ChooseReplyTemplate(QWidget *owner);
// Save mode: the name typed or picked (never empty) when closed with Ok, else "".
AnsiString AskTemplateName(QWidget *owner, const AnsiString &currentName);
