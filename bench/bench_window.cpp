// What the window costs the program when a reading brings a new snapshot: the CPU time of its
// refresh (the page shown is « Aperçu », so the alert table lays out its visible rows) beside the
// CPU time of one buildItems on the same snapshot, and the longest stretch for which the refresh
// held the event loop, seen as the longest gap between two ticks of a 10 ms timer. The event loop
// also serves the LAN API, the pushes and the cash-request poll: a long stretch is a phone kept
// waiting.
//
// The window reads the views the controller builds once per snapshot for itself and the LAN API;
// that build is the controller's work, done whether a window exists or not, so the views are built
// before the measured refresh and only the window's own work is counted. The build's CPU time is
// given beside it (views_build_cpu_ms) to read the figures against.
//
//   bench_window [benchmark options]
//   bench_window --write-snapshot FILE ARTICLES   writes the benchmark company as snapshot.json

#include "synthetic_company.h"
#include "catalogue/catalogue.h"
#include "catalogue/catalogue_views.h"
#include "controller_probe.h"
#include "core/json_util.h"
#include "platform/atomic_file.h"
#include "ui/alert_table_model.h"
#include "ui/bridge_app_state.h"
#include "ui/preview_page.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

using namespace mervantole;

namespace {

double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// No timers of the controller: the benchmark brings the snapshots itself.
Scheduler quietScheduler()
{
    Scheduler scheduler;
    scheduler.periodic = [](std::chrono::milliseconds, std::function<void()>) { return std::shared_ptr<void>(); };
    scheduler.singleShot = [](std::chrono::milliseconds, std::function<void()>) {};
    return scheduler;
}

// The window, shown on « Aperçu » at its usual size, with the views of two snapshots of the same
// company under two different pointers, so that every refresh sees a new one.
struct Window {
    std::unique_ptr<BridgeAppState> state;
    std::shared_ptr<const CatalogueViews> views[2];
    double buildItemsSeconds = 0;
    double viewsBuildSeconds = 0;

    explicit Window(int articles)
    {
        const Snapshot snapshot = testsupport::snapshotOf(testsupport::makeCompany(articles));
        for (auto& built : views) {
            const double start = cpuSeconds();
            built = CatalogueViews::build(std::make_shared<const Snapshot>(snapshot));
            viewsBuildSeconds = viewsBuildSeconds == 0 ? cpuSeconds() - start
                                                       : std::min(viewsBuildSeconds, cpuSeconds() - start);
        }

        // The reference: one buildItems on the same snapshot, the best of three.
        buildItemsSeconds = 1e9;
        for (int i = 0; i < 3; ++i) {
            const double start = cpuSeconds();
            benchmark::DoNotOptimize(buildItems(snapshot.articles, snapshot.stocks));
            buildItemsSeconds = std::min(buildItemsSeconds, cpuSeconds() - start);
        }

        state.reset(BridgeApp().createState(nullptr));
        state->controller().setScheduler(quietScheduler());
        state->resize(1360, 860);
        state->show();
        state->initialise();
        QElapsedTimer waited;
        waited.start();
        while (!state->controller().loaded() && waited.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        state->setPage(1);
        QCoreApplication::processEvents();
    }
};

Window& windowOf(int articles)
{
    static std::map<int, std::unique_ptr<Window>> windows;
    auto& window = windows[articles];
    if (!window)
        window = std::make_unique<Window>(articles);
    return *window;
}

// The longest gap between two ticks of a 10 ms timer on an idle event loop for one second: what
// this machine adds by itself (other processes, the scheduler), to read the figure below against.
double idleLoopStretch()
{
    QElapsedTimer clock;
    qint64 previous = 0;
    double longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, double(now - previous) / 1e6);
        previous = now;
    });
    QEventLoop loop;
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    clock.start();
    ticker.start();
    loop.exec();
    return longest;
}

void BM_WindowRefreshAfterReading(benchmark::State& bench)
{
    Window& window = windowOf(int(bench.range(0)));
    BridgeController& controller = window.state->controller();
    PreviewPage* preview = window.state->previewPage();
    double refreshSeconds = 0;
    double longestGap = 0;
    int turn = 0;
    for (auto _ : bench) {
        QElapsedTimer clock;
        std::vector<qint64> ticks;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&ticks, &clock] { ticks.push_back(clock.nsecsElapsed()); });
        const std::shared_ptr<const CatalogueViews>& fresh = window.views[turn++ % 2];

        clock.start();
        ticker.start();
        const double start = cpuSeconds();
        // What a reading does to the window: the controller holds the new snapshot and its views
        // (as _hold does, with the views already built), then the journal line notifies the window.
        inside(controller).views() = fresh;
        inside(controller).snapshot() = fresh->sharedSnapshot();
        inside(controller).api().setViews(fresh);
        controller.note(QStringLiteral("Sage lu : nouvelle lecture."));
        // The layout and painting of the page that follow.
        QCoreApplication::processEvents();
        window.state->repaint();
        const double spent = cpuSeconds() - start;
        const qint64 end = clock.nsecsElapsed();
        ticker.stop();
        if (preview->views() != fresh)
            bench.SkipWithError("the preview does not show the new views");

        qint64 previous = 0;
        for (const qint64 tick : ticks) {
            longestGap = std::max(longestGap, double(tick - previous) / 1e6);
            previous = tick;
        }
        longestGap = std::max(longestGap, double(end - previous) / 1e6);
        refreshSeconds += spent;
        bench.SetIterationTime(spent);
    }
    const double perRefresh = refreshSeconds / double(bench.iterations());
    bench.counters["refresh_cpu_ms"] = perRefresh * 1e3;
    bench.counters["buildItems_cpu_ms"] = window.buildItemsSeconds * 1e3;
    bench.counters["views_build_cpu_ms"] = window.viewsBuildSeconds * 1e3;
    bench.counters["refresh_per_buildItems"] = perRefresh / window.buildItemsSeconds;
    bench.counters["longest_loop_stretch_ms"] = longestGap;
    bench.counters["idle_loop_stretch_ms"] = idleLoopStretch();
    bench.counters["alert_rows"] = double(preview->alertModel()->rowCount());
}
BENCHMARK(BM_WindowRefreshAfterReading)
    ->Arg(20000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

int writeSnapshot(const char* path, int articles)
{
    const Snapshot snapshot = testsupport::snapshotOf(testsupport::makeCompany(articles));
    writeFileAtomically(QString::fromLocal8Bit(path), dumpCompact(snapshot.toJson()));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--write-snapshot") == 0) {
        QCoreApplication core(argc, argv);
        return writeSnapshot(argv[2], std::atoi(argv[3]));
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A configuration of its own: the benchmark never reads or writes the user's.
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mervantole"));
    registerMervantoleFonts();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
