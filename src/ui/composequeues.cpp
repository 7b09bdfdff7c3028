// The compose window's way into the mail queue, the problem queue and the mailboxes, and the
// File menu's database commands.

#include "ui/composewins.h"

#include "platform/ui/delay.h"
#include "platform/ui/messagebox.h"
#include "shell/utility.h"
#include "store/packdbdlgs.h"
#include "store/vndbs.h"
#include "ui/mailboxdlgs.h"

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>
#include <QToolButton>

// Counts and opens stored messages for the compose window. Opening from a queue or a mailbox takes
// the same path: a picker returns one string holding the container and the key, the message in the
// editor is disposed of, and only then is the chosen one loaded. Cancelling the picker therefore
// leaves the editor untouched. Button states, hints and menu entries are recounted from the global
// VNDB, and a null VNDB counts as empty queues.
AnsiString QueueButtonHint(bool mail, int n)
{
    const AnsiString title = mail ? "Mail queue" : "Problem queue";
    const AnsiString open = mail ? "Open mail queue" : "Open problem queue";
    // The '|' parts the tooltip from the status tip, and the mouse-enter handlers split there.
    // With n = 1 the mail hint is " Mail queue (1) | Open mail queue (1 message)"; zero drops both
    // counts.
    if (n == 0)
        return " " + title + " | " + open + " ";
    const AnsiString count = IntToStr(n);
    return " " + title + " (" + count + ") | " + open + " (" + count + " message"
        + (n == 1 ? "" : "s") + ")";
}

void TComposeWin::TapQueues()
{
    MailQueueBtn->setEnabled(VNDB && CountQueue(VNDB, "messages") > 0);
    ProbQueueBtn->setEnabled(VNDB && CountQueue(VNDB, "problems") > 0);
}

bool TComposeWin::OpenQueue(const AnsiString &queue)
{
    const AnsiString r = PickQueueMessage(this, queue);
    // The order matters: DisposeCurrentMessage runs only once a message is picked and a database
    // is there, and its refusal stops the opening.
    if (r.isEmpty() || !VNDB || !DisposeCurrentMessage())
        return false;
    // The queue name comes from the picker's result, not from the argument.
    const AnsiString q = GetField(0, r, PickerSeparator, "");
    const AnsiString key = GetField(1, r, PickerSeparator, "");
    if (q.isEmpty() || key.isEmpty())
        return false;
    return TakeOutOfQueue(q, key);
}

bool TComposeWin::OpenMailboxMessage(const AnsiString &mailbox, const AnsiString &key)
{
    StringList lines;
    if (!VNDB || !ReadMailboxMessage(VNDB, mailbox, key, lines))
        return false;   // the store has told the user; the editor keeps what it has
    const EditorEntry entry = LoadMessage(lines, QStringLiteral("The message"),
        QStringLiteral("It stays in the mailbox as it is, and the editor keeps what it holds."));
    if (entry == EditorEntry::Refused)
        return false;
    // The reference joins mailbox and key, tying the editor's content to its stored message. A
    // Broken entry gets one too; only Refused stops before this point.
    SetMessageRef(mailbox + char(MessageRefSeparator) + key);
    afterLoad("", "new message", entry == EditorEntry::Broken);
    return true;
}

void TComposeWin::MailQueueBtnClick()
{
    OpenQueue("messages");
    // Runs even when nothing was opened, so the buttons follow the queues' present counts.
    TapQueues();
}

void TComposeWin::ProbQueueBtnClick()
{
    OpenQueue("problems");
    TapQueues();
}

void TComposeWin::MessagequeueClick()
{
    OpenQueue("messages");
}

void TComposeWin::ProblemqueueClick()
{
    OpenQueue("problems");
}

void TComposeWin::MailQueueBtnMouseEnter()
{
    const AnsiString hint = QueueButtonHint(true, VNDB ? CountQueue(VNDB, "messages") : 0);
    const int bar = hint.indexOf('|');
    MailQueueBtn->setToolTip(ToQString(Trim(hint.left(bar))));
    MailQueueBtn->setStatusTip(ToQString(Trim(hint.mid(bar + 1))));
}

