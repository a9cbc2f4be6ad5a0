#include "catalogue/article_view.h"

#include "catalogue/catalogue_detail.h"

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

// Component reference to quantity per kit, in order of first insertion.
class Components {
public:
    void add(const QString& ref, double qte)
    {
        if (double* existing = find(ref))
            *existing += qte;
        else
            insert(ref, qte);
    }
    void set(const QString& ref, double qte)
    {
        if (double* existing = find(ref))
            *existing = qte;
        else
            insert(ref, qte);
    }
    const std::vector<std::pair<QString, double>>& entries() const { return m_entries; }

private:
    // Kits are small: a linear scan wins until a kit is large enough to need an index.
    static constexpr size_t kIndexFrom = 16;

    double* find(const QString& ref)
    {
        if (m_entries.size() < kIndexFrom) {
            for (auto& entry : m_entries) {
                if (entry.first == ref)
                    return &entry.second;
            }
            return nullptr;
        }
        const auto found = m_index.constFind(ref);
        return found == m_index.constEnd() ? nullptr : &m_entries[found.value()].second;
    }
    void insert(const QString& ref, double qte)
    {
        m_entries.emplace_back(ref, qte);
        if (m_entries.size() == kIndexFrom) {
            for (size_t i = 0; i < m_entries.size(); ++i)
                m_index.insert(m_entries[i].first, i);
        } else if (m_entries.size() > kIndexFrom) {
            m_index.insert(ref, m_entries.size() - 1);
        }
    }

    std::vector<std::pair<QString, double>> m_entries;
    QHash<QString, size_t> m_index;
};

struct DepotAvailability {
    QString name;
    QHash<QString, double> byRef;
};

class PackTables {
public:
    PackTables(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
               const std::vector<NomenclatureLine>& nomenclature)
    {
        m_articles.reserve(static_cast<qsizetype>(articles.size()));
        for (const ArticleRaw& article : articles)
            m_articles.insert(article.ref.trimmed(), &article);
        for (const NomenclatureLine& line : nomenclature)
            m_lines[line.ref.trimmed()].push_back(&line);
        for (const StockRaw& row : stocks) {
            DepotAvailability& depot = m_depots[row.depotNo];
            depot.name = row.depot;
            depot.byRef[row.ref.trimmed()] += row.qteStock - row.qteReservee;
        }
    }

    // Resolves a kit into its base components; none when any line of it, at any level, is unusable.
    // `visited` holds the kits being expanded on the way down: it bounds the nesting and stops
    // cycles. It is restored before returning, so callers see their own set unchanged.
    std::optional<Components> expand(const QString& ref, std::vector<QString>& visited) const
    {
        if (visited.size() >= kMaxNesting || std::find(visited.begin(), visited.end(), ref) != visited.end())
            return std::nullopt;
        const auto found = m_lines.constFind(ref);
        if (found == m_lines.constEnd() || found->empty())
            return std::nullopt;

        visited.push_back(ref);
        std::optional<Components> result = expandLines(found.value(), visited);
        visited.pop_back();
        return result;
    }

    const std::vector<const NomenclatureLine*>* linesOf(const QString& ref) const
    {
        const auto found = m_lines.constFind(ref);
        return found == m_lines.constEnd() ? nullptr : &found.value();
    }

    const std::map<std::int64_t, DepotAvailability>& depots() const { return m_depots; }

private:
    static constexpr size_t kMaxNesting = 10;

    std::optional<Components> expandLines(const std::vector<const NomenclatureLine*>& lines,
                                          std::vector<QString>& visited) const
    {
        Components result;
        for (const NomenclatureLine* line : lines) {
            const QString component = line->componentRef.trimmed();
            if (component.isEmpty() || line->qte <= 0 || line->variable)
                return std::nullopt;
            const ArticleRaw* article = m_articles.value(component, nullptr);
            if (!article || article->sommeil)
                return std::nullopt;
            if (article->nomenclatureType == 2) {
                const std::optional<Components> sub = expand(component, visited);
                if (!sub)
                    return std::nullopt;
                for (const auto& [ref, qte] : sub->entries())
                    result.add(ref, qte * line->qte);
            } else {
                if (!article->suiviStock)
                    return std::nullopt;
                result.add(component, line->qte);
            }
        }
        return result;
    }

    QHash<QString, const ArticleRaw*> m_articles;
    QHash<QString, std::vector<const NomenclatureLine*>> m_lines;
    std::map<std::int64_t, DepotAvailability> m_depots;
};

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
            for (const NomenclatureLine* line : *lines)
                components.set(line->componentRef.trimmed(), line->qte);
        }

        ArticleView view;
        if (tables.depots().empty()) {
            view.depots.push_back(packLine(0, QString(), 0));
        } else {
            view.depots.reserve(tables.depots().size());
            for (const auto& [depotNo, depot] : tables.depots())
                view.depots.push_back(packLine(depotNo, depot.name, calculable ? packCount(components, &depot) : 0.0));
        }
        for (const DepotStock& line : view.depots)
            view.qteStock += line.qteStock;
        view.disponible = view.qteStock;

        for (const auto& [component, qte] : components.entries()) {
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
