#pragma once

#include "catalogue/catalogue.h"
#include "core/models.h"

#include <QString>

#include <memory>
#include <vector>

namespace mervantole {

// What the preview shows of one snapshot: five figures and the depot lines in alert. Computed
// once per snapshot, from nothing but the snapshot, so that it can be computed away from the
// event loop; the alert rows point into `items`, which the content keeps alive.
struct PreviewContent {
    std::shared_ptr<const Snapshot> snapshot;
    std::shared_ptr<const std::vector<ArticleView>> items;
    std::vector<AlertLine> alerts;

    // The figures as the page shows them.
    QString articles;
    QString ruptures;
    QString sousMinimum;
    QString surstocks;
    QString valeur;

    static PreviewContent of(std::shared_ptr<const Snapshot> snapshot);
};

} // namespace mervantole
