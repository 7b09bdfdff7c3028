/*
 * Answers both draft questions with an empty string, showing no dialog.
 */
#include "ui/draftdlgs.h"

AnsiString ChooseDraft(QWidget *) { return AnsiString(); }
AnsiString AskDraftName(QWidget *, const AnsiString &) { return AnsiString(); }
