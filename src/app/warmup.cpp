#include "warmup.h"

#include <fontconfig/fontconfig.h>
#include <openssl/rand.h>

LibraryWarmUp::LibraryWarmUp()
    : m_random([] { RAND_status(); })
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
