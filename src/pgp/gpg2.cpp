#include "gpg2.h"

#include "gpgerrdlgs.h"
#include "pgpactdlgs.h"
#include "store/dbsecmodedlgs.h"

#include "platform/text/atomicfile.h"
#include "platform/text/inifile.h"
#include "platform/text/privatefile.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "shell/utility.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

const char *const BeginPGPMessage = "-----BEGIN PGP MESSAGE-----";
const char *const EndPGPMessage = "-----END PGP MESSAGE-----";
const char *const BeginPGPSignedMessage = "-----BEGIN PGP SIGNED MESSAGE-----";
const char *const BeginPGPSignature = "-----BEGIN PGP SIGNATURE-----";
const char *const EndPGPSignature = "-----END PGP SIGNATURE-----";
const char *const BeginPGPDecryptedVerifiedMessage = "*** BEGIN PGP DECRYPTED/VERIFIED MESSAGE ***";
const char *const EndPGPDecryptedVerifiedMessage = "*** END PGP DECRYPTED/VERIFIED MESSAGE ***";
const char *const BeginPGPDecryptedMessage = "*** BEGIN PGP DECRYPTED MESSAGE ***";
const char *const EndPGPDecryptedMessage = "*** END PGP DECRYPTED MESSAGE ***";
const char *const PGPSignatureVerification = "*** PGP SIGNATURE VERIFICATION ***";
const char *const BeginPGPVerifiedMessage = "*** BEGIN PGP VERIFIED MESSAGE ***";
const char *const EndPGPVerifiedMessage = "*** END PGP VERIFIED MESSAGE ***";

// ---------------------------------------------------------------- text tests

namespace {

bool pairAfter(const StringList &lines, const char *begin, const char *end)
{
    const int b = lines.IndexOf(begin);
    if (b < 0)
        return false;
    const int e = lines.IndexOf(end);
    return e > b;
}

StringList linesOf(const QByteArray &bytes)
{
    StringList l;
    l.SetText(bytes);
    return l;
}

// A pause that processes nothing, as before the bad-passphrase box.
void plainPause(int ms)
{
    QThread::msleep(ulong(ms));
}

} // namespace

bool GPGIsPGPMessage(const StringList &lines)
{
    return pairAfter(lines, BeginPGPMessage, EndPGPMessage) || GPGIsPGPSignedMessage(lines);
}

bool GPGIsPGPSignedMessage(const StringList &lines)
{
    return pairAfter(lines, BeginPGPSignedMessage, EndPGPSignature);
}

bool GPGIsVerifiedMessage(const StringList &lines)
{
    return lines.IndexOf(PGPSignatureVerification) >= 0;
}

// ---------------------------------------------------------------- message routines

void SplitMessageHeaders(StringList &headers, StringList &message)
{
    headers.Clear();
    // A text without the blank line that ends a header block is all body.
    const int blank = int(message.Items().indexOf(AnsiString("")));
    if (blank < 0)
        return;
    for (int i = 0; i <= blank; ++i) {
        headers.Add(message[0]);
        message.Delete(0);
    }
}

void RestoreMessageHeaders(StringList &message, const StringList &headers)
{
    for (int i = 0; i < headers.Count(); ++i)
        message.Insert(i, headers[i]);
}

void EndWithSingleBlankLine(StringList &message)
{
    while (message.Count() > 0 && Trim(message[message.Count() - 1]).isEmpty())
        message.Delete(message.Count() - 1);
    message.Add("");
}

void TrimLinesRight(StringList &message)
{
    for (int i = 0; i < message.Count(); ++i)
        message.Put(i, TrimRight(message[i]));
}

void GPGSplitSignatureBlock(StringList &signature, StringList &message)
{
    signature.Clear();
    const int i = int(message.Items().indexOf(AnsiString("-- ")));
    if (i <= 0)
        return;
    while (message.Count() > i) {
        signature.Add(message[i]);
        message.Delete(i);
    }
}

bool GPGMaskArmorVersion(StringList &lines)
{
    for (int i = 0; i < lines.Count(); ++i) {
        if (lines[i].startsWith("Version:")) {
            lines.Put(i, "Version: N/A");
            return true;
        }
    }
    return false;
}

int GPGExtractArmorBlock(StringList &message, StringList &block)
{
    block.Clear();
    int index = message.IndexOf(BeginPGPMessage);
    if (index < 0)
        index = message.IndexOf(BeginPGPSignedMessage);
    if (index < 0)
        return -1;
    while (message.Count() > index) {
        const AnsiString line = message[index];
        message.Delete(index);
        if (line == "**")
            continue;
        block.Add(line);
        if (line == EndPGPMessage || line == EndPGPSignature)
            break;
    }
    return index;
}

void GPGInsertLinesAt(StringList &message, StringList lines, int index)
{
    TrimEmptyLines(lines);
    for (int i = 0; i < lines.Count(); ++i)
        message.Insert(index + i, lines[i]);
}

void GPGRepairArmorTail(StringList &message)
{
    if (message.Count() == 0)
        return;
    int end = -1;
    for (int i = message.Count() - 1; i > 0; --i) {
        if (message[i].contains("-----END PGP")) {
            end = i;
            break;
        }
    }
    if (end <= 0)
        return;
    AnsiString crc = message[end - 1];
    const qsizetype p = crc.indexOf("=3D");
    if (p >= 0) {
        crc.replace(p, 3, "=");
        message.Put(end - 1, crc);
    }
    if (end - 2 >= 0 && message[end - 2].contains("=3D")) {
        AnsiString data = message[end - 2];
        data.replace("=3D", "=");
        message.Put(end - 2, data);
    }
}

namespace {

// The heading and gpg's own lines of a report, from the first "Signature made" line on, or every
// line when `whole` and there is none. Empty when no line is left.
StringList reportLines(StringList &errorLines, bool whole)
{
    int first = 0;
    while (first < errorLines.Count() && !errorLines[first].contains("Signature made"))
        ++first;
    if (first == errorLines.Count() && whole)
        first = 0;
    StringList report;
    if (first < errorLines.Count()) {
        report.Add(PGPSignatureVerification);
        for (int i = first; i < errorLines.Count(); ++i)
            if (errorLines[i].startsWith("gpg:"))
                report.Add("*** " + errorLines[i].mid(5, 128));
    }
    errorLines.Clear();
    return report;
}

// Why a text is not verified, in the frame and in the report's last line.
const char *unverifiedReason(TGPGSignature sig)
{
    switch (sig) {
    case TGPGSignature::Bad:
        return "BAD SIGNATURE";
    case TGPGSignature::NoPublicKey:
        return "NO PUBLIC KEY";
    case TGPGSignature::Unchecked:
        return "SIGNATURE NOT CHECKED";
    case TGPGSignature::None:
    case TGPGSignature::Good:
        break;
    }
    return "NO SIGNATURE";
}

} // namespace

