/*
 * Gives handlers one consistent view of a request and of the snapshot it is answered from, and
 * decides which route a request belongs to. The context shares ownership of the views, so the
 * snapshot stays the same for the whole request even if a newer one is taken elsewhere. Both
 * meta() and stamp() get their age from metaStamp(), so the staleness limit is applied in one
 * place.
 */
#include "lan/route_context.h"

#include "core/clock.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

namespace mervantole {

namespace {

constexpr std::int64_t kStaleAfterSeconds = 180;

} // namespace

// The request is kept by reference and must outlive the context.
RouteContext::RouteContext(const HttpRequest& request, std::shared_ptr<const CatalogueViews> views)
    : m_request(request)
    , m_query(request.query)
    , m_views(std::move(views))
{
}

Json RouteContext::meta() const
{
    return snapshotMeta(snapshot());
}

MetaStamp RouteContext::stamp() const
{
    // Needs views, unlike meta(), which also works before the first reading.
    return metaStamp(m_views->readAt());
}

MetaStamp metaStamp(const QDateTime& readAt)
{
    std::int64_t age = 999999;
    if (readAt.isValid()) {
        const qint64 millis = readAt.msecsTo(clock::now());
        // Whole seconds, rounded down: 180.9 s count as 180 and are not yet stale, 181 are. A
        // reading dated in the future counts as 0.
        age = std::clamp<std::int64_t>(millis / 1000, 0, 999999999);
    }
    return {age, age > kStaleAfterSeconds};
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
    // A stamp without zone is local time, which is what QDateTime reads it as.
    const MetaStamp stamp = metaStamp(QDateTime::fromString(snapshot->syncedAt.trimmed(), Qt::ISODateWithMs));
    meta["company"] = toStd(snapshot->company);
    meta["societe"] = snapshot->societe.toJson();
    meta["server"] = toStd(snapshot->server);
    meta["synced_at"] = toStd(snapshot->syncedAt);
    meta["age_seconds"] = stamp.ageSeconds;
    meta["stale"] = stamp.stale;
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
    // A member already in the target under the same name is replaced.
    for (auto& [key, value] : from.items())
        out[key] = std::move(value);
}

bool Route::matches(const HttpRequest& request) const
{
    // HEAD is GET without the body (RFC 9110, 9.3.2): same route, same headers.
    if (!method.isEmpty() && request.method != method && !(request.method == "HEAD" && method == "GET"))
        return false;
    // A prefix also matches a path that ends right after it, so the handler must expect an empty
    // reference.
    return prefix ? request.path.startsWith(path) : request.path == path;
}

} // namespace mervantole
