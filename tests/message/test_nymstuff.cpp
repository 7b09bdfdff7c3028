// Nym-server configuration messages merged from a template and a handed-over text, and the
// "Pgp:" value of an outgoing nym message filled from real key records (gpg in a temporary home).

#include "message/clipboard.h"
#include "message/msgmans.h"
#include "message/nymstuff.h"

#include "msgtest.h"
#include "pgp/gpg.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "store/vndbs.h"
#include "support/gpghome.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdlib>
#include <deque>
#include <memory>

namespace {

class Env : public ::testing::Environment {
public:
    static inline AnsiString dir;

    static void makeKey(const char *uid) { vnotest::MakeGpgKey(dir, uid, "", {}, "0", true); }

    // The long key id of the primary key gpg lists for the exact address.
    static AnsiString keyId(const char *address)
    {
        return vnotest::GpgKeyField(dir, address, "pub", 4, true);
    }

    void SetUp() override
    {
        dir = vnotest::MakeGpgHome(false);
        ASSERT_FALSE(dir.isEmpty());
        qputenv("VNO_DATADIR", dir);
        ASSERT_TRUE(InitDataDirectories());
        ASSERT_TRUE(GPGPrepareHome());
        // Decoys first: a bare address would find them before the real keys.
        makeKey("Decoy <xconfig@nym.example.com>");
        makeKey("Decoy Nym <xalice@nym.example.com>");
        makeKey("Nym Config <config@nym.example.com>");
        makeKey("Alice <alice@nym.example.com>");
        makeKey("Carl <carl@lonely.example.org>");
        ASSERT_FALSE(keyId("<config@nym.example.com>").isEmpty());
        // Addresses that don't name exactly one valid key: two keys planted with one address;
        // an expired key listed before the valid one; a revoked key alone.
        makeKey("Twin One <twin@nym.example.com>");
        makeKey("Twin Two <twin@nym.example.com>");
        vnotest::MakeGpgKey(dir, "Old <old@nym.example.com>", "",
            { "--faked-system-time", "20200101T000000" }, "1d", true);
        makeKey("Old New <old@nym.example.com>");
        makeKey("Gone <gone@nym.example.com>");
        const AnsiString gone = vnotest::GpgKeyField(dir, "Gone", "fpr", 9, true);
        QByteArray revocation
            = vnotest::readFile(ToPath(dir) + "openpgp-revocs.d/" + QString::fromLatin1(gone) + ".rev");
        ASSERT_TRUE(revocation.contains(":-----BEGIN"));
        revocation.replace(":-----BEGIN", "-----BEGIN");
        vnotest::RunGpg(dir, { "--import" }, revocation);
        ASSERT_EQ(vnotest::GpgKeyField(dir, "Gone", "pub", 1, true), "r");
    }

    void TearDown() override
    {
        vnotest::RemoveGpgHome(dir);
        ResetDataDirectories();
    }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

using msgtest::L;

std::vector<AnsiString> V(const StringList &l)
{
    return std::vector<AnsiString>(l.begin(), l.end());
}

// How the nym's keys are named to gpg: the whole fingerprint.
AnsiString fullId(const char *address)
{
    return "0x" + vnotest::GpgKeyField(Env::dir, address, "fpr", 9, true);
}

class NymTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_db = std::make_unique<TVNDB>("");
        VNDB = m_db.get();
        MessageBoxSeam::clear();
        m_savedChooser = NymChooseTemplateSeam();
        NymChooseTemplateSeam() = [this](QWidget *) {
            ++asked;
            if (names.empty())
                return AnsiString();
            AnsiString s = names.front();
            names.pop_front();
            return s;
        };
    }
    void TearDown() override
    {
        NymChooseTemplateSeam() = m_savedChooser;
        VNDB = nullptr;
        MessageBoxSeam::clear();
    }
    std::unique_ptr<TVNDB> m_db;
    std::deque<AnsiString> names;
    int asked = 0;
    std::function<AnsiString(QWidget *)> m_savedChooser;
};

