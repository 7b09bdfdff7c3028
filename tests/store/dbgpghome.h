#pragma once

// A throwaway gpg home that is also the data directory, for a test program that works the
// program database with gpg: the settings groups come from the program database, as in the
// program, and gpg's retries do not wait.

#include "store/vndbs.h"
#include "support/gpgdatahome.h"

#include <gtest/gtest.h>

namespace storetest {

class DbGpgHome : public ::testing::Environment {
public:
    static inline AnsiString home;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(vnotest::MakeGpgDataHome(home, [](const AnsiString &g) {
            StringList items;
            if (VNDB)
                GetSettingGroup(VNDB, g, items);
            return items;
        }));
    }

    void TearDown() override { vnotest::RemoveGpgHome(home); }
};

} // namespace storetest
