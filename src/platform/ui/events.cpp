/*
 * Carries numbered window messages and their arguments as Qt events. Posting queues the event and
 * drops any answer; sending runs the handler before it returns and hands back the Result set
 * there. Named messages take their number from a table filled on first use.
 */
#include "events.h"

#include <QCoreApplication>
#include <QHash>

TWinMessageEvent::TWinMessageEvent(int msg, quintptr wParam, qintptr lParam, const AnsiString &text,
                                   QObject *sender)
    : QEvent(WinMessageType(msg)), WParam(wParam), LParam(lParam), Text(text), Sender(sender)
{
}

int RegisterWindowMessage(const AnsiString &name)
{
    static QHash<AnsiString, int> numbers;
    const AnsiString key = AnsiLowerCase(name);   // the classic registry ignores case
    auto it = numbers.constFind(key);
    if (it != numbers.constEnd())
        return it.value();
    const int n = QEvent::registerEventType();
    numbers.insert(key, n);
    return n;
}

int WMVNOMessage()
{
    static const int n = RegisterWindowMessage("WMVNOMESSAGE");
    return n;
}

bool PostWinMessage(QObject *target, int msg, quintptr wParam, qintptr lParam, const AnsiString &text,
                    QObject *sender)
{
    if (!target)
        return false;
    // Allocated with new because Qt's queue takes ownership and deletes the event after delivery;
    // a sent event can live on the stack.
    QCoreApplication::postEvent(target, new TWinMessageEvent(msg, wParam, lParam, text, sender));
    return true;
}

qintptr SendWinMessage(QObject *target, int msg, quintptr wParam, qintptr lParam, const AnsiString &text,
                       QObject *sender)
{
    if (!target)
        return 0;
    TWinMessageEvent ev(msg, wParam, lParam, text, sender);
    QCoreApplication::sendEvent(target, &ev);
    return ev.Result;
}
