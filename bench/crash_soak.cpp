// Crash soak: the database killed at random moments while it saves, packs and switches Secure
// Mode, and opened again after every kill.
//
// A database of a few thousand messages lives in a throwaway gpg home (Secure Mode runs the real
// gpg there). Each round starts a child process (this program with --child) that opens the
// database as the program does and works on it without end: batches of new and deleted messages,
// each committed; packing; Secure Mode on and off. Before each change it writes what it is about
// to do to a report file, and after each commit that returned it writes "C", so the parent knows
// which records are committed and which were still in doubt when the kill came. The parent kills
// the child (SIGKILL, with the gpg it may be running) after a random time, opens the database as
// the program would (answering yes when it offers the copy an interrupted save left), and checks
// the image with the independent checker of the store tests: its invariants, every committed
// record with its content, and no committed deletion undone.
//
// It fails (exit 1) on a database that does not open, a damaged image, a lost or changed record,
// or a deleted one come back.
//
// With --mode=mail the child works as a user who queues and sends: it queues messages through
// the compose window's Queue pipeline (TComposeSender over a small window with an editor) and
// runs the sending session (File > Send queued mail) to the SMTP test peer, whose received
// messages the parent reads. The child reports each message only after Queue returned (the
// moment the editor clears). After every kill the parent checks the image with the same checker
// and each message reported queued: it is lost when it is nowhere (mail queue, problem queue,
// outbox); it is a duplicate when it is in more than one of them, when the peer received it more
// than once, or when the peer received it and it is back in the mail queue (the next session
// would send it again). A message that the peer took and whose outbox copy the kill came
// before stays in the problem queue, as the session leaves it for the user to look at: counted
// as in doubt, not as lost or duplicate; it must carry the possibly-delivered mark.
//
// The child also takes queued messages out of the mail queue into a real compose window, as the
// user opens one to change it, keeps each in the editor a random while and queues it again; and
// at its start it brings back what an earlier child left unsaved, as the program's start does,
// and queues that again. A message is found where the next start would offer it back (a recovery
// copy) as well as in the queues and the outbox: one taken out and in the editor when the kill
// came is lost unless it is offered back or still queued.
//
//   crash_soak [--mode=store|mail] [--rounds=N] [--messages=M] [--seed=S] [--window-ms=W]

#include "imagecheck.h"
#include "pgp/gpg.h"
#include "pgp/gpg2.h"
#include "pgp/gpgenv.h"
#include "pgp/pgpactdlgs.h"
#include "platform/secrets/secrets.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/settings.h"
#include "store/packdbdlgs.h"
#include "remailer/mixmaster.h"
#include "store/vndbs.h"
#include "support/gpghome.h"
#include "support/testutil.h"
#include "transport/smtpdlgs.h"
#include "ui/composehost.h"
#include "ui/composewins.h"
#include "platform/ui/delay.h"

#include "soak.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *kPassphrase = "soak passphrase";
const char *kMailbox = "soak";

// The passphrase prompt answered as a user who knows it would.
class Prompt : public TGPGSecureModeCrypto {
public:
    bool AskPassphrase(QWidget *, AnsiString &passphrase) override
    {
        passphrase = kPassphrase;
        return true;
    }
};

// A record's text follows from its key, so the parent knows what each must hold.
StringList recordLines(const AnsiString &key)
{
    StringList l { "From: soak@sender.example", "Subject: record " + key, "" };
    const uint h = qHash(key);
    const int lines = 3 + int(h % 40);
    for (int i = 0; i < lines; ++i)
        l.Add("Line " + IntToStr(i) + " of " + key + ": " + AnsiString(int((h >> 8) % 50), 'x'));
    return l;
}

std::string recordText(const AnsiString &key)
{
    std::string s;
    for (const AnsiString &l : recordLines(key))
        s += l.toStdString() + "\r\n";
    return s;
}

void setUpGpg()
{
    GPGSetDelayFunction([](int) {});
    TPGPactDlg::MinimumShowTime = 0;
    SetSettingGroupSource([](const AnsiString &g) {
        StringList items;
        if (VNDB)
            GetSettingGroup(VNDB, g, items);
        return items;
    });
}

// ---- the child

