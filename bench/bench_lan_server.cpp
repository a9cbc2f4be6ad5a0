// The LAN API alone, for ./dev bench: loads a snapshot.json as the program does at start-up
// (streamed into the records, views built once), serves it on 127.0.0.1:<port> with the stock account
// "bench" / "bench", prints its memory figures and the time spent building the views and
// compressing their stored answers, and runs until it is stopped. With --reload-ms, the views and
// their compressed answers are built again on a worker that often and handed over on the event
// loop, as a reading does: the longest wait of a request meanwhile is the loop's share of it.
//
//   bench_lan_server <snapshot.json> <port> [stock_records.json] [--reload-ms <ms>]
//
// With the third argument, counts, deliveries and tokens are kept in the database beside that path,
// as the program keeps them beside its snapshot.

#include "catalogue/catalogue_views.h"
#include "config/bridge_config.h"
#include "config/snapshot_file.h"
#include "lan/local_api.h"
#include "lan/precompressed_answers.h"
#include "platform/worker.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <QFutureWatcher>

#include <chrono>
#include <cstdio>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace mervantole;

namespace {

long statusKb(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(static_cast<qsizetype>(std::strlen(key)) + 1).trimmed().split(' ').front().toLong();
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int reloadMs = 0;
    if (const qsizetype at = args.indexOf(QStringLiteral("--reload-ms")); at >= 0 && at + 1 < args.size()) {
        reloadMs = args[at + 1].toInt();
        args.remove(at, 2);
    }
    if (args.size() != 2 && args.size() != 3) {
        std::fprintf(stderr, "usage: bench_lan_server <snapshot.json> <port> [stock_records.json] [--reload-ms <ms>]\n");
        return 2;
    }
    BridgeConfig config;
    config.account = QStringLiteral("bench");
    config.accountPassword = QStringLiteral("bench");
    LocalApi api;
    api.setConfig(&config);
    if (args.size() == 3)
        api.setRecordsFile(args[2]);

    const long idleKb = statusKb("VmRSS");
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<const Snapshot> held;
    long viewsOnlyKb = 0;
    double viewsSeconds = 0;
    double compressSeconds = 0;
    std::size_t compressedBytes = 0;
    std::size_t plainBytes = 0;
    {
        auto snapshot = loadSnapshotFile(args[0]);
        if (!snapshot)
            return 2;
        const auto started = Clock::now();
        auto views = CatalogueViews::build(snapshot);
        viewsSeconds = std::chrono::duration<double>(Clock::now() - started).count();
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
        viewsOnlyKb = statusKb("VmRSS");
        auto compressed = PrecompressedAnswers::build(views);
        compressSeconds = compressed->buildSeconds();
        compressedBytes = compressed->compressedBytes();
        plainBytes = compressed->plainBytes();
        api.setViews(std::move(views), std::move(compressed));
        held = std::move(snapshot);
    }
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    // Read line by line by run_bench.py: the first three lines, then the rest.
    std::printf("server_idle_kb %ld\nserver_rss_kb %ld\nserver_peak_kb %ld\n", idleKb, statusKb("VmRSS"),
                statusKb("VmHWM"));
    std::printf("server_views_only_kb %ld\nviews_build_s %.4f\ncompress_s %.4f\ncompressed_bytes %zu\n"
                "stored_plain_bytes %zu\n",
                viewsOnlyKb, viewsSeconds, compressSeconds, compressedBytes, plainBytes);
    std::fflush(stdout);

    // A new snapshot now and then, as readings bring them: built and compressed on a worker,
    // handed over on the loop.
    QTimer reload;
    bool building = false;
    if (reloadMs > 0) {
        reload.setInterval(reloadMs);
        QObject::connect(&reload, &QTimer::timeout, &app, [&] {
            if (building)
                return;
            building = true;
            using Built = std::pair<std::shared_ptr<const CatalogueViews>, std::shared_ptr<const PrecompressedAnswers>>;
            auto* watcher = new QFutureWatcher<Built>(&app);
            QObject::connect(watcher, &QFutureWatcher<Built>::finished, &app, [&, watcher] {
                Built built = watcher->result();
                api.setViews(std::move(built.first), std::move(built.second));
                building = false;
                watcher->deleteLater();
            });
            watcher->setFuture(onWorker([snapshot = held] {
                auto views = CatalogueViews::build(snapshot);
                auto compressed = PrecompressedAnswers::build(views);
                return Built(std::move(views), std::move(compressed));
            }));
        });
        reload.start();
    }

    bool failed = false;
    auto start = [](LocalApi* a, int port, bool* failure) -> QCoro::Task<void> {
        try {
            co_await a->start(port);
        } catch (...) {
            *failure = true;
        }
    };
    auto task = start(&api, args[1].toInt(), &failed);
    if (failed)
        return 1;
    return app.exec();
}
