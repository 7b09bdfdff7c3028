#include "gpgenv.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Env
{
    AnsiString home;
    AnsiString program;
    AnsiString ini;
    GPGSettingsReader settings;
    GPGEraseFunction erase;
    GPGStatusTextSink status;
    std::function<void(int)> delay;
    int timeLimitMs = 10 * 60 * 1000;
};

Env &env()
{
    static Env e;
    return e;
}

bool overwriteAndUnlink(const AnsiString &path)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        QByteArray zeros(65536, '\0');
        off_t left = st.st_size;
        while (left > 0) {
            const ssize_t w = ::write(fd, zeros.constData(), size_t(qMin<off_t>(left, zeros.size())));
            if (w <= 0)
                break;
            left -= w;
        }
        ::fsync(fd);
        ::close(fd);
    }
    return ::unlink(path.constData()) == 0;
}

} // namespace

void GPGSetHomeDir(const AnsiString &dir)
{
    AnsiString d = dir;
    if (!d.isEmpty() && !d.endsWith('/'))
        d += '/';
    env().home = d;
}

AnsiString GPGHomeDirValue();
AnsiString GPGHomeDirValue() { return env().home; }
AnsiString GPGProgramPathValue();
AnsiString GPGProgramPathValue() { return env().program; }

void GPGSetProgramPath(const AnsiString &path) { env().program = path; }
void GPGSetIniFileName(const AnsiString &path) { env().ini = path; }
AnsiString GPGIniFileName() { return env().ini; }

void GPGSetSettingsReader(GPGSettingsReader reader) { env().settings = std::move(reader); }

StringList GPGSettingGroup(const AnsiString &group)
{
    return env().settings ? env().settings(group) : StringList();
}

void GPGSetEraseFile(GPGEraseFunction erase) { env().erase = std::move(erase); }

bool GPGEraseFile(const AnsiString &path)
{
    return env().erase ? env().erase(path) : overwriteAndUnlink(path);
}

void GPGSetStatusTextSink(GPGStatusTextSink sink) { env().status = std::move(sink); }

void GPGSendStatusText(QWidget *owner, const AnsiString &text)
{
    if (env().status)
        env().status(owner, text);
}

void GPGSetDelayFunction(std::function<void(int)> delay) { env().delay = std::move(delay); }

void GPGDelay(int ms)
{
    if (env().delay) {
        env().delay(ms);
        return;
    }
    if (ms <= 0 || !QCoreApplication::instance() || QCoreApplication::closingDown())
        return;
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void GPGWipeBytes(QByteArray &b)
{
    // Only bytes this text owns alone are overwritten: a copy that shares them belongs to
    // another holder, who wipes it in turn.
    if (b.size() > 0 && b.isDetached() && b.data_ptr().isMutable())
        std::memset(b.data(), 0, size_t(b.size()));
    b.clear();
}

void GPGWipeString(AnsiString &s) { GPGWipeBytes(s); }

void GPGSetTimeLimit(int ms) { env().timeLimitMs = ms; }
int GPGTimeLimit() { return env().timeLimitMs; }

QWidget *GPGActiveForm()
{
    return QApplication::activeWindow();
}
