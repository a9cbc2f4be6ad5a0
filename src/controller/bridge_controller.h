#pragma once

#include "catalogue/catalogue_views.h"
#include "config/bridge_config.h"
#include "controller/scheduler.h"
#include "core/models.h"
#include "lan/local_api.h"
#include "remote/vps_sync.h"
#include "sage/cash_sage_reader.h"
#include "sage/sage_reader.h"
#include "sage/sql_discovery.h"
#include "sage/transit_sage_reader.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace mervantole {

// The run-time owner of everything the bridge does: configuration, last snapshot, readers,
// status texts, journal, timers, and the cycle of reading and sending. Every change the UI shows
// is followed by a synchronous notification of the subscribers, in registration order.
class BridgeController : public QObject {
    Q_OBJECT

public:
    explicit BridgeController(QObject* parent = nullptr);
    ~BridgeController() override;

    // What start() reads of snapshot.json away from the event loop: the snapshot and its views,
    // or none (no file, or not an object). A file that cannot be read fails the read instead.
    struct StoredSnapshot {
        std::shared_ptr<const Snapshot> snapshot;
        std::shared_ptr<const CatalogueViews> views;
        std::shared_ptr<const PrecompressedAnswers> compressed;
    };

    // Observers: called synchronously on every notification, in registration order.
    int subscribe(std::function<void()> callback);
    void unsubscribe(int id);

    void setScheduler(Scheduler scheduler);

    // The live configuration: what the next reading, push, timer or save uses.
    const BridgeConfig& config() const { return m_config; }
    // Replaces the live configuration (the window's working copy, collected); nothing is saved,
    // nothing restarted: saveAndApply() does both.
    void applyConfig(BridgeConfig config);
    // Writes the live configuration to config.json; throws when it cannot be written.
    void saveConfig();

    // What the window shows. Every change is followed by a notification.
    const QStringList& journal() const { return m_journal; }
    const QStringList& instances() const { return m_instances; }
    const QStringList& databases() const { return m_databases; }
    const std::shared_ptr<const Snapshot>& snapshot() const { return m_snapshot; }
    // Everything the window and the phone show of snapshot(), built once each time it is replaced.
    const std::shared_ptr<const CatalogueViews>& views() const { return m_views; }
    const std::optional<Json>& cashPayload() const { return m_cashPayload; }
    const std::optional<Json>& transitPayload() const { return m_transitPayload; }
    const QString& sageStatus() const { return m_sageStatus; }
    const QString& cashStatus() const { return m_cashStatus; }
    const QString& transitStatus() const { return m_transitStatus; }
    const QString& serverStatus() const { return m_serverStatus; }
    // The address the phone reaches the LAN API at; empty while it does not listen.
    const QString& lanHost() const { return m_lanHost; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    bool busy() const { return m_busy; }
    // True once start() has read config.json (or failed to).
    bool loaded() const { return m_loaded; }
    // True while start() reads the stored snapshot on a worker.
    bool restoring() const { return m_restoring; }
    // A module reading not yet sent to the server.
    bool cashPending() const { return m_cashPending; }
    bool transitPending() const { return m_transitPending; }

    // Runs one step and gives back why it failed, as the French text the journal shows, or
    // nothing when it went through. The one place a step's failure is caught.
    static QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<void> step);

    // Lifecycle and journal. start() reads config.json, starts the LAN server without waiting
    // for the stored snapshot, and ends once that snapshot is held (or dropped, see
    // _restoreSnapshot) and the instances are listed.
    QCoro::Task<void> start();
    void dispose();
    // For the owner going away: disposes at once, and frees the object as soon as none of its
    // operations is still under way (they resume on the event loop and would otherwise write into
    // freed memory). Use instead of deleting a controller that may be busy.
    // Stops what runs at once as well: the LAN server and its records' thread (a change being
    // committed is finished first), the exchanges with the server (aborted).
    void retire();
    // For the program's end, once its window is gone: retires every controller, kills the child
    // processes under way and runs the event loop until every controller is freed or `limit` has
    // passed, then waits for the workers of the global pool. True when nothing was left running.
    static bool endAll(std::chrono::milliseconds limit);
    void note(const QString& message);

    // Reading cycle.
    QCoro::Task<void> readSage(std::optional<std::int64_t> syncRequestId = std::nullopt);

    // Connection actions and LAN exposure.
    QCoro::Task<void> testConnection();
    QCoro::Task<void> loadDatabases();
    QCoro::Task<void> saveAndApply();
    QCoro::Task<void> discover();
    QCoro::Task<void> applyLan();

    // Module readings and sending.
    QCoro::Task<void> send(bool includeStock);

private:
    // The tests' way to private steps and to state they set up by hand.
    friend struct BridgeControllerProbe;

