#include "lan/stock_records.h"

#include "core/bridge_error.h"
#include "core/clock.h"
#include "core/format.h"
#include "lan/api_error.h"
#include "lan/route_context.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <utility>

namespace mervantole {

Json StockRecords::addCount(const Json& body, const CatalogueViews& views, const Json& meta)
{
    const Json* depotValue = member(body, "depot_no");
    const std::int64_t depotNo = depotValue ? asInt(*depotValue) : 0;
    const Json* lignes = member(body, "lignes");
    if (lignes && !lignes->is_array())
        throw ApiError(ApiError::Kind::BadRequest, QStringLiteral("« lignes » doit être une liste."));
    if (lignes && static_cast<qsizetype>(lignes->size()) > kMaxLinesPerCount)
        throw ApiError(ApiError::Kind::BadRequest,
                       QStringLiteral("Un comptage compte au plus %1 lignes.").arg(kMaxLinesPerCount));

    Json lines = Json::array();
    if (lignes) {
        for (const Json& entry : *lignes) {
            if (!entry.is_object())
                continue;
            const Json* refValue = member(entry, "ref");
            const QString ref = scalarText(refValue).trimmed();
            if (ref.size() > kMaxRefLength)
                throw ApiError(ApiError::Kind::BadRequest,
                               QStringLiteral("Référence trop longue : %1 caractères au plus.").arg(kMaxRefLength));
            const Json* counted = member(entry, "qte_comptee");
            const double qteComptee =
                counted && counted->is_number() ? counted->get<double>() : parseDecimal(scalarText(counted));
            // The first view of that reference in lower case, and its line of that depot.
            const CatalogueViews::Article* view = views.firstArticle(ref.toLower());
            const CatalogueViews::Line* stockLine = view ? views.lineOf(*view, depotNo) : nullptr;
            const double qteSage = stockLine ? stockLine->qteStock : 0;
            Json line = Json::object();
            line["ref"] = toStd(view ? view->ref : ref);
            line["designation"] = toStd(view ? view->designation : ref);
            line["qte_sage"] = qteSage;
            line["qte_comptee"] = qteComptee;
            line["ecart"] = qteComptee - qteSage;
            lines.push_back(std::move(line));
        }
    }
    if (lines.empty())
        throw ApiError(ApiError::Kind::BadRequest, QStringLiteral("Saisissez au moins une quantité comptée."));

    makeRoomForCount(static_cast<qsizetype>(lines.size()));
    Json record = Json::object();
    record["id"] = m_nextComptageId++;
    record["depot_no"] = depotNo;
    record["depot"] = toStd(depotNameIn(&views.snapshot(), depotNo));
    record["created_at"] = toStd(isoLocalStamp(clock::now()));
    record["sage_non_modifie"] = true;
    record["lignes"] = std::move(lines);
    appendMembers(record, Json(meta));
    m_keptLines += static_cast<qsizetype>(record["lignes"].size());
    m_comptages.push_front(record);
    return record;
}

void StockRecords::makeRoomForCount(qsizetype lines)
{
    while (!m_comptages.empty()
           && (static_cast<qsizetype>(m_comptages.size()) >= kMaxCounts || m_keptLines + lines > kMaxKeptLines)) {
        const Json* oldest = member(m_comptages.back(), "lignes");
        m_keptLines -= oldest && oldest->is_array() ? static_cast<qsizetype>(oldest->size()) : 0;
        m_comptages.pop_back();
    }
}

Json StockRecords::countsAnswer(Json meta) const
{
    Json list = Json::array();
    for (const Json& record : m_comptages)
        list.push_back(record);
    meta["items"] = std::move(list);
    return meta;
}

void StockRecords::addDelivery(const Json& body, const CatalogueViews& views, const QString& auteur)
{
    auto field = [&](const char* key) { return scalarText(member(body, key)); };
    const std::optional<std::int64_t> depotNo = wholeNumber(field("depot_no"));
    const QString ref = field("ref").trimmed();
    bool readable = false;
    double qte = field("qte").replace(u',', u'.').trimmed().toDouble(&readable);
    if (!readable)
        qte = 0;
    if (!depotNo || ref.isEmpty() || !std::isfinite(qte) || qte <= 0)
        throw ApiError(ApiError::Kind::BadRequest, QStringLiteral("La quantité livrée doit être positive."));

    // The last view of that reference, when references differ only by case.
    const CatalogueViews::Article* match = views.lastArticle(ref.toLower());
    if (!match)
        throw ApiError(ApiError::Kind::NotFound, QStringLiteral("Article introuvable dans le stock Sage."));
    const CatalogueViews::Line* line = views.lineOf(*match, *depotNo);
    if (!line)
        throw ApiError(ApiError::Kind::NotFound, QStringLiteral("Cet article n'est pas suivi sur ce dépôt."));

    if (static_cast<qsizetype>(m_livraisons.size()) >= kMaxDeliveries) {
        const auto closed = std::find_if(m_livraisons.begin(), m_livraisons.end(),
                                         [](const Livraison& l) { return l.statut != QLatin1String("ouverte"); });
        if (closed == m_livraisons.end())
            throw ApiError(ApiError::Kind::BadRequest,
                           QStringLiteral("Trop de livraisons ouvertes : %1 au plus. Supprimez celles qui sont arrivées.")
                               .arg(kMaxDeliveries));
        m_livraisons.erase(closed);
    }

    Livraison livraison;
    livraison.id = m_nextLivraisonId++;
    livraison.ref = match->ref;
    livraison.designation = match->designation;
    livraison.qte = qte;
    livraison.depotNo = *depotNo;
    livraison.depot = line->depot;
    livraison.dateLivraison = clock::now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    livraison.auteur = auteur;
    livraison.statut = QStringLiteral("ouverte");
    livraison.cloture = QString();
    m_livraisons.push_back(std::move(livraison));
}

bool StockRecords::removeDelivery(std::int64_t id)
{
    return std::erase_if(m_livraisons, [&](const Livraison& l) { return l.id == id; }) > 0;
}

bool StockRecords::reconcile(const std::vector<Movement>& mouvements)
{
    std::vector<Livraison> reconciled = reconcileDeliveries(m_livraisons, mouvements);
    if (reconciled == m_livraisons)
        return false;
    m_livraisons = std::move(reconciled);
    return true;
}

Json StockRecords::deliveriesAnswer(const QueryString& query, Json meta) const
{
    const std::optional<std::int64_t> depot = query.number(QStringLiteral("depot"));
    const QString from = query.text(QStringLiteral("date_from"));
    const QString to = query.text(QStringLiteral("date_to"));

    Json ouvertes = Json::array();
    Json items = Json::array();
    for (const Livraison& livraison : m_livraisons) {
        if (depot && livraison.depotNo != *depot)
            continue;
        if (livraison.statut == QLatin1String("ouverte"))
            ouvertes.push_back(livraison.toJson());
        if (inDayRange(livraison.dateLivraison, from, to))
            items.push_back(livraison.toJson());
    }
    meta["sage_non_modifie"] = true;
    meta["ouvertes"] = std::move(ouvertes);
    meta["items"] = std::move(items);
    return meta;
}

} // namespace mervantole

