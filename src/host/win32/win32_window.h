#pragma once

// The native side of the host's window on Windows, in plain Win32: the window handle travels as
// an integer so that this file never needs a Qt type.

#include <cstdint>

namespace mervantole::host::win32 {

class Win32Window {
public:
    explicit Win32Window(std::uintptr_t handle) : m_handle(handle) {}

    // Dark title bar when the user's app mode is dark ("AppsUseLightTheme" is 0); left as the
    // system draws it when the value cannot be read.
    void applyTitleBarTheme() const;

    // A tool window has no taskbar button: hidden in the tray, the program leaves none behind.
    void setTaskbarButton(bool present) const;

    // True for the desktop window manager's colourisation change sent to this window; the
    // message is a MSG as Qt's native event filter hands it over.
    bool isColorizationChange(const void* message) const;

private:
    std::uintptr_t m_handle;
};

// True for the installer's request to quit before an upgrade: the registered message
// "MervantoleBridgeQuit", posted to every top-level window. The message is a MSG as Qt hands it
// over; no window handle is needed (asking Qt for one while it creates the window would create
// it again, from inside its own creation).
bool isQuitRequest(const void* message);

} // namespace mervantole::host::win32
