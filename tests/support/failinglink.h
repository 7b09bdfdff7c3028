#pragma once

namespace vnotest {

// While true, link fails with EPERM, as on a file system without hard links. A test program that
// names this flag gets the stand-in link that reads it (failinglink.cpp); others keep the real one.
extern bool failLink;
// How many calls failed so: a test of the route without links shows that it was taken.
extern int failedLinks;

} // namespace vnotest
