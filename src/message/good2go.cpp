#include "good2go.h"

#include "msgmans.h"
#include "msgutils.h"

#include "pgp/gpg.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "remailer/klendlgs.h"
#include "remailer/mixchains.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "ui/eheadersdlgs.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

namespace {

// The prefix of the address boxes.
const char kAddressPrefix[] = "Your message requires valid Host, From and To addresses. \n";

bool inform(QWidget *owner, const AnsiString &text, int type = mtInformation)
{
    ShowMessageDlg(owner, text, type, mbOK);
    return true;
}

// An anonymity decision: the field must start its line and carry a value, so a continuation
// line or an empty field never counts as the header.
bool hasFieldWithValue(TMsgManager *msg, const AnsiString &name)
{
    return msg->FindHeader(name) >= 0 && !msg->GetHeader(name).isEmpty();
}

// A "Host:" that names a directory to deliver into: only an absolute path of an existing one,
// so a relative name never depends on the program's current directory.
bool isDeliveryDirectory(const AnsiString &host)
{
    if (host.isEmpty())
        return false;
    const QFileInfo info(ToPath(host));
    return info.isAbsolute() && info.isDir();
}

bool isSmtpHostProfile(const AnsiString &host)
{
    return VNDB && SmtpHostExists(VNDB, host);
}

} // namespace

void ParsePgpSignEncrypt(const AnsiString &value, AnsiString &signKey, StringList &encryptKeys)
{
    encryptKeys.Clear();
    const AnsiString v = msgutil::RemoveChars(value, " \r\n\t");
    for (int i = 0; i < 2; ++i) {
        const AnsiString field = GetField(i, v, ';', AnsiString());
        if (field.isEmpty())
            continue;
        const AnsiString lower = AnsiLowerCase(field);
        if (lower.startsWith("sign="))
            signKey = GetField(1, field, '=', AnsiString());
        else if (lower.startsWith("encrypt="))
            encryptKeys.SetCommaText(GetField(1, field, '=', AnsiString()));
    }
}

// ---------------------------------------------------------------- the checks

bool CheckNoBody(QWidget *owner, TMsgManager *msg)
{
    TMsgBody *body = msg->Body();
    for (int i = 0; i < body->Count(); ++i)
        if (!Trim(body->Line(i)).isEmpty())
            return false;
    return inform(owner,
        "Problem! Your message has no body text! Is it possible you \n"
        "didn't skip a line between the headers and body of the message? \n"
        "Please have a look.");
}

bool CheckFccFolder(QWidget *owner, TMsgManager *msg, bool expert)
{
    if (expert)
        return false;
    const AnsiString folder = msg->GetHeader("Fcc:");
    if (folder.isEmpty() || AnsiLowerCase(folder) == "outbox")
        return false;
    if (ShowMessageDlg(owner,
            "Sorry to say, the only Fcc folder available in novice mode   \n"
            "is the outbox. I can fix that for you right now, or cancel   \n"
            "the send.",
            mtInformation, mbOKCancel, mrOk)
        != mrOk)
        return true;
    const int at = msg->DeleteHeader("Fcc:");
    // The body check ran first, so the separator and the body still follow the field.
    if (at >= 0)
        msg->InsertLine(at, "Fcc: outbox");
    Delay(200);
    return false;
}

bool CheckNymHeader(QWidget *owner, TMsgManager *msg, bool expert)
{
    if (expert || !hasFieldWithValue(msg, "Nym:"))
        return false;
    return inform(owner,
        "Sorry to say, nym messages can't be sent in novice mode. They need   \n"
        "PGP signing and encryption, which novice mode doesn't do. Please   \n"
        "remove the Nym: header, or switch to Expert mode.");
}

