#include "controller/bridge_controller.h"

#include "controller_probe.h"
#include "core/bridge_error.h"
#include "core/clock.h"
#include "core/snapshot_reader.h"
#include "platform/process_runner.h"
#include "recorded_sqlcmd.h"
#include "remote_standin.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <memory>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace mervantole;
using testsupport::RemoteStandin;
using testsupport::runTask;
using testsupport::StandinAnswer;

namespace {

// The sample company's default database and a variant without the article tables.
const QString kSampleDb = QStringLiteral(SAMPLE_DB);
// Lets the stock reading fail while the cash reading of the same database still succeeds.
const QString kNoArticleDb = QStringLiteral(SAMPLE_DB_NO_ARTICLE);

// One sample folder for the whole executable: the generator runs once.
class SampleCompany : public ::testing::Environment {
public:
    // The order matters: PATH and the sample folder are set in the environment before the
    // generator starts, so that child processes inherit them, and the recording is installed once
    // the data exists. A failed assertion here is fatal, as the readings have nothing to work on
    // without the sample.
    void SetUp() override
    {
        dir = std::make_unique<QTemporaryDir>();
        const QString tools = testsupport::sourceDir() + QStringLiteral("/tools");
        // The tools folder goes in front of PATH, so a program started by its bare name is looked
        // up there before any installed one.
        qputenv("PATH", (QDir::toNativeSeparators(testsupport::toolsDir()) + QDir::listSeparator()
                         + qEnvironmentVariable("PATH")).toUtf8());
        qputenv("MERVANTOLE_SAMPLE_DIR", dir->path().toUtf8());
        QProcess generator;
        generator.start(testsupport::python(), {tools + QStringLiteral("/sample_company.py"), QStringLiteral("--out"), dir->path()});
        ASSERT_TRUE(generator.waitForFinished(120000));
        ASSERT_EQ(generator.exitCode(), 0) << generator.readAllStandardError().toStdString();
        // The company never changes here: a statement already run is answered from its recording.
        testsupport::RecordedSqlcmd::install();
    }
    void TearDown() override { testsupport::RecordedSqlcmd::uninstall(); }
    std::unique_ptr<QTemporaryDir> dir;
};
// GoogleTest takes ownership of the environment, so it must not be deleted here. Registering it
// from a namespace-scope initializer puts it in place before the tests run.
const auto* const sampleCompany = ::testing::AddGlobalTestEnvironment(new SampleCompany);

// Timers the test can see and fire.
struct ManualScheduler {
    // The weak pointer tells whether the controller still holds the handle it was given, which is
    // how stopping a timer becomes visible.
    struct Periodic {
        std::chrono::milliseconds period;
        std::function<void()> tick;
        std::weak_ptr<void> alive;
    };
    std::vector<Periodic> periodic;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> singleShots;

    // The returned functions capture this, so the ManualScheduler must outlive the controller that
    // uses them.
    Scheduler scheduler()
    {
        Scheduler s;
        s.periodic = [this](std::chrono::milliseconds period, std::function<void()> tick) {
            // The caller gets the one lasting shared pointer and the list keeps a weak one: when
            // the controller drops its handle the entry expires, with no explicit stop call.
            auto handle = std::make_shared<int>(0);
            periodic.push_back({period, std::move(tick), handle});
            return std::shared_ptr<void>(handle);
        };
        s.singleShot = [this](std::chrono::milliseconds delay, std::function<void()> action) {
            // Stored and not run. Tests look at the delay, so the first reading due after two
            // seconds does not start behind their back.
            singleShots.emplace_back(delay, std::move(action));
        };
        return s;
    }

    // Expired entries stay in the list and are skipped here, so after a restart just the current
    // timer should be counted.
    std::vector<std::chrono::milliseconds> livePeriods() const
    {
        std::vector<std::chrono::milliseconds> out;
        for (const auto& p : periodic)
            if (!p.alive.expired())
                out.push_back(p.period);
        return out;
    }
};

// The journal holds "HH:mm:ss  message", newest first; tests read it oldest first, messages only.
QStringList messages(const BridgeController& c)
{
    QStringList out;
    // Walks the journal backwards to turn newest first into oldest first. mid(10) drops the eight
    // characters of the time and the two spaces: "08:05:09  ligne 81" gives "ligne 81".
    for (auto it = c.journal().crbegin(); it != c.journal().crend(); ++it)
        out << it->mid(10);
    return out;
}

// One request to the LAN API as the connection layer hands it over.
HttpRequest request(const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
                    const QByteArray& token = {})
{
    HttpRequest r;
    r.method = method;
    r.target = path;
    r.path = path;
    // Without a token the header is left out altogether, as for a client that has not signed in.
    if (!token.isEmpty())
        r.headers.emplace_back("Authorization", "Bearer " + token);
    r.body = body;
    r.peer = QStringLiteral("127.0.0.1");
    return r;
}

Json answer(LocalApi& api, const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
            const QByteArray& token = {})
{
    // Calls the handler directly, without a socket, so the LAN server need not be listening. The
    // status is added to the parsed body under http_status so that one comparison covers both; the
    // body therefore has to be a JSON object.
    const HttpReply reply = api._handle(request(method, path, body, token));
    Json out = parseJson(reply.body);
    out["http_status"] = reply.status;
    return out;
}

// The credentials must match the account in the configuration the API was given. A refused login
// has no token and gives an empty array, so callers check it before using it.
QByteArray signIn(LocalApi& api)
{
    const Json login = answer(api, "POST", "/api/v1/auth/login", R"({"username": "magasin", "password": "ab12"})");
    return QByteArray::fromStdString(login.value("token", std::string()));
}

// A file that cannot be opened gives the same empty array as an empty file; where the difference
// matters, the test checks for it separately.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class ControllerTest : public ::testing::Test {
protected:
    // The scheduler has to be replaced before any call that arms a timer, hence here and not in
    // the tests.
    void SetUp() override { controller.setScheduler(timers.scheduler()); }

    // Fills in only what the stock push needs. The modules keep their defaults, so a test adds
    // them through enableModules() or one field at a time.
    void configureSample(BridgeConfig& c, const QString& vps)
    {
        c.database = kSampleDb;
        c.vpsUrl = vps;
        c.account = QStringLiteral("magasin");
        c.accountPassword = QStringLiteral("ab12");
    }

