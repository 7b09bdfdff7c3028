#include "remailer/mixpackets.h"

#include "message/mimeencs.h"
#include "message/msgcharsets.h"
#include "message/msgmans.h"
#include "platform/mixlib/mixinternal.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixfiles.h"
#include "remailer/mixmaster.h"
#include "shell/eraser.h"
#include "shell/utility.h"
#include "ui/prevdlgs.h"
#include "shell/settings.h"

#include <QFile>
#include <QFileInfo>

namespace {

MixPreviewFunction g_preview;

int preview(QWidget *owner, const AnsiString &title, const StringList &lines)
{
    return g_preview ? g_preview(owner, title, lines) : ShowPreview(owner, title, lines);
}

// Fields that steer this program only. They must never reach a packet or a recipient, whatever
// the paste settings say.
const char *const kPseudoHeaders[] = {"Proxy:", "PgpBtn:", "Pgp:",  "Sign-On:",
                                      "Host:",  "Fcc:",    "Post:", "Attachment:"};

const char *kNoPacketsText =
    "I've encountered a problem. Mixmaster didn't output any messages    \n"
    "at all! This is most unusual. Try sending your message again and    \n"
    "if the problem continues I suggest reinstalling the program.";

bool isPacketFile(const AnsiString &name)
{
    const QFileInfo fi(ToPath(name));
    return fi.isFile() && !fi.isSymLink();
}

} // namespace

void SetMixPreviewFunction(MixPreviewFunction preview)
{
    g_preview = std::move(preview);
}

StringList MixPoolPackets()
{
    StringList all, packets;
    FindFiles(&all, MixPoolDir() + "*.*", faAnyFile);
    for (const AnsiString &name : all)
        if (isPacketFile(name))
            packets.Add(name);
    return packets;
}

void RemovePseudoHeaders(StringList &lines)
{
    TMsgManager msg(&lines);
    for (const char *name : kPseudoHeaders)
        while (msg.DeleteHeader(name) >= 0) {
        }
    while (msg.DeleteHeader("Chain:") >= 0) {
    }
}

bool PostToNewsgroups(StringList &lines)
{
    TMsgManager msg(&lines);
    if (!msg.HasHeader("Post:"))
        return false;
    const AnsiString groups = msg.GetNewsgroups();
    if (groups.isEmpty())
        return false;
    const int at = msg.DeleteHeader("Post:");
    if (at < 0)
        return false;
    lines.Insert(at, "Newsgroups: " + groups);
    return true;
}

void GetChainAndCopies(TMsgManager &msg, AnsiString &chain, int &copies)
{
    AnsiString v = Trim(msg.GetHeader("Chain:"));
    chain = "*,*,*,*";
    copies = 1;
    if (v.isEmpty())
        return;
    msg.DeleteHeader("Chain:");
    v.replace(" ", "");
    const qsizetype semi = v.indexOf(';');
    const AnsiString list = semi >= 0 ? v.left(semi) : v;
    if (!list.isEmpty())
        chain = list;
    const qsizetype at = AnsiLowerCase(v).indexOf("copies=");
    if (at >= 0) {
        AnsiString n = v.mid(at + 7, 3);
        const qsizetype cut = n.indexOf(';');
        if (cut >= 0)
            n = n.left(cut);
        int value = 0;
        copies = TryStrToInt(n, value) ? value : 1;
    }
}

bool PasteMixHeaders(StringList &lines, bool hybrid, bool post)
{
    TMsgManager msg(&lines);
    if (msg.HasPastedHeaders())
        return false;

    StringList keep;
    keep.SetCommaText(ReadAdvancedString("nonpasteheaders", DEFAULT_NONPASTE_HEADERS));
    for (const char *name : {"Sign-On:", "Chain:", "Host:", "Fcc:"})
        keep.Add(name);
    // Pseudo-headers stay out of the block; they are removed before encryption.
    for (const char *name : kPseudoHeaders)
        keep.Add(name);
    if (post)
        keep.Add("Newsgroups:");
    if (hybrid)
        for (const char *name : {"To:", "Cc:", "Bcc:"})
            keep.Add(name);

    StringList names;
    msg.GetHeaderNames(names);
    const AnsiString from = msg.GetFrom();
    const bool hadFrom = msg.DeleteHeader("From:") >= 0;
    if (hadFrom)
        for (int i = 0; i < names.Count(); ++i)
            if (AnsiSameText(names[i], "From:")) {
                names.Delete(i);
                break;
            }

    bool opened = false;
    for (const AnsiString &name : names) {
        if (keep.IndexOf(name) >= 0)
            continue;
        if (!opened) {
            // A message without a separator line gets one: its body is empty.
            int sep = msg.EOH();
            if (sep >= lines.Count()) {
                lines.Add(AnsiString());
                sep = lines.Count() - 1;
            }
            lines.Insert(sep + 1, "##");
            lines.Insert(sep + 2, AnsiString());
            opened = true;
        }
        const AnsiString single = msg.SingleLineHeader(name);
        msg.DeleteHeader(name);
        if (!single.isEmpty())
            lines.Insert(msg.EOH(), single);
    }
    if (hadFrom)
        lines.Insert(0, "From: " + from);
    return true;
}

