#include "sage/sage_reader.h"

#include "core/bridge_error.h"
#include "core/clock.h"
#include "core/format.h"

#include <QHash>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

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

// One column of a statement's result and the member of the record it fills; the kind follows
// from the member's type. A pooled text shares one copy per distinct value (ResultTextPool); a
// row whose required text is empty is left out (the pooled texts are read first).
template <typename Record>
struct Column {
    enum class Kind : std::uint8_t { Text, Pooled, Decimal, Integer, Flag };
    enum Trait : std::uint8_t { Plain = 0, Pool = 1, Required = 2 };

    Column(QStringView n, QString Record::*m, std::uint8_t traits = Plain)
        : name(n), kind(traits & Pool ? Kind::Pooled : Kind::Text), required(traits & Required), text(m) {}
    Column(QStringView n, double Record::*m) : name(n), kind(Kind::Decimal), decimal(m) {}
    Column(QStringView n, std::int64_t Record::*m) : name(n), kind(Kind::Integer), integer(m) {}
    Column(QStringView n, bool Record::*m) : name(n), kind(Kind::Flag), flag(m) {}

    QStringView name;
    Kind kind;
    bool required = false;
    QString Record::*text = nullptr;
    double Record::*decimal = nullptr;
    std::int64_t Record::*integer = nullptr;
    bool Record::*flag = nullptr;
};

// A result's columns found once, then each row read through them: the columns grouped by kind,
// so that reading a row is a few tight loops rather than a choice per value.
template <typename Record>
class ColumnReader {
public:
    ColumnReader(const SqlRows& rows, std::initializer_list<Column<Record>> columns)
    {
        using Kind = typename Column<Record>::Kind;
        for (const Column<Record>& column : columns) {
            const qsizetype index = rows.indexOf(column.name);
            switch (column.kind) {
            case Kind::Text:
                m_texts.push_back({index, column.text, column.required});
                break;
            case Kind::Pooled:
                m_pooled.push_back({index, column.text, column.required});
                break;
            case Kind::Decimal:
                m_decimals.push_back({index, column.decimal});
                break;
            case Kind::Integer:
                m_integers.push_back({index, column.integer});
                break;
            case Kind::Flag:
                m_flags.push_back({index, column.flag});
                break;
            }
        }
        m_last.resize(m_pooled.size());
    }

    // False when a required column is empty: the row is left out.
    bool read(const SqlRow& row, Record& record, ResultTextPool& pool)
    {
        for (std::size_t i = 0; i < m_pooled.size(); ++i) {
            const TextAt& at = m_pooled[i];
            QString& value = record.*at.member;
            value = pool.take(row, at.index, m_last[i]);
            if (at.required && value.isEmpty())
                return false;
        }
        for (const TextAt& at : m_texts) {
            QString& value = record.*at.member;
            value = text(row, at.index);
            if (at.required && value.isEmpty())
                return false;
        }
        for (const auto& [index, member] : m_decimals)
            record.*member = row.decimalAt(index);
        for (const auto& [index, member] : m_integers)
            record.*member = row.integerAt(index);
        for (const auto& [index, member] : m_flags)
            record.*member = row.flagAt(index);
        return true;
    }

    // Every row of the result that has its required values, in order.
    void readAll(const SqlRows& rows, std::vector<Record>& out, ResultTextPool& pool)
    {
        out.reserve(out.size() + static_cast<std::size_t>(rows.size()));
        for (const SqlRow& row : rows) {
            Record record;
            if (read(row, record, pool))
                out.push_back(std::move(record));
        }
    }

private:
    struct TextAt {
        qsizetype index;
        QString Record::*member;
        bool required;
    };
    template <typename Value>
    struct ValueAt {
        qsizetype index;
        Value Record::*member;
    };
    std::vector<TextAt> m_pooled; // with m_last, one each
    std::vector<ResultTextPool::Last> m_last;
    std::vector<TextAt> m_texts;
    std::vector<ValueAt<double>> m_decimals;
    std::vector<ValueAt<std::int64_t>> m_integers;
    std::vector<ValueAt<bool>> m_flags;
};

void holdDepots(Snapshot& snapshot, const SqlRows& depotRows, ResultTextPool& pool)
{
    ColumnReader<DepotInfo>(depotRows, {{u"depot_no", &DepotInfo::depotNo},
                                        {u"depot", &DepotInfo::intitule},
                                        {u"principal", &DepotInfo::principal}})
        .readAll(depotRows, snapshot.depots, pool);
}

