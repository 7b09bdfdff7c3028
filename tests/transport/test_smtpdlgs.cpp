// The sending session against a real SMTP server (aiosmtpd on 127.0.0.1) and a scripted one:
// queues walked and emptied, originals filed, failures kept in the problem queue with their
// transcript, Mixmaster packets sent one per connection, delivery into a directory, the session
// log, and the log viewer.

#include "message/msgmans.h"
#include "platform/mixlib/remailersim.h"
#include "platform/net/netpeers.h"
#include "platform/text/inifile.h"
#include "platform/ui/delay.h"
#include "platform/ui/events.h"
#include "platform/ui/messagebox.h"
#include "remailer/mixmaster.h"
#include "remailer/mixpackets.h"
#include "shell/eraser.h"
#include "shell/global.h"
#include "store/vndbs.h"
#include "support/datadirtest.h"
#include "support/failingsync.h"
#include "support/questions.h"
#include "support/testutil.h"
#include "transport/logdlgs.h"
#include "transport/profiles.h"
#include "transport/smtpdlgs.h"
#include "shell/settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

namespace {

AnsiString shown(const AnsiString &text)
{
    return TrimRight(text) + "     ";
}

// The owner compose window: records the status texts and take-back requests it receives.
class OwnerWindow : public QWidget {
public:
    QList<AnsiString> statuses;
    int takeBackProblem = 0;
    int takeBackMail = 0;
    bool event(QEvent *e) override
    {
        if (e->type() == WinMessageType(WM_STATUSTEXT)) {
            statuses.append(static_cast<TWinMessageEvent *>(e)->Text);
            return true;
        }
        if (e->type() == WinMessageType(WM_TAKEBACKPROBLEM)) {
            ++takeBackProblem;
            return true;
        }
        if (e->type() == WinMessageType(WM_TAKEBACKMAIL)) {
            ++takeBackMail;
            return true;
        }
        return QWidget::event(e);
    }
};

// A server that answers from a script, one reply per command it reads ("" answers nothing,
// "CLOSE" drops the link), for the replies a real server will not give.
class ScriptedServer {
public:
    ScriptedServer(const QByteArray &greeting, const QList<QByteArray> &replies)
        : m_replies(replies)
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this, greeting] {
            m_sock = m_server.nextPendingConnection();
            m_sock->write(greeting);
            QObject::connect(m_sock, &QTcpSocket::disconnected, [this] { m_ended = true; });
            QObject::connect(m_sock, &QTcpSocket::readyRead, [this] {
                m_rx += m_sock->readAll();
                for (;;) {
                    if (m_inData) {
                        const qsizetype end = m_rx.indexOf("\r\n.\r\n");
                        if (end < 0)
                            return;
                        data = m_rx.left(end + 2);
                        m_rx.remove(0, end + 5);
                        m_inData = false;
                        answer("<data>");
                        continue;
                    }
                    const qsizetype nl = m_rx.indexOf("\r\n");
                    if (nl < 0)
                        return;
                    const QByteArray cmd = m_rx.left(nl);
                    m_rx.remove(0, nl + 2);
                    if (cmd == "DATA")
                        m_inData = true;
                    answer(cmd);
                }
            });
        });
    }
    int port() const { return m_server.serverPort(); }
    // Bytes of the server's own, outside the script, and the end of the link.
    void say(const QByteArray &bytes) { m_sock->write(bytes); }
    void hangUp() { m_sock->disconnectFromHost(); }
    // The client's end of the link has reached the server: nothing more comes from it.
    bool linkEnded() const { return m_ended; }
    QList<QByteArray> received;
    QByteArray data;
    // Runs for each command ("<data>" for the data) before its reply goes.
    std::function<void(const QByteArray &)> onCommand;

private:
    void answer(const QByteArray &cmd)
    {
        received.append(cmd);
        if (onCommand)
            onCommand(cmd);
        QByteArray reply = m_replies.isEmpty() ? QByteArray("CLOSE") : m_replies.takeFirst();
        // "<reply>CLOSE": the reply, then the link drops.
        const bool close = reply.endsWith("CLOSE");
        if (close)
            reply.chop(5);
        if (!reply.isEmpty())
            m_sock->write(reply);
        if (close)
            m_sock->disconnectFromHost();
    }

    QTcpServer m_server;
    QTcpSocket *m_sock = nullptr;
    QByteArray m_rx;
    bool m_inData = false;
    bool m_ended = false;
    QList<QByteArray> m_replies;
};

