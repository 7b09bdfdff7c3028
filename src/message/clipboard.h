#pragma once

// Replies and follow-ups: a received message (the clipboard text, or a text handed over by the
// sibling reader) turned into a new message from a stored template, with the fields that depend
// on the received message filled in and its body quoted.

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <functional>

class QWidget;

// The dialogs these functions ask, replaceable by tests. They default to the program's
// template pickers and the "Followup-To: poster" question.
struct TReplyDialogs {
    std::function<AnsiString(QWidget *)> ChooseReplyTemplate;
    std::function<AnsiString(QWidget *)> ChooseFollowupTemplate;
    std::function<bool(QWidget *, bool &, bool &)> AskFollowupToPoster;
};
TReplyDialogs &ReplyDialogs();
void ResetReplyDialogs();

// The PGP steps of a reply: the PGP layer's decryption (PGPDecryptNymMessage,
// PGPDecryptVerifyMessage); tests put their own in. The refusals decline with a box.
// gpgStatus receives gpg's status lines of the run that checked the opened text's signature.
using PGPDecryptNymMessageFn = bool (*)(QWidget *owner, StringList &lines, StringList *gpgStatus);
using PGPDecryptVerifyMessageFn
    = bool (*)(QWidget *owner, StringList &lines, bool nym, StringList *gpgStatus);
extern PGPDecryptNymMessageFn ReplyDecryptNymMessage;
extern PGPDecryptVerifyMessageFn ReplyDecryptVerifyMessage;
bool RefuseDecryptNymMessage(QWidget *owner, StringList &lines, StringList *gpgStatus);
bool RefuseDecryptVerifyMessage(
    QWidget *owner, StringList &lines, bool nym, StringList *gpgStatus);

// The clipboard's text as 8-bit text.
AnsiString ClipboardText();

// A follow-up to the article on the clipboard; templateName empty: the user picks one.
bool FollowupFromClipboard(QWidget *owner, StringList &output, const AnsiString &templateName);
// The same for a given article text (a reply asked for by the poster question uses the same
// text).
bool FollowupFromText(
    QWidget *owner, StringList &output, const AnsiString &templateName, const AnsiString &text);

// A reply to text, or to the clipboard's text when text is null.
bool ReplyFromClipboard(
    QWidget *owner, StringList &output, const AnsiString &templateName, const AnsiString *text);

// Assemble a follow-up (article lines changed in place) or a reply from a named template.
bool BuildFollowupFromTemplate(QWidget *owner, StringList &article, const AnsiString &templateName,
    StringList &output, bool replyToAuthor);
bool BuildPostFollowup(QWidget *owner, StringList &article, StringList &templateLines,
    StringList &output, bool replyToAuthor);
bool BuildReplyFromTemplate(QWidget *owner, StringList &message, const AnsiString &templateName,
    bool &retry, StringList &output);

bool HasNoBlankLine(const StringList &lines);

// The message boxes' texts.
extern const char *const EmptyTemplateText;
