/*
 * Builds stock views of articles from raw article and stock rows, then derives JSON summaries and
 * filtered lists from them. buildItems groups the stock rows by trimmed reference, turns each row
 * into a depot line with its alerts, and sums the lines into one view per article, adding packs on
 * request. The dashboard, alert, report and filter functions take a finished list of views and
 * leave it unchanged. They share one severity order for alerts and one noise threshold that
 * decides whether a stored stock amount counts or quantity times purchase price replaces it.
 */
#include "catalogue_oracle.h"

#include "catalogue/search.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

namespace mervantole::oracle {

namespace {

constexpr double kNoise = 0.0001;
const QString kRupture = QStringLiteral("rupture");
const QString kSousMinimum = QStringLiteral("sous_minimum");
const QString kSurstock = QStringLiteral("surstock");
const QString kReserveSuperieure = QStringLiteral("reserve_superieure");

// Tests the magnitude, so a negative amount such as -5 is usable, while 0, 0.0001 and smaller
// rounding residue are not.
bool usable(double value) { return std::abs(value) > kNoise; }
// Compares by character code, not by locale: uppercase sorts before lowercase, so "Zinc" comes
// before "acier".
bool textLess(const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; }
Json levelJson(const std::optional<QString>& niveau) { return niveau ? Json(toStd(*niveau)) : Json(nullptr); }

// Figures one line's alerts, which can combine. With stock 0, reserved 2 and minimum 5 the result
// is rupture and reserve_superieure, without sous_minimum. With stock 3, reserved 0 and minimum 5
// it is sous_minimum alone.
QStringList lineAlerts(double qteStock, double qteReservee, double qteMini, double qteMaxi)
{
    QStringList alertes;
    // The else keeps rupture and sous_minimum exclusive, so an empty line is not counted under
    // both. A minimum of 0 or less means no threshold.
    if (qteStock <= 0)
        alertes.append(kRupture);
    else if (qteMini > 0 && qteStock < qteMini)
        alertes.append(kSousMinimum);
    // Without the check on the maximum, a line with no maximum set (0) would report a surplus as
    // soon as it held any stock.
    if (qteMaxi > 0 && qteStock > qteMaxi)
        alertes.append(kSurstock);
    if (qteReservee > qteStock)
        alertes.append(kReserveSuperieure);
    return alertes;
}

// Gives the severity of an alert, 0 being the worst. Unknown kinds get 9, which sorts them last
// and keeps them outside the four counters of dashboardOf. That function uses the rank as an array
// index, so the order and length of this list must stay in step with its counts.
int alertRank(const QString& kind)
{
    const QStringList order = {kRupture, kSousMinimum, kSurstock, kReserveSuperieure};
    const qsizetype at = order.indexOf(kind);
    return at < 0 ? 9 : static_cast<int>(at);
}

// Returns the kind with the lowest rank, or nothing for an empty list, which levelJson later
// writes as null.
std::optional<QString> worstOf(const QStringList& alertes)
{
    std::optional<QString> best;
    for (const QString& kind : alertes)
        if (!best || alertRank(kind) < alertRank(*best))
            best = kind;
    return best;
}

DepotStock lineOf(const StockRaw& row)
{
    DepotStock line;
    line.depotNo = row.depotNo;
    line.depot = row.depot;
    // Assigns only the StockFigures part, so the quantities and the amount are copied together
    // while the fields specific to DepotStock are set one by one around it.
    static_cast<StockFigures&>(line) = row;
    // Goes negative when more is reserved than held: stock 3 with 5 reserved gives -2, and
    // lineAlerts then adds reserve_superieure.
    line.disponible = row.qteStock - row.qteReservee;
    line.alertes = lineAlerts(row.qteStock, row.qteReservee, row.qteMini, row.qteMaxi);
    line.niveau = worstOf(line.alertes);
    return line;
}

using RowsByRef = QHash<QString, std::vector<const StockRaw*>>;

// Builds the view of one article from its depot lines. The lookup uses the trimmed reference,
// which must match the way buildItems trims the keys of the map.
ArticleView ordinaryView(const ArticleRaw& article, const RowsByRef& rows)
{
    ArticleView view;
    view.ref = article.ref.trimmed();
    for (const StockRaw* row : rows.value(view.ref))
        view.depots.push_back(lineOf(*row));
    // An article without stock rows still gets one line, built from a default StockRaw, so later
    // code that walks the depots does not lose the article.
    if (view.depots.empty()) {
        StockRaw none;
        none.depot = QStringLiteral("Sans dépôt");
        view.depots.push_back(lineOf(none));
    }
    // Quantities and amounts add up across depots, but the minimum and maximum take the largest
    // value of any line. Alerts are the union of the line alerts and are not recomputed from the
    // totals: depots holding 0 and 50 give a view with stock 50 that still carries rupture.
    for (const DepotStock& line : view.depots) {
        for (const QString& kind : line.alertes)
            if (!view.alertes.contains(kind))
                view.alertes.append(kind);
        view.qteStock += line.qteStock;
        view.qteReservee += line.qteReservee;
        view.qteCommandee += line.qteCommandee;
        view.montantStock += line.montantStock;
        view.disponible += line.disponible;
        view.qteMini = std::max(view.qteMini, line.qteMini);
        view.qteMaxi = std::max(view.qteMaxi, line.qteMaxi);
    }
    view.niveau = worstOf(view.alertes);
    view.codeBarre = article.codeBarre.trimmed();
    if (!view.codeBarre.isEmpty())
        view.codesBarres.append(view.codeBarre);
    // The main code, if present, stays first and is not repeated: main "123" with extras " 123 "
    // and "456" gives "123", "456".
    for (const QString& code : article.codesBarres)
        if (!code.trimmed().isEmpty() && code.trimmed() != view.codeBarre)
            view.codesBarres.append(code.trimmed());
    view.designation = article.designation.trimmed();
    view.famille = article.famille.trimmed();
    view.familleNom = article.familleNom.trimmed();
    view.prixAchat = article.prixAchat;
    view.prixVente = article.prixVente;
    view.infosLibres = article.infosLibres;
    return view;
}

// The figures of a depot line or a view, in their key order.
template <typename Figures>
void putFigures(Json& out, const Figures& f)
{
    // Reads only fields that both DepotStock and ArticleView have, so a field added here must
    // exist in both types.
    out["qte_stock"] = f.qteStock;
    out["qte_reservee"] = f.qteReservee;
    out["qte_commandee"] = f.qteCommandee;
    out["qte_mini"] = f.qteMini;
    out["qte_maxi"] = f.qteMaxi;
    out["montant_stock"] = f.montantStock;
    out["disponible"] = f.disponible;
    out["alertes"] = jsonTextArray(f.alertes);
    out["niveau"] = levelJson(f.niveau);
}

Json lineJson(const DepotStock& line)
{
    Json out = Json::object();
    out["depot_no"] = line.depotNo;
    out["depot"] = toStd(line.depot);
    putFigures(out, line);
    return out;
}

// Narrows a view to one of its depot lines: figures, alerts and level come from the line, while
// identity, prices and codes stay those of the article.
ArticleView seenThrough(const ArticleView& view, const DepotStock& line)
{
    ArticleView out = view;
    static_cast<StockFigures&>(out) = line;
    out.disponible = line.disponible;
    out.alertes = line.alertes;
    out.niveau = line.niveau;
    out.depots = {line};
    return out;
}

// Every word must occur somewhere in the joined text, though not all in the same field, and parts
// of words match. An empty word list matches every view. The text is folded here, so the words
// must arrive folded the same way.
bool matches(const QStringList& words, const ArticleView& view)
{
    QStringList fields = {view.ref, view.designation, view.codeBarre};
    fields += view.codesBarres;
    fields << view.familleNom << view.famille;
    const QString haystack = foldText(fields.join(QLatin1Char(' ')));
    return std::all_of(words.begin(), words.end(),
                       [&haystack](const QString& word) { return haystack.contains(word); });
}

} // namespace

std::vector<ArticleView> buildItems(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
                                    bool includePacks, const std::vector<NomenclatureLine>& nomenclature)
{
    // The map holds pointers into stocks, so that vector must not change while the map is in use.
    RowsByRef rows;
    for (const StockRaw& row : stocks)
        rows[row.ref.trimmed()].push_back(&row);
    std::vector<ArticleView> items;
    // Dormant articles, those without stock tracking and those with a blank reference are left out
    // before any view is built.
    for (const ArticleRaw& article : articles)
        if (!article.sommeil && article.suiviStock && !article.ref.trimmed().isEmpty())
            items.push_back(ordinaryView(article, rows));
    if (includePacks)
        for (ArticleView& pack : _packItems(articles, stocks, nomenclature))
            items.push_back(std::move(pack));
    // Stable: views with the same reference keep their order, ordinary ones before packs.
    std::stable_sort(items.begin(), items.end(),
                     [](const ArticleView& a, const ArticleView& b) { return textLess(a.ref, b.ref); });
    return items;
}

Json itemJson(const ArticleView& view)
{
    Json out = Json::object();
    out["ref"] = toStd(view.ref);
    out["designation"] = toStd(view.designation);
    out["famille"] = toStd(view.famille);
    out["famille_nom"] = toStd(view.familleNom);
    out["code_barre"] = toStd(view.codeBarre);
    out["codes_barres"] = jsonTextArray(view.codesBarres);
    out["prix_achat"] = view.prixAchat;
    out["prix_vente"] = view.prixVente;
    putFigures(out, view);
    Json lines = Json::array();
    for (const DepotStock& line : view.depots)
        lines.push_back(lineJson(line));
    out["depots"] = std::move(lines);
    Json infos = Json::object();
    // Labels become object keys, so a repeated label keeps only its last value.
    for (const auto& [label, value] : view.infosLibres)
        infos[toStd(label)] = toStd(value);
    out["infos_libres"] = std::move(infos);
    out["is_pack"] = view.isPack;
    out["pack_calculable"] = view.packCalculable;
    Json parts = Json::array();
    for (const NomenclatureLine& part : view.composants)
        parts.push_back(part.toJson());
    out["composants"] = std::move(parts);
    return out;
}

// Alerts are counted per depot line, not per article: an article in rupture in two depots adds 2
// to ruptures.
Json dashboardOf(const std::vector<ArticleView>& items)
{
    std::int64_t counts[4] = {0, 0, 0, 0};
    double sage = 0;
    double achat = 0;
    std::unordered_set<std::int64_t> depotNumbers;
    for (const ArticleView& view : items) {
        sage += view.montantStock;
        achat += view.qteStock * view.prixAchat;
        for (const DepotStock& line : view.depots) {
            depotNumbers.insert(line.depotNo);
            for (const QString& kind : line.alertes)
                if (alertRank(kind) < 4)
                    ++counts[alertRank(kind)];
        }
    }
    Json out = Json::object();
    out["articles"] = static_cast<std::int64_t>(items.size());
    out["depots"] = static_cast<std::int64_t>(depotNumbers.size());
    out["ruptures"] = counts[0];
    out["sous_minimum"] = counts[1];
    out["surstocks"] = counts[2];
    out["reserves"] = counts[3];
    // The choice is made once on the grand total, so one usable total of stored amounts excludes
    // the purchase price figure entirely, even for views whose own amount is 0.
    out["valeur"] = usable(sage) ? sage : achat;
    out["valeur_source"] = usable(sage) ? "sage" : "prix_achat";
    return out;
}

// Lists one row per depot line that has alerts, ordered by severity, then designation, then depot
// name.
Json alertRows(const std::vector<ArticleView>& items)
{
    struct Row {
        int rank;
        const ArticleView* view;
        const DepotStock* line;
    };
    // Rows point into items instead of copying views, which holds because items stays untouched
    // until the JSON is written.
    std::vector<Row> rows;
    for (const ArticleView& view : items)
        for (const DepotStock& line : view.depots)
            if (!line.alertes.isEmpty())
                rows.push_back({line.niveau ? alertRank(*line.niveau) : 9, &view, &line});
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.rank != b.rank)
            return a.rank < b.rank;
        if (a.view->designation != b.view->designation)
            return textLess(a.view->designation, b.view->designation);
        return textLess(a.line->depot, b.line->depot);
    });
    Json out = Json::array();
    for (const Row& row : rows) {
        const DepotStock& line = *row.line;
        Json item = Json::object();
        item["niveau"] = levelJson(line.niveau);
        item["ref"] = toStd(row.view->ref);
        item["designation"] = toStd(row.view->designation);
        item["depot"] = toStd(line.depot);
        item["depot_no"] = line.depotNo;
        item["qte"] = line.qteStock;
        item["mini"] = line.qteMini;
        item["maxi"] = line.qteMaxi;
        item["reservee"] = line.qteReservee;
        // The shortfall never goes below 0: stock 3 with minimum 10 gives 7, stock 12 gives 0.
        if (line.qteStock < line.qteMini)
            item["manquant"] = line.qteMini - line.qteStock;
        else
            item["manquant"] = 0;
        item["alertes"] = jsonTextArray(line.alertes);
        out.push_back(std::move(item));
    }
    return out;
}