    // Each module has its own account and password, distinct from the stock ones, so that a push
    // sent with the wrong credentials shows up in the recorded headers.
    void enableModules(BridgeConfig& c)
    {
        c.cashEnabled = true;
        c.cashAccount = QStringLiteral("caisse");
        c.cashPassword = QStringLiteral("caisse-secret");
        c.transitEnabled = true;
        c.transitAccount = QStringLiteral("transit");
        c.transitPassword = QStringLiteral("transit-secret");
    }

    void answerEverything(RemoteStandin& server)
    {
        // The numbers differ from route to route, so a status line built from the wrong reply can
        // be told apart. They are the server's figures, not counts taken from the sample.
        server.setAnswer("/api/v1/bridge/snapshot", StandinAnswer::json(200, R"({"success": true, "articles": 3, "alertes": 1})"));
        server.setAnswer("/api/v1/caisse/bridge/snapshot", StandinAnswer::json(200, R"({"success": true, "documents": 2, "clients": 5})"));
        server.setAnswer("/api/v1/transit/bridge/snapshot", StandinAnswer::json(200, R"({"success": true, "products": 3, "suppliers": 4})"));
        server.setAnswer("/api/v1/caisse/bridge/sync-request", StandinAnswer::json(200, R"({"pending": false})"));
    }

    // Members are destroyed in reverse order: the controller goes first, while the timers its
    // scheduler refers to and the home it writes to still exist.
    testsupport::IsolatedHome home;
    ManualScheduler timers;
    BridgeController controller;
};

} // namespace

TEST_F(ControllerTest, JournalKeepsEightyLinesNewestFirst)
{
    // With the time fixed, whole journal lines can be compared, including their prefix.
    clock::setNowForTests([] { return QDateTime(QDate(2026, 3, 4), QTime(8, 5, 9)); });
    int notified = 0;
    controller.subscribe([&] { ++notified; });
    // One line more than the journal holds: the 81st pushes out "ligne 1", so "ligne 2" becomes
    // the oldest. Subscribers are still told of each of the 81 notes.
    for (int i = 1; i <= 81; ++i)
        controller.note(QStringLiteral("ligne %1").arg(i));
    // The clock is shared by the process; an empty function gives the real time back to the tests
    // that follow.
    clock::setNowForTests({});
    EXPECT_EQ(controller.journal().size(), 80);
    EXPECT_EQ(controller.journal().first(), QStringLiteral("08:05:09  ligne 81"));
    EXPECT_EQ(controller.journal().last(), QStringLiteral("08:05:09  ligne 2"));
    EXPECT_EQ(notified, 81);
}

TEST_F(ControllerTest, SubscribersAreCalledInOrderAndCanLeave)
{
    QStringList calls;
    const int first = controller.subscribe([&] { calls << "a"; });
    controller.subscribe([&] { calls << "b"; });
    controller.note("x");
    controller.unsubscribe(first);
    controller.note("y");
    // The first note reaches both subscribers in the order they joined. After the first has left,
    // the second note reaches "b" alone.
    EXPECT_EQ(calls, (QStringList{"a", "b", "b"}));
}

