#pragma once

// The preview window: shows an outgoing message as it stands between two steps of the send path
// and lets the user continue (Ok) or cancel the send.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

class QWidget;

// Shows the lines (only read) in a modal window captioned " Preview -- " + title, scrolled to the
// top. 1 when the user chose Ok (continue), 2 for any other close (cancel the send).
int ShowPreview(QWidget *owner, const AnsiString &title, const StringList &lines);
