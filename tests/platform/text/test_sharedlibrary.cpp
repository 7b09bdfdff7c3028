#include "platform/text/sharedlibrary.h"

#include <cstring>
#include <gtest/gtest.h>
#include <zlib.h>

TEST(SharedLibrary, BindsFunctionsOfTheLibraryAndOfItsDependencies)
{
    SharedLibrary lib("libz.so.1");
    decltype(&::zlibVersion) version = nullptr;
    decltype(&::strlen) length = nullptr; // libc's, found through zlib's handle
    lib.Bind("zlibVersion", version).Bind("strlen", length);
    ASSERT_TRUE(lib.Ok()) << lib.ErrorText().constData();
    EXPECT_TRUE(lib.ErrorText().isEmpty());
    ASSERT_TRUE(version && length);
    EXPECT_STREQ(version(), ZLIB_VERSION);
    EXPECT_EQ(length("seven c"), 7u);
}

// The error names the library, or the function it lacks; the first failure is the one kept and
// every slot bound after it stays null, so a caller checks once after a chain of binds.
TEST(SharedLibrary, AFailureNamesTheLibraryOrTheMissingFunction)
{
    {
        SharedLibrary lib("libvno-absent.so.7");
        decltype(&::strlen) length = &::strlen;
        lib.Bind("strlen", length);
        EXPECT_FALSE(lib.Ok());
        EXPECT_EQ(length, nullptr);
        EXPECT_TRUE(lib.ErrorText().startsWith("libvno-absent.so.7: "))
            << lib.ErrorText().constData();
    }
    {
        SharedLibrary lib("libz.so.1");
        decltype(&::zlibVersion) version = nullptr, missing = nullptr, after = nullptr;
        lib.Bind("zlibVersion", version)
            .Bind("vno_no_such_function", missing)
            .Bind("zlibVersion", after);
        EXPECT_FALSE(lib.Ok());
        EXPECT_NE(version, nullptr);
        EXPECT_EQ(missing, nullptr);
        EXPECT_EQ(after, nullptr);
        EXPECT_EQ(lib.ErrorText(), AnsiString("libz.so.1 lacks the function vno_no_such_function"));
    }
}
