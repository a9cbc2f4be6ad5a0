#include "controller/bridge_controller.h"

#include "catalogue/catalogue.h"
#include "config/snapshot_file.h"
#include "core/bridge_error.h"
#include "core/clock.h"
#include "platform/lan_address.h"
#include "platform/worker.h"

#include <QPointer>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <vector>

namespace mervantole {

namespace {

// Starts a task nobody waits for (timer ticks, delayed readings). Its own failures are handled
// inside; anything unexpected still ends in the journal instead of vanishing.
QCoro::Task<void> detached(QPointer<BridgeController> owner, QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        if (owner)
            owner->note(BridgeController::_clean(std::current_exception()));
    }
}

void launch(BridgeController* owner, QCoro::Task<void> task)
{
    [[maybe_unused]] auto running = detached(QPointer<BridgeController>(owner), std::move(task));
}

const QString kNotReadYet = QStringLiteral("Sage pas encore lu.");

// Runs on a worker thread: touches nothing but the file and what it builds.
BridgeController::StoredSnapshot loadStoredSnapshot(const QString& path)
{
    BridgeController::StoredSnapshot stored;
    try {
        stored.snapshot = loadSnapshotFile(path);
        if (stored.snapshot) {
            stored.views = CatalogueViews::build(stored.snapshot);
            stored.compressed = PrecompressedAnswers::build(stored.views);
        }
    } catch (...) {
        stored.snapshot.reset();
        stored.views.reset();
        stored.compressed.reset();
        stored.error = BridgeController::_clean(std::current_exception());
    }
    return stored;
}

qsizetype arrayLength(const Json& payload, const char* key)
{
    const Json* found = member(payload, key);
    return found && found->is_array() ? static_cast<qsizetype>(found->size()) : 0;
}

} // namespace

Scheduler Scheduler::qtTimers()
{
    Scheduler scheduler;
    scheduler.periodic = [](std::chrono::milliseconds period, std::function<void()> tick) -> std::shared_ptr<void> {
        auto timer = std::make_shared<QTimer>();
        timer->setInterval(period);
        QObject::connect(timer.get(), &QTimer::timeout, std::move(tick));
        timer->start();
        return timer;
    };
    scheduler.singleShot = [](std::chrono::milliseconds delay, std::function<void()> action) {
        QTimer::singleShot(delay, std::move(action));
    };
    return scheduler;
}

BridgeController::BridgeController(QObject* parent)
    : QObject(parent)
    , m_scheduler(Scheduler::qtTimers())
{
    api.setConfig(&config);
    api.setJournal([this](const QString& line) { note(line); });
}

BridgeController::~BridgeController()
{
    readTimer.reset();
    cashPollTimer.reset();
}

int BridgeController::subscribe(std::function<void()> callback)
{
    const int id = m_nextSubscriber++;
    m_subscribers.emplace(id, std::move(callback));
    return id;
}

void BridgeController::unsubscribe(int id) { m_subscribers.erase(id); }

void BridgeController::setScheduler(Scheduler scheduler) { m_scheduler = std::move(scheduler); }

void BridgeController::notify()
{
    // A subscriber may unsubscribe itself while being called: walk a copy of the ids.
    std::vector<int> ids;
    ids.reserve(m_subscribers.size());
    for (const auto& entry : m_subscribers)
        ids.push_back(entry.first);
    for (const int id : ids) {
        const auto it = m_subscribers.find(id);
        if (it != m_subscribers.end())
            it->second();
    }
}

// ---------------------------------------------------------------- lifecycle and journal

QCoro::Task<void> BridgeController::start()
{
    const Flight flight(this);
    api.setConfig(&config);
    bool configRead = false;
    try {
        config.load();
        api.setConfig(&config);
        api.setRecordsFile(config.recordsFile());
        if (config.hasClearPasswords()) {
            // Passwords typed into config.json by hand are not left in clear until the next save.
            try {
                config.save();
                note(QStringLiteral("Mots de passe en clair de config.json protégés."));
            } catch (...) {
                note(_clean(std::current_exception()));
            }
        }
        configRead = true;
    } catch (...) {
        lastError = _clean(std::current_exception());
    }
    loaded = true;
    notify();

    // The stored snapshot of a big company takes seconds to read and to build its views: that
    // runs on a worker while the LAN server starts (its stock routes answer as without a snapshot
    // until it is held), and so does the search for SQL Server instances, which the server does
    // not need either. Both are under way at once; start() ends when everything has settled.
    // With a config.json that cannot be read, the stored snapshot is left alone, as before.
    QPointer<BridgeController> self(this);
    std::optional<QCoro::Task<void>> stored;
    if (configRead)
        stored.emplace(_restoreSnapshot());
    QCoro::Task<void> discovering = discover();
    co_await applyLan();
    if (!self)
        co_return;
    _restartTimer();
    _restartCashRequestPoll();

    if (config.autoSync && !config.database.isEmpty()) {
        m_scheduler.singleShot(std::chrono::seconds(2), [self] {
            if (self && !self->busy && !self->m_retiring)
                launch(self, self->readSage());
        });
    }
    co_await std::move(discovering);
    if (stored)
        co_await std::move(*stored);
}

