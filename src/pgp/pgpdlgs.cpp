/*
 * Opens the PGP content of a received message inside a small modal window. runDialog copies the
 * lines into a TPgpDlg; showing it starts a timer, whose first tick runs DecryptOrVerify or, in
 * mode 4, DecryptNymLayers, and then closes the window. The outcome travels in the dialog's result
 * member, not in the code returned by exec(), and the changed lines are copied back to the caller.
 * Passphrases come from PassphraseCache or from a prompt; they enter the cache only after gpg has
 * accepted them, and a cached one that gpg refuses is dropped.
 */
#include "pgpdlgs.h"

#include "gpg2.h"
#include "gpgenv.h"
#include "gpgerrdlgs.h"
#include "pgpcache.h"
#include "pgpdpassdlgs.h"

#include "message/blenddlgs.h"
#include "message/msgmans.h"
#include "message/sigfaileddlgs.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/windowlist.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "shell/settings.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>

namespace {

// An empty hook selects the real window. Being a function-local static, it is ready even when a
// hook is set very early.
PGPIncomingSeam::SignatureHook &signatureHook()
{
    static PGPIncomingSeam::SignatureHook h;
    return h;
}

PGPIncomingSeam::BlendHook &blendHook()
{
    static PGPIncomingSeam::BlendHook h;
    return h;
}

void checkSignature(
    QWidget *owner, const StringList &report, const AnsiString &nymText, const StringList *status)
{
    if (signatureHook())
        signatureHook()(owner, report, nymText, status);
    else
        CheckNymServerSignature(owner, report, nymText, status);
}

void blendWarning(QWidget *owner, const AnsiString &addressedTo, const AnsiString &encryptedTo)
{
    if (blendHook())
        blendHook()(owner, addressedTo, encryptedTo);
    else
        ShowBlendWarning(owner, addressedTo, encryptedTo);
}

// Both words are required, so a bad passphrase reported in a run that did not fail to decrypt does
// not count. The callers use the answer to choose between the short "Bad passphrase" message and
// gpg's own error text.
bool badPassphrase(const StringList &errors)
{
    const AnsiString text = errors.Text();
    return text.contains("BAD_PASSPHRASE") && text.contains("DECRYPTION_FAILED");
}

// gpg's status lines out of an error list that GPGDecrypt collected (after its "-----" line).
StringList statusPart(const StringList &errors)
{
    // The separator itself is left out. Without a "-----" line the result is empty, so ordinary
    // error text is never taken for status lines.
    StringList status;
    bool after = false;
    for (const AnsiString &l : errors) {
        if (after)
            status.Add(l);
        else if (l == "-----")
            after = true;
    }
    return status;
}

// The public-key record of a key text; none for an empty text (gpg would list every key).
AnsiString keyRecord(const AnsiString &keyText)
{
    return Trim(keyText).isEmpty() ? AnsiString() : GPGPublicKeyRecord(Trim(keyText));
}

// Cuts a key entry back to its id once a user id has been appended: "0x12AB Ann" gives "0x12AB". A
// text without a blank comes back trimmed, and an empty one stays empty.
AnsiString firstWord(const AnsiString &text)
{
    const AnsiString t = Trim(text);
    const qsizetype blank = t.indexOf(' ');
    return blank < 0 ? t : t.left(blank);
}

void dropCached(const AnsiString &key)
{
    if (PassphraseCache && !key.isEmpty())
        PassphraseCache->Remove(key);
}

// Accepted passphrases only reach the cache; the text is wiped either way.
void keepCached(const AnsiString &key, AnsiString &passphrase)
{
    if (PassphraseCache && !key.isEmpty())
        PassphraseCache->Add(key, passphrase);
    // Add already empties the text it takes over; this wipe covers the case of no cache or an
    // empty key, where Add is not called.
    WipeString(passphrase);
}

bool runDialog(QWidget *owner, StringList &lines, int mode, bool nym)
{
    AnsiString settings;
    // Only a real "Nym:" line names a nym; any other first line would store a bogus account.
    if (nym && lines.Count() > 0 && AnsiLowerCase(lines[0]).startsWith("nym:")) {
        settings = NymSettingsFromLine(lines[0]);
        // The account is stored before the dialog runs, so it stays stored even if the user
        // cancels or decryption fails.
        if (VNDB)
            SetNymAccount(VNDB, settings);
    }
    auto *dlg = new TPgpDlg(owner);
    dlg->nymSettings.SetCommaText(settings);
    dlg->message = lines;
    dlg->mode = mode;
    dlg->exec();
    const bool result = dlg->result;
    // Copied back whatever the result. After a failure the caller may therefore hold a partly
    // opened message, for example one that has lost its nym line and an outer layer. The members
    // must be read before the dialog is deleted.
    lines = dlg->message;
    delete dlg;
    return result;
}

} // namespace

