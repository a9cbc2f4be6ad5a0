#include "sage/sage_reader.h"

#include "core/bridge_error.h"
#include "core/clock.h"
#include "core/format.h"

#include <QHash>

#include <utility>

namespace mervantole {

namespace {

// Values are read in place: only the texts kept in the snapshot are copied out of the rows.
QString text(const SqlRow& row, QStringView column) { return row.view(column).trimmed().toString(); }
double decimal(const SqlRow& row, QStringView column) { return parseDecimal(row.view(column)); }
std::int64_t integer(const SqlRow& row, QStringView column) { return asInt(row.view(column)); }
bool flag(const SqlRow& row, QStringView column) { return asBool(row.view(column)); }
QString shared(TextPool& pool, const SqlRow& row, QStringView column) { return pool.take(row.view(column).trimmed()); }

} // namespace

double sageSalePrice(QStringView prixVente, const InfoMap& infosLibres)
{
    const double price = parseDecimal(prixVente);
    if (price != 0)
        return price;
    for (const auto& [label, value] : infosLibres) {
        if (label.trimmed().toLower() == u"prix de vente")
            return parseDecimal(value);
    }
    return 0;
}

SageReader::SageReader(SqlCmdGateway gateway)
    : m_gateway(std::move(gateway))
{
}

QCoro::Task<QSet<QString>> SageReader::_columns(SqlProfile profile)
{
    const std::vector<SqlRow> rows = co_await m_gateway.query(std::move(profile), stockColumnsStatement());
    co_return columnSetOf(rows);
}

QCoro::Task<Snapshot> SageReader::read(SqlProfile profile)
{
    const ColumnSet columns = co_await _columns(profile);
    if (!columns.contains(QStringLiteral("F_ARTICLE.AR_Ref")) || !columns.contains(QStringLiteral("F_ARTSTOCK.AR_Ref"))
        || !columns.contains(QStringLiteral("F_ARTSTOCK.AS_QteSto")))
        throw BridgeError(QStringLiteral(
            "Cette base ne ressemble pas à une société Sage 100c : F_ARTICLE ou F_ARTSTOCK est absente."));

    const SageSql sql(columns);

    QStringList labels;
    if (sql.has(QStringLiteral("cbSysLibre"), QStringLiteral("CB_File"))
        && sql.has(QStringLiteral("cbSysLibre"), QStringLiteral("CB_Name"))
        && sql.has(QStringLiteral("cbSysLibre"), QStringLiteral("CB_Pos"))) {
        const std::vector<SqlRow> labelRows = co_await m_gateway.query(profile, sql.infoLibres());
        for (const SqlRow& row : labelRows) {
            const QString label = text(row, u"label");
            // Only fields that really are columns of the article table, named with the same case.
            if (!label.isEmpty() && columns.contains(QStringLiteral("F_ARTICLE.") + label) && !labels.contains(label))
                labels.push_back(label);
        }
    }

    const std::vector<SqlRow> articleRows = co_await m_gateway.query(profile, sql.articles(labels));
    const std::vector<SqlRow> stockRows = co_await m_gateway.query(profile, sql.stocks());

    std::vector<SqlRow> nomenclatureRows;
    if (const std::optional<QString> statement = sql.nomenclature())
        nomenclatureRows = co_await m_gateway.query(profile, *statement);
    std::vector<SqlRow> depotRows;
    if (const std::optional<QString> statement = sql.depots())
        depotRows = co_await m_gateway.query(profile, *statement);
    std::vector<SqlRow> barcodeRows;
    if (const std::optional<QString> statement = sql.barcodes())
        barcodeRows = co_await m_gateway.query(profile, *statement);
    std::vector<SqlRow> movementRows;
    if (const std::optional<QString> statement = sql.movements())
        movementRows = co_await m_gateway.query(profile, *statement);
    std::vector<SqlRow> societeRows;
    if (const std::optional<QString> statement = sql.societe())
        societeRows = co_await m_gateway.query(profile, *statement);

    Snapshot snapshot;
    if (!societeRows.empty())
        snapshot.societe = Societe::fromJson(societeRows.front().toJson());

    QHash<QString, QStringList> barcodes;
    for (const SqlRow& row : barcodeRows) {
        const QString ref = text(row, u"ref");
        const QString code = text(row, u"code_barre");
        if (!ref.isEmpty() && !code.isEmpty())
            barcodes[ref].push_back(code);
    }

    snapshot.syncedAt = isoLocalStamp(clock::now());
    snapshot.server = profile.server;
    snapshot.company = profile.database;
    snapshot.infoLibreLabels = labels;

    QStringList infoColumns;
    for (qsizetype i = 0; i < labels.size(); ++i)
        infoColumns.push_back(QStringLiteral("info_") + QString::number(i));

    // Equal texts of the records share one copy (references, depots, families, dates).
    TextPool pool;
    snapshot.depots.reserve(depotRows.size());
    for (const SqlRow& row : depotRows) {
        DepotInfo depot;
        depot.depotNo = integer(row, u"depot_no");
        depot.intitule = text(row, u"depot");
        depot.principal = flag(row, u"principal");
        snapshot.depots.push_back(std::move(depot));
    }

    snapshot.articles.reserve(articleRows.size());
    for (const SqlRow& row : articleRows) {
        ArticleRaw article;
        article.ref = shared(pool, row, u"ref");
        if (article.ref.isEmpty())
            continue;
        article.designation = text(row, u"designation");
        article.famille = shared(pool, row, u"famille");
        article.familleNom = shared(pool, row, u"famille_nom");
        article.codeBarre = text(row, u"code_barre");
        article.codesBarres = barcodes.value(article.ref);
        article.suiviStock = flag(row, u"suivi_stock");
        article.prixAchat = decimal(row, u"prix_achat");
        article.sommeil = flag(row, u"sommeil");
        article.infosLibres.reserve(static_cast<std::size_t>(labels.size()));
        for (qsizetype i = 0; i < labels.size(); ++i)
            article.infosLibres.emplace_back(labels[i], shared(pool, row, infoColumns[i]));
        article.prixVente = sageSalePrice(row.view(u"prix_vente"), article.infosLibres);
        article.nomenclatureType = integer(row, u"nomenclature_type");
        snapshot.articles.push_back(std::move(article));
    }

    snapshot.stocks.reserve(stockRows.size());
    for (const SqlRow& row : stockRows) {
        StockRaw stock;
        stock.ref = shared(pool, row, u"ref");
        if (stock.ref.isEmpty())
            continue;
        stock.depotNo = integer(row, u"depot_no");
        stock.depot = shared(pool, row, u"depot");
        stock.qteStock = decimal(row, u"qte_stock");
        stock.qteReservee = decimal(row, u"qte_reservee");
        stock.qteCommandee = decimal(row, u"qte_commandee");
        stock.qteMini = decimal(row, u"qte_mini");
        stock.qteMaxi = decimal(row, u"qte_maxi");
        stock.montantStock = decimal(row, u"montant_stock");
        snapshot.stocks.push_back(std::move(stock));
    }

    snapshot.mouvements.reserve(movementRows.size());
    for (const SqlRow& row : movementRows) {
        Movement movement;
        movement.ref = shared(pool, row, u"ref");
        if (movement.ref.isEmpty())
            continue;
        movement.dateDoc = shared(pool, row, u"date_doc");
        movement.piece = shared(pool, row, u"piece");
        movement.domaine = integer(row, u"domaine");
        movement.typeDoc = integer(row, u"type_doc");
        movement.designation = shared(pool, row, u"designation");
        movement.qte = decimal(row, u"qte");
        movement.depotNo = integer(row, u"depot_no");
        movement.depot = shared(pool, row, u"depot");
        snapshot.mouvements.push_back(std::move(movement));
    }

    snapshot.nomenclature.reserve(nomenclatureRows.size());
    for (const SqlRow& row : nomenclatureRows) {
        NomenclatureLine line;
        line.ref = shared(pool, row, u"ref");
        line.componentRef = shared(pool, row, u"component_ref");
        if (line.ref.isEmpty() || line.componentRef.isEmpty())
            continue;
        line.qte = decimal(row, u"qte");
        line.variable = flag(row, u"variable");
        snapshot.nomenclature.push_back(std::move(line));
    }

    co_return snapshot;
}

} // namespace mervantole
