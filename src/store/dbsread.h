#pragma once

// The read of a database file's image, and the read-ahead of the program's own (inside the store
// only).

#include "dbs.h"

#include <sys/stat.h>

#include <memory>

namespace dbs {

// Reads the whole of an open database file (st is its status) into mem; false with a message.
bool readImage(int fd, const struct stat &st, const AnsiString &fileName, TMemoryStream &mem,
    AnsiString &error);

// The read-ahead image of the file whose status is st, when it is that file as it was read.
std::unique_ptr<TMemoryStream> takePreloadedImage(const struct stat &st);

} // namespace dbs
