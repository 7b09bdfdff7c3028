#include "platform/help/htmlhelp.h"
#include "platform/ui/messagebox.h"
#include "shell/global.h"
#include "shell/help.h"
#include "shell/settings.h"

#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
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

namespace {

// Counts the mouse presses that reach a widget.
struct PressCounter : QObject
{
    int presses = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::MouseButtonPress)
            ++presses;
        return false;
    }
};

// A click delivered the way the window system delivers it, so that modality applies.
int clickThroughWindow(QWidget *target)
{
    PressCounter counter;
    target->installEventFilter(&counter);
    QWidget *top = target->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, target->mapTo(top, QPoint(5, 5)));
    target->removeEventFilter(&counter);
    return counter.presses;
}

} // namespace

TEST_F(HelpTest, HelpFromAModalDialogIsUsableAndOutlivesIt)
{
    shipPages();
    InitHtmlHelp();
    owner.resize(300, 200);
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    const AnsiString topic = "::/html/options.htm>options";
    QPointer<QWidget> help;
    {
        QDialog outer(&owner);
        QTimer::singleShot(0, &outer, [&] {
            QDialog inner(&outer);
            QTimer::singleShot(0, &inner, [&] {
                ShowHelp(&inner, topic);
                help = HtmlHelpDisplayTopic(&inner, GetHelpFileName() + topic);
                if (help && QTest::qWaitForWindowExposed(help)) {
                    // The help window belongs to the running dialog: it takes input and stays
                    // in front of it, while a window outside the dialog is blocked.
                    EXPECT_EQ(help->parentWidget(), &inner);
                    EXPECT_GT(clickThroughWindow(HelpBrowser(help)->viewport()), 0);
                    EXPECT_EQ(clickThroughWindow(&owner), 0);
                } else {
                    ADD_FAILURE() << "no help window shown";
                }
                inner.accept();
            });
            inner.exec();
            // The inner dialog is gone: the help stays open, now with the dialog below it.
            if (help && QTest::qWaitForWindowExposed(help)) {
                EXPECT_EQ(help->parentWidget(), &outer);
                EXPECT_GT(clickThroughWindow(HelpBrowser(help)->viewport()), 0);
            } else {
                ADD_FAILURE() << "the help window went with the dialog";
            }
            outer.accept();
        });
        outer.exec();
    }
    // Both dialogs are destroyed; the help window is a window of its own and still shows the page.
    ASSERT_TRUE(help);
    EXPECT_EQ(help->parentWidget(), nullptr);
    EXPECT_TRUE(help->isVisible());
    EXPECT_TRUE(HelpBrowser(help)->toPlainText().contains("options page"));
    // Opened again from a plain window, the same help window is reused.
    ShowHelp(&owner, topic);
    EXPECT_EQ(HtmlHelpDisplayTopic(&owner, GetHelpFileName() + topic), help.data());
    EXPECT_EQ(help->parentWidget(), nullptr);
}

namespace {

QString plainText(const QString &html)
{
    QString t = html;
    t.remove(QRegularExpression(QStringLiteral("<head>.*</head>"),
        QRegularExpression::DotMatchesEverythingOption | QRegularExpression::CaseInsensitiveOption));
    t.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    return t.simplified();
}

} // namespace

// Every topic string the program opens (a page and window type, or only a window type for
// the help file's first page) must find a written page among the shipped help.
TEST(HelpShipped, EveryTopicTheProgramOpensHasItsPage)
{
    const QDir root(QStringLiteral(VNO_TEST_SOURCE_DIR "/.."));
    const QDir help(root.filePath(QStringLiteral("resources/help")));
    const QRegularExpression topicRe(QStringLiteral(R"re("(::/html/([^"<>]+))?>([A-Za-z0-9_]+)")re"));
    QMap<QString, QStringList> pages;   // page (relative to help/) -> where it is opened
    QDirIterator it(root.filePath(QStringLiteral("src")), { QStringLiteral("*.cpp"), QStringLiteral("*.h") },
        QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << qPrintable(file);
        const QString text = QString::fromLatin1(f.readAll());
        for (auto m = topicRe.globalMatch(text); m.hasNext();) {
            const auto match = m.next();
            // Topics in comments are examples, not topics the program opens.
            const qsizetype lineStart = text.lastIndexOf('\n', match.capturedStart()) + 1;
            if (text.mid(lineStart, match.capturedStart() - lineStart).contains(QStringLiteral("//")))
                continue;
            const QString page = match.captured(2).isEmpty() ? QString() : "html/" + match.captured(2);
            if (page.isEmpty()) {
                // The first page of each mode's help file.
                pages["vno.htm"] << root.relativeFilePath(file);
                pages["vnhelp.htm"] << root.relativeFilePath(file);
            } else {
                pages[page] << root.relativeFilePath(file);
            }
        }
    }
    // The windows that offer help (the table of topics): a scan that finds fewer has gone wrong.
    EXPECT_GE(pages.size(), 12);
    for (auto p = pages.cbegin(); p != pages.cend(); ++p) {
        QFile f(help.filePath(p.key()));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly))
            << "no help page " << qPrintable(p.key()) << " for " << qPrintable(p.value().join(", "));
        const QString html = QString::fromLatin1(f.readAll());
        EXPECT_TRUE(html.contains(QStringLiteral("<title>"))) << qPrintable(p.key());
        // A page, not a stub: a few sentences at the least.
        EXPECT_GE(plainText(html).split(' ').size(), 120) << qPrintable(p.key());
    }
}

// Every link between the shipped pages leads to a page that exists, and none leaves the
// machine (opening a web page would show the user's address to a server).
TEST(HelpShipped, LinksStayInsideTheHelp)
{
    const QDir help(QStringLiteral(VNO_TEST_SOURCE_DIR "/../resources/help"));
    const QRegularExpression hrefRe(QStringLiteral(R"re(href="([^"]*)")re"), QRegularExpression::CaseInsensitiveOption);
    QDirIterator it(help.path(), { QStringLiteral("*.htm") }, QDir::Files, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        const QString file = it.next();
        ++files;
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString html = QString::fromLatin1(f.readAll());
        for (auto m = hrefRe.globalMatch(html); m.hasNext();) {
            const QString target = m.next().captured(1);
            EXPECT_FALSE(target.contains(QStringLiteral("://")) || target.startsWith(QStringLiteral("mailto:")))
                << qPrintable(help.relativeFilePath(file)) << " links to " << qPrintable(target);
            const QString path = target.section('#', 0, 0);
            if (path.isEmpty())
                continue;
            EXPECT_TRUE(QFileInfo(QFileInfo(file).dir().filePath(path)).isFile())
                << qPrintable(help.relativeFilePath(file)) << " links to a missing " << qPrintable(target);
        }
    }
    EXPECT_GT(files, 12);
}
