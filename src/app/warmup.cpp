#include "warmup.h"

#include <fontconfig/fontconfig.h>
#include <openssl/rand.h>

LibraryWarmUp::LibraryWarmUp()
    : m_random([] { RAND_status(); })
    , m_fonts([] { FcInit(); })
{
}