StringList GPGBuildVerifyReport(StringList &errorLines)
{
    StringList report = reportLines(errorLines, false);
    if (report.Count() > 0)
        report.Add("*** Verified "
            + QDateTime::currentDateTime()
                  .toString(QStringLiteral("MM/dd/yy HH:mm:ss"))
                  .toLatin1());
    return report;
}

TGPGSignature GPGSignatureOutcome(const StringList &status)
{
    bool good = false, valid = false, bad = false, error = false, noKey = false, other = false;
    for (const AnsiString &l : status) {
        const QList<QByteArray> w = Trim(l).simplified().split(' ');
        if (w.size() < 2 || w[0] != "[GNUPG:]")
            continue;
        const QByteArray &kw = w[1];
        good = good || kw == "GOODSIG";
        valid = valid || kw == "VALIDSIG";
        bad = bad || kw == "BADSIG";
        error = error || kw == "ERRSIG";
        noKey = noKey || kw == "NO_PUBKEY";
        other = other || kw == "EXPSIG" || kw == "EXPKEYSIG" || kw == "REVKEYSIG";
    }
    if (bad)
        return TGPGSignature::Bad;
    if (error && noKey)
        return TGPGSignature::NoPublicKey;
    if (error || other || (good != valid))
        return TGPGSignature::Unchecked;
    return good ? TGPGSignature::Good : TGPGSignature::None;
}

namespace {

// One frame line: edge is "BEGIN" or "END". A decrypted frame keeps its "*** END PGP DECRYPTED"
// start whatever the signature: a reply cuts its quote there.
AnsiString frameLine(TGPGSignature sig, bool decrypted, const char *edge)
{
    const bool begin = AnsiString(edge) == "BEGIN";
    if (sig == TGPGSignature::Good)
        return decrypted ? (begin ? BeginPGPDecryptedVerifiedMessage : EndPGPDecryptedVerifiedMessage)
                         : (begin ? BeginPGPVerifiedMessage : EndPGPVerifiedMessage);
    if (decrypted && sig == TGPGSignature::None)
        return begin ? BeginPGPDecryptedMessage : EndPGPDecryptedMessage;
    return AnsiString("*** ") + edge + (decrypted ? " PGP DECRYPTED" : " PGP")
        + " UNVERIFIED MESSAGE (" + unverifiedReason(sig) + ") ***";
}

} // namespace

AnsiString GPGBeginFrame(TGPGSignature sig, bool decrypted)
{
    return frameLine(sig, decrypted, "BEGIN");
}

AnsiString GPGEndFrame(TGPGSignature sig, bool decrypted)
{
    return frameLine(sig, decrypted, "END");
}

StringList GPGBuildSignatureReport(StringList &errorLines, TGPGSignature sig)
{
    if (sig == TGPGSignature::Good)
        return GPGBuildVerifyReport(errorLines);
    StringList report = reportLines(errorLines, true);
    if (report.Count() == 0)
        report.Add(PGPSignatureVerification);
    report.Add(AnsiString("*** NOT VERIFIED: ") + unverifiedReason(sig));
    return report;
}

// ---------------------------------------------------------------- outgoing operations

namespace {

enum class Op { ClearSign, Conventional, Encrypt, EncryptSign };

bool outgoing(Op op, QWidget *owner, StringList &message, const AnsiString &signKey,
    const AnsiString &recipients, bool maskVersion, const AnsiString *passphrase)
{
    static const char *const progress[] = { "PGP signing...", "PGP encrypting...",
        "PGP encrypting...", "PGP encrypting/signing..." };
    static const char *const closing[] = { "Done!", "Done...", "Done...", "Done!..." };
    const int k = int(op);
    GPGSendStatusText(owner, progress[k]);

    GPGCommand cmd;
    switch (op) {
    case Op::ClearSign:
        cmd = GPGCommandLine("clearsign", GPGTemplates::clearsign);
        break;
    case Op::Conventional:
        cmd = GPGCommandLine("cencrypt", GPGTemplates::cencrypt);
        GPGNoSymkeyCache(cmd);
        break;
    case Op::Encrypt:
        cmd = GPGCommandLine("encrypt", GPGTemplates::encrypt);
        break;
    case Op::EncryptSign:
        cmd = GPGCommandLine("encryptsign", GPGTemplates::encryptsign);
        break;
    }

    // Ids that gpg could take for options never reach it.
    QList<AnsiString> ids;
    if (op == Op::ClearSign || op == Op::EncryptSign)
        ids << signKey;
    QList<AnsiString> recipArgs;
    if (op == Op::Encrypt || op == Op::EncryptSign) {
        recipArgs = GPGRecipientArgs(recipients);
        for (int i = 0; i < recipArgs.size(); i += 2)
            ids << recipArgs[i];
    }
    if (!GPGCheckKeyIds(owner, ids)) {
        GPGSendStatusText(owner, closing[k]);
        return false;
    }

    StringList signature, headers;
    switch (op) {
    case Op::ClearSign:
        GPGSplitSignatureBlock(signature, message);
        SplitMessageHeaders(headers, message);
        EndWithSingleBlankLine(message);
        TrimLinesRight(message);
        ReplaceFirst("%signkey%", signKey, cmd);
        break;
    case Op::Conventional:
        SplitMessageHeaders(headers, message);
        EndWithSingleBlankLine(message);
        break;
    case Op::Encrypt:
        SplitMessageHeaders(headers, message);
        EndWithSingleBlankLine(message);
        ReplaceFirst("%recipkey%", recipArgs, cmd);
        break;
    case Op::EncryptSign:
        SplitMessageHeaders(headers, message);
        TrimLinesRight(message);
        EndWithSingleBlankLine(message);
        ReplaceFirst("%signkey%", signKey, cmd);
        ReplaceFirst("%recipkey%", recipArgs, cmd);
        break;
    }

    const QByteArray input = message.Text();
    QByteArray output;
    TGPGConsole4 gpg(owner);
    const bool ran = gpg.Run(cmd, passphrase, &input, &output);
    bool ok = false;
    if (ran) {
        switch (op) {
        case Op::ClearSign:
            ok = GPGStatusHas(gpg.StatusLines, "SIG_CREATED");
            break;
        case Op::Conventional:
        case Op::Encrypt:
            ok = GPGStatusHas(gpg.StatusLines, "END_ENCRYPTION");
            break;
        case Op::EncryptSign:
            ok = GPGStatusHas(gpg.StatusLines, "SIG_CREATED")
                && GPGStatusHas(gpg.StatusLines, "END_ENCRYPTION");
            break;
        }
        if (!ok) {
            if (op == Op::ClearSign && GPGStatusHas(gpg.StatusLines, "BAD_PASSPHRASE")) {
                plainPause(300);
                ShowMessageDlg(owner, "Bad passphrase!   ", mtInformation, mbOK);
            } else {
                if (op == Op::ClearSign)
                    plainPause(300);
                else
                    GPGDelay(300);
                ShowGPGError(owner, gpg.ErrorLines, gpg.StatusLines);
            }
        }
    }

    StringList body = message;
    if (ok) {
        body = linesOf(output);
        if (maskVersion) {
            // A clear-signed text comes before its signature armour and may hold a line of its
            // own starting with "Version:" (gpg 2.2 writes no version header): only the
            // signature armour is masked, or the signed text would change under its signature.
            const int from = op == Op::ClearSign ? body.IndexOf(BeginPGPSignature) : 0;
            if (from >= 0) {
                StringList armour;
                for (int i = from; i < body.Count(); ++i)
                    armour.Add(body[i]);
                if (GPGMaskArmorVersion(armour))
                    for (int i = 0; i < armour.Count(); ++i)
                        body.Put(from + i, armour[i]);
            }
        }
        const bool markers = op == Op::ClearSign
            ? body.IndexOf(BeginPGPSignedMessage) >= 0 && body.IndexOf(BeginPGPSignature) >= 0
            : body.IndexOf(BeginPGPMessage) >= 0 && body.IndexOf(EndPGPMessage) >= 0;
        if (!markers) {
            ShowMessageDlg(owner,
                op == Op::ClearSign
                    ? AnsiString("The signing appears to have failed! I can't find the   \n")
                        + BeginPGPSignedMessage + " and/or " + BeginPGPSignature + "   \nmarkers!"
                    : AnsiString("The encryption appears to have failed! I can't find the   \n"
                                 "-----Begin PGP Message----- and/or -----End PGP Message-----   \n"
                                 "markers!"),
                mtError, mbOK);
            ok = false;
        }
    }
    if (ok)
        message = body;
    RestoreMessageHeaders(message, headers);
    if (signature.Count() > 0) {
        if (ok)
            message.Add("");
        message.AddStrings(signature);
    }
    GPGSendStatusText(owner, closing[k]);
    GPGDelay(200);
    return ok;
}

} // namespace

