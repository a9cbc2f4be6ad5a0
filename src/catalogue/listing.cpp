/*
 * Joins articles to their stock rows and lays the result out flat: each view is an entry in one
 * vector, its depot lines a contiguous run in another. Stock rows are indexed by reference, each
 * listed article appends its lines and is totalled from them, packs append theirs with figures
 * already worked out, and two lists of indices are sorted last. Views point at info maps in the
 * caller's articles or in the listing's own packs. So the articles must outlive the listing, and a
 * copied listing still points into the packs of its source.
 */
#include "catalogue/listing.h"

#include <QHash>
#include <QStringView>

#include <algorithm>
#include <utility>

namespace mervantole::catalogue_detail {

namespace {

// Stock rows grouped by trimmed reference, in their order: chained through `next`, so that
// grouping costs one hash entry per reference and no list per group.
class StockRows {
public:
    // Keeps a reference to the vector, and its keys are views into the rows' own strings, so the
    // rows must neither change nor go away while the index is in use.
    explicit StockRows(const std::vector<StockRaw>& stocks)
        : m_stocks(stocks)
        , m_next(stocks.size(), -1)
    {
        m_chains.reserve(static_cast<qsizetype>(stocks.size()));
        for (size_t i = 0; i < stocks.size(); ++i) {
            // A new reference gets a chain with head -1, which marks it as empty; later rows are
            // linked behind the tail, which keeps the input order. For rows A, B, A the chain of A
            // has head 0 and tail 2, and `m_next` is {2, -1, -1}.
            Chain& chain = m_chains[QStringView(stocks[i].ref).trimmed()];
            const auto index = static_cast<std::int32_t>(i);
            if (chain.head < 0)
                chain.head = index;
            else
                m_next[static_cast<size_t>(chain.tail)] = index;
            chain.tail = index;
        }
    }

