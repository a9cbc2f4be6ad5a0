#include "native_theme_filter.h"

#include <QByteArray>

namespace mervantole::host::win32 {

bool NativeThemeFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result)
{
    Q_UNUSED(result);
    if (eventType == "windows_generic_MSG" && m_window.isColorizationChange(message))
        m_window.applyTitleBarTheme();
    // Qt still needs the message for its own palette and frame handling.
    return false;
}

} // namespace mervantole::host::win32