void holdArticles(Snapshot& snapshot, const SqlRows& articleRows, const QHash<QString, QStringList>& barcodes,
                  ResultTextPool& pool)
{
    using A = Column<ArticleRaw>;
    ColumnReader<ArticleRaw> reader(articleRows, {
        {ArticleColumns::ref, &ArticleRaw::ref, A::Pool | A::Required},
        {ArticleColumns::designation, &ArticleRaw::designation},
        {ArticleColumns::famille, &ArticleRaw::famille, A::Pool},
        {ArticleColumns::familleNom, &ArticleRaw::familleNom, A::Pool},
        {ArticleColumns::codeBarre, &ArticleRaw::codeBarre},
        {ArticleColumns::suiviStock, &ArticleRaw::suiviStock},
        {ArticleColumns::prixAchat, &ArticleRaw::prixAchat},
        {ArticleColumns::prixVente, &ArticleRaw::prixVente},
        {ArticleColumns::sommeil, &ArticleRaw::sommeil},
        {ArticleColumns::nomenclatureType, &ArticleRaw::nomenclatureType},
    });
    // The free-information fields, one column each in the order of their labels.
    const QStringList& labels = snapshot.infoLibreLabels;
    std::vector<qsizetype> infoColumns;
    for (qsizetype i = 0; i < labels.size(); ++i)
        infoColumns.push_back(articleRows.indexOf(QString(QStringLiteral("info_") + QString::number(i))));
    std::vector<ResultTextPool::Last> lastInfo(static_cast<std::size_t>(labels.size()));

    snapshot.articles.reserve(articleRows.size());
    for (const SqlRow& row : articleRows) {
        ArticleRaw article;
        if (!reader.read(row, article, pool))
            continue;
        article.codesBarres = barcodes.value(article.ref);
        article.infosLibres.reserve(static_cast<std::size_t>(labels.size()));
        for (qsizetype i = 0; i < labels.size(); ++i)
            article.infosLibres.emplace_back(labels[i], pool.take(row, infoColumns[static_cast<std::size_t>(i)], lastInfo[static_cast<std::size_t>(i)]));
        article.prixVente = sageSalePrice(article.prixVente, article.infosLibres);
        snapshot.articles.push_back(std::move(article));
    }
}

void holdStocks(Snapshot& snapshot, const SqlRows& stockRows, ResultTextPool& pool)
{
    using S = Column<StockRaw>;
    ColumnReader<StockRaw>(stockRows, {{u"ref", &StockRaw::ref, S::Pool | S::Required},
                                       {u"depot_no", &StockRaw::depotNo},
                                       {u"depot", &StockRaw::depot, S::Pool},
                                       {u"qte_stock", &StockRaw::qteStock},
                                       {u"qte_reservee", &StockRaw::qteReservee},
                                       {u"qte_commandee", &StockRaw::qteCommandee},
                                       {u"qte_mini", &StockRaw::qteMini},
                                       {u"qte_maxi", &StockRaw::qteMaxi},
                                       {u"montant_stock", &StockRaw::montantStock}})
        .readAll(stockRows, snapshot.stocks, pool);
}

void holdMovements(Snapshot& snapshot, const SqlRows& movementRows, ResultTextPool& pool)
{
    using M = Column<Movement>;
    ColumnReader<Movement>(movementRows, {{u"ref", &Movement::ref, M::Pool | M::Required},
                                          {u"date_doc", &Movement::dateDoc, M::Pool},
                                          {u"piece", &Movement::piece, M::Pool},
                                          {u"domaine", &Movement::domaine},
                                          {u"type_doc", &Movement::typeDoc},
                                          {u"designation", &Movement::designation, M::Pool},
                                          {u"qte", &Movement::qte},
                                          {u"depot_no", &Movement::depotNo},
                                          {u"depot", &Movement::depot, M::Pool}})
        .readAll(movementRows, snapshot.mouvements, pool);
}

void holdNomenclature(Snapshot& snapshot, const SqlRows& nomenclatureRows, ResultTextPool& pool)
{
    using N = Column<NomenclatureLine>;
    ColumnReader<NomenclatureLine>(nomenclatureRows,
                                   {{u"ref", &NomenclatureLine::ref, N::Pool | N::Required},
                                    {u"component_ref", &NomenclatureLine::componentRef, N::Pool | N::Required},
                                    {u"qte", &NomenclatureLine::qte},
                                    {u"variable", &NomenclatureLine::variable}})
        .readAll(nomenclatureRows, snapshot.nomenclature, pool);
}

// The rows of a statement, none when it could not be built. Awaited at once: the gateway and the
// profile outlive it.
QCoro::Task<SqlRows> queryIfBuilt(SqlCmdGateway& gateway, const SqlProfile& profile, std::optional<QString> statement)
{
    if (!statement)
        co_return SqlRows();
    co_return co_await gateway.query(profile, *statement);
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

    // The statements the company's columns allow; the others read as no rows.
    const SqlRows nomenclatureRows = co_await queryIfBuilt(m_gateway, profile, sql.nomenclature());
    const SqlRows depotRows = co_await queryIfBuilt(m_gateway, profile, sql.depots());
    const SqlRows barcodeRows = co_await queryIfBuilt(m_gateway, profile, sql.barcodes());
    const SqlRows movementRows = co_await queryIfBuilt(m_gateway, profile, sql.movements());
    const SqlRows societeRows = co_await queryIfBuilt(m_gateway, profile, sql.societe());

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
    holdDepots(snapshot, depotRows, pool);
    holdArticles(snapshot, articleRows, barcodes, pool);
    holdStocks(snapshot, stockRows, pool);
    holdMovements(snapshot, movementRows, pool);
    holdNomenclature(snapshot, nomenclatureRows, pool);
    co_return snapshot;
}

} // namespace mervantole
