#include "ui/tray_host.h"

#include "platform/autostart.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>

namespace mervantole {

namespace {

// What one channel call is waiting for: the host's answer and, once suspended, the caller.
struct PendingReply {
    std::optional<QByteArray> bytes;
    std::coroutine_handle<> waiter;
};

class ReplyAwaiter {
public:
    explicit ReplyAwaiter(std::shared_ptr<PendingReply> pending)
        : m_pending(std::move(pending))
    {
    }
    // A host may answer inside send() itself; then there is nothing to wait for.
    bool await_ready() const noexcept { return m_pending->bytes.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { m_pending->waiter = handle; }
    QByteArray await_resume() const { return *m_pending->bytes; }

private:
    std::shared_ptr<PendingReply> m_pending;
};

QString describe(const presence::Reply& reply)
{
    QString text = reply.errorMessage.isEmpty() ? reply.errorCode : reply.errorMessage;
    if (!reply.errorMessage.isEmpty() && !reply.errorCode.isEmpty())
        text = reply.errorCode + QStringLiteral(" : ") + reply.errorMessage;
    return text;
}

} // namespace

TrayHost::TrayHost(presence::Messenger* messenger)
    : m_messenger(messenger)
{
}

QCoro::Task<void> TrayHost::installTray()
{
    co_await _call(QStringLiteral("installTray"), std::nullopt);
}

QCoro::Task<void> TrayHost::setPreventClose()
{
    co_await _call(QStringLiteral("preventClose"), true);
}

QCoro::Task<void> TrayHost::showBridgeWindow()
{
    co_await _call(QStringLiteral("show"), std::nullopt);
}

QCoro::Task<void> TrayHost::hideBridgeWindow()
{
    co_await _call(QStringLiteral("hide"), std::nullopt);
}

QCoro::Task<std::optional<bool>> TrayHost::_call(QString method, std::optional<bool> argument)
{
    if (m_messenger == nullptr)
        throw PresenceError(QStringLiteral("Canal %1 absent (%2).").arg(presence::channelName(), method));

    auto pending = std::make_shared<PendingReply>();
    m_messenger->send(presence::channelName(), presence::encodeMethodCall({method, argument}),
                      [pending](const QByteArray& bytes) {
                          // Only the first answer to a call counts.
                          if (pending->bytes)
                              return;
                          pending->bytes = bytes;
                          const std::coroutine_handle<> waiter = std::exchange(pending->waiter, {});
                          if (!waiter)
                              return;
                          // Resume from our own event loop rather than from inside the host's
                          // dispatch, which may not expect the next call to be sent from there.
                          QMetaObject::invokeMethod(
                              QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
                      });
    const QByteArray bytes = co_await ReplyAwaiter(pending);

    const presence::Reply reply = presence::decodeReply(bytes);
    switch (reply.kind) {
    case presence::ReplyKind::Success:
        co_return reply.value;
    case presence::ReplyKind::Error:
        throw PresenceError(QStringLiteral("Appel %1 refusé : %2").arg(method, describe(reply)));
    case presence::ReplyKind::NotImplemented:
        break;
    }
    throw PresenceError(QStringLiteral("Appel %1 non pris en charge par la fenêtre.").arg(method));
}

QCoro::Task<void> TrayHost::registerLaunchAtStartup(bool enabled)
{
    co_await Autostart::apply(enabled);
}

} // namespace mervantole
