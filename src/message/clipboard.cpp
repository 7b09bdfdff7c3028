/*
 * Turns a received message into the text of a new one: a stored template supplies the header
 * fields and the closing text, the received lines supply the quote, and the result lands in
 * output. A follow-up runs through followup, BuildFollowupFromTemplate and assembleFollowup, with
 * one FollowupVariant per kind of template. A reply runs through ReplyFromClipboard, which has PGP
 * layers removed before BuildReplyFromTemplate assembles it. Both paths take the template apart
 * field by field until just its body is left, so the fields must be popped before the closing text
 * is appended. Dialogs and decryption are reached through replaceable program-wide hooks.
 */
#include "message/clipboard.h"

#include "message/msgmans.h"
#include "message/nymstuff.h"
#include "pgp/gpg2.h"
#include "pgp/pgpdlgs.h"
#include "platform/ui/messagebox.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "ui/follow2postdlgs.h"
#include "shell/settings.h"
#include "ui/templatedlgs.h"

#include <QClipboard>
#include <QGuiApplication>

// The extern declaration in the header gives this constant external linkage; without it, a const
// pointer at namespace scope would be visible in this file alone.
const char *const EmptyTemplateText
    = "Problem! The template you selected is empty! There aren't   \n"
      "any lines of text at all! You'll need to fix that.   ";

