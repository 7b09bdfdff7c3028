// Replies, follow-ups and nym configuration messages are built from text the user copied or
// another program handed over: every byte of it is someone else's. Whatever it holds, the
// message built from it must never carry a field that attaches a local file or changes the
// route ("Attachment:", "Host:", "Chain:", "Fcc:", "Proxy:"), since the stored templates used
// here have none; and the nym-server reply cleaner only ever moves "***" report lines out.
//
// Byte 0 picks the builder and the answer to the "Followup-To: poster" question; the rest is
// the received text.

#include "fuzzenv.h"
#include "message/clipboard.h"
#include "message/msgmans.h"
#include "message/nymstuff.h"
#include "shell/settings.h"
#include "store/vndbs.h"

#include <cstdio>
#include <memory>

using fuzzenv::check;

namespace {

bool ready = false;
bool posterReply = true, posterFollow = false;
// How often the template picker was asked during this input.
int picks = 0;

// The rule the builders keep, written out as the oracle: a header line that reads as one of
// the fields a handed-over text must not bring along.
bool routeOrFileField(const AnsiString &line)
{
    const AnsiString t = AnsiLowerCase(Trim(line));
    for (const char *name : { "attachment:", "host:", "chain:", "fcc:", "proxy:" })
        if (t.startsWith(name))
            return true;
    return false;
}

// The builders fold a group list at its commas, one group a continuation line; a group's name
// is the received text's, but the program reads fields only where a line starts, so there it is
// no field.
void checkHeader(const StringList &message)
{
    const int eoh = MsgEndOfHeader(message);
    bool inGroups = false;
    for (int i = 0; i < eoh && i < message.Count(); ++i) {
        const AnsiString &line = message[i];
        const bool continuation = !line.isEmpty() && (line[0] == ' ' || line[0] == '\t');
        if (!continuation)
            inGroups = line.startsWith("Newsgroups:") || line.startsWith("Post:");
        if (continuation && inGroups)
            continue;
        if (routeOrFileField(line)) {
            fprintf(stderr, "header line %d: %s\n", i, line.constData());
            __builtin_trap();
        }
    }
}

StringList lines(std::initializer_list<const char *> items)
{
    StringList l;
    for (const char *s : items)
        l.Add(s);
    return l;
}

void storeTemplates(TVNDB *db)
{
    WriteTemplate(db, "reply", lines({ "From: me@example.org", "To:", "Subject:", "References:", "Nym:",
                                       "", "-- ", "me" }));
    WriteTemplate(db, "follow", lines({ "From: me@example.org", "Newsgroups:", "Subject:",
                                        "References:", "", "bye" }));
    WriteTemplate(db, "post", lines({ "From: me@example.org", "Post: ", "Subject:", "References:" }));
    WriteTemplate(db, "nymconfig", lines({ "To: config@nym.example", "From:", "Subject: config",
                                           "Nym-Commands: create", "" }));
}

// Stand-ins for the PGP layer: the text stays as it is and nothing is said to be signed.
bool keepNym(QWidget *, StringList &, StringList *status)
{
    if (status)
        status->Clear();
    return true;
}
bool keepVerify(QWidget *, StringList &, bool, StringList *status)
{
    if (status)
        status->Clear();
    return true;
}

void checkCleaner(const StringList &message)
{
    StringList cleaned = message, status;
    CleanNymReply(nullptr, cleaned, status, "nym@nym.example; x; type=x", nullptr);
    check(cleaned.Count() + status.Count() <= message.Count());
    for (const AnsiString &l : status)
        check(l.startsWith("***"));
    // The message's first line that is no report line stays first.
    for (const AnsiString &l : message)
        if (!l.startsWith("***")) {
            check(cleaned.Count() > 0 && cleaned[0] == l);
            break;
        }

    StringList dropped = message;
    DropHandedOverFields(dropped);
    checkHeader(dropped);
    StringList again = dropped;
    DropHandedOverFields(again);
    check(again == dropped);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    if (fuzzenv::initDataDir(argc, argv).isEmpty())
        return 0;
    // The nym-server signature verdict would open a window: it has its own target.
    WriteIniText(SEC_SETTINGS, "IGNORECKT", "1");
    // A template that does not fit sends the user back to the picker: they pick once per input,
    // then cancel, as a person would rather than pick the same template for ever.
    ReplyDialogs().ChooseReplyTemplate = [](QWidget *) {
        return picks++ == 0 ? AnsiString("reply") : AnsiString();
    };
    ReplyDialogs().ChooseFollowupTemplate = [](QWidget *) {
        return picks++ == 0 ? AnsiString("follow") : AnsiString();
    };
    ReplyDialogs().AskFollowupToPoster = [](QWidget *, bool &reply, bool &follow) {
        reply = posterReply;
        follow = posterFollow;
        return true;
    };
    NymChooseTemplateSeam() = [](QWidget *) { return AnsiString(); };
    ReplyDecryptNymMessage = keepNym;
    ReplyDecryptVerifyMessage = keepVerify;
    ready = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ready || size < 1)
        return 0;
    const quint8 mode = data[0];
    const AnsiString text = fuzzenv::bytes(data + 1, size - 1);
    posterReply = mode & 8;
    posterFollow = mode & 16;

    // A fresh scratch database each time: what one input stores (a nym server's type) must not
    // steer the next.
    auto db = std::make_unique<TVNDB>(AnsiString());
    VNDB = db.get();
    storeTemplates(VNDB);
    MessageBoxSeam::clear();
    picks = 0;

    StringList out;
    switch (mode % 4) {
    case 0:
        if (ReplyFromClipboard(nullptr, out, "reply", &text))
            checkHeader(out);
        break;
    case 1:
        if (FollowupFromText(nullptr, out, AnsiString((mode & 4) ? "post" : "follow"), text))
            checkHeader(out);
        break;
    case 2:
        if (NymConfigMessage(nullptr, out, text))
            checkHeader(out);
        break;
    default: {
        StringList message;
        message.SetText(text);
        checkCleaner(message);
        break;
    }
    }
    VNDB = nullptr;
    return 0;
}