QCoro::Task<void> BridgeController::_restoreSnapshot()
{
    const Flight flight(this);
    QPointer<BridgeController> self(this);
    const std::uint64_t holdsBefore = m_holds;
    m_storedLoad = onWorker([path = config.snapshotFile()] { return loadStoredSnapshot(path); });
    const QFuture<StoredSnapshot> loading = m_storedLoad;
    restoring = true;
    StoredSnapshot stored = co_await loading;
    if (!self)
        co_return;
    restoring = false;
    // The future keeps a copy of its result: let go of it, or a dropped snapshot stays in memory.
    m_storedLoad = QFuture<StoredSnapshot>();
    // A reading (or anything else) held a snapshot meanwhile: it is fresher than the file was,
    // and the file has been (or is being) replaced by it. The stored one, or its error, is dropped.
    if (m_holds != holdsBefore)
        co_return;
    if (stored.error) {
        // A reading under way gives its own outcome.
        if (!busy) {
            lastError = stored.error;
            notify();
        }
        co_return;
    }
    if (!stored.snapshot)
        co_return;
    _hold(std::move(stored.snapshot), std::move(stored.views), std::move(stored.compressed));
    // Only over the text of a program that has done nothing yet: a reading that failed, or a
    // connection test, said something newer.
    if (sageStatus == kNotReadYet)
        sageStatus = QStringLiteral("Dernière lecture locale conservée, société %1.").arg(snapshot->company);
    notify();
}

void BridgeController::dispose()
{
    readTimer.reset();
    cashPollTimer.reset();
    launch(this, api.stop());
    m_subscribers.clear();
}

BridgeController::Flight::Flight(BridgeController* owner)
    : m_owner(owner)
{
    ++m_owner->m_inFlight;
}

BridgeController::Flight::~Flight()
{
    if (m_owner && --m_owner->m_inFlight == 0 && m_owner->m_retiring)
        m_owner->deleteLater();
}

void BridgeController::retire()
{
    dispose();
    m_retiring = true;
    if (m_inFlight == 0)
        deleteLater();
}

void BridgeController::note(const QString& message)
{
    journal.prepend(clock::now().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + message);
    while (journal.size() > 80)
        journal.removeLast();
    notify();
}

QString BridgeController::_clean(const QString& text)
{
    QString cleaned = text;
    for (const QString kind : {QStringLiteral("Bad state: "), QStringLiteral("Exception: ")}) {
        const qsizetype at = cleaned.indexOf(kind);
        if (at >= 0)
            cleaned.remove(at, kind.size());
    }
    return cleaned;
}

QString BridgeController::_clean(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const BridgeError& error) {
        return _clean(error.message());
    } catch (const std::exception& error) {
        return _clean(QString::fromUtf8(error.what()));
    } catch (...) {
        return QStringLiteral("Erreur inattendue.");
    }
}

QCoro::Task<void> BridgeController::_guard(QString successText, std::function<QCoro::Task<void>()> action)
{
    const Flight flight(this);
    if (busy)
        co_return;
    busy = true;
    lastError.reset();
    notify();
    std::optional<QString> failure;
    try {
        co_await action();
    } catch (...) {
        failure = _clean(std::current_exception());
    }
    if (failure) {
        lastError = failure;
        note(*failure);
    } else {
        note(successText);
    }
    busy = false;
    notify();
}

// ---------------------------------------------------------------- reading cycle

SqlProfile BridgeController::_profile(std::optional<QString> database) const
{
    const QString chosen = database.value_or(config.database);
    if (chosen.isEmpty())
        throw BridgeError(QStringLiteral("Choisissez la société Sage."));
    SqlProfile profile;
    profile.server = config.server.trimmed();
    profile.database = chosen.trimmed();
    profile.windowsAuth = config.windowsAuth;
    profile.username = config.username.trimmed();
    profile.password = config.password;
    return profile;
}

