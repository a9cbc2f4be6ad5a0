#pragma once

// The catalogue's listing: which articles are views, with which depot lines, figures and alerts,
// in which order. Everything the catalogue shows (the stored answers of CatalogueViews and the
// article views of buildItems) is written from one listing; not part of the interface.

#include "catalogue/alert_kinds.h"
#include "catalogue/article_view.h"
#include "core/models.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <span>
#include <vector>

namespace mervantole::catalogue_detail {

// Stock figures, what is available of them, and their alert kinds: of one line, or summed.
struct ListedFigures : StockFigures {
    double disponible = 0;
    KindList kinds;
};

// One depot line of a view.
struct ListedLine : ListedFigures {
    std::int64_t depotNo = 0;
    QString depot;
};

// One view (ordinary article or pack): its texts, its figures summed over its lines, where its
// lines are in the listing.
struct ListedArticle : ListedFigures, ArticleFields {
    const InfoMap* infos = nullptr;
    bool isPack = false;
    bool packCalculable = true;
    const std::vector<NomenclatureLine>* composants = nullptr; // packs only
    std::uint32_t firstLine = 0;
    std::uint32_t lineCount = 0;
};

struct Listing {
    // The ordinary views in article order, then the packs in article order.
    std::vector<ListedArticle> articles;
    std::vector<ListedLine> lines;
    std::size_t ordinaryCount = 0;
    // The packs as built from the nomenclature; the listed packs point into them.
    std::vector<ArticleView> packs;
    // The two lists' orders, by reference in UTF-16 code unit order: the ordinary views, and all
    // views (the same as `ordinary` when there is no pack).
    std::vector<std::uint32_t> ordinary;
    std::vector<std::uint32_t> withPacks;

    std::span<const ListedLine> linesOf(const ListedArticle& article) const
    {
        return {lines.data() + article.firstLine, article.lineCount};
    }
};

// A depot line from its stock row: what is available, which alerts.
ListedLine listedLineOf(const StockRaw& row);

// The listing of a snapshot's records; packs are listed only when asked. Ordinary views are the
// active, stock-tracked articles with a reference, each with its stock rows (joined on the trimmed
// reference) or else one empty line "Sans dépôt".
Listing listCatalogue(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
                      const std::vector<NomenclatureLine>& nomenclature, bool withPacks);

} // namespace mervantole::catalogue_detail
