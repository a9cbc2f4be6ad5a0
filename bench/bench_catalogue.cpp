// The catalogue on a synthetic company: the per-request functions (buildItems, dashboard, alerts,
// reports, search) and the views the program builds once per snapshot instead.

#include "synthetic_company.h"
#include "catalogue/catalogue.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

using namespace mervantole;
using testsupport::Company;
using testsupport::makeCompany;

namespace {

// Both companies are built on the first call, whichever size is asked for, and kept until the
// program ends, so the references handed out stay valid. Callers fetch theirs before the timed
// loop, which keeps this cost out of the figures. Any count other than 20000 gets the large one: a
// new size needs its own static here, or its benchmark would time 100000 articles while counting
// items by its own argument.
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
    // The rate is in articles: ten iterations at 20000 count as 200000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildItems)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ViewsDashboardAlertsReports(benchmark::State& state)
{
    const Company& company = companyOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Built again in each iteration, so the time covers the items as well as the three
        // results, which then share this one list.
        const std::vector<ArticleView> items = buildItems(company.articles, company.stocks);
        benchmark::DoNotOptimize(dashboardOf(items));
        benchmark::DoNotOptimize(alertRows(items));
        benchmark::DoNotOptimize(reportsOf(items, company.mouvements));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ViewsDashboardAlertsReports)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What the program does instead, once per snapshot: every view, list and answer text.
void BM_CatalogueViews(benchmark::State& state)
{
    const Company& company = companyOf(static_cast<int>(state.range(0)));
    // Filled once, outside the loop, and shared as const, so an iteration times the views and not
    // the copying of the four vectors.
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->articles = company.articles;
    snapshot->stocks = company.stocks;
    snapshot->nomenclature = company.nomenclature;
    snapshot->mouvements = company.mouvements;
    const std::shared_ptr<const Snapshot> held = snapshot;
    for (auto _ : state)
        benchmark::DoNotOptimize(CatalogueViews::build(held));
    // Counted in stock lines, not articles, so this rate can't be set directly beside those of the
    // other benchmarks; the time per iteration can.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(company.stocks.size()));
}
BENCHMARK(BM_CatalogueViews)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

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
