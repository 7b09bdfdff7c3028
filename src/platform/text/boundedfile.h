#pragma once

// Reading a file the user named, whole, in bounded time and memory: no more is read than the
// size the file had when it was opened, and a file whose size can't be known (a pipe, a device,
// a file the system makes up as it is read) or that is larger than the caller takes is refused
// with a reason in words.

#include "ansistring.h"

#include <QFile>

// The most a text file read whole into a line list may hold: as much as one record of the
// database can (a message, a downloaded file).
constexpr qint64 kMaxTextFileBytes = qint64(256) << 20;

class BoundedFile {
public:
    explicit BoundedFile(const QString &path);

    // Opens the file for reading. False, with why the file can't be read in words that complete
    // "It can't be read: " (for example "its size can't be known ..."), when it can't be opened,
    // is not an ordinary file, holds more than limit bytes, or reports no size yet has content.
    bool Open(qint64 limit, AnsiString *why);
    // The size found at the open: the most that Read ever gives in all.
    qint64 Size() const { return m_size; }
    QString ErrorString() const { return m_file.errorString(); }
    // Reads up to max bytes, never past the size found at the open; 0 at that end, or where the
    // file now ends sooner; -1 on a read error.
    qint64 Read(char *data, qint64 max);
    // All the bytes up to the size found at the open; false on a read error, or when the file
    // ended sooner (it shrank while it was read), with why.
    bool ReadAll(QByteArray *out, AnsiString *why);
    // Once the reads are done: true when they gave the whole file and it still has the size it
    // had at the open; else false, with why (it shrank or grew meanwhile: something is still
    // writing it, and what was read may be no copy of any state of it).
    bool ReadWhole(AnsiString *why);

private:
    AnsiString changedText(qint64 now) const;
    QFile m_file;
    qint64 m_size = 0;
    qint64 m_read = 0;
};

// A size as the user reads it: "185 MB", "12 KB", "300 bytes" (rounded down).
AnsiString SizeInWords(qint64 bytes);
// A size in bytes, every digit given: "194,832,181 bytes".
AnsiString BytesInWords(qint64 bytes);
// Why a file of size bytes is refused for holding more than limit: "it holds 186 MB, more than
// the 185 MB that can be taken". Where the sizes would read alike in rounded words, every digit
// of both is given, so the words never contradict.
AnsiString TooLargeText(qint64 size, qint64 limit);
