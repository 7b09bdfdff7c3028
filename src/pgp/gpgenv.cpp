/*
 * Holds the replaceable settings of the gpg runs in one process-wide record: setters overwrite a
 * field, and the calls below read it afresh each time, falling back to the program's own routine
 * where no replacement is set.
 */
#include "gpgenv.h"

#include "platform/ui/delay.h"
#include "platform/ui/events.h"
#include "shell/eraser.h"

#include <QApplication>
#include <QWidget>

namespace {

struct Env {
    AnsiString program;
    GPGEraseFunction erase;
    std::function<void(int)> delay;
    int timeLimitMs = 10 * 60 * 1000;
};

Env &env()
{
    // Built on first use, so a setter may run during static initialisation.
    static Env e;
    return e;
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
    // Installing an empty function brings EraseFile back.
    return env().erase ? env().erase(path) : EraseFile(path, false);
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
    // A replacement receives zero and negative values too; Delay doesn't, since the cast would
    // turn -1 into a huge wait.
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
