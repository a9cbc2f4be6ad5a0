/*
 * Puts both directions of DPAPI behind plain byte strings: one helper makes the call, copies the
 * result out and releases the system's buffer. On failure the caller's output string stays as it
 * was.
 */
#include "platform/secret_store_win.h"

#include <windows.h>
#include <wincrypt.h>

namespace mervantole::win32 {

namespace {
bool run(bool protect, const std::string& in, std::string& out)
{
    DATA_BLOB input;
    input.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(in.data()));
    input.cbData = static_cast<DWORD>(in.size());
    DATA_BLOB output = {0, nullptr};
    // With prompts forbidden, a call that would need one fails.
    const BOOL ok = protect
        ? CryptProtectData(&input, L"MERVANTOLE", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)
        : CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!ok)
        return false;
    out.assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
    // After unprotecting, this buffer holds the plain text, so it is wiped before being freed.
    SecureZeroMemory(output.pbData, output.cbData);
    LocalFree(output.pbData);
    return true;
}
} // namespace

bool dpapiProtect(const std::string& plain, std::string& blob) { return run(true, plain, blob); }
bool dpapiUnprotect(const std::string& blob, std::string& plain) { return run(false, blob, plain); }

} // namespace mervantole::win32
