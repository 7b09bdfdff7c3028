// Send and Queue from a compose window, end to end: the editor's text through validation, the
// statistics check, wrapping, the PGP step with the real gpg, the nym formatting, the store and
// the sending session to the SMTP and SOCKS test servers on 127.0.0.1, with Mixmaster packets
// peeled by the remailer-side decoder of the library's tests.

#include "composehost.h"

#include "../platform/mixlib/remailersim.h"
#include "../platform/net/netpeers.h"
#include "platform/mixlib/mixinternal.h"

#include "message/msgmans.h"
#include "pgp/gpg.h"
#include "pgp/gpgerrdlgs.h"
#include "pgp/pgprecipdlgs.h"
#include "pgp/pgpspassdlgs.h"
#include "platform/secrets/secrets.h"
#include "platform/text/inifile.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixchains.h"
#include "remailer/mixmaster.h"
#include "remailer/statsdlgs.h"
#include "shell/eraser.h"
#include "shell/global.h"
#include "store/vndbs.h"
#include "support/gpghome.h"
#include "support/testutil.h"
#include "transport/profiles.h"
#include "transport/smtpdlgs.h"
#include "ui/prevdlgs.h"
#include "shell/settings.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace vnotest;
using namespace mixtest;

namespace {

// A box wraps its lines itself: a line break in a refusal ends a sentence (or a paragraph, or
// comes after a colon), never a line of some width in the middle of one.
void expectWholeSentencesPerLine(const AnsiString &text)
{
    for (qsizetype at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) {
        const AnsiString before = TrimRight(text.left(at));
        EXPECT_TRUE(before.isEmpty() || before.endsWith('\n') || before.endsWith('.')
            || before.endsWith('!') || before.endsWith('?') || before.endsWith(':'))
            << "a line break inside a sentence: " << text.constData();
    }
}

// ---- keys and the remailer network, made once --------------------------------------------------

struct Key {
    AnsiString id; // 16 hex digits
    AnsiString fpr;
    // How the program names the key to gpg for a nym message.
    AnsiString fullId() const { return "0x" + fpr; }
};

class ComposeEnv : public ::testing::Environment {
public:
    static inline AnsiString home; // the data directory, which is also the gpg home
    static inline Key alice, bob, nym, config, ghost;

    static Key makeKey(const char *uid, const char *pass)
    {
        MakeGpgKey(home, uid, pass);
        Key k;
        k.id = GpgKeyField(home, QString::fromLatin1(uid), "pub", 4);
        k.fpr = GpgKeyField(home, QString::fromLatin1(uid), "fpr", 9);
        return k;
    }

    void SetUp() override
    {
        home = MakeGpgHome();
        ASSERT_FALSE(home.isEmpty());
        qputenv("VNO_DATADIR", home);
        ASSERT_TRUE(InitDataDirectories());
        GPGSetDelayFunction([](int) {});
        ASSERT_TRUE(GPGPrepareHome());
        alice = makeKey("Alice <alice@sender.example>", "alice pw");
        bob = makeKey("Bob <bob@example.org>", "bob pw");
        nym = makeKey("Anon <anon@nym.example>", "nym pw");
        config = makeKey("Nym Server <config@nym.example>", "");
        // A nym whose server's config key nobody has.
        ghost = makeKey("Ghost <ghost@lost.example>", "ghost pw");
        for (const Key *k : { &alice, &bob, &nym, &config, &ghost })
            ASSERT_EQ(k->id.size(), 16);
    }
    void TearDown() override
    {
        qunsetenv("VNO_DATADIR");
        ResetDataDirectories();
        RemoveGpgHome(home);
    }
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new ComposeEnv);

const std::vector<SimRemailer> &Network()
{
    static const std::vector<SimRemailer> net = MakeNetwork({ "CNm", "CNm", "CNm", "CNm" });
    return net;
}

const char *kRlist = "$remailer{\"r1\"} = \"<r1@remailer.example> mix post\";\n"
                     "$remailer{\"r2\"} = \"<r2@remailer.example> mix post\";\n"
                     "$remailer{\"r3\"} = \"<r3@remailer.example> mix post\";\n"
                     "$remailer{\"r4\"} = \"<r4@remailer.example> mix post\";\n";

QList<AnsiString> boxTexts()
{
    QList<AnsiString> t;
    for (const MessageBoxRecord &r : MessageBoxSeam::shown())
        t << r.text;
    return t;
}

AnsiString shown(const AnsiString &text)
{
    return TrimRight(text) + "     ";
}

StringList split(const QByteArray &text)
{
    StringList l;
    l.SetText(text);
    return l;
}

// Closes windows that the pipeline runs modally, as a person would: the statistics window at
// once (counted; the update then reports failure), the preview with the answer given, a
// finished sending session with its Close button.
class ModalDriver {
public:
    int statsOpened = 0;
    int previewsShown = 0;
    QList<AnsiString> previewTitles;
    bool previewOk = true;
    // Run when a preview is up, before it is answered (what the user does meanwhile).
    std::function<void()> onPreview;

    ModalDriver()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

private:
    void poll()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->isVisible())
                continue;
            if (auto *s = qobject_cast<TStatsDlg *>(w)) {
                ++statsOpened;
                s->reject();
            } else if (auto *p = qobject_cast<TPrevDlg *>(w)) {
                ++previewsShown;
                previewTitles << FromQString(p->windowTitle());
                if (onPreview)
                    onPreview();
                if (previewOk) {
                    p->OkBtn->click();
                } else {
                    MessageBoxSeam::queueAnswer(mrYes);
                    p->CancelBtn->click();
                }
            } else if (auto *d = qobject_cast<TSMTPDlg *>(w)) {
                if (d->Session()->Finished() && d->CancelBtn->text() == "Close")
                    d->CancelBtn->click();
            }
        }
    }
    QTimer m_timer;
};

// Trusts the test CA in every sending session as it opens (before its first step runs).
class TrustTestCa : public QObject {
public:
    explicit TrustTestCa(const QString &ca)
        : m_ca(ca)
    {
        qApp->installEventFilter(this);
    }
    ~TrustTestCa() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Show)
            if (auto *d = qobject_cast<TSMTPDlg *>(o))
                d->Session()->Context().AddTrustedCaFile(FromPath(m_ca));
        return false;
    }

private:
    QString m_ca;
};

class ComposeSendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MessageBoxSeam::clear();
        GPGErrorSeam::clear();
        MsgClock::SetNow(nullptr);
        m_db = std::make_unique<TVNDB>("");
        VNDB = m_db.get();
        SetSettingGroupSource([](const AnsiString &group) {
            StringList items;
            if (VNDB)
                GetSettingGroup(VNDB, group, items);
            return items;
        });
        QFile::remove(ToPath(GetIniFileName()));
        setGroup("pgp",
            { { "pgp", "1" }, { "pubring", ComposeEnv::home + "pubring.kbx" },
                { "defkey", ComposeEnv::alice.id } });
        QFile::remove(ToPath(GPGConfPath()));
        ASSERT_TRUE(GPGWriteConf());
        // The statistics are fresh and no update is due unless a test says otherwise; an update
        // that does start only ever reaches a closed port on this machine.
        const AnsiString nowhere = "http://127.0.0.1:1/allpingers.txt";
        setGroup("mix", { { "updateonsend", "0" }, { "allpingers.txt", nowhere } });
        ASSERT_TRUE(WriteIniText(SEC_SETTINGS, "allpingersurls", nowhere));
        ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "expertmode", true));
        ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "closesmtp", true));

        QDir().mkpath(ToPath(MixPoolDir()));
        put("pubring.mix", QByteArray::fromStdString(PubringText(Network())));
        put("mlist.txt", QByteArray::fromStdString(MlistText(Network())));
        put("rlist.txt", kRlist);
        put("allpingers.txt", "[none]\n");
        // The library's entropy file is there, so loading it asks for no mouse movements.
        put("mixrand.bin", "x");
        QFile::remove(ToPath(MixCfgFile()));
        SetMixlibEntryPoints(LinkedMixlibEntryPoints());
        SetEraserEntryPoints(LinkedEraserEntryPoints());
        ASSERT_TRUE(LoadMixLib());

        SetUpSigningSeamAgain();
        signingKeys().clear();
        PGPRecipientSeam::Set(nullptr);

        outDir = FromPath(m_out.path());
        MessageBoxSeam::clear();
    }
    void TearDown() override
    {
        UnloadMixLib();
        SetEraserEntryPoints(LinkedEraserEntryPoints());
        PGPPassphraseSeam::SetSigning(nullptr);
        PGPRecipientSeam::Set(nullptr);
        MsgClock::SetNow(nullptr);
        SetSettingGroupSource(nullptr);
        VNDB = nullptr;
        for (const char *f : { "pubring.mix", "mlist.txt", "rlist.txt", "allpingers.txt" })
            QFile::remove(ToPath(MixDataDir() + f));
        MessageBoxSeam::clear();
    }

    // The signing passphrase dialog answers with the passphrase of the key it is asked for.
    static void SetUpSigningSeamAgain()
    {
        PGPPassphraseSeam::SetSigning([](QWidget *, AnsiString &key) -> AnsiString {
            signingKeys() << key;
            if (key.endsWith(ComposeEnv::nym.id.right(8)))
                return "nym pw";
            if (key.endsWith(ComposeEnv::alice.id.right(8)))
                return "alice pw";
            return "";
        });
    }
    static QList<AnsiString> &signingKeys()
    {
        static QList<AnsiString> k;
        return k;
    }
    void setGroup(const char *group, std::initializer_list<std::pair<const char *, AnsiString>> items)
    {
        StringList l;
        GetSettingGroup(VNDB, group, l);
        for (const auto &[k, v] : items)
            l.SetValue(k, v);
        ASSERT_TRUE(SetSettingGroup(VNDB, group, l));
    }
    void put(const char *name, const QByteArray &data)
    {
        ASSERT_TRUE(writeFile(ToPath(MixDataDir() + name), data));
    }
    StringList queueKeys(const char *q)
    {
        StringList l;
        ListQueue(VNDB, q, l);
        return l;
    }
    StringList queued(const char *q, const AnsiString &k)
    {
        StringList l;
        VNDB->ReadStrings(AnsiString("queues") + char(0xFF) + q + char(0xFF) + k, l);
        return l;
    }
    // The only message of a queue.
    StringList onlyQueued(const char *q)
    {
        const StringList keys = queueKeys(q);
        EXPECT_EQ(keys.Count(), 1) << q;
        return keys.Count() == 1 ? queued(q, keys[0]) : StringList();
    }
    int queuedCount() { return CountQueue(VNDB, "messages") + CountQueue(VNDB, "original"); }

    bool startSmtp(const QStringList &extra = {})
    {
        const bool ok
            = nettest::startScript(smtp, "smtpd.py", QStringList { "--outdir", m_out.path() } + extra);
        smtpPort = smtp.port();
        return ok;
    }
    void smtpProfile(const char *name, std::initializer_list<std::pair<const char *, AnsiString>> extra = {})
    {
        StringList p;
        p.SetValue("host", "localhost");
        p.SetValue("port", IntToStr(smtpPort));
        for (const auto &[k, v] : extra)
            p.SetValue(k, v);
        ASSERT_TRUE(SetSmtpHostConfig(VNDB, name, p));
    }
    int receivedCount() const
    {
        int n = 0;
        while (QFile::exists(m_out.filePath(QString("msg-%1.eml").arg(n + 1))))
            ++n;
        return n;
    }
    QByteArray received(int n) const { return readFile(m_out.filePath(QString("msg-%1.eml").arg(n))); }
    QJsonObject envelope(int n) const
    {
        return QJsonDocument::fromJson(readFile(m_out.filePath(QString("msg-%1.json").arg(n))))
            .object();
    }

    // gpg on the test home, with its status lines.
    static QByteArray gpg(const QStringList &args, const QByteArray &input, QByteArray *status)
    {
        return RunGpg(ComposeEnv::home, QStringList { "--status-fd", "2" } + args, input, status, true);
    }

    std::unique_ptr<TVNDB> m_db;
    TestComposeHost host;
    QTemporaryDir m_out;
    AnsiString outDir;
    Peer smtp;
    int smtpPort = 0;
};

// Text of a queued message's body (everything after the header's blank line).
QByteArray bodyText(const StringList &lines)
{
    StringList copy = lines;
    TMsgManager mm(&copy);
    QByteArray out;
    for (int i = mm.BodyStart(); i < copy.Count(); ++i)
        out += copy[i] + "\n";
    return out;
}

// ---- End to end: Send with a chain -------------------------------------------------------------

struct Received {
    bool ok = false;
    Delivered message;
    std::vector<std::string> chains;
};

Received receiveAll(const QList<QByteArray> &packets)
{
    Received r;
    std::map<std::string, std::map<int, Bytes>> byId;
    for (QByteArray got : packets) {
        PoolFile f = ParsePoolFile(got.replace("\r\n", "\n").toStdString());
        EXPECT_EQ(f.error, "");
        std::string route;
        const HopResult h = PeelToExit(Network(), f.packet, route);
        EXPECT_TRUE(h.ok) << h.error;
        if (!h.ok)
            return r;
        if (h.type != 0)
            byId[h.messageId][h.type == 1 ? 1 : h.chunkNo] = h.body;
        r.chains.push_back(route);
    }
    EXPECT_EQ(byId.size(), 1u);
    if (byId.empty())
        return r;
    std::vector<Bytes> bodies;
    for (auto &[n, b] : byId.begin()->second)
        bodies.push_back(b);
    std::string error;
    r.ok = Reassemble(bodies, r.message, error);
    EXPECT_TRUE(r.ok) << error;
    return r;
}

} // namespace

TEST_F(ComposeSendTest, SendWithAChainDeliversPacketsThatPeelToTheTypedMessage)
{
    ASSERT_TRUE(startSmtp());
    smtpProfile("Local");
    const StringList typed { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Subject: through the chain", "Chain: r1,r2,r3", "Host: Local", "Sign-On: helo.example",
        "Proxy: none", "Fcc: outbox", "", "Secret words for Bob.", "", "Second paragraph." };
    // Leading lines the clean-up drops.
    StringList withJunk { "", "# a note", "*** old report" };
    for (const AnsiString &l : typed)
        withJunk.Add(l);
    host.setText(withJunk);
    ModalDriver driver;

    TComposeSender sender(&host);
    EXPECT_TRUE(sender.SendCurrentMessage()) << boxTexts().join("|").constData();
    EXPECT_EQ(driver.statsOpened, 0);
    EXPECT_TRUE(boxTexts().isEmpty()) << boxTexts().join("|").constData();
    EXPECT_EQ(host.nextMessages, 1);
    EXPECT_EQ(host.text(), host.nextMessage);
    EXPECT_EQ(CountQueue(VNDB, "messages"), 0);
    EXPECT_EQ(CountQueue(VNDB, "problems"), 0);
    EXPECT_EQ(CountQueue(VNDB, "original"), 0);

    // One packet per DATA, each to the first hop, with the saved From: on top only.
    const int n = receivedCount();
    ASSERT_GE(n, 1);
    QList<QByteArray> packets;
    const AnsiString login = qgetenv("USER");
    const AnsiString machine = QHostInfo::localHostName().toLatin1();
    for (int i = 1; i <= n; ++i) {
        SCOPED_TRACE(i);
        const QByteArray got = received(i);
        packets << got;
        EXPECT_TRUE(got.startsWith("From: Alice <alice@sender.example>\r\nTo: r1@remailer.example\r\n\r\n::\r\n"))
            << got.left(200).constData();
        const QByteArray head = got.left(got.indexOf("\r\n\r\n"));
        for (const char *gone :
            { "Chain:", "Host:", "Fcc:", "Proxy:", "Sign-On:", "PgpBtn:", "Secret words" })
            EXPECT_FALSE(got.contains(gone)) << gone;
        EXPECT_FALSE(head.contains(ComposeEnv::home)) << "data directory";
        if (!machine.isEmpty()) {
            EXPECT_FALSE(head.contains(machine));
        }
        if (!login.isEmpty() && login != "root") {
            EXPECT_FALSE(head.contains(login));
        }
        EXPECT_EQ(envelope(i).value("ehlo").toString(), "helo.example");
        EXPECT_EQ(envelope(i).value("mail_from").toString(), "alice@sender.example");
    }

    // Peeled hop by hop with the test remailer keys: the chain typed and the exact message.
    const Received r = receiveAll(packets);
    ASSERT_TRUE(r.ok);
    for (const std::string &c : r.chains)
        EXPECT_EQ(c, "r1,r2,r3");
    // The exit reads the recipient and subject from the pasted block on top of the text.
    EXPECT_TRUE(r.message.destinations.empty());
    std::string headers;
    for (const std::string &h : r.message.headers)
        headers += h + "\n";
    EXPECT_EQ(headers, "");
    const QByteArray user = QByteArray::fromStdString(r.message.userData);
    EXPECT_EQ(user,
        "##\nTo: bob@example.org\nSubject: through the chain\n\nSecret words for Bob.\n\n"
        "Second paragraph.\n")
        << user.constData();
    for (const char *gone : { "Chain:", "Host:", "Fcc:", "Proxy:", "Sign-On:", "PgpBtn:" }) {
        EXPECT_FALSE(user.contains(gone)) << gone;
        EXPECT_EQ(headers.find(gone), std::string::npos) << gone;
    }
    EXPECT_FALSE(user.contains(ComposeEnv::home));

    // The Fcc: mailbox holds the user's own text, as typed after the clean-up.
    StringList keys;
    ListMailbox(VNDB, "outbox", keys);
    ASSERT_EQ(keys.Count(), 1);
    StringList filed;
    ASSERT_TRUE(ReadMailboxMessage(VNDB, "outbox", keys[0], filed));
    EXPECT_EQ(filed, typed);
}

