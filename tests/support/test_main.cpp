#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "platform/secrets/secrets.h"
#include "platform/ui/messagebox.h"
#include "support/questions.h"
#include "support/testutil.h"

#include <cstdio>
#include <cstdlib>

namespace {

// A global environment whose set-up fails makes GoogleTest mark every test "skipped", which
// CTest counts as skipped, not failed: a broken gpg home or peer would pass unseen. Such a
// program ends here, failed, before any test is reported.
class EnvironmentFailureListener : public ::testing::EmptyTestEventListener {
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest &unit) override
    {
        if (!unit.ad_hoc_test_result().Failed())
            return;
        std::fprintf(stderr, "The test environment could not be set up; no test was run.\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Widgets need an application object; tests never need a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing a test does may touch the user's own home or desktop.
    const vnotest::TestHome home;
    // Stored passwords never reach the user's own keyring; the keyring test runs a private one.
    SetSecretServiceEnabled(false);
    QApplication app(argc, argv);
    // No test ever waits for a person: boxes are answered from the queue.
    MessageBoxSeam::install();
    MessageBoxSeam::setCheck(&CheckQuestionDefault);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentFailureListener);
    return RUN_ALL_TESTS();
}