bool CheckPgpKeys(QWidget *owner, TMsgManager *msg)
{
    const AnsiString value = msgutil::RemoveChars(msg->GetHeader("Pgp:"), "\r\n ");
    if (value.isEmpty())
        return false;
    TGPG gpg(owner);
    // An incomplete PGP setup has been explained by CheckSetup; the keys are not examined then.
    if (!gpg.CheckSetup())
        return false;

    AnsiString signKey;
    StringList encryptKeys;
    ParsePgpSignEncrypt(value, signKey, encryptKeys);

    if (!signKey.isEmpty()) {
        StringList listing;
        gpg.ListSecretKeysForIds(listing, signKey);
        if (gpg.ErrorLines.Text().contains("gpg: error reading key")
            || !listing.Text().contains("sec:"))
            return inform(
                owner, "The signing key, " + signKey + ", in your Pgp header doesn't exist!   ");
    }

    if (encryptKeys.Count() > 0) {
        StringList listing;
        gpg.ListPublicKeysFor(listing, encryptKeys);
        // gpg prints key ids in capitals; a key id the user wrote in small letters names the
        // same key, so the ids are compared without regard to case. A short id matches the end
        // of a long one.
        const AnsiString text = AnsiUpperCase(listing.Text());
        StringList missing;
        for (AnsiString key : encryptKeys) {
            if (AnsiLowerCase(key.left(2)) == "0x")
                key = key.mid(2);
            if (!text.contains(AnsiUpperCase(key) + ":"))
                missing.Add("0x" + key);
        }
        if (missing.Count() > 0) {
            const bool one = missing.Count() == 1;
            AnsiString list;
            for (const AnsiString &k : missing)
                list += k + "\n";
            return inform(owner,
                AnsiString("The following encryption ") + (one ? "key" : "keys")
                    + " in your Pgp header " + (one ? "doesn't" : "don't") + " exist!   \n" + list);
        }
    }
    return false;
}

bool CheckHeaderNames(QWidget *owner, TMsgManager *msg, bool expert)
{
    StringList known;
    LoadKnownHeaders(known);
    TMsgHeader *header = msg->Header();
    const int eoh = msg->EOH();
    for (int i = 0; i < eoh; ++i) {
        const AnsiString line = header->Line(i);
        if (line == "##" || line.isEmpty() || line[0] == ' ' || line[0] == '\t')
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            return inform(owner,
                "Problem! I have a non-header among your message headers. \nThe line is: " + line);
        const AnsiString name = line.left(colon + 1);
        if (known.IndexOf(name) >= 0 || AnsiLowerCase(name) == "final-format:")
            continue;
        return inform(owner,
            "Problem! I've encountered a header I don't recognize:   \n" + name
                + (expert ? "\n\nIf it isn't mispelled but instead a valid header that I'm   \n"
                            "not programmed to understand, you can add it via \n"
                            "'Email headers' on the Tools menu."
                          : "\n\nMaybe it's a typo or some such. Please take a look   \n"
                            "and remove it if necessary."));
    }
    return false;
}

bool CheckAddresses(QWidget *owner, TMsgManager *msg)
{
    const AnsiString p = kAddressPrefix;
    if (!msg->HasHeader("Host:"))
        return inform(owner, "Your message doesn't have a 'Host:' header!   ");
    if (Trim(msg->GetHeader("Host:")).isEmpty())
        return inform(owner, "Your message has an empty 'Host:' header!   ");
    const AnsiString host = msg->GetHost();
    if (!TMsgManager::IsValidHost(host) && !isSmtpHostProfile(host) && !isDeliveryDirectory(host))
        return inform(owner, p + " Your Host server isn't valid.   ", mtError);
    if (!TMsgManager::IsValidAddress(msg->GetFrom()))
        return inform(owner, p + " Your From address isn't valid.   ", mtError);

    const bool hasTo = msg->HasHeader("To:");
    const bool hasPost = msg->HasHeader("Post:");
    if (!hasTo && !hasPost)
        return inform(owner, p + "Your message doesn't have a To: header.   ");
    // Recipients may stand on several To: lines: the header is empty only when all of them are.
    StringList toValues;
    msg->GetFieldValues("To:", toValues);
    const bool toEmpty = std::all_of(toValues.begin(), toValues.end(),
        [](const AnsiString &v) { return Trim(v).isEmpty(); });
    if (hasTo && toEmpty)
        return inform(owner, p + "Your message's To: header is empty.   ");
    // An entry that is no e-mail address is named, wherever it stands: a mail server would take
    // it for a user of its own machine, or drop it without a word.
    StringList bad;
    if (msg->GetBadRecipientEntries(bad) > 0)
        return inform(owner, p + " '" + bad[0] + "' isn't an e-mail address. ", mtError);
    StringList recipients;
    if (hasTo)
        msg->GetRecipients(recipients);
    if (recipients.Count() == 0 && !hasPost)
        return inform(owner, p + "Your message doesn't have any recipients! ");
    for (const AnsiString &address : recipients)
        if (!TMsgManager::IsValidAddress(address))
            return inform(
                owner, p + " Your recipient address '" + address + "' isn't valid. ", mtError);
    return false;
}