// ---- End to end: a nym message -----------------------------------------------------------------

TEST_F(ComposeSendTest, NymMessageIsWrappedForTheServerSignedByTheNymAndEncryptedToConfig)
{
    ASSERT_TRUE(SetNymServer(VNDB, "nym.example", "other"));
    const StringList typed { "Nym: anon@nym.example", "Chain: r1,r2", "From: Alice <alice@sender.example>",
        "Host: localhost", "To: bob@example.org", "Subject: from the nym", "Fcc: outbox",
        "Proxy: none", "", "Words from a pseudonym." };
    host.setText(typed);
    TComposeSender sender(&host);
    ASSERT_TRUE(sender.QueueMessage()) << boxTexts().join("|").constData();
    EXPECT_EQ(host.text(), StringList());
    EXPECT_EQ(signingKeys(), QList<AnsiString>({ ComposeEnv::nym.fullId() }));

    const StringList q = onlyQueued("messages");
    ASSERT_GT(q.Count(), 8);
    const QList<AnsiString> outer = q.Items().mid(0, 7);
    EXPECT_EQ(outer,
        (QList<AnsiString> { "Fcc: outbox", "Proxy: none", "Host: localhost",
            "From: Alice <alice@sender.example>", "Chain: r1,r2", "To: send@nym.example", "" }));
    EXPECT_EQ(q[7], "-----BEGIN PGP MESSAGE-----");
    EXPECT_EQ(onlyQueued("original"), typed);

    // The armour opens with the config@ key; inside, the nym's signature.
    QByteArray status;
    const QByteArray inner = gpg({ "--decrypt" }, bodyText(q), &status);
    EXPECT_TRUE(status.contains("[GNUPG:] DECRYPTION_OKAY")) << status.constData();
    EXPECT_TRUE(status.contains("[GNUPG:] VALIDSIG " + ComposeEnv::nym.fpr)) << status.constData();
    const qsizetype key = status.indexOf("[GNUPG:] DECRYPTION_KEY ");
    ASSERT_GE(key, 0) << status.constData();
    EXPECT_TRUE(status.mid(key, status.indexOf('\n', key) - key).contains(ComposeEnv::config.fpr))
        << status.constData();
    const StringList in = split(inner);
    ASSERT_GE(in.Count(), 5);
    EXPECT_EQ(in[0], "From: anon@nym.example");
    EXPECT_GE(in.IndexOf("To: bob@example.org"), 0);
    EXPECT_GE(in.IndexOf("Subject: from the nym"), 0);
    EXPECT_GE(in.IndexOf("Words from a pseudonym."), 0);
    for (const char *gone : { "Fcc:", "Host:", "Proxy:", "Chain:", "Nym:", "Pgp:", "alice@sender" })
        EXPECT_FALSE(inner.contains(gone)) << gone;
}

TEST_F(ComposeSendTest, NymMessagesThatCannotGoSafelyAreRefusedAndNothingIsQueued)
{
    ASSERT_TRUE(SetNymServer(VNDB, "nym.example", "ghio"));
    auto message = [](const char *nymLine, std::initializer_list<const char *> extra) {
        StringList l { nymLine, "From: Alice <alice@sender.example>", "Host: localhost",
            "To: bob@example.org", "Subject: s" };
        for (const char *e : extra)
            l.Add(e);
        l.Add("");
        l.Add("Body.");
        return l;
    };
    struct Case {
        const char *name;
        StringList text;
        const char *box; // start of the one box shown
    } cases[] = {
        { "no nym key", message("Nym: nobody@nym.example", {}),
            "Problem! I can't find the PGP key of your nym, nobody@nym.example," },
        { "no config key", message("Nym: ghost@lost.example", {}),
            "Problem! I can't find the PGP key of the nymserver's address,   \nconfig@lost.example," },
        { "second Fcc", message("Nym: anon@nym.example", { "Fcc: outbox", "Fcc: secret-folder" }),
            "Problem! Your nym message has more than one 'Fcc:' header." },
        { "second Host", message("Nym: anon@nym.example", { "Host: other.example" }),
            "Problem! Your nym message has more than one 'Host:' header." },
        { "second Chain", message("Nym: anon@nym.example", { "Chain: r1", "Chain: r2" }),
            "Problem! Your nym message has more than one 'Chain:' header." },
        { "second Proxy", message("Nym: anon@nym.example", { "Proxy: none", "Proxy: none" }),
            "Problem! Your nym message has more than one 'Proxy:' header." },
        { "Sign-On", message("Nym: anon@nym.example", { "Sign-On: me.example" }),
            "Problem! Your nym message has a 'Sign-On:' header." },
        { "no From", StringList { "Nym: anon@nym.example", "Host: localhost", "To: bob@example.org", "", "b" },
            nullptr },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::clear();
        signingKeys().clear();
        host.setText(c.text);
        TComposeSender sender(&host);
        MessageBoxSeam::queueAnswer(mrOk); // no Chain: header, go on anyway
        EXPECT_FALSE(sender.QueueMessage());
        EXPECT_EQ(queuedCount(), 0);
        EXPECT_EQ(host.text(), c.text);
        EXPECT_TRUE(signingKeys().isEmpty()) << "nothing was signed";
        ASSERT_FALSE(boxTexts().isEmpty());
        if (c.box) {
            EXPECT_TRUE(boxTexts().last().startsWith(c.box)) << boxTexts().last().constData();
        }
        EXPECT_EQ(host.statuses.last(), "");
    }
}

TEST_F(ComposeSendTest, FinalFormatLayoutAndTheServerTypeOfTheInnerSender)
{
    // Without Nym: untouched, attachments and all.
    TComposeSender sender(&host);
    StringList plain { "From: a@b.example", "Attachment: /nonexistent", "To: c@d.example", "", "x" };
    const StringList before = plain;
    EXPECT_TRUE(sender.FinalFormat(&plain));
    EXPECT_EQ(plain, before);

    // A nym message needs a sender for the outer block.
    StringList noFrom { "Nym: anon@nym.example", "To: bob@example.org", "", "b" };
    EXPECT_FALSE(sender.FinalFormat(&noFrom));
    EXPECT_EQ(boxTexts().last(),
        shown("Problem! This Nym message doesn't have a From header.    \nIt's required."));

    // The outer block in its fixed order whatever order the user wrote; no Host: still gives
    // an empty one. The final PGP step is left out here by a preview cancelled after the
    // formatting, so the formatted text can be read.
    for (const char *type : { "ghio", "other" }) {
        SCOPED_TRACE(type);
        ASSERT_TRUE(SetNymServer(VNDB, "nym.example", type));
        host.preview = true;
        ModalDriver driver;
        driver.previewOk = false;
        StringList msg { "Nym: Anon <ANON@Nym.Example>", "Chain: r1,r2", "From: x@y.example",
            "To: bob@example.org", "", "b" };
        EXPECT_FALSE(sender.FinalFormat(&msg));
        ASSERT_EQ(driver.previewTitles.size(), 1);
        EXPECT_EQ(driver.previewTitles[0], " Preview -- outgoing nym message formatted for the nymserver");
        EXPECT_EQ(msg.Items().mid(0, 6),
            (QList<AnsiString> { "Pgp: sign=" + ComposeEnv::nym.fullId() + "; encrypt=" + ComposeEnv::config.fullId() + ";",
                "Host: ", "From: x@y.example", "Chain: r1,r2", "To: send@nym.example", "" }));
        EXPECT_EQ(msg[6], QByteArray(type) == "ghio" ? "From: anon" : "From: anon@nym.example");
        EXPECT_EQ(msg.Items().mid(7), (QList<AnsiString> { "To: bob@example.org", "", "b" }));
        host.preview = false;
    }
}

// ---- Sign and encrypt buttons -------------------------------------------------------------------

TEST_F(ComposeSendTest, SignAndEncryptButtonsProduceWhatGpgAccepts)
{
    const StringList typed { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Chain: r1,r2", "Host: localhost", "Subject: signed", "", "Signed words." };

    // Sign: the queued body verifies with gpg as alice's signature; the original keeps the
    // button state.
    host.setText(typed);
    host.sign = true;
    {
        TComposeSender sender(&host);
        ASSERT_TRUE(sender.QueueMessage()) << boxTexts().join("|").constData();
    }
    EXPECT_FALSE(host.sign);
    const StringList keys = queueKeys("messages");
    ASSERT_EQ(keys.Count(), 1);
    const StringList signedMsg = queued("messages", keys[0]);
    EXPECT_LT(signedMsg.IndexOf("PgpBtn:  sign"), 0);
    QByteArray status;
    gpg({ "--verify" }, bodyText(signedMsg), &status);
    EXPECT_TRUE(status.contains("[GNUPG:] VALIDSIG " + ComposeEnv::alice.fpr)) << status.constData();
    StringList original = queued("original", keys[0]);
    ASSERT_GT(original.Count(), 0);
    EXPECT_EQ(original[0], "PgpBtn:  sign");
    original.Delete(0);
    EXPECT_EQ(original, typed);
    DeleteQueuedMessage(VNDB, "messages", keys[0]);
    DeleteQueuedMessage(VNDB, "original", keys[0]);

    // Encrypt: the recipient dialog picks bob; bob's key opens the armour.
    host.setText(typed);
    host.encrypt = true;
    PGPRecipientSeam::Set([](QWidget *, StringList &, AnsiString &recipients, bool &conventional, bool) {
        recipients = ComposeEnv::bob.id;
        conventional = false;
        return true;
    });
    {
        TComposeSender sender(&host);
        ASSERT_TRUE(sender.QueueMessage()) << boxTexts().join("|").constData();
    }
    const StringList encrypted = onlyQueued("messages");
    EXPECT_GE(encrypted.IndexOf("-----BEGIN PGP MESSAGE-----"), 0);
    status.clear();
    const QByteArray plain = gpg({ "--pinentry-mode", "loopback", "--passphrase", "bob pw", "--decrypt" },
        bodyText(encrypted), &status);
    EXPECT_TRUE(status.contains("DECRYPTION_OKAY")) << status.constData();
    EXPECT_TRUE(plain.contains("Signed words.")) << plain.constData();
    EXPECT_EQ(onlyQueued("original")[0], "PgpBtn:  encrypt");
}

// ---- Tables -------------------------------------------------------------------------------------

TEST(ComposeSendRules, ParseHHMM)
{
    struct Case {
        const char *text;
        int hour, minute;
    } cases[] = {
        { "08:00", 8, 0 }, { "23:59", 23, 59 }, { "00:00", 0, 0 }, { "7:30", 8, 0 },
        { "07-30", 8, 0 }, { "", 8, 0 }, { "07:300", 8, 0 }, { "ab:30", 0, 30 },
        { "25:00", 8, 0 }, { "12:60", 8, 0 },
    };
    for (const Case &c : cases) {
        int h = -1, m = -1;
        TComposeSender::ParseHHMM(c.text, &h, &m);
        EXPECT_EQ(h, c.hour) << c.text;
        EXPECT_EQ(m, c.minute) << c.text;
    }
}

TEST_F(ComposeSendTest, CheckStatsBeforeSendOnAFixedClock)
{
    const QDateTime now(QDate(2026, 6, 10), QTime(8, 0));
    MsgClock::SetNow([now] { return now; });
    auto age = [](const char *file, double hours) {
        QFile f(ToPath(MixDataDir() + file));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2026, 6, 10), QTime(8, 0)).addSecs(qint64(-hours * 3600)),
            QFileDevice::FileModificationTime));
    };
    const AnsiString rlistStale = "Your RLIST.TXT is 15 old. You need to update it before   \n"
                                  "you send any more mail. The best thing is to leave mlist.txt,  \n"
                                  "rlist.txt and pubring.mix ALL checked for update every time. ";
    struct Case {
        const char *name;
        const char *onSend, *freq, *after, *afterTime;
        double minutesBeforeEight; // the clock, before 08:00
        double mlistHours; // < 0: missing
        double rlistDays, pubringDays;
        bool allpingers;
        bool update; // the statistics window opened
        bool result;
        AnsiString box;
    } cases[] = {
        { "defaults: an update before each send", "1", "0", "0", "08:00", 0, 1, 0, 0, true, true, false, "" },
        { "updates switched off", "0", "0", "0", "08:00", 0, 1, 0, 0, true, false, true, "" },
        { "daily, 23 hours", "1", "1", "0", "08:00", 0, 23, 0, 0, true, false, true, "" },
        { "daily, 25 hours", "1", "1", "0", "08:00", 0, 25, 0, 0, true, true, false, "" },
        { "no mlist.txt yet", "1", "5", "0", "08:00", 0, -1, 0, 0, true, true, false, "" },
        { "after 08:00, at 07:59, last 23 hours ago", "1", "1", "1", "08:00", 1, 23, 0, 0, true, false, true, "" },
        { "after 08:00, at 08:00, last 23 hours ago", "1", "1", "1", "08:00", 0, 23, 0, 0, true, true, false, "" },
        { "after 08:00, at 08:00, last at 08:00", "1", "1", "1", "08:00", 0, 0, 0, 0, true, false, true, "" },
        { "after 07:00, last at 07:30", "1", "1", "1", "07:00", 0, 0.5, 0, 0, true, false, true, "" },
        { "after 07:00, last at 06:30", "1", "1", "1", "07:00", 0, 1.5, 0, 0, true, true, false, "" },
        { "malformed time is 08:00", "1", "1", "1", "8 am!", 1, 23, 0, 0, true, false, true, "" },
        { "malformed time is 08:00, at 08:00", "1", "1", "1", "99:99", 0, 23, 0, 0, true, true, false, "" },
        { "after, 25 hours", "1", "1", "1", "08:00", 1, 25, 0, 0, true, true, false, "" },
        { "rlist.txt 15 days old", "1", "0", "0", "08:00", 0, 1, 15.2, 0, true, false, false, rlistStale },
        { "rlist.txt 14.9 days old", "0", "0", "0", "08:00", 0, 1, 14.9, 0, true, false, true, "" },
        { "pubring.mix 20 days old", "0", "0", "0", "08:00", 0, 1, 0, 20.5, true, false, false,
            "Your PUBRING.MIX is 20 old. You need to update it before   \n"
            "you send any more mail. The best thing is to leave mlist.txt,  \n"
            "rlist.txt and pubring.mix ALL checked for update every time. " },
        // allpingers.txt is needed only to fetch statistics: with the updates off and the
        // remailer files at hand the send goes without it.
        { "no allpingers.txt, updates off", "0", "0", "0", "08:00", 0, 1, 0, 0, false, false, true, "" },
        { "no allpingers.txt, daily, 23 hours", "1", "1", "0", "08:00", 0, 23, 0, 0, false, true, false, "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::clear();
        const QDateTime t = now.addSecs(qint64(-c.minutesBeforeEight * 60));
        MsgClock::SetNow([t] { return t; });
        setGroup("mix",
            { { "updateonsend", c.onSend }, { "updatefreq", c.freq }, { "updateafter", c.after },
                { "aftertime", c.afterTime } });
        put("mlist.txt", "x");
        put("allpingers.txt", "[none]\n");
        if (c.mlistHours < 0)
            QFile::remove(ToPath(MixMlistFile()));
        else
            age("mlist.txt", c.mlistHours);
        age("rlist.txt", c.rlistDays * 24);
        age("pubring.mix", c.pubringDays * 24);
        if (!c.allpingers)
            QFile::remove(ToPath(MixAllPingersFile()));
        if (c.mlistHours < 0)
            MessageBoxSeam::queueAnswer(mrCancel); // the question that follows the update
        ModalDriver driver;
        TComposeSender sender(&host);
        EXPECT_EQ(sender.CheckStatsBeforeSend(), c.result);
        EXPECT_EQ(driver.statsOpened, c.update ? 1 : 0);
        if (c.update && !c.result) {
            // An update that did not come is said, with the reason.
            ASSERT_EQ(boxTexts().size(), 1) << boxTexts().join("|").constData();
            EXPECT_TRUE(boxTexts()[0].startsWith(
                "I couldn't update the remailer statistics before this send:   \nthe "))
                << boxTexts()[0].constData();
        } else if (c.box.isEmpty() && c.mlistHours >= 0) {
            EXPECT_TRUE(boxTexts().isEmpty()) << boxTexts().join("|").constData();
        } else if (!c.box.isEmpty()) {
            EXPECT_EQ(boxTexts(), QList<AnsiString> { shown(c.box) });
        }
    }

    // Still no mlist.txt after an update: the question, OK updates again, Cancel gives up.
    setGroup("mix", { { "updateonsend", "0" } });
    put("allpingers.txt", "[none]\n");
    QFile::remove(ToPath(MixMlistFile()));
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrOk);
    MessageBoxSeam::queueAnswer(mrCancel);
    ModalDriver driver;
    TComposeSender sender(&host);
    host.statuses.clear();
    EXPECT_FALSE(sender.CheckStatsBeforeSend());
    EXPECT_EQ(driver.statsOpened, 1);
    const AnsiString question = shown("I need remailer stats and keys. That's MLIST.TXT, RLIST.TXT and   \n"
                                      "PUBRING.MIX. It's no go without them. You need an update before   \n"
                                      "I can send your message.\n\nShall I do an update now?");
    EXPECT_EQ(boxTexts(), (QList<AnsiString> { question, question }));
    EXPECT_EQ(host.statuses.last(), "");
}