QCoro::Task<void> BridgeController::_persist()
{
    // Tens of megabytes on a large company: written away from the loop, from the held snapshot,
    // which nothing changes.
    const QFuture<void> writing = onWorker([path = config.snapshotFile(), held = snapshot] { saveSnapshotFile(path, *held); });
    co_await writing;
}

void BridgeController::_hold(std::shared_ptr<const Snapshot> fresh, std::shared_ptr<const CatalogueViews> built,
                             std::shared_ptr<const PrecompressedAnswers> compressed)
{
    ++m_holds;
    views = built ? std::move(built) : CatalogueViews::build(fresh);
    snapshot = std::move(fresh);
    api.setViews(views, std::move(compressed));
}

QCoro::Task<void> BridgeController::readSage(std::optional<std::int64_t> syncRequestId)
{
    const Flight flight(this);
    if (busy)
        co_return;
    busy = true;
    lastError.reset();
    notify();

    bool stockRead = false;
    std::optional<QString> stockFailure;
    try {
        const SqlProfile profile = _profile();
        // Each co_await a statement of its own: GCC 12 mishandles the lifetime of temporaries
        // around an awaited value used inside a larger expression.
        Snapshot read = co_await reader.read(profile);
        auto fresh = std::make_shared<const Snapshot>(std::move(read));
        // The views of a large company take a second or more to build, and their stored answers
        // as much again to compress: away from the loop.
        using Built = std::pair<std::shared_ptr<const CatalogueViews>, std::shared_ptr<const PrecompressedAnswers>>;
        const QFuture<Built> building = onWorker([fresh] {
            std::shared_ptr<const CatalogueViews> views = CatalogueViews::build(fresh);
            std::shared_ptr<const PrecompressedAnswers> compressed = PrecompressedAnswers::build(views);
            return Built(std::move(views), std::move(compressed));
        });
        Built built = co_await building;
        _hold(std::move(fresh), std::move(built.first), std::move(built.second));
        stockRead = true;
        // The stored snapshot may still be being read at start-up (it is dropped now, being
        // older): on Windows a file open for reading cannot be replaced, so it is written after.
        if (m_storedLoad.isRunning()) {
            const QFuture<StoredSnapshot> loading = m_storedLoad;
            co_await loading;
        }
        co_await _persist();
        const DashboardFigures& dashboard = views->dashboard();
        sageStatus = QStringLiteral("Sage lu : %1 articles, %2 ruptures, %3 sous le minimum.")
                         .arg(dashboard.articles)
                         .arg(dashboard.ruptures)
                         .arg(dashboard.sousMinimum);
        note(sageStatus);
    } catch (...) {
        stockFailure = _clean(std::current_exception());
    }
    if (stockFailure) {
        sageStatus = *stockFailure;
        lastError = stockFailure;
        note(*stockFailure);
    }

    std::optional<QString> moduleFailure;
    try {
        co_await _modules(syncRequestId, stockRead);
    } catch (...) {
        moduleFailure = _clean(std::current_exception());
    }
    if (moduleFailure) {
        lastError = moduleFailure;
        note(*moduleFailure);
    }

    busy = false;
    notify();
}

void BridgeController::_restartTimer()
{
    readTimer.reset();
    if (!config.autoSync || config.database.isEmpty())
        return;
    const auto period = std::chrono::seconds(std::clamp(config.intervalSeconds, 15, 3600));
    QPointer<BridgeController> self(this);
    readTimer = m_scheduler.periodic(period, [self] {
        if (self && !self->busy && !self->m_retiring)
            launch(self, self->readSage());
    });
}

// ---------------------------------------------------------------- connection actions

QCoro::Task<void> BridgeController::testConnection()
{
    QPointer<BridgeController> self(this);
    auto action = [self]() -> QCoro::Task<void> { return self->_testConnectionAction(); };
    co_await _guard(QStringLiteral("Connexion Sage validée."), action);
}

QCoro::Task<void> BridgeController::_testConnectionAction()
{
    const Flight flight(this);
    const SqlProfile profile = _profile();
    co_await reader.gateway().open(profile);
    const SqlRows rows = co_await reader.gateway().query(profile, QStringLiteral("SELECT DB_NAME() AS name"));
    QString company = rows.empty() ? QString() : rows.front().value(u"name");
    if (company.isEmpty())
        company = profile.database;
    sageStatus = QStringLiteral("Connecté à %1 sur %2.").arg(company, profile.server);
}

