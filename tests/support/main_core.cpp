#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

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
    const int code = runTests(argc, argv);
#ifdef Q_OS_WIN
    // As the program does (src/host/win32/win32_process.cpp, endProcess): once everything of the
    // tests has ended, the process ends without the runtime DLLs' own clean-up, which under Wine
    // could wait for good on the threads library's key lock after the last line was printed.
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), UINT(code));
#endif
    return code;
}
