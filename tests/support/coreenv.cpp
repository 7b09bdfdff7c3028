// Linked into every test program of the subsystems: the store gets the gpg operations for
// Secure Mode as its default, and OpenSSL is set up, as the program does at start-up.
#include "pgp/gpg2.h"
#include "store/vndbs.h"

namespace {
const bool installed = [] {
    SetDefaultSecureModeCrypto(GPGSecureModeCrypto());
    StartSessionRandom();
    return true;
}();
} // namespace
