#include "controller/bridge_controller.h"

#include "catalogue/catalogue.h"
#include "config/snapshot_file.h"
#include "core/bridge_error.h"
#include "core/clock.h"
#include "platform/lan_address.h"
#include "platform/process_runner.h"
#include "platform/worker.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <set>
#include <vector>

namespace mervantole {

namespace {

// Starts a task nobody waits for (timer ticks, delayed readings). Its own failures are handled
// inside; anything unexpected still ends in the journal instead of vanishing.
QCoro::Task<void> detached(QPointer<BridgeController> owner, QCoro::Task<void> task)
{
    const std::optional<QString> failure = co_await BridgeController::failureOf(std::move(task));
    if (failure && owner)
        owner->note(*failure);
}

void launch(BridgeController* owner, QCoro::Task<void> task)
{
    [[maybe_unused]] auto running = detached(QPointer<BridgeController>(owner), std::move(task));
}

// A step made of work that does not wait: its failure is then caught like any other step's.
QCoro::Task<void> stepOf(std::function<void()> work)
{
    work();
    co_return;
}

const QString kNotReadYet = QStringLiteral("Sage pas encore lu.");

// Runs on a worker thread: touches nothing but the file and what it builds.
BridgeController::StoredSnapshot loadStoredSnapshot(const QString& path)
{
    BridgeController::StoredSnapshot stored;
    stored.snapshot = loadSnapshotFile(path);
    if (stored.snapshot) {
        stored.views = CatalogueViews::build(stored.snapshot);
        stored.compressed = PrecompressedAnswers::build(stored.views);
    }
    return stored;
}

// Waits for the stored snapshot being read and takes it; throws what its reading threw.
QCoro::Task<void> receiveStored(QFuture<BridgeController::StoredSnapshot> loading, BridgeController::StoredSnapshot& into)
{
    into = co_await loading;
}

// Waits until the stored snapshot's reading has ended, whatever it gave; throws what it threw.
QCoro::Task<void> storedSettled(QFuture<BridgeController::StoredSnapshot> loading)
{
    co_await loading;
}

qsizetype arrayLength(const Json& payload, const char* key)
{
    const Json* found = member(payload, key);
    return found && found->is_array() ? static_cast<qsizetype>(found->size()) : 0;
}

} // namespace

namespace {

// Every controller alive, for endAll().
std::set<BridgeController*>& liveControllers()
{
    static std::set<BridgeController*> controllers;
    return controllers;
}

} // namespace

BridgeController::BridgeController(QObject* parent)
    : QObject(parent)
    , m_scheduler(Scheduler::qtTimers())
{
    liveControllers().insert(this);
    m_api.setConfig(&m_config);
    m_api.setJournal([this](const QString& line) { note(line); });
}

BridgeController::~BridgeController()
{
    liveControllers().erase(this);
    m_readTimer.reset();
    m_cashPollTimer.reset();
}

int BridgeController::subscribe(std::function<void()> callback)
{
    const int id = m_nextSubscriber++;
    m_subscribers.emplace(id, std::move(callback));
    return id;
}

void BridgeController::unsubscribe(int id) { m_subscribers.erase(id); }

void BridgeController::setScheduler(Scheduler scheduler) { m_scheduler = std::move(scheduler); }

void BridgeController::applyConfig(BridgeConfig config)
{
    // Assigned in place: the LAN API keeps the address of the live configuration.
    m_config = std::move(config);
}

void BridgeController::saveConfig() { m_config.save(); }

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

QCoro::Task<std::optional<QString>> BridgeController::failureOf(QCoro::Task<void> step)
{
    std::exception_ptr failure;
    try {
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return std::nullopt;
    co_return _clean(failure);
}

// ---------------------------------------------------------------- lifecycle and journal

QCoro::Task<void> BridgeController::start()
{
    const Flight flight(this);
    m_api.setConfig(&m_config);
    const std::optional<QString> configFailure = co_await failureOf(_loadConfig());
    const bool configRead = !configFailure;
    if (configFailure)
        m_lastError = configFailure;
    m_loaded = true;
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

    if (m_config.autoSync && !m_config.database.isEmpty()) {
        m_scheduler.singleShot(std::chrono::seconds(2), [self] {
            if (self && !self->m_busy && !self->m_retiring)
                launch(self, self->readSage());
        });
    }
    co_await std::move(discovering);
    if (stored)
        co_await std::move(*stored);
}

QCoro::Task<void> BridgeController::_loadConfig()
{
    m_config.load();
    m_api.setConfig(&m_config);
    m_api.setRecordsFile(m_config.recordsFile());
    if (m_config.hasClearPasswords()) {
        // Passwords typed into config.json by hand are not left in clear until the next save.
        const std::optional<QString> failure = co_await failureOf(stepOf([this] { m_config.save(); }));
        note(failure.value_or(QStringLiteral("Mots de passe en clair de config.json protégés.")));
    }
}

QCoro::Task<void> BridgeController::_restoreSnapshot()
{
    const Flight flight(this);
    QPointer<BridgeController> self(this);
    const std::uint64_t holdsBefore = m_holds;
    m_storedLoad = onWorker([path = m_config.snapshotFile()] { return loadStoredSnapshot(path); });
    m_restoring = true;
    StoredSnapshot stored;
    const std::optional<QString> error = co_await failureOf(receiveStored(m_storedLoad, stored));
    if (!self)
        co_return;
    m_restoring = false;
    // The future keeps a copy of its result: let go of it, or a dropped snapshot stays in memory.
    m_storedLoad = QFuture<StoredSnapshot>();
    // A reading (or anything else) held a snapshot meanwhile: it is fresher than the file was,
    // and the file has been (or is being) replaced by it. The stored one, or its error, is dropped.
    if (m_holds != holdsBefore)
        co_return;
    if (error) {
        // A reading under way gives its own outcome.
        if (!m_busy) {
            m_lastError = error;
            notify();
        }
        co_return;
    }
    if (!stored.snapshot)
        co_return;
    _hold(std::move(stored.snapshot), std::move(stored.views), std::move(stored.compressed));
    // Only over the text of a program that has done nothing yet: a reading that failed, or a
    // connection test, said something newer.
    if (m_sageStatus == kNotReadYet)
        m_sageStatus = QStringLiteral("Dernière lecture locale conservée, société %1.").arg(m_snapshot->company);
    notify();
}

void BridgeController::dispose()
{
    m_readTimer.reset();
    m_cashPollTimer.reset();
    launch(this, m_api.stop());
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
    if (m_retiring)
        return;
    dispose();
    m_retiring = true;
    m_api.finish();
    m_vps.close();
    if (m_inFlight == 0)
        deleteLater();
}

bool BridgeController::endAll(std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    // Copied: a retired controller without work under way may be freed right away.
    const std::vector<BridgeController*> controllers(liveControllers().begin(), liveControllers().end());
    for (BridgeController* controller : controllers)
        controller->retire();
    // The killed children end their readings, the aborted exchanges their pushes: each operation
    // resumes on the loop, ends, and its controller is freed with the last of them. Freed here
    // directly, not through deleteLater, which a loop run from here may not deliver.
    endChildProcesses();
    auto freeSettled = [] {
        const std::vector<BridgeController*> left(liveControllers().begin(), liveControllers().end());
        for (BridgeController* controller : left) {
            if (controller->m_inFlight == 0)
                delete controller;
        }
        return liveControllers().empty();
    };
    // A killed child is let go on the loop too, once its run resumes (the child of an instance
    // search may outlive a controller that no longer waits for it).
    auto settled = [&] { return freeSettled() && childProcessesRunning() == 0; };
    if (!settled()) {
        QEventLoop loop;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            if (settled() || deadline.hasExpired())
                loop.quit();
        });
        tick.start(std::chrono::milliseconds(20));
        loop.exec();
    }
    // The workers that build or free the views hold nothing of a controller, but must not be cut
    // off by the process's end: they end here, for the system too.
    WorkerThreads::shared().join();
    return liveControllers().empty() && childProcessesRunning() == 0;
}

