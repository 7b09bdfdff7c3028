// The outgoing PGP step against the system's gpg: the "Pgp:" parser, each operation a header can
// ask for, the passes in order, the routes without keys, the key tests under gpg's trust models
// and the passphrase cache.

#include "pgptestenv.h"

#include "pgp/gpg2.h"
#include "pgp/gpgoutgoing.h"
#include "pgp/pgpcache.h"
#include "pgp/pgpcpassdlgs.h"
#include "pgp/pgprecipdlgs.h"
#include "pgp/pgpspassdlgs.h"
#include "store/vndbs.h"

#include "platform/ui/events.h"

#include <QWidget>

using namespace pgptest;

namespace {

// Sends small in-memory messages through GPGProcessOutgoingMessage, then checks the rewritten
// lines, the dialogs that were asked for and what gpg reports about the result. GpgEnv supplies
// the keys and the gpg calls; registering it during static initialisation has googletest set it up
// before the first test and delete it at the end. The Step fixture puts lambdas in place of the
// preview and passphrase dialogs: they record each call and return a member's value, so a test
// steers the outcome by changing that member before it sends. Seams, settings and the passphrase
// cache pointer are shared by the whole process, so SetUp and TearDown must bracket each of these
// tests.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new GpgEnv);

// An owner that keeps the status texts it is sent.
class StatusOwner : public QWidget {
public:
    QList<AnsiString> texts;

protected:
    bool event(QEvent *e) override
    {
        // The message arrives as an ordinary Qt event whose type number is WM_STATUSTEXT, and the
        // cast relies on that number being used for TWinMessageEvent alone. Returning true marks
        // it handled; other events must still reach QWidget.
        if (int(e->type()) == WM_STATUSTEXT) {
            texts << static_cast<TWinMessageEvent *>(e)->Text;
            return true;
        }
        return QWidget::event(e);
    }
};

// The four outputs of the header parser, gathered so that a table row can be compared field by
// field.
struct Request {
    bool encrypt, sign;
    AnsiString recipients, signKey;
};

Request parse(const AnsiString &value)
{
    // Starts from values that no table row expects together, so the parser has to write all four
    // outputs. For "what" it must turn both flags to false and empty both texts; a field left
    // untouched would still read true or "junk".
    Request r { true, true, "junk", "junk" };
    GPGParsePgpHeader(value, r.encrypt, r.sign, r.recipients, r.signKey);
    return r;
}

class Step : public ::testing::Test {
protected:
    // Titles of the previews in the order shown, which also gives the order of the passes over a
    // message.
    QList<AnsiString> previews;
    // The key as the step hands it to the dialog, recorded before the dialog can replace it.
    QList<AnsiString> signingKeysAsked;
    int conventionalAsked = 0;
    // Counted by a test's own recipient lambda; SetUp installs none.
    int recipientsAsked = 0;
    // An empty answer stands for a cancelled dialog, here and in conventionalAnswer.
    AnsiString signingAnswer = "alice pw";
    AnsiString conventionalAnswer = "conv pw";
    // 1 lets the send go on; 2 cancels it.
    int previewAnswer = 1;

    void SetUp() override
    {
        StandardSetup();
        WriteSetting("previewsend", "1");
        // The lambdas capture the fixture, so TearDown has to remove them before the object is
        // destroyed.
        GPGOutgoingSeam::SetPreview([this](QWidget *, const AnsiString &title, const StringList &) {
            previews << title;
            return previewAnswer;
        });
        PGPPassphraseSeam::SetSigning([this](QWidget *, AnsiString &key) {
            signingKeysAsked << key;
            return signingAnswer;
        });
        PGPPassphraseSeam::SetConventional([this](QWidget *) {
            ++conventionalAsked;
            return conventionalAnswer;
        });
        PGPRecipientSeam::Set(nullptr);
    }
    void TearDown() override
    {
        GPGOutgoingSeam::SetPreview(nullptr);
        PGPPassphraseSeam::SetSigning(nullptr);
        PGPPassphraseSeam::SetConventional(nullptr);
        PGPRecipientSeam::Set(nullptr);
        // The cache tests point this at a cache on their own stack. An ASSERT that fails returns
        // early and skips their reset, so the pointer is cleared here as well.
        PassphraseCache = nullptr;
    }

    // gpg's plain text and status for the message's armour.
    static QByteArray open(const StringList &msg, const char *pass, QByteArray *status)
    {
        // Loopback mode makes gpg take the passphrase from the command line instead of opening a
        // pinentry. The same call serves a secret key's passphrase and a conventional one. The
        // mail headers may stay in the input, as gpg skips text before the armour.
        return GpgEnv::gpg({ "--pinentry-mode", "loopback", "--passphrase", pass, "--decrypt" },
            msg.Text(), status);
    }
};

} // namespace