int MixEncrypt(const StringList &lines, const AnsiString &chain, int copies, StringList &feedback,
               bool post)
{
    MixBuffer *message = MixlibBufNew();
    MixBuffer *fb = MixlibBufNew();
    for (const AnsiString &line : lines) {
        MixlibBufAppend(message, line.constData(), int(line.size()));
        MixlibBufAppend(message, "\n", 1);
    }
    const bool modified = PruneRemailerGroups();
    const int rc = MixlibEncrypt(post ? 2 : 1, message, chain, copies, fb);
    if (rc == 0)
        MixlibSend();
    if (modified)
        RestoreMlist();
    feedback.SetText(AnsiString(reinterpret_cast<const char *>(fb->data)));
    MixlibBufFree(message);
    MixlibBufFree(fb);
    return rc;
}

namespace {

// Steps 2 to 4 of the preparation: a post named by "Post:" travels with "Newsgroups:"; the route
// and the copies come out of the header.
struct MixRoute
{
    bool post = false;
    AnsiString chain;
    int copies = 1;
};
MixRoute takeRoute(StringList &work)
{
    MixRoute r;
    r.post = PostToNewsgroups(work);
    TMsgManager msg(&work);
    GetChainAndCopies(msg, r.chain, r.copies);
    return r;
}

// Steps 6 and 7: the references, the fields the remailers never see, and what is left declared
// and folded as it leaves the machine.
void finishMixText(StringList &work)
{
    TMsgManager msg(&work);
    // 6. References folded one id a line, unless they already stand in the pasted block.
    const int g = msg.FindHeader("##");
    const int r = msg.FindHeader("References:");
    if (!(g >= 0 && (r < 0 || r >= g))) {
        const AnsiString refs = msg.GetReferences(true);
        if (!refs.isEmpty()) {
            const int at = msg.DeleteHeader("References:");
            if (at >= 0)
                work.Insert(at, "References: " + refs);
        }
    }

    // 7. Fields the remailers never see; then every pseudo-header, wherever it stands.
    for (const char *name : {"Sign-On:", "Host:", "From:", "Bcc:", "Fcc:"})
        msg.DeleteHeader(name);
    // A blind copy on a further Bcc: line would show its recipients to every other one.
    while (msg.DeleteHeader("Bcc:") >= 0) {
    }
    RemovePseudoHeaders(work);
    // What is left leaves the machine: its 8-bit text declared, its long fields folded.
    DeclareOutgoingText(work);
}

// The message's attachments encoded as the sending session encodes them, when that can be done
// without a question (every file there, every method known); false when it can't.
bool encodeAttachmentsQuietly(StringList &work)
{
    if (!HasAttachmentHeader(work))
        return true;
    for (const AnsiString &entry : AttachmentEntries(work)) {
        const AnsiString path = AttachmentEntryPath(entry);
        const AnsiString method = AnsiLowerCase(Trim(GetField(1, entry, ',', AnsiString())));
        if (!QFileInfo(ResolveTextPath(path).path).isFile() || !AttachmentNamesTwoFiles(path).isEmpty()
            || !(method.isEmpty() || method == "base64" || method == "uuencode" || method == "x-uuencode"))
            return false;
    }
    return EncodeAttachments(nullptr, &work, false);
}

void refusePackets(QWidget *owner, const AnsiString &text)
{
    // A refusal at Queue, as the others are.
    ShowMessageDlg(owner, text + "\n\nYour message hasn't been queued.", mtError, mbOK);
}

} // namespace

bool CheckMixPackets(QWidget *owner, const StringList &lines, bool bySize)
{
    StringList work(lines);
    if (TMsgManager(&work).FindHeader("Chain:") < 0)
        return true;
    const MixRoute route0 = [&] {
        StringList copy(work);
        return takeRoute(copy);
    }();
    std::vector<std::string> route;
    std::string why;
    // A chain that cannot be read is the chain check's to speak of.
    if (!mixlib::SplitChain(route0.chain.toStdString(), route, why))
        return true;
    const AnsiString rule = mixlib::kSeveralPacketsText;
    // Copies are packets of their own, whatever the size.
    if (!mixlib::ChainCarriesPackets(route, 1, route0.copies, why)) {
        refusePackets(owner,
            "Problem! Your chain names every remailer up to the exit, and each of your "
                + IntToStr(route0.copies) + " copies would be a packet of its own on that one route. "
                + rule + "\n\nPlease put a * into your chain before its last remailer, or send one copy.");
        return false;
    }
    // Only a route without a random remailer before the exit is refused for its size (the
    // oversize check has spoken of a message too large for any route).
    if (!bySize || mixlib::ChainCarriesPackets(route, 2, 1, why))
        return true;

    // The message as the sending session hands it to the packet library, and the library's own
    // plan of the packets for it.
    if (!encodeAttachmentsQuietly(work))
        return true; // the session asks about the attachments; what it then makes is not known here
    const MixRoute r = takeRoute(work);
    if (ReadIniBool(SEC_SETTINGS, "pasteheaders"))
        PasteMixHeaders(work, IsHybridExit(r.chain), r.post);
    finishMixText(work);
    std::string text;
    for (const AnsiString &line : work) {
        text.append(line.constData(), size_t(line.size()));
        text += '\n';
    }
    std::string error;
    const auto dir = mixlib::CachedDirectory(QFile::encodeName(ToPath(MixDataDir())).toStdString(), error);
    if (!dir)
        return true; // the session reports a file it cannot read
    size_t chunks = 0;
    const bool planned = mixlib::PlanPackets(*dir, r.post ? 2 : 1, text, r.chain.toStdString(), r.copies, chunks, why);
    mixlib::Wipe(text);
    if (planned)
        return true;
    if (why == rule.toStdString() && chunks > 1) {
        refusePackets(owner,
            "Problem! Your message comes to " + IntToStr(int(chunks))
                + " packets for the remailers (each carries some 10K), and your chain names every "
                  "remailer up to the exit. " + rule
                + "\n\nPlease put a * into your chain before its last remailer, or make your message "
                  "smaller.");
        return false;
    }
    refusePackets(owner, "Problem! The remailer packets of your message can't be made as it stands:   \n"
            + AnsiString(why.data(), qsizetype(why.size())));
    return false;
}

