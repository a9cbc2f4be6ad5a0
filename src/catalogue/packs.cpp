/*
 * Turns kit articles into views whose stock is the number of whole packs their components could
 * make, depot by depot. The kits are resolved through one set of tables built from the whole
 * snapshot; a kit that cannot be resolved is still returned, with zero counts, its direct lines as
 * components and `packCalculable` false.
 */
#include "catalogue/article_view.h"

#include "catalogue/catalogue_detail.h"
#include "catalogue/pack_tables.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <utility>

namespace mervantole {

using namespace catalogue_detail;

// ---- Packs from nomenclature

namespace {

// Type 2 is also what `PackTables::expand` follows as a nested kit when it meets it among the
// components.
bool isPack(const ArticleRaw& article)
{
    return !article.sommeil && !article.suiviStock && article.nomenclatureType == 2;
}

DepotStock packLine(std::int64_t depotNo, const QString& depot, double count)
{
    DepotStock line;
    line.depotNo = depotNo;
    line.depot = depot;
    line.qteStock = count;
    line.disponible = count;
    return line;
}

// Whole packs that the available components of one depot make.
double packCount(const Components& components, const DepotAvailability* depot)
{
    // The scarcest component decides: with 10 of A at 3 per pack and 5 of B at 2 per pack, floor
    // gives 3 and 2, so 2 packs. Negative availability counts as 0, and a component the depot
    // lacks brings the count to 0. Without components the infinity remains and becomes 0.
    double count = std::numeric_limits<double>::infinity();
    for (const auto& [ref, perPack] : components.entries()) {
        const double available = depot ? std::max(0.0, depot->byRef.value(ref, 0.0)) : 0.0;
        count = std::min(count, std::floor(available / perPack));
    }
    return std::isinf(count) ? 0.0 : count;
}

} // namespace

std::vector<ArticleView> _packItems(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
                                    const std::vector<NomenclatureLine>& nomenclature)
{
    std::vector<ArticleView> packs;
    bool anyPack = false;
    for (const ArticleRaw& article : articles)
        anyPack = anyPack || isPack(article);
    // Skips building the tables, which go through every record, when no article is a kit.
    if (!anyPack)
        return packs;

    const PackTables tables(articles, stocks, nomenclature);
    std::vector<QString> visited;
    visited.reserve(10);
    for (const ArticleRaw& article : articles) {
        if (!isPack(article))
            continue;
        QString ref = article.ref.trimmed();
        if (ref.isEmpty())
            continue;

        visited.clear();
        std::optional<Components> resolved = tables.expand(ref, visited);
        const bool calculable = resolved.has_value();
        Components components;
        if (calculable) {
            components = std::move(*resolved);
        } else if (const auto* lines = tables.linesOf(ref)) {
            // `set` keeps the last quantity of a repeated component, whereas a resolved kit adds
            // them up.
            for (const NomenclatureLine* line : *lines)
                components.set(line->componentRef.trimmed(), line->qte);
        }

        ArticleView view;
        if (tables.depots().empty()) {
            // Without depots the pack still gets one line, at zero.
            view.depots.push_back(packLine(0, QString(), 0));
        } else {
            view.depots.reserve(tables.depots().size());
            // `packCount` divides by the quantity per pack; it is called for resolved kits only,
            // whose lines all had quantities above 0.
            for (const auto& [depotNo, depot] : tables.depots())
                view.depots.push_back(packLine(depotNo, depot.name, calculable ? packCount(components, &depot) : 0.0));
        }
        // Packs are counted within a depot, not across: A in one depot and B in another make none.
        for (const DepotStock& line : view.depots)
            view.qteStock += line.qteStock;
        view.disponible = view.qteStock;

        for (const auto& [component, qte] : components.entries()) {
            // Blank references come only from the direct lines of an unresolved kit, as `expand`
            // rejects them.
            if (component.isEmpty())
                continue;
            view.composants.push_back(NomenclatureLine{ref, component, qte, false});
        }

        view.ref = std::move(ref);
        view.designation = article.designation;
        view.famille = article.famille;
        view.familleNom = article.familleNom;
        view.codeBarre = article.codeBarre;
        view.codesBarres = article.codesBarres;
        view.prixVente = article.prixVente;
        view.infosLibres = article.infosLibres;
        view.isPack = true;
        view.packCalculable = calculable;
        packs.push_back(std::move(view));
    }
    return packs;
}

} // namespace mervantole