// Each prefix is removed at its first occurrence, wherever that is. "Bad state: Exception: x"
// loses both, a doubled "Exception: " loses one, and "SocketException: " is cut inside the word,
// which leaves "SocketConnection refused".
TEST(ControllerClean, RemovesTheKindPrefixesOnce)
{
    const struct {
        const char* raw;
        const char* shown;
    } cases[] = {
        {"Exception: Choisissez la société Sage.", "Choisissez la société Sage."},
        {"Bad state: Exception: x", "x"},
        {"SocketException: Connection refused", "SocketConnection refused"},
        {"Exception: Exception: double", "Exception: double"},
        {"texte sans préfixe", "texte sans préfixe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BridgeControllerProbe::_clean(QString::fromUtf8(c.raw)), QString::fromUtf8(c.shown));
    // The overload for a caught exception must unwrap the message and then apply the same
    // cleaning.
    EXPECT_EQ(BridgeControllerProbe::_clean(std::make_exception_ptr(BridgeError("Exception: Oups"))), QStringLiteral("Oups"));
}

TEST_F(ControllerTest, GuardRunsOneActionAtATime)
{
    // A first action parks on a timer; a second one started meanwhile must not run nor journal.
    QTimer gate;
    gate.setSingleShot(true);
    gate.start(200);
    int ran = 0;
    // The inner coroutine takes the timer as a parameter because parameters are copied into the
    // coroutine frame. A capture would live in the lambda object, which is gone by the time the
    // coroutine resumes.
    auto first = inside(controller)._guard(QStringLiteral("premier"), [&gate, &ran]() -> QCoro::Task<void> {
        ++ran;
        return [](QTimer* t) -> QCoro::Task<void> { co_await qCoro(t).waitForTimeout(); }(&gate);
    });
    // The task runs up to its first suspension as soon as it is created, so the controller is
    // already busy before anything awaits it.
    EXPECT_TRUE(controller.busy());
    // The refused action finishes at once without an exception. Its callable is not even invoked,
    // which is why the counter stays at 1.
    runTask(inside(controller)._guard(QStringLiteral("second"), [&ran]() -> QCoro::Task<void> {
        ++ran;
        return []() -> QCoro::Task<void> { co_return; }();
    }));
    runTask(std::move(first));
    // The second label is missing from the journal as well, so a refused action leaves no trace.
    // The busy flag falls once the first action ends.
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(controller.busy());
    EXPECT_EQ(messages(controller), (QStringList{"premier"}));

    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception appears when the task is awaited. The guard must absorb it, clean it, and show it
    // both as the last error and in the journal.
    runTask(inside(controller)._guard(QStringLiteral("jamais"), []() -> QCoro::Task<void> {
        return []() -> QCoro::Task<void> { throw BridgeError(QStringLiteral("Exception: raté")); co_return; }();
    }));
    EXPECT_EQ(controller.lastError(), QStringLiteral("raté"));
    EXPECT_EQ(messages(controller).last(), QStringLiteral("raté"));
}

TEST_F(ControllerTest, StartRestoresConfigurationAndSnapshot)
{
    QDir().mkpath(home.programFolder());
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(home.programFolder() + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // Port 0 lets the system choose a free one, so the test does not clash with a server already
    // running on the machine.
    write("config.json", R"({"database": "BIJOU", "auto_sync": true, "lan_enabled": true, "lan_port": 0})");
    write("snapshot.json", R"({"company": "BIJOU", "articles": [{"ref": "A1"}]})");
    int notified = 0;
    controller.subscribe([&] { ++notified; });
    runTask(controller.start());
    EXPECT_TRUE(controller.loaded());
    EXPECT_FALSE(controller.lastError().has_value());
    ASSERT_TRUE(controller.snapshot());
    EXPECT_EQ(controller.snapshot()->articles.size(), 1u);
    EXPECT_EQ(controller.sageStatus(), QStringLiteral("Dernière lecture locale conservée, société BIJOU."));
    EXPECT_GT(notified, 0);
    // Served on the LAN with its views.
    ASSERT_TRUE(controller.views());
    // Addresses are compared, not contents: the views must be built over the very snapshot the
    // controller holds.
    EXPECT_EQ(&controller.views()->snapshot(), controller.snapshot().get());
    EXPECT_TRUE(inside(controller).api().isListening());
    EXPECT_EQ(answer(inside(controller).api(), "GET", "/health").value("company", ""), "BIJOU");
    // The file is read, never written.
    EXPECT_EQ(fileBytes(home.programFolder() + "/snapshot.json"), QByteArray(R"({"company": "BIJOU", "articles": [{"ref": "A1"}]})"));
    EXPECT_EQ(controller.instances().value(0), QStringLiteral("localhost\\SAGE100C"));
    // The periodic reading and the delayed first reading are armed.
    EXPECT_EQ(timers.livePeriods(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)}));
    ASSERT_EQ(timers.singleShots.size(), 1u);
    EXPECT_EQ(timers.singleShots[0].first, std::chrono::seconds(2));
    // Stops what start() set going, the LAN server included, before the fixture is taken down.
    controller.dispose();
}

TEST_F(ControllerTest, StartCarriesOnAfterBadFiles)
{
    QDir().mkpath(home.programFolder());
    // The flags give the expected outcome of each pair of files. A config.json that does not parse
    // also keeps the snapshot from being restored, valid as it is. One that parses to an array
    // leaves the defaults, without an error, and the snapshot is restored. For the snapshot
    // itself, an array is ignored without an error, but an empty file counts as damaged.
    const struct {
        QByteArray config;
        QByteArray snapshot;
        bool configLoaded;
        bool snapshotLoaded;
        bool error;
    } cases[] = {
        {"{\"database\": ", R"({"company": "X"})", false, false, true},
        {R"({"database": "D"})", "{oops", true, false, true},
        {R"({"database": "D"})", R"({"company": "X", "articles": [{"ref": "A1"}, {"ref")", true, false, true},
        {R"({"database": "D"})", "{\"company\": \"\xC3\x28\"}", true, false, true},
        {R"({"database": "D"})", "", true, false, true},
        {R"({"database": "D"})", R"([1, 2])", true, false, false},
        {R"({"database": "D"})", R"({"depots": "texte"})", true, false, true},
        {R"([1])", R"({"company": "X"})", false, true, false},
        // Nested far too deep: refused before being built, and the program goes on.
        {R"({"database": "D"})", "{\"company\":" + QByteArray(100000, '[') + "}", true, false, true},
        {"{\"database\":" + QByteArray(100000, '[') + "}", R"({"company": "X"})", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.toStdString() + " / " + c.snapshot.toStdString());
        QFile cf(home.programFolder() + "/config.json");
        ASSERT_TRUE(cf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        cf.write(c.config);
        // Closed before start(), because the controller opens the files by path and must find
        // every byte on disk.
        cf.close();
        QFile sf(home.programFolder() + "/snapshot.json");
        ASSERT_TRUE(sf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        sf.write(c.snapshot);
        sf.close();
        // A new controller for each case, since the last error and the snapshot of the former one
        // would blur the result.
        BridgeController fresh;
        ManualScheduler t;
        fresh.setScheduler(t.scheduler());
        runTask(fresh.start());
        EXPECT_TRUE(fresh.loaded());
        // "D" is the database in the valid configurations, so the comparison tells a loaded file
        // from the defaults.
        EXPECT_EQ(fresh.config().database == "D", c.configLoaded);
        EXPECT_EQ(bool(fresh.snapshot()), c.snapshotLoaded);
        EXPECT_EQ(fresh.lastError().has_value(), c.error);
        if (!c.snapshotLoaded)
            EXPECT_EQ(fresh.sageStatus(), QStringLiteral("Sage pas encore lu."));
        // A snapshot that cannot be read says why in French, and stays on disk as it was.
        if (c.configLoaded && c.error)
            EXPECT_TRUE(fresh.lastError()->startsWith(QStringLiteral("Lecture enregistrée illisible : ")))
                << fresh.lastError()->toStdString();
        EXPECT_EQ(fileBytes(home.programFolder() + "/snapshot.json"), c.snapshot);
        // Start-up problems go to lastError() and not to the journal.
        EXPECT_TRUE(fresh.journal().isEmpty());
    }
}

TEST_F(ControllerTest, StartProtectsClearPasswordsAndRestoresTheStorekeepersRecords)
{
    QDir().mkpath(home.programFolder());
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(home.programFolder() + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // The password is written in clear, so start() has to rewrite the file, whereas the object
    // must go on holding the usable text.
    write("config.json", R"({"database": "BIJOU", "account": "magasin", "account_password": "1234"})");
    write("stock_records.json", R"({"comptages": [{"id": 4, "depot_no": 1, "lignes": []}], "next_comptage_id": 5,
        "livraisons": [{"id": 2, "ref": "A1", "qte": 1.5, "depot_no": 1, "statut": "ouverte"}], "next_livraison_id": 3})");
    runTask(controller.start());

    QFile saved(home.programFolder() + "/config.json");
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    EXPECT_FALSE(bytes.contains("\"1234\"")) << bytes.constData();
    EXPECT_TRUE(bytes.contains("\"account_password\": \"mvsecret1:"));
    EXPECT_EQ(controller.config().accountPassword, QStringLiteral("1234"));
    EXPECT_TRUE(controller.journal().filter(QStringLiteral("Mots de passe en clair de config.json protégés.")).size() == 1)
        << controller.journal().join(u'\n').toStdString();
    // The records are restored into the LAN API by start() itself; no request or reading is needed
    // first.
    ASSERT_EQ(inside(controller).api().comptages().size(), 1u);
    EXPECT_EQ(inside(controller).api().comptages().front()["id"], 4);
    ASSERT_EQ(inside(controller).api().livraisons().size(), 1u);
    EXPECT_EQ(inside(controller).api().livraisons().front().qte, 1.5);
}

TEST_F(ControllerTest, TimersFollowTheConfiguration)
{
    // The interval is limited to between 15 and 3600 seconds when the timer is armed: 5 gives 15
    // and 10000 gives 3600. Without automatic reading, or without a database, no timer may remain.
    const struct {
        bool autoSync;
        const char* database;
        int interval;
        std::vector<std::chrono::milliseconds> periods;
    } cases[] = {
        {true, "BIJOU", 5, {std::chrono::seconds(15)}},
        {true, "BIJOU", 10000, {std::chrono::seconds(3600)}},
        {false, "BIJOU", 60, {}},
        {true, "", 60, {}},
    };
    for (const auto& c : cases) {
        inside(controller).config().autoSync = c.autoSync;
        inside(controller).config().database = c.database;
        inside(controller).config().intervalSeconds = c.interval;
        // Run four times on the same controller, so an old handle that was not released would
        // appear as an extra period.
        inside(controller)._restartTimer();
        EXPECT_EQ(timers.livePeriods(), c.periods) << c.interval;
    }
    // The cash poll needs the module, its account and a server address.
    inside(controller).config().cashEnabled = true;
    inside(controller).config().cashAccount = "caisse";
    inside(controller).config().cashPassword = "";
    inside(controller)._restartCashRequestPoll();
    // An account without its password is incomplete, so no poll may be armed; filling in the
    // password is all that changes before the next attempt.
    EXPECT_FALSE(inside(controller).cashPollTimer());
    inside(controller).config().cashPassword = "caisse-secret";
    inside(controller)._restartCashRequestPoll();
    ASSERT_TRUE(inside(controller).cashPollTimer());
    // Besides the repeating timer, a first check is scheduled two seconds ahead, so a waiting
    // request need not sit through a full period.
    EXPECT_EQ(timers.singleShots.back().first, std::chrono::seconds(2));
}

// The snapshot.json of a real reading of the sample company: read back by the streaming reader
// into exactly the records held, as the document path reads it, and served after the next start;
// cut anywhere, it is refused in French and left as it is.
TEST_F(ControllerTest, StoredSnapshotOfTheSampleCompany)
{
    inside(controller).config().database = kSampleDb;
    // Without a server address the reading ends locally and no push can affect the status.
    inside(controller).config().vpsUrl.clear();
    runTask(controller.readSage(), std::chrono::seconds(120));
    ASSERT_TRUE(controller.snapshot()) << controller.sageStatus().toStdString();
    const QString path = home.programFolder() + "/snapshot.json";
    const QByteArray stored = fileBytes(path);
    ASSERT_FALSE(stored.isEmpty());
    const std::optional<Snapshot> streamed = readSnapshot(stored);
    ASSERT_TRUE(streamed);
    // The file is checked by two independent routes: the streaming reader against the records in
    // memory, then against the document parser. Writing the streamed result out again must also
    // give the same bytes, so that neither reading nor writing loses a field.
    EXPECT_TRUE(*streamed == *controller.snapshot());
    EXPECT_TRUE(*streamed == Snapshot::fromJson(parseJson(stored)));
    EXPECT_EQ(streamed->toJsonBytes(), stored);

    writeFile(home.programFolder() + "/config.json",
              QStringLiteral(R"({"database": "%1", "lan_enabled": true, "lan_port": 0})").arg(kSampleDb).toUtf8());
    {
        // In a block of its own, so this controller and its LAN server are gone before the file is
        // cut up below.
        BridgeController restarted;
        ManualScheduler t;
        restarted.setScheduler(t.scheduler());
        runTask(restarted.start());
        ASSERT_TRUE(restarted.snapshot());
        EXPECT_TRUE(*restarted.snapshot() == *controller.snapshot());
        EXPECT_EQ(restarted.sageStatus(), QStringLiteral("Dernière lecture locale conservée, société %1.").arg(controller.snapshot()->company));
        EXPECT_FALSE(restarted.lastError().has_value());
        EXPECT_EQ(answer(inside(restarted).api(), "GET", "/health").value("company", ""), controller.snapshot()->company.toStdString());
        restarted.dispose();
    }

    // From a single byte to all but the last one. The longest cut lacks just the end of the
    // document, and it too must be refused instead of being served as a partial reading.
    for (const qsizetype cut : {qsizetype(1), stored.size() / 3, stored.size() / 2, stored.size() - 1}) {
        SCOPED_TRACE(cut);
        writeFile(path, stored.left(cut));
        BridgeController restarted;
        ManualScheduler t;
        restarted.setScheduler(t.scheduler());
        runTask(restarted.start());
        EXPECT_FALSE(restarted.snapshot());
        ASSERT_TRUE(restarted.lastError().has_value());
        // The message ends with the byte offset, which changes with the cut, so only its fixed
        // beginning is compared.
        EXPECT_TRUE(restarted.lastError()->startsWith(QStringLiteral("Lecture enregistrée illisible : fichier tronqué ou abîmé (octet ")))
            << restarted.lastError()->toStdString();
        EXPECT_EQ(restarted.sageStatus(), QStringLiteral("Sage pas encore lu."));
        EXPECT_EQ(fileBytes(path), stored.left(cut));
        restarted.dispose();
    }
}

#if defined(Q_OS_UNIX)
// snapshot.json as a named pipe: its reading at start-up lasts until the test writes into it, so
// that the order of events is the test's, without any timing. Meanwhile the LAN server answers
// as without a snapshot; a reading that ends first is held, and the stored snapshot, older, is
// dropped when it is ready.
TEST_F(ControllerTest, AReadingThatEndsFirstBeatsTheStoredSnapshot)
{
    QDir().mkpath(home.programFolder());
    const QString path = home.programFolder() + "/snapshot.json";
    writeFile(home.programFolder() + "/config.json",
              QStringLiteral(R"({"database": "%1", "lan_enabled": true, "lan_port": 0, "vps_url": ""})").arg(kSampleDb).toUtf8());
    // Opening a pipe for reading blocks until a writer opens it, which holds the worker at the
    // start of its reading for as long as the test wants.
    ASSERT_EQ(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // Whatever happens, the worker blocked on the pipe is let go at the end.
    struct Release {
        QByteArray name;
        ~Release()
        {
            // With O_NONBLOCK the open fails at once when nobody is reading, so the destructor
            // cannot hang. If a reader is waiting, opening and closing gives it an end of file and
            // lets it finish. Without O_TRUNC, a regular file that has since taken the name keeps
            // its content.
            const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
    } release{QFile::encodeName(path)};

    // Kept as a task and not awaited, because it cannot finish before the pipe is written to.
    auto starting = controller.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return inside(controller).api().isListening(); }));
    // Set only once the LAN server listens, as start() has read the configuration by then and
    // would otherwise overwrite these values.
    inside(controller).config().account = QStringLiteral("magasin");
    inside(controller).config().accountPassword = QStringLiteral("ab12");

    // Still reading the stored snapshot: every answer is the one without a snapshot.
    EXPECT_TRUE(controller.restoring());
    EXPECT_FALSE(controller.snapshot());
    EXPECT_EQ(controller.sageStatus(), QStringLiteral("Sage pas encore lu."));
    {
        BridgeConfig config;
        config.account = QStringLiteral("magasin");
        config.accountPassword = QStringLiteral("ab12");
        // An API that was given no snapshot serves as the reference, so the expected answers are
        // not spelled out here. It has the same account, as the routes are asked with a token.
        LocalApi bare;
        bare.setConfig(&config);
        const QByteArray token = signIn(inside(controller).api());
        const QByteArray bareToken = signIn(bare);
        ASSERT_FALSE(token.isEmpty());
        for (const QByteArray route : {"/health", "/api/v1/dashboard", "/api/v1/articles", "/api/v1/alerts", "/api/v1/depots"}) {
            SCOPED_TRACE(route.toStdString());
            Json loading = answer(inside(controller).api(), "GET", route, {}, token);
            Json without = answer(bare, "GET", route, {}, bareToken);
            for (Json* j : {&loading, &without})
                if (j->contains("age_seconds"))
                    j->erase("age_seconds");
            EXPECT_EQ(loading, without);
        }
        // Makes sure the comparison was not between two successful answers: the dashboard replies
        // 409 as long as there is no snapshot.
        EXPECT_EQ(answer(inside(controller).api(), "GET", "/api/v1/dashboard", {}, token).value("http_status", 0), 409);
    }

    // A reading ends while the stored snapshot is still being read.
    auto reading = controller.readSage();
    // Waits for the snapshot to be held and not for the whole task, so the stored one is still
    // pending when the pipe is written to below.
    ASSERT_TRUE(testsupport::waitUntil([&] { return controller.snapshot() != nullptr; }, std::chrono::seconds(120)));
    const auto fresh = controller.snapshot();
    EXPECT_EQ(fresh->company, kSampleDb);

    // Now the stored snapshot arrives, older.
    {
        // A blocking open is enough here, as the worker is already waiting at the other end. The
        // close that follows is what ends the worker's reading.
        const int fd = ::open(release.name.constData(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const QByteArray old = R"({"company": "ANCIENNE", "articles": [{"ref": "VIEUX"}]})";
        ASSERT_EQ(::write(fd, old.constData(), size_t(old.size())), old.size());
        ::close(fd);
    }
    runTask(std::move(reading), std::chrono::seconds(120));
    runTask(std::move(starting));
    EXPECT_FALSE(controller.restoring());
    // The same pointer as before, not an equal copy: the late arrival must not have replaced it,
    // even for a moment that the views or the LAN server could have picked up.
    EXPECT_EQ(controller.snapshot(), fresh);
    EXPECT_EQ(&controller.views()->snapshot(), fresh.get());
    EXPECT_TRUE(controller.sageStatus().startsWith(QStringLiteral("Sage lu : "))) << controller.sageStatus().toStdString();
    EXPECT_FALSE(controller.lastError().has_value());
    EXPECT_EQ(answer(inside(controller).api(), "GET", "/health").value("company", ""), kSampleDb.toStdString());
    // And the reading replaced the pipe with its own snapshot.json.
    EXPECT_EQ(fileBytes(path), fresh->toJsonBytes());
    controller.dispose();
}
#endif

TEST_F(ControllerTest, ReadingWithoutCompanyKeepsThePreviousSnapshot)
{
    // An empty snapshot is enough, because the test compares the pointer to see whether a refused
    // reading let go of it.
    auto previous = std::make_shared<const Snapshot>();
    inside(controller).snapshot() = previous;
    inside(controller).config().vpsUrl.clear();
    // The refusal becomes the status, the last error and the one journal line, and the controller
    // is free again for the next action.
    runTask(controller.readSage());
    EXPECT_EQ(controller.sageStatus(), QStringLiteral("Choisissez la société Sage."));
    EXPECT_EQ(controller.lastError(), QStringLiteral("Choisissez la société Sage."));
    EXPECT_EQ(messages(controller), (QStringList{"Choisissez la société Sage."}));
    EXPECT_EQ(controller.snapshot(), previous);
    EXPECT_FALSE(controller.busy());
}

TEST_F(ControllerTest, FullReadingWithEveryModule)
{
    RemoteStandin server;
    ASSERT_TRUE(server.start());
    answerEverything(server);
    configureSample(inside(controller).config(), server.url());
    enableModules(inside(controller).config());

    runTask(controller.readSage(), std::chrono::seconds(120));
    const QStringList lines = messages(controller);
    // One line for each of the three readings, then a single line that joins the results of the
    // three pushes.
    ASSERT_EQ(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith("Sage lu : ")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("Sage lu pour BRUNAVELT : ")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("Sage lu pour QUELMORADE : ")) << lines[2].toStdString();
    EXPECT_EQ(lines[3], QStringLiteral("Serveur à jour : 3 articles, 1 alertes.  BRUNAVELT à jour : 2 documents et 5 clients.  QUELMORADE à jour : 3 articles et 4 fournisseurs."));
    EXPECT_EQ(controller.serverStatus(), lines[3]);
    // Pending means read but not yet accepted by the server, so both flags must be down after the
    // successful pushes.
    EXPECT_FALSE(controller.cashPending());
    EXPECT_FALSE(controller.transitPending());
    EXPECT_FALSE(controller.lastError().has_value());

    // snapshot.json holds what was read, and the push carried the same bytes.
    QFile file(home.programFolder() + "/snapshot.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    // The file, the snapshot in memory and the body of the first push must agree byte for byte, so
    // what is restored later is exactly what the server received.
    EXPECT_EQ(stored, dumpCompact(controller.snapshot()->toJson()));
    const auto requests = server.requests();
    // One push for each module in a fixed order: stock, cash, transit. Each carries its own
    // account.
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].path, "/api/v1/bridge/snapshot");
    EXPECT_EQ(requests[0].body, stored);
    EXPECT_EQ(requests[0].header("X-Account"), "magasin");
    EXPECT_EQ(requests[0].header("X-Account-Password"), "ab12");
    EXPECT_EQ(requests[1].path, "/api/v1/caisse/bridge/snapshot");
    EXPECT_EQ(requests[1].header("X-Account"), "caisse");
    // This reading was not started by a request from the server, so there is no request id to hand
    // back.
    EXPECT_FALSE(parseJson(requests[1].body).contains("sync_request_id"));
    EXPECT_EQ(requests[2].path, "/api/v1/transit/bridge/snapshot");
    EXPECT_EQ(requests[2].header("X-Account-Password"), "transit-secret");
    // The journal never shows a password.
    EXPECT_FALSE(controller.journal().join('\n').contains("secret"));
}

TEST_F(ControllerTest, FailedStockReadingStillSendsTheCashPayload)
{
    RemoteStandin server;
    ASSERT_TRUE(server.start());
    answerEverything(server);
    configureSample(inside(controller).config(), server.url());
    enableModules(inside(controller).config());
    // Comes after configureSample(), which sets the complete database.
    inside(controller).config().database = kNoArticleDb;

    runTask(controller.readSage(), std::chrono::seconds(120));
    const QStringList lines = messages(controller);
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("Cette base ne ressemble pas à une société Sage 100c : F_ARTICLE ou F_ARTSTOCK est absente."));
    EXPECT_TRUE(lines[1].startsWith("Sage lu pour BRUNAVELT : "));
    EXPECT_EQ(lines[2], QStringLiteral("BRUNAVELT à jour : 2 documents et 5 clients."));
    const auto requests = server.requests();
    // The transit module is enabled too, but nothing is read or sent for it once the stock reading
    // has failed. The cash reading stands alone and goes through.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].path, "/api/v1/caisse/bridge/snapshot");
}

TEST_F(ControllerTest, MissingCashAccountAndMissingAccounts)
{
    RemoteStandin server;
    ASSERT_TRUE(server.start());
    answerEverything(server);
    configureSample(inside(controller).config(), server.url());
    // Enabled without an account: the reading still takes place and the stock push succeeds, while
    // the cash part is reported as not sent and stays pending.
    inside(controller).config().cashEnabled = true;
    runTask(controller.readSage(), std::chrono::seconds(120));
    EXPECT_EQ(controller.serverStatus(), QStringLiteral("Serveur à jour : 3 articles, 1 alertes.  BRUNAVELT : compte ou mot de passe manquant, envoi non effectué."));
    EXPECT_TRUE(controller.cashPending());

    // No complete account at all: nothing is sent and the server status stays as it was.
    inside(controller).config().account.clear();
    inside(controller).config().cashEnabled = false;
    // A marker text no push would produce, so any change to the server status would be noticed.
    inside(controller).serverStatus() = QStringLiteral("avant");
    server.clearRequests();
    runTask(controller.readSage(), std::chrono::seconds(120));
    EXPECT_EQ(controller.serverStatus(), QStringLiteral("avant"));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ControllerTest, UnwritableSnapshotFileStillKeepsAndSendsTheSnapshot)
{
    RemoteStandin server;
    ASSERT_TRUE(server.start());
    answerEverything(server);
    configureSample(inside(controller).config(), server.url());
    // Opening a folder as a file for writing fails, whatever rights the test runs with.
    QDir().mkpath(home.programFolder() + "/snapshot.json"); // a folder where the file goes
    runTask(controller.readSage(), std::chrono::seconds(120));
    ASSERT_TRUE(controller.snapshot());
    // The failed write is shown as both the status and the last error, but the records in memory
    // are still held and pushed.
    EXPECT_EQ(controller.sageStatus(), controller.lastError().value_or(QString()));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].path, "/api/v1/bridge/snapshot");
}

