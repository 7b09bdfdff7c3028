#include "atomicfile.h"

#include "privatefile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

AnsiString describe(const AnsiString &path, int err)
{
    return path + ": " + AnsiString(std::strerror(err));
}

bool writeSome(int fd, const char *p, qint64 n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, size_t(n));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= w;
    }
    return true;
}

// Writes all n bytes, which go at offset at of the file. A large file is handed to the disk
// piece by piece as it is written, so that the fsync that follows waits for the last piece
// rather than for all of it.
bool writeAll(int fd, const char *p, qint64 n, qint64 at)
{
    constexpr qint64 kPiece = qint64(4) << 20;
    bool ok = true;
    for (qint64 done = 0; ok && done < n;) {
        const qint64 k = qMin(kPiece, n - done);
        ok = writeSome(fd, p + done, k);
        // Only a head start: where the call is not supported, fsync does it all.
        if (ok && at + n > kPiece)
            ::sync_file_range(fd, at + done, k, SYNC_FILE_RANGE_WRITE);
        done += k;
    }
    return ok;
}

} // namespace

AnsiString WriteTargetOf(const AnsiString &path, AnsiString *error)
{
    struct stat st;
    if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char *real = ::realpath(path.constData(), nullptr);
    if (!real) {
        const int err = errno;
        if (error) {
            char link[4096];
            const ssize_t n = ::readlink(path.constData(), link, sizeof link - 1);
            *error = path + " is a link to "
                + (n > 0 ? AnsiString(link, qsizetype(n)) : AnsiString("a file"))
                + ", which I can't reach: " + AnsiString(std::strerror(err))
                + " (is the volume it lives on mounted?)";
        }
        errno = err;
        return AnsiString();
    }
    const AnsiString target(real);
    std::free(real);
    return target;
}

AnsiString DurableTempNameOf(const AnsiString &target)
{
    return target + kDurableTempSuffix;
}

namespace {

// The replacement itself: body writes the new contents into the temporary (errno set when it
// fails).
bool replaceFile(const AnsiString &path, const std::function<bool(int fd)> &body,
    AnsiString *error, bool *inPlace)
{
    if (inPlace)
        *inPlace = false;
    // A link stays a link: the file it leads to is replaced, from a temporary beside it.
    const AnsiString target = WriteTargetOf(path, error);
    if (target.isEmpty())
        return false;
    const AnsiString tmp = DurableTempNameOf(target);
    // Private even where an older file (or a leftover temporary one) was readable by others.
    const int fd = CreatePrivateFile(tmp.constData());
    if (fd < 0) {
        if (error)
            *error = describe(tmp, errno);
        return false;
    }
    // Memory that runs out while the contents are made (the write may run on a thread of its
    // own) fails the write like any other cause; the old file stays.
    bool written = false;
    try {
        written = body(fd);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
    }
    if (!written || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.constData());
        if (error)
            *error = describe(tmp, err);
        return false;
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.constData());
        if (error)
            *error = describe(tmp, err);
        return false;
    }
    if (::rename(tmp.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(tmp.constData());
        if (error)
            *error = describe(target, err);
        return false;
    }
    // The rename itself must be durable before the file counts as written. The new file is in
    // place now: what is left to do is that sync alone, which the caller may try again.
    if (inPlace)
        *inPlace = true;
    try {
        if (!SyncDirectoryOf(target, error))
            return false;
    } catch (const std::bad_alloc &) {
        // Said without taking memory: the system's own words.
        if (error) {
            const char *const text = std::strerror(ENOMEM);
            *error = AnsiString::fromRawData(text, qsizetype(std::strlen(text)));
        }
        return false;
    }
    if (inPlace)
        *inPlace = false;
    return true;
}

} // namespace

bool WriteFileAtomic(
    const AnsiString &path, const AnsiString &data, AnsiString *error, bool *inPlace)
{
    return replaceFile(
        path, [&data](int fd) { return writeAll(fd, data.constData(), data.size(), 0); }, error,
        inPlace);
}

bool WriteFileAtomic(
    const AnsiString &path, const FileContentSource &read, AnsiString *error, bool *inPlace)
{
    return replaceFile(
        path,
        [&read](int fd) {
            // One piece at a time; the buffer holds the user's bytes and is wiped after, however
            // the write ends.
            constexpr size_t kPiece = size_t(1) << 20;
            struct Piece {
                char *bytes = new (std::nothrow) char[kPiece];
                ~Piece()
                {
                    if (bytes)
                        explicit_bzero(bytes, kPiece);
                    delete[] bytes;
                }
            } piece;
            if (!piece.bytes) {
                errno = ENOMEM;
                return false;
            }
            bool ok = true;
            for (qint64 at = 0; ok;) {
                const qint64 n = read(piece.bytes, qint64(kPiece));
                if (n < 0)
                    errno = ENOMEM;
                if (n <= 0) {
                    ok = n == 0;
                    break;
                }
                ok = writeAll(fd, piece.bytes, n, at);
                at += n;
            }
            return ok;
        },
        error, inPlace);
}

bool SyncDirectoryOf(const AnsiString &path, AnsiString *error)
{
    const qsizetype slash = path.lastIndexOf('/');
    const AnsiString dir = slash > 0 ? path.left(slash) : AnsiString(slash == 0 ? "/" : ".");
    if (SyncDirectory(dir.constData()))
        return true;
    if (error)
        *error = describe(dir, errno);
    return false;
}

bool ReadWholeFile(const AnsiString &path, AnsiString &data, AnsiString *error, qint64 maxBytes)
{
    QFile f(ToPath(path));
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = path + ": " + FromQString(f.errorString());
        return false;
    }
    auto tooLarge = [&] {
        if (error)
            *error = path + ": file too large";
        return false;
    };
    // A device or a pipe reports no size: the limit is checked on what arrives.
    const bool regular = !f.isSequential();
    if (regular && f.size() > maxBytes)
        return tooLarge();
    AnsiString read;
    if (regular)
        read.reserve(qsizetype(f.size()));
    // A small file gets a buffer of its own size (and one byte to see its end), not a megabyte.
    const qint64 want = regular ? qMin<qint64>(f.size() + 1, 1 << 20) : qint64(1) << 20;
    QByteArray chunk(qsizetype(qMin<qint64>(maxBytes + 1, want)), Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(chunk.data(), chunk.size());
        if (n < 0) {
            if (error)
                *error = path + ": " + FromQString(f.errorString());
            return false;
        }
        if (n == 0)
            break;
        if (read.size() + n > maxBytes)
            return tooLarge();
        read.append(chunk.constData(), qsizetype(n));
    }
    data = std::move(read);
    return true;
}

