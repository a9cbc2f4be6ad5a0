// What the storekeeper records from the phone: deliveries and counts, their bounds, and how they
// are kept in the database across restarts and failures.

#include "local_api_fixture.h"

using namespace mervantole;
using namespace localapitest;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

TEST_F(DeliveriesTest, RecordsUnderTheSageReference)
{
    const HttpReply reply = deliver(R"({"depot_no":1,"ref":" a1 ","qte":"2,5"})");
    ASSERT_EQ(reply.status, 200) << reply.body.constData();
    const Json body = parsed(reply);
    EXPECT_EQ(keysOf(body), withMeta({"sage_non_modifie", "ouvertes", "items"}));
    EXPECT_EQ(body["sage_non_modifie"], true);
    ASSERT_EQ(body["ouvertes"].size(), 1u);
    const Json expected = Json::parse(R"({"id":1,"ref":"A1","designation":"Ciment gris","qte":2.5,"depot_no":1,
        "depot":"Magasin","date_livraison":"2024-03-10 12:00:00","auteur":" Magasin.Nord ","statut":"ouverte",
        "cloture":""})");
    EXPECT_EQ(body["ouvertes"][0], expected);
    EXPECT_EQ(body["items"], body["ouvertes"]);
    EXPECT_TRUE(reply.body.contains("\"qte\":2.5"));
}

TEST_F(DeliveriesTest, NumbersAreConsecutiveAndNeverReused)
{
    EXPECT_EQ(deliver(R"({"depot_no":1,"ref":"A1","qte":1})").status, 200);
    EXPECT_EQ(deliver(R"({"depot_no":"1","ref":"A1","qte":2})").status, 200);
    Json body = parsed(call("DELETE", "/api/v1/livraisons/1"));
    EXPECT_EQ(ids(body["items"]), std::vector<std::int64_t>{2});
    body = parsed(deliver(R"({"depot_no":2,"ref":"A1","qte":3})"));
    EXPECT_EQ(ids(body["items"]), (std::vector<std::int64_t>{2, 3}));

    // Deleting what does not exist answers the unchanged list.
    for (const QByteArray target : {QByteArray("/api/v1/livraisons/99"), QByteArray("/api/v1/livraisons/abc"),
                                    QByteArray("/api/v1/livraisons/")}) {
        const HttpReply reply = call("DELETE", target);
        EXPECT_EQ(reply.status, 200) << target.constData();
        EXPECT_EQ(ids(parsed(reply)["items"]), (std::vector<std::int64_t>{2, 3}));
    }
}