void BridgeController::note(const QString& message)
{
    m_journal.prepend(clock::now().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + message);
    while (m_journal.size() > 80)
        m_journal.removeLast();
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
    if (m_busy)
        co_return;
    m_busy = true;
    m_lastError.reset();
    notify();
    const std::optional<QString> failure = co_await failureOf(action());
    if (failure) {
        m_lastError = failure;
        note(*failure);
    } else {
        note(successText);
    }
    m_busy = false;
    notify();
}

// ---------------------------------------------------------------- reading cycle

SqlProfile BridgeController::_profile(std::optional<QString> database) const
{
    const QString chosen = database.value_or(m_config.database);
    if (chosen.isEmpty())
        throw BridgeError(QStringLiteral("Choisissez la société Sage."));
    SqlProfile profile;
    profile.server = m_config.server.trimmed();
    profile.database = chosen.trimmed();
    profile.windowsAuth = m_config.windowsAuth;
    profile.username = m_config.username.trimmed();
    profile.password = m_config.password;
    return profile;
}

QCoro::Task<void> BridgeController::_persist()
{
    // Tens of megabytes on a large company: written away from the loop, from the held snapshot,
    // which nothing changes.
    const QFuture<void> writing
        = onWorker([path = m_config.snapshotFile(), held = m_snapshot] { saveSnapshotFile(path, *held); });
    co_await writing;
}

