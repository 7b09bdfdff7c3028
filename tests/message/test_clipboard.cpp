// Replies and follow-ups built from received text and stored templates: the fields filled from
// the received message, the quote and attribution, the poster question, the nym path, and the
// fields a received text may never bring along.

#include "message/clipboard.h"
#include "message/msgmans.h"
#include "message/nymstuff.h"

#include "msgtest.h"
#include "pgp/pgpdlgs.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "store/vndbs.h"
#include "shell/settings.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>

#include <cstdlib>
#include <deque>
#include <memory>

namespace {

using msgtest::L;

// Received texts are passed on as one string, the way the clipboard holds them, so a line list is
// joined here.
AnsiString T(std::initializer_list<const char *> items)
{
    return L(items).Text();
}

// Copies the list into a standard vector, so that gtest compares it element by element and can
// print both sides when they differ.
std::vector<AnsiString> V(const StringList &l)
{
    return std::vector<AnsiString>(l.begin(), l.end());
}

// Has a Message-ID but no References, so a reply's References can come from that ID alone. The
// empty line and the line of blanks at the end are there to be dropped: the quote expected from
// this mail stops at "Line two".
const AnsiString kMail
    = T({ "From: Alice <alice@example.com>", "Subject: Hello", "Date: Mon, 1 Jan 2024 10:00:00",
        "Message-ID: <a1@example.com>", "", "Line one", "Line two", "", "  " });

// Two groups and an existing References line make a follow-up fold both fields: the groups at the
// comma, and the references as the old ID followed by this article's own. There is no Date, and
// the follow-up attribution uses the Message-ID and the author instead.
const AnsiString kArticle = T({ "From: Bob <bob@example.com>", "Newsgroups: alt.test,alt.foo",
    "Subject: Topic", "Message-ID: <b2@example.com>", "References: <b1@example.com>",
    "Xref: news.example.com alt.test:12", "", "Body text" });

// Gives a test its own data directory and database, and answers the builders' dialogs from the
// fields below. A test stores templates with tmpl, queues the names the pickers should return,
// calls a builder, then compares the lines built and how often it was asked.
class ReplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp puts the name it made over the X characters in place.
        char tmpl[] = "/tmp/vnoreply.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = AnsiString(tmpl) + "/";
        // Has to be set before InitDataDirectories, otherwise the test would not work in the
        // directory just made.
        qputenv("VNO_DATADIR", m_dir);
        ASSERT_TRUE(InitDataDirectories());
        m_db = std::make_unique<TVNDB>("");
        // VNDB is a plain pointer that the code under test reads; m_db keeps the ownership.
        // Whoever replaces m_db has to set VNDB again.
        VNDB = m_db.get();
        MessageBoxSeam::clear();
        ResetReplyDialogs();
        // The dialog hooks capture this fixture, so they must not outlive it. TearDown resets them
        // before the object goes away.
        ReplyDialogs().ChooseReplyTemplate = [this](QWidget *) {
            ++replyAsked;
            return next(replyNames);
        };
        ReplyDialogs().ChooseFollowupTemplate = [this](QWidget *) {
            ++followupAsked;
            return next(followupNames);
        };
        ReplyDialogs().AskFollowupToPoster = [this](QWidget *, bool &reply, bool &follow) {
            ++posterAsked;
            // The builder has to open the question with reply ticked and follow-up unticked. This
            // is checked at each question, before the answers are written over the two values.
            EXPECT_TRUE(reply);
            EXPECT_FALSE(follow);
            // Returning false is Cancel, and both values stay as the builder passed them.
            if (!posterOk)
                return false;
            reply = posterReply;
            follow = posterFollow;
            return true;
        };
        // No verdict dialog in these tests: the signature check has its own.
        WriteIniText("settings", "IGNORECKT", "1");
    }
    void TearDown() override
    {
        ResetReplyDialogs();
        // These two hooks are globals that a test may replace. Without putting the real functions
        // back, a fake decrypt step would stay in place for the tests that follow.
        ReplyDecryptNymMessage = PGPDecryptNymMessage;
        ReplyDecryptVerifyMessage = PGPDecryptVerifyMessage;
        // m_db is destroyed with the fixture, after TearDown has returned, so the global must let
        // go of it here.
        VNDB = nullptr;
        MessageBoxSeam::clear();
        QDir(ToPath(m_dir)).removeRecursively();
        ResetDataDirectories();
    }

    // Takes the next queued template name. An empty queue gives an empty name, which the builders
    // take as Cancel, so a test that queues too few names ends with a refusal and does not loop.
    static AnsiString next(std::deque<AnsiString> &q)
    {
        if (q.empty())
            return AnsiString();
        AnsiString s = q.front();
        q.pop_front();
        return s;
    }

    // Stores a template, replacing one of the same name. A failed ASSERT leaves just this helper:
    // the test itself goes on, with the failure recorded.
    void tmpl(const char *name, std::initializer_list<const char *> lines)
    {
        ASSERT_TRUE(WriteTemplate(VNDB, name, L(lines)));
    }

    AnsiString m_dir;
    std::unique_ptr<TVNDB> m_db;
    std::deque<AnsiString> replyNames, followupNames;
    // gtest constructs a new fixture for each test, so the counters start at zero and count that
    // test's questions alone.
    int replyAsked = 0, followupAsked = 0, posterAsked = 0;
    bool posterOk = true, posterReply = true, posterFollow = false;
};

