#pragma once

// Every file the program writes is the user's alone: readable and writable by the owner and by
// nobody else, whatever the umask says and whatever mode an earlier file of the same name had.
// Plain C++, so the Mixmaster library uses it too.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

constexpr mode_t PrivateFileMode = S_IRUSR | S_IWUSR;

// open(2) with O_CREAT and O_CLOEXEC added to flags; the file, new or old, then has
// PrivateFileMode. -1 with errno set on failure.
inline int OpenPrivateFile(const char *path, int flags)
{
    const int fd = ::open(path, flags | O_CREAT | O_CLOEXEC, PrivateFileMode);
    if (fd < 0)
        return -1;
    if (::fchmod(fd, PrivateFileMode) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}