void BridgeController::_hold(std::shared_ptr<const Snapshot> fresh, std::shared_ptr<const CatalogueViews> built,
                             std::shared_ptr<const PrecompressedAnswers> compressed)
{
    ++m_holds;
    m_views = built ? std::move(built) : CatalogueViews::build(fresh);
    m_snapshot = std::move(fresh);
    m_api.setViews(m_views, std::move(compressed));
}

QCoro::Task<void> BridgeController::readSage(std::optional<std::int64_t> syncRequestId)
{
    const Flight flight(this);
    if (m_busy)
        co_return;
    m_busy = true;
    m_lastError.reset();
    notify();

    bool stockRead = false;
    const std::optional<QString> stockFailure = co_await failureOf(_readStock(stockRead));
    if (stockFailure) {
        m_sageStatus = *stockFailure;
        m_lastError = stockFailure;
        note(*stockFailure);
    }

    const std::optional<QString> moduleFailure = co_await failureOf(_modules(syncRequestId, stockRead));
    if (moduleFailure) {
        m_lastError = moduleFailure;
        note(*moduleFailure);
    }

    m_busy = false;
    notify();
}

QCoro::Task<void> BridgeController::_readStock(bool& stockRead)
{
    const SqlProfile profile = _profile();
    // Each co_await a statement of its own: GCC 12 mishandles the lifetime of temporaries
    // around an awaited value used inside a larger expression.
    Snapshot read = co_await m_reader.read(profile);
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
        [[maybe_unused]] const std::optional<QString> dropped = co_await failureOf(storedSettled(m_storedLoad));
    }
    co_await _persist();
    const DashboardFigures& dashboard = m_views->dashboard();
    m_sageStatus = QStringLiteral("Sage lu : %1 articles, %2 ruptures, %3 sous le minimum.")
                       .arg(dashboard.articles)
                       .arg(dashboard.ruptures)
                       .arg(dashboard.sousMinimum);
    note(m_sageStatus);
}

