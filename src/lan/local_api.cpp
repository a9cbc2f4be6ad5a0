#include "lan/local_api.h"

#include "config/bridge_config.h"
#include "core/bridge_error.h"
#include "core/clock.h"
#include "core/format.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

namespace mervantole {

namespace {

const QByteArray kJsonType = QByteArrayLiteral("application/json; charset=utf-8");
constexpr qint64 kTokenLifetimeSeconds = 7 * 24 * 3600;
constexpr std::int64_t kStaleAfterSeconds = 180;

const QString kFailure = QStringLiteral("Le pont n'a pas pu répondre.");

// Serialises straight into the answer's bytes: for a large company the article list is several
// megabytes, written once instead of once into a std::string and again into a QByteArray.
class ByteArrayOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit ByteArrayOutput(QByteArray& out)
        : m_out(out)
    {
    }
    void write_character(char c) override { m_out.append(c); }
    void write_characters(const char* s, std::size_t length) override
    {
        m_out.append(s, static_cast<qsizetype>(length));
    }

private:
    QByteArray& m_out;
};

QByteArray dumpBytes(const Json& value)
{
    QByteArray out;
    out.reserve(4096);
    // Same writing as dumpCompact: UTF-8 as is, invalid text replaced rather than throwing.
    nlohmann::detail::serializer<Json> writer(std::make_shared<ByteArrayOutput>(out), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return out;
}

// A whole number as people and Python-like readers write it: optional sign, decimal digits,
// blanks around allowed; "3.0", "" or "x" are not whole numbers.
std::optional<std::int64_t> wholeNumber(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    const qsizetype start = (t[0] == u'+' || t[0] == u'-') ? 1 : 0;
    if (start == t.size())
        return std::nullopt;
    for (qsizetype i = start; i < t.size(); ++i)
        if (t[i] < u'0' || t[i] > u'9')
            return std::nullopt;
    bool ok = false;
    const qlonglong value = t.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding; a malformed escape either stays as written (lenient, as form readers do)
// or is a failure (strict).
QByteArray percentDecode(const QByteArray& raw, bool strict)
{
    QByteArray out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '%') {
            const int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
            const int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out.append(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
            if (strict)
                throw BridgeError(QStringLiteral("Échappement invalide dans l'adresse."));
        }
        out.append(c);
    }
    return out;
}

// Query parameters in form style: "&" between pairs, "+" is a space, percent escapes decoded,
// the first occurrence of a name wins.
class Query {
public:
    explicit Query(const QByteArray& raw)
    {
        for (const QByteArray& pair : raw.split('&')) {
            if (pair.isEmpty())
                continue;
            const qsizetype eq = pair.indexOf('=');
            const QByteArray name = eq < 0 ? pair : pair.left(eq);
            const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
            m_pairs.emplace_back(decode(name), decode(value));
        }
    }

    std::optional<QString> value(const QString& name) const
    {
        for (const auto& [key, value] : m_pairs)
            if (key == name)
                return value;
        return std::nullopt;
    }
    QString text(const QString& name) const { return value(name).value_or(QString()); }
    std::optional<std::int64_t> number(const QString& name) const
    {
        const auto v = value(name);
        return v ? wholeNumber(*v) : std::nullopt;
    }

private:
    static QString decode(QByteArray part)
    {
        part.replace('+', ' ');
        return QString::fromUtf8(percentDecode(part, false));
    }

    std::vector<std::pair<QString, QString>> m_pairs;
};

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

QString newToken()
{
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->generate(words.begin(), words.end());
    const QByteArray raw(reinterpret_cast<const char*>(words.data()), static_cast<qsizetype>(sizeof(words)));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding));
}

// Appends the members of an object to another, in order.
void appendMembers(Json& out, Json&& from)
{
    for (auto& [key, value] : from.items())
        out[key] = std::move(value);
}

void dropKey(Json& object, const char* key)
{
    object.erase(key);
}

} // namespace

LocalApi::LocalApi(QObject* parent)
    : QObject(parent)
    , m_server([this](const HttpRequest& request) { return _handle(request); },
               [](int status) {
                   HttpReply reply = status == 413 ? _fail(413, QStringLiteral("Requête trop volumineuse."))
                       : status == 431             ? _fail(431, QStringLiteral("En-têtes de requête trop volumineux."))
                       : status == 500             ? _fail(500, kFailure)
                                                   : _fail(status, QStringLiteral("Requête HTTP invalide."));
                   reply.setHeader("Access-Control-Allow-Origin", "*");
                   reply.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
                   reply.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
                   return reply;
               })
{
}