    // Calls `visit` on each row of the reference, in order; false when there is none.
    template <typename Visit>
    bool forEach(QStringView ref, Visit&& visit) const
    {
        // Keys are trimmed and compared exactly, so the caller passes a trimmed reference in the
        // same case.
        const auto found = m_chains.constFind(ref);
        if (found == m_chains.constEnd())
            return false;
        for (std::int32_t i = found->head; i >= 0; i = m_next[static_cast<size_t>(i)])
            visit(m_stocks[static_cast<size_t>(i)]);
        return true;
    }

private:
    struct Chain {
        std::int32_t head = -1;
        std::int32_t tail = -1;
    };
    const std::vector<StockRaw>& m_stocks;
    std::vector<std::int32_t> m_next;
    QHash<QStringView, Chain> m_chains;
};

} // namespace

ListedLine listedLineOf(const StockRaw& row)
{
    ListedLine line;
    static_cast<StockFigures&>(line) = row;
    // Goes negative when more is reserved than in stock: 3 in stock with 5 reserved gives -2.
    line.disponible = row.qteStock - row.qteReservee;
    line.kinds = lineKinds(row.qteStock, row.qteReservee, row.qteMini, row.qteMaxi);
    line.depotNo = row.depotNo;
    line.depot = row.depot;
    return line;
}

namespace {

// An article's figures: its lines' quantities summed, the largest minimum and maximum, the
// kinds of its lines in order of first appearance.
void sumLines(ListedArticle& article, std::span<const ListedLine> lines)
{
    // Adds to what the article already holds, so it runs once, on a fresh entry. Lines with
    // minimums 5 and 8 give 8, while stocks of 5 and 8 give 13.
    for (const ListedLine& line : lines) {
        article.kinds.addAll(line.kinds);
        article.qteStock += line.qteStock;
        article.qteReservee += line.qteReservee;
        article.qteCommandee += line.qteCommandee;
        article.montantStock += line.montantStock;
        article.disponible += line.disponible;
        article.qteMini = std::max(article.qteMini, line.qteMini);
        article.qteMaxi = std::max(article.qteMaxi, line.qteMaxi);
    }
}

// The main bar code first, then the others, trimmed, without blanks or repeats of the main one.
QStringList barCodesOf(const ArticleRaw& article, const QString& mainCode)
{
    QStringList codes;
    if (!mainCode.isEmpty())
        codes.append(mainCode);
    // `mainCode` must come trimmed for the comparison to hold: main code 123 with others " 123 ",
    // "" and 456 gives 123, 456.
    for (const QString& code : article.codesBarres) {
        QString trimmed = code.trimmed();
        if (!trimmed.isEmpty() && trimmed != mainCode)
            codes.append(std::move(trimmed));
    }
    return codes;
}

// Packs need `suiviStock` off and ordinary views need it on, so no article is listed as both.
bool isListed(const ArticleRaw& article) { return !article.sommeil && article.suiviStock; }

void listOrdinary(Listing& listing, const std::vector<ArticleRaw>& articles, const StockRows& rows)
{
    const QString sansDepot = QStringLiteral("Sans dépôt");
    for (const ArticleRaw& article : articles) {
        if (!isListed(article))
            continue;
        QString ref = article.ref.trimmed();
        if (ref.isEmpty())
            continue;
        ListedArticle& listed = listing.articles.emplace_back();
        listed.firstLine = static_cast<std::uint32_t>(listing.lines.size());
        const bool stocked = rows.forEach(ref, [&listing](const StockRaw& row) {
            listing.lines.push_back(listedLineOf(row));
        });
        if (!stocked) {
            StockRaw none;
            none.depot = sansDepot;
            listing.lines.push_back(listedLineOf(none));
        }
        listed.lineCount = static_cast<std::uint32_t>(listing.lines.size()) - listed.firstLine;
        // Runs after the article's last line is added: the span points into `lines`, and a growing
        // vector would invalidate it.
        sumLines(listed, listing.linesOf(listed));
        listed.ref = std::move(ref);
        listed.designation = article.designation.trimmed();
        listed.famille = article.famille.trimmed();
        listed.familleNom = article.familleNom.trimmed();
        listed.codeBarre = article.codeBarre.trimmed();
        listed.codesBarres = barCodesOf(article, listed.codeBarre);
        listed.prixAchat = article.prixAchat;
        listed.prixVente = article.prixVente;
        listed.infos = &article.infosLibres;
    }
}

// Packs are few (kits of the nomenclature) and come whole from their own builder.
void listPacks(Listing& listing)
{
    for (const ArticleView& pack : listing.packs) {
        ListedArticle& listed = listing.articles.emplace_back();
        listed.firstLine = static_cast<std::uint32_t>(listing.lines.size());
        for (const DepotStock& packLine : pack.depots) {
            ListedLine& line = listing.lines.emplace_back();
            static_cast<StockFigures&>(line) = packLine;
            line.disponible = packLine.disponible;
            line.depotNo = packLine.depotNo;
            line.depot = packLine.depot;
        }
        listed.lineCount = static_cast<std::uint32_t>(pack.depots.size());
        static_cast<StockFigures&>(listed) = pack;
        listed.disponible = pack.disponible;
        static_cast<ArticleFields&>(listed) = pack;
        // This pointer and `composants` aim into `listing.packs`, so that vector must not grow or
        // be reordered afterwards.
        listed.infos = &pack.infosLibres;
        listed.isPack = true;
        listed.packCalculable = pack.packCalculable;
        listed.composants = &pack.composants;
    }
}

void sortLists(Listing& listing)
{
    // Sorts indices, so no view moves. The order is by code unit: "B" (66) comes before "a" (97).
    const auto byRef = [&articles = listing.articles](std::uint32_t a, std::uint32_t b) {
        return QStringView(articles[a].ref).compare(QStringView(articles[b].ref), Qt::CaseSensitive) < 0;
    };
    listing.ordinary.resize(listing.ordinaryCount);
    for (std::uint32_t i = 0; i < listing.ordinary.size(); ++i)
        listing.ordinary[i] = i;
    std::sort(listing.ordinary.begin(), listing.ordinary.end(), byRef);
    if (listing.packs.empty()) {
        listing.withPacks = listing.ordinary;
        return;
    }
    listing.withPacks.resize(listing.articles.size());
    for (std::uint32_t i = 0; i < listing.withPacks.size(); ++i)
        listing.withPacks[i] = i;
    std::sort(listing.withPacks.begin(), listing.withPacks.end(), byRef);
}

} // namespace

Listing listCatalogue(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
                      const std::vector<NomenclatureLine>& nomenclature, bool withPacks)
{
    Listing listing;
    if (withPacks)
        listing.packs = _packItems(articles, stocks, nomenclature);
    listing.articles.reserve(articles.size());
    // An estimate with room for one empty line per eight articles: 10000 rows and 8000 articles
    // reserve 11000. Beyond that the vector just grows.
    listing.lines.reserve(stocks.size() + articles.size() / 8);
    listOrdinary(listing, articles, StockRows(stocks));
    // Taken between the two steps, while the vector holds the ordinary views and no pack yet.
    listing.ordinaryCount = listing.articles.size();
    listPacks(listing);
    sortLists(listing);
    return listing;
}

} // namespace mervantole::catalogue_detail
