#pragma once

// The phone's JSON API on the shop's network: login with a bearer token, then read-only views of
// the held snapshot (articles, dashboard, alerts, reports, movements) and two things the
// storekeeper records, stock counts and deliveries, kept in a SQLite database of their own beside
// snapshot.json (with the hashes of the login tokens). Sage is never written to.
//
// Requests go through a table from (method, path) to handler: the open routes first (health and
// login), then, once the token and a snapshot are there, the signed-in ones. A handler that
// cannot answer throws ApiError, which becomes a status in one place.
//
// The routes of the counts and deliveries run on a thread of their own, one at a time in the
// order they came: reading a count of a thousand lines, storing it and waiting for the disk take
// tens of milliseconds, which the event loop spends serving the other devices. Their reply is
// sent once it is ready (a change: once committed).

#include "core/models.h"
#include "lan/http_server.h"
#include "lan/login_throttle.h"
#include "lan/precompressed_answers.h"
#include "platform/worker_threads.h"
#include "lan/route_context.h"
#include "lan/stock_records.h"
#include "lan/token_table.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace mervantole {

class BridgeConfig;
class SqliteDatabase;

class LocalApi : public QObject {
    Q_OBJECT

public:
    explicit LocalApi(QObject* parent = nullptr);
    ~LocalApi() override;

    // Both are read afresh by every request; the configuration stays owned by the caller.
    void setConfig(const BridgeConfig* config);
    // The views of the held snapshot, built once by their owner when the snapshot was replaced,
    // and their stored answers in gzip (PrecompressedAnswers::build, on the same worker); without
    // them, those already held for these views are kept, else they are compressed here.
    void setViews(std::shared_ptr<const CatalogueViews> views,
                  std::shared_ptr<const PrecompressedAnswers> compressed = nullptr);
    const std::shared_ptr<const PrecompressedAnswers>& compressedAnswers() const { return m_compressed; }
    // For a caller that holds a snapshot only: builds its views once, here.
    void setSnapshot(std::shared_ptr<const Snapshot> snapshot);
    // Where the lines meant for the user's journal go (login slowdowns, faults, a file that
    // cannot be written).
    void setJournal(std::function<void(const QString&)> journal);
    // Where counts, deliveries and tokens are kept: the database "<name>.sqlite" beside `path`
    // (the JSON file of earlier versions, "stock_records.json"), opened or created, replaces the
    // one in memory. Every change is one transaction in it from now on. A JSON file found there is
    // taken over once, then renamed "<name>.json.importe"; one that cannot be read is set aside
    // under "<name>.json.illisible" (journaled). Neither ever replaces an earlier copy: a further
    // one takes the next free name ("….illisible-2" …). When the database cannot be opened, the
    // journal says why and counts and deliveries are refused (503) rather than kept in memory.
    void setRecordsFile(const QString& path);
    // The database file in use, empty while in memory.
    QString recordsDatabase() const;
    // How long a change waits while another program holds the database before it is refused
    // (503), and a login before its token cannot be kept: 5 s unless set.
    void setLockWait(std::chrono::milliseconds wait);

    // Rebinds when already listening; throws BridgeError with the socket's text when the port
    // cannot be bound. Tokens, counts and deliveries are kept across stop and start.
    QCoro::Task<void> start(int port);
    // Closes the listener and drops every open connection at once.
    QCoro::Task<void> stop();
    // Stops as stop() does, then waits for the records' thread: a change it is committing is
    // finished (stored, though its phone gets no answer), and the thread itself has ended.
    void finish();
    bool isListening() const;
    quint16 serverPort() const;

    // How fast wrong passwords slow the login down.
    void setLoginLimits(const LoginThrottle::Limits& limits) { m_throttle.setLimits(limits); }

    // Connection limits (tests shorten the idle time-out); applied at the next start.
    void setLimits(const HttpServer::Limits& limits);
    const HttpServer::Limits& limits() const;

