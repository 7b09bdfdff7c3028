#include "ui/composesend.h"

#include "message/good2go.h"
#include "message/mimeencs.h"
#include "message/msgcharsets.h"
#include "message/msgmans.h"
#include "pgp/gpgoutgoing.h"
#include "platform/text/lostchars.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixfiles.h"
#include "remailer/mixmaster.h"
#include "remailer/mixpackets.h"
#include "remailer/statsdlgs.h"
#include "shell/eraser.h"
#include "shell/utility.h"
#include "store/vndbs.h"
#include "transport/smtpdlgs.h"
#include "ui/prevdlgs.h"
#include "shell/settings.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

bool fileExists(const AnsiString &name)
{
    return QFileInfo(ToPath(name)).isFile();
}


// The value of the first Pgp: or PgpBtn: field that still asks for something, or "" when none
// does. The sending session strips these fields, so one left behind would let the message go
// out in the clear.
AnsiString pendingPgpRequest(const StringList &lines)
{
    StringList copy = lines;
    TMsgManager mm(&copy);
    for (const char *name : { "PgpBtn:", "Pgp:" }) {
        while (mm.FindHeader(name) >= 0) {
            const AnsiString value = mm.GetHeader(name);
            if (!value.isEmpty())
                return value;
            mm.DeleteHeader(name);
        }
    }
    return AnsiString();
}

// The editor's lines as the clean-up leaves them: leading blank lines, then leading lines that
// begin with "#", then those that begin with "***" go; lines of blanks become empty.
StringList cleanedLines(StringList lines, bool pace)
{
    auto dropWhile = [&](auto leading) {
        while (lines.Count() > 0 && leading(lines[0])) {
            lines.Delete(0);
            if (pace)
                Delay(25);
        }
    };
    dropWhile([](const AnsiString &l) { return Trim(l).isEmpty(); });
    dropWhile([](const AnsiString &l) { return l.startsWith('#'); });
    dropWhile([](const AnsiString &l) { return l.startsWith("***"); });
    for (int i = 0; i < lines.Count(); ++i)
        if (!lines[i].isEmpty() && Trim(lines[i]).isEmpty())
            lines.Put(i, AnsiString());
    return lines;
}

bool hasChainField(StringList lines)
{
    return TMsgManager(&lines).FindHeader("Chain:") >= 0;
}

// The To: fields stay out of the pasted block, and travel as the packets' destinations, when
// nothing is pasted or the exit is a hybrid one (as the packet step decides).
bool recipientsAsDestinations(StringList lines)
{
    if (!ReadIniBool(SEC_SETTINGS, "pasteheaders"))
        return true;
    TMsgManager mm(&lines);
    AnsiString chain;
    int copies = 1;
    GetChainAndCopies(mm, chain, copies);
    return IsHybridExit(chain);
}

AnsiString missingStatsFileText(const char *name)
{
    return AnsiString("Problem! The file '") + name
        + "' is missing from the application  \n"
          "directory. You need to do a stats update before continuing. Be  \n"
          "sure "
        + name + " is checked for update!";
}

// Whole days between the two times, cut toward zero.
long long wholeDaysBetween(const QDateTime &a, const QDateTime &b)
{
    const double days = std::fabs(double(a.msecsTo(b))) / 86400000.0;
    return static_cast<long long>(days);
}

AnsiString staleFileText(const char *upperName, long long days)
{
    return AnsiString("Your ") + upperName + " is " + IntToStr(days)
        + " old. You need to update it before   \n"
          "you send any more mail. The best thing is to leave mlist.txt,  \n"
          "rlist.txt and pubring.mix ALL checked for update every time. ";
}

} // namespace