class SessionTest : public vnotest::DataDirDbTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DataDirDbTest::SetUp());
        outDir = m_dir.path() + "/received";
        QDir().mkpath(outDir);
        QDir().mkpath(m_dir.path() + "/pool");
    }
    void TearDown() override
    {
        SetSessionPreviewFunction(nullptr);
        DataDirDbTest::TearDown();
    }

    bool startSmtp(const QStringList &extra = {})
    {
        const bool ok
            = nettest::startScript(smtp, "smtpd.py", QStringList { "--outdir", outDir } + extra);
        smtpPort = smtp.port();
        return ok;
    }

    AnsiString key(const StringList &lines)
    {
        StringList copy = lines;
        TMsgManager m(&copy);
        return m.MakeIndexKey();
    }
    // Queues the message with an original copy of its own text (a "#" transcript on top of
    // the original shows where it came from).
    AnsiString queue(const StringList &lines)
    {
        const AnsiString k = key(lines);
        EXPECT_TRUE(QueueMessageWithOriginal(VNDB, k, lines, lines));
        return k;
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
    StringList mailbox(const char *box)
    {
        StringList keys;
        ListMailbox(VNDB, box, keys);
        return keys;
    }
    StringList log()
    {
        StringList l;
        ReadLog(VNDB, "smtp", l);
        return l;
    }

    // Runs one session in its window until it has finished (a guard of two minutes keeps a
    // broken session from hanging the suite).
    std::unique_ptr<TSMTPDlg> runSession()
    {
        auto dlg = std::make_unique<TSMTPDlg>(&owner);
        QElapsedTimer t;
        t.start();
        while (!dlg->Session()->Finished() && t.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The session's end ran whole inside the last turn (its pause before the window closes
        // itself included): what it posted to its window and the owner is delivered now.
        settle();
        return dlg;
    }
    // Delivers the events posted so far, and those they post in turn.
    static void settle()
    {
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }
    // Turns the event loop until the server has seen the client's end of the link (a guard of a
    // minute), then delivers what that posted.
    static bool untilLinkEnded(const ScriptedServer &server)
    {
        QElapsedTimer t;
        t.start();
        while (!server.linkEnded() && t.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        settle();
        return server.linkEnded();
    }

    QByteArray received(int n) const
    {
        return vnotest::readFile(outDir + QString("/msg-%1.eml").arg(n));
    }
    QJsonObject envelope(int n) const
    {
        return QJsonDocument::fromJson(vnotest::readFile(outDir + QString("/msg-%1.json").arg(n)))
            .object();
    }

    StringList message(const AnsiString &subject, const AnsiString &host,
        std::initializer_list<AnsiString> extra = {})
    {
        StringList l { "From: Alice <alice@sender.example>", "To: bob@example.org",
            "Subject: " + subject, "Host: " + host };
        for (const AnsiString &e : extra)
            l.Add(e);
        l.Add("");
        l.Add("Hello Bob.");
        l.Add(".a line that starts with a dot");
        return l;
    }

    OwnerWindow owner;
    vnotest::Peer smtp;
    int smtpPort = 0;
    QString outDir;
};

} // namespace

TEST_F(SessionTest, QueueOfTwoIsDeliveredAndFiled)
{
    ASSERT_TRUE(startSmtp());
    const AnsiString host = "localhost:" + IntToStr(smtpPort);
    queue(message("first", host,
        { "Fcc: outbox", "Bcc: carol@example.net", "Proxy: none", "PgpBtn: 00", "Pgp: sign=;",
            "Sign-On: helo.example", "Fcc: second-fcc" }));
    queue(message("second", host));
    ASSERT_EQ(CountQueue(VNDB, "messages"), 2);

    auto dlg = runSession();
    TSendSession *s = dlg->Session();
    const AnsiString text = s->DisplayLines().Text();
    EXPECT_TRUE(text.contains("Sending message 1 of 2\r\n")) << text.constData();
    EXPECT_TRUE(text.contains("Sending message 2 of 2\r\n"));
    EXPECT_EQ(text.count("\r\nOk\r\n"), 2);
    EXPECT_TRUE(text.contains("2 sent \r\n"));
    EXPECT_TRUE(text.contains("All mail sent!"));
    EXPECT_EQ(s->SentCount(), 2);
    EXPECT_EQ(dlg->CancelBtn->text(), "Close");
    EXPECT_FALSE(dlg->Verbose->isHidden());

    // Queues emptied; the original with an Fcc: is filed, the other one dropped.
    EXPECT_EQ(CountQueue(VNDB, "messages"), 0);
    EXPECT_EQ(CountQueue(VNDB, "problems"), 0);
    EXPECT_EQ(CountQueue(VNDB, "original"), 0);
    EXPECT_EQ(mailbox("outbox").Count(), 1);
    EXPECT_EQ(mailbox("second-fcc").Count(), 0);

    // What the server got: the message's own header without any pseudo-header, the Bcc:
    // recipient only in the envelope, the body unchanged (dot-stuffing undone by the server).
    QByteArray first = received(1), second = received(2);
    if (first.contains("Subject: second"))
        std::swap(first, second);
    EXPECT_TRUE(
        first.startsWith("From: Alice <alice@sender.example>\r\nTo: bob@example.org\r\n"
                         "Subject: first\r\n\r\nHello Bob.\r\n.a line that starts with a dot\r\n"))
        << first.constData();
    for (const char *gone : { "Host:", "Fcc:", "Bcc:", "Proxy:", "PgpBtn:", "Pgp:", "Sign-On:" })
        EXPECT_FALSE(first.contains(gone)) << gone;
    const QJsonObject env
        = envelope(1).value("ehlo").toString() == "helo.example" ? envelope(1) : envelope(2);
    EXPECT_EQ(env.value("ehlo").toString(), "helo.example");
    EXPECT_EQ(env.value("mail_from").toString(), "alice@sender.example");
    EXPECT_EQ(env.value("rcpt_tos").toArray().size(), 2);
    const QJsonObject other = env == envelope(1) ? envelope(2) : envelope(1);
    EXPECT_EQ(other.value("ehlo").toString(), "sender.example"); // the sender's domain

    // The session's transcript in the log, starting at its head.
    const StringList l = log();
    ASSERT_GT(l.Count(), 3);
    EXPECT_TRUE(l[0].startsWith("Session: "));
    EXPECT_EQ(l[1], "Default proxy: none");
    EXPECT_GE(l.IndexOf("All mail sent!"), 0);

    // Verbose shows the protocol; unticked, the display as it stood before the summary.
    dlg->Verbose->setChecked(true);
    dlg->VerboseClick();
    EXPECT_TRUE(dlg->DisplayText().contains("> MAIL FROM:<alice@sender.example>"))
        << dlg->DisplayText().constData();
    dlg->Verbose->setChecked(false);
    dlg->VerboseClick();
    EXPECT_FALSE(dlg->DisplayText().contains("All mail sent!"));
    EXPECT_TRUE(dlg->DisplayText().contains("Sending message 2 of 2"));
}

// The verbose transcript keeps the first thousand lines of a message's data and then "> ...":
// a large attachment, four million encoded lines, is never held a second time in it. The
// server gets every line.
TEST_F(SessionTest, TheVerboseTranscriptKeepsTheFirstLinesOfTheData)
{
    ASSERT_TRUE(startSmtp());
    StringList l = message("long", "localhost:" + IntToStr(smtpPort));
    for (int i = 0; i < 3000; ++i)
        l.Add("body line " + IntToStr(i));
    queue(l);
    auto dlg = runSession();
    EXPECT_EQ(dlg->Session()->SentCount(), 1);
    const QByteArray got = received(1);
    EXPECT_TRUE(got.contains("\r\nbody line 0\r\n"));
    EXPECT_TRUE(got.endsWith("\r\nbody line 2999\r\n")) << got.right(100).constData();
    const StringList &verbose = dlg->Session()->VerboseLines();
    const int first = verbose.IndexOf("> body line 0");
    ASSERT_GE(first, 0) << verbose.Text().constData();
    const int dots = verbose.IndexOf("> ...");
    ASSERT_GT(dots, first);
    EXPECT_EQ(verbose.IndexOf("> body line 2999"), -1);
    // The data's lines before the "> ...", the header's among them, are the first thousand.
    int go = -1;
    for (int i = 0; i < verbose.Count(); ++i)
        if (verbose[i].startsWith("< 354"))
            go = i;
    ASSERT_GE(go, 0);
    EXPECT_EQ(dots - go - 1, 1000);
    EXPECT_EQ(verbose[dots - 1], "> body line " + IntToStr(999 - (first - go - 1)));
    EXPECT_EQ(verbose[dots + 1], "> .");
    EXPECT_TRUE(verbose[dots + 2].startsWith("< 250")) << verbose[dots + 2].constData();
    EXPECT_LT(verbose.Count(), 1100);
}

// Recipients on a second To:, Cc: and Bcc: line are recipients too: each is in RCPT TO, and no
// Bcc: line, the first or a later one, reaches the server. The header that leaves holds one To:
// and one Cc: (a message queued before that rule gets them at Send), its entries joined by ", ".
TEST_F(SessionTest, EveryRecipientLineIsInTheEnvelopeAndNoBccLineLeaves)
{
    ASSERT_TRUE(startSmtp());
    const AnsiString host = "localhost:" + IntToStr(smtpPort);
    queue(StringList { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Cc: cc1@example.org", "Bcc: bcc1@example.net", "To: to2@example.org, Two <to3@example.org>",
        "Cc: cc2@example.org,", " cc3@example.org", "Bcc: bcc2@example.net, bcc3@example.net",
        "Subject: lines", "Host: " + host, "", "Hello all." });
    auto dlg = runSession();
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    ASSERT_TRUE(text.contains("All mail sent!")) << text.constData();

    QStringList rcpt;
    for (const QJsonValue &v : envelope(1).value("rcpt_tos").toArray())
        rcpt << v.toString();
    EXPECT_EQ(rcpt,
        QStringList({ "bob@example.org", "to2@example.org", "to3@example.org", "cc1@example.org",
            "cc2@example.org", "cc3@example.org", "bcc1@example.net", "bcc2@example.net",
            "bcc3@example.net" }));
    const QByteArray sent = received(1);
    EXPECT_EQ(sent,
        "From: Alice <alice@sender.example>\r\n"
        "To: bob@example.org, to2@example.org, Two <to3@example.org>\r\n"
        "Cc: cc1@example.org, cc2@example.org, cc3@example.org\r\n"
        "Subject: lines\r\n\r\nHello all.\r\n");
    EXPECT_FALSE(sent.contains("bcc")) << sent.constData();
}

TEST_F(SessionTest, FailingHostKeepsTheMessageWithItsTranscript)
{
    // Nothing listens on the port: the one host entry fails, the message stays in the problem
    // queue, the session ends, and the next message waits in the mail queue.
    const vnotest::RefusingPort dead;
    const int deadPort = dead.port();
    const StringList failing
        = message("fails", "localhost:" + IntToStr(deadPort), { "Fcc: outbox" });
    const AnsiString k1 = queue(failing);
    const AnsiString k2 = queue(message("waits", "localhost:" + IntToStr(deadPort)));

    auto dlg = runSession();
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_FALSE(text.contains("All mail sent!"));
    EXPECT_TRUE(text.contains("Failed\r\n"));
    EXPECT_TRUE(text.contains("0 sent "));
    EXPECT_TRUE(text.contains("1 in problem queue ")) << text.constData();

    const StringList firstKeys = queueKeys("problems");
    ASSERT_EQ(firstKeys.Count(), 1);
    const AnsiString failed = firstKeys[0];
    const AnsiString waiting = failed == k1 ? k2 : k1;
    EXPECT_EQ(queueKeys("messages").Items(), QList<AnsiString> { waiting });
    // The copy in the problem queue is the queued text itself.
    EXPECT_EQ(queued("problems", failed)[0], "From: Alice <alice@sender.example>");
    EXPECT_TRUE(queued("problems", failed).Text().contains("Host: localhost:"));

    // The original carries the "#" transcript on top, then its own text.
    const StringList original = queued("original", failed);
    ASSERT_GT(original.Count(), 4);
    EXPECT_EQ(original[0], AnsiString(58, '#'));
    int end = 1;
    while (end < original.Count() && original[end].startsWith("#"))
        ++end;
    EXPECT_EQ(original[end - 1], "# ");
    StringList block;
    for (int i = 1; i < end - 1; ++i) {
        EXPECT_TRUE(original[i].startsWith("# ")) << original[i].constData();
        EXPECT_LE(original[i].size(), 56);
        block.Add(original[i].mid(2));
    }
    EXPECT_GE(block.IndexOf("Connecting to localhost:" + IntToStr(deadPort)), 0)
        << block.Text().constData();
    EXPECT_EQ(block[block.Count() - 2], "Failed");
    EXPECT_EQ(original[end], "From: Alice <alice@sender.example>");
    EXPECT_EQ(mailbox("outbox").Count(), 0);
    EXPECT_EQ(owner.takeBackProblem, 0); // Expert mode: nothing taken back

    // A later session strips the transcript again before it sends.
    ASSERT_TRUE(startSmtp());
    StringList again = original;
    TMsgManager m(&again);
    m.DeleteHeader("Host:");
    m.AddHeader("Host: localhost:" + IntToStr(smtpPort));
    ASSERT_TRUE(DeleteQueuedMessage(VNDB, "problems", failed));
    ASSERT_TRUE(DeleteQueuedMessage(VNDB, "messages", waiting));
    ASSERT_TRUE(WriteQueuedMessage(VNDB, "messages", failed, again));
    auto second = runSession();
    EXPECT_TRUE(second->Session()->DisplayLines().Text().contains("All mail sent!"));
    EXPECT_TRUE(received(1).startsWith("From: Alice")) << received(1).constData();
    EXPECT_FALSE(received(1).contains("####"));
}

TEST_F(SessionTest, AcceptedDataCountsAsDeliveredWhateverQuitDoes)
{
    struct Case {
        const char *name;
        QByteArray quitReply;
        bool delivered;
    };
    const Case cases[] = {
        { "link dropped at QUIT", "CLOSE", true },
        { "QUIT refused", "500 no\r\n", true },
        { "data refused", "", false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<QByteArray> replies { "250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n" };
        if (c.delivered)
            replies << "250 queued\r\n" << c.quitReply;
        else
            replies << "554 refused\r\n"
                    << "221 bye\r\n";
        ScriptedServer server("220 scripted\r\n", replies);
        const AnsiString k
            = queue(message(c.name, "127.0.0.1:" + IntToStr(server.port()), { "Fcc: outbox" }));
        auto dlg = runSession();
        const AnsiString text = dlg->Session()->DisplayLines().Text();
        EXPECT_EQ(text.contains("All mail sent!"), c.delivered) << text.constData();
        EXPECT_EQ(dlg->Session()->SentCount(), c.delivered ? 1 : 0);
        EXPECT_EQ(CountQueue(VNDB, "problems"), c.delivered ? 0 : 1);
        EXPECT_TRUE(server.data.contains("Hello Bob.\r\n..a line"));
        DeleteQueuedMessage(VNDB, "problems", k);
        DeleteQueuedMessage(VNDB, "original", k);
        MessageBoxSeam::clear();
    }
    EXPECT_EQ(mailbox("outbox").Count(), 2);
}

// The session's state is written before each message leaves and before its summary; when a
// write fails (and the user does not try again), nothing is reported as saved: a message whose
// move could not be written does not leave and stays in the mail queue, and a summary after a
// failed write says what is not on disk instead of "All mail sent!".
TEST_F(SessionTest, NothingLeavesOrIsSaidSavedWhenTheStateCannotBeWritten)
{
    struct Case {
        const char *name;
        bool failBeforeSending; // else only once the server was asked to QUIT
    };
    const Case cases[] = {
        { "before the message leaves", true },
        { "before the summary", false },
    };
    const AnsiString f = FromPath(m_dir.path()) + "/vn.db";
    const QString blocker = ToPath(f + ".tmp"); // a directory in the temporary file's place
    m_db = std::make_unique<TVNDB>(f);
    VNDB = m_db.get();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server("220 scripted\r\n",
            { "250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n",
                "221 byeCLOSE" });
        const AnsiString k
            = queue(message(c.name, "127.0.0.1:" + IntToStr(server.port()), { "Fcc: outbox" }));
        ASSERT_TRUE(VNDB->WriteNow());
        if (c.failBeforeSending) {
            ASSERT_TRUE(QDir().mkdir(blocker));
        }
        QTimer block;
        block.setInterval(5);
        QObject::connect(&block, &QTimer::timeout, [&] {
            if (server.received.contains("QUIT") && !QFileInfo::exists(blocker))
                QDir().mkdir(blocker);
        });
        block.start();
        MessageBoxSeam::queueAnswer(mrNo); // "try again?"
        MessageBoxSeam::queueAnswer(mrNo);
        auto dlg = runSession();
        block.stop();
        const AnsiString text = dlg->Session()->DisplayLines().Text();
        EXPECT_FALSE(text.contains("All mail sent!")) << text.constData();
        EXPECT_TRUE(text.contains("Problem! I couldn't save the database")) << text.constData();
        // One question for the one failure: the summary does not ask again.
        const auto shown = MessageBoxSeam::shown();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_TRUE(shown[0].text.startsWith("Problem! I failed to save the database"));
        if (c.failBeforeSending) {
            EXPECT_TRUE(text.contains("I haven't sent the message: it stays in the mail queue"));
            EXPECT_TRUE(server.received.isEmpty());
            EXPECT_EQ(queueKeys("messages").Items(), QList<AnsiString> { k });
            EXPECT_EQ(CountQueue(VNDB, "problems"), 0);
            EXPECT_FALSE(queued("original", k).IsEmpty());
            EXPECT_EQ(dlg->Session()->SentCount(), 0);
        } else {
            EXPECT_TRUE(server.data.contains("Hello Bob."));
            EXPECT_EQ(dlg->Session()->SentCount(), 1);
        }
        EXPECT_TRUE(VNDB->IsModified());
        ASSERT_TRUE(QDir().rmdir(blocker));
        MessageBoxSeam::clear();
        ASSERT_TRUE(VNDB->WriteNow());
        DeleteQueuedMessage(VNDB, "messages", k);
        DeleteQueuedMessage(VNDB, "original", k);
    }
}

TEST_F(SessionTest, HandedOverMessageIsPossiblyDeliveredUntilItIsFiled)
{
    struct Case {
        const char *name;
        QList<QByteArray> afterData; // the replies after "354 go"
        bool marked;                 // left marked possibly delivered in the problem queue
        int problems;
    };
    const Case cases[] = {
        { "accepted and filed", { "250 queued\r\n", "221 bye\r\n" }, false, 0 },
        { "refused after its data", { "554 refused\r\n", "221 bye\r\n" }, false, 1 },
        { "link lost after its data", { "CLOSE" }, true, 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<QByteArray> replies { "250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n" };
        replies << c.afterData;
        ScriptedServer server("220 scripted\r\n", replies);
        const AnsiString k = queue(message(c.name, "127.0.0.1:" + IntToStr(server.port())));
        auto dlg = runSession();
        EXPECT_EQ(CountQueue(VNDB, "problems"), c.problems);
        const AnsiString when = PossiblyDeliveredAt(VNDB, k);
        EXPECT_EQ(!when.isEmpty(), c.marked) << when.constData();
        if (c.marked) {
            EXPECT_TRUE(when.endsWith(" UTC")) << when.constData();
        }
        DeleteQueuedMessage(VNDB, "problems", k);
        DeleteQueuedMessage(VNDB, "original", k);
        ClearPossiblyDelivered(VNDB, k);
        MessageBoxSeam::clear();
    }
}

namespace {

// While it lives, the message-box seam runs a test's function as each box is shown, as the
// events a box's own loop handles would run (the defaults are checked all the same).
class WhileABoxIsShown {
public:
    explicit WhileABoxIsShown(std::function<void(const MessageBoxRecord &)> run)
    {
        current() = std::move(run);
        MessageBoxSeam::setCheck(&WhileABoxIsShown::check);
    }
    ~WhileABoxIsShown()
    {
        MessageBoxSeam::setCheck(&CheckQuestionDefault);
        current() = nullptr;
    }

private:
    static std::function<void(const MessageBoxRecord &)> &current()
    {
        static std::function<void(const MessageBoxRecord &)> run;
        return run;
    }
    static void check(const MessageBoxRecord &box)
    {
        CheckQuestionDefault(box);
        // A box shown from within is only recorded.
        static bool inside = false;
        if (!current() || inside)
            return;
        inside = true;
        current()(box);
        inside = false;
    }
};

// Directory syncs fail while it lives (and stop failing whatever ends the test).
struct FailingSyncs {
    ~FailingSyncs() { vnotest::failDirectorySync = false; }
};

const QList<QByteArray> kTakesTheData { "250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n" };
const QList<QByteArray> kDelivers
    = kTakesTheData + QList<QByteArray> { "250 queued\r\n", "221 bye\r\n" };

} // namespace

// The mark is written before the data goes; a mark that cannot be written sends nothing: the
// attempt ends as not delivered, and no other host is tried with a disk that fails.
TEST_F(SessionTest, NoDataGoesWhenTheMarkCannotBeWritten)
{
    const AnsiString f = FromPath(m_dir.path()) + "/vn.db";
    m_db = std::make_unique<TVNDB>(f);
    VNDB = m_db.get();
    FailingSyncs syncs;
    ScriptedServer server("220 scripted\r\n", kDelivers);
    server.onCommand = [](const QByteArray &cmd) {
        if (cmd.startsWith("RCPT TO:"))
            vnotest::failDirectorySync = true;
    };
    const AnsiString k = queue(message("unmarked", "127.0.0.1:" + IntToStr(server.port())));
    ASSERT_TRUE(VNDB->WriteNow());
    MessageBoxSeam::queueAnswer(mrNo); // "try again?"
    MessageBoxSeam::queueAnswer(mrNo); // (a summary that asked again)
    auto dlg = runSession();
    vnotest::failDirectorySync = false;
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_FALSE(server.received.contains("DATA")) << text.constData();
    EXPECT_TRUE(text.contains("Problem! I couldn't save the database, so I haven't sent the "
                              "message. \r\n"))
        << text.constData();
    EXPECT_TRUE(text.contains("Failed\r\n"));
    EXPECT_FALSE(text.contains("All mail sent!"));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(
        MessageBoxSeam::shown()[0].text.startsWith("Problem! I failed to save the database"));
    EXPECT_EQ(dlg->Session()->SentCount(), 0);
    EXPECT_EQ(queueKeys("problems").Items(), QList<AnsiString> { k });
    EXPECT_TRUE(PossiblyDeliveredAt(VNDB, k).isEmpty());
}

// A message that a server may have (its data went out whole, and the session never heard the
// server's answer) is never put back into the mail queue, where the next session would send it
// again: a cancel leaves it in the problem queue with its mark. And a session that finds the
// mark on a message in the mail queue asks before it sends it again.
TEST_F(SessionTest, CancelAfterTheDataWentOutKeepsTheMessageMarkedInTheProblemQueue)
{
    ScriptedServer server("220 scripted\r\n", kTakesTheData + QList<QByteArray> { "" });
    const AnsiString k = queue(message("no answer", "127.0.0.1:" + IntToStr(server.port())));
    auto dlg = std::make_unique<TSMTPDlg>(&owner);
    QElapsedTimer t;
    t.start();
    while (!server.received.contains("<data>") && t.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(server.received.contains("<data>"));
    dlg->CancelBtnClick();
    while (!dlg->Session()->Finished() && t.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(dlg->Session()->Finished());
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_TRUE(text.contains("\r\n\r\nUser canceled operation!\r\n\r\n It may have been "
                              "delivered already: it waits in the Problem Queue. \r\n"))
        << text.constData();
    EXPECT_EQ(CountQueue(VNDB, "messages"), 0);
    EXPECT_EQ(queueKeys("problems").Items(), QList<AnsiString> { k });
    EXPECT_FALSE(PossiblyDeliveredAt(VNDB, k).isEmpty());
    EXPECT_EQ(queued("original", k)[0], "From: Alice <alice@sender.example>");
    EXPECT_EQ(dlg->Session()->SentCount(), 0);
}

TEST_F(SessionTest, AMarkedMessageInTheMailQueueGoesAgainOnlyWhenTheUserSaysSo)
{
    for (const int answer : { mrNo, mrYes }) {
        SCOPED_TRACE(answer);
        ScriptedServer server("220 scripted\r\n", kDelivers);
        const AnsiString k = queue(message("marked", "127.0.0.1:" + IntToStr(server.port())));
        ASSERT_TRUE(MarkPossiblyDelivered(VNDB, k, "2026-12-15 14:50:51 UTC"));
        MessageBoxSeam::clear();
        MessageBoxSeam::queueAnswer(answer);
        auto dlg = runSession();
        const AnsiString text = dlg->Session()->DisplayLines().Text();
        ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
        const MessageBoxRecord box = MessageBoxSeam::shown()[0];
        EXPECT_EQ(box.text,
            shown("This message may have been delivered already: it was handed to the mail "
                  "server at 2026-12-15 14:50:51 UTC,  \nand the session ended before it "
                  "learned whether the server took it.  \n\nSend it again anyway?"));
        EXPECT_EQ(box.defaultResult, mrNo);
        if (answer == mrNo) {
            EXPECT_TRUE(server.received.isEmpty());
            EXPECT_TRUE(text.contains(" It may have been delivered already: I haven't sent it "
                                      "again. \r\nSend aborted\r\n"))
                << text.constData();
            EXPECT_EQ(queueKeys("problems").Items(), QList<AnsiString> { k });
            EXPECT_EQ(PossiblyDeliveredAt(VNDB, k), "2026-12-15 14:50:51 UTC");
            DeleteQueuedMessage(VNDB, "problems", k);
            DeleteQueuedMessage(VNDB, "original", k);
            ClearPossiblyDelivered(VNDB, k);
        } else {
            EXPECT_TRUE(server.data.contains("Hello Bob."));
            EXPECT_TRUE(text.contains("All mail sent!")) << text.constData();
            EXPECT_TRUE(PossiblyDeliveredAt(VNDB, k).isEmpty());
            EXPECT_EQ(CountQueue(VNDB, "problems") + CountQueue(VNDB, "messages"), 0);
        }
    }
}

// A failed attempt's log line gives the system's own words for a socket error, never a socket
// error number, and keeps what the client was doing: a TLS handshake that was cut off, a reply
// that never ended.
TEST_F(SessionTest, ErrorLinesSayWhatWentWrongInWords)
{
    const vnotest::RefusingPort dead;
    QByteArray endless;
    for (int i = 0; i < 1001; ++i)
        endless += "250-line\r\n";
    ScriptedServer tlsCut("220 scripted\r\n", { "250-hi\r\n250 STARTTLS\r\n", "220 go ahead\r\nCLOSE" });
    ScriptedServer neverEnds("220 scripted\r\n", { endless });
    struct Case {
        const char *name;
        int port;
        AnsiString line;
    };
    const Case cases[] = {
        { "refused", dead.port(), " ERROR: Connection refused\r\n" },
        { "TLS cut off", tlsCut.port(),
            " ERROR: Software caused connection abort (TLS handshake with 127.0.0.1 cut off: "
            "the server closed the connection)\r\n" },
        { "endless reply", neverEnds.port(),
            " ERROR: The reply from 127.0.0.1 ran past 1000 lines without an end\r\n" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AnsiString k = queue(message(c.name, "127.0.0.1:" + IntToStr(c.port)));
        auto dlg = runSession();
        const AnsiString text = dlg->Session()->DisplayLines().Text();
        EXPECT_TRUE(text.contains(c.line)) << text.constData();
        // The line under it says what failed, not which event reported it.
        EXPECT_FALSE(text.contains("Error at Session Connected")) << text.constData();
        if (c.port == dead.port()) {
            EXPECT_TRUE(text.contains(" Could not connect to 127.0.0.1:" + IntToStr(c.port)
                + ": Connection refused \r\n"))
                << text.constData();
        }
        EXPECT_FALSE(QRegularExpression(QStringLiteral("ERROR: *1\\d{4}")).match(ToQString(text)).hasMatch())
            << text.constData();
        EXPECT_EQ(CountQueue(VNDB, "problems"), 1);
        DeleteQueuedMessage(VNDB, "problems", k);
        DeleteQueuedMessage(VNDB, "original", k);
        MessageBoxSeam::clear();
    }
}

TEST_F(SessionTest, DeliveryIntoADirectory)
{
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    const QString dir = target.path();
    ASSERT_TRUE(vnotest::writeFile(dir + "/message1.txt", "old"));
    ASSERT_TRUE(vnotest::writeFile(dir + "/message3.txt", "old"));
    const StringList msg = message("to a folder", FromPath(dir) + "/",
        { "Fcc: outbox", "Sign-On: helo.example", "Proxy: none" });
    queue(msg);
    queue(message("second", FromPath(dir)));

    auto dlg = runSession();
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_TRUE(text.contains("OK! Message saved as: " + FromPath(dir) + "/message2.txt\r\n\r\n"))
        << text.constData();
    EXPECT_TRUE(text.contains("All mail sent!"));
    EXPECT_TRUE(text.contains("0 sent ")); // a file is no SMTP delivery
    EXPECT_EQ(vnotest::readFile(dir + "/message1.txt"), "old");
    EXPECT_EQ(vnotest::readFile(dir + "/message3.txt"), "old");
    // The first file is the message as queued without the fields that steer this program
    // (whoever takes the file on sends it to its recipients), with CR LF ends.
    const QByteArray first = vnotest::readFile(dir + "/message2.txt");
    EXPECT_EQ(first,
        "From: Alice <alice@sender.example>\r\nTo: bob@example.org\r\nSubject: to a folder\r\n"
        "\r\nHello Bob.\r\n.a line that starts with a dot\r\n");
    EXPECT_TRUE(vnotest::readFile(dir + "/message4.txt").contains("Subject: second"));
    // Delivered files are the user's alone.
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(dir + "/message2.txt").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(mailbox("outbox").Count(), 1);
    EXPECT_EQ(CountQueue(VNDB, "messages") + CountQueue(VNDB, "problems"), 0);
}

TEST_F(SessionTest, DirectoryRulesAndAFailedWrite)
{
    struct Case {
        AnsiString host;
        bool directory;
    } cases[] = {
        { FromPath(m_dir.path()), true },
        { FromPath(m_dir.path()) + "/", true },
        { "pool", false }, // relative: a host name, never a folder near the working directory
        { FromPath(m_dir.path()) + "/missing", false },
        { "smtp.example.org:25", false },
        { "", false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(TSendSession::IsDeliveryDirectory(c.host), c.directory) << c.host.constData();
    EXPECT_EQ(TSendSession::CandidateFileName("/d/", "message.txt", 3), "/d/message3.txt");
    EXPECT_EQ(TSendSession::CandidateFileName("/d/", "out.eml", 1), "/d/out1.eml");
    EXPECT_EQ(TSendSession::CandidateFileName("/d/", "out", 2), "/d/out2");

    // A folder that takes no files: the message fails (not a cancel) and stays in the problem
    // queue with its transcript.
    const AnsiString k = queue(message("unwritable", "/proc"));
    auto dlg = runSession();
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_TRUE(text.contains("FAILED saving message: /proc/message1.txt")) << text.constData();
    EXPECT_FALSE(text.contains("User canceled operation!"));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(
        MessageBoxSeam::shown()[0].text.startsWith("I failed to save the message to the directory: "
                                                   " \n/proc/\n\nThe exception reported was: \n"));
    EXPECT_EQ(queueKeys("problems").Items(), QList<AnsiString> { k });
    EXPECT_EQ(queued("original", k)[0], AnsiString(58, '#'));
}

TEST_F(SessionTest, CancelPutsTheMessageBackIntoTheMailQueue)
{
    // The server greets and then says nothing: the session waits for EHLO's reply.
    ScriptedServer server("220 slow\r\n", { "" });
    const AnsiString k = queue(message("cancelled", "127.0.0.1:" + IntToStr(server.port())));
    auto dlg = std::make_unique<TSMTPDlg>(&owner);
    QElapsedTimer t;
    t.start();
    while (server.received.isEmpty() && t.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_FALSE(server.received.isEmpty());
    dlg->CancelBtnClick();
    while (!dlg->Session()->Finished() && t.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_TRUE(text.contains("\r\n\r\nUser canceled operation!\r\n\r\n")) << text.constData();
    EXPECT_EQ(queueKeys("messages").Items(), QList<AnsiString> { k });
    EXPECT_EQ(CountQueue(VNDB, "problems"), 0);
    EXPECT_EQ(queued("original", k)[0], "From: Alice <alice@sender.example>");
}

TEST_F(SessionTest, CancelAfterTheServerTookTheDataDoesNotSendItAgain)
{
    // The data is accepted; QUIT gets no answer, so the session still waits when Cancel comes.
    ScriptedServer server("220 slow\r\n",
        { "250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "" });
    const AnsiString k
        = queue(message("taken", "127.0.0.1:" + IntToStr(server.port()), { "Fcc: outbox" }));
    auto dlg = std::make_unique<TSMTPDlg>(&owner);
    QElapsedTimer t;
    t.start();
    while (!server.received.contains("QUIT") && t.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(server.received.contains("QUIT"));
    dlg->CancelBtnClick();
    while (!dlg->Session()->Finished() && t.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(dlg->Session()->Finished());
    EXPECT_TRUE(server.data.contains("Hello Bob."));
    // Delivered once: not back in the mail queue, out of the problem queue, filed by Fcc.
    EXPECT_EQ(dlg->Session()->SentCount(), 1);
    EXPECT_EQ(CountQueue(VNDB, "messages"), 0);
    EXPECT_EQ(CountQueue(VNDB, "problems"), 0);
    EXPECT_EQ(mailbox("outbox").Count(), 1);
    EXPECT_TRUE(queued("original", k).IsEmpty());
}

TEST_F(SessionTest, ClosingTheWindowAfterTheServerTookTheDataCountsItAsSent)
{
    ScriptedServer server("220 slow\r\n",
        { "250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "" });
    const AnsiString k
        = queue(message("taken", "127.0.0.1:" + IntToStr(server.port()), { "Fcc: outbox" }));
    {
        auto dlg = std::make_unique<TSMTPDlg>(&owner);
        QElapsedTimer t;
        t.start();
        while (!server.received.contains("QUIT") && t.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(server.received.contains("QUIT"));
        dlg->close();
        ASSERT_TRUE(untilLinkEnded(server));
    }
    settle();
    EXPECT_TRUE(server.data.contains("Hello Bob."));
    EXPECT_EQ(CountQueue(VNDB, "messages"), 0);
    EXPECT_EQ(CountQueue(VNDB, "problems"), 0);
    EXPECT_EQ(mailbox("outbox").Count(), 1);
    EXPECT_TRUE(queued("original", k).IsEmpty());
}

TEST_F(SessionTest, ClosingTheWindowEarlyStopsWhereItIs)
{
    ScriptedServer server("220 slow\r\n", { "" });
    const AnsiString k = queue(message("closed early", "127.0.0.1:" + IntToStr(server.port())));
    {
        auto dlg = std::make_unique<TSMTPDlg>(&owner);
        QElapsedTimer t;
        t.start();
        while (server.received.isEmpty() && t.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_FALSE(server.received.isEmpty());
        dlg->close();
        EXPECT_FALSE(dlg->Session()->Client().Connected());
        ASSERT_TRUE(untilLinkEnded(server));
        EXPECT_FALSE(dlg->Session()->Client().Connected());
    }
    settle();
    // No summary, no log; the message stays in the problem queue with its original unchanged.
    EXPECT_TRUE(log().IsEmpty());
    EXPECT_EQ(queueKeys("problems").Items(), QList<AnsiString> { k });
    EXPECT_EQ(queued("original", k)[0], "From: Alice <alice@sender.example>");
}

TEST_F(SessionTest, MissingProxyEndsTheSession)
{
    ASSERT_TRUE(startSmtp());
    ASSERT_TRUE(WriteIniText(SEC_SETTINGS, "smtpproxy", "gone"));
    queue(message("stays", "localhost:" + IntToStr(smtpPort)));
    auto dlg = runSession();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::shown()[0].text,
        shown("The default SMTP proxy you've been using, gone, is missing!  \nI won't send "
              "without it: pick another proxy, or none. "));
    // The choice stays: the next session stops again instead of sending directly.
    EXPECT_EQ(ReadIniText(SEC_SETTINGS, "smtpproxy"), "gone");
    EXPECT_EQ(CountQueue(VNDB, "messages"), 1);
    MessageBoxSeam::clear();
    auto again = runSession();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::shown()[0].text.startsWith(
        "The default SMTP proxy you've been using, gone, is missing!"));
    EXPECT_EQ(CountQueue(VNDB, "messages"), 1);
    EXPECT_FALSE(QFile::exists(outDir + "/msg-1.eml")); // nothing went out directly

    // A default that exists but cannot carry mail (no SMTP port) stops the message the same way,
    // and stays the default.
    MessageBoxSeam::clear();
    StringList unusable { "host=127.0.0.1", "socks=5", "smtpproxy=1" };
    ASSERT_TRUE(SetProxyConfig(VNDB, "gone", unusable));
    auto third = runSession();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::shown()[0].text,
        shown("The default proxy you have selected, gone, is missing. Your message  \nis in the "
              "Problem Queue. You'll need to change to another proxy."));
    EXPECT_TRUE(third->Session()->DisplayLines().Text().contains("Send aborted"));
    EXPECT_EQ(ReadIniText(SEC_SETTINGS, "smtpproxy"), "gone");
    EXPECT_FALSE(QFile::exists(outDir + "/msg-1.eml"));
    ASSERT_EQ(CountQueue(VNDB, "problems"), 1);
    {
        const StringList k = queueKeys("problems");
        StringList m = queued("problems", k[0]);
        ASSERT_TRUE(DeleteQueuedMessage(VNDB, "problems", k[0]));
        ASSERT_TRUE(WriteQueuedMessage(VNDB, "messages", k[0], m));
    }
    ASSERT_TRUE(WriteProxies(VNDB, StringList()));
    ASSERT_TRUE(WriteIniText(SEC_SETTINGS, "smtpproxy", "none"));

    // A "Proxy:" field naming no profile: the message stays in the problem queue untouched.
    MessageBoxSeam::clear();
    StringList keys = queueKeys("messages");
    StringList m = queued("messages", keys[0]);
    TMsgManager(&m).AddHeader("Proxy: nowhere");
    WriteQueuedMessage(VNDB, "messages", keys[0], m);
    auto second = runSession();
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_TRUE(MessageBoxSeam::shown()[0].text.startsWith(
        "The proxy you've assigned in your Proxy header, nowhere, is missing!"));
    EXPECT_TRUE(second->Session()->DisplayLines().Text().contains("Send aborted"));
    EXPECT_EQ(queueKeys("problems").Items(), keys.Items());
    EXPECT_EQ(queued("original", keys[0])[0], "From: Alice <alice@sender.example>");
}

TEST_F(SessionTest, ProfileWithStartTlsAuthLoginAndARandomDate)
{
    const nettest::Certs &c = nettest::certs();
    ASSERT_TRUE(c.ok) << c.error.toStdString();
    ASSERT_TRUE(startSmtp({ "--cert", c.serverPem, "--key", c.serverKey, "--require-starttls",
        "--auth", "user1:s3cret-pw" }));
    AnsiString stored;
    ASSERT_TRUE(ProtectPassword("s3cret-pw", stored));
    StringList profile;
    profile.SetValue("host", "localhost");
    profile.SetValue("port", IntToStr(smtpPort));
    profile.SetValue("tls", "TLS");
    profile.SetValue("auth", "1");
    profile.SetValue("userid", "user1");
    profile.SetValue("password", stored);
    ASSERT_TRUE(SetSmtpHostConfig(VNDB, "Work", profile));
    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "subrandomdate", true));
    queue(message("tls", "Work", { "Date: Thu, 01 Jan 1970 00:00:00 +0000" }));

    auto dlg = std::make_unique<TSMTPDlg>(&owner);
    dlg->Session()->Context().AddTrustedCaFile(FromPath(c.caPem));
    QElapsedTimer t;
    t.start();
    while (!dlg->Session()->Finished() && t.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_TRUE(text.contains("All mail sent!")) << text.constData();
    EXPECT_TRUE(text.contains("Connected to localhost:" + IntToStr(smtpPort)));
    EXPECT_TRUE(envelope(1).value("tls").toBool());
    EXPECT_EQ(envelope(1).value("auth").toString(), "user1");
    // The password never shows in the protocol transcript.
    const AnsiString verbose = dlg->Session()->VerboseLines().Text();
    EXPECT_FALSE(verbose.contains("s3cret"));
    EXPECT_FALSE(verbose.contains(QByteArray("s3cret-pw").toBase64()));
    EXPECT_TRUE(verbose.contains("> STARTTLS"));

    // One Date: line, the random one, within the last four days.
    const QByteArray got = received(1);
    EXPECT_EQ(got.count("\r\nDate: "), 1);
    const qsizetype at = got.indexOf("\r\nDate: ") + 8;
    const QDateTime date = QDateTime::fromString(
        QString::fromLatin1(got.mid(at, got.indexOf("\r\n", at) - at)), Qt::RFC2822Date);
    ASSERT_TRUE(date.isValid()) << got.constData();
    EXPECT_TRUE(got.mid(at, got.indexOf("\r\n", at) - at).endsWith(" +0000")); // no time zone
    const qint64 age = date.secsTo(QDateTime::currentDateTime());
    EXPECT_GE(age, -5);
    EXPECT_LT(age, 345600 + 60);
}

TEST_F(SessionTest, PostsAndAttachmentsArePreparedBeforeTheyLeave)
{
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    const QString attachment = target.path() + "/note.txt";
    ASSERT_TRUE(vnotest::writeFile(attachment, "attached text\n"));
    const QString out = target.path() + "/out";
    ASSERT_TRUE(QDir().mkpath(out));
    queue(StringList { "From: alice@sender.example", "Newsgroups: alt.test",
        "References: <a@x>  <b@x>", "\t<c@x>", "Subject: post",
        "Attachment: " + FromPath(attachment), "Host: " + FromPath(out), "", "body" });
    auto dlg = runSession();
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_TRUE(text.contains(" attaching ")) << text.constData();
    EXPECT_TRUE(text.contains("All mail sent!"));
    const QByteArray saved = vnotest::readFile(out + "/message1.txt");
    EXPECT_TRUE(saved.contains("\r\nReferences: <a@x>\r\n <b@x>\r\n <c@x>\r\nSubject: post\r\n"))
        << saved.constData();
    EXPECT_TRUE(saved.contains("multipart/mixed"));
    EXPECT_TRUE(saved.contains("note.txt"));
    EXPECT_FALSE(saved.contains("Attachment:"));
}

TEST_F(SessionTest, SendQueuedMailClosesByItselfOnlyWhenAsked)
{
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "expertmode", true));
    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "closesmtp", true));
    queue(message("auto", FromPath(target.path())));
    EXPECT_TRUE(SendQueuedMail(&owner));
    EXPECT_EQ(owner.statuses, (QList<AnsiString> { " Sending...", "" }));
    EXPECT_TRUE(QFile::exists(target.path() + "/message1.txt"));

    // Whistle Blower mode: the window waits for the user; closing it with a failed message in
    // the problem queue asks the owner to take that message back.
    ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "expertmode", false));
    queue(message("fails", "/proc"));
    QTimer closer;
    TSMTPDlg *running = nullptr;
    closer.setInterval(50);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<TSMTPDlg *>(w);
                d && d->isVisible() && d->Session()->Finished()) {
                running = d;
                d->CancelBtn->click(); // reads "Close" now
            }
    });
    closer.start();
    EXPECT_FALSE(SendQueuedMail(&owner));
    EXPECT_NE(running, nullptr);
    EXPECT_EQ(owner.takeBackProblem, 1);
    EXPECT_EQ(owner.takeBackMail, 0);
}

TEST_F(SessionTest, ThroughATorProxyTheNameIsResolvedByTheProxy)
{
    ASSERT_TRUE(startSmtp());
    const QString socksLog = m_dir.path() + "/socks.log";
    vnotest::Peer socks;
    ASSERT_TRUE(nettest::startScript(socks, "socksd.py",
        { "--log", socksLog, "--user", "tor-user", "--password", "tor-pw", "--map",
            "smtp.hidden.onion=127.0.0.1" }));
    const int socksPort = socks.port();
    AnsiString stored;
    ASSERT_TRUE(ProtectPassword("tor-pw", stored));
    StringList proxy;
    proxy.SetValue("host", "127.0.0.1");
    proxy.SetValue("smtpport", IntToStr(socksPort));
    proxy.SetValue("socks", "5");
    proxy.SetValue("tor", "1");
    proxy.SetValue("auth", "1");
    proxy.SetValue("userid", "tor-user");
    proxy.SetValue("password", stored);
    proxy.SetValue("smtpproxy", "1");
    ASSERT_TRUE(SetProxyConfig(VNDB, "tor", proxy));
    queue(message("via tor", "smtp.hidden.onion:" + IntToStr(smtpPort), { "Proxy: tor" }));

    auto dlg = runSession();
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_TRUE(text.contains("Proxy: tor\r\n")) << text.constData();
    EXPECT_TRUE(text.contains("All mail sent!"));
    EXPECT_EQ(vnotest::readFile(socksLog),
        "5 name smtp.hidden.onion " + QByteArray::number(smtpPort) + " tor-user\n");
    // Without a Sign-On: field the EHLO name through Tor is the torsignon setting.
    EXPECT_EQ(envelope(1).value("ehlo").toString(), DEFAULT_TOR_SIGNON);
    EXPECT_FALSE(received(1).contains("Proxy:"));
}

// No field that steers this program reaches a recipient, by SMTP or through a directory; a
// "Post:" goes out as the "Newsgroups:" it stands for, where it stood.
TEST_F(SessionTest, NoPseudoHeaderReachesARecipient)
{
    ASSERT_TRUE(startSmtp());
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    const QString dir = target.path();
    auto steering = [](const AnsiString &subject, const AnsiString &host) {
        return StringList { "From: Alice <alice@sender.example>", "To: bob@example.org",
            "Post: alt.test, alt.anonymous", "Subject: " + subject, "Attachment:",
            "Host: " + host, "Fcc: outbox", "PgpBtn: 00", "Pgp: sign=;", "Sign-On: helo.example",
            "Proxy: none", "Fcc: second-fcc", "Proxy: none", "", "Hello Bob." };
    };
    queue(steering("by smtp", "localhost:" + IntToStr(smtpPort)));
    queue(steering("to a folder", FromPath(dir)));
    auto dlg = runSession();
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    ASSERT_TRUE(text.contains("All mail sent!")) << text.constData();

    const QByteArray sent = received(1);
    EXPECT_TRUE(sent.startsWith("From: Alice <alice@sender.example>\r\nTo: bob@example.org\r\n"
                                "Newsgroups: alt.test,alt.anonymous\r\nSubject: by smtp\r\n\r\n"
                                "Hello Bob.\r\n"))
        << sent.constData();
    EXPECT_EQ(envelope(1).value("ehlo").toString(), "helo.example"); // still used, never sent
    const QByteArray saved = vnotest::readFile(dir + "/message1.txt");
    EXPECT_EQ(saved,
        "From: Alice <alice@sender.example>\r\nTo: bob@example.org\r\n"
        "Newsgroups: alt.test,alt.anonymous\r\nSubject: to a folder\r\n\r\nHello Bob.\r\n");
    for (const QByteArray &out : { sent, saved })
        for (const char *gone : { "Post:", "Attachment:", "Host:", "Fcc:", "PgpBtn:", "Pgp:",
                 "Sign-On:", "Proxy:" })
            EXPECT_FALSE(out.contains(gone)) << gone;
    // The originals are filed by their first Fcc: as before.
    EXPECT_EQ(mailbox("outbox").Count(), 2);
}

// An .onion "Host:" is never looked up in the local DNS: without a Tor proxy the host is refused
// and the session says why; the message stays in the problem queue with that reason on top.
TEST_F(SessionTest, OnionHostWithoutTorIsRefused)
{
    ASSERT_TRUE(startSmtp());
    // A profile whose host is an onion name counts the same as a host name in the field.
    StringList profile { "host=smtp.hidden.onion", "port=" + IntToStr(smtpPort), "tls=none" };
    ASSERT_TRUE(SetSmtpHostConfig(VNDB, "Hidden", profile));
    for (const AnsiString &host :
        { AnsiString("smtp.hidden.onion:") + IntToStr(smtpPort), AnsiString("Hidden") }) {
        SCOPED_TRACE(host.constData());
        const AnsiString k = queue(message("onion", host));
        auto dlg = runSession();
        const AnsiString text = dlg->Session()->DisplayLines().Text();
        EXPECT_TRUE(text.contains(" ERROR: smtp.hidden.onion is a Tor onion host: I can only reach "
                                  "it through a Tor proxy.\r\n"))
            << text.constData();
        EXPECT_FALSE(text.contains("Connecting to")) << text.constData();
        EXPECT_FALSE(text.contains("All mail sent!"));
        EXPECT_EQ(queueKeys("problems").Items(), QList<AnsiString> { k });
        EXPECT_TRUE(queued("original", k).Text().contains("is a Tor onion host"));
        EXPECT_FALSE(QFile::exists(outDir + "/msg-1.eml"));
        ASSERT_TRUE(DeleteQueuedMessage(VNDB, "problems", k));
        ASSERT_TRUE(DeleteQueuedMessage(VNDB, "original", k));
    }
}

TEST(SessionLog, TrimmedAtSessionHeadsKeepingTheNewestWhole)
{
    auto session = [](const char *tag, int body) {
        StringList s { AnsiString("Session: ") + tag, "Default proxy: none", "" };
        for (int i = 0; i < body; ++i)
            s.Add(AnsiString(tag) + " line " + IntToStr(i));
        return s;
    };
    struct Case {
        const char *name;
        int oldBody, newBody, max;
        const char *firstSession; // the session the log begins with
        int count;
    } cases[] = {
        { "both fit", 2, 2, 100, "old", 11 },
        { "old one dropped", 5, 2, 10, "new", 5 },
        { "newest longer than the limit is kept whole", 5, 20, 10, "new", 23 },
        { "limit zero", 1, 1, 0, "new", 4 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StringList log = session("old", c.oldBody);
        TSendSession::AppendSessionToLog(log, session("new", c.newBody), c.max);
        ASSERT_GT(log.Count(), 0);
        EXPECT_EQ(log[0], AnsiString("Session: ") + c.firstSession);
        EXPECT_EQ(log.Count(), c.count);
        EXPECT_TRUE(log.Count() <= c.max || log[0] == "Session: new");
    }
    // Leading lines of an old, cut session never stay.
    StringList log { "x", "y", "Session: a", "1" };
    TSendSession::AppendSessionToLog(log, StringList { "Session: b", "2" }, 5);
    EXPECT_EQ(log.Items(), (QList<AnsiString> { "Session: a", "1", "", "Session: b", "2" }));
}

TEST(SessionTranscript, HashBlockWrappedAt54)
{
    StringList block;
    TSendSession::MakeSessionTranscript(
        StringList { "Sending message 1 of 1", AnsiString(70, 'x') + " tail", "Failed", "" },
        block);
    ASSERT_GE(block.Count(), 5);
    EXPECT_EQ(block[0], AnsiString(58, '#'));
    EXPECT_EQ(block[1], "# Sending message 1 of 1");
    EXPECT_EQ(block[block.Count() - 1], "# ");
    for (const AnsiString &l : block)
        EXPECT_LE(l.size(), 58);
    EXPECT_GE(block.IndexOf("# Failed"), 0);
}

// ---- the log viewer -----------------------------------------------------------------------------

TEST(SmtpLogViewer, ChainsOnly)
{
    const StringList log { "Session: 2026-01-01 10:00:00", "Default proxy: none", "",
        "Sending message 1 of 1", " Encountered mixmaster message ",
        " Mixmaster reports 2 chains: ", " r1,r2", " r3,r2", " ",
        "Sending mixmaster packet 1 of 2  ", "", "Session: 2026-01-02 10:00:00",
        "Default proxy: none", "Sending message 1 of 1", "Session: 2026-01-03 10:00:00",
        " Mixmaster reports 1 chain: ", " r4,r1", " ", "Session: 2026-01-04 10:00:00",
        " Mixmaster reports error codition: " };
    EXPECT_EQ(SmtpLogChains(log).Items(),
        (QList<AnsiString> { "Session: 2026-01-01 10:00:00", "r1,r2", "r3,r2", "",
            "Session: 2026-01-02 10:00:00", "Session: 2026-01-03 10:00:00", "r4,r1", "",
            "Session: 2026-01-04 10:00:00" }));
}

TEST(SmtpLogViewer, ShowsFiltersAndClears)
{
    QTemporaryDir dir;
    qputenv("VNO_DATADIR", dir.path().toLocal8Bit());
    ASSERT_TRUE(InitDataDirectories());
    TVNDB db("");
    VNDB = &db;
    MessageBoxSeam::clear();
    const StringList log { "Session: 1", "Default proxy: none",
        " Mixmaster reports 1 chain: ", " r1,r2", " ", "1 sent " };
    ASSERT_TRUE(WriteLog(VNDB, "smtp", log));
    {
        TLogDlg dlg(nullptr);
        dlg.LoadLog();
        EXPECT_EQ(FromQString(dlg.Viewer->toPlainText()),
            AnsiString("Session: 1\nDefault proxy: "
                       "none\n Mixmaster reports 1 "
                       "chain: \n r1,r2\n \n1 sent "));
        EXPECT_TRUE(dlg.Viewer->textCursor().atEnd());
        dlg.ChainsBox->setChecked(true);
        dlg.ChainsBoxClick();
        EXPECT_EQ(dlg.Viewer->toPlainText(), "Session: 1\nr1,r2\n");
        dlg.ChainsBox->setChecked(false);
        dlg.ChainsBoxClick();
        EXPECT_TRUE(dlg.Viewer->toPlainText().endsWith("1 sent "));
        dlg.PopupMenu1Popup();
        EXPECT_TRUE(dlg.Clear1->isEnabled());

        // Cancel keeps the log; OK empties viewer and log.
        MessageBoxSeam::queueAnswer(mrCancel);
        dlg.Clear1Click();
        EXPECT_EQ(MessageBoxSeam::last().text, shown("Clear the SMTP log now?   "));
        StringList kept;
        ReadLog(VNDB, "smtp", kept);
        EXPECT_EQ(kept, log);
        MessageBoxSeam::queueAnswer(mrOk);
        dlg.Clear1Click();
        EXPECT_TRUE(dlg.Viewer->toPlainText().isEmpty());
        StringList cleared;
        ReadLog(VNDB, "smtp", cleared);
        EXPECT_TRUE(cleared.IsEmpty());
        dlg.PopupMenu1Popup();
        EXPECT_FALSE(dlg.Copy1->isEnabled());
        EXPECT_FALSE(dlg.Selectall1->isEnabled());
        EXPECT_FALSE(dlg.Clear1->isEnabled());
    }
    VNDB = nullptr;
    qunsetenv("VNO_DATADIR");
    ResetDataDirectories();
}

// ---- Mixmaster packets
// ----------------------------------------------------------------------------

namespace {

using namespace mixtest;

const std::vector<SimRemailer> &Network()
{
    static const std::vector<SimRemailer> net = MakeNetwork({ "CNm", "CNm", "CNm", "C" });
    return net;
}

const char *kRlist = "$remailer{\"r1\"} = \"<r1@remailer.example> mix middle post\";\n"
                     "$remailer{\"r2\"} = \"<r2@remailer.example> mix post\";\n"
                     "$remailer{\"r3\"} = \"<r3@remailer.example> mix post\";\n"
                     "$remailer{\"r4\"} = \"<r4@remailer.example> mix\";\n";

class PacketSessionTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        SetMixlibEntryPoints(LinkedMixlibEntryPoints());
        ASSERT_TRUE(WriteMixCfg());
        put("pubring.mix", QByteArray::fromStdString(PubringText(Network())));
        put("mlist.txt", QByteArray::fromStdString(MlistText(Network(), { { "r4", "r2" } })));
        put("rlist.txt", kRlist);
        MixlibInit(MixDataDir());
    }
    void TearDown() override
    {
        MixlibExit();
        SetMixlibEntryPoints(LinkedMixlibEntryPoints());
        SetEraserEntryPoints(LinkedEraserEntryPoints());
        SessionTest::TearDown();
    }
    void put(const QString &name, const QByteArray &data)
    {
        ASSERT_TRUE(vnotest::writeFile(m_dir.filePath(name), data));
    }
};

} // namespace

TEST_F(PacketSessionTest, EachPacketGoesInItsOwnConnectionWithTheSavedLinesOnTop)
{
    // Random text does not compress below two chunks: one packet file per chunk.
    ASSERT_TRUE(startSmtp());
    StringList msg { "From: Alice <alice@sender.example>", "To: bob@example.org",
        "Subject: through the chain", "Chain: r1,*,r2", "Host: localhost:" + IntToStr(smtpPort),
        "Sign-On: helo.example", "Proxy: none", "Fcc: outbox", "", "Secret words." };
    const std::string body = mixlib::Base64Encode(mixlib::RandomBytes(20000));
    for (size_t i = 0; i < body.size(); i += 64)
        msg.Add(AnsiString::fromStdString(body.substr(i, 64)));
    queue(msg);

    auto dlg = runSession();
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_TRUE(
        text.contains(" Encountered mixmaster message \r\n Mixmaster reports 1 chain: \r\n r1,"))
        << text.constData();
    int packets = 0;
    while (QFile::exists(outDir + QString("/msg-%1.eml").arg(packets + 1)))
        ++packets;
    ASSERT_GE(packets, 2);
    for (int n = 1; n <= packets; ++n)
        EXPECT_TRUE(text.contains(
            "Sending mixmaster packet " + IntToStr(n) + " of " + IntToStr(packets) + "  \r\n"));
    EXPECT_EQ(text.count("\r\nOk\r\n"), packets);
    EXPECT_TRUE(text.contains("All mail sent!"));
    EXPECT_EQ(dlg->Session()->SentCount(), packets);
    EXPECT_EQ(mailbox("outbox").Count(), 1); // filed once, after the last packet
    EXPECT_EQ(CountQueue(VNDB, "original"), 0);
    EXPECT_TRUE(MixPoolPackets().IsEmpty());

    // Each packet: the saved From: on top of the packet's own header, no steering lines, and
    // a real packet for r1 that peels to the middle remailer.
    for (int n = 1; n <= packets; ++n) {
        SCOPED_TRACE(n);
        QByteArray got = received(n);
        EXPECT_TRUE(got.startsWith(
            "From: Alice <alice@sender.example>\r\nTo: r1@remailer.example\r\n\r\n::\r\n"))
            << got.left(200).constData();
        for (const char *gone : { "Host:", "Sign-On:", "Proxy:", "Fcc:", "Secret words" })
            EXPECT_FALSE(got.contains(gone)) << gone;
        EXPECT_EQ(envelope(n).value("ehlo").toString(), "helo.example");
        EXPECT_EQ(envelope(n).value("mail_from").toString(), "alice@sender.example");
        EXPECT_EQ(envelope(n).value("rcpt_tos").toArray().at(0).toString(), "r1@remailer.example");
        PoolFile f = ParsePoolFile(got.replace("\r\n", "\n").toStdString());
        ASSERT_EQ(f.error, "");
        HopResult h = PeelHop(Network(), f.packet);
        ASSERT_TRUE(h.ok) << h.error;
        EXPECT_EQ(h.remailer, "r1");
        EXPECT_NE(h.nextAddress, "r1@remailer.example");
        EXPECT_TRUE(QByteArray::fromStdString(h.nextAddress).endsWith("@remailer.example"));
    }
    // The verbose transcript leaves the armoured body out.
    EXPECT_EQ(dlg->Session()->VerboseLines().IndexOf("> 20480"), -1);
    EXPECT_GE(dlg->Session()->VerboseLines().IndexOf("> ..."), 0);

    // The log viewer's chain filter finds this session's chain.
    const StringList chains = SmtpLogChains(log());
    ASSERT_EQ(chains.Count(), 3);
    EXPECT_TRUE(chains[0].startsWith("Session: "));
    EXPECT_TRUE(chains[1].startsWith("r1,") && chains[1].endsWith(",r2")) << chains[1].constData();
    EXPECT_EQ(chains[2], "");
}

// Two copies of a one-chunk message: each copy is the whole message. One copy that went out
// delivers it, so a failed other copy must not fail the message: sent again later it would
// arrive twice. Only when every copy failed is the message kept as failed.
TEST_F(PacketSessionTest, AFailedCopyDoesNotFailAMessageAnotherCopyCarries)
{
    put("mlist.txt", QByteArray::fromStdString(MlistText(Network())));
    MixlibInit(MixDataDir());
    const QList<QByteArray> ok { "250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
        "250 queued\r\n", "221 bye\r\n" };
    const QList<QByteArray> refused { "CLOSE" }; // the link drops at EHLO
    struct Case {
        const char *name;
        QList<QByteArray> replies;
        bool delivered;
    } cases[] = {
        { "second copy fails", ok + refused, true },
        { "first copy fails", refused + ok, true },
        { "both copies fail", refused + refused, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server("220 scripted\r\n", c.replies);
        StringList msg { "From: alice@sender.example", "To: bob@example.org",
            "Subject: two copies", "Chain: r1,*,*,r2; copies=2",
            "Host: 127.0.0.1:" + IntToStr(server.port()), "", "The same text twice." };
        const AnsiString k = queue(msg);
        auto dlg = runSession();
        const AnsiString text = dlg->Session()->DisplayLines().Text();
        EXPECT_TRUE(text.contains("Sending mixmaster packet 2 of 2  ")) << text.constData();
        EXPECT_EQ(server.received.count("<data>"), c.delivered ? 1 : 0);
        EXPECT_EQ(text.contains("All mail sent!"), c.delivered) << text.constData();
        // The first failure always has a copy that went out or one still to go.
        EXPECT_EQ(text.count(" Another copy of this packet carries its part: going on."), 1);
        EXPECT_EQ(queueKeys("problems").Count(), c.delivered ? 0 : 1);
        EXPECT_EQ(CountQueue(VNDB, "original"), c.delivered ? 0 : 1);
        EXPECT_EQ(CountQueue(VNDB, "messages"), 0);
        DeleteQueuedMessage(VNDB, "problems", k);
        DeleteQueuedMessage(VNDB, "original", k);
        MessageBoxSeam::clear();
    }
}

namespace {

// Two host entries for a message or packet to r1: the mail exchanger "first" (a profile on
// first's port) from mix.tls, then the message's "Host:" on second's port.
void twoHostsForR1(int first, int second, StringList &headers)
{
    StringList profile;
    profile.SetValue("host", "127.0.0.1");
    profile.SetValue("port", IntToStr(first));
    profile.SetValue("tls", "none");
    ASSERT_TRUE(SetSmtpHostConfig(VNDB, "first", profile));
    StringList mix;
    mix.SetValue("mxdirect", "1");
    ASSERT_TRUE(SetSettingGroup(VNDB, GRP_MIX, mix));
    ASSERT_TRUE(vnotest::writeFile(ToPath(MixTlsFile()), "r1=first,10,no,no,no,no\n"));
    headers = StringList { "From: alice@sender.example", "Host: 127.0.0.1:" + IntToStr(second) };
}

} // namespace

// A server that had the whole message (or packet) when the link was lost may have taken it: no
// other host gets it, it waits in the problem queue, and its mark stays until the user decides.
// So does the mark of a message one of whose packets went out, when a later packet fails.
TEST_F(PacketSessionTest, WhatAServerMayHaveGoesToNoOtherHostAndKeepsItsMark)
{
    const QList<QByteArray> dropsAfterTheData = kTakesTheData + QList<QByteArray> { "CLOSE" };
    const QList<QByteArray> dropsAtEhlo { "CLOSE" };
    const std::string big = mixlib::Base64Encode(mixlib::RandomBytes(20000));
    struct Case {
        const char *name;
        const char *chain; // "" for a plain message
        bool big; // several packets
        QList<QByteArray> first, second;
        bool secondTried;
    } cases[] = {
        { "plain, the next host would take it", "", false, dropsAfterTheData, kDelivers, false },
        { "plain, the next host would refuse it", "", false, dropsAfterTheData, dropsAtEhlo,
            false },
        { "one packet, the next host would take it", "r1,r2", false, dropsAfterTheData, kDelivers,
            false },
        { "a packet went out, the next one fails", "r1,*,r2", true, kDelivers + dropsAtEhlo,
            dropsAtEhlo, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer first("220 first\r\n", c.first);
        ScriptedServer second("220 second\r\n", c.second);
        StringList msg;
        twoHostsForR1(first.port(), second.port(), msg);
        msg.Add(AnsiString("Subject: ") + c.name);
        // A packet goes to the chain's first remailer.
        msg.Add(*c.chain ? "To: bob@example.org" : "To: r1@remailer.example");
        if (*c.chain)
            msg.Add(AnsiString("Chain: ") + c.chain);
        msg.Add("");
        msg.Add("Hello r1.");
        if (c.big)
            for (size_t i = 0; i < big.size(); i += 64)
                msg.Add(AnsiString::fromStdString(big.substr(i, 64)));
        const AnsiString k = queue(msg);
        auto dlg = runSession();
        const AnsiString text = dlg->Session()->DisplayLines().Text();
        EXPECT_EQ(!second.received.isEmpty(), c.secondTried) << text.constData();
        EXPECT_FALSE(second.received.contains("<data>"));
        EXPECT_EQ(first.received.count("<data>"), 1);
        EXPECT_FALSE(text.contains("All mail sent!")) << text.constData();
        EXPECT_EQ(queueKeys("problems").Items(), QList<AnsiString> { k });
        EXPECT_EQ(CountQueue(VNDB, "messages"), 0);
        EXPECT_FALSE(PossiblyDeliveredAt(VNDB, k).isEmpty());
        if (!c.secondTried) {
            EXPECT_TRUE(text.contains(" The server may have taken it: all of it went out, and no "
                                      "answer came. I won't try another host. \r\nFailed"))
                << text.constData();
            EXPECT_FALSE(text.contains("Next host..."));
            // The original says what happened.
            EXPECT_TRUE(queued("original", k).Text().contains("# The server may have taken it"));
        }
        DeleteQueuedMessage(VNDB, "problems", k);
        DeleteQueuedMessage(VNDB, "original", k);
        ClearPossiblyDelivered(VNDB, k);
        MessageBoxSeam::clear();
    }
}

// The write of the mark lets events run; when they end the attempt and start the next one
// (here a server that talks nonsense and hangs up while the "try again?" box is up), the data
// is not sent on that next connection: the next attempt goes its own way and delivers the
// message once.
TEST_F(PacketSessionTest, AnAttemptEndedDuringTheMarksWriteSendsNoDataOnTheNext)
{
    const AnsiString f = FromPath(m_dir.path()) + "/vn.db";
    m_db = std::make_unique<TVNDB>(f);
    VNDB = m_db.get();
    FailingSyncs syncs;
    ScriptedServer first("220 first\r\n", { "250 hi\r\n", "250 ok\r\n", "250 ok\r\n" });
    ScriptedServer second("220 second\r\n", kDelivers);
    first.onCommand = [](const QByteArray &cmd) {
        if (cmd.startsWith("RCPT TO:"))
            vnotest::failDirectorySync = true;
    };
    StringList msg;
    twoHostsForR1(first.port(), second.port(), msg);
    msg.Add("To: r1@remailer.example");
    msg.Add("Subject: once");
    msg.Add("");
    msg.Add("Hello r1.");
    const AnsiString k = queue(msg);
    ASSERT_TRUE(VNDB->WriteNow());
    bool secondStarted = false;
    WhileABoxIsShown whileShown([&](const MessageBoxRecord &) {
        first.say("nonsense\r\n");
        first.hangUp();
        QElapsedTimer t;
        t.start();
        while (second.received.isEmpty() && t.elapsed() < 60000)
            QCoreApplication::processEvents();
        secondStarted = !second.received.isEmpty();
        vnotest::failDirectorySync = false;
    });
    MessageBoxSeam::queueAnswer(mrYes); // try again: the write goes through
    auto dlg = runSession();
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_TRUE(secondStarted);
    EXPECT_FALSE(first.received.contains("DATA"));
    EXPECT_EQ(second.received.count("DATA"), 1);
    EXPECT_EQ(second.received.count("<data>"), 1);
    EXPECT_TRUE(second.data.contains("Hello r1.")) << text.constData();
    EXPECT_TRUE(text.contains("Next host...")) << text.constData();
    EXPECT_TRUE(text.contains("All mail sent!")) << text.constData();
    EXPECT_EQ(dlg->Session()->SentCount(), 1);
    EXPECT_EQ(CountQueue(VNDB, "problems") + CountQueue(VNDB, "messages"), 0);
    EXPECT_TRUE(PossiblyDeliveredAt(VNDB, k).isEmpty());
}

TEST_F(PacketSessionTest, BrokenChainEveryTimeGivesUpAfterTwelveEncryptions)
{
    StringList msg { "From: alice@sender.example", "To: bob@example.org", "Subject: broken",
        "Chain: r4,r2", "Host: localhost:25", "", "text" };
    const AnsiString k = queue(msg);
    auto dlg = runSession();
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_EQ(text.count(" I've encountered a problem with remailer selections, no big deal"), 11)
        << text.constData();
    EXPECT_TRUE(text.contains(" broken chain: "));
    EXPECT_TRUE(text.contains(" Mixmaster is functioning improperly. \r\n Quitting! \r\n"));
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::shown()[0].text,
        shown("I've encrypted this message 12 times and mixmaster failed everytime!   \nI "
              "encountered: \n12 broken chain(s)   \nI suggest you update your remailer stats and "
              "try again!   \n"));
    EXPECT_EQ(queueKeys("problems").Items(), QList<AnsiString> { k });
    EXPECT_EQ(queued("original", k), msg); // unchanged
    EXPECT_TRUE(MixPoolPackets().IsEmpty());
}

TEST_F(PacketSessionTest, AQueuedChainMessageWithBlindCopiesStaysInTheProblemQueue)
{
    // Queued before Queue refused such a message: the exit would not deliver to its Bcc:
    // recipients, so it makes no packet and waits in the problem queue, as it was.
    ASSERT_TRUE(startSmtp());
    StringList msg { "From: alice@sender.example", "To: bob@example.org", "Subject: blind",
        "Bcc: carol@example.net", "Chain: r1,*,r2", "Host: localhost:" + IntToStr(smtpPort), "",
        "text" };
    const AnsiString k = queue(msg);
    auto dlg = runSession();
    const AnsiString text = dlg->Session()->DisplayLines().Text();
    EXPECT_TRUE(text.contains(" This message has Bcc: recipients, and through the remailers they "
                              "would \r\n get nothing: it stays in the problem queue."))
        << text.constData();
    EXPECT_FALSE(QFile::exists(outDir + "/msg-1.eml"));
    EXPECT_EQ(dlg->Session()->SentCount(), 0);
    EXPECT_EQ(queueKeys("problems").Items(), QList<AnsiString> { k });
    // The message as queued, under the session's transcript that says why it stayed.
    const StringList original = queued("original", k);
    ASSERT_GT(original.Count(), msg.Count());
    EXPECT_EQ(original.Items().mid(original.Count() - msg.Count()), msg.Items())
        << original.Text().constData();
    EXPECT_TRUE(original.Text().contains("Bcc: recipients")) << original.Text().constData();
    EXPECT_TRUE(MixPoolPackets().IsEmpty());
}

// ---- text as typed, on every path
// ---------------------------------------------------------------------------------

namespace {

// What a recipient's reader makes of a message: python's email package with its default policy
// (structured headers as it reads them, unstructured and comment text through
// email.header.decode_header), the plain text, the attachments, every defect it notes, the
// longest line and the longest line that holds an encoded word.
QJsonObject readAsRecipient(const QByteArray &data)
{
    static const char *script = R"PY(
import sys, json, email, email.policy
from email.header import decode_header
data = sys.stdin.buffer.read()
m = email.message_from_bytes(data, policy=email.policy.default)
raw = email.message_from_bytes(data, policy=email.policy.compat32)
def decoded(v):
    v = v.replace('\r', '').replace('\n', '')
    return ''.join(p.decode(c or 'ascii') if isinstance(p, bytes) else p for p, c in decode_header(v))
out = {'headers': {}, 'defects': [str(d) for d in m.defects], 'attachments': [], 'body': None,
       'case': str(m['Comments'])}
for name in ('From', 'To', 'Subject'):
    if m[name] is not None:
        h = m[name]
        e = {'str': str(h), 'decoded': decoded(raw[name])}
        if hasattr(h, 'addresses'):
            e['names'] = [a.display_name for a in h.addresses]
        out['headers'][name] = e
for part in m.walk():
    out['defects'] += [str(d) for d in part.defects]
    for k in part.keys():
        for d in part[k].defects:
            # The RFC 2047 name of an attachment's Content-Type is for old readers; python notes
            # what it is.
            raw_type = ''.join(v for n, v in part.raw_items() if n.lower() == 'content-type')
            if k == 'Content-Type' and 'name="=?' in raw_type and str(d) in (
                    'encoded word inside quoted string', 'missing trailing whitespace after encoded-word'):
                continue
            out['defects'].append(k + ': ' + str(d))
    if part.is_multipart():
        continue
    if part.get_filename() is not None:
        out['attachments'].append({'filename': part.get_filename(), 'type': part.get_content_type(),
            'charset': part.get_content_charset(), 'data': part.get_payload(decode=True).decode('latin-1')})
    elif part.get_content_type() == 'text/plain' and out['body'] is None:
        out['body'] = part.get_content().replace('\r\n', '\n')
lines = [l.rstrip(b'\r') for l in data.split(b'\n')]
out['longest'] = max(len(l) for l in lines)
out['longestEncoded'] = max([len(l) for l in lines if b'=?' in l] or [0])
print(json.dumps(out))
)PY";
    return vnotest::pythonJson(script, data);
}

// The packets of a session, peeled to the exit and put together again, one message per id.
bool deliveredByTheExit(const QList<QByteArray> &packets, QList<Delivered> &messages)
{
    std::map<Bytes, std::map<int, Bytes>> byId;
    for (QByteArray got : packets) {
        PoolFile f = ParsePoolFile(got.replace("\r\n", "\n").toStdString());
        std::string route;
        const HopResult h = PeelToExit(Network(), f.packet, route);
        if (!f.error.empty() || !h.ok)
            return false;
        if (h.type != 0)
            byId[h.messageId][h.type == 1 ? 1 : h.chunkNo] = h.body;
    }
    for (auto &[id, chunks] : byId) {
        std::vector<Bytes> bodies;
        for (auto &[n, b] : chunks)
            bodies.push_back(b);
        Delivered d;
        std::string error;
        if (!Reassemble(bodies, d, error))
            return false;
        messages << d;
    }
    return true;
}

} // namespace

namespace {

enum TypedRoute { Direct8BitMime = 1, Direct7Bit = 2, Pasted = 4, HeaderFields = 8 };

// The text a user typed arrives as typed, read by python's email package: directly to a server
// with and without 8BITMIME, and through the remailers with the header pasted on top of the text
// or in the packet's header fields. Nothing crosses syntax, no line holding encoded words is
// longer than 76, no line longer than 998, and python notes no defect.
class TypedTextTest : public PacketSessionTest {
protected:
    void sendEveryCase(std::initializer_list<TypedRoute> routes);
};

void TypedTextTest::sendEveryCase(std::initializer_list<TypedRoute> routes)
{
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    const AnsiString resume = "r\xe9sum\xe9.txt";
    ASSERT_TRUE(vnotest::writeFile(files.path() + "/" + ToPath(resume), "Lebenslauf: Gr\xfc\xdf" "e\n"));
    const AnsiString attachment = FromPath(files.path()) + "/" + resume;
    AnsiString subject;
    while (subject.size() < 300)
        subject += "Gr\xfc\xdf" "e aus K\xf6ln \x96 \x93sch\xf6n\x94, ";
    subject = Trim(subject.left(300));
    ASSERT_EQ(subject.size(), 300);
    const AnsiString longName = "J\xfcrgen von Gro\xdf und M\xfcller-L\xfc" "denscheidt, B\xe4"
                                "ckermeister aus K\xf6ln, Gesch\xe4" "ftsf\xfchrer der \xd6zt\xfcrk und "
                                "S\xf6hne GmbH in D\xfcsseldorf";
    ASSERT_EQ(longName.size(), 120);
    const AnsiString longLine8 = AnsiString(1499, 'x') + "\xe9";
    const AnsiString longAscii = AnsiString(1500, 'a');

    struct Case {
        const char *name;
        AnsiString to, subject, attachment;
        AnsiString body;
        // What the reader must see: a header read as python's structured field (for an address
        // list with a display name: that name) or as decoded text.
        const char *field;
        bool structured;
        AnsiString expected;
        int routes; // the routes that show something of this case
    } cases[] = {
        { "comment-form address", "bob@example.org (J\xf6hn \x93" "Doe\x94)", "comment", "", "Text.", "To", false,
            "bob@example.org (J\xf6hn \x93" "Doe\x94)", 15 },
        { "group", "Fr\xe9ndes: bob@example.org, carol@example.org;", "group", "", "Text.", "To", true,
            "Fr\xe9ndes: bob@example.org, carol@example.org;", Direct8BitMime | Direct7Bit | Pasted },
        // As the packets' destinations a group gives its members: the exit delivers to them.
        { "group as destinations", "Fr\xe9ndes: bob@example.org, carol@example.org;", "group", "", "Text.", "To",
            true, "bob@example.org, carol@example.org", HeaderFields },
        { "attachment r\xe9sum\xe9.txt", "bob@example.org", "cv", attachment, "See the file.", "", false, "", Direct8BitMime | Direct7Bit | Pasted },
        { "300-character subject", "bob@example.org", subject, "", "Text.", "Subject", true, subject, Direct8BitMime | Pasted | HeaderFields },
        { "120-character display name", "\"" + longName + "\" <bob@example.org>", "name", "", "Text.", "To", true,
            longName, Direct8BitMime | Pasted },
        { "1500-character line beside an attachment", "bob@example.org", "long", attachment,
            "first\n" + longLine8 + "\nlast", "", false, "", Direct8BitMime | Direct7Bit | Pasted },
        { "1500-character line in a plain ASCII message", "bob@example.org", "long ascii", "",
            "first\n" + longAscii + "\nlast", "", false, "", Direct8BitMime | Pasted },
        { "8-bit text", "bob@example.org", "Gr\xfc\xdf" "e", "", "Gr\xfc\xdf" "e aus K\xf6ln \x80", "Subject", true,
            "Gr\xfc\xdf" "e", Direct8BitMime | Direct7Bit },
    };
    for (const TypedRoute route : routes) {
        SCOPED_TRACE("route " + std::to_string(int(route)));
        smtp.stop();
        outDir = m_dir.path() + "/received-" + QString::number(int(route));
        QDir().mkpath(outDir);
        ASSERT_TRUE(startSmtp(route == Direct7Bit ? QStringList { "--no-8bitmime" } : QStringList {}));
        ASSERT_TRUE(WriteIniBool(SEC_SETTINGS, "pasteheaders", route != HeaderFields));
        // Every case in one session; each message says which case it is.
        int queued = 0;
        for (size_t n = 0; n < std::size(cases); ++n) {
            const Case &c = cases[n];
            if (!(c.routes & route))
                continue;
            StringList msg { "From: Alice <alice@sender.example>", "To: " + c.to, "Subject: " + c.subject,
                "Comments: case " + IntToStr(int(n)) };
            if (!c.attachment.isEmpty())
                msg.Add("Attachment: " + c.attachment);
            if (route == Pasted || route == HeaderFields)
                msg.Add("Chain: r3,r2");
            msg.Add("Host: localhost:" + IntToStr(smtpPort));
            msg.Add("");
            StringList body;
            body.SetText(c.body);
            msg.AddStrings(body);
            queue(msg);
            ++queued;
        }
        MessageBoxSeam::clear();
        auto dlg = runSession();
        const AnsiString text = dlg->Session()->DisplayLines().Text();
        ASSERT_TRUE(text.contains("All mail sent!")) << text.constData();
        QList<QByteArray> got;
        QList<QJsonObject> envelopes;
        while (QFile::exists(outDir + QString("/msg-%1.eml").arg(got.size() + 1))) {
            got << vnotest::readFile(outDir + QString("/msg-%1.eml").arg(got.size() + 1));
            envelopes << envelope(got.size());
        }
        QList<QByteArray> messages;
        if (route == Direct8BitMime || route == Direct7Bit) {
            messages = got;
            for (int i = 0; i < got.size(); ++i) {
                const bool eightBit
                    = std::any_of(got[i].begin(), got[i].end(), [](char ch) { return uchar(ch) >= 0x80; });
                // 8-bit data only with BODY=8BITMIME, and only to a server that offered it.
                EXPECT_EQ(envelopes[i].value("mail_options").toArray().contains("BODY=8BITMIME"), eightBit);
                EXPECT_TRUE(route == Direct8BitMime || !eightBit) << got[i].constData();
            }
        } else {
            QList<Delivered> delivered;
            ASSERT_TRUE(deliveredByTheExit(got, delivered));
            for (const Delivered &d : delivered)
                messages << QByteArray::fromStdString(AsTheExitWritesIt(d));
        }
        ASSERT_EQ(messages.size(), queued);
        for (const QByteArray &data : messages) {
            const QJsonObject r = readAsRecipient(data);
            const int n = r.value("case").toString().mid(5).toInt();
            ASSERT_GE(n, 0);
            ASSERT_LT(n, int(std::size(cases)));
            const Case &c = cases[n];
            SCOPED_TRACE(c.name);
            const auto q = [](const AnsiString &a) { return ToQString(a); };
            EXPECT_TRUE(r.value("defects").toArray().isEmpty())
                << QJsonDocument(r.value("defects").toArray()).toJson().constData() << data.left(4000).constData();
            EXPECT_LE(r.value("longest").toInt(), 998);
            EXPECT_LE(r.value("longestEncoded").toInt(), 76) << data.left(4000).constData();
            if (*c.field) {
                const QJsonObject h = r.value("headers").toObject().value(c.field).toObject();
                const QJsonArray names = h.value("names").toArray();
                const bool named = names.size() == 1 && !names[0].toString().isEmpty();
                EXPECT_EQ(named ? names[0].toString() : h.value(c.structured ? "str" : "decoded").toString(),
                    q(c.expected))
                    << data.left(4000).constData();
            }
            EXPECT_EQ(r.value("body").toString(), q(c.body) + "\n") << data.left(4000).constData();
            const QJsonArray attachments = r.value("attachments").toArray();
            ASSERT_EQ(attachments.size(), c.attachment.isEmpty() ? 0 : 1);
            if (!c.attachment.isEmpty()) {
                const QJsonObject a = attachments[0].toObject();
                EXPECT_EQ(a.value("filename").toString(), q(resume));
                EXPECT_EQ(a.value("type").toString(), "text/plain");
                EXPECT_EQ(a.value("charset").toString(), "iso-8859-1");
                EXPECT_EQ(a.value("data").toString(), QString::fromLatin1("Lebenslauf: Gr\xfc\xdf" "e\n"));
            }
        }
    }
}

} // namespace

TEST_F(TypedTextTest, TextArrivesAsTypedDirectWithAndWithout8BitMime)
{
    sendEveryCase({ Direct8BitMime, Direct7Bit });
}

TEST_F(TypedTextTest, TextArrivesAsTypedThroughRemailers)
{
    sendEveryCase({ Pasted, HeaderFields });
}

// ---- host entries
// ---------------------------------------------------------------------------------

namespace {

class RecordingView : public TSessionView {
public:
    StringList lines;
    QWidget *ViewWidget() override { return nullptr; }
    void AddDisplayLine(const AnsiString &t) override { lines.Add(t); }
    void ReplaceLastDisplayLine(const AnsiString &t) override { lines.Put(lines.Count() - 1, t); }
    void SetProgress(int, bool) override { }
    void SessionFinished(bool) override { }
    void OwnerStatus(const AnsiString &) override { }
};

} // namespace

TEST_F(PacketSessionTest, HostEntriesFromMixTlsByPreferenceAndFlags)
{
    put("mix.tls",
        "r1=mx20.example,20,yes,no,no,no\n"
        "r1=mx10.example:99,10,no,yes,yes,no\n"
        "r1=bad line\n"
        "r1=,5,yes,yes,yes,yes\n"
        "r1=hidden.onion,1,no,no,yes,no\n"
        "r1=plain.example,30,no,no,no,no\n"
        "r2=other.example,1,yes,yes,yes,yes\n");
    StringList profile;
    profile.SetValue("host", "smtp.example.org");
    profile.SetValue("port", "465");
    profile.SetValue("tls", "SSL");
    ASSERT_TRUE(SetSmtpHostConfig(VNDB, "MyHost", profile));

    struct Case {
        const char *name;
        bool mxdirect, tlspreferred, barred;
        QList<AnsiString> expected; // host:port:tls of each attempt in order
        bool hostsShown;
    } cases[] = {
        { "direct", true, false, false,
            { "mx10.example:587:TLS", "mx20.example:25:TLS", "plain.example:25:none",
                "smtp.example.org:465:SSL" },
            true },
        { "direct, TLS preferred", true, true, false,
            { "mx10.example:587:TLS", "mx20.example:25:TLS", "smtp.example.org:465:SSL" }, true },
        { "direct off", false, false, false, { "smtp.example.org:465:SSL" }, false },
        { "remailer barred from direct delivery", true, false, true, { "smtp.example.org:465:SSL" },
            false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StringList mix;
        mix.SetValue("mxdirect", c.mxdirect ? "1" : "0");
        mix.SetValue("tlspreferred", c.tlspreferred ? "1" : "0");
        ASSERT_TRUE(SetSettingGroup(VNDB, GRP_MIX, mix));
        ASSERT_TRUE(WriteBarred(VNDB, "direct", c.barred ? StringList { "r1" } : StringList()));
        RecordingView view;
        TSendSession s(&view);
        StringList msg { "From: a@b.example", "To: r1@remailer.example", "Host: MyHost", "", "x" };
        TMsgManager m(&msg);
        StringList hosts;
        s.BuildHostList(&m, hosts);
        EXPECT_EQ(view.lines.IndexOf("Hosts available:") >= 0, c.hostsShown);
        if (c.hostsShown) {
            EXPECT_EQ(view.lines[1], " hidden.onion");
            EXPECT_EQ(view.lines[2], " mx10.example:99");
        }
        QList<AnsiString> got;
        StringList config;
        while (!hosts.IsEmpty() && s.NextHostConfig(false, hosts, config))
            got.append(
                config.Values("host") + ":" + config.Values("port") + ":" + config.Values("tls"));
        EXPECT_EQ(got, c.expected);
    }

    // Through Tor the onion exchanger is tried too (first: its preference is 1).
    StringList mix;
    mix.SetValue("mxdirect", "1");
    ASSERT_TRUE(SetSettingGroup(VNDB, GRP_MIX, mix));
    ASSERT_TRUE(WriteBarred(VNDB, "direct", StringList()));
    RecordingView view;
    TSendSession s(&view);
    StringList msg { "From: a@b.example", "To: r1@remailer.example", "Host: relay.example:2525", "",
        "x" };
    TMsgManager m(&msg);
    StringList hosts;
    s.BuildHostList(&m, hosts);
    StringList config;
    ASSERT_TRUE(s.NextHostConfig(true, hosts, config));
    EXPECT_EQ(config.Values("host"), "hidden.onion");
    EXPECT_EQ(config.Values("port"), "465");
    // The Host: value that is no profile: its own host and port, without TLS.
    while (hosts.Count() > 1)
        s.NextHostConfig(true, hosts, config);
    ASSERT_TRUE(s.NextHostConfig(true, hosts, config));
    EXPECT_EQ(config.Values("host") + ":" + config.Values("port") + ":" + config.Values("tls"),
        "relay.example:2525:none");
}
