#include "catalogue/reports.h"

#include "catalogue/catalogue_detail.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

namespace mervantole {

using namespace catalogue_detail;

// ---- Dashboard, alert rows and reports

Json dashboardOf(const std::vector<ArticleView>& items)
{
    // The alert counts are counts of alert rows, that is of depot lines with alerts; counting the
    // lines directly gives the same figures without building and sorting the rows.
    std::int64_t ruptures = 0;
    std::int64_t sousMinimum = 0;
    std::int64_t surstocks = 0;
    std::int64_t reserves = 0;
    double sage = 0;
    double achat = 0;
    std::unordered_set<std::int64_t> depotNumbers;
    for (const ArticleView& view : items) {
        sage += view.montantStock;
        achat += view.qteStock * view.prixAchat;
        for (const DepotStock& line : view.depots) {
            depotNumbers.insert(line.depotNo);
            ruptures += line.alertes.contains(kRupture) ? 1 : 0;
            sousMinimum += line.alertes.contains(kSousMinimum) ? 1 : 0;
            surstocks += line.alertes.contains(kSurstock) ? 1 : 0;
            reserves += line.alertes.contains(kReserveSuperieure) ? 1 : 0;
        }
    }

    Json out = objectOf(8);
    out["articles"] = static_cast<std::int64_t>(items.size());
    out["depots"] = static_cast<std::int64_t>(depotNumbers.size());
    out["ruptures"] = ruptures;
    out["sous_minimum"] = sousMinimum;
    out["surstocks"] = surstocks;
    out["reserves"] = reserves;
    out["valeur"] = usable(sage) ? sage : achat;
    out["valeur_source"] = usable(sage) ? "sage" : "prix_achat";
    return out;
}

Json alertRows(const std::vector<ArticleView>& items)
{
    struct Row {
        int rank;
        const ArticleView* view;
        const DepotStock* line;
    };
    std::vector<Row> rows;
    for (const ArticleView& view : items) {
        for (const DepotStock& line : view.depots) {
            if (!line.alertes.isEmpty())
                rows.push_back({line.niveau ? alertRank(*line.niveau) : 9, &view, &line});
        }
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.rank != b.rank)
            return a.rank < b.rank;
        const int designation = QString::compare(a.view->designation, b.view->designation, Qt::CaseSensitive);
        if (designation != 0)
            return designation < 0;
        return textLess(a.line->depot, b.line->depot);
    });
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(rows.size());
    for (const Row& row : rows) {
        const DepotStock& line = *row.line;
        Json item = objectOf(11);
        item["niveau"] = levelJson(line.niveau);
        item["ref"] = toStd(row.view->ref);
        item["designation"] = toStd(row.view->designation);
        item["depot"] = toStd(line.depot);
        item["depot_no"] = line.depotNo;
        item["qte"] = line.qteStock;
        item["mini"] = line.qteMini;
        item["maxi"] = line.qteMaxi;
        item["reservee"] = line.qteReservee;
        if (line.qteStock < line.qteMini)
            item["manquant"] = line.qteMini - line.qteStock;
        else
            item["manquant"] = 0;
        item["alertes"] = jsonTextArray(line.alertes);
        out.push_back(std::move(item));
    }
    return out;
}

double _valeurLigne(const ArticleView& view, const DepotStock& line)
{
    return usable(line.montantStock) ? line.montantStock : line.qteStock * view.prixAchat;
}

