#include "bridge/tray_host.h"

#include "bridge/atomic_file.h"
#include "bridge/process_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>

namespace mervantole {

namespace {

const QString kRunKey = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kValueName = QStringLiteral("MERVANTOLE");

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

// The desktop-entry Exec key: quoted arguments escape ", `, $ and \ with a backslash, a literal
// percent sign is doubled (field codes), and the whole value is then escaped again as a string
// value, where a backslash is written twice.
QString quotedExecArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    QString value;
    for (const QChar c : quoted) {
        if (c == u'\\')
            value += QStringLiteral("\\\\");
        else if (c == u'\n')
            value += QStringLiteral("\\n");
        else if (c == u'\r')
            value += QStringLiteral("\\r");
        else if (c == u'\t')
            value += QStringLiteral("\\t");
        else
            value += c;
    }
    return value;
}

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

QStringList TrayHost::_regArguments(bool enabled, const QString& executable)
{
    if (enabled)
        return {QStringLiteral("add"), kRunKey, QStringLiteral("/v"), kValueName, QStringLiteral("/t"),
                QStringLiteral("REG_SZ"), QStringLiteral("/d"),
                QStringLiteral("\"") + executable + QStringLiteral("\" --background"), QStringLiteral("/f")};
    return {QStringLiteral("delete"), kRunKey, QStringLiteral("/v"), kValueName, QStringLiteral("/f")};
}

QString TrayHost::_autostartFile()
{
    // XDG base directories: a relative XDG_CONFIG_HOME is invalid and must be ignored.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart/mervantole.desktop");
}

QByteArray TrayHost::_autostartEntry(const QString& executable)
{
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=MERVANTOLE Bridge\n"
                                         "Exec=%1 --background\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(quotedExecArgument(executable));
    return entry.toUtf8();
}

QCoro::Task<void> TrayHost::registerLaunchAtStartup(bool enabled)
{
    const QString executable = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
#ifdef Q_OS_WIN
    // The exit code and output of reg are ignored on purpose: deleting a value that does not exist
    // fails inside reg and is harmless. Only a reg that cannot start fails the caller.
    co_await runProcess(QStringLiteral("reg"), _regArguments(enabled, executable), std::nullopt,
                        std::chrono::minutes(2));
#else
    const QString file = _autostartFile();
    if (enabled) {
        QDir().mkpath(QFileInfo(file).absolutePath());
        writeFileAtomically(file, _autostartEntry(executable));
    } else {
        // Like deleting a missing registry value: nothing to remove is not a failure.
        QFile::remove(file);
    }
    co_return;
#endif
}

} // namespace mervantole
