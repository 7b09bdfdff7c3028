#include "testutil.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QLabel>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vnotest {

namespace {

// Fills an item's style option as the view's delegate does before it paints.
struct ItemOptionReader : QStyledItemDelegate {
    using QStyledItemDelegate::initStyleOption;
};

} // namespace

// Compares the full width of each cell's text with the room the style leaves for it. Only cells
// directly under the root index are visited, so rows nested below a tree item aren't measured. A
// text cut in two cells is listed twice.
QStringList ElidedItemTexts(QAbstractItemView *view)
{
    QStringList cut;
    QAbstractItemModel *model = view ? view->model() : nullptr;
    if (!model)
        return cut;
    const ItemOptionReader reader;
    QStyle *style = view->style();
    const QRect visible = view->viewport()->rect();
    // The style draws an item's text inside its text rectangle less this margin on each side,
    // and elides what is wider.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
        for (int column = 0; column < model->columnCount(view->rootIndex()); ++column) {
            const QModelIndex index = model->index(row, column, view->rootIndex());
            const QRect rect = view->visualRect(index);
            // Hidden or scrolled-away cells are passed over; a partly visible one is measured by
            // its whole rectangle.
            if (rect.isEmpty() || !rect.intersects(visible))
                continue;
            QStyleOptionViewItem option;
            option.initFrom(view->viewport());
            option.font = view->font();
            option.fontMetrics = QFontMetrics(option.font);
            option.rect = rect;
            option.widget = view;
            option.decorationSize = view->iconSize().isValid()
                ? view->iconSize()
                : QSize(style->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view),
                      style->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view));
            // Must come after the view's defaults are set and before anything is measured: it adds
            // the item's own font, icon and text, and these decide both the text rectangle and the
            // width needed.
            reader.initStyleOption(&option, index);
            if (option.text.isEmpty())
                continue;
            const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &option, view);
            const int need = QFontMetrics(option.font).horizontalAdvance(option.text);
            // With a focus margin of 2, margin is 3, so a text rectangle 100 wide has room for 94:
            // a text of 94 fits and one of 95 is cut.
            if (need > textRect.width() - 2 * margin)
                cut << option.text;
        }
    }
    return cut;
}

// Besides the item views it measures labels and buttons at any depth below the window. The window
// must be shown first: the children of a hidden window aren't visible, so nothing would be
// reported.
QStringList ElidedItemTexts(QWidget *window)
{
    QStringList cut;
    if (!window)
        return cut;
    for (QAbstractItemView *view : window->findChildren<QAbstractItemView *>())
        if (view->isVisible())
            cut << ElidedItemTexts(view);
    for (QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisible() || label->text().isEmpty())
            continue;
        // A wrapped label gives way in height, so only its height at the present width tells
        // whether text is lost. An unwrapped one can be too low or too narrow.
        const bool low = label->wordWrap() ? label->heightForWidth(label->width()) > label->height()
                                           : label->sizeHint().height() > label->height();
        if (low || (!label->wordWrap() && label->sizeHint().width() > label->width()))
            cut << label->text();
    }
    // A button's text is drawn in its contents rectangle (beside the box of a check box).
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        if (!button->isVisible() || button->text().isEmpty())
            continue;
        const bool check = qobject_cast<QCheckBox *>(button) || qobject_cast<QRadioButton *>(button);
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect contents = button->style()->subElementRect(
            check ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
        // TextShowMnemonic leaves the marker out of the size: "&Save" is measured as "Save".
        const QSize text = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
        if (text.width() > contents.width() || text.height() > contents.height())
            cut << button->text();
    }
    return cut;
}

