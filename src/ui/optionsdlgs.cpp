#include "ui/optionsdlgs.h"

AnsiString UrlDirectory(const AnsiString &url)
{
    // From the end down to the second character: a "/" in first place does not count.
    for (int i = int(url.size()) - 1; i >= 1; --i)
        if (url[i] == '/')
            return url.left(i + 1);
    return AnsiString();
}