TEST_F(ControllerTest, CashRequestsTriggerOneReadingPerThirtySeconds)
{
    RemoteStandin server;
    ASSERT_TRUE(server.start());
    answerEverything(server);
    server.setAnswer("/api/v1/caisse/bridge/sync-request", StandinAnswer::json(200, R"({"pending": true, "request_id": 42})"));
    configureSample(inside(controller).config(), server.url());
    enableModules(inside(controller).config());
    // With transit off and the stock account cleared, the cash push is the only one left, so
    // counting it counts the readings.
    inside(controller).config().transitEnabled = false;
    inside(controller).config().account.clear();

    QDateTime now(QDate(2026, 3, 4), QTime(10, 0, 0));
    // The lambda holds a reference, so moving now forward also moves the controller's clock. It
    // must be reset before now goes out of scope.
    clock::setNowForTests([&now] { return now; });
    runTask(inside(controller)._checkCashRequest(), std::chrono::seconds(120));
    auto cashPushes = [&] {
        QList<QByteArray> bodies;
        for (const auto& r : server.requests())
            if (r.path == "/api/v1/caisse/bridge/snapshot")
                bodies << r.body;
        return bodies;
    };
    ASSERT_EQ(cashPushes().size(), 1);
    // The id of the request travels back with the payload, which ties the reading to the request
    // that caused it.
    EXPECT_EQ(parseJson(cashPushes()[0]).value("sync_request_id", 0), 42);
    EXPECT_TRUE(messages(controller).contains("BRUNAVELT demande une nouvelle lecture Sage."));

    now = now.addSecs(5);
    runTask(inside(controller)._checkCashRequest(), std::chrono::seconds(120));
    EXPECT_EQ(cashPushes().size(), 1);

    now = now.addSecs(30);
    runTask(inside(controller)._checkCashRequest(), std::chrono::seconds(120));
    EXPECT_EQ(cashPushes().size(), 2);
    clock::setNowForTests({});

    // A reading from the button carries no request id.
    runTask(controller.readSage(), std::chrono::seconds(120));
    ASSERT_EQ(cashPushes().size(), 3);
    // The id belongs to the reading that answered it and must not linger for the next one.
    EXPECT_FALSE(parseJson(cashPushes()[2]).contains("sync_request_id"));
    // The flag has to fall after each check, or later polls would be skipped.
    EXPECT_FALSE(inside(controller).checkingCashRequest());
}

