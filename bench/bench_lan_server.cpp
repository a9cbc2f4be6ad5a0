// The LAN API alone, for ./dev bench: loads a snapshot.json as the program does at start-up
// (streamed into the records, views built once), serves it on 127.0.0.1:<port> with the stock account
// "bench" / "bench", prints its memory figures, and runs until it is stopped.
//
//   bench_lan_server <snapshot.json> <port> [stock_records.json]
//
// With the third argument, counts, deliveries and tokens are kept in the database beside that path,
// as the program keeps them beside its snapshot.

#include "catalogue/catalogue_views.h"
#include "config/bridge_config.h"
#include "config/snapshot_file.h"
#include "lan/local_api.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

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
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 2 && args.size() != 3) {
        std::fprintf(stderr, "usage: bench_lan_server <snapshot.json> <port> [stock_records.json]\n");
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
    {
        auto snapshot = loadSnapshotFile(args[0]);
        if (!snapshot)
            return 2;
        api.setViews(CatalogueViews::build(snapshot));
    }
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    std::printf("server_idle_kb %ld\nserver_rss_kb %ld\nserver_peak_kb %ld\n", idleKb, statusKb("VmRSS"),
                statusKb("VmHWM"));
    std::fflush(stdout);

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