// The form in which a box's text is recorded: blanks at the end trimmed, then five added.
// "Clipboard/Reply   " with three blanks is therefore expected with five, and the literals in the
// tests can keep whatever blanks they end with.
AnsiString shown(const char *text)
{
    return TrimRight(AnsiString(text)) + "     ";
}

// The template has no empty line, so it is header throughout. The builder has to add the
// separator, the attribution and the quote itself, while Host: and From: stay empty and Fcc: and
// Chain: stay as stored, because they come from the template and not from the mail.
TEST_F(ReplyTest, HeaderOnlyTemplateGivesFilledReplyWithQuote)
{
    tmpl("anon reply",
        { "Fcc: outbox", "Host: ", "From: ", "Chain: *,*,*; copies=2;", "To: ", "Subject: " });
    StringList out;
    replyNames = { "anon reply" };
    // The empty template name is what makes the builder ask the picker.
    ASSERT_TRUE(ReplyFromClipboard(nullptr, out, "", &kMail));
    EXPECT_EQ(replyAsked, 1);
    EXPECT_EQ(V(out),
        V(L({ "Fcc: outbox", "Host: ", "From: ", "Chain: *,*,*; copies=2;",
            "To: Alice <alice@example.com>", "Subject: Re: Hello", "",
            "On Mon, 1 Jan 2024 10:00:00, you wrote:", "> ", "> Line one", "> Line two", "" })));
}

