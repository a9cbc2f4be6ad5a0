#pragma once

#include "catalogue/catalogue_views.h"
#include "config/bridge_config.h"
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

// How the controller schedules its timers. The default runs Qt timers on the event loop; tests
// swap in their own to observe periods and fire ticks without waiting.
struct Scheduler {
    // A periodic timer; dropping the returned handle cancels it.
    std::function<std::shared_ptr<void>(std::chrono::milliseconds period, std::function<void()> tick)> periodic;
    // A one-shot action; it cannot be cancelled.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> action)> singleShot;

    static Scheduler qtTimers();
};

// The run-time owner of everything the bridge does: configuration, last snapshot, readers,
// status texts, journal, timers, and the cycle of reading and sending. Every change the UI shows
// is followed by a synchronous notification of the subscribers, in registration order.
class BridgeController : public QObject {
    Q_OBJECT

public:
    explicit BridgeController(QObject* parent = nullptr);
    ~BridgeController() override;

    BridgeConfig config;
    SageReader reader;
    CashSageReader cashReader;
    TransitSageReader transitReader;
    SqlDiscovery discovery;
    LocalApi api;
    VpsSync vps;

    QStringList journal;
    QStringList instances;
    QStringList databases;
    std::shared_ptr<const Snapshot> snapshot;
    // Everything the window and the phone show of `snapshot`, built once each time it is replaced.
    std::shared_ptr<const CatalogueViews> views;
    std::optional<Json> cashPayload;
    std::optional<Json> transitPayload;
    QString sageStatus = QStringLiteral("Sage pas encore lu.");
    QString cashStatus = QStringLiteral("BRUNAVELT non activé.");
    QString transitStatus = QStringLiteral("QUELMORADE non activé.");
    QString serverStatus = QStringLiteral("Serveur pas encore contacté.");
    QString lanHost;
    std::optional<QString> lastError;
    bool busy = false;
    bool loaded = false;
    // True while start() reads the stored snapshot on a worker.
    bool restoring = false;
    std::shared_ptr<void> readTimer;
    std::shared_ptr<void> cashPollTimer;
    std::optional<QDateTime> lastCashRequestAt;
    std::int64_t lastCashRequestId = 0;
    bool checkingCashRequest = false;
    QString lastCashRequestError;
    bool cashPending = false;
    bool transitPending = false;

    // Observers: called synchronously on every notification, in registration order.
    int subscribe(std::function<void()> callback);
    void unsubscribe(int id);

    void setScheduler(Scheduler scheduler);

    // What start() reads of snapshot.json away from the event loop: the snapshot and its views,
    // none (no file, or not an object), or the French text of why it could not be read.
    struct StoredSnapshot {
        std::shared_ptr<const Snapshot> snapshot;
        std::shared_ptr<const CatalogueViews> views;
        std::shared_ptr<const PrecompressedAnswers> compressed;
        std::optional<QString> error;
    };

    // Lifecycle and journal. start() reads config.json, starts the LAN server without waiting
    // for the stored snapshot, and ends once that snapshot is held (or dropped, see
    // _restoreSnapshot) and the instances are listed.
    QCoro::Task<void> start();
    void dispose();
    // For the owner going away: disposes at once, and frees the object as soon as none of its
    // operations is still under way (they resume on the event loop and would otherwise write into
    // freed memory). Use instead of deleting a controller that may be busy.
    void retire();
    void note(const QString& message);
    static QString _clean(const std::exception_ptr& failure);
    static QString _clean(const QString& text);
    QCoro::Task<void> _guard(QString successText, std::function<QCoro::Task<void>()> action);

    // Reading cycle.
    QCoro::Task<void> readSage(std::optional<std::int64_t> syncRequestId = std::nullopt);
    SqlProfile _profile(std::optional<QString> database = std::nullopt) const;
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

    // Connection actions and LAN exposure.
    QCoro::Task<void> testConnection();
    QCoro::Task<void> loadDatabases();
    QCoro::Task<void> saveAndApply();
    QCoro::Task<void> discover();
    QCoro::Task<void> applyLan();
    QString _lanAddress() const;

    // Module readings, sending and cash requests.
    QCoro::Task<void> send(bool includeStock);
    void _restartCashRequestPoll();
    QCoro::Task<void> _checkCashRequest();

private:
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

    void notify();
    QCoro::Task<void> _testConnectionAction();
    QCoro::Task<void> _loadDatabasesAction();
    QCoro::Task<void> _modules(std::optional<std::int64_t> syncRequestId, bool stockRead);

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