bool MixEncodeMessage(QWidget *owner, StringList &lines, StringList &feedback, bool previewFlag)
{
    // 1. The working copy; the caller's lines change only on success.
    StringList work(lines);
    const bool paste = ReadIniBool(SEC_SETTINGS, "pasteheaders");

    // 2, 3, 4. Post, route and copies.
    const MixRoute route = takeRoute(work);
    const bool post = route.post;
    const AnsiString chain = route.chain;
    const int copies = route.copies;
    const bool hybrid = IsHybridExit(chain);

    // 5. The pasted block, shown before it goes.
    if (paste && PasteMixHeaders(work, hybrid, post)) {
        if (previewFlag && preview(owner, "mixmaster headers pasted", work) == 2) {
            feedback.SetText(kMixUserCanceled);
            return false;
        }
        Delay(300);
    }

    // 6, 7.
    finishMixText(work);

    // 8. An empty pool: whatever stands there afterwards was made by this encryption.
    EraseFolder(MixPoolDir(), false);
    if (!MixPoolPackets().IsEmpty()) {
        const AnsiString text = "Sorry, I couldn't empty the Mixmaster pool directory, " +
                                MixPoolDir() +
                                "! I won't make new packets while old files are still there.";
        ShowMessageDlg(owner, text, mtError, mbOK);
        feedback.SetText(text);
        return false;
    }
    const AnsiString type2 = MixType2ListFile();
    if (QFile::exists(ToPath(type2)))
        QFile::remove(ToPath(type2));

    // 9.
    const int rc = MixEncrypt(work, chain, copies, feedback, post);
    if (rc != 0)
        return false;

    // 10. The packets.
    const StringList packets = MixPoolPackets();
    if (packets.IsEmpty()) {
        ShowMessageDlg(owner, kNoPacketsText, mtError, mbOK);
        return false;
    }
    lines.Assign(packets);
    return true;
}

bool ChainHasBrokenLink(const AnsiString &pair, const AnsiString &chain, AnsiString &first,
                        AnsiString &second)
{
    first = GetField(0, pair, ',', AnsiString());
    second = GetField(1, pair, ',', AnsiString());
    if (first == "*" && second == "*")
        return false;
    StringList items;
    items.SetCommaText(chain);
    bool found = false;
    if (first == "*") {
        for (int i = 1; i < items.Count() && !found; ++i)
            found = AnsiSameText(items[i], second);
        first = "any remailer";
    } else if (second == "*") {
        for (int i = 0; i + 1 < items.Count() && !found; ++i)
            found = AnsiSameText(items[i], first);
        second = "any remailer";
    }
    if (!found)
        found = ("," + chain + ",").contains("," + pair + ",");
    return found;
}

bool FindBrokenLink(const StringList &chains, AnsiString &report)
{
    StringList pairs;
    if (!LoadBrokenChains(pairs))
        return false;
    for (const AnsiString &chain : chains)
        for (const AnsiString &pair : pairs) {
            AnsiString first, second;
            if (ChainHasBrokenLink(pair, chain, first, second)) {
                report = "broken chain: " + pair;
                return true;
            }
        }
    return false;
}

bool FindDuplicateChains(const StringList &chains, AnsiString &report)
{
    StringList work(chains);
    StringList repeated;
    while (work.Count() >= 2) {
        const AnsiString chain = work[0];
        work.Delete(0);
        bool again = false;
        for (int i = work.Count() - 1; i >= 0; --i)
            if (AnsiSameText(work[i], chain)) {
                work.Delete(i);
                again = true;
            }
        if (again)
            repeated.Add(chain);
    }
    if (repeated.IsEmpty())
        return false;
    report = "duplicate chains: " + repeated.Text();
    return true;
}

void WipeMixPool()
{
    StringList packets = MixPoolPackets();
    if (!packets.IsEmpty())
        EraseFiles(packets, false);
}
