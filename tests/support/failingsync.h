#pragma once

namespace vnotest {

// While true, fsync of a directory fails with EIO, as on a failing disk. A test program that
// names this flag gets the stand-in fsync that reads it (failingsync.cpp); others keep the real one.
extern bool failDirectorySync;

} // namespace vnotest
