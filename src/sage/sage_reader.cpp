#include "sage/sage_reader.h"

#include "core/bridge_error.h"
#include "core/clock.h"
#include "core/format.h"

#include <QHash>

#include <utility>

namespace mervantole {

namespace {

// Hands out one shared copy of each distinct text of a reading (references, depots, families,
// dates), looked up by the bytes the results keep: a repeated text is neither decoded nor
// copied again. The keys look into the results, which outlive the pool.
class ResultTextPool {
public:
    // The last text one column of one result gave, for the runs of equal values that sorted
    // results print (a reference over its depots, a depot over its articles).
    struct Last {
        QByteArrayView bytes;
        QString text;
    };

    explicit ResultTextPool(qsizetype expected) { m_texts.reserve(expected); }

    QString take(const SqlRow& row, qsizetype column, Last& last)
    {
        const QByteArrayView bytes = row.bytesAt(column);
        if (bytes.isEmpty())
            return QString();
        if (bytes == last.bytes)
            return last.text;
        const auto found = m_texts.constFind(bytes);
        QString text;
        if (found != m_texts.constEnd()) {
            text = found.value();
        } else {
            text = row.valueAt(column);
            m_texts.insert(bytes, text);
        }
        last = {bytes, text};
        return text;
    }

private:
    QHash<QByteArrayView, QString> m_texts;
};

// Values are read in place: only the texts kept in the snapshot are made, and the parser has
// already trimmed every value.
QString text(const SqlRow& row, qsizetype column) { return row.valueAt(column); }

// The free-information fields the company names (cbSysLibre) that really are columns of the
// article table, named with the same case, once each, in the order given.
QStringList infoLabelsOf(const SqlRows& labelRows, const ColumnSet& columns)
{
    QStringList labels;
    const qsizetype labelColumn = labelRows.indexOf(u"label");
    for (const SqlRow& row : labelRows) {
        const QString label = text(row, labelColumn);
        if (!label.isEmpty() && columns.contains(QStringLiteral("F_ARTICLE.") + label) && !labels.contains(label))
            labels.push_back(label);
    }
    return labels;
}

// The bar codes the bar-code statement lists, by article reference.
QHash<QString, QStringList> barcodesByRef(const SqlRows& barcodeRows)
{
    QHash<QString, QStringList> barcodes;
    const qsizetype ref = barcodeRows.indexOf(u"ref");
    const qsizetype code = barcodeRows.indexOf(u"code_barre");
    for (const SqlRow& row : barcodeRows) {
        const QString refText = text(row, ref);
        const QString codeText = text(row, code);
        if (!refText.isEmpty() && !codeText.isEmpty())
            barcodes[refText].push_back(codeText);
    }
    return barcodes;
}

void holdDepots(Snapshot& snapshot, const SqlRows& depotRows)
{
    const qsizetype depotNo = depotRows.indexOf(u"depot_no");
    const qsizetype intitule = depotRows.indexOf(u"depot");
    const qsizetype principal = depotRows.indexOf(u"principal");
    snapshot.depots.reserve(depotRows.size());
    for (const SqlRow& row : depotRows) {
        DepotInfo depot;
        depot.depotNo = row.integerAt(depotNo);
        depot.intitule = text(row, intitule);
        depot.principal = row.flagAt(principal);
        snapshot.depots.push_back(std::move(depot));
    }
}

void holdArticles(Snapshot& snapshot, const SqlRows& articleRows, const QHash<QString, QStringList>& barcodes,
                  ResultTextPool& pool)
{
    const QStringList& labels = snapshot.infoLibreLabels;
    const qsizetype ref = articleRows.indexOf(ArticleColumns::ref);
    const qsizetype designation = articleRows.indexOf(ArticleColumns::designation);
    const qsizetype famille = articleRows.indexOf(ArticleColumns::famille);
    const qsizetype familleNom = articleRows.indexOf(ArticleColumns::familleNom);
    const qsizetype codeBarre = articleRows.indexOf(ArticleColumns::codeBarre);
    const qsizetype suiviStock = articleRows.indexOf(ArticleColumns::suiviStock);
    const qsizetype prixAchat = articleRows.indexOf(ArticleColumns::prixAchat);
    const qsizetype prixVente = articleRows.indexOf(ArticleColumns::prixVente);
    const qsizetype sommeil = articleRows.indexOf(ArticleColumns::sommeil);
    const qsizetype nomenclatureType = articleRows.indexOf(ArticleColumns::nomenclatureType);
    std::vector<qsizetype> infoColumns;
    for (qsizetype i = 0; i < labels.size(); ++i)
        infoColumns.push_back(articleRows.indexOf(QString(QStringLiteral("info_") + QString::number(i))));

    ResultTextPool::Last lastRef, lastFamille, lastFamilleNom;
    std::vector<ResultTextPool::Last> lastInfo(static_cast<std::size_t>(labels.size()));
    snapshot.articles.reserve(articleRows.size());
    for (const SqlRow& row : articleRows) {
        ArticleRaw article;
        article.ref = pool.take(row, ref, lastRef);
        if (article.ref.isEmpty())
            continue;
        article.designation = text(row, designation);
        article.famille = pool.take(row, famille, lastFamille);
        article.familleNom = pool.take(row, familleNom, lastFamilleNom);
        article.codeBarre = text(row, codeBarre);
        article.codesBarres = barcodes.value(article.ref);
        article.suiviStock = row.flagAt(suiviStock);
        article.prixAchat = row.decimalAt(prixAchat);
        article.sommeil = row.flagAt(sommeil);
        article.infosLibres.reserve(static_cast<std::size_t>(labels.size()));
        for (qsizetype i = 0; i < labels.size(); ++i)
            article.infosLibres.emplace_back(labels[i], pool.take(row, infoColumns[static_cast<std::size_t>(i)], lastInfo[static_cast<std::size_t>(i)]));
        article.prixVente = sageSalePrice(row.decimalAt(prixVente), article.infosLibres);
        article.nomenclatureType = row.integerAt(nomenclatureType);
        snapshot.articles.push_back(std::move(article));
    }
}

void holdStocks(Snapshot& snapshot, const SqlRows& stockRows, ResultTextPool& pool)
{
    const qsizetype ref = stockRows.indexOf(u"ref");
    const qsizetype depotNo = stockRows.indexOf(u"depot_no");
    const qsizetype depot = stockRows.indexOf(u"depot");
    const qsizetype qteStock = stockRows.indexOf(u"qte_stock");
    const qsizetype qteReservee = stockRows.indexOf(u"qte_reservee");
    const qsizetype qteCommandee = stockRows.indexOf(u"qte_commandee");
    const qsizetype qteMini = stockRows.indexOf(u"qte_mini");
    const qsizetype qteMaxi = stockRows.indexOf(u"qte_maxi");
    const qsizetype montantStock = stockRows.indexOf(u"montant_stock");
    ResultTextPool::Last lastRef, lastDepot;
    snapshot.stocks.reserve(stockRows.size());
    for (const SqlRow& row : stockRows) {
        StockRaw stock;
        stock.ref = pool.take(row, ref, lastRef);
        if (stock.ref.isEmpty())
            continue;
        stock.depotNo = row.integerAt(depotNo);
        stock.depot = pool.take(row, depot, lastDepot);
        stock.qteStock = row.decimalAt(qteStock);
        stock.qteReservee = row.decimalAt(qteReservee);
        stock.qteCommandee = row.decimalAt(qteCommandee);
        stock.qteMini = row.decimalAt(qteMini);
        stock.qteMaxi = row.decimalAt(qteMaxi);
        stock.montantStock = row.decimalAt(montantStock);
        snapshot.stocks.push_back(std::move(stock));
    }
}

void holdMovements(Snapshot& snapshot, const SqlRows& movementRows, ResultTextPool& pool)
{
    const qsizetype ref = movementRows.indexOf(u"ref");
    const qsizetype dateDoc = movementRows.indexOf(u"date_doc");
    const qsizetype piece = movementRows.indexOf(u"piece");
    const qsizetype domaine = movementRows.indexOf(u"domaine");
    const qsizetype typeDoc = movementRows.indexOf(u"type_doc");
    const qsizetype designation = movementRows.indexOf(u"designation");
    const qsizetype qte = movementRows.indexOf(u"qte");
    const qsizetype depotNo = movementRows.indexOf(u"depot_no");
    const qsizetype depot = movementRows.indexOf(u"depot");
    ResultTextPool::Last lastRef, lastDateDoc, lastPiece, lastDesignation, lastDepot;
    snapshot.mouvements.reserve(movementRows.size());
    for (const SqlRow& row : movementRows) {
        Movement movement;
        movement.ref = pool.take(row, ref, lastRef);
        if (movement.ref.isEmpty())
            continue;
        movement.dateDoc = pool.take(row, dateDoc, lastDateDoc);
        movement.piece = pool.take(row, piece, lastPiece);
        movement.domaine = row.integerAt(domaine);
        movement.typeDoc = row.integerAt(typeDoc);
        movement.designation = pool.take(row, designation, lastDesignation);
        movement.qte = row.decimalAt(qte);
        movement.depotNo = row.integerAt(depotNo);
        movement.depot = pool.take(row, depot, lastDepot);
        snapshot.mouvements.push_back(std::move(movement));
    }
}

void holdNomenclature(Snapshot& snapshot, const SqlRows& nomenclatureRows, ResultTextPool& pool)
{
    const qsizetype ref = nomenclatureRows.indexOf(u"ref");
    const qsizetype componentRef = nomenclatureRows.indexOf(u"component_ref");
    const qsizetype qte = nomenclatureRows.indexOf(u"qte");
    const qsizetype variable = nomenclatureRows.indexOf(u"variable");
    ResultTextPool::Last lastRef, lastComponent;
    snapshot.nomenclature.reserve(nomenclatureRows.size());
    for (const SqlRow& row : nomenclatureRows) {
        NomenclatureLine line;
        line.ref = pool.take(row, ref, lastRef);
        line.componentRef = pool.take(row, componentRef, lastComponent);
        if (line.ref.isEmpty() || line.componentRef.isEmpty())
            continue;
        line.qte = row.decimalAt(qte);
        line.variable = row.flagAt(variable);
        snapshot.nomenclature.push_back(std::move(line));
    }
}

} // namespace

double sageSalePrice(QStringView prixVente, const InfoMap& infosLibres)
{
    return sageSalePrice(parseDecimal(prixVente), infosLibres);
}

double sageSalePrice(double price, const InfoMap& infosLibres)
{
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
    const SqlRows rows = co_await m_gateway.query(std::move(profile), stockColumnsStatement());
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
        const SqlRows labelRows = co_await m_gateway.query(profile, sql.infoLibres());
        labels = infoLabelsOf(labelRows, columns);
    }

