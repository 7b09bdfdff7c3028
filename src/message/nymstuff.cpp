#include "message/nymstuff.h"

#include "message/clipboard.h"
#include "message/msgmans.h"
#include "message/sigfaileddlgs.h"
#include "pgp/gpg.h"
#include "pgp/gpgoutgoing.h"
#include "platform/ui/messagebox.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "ui/templatedlgs.h"

namespace {

// The fields a handed-over text may not bring along (lower case, with their colon).
const char *const kForeignFields[] = { "attachment:", "host:", "chain:", "fcc:", "proxy:" };

bool isForeignField(const AnsiString &line)
{
    const AnsiString t = AnsiLowerCase(Trim(line));
    for (const char *name : kForeignFields)
        if (t.startsWith(name))
            return true;
    return false;
}

bool startsWithBlank(const AnsiString &line)
{
    return !line.isEmpty() && (line[0] == ' ' || line[0] == '\t');
}

// Inserts id between the "=" and the ";" of the first slot (compared without regard to case).
void fillSlot(AnsiString &value, const char *slot, const AnsiString &id)
{
    const qsizetype at = AnsiPosText(slot, value);
    if (at < 0)
        return;
    value.insert(at + qsizetype(qstrlen(slot)) - 1, id);
}

AnsiString keyFingerprintFor(const AnsiString &address, StringList *matched)
{
    if (matched)
        matched->Clear();
    if (address.isEmpty() || AddressDomain(address).isEmpty())
        return AnsiString();
    // The exact address: a bare address would also find keys whose user id merely contains it.
    return GPGPublicKeyFingerprint("<" + address + ">", matched);
}

} // namespace

void DropHandedOverFields(StringList &lines)
{
    int eoh = MsgEndOfHeader(lines);
    bool dropping = false;
    int i = 0;
    while (i < eoh && i < lines.Count()) {
        const AnsiString &line = lines[i];
        if (MsgIsBlankLine(line) || line == "##") {
            dropping = false;
            ++i;
            continue;
        }
        const bool continuation = startsWithBlank(line);
        if ((continuation && dropping) || isForeignField(line)) {
            lines.Delete(i);
            --eoh;
            dropping = true;
            continue;
        }
        if (!continuation)
            dropping = false;
        ++i;
    }
}

std::function<AnsiString(QWidget *)> &NymChooseTemplateSeam()
{
    static std::function<AnsiString(QWidget *)> seam
        = [](QWidget *owner) { return ChooseTemplate(owner); };
    return seam;
}

bool NymConfigMessage(QWidget *owner, StringList &output, const AnsiString &text)
{
    StringList message;
    message.SetText(text);
    DropHandedOverFields(message);

    AnsiString name;
    StringList names;
    if (VNDB && ListTemplates(VNDB, names) && names.IndexOf("nymconfig") >= 0)
        name = names[names.IndexOf("nymconfig")];
    bool retry = true;
    for (;;) {
        if (name.isEmpty()) {
            name = NymChooseTemplateSeam()(owner);
            if (name.isEmpty())
                return false;
        }
        if (MergeTemplateWithMessage(owner, message, name, retry, output))
            return true;
        name.clear();
    }
}

bool MergeTemplateWithMessage(
    QWidget *owner, StringList &message, const AnsiString &templateName, bool &, StringList &output)
{
    output.Clear();
    StringList tmpl;
    if (VNDB)
        ReadTemplate(VNDB, templateName, tmpl);
    if (tmpl.Count() == 0) {
        ShowMessageDlg(owner, EmptyTemplateText, mtInformation, mbOK);
        return false;
    }
    if (HasNoBlankLine(tmpl))
        tmpl.Add("");

    StringList work;
    TMsgManager tm(&tmpl);
    TMsgManager msg(&message);
    for (AnsiString field = tm.PopFirstField(); !field.isEmpty(); field = tm.PopFirstField()) {
        field = Trim(field);
        const qsizetype colon = field.indexOf(':');
        // A line without a name is no field: it has nothing to merge and is left out.
        if (colon < 0)
            continue;
        const AnsiString name = field.left(colon + 1);
        const AnsiString templateValue = Trim(field.mid(colon + 1));
        const AnsiString messageValue = Trim(msg.GetHeader(name));
        if (templateValue.isEmpty() && messageValue.isEmpty())
            continue;
        if (!messageValue.isEmpty())
            msg.DeleteHeader(name);
        work.Add(name + " " + (messageValue.isEmpty() ? templateValue : messageValue));
    }
    // The message's own fields, up to its first blank line (a pasted block stays in the body).
    while (message.Count() > 0 && !MsgIsBlankLine(message[0])) {
        const AnsiString field = msg.PopFirstField();
        if (!field.isEmpty())
            work.Add(field);
    }
    work.Add("");
    TrimEmptyLines(message);
    // A "##" block that now opens the body stands right under the header's blank line: there it
    // is a pasted header block, so the hand-over rule holds for it too, wherever it came from.
    if (message.Count() > 0 && message[0] == "##") {
        message.Insert(0, AnsiString());
        DropHandedOverFields(message);
        message.Delete(0);
    }
    work.AddStrings(message);
    message.Clear();
    output.SetText(work.Text());
    return true;
}

