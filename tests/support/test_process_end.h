#pragma once

// How a test executable ends, shared by the two test mains.

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace testsupport {

// As the program does (src/host/win32/win32_process.cpp, endProcess): once everything of the
// tests has ended, a Windows test process ends without the runtime DLLs' own clean-up, which under
// Wine could wait for good on the threads library's key lock after the last line was printed.
inline int endTestProcess(int code)
{
#ifdef Q_OS_WIN
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), UINT(code));
#endif
    return code;
}

} // namespace testsupport