TEST_F(DeliveriesTest, RefusedRecordings)
{
    struct Case {
        const char* body;
        int status;
        const char* detail;
    };
    const char* positive = "La quantité livrée doit être positive.";
    const std::vector<Case> cases = {
        {R"({"depot_no":1,"ref":"A1","qte":0})", 400, positive},
        {R"({"depot_no":1,"ref":"A1","qte":-2})", 400, positive},
        {R"({"depot_no":1,"ref":"A1","qte":"beaucoup"})", 400, positive},
        {R"({"depot_no":1,"ref":"A1","qte":"nan"})", 400, positive},
        {R"({"depot_no":1,"ref":"A1","qte":"inf"})", 400, positive},
        {R"({"depot_no":1,"ref":"A1"})", 400, positive},
        {R"({"ref":"A1","qte":1})", 400, positive},
        {R"({"depot_no":1.0,"ref":"A1","qte":1})", 400, positive},
        {R"({"depot_no":"un","ref":"A1","qte":1})", 400, positive},
        {R"({"depot_no":1,"ref":"  ","qte":1})", 400, positive},
        {"", 400, positive},
        {R"({"depot_no":1,"ref":"NOPE","qte":1})", 404, "Article introuvable dans le stock Sage."},
        {R"({"depot_no":1,"ref":"KIT1","qte":1})", 404, "Article introuvable dans le stock Sage."},
        {R"({"depot_no":3,"ref":"A1","qte":1})", 404, "Cet article n'est pas suivi sur ce dépôt."},
        {R"({"depot_no":1,"ref":"Z9","qte":1})", 404, "Cet article n'est pas suivi sur ce dépôt."},
        {"{\"ref\":\"\xc3\"}", 400, "Corps de requête illisible : JSON ou UTF-8 invalide."},
        {R"({"depot_no":1,)", 400, "Corps de requête illisible : JSON ou UTF-8 invalide."},
        {R"({"depot_no":1,"ref":["A1"],"qte":1})", 400, positive},
    };
    for (const Case& c : cases) {
        const HttpReply reply = deliver(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(detailOf(reply), c.detail) << c.body;
    }
    EXPECT_TRUE(api.livraisons().empty());
    // The next accepted delivery still gets number 1.
    const Json body = parsed(deliver(R"({"depot_no":0,"ref":"z9","qte":1})"));
    EXPECT_EQ(ids(body["items"]), std::vector<std::int64_t>{1});
    EXPECT_EQ(body["items"][0]["depot"], "Sans dépôt");
}

TEST_F(DeliveriesTest, ListFiltersAndReconciliation)
{
    ASSERT_EQ(deliver(R"({"depot_no":1,"ref":"A1","qte":4})").status, 200);
    ASSERT_EQ(deliver(R"({"depot_no":2,"ref":"CLÉ 3","qte":1})").status, 200);
    g_now = kNow.addDays(2);
    ASSERT_EQ(deliver(R"({"depot_no":1,"ref":"b2","qte":1})").status, 200);

    Json body = get("/api/v1/livraisons?depot=1");
    EXPECT_EQ(ids(body["ouvertes"]), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(ids(body["items"]), (std::vector<std::int64_t>{1, 3}));
    body = get("/api/v1/livraisons?date_from=2024-03-12&date_to=2024-03-12");
    EXPECT_EQ(ids(body["items"]), std::vector<std::int64_t>{3});
    EXPECT_EQ(ids(body["ouvertes"]), (std::vector<std::int64_t>{1, 2, 3}));

    // A later invoice of A1 in depot 1 takes up the first delivery; the list keeps it, closed.
    auto later = fixture();
    later->mouvements.push_back(movement(QStringLiteral("2024-03-11T00:00:00"), 3, QStringLiteral("A1"), 4, 1,
                                         QStringLiteral("FA200")));
    api.setSnapshot(later);
    body = get("/api/v1/livraisons");
    EXPECT_EQ(ids(body["ouvertes"]), (std::vector<std::int64_t>{2, 3}));
    ASSERT_EQ(body["items"].size(), 3u);
    EXPECT_EQ(body["items"][0]["statut"], "reprise");
    EXPECT_EQ(body["items"][0]["cloture"], "facture");

    // Taken up stays taken up, even once the document has left the snapshot.
    api.setSnapshot(fixture());
    body = parsed(call("DELETE", "/api/v1/livraisons/2?depot=1"));
    EXPECT_EQ(ids(body["items"]), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(body["items"][0]["statut"], "reprise");
    EXPECT_EQ(api.livraisons().size(), 2u);
}

// ---- Counts

TEST_F(RoutesTest, CountRecordsLinesAgainstSageStock)
{
    const QByteArray body = R"({"depot_no":1,"lignes":[{"ref":" a1","qte_comptee":"12,5"},
        {"ref":"NOPE","qte_comptee":3},5,"x",{"ref":"CLÉ 3"},{"qte_comptee":true}]})";
    const HttpReply reply = call("POST", "/api/v1/comptages", body);
    ASSERT_EQ(reply.status, 200) << reply.body.constData();
    const Json record = parsed(reply);
    EXPECT_EQ(keysOf(record), (std::vector<std::string>{"id", "depot_no", "depot", "created_at", "sage_non_modifie",
                                                        "lignes", "company", "societe", "server", "synced_at",
                                                        "age_seconds", "stale"}));
    EXPECT_EQ(record["id"], 1);
    EXPECT_EQ(record["depot"], "Magasin");
    EXPECT_EQ(record["created_at"], "2024-03-10T12:00:00.000");
    EXPECT_EQ(record["sage_non_modifie"], true);
    const Json expected = Json::parse(R"([
        {"ref":"A1","designation":"Ciment gris","qte_sage":10.0,"qte_comptee":12.5,"ecart":2.5},
        {"ref":"NOPE","designation":"NOPE","qte_sage":0.0,"qte_comptee":3.0,"ecart":3.0},
        {"ref":"CLÉ 3","designation":"Clé plate","qte_sage":0.0,"qte_comptee":0.0,"ecart":0.0},
        {"ref":"","designation":"","qte_sage":0.0,"qte_comptee":0.0,"ecart":0.0}])");
    EXPECT_EQ(record["lignes"], expected);
    EXPECT_TRUE(reply.body.contains("\"qte_comptee\":3.0"));

    g_now = kNow.addSecs(60);
    const Json second = parsed(call("POST", "/api/v1/comptages", R"({"depot_no":"2","lignes":[{"ref":"CLÉ 3","qte_comptee":7}]})"));
    EXPECT_EQ(second["id"], 2);
    EXPECT_EQ(second["depot"], "Réserve");
    EXPECT_EQ(second["lignes"][0]["ecart"], 0.0);
    const Json third = parsed(call("POST", "/api/v1/comptages", R"({"depot_no":7,"lignes":[{"ref":"A1","qte_comptee":1}]})"));
    EXPECT_EQ(third["depot"], "Dépôt 7");

    const Json list = get("/api/v1/comptages");
    EXPECT_EQ(keysOf(list), withMeta({"items"}));
    ASSERT_EQ(list["items"].size(), 3u);
    EXPECT_EQ(list["items"][0]["id"], 3);
    EXPECT_EQ(list["items"][2], record);
}