Json reportsOf(const std::vector<ArticleView>& items, const std::vector<Movement>& mouvements)
{
    QSet<QString> moved;
    moved.reserve(static_cast<qsizetype>(mouvements.size()));
    for (const Movement& movement : mouvements)
        moved.insert(movement.ref.trimmed());

    struct Family {
        QString famille;
        QString nom;
        std::int64_t articles = 0;
        double qte = 0;
        double valeur = 0;
    };
    struct Depot {
        std::int64_t depotNo = 0;
        QString depot;
        std::int64_t articles = 0;
        double qte = 0;
        double valeur = 0;
        std::int64_t ruptures = 0;
    };
    std::vector<Family> families;
    QHash<QString, size_t> familyIndex;
    std::vector<Depot> depots;
    QHash<std::int64_t, size_t> depotIndex;
    double sage = 0;
    double achat = 0;
    const QString noFamilyCode = QStringLiteral("—");

    for (const ArticleView& view : items) {
        const QString& code = view.famille.isEmpty() ? noFamilyCode : view.famille;
        auto familyFound = familyIndex.constFind(code);
        if (familyFound == familyIndex.constEnd()) {
            families.push_back({code, view.familleNom.isEmpty() ? QStringLiteral("Sans famille") : view.familleNom});
            familyFound = familyIndex.insert(code, families.size() - 1);
        }
        Family& family = families[familyFound.value()];
        family.articles += 1;
        family.qte += view.qteStock;

        sage += view.montantStock;
        for (const DepotStock& line : view.depots) {
            const double valeur = _valeurLigne(view, line);
            family.valeur += valeur;
            achat += line.qteStock * view.prixAchat;

            auto depotFound = depotIndex.constFind(line.depotNo);
            if (depotFound == depotIndex.constEnd()) {
                Depot entry;
                entry.depotNo = line.depotNo;
                entry.depot = line.depot.isEmpty() ? QStringLiteral("Dépôt") : line.depot;
                depots.push_back(std::move(entry));
                depotFound = depotIndex.insert(line.depotNo, depots.size() - 1);
            }
            Depot& depot = depots[depotFound.value()];
            depot.articles += 1;
            depot.qte += line.qteStock;
            depot.valeur += valeur;
            depot.ruptures += line.alertes.contains(kRupture) ? 1 : 0;
        }
    }
    // Stable, so that equal names keep the order in which they first appeared.
    std::stable_sort(families.begin(), families.end(),
                     [](const Family& a, const Family& b) { return textLess(a.nom, b.nom); });
    std::stable_sort(depots.begin(), depots.end(),
                     [](const Depot& a, const Depot& b) { return textLess(a.depot, b.depot); });

    Json valorisation = objectOf(5);
    valorisation["montant_stock"] = sage;
    valorisation["valeur_achat"] = achat;
    valorisation["affichee"] = usable(sage) ? sage : achat;
    valorisation["source"] = usable(sage) ? "sage" : "prix_achat";
    valorisation["articles_suivis"] = static_cast<std::int64_t>(items.size());

    Json familles = Json::array();
    for (const Family& family : families) {
        Json entry = objectOf(5);
        entry["famille"] = toStd(family.famille);
        entry["nom"] = toStd(family.nom);
        entry["articles"] = family.articles;
        entry["qte"] = family.qte;
        entry["valeur"] = family.valeur;
        familles.push_back(std::move(entry));
    }
    Json depotList = Json::array();
    for (const Depot& depot : depots) {
        Json entry = objectOf(6);
        entry["depot_no"] = depot.depotNo;
        entry["depot"] = toStd(depot.depot);
        entry["articles"] = depot.articles;
        entry["qte"] = depot.qte;
        entry["valeur"] = depot.valeur;
        entry["ruptures"] = depot.ruptures;
        depotList.push_back(std::move(entry));
    }
    Json sansCode = Json::array();
    Json dormants = Json::array();
    for (const ArticleView& view : items) {
        if (view.codesBarres.isEmpty()) {
            Json entry = objectOf(2);
            entry["ref"] = toStd(view.ref);
            entry["designation"] = toStd(view.designation);
            sansCode.push_back(std::move(entry));
        }
        if (view.qteStock > 0 && !moved.contains(view.ref)) {
            Json entry = objectOf(3);
            entry["ref"] = toStd(view.ref);
            entry["designation"] = toStd(view.designation);
            entry["qte"] = view.qteStock;
            dormants.push_back(std::move(entry));
        }
    }

    Json out = objectOf(5);
    out["valorisation"] = std::move(valorisation);
    out["familles"] = std::move(familles);
    out["depots"] = std::move(depotList);
    out["sans_code_barre"] = std::move(sansCode);
    out["dormants"] = std::move(dormants);
    return out;
}

} // namespace mervantole
