/*
 * Starts two library set-ups on threads of their own; the joinable tests let FinishFonts run
 * before Finish, or either repeat.
 */
#include "warmup.h"

#include "store/vndbs.h"

#include <fontconfig/fontconfig.h>

LibraryWarmUp::LibraryWarmUp()
    : m_random([] { StartSessionRandom(); })
    , m_fonts([] { FcInit(); })
{
}

void LibraryWarmUp::Finish()
{
    if (m_random.joinable())
        m_random.join();
    FinishFonts();
}

void LibraryWarmUp::FinishFonts()
{
    if (m_fonts.joinable())
        m_fonts.join();
}