QCoro::Task<void> BridgeController::loadDatabases()
{
    QPointer<BridgeController> self(this);
    auto action = [self]() -> QCoro::Task<void> { return self->_loadDatabasesAction(); };
    co_await _guard(QStringLiteral("Sociétés listées."), action);
}

QCoro::Task<void> BridgeController::_loadDatabasesAction()
{
    const Flight flight(this);
    QStringList names = co_await reader.gateway().listDatabases(_profile(QStringLiteral("master")));
    if (!config.database.isEmpty() && !names.contains(config.database))
        names.prepend(config.database);
    databases = names;
}

QCoro::Task<void> BridgeController::saveAndApply()
{
    const Flight flight(this);
    config.intervalSeconds = std::clamp(config.intervalSeconds, 15, 3600);
    config.save();
    api.setConfig(&config);
    _restartTimer();
    _restartCashRequestPoll();
    QPointer<BridgeController> self(this);
    co_await applyLan();
    if (self)
        note(QStringLiteral("Configuration enregistrée sur ce PC."));
}

QCoro::Task<void> BridgeController::discover()
{
    const Flight flight(this);
    QStringList found = co_await discovery.discoverInstances();
    if (!config.server.isEmpty() && !found.contains(config.server))
        found.prepend(config.server);
    instances = found;
    notify();
}

QCoro::Task<void> BridgeController::applyLan()
{
    const Flight flight(this);
    std::optional<QString> failure;
    try {
        // A restart drops every open connection, a phone's download under way with it: the
        // server is restarted only when the switch or the port changed, or it is not listening.
        const bool unchanged = config.lanEnabled && api.isListening() && m_lanPort == config.lanPort;
        if (!unchanged) {
            co_await api.stop();
            m_lanPort.reset();
        }
        lanHost.clear();
        if (config.lanEnabled) {
            api.setConfig(&config);
            api.setViews(views);
            if (!unchanged) {
                co_await api.start(config.lanPort);
                m_lanPort = config.lanPort;
            }
            lanHost = _lanAddress();
            note(QStringLiteral("Téléphone sur le réseau local : http://%1:%2").arg(lanHost).arg(config.lanPort));
        }
    } catch (...) {
        failure = _clean(std::current_exception());
    }
    if (failure)
        note(QStringLiteral("Réseau local indisponible : ") + *failure);
    notify();
}

QString BridgeController::_lanAddress() const
{
    return firstLanAddress();
}

// ---------------------------------------------------------------- modules, sending, cash requests

QCoro::Task<void> BridgeController::_modules(std::optional<std::int64_t> syncRequestId, bool stockRead)
{
    const Flight flight(this);
    if (config.cashEnabled) {
        cashPending = false;
        std::optional<QString> failure;
        try {
            Json payload = co_await cashReader.read(_profile());
            if (syncRequestId)
                payload["sync_request_id"] = *syncRequestId;
            cashStatus = QStringLiteral("Sage lu pour BRUNAVELT : %1 documents et %2 clients.")
                             .arg(arrayLength(payload, "documents"))
                             .arg(arrayLength(payload, "clients"));
            cashPayload = std::move(payload);
            cashPending = true;
            serverStatus = QStringLiteral("Nouvelle lecture BRUNAVELT en attente d’envoi au serveur.");
            note(cashStatus);
        } catch (...) {
            failure = _clean(std::current_exception());
        }
        if (failure) {
            cashStatus = *failure;
            note(QStringLiteral("BRUNAVELT : ") + *failure);
            lastError = failure;
        }
    }

    if (config.transitEnabled && stockRead) {
        transitPending = false;
        std::optional<QString> failure;
        try {
            Json payload = co_await transitReader.read(_profile(), snapshot);
            transitStatus = QStringLiteral("Sage lu pour QUELMORADE : %1 articles et %2 fournisseurs.")
                                .arg(arrayLength(payload, "articles"))
                                .arg(arrayLength(payload, "suppliers"));
            transitPayload = std::move(payload);
            transitPending = true;
            note(transitStatus);
        } catch (...) {
            failure = _clean(std::current_exception());
        }
        if (failure) {
            transitStatus = *failure;
            note(QStringLiteral("QUELMORADE : ") + *failure);
            lastError = failure;
        }
    }

    const bool stockAccount = !config.account.isEmpty() && !config.accountPassword.isEmpty();
    const bool cashAccount = config.cashEnabled && !config.cashAccount.isEmpty() && !config.cashPassword.isEmpty();
    const bool transitAccount
        = config.transitEnabled && !config.transitAccount.isEmpty() && !config.transitPassword.isEmpty();
    if (!config.vpsUrl.isEmpty() && (stockAccount || cashAccount || transitAccount))
        co_await send(stockRead);
}

