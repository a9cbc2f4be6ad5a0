/*
 * Turns the integer handle and the untyped message pointers back into Win32 types, to style the
 * window and sort its messages. The setters keep no record of what they set, so a changed user
 * setting needs another call.
 */
#include "win32_window.h"

#include <windows.h>

#include <dwmapi.h>

namespace mervantole::host::win32 {

namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers lack the name.
constexpr DWORD kImmersiveDarkModeAttribute = 20;

HWND windowHandle(std::uintptr_t handle) { return reinterpret_cast<HWND>(handle); }

} // namespace

void Win32Window::applyTitleBarTheme() const
{
    DWORD light = 1;
    DWORD size = sizeof(light);
    const LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                          L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    if (status != ERROR_SUCCESS)
        return;
    // FALSE is sent too, so a call after the user goes back to light mode takes the dark bar off
    // again.
    const BOOL dark = light == 0 ? TRUE : FALSE;
    ::DwmSetWindowAttribute(windowHandle(m_handle), kImmersiveDarkModeAttribute, &dark, sizeof(dark));
}

void Win32Window::setTaskbarButton(bool present) const
{
    const HWND window = windowHandle(m_handle);
    LONG_PTR style = ::GetWindowLongPtrW(window, GWL_EXSTYLE);
    // Only the tool-window bit changes; the other extended styles go back as they were read.
    style = present ? (style & ~LONG_PTR(WS_EX_TOOLWINDOW)) : (style | LONG_PTR(WS_EX_TOOLWINDOW));
    ::SetWindowLongPtrW(window, GWL_EXSTYLE, style);
}

bool Win32Window::isColorizationChange(const void* message) const
{
    const auto* msg = static_cast<const MSG*>(message);
    return msg && msg->message == WM_DWMCOLORIZATIONCOLORCHANGED && msg->hwnd == windowHandle(m_handle);
}

bool isQuitRequest(const void* message)
{
    // Registered once per process; the installer registers the same name and gets the same number.
    static const UINT quitMessage = ::RegisterWindowMessageW(L"MervantoleBridgeQuit");
    const auto* msg = static_cast<const MSG*>(message);
    // A failed registration gives 0, which is also WM_NULL: without the check such a message would
    // pass for a quit request.
    return msg && quitMessage != 0 && msg->message == quitMessage;
}

} // namespace mervantole::host::win32
