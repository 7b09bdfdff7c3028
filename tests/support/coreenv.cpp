// Linked into every test program of the subsystems: the store gets the gpg operations for
// Secure Mode as its default, as the program installs them at start-up.
#include "pgp/gpg2.h"

namespace {
const bool installed = [] {
    SetDefaultSecureModeCrypto(GPGSecureModeCrypto());
    return true;
}();
} // namespace