bool GPGClearSign(QWidget *owner, StringList &message, const AnsiString &signKey, bool maskVersion,
    const AnsiString &passphrase)
{
    return outgoing(Op::ClearSign, owner, message, signKey, "", maskVersion, &passphrase);
}

bool GPGEncryptConventional(
    QWidget *owner, StringList &message, const AnsiString &passphrase, bool maskVersion)
{
    return outgoing(Op::Conventional, owner, message, "", "", maskVersion, &passphrase);
}

bool GPGEncrypt(QWidget *owner, StringList &message, const AnsiString &recipients, bool maskVersion)
{
    return outgoing(Op::Encrypt, owner, message, "", recipients, maskVersion, nullptr);
}

bool GPGEncryptSign(QWidget *owner, StringList &message, const AnsiString &recipients,
    bool maskVersion, const AnsiString &passphrase, const AnsiString &signKey)
{
    return outgoing(Op::EncryptSign, owner, message, signKey, recipients, maskVersion, &passphrase);
}

bool TGPG::Sign(StringList &message, const AnsiString &signKey, const AnsiString &passphrase)
{
    return GPGClearSign(m_owner, message, signKey, MaskVersion(), passphrase);
}

bool TGPG::Encrypt(StringList &message, const AnsiString &recipients)
{
    return GPGEncrypt(m_owner, message, recipients, MaskVersion());
}

bool TGPG::EncryptSign(StringList &message, const AnsiString &recipients,
    const AnsiString &passphrase, const AnsiString &signKey)
{
    return GPGEncryptSign(m_owner, message, recipients, MaskVersion(), passphrase, signKey);
}

bool TGPG::EncryptConventional(StringList &message, const AnsiString &passphrase)
{
    return GPGEncryptConventional(m_owner, message, passphrase, MaskVersion());
}

// ---------------------------------------------------------------- incoming operations

bool GPGVerifyClearSigned(QWidget *owner, StringList &message, StringList *status)
{
    GPGSendStatusText(owner, "PGP verifying...");
    GPGCommand cmd = GPGCommandLine("verifyclear", GPGTemplates::verifyclear);
    StringList block;
    if (status)
        status->Clear();
    if (message.IndexOf(BeginPGPSignedMessage) < 0) {
        GPGSendStatusText(owner, "Done!");
        return false;
    }
    const int index = GPGExtractArmorBlock(message, block);
    const QByteArray input = block.Text();
    QByteArray output;
    TGPGConsole4 gpg(owner);
    const bool ran = gpg.Run(cmd, nullptr, &input, &output);
    bool verified = false;
    if (ran) {
        // gpg's status lines are the verdict; its exit code and its words are not.
        const TGPGSignature sig = GPGSignatureOutcome(gpg.StatusLines);
        verified = sig == TGPGSignature::Good;
        StringList errors = gpg.ErrorLines;
        StringList report = GPGBuildSignatureReport(errors, sig);
        StringList text = linesOf(output);
        TrimEmptyLines(text);
        // A block gpg could not read at all stays as it came, inside its frame.
        if (text.Count() == 0)
            text = block;
        block = report;
        block.Add(GPGBeginFrame(sig, false));
        block.Add("");
        block.AddStrings(text);
        block.Add("");
        block.Add(GPGEndFrame(sig, false));
        if (status)
            *status = gpg.StatusLines;
    } else {
        GPGDelay(300);
        ShowGPGError(owner, gpg.ErrorLines, gpg.StatusLines);
    }
    GPGInsertLinesAt(message, block, index);
    GPGSendStatusText(owner, "Done!");
    GPGDelay(200);
    return verified;
}

