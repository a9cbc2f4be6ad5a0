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
        throw BridgeError(QStringLiteral("« lignes » doit être une liste."));

    Json lines = Json::array();
    if (lignes) {
        for (const Json& entry : *lignes) {
            if (!entry.is_object())
                continue;
            const Json* refValue = member(entry, "ref");
            const QString ref = (refValue ? textOf(*refValue) : QString()).trimmed();
            const Json* counted = member(entry, "qte_comptee");
            const double qteComptee = counted && counted->is_number() ? counted->get<double>()
                                                                       : parseDecimal(counted ? textOf(*counted) : QString());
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

    Json record = Json::object();
    record["id"] = static_cast<std::int64_t>(m_comptages.size()) + 1;
    record["depot_no"] = depotNo;
    record["depot"] = toStd(depotNameIn(&views.snapshot(), depotNo));
    record["created_at"] = toStd(isoLocalStamp(clock::now()));
    record["sage_non_modifie"] = true;
    record["lignes"] = std::move(lines);
    appendMembers(record, Json(meta));
    m_comptages.push_front(record);
    return record;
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
    auto field = [&](const char* key) {
        const Json* value = member(body, key);
        return value ? textOf(*value) : QString();
    };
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

void StockRecords::removeDelivery(std::int64_t id)
{
    std::erase_if(m_livraisons, [&](const Livraison& l) { return l.id == id; });
}

Json StockRecords::deliveriesAnswer(const QueryString& query, const std::vector<Movement>& mouvements, Json meta)
{
    m_livraisons = reconcileDeliveries(m_livraisons, mouvements);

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
