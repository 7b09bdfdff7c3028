#include <QApplication>
#include <gtest/gtest.h>

#include <sys/resource.h>

int main(int argc, char **argv)
{
    // Widgets need an application object; tests never need a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