TEST(PgpHeader, ValuesGiveTheirRequests)
{
    const AnsiString K1 = "0x1234ABCD", K2 = "0xBEEF0001", K3 = "0xCAFE0002";
    // Fields run encrypt before sign, whatever order the header uses. The rows fix the parser's
    // rules: with "sign=K1; sign=K2" the later key wins; ";sign" gives nothing, because reading
    // ends at an empty part; "signencrypt=K2" counts as encrypt alone; and "encrypt=,K2, K3,"
    // becomes "K2,K3", losing the outer commas and the inner blank.
    struct Case {
        AnsiString value;
        bool encrypt, sign;
        AnsiString recipients, signKey;
    } cases[] = {
        { "sign=" + K1 + "; encrypt=" + K2 + ", " + K3, true, true, K2 + "," + K3, K1 },
        { "encrypt", true, false, "", "" },
        { "sign", false, true, "", "" },
        { "sign;  encrypt;", true, true, "", "" },
        { "encrypt=," + K2 + ", " + K3 + ",", true, false, K2 + "," + K3, "" },
        { "sign=" + K1 + "; sign=" + K2, false, true, "", K2 },
        { ";sign", false, false, "", "" },
        { "signencrypt=" + K2, true, false, K2, "" },
        // The signing key keeps blanks next to "="; the text after a second "=" is not read.
        { "sign= " + K1 + " =x", false, true, "", " " + K1 + " " },
        // Letter case of the words does not matter; the keys keep theirs.
        { "ENCRYPT=" + K2 + "=" + K3, true, false, K2, "" },
        // A header over continuation lines: the breaks go with the trimming and the white space.
        { "sign=" + K1 + ";\r\n encrypt=" + K2 + ",\r\n\t" + K3, true, true, K2 + "," + K3, K1 },
        // Nothing after ";;" is read.
        { "encrypt=" + K2 + ";;sign=" + K1, true, false, K2, "" },
        { "what", false, false, "", "" },
    };
    for (const Case &c : cases) {
        // The expectations print the header value, since the loop carries on after a mismatch and
        // the row would otherwise be unknown.
        const Request r = parse(c.value);
        EXPECT_EQ(r.encrypt, c.encrypt) << c.value.constData();
        EXPECT_EQ(r.sign, c.sign) << c.value.constData();
        EXPECT_EQ(r.recipients, c.recipients) << c.value.constData();
        EXPECT_EQ(r.signKey, c.signKey) << c.value.constData();
    }
}

TEST_F(Step, AMessageWithoutPgpHeadersIsLeftAlone)
{
    StringList msg = Lines({ "To: bob@example.org", "Subject: plain", "", "Hello." });
    // A full copy, so that a change to any line shows, not just one to the headers.
    const StringList before = msg;
    // True tells the caller that the send may go on, even though no PGP work was done.
    EXPECT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(msg, before);
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_TRUE(previews.isEmpty());
}

TEST_F(Step, SignWithTheDefaultKey)
{
    StringList msg
        = Lines({ "To: bob@example.org", "Pgp: sign", "Subject: s", "", "Signed text." });
    StatusOwner owner;
    ASSERT_TRUE(GPGProcessOutgoingMessage(&owner, msg));
    // The header names no key, so the dialog is offered the default one.
    EXPECT_EQ(signingKeysAsked, QList<AnsiString>({ GpgEnv::alice.id }));
    EXPECT_EQ(previews, QList<AnsiString>({ "message PGP signed" }));
    EXPECT_FALSE(AnyContains(msg, "Pgp:"));
    EXPECT_EQ(msg[0], "To: bob@example.org");
    EXPECT_EQ(msg[1], "Subject: s");
    // With the "Pgp:" line taken out, To and Subject move to 0 and 1, the blank line is 2 and the
    // armour starts the body at 3.
    EXPECT_EQ(msg[3], BeginPGPSignedMessage);
    QByteArray status;
    GpgEnv::gpg({ "--verify" }, msg.Text(), &status);
    // gpg writes GOODSIG followed by the signer's 16-digit key id, so this proves who signed and
    // not merely that a signature is present.
    EXPECT_TRUE(status.contains("GOODSIG " + GpgEnv::alice.id)) << status.constData();
    EXPECT_TRUE(owner.texts.contains("PGP signing..."));
}

