#pragma once

// The reports, gathered over the ordinary views of a list: families and depots with their counts,
// quantities and values, the views without bar code, the dormant ones (in stock, never moved);
// the one place they are gathered, for the stored answer and for reportsOf alike.

#include "catalogue/article_view.h"
#include "core/models.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace mervantole::catalogue_detail {

// Value of one depot line: Sage's own value when it has one, else stock at purchase price.
double lineValue(const StockFigures& line, double prixAchat);

class ReportTally {
public:
    explicit ReportTally(const std::vector<Movement>& mouvements);

    // A view, then each of its depot lines.
    void addArticle(const ArticleFields& article, const StockFigures& totals);
    void addLine(std::int64_t depotNo, const QString& depot, const StockFigures& figures, std::uint8_t kinds);

    // "familles", "depots", "sans_code_barre" and "dormants", after "valorisation" and with each
    // group's value when asked (the phone's form has none).
    void appendMembers(std::string& out, bool withValues);

private:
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
    struct Listed {
        QString ref;
        QString designation;
        double qte = 0;
    };

    void sortGroups();
    void appendValorisation(std::string& out) const;
    void appendFamilies(std::string& out, bool withValues) const;
    void appendDepots(std::string& out, bool withValues) const;
    static void appendListed(std::string& out, const std::vector<Listed>& list, bool withQte);

    QSet<QString> m_moved;
    std::vector<Family> m_families;
    QHash<QString, size_t> m_familyIndex;
    std::vector<Depot> m_depots;
    QHash<std::int64_t, size_t> m_depotIndex;
    std::vector<Listed> m_sansCode;
    std::vector<Listed> m_dormants;
    std::int64_t m_articles = 0;
    double m_sage = 0;
    double m_achat = 0;
    // The current view's family and purchase price, for its lines.
    size_t m_family = 0;
    double m_prixAchat = 0;
};

} // namespace mervantole::catalogue_detail