void PGPIncomingSeam::SetSignatureCheck(SignatureHook hook)
{
    signatureHook() = std::move(hook);
}

void PGPIncomingSeam::SetBlendWarning(BlendHook hook)
{
    blendHook() = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// Routines

AnsiString NymSettingsFromLine(const AnsiString &line)
{
    // Skips the four characters of "Nym:" without checking them, so the caller must have tested
    // the prefix. "Nym: ann; a=1; b=2;" loses its last semicolon, the others become commas, and
    // the result is "nym=ann" in quotes followed by ,a=1,b=2.
    AnsiString text = Trim(line.mid(4));
    if (text.endsWith(';'))
        text.chop(1);
    text.replace(';', ',');
    const qsizetype comma = text.indexOf(',');
    const AnsiString address = Trim(comma < 0 ? text : text.left(comma));
    AnsiString rest = comma < 0 ? AnsiString() : text.mid(comma);
    // Removes every blank from the settings, including those inside a value: "; t=a b" ends as
    // ",t=ab". The address is taken out beforehand and only trimmed.
    rest.replace(" ", "");
    return "\"nym=" + address + "\"" + rest;
}

bool SameKeyID(const AnsiString &a, const AnsiString &b)
{
    // Lower-casing comes before the prefix test, so "0X12AB", "0x12ab" and " 12AB " are all equal.
    // Ids of different length never match, even when one is the tail of the other; callers must
    // bring both to the same form first.
    auto bare = [](const AnsiString &k) {
        const AnsiString t = AnsiLowerCase(Trim(k));
        return t.startsWith("0x") ? t.mid(2) : t;
    };
    return bare(a) == bare(b);
}

void CopySignatureReport(const StringList &lines, StringList &report)
{
    // Cleared first, so that a text without a verification line leaves an empty report and not the
    // previous one.
    report.Clear();
    const int start = lines.IndexOf(PGPSignatureVerification);
    if (start < 0)
        return;
    // Stops at the first line that does not begin with "***", so starred lines further down in the
    // body are not picked up.
    for (int i = start; i < lines.Count() && lines[i].startsWith("***"); ++i)
        report.Add(lines[i]);
}

void StripDecryptedFrame(StringList &lines)
{
    // Lines before this index are never deleted. The index stays valid through both loops because
    // they remove lines only at or after it.
    const int body = TMsgManager(&lines).EOH() + 1;
    if (lines.IndexOf(BeginPGPDecryptedMessage) < 0)
        return;
    // Each deletion moves the next line into the same place, so the index does not advance. Begin
    // markers of nested frames, "**" lines and blank lines go together until the first real body
    // line.
    while (body < lines.Count()
        && (Trim(lines[body]).isEmpty() || lines[body] == BeginPGPDecryptedMessage
            || lines[body] == "**"))
        lines.Delete(body);
    if (lines.IndexOf(EndPGPDecryptedMessage) < 0)
        return;
    // Trailing blank lines are removed only when an end marker exists. The count is tested against
    // body first, so an empty body ends the loop without touching the lines above it.
    while (lines.Count() > body
        && (Trim(lines[lines.Count() - 1]).isEmpty()
            || lines[lines.Count() - 1] == EndPGPDecryptedMessage))
        lines.Delete(lines.Count() - 1);
}

// ---------------------------------------------------------------------------------------------
// TPgpDlg

TPgpDlg::TPgpDlg(QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("PgpDlg"));
    setWindowTitle(QStringLiteral(" PGP Operation in Progress"));
    // No title-bar buttons: the window closes by itself.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
        | Qt::MSWindowsFixedSizeDialogHint);
    ApplyFont(this, ReadIniFont("dialogfont"));
    Label1 = new QLabel(QStringLiteral("...wait..."), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setGeometry(0, 0, 222, 78);
    setFixedSize(222, 78);
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(10);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    if (owner)
        CenterOverForm(this, owner->window());
}