AnsiString FailedStatsUpdateText(const AnsiString &why)
{
    AnsiString text = "I couldn't update the remailer statistics before this send:   \n" + why
        + ".\n\nA message through the remailers needs them, so I've sent   \nnothing. ";
    // What is missing now, and what brings it.
    StringList missing;
    for (const AnsiString &file : { MixMlistFile(), MixRlistFile(), MixPubringFile() })
        if (!fileExists(file))
            missing.Add(QFileInfo(ToPath(file)).fileName().toLatin1());
    const bool noIndex = !fileExists(MixAllPingersFile());
    if (noIndex)
        text += "allpingers.txt is missing: it says where the statistics   \n"
                "come from, and an update fetches it first, from the address on   \n"
                "the Mix page of the options (or use the Allpingers manager in   \n"
                "the Tools menu). ";
    if (!missing.IsEmpty()) {
        AnsiString names;
        for (int i = 0; i < missing.Count(); ++i)
            names += (i == 0 ? "" : i + 1 == missing.Count() ? " and " : ", ") + missing[i];
        text += names + (missing.Count() == 1 ? " is" : " are")
            + " missing: only an update brings " + (missing.Count() == 1 ? "it" : "them")
            + ".   \n\nTry again, or pick another source or proxy in the Stats   \n"
              "manager (Tools menu).";
        return text;
    }
    // The files a message is made from are here (and not too old, or this send would have
    // been refused before the update): turning the updates off lets it go with them.
    text += "Your mlist.txt, rlist.txt and pubring.mix are here:   \n"
            "to send with them as they are, turn off 'Update remailer stats'   \n"
            "in the options. Or try again, or pick another source or proxy in   \n"
            "the Stats manager (Tools menu).";
    return text;
}

// One run of Send, Queue or Send queued mail: the pipeline is busy (a second one started meanwhile,
// by a double click or a key held down, is refused instead of queueing the message twice) and the
// window's input is frozen until the run ends.
class TComposeRun {
public:
    explicit TComposeRun(TComposeSender &sender)
        : m_sender(sender)
    {
        m_sender.m_busy = true;
        m_sender.m_host->FreezeInput(true);
    }
    ~TComposeRun()
    {
        m_sender.m_snapshot = false;
        m_sender.m_editorText.Wipe();
        m_sender.m_pgpBtn.clear();
        m_sender.m_host->FreezeInput(false);
        m_sender.m_busy = false;
    }

private:
    TComposeSender &m_sender;
};

TComposeSender::TComposeSender(TComposeHost *host)
    : m_host(host)
{
}

TComposeSender::~TComposeSender()
{
    m_userText.Clear();
}

QWidget *TComposeSender::owner() const
{
    return m_host->HostWindow();
}

// ---- commands -----------------------------------------------------------------------------------

bool ConfirmLostChars(QWidget *owner, const QString &text, const AnsiString &what,
                      const AnsiString &back)
{
    // A few characters and lines are named; past them a count says how many more there are.
    // Each line shows its start, enough to find it by.
    constexpr int kCharsShown = 8;
    constexpr int kLinesShown = 10;
    constexpr int kLineStart = 40;
    const QList<LostChar> lost = FindLostChars(text, std::numeric_limits<int>::max());
    if (lost.isEmpty())
        return true;
    QString chars;
    for (int i = 0; i < lost.size() && i < kCharsShown; ++i)
        chars += (i == 0 ? QString() : QStringLiteral(", ")) + lost[i].text;
    if (lost.size() > kCharsShown)
        chars += QStringLiteral(" and %1 more").arg(lost.size() - kCharsShown);
    const QList<int> lines = LinesWithLostChars(text);
    const QStringList all = text.split(QLatin1Char('\n'));
    QString where = lines.size() == 1 ? QStringLiteral("on this line:\n")
                                      : QStringLiteral("on these lines:\n");
    for (int i = 0; i < lines.size() && i < kLinesShown; ++i) {
        QString line = all.value(lines[i] - 1);
        line.replace(QLatin1Char('\t'), QLatin1Char(' '));
        if (line.size() > kLineStart) {
            const int cut = line[kLineStart - 1].isHighSurrogate() ? kLineStart - 1 : kLineStart;
            line.truncate(cut);
            while (line.endsWith(QLatin1Char(' ')))
                line.chop(1);
            line += QChar(0x2026);
        }
        where += QStringLiteral("\n   %1: ").arg(lines[i]) + line;
    }
    if (lines.size() > kLinesShown)
        where += QStringLiteral("\n   and %1 more lines").arg(lines.size() - kLinesShown);
    return ShowUnicodeMessageDlg(owner,
               ToQString(what)
                   + QStringLiteral(" holds characters that the program's character set "
                                    "(Windows-1252) \ncan't hold:\n\n   ")
                   + chars + QStringLiteral("\n\n") + where
                   + QStringLiteral("\n\nReplace each of them with a question mark and go on?\n"
                                    "No takes you back to ")
                   + ToQString(back) + QStringLiteral(", with your text as it is."),
               mtWarning, mbYesNo, mrNo)
        == mrYes;
}

