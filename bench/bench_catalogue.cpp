// What one LAN request costs over a whole company: the catalogue is rebuilt from the snapshot on
// every request, so these are the figures that bound the phone's waiting time.

#include "catalogue/catalogue.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

using namespace mervantole;

namespace {

struct Company {
    std::vector<ArticleRaw> articles;
    std::vector<StockRaw> stocks;
    std::vector<NomenclatureLine> nomenclature;
    std::vector<Movement> mouvements;
};

// A deterministic company: three depots, about one article in fifty a kit of three components
// (every fifth kit nesting another kit), a few articles without stock rows, French designations.
Company makeCompany(int articleCount)
{
    Company company;
    company.articles.reserve(static_cast<size_t>(articleCount));
    company.stocks.reserve(static_cast<size_t>(articleCount) * 3);
    std::uint32_t seed = 12345;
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
                    if ((i + d) % 5 == 0)
                        continue;
                    const double qte = static_cast<double>(next() % 60) - 5;
                    company.stocks.push_back({ref, d + 1, depots[d], qte, static_cast<double>(next() % 8),
                                              static_cast<double>(next() % 20), static_cast<double>(next() % 10),
                                              static_cast<double>(next() % 80), qte * article.prixAchat});
                }
            }
        }
        if (i % 3 == 0)
            company.mouvements.push_back({"2024-03-04 00:00:00", "FA00012", 0, 6, ref, article.designation, 2, 1,
                                          depots[0]});
        company.articles.push_back(std::move(article));
    }
    return company;
}

const Company& companyOf(int articleCount)
{
    static const Company small = makeCompany(20000);
    static const Company large = makeCompany(100000);
    return articleCount == 20000 ? small : large;
}

void BM_BuildItems(benchmark::State& state)
{
    const Company& company = companyOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(buildItems(company.articles, company.stocks));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildItems)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ViewsDashboardAlertsReports(benchmark::State& state)
{
    const Company& company = companyOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const std::vector<ArticleView> items = buildItems(company.articles, company.stocks);
        benchmark::DoNotOptimize(dashboardOf(items));
        benchmark::DoNotOptimize(alertRows(items));
        benchmark::DoNotOptimize(reportsOf(items, company.mouvements));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ViewsDashboardAlertsReports)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_BuildItemsWithPacks(benchmark::State& state)
{
    const Company& company = companyOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(buildItems(company.articles, company.stocks, true, company.nomenclature));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildItemsWithPacks)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The phone's search box: build, then filter with a two-word accented query.
void BM_BuildAndSearch(benchmark::State& state)
{
    const Company& company = companyOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const std::vector<ArticleView> items = buildItems(company.articles, company.stocks);
        benchmark::DoNotOptimize(filterItems(items, std::nullopt, 2, QStringLiteral("creme 12")));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildAndSearch)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
