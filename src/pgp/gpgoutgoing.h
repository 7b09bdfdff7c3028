#pragma once

// The outgoing PGP step: each "PgpBtn:" and "Pgp:" header of a message is carried out in turn
// (clear-signing, encryption to keys, both in one run, or conventional encryption), rewriting
// the message lines in place.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <functional>

class QWidget;

// A "Pgp:" (or "PgpBtn:") value as a request: the four outputs are reset first.
void GPGParsePgpHeader(const AnsiString &value, bool &encrypt, bool &sign, AnsiString &recipients,
    AnsiString &signKey);

// True when every PGP header of the message was carried out; false when the user cancelled or
// something failed (the cause has been shown). The owner receives the status texts and owns the
// boxes and dialogs.
bool GPGProcessOutgoingMessage(QWidget *owner, StringList &lines);

// The refusal of a nym message whose own key is missing: it is never signed with another key.
void GPGNymKeyMissing(QWidget *owner, const AnsiString &address);

// Tests: the preview in place of the preview window while set.
namespace GPGOutgoingSeam {
using PreviewHook
    = std::function<int(QWidget *owner, const AnsiString &title, const StringList &lines)>;
void SetPreview(PreviewHook hook);
} // namespace GPGOutgoingSeam
