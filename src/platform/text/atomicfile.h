#pragma once

// Nothing the user owns is written in place: a replacement goes to "<path>.tmp" in the same
// directory, is flushed to disk, and is renamed over the old file. On any failure the old file
// stays as it was and error (when given) names the file and the cause. The file written is
// private to the user (mode 0600).

#include "ansistring.h"
#include "filestate.h"

#include <sys/stat.h>

bool WriteFileAtomic(const AnsiString &path, const AnsiString &data, AnsiString *error = nullptr);

// Makes a rename or unlink in the directory that holds path durable.
void SyncDirectoryOf(const AnsiString &path);

// Reads a whole file; false (with error) when it cannot be read or is larger than maxBytes.
bool ReadWholeFile(const AnsiString &path, AnsiString &data, AnsiString *error = nullptr,
                   qint64 maxBytes = qint64(1) << 31);
