// A small Windows child program for the process tests, standing where the Linux tests run sh and
// python3 (a Linux child's output does not come back to a Windows process under Wine).
//
// Called as mv_child.exe, each argument is one step:
//   "out HEX" / "err HEX"  write bytes to standard output / error
//   "env NAME"             write the variable's value, or None
//   "stdin"                read standard input to its end, then write "eof"
//   "big N M"              write N bytes 'x' to standard output and M bytes 'y' to standard error
//   "pid FILE"             write this process id to FILE
//   "touch FILE"           create FILE
//   "sleep MS"             wait
//   "crash"                end the way a crashed program does (an NTSTATUS exit code)
//   "exit N"               end with N
// "mv_child.exe echo-args A B ..." writes its arguments after echo-args as a JSON array of UTF-8 texts.
//
// Copied under another name (sqlcmd.exe, reg.exe), it reads its steps from NAME.script beside it,
// one per line; lines between "when VALUE" and "end" only count when the last argument is VALUE,
// and "args TEXT|TEXT|..." ends with code 9 unless the arguments before the last are exactly those.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0);
    std::wstring out(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), int(text.size()), out.data(), size);
    return out;
}

void write(DWORD which, const std::string& bytes)
{
    DWORD wrote = 0;
    size_t done = 0;
    while (done < bytes.size() && WriteFile(GetStdHandle(which), bytes.data() + done, DWORD(bytes.size() - done), &wrote, nullptr)
           && wrote > 0)
        done += wrote;
}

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
        write(STD_OUTPUT_HANDLE, unhex(rest));
    } else if (command == "err") {
        write(STD_ERROR_HANDLE, unhex(rest));
    } else if (command == "env") {
        const DWORD size = GetEnvironmentVariableW(wide(rest).c_str(), nullptr, 0);
        if (size == 0) {
            write(STD_OUTPUT_HANDLE, "None");
        } else {
            std::wstring value(size, L'\0');
            value.resize(GetEnvironmentVariableW(wide(rest).c_str(), value.data(), size));
            write(STD_OUTPUT_HANDLE, utf8(value));
        }
    } else if (command == "stdin") {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        }
        write(STD_OUTPUT_HANDLE, "eof");
    } else if (command == "big") {
        const size_t split = rest.find(' ');
        write(STD_OUTPUT_HANDLE, std::string(std::strtoul(rest.substr(0, split).c_str(), nullptr, 10), 'x'));
        write(STD_ERROR_HANDLE, std::string(std::strtoul(rest.substr(split + 1).c_str(), nullptr, 10), 'y'));
    } else if (command == "pid" || command == "touch") {
        std::ofstream file(wide(rest).c_str(), std::ios::binary);
        if (command == "pid")
            file << GetCurrentProcessId();
    } else if (command == "sleep") {
        Sleep(DWORD(std::strtoul(rest.c_str(), nullptr, 10)));
    } else if (command == "crash") {
        ExitProcess(0xC0000005u);
    } else if (command == "exit") {
        ExitProcess(UINT(std::atoi(rest.c_str())));
    }
}

} // namespace

int main()
{
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i)
        args.push_back(utf8(argv[i]));

    wchar_t self[MAX_PATH];
    const std::wstring path(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    name.resize(name.size() - 4); // ".exe"

    if (_wcsicmp(name.c_str(), L"mv_child") == 0) {
        if (!args.empty() && args[0] == "echo-args") {
            std::string json = "[";
            for (size_t i = 1; i < args.size(); ++i)
                json += (i > 1 ? "," : "") + jsonString(args[i]);
            write(STD_OUTPUT_HANDLE, json + "]");
            return 0;
        }
        for (const std::string& line : args)
            step(line);
        return 0;
    }

    std::ifstream script((path.substr(0, path.size() - 4) + L".script").c_str(), std::ios::binary);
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
                ExitProcess(9);
        } else if (active) {
            step(line);
        }
    }
    return 0;
}
