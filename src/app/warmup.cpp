#include "warmup.h"

#include <fontconfig/fontconfig.h>
#include <openssl/rand.h>

std::jthread WarmUpLibraries()
{
    return std::jthread([] {
        RAND_status();
        FcInit();
    });
}
