#include "testutil.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

// Kept apart from testutil.cpp: the soaks and benches compile that file without GoogleTest.
namespace vnotest {

bool requireDependency(bool present, const QString &what)
{
    if (!present && !qEnvironmentVariableIsEmpty("VNO_CI"))
        ADD_FAILURE() << what.toStdString()
                      << " is missing, and VNO_CI says every dependency of the tests is installed "
                         "(tools/deps.sh installs it)";
    return present;
}

bool requireTool(const QString &program)
{
    return requireDependency(!QStandardPaths::findExecutable(program).isEmpty(),
        QStringLiteral("The program ") + program);
}

} // namespace vnotest