QCoro::Task<void> BridgeController::send(bool includeStock)
{
    const Flight flight(this);
    QStringList results;
    std::exception_ptr unexpected;
    try {
        // One entry per account on the server, in sending order. A push that fails is reported
        // under its prefix and leaves its payload pending for the next round.
        struct Push {
            bool due;                // something to send for this account
            bool accountReady;       // account and password filled in
            QString missingAccount;  // said when due without an account; empty: skipped quietly
            QString prefix;
            QString* status;         // the module's own status text, when it has one
            bool* pending;
            std::function<QCoro::Task<QString>()> run;
        };
        const std::vector<Push> pushes{
            {includeStock && snapshot != nullptr, !config.account.isEmpty() && !config.accountPassword.isEmpty(), {},
             QStringLiteral("Magasinier : "), nullptr, nullptr,
             [this] { return vps.push(config, snapshot); }},
            {config.cashEnabled && cashPending && cashPayload.has_value(),
             !config.cashAccount.isEmpty() && !config.cashPassword.isEmpty(),
             QStringLiteral("BRUNAVELT : compte ou mot de passe manquant, envoi non effectué."),
             QStringLiteral("BRUNAVELT : "), &cashStatus, &cashPending,
             [this] { return vps.pushCash(config, *cashPayload); }},
            {config.transitEnabled && transitPending && transitPayload.has_value(),
             !config.transitAccount.isEmpty() && !config.transitPassword.isEmpty(), {},
             QStringLiteral("QUELMORADE : "), &transitStatus, &transitPending,
             [this] { return vps.pushTransit(config, *transitPayload); }},
        };
        for (const Push& push : pushes) {
            if (!push.due)
                continue;
            if (!push.accountReady) {
                if (!push.missingAccount.isEmpty())
                    results << push.missingAccount;
                continue;
            }
            std::optional<QString> failure;
            try {
                results << co_await push.run();
                if (push.pending)
                    *push.pending = false;
            } catch (...) {
                failure = _clean(std::current_exception());
            }
            if (failure) {
                if (push.status)
                    *push.status = *failure;
                lastError = failure;
                results << push.prefix + *failure;
            }
        }

        serverStatus = results.isEmpty() ? QStringLiteral("Aucun compte à synchroniser.") : results.join(QStringLiteral("  "));
        note(serverStatus);
    } catch (...) {
        unexpected = std::current_exception();
    }
    notify();
    if (unexpected)
        std::rethrow_exception(unexpected);
}

void BridgeController::_restartCashRequestPoll()
{
    cashPollTimer.reset();
    if (!config.cashEnabled || config.cashAccount.isEmpty() || config.cashPassword.isEmpty() || config.vpsUrl.isEmpty())
        return;
    QPointer<BridgeController> self(this);
    auto check = [self] {
        if (self && !self->busy && !self->checkingCashRequest && !self->m_retiring)
            launch(self, self->_checkCashRequest());
    };
    cashPollTimer = m_scheduler.periodic(std::chrono::seconds(5), check);
    m_scheduler.singleShot(std::chrono::seconds(2), check);
}

QCoro::Task<void> BridgeController::_checkCashRequest()
{
    const Flight flight(this);
    checkingCashRequest = true;
    QPointer<BridgeController> self(this);
    std::optional<QString> failure;
    try {
        const std::int64_t id = co_await vps.cashSyncRequest(config);
        if (!self)
            co_return;
        lastCashRequestError.clear();
        const QDateTime now = clock::now();
        const bool recent = id == lastCashRequestId && lastCashRequestAt && lastCashRequestAt->msecsTo(now) < 30000;
        if (id >= 1 && !busy && !recent) {
            lastCashRequestId = id;
            lastCashRequestAt = now;
            note(QStringLiteral("BRUNAVELT demande une nouvelle lecture Sage."));
            co_await readSage(id);
        }
    } catch (...) {
        failure = _clean(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure && *failure != lastCashRequestError) {
        lastCashRequestError = *failure;
        note(QStringLiteral("Demande BRUNAVELT indisponible : ") + *failure);
    }
    checkingCashRequest = false;
}

} // namespace mervantole

#include "moc_bridge_controller.cpp"