namespace {

const char kNotAnArticle[] = "The clipboard doesn't appear to contain a USENET article!    \n\n"
                             "Chances are you didn't include the article headers when   \n"
                             "you copied it. Please give it another try.";
const char kNotAMessage[] = "The clipboard doesn't appear to contain an email message!    \n\n"
                            "Chances are you didn't include the message headers   \n"
                            "when you copied it. Please give it another try.";
const char kNymMessage[] = "The clipboard has an incoming NYM message. Use Clipboard/Reply   ";

TReplyDialogs defaultDialogs()
{
    TReplyDialogs d;
    d.ChooseReplyTemplate = [](QWidget *owner) { return ChooseReplyTemplate(owner); };
    d.ChooseFollowupTemplate = [](QWidget *owner) { return ChooseFollowupTemplate(owner); };
    d.AskFollowupToPoster = [](QWidget *owner, bool &reply, bool &follow) {
        return AskFollowupToPoster(owner, reply, follow);
    };
    return d;
}

// The named template, or false (after the empty-template box) when it has no lines. A
// header-only template gets the empty line that ends its header.
bool readTemplate(QWidget *owner, const AnsiString &name, StringList &tmpl)
{
    tmpl.Clear();
    // With a null store the list stays empty, so the user gets the empty-template box in that case
    // too.
    if (VNDB)
        ReadTemplate(VNDB, name, tmpl);
    if (tmpl.Count() == 0) {
        ShowMessageDlg(owner, EmptyTemplateText, mtInformation, mbOK);
        return false;
    }
    if (HasNoBlankLine(tmpl))
        tmpl.Add("");
    return true;
}

// Appends a field (possibly several lines joined by CR LF) to the working list.
void appendField(StringList &work, const AnsiString &field)
{
    // The join relies on Text() ending its last line with a break; otherwise field would run into
    // the line before it.
    work.SetText(work.Text() + field);
}

void trimTrailingBlank(StringList &lines)
{
    while (lines.Count() > 0 && Trim(lines[lines.Count() - 1]).isEmpty())
        lines.Delete(lines.Count() - 1);
}

// The lines from the end-of-header line (the blank line itself) to the end, each behind prefix.
void appendQuote(StringList &work, const StringList &message, const AnsiString &prefix)
{
    // The blank separator is quoted as well, so with the prefix "> " the quote of "Hello" begins
    // with a line holding just "> ", then "> Hello".
    for (int i = MsgEndOfHeader(message); i < message.Count(); ++i)
        work.Add(prefix + message[i]);
}

// The template's closing text: what is left after its header fields, without its first line
// (the blank line that ended the header).
void appendClosing(StringList &work, StringList &rest)
{
    // Starting at 1 needs a blank line at index 0, which readTemplate ensures for header-only
    // templates. What is left as "", "Bye" adds "Bye"; an empty list adds nothing.
    for (int i = 1; i < rest.Count(); ++i)
        work.Add(rest[i]);
}

// What differs between the two kinds of follow-up: template fields whose value is replaced from
// the article whatever they hold, fields appended when the template brought none, and the spelling
// used to look up Followup-To:.
struct FollowupVariant {
    const char *const *replaced;
    int replacedCount;
    const char *const *appended;
    int appendedCount;
    const char *followupTo;
};

const char *const kFollowupReplaced[] = { "References:", "Newsgroups:" };
const char *const kFollowupAppended[] = { "References:", "Newsgroups:", "Subject:" };
const char *const kPostReplaced[] = { "References:", "Post:" };
// Post: is not appended here, because BuildFollowupFromTemplate picks this variant only for a
// template that already has the field.
const char *const kPostAppended[] = { "References: ", "Subject:" };

const FollowupVariant kFollowup { kFollowupReplaced, 2, kFollowupAppended, 3, "Followup-To:" };
const FollowupVariant kPost { kPostReplaced, 2, kPostAppended, 2, "Followup-To: " };

bool assembleFollowup(const FollowupVariant &v, StringList &article, StringList &tmpl,
    StringList &output, bool replyToAuthor)
{
    const AnsiString prefix = ReadQuoteMarks();
    TMsgManager art(&article);

    // Followup-To: poster is answered already; any other Followup-To: names the groups.
    if (AnsiLowerCase(Trim(art.GetHeader(v.followupTo))) == "poster")
        art.DeleteHeader(v.followupTo);
    if (art.FindHeader(v.followupTo) >= 0) {
        const AnsiString groups = art.GetHeader(v.followupTo);
        // The index of the deleted field lets the new Newsgroups: line take its exact place; a
        // negative index means there was none to replace.
        const int at = art.DeleteHeader("Newsgroups:");
        if (at >= 0)
            article.Insert(at, "Newsgroups: " + groups);
        else
            art.AddHeader("Newsgroups: " + groups);
        // An inserted value can hold line breaks inside one entry; going through the text again
        // gives each line an entry of its own.
        article.SetText(article.Text());
    }

    StringList work;
    TMsgManager tm(&tmpl);
    // Each pop removes the field from tmpl, so after the loop tmpl begins with the blank line that
    // appendClosing skips.
    for (AnsiString field = tm.PopFirstField(); !field.isEmpty(); field = tm.PopFirstField()) {
        bool replaced = false;
        for (int i = 0; i < v.replacedCount && !replaced; ++i) {
            if (field.startsWith(v.replaced[i])) {
                field = art.ReplyHeader(v.replaced[i]);
                replaced = true;
            }
        }
        // "Subject:" alone has 8 characters, so a trimmed length below 10 means no real value:
        // "Subject: " trims to 8 and is filled in, while "Subject: x" has 10 and is kept.
        if (!replaced && field.startsWith("Subject:") && Trim(field).size() < 10)
            field = art.ReplyHeader("Subject:");
        appendField(work, field);
    }
    // This must run before the blank line and the quote are added: work holds just header fields
    // so far, so a name in quoted text can't pass for a field.
    for (int i = 0; i < v.appendedCount; ++i)
        if (!work.Text().contains(v.appended[i]))
            appendField(work, art.ReplyHeader(v.appended[i]));
    work.Add("");

    work.Add("In article " + art.GetHeader("Message-ID:"));
    work.Add(art.GetHeader("From:") + " wrote:");
    // Without this, blank lines at the end of the article would become quoted lines holding
    // nothing but the prefix.
    trimTrailingBlank(article);
    appendQuote(work, article, prefix);

    trimTrailingBlank(tmpl);
    appendClosing(work, tmpl);

    if (replyToAuthor) {
        TMsgManager out(&work);
        AnsiString recipients = art.GetHeader("From:");
        const int at = out.FindHeader("To:");
        if (at >= 0) {
            // The author comes first and the template's own recipients follow on a folded line,
            // whose leading space marks it as a continuation. The SetText below splits the two
            // into separate entries.
            recipients += ",\r\n " + out.GetHeader("To:");
            out.DeleteHeader("To:");
            work.Insert(at, "To: " + recipients);
        } else {
            out.AddHeader("To: " + recipients);
        }
        work.SetText(work.Text());
    }
    output.Assign(work);
    return true;
}

bool followup(QWidget *owner, StringList &output, const AnsiString &templateName,
    const AnsiString &text, const AnsiString *replySource)
{
    StringList article;
    article.SetText(text);
    DropHandedOverFields(article);
    TMsgManager art(&article);
    // A nym message may still be sealed, and only the reply path decrypts, so the user is sent
    // there.
    if (!art.GetHeader("Nym:").isEmpty()) {
        ShowMessageDlg(owner, kNymMessage, mtInformation, mbOK);
        return false;
    }
    art.DeleteHeader("Xref: ");

    bool replyToAuthor = false;
    if (AnsiLowerCase(Trim(art.GetHeader("Followup-To:"))) == "poster") {
        // Mail reply without a follow-up is the choice the dialog starts from; it changes these
        // two in place and answers false to give up.
        bool reply = true;
        bool follow = false;
        if (!ReplyDialogs().AskFollowupToPoster(owner, reply, follow))
            return false;
        // The empty template name makes the reply ask for its own template. A null replySource
        // makes it read the clipboard; otherwise it works on the text given here.
        if (reply && !follow)
            return ReplyFromClipboard(owner, output, AnsiString(), replySource);
        // When both were chosen, the follow-up is built and the author is added to its To: field.
        replyToAuthor = reply;
    }
    // A Followup-To: that names groups is enough by itself, since assembleFollowup makes the
    // Newsgroups: field from it.
    if (art.FindHeader("Newsgroups:") < 0 && art.FindHeader("Followup-To:") < 0) {
        ShowMessageDlg(owner, kNotAnArticle, mtInformation, mbOK);
        return false;
    }
    AnsiString name = templateName;
    if (name.isEmpty()) {
        name = ReplyDialogs().ChooseFollowupTemplate(owner);
        if (name.isEmpty())
            return false;
    }
    return BuildFollowupFromTemplate(owner, article, name, output, replyToAuthor);
}

} // namespace