bool ConfirmNulChars(QWidget *owner, const QString &text)
{
    constexpr int kLinesShown = 10;
    constexpr int kLineStart = 40;
    const qsizetype count = text.count(QChar(0));
    if (count == 0)
        return true;
    const QStringList all = text.split(QLatin1Char('\n'));
    QList<int> lines;
    for (int i = 0; i < all.size(); ++i)
        if (all[i].contains(QChar(0)))
            lines << i + 1;
    QString where = lines.size() == 1 ? QStringLiteral("on this line:\n")
                                      : QStringLiteral("on these lines:\n");
    for (int i = 0; i < lines.size() && i < kLinesShown; ++i) {
        // The zero byte is shown by its symbol: a box can't show the byte itself.
        QString line = all[lines[i] - 1];
        line.replace(QChar(0), QChar(0x2400));
        line.replace(QLatin1Char('\t'), QLatin1Char(' '));
        if (line.size() > kLineStart) {
            const int cut = line[kLineStart - 1].isHighSurrogate() ? kLineStart - 1 : kLineStart;
            line.truncate(cut);
            line += QChar(0x2026);
        }
        where += QStringLiteral("\n   %1: ").arg(lines[i]) + line;
    }
    if (lines.size() > kLinesShown)
        where += QStringLiteral("\n   and %1 more lines").arg(lines.size() - kLinesShown);
    return ShowUnicodeMessageDlg(owner,
               (count == 1 ? QStringLiteral("Your message holds a zero byte (NUL, shown as \u2400), ")
                           : QStringLiteral("Your message holds %1 zero bytes (NUL, shown as \u2400), ")
                                 .arg(count))
                   + QStringLiteral("which mail can't carry: \nmail servers refuse it or cut "
                                    "the message short where it stands.\n\n")
                   + where
                   + QStringLiteral("\n\nReplace each of them with a blank and go on?\n"
                                    "No takes you back to the editor, with your text as it is."),
               mtWarning, mbYesNo, mrNo)
        == mrYes;
}

bool TComposeSender::SendCurrentMessage()
{
    if (m_busy)
        return false;
    TComposeRun run(*this);
    if (sendNeedsStats(m_host->EditorLines()) && !CheckStatsBeforeSend())
        return false;
    if (!CheckLeadingPeriod())
        return false;
    if (!queueMessage())
        return false;
    if (ProblemQueueWarning())
        return false;
    ::SendQueuedMail(owner());
    // A message the session gave back (a failed Whistle Blower send takes it back into the
    // editor) stays there: the next message would ask at once what to do with it.
    if (Trim(m_host->EditorLines().Text()).isEmpty())
        m_host->NextMessage();
    m_host->TapQueues();
    return true;
}

bool TComposeSender::QueueMessage()
{
    if (m_busy)
        return false;
    TComposeRun run(*this);
    return queueMessage();
}

void TComposeSender::SendQueuedMail()
{
    if (m_busy)
        return;
    TComposeRun run(*this);
    if (sendNeedsStats(StringList()) && !CheckStatsBeforeSend())
        return;
    if (ProblemQueueWarning())
        return;
    ::SendQueuedMail(owner());
    // The session emptied the mail queue or moved messages to the problem queue.
    m_host->TapQueues();
}

void TComposeSender::SetPreviewSend(bool on)
{
    WriteIniBool(SEC_SETTINGS, "previewsend", on);
    const bool expert = m_host->ExpertMode();
    if (on) {
        m_host->SetStatusText(" Preview send mode turned ON");
        if (!expert)
            ShowMessageDlg(owner(),
                "Send preview is turned ON. This mode allows you to see the   \n"
                "various changes the message goes through as it's prepared for   \n"
                "sending. The process will stop periodically, opening a window   \n"
                "for you to have a look.",
                mtInformation, mbOK);
    } else {
        m_host->SetStatusText(" Preview send mode turned OFF");
        if (!expert)
            ShowMessageDlg(owner(), "Send preview is turned off.  ", mtInformation, mbOK);
    }
}

