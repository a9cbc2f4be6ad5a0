#include "win32_process.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <io.h>
#include <iostream>
#include <iterator>
#include <string>

namespace mervantole::host::win32 {

namespace {

// A GUI program starts with its C streams unconnected unless the parent redirected them.
void connectToConsole(FILE* stream, int descriptor)
{
    // -2 is the C runtime's mark of a standard descriptor with no handle behind it.
    const intptr_t handle = _fileno(stream) >= 0 ? _get_osfhandle(_fileno(stream)) : -1;
    if (handle != -1 && handle != -2)
        return;
    FILE* reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stream) != 0)
        _dup2(_fileno(stdout), descriptor);
}

void createAndAttachConsole()
{
    if (!::AllocConsole())
        return;
    FILE* reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&reopened, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

std::string utf8FromUtf16(const wchar_t* text)
{
    // The longest a Windows command line, and so one argument, can be.
    const int length = int(wcsnlen(text, 32767));
    if (length == 0)
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string utf8(std::size_t(size), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, utf8.data(), size, nullptr, nullptr) != size)
        return {};
    return utf8;
}

} // namespace

void attachParentConsole()
{
    if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
        // Attaching does not connect the C streams; connect those the parent left unredirected,
        // or the failure line of a start from a command prompt goes nowhere.
        connectToConsole(stdout, 1);
        connectToConsole(stderr, 2);
        std::ios::sync_with_stdio();
    } else if (::IsDebuggerPresent()) {
        createAndAttachConsole();
    }
}

ComApartment::ComApartment()
{
    const HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    m_initialised = SUCCEEDED(result);
}

ComApartment::~ComApartment()
{
    if (m_initialised)
        ::CoUninitialize();
}

RunningMarker::Claim RunningMarker::claim()
{
    if (m_mutex)
        return Claim::Taken;
    // Not owned: the name's existence is the mark, and an owned mutex would belong to the thread
    // that made it rather than to the process.
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, L"Local\\MervantoleBridgeRunning");
    if (!mutex)
        return Claim::Unavailable;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        return Claim::HeldElsewhere;
    }
    m_mutex = mutex;
    return Claim::Taken;
}

RunningMarker::~RunningMarker()
{
    if (m_mutex)
        ::CloseHandle(m_mutex);
}

std::string handoverPipeName()
{
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    // 256 characters is the longest a Windows user name can be.
    wchar_t user[257] = {};
    DWORD size = DWORD(std::size(user));
    if (!::GetUserNameW(user, &size))
        user[0] = L'\0';
    return "MervantoleBridge-" + std::to_string(session) + "-" + utf8FromUtf16(user);
}

void allowForegroundFor(std::intptr_t pipe)
{
    ULONG server = 0;
    if (::GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(pipe), &server))
        ::AllowSetForegroundWindow(server);
}

void endProcess(int code)
{
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), UINT(code));
    // Not reached: TerminateProcess of the calling process does not return.
    ::ExitProcess(UINT(code));
}

std::vector<std::string> commandLineArguments()
{
    int count = 0;
    wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!list)
        return {};
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(utf8FromUtf16(list[i]));
    ::LocalFree(list);
    return arguments;
}

} // namespace mervantole::host::win32
