// Opening received PGP messages against the system's gpg: an encrypted message with bad and good
// passphrases and the passphrase cache, a clear-signed one, nym messages peeled layer by layer
// (passphrase layers, the key layer, the blending check, the nym-server signature outcome), and
// the small routines between the layers.

#include "pgptestenv.h"

#include "message/clipboard.h"
#include "pgp/gpg2.h"
#include "pgp/pgpcache.h"
#include "pgp/pgpdlgs.h"
#include "pgp/pgpdpassdlgs.h"
#include "store/vndbs.h"

#include <QCheckBox>
#include <QLabel>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>

#include <deque>

using namespace pgptest;

namespace {

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new GpgEnv);

// The boxes' texts without the padding the box adds.
QList<AnsiString> Boxes()
{
    QList<AnsiString> t;
    for (const AnsiString &b : BoxTexts())
        t << Trim(b);
    return t;
}

struct Question {
    TDecryptUse use;
    StringList keys;
};

struct Verdict {
    StringList report;
    AnsiString nymText;
    StringList status;
};

struct Blend {
    AnsiString addressedTo, encryptedTo;
};

class Incoming : public ::testing::Test {
protected:
    std::deque<AnsiString> answers;
    QList<Question> questions;
    QList<Verdict> verdicts;
    QList<Blend> blends;
    TVNDB db { "" };
    TPGPPassphraseCache *cache = nullptr;

    void SetUp() override
    {
        StandardSetup();
        settingsPgp().SetValue("cacheminutes", "5");
        VNDB = &db;
        cache = new TPGPPassphraseCache;
        PassphraseCache = cache;
        PGPPassphraseSeam::SetDecrypt([this](QWidget *, TDecryptUse use, const StringList &keys) {
            questions << Question { use, keys };
            AnsiString a;
            if (!answers.empty()) {
                a = answers.front();
                answers.pop_front();
            }
            return a;
        });
        PGPIncomingSeam::SetSignatureCheck([this](QWidget *, const StringList &report,
                                               const AnsiString &nymText, const StringList *status) {
            verdicts << Verdict { report, nymText, status ? *status : StringList() };
        });
        PGPIncomingSeam::SetBlendWarning([this](QWidget *, const AnsiString &a, const AnsiString &e) {
            blends << Blend { a, e };
        });
    }
    void TearDown() override
    {
        PGPPassphraseSeam::SetDecrypt(nullptr);
        PGPIncomingSeam::SetSignatureCheck(nullptr);
        PGPIncomingSeam::SetBlendWarning(nullptr);
        PassphraseCache = nullptr;
        delete cache;
        VNDB = nullptr;
    }

    static StringList armour(const QStringList &args, const QByteArray &text)
    {
        StringList l;
        l.SetText(GpgEnv::gpg(args, text));
        return l;
    }
    // The armour of text encrypted to bob and signed by alice.
    static StringList toBob(const QByteArray &text)
    {
        return armour({ "--pinentry-mode", "loopback", "--passphrase", "alice pw", "--trust-model",
                          "always", "-a", "-s", "-u", GpgEnv::alice.longId(), "-e", "-r",
                          GpgEnv::bob.longId() },
            text);
    }
    static StringList symmetric(const StringList &inner, const char *pass)
    {
        return armour({ "--pinentry-mode", "loopback", "--passphrase", pass, "-a", "-c" },
            inner.Text());
    }
    static StringList message(std::initializer_list<const char *> headers, const StringList &body)
    {
        StringList m = Lines(headers);
        m.Add("");
        m.AddStrings(body);
        return m;
    }
    AnsiString nymLine(const Key &k) const
    {
        return "Nym: bob@example.org; keyid=" + k.longId() + ";";
    }
};

TEST(IncomingRoutines, NymSettingsFromTheNymLine)
{
    struct Case {
        const char *line, *settings;
    } cases[] = {
        { "Nym: me@nym.example", "\"nym=me@nym.example\"" },
        { "Nym: me@nym.example;", "\"nym=me@nym.example\"" },
        { "Nym:  me@nym.example ; keyid = 0xABCD; x=1 ;",
            "\"nym=me@nym.example\",keyid=0xABCD,x=1" },
        { "Nym: Me Two <me@nym.example>;keyid=0x12", "\"nym=Me Two <me@nym.example>\",keyid=0x12" },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(NymSettingsFromLine(c.line), AnsiString(c.settings)) << c.line;
        StringList l;
        l.SetCommaText(NymSettingsFromLine(c.line));
        EXPECT_TRUE(l.Values("nym").contains("me@nym.example")) << c.line;
    }
    StringList l;
    l.SetCommaText(NymSettingsFromLine("Nym: me@nym.example; keyid = 0xABCD"));
    EXPECT_EQ(l.Values("keyid"), AnsiString("0xABCD"));

    EXPECT_TRUE(SameKeyID("0xABCDEF01", "abcdef01"));
    EXPECT_TRUE(SameKeyID("0XabCDef01", "0xABCDEF01"));
    EXPECT_FALSE(SameKeyID("0xABCDEF01", "0xABCDEF02"));
}