// ---- checks before a send -----------------------------------------------------------------------

void TComposeSender::ParseHHMM(const AnsiString &text, int *hour, int *minute)
{
    *hour = 8;
    *minute = 0;
    // A stored value is outside input: anything but a valid "HH:MM" keeps the default hour.
    if (text.size() != 5 || text[2] != ':')
        return;
    bool okH = false, okM = false;
    int h = text.left(2).toInt(&okH, 10);
    int m = text.mid(3, 2).toInt(&okM, 10);
    if (!okH)
        h = 0;
    if (!okM)
        m = 0;
    if (h < 0 || h > 23 || m < 0 || m > 59)
        return;
    *hour = h;
    *minute = m;
}

bool TComposeSender::CheckStatsBeforeSend()
{
    StringList mix;
    if (VNDB)
        GetSettingGroup(VNDB, GRP_MIX, mix);
    const bool updateOnSend = GroupBool(mix, GRP_MIX, "updateonsend");
    const int updateFreq = GroupInt(mix, GRP_MIX, "updatefreq");
    const bool updateAfter = GroupBool(mix, GRP_MIX, "updateafter");
    const AnsiString afterTime = GroupText(mix, GRP_MIX, "aftertime");

    const QDateTime now = MsgClock::Now();
    bool due = false;
    if (updateOnSend) {
        const bool haveLast = fileExists(MixMlistFile());
        const QDateTime last = haveLast ? GetFileDateTime(MixMlistFile()) : QDateTime();
        if (updateAfter) {
            int hour = 8, minute = 0;
            ParseHHMM(afterTime, &hour, &minute);
            QDateTime t = now;
            t.setTime(QTime(hour, minute, 0, 0));
            if (now >= t && (!haveLast || last < t))
                due = true;
            else
                due = !haveLast || std::fabs(double(last.msecsTo(now))) / 3600000.0 > 24.0;
        } else if (!haveLast) {
            due = true;
        } else {
            due = std::fabs(double(last.msecsTo(now))) / 86400000.0 >= double(updateFreq);
        }
    }

    const struct {
        AnsiString file;
        const char *upper;
    } aged[] = { { MixRlistFile(), "RLIST.TXT" }, { MixPubringFile(), "PUBRING.MIX" } };
    for (const auto &f : aged) {
        if (!fileExists(f.file))
            continue;
        const long long days = wholeDaysBetween(GetFileDateTime(f.file), now);
        if (days > 14) {
            ShowMessageDlg(owner(), staleFileText(f.upper, days), mtInformation, mbOK);
            m_host->SetStatusText("");
            return false;
        }
    }

    // allpingers.txt only says where the statistics come from: an update can't run without it
    // (and fetches it first), but a send with the remailer files at hand doesn't need it. So it
    // forces an update only on a user who has the updates on.
    if (due || (updateOnSend && !fileExists(MixAllPingersFile()))) {
        AnsiString why;
        if (!UpdateStatsNow(owner(), &why)) {
            ShowMessageDlg(owner(), FailedStatsUpdateText(why), mtInformation, mbOK);
            m_host->SetStatusText("");
            return false;
        }
    }

    for (;;) {
        if (fileExists(MixMlistFile()) && fileExists(MixPubringFile())
            && fileExists(MixRlistFile()))
            return true;
        Delay(200);
        if (ShowMessageDlg(owner(),
                "I need remailer stats and keys. That's MLIST.TXT, RLIST.TXT and   \n"
                "PUBRING.MIX. It's no go without them. You need an update before   \n"
                "I can send your message.\n\nShall I do an update now?",
                mtConfirmation, mbOKCancel, mrOk)
            != mrOk) {
            m_host->SetStatusText("");
            return false;
        }
        UpdateStatsNow(owner());
    }
}

bool TComposeSender::sendNeedsStats(const StringList &lines) const
{
    if (hasChainField(cleanedLines(lines, false)))
        return true;
    StringList keys;
    if (!VNDB || !ListQueue(VNDB, "messages", keys))
        return false;
    for (const AnsiString &key : keys) {
        StringList queued;
        if (VNDB->ReadStrings(AnsiString("queues") + DB_SEPARATOR + "messages" + DB_SEPARATOR + key,
                queued)
            && hasChainField(queued))
            return true;
    }
    return false;
}

