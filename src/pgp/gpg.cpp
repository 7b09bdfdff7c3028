#include "gpg.h"

#include "gpgerrdlgs.h"

#include "platform/process/childprocess.h"
#include "platform/text/atomicfile.h"
#include "platform/text/inifile.h"
#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "shell/utility.h"
#include "shell/settings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <new>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------- files and directories

AnsiString GPGExePath()
{
    const AnsiString set = GPGProgramPathOverride();
    if (!set.isEmpty())
        return set;
    if (!GPGProgramDir().isEmpty())
        return GPGProgramDir() + "gpg";
    const QString found = QStandardPaths::findExecutable(QStringLiteral("gpg"));
    return found.isEmpty() ? AnsiString("/usr/bin/gpg") : FromPath(found);
}

namespace {

AnsiString gpgDir()
{
    const AnsiString exe = GPGExePath();
    return exe.left(exe.lastIndexOf('/') + 1);
}

// The settings file, or nothing while no data directory was chosen.
AnsiString iniName()
{
    return GetDataDir().isEmpty() ? AnsiString() : GetIniFileName();
}

// gpgconf beside gpg, told to act on the agent of the gpg home (it never starts one); false
// when there is no gpgconf to run.
bool setUpGpgconf(ChildProcess &p, const AnsiString &home, const char *action)
{
    const AnsiString gpgconf = gpgDir() + "gpgconf";
    if (::access(gpgconf.constData(), X_OK) != 0)
        return false;
    p.SetProgram(gpgconf);
    p.SetArguments({ "--homedir", home, action, "gpg-agent" });
    p.SetEnvironment(GPGEnvironmentOverrides());
    p.SetTimeLimit(10000);
    return true;
}

void runGpgconf(const AnsiString &home, const char *action)
{
    ChildProcess p;
    if (setUpGpgconf(p, home, action))
        p.Run();
}

// The preparations under way, by gpg home: the agent's configuration written (with fsync, which
// can take a while on a busy disk) and the agent told to reload it (gpgconf takes a few tenths of
// a second, seconds on a slow home). Both run on a worker while the windows paint and timers run;
// a caller that comes meanwhile (from an event handled during the wait) waits for the same one.
struct AgentPreparation {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool written = false;
    bool waitBriefly()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(10), [this] { return done; });
    }
};
QHash<AnsiString, std::shared_ptr<AgentPreparation>> &agentPreparations()
{
    static QHash<AnsiString, std::shared_ptr<AgentPreparation>> preparations;
    return preparations;
}

// True when the configuration was written.
bool waitForPreparation(const std::shared_ptr<AgentPreparation> &preparation)
{
    if (QCoreApplication::instance())
        WaitHoldingInput([&preparation] { return preparation->waitBriefly(); });
    else
        while (!preparation->waitBriefly()) { }
    return preparation->written;
}

// Writes the agent's configuration of home and has an agent already running for it reload it
// (one started later reads it at its start); returns once both are done, false when the file
// could not be written.
bool writeAgentConf(const AnsiString &home, const AnsiString &confPath, const AnsiString &text)
{
    auto reload = std::make_shared<ChildProcess>();
    const bool canReload = setUpGpgconf(*reload, home, "--reload");
    auto preparation = std::make_shared<AgentPreparation>();
    const auto work = [reload, canReload, preparation, confPath, text] {
        // On a worker: a want of memory fails the preparation, and its waiter hears of it.
        bool written = false;
        try {
            written = WriteFileAtomic(confPath, text);
            // An agent already running for this home must drop what it cached under the old
            // rules.
            if (written && canReload)
                reload->Run();
        } catch (const std::bad_alloc &) {
            written = false;
        }
        std::lock_guard<std::mutex> lock(preparation->mutex);
        preparation->written = written;
        preparation->done = true;
        preparation->cv.notify_all();
    };
    std::thread worker;
    if (QCoreApplication::instance()) {
        try {
            worker = std::thread(work);
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
    }
    if (!worker.joinable()) {
        work();
        return preparation->written;
    }
    agentPreparations().insert(home, preparation);
    const bool written = waitForPreparation(preparation);
    worker.join();
    agentPreparations().remove(home);
    return written;
}

} // namespace
AnsiString GPGConfPath()
{
    return GPGHomeDir() + "gpg.conf";
}
AnsiString GPGTempPath()
{
    return GPGHomeDir() + "gpg.tmp";
}
AnsiString GPGAgentConfPath()
{
    return GPGHomeDir() + "gpg-agent.conf";
}

bool GPGFilesPresent()
{
    const AnsiString exe = GPGExePath();
    if (::access(exe.constData(), X_OK) == 0)
        return true;
    ShowMessageDlg(GPGActiveForm(),
        "Problem! The gpg program '" + exe
            + "' is missing or can't be run.  \n"
              "I can't complete the PGP operation! Installing GnuPG   \n"
              "should fix this problem.",
        mtError, mbOK);
    return false;
}

