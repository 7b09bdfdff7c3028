#pragma once

// Message work particular to nym servers: configuration messages built from a template and a
// handed-over text, the key ids of an outgoing nym message's "Pgp:" value, the tidying of a
// received nym message after its PGP layers came off, and the nym of a reply built from one.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <functional>

class QWidget;
class TMsgManager;

// Text handed over from outside (the sibling reader, the clipboard) must never attach a local
// file or change the route of a message the program builds from it: its "Attachment:",
// "Host:", "Chain:", "Fcc:" and "Proxy:" fields go, continuation lines included, and so does any
// continuation line of another field that reads like one of them. The whole header block
// counts, a pasted block ("##") included.
void DropHandedOverFields(StringList &lines);

// The template picker of configuration messages, replaceable by tests (defaults to
// ChooseTemplate).
std::function<AnsiString(QWidget *)> &NymChooseTemplateSeam();

// The configuration message for a text handed over by the sibling reader: the template
// "nymconfig" when there is one, else one the user picks, merged with the text.
bool NymConfigMessage(QWidget *owner, StringList &output, const AnsiString &text);

// Merges the named template's header with the message (consumed): the message's value of a
// field wins, fields only in the message follow the template's, then an empty line and the
// message's body. retry is left as it is.
bool MergeTemplateWithMessage(QWidget *owner, StringList &message, const AnsiString &templateName,
    bool &retry, StringList &output);

// Fills the slots of "sign=;" (the nym's own key) and "encrypt=;" (the server's config@ key) of
// a "Pgp:" value with the keys' full fingerprints ("0x" and 40 hex digits); true when the parsed value names both a signing key and
// recipients. A missing key leaves its slot empty; nothing falls back to another key. An address
// that names more than one usable key, or only revoked, expired or disabled ones, has no key:
// nymKeys and configKeys (when given) then list the keys that named it.
bool FillNymConfigPgp(QWidget *owner, const AnsiString &nymValue, AnsiString &pgpValue,
    AnsiString &configKeyId, AnsiString &nymKeyId, AnsiString &signKey, AnsiString &recipients,
    StringList *nymKeys = nullptr, StringList *configKeys = nullptr);

// The refusal when the keyring holds keys for address but not exactly one valid one; matched
// lists them (as GPGPublicKeyFingerprint gives them).
AnsiString NymKeyNotSingleText(const AnsiString &address, const StringList &matched);

// Moves the report lines ("***") of a decrypted nym message into status, drops the outer header
// under the first line, and judges the report against the nym text. gpgStatus holds gpg's status
// lines of the PGP step that opened the message; nullptr when no PGP step ran, and the message
// is then judged not signed.
void CleanNymReply(QWidget *owner, StringList &message, StringList &status,
    const AnsiString &nymText, const StringList *gpgStatus);

// Writes the nym of the replied message into a reply (its working list): the reply's "Nym:"
// field, the nym-server type record, and the cut of the quoted decryption frame. False when the
// user cancelled a question; retry is then set.
bool MergeNymTemplate(QWidget *owner, const TMsgManager &message, StringList &reply, bool &retry);
