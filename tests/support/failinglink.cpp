/*
 * Puts its own link before the C library's: the flag makes it fail and count, otherwise linkat
 * with no flags does the same work.
 */
#include "support/failinglink.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vnotest {

bool failLink = false;
int failedLinks = 0;

} // namespace vnotest

extern "C" int link(const char *from, const char *to)
{
    if (vnotest::failLink) {
        ++vnotest::failedLinks;
        errno = EPERM;
        return -1;
    }
    return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}
