#pragma once

// Text leaves as it was typed: a message's 8-bit text is declared before it leaves the machine
// (encoded words in the header, a charset for the body) and its header lines are folded to the
// length servers accept. Text without 8-bit bytes and with short lines stays byte for byte.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

// For a message about to leave (program fields already removed): header fields with 8-bit
// bytes become encoded words, fields longer than a line may be are folded (a pasted "##" block
// counts as header), and an 8-bit body without a Content-Type gets MIME-Version, a text/plain
// charset and a transfer encoding (8bit; quoted-printable when a body line is too long).
void DeclareOutgoingText(StringList &lines);

// The name of the first header field (with its colon) that cannot be folded into lines of at
// most 998 characters, encoded as it would leave; empty when every field fits.
AnsiString UnfoldableHeaderField(const StringList &lines);
