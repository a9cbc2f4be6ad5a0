// A Windows program that stands for a Linux one under Wine. Wine does not carry a Linux child's
// output back through a Windows pipe, so the tests put this relay on the Windows PATH under the
// name of the tool (sqlcmd.exe, python3.exe): it sends its own name, its arguments as Windows split
// them, a few environment variables and its standard input to tests/windows/linux_relay.py on
// 127.0.0.1, then writes back the Linux program's bytes and ends with its exit code.
//
// The arguments are split from the command line by CommandLineToArgvW, the rule QProcess quotes for,
// and recorded (one JSON line per call) in %MERVANTOLE_RELAY_LOG% when set, so that a test can
// compare what arrived with what the bridge meant to pass.
//
// Protocol: one JSON line {"program", "argv", "env", "stdin" (base64)}; the answer is one JSON line
// {"exit", "stdout", "stderr"} with lengths, then the two streams' bytes.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text, int length = -1)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    if (length < 0 && !out.empty())
        out.pop_back(); // the terminating zero
    return out;
}

std::string base64(const std::string& bytes)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

std::string readAll(HANDLE handle)
{
    std::string out;
    char buffer[65536];
    DWORD got = 0;
    while (handle && handle != INVALID_HANDLE_VALUE && ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0)
        out.append(buffer, got);
    return out;
}

void writeAll(HANDLE handle, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        if (!WriteFile(handle, bytes.data() + done, DWORD(bytes.size() - done), &wrote, nullptr) || wrote == 0)
            return;
        done += wrote;
    }
}

bool recvExactly(SOCKET s, std::string& out, size_t size)
{
    out.resize(size);
    size_t done = 0;
    while (done < size) {
        const int got = recv(s, out.data() + done, int(size - done), 0);
        if (got <= 0)
            return false;
        done += size_t(got);
    }
    return true;
}

int fail(const char* what)
{
    std::fprintf(stderr, "relay: %s\n", what);
    return 70;
}

} // namespace

int main()
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return fail("cannot split the command line");
    nlohmann::json argv = nlohmann::json::array();
    for (int i = 1; i < count; ++i)
        argv.push_back(utf8(wide[i]));
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring name = self;
    name = name.substr(name.find_last_of(L"\\/") + 1);
    if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0)
        name.resize(name.size() - 4);
    LocalFree(wide);

    // Variables the Linux side may need; the others stay on the Windows side.
    nlohmann::json env = nlohmann::json::object();
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            const std::string entry = utf8(p);
            const size_t equals = entry.find('=', 1);
            if (equals == std::string::npos)
                continue;
            const std::string key = entry.substr(0, equals);
            std::string upper = key;
            for (char& c : upper)
                c = char(toupper((unsigned char)c));
            if (upper.rfind("SQLCMD", 0) == 0 || upper.rfind("MERVANTOLE_", 0) == 0 || upper.rfind("MV_", 0) == 0)
                env[upper] = entry.substr(equals + 1);
        }
        FreeEnvironmentStringsW(block);
    }

    if (const char* log = std::getenv("MERVANTOLE_RELAY_LOG")) {
        if (FILE* file = std::fopen(log, "ab")) {
            const std::string line = nlohmann::json{{"program", utf8(name.c_str())}, {"argv", argv}}.dump() + "\n";
            std::fwrite(line.data(), 1, line.size(), file);
            std::fclose(file);
        }
    }

    const char* port = std::getenv("MERVANTOLE_RELAY_PORT");
    if (!port)
        return fail("MERVANTOLE_RELAY_PORT is not set");
    // sqlcmd reads a script on its input only without -Q and -i; the other programs get none, so a
    // caller that leaves its input open is not waited for.
    bool script = name == L"sqlcmd";
    for (const auto& argument : argv)
        script = script && argument != "-Q" && argument != "-i";
    const std::string input = script ? readAll(GetStdHandle(STD_INPUT_HANDLE)) : std::string();

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return fail("no Winsock");
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(u_short(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("the Linux side does not answer");
    const std::string request =
        nlohmann::json{{"program", utf8(name.c_str())}, {"argv", argv}, {"env", env}, {"stdin", base64(input)}}.dump()
        + "\n";
    for (size_t done = 0; done < request.size();) {
        const int sent = send(s, request.data() + done, int(request.size() - done), 0);
        if (sent <= 0)
            return fail("sending failed");
        done += size_t(sent);
    }
    std::string header;
    char c = 0;
    while (recv(s, &c, 1, 0) == 1 && c != '\n')
        header += c;
    nlohmann::json answer = nlohmann::json::parse(header, nullptr, false);
    if (!answer.is_object())
        return fail("bad answer");
    std::string out, err;
    if (!recvExactly(s, out, answer["stdout"].get<size_t>()) || !recvExactly(s, err, answer["stderr"].get<size_t>()))
        return fail("answer cut short");
    closesocket(s);
    WSACleanup();
    writeAll(GetStdHandle(STD_OUTPUT_HANDLE), out);
    writeAll(GetStdHandle(STD_ERROR_HANDLE), err);
    // A Linux program killed by a signal reads as a crash on this side too (an NTSTATUS code).
    if (answer.value("crashed", false))
        ExitProcess(0xC0000005u);
    return answer["exit"].get<int>();
}
