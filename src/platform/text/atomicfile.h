#pragma once

// Nothing the user owns is written in place: a replacement goes to "<path>.tmp" in the same
// directory, is flushed to disk, and is renamed over the old file. On any failure the old file
// stays as it was and error (when given) names the file and the cause. The file written is
// private to the user (mode 0600).

#include "ansistring.h"
#include "filestate.h"

#include <functional>
#include <sys/stat.h>

// The name a replacement is written under first: the target's name and this ending. A crash
// between the temporary's creation and the rename leaves it behind: an owner that looks for
// such leftovers takes the name from here.
inline constexpr char kDurableTempSuffix[] = ".tmp";
AnsiString DurableTempNameOf(const AnsiString &target);

// A path that is a symbolic link (the user keeps the file elsewhere, on an encrypted volume say)
// is written through: the file the link leads to is replaced from a temporary in its own
// directory, and the link stays. The temporary is created anew, never through a link.
// The write is done only once the rename is durable (its directory synced). When only that sync
// failed, the new file is in place but not yet known to be on disk: the write fails, inPlace
// (when given) says so, and SyncDirectoryOf(path) is what is left to try again (the file needs
// no rewriting).
bool WriteFileAtomic(const AnsiString &path, const AnsiString &data, AnsiString *error = nullptr,
    bool *inPlace = nullptr);
// The same for contents never held whole: read fills the buffer and says how many bytes it put
// there, 0 at the end, -1 when the contents cannot be had (the write then fails and the old
// file stays).
using FileContentSource = std::function<qint64(char *buffer, qint64 room)>;
bool WriteFileAtomic(const AnsiString &path, const FileContentSource &read,
    AnsiString *error = nullptr, bool *inPlace = nullptr);

// The file a write of path replaces: path itself, or the file a link at path leads to. Empty,
// with error set, when the link leads nowhere (a missing file, a loop).
AnsiString WriteTargetOf(const AnsiString &path, AnsiString *error = nullptr);

// Makes a rename or unlink in the directory that holds path durable; false (with error) when
// the directory could not be synced.
bool SyncDirectoryOf(const AnsiString &path, AnsiString *error = nullptr);

// Reads a whole file; false (with error) when it cannot be read or is larger than maxBytes.
bool ReadWholeFile(const AnsiString &path, AnsiString &data, AnsiString *error = nullptr,
                   qint64 maxBytes = qint64(1) << 31);