LocalApi::~LocalApi() = default;

void LocalApi::setConfig(const BridgeConfig* config)
{
    m_config = config;
}

void LocalApi::setSnapshot(std::shared_ptr<const Snapshot> snapshot)
{
    m_snapshot = std::move(snapshot);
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
    if (m_snapshot)
        for (const DepotInfo& depot : m_snapshot->depots)
            if (depot.depotNo == depotNo)
                return depot.intitule;
    return QStringLiteral("Dépôt %1").arg(depotNo);
}

HttpReply LocalApi::_send(int status, const Json& object)
{
    HttpReply reply;
    reply.status = status;
    reply.setHeader("Content-Type", kJsonType);
    reply.body = dumpBytes(object);
    return reply;
}

HttpReply LocalApi::_fail(int status, const QString& message)
{
    Json object = Json::object();
    object["detail"] = toStd(message);
    return _send(status, object);
}

Json LocalApi::_body(const HttpRequest& request)
{
    if (request.body.isEmpty())
        return Json::object();
    Json value = parseJson(request.body);
    if (!value.is_object())
        return Json::object();
    return value;
}

Json LocalApi::_meta() const
{
    Json meta = Json::object();
    if (!m_snapshot) {
        meta["company"] = "";
        meta["societe"] = Json::object();
        meta["server"] = "";
        meta["synced_at"] = "";
        meta["age_seconds"] = 0;
        meta["stale"] = true;
        return meta;
    }
    std::int64_t age = 999999;
    // A stamp without zone is local time, which is what QDateTime reads it as.
    const QDateTime moment = QDateTime::fromString(m_snapshot->syncedAt.trimmed(), Qt::ISODateWithMs);
    if (moment.isValid()) {
        const qint64 millis = moment.msecsTo(clock::now());
        age = std::clamp<std::int64_t>(millis / 1000, 0, 999999999);
    }
    meta["company"] = toStd(m_snapshot->company);
    meta["societe"] = m_snapshot->societe.toJson();
    meta["server"] = toStd(m_snapshot->server);
    meta["synced_at"] = toStd(m_snapshot->syncedAt);
    meta["age_seconds"] = age;
    meta["stale"] = age > kStaleAfterSeconds;
    return meta;
}

Json LocalApi::_publicItem(const ArticleView& view)
{
    // The phone never receives purchase prices or stock values.
    Json item = view.toJson();
    dropKey(item, "prix_achat");
    dropKey(item, "montant_stock");
    if (Json* depots = item.contains("depots") ? &item["depots"] : nullptr; depots && depots->is_array())
        for (Json& line : *depots)
            dropKey(line, "montant_stock");
    return item;
}

bool LocalApi::_authorized(const HttpRequest& request) const
{
    const QString value = QString::fromUtf8(request.header("Authorization"));
    if (value.size() < 7 || value.left(7).compare(QLatin1String("bearer "), Qt::CaseInsensitive) != 0)
        return false;
    const QString token = value.mid(7).trimmed();
    const auto it = m_tokens.constFind(token);
    // Expired tokens stay in the table; the next login sweeps them.
    return it != m_tokens.constEnd() && clock::now() <= it.value();
}

HttpReply LocalApi::_login(const HttpRequest& request)
{
    const Json body = _body(request);
    const Json* username = member(body, "username");
    const Json* password = member(body, "password");
    const QString name = (username ? textOf(*username) : QString()).trimmed().toLower();
    const QString secret = password ? textOf(*password) : QString();

    const QString expectedName = m_config ? m_config->account.trimmed().toLower() : QString();
    const QString expectedSecret = m_config ? m_config->accountPassword : QString();
    if (expectedSecret.isEmpty())
        return _fail(403, QStringLiteral("Le pont n'a pas de mot de passe de compte."));

    const bool nameOk = name == expectedName;
    const bool secretOk = sameSecret(secret, expectedSecret);
    if (!nameOk || !secretOk)
        return _fail(401, QStringLiteral("Identifiant ou mot de passe incorrect."));

    const QDateTime now = clock::now();
    for (auto it = m_tokens.begin(); it != m_tokens.end();)
        it = now > it.value() ? m_tokens.erase(it) : std::next(it);
    const QString token = newToken();
    m_tokens.insert(token, now.addSecs(kTokenLifetimeSeconds));

    Json answer = Json::object();
    answer["token"] = toStd(token);
    answer["username"] = toStd(name);
    answer["role"] = "magasinier";
    answer["company"] = m_snapshot ? Json(toStd(m_snapshot->company)) : Json(nullptr);
    return _ok(answer);
}