TEST(IncomingRoutines, ReportAndFrames)
{
    StringList m = Lines({ "From: a", "", "*** PGP SIGNATURE VERIFICATION ***",
        "*** Status:   Good Signature", "*** Signer:   x", "*** BEGIN PGP DECRYPTED/VERIFIED MESSAGE ***",
        "", "text", "*** not a report line after the text" });
    StringList report;
    report.Add("stale");
    CopySignatureReport(m, report);
    EXPECT_EQ(report.Count(), 4);
    EXPECT_EQ(report[1], AnsiString("*** Status:   Good Signature"));
    CopySignatureReport(Lines({ "From: a", "", "plain" }), report);
    EXPECT_EQ(report.Count(), 0);

    // Two layers opened at once leave nested frames; both go together.
    StringList f = Lines({ "From: a", "", "", BeginPGPDecryptedMessage, "", BeginPGPDecryptedMessage,
        "**", "", "-----BEGIN PGP MESSAGE-----", "x", "-----END PGP MESSAGE-----", "",
        EndPGPDecryptedMessage, "", EndPGPDecryptedMessage, "" });
    StripDecryptedFrame(f);
    EXPECT_EQ(f.Text(),
        Lines({ "From: a", "", "-----BEGIN PGP MESSAGE-----", "x", "-----END PGP MESSAGE-----" })
            .Text());
    // Without a frame nothing is touched.
    StringList plain = Lines({ "From: a", "", "", "text", "" });
    StripDecryptedFrame(plain);
    EXPECT_EQ(plain.Count(), 5);
}

TEST_F(Incoming, EncryptedMessageBadThenGoodPassphraseAndTheCache)
{
    StringList m = message({ "From: alice@example.org", "Subject: s" }, toBob("Secret one.\n"));
    answers = { "wrong", "bob pw" };
    ASSERT_TRUE(PGPDecryptVerifyMessage(nullptr, m, false));
    EXPECT_EQ(m[0], AnsiString("From: alice@example.org"));
    EXPECT_GE(m.IndexOf(BeginPGPDecryptedVerifiedMessage), 0);
    EXPECT_GE(m.IndexOf(EndPGPDecryptedVerifiedMessage), 0);
    EXPECT_GE(m.IndexOf("Secret one."), 0);
    EXPECT_GE(m.IndexOf(PGPSignatureVerification), 0);
    EXPECT_LT(m.IndexOf(BeginPGPMessage), 0);
    ASSERT_EQ(questions.size(), 2);
    EXPECT_EQ(questions[0].use, TDecryptUse::Message);
    // The key list names bob's key with its user id.
    ASSERT_EQ(questions[0].keys.Count(), 1);
    EXPECT_TRUE(questions[0].keys[0].startsWith("0x"));
    EXPECT_TRUE(questions[0].keys[0].contains("Bob <bob@example.org>"));
    EXPECT_EQ(Boxes(), QList<AnsiString>({ "Bad passphrase!" }));

    // Only the accepted passphrase was kept, under the message's key id.
    ASSERT_EQ(cache->Count(), 1);
    const AnsiString key = cache->At(0)->KeyID();
    EXPECT_EQ(key, questions[0].keys[0].left(10));
    AnsiString got;
    ASSERT_TRUE(cache->Lookup(key, got));
    EXPECT_EQ(got, AnsiString("bob pw"));

    // The next message to bob opens from the cache without a question.
    m = message({ "From: alice@example.org" }, toBob("Secret two.\n"));
    ASSERT_TRUE(PGPDecryptVerifyMessage(nullptr, m, false));
    EXPECT_GE(m.IndexOf("Secret two."), 0);
    EXPECT_EQ(questions.size(), 2);

    // A cached passphrase gpg refuses is dropped; the one typed next is cached instead.
    cache->Clear();
    AnsiString stale = "stale";
    cache->Add(key, stale);
    MessageBoxSeam::clear();
    answers = { "bob pw" };
    m = message({ "From: alice@example.org" }, toBob("Secret three.\n"));
    ASSERT_TRUE(PGPDecryptVerifyMessage(nullptr, m, false));
    EXPECT_EQ(questions.size(), 3);
    EXPECT_EQ(Boxes(), QList<AnsiString>({ "Bad passphrase!" }));
    ASSERT_EQ(cache->Count(), 1);
    ASSERT_TRUE(cache->Lookup(key, got));
    EXPECT_EQ(got, AnsiString("bob pw"));

    // Three bad passphrases: false, nothing cached, the message still encrypted.
    cache->Clear();
    MessageBoxSeam::clear();
    answers = { "a", "b", "c", "bob pw" };
    m = message({ "From: alice@example.org" }, toBob("Secret four.\n"));
    EXPECT_FALSE(PGPDecryptVerifyMessage(nullptr, m, false));
    EXPECT_EQ(questions.size(), 6);
    EXPECT_EQ(BoxTexts().size(), 3);
    EXPECT_EQ(cache->Count(), 0);
    EXPECT_GE(m.IndexOf(BeginPGPMessage), 0);

    // Cancelled: false without a box.
    MessageBoxSeam::clear();
    answers = {};
    EXPECT_FALSE(PGPDecryptVerifyMessage(nullptr, m, false));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_GE(m.IndexOf(BeginPGPMessage), 0);
}