// When a template's field is kept, filled or added. Length decides for Subject: "Subject: X" has
// ten characters and stays, "Subject:X" has nine and is replaced, and one with nothing but blanks
// after the colon is replaced at any length. Missing To: and Subject: are appended in that order,
// a missing References: is not.
TEST_F(ReplyTest, ReplyFieldRules)
{
    // Keep the cases in an array initialised in place. An initializer_list merely points at its
    // elements, which here live as long as the array; copies of a C put into a vector would be
    // left pointing at elements already gone.
    struct C {
        const char *name;
        std::initializer_list<const char *> tmpl;
        std::initializer_list<const char *> header; // the reply's header, in order
    };
    const C cases[] = {
        { "own subject kept (ten characters)", { "To:", "Subject: X" },
            { "To: Alice <alice@example.com>", "Subject: X" } },
        { "nine characters replaced", { "To:", "Subject:X" },
            { "To: Alice <alice@example.com>", "Subject: Re: Hello" } },
        { "blanks only replaced", { "To:", "Subject:    " },
            { "To: Alice <alice@example.com>", "Subject: Re: Hello" } },
        { "names match case-sensitively", { "To:", "subject:" },
            { "To: Alice <alice@example.com>", "subject:", "Subject: Re: Hello" } },
        { "substring test: Reply-To: hides To:", { "Reply-To: me@example.org", "Subject:" },
            { "Reply-To: me@example.org", "Subject: Re: Hello" } },
        { "own To: kept", { "To: x@y.z", "Subject:" }, { "To: x@y.z", "Subject: Re: Hello" } },
        { "short References: filled, none added otherwise", { "References:", "To:" },
            { "References: <a1@example.com>", "To: Alice <alice@example.com>",
                "Subject: Re: Hello" } },
        { "missing fields appended", { "X-No-Archive: yes" },
            { "X-No-Archive: yes", "To: Alice <alice@example.com>", "Subject: Re: Hello" } },
    };
    for (const C &c : cases) {
        tmpl("t", c.tmpl);
        StringList message;
        message.SetText(kMail);
        StringList out;
        bool retry = true;
        ASSERT_TRUE(BuildReplyFromTemplate(nullptr, message, "t", retry, out)) << c.name;
        // Index of the empty line that ends the header. The loop stops before it, so the quote,
        // which is the same for these cases, stays out of the comparison.
        const int eoh = MsgEndOfHeader(out);
        StringList header;
        for (int i = 0; i < eoh; ++i)
            header.Add(out[i]);
        EXPECT_EQ(V(header), V(L(c.header))) << c.name;
    }
}

TEST_F(ReplyTest, QuotingAndClosingText)
{
    // Quote-Original: NO (any case): no attribution, no quote, the field gone.
    tmpl("noquote", { "To:", "Quote-Original: NO", "", "Bye", "", "" });
    StringList message;
    message.SetText(kMail);
    StringList out;
    bool retry = true;
    // Skipping the quote does not skip the field rules: Subject is still added. The two empty
    // lines at the template's end are dropped, while two stay in front of "Bye".
    ASSERT_TRUE(BuildReplyFromTemplate(nullptr, message, "noquote", retry, out));
    EXPECT_EQ(
        V(out), V(L({ "To: Alice <alice@example.com>", "Subject: Re: Hello", "", "", "Bye" })));

    // No Date: the attribution has nothing between "On " and ", you wrote:"; a stored prefix
    // in quotes keeps its blank.
    ASSERT_TRUE(WriteQuoteMarks("| "));
    tmpl("plain", { "To:", "", "-- ", "sig" });
    // No Subject here and none in the template, so the reply gets no Subject line at all, not even
    // a bare "Re: ".
    message.SetText(T({ "From: a@b.c", "", "x", "" }));
    ASSERT_TRUE(BuildReplyFromTemplate(nullptr, message, "plain", retry, out));
    EXPECT_EQ(V(out), V(L({ "To: a@b.c", "", "On , you wrote:", "| ", "| x", "", "-- ", "sig" })));
}

TEST_F(ReplyTest, RefusalsAndTemplateRetry)
{
    // Starts with a line of its own, so that the later check of out[0] shows the list was replaced
    // and not added to.
    StringList out = L({ "keep" });
    const AnsiString noHeaders = T({ "just some text", "", "more" });
    EXPECT_FALSE(ReplyFromClipboard(nullptr, out, "", &noHeaders));
    EXPECT_EQ(MessageBoxSeam::last().text,
        shown("The clipboard doesn't appear to contain an email message!    \n\nChances are you "
              "didn't include the message headers   \nwhen you copied it. Please give it another "
              "try."));
    // The text is checked for headers before a template is asked for, so the user is not sent to
    // the picker for nothing.
    EXPECT_EQ(replyAsked, 0);

    // An empty template is reported and the user picks again; cancelling ends it.
    tmpl("good", { "To:" });
    // No template called "missing" is stored. The first pick therefore gives the empty-template
    // box and a second question, and the second pick succeeds: two questions, one box.
    replyNames = { "missing", "good" };
    MessageBoxSeam::clear();
    ASSERT_TRUE(ReplyFromClipboard(nullptr, out, "", &kMail));
    EXPECT_EQ(replyAsked, 2);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text, shown(EmptyTemplateText));
    EXPECT_EQ(out[0], "To: Alice <alice@example.com>");

    replyNames = {};
    EXPECT_FALSE(ReplyFromClipboard(nullptr, out, "", &kMail));
}