HttpReply LocalApi::_handle(const HttpRequest& request)
{
    HttpReply reply;
    if (request.method == "OPTIONS") {
        reply.status = 204;
    } else {
        try {
            reply = _route(request);
        } catch (...) {
            reply = _fail(500, kFailure);
        }
    }
    reply.setHeader("Access-Control-Allow-Origin", "*");
    reply.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
    reply.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
    return reply;
}

HttpReply LocalApi::_route(const HttpRequest& request)
{
    const QByteArray& path = request.path;
    const QByteArray& method = request.method;

    if (path == "/health") {
        Json out = Json::object();
        out["status"] = "online";
        out["service"] = "MERVANTOLE";
        appendMembers(out, _meta());
        return _ok(out);
    }
    if (path == "/api/v1/auth/login" && method == "POST")
        return _login(request);
    if (!_authorized(request))
        return _fail(401, QStringLiteral("Connexion requise."));
    const std::shared_ptr<const Snapshot> snapshot = m_snapshot;
    if (!snapshot)
        return _fail(409, QStringLiteral("Aucun stock lu sur ce pont."));

    const Query query(request.query);
    static const QByteArray kArticleDetail = QByteArrayLiteral("/api/v1/articles/");
    static const QByteArray kLivraisonDetail = QByteArrayLiteral("/api/v1/livraisons/");
    const bool includePacks = path.startsWith(kArticleDetail)
        || (path == "/api/v1/articles" && query.value(QStringLiteral("packs")) == QStringLiteral("1"));
    // Views are built once per request, and only by the routes that read them.
    std::optional<std::vector<ArticleView>> built;
    auto items = [&]() -> const std::vector<ArticleView>& {
        if (!built)
            built = buildItems(snapshot->articles, snapshot->stocks, includePacks, snapshot->nomenclature);
        return *built;
    };

    if (path == "/api/v1/dashboard") {
        Json out = _meta();
        Json dashboard = dashboardOf(items());
        dropKey(dashboard, "valeur");
        dropKey(dashboard, "valeur_source");
        appendMembers(out, std::move(dashboard));
        return _ok(out);
    }
    if (path == "/api/v1/depots") {
        Json out = _meta();
        Json list = Json::array();
        for (const DepotInfo& depot : snapshot->depots)
            list.push_back(depot.toJson());
        out["items"] = std::move(list);
        return _ok(out);
    }
    if (path == "/api/v1/articles/info-libres") {
        Json out = _meta();
        Json list = Json::array();
        for (const QString& label : snapshot->infoLibreLabels)
            list.push_back(toStd(label));
        out["items"] = std::move(list);
        return _ok(out);
    }
    if (path == "/api/v1/mouvements") {
        const std::vector<Movement> found =
            filterMovements(snapshot->mouvements, query.text(QStringLiteral("date_from")),
                            query.text(QStringLiteral("date_to")), query.number(QStringLiteral("depot")),
                            query.text(QStringLiteral("q")), query.text(QStringLiteral("sens")));
        Json out = _meta();
        out["total"] = found.size();
        Json list = Json::array();
        for (const Movement& movement : found)
            list.push_back(movement.toJson());
        out["items"] = std::move(list);
        return _ok(out);
    }
    if (path == "/api/v1/articles") {
        const std::optional<QString> alerte = query.value(QStringLiteral("alerte"));
        const std::optional<std::int64_t> depot = query.number(QStringLiteral("depot"));
        const QString q = query.text(QStringLiteral("q"));
        // The phone's first screen asks for everything: no need to copy every view to keep them all.
        std::vector<ArticleView> filtered;
        const bool unfiltered = (!alerte || alerte->isEmpty()) && !depot && q.isEmpty();
        if (!unfiltered)
            filtered = filterItems(items(), alerte, depot, q);
        const std::vector<ArticleView>& found = unfiltered ? items() : filtered;
        // The largest answer (every article of the company): the views are written straight into
        // the body after the head, with the same bytes a document of their public forms would give.
        Json head = _meta();
        head["total"] = found.size();
        std::string body = head.dump(-1, ' ', false, Json::error_handler_t::replace);
        body.pop_back();
        body.reserve(body.size() + found.size() * 800);
        body += ",\"items\":[";
        for (size_t i = 0; i < found.size(); ++i) {
            if (i > 0)
                body += ',';
            JsonWriter writer(body);
            found[i].writeJson(writer, false);
        }
        body += "]}";
        HttpReply reply;
        reply.status = 200;
        reply.setHeader("Content-Type", kJsonType);
        reply.body = QByteArray(body.data(), static_cast<qsizetype>(body.size()));
        return reply;
    }
    if (path.startsWith(kArticleDetail)) {
        // The reference arrives percent-encoded; a malformed escape is a failure of the request.
        const QString wanted =
            QString::fromUtf8(percentDecode(path.mid(kArticleDetail.size()), true)).toLower();
        const ArticleView* match = nullptr;
        for (const ArticleView& view : items()) {
            if (view.ref.toLower() == wanted) {
                match = &view;
                break;
            }
        }
        if (!match)
            return _fail(404, QStringLiteral("Article introuvable."));
        const QString ref = match->ref.toLower();
        Json out = _meta();
        out["item"] = _publicItem(*match);
        Json moves = Json::array();
        for (const Movement& movement : snapshot->mouvements)
            if (movement.ref.toLower() == ref)
                moves.push_back(movement.toJson());
        out["mouvements"] = std::move(moves);
        return _ok(out);
    }
    if (path == "/api/v1/alerts") {
        Json out = _meta();
        out["items"] = alertRows(items());
        return _ok(out);
    }
    if (path == "/api/v1/reports") {
        Json reports = reportsOf(items(), snapshot->mouvements);
        Json out = _meta();
        for (const char* key : {"familles", "depots"}) {
            Json list = std::move(reports[key]);
            for (Json& entry : list)
                dropKey(entry, "valeur");
            out[key] = std::move(list);
        }
        out["sans_code_barre"] = std::move(reports["sans_code_barre"]);
        out["dormants"] = std::move(reports["dormants"]);
        return _ok(out);
    }
    if (path == "/api/v1/comptages" && method == "GET") {
        Json out = _meta();
        Json list = Json::array();
        for (const Json& record : m_comptages)
            list.push_back(record);
        out["items"] = std::move(list);
        return _ok(out);
    }
    if (path == "/api/v1/comptages" && method == "POST")
        return _count(request, items());
    if (path == "/api/v1/livraisons" && method == "GET")
        return _sendLivraisons(request, snapshot->mouvements);
    if (path == "/api/v1/livraisons" && method == "POST")
        return _addLivraison(request, items());
    if (path.startsWith(kLivraisonDetail) && method == "DELETE") {
        if (const auto id = wholeNumber(QString::fromUtf8(path.mid(kLivraisonDetail.size())))) {
            std::erase_if(m_livraisons, [&](const Livraison& l) { return l.id == *id; });
        }
        return _sendLivraisons(request, snapshot->mouvements);
    }
    return _fail(404, QStringLiteral("Adresse inconnue."));
}

