// The nym final formatting of Send and Queue: the routing fields and the sender move to an outer
// block addressed to the nym server's send@ address; the rest becomes the inner message, signed
// with the nym's key and encrypted to the server's config@ key by the PGP step.

#include "ui/composesend.h"

#include "message/mimeencs.h"
#include "message/msgcharsets.h"
#include "message/msgmans.h"
#include "message/nymstuff.h"
#include "pgp/gpgoutgoing.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "ui/prevdlgs.h"

bool TComposeSender::refuseNymFieldsLeftInside(const StringList &lines)
{
    // Only the first field of each routing name moves to the outer block, and Sign-On: has no
    // place there at all: anything further would travel inside the encrypted part to the
    // recipient, with the local folder names and the route.
    StringList copy = lines;
    TMsgManager mm(&copy);
    AnsiString offending;
    for (const char *name : { "Fcc:", "Proxy:", "Host:", "Chain:" }) {
        int n = 0;
        while (mm.DeleteHeader(name) >= 0)
            ++n;
        if (n > 1) {
            offending = name;
            break;
        }
    }
    if (!offending.isEmpty()) {
        ShowMessageDlg(owner(),
            "Problem! Your nym message has more than one '" + offending
                + "' header. Only the   \n"
                  "first one is moved out of the part that's encrypted to the   \n"
                  "nymserver; another one would travel inside it to your recipient.   \n"
                  "Please remove the extra header.",
            mtInformation, mbOK);
        return true;
    }
    if (mm.FindHeader("Sign-On:") >= 0) {
        ShowMessageDlg(owner(),
            "Problem! Your nym message has a 'Sign-On:' header. It can't be moved   \n"
            "out of the part that's encrypted to the nymserver and would travel   \n"
            "inside it to your recipient. Please remove it.",
            mtInformation, mbOK);
        return true;
    }
    return false;
}

bool TComposeSender::FinalFormat(StringList *lines)
{
    StringList &msg = *lines;
    TMsgManager mm(&msg);
    // 1.
    const AnsiString nym = mm.GetHeader("Nym:");
    if (nym.isEmpty())
        return true;
    if (refuseNymFieldsLeftInside(msg))
        return false;
    // 2.
    if (HasAttachmentHeader(msg)) {
        if (!EncodeAttachments(owner(), &msg, isPGP(msg)))
            return false;
        if (m_host->PreviewSend()
            && ShowPreview(owner(), "message attachment(s) complete", msg) == 2) {
            m_host->SetStatusText("User canceled operation!");
            return false;
        }
    }
    // 3.
    mm.DeleteHeader("Nym:");
    Delay(300);
    // 4. Both keys must be there: the message is never signed with another key.
    const AnsiString nymPart = GetField(0, nym, ';', AnsiString());
    const AnsiString address = AnsiLowerCase(ExtractAddress(nymPart));
    const AnsiString domain = AddressDomain(address);
    AnsiString request = "sign=; encrypt=;";
    AnsiString configKeyId, nymKeyId, signKey, recipients;
    StringList nymKeys, configKeys;
    const bool filled = FillNymConfigPgp(owner(), nym, request, configKeyId, nymKeyId, signKey,
        recipients, &nymKeys, &configKeys);
    // Keys that name an address but not as its one valid key: the user has to choose.
    if (nymKeyId.isEmpty() && nymKeys.Count() > 0) {
        ShowMessageDlg(owner(), NymKeyNotSingleText(address, nymKeys), mtInformation, mbOK);
        return false;
    }
    if (nymKeyId.isEmpty()) {
        GPGNymKeyMissing(owner(), address);
        return false;
    }
    if (configKeyId.isEmpty() && configKeys.Count() > 0) {
        ShowMessageDlg(
            owner(), NymKeyNotSingleText("config@" + domain, configKeys), mtInformation, mbOK);
        return false;
    }
    if (configKeyId.isEmpty() || !filled) {
        ShowMessageDlg(owner(),
            "Problem! I can't find the PGP key of the nymserver's address,   \n"
            "config@"
                + domain
                + ", in your keyring. A nym message must be encrypted   \n"
                  "to it. Import the nymserver's key and try again.",
            mtInformation, mbOK);
        return false;
    }
    // 5. Each routing field leaves the inner part even when empty: an empty pseudo-header must
    // not reach the recipient either.
    auto takeOut = [&](const char *name) {
        const AnsiString value = mm.GetHeader(name);
        mm.DeleteHeader(name);
        return value;
    };
    takeOut("Pgp:");
    const AnsiString proxy = takeOut("Proxy:");
    const AnsiString fcc = takeOut("Fcc:");
    const AnsiString host = takeOut("Host:");
    // 6.
    const AnsiString from = mm.GetHeader("From:");
    if (from.isEmpty()) {
        ShowMessageDlg(owner(),
            "Problem! This Nym message doesn't have a From header.    \nIt's required.",
            mtInformation, mbOK);
        return false;
    }
    mm.DeleteHeader("From:");
    // 7. An empty Chain: still means the remailers (a random chain): the queue's checks refuse
    // it for a nym message, and it never leaves for the nymserver without them.
    const bool hasChain = mm.FindHeader("Chain:") >= 0;
    const AnsiString chain = takeOut("Chain:");
    // 8.
    const AnsiString user = AddressUser(address);
    const AnsiString type = VNDB ? GetNymServer(VNDB, domain) : AnsiString();
    // 9.
    msg.Insert(0, "From: " + (AnsiSameText(type, "ghio") ? user : address));
    // The inner message is what the recipient reads: its 8-bit text is declared before it is
    // sealed for the server.
    DeclareOutgoingText(msg);
    StringList outer;
    if (!fcc.isEmpty())
        outer.Add("Fcc: " + fcc);
    if (!proxy.isEmpty())
        outer.Add("Proxy: " + proxy);
    outer.Add("Host: " + host);
    outer.Add("From: " + from);
    if (hasChain)
        outer.Add("Chain: " + chain);
    outer.Add("To: send@" + domain);
    outer.Add("");
    for (int i = outer.Count() - 1; i >= 0; --i)
        msg.Insert(0, outer[i]);
    msg.Insert(0, "Pgp: " + request);
    // 10.
    if (m_host->PreviewSend()
        && ShowPreview(owner(), "outgoing nym message formatted for the nymserver", msg) == 2) {
        m_host->SetStatusText("");
        return false;
    }
    // 11.
    return DoFinalPgp(lines);
}