bool GPGPrepareHome()
{
    static QSet<AnsiString> prepared;
    const AnsiString home = GPGHomeDir();
    if (home.isEmpty())
        return true;
    if (prepared.contains(home))
        return true;
    if (const auto under = agentPreparations().value(home)) {
        // Called again while this home is prepared: gpg must not run before that is done.
        return waitForPreparation(under);
    }
    struct stat st;
    if (::stat(home.constData(), &st) != 0) {
        if (::mkdir(home.constData(), 0700) != 0)
            return false;
    }
    AnsiString have;
    ReadWholeFile(GPGAgentConfPath(), have, nullptr, 1 << 20);
    if (!have.contains("default-cache-ttl 0") || !have.contains("max-cache-ttl 0")) {
        // Keep the user's other agent options; the two cache lines come last so they win.
        StringList lines;
        lines.SetText(have);
        for (int i = lines.Count() - 1; i >= 0; --i) {
            const AnsiString t = AnsiLowerCase(Trim(lines[i]));
            if (t.startsWith("default-cache-ttl") || t.startsWith("max-cache-ttl"))
                lines.Delete(i);
        }
        lines.Add("default-cache-ttl 0");
        lines.Add("max-cache-ttl 0");
        AnsiString text;
        for (const AnsiString &l : lines)
            text += l + "\n";
        if (!writeAgentConf(home, GPGAgentConfPath(), text))
            return false;
    }
    prepared.insert(home);
    return true;
}

void GPGStopAgent()
{
    const AnsiString home = GPGHomeDir();
    if (!home.isEmpty())
        runGpgconf(home, "--kill");
}

// ---------------------------------------------------------------- templates

const char *const GPGDisplayCharsetOption = " --display-charset iso-8859-1";

namespace GPGTemplates {
#define VNO_DC " --display-charset iso-8859-1"
const char *const clearsign = VNO_DC
    " --status-fd %stat% --batch --no-tty --passphrase-fd %pass% -u %signkey% -t --clearsign";
const char *const cencrypt
    = VNO_DC " --status-fd %stat% --batch --no-tty --passphrase-fd %pass% --yes -c -a";
const char *const encrypt
    = VNO_DC " --status-fd %stat% --batch --no-tty -e -r %recipkey% --yes -a -t";
const char *const encryptsign = VNO_DC " --status-fd %stat% --batch --no-tty --passphrase-fd "
                                       "%pass% -u %signkey% --yes --sign -e -r %recipkey% -a -t";
const char *const verifyclear
    = VNO_DC " --status-fd %stat% -d --verify-options show-primary-uid-only";
const char *const decrypt = VNO_DC " --status-fd %stat% --batch --no-tty --passphrase-fd %pass% -d "
                                   "--verify-options show-primary-uid-only";
const char *const listencryptionkeys = VNO_DC " --status-fd %stat% --list-only";
const char *const listencryptionkeysfromfile = VNO_DC " --status-fd %stat% --list-only %filename%";
const char *const listsecretkeyswithcolons
    = VNO_DC " --status-fd %stat% --list-secret-keys --with-colons";
const char *const listsecretkeyswithcolonsringnname
    = VNO_DC " --status-fd %stat% --secret-keyring %secring% --list-secret-keys --with-colons";
const char *const listpublickeyswithcolons
    = VNO_DC " --status-fd %stat% --list-public-keys --with-colons";
const char *const cencrypttofile = VNO_DC
    " --status-fd %stat% --batch --no-tty --passphrase-fd %pass% --yes -c --compress-algo "
             "none --output %filename%";
const char *const decryptfromfile
    = VNO_DC " --status-fd %stat% --batch --no-tty --passphrase-fd %pass% -d --verify-options "
             "show-primary-uid-only %filename%";
const char *const encryptstringtostream
    = VNO_DC " --status-fd %stat% --batch --no-tty --passphrase-fd %pass% -c";
const char *const decryptstreamtostring
    = VNO_DC " --status-fd %stat% --batch --no-tty --passphrase-fd %pass% -d";
#undef VNO_DC
} // namespace GPGTemplates

AnsiString GPGCommand::Text() const
{
    AnsiString t = program;
    for (const AnsiString &a : args)
        t += " " + a;
    return t;
}

namespace {

// Blank-separated words; a double-quoted stretch stays inside one word (quotes dropped).
QList<AnsiString> splitArgs(const AnsiString &text)
{
    QList<AnsiString> out;
    AnsiString cur;
    bool inWord = false, quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
            continue;
        }
        if (!quoted && uchar(c) <= ' ') {
            if (inWord)
                out.append(cur);
            cur.clear();
            inWord = false;
            continue;
        }
        cur += c;
        inWord = true;
    }
    if (inWord)
        out.append(cur);
    return out;
}

} // namespace

GPGCommand GPGCommandLine(const AnsiString &key, const AnsiString &defaultTemplate)
{
    AnsiString text = defaultTemplate;
    const AnsiString ini = iniName();
    if (!ini.isEmpty())
        text = IniFile(ini).ReadString("gpg", key, defaultTemplate);
    GPGCommand cmd;
    cmd.program = GPGExePath();
    cmd.args = splitArgs(TrimLeft(text));
    return cmd;
}