class Reporter {
public:
    explicit Reporter(const QString &path)
        : fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT, 0600))
    {
    }
    ~Reporter()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // One write per line: what reached the file is there after a kill.
    void line(const AnsiString &text)
    {
        const QByteArray l = text + "\n";
        if (fd >= 0 && ::write(fd, l.constData(), size_t(l.size())) != l.size())
            std::_Exit(4);
    }

private:
    int fd;
};

int runChild(const QString &report, unsigned seed, int round)
{
    Prompt prompt;
    SetSecureModeCrypto(&prompt);
    setUpGpg();
    Reporter out(report);
    VNDB = OpenDatabase(GetDatabaseFileName());
    if (!VNDB)
        return 3;
    StringList keys;
    ListMailbox(VNDB, kMailbox, keys);
    const QList<AnsiString> items = keys.Items();
    std::vector<AnsiString> existing(items.begin(), items.end());
    out.line("O " + IntToStr(round));
    std::mt19937 rng(seed * 7919u + unsigned(round));
    int seq = 0;
    QElapsedTimer alive;
    alive.start();
    // Killed long before this ends; the bound only keeps an orphan from running on.
    while (alive.elapsed() < 120000) {
        const unsigned op = rng() % 100;
        if (op < 12) {
            TPackDBDlg dlg(nullptr);
            out.line("P");
            if (!PackDatabase(&dlg))
                return 5;
        } else if (op < 22) {
            if (VNDB->IsSecureMode()) {
                out.line("S0");
                VNDB->DeletePassphraseHolder();
                VNDB->SetModified(true);
            } else {
                out.line("S1");
                AnsiString pass = kPassphrase;
                if (!VNDB->SetSecureModePassphrase(pass))
                    return 6;
            }
        } else {
            const int writes = 1 + int(rng() % 30);
            for (int i = 0; i < writes; ++i) {
                const AnsiString key = "k" + IntToStr(round) + "-" + IntToStr(++seq);
                out.line("W " + key);
                if (!WriteMailboxMessage(VNDB, kMailbox, key, recordLines(key)))
                    return 7;
                existing.push_back(key);
            }
            const int deletes = int(rng() % 25);
            for (int i = 0; i < deletes && existing.size() > 1000; ++i) {
                const size_t at = rng() % existing.size();
                out.line("D " + existing[at]);
                if (!DeleteMailboxMessage(VNDB, kMailbox, existing[at]))
                    return 8;
                existing[at] = existing.back();
                existing.pop_back();
            }
        }
        if (!VNDB->Commit())
            return 9;
        out.line("C");
    }
    return 0;
}

// A message the parent can tell apart by its subject.
StringList mailLines(const AnsiString &id)
{
    StringList l { "From: soak@sender.example", "To: bob@example.org", "Subject: soak " + id,
        "Host: Local", "Fcc: outbox", "" };
    for (int i = 0; i < 3 + int(qHash(id) % 20); ++i)
        l.Add("Line " + IntToStr(i) + " of the message " + id + ".");
    return l;
}

