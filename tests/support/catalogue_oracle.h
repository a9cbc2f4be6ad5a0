#pragma once

// An independent oracle of the catalogue, for tests only: the article views, dashboard, alert rows,
// reports and article search computed the plain way, as JSON documents rebuilt on every call, with
// none of the program's own catalogue code but the packs, text folding and the JSON of the core
// records. The program computes all of this once per snapshot (CatalogueViews); tests compare its
// answers against these, byte for byte. Keep it simple and separate: it is worth something only as
// long as it shares no rule with the code it checks.

#include "catalogue/article_view.h"
#include "core/json_util.h"
#include "core/models.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace mervantole::oracle {

// Ordinary views of the active, stock-tracked articles (plus the packs when asked), sorted by
// reference in UTF-16 code unit order.
std::vector<ArticleView> buildItems(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
                                    bool includePacks = false,
                                    const std::vector<NomenclatureLine>& nomenclature = {});

// A view as a document, costs (purchase price, stock values) included.
Json itemJson(const ArticleView& view);

Json dashboardOf(const std::vector<ArticleView>& items);
Json alertRows(const std::vector<ArticleView>& items);
Json reportsOf(const std::vector<ArticleView>& items, const std::vector<Movement>& mouvements);
std::vector<ArticleView> filterItems(const std::vector<ArticleView>& items, const std::optional<QString>& alerte,
                                     std::optional<std::int64_t> depotNo, const QString& query);

} // namespace mervantole::oracle
