#pragma once

// Hands the window's native messages to the plain Win32 side: the title bar follows the user's
// light or dark app mode while the program runs.

#include "win32_window.h"

#include <QAbstractNativeEventFilter>

#include <cstdint>

namespace mervantole::host::win32 {

class NativeThemeFilter : public QAbstractNativeEventFilter {
public:
    explicit NativeThemeFilter(std::uintptr_t handle) : m_window(handle) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    Win32Window m_window;
};

} // namespace mervantole::host::win32