// The box after a failed update says what is missing and what brings it; following its advice
// (turning the updates off) lets a send with the remailer files at hand go, allpingers.txt or
// not; a send without them is still held, and the box doesn't offer that way out.
TEST_F(ComposeSendTest, AFailedUpdateSaysWhatIsMissingAndItsAdviceLetsTheSendGo)
{
    const AnsiString turnOff = "turn off 'Update remailer stats'";
    const AnsiString indexMissing = "allpingers.txt is missing: it says where the statistics   \n"
                                    "come from, and an update fetches it first";
    setGroup("mix", { { "updateonsend", "1" }, { "updatefreq", "0" }, { "pngupdate", "1" } });
    QFile::remove(ToPath(MixAllPingersFile()));
    {
        SCOPED_TRACE("no allpingers.txt, the remailer files here: the update fails");
        MessageBoxSeam::clear();
        ModalDriver driver;
        TComposeSender sender(&host);
        EXPECT_FALSE(sender.CheckStatsBeforeSend());
        EXPECT_EQ(driver.statsOpened, 1);
        ASSERT_EQ(boxTexts().size(), 1);
        EXPECT_TRUE(boxTexts()[0].contains(indexMissing)) << boxTexts()[0].constData();
        EXPECT_TRUE(boxTexts()[0].contains("Your mlist.txt, rlist.txt and pubring.mix are here"));
        EXPECT_TRUE(boxTexts()[0].contains(turnOff));
        EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);
    }
    {
        SCOPED_TRACE("as the box says: the updates off, allpingers.txt's too");
        setGroup("mix", { { "updateonsend", "0" }, { "pngupdate", "0" } });
        MessageBoxSeam::clear();
        ModalDriver driver;
        TComposeSender sender(&host);
        EXPECT_TRUE(sender.CheckStatsBeforeSend());
        EXPECT_EQ(driver.statsOpened, 0);
        EXPECT_TRUE(boxTexts().isEmpty()) << boxTexts().join("|").constData();
        EXPECT_FALSE(QFile::exists(ToPath(MixAllPingersFile())));
    }
    {
        SCOPED_TRACE("no mlist.txt nor pubring.mix: only an update brings them");
        setGroup("mix", { { "updateonsend", "1" } });
        QFile::remove(ToPath(MixMlistFile()));
        QFile::remove(ToPath(MixPubringFile()));
        MessageBoxSeam::clear();
        ModalDriver driver;
        TComposeSender sender(&host);
        EXPECT_FALSE(sender.CheckStatsBeforeSend());
        ASSERT_EQ(boxTexts().size(), 1);
        EXPECT_TRUE(boxTexts()[0].contains(indexMissing));
        EXPECT_TRUE(boxTexts()[0].contains(
            "mlist.txt and pubring.mix are missing: only an update brings them."))
            << boxTexts()[0].constData();
        EXPECT_FALSE(boxTexts()[0].contains(turnOff));
        // With the updates off the send is held all the same, by the question that offers one.
        setGroup("mix", { { "updateonsend", "0" } });
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrCancel);
        EXPECT_FALSE(sender.CheckStatsBeforeSend());
        ASSERT_EQ(boxTexts().size(), 1);
        EXPECT_TRUE(boxTexts()[0].startsWith("I need remailer stats and keys."));
    }
    {
        SCOPED_TRACE("everything here, the download fails: the box names nothing missing");
        put("allpingers.txt", "[none]\n");
        put("pubring.mix", QByteArray::fromStdString(PubringText(Network())));
        put("mlist.txt", QByteArray::fromStdString(MlistText(Network())));
        setGroup("mix", { { "updateonsend", "1" } });
        MessageBoxSeam::clear();
        ModalDriver driver;
        TComposeSender sender(&host);
        EXPECT_FALSE(sender.CheckStatsBeforeSend());
        ASSERT_EQ(boxTexts().size(), 1);
        EXPECT_FALSE(boxTexts()[0].contains("missing")) << boxTexts()[0].constData();
        EXPECT_TRUE(boxTexts()[0].contains(turnOff));
    }
}

// With an update before each send: a failed download stops only a send that needs the statistics,
// and says why; a message without a Chain: field needs none; an empty Chain: (a random chain)
// needs them as a named one does.
TEST_F(ComposeSendTest, StatisticsAreNeededForChainsOnlyAndAFailedUpdateIsSaid)
{
    ASSERT_TRUE(startSmtp());
    smtpProfile("Local");
    setGroup("mix", { { "updateonsend", "1" }, { "updatefreq", "0" } });
    const StringList plain { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Host: Local", "Subject: plain", "", "Plain words." };
    {
        SCOPED_TRACE("chain: the update fails, the send stops and says so");
        StringList chained = plain;
        chained.Insert(2, "Chain: r1,r2");
        host.setText(chained);
        ModalDriver driver;
        TComposeSender sender(&host);
        EXPECT_FALSE(sender.SendCurrentMessage());
        EXPECT_EQ(driver.statsOpened, 1);
        ASSERT_EQ(boxTexts().size(), 1);
        EXPECT_TRUE(boxTexts()[0].startsWith("I couldn't update the remailer statistics"));
        EXPECT_TRUE(boxTexts()[0].contains("so I've sent   \nnothing."));
        EXPECT_EQ(host.text(), chained);
        EXPECT_EQ(queuedCount(), 0);
        EXPECT_EQ(receivedCount(), 0);
    }
    {
        SCOPED_TRACE("no chain: no statistics, the message goes");
        MessageBoxSeam::clear();
        host.setText(plain);
        MessageBoxSeam::queueAnswer(mrOk); // not anonymous: go on anyway
        ModalDriver driver;
        TComposeSender sender(&host);
        EXPECT_TRUE(sender.SendCurrentMessage()) << boxTexts().join("|").constData();
        EXPECT_EQ(driver.statsOpened, 0);
        EXPECT_EQ(receivedCount(), 1);
    }
    {
        SCOPED_TRACE("no chain, but a chained message waits in the mail queue");
        MessageBoxSeam::clear();
        ASSERT_TRUE(QueueMessageWithOriginal(VNDB, "k1",
            { "To: bob@example.org", "Chain:", "", "queued" }, { "To: bob@example.org", "", "queued" }));
        host.setText(plain);
        MessageBoxSeam::queueAnswer(mrOk);
        ModalDriver driver;
        TComposeSender sender(&host);
        EXPECT_FALSE(sender.SendCurrentMessage());
        EXPECT_EQ(driver.statsOpened, 1);
        DeleteQueuedMessage(VNDB, "messages", "k1");
        DeleteQueuedMessage(VNDB, "original", "k1");
    }
    {
        SCOPED_TRACE("an empty Chain: needs the statistics files to be queued");
        MessageBoxSeam::clear();
        setGroup("mix", { { "updateonsend", "0" } });
        QFile::remove(ToPath(MixMlistFile()));
        StringList random = plain;
        random.Insert(2, "Chain:");
        host.setText(random);
        MessageBoxSeam::queueAnswer(mrOk);
        TComposeSender sender(&host);
        EXPECT_FALSE(sender.QueueMessage());
        EXPECT_EQ(boxTexts().last(),
            shown("Problem! The file 'mlist.txt' is missing from the application  \n"
                  "directory. You need to do a stats update before continuing. Be  \n"
                  "sure mlist.txt is checked for update!"));
        EXPECT_EQ(queuedCount(), 0);
    }
}

// A failed Whistle Blower send gives its message back to the editor, where it stays: no next
// message, no question about it.
TEST_F(ComposeSendTest, AMessageTakenBackAfterAFailedWhistleBlowerSendStaysInTheEditor)
{
    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "expertmode", false));
    host.expert = false;
    smtpPort = 1; // nothing listens there: every delivery fails
    smtpProfile("Dead");
    const StringList typed { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Chain: r1,r2", "Host: Dead", "Fcc: outbox", "Subject: whistle", "", "Words." };
    host.setText(typed);
    int takeBacks = 0;
    host.onTakeBack = [&](int msg) {
        ++takeBacks;
        // What the window does: the one message's own text back into the empty editor.
        const char *queue = msg == WM_TAKEBACKPROBLEM ? "problems" : "messages";
        StringList keys;
        ListQueue(VNDB, queue, keys);
        ASSERT_EQ(keys.Count(), 1);
        StringList original;
        ASSERT_TRUE(VNDB->ReadStrings(AnsiString("queues") + char(0xFF) + "original" + char(0xFF) + keys[0], original));
        ASSERT_TRUE(host.text().IsEmpty() || Trim(host.text().Text()).isEmpty());
        host.setText(original);
        DeleteQueuedMessage(VNDB, "original", keys[0]);
        DeleteQueuedMessage(VNDB, queue, keys[0]);
    };
    ModalDriver driver;
    TComposeSender sender(&host);
    EXPECT_TRUE(sender.SendCurrentMessage());
    EXPECT_EQ(takeBacks, 1);
    EXPECT_EQ(host.nextMessages, 0);
    // The user's text under the transcript of the failed attempt ("#" lines).
    StringList back = host.text();
    while (back.Count() > 0 && back[0].startsWith('#'))
        back.Delete(0);
    EXPECT_EQ(back, typed) << host.text().Text().constData();
    EXPECT_EQ(receivedCount(), 0);
    host.onTakeBack = nullptr;
}

