/*
 * Runs the cash statements one after another on one Sage profile and folds their rows into a
 * single JSON payload. The column list is read first, because both statement builders decide from
 * it what they can select. JSON is built only after the last query, so an exception from a query
 * or a builder leaves no partial payload.
 */
#include "sage/cash_sage_reader.h"

#include "core/clock.h"
#include "core/format.h"
#include "core/models.h"
#include "sage/cash_sage_sql.h"
#include "sage/sage_sql.h"

#include <utility>

namespace mervantole {

namespace {

QString text(const SqlRow& row, QStringView column) { return row.value(column).trimmed(); }

// A whole number or 0: "3" is 3, "3.0" or "abc" is 0.
std::int64_t wholeNumber(const SqlRow& row, QStringView column)
{
    bool ok = false;
    // An empty or out-of-range text fails the conversion as well, so it also gives 0.
    const qlonglong value = text(row, column).toLongLong(&ok);
    return ok ? value : 0;
}

} // namespace

CashSageReader::CashSageReader(SqlCmdGateway gateway)
    : m_gateway(std::move(gateway))
{
}

// The profile is taken by value so that the coroutine owns it across every suspension.
QCoro::Task<Json> CashSageReader::read(SqlProfile profile)
{
    const SqlRows columnRows = co_await m_gateway.query(profile, cashColumnsStatement());
    const ColumnSet columns = columnSetOf(columnRows);
    // The set is copied here, not moved, since SageSql needs it again below.
    const CashSageSql sql(columns);

    const SqlRows clientRows = co_await m_gateway.query(profile, sql.clients());
    const SqlRows documentRows = co_await m_gateway.query(profile, sql.documents());
    // Stays empty when no link statement can be built, and document_links is then sent as an empty
    // array.
    SqlRows linkRows;
    if (const std::optional<QString> statement = sql.documentLinks())
        linkRows = co_await m_gateway.query(profile, *statement);
    // Without a statement or a row, the default-constructed value is what the payload carries.
    Societe societe;
    if (const std::optional<QString> statement = SageSql(columns).societe()) {
        const SqlRows societeRows = co_await m_gateway.query(profile, *statement);
        if (!societeRows.empty())
            societe = Societe::fromJson(societeRows.front().toJson());
    }

    Json clients = Json::array();
    for (const SqlRow& row : clientRows) {
        const QString code = text(row, u"code");
        if (code.isEmpty())
            continue;
        Json client = Json::object();
        client["code"] = toStd(code);
        client["name"] = toStd(text(row, u"name"));
        clients.push_back(std::move(client));
    }

    Json documents = Json::array();
    for (const SqlRow& row : documentRows) {
        const QString piece = text(row, u"piece");
        if (piece.isEmpty())
            continue;
        Json document = Json::object();
        document["type_doc"] = wholeNumber(row, u"type_doc");
        document["piece"] = toStd(piece);
        document["date_doc"] = toStd(text(row, u"date_doc"));
        document["client_code"] = toStd(text(row, u"client_code"));
        document["client_name"] = toStd(text(row, u"client_name"));
        document["reference"] = toStd(text(row, u"reference"));
        document["total"] = parseDecimal(row.value(u"total"));
        document["net_a_payer"] = parseDecimal(row.value(u"net_a_payer"));
        document["montant_regle"] = parseDecimal(row.value(u"montant_regle"));
        // The fallback covers a result without that column; a column that is present but empty
        // stays empty.
        document["amount_source"] =
            toStd(row.contains(u"amount_source") ? text(row, u"amount_source") : QStringLiteral("indisponible"));
        documents.push_back(std::move(document));
    }

    Json links = Json::array();
    for (const SqlRow& row : linkRows) {
        const QString source = text(row, u"source_piece");
        const QString target = text(row, u"target_piece");
        // A link needs both ends, so a row with either piece blank is dropped.
        if (source.isEmpty() || target.isEmpty())
            continue;
        Json link = Json::object();
        link["source_type_doc"] = wholeNumber(row, u"source_type_doc");
        link["source_piece"] = toStd(source);
        link["target_type_doc"] = wholeNumber(row, u"target_type_doc");
        link["target_piece"] = toStd(target);
        links.push_back(std::move(link));
    }

    Json payload = Json::object();
    payload["company"] = toStd(profile.database);
    payload["societe"] = societe.toJson();
    payload["server"] = toStd(profile.server);
    // Stamped once the queries are over, so it can be later than the moment the rows were read.
    payload["synced_at"] = toStd(isoLocalStamp(clock::now()));
    payload["clients"] = std::move(clients);
    payload["documents"] = std::move(documents);
    payload["document_links"] = std::move(links);
    co_return payload;
}

} // namespace mervantole