TEST_F(Step, TwoHeadersSignThenEncryptTheSignedText)
{
    // Each header is a pass of its own, taken from the top: the first signs the body, and the
    // second encrypts what the first produced.
    StringList msg = Lines({ "To: bob@example.org", "Pgp: sign", "Subject: two",
        ("Pgp: encrypt=" + GpgEnv::bob.shortId()).constData(), "", "First signed, then sealed." });
    ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(previews, QList<AnsiString>({ "message PGP signed", "message PGP encrypted" }));
    EXPECT_FALSE(AnyContains(msg, "Pgp:"));
    EXPECT_EQ(msg[3], BeginPGPMessage);
    QByteArray status;
    const QByteArray plain = open(msg, "bob pw", &status);
    EXPECT_TRUE(status.contains("DECRYPTION_OKAY"));
    // The clear-signed frame survives decryption because it was already part of the text when the
    // encrypting pass began. Reversed passes would leave it outside the encrypted message.
    EXPECT_TRUE(plain.contains(BeginPGPSignedMessage));
    EXPECT_TRUE(plain.contains("First signed, then sealed."));
}

TEST_F(Step, OneHeaderSignsAndEncryptsInOneRun)
{
    StringList msg = Lines({ "To: bob@example.org",
        ("Pgp: sign=" + GpgEnv::alice.longId() + "; encrypt=" + GpgEnv::bob.longId()).constData(),
        "", "Both at once." });
    ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(previews, QList<AnsiString>({ "message PGP signed/encrypted" }));
    // A key named in the header reaches the dialog in the form the header gave it.
    EXPECT_EQ(signingKeysAsked, QList<AnsiString>({ GpgEnv::alice.longId() }));
    QByteArray status;
    const QByteArray plain = open(msg, "bob pw", &status);
    // In a combined run the signature lies inside the encrypted data, so decrypting alone reports
    // GOODSIG, and the plain text carries no clear-signed frame.
    EXPECT_TRUE(status.contains("GOODSIG " + GpgEnv::alice.id)) << status.constData();
    EXPECT_TRUE(plain.contains("Both at once."));
    EXPECT_FALSE(plain.contains(BeginPGPSignedMessage));
}

TEST_F(Step, TheButtonStateLineAndPgpBtnComeFirst)
{
    // Both buttons down: the compose window puts "Pgp: sign;  encrypt;" on top. No key is
    // named, so the recipient dialog is asked, with signing on (no conventional choice).
    bool signFlag = false;
    // Answers through its reference parameters: recips takes the key list, and conv set to false
    // keeps to public keys. It captures locals of this test, so it is usable just while the test
    // body runs.
    PGPRecipientSeam::Set(
        [&](QWidget *, StringList &lines, AnsiString &recips, bool &conv, bool sign) {
            ++recipientsAsked;
            signFlag = sign;
            // The header being handled has already been taken out of the lines when the dialog
            // opens.
            EXPECT_FALSE(AnyContains(lines, "Pgp:"));
            recips = GpgEnv::bob.longId();
            conv = false;
            return true;
        });
    StringList msg = Lines({ "Pgp: sign;  encrypt;", "To: Bob <bob@example.org>", "", "Buttons." });
    ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(recipientsAsked, 1);
    EXPECT_TRUE(signFlag);
    EXPECT_EQ(previews, QList<AnsiString>({ "message PGP signed/encrypted" }));
    QByteArray status;
    EXPECT_TRUE(open(msg, "bob pw", &status).contains("Buttons."));
    EXPECT_TRUE(status.contains("GOODSIG"));

    // A "PgpBtn:" header is handled before a "Pgp:" header above it.
    previews.clear();
    // Going by position alone would encrypt first. The preview order below shows the signing from
    // "PgpBtn:" running before the encryption asked for on the top line.
    msg = Lines({ ("Pgp: encrypt=" + GpgEnv::bob.longId()).constData(), "To: bob@example.org",
        "PgpBtn: sign", "", "Stored buttons." });
    ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(previews, QList<AnsiString>({ "message PGP signed", "message PGP encrypted" }));

    // An empty "PgpBtn:" hands over to "Pgp:" and stays; an empty "Pgp:" ends the step.
    previews.clear();
    // Traced through: the empty "PgpBtn:" is passed over, the first "Pgp:" encrypts and is
    // removed, and the empty "Pgp:" then ends the step. The sign request below it is never
    // reached, which leaves these three headers at 0, 1 and 2.
    msg = Lines({ "PgpBtn:", ("Pgp: encrypt=" + GpgEnv::bob.longId()).constData(),
        "Pgp:", "Pgp: sign", "", "Body." });
    ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(previews, QList<AnsiString>({ "message PGP encrypted" }));
    EXPECT_EQ(msg[0], "PgpBtn:");
    EXPECT_EQ(msg[1], "Pgp:");
    EXPECT_EQ(msg[2], "Pgp: sign");
}