bool GPGDecrypt(QWidget *owner, StringList &message, const AnsiString &passphrase,
    StringList *errors, bool quiet)
{
    GPGSendStatusText(owner, "PGP decrypting...");
    GPGCommand cmd = GPGCommandLine("decrypt", GPGTemplates::decrypt);
    // A nym message's layers may be symmetric: their passphrase stays out of gpg-agent.
    GPGNoSymkeyCache(cmd);
    if (errors)
        errors->Clear();
    StringList block;
    if (message.IndexOf(BeginPGPMessage) < 0) {
        GPGSendStatusText(owner, "Done!");
        return false;
    }
    const int index = GPGExtractArmorBlock(message, block);
    if (index < 0) {
        GPGSendStatusText(owner, "Done!");
        return false;
    }
    const QByteArray input = block.Text();
    QByteArray output;
    TGPGConsole4 gpg(owner);
    const bool ran = gpg.Run(cmd, &passphrase, &input, &output);
    const bool ok = ran && GPGStatusHas(gpg.StatusLines, "DECRYPTION_OKAY");
    if (ok) {
        StringList text = linesOf(output);
        TrimEmptyLines(text);
        // The decryption worked; the frame and the report say what became of a signature.
        const TGPGSignature sig = GPGSignatureOutcome(gpg.StatusLines);
        StringList errs = gpg.ErrorLines;
        block = sig == TGPGSignature::None ? StringList() : GPGBuildSignatureReport(errs, sig);
        block.Add(GPGBeginFrame(sig, true));
        block.Add("");
        block.AddStrings(text);
        block.Add("");
        block.Add(GPGEndFrame(sig, true));
    } else if (ran && !quiet) {
        GPGDelay(300);
        ShowGPGError(owner, gpg.ErrorLines, gpg.StatusLines);
    }
    // Whatever gpg decrypted of a failed attempt is not kept anywhere.
    if (!ok)
        WipeString(output);
    if (errors) {
        errors->AddStrings(gpg.ErrorLines);
        errors->Add("-----");
        errors->AddStrings(gpg.StatusLines);
    }
    GPGInsertLinesAt(message, block, index);
    GPGSendStatusText(owner, "Done!");
    GPGDelay(200);
    return ok;
}

bool GPGListEncryptionKeys(StringList &message, StringList &keys)
{
    keys.Clear();
    if (message.Count() == 0)
        return false;
    GPGRepairArmorTail(message);
    GPGCommand cmd = GPGCommandLine("listencryptionkeys", GPGTemplates::listencryptionkeys);
    StringList headers;
    SplitMessageHeaders(headers, message);
    const QByteArray input = message.Text();
    QByteArray output;
    TGPGConsole4 gpg(nullptr);
    const bool ran = gpg.Run(cmd, nullptr, &input, &output);
    if (ran) {
        for (const AnsiString &l : gpg.StatusLines) {
            if (!l.contains("ENC_TO"))
                continue;
            const QList<QByteArray> w = Trim(l).simplified().split(' ');
            if (w.size() > 2 && w[2].size() == 16)
                keys.Add("0x" + w[2].right(8));
        }
        for (const AnsiString &l : gpg.ErrorLines)
            if (l.contains("passphrase"))
                keys.Add(Trim(l.mid(19, 64)));
    } else {
        GPGDelay(300);
        ShowGPGError(GPGActiveForm(), gpg.ErrorLines, gpg.StatusLines);
    }
    RestoreMessageHeaders(message, headers);
    return ran;
}

// ---------------------------------------------------------------- Secure Mode

namespace {

// A file name that gpg can never read as an option.
AnsiString safePath(const AnsiString &path)
{
    return path.startsWith('-') ? "./" + path : path;
}

bool appendSizeTrailer(const AnsiString &path, quint64 size, AnsiString &err)
{
    const int fd = OpenPrivateFile(path.constData(), O_WRONLY | O_APPEND);
    if (fd < 0) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    unsigned char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = uchar(size >> (8 * i));
    const bool ok = ::write(fd, b, 8) == 8 && ::fsync(fd) == 0;
    if (!ok)
        err = path + ": " + std::strerror(errno);
    ::close(fd);
    return ok;
}

// One OpenPGP packet header (old or new format) at p[0..n): its tag, and where its body starts
// and how long it is. A partial or indeterminate length gives length -1.
struct PacketHeader {
    int tag = -1;
    int headerSize = 0;
    qint64 length = -1;
};

bool readPacketHeader(const unsigned char *p, qint64 n, PacketHeader &h)
{
    if (n < 2 || !(p[0] & 0x80))
        return false;
    if (p[0] & 0x40) {
        h.tag = p[0] & 0x3F;
        const unsigned b = p[1];
        if (b < 192) {
            h.headerSize = 2;
            h.length = b;
        } else if (b < 224) {
            if (n < 3)
                return false;
            h.headerSize = 3;
            h.length = ((qint64(b) - 192) << 8) + p[2] + 192;
        } else if (b == 255) {
            if (n < 6)
                return false;
            h.headerSize = 6;
            h.length = (qint64(p[2]) << 24) | (p[3] << 16) | (p[4] << 8) | p[5];
        } else {
            h.headerSize = 2; // a partial body length
        }
        return true;
    }
    h.tag = (p[0] >> 2) & 0x0F;
    switch (p[0] & 3) {
    case 0:
        h.headerSize = 2;
        h.length = p[1];
        break;
    case 1:
        if (n < 3)
            return false;
        h.headerSize = 3;
        h.length = (p[1] << 8) | p[2];
        break;
    case 2:
        if (n < 5)
            return false;
        h.headerSize = 5;
        h.length = (qint64(p[1]) << 24) | (p[2] << 16) | (p[3] << 8) | p[4];
        break;
    default:
        h.headerSize = 1; // indeterminate
        break;
    }
    return true;
}

bool isSymmetricFileStart(const QByteArray &head)
{
    const auto *p = reinterpret_cast<const unsigned char *>(head.constData());
    const qint64 n = head.size();
    // First the symmetric-key encrypted session key: tag 3, a whole length, version 4 (or 5 of
    // later gpg versions), a cipher, and for version 4 a known string-to-key specifier.
    PacketHeader skesk;
    if (!readPacketHeader(p, n, skesk) || skesk.tag != 3 || skesk.length < 4
        || skesk.headerSize + skesk.length > n)
        return false;
    const unsigned char *body = p + skesk.headerSize;
    if (body[0] == 4) {
        static const int s2kSize[] = { 2, 10, -1, 11 }; // simple, salted, -, iterated and salted
        if (body[1] == 0 || body[2] > 3 || s2kSize[body[2]] < 0
            || skesk.length < 2 + s2kSize[body[2]])
            return false;
    } else if (body[0] != 5 || body[1] == 0) {
        return false;
    }
    // Then the encrypted data: symmetrically encrypted, with integrity protection, or AEAD.
    PacketHeader data;
    const qint64 at = skesk.headerSize + skesk.length;
    return readPacketHeader(p + at, n - at, data)
        && (data.tag == 9 || data.tag == 18 || data.tag == 20);
}

} // namespace

