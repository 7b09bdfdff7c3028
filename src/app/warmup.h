#pragma once

#include <thread>

// The strong random source's first seeding and fontconfig's configuration and caches are the
// slowest one-time set-ups before the first window, and neither needs anything of it: they run
// on a thread started first thing in main, while the toolkit starts and the database is read.
// Both libraries may be used from any thread. The thread is joined when the object is destroyed.
std::jthread WarmUpLibraries();
