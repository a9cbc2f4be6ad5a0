#pragma once

// The read-only routes over the held snapshot: dashboard, depots, free-information labels,
// movements, articles (list and one), alerts and reports. The phone never receives purchase
// prices or stock values.

#include "lan/route_context.h"

namespace mervantole {

namespace stock_routes {

HttpReply dashboard(RouteContext& context);
HttpReply depots(RouteContext& context);
HttpReply infoLibres(RouteContext& context);
HttpReply mouvements(RouteContext& context);
HttpReply articles(RouteContext& context);
// The path's tail after "/api/v1/articles/" is the reference, percent-encoded.
HttpReply article(RouteContext& context);
HttpReply alerts(RouteContext& context);
HttpReply reports(RouteContext& context);

} // namespace stock_routes

} // namespace mervantole
