#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

class QAbstractItemView;
class QWidget;

// Small helpers shared by the test programs.
namespace vnotest {

// The texts of the items a view shows (in its visible area) that do not fit their place and so
// are drawn cut short ("2026-12-15 0…"), with the view's own style and fonts.
QStringList ElidedItemTexts(QAbstractItemView *view);
// The same for a whole window: the items of every view in it, and the texts of its visible
// labels, buttons and check boxes that their place cuts (a wrapped label too low for its
// lines, a single line narrower than its text).
QStringList ElidedItemTexts(QWidget *window);

QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &data);
// A shell script only its owner may read, change and run (a stand-in program).
bool writeScript(const QString &path, const QByteArray &script);

// Runs a python3 script (as a reader from outside: python's email package) with input on its
// standard input and reads the JSON object it prints; test failures when it does not run.
QJsonObject pythonJson(const char *script, const QByteArray &input);

// What a program run to its end gave: whether it ended within the time allowed, its exit code,
// and what it wrote to its standard output and error.
struct ProgramRun {
    bool finished = false;
    int exitCode = -1;
    QByteArray out, err;
};
// Runs program with args (no shell, standard input empty) and waits at most timeoutMs for it;
// killed when it runs longer. Started through fork and exec, which ThreadSanitizer follows:
// QProcess starts its child with a clone that shares the parent's memory, and the child's
// calls before exec then unsettle the sanitizer's own records of this process, so that it
// reports races between threads it had seen ordered by a lock.
ProgramRun runProgram(const QString &program, const QStringList &args, int timeoutMs);

// Whether a program the tests use (one that tools/deps.sh installs) is on the PATH. A test that
// finds it missing skips itself, saying so; where every such program is installed (VNO_CI set,
// as tools/test.sh sets it) a missing one is a broken set-up, and the running test fails too:
//     if (!vnotest::requireTool("xdotool"))
//         GTEST_SKIP() << "no xdotool";
bool requireTool(const QString &program);
// The same for a dependency that is no program on the PATH (a locale source, a package's file):
// present says whether it is there, what names it.
bool requireDependency(bool present, const QString &what);

// tests/data/remailer (real remailer data, remailer-2014 and remailer-2026) and tests/data (our own small fixtures).
QString fixturesDir();
QString testDataDir();

// While this lives, HOME and the XDG data, config, cache and state directories lie in a new
// temporary directory: nothing a test does may touch the user's own home or desktop. A test
// program's main makes one before its application object; one started by another test program
// makes it inside that program's home.
class TestHome
{
public:
    TestHome();
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

private:
    QTemporaryDir m_dir;
};

// A port on 127.0.0.1 (and ::1) that refuses every connection while this lives: it is bound
// but never listens, so no peer started meanwhile can be given it.
class RefusingPort
{
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    int port() const { return m_port; }

private:
    int m_v4 = -1;
    int m_v6 = -1;
    int m_port = 0;
};

// Stand-ins for the desktop's programs (the opener xdg-open, terminals): while this lives, PATH
// holds only them. Each records its arguments, one call a line ("TERMINAL=..." follows when
// that was set), writes errorText to its error output and ends with exitCode.
class FakeDesktop
{
public:
    explicit FakeDesktop(const QStringList &programs, int exitCode = 0,
        const QByteArray &errorText = {});
    ~FakeDesktop();
    FakeDesktop(const FakeDesktop &) = delete;
    FakeDesktop &operator=(const FakeDesktop &) = delete;

    // What program was called with so far (waits up to ms for at least count calls).
    QStringList calls(const QString &program, int count = 0, int ms = 10000) const;

private:
    QString m_dir;
    QByteArray m_oldPath;
};

// A test peer (a server script or program on 127.0.0.1), stopped when destroyed.
class Peer
{
public:
    Peer() = default;
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Starts a program that binds a port of its own choosing and names it on a line
    // "port N" of its output (the peers of tests/peers do so when given "--port 0");
    // true once it has. Letting the peer bind port 0 itself means no other test's peer can
    // be given the same port between a choice and a bind.
    bool start(const QString &program, const QStringList &args);

    // Starts a program that can only listen on the port it is told: argsFor(port) gives its
    // arguments. True once the program itself listens there (not something else that took
    // the port first); if the port was lost to another process, tries another.
    bool startOnFreePort(const QString &program, const std::function<QStringList(int)> &argsFor);

    void stop();
    int port() const { return m_port; }
    QString output() const;   // what the peer printed so far (stdout and stderr)

private:
    bool launch(const QString &program, const QStringList &args);

    QProcess *m_process = nullptr;
    mutable QByteArray m_output;   // what was read from it so far
    int m_port = 0;
};

} // namespace vnotest