StringList TComposeSender::editorLines() const
{
    return m_snapshot ? m_editorText : m_host->EditorLines();
}

AnsiString TComposeSender::pgpBtnValue() const
{
    return m_snapshot ? m_pgpBtn : m_host->PgpBtnValue();
}

bool TComposeSender::isPGP(const StringList &lines) const
{
    if (!m_snapshot)
        return m_host->IsPGP(lines);
    if (!m_pgpBtn.isEmpty())
        return true;
    StringList copy = lines;
    TMsgManager mm(&copy);
    return mm.HasHeader("Pgp:") || mm.HasHeader("PgpBtn:");
}

bool TComposeSender::CheckLeadingPeriod()
{
    const StringList lines = m_host->EditorLines();
    bool body = false;
    for (const AnsiString &line : lines) {
        if (!body) {
            body = Trim(line).isEmpty();
            continue;
        }
        if (line.startsWith('.')) {
            Delay(300);
            ShowMessageDlg(owner(),
                "PROBLEM! Your message has a line starting with a period!   \n"
                "SMTP servers don't handle this well. They're supposed to   \n"
                "but most often, they don't. It can result in lost data.\n\n"
                "Please correct this before sending. It could be as easy as  \n"
                "adding a space or tab before the period.",
                mtInformation, mbOK);
            return false;
        }
    }
    return true;
}

bool TComposeSender::ProblemQueueWarning()
{
    const int n = VNDB ? CountQueue(VNDB, "problems") : 0;
    if (n == 0)
        return false;
    const int answer = ShowMessageDlg(owner(),
        "You have " + IntToStr(n) + (n == 1 ? " message" : " messages")
            + " in the problem queue. How about   \n"
              "taking a look before this send? ",
        mtConfirmation, mbYesNoCancel, mrYes);
    if (answer == mrNo)
        return false;
    if (answer == mrYes)
        return m_host->OpenProblemQueue();
    return true;
}

// ---- queueing -----------------------------------------------------------------------------------

bool TComposeSender::cleanEditorText()
{
    const StringList before = m_host->EditorLines();
    StringList lines = cleanedLines(before, true);
    // Zero bytes the user agreed to give up become blanks.
    for (int i = 0; i < lines.Count(); ++i)
        if (lines[i].contains('\0'))
            lines[i].replace('\0', ' ');
    if (!(lines == before))
        m_host->SetEditorLines(lines);
    return true;
}

bool TComposeSender::refuse()
{
    m_userText.Clear();
    m_host->SetStatusText("");
    return false;
}

bool TComposeSender::refusePendingPgp(const StringList &lines)
{
    const AnsiString value = pendingPgpRequest(lines);
    if (value.isEmpty())
        return false;
    ShowMessageDlg(owner(),
        "Problem! Your message still asks for PGP in a Pgp header that   \n"
        "wasn't carried out:\n"
            + value
            + "\n\nI won't queue it, so it can't go out in the clear. Please have   \n"
              "a look at its Pgp headers.",
        mtInformation, mbOK);
    return true;
}

bool TComposeSender::confirmRemailerRecipients(const StringList &lines)
{
    // The remailers' exits deliver to a few recipients only (5 unless their operator changed
    // it); an exit given more may drop the whole message, and nobody is told. The entries are
    // counted as the packets will carry them: one reading of the list for both.
    constexpr int kExitRecipients = 5;
    if (!hasChainField(lines))
        return true;
    StringList copy(lines);
    StringList recipients;
    const int n = TMsgManager(&copy).GetRecipientEntries(recipients);
    if (n <= kExitRecipients)
        return true;
    return ShowMessageDlg(owner(),
               "Your message goes through remailers to " + IntToStr(n)
                   + " recipients (To:, Cc: and Bcc: together). "
                     "Remailer exits deliver to at most 5 recipients by default; given more, "
                     "an exit may drop the whole message without a word, so that none of "
                     "them gets it.\n\n"
                     "Go on anyway?",
               mtWarning, mbOKCancel, mrCancel)
        == mrOk;
}

