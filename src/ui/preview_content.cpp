/*
 * Derives the preview's texts and alert rows from one snapshot: article views first, then the
 * dashboard and alert lines computed from those views. A null snapshot gives empty texts and no
 * items.
 */
#include "ui/preview_content.h"

#include "core/format.h"
#include "core/json_util.h"

#include <utility>

namespace mervantole {

PreviewContent PreviewContent::of(std::shared_ptr<const Snapshot> snapshot)
{
    PreviewContent content;
    content.snapshot = std::move(snapshot);
    if (!content.snapshot)
        return content;
    auto items = std::make_shared<const std::vector<ArticleView>>(
        buildItems(content.snapshot->articles, content.snapshot->stocks));
    const Json dashboard = dashboardOf(*items);
    const auto count = [&dashboard](const char* key) {
        const Json* value = member(dashboard, key);
        return QString::number(value ? asInt(*value) : 0);
    };
    content.articles = count("articles");
    content.ruptures = count("ruptures");
    content.sousMinimum = count("sous_minimum");
    content.surstocks = count("surstocks");
    const Json* valeur = member(dashboard, "valeur");
    content.valeur = formatMoney(valeur ? asDouble(*valeur) : 0);
    content.alerts = alertLines(*items);
    // Moving the pointer leaves the vector at its address, so the alert rows into it stay valid.
    content.items = std::move(items);
    return content;
}

} // namespace mervantole
