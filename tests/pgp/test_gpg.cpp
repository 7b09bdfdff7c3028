// The PGP operations against the system's gpg in a temporary home with keys made once for the
// whole program.

#include "pgp/gpg2.h"
#include "pgp/gpgerrdlgs.h"
#include "pgp/pgpcache.h"
#include "store/vndbs.h"

#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "support/gpgdatahome.h"
#include "support/testutil.h"
#include "shell/settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QDateTime>
#include <QFileInfo>
#include <QTimer>
#include <QProcess>

#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

StringList settingsPgp;

struct Key {
    AnsiString id; // 16 hex digits
    AnsiString encId; // the encryption subkey
    AnsiString uid;
};

class GpgEnv : public ::testing::Environment {
public:
    static inline AnsiString home;
    static inline Key alice, bob;

    static QByteArray gpg(const QStringList &args, const QByteArray &input = {})
    {
        return vnotest::RunGpg(home, args, input);
    }

    static QByteArray readAgentConf()
    {
        QFile f(ToPath(home + "gpg-agent.conf"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static Key makeKey(const char *uid, const char *pass)
    {
        vnotest::MakeGpgKey(home, uid, pass);
        Key k;
        k.uid = uid;
        StringList l;
        l.SetText(gpg({ "--with-colons", "--list-keys", uid }));
        for (const AnsiString &r : l) {
            const QList<QByteArray> f = r.split(':');
            if (f[0] == "pub")
                k.id = f[4];
            if (f[0] == "sub")
                k.encId = f[4];
        }
        return k;
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(vnotest::MakeGpgDataHome(
            home, [](const AnsiString &g) { return g == "pgp" ? settingsPgp : StringList(); }));
        EXPECT_TRUE(readAgentConf().contains("max-cache-ttl 0"));
        alice = makeKey("Alice <alice@example.org>", "alice pw");
        bob = makeKey("Bob <bob@example.org>", "bob pw");
        ASSERT_EQ(alice.id.size(), 16);
        ASSERT_EQ(bob.encId.size(), 16);
    }

    void TearDown() override { vnotest::RemoveGpgHome(home); }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new GpgEnv);

class Gpg : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(vnotest::UsePgpSettings(settingsPgp, GpgEnv::home, GpgEnv::alice.id));
    }
};

StringList lines(std::initializer_list<const char *> items)
{
    StringList l;
    for (const char *s : items)
        l.Add(s);
    return l;
}

int indexOf(const StringList &l, const AnsiString &s)
{
    return int(l.Items().indexOf(s));
}

bool anyContains(const StringList &l, const char *s)
{
    for (const AnsiString &x : l)
        if (x.contains(s))
            return true;
    return false;
}

// A database object named after the file, holding the given bytes as its memory image (the gpg
// operations take the image as it is). It lives in memory only: nothing writes it back.
void setImage(TVNDB &db, const QByteArray &bytes)
{
    TMemoryStream *m = db.GetMemoryStream();
    m->SetSize(0);
    m->Seek(0);
    m->Write(bytes.constData(), bytes.size());
}

QByteArray imageOf(const TVNDB &db)
{
    const TMemoryStream *m = db.GetMemoryStream();
    return QByteArray(m->Memory(), qsizetype(m->Size()));
}

std::unique_ptr<TVNDB> imageDB(const AnsiString &file, const QByteArray &image = QByteArray())
{
    auto db = std::make_unique<TVNDB>(AnsiString());
    db->SetFileName(file);
    if (!image.isNull())
        setImage(*db, image);
    return db;
}

QByteArray readAll(const AnsiString &path)
{
    QFile f(ToPath(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST_F(Gpg, ClearSignKeepsTheSignatureBlockOutsideAndVerifies)
{
    StringList msg = lines({ "To: bob@example.org", "Subject: hi", "", "Hello Bob.", "Line two  ",
        "", "", "-- ", "Alice", "alice.example" });
    ASSERT_TRUE(GPGClearSign(nullptr, msg, GpgEnv::alice.id, true, "alice pw"));
    EXPECT_EQ(msg[0], "To: bob@example.org");
    EXPECT_EQ(msg[2], "");
    EXPECT_EQ(msg[3], BeginPGPSignedMessage);
    const int end = indexOf(msg, EndPGPSignature);
    ASSERT_GT(end, 3);
    EXPECT_EQ(msg.Count(), end + 5);
    EXPECT_EQ(msg[end + 1], "");
    EXPECT_EQ(msg[end + 2], "-- ");
    EXPECT_EQ(msg[end + 4], "alice.example");
    // The signed text ends before "-- " with its trailing blanks trimmed.
    const int body = indexOf(msg, "Hello Bob.");
    EXPECT_EQ(msg[body + 1], "Line two");

    // Verified in place: the lines around the block stay where they were.
    ASSERT_TRUE(GPGVerifyClearSigned(nullptr, msg));
    EXPECT_EQ(msg[0], "To: bob@example.org");
    EXPECT_EQ(msg[3], PGPSignatureVerification);
    EXPECT_TRUE(anyContains(msg, "Good signature from \"Alice <alice@example.org>\""));
    const int b = indexOf(msg, BeginPGPVerifiedMessage);
    ASSERT_GT(b, 3);
    EXPECT_EQ(msg[b + 1], "");
    EXPECT_EQ(msg[b + 2], "Hello Bob.");
    EXPECT_EQ(msg[b + 3], "Line two");
    EXPECT_EQ(msg[b + 4], "");
    EXPECT_EQ(msg[b + 5], EndPGPVerifiedMessage);
    EXPECT_EQ(msg[msg.Count() - 3], "-- ");

    // A changed text is not verified, and the report says it is bad.
    StringList forged = lines({ "", "x" });
    ASSERT_TRUE(GPGClearSign(nullptr, forged, GpgEnv::alice.id, false, "alice pw"));
    forged.Put(indexOf(forged, "x"), "y");
    EXPECT_FALSE(GPGVerifyClearSigned(nullptr, forged));
    EXPECT_TRUE(anyContains(forged, "BAD signature"));
}

// Only a good signature gpg found valid is framed and reported as verified; a bad one, one whose
// key is unknown here, and a missing or broken one each say what they are.
TEST_F(Gpg, OnlyAGoodSignatureIsVerified)
{
    // A signer whose public key this home does not have.
    const AnsiString strangerHome = vnotest::MakeGpgHome();
    ASSERT_FALSE(strangerHome.isEmpty());
    vnotest::MakeGpgKey(strangerHome, "Stranger <stranger@example.net>", "");
    auto stranger = [&](const QStringList &args, const QByteArray &input) {
        return vnotest::RunGpg(strangerHome, args, input);
    };
    const QByteArray text = "Pay Bob 10.\nThanks.\n";
    const QByteArray byStranger = stranger(
        { "--pinentry-mode", "loopback", "--passphrase", "", "--clearsign" }, text);
    ASSERT_TRUE(byStranger.contains("BEGIN PGP SIGNATURE"));

    StringList good = lines({ "", "Pay Bob 10.", "Thanks." });
    ASSERT_TRUE(GPGClearSign(nullptr, good, GpgEnv::alice.id, false, "alice pw"));
    const QByteArray byAlice = good.Text().mid(good.Text().indexOf("-----BEGIN"));
    QByteArray tampered = byAlice;
    tampered.replace("Pay Bob 10.", "Pay Bob 99.");
    // The signature's data damaged: gpg finds no signature in it.
    QByteArray broken = byAlice;
    const qsizetype sigAt = broken.indexOf("-----BEGIN PGP SIGNATURE-----");
    ASSERT_GT(sigAt, 0);
    const qsizetype data = broken.indexOf('\n', broken.indexOf('\n', sigAt) + 1) + 11;
    broken[data] = broken[data] == 'A' ? 'B' : 'A';
    // The signature block gone altogether.
    QByteArray unsignedText = byAlice.left(sigAt) + "-----END PGP SIGNATURE-----\n";

    struct C {
        const char *name;
        QByteArray armour;
        bool verified;
        const char *frame;
        const char *reportLast; // start of the report's last line
        const char *gpgSays; // a line gpg's report must hold ("" for none)
    };
    const C cases[] = {
        { "good", byAlice, true, "*** BEGIN PGP VERIFIED MESSAGE ***", "*** Verified ",
            "Good signature from" },
        { "tampered", tampered, false, "*** BEGIN PGP UNVERIFIED MESSAGE (BAD SIGNATURE) ***",
            "*** NOT VERIFIED: BAD SIGNATURE", "BAD signature from" },
        { "unknown key", byStranger, false,
            "*** BEGIN PGP UNVERIFIED MESSAGE (NO PUBLIC KEY) ***",
            "*** NOT VERIFIED: NO PUBLIC KEY", "No public key" },
        { "broken signature", broken, false, "*** BEGIN PGP UNVERIFIED MESSAGE (NO SIGNATURE) ***",
            "*** NOT VERIFIED: NO SIGNATURE", "" },
        { "no signature", unsignedText, false,
            "*** BEGIN PGP UNVERIFIED MESSAGE (NO SIGNATURE) ***", "*** NOT VERIFIED: NO SIGNATURE",
            "" },
    };
    for (const C &c : cases) {
        StringList msg;
        msg.SetText("From: a@example.org\r\n\r\nAbove.\r\n" + c.armour + "Below.\r\n");
        StringList status;
        EXPECT_EQ(GPGVerifyClearSigned(nullptr, msg, &status), c.verified) << c.name;
        EXPECT_FALSE(status.IsEmpty()) << c.name;
        EXPECT_EQ(GPGSignatureOutcome(status) == TGPGSignature::Good, c.verified) << c.name;
        EXPECT_EQ(msg[2], "Above.") << c.name;
        EXPECT_EQ(msg[3], PGPSignatureVerification) << c.name;
        const int b = indexOf(msg, c.frame);
        ASSERT_GT(b, 3) << c.name;
        EXPECT_TRUE(msg[b - 1].startsWith(c.reportLast)) << c.name << ": " << msg[b - 1].data();
        if (*c.gpgSays) {
            EXPECT_TRUE(anyContains(msg, c.gpgSays)) << c.name;
        }
        EXPECT_EQ(msg[b + 2].left(8), "Pay Bob ") << c.name;
        EXPECT_EQ(msg[msg.Count() - 1], "Below.") << c.name;
        const AnsiString end = AnsiString(c.frame).replace("*** BEGIN ", "*** END ");
        EXPECT_EQ(msg[msg.Count() - 2], end) << c.name;
        // Nothing but the good signature says "Verified" anywhere.
        bool saysVerified = false;
        for (const AnsiString &l : msg)
            saysVerified = saysVerified || l.startsWith("*** Verified ")
                || l == BeginPGPVerifiedMessage;
        EXPECT_EQ(saysVerified, c.verified) << c.name;
    }

    // Decrypted text signed by a key unknown here: decrypted, but not framed as verified.
    const QByteArray bobKey = GpgEnv::gpg({ "--export", "-a", ToPath(GpgEnv::bob.id) });
    stranger({ "--import" }, bobKey);
    const QByteArray sealed = stranger({ "--pinentry-mode", "loopback", "--passphrase", "",
                                           "--trust-model", "always", "-a", "-s", "-e", "-r",
                                           ToPath(GpgEnv::bob.id) },
        text);
    ASSERT_TRUE(sealed.contains("BEGIN PGP MESSAGE"));
    StringList enc;
    enc.SetText("To: bob\r\n\r\n" + sealed);
    ASSERT_TRUE(GPGDecrypt(nullptr, enc, "bob pw", nullptr, true));
    EXPECT_EQ(enc[2], PGPSignatureVerification);
    const int d = indexOf(enc, "*** BEGIN PGP DECRYPTED UNVERIFIED MESSAGE (NO PUBLIC KEY) ***");
    ASSERT_GT(d, 2);
    EXPECT_EQ(enc[d - 1], "*** NOT VERIFIED: NO PUBLIC KEY");
    EXPECT_EQ(enc[d + 2], "Pay Bob 10.");
    EXPECT_EQ(enc[enc.Count() - 1], "*** END PGP DECRYPTED UNVERIFIED MESSAGE (NO PUBLIC KEY) ***");
    EXPECT_LT(indexOf(enc, BeginPGPDecryptedVerifiedMessage), 0);
    vnotest::RemoveGpgHome(strangerHome);
}

// gpg's translation setting goes to gpg alone: the program's own environment (and so every other
// program it starts) keeps the user's.
TEST_F(Gpg, OnlyGpgGetsItsLanguageSetting)
{
    EXPECT_NE(qgetenv("LANGUAGE"), QByteArray("user@example.com"));
    const AnsiString seen = GpgEnv::home + "gpg-environment";
    const AnsiString fake = GpgEnv::home + "fake-gpg";
    ASSERT_TRUE(vnotest::writeScript(ToPath(fake),
        "#!/bin/sh\nprintf 'LANGUAGE=%s LC_ALL=%s GNUPGHOME=%s\\n' \"$LANGUAGE\" \"$LC_ALL\" "
        "\"$GNUPGHOME\" > '"
            + seen + "'\nexit 2\n"));
    GPGSetProgramPath(fake);
    StringList keys;
    GPGListPublicKeys("0x1234567890ABCDEF", keys);
    GPGSetProgramPath("");
    EXPECT_EQ(readAll(seen),
        "LANGUAGE=user@example.com LC_ALL=C GNUPGHOME=" + GPGHomeDir() + "\n");
}

// A fresh gpg home gets the agent configuration and a reload of the agent, which takes a few
// tenths of a second and up to seconds: the windows keep turning meanwhile, and gpg runs only
// after it, also when something handled during the wait wants gpg itself. The stand-in gpgconf
// ends once it sees what an event handled during its run left, or after a minute without it
// (which only says when to give up: the event comes whenever the wait turns the loop).
TEST_F(Gpg, AgentReloadOfAFreshHomeKeepsTheEventLoopTurning)
{
    QTemporaryDir data, tools;
    ASSERT_TRUE(data.isValid() && tools.isValid());
    const AnsiString home = FromPath(data.path()) + "/";
    const AnsiString bin = FromPath(tools.path()) + "/";
    ASSERT_TRUE(vnotest::writeScript(ToPath(bin + "gpg"), "#!/bin/sh\nexit 2\n"));
    ASSERT_TRUE(vnotest::writeScript(ToPath(bin + "gpgconf"),
        "#!/bin/sh\n[ \"$3 $4\" = '--reload gpg-agent' ] || exit 2\ni=0\n"
        "while [ ! -e \"$2/posted\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
        "if [ -e \"$2/posted\" ]; then echo seen >> \"$2/reloaded\"; "
        "else echo unseen >> \"$2/reloaded\"; fi\n"));
    qputenv("VNO_DATADIR", home);
    ASSERT_TRUE(InitDataDirectories());
    ASSERT_EQ(GPGHomeDir(), home);
    GPGSetProgramPath(bin + "gpg");

    bool fired = false, nested = false;
    QByteArray reloadedAtNestedReturn = "(not called)";
    QTimer::singleShot(0, [&] {
        fired = true;
        QFile posted(ToPath(home + "posted"));
        posted.open(QIODevice::WriteOnly);
        posted.close();
        nested = GPGPrepareHome();
        reloadedAtNestedReturn = readAll(home + "reloaded");
    });
    const bool prepared = GPGPrepareHome();
    const QByteArray reloadedAtReturn = readAll(home + "reloaded");
    QElapsedTimer waited;
    waited.start();
    while (!fired && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    GPGSetProgramPath("");
    qputenv("VNO_DATADIR", GpgEnv::home);
    ASSERT_TRUE(InitDataDirectories());

    EXPECT_TRUE(prepared);
    EXPECT_TRUE(nested);
    // One reload, which saw the event handled while it ran, over before either call returned.
    EXPECT_EQ(reloadedAtReturn, "seen\n");
    EXPECT_EQ(reloadedAtNestedReturn, "seen\n");
    EXPECT_TRUE(readAll(home + "gpg-agent.conf").contains("max-cache-ttl 0"));
}

// A user's gpg.conf may ask gpg to fetch unknown keys from the network; gpg would do it from
// this machine, past every proxy. The dirmngr it would start for that only records its start.
TEST_F(Gpg, NoKeyIsFetchedOffTheMachineWhateverGpgConfSays)
{
    const AnsiString started = GpgEnv::home + "dirmngr-started";
    const AnsiString fake = GpgEnv::home + "fake-dirmngr";
    ASSERT_TRUE(vnotest::writeScript(ToPath(fake),
        "#!/bin/sh\necho \"$@\" >> '" + started + "'\nexit 1\n"));
    const QByteArray conf = readAll(GPGConfPath());
    {
        QFile f(ToPath(GPGConfPath()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("dirmngr-program " + fake + "\nauto-key-locate wkd,keyserver\n"
                "auto-key-retrieve\nkeyserver hkp://127.0.0.1:9\n" + conf);
    }

    // Encryption to an address that has no key here fails without a look-up.
    StringList msg = lines({ "To: carol@nowhere.example", "", "secret" });
    EXPECT_FALSE(GPGEncrypt(nullptr, msg, "carol@nowhere.example", false));
    EXPECT_EQ(msg[2], "secret");

    // A signature by a key that is not here stays unverified without a look-up.
    const AnsiString strangerHome = vnotest::MakeGpgHome();
    ASSERT_FALSE(strangerHome.isEmpty());
    vnotest::MakeGpgKey(strangerHome, "Stranger <stranger@nowhere.example>", "");
    const QByteArray signedText = vnotest::RunGpg(strangerHome,
        { "--pinentry-mode", "loopback", "--passphrase", "", "--sender",
            "stranger@nowhere.example", "--clearsign" },
        "Pay Bob 10.\n");
    vnotest::RemoveGpgHome(strangerHome);
    ASSERT_TRUE(signedText.contains("BEGIN PGP SIGNATURE"));
    StringList in;
    in.SetText("From: s@nowhere.example\r\n\r\n" + signedText);
    EXPECT_FALSE(GPGVerifyClearSigned(nullptr, in));
    EXPECT_TRUE(anyContains(in, "NO PUBLIC KEY"));

    EXPECT_FALSE(QFile::exists(ToPath(started))) << readAll(started).constData();
    QFile f(ToPath(GPGConfPath()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(conf);
}

TEST_F(Gpg, AWrongPassphraseFailsEvenRightAfterARightOne)
{
    StringList ok = lines({ "", "text" });
    ASSERT_TRUE(GPGClearSign(nullptr, ok, GpgEnv::alice.id, true, "alice pw"));
    StringList bad = lines({ "", "text" });
    EXPECT_FALSE(GPGClearSign(nullptr, bad, GpgEnv::alice.id, true, "alice pw!"));
    EXPECT_EQ(MessageBoxSeam::last().text, "Bad passphrase!     ");
    EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);

    StringList enc = lines({ "To: x", "", "for bob" });
    ASSERT_TRUE(GPGEncrypt(nullptr, enc, GpgEnv::bob.id, true));
    StringList first = enc;
    ASSERT_TRUE(GPGDecrypt(nullptr, first, "bob pw", nullptr, true));
    StringList second = enc;
    StringList errors;
    EXPECT_FALSE(GPGDecrypt(nullptr, second, "bob pw?", &errors, true));
    // A failed quiet attempt leaves the message as it was and hands back what gpg said.
    EXPECT_EQ(second, enc);
    const int sep = indexOf(errors, "-----");
    ASSERT_GE(sep, 0);
    EXPECT_TRUE(anyContains(errors, "BAD_PASSPHRASE"));
    EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());
}

TEST_F(Gpg, EncryptToTwoRecipientsAndAPassphraseLayerListsItsKeys)
{
    StringList msg = lines({ "To: x", "Subject: y", "", "secret", "", "", "" });
    ASSERT_TRUE(GPGEncrypt(nullptr, msg, GpgEnv::alice.id + "," + GpgEnv::bob.id, true));
    EXPECT_EQ(msg[2], "");
    EXPECT_EQ(msg[3], BeginPGPMessage);
    StringList keys;
    ASSERT_TRUE(GPGListEncryptionKeys(msg, keys));
    keys.Sort();
    StringList want { "0x" + GpgEnv::alice.encId.right(8), "0x" + GpgEnv::bob.encId.right(8) };
    want.Sort();
    EXPECT_EQ(keys, want);
    EXPECT_EQ(msg[0], "To: x");

    // The same with a passphrase layer, made by gpg itself.
    const QByteArray armour = GpgEnv::gpg(
        { "--pinentry-mode", "loopback", "--passphrase", "layer", "--trust-model", "always", "-a",
            "-e", "-c", "-r", ToPath(GpgEnv::alice.id), "-r", ToPath(GpgEnv::bob.id) },
        "hello\n");
    StringList layered;
    layered.SetText("From: z\r\n\r\n" + armour);
    ASSERT_TRUE(GPGListEncryptionKeys(layered, keys));
    EXPECT_EQ(keys.Count(), 3);
    EXPECT_GE(keys.IndexOf("0x" + GpgEnv::alice.encId.right(8)), 0);
    EXPECT_GE(keys.IndexOf("0x" + GpgEnv::bob.encId.right(8)), 0);
    EXPECT_GE(keys.IndexOf("1 passphrase"), 0);
}

TEST_F(Gpg, DecryptSignedAndUnsignedGivesTheirFrames)
{
    StringList plain = lines({ "To: bob", "", "just encrypted", "", "", "" });
    ASSERT_TRUE(GPGEncrypt(nullptr, plain, GpgEnv::bob.id, true));
    ASSERT_TRUE(GPGDecrypt(nullptr, plain, "bob pw", nullptr, false));
    EXPECT_EQ(plain,
        lines({ "To: bob", "", BeginPGPDecryptedMessage, "", "just encrypted", "",
            EndPGPDecryptedMessage }));

    // The key that decrypted it is told by its long id.
    StringList again1 = lines({ "To: bob", "", "who decrypts" });
    ASSERT_TRUE(GPGEncrypt(nullptr, again1, GpgEnv::bob.id, false));
    StringList errs;
    ASSERT_TRUE(GPGDecrypt(nullptr, again1, "bob pw", &errs, true));
    StringList status;
    for (int i = errs.IndexOf("-----") + 1; i < errs.Count(); ++i)
        status.Add(errs[i]);
    EXPECT_EQ(GPGDecryptionKeyID(status), GpgEnv::bob.id);

    StringList signedMsg = lines({ "To: bob", "", "signed and encrypted  " });
    ASSERT_TRUE(
        GPGEncryptSign(nullptr, signedMsg, GpgEnv::bob.id, true, "alice pw", GpgEnv::alice.id));
    ASSERT_TRUE(GPGDecrypt(nullptr, signedMsg, "bob pw", nullptr, false));
    EXPECT_EQ(signedMsg[2], PGPSignatureVerification);
    EXPECT_TRUE(anyContains(signedMsg, "Good signature from \"Alice <alice@example.org>\""));
    const int b = indexOf(signedMsg, BeginPGPDecryptedVerifiedMessage);
    ASSERT_GT(b, 2);
    EXPECT_TRUE(signedMsg[b - 1].startsWith("*** Verified "));
    EXPECT_EQ(signedMsg[b + 2], "signed and encrypted");
    EXPECT_EQ(signedMsg[signedMsg.Count() - 1], EndPGPDecryptedVerifiedMessage);

    // Encrypt+sign with a wrong passphrase fails with gpg's own words and keeps the text.
    StringList again = lines({ "To: bob", "", "x" });
    EXPECT_FALSE(GPGEncryptSign(nullptr, again, GpgEnv::bob.id, true, "wrong", GpgEnv::alice.id));
    EXPECT_EQ(again, lines({ "To: bob", "", "x", "" }));
    EXPECT_EQ(GPGErrorSeam::shown().size(), 1);

    // Conventional encryption with a passphrase, then back.
    StringList conv = lines({ "Subject: c", "", "by passphrase" });
    ASSERT_TRUE(GPGEncryptConventional(nullptr, conv, "conv pw", true));
    EXPECT_EQ(conv[2], BeginPGPMessage);
    StringList wrong = conv;
    EXPECT_FALSE(GPGDecrypt(nullptr, wrong, "conv pw.", nullptr, true));
    ASSERT_TRUE(GPGDecrypt(nullptr, conv, "conv pw", nullptr, true));
    EXPECT_EQ(conv[4], "by passphrase");
}

TEST_F(Gpg, KeyListingsMergeTheUserIdIntoTheKeyRecord)
{
    const AnsiString rec = GPGPublicKeyRecord("alice@example.org");
    ASSERT_FALSE(rec.isEmpty());
    const QList<QByteArray> f = rec.split(':');
    EXPECT_EQ(f[0], "Alice <alice@example.org>");
    EXPECT_EQ(f[4], GpgEnv::alice.id);
    EXPECT_EQ(f[9], "Alice <alice@example.org>");
    EXPECT_EQ(GPGKeyUserID(GpgEnv::alice.id), "Alice <alice@example.org>");
    EXPECT_EQ(GPGShortKeyID(rec), "0x" + GpgEnv::alice.id.right(8));
    EXPECT_EQ(GPGPublicKeyRecord("nobody@example.org"), "");

    TGPG gpg(nullptr);
    StringList sec;
    ASSERT_TRUE(gpg.ListSecretKeysForIds(sec, GpgEnv::alice.id + "," + GpgEnv::bob.id));
    int secs = 0;
    for (const AnsiString &l : sec) {
        if (KeyRecordType(l) == "sec") {
            ++secs;
            EXPECT_FALSE(KeyRecordUserID(l).isEmpty()) << l.constData();
        }
    }
    EXPECT_EQ(secs, 2);
    StringList pub;
    StringList ids { GpgEnv::bob.id };
    ASSERT_TRUE(gpg.ListPublicKeysFor(pub, ids));
    EXPECT_TRUE(anyContains(pub, GpgEnv::bob.id + ":"));
    EXPECT_FALSE(anyContains(pub, GpgEnv::alice.id + ":"));

    // The secret keys of a ring file are taken into the home and listed from there. The key
    // comes from another home; its user id holds a colon, which must not shift the fields.
    const AnsiString other = GpgEnv::home + "other/";
    ASSERT_TRUE(QDir().mkpath(ToPath(other)));
    QFile::copy(ToPath(GpgEnv::home + "gpg-agent.conf"), ToPath(other + "gpg-agent.conf"));
    const AnsiString saved = GpgEnv::home;
    GpgEnv::home = other;
    const Key carol = GpgEnv::makeKey("Carol: Tester <carol@example.org>", "carol pw");
    const QByteArray exported = GpgEnv::gpg({ "--pinentry-mode", "loopback", "--passphrase",
        "carol pw", "-a", "--export-secret-keys", ToPath(carol.id) });
    QProcess::execute(QStringLiteral("/usr/bin/gpgconf"),
        { QStringLiteral("--homedir"), ToPath(other), QStringLiteral("--kill"),
            QStringLiteral("gpg-agent") });
    GpgEnv::home = saved;
    ASSERT_EQ(carol.id.size(), 16);
    const AnsiString ring = GpgEnv::home + "secring.asc";
    QFile out(ToPath(ring));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(exported);
    out.close();
    StringList ringKeys;
    ASSERT_TRUE(GPGListSecretKeysOfRing(ring, ringKeys));
    bool found = false;
    for (const AnsiString &l : ringKeys)
        if (KeyRecordType(l) == "sec" && l.split(':')[4] == carol.id) {
            found = true;
            EXPECT_EQ(KeyRecordUserID(l), "Carol\\x3a Tester <carol@example.org>");
        }
    EXPECT_TRUE(found);
    const AnsiString carolRec = GPGPublicKeyRecord(carol.id);
    EXPECT_EQ(carolRec.split(':')[4], carol.id);
    EXPECT_EQ(KeyRecordKeyID(carolRec), carol.id.right(8));

    // The full setup check passes with the home's secret keys and writes gpg.conf.
    settingsPgp.SetValue("secring", ring);
    QFile::remove(ToPath(GPGConfPath()));
    TGPG setup(nullptr);
    EXPECT_TRUE(setup.CheckSetup());
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    EXPECT_EQ(GPGConfDefaultKey(), GpgEnv::alice.id);
}

TEST_F(Gpg, SecureModeFileRoundTrip)
{
    const AnsiString dbFile = GpgEnv::home + "vn.db";
    const QByteArray plainDb
        = QByteArray("VN\x02\x05\x01\x07\x0C\x19\xD8  ", 11) + QByteArray(8, '\xff');
    ASSERT_EQ(plainDb.size(), 19);
    QFile f(ToPath(dbFile));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(plainDb);
    f.close();
    EXPECT_FALSE(GPGIsOpenPGPFile(dbFile));
    EXPECT_FALSE(GPGIsOpenPGPFile(dbFile + ".missing"));

    auto db = imageDB(dbFile, plainDb);
    AnsiString pass = "secure mode pw";
    ASSERT_TRUE(GPGEncryptFileConventional(db.get(), pass));
    EXPECT_TRUE(pass.isEmpty());
    const QByteArray enc = readAll(dbFile);
    EXPECT_TRUE(enc.endsWith(QByteArray("\x13\0\0\0\0\0\0\0", 8)));
    EXPECT_FALSE(enc.contains(plainDb));
    EXPECT_FALSE(QFile::exists(ToPath(dbFile + ".tmp")));
    EXPECT_FALSE(QFile::exists(ToPath(AsideDatabaseFileName(dbFile))));
    EXPECT_TRUE(GPGIsOpenPGPFile(dbFile));
    // Other bytes under its name, even of its length, are judged afresh.
    auto overwrite = [&](const QByteArray &bytes) {
        // A later modification time than the encryption's, whatever the clock's grain.
        const QDateTime was = QFileInfo(ToPath(dbFile)).lastModified();
        QFile g(ToPath(dbFile));
        ASSERT_TRUE(g.open(QIODevice::ReadWrite));
        ASSERT_EQ(g.write(bytes), bytes.size());
        ASSERT_TRUE(g.flush());
        ASSERT_TRUE(g.setFileTime(was.addSecs(1), QFileDevice::FileModificationTime));
    };
    overwrite(QByteArray(enc.size(), 'x'));
    EXPECT_FALSE(GPGIsOpenPGPFile(dbFile));
    overwrite(enc);
    EXPECT_TRUE(GPGIsOpenPGPFile(dbFile));

    auto back = imageDB(dbFile, "untouched");
    EXPECT_FALSE(GPGDecryptFileConventional(back.get(), "secure mode pw?"));
    EXPECT_EQ(imageOf(*back), "untouched");
    EXPECT_EQ(readAll(dbFile), enc);
    ASSERT_TRUE(GPGDecryptFileConventional(back.get(), "secure mode pw"));
    EXPECT_EQ(imageOf(*back), plainDb);

    // A bigger image of random bytes, over the encrypted file this time.
    QByteArray big(300000, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(big.data()), int(big.size()));
    setImage(*db, big);
    pass = "second pw";
    ASSERT_TRUE(GPGEncryptFileConventional(db.get(), pass));
    ASSERT_TRUE(GPGDecryptFileConventional(back.get(), "second pw"));
    EXPECT_EQ(imageOf(*back), big);

    // A trailer that does not match what gpg gives back is a failure.
    QByteArray cut = readAll(dbFile);
    cut[cut.size() - 8] = char(cut[cut.size() - 8] + 1);
    const AnsiString other = GpgEnv::home + "other.db";
    QFile o(ToPath(other));
    ASSERT_TRUE(o.open(QIODevice::WriteOnly));
    o.write(cut);
    o.close();
    auto odb = imageDB(other, "as it was");
    EXPECT_FALSE(GPGDecryptFileConventional(odb.get(), "second pw"));
    EXPECT_EQ(imageOf(*odb), "as it was");
}

// A Secure Mode file is judged by the packets gpg's symmetric encryption starts with: a
// symmetric-key encrypted session key (old or new packet format), then encrypted data. Bytes that
// gpg would also take for OpenPGP data (a literal-data packet, a public-key session key) are no
// Secure Mode file, and gpg is not asked: it leaves nothing in the data directory.
TEST_F(Gpg, ASecureModeFileIsJudgedByItsFirstPacket)
{
    const AnsiString dbFile = GpgEnv::home + "judged.db";
    auto db = imageDB(dbFile, QByteArray(5000, 'v'));
    AnsiString pass = "pw";
    ASSERT_TRUE(GPGEncryptFileConventional(db.get(), pass));
    const QByteArray enc = readAll(dbFile);
    // What gpg 2.2 writes for the program's command line: an old-format session key packet of
    // version 4, then integrity-protected data in the new format.
    ASSERT_EQ(uchar(enc[0]), 0x8c);
    ASSERT_EQ(uchar(enc[2]), 4);
    const int second = 2 + uchar(enc[1]);
    ASSERT_EQ(uchar(enc[second]) & 0x3f, 18);

    QByteArray random(4000, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(random.data()), int(random.size()));
    const QByteArray literal = QByteArray("\xac\x20" "b\x05x.out\0\0\0\0", 13) + random;
    const QByteArray pubkeyEsk = QByteArray("\x84\x0c\x03", 3) + random;
    const QByteArray newFormat = "\xc3" + enc.mid(1);
    const QByteArray twoByteLength = QByteArray("\x8d\x00", 2) + enc.mid(1);
    QByteArray thenLiteral = enc;
    thenLiteral[second] = char(0xcb); // the session key, then a literal-data packet
    QByteArray badVersion = enc;
    badVersion[2] = 3;
    struct Case {
        const char *name;
        QByteArray bytes;
        bool secure;
    } cases[] = {
        { "as written", enc, true },
        { "new packet format", newFormat, true },
        { "two-byte old length", twoByteLength, true },
        { "random after 0xac", "\xac" + random, false },
        { "literal data packet", literal, false },
        { "public-key session key", pubkeyEsk, false },
        { "session key, then literal data", thenLiteral, false },
        { "session key of version 3", badVersion, false },
        { "session key alone", enc.left(second) + QByteArray(8, '\x01'), false },
        { "cut inside the first packet", enc.left(6), false },
        { "database image", QByteArray("VN\x02\x05", 4) + random, false },
    };
    const QStringList before = QDir(ToPath(GpgEnv::home)).entryList(QDir::AllEntries | QDir::Hidden);
    for (const Case &c : cases) {
        QFile f(ToPath(dbFile));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.bytes);
        f.close();
        EXPECT_EQ(GPGIsOpenPGPFile(dbFile), c.secure) << c.name;
    }
    EXPECT_EQ(QDir(ToPath(GpgEnv::home)).entryList(QDir::AllEntries | QDir::Hidden), before);
    QFile::remove(ToPath(dbFile));
    EXPECT_FALSE(GPGIsOpenPGPFile(dbFile));
}

// Every gpg run that takes a symmetric passphrase (a message encrypted with a passphrase, a
// symmetric layer decrypted, the Secure Mode file and the passphrases kept under the session key)
// tells gpg-agent not to cache it.
TEST_F(Gpg, NoSymmetricPassphraseIsCachedByTheAgent)
{
    const AnsiString log = GpgEnv::home + "argv.log";
    const AnsiString wrapper = GpgEnv::home + "gpg-wrapper";
    ASSERT_TRUE(vnotest::writeScript(ToPath(wrapper),
        "#!/bin/sh\necho \"$*\" >> '" + log + "'\nexec /usr/bin/gpg \"$@\"\n"));
    QFile::remove(ToPath(log));
    GPGSetProgramPath(wrapper);

    StringList msg = lines({ "To: x", "", "with a passphrase" });
    EXPECT_TRUE(GPGEncryptConventional(nullptr, msg, "layer pw", false));
    EXPECT_TRUE(GPGDecrypt(nullptr, msg, "layer pw", nullptr, true));
    const AnsiString dbFile = GpgEnv::home + "nocache.db";
    auto db = imageDB(dbFile, "image");
    AnsiString pass = "pw";
    EXPECT_TRUE(GPGEncryptFileConventional(db.get(), pass));
    EXPECT_TRUE(GPGDecryptFileConventional(db.get(), "pw"));
    QByteArray stream;
    EXPECT_TRUE(GPGEncryptStringToStream("key", "text", stream));
    AnsiString text;
    EXPECT_TRUE(GPGDecryptStreamToString("key", stream, text));
    GPGSetProgramPath("");
    QFile::remove(ToPath(dbFile));

    StringList runs;
    runs.SetText(readAll(log));
    int symmetric = 0;
    for (const AnsiString &run : runs) {
        if (!run.contains("--passphrase-fd"))
            continue;
        ++symmetric;
        EXPECT_TRUE(run.contains("--no-symkey-cache")) << run.constData();
    }
    EXPECT_EQ(symmetric, 6);
}

TEST_F(Gpg, AFailedEncryptionNeverReplacesTheGoodFile)
{
    const AnsiString dbFile = GpgEnv::home + "keep.db";
    auto db = imageDB(dbFile, "the good image");
    AnsiString pass = "pw";
    ASSERT_TRUE(GPGEncryptFileConventional(db.get(), pass));
    const QByteArray good = readAll(dbFile);

    // gpg refuses the run (an unknown cipher): the good file stays byte for byte.
    IniFile(GetIniFileName())
        .WriteString("gpg", "cencrypttofile",
            "--status-fd %stat% --passphrase-fd %pass% --cipher-algo NOSUCH -c --output "
            "%filename%");
    setImage(*db, "a newer image");
    pass = "pw";
    EXPECT_FALSE(GPGEncryptFileConventional(db.get(), pass));
    EXPECT_TRUE(pass.isEmpty());
    EXPECT_EQ(readAll(dbFile), good);
    EXPECT_FALSE(QFile::exists(ToPath(dbFile + ".tmp")));
    EXPECT_EQ(GPGErrorSeam::shown().size(), 1);

    // gpg succeeds but writes what the next start would not take for an encrypted database
    // (armour): refused, with a box, the good file kept.
    IniFile(GetIniFileName())
        .WriteString("gpg", "cencrypttofile",
            "--status-fd %stat% --passphrase-fd %pass% --yes -c -a --output %filename%");
    pass = "pw";
    EXPECT_FALSE(GPGEncryptFileConventional(db.get(), pass));
    EXPECT_EQ(readAll(dbFile), good);
    EXPECT_FALSE(QFile::exists(ToPath(dbFile + ".tmp")));
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_TRUE(MessageBoxSeam::last().text.contains("cencrypttofile"));

    // And a missing gpg leaves it as well.
    QFile::remove(ToPath(GetIniFileName()));
    GPGSetProgramPath("/nonexistent/gpg");
    pass = "pw";
    EXPECT_FALSE(GPGEncryptFileConventional(db.get(), pass));
    GPGSetProgramPath("");
    EXPECT_EQ(readAll(dbFile), good);
    auto back = imageDB(dbFile);
    ASSERT_TRUE(GPGDecryptFileConventional(back.get(), "pw"));
    EXPECT_EQ(imageOf(*back), "the good image");
}

// One limit holds for both sides of a Secure Mode file: an image of the limit is written and
// read back, a larger one is refused with a box before anything is touched (it could never be
// opened again), and a file whose trailer claims more is refused when it is read.
TEST_F(Gpg, SecureModeFilesHaveOneSizeLimitForWritingAndReading)
{
    struct Limit {
        Limit() { GPGSetSecureModeImageLimitForTest(4096); }
        ~Limit() { GPGSetSecureModeImageLimitForTest(0); }
    } limit;
    const AnsiString dbFile = GpgEnv::home + "limit.db";
    auto db = imageDB(dbFile, QByteArray(4096, 'a'));
    AnsiString pass = "pw";
    ASSERT_TRUE(GPGEncryptFileConventional(db.get(), pass));
    const QByteArray atLimit = readAll(dbFile);
    auto back = imageDB(dbFile);
    ASSERT_TRUE(GPGDecryptFileConventional(back.get(), "pw"));
    EXPECT_EQ(imageOf(*back), QByteArray(4096, 'a'));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    setImage(*db, QByteArray(4097, 'b'));
    pass = "pw";
    EXPECT_FALSE(GPGEncryptFileConventional(db.get(), pass));
    EXPECT_TRUE(pass.isEmpty());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().type, mtError);
    EXPECT_EQ(MessageBoxSeam::last().text,
        "Problem! The database has grown to 4,097 bytes, and I can open an encrypted database of "
        "at most 4,096 bytes.  \nSo I haven't encrypted it: the database file stays as it was. "
        "Delete what you don't need and pack the database, or quit Secure Mode.     ");
    EXPECT_TRUE(GPGErrorSeam::shown().isEmpty());
    EXPECT_EQ(readAll(dbFile), atLimit);
    EXPECT_FALSE(QFile::exists(ToPath(dbFile + ".tmp")));
    EXPECT_FALSE(QFile::exists(ToPath(AsideDatabaseFileName(dbFile))));

    // The same file with a trailer one byte over the limit.
    QByteArray over = atLimit;
    over[over.size() - 8] = char(over[over.size() - 8] + 1);
    QFile o(ToPath(dbFile));
    ASSERT_TRUE(o.open(QIODevice::WriteOnly | QIODevice::Truncate));
    o.write(over);
    o.close();
    auto refused = imageDB(dbFile, "as it was");
    AnsiString problem;
    EXPECT_FALSE(GPGDecryptFileConventional(refused.get(), "pw", &problem));
    EXPECT_TRUE(problem.contains("last 8 bytes")) << problem.constData();
    EXPECT_EQ(imageOf(*refused), "as it was");
    QFile::remove(ToPath(dbFile));
}

// A link planted at a name the replacement uses (the temporary file, the aside copy) is removed
// without being followed and without a question, the user is told once, and what it points to
// stays as it was.
TEST_F(Gpg, ALinkAtAReplacementNameIsRemovedNotFollowed)
{
    const AnsiString dbFile = GpgEnv::home + "linked.db";
    const AnsiString victim = GpgEnv::home + "victim.txt";
    struct Case {
        const char *name;
        AnsiString at;
        bool dangling;
    } cases[] = {
        { "temporary file", TempDatabaseFileName(dbFile), false },
        { "temporary file, dangling", TempDatabaseFileName(dbFile), true },
        { "aside copy", AsideDatabaseFileName(dbFile), false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::clear();
        QFile::remove(ToPath(victim));
        if (!c.dangling) {
            QFile v(ToPath(victim));
            ASSERT_TRUE(v.open(QIODevice::WriteOnly));
            v.write("not the program's");
        }
        ASSERT_EQ(::symlink(victim.constData(), c.at.constData()), 0);
        auto db = imageDB(dbFile, "the image");
        AnsiString pass = "pw";
        // Whatever a question would be answered, none may come.
        MessageBoxSeam::queueAnswer(mrOk);
        MessageBoxSeam::queueAnswer(mrNo);
        EXPECT_TRUE(GPGEncryptFileConventional(db.get(), pass));
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(MessageBoxSeam::last().type, mtWarning);
        EXPECT_EQ(MessageBoxSeam::last().text,
            "I found a symbolic link at " + c.at
                + ", a name I use only while I replace the database file.  \nI've removed the "
                  "link itself without following it; what it points to is left as it is.     ");
        struct stat st;
        EXPECT_NE(::lstat(c.at.constData(), &st), 0);
        if (c.dangling)
            EXPECT_FALSE(QFile::exists(ToPath(victim)));
        else
            EXPECT_EQ(readAll(victim), "not the program's");
        auto back = imageDB(dbFile);
        ASSERT_TRUE(GPGDecryptFileConventional(back.get(), "pw"));
        EXPECT_EQ(imageOf(*back), "the image");
        QFile::remove(ToPath(dbFile));
    }
    QFile::remove(ToPath(victim));
}

TEST_F(Gpg, ADatabaseOpenedFromItsTemporaryFileKeepsItUntilTheNewOneIsWhole)
{
    const AnsiString dbFile = GpgEnv::home + "rec.db";
    auto db = imageDB(dbFile, "recovered image");
    AnsiString pass = "pw";
    ASSERT_TRUE(GPGEncryptFileConventional(db.get(), pass));
    ASSERT_TRUE(QFile::rename(ToPath(dbFile), ToPath(dbFile + ".tmp")));
    const QByteArray recovered = readAll(dbFile + ".tmp");

    auto fromTemp = imageDB(dbFile + ".tmp", "changed image");
    IniFile(GetIniFileName())
        .WriteString("gpg", "cencrypttofile",
            "--status-fd %stat% --passphrase-fd %pass% --cipher-algo NOSUCH -c --output "
            "%filename%");
    pass = "pw";
    EXPECT_FALSE(GPGEncryptFileConventional(fromTemp.get(), pass));
    EXPECT_EQ(readAll(dbFile + ".tmp"), recovered);

    QFile::remove(ToPath(GetIniFileName()));
    pass = "pw";
    ASSERT_TRUE(GPGEncryptFileConventional(fromTemp.get(), pass));
    EXPECT_FALSE(QFile::exists(ToPath(dbFile)));
    EXPECT_FALSE(QFile::exists(ToPath(dbFile + ".tmp.new")));
    auto back = imageDB(dbFile + ".tmp");
    ASSERT_TRUE(GPGDecryptFileConventional(back.get(), "pw"));
    EXPECT_EQ(imageOf(*back), "changed image");
}

TEST_F(Gpg, SecureModePassphraseUnderTheSessionKey)
{
    TVNDB db("");
    AnsiString pass = "my secure mode passphrase";
    // No holder outside Secure Mode: nothing is stored, and the text is wiped all the same.
    EXPECT_FALSE(GPGStoreSecureModePassphrase(&db, pass));
    EXPECT_TRUE(pass.isEmpty());
    pass = "my secure mode passphrase";
    db.CreatePassphraseHolder();
    ASSERT_TRUE(GPGStoreSecureModePassphrase(&db, pass));
    EXPECT_TRUE(pass.isEmpty());
    const QByteArray holder = db.GetPassphraseStream()->RawView();
    EXPECT_FALSE(holder.isEmpty());
    EXPECT_FALSE(holder.contains("my secure mode"));
    AnsiString key;
    ASSERT_TRUE(db.GetSessionKey(key));
    AnsiString got;
    ASSERT_TRUE(GPGGetSecureModePassphrase(&db, got));
    EXPECT_EQ(got, "my secure mode passphrase");
    ASSERT_TRUE(GPGGetSecureModePassphrase(&db, got));
    EXPECT_EQ(got, "my secure mode passphrase");
    // The session key the database holds is not wiped by its use.
    AnsiString after;
    ASSERT_TRUE(db.GetSessionKey(after));
    EXPECT_EQ(after, key);
    // Another session key gives nothing back.
    ASSERT_TRUE(db.CreateSessionKey());
    EXPECT_FALSE(GPGGetSecureModePassphrase(&db, got));
    EXPECT_TRUE(got.isEmpty());
}

TEST_F(Gpg, PassphraseCache)
{
    qint64 now = 1000;
    PGPCacheSetClock([&] { return now; });
    TPGPPassphraseCache cache;
    // Without the program database there is no session key, so nothing is kept.
    settingsPgp.SetValue("cacheminutes", "5");
    AnsiString none = "no key";
    cache.Add("0xAAAA", none);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(cache.Count(), 0);
    settingsPgp.SetValue("cacheminutes", "0");

    // The entries live under the program database's session key.
    TVNDB db("");
    VNDB = &db;
    AnsiString pw = "cached pw";
    cache.Add("0xAAAA", pw); // cacheminutes absent: nothing is kept
    EXPECT_TRUE(pw.isEmpty());
    EXPECT_EQ(cache.Count(), 0);
    EXPECT_FALSE(cache.TimerActive());
    AnsiString out;
    EXPECT_FALSE(cache.Lookup("0xAAAA", out));

    settingsPgp.SetValue("cacheminutes", "5");
    pw = "first";
    cache.Add("0xAAAA", pw);
    pw = "second";
    cache.Add("0xAAAA", pw);
    ASSERT_EQ(cache.Count(), 2);
    EXPECT_TRUE(cache.TimerActive());
    EXPECT_FALSE(cache.At(0)->Stream().contains("first"));
    ASSERT_TRUE(cache.Lookup("0xAAAA", out));
    EXPECT_EQ(out, "first");
    EXPECT_FALSE(cache.Lookup("0xaaaa", out));

    // Each lookup starts the lifetime anew; a purge drops what expired.
    now += 4 * 60000;
    ASSERT_TRUE(cache.Lookup("0xAAAA", out));
    now += 60000 + 1;
    cache.Purge();
    ASSERT_EQ(cache.Count(), 1);
    EXPECT_TRUE(cache.TimerActive());
    now += 5 * 60000;
    cache.Purge();
    EXPECT_EQ(cache.Count(), 0);
    EXPECT_FALSE(cache.TimerActive());

    // A bad passphrase result drops the entry.
    pw = "gone soon";
    cache.Add("0xBBBB", pw);
    cache.Remove("0xBBBB");
    EXPECT_FALSE(cache.Lookup("0xBBBB", out));
    EXPECT_TRUE(out.isEmpty());

    pw = "x";
    cache.Add("0xCCCC", pw);
    cache.Clear();
    EXPECT_EQ(cache.Count(), 0);
    EXPECT_FALSE(cache.TimerActive());

    // A new session key leaves the old entries undecryptable: a miss, not a wrong passphrase.
    pw = "old session";
    cache.Add("0xDDDD", pw);
    ASSERT_EQ(cache.Count(), 1);
    ASSERT_TRUE(db.CreateSessionKey());
    EXPECT_FALSE(cache.Lookup("0xDDDD", out));
    EXPECT_TRUE(out.isEmpty());
    cache.Clear();
    VNDB = nullptr;
    PGPCacheSetClock(nullptr);
}