    // Answers one request and waits for a reply worked out on the records' thread; never throws.
    HttpReply _handle(const HttpRequest& request);
    // The same without waiting: such a reply comes as HttpReply::later.
    HttpReply _respond(const HttpRequest& request);
    // The name of the first depot of the snapshot with that number, else "Dépôt <n>".
    QString depotName(std::int64_t depotNo) const;

    // Grows with every count or delivery stored: what a records answer was built from.
    std::int64_t recordsRevision() const;

    // What lives as long as the object, readable for the tests (the records once every change
    // sent before is stored).
    const TokenTable& tokens() const { return *m_tokens; }
    std::vector<Json> comptages() const;
    std::vector<Livraison> livraisons() const;

private:
    // What a route of the records works with, on the records' thread.
    struct StoreCall {
        StockRecords& records;
        RouteContext& context;
        const QString& storeFailure; // why the database could not be opened, empty when it is
        const QString& account;      // the stock account, author of the deliveries
        const std::function<void(const QString&)>& journal;
        // Runs a change; one that could not be stored becomes a refusal (503), journaled.
        template <typename Change>
        auto stored(Change change) const;
    };
    using StoreHandler = HttpReply (*)(StoreCall&);

    HttpReply _route(const HttpRequest& request);
    bool _authorized(const HttpRequest& request);

    HttpReply _health(RouteContext& context);
    HttpReply _login(RouteContext& context);
    static HttpReply _counts(StoreCall& call);
    static HttpReply _addCount(StoreCall& call);
    static HttpReply _livraisons(StoreCall& call);
    static HttpReply _addLivraison(StoreCall& call);
    static HttpReply _removeLivraison(StoreCall& call);
    // Hands a route of the records to their thread; the reply comes later.
    HttpReply _onStore(RouteContext& context, StoreHandler handler);
    // Queues the copy of the log into the database on the records' thread (once, however often
    // asked meanwhile).
    void _checkpointSoon();
    // Runs `work` on the records' thread and waits for it (setting up, tests).
    template <typename Work>
    auto _storeNow(Work work) const;
    // Opens the store at that path (":memory:" for none); false, journaled, when it cannot.
    bool _openStore(const QString& path);
    // Takes over (or sets aside) a JSON file of an earlier version.
    void _importRecordsFile(const QString& path);
    // Each distinct text once: a client that provokes the same fault again and again does not
    // flood the journal.
    void _journalOnce(const QString& text);

    const BridgeConfig* m_config = nullptr;
    std::shared_ptr<const CatalogueViews> m_views;
    std::shared_ptr<const PrecompressedAnswers> m_compressed;
    std::vector<Route> m_routes;
    HttpServer m_server;
    LoginThrottle m_throttle;
    // Declared in this order: the tables go before their database. The tokens are checked on the
    // loop, the records live on their thread, each with its own connection to the same file.
    std::unique_ptr<SqliteDatabase> m_db;
    std::unique_ptr<SqliteDatabase> m_recordsDb;
    std::unique_ptr<TokenTable> m_tokens;
    std::unique_ptr<StockRecords> m_records;
    // The records' thread: one, so that their changes are stored in the order they came.
    // The records' thread: one, so that changes are stored one at a time in the order they came,
    // and the database connection always stays on the same thread.
    mutable WorkerThreads m_store{1};
    // The write-ahead log is copied into the database file by the records' thread once a change
    // is answered, rather than by whichever commit makes it long enough: that copy and its flush
    // to disk (tens of milliseconds) would otherwise fall on every fifth count's answer.
    std::atomic<bool> m_checkpointQueued = false;
    QString m_storeFailure; // why the database could not be opened, empty when it is
    std::chrono::milliseconds m_lockWait = std::chrono::seconds(5);
    std::function<void(const QString&)> m_journal;
    std::set<QString> m_journaled;
};

} // namespace mervantole
