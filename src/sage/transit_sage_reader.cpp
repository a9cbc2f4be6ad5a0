/*
 * Builds one JSON payload from a stock snapshot already in memory and a supplier list queried from
 * Sage. The first query asks which columns exist and the second is composed from that answer, so
 * their order is fixed. Articles and stocks come from the snapshot without another query.
 */
#include "sage/transit_sage_reader.h"

#include "sage/transit_sage_sql.h"

#include <stdexcept>
#include <utility>

namespace mervantole {

TransitSageReader::TransitSageReader(SqlCmdGateway gateway)
    : m_gateway(std::move(gateway))
{
}

// Both arguments are taken by value so that the coroutine owns them across its suspensions; the
// reader itself must outlive the task, which uses m_gateway again after the first await.
QCoro::Task<Json> TransitSageReader::read(SqlProfile profile, std::shared_ptr<const Snapshot> snapshot)
{
    if (!snapshot)
        throw std::invalid_argument("TransitSageReader::read needs the stock snapshot");

    const SqlRows columnRows = co_await m_gateway.query(profile, transitColumnsStatement());
    const TransitSageSql sql(columnSetOf(columnRows));
    const SqlRows supplierRows = co_await m_gateway.query(profile, sql.suppliers());

    Json suppliers = Json::array();
    for (const SqlRow& row : supplierRows) {
        const QString code = row.value(u"code").trimmed();
        const QString name = row.value(u"name").trimmed();
        // A printed NULL reads as empty text, so code F01 with name NULL is dropped; an empty
        // country or currency is kept.
        if (code.isEmpty() || name.isEmpty())
            continue;
        Json supplier = Json::object();
        supplier["code"] = toStd(code);
        supplier["name"] = toStd(name);
        supplier["country"] = toStd(row.value(u"country").trimmed());
        supplier["currency"] = toStd(row.value(u"currency").trimmed());
        suppliers.push_back(std::move(supplier));
    }

    Json articles = Json::array();
    for (const ArticleRaw& article : snapshot->articles)
        articles.push_back(article.toJson());
    Json stocks = Json::array();
    for (const StockRaw& stock : snapshot->stocks)
        stocks.push_back(stock.toJson());

    // The stamp of the stock reading, not a new one: both describe the same moment of Sage.
    Json payload = Json::object();
    payload["company"] = toStd(snapshot->company);
    payload["server"] = toStd(snapshot->server);
    payload["synced_at"] = toStd(snapshot->syncedAt);
    payload["societe"] = snapshot->societe.toJson();
    payload["articles"] = std::move(articles);
    payload["stocks"] = std::move(stocks);
    payload["suppliers"] = std::move(suppliers);
    co_return payload;
}

} // namespace mervantole
