#pragma once

#include "config/bridge_config.h"
#include "core/json_util.h"
#include "core/models.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <QNetworkAccessManager>

namespace mervantole {

// The bridge's only client of the remote server: the stock push, the two module pushes and the
// cash sync request. Each call validates its credentials, sends one request and turns the answer
// into a French result text; every failure is a BridgeError carrying the message for the user.
// Nothing is kept between calls.
class VpsSync {
public:
    // Whole-exchange time limits, from sending the request to the last byte of the answer.
    struct Limits {
        std::chrono::milliseconds stock = std::chrono::seconds(60);
        std::chrono::milliseconds modules = std::chrono::seconds(180);
        std::chrono::milliseconds request = std::chrono::seconds(15);
    };

    // Uses the given manager, or owns one when none is given.
    explicit VpsSync(QNetworkAccessManager* manager = nullptr);
    ~VpsSync();
    VpsSync(const VpsSync&) = delete;
    VpsSync& operator=(const VpsSync&) = delete;

    QCoro::Task<QString> push(BridgeConfig config, std::shared_ptr<const Snapshot> snapshot);
    QCoro::Task<QString> pushCash(BridgeConfig config, Json payload);
    QCoro::Task<QString> pushTransit(BridgeConfig config, Json payload);
    // The id of the cash reading the server asks for, 0 when it asks for none.
    QCoro::Task<std::int64_t> cashSyncRequest(BridgeConfig config);

    void setLimits(Limits limits) { m_limits = limits; }
    const Limits& limits() const { return m_limits; }
    // Build settings, replaceable so that tests can point the module substitution at a stand-in.
    void setDefaultServerUrl(const QString& url) { m_defaultServerUrl = url; }
    const QString& defaultServerUrl() const { return m_defaultServerUrl; }
    void setServerIpv4(const QString& address) { m_serverIpv4 = address; }
    const QString& serverIpv4() const { return m_serverIpv4; }

    QNetworkAccessManager* manager() const { return m_manager; }

    // For the program's end: every exchange under way is aborted (its call fails at once) and no
    // new one is sent.
    void close();

    // Turns answer bytes into text by the charset the content type declares (JSON without one as
    // UTF-8, no content type as ISO-8859-1), then into JSON; nullopt when either step fails.
    static std::optional<Json> decodeBody(const QByteArray& body, const QByteArray& contentType,
                                          QString* why = nullptr);

private:
    enum class Module { Stock, Cash, Transit };
    QCoro::Task<QString> _push(Module module, BridgeConfig config, QByteArray body);

    std::unique_ptr<QNetworkAccessManager> m_owned;
    QPointer<QNetworkAccessManager> m_manager;
    bool m_closed = false;
    Limits m_limits;
    QString m_defaultServerUrl = QStringLiteral(MERVANTOLE_DEFAULT_SERVER_URL);
    QString m_serverIpv4 = QStringLiteral(MERVANTOLE_SERVER_IPV4);
};

} // namespace mervantole
