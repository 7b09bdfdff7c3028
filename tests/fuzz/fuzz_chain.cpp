// The "Chain:" field of a message the user wrote, pasted or had handed over: checked against the
// remailer keyring and rewritten into the one form the packet maker reads. What the check lets
// through is exactly what the packet maker then builds from: every link a known remailer or "*",
// one to ten copies, and a second check finds nothing left to change.
//
// Byte 0: bit 0 wraps the first line of the rest as the value of a "Chain:" field in a small
// message (else the rest is the whole message); bit 1 answers "No" to the middleman question.

#include "fuzzenv.h"
#include "message/msgmans.h"
#include "platform/mixlib/mixinternal.h"
#include "remailer/mixchains.h"
#include "remailer/mixfiles.h"
#include "remailer/mixpackets.h"

#include <QFile>

using fuzzenv::check;

namespace {

bool ready = false;

// The keyring: the real 2026 file (eight remailers, three of them middlemen), read on a day when
// every key in it is valid, so that the check and the packet maker know the same names.
const char kPubring[] = VNO_FUZZ_KEYRING;

StringList known;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    const AnsiString dir = fuzzenv::initDataDir(argc, argv);
    if (dir.isEmpty())
        return 0;
    QFile::remove(ToPath(dir + "pubring.mix"));
    if (!QFile::copy(QString::fromLocal8Bit(kPubring), ToPath(dir + "pubring.mix")))
        return 0;
    mixlib::SetClockForTesting(std::time_t(*mixlib::ParseDate("2026-02-05")) * 86400 + 43200);
    StringList middlemen;
    ready = LoadChainRemailers(nullptr, known, middlemen) && known.Count() == 8;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ready || size < 1)
        return 0;
    const quint8 mode = data[0];
    const QByteArray rest = fuzzenv::bytes(data + 1, size - 1);
    StringList lines;
    if (mode & 1) {
        const qsizetype end = rest.indexOf('\n');
        AnsiString value = end < 0 ? rest : rest.left(end);
        value.replace('\r', ' ');
        lines.Add("To: someone@example.com");
        lines.Add("Chain: " + value);
        lines.Add("Subject: hello");
        lines.Add("");
        lines.Add("Body line");
    } else {
        lines.SetText(rest);
    }

    MessageBoxSeam::clear();
    if (mode & 2)
        MessageBoxSeam::queueAnswer(mrNo);
    const StringList before = lines;
    const bool ok = CheckChainHeader(nullptr, lines);
    MessageBoxSeam::clear();
    if (!ok) {
        // A refusal leaves the message as it was.
        check(lines == before);
        return 0;
    }
    // Checked once, nothing is left to change.
    // (A middleman kept at the end was the user's choice: the same answer again.)
    StringList again = lines;
    MessageBoxSeam::queueAnswer(mrNo);
    check(CheckChainHeader(nullptr, again));
    check(again == lines);
    MessageBoxSeam::clear();

    TMsgManager msg(&lines);
    if (msg.FindHeader("Chain:") < 0 || Trim(msg.GetHeader("Chain:")).isEmpty())
        return 0;
    AnsiString chain;
    int copies = 0;
    GetChainAndCopies(msg, chain, copies);
    check(copies >= 1 && copies <= 10);
    StringList items;
    items.SetCommaText(chain);
    check(items.Count() > 0);
    for (const AnsiString &item : items)
        check(item == "*" || known.IndexOf(item) >= 0);
    return 0;
}
