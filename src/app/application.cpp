#include "application.h"

#include "platform/ui/keyroute.h"
#include "platform/ui/messagebox.h"

namespace {

// The box about memory is showing: a want of memory inside its own loop is not said again.
bool g_telling = false;

} // namespace

void TellWantOfMemory()
{
    if (g_telling)
        return;
    g_telling = true;
    try {
        // Owned by the window it blocks, it stays above it (else the program would look frozen
        // under a box nobody sees).
        ShowMessageDlg(BoxOwner(),
            "There isn't enough memory to finish what you asked for, so I've stopped it.   \n"
            "Your windows and what you typed are as they were. Close what you don't need (a "
            "window, another program) and try again.   ",
            mtError, mbOK);
    } catch (const std::bad_alloc &) {
        // Not even the box could be had: the act ends unsaid rather than the program.
    }
    g_telling = false;
}

TVnoApplication::TVnoApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
}

bool TVnoApplication::notify(QObject *receiver, QEvent *event)
{
    return DeliverCatchingWantOfMemory(
        [this, receiver, event] { return QApplication::notify(receiver, event); });
}
