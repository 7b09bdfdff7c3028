#pragma once

// The program's private window messages, as Qt events with the same numbers.
//
// A window that handles one overrides QObject::event (or customEvent) and looks at
// event->type(); the numbers are the classic WM_USER based ones so that logs and tests speak
// the same language. Posting is asynchronous (PostWinMessage), sending runs the handler at once
// and returns its result (SendWinMessage).

#include "platform/text/ansistring.h"

#include <QEvent>
#include <QPointer>

class QObject;

constexpr int WM_USER = 1024;

constexpr int WM_STATUSTEXT = WM_USER + 101;        // status line text (in Text)
constexpr int WM_STATUSITEM = WM_USER + 102;        // file being MIME-encoded (in Text)
constexpr int WM_REFRESHFORMS = WM_USER + 103;      // reload settings and lists; Sender = asking form
constexpr int WM_SENDNEXT = WM_USER + 104;          // sending session: go on with the next item
constexpr int WM_TAKEBACKPROBLEM = WM_USER + 105;   // take the problem-queue message back
constexpr int WM_TAKEBACKMAIL = WM_USER + 106;      // take the mail-queue message back
constexpr int WM_DEFAULTKEYCHANGED = WM_USER + 107; // default PGP key changed
constexpr int WM_MESSAGEDELETED = WM_USER + 108;    // message shown in a compose window was deleted

// Requests carried by the registered "WMVNOMESSAGE" message (wParam).
constexpr unsigned VNOMSG_ACTIVATE = 1;       // bring the first compose window to the front
constexpr unsigned VNOMSG_DEFAULTKEY = 2;     // default PGP key changed
constexpr unsigned VNOMSG_REPLYCLIP = 3;      // new compose window with a reply from the clipboard
constexpr unsigned VNOMSG_CLIPBOARD = 4;      // new compose window holding the clipboard text
constexpr unsigned VNOMSG_NEWWINDOW = 5;      // new compose window as the New window command

// A window message. wParam/lParam keep their classic roles where the message uses numbers;
// a text argument travels in Text (owned, no addresses across windows); a form argument (the
// asking form of WM_REFRESHFORMS) in Sender. Result is what the handler answers to a send.
class TWinMessageEvent : public QEvent
{
public:
    TWinMessageEvent(int msg, quintptr wParam = 0, qintptr lParam = 0,
                     const AnsiString &text = AnsiString(), QObject *sender = nullptr);

    int Msg() const { return int(type()); }

    quintptr WParam;
    qintptr LParam;
    AnsiString Text;
    QPointer<QObject> Sender;
    qintptr Result = 0;
};

// The event type of a message number (identity for the WM_USER range and registered numbers).
inline QEvent::Type WinMessageType(int msg)
{
    return QEvent::Type(msg);
}

// A message number for a name, the same for the same name within the process (the classic
// RegisterWindowMessage). Numbers come from Qt's registered event range, so they never clash
// with the WM_USER ones.
int RegisterWindowMessage(const AnsiString &name);

// The number of the registered "WMVNOMESSAGE" (registered on first use; main() calls it first).
int WMVNOMessage();

// Queues the message for target; false when there is no target.
bool PostWinMessage(QObject *target, int msg, quintptr wParam = 0, qintptr lParam = 0,
                    const AnsiString &text = AnsiString(), QObject *sender = nullptr);

// Delivers the message to target at once and returns the handler's Result (0 without a target).
qintptr SendWinMessage(QObject *target, int msg, quintptr wParam = 0, qintptr lParam = 0,
                       const AnsiString &text = AnsiString(), QObject *sender = nullptr);
