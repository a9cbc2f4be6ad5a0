#pragma once

// The dashboard's figures, counted over the ordinary views of a list; the one place they are
// counted, for the stored answers and for dashboardOf alike.

#include <QString>

#include <cstdint>
#include <string>
#include <unordered_set>

namespace mervantole {

// The dashboard over the active, stock-tracked articles (packs left out).
struct DashboardFigures {
    std::int64_t articles = 0;
    std::int64_t depots = 0;
    std::int64_t ruptures = 0;
    std::int64_t sousMinimum = 0;
    std::int64_t surstocks = 0;
    std::int64_t reserves = 0;
    // Sage's own stock value when it has one, else stock at purchase price; source "sage" or
    // "prix_achat".
    double valeur = 0;
    QString valeurSource;
};

namespace catalogue_detail {

// Fed each view, then each of its depot lines; the alert counts are counts of depot lines in
// alert, that is of alert rows.
class DashboardTally {
public:
    void addArticle(double montantStock, double qteStock, double prixAchat);
    void addLine(std::int64_t depotNo, std::uint8_t kinds);
    DashboardFigures figures() const;

private:
    DashboardFigures m_counts;
    double m_sage = 0;
    double m_achat = 0;
    std::unordered_set<std::int64_t> m_depots;
};

// The members "articles" to "reserves", then "valeur" and "valeur_source" when asked.
void appendDashboardMembers(std::string& out, const DashboardFigures& figures, bool withValue);

} // namespace catalogue_detail

} // namespace mervantole