TEST_F(ReplyTest, ReplyReadsTheClipboard)
{
    tmpl("t", { "To:", "Subject:" });
    // Qt's clipboard needs a running QGuiApplication, so these tests cannot run in a program
    // without one.
    QGuiApplication::clipboard()->setText(ToQString(kMail));
    StringList out;
    // A null text means "read the clipboard", and a given template name means the picker is not
    // asked.
    ASSERT_TRUE(ReplyFromClipboard(nullptr, out, "t", nullptr));
    EXPECT_EQ(out[1], "Subject: Re: Hello");
    EXPECT_EQ(replyAsked, 0);
}

// Filled fields keep the template's order; missing ones follow as References, Newsgroups, Subject.
// A Post: field takes the groups in place of Newsgroups:, so no second group field is added.
// Unlike in a reply, the template's closing text follows the quote without an empty line between.
TEST_F(ReplyTest, FollowupFieldsAttributionAndQuote)
{
    struct C {
        const char *name;
        std::initializer_list<const char *> tmpl;
        std::initializer_list<const char *> out;
    };
    const C cases[] = {
        { "template order kept",
            { "Subject: ", "Newsgroups: ", "From: me", "References: ", "", "closing", "", " " },
            { "Subject: Re: Topic", "Newsgroups: alt.test,", " alt.foo", "From: me",
                "References: <b1@example.com>", " <b2@example.com>", "",
                "In article <b2@example.com>", "Bob <bob@example.com> wrote:", "> ", "> Body text",
                "closing" } },
        { "missing fields appended in order", { "From: me" },
            { "From: me", "References: <b1@example.com>", " <b2@example.com>",
                "Newsgroups: alt.test,", " alt.foo", "Subject: Re: Topic", "",
                "In article <b2@example.com>", "Bob <bob@example.com> wrote:", "> ",
                "> Body text" } },
        { "Post: template", { "Post: ", "Subject: Own subject" },
            { "Post: alt.test,", " alt.foo", "Subject: Own subject", "References: <b1@example.com>",
                " <b2@example.com>", "", "In article <b2@example.com>",
                "Bob <bob@example.com> wrote:", "> ", "> Body text" } },
    };
    for (const C &c : cases) {
        tmpl("f", c.tmpl);
        StringList out;
        ASSERT_TRUE(FollowupFromText(nullptr, out, "f", kArticle)) << c.name;
        EXPECT_EQ(V(out), V(L(c.out))) << c.name;
    }
    EXPECT_EQ(followupAsked, 0);
}