TPgpDlg::~TPgpDlg()
{
    WipeString(passphrase);
}

void TPgpDlg::reject()
{
    // The window closes by itself when the work is done; Escape does not cut it short.
}

void TPgpDlg::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    FormShow();
}

void TPgpDlg::FormShow()
{
    // Only starts the timer, so showEvent returns and the event loop can paint the window before
    // the long work begins.
    Timer1->start();
}

void TPgpDlg::Timer1Timer()
{
    // A tick can still arrive after the timer was stopped; this test keeps it from starting the
    // work a second time.
    if (!Timer1->isActive())
        return;
    // Stopped before the work, because the prompts and messages opened below run event loops of
    // their own in which the timer would fire again.
    Timer1->stop();
    // The return value overwrites whatever DecryptNymLayers put into result along the way, so the
    // return values are what count.
    result = mode == 4 ? DecryptNymLayers(message) : DecryptOrVerify(message);
    GPGDelay(500);
    // Closes with mrOk after failures too; success has to be read from result.
    done(mrOk);
}

void TPgpDlg::SetStatus(const AnsiString &text)
{
    Label1->setText(ToQString(" " + text + " "));
}

bool TPgpDlg::DecryptOrVerify(StringList &lines)
{
    if (GPGIsPGPSignedMessage(lines)) {
        SetStatus("...verifying...");
        GPGDelay(100);
        return GPGVerifyClearSigned(this, lines);
    }
    SetStatus("getting encryption keys");
    StringList keys;
    if (!GPGListEncryptionKeys(lines, keys) || keys.Count() == 0) {
        ShowMessageDlg(
            this, "Sorry, I failed to get the encryption key(s) of this message.   ", mtError, mbOK);
        return false;
    }
    // Appends a user id for the prompt. Entries with "00000000" or "passphrase" are left as they
    // are, since they give no key id to look up.
    for (int i = 0; i < keys.Count(); ++i)
        if (!keys[i].contains("00000000") && !AnsiLowerCase(keys[i]).contains("passphrase"))
            keys.Put(i, keys[i] + " " + GPGKeyUserID(keys[i]));
    // The loop above may have appended a user id, so only the id is used for the cache. With
    // several keys, the first one stands for the message.
    const AnsiString cacheKey = firstWord(keys[0]);
    WipeString(passphrase);
    bool cached = PassphraseCache && PassphraseCache->Lookup(cacheKey, passphrase);
    bool ok = false;
    // Three tries in all, and a cached passphrase uses up the first: if gpg refuses it, two
    // prompts remain. Each failure empties the passphrase, which is what makes the next round ask.
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        if (passphrase.isEmpty()) {
            GPGDelay(300);
            passphrase = AskDecryptPassphrase(this, keys);
            if (passphrase.isEmpty()) {
                SetStatus("canceling");
                return false;
            }
        }
        GPGDelay(200);
        SetStatus("...decrypting...");
        StringList errors;
        ok = GPGDecrypt(this, lines, passphrase, &errors, true);
        if (ok)
            break;
        GPGDelay(500);
        WipeString(passphrase);
        // Asking again helps only against a wrong passphrase; any other gpg error is shown and
        // ends the work at once.
        if (!badPassphrase(errors)) {
            ShowGPGErrorText(this, errors);
            return false;
        }
        if (cached) {
            dropCached(cacheKey); // a refused passphrase is never offered again
            cached = false;
        }
        ShowMessageDlg(this, "   Bad passphrase!   ", mtInformation, mbOK);
    }
    if (!ok)
        return false;
    // Reached only after gpg accepted the passphrase. The cache takes it over and the member is
    // empty afterwards.
    keepCached(cacheKey, passphrase);
    SetStatus("");
    return true;
}