TEST_F(RoutesTest, RefusedCounts)
{
    struct Case {
        const char* body;
        int status;
        const char* detail;
    };
    const char* empty = "Saisissez au moins une quantité comptée.";
    const char* unreadable = "Corps de requête illisible : JSON ou UTF-8 invalide.";
    const char* notAList = "« lignes » doit être une liste.";
    const std::vector<Case> cases = {
        {R"({"depot_no":1,"lignes":[]})", 400, empty},
        {R"({"depot_no":1})", 400, empty},
        {R"({"depot_no":1,"lignes":null})", 400, empty},
        {R"({"depot_no":1,"lignes":[1,"a",null]})", 400, empty},
        {"", 400, empty},
        {R"(["lignes"])", 400, empty},
        {R"({"depot_no":1,"lignes":"A1"})", 400, notAList},
        {R"({"depot_no":1,"lignes":{"ref":"A1"}})", 400, notAList},
        {"{\"lignes\":[{\"ref\":\"\xed\xa0\x80\"}]}", 400, unreadable}, // an encoded surrogate is not UTF-8
        {"{\"lignes\":[]", 400, unreadable},
        {"{\"lignes\":[{\"ref\":\"A1\",\"qte_comptee\":1e999999}]}", 400, unreadable},
        {"{\"lignes\":[{\"ref\":\"A1\"}]} x", 400, unreadable},
    };
    for (const Case& c : cases) {
        const HttpReply reply = call("POST", "/api/v1/comptages", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(detailOf(reply), c.detail) << c.body;
    }
    EXPECT_TRUE(api.comptages().empty());
}

// ---- Bounded memory

TEST_F(RoutesTest, CountsAreBounded)
{
    // note: a member the bridge does not keep, to make each count as large as a body may be.
    auto countOf = [](int lines, const QByteArray& ref = "A1", const QByteArray& note = {}) {
        QByteArray body = R"({"depot_no":1,"lignes":[)";
        for (int i = 0; i < lines; ++i)
            body += (i ? "," : "") + QByteArray(R"({"ref":")") + ref + R"(","qte_comptee":1,"note":")" + note + "\"}";
        return body + "]}";
    };
    auto residentKiB = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return qint64(0);
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return qint64(0);
    };
    HttpReply reply = call("POST", "/api/v1/comptages", countOf(StockRecords::kMaxLinesPerCount + 1));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(detailOf(reply), "Un comptage compte au plus 1000 lignes.");
    reply = call("POST", "/api/v1/comptages", countOf(1, QByteArray(65, 'x')));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(detailOf(reply), "Référence trop longue : 64 caractères au plus.");
    EXPECT_TRUE(api.comptages().empty());

    // 200 counts of nearly 1 MiB each: the oldest make room, the numbers go on.
    const qint64 before = residentKiB();
    const QByteArray big = countOf(1000, QByteArray(64, 'r'), QByteArray(900, 'n'));
    ASSERT_GT(big.size(), 900 * 1024);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(call("POST", "/api/v1/comptages", big).status, 200) << i;
    qsizetype lines = 0;
    for (const Json& record : api.comptages())
        lines += static_cast<qsizetype>(record["lignes"].size());
    EXPECT_LE(lines, StockRecords::kMaxKeptLines);
    EXPECT_EQ(api.comptages().front()["id"], 200);
    const HttpReply list = call("GET", "/api/v1/comptages");
    EXPECT_EQ(parsed(list)["items"].size(), api.comptages().size());
    EXPECT_LT(list.bodySize(), 20 * 1024 * 1024);
    std::cout << "[ figures  ] after 200 counts of " << big.size() / 1024 << " KiB: " << api.comptages().size()
              << " counts, " << lines << " lines kept, GET answer " << list.bodySize() / 1024 << " KiB, resident "
              << before / 1024 << " -> " << residentKiB() / 1024 << " MiB" << std::endl;

    // References of control characters grow six times once escaped: the counts kept are bounded
    // in bytes too.
    QByteArray controls;
    for (int i = 0; i < 64; ++i)
        controls += "\\u0001";
    const QByteArray escaped = countOf(1000, controls);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(call("POST", "/api/v1/comptages", escaped).status, 200) << i;
    qint64 kept = 0;
    for (const Json& record : api.comptages())
        kept += jsonBytes(record).size();
    EXPECT_LE(kept, StockRecords::kMaxKeptBytes);
    EXPECT_LE(call("GET", "/api/v1/comptages").bodySize(), StockRecords::kMaxKeptBytes + 64 * 1024);
}