TEST_F(Incoming, ClearSignedMessageIsVerified)
{
    const StringList signedText = armour({ "--pinentry-mode", "loopback", "--passphrase",
                                              "alice pw", "-u", GpgEnv::alice.longId(), "--clearsign" },
        "Signed words.\n");
    StringList m = message({ "From: alice@example.org" }, signedText);
    ASSERT_TRUE(PGPDecryptVerifyMessage(nullptr, m, false));
    EXPECT_GE(m.IndexOf(BeginPGPVerifiedMessage), 0);
    EXPECT_GE(m.IndexOf("Signed words."), 0);
    EXPECT_GE(m.IndexOf(PGPSignatureVerification), 0);
    EXPECT_TRUE(questions.isEmpty());

    // A changed text is opened for the reply, but framed and reported as not verified, and
    // gpg's status lines go to the caller's signature check.
    StringList changed = signedText;
    const int line = changed.IndexOf("Signed words.");
    ASSERT_GE(line, 0);
    changed.Put(line, "Signed wordz.");
    m = message({ "From: alice@example.org" }, changed);
    StringList status;
    ASSERT_TRUE(PGPDecryptVerifyMessage(nullptr, m, false, &status));
    EXPECT_EQ(GPGSignatureOutcome(status), TGPGSignature::Bad);
    EXPECT_LT(m.IndexOf(BeginPGPVerifiedMessage), 0);
    EXPECT_GE(m.IndexOf("*** BEGIN PGP UNVERIFIED MESSAGE (BAD SIGNATURE) ***"), 0);
    EXPECT_GE(m.IndexOf("*** NOT VERIFIED: BAD SIGNATURE"), 0);

    // Not a PGP message at all: the key list is empty, a box, false.
    StringList junk = message({ "From: x" },
        Lines({ "-----BEGIN PGP MESSAGE-----", "", "bm90IHBncA==", "-----END PGP MESSAGE-----" }));
    GPGErrorSeam::clear();
    EXPECT_FALSE(PGPDecryptVerifyMessage(nullptr, junk, false));
    EXPECT_TRUE(Boxes().contains("Sorry, I failed to get the encryption key(s) of this message."))
        << (Boxes().isEmpty() ? AnsiString() : Boxes()[0]).constData();
}