int runMailChild(const QString &report, unsigned seed, int round)
{
    Reporter out(report);
    VNDB = OpenDatabase(GetDatabaseFileName());
    if (!VNDB)
        return 3;
    // As the program runs it: every change is written a moment later.
    VNDB->SetWriteBehind(true);
    if (!LoadMixLib())
        return 10;
    vnotest::TestComposeHost host;
    TComposeSender sender(&host);
    // The window a user opens queued messages in.
    TComposeWin win(nullptr);
    out.line("O " + IntToStr(round));
    std::mt19937 rng(seed * 7919u + unsigned(round));
    auto idOf = [](const StringList &lines) {
        for (const AnsiString &l : lines)
            if (l.startsWith("Subject: soak "))
                return l.mid(14);
        return AnsiString();
    };
    // What an earlier child left unsaved comes back, and is queued again.
    for (const AnsiString &key : RecoveryCopiesToOffer(VNDB)) {
        if (!win.LoadRecoveryCopy(key))
            continue;
        const AnsiString id = idOf(win.EditorLines());
        out.line("B " + id);
        MessageBoxSeam::queueAnswer(mrOk);
        if (!win.Sender().QueueMessage())
            return 12;
        out.line("Q " + id);
    }
    int seq = 0;
    QElapsedTimer alive;
    alive.start();
    while (alive.elapsed() < 120000) {
        // A session sends everything queued, a second or so a message: the queue is kept short,
        // so that sessions end within the kill window too.
        StringList waiting;
        ListQueue(VNDB, "messages", waiting);
        if (!waiting.IsEmpty() && rng() % 4 == 0) {
            // Opened to be changed: out of the queue, in the editor a while, queued again.
            StringList original;
            VNDB->ReadStrings(AnsiString("queues") + DB_SEPARATOR + "original" + DB_SEPARATOR
                    + waiting[0],
                original);
            const AnsiString id = idOf(original);
            out.line("t " + id);
            if (!win.TakeOutOfQueue("messages", waiting[0]))
                return 13;
            out.line("T " + id);
            Delay(unsigned(rng() % 1500));
            MessageBoxSeam::queueAnswer(mrOk);
            if (!win.Sender().QueueMessage())
                return 14;
            out.line("Q " + id);
        } else if (CountQueue(VNDB, "messages") < 1 + int(rng() % 3)) {
            const AnsiString id = IntToStr(round) + "-" + IntToStr(++seq);
            host.setText(mailLines(id));
            out.line("q " + id);
            MessageBoxSeam::queueAnswer(mrOk); // no Chain: header, go on anyway
            if (!sender.QueueMessage())
                return 11;
            out.line("Q " + id);
        } else {
            out.line("S");
            ::SendQueuedMail(&host);
            out.line("E");
        }
    }
    return 0;
}

// ---- the parent

struct State {
    std::set<std::string> committed; // keys
    std::map<std::string, char> pending; // key -> 'W' or 'D' since the last commit
    qint64 offset = 0; // how far the report was read
    int commits = 0, packs = 0, secureSwitches = 0;
};

void readReport(const QString &path, State &s)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(s.offset))
        return;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine();
        if (!line.endsWith('\n'))
            break; // cut by the kill: never acted on
        s.offset += line.size();
        const QByteArray l = line.trimmed();
        if (l.startsWith("W ") || l.startsWith("D "))
            s.pending[l.mid(2).toStdString()] = l[0];
        else if (l == "P")
            ++s.packs;
        else if (l == "S0" || l == "S1")
            ++s.secureSwitches;
        else if (l == "C") {
            for (auto &[key, op] : s.pending)
                if (op == 'W')
                    s.committed.insert(key);
                else
                    s.committed.erase(key);
            s.pending.clear();
            ++s.commits;
        }
    }
}

bool waitForLine(const QString &path, qint64 from, const QByteArray &prefix, QProcess &child,
    int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.seek(from)) {
            while (!f.atEnd())
                if (f.readLine().startsWith(prefix))
                    return true;
        }
        if (child.state() == QProcess::NotRunning)
            return false;
        QThread::msleep(5);
    }
    return false;
}

// What the mail child reported, and what the peer received.
struct MailState {
    std::set<std::string> queued; // reported queued (Queue returned)
    std::set<std::string> inEditor; // taken out of the queue and not queued again yet
    int takenOut = 0, broughtBack = 0;
    qint64 offset = 0;
    int sessions = 0, sessionsEnded = 0;
    int received = 0; // messages of the peer read so far
    std::map<std::string, int> deliveries;
};

void readMailReport(const QString &path, MailState &s)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(s.offset))
        return;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine();
        if (!line.endsWith('\n'))
            break;
        s.offset += line.size();
        const QByteArray l = line.trimmed();
        if (l.startsWith("Q ")) {
            s.queued.insert(l.mid(2).toStdString());
            s.inEditor.erase(l.mid(2).toStdString());
        } else if (l.startsWith("T ")) {
            s.inEditor.insert(l.mid(2).toStdString());
            ++s.takenOut;
        } else if (l.startsWith("B "))
            ++s.broughtBack;
        else if (l == "S")
            ++s.sessions;
        else if (l == "E")
            ++s.sessionsEnded;
    }
}