bool GPGIsOpenPGPFile(const AnsiString &fileName)
{
    // Judged by the packets the program's own encryption starts with, never by asking gpg: gpg
    // takes many byte strings for OpenPGP data (a stray literal-data packet among them, which it
    // would even unpack into a file of its own).
    QFile f(ToPath(fileName));
    if (fileName.isEmpty() || !f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(128);
    // The length trailer follows the encrypted data.
    return f.size() > 8 + 2 + 2 && isSymmetricFileStart(head);
}

namespace {

constexpr quint64 kSecureModeImageLimit = quint64(1) << 31;
quint64 g_secureModeImageLimitForTest = 0;

// A size as the user reads it, exact: bytes in groups of three digits.
AnsiString sizeText(quint64 bytes)
{
    AnsiString digits = AnsiString::number(bytes);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, ',');
    return digits + (bytes == 1 ? " byte" : " bytes");
}

// A link at a name the replacement writes or erases is nothing this program left there: it is
// removed itself, never followed (an erasure or a check through it would reach whatever it
// points to), and the user learns of it. False when a link is still there.
bool removeLinkAt(const AnsiString &name)
{
    struct stat st;
    if (::lstat(name.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return true;
    const bool removed = ::unlink(name.constData()) == 0 || errno == ENOENT;
    const AnsiString why = removed ? AnsiString() : AnsiString(std::strerror(errno));
    ShowMessageDlg(GPGActiveForm(),
        "I found a symbolic link at " + name
            + ", a name I use only while I replace the database file.  \n"
            + (removed ? AnsiString("I've removed the link itself without following it; what it "
                                    "points to is left as it is.   ")
                       : "I couldn't remove it (" + why
                        + "), so I won't encrypt the database until it is gone.   "),
        mtWarning, mbOK);
    return removed;
}

// The command that takes the Secure Mode passphrase out of its holder.
GPGCommand holderDecryptCommand()
{
    GPGCommand cmd = GPGCommandLine("decryptstreamtostring", GPGTemplates::decryptstreamtostring);
    GPGNoSymkeyCache(cmd);
    GPGNoKeyrings(cmd);
    return cmd;
}

// One encryption of a database image into its file, in steps that may run apart: Prepare and
// Finish on the user-interface thread, Run (gpg and the file replacement) on any thread.
class ImageEncryption {
public:
    // The image is read as it stood at Prepare (the reading given, or its bytes as they stand):
    // db may change while Run goes on.
    bool Prepare(TVNDB *db, std::unique_ptr<TMemoryStream::Reading> reading = {})
    {
        if (!db || !GPGFilesPresent())
            return false;
        dbFile = db->GetFileName();
        if (!reading && db->GetMemoryStream())
            reading = db->GetMemoryStream()->BeginReading();
        if (!reading || reading->Size() == 0 || dbFile.isEmpty()) {
            prepareProblem = !reading && !dbFile.isEmpty()
                ? AnsiString("another write of the database is still running")
                : AnsiString("there is no database image to encrypt");
            return false;
        }
        // An image larger than a Secure Mode file can bring back is never encrypted: the file
        // it replaced would be lost for one that can't be opened.
        if (quint64(reading->Size()) > GPGSecureModeImageLimit()) {
            ShowMessageDlg(GPGActiveForm(),
                "Problem! The database has grown to " + sizeText(quint64(reading->Size()))
                    + ", and I can open an encrypted database of at most "
                    + sizeText(GPGSecureModeImageLimit())
                    + ".  \nSo I haven't encrypted it: the database file stays as it was. Delete "
                      "what you don't need and pack the database, or quit Secure Mode.   ",
                mtError, mbOK);
            return false;
        }
        image = std::move(reading);
        // A database whose own file is a temporary database file (the packed one) is written to
        // that name alone, and keeps what it has until the new encryption is complete: gpg then
        // writes beside it.
        ownIsTemp = IsTempDatabaseFileName(dbFile);
        tmp = EncryptionTempName(dbFile);
        cmd = GPGCommandLine("cencrypttofile", GPGTemplates::cencrypttofile);
        GPGNoSymkeyCache(cmd);
        GPGNoKeyrings(cmd);
        ReplaceFirst("%filename%", safePath(tmp), cmd);
        if (!removeLinkAt(tmp) || (!ownIsTemp && !removeLinkAt(AsideDatabaseFileName(dbFile))))
            return false;
        // A plain image (or, when asked, the old encrypted one) is erased once the new file is
        // in place. A copy an interrupted replacement left aside is erased first.
        const bool exists = !ownIsTemp && QFileInfo::exists(ToPath(dbFile));
        wasPlain = exists && !GPGIsOpenPGPFile(dbFile);
        erase = wasPlain
            || (exists && !GetDataDir().isEmpty() && ReadAdvancedBool("wipeencrypteddb", false));
        if (!ownIsTemp && QFileInfo::exists(ToPath(AsideDatabaseFileName(dbFile))))
            GPGEraseFile(AsideDatabaseFileName(dbFile));
        // So is an unencrypted temporary an interrupted plain save left: Run would only unlink it.
        if (QFileInfo::exists(ToPath(tmp)) && !GPGIsOpenPGPFile(tmp))
            GPGEraseFile(tmp);
        GPGPrepareHome();
        return true;
    }

    // Shows nothing: Finish says what failed. A stop flag set meanwhile ends gpg and keeps the
    // file as it was, up to the moment the replacement begins.
    void Run(bool detached, const AnsiString &passphrase, const std::atomic<bool> *stop = nullptr)
    {
        gpg.Detached = detached;
        gpg.Stop = stop;
        // gpg writes into a file that is the user's alone from its first byte: it keeps the mode
        // of a file that exists, and would make a new one by the umask.
        const int fd = CreatePrivateFile(tmp.constData());
        if (fd < 0) {
            error = tmp + ": " + std::strerror(errno);
            return;
        }
        ::close(fd);
        StringList out;
        const qint64 size = image->Size();
        const bool ran = gpg.RunSourceToLines(cmd, passphrase,
            [this](char *buffer, qint64 room) { return image->Read(buffer, room); }, out);
        Release();

        // Only a whole, confirmed encryption may take the database file's place.
        if (!(ran && gpg.ExitCode == 0 && gpg.InputComplete
                && GPGStatusHas(gpg.StatusLines, "END_ENCRYPTION")
                && QFileInfo::exists(ToPath(tmp)))) {
            ::unlink(tmp.constData());
            gpgFailed = true;
            return;
        }
        if (!appendSizeTrailer(tmp, quint64(size), error)) {
            ::unlink(tmp.constData());
            return;
        }
        // A file that the next start would not take for an encrypted database never replaces
        // one (a changed command line may make gpg write armour, for one).
        if (!GPGIsOpenPGPFile(tmp)) {
            ::unlink(tmp.constData());
            unreadable = true;
            return;
        }
        if (stop && stop->load()) {
            ::unlink(tmp.constData());
            return;
        }
        if (ownIsTemp) {
            if (::rename(tmp.constData(), dbFile.constData()) != 0) {
                error = dbFile + ": " + std::strerror(errno);
                ::unlink(tmp.constData());
                return;
            }
            written = SyncDirectoryOf(dbFile, &error);
            inPlace = !written;
            return;
        }
        // The new file replaces the old one in one rename; the old contents wait under the
        // aside name for Finish to erase them.
        replaced = ReplaceDatabaseFile(tmp, dbFile, erase, error, keepAside, &inPlace);
        if (replaced == ReplaceResult::Failed) {
            if (!inPlace)
                ::unlink(tmp.constData());
            return;
        }
        written = true;
    }

    // After a Run whose new file took the old one's place but whose rename the disk did not
    // confirm (InPlace): makes the rename durable, and only that; Finish then does the rest.
    void SyncAgain()
    {
        error.clear();
        if (ownIsTemp) {
            written = SyncDirectoryOf(dbFile, &error);
            inPlace = !written;
            return;
        }
        replaced = CompleteDatabaseReplacement(dbFile, erase, error, keepAside, &inPlace);
        written = replaced != ReplaceResult::Failed;
    }
    bool InPlace() const { return inPlace; }

    // Ends the reading of the image (what it kept goes with it).
    void Release() { image.reset(); }

    // Quiet, a failure shows nothing: the caller's box says Problem().
    bool Finish(bool quiet = false)
    {
        QWidget *owner = GPGActiveForm();
        if (!gpg.RunFailure.isEmpty() && !quiet)
            ShowMessageDlg(owner, gpg.RunFailure, mtError, mbOK);
        if (gpgFailed) {
            if (!quiet) {
                GPGDelay(200);
                ShowGPGError(owner, gpg.ErrorLines, gpg.StatusLines);
            }
            return false;
        }
        if (unreadable) {
            if (!quiet)
                ShowMessageDlg(owner,
                    "Problem! gpg didn't write the binary encryption with a passphrase that I "
                    "can   \nread back (see the command line 'cencrypttofile' in the [gpg] section "
                    "of the settings file).  \nThe database file stays as it was.",
                    mtError, mbOK);
            return false;
        }
        if (!written) {
            if (!quiet)
                ShowMessageDlg(owner,
                    "Problem! I couldn't write the encrypted database:  \n" + error, mtError,
                    mbOK);
            return false;
        }
        const AnsiString aside = AsideDatabaseFileName(dbFile);
        if (erase && QFileInfo::exists(ToPath(aside)))
            GPGEraseFile(aside);
        // The eraser only unlinks a name that shares its file with another one: the unencrypted
        // database then lives on under that other name, and only the user can find it.
        if (replaced == ReplaceResult::StillLinked && wasPlain)
            ShowMessageDlg(owner,
                "Warning! The database is encrypted now, but the unencrypted database file had   \n"
                "another name (a hard link), and I can't erase what that name still holds:   \n"
                    + error
                    + "\nFind that name and delete it securely, or your unencrypted database "
                      "stays readable there.",
                mtWarning, mbOK);
        return true;
    }

    // What Finish said went wrong, in one line.
    AnsiString Problem() const
    {
        if (!gpg.RunFailure.isEmpty())
            return gpg.RunFailure;
        if (gpgFailed) {
            AnsiString said;
            for (const AnsiString &line : gpg.ErrorLines)
                if (!Trim(line).isEmpty())
                    said = Trim(line);
            return said.isEmpty() ? AnsiString("gpg could not encrypt it") : "gpg said: " + said;
        }
        if (unreadable)
            return "gpg didn't write the binary encryption with a passphrase that I can read "
                   "back (see the command line 'cencrypttofile' in the [gpg] section of the "
                   "settings file)";
        return error;
    }
    // After a failed Prepare: why, when it said nothing itself.
    AnsiString PrepareProblem() const { return prepareProblem; }
    bool Written() const { return written; }

private:
    std::unique_ptr<TMemoryStream::Reading> image;
    AnsiString dbFile, tmp, error, prepareProblem;
    GPGCommand cmd;
    bool ownIsTemp = false, wasPlain = false, erase = false, gpgFailed = false,
         unreadable = false, written = false;
    // The new file is in place, its rename not yet known to be on disk.
    bool inPlace = false;
    ReplaceResult replaced = ReplaceResult::Failed;
    // The replacement leaves the old contents aside: Finish erases them, on the user-interface
    // thread.
    static bool keepAside(const AnsiString &) { return true; }
    TGPGConsole gpg { nullptr };
};

// The session's durable write in Secure Mode: the passphrase taken out of its holder, gpg and
// the replacement all run on a worker thread over a reading of the image, so the windows stay
// responsive however large it is.
class GPGSecureModeWrite : public TSecureModeWrite {
public:
    explicit GPGSecureModeWrite(std::unique_ptr<TMemoryStream::Reading> image)
        : image(std::move(image))
    {
    }
    ~GPGSecureModeWrite() override
    {
        WipeString(key);
        WipeString(holder);
    }
    // False with problem empty when it said why itself.
    bool Prepare(TVNDB *db, AnsiString &problem)
    {
        problem.clear();
        if (!GPGFilesPresent())
            return false;
        const TMemoryStream *held = db ? db->GetPassphraseStream() : nullptr;
        if (!held || held->Size() == 0 || !db->GetSessionKey(key) || key.isEmpty()) {
            problem = "I couldn't take the passphrase out of its keeping";
            return false;
        }
        holder = QByteArray(held->Memory(), qsizetype(held->Size()));
        unlockCmd = holderDecryptCommand();
        unlock.Detached = true;
        unlock.Stop = AbandonFlag();
        if (encryption.Prepare(db, std::move(image)))
            return true;
        problem = encryption.PrepareProblem();
        return false;
    }
    bool Run() override
    {
        // What the last run left: its new file is in place, only the rename's sync failed.
        if (encryption.InPlace()) {
            encryption.SyncAgain();
            return true;
        }
        AnsiString passphrase;
        const bool ran = unlock.RunStreamToText(unlockCmd, key, holder, passphrase);
        WipeString(key);
        unlocked = ran && GPGStatusHas(unlock.StatusLines, "DECRYPTION_OKAY");
        if (unlocked && !Abandoned())
            encryption.Run(true, passphrase, AbandonFlag());
        encryption.Release();
        WipeString(passphrase);
        return true;
    }
    // Shows nothing on a failure: the box that asks whether to try again says Problem(), once.
    bool Finish() override
    {
        // Abandoned short of the replacement: the file is as it was, and nothing is said.
        if (Abandoned() && !encryption.Written())
            return false;
        return unlocked && encryption.Finish(true);
    }
    AnsiString Problem() const override
    {
        if (unlocked)
            return encryption.Problem();
        if (!unlock.RunFailure.isEmpty())
            return unlock.RunFailure;
        AnsiString said;
        for (const AnsiString &line : unlock.ErrorLines)
            if (!Trim(line).isEmpty())
                said = Trim(line);
        return "I couldn't take the passphrase out of its keeping"
            + (said.isEmpty() ? AnsiString() : " (gpg said: " + said + ")");
    }
    bool InPlace() const override { return unlocked && encryption.InPlace(); }

private:
    std::unique_ptr<TMemoryStream::Reading> image;
    AnsiString key;
    QByteArray holder;
    GPGCommand unlockCmd;
    TGPGConsole unlock { nullptr };
    bool unlocked = false;
    ImageEncryption encryption;
};

} // namespace

quint64 GPGSecureModeImageLimit()
{
    return g_secureModeImageLimitForTest ? g_secureModeImageLimitForTest : kSecureModeImageLimit;
}

void GPGSetSecureModeImageLimitForTest(quint64 bytes)
{
    g_secureModeImageLimitForTest = bytes;
}

bool GPGEncryptFileConventional(TVNDB *db, AnsiString &passphrase)
{
    struct Wipe {
        AnsiString &p;
        ~Wipe() { WipeString(p); }
    } wipe { passphrase };

    ImageEncryption encryption;
    if (passphrase.isEmpty() || !encryption.Prepare(db))
        return false;
    encryption.Run(false, passphrase);
    return encryption.Finish();
}

bool GPGDecryptFileConventional(
    TVNDB *db, const AnsiString &passphrase, AnsiString *problem, AnsiString *refusal)
{
    AnsiString none;
    AnsiString &why = problem ? *problem : none;
    why.clear();
    if (refusal)
        refusal->clear();
    if (!db)
        return false;
    if (!GPGFilesPresent()) {
        why = "gpg can't be run, so I can't decrypt it.";
        return false;
    }
    TMemoryStream *mem = db->GetMemoryStream();
    const AnsiString dbFile = db->GetFileName();
    if (!mem || dbFile.isEmpty() || passphrase.isEmpty())
        return false;
    QWidget *owner = GPGActiveForm();
    QFile file(ToPath(dbFile));
    if (!file.open(QIODevice::ReadOnly)) {
        why = "I can't read it: " + dbFile + ": " + FromQString(file.errorString());
        return false;
    }
    const qint64 encrypted = file.size() - 8;
    quint64 size = 0;
    if (encrypted > 0 && file.seek(encrypted)) {
        const QByteArray trailer = file.read(8);
        for (int i = 0; i < trailer.size() && trailer.size() == 8; ++i)
            size |= quint64(uchar(trailer[i])) << (8 * i);
    }
    // Sizes the memory image cannot hold are refused before gpg runs: a file cut short has lost
    // its trailer, and what stands in its place is no size.
    if (size == 0 || size > GPGSecureModeImageLimit() || !file.seek(0)) {
        why = "It is cut short or damaged: its last 8 bytes don't give the size of a database.";
        return false;
    }

    GPGCommand cmd = GPGCommandLine("decryptfromfile", GPGTemplates::decryptfromfile);
    GPGNoSymkeyCache(cmd);
    GPGNoKeyrings(cmd);
    ReplaceFirst("%filename%", "-", cmd);
    TGPGConsole gpg(owner);
    gpg.KeepEventsTurning = true;
    // gpg reads the encrypted data without the trailer, piece by piece from the file, and writes
    // the image straight into memory of its own: neither is ever held twice. The database's
    // image changes only when the whole of it came back.
    TMemoryStream image;
    if (!image.SetSize(qint64(size))) {
        why = "I can't make room for it in memory.";
        return false;
    }
    // No page is mapped ahead of gpg: each one comes in as gpg's output reaches it, so nothing is
    // zeroed only to be written over, and a trailer that claims more than gpg gives costs none.
    qint64 fed = 0, filled = 0;
    const bool ran = gpg.RunSourceToArea(cmd, passphrase,
        [&](char *buffer, qint64 room) -> qint64 {
            const qint64 n = file.read(buffer, std::min(room, encrypted - fed));
            if (n > 0)
                fed += n;
            return n;
        },
        image.Memory(), qint64(size), filled);
    const bool ok = ran && gpg.ExitCode == 0 && GPGStatusHas(gpg.StatusLines, "DECRYPTION_OKAY")
        && !GPGStatusHas(gpg.StatusLines, "BAD_PASSPHRASE") && quint64(filled) == size
        && !gpg.OutputLimitHit;
    const bool stored = ok && mem->TakeBytes(image);
    if (stored)
        mem->Seek(0);
    // gpg refuses a wrong passphrase by its own status; every other failure is in the file,
    // and another passphrase cannot mend it.
    if (!stored && !GPGStatusHas(gpg.StatusLines, "BAD_PASSPHRASE")) {
        if (!ran)
            why = "gpg could not decrypt it.";
        else if (ok)
            why = "Another write of the database is still running.";
        else if (GPGStatusHas(gpg.StatusLines, "DECRYPTION_OKAY"))
            why = "It is damaged: it doesn't decrypt to the size its last 8 bytes give.";
        else
            why = "It is damaged or cut short: gpg can't decrypt it whole.";
    }
    if (!stored && ran && refusal && GPGStatusHas(gpg.StatusLines, "BAD_PASSPHRASE")) {
        // gpg's own words of the refusal ("decryption failed: Bad session key"), for the caller.
        for (const AnsiString &line : gpg.ErrorLines)
            if (!Trim(line).isEmpty())
                *refusal = Trim(line);
        for (const AnsiString &line : gpg.ErrorLines)
            if (line.contains("failed")) {
                *refusal = Trim(line);
                break;
            }
    } else if (!stored && ran) {
        GPGDelay(200);
        ShowGPGError(owner, gpg.ErrorLines, gpg.StatusLines);
    }
    return stored;
}

namespace {

// Runs work on a worker thread while the windows keep painting and timers run (user input held
// until it is done); here when no thread can be had. The caller's data stays where it is: the
// worker borrows it.
bool runOnWorker(const std::function<bool()> &work)
{
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false, result = false;
    // What the work threw on the worker (a want of memory) is thrown again here, as it would
    // have been had it run here.
    std::exception_ptr thrown;
    std::thread worker;
    try {
        worker = std::thread([&] {
            bool r = false;
            try {
                r = work();
            } catch (...) {
                thrown = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex);
            result = r;
            done = true;
            cv.notify_all();
        });
    } catch (const std::system_error &) {
        return work();
    } catch (const std::bad_alloc &) {
        return work();
    }
    const auto doneSoon = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; });
    };
    if (QCoreApplication::instance())
        WaitHoldingInput(doneSoon);
    else
        while (!doneSoon()) { }
    worker.join();
    if (thrown)
        std::rethrow_exception(thrown);
    return result;
}

