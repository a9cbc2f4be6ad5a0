#pragma once

// The phone's JSON API on the shop's network: login with a bearer token, then read-only views of
// the held snapshot (articles, dashboard, alerts, reports, movements) and two things recorded in
// memory only, stock counts and deliveries. Sage is never written to.

#include "catalogue/catalogue.h"
#include "core/json_util.h"
#include "core/models.h"
#include "lan/http_server.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace mervantole {

class BridgeConfig;

class LocalApi : public QObject {
    Q_OBJECT

public:
    explicit LocalApi(QObject* parent = nullptr);
    ~LocalApi() override;

    // Both are read afresh by every request; the configuration stays owned by the caller.
    void setConfig(const BridgeConfig* config);
    void setSnapshot(std::shared_ptr<const Snapshot> snapshot);

    // Rebinds when already listening; throws BridgeError with the socket's text when the port
    // cannot be bound. Tokens, counts and deliveries are kept across stop and start.
    QCoro::Task<void> start(int port);
    // Closes the listener and drops every open connection at once.
    QCoro::Task<void> stop();
    bool isListening() const;
    quint16 serverPort() const;

    // Connection limits (tests shorten the idle time-out); applied at the next start.
    void setLimits(const HttpServer::Limits& limits);
    const HttpServer::Limits& limits() const;

    // Answers one request; never throws.
    HttpReply _handle(const HttpRequest& request);
    // The name of the first depot of the snapshot with that number, else "Dépôt <n>".
    QString depotName(std::int64_t depotNo) const;

    HttpReply _login(const HttpRequest& request);
    bool _authorized(const HttpRequest& request) const;
    Json _meta() const;
    static Json _publicItem(const ArticleView& view);
    // The body as a JSON object: empty body or a non-object gives {}; malformed UTF-8 or JSON throws.
    static Json _body(const HttpRequest& request);

    HttpReply _sendLivraisons(const HttpRequest& request, const std::vector<Movement>& mouvements);
    HttpReply _addLivraison(const HttpRequest& request, const std::vector<ArticleView>& items);
    HttpReply _count(const HttpRequest& request, const std::vector<ArticleView>& items);

    static HttpReply _send(int status, const Json& object);
    static HttpReply _ok(const Json& object) { return _send(200, object); }
    static HttpReply _fail(int status, const QString& message);

    // What lives as long as the object, readable for the controller's tests.
    const QHash<QString, QDateTime>& tokens() const { return m_tokens; }
    const std::deque<Json>& comptages() const { return m_comptages; }
    const std::vector<Livraison>& livraisons() const { return m_livraisons; }

private:
    HttpReply _route(const HttpRequest& request);

    const BridgeConfig* m_config = nullptr;
    std::shared_ptr<const Snapshot> m_snapshot;
    HttpServer m_server;
    QHash<QString, QDateTime> m_tokens;
    std::deque<Json> m_comptages; // newest first
    std::vector<Livraison> m_livraisons;
    std::int64_t m_nextLivraisonId = 1;
};

} // namespace mervantole