// Opens several passphrase layers in one go: the phrases are separated by commas, and each opens
// the layer that the one before it laid bare, so the outermost comes first. A failure leaves the
// layers already opened in lines. A text without a PGP message gives false with no message shown.
bool TPgpDlg::DecryptWithPassphrases(StringList &lines, const AnsiString &phrases)
{
    if (lines.IndexOf(BeginPGPMessage) < 0)
        return false;
    SetStatus("...decrypting...");
    // Copied out piece by piece, so no shared copy of a passphrase outlives the wipe.
    QList<AnsiString> parts;
    for (qsizetype start = 0; start < phrases.size();) {
        qsizetype comma = phrases.indexOf(',', start);
        if (comma < 0)
            comma = phrases.size();
        // An empty piece ends the list: "a,b" gives two passphrases, "a,,b" only "a", and ",a"
        // none, which makes the method return false. A comma always separates, so it cannot be
        // part of a passphrase.
        if (comma == start)
            break;
        parts << phrases.mid(start, comma - start);
        start = comma + 1;
    }
    auto wipeAll = [&parts] {
        for (AnsiString &p : parts)
            WipeString(p);
    };
    StringList errors;
    for (int i = 0; i < parts.size(); ++i) {
        if (GPGDecrypt(this, lines, parts[i], &errors, true))
            continue;
        // Wiped before the message box opens, so the pieces do not stay in memory while it waits
        // for the user.
        wipeAll();
        if (errors.Text().contains("BAD_PASSPHRASE")) {
            // The position counts from 1 as the user typed them: if the second of three fails, i
            // is 1 and the text says position 2. With a single passphrase the position is left
            // out.
            const AnsiString text = parts.size() > 1
                ? "Bad passphrase at position " + IntToStr(i + 1) + ".   "
                : AnsiString("Bad passphrase!   ");
            ShowMessageDlg(this, text, mtError, mbOK);
        } else {
            ShowGPGErrorText(this, errors);
        }
        return false;
    }
    wipeAll();
    return !parts.isEmpty();
}

void TPgpDlg::CheckBlending(const AnsiString &keyText)
{
    // Both keys are reduced to short ids of their public-key records, so a long id in the message
    // and a short one in the settings still compare equal. A mismatch only warns; the method
    // returns nothing and decryption goes on.
    const AnsiString messageRecord = keyRecord(keyText);
    const AnsiString nymRecord = keyRecord(nymSettings.Values("keyid"));
    const AnsiString messageKey = GPGShortKeyID(messageRecord);
    const AnsiString nymKey = GPGShortKeyID(nymRecord);
    if (SameKeyID(messageKey, nymKey))
        return;
    blendWarning(this, nymKey + " " + KeyRecordUserID(nymRecord),
        messageKey + " " + KeyRecordUserID(messageRecord));
}