TEST_F(DeliveriesTest, DeliveriesAreBounded)
{
    // Listed for another depot: the answers stay small while the deliveries pile up.
    for (qsizetype i = 0; i < StockRecords::kMaxDeliveries; ++i)
        ASSERT_EQ(deliver(R"({"depot_no":1,"ref":"b2","qte":1})", "?depot=99").status, 200) << i;
    HttpReply reply = deliver(R"({"depot_no":1,"ref":"b2","qte":1})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(detailOf(reply), "Trop de livraisons ouvertes : 2000 au plus. Supprimez celles qui sont arrivées.");
    // Once one is taken up by Sage, the oldest taken-up one makes room.
    auto later = fixture();
    later->mouvements.push_back(movement(QStringLiteral("2024-03-11T00:00:00"), 3, QStringLiteral("b2"), 1, 1,
                                         QStringLiteral("FA300")));
    api.setSnapshot(later);
    reply = deliver(R"({"depot_no":1,"ref":"b2","qte":1})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(api.livraisons().size(), static_cast<size_t>(StockRecords::kMaxDeliveries));
    EXPECT_EQ(api.livraisons().back().id, StockRecords::kMaxDeliveries + 1);
}

// A thousand logins with the right password (a script, a misbehaving app) do not sign the phone
// out: the tokens never used make room, the phone's never does.

// ---- Counts and deliveries kept on disk

TEST_F(RoutesTest, CountsAndDeliveriesSurviveARestart)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stock_records.json"));
    api.setRecordsFile(path);
    signIn(); // the tokens live in the store just opened
    ASSERT_EQ(call("POST", "/api/v1/comptages", R"({"depot_no":1,"lignes":[{"ref":"a1","qte_comptee":"12,5"}]})").status,
              200);
    ASSERT_EQ(call("POST", "/api/v1/livraisons", R"({"depot_no":1,"ref":"A1","qte":2})").status, 200);
    ASSERT_EQ(call("POST", "/api/v1/livraisons", R"({"depot_no":2,"ref":"A1","qte":3})").status, 200);
    ASSERT_EQ(call("DELETE", "/api/v1/livraisons/1").status, 200);
    const QByteArray counts = call("GET", "/api/v1/comptages").wholeBody();
    const QByteArray deliveries = call("GET", "/api/v1/livraisons").wholeBody();
    EXPECT_FALSE(QFile::exists(path));
    ASSERT_FALSE(api.recordsDatabase().isEmpty());
#ifndef Q_OS_WIN
    EXPECT_EQ(QFileInfo(api.recordsDatabase()).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
#endif

    // Another program start: the same answers, byte for byte, and the numbers go on.
    LocalApi restarted;
    restarted.setConfig(&config);
    restarted.setSnapshot(fixture());
    restarted.setRecordsFile(path);
    const QByteArray token = bearerFrom(restarted);
    EXPECT_EQ(restarted._handle(request("GET", "/api/v1/comptages", {}, token)).wholeBody(), counts);
    EXPECT_EQ(restarted._handle(request("GET", "/api/v1/livraisons", {}, token)).wholeBody(), deliveries);
    const Json next = parsed(restarted._handle(request("POST", "/api/v1/livraisons", R"({"depot_no":1,"ref":"A1","qte":1})", token)));
    EXPECT_EQ(next["items"].back()["id"], 3);
    const Json count = parsed(restarted._handle(request("POST", "/api/v1/comptages", R"({"depot_no":1,"lignes":[{"ref":"A1","qte_comptee":1}]})", token)));
    EXPECT_EQ(count["id"], 2);
}

TEST_F(LocalApiTest, AnUnreadableRecordsFileIsSetAsideNotOverwritten)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stock_records.json"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{\"comptages\": [");
    file.close();
    QStringList journal;
    api.setJournal([&](const QString& line) { journal << line; });
    api.setRecordsFile(path);
    EXPECT_TRUE(api.comptages().empty());
    EXPECT_TRUE(QFile::exists(path + QStringLiteral(".illisible")));
    EXPECT_FALSE(QFile::exists(path));
    ASSERT_EQ(journal.size(), 1);
    EXPECT_TRUE(journal[0].startsWith(QStringLiteral("Le fichier des comptages et livraisons est illisible.")));

    // Another unreadable file later: set aside beside the first, which stays as it was.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[1, 2");
    file.close();
    LocalApi again;
    again.setJournal([&](const QString& line) { journal << line; });
    again.setRecordsFile(path);
    EXPECT_EQ(readWholeFile(path + QStringLiteral(".illisible")), "{\"comptages\": [");
    EXPECT_EQ(readWholeFile(path + QStringLiteral(".illisible-2")), "[1, 2");
    EXPECT_FALSE(QFile::exists(path));
}

