#pragma once

// The channel "mervantole/presence" between the host executable and the app library. Both sides
// share only Qt and this header: a method call is a name with an optional boolean argument; a
// reply is a success (with an optional boolean value), an error, or "not implemented".

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QString>

#include <functional>
#include <optional>

namespace mervantole::presence {

inline QString channelName() { return QStringLiteral("mervantole/presence"); }

struct MethodCall {
    QString method;
    std::optional<bool> argument;
};

enum class ReplyKind : quint8 { Success = 0, Error = 1, NotImplemented = 2 };

struct Reply {
    ReplyKind kind = ReplyKind::NotImplemented;
    std::optional<bool> value;
    QString errorCode;
    QString errorMessage;
};

// The host implements this and hands it to the app; the reply may come later, on the same loop.
class Messenger {
public:
    virtual ~Messenger() = default;
    virtual void send(const QString& channel, const QByteArray& message, std::function<void(const QByteArray&)> onReply) = 0;
};

inline QByteArray encodeMethodCall(const MethodCall& call)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << quint8(1) << call.method << bool(call.argument.has_value()) << call.argument.value_or(false);
    return bytes;
}

inline std::optional<MethodCall> decodeMethodCall(const QByteArray& bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint8 version = 0;
    MethodCall call;
    bool hasArgument = false;
    bool argument = false;
    in >> version >> call.method >> hasArgument >> argument;
    if (in.status() != QDataStream::Ok || version != 1)
        return std::nullopt;
    if (hasArgument)
        call.argument = argument;
    return call;
}

// "Not implemented" is the empty message, as an unanswered channel gives.
inline QByteArray encodeReply(const Reply& reply)
{
    if (reply.kind == ReplyKind::NotImplemented)
        return QByteArray();
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << quint8(reply.kind) << bool(reply.value.has_value()) << reply.value.value_or(false) << reply.errorCode
        << reply.errorMessage;
    return bytes;
}

inline Reply decodeReply(const QByteArray& bytes)
{
    Reply reply;
    if (bytes.isEmpty())
        return reply;
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_6_0);
    quint8 kind = 0;
    bool hasValue = false;
    bool value = false;
    in >> kind >> hasValue >> value >> reply.errorCode >> reply.errorMessage;
    if (in.status() != QDataStream::Ok || kind > quint8(ReplyKind::NotImplemented)) {
        reply.kind = ReplyKind::Error;
        reply.errorCode = QStringLiteral("malformed");
        return reply;
    }
    reply.kind = ReplyKind(kind);
    if (hasValue)
        reply.value = value;
    return reply;
}

inline Reply success(std::optional<bool> value = std::nullopt) { return Reply{ReplyKind::Success, value, {}, {}}; }
inline Reply notImplemented() { return Reply{}; }

} // namespace mervantole::presence

// Entry point exported by the app library (data/app.so, data\app.dll). The host passes the
// command-line arguments after the program path and its messenger; the app returns its root
// view, which the host places as the window's content and owns from then on. Null on failure.
class QWidget;
using MervantoleAppMain = QWidget* (*)(int argc, const char* const* argv, mervantole::presence::Messenger* messenger);
inline constexpr const char* kMervantoleAppMainSymbol = "mervantole_app_main";

// Also exported by the app library, and optional (an app without it has nothing to end): the host
// calls it once the window and the view are gone, before it returns from main. What the app still
// had under way ends there (children killed, exchanges aborted, a change being stored finished)
// and none of its threads is left running, for up to `limitMs`; true when everything ended.
using MervantoleAppFinish = bool (*)(int limitMs);
inline constexpr const char* kMervantoleAppFinishSymbol = "mervantole_app_finish";