namespace {

// The arguments with the first placeholder replaced by values, built afresh by appending. A
// QList made from braces or from a size, and one copied for a change of its own (detached),
// never check the memory they were given and write through it when there was none; an append
// checks it, and throws std::bad_alloc as the rest of the program expects.
bool replaceFirstWith(
    const AnsiString &placeholder, const AnsiString *values, qsizetype count, GPGCommand &cmd)
{
    const QList<AnsiString> &old = std::as_const(cmd.args);
    const qsizetype i = old.indexOf(placeholder);
    if (i < 0)
        return false;
    QList<AnsiString> args;
    for (qsizetype k = 0; k < old.size(); ++k) {
        if (k != i) {
            args.append(old.at(k));
            continue;
        }
        for (qsizetype v = 0; v < count; ++v)
            args.append(values[v]);
    }
    cmd.args.swap(args);
    return true;
}

} // namespace

bool ReplaceFirst(const AnsiString &placeholder, const AnsiString &value, GPGCommand &cmd)
{
    return replaceFirstWith(placeholder, &value, 1, cmd);
}

bool ReplaceFirst(const AnsiString &placeholder, const QList<AnsiString> &values, GPGCommand &cmd)
{
    return replaceFirstWith(placeholder, values.constData(), values.size(), cmd);
}

void GPGNoSymkeyCache(GPGCommand &cmd)
{
    if (!cmd.args.contains("--no-symkey-cache"))
        cmd.args.prepend("--no-symkey-cache");
}

void GPGNoKeyrings(GPGCommand &cmd)
{
    // gpg takes a lock file for every keyring it opens, even only to read it, and removes it
    // only when it ends of itself: a run ended by a signal (a write that gave way, a time
    // limit) leaves it in gpg's home for good.
    if (!cmd.args.contains("--no-keyring"))
        cmd.args.prepend("--no-keyring");
}

QList<AnsiString> GPGRecipientArgs(const AnsiString &recipients)
{
    QList<AnsiString> out;
    const QList<QByteArray> parts = recipients.split(',');
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out.append("-r");
        out.append(Trim(parts[i]));
    }
    return out;
}

bool GPGValidKeyId(const AnsiString &id)
{
    if (id.isEmpty() || id.startsWith('-'))
        return false;
    for (char c : id) {
        const uchar u = uchar(c);
        if (u <= ' ' || u == 0x7f || c == '"' || c == '\'' || c == '`')
            return false;
    }
    return true;
}