// ---- Counts, deliveries and tokens in the database

// What an earlier version kept in stock_records.json: counts newest first (with their meta, texts of
// any script, escaped control characters), deliveries in recording order, counters beyond the
// numbers listed.
const QByteArray kEarlierRecords = R"({"comptages":[{"id":7,"depot_no":1,"depot":"Dépôt Nord","created_at":"2024-03-09T10:00:00.000","sage_non_modifie":true,"lignes":[{"ref":"A1","designation":"Clé à molette œ € —","qte_sage":5.0,"qte_comptee":12.5,"ecart":7.5},{"ref":"\u0001x\"","designation":"\u0001x\"","qte_sage":0.0,"qte_comptee":1e-7,"ecart":1e-7}],"company":"BIJOU","societe":{},"server":"","synced_at":"","age_seconds":12,"stale":false},{"id":3,"depot_no":2,"lignes":[]}],"next_comptage_id":9,"livraisons":[{"id":2,"ref":"A1","designation":"Clé","qte":1.5,"depot_no":1,"depot":"Nord","date_livraison":"2024-03-09 10:00:00","auteur":"magasin","statut":"ouverte","cloture":""},{"id":5,"ref":"B2","designation":"Vis","qte":3.0,"depot_no":2,"depot":"Sud","date_livraison":"2024-03-09 11:00:00","auteur":"magasin","statut":"ouverte","cloture":""}],"next_livraison_id":6})";

