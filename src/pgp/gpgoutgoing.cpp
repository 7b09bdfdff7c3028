/*
 * Carries out the PGP requests in the headers of an outgoing message. Each round of
 * GPGProcessOutgoingMessage takes one header out of the lines, has GPGParsePgpHeader turn it into
 * a request, fills in missing keys and passphrases, partly by asking the user, checks the keys and
 * lets gpg rewrite the lines. The next round then reads the rewritten message, until neither
 * header has a value left. Refusals, cancelled dialogs and gpg failures end the work with false.
 * Passphrases are held in Secret, and the shared PassphraseCache is updated only once gpg has
 * accepted or failed with one.
 */
#include "gpgoutgoing.h"

#include "gpg.h"
#include "pgpcache.h"
#include "pgpcpassdlgs.h"
#include "pgprecipdlgs.h"
#include "pgpspassdlgs.h"

#include "message/mimeencs.h"
#include "message/msgmans.h"
#include "platform/ui/messagebox.h"
#include "shell/utility.h"
#include "ui/prevdlgs.h"
#include "shell/settings.h"

namespace {

GPGOutgoingSeam::PreviewHook &previewHook()
{
    // An empty hook means the real preview window; setting an empty function brings that back.
    static GPGOutgoingSeam::PreviewHook h;
    return h;
}

int preview(QWidget *owner, const AnsiString &title, const StringList &lines)
{
    if (previewHook())
        return previewHook()(owner, title, lines);
    return ShowPreview(owner, title, lines);
}

// The text between the first and the second "=" (the whole rest after a single "=").
AnsiString betweenEquals(const AnsiString &part)
{
    // "encrypt=a,b" gives "a,b", "sign=k=x" gives "k", and a part without "=" gives an empty text.
    const qsizetype first = part.indexOf('=');
    if (first < 0)
        return "";
    const qsizetype second = part.indexOf('=', first + 1);
    return second < 0 ? part.mid(first + 1) : part.mid(first + 1, second - first - 1);
}

// Counts fields from 0. In gpg's colon records that makes 1 the validity, 4 the key id and 9 the
// user id. A record that is empty or too short gives an empty text instead of an index out of
// range.
AnsiString recordField(const AnsiString &record, int n)
{
    const QList<QByteArray> f = record.split(':');
    return n < f.size() ? f[n] : AnsiString();
}

// The user id of a key record as a text: gpg's \xHH escapes of printable characters undone.
AnsiString recordUserID(const AnsiString &record)
{
    const AnsiString raw = recordField(record, 9);
    AnsiString uid;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        // Two digits must follow the "\x". For "\x3a" the code adds ":" and skips 3 characters,
        // the loop's own step being the fourth. Escapes of control characters stay as written, so
        // a line break in a user id can't disturb the text of a box.
        if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x') {
            bool ok = false;
            const int c = raw.mid(i + 2, 2).toInt(&ok, 16);
            if (ok && c >= 0x20 && c != 0x7f) {
                uid += char(c);
                i += 3;
                continue;
            }
        }
        uid += raw[i];
    }
    return uid;
}

// Gives '\0' when the record or its validity field is empty. The recipient check treats that as
// not trusted, the signing check as not expired.
char validityLetter(const AnsiString &record)
{
    const AnsiString v = recordField(record, 1);
    return v.isEmpty() ? '\0' : v[0];
}

// Expects lower case, which is why the caller converts the setting first. Under any other trust
// model the key checks here are skipped and the decision is left to gpg.
bool testsKeys(const AnsiString &trustModel)
{
    return trustModel == "pgp" || trustModel == "classic" || trustModel == "direct";
}

// Every passphrase the step holds is wiped on every way out, unless the cache took it over.
struct Secret {
    AnsiString text;
    ~Secret() { WipeString(text); }
};

} // namespace

void GPGNymKeyMissing(QWidget *owner, const AnsiString &address)
{
    ShowMessageDlg(owner,
        "Problem! I can't find the PGP key of your nym, " + address
            + ",   \n"
              "in your keyring. A nym message must be signed with the nym's   \n"
              "own key; I won't sign it with another one.",
        mtInformation, mbOK);
}

void GPGOutgoingSeam::SetPreview(PreviewHook hook)
{
    previewHook() = std::move(hook);
}

