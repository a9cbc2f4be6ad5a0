#pragma once

#include "core/bridge_error.h"
#include "presence_channel.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace mervantole {

// A channel call that the host refused, failed or does not know.
class PresenceError : public BridgeError {
public:
    using BridgeError::BridgeError;
};

// The app's side of the window presence: every call goes to the host over the presence channel
// and returns once the host has answered. The host owns the window and the tray icon; the app
// only decides.
class TrayHost {
public:
    // Without a messenger (no host around) every channel call fails like an unanswered channel.
    explicit TrayHost(presence::Messenger* messenger);

    QCoro::Task<void> installTray();
    QCoro::Task<void> setPreventClose();
    QCoro::Task<void> showBridgeWindow();
    QCoro::Task<void> hideBridgeWindow();

    // Adds or removes the per-user start-up entry that launches the program hidden (see
    // Autostart). Throws when the entry cannot be written.
    static QCoro::Task<void> registerLaunchAtStartup(bool enabled);

private:
    QCoro::Task<std::optional<bool>> _call(QString method, std::optional<bool> argument);

    presence::Messenger* m_messenger;
};

} // namespace mervantole