TReplyDialogs &ReplyDialogs()
{
    // Built at the first call and shared from then on, so a dialog replaced through the returned
    // reference stays replaced until ResetReplyDialogs.
    static TReplyDialogs dialogs = defaultDialogs();
    return dialogs;
}

void ResetReplyDialogs()
{
    ReplyDialogs() = defaultDialogs();
}

bool RefuseDecryptNymMessage(QWidget *owner, StringList &)
{
    ShowMessageDlg(
        owner, "Sorry, I can't remove the PGP layers of this message here.", mtInformation, mbOK);
    return false;
}

bool RefuseDecryptVerifyMessage(QWidget *owner, StringList &, bool)
{
    ShowMessageDlg(
        owner, "Sorry, I can't decrypt or verify this message here.", mtInformation, mbOK);
    return false;
}

// ReplyFromClipboard calls through these without a null test, so they must point to a function.
// ResetReplyDialogs doesn't restore them.
PGPDecryptNymMessageFn ReplyDecryptNymMessage = PGPDecryptNymMessage;
PGPDecryptVerifyMessageFn ReplyDecryptVerifyMessage = PGPDecryptVerifyMessage;

AnsiString ClipboardText()
{
    QClipboard *clip = QGuiApplication::clipboard();
    // Without a clipboard the text is empty, and callers then end at their "doesn't appear to
    // contain" box.
    return clip ? FromQString(clip->text()) : AnsiString();
}

bool HasNoBlankLine(const StringList &lines)
{
    // A line of spaces counts as blank; an empty list has no blank line and gives true.
    for (const AnsiString &l : lines)
        if (Trim(l).isEmpty())
            return false;
    return true;
}

bool FollowupFromClipboard(QWidget *owner, StringList &output, const AnsiString &templateName)
{
    // Asked for a mail reply instead, the reply reads the clipboard again.
    return followup(owner, output, templateName, ClipboardText(), nullptr);
}

bool FollowupFromText(
    QWidget *owner, StringList &output, const AnsiString &templateName, const AnsiString &text)
{
    return followup(owner, output, templateName, text, &text);
}

bool BuildFollowupFromTemplate(QWidget *owner, StringList &article, const AnsiString &templateName,
    StringList &output, bool replyToAuthor)
{
    output.Clear();
    StringList tmpl;
    if (!readTemplate(owner, templateName, tmpl))
        return false;
    TMsgManager tm(&tmpl);
    if (tm.FindHeader("Post: ") >= 0)
        return BuildPostFollowup(owner, article, tmpl, output, replyToAuthor);
    return assembleFollowup(kFollowup, article, tmpl, output, replyToAuthor);
}

bool BuildPostFollowup(QWidget *, StringList &article, StringList &templateLines,
    StringList &output, bool replyToAuthor)
{
    output.Clear();
    // The template is not checked here: the caller must pass one that has lines and a blank line
    // after its header, as readTemplate leaves it.
    return assembleFollowup(kPost, article, templateLines, output, replyToAuthor);
}