HttpReply LocalApi::_sendLivraisons(const HttpRequest& request, const std::vector<Movement>& mouvements)
{
    m_livraisons = reconcileDeliveries(m_livraisons, mouvements);

    const Query query(request.query);
    const std::optional<std::int64_t> depot = query.number(QStringLiteral("depot"));
    const QString from = query.text(QStringLiteral("date_from"));
    const QString to = query.text(QStringLiteral("date_to"));

    Json ouvertes = Json::array();
    Json items = Json::array();
    for (const Livraison& livraison : m_livraisons) {
        if (depot && livraison.depotNo != *depot)
            continue;
        if (livraison.statut == QLatin1String("ouverte"))
            ouvertes.push_back(livraison.toJson());
        if (inDayRange(livraison.dateLivraison, from, to))
            items.push_back(livraison.toJson());
    }
    Json out = _meta();
    out["sage_non_modifie"] = true;
    out["ouvertes"] = std::move(ouvertes);
    out["items"] = std::move(items);
    return _ok(out);
}

HttpReply LocalApi::_addLivraison(const HttpRequest& request, const std::vector<ArticleView>& items)
{
    const Json body = _body(request);
    auto field = [&](const char* key) {
        const Json* value = member(body, key);
        return value ? textOf(*value) : QString();
    };
    const std::optional<std::int64_t> depotNo = wholeNumber(field("depot_no"));
    const QString ref = field("ref").trimmed();
    bool readable = false;
    double qte = field("qte").replace(u',', u'.').trimmed().toDouble(&readable);
    if (!readable)
        qte = 0;
    if (!depotNo || ref.isEmpty() || !std::isfinite(qte) || qte <= 0)
        return _fail(400, QStringLiteral("La quantité livrée doit être positive."));

    const QString wanted = ref.toLower();
    const ArticleView* match = nullptr;
    for (const ArticleView& view : items)
        if (view.ref.toLower() == wanted)
            match = &view; // the last one, when references differ only by case
    if (!match)
        return _fail(404, QStringLiteral("Article introuvable dans le stock Sage."));
    const auto line = std::find_if(match->depots.begin(), match->depots.end(),
                                   [&](const DepotStock& d) { return d.depotNo == *depotNo; });
    if (line == match->depots.end())
        return _fail(404, QStringLiteral("Cet article n'est pas suivi sur ce dépôt."));

    Livraison livraison;
    livraison.id = m_nextLivraisonId++;
    livraison.ref = match->ref;
    livraison.designation = match->designation;
    livraison.qte = qte;
    livraison.depotNo = *depotNo;
    livraison.depot = line->depot;
    livraison.dateLivraison = clock::now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    livraison.auteur = m_config ? m_config->account : QString();
    livraison.statut = QStringLiteral("ouverte");
    livraison.cloture = QString();
    m_livraisons.push_back(std::move(livraison));

    static const std::vector<Movement> kNone;
    return _sendLivraisons(request, m_snapshot ? m_snapshot->mouvements : kNone);
}