    const SqlRows articleRows = co_await m_gateway.query(profile, sql.articles(labels));
    const SqlRows stockRows = co_await m_gateway.query(profile, sql.stocks());

    SqlRows nomenclatureRows;
    if (const std::optional<QString> statement = sql.nomenclature())
        nomenclatureRows = co_await m_gateway.query(profile, *statement);
    SqlRows depotRows;
    if (const std::optional<QString> statement = sql.depots())
        depotRows = co_await m_gateway.query(profile, *statement);
    SqlRows barcodeRows;
    if (const std::optional<QString> statement = sql.barcodes())
        barcodeRows = co_await m_gateway.query(profile, *statement);
    SqlRows movementRows;
    if (const std::optional<QString> statement = sql.movements())
        movementRows = co_await m_gateway.query(profile, *statement);
    SqlRows societeRows;
    if (const std::optional<QString> statement = sql.societe())
        societeRows = co_await m_gateway.query(profile, *statement);

    Snapshot snapshot;
    if (!societeRows.empty())
        snapshot.societe = Societe::fromJson(societeRows.front().toJson());
    const QHash<QString, QStringList> barcodes = barcodesByRef(barcodeRows);
    snapshot.syncedAt = isoLocalStamp(clock::now());
    snapshot.server = profile.server;
    snapshot.company = profile.database;
    snapshot.infoLibreLabels = labels;

    // Equal texts of the records share one copy (references, depots, families, dates).
    ResultTextPool pool(static_cast<qsizetype>(articleRows.size() + movementRows.size()));
    holdDepots(snapshot, depotRows);
    holdArticles(snapshot, articleRows, barcodes, pool);
    holdStocks(snapshot, stockRows, pool);
    holdMovements(snapshot, movementRows, pool);
    holdNomenclature(snapshot, nomenclatureRows, pool);
    co_return snapshot;
}

} // namespace mervantole
