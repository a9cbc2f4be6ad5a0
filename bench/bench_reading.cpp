// The bridge's own side of a reading, for ./dev bench (figures only, no verdict):
//
//   bench_reading read <database> <out-dir>
//       one reading of the sample company through the `sqlcmd` on PATH, snapshot.json written to
//       <out-dir>; prints the bridge's own CPU time (children excluded), the peak and resident
//       memory, then the catalogue's times on that snapshot: the views built once per snapshot,
//       and the per-request path they replace (buildItems, dashboard, alerts, reports).
//   bench_reading reading <database> <out-dir>
//       the reading alone, without the catalogue's times (for a profiler).
//   bench_reading load <snapshot.json> stream|document
//       a stored snapshot turned into records as at start-up (streaming reader), or by the
//       document path it replaced; CPU and peak memory of that alone.
//   bench_reading views <snapshot.json> <times>
//       the views alone, built <times> times on a stored snapshot (for a profiler).
//   bench_reading parse <file>...
//       the sqlcmd output parser on saved outputs: decoding and parsing, best of five.
//
// Output: one "key value" pair per line, for bench/run_bench.py.

#include "catalogue/catalogue.h"
#include "core/clock.h"
#include "config/snapshot_file.h"
#include "core/snapshot_reader.h"
#include "platform/atomic_file.h"
#include "sage/sage_reader.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

using namespace mervantole;

