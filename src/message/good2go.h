#pragma once

// Pre-send validation: before the compose window queues a message, a fixed series of checks
// decides whether it may go. Each check either passes, or stops the message with a box that
// says what is wrong, or offers the user a fix. The first stop ends the validation and the
// message stays in the editor. Checks may rewrite the lines they are given (the "Fcc:" line,
// the "Chain:" field), and those rewrites reach the queued message.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

class QWidget;
class TMsgManager;

// True when the message may be queued. expert: the mode from the setting `expertmode` (false is
// Whistle Blower mode). lines: the caller's copy of the editor's text, not owned; the caller
// goes on with the same list, rewritten as the checks left it.
bool Good2Go(QWidget *owner, bool expert, StringList &lines);

// The checks in the order Good2Go runs them. Each answers true when it STOPPED the message
// (after its box, or the user's own Cancel).
bool CheckNoBody(QWidget *owner, TMsgManager *msg);
bool CheckFccFolder(QWidget *owner, TMsgManager *msg, bool expert);
// Whistle Blower mode sends no nym requests: they need public-key signing and encryption.
bool CheckNymHeader(QWidget *owner, TMsgManager *msg, bool expert);
bool CheckPgpKeys(QWidget *owner, TMsgManager *msg);
bool CheckHeaderNames(QWidget *owner, TMsgManager *msg, bool expert);
bool CheckAddresses(QWidget *owner, TMsgManager *msg);
bool CheckHasChain(QWidget *owner, TMsgManager *msg, bool expert);
bool CheckNewsgroupsAndPost(QWidget *owner, TMsgManager *msg);
bool CheckPostLength(QWidget *owner, TMsgManager *msg);
// A message through the remailers (a "Chain:" field, empty or not) with Bcc: recipients: the
// exit delivers only to the recipients named openly, so they would get nothing. A nym message
// passes: its Bcc: travels sealed to the nym server with the rest of the inner message.
bool CheckRemailerBlindCopies(QWidget *owner, TMsgManager *msg);
// The rule that check applies, without its box: the send session holds back a message queued
// before the check came, rather than let its Bcc: recipients get nothing.
bool RemailersWouldDropBlindCopies(TMsgManager *msg);

// Splits a "Pgp:" value: blanks, CR, LF and TAB are dropped; of its first two ";" fields, one
// beginning "sign=" (any case) gives the signing key, one beginning "encrypt=" the encryption
// keys as comma text. encryptKeys is cleared first; signKey is left alone when there is no
// "sign=" part.
void ParsePgpSignEncrypt(const AnsiString &value, AnsiString &signKey, StringList &encryptKeys);
