#pragma once

#include "platform/text/ansistring.h"
#include "platform/text/stringlist.h"

#include <QWidget>

#include <functional>

// True when neither the settings file nor the database existed at start-up; a compose window
// centres itself on the screen while it is set.
extern bool firstRun;

// Compose windows are opened only through these, so the hidden main form and the mailbox
// browser need not know the window's unit; the program's main sets them. Unset, nothing opens
// (the program then runs on without a window, as when started with "nowin").

// A new, empty compose window that runs no start-up action.
extern std::function<QWidget *(QWidget *owner)> OpenComposeWindow;
// A compose window showing lines as a modified new message, or (no lines) running its own
// start-up action; msgRef names the mailbox and message shown (empty for a new one).
extern std::function<QWidget *(QWidget *owner, StringList *lines, const AnsiString &msgRef)>
    OpenComposeWindowWithMessage;
// At start-up, before the database is open: the first compose window, shown at once; its
// start-up action waits until ComposeDatabaseOpened is given it. underPrompt: shown under the
// prompt the user is answering, without taking the keyboard from it.
extern std::function<QWidget *(QWidget *owner, bool underPrompt)> OpenComposeWindowBeforeDatabase;
extern std::function<void(QWidget *window)> ComposeDatabaseOpened;
// Loads a nym-server configuration message built from text into window; false when it was not
// made (the caller then discards the window).
extern std::function<bool(QWidget *window, const AnsiString &text)> OpenNymMessage;
// Loads a reply built from text (from the clipboard when text is none) into window.
extern std::function<bool(QWidget *window, const AnsiString *text)> OpenReplyFromClipboard;
// At start-up: a compose window for each unsaved text an earlier run left (the user is told);
// the number of messages brought back. The first of them goes into first, the window opened
// before the database (none when there is none), which then runs no start-up action: what the
// user typed into it meanwhile goes into that message.
extern std::function<int(QWidget *owner, QWidget *first)> OpenRecoveredComposeMessages;
// Before the program ends: the unsaved text of every compose window into the database.
extern std::function<void()> KeepComposeRecoveryCopies;
