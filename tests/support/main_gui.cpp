/*
 * Runs the linked GoogleTest cases under a Fusion-styled QApplication, gone before
 * endTestProcess() receives the result; the platform variable must be set before the constructor,
 * which reads it.
 */
#include <QApplication>
#include <QStyleFactory>

#include <gtest/gtest.h>

#include "test_process_end.h"

namespace {

int runTests(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication::setApplicationName(QStringLiteral("mervantole"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace

int main(int argc, char** argv)
{
    return testsupport::endTestProcess(runTests(argc, argv));
}
