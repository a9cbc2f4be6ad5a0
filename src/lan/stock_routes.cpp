#include "lan/stock_routes.h"

#include "core/json_writer.h"
#include "lan/api_error.h"
#include "lan/json_reply.h"

#include <string>
#include <utility>

namespace mervantole {

namespace {

const QByteArray kArticleDetail = QByteArrayLiteral("/api/v1/articles/");

void dropKey(Json& object, const char* key)
{
    object.erase(key);
}

} // namespace

Json publicItem(const ArticleView& view)
{
    Json item = view.toJson();
    dropKey(item, "prix_achat");
    dropKey(item, "montant_stock");
    if (Json* depots = item.contains("depots") ? &item["depots"] : nullptr; depots && depots->is_array())
        for (Json& line : *depots)
            dropKey(line, "montant_stock");
    return item;
}

namespace stock_routes {

HttpReply dashboard(RouteContext& context)
{
    Json out = context.meta();
    Json dashboard = dashboardOf(context.items(false));
    dropKey(dashboard, "valeur");
    dropKey(dashboard, "valeur_source");
    appendMembers(out, std::move(dashboard));
    return okReply(out);
}

HttpReply depots(RouteContext& context)
{
    Json out = context.meta();
    Json list = Json::array();
    for (const DepotInfo& depot : context.snapshot()->depots)
        list.push_back(depot.toJson());
    out["items"] = std::move(list);
    return okReply(out);
}

HttpReply infoLibres(RouteContext& context)
{
    Json out = context.meta();
    Json list = Json::array();
    for (const QString& label : context.snapshot()->infoLibreLabels)
        list.push_back(toStd(label));
    out["items"] = std::move(list);
    return okReply(out);
}

HttpReply mouvements(RouteContext& context)
{
    const QueryString& query = context.query();
    const std::vector<Movement> found =
        filterMovements(context.snapshot()->mouvements, query.text(QStringLiteral("date_from")),
                        query.text(QStringLiteral("date_to")), query.number(QStringLiteral("depot")),
                        query.text(QStringLiteral("q")), query.text(QStringLiteral("sens")));
    Json out = context.meta();
    out["total"] = found.size();
    Json list = Json::array();
    for (const Movement& movement : found)
        list.push_back(movement.toJson());
    out["items"] = std::move(list);
    return okReply(out);
}

HttpReply articles(RouteContext& context)
{
    const QueryString& query = context.query();
    const bool includePacks = query.value(QStringLiteral("packs")) == QStringLiteral("1");
    const std::optional<QString> alerte = query.value(QStringLiteral("alerte"));
    const std::optional<std::int64_t> depot = query.number(QStringLiteral("depot"));
    const QString q = query.text(QStringLiteral("q"));
    const std::vector<ArticleView>& all = context.items(includePacks);
    // The phone's first screen asks for everything: no need to copy every view to keep them all.
    std::vector<ArticleView> filtered;
    const bool unfiltered = (!alerte || alerte->isEmpty()) && !depot && q.isEmpty();
    if (!unfiltered)
        filtered = filterItems(all, alerte, depot, q);
    const std::vector<ArticleView>& found = unfiltered ? all : filtered;
    // The largest answer (every article of the company): the views are written straight into
    // the body after the head, with the same bytes a document of their public forms would give.
    Json head = context.meta();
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
    reply.setHeader("Content-Type", kJsonContentType);
    reply.body = QByteArray(body.data(), static_cast<qsizetype>(body.size()));
    return reply;
}

HttpReply article(RouteContext& context)
{
    // The reference arrives percent-encoded; a malformed escape is a failure of the request.
    const QByteArray& path = context.request().path;
    const QString wanted = QString::fromUtf8(percentDecode(path.mid(kArticleDetail.size()), true)).toLower();
    const ArticleView* match = nullptr;
    // Packs are always found here.
    for (const ArticleView& view : context.items(true)) {
        if (view.ref.toLower() == wanted) {
            match = &view;
            break;
        }
    }
    if (!match)
        throw ApiError(ApiError::Kind::NotFound, QStringLiteral("Article introuvable."));
    const QString ref = match->ref.toLower();
    Json out = context.meta();
    out["item"] = publicItem(*match);
    Json moves = Json::array();
    for (const Movement& movement : context.snapshot()->mouvements)
        if (movement.ref.toLower() == ref)
            moves.push_back(movement.toJson());
    out["mouvements"] = std::move(moves);
    return okReply(out);
}

HttpReply alerts(RouteContext& context)
{
    Json out = context.meta();
    out["items"] = alertRows(context.items(false));
    return okReply(out);
}

HttpReply reports(RouteContext& context)
{
    Json reports = reportsOf(context.items(false), context.snapshot()->mouvements);
    Json out = context.meta();
    for (const char* key : {"familles", "depots"}) {
        Json list = std::move(reports[key]);
        for (Json& entry : list)
            dropKey(entry, "valeur");
        out[key] = std::move(list);
    }
    out["sans_code_barre"] = std::move(reports["sans_code_barre"]);
    out["dormants"] = std::move(reports["dormants"]);
    return okReply(out);
}

} // namespace stock_routes

} // namespace mervantole