// Send and Queue work on what the window held when they began: the buttons pressed or released
// and text typed while a preview is up change nothing, and the window takes neither meanwhile.
TEST_F(ComposeSendTest, TheWindowIsFrozenWhileTheMessageIsQueued)
{
    const StringList typed { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Chain: r1,r2", "Host: localhost", "Subject: signed", "", "Signed words." };
    host.setText(typed);
    host.sign = true;
    host.preview = true;
    ModalDriver driver;
    bool frozenDuringPreview = false;
    driver.onPreview = [&] {
        frozenDuringPreview = host.frozenNow && host.Editor->isReadOnly();
        // The user releases Sign (the test window has no disabled button to refuse it).
        host.sign = false;
    };
    {
        TComposeSender sender(&host);
        ASSERT_TRUE(sender.QueueMessage()) << boxTexts().join("|").constData();
    }
    host.preview = false;
    EXPECT_GE(driver.previewsShown, 1);
    EXPECT_TRUE(frozenDuringPreview);
    EXPECT_FALSE(host.frozenNow);
    EXPECT_FALSE(host.Editor->isReadOnly());
    EXPECT_EQ(host.freezes, host.thaws);
    // The recovery copy of the text left with the write that stored the message.
    EXPECT_EQ(host.recoveryCopy, QList<QByteArray> { "dropped" });
    // Signed as the stored original says.
    const StringList keys = queueKeys("messages");
    ASSERT_EQ(keys.Count(), 1);
    QByteArray status;
    gpg({ "--verify" }, bodyText(queued("messages", keys[0])), &status);
    EXPECT_TRUE(status.contains("[GNUPG:] VALIDSIG " + ComposeEnv::alice.fpr)) << status.constData();
    EXPECT_EQ(queued("original", keys[0])[0], "PgpBtn:  sign");
}

TEST_F(ComposeSendTest, CheckLeadingPeriodLooksAtTheBodyOnly)
{
    struct Case {
        StringList text;
        bool ok;
    } cases[] = {
        { { "To: a@b.example", "", "fine", " .indented" }, true },
        { { ".Header-ish: x", "To: a@b.example", "", "body" }, true },
        { { "To: a@b.example", "", "body", ".period" }, false },
        { { "To: a@b.example", "   ", ".right after a blank-looking separator" }, false },
        { { "To: a@b.example" }, true },
    };
    for (const Case &c : cases) {
        MessageBoxSeam::clear();
        host.setText(c.text);
        TComposeSender sender(&host);
        EXPECT_EQ(sender.CheckLeadingPeriod(), c.ok) << c.text.Text().constData();
        EXPECT_EQ(boxTexts().size(), c.ok ? 0 : 1);
        if (!c.ok) {
            EXPECT_TRUE(boxTexts()[0].startsWith(
                "PROBLEM! Your message has a line starting with a period!"));
        }
    }
}

TEST_F(ComposeSendTest, EachFailingStepOfQueueKeepsTheEditorAndTheQueues)
{
    const StringList good { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Chain: r1,r2", "Host: localhost", "Subject: s", "", "Body." };
    auto with = [&](std::initializer_list<const char *> extra) {
        StringList l = good;
        int at = 5;
        for (const char *e : extra)
            l.Insert(at++, e);
        return l;
    };
    // Something already waiting in the queues stays as it was.
    ASSERT_TRUE(QueueMessageWithOriginal(VNDB, "old-key", good, good));
    struct Case {
        const char *name;
        StringList text;
        std::function<void()> arrange;
        AnsiString box; // start of the last box
    } cases[] = {
        { "validation", StringList { "From: Alice <alice@sender.example>", "To: bob@example.org", "Host: localhost", "Chain: r1", "", "" },
            [] {}, "Problem! Your message has no body text!" },
        { "rlist.txt missing", good, [] { QFile::remove(ToPath(MixRlistFile())); },
            "Problem! The file 'rlist.txt' is missing from the application  \ndirectory." },
        { "Mixmaster library", good, [] { UnloadMixLib(); },
            "Problem! The Mixmaster library isn't available to the program." },
        { "erasure engine", good, [] { SetEraserEntryPoints(EraserEntryPoints {}); },
            "Problem! The secure deletion engine isn't available to the program." },
        { "preview cancelled", good, [this] { host.preview = true; }, "" },
        { "signing cancelled", with({ "Pgp: sign" }), [] {
             PGPPassphraseSeam::SetSigning([](QWidget *, AnsiString &) { return AnsiString(); });
         }, "" },
        { "a Pgp request the step left behind", with({ "Pgp:", "Pgp: sign" }), [] {},
            "Problem! Your message still asks for PGP in a Pgp header that   \nwasn't carried out:\nsign" },
        { "nym without From", StringList { "Nym: anon@nym.example", "Host: localhost", "To: bob@example.org", "Chain: r1", "", "b" },
            [] {}, "Your message requires valid Host, From and To addresses." },
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::clear();
        host.preview = false;
        host.statuses.clear();
        put("rlist.txt", kRlist);
        if (!MixLibAvailable()) {
            ASSERT_TRUE(LoadMixLib());
        }
        SetEraserEntryPoints(LinkedEraserEntryPoints());
        SetUpSigningSeamAgain();
        const StringList beforeMessages = queueKeys("messages"), beforeOriginal = queueKeys("original");
        host.setText(c.text);
        c.arrange();
        ModalDriver driver;
        driver.previewOk = false;
        TComposeSender sender(&host);
        EXPECT_FALSE(sender.QueueMessage());
        EXPECT_EQ(queueKeys("messages"), beforeMessages);
        EXPECT_EQ(queued("messages", "old-key"), good);
        EXPECT_EQ(host.text(), c.text);
        EXPECT_EQ(host.cleared, 0);
        EXPECT_EQ(host.statuses.last(), "");
        if (!c.box.isEmpty()) {
            ASSERT_FALSE(boxTexts().isEmpty());
            EXPECT_TRUE(boxTexts().last().startsWith(c.box)) << boxTexts().last().constData();
        }
        EXPECT_EQ(queueKeys("original"), beforeOriginal);
    }
}

TEST_F(ComposeSendTest, AStoreThatRefusesTheMessageLeavesNothingHalfQueued)
{
    // The user's copy cannot be filed: a plain record stands where the queue's folder should be.
    const AnsiString originalQueue = AnsiString("queues") + char(0xFF) + "original";
    ASSERT_TRUE(VNDB->WriteStrings(originalQueue, StringList { "not a folder" }));
    const StringList typed { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Chain: r1,r2", "Host: localhost", "Subject: s", "", "Body." };
    host.setText(typed);
    TComposeSender sender(&host);
    EXPECT_FALSE(sender.QueueMessage());
    EXPECT_EQ(CountQueue(VNDB, "messages"), 0);
    StringList record;
    ASSERT_TRUE(VNDB->ReadStrings(originalQueue, record));
    EXPECT_EQ(record, StringList { "not a folder" });
    EXPECT_EQ(host.text(), typed);
    EXPECT_EQ(host.cleared, 0);
    EXPECT_EQ(host.taps, 0);
    EXPECT_TRUE(host.recoveryCopy.isEmpty());   // the copy stays
    EXPECT_EQ(host.statuses.last(), "");
    ASSERT_FALSE(boxTexts().isEmpty());
    EXPECT_EQ(boxTexts().last(),
        shown("Problem! I couldn't store your message in the mail queue.   \n"
              "It hasn't been queued. Your text stays in the editor."));
}

TEST_F(ComposeSendTest, ProblemQueueWarningAnswers)
{
    TComposeSender sender(&host);
    EXPECT_FALSE(sender.ProblemQueueWarning());
    EXPECT_TRUE(boxTexts().isEmpty());
    ASSERT_TRUE(WriteQueuedMessage(VNDB, "problems", "p1", StringList { "To: x@y.example", "", "b" }));
    // One message is one, not "1 messages".
    MessageBoxSeam::queueAnswer(mrNo);
    EXPECT_FALSE(sender.ProblemQueueWarning());
    ASSERT_EQ(boxTexts().size(), 1);
    EXPECT_EQ(boxTexts()[0], shown("You have 1 message in the problem queue. How about   \n"
                                   "taking a look before this send? "));
    MessageBoxSeam::clear();
    ASSERT_TRUE(WriteQueuedMessage(VNDB, "problems", "p2", StringList { "To: x@y.example", "", "b" }));
    const AnsiString question = shown("You have 2 messages in the problem queue. How about   \n"
                                      "taking a look before this send? ");
    struct Case {
        int answer;
        bool browserTookOne;
        bool stop;
        int opened;
    } cases[] = {
        { mrCancel, false, true, 0 },
        { mrNo, false, false, 0 },
        { mrYes, false, false, 1 },
        { mrYes, true, true, 1 },
    };
    for (const Case &c : cases) {
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(c.answer);
        host.problemQueueOpened = 0;
        host.problemQueueAnswer = c.browserTookOne;
        EXPECT_EQ(sender.ProblemQueueWarning(), c.stop) << c.answer;
        EXPECT_EQ(host.problemQueueOpened, c.opened);
        ASSERT_EQ(boxTexts().size(), 1);
        EXPECT_EQ(boxTexts()[0], question);
        EXPECT_EQ(MessageBoxSeam::last().buttons, mbYesNoCancel);
    }

    // Send, then Cancel at the warning: the message is queued and stays; no session runs.
    host.setText({ "From: Alice <alice@sender.example>", "To: bob@example.org", "Chain: r1,r2",
        "Host: localhost", "", "Body." });
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrCancel);
    EXPECT_FALSE(sender.SendCurrentMessage());
    EXPECT_EQ(CountQueue(VNDB, "messages"), 1);
    EXPECT_EQ(CountQueue(VNDB, "original"), 1);
    EXPECT_EQ(host.nextMessages, 0);
    EXPECT_EQ(host.text(), StringList());
    for (QWidget *w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<TSMTPDlg *>(w), nullptr);
}

TEST_F(ComposeSendTest, ASecondQueueWhileOneRunsIsRefused)
{
    host.setText({ "", "", "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Chain: r1,r2", "Host: localhost", "", "Body." });
    TComposeSender sender(&host);
    int secondResults = 0, secondCalls = 0;
    // Fires inside the first run's waits, as a second click would.
    QTimer again;
    again.setInterval(5);
    QObject::connect(&again, &QTimer::timeout, [&] {
        if (!sender.Busy())
            return;
        ++secondCalls;
        secondResults += sender.QueueMessage() ? 1 : 0;
        secondResults += sender.SendCurrentMessage() ? 1 : 0;
    });
    again.start();
    EXPECT_TRUE(sender.QueueMessage());
    again.stop();
    EXPECT_FALSE(sender.Busy());
    EXPECT_GT(secondCalls, 0);
    EXPECT_EQ(secondResults, 0);
    EXPECT_EQ(CountQueue(VNDB, "messages"), 1);
    EXPECT_EQ(CountQueue(VNDB, "original"), 1);
}

TEST_F(ComposeSendTest, CleanUpWrappingAndThePeriodEscape)
{
    // Blank lines go only before the "#" lines: the second blank line stays, and the message
    // then has no header (the editor keeps the clean-up).
    host.setText({ "", "# transcript", "", "From: Alice <alice@sender.example>",
        "To: bob@example.org", "Chain: r1,r2", "Host: localhost", "   ", "body" });
    {
        TComposeSender sender(&host);
        EXPECT_FALSE(sender.QueueMessage());
    }
    EXPECT_EQ(host.text(),
        (StringList { "", "From: Alice <alice@sender.example>", "To: bob@example.org",
            "Chain: r1,r2", "Host: localhost", "", "body" }));
    EXPECT_EQ(boxTexts().last(), shown("Your message doesn't have a 'Host:' header!   "));

    ASSERT_TRUE(WriteIniInt(SEC_SETTINGS, "wordwraponsend", 0));
    const AnsiString longLine = AnsiString(30, 'a') + " " + AnsiString(60, 'b');
    host.setText({ "", "# transcript", "*** report", "From: Alice <alice@sender.example>",
        "To: bob@example.org", "Chain: r1,r2", "Host: localhost", "   ",
        ".body starts with a period", longLine, "  ", "~~", "cut below the tildes" });
    host.preview = true;
    ModalDriver driver;
    TComposeSender sender(&host);
    MessageBoxSeam::clear();
    ASSERT_TRUE(sender.QueueMessage()) << boxTexts().join("|").constData();
    ASSERT_GE(driver.previewTitles.size(), 1);
    EXPECT_EQ(driver.previewTitles[0], " Preview -- message body wrapped at 0 columns");
    EXPECT_EQ(onlyQueued("messages"),
        (StringList { "From: Alice <alice@sender.example>", "To: bob@example.org", "Chain: r1,r2",
            "Host: localhost", "", " .body starts with a period", longLine, "" }))
        << onlyQueued("messages").Text().constData();
    // The user's own text keeps the period and the tildes.
    EXPECT_EQ(onlyQueued("original"),
        (StringList { "From: Alice <alice@sender.example>", "To: bob@example.org", "Chain: r1,r2",
            "Host: localhost", "", ".body starts with a period", longLine, "", "~~",
            "cut below the tildes" }));
}

TEST_F(ComposeSendTest, PreviewSendSettingAndItsTexts)
{
    TComposeSender sender(&host);
    host.expert = false;
    sender.SetPreviewSend(true);
    EXPECT_TRUE(ReadIniBool(SEC_SETTINGS, "previewsend", false));
    EXPECT_EQ(host.statuses.last(), " Preview send mode turned ON");
    ASSERT_EQ(boxTexts().size(), 1);
    EXPECT_TRUE(boxTexts()[0].startsWith("Send preview is turned ON."));
    sender.SetPreviewSend(false);
    EXPECT_FALSE(ReadIniBool(SEC_SETTINGS, "previewsend", true));
    EXPECT_EQ(host.statuses.last(), " Preview send mode turned OFF");
    EXPECT_EQ(boxTexts().last(), shown("Send preview is turned off.  "));
    host.expert = true;
    MessageBoxSeam::clear();
    sender.SetPreviewSend(true);
    EXPECT_TRUE(boxTexts().isEmpty());
}

// ---- Plain messages through a TLS profile and through Tor ------------------------------------------

TEST_F(ComposeSendTest, PlainMessageThroughStartTlsAndAuth)
{
    const nettest::Certs &c = nettest::certs();
    ASSERT_TRUE(c.ok) << c.error.toStdString();
    ASSERT_TRUE(startSmtp({ "--cert", c.serverPem, "--key", c.serverKey, "--require-starttls",
        "--auth", "user1:s3cret-pw" }));
    AnsiString stored;
    ASSERT_TRUE(ProtectPassword("s3cret-pw", stored));
    smtpProfile("Work", { { "tls", "TLS" }, { "auth", "1" }, { "userid", "user1" }, { "password", stored } });
    TrustTestCa trust(c.caPem);
    ModalDriver driver;
    const StringList typed { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Host: Work", "Subject: plain", "", "Plain words." };
    host.setText(typed);
    TComposeSender sender(&host);
    MessageBoxSeam::queueAnswer(mrOk);
    EXPECT_TRUE(sender.SendCurrentMessage()) << boxTexts().join("|").constData();
    // The one question: no Chain: header, go on anyway.
    ASSERT_EQ(boxTexts().size(), 1);
    EXPECT_TRUE(boxTexts()[0].startsWith("Your message doesn't have a 'Chain' header."));
    ASSERT_EQ(receivedCount(), 1);
    EXPECT_TRUE(envelope(1).value("tls").toBool());
    EXPECT_EQ(envelope(1).value("auth").toString(), "user1");
    EXPECT_TRUE(received(1).contains("Subject: plain\r\n\r\nPlain words.\r\n")) << received(1).constData();
    EXPECT_FALSE(received(1).contains("Host:"));
    EXPECT_EQ(host.nextMessages, 1);
    EXPECT_EQ(CountQueue(VNDB, "messages"), 0);
}

TEST_F(ComposeSendTest, SendQueuedMailBringsTheQueueButtonsUpToDate)
{
    ASSERT_TRUE(startSmtp());
    smtpProfile("Plain");
    ModalDriver driver;
    host.setText({ "From: Alice <alice@sender.example>", "To: bob@example.org", "Host: Plain",
        "Subject: later", "", "Sent later." });
    TComposeSender sender(&host);
    MessageBoxSeam::queueAnswer(mrOk); // no Chain: header, go on anyway
    ASSERT_TRUE(sender.QueueMessage()) << boxTexts().join("|").constData();
    ASSERT_EQ(CountQueue(VNDB, "messages"), 1);
    const int taps = host.taps;
    sender.SendQueuedMail();
    ASSERT_EQ(receivedCount(), 1);
    EXPECT_EQ(CountQueue(VNDB, "messages"), 0);
    // The session emptied the mail queue: the window's Mail and Problems buttons are set
    // afresh, not left as they were before it (Mail on, opening an empty queue).
    EXPECT_GT(host.taps, taps);
}

TEST_F(ComposeSendTest, PlainMessageThroughATorProxyLeavesTheNameToTheProxy)
{
    ASSERT_TRUE(startSmtp());
    const QString socksLog = m_out.path() + "/socks.log";
    Peer socks;
    ASSERT_TRUE(nettest::startScript(
        socks, "socksd.py", { "--log", socksLog, "--map", "smtp.hidden.onion=127.0.0.1" }));
    const int socksPort = socks.port();
    StringList proxy;
    proxy.SetValue("host", "127.0.0.1");
    proxy.SetValue("smtpport", IntToStr(socksPort));
    proxy.SetValue("socks", "5");
    proxy.SetValue("tor", "1");
    proxy.SetValue("smtpproxy", "1");
    ASSERT_TRUE(SetProxyConfig(VNDB, "tor", proxy));
    StringList profile;
    profile.SetValue("host", "smtp.hidden.onion");
    profile.SetValue("port", IntToStr(smtpPort));
    ASSERT_TRUE(SetSmtpHostConfig(VNDB, "Hidden", profile));
    ModalDriver driver;
    host.setText({ "From: Alice <alice@sender.example>", "To: bob@example.org", "Host: Hidden",
        "Proxy: tor", "Subject: via tor", "", "Through the proxy." });
    TComposeSender sender(&host);
    MessageBoxSeam::queueAnswer(mrOk); // no Chain: header, go on anyway
    EXPECT_TRUE(sender.SendCurrentMessage()) << boxTexts().join("|").constData();
    ASSERT_EQ(receivedCount(), 1);
    EXPECT_EQ(readFile(socksLog), "5 name smtp.hidden.onion " + QByteArray::number(smtpPort) + " \n");
    EXPECT_FALSE(received(1).contains("Proxy:"));
    EXPECT_EQ(envelope(1).value("ehlo").toString(), DEFAULT_TOR_SIGNON);
}

// ---- Text arrives as typed ---------------------------------------------------------------------

namespace {

// What a recipient's mail reader makes of a message: python's email package with its default
// policy, as a peer. Subject, From, To and the plain-text body decoded, and the longest line.
QJsonObject parseAsPeer(const QByteArray &data)
{
    static const char *script = R"(
import sys, json, email, email.policy
data = sys.stdin.buffer.read()
m = email.message_from_bytes(data, policy=email.policy.default)
body = m.get_body(('plain',))
defects = [str(d) for d in m.defects]
for name in ('Subject', 'From', 'To'):
    if m[name] is not None:
        defects += [str(d) for d in m[name].defects]
print(json.dumps({'subject': str(m['Subject']), 'from': str(m['From']), 'to': str(m['To']),
    'body': body.get_content().replace('\r\n', '\n') if body is not None else None, 'defects': defects,
    'longest': max(len(l.rstrip(b'\r')) for l in data.split(b'\n'))}))
)";
    return vnotest::pythonJson(script, data);
}

} // namespace

TEST_F(ComposeSendTest, TextArrivesAsTypedDirectAndThroughRemailers)
{
    ASSERT_TRUE(startSmtp());
    smtpProfile("Local");
    QStringList many;
    for (int i = 1; i <= 200; ++i)
        many << QString("recipient%1@example.org").arg(i);
    struct Case {
        const char *name;
        QString from, to, subject, body;
        bool ascii;
    } cases[] = {
        { "ascii", "Alice <alice@sender.example>", "bob@example.org", "Plain words",
            "Plain words.\n\nSecond paragraph.", true },
        { "latin1", QString::fromUtf8("Jürgen Groß <alice@sender.example>"),
            QString::fromUtf8("\"Müller, Hans\" <bob@example.org>"),
            QString::fromUtf8("Grüße aus Köln, ÄÖÜ"), QString::fromUtf8("Grüße aus Köln.\n\nÄÖÜ äöü ß ½ é"),
            false },
        { "cp1252", QString::fromUtf8("Zoë “Z” <alice@sender.example>"), "bob@example.org",
            QString::fromUtf8("Price “20 €” – final"),
            QString::fromUtf8("It costs 20 € – “quoted” – ‘single’ …\nœ Š ™"), false },
        { "200 recipients", "Alice <alice@sender.example>", many.join(", "),
            QString::fromUtf8("Für alle"), "One for everybody.", false },
    };
    enum Route { Direct, Pasted, HeaderFields };
    for (const Route route : { Direct, Pasted, HeaderFields }) {
        ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "pasteheaders", route != HeaderFields));
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " route " + std::to_string(int(route)));
            MessageBoxSeam::clear();
            // No Chain: header: go on anyway.
            const bool asked = route == Direct;
            if (asked)
                MessageBoxSeam::queueAnswer(mrOk);
            const QString chain = route == Direct ? QString() : QString("Chain: r1,r2,r3\n");
            host.Editor->setPlainText("From: " + c.from + "\nTo: " + c.to + "\nSubject: " + c.subject
                + "\n" + chain + "Host: Local\n\n" + c.body);
            const int before = receivedCount();
            ModalDriver driver;
            TComposeSender sender(&host);
            if (route != Direct && c.to.size() > 998) {
                // The exit writes every recipient on its one To: line, longer than a line may be:
                // refused at Queue, before the question about the exits' five recipients.
                EXPECT_FALSE(sender.SendCurrentMessage());
                ASSERT_EQ(boxTexts().size(), 1);
                EXPECT_TRUE(boxTexts()[0].startsWith("Problem! Your To: header is too long to go through the remailers"))
                    << boxTexts()[0].constData();
                EXPECT_EQ(receivedCount(), before);
                continue;
            }
            ASSERT_TRUE(sender.SendCurrentMessage()) << boxTexts().join("|").constData();
            for (const AnsiString &t : boxTexts())
                EXPECT_TRUE(t.startsWith("Your message doesn't have a 'Chain' header.")
                            || t.startsWith("Your message goes through remailers to 200 recipients"))
                    << t.constData();
            EXPECT_EQ(boxTexts().size(), asked ? 1 : 0);
            ASSERT_GT(receivedCount(), before);
            QByteArray got;
            if (route == Direct) {
                ASSERT_EQ(receivedCount(), before + 1);
                got = received(before + 1);
            } else {
                QList<QByteArray> packets;
                for (int i = before + 1; i <= receivedCount(); ++i)
                    packets << received(i);
                const Received r = receiveAll(packets);
                ASSERT_TRUE(r.ok);
                got = QByteArray::fromStdString(AsTheExitWritesIt(r.message));
                if (c.ascii) {
                    // Byte for byte what this program always sent.
                    const QByteArray user = QByteArray::fromStdString(r.message.userData);
                    if (route == Pasted)
                        EXPECT_EQ(user, "##\nTo: bob@example.org\nSubject: Plain words\n\n" + c.body.toLatin1() + "\n");
                    else
                        EXPECT_EQ(user, c.body.toLatin1() + "\n");
                }
            }
            const QJsonObject peer = parseAsPeer(got);
            EXPECT_EQ(peer.value("subject").toString(), c.subject) << got.left(3000).constData();
            if (route == Direct) {
                EXPECT_EQ(peer.value("from").toString(), c.from);
            }
            EXPECT_EQ(peer.value("to").toString(), c.to);
            EXPECT_EQ(peer.value("body").toString(), c.body + "\n");
            EXPECT_TRUE(peer.value("defects").toArray().isEmpty()) << got.left(3000).constData();
            EXPECT_LE(peer.value("longest").toInt(), 998);
            if (c.ascii) {
                EXPECT_FALSE(got.contains("MIME-Version")) << got.constData();
                EXPECT_FALSE(got.contains("Content-"));
                if (route == Direct) {
                    EXPECT_TRUE(got.contains("From: Alice <alice@sender.example>\r\nTo: bob@example.org\r\n"
                                             "Subject: Plain words\r\n\r\nPlain words.\r\n\r\nSecond paragraph.\r\n"))
                        << got.constData();
                }
            } else {
                // A charset is declared for an 8-bit body; encoded words need none.
                const bool eightBitBody = c.body.toLatin1() != c.body.toUtf8();
                EXPECT_EQ(got.contains("MIME-Version: 1.0"), eightBitBody) << got.left(3000).constData();
            }
        }
    }
}

