// What gpg writes back: key listings (--with-colons records, read for key ids and user ids) and
// status and error lines (read for the signature outcome, the decryption key and the report).
// Much of it is someone else's text: a hostile key's user id travels through all of them.
//
// The input is read as gpg's lines, both as a listing and as a run's status and error output;
// byte 0 picks whether the nym-server judgement sees the status lines or only the report.

#include "fuzzenv.h"
#include "message/nymstuff.h"
#include "message/sigfaileddlgs.h"
#include "pgp/gpg.h"
#include "pgp/gpg2.h"
#include "pgp/gpgenv.h"

using fuzzenv::check;

namespace {

QList<QByteArray> fields(const AnsiString &record)
{
    return record.split(':');
}

bool hasLineEnd(const AnsiString &s)
{
    return s.contains('\r') || s.contains('\n');
}

void checkListing(const StringList &lines)
{
    StringList merged = lines;
    GPGMergeUidRecords(merged);
    check(merged.Count() == lines.Count());
    for (int i = 0; i < lines.Count(); ++i) {
        const AnsiString type = KeyRecordType(lines[i]);
        check(!hasLineEnd(merged[i]));
        if (type != "pub" && type != "sec") {
            check(merged[i] == lines[i]);
            continue;
        }
        // Only the user id field of a key record is filled in; every other field stays.
        const QList<QByteArray> before = fields(lines[i]), after = fields(merged[i]);
        if (merged[i] != lines[i]) {
            check(after.size() == qMax<qsizetype>(before.size(), 10));
            // (a record shorter than ten fields is padded, whether a user id came or not)
            check(before.value(9).isEmpty());
            for (qsizetype f = 0; f < after.size(); ++f)
                if (f != 9)
                    check(after[f] == before.value(f));
        }
    }
    for (const AnsiString &r : merged) {
        // A key id is at most the eight last characters of field 4, whatever the record holds.
        check(KeyRecordKeyID(r).size() <= 8);
        const AnsiString shortId = GPGShortKeyID(r);
        check(shortId.startsWith("0x") && shortId.size() <= 10);
        check(!KeyRecordUserID(r).contains(':'));
    }
}

const char *const kKeywords[] = { "GOODSIG", "VALIDSIG", "BADSIG", "ERRSIG", "NO_PUBKEY",
    "EXPSIG", "EXPKEYSIG", "REVKEYSIG", "DECRYPTION_OKAY", "DECRYPTION_KEY", "IMPORT_RES",
    "BAD_PASSPHRASE" };

void checkStatus(const StringList &status, const AnsiString &tail, bool judgeByStatus)
{
    const TGPGSignature sig = GPGSignatureOutcome(status);
    const bool good = GPGStatusHas(status, "GOODSIG"), valid = GPGStatusHas(status, "VALIDSIG");
    const bool bad = GPGStatusHas(status, "BADSIG"), err = GPGStatusHas(status, "ERRSIG");
    check((sig == TGPGSignature::Bad) == bad);
    check(sig != TGPGSignature::Good || (good && valid && !err));
    check(sig != TGPGSignature::NoPublicKey || (err && GPGStatusHas(status, "NO_PUBKEY")));
    check(sig != TGPGSignature::None || (!good && !valid && !bad && !err));

    const AnsiString key = GPGDecryptionKeyID(status);
    check(key.size() <= 16 && !key.contains(' ') && !hasLineEnd(key));

    // Text after a status line's keyword (a user id, a file name) never changes what the lines
    // say.
    StringList longer;
    for (const AnsiString &l : status) {
        const QList<QByteArray> w = Trim(l).simplified().split(' ');
        longer.Add(w.size() >= 2 ? Trim(l) + " " + tail : l);
    }
    check(GPGSignatureOutcome(longer) == sig);
    for (const char *kw : kKeywords)
        check(GPGStatusHas(longer, kw) == GPGStatusHas(status, kw));

    // The report: every line gpg's, marked; one that was not verified says so last.
    StringList errors = status;
    const StringList report = GPGBuildSignatureReport(errors, sig);
    check(errors.IsEmpty() && (sig == TGPGSignature::Good || report.Count() >= 2));
    for (const AnsiString &l : report)
        check(l.startsWith("*** ") && !hasLineEnd(l));
    if (sig != TGPGSignature::Good)
        check(report[report.Count() - 1].startsWith("*** NOT VERIFIED: "));

    // Without the nym server's key (gpg is not there to list it) nothing reads as the server's
    // signature; with gpg's status lines, nothing gpg did not verify reads as a good one.
    MessageBoxSeam::clear();
    const StringList reportLines = report;
    const TNymSigVerdict verdict = JudgeNymServerSignature(
        reportLines, "nym@nym.example; x; type=x", judgeByStatus ? &status : nullptr);
    check(verdict != TNymSigVerdict::Good && verdict != TNymSigVerdict::Skipped);
    if (judgeByStatus && sig != TGPGSignature::Good)
        check(verdict != TNymSigVerdict::GoodNotByServer);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzenv::initDataDir(argc, argv);
    // No gpg: the server's keys are never found, and no process is started per input.
    GPGSetProgramPath("/nonexistent/gpg");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray input = fuzzenv::bytes(data + 1, size - 1);
    StringList lines;
    lines.SetText(input);
    checkListing(lines);
    AnsiString tail = input.left(64);
    tail.replace('\r', ' ').replace('\n', ' ');
    checkStatus(lines, tail, data[0] & 1);
    return 0;
}