TEST_F(ControllerTest, UnreachableServerIsJournaledOncePerDistinctFailure)
{
    inside(controller).config().cashEnabled = true;
    inside(controller).config().cashAccount = "caisse";
    inside(controller).config().cashPassword = "caisse-secret";
    inside(controller).config().vpsUrl = "http://127.0.0.1:9"; // discard port: refused
    // Three identical failures leave one line, as the poll repeats and would otherwise fill the
    // journal while the server is away. A failed poll is not shown as the last error either.
    for (int i = 0; i < 3; ++i)
        runTask(inside(controller)._checkCashRequest());
    ASSERT_EQ(controller.journal().size(), 1);
    EXPECT_TRUE(messages(controller)[0].startsWith("Demande BRUNAVELT indisponible : "));
    EXPECT_FALSE(controller.lastError().has_value());

    RemoteStandin server;
    ASSERT_TRUE(server.start());
    answerEverything(server);
    inside(controller).config().vpsUrl = server.url();
    runTask(inside(controller)._checkCashRequest());
    // A successful check forgets the remembered failure. The same failure is then news again,
    // which brings the journal to two lines and not one.
    EXPECT_TRUE(inside(controller).lastCashRequestError().isEmpty());
    inside(controller).config().vpsUrl = "http://127.0.0.1:9";
    runTask(inside(controller)._checkCashRequest());
    EXPECT_EQ(controller.journal().size(), 2);
}