TEST_F(NymTest, ConfigMessageMergesTemplateAndText)
{
    ASSERT_TRUE(WriteTemplate(VNDB, "NymConfig",
        L({ "Chain: *,*,*", "To: config@nym.example.com", "Subject: ", "Pgp: sign=; encrypt=;",
            "Nym: ", "X-Empty:", "", "closing text is not used" })));
    const StringList text = L({ "Subject: create", "Nym: alice@nym.example.com", "X-Extra: 1",
        "Reply-Block: yes", "", "", "config line 1", "config line 2", "", "" });
    StringList out;
    ASSERT_TRUE(NymConfigMessage(nullptr, out, text.Text()));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(V(out),
        V(L({ "Chain: *,*,*", "To: config@nym.example.com", "Subject: create",
            "Pgp: sign=; encrypt=;", "Nym: alice@nym.example.com", "X-Extra: 1", "Reply-Block: yes",
            "", "config line 1", "config line 2" })));
}

TEST_F(NymTest, ConfigMessageCases)
{
    struct C {
        const char *name;
        std::initializer_list<const char *> tmpl;
        std::initializer_list<const char *> text;
        std::initializer_list<const char *> out;
    };
    const C cases[] = {
        { "header-only text: empty body", { "To: config@s.example", "Subject: x" },
            { "Subject: y", "Nym: a@s.example" },
            { "To: config@s.example", "Subject: y", "Nym: a@s.example", "" } },
        { "handed-over route and attachment never come along",
            { "Chain: *,*", "Host: mine", "To: config@s.example" },
            { "Chain: evil1,evil2", "Host: evil.example", "Attachment: /etc/passwd", "Fcc: inbox",
                "Proxy: evil", "To: x@s.example", "", "##", "Attachment: /home/u/secret", "X-Ok: 1",
                "", "body" },
            { "Chain: *,*", "Host: mine", "To: x@s.example", "", "##", "X-Ok: 1", "", "body" } },
        // Two blank lines keep this block in the text's body; the merge closes the gap, so it
        // becomes the pasted block of the result and loses what steers the program.
        { "a body block lifted into the header brings no route or attachment",
            { "To: config@s.example" },
            { "Subject: y", "", "", "##", "Attachment: /etc/passwd", "Chain: evil", "X-Ok: 1", "",
                "body" },
            { "To: config@s.example", "Subject: y", "", "##", "X-Ok: 1", "", "body" } },
        { "a line without a name is left out", { "garbage line", "To: c@s.example" },
            { "From: a@b.c", "", "b" }, { "To: c@s.example", "From: a@b.c", "", "b" } },
    };
    for (const C &c : cases) {
        ASSERT_TRUE(WriteTemplate(VNDB, "nymconfig", L(c.tmpl)));
        StringList out;
        ASSERT_TRUE(NymConfigMessage(nullptr, out, L(c.text).Text())) << c.name;
        EXPECT_EQ(V(out), V(L(c.out))) << c.name;
    }
}

TEST_F(NymTest, ConfigMessageTemplateChoice)
{
    // No "nymconfig": the user picks; an empty one is reported and picked again.
    ASSERT_TRUE(WriteTemplate(VNDB, "empty", StringList()));
    ASSERT_TRUE(WriteTemplate(VNDB, "mine", L({ "To: c@s.example" })));
    names = { "empty", "mine" };
    StringList out;
    ASSERT_TRUE(NymConfigMessage(nullptr, out, "Subject: s\r\n"));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(V(out), V(L({ "To: c@s.example", "Subject: s", "" })));
    // Cancelled.
    EXPECT_FALSE(NymConfigMessage(nullptr, out, "Subject: s\r\n"));
}

