#pragma once

// The alert list: one row per depot line in alert, most severe first, then by designation and
// depot; the one place its rows are made, ordered and written.

#include "catalogue/alert_kinds.h"
#include "catalogue/article_view.h"
#include "core/models.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mervantole {

// One depot line in alert.
struct AlertRow {
    QString niveau; // the most severe kind of the line
    QString ref;
    QString designation;
    QString depot;
    std::int64_t depotNo = 0;
    double qte = 0;
    double mini = 0;
    double maxi = 0;
    double reservee = 0;
    std::uint8_t kinds = 0; // AlertKind bits

    QStringList alertes() const { return alertKindNames(kinds); }
    // What is missing to reach the minimum, 0 when nothing is.
    double manquant() const { return qte < mini ? mini - qte : 0; }
};

namespace catalogue_detail {

// The row of a depot line of a view; none when the line is in no alert.
std::optional<AlertRow> alertRowOf(const ArticleFields& article, std::int64_t depotNo, const QString& depot,
                                   const StockFigures& figures, std::uint8_t kinds);
// Rows made in list order, put in the list's order (the same rows in, the same order out).
void sortAlertRows(std::vector<AlertRow>& rows);
// The rows as a JSON array.
void appendAlertRows(std::string& out, const std::vector<AlertRow>& rows);

} // namespace catalogue_detail

} // namespace mervantole