void TComposeWin::ProbQueueBtnMouseEnter()
{
    const AnsiString hint = QueueButtonHint(false, VNDB ? CountQueue(VNDB, "problems") : 0);
    const int bar = hint.indexOf('|');
    ProbQueueBtn->setToolTip(ToQString(Trim(hint.left(bar))));
    ProbQueueBtn->setStatusTip(ToQString(Trim(hint.mid(bar + 1))));
}

void TComposeWin::MailboxMenuClick()
{
    const int n = VNDB ? CountQueue(VNDB, "messages") : 0;
    const int p = VNDB ? CountQueue(VNDB, "problems") : 0;
    Messagequeue->setEnabled(n >= 1);
    Messagequeue->setText(ToQString("&Mail queue  " + (n != 0 ? "(" + IntToStr(n) + ")" : AnsiString())));
    Problemqueue->setEnabled(p >= 1);
    Problemqueue->setText(
        ToQString("&Problem queue  " + (p != 0 ? "(" + IntToStr(p) + ")" : AnsiString())));
    const QList<QAction *> items = MailboxMenu->actions();
    // The first five actions, 0 to 4, are the menu's fixed part; those after them are mailbox
    // entries from an earlier run. The list is a copy, so removing actions doesn't shift the
    // indexes.
    for (int i = 5; i < items.size(); ++i) {
        MailboxMenu->removeAction(items[i]);
        // removeAction only detaches the action, so it must be deleted as well or old entries
        // would pile up.
        items[i]->deleteLater();
    }
    StringList names;
    if (VNDB)
        ListMailboxes(VNDB, names);
    names.Sort();
    for (const AnsiString &name : names) {
        // The outbox is left out in any letter case; OutboxBtnClick opens it.
        if (AnsiLowerCase(name) == "outbox")
            continue;
        // A "&" in a name is shown as itself, not as a mnemonic.
        AnsiString caption = name;
        caption.replace("&", "&&");
        QAction *a = MailboxMenu->addAction(ToQString(caption));
        // The click handler needs the real name, which the caption no longer holds once "&" is
        // doubled: "A&B" is shown from "A&&B".
        a->setData(QByteArray(name));
        connect(a, &QAction::triggered, this, [this, a] { RunUserCommand([this, a] { MailboxItemClick(a); }); });
    }
}

void TComposeWin::MailboxItemClick(QAction *item)
{
    if (!item)
        return;
    // An action without data falls back to its caption, stripped of ampersands.
    const AnsiString mailbox = item->data().isValid() ? item->data().toByteArray()
                                                      : StripAmpersand(FromQString(item->text()));
    const AnsiString r = PickMailboxMessage(this, mailbox);
    if (!r.isEmpty() && DisposeCurrentMessage())
        OpenMailboxMessage(GetField(0, r, PickerSeparator, ""), GetField(1, r, PickerSeparator, ""));
}

void TComposeWin::OutboxBtnClick()
{
    const AnsiString r = PickMailboxMessage(this, "outbox");
    if (!r.isEmpty() && DisposeCurrentMessage())
        OpenMailboxMessage(GetField(0, r, PickerSeparator, ""), GetField(1, r, PickerSeparator, ""));
}

bool TComposeWin::FileSavedatabaseClick()
{
    if (!VNDB)
        return false;
    SetStatusText(" Saving...");
    // Whatever is not on disk yet is written now; a failure offers another try, and the image
    // keeps its mark until the file is written.
    const bool ok = VNDB->WriteNow(this);
    // Keeps the status text up briefly, as a quick write would otherwise clear it at once.
    Delay(300);
    SetStatusText("");
    return ok;
}

void TComposeWin::FilePackdatabaseClick()
{
    ShowPackDBDlg(this);
}

void TComposeWin::FileSecuremodeClick()
{
    if (VNDB)
        VNDB->ChangeSecureMode(this);
}
