// What one LAN request costs over a whole company: the catalogue is rebuilt from the snapshot on
// every request, so these are the figures that bound the phone's waiting time.

#include "bench_company.h"
#include "catalogue/catalogue.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

using namespace mervantole;
using mervantole::bench::Company;
using mervantole::bench::makeCompany;

namespace {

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
