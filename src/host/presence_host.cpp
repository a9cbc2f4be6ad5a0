#include "presence_host.h"

#include "bridge_window.h"

#include <QMetaObject>

namespace mervantole::host {

using presence::Reply;
using presence::ReplyKind;

PresenceHost::PresenceHost(BridgeWindow* window) : m_window(window) {}

void PresenceHost::send(const QString& channel, const QByteArray& message, std::function<void(const QByteArray&)> onReply)
{
    if (m_closed)
        return;
    // Any other channel has no handler here, which reads on the app's side as "not implemented".
    const Reply reply = channel == presence::channelName() ? _handle(message) : presence::notImplemented();
    if (!onReply)
        return;
    // The answer arrives from the loop, never from inside send: the app may still be setting up
    // the wait for it when send returns.
    QMetaObject::invokeMethod(
        this, [this, onReply = std::move(onReply), bytes = presence::encodeReply(reply)] {
            if (!m_closed)
                onReply(bytes);
        },
        Qt::QueuedConnection);
}

void PresenceHost::close()
{
    m_closed = true;
    m_window = nullptr;
}

Reply PresenceHost::_handle(const QByteArray& message)
{
    const auto call = presence::decodeMethodCall(message);
    if (!call)
        return Reply{ReplyKind::Error, std::nullopt, QStringLiteral("malformed"), QStringLiteral("undecodable method call")};
    if (!m_window)
        return presence::notImplemented();
    const QString& method = call->method;
    if (method == QLatin1String("installTray")) {
        // Success even when no tray could be had: the app has nothing better to do about it.
        m_window->installTray();
        return presence::success();
    }
    if (method == QLatin1String("show")) {
        m_window->showFromTray();
        return presence::success();
    }
    if (method == QLatin1String("hide")) {
        m_window->hideToTray();
        return presence::success();
    }
    if (method == QLatin1String("preventClose")) {
        // The app always sends a flag; without one there is nothing to set, and saying so beats
        // guessing which way the close button should go.
        if (!call->argument)
            return Reply{ReplyKind::Error, std::nullopt, QStringLiteral("invalid_argument"),
                         QStringLiteral("preventClose takes a boolean")};
        m_window->setPreventClose(*call->argument);
        return presence::success();
    }
    return presence::notImplemented();
}

} // namespace mervantole::host

#include "moc_presence_host.cpp"