// The id in a message's "Subject: soak ID" line; empty when there is none.
std::string soakId(const std::string &text)
{
    const std::string tag = "Subject: soak ";
    const size_t at = text.find(tag);
    if (at == std::string::npos)
        return std::string();
    const size_t end = text.find_first_of("\r\n", at + tag.size());
    return text.substr(at + tag.size(), end == std::string::npos ? end : end - at - tag.size());
}

void readDeliveries(const QString &dir, MailState &s)
{
    for (;;) {
        const QString name = dir + QString("/msg-%1.eml").arg(s.received + 1);
        if (!QFile::exists(name))
            return;
        const std::string id = soakId(vnotest::readFile(name).toStdString());
        if (!id.empty())
            ++s.deliveries[id];
        ++s.received;
    }
}

struct MailTotals {
    int lost = 0, duplicates = 0, sentTwice = 0, sentAndQueued = 0, inDoubt = 0;
    int inQueue = 0, inOutbox = 0;
    // Kills while a message taken out of the queue was in the editor; of them, found offered
    // back, and found still queued (the kill came before the write that took it out).
    int killedInEditor = 0, offeredBack = 0, stillQueued = 0, lostFromEditor = 0;
    int unmarkedInDoubt = 0; // in doubt without the possibly-delivered mark
};

struct Totals {
    int unopenable = 0, damaged = 0, lost = 0, changed = 0, undeleted = 0, recoveries = 0;
    int childFailures = 0;
};

// Opens the database as the program would and checks it against what was committed.
// Opens the database as the program would after a kill; none (counted and said) when it cannot.
TVNDB *reopen(int round, Totals &t)
{
    MessageBoxSeam::clear();
    TVNDB *db = OpenDatabase(GetDatabaseFileName());
    for (const MessageBoxRecord &r : MessageBoxSeam::shown())
        if (r.text.contains("which an interrupted save left behind"))
            ++t.recoveries;
    if (!db) {
        ++t.unopenable;
        std::printf("UNOPENABLE after round %d:", round);
        for (const MessageBoxRecord &r : MessageBoxSeam::shown())
            std::printf(" [%s]", r.text.constData());
        std::printf("\n");
    }
    return db;
}

// Opens the database as the program would and reads its image with the independent checker
// (a damaged image is counted); none when it could not be opened.
TVNDB *reopenChecked(int round, Totals &t, imagecheck::Tree &tree)
{
    TVNDB *db = reopen(round, t);
    if (!db)
        return nullptr;
    const TMemoryStream *mem = db->GetMemoryStream();
    const QString problem
        = imagecheck::check(QByteArray(mem->Memory(), qsizetype(mem->Size())), &tree);
    if (!problem.isEmpty()) {
        ++t.damaged;
        std::printf("DAMAGED IMAGE after round %d: %s\n", round, qPrintable(problem));
    }
    return db;
}

void check(int round, State &s, Totals &t, int &records)
{
    imagecheck::Tree tree;
    TVNDB *db = reopenChecked(round, t, tree);
    if (!db)
        return;
    const std::string prefix = std::string("mailboxes/") + kMailbox + "/";
    std::set<std::string> present;
    for (auto &[path, content] : tree.records)
        if (path.compare(0, prefix.size(), prefix) == 0)
            present.insert(path.substr(prefix.size()));
    for (const std::string &key : s.committed)
        if (!s.pending.count(key) && !present.count(key)) { // not a deletion under way
            ++t.lost;
            std::printf("LOST RECORD after round %d: %s\n", round, key.c_str());
        }
    // Committed or not, a record is whole.
    for (const std::string &key : present)
        if (tree.records[prefix + key] != recordText(AnsiString::fromStdString(key))) {
            ++t.changed;
            std::printf("CHANGED RECORD after round %d: %s\n", round, key.c_str());
        }
    for (const std::string &key : present)
        if (!s.committed.count(key) && !s.pending.count(key)) {
            ++t.undeleted;
            std::printf("DELETED RECORD BACK after round %d: %s\n", round, key.c_str());
        }
    // What the database holds now is the truth the next round starts from.
    for (auto &[key, op] : s.pending)
        if (present.count(key))
            s.committed.insert(key);
        else
            s.committed.erase(key);
    s.pending.clear();
    records = int(present.size());
    // Opening changed nothing that needs saving; the file stays as the kill left it.
    db->SetModified(false);
    CloseDatabase(db);
}

