/*
 * Generates a repeatable company in memory and can copy it into a snapshot. One pass over the
 * article indices decides by remainders which articles are kits, which lack a barcode or stock
 * rows and which have a movement. The stock figures come from a small generator with a fixed seed,
 * so equal sizes give equal data. The article reference ties the four lists together.
 */
#pragma once

// The company the benchmarks measure with: deterministic, any size.

#include "core/models.h"

#include <QStringList>

#include <cstdint>
#include <utility>
#include <vector>

namespace mervantole::bench {

struct Company {
    std::vector<ArticleRaw> articles;
    std::vector<StockRaw> stocks;
    std::vector<NomenclatureLine> nomenclature;
    std::vector<Movement> mouvements;
};

// A deterministic company: three depots, about one article in fifty a kit of three components
// (every fifth kit nesting another kit), a few articles without stock rows, French designations.
inline Company makeCompany(int articleCount)
{
    Company company;
    company.articles.reserve(static_cast<size_t>(articleCount));
    company.stocks.reserve(static_cast<size_t>(articleCount) * 3);
    std::uint32_t seed = 12345;
    // The product wraps modulo 2^32, as unsigned arithmetic does; the low 8 bits are dropped
    // because they repeat quickly in such a generator. Results run from 0 to 65535.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFF;
    };
    const QStringList words = {"Vis", "Écrou", "Crème", "Ciment", "Plâtre", "Tuyau", "Câble", "Œillet", "Boîte", "Joint"};
    const QStringList depots = {"Entrepôt Nord", "Magasin", "Dépôt Sud"};
    for (int i = 0; i < articleCount; ++i) {
        const QString ref = QStringLiteral("ART%1").arg(i, 6, 10, QLatin1Char('0'));
        ArticleRaw article;
        article.ref = ref;
        article.designation = words[i % words.size()] + QStringLiteral(" modèle %1").arg(i);
        article.famille = QStringLiteral("F%1").arg(i % 50);
        article.familleNom = QStringLiteral("Famille %1").arg(i % 50);
        article.codeBarre = i % 7 == 0 ? QString() : QStringLiteral("376%1").arg(i, 10, 10, QLatin1Char('0'));
        article.codesBarres = {article.codeBarre};
        article.prixAchat = 1.5 + i % 40;
        article.prixVente = 2.5 + i % 60;
        article.infosLibres = {{"Couleur", "Gris"}, {"Poids", "1,5"}};
        // Kits sit at 49, 99, 149 and so on, so the three articles before one exist and are never
        // kits. Article 249 takes 248, 247 and 246 in quantities 1, 2 and 3, plus kit 199, which
        // nests none itself: nesting stops there and can't loop.
        const bool isKit = i % 50 == 49;
        if (isKit) {
            article.nomenclatureType = 2;
            for (int c = 1; c <= 3; ++c)
                company.nomenclature.push_back({ref, QStringLiteral("ART%1").arg(i - c, 6, 10, QLatin1Char('0')),
                                                static_cast<double>(c), false});
            if (i % 250 == 249) // a sub-kit: the previous kit
                company.nomenclature.push_back({ref, QStringLiteral("ART%1").arg(i - 50, 6, 10, QLatin1Char('0')),
                                                1.0, false});
        } else {
            article.suiviStock = true;
            if (i % 97 != 0) {
                for (int d = 0; d < 3; ++d) {
                    // Leaves out at most one depot per article: article 5 has no row in the first,
                    // article 6 has all three.
                    if ((i + d) % 5 == 0)
                        continue;
                    // From -5 to 54, so negative stock occurs. The cast comes before the
                    // subtraction because an unsigned 3 - 5 would wrap to a huge number. This draw
                    // precedes the four below; changing their order changes the generated figures.
                    const double qte = static_cast<double>(next() % 60) - 5;
                    company.stocks.push_back({{qte, static_cast<double>(next() % 8), static_cast<double>(next() % 20),
                                               static_cast<double>(next() % 10), static_cast<double>(next() % 80),
                                               qte * article.prixAchat},
                                              ref, d + 1, depots[d]});
                }
            }
        }
        if (i % 3 == 0)
            company.mouvements.push_back({"2024-03-04 00:00:00", "FA00012", 0, 6, ref, article.designation, 2, 1,
                                          depots[0]});
        // Last, because the move empties the article whose reference and designation the movement
        // copies.
        company.articles.push_back(std::move(article));
    }
    return company;
}

// The same company as a snapshot of a reading.
inline Snapshot snapshotOf(const Company& company)
{
    Snapshot snapshot;
    snapshot.server = QStringLiteral("localhost\\SAGE100C");
    snapshot.company = QStringLiteral("MERVANTOLE_BANC");
    snapshot.syncedAt = QStringLiteral("2026-03-04T09:05:07");
    snapshot.articles = company.articles;
    snapshot.stocks = company.stocks;
    snapshot.nomenclature = company.nomenclature;
    snapshot.mouvements = company.mouvements;
    return snapshot;
}

} // namespace mervantole::bench