TEST_F(Step, ConventionalChoiceInTheRecipientDialogEndsTheStep)
{
    // When conv comes back true, recips carries the passphrase instead of a key list.
    PGPRecipientSeam::Set([&](QWidget *, StringList &, AnsiString &recips, bool &conv, bool sign) {
        EXPECT_FALSE(sign);
        recips = "dialog pass";
        conv = true;
        return true;
    });
    StringList msg
        = Lines({ "To: nobody@example.org", "Pgp: encrypt", "Pgp: sign", "", "Secret." });
    ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_TRUE(signingKeysAsked.isEmpty());
    EXPECT_TRUE(previews.isEmpty());
    // The encrypt header was at 1 and has been removed, so the sign header moved up into its
    // place.
    EXPECT_EQ(msg[1], "Pgp: sign"); // not processed, still there
    QByteArray status;
    EXPECT_TRUE(open(msg, "dialog pass", &status).contains("Secret."));

    // Cancelling the dialog stops the step without a word.
    PGPRecipientSeam::Set(
        [](QWidget *, StringList &, AnsiString &, bool &, bool) { return false; });
    msg = Lines({ "To: nobody@example.org", "Pgp: encrypt", "", "Secret." });
    EXPECT_FALSE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(Step, WhistleBlowerModeEncryptsConventionallyOnly)
{
    // With expertmode at 0 the button line is still accepted, but its sign request is dropped and
    // the passphrase dialog takes the place of the recipient dialog.
    WriteSetting("expertmode", "0");
    StringList msg = Lines({ "Pgp: sign;  encrypt;", "To: Bob <bob@example.org>",
        "Attachment: /nonexistent/file", "", "Whistle." });
    ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(conventionalAsked, 1);
    EXPECT_TRUE(signingKeysAsked.isEmpty());
    // This route shows no preview, although SetUp switched previews on.
    EXPECT_TRUE(previews.isEmpty());
    // No attachment encoding on this route.
    EXPECT_TRUE(AnyContains(msg, "Attachment: /nonexistent/file"));
    QByteArray status;
    EXPECT_TRUE(open(msg, "conv pw", &status).contains("Whistle."));
    // The short text matches GOODSIG, BADSIG and ERRSIG alike, so no kind of signature result can
    // slip through.
    EXPECT_FALSE(status.contains("SIG"));

    // A cancelled passphrase: false, nothing said.
    conventionalAnswer = "";
    msg = Lines({ "Pgp: encrypt", "To: bob@example.org", "", "x" });
    EXPECT_FALSE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    // A nym message cannot be sent this way.
    conventionalAnswer = "conv pw";
    // Set back to zero so that the check below proves the nym is refused before a passphrase is
    // asked for.
    conventionalAsked = 0;
    msg = Lines({ "Nym: anon@nym.example", "Pgp: encrypt", "To: bob@example.org", "", "x" });
    EXPECT_FALSE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(conventionalAsked, 0);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.startsWith("Sorry, a nym message needs PGP"));
}

TEST_F(Step, WithPgpSwitchedOff)
{
    settingsPgp().SetValue("pgp", "0");
    StringList msg = Lines({ "To: bob@example.org", "Pgp: encrypt", "", "Off." });
    // Encrypting without a named key needs no key ring, so it still works through the passphrase
    // dialog.
    ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(conventionalAsked, 1);
    QByteArray status;
    EXPECT_TRUE(open(msg, "conv pw", &status).contains("Off."));

    // Both headers need a key: signing by its nature, and encrypting because a recipient key is
    // named.
    for (const char *header : { "Pgp: sign", "Pgp: encrypt=0x1234ABCD" }) {
        // Cleared on each round, since exactly one box is expected per header.
        MessageBoxSeam::clear();
        msg = Lines({ "To: bob@example.org", header, "", "Off." });
        EXPECT_FALSE(GPGProcessOutgoingMessage(nullptr, msg));
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1) << header;
        EXPECT_EQ(TrimRight(MessageBoxSeam::last().text),
            "Sorry, you're attempting to use PGP public key encryption,  \n"
            "but you don't have PGP enabled! You'll need fix that in  \n"
            "the Options Dialog.");
        // The header is removed even though the step fails, so the lines handed in are not
        // restored on this path.
        EXPECT_FALSE(AnyContains(msg, "Pgp:"));
    }
}

