#pragma once

#include <thread>

// The strong random source's first seeding and fontconfig's configuration and caches are the
// slowest one-time set-ups before the first window, and neither needs anything of it: each runs
// on a thread of its own, started early in main, while the toolkit starts and the
// database is read. Both libraries may be used from any thread. The threads are joined by
// Finish, or when the object is destroyed; they may run on beside start-up when the
// environment start-up sets was set before they started.
class LibraryWarmUp {
public:
    LibraryWarmUp();
    // Waits for both: the libraries read the environment, which start-up changes afterwards
    // unless it was set before (setenv may move the table a reading thread is walking).
    void Finish();
    // Waits for fontconfig alone, before the first window: the toolkit's font database loads
    // fontconfig's configuration there, and while another thread is still loading it both load
    // it whole (fontconfig keeps one), which doubles that work's processor time.
    void FinishFonts();

private:
    std::jthread m_random;
    std::jthread m_fonts;
};