TEST_F(ControllerTest, ConnectionActions)
{
    inside(controller).config().database = kSampleDb;
    runTask(controller.testConnection(), std::chrono::seconds(60));
    EXPECT_EQ(controller.sageStatus(), QStringLiteral("Connecté à %1 sur localhost\\SAGE100C.").arg(kSampleDb));
    EXPECT_EQ(messages(controller).last(), QStringLiteral("Connexion Sage validée."));

    // A name that is not among the listed databases: it must stay in the list, and first, so that
    // the current choice is not lost. The real databases follow it.
    inside(controller).config().database = QStringLiteral("ANCIENNE");
    runTask(controller.loadDatabases(), std::chrono::seconds(60));
    ASSERT_GE(controller.databases().size(), 2);
    EXPECT_EQ(controller.databases()[0], QStringLiteral("ANCIENNE"));
    EXPECT_TRUE(controller.databases().contains(kSampleDb));
    EXPECT_EQ(messages(controller).last(), QStringLiteral("Sociétés listées."));

    inside(controller).config().database.clear();
    runTask(controller.testConnection());
    EXPECT_EQ(controller.lastError(), QStringLiteral("Choisissez la société Sage."));

    // The configured server is treated the same way, placed ahead of the instances that were
    // found.
    inside(controller).config().server = QStringLiteral("AUTRE\\INSTANCE");
    runTask(controller.discover());
    EXPECT_EQ(controller.instances(), (QStringList{"AUTRE\\INSTANCE", "localhost\\SAGE100C"}));
}

