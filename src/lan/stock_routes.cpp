#include "lan/stock_routes.h"

#include "lan/api_error.h"
#include "lan/json_reply.h"

#include <iterator>
#include <string>
#include <utility>

namespace mervantole {

namespace {

const QByteArray kArticleDetail = QByteArrayLiteral("/api/v1/articles/");

} // namespace

namespace stock_routes {

namespace {

HttpReply stored(QByteArray body)
{
    HttpReply reply;
    reply.status = 200;
    reply.setHeader("Content-Type", kJsonContentType);
    reply.body = std::move(body);
    return reply;
}

// The parts go to the connection as they are: the stored slices among them are sent from the
// views' own memory, which the reply keeps alive.
HttpReply stored(AnswerParts answer)
{
    HttpReply reply;
    reply.status = 200;
    reply.setHeader("Content-Type", kJsonContentType);
    if (!answer.parts.empty()) {
        reply.body = std::move(answer.parts.front());
        reply.moreBody.assign(std::make_move_iterator(answer.parts.begin() + 1),
                              std::make_move_iterator(answer.parts.end()));
    }
    reply.keepAliveBytes = static_cast<qint64>(answer.ownerBytes);
    reply.keepAlive = std::move(answer.owner);
    return reply;
}

} // namespace

// Every answer comes from the views computed once for the held snapshot: stored bytes for what
// depends on the snapshot alone, the views' own search keys and text for the rest.

HttpReply dashboard(RouteContext& context)
{
    return stored(context.views().dashboardAnswer(context.stamp()));
}

HttpReply depots(RouteContext& context)
{
    return stored(context.views().depotsAnswer(context.stamp()));
}

HttpReply infoLibres(RouteContext& context)
{
    return stored(context.views().infoLibresAnswer(context.stamp()));
}

HttpReply mouvements(RouteContext& context)
{
    const QueryString& query = context.query();
    return stored(context.views().movementsAnswer(
        context.stamp(), query.text(QStringLiteral("date_from")), query.text(QStringLiteral("date_to")),
        query.number(QStringLiteral("depot")), query.text(QStringLiteral("q")), query.text(QStringLiteral("sens"))));
}

HttpReply articles(RouteContext& context)
{
    const QueryString& query = context.query();
    ArticleQuery wanted;
    wanted.packs = query.value(QStringLiteral("packs")) == QStringLiteral("1");
    wanted.alerte = query.value(QStringLiteral("alerte"));
    wanted.depot = query.number(QStringLiteral("depot"));
    wanted.q = query.text(QStringLiteral("q"));
    return stored(context.views().articlesAnswer(context.stamp(), wanted));
}

HttpReply article(RouteContext& context)
{
    // The reference arrives percent-encoded; a malformed escape is a failure of the request.
    // Packs are always found here.
    const QByteArray& path = context.request().path;
    const QString wanted = QString::fromUtf8(percentDecode(path.mid(kArticleDetail.size()), true));
    std::optional<QByteArray> answer = context.views().articleAnswer(context.stamp(), wanted);
    if (!answer)
        throw ApiError(ApiError::Kind::NotFound, QStringLiteral("Article introuvable."));
    return stored(std::move(*answer));
}

HttpReply alerts(RouteContext& context)
{
    return stored(context.views().alertsAnswer(context.stamp()));
}

HttpReply reports(RouteContext& context)
{
    return stored(context.views().reportsAnswer(context.stamp()));
}

} // namespace stock_routes

} // namespace mervantole
