#pragma once

// Small helpers shared by the test executables.

#include "core/bridge_error.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <tlhelp32.h>
#endif

namespace testsupport {

// The threads this process has now, as the system counts them: what a test of an object's end
// compares with the count before it was made.
inline int threadsRunning()
{
#ifdef Q_OS_WIN
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ++count;
    }
    CloseHandle(snapshot);
    return count;
#else
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
#endif
}

// Runs a task to completion on a local event loop and rethrows its failure. QCoro::waitFor never
// returns when the task throws, hence this helper; it also fails the test on a time limit.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    auto wrapper = [](QCoro::Task<T> inner, std::optional<T>* out, std::exception_ptr* error, bool* finished,
                      QEventLoop* l) -> QCoro::Task<void> {
        try {
            out->emplace(co_await std::move(inner));
        } catch (...) {
            *error = std::current_exception();
        }
        *finished = true;
        l->quit();
    };
    auto running = wrapper(std::move(task), &result, &failure, &done, &loop);
    if (!done) {
        QTimer::singleShot(limit, &loop, [&loop] { loop.exit(1); });
        if (loop.exec() != 0 && !done)
            throw std::runtime_error("task did not finish within the time limit");
    }
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

inline void runTask(QCoro::Task<void> task, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    auto wrapped = [](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    };
    runTask<bool>(wrapped(std::move(task)), limit);
}

// Spins the event loop until the condition holds or the limit passes; returns the condition.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    tick.start();
    if (!condition())
        loop.exec();
    return condition();
}

// The French message of the BridgeError an action throws; empty when it throws none.
inline QString messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const mervantole::BridgeError& error) {
        return error.message();
    }
    return {};
}

inline QString sourceDir() { return QStringLiteral(MERVANTOLE_SOURCE_DIR); }
inline QString binaryDir() { return QStringLiteral(MERVANTOLE_BINARY_DIR); }
inline QString testdataDir() { return QStringLiteral(MERVANTOLE_TESTDATA_DIR); }

// The folder holding the sample-company `sqlcmd` (and `python3`) the tests run: tools/ on Linux; on
// Windows the relay programs of tests/windows/relay.cpp, which hand each call to the Linux side
// (under Wine a Linux child's output does not come back through a Windows pipe).
inline QString toolsDir()
{
#ifdef Q_OS_WIN
    return binaryDir() + QStringLiteral("/tests/relay");
#else
    return sourceDir() + QStringLiteral("/tools");
#endif
}

// The interpreter for the tests' small scripts: the system's (it starts faster than a version
// manager's shim), or the relay on Windows.
inline QString python()
{
#ifdef Q_OS_WIN
    return QStringLiteral("python3");
#else
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3");
#endif
}

// A PATH with the folder first, then only the system's own programs.
inline QByteArray searchPath(const QString& first)
{
#ifdef Q_OS_WIN
    wchar_t system[MAX_PATH];
    wchar_t windows[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    GetWindowsDirectoryW(windows, MAX_PATH);
    return (QDir::toNativeSeparators(first) + u';' + QString::fromWCharArray(system) + u';'
            + QString::fromWCharArray(windows))
        .toUtf8();
#else
    return (first + QStringLiteral(":/usr/bin:/bin")).toUtf8();
#endif
}

#ifdef Q_OS_WIN
// CI runs the Windows tests under Wine, where a few Windows behaviours are missing (see README).
inline bool underWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#endif

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_previous(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_wasSet)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }
    static void unset(const char* name) { qunsetenv(name); }

private:
    const char* m_name;
    bool m_wasSet;
    QByteArray m_previous;
};

// Points the per-user data folder at a fresh temporary folder for the life of the object.
#ifdef Q_OS_WIN
// Qt asks Windows for the roaming application-data folder (a known folder, not %APPDATA%), which
// Windows reads from the user's "User Shell Folders" key at each call: the test points that value
// at its folder and puts the previous one back.
class IsolatedHome {
public:
    IsolatedHome()
    {
        RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &m_key, nullptr);
        DWORD size = 0;
        if (RegQueryValueExW(m_key, L"AppData", nullptr, &m_type, nullptr, &size) == ERROR_SUCCESS) {
            m_previous.resize(size);
            RegQueryValueExW(m_key, L"AppData", nullptr, &m_type, reinterpret_cast<BYTE*>(m_previous.data()), &size);
            m_hadValue = true;
        }
        const std::wstring folder = QDir::toNativeSeparators(m_dir.path()).toStdWString();
        RegSetValueExW(m_key, L"AppData", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       DWORD((folder.size() + 1) * sizeof(wchar_t)));
    }
    ~IsolatedHome()
    {
        if (m_hadValue)
            RegSetValueExW(m_key, L"AppData", 0, m_type, reinterpret_cast<const BYTE*>(m_previous.constData()),
                           DWORD(m_previous.size()));
        else
            RegDeleteValueW(m_key, L"AppData");
        RegCloseKey(m_key);
    }
    IsolatedHome(const IsolatedHome&) = delete;
    IsolatedHome& operator=(const IsolatedHome&) = delete;
    QString path() const { return m_dir.path(); }
    QString programFolder() const { return m_dir.path() + QStringLiteral("/mervantole/mervantole_bridge"); }

private:
    static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    QTemporaryDir m_dir;
    HKEY m_key = nullptr;
    DWORD m_type = REG_EXPAND_SZ;
    QByteArray m_previous;
    bool m_hadValue = false;
};
#else
class IsolatedHome {
public:
    IsolatedHome()
    {
        m_previous = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", m_dir.path().toUtf8());
        m_previousConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", (m_dir.path() + QStringLiteral("/config")).toUtf8());
    }
    ~IsolatedHome()
    {
        qputenv("XDG_DATA_HOME", m_previous);
        qputenv("XDG_CONFIG_HOME", m_previousConfig);
    }
    QString path() const { return m_dir.path(); }
    QString programFolder() const { return m_dir.path() + QStringLiteral("/mervantole/mervantole_bridge"); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
    QByteArray m_previousConfig;
};
#endif

} // namespace testsupport
