#pragma once

// A throwaway gpg home that is also the data directory, prepared as the program prepares its
// own: for the test programs that run the program's gpg layer against the system's gpg.

#include "pgp/gpg.h"
#include "pgp/gpgenv.h"
#include "shell/global.h"
#include "shell/settings.h"
#include "support/gpghome.h"

#include <gtest/gtest.h>

#include <utility>

namespace vnotest {

// Makes the home into home (with cheap passphrase hashing for throwaway keys: the home keeps
// that line when it is prepared), makes it the data directory, takes the settings groups from
// groups, lets gpg's retries go on without waiting, and prepares the home. A step that fails
// fails the test: call it through ASSERT_NO_FATAL_FAILURE. RemoveGpgHome ends it.
inline void MakeGpgDataHome(AnsiString &home, SettingGroupSource groups)
{
    home = MakeGpgHome();
    ASSERT_FALSE(home.isEmpty());
    qputenv("VNO_DATADIR", home);
    ASSERT_TRUE(InitDataDirectories());
    GPGSetDelayFunction([](int) {});
    SetSettingGroupSource(std::move(groups));
    ASSERT_TRUE(GPGPrepareHome());
}

} // namespace vnotest
