#pragma once

// What the dashboard, the alert list and the reports show, from the article views.

#include "catalogue/article_view.h"

#include <vector>

namespace mervantole {

// ---- Dashboard, alert rows and reports

Json dashboardOf(const std::vector<ArticleView>& items);

// JSON array of the depot lines in alert, most severe first, then by designation and depot.
Json alertRows(const std::vector<ArticleView>& items);
Json reportsOf(const std::vector<ArticleView>& items, const std::vector<Movement>& mouvements);
// Value of one depot line: Sage's own value when it has one, else stock at purchase price.
double _valeurLigne(const ArticleView& view, const DepotStock& line);

} // namespace mervantole