bool TComposeSender::queueMessage()
{
    // Nothing is turned into question marks unasked, in the editor or in the queue.
    if (!ConfirmLostChars(owner(), m_host->EditorText()))
        return refuse();
    // A zero byte can't go in mail: what takes its place is asked, and shown in the editor.
    if (!ConfirmNulChars(owner(), m_host->EditorText()))
        return refuse();
    // 1. The clean-up stays in the editor whatever happens later.
    cleanEditorText();
    // 2.
    m_host->SetStatusText(" Queueing... ");
    // 3. The user's own text carries the button state; the working copy does not. Both are
    // what the window holds now: everything after this reads them, not the window.
    const StringList editor = m_host->EditorLines();
    m_editorText = editor;
    m_pgpBtn = m_host->PgpBtnValue();
    m_snapshot = true;
    m_userText = editor;
    StringList work = editor;
    m_host->AddPgpBtnHeader(&m_userText);
    // 4.
    if (!Good2Go(owner(), m_host->ExpertMode(), work))
        return refuse();
    // The header that leaves holds To: and Cc: once each, its entries joined by ", ": the list
    // the checks read is the one the servers and the exit read.
    TMsgManager(&work).JoinRecipientFields();
    // A field that no fold brings within a line's length would be refused by the servers.
    const AnsiString unfoldable = UnfoldableHeaderField(work);
    if (!unfoldable.isEmpty()) {
        ShowMessageDlg(owner(),
            "Problem! Your " + unfoldable + " header is too long to send: mail servers take \n"
            "header lines of at most 998 characters, and it has no blank or comma \n"
            "where it could be folded. Please shorten it.",
            mtError, mbOK);
        return refuse();
    }
    // Through the remailers a field arrives unfolded, as one line; and copies on a route of
    // named remailers never leave the packet library.
    if (hasChainField(work)) {
        int length = 0;
        const AnsiString overlong = OverlongAtExitField(work, &length, recipientsAsDestinations(work));
        if (!overlong.isEmpty()) {
            // Recipients can't be shortened away: they can go in several messages.
            const bool recipients = AnsiSameText(overlong, "To:") || AnsiSameText(overlong, "Cc:");
            ShowMessageDlg(owner(),
                "Problem! Your " + overlong + " header is too long to go through the remailers: \n"
                "the exit remailer joins its folded lines into one line of " + IntToStr(length)
                    + " characters, and mail servers take header lines of at most 998. "
                      "Please shorten it."
                    + (recipients ? AnsiString("\n\nTo reach all of these recipients, split them over "
                                               "several messages, each with a header that fits.")
                                  : AnsiString()),
                mtError, mbOK);
            return refuse();
        }
        if (!CheckMixPackets(owner(), work, false))
            return refuse();
    }
    if (!confirmRemailerRecipients(work))
        return refuse();
    // An attachment whose name fits two files is refused here, while the user can still
    // rename one, rather than by the sending session.
    for (const AnsiString &entry : AttachmentEntries(work)) {
        const QString twoFiles = AttachmentNamesTwoFiles(AttachmentEntryPath(entry));
        if (!twoFiles.isEmpty()) {
            ShowUnicodeMessageDlg(owner(), twoFiles, mtError, mbOK);
            return refuse();
        }
        // A file that can't be read whole (a device, a file the system makes up as it is read,
        // one too large for a message, a symbolic link round a loop or to nothing) is said now,
        // not by the sending session. A name under which nothing is at all is asked about then.
        const AnsiString path = AttachmentEntryPath(entry);
        const AnsiString unreadable = AttachmentUnreadableText(path);
        if (!unreadable.isEmpty()) {
            ShowMessageDlg(owner(), unreadable + "\n\nYour message hasn't been queued.", mtError, mbOK);
            return refuse();
        }
    }
    // 5. The statistics files the packets are made from; an empty Chain: (a random chain) needs
    // them as much as a named one.
    {
        if (hasChainField(editor)) {
            for (const AnsiString &file : { MixMlistFile(), MixRlistFile(), MixPubringFile() }) {
                if (!fileExists(file)) {
                    const AnsiString name = QFileInfo(ToPath(file)).fileName().toLatin1();
                    ShowMessageDlg(owner(), missingStatsFileText(name.constData()), mtError, mbOK);
                    return refuse();
                }
            }
        }
    }
    // 6. The libraries are linked in; what is checked is that they answer.
    if (!MixLibAvailable()) {
        ShowMessageDlg(owner(),
            "Problem! The Mixmaster library isn't available to the program. \n"
            "Reinstalling the program will likely solve the problem.",
            mtError, mbOK);
        return refuse();
    }
    if (!EraserAvailable()) {
        ShowMessageDlg(owner(),
            "Problem! The secure deletion engine isn't available to the program. \n"
            "Reinstalling the program should fix the problem.",
            mtError, mbOK);
        return refuse();
    }
    // 7.
    const int width = ReadIniInt(SEC_SETTINGS, "wordwraponsend");
    {
        TMsgManager mm(&work);
        mm.WrapBody(width, ReadQuoteMarks());
        mm.CutAtTildes();
    }
    for (int i = 0; i < work.Count(); ++i)
        if (work[i].startsWith('.'))
            work.Put(i, " " + work[i]);
    // 8.
    if (m_host->PreviewSend()) {
        if (ShowPreview(owner(), "message body wrapped at " + IntToStr(width) + " columns", work)
            == 2)
            return refuse();
        Delay(300);
    }
    // 9.
    if (!DoPgpStep(&work) || refusePendingPgp(work))
        return refuse();
    // 10.
    if (!FinalFormat(&work) || refusePendingPgp(work))
        return refuse();
    // The packets its size will need, asked of the message as it will be stored.
    if (!CheckMixPackets(owner(), work, true))
        return refuse();
    // 11. Nothing is half-queued: the store keeps both copies or neither.
    AnsiString key;
    {
        TMsgManager mm(&work);
        key = mm.MakeIndexKey();
    }
    // The editor is cleared only once the queued message is on disk; a write that fails (and is
    // not tried again) takes the message back out of the queue. The recovery copy of the text
    // leaves in that same write (a crash after it must not offer the queued text back) and
    // comes back when the write fails.
    bool stored = VNDB && QueueMessageWithOriginal(VNDB, key, work, m_userText);
    if (stored) {
        m_host->DropRecoveryCopy();
        if (!VNDB->WriteNow(owner())) {
            DeleteQueuedMessage(VNDB, "messages", key);
            DeleteQueuedMessage(VNDB, "original", key);
            m_host->KeepRecoveryCopy();
            stored = false;
        }
    }
    if (!stored) {
        ShowMessageDlg(owner(),
            "Problem! I couldn't store your message in the mail queue.   \n"
            "It hasn't been queued. Your text stays in the editor.",
            mtError, mbOK);
        return refuse();
    }
    // 12.
    m_host->TapQueues();
    // 13. Only now that the store holds the message is the editor cleared.
    m_userText.Clear();
    m_host->ClearAfterQueue();
    Delay(100);
    m_host->SetStatusText("");
    return true;
}

// ---- PGP ----------------------------------------------------------------------------------------

bool TComposeSender::refusePgpHeaderInNoviceMode()
{
    if (m_host->ExpertMode())
        return false;
    StringList editor = editorLines();
    TMsgManager mm(&editor);
    if (mm.FindHeader("Pgp:") < 0)
        return false;
    ShowMessageDlg(
        owner(), "Sorry, PGP header is not available in novice mode.  ", mtInformation, mbOK);
    return true;
}

bool TComposeSender::DoPgpStep(StringList *lines)
{
    if (!isPGP(*lines))
        return true;
    if (refusePgpHeaderInNoviceMode())
        return false;
    const AnsiString value = pgpBtnValue();
    if (!value.isEmpty())
        lines->Insert(0, "Pgp: " + Trim(value));
    return GPGProcessOutgoingMessage(owner(), *lines);
}

bool TComposeSender::DoFinalPgp(StringList *lines)
{
    // Only ever called with the nym request on top; without one there is nothing to carry out
    // and the message must not go.
    if (!isPGP(*lines))
        return false;
    if (refusePgpHeaderInNoviceMode())
        return false;
    return GPGProcessOutgoingMessage(owner(), *lines);
}