FakeDesktop::FakeDesktop(const QStringList &programs, int exitCode, const QByteArray &errorText)
    : m_oldPath(qgetenv("PATH"))
{
    // The process id and the object's address keep the directories of parallel test programs, and
    // of several objects alive at once, apart.
    m_dir = QDir::tempPath() + "/vno-fake-desktop-" + QString::number(::getpid()) + "-"
        + QString::number(quintptr(this), 16);
    QDir().mkpath(m_dir);
    for (const QString &program : programs) {
        const QString log = m_dir + "/" + program + ".log";
        // One write per call, its TERMINAL line with it: a reader never sees half a call.
        QByteArray script = "#!/bin/sh\nif [ -n \"$TERMINAL\" ]; then\n"
            "  printf '%s\\nTERMINAL=%s\\n' \"$*\" \"$TERMINAL\" >> '" + QFile::encodeName(log) + "'\n"
            "else\n"
            "  printf '%s\\n' \"$*\" >> '" + QFile::encodeName(log) + "'\n"
            "fi\n";
        if (!errorText.isEmpty())
            script += "printf '%s\\n' '" + errorText + "' >&2\n";
        script += "exit " + QByteArray::number(exitCode) + "\n";
        writeScript(m_dir + "/" + program, script);
    }
    // PATH now holds this directory alone, so a program not in the list isn't found by name. The
    // scripts still run because they name /bin/sh in full and use only what the shell has built
    // in.
    qputenv("PATH", QFile::encodeName(m_dir));
}

// Nested objects must be destroyed in the reverse order of their making, since each puts back the
// PATH it found.
FakeDesktop::~FakeDesktop()
{
    qputenv("PATH", m_oldPath);
    QDir(m_dir).removeRecursively();
}

// Waits until count calls are logged or ms milliseconds have passed, then returns the lines there
// are, so the caller must check how many came. TERMINAL lines are returned but not counted: two
// calls made with TERMINAL set give four lines and count as two.
QStringList FakeDesktop::calls(const QString &program, int count, int ms) const
{
    QElapsedTimer timer;
    timer.start();
    QStringList lines;
    for (;;) {
        lines = QString::fromLocal8Bit(readFile(m_dir + "/" + program + ".log"))
                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        int found = 0;
        for (const QString &l : lines)
            if (!l.startsWith(QLatin1String("TERMINAL=")))
                ++found;
        if (found >= count || timer.elapsed() > ms)
            return lines;
        // Events are handled while waiting, because the code under test may need the event loop
        // before it starts the program.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ::usleep(10 * 1000);
    }
}

// A file that can't be opened reads as empty. FakeDesktop::calls relies on this, as a log doesn't
// exist before the first call.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

namespace {

    // The environment variable naming the home of the test program that started this one.
    constexpr char kParentHome[] = "VNOTEST_HOME";

    // A test program started by a test (a child it kills at a step, or one run under a limit)
    // makes its home inside its parent's, which removes it with its own: a child that never
    // returns from main, killed or ended by _exit, leaves nothing in the temporary directory.
    QString homeTemplate()
    {
        const QString parent = QFile::decodeName(qgetenv(kParentHome));
        // The parent's directory may be gone by now, in which case the system's temporary
        // directory is used.
        const QString base = !parent.isEmpty() && QFileInfo(parent).isDir() ? parent : QDir::tempPath();
        return base + QStringLiteral("/vnotest-home.XXXXXX");
    }

} // namespace

