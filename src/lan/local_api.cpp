/*
 * Answers the phone's requests from a table of routes, some at once on the event loop, those of
 * the counts and deliveries on a single worker thread. _respond runs _route inside finishedReply,
 * which turns exceptions into error replies and adds headers and coding. For a records route,
 * _route only brings back a future from _onStore, and the job behind it passes through
 * finishedReply itself. Tokens, login throttle and journal stay with the loop, the records with
 * the worker, each side on its own database connection. The store is replaced only once the worker
 * is idle, and the server stops before the worker is joined.
 */
#include "lan/local_api.h"

#include "config/bridge_config.h"
#include "core/bridge_error.h"
#include "core/clock.h"
#include "lan/api_error.h"
#include "lan/json_reply.h"
#include "lan/reply_coding.h"
#include "lan/stock_routes.h"
#include "lan/sqlite_database.h"
#include "platform/atomic_file.h"
#include "platform/worker.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <utility>

namespace mervantole {

namespace {

// Serves both as the route's path and as the length _removeLivraison cuts off:
// "/api/v1/livraisons/42" loses its first 19 bytes and leaves "42".
const QByteArray kLivraisonDetail = QByteArrayLiteral("/api/v1/livraisons/");

// Compares secrets in time that does not depend on where they differ: both sides are hashed to
// the same length first, then every byte is looked at.
bool sameSecret(const QString& a, const QString& b)
{
    const QByteArray ha = QCryptographicHash::hash(a.toUtf8(), QCryptographicHash::Sha256);
    const QByteArray hb = QCryptographicHash::hash(b.toUtf8(), QCryptographicHash::Sha256);
    // Differences are gathered with OR, which never clears a bit: bytes 0x41 and 0x43 give 0x02,
    // and diff stays non-zero whatever follows. Both hashes are 32 bytes long, so indexing hb by
    // the size of ha stays in range.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < ha.size(); ++i)
        diff |= static_cast<unsigned char>(ha[i] ^ hb[i]);
    return diff == 0;
}

// The first of "<base>", "<base>-2", "<base>-3" … that names no file: a copy set aside is never
// replaced by a later one.
QString freeNameFor(const QString& base)
{
    QString name = base;
    for (int n = 2; QFile::exists(name); ++n)
        name = base + QStringLiteral("-%1").arg(n);
    return name;
}

// Handed to m_server next to the responder. These replies do not pass through finishedReply, so
// the access-control headers have to be added here.
HttpReply refusalReply(int status)
{
    HttpReply reply = errorReply(ApiError::fromRefusal(status));
    addAccessControl(reply);
    return reply;
}

using Journal = std::function<void(const QString&)>;

// The reply a handler produced, or the status of the failure it threw; then the headers every
// answer carries and its coding. A reply still being worked out elsewhere is finished there.
template <typename Produce>
HttpReply finishedReply(const HttpRequest& request, const std::shared_ptr<const PrecompressedAnswers>& compressed,
                        const Journal& journal, Produce produce)
{
    HttpReply reply;
    // A browser sends its preflight OPTIONS without the Authorization header, so it is answered
    // before produce runs; passed on to _route, a signed-in path would refuse it and the real
    // request would never follow.
    if (request.method == "OPTIONS") {
        reply.status = 204;
    } else {
        try {
            reply = produce();
        } catch (const ApiError& error) {
            // ApiError comes first because its message is meant for the phone. Other exceptions
            // reach the phone only as kApiFailure, and their own text goes to the journal.
            reply = errorReply(error);
        } catch (const std::exception& error) {
            journal(QStringLiteral("Réseau local : erreur interne (%1).").arg(QString::fromUtf8(error.what())));
            reply = errorReply(ApiError(ApiError::Kind::Internal, kApiFailure));
        } catch (...) {
            journal(QStringLiteral("Réseau local : erreur interne."));
            reply = errorReply(ApiError(ApiError::Kind::Internal, kApiFailure));
        }
    }
    // Headers set on this outer reply would be lost, since the future's result takes its place;
    // the job in _onStore has already called finishedReply on that result.
    if (reply.later)
        return reply;
    addAccessControl(reply);
    codeReply(request, reply, compressed);
    return reply;
}

} // namespace

// The server is given _respond, not _handle: _handle waits for the records' thread and would hold
// up the event loop.
LocalApi::LocalApi(QObject* parent)
    : QObject(parent)
    , m_server([this](const HttpRequest& request) { return _respond(request); }, refusalReply)
{
    using Access = Route::Access;
    // Both adapters give member or static handlers the one signature the table takes. own runs the
    // handler at once on the calling thread, while store wraps it in _onStore, so its reply comes
    // later.
    auto own = [this](HttpReply (LocalApi::*handler)(RouteContext&)) {
        return [this, handler](RouteContext& context) { return (this->*handler)(context); };
    };
    auto store = [this](StoreHandler handler) {
        return [this, handler](RouteContext& context) { return _onStore(context, handler); };
    };
    // In order: the first entry that matches answers. Every path but the open ones needs a token
    // and a snapshot, even an unknown one.
    m_routes = {
        {{}, "/health", false, Access::Open, own(&LocalApi::_health)},
        {"POST", "/api/v1/auth/login", false, Access::Open, own(&LocalApi::_login)},
        {{}, "/api/v1/dashboard", false, Access::SignedIn, stock_routes::dashboard},
        {{}, "/api/v1/depots", false, Access::SignedIn, stock_routes::depots},
        {{}, "/api/v1/articles/info-libres", false, Access::SignedIn, stock_routes::infoLibres},
        {{}, "/api/v1/mouvements", false, Access::SignedIn, stock_routes::mouvements},
        {{}, "/api/v1/articles", false, Access::SignedIn, stock_routes::articles},
        {{}, "/api/v1/articles/", true, Access::SignedIn, stock_routes::article},
        {{}, "/api/v1/alerts", false, Access::SignedIn, stock_routes::alerts},
        {{}, "/api/v1/reports", false, Access::SignedIn, stock_routes::reports},
        {"GET", "/api/v1/comptages", false, Access::SignedIn, store(&LocalApi::_counts)},
        {"POST", "/api/v1/comptages", false, Access::SignedIn, store(&LocalApi::_addCount)},
        {"GET", "/api/v1/livraisons", false, Access::SignedIn, store(&LocalApi::_livraisons)},
        {"POST", "/api/v1/livraisons", false, Access::SignedIn, store(&LocalApi::_addLivraison)},
        {"DELETE", kLivraisonDetail, true, Access::SignedIn, store(&LocalApi::_removeLivraison)},
    };
    // Gives m_tokens and m_records a value before setRecordsFile is called; _authorized, _login
    // and _storeNow dereference them without a test.
    _openStore(QStringLiteral(":memory:"));
}

// No new job once the server is stopped; the records' jobs end before the records and their
// databases go.
LocalApi::~LocalApi()
{
    // The join cannot be left to m_store's own destructor: jobs still write m_checkpointQueued,
    // which is declared after m_store and so is destroyed before it.
    m_server.stop();
    m_store.join();
}

void LocalApi::setConfig(const BridgeConfig* config)
{
    // Only the pointer is kept, and it is read at each login and each records request, so the
    // object must outlive its use here or be replaced by null first.
    m_config = config;
}

void LocalApi::setViews(std::shared_ptr<const CatalogueViews> views,
                        std::shared_ptr<const PrecompressedAnswers> compressed)
{
    // Compressed answers count only for the very views they were built from, compared by address.
    // Ones made for other views are dropped in favour of those already held, if they match, and
    // otherwise built here on the calling thread. Null views clear both members.
    if (views && (!compressed || compressed->views() != views.get()))
        compressed = m_compressed && m_compressed->views() == views.get() ? m_compressed
                                                                           : PrecompressedAnswers::build(views);
    m_views = std::move(views);
    m_compressed = m_views ? std::move(compressed) : nullptr;
}

void LocalApi::setSnapshot(std::shared_ptr<const Snapshot> snapshot)
{
    // A null snapshot clears the views, after which the signed-in routes answer that no stock has
    // been read.
    setViews(snapshot ? CatalogueViews::build(std::move(snapshot)) : nullptr);
}

void LocalApi::setJournal(std::function<void(const QString&)> journal)
{
    m_journal = std::move(journal);
}

void LocalApi::setRecordsFile(const QString& path)
{
    const QFileInfo json(path);
    const QString database = json.dir().filePath(json.completeBaseName() + QStringLiteral(".sqlite"));
    // After a failure the memory store still lets phones log in and read, but m_storeFailure stays
    // set, so StoreCall::stored refuses changes. The JSON file is then left untouched, as
    // importing it into memory would rename the only lasting copy.
    if (!_openStore(database)) {
        _openStore(QStringLiteral(":memory:"));
        return;
    }
    if (QFile::exists(path))
        _importRecordsFile(path);
}

QString LocalApi::recordsDatabase() const
{
    return m_db && m_db->path() != QLatin1String(":memory:") ? m_db->path() : QString();
}

template <typename Work>
auto LocalApi::_storeNow(Work work) const
{
    // The work queues behind jobs already given to the thread, so it sees their changes. Never
    // call this from the records' thread itself: with a single worker, result() would wait for
    // work that cannot start.
    return onWorker(m_store, [records = m_records.get(), work = std::move(work)] { return work(*records); }).result();
}

std::int64_t LocalApi::recordsRevision() const
{
    return _storeNow([](const StockRecords& records) { return records.revision(); });
}

std::vector<Json> LocalApi::comptages() const
{
    return _storeNow([](const StockRecords& records) { return records.comptages(); });
}

std::vector<Livraison> LocalApi::livraisons() const
{
    return _storeNow([](const StockRecords& records) { return records.livraisons(); });
}

void LocalApi::setLockWait(std::chrono::milliseconds wait)
{
    // Kept as well as applied, because _openStore passes it on to the connections it opens later.
    m_lockWait = wait;
    // The connections serialize their own calls: the records' one can be set from here.
    for (SqliteDatabase* db : {m_db.get(), m_recordsDb.get()}) {
        if (db)
            db->setLockWait(wait);
    }
}

bool LocalApi::_openStore(const QString& path)
{
    const bool memory = path == QLatin1String(":memory:");
    // What the records' thread was given is done before its records are replaced.
    m_store.waitForIdle();
    try {
        // The new store is built entirely in locals. If any step throws BridgeError, the members
        // are still the previous store, complete and usable.
        auto db = std::make_unique<SqliteDatabase>(path);
        auto recordsDb = std::make_unique<SqliteDatabase>(path);
        db->setLockWait(m_lockWait);
        recordsDb->setLockWait(m_lockWait);
        // With this, commits no longer copy the log into the file; _checkpointSoon does it, and as
        // both connections share one log, that includes what the tokens' connection wrote.
        if (!memory) {
            db->leaveCheckpointsToOwner();
            recordsDb->leaveCheckpointsToOwner();
        }
        auto tokens = std::make_unique<TokenTable>(*db, clock::now());
        auto records = std::make_unique<StockRecords>(*recordsDb);
        // Tables are replaced before connections: each old table was built on a reference to its
        // old connection, which must still exist while the table is destroyed.
        m_records = std::move(records);
        m_tokens = std::move(tokens);
        m_recordsDb = std::move(recordsDb);
        m_db = std::move(db);
        // In memory only after a failure to open the file: what is recorded would be lost.
        if (!memory)
            m_storeFailure.clear();
        return true;
    } catch (const BridgeError& error) {
        m_storeFailure = error.message();
        _journalOnce(error.message());
        return false;
    }
}

void LocalApi::_importRecordsFile(const QString& path)
{
    try {
        // Two failures are kept apart: false means the content could not be understood, so the
        // file is set aside, while a BridgeError leaves it in place for another try.
        if (!m_records->importFile(readWholeFile(path))) {
            const QString aside = freeNameFor(path + QStringLiteral(".illisible"));
            QFile::rename(path, aside);
            _journalOnce(QStringLiteral("Le fichier des comptages et livraisons est illisible. Il est mis de côté : ")
                         + aside);
            return;
        }
    } catch (const BridgeError& error) {
        _journalOnce(error.message());
        return; // left where it is: taken over at the next start
    }
    // The new name is what marks the import as done, since setRecordsFile looks only at whether
    // the old name exists. It therefore comes after importFile has returned true.
    const QString done = freeNameFor(path + QStringLiteral(".importe"));
    if (!QFile::rename(path, done))
        _journalOnce(QStringLiteral("Le fichier des comptages et livraisons repris n'a pas pu être renommé : ") + path);
}

void LocalApi::_journalOnce(const QString& text)
{
    // The order of the tests matters: without a journal the text is not marked as seen, so it can
    // still be written once one is set. After 100 distinct texts, new ones are dropped too, which
    // bounds the set.
    if (!m_journal || m_journaled.size() >= 100 || !m_journaled.insert(text).second)
        return;
    m_journal(text);
}

QCoro::Task<void> LocalApi::start(int port)
{
    // Nothing here suspends, so the port is bound by the time the task is returned. An exception
    // from listen is held in the task and reaches whoever awaits it.
    m_server.listen(port);
    co_return;
}

QCoro::Task<void> LocalApi::stop()
{
    m_server.stop();
    co_return;
}

void LocalApi::finish()
{
    m_server.stop();
    m_store.join();
}

bool LocalApi::isListening() const
{
    return m_server.isListening();
}

quint16 LocalApi::serverPort() const
{
    return m_server.serverPort();
}

void LocalApi::setLimits(const HttpServer::Limits& limits)
{
    m_server.setLimits(limits);
}

const HttpServer::Limits& LocalApi::limits() const
{
    return m_server.limits();
}

QString LocalApi::depotName(std::int64_t depotNo) const
{
    return depotNameIn(m_views ? &m_views->snapshot() : nullptr, depotNo);
}

HttpReply LocalApi::_respond(const HttpRequest& request)
{
    return finishedReply(request, m_compressed, [this](const QString& text) { _journalOnce(text); },
                         [&] { return _route(request); });
}

HttpReply LocalApi::_handle(const HttpRequest& request)
{
    HttpReply reply = _respond(request);
    // Blocks the calling thread until the records' job has ended.
    return reply.later ? reply.later->result() : reply;
}

HttpReply LocalApi::_onStore(RouteContext& context, StoreHandler handler)
{
    // Everything the job reads is its own copy, or shared and never changed: the request, the
    // views and their compressed answers, the account; the records are its thread's alone.
    auto job = [this, handler, request = context.request(), views = m_views, compressed = m_compressed,
                failure = m_storeFailure, account = m_config ? m_config->account : QString(),
                records = m_records.get()] {
        // Journal lines go back to the loop (dropped with the object if it goes first).
        const Journal journal = [this](const QString& text) {
            // m_journal and m_journaled have no lock and belong to the loop's thread, so the
            // worker posts the line instead of calling _journalOnce directly.
            QMetaObject::invokeMethod(this, [this, text] { _journalOnce(text); }, Qt::QueuedConnection);
        };
        // A new context is built on the job's own request and views, because the caller's lives on
        // the stack of _route and is gone by the time the job runs.
        RouteContext here(request, views);
        StoreCall call{*records, here, failure, account, journal};
        HttpReply reply = finishedReply(request, compressed, journal, [&] { return handler(call); });
        _checkpointSoon();
        return reply;
    };
    HttpReply reply;
    reply.later = std::make_shared<QFuture<HttpReply>>(onWorker(m_store, std::move(job)));
    return reply;
}

HttpReply LocalApi::_route(const HttpRequest& request)
{
    RouteContext context(request, m_views);
    bool signedIn = false;
    for (const Route& route : m_routes) {
        // Checked once, on reaching the first signed-in entry, so the open entries must stay at
        // the head of the table. An unknown path without a token is thus refused as unauthorized,
        // not as not found. Handlers further down rely on this check when they dereference the
        // snapshot.
        if (route.access == Route::Access::SignedIn && !signedIn) {
            if (!_authorized(request))
                throw ApiError(ApiError::Kind::Unauthorized, QStringLiteral("Connexion requise."));
            if (!context.snapshot())
                throw ApiError(ApiError::Kind::Conflict, QStringLiteral("Aucun stock lu sur ce pont."));
            signedIn = true;
        }
        if (route.matches(request))
            return route.handler(context);
    }
    throw ApiError(ApiError::Kind::NotFound, QStringLiteral("Adresse inconnue."));
}

bool LocalApi::_authorized(const HttpRequest& request)
{
    const QString value = QString::fromUtf8(request.header("Authorization"));
    // The scheme's name is accepted in any case: "Bearer abc" has a first part of 7 characters,
    // space included, and leaves "abc" as the token. A shorter value is refused before it is cut.
    if (value.size() < 7 || value.left(7).compare(QLatin1String("bearer "), Qt::CaseInsensitive) != 0)
        return false;
    return m_tokens->use(value.mid(7).trimmed(), clock::now());
}

HttpReply LocalApi::_health(RouteContext& context)
{
    // With a snapshot, the views supply the body as ready bytes; without one, a small document is
    // built here, so this route answers either way.
    if (context.snapshot()) {
        HttpReply reply;
        reply.status = 200;
        reply.setHeader("Content-Type", kJsonContentType);
        reply.body = context.views().healthAnswer(context.stamp());
        return reply;
    }
    Json out = Json::object();
    out["status"] = "online";
    out["service"] = "MERVANTOLE";
    appendMembers(out, context.meta());
    return okReply(out);
}

HttpReply LocalApi::_login(RouteContext& context)
{
    const QString& address = context.request().peer;
    const QDateTime now = clock::now();
    // Tested before the body is read, so an address that must wait learns nothing about the
    // password it sent.
    if (const std::optional<qint64> wait = m_throttle.waitFor(address, now))
        throw ApiError(ApiError::Kind::TooManyAttempts,
                       QStringLiteral("Trop d'essais de connexion : réessayez dans %1 s.").arg(*wait), *wait);

    const Json body = jsonBody(context.request());
    // The name is trimmed and lowercased on both sides, so " Magasin " equals "magasin"; the
    // password is compared exactly as sent.
    const QString name = scalarText(member(body, "username")).trimmed().toLower();
    const QString secret = scalarText(member(body, "password"));

    const QString expectedName = m_config ? m_config->account.trimmed().toLower() : QString();
    const QString expectedSecret = m_config ? m_config->accountPassword : QString();
    // Without this refusal, an account with no password set would accept an empty one. A missing
    // configuration ends here too, and neither case is reported to the throttle as a failed
    // attempt.
    if (expectedSecret.isEmpty())
        throw ApiError(ApiError::Kind::Forbidden, QStringLiteral("Le pont n'a pas de mot de passe de compte."));

    const bool nameOk = name == expectedName;
    // Computed even when the name is already wrong, and both mistakes get the same message, so the
    // reply does not tell which of the two was at fault.
    const bool secretOk = sameSecret(secret, expectedSecret);
    if (!nameOk || !secretOk) {
        if (const std::optional<QString> line = m_throttle.failed(address, now); line && m_journal)
            m_journal(*line);
        throw ApiError(ApiError::Kind::Unauthorized, QStringLiteral("Identifiant ou mot de passe incorrect."));
    }
    m_throttle.succeeded(address);

    std::optional<QString> token;
    try {
        // Two ways to get no token: an exception when it could not be stored, an empty result when
        // the account has too many devices connected.
        token = m_tokens->issue(expectedName, now);
    } catch (const BridgeError& error) {
        _journalOnce(error.message());
        throw ApiError(ApiError::Kind::NotStored, error.message());
    }
    if (!token)
        throw ApiError(ApiError::Kind::Forbidden,
                       QStringLiteral("Trop d'appareils connectés à ce compte : réessayez quand une connexion aura "
                                      "expiré (7 jours au plus)."));

    Json answer = Json::object();
    answer["token"] = toStd(*token);
    answer["username"] = toStd(name);
    answer["role"] = "magasinier";
    // Login is an open route, so there may be no snapshot yet; company is then null.
    answer["company"] = context.snapshot() ? Json(toStd(context.snapshot()->company)) : Json(nullptr);
    return okReply(answer);
}

void LocalApi::_checkpointSoon()
{
    // exchange returns the former value: if three jobs are waiting, the first queues one copy
    // behind them, the other two find true and return, and that copy covers all three.
    if (!m_recordsDb || m_checkpointQueued.exchange(true))
        return;
    // Queued behind the job that asks: it runs once that job's answer is on its way.
    m_store.start([this] {
        // Cleared before the copy, so that one that fails does not keep later ones from being
        // queued.
        m_checkpointQueued = false;
        try {
            m_recordsDb->checkpoint();
        } catch (const BridgeError&) {
            // Nothing is lost: what is not copied now stays in the log for the next time.
        }
    });
}

HttpReply LocalApi::_counts(StoreCall& call)
{
    return call.records.countsReply(call.context.meta());
}

// A change is answered only once its transaction has committed; one that could not be stored is
// refused, and nothing of it stays in memory. The store refuses changes when the database could
// not be opened.
template <typename Change>
auto LocalApi::StoreCall::stored(Change change) const
{
    // Tested before the change runs, so the memory store that stands in for an unopened database
    // is never altered.
    if (!storeFailure.isEmpty())
        throw ApiError(ApiError::Kind::NotStored, storeFailure);
    try {
        return change();
    } catch (const BridgeError& error) {
        journal(QStringLiteral("Comptages et livraisons non enregistrés : ") + error.message());
        throw ApiError(ApiError::Kind::NotStored, error.message());
    }
}

HttpReply LocalApi::_addCount(StoreCall& call)
{
    const Json body = jsonBody(call.context.request());
    HttpReply reply;
    reply.setHeader("Content-Type", kJsonContentType);
    // addCount returns the finished body, so it is sent as is, without going through jsonBytes.
    reply.body = call.stored([&] { return call.records.addCount(body, call.context.views(), call.context.meta()); });
    return reply;
}

HttpReply LocalApi::_livraisons(StoreCall& call)
{
    // When the new statuses cannot be stored, the list is answered as stored: they are worked
    // out again from the same movements at the next answer.
    try {
        // Skipped when the database could not be opened, as reconciling stores new statuses. The
        // snapshot is not null here: _route checked it, and the job holds the same views.
        if (call.storeFailure.isEmpty())
            call.records.reconcile(call.context.snapshot()->mouvements);
    } catch (const BridgeError& error) {
        call.journal(QStringLiteral("Comptages et livraisons non enregistrés : ") + error.message());
    }
    return okReply(call.records.deliveriesAnswer(call.context.query(), call.context.meta()));
}

HttpReply LocalApi::_addLivraison(StoreCall& call)
{
    const Json body = jsonBody(call.context.request());
    call.stored([&] {
        call.records.addDelivery(body, call.context.views(), call.account, call.context.snapshot()->mouvements);
        return true;
    });
    // Answers with the whole list, reconciled once more, so the phone sees the new delivery
    // without a second request.
    return _livraisons(call);
}

HttpReply LocalApi::_removeLivraison(StoreCall& call)
{
    const QByteArray tail = call.context.request().path.mid(kLivraisonDetail.size());
    const std::optional<std::int64_t> id = wholeNumber(QString::fromUtf8(tail));
    // A tail that is not a whole number removes nothing and is no error: the current list is
    // answered, as after a removal.
    if (id)
        call.stored([&] { return call.records.removeDelivery(*id); });
    return _livraisons(call);
}

} // namespace mervantole

#include "moc_local_api.cpp"