// gpg's symmetric encryption of a short text; with onWorker gpg runs on a worker thread (its key
// derivation takes a second or so) while the windows keep turning.
bool encryptStringToStream(
    const AnsiString &key, const AnsiString &text, QByteArray &stream, bool onWorker)
{
    if (!GPGFilesPresent())
        return false;
    // Our own copy of the key, wiped afterwards; the holder's copy stays.
    AnsiString k(key.constData(), key.size());
    GPGCommand cmd = GPGCommandLine("encryptstringtostream", GPGTemplates::encryptstringtostream);
    GPGNoSymkeyCache(cmd);
    GPGNoKeyrings(cmd);
    TGPGConsole gpg(GPGActiveForm());
    QByteArray out;
    bool ran;
    if (onWorker) {
        GPGPrepareHome();
        gpg.Detached = true;
        ran = runOnWorker([&] { return gpg.RunTextToStream(cmd, k, text, out); });
        if (!gpg.RunFailure.isEmpty())
            ShowMessageDlg(GPGActiveForm(), gpg.RunFailure, mtError, mbOK);
    } else {
        ran = gpg.RunTextToStream(cmd, k, text, out);
    }
    WipeString(k);
    const bool ok = ran && GPGStatusHas(gpg.StatusLines, "END_ENCRYPTION");
    if (ok)
        stream.append(out);
    else {
        GPGDelay(200);
        ShowGPGError(GPGActiveForm(), gpg.ErrorLines, gpg.StatusLines);
    }
    GPGDelay(200);
    return ok;
}

} // namespace

