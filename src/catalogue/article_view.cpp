/*
 * Fills article and depot views from a computed listing and turns views into JSON. listCatalogue
 * does the calculation; buildItems then walks the order it returned, moving out packs that are
 * already views and filling ordinary views from listed articles and their lines. Both JSON forms
 * start from the same text: toJson parses it into a document, while writeJson passes it to the
 * writer as it stands.
 */
#include "catalogue/article_view.h"

#include "catalogue/article_text.h"
#include "catalogue/listing.h"

#include <utility>

namespace mervantole {

using namespace catalogue_detail;

// A view's document and its streamed form are read from its one JSON text (article_text.h).

Json DepotStock::toJson() const
{
    std::string text;
    appendLineText(text, *this, true);
    return parseJson(QByteArray::fromStdString(text));
}

void DepotStock::writeJson(JsonWriter& writer, bool withCosts) const
{
    std::string text;
    appendLineText(text, *this, withCosts);
    writer.raw(text);
}

Json ArticleView::toJson() const
{
    std::string text;
    appendArticleText(text, *this, std::span<const DepotStock>(depots), true);
    return parseJson(QByteArray::fromStdString(text));
}

void ArticleView::writeJson(JsonWriter& writer, bool withCosts) const
{
    std::string text;
    text.reserve(1024);
    appendArticleText(text, *this, std::span<const DepotStock>(depots), withCosts);
    writer.raw(text);
}

ArticleView ArticleView::forDepot(const DepotStock& line) const
{
    ArticleView view = *this;
    // The cast assigns the StockFigures part alone, so texts, prices and pack fields stay those of
    // the article.
    static_cast<StockFigures&>(view) = line;
    view.disponible = line.disponible;
    view.alertes = line.alertes;
    view.niveau = line.niveau;
    // The caller may pass an element of this view's own depots: the list replaced here belongs to
    // the copy, so the reference stays valid.
    view.depots = {line};
    return view;
}

namespace {

DepotStock depotStockOf(const ListedLine& listed)
{
    DepotStock line;
    static_cast<StockFigures&>(line) = listed;
    line.depotNo = listed.depotNo;
    line.depot = listed.depot;
    line.disponible = listed.disponible;
    line.alertes = listed.kinds.names();
    line.niveau = listed.kinds.worstName();
    return line;
}

// Fills a fresh view in place, so that a view is never moved once built.
void fillView(ArticleView& view, const ListedArticle& listed, std::span<const ListedLine> lines)
{
    static_cast<StockFigures&>(view) = listed;
    static_cast<ArticleFields&>(view) = listed;
    view.disponible = listed.disponible;
    view.alertes = listed.kinds.names();
    view.niveau = listed.kinds.worstName();
    view.depots.reserve(lines.size());
    for (const ListedLine& line : lines)
        view.depots.push_back(depotStockOf(line));
    // The pointer is followed without a test, so an ordinary listed article must have its infos
    // set.
    view.infosLibres = *listed.infos;
}

} // namespace

DepotStock _line(std::int64_t depotNo, const QString& depot, double qteStock, double qteReservee,
                 double qteCommandee, double qteMini, double qteMaxi, double montantStock)
{
    StockRaw row;
    // The values are matched by position, so they must follow the member order of StockFigures; a
    // swap there would compile and mix up quantities.
    static_cast<StockFigures&>(row) = {qteStock, qteReservee, qteCommandee, qteMini, qteMaxi, montantStock};
    row.depotNo = depotNo;
    row.depot = depot;
    return depotStockOf(listedLineOf(row));
}

std::vector<ArticleView> buildItems(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
                                    bool includePacks, const std::vector<NomenclatureLine>& nomenclature)
{
    Listing listing = listCatalogue(articles, stocks, nomenclature, includePacks);
    const std::vector<std::uint32_t>& order = includePacks ? listing.withPacks : listing.ordinary;
    std::vector<ArticleView> items;
    items.reserve(order.size());
    for (const std::uint32_t index : order) {
        // Indices from ordinaryCount on mean packs: with 5 ordinary articles, index 7 is packs[2].
        // A pack is moved out, so the order has to name it only once.
        if (index >= listing.ordinaryCount)
            items.push_back(std::move(listing.packs[index - listing.ordinaryCount]));
        else
            fillView(items.emplace_back(), listing.articles[index], listing.linesOf(listing.articles[index]));
    }
    return items;
}

} // namespace mervantole