bool GPGCheckKeyIds(QWidget *owner, const QList<AnsiString> &ids)
{
    for (const AnsiString &id : ids) {
        if (!GPGValidKeyId(id)) {
            ShowMessageDlg(owner,
                "Problem! I can't pass the key id '" + id
                    + "' to gpg. A key id  \n"
                      "must not start with '-' or hold blanks, quotes or control characters.",
                mtError, mbOK);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- runners

AnsiString GPGDecryptionKeyID(const StringList &status)
{
    for (const AnsiString &l : status) {
        const QList<QByteArray> w = Trim(l).simplified().split(' ');
        if (w.size() >= 4 && w[0] == "[GNUPG:]" && w[1] == "DECRYPTION_KEY")
            return w[3].right(16);
    }
    return "";
}

bool GPGStatusHas(const StringList &status, const char *keyword)
{
    // Only the keyword word of a status line counts: the arguments carry text from outside (the
    // name stored in a message, user ids), and a message that names itself "DECRYPTION_OKAY"
    // must not pass for one that decrypted.
    for (const AnsiString &l : status) {
        const QList<QByteArray> w = Trim(l).simplified().split(' ');
        if (w.size() >= 2 && w[0] == "[GNUPG:]" && w[1] == keyword)
            return true;
    }
    return false;
}

namespace {

enum class Gen { Four, First };

// gpg writes typographic quotes escaped as \xe2\x80\x9c and so on; show plain ones.
void plainQuotes(StringList &lines)
{
    static const struct {
        const char *from;
        const char *to;
    } map[] = { { "\\xe2\\x80\\x9c", "\"" }, { "\\xe2\\x80\\x9d", "\"" },
        { "\\xe2\\x80\\x98", "`" }, { "\\xe2\\x80\\x99", "'" } };
    for (int i = 0; i < lines.Count(); ++i) {
        AnsiString l = lines[i];
        bool changed = false;
        for (const auto &m : map) {
            while (l.contains(m.from)) {
                l.replace(l.indexOf(m.from), int(qstrlen(m.from)), m.to);
                changed = true;
            }
        }
        if (changed)
            lines.Put(i, l);
    }
}

// The first-generation line reader: NUL and CR dropped, LF ends a line, an open fragment at the
// end is dropped.
StringList chunkLines(const QByteArray &bytes)
{
    StringList out;
    AnsiString cur;
    for (char c : bytes) {
        if (c == '\0' || c == '\r')
            continue;
        if (c == '\n') {
            out.Add(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// A bad passphrase shows in gpg 2.2 as ERROR/FAILURE with code 11 (GPG_ERR_BAD_PASSPHRASE) in
// the low 16 bits, or as "11_BAD_PASSPHRASE"; callers test for the classic keyword.
void addBadPassphrase(StringList &status)
{
    if (GPGStatusHas(status, "BAD_PASSPHRASE"))
        return;
    for (const AnsiString &l : status) {
        const QList<QByteArray> w = Trim(l).split(' ');
        if (w.size() < 4 || w[0] != "[GNUPG:]" || (w[1] != "ERROR" && w[1] != "FAILURE"))
            continue;
        bool ok = false;
        const qulonglong code = w[3].toULongLong(&ok);
        if ((ok && (code & 0xFFFF) == 11) || w[3] == "11_BAD_PASSPHRASE") {
            status.Add("[GNUPG:] BAD_PASSPHRASE");
            return;
        }
    }
}

bool hasArg(const GPGCommand &cmd, const char *arg)
{
    return cmd.args.contains(AnsiString(arg));
}

// Standard input from a source and standard output into a fixed area: for the database image,
// which is never held twice.
struct StreamedData {
    ChildProcess::Source source;
    char *area = nullptr;
    qint64 areaSize = 0;
    qint64 *areaFilled = nullptr;
};

bool runGpg(Gen gen, QWidget *owner, const GPGCommand &cmdIn, const AnsiString *passphrase,
    const QByteArray *input, QByteArray *output, qint64 outputLimit, GPGRunOutput &res,
    const StreamedData &streamed = {})
{
    res.ErrorLines.Clear();
    res.StatusLines.Clear();
    res.LoggerLines.Clear();
    res.ExitCode = -1;
    res.InputComplete = true;
    res.OutputLimitHit = false;
    res.Stopped = false;

    GPGCommand cmd = cmdIn;
    const bool wantStatus = cmd.args.contains("%stat%");
    const bool wantLogger = cmd.args.contains("%attr%");
    const bool wantPass = cmd.args.contains("%pass%");

    // A run on a worker thread shows nothing: its caller says what failed.
    const auto fail = [&res, owner](const AnsiString &text) {
        if (res.Detached)
            res.RunFailure = text;
        else
            ShowMessageDlg(owner, text, mtError, mbOK);
    };
    res.RunFailure.clear();
    if (passphrase && !wantPass) {
        // No pipe to carry it: the passphrase never goes anywhere else.
        fail("Error sending the passphrase to GPG: \n" + SystemErrorText(EPIPE));
        return false;
    }
    if (!res.Detached)
        GPGPrepareHome();

    ChildProcess proc;
    QByteArray status, logger, err, out;
    if (wantStatus)
        ReplaceFirst("%stat%", QByteArray::number(proc.AddOutputPipe(&status)), cmd);
    if (wantLogger)
        ReplaceFirst("%attr%", QByteArray::number(proc.AddOutputPipe(&logger)), cmd);
    if (wantPass) {
        if (passphrase)
            ReplaceFirst("%pass%",
                QByteArray::number(proc.AddInputPipe(passphrase->constData(), passphrase->size())),
                cmd);
        else
            ReplaceFirst("%pass%", "0", cmd);
    }

    // Options every run needs whatever the template says: our home, no terminal, and a
    // passphrase taken from our pipe rather than a pinentry window.
    QList<AnsiString> front;
    if (!GPGHomeDir().isEmpty())
        front << "--homedir" << GPGHomeDir();
    if (!hasArg(cmd, "--batch"))
        front << "--batch";
    if (!hasArg(cmd, "--no-tty"))
        front << "--no-tty";
    if (passphrase && !hasArg(cmd, "--pinentry-mode"))
        front << "--pinentry-mode"
              << "loopback";
    // gpg would otherwise fetch an unknown recipient's or signer's key itself (WKD, key
    // servers), straight from this machine and past every proxy of ours. Placed after
    // gpg.conf is read, these win over a user's own auto-key settings there.
    front << "--no-auto-key-locate"
          << "--no-auto-key-retrieve";
    cmd.args = front + cmd.args;

    proc.SetProgram(cmd.program);
    proc.SetArguments(cmd.args);
    proc.SetEnvironment(GPGEnvironmentOverrides());
    if (input)
        proc.SetStdin(input->constData(), input->size());
    else if (streamed.source)
        proc.SetStdinSource(streamed.source);
    // What gpg writes is about as long as what it reads: room for it is made once.
    QByteArray *sink = output ? output : &out;
    if (input && sink->capacity() - sink->size() < input->size() + 65536)
        sink->reserve(sink->size() + input->size() + 65536);
    if (streamed.area)
        proc.SetStdoutArea(streamed.area, streamed.areaSize, streamed.areaFilled);
    else
        proc.SetStdout(sink);
    proc.SetStderr(&err);
    proc.SetStdoutLimit(outputLimit);
    proc.SetTimeLimit(GPGTimeLimit());
    if ((gen == Gen::Four || res.KeepEventsTurning) && QCoreApplication::instance()
        && !res.Detached)
        proc.SetIdleCallback([] { QCoreApplication::processEvents(); }, 20);

    proc.SetStopFlag(res.Stop);

    if (!proc.Run()) {
        const char *what
            = gen == Gen::Four ? "Error creating GPG process: \n" : "CreateProcess error: \n";
        fail(what + proc.ErrorText());
        return false;
    }
    res.ExitCode = proc.ExitCode();
    res.InputComplete = proc.InputComplete();
    res.OutputLimitHit = proc.OutputLimitHit();
    res.Stopped = proc.Stopped();

    if (gen == Gen::Four) {
        res.StatusLines.SetText(status);
        res.ErrorLines.SetText(err);
        res.LoggerLines.SetText(logger);
    } else {
        res.StatusLines = chunkLines(status);
        res.ErrorLines = chunkLines(err);
        res.LoggerLines = chunkLines(logger);
    }
    addBadPassphrase(res.StatusLines);
    plainQuotes(res.ErrorLines);

    if (proc.TimedOut()) {
        fail("Error occured while waiting for GPG operation to finish: \n"
            + SystemErrorText(ETIMEDOUT));
        return false;
    }
    return true;
}

} // namespace

bool TGPGConsole4::Run(const GPGCommand &cmd, const AnsiString *passphrase, const QByteArray *input,
    QByteArray *output)
{
    return runGpg(Gen::Four, m_owner, cmd, passphrase, input, output, 0, *this);
}

bool TGPGConsole::run(const GPGCommand &cmd, const AnsiString *passphrase, const QByteArray *input,
    QByteArray *output, qint64 outputLimit)
{
    return runGpg(Gen::First, m_owner, cmd, passphrase, input, output, outputLimit, *this);
}

bool TGPGConsole::RunStreamToLines(
    const GPGCommand &cmd, const AnsiString &passphrase, const QByteArray &input, StringList &out)
{
    if (passphrase.isEmpty() || input.isEmpty())
        return false;
    QByteArray bytes;
    const bool ok = run(cmd, &passphrase, &input, &bytes);
    out.AddStrings(chunkLines(bytes));
    return ok;
}

bool TGPGConsole::RunSourceToLines(const GPGCommand &cmd, const AnsiString &passphrase,
    const ChildProcess::Source &source, StringList &out)
{
    if (passphrase.isEmpty() || !source)
        return false;
    QByteArray bytes;
    StreamedData streamed;
    streamed.source = source;
    const bool ok
        = runGpg(Gen::First, m_owner, cmd, &passphrase, nullptr, &bytes, 0, *this, streamed);
    out.AddStrings(chunkLines(bytes));
    return ok;
}

bool TGPGConsole::RunSourceToArea(const GPGCommand &cmd, const AnsiString &passphrase,
    const ChildProcess::Source &source, char *area, qint64 size, qint64 &filled)
{
    filled = 0;
    if (passphrase.isEmpty() || !source || !area)
        return false;
    StreamedData streamed { source, area, size, &filled };
    return runGpg(Gen::First, m_owner, cmd, &passphrase, nullptr, nullptr, 0, *this, streamed);
}

bool TGPGConsole::RunTextToStream(
    const GPGCommand &cmd, const AnsiString &passphrase, const AnsiString &text, QByteArray &out)
{
    if (passphrase.isEmpty())
        return false;
    QByteArray bytes;
    const bool ok = run(cmd, &passphrase, &text, &bytes);
    out.append(bytes);
    return ok;
}

bool TGPGConsole::RunStreamToText(
    const GPGCommand &cmd, const AnsiString &passphrase, const QByteArray &input, AnsiString &out)
{
    WipeString(out);
    if (passphrase.isEmpty() || input.isEmpty())
        return false;
    // Room up front, so growing the text leaves no stray copies of the secret behind.
    out.reserve(qMax<qsizetype>(4096, input.size() * 2));
    return run(cmd, &passphrase, &input, &out);
}

bool TGPGConsole::RunLines(const GPGCommand &cmd, StringList &out)
{
    QByteArray bytes;
    const bool ok = run(cmd, nullptr, nullptr, &bytes);
    out.AddStrings(chunkLines(bytes));
    return ok;
}

bool TGPGConsole::RunPassToStream(
    const GPGCommand &cmd, const AnsiString &passphrase, QByteArray &out)
{
    QByteArray bytes;
    const bool ok = run(cmd, &passphrase, nullptr, &bytes);
    out.append(bytes);
    return ok;
}

bool TGPGConsole::RunStreamToStream(const GPGCommand &cmd, const AnsiString &passphrase,
    const QByteArray &input, QByteArray &out, qint64 outputLimit)
{
    if (passphrase.isEmpty() || input.isEmpty())
        return false;
    return run(cmd, &passphrase, &input, &out, outputLimit);
}

// ---------------------------------------------------------------- gpg.conf

namespace {

const char *const kConfHeader[] = { "# VN maintains the values for keyring, secret-keyring,",
    "# and default-key. If you add or modify values ABOVE these",
    "# entries, do so with extreme care. Items added below these", "# will be deleted." };

// The option word of a gpg.conf line (lower case), so "default-keyserver-url" is never taken
// for "default-key".
AnsiString confKeyword(const AnsiString &line)
{
    const AnsiString t = AnsiLowerCase(Trim(line));
    qsizetype n = 0;
    while (n < t.size() && uchar(t[n]) > ' ' && t[n] != '=')
        ++n;
    return t.left(n);
}

AnsiString confValue(const char *keyword)
{
    StringList lines;
    if (!QFileInfo::exists(ToPath(GPGConfPath())) || !lines.LoadFromFile(GPGConfPath()))
        return "";
    for (const AnsiString &l : lines) {
        if (confKeyword(l) == keyword)
            return Trim(Trim(l).mid(qstrlen(keyword)));
    }
    return "";
}

bool hasControl(const AnsiString &s)
{
    for (char c : s)
        if (uchar(c) < ' ')
            return true;
    return false;
}

} // namespace

bool GPGWriteConf()
{
    const StringList pgp = ReadSettingGroup(GRP_PGP);
    StringList lines;
    const AnsiString path = GPGConfPath();
    AnsiString err;
    if (QFileInfo::exists(ToPath(path)) && !lines.LoadFromFile(path, &err)) {
        ShowMessageDlg(GPGActiveForm(),
            "I failed to create the gpg config file for this PGP operation. I   \n"
            "can't provide PGP! The exception reported was:   \n"
                + err,
            mtError, mbOK);
        return false;
    }
    if (lines.IsEmpty()) {
        lines.Add("display-charset iso-8859-1");
        lines.Add("no-greeting");
        lines.Add("no-mdc-warning");
        lines.Add("trust-model always");
        lines.Add("no-default-keyring");
    }
    for (int i = 0; i < lines.Count();) {
        const AnsiString kw = confKeyword(lines[i]);
        if (kw.isEmpty()) {
            lines.Delete(i);
            continue;
        }
        if (kw == "keyring" || kw == "secret-keyring" || kw == "default-key") {
            while (lines.Count() > i)
                lines.Delete(i);
            break;
        }
        ++i;
    }
    while (lines.Count() > 0 && TrimLeft(lines[0]).startsWith('#'))
        lines.Delete(0);
    for (int i = 0; i < 4; ++i)
        lines.Insert(i, kConfHeader[i]);
    // gpg 2.2 keeps secret keys in its home: no secret-keyring line. Paths keep their case.
    const AnsiString pubring = pgp.Values("pubring");
    const AnsiString defkey = pgp.Values("defkey");
    if (!Trim(pubring).isEmpty() && !hasControl(pubring))
        lines.Add("keyring " + pubring);
    if (!Trim(defkey).isEmpty() && !hasControl(defkey))
        lines.Add("default-key " + defkey);
    if (!lines.SaveToFile(path, &err)) {
        ShowMessageDlg(GPGActiveForm(),
            "I failed to create the gpg config file for this PGP operation. I   \n"
            "can't provide PGP! The exception reported was:   \n"
                + err,
            mtError, mbOK);
        return false;
    }
    return true;
}

AnsiString GPGConfDefaultKey()
{
    return confValue("default-key");
}
AnsiString GPGConfTrustModel()
{
    return confValue("trust-model");
}

// ---------------------------------------------------------------- listings

namespace {

AnsiString field(const AnsiString &record, int n)
{
    const QList<QByteArray> f = record.split(':');
    return n < f.size() ? f[n] : AnsiString();
}

} // namespace

void GPGMergeUidRecords(StringList &lines)
{
    int owner = -1;
    for (int i = 0; i < lines.Count(); ++i) {
        const AnsiString type = field(lines[i], 0);
        if (type == "pub" || type == "sec") {
            owner = i;
            continue;
        }
        if (type == "uid" && owner >= 0) {
            QList<QByteArray> f = lines[owner].split(':');
            while (f.size() < 10)
                f.append(QByteArray());
            // The colon stays escaped as \x3a: decoded it would shift every later field.
            if (f[9].isEmpty())
                f[9] = field(lines[i], 9);
            lines.Put(owner, f.join(':'));
            owner = -1;
        }
    }
}

bool GPGListPublicKeys(const AnsiString &keyIds, StringList &keys)
{
    keys.Clear();
    if (!GPGFilesPresent())
        return false;
    const AnsiString id = Trim(keyIds);
    if (!GPGCheckKeyIds(GPGActiveForm(), { id }))
        return false;
    GPGCommand cmd
        = GPGCommandLine("listpublickeyswithcolons", GPGTemplates::listpublickeyswithcolons);
    cmd.args.append(id);
    TGPGConsole gpg(GPGActiveForm());
    const bool ok = gpg.RunLines(cmd, keys);
    GPGMergeUidRecords(keys);
    return ok;
}

AnsiString GPGPublicKeyRecord(const AnsiString &keyId)
{
    StringList keys;
    GPGListPublicKeys(keyId, keys);
    for (const AnsiString &l : keys)
        if (l.startsWith("pub:"))
            return field(l, 9) + ":" + l.mid(4);
    return "";
}

AnsiString GPGPublicKeyFingerprint(const AnsiString &keyId, StringList *matched)
{
    if (matched)
        matched->Clear();
    StringList records;
    GPGListPublicKeys(keyId, records);
    AnsiString usable;
    int usableCount = 0;
    for (int i = 0; i < records.Count(); ++i) {
        const AnsiString &pub = records[i];
        if (!pub.startsWith("pub:"))
            continue;
        // The "fpr" record right after the key is its own; a subkey's or a user id's come later.
        AnsiString fpr;
        if (i + 1 < records.Count() && records[i + 1].startsWith("fpr:"))
            fpr = AnsiUpperCase(field(records[i + 1], 9));
        const bool hex = fpr.size() == 40
            && std::all_of(fpr.begin(), fpr.end(), [](char c) { return std::isxdigit(uchar(c)); });
        // Validity (field 2): invalid, revoked, expired, not valid; capabilities "D": disabled.
        const AnsiString validity = field(pub, 1);
        AnsiString why = validity == "r" ? "revoked"
            : validity == "e"            ? "expired"
            : validity == "i"            ? "invalid"
            : validity == "n"            ? "not valid"
            : validity == "d" || field(pub, 11).contains('D') ? "disabled"
            : !hex                       ? "no fingerprint"
                                         : "";
        if (why.isEmpty()) {
            usable = fpr;
            ++usableCount;
        }
        if (matched)
            matched->Add((hex ? fpr : "0x" + field(pub, 4)) + "  " + field(pub, 9)
                + (why.isEmpty() ? AnsiString() : "  (" + why + ")"));
    }
    return usableCount == 1 ? usable : AnsiString();
}

AnsiString GPGKeyUserID(const AnsiString &keyId)
{
    // The record keeps gpg's \xHH escapes so its fields stay apart; the user id given out as a
    // text has its colons and backslashes back. Control characters stay escaped.
    const AnsiString raw = field(GPGPublicKeyRecord(keyId), 9);
    AnsiString uid;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x'
            && std::isxdigit(uchar(raw[i + 2])) && std::isxdigit(uchar(raw[i + 3]))) {
            const int c = raw.mid(i + 2, 2).toInt(nullptr, 16);
            if (c >= 0x20 && c != 0x7f) {
                uid += char(c);
                i += 3;
                continue;
            }
        }
        uid += raw[i];
    }
    return uid;
}

AnsiString GPGShortKeyID(const AnsiString &record)
{
    return "0x" + field(record, 4).right(8);
}

AnsiString KeyRecordType(const AnsiString &record)
{
    return field(record, 0);
}
AnsiString KeyRecordValidity(const AnsiString &record)
{
    return field(record, 1);
}
AnsiString KeyRecordKeyID(const AnsiString &record)
{
    return field(record, 4).right(8);
}
AnsiString KeyRecordUserID(const AnsiString &record)
{
    return field(record, 9);
}

bool GPGImportSecretRing(QWidget *owner, const AnsiString &ringFile)
{
    static QSet<AnsiString> imported;
    const AnsiString key = GPGHomeDir() + '\n' + ringFile;
    if (imported.contains(key))
        return true;
    GPGCommand cmd;
    cmd.program = GPGExePath();
    cmd.args = { "--status-fd", "%stat%", "--import", "--", ringFile };
    TGPGConsole gpg(owner);
    StringList out;
    if (!gpg.RunLines(cmd, out))
        return false;
    const bool ok = GPGStatusHas(gpg.StatusLines, "IMPORT_RES");
    if (ok)
        imported.insert(key);
    return ok;
}

bool GPGListSecretKeysOfRing(const AnsiString &ringFile, StringList &keys)
{
    if (!GPGFilesPresent())
        return false;
    keys.Clear();
    if (!QFileInfo::exists(ToPath(ringFile)))
        return false;
    QWidget *owner = GPGActiveForm();
    // gpg 2.2 has no secret keyring files: the ring's keys are taken into the home, then listed.
    GPGImportSecretRing(owner, ringFile);
    GPGCommand cmd = GPGCommandLine(
        "listsecretkeyswithcolonsringnname", GPGTemplates::listsecretkeyswithcolonsringnname);
    ReplaceFirst("%secring%", ringFile, cmd);
    TGPGConsole4 gpg(owner);
    QByteArray out;
    if (!gpg.Run(cmd, nullptr, nullptr, &out))
        return false;
    if (out.isEmpty()) {
        GPGDelay(200);
        ShowGPGError(owner, gpg.ErrorLines, gpg.StatusLines);
        return false;
    }
    keys.SetText(out);
    GPGMergeUidRecords(keys);
    return true;
}

// ---------------------------------------------------------------- TGPG

TGPG::TGPG()
    : TGPG(GPGActiveForm())
{
}

TGPG::TGPG(QWidget *owner)
    : m_owner(owner)
    , m_settings(ReadSettingGroup(GRP_PGP))
{
}

bool TGPG::Enabled() const
{
    return m_settings.Values("pgp") == "1";
}
AnsiString TGPG::SecRing() const
{
    return m_settings.Values("secring");
}
AnsiString TGPG::PubRing() const
{
    return m_settings.Values("pubring");
}
AnsiString TGPG::DefaultKey() const
{
    return m_settings.Values("defkey");
}
bool TGPG::MaskVersion() const
{
    return StrToIntDef(m_settings.Values("maskver"), 1) != 0;
}

bool TGPG::homeHasSecretKeys()
{
    StringList lines;
    ListSecretKeys(lines);
    for (const AnsiString &l : lines)
        if (l.startsWith("sec:"))
            return true;
    return false;
}

bool TGPG::CheckSetup()
{
    if (!Enabled()) {
        ShowMessageDlg(m_owner,
            "Problem! You are trying to use PGP but PGP isn't enabled! You'll  \n"
            "need to fix that in the Options Dialog. ",
            mtInformation, mbOK);
        return false;
    }
    const bool gpgThere = ::access(GPGExePath().constData(), X_OK) == 0;
    // Secret keys live in the gpg home: a ring file is needed only while the home has none.
    if (SecRing().isEmpty() && !(gpgThere && homeHasSecretKeys())) {
        ShowMessageDlg(m_owner,
            "Problem! You haven't assigned your PGP PRIVATE keyring.  \n"
            "To use PGP, you need to fix that in the Options Dialog.  \n",
            mtInformation, mbOK);
        return false;
    }
    if (PubRing().isEmpty()) {
        ShowMessageDlg(m_owner,
            "Problem! You haven't assigned your PGP PUBLIC keyring.  \n"
            "To use PGP, you need to fix that in the Options Dialog.  \n",
            mtInformation, mbOK);
        return false;
    }
    if (DefaultKey().isEmpty()) {
        ShowMessageDlg(m_owner,
            "Problem! You haven't assigned your default signing key.  \n"
            "To use PGP, you need to fix that in the Options Dialog.  \n",
            mtInformation, mbOK);
        return false;
    }
    if (!SecRing().isEmpty() && !QFileInfo::exists(ToPath(SecRing()))
        && !(gpgThere && homeHasSecretKeys())) {
        ShowMessageDlg(m_owner,
            "Problem! You secret keyring, " + SecRing()
                + ", doesn't exist!  \n"
                  "To use PGP, You'll have to fix that in the Options Dialog. ",
            mtInformation, mbOK);
        return false;
    }
    if (!QFileInfo::exists(ToPath(PubRing()))) {
        ShowMessageDlg(m_owner,
            "Problem! You public keyring, " + PubRing()
                + ", doesn't exist!  \n"
                  "To use PGP, you'll have to fix that in the Options Dialog. ",
            mtInformation, mbOK);
        return false;
    }
    if (!gpgThere) {
        ShowMessageDlg(m_owner,
            "Problem! The program '" + GPGExePath()
                + "' is missing. It should be   \n"
                  "installed with GnuPG. Reinstalling the prohram should fix this.",
            mtError, mbOK);
        return false;
    }
    const bool conf = GPGWriteConf();
    if (conf && !SecRing().isEmpty() && QFileInfo::exists(ToPath(SecRing())))
        GPGImportSecretRing(m_owner, SecRing());
    return conf;
}

bool TGPG::list(const AnsiString &key, const char *def, const AnsiString &ringPlaceholder,
    const AnsiString &ring, const StringList *ids, StringList &lines)
{
    GPGCommand cmd = GPGCommandLine(key, def);
    if (!ringPlaceholder.isEmpty())
        ReplaceFirst(ringPlaceholder, ring, cmd);
    if (ids) {
        if (!GPGCheckKeyIds(m_owner, ids->Items()))
            return false;
        for (const AnsiString &id : *ids)
            cmd.args.append(id);
    }
    TGPGConsole gpg(m_owner);
    StringList out;
    const bool ok = gpg.RunLines(cmd, out);
    GPGMergeUidRecords(out);
    lines.AddStrings(out);
    StatusLines = gpg.StatusLines;
    ErrorLines = gpg.ErrorLines;
    return ok;
}

bool TGPG::ListSecretKeys(StringList &lines)
{
    return list("listsecretkeyswithcolons", GPGTemplates::listsecretkeyswithcolons, "%secring%",
        SecRing(), nullptr, lines);
}

bool TGPG::ListSecretKeysFor(StringList &lines, const StringList &keyIds)
{
    return list(
        "listsecretkeyswithcolons", GPGTemplates::listsecretkeyswithcolons, "", "", &keyIds, lines);
}

bool TGPG::ListSecretKeysForIds(StringList &lines, const AnsiString &keyIds)
{
    StringList ids;
    ids.SetCommaText(keyIds);
    return ListSecretKeysFor(lines, ids);
}

bool TGPG::ListPublicKeys(StringList &lines)
{
    return list("listpublickeyswithcolons", GPGTemplates::listpublickeyswithcolons, "%pubring%",
        PubRing(), nullptr, lines);
}

bool TGPG::ListPublicKeysFor(StringList &lines, const StringList &keyIds)
{
    return list(
        "listpublickeyswithcolons", GPGTemplates::listpublickeyswithcolons, "", "", &keyIds, lines);
}