// The question shows the characters cp1252 cannot hold themselves (a count past eight) and the
// start of every line that holds them (a count past ten); Enter answers No.
TEST(LossyTextQuestion, ShowsTheCharactersAndTheLinesAndDefaultsToNo)
{
    struct Case {
        const char *text;
        const char *named;
    };
    const Case cases[] = {
        {"To: a@b\n\nΩ", "   Ω\n\non this line:\n\n   3: Ω"},
        {"Ω\nplain\nΩ Ж\tend\nΩ", "   Ω, Ж\n\non these lines:\n\n   1: Ω\n   3: Ω Ж end\n   4: Ω"},
        {"αβγδεζηθι\n2ι\n3ι\n4ι\n5ι\n6ι\n7ι\n8ι\n9ι\n10ι\n11ι\n12ι",
         "   α, β, γ, δ, ε, ζ, η, θ and 1 more\n\non these lines:\n\n   1: αβγδεζηθι\n   2: 2ι\n"
         "   3: 3ι\n   4: 4ι\n   5: 5ι\n   6: 6ι\n   7: 7ι\n   8: 8ι\n   9: 9ι\n   10: 10ι\n"
         "   and 2 more lines\n\nReplace"},
        // A long line shows its first 40 characters; an emoji is never cut in half.
        {"Subject: a line far longer than the box should show, with Ω at its end",
         "   Ω\n\non this line:\n\n   1: Subject: a line far longer than the box…\n\n"},
        {"123456789012345678901234567890123456789😀 and more",
         "   😀\n\non this line:\n\n   1: 123456789012345678901234567890123456789…\n\n"},
    };
    for (const Case &c : cases) {
        MessageBoxSeam::clear();
        EXPECT_FALSE(ConfirmLostChars(nullptr, QString::fromUtf8(c.text))) << c.text;
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        EXPECT_EQ(MessageBoxSeam::last().defaultResult, mrNo);
        EXPECT_TRUE(MessageBoxSeam::last().wideText.contains("can't hold:\n\n" + QString::fromUtf8(c.named)))
            << MessageBoxSeam::last().wideText.toStdString();
    }
    MessageBoxSeam::clear();
    EXPECT_TRUE(ConfirmLostChars(nullptr, QString::fromUtf8("Grüße € – “quoted”")));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(ComposeSendTest, LossyTextIsQueuedOnlyWhenTheUserAgrees)
{
    const QString typed = QString::fromUtf8(
        "From: Alice <alice@sender.example>\nTo: bob@example.org\nSubject: Ωmega\nHost: Local\n\n"
        "Greek Ω, a tick ✓,\nCyrillic Ж and € that fits, 😀 too.");
    smtpProfile("Local");
    // No: nothing changes, nothing is queued; the question names the characters and lines.
    host.Editor->setPlainText(typed);
    MessageBoxSeam::queueAnswer(mrNo);
    TComposeSender sender(&host);
    EXPECT_FALSE(sender.QueueMessage());
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    const MessageBoxRecord box = MessageBoxSeam::shown()[0];
    EXPECT_EQ(box.buttons, mbYesNo);
    EXPECT_EQ(box.wideText,
        QString::fromUtf8("Your message holds characters that the program's character set (Windows-1252) \n"
                          "can't hold:\n\n   Ω, ✓, Ж, 😀\n\non these lines:\n\n   3: Subject: Ωmega\n"
                          "   6: Greek Ω, a tick ✓,\n   7: Cyrillic Ж and € that fits, 😀 too.\n\n"
                          "Replace each of them with a question mark and go on?\n"
                          "No takes you back to the editor, with your text as it is.     "));
    EXPECT_EQ(host.Editor->toPlainText(), typed);
    EXPECT_EQ(queuedCount(), 0);
    EXPECT_EQ(host.cleared, 0);

    // Yes: queued with question marks in their place.
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrYes);
    MessageBoxSeam::queueAnswer(mrOk); // no Chain: header, go on anyway
    EXPECT_TRUE(sender.QueueMessage()) << boxTexts().join("|").constData();
    EXPECT_EQ(CountQueue(VNDB, "messages"), 1);
    const StringList q = onlyQueued("messages");
    EXPECT_GE(q.IndexOf("Subject: ?mega"), 0) << q.Text().constData();
    EXPECT_GE(q.IndexOf("Greek ?, a tick ?,"), 0);
    EXPECT_GE(q.IndexOf("Cyrillic ? and \x80 that fits, ? too."), 0);

    // Text that cp1252 holds whole asks nothing.
    MessageBoxSeam::clear();
    host.Editor->setPlainText(QString::fromUtf8("From: alice@sender.example\nTo: bob@example.org\nSubject: € “ok”\nHost: Local\n\nÄ"));
    MessageBoxSeam::queueAnswer(mrOk); // no Chain: header, go on anyway
    EXPECT_TRUE(sender.QueueMessage());
    for (const AnsiString &t : boxTexts())
        EXPECT_FALSE(t.contains("character set")) << t.constData();
}

// Mail can't carry a zero byte: Queue and Send name the lines that hold one and ask; No keeps
// the editor and queues nothing, Yes puts a blank in its place in the editor and in what is
// queued and sent, and the text after it arrives whole. NUL at the start, in the middle and at
// the end of a line, of the body and of a header field.
TEST_F(ComposeSendTest, AZeroByteIsAskedAboutAtQueueAndSendAndNothingAfterItIsLost)
{
    ASSERT_TRUE(startSmtp());
    smtpProfile("Local");
    const QChar nul(0);
    struct Case {
        const char *name;
        QString subject, body, subjectSent, bodySent;
        int line; // the first line that holds one
    };
    const Case cases[] = {
        { "start", "plain", QString(nul) + "before\nafter", "plain", " before\nafter", 6 },
        { "middle", "plain", QString("before") + nul + "after\nx" + nul + nul + nul + "y",
            "plain", "before after\nx   y", 6 },
        // The blank at the end of the line goes as any trailing blank does when the body is wrapped.
        { "end", "plain", QString("before") + nul + "\nafter", "plain", "before\nafter", 6 },
        { "header", QString("sub") + nul + "ject", "body", "sub ject", "body", 3 },
    };
    for (const Case &c : cases) {
        for (const bool send : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (send ? " send" : " queue"));
            const QString typed = "From: Alice <alice@sender.example>\nTo: bob@example.org\nSubject: "
                + c.subject + "\nHost: Local\n\n" + c.body;
            host.Editor->setPlainText(typed);
            ASSERT_EQ(host.Editor->toPlainText(), typed);
            const int before = receivedCount();
            const int cleared = host.cleared;
            TComposeSender sender(&host);
            // No: the editor as it was, nothing queued or sent.
            MessageBoxSeam::clear();
            MessageBoxSeam::queueAnswer(mrNo);
            EXPECT_FALSE(send ? sender.SendCurrentMessage() : sender.QueueMessage());
            ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
            const MessageBoxRecord box = MessageBoxSeam::shown()[0];
            EXPECT_EQ(box.buttons, mbYesNo);
            EXPECT_EQ(box.defaultResult, mrNo);
            EXPECT_TRUE(box.wideText.startsWith("Your message holds ")) << box.wideText.toStdString();
            EXPECT_TRUE(box.wideText.contains(QString("which mail can't carry")));
            EXPECT_TRUE(box.wideText.contains(QString("   %1: ").arg(c.line)))
                << box.wideText.toStdString();
            EXPECT_TRUE(box.wideText.contains(QChar(0x2400)));
            EXPECT_FALSE(box.wideText.contains(nul));
            EXPECT_TRUE(box.wideText.contains("Replace each of them with a blank and go on?"));
            EXPECT_EQ(host.Editor->toPlainText(), typed);
            EXPECT_EQ(queuedCount(), 0);
            EXPECT_EQ(receivedCount(), before);
            EXPECT_EQ(host.cleared, cleared);

            // Yes: blanks in their place, everything after them kept.
            MessageBoxSeam::clear();
            MessageBoxSeam::queueAnswer(mrYes);
            MessageBoxSeam::queueAnswer(mrOk); // no Chain: header, go on anyway
            ModalDriver driver;
            ASSERT_TRUE(send ? sender.SendCurrentMessage() : sender.QueueMessage())
                << boxTexts().join("|").constData();
            const QByteArray subject = c.subjectSent.toLatin1(), body = c.bodySent.toLatin1();
            if (!send) {
                const StringList q = onlyQueued("messages");
                EXPECT_FALSE(q.Text().contains('\0'));
                EXPECT_GE(q.IndexOf("Subject: " + subject), 0) << q.Text().constData();
                EXPECT_EQ(bodyText(q), body + "\n");
                // The user's own copy, as the editor now shows it.
                const StringList o = onlyQueued("original");
                EXPECT_EQ(bodyText(o), QString(c.body).replace(nul, QLatin1Char(' ')).toLatin1() + "\n");
                for (const char *queue : { "messages", "original" })
                    for (const AnsiString &k : queueKeys(queue))
                        ASSERT_TRUE(VNDB->Delete(AnsiString("queues") + char(0xFF) + queue + char(0xFF) + k));
            } else {
                ASSERT_EQ(receivedCount(), before + 1);
                const QByteArray got = received(before + 1);
                EXPECT_FALSE(got.contains('\0'));
                EXPECT_TRUE(got.contains("Subject: " + subject + "\r\n")) << got.constData();
                QByteArray wire = body;
                wire.replace("\n", "\r\n");
                EXPECT_TRUE(got.endsWith("\r\n\r\n" + wire + "\r\n")) << got.constData();
                EXPECT_EQ(CountQueue(VNDB, "messages"), 0);
            }
        }
    }
}

