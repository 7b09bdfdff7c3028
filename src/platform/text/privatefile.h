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

// A new file of the user's alone at path, opened for writing: whatever had the name before (a
// leftover, or a link planted there to have another file overwritten) is removed first, and the
// file is then created exclusively, never through a link. -1 with errno set on failure.
inline int CreatePrivateFile(const char *path)
{
    ::unlink(path);
    return OpenPrivateFile(path, O_WRONLY | O_EXCL | O_NOFOLLOW);
}

// Makes a rename or unlink in the directory dir durable. False with errno set when that failed;
// a file system that cannot sync a directory at all (EINVAL) has nothing more to give.
inline bool SyncDirectory(const char *dir)
{
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}