void GPGParsePgpHeader(
    const AnsiString &value, bool &encrypt, bool &sign, AnsiString &recipients, AnsiString &signKey)
{
    encrypt = false;
    sign = false;
    recipients.clear();
    signKey.clear();
    const QList<QByteArray> parts = value.split(';');
    for (const QByteArray &raw : parts) {
        const AnsiString part = Trim(raw);
        // The first empty part ends the reading: a trailing ";" does no harm, but nothing after
        // ";;" counts.
        if (part.isEmpty())
            break;
        const AnsiString lower = AnsiLowerCase(part);
        // The keyword is looked for in the lower-case copy, the value is cut from the original
        // part, so the case of a key text survives. A part that holds both words counts as
        // encryption.
        if (lower.contains("encrypt")) {
            AnsiString list = betweenEquals(part);
            if (!list.isEmpty()) {
                // One comma at each end goes first, then all blanks: ",0xA, 0xB," becomes
                // "0xA,0xB".
                if (list.startsWith(','))
                    list.remove(0, 1);
                if (list.endsWith(','))
                    list.chop(1);
                AnsiString clean;
                for (char c : list)
                    if (c != '\t' && c != '\r' && c != '\n' && c != ' ')
                        clean += c;
                list = clean;
            }
            // May be empty while encrypt is true. That is a valid request, and the caller then
            // lets the user choose.
            recipients = list;
            encrypt = true;
        } else if (lower.contains("sign")) {
            signKey = betweenEquals(part);
            sign = true;
        }
    }
}