TEST_F(NymTest, PgpSlotsFromRealKeys)
{
    const AnsiString alice = fullId("<alice@nym.example.com>");
    const AnsiString config = fullId("<config@nym.example.com>");
    ASSERT_EQ(alice.size(), 42);
    ASSERT_NE(alice, config);
    struct C {
        const char *name;
        const char *nym;
        const char *pgp;
        AnsiString filled, cfg, own;
        bool ok;
    };
    const C cases[] = {
        { "both keys", "alice@nym.example.com;key=1", "sign=; encrypt=;",
            "sign=" + alice + "; encrypt=" + config + ";", config, alice, true },
        { "slots in any case, whole Nym: line", "Nym: alice@nym.example.com", "SIGN=;ENCRYPT=;",
            "SIGN=" + alice + ";ENCRYPT=" + config + ";", config, alice, true },
        { "no own key: the sign slot stays empty", "bob@nym.example.com", "sign=; encrypt=;",
            "sign=; encrypt=" + config + ";", config, "", false },
        { "no config key for the domain", "carl@lonely.example.org", "sign=; encrypt=;",
            "sign=" + fullId("<carl@lonely.example.org>") + "; encrypt=;", "",
            fullId("<carl@lonely.example.org>"), false },
        { "no slots: value unchanged", "alice@nym.example.com", "sign=0x1; encrypt=0x2;",
            "sign=0x1; encrypt=0x2;", config, alice, true },
        { "no address", "nobody", "sign=; encrypt=;", "sign=; encrypt=;", "", "", false },
    };
    for (const C &c : cases) {
        AnsiString pgp = c.pgp, cfg = "old", own = "old", signKey, recipients;
        EXPECT_EQ(FillNymConfigPgp(nullptr, c.nym, pgp, cfg, own, signKey, recipients), c.ok)
            << c.name;
        EXPECT_EQ(pgp, c.filled) << c.name;
        EXPECT_EQ(cfg, c.cfg) << c.name;
        EXPECT_EQ(own, c.own) << c.name;
    }
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());

    AnsiString pgp = "sign=; encrypt=;", cfg, own, signKey, recipients;
    ASSERT_TRUE(
        FillNymConfigPgp(nullptr, "alice@nym.example.com", pgp, cfg, own, signKey, recipients));
    EXPECT_EQ(signKey, alice);
    EXPECT_EQ(recipients, config);
    EXPECT_EQ("0x" + GPGPublicKeyFingerprint("<alice@nym.example.com>"), alice);
    // The fingerprint is the key's own, not a subkey's.
    EXPECT_TRUE(alice.endsWith(Env::keyId("<alice@nym.example.com>")));
}

// A nym's key is taken only when its address names exactly one valid key: a second key planted
// with the same address, or a revoked one, leaves the slot empty, and the keys that named it
// are listed for the refusal; an expired key beside a valid one is passed over.
TEST_F(NymTest, ANymKeyIsTheOnlyValidKeyOfItsAddress)
{
    auto fpr = [](const char *query) { return vnotest::GpgKeyField(Env::dir, query, "fpr", 9, true); };
    struct C {
        const char *nym;
        AnsiString own;
        QList<AnsiString> listed;   // fingerprint and what is said of it
    };
    const C cases[] = {
        { "twin@nym.example.com", "", { fpr("Twin One") + "  Twin One", fpr("Twin Two") + "  Twin Two" } },
        { "old@nym.example.com", "0x" + fpr("Old New"),
            { fpr("Old <old") + "  Old <old@nym.example.com>  (expired)", fpr("Old New") + "  Old New" } },
        { "gone@nym.example.com", "", { fpr("Gone") + "  Gone <gone@nym.example.com>  (revoked)" } },
    };
    for (const C &c : cases) {
        SCOPED_TRACE(c.nym);
        AnsiString pgp = "sign=; encrypt=;", cfg, own, signKey, recipients;
        StringList nymKeys, configKeys;
        EXPECT_EQ(FillNymConfigPgp(nullptr, c.nym, pgp, cfg, own, signKey, recipients, &nymKeys,
                      &configKeys),
            !c.own.isEmpty());
        EXPECT_EQ(own, c.own);
        EXPECT_EQ(cfg, fullId("<config@nym.example.com>"));
        EXPECT_EQ(configKeys.Count(), 1);
        ASSERT_EQ(nymKeys.Count(), c.listed.size());
        for (int i = 0; i < nymKeys.Count(); ++i)
            EXPECT_TRUE(nymKeys[i].startsWith(c.listed[i])) << nymKeys[i].constData();
        const AnsiString text = NymKeyNotSingleText(c.nym, nymKeys);
        EXPECT_TRUE(text.contains("exactly one valid PGP key"));
        for (const AnsiString &line : nymKeys)
            EXPECT_TRUE(text.contains("    " + line + "\n"));
    }
}

} // namespace
