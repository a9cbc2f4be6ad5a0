#pragma once

// The host end of the channel "mervantole/presence": decodes the app's calls, acts on the window
// and answers.

#include "presence_channel.h"

#include <QObject>
#include <QPointer>

namespace mervantole::host {

class BridgeWindow;

class PresenceHost : public QObject, public presence::Messenger {
    Q_OBJECT
public:
    explicit PresenceHost(BridgeWindow* window);

    void send(const QString& channel, const QByteArray& message, std::function<void(const QByteArray&)> onReply) override;

    // Once closed (the window is going away) calls are dropped without an answer: the callbacks
    // belong to app objects that are being torn down with the view.
    void close();

private:
    presence::Reply _handle(const QByteArray& message);

    QPointer<BridgeWindow> m_window;
    bool m_closed = false;
};

} // namespace mervantole::host