bool GPGEncryptStringToStream(const AnsiString &key, const AnsiString &text, QByteArray &stream)
{
    return encryptStringToStream(key, text, stream, false);
}

bool GPGDecryptStreamToString(const AnsiString &key, const QByteArray &stream, AnsiString &text)
{
    WipeString(text);
    if (!GPGFilesPresent())
        return false;
    if (stream.isEmpty())
        return false;
    AnsiString k(key.constData(), key.size());
    TGPGConsole gpg(GPGActiveForm());
    const bool ran = gpg.RunStreamToText(holderDecryptCommand(), k, stream, text);
    WipeString(k);
    const bool ok = ran && GPGStatusHas(gpg.StatusLines, "DECRYPTION_OKAY");
    if (!ok) {
        WipeString(text);
        GPGDelay(200);
        ShowGPGError(GPGActiveForm(), gpg.ErrorLines, gpg.StatusLines);
    }
    GPGDelay(200);
    return ok;
}

namespace {

bool encryptStringToMemory(
    const AnsiString &key, const AnsiString &text, TMemoryStream &stream, bool onWorker)
{
    QByteArray out;
    if (!encryptStringToStream(key, text, out, onWorker))
        return false;
    const bool ok = stream.SetSize(0) && stream.Write(out.constData(), out.size()) == out.size();
    WipeString(out);
    if (!ok)
        stream.Clear();
    return ok;
}

} // namespace

