#include "lan/local_api.h"

#include "config/bridge_config.h"
#include "core/bridge_error.h"
#include "core/clock.h"
#include "lan/api_error.h"
#include "lan/json_reply.h"
#include "lan/reply_coding.h"
#include "lan/stock_routes.h"
#include "platform/atomic_file.h"

#include <QCryptographicHash>
#include <QFile>

#include <utility>

namespace mervantole {

namespace {

const QByteArray kLivraisonDetail = QByteArrayLiteral("/api/v1/livraisons/");

// Compares secrets in time that does not depend on where they differ: both sides are hashed to
// the same length first, then every byte is looked at.
bool sameSecret(const QString& a, const QString& b)
{
    const QByteArray ha = QCryptographicHash::hash(a.toUtf8(), QCryptographicHash::Sha256);
    const QByteArray hb = QCryptographicHash::hash(b.toUtf8(), QCryptographicHash::Sha256);
    unsigned char diff = 0;
    for (qsizetype i = 0; i < ha.size(); ++i)
        diff |= static_cast<unsigned char>(ha[i] ^ hb[i]);
    return diff == 0;
}

HttpReply refusalReply(int status)
{
    HttpReply reply = errorReply(ApiError::fromRefusal(status));
    addAccessControl(reply);
    return reply;
}

} // namespace

LocalApi::LocalApi(QObject* parent)
    : QObject(parent)
    , m_server([this](const HttpRequest& request) { return _handle(request); }, refusalReply)
{
    using Access = Route::Access;
    auto own = [this](HttpReply (LocalApi::*handler)(RouteContext&)) {
        return [this, handler](RouteContext& context) { return (this->*handler)(context); };
    };
    // In order: the first entry that matches answers. Every path but the open ones needs a token
    // and a snapshot, even an unknown one.
    m_routes = {
        {{}, "/health", false, Access::Open, own(&LocalApi::_health)},
        {"POST", "/api/v1/auth/login", false, Access::Open, own(&LocalApi::_login)},
        {{}, "/api/v1/dashboard", false, Access::SignedIn, stock_routes::dashboard},
        {{}, "/api/v1/depots", false, Access::SignedIn, stock_routes::depots},
        {{}, "/api/v1/articles/info-libres", false, Access::SignedIn, stock_routes::infoLibres},
        {{}, "/api/v1/mouvements", false, Access::SignedIn, stock_routes::mouvements},
        {{}, "/api/v1/articles", false, Access::SignedIn, stock_routes::articles},
        {{}, "/api/v1/articles/", true, Access::SignedIn, stock_routes::article},
        {{}, "/api/v1/alerts", false, Access::SignedIn, stock_routes::alerts},
        {{}, "/api/v1/reports", false, Access::SignedIn, stock_routes::reports},
        {"GET", "/api/v1/comptages", false, Access::SignedIn, own(&LocalApi::_counts)},
        {"POST", "/api/v1/comptages", false, Access::SignedIn, own(&LocalApi::_addCount)},
        {"GET", "/api/v1/livraisons", false, Access::SignedIn, own(&LocalApi::_livraisons)},
        {"POST", "/api/v1/livraisons", false, Access::SignedIn, own(&LocalApi::_addLivraison)},
        {"DELETE", kLivraisonDetail, true, Access::SignedIn, own(&LocalApi::_removeLivraison)},
    };
}

LocalApi::~LocalApi() = default;

void LocalApi::setConfig(const BridgeConfig* config)
{
    m_config = config;
}

void LocalApi::setViews(std::shared_ptr<const CatalogueViews> views,
                        std::shared_ptr<const PrecompressedAnswers> compressed)
{
    if (views && (!compressed || compressed->views() != views.get()))
        compressed = m_compressed && m_compressed->views() == views.get() ? m_compressed
                                                                           : PrecompressedAnswers::build(views);
    m_views = std::move(views);
    m_compressed = m_views ? std::move(compressed) : nullptr;
}

void LocalApi::setSnapshot(std::shared_ptr<const Snapshot> snapshot)
{
    setViews(snapshot ? CatalogueViews::build(std::move(snapshot)) : nullptr);
}

void LocalApi::setJournal(std::function<void(const QString&)> journal)
{
    m_journal = std::move(journal);
}

void LocalApi::setRecordsFile(const QString& path)
{
    m_recordsPath = path;
    if (!QFile::exists(path))
        return;
    try {
        m_records = StockRecords::fromFileBytes(readWholeFile(path));
    } catch (const BridgeError& error) {
        const QString aside = path + QStringLiteral(".illisible");
        QFile::remove(aside);
        QFile::rename(path, aside);
        _journalOnce(error.message() + QStringLiteral(" Il est mis de côté : ") + aside);
    }
}

void LocalApi::_saveRecords()
{
    if (m_recordsPath.isEmpty())
        return;
    // The change stays in memory and goes with the next write: the answer is not refused for it.
    try {
        writeFileAtomically(m_recordsPath, m_records.toFileBytes());
    } catch (const BridgeError& error) {
        _journalOnce(QStringLiteral("Comptages et livraisons non enregistrés : ") + error.message());
    }
}

void LocalApi::_journalOnce(const QString& text)
{
    if (!m_journal || m_journaled.size() >= 100 || !m_journaled.insert(text).second)
        return;
    m_journal(text);
}

QCoro::Task<void> LocalApi::start(int port)
{
    m_server.listen(port);
    co_return;
}

QCoro::Task<void> LocalApi::stop()
{
    m_server.stop();
    co_return;
}

bool LocalApi::isListening() const
{
    return m_server.isListening();
}

quint16 LocalApi::serverPort() const
{
    return m_server.serverPort();
}

void LocalApi::setLimits(const HttpServer::Limits& limits)
{
    m_server.setLimits(limits);
}

const HttpServer::Limits& LocalApi::limits() const
{
    return m_server.limits();
}

QString LocalApi::depotName(std::int64_t depotNo) const
{
    return depotNameIn(m_views ? &m_views->snapshot() : nullptr, depotNo);
}

HttpReply LocalApi::_handle(const HttpRequest& request)
{
    HttpReply reply;
    if (request.method == "OPTIONS") {
        reply.status = 204;
    } else {
        try {
            reply = _route(request);
        } catch (const ApiError& error) {
            reply = errorReply(error);
        } catch (const std::exception& error) {
            _journalOnce(QStringLiteral("Réseau local : erreur interne (%1).").arg(QString::fromUtf8(error.what())));
            reply = errorReply(ApiError(ApiError::Kind::Internal, kApiFailure));
        } catch (...) {
            _journalOnce(QStringLiteral("Réseau local : erreur interne."));
            reply = errorReply(ApiError(ApiError::Kind::Internal, kApiFailure));
        }
    }
    addAccessControl(reply);
    codeReply(request, reply, m_compressed);
    return reply;
}

HttpReply LocalApi::_route(const HttpRequest& request)
{
    RouteContext context(request, m_views);
    bool signedIn = false;
    for (const Route& route : m_routes) {
        if (route.access == Route::Access::SignedIn && !signedIn) {
            if (!_authorized(request))
                throw ApiError(ApiError::Kind::Unauthorized, QStringLiteral("Connexion requise."));
            if (!context.snapshot())
                throw ApiError(ApiError::Kind::Conflict, QStringLiteral("Aucun stock lu sur ce pont."));
            signedIn = true;
        }
        if (route.matches(request))
            return route.handler(context);
    }
    throw ApiError(ApiError::Kind::NotFound, QStringLiteral("Adresse inconnue."));
}

bool LocalApi::_authorized(const HttpRequest& request) const
{
    const QString value = QString::fromUtf8(request.header("Authorization"));
    if (value.size() < 7 || value.left(7).compare(QLatin1String("bearer "), Qt::CaseInsensitive) != 0)
        return false;
    return m_tokens.isValid(value.mid(7).trimmed(), clock::now());
}

HttpReply LocalApi::_health(RouteContext& context)
{
    if (context.snapshot()) {
        HttpReply reply;
        reply.status = 200;
        reply.setHeader("Content-Type", kJsonContentType);
        reply.body = context.views().healthAnswer(context.stamp());
        return reply;
    }
    Json out = Json::object();
    out["status"] = "online";
    out["service"] = "MERVANTOLE";
    appendMembers(out, context.meta());
    return okReply(out);
}

HttpReply LocalApi::_login(RouteContext& context)
{
    const QString& address = context.request().peer;
    const QDateTime now = clock::now();
    if (const std::optional<qint64> wait = m_throttle.waitFor(address, now))
        throw ApiError(ApiError::Kind::TooManyAttempts,
                       QStringLiteral("Trop d'essais de connexion : réessayez dans %1 s.").arg(*wait), *wait);

    const Json body = jsonBody(context.request());
    const QString name = scalarText(member(body, "username")).trimmed().toLower();
    const QString secret = scalarText(member(body, "password"));

    const QString expectedName = m_config ? m_config->account.trimmed().toLower() : QString();
    const QString expectedSecret = m_config ? m_config->accountPassword : QString();
    if (expectedSecret.isEmpty())
        throw ApiError(ApiError::Kind::Forbidden, QStringLiteral("Le pont n'a pas de mot de passe de compte."));

    const bool nameOk = name == expectedName;
    const bool secretOk = sameSecret(secret, expectedSecret);
    if (!nameOk || !secretOk) {
        if (const std::optional<QString> line = m_throttle.failed(address, now); line && m_journal)
            m_journal(*line);
        throw ApiError(ApiError::Kind::Unauthorized, QStringLiteral("Identifiant ou mot de passe incorrect."));
    }
    m_throttle.succeeded(address);

    Json answer = Json::object();
    answer["token"] = toStd(m_tokens.issue(now));
    answer["username"] = toStd(name);
    answer["role"] = "magasinier";
    answer["company"] = context.snapshot() ? Json(toStd(context.snapshot()->company)) : Json(nullptr);
    return okReply(answer);
}

HttpReply LocalApi::_counts(RouteContext& context)
{
    return okReply(m_records.countsAnswer(context.meta()));
}

HttpReply LocalApi::_addCount(RouteContext& context)
{
    const Json body = jsonBody(context.request());
    Json record = m_records.addCount(body, context.views(), context.meta());
    _saveRecords();
    return okReply(record);
}

HttpReply LocalApi::_livraisons(RouteContext& context)
{
    if (m_records.reconcile(context.snapshot()->mouvements))
        _saveRecords();
    return okReply(m_records.deliveriesAnswer(context.query(), context.meta()));
}

HttpReply LocalApi::_addLivraison(RouteContext& context)
{
    const Json body = jsonBody(context.request());
    // Reconciled first: a delivery Sage has taken up can make room for the new one.
    m_records.reconcile(context.snapshot()->mouvements);
    m_records.addDelivery(body, context.views(), m_config ? m_config->account : QString());
    m_records.reconcile(context.snapshot()->mouvements);
    _saveRecords();
    return _livraisons(context);
}

HttpReply LocalApi::_removeLivraison(RouteContext& context)
{
    const QByteArray tail = context.request().path.mid(kLivraisonDetail.size());
    const std::optional<std::int64_t> id = wholeNumber(QString::fromUtf8(tail));
    if (id && m_records.removeDelivery(*id))
        _saveRecords();
    return _livraisons(context);
}

} // namespace mervantole

#include "moc_local_api.cpp"
