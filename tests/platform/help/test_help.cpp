#include "platform/help/htmlhelp.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/help.h"
#include "shell/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QWidget>
#include <gtest/gtest.h>

#include "support/testutil.h"

TEST(HelpTopic, Mapping)
{
    struct Case { const char *in; const char *page; const char *type; bool valid; };
    const Case cases[] = {
        {"/h/help/vno.htm::/html/options.htm>options", "/h/help/html/options.htm", "options", true},
        {"/h/help/vno.htm>vnohelp", "/h/help/vno.htm", "vnohelp", true},
        {"/h/help/vno.htm::/html/attach.htm>vncshelp", "/h/help/html/attach.htm", "vncshelp", true},
        {"/h/help/vno.htm::/html/x.htm", "/h/help/html/x.htm", "", true},
        {"/h/help/vno.htm::/../../etc/passwd>x", "", "x", false},
    };
    for (const Case &c : cases) {
        const HelpTopic t = ParseHelpTopic(c.in);
        EXPECT_EQ(t.valid, c.valid) << c.in;
        if (c.valid) {
            EXPECT_EQ(t.page, AnsiString(c.page)) << c.in;
        }
        EXPECT_EQ(t.windowType, AnsiString(c.type)) << c.in;
    }
}

class HelpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qputenv("VNO_DATADIR", QFile::encodeName(data.path()));
        SetAppDir(FromPath(home.path()));
        ASSERT_TRUE(InitDataDirectories());
        MessageBoxSeam::clear();
    }
    void TearDown() override
    {
        DoneHtmlHelp();
        qunsetenv("VNO_DATADIR");
        SetAppDir("");
        ResetDataDirectories();
    }
    void shipPages()
    {
        QDir(home.path()).mkpath("help/html");
        vnotest::writeFile(home.filePath("help/vno.htm"), "<html><body>expert contents</body></html>");
        vnotest::writeFile(home.filePath("help/vnhelp.htm"), "<html><body>whistle contents</body></html>");
        vnotest::writeFile(home.filePath("help/html/options.htm"), "<html><body>options page</body></html>");
    }
    QTemporaryDir home, data;
    QWidget owner;
};

TEST_F(HelpTest, NoViewerAndMissingFilesGiveTheirBoxes)
{
    ShowHelp(&owner, "::/html/options.htm>options");
    ASSERT_EQ(MessageBoxSeam::shown().size(), 1);
    EXPECT_EQ(MessageBoxSeam::last().text,
              AnsiString("Sorry, there is no program help available!     \nHTML help is not installed on this PC.     "));
    EXPECT_EQ(MessageBoxSeam::last().type, mtInformation);
    EXPECT_EQ(MessageBoxSeam::last().buttons, mbOK);

    ASSERT_TRUE(InitHtmlHelp());
    ShowHelp(&owner, "::/html/options.htm>options");   // expertmode missing: Expert mode
    EXPECT_EQ(MessageBoxSeam::last().text,
              AnsiString("Sorry, there is no program help available!     \nThe help file vno.htm is missing.     "));

    WriteIniBool("settings", "expertmode", false);
    ShowHelp(&owner, ">vnohelp");
    EXPECT_EQ(MessageBoxSeam::last().text,
              AnsiString("Sorry, there is no Whistle Blower Mode help available!     \nThe help file vnhelp.htm is missing.     "));
    EXPECT_EQ(MessageBoxSeam::shown().size(), 3);
}

TEST_F(HelpTest, TopicsOpenInTheirWindowAndModeSwitchesFile)
{
    shipPages();
    InitHtmlHelp();
    ShowHelp(&owner, "::/html/options.htm>options");
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
    QWidget *w = HtmlHelpDisplayTopic(&owner, GetHelpFileName() + "::/html/options.htm>options");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->objectName(), QStringLiteral("options"));
    QTextBrowser *b = HelpBrowser(w);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->toPlainText().contains("options page"));

    ShowHelp(&owner, ">vnohelp");
    QWidget *main = HtmlHelpDisplayTopic(&owner, GetHelpFileName() + ">vnohelp");
    EXPECT_NE(main, w);
    EXPECT_TRUE(HelpBrowser(main)->toPlainText().contains("expert contents"));

    // Switching to Whistle Blower mode changes the file at the next help command.
    WriteIniBool("settings", "expertmode", false);
    ShowHelp(&owner, ">vnohelp");
    EXPECT_TRUE(HelpBrowser(main)->toPlainText().contains("whistle contents"));

    // A page the help lacks shows a notice in the window, not a box.
    ShowHelp(&owner, "::/html/nosuch.htm>vnohelp");
    EXPECT_TRUE(HelpBrowser(main)->toPlainText().contains("nosuch.htm is missing"));
    EXPECT_TRUE(MessageBoxSeam::shown().isEmpty());
}

TEST(HelpShipped, ResourcePagesExist)
{
    const QString src = QStringLiteral(VNO_TEST_SOURCE_DIR "/../resources/help/");
    EXPECT_TRUE(QFileInfo(src + "vno.htm").isFile());
    EXPECT_TRUE(QFileInfo(src + "vnhelp.htm").isFile());
    EXPECT_TRUE(QFileInfo(src + "html/options.htm").isFile());
}
