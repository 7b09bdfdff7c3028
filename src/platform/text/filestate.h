#pragma once

// Whether a file is still the one seen before: used wherever something read from a file is kept
// while the file stays as it was. Plain C++, so that the libraries without Qt use it too.

#include <sys/stat.h>

// True when two stat results are of the same file, unchanged between them (device, inode, size
// and modification time).
inline bool SameFileState(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}