// Opens the database as the program would, checks the image, and finds every message.
void checkMail(int round, MailState &s, Totals &t, MailTotals &m)
{
    imagecheck::Tree tree;
    TVNDB *db = reopenChecked(round, t, tree);
    if (!db)
        return;
    // Where each message is: its places, each counted; the last place is what the next start
    // offers back.
    const char *const places[] = { "queues/messages/", "queues/problems/", "mailboxes/outbox/" };
    std::map<std::string, std::array<int, 4>> where;
    std::map<std::string, std::string> problemKey;
    for (auto &[path, content] : tree.records)
        for (int i = 0; i < 3; ++i)
            if (path.compare(0, std::strlen(places[i]), places[i]) == 0) {
                const std::string id = soakId(content);
                if (!id.empty()) {
                    ++where[id][size_t(i)];
                    if (i == 1)
                        problemKey[id] = path.substr(std::strlen(places[i]));
                }
            }
    for (const AnsiString &key : RecoveryCopiesToOffer(db)) {
        StringList record;
        ReadRecoveryCopy(db, key, record);
        const std::string id = soakId(record.Text().toStdString());
        if (!id.empty())
            ++where[id][3];
    }
    m.inDoubt = m.inQueue = m.inOutbox = m.unmarkedInDoubt = 0;
    for (const std::string &id : s.inEditor) {
        ++m.killedInEditor;
        const auto it = where.find(id);
        if (it != where.end() && it->second[3] > 0)
            ++m.offeredBack;
        else if (it != where.end() && it->second[0] > 0)
            ++m.stillQueued;
        else {
            ++m.lostFromEditor;
            std::printf("LOST FROM THE EDITOR after round %d: %s\n", round, id.c_str());
        }
    }
    s.inEditor.clear();
    for (const std::string &id : s.queued) {
        const auto it = where.find(id);
        const std::array<int, 4> n = it == where.end() ? std::array<int, 4> {} : it->second;
        const int copies = n[0] + n[1] + n[2] + n[3];
        const int delivered = s.deliveries.count(id) ? s.deliveries[id] : 0;
        if (copies == 0) {
            ++m.lost;
            std::printf("LOST MESSAGE after round %d: %s\n", round, id.c_str());
        } else if (copies > 1) {
            ++m.duplicates;
            std::printf("DUPLICATE MESSAGE after round %d: %s (queue %d, problems %d, outbox %d, "
                        "offered back %d)\n",
                round, id.c_str(), n[0], n[1], n[2], n[3]);
        }
        if (delivered > 1) {
            ++m.sentTwice;
            std::printf("SENT TWICE after round %d: %s (%d times)\n", round, id.c_str(), delivered);
        }
        if (delivered > 0 && n[0] > 0) {
            ++m.sentAndQueued;
            std::printf("SENT AND BACK IN THE QUEUE after round %d: %s\n", round, id.c_str());
        }
        if (n[1] > 0 && delivered > 0) {
            ++m.inDoubt;
            if (PossiblyDeliveredAt(db, AnsiString::fromStdString(problemKey[id])).isEmpty())
                ++m.unmarkedInDoubt;
        }
        m.inQueue += n[0];
        m.inOutbox += n[2];
    }
    db->SetModified(false);
    CloseDatabase(db);
}

