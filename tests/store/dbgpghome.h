#pragma once

// A throwaway gpg home that is also the data directory, for a test program that works the
// program database with gpg: the settings groups come from the program database, as in the
// program, and gpg's retries do not wait.

#include "pgp/gpg.h"
#include "pgp/gpgenv.h"
#include "shell/global.h"
#include "shell/settings.h"
#include "store/vndbs.h"
#include "support/gpghome.h"

#include <gtest/gtest.h>

namespace storetest {

class DbGpgHome : public ::testing::Environment {
public:
    static inline AnsiString home;

    void SetUp() override
    {
        // Cheap passphrase hashing for the tests; the home keeps this line when it is prepared.
        home = vnotest::MakeGpgHome();
        ASSERT_FALSE(home.isEmpty());
        qputenv("VNO_DATADIR", home);
        ASSERT_TRUE(InitDataDirectories());
        GPGSetDelayFunction([](int) {});
        SetSettingGroupSource([](const AnsiString &g) {
            StringList items;
            if (VNDB)
                GetSettingGroup(VNDB, g, items);
            return items;
        });
        ASSERT_TRUE(GPGPrepareHome());
    }

    void TearDown() override { vnotest::RemoveGpgHome(home); }
};

} // namespace storetest