TEST_F(Step, AttachmentsTravelInsideThePgpText)
{
    const AnsiString file = GpgEnv::home + "notes.txt";
    {
        // The file object sits in its own scope, so it is closed and its content flushed before
        // the step reads the file.
        QFile f(ToPath(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("attached content 12345\n");
    }
    StringList msg
        = Lines({ "To: bob@example.org", ("Pgp: encrypt=" + GpgEnv::bob.longId()).constData(),
            ("Attachment: " + file).constData(), "", "See the file." });
    ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_FALSE(AnyContains(msg, "Attachment:"));
    // Not even the file's name may show outside the encrypted text.
    EXPECT_FALSE(AnyContains(msg, "notes.txt"));
    QByteArray status;
    const QByteArray plain = open(msg, "bob pw", &status);
    EXPECT_TRUE(plain.contains("See the file."));
    EXPECT_TRUE(plain.contains("notes.txt"));
    // The 23 bytes become 32 base64 characters, short enough to stay on one MIME line, so a plain
    // search finds them unbroken.
    EXPECT_TRUE(plain.contains(QByteArray("attached content 12345\n").toBase64()));

    // A missing file the user will not go without stops the step with its box.
    MessageBoxSeam::clear();
    // Queued before the send, because the question about the missing file comes up inside the
    // call.
    MessageBoxSeam::queueAnswer(mrNo);
    msg = Lines({ "To: bob@example.org", ("Pgp: encrypt=" + GpgEnv::bob.longId()).constData(),
        ("Attachment: " + GpgEnv::home + "missing.bin").constData(), "", "x" });
    EXPECT_FALSE(GPGProcessOutgoingMessage(nullptr, msg));
    // The box text is expected to end in exactly five blanks, whatever blanks the message itself
    // had, hence the trim and the added padding.
    EXPECT_TRUE(BoxTexts().contains(
        TrimRight(AnsiString("Sorry, I've failed to MIME encode your attachments! ")) + "     "));
}

TEST_F(Step, SigningPassphrasesAndTheCache)
{
    TVNDB db("");
    // Both globals point at locals of this test and must be reset before it ends. The cache is
    // declared after the database and is therefore destroyed first.
    VNDB = &db;
    TPGPPassphraseCache cache;
    PassphraseCache = &cache;
    settingsPgp().SetValue("cacheminutes", "5");
    WriteSetting("previewsend", "0");
    const AnsiString key = GpgEnv::alice.id; // the default key, as gpg.conf names it

    StringList msg = Lines({ "To: bob@example.org", "Pgp: sign", "", "One." });
    ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(signingKeysAsked.size(), 1);
    // The typed passphrase was stored because gpg accepted it; the refused one further down leaves
    // the count at zero.
    EXPECT_EQ(cache.Count(), 1);

    // Found in the cache: no dialog, and the entry stays one.
    msg = Lines({ "To: bob@example.org", "Pgp: sign", "", "Two." });
    ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(signingKeysAsked.size(), 1);
    EXPECT_EQ(cache.Count(), 1);
    AnsiString got;
    ASSERT_TRUE(cache.Lookup(key, got));
    EXPECT_EQ(got, "alice pw");

    // A cached passphrase gpg refuses is dropped, so the next message asks again.
    cache.Clear();
    AnsiString wrong = "not alice's";
    cache.Add(key, wrong);
    ASSERT_EQ(cache.Count(), 1);
    msg = Lines({ "To: bob@example.org", "Pgp: sign", "", "Three." });
    EXPECT_FALSE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_TRUE(BoxTexts().contains("Bad passphrase!     "));
    EXPECT_EQ(cache.Count(), 0);
    // Still one: the bad passphrase came from the cache, and the step fails at once instead of
    // opening the dialog for the same message.
    EXPECT_EQ(signingKeysAsked.size(), 1);

    // A typed passphrase gpg refuses is never cached.
    signingAnswer = "wrong again";
    msg = Lines({ "To: bob@example.org", "Pgp: sign", "", "Four." });
    EXPECT_FALSE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(signingKeysAsked.size(), 2);
    EXPECT_EQ(cache.Count(), 0);

    // Cancelled in the dialog: false without a message.
    MessageBoxSeam::clear();
    signingAnswer = "";
    msg = Lines({ "To: bob@example.org", "Pgp: sign", "", "Five." });
    EXPECT_FALSE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    PassphraseCache = nullptr;
    VNDB = nullptr;
}

// The fingerprint of a secret key's own record, as gpg lists it.
static AnsiString fingerprintOf(const Key &k)
{
    StringList l;
    // The colon format is gpg's listing for programs, with fixed field positions.
    l.SetText(GpgEnv::gpg({ "--with-colons", "--list-secret-keys", ToQString(k.longId()) }));
    // Takes an "fpr:" line just when it directly follows a "sec:" line, because subkeys list
    // fingerprints of their own. The fingerprint is the tenth field, index 9. The loop stops one
    // short, as it looks at line i + 1.
    for (int i = 0; i + 1 < l.Count(); ++i)
        if (l[i].startsWith("sec:") && l[i + 1].startsWith("fpr:"))
            return AnsiUpperCase(l[i + 1].split(':')[9]);
    // Empty when gpg lists no such secret key; callers check the length before they compare.
    return "";
}

TEST(PgpCacheKeys, EveryIdOfOneSecretKeyNamesItsFingerprint)
{
    const AnsiString fpr = fingerprintOf(GpgEnv::alice);
    // A fingerprint of this kind has 40 hex digits. Stopping here matters: with an empty fpr, the
    // comparisons below would pass for lookups that found nothing.
    ASSERT_EQ(fpr.size(), 40);
    MessageBoxSeam::clear();
    for (const AnsiString &form : { GpgEnv::alice.shortId(), GpgEnv::alice.longId(),
             GpgEnv::alice.id, AnsiLowerCase(GpgEnv::alice.shortId()), fpr, "0x" + fpr,
             AnsiString("alice@example.org") })
        EXPECT_EQ(PGPSecretKeyFingerprint(form), fpr) << form.constData();
    EXPECT_NE(PGPSecretKeyFingerprint(GpgEnv::bob.shortId()), fpr);
    // No single key: none at all, a public key only, several keys, a text gpg can't be given.
    for (const AnsiString &form : { AnsiString("0x0BADF00D"), GpgEnv::carol.shortId(),
             AnsiString("example.org"), AnsiString("--list-keys"), AnsiString("a b"), AnsiString() })
        EXPECT_EQ(PGPSecretKeyFingerprint(form), "") << form.constData();
    // Asked quietly.
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

// The dialog hands back the key the user confirmed as its long id; gpg.conf and the headers
// name it by its short id. The cache knows it by either, so the dialog asks once per key while
// the cache keeps the passphrase.
TEST_F(Step, TheSigningCacheFindsAKeyWhicheverIdTheHeaderGives)
{
    // A clock in milliseconds that the test moves by hand, so entries can age without waiting. The
    // cache reads this variable through the lambda, which therefore has to be removed before the
    // test returns.
    qint64 now = 1000;
    PGPCacheSetClock([&] { return now; });
    TVNDB db("");
    VNDB = &db;
    TPGPPassphraseCache cache;
    PassphraseCache = &cache;
    settingsPgp().SetValue("cacheminutes", "1");
    WriteSetting("previewsend", "0");
    // Replaces the fixture's dialog with one that also writes the long id back through key, so the
    // step continues with another form than the header gave.
    PGPPassphraseSeam::SetSigning([this](QWidget *, AnsiString &key) {
        signingKeysAsked << key;
        // The last eight digits are common to the short id, the long id and the fingerprint, so
        // the test works for each of those forms.
        const bool bob = key.endsWith(GpgEnv::bob.id.right(8));
        key = bob ? GpgEnv::bob.longId() : GpgEnv::alice.longId();
        return bob ? AnsiString("bob pw") : AnsiString("alice pw");
    });
    const AnsiString fpr = fingerprintOf(GpgEnv::alice);
    ASSERT_EQ(fpr.size(), 40);
    // Sends one message and has gpg confirm the signer. A failing ASSERT inside returns from this
    // lambda alone, not from the test.
    const auto send = [&](const AnsiString &header, const Key &signer) {
        StringList msg = Lines({ "To: carol@example.org", "", "Signed." });
        msg.Insert(1, header);
        ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg)) << header.constData();
        QByteArray status;
        GpgEnv::gpg({ "--verify" }, msg.Text(), &status);
        EXPECT_TRUE(status.contains("GOODSIG " + signer.id)) << header.constData();
    };

    send("Pgp: sign=" + GpgEnv::alice.shortId(), GpgEnv::alice);
    ASSERT_EQ(signingKeysAsked, QList<AnsiString>({ GpgEnv::alice.shortId() }));
    ASSERT_EQ(cache.Count(), 1);
    EXPECT_EQ(cache.At(0)->Fingerprint(), fpr);
    // Within the minute: the short id again, the long id, the fingerprint, the user id and the
    // default key all find the one entry, and it stays one.
    for (const AnsiString &header : { "Pgp: sign=" + GpgEnv::alice.shortId(),
             "Pgp: sign=" + GpgEnv::alice.longId(), "Pgp: sign=" + fpr,
             AnsiString("Pgp: sign=alice@example.org"), AnsiString("Pgp: sign") }) {
        // Five rounds of 5 seconds add up to 25, so even the first use stays within the one-minute
        // limit.
        now += 5000;
        send(header, GpgEnv::alice);
    }
    EXPECT_EQ(signingKeysAsked.size(), 1);
    EXPECT_EQ(cache.Count(), 1);

    // Another key is another entry: its own dialog, and alice's entry stays hers.
    send("Pgp: sign=" + GpgEnv::bob.shortId(), GpgEnv::bob);
    EXPECT_EQ(signingKeysAsked.size(), 2);
    send("Pgp: sign=" + GpgEnv::bob.longId(), GpgEnv::bob);
    send("Pgp: sign=" + GpgEnv::alice.shortId(), GpgEnv::alice);
    // The second dialog was bob's first. His long id and alice's short id afterwards are both
    // answered from the cache.
    EXPECT_EQ(signingKeysAsked.size(), 2);
    EXPECT_EQ(cache.Count(), 2);
    AnsiString got;
    ASSERT_TRUE(cache.Lookup(GpgEnv::bob.shortId(), got));
    EXPECT_EQ(got, "bob pw");
    ASSERT_TRUE(cache.Lookup(fpr, got));
    EXPECT_EQ(got, "alice pw");

    // A minute after its last use an entry is gone, and the dialog asks again.
    now += 60001;
    cache.Purge();
    EXPECT_EQ(cache.Count(), 0);
    send("Pgp: sign=" + GpgEnv::alice.shortId(), GpgEnv::alice);
    EXPECT_EQ(signingKeysAsked.size(), 3);

    // A passphrase gpg refuses goes, whichever id it was found by.
    cache.Clear();
    AnsiString wrong = "not alice's";
    // Stored under the long id while the header below gives the short one, so removal has to go by
    // the key and not by the text that found it.
    cache.Add(GpgEnv::alice.longId(), wrong);
    StringList msg = Lines({ "To: carol@example.org", "Pgp: sign=" + GpgEnv::alice.shortId(), "",
        "Signed." });
    EXPECT_FALSE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_EQ(cache.Count(), 0);
    EXPECT_EQ(signingKeysAsked.size(), 3);
    PassphraseCache = nullptr;
    VNDB = nullptr;
    PGPCacheSetClock(nullptr);
}

TEST_F(Step, TheNymsKeySignsANymMessage)
{
    StringList msg = Lines({ "Nym: Alice <alice@example.org>", "Pgp: sign", "", "From the nym." });
    ASSERT_TRUE(GPGProcessOutgoingMessage(nullptr, msg));
    // The key is chosen by the address in the "Nym:" header and reaches the dialog as a long id.
    EXPECT_EQ(signingKeysAsked, QList<AnsiString>({ GpgEnv::alice.longId() }));

    // Only the exact address counts: no key has this one, and no other key is offered in its
    // place.
    signingKeysAsked.clear();
    MessageBoxSeam::clear();
    // This address is the tail of alice's, so a search by partial text would find her key. The
    // step must report a missing key instead.
    msg = Lines({ "Nym: lice@example.org", "Pgp: sign", "", "From the nym." });
    signingAnswer = "";
    EXPECT_FALSE(GPGProcessOutgoingMessage(nullptr, msg));
    EXPECT_TRUE(signingKeysAsked.isEmpty());
    ASSERT_EQ(BoxTexts().size(), 1);
    EXPECT_TRUE(BoxTexts()[0].startsWith(
        "Problem! I can't find the PGP key of your nym, lice@example.org,"));
}

TEST_F(Step, KeysAreTestedUnderTheTrustModelsThatJudgeThem)
{
    WriteSetting("previewsend", "0");
    const Key &carol = GpgEnv::carol, &dave = GpgEnv::dave;
    // One send under one trust model. An empty box means that just the returned result is checked,
    // as for the list with the empty entry: bob passes, the test stops at the gap, and carol is
    // never named in a box.
    struct Case {
        const char *model;
        AnsiString header;
        bool ok;
        AnsiString box;
    } cases[] = {
        // "always" (what gpg.conf gets by default) tests nothing: gpg takes carol's key.
        { "always", "Pgp: encrypt=" + carol.shortId(), true, "" },
        { "classic", "Pgp: encrypt=" + GpgEnv::bob.shortId(), true, "" },
        { "classic", "Pgp: encrypt=" + carol.shortId(), false,
            "Key, " + carol.shortId() + " " + carol.uid
                + ",   \nisn't fully trusted! Before you can encrypt your message    \n"
                  "to this key you need to SIGN the key with your default    \nsigning key!" },
        { "pgp", "Pgp: encrypt=" + GpgEnv::bob.shortId() + "," + carol.shortId(), false,
            "Key, " + carol.shortId() + " " + carol.uid
                + ",   \nisn't fully trusted! Before you can encrypt your message    \n"
                  "to this key you need to SIGN the key with your default    \nsigning key!" },
        { "direct", "Pgp: encrypt=" + carol.shortId(), false,
            "Key, " + carol.shortId() + " " + carol.uid
                + ",   \nisn't fully trusted! Before you can encrypt your message    \n"
                  "to this key you need to set OWNER-TRUST for the key to   \nFULLY trusted!" },
        { "classic", "Pgp: encrypt=0x0BADF00D", false,
            "Problem! You can't encrypt your message to key:   \n0x0BADF00D   \n\nThe key DOESN'T "
            "EXIST!" },
        { "classic", "Pgp: encrypt=" + dave.shortId(), false,
            "Problem! You can't encrypt your message to key:   \n" + dave.shortId() + " " + dave.uid
                + "   \n\nThe key is EXPIRED!" },
        // Tested up to the first empty entry only.
        { "classic", "Pgp: encrypt=" + GpgEnv::bob.shortId() + ",," + carol.shortId(), false, "" },
        { "classic", "Pgp: sign=" + dave.longId(), false,
            "Problem! You can't SIGN your message with key:   \n" + dave.longId() + " " + dave.uid
                + "   \n\nThe key is EXPIRED!" },
    };
    for (const Case &c : cases) {
        // Set anew for each row, because the same key can pass under one model and fail under
        // another: carol is accepted under "always" and refused under "classic".
        SetTrustModel(c.model);
        MessageBoxSeam::clear();
        GPGErrorSeam::clear();
        StringList msg = Lines({ "To: x@example.org", c.header.constData(), "", "Trust." });
        // An EXPECT, so that one failing row does not hide the rows after it.
        EXPECT_EQ(GPGProcessOutgoingMessage(nullptr, msg), c.ok)
            << c.model << " " << c.header.constData();
        if (!c.box.isEmpty()) {
            EXPECT_TRUE(BoxTexts().contains(TrimRight(c.box) + "     "))
                << c.model << " " << c.header.constData() << " got "
                << (BoxTexts().isEmpty() ? "" : BoxTexts().last().constData());
        }
    }
}

TEST_F(Step, CancelInThePreviewStopsTheSend)
{
    previewAnswer = 2;
    StatusOwner owner;
    // The second header serves as a marker: it must still be there afterwards, which shows that
    // cancelling the first preview ended the passes.
    StringList msg = Lines({ "To: bob@example.org", "Pgp: sign", "Pgp: encrypt=0x1", "", "x" });
    EXPECT_FALSE(GPGProcessOutgoingMessage(&owner, msg));
    EXPECT_EQ(previews, QList<AnsiString>({ "message PGP signed" }));
    ASSERT_FALSE(owner.texts.isEmpty());
    EXPECT_EQ(owner.texts.last(), "User canceled operation!");
    EXPECT_TRUE(AnyContains(msg, "Pgp: encrypt=0x1"));
}

TEST_F(Step, AHeaderThatAsksForNothingIsRefused)
{
    // "sing" matches neither word, so the parser returns both flags false and the step has nothing
    // to carry out.
    StringList msg = Lines({ "To: bob@example.org", "Pgp: sing", "", "x" });
    EXPECT_FALSE(GPGProcessOutgoingMessage(nullptr, msg));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("sing"));
    // The refusal is the step's own box, with no gpg error shown beside it.
    EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());
}

TEST_F(Step, PgpEnabledButNotSetUpStopsBeforeTouchingTheMessage)
{
    // PGP stays switched on, but without a public key ring the setup is incomplete.
    settingsPgp().SetValue("pubring", "");
    StringList msg = Lines({ "To: bob@example.org", "Pgp: sign", "", "x" });
    const StringList before = msg;
    EXPECT_FALSE(GPGProcessOutgoingMessage(nullptr, msg));
    // Unlike the switched-off case, where the "Pgp:" line is gone after a failure, this check
    // comes before any header is removed.
    EXPECT_EQ(msg, before);
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(
        MessageBoxSeam::last().text.startsWith("Problem! You haven't assigned your PGP PUBLIC"));
}