bool ReplyFromClipboard(
    QWidget *owner, StringList &output, const AnsiString &templateName, const AnsiString *text)
{
    StringList message;
    StringList status;
    message.SetText(text ? *text : ClipboardText());
    DropHandedOverFields(message);
    // Read before decryption, which can rewrite the lines; CleanNymReply needs the value, and it
    // goes back on top afterwards so that BuildReplyFromTemplate sees a nym message.
    const AnsiString nymText = TMsgManager(&message).GetHeader("Nym:");

    {
        TMsgManager msg(&message);
        if (msg.FindHeader("Reply-To: ") < 0 && msg.FindHeader("From: ") < 0) {
            ShowMessageDlg(owner, kNotAMessage, mtInformation, mbOK);
            return false;
        }
    }
    if (!nymText.isEmpty()) {
        // Each step may uncover another PGP layer or remove the last one, so the message is tested
        // anew before every decryption. A failed step ends the reply.
        if (GPGIsPGPMessage(message) && !ReplyDecryptNymMessage(owner, message))
            return false;
        if (GPGIsPGPMessage(message) && !ReplyDecryptVerifyMessage(owner, message, true))
            return false;
        CleanNymReply(owner, message, status, nymText);
    }
    if (GPGIsPGPMessage(message) && !ReplyDecryptVerifyMessage(owner, message, false))
        return false;
    if (!nymText.isEmpty())
        message.Insert(0, "Nym: " + nymText);
    // What decryption brought up into the header is outside text too.
    message.SetText(message.Text());
    DropHandedOverFields(message);

    AnsiString name = templateName;
    // Stays true when the template is empty, so the user can pick another one, even if the caller
    // had named the first. MergeNymTemplate can change it to end the loop, and so does an empty
    // answer from the picker.
    bool retry = true;
    do {
        if (name.isEmpty()) {
            name = ReplyDialogs().ChooseReplyTemplate(owner);
            if (name.isEmpty())
                return false;
        }
        if (BuildReplyFromTemplate(owner, message, name, retry, output))
            return true;
        name.clear();
    } while (retry);
    return false;
}

bool BuildReplyFromTemplate(QWidget *owner, StringList &message, const AnsiString &templateName,
    bool &retry, StringList &output)
{
    output.Clear();
    const AnsiString prefix = ReadQuoteMarks();
    StringList tmpl;
    if (!readTemplate(owner, templateName, tmpl))
        return false;

    TMsgManager msg(&message);
    const bool hasNym = !msg.GetHeader("Nym:").isEmpty();
    TMsgManager tm(&tmpl);
    // Quoting is on unless the template says "no", in capitals or small letters. The field is an
    // instruction to this function and is deleted so that it doesn't end up in the reply.
    const bool quote = AnsiLowerCase(tm.GetHeader("Quote-Original: ")) != "no";
    tm.DeleteHeader("Quote-Original: ");

    StringList work;
    for (AnsiString field = tm.PopFirstField(); !field.isEmpty(); field = tm.PopFirstField()) {
        // Unlike in a follow-up, a value in the template wins. The limits allow for the name and
        // one space: "To: " has 4 characters and is filled in, "To: a" has 5 and is kept.
        if (field.startsWith("References:") && field.size() < 13)
            field = msg.ReplyHeader("References:");
        else if (field.startsWith("To:") && field.size() < 5)
            field = msg.ReplyHeader("To:");
        else if (field.startsWith("Subject:") && Trim(field).size() < 10)
            field = msg.ReplyHeader("Subject:");
        appendField(work, field);
    }
    if (!work.Text().contains("To: "))
        appendField(work, msg.ReplyHeader("To:"));
    if (!work.Text().contains("Subject: ") && !msg.GetHeader("Subject: ").isEmpty())
        appendField(work, msg.ReplyHeader("Subject:"));
    work.Add("");

    if (quote)
        work.Add("On " + msg.GetHeader("Date: ") + ", you wrote:");
    trimTrailingBlank(message);
    if (quote)
        appendQuote(work, message, prefix);
    work.Add("");

    // Only truly empty lines go; a last line made of spaces stays, unlike in a follow-up.
    while (tmpl.Count() > 0 && tmpl[tmpl.Count() - 1].isEmpty())
        tmpl.Delete(tmpl.Count() - 1);
    appendClosing(work, tmpl);

    // Comes last because it works on the finished reply. On failure output stays cleared, and
    // retry tells ReplyFromClipboard whether to ask again.
    if (hasNym && !MergeNymTemplate(owner, msg, work, retry))
        return false;
    output.Assign(work);
    return true;
}
