#pragma once

// The known-header list: the header names a message may use (a spell check on headers before
// sending), kept in the database settings group `hdrs`, and the dialog that edits it.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

class QWidget;

// The built-in list, used whenever the stored group is empty (21 names, each with its colon).
extern const char *const BUILTIN_KNOWN_HEADERS;

// Fills names with the known header names (one name with its colon per entry) from the database
// group `hdrs`; the built-in list when that leaves the list empty. Look-ups in a plain list
// ignore letter case.
void LoadKnownHeaders(StringList &names);

// Shows the known-header dialog; true when it wrote the list to the database.
bool ShowKnownHeaders(QWidget *owner);
