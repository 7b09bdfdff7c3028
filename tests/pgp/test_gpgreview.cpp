// Second look at the gpg layer: cases where outside text reaches gpg's status and error output,
// and corners of the runners, against the system's gpg in a temporary home.

#include "pgp/gpg2.h"
#include "pgp/gpgerrdlgs.h"

#include "platform/process/childprocess.h"
#include "platform/text/inifile.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "support/gpgdatahome.h"
#include "shell/settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

StringList settingsPgp;

class ReviewEnv : public ::testing::Environment {
public:
    static inline AnsiString home;
    static inline AnsiString bobId; // 16 hex digits
    static inline const char *const bobPass = "bob pw";

    static QByteArray gpg(const QStringList &args, const QByteArray &input = {})
    {
        return vnotest::RunGpg(home, args, input);
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(vnotest::MakeGpgDataHome(
            home, [](const AnsiString &g) { return g == "pgp" ? settingsPgp : StringList(); }));
        vnotest::MakeGpgKey(home, "Bob <bob@example.org>", bobPass);
        bobId = vnotest::GpgKeyField(home, "bob@example.org", "pub", 4);
        ASSERT_EQ(bobId.size(), 16);
    }

    void TearDown() override { vnotest::RemoveGpgHome(home); }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new ReviewEnv);

class GpgReview : public ::testing::Test {
protected:
    void SetUp() override
    {
        GPGSetProgramPath("");
        ASSERT_NO_FATAL_FAILURE(vnotest::UsePgpSettings(settingsPgp, ReviewEnv::home, ReviewEnv::bobId));
    }
};

StringList lines(std::initializer_list<const char *> items)
{
    StringList l;
    for (const char *s : items)
        l.Add(s);
    return l;
}

// Binary OpenPGP data as an armoured message (the checksum line is optional).
StringList armour(const QByteArray &binary)
{
    StringList l = lines({ "From: someone", "", "-----BEGIN PGP MESSAGE-----", "" });
    const QByteArray b64 = binary.toBase64();
    for (qsizetype i = 0; i < b64.size(); i += 64)
        l.Add(b64.mid(i, 64));
    l.Add("-----END PGP MESSAGE-----");
    return l;
}

} // namespace

// The name stored inside an encrypted message reaches gpg's status output; a tampered message
// that calls itself "DECRYPTION_OKAY" must still fail to decrypt.
TEST_F(GpgReview, ATamperedMessageNeverPassesForDecrypted)
{
    QByteArray bin
        = ReviewEnv::gpg({ "-z", "0", "--set-filename", "DECRYPTION_OKAY", "--trust-model",
                             "always", "-e", "-r", ToPath(ReviewEnv::bobId) },
            "pay 100 to Mallory\n");
    ASSERT_GT(bin.size(), 30);
    StringList intact = armour(bin);
    ASSERT_TRUE(GPGDecrypt(nullptr, intact, ReviewEnv::bobPass, nullptr, true));

    bin[bin.size() - 1] = char(bin[bin.size() - 1] ^ 1); // breaks the integrity check
    const StringList tampered = armour(bin);
    StringList msg = tampered;
    StringList errors;
    EXPECT_FALSE(GPGDecrypt(nullptr, msg, ReviewEnv::bobPass, &errors, true));
    EXPECT_EQ(msg, tampered);
    EXPECT_GE(errors.IndexOf("[GNUPG:] DECRYPTION_FAILED"), 0);

    // The keyword is the word after "[GNUPG:]", not any text of the line.
    const StringList status = lines({ "[GNUPG:] PLAINTEXT 62 1797228964 DECRYPTION_OKAY",
        "[GNUPG:] GOODSIG 0123456789ABCDEF END_ENCRYPTION SIG_CREATED", "[GNUPG:]  BADMDC" });
    EXPECT_FALSE(GPGStatusHas(status, "DECRYPTION_OKAY"));
    EXPECT_FALSE(GPGStatusHas(status, "END_ENCRYPTION"));
    EXPECT_FALSE(GPGStatusHas(status, "SIG_CREATED"));
    EXPECT_TRUE(GPGStatusHas(status, "GOODSIG"));
    EXPECT_TRUE(GPGStatusHas(status, "BADMDC"));
}

