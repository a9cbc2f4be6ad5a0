#pragma once

// The tables a snapshot's packs are resolved with: kits to their base components, and what each
// depot has available of every article; not part of the catalogue's interface.

#include "core/models.h"

#include <QHash>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace mervantole::catalogue_detail {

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

} // namespace mervantole::catalogue_detail