HttpReply LocalApi::_count(const HttpRequest& request, const std::vector<ArticleView>& items)
{
    const Json body = _body(request);
    const Json* depotValue = member(body, "depot_no");
    const std::int64_t depotNo = depotValue ? asInt(*depotValue) : 0;
    const Json* lignes = member(body, "lignes");
    if (lignes && !lignes->is_array())
        throw BridgeError(QStringLiteral("« lignes » doit être une liste."));

    // First view of each lower-cased reference, looked up once per line.
    QHash<QString, const ArticleView*> byRef;
    byRef.reserve(static_cast<qsizetype>(items.size()));
    for (const ArticleView& view : items) {
        const QString key = view.ref.toLower();
        if (!byRef.contains(key))
            byRef.insert(key, &view);
    }

    Json lines = Json::array();
    if (lignes) {
        for (const Json& entry : *lignes) {
            if (!entry.is_object())
                continue;
            const Json* refValue = member(entry, "ref");
            const QString ref = (refValue ? textOf(*refValue) : QString()).trimmed();
            const Json* counted = member(entry, "qte_comptee");
            const double qteComptee = counted && counted->is_number() ? counted->get<double>()
                                                                       : parseDecimal(counted ? textOf(*counted) : QString());
            const ArticleView* view = byRef.value(ref.toLower(), nullptr);
            double qteSage = 0;
            if (view)
                for (const DepotStock& line : view->depots)
                    if (line.depotNo == depotNo) {
                        qteSage = line.qteStock;
                        break;
                    }
            Json line = Json::object();
            line["ref"] = toStd(view ? view->ref : ref);
            line["designation"] = toStd(view ? view->designation : ref);
            line["qte_sage"] = qteSage;
            line["qte_comptee"] = qteComptee;
            line["ecart"] = qteComptee - qteSage;
            lines.push_back(std::move(line));
        }
    }
    if (lines.empty())
        return _fail(400, QStringLiteral("Saisissez au moins une quantité comptée."));

    Json record = Json::object();
    record["id"] = static_cast<std::int64_t>(m_comptages.size()) + 1;
    record["depot_no"] = depotNo;
    record["depot"] = toStd(depotName(depotNo));
    record["created_at"] = toStd(isoLocalStamp(clock::now()));
    record["sage_non_modifie"] = true;
    record["lignes"] = std::move(lines);
    appendMembers(record, _meta());
    m_comptages.push_front(record);
    return _ok(record);
}

} // namespace mervantole