    // Counts an operation under way for the life of a coroutine frame.
    class Flight {
    public:
        explicit Flight(BridgeController* owner);
        ~Flight();
        Flight(const Flight&) = delete;
        Flight& operator=(const Flight&) = delete;

    private:
        // Tracked, so that a controller deleted outright (not retired) is never touched again.
        QPointer<BridgeController> m_owner;
    };

    // One account on the server, in sending order (see send()).
    struct Push {
        bool due;                // something to send for this account
        bool accountReady;       // account and password filled in
        QString missingAccount;  // said when due without an account; empty: skipped quietly
        QString prefix;
        QString* status;         // the module's own status text, when it has one
        bool* pending;
        std::function<QCoro::Task<QString>()> run;
    };

    void notify();
    static QString _clean(const std::exception_ptr& failure);
    static QString _clean(const QString& text);
    // Runs a connection action with the buttons off: refused while busy; its outcome journaled.
    QCoro::Task<void> _guard(QString successText, std::function<QCoro::Task<void>()> action);

    QCoro::Task<void> _loadConfig();
    SqlProfile _profile(std::optional<QString> database = std::nullopt) const;
    // Reads the stock, holds it and writes it to snapshot.json; stockRead is set once held.
    QCoro::Task<void> _readStock(bool& stockRead);
    // Writes the held snapshot to snapshot.json, away from the loop.
    QCoro::Task<void> _persist();
    // Holds a new snapshot: builds its views once (unless built already) and hands both to the
    // LAN API.
    void _hold(std::shared_ptr<const Snapshot> fresh, std::shared_ptr<const CatalogueViews> built = nullptr,
               std::shared_ptr<const PrecompressedAnswers> compressed = nullptr);
    // Reads snapshot.json and builds its views on a worker, then holds them on the event loop,
    // unless a snapshot was held meanwhile: a reading that ends first always wins.
    QCoro::Task<void> _restoreSnapshot();
    void _restartTimer();

    QCoro::Task<void> _testConnectionAction();
    QCoro::Task<void> _loadDatabasesAction();
    // Restarts the LAN server when its switch or port changed, and says where the phone finds it.
    QCoro::Task<void> _restartLan();
    QString _lanAddress() const;

    // Module readings, sending and cash requests.
    QCoro::Task<void> _modules(std::optional<std::int64_t> syncRequestId, bool stockRead);
    QCoro::Task<void> _readCash(std::optional<std::int64_t> syncRequestId);
    QCoro::Task<void> _readTransit();
    QCoro::Task<void> _push(const Push& push, QStringList& results);
    void _restartCashRequestPoll();
    QCoro::Task<void> _checkCashRequest();
    // Asks the server whether the cash module wants a new reading, and reads when it does.
    QCoro::Task<void> _answerCashRequest(QPointer<BridgeController> self);

    BridgeConfig m_config;
    SageReader m_reader;
    CashSageReader m_cashReader;
    TransitSageReader m_transitReader;
    SqlDiscovery m_discovery;
    LocalApi m_api;
    VpsSync m_vps;

    QStringList m_journal;
    QStringList m_instances;
    QStringList m_databases;
    std::shared_ptr<const Snapshot> m_snapshot;
    std::shared_ptr<const CatalogueViews> m_views;
    std::optional<Json> m_cashPayload;
    std::optional<Json> m_transitPayload;
    QString m_sageStatus = QStringLiteral("Sage pas encore lu.");
    QString m_cashStatus = QStringLiteral("BRUNAVELT non activé.");
    QString m_transitStatus = QStringLiteral("QUELMORADE non activé.");
    QString m_serverStatus = QStringLiteral("Serveur pas encore contacté.");
    QString m_lanHost;
    std::optional<QString> m_lastError;
    bool m_busy = false;
    bool m_loaded = false;
    bool m_restoring = false;
    std::shared_ptr<void> m_readTimer;
    std::shared_ptr<void> m_cashPollTimer;
    std::optional<QDateTime> m_lastCashRequestAt;
    std::int64_t m_lastCashRequestId = 0;
    bool m_checkingCashRequest = false;
    QString m_lastCashRequestError;
    bool m_cashPending = false;
    bool m_transitPending = false;

    std::map<int, std::function<void()>> m_subscribers;
    int m_nextSubscriber = 1;
    Scheduler m_scheduler;
    int m_inFlight = 0;
    bool m_retiring = false;
    // Counts the snapshots held, so that a stored one read meanwhile knows it is older.
    std::uint64_t m_holds = 0;
    QFuture<StoredSnapshot> m_storedLoad;
    // The port the LAN server was last started on, while it is meant to listen.
    std::optional<int> m_lanPort;
};

} // namespace mervantole