// The child's data directory: a database with the SMTP test peer as the profile "Local", the
// settings of a user who lets the session's window close itself, the library's entropy file.
bool prepareMail(int port, int messages)
{
    WriteIniBool(SEC_SETTINGS, "expertmode", true);
    WriteIniBool(SEC_SETTINGS, "closesmtp", true);
    QFile rnd(ToPath(GetDataDir()) + "mixrand.bin");
    if (!rnd.open(QIODevice::WriteOnly) || rnd.write(QByteArray(64, 'x')) != 64)
        return false;
    rnd.close();
    TVNDB *db = OpenDatabase(GetDatabaseFileName());
    if (!db)
        return false;
    StringList profile;
    profile.SetValue("host", "127.0.0.1");
    profile.SetValue("port", IntToStr(port));
    bool ok = SetSmtpHostConfig(db, "Local", profile);
    // Older mail the images carry along.
    for (int i = 0; ok && i < messages; ++i) {
        const AnsiString key = "base-" + IntToStr(i);
        ok = WriteMailboxMessage(db, kMailbox, key, recordLines(key));
    }
    ok = ok && db->Commit();
    CloseDatabase(db);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool child = argc == 6 && QByteArray(argv[1]) == "--child";
    int rounds = 1000, messages = 3000, windowMs = 1500;
    unsigned seed = 1;
    bool mail = child && QByteArray(argv[5]) == "mail";
    bool messagesGiven = false, windowGiven = false;
    if (!child)
        for (int i = 1; i < argc; ++i) {
            QString v;
            if (soak::parseArg(argv[i], "mode", v) && (v == "store" || v == "mail"))
                mail = v == "mail";
            else if (soak::parseArg(argv[i], "rounds", v))
                rounds = v.toInt();
            else if (soak::parseArg(argv[i], "messages", v)) {
                messages = v.toInt();
                messagesGiven = true;
            }
            else if (soak::parseArg(argv[i], "seed", v))
                seed = v.toUInt();
            else if (soak::parseArg(argv[i], "window-ms", v)) {
                windowMs = v.toInt();
                windowGiven = true;
            }
            else {
                std::fprintf(stderr,
                    "usage: crash_soak [--mode=store|mail] [--rounds=N] [--messages=M] [--seed=S] "
                    "[--window-ms=W]\n");
                return 2;
            }
        }

    std::unique_ptr<QTemporaryDir> home;
    AnsiString gpgHome;
    if (!child) {
        // The child inherits this home.
        home = soak::isolatedHome();
        if (!home)
            return 1;
        gpgHome = vnotest::MakeGpgHome();
        if (gpgHome.isEmpty())
            return 1;
        qputenv("VNO_DATADIR", gpgHome);
    }
    SetSecretServiceEnabled(false);
    QApplication app(argc, argv);
    MessageBoxSeam::install();
    if (!InitDataDirectories() || !GPGPrepareHome())
        return 1;
    if (child)
        return mail ? runMailChild(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toUInt(),
                          QByteArray(argv[4]).toInt())
                    : runChild(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toUInt(),
                          QByteArray(argv[4]).toInt());
    if (mail && !messagesGiven)
        messages = 300;
    if (mail && !windowGiven)
        windowMs = 2500;

    Prompt prompt;
    SetSecureModeCrypto(&prompt);
    setUpGpg();
    const QString report = ToPath(gpgHome) + "soak-report.txt";
    State s;
    Totals t;
    int records = 0;
    MailState ms;
    MailTotals mt;
    vnotest::Peer smtp;
    QTemporaryDir received;
    if (mail) {
        if (!received.isValid()
            || !smtp.start(QStringLiteral(VNO_PYTHON),
                { QStringLiteral(VNO_TEST_SOURCE_DIR "/peers/smtpd.py"), "--port", "0", "--outdir",
                    received.path() })
            || !prepareMail(smtp.port(), messages)) {
            std::fprintf(stderr, "crash soak: the mail set-up failed\n");
            return 1;
        }
    } else {
        // The database of a few thousand messages the rounds start from.
        TVNDB *db = OpenDatabase(GetDatabaseFileName());
        if (!db)
            return 1;
        for (int i = 0; i < messages; ++i) {
            const AnsiString key = "base-" + IntToStr(i);
            if (!WriteMailboxMessage(db, kMailbox, key, recordLines(key)))
                return 1;
            s.committed.insert(key.toStdString());
        }
        if (!db->Commit())
            return 1;
        CloseDatabase(db);
    }

    std::mt19937 rng(seed);
    QElapsedTimer clock;
    clock.start();
    for (int round = 1; round <= rounds; ++round) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // A group of its own, so the kill takes the gpg it may be running too.
        p.setChildProcessModifier([] { ::setpgid(0, 0); });
        const qint64 from = QFile(report).size();
        p.start(QCoreApplication::applicationFilePath(),
            { "--child", report, QString::number(seed), QString::number(round),
                mail ? "mail" : "store" });
        if (!p.waitForStarted(10000)) {
            ++t.childFailures;
            std::printf("round %d: the child did not start\n", round);
            continue;
        }
        const qint64 pid = p.processId();
        bool opened = waitForLine(report, from, "O ", p, 60000);
        if (opened) {
            const int delay = int(rng() % unsigned(windowMs + 1));
            QElapsedTimer wait;
            wait.start();
            while (wait.elapsed() < delay && p.state() != QProcess::NotRunning)
                QThread::usleep(500);
        }
        const bool running = p.state() != QProcess::NotRunning;
        if (pid > 0)
            ::kill(-pid, SIGKILL);
        p.waitForFinished(10000);
        if (!opened || !running) {
            ++t.childFailures;
            std::printf("round %d: the child %s (exit %d): %s\n", round,
                opened ? "ended by itself" : "did not open the database", p.exitCode(),
                p.readAll().constData());
        }
        if (mail) {
            readMailReport(report, ms);
            readDeliveries(received.path(), ms);
            checkMail(round, ms, t, mt);
            if (round % 50 == 0)
                std::fprintf(stderr, "  %d rounds, %zu queued, %d received, %lld s\n", round,
                    ms.queued.size(), ms.received, clock.elapsed() / 1000);
            continue;
        }
        readReport(report, s);
        check(round, s, t, records);
        if (round % 50 == 0)
            std::fprintf(stderr, "  %d rounds, %d records, %d commits, %lld s\n", round, records,
                s.commits, clock.elapsed() / 1000);
    }
    const qint64 seconds = clock.elapsed() / 1000;
    if (mail) {
        std::printf("crash soak (mail): %d rounds (kills), seed %u, kill window %d ms; %zu messages "
                    "reported queued, %d sessions started, %d ended, %d messages received by the "
                    "peer; at the end %d in the mail queue, %d in the outbox, %d sent and in the "
                    "problem queue (in doubt); run time %lld s\n",
            rounds, seed, windowMs, ms.queued.size(), ms.sessions, ms.sessionsEnded, ms.received,
            mt.inQueue, mt.inOutbox, mt.inDoubt, seconds);
        std::printf("taken out of the queue into the editor %d times; killed while one was in the "
                    "editor %d times: offered back %d, still queued %d, lost %d; brought back and "
                    "queued again by a later start %d; in doubt without the possibly-delivered "
                    "mark %d\n",
            ms.takenOut, mt.killedInEditor, mt.offeredBack, mt.stillQueued, mt.lostFromEditor,
            ms.broughtBack, mt.unmarkedInDoubt);
        std::printf("unopenable %d, damaged images %d, lost messages %d, duplicates %d, sent twice "
                    "%d, sent and back in the mail queue %d, recoveries offered %d, child "
                    "failures %d\n",
            t.unopenable, t.damaged, mt.lost, mt.duplicates, mt.sentTwice, mt.sentAndQueued,
            t.recoveries, t.childFailures);
        vnotest::RemoveGpgHome(gpgHome);
        const bool bad = t.unopenable || t.damaged || mt.lost || mt.lostFromEditor || mt.duplicates
            || mt.sentTwice
            || mt.sentAndQueued || t.childFailures || ms.queued.empty() || ms.received == 0;
        std::printf("%s\n", bad ? "FAILED" : "passed");
        return bad ? 1 : 0;
    }

    std::printf("crash soak: %d rounds (kills), seed %u, kill window %d ms; %d commits, %d packs, "
                "%d Secure Mode switches started; %d records at the end; run time %lld s\n",
        rounds, seed, windowMs, s.commits, s.packs, s.secureSwitches, records, seconds);
    std::printf("unopenable %d, damaged images %d, lost records %d, changed records %d, deleted "
                "records back %d, recoveries offered %d, child failures %d\n",
        t.unopenable, t.damaged, t.lost, t.changed, t.undeleted, t.recoveries, t.childFailures);
    vnotest::RemoveGpgHome(gpgHome);
    const bool bad = t.unopenable || t.damaged || t.lost || t.changed || t.undeleted
        || t.childFailures;
    std::printf("%s\n", bad ? "FAILED" : "passed");
    return bad ? 1 : 0;
}