// An attachment that can't be read whole (the system makes it up as it is read, or it is larger
// than a message can carry) is refused at Queue and at Send, naming it and why: nothing queued,
// nothing sent, the editor as it was.
TEST_F(ComposeSendTest, AnAttachmentThatCantBeReadWholeIsRefusedAtQueue)
{
    ASSERT_TRUE(startSmtp());
    smtpProfile("Local");
    const QString sparse = m_out.filePath("sparse.bin");
    {
        QFile f(sparse);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(1536) << 20));
    }
    // A symbolic link that leads round a loop: the file system holds it, "exists" denies it.
    const QString loop = m_out.filePath("loop.bin");
    ASSERT_TRUE(QFile::link(loop, loop));
    const struct {
        AnsiString path;
        const char *why;
    } cases[] = {
        { "/proc/self/pagemap", "its size can't be known" },
        { FromPath(sparse), "it holds 1536 MB, more than the 185 MB" },
        { FromPath(loop), "its name leads round a loop of symbolic links." },
    };
    for (const auto &[path, why] : cases) {
        for (const bool send : { false, true }) {
            SCOPED_TRACE(path.constData());
            MessageBoxSeam::clear();
            const StringList typed { "From: Alice <alice@sender.example>", "To: bob@example.org",
                "Subject: attached", "Host: Local", "Attachment: " + path, "", "See the file." };
            host.setText(typed);
            TComposeSender sender(&host);
            MessageBoxSeam::queueAnswer(mrOk); // no Chain: header, go on anyway
            EXPECT_FALSE(send ? sender.SendCurrentMessage() : sender.QueueMessage());
            ASSERT_EQ(MessageBoxSeam::shown().size(), 2) << boxTexts().join("|").constData();
            const AnsiString said = MessageBoxSeam::last().text;
            EXPECT_TRUE(said.startsWith("The file attachment \"" + path + "\" can't be attached: "))
                << said.constData();
            EXPECT_TRUE(said.contains(why)) << said.constData();
            EXPECT_TRUE(said.trimmed().endsWith("Your message hasn't been queued."));
            EXPECT_EQ(host.EditorLines(), typed);
            EXPECT_EQ(queuedCount(), 0);
            EXPECT_EQ(receivedCount(), 0);
        }
    }
}

// The exits deliver to at most 5 recipients and may drop a message to more whole: such a
// remailer message is said at Queue and at Send, Cancel (Enter) keeps it in the editor; a plain
// message or 5 recipients go unasked.
TEST_F(ComposeSendTest, ARemailerMessageToMoreThanFiveRecipientsIsSaidFirst)
{
    smtpProfile("Local");
    // (Blind copies can't go through the remailers at all: the recipients stand on two Cc: lines.)
    const StringList five { "From: Alice <alice@sender.example>",
        "To: a@example.org, b@example.org,", " c@example.org", "Cc: d@example.org",
        "Cc: e@example.org", "Subject: many", "Chain: r1,r2", "Host: Local", "", "Words." };
    StringList six = five;
    six.Put(4, "Cc: e@example.org, f@example.org");
    StringList plainSix = six;
    plainSix.Delete(6);
    const auto warned = [] {
        for (const MessageBoxRecord &b : MessageBoxSeam::shown())
            if (b.text.contains("deliver to at most 5 recipients"))
                return true;
        return false;
    };
    struct Case {
        const char *name;
        StringList lines;
        bool send;
        QList<int> answers;
        bool asked;
        bool queued;
    };
    const Case cases[] = {
        { "five, queued", five, false, {}, false, true },
        { "six, Enter", six, false, {}, true, false },
        { "six, OK", six, false, { mrOk }, true, true },
        { "six, Send and Enter", six, true, {}, true, false },
        { "six without a chain", plainSix, false, { mrOk }, false, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::clear();
        for (const char *queue : { "messages", "original" }) {
            StringList keys;
            ListQueue(VNDB, queue, keys);
            for (const AnsiString &key : keys)
                DeleteQueuedMessage(VNDB, queue, key);
        }
        host.setText(c.lines);
        for (const int a : c.answers)
            MessageBoxSeam::queueAnswer(a);
        TComposeSender sender(&host);
        const bool ok = c.send ? sender.SendCurrentMessage() : sender.QueueMessage();
        EXPECT_EQ(ok, c.queued) << boxTexts().join("|").constData();
        EXPECT_EQ(warned(), c.asked) << boxTexts().join("|").constData();
        if (c.asked) {
            const MessageBoxRecord b = MessageBoxSeam::shown().first();
            // The exit may drop the whole message, not only the recipients past five.
            EXPECT_EQ(b.text,
                shown("Your message goes through remailers to 6 recipients (To:, Cc: and Bcc: together). "
                      "Remailer exits deliver to at most 5 recipients by default; given more, "
                      "an exit may drop the whole message without a word, so that none of "
                      "them gets it.\n\nGo on anyway?"));
            expectWholeSentencesPerLine(b.text);
            EXPECT_EQ(b.buttons, mbOKCancel);
            EXPECT_EQ(b.defaultResult, mrCancel);
        }
        EXPECT_EQ(CountQueue(VNDB, "messages"), c.queued ? 1 : 0);
        if (!c.queued) {
            EXPECT_EQ(host.text(), c.lines);
        }
    }
}

// When no remailer key can be used any more, Queue says so in one box, naming the cause (the
// keys expired, or pubring.mix holds none for the remailers of the statistics) and the way to
// new keys, whatever the chain: random positions and named remailers alike.
TEST_F(ComposeSendTest, ExpiredOrMissingRemailerKeysAreSaidInOneBoxAtQueue)
{
    smtpProfile("Local");
    std::vector<SimRemailer> expired = Network();
    const long today = mixlib::DayNumber(mixlib::Now());
    for (SimRemailer &r : expired) {
        r.created = today - 400;
        r.expires = today - 2;
    }
    std::vector<SimRemailer> others = Network();
    for (SimRemailer &r : others)
        r.name = "other" + r.name;
    const AnsiString expiredText = shown(RemailerKeysGoneText(true));
    const AnsiString missingText = shown(RemailerKeysGoneText(false));
    EXPECT_TRUE(expiredText.contains("have expired"));
    EXPECT_TRUE(missingText.contains("are missing"));
    for (const AnsiString &t : { expiredText, missingText })
        EXPECT_TRUE(t.contains("click Update in the Stats manager (Tools menu)")) << t.constData();
    struct Case {
        const char *name;
        QByteArray pubring;
        const char *chain;
        AnsiString box; // "" when the message is queued
    };
    const Case cases[] = {
        { "expired, random chain", QByteArray::fromStdString(PubringText(expired)), "*,*,*", expiredText },
        { "expired, random exit", QByteArray::fromStdString(PubringText(expired)), "r1,*", expiredText },
        { "expired, named chain", QByteArray::fromStdString(PubringText(expired)), "r1,r2", expiredText },
        { "empty key file", QByteArray(), "*,*", missingText },
        { "keys of other remailers only", QByteArray::fromStdString(PubringText(others)), "*,*,*",
            missingText },
        { "keys of other remailers only, named", QByteArray::fromStdString(PubringText(others)), "r1,r2",
            missingText },
        { "usable keys", QByteArray::fromStdString(PubringText(Network())), "*,*,*", "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::clear();
        for (const char *queue : { "messages", "original" })
            for (const AnsiString &key : queueKeys(queue))
                DeleteQueuedMessage(VNDB, queue, key);
        put("pubring.mix", c.pubring);
        const StringList lines { "From: Alice <alice@sender.example>", "To: bob@example.org",
            "Subject: keys", "Chain: " + AnsiString(c.chain), "Host: Local", "", "Words." };
        host.setText(lines);
        TComposeSender sender(&host);
        const bool queued = sender.QueueMessage();
        if (c.box.isEmpty()) {
            EXPECT_TRUE(queued) << boxTexts().join("|").constData();
            for (const AnsiString &t : boxTexts())
                EXPECT_FALSE(t.contains("remailer keys")) << t.constData();
            continue;
        }
        EXPECT_FALSE(queued);
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1) << boxTexts().join("|").constData();
        EXPECT_EQ(MessageBoxSeam::shown().first().text, c.box);
        EXPECT_EQ(queuedCount(), 0);
        EXPECT_EQ(host.text(), lines);
    }
}

// Recipients spread over several To:, Cc: and Bcc: lines are counted and checked as the same
// recipients on one To: line are: the same warning past five, the same refusal of a bad address
// in any line, the same queued message otherwise; only blind copies, which can't go through the
// remailers, are refused once every address is valid.
TEST_F(ComposeSendTest, RecipientsOnSeveralLinesAreCountedAndCheckedAsOnOne)
{
    smtpProfile("Local");
    using Layout = QList<AnsiString> (*)(const QList<AnsiString> &);
    // The recipient lines of each layout.
    const auto oneLine = [](const QList<AnsiString> &r) {
        return QList<AnsiString> { "To: " + AnsiString(r.join(", ")) };
    };
    const auto toPerAddress = [](const QList<AnsiString> &r) {
        QList<AnsiString> l;
        for (const AnsiString &a : r)
            l << "To: " + a;
        return l;
    };
    const auto twoToLastAlone = [](const QList<AnsiString> &r) {
        // 5 and 1, 2 and 1, ...; one recipient stays one line.
        if (r.size() == 1)
            return QList<AnsiString> { "To: " + r[0] };
        return QList<AnsiString> { "To: " + AnsiString(r.mid(0, r.size() - 1).join(", ")),
            "To: " + r.last() };
    };
    const auto twoToHalves = [](const QList<AnsiString> &r) {
        // 3 and 3, the second folded over two lines.
        const int half = int(r.size() + 1) / 2;
        QList<AnsiString> l { "To: " + AnsiString(r.mid(0, half).join(", ")) };
        if (half < r.size()) {
            l << "To: " + r[half] + (half + 1 < r.size() ? "," : "");
            if (half + 1 < r.size())
                l << " " + AnsiString(r.mid(half + 1).join(", "));
        }
        return l;
    };
    const auto roundRobin = [](const QList<AnsiString> &r) {
        // To:, Cc:, Bcc:, To:, Cc:, Bcc: ...: each field on several lines from four recipients on.
        static const char *const names[] = { "To: ", "Cc: ", "Bcc: " };
        QList<AnsiString> l;
        for (int i = 0; i < r.size(); ++i)
            l << names[i % 3] + r[i];
        return l;
    };
    const std::pair<const char *, Layout> layouts[] = { { "one To: line per recipient", +toPerAddress },
        { "two To: lines, the last alone", +twoToLastAlone }, { "two To: lines, halves", +twoToHalves },
        { "To:, Cc: and Bcc: in turn", +roundRobin } };

    const auto message = [](const QList<AnsiString> &recipientLines) {
        StringList l { "From: Alice <alice@sender.example>" };
        for (const AnsiString &r : recipientLines)
            l.Add(r);
        for (const char *t : { "Subject: lines", "Chain: r1,r2", "Host: Local", "", "Words." })
            l.Add(t);
        return l;
    };
    struct Outcome {
        bool queued;
        QList<AnsiString> boxes;
    };
    const auto queueOnce = [&](const StringList &lines) {
        MessageBoxSeam::clear();
        for (const char *queue : { "messages", "original" })
            for (const AnsiString &key : queueKeys(queue))
                DeleteQueuedMessage(VNDB, queue, key);
        host.setText(lines);
        TComposeSender sender(&host);
        Outcome o;
        o.queued = sender.QueueMessage(); // a question is answered with its default, Cancel
        o.boxes = boxTexts();
        EXPECT_EQ(CountQueue(VNDB, "messages"), o.queued ? 1 : 0);
        return o;
    };

    const AnsiString bad[] = { "bob@nodot", "@example.org" };
    struct Set {
        QList<AnsiString> recipients;
        AnsiString refused; // the address named by the refusal, "" when none
    };
    QList<Set> sets;
    for (int n = 1; n <= 6; ++n) {
        QList<AnsiString> r;
        for (int i = 0; i < n; ++i)
            r << "r" + IntToStr(i + 1) + "@example.org";
        sets << Set { r, "" };
        // A bad address in the first, a middle and the last line.
        for (const int at : { 0, n / 2, n - 1 }) {
            QList<AnsiString> withBad = r;
            withBad[at] = bad[at % 2];
            sets << Set { withBad, withBad[at] };
        }
    }
    for (const Set &set : sets) {
        const AnsiString names = AnsiString(set.recipients.join(", "));
        SCOPED_TRACE(names.constData());
        const Outcome reference = queueOnce(message(oneLine(set.recipients)));
        // The one-line outcome is the one each of these is known to get.
        if (!set.refused.isEmpty()) {
            EXPECT_FALSE(reference.queued);
            ASSERT_EQ(reference.boxes.size(), 1);
            // An address without a dot is no valid address; an entry without a local part is
            // no e-mail address at all.
            EXPECT_TRUE(reference.boxes[0].contains(set.refused.startsWith('@')
                    ? "'" + set.refused + "' isn't an e-mail address."
                    : "Your recipient address '" + set.refused + "' isn't valid."))
                << reference.boxes[0].constData();
        } else if (set.recipients.size() > 5) {
            EXPECT_FALSE(reference.queued);
            ASSERT_EQ(reference.boxes.size(), 1);
            EXPECT_TRUE(reference.boxes[0].startsWith(
                "Your message goes through remailers to 6 recipients"));
        } else {
            EXPECT_TRUE(reference.queued) << reference.boxes.join("|").constData();
        }
        for (const auto &[layout, lines] : layouts) {
            SCOPED_TRACE(layout);
            const QList<AnsiString> recipientLines = lines(set.recipients);
            const StringList text = message(recipientLines);
            const Outcome o = queueOnce(text);
            const bool blind = std::any_of(recipientLines.begin(), recipientLines.end(),
                [](const AnsiString &l) { return l.startsWith("Bcc:"); });
            if (blind && set.refused.isEmpty()) {
                EXPECT_FALSE(o.queued) << text.Text().constData();
                ASSERT_EQ(o.boxes.size(), 1) << text.Text().constData();
                EXPECT_TRUE(o.boxes[0].startsWith(
                    "Problem! Your message goes through the remailers, and a blind copy can't:"))
                    << o.boxes[0].constData();
                expectWholeSentencesPerLine(o.boxes[0]);
                EXPECT_EQ(host.text(), text);
                continue;
            }
            EXPECT_EQ(o.queued, reference.queued) << text.Text().constData();
            EXPECT_EQ(o.boxes, reference.boxes) << text.Text().constData();
            if (!o.queued) {
                EXPECT_EQ(host.text(), text);
            }
        }
    }
}

// Blind copies through the remailers would reach nobody (the Bcc: field is taken out before the
// packets are made): Queue and Send refuse such a message, however its Bcc: lines stand, and keep it
// in the editor. A direct message takes its blind copies along, and so does a nym message, sealed
// for the nym server, which delivers the inner message.
TEST_F(ComposeSendTest, BlindCopiesThroughTheRemailersAreRefusedAtQueue)
{
    smtpProfile("Local");
    ASSERT_TRUE(SetNymServer(VNDB, "nym.example", "other"));
    const AnsiString refusal = shown(
        "Problem! Your message goes through the remailers, and a blind copy can't: "
        "I take the Bcc: header out before I make the remailer packets, so they "
        "carry only the recipients of To: and Cc:. Your Bcc: recipients would "
        "get nothing.\n\n"
        "Please send each of them the message on its own (the address on its "
        "To: line), or move them to To: or Cc:, where every recipient sees them.");
    const auto message = [](std::initializer_list<const char *> fields) {
        StringList l { "From: Alice <alice@sender.example>", "To: bob@example.org", "Subject: blind",
            "Host: Local" };
        for (const char *f : fields)
            l.Add(f);
        l.Add("");
        l.Add("Words.");
        return l;
    };
    struct Case {
        const char *name;
        StringList lines;
        bool send;
        QList<int> answers;
        bool refused; // with the one box above, nothing queued
    };
    const Case cases[] = {
        { "one Bcc line", message({ "Bcc: hidden@example.org", "Chain: r1,r2" }), false, {}, true },
        { "one Bcc line, random chain", message({ "Chain: *,*", "Bcc: hidden@example.org" }), false, {},
            true },
        { "two Bcc lines", message({ "Bcc: h1@example.org", "Chain: r1,r2", "Bcc: h2@example.org, h3@example.org" }),
            false, {}, true },
        { "the second Bcc line holds the recipient", message({ "Bcc:", "Chain: r1,r2", "Bcc: h2@example.org" }),
            false, {}, true },
        { "Bcc folded", message({ "Bcc: h1@example.org,", "  h2@example.org", "Chain: r1,r2" }), false, {},
            true },
        { "Send", message({ "Bcc: hidden@example.org", "Chain: r1,r2" }), true, {}, true },
        // Without a chain the question about anonymity is answered OK: a direct message.
        { "no chain", message({ "Bcc: h1@example.org", "Bcc: h2@example.org" }), false, { mrOk }, false },
        { "empty Bcc lines through the remailers", message({ "Bcc:", "Chain: r1,r2", "Bcc: ," }), false, {},
            false },
        { "nym message", StringList { "Nym: anon@nym.example", "Chain: r1,r2", "From: Alice <alice@sender.example>",
            "Host: localhost", "To: bob@example.org", "Bcc: hidden@example.org", "Subject: from the nym", "",
            "Words from a pseudonym." }, false, {}, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::clear();
        for (const char *queue : { "messages", "original" })
            for (const AnsiString &key : queueKeys(queue))
                DeleteQueuedMessage(VNDB, queue, key);
        host.setText(c.lines);
        for (const int a : c.answers)
            MessageBoxSeam::queueAnswer(a);
        TComposeSender sender(&host);
        const bool ok = c.send ? sender.SendCurrentMessage() : sender.QueueMessage();
        if (c.refused) {
            EXPECT_FALSE(ok);
            ASSERT_EQ(MessageBoxSeam::shown().size(), 1) << boxTexts().join("|").constData();
            const MessageBoxRecord b = MessageBoxSeam::shown().first();
            EXPECT_EQ(b.text, refusal);
            EXPECT_EQ(b.type, mtError);
            EXPECT_EQ(b.buttons, mbOK);
            EXPECT_EQ(queuedCount(), 0);
            EXPECT_EQ(receivedCount(), 0);
            EXPECT_EQ(host.text(), c.lines);
            continue;
        }
        EXPECT_TRUE(ok) << boxTexts().join("|").constData();
        for (const AnsiString &t : boxTexts())
            EXPECT_FALSE(t.contains("blind copy")) << t.constData();
        const StringList q = onlyQueued("messages");
        if (AnsiString(c.name) == "nym message") {
            // The Bcc: line goes to the nym server inside the sealed part, never outside it.
            ASSERT_GT(q.Count(), 7);
            EXPECT_EQ(q.IndexOf("Bcc: hidden@example.org"), -1);
            QByteArray status;
            const StringList inner = split(gpg({ "--decrypt" }, bodyText(q), &status));
            EXPECT_GE(inner.IndexOf("Bcc: hidden@example.org"), 0) << inner.Text().constData();
        } else {
            EXPECT_EQ(onlyQueued("original"), c.lines);
        }
    }
}

TEST_F(ComposeSendTest, AFieldThatCannotBeFoldedIsRefusedAtQueue)
{
    smtpProfile("Local");
    const QString typed = "From: alice@sender.example\nTo: bob@example.org\nHost: Local\nSubject: " + QString(1200, 'x') + "\n\nText.";
    host.Editor->setPlainText(typed);
    MessageBoxSeam::queueAnswer(mrOk); // no Chain: header, go on anyway
    TComposeSender sender(&host);
    EXPECT_FALSE(sender.QueueMessage());
    ASSERT_FALSE(boxTexts().isEmpty());
    EXPECT_TRUE(boxTexts().last().startsWith("Problem! Your Subject: header is too long to send")) << boxTexts().join("|").constData();
    EXPECT_EQ(host.Editor->toPlainText(), typed);
    EXPECT_EQ(queuedCount(), 0);
}

// An attachment whose name fits two files (typed "Ã©t.txt" beside an "ét.txt") is refused at
// Queue, naming both, while the user can still rename one; with one of them gone it is queued.
TEST_F(ComposeSendTest, AnAttachmentNameThatFitsTwoFilesIsRefusedAtQueue)
{
    smtpProfile("Local");
    QTemporaryDir files;
    const QString typed = files.filePath(QString::fromUtf8("Ã©t.txt"));
    const QString utf8 = files.filePath(QString::fromUtf8("ét.txt"));
    ASSERT_TRUE(vnotest::writeFile(typed, "typed\n"));
    ASSERT_TRUE(vnotest::writeFile(utf8, "other\n"));
    const QString text = "From: alice@sender.example\nTo: bob@example.org\nHost: Local\nAttachment: " + typed
        + "\nSubject: two\n\nText.";
    host.Editor->setPlainText(text);
    MessageBoxSeam::queueAnswer(mrOk); // no Chain: header, go on anyway
    TComposeSender sender(&host);
    EXPECT_FALSE(sender.QueueMessage());
    ASSERT_FALSE(MessageBoxSeam::shown().isEmpty());
    const QString box = MessageBoxSeam::last().wideText;
    EXPECT_TRUE(box.startsWith("Sorry, the attachment's name in your message fits two files:\n\n   " + typed
                               + "\n   " + utf8 + "\n\n"))
        << box.toStdString();
    EXPECT_EQ(host.Editor->toPlainText(), text);
    EXPECT_EQ(queuedCount(), 0);

    ASSERT_TRUE(QFile::remove(utf8));
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrOk);
    EXPECT_TRUE(sender.QueueMessage()) << boxTexts().join("|").constData();
    EXPECT_EQ(CountQueue(VNDB, "messages"), 1);
}

// ---- What Queue lets through the remailers must arrive ------------------------------------------

namespace {

// Text that packs badly: letters and blanks from a fixed sequence, in lines of 60.
QString scrambled(int bytes, unsigned seed)
{
    QString out;
    for (int i = 0; i < bytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        out += (i + 1) % 61 == 0 ? QChar('\n') : QChar("abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ"[(seed >> 16) % 53]);
    }
    return out;
}

} // namespace

// An exit joins the folded lines of every field it writes, in the header and in a pasted block
// alike: a field whose whole line would pass 998 characters is refused at Queue, naming it and
// its length as encoded for the trip, in both header modes. One of 998 goes and arrives whole.
TEST_F(ComposeSendTest, AFieldThatArrivesLongerThanALineThroughTheRemailersIsRefusedAtQueue)
{
    ASSERT_TRUE(startSmtp());
    smtpProfile("Local");
    const QString words = QString("word ").repeated(300).trimmed(); // 1,499 characters
    const QString umlauts = QString::fromUtf8("Grüße ").repeated(100).trimmed(); // 599 characters
    const QString fits = QString("x").repeated(998 - 9); // "Subject: " and 989 make 998
    struct Case {
        const char *name;
        QString header, body;
        const char *field; // refused naming it, nullptr when queued
        int length;
    };
    const Case cases[] = {
        { "a long Subject", "Subject: " + words + "\n", "Text.", "Subject:", 9 + 1499 },
        { "a long field in a typed pasted block", "", "##\nSubject: " + words + "\n\nText.", "Subject:", 9 + 1499 },
        { "8-bit words, longer once encoded", "Subject: " + umlauts + "\n", "Text.", "Subject:", 0 },
        { "a Subject of 998", "Subject: " + fits + "\n", "Text.", nullptr, 0 },
        { "a long To:", "Subject: s\n", "Text.", "To:", 0 },
    };
    for (const bool paste : { true, false }) {
        ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "pasteheaders", paste));
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (paste ? " pasted" : " header fields"));
            MessageBoxSeam::clear();
            QString to = "bob@example.org";
            if (QString(c.name).contains("To:"))
                for (int i = 0; i < 60; ++i)
                    to += QString(", recipient%1@example.org").arg(i);
            // (The recipients are counted after the fields' lengths.)
            const QString typed = "From: alice@sender.example\nTo: " + to + "\n" + c.header
                + "Chain: r1,*,r3\nHost: Local\n\n" + c.body;
            host.Editor->setPlainText(typed);
            const int before = receivedCount();
            ModalDriver driver;
            TComposeSender sender(&host);
            if (c.field) {
                EXPECT_FALSE(sender.QueueMessage());
                ASSERT_FALSE(boxTexts().isEmpty());
                const AnsiString box = boxTexts().last();
                const AnsiString head = "Problem! Your " + AnsiString(c.field)
                    + " header is too long to go through the remailers: \n"
                      "the exit remailer joins its folded lines into one line of ";
                EXPECT_TRUE(box.startsWith(head)) << box.constData();
                const int length = box.mid(head.size()).split(' ').value(0).toInt();
                if (c.length)
                    EXPECT_EQ(length, c.length);
                else
                    EXPECT_GT(length, 998);
                const AnsiString advice = AnsiString(c.field) == "To:"
                    ? "\n\nTo reach all of these recipients, split them over several messages, "
                      "each with a header that fits."
                    : "";
                EXPECT_TRUE(box.endsWith(" characters, and mail servers take header lines of at most "
                                         "998. Please shorten it." + advice + "     "))
                    << box.constData();
                expectWholeSentencesPerLine(box);
                EXPECT_EQ(host.Editor->toPlainText(), typed);
                EXPECT_EQ(queuedCount(), 0);
                continue;
            }
            ASSERT_TRUE(sender.SendCurrentMessage()) << boxTexts().join("|").constData();
            QList<QByteArray> packets;
            for (int i = before + 1; i <= receivedCount(); ++i)
                packets << received(i);
            const Received r = receiveAll(packets);
            ASSERT_TRUE(r.ok);
            // As a real exit writes it: every folded field on one line.
            const QByteArray got = QByteArray::fromStdString(AsTheExitWritesIt(r.message, true));
            const QJsonObject peer = parseAsPeer(got);
            EXPECT_LE(peer.value("longest").toInt(), 998) << got.left(3000).constData();
            EXPECT_EQ(peer.value("to").toString(), to);
            EXPECT_TRUE(peer.value("defects").toArray().isEmpty()) << got.left(3000).constData();
            if (c.name == std::string("a Subject of 998")) {
                EXPECT_EQ(peer.value("subject").toString(), fits);
                EXPECT_TRUE(got.contains("\nSubject: " + fits.toLatin1() + "\n")) << got.left(3000).constData();
            }
        }
    }
    // Without the remailers the field is folded on its way and is queued.
    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "pasteheaders", true));
    MessageBoxSeam::clear();
    MessageBoxSeam::queueAnswer(mrOk); // no Chain: header, go on anyway
    host.Editor->setPlainText("From: alice@sender.example\nTo: bob@example.org\nSubject: " + words
        + "\nHost: Local\n\nText.");
    TComposeSender sender(&host);
    EXPECT_TRUE(sender.QueueMessage()) << boxTexts().join("|").constData();
}