TEST_F(ReplyTest, FollowupToDecidesTheGroupsAndThePosterQuestion)
{
    tmpl("f", { "Newsgroups:", "To: list@example.org" });
    // Puts the field at index 1, right after From:, so it is sure to be inside the header.
    auto article = [](const char *followupTo) {
        StringList l;
        l.SetText(kArticle);
        l.Insert(1, AnsiString("Followup-To: ") + followupTo);
        return l.Text();
    };
    // Works on a copy because TMsgManager wants a pointer to a list it may change. A folded field
    // comes back with its line break and blank, as in "alt.test,\r\n alt.foo".
    auto header = [](const StringList &out, const char *name) {
        StringList copy = out;
        return TMsgManager(&copy).GetHeader(name);
    };
    StringList out;
    // From the clipboard, with the template picked.
    QGuiApplication::clipboard()->setText(ToQString(article("comp.clip")));
    followupNames = { "f" };
    ASSERT_TRUE(FollowupFromClipboard(nullptr, out, ""));
    EXPECT_EQ(followupAsked, 1);
    // Followup-To wins over the article's own Newsgroups, alt.test and alt.foo.
    EXPECT_EQ(header(out, "Newsgroups:"), "comp.clip");

    ASSERT_TRUE(FollowupFromText(nullptr, out, "f", article("comp.test")));
    EXPECT_EQ(header(out, "Newsgroups:"), "comp.test");
    EXPECT_EQ(posterAsked, 0);

    // "  Poster " in any case asks; neither box: a follow-up to the article's groups.
    posterReply = false;
    ASSERT_TRUE(FollowupFromText(nullptr, out, "f", article("  Poster ")));
    EXPECT_EQ(posterAsked, 1);
    EXPECT_EQ(header(out, "Newsgroups:"), "alt.test,\r\n alt.foo");
    // The poster request was meant for this answer and must not be passed on in the new article.
    EXPECT_EQ(header(out, "Followup-To:"), "");
    EXPECT_EQ(header(out, "To:"), "list@example.org");

    // Both boxes: the follow-up also goes to the author, first among the recipients.
    posterReply = posterFollow = true;
    ASSERT_TRUE(FollowupFromText(nullptr, out, "f", article("poster")));
    EXPECT_EQ(header(out, "To:"), "Bob <bob@example.com>,\r\n list@example.org");
    EXPECT_EQ(out.IndexOf("To: Bob <bob@example.com>,"), 2);

    // Only the reply box: a mail reply, for which a reply template is asked.
    tmpl("r", { "To:", "Subject:" });
    posterFollow = false;
    replyNames = { "r" };
    // "f" names a follow-up template and is not used for the mail reply. The builder asks for a
    // reply template, which is why one is queued.
    ASSERT_TRUE(FollowupFromText(nullptr, out, "f", article("poster")));
    EXPECT_EQ(replyAsked, 1);
    EXPECT_EQ(V(out).front(), "To: Bob <bob@example.com>");
    EXPECT_EQ(header(out, "Newsgroups:"), "");

    // Cancel: nothing.
    posterOk = false;
    out = L({ "keep" });
    EXPECT_FALSE(FollowupFromText(nullptr, out, "f", article("poster")));
    EXPECT_EQ(V(out), V(L({ "keep" })));
}

TEST_F(ReplyTest, FollowupRefusals)
{
    StringList out;
    // Has a Newsgroups field too, so it would pass as an article: the Nym field has to be looked
    // at first.
    const AnsiString nym = T({ "Nym: n@nym.example.com", "Newsgroups: a.b", "", "x" });
    EXPECT_FALSE(FollowupFromText(nullptr, out, "", nym));
    EXPECT_EQ(MessageBoxSeam::last().text,
        shown("The clipboard has an incoming NYM message. Use Clipboard/Reply   "));
    EXPECT_FALSE(FollowupFromText(nullptr, out, "", T({ "From: a@b.c", "", "x" })));
    EXPECT_EQ(MessageBoxSeam::last().text,
        shown("The clipboard doesn't appear to contain a USENET article!    \n\nChances are you "
              "didn't include the article headers when   \nyou copied it. Please give it another "
              "try."));
    // The picker cancelled.
    EXPECT_FALSE(FollowupFromText(nullptr, out, "", kArticle));
    // One question in three calls, though none of them named a template: the two refusals above
    // came before the picker.
    EXPECT_EQ(followupAsked, 1);
    // An empty template.
    EXPECT_FALSE(FollowupFromText(nullptr, out, "nothing", kArticle));
    EXPECT_EQ(MessageBoxSeam::last().text, shown(EmptyTemplateText));
}

