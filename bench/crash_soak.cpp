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
//   crash_soak [--rounds=N] [--messages=M] [--seed=S] [--window-ms=W]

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
#include "store/vndbs.h"
#include "support/gpghome.h"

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
    TPackDBDlg::SetPauseFunction([](int) {});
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

struct Totals {
    int unopenable = 0, damaged = 0, lost = 0, changed = 0, undeleted = 0, recoveries = 0;
    int childFailures = 0;
};

// Opens the database as the program would and checks it against what was committed.
void check(int round, State &s, Totals &t, int &records)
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
        return;
    }
    const TMemoryStream *mem = db->GetMemoryStream();
    const QByteArray image(mem->Memory(), qsizetype(mem->Size()));
    imagecheck::Tree tree;
    const QString problem = imagecheck::check(image, &tree);
    if (!problem.isEmpty()) {
        ++t.damaged;
        std::printf("DAMAGED IMAGE after round %d: %s\n", round, qPrintable(problem));
    }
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

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool child = argc == 5 && QByteArray(argv[1]) == "--child";
    int rounds = 1000, messages = 3000, windowMs = 1500;
    unsigned seed = 1;
    if (!child)
        for (int i = 1; i < argc; ++i) {
            QString v;
            if (soak::parseArg(argv[i], "rounds", v))
                rounds = v.toInt();
            else if (soak::parseArg(argv[i], "messages", v))
                messages = v.toInt();
            else if (soak::parseArg(argv[i], "seed", v))
                seed = v.toUInt();
            else if (soak::parseArg(argv[i], "window-ms", v))
                windowMs = v.toInt();
            else {
                std::fprintf(stderr,
                    "usage: crash_soak [--rounds=N] [--messages=M] [--seed=S] [--window-ms=W]\n");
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
        return runChild(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toUInt(),
            QByteArray(argv[4]).toInt());

    Prompt prompt;
    SetSecureModeCrypto(&prompt);
    setUpGpg();
    const QString report = ToPath(gpgHome) + "soak-report.txt";
    State s;
    Totals t;
    int records = 0;
    {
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
            { "--child", report, QString::number(seed), QString::number(round) });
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
        readReport(report, s);
        check(round, s, t, records);
        if (round % 50 == 0)
            std::fprintf(stderr, "  %d rounds, %d records, %d commits, %lld s\n", round, records,
                s.commits, clock.elapsed() / 1000);
    }
    const qint64 seconds = clock.elapsed() / 1000;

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
