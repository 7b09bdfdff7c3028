#include "ui/optionsdlgs.h"

#include "uitest.h"

using namespace uitest;

TEST(UrlDirectoryTest, CutsAfterTheLastSlash)
{
    EXPECT_EQ(UrlDirectory("https://a.example/x/allpingers.txt"), AnsiString("https://a.example/x/"));
}
