/*
 * Defines the start-up flag and the empty function slots for compose windows; calling a slot that
 * is still unset throws std::bad_function_call, so callers must test it first.
 */
#include "composehooks.h"

bool firstRun = false;

std::function<QWidget *(QWidget *)> OpenComposeWindow;
std::function<QWidget *(QWidget *, StringList *, const AnsiString &)> OpenComposeWindowWithMessage;
std::function<QWidget *(QWidget *, bool)> OpenComposeWindowBeforeDatabase;
std::function<void(QWidget *)> ComposeDatabaseOpened;
std::function<bool(QWidget *, const AnsiString &)> OpenNymMessage;
std::function<bool(QWidget *, const AnsiString *)> OpenReplyFromClipboard;
std::function<int(QWidget *owner, QWidget *first)> OpenRecoveredComposeMessages;
std::function<void()> KeepComposeRecoveryCopies;