bool CheckHasChain(QWidget *owner, TMsgManager *msg, bool expert)
{
    // An empty Chain: is the random chain, for every check and for the packets alike. Not for a
    // nym message: its chain goes on the outer message only when it names one, so an empty one
    // would let it leave for the nymserver without the remailers.
    if (msg->FindHeader("Chain:") >= 0) {
        if (!hasFieldWithValue(msg, "Nym:") || hasFieldWithValue(msg, "Chain:"))
            return false;
        return inform(owner,
            "Problem! Your nym message has an empty 'Chain:' header. A nym message   \n"
            "takes its chain only from a 'Chain:' header that names one, so this one   \n"
            "would go to the nymserver without the remailers, and the nymserver would   \n"
            "see where it came from.\n\n"
            "Please give the chain, for example:  Chain: *,*,*",
            mtError);
    }
    if (!expert)
        return inform(owner,
            "Your message doesn't have a 'Chain' header. You'll have to add one.  \n"
            "If you are uncertain about what's required, just add this header:  \n"
            "Chain: *,*,*; copies=2;");
    return ShowMessageDlg(owner,
               "Your message doesn't have a 'Chain' header. It will NOT be anonymous!  \n"
               "Continue anyway?  ",
               mtConfirmation, mbOKCancel, mrCancel)
        != mrOk;
}

bool CheckNewsgroupsAndPost(QWidget *owner, TMsgManager *msg)
{
    if (!msg->HasHeader("Newsgroups:") || !msg->HasHeader("Post:"))
        return false;
    return inform(owner,
        "Your message has both a Newsgroups: header and a Post: header.   \n"
        "Pick one. You can't have both!");
}

bool CheckPostLength(QWidget *owner, TMsgManager *msg)
{
    if (!msg->HasHeader("Post:"))
        return false;
    const AnsiString line = "Newsgroups: " + msg->GetNewsgroups();
    if (line.size() <= 67)
        return false;
    return inform(owner,
        "Problem! You're using a Post: header but the length of the unfolded   \n"
        "groups together, exceeds 67 characters. I can't fold or paste the Post  \n"
        "header. You need to trim the number of groups, or use a Newsgroups:   \n"
        "header with mail2news gateway. If you use the Newsgroups header, you        \n"
        "are only limited by the number of newsgroups the mail2news gateway   \n"
        "will allow. Some allow 5 while others allow 3. If you have too many, your   \n"
        "message will be discarded. If you don't know how many are allowed,   \n"
        "stay with a maximum of 3.");
}

bool RemailersWouldDropBlindCopies(TMsgManager *msg)
{
    // This program takes the Bcc: field out before it makes the packets, so a message through
    // the remailers reaches only the recipients of its To: and Cc: fields. A nym message is
    // exempt: its recipient fields travel sealed to the nym server, which delivers that inner
    // message. A Bcc: field of empty entries or of groups without members names nobody.
    if (msg->FindHeader("Chain:") < 0 || hasFieldWithValue(msg, "Nym:"))
        return false;
    StringList blind;
    return msg->SplitRecipients("Bcc:", blind) > 0;
}

bool CheckRemailerBlindCopies(QWidget *owner, TMsgManager *msg)
{
    if (!RemailersWouldDropBlindCopies(msg))
        return false;
    return inform(owner,
        "Problem! Your message goes through the remailers, and a blind copy can't: "
        "I take the Bcc: header out before I make the remailer packets, so they "
        "carry only the recipients of To: and Cc:. Your Bcc: recipients would "
        "get nothing.\n\n"
        "Please send each of them the message on its own (the address on its "
        "To: line), or move them to To: or Cc:, where every recipient sees them.",
        mtError);
}

// ---------------------------------------------------------------- the series

bool Good2Go(QWidget *owner, bool expert, StringList &lines)
{
    {
        TMsgManager msg(&lines);
        if (CheckNoBody(owner, &msg) || CheckFccFolder(owner, &msg, expert)
            || CheckNymHeader(owner, &msg, expert) || CheckPgpKeys(owner, &msg)
            || CheckHeaderNames(owner, &msg, expert) || CheckAddresses(owner, &msg)
            || CheckHasChain(owner, &msg, expert) || CheckNewsgroupsAndPost(owner, &msg)
            || CheckPostLength(owner, &msg) || CheckRemailerBlindCopies(owner, &msg))
            return false;
    }
    // These two build their own models over the same lines and answer true to go on.
    if (!CheckChainHeader(owner, lines))
        return false;
    if (!CheckOversizeMessage(owner, lines))
        return false;
    return true;
}