bool TPgpDlg::DecryptNymLayers(StringList &lines)
{
    // Callers hand over PGP messages only; anything else is refused, not trusted.
    if (!GPGIsPGPMessage(lines) || lines.Count() == 0)
        return false;
    // Kept for the signature check at the very end and removed here, so that the tests and gpg
    // calls below see the message alone.
    const AnsiString nymLine = lines[0];
    lines.Delete(0);
    if (GPGIsPGPSignedMessage(lines))
        return GPGVerifyClearSigned(this, lines);
    if (GPGIsVerifiedMessage(lines))
        return DecryptOrVerify(lines);
    SetStatus("getting encryption keys");
    GPGDelay(200);

    StringList keys;
    for (;;) {
        // The return value is not used; the number of keys decides. The list is cleared after each
        // layer, so that keys of the outer layer cannot pass for those of the next.
        GPGListEncryptionKeys(lines, keys);
        if (keys.Count() == 0) {
            ShowMessageDlg(this,
                "Sorry, GPG failed to get the encryption key(s) for this message.   \nPlease try "
                "again.",
                mtError, mbOK);
            return false;
        }
        // The first entry decides the kind of layer: one that mentions a passphrase is symmetric
        // and keeps the loop going, and anything else leads to the public-key layer.
        if (!AnsiLowerCase(keys[0]).contains("passphrase"))
            break;
        // A symmetric layer.
        WipeString(passphrase);
        passphrase = AskNymSymmetricLayerPassphrase(this, keys);
        if (passphrase.isEmpty()) {
            hide();
            return false;
        }
        if (!DecryptWithPassphrases(lines, passphrase)) {
            WipeString(passphrase);
            hide();
            return false;
        }
        if (!GPGIsPGPMessage(lines)) {
            WipeString(passphrase);
            ShowMessageDlg(this,
                "This doesn't look like a nym message. I've decrypted the   \nsymmetric layer(s) "
                "and there is not a PGP encrypted   \nmessage inside!",
                mtInformation, mbOK);
            hide();
            return false;
        }
        // Takes the frame away so that the next round lists the keys of the inner message without
        // the marker lines left by this layer.
        StripDecryptedFrame(lines);
        WipeString(passphrase);
        keys.Clear();
    }

    // The public-key layer.
    GPGDelay(10);
    const bool thrown = keys[0].contains("00000000");
    // The entry gives no key to compare, so the nym's own key id stands in for the prompt and the
    // cache. The blending check then waits until gpg has reported which key it used.
    if (thrown)
        keys.Put(0, nymSettings.Values("keyid"));
    else
        CheckBlending(keys[0]);
    // Taken while the entry is still a bare id, before user ids are added for the prompt.
    const AnsiString cacheKey = keys[0];
    WipeString(passphrase);
    bool cached = PassphraseCache && PassphraseCache->Lookup(cacheKey, passphrase);
    bool described = false;
    // Declared outside the loop because the status lines of the successful run are read after it.
    StringList errors;
    // Five tries, with a cached passphrase counting as one. Unlike DecryptOrVerify, other gpg
    // errors also lead to another prompt; the fifth failure ends the work.
    for (int attempt = 1;; ++attempt) {
        result = true;
        if (passphrase.isEmpty()) {
            // The list is described once, before the first prompt; a second pass would append the
            // user ids again.
            if (!described) {
                for (int i = 0; i < keys.Count(); ++i)
                    if (keys[i] != "0x00000000")
                        keys.Put(i, keys[i] + " " + GPGKeyUserID(firstWord(keys[i])));
                described = true;
            }
            GPGDelay(100);
            passphrase = AskNymKeyLayerPassphrase(this, keys, thrown);
            if (passphrase.isEmpty()) {
                SetStatus("canceling");
                result = false;
                hide();
                return false;
            }
        }
        SetStatus("...decrypting...");
        GPGDelay(10);
        if (GPGDecrypt(this, lines, passphrase, &errors, true))
            break;
        GPGDelay(500);
        QApplication::beep();
        if (badPassphrase(errors)) {
            if (cached) {
                dropCached(cacheKey);
                cached = false;
            }
            ShowMessageDlg(this, "   Bad passphrase!   ", mtInformation, mbOK);
        } else {
            ShowGPGErrorText(this, errors);
        }
        result = false;
        WipeString(passphrase);
        if (attempt >= 5) {
            hide();
            return false;
        }
    }

    const StringList status = statusPart(errors);
    if (thrown) {
        // The key that actually opened the layer (gpg 2 names it in DECRYPTION_KEY).
        AnsiString used = GPGDecryptionKeyID(status);
        // Used when the status lines gave no decryption key. The search runs backwards, so the
        // last NEED_PASSPHRASE line is the one taken; if there is none, the blending check is
        // skipped.
        for (int i = errors.Count() - 1; used.isEmpty() && i >= 1; --i)
            if (errors[i].contains("[GNUPG:] NEED_PASSPHRASE"))
                used = GetField(2, Trim(errors[i]), ' ', "");
        if (!used.isEmpty())
            CheckBlending(used);
    }
    keepCached(cacheKey, passphrase);
    SetStatus("");
    StringList report;
    CopySignatureReport(lines, report);
    // The check returns nothing, so its verdict does not change the outcome: true means that the
    // layers were opened, not that the signature is good.
    checkSignature(this, report, nymLine, &status);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Entry points

bool PGPDecryptVerifyMessage(QWidget *owner, StringList &lines, bool nym)
{
    // Here nym only makes runDialog read and store the settings of a leading "Nym:" line; mode 0
    // still takes the DecryptOrVerify path and does not peel layers.
    return runDialog(owner, lines, 0, nym);
}

bool PGPDecryptNymMessage(QWidget *owner, StringList &lines)
{
    return runDialog(owner, lines, 4, true);
}
