#include "ui/prevdlgs.h"

int ShowPreview(QWidget *, const AnsiString &, const StringList &)
{
    return 1;
}
