/*
 * Builds test data in two steps: makeCompany turns an article count into raw rows, and snapshotOf
 * copies those rows into a Snapshot with a fixed server, company and time. Kits, prices, barcodes,
 * depots and movements follow from remainders of the article's index, while the stock figures come
 * from a small generator with a constant seed. The same count therefore gives the same rows on
 * each call. The order of the draws is part of the result: one more draw, or two swapped, changes
 * the later figures.
 */
#pragma once

// A synthetic company of any size, for benchmarks and the tests that need volume: deterministic,
// three depots, about one article in fifty a kit of three components (every fifth kit nesting
// another kit), a few articles without stock rows, French designations.

#include "snapshot_builders.h"

#include "core/models.h"

#include <QStringList>

#include <cstdint>
#include <utility>
#include <vector>

namespace testsupport {

struct Company {
    std::vector<mervantole::ArticleRaw> articles;
    std::vector<mervantole::StockRaw> stocks;
    std::vector<mervantole::NomenclatureLine> nomenclature;
    std::vector<mervantole::Movement> mouvements;
};

// The count must be zero or more, because it is cast to size_t for the reservations and a negative
// one would become huge.
inline Company makeCompany(int articleCount)
{
    Company company;
    company.articles.reserve(static_cast<size_t>(articleCount));
    company.stocks.reserve(static_cast<size_t>(articleCount) * 3);
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on each
        // platform. The low eight bits are dropped because they repeat soonest in this kind of
        // generator.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFF;
    };
    const QStringList words = {"Vis",   "Écrou", "Crème",  "Ciment", "Plâtre",
                               "Tuyau", "Câble", "Œillet", "Boîte",  "Joint"};
    const QStringList depots = {"Entrepôt Nord", "Magasin", "Dépôt Sud"};
    const auto refOf = [](int i) { return QStringLiteral("ART%1").arg(i, 6, 10, QLatin1Char('0')); };
    for (int i = 0; i < articleCount; ++i) {
        const QString ref = refOf(i);
        const bool isKit = i % 50 == 49;
        const QString designation = words[i % words.size()] + QStringLiteral(" modèle %1").arg(i);
        ArticleRaw article = isKit ? kit(ref, designation) : tracked(ref, designation);
        article.famille = QStringLiteral("F%1").arg(i % 50);
        article.familleNom = QStringLiteral("Famille %1").arg(i % 50);
        article.codeBarre = i % 7 == 0 ? QString() : QStringLiteral("376%1").arg(i, 10, 10, QLatin1Char('0'));
        article.codesBarres = {article.codeBarre};
        article.prixAchat = 1.5 + i % 40;
        article.prixVente = 2.5 + i % 60;
        article.infosLibres = {{"Couleur", "Gris"}, {"Poids", "1,5"}};
        if (isKit) {
            // Kit 49 takes articles 48, 47 and 46 in quantities 1, 2 and 3. Kit 249 also takes kit
            // 199.
            for (int c = 1; c <= 3; ++c)
                company.nomenclature.push_back(part(ref, refOf(i - c), c));
            if (i % 250 == 249) // a sub-kit: the previous kit
                company.nomenclature.push_back(part(ref, refOf(i - 50), 1));
        } else if (i % 97 != 0) {
            for (int d = 0; d < 3; ++d) {
                // Leaves some depots without a row: article 4 has none in the second depot,
                // article 5 none in the first.
                if ((i + d) % 5 == 0)
                    continue;
                // One draw of the generator per figure, in this order.
                StockFigures figures;
                // The cast comes before the subtraction, since an unsigned 0 - 5 would wrap. The
                // range is -5 to 54, so negative stock occurs.
                figures.qteStock = static_cast<double>(next() % 60) - 5;
                figures.qteReservee = next() % 8;
                figures.qteCommandee = next() % 20;
                figures.qteMini = next() % 10;
                figures.qteMaxi = next() % 80;
                figures.montantStock = figures.qteStock * article.prixAchat;
                company.stocks.push_back(stock(ref, d + 1, depots[d], figures));
            }
        }
        if (i % 3 == 0) {
            Movement m = movement("2024-03-04 00:00:00", 6, ref, 2, 1, depots[0], "FA00012");
            // Must stay ahead of the move of the article below, which would leave the designation
            // empty.
            m.designation = article.designation;
            company.mouvements.push_back(std::move(m));
        }
        company.articles.push_back(std::move(article));
    }
    return company;
}

// The same company as a snapshot of a reading.
inline mervantole::Snapshot snapshotOf(const Company& company)
{
    mervantole::Snapshot snapshot;
    snapshot.server = QStringLiteral("localhost\\SAGE100C");
    snapshot.company = QStringLiteral("MERVANTOLE_BANC");
    snapshot.syncedAt = QStringLiteral("2026-03-04T09:05:07");
    snapshot.articles = company.articles;
    snapshot.stocks = company.stocks;
    snapshot.nomenclature = company.nomenclature;
    snapshot.mouvements = company.mouvements;
    return snapshot;
}

} // namespace testsupport