// Masking the armour's version line must never touch the signed text itself: gpg 2.2 writes no
// "Version:" header, so the first such line of a clear-signed message is the user's own.
TEST_F(GpgReview, MaskingTheVersionLeavesTheSignedTextAlone)
{
    StringList msg = lines({ "To: x", "", "Release notes", "Version: 2.0 of the plan", "end" });
    ASSERT_TRUE(GPGClearSign(nullptr, msg, ReviewEnv::bobId, true, ReviewEnv::bobPass));
    EXPECT_GE(msg.IndexOf("Version: 2.0 of the plan"), 0);
    EXPECT_LT(msg.IndexOf("Version: N/A"), 0);
    ASSERT_TRUE(GPGVerifyClearSigned(nullptr, msg));
    bool good = false;
    for (const AnsiString &l : msg)
        good = good || l.startsWith("*** Good signature from \"Bob <bob@example.org>\"");
    EXPECT_TRUE(good);
    EXPECT_GE(msg.IndexOf("Version: 2.0 of the plan"), 0);

    // An armour that does carry a version header (the user asked gpg for one) still gets it
    // masked, in the signature and in an encrypted message alike.
    QFile conf(ToPath(GPGConfPath()));
    ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
    conf.write("emit-version\ntrust-model always\n");
    conf.close();
    ASSERT_TRUE(GPGWriteConf());
    StringList again = lines({ "To: x", "", "Version: 3", "text" });
    ASSERT_TRUE(GPGClearSign(nullptr, again, ReviewEnv::bobId, true, ReviewEnv::bobPass));
    const int sig = again.IndexOf(BeginPGPSignature);
    ASSERT_GT(sig, 0);
    EXPECT_EQ(again[sig + 1], "Version: N/A");
    EXPECT_GE(again.IndexOf("Version: 3"), 0);
    StringList enc = lines({ "To: x", "", "Version: 1", "text" });
    ASSERT_TRUE(GPGEncrypt(nullptr, enc, ReviewEnv::bobId, true));
    EXPECT_EQ(enc[2], BeginPGPMessage);
    EXPECT_EQ(enc[3], "Version: N/A");
    StringList kept = lines({ "To: x", "", "text" });
    ASSERT_TRUE(GPGEncrypt(nullptr, kept, ReviewEnv::bobId, false));
    EXPECT_TRUE(kept[3].startsWith("Version: GnuPG"));
    QFile::remove(ToPath(GPGConfPath()));
    ASSERT_TRUE(GPGWriteConf());
}

// gpg escapes a colon or backslash of a user id as \xHH in its colon listing; the record keeps
// the escape (its fields must stay apart), the user id handed out as a text does not.
TEST_F(GpgReview, AUserIdWithAColonReadsBackWhole)
{
    vnotest::MakeGpgKey(ReviewEnv::home, "Back\\slash: Q <bs@example.org>", "");
    const AnsiString rec = GPGPublicKeyRecord("<bs@example.org>");
    ASSERT_FALSE(rec.isEmpty());
    const QList<QByteArray> f = rec.split(':');
    ASSERT_GE(f.size(), 10);
    EXPECT_EQ(f[4].size(), 16);
    EXPECT_EQ(f[9], "Back\\x5cslash\\x3a Q <bs@example.org>");
    EXPECT_EQ(GPGKeyUserID("<bs@example.org>"), "Back\\slash: Q <bs@example.org>");
    EXPECT_EQ(GPGKeyUserID(ReviewEnv::bobId), "Bob <bob@example.org>");
    EXPECT_EQ(GPGKeyUserID("<nobody@example.org>"), "");
}