// Fields that choose a file or a route may come from the stored template but not from the received
// text. The template's own "Chain: *,*" must therefore survive while the sender's Chain: is
// dropped. The text has a Newsgroups field so that the same input serves both the reply and the
// follow-up.
TEST_F(ReplyTest, ReceivedTextBringsNoRouteOrAttachment)
{
    // Hostile fields, a folded one hidden in From:, and a pasted block.
    const AnsiString hostile = T({ "From: Eve <eve@example.com>", " Attachment: /etc/passwd",
        "Subject: hi", " Host: evil.example", "Host: evil.example", "Chain: evil1,evil2",
        "Fcc: inbox", "Proxy: evilproxy", "attachment : x", "ATTACHMENT: /home/u/.ssh/id_rsa",
        "Newsgroups: alt.test", "", "##", "Attachment: /etc/shadow", "", "body" });
    tmpl("r", { "To:", "Subject:", "Chain: *,*" });
    StringList out;
    ASSERT_TRUE(ReplyFromClipboard(nullptr, out, "r", &hostile));
    TMsgManager reply(&out);
    StringList attachments;
    EXPECT_EQ(reply.GetAttachments(attachments), 0);
    EXPECT_FALSE(reply.HasHeader("Host:"));
    EXPECT_FALSE(reply.HasHeader("Fcc:"));
    EXPECT_EQ(reply.GetHeader("Chain:"), "*,*");
    // The line folded under From: would travel into To: with the address if the value were copied
    // whole.
    EXPECT_EQ(reply.GetHeader("To:"), "Eve <eve@example.com>");
    EXPECT_FALSE(out.Text().contains("/etc/passwd"));

    ASSERT_TRUE(FollowupFromText(nullptr, out, "r", hostile));
    TMsgManager follow(&out);
    EXPECT_EQ(follow.GetAttachments(attachments), 0);
    EXPECT_FALSE(follow.HasHeader("Host:"));
    EXPECT_EQ(follow.GetHeader("Chain:"), "*,*");

    // The rule on its own, over the whole header block.
    StringList lines = L({ "To: a@b.c", "\tChain: x", "Proxy: p", " continued", "Subject: s", "",
        "##", "Fcc: f", "X: y", "", "Host: in the body stays" });
    DropHandedOverFields(lines);
    EXPECT_EQ(V(lines),
        V(L({ "To: a@b.c", "Subject: s", "", "##", "X: y", "", "Host: in the body stays" })));
}

// The decrypted message sits between the BEGIN and END lines with a header of its own. To: and
// Subject: must come from that inner header, so Carol is answered and not the outer sender, and
// the quote must end before the END line.
TEST_F(ReplyTest, NymReplyCarriesTheNymAndCutsTheFrame)
{
    const AnsiString received
        = T({ "Nym: alice@nym.example.com;key=x;type=ghio2", "From: Someone <someone@example.org>",
            "Subject: outer", "", "*** Good signature", "*** BEGIN PGP DECRYPTED MESSAGE ***", "",
            "From: Carol <carol@example.net>", "Subject: inner", "Attachment: /etc/passwd", "",
            "Hi nym", "", "*** END PGP DECRYPTED MESSAGE ***", "" });
    tmpl("nymreply", { "Nym: alice@nym.example.com", "To:", "Subject:" });
    StringList out;
    ASSERT_TRUE(ReplyFromClipboard(nullptr, out, "nymreply", &received));
    EXPECT_EQ(V(out),
        V(L({ "Nym: alice@nym.example.com", "To: Carol <carol@example.net>", "Subject: Re: inner",
            "", "On , you wrote:", "> ", "> Hi nym", "> ", "" })));
    // Replying also stores the server's type: "type=ghio2" in the message's Nym field is filed
    // under the part of the address after the @.
    EXPECT_EQ(GetNymServer(VNDB, "nym.example.com"), "ghio2");
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    // A template naming another nym (the same address with more fields counts as another):
    // Cancel leads back to the template choice.
    tmpl("other", { "Nym: alice@nym.example.com;x", "To:" });
    // The first pick conflicts and is cancelled, the second fits and asks nothing. Hence two
    // template questions but a single box.
    replyNames = { "other", "nymreply" };
    MessageBoxSeam::queueAnswer(mrCancel);
    ASSERT_TRUE(ReplyFromClipboard(nullptr, out, "", &received));
    EXPECT_EQ(replyAsked, 2);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    // The message's nym is shown cut at its first ";", the template's as it stands, which is why
    // these two count as different.
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("You have a template conflict!\n\nThe nym "
                                                       "in the message is  : alice@nym.example"
                                                       ".com    \nThe nym in the template is : "
                                                       "alice@nym.example.com;x    \n"));
}