TEST_F(RoutesTest, AnEarlierRecordsFileIsTakenOverOnceWithTheSameAnswers)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stock_records.json"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kEarlierRecords);
    file.close();
    api.setRecordsFile(path);
    signIn(); // the tokens live in the store just opened

    // The count list, byte for byte what the earlier version answered from that file: the meta of
    // the reading, then its counts as they were.
    Json expected = snapshotMeta(fixture().get());
    expected["items"] = Json::parse(kEarlierRecords.constData())["comptages"];
    const QByteArray counts = call("GET", "/api/v1/comptages").wholeBody();
    EXPECT_EQ(counts, jsonBytes(expected));
    const QByteArray deliveries = call("GET", "/api/v1/livraisons").wholeBody();
    EXPECT_EQ(Json::parse(deliveries.constData())["items"].size(), 2u);
    // Renamed, never deleted.
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(readWholeFile(path + QStringLiteral(".importe")), kEarlierRecords);

    // Another start reads the database: the same answers, nothing taken over twice, the numbers go on.
    LocalApi restarted;
    restarted.setConfig(&config);
    restarted.setSnapshot(fixture());
    restarted.setRecordsFile(path);
    const QByteArray token = bearerFrom(restarted);
    EXPECT_EQ(restarted._handle(request("GET", "/api/v1/comptages", {}, token)).wholeBody(), counts);
    EXPECT_EQ(restarted._handle(request("GET", "/api/v1/livraisons", {}, token)).wholeBody(), deliveries);
    EXPECT_EQ(parsed(restarted._handle(request("POST", "/api/v1/comptages",
                                               R"({"depot_no":1,"lignes":[{"ref":"A1","qte_comptee":1}]})", token)))["id"],
              9);
    const Json listed = parsed(restarted._handle(request("POST", "/api/v1/livraisons", R"({"depot_no":1,"ref":"A1","qte":1})", token)));
    EXPECT_EQ(listed["items"].back()["id"], 6);
}

TEST_F(RoutesTest, AChangeThatCannotBeStoredIsRefused)
{
    QTemporaryDir dir;
    api.setRecordsFile(dir.filePath(QStringLiteral("stock_records.json")));
    signIn();
    ASSERT_EQ(call("POST", "/api/v1/livraisons", R"({"depot_no":1,"ref":"A1","qte":2})").status, 200);
    const QByteArray before = call("GET", "/api/v1/comptages").wholeBody();

    // Another program holds the database's write lock: nothing can be stored now (each change
    // waits a moment for it, then gives up).
    api.setLockWait(std::chrono::milliseconds(200));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(api.recordsDatabase().toUtf8().constData(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const struct {
        QByteArray method;
        QByteArray target;
        QByteArray body;
    } changes[] = {
        {"POST", "/api/v1/comptages", R"({"depot_no":1,"lignes":[{"ref":"A1","qte_comptee":"9"}]})"},
        {"POST", "/api/v1/livraisons", R"({"depot_no":1,"ref":"A1","qte":1})"},
        {"DELETE", "/api/v1/livraisons/1", {}},
    };
    for (const auto& change : changes) {
        const HttpReply reply = call(change.method, change.target, change.body);
        EXPECT_EQ(reply.status, 503) << change.target.constData();
        EXPECT_TRUE(detailOf(reply).starts_with("Enregistrement impossible")) << detailOf(reply);
    }
    // Nothing of them was kept, and the lists still answer.
    EXPECT_EQ(call("GET", "/api/v1/comptages").wholeBody(), before);
    EXPECT_EQ(api.livraisons().size(), 1u);
    EXPECT_EQ(call("GET", "/api/v1/livraisons").status, 200);

    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const HttpReply stored = call("POST", "/api/v1/comptages", R"({"depot_no":1,"lignes":[{"ref":"A1","qte_comptee":"9"}]})");
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(parsed(stored)["id"], 1); // the refused one took no number
    EXPECT_EQ(parsed(call("POST", "/api/v1/livraisons", R"({"depot_no":1,"ref":"A1","qte":1})"))["items"].back()["id"], 2);
}

#ifdef Q_OS_LINUX

// With every descriptor taken (a flood of connections), a count the phone posts is still stored
// before it is answered: every file the database writes is already open.
TEST_F(RoutesTest, ACountIsStoredWhenNoDescriptorIsLeft)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stock_records.json"));
    api.setRecordsFile(path);
    signIn();
    ASSERT_EQ(call("POST", "/api/v1/comptages", R"({"depot_no":1,"lignes":[{"ref":"A1","qte_comptee":1}]})").status, 200);
    testsupport::DescriptorLimit limit(1);
    ASSERT_TRUE(limit.lowered());
    // The numbers left free below the highest one are taken too.
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    const HttpReply reply = call("POST", "/api/v1/comptages", R"({"depot_no":1,"lignes":[{"ref":"A1","qte_comptee":2}]})");
    for (const int fd : fillers)
        ::close(fd);
    ASSERT_TRUE(limit.restore());
    EXPECT_EQ(reply.status, 200);

    LocalApi restarted;
    restarted.setRecordsFile(path);
    EXPECT_EQ(restarted.comptages().size(), 2u);
}

// /proc/self/io: the bytes this process handed to write() so far.
qint64 bytesWritten()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    return 0;
}

