#include "gpgenv.h"

#include "platform/ui/delay.h"
#include "platform/ui/events.h"

#include <QApplication>
#include <QWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Env {
    AnsiString program;
    GPGEraseFunction erase;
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
        const QByteArray zeros(65536, '\0');
        off_t left = st.st_size;
        while (left > 0) {
            const ssize_t w
                = ::write(fd, zeros.constData(), size_t(qMin<off_t>(left, zeros.size())));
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

void GPGSetProgramPath(const AnsiString &path)
{
    env().program = path;
}
AnsiString GPGProgramPathOverride()
{
    return env().program;
}

void GPGSetEraseFile(GPGEraseFunction erase)
{
    env().erase = std::move(erase);
}

bool GPGEraseFile(const AnsiString &path)
{
    return env().erase ? env().erase(path) : overwriteAndUnlink(path);
}

void GPGSendStatusText(QWidget *owner, const AnsiString &text)
{
    if (owner)
        SendWinMessage(owner, WM_STATUSTEXT, 0, 0, text);
}

void GPGSetDelayFunction(std::function<void(int)> delay)
{
    env().delay = std::move(delay);
}

void GPGDelay(int ms)
{
    if (env().delay)
        env().delay(ms);
    else if (ms > 0)
        Delay(unsigned(ms));
}

void GPGSetTimeLimit(int ms)
{
    env().timeLimitMs = ms;
}
int GPGTimeLimit()
{
    return env().timeLimitMs;
}

QWidget *GPGActiveForm()
{
    return QApplication::activeWindow();
}