TEST_F(ControllerTest, SaveAndApplyClampsAndTheLanFollowsTheSwitch)
{
    inside(controller).config().intervalSeconds = 5;
    inside(controller).config().lanEnabled = true;
    inside(controller).config().lanPort = 0; // any free port
    runTask(controller.saveAndApply());
    // Here the clamp reaches the object as well, unlike BridgeConfig::save(), which limits just
    // the file.
    EXPECT_EQ(controller.config().intervalSeconds, 15);
    EXPECT_FALSE(controller.lanHost().isEmpty());
    EXPECT_TRUE(inside(controller).api().isListening());
    const QStringList lines = messages(controller);
    // The LAN server is started before the line that confirms the save, and the journal shows that
    // order.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("Téléphone sur le réseau local : http://"));
    EXPECT_EQ(lines[1], QStringLiteral("Configuration enregistrée sur ce PC."));
    BridgeConfig saved;
    saved.load();
    EXPECT_EQ(saved.intervalSeconds, 15);

    inside(controller).config().lanEnabled = false;
    // Stopping empties the host and closes the server but adds nothing to the journal, hence still
    // two lines.
    runTask(controller.applyLan());
    EXPECT_TRUE(controller.lanHost().isEmpty());
    EXPECT_FALSE(inside(controller).api().isListening());
    EXPECT_EQ(controller.journal().size(), 2);

    inside(controller).config().lanEnabled = true;
    // No server can listen on a negative port. The failure is journaled and the host stays empty,
    // so no address is shown for a server that is not there.
    inside(controller).config().lanPort = -1;
    runTask(controller.applyLan());
    EXPECT_TRUE(messages(controller).last().startsWith("Réseau local indisponible : "));
    EXPECT_TRUE(controller.lanHost().isEmpty());
}

namespace {

// A whole HTTP answer: its headers and as many body bytes as Content-Length says.
bool answered(const QByteArray& received)
{
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    // The line break in front keeps the pattern from matching the tail of a longer header name.
    // The expression is static so that it is built once, as waitUntil() calls this function
    // repeatedly.
    static const QRegularExpression length(QStringLiteral("\r\ncontent-length: *(\\d+)"),
                                           QRegularExpression::CaseInsensitiveOption);
    const auto match = length.match(QString::fromLatin1(received.left(end + 2)));
    // The four bytes of the blank line are not part of the body. With 115 bytes received and the
    // blank line at 98, the body has 115 - 98 - 4 = 13 bytes, which completes a length of 13 or
    // less.
    return match.hasMatch() && received.size() - end - 4 >= match.captured(1).toLongLong();
}

} // namespace