bool FillNymConfigPgp(QWidget *, const AnsiString &nymValue, AnsiString &pgpValue,
    AnsiString &configKeyId, AnsiString &nymKeyId, AnsiString &signKey, AnsiString &recipients,
    StringList *nymKeys, StringList *configKeys)
{
    configKeyId.clear();
    nymKeyId.clear();
    const AnsiString address = ExtractAddress(GetField(0, nymValue, ';', AnsiString()));
    const AnsiString domain = AddressDomain(address);

    // Keys are named to gpg by their whole fingerprint: a short id can be made to collide, and a
    // colliding key in the keyring would then sign or take the inner message.
    const AnsiString configFpr
        = domain.isEmpty() ? AnsiString() : keyFingerprintFor("config@" + domain, configKeys);
    if (!configFpr.isEmpty())
        configKeyId = "0x" + configFpr;
    const AnsiString nymFpr = keyFingerprintFor(address, nymKeys);
    if (!nymFpr.isEmpty())
        nymKeyId = "0x" + nymFpr;

    fillSlot(pgpValue, "sign=;", nymKeyId);
    fillSlot(pgpValue, "encrypt=;", configKeyId);

    bool encrypt = false;
    bool sign = false;
    GPGParsePgpHeader(pgpValue, encrypt, sign, recipients, signKey);
    return !signKey.isEmpty() && !recipients.isEmpty();
}

AnsiString NymKeyNotSingleText(const AnsiString &address, const StringList &matched)
{
    AnsiString text = "Problem! Your keyring doesn't hold exactly one valid PGP key   \n"
                      "for "
        + address + ", so I can't tell which key to use. The keys   \nthat name it:\n";
    for (const AnsiString &line : matched)
        text += "    " + line + "\n";
    return text
        + "Remove or disable the keys that don't belong there (or import the   \n"
          "right one) and try again.";
}

void CleanNymReply(QWidget *owner, StringList &message, StringList &status,
    const AnsiString &nymText, const StringList *gpgStatus)
{
    bool collected = false;
    for (int i = 0; i < message.Count();) {
        const AnsiString line = message[i];
        if (collected && Trim(line).isEmpty())
            break;
        if (line.startsWith("***")) {
            status.Add(line);
            message.Delete(i);
            collected = true;
            continue;
        }
        ++i;
    }
    while (message.Count() > 1 && !Trim(message[1]).isEmpty())
        message.Delete(1);
    while (message.Count() > 1 && Trim(message[1]).isEmpty())
        message.Delete(1);
    // Report lines of a text no PGP step checked are the sender's own words: not signed.
    if (gpgStatus)
        CheckNymServerSignature(owner, status, nymText, gpgStatus);
    else
        CheckNymServerSignature(owner, StringList(), nymText, nullptr);
}

bool MergeNymTemplate(QWidget *owner, const TMsgManager &message, StringList &reply, bool &retry)
{
    retry = false;
    const AnsiString messageNym = message.GetHeader("Nym:");
    if (!messageNym.isEmpty()) {
        const AnsiString nym = GetField(0, messageNym, ';', AnsiString());
        TMsgManager view(&reply);
        const AnsiString templateNym = view.GetHeader("Nym:");
        int at = view.IndexOfHeader("Nym:");
        if (at < 0 || templateNym.isEmpty()) {
            const char *question = at < 0
                ? "This template doesn't contain a Nym: header.   \n\nContinue anyway?"
                : "This template has a Nym: header, but it's empty.  \n\nContinue anyway?";
            if (ShowMessageDlg(owner, question, mtWarning, mbOKCancel, mrCancel) != mrOk) {
                retry = true;
                return false;
            }
        }
        if (at >= 0)
            reply.Delete(at);
        else
            at = view.EOH();
        if (!templateNym.isEmpty() && templateNym != nym) {
            const AnsiString question
                = "You have a template conflict!\n\nThe nym in the message is  : " + nym
                + "    \nThe nym in the template is : " + templateNym
                + "    \n\nContinue to overwrite the nym specified in the template?";
            if (ShowMessageDlg(owner, question, mtWarning, mbOKCancel, mrCancel) != mrOk) {
                retry = true;
                return false;
            }
        }
        const AnsiString domain = AddressDomain(ExtractAddress(nym));
        const AnsiString type = Trim(GetField(2, messageNym, ';', AnsiString())).mid(5, 16);
        if (!domain.isEmpty() && !type.isEmpty() && VNDB)
            SetNymServer(VNDB, domain, type);
        if (at > reply.Count())
            at = reply.Count();
        reply.Insert(at, "Nym: " + nym);
    }

    // The quoted decryption frame ends the quote: its end marker and what follows it in the
    // quote go; the empty line after the quote and any closing text stay.
    for (int i = reply.Count() - 1; i >= 1; --i) {
        if (!reply[i].startsWith("> *** END PGP DECRYPTED"))
            continue;
        while (i < reply.Count() && !reply[i].isEmpty())
            reply.Delete(i);
        break;
    }
    return true;
}