namespace {

long minorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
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

// The CPU time of the first writes to 64 MB of fresh memory, per MB: what every page a reading
// takes anew costs on this machine (large under some hypervisors), a reference for its faults.
double freshMemoryMsPerMb()
{
    constexpr std::size_t size = std::size_t{64} << 20;
    char* block = static_cast<char*>(std::malloc(size));
    const double start = cpuSeconds();
    for (std::size_t i = 0; i < size; i += 4096)
        block[i] = 1;
    const double seconds = cpuSeconds() - start;
    volatile char keep = block[size / 2];
    (void)keep;
    std::free(block);
    return seconds * 1e3 / 64.0;
}

template <typename T>
T run(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr failure;
    auto wrapper = [](QCoro::Task<T> inner, std::optional<T>* out, std::exception_ptr* error,
                      QEventLoop* l) -> QCoro::Task<void> {
        try {
            out->emplace(co_await std::move(inner));
        } catch (...) {
            *error = std::current_exception();
        }
        QTimer::singleShot(0, l, &QEventLoop::quit);
    };
    auto running = wrapper(std::move(task), &result, &failure, &loop);
    if (!result && !failure)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

// CPU time of this thread: the machine is shared, and waiting for a core is not the code's time.
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

template <typename Work>
double bestSeconds(int times, Work work)
{
    double best = 1e300;
    for (int i = 0; i < times; ++i) {
        const double start = threadSeconds();
        work();
        best = std::min(best, threadSeconds() - start);
    }
    return best;
}

int read(const QString& database, const QString& outDir, bool catalogue = true)
{
    const long idleKb = statusKb("VmRSS");
    SqlProfile profile;
    profile.server = QStringLiteral("localhost\\SAGE100C");
    profile.database = database;
    const long faultsBefore = minorFaults();
    const double before = cpuSeconds();
    auto snapshot = std::make_shared<const Snapshot>(run(SageReader().read(profile)));
    // As the program saves it: written in pieces straight to the file.
    saveSnapshotFile(outDir + QStringLiteral("/snapshot.json"), *snapshot);
    const double readingCpu = cpuSeconds() - before;
    const long faults = minorFaults() - faultsBefore;
    const long peakKb = statusKb("VmHWM");

    std::printf("reading_cpu_s %.4f\n", readingCpu);
    std::printf("reading_page_faults %ld\n", faults);
    std::printf("fresh_memory_ms_per_mb %.3f\n", freshMemoryMsPerMb());
    std::printf("snapshot_bytes %lld\n", static_cast<long long>(QFileInfo(outDir + QStringLiteral("/snapshot.json")).size()));
    std::printf("reading_idle_kb %ld\nreading_peak_kb %ld\n", idleKb, peakKb);
    std::printf("articles %zu\nstock_lines %zu\nmovements %zu\n", snapshot->articles.size(), snapshot->stocks.size(),
                snapshot->mouvements.size());
    if (!catalogue)
        return 0;

    const double lines = static_cast<double>(snapshot->stocks.size());
    const double views = bestSeconds(5, [&] { CatalogueViews::build(snapshot); });
    const double perRequest = bestSeconds(3, [&] {
        const std::vector<ArticleView> items = buildItems(snapshot->articles, snapshot->stocks);
        const Json dashboard = dashboardOf(items);
        const Json alerts = alertRows(items);
        const Json reports = reportsOf(items, snapshot->mouvements);
    });
    std::printf("views_build_s %.5f\nviews_ns_per_line %.1f\n", views, views * 1e9 / lines);
    std::printf("per_request_s %.5f\nper_request_ns_per_line %.1f\n", perRequest, perRequest * 1e9 / lines);
    return 0;
}

// A stored snapshot loaded as at start-up, by the streaming reader the program uses or by the
// document path it replaced (whole file, document, records), each in a process of its own so
// that its peak is its own: CPU and peak memory above the idle process.
int load(const QString& path, const QString& way)
{
    const long idleKb = statusKb("VmRSS");
    const double before = cpuSeconds();
    std::size_t articles = 0;
    if (way == QLatin1String("document")) {
        const Snapshot snapshot = Snapshot::fromJson(parseJson(readWholeFile(path)));
        articles = snapshot.articles.size();
    } else {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return 2;
        articles = readSnapshot(file).value_or(Snapshot()).articles.size();
    }
    std::printf("load_cpu_s %.4f\nload_idle_kb %ld\nload_peak_kb %ld\nload_articles %zu\n", cpuSeconds() - before,
                idleKb, statusKb("VmHWM"), articles);
    return 0;
}

// The catalogue alone on a stored snapshot, for a profiler.
int views(const QString& path, int times)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    auto snapshot = std::make_shared<const Snapshot>(readSnapshot(file).value_or(Snapshot()));
    const double seconds = bestSeconds(times, [&] { CatalogueViews::build(snapshot); });
    std::printf("views_build_s %.5f\nviews_ns_per_line %.1f\n", seconds,
                seconds * 1e9 / static_cast<double>(snapshot->stocks.size()));
    return 0;
}

int parse(const QStringList& files)
{
    std::vector<QByteArray> outputs;
    qint64 bytes = 0;
    for (const QString& path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return 2;
        outputs.push_back(file.readAll());
        bytes += outputs.back().size();
    }
    std::size_t rows = 0;
    const double seconds = bestSeconds(5, [&] {
        rows = 0;
        for (const QByteArray& output : outputs)
            rows += SqlCmdGateway::parseOutput(output).size();
    });
    std::printf("parse_bytes %lld\nparse_rows %zu\nparse_s %.5f\nparse_mb_s %.1f\n", static_cast<long long>(bytes),
                rows, seconds, static_cast<double>(bytes) / 1e6 / seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 3 && args[0] == QLatin1String("read"))
        return read(args[1], args[2]);
    if (args.size() == 3 && args[0] == QLatin1String("reading"))
        return read(args[1], args[2], false);
    if (args.size() == 3 && args[0] == QLatin1String("load"))
        return load(args[1], args[2]);
    if (args.size() == 3 && args[0] == QLatin1String("views"))
        return views(args[1], args[2].toInt());
    if (args.size() >= 2 && args[0] == QLatin1String("parse"))
        return parse(args.mid(1));
    std::fprintf(stderr, "usage: bench_reading read|reading <database> <out-dir> | load <snapshot.json> stream|document | views <snapshot.json> <times> | parse <file>...\n");
    return 2;
}