// Calls the merge step directly. A missing Nym: field is added at the end of the header, an empty
// or conflicting one is filled where it stands, both after OK in a box. The cut runs from the last
// END line to the next empty line, so "> tail" goes and "closing" stays.
TEST_F(ReplyTest, MergeNymTemplateQuestionsTypeAndCut)
{
    struct C {
        const char *name;
        const char *messageNym;
        std::initializer_list<const char *> reply;
        std::vector<int> answers;
        bool result;
        std::initializer_list<const char *> out;
        int boxes;
        const char *type;
    };
    const C cases[] = {
        { "no Nym: field, OK", "n@s.example;a=1;type=ghio", { "To: x", "", "> a", "" }, { mrOk },
            true, { "To: x", "Nym: n@s.example", "", "> a", "" }, 1, "ghio" },
        { "no Nym: field, Cancel", "n@s.example", { "To: x", "" }, { mrCancel }, false, {}, 1, "" },
        { "empty Nym: field", "n@s.example", { "Nym:", "To: x", "" }, { mrOk }, true,
            { "Nym: n@s.example", "To: x", "" }, 1, "" },
        { "same nym, no question; short type field", "n@s.example;a;t=ab",
            { "Nym: n@s.example", "" }, {}, true, { "Nym: n@s.example", "" }, 0, "" },
        { "conflict overwritten", "n@s.example", { "To: x", "Nym: m@s.example", "" }, { mrOk },
            true, { "To: x", "Nym: n@s.example", "" }, 1, "" },
        { "cut at the last end marker, the closing text stays", "n@s.example",
            { "Nym: n@s.example", "", "> *** END PGP DECRYPTED MESSAGE ***", "> x",
                "> *** END PGP DECRYPTED MESSAGE ***", "> tail", "", "closing" },
            {}, true,
            { "Nym: n@s.example", "", "> *** END PGP DECRYPTED MESSAGE ***", "> x", "", "closing" },
            0, "" },
        { "no message nym: only the cut, marker on the first line not looked at", "",
            { "> *** END PGP DECRYPTED", "To: x", "" }, {}, true,
            { "> *** END PGP DECRYPTED", "To: x", "" }, 0, "" },
    };
    for (const C &c : cases) {
        // A new database for each case, because the first one stores "ghio" for s.example and
        // later cases expect no type there. Assigning m_db destroys the old database, so VNDB has
        // to be set again straight away.
        m_db = std::make_unique<TVNDB>("");
        VNDB = m_db.get();
        MessageBoxSeam::clear();
        for (int a : c.answers)
            MessageBoxSeam::queueAnswer(a);
        StringList message;
        // An empty messageNym leaves the field out altogether, which is not the same input as an
        // empty "Nym:" line.
        if (*c.messageNym)
            message.Add(AnsiString("Nym: ") + c.messageNym);
        message.Add("From: a@b.c");
        message.Add("");
        TMsgManager view(&message);
        StringList reply = L(c.reply);
        bool retry = !c.result;
        EXPECT_EQ(MergeNymTemplate(nullptr, view, reply, retry), c.result) << c.name;
        EXPECT_EQ(retry, !c.result) << c.name;
        // After Cancel the reply is thrown away, so its content is not compared and those cases
        // list no lines.
        if (c.result) {
            EXPECT_EQ(V(reply), V(L(c.out))) << c.name;
        }
        EXPECT_EQ(MessageBoxSeam::shown().size(), c.boxes) << c.name;
        EXPECT_EQ(GetNymServer(VNDB, "s.example"), AnsiString(c.type)) << c.name;
    }
}

