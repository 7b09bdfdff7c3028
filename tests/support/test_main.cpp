#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "platform/secrets/secrets.h"
#include "platform/ui/messagebox.h"


int main(int argc, char **argv)
{
    // Widgets need an application object; tests never need a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing a test does may touch the user's own home or desktop.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/vnotest-home.XXXXXX"));
    if (home.isValid()) {
        const QByteArray h = QFile::encodeName(home.path());
        qputenv("HOME", h);
        qputenv("XDG_DATA_HOME", h + "/.local/share");
        qputenv("XDG_CONFIG_HOME", h + "/.config");
        qputenv("XDG_CACHE_HOME", h + "/.cache");
        qputenv("XDG_STATE_HOME", h + "/.local/state");
    }
    // Stored passwords never reach the user's own keyring; the keyring test runs a private one.
    SetSecretServiceEnabled(false);
    QApplication app(argc, argv);
    // No test ever waits for a person: boxes are answered from the queue.
    MessageBoxSeam::install();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