TEST_F(Incoming, NymMessageWithPassphraseLayersAndKeyLayer)
{
    // Two passphrase layers (outermost first) around the layer to the nym's key, signed by the
    // nym server's key (alice here).
    const StringList keyLayer = toBob("Dear nym,\nhello.\n");
    const StringList layers = symmetric(symmetric(keyLayer, "inner pw"), "outer pw");
    const AnsiString line = nymLine(GpgEnv::bob);
    StringList m = message({ line.constData(), "From: nobody@nym.example", "Subject: r" }, layers);

    answers = { "outer pw,inner pw", "bob pw" };
    ASSERT_TRUE(PGPDecryptNymMessage(nullptr, m));
    ASSERT_EQ(questions.size(), 2);
    EXPECT_EQ(questions[0].use, TDecryptUse::NymSymmetricLayer);
    EXPECT_TRUE(AnsiLowerCase(questions[0].keys[0]).contains("passphrase"));
    EXPECT_EQ(questions[1].use, TDecryptUse::NymKeyLayer);
    EXPECT_TRUE(questions[1].keys[0].contains("Bob <bob@example.org>"));

    // The nym line is gone; the key layer is opened and framed; no passphrase frames are left.
    EXPECT_EQ(m[0], AnsiString("From: nobody@nym.example"));
    EXPECT_LT(m.IndexOf(BeginPGPMessage), 0);
    EXPECT_LT(m.IndexOf(BeginPGPDecryptedMessage), 0);
    EXPECT_GE(m.IndexOf(BeginPGPDecryptedVerifiedMessage), 0);
    EXPECT_GE(m.IndexOf("Dear nym,"), 0);
    EXPECT_TRUE(blends.isEmpty());

    // The signature outcome got the report, the nym line and gpg's status lines.
    ASSERT_EQ(verdicts.size(), 1);
    EXPECT_EQ(verdicts[0].nymText, line);
    ASSERT_GT(verdicts[0].report.Count(), 0);
    EXPECT_EQ(verdicts[0].report[0], AnsiString(PGPSignatureVerification));
    for (const AnsiString &r : verdicts[0].report)
        EXPECT_TRUE(r.startsWith("***"));
    EXPECT_TRUE(AnyContains(verdicts[0].status, "[GNUPG:] GOODSIG"));
    EXPECT_TRUE(AnyContains(verdicts[0].status, GpgEnv::alice.id.constData()));

    // The nym account was recorded.
    StringList accounts;
    db.ReadStrings(AnsiString("nyms") + DB_SEPARATOR + "accounts", accounts);
    ASSERT_EQ(accounts.Count(), 1);
    EXPECT_TRUE(accounts[0].contains(NymSettingsFromLine(line)));

    // The key layer's passphrase is cached; the passphrase layers' are not.
    EXPECT_EQ(cache->Count(), 1);
}

TEST_F(Incoming, NymLayerFailuresAndBlending)
{
    const StringList keyLayer = toBob("Body.\n");
    const StringList layers = symmetric(symmetric(keyLayer, "inner pw"), "outer pw");

    // A bad passphrase of a passphrase layer ends it at once, naming the position.
    const AnsiString line = nymLine(GpgEnv::bob);
    StringList m = message({ line.constData(), "From: n@nym.example" }, layers);
    answers = { "outer pw,nope" };
    EXPECT_FALSE(PGPDecryptNymMessage(nullptr, m));
    EXPECT_TRUE(Boxes().contains("Bad passphrase at position 2."))
        << (Boxes().isEmpty() ? AnsiString() : Boxes()[0]).constData();
    EXPECT_TRUE(verdicts.isEmpty());

    // A passphrase layer with no PGP message inside.
    MessageBoxSeam::clear();
    m = message({ line.constData(), "From: n@nym.example" },
        symmetric(Lines({ "just text" }), "outer pw"));
    answers = { "outer pw" };
    EXPECT_FALSE(PGPDecryptNymMessage(nullptr, m));
    ASSERT_EQ(BoxTexts().size(), 1);
    EXPECT_TRUE(BoxTexts()[0].startsWith("This doesn't look like a nym message."));

    // The nym's own key is alice's, yet the layer is encrypted to bob: the blending warning,
    // and the decryption goes on.
    MessageBoxSeam::clear();
    questions.clear();
    m = message({ nymLine(GpgEnv::alice).constData(), "From: n@nym.example" }, keyLayer);
    answers = { "bob pw" };
    ASSERT_TRUE(PGPDecryptNymMessage(nullptr, m));
    ASSERT_EQ(blends.size(), 1);
    EXPECT_EQ(blends[0].addressedTo, GpgEnv::alice.shortId() + " Alice <alice@example.org>");
    EXPECT_EQ(blends[0].encryptedTo, GpgEnv::bob.shortId() + " Bob <bob@example.org>");
    EXPECT_GE(m.IndexOf("Body."), 0);
    EXPECT_EQ(verdicts.size(), 1);
}

