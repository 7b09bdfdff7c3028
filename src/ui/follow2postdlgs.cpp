/*
 * Answers false, as after a Cancel, leaving both flags untouched.
 */
#include "ui/follow2postdlgs.h"

bool AskFollowupToPoster(QWidget *, bool &, bool &)
{
    return false;
}