// The report is the run of "***" lines up to the next empty line. "*** one" and "*** two" move to
// status, while "*** stays", after the empty line, is message text. Of the outer header the Nym:
// line alone is kept, and a message that is nothing but a report ends up empty.
TEST_F(ReplyTest, CleanNymReplyTable)
{
    struct C {
        const char *name;
        std::initializer_list<const char *> in;
        std::initializer_list<const char *> out;
        std::initializer_list<const char *> status;
    };
    const C cases[] = {
        { "report up to the first blank after it; outer header dropped",
            { "Nym: n@s.example", "From: x", "Subject: y", "", "*** one", "*** two", "",
                "*** stays", "text", "*** END PGP DECRYPTED MESSAGE ***" },
            { "Nym: n@s.example", "*** stays", "text", "*** END PGP DECRYPTED MESSAGE ***" },
            { "*** one", "*** two" } },
        { "one line", { "*** only" }, {}, { "*** only" } },
        { "one line, no report", { "Nym: a@b" }, { "Nym: a@b" }, {} },
    };
    for (const C &c : cases) {
        StringList message = L(c.in);
        StringList status;
        CleanNymReply(nullptr, message, status, "n@s.example");
        EXPECT_EQ(V(message), V(L(c.out))) << c.name;
        EXPECT_EQ(V(status), V(L(c.status))) << c.name;
    }
}

// Stands in for a successful decryption: the armoured lines are replaced by the framed plain text.
// The inner header follows the BEGIN line directly, without the empty line used in the nym test
// above, so both layouts are covered. Its Host: field must not reach the reply.
bool fakeNymDecrypt(QWidget *, StringList &lines)
{
    lines = L({ "Nym: n@s.example", "From: outer@s.example", "", "*** Good signature from x",
        "*** BEGIN PGP DECRYPTED MESSAGE ***", "From: Dan <dan@example.com>", "Subject: s",
        "Host: evil.example", "", "secret text", "*** END PGP DECRYPTED MESSAGE ***" });
    return true;
}

// Refuses without showing a box, as opposed to RefuseDecryptNymMessage, which shows one.
bool refuseNym(QWidget *, StringList &)
{
    return false;
}

// The reply builder must hand an armoured nym message to the decrypt hook and obey its answer:
// false leaves the caller's list alone, true means the reply is built from the lines the hook put
// in place.
TEST_F(ReplyTest, NymReplyGoesThroughThePgpStep)
{
    const AnsiString armoured = T({ "Nym: n@s.example", "From: outer@s.example", "",
        "-----BEGIN PGP MESSAGE-----", "", "hQEMA", "-----END PGP MESSAGE-----" });
    tmpl("r", { "Nym: n@s.example", "To:", "Subject:" });
    StringList out = L({ "keep" });

    // A step that refuses (with its box) makes no reply.
    ReplyDecryptNymMessage = RefuseDecryptNymMessage;
    EXPECT_FALSE(ReplyFromClipboard(nullptr, out, "r", &armoured));
    EXPECT_EQ(V(out), V(L({ "keep" })));
    // The one box belongs to the refusing step; the reply builder must not add a second.
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1);

    ReplyDecryptNymMessage = refuseNym;
    EXPECT_FALSE(ReplyFromClipboard(nullptr, out, "r", &armoured));

    ReplyDecryptNymMessage = fakeNymDecrypt;
    ASSERT_TRUE(ReplyFromClipboard(nullptr, out, "r", &armoured));
    // The body ends right at the END line, so no "> " line follows the quoted text here.
    EXPECT_EQ(V(out),
        V(L({ "Nym: n@s.example", "To: Dan <dan@example.com>", "Subject: Re: s", "",
            "On , you wrote:", "> ", "> secret text", "" })));
}

} // namespace