void BridgeController::_restartTimer()
{
    m_readTimer.reset();
    if (!m_config.autoSync || m_config.database.isEmpty())
        return;
    const auto period = std::chrono::seconds(std::clamp(m_config.intervalSeconds, 15, 3600));
    QPointer<BridgeController> self(this);
    m_readTimer = m_scheduler.periodic(period, [self] {
        if (self && !self->m_busy && !self->m_retiring)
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
    co_await m_reader.gateway().open(profile);
    const SqlRows rows = co_await m_reader.gateway().query(profile, QStringLiteral("SELECT DB_NAME() AS name"));
    QString company = rows.empty() ? QString() : rows.front().value(u"name");
    if (company.isEmpty())
        company = profile.database;
    m_sageStatus = QStringLiteral("Connecté à %1 sur %2.").arg(company, profile.server);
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
    QStringList names = co_await m_reader.gateway().listDatabases(_profile(QStringLiteral("master")));
    if (!m_config.database.isEmpty() && !names.contains(m_config.database))
        names.prepend(m_config.database);
    m_databases = names;
}

QCoro::Task<void> BridgeController::saveAndApply()
{
    const Flight flight(this);
    m_config.intervalSeconds = std::clamp(m_config.intervalSeconds, 15, 3600);
    m_config.save();
    m_api.setConfig(&m_config);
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
    QStringList found = co_await m_discovery.discoverInstances();
    if (!m_config.server.isEmpty() && !found.contains(m_config.server))
        found.prepend(m_config.server);
    m_instances = found;
    notify();
}

QCoro::Task<void> BridgeController::applyLan()
{
    const Flight flight(this);
    const std::optional<QString> failure = co_await failureOf(_restartLan());
    if (failure)
        note(QStringLiteral("Réseau local indisponible : ") + *failure);
    notify();
}

QCoro::Task<void> BridgeController::_restartLan()
{
    // A restart drops every open connection, a phone's download under way with it: the server is
    // restarted only when the switch or the port changed, or it is not listening.
    const bool unchanged = m_config.lanEnabled && m_api.isListening() && m_lanPort == m_config.lanPort;
    if (!unchanged) {
        co_await m_api.stop();
        m_lanPort.reset();
    }
    m_lanHost.clear();
    if (m_config.lanEnabled) {
        m_api.setConfig(&m_config);
        m_api.setViews(m_views);
        if (!unchanged) {
            co_await m_api.start(m_config.lanPort);
            m_lanPort = m_config.lanPort;
        }
        m_lanHost = _lanAddress();
        note(QStringLiteral("Téléphone sur le réseau local : http://%1:%2").arg(m_lanHost).arg(m_config.lanPort));
    }
}

QString BridgeController::_lanAddress() const
{
    return firstLanAddress();
}

// ---------------------------------------------------------------- modules, sending, cash requests

QCoro::Task<void> BridgeController::_modules(std::optional<std::int64_t> syncRequestId, bool stockRead)
{
    const Flight flight(this);
    if (m_config.cashEnabled) {
        m_cashPending = false;
        const std::optional<QString> failure = co_await failureOf(_readCash(syncRequestId));
        if (failure) {
            m_cashStatus = *failure;
            note(QStringLiteral("BRUNAVELT : ") + *failure);
            m_lastError = failure;
        }
    }

    if (m_config.transitEnabled && stockRead) {
        m_transitPending = false;
        const std::optional<QString> failure = co_await failureOf(_readTransit());
        if (failure) {
            m_transitStatus = *failure;
            note(QStringLiteral("QUELMORADE : ") + *failure);
            m_lastError = failure;
        }
    }

    const BridgeConfig& config = m_config;
    const bool stockAccount = !config.account.isEmpty() && !config.accountPassword.isEmpty();
    const bool cashAccount = config.cashEnabled && !config.cashAccount.isEmpty() && !config.cashPassword.isEmpty();
    const bool transitAccount
        = config.transitEnabled && !config.transitAccount.isEmpty() && !config.transitPassword.isEmpty();
    if (!config.vpsUrl.isEmpty() && (stockAccount || cashAccount || transitAccount))
        co_await send(stockRead);
}

QCoro::Task<void> BridgeController::_readCash(std::optional<std::int64_t> syncRequestId)
{
    Json payload = co_await m_cashReader.read(_profile());
    if (syncRequestId)
        payload["sync_request_id"] = *syncRequestId;
    m_cashStatus = QStringLiteral("Sage lu pour BRUNAVELT : %1 documents et %2 clients.")
                       .arg(arrayLength(payload, "documents"))
                       .arg(arrayLength(payload, "clients"));
    m_cashPayload = std::move(payload);
    m_cashPending = true;
    m_serverStatus = QStringLiteral("Nouvelle lecture BRUNAVELT en attente d’envoi au serveur.");
    note(m_cashStatus);
}

QCoro::Task<void> BridgeController::_readTransit()
{
    Json payload = co_await m_transitReader.read(_profile(), m_snapshot);
    m_transitStatus = QStringLiteral("Sage lu pour QUELMORADE : %1 articles et %2 fournisseurs.")
                          .arg(arrayLength(payload, "articles"))
                          .arg(arrayLength(payload, "suppliers"));
    m_transitPayload = std::move(payload);
    m_transitPending = true;
    note(m_transitStatus);
}

QCoro::Task<void> BridgeController::send(bool includeStock)
{
    const Flight flight(this);
    const BridgeConfig& config = m_config;
    // One entry per account on the server, in sending order. A push that fails is reported under
    // its prefix and leaves its payload pending for the next round.
    const std::vector<Push> pushes{
        {includeStock && m_snapshot != nullptr, !config.account.isEmpty() && !config.accountPassword.isEmpty(), {},
         QStringLiteral("Magasinier : "), nullptr, nullptr,
         [this] { return m_vps.push(m_config, m_snapshot); }},
        {config.cashEnabled && m_cashPending && m_cashPayload.has_value(),
         !config.cashAccount.isEmpty() && !config.cashPassword.isEmpty(),
         QStringLiteral("BRUNAVELT : compte ou mot de passe manquant, envoi non effectué."),
         QStringLiteral("BRUNAVELT : "), &m_cashStatus, &m_cashPending,
         [this] { return m_vps.pushCash(m_config, *m_cashPayload); }},
        {config.transitEnabled && m_transitPending && m_transitPayload.has_value(),
         !config.transitAccount.isEmpty() && !config.transitPassword.isEmpty(), {},
         QStringLiteral("QUELMORADE : "), &m_transitStatus, &m_transitPending,
         [this] { return m_vps.pushTransit(m_config, *m_transitPayload); }},
    };
    QStringList results;
    for (const Push& push : pushes) {
        if (!push.due)
            continue;
        if (!push.accountReady) {
            if (!push.missingAccount.isEmpty())
                results << push.missingAccount;
            continue;
        }
        co_await _push(push, results);
    }
    m_serverStatus = results.isEmpty() ? QStringLiteral("Aucun compte à synchroniser.") : results.join(QStringLiteral("  "));
    note(m_serverStatus);
    notify();
}

QCoro::Task<void> BridgeController::_push(const Push& push, QStringList& results)
{
    const auto sent = [](const Push& which, QStringList& into) -> QCoro::Task<void> {
        into << co_await which.run();
        if (which.pending)
            *which.pending = false;
    };
    const std::optional<QString> failure = co_await failureOf(sent(push, results));
    if (failure) {
        if (push.status)
            *push.status = *failure;
        m_lastError = failure;
        results << push.prefix + *failure;
    }
}

void BridgeController::_restartCashRequestPoll()
{
    m_cashPollTimer.reset();
    const BridgeConfig& config = m_config;
    if (!config.cashEnabled || config.cashAccount.isEmpty() || config.cashPassword.isEmpty() || config.vpsUrl.isEmpty())
        return;
    QPointer<BridgeController> self(this);
    auto check = [self] {
        if (self && !self->m_busy && !self->m_checkingCashRequest && !self->m_retiring)
            launch(self, self->_checkCashRequest());
    };
    m_cashPollTimer = m_scheduler.periodic(std::chrono::seconds(5), check);
    m_scheduler.singleShot(std::chrono::seconds(2), check);
}

QCoro::Task<void> BridgeController::_checkCashRequest()
{
    const Flight flight(this);
    m_checkingCashRequest = true;
    QPointer<BridgeController> self(this);
    const std::optional<QString> failure = co_await failureOf(_answerCashRequest(self));
    if (!self)
        co_return;
    if (failure && *failure != m_lastCashRequestError) {
        m_lastCashRequestError = *failure;
        note(QStringLiteral("Demande BRUNAVELT indisponible : ") + *failure);
    }
    m_checkingCashRequest = false;
}

QCoro::Task<void> BridgeController::_answerCashRequest(QPointer<BridgeController> self)
{
    const std::int64_t id = co_await m_vps.cashSyncRequest(m_config);
    if (!self)
        co_return;
    m_lastCashRequestError.clear();
    const QDateTime now = clock::now();
    const bool recent = id == m_lastCashRequestId && m_lastCashRequestAt && m_lastCashRequestAt->msecsTo(now) < 30000;
    if (id >= 1 && !m_busy && !recent) {
        m_lastCashRequestId = id;
        m_lastCashRequestAt = now;
        note(QStringLiteral("BRUNAVELT demande une nouvelle lecture Sage."));
        co_await readSage(id);
    }
}

} // namespace mervantole

#include "moc_bridge_controller.cpp"
