#pragma once

// Text leaves as it was typed: a message's 8-bit text is declared before it leaves the machine
// (encoded words in the header, a charset for the body) and its header lines are folded to the
// length servers accept. Text without 8-bit bytes and with short lines stays byte for byte.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

// For a message about to leave (program fields already removed): header fields with 8-bit
// bytes become encoded words, fields longer than a line may be are folded (a pasted "##" block
// counts as header), and an 8-bit body without a Content-Type gets MIME-Version, a text/plain
// charset and a transfer encoding (8bit; quoted-printable when a body line is too long, an
// ASCII one too).
void DeclareOutgoingText(StringList &lines);

// The transfer encoding that text lines from..to-1 need: "7bit" for ASCII lines within 998
// characters, "8bit" for 8-bit ones within 998 when eightBitAllowed, else "quoted-printable".
AnsiString TextTransferEncoding(const StringList &lines, int from, int to, bool eightBitAllowed);
// Replaces lines from..to-1 by their quoted-printable form; returns the index after them.
int EncodeQuotedPrintable(StringList &lines, int from, int to);

// For a server that did not offer 8BITMIME (RFC 6152): every part of a message about to leave
// that holds 8-bit bytes or over-long lines (the message's own body, the parts of a multipart
// one) becomes quoted-printable and says so.
void MakeSevenBit(StringList &lines);

// The name of the first header field (with its colon) that cannot be folded into lines of at
// most 998 characters, encoded as it would leave; empty when every field fits.
AnsiString UnfoldableHeaderField(const StringList &lines);

// For a message through the remailers: the name of the first header field (with its colon)
// that an exit remailer would deliver as a line of more than 998 characters, since exits join
// the folded lines of every field, in the header and in a pasted "##" block alike; its length
// goes to length. Empty when every field that leaves as a header fits. toAsDestinations: the
// To: fields travel as the packet's destinations (nothing pasted, or a hybrid exit) and leave
// the exit as one line of their 80-character entries joined by ",".
AnsiString OverlongAtExitField(const StringList &lines, int *length, bool toAsDestinations = false);
