// The nym-server signature verdict on real gpg output (a good signature of the server, of another
// key that names the server's domain, a bad one, one by a key nobody has), the warning dialog, and
// the blending-attack warning.

#include "message/blenddlgs.h"
#include "message/sigfaileddlgs.h"

#include "pgp/gpg2.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "support/gpghome.h"
#include "shell/settings.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

// What one verification left: gpg's status lines and the report the PGP step makes of its
// error output.
struct Verified {
    // These are gpg's own status lines, read from its standard output. They are free of message
    // text because verify() sends the plain text to /dev/null.
    StringList gpgStatus;
    StringList report;
};

// Making keys is slow, so SetUp builds one gpg home and signs one text per key. The tests read the
// results through the static members and change copies, so one test can't spoil a signature for
// the next.
class Env : public ::testing::Environment {
public:
    static inline AnsiString dir;
    static inline QByteArray byServer, byMallory, byAlias, byGhost, byMimic;

    // Returns gpg's standard output and, when err is given, puts its error output there. It works
    // on the shared dir, so it is of use only after SetUp has set that.
    static QByteArray gpg(
        const QStringList &args, const QByteArray &input = {}, QByteArray *err = nullptr)
    {
        return vnotest::RunGpg(dir, args, input, err, true);
    }

    static void makeKey(const char *uid) { vnotest::MakeGpgKey(dir, uid, "", {}, "0", true); }

    // Reads the "fpr" record of gpg's colon listing. Fields count from 0 here, so 9 is the tenth
    // field, where gpg puts the fingerprint.
    static QString fingerprint(const char *address)
    {
        return QString::fromLatin1(vnotest::GpgKeyField(dir, address, "fpr", 9, true));
    }

    // The address picks the signing key. Callers pass it in angle brackets, which makes gpg match
    // that exact mail address and not a part of some user id. Loopback mode lets the passphrase
    // come from the command line, so no pinentry prompt can stall the run.
    static QByteArray sign(const char *address)
    {
        return gpg(
            { "--pinentry-mode", "loopback", "--passphrase", "", "-u", address, "--clearsign" },
            "Your nym's mail.\nSecond line.\n");
    }

    // Yields both inputs of the verdict from a single gpg run: the status lines from standard
    // output and the report built from the error output. A bad signature is no failure here, since
    // the tests want exactly what gpg says about it.
    static Verified verify(const QByteArray &signedText)
    {
        QByteArray err;
        // Status goes to descriptor 1 and the decoded text to /dev/null. Without the second,
        // message lines would mix with the status lines. Showing the primary user id alone keeps
        // other ids of a key out of the report.
        const QByteArray status = gpg({ "--status-fd", "1", "--output", "/dev/null",
                                          "--verify-options", "show-primary-uid-only", "-d" },
            signedText, &err);
        Verified v;
        v.gpgStatus.SetText(status);
        StringList errors;
        errors.SetText(err);
        v.report = GPGBuildVerifyReport(errors);
        return v;
    }

    void SetUp() override
    {
        dir = vnotest::MakeGpgHome(false);
        ASSERT_FALSE(dir.isEmpty());
        // The variable must be set before InitDataDirectories(), so that the program's data
        // directory is the temporary one by the time GPGPrepareHome() sets up gpg's home.
        qputenv("VNO_DATADIR", dir);
        ASSERT_TRUE(InitDataDirectories());
        ASSERT_TRUE(GPGPrepareHome());

        makeKey("Nym Config <config@nym.example.com>");
        // Anyone can make a key whose user id names the server's domain.
        makeKey("Mallory <mallory@nym.example.com>");
        // This domain differs from the one in the nym's address. The cases below accept the key
        // for nym.example.net and for no other server they try.
        makeKey("Alias Config <config@nymserver.example.net>");
        byServer = sign("<config@nym.example.com>");
        byMallory = sign("<mallory@nym.example.com>");
        byAlias = sign("<config@nymserver.example.net>");
        // A user id written to read like the report lines of a signature by the server.
        const QString mimic = "Good signature from using EDDSA key "
            + fingerprint("<config@nym.example.com>") + " <mimic@nym.example.com>";
        // The user id carries the server's real fingerprint, so the server's key has to exist
        // already. A search of the report for that fingerprint would find it, although another key
        // made the signature.
        makeKey(mimic.toLatin1().constData());
        byMimic = sign("<mimic@nym.example.com>");

        // A key that claims to be the server's and that nobody else has: gone after signing.
        makeKey("Ghost <ghost@nym.example.com>");
        // Signing needs the secret key, so this has to come before the deletion. Afterwards gpg
        // can still read the signature but has no public key to check it with.
        byGhost = sign("<ghost@nym.example.com>");
        gpg({ "--yes", "--delete-secret-and-public-key", fingerprint("<ghost@nym.example.com>") });
        // A fatal failure here keeps googletest from running the tests, which would otherwise
        // report wrong verdicts for text that was never signed.
        ASSERT_TRUE(byServer.contains("BEGIN PGP SIGNATURE"));
        ASSERT_TRUE(byGhost.contains("BEGIN PGP SIGNATURE"));
    }