TEST_F(ControllerTest, SavingKeepsThePhoneConnectedUntilThePortMoves)
{
    inside(controller).config().lanEnabled = true;
    inside(controller).config().lanPort = 0; // any free port
    runTask(controller.saveAndApply());
    ASSERT_TRUE(inside(controller).api().isListening());
    // The configuration still says 0, so the port really in use has to be read from the server.
    const quint16 port = inside(controller).api().serverPort();

    // The phone keeps one connection open between its requests.
    QTcpSocket phone;
    QByteArray received;
    bool closed = false;
    QObject::connect(&phone, &QTcpSocket::readyRead, [&] { received += phone.readAll(); });
    QObject::connect(&phone, &QTcpSocket::disconnected, [&] { closed = true; });
    phone.connectToHost(QHostAddress::LocalHost, port);
    // The buffer is emptied first so that an earlier answer cannot pass for the new one. Waiting
    // also stops when the connection closes, which avoids running into the timeout, and the second
    // answered() then tells success from a lost connection.
    const auto ask = [&] {
        received.clear();
        phone.write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return testsupport::waitUntil([&] { return answered(received) || closed; }) && answered(received);
    };
    ASSERT_TRUE(ask());
    // The LAN lines of the journal, oldest first.
    const auto lanLines = [&] {
        return messages(controller).filter(QRegularExpression(QStringLiteral("^Téléphone sur le réseau local : http://")));
    };
    ASSERT_EQ(lanLines().size(), 1);

    // Saved again with the same switch and port: same server, same connection, same journal line.
    runTask(controller.saveAndApply());
    // A configured port of 0 must count as unchanged although the server listens on another
    // number; taking the two for different would move the server at each save.
    EXPECT_EQ(inside(controller).api().serverPort(), port);
    EXPECT_FALSE(controller.lanHost().isEmpty());
    // The address is journaled again on each save, so the count grows while the server itself
    // stays.
    EXPECT_EQ(lanLines().size(), 2);
    EXPECT_TRUE(ask()) << "the save dropped the phone's connection";

    // Another port: the server moves there, and the connections of the old one close.
    // A free port, found by listening on it for a moment: another test's connection may take it in
    // between, and then the next one is tried.
    quint16 other = 0;
    for (int attempt = 0; attempt < 5 && (other == 0 || inside(controller).api().serverPort() != other); ++attempt) {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::AnyIPv4, 0));
        other = probe.serverPort();
        // Released before saveAndApply(), or the controller would find the port taken by this very
        // probe.
        probe.close();
        inside(controller).config().lanPort = other;
        runTask(controller.saveAndApply());
    }
    EXPECT_EQ(inside(controller).api().serverPort(), other);
    EXPECT_TRUE(testsupport::waitUntil([&] { return closed; }));
    // A failed attempt writes a different line, so however many ports were tried there is exactly
    // one more address line.
    ASSERT_EQ(lanLines().size(), 3);
    EXPECT_TRUE(lanLines().last().endsWith(QStringLiteral(":%1").arg(other))) << lanLines().last().toStdString();
}

// The slow path: real Qt timers, the delayed first reading two seconds after start.
TEST(ControllerRealTimers, DelayedFirstReadingRuns)
{
    testsupport::IsolatedHome home;
    QDir().mkpath(home.programFolder());
    QFile f(home.programFolder() + "/config.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The empty address keeps the reading local. With a database set and automatic reading on by
    // default, start() schedules the first reading.
    f.write(QStringLiteral(R"({"database": "%1", "vps_url": ""})").arg(kSampleDb).toUtf8());
    f.close();
    BridgeController controller;
    runTask(controller.start());
    // Nothing has been read when start() returns; the journal fills once the timer has fired,
    // which the next line waits for.
    EXPECT_TRUE(controller.journal().isEmpty());
    EXPECT_TRUE(testsupport::waitUntil([&] { return controller.sageStatus().startsWith("Sage lu : "); }, std::chrono::seconds(60)));
    controller.dispose();
}

// The window can go away in the middle of a reading: the controller then lives on until the
// reading ends, instead of letting it resume into freed memory.
TEST(ControllerLifetime, RetiredWhileReadingIsFreedOnceTheReadingEnds)
{
    testsupport::IsolatedHome home;
    // Created with new because retire() takes over its deletion; a controller on the stack would
    // be destroyed a second time.
    auto* controller = new BridgeController;
    inside(*controller).config().database = kSampleDb;
    inside(*controller).config().vpsUrl.clear();
    // A QPointer becomes null when its object is destroyed, so it can be asked safely after the
    // controller is gone.
    QPointer<BridgeController> watch(controller);
    auto reading = controller->readSage();
    // Confirms that the reading is under way, since retiring an idle controller is the other case,
    // tested at the end.
    ASSERT_TRUE(controller->busy());
    controller->retire();
    QCoreApplication::processEvents();
    // The controller must still exist after events have run, as the suspended reading has yet to
    // resume in it.
    EXPECT_FALSE(watch.isNull());
    EXPECT_TRUE(testsupport::waitUntil([&] { return watch.isNull(); }, std::chrono::seconds(60)));

    // With no reading to wait for, a retired controller must go as well and not linger for an end
    // that never comes.
    auto idle = new BridgeController;
    QPointer<BridgeController> idleWatch(idle);
    idle->retire();
    EXPECT_TRUE(testsupport::waitUntil([&] { return idleWatch.isNull(); }));
}

// The program's end in the middle of a reading: its sqlcmd is killed, the reading ends, the
// controller is freed, and nothing of it is left running, thread or child.
TEST(ControllerLifetime, EndAllStopsAReadingAndLeavesNothingRunning)
{
    testsupport::IsolatedHome home;
    {
        // Whatever Qt starts once for its first child process is not the controller's.
        QProcess first;
        first.start(QStringLiteral("sqlcmd"), {QStringLiteral("-?")});
        first.waitForFinished(30000);
    }
    // Real children, each answering late: the end must not wait for them.
    testsupport::RecordedSqlcmd::uninstall();
    // Much longer than the test needs to reach endAll(), so the children are still running when it
    // is called.
    const testsupport::ScopedEnv slow("SQLCMD_STANDIN_DELAY", "30");
    // Counted after the first child process has run, so the threads Qt keeps from it are part of
    // the base figure.
    const int before = testsupport::threadsRunning();
    auto* controller = new BridgeController;
    inside(*controller).config().database = kSampleDb;
    inside(*controller).config().vpsUrl.clear();
    QPointer<BridgeController> watch(controller);
    auto reading = controller->readSage();
    // Waits for a real child, since ending earlier would not show that a running one is killed.
    ASSERT_TRUE(testsupport::waitUntil([] { return childProcessesRunning() > 0; }));

    EXPECT_TRUE(BridgeController::endAll(std::chrono::seconds(30)));
    // endAll() must have freed the controller by the time it returns, without further events being
    // run by the caller.
    EXPECT_TRUE(watch.isNull());
    EXPECT_EQ(childProcessesRunning(), 0);
    // At most, not exactly: a thread that was already there may have ended in the meantime.
    EXPECT_LE(testsupport::threadsRunning(), before);
    endChildProcesses(false);
    // The recording was removed for this test alone; later tests and the environment's TearDown()
    // expect it to be installed.
    testsupport::RecordedSqlcmd::install();
}
