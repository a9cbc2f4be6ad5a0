/*
 * Turns a list of article views into the JSON of the dashboard, the alert list and the reports.
 * The builders feed the views to a tally or a list of rows, let shared writers append JSON text to
 * a string, then parse that text into the Json they return. The alert names of a depot line become
 * a bit mask through kindsNamed before they are counted or turned into a row.
 */
#include "catalogue/reports.h"

#include "catalogue/alert_rows.h"
#include "catalogue/dashboard_tally.h"
#include "catalogue/report_tally.h"

#include <string>

namespace mervantole {

using namespace catalogue_detail;

// The documents of a list of views, from the same tallies and writers as the stored answers.

Json dashboardOf(const std::vector<ArticleView>& items)
{
    DashboardTally tally;
    for (const ArticleView& view : items) {
        tally.addArticle(view.montantStock, view.qteStock, view.prixAchat);
        for (const DepotStock& line : view.depots)
            tally.addLine(line.depotNo, kindsNamed(line.alertes).mask());
    }
    // The writer appends members only, so the braces are put around them here.
    std::string text = "{";
    appendDashboardMembers(text, tally.figures(), true);
    text += '}';
    return parseJson(QByteArray::fromStdString(text));
}

Json alertRows(const std::vector<ArticleView>& items)
{
    std::vector<AlertRow> rows;
    for (const ArticleView& view : items)
        for (const DepotStock& line : view.depots)
            if (auto row = alertRowOf(view, line.depotNo, line.depot, line, kindsNamed(line.alertes).mask()))
                rows.push_back(std::move(*row));
    // Rows were collected article by article; the writer gets them already in display order.
    sortAlertRows(rows);
    std::string text;
    appendAlertRows(text, rows);
    return parseJson(QByteArray::fromStdString(text));
}

double _valeurLigne(const ArticleView& view, const DepotStock& line)
{
    return lineValue(line, view.prixAchat);
}

Json reportsOf(const std::vector<ArticleView>& items, const std::vector<Movement>& mouvements)
{
    // Movements go in at construction, before any article or line is counted.
    ReportTally tally(mouvements);
    for (const ArticleView& view : items) {
        tally.addArticle(view, view);
        for (const DepotStock& line : view.depots)
            tally.addLine(line.depotNo, line.depot, line, kindsNamed(line.alertes).mask());
    }
    std::string text = "{";
    tally.appendMembers(text, true);
    text += '}';
    return parseJson(QByteArray::fromStdString(text));
}

} // namespace mervantole