TEST_F(Incoming, ThrowKeyIdsLayerUsesTheNymKey)
{
    const StringList hidden = armour({ "--pinentry-mode", "loopback", "--passphrase", "alice pw",
                                          "--trust-model", "always", "-a", "-s", "-u",
                                          GpgEnv::alice.longId(), "--throw-keyids", "-e", "-r",
                                          GpgEnv::bob.longId() },
        "Hidden.\n");
    const AnsiString line = nymLine(GpgEnv::bob);
    StringList m = message({ line.constData(), "From: n@nym.example" }, hidden);
    answers = { "bob pw" };
    const bool ok = PGPDecryptNymMessage(nullptr, m);
    ASSERT_GE(questions.size(), 1);
    EXPECT_EQ(questions[0].use, TDecryptUse::NymKeyLayerThrown);
    EXPECT_TRUE(questions[0].keys[0].startsWith(GpgEnv::bob.longId()));
    if (!ok)
        GTEST_SKIP() << "this gpg does not try the secret keys of a hidden recipient in batch mode";
    EXPECT_GE(m.IndexOf("Hidden."), 0);
    EXPECT_TRUE(blends.isEmpty());
}

TEST_F(Incoming, ThrowKeyIdsLayerToAnotherKeyWarnsOfBlending)
{
    // The nym's key is alice's; the hidden recipient is bob. Only after gpg found the key that
    // opens the layer can the mismatch be seen.
    const StringList hidden = armour({ "--trust-model", "always", "-a", "--throw-keyids", "-e",
                                          "-r", GpgEnv::bob.longId() },
        "Blended.\n");
    StringList m = message({ nymLine(GpgEnv::alice).constData(), "From: n@nym.example" }, hidden);
    answers = { "bob pw" };
    ASSERT_TRUE(PGPDecryptNymMessage(nullptr, m));
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].keys[0].startsWith(GpgEnv::alice.longId()));
    ASSERT_EQ(blends.size(), 1);
    EXPECT_TRUE(blends[0].addressedTo.startsWith(GpgEnv::alice.shortId()));
    EXPECT_TRUE(blends[0].encryptedTo.startsWith(GpgEnv::bob.shortId()));
    EXPECT_GE(m.IndexOf("Blended."), 0);
    // Unsigned: the outcome is judged on an empty report.
    ASSERT_EQ(verdicts.size(), 1);
    EXPECT_EQ(verdicts[0].report.Count(), 0);
}

TEST_F(Incoming, NymKeyLayerRetriesAndTheNymFlag)
{
    const StringList keyLayer = toBob("Retried.\n");
    StringList m = message({ nymLine(GpgEnv::bob).constData(), "From: n@nym.example" }, keyLayer);
    answers = { "no", "bob pw" };
    ASSERT_TRUE(PGPDecryptNymMessage(nullptr, m));
    EXPECT_EQ(questions.size(), 2);
    EXPECT_EQ(Boxes(), QList<AnsiString>({ "Bad passphrase!" }));
    EXPECT_GE(m.IndexOf("Retried."), 0);

    // Five refusals end it; the message keeps its encrypted layer.
    MessageBoxSeam::clear();
    cache->Clear();
    questions.clear();
    answers = { "1", "2", "3", "4", "5", "bob pw" };
    m = message({ nymLine(GpgEnv::bob).constData(), "From: n@nym.example" }, keyLayer);
    EXPECT_FALSE(PGPDecryptNymMessage(nullptr, m));
    EXPECT_EQ(questions.size(), 5);
    EXPECT_EQ(Boxes().size(), 5);
    EXPECT_GE(m.IndexOf(BeginPGPMessage), 0);
    EXPECT_EQ(cache->Count(), 0);

    // The nym flag of the ordinary entry point records a nym only from a real "Nym:" line.
    const AnsiString accounts = AnsiString("nyms") + DB_SEPARATOR + "accounts";
    db.Delete(accounts);
    answers = { "bob pw" };
    m = message({ "From: n@nym.example" }, keyLayer);
    ASSERT_TRUE(PGPDecryptVerifyMessage(nullptr, m, true));
    StringList stored;
    db.ReadStrings(accounts, stored);
    EXPECT_EQ(stored.Count(), 0);
    m = message({ "Nym: other@nym.example;keyid=0x1", "From: n@nym.example" }, keyLayer);
    ASSERT_TRUE(PGPDecryptVerifyMessage(nullptr, m, true));
    db.ReadStrings(accounts, stored);
    ASSERT_EQ(stored.Count(), 1);
    EXPECT_TRUE(stored[0].contains("\"nym=other@nym.example\",keyid=0x1"));
}