// The initializer reads the parent's home from the environment before the body overwrites that
// variable with this one, so homes nest one level per started program. Create the object before
// anything looks up HOME or the XDG directories.
TestHome::TestHome()
    : m_dir(homeTemplate())
{
    if (!m_dir.isValid())
        return;
    const QByteArray h = QFile::encodeName(m_dir.path());
    qputenv(kParentHome, h);
    qputenv("HOME", h);
    qputenv("XDG_DATA_HOME", h + "/.local/share");
    qputenv("XDG_CONFIG_HOME", h + "/.config");
    qputenv("XDG_CACHE_HOME", h + "/.cache");
    qputenv("XDG_STATE_HOME", h + "/.local/state");
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

// writeFile has closed the file by the time it returns, which matters because Linux refuses to
// execute a file still open for writing.
bool writeScript(const QString &path, const QByteArray &script)
{
    return writeFile(path, script)
        && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QString fixturesDir()
{
    return QDir::cleanPath(QStringLiteral(VNO_FIXTURES_DIR));
}

QString testDataDir()
{
    return QDir::cleanPath(QStringLiteral(VNO_TEST_SOURCE_DIR "/data"));
}

QJsonObject pythonJson(const char *script, const QByteArray &input)
{
    // No test macros here: the soaks link this file without the test framework. A failed run
    // gives an empty object, which the caller's checks on its fields then report.
    QProcess p;
    p.start(VNO_PYTHON, { "-c", script });
    if (!p.waitForStarted())
        return {};
    p.write(input);
    // Sends end of file, without which a script that reads all of its standard input would wait
    // until the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("python3 failed: %s", p.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

namespace {

    // A port free a moment ago on both loopback addresses (the peers listen on both: a proxy
    // that resolves "localhost" may try ::1 first); without IPv6 loopback 127.0.0.1 suffices.
    int portFreeNow()
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            QTcpServer v4;
            if (!v4.listen(QHostAddress::LocalHost, 0))
                return 0;
            QTcpServer v6;
            if (v6.listen(QHostAddress::LocalHostIPv6, v4.serverPort())
                || v6.serverError() != QAbstractSocket::AddressInUseError)
                return v4.serverPort();
        }
        return 0;
    }

    // True when process pid itself has a socket listening on TCP port (any address).
    bool listensOn(qint64 pid, int port)
    {
        // Collects the inodes of the process's own sockets from its descriptor links, then looks
        // for a listening entry with one of them. The port number alone wouldn't do, since another
        // process could hold it.
        QSet<QByteArray> inodes;
        const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
        // Links to sockets have no regular file behind them; QDir lists them only with the System
        // filter.
        const QStringList fds = QDir(fdDir).entryList(QDir::Files | QDir::System);
        for (const QString &fd : fds) {
            const QString target = QFile::symLinkTarget(fdDir + '/' + fd);
            // Qt may put the directory before the link's target, hence contains. From
            // "socket:[12345]" the part after the bracket is "12345]", and dropping its last
            // character leaves the inode.
            if (target.contains(QLatin1String("socket:[")))
                inodes.insert(target.section('[', 1).chopped(1).toLatin1());
        }
        if (inodes.isEmpty())
            return false;
        for (const char *table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
            const QList<QByteArray> lines = readFile(QString::fromLatin1(table)).split('\n');
            // Starts at 1 to skip the table's header line.
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QList<QByteArray> f = lines[i].simplified().split(' ');
                // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
                if (f.size() < 10 || f[3] != "0A") // 0A: LISTEN
                    continue;
                bool ok = false;
                const QByteArray &local = f[1];
                // The local port is hexadecimal: "0100007F:1F90" gives 1F90, which is 8080.
                if (local.mid(local.lastIndexOf(':') + 1).toInt(&ok, 16) == port && ok
                    && inodes.contains(f[9]))
                    return true;
            }
        }
        return false;
    }

    // Port 0 lets the kernel choose. bind is the last call on both paths, so after a failure errno
    // still tells RefusingPort why.
    bool bindLoopback(int fd, int family, int port)
    {
        if (family == AF_INET) {
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_port = htons(quint16(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(quint16(port));
        a.sin6_addr = in6addr_loopback;
        return ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }

    const int kStartTimeoutMs = 20000;

} // namespace

// The sockets are bound but never listen, so connections to the port are refused while no other
// program can be given it. If no port can be had, m_port stays 0.
RefusingPort::RefusingPort()
{
    // No SO_REUSEADDR: nothing else may bind the port while it is held.
    for (int attempt = 0; attempt < 50 && m_port == 0; ++attempt) {
        m_v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_v4 < 0 || !bindLoopback(m_v4, AF_INET, 0))
            break;
        sockaddr_in a {};
        socklen_t len = sizeof a;
        ::getsockname(m_v4, reinterpret_cast<sockaddr *>(&a), &len);
        const int port = ntohs(a.sin_port);
        m_v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_v6 >= 0 && !bindLoopback(m_v6, AF_INET6, port)) {
            // Saved before close, which may change errno. Any failure other than a taken address,
            // such as a system without IPv6, leaves the IPv4 socket holding the port alone.
            const bool taken = errno == EADDRINUSE;
            ::close(m_v6);
            m_v6 = -1;
            if (taken) { // someone has it on ::1: try another
                ::close(m_v4);
                m_v4 = -1;
                continue;
            }
        }
        m_port = port;
    }
}

RefusingPort::~RefusingPort()
{
    if (m_v4 >= 0)
        ::close(m_v4);
    if (m_v6 >= 0)
        ::close(m_v6);
}

Peer::~Peer()
{
    stop();
}

// Stopping first lets one Peer be started again and clears the last child's port and output. The
// channels are merged, so output() also shows what the child wrote to standard error.
bool Peer::launch(const QString &program, const QStringList &args)
{
    stop();
    m_process = new QProcess;
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(program, args);
    return m_process->waitForStarted(5000);
}

// For a child that chooses its own port and prints it as a line such as "port 4025". After a
// timeout the child is left running until stop() or the destructor.
bool Peer::start(const QString &program, const QStringList &args)
{
    if (!launch(program, args))
        return false;
    static const QRegularExpression portLine(QStringLiteral("^port (\\d+)$"),
        QRegularExpression::MultilineOption);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kStartTimeoutMs) {
        m_process->waitForReadyRead(100);
        m_output += m_process->readAll();
        const QRegularExpressionMatch m = portLine.match(QString::fromLatin1(m_output));
        if (m.hasMatch()) {
            m_port = m.captured(1).toInt();
            return m_port > 0;
        }
        // Checked after the output, so a port line printed just before the child ended still
        // counts.
        if (m_process->state() == QProcess::NotRunning)
            return false;
    }
    return false;
}