bool GPGProcessOutgoingMessage(QWidget *owner, StringList &lines)
{
    TGPG gpg(owner);
    const bool enabled = gpg.Enabled();
    // With PGP off the setup isn't checked, since two kinds of message can still pass: one without
    // a PGP header, and one that asks for encryption without naming recipients, which takes the
    // passphrase route below.
    if (enabled && !gpg.CheckSetup())
        return false;
    const bool previewSend = ReadIniBool(SEC_SETTINGS, "previewsend", false);
    const bool expert = ExpertMode();
    const AnsiString trustModel = AnsiLowerCase(GPGConfTrustModel());

    for (;;) {
        bool encrypt = false, sign = false;
        AnsiString recipients, signKey, value;
        bool nymMessage = false;
        {
            // The inner braces end the manager's life before the dialogs and gpg work on the same
            // lines.
            TMsgManager mm(&lines);
            // "PgpBtn:" goes first. If a message has both headers, the "Pgp:" request is applied
            // in a later round, to the result of the first.
            AnsiString name = "PgpBtn:";
            value = mm.GetHeader(name);
            if (value.isEmpty()) {
                name = "Pgp:";
                value = mm.GetHeader(name);
            }
            if (value.isEmpty())
                return true;
            mm.DeleteHeader(name);
            GPGParsePgpHeader(value, encrypt, sign, recipients, signKey);

            if (!enabled && (sign || !recipients.isEmpty())) {
                ShowMessageDlg(owner,
                    "Sorry, you're attempting to use PGP public key encryption,  \n"
                    "but you don't have PGP enabled! You'll need fix that in  \n"
                    "the Options Dialog.",
                    mtInformation, mbOK);
                return false;
            }
            // A header that asks for nothing would otherwise reach gpg as a signature with
            // neither key nor passphrase, and the message would go out as the user did not mean.
            if (!sign && !encrypt) {
                ShowMessageDlg(owner,
                    "Problem! Your Pgp header asks me neither to sign nor to encrypt:   \n"
                        + Trim(value),
                    mtInformation, mbOK);
                return false;
            }
            const AnsiString nym = mm.GetHeader("Nym:");
            nymMessage = !nym.isEmpty();
            if (sign && signKey.isEmpty()) {
                if (nymMessage) {
                    // Looked up by the exact address, so another key whose user id merely
                    // contains it is never taken.
                    const AnsiString address = ExtractAddress(nym);
                    // An empty address never reaches gpg; the empty record leads to the same
                    // refusal as a key that wasn't found.
                    const AnsiString record = address.isEmpty()
                        ? AnsiString()
                        : GPGPublicKeyRecord("<" + address + ">");
                    // Without the nym's own key the signing dialog would offer another one,
                    // and a nym message signed with the user's real key gives the nym away.
                    if (recordField(record, 4).isEmpty()) {
                        GPGNymKeyMissing(owner, address);
                        return false;
                    }
                    signKey = "0x" + recordField(record, 4);
                } else {
                    signKey = GPGConfDefaultKey();
                }
            }
        }

        // Route without keys: Whistle Blower mode, or PGP switched off.
        if (encrypt && (!expert || !enabled)) {
            if (!expert && nymMessage) {
                ShowMessageDlg(owner,
                    "Sorry, a nym message needs PGP public key signing and encryption,  \n"
                    "which Whistle Blower mode doesn't do. You'll need Expert mode for it.",
                    mtInformation, mbOK);
                return false;
            }
            Secret pass { AskConventionalPassphrase(owner) };
            if (pass.text.isEmpty())
                return false;
            if (!gpg.EncryptConventional(lines, pass.text))
                return false;
            continue;
        }

        if (encrypt && recipients.isEmpty()) {
            bool conventional = false;
            if (!ChooseRecipients(owner, lines, recipients, conventional, sign))
                return false;
            if (conventional) {
                // For conventional encryption the dialog hands the passphrase back in recipients.
                // It is moved into a Secret at once and recipients is emptied, so that it can't be
                // taken for a list of keys.
                Secret pass { recipients };
                recipients.clear();
                return gpg.EncryptConventional(lines, pass.text);
            }
        }

        // Every key must pass before gpg runs. With the validities u for the first key and m for
        // the second, the first goes through, the second brings up a box, and the message isn't
        // encrypted to either.
        if (encrypt && testsKeys(trustModel)) {
            const QList<QByteArray> entries = recipients.split(',');
            for (const QByteArray &entry : entries) {
                if (entry.isEmpty())
                    break;
                const AnsiString record = GPGPublicKeyRecord(entry);
                if (record.isEmpty()) {
                    ShowMessageDlg(owner,
                        "Problem! You can't encrypt your message to key:   \n" + entry
                            + "   \n\nThe key DOESN'T EXIST!",
                        mtInformation, mbOK);
                    return false;
                }
                const char v = validityLetter(record);
                const AnsiString uid = recordUserID(record);
                if (v == 'e') {
                    ShowMessageDlg(owner,
                        "Problem! You can't encrypt your message to key:   \n" + entry + " " + uid
                            + "   \n\nThe key is EXPIRED!",
                        mtInformation, mbOK);
                    return false;
                }
                // Only full and ultimate validity pass. All other letters, and a missing one, fall
                // through to the refusal; expiry was handled above because it has a message of its
                // own.
                if (v == 'f' || v == 'u')
                    continue;
                // The advice depends on the model: under "direct" a key's validity is set by the
                // user through its trust, under the other two it follows from signatures on the
                // key.
                if (trustModel == "direct")
                    ShowMessageDlg(owner,
                        "Key, " + entry + " " + uid
                            + ",   \nisn't fully trusted! Before you can encrypt your message    \n"
                              "to this key you need to set OWNER-TRUST for the key to   \n"
                              "FULLY trusted!",
                        mtInformation, mbOK);
                else
                    ShowMessageDlg(owner,
                        "Key, " + entry + " " + uid
                            + ",   \nisn't fully trusted! Before you can encrypt your message    \n"
                              "to this key you need to SIGN the key with your default    \n"
                              "signing key!",
                        mtInformation, mbOK);
                return false;
            }
        }

        // Lives for one round, so its destructor wipes the passphrase before the next header is
        // read. It stays empty when the message is only encrypted.
        Secret pass;
        bool fromCache = false;
        if (sign) {
            // The cache may not exist. On a miss the user is asked, and an empty answer counts as
            // a cancel.
            fromCache = PassphraseCache && PassphraseCache->Lookup(signKey, pass.text);
            if (!fromCache) {
                pass.text = AskSigningPassphrase(owner, signKey);
                if (pass.text.isEmpty())
                    return false;
            }
            // Comes after the dialog, because signKey may name another key by then. Only expiry
            // stops the signing here; a key without a record goes on to gpg.
            if (testsKeys(trustModel)) {
                const AnsiString record = GPGPublicKeyRecord(signKey);
                if (validityLetter(record) == 'e') {
                    ShowMessageDlg(owner,
                        "Problem! You can't SIGN your message with key:   \n" + signKey + " "
                            + recordUserID(record) + "   \n\nThe key is EXPIRED!",
                        mtInformation, mbOK);
                    return false;
                }
            }
        }

        // Attachments have to be encoded before gpg runs: the signature or encryption must cover
        // them, and changing the body afterwards would break a signature.
        if (HasAttachmentHeader(lines) && !EncodeAttachments(owner, &lines, true)) {
            ShowMessageDlg(
                owner, "Sorry, I've failed to MIME encode your attachments! ", mtError, mbOK);
            return false;
        }

        bool ok;
        AnsiString title;
        if (sign && !encrypt) {
            ok = gpg.Sign(lines, signKey, pass.text);
            title = "message PGP signed";
        } else if (encrypt && !sign) {
            ok = gpg.Encrypt(lines, recipients);
            // The last branch means both at once, since a request for neither was refused above.
            title = "message PGP encrypted";
        } else {
            ok = gpg.EncryptSign(lines, recipients, pass.text, signKey);
            title = "message PGP signed/encrypted";
        }
        if (!ok) {
            // gpg did not take the cached passphrase: it must not be offered again.
            if (fromCache && PassphraseCache)
                PassphraseCache->Remove(signKey);
            return false;
        }
        if (sign && PassphraseCache) {
            // One entry per key: the one just used is put back with a fresh lifetime. The cache
            // knows the key by its fingerprint, so the next message finds it whether it names the
            // key as the dialog handed it back (a long id) or as gpg.conf and the headers do.
            PassphraseCache->Remove(signKey);
            // Add wipes pass.text even when caching is switched off, so nothing after this line
            // may rely on it.
            PassphraseCache->Add(signKey, pass.text);
        }

        // The preview shows the finished result, after gpg has rewritten the lines and the
        // passphrase has been cached. A result of 2 is taken as the user's cancel.
        if (previewSend && preview(owner, title, lines) == 2) {
            GPGSendStatusText(owner, "User canceled operation!");
            return false;
        }
    }
}
