/*
 * Runs the linked GoogleTest cases under a QCoreApplication, which is destroyed before
 * endTestProcess() receives the result.
 */
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "test_process_end.h"

namespace {

int runTests(int argc, char** argv)
{
    QCoreApplication::setApplicationName(QStringLiteral("mervantole"));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace

int main(int argc, char** argv)
{
    return testsupport::endTestProcess(runTests(argc, argv));
}