// Counts of 1,000 lines whose references are control characters (six bytes each once escaped):
// each one recorded writes itself, not every count kept; the list is built once per change and
// shared by the answers that send it.
TEST_F(RoutesTest, ACountWritesItselfNotEveryCountKept)
{
    QTemporaryDir dir;
    api.setRecordsFile(dir.filePath(QStringLiteral("stock_records.json")));
    signIn();
    QByteArray body = R"({"depot_no":1,"lignes":[)";
    for (int i = 0; i < 1000; ++i) {
        body += i ? R"(,{"ref":")" : R"({"ref":")";
        for (int c = 0; c < 64; ++c)
            body += "\\u0001";
        body += R"(","qte_comptee":1})";
    }
    body += "]}";
    qint64 slowest = 0;
    qint64 largestWrite = 0;
    qint64 recordBytes = 0;
    for (int i = 0; i < 52; ++i) {
        const qint64 before = bytesWritten();
        QElapsedTimer watch;
        watch.start();
        const HttpReply reply = call("POST", "/api/v1/comptages", body);
        slowest = std::max(slowest, watch.elapsed());
        ASSERT_EQ(reply.status, 200) << i;
        recordBytes = reply.body.size();
        largestWrite = std::max(largestWrite, bytesWritten() - before);
    }
    // The record itself (its pages in the write-ahead log), and at most one checkpoint of that log.
    EXPECT_LT(largestWrite, 8 * 1024 * 1024);
    std::cout << "[ figures  ] 52 counts of " << recordBytes / 1024 << " KiB: at most " << largestWrite / 1024
              << " KiB written and " << slowest << " ms taken by one" << std::endl;
    // The log is copied into the database as the counts come in, even this fast: it never holds
    // more than a part of them, though 52 were written.
    const QString log = dir.filePath(QStringLiteral("stock_records.sqlite-wal"));
    EXPECT_LT(QFileInfo(log).size(), 16 * 1024 * 1024) << QFileInfo(log).size();
    EXPECT_GT(QFileInfo(dir.filePath(QStringLiteral("stock_records.sqlite"))).size(), 8 * recordBytes);

    const HttpReply first = call("GET", "/api/v1/comptages");
    const HttpReply second = call("GET", "/api/v1/comptages");
    ASSERT_FALSE(first.moreBody.empty());
    ASSERT_EQ(first.moreBody.size(), second.moreBody.size());
    EXPECT_EQ(first.moreBody.front().constData(), second.moreBody.front().constData());
    EXPECT_GT(first.keepAliveBytes, 0);
}

#endif

// Wrong passwords from ever new addresses (300 devices, or a web page the shop's browser opens):
// the passwords tried in an hour stay bounded, and the phone holding a token is not concerned.

} // namespace

// The program's end: a change under way is stored, then the records' thread is gone (a thread
// still alive when the process ends is cut off wherever it stands, a lock held included).
TEST_F(RoutesTest, FinishStoresWhatRunsThenEndsTheRecordsThread)
{
    const int before = testsupport::threadsRunning();
    QTemporaryDir dir;
    api.setRecordsFile(dir.filePath(QStringLiteral("stock_records.json")));
    signIn();
    ASSERT_EQ(call("POST", "/api/v1/comptages", R"({"depot_no":1,"lignes":[{"ref":"A1","qte_comptee":3}]})").status,
              200);
    EXPECT_GT(testsupport::threadsRunning(), before);
    api.finish();
    EXPECT_LE(testsupport::threadsRunning(), before);

    LocalApi restarted;
    restarted.setConfig(&config);
    restarted.setSnapshot(fixture());
    restarted.setRecordsFile(dir.filePath(QStringLiteral("stock_records.json")));
    EXPECT_EQ(restarted.comptages().size(), 1u);
}