    void TearDown() override
    {
        vnotest::RemoveGpgHome(dir);
        ResetDataDirectories();
    }
};

// Registration happens during static initialization, before the tests are run. googletest takes
// ownership of the object, so nothing here deletes it.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Changes one character of the signed text and leaves the signature block alone, so gpg reports a
// bad signature and not a missing one. The parameter is a copy, which keeps the shared original
// intact.
QByteArray tampered(QByteArray text)
{
    text.replace("Second line.", "Second line!");
    return text;
}

StringList lines(std::initializer_list<const char *> items)
{
    StringList l;
    for (const char *s : items)
        l.Add(s);
    return l;
}

class SigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The settings file is removed before and after each test, so an IGNORECKT value written
        // by one test can't switch off the check in another.
        QFile::remove(ToPath(GetIniFileName()));
        MessageBoxSeam::clear();
    }
    void TearDown() override { QFile::remove(ToPath(GetIniFileName())); }
};

TEST_F(SigTest, VerdictOnRealSignatures)
{
    using V = TNymSigVerdict;
    struct C {
        const char *name;
        QByteArray signedText;
        const char *nym;
        V verdict;
    };
    const std::vector<C> cases = {
        { "by the server", Env::byServer, "Nym: me@nym.example.com; a=b; c=d", V::Good },
        { "by the server, bare value", Env::byServer, "me@nym.example.com;a=b", V::Good },
        // The key was found for the address: mail domains are not case-sensitive.
        { "by the server, domain in capitals", Env::byServer, "me@NYM.EXAMPLE.COM", V::Good },
        { "by another key naming the domain", Env::byMallory, "me@nym.example.com",
            V::GoodNotByServer },
        { "by the server of another nym", Env::byServer, "me@nym.example.org", V::GoodNotByServer },
        { "bad signature of the server", tampered(Env::byServer), "me@nym.example.com", V::Failed },
        { "bad signature of another key", tampered(Env::byMallory), "me@nym.example.com",
            V::FailedNotByServer },
        { "signed by a key nobody has", Env::byGhost, "me@nym.example.com", V::FailedNotByServer },
        // A user id that mimics the report is never read as gpg's words.
        { "by a key whose user id mimics the server's report", Env::byMimic, "me@nym.example.com",
            V::GoodNotByServer },
        { "bad signature of that key", tampered(Env::byMimic), "me@nym.example.com",
            V::FailedNotByServer },
        // The accepted alias of nym.example.net, for good signatures only.
        { "by the alias", Env::byAlias, "me@nym.example.net", V::Good },
        { "by the alias for another server", Env::byAlias, "me@nym.example.com",
            V::GoodNotByServer },
        { "bad signature of the alias", tampered(Env::byAlias), "me@nym.example.net",
            V::FailedNotByServer },
    };
    for (const C &c : cases) {
        const Verified v = Env::verify(c.signedText);
        // An empty report would be judged NotSigned, so a gpg run that said nothing is stopped
        // here with the name of its case.
        ASSERT_GT(v.report.Count(), 0) << c.name;
        // The PGP step's report alone, and gpg's status lines, come to the same verdict.
        EXPECT_EQ(JudgeNymServerSignature(v.report, c.nym), c.verdict) << c.name;
        EXPECT_EQ(JudgeNymServerSignature(v.report, c.nym, &v.gpgStatus), c.verdict) << c.name;
    }
    // Without any report line the message was not signed.
    EXPECT_EQ(JudgeNymServerSignature(StringList(), "me@nym.example.com"), V::NotSigned);
    // Judging is silent: the verdict function reports through its return value and leaves any
    // warning to its caller.
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST_F(SigTest, ReportWordsAloneNeverMakeTheServer)
{
    using V = TNymSigVerdict;
    // A report that names the server but shows no key is not taken as the server's.
    EXPECT_EQ(JudgeNymServerSignature(
                  lines({ "*** Good signature from \"Nym Config <config@nym.example.com>\"" }),
                  "me@nym.example.com"),
        V::GoodNotByServer);
    // Failed signatures without a key to compare: the report's words decide, case and all.
    const StringList bad = lines({ "*** BAD signature from \"x <config@nym.example.com>\"" });
    EXPECT_EQ(JudgeNymServerSignature(bad, "me@nym.example.com"), V::Failed);
    // Capitals matter here, unlike in the real signature case above, because there is no key to
    // look up and the domain is searched for in the report as text.
    EXPECT_EQ(JudgeNymServerSignature(bad, "me@NYM.example.com"), V::FailedNotByServer);
    // An empty nym text gives the placeholder domain, which no report names.
    EXPECT_EQ(NymServerDomain(""), "-------");
    EXPECT_EQ(NymServerDomain("Nym: no address; x=y"), "-------");
    EXPECT_EQ(NymServerDomain("Nym: me@nym.example.com;a=b"), "nym.example.com");
    EXPECT_EQ(JudgeNymServerSignature(bad, ""), V::FailedNotByServer);
    // The missing report settles the verdict before the domain counts: the same empty nym text
    // gives FailedNotByServer when there is a report.
    EXPECT_EQ(JudgeNymServerSignature(StringList(), ""), V::NotSigned);
}

TEST_F(SigTest, IgnoreSettingSkipsTheCheck)
{
    // With an empty report a check that runs must answer NotSigned, so Skipped can come from the
    // setting alone.
    const StringList none;
    for (const char *value : { "1", "7" }) {
        ASSERT_TRUE(WriteIniText(SEC_SETTINGS, "IGNORECKT", value));
        EXPECT_EQ(JudgeNymServerSignature(none, "me@nym.example.com"), TNymSigVerdict::Skipped);
    }
    // Zero, a word and an empty value all leave the check on, while 7 above skips it just as 1
    // does. The setting is read afresh on each call, so no restart is needed between values.
    for (const char *value : { "0", "yes", "" }) {
        ASSERT_TRUE(WriteIniText(SEC_SETTINGS, "IGNORECKT", value));
        EXPECT_EQ(JudgeNymServerSignature(none, "me@nym.example.com"), TNymSigVerdict::NotSigned)
            << value;
    }
    // No dialog while skipped.
    ASSERT_TRUE(WriteIniText(SEC_SETTINGS, "IGNORECKT", "1"));
    // No timer is waiting to close a dialog, so one that opened here would hold up the test.
    CheckNymServerSignature(nullptr, none, "me@nym.example.com");
}

// Runs f on the next modal dialog of type D while the returned timer lives; the caller drops it
// afterwards, so a dialog that never comes leaves nothing behind.
template <class D> std::unique_ptr<QTimer> onDialog(std::function<void(D *)> f)
{
    auto timer = std::make_unique<QTimer>();
    // The lambda outlives this function and the unique_ptr is moved out to the caller, so it holds
    // the plain pointer. That stays valid because destroying the timer also ends the connection.
    QTimer *raw = timer.get();
    raw->setInterval(5);
    QObject::connect(raw, &QTimer::timeout, [raw, f] {
        // The cast gives null both when no modal dialog is open and when it is of another type.
        // The timer then simply tries again 5 ms later.
        auto *dlg = qobject_cast<D *>(QApplication::activeModalWidget());
        if (!dlg)
            return;
        // Stopped before f runs, so f is called once even if it lets further events through.
        raw->stop();
        f(dlg);
    });
    raw->start();
    return timer;
}

TEST_F(SigTest, WarningDialog)
{
    struct Seen {
        bool shown = false;
        QString caption, verdict, viewer;
    };
    // The watcher has to be running before the check is called, because the call returns only once
    // the dialog is closed. Its timer fires inside the dialog's own event loop, copies what is
    // displayed and clicks OK.
    auto show = [](const StringList &status, const char *nym) {
        auto seen = std::make_shared<Seen>();
        auto watch = onDialog<TSigFailedDlg>([seen](TSigFailedDlg *dlg) {
            seen->shown = true;
            seen->caption = dlg->windowTitle();
            seen->verdict = dlg->Label2->text();
            seen->viewer = dlg->SigViewer->toPlainText();
            dlg->OkBtn->click();
        });
        CheckNymServerSignature(nullptr, status, nym);
        // Ends the polling when no dialog came, as with the good signature at the end of this
        // test. Otherwise the timer could act on a later dialog.
        watch.reset();
        return *seen;
    };

    const Seen notSigned = show(StringList(), "me@nym.example.com");
    EXPECT_TRUE(notSigned.shown);
    EXPECT_EQ(notSigned.caption, " Nymserver Signature Verification");
    EXPECT_EQ(notSigned.verdict, "Message is NOT SIGNED by the nymserver!");
    EXPECT_EQ(notSigned.viewer, "");

    const Verified bad = Env::verify(tampered(Env::byServer));
    const Seen failed = show(bad.report, "me@nym.example.com");
    EXPECT_EQ(failed.verdict, "Nymserver signature FAILED verification!");
    // The viewer gives back its text with plain newlines, while the report's lines end in CR LF,
    // so the expected text is trimmed and converted first.
    EXPECT_EQ(failed.viewer, ToQString(bad.report.Text()).trimmed().replace("\r\n", "\n"));

    const Seen other = show(Env::verify(Env::byMallory).report, "me@nym.example.com");
    EXPECT_EQ(other.verdict, "Good signature, but NOT BY THE NYMSERVER!");
    EXPECT_TRUE(other.viewer.contains("Good signature from \"Mallory"));

    EXPECT_EQ(show(Env::verify(Env::byGhost).report, "me@nym.example.com").verdict,
        "FAILED signature and NOT BY THE NYMSERVER!");
    EXPECT_FALSE(show(Env::verify(Env::byServer).report, "me@nym.example.com").shown);
}

TEST_F(SigTest, ViewerMenuFollowsTheText)
{
    TSigFailedDlg dlg;
    EXPECT_EQ(dlg.SigViewer->toPlainText(), "");
    EXPECT_EQ(dlg.Copy1->text(), "&Copy");
    EXPECT_EQ(dlg.Copy1->shortcut(), QKeySequence("Ctrl+C"));
    EXPECT_EQ(dlg.Selectall1->text(), "Select &all");
    EXPECT_EQ(dlg.Selectall1->shortcut(), QKeySequence("Ctrl+A"));
    // The menu entries are brought up to date when the menu is about to open. The test calls that
    // handler directly, so it needs no visible menu, and must call it again after every change.
    dlg.PopupMenu1Popup();
    EXPECT_FALSE(dlg.Copy1->isEnabled());
    EXPECT_FALSE(dlg.Selectall1->isEnabled());

    dlg.SigViewer->setPlainText("*** Good signature from x");
    dlg.PopupMenu1Popup();
    // Text without a selection can be selected but not copied, so the two entries differ in this
    // state.
    EXPECT_FALSE(dlg.Copy1->isEnabled());
    EXPECT_TRUE(dlg.Selectall1->isEnabled());

    dlg.Selectall1->trigger();
    dlg.PopupMenu1Popup();
    EXPECT_TRUE(dlg.Copy1->isEnabled());
    EXPECT_EQ(dlg.SigViewer->textCursor().selectedText(), "*** Good signature from x");
}

TEST_F(SigTest, BlendingWarning)
{
    // Compared with the dialog's text as a whole, so a change of wording or line breaks there has
    // to be made here too.
    const QString explanation
        = "Your nym identities may be in danger. Let me explain a blending attack. You have more "
          "than 1 nym. Lets say, you have NymA and NymB. Someone believes both NymA and NymB "
          "belong to you. Their tactic for exposing this is:\n\n"
          "They address the message to NymA but they encrypt the message to NymB. If you "
          "unknowingly decrypt the message and reply as NymA, the attacker knows both nyms belong "
          "to you. If this is truely a blending attack, your only safe reply to the sender is, "
          "\"your message wouldn't decrypt.\"\n\n"
          "NOTICE: This problem can also be caused by a misconfiguration of your nym's AAM "
          "Subject Line.\n\n"
          "Take care.";
    struct Seen {
        bool shown = false;
        QString caption, l1, l2, l3, l4, text;
        // Starting at -1 makes the zeros expected below prove that the values were read from the
        // dialog.
        int cursor = -1, scroll = -1;
    };
    auto seen = std::make_shared<Seen>();
    auto watch = onDialog<TBlendDlg>([seen](TBlendDlg *dlg) {
        seen->shown = true;
        seen->caption = dlg->windowTitle();
        seen->l1 = dlg->Label1->text();
        seen->l2 = dlg->Label2->text();
        seen->l3 = dlg->Label3->text();
        seen->l4 = dlg->Label4->text();
        seen->text = dlg->RichEdit1->toPlainText();
        seen->cursor = dlg->RichEdit1->textCursor().position();
        seen->scroll = dlg->RichEdit1->verticalScrollBar()->value();
        dlg->OkBtn->click();
    });
    ShowBlendWarning(
        nullptr, "0x1234ABCD Nym A <a@nym.example.com>", "0x5678EF01 Nym B <b@nym.example.com>");
    watch.reset();
    ASSERT_TRUE(seen->shown);
    EXPECT_EQ(seen->caption, " Blending Attack");
    EXPECT_EQ(seen->l1, "! WARNING !");
    EXPECT_EQ(seen->l2, "Possible Blending Attack");
    EXPECT_EQ(seen->l3, "Addressed To: \t0x1234ABCD Nym A <a@nym.example.com>");
    EXPECT_EQ(seen->l4, "Encrypted To: \t0x5678EF01 Nym B <b@nym.example.com>");
    EXPECT_EQ(seen->text, explanation);
    // Cursor and scroll bar at 0 mean the long explanation opens at its first line and not at its
    // end.
    EXPECT_EQ(seen->cursor, 0);
    EXPECT_EQ(seen->scroll, 0);
}

} // namespace