namespace mervantole {

namespace {

Livraison livraisonFrom(const Json& object)
{
    auto text = [&](const char* key) { return scalarText(member(object, key)); };
    Livraison l;
    const Json* id = member(object, "id");
    l.id = id ? asInt(*id) : 0;
    l.ref = text("ref");
    l.designation = text("designation");
    const Json* qte = member(object, "qte");
    l.qte = qte && qte->is_number() ? qte->get<double>() : 0;
    const Json* depotNo = member(object, "depot_no");
    l.depotNo = depotNo ? asInt(*depotNo) : 0;
    l.depot = text("depot");
    l.dateLivraison = text("date_livraison");
    l.auteur = text("auteur");
    l.statut = text("statut");
    l.cloture = text("cloture");
    return l;
}

} // namespace

QByteArray StockRecords::toFileBytes() const
{
    Json out = Json::object();
    Json comptages = Json::array();
    for (const Json& record : m_comptages)
        comptages.push_back(record);
    out["comptages"] = std::move(comptages);
    out["next_comptage_id"] = m_nextComptageId;
    Json livraisons = Json::array();
    for (const Livraison& livraison : m_livraisons)
        livraisons.push_back(livraison.toJson());
    out["livraisons"] = std::move(livraisons);
    out["next_livraison_id"] = m_nextLivraisonId;
    return dumpCompact(out);
}

StockRecords StockRecords::fromFileBytes(const QByteArray& bytes)
{
    Json root;
    try {
        root = parseJson(bytes);
    } catch (const Json::exception&) {
        throw BridgeError(QStringLiteral("Le fichier des comptages et livraisons est illisible."));
    }
    if (!root.is_object())
        throw BridgeError(QStringLiteral("Le fichier des comptages et livraisons est illisible."));
    StockRecords records;
    std::int64_t lastCount = 0;
    if (const Json* comptages = member(root, "comptages"); comptages && comptages->is_array()) {
        for (const Json& record : *comptages) {
            if (!record.is_object())
                continue;
            const Json* lignes = member(record, "lignes");
            const qsizetype lines = lignes && lignes->is_array() ? static_cast<qsizetype>(lignes->size()) : 0;
            if (static_cast<qsizetype>(records.m_comptages.size()) >= kMaxCounts
                || records.m_keptLines + lines > kMaxKeptLines)
                break; // newest first: what is beyond the bounds is the oldest
            const Json* id = member(record, "id");
            lastCount = std::max(lastCount, id ? asInt(*id) : 0);
            records.m_keptLines += lines;
            records.m_comptages.push_back(record);
        }
    }
    const Json* nextCount = member(root, "next_comptage_id");
    records.m_nextComptageId = std::max(lastCount + 1, nextCount ? asInt(*nextCount) : 1);

    std::int64_t lastDelivery = 0;
    if (const Json* livraisons = member(root, "livraisons"); livraisons && livraisons->is_array()) {
        for (const Json& entry : *livraisons) {
            if (!entry.is_object() || static_cast<qsizetype>(records.m_livraisons.size()) >= kMaxDeliveries)
                continue;
            records.m_livraisons.push_back(livraisonFrom(entry));
            lastDelivery = std::max(lastDelivery, records.m_livraisons.back().id);
        }
    }
    const Json* nextDelivery = member(root, "next_livraison_id");
    records.m_nextLivraisonId = std::max(lastDelivery + 1, nextDelivery ? asInt(*nextDelivery) : 1);
    return records;
}

} // namespace mervantole
