/*
 * Puts its own fsync before the C library's: a directory can be made to fail, and the rest goes by
 * raw system call, since calling fsync here would recurse.
 */
#include "support/failingsync.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vnotest {

bool failDirectorySync = false;

} // namespace vnotest

extern "C" int fsync(int fd)
{
    struct stat st;
    if (vnotest::failDirectorySync && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return int(::syscall(SYS_fsync, fd));
}