TEST_F(Incoming, ReplyToAnEncryptedMessageOpensItFirst)
{
    // The reply builder reaches the decryption without any seam being set.
    ASSERT_TRUE(WriteTemplate(VNDB, "r", Lines({ "To:", "Subject:" })));
    StringList m = message({ "From: Alice <alice@example.org>", "Subject: plans" },
        toBob("Meet at noon.\n"));
    const AnsiString text = m.Text();
    answers = { "bob pw" };
    StringList out;
    ASSERT_TRUE(ReplyFromClipboard(nullptr, out, "r", &text));
    EXPECT_EQ(questions.size(), 1);
    EXPECT_TRUE(AnyContains(out, "Meet at noon."));
    EXPECT_FALSE(AnyContains(out, "BEGIN PGP MESSAGE"));
}

TEST(IncomingDialog, ProgressWindow)
{
    TPgpDlg dlg(nullptr);
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral(" PGP Operation in Progress"));
    EXPECT_EQ(dlg.Label1->text(), QStringLiteral("...wait..."));
    EXPECT_FALSE(dlg.Timer1->isActive());
    EXPECT_EQ(dlg.size(), QSize(222, 78));
    dlg.SetStatus("...decrypting...");
    EXPECT_EQ(dlg.Label1->text(), QStringLiteral(" ...decrypting... "));
    // Not a PGP message: nothing is done, the window still closes with false.
    dlg.mode = 4;
    dlg.message = Lines({ "Nym: a@b.example", "From: x", "", "plain" });
    dlg.exec();
    EXPECT_FALSE(dlg.result);
    EXPECT_EQ(dlg.message.Count(), 4);
}

TEST(IncomingDialog, PassphraseDialogUses)
{
    StringList keys = Lines({ "0x12345678 Bob <bob@example.org>", "0x00000000" });
    {
        TPGPDPassDlg dlg(nullptr);
        const int full = dlg.height();
        dlg.Prepare(TDecryptUse::Message, keys);
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Decrypting PGP Encrypted Message"));
        EXPECT_EQ(dlg.Label1->text(), QStringLiteral("&Message is encrypted with these keys"));
        EXPECT_EQ(dlg.height(), full - 35);
        EXPECT_TRUE(dlg.Label3->isHidden());
        EXPECT_TRUE(dlg.Label4->isHidden());
        EXPECT_TRUE(dlg.TryAllKeys->isHidden());
        EXPECT_EQ(dlg.KeyBox->toPlainText(),
            QStringLiteral("0x12345678 Bob <bob@example.org>\n0x00000000"));
        // Ok with nothing typed keeps the dialog open.
        MessageBoxSeam::clear();
        EXPECT_FALSE(dlg.FormCloseQuery(mrOk));
        EXPECT_EQ(MessageBoxSeam::last().text.trimmed(),
            AnsiString("You need enter a passphrase--or click Cancel!"));
        EXPECT_TRUE(dlg.FormCloseQuery(mrCancel));
        dlg.Phrase->setPlainText(QStringLiteral("pw"));
        EXPECT_TRUE(dlg.FormCloseQuery(mrOk));
        // Hidden typing draws the letters in the background colour.
        EXPECT_EQ(dlg.Phrase->palette().color(QPalette::Text),
            dlg.Phrase->palette().color(QPalette::Base));
        dlg.HideBox->setChecked(false);
        EXPECT_EQ(dlg.Phrase->palette().color(QPalette::Text), dlg.PhraseColour());
    }
    {
        TPGPDPassDlg dlg(nullptr);
        dlg.Prepare(TDecryptUse::NymKeyLayerThrown, keys);
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Decrypting NYM Message Public-Key Layer"));
        EXPECT_EQ(dlg.Label1->text(), QStringLiteral("&Message should be encrypted to this key"));
        EXPECT_FALSE(dlg.Label4->isHidden());
        MessageBoxSeam::clear();
        dlg.Label4Click();
        EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("What is Throw-KeyIDs?"));
    }
    {
        TPGPDPassDlg dlg(nullptr);
        dlg.Prepare(TDecryptUse::NymSymmetricLayer, keys);
        EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Decrypting NYM Message Symmetric Layer"));
        EXPECT_EQ(dlg.Label3->text(),
            QStringLiteral("This is a symmetrically encrypted layer of your NYM message."));
        EXPECT_TRUE(dlg.Label4->isHidden());
    }
}

} // namespace