// Totals the views by family and by depot, and lists articles without barcodes and articles in
// stock without movement. Family and depot values choose their source per line, whereas the
// overall figure chooses once. With one line stored at 100 and another stored at 0 holding 2 units
// priced 5, the groups add up to 110 while affichee is 100.
Json reportsOf(const std::vector<ArticleView>& items, const std::vector<Movement>& mouvements)
{
    QSet<QString> moved;
    for (const Movement& movement : mouvements)
        moved.insert(movement.ref.trimmed());

    // Groups in order of first appearance, sorted by name afterwards (stable).
    Json familles = Json::array();
    Json depots = Json::array();
    // These maps give each group's position in its JSON array. The positions hold only until the
    // arrays are sorted, so all accumulation has to finish first.
    QHash<QString, size_t> familyAt;
    QHash<std::int64_t, size_t> depotAt;
    double sage = 0;
    double achat = 0;
    for (const ArticleView& view : items) {
        const QString code = view.famille.isEmpty() ? QStringLiteral("—") : view.famille;
        if (!familyAt.contains(code)) {
            familyAt.insert(code, familles.size());
            familles.push_back(Json{{"famille", toStd(code)},
                                    {"nom", toStd(view.familleNom.isEmpty() ? QStringLiteral("Sans famille")
                                                                            : view.familleNom)},
                                    {"articles", 0}, {"qte", 0.0}, {"valeur", 0.0}});
        }
        // This reference stays valid through the inner loop because only the depots array grows
        // there.
        Json& family = familles[familyAt.value(code)];
        family["articles"] = family["articles"].get<std::int64_t>() + 1;
        family["qte"] = family["qte"].get<double>() + view.qteStock;
        sage += view.montantStock;
        for (const DepotStock& line : view.depots) {
            const double valeur = usable(line.montantStock) ? line.montantStock : line.qteStock * view.prixAchat;
            family["valeur"] = family["valeur"].get<double>() + valeur;
            achat += line.qteStock * view.prixAchat;
            // Lines group by depot number alone; the name shown is the one on the first line met
            // with that number.
            if (!depotAt.contains(line.depotNo)) {
                depotAt.insert(line.depotNo, depots.size());
                depots.push_back(Json{{"depot_no", line.depotNo},
                                      {"depot", toStd(line.depot.isEmpty() ? QStringLiteral("Dépôt") : line.depot)},
                                      {"articles", 0}, {"qte", 0.0}, {"valeur", 0.0}, {"ruptures", 0}});
            }
            Json& depot = depots[depotAt.value(line.depotNo)];
            depot["articles"] = depot["articles"].get<std::int64_t>() + 1;
            depot["qte"] = depot["qte"].get<double>() + line.qteStock;
            depot["valeur"] = depot["valeur"].get<double>() + valeur;
            depot["ruptures"] = depot["ruptures"].get<std::int64_t>() + (line.alertes.contains(kRupture) ? 1 : 0);
        }
    }
    const auto byName = [](const char* key) {
        return [key](const Json& a, const Json& b) {
            return textLess(toQt(a[key].get<std::string>()), toQt(b[key].get<std::string>()));
        };
    };
    std::stable_sort(familles.begin(), familles.end(), byName("nom"));
    std::stable_sort(depots.begin(), depots.end(), byName("depot"));

    Json sansCode = Json::array();
    Json dormants = Json::array();
    for (const ArticleView& view : items) {
        // Tests the full code list, so an article with only a secondary barcode is not reported.
        if (view.codesBarres.isEmpty())
            sansCode.push_back(Json{{"ref", toStd(view.ref)}, {"designation", toStd(view.designation)}});
        // Movement references were trimmed when collected, so padding does not make a moved
        // article look dormant.
        if (view.qteStock > 0 && !moved.contains(view.ref))
            dormants.push_back(
                Json{{"ref", toStd(view.ref)}, {"designation", toStd(view.designation)}, {"qte", view.qteStock}});
    }

    Json valorisation = Json::object();
    valorisation["montant_stock"] = sage;
    valorisation["valeur_achat"] = achat;
    valorisation["affichee"] = usable(sage) ? sage : achat;
    valorisation["source"] = usable(sage) ? "sage" : "prix_achat";
    valorisation["articles_suivis"] = static_cast<std::int64_t>(items.size());
    Json out = Json::object();
    out["valorisation"] = std::move(valorisation);
    out["familles"] = std::move(familles);
    out["depots"] = std::move(depots);
    out["sans_code_barre"] = std::move(sansCode);
    out["dormants"] = std::move(dormants);
    return out;
}

// Applies the depot, alert and text filters together, keeping the order of items. An absent or
// empty alerte and an absent depotNo each mean no restriction.
std::vector<ArticleView> filterItems(const std::vector<ArticleView>& items, const std::optional<QString>& alerte,
                                     std::optional<std::int64_t> depotNo, const QString& query)
{
    const QStringList words = searchWords(query);
    std::vector<ArticleView> out;
    for (const ArticleView& view : items) {
        const DepotStock* line = nullptr;
        if (depotNo) {
            const auto found = std::find_if(view.depots.begin(), view.depots.end(),
                                            [&](const DepotStock& l) { return l.depotNo == *depotNo; });
            // A view without a line for the requested depot is dropped.
            if (found == view.depots.end())
                continue;
            line = &*found;
        }
        // With a depot chosen, the alert must be on that line; an alert raised only in another
        // depot does not keep the view.
        const QStringList& alertes = line ? line->alertes : view.alertes;
        if (alerte && !alerte->isEmpty() && !alertes.contains(*alerte))
            continue;
        if (!matches(words, view))
            continue;
        out.push_back(line ? seenThrough(view, *line) : view);
    }
    return out;
}

} // namespace mervantole::oracle