// For a child that must be told its port. argsFor builds the arguments anew for each attempt, and
// launch stops the child of the attempt before. Success means that the child itself is seen
// listening, whatever it prints.
bool Peer::startOnFreePort(
    const QString &program, const std::function<QStringList(int)> &argsFor)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = portFreeNow();
        if (port == 0 || !launch(program, argsFor(port)))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (m_process->state() != QProcess::NotRunning && timer.elapsed() < kStartTimeoutMs) {
            if (listensOn(m_process->processId(), port)) {
                m_port = port;
                return true;
            }
            // Serves as the pause between looks and lets QProcess notice that the child has ended,
            // which state() wouldn't show without an event loop.
            m_process->waitForFinished(50);
        }
        // It could not bind the port (another peer was given it meanwhile): another one.
    }
    stop();
    return false;
}

// May be called repeatedly. It discards the output, so read output() before it. A child that
// ignores the polite request for 3 seconds is killed.
void Peer::stop()
{
    m_port = 0;
    m_output.clear();
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(3000);
        }
    }
    delete m_process;
    m_process = nullptr;
}

QString Peer::output() const
{
    if (m_process)
        m_output += m_process->readAll();
    return QString::fromLocal8Bit(m_output);
}

// Forks and executes by hand, draining both pipes until they close or the time is up. program must
// be a path, as execv doesn't search PATH. A program that can't be executed counts as finished,
// with exit code 127.
ProgramRun runProgram(const QString &program, const QStringList &args, int timeoutMs)
{
    ProgramRun run;
    // Everything the child needs is made before the fork: after it, only exec and _exit.
    const QByteArray path = program.toLocal8Bit();
    QList<QByteArray> argBytes { path };
    for (const QString &a : args)
        argBytes.append(a.toLocal8Bit());
    std::vector<char *> argv;
    // Pointers are taken only once argBytes is complete, since appending could move the data. The
    // reference matters too: a copy's buffer could be gone before execv reads it.
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    // With O_CLOEXEC the child keeps only the copies dup2 makes on 0, 1 and 2, which don't carry
    // the flag.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(out[1], 1) < 0
            || ::dup2(err[1], 2) < 0)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent must give up its write ends as well, or the pipes would never report their end
    // and each run would last until the timeout.
    if (devNull >= 0)
        ::close(devNull);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    QElapsedTimer clock;
    clock.start();
    pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
    QByteArray *into[2] = { &run.out, &run.err };
    int open = 2;
    bool late = false;
    // Both pipes are read together, so a child that fills one while the other is quiet can't
    // block. A grandchild that inherited them keeps the loop going after the program itself has
    // ended.
    while (open > 0) {
        // The limit covers the whole run: with 120000 ms allowed and 50000 gone, poll may wait
        // 70000.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) {
            late = true;
            break;
        }
        const int n = ::poll(fds, 2, int(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                into[i]->append(buf, qsizetype(r));
            } else if (r == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the closed pipe is ignored while the other
                // is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd &f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    // Has to come before waitpid, which would otherwise wait for a child that may never end.
    if (late)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A run that was too late or ended by a signal isn't finished; a signal also gives exit code
    // -1.
    run.finished = !late && WIFEXITED(status);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace vnotest
