#include <QApplication>
#include <gtest/gtest.h>

#include "platform/ui/messagebox.h"


int main(int argc, char **argv)
{
    // Widgets need an application object; tests never need a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // No test ever waits for a person: boxes are answered from the queue.
    MessageBoxSeam::install();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
