/*
 * Builds sorted article views from raw articles and stock rows. buildItems chains the rows by
 * trimmed reference, sorts light entries for articles and packs, then creates the views in that
 * order. Each stock row goes through _line, which derives availability and alerts, and
 * fillOrdinary combines the lines into article totals. The chains hold row indices and the entries
 * hold article pointers, so both input vectors must stay unchanged during the call.
 */
#include "catalogue/article_view.h"

#include "catalogue/catalogue_detail.h"

#include <QHash>

#include <algorithm>
#include <utility>

namespace mervantole {

using namespace catalogue_detail;

// The tests run from most to least serious, and more than one may apply. Stock 3 with minimum 4
// and reservation 5 gives sous_minimum and reserve_superieure. A minimum or maximum of zero or
// less switches off its own test.
QStringList lineAlerts(double qteStock, double qteReservee, double qteMini, double qteMaxi)
{
    QStringList alertes;
    if (qteStock <= 0)
        alertes.append(kRupture);
    else if (qteMini > 0 && qteStock < qteMini)
        alertes.append(kSousMinimum);
    if (qteMaxi > 0 && qteStock > qteMaxi)
        alertes.append(kSurstock);
    if (qteReservee > qteStock)
        alertes.append(kReserveSuperieure);
    return alertes;
}

// A lower rank is more serious. An unknown kind gets 9, behind the four known ones.
int alertRank(const QString& kind)
{
    if (kind == kRupture)
        return 0;
    if (kind == kSousMinimum)
        return 1;
    if (kind == kSurstock)
        return 2;
    if (kind == kReserveSuperieure)
        return 3;
    return 9;
}

std::optional<QString> worst(const QStringList& alertes)
{
    if (alertes.isEmpty())
        return std::nullopt;
    qsizetype best = 0;
    int bestRank = alertRank(alertes.first());
    for (qsizetype i = 1; i < alertes.size(); ++i) {
        const int rank = alertRank(alertes.at(i));
        // The strict comparison keeps the first of equally ranked alerts.
        if (rank < bestRank) {
            best = i;
            bestRank = rank;
        }
    }
    return alertes.at(best);
}

DepotStock _line(std::int64_t depotNo, const QString& depot, double qteStock, double qteReservee,
                 double qteCommandee, double qteMini, double qteMaxi, double montantStock)
{
    DepotStock line;
    line.depotNo = depotNo;
    line.depot = depot;
    line.qteStock = qteStock;
    line.qteReservee = qteReservee;
    line.qteCommandee = qteCommandee;
    line.qteMini = qteMini;
    line.qteMaxi = qteMaxi;
    line.montantStock = montantStock;
    // Not clamped: stock 3 with 5 reserved gives -2.
    line.disponible = qteStock - qteReservee;
    line.alertes = lineAlerts(qteStock, qteReservee, qteMini, qteMaxi);
    line.niveau = worst(line.alertes);
    return line;
}

namespace {

// Stock rows of one reference, chained through `next` so that grouping costs one hash entry per
// reference and no list per group.
struct RowChain {
    qsizetype head = -1;
    qsizetype tail = -1;
    qsizetype count = 0;
};

// Fills a fresh view in place, so that a view is never moved once built.
void fillOrdinary(ArticleView& view, const ArticleRaw& article, QString ref, const std::vector<StockRaw>& stocks,
                  const RowChain* chain, const std::vector<qsizetype>& next)
{
    view.ref = std::move(ref);
    if (chain) {
        view.depots.reserve(static_cast<size_t>(chain->count));
        // A negative index ends the chain, and rows come out in input order because buildItems
        // appends at the tail.
        for (qsizetype i = chain->head; i >= 0; i = next[static_cast<size_t>(i)]) {
            const StockRaw& row = stocks[static_cast<size_t>(i)];
            view.depots.push_back(_line(row.depotNo, row.depot, row.qteStock, row.qteReservee, row.qteCommandee,
                                        row.qteMini, row.qteMaxi, row.montantStock));
        }
    } else {
        // An article without stock rows still gets one line; its zero stock makes lineAlerts
        // report kRupture.
        view.depots.push_back(_line(0, QStringLiteral("Sans dépôt"), 0, 0, 0, 0, 0, 0));
    }

    for (const DepotStock& line : view.depots) {
        // The article collects each kind once, in order of first appearance, so one empty depot
        // marks it even when its total stock is positive.
        for (const QString& kind : line.alertes) {
            if (!view.alertes.contains(kind))
                view.alertes.append(kind);
        }
        view.qteStock += line.qteStock;
        view.qteReservee += line.qteReservee;
        view.qteCommandee += line.qteCommandee;
        view.montantStock += line.montantStock;
        view.disponible += line.disponible;
        // Limits are not summed: depots with minimums 4 and 10 give the article 10.
        view.qteMini = std::max(view.qteMini, line.qteMini);
        view.qteMaxi = std::max(view.qteMaxi, line.qteMaxi);
    }

    const QString mainCode = article.codeBarre.trimmed();
    if (!mainCode.isEmpty())
        view.codesBarres.append(mainCode);
    for (const QString& code : article.codesBarres) {
        QString trimmed = code.trimmed();
        // Blank codes and repeats of the main code are dropped, since the main code already stands
        // first.
        if (!trimmed.isEmpty() && trimmed != mainCode)
            view.codesBarres.append(std::move(trimmed));
    }

    view.niveau = worst(view.alertes);
    view.designation = article.designation.trimmed();
    view.famille = article.famille.trimmed();
    view.familleNom = article.familleNom.trimmed();
    view.codeBarre = mainCode;
    view.prixAchat = article.prixAchat;
    view.prixVente = article.prixVente;
    view.infosLibres = article.infosLibres;
}

} // namespace

std::vector<ArticleView> buildItems(const std::vector<ArticleRaw>& articles, const std::vector<StockRaw>& stocks,
                                    bool includePacks, const std::vector<NomenclatureLine>& nomenclature)
{
    std::vector<qsizetype> next(stocks.size(), -1);
    QHash<QString, RowChain> chains;
    chains.reserve(static_cast<qsizetype>(stocks.size()));
    for (size_t i = 0; i < stocks.size(); ++i) {
        // Rows with references A, B, A give chain A head 0, tail 2 and count 2, with next[0] = 2
        // and next[2] = -1.
        RowChain& chain = chains[stocks[i].ref.trimmed()];
        const auto index = static_cast<qsizetype>(i);
        if (chain.head < 0)
            chain.head = index;
        else
            next[static_cast<size_t>(chain.tail)] = index;
        chain.tail = index;
        ++chain.count;
    }

    // The views are sorted by their keys first and then built straight into their final place:
    // sorting or permuting the views themselves would move every heavy view once more.
    struct Entry {
        QString ref;
        const ArticleRaw* article; // ordinary view to build
        size_t pack;               // else index of a built pack view
    };
    std::vector<ArticleView> packs;
    if (includePacks)
        packs = _packItems(articles, stocks, nomenclature);
    std::vector<Entry> entries;
    entries.reserve(articles.size() + packs.size());
    for (const ArticleRaw& article : articles) {
        if (article.sommeil || !article.suiviStock)
            continue;
        QString ref = article.ref.trimmed();
        if (!ref.isEmpty())
            entries.push_back({std::move(ref), &article, 0});
    }
    // A null article pointer marks a pack, and the last member then says which one.
    for (size_t i = 0; i < packs.size(); ++i)
        entries.push_back({packs[i].ref, nullptr, i});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return textLess(a.ref, b.ref); });

    std::vector<ArticleView> items;
    items.reserve(entries.size());
    for (Entry& entry : entries) {
        if (!entry.article) {
            items.push_back(std::move(packs[entry.pack]));
            continue;
        }
        const auto found = chains.constFind(entry.ref);
        const RowChain* chain = found == chains.constEnd() ? nullptr : &found.value();
        // The chain was looked up before the reference is moved away; it points into the hash,
        // which no longer changes here.
        fillOrdinary(items.emplace_back(), *entry.article, std::move(entry.ref), stocks, chain, next);
    }
    return items;
}

} // namespace mervantole
