/*
 * Answers every template prompt with an empty string, the header's result for a cancelled dialog,
 * and shows no window.
 */
#include "ui/templatedlgs.h"

AnsiString ChooseTemplate(QWidget *) { return AnsiString(); }
AnsiString ChooseFollowupTemplate(QWidget *) { return AnsiString(); }
AnsiString ChooseReplyTemplate(QWidget *) { return AnsiString(); }
AnsiString AskTemplateName(QWidget *, const AnsiString &) { return AnsiString(); }
