#include "store/dbs.h"
#include <gtest/gtest.h>
TEST(Dbs, Smoke) { TDB db("", true); EXPECT_EQ(db.ErrorCode(), 0); }
