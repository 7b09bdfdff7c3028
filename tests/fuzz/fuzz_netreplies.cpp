// Replies of SOCKS proxies and SMTP servers are outside input: the SOCKS handshake and the SMTP
// reply reader must stay within their bounds and end in one clear state, whatever arrives and
// however it is cut into reads.
//
// Input: byte 0 picks the SOCKS level, authentication and target form; byte 1 the size of the
// reads; the rest is what the peer sends.

#include "platform/net/smtpcli.h"
#include "platform/net/socks.h"

#include <cstddef>
#include <cstdint>

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void fuzzSocks(quint8 mode, qsizetype chunk, const QByteArray &input)
{
    static const char *const levels[] = { "4", "4a", "5" };
    TSocksSettings s;
    s.SocksServer = "127.0.0.1";
    s.SocksPort = "1080";
    s.SocksLevel = levels[mode % 3];
    if (mode & 4) {
        s.SocksAuthentication = socksAuthenticateUsercode;
        s.SocksUsercode = "user";
        s.SocksPassword = "password";
    }
    const AnsiString host = (mode & 8) ? AnsiString("192.0.2.1") : AnsiString("mx.example.onion");
    TSocksNegotiator n(s, host, 25, QHostAddress(QStringLiteral("192.0.2.1")));
    const QByteArray first = n.Start();
    check(!n.HasFailed() && !first.isEmpty());

    QByteArray in, out;
    TSocksNegotiator::Step step = TSocksNegotiator::NeedMore;
    qsizetype pos = 0;
    while (pos < input.size() && step == TSocksNegotiator::NeedMore) {
        in += input.mid(pos, chunk);
        pos += chunk;
        const qsizetype before = in.size();
        step = n.Feed(in, out);
        check(in.size() <= before); // a reply is only ever consumed
        check((step == TSocksNegotiator::Failed) == n.HasFailed());
        check(step != TSocksNegotiator::Failed || n.Error() != 0);
        // Nothing the proxy sends makes us send more than the credentials and one request.
        check(out.size() <= 3 + 2 * 255 + 7 + 255);
        // A reply is never longer than a SOCKS 5 reply with a 255-byte name: no unbounded wait.
        check(step != TSocksNegotiator::NeedMore || in.size() < 4 + 1 + 255 + 2);
    }
    // Done and Failed are final.
    QByteArray more = input.left(16), out2;
    if (step != TSocksNegotiator::NeedMore)
        check(n.Feed(more, out2) == step && out2.isEmpty());
}

void fuzzSmtp(qsizetype chunk, const QByteArray &input)
{
    QByteArray rx;
    int linesInReply = 0;
    qsizetype pos = 0;
    while (pos < input.size()) {
        rx += input.mid(pos, chunk);
        pos += chunk;
        for (;;) {
            AnsiString line;
            const TSslSmtpCli::TReplyLineStep step = TSslSmtpCli::NextReplyLine(rx, line);
            if (step == TSslSmtpCli::replyLineTooLong)
                return; // the client gives the connection up here
            if (step == TSslSmtpCli::replyNeedMore)
                break;
            check(line.size() <= TSslSmtpCli::MaxReplyLine && !line.contains('\n'));
            int code = -1;
            bool last = false;
            if (!TSslSmtpCli::ParseReplyLine(line, code, last))
                return; // no reply line: the client gives up too
            check(code >= 0 && code <= 999);
            if (++linesInReply > TSslSmtpCli::MaxReplyLines)
                return;
            if (last)
                linesInReply = 0;
        }
        // What waits for its line end stays bounded.
        check(rx.size() <= TSslSmtpCli::MaxReplyLine + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const quint8 mode = data[0];
    const qsizetype chunk = qsizetype(data[1] % 64) + 1;
    const QByteArray input(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    fuzzSocks(mode, chunk, input);
    fuzzSmtp(chunk, input);
    return 0;
}
