#include "lan/route_context.h"

#include "core/clock.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

namespace mervantole {

namespace {

constexpr std::int64_t kStaleAfterSeconds = 180;

} // namespace

RouteContext::RouteContext(const HttpRequest& request, std::shared_ptr<const Snapshot> snapshot)
    : m_request(request)
    , m_query(request.query)
    , m_snapshot(std::move(snapshot))
{
}

Json RouteContext::meta() const
{
    return snapshotMeta(m_snapshot.get());
}

const std::vector<ArticleView>& RouteContext::items(bool includePacks)
{
    if (!m_items)
        m_items = buildItems(m_snapshot->articles, m_snapshot->stocks, includePacks, m_snapshot->nomenclature);
    return *m_items;
}

Json snapshotMeta(const Snapshot* snapshot)
{
    Json meta = Json::object();
    if (!snapshot) {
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
    const QDateTime moment = QDateTime::fromString(snapshot->syncedAt.trimmed(), Qt::ISODateWithMs);
    if (moment.isValid()) {
        const qint64 millis = moment.msecsTo(clock::now());
        age = std::clamp<std::int64_t>(millis / 1000, 0, 999999999);
    }
    meta["company"] = toStd(snapshot->company);
    meta["societe"] = snapshot->societe.toJson();
    meta["server"] = toStd(snapshot->server);
    meta["synced_at"] = toStd(snapshot->syncedAt);
    meta["age_seconds"] = age;
    meta["stale"] = age > kStaleAfterSeconds;
    return meta;
}

QString depotNameIn(const Snapshot* snapshot, std::int64_t depotNo)
{
    if (snapshot)
        for (const DepotInfo& depot : snapshot->depots)
            if (depot.depotNo == depotNo)
                return depot.intitule;
    return QStringLiteral("Dépôt %1").arg(depotNo);
}

void appendMembers(Json& out, Json&& from)
{
    for (auto& [key, value] : from.items())
        out[key] = std::move(value);
}

bool Route::matches(const HttpRequest& request) const
{
    if (!method.isEmpty() && request.method != method)
        return false;
    return prefix ? request.path.startsWith(path) : request.path == path;
}

} // namespace mervantole
