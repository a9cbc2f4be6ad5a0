// A small child program for the process tests, the same on Linux and Windows (under Wine a Linux
// child's output does not come back to a Windows process, so the children must be native).
//
// Called as mv_child, each argument is one step:
//   "out HEX" / "err HEX"  write bytes to standard output / error
//   "env NAME"             write the variable's value, or None
//   "stdin"                read standard input to its end, then write "eof"
//   "big N M"              write N bytes 'x' to standard output and M bytes 'y' to standard error
//   "pid FILE"             write this process id to FILE
//   "touch FILE"           create FILE
//   "sleep MS"             wait
//   "crash"                end the way a crashed program does (killed by a signal, an NTSTATUS code)
//   "exit N"               end with N
// "mv_child echo-args A B ..." writes its arguments after echo-args as a JSON array of UTF-8 texts.
//
// Copied under another name (sqlcmd, reg), it reads its steps from NAME.script beside it, one per
// line; lines between "when VALUE" and "end" only count when the last argument is VALUE, and
// "args TEXT|TEXT|..." ends with code 9 unless the arguments before the last are exactly those.

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <csignal>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

#ifdef _WIN32
std::string utf8(const std::wstring& text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring nativePath(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0);
    std::wstring out(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), int(text.size()), out.data(), size);
    return out;
}

enum Stream : DWORD { Output = STD_OUTPUT_HANDLE, Error = STD_ERROR_HANDLE };

void write(Stream which, const std::string& bytes)
{
    DWORD wrote = 0;
    size_t done = 0;
    while (done < bytes.size() && WriteFile(GetStdHandle(which), bytes.data() + done, DWORD(bytes.size() - done), &wrote, nullptr)
           && wrote > 0)
        done += wrote;
}

std::string readInput(char* buffer, size_t size)
{
    DWORD got = 0;
    return ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, DWORD(size), &got, nullptr) && got > 0
        ? std::string(buffer, got)
        : std::string();
}

const char* variable(const std::string& name, std::string& value)
{
    const std::wstring wideName = nativePath(name);
    const DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (size == 0)
        return nullptr;
    std::wstring text(size, L'\0');
    text.resize(GetEnvironmentVariableW(wideName.c_str(), text.data(), size));
    value = utf8(text);
    return value.c_str();
}

unsigned long processId() { return GetCurrentProcessId(); }
[[noreturn]] void crash() { ExitProcess(0xC0000005u); }
[[noreturn]] void quit(int code) { ExitProcess(UINT(code)); }
#else
std::string nativePath(const std::string& text) { return text; }

enum Stream { Output = 1, Error = 2 };

void write(Stream which, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(which, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0)
            break;
        done += size_t(wrote);
    }
}

std::string readInput(char* buffer, size_t size)
{
    const ssize_t got = ::read(0, buffer, size);
    return got > 0 ? std::string(buffer, size_t(got)) : std::string();
}

const char* variable(const std::string& name, std::string&) { return std::getenv(name.c_str()); }

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }
[[noreturn]] void crash()
{
    std::raise(SIGKILL);
    std::_Exit(137);
}
[[noreturn]] void quit(int code) { std::_Exit(code); }
#endif

std::string unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

void step(const std::string& line)
{
    const size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command == "out") {
        write(Output, unhex(rest));
    } else if (command == "err") {
        write(Error, unhex(rest));
    } else if (command == "env") {
        std::string value;
        const char* found = variable(rest, value);
        write(Output, found ? std::string(found) : std::string("None"));
    } else if (command == "stdin") {
        char buffer[4096];
        while (!readInput(buffer, sizeof buffer).empty()) {
        }
        write(Output, "eof");
    } else if (command == "big") {
        const size_t split = rest.find(' ');
        write(Output, std::string(std::strtoul(rest.substr(0, split).c_str(), nullptr, 10), 'x'));
        write(Error, std::string(std::strtoul(rest.substr(split + 1).c_str(), nullptr, 10), 'y'));
    } else if (command == "pid" || command == "touch") {
        std::ofstream file(nativePath(rest).c_str(), std::ios::binary);
        if (command == "pid")
            file << processId();
    } else if (command == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(rest.c_str(), nullptr, 10)));
    } else if (command == "crash") {
        crash();
    } else if (command == "exit") {
        quit(std::atoi(rest.c_str()));
    }
}

} // namespace

#ifdef _WIN32
int main()
{
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i)
        args.push_back(utf8(argv[i]));
    wchar_t self[MAX_PATH];
    std::wstring path(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
    path.resize(path.size() - 4); // ".exe"
    const bool alone = _wcsicmp(path.substr(path.find_last_of(L"\\/") + 1).c_str(), L"mv_child") == 0;
    const std::wstring scriptPath = path + L".script";
#else
int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The file itself, whatever name it was started under (a copy is a file of its own).
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
    const std::string path(self, length > 0 ? size_t(length) : 0);
    const bool alone = path.substr(path.find_last_of('/') + 1) == "mv_child";
    const std::string scriptPath = path + ".script";
#endif

    if (alone) {
        if (!args.empty() && args[0] == "echo-args") {
            std::string json = "[";
            for (size_t i = 1; i < args.size(); ++i)
                json += (i > 1 ? "," : "") + jsonString(args[i]);
            write(Output, json + "]");
            return 0;
        }
        for (const std::string& line : args)
            step(line);
        return 0;
    }

    std::ifstream script(scriptPath.c_str(), std::ios::binary);
    const std::string last = args.empty() ? std::string() : args.back();
    bool active = true;
    for (std::string line; std::getline(script, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("when ", 0) == 0) {
            active = line.substr(5) == last;
        } else if (line == "end") {
            active = true;
        } else if (active && line.rfind("args ", 0) == 0) {
            std::string expected;
            for (size_t i = 0; i + 1 < args.size(); ++i)
                expected += (i ? "|" : "") + args[i];
            if (expected != line.substr(5))
                quit(9);
        } else if (active) {
            step(line);
        }
    }
    return 0;
}
