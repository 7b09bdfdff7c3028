#include "boundedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

BoundedFile::BoundedFile(const QString &path)
    : m_file(path)
{
}

bool BoundedFile::Open(qint64 limit, AnsiString *why)
{
    auto say = [why](const AnsiString &text) {
        if (why)
            *why = text;
        return false;
    };
    // Opened without waiting: a named pipe would otherwise hold the program until something
    // writes into it.
    const int fd = ::open(QFile::encodeName(m_file.fileName()).constData(),
        O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        // A symbolic link is there to see, so "no such file" alone would puzzle.
        struct stat link;
        if (error == ELOOP)
            return say("its name leads round a loop of symbolic links");
        if (error == ENOENT && ::lstat(QFile::encodeName(m_file.fileName()).constData(), &link) == 0
            && S_ISLNK(link.st_mode))
            return say("it is a symbolic link to a file that isn't there");
        return say(AnsiString(std::strerror(error)).toLower());
    }
    if (!m_file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return say(FromQString(m_file.errorString()).toLower());
    }
    // The size is the open file's own, not the name's: a name that comes to lead elsewhere after
    // the look changes nothing.
    struct stat st;
    if (fstat(m_file.handle(), &st) != 0)
        return say("its size can't be known");
    if (!S_ISREG(st.st_mode))
        return say("it isn't an ordinary file, so its size can't be known");
    m_size = qint64(st.st_size);
    if (m_size > limit)
        return say(TooLargeText(m_size, limit));
    if (m_size == 0) {
        // A file the system makes up as it is read (those under /proc) reports no size at all;
        // one that has content all the same can't be read whole.
        char probe[64];
        const qint64 got = m_file.read(probe, sizeof probe);
        if (got != 0)
            return say("its size can't be known: the system gives none for it, yet it has "
                       "content (a file the system makes up as it is read)");
    }
    return true;
}

qint64 BoundedFile::Read(char *data, qint64 max)
{
    const qint64 n = qMin(max, m_size - m_read);
    if (n <= 0)
        return 0;
    const qint64 got = m_file.read(data, n);
    if (got > 0)
        m_read += got;
    return got;
}

bool BoundedFile::ReadAll(QByteArray *out, AnsiString *why)
{
    out->clear();
    QByteArray bytes(m_size, Qt::Uninitialized);
    qint64 at = 0;
    for (;;) {
        const qint64 got = Read(bytes.data() + at, m_size - at);
        if (got < 0) {
            if (why)
                *why = FromQString(m_file.errorString()).toLower();
            return false;
        }
        if (got == 0)
            break;
        at += got;
    }
    // Fewer bytes than the file held are no copy of it.
    if (at < m_size) {
        if (why)
            *why = changedText(-1);
        return false;
    }
    *out = std::move(bytes);
    return true;
}

bool BoundedFile::ReadWhole(AnsiString *why)
{
    struct stat st;
    const qint64 now = fstat(m_file.handle(), &st) == 0 ? qint64(st.st_size) : -1;
    if (m_read == m_size && now == m_size)
        return true;
    if (why)
        *why = changedText(now);
    return false;
}

AnsiString BoundedFile::changedText(qint64 now) const
{
    if (now < 0 || now == m_size)
        now = m_read; // it ended sooner, and may have grown back since
    return "it changed size while it was read, from " + BytesInWords(m_size) + " to "
        + BytesInWords(now) + ", so something is still writing it";
}

AnsiString SizeInWords(qint64 bytes)
{
    constexpr qint64 MB = qint64(1) << 20, KB = qint64(1) << 10;
    if (bytes >= MB)
        return AnsiString::number(bytes / MB) + " MB";
    if (bytes >= KB)
        return AnsiString::number(bytes / KB) + " KB";
    return AnsiString::number(bytes) + (bytes == 1 ? " byte" : " bytes");
}

AnsiString BytesInWords(qint64 bytes)
{
    AnsiString digits = AnsiString::number(bytes < 0 ? -bytes : bytes);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, ',');
    return (bytes < 0 ? "-" : "") + digits + (bytes == 1 ? " byte" : " bytes");
}

AnsiString TooLargeText(qint64 size, qint64 limit)
{
    AnsiString held = SizeInWords(size), most = SizeInWords(limit);
    if (held == most) {
        held = BytesInWords(size);
        most = BytesInWords(limit);
    }
    return "it holds " + held + ", more than the " + most + " that can be taken";
}