bool GPGEncryptStringToStream(const AnsiString &key, const AnsiString &text, TMemoryStream &stream)
{
    return encryptStringToMemory(key, text, stream, false);
}

bool GPGDecryptStreamToString(const AnsiString &key, const TMemoryStream &stream, AnsiString &text)
{
    return GPGDecryptStreamToString(key, stream.RawView(), text);
}

bool GPGStoreSecureModePassphrase(TVNDB *db, AnsiString &passphrase)
{
    struct Wipe {
        AnsiString &p;
        ~Wipe() { WipeString(p); }
    } wipe { passphrase };

    TMemoryStream *holder = db ? db->GetPassphraseStream() : nullptr;
    if (!holder || passphrase.isEmpty() || !GPGFilesPresent())
        return false;
    AnsiString key;
    // gpg's key derivation runs on a worker: the window that asked (or the start-up) keeps
    // painting meanwhile, and the passphrase stays where it is until it is wiped here.
    const bool ok = db->GetSessionKey(key) && !key.isEmpty()
        && encryptStringToMemory(key, passphrase, *holder, true);
    WipeString(key);
    return ok;
}

bool GPGGetSecureModePassphrase(TVNDB *db, AnsiString &passphrase)
{
    WipeString(passphrase);
    const TMemoryStream *holder = db ? db->GetPassphraseStream() : nullptr;
    if (!holder || holder->Size() == 0 || !GPGFilesPresent())
        return false;
    AnsiString key;
    const bool ok = db->GetSessionKey(key) && !key.isEmpty()
        && GPGDecryptStreamToString(key, *holder, passphrase);
    WipeString(key);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Secure Mode through gpg

bool TGPGSecureModeCrypto::IsOpenPGPFile(const AnsiString &fileName)
{
    return GPGIsOpenPGPFile(fileName);
}

bool TGPGSecureModeCrypto::AskPassphrase(QWidget *owner, AnsiString &passphrase)
{
    return SecModeAskPassphrase(owner, passphrase);
}

bool TGPGSecureModeCrypto::DecryptDatabase(TVNDB *db, const AnsiString &passphrase)
{
    return ::DecryptDatabase(db, passphrase, &lastProblem, &lastRefusal);
}

bool TGPGSecureModeCrypto::EncryptDatabase(TVNDB *db, const AnsiString &passphrase)
{
    return ::EncryptDatabase(db, passphrase);
}

int TGPGSecureModeCrypto::AskPermission(TVNDB *db, QWidget *owner)
{
    return SecModeAskPermission(db, owner);
}

bool TGPGSecureModeCrypto::ChangeSecureMode(TVNDB *db, QWidget *owner)
{
    return SecModeChangeSecureMode(db, owner);
}

bool TGPGSecureModeCrypto::StoreSecureModePassphrase(TVNDB *db, AnsiString &passphrase)
{
    return GPGStoreSecureModePassphrase(db, passphrase);
}

bool TGPGSecureModeCrypto::GetSecureModePassphrase(TVNDB *db, AnsiString &passphrase)
{
    return GPGGetSecureModePassphrase(db, passphrase);
}

std::unique_ptr<TSecureModeWrite> TGPGSecureModeCrypto::PrepareWrite(
    std::unique_ptr<TMemoryStream::Reading> image, TVNDB *db)
{
    auto write = std::make_unique<GPGSecureModeWrite>(std::move(image));
    if (!write->Prepare(db, lastPrepareProblem))
        return nullptr;
    return write;
}

TGPGSecureModeCrypto *GPGSecureModeCrypto()
{
    static TGPGSecureModeCrypto crypto;
    return &crypto;
}