// Nothing pasted, the recipients travel as the packets' 80-character destination entries, and
// the exit writes them as one To: line joined by "," without a blank: one character less per
// entry than the typed field. Queue states the length the exit delivers: a To: typed 1,010
// long that arrives as 995 goes; one that arrives longer than 998 is refused with the length it
// would arrive with, and told how to reach everybody. Pasted, the field arrives as typed.
TEST_F(ComposeSendTest, TheToLengthQueueStatesIsTheExitsWithoutPasting)
{
    ASSERT_TRUE(startSmtp());
    smtpProfile("Local");
    const auto addresses = [](int n) {
        QStringList l;
        for (int i = 0; i < n; ++i)
            l << QString("rcpt%1@example.org").arg(i, 3, 10, QChar('0')); // 19 characters
        return l.join(", ");
    };
    // The To: line an exit writes for the message as the packet library takes it.
    const auto exitLine = [](const QString &to) {
        mixlib::Payload p;
        std::string error;
        EXPECT_TRUE(mixlib::BuildPayload("To: " + to.toStdString() + "\n\nText.\n", 1, p, error)) << error;
        std::string line = "To: ";
        for (size_t i = 0; i < p.destinations.size(); ++i)
            line += (i == 0 ? "" : ",") + p.destinations[i];
        return line;
    };
    const QString fits = addresses(48), over = addresses(49);
    ASSERT_EQ(4 + fits.size(), 1010);
    ASSERT_EQ(exitLine(fits).size(), 995u); // 16 entries of three
    ASSERT_EQ(exitLine(over).size(), 1015u);
    const auto typed = [](const QString &to) {
        return "From: alice@sender.example\nTo: " + to + "\nSubject: many\nChain: r1,*,r3\nHost: Local\n\nText.";
    };
    const AnsiString advice = "\n\nTo reach all of these recipients, split them over several messages, "
                              "each with a header that fits.     ";

    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "pasteheaders", false));
    {
        SCOPED_TRACE("arrives as 995: goes");
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(mrOk); // more than five recipients: go on
        host.Editor->setPlainText(typed(fits));
        const int before = receivedCount();
        ModalDriver driver;
        TComposeSender sender(&host);
        ASSERT_TRUE(sender.SendCurrentMessage()) << boxTexts().join("|").constData();
        QList<QByteArray> packets;
        for (int i = before + 1; i <= receivedCount(); ++i)
            packets << received(i);
        const Received r = receiveAll(packets);
        ASSERT_TRUE(r.ok);
        const std::string got = AsTheExitWritesIt(r.message, true);
        const size_t at = got.find("\nTo: ") + 1;
        const std::string line = got.substr(at, got.find('\n', at) - at);
        EXPECT_EQ(line, exitLine(fits));
    }
    {
        SCOPED_TRACE("arrives as 1,015: refused saying so");
        MessageBoxSeam::clear();
        host.Editor->setPlainText(typed(over));
        ModalDriver driver;
        TComposeSender sender(&host);
        EXPECT_FALSE(sender.QueueMessage());
        ASSERT_EQ(boxTexts().size(), 1) << boxTexts().join("|").constData();
        EXPECT_TRUE(boxTexts()[0].startsWith("Problem! Your To: header is too long to go through the remailers: \n"
                                             "the exit remailer joins its folded lines into one line of 1015 "
                                             "characters, and mail servers"))
            << boxTexts()[0].constData();
        EXPECT_TRUE(boxTexts()[0].endsWith(advice)) << boxTexts()[0].constData();
        EXPECT_EQ(queuedCount(), 0);
    }
    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "pasteheaders", true));
    {
        SCOPED_TRACE("pasted: the field arrives as typed, 1,010");
        MessageBoxSeam::clear();
        host.Editor->setPlainText(typed(fits));
        ModalDriver driver;
        TComposeSender sender(&host);
        EXPECT_FALSE(sender.QueueMessage());
        ASSERT_EQ(boxTexts().size(), 1);
        EXPECT_TRUE(boxTexts()[0].contains("into one line of 1010 characters")) << boxTexts()[0].constData();
        EXPECT_TRUE(boxTexts()[0].endsWith(advice));
    }
}

