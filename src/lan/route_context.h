#pragma once

// What every route of the phone API reads: the request, its query, the views of the snapshot held
// when it arrived (computed once per snapshot, never per request), and the table entry that sends
// a (method, path) to its handler.

#include "catalogue/catalogue.h"
#include "core/json_util.h"
#include "core/models.h"
#include "lan/http_server.h"
#include "lan/request_decoding.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace mervantole {

class RouteContext {
public:
    RouteContext(const HttpRequest& request, std::shared_ptr<const CatalogueViews> views);

    const HttpRequest& request() const { return m_request; }
    const QueryString& query() const { return m_query; }
    // The snapshot, or null before the first reading (only the open routes see null).
    const Snapshot* snapshot() const { return m_views ? &m_views->snapshot() : nullptr; }
    // The views of that snapshot; only the signed-in routes read them, and they always have them.
    const CatalogueViews& views() const { return *m_views; }
    // The meta block of the held snapshot, as it is now.
    Json meta() const;
    // The members of the meta block that change with the clock.
    MetaStamp stamp() const;

private:
    const HttpRequest& m_request;
    QueryString m_query;
    std::shared_ptr<const CatalogueViews> m_views;
};

// company, societe, server, synced_at, age_seconds (from the clock) and stale; empty and stale
// without a snapshot.
Json snapshotMeta(const Snapshot* snapshot);
// The age of a reading read at `readAt` (999999 when its stamp is unreadable) and whether it is stale.
MetaStamp metaStamp(const QDateTime& readAt);

// The name of the first depot of the snapshot with that number, else "Dépôt <n>".
QString depotNameIn(const Snapshot* snapshot, std::int64_t depotNo);

// Appends the members of an object to another, in order.
void appendMembers(Json& out, Json&& from);

struct Route {
    enum class Access { Open, SignedIn };
    using Handler = std::function<HttpReply(RouteContext&)>;

    QByteArray method; // empty: any method
    QByteArray path;   // the path itself, or with prefix the part before a reference
    bool prefix = false;
    Access access = Access::SignedIn;
    Handler handler;

    bool matches(const HttpRequest& request) const;
};

} // namespace mervantole
