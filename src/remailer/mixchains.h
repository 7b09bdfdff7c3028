#pragma once

// The "Chain:" pseudo-header: its syntax and names are checked against the remailer keyring
// before a message is queued, random groups in the first and last position are resolved to one
// remailer each, and the header is rewritten in the one normalised form the packet maker reads:
//   Chain: item,item,...[; copies=N;]

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

class QWidget;

// True when the message has no "Chain:" field (exact start-of-line match), or an empty one, or
// when the field is valid; the whole field (continuation lines included) may then have been
// replaced by its normalised line. False after a fault, which has been explained in a box owned
// by owner, or when the user chose to change a middleman exit; the message is then unchanged.
bool CheckChainHeader(QWidget *owner, StringList &lines);

// The box's text when no remailer key can be used: they expired (expired), or are missing.
AnsiString RemailerKeysGoneText(bool expired);

// True when a "," occurs while a "(" is open, scanning from the left.
bool HasCommaInParens(const AnsiString &text);

// The names of a random group "(a.b.c)": the text between the parentheses split at ".", read
// from the left up to the first empty name.
StringList RandomGroupNames(const AnsiString &item);