// Several packets, copies or the pieces of a large message, on a route of named remailers are
// refused by the packet library; Queue asks the library the same question of the chain and of the
// message as it will be stored (attachments and packing included), and says so before anything
// is queued. A random remailer before the exit, one remailer alone, or a text that packs into
// one packet goes, and the session makes its packets.
TEST_F(ComposeSendTest, AFixedChainWithSeveralPacketsIsRefusedAtQueue)
{
    ASSERT_TRUE(startSmtp());
    smtpProfile("Local");
    QTemporaryDir files;
    const QString attachment = files.filePath("noise.txt");
    ASSERT_TRUE(vnotest::writeFile(attachment, scrambled(20000, 7).toLatin1()));
    const QString big = scrambled(40000, 1);
    const QString packs = QString("All work and no play makes a dull message.\n").repeated(1000);
    const AnsiString rule = "Several packets need at least one random remailer (*) before the exit.";
    struct Case {
        const char *name;
        QString chain, extra, body;
        const char *box; // the refusal's start, nullptr when it goes
    };
    const Case cases[] = {
        { "copies on named remailers", "r1,r2,r3; copies=2", "", "Text.",
            "Problem! Your chain names every remailer up to the exit, and each of your 2 copies "
            "would be a packet of its own on that one route. " },
        { "a large text on named remailers", "r1,r2", "", big, "Problem! Your message comes to 3 packets" },
        { "an attachment on named remailers", "r1,r2", "Attachment: " + attachment + "\n", "Text.",
            "Problem! Your message comes to 2 packets" },
        { "a large text with a random remailer", "r1,*,r3", "", big, nullptr },
        { "copies with a random remailer", "*,r2; copies=2", "", "Text.", nullptr },
        { "a large text to one remailer", "r3", "", big, nullptr },
        { "a large text that packs into one packet", "r1,r2", "", packs, nullptr },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::clear();
        const QString typed = "From: alice@sender.example\nTo: bob@example.org\nSubject: packets\n" + c.extra
            + "Chain: " + c.chain + "\nHost: Local\n\n" + c.body;
        host.Editor->setPlainText(typed);
        const int before = receivedCount();
        ModalDriver driver;
        TComposeSender sender(&host);
        if (c.box) {
            EXPECT_FALSE(sender.QueueMessage());
            ASSERT_EQ(boxTexts().size(), 1) << boxTexts().join("|").constData();
            EXPECT_TRUE(boxTexts()[0].startsWith(c.box)) << boxTexts()[0].constData();
            EXPECT_TRUE(boxTexts()[0].contains(rule));
            EXPECT_TRUE(boxTexts()[0].endsWith("Your message hasn't been queued.     "));
            expectWholeSentencesPerLine(boxTexts()[0]);
            // A refusal at Queue, as every other one is.
            EXPECT_EQ(MessageBoxSeam::last().type, mtError);
            EXPECT_EQ(queuedCount(), 0);
            continue;
        }
        ASSERT_TRUE(sender.SendCurrentMessage()) << boxTexts().join("|").constData();
        EXPECT_TRUE(boxTexts().isEmpty()) << boxTexts().join("|").constData();
        EXPECT_EQ(CountQueue(VNDB, "problems"), 0);
        QList<QByteArray> packets;
        for (int i = before + 1; i <= receivedCount(); ++i)
            packets << received(i);
        ASSERT_FALSE(packets.isEmpty());
        const Received r = receiveAll(packets);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(QByteArray::fromStdString(r.message.userData).contains(c.body.left(200).toLatin1()));
    }
}

// ---- One list of recipients ---------------------------------------------------------------------

namespace {

const AnsiString kAddressPrefixText = "Your message requires valid Host, From and To addresses. \n";

AnsiString notAnAddress(const char *entry)
{
    return shown(kAddressPrefixText + " '" + entry + "' isn't an e-mail address. ");
}

// The header lines of a delivered message whose name is name (any case), continuation lines
// joined on.
QList<QByteArray> headerFields(const QByteArray &message, const char *name)
{
    const QByteArray head = message.left(message.indexOf("\r\n\r\n"));
    QList<QByteArray> fields;
    bool in = false;
    for (const QByteArray &line : head.split('\n')) {
        const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
        if ((l.startsWith(' ') || l.startsWith('\t')) && in) {
            fields.last() += "\r\n" + l;
            continue;
        }
        in = l.toLower().startsWith(QByteArray(name).toLower() + ":");
        if (in)
            fields << l;
    }
    return fields;
}

} // namespace

// What Queue counts and checks, what the packets carry and what the exit writes are one reading
// of the recipient lines: a ";" separates as a "," does, a comma or "@" in a display name is part
// of the name, an entry that is no address is named and refused, a Bcc: that names nobody is no
// blind copy, an empty Chain: is the random chain. The packets' destinations are the To: list,
// and the exit gets one Cc: field.
TEST_F(ComposeSendTest, QueueAndThePacketsReadOneListOfRecipients)
{
    ASSERT_TRUE(startSmtp());
    smtpProfile("Local");
    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "pasteheaders", false));
    ModalDriver driver;
    struct Case {
        const char *name;
        QList<AnsiString> recipients; // the recipient lines as typed
        const char *chain;
        QList<int> answers;
        AnsiString box; // the one box, "" for none
        bool sent;
        AnsiString to; // the destinations, joined by ", "
        AnsiString cc; // the one Cc: field the exit gets, "" for none
    };
    const AnsiString six = "a1@example.org, a2@example.org, a3@example.org, a4@example.org, "
                           "a5@example.org, a6@example.org";
    const AnsiString sixBox = shown(
        "Your message goes through remailers to 6 recipients (To:, Cc: and Bcc: together). "
        "Remailer exits deliver to at most 5 recipients by default; given more, "
        "an exit may drop the whole message without a word, so that none of "
        "them gets it.\n\nGo on anyway?");
    const AnsiString blindBox = shown(
        "Problem! Your message goes through the remailers, and a blind copy can't: "
        "I take the Bcc: header out before I make the remailer packets, so they "
        "carry only the recipients of To: and Cc:. Your Bcc: recipients would "
        "get nothing.\n\n"
        "Please send each of them the message on its own (the address on its "
        "To: line), or move them to To: or Cc:, where every recipient sees them.");
    const Case cases[] = {
        { "a \";\" list of six, OK",
            { "To: a1@example.org; a2@example.org, a3@example.org, a4@example.org, a5@example.org, "
              "a6@example.org" },
            "r1,r2", { mrOk }, sixBox, true, six, "" },
        { "a \";\" list of six, Enter",
            { "To: a1@example.org; a2@example.org, a3@example.org, a4@example.org, a5@example.org, "
              "a6@example.org" },
            "r1,r2", {}, sixBox, false, "", "" },
        { "six over To: and Cc: with \";\"",
            { "To: a1@example.org; a2@example.org", "Cc: a3@example.org; a4@example.org",
                "To: a5@example.org;a6@example.org" },
            "r1,r2", {}, sixBox, false, "", "" },
        { "a comma in a display name, five over two To: and two Cc: lines",
            { "To: \"Smith, John\" <j1@example.org>, j2@example.org", "Cc: j3@example.org; j4@example.org",
                "To: j5@example.org" },
            "r1,r2", {}, "", true, "\"Smith, John\" <j1@example.org>, j2@example.org, j5@example.org",
            "Cc: j3@example.org, j4@example.org" },
        { "\"@\" in a display name", { "To: \"bob@home\" <bob@r.example>" }, "r1,r2", {}, "", true,
            "\"bob@home\" <bob@r.example>", "" },
        { "a \";\" list longer than a destination field",
            { "To: first.recipient@mail.example.org; second.recipient@mail.example.org; "
              "third.recipient@mail.example.org" },
            "r1,r2", {}, "", true,
            "first.recipient@mail.example.org, second.recipient@mail.example.org, "
            "third.recipient@mail.example.org",
            "" },
        { "not-an-address on a second To: line", { "To: bob@example.org", "To: not-an-address" }, "r1,r2",
            {}, notAnAddress("not-an-address"), false, "", "" },
        { "not-an-address alone", { "To: not-an-address" }, "r1,r2", {}, notAnAddress("not-an-address"),
            false, "", "" },
        { "<> on a Cc: line", { "To: bob@example.org", "Cc: <>" }, "r1,r2", {}, notAnAddress("<>"), false,
            "", "" },
        { "Bcc: of empty entries", { "To: bob@example.org", "Bcc: , ;" }, "r1,r2", {}, "", true,
            "bob@example.org", "" },
        { "Bcc: of a group without members", { "To: bob@example.org", "Bcc: undisclosed-recipients:;" },
            "r1,r2", {}, "", true, "bob@example.org", "" },
        { "Bcc: nobody", { "To: bob@example.org", "Bcc: nobody" }, "r1,r2", {}, notAnAddress("nobody"),
            false, "", "" },
        { "a blind copy", { "To: bob@example.org", "Bcc: hidden@example.org" }, "r1,r2", {}, blindBox, false,
            "", "" },
        { "an empty Chain: is the random chain", { "To: bob@example.org; carol@example.org" }, "", {}, "",
            true, "bob@example.org, carol@example.org", "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxSeam::clear();
        for (const char *queue : { "messages", "original" })
            for (const AnsiString &key : queueKeys(queue))
                DeleteQueuedMessage(VNDB, queue, key);
        const int before = receivedCount();
        StringList lines { "From: Alice <alice@sender.example>" };
        for (const AnsiString &r : c.recipients)
            lines.Add(r);
        lines.Add("Subject: one list");
        lines.Add(AnsiString("Chain: ") + c.chain);
        lines.Add("Host: Local");
        lines.Add("");
        lines.Add("Words.");
        host.setText(lines);
        for (const int a : c.answers)
            MessageBoxSeam::queueAnswer(a);
        TComposeSender sender(&host);
        const bool ok = sender.SendCurrentMessage();
        EXPECT_EQ(ok, c.sent) << boxTexts().join("|").constData();
        if (c.box.isEmpty()) {
            EXPECT_TRUE(boxTexts().isEmpty()) << boxTexts().join("|").constData();
        } else {
            ASSERT_GE(boxTexts().size(), 1);
            EXPECT_EQ(boxTexts()[0], c.box);
        }
        if (!c.sent) {
            EXPECT_EQ(queuedCount(), 0);
            EXPECT_EQ(receivedCount(), before);
            EXPECT_EQ(host.text(), lines);
            continue;
        }
        EXPECT_EQ(CountQueue(VNDB, "messages"), 0);
        EXPECT_EQ(CountQueue(VNDB, "problems"), 0);
        QList<QByteArray> packets;
        for (int i = before + 1; i <= receivedCount(); ++i)
            packets << received(i);
        ASSERT_FALSE(packets.isEmpty());
        const Received r = receiveAll(packets);
        ASSERT_TRUE(r.ok);
        std::string to;
        for (const std::string &d : r.message.destinations)
            to += (to.empty() ? "" : ", ") + d;
        EXPECT_EQ(to, c.to.toStdString());
        std::vector<std::string> cc;
        for (const std::string &h : r.message.headers)
            if (AnsiLowerCase(AnsiString::fromStdString(h)).startsWith("cc:"))
                cc.push_back(h);
        EXPECT_EQ(cc, c.cc.isEmpty() ? std::vector<std::string>() : std::vector<std::string> { c.cc.toStdString() });
        EXPECT_EQ(r.message.userData.find("Bcc:"), std::string::npos);
        for (const std::string &h : r.message.headers)
            EXPECT_FALSE(AnsiLowerCase(AnsiString::fromStdString(h)).startsWith("bcc:")) << h;
    }
}

// A direct Send gives every address of To:, Cc: and Bcc: one RCPT TO, however its lines and
// separators stand, and the delivered header holds one To: and one Cc:, no Bcc:. An entry that is
// no address is named at Send and nothing leaves.
TEST_F(ComposeSendTest, ADirectSendGivesTheListItsRcptsAndOneToAndOneCc)
{
    ASSERT_TRUE(startSmtp());
    smtpProfile("Local");
    ModalDriver driver;
    const StringList typed { "From: Alice <alice@sender.example>", "To: t1@example.org; t2@example.org",
        "Cc: c1@example.org", "Subject: direct", "To: Joe <t3@example.org>",
        "cc: \"Doe, Jane\" <c2@example.org>,", "  t1@example.org", "Bcc: b1@example.org; undisclosed-recipients:;",
        "Host: Local", "", "Words." };
    host.setText(typed);
    MessageBoxSeam::queueAnswer(mrOk); // no Chain: header: go on anyway
    {
        TComposeSender sender(&host);
        EXPECT_TRUE(sender.SendCurrentMessage()) << boxTexts().join("|").constData();
    }
    ASSERT_EQ(boxTexts().size(), 1) << boxTexts().join("|").constData();
    EXPECT_TRUE(boxTexts()[0].startsWith("Your message doesn't have a 'Chain' header."));
    ASSERT_EQ(receivedCount(), 1);
    QStringList rcpt;
    for (const QJsonValue &v : envelope(1).value("rcpt_tos").toArray())
        rcpt << v.toString();
    EXPECT_EQ(rcpt,
        QStringList({ "t1@example.org", "t2@example.org", "t3@example.org", "c1@example.org",
            "c2@example.org", "b1@example.org" }));
    const QByteArray got = received(1);
    EXPECT_EQ(headerFields(got, "To"),
        QList<QByteArray> { "To: t1@example.org, t2@example.org, Joe <t3@example.org>" })
        << got.constData();
    EXPECT_EQ(headerFields(got, "Cc"),
        QList<QByteArray> { "Cc: c1@example.org, \"Doe, Jane\" <c2@example.org>, t1@example.org" })
        << got.constData();
    EXPECT_TRUE(headerFields(got, "Bcc").isEmpty()) << got.constData();
    EXPECT_TRUE(got.contains("\r\n\r\nWords.\r\n"));

    // An entry that is no address: named, and nothing leaves.
    MessageBoxSeam::clear();
    const StringList bad { "From: Alice <alice@sender.example>", "To: bob@example.org, not-an-address",
        "Subject: direct", "Host: Local", "", "Words." };
    host.setText(bad);
    MessageBoxSeam::queueAnswer(mrOk);
    {
        TComposeSender sender(&host);
        EXPECT_FALSE(sender.SendCurrentMessage());
    }
    ASSERT_EQ(boxTexts().size(), 1) << boxTexts().join("|").constData();
    EXPECT_EQ(boxTexts()[0], notAnAddress("not-an-address"));
    EXPECT_EQ(MessageBoxSeam::shown().first().type, mtError);
    EXPECT_EQ(receivedCount(), 1);
    EXPECT_EQ(queuedCount(), 0);
    EXPECT_EQ(host.text(), bad);
}

// A nym message takes its chain only from a Chain: header that names one: with an empty one it
// would leave for the nym server without the remailers. Queue and Send refuse it in words, and
// nothing is queued or sent.
TEST_F(ComposeSendTest, ANymMessageWithAnEmptyChainIsRefusedAtQueue)
{
    ASSERT_TRUE(startSmtp());
    smtpProfile("Local");
    ASSERT_TRUE(SetNymServer(VNDB, "nym.example", "other"));
    ModalDriver driver;
    const StringList typed { "Nym: anon@nym.example", "Chain:", "From: Alice <alice@sender.example>",
        "Host: Local", "To: bob@example.org", "Subject: from the nym", "", "Words from a pseudonym." };
    for (const bool send : { false, true }) {
        SCOPED_TRACE(send ? "Send" : "Queue");
        MessageBoxSeam::clear();
        host.setText(typed);
        TComposeSender sender(&host);
        EXPECT_FALSE(send ? sender.SendCurrentMessage() : sender.QueueMessage());
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1) << boxTexts().join("|").constData();
        const MessageBoxRecord b = MessageBoxSeam::shown().first();
        EXPECT_EQ(b.text,
            shown("Problem! Your nym message has an empty 'Chain:' header. A nym message   \n"
                  "takes its chain only from a 'Chain:' header that names one, so this one   \n"
                  "would go to the nymserver without the remailers, and the nymserver would   \n"
                  "see where it came from.\n\n"
                  "Please give the chain, for example:  Chain: *,*,*"));
        EXPECT_EQ(b.type, mtError);
        EXPECT_EQ(queuedCount(), 0);
        EXPECT_EQ(receivedCount(), 0);
        EXPECT_EQ(host.text(), typed);
        EXPECT_TRUE(signingKeys().isEmpty());
    }
}
