// The phone API: the pure handler case by case on a small company, then the connection layer and
// one pass over every route on a real socket on 127.0.0.1.

#include "config/bridge_config.h"
#include "core/bridge_error.h"
#include "core/clock.h"
#include "lan/content_coding.h"
#include "lan/local_api.h"
#include "lan/route_context.h"
#include "lan/stock_records.h"
#include "lan/json_reply.h"
#include "lan/token_table.h"
#include "platform/atomic_file.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <sqlite3.h>

#ifdef Q_OS_LINUX
#include "descriptor_limit.h"

#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace mervantole;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// The fixed present of these tests. The fixture's reading is dated 11:59:00, so an answer given at
// kNow carries an age of 60 seconds.
const QDateTime kNow(QDate(2024, 3, 10), QTime(12, 0, 0));
// The clock function installed by SetUp reads this variable at each call, so a test moves time by
// assigning it. It is global to the file, which is why SetUp puts it back to kNow.
QDateTime g_now = kNow;

ArticleRaw article(const QString& ref, const QString& designation, bool suivi = true)
{
    ArticleRaw a;
    a.ref = ref;
    a.designation = designation;
    a.suiviStock = suivi;
    return a;
}

StockRaw stock(const QString& ref, std::int64_t depotNo, const QString& depot, double qte, double mini = 0,
               double montant = 0)
{
    StockRaw s;
    s.ref = ref;
    s.depotNo = depotNo;
    s.depot = depot;
    s.qteStock = qte;
    s.qteMini = mini;
    s.montantStock = montant;
    return s;
}

// The depot name follows from the number: 1 gives "Magasin" and any other number gives "Réserve".
// The designation repeats the reference.
Movement movement(const QString& date, std::int64_t typeDoc, const QString& ref, double qte, std::int64_t depotNo,
                  const QString& piece)
{
    Movement m;
    m.dateDoc = date;
    m.typeDoc = typeDoc;
    m.ref = ref;
    m.designation = ref;
    m.qte = qte;
    m.depotNo = depotNo;
    m.depot = depotNo == 1 ? QStringLiteral("Magasin") : QStringLiteral("Réserve");
    m.piece = piece;
    return m;
}

// Four stock-tracked articles, one pack, two depots, two movements of A1.
std::shared_ptr<Snapshot> fixture()
{
    // A new object on each call, so a test can change its own snapshot (another reading time, one
    // more movement) before handing it over, without touching what another call returns.
    auto s = std::make_shared<Snapshot>();
    s->server = QStringLiteral("SRV\\SAGE100C");
    s->company = QStringLiteral("DEMO");
    s->syncedAt = QStringLiteral("2024-03-10T11:59:00.000");
    s->societe.raison = QStringLiteral("Mervantole SARL");
    s->depots = {DepotInfo{1, QStringLiteral("Magasin"), true}, DepotInfo{2, QStringLiteral("Réserve"), false}};

    ArticleRaw a1 = article(QStringLiteral("A1"), QStringLiteral("Ciment gris"));
    a1.famille = QStringLiteral("MAT");
    a1.familleNom = QStringLiteral("Matériaux");
    a1.codeBarre = QStringLiteral("111");
    a1.prixAchat = 4.5;
    a1.prixVente = 9;
    ArticleRaw b2 = article(QStringLiteral("b2"), QStringLiteral("Crème brûlée œuf €"));
    b2.prixAchat = 2;
    b2.prixVente = 3;
    ArticleRaw cle = article(QStringLiteral("CLÉ 3"), QStringLiteral("Clé plate"));
    cle.codeBarre = QStringLiteral("333");
    // Z9 has a bar code but no stock line. The catalogue gives it a "Sans dépôt" line with depot
    // number 0, which the dashboard counts as a depot and which can receive a delivery.
    ArticleRaw z9 = article(QStringLiteral("Z9"), QStringLiteral("Sans stock"));
    z9.codeBarre = QStringLiteral("999");
    ArticleRaw kit = article(QStringLiteral("KIT1"), QStringLiteral("Kit ciment"), false);
    kit.nomenclatureType = 2;
    s->articles = {a1, b2, cle, z9, kit};

    // A1 is empty in depot 2, which makes an out-of-stock line, and b2 has 2 for a minimum of 5,
    // which puts it below its minimum. The dashboard, filter and alert expectations further down
    // rest on these two lines.
    s->stocks = {stock(QStringLiteral("A1"), 1, QStringLiteral("Magasin"), 10, 5, 45),
                 stock(QStringLiteral("A1"), 2, QStringLiteral("Réserve"), 0),
                 stock(QStringLiteral("b2"), 1, QStringLiteral("Magasin"), 2, 5, 4),
                 stock(QStringLiteral("CLÉ 3"), 2, QStringLiteral("Réserve"), 7)};
    s->nomenclature = {NomenclatureLine{QStringLiteral("KIT1"), QStringLiteral("A1"), 2, false}};
    // The second movement is written "a1" on purpose: it must still be found under the article A1.
    // Type 16 answers the filter for entries and type 3 the one for exits.
    s->mouvements = {movement(QStringLiteral("2024-03-01T00:00:00"), 16, QStringLiteral("A1"), 5, 1, QStringLiteral("FA100")),
                     movement(QStringLiteral("2024-03-02T00:00:00"), 3, QStringLiteral("a1"), 2, 1, QStringLiteral("BL001"))};
    s->infoLibreLabels = {QStringLiteral("Couleur"), QStringLiteral("Poids")};
    return s;
}

// Builds what the handler receives, without a socket. The target is cut at its first question
// mark, so "/health?x=1" gives the path "/health" and the query "x=1". Percent escapes are left as
// they are, since decoding them is part of what is tested.
HttpRequest request(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                    const QByteArray& authorization = {})
{
    HttpRequest r;
    r.method = method;
    r.target = target;
    const qsizetype mark = target.indexOf('?');
    r.path = mark < 0 ? target : target.left(mark);
    r.query = mark < 0 ? QByteArray() : target.mid(mark + 1);
    // An empty value adds no header at all, which is how the tests play a client that sends no
    // Authorization.
    if (!authorization.isEmpty())
        r.headers.emplace_back("Authorization", authorization);
    r.body = body;
    return r;
}

// Reads wholeBody() and not body, because a reply may carry further parts in moreBody. A body that
// is not valid JSON throws, which fails the test.
Json parsed(const HttpReply& reply)
{
    const QByteArray body = reply.wholeBody();
    return Json::parse(body.constData(), body.constData() + body.size());
}

// Gives the keys in the order of the document, so comparing with a literal list checks their order
// as well as their presence.
std::vector<std::string> keysOf(const Json& object)
{
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// The fields that describe the reading, in the order the answers write them.
const std::vector<std::string> kMetaKeys = {"company", "societe", "server", "synced_at", "age_seconds", "stale"};

// Puts the reading's fields before the route's own. The answer to a posted count writes them after
// its own fields, so that test spells out its list instead of using this helper.
std::vector<std::string> withMeta(std::vector<std::string> keys)
{
    keys.insert(keys.begin(), kMetaKeys.begin(), kMetaKeys.end());
    return keys;
}

// Gives an empty text when there is no "detail", so a missing message fails a comparison instead
// of throwing. The body still has to be a JSON object.
std::string detailOf(const HttpReply& reply)
{
    return parsed(reply).value("detail", std::string());
}

// Base of the tests that call the handler directly, with no socket. It fixes the clock, gives the
// API an account and checks the access-control headers on each reply that goes through call(). No
// snapshot is set and nobody is signed in: derived fixtures or the tests do that.
class LocalApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = kNow;
        clock::setNowForTests([] { return g_now; });
        // The blanks and capitals are deliberate. A login compares the name trimmed and without
        // regard to case, while a recorded delivery gives its author exactly as configured here.
        config.account = QStringLiteral(" Magasin.Nord ");
        config.accountPassword = QStringLiteral("AB12");
        // The API keeps the address, not a copy: tests change the account password afterwards and
        // the next login follows it. The config member is declared before api, so it is destroyed
        // after it.
        api.setConfig(&config);
    }
    // Removes the test clock so that it does not stay installed for later tests. A fixture that
    // overrides TearDown must still call this one.
    void TearDown() override { clock::setNowForTests({}); }

    // Without an auth argument the current bearer is sent, while an empty QByteArray means no
    // Authorization header. Tests of anonymous access therefore pass QByteArray() explicitly,
    // since leaving the argument out after signIn() would send the token.
    HttpReply call(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                   std::optional<QByteArray> auth = std::nullopt)
    {
        HttpReply reply = api._handle(request(method, target, body, auth.value_or(bearer)));
        // Every answer, whatever its outcome, carries the three access-control headers.
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << target.constData();
        EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
        EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
        return reply;
    }

    // Returns the token without remembering it, so a test can hold several at once. The login
    // itself is sent without Authorization.
    QString login(const QByteArray& body = R"({"username":"magasin.nord","password":"AB12"})")
    {
        const HttpReply reply = call("POST", "/api/v1/auth/login", body, QByteArray());
        EXPECT_EQ(reply.status, 200);
        return toQt(parsed(reply)["token"].get<std::string>());
    }

    // Makes the new token the default of call(). It must run again after setRecordsFile(), because
    // the tokens live in the store that call opens.
    void signIn() { bearer = "Bearer " + login().toUtf8(); }

    BridgeConfig config;
    LocalApi api;
    QByteArray bearer;
};

// ---- Access control headers, OPTIONS, health

TEST_F(LocalApiTest, OptionsAnswers204OnAnyPathWithOrWithoutToken)
{
    // A browser sends its preflight OPTIONS without the Authorization header, so the answer must
    // not depend on a token. Nor does it depend on the path: even an unknown one gets 204.
    for (const QByteArray& target : {QByteArray("/"), QByteArray("/api/v1/articles"), QByteArray("/health"),
                                     QByteArray("/api/v1/auth/login"), QByteArray("/nowhere?x=1")}) {
        const HttpReply reply = call("OPTIONS", target, {}, QByteArray());
        EXPECT_EQ(reply.status, 204) << target.constData();
        EXPECT_TRUE(reply.body.isEmpty());
    }
    signIn();
    EXPECT_EQ(call("OPTIONS", "/api/v1/dashboard").status, 204);
}

TEST_F(LocalApiTest, HealthAnswersBeforeAnyReading)
{
    const HttpReply reply = call("GET", "/health", {}, QByteArray());
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    const Json body = parsed(reply);
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"status", "service", "company", "societe", "server",
                                                      "synced_at", "age_seconds", "stale"}));
    EXPECT_EQ(body["status"], "online");
    EXPECT_EQ(body["service"], "MERVANTOLE");
    EXPECT_EQ(body["company"], "");
    EXPECT_EQ(body["societe"], Json::object());
    // With no reading at all the age is 0 and yet stale is true: a client has to look at stale and
    // cannot conclude from the age alone.
    EXPECT_EQ(body["age_seconds"], 0);
    EXPECT_EQ(body["stale"], true);
    // Any method, and the query string does not change the path.
    EXPECT_EQ(call("POST", "/health?x=1", "not json", QByteArray()).status, 200);
}

TEST_F(LocalApiTest, MetaAgeFollowsTheReadingTime)
{
    struct Case {
        QString syncedAt;
        std::int64_t age;
        bool stale;
    };
    // The limit is 180 seconds, inclusive: 11:57:00 is 180 seconds old and fresh, 11:56:59 is 181
    // and stale. A date in the future counts as age 0, an unreadable one as 999999, and a very old
    // one is capped at 999999999, since 1900 lies more than 3.9 billion seconds back.
    const std::vector<Case> cases = {
        {QStringLiteral("2024-03-10T11:59:00.000"), 60, false},
        {QStringLiteral("2024-03-10T11:57:00"), 180, false},
        {QStringLiteral("2024-03-10T11:56:59.500"), 180, false}, // truncated toward zero
        {QStringLiteral("2024-03-10T11:56:59"), 181, true},
        {QStringLiteral("2024-03-10T13:00:00"), 0, false}, // in the future
        {QStringLiteral("pas une date"), 999999, true},
        {QStringLiteral("1900-01-01T00:00:00"), 999999999, true},
    };
    for (const Case& c : cases) {
        auto snapshot = fixture();
        snapshot->syncedAt = c.syncedAt;
        api.setSnapshot(snapshot);
        const Json body = parsed(call("GET", "/health", {}, QByteArray()));
        EXPECT_EQ(body["age_seconds"], c.age) << c.syncedAt.toStdString();
        EXPECT_EQ(body["stale"], c.stale) << c.syncedAt.toStdString();
        // The reading time is echoed as it was stored, even when it is not a date.
        EXPECT_EQ(body["synced_at"], toStd(c.syncedAt));
        EXPECT_EQ(body["company"], "DEMO");
        EXPECT_EQ(body["societe"]["raison"], "Mervantole SARL");
        EXPECT_EQ(body["server"], "SRV\\SAGE100C");
    }
}

// ---- Login and authorisation

TEST_F(LocalApiTest, LoginRules)
{
    struct Case {
        const char* body;
        int status;
        const char* detail;
    };
    // The name is trimmed and compared without regard to case, the password exactly: "ab12" and
    // "AB12 " with a trailing blank both fail. An empty body or a list is read as a login without
    // fields and gets 401, whereas a body that cannot be parsed, or a number too large for a
    // double, gets 400.
    const std::vector<Case> cases = {
        {R"({"username":"magasin.nord","password":"AB12"})", 200, ""},
        {R"({"username":"  MAGASIN.Nord ","password":"AB12"})", 200, ""},
        {R"({"username":"magasin.nord","password":"ab12"})", 401, "Identifiant ou mot de passe incorrect."},
        {R"({"username":"magasin.nord","password":"AB12 "})", 401, "Identifiant ou mot de passe incorrect."},
        {R"({"username":"magasin.sud","password":"AB12"})", 401, "Identifiant ou mot de passe incorrect."},
        {R"({"password":"AB12"})", 401, "Identifiant ou mot de passe incorrect."},
        {"", 401, "Identifiant ou mot de passe incorrect."},
        {"[1,2]", 401, "Identifiant ou mot de passe incorrect."},
        // Unreadable bodies are the client's fault: 400, not a failure of the bridge.
        {"{", 400, "Corps de requête illisible : JSON ou UTF-8 invalide."},
        {"{\"username\":\"\xff\"}", 400, "Corps de requête illisible : JSON ou UTF-8 invalide."},
        {"{\"username\":\"a\0b\"}", 400, "Corps de requête illisible : JSON ou UTF-8 invalide."},
        {R"({"username":"magasin.nord","password":1e999999})", 400,
         "Corps de requête illisible : JSON ou UTF-8 invalide."},
        // A list or an object where a text is expected is no name and no password.
        {R"({"username":["magasin.nord"],"password":"AB12"})", 401, "Identifiant ou mot de passe incorrect."},
        {R"({"username":"magasin.nord","password":{"x":"AB12"}})", 401, "Identifiant ou mot de passe incorrect."},
    };
    for (const Case& c : cases) {
        const HttpReply reply = call("POST", "/api/v1/auth/login", QByteArray(c.body), QByteArray());
        EXPECT_EQ(reply.status, c.status) << c.body;
        if (c.status != 200)
            EXPECT_EQ(detailOf(reply), c.detail) << c.body;
    }
    // A password given as a JSON number is compared as its text.
    config.accountPassword = QStringLiteral("1234");
    EXPECT_EQ(call("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":1234})", QByteArray()).status,
              200);
}

TEST_F(LocalApiTest, LoginAnswerAndTokenShape)
{
    // The answer gives the name in its compared form, trimmed and in small letters, not as it was
    // typed. The company is null as long as no snapshot is set.
    HttpReply reply = call("POST", "/api/v1/auth/login", R"({"username":" Magasin.NORD","password":"AB12"})", QByteArray());
    ASSERT_EQ(reply.status, 200);
    Json body = parsed(reply);
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"token", "username", "role", "company"}));
    EXPECT_EQ(body["username"], "magasin.nord");
    EXPECT_EQ(body["role"], "magasinier");
    EXPECT_TRUE(body["company"].is_null());

    const QByteArray token = QByteArray::fromStdString(body["token"].get<std::string>());
    // 32 random bytes in base64 make 44 characters: 3 bytes give 4 characters, the last group
    // holds 2 bytes and ends with one "=". The 43 others use the URL alphabet, with "-" and "_".
    EXPECT_EQ(token.size(), 44);
    EXPECT_TRUE(token.endsWith('='));
    for (char c : token.left(43))
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token.constData();
    EXPECT_EQ(QByteArray::fromBase64(token, QByteArray::Base64UrlEncoding).size(), 32);

    api.setSnapshot(fixture());
    body = parsed(call("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":"AB12"})", QByteArray()));
    EXPECT_EQ(body["company"], "DEMO");
    // Each login makes a new token, even for the same account at the same moment of the test
    // clock.
    EXPECT_NE(body["token"].get<std::string>(), token.toStdString());
}

TEST_F(LocalApiTest, LoginRefusedWithoutAccountPassword)
{
    // With no account password configured a login is refused before anything is compared.
    // Otherwise the empty password of the first body would match the empty one in the
    // configuration.
    config.accountPassword.clear();
    for (const char* body : {R"({"username":"magasin.nord","password":""})", R"({"username":"magasin.nord"})", ""}) {
        const HttpReply reply = call("POST", "/api/v1/auth/login", body, QByteArray());
        EXPECT_EQ(reply.status, 403) << body;
        EXPECT_EQ(detailOf(reply), "Le pont n'a pas de mot de passe de compte.");
    }
    // An API that was never given a configuration behaves like one whose password is empty.
    LocalApi bare;
    EXPECT_EQ(bare._handle(request("POST", "/api/v1/auth/login", R"({"username":"","password":""})")).status, 403);
}

TEST_F(LocalApiTest, AuthorizationHeaderForms)
{
    api.setSnapshot(fixture());
    const QByteArray token = login().toUtf8();
    struct Case {
        QByteArray header;
        int status;
    };
    // The scheme is read without regard to case and blanks around the token are dropped. Another
    // scheme, a token without a scheme, and a token cut to 43 characters, which lacks just its
    // final "=", are all refused with the same message.
    const std::vector<Case> cases = {
        {"Bearer " + token, 200},
        {"BEARER    " + token + "   ", 200},
        {"bearer " + token, 200},
        {"Token " + token, 401},
        {token, 401},
        {"Bearer", 401},
        {"Bearer " + token.left(43), 401},
        {"Bearer x" + token, 401},
    };
    for (const Case& c : cases) {
        const HttpReply reply = call("GET", "/api/v1/depots", {}, c.header);
        EXPECT_EQ(reply.status, c.status) << c.header.constData();
        if (c.status == 401)
            EXPECT_EQ(detailOf(reply), "Connexion requise.");
    }
    EXPECT_EQ(api._handle(request("GET", "/api/v1/depots")).status, 401); // no header at all
}

TEST_F(LocalApiTest, TokensExpireAfterSevenDaysAndOlderOnesStayValid)
{
    api.setSnapshot(fixture());
    const QByteArray first = "Bearer " + login().toUtf8();
    // The two tokens are issued three days apart so that one instant separates them: seven days
    // after the first login the first runs out while the second has three days left.
    g_now = kNow.addDays(3);
    const QByteArray second = "Bearer " + login().toUtf8();
    EXPECT_NE(first, second);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, first).status, 200);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, second).status, 200);

    g_now = kNow.addSecs(604800); // exactly at expiry: still valid
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, first).status, 200);
    // The lifetime is 7 x 86,400 = 604,800 seconds and its last second still counts, so the
    // refusal starts at 604,801.
    g_now = kNow.addSecs(604801);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, first).status, 401);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, second).status, 200);
    EXPECT_EQ(api.tokens().size(), 2); // refused but kept until the next login

    login();
    EXPECT_EQ(api.tokens().size(), 2); // the expired one was swept, the new one added
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, first).status, 401);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, second).status, 200);
}

TEST_F(LocalApiTest, LoginPathIsOnlyALoginWhenPosted)
{
    // The login path is open to POST only. With GET it is an ordinary path: 401 without a token,
    // then 404 with one, once a snapshot is there.
    EXPECT_EQ(call("GET", "/api/v1/auth/login", {}, QByteArray()).status, 401);
    signIn();
    api.setSnapshot(fixture());
    const HttpReply reply = call("GET", "/api/v1/auth/login");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(detailOf(reply), "Adresse inconnue.");
}

TEST_F(LocalApiTest, EveryAuthorisedPathAnswers409BeforeTheFirstReading)
{
    signIn();
    // The missing snapshot is noticed after the token and before the route is looked up, so even
    // the unknown "/nowhere" answers 409. A client can thus tell a bridge that has read nothing
    // yet from a wrong address.
    for (const auto& [method, target] : std::vector<std::pair<QByteArray, QByteArray>>{
             {"GET", "/api/v1/dashboard"}, {"GET", "/api/v1/articles"}, {"GET", "/api/v1/articles/A1"},
             {"GET", "/api/v1/comptages"}, {"POST", "/api/v1/livraisons"}, {"DELETE", "/api/v1/livraisons/1"},
             {"GET", "/nowhere"}, {"GET", "/api/v1/auth/login"}}) {
        const HttpReply reply = call(method, target);
        EXPECT_EQ(reply.status, 409) << target.constData();
        EXPECT_EQ(detailOf(reply), "Aucun stock lu sur ce pont.");
    }
    EXPECT_EQ(call("GET", "/health").status, 200);
}

// ---- Routes on the fixture

class RoutesTest : public LocalApiTest {
protected:
    // The base SetUp must come first: it installs the clock and the account that signIn() depends
    // on.
    void SetUp() override
    {
        LocalApiTest::SetUp();
        api.setSnapshot(fixture());
        signIn();
    }

    // Reads a route with the current token and checks its status and content type. The body is
    // added to the failure message, since the reason for an unexpected status is in its "detail".
    Json get(const QByteArray& target, int status = 200)
    {
        const HttpReply reply = call("GET", target);
        EXPECT_EQ(reply.status, status) << target.constData() << " " << reply.body.constData();
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
        return parsed(reply);
    }

    // Keeps the order of the items, so the comparisons made with it check the sorting too.
    static std::vector<std::string> refs(const Json& items)
    {
        std::vector<std::string> out;
        for (const Json& item : items)
            out.push_back(item["ref"].get<std::string>());
        return out;
    }
};

TEST_F(RoutesTest, Dashboard)
{
    const Json body = get("/api/v1/dashboard");
    // The stock value is not among these keys, although the dashboard is computed with one: the
    // phone does not receive it.
    EXPECT_EQ(keysOf(body), withMeta({"articles", "depots", "ruptures", "sous_minimum", "surstocks", "reserves"}));
    EXPECT_EQ(body["articles"], 4);
    EXPECT_EQ(body["depots"], 3); // 1, 2 and the "Sans dépôt" line of Z9
    // The two are A1, empty in depot 2, and Z9, which has no stock line. The one below its minimum
    // is b2, with 2 for a minimum of 5.
    EXPECT_EQ(body["ruptures"], 2);
    EXPECT_EQ(body["sous_minimum"], 1);
    EXPECT_EQ(body["age_seconds"], 60);
    EXPECT_EQ(detailOf(call("GET", "/api/v1/dashboard/")), "Adresse inconnue.");
}

TEST_F(RoutesTest, DepotsAndFreeInformationLabels)
{
    Json body = get("/api/v1/depots");
    EXPECT_EQ(keysOf(body), withMeta({"items"}));
    // Two and not three: this list holds the depots declared in the snapshot, while the dashboard
    // also counts the "Sans dépôt" line of Z9.
    ASSERT_EQ(body["items"].size(), 2u);
    EXPECT_EQ(body["items"][0], fixture()->depots[0].toJson());
    // This address has the shape of an article's address, so it must be recognised before
    // "info-libres" is taken for a reference.
    body = get("/api/v1/articles/info-libres");
    EXPECT_EQ(body["items"], Json::parse(R"(["Couleur","Poids"])"));
}

TEST_F(RoutesTest, ArticlesInPublicForm)
{
    const HttpReply reply = call("GET", "/api/v1/articles");
    ASSERT_EQ(reply.status, 200);
    const Json body = parsed(reply);
    EXPECT_EQ(keysOf(body), withMeta({"total", "items"}));
    EXPECT_EQ(body["total"], 4);
    // Capitals sort before small letters, which puts b2 last. KIT1 is missing because packs are
    // listed only on request.
    EXPECT_EQ(refs(body["items"]), (std::vector<std::string>{"A1", "CLÉ 3", "Z9", "b2"}));
    for (const Json& item : body["items"]) {
        EXPECT_FALSE(item.contains("prix_achat"));
        EXPECT_FALSE(item.contains("montant_stock"));
        EXPECT_TRUE(item.contains("prix_vente"));
        for (const Json& line : item["depots"]) {
            EXPECT_FALSE(line.contains("montant_stock"));
            EXPECT_TRUE(line.contains("qte_stock"));
        }
    }
    EXPECT_EQ(body["items"][0]["prix_vente"], 9.0);
    // Neither the purchase price nor the stock value leaks anywhere in the bytes.
    EXPECT_FALSE(reply.wholeBody().contains("prix_achat"));
    // Searching the bytes covers places that the loop above does not visit, such as a key nested
    // deeper in the document.
    EXPECT_FALSE(reply.wholeBody().contains("montant_stock"));
    // Texts of any script go out as UTF-8, not escaped.
    EXPECT_TRUE(reply.wholeBody().contains("Crème brûlée œuf €"));
    // A price keeps its decimal point even when whole: 9 is sent as 9.0, so its JSON type does not
    // change with its value.
    EXPECT_TRUE(reply.wholeBody().contains("\"prix_vente\":9.0"));
}

TEST_F(RoutesTest, ArticleQueryParameters)
{
    struct Case {
        QByteArray target;
        std::vector<std::string> refs;
    };
    // Only the value 1 asks for packs, not "true". Search ignores case and accents and reads œ as
    // oe. A depot that is not a whole number, "x" or "2.0", is ignored and not refused, and of two
    // depot parameters the first counts. In a query "+" is a blank, and a broken escape is no
    // error: it just matches nothing.
    const std::vector<Case> cases = {
        {"/api/v1/articles?packs=1", {"A1", "CLÉ 3", "KIT1", "Z9", "b2"}},
        {"/api/v1/articles?packs=true", {"A1", "CLÉ 3", "Z9", "b2"}},
        {"/api/v1/articles?packs=%31", {"A1", "CLÉ 3", "KIT1", "Z9", "b2"}},
        {"/api/v1/articles?q=creme+brulee", {"b2"}},
        {"/api/v1/articles?q=CR%C3%88ME%20oeuf", {"b2"}},
        {"/api/v1/articles?q=+++", {"A1", "CLÉ 3", "Z9", "b2"}},
        {"/api/v1/articles?depot=2", {"A1", "CLÉ 3"}},
        {"/api/v1/articles?depot=2&alerte=rupture", {"A1"}},
        {"/api/v1/articles?alerte=sous_minimum", {"b2"}},
        {"/api/v1/articles?alerte=", {"A1", "CLÉ 3", "Z9", "b2"}},
        {"/api/v1/articles?depot=x", {"A1", "CLÉ 3", "Z9", "b2"}},
        {"/api/v1/articles?depot=2.0", {"A1", "CLÉ 3", "Z9", "b2"}},
        {"/api/v1/articles?depot=1&depot=2", {"A1", "b2"}},
        {"/api/v1/articles?q=%ZZ", {}},
    };
    for (const Case& c : cases) {
        const Json body = get(c.target);
        EXPECT_EQ(refs(body["items"]), c.refs) << c.target.constData();
        // The total counts the items left after filtering, not the whole catalogue.
        EXPECT_EQ(body["total"], c.refs.size());
    }
    // Restricted to one depot, the view holds that line only.
    const Json body = get("/api/v1/articles?depot=2&alerte=rupture");
    EXPECT_EQ(body["items"][0]["depots"].size(), 1u);
    EXPECT_EQ(body["items"][0]["niveau"], "rupture");
}

TEST_F(RoutesTest, ArticleDetail)
{
    struct Case {
        QByteArray target;
        int status;
        std::string ref;
        std::size_t moves;
    };
    // The reference is looked up without regard to case once its percent escapes are decoded, so
    // "cl%C3%A9%203" finds "CLÉ 3". An empty reference is an article that cannot be found, not an
    // unknown address, hence the same message as for "nope".
    const std::vector<Case> cases = {
        {"/api/v1/articles/a1", 200, "A1", 2},
        {"/api/v1/articles/cl%C3%A9%203", 200, "CLÉ 3", 0},
        {"/api/v1/articles/CL%C3%89%203?x=1", 200, "CLÉ 3", 0},
        {"/api/v1/articles/kit1", 200, "KIT1", 0}, // packs are always found here
        {"/api/v1/articles/B2", 200, "b2", 0},
        {"/api/v1/articles/", 404, "", 0},
        {"/api/v1/articles/nope", 404, "", 0},
        {"/api/v1/articles/cl%C3%A9+3", 404, "", 0}, // "+" is not a space in a path
    };
    for (const Case& c : cases) {
        const HttpReply reply = call("GET", c.target);
        ASSERT_EQ(reply.status, c.status) << c.target.constData();
        const Json body = parsed(reply);
        if (c.status == 404) {
            EXPECT_EQ(body["detail"], "Article introuvable.");
            // A refusal carries no item, so the checks below do not apply to it.
            continue;
        }
        EXPECT_EQ(keysOf(body), withMeta({"item", "mouvements"}));
        EXPECT_EQ(body["item"]["ref"], c.ref);
        EXPECT_FALSE(body["item"].contains("prix_achat"));
        EXPECT_EQ(body["mouvements"].size(), c.moves);
    }
    // The movements of A1 include the one written "a1", in snapshot order.
    const Json body = get("/api/v1/articles/A1");
    EXPECT_EQ(body["mouvements"][0]["piece"], "FA100");
    EXPECT_EQ(body["mouvements"][1]["piece"], "BL001");

    // Unlike in a query, a broken escape in the path is refused: there is no reference to look up.
    for (const QByteArray target : {QByteArray("/api/v1/articles/%ZZ"), QByteArray("/api/v1/articles/A%1")}) {
        const HttpReply reply = call("GET", target);
        EXPECT_EQ(reply.status, 400) << target.constData();
        EXPECT_EQ(detailOf(reply), "Échappement invalide dans l'adresse.");
    }
}

TEST_F(RoutesTest, Movements)
{
    struct Case {
        QByteArray target;
        std::vector<std::string> pieces;
    };
    // Both date limits are inclusive, and a limit without a time covers its whole day: from and to
    // 2024-03-02 finds the movement stamped midnight of that day. The text search also reads the
    // document number, without regard to case, as "bl001" shows.
    const std::vector<Case> cases = {
        {"/api/v1/mouvements", {"FA100", "BL001"}},
        {"/api/v1/mouvements?sens=entree", {"FA100"}},
        {"/api/v1/mouvements?sens=sortie", {"BL001"}},
        {"/api/v1/mouvements?q=bl001&depot=1", {"BL001"}},
        {"/api/v1/mouvements?depot=2", {}},
        {"/api/v1/mouvements?date_from=2024-03-02&date_to=2024-03-02", {"BL001"}},
        {"/api/v1/mouvements?date_to=2024-03-01T23:59", {"FA100"}},
    };
    for (const Case& c : cases) {
        const Json body = get(c.target);
        EXPECT_EQ(keysOf(body), withMeta({"total", "items"}));
        std::vector<std::string> pieces;
        for (const Json& item : body["items"])
            pieces.push_back(item["piece"].get<std::string>());
        EXPECT_EQ(pieces, c.pieces) << c.target.constData();
        EXPECT_EQ(body["total"], c.pieces.size());
    }
}

TEST_F(RoutesTest, AlertsAndReports)
{
    Json body = get("/api/v1/alerts");
    EXPECT_EQ(keysOf(body), withMeta({"items"}));
    // The two empty lines come first and b2, merely below its minimum, last: the rows go by
    // severity before reference.
    ASSERT_EQ(body["items"].size(), 3u);
    EXPECT_EQ(body["items"][0]["niveau"], "rupture");
    EXPECT_EQ(body["items"][2]["ref"], "b2");

    body = get("/api/v1/reports");
    EXPECT_EQ(keysOf(body), withMeta({"familles", "depots", "sans_code_barre", "dormants"}));
    ASSERT_FALSE(body["familles"].empty());
    ASSERT_FALSE(body["depots"].empty());
    for (const char* key : {"familles", "depots"})
        for (const Json& entry : body[key]) {
            EXPECT_FALSE(entry.contains("valeur")) << key;
            EXPECT_TRUE(entry.contains("qte")) << key;
        }
    // Only b2 lacks a bar code among the tracked articles. KIT1 has none either, but a pack does
    // not appear here.
    EXPECT_EQ(refs(body["sans_code_barre"]), std::vector<std::string>{"b2"});
    // Dormant means in stock and without a movement. A1 has movements and Z9 has no stock, which
    // leaves CLÉ 3 and b2.
    EXPECT_EQ(refs(body["dormants"]), (std::vector<std::string>{"CLÉ 3", "b2"}));
}

TEST_F(RoutesTest, UnknownPathsAndMethods)
{
    // Fixed paths are compared byte for byte, with case and before any decoding, so "%64ashboard"
    // is not the dashboard. A known path with the wrong method also gets 404, not 405.
    for (const auto& [method, target] : std::vector<std::pair<QByteArray, QByteArray>>{
             {"GET", "/"}, {"GET", "/api/v1/Dashboard"}, {"GET", "/api/v1/%64ashboard"}, {"GET", "/api/v1/articles%2F"},
             {"PUT", "/api/v1/comptages"}, {"DELETE", "/api/v1/comptages"}, {"GET", "/api/v1/livraisons/1"},
             {"PUT", "/api/v1/livraisons"}, {"DELETE", "/api/v1/livraisons"}}) {
        const HttpReply reply = call(method, target);
        EXPECT_EQ(reply.status, 404) << method.constData() << " " << target.constData();
        EXPECT_EQ(detailOf(reply), "Adresse inconnue.");
    }
}

TEST_F(RoutesTest, DepotName)
{
    EXPECT_EQ(api.depotName(2), QStringLiteral("Réserve"));
    // A depot number missing from the snapshot still gets a name to show, and so does any number
    // while there is no snapshot.
    EXPECT_EQ(api.depotName(7), QStringLiteral("Dépôt 7"));
    LocalApi bare;
    EXPECT_EQ(bare.depotName(1), QStringLiteral("Dépôt 1"));
}

// ---- Deliveries

class DeliveriesTest : public RoutesTest {
protected:
    // The query, when there is one, must begin with its question mark. It filters the list sent
    // back, not the delivery being recorded.
    HttpReply deliver(const QByteArray& body, const QByteArray& query = {})
    {
        return call("POST", "/api/v1/livraisons" + query, body);
    }
    // Numbers in the order of the list, so that a comparison checks the sorting as well.
    static std::vector<std::int64_t> ids(const Json& list)
    {
        std::vector<std::int64_t> out;
        for (const Json& item : list)
            out.push_back(item["id"].get<std::int64_t>());
        return out;
    }
};

TEST_F(DeliveriesTest, RecordsUnderTheSageReference)
{
    const HttpReply reply = deliver(R"({"depot_no":1,"ref":" a1 ","qte":"2,5"})");
    ASSERT_EQ(reply.status, 200) << reply.body.constData();
    const Json body = parsed(reply);
    EXPECT_EQ(keysOf(body), withMeta({"sage_non_modifie", "ouvertes", "items"}));
    EXPECT_EQ(body["sage_non_modifie"], true);
    ASSERT_EQ(body["ouvertes"].size(), 1u);
    // The record shows what was resolved, not what was sent: " a1 " became "A1" with its
    // designation, "2,5" with a comma became 2.5, and the depot has its name. The date has a blank
    // between day and time, where a count's created_at has a "T" and milliseconds.
    const Json expected = Json::parse(R"({"id":1,"ref":"A1","designation":"Ciment gris","qte":2.5,"depot_no":1,
        "depot":"Magasin","date_livraison":"2024-03-10 12:00:00","auteur":" Magasin.Nord ","statut":"ouverte",
        "cloture":""})");
    EXPECT_EQ(body["ouvertes"][0], expected);
    // Nothing has been closed yet, so the open deliveries and the full list are the same.
    EXPECT_EQ(body["items"], body["ouvertes"]);
    EXPECT_TRUE(reply.body.contains("\"qte\":2.5"));
}

TEST_F(DeliveriesTest, NumbersAreConsecutiveAndNeverReused)
{
    EXPECT_EQ(deliver(R"({"depot_no":1,"ref":"A1","qte":1})").status, 200);
    EXPECT_EQ(deliver(R"({"depot_no":"1","ref":"A1","qte":2})").status, 200);
    // Removing number 1 must not free it: the next delivery below gets 3. A phone still showing an
    // old list could otherwise delete a different delivery under the same number.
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
    // One message serves for an invalid quantity, depot and reference alike, so several cases
    // expect it although their quantity is fine.
    const char* positive = "La quantité livrée doit être positive.";
    // The checks run in stages: a body that cannot be read, then the three fields, then the
    // article, then its line in the depot. The depot must be a whole number or its text, so 1.0 is
    // refused, and "nan" or "inf" is no quantity. KIT1 exists but is a pack, and Z9 has no line in
    // depot 1.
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
    // Refusals consume no number. This one succeeds because Z9's only line is the one without a
    // depot, number 0, and "z9" is matched without regard to case.
    EXPECT_EQ(ids(body["items"]), std::vector<std::int64_t>{1});
    EXPECT_EQ(body["items"][0]["depot"], "Sans dépôt");
}

TEST_F(DeliveriesTest, ListFiltersAndReconciliation)
{
    ASSERT_EQ(deliver(R"({"depot_no":1,"ref":"A1","qte":4})").status, 200);
    ASSERT_EQ(deliver(R"({"depot_no":2,"ref":"CLÉ 3","qte":1})").status, 200);
    // The third delivery is recorded two days later, so that a filter on dates can tell it from
    // the first two.
    g_now = kNow.addDays(2);
    ASSERT_EQ(deliver(R"({"depot_no":1,"ref":"b2","qte":1})").status, 200);

    Json body = get("/api/v1/livraisons?depot=1");
    EXPECT_EQ(ids(body["ouvertes"]), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(ids(body["items"]), (std::vector<std::int64_t>{1, 3}));
    body = get("/api/v1/livraisons?date_from=2024-03-12&date_to=2024-03-12");
    EXPECT_EQ(ids(body["items"]), std::vector<std::int64_t>{3});
    // The dates narrow "items" only: "ouvertes" still lists the three. The depot filter above
    // applied to both.
    EXPECT_EQ(ids(body["ouvertes"]), (std::vector<std::int64_t>{1, 2, 3}));

    // A later invoice of A1 in depot 1 takes up the first delivery; the list keeps it, closed.
    auto later = fixture();
    // This movement fits delivery 1 in reference, depot and quantity, 4, and is dated the day
    // after it. The fixture's own movements of A1 are older than the delivery and must leave it
    // open.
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
    // The query of a DELETE filters the list it returns. Delivery 2 is gone and the two of depot 1
    // remain, the first of them still closed.
    body = parsed(call("DELETE", "/api/v1/livraisons/2?depot=1"));
    EXPECT_EQ(ids(body["items"]), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(body["items"][0]["statut"], "reprise");
    EXPECT_EQ(api.livraisons().size(), 2u);
}

// ---- Counts

TEST_F(RoutesTest, CountRecordsLinesAgainstSageStock)
{
    // The entries 5 and "x" are not objects and are skipped. An object is kept even when
    // incomplete: a missing reference becomes an empty text, and a missing quantity, or one that
    // is true, becomes 0.
    const QByteArray body = R"({"depot_no":1,"lignes":[{"ref":" a1","qte_comptee":"12,5"},
        {"ref":"NOPE","qte_comptee":3},5,"x",{"ref":"CLÉ 3"},{"qte_comptee":true}]})";
    const HttpReply reply = call("POST", "/api/v1/comptages", body);
    ASSERT_EQ(reply.status, 200) << reply.body.constData();
    const Json record = parsed(reply);
    // The count's own fields come first here and the reading's fields last, the reverse of the
    // lists.
    EXPECT_EQ(keysOf(record), (std::vector<std::string>{"id", "depot_no", "depot", "created_at", "sage_non_modifie",
                                                        "lignes", "company", "societe", "server", "synced_at",
                                                        "age_seconds", "stale"}));
    EXPECT_EQ(record["id"], 1);
    EXPECT_EQ(record["depot"], "Magasin");
    EXPECT_EQ(record["created_at"], "2024-03-10T12:00:00.000");
    EXPECT_EQ(record["sage_non_modifie"], true);
    // The difference is counted minus Sage stock: 12.5 - 10 = 2.5. An unknown reference is kept,
    // with itself as designation and a stock of 0. CLÉ 3 shows 0 and not 7, because its stock is
    // in depot 2 and this count is for depot 1.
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
    // A count accepts a depot the snapshot does not know and makes up its name, whereas a delivery
    // to such a depot is refused.
    EXPECT_EQ(third["depot"], "Dépôt 7");

    const Json list = get("/api/v1/comptages");
    EXPECT_EQ(keysOf(list), withMeta({"items"}));
    ASSERT_EQ(list["items"].size(), 3u);
    // The newest count comes first, so the first one recorded is at index 2.
    EXPECT_EQ(list["items"][0]["id"], 3);
    // A count keeps the reading's fields as they were when it was recorded: the clock has moved on
    // by 60 seconds, yet its age_seconds is the one first answered.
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
    // Three outcomes to tell apart. A missing or null list, or one without a single object, is an
    // empty count. A text or an object in its place is a wrong type. A body that does not parse,
    // with text after the document or a number too large, is unreadable.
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
    // None of the refusals may leave a partial count behind.
    EXPECT_TRUE(api.comptages().empty());
}

// ---- Over a real socket

struct RawReply {
    // Stays 0 when no answer came, so that a comparison with any real status fails.
    int status = 0;
    HttpHeaders headers;
    QByteArray body;

    // Names are compared without regard to case, as HTTP requires. A missing header and an empty
    // one both give an empty result: use hasHeader() where the difference matters, as for the
    // Content-Length that a 204 must not have.
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
    bool hasHeader(const QByteArray& name) const
    {
        for (const auto& h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
    Json json() const { return Json::parse(body.constData(), body.constData() + body.size()); }
};

// A plain client socket that writes bytes as given and reads answers one by one.
class RawClient {
public:
    // from: the client's own address, another loopback address to play another device.
    explicit RawClient(quint16 port, const QHostAddress& from = QHostAddress())
    {
        // The address must be bound before connecting, since it becomes the source the server
        // sees. Left null, the system chooses it.
        if (!from.isNull())
            m_socket.bind(from);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        // Answers pile up in m_buffer as they come, whatever their boundaries. next() cuts them
        // apart later.
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_buffer += m_socket.readAll(); });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] { m_closed = true; });
        // A refused connection reaches this handler without ever being connected, hence no
        // disconnected signal. Counting it as closed lets a test wait for a refusal with
        // waitClosed(). What had already arrived is read first, so an answer sent just before a
        // reset is not lost.
        QObject::connect(&m_socket, &QTcpSocket::errorOccurred, [this](QAbstractSocket::SocketError) {
            m_buffer += m_socket.readAll();
            m_closed = true;
        });
        // Returns once the connection is made or refused. A refusal is no failure here; a test
        // that cares looks at closed().
        EXPECT_TRUE(waitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState || m_closed; }));
    }

    void send(const QByteArray& bytes) { m_socket.write(bytes); }

    // Waits for one complete answer and takes it off the buffer. The result is empty when the
    // connection closes, or the wait ends, before the answer is complete. The caller must say when
    // the answer is for a HEAD: its Content-Length announces a body that never follows, and
    // waiting for it would swallow the next answer.
    std::optional<RawReply> next(bool head = false)
    {
        waitUntil([&] { return complete(head) || m_closed; });
        return take(head);
    }

    // Sends one request and waits for its answer. Each line in extra must end with its own CRLF. A
    // POST announces its length even with an empty body, as "Content-Length: 0". When no answer
    // comes the test is marked failed and a reply with status 0 is returned, so the caller can go
    // on.
    RawReply request(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                     const QByteArray& extra = {})
    {
        QByteArray bytes = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
        if (!body.isEmpty() || method == "POST")
            bytes += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        bytes += "\r\n" + body;
        send(bytes);
        const auto reply = next(method == "HEAD");
        EXPECT_TRUE(reply.has_value()) << method.constData() << " " << target.constData();
        return reply.value_or(RawReply{});
    }

    bool waitClosed()
    {
        return waitUntil([this] { return m_closed; });
    }
    bool closed() const { return m_closed; }
    QByteArray pending() const { return m_buffer; }
    QTcpSocket& socket() { return m_socket; }

private:
    // Tells whether the buffer starts with a whole answer: its head up to the blank line, then as
    // many bytes as Content-Length says. Without that header, as for 204 and 304, the answer ends
    // with its head.
    bool complete(bool head) const
    {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        qsizetype length = 0;
        for (const QByteArray& line : m_buffer.left(end).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        return m_buffer.size() >= end + 4 + (head ? 0 : length);
    }

    // Removes exactly one answer from the front and leaves the bytes that follow, which belong to
    // the next pipelined answer. Nothing is removed while the answer is incomplete.
    std::optional<RawReply> take(bool head)
    {
        if (!complete(head))
            return std::nullopt;
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return std::nullopt;
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes below.
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        RawReply reply;
        const QList<QByteArray> status = lines[0].trimmed().split(' ');
        reply.status = status.size() > 1 ? status[1].toInt() : 0;
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            reply.headers.emplace_back(line.left(colon), line.mid(colon + 1).trimmed());
            if (line.left(colon).compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        if (head)
            length = 0;
        if (m_buffer.size() < end + 4 + length)
            return std::nullopt;
        reply.body = m_buffer.mid(end + 4, length);
        // The 4 is the blank line between head and body. A miscount here would make the next
        // answer start in the middle of this one.
        m_buffer.remove(0, end + 4 + length);
        return reply;
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    // Set by a disconnection or by any socket error, and never reset: a client is for one
    // connection only.
    bool m_closed = false;
};

// Runs the API of the base fixture behind a real listening socket, with the test clock still in
// place for tokens and ages. Tests that need other limits stop the server, set them and start it
// again on the same port.
class ServerTest : public LocalApiTest {
protected:
    void SetUp() override
    {
        LocalApiTest::SetUp();
        api.setSnapshot(fixture());
        HttpServer::Limits limits;
        limits.idleTimeout = std::chrono::seconds(30);
        api.setLimits(limits);
        // Port 0 lets the system choose a free one, so tests running side by side do not collide.
        // The number is kept in port, because serverPort() falls back to 0 once the server is
        // stopped.
        runTask(api.start(0));
        ASSERT_TRUE(api.isListening());
        port = api.serverPort();
    }
    void TearDown() override
    {
        // The server stops before the base class removes the test clock, so no request is handled
        // with the clock already changed.
        runTask(api.stop());
        LocalApiTest::TearDown();
    }

    // Returns the whole Authorization line with its CRLF, ready to be passed as the extra argument
    // of request().
    QByteArray loginOver(RawClient& client)
    {
        const RawReply reply =
            client.request("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":"AB12"})");
        EXPECT_EQ(reply.status, 200);
        return "Authorization: Bearer " + QByteArray::fromStdString(reply.json()["token"].get<std::string>()) + "\r\n";
    }

    quint16 port = 0;
};

TEST_F(ServerTest, EveryRouteOnceOverOneConnection)
{
    RawClient client(port);
    const QByteArray auth = loginOver(client);
    struct Case {
        QByteArray method;
        QByteArray target;
        QByteArray body;
        int status;
    };
    // The order matters for the records: the delivery posted here gets number 1, which the DELETE
    // after it removes. The connection must outlive the refusals as well, since the requests after
    // them use it too.
    const std::vector<Case> cases = {
        {"OPTIONS", "/api/v1/articles", {}, 204},
        {"GET", "/health", {}, 200},
        {"GET", "/api/v1/dashboard", {}, 200},
        {"GET", "/api/v1/depots", {}, 200},
        {"GET", "/api/v1/articles/info-libres", {}, 200},
        {"GET", "/api/v1/mouvements?sens=entree", {}, 200},
        {"GET", "/api/v1/articles?packs=1&q=kit", {}, 200},
        {"GET", "/api/v1/articles/cl%C3%A9%203", {}, 200},
        {"GET", "/api/v1/articles/%ZZ", {}, 400},
        {"GET", "/api/v1/alerts", {}, 200},
        {"GET", "/api/v1/reports", {}, 200},
        {"POST", "/api/v1/comptages", R"({"depot_no":1,"lignes":[{"ref":"A1","qte_comptee":"9"}]})", 200},
        {"GET", "/api/v1/comptages", {}, 200},
        {"POST", "/api/v1/livraisons", R"({"depot_no":1,"ref":"A1","qte":1})", 200},
        {"GET", "/api/v1/livraisons?depot=1", {}, 200},
        {"DELETE", "/api/v1/livraisons/1", {}, 200},
        {"GET", "/api/v1/nowhere", {}, 404},
    };
    for (const Case& c : cases) {
        const RawReply reply = client.request(c.method, c.target, c.body, auth);
        EXPECT_EQ(reply.status, c.status) << c.method.constData() << " " << c.target.constData();
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        // A 204 has neither a body nor a length, so the JSON checks below would fail on it.
        if (c.status == 204) {
            EXPECT_FALSE(reply.hasHeader("Content-Length"));
            EXPECT_TRUE(reply.body.isEmpty());
            continue;
        }
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(reply.header("Content-Length"), QByteArray::number(reply.body.size()));
        EXPECT_TRUE(reply.json().is_object());
    }
    const RawReply detail = client.request("GET", "/api/v1/articles/cl%C3%A9%203", {}, auth);
    EXPECT_EQ(detail.json()["item"]["ref"], "CLÉ 3");
    // A missing token is an ordinary answer: it refuses the request and leaves the connection
    // open.
    const RawReply noToken = client.request("GET", "/api/v1/depots");
    EXPECT_EQ(noToken.status, 401);
    EXPECT_FALSE(client.closed());
}

TEST_F(ServerTest, JsonTestSuiteBodiesAreAnsweredAndTheServerGoesOn)
{
    const QDir dir(testsupport::testdataDir() + QStringLiteral("/json-parsing"));
    const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty());
    // Hundreds of wrong logins in a row: the slowdown (tested on its own) is kept out of the way.
    LoginThrottle::Limits generous;
    generous.freeFailures = 100000;
    generous.bucketSize = 100000;
    api.setLoginLimits(generous);
    RawClient client(port);
    const QByteArray auth = loginOver(client);
    // The first letter of a file name tells what a parser must do with it: "n" refuse, "y" accept;
    // for the others either is allowed. The same bytes go to an open route and to one that needs
    // the token.
    for (const QString& name : files) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const RawReply login = client.request("POST", "/api/v1/auth/login", bytes);
        const RawReply count = client.request("POST", "/api/v1/comptages", bytes, auth);
        // Every body is answered as the client's fault (never 500): refused as unreadable, or read
        // and refused for its content.
        if (name.startsWith(u'n') && !bytes.isEmpty()) {
            EXPECT_EQ(login.status, 400) << name.toStdString();
            EXPECT_EQ(count.status, 400) << name.toStdString();
        } else if (name.startsWith(u'y') || bytes.isEmpty()) {
            // A document that parses, or an empty body, is refused for its content: it holds no
            // known name for the login, and no counted line for the count.
            EXPECT_EQ(login.status, 401) << name.toStdString();
            EXPECT_EQ(count.status, 400) << name.toStdString();
        } else {
            EXPECT_TRUE(login.status == 401 || login.status == 400) << name.toStdString();
            EXPECT_EQ(count.status, 400) << name.toStdString();
        }
        // Stops at the first file that costs the connection, because the later requests would then
        // fail for another reason.
        ASSERT_FALSE(client.closed()) << name.toStdString();
    }
    EXPECT_EQ(client.request("GET", "/health").status, 200);
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsInOrder)
{
    RawClient client(port);
    EXPECT_EQ(client.request("GET", "/health").status, 200);
    EXPECT_EQ(client.request("GET", "/health").status, 200);

    // Five requests in a single write: the server must find where each ends and answer in the
    // order received. The POST checks that its two body bytes are not taken for the start of the
    // next request.
    client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /api/v1/depots HTTP/1.1\r\nHost: x\r\n\r\n"
                "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
                "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
                "OPTIONS /health HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto first = client.next();
    const auto second = client.next();
    // Read as a HEAD answer: it announces the length of the GET body, checked below, without
    // sending it.
    const auto head = client.next(true);
    const auto fourth = client.next();
    const auto fifth = client.next();
    ASSERT_TRUE(first && second && head && fourth && fifth);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 401);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), QByteArray::number(first->body.size()));
    EXPECT_EQ(fourth->status, 401);
    EXPECT_EQ(fifth->status, 204);
    EXPECT_TRUE(client.pending().isEmpty()); // HEAD carried no body
    EXPECT_FALSE(client.closed());
}

// Answers handed to the connection in parts (a written head, a shared array, raw views of memory
// the reply keeps alive): sent whole and in order, pipelined or not, HEAD and closing included, and
// the memory let go once the bytes have left or the client has gone.
TEST(PartedAnswers, ArriveWholeInOrderAndReleaseTheirMemory)
{
    // Builds a text of at least 6 MiB, too large to leave in one go. It gives the same bytes on
    // each call, so a copy made for a later case still matches the answer computed once below.
    const auto makeStored = [] {
        auto text = std::make_shared<std::string>();
        for (int i = 0; text->size() < 6 * 1024 * 1024; ++i)
            *text += "{\"ligne\":" + std::to_string(i) + ",\"texte\":\"Clé à molette ajustable\"},";
        return text;
    };
    std::shared_ptr<std::string> stored = makeStored(); // the test's own handle, dropped per case
    const QByteArray shared(3 * 1024 * 1024 + 17, 'x');
    // fromRawData() does not copy: the parts point into the stored text, and only keepAlive holds
    // it while they are being sent. The parts also include an empty one and a slice, starting at
    // byte 5, of a text already sent whole.
    const auto bigReply = [&] {
        HttpReply reply;
        reply.setHeader("Content-Type", "application/json");
        reply.body = "[";
        reply.moreBody = {shared, QByteArray::fromRawData(stored->data(), static_cast<qsizetype>(stored->size())),
                          QByteArray(), QByteArray::fromRawData(stored->data() + 5, 1000), "\"fin\"]"};
        reply.keepAlive = stored;
        return reply;
    };
    const QByteArray expected = bigReply().wholeBody();
    // The opening bracket is 1 byte and the closing part, "fin" in quotes with its bracket, is 6.
    ASSERT_EQ(expected.size(), 1 + shared.size() + static_cast<qsizetype>(stored->size()) + 1000 + 6);
    // The first function answers requests, the second builds the reply for a status the server
    // itself decides on. Both borrow the test's variables, which therefore have to outlive the
    // server.
    HttpServer server(
        [&](const HttpRequest& request) {
            if (request.path == "/big")
                return bigReply();
            HttpReply reply;
            reply.body = request.path;
            return reply;
        },
        [](int status) {
            HttpReply reply;
            reply.status = status;
            return reply;
        });
    server.listen(0);

    struct Case {
        const char* name;
        QByteArray requests;
        std::vector<std::pair<QByteArray, bool>> answers; // body, HEAD
        bool closes;
    };
    const std::vector<Case> cases = {
        {"one", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", {{expected, false}}, false},
        {"pipelined", "GET /big HTTP/1.1\r\nHost: x\r\n\r\nHEAD /big HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /petit HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n",
         {{expected, false}, {{}, true}, {"/petit", false}, {expected, false}}, false},
        {"closing", "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET /petit HTTP/1.1\r\nHost: x\r\n\r\n",
         {{expected, false}}, true},
        {"http 1.0", "GET /big HTTP/1.0\r\n\r\n", {{expected, false}}, true},
    };
    for (const Case& c : cases) {
        // A fresh text for each case, so that the weak pointer watches memory no earlier case
        // could still hold.
        stored = makeStored();
        const std::weak_ptr<std::string> watched = stored;
        RawClient client(server.serverPort());
        client.send(c.requests);
        for (const auto& [body, head] : c.answers) {
            const std::optional<RawReply> reply = client.next(head);
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(reply->status, 200) << c.name;
            // The length of a HEAD answer is that of the body it leaves out; the only HEAD here
            // asks for the big answer.
            EXPECT_EQ(reply->header("Content-Length"), QByteArray::number(head ? expected.size() : body.size())) << c.name;
            EXPECT_TRUE(reply->body == body) << c.name << ": " << reply->body.size() << " bytes";
        }
        if (c.closes)
            EXPECT_TRUE(client.waitClosed()) << c.name;
        EXPECT_TRUE(client.pending().isEmpty()) << c.name;
        EXPECT_EQ(client.closed(), c.closes) << c.name;
        // Every byte has left: only the connection could still hold the stored text, and it must not.
        stored.reset();
        EXPECT_TRUE(waitUntil([&] { return watched.expired(); })) << c.name;
    }

    // A client that goes away in the middle of an answer: the server lets the memory go and answers
    // the next one.
    stored = makeStored();
    const std::weak_ptr<std::string> watched = stored;
    {
        // The client reads no more than 64 KiB at a time and leaves as soon as the first bytes are
        // in. abort() drops the connection at once, so the server is left with parts it can no
        // longer send.
        RawClient leaving(server.serverPort());
        leaving.socket().setReadBufferSize(64 * 1024);
        leaving.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(waitUntil([&] { return leaving.pending().size() > 0; }));
        leaving.socket().abort();
    }
    // From here only the server could still hold the text. If it kept the unfinished reply, the
    // weak pointer would never expire.
    stored.reset();
    EXPECT_TRUE(waitUntil([&] { return watched.expired(); }));
    stored = makeStored();
    RawClient next(server.serverPort());
    EXPECT_TRUE(next.request("GET", "/big").body == expected);
    server.stop();
}

TEST_F(ServerTest, ConnectionCloseIsHonoured)
{
    RawClient client(port);
    // The second request comes after a closing one: it is never answered.
    client.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto reply = client.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client.waitClosed());
    // Nothing follows the one answer, which shows that the second request was dropped and not
    // merely delayed.
    EXPECT_TRUE(client.pending().isEmpty());
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAlive)
{
    // HTTP/1.0 closes after each answer unless the request asks to keep the connection. The wish
    // holds for one request: the second on the kept connection does not repeat it, and the
    // connection then closes.
    RawClient plain(port);
    plain.send("GET /health HTTP/1.0\r\n\r\n");
    auto reply = plain.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(plain.waitClosed());

    RawClient kept(port);
    kept.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    reply = kept.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("Connection"), "keep-alive");
    kept.send("GET /health HTTP/1.0\r\n\r\n");
    reply = kept.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(kept.waitClosed());
}

TEST_F(ServerTest, RefusalsAnswerThenClose)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        int status;
        std::string detail;
    };
    // Two ways of making a head too large: a single line of 20 KiB, and below 2,000 lines of a few
    // bytes each.
    const QByteArray bigHeader = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(20 * 1024, 'a') + "\r\n\r\n";
    QByteArray manyHeaders = "GET /health HTTP/1.1\r\n";
    for (int i = 0; i < 2000; ++i)
        manyHeaders += "X-" + QByteArray::number(i) + ": v\r\n";
    manyHeaders += "\r\n";
    QByteArray chunked = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Twenty chunks of 0x10000 = 65,536 bytes make 1,310,720, beyond the limit of 1,048,576. No
    // length is declared, so the excess shows only while the chunks are being read.
    for (int i = 0; i < 20; ++i)
        chunked += "10000\r\n" + QByteArray(0x10000, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    // Twice the limit, and sent in full: the refusal must still reach a client that is busy
    // sending.
    const QByteArray wholeBody = "POST /api/v1/comptages HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n"
        + QByteArray(2097152, ' ');
    // The first case declares one byte more than 1 MiB and sends no body, so the declared length
    // alone must bring the refusal. The malformed requests cover the request line, a header and
    // the length.
    const std::vector<Case> cases = {
        {"declared body", "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413,
         "Requête trop volumineuse."},
        {"body sent whole", wholeBody, 413, "Requête trop volumineuse."},
        {"chunked body", chunked, 413, "Requête trop volumineuse."},
        {"long header", bigHeader, 431, "En-têtes de requête trop volumineux."},
        {"many headers", manyHeaders, 431, "En-têtes de requête trop volumineux."},
        {"garbage", "BONJOUR\r\n\r\n", 400, "Requête HTTP invalide."},
        {"header without colon", "GET /health HTTP/1.1\r\nHost\r\n\r\n", 400, "Requête HTTP invalide."},
        {"bad length", "POST /health HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, "Requête HTTP invalide."},
        {"bad version", "GET /health HTTP/9\r\n\r\n", 400, "Requête HTTP invalide."},
        {"space in target", "GET /a b/c HTTP/1.1\r\n\r\n", 400, "Requête HTTP invalide."},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        client.send(c.bytes);
        const auto reply = client.next();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_EQ(reply->json()["detail"], c.detail) << c.name;
        EXPECT_EQ(reply->header("Connection"), "close") << c.name;
        EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*") << c.name;
        EXPECT_TRUE(client.waitClosed()) << c.name;
    }
    // A body of exactly the limit is read.
    RawClient client(port);
    // The text before the padding has 13 characters and the text after it 8, hence the 21 taken
    // off to reach exactly 1 MiB. The login then fails on its name, which proves the body was
    // read.
    QByteArray exact = R"({"username":")" + QByteArray(1024 * 1024 - 21, 'a') + R"(","x":1})";
    ASSERT_EQ(exact.size(), 1024 * 1024);
    const RawReply reply = client.request("POST", "/api/v1/auth/login", exact);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(client.request("GET", "/health").status, 200);
}

TEST_F(ServerTest, IdleConnectionsAreClosed)
{
    // The limits are set while the server is stopped, then it takes the same port again, so the
    // port member stays right.
    runTask(api.stop());
    HttpServer::Limits limits;
    limits.idleTimeout = std::chrono::milliseconds(150);
    api.setLimits(limits);
    runTask(api.start(port));

    // Three idle states must each end in a close: a connection that never sent anything, one that
    // is waiting after an answer, and one in the middle of a request head.
    RawClient silent(port);
    EXPECT_TRUE(silent.waitClosed());

    RawClient used(port);
    EXPECT_EQ(used.request("GET", "/health").status, 200);
    EXPECT_TRUE(used.waitClosed());

    RawClient partial(port);
    partial.send("GET /health HTTP/1.1\r\nHost:");
    EXPECT_TRUE(partial.waitClosed());
}

TEST_F(ServerTest, OpenConnectionsAreBounded)
{
    runTask(api.stop());
    HttpServer::Limits limits;
    limits.maxConnections = 1;
    api.setLimits(limits);
    runTask(api.start(port));

    // Held through a pointer so that the test can end this connection at a chosen moment and free
    // the only slot.
    auto first = std::make_unique<RawClient>(port);
    EXPECT_EQ(first->request("GET", "/health").status, 200);
    RawClient second(port);
    second.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    // A full exchange on the first connection gives the second every chance to be served.
    EXPECT_EQ(first->request("GET", "/health").status, 200);
    // The system has completed the second connection, so the client believes it is connected and
    // has sent its request. The server leaves it unanswered, without refusing it, until the first
    // one goes.
    EXPECT_TRUE(second.pending().isEmpty());
    first.reset();
    const auto reply = second.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, StopDropsOpenConnectionsAndStartRebinds)
{
    RawClient idle(port);
    const QByteArray auth = loginOver(idle);
    RawClient partial(port);
    // One byte of the ten announced: the server is in the middle of a body when it is told to
    // stop. The other client is signed in and waiting between requests.
    partial.send("POST /api/v1/comptages HTTP/1.1\r\nContent-Length: 10\r\n\r\n{");
    EXPECT_TRUE(waitUntil([&] { return api.isListening(); }));

    runTask(api.stop());
    EXPECT_FALSE(api.isListening());
    EXPECT_EQ(api.serverPort(), 0);
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_TRUE(partial.waitClosed());
#ifdef Q_OS_WIN
    // Under Wine a refused loopback connection never reaches Qt's Windows socket notifier.
    if (!testsupport::underWine())
#endif
    {
        // Nobody listens any more, so the connection is refused, which RawClient reports as
        // closed.
        RawClient refused(port);
        EXPECT_TRUE(refused.waitClosed());
    }

    // Start twice: the second rebinds. Tokens outlive the restart.
    runTask(api.start(port));
    runTask(api.start(port));
    ASSERT_TRUE(api.isListening());
    EXPECT_EQ(api.serverPort(), port);
    RawClient again(port);
    // The token was issued before the stop. It belongs to the API object and not to a connection
    // or to the listening socket.
    EXPECT_EQ(again.request("GET", "/api/v1/depots", {}, auth).status, 200);
}

TEST_F(ServerTest, StartFailsOnATakenPort)
{
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::AnyIPv4, 0));
    // Fails on the same port in the same way, to obtain the text this system gives for a port in
    // use. The expected message is thus not tied to a platform or a language.
    QTcpServer probe;
    ASSERT_FALSE(probe.listen(QHostAddress::AnyIPv4, squatter.serverPort()));
    LocalApi other;
    try {
        runTask(other.start(squatter.serverPort()));
        FAIL() << "start should have failed";
    } catch (const BridgeError& error) {
        EXPECT_EQ(error.message(), probe.errorString()); // the socket's own text
    }
    EXPECT_FALSE(other.isListening());
    // Ports end at 65,535. A number beyond must be refused, not cut down to another port.
    EXPECT_THROW(runTask(other.start(70000)), BridgeError);
}

// ---- Hostile clients: nesting, guessing, slow connections, memory, restarts

// "{"a":[[[...]]]}" nested depth levels in all.
QByteArray nested(const QByteArray& key, int depth)
{
    // The outer object is itself one level, hence depth - 1 brackets. A depth of 64 gives 63 lists
    // inside the object.
    return "{\"" + key + "\":" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + ",\"password\":\"x\"}";
}

TEST_F(LocalApiTest, DeeplyNestedBodiesAreRefusedBeforeBeingBuilt)
{
    api.setSnapshot(fixture());
    struct Case {
        QByteArray body;
        int status;
        std::string detail;
    };
    const std::string tooDeep = "Document JSON trop imbriqué : 64 niveaux au plus.";
    // 64 levels are read, and the login then fails because a list is no name. One level more is
    // refused as too deep. The same message for 50,000 levels shows the depth is measured without
    // building the document, which could exhaust the stack.
    const std::vector<Case> cases = {
        {nested("username", 64), 401, "Identifiant ou mot de passe incorrect."},
        {nested("username", 65), 400, tooDeep},
        {nested("username", 50000), 400, tooDeep},
        // Brackets inside a text are no nesting.
        {"{\"username\":\"" + QByteArray(5000, '[') + "\"}", 401, "Identifiant ou mot de passe incorrect."},
        // Unbalanced and deep is refused for its depth all the same.
        {QByteArray(100000, '['), 400, tooDeep},
    };
    for (const Case& c : cases) {
        const HttpReply reply = call("POST", "/api/v1/auth/login", c.body, QByteArray());
        EXPECT_EQ(reply.status, c.status) << c.body.left(40).constData();
        EXPECT_EQ(detailOf(reply), c.detail);
    }
    signIn();
    // The limit applies to the body of any route that reads one, here with a token, and no count
    // may come of it.
    const HttpReply count = call("POST", "/api/v1/comptages", nested("lignes", 50000));
    EXPECT_EQ(count.status, 400);
    EXPECT_EQ(detailOf(count), tooDeep);
    EXPECT_TRUE(api.comptages().empty());
}

TEST_F(ServerTest, ADeepLoginOverTheNetworkLeavesTheServerRunning)
{
    RawClient client(port);
    QByteArray body = "{\"username\":" + QByteArray(50000, '[') + QByteArray(50000, ']') + ",\"password\":\"x\"}";
    const RawReply reply = client.request("POST", "/api/v1/auth/login", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(client.request("GET", "/health").status, 200);
    // A new connection is tried as well as the old one, since both the connection and the
    // listening server have to survive.
    RawClient other(port);
    EXPECT_EQ(other.request("GET", "/health").status, 200);
}

// ---- Login slowdown

class ThrottleTest : public LocalApiTest {
protected:
    // Sets the sender's address, by which the slowdown keeps its accounts. The requests made by
    // call() leave it unset.
    HttpReply attempt(const QString& from, const char* password)
    {
        HttpRequest r = request("POST", "/api/v1/auth/login",
                                QByteArray(R"({"username":"magasin.nord","password":")") + password + "\"}");
        r.peer = from;
        HttpReply reply = api._handle(r);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        return reply;
    }
    // Collects the lines the API writes to its journal, so that tests can check both their content
    // and how often they come.
    void SetUp() override
    {
        LocalApiTest::SetUp();
        api.setJournal([this](const QString& line) { journal << line; });
    }
    QStringList journal;
};

TEST_F(ThrottleTest, WrongPasswordsCloseTheAddressButNotTheOthers)
{
    const QString attacker = QStringLiteral("192.168.1.66");
    // Read from the defaults, so the test follows if the number of free failures changes.
    const int freeTries = LoginThrottle::Limits().freeFailures;
    for (int i = 0; i < freeTries - 1; ++i)
        EXPECT_EQ(attempt(attacker, "0000").status, 401) << i;
    EXPECT_TRUE(journal.isEmpty());
    EXPECT_EQ(attempt(attacker, "0001").status, 401); // the last free one: the slowdown starts
    // The line is written when the slowdown begins, not for each wrong password, and it names the
    // address.
    ASSERT_EQ(journal.size(), 1);
    EXPECT_TRUE(journal[0].contains(attacker)) << journal[0].toStdString();

    // Closed: even the right password waits, with the time to wait in Retry-After.
    HttpReply reply = attempt(attacker, "AB12");
    // Refused without the password being compared: the right one gets 429 too, otherwise the
    // answer would still tell a correct guess during the wait.
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.header("Retry-After"), "2");
    EXPECT_EQ(detailOf(reply), "Trop d'essais de connexion : réessayez dans 2 s.");
    // Another device logs in at once, and the phone's other routes answer as before.
    EXPECT_EQ(attempt(QStringLiteral("192.168.1.20"), "AB12").status, 200);
    EXPECT_EQ(call("GET", "/health", {}, QByteArray()).status, 200);

    // Each further failure doubles the wait; the journal line was written once.
    g_now = g_now.addSecs(2);
    // The first wait, 2 seconds, is over, so this password is tried, and its failure opens a wait
    // of 4 seconds for the next attempt.
    EXPECT_EQ(attempt(attacker, "0002").status, 401);
    reply = attempt(attacker, "0003");
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.header("Retry-After"), "4");
    EXPECT_EQ(journal.size(), 1);
    // Once the wait is over, the right password opens and the address starts afresh.
    g_now = g_now.addSecs(4);
    EXPECT_EQ(attempt(attacker, "AB12").status, 200);
    // Success has cleared the count: these failures are free again. Had the count been kept, the
    // first of them would have started a new wait and the second would have been answered 429.
    for (int i = 0; i < freeTries - 1; ++i)
        EXPECT_EQ(attempt(attacker, "0000").status, 401) << i;
}

// An attacker that tries as fast as it is let for a whole day, from one address and then from
// many: the count of passwords tried is what bounds guessing. (The throttle itself, on the
// clock of the test: the handler's part is shown above.)
TEST(LoginThrottleTest, GuessesPerDayAreBounded)
{
    LoginThrottle throttle;
    const LoginThrottle::Limits limits = throttle.limits();
    QDateTime now = kNow;
    QStringList journal;
    // Plays the addresses for the given time and returns how many passwords were really tried. The
    // clock is moved by hand, so a day takes no real time, and it carries on from one call to the
    // next because now is captured by reference.
    auto guessFor = [&](const QStringList& addresses, qint64 seconds) {
        const QDateTime end = now.addSecs(seconds);
        int tried = 0;
        while (now < end) {
            // A second later when some address could try, else as soon as the first may again.
            qint64 step = seconds;
            // When no address may try, the clock jumps to the shortest of the waits. An address
            // that did try brings the step down to one second.
            for (const QString& address : addresses) {
                if (const std::optional<qint64> wait = throttle.waitFor(address, now)) {
                    step = std::min(step, *wait);
                    continue;
                }
                ++tried;
                step = 1;
                if (const std::optional<QString> line = throttle.failed(address, now))
                    journal << *line;
            }
            // At least one second, so that the loop ends even if a wait of 0 were reported.
            now = now.addSecs(std::max<qint64>(1, step));
        }
        return tried;
    };
    const int day = 24 * 3600;
    // The allowance of 10 in the limit below covers the growing waits: ten doublings starting at 2
    // seconds already reach 1,024. After that, one password is possible per maxDelay.
    const int oneAddress = guessFor({QStringLiteral("10.0.0.1")}, day);
    // Free failures, then 2, 4, 8 ... s, then one every maxDelay.
    EXPECT_LE(oneAddress, limits.freeFailures + 10 + day / limits.maxDelay.count());
    std::cout << "[ figures  ] one address: " << oneAddress << " passwords tried in 24 h" << std::endl;

    now = now.addDays(2); // everything forgotten, the bucket full again
    QStringList many;
    // 200 distinct addresses, far more than one device has: limits kept by address alone would let
    // the total grow with their number.
    for (int i = 1; i <= 200; ++i)
        many << QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250 + 1);
    const int manyAddresses = guessFor(many, day);
    // The bucket and its refill, however many addresses: a new one gets no try of its own.
    EXPECT_LE(manyAddresses, limits.bucketSize + day / limits.refill.count());
    std::cout << "[ figures  ] 200 addresses: " << manyAddresses << " passwords tried in 24 h" << std::endl;
    // While the bucket is empty, an address that never failed waits too.
    for (int i = 1; i < 1000 && !throttle.waitFor(QStringLiteral("10.9.0.%1").arg(i), now); ++i)
        throttle.failed(QStringLiteral("10.9.0.%1").arg(i), now);
    // This address has not failed once. It waits because the allowance shared by all addresses is
    // used up.
    EXPECT_TRUE(throttle.waitFor(QStringLiteral("192.168.1.20"), now).has_value());
    // The slowdown for all addresses was journaled once.
    EXPECT_EQ(journal.filter(QStringLiteral("toutes les adresses")).size(), 1);
}

TEST_F(ServerTest, AThousandPipelinedWrongLoginsAreMostlyRefusedUntried)
{
    RawClient client(port);
    QByteArray burst;
    const QByteArray body = R"({"username":"magasin.nord","password":"0000"})";
    // The requests are sent in one burst without waiting for answers. The test clock stands still
    // meanwhile, so no wait can run out between two of them.
    for (int i = 0; i < 1000; ++i)
        burst += "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    client.send(burst);
    int wrong = 0;
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto reply = client.next();
        ASSERT_TRUE(reply) << i;
        wrong += reply->status == 401;
        refused += reply->status == 429;
        if (reply->status == 429)
            EXPECT_FALSE(reply->header("Retry-After").isEmpty());
    }
    // An exact count: just the free failures are compared with the password. The rest are answered
    // 429 without a try, and no request goes unanswered.
    EXPECT_EQ(wrong, LoginThrottle::Limits().freeFailures);
    EXPECT_EQ(refused, 1000 - wrong);
    // The right password from another device is answered at once.
    RawClient phone(port, QHostAddress(QStringLiteral("127.0.0.2")));
    EXPECT_EQ(phone.request("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":"AB12"})").status,
              200);
}

// ---- Slow clients

TEST_F(ServerTest, SlowConnectionsDoNotKeepThePhoneOut)
{
    // 64 connections from one device, each holding a request head open.
    std::vector<std::unique_ptr<RawClient>> slow;
    // The blank line that ends a request head is never sent, so the server goes on waiting on each
    // of these connections.
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<RawClient>(port, QHostAddress(QStringLiteral("127.0.0.3"))));
        slow.back()->send("GET /health HTTP/1.1\r\nX-a: b\r\n");
    }
    // Beyond its share of the slots, the device's connections are closed at once.
    const int share = HttpServer::Limits().maxConnectionsPerAddress;
    EXPECT_TRUE(waitUntil([&] {
        return std::count_if(slow.begin(), slow.end(), [](const auto& c) { return c->closed(); }) == 64 - share;
    }));
    // The phone is answered while the slow ones are still there.
    RawClient phone(port, QHostAddress(QStringLiteral("127.0.0.2")));
    QElapsedTimer watch;
    watch.start();
    EXPECT_EQ(phone.request("GET", "/health").status, 200);
    const qint64 answeredIn = watch.elapsed();
    // The connections within the share are still open after the phone's answer: it was served
    // beside them, not because they had gone.
    EXPECT_EQ(std::count_if(slow.begin(), slow.end(), [](const auto& c) { return !c->closed(); }), share);
    std::cout << "[ figures  ] phone answered in " << answeredIn << " ms beside " << share
              << " slow connections held" << std::endl;
}

TEST_F(ServerTest, RequestHeadsAndBodiesMustKeepComing)
{
    runTask(api.stop());
    HttpServer::Limits limits;
    // Short values keep the test quick. The head as a whole must arrive within 300 ms, and a body
    // must bring at least 1,000 bytes in each window of 300 ms.
    limits.headerTimeout = std::chrono::milliseconds(300);
    limits.bodyWindow = std::chrono::milliseconds(300);
    limits.minBodyBytesPerWindow = 1000;
    api.setLimits(limits);
    runTask(api.start(port));

    // One header line now and then: every byte resets the idle timer, not the deadline.
    RawClient trickle(port);
    trickle.send("GET /health HTTP/1.1\r\n");
    QTimer drip;
    int lines = 0;
    QObject::connect(&drip, &QTimer::timeout, [&] { trickle.send("X-" + QByteArray::number(++lines) + ": v\r\n"); });
    // A line every 50 ms comes well within the idle limit, so only the deadline on the whole head
    // can end this request.
    drip.start(50);
    const auto reply = trickle.next();
    drip.stop();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 408);
    EXPECT_EQ(reply->json()["detail"], "Requête trop lente.");
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(trickle.waitClosed());

    // A body that stalls after a few bytes.
    RawClient crawl(port);
    crawl.send("POST /api/v1/comptages HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{\"li");
    const auto slowBody = crawl.next();
    ASSERT_TRUE(slowBody);
    // Only the first bytes of the 100,000 announced have come, below the 1,000 wanted per window,
    // so the server answers instead of waiting for the rest.
    EXPECT_EQ(slowBody->status, 408);

    // A whole request sent at once is not concerned.
    RawClient normal(port);
    EXPECT_EQ(normal.request("GET", "/health").status, 200);
}

// ---- Bounded memory

TEST_F(RoutesTest, CountsAreBounded)
{
    // note: a member the bridge does not keep, to make each count as large as a body may be.
    auto countOf = [](int lines, const QByteArray& ref = "A1", const QByteArray& note = {}) {
        // Writes the given number of identical lines, with a comma before each one but the first.
        QByteArray body = R"({"depot_no":1,"lignes":[)";
        for (int i = 0; i < lines; ++i)
            body += (i ? "," : "") + QByteArray(R"({"ref":")") + ref + R"(","qte_comptee":1,"note":")" + note + "\"}";
        return body + "]}";
    };
    // The memory the process holds, read from the VmRSS line of /proc. It gives 0 on systems
    // without that file; it is only printed and decides nothing.
    auto residentKiB = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return qint64(0);
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return qint64(0);
    };
    // One line above the limit, then one character above the longest reference: each is refused as
    // a whole count and not shortened.
    HttpReply reply = call("POST", "/api/v1/comptages", countOf(StockRecords::kMaxLinesPerCount + 1));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(detailOf(reply), "Un comptage compte au plus 1000 lignes.");
    reply = call("POST", "/api/v1/comptages", countOf(1, QByteArray(65, 'x')));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(detailOf(reply), "Référence trop longue : 64 caractères au plus.");
    EXPECT_TRUE(api.comptages().empty());

    // 200 counts of nearly 1 MiB each: the oldest make room, the numbers go on.
    const qint64 before = residentKiB();
    // Each line takes about 1,001 bytes, 64 for the reference and 900 for the note, so the body
    // comes to roughly 1,001,000 bytes, just under the limit of 1 MiB.
    const QByteArray big = countOf(1000, QByteArray(64, 'r'), QByteArray(900, 'n'));
    ASSERT_GT(big.size(), 900 * 1024);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(call("POST", "/api/v1/comptages", big).status, 200) << i;
    qsizetype lines = 0;
    for (const Json& record : api.comptages())
        lines += static_cast<qsizetype>(record["lignes"].size());
    // The limit is on the lines kept over all counts, so 200 counts of 1,000 lines push the oldest
    // out.
    EXPECT_LE(lines, StockRecords::kMaxKeptLines);
    // The newest is at the front and carries number 200: dropping old counts does not set the
    // numbering back.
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
    // Each one is six bytes in the body but a single character once parsed, so the reference has
    // exactly the 64 characters allowed.
    for (int i = 0; i < 64; ++i)
        controls += "\\u0001";
    const QByteArray escaped = countOf(1000, controls);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(call("POST", "/api/v1/comptages", escaped).status, 200) << i;
    qint64 kept = 0;
    // Measured as the JSON that would be sent, where each control character takes its six bytes
    // again.
    for (const Json& record : api.comptages())
        kept += jsonBytes(record).size();
    EXPECT_LE(kept, StockRecords::kMaxKeptBytes);
    // The 64 KiB leave room for the reading's fields and the separators around the counts.
    EXPECT_LE(call("GET", "/api/v1/comptages").bodySize(), StockRecords::kMaxKeptBytes + 64 * 1024);
}

TEST_F(DeliveriesTest, DeliveriesAreBounded)
{
    // Listed for another depot: the answers stay small while the deliveries pile up.
    for (qsizetype i = 0; i < StockRecords::kMaxDeliveries; ++i)
        ASSERT_EQ(deliver(R"({"depot_no":1,"ref":"b2","qte":1})", "?depot=99").status, 200) << i;
    // With every kept delivery still open none may be dropped to make room, so the new one is
    // refused. An open delivery is goods still expected, and losing it silently would mislead the
    // shop.
    HttpReply reply = deliver(R"({"depot_no":1,"ref":"b2","qte":1})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(detailOf(reply), "Trop de livraisons ouvertes : 2000 au plus. Supprimez celles qui sont arrivées.");
    // Once one is taken up by Sage, the oldest taken-up one makes room.
    auto later = fixture();
    // An invoice for one b2, dated after the deliveries, takes up one of the open ones, which may
    // then be dropped.
    later->mouvements.push_back(movement(QStringLiteral("2024-03-11T00:00:00"), 3, QStringLiteral("b2"), 1, 1,
                                         QStringLiteral("FA300")));
    api.setSnapshot(later);
    reply = deliver(R"({"depot_no":1,"ref":"b2","qte":1})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(api.livraisons().size(), static_cast<size_t>(StockRecords::kMaxDeliveries));
    // The number follows the last accepted delivery: the refused one in between took none.
    EXPECT_EQ(api.livraisons().back().id, StockRecords::kMaxDeliveries + 1);
}

// A thousand logins with the right password (a script, a misbehaving app) do not sign the phone
// out: the tokens never used make room, the phone's never does.
TEST_F(LocalApiTest, TokensAreCappedWithoutDroppingAUsedOne)
{
    api.setSnapshot(fixture());
    // This token is used at once, while the next one never is. That difference decides which of
    // the two survives the logins that follow.
    const QByteArray phone = "Bearer " + login().toUtf8();
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, phone).status, 200);
    const QByteArray unused = "Bearer " + login().toUtf8();
    for (qsizetype i = 0; i < TokenTable::kMaxTokensPerAccount; ++i)
        login();
    EXPECT_EQ(api.tokens().size(), TokenTable::kMaxTokensPerAccount);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, phone).status, 200);
    // The unused token was among the oldest and had to make room.
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, unused).status, 401);

    // Once every token of the account has been used, a new login waits for one to expire.
    for (qsizetype i = 0; i < TokenTable::kMaxTokensPerAccount - 1; ++i)
        ASSERT_EQ(call("GET", "/api/v1/depots", {}, "Bearer " + login().toUtf8()).status, 200) << i;
    // Every place is now taken by a token that has been used, so the login is refused even with
    // the right password. Dropping one instead would sign out a device at work.
    const HttpReply refused = call("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":"AB12"})",
                                   QByteArray());
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, phone).status, 200);
    // One second past the lifetime the tokens have expired, and the login sweeps them before it
    // looks for room.
    g_now = kNow.addSecs(TokenTable::kLifetimeSeconds + 1);
    EXPECT_EQ(call("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":"AB12"})", QByteArray()).status,
              200);
}

// The phone stays signed in across a restart of the PC, and the database gives no token away.
TEST_F(LocalApiTest, TokensSurviveARestartAsHashes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stock_records.json"));
    // The store is opened before the login, so that the token is written to it. A token issued
    // earlier would not be found after the restart.
    api.setRecordsFile(path);
    api.setSnapshot(fixture());
    const QString token = login();
    {
        // A second API on the same file plays the program started again. It knows the token only
        // through what was stored.
        LocalApi restarted;
        restarted.setConfig(&config);
        restarted.setSnapshot(fixture());
        restarted.setRecordsFile(path);
        // The age runs from the login and not from the restart: valid on day 6, expired on day 8.
        g_now = kNow.addDays(6);
        EXPECT_EQ(restarted._handle(request("GET", "/api/v1/depots", {}, "Bearer " + token.toUtf8())).status, 200);
        g_now = kNow.addDays(8);
        EXPECT_EQ(restarted._handle(request("GET", "/api/v1/depots", {}, "Bearer " + token.toUtf8())).status, 401);
    }
    QByteArray stored;
    // Reads whatever files the store left in the folder, the database and any companion beside it,
    // so the token cannot hide in one the test did not think of.
    for (const QString& name : QDir(dir.path()).entryList(QDir::Files)) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        stored += file.readAll();
    }
    EXPECT_FALSE(stored.contains(token.toUtf8()));
    // The token's raw bytes are looked for too, since storing those would give it away as surely
    // as its text.
    EXPECT_FALSE(stored.contains(QByteArray::fromBase64(token.toUtf8(), QByteArray::Base64UrlEncoding)));
}

// ---- Counts and deliveries kept on disk


// The Authorization value of a fresh login of the stock account on `api`.
QByteArray bearerFrom(LocalApi& api)
{
    // Goes straight to the given API's handler, because login() and call() of the fixture work on
    // its own api member.
    const Json answer = parsed(api._handle(request("POST", "/api/v1/auth/login",
                                                   R"({"username":"magasin.nord","password":"AB12"})")));
    return "Bearer " + QByteArray::fromStdString(answer["token"].get<std::string>());
}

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
    // One delivery is removed before the restart, to check that the removal is stored as well and
    // that number 1 does not come back.
    ASSERT_EQ(call("DELETE", "/api/v1/livraisons/1").status, 200);
    // The bytes can be compared later because the clock stands still: the age of the reading is
    // the same on both sides.
    const QByteArray counts = call("GET", "/api/v1/comptages").wholeBody();
    const QByteArray deliveries = call("GET", "/api/v1/livraisons").wholeBody();
    // The path names the older JSON file. Nothing is written there; the records go to the database
    // reported by recordsDatabase().
    EXPECT_FALSE(QFile::exists(path));
    ASSERT_FALSE(api.recordsDatabase().isEmpty());
#ifndef Q_OS_WIN
    // Readable and writable by the owner alone. Qt also reports the rights of the current user,
    // here the owner, hence the two extra flags.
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
    // Number 1 was deleted and 2 is still listed, so 3 shows that the counter itself came through
    // the restart.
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
    // JSON cut off in the middle, as an interrupted write would leave it.
    file.write("{\"comptages\": [");
    file.close();
    QStringList journal;
    api.setJournal([&](const QString& line) { journal << line; });
    api.setRecordsFile(path);
    EXPECT_TRUE(api.comptages().empty());
    // The content is moved aside under another name, where it can still be looked at, and the API
    // starts with empty lists. The journal tells the user once.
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
    // The second file gets a numbered name. Reusing the first name would destroy the content set
    // aside earlier.
    EXPECT_EQ(readWholeFile(path + QStringLiteral(".illisible-2")), "[1, 2");
    EXPECT_FALSE(QFile::exists(path));
}

} // namespace

namespace {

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
    // The counts are taken straight from the old text, including values that are easily rewritten
    // differently, such as 1e-7 and an escaped control character. The second count lacks most
    // fields, and none may be added to it.
    expected["items"] = Json::parse(kEarlierRecords.constData())["comptages"];
    const QByteArray counts = call("GET", "/api/v1/comptages").wholeBody();
    EXPECT_EQ(counts, jsonBytes(expected));
    const QByteArray deliveries = call("GET", "/api/v1/livraisons").wholeBody();
    EXPECT_EQ(Json::parse(deliveries.constData())["items"].size(), 2u);
    // Renamed, never deleted.
    EXPECT_FALSE(QFile::exists(path));
    // Kept under another name with the same bytes. With the old path free, the next start does not
    // import it again.
    EXPECT_EQ(readWholeFile(path + QStringLiteral(".importe")), kEarlierRecords);

    // Another start reads the database: the same answers, nothing taken over twice, the numbers go on.
    LocalApi restarted;
    restarted.setConfig(&config);
    restarted.setSnapshot(fixture());
    restarted.setRecordsFile(path);
    const QByteArray token = bearerFrom(restarted);
    EXPECT_EQ(restarted._handle(request("GET", "/api/v1/comptages", {}, token)).wholeBody(), counts);
    EXPECT_EQ(restarted._handle(request("GET", "/api/v1/livraisons", {}, token)).wholeBody(), deliveries);
    // The number 9 comes from the counter in the old file and not from the highest number listed,
    // which is 7: number 8 was given once and must not be given again. The next delivery likewise
    // gets 6.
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
    // The list as it stands before the failed changes, compared byte for byte afterwards.
    const QByteArray before = call("GET", "/api/v1/comptages").wholeBody();

    // Another program holds the database's write lock: nothing can be stored now.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(api.recordsDatabase().toUtf8().constData(), &other), SQLITE_OK);
    // A second connection to the same database takes the lock and holds it until the ROLLBACK
    // below, so each write by the API in between fails.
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
        // 503 tells the phone that the request was fine and can be sent again. Answering 200 would
        // let the user believe in a count that the next start would not find.
        EXPECT_EQ(reply.status, 503) << change.target.constData();
        EXPECT_TRUE(detailOf(reply).starts_with("Enregistrement impossible")) << detailOf(reply);
    }
    // Nothing of them was kept, and the lists still answer.
    EXPECT_EQ(call("GET", "/api/v1/comptages").wholeBody(), before);
    // Delivery 1 is still there: the DELETE that could not be stored has not been applied in
    // memory either.
    EXPECT_EQ(api.livraisons().size(), 1u);
    EXPECT_EQ(call("GET", "/api/v1/livraisons").status, 200);

    // Gives the lock back. The same count must now go through, without reopening the store.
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
    // One count is stored while descriptors are still available, so the files the database needs
    // have been opened before they run out.
    ASSERT_EQ(call("POST", "/api/v1/comptages", R"({"depot_no":1,"lignes":[{"ref":"A1","qte_comptee":1}]})").status, 200);
    testsupport::DescriptorLimit limit(1);
    ASSERT_TRUE(limit.lowered());
    // The numbers left free below the highest one are taken too.
    std::vector<int> fillers;
    // Opens until the system refuses, which uses up the last free numbers. They are remembered so
    // that they can be closed again.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    const HttpReply reply = call("POST", "/api/v1/comptages", R"({"depot_no":1,"lignes":[{"ref":"A1","qte_comptee":2}]})");
    // Released before anything is checked: the second API below needs descriptors to open the
    // database.
    for (const int fd : fillers)
        ::close(fd);
    ASSERT_TRUE(limit.restore());
    EXPECT_EQ(reply.status, 200);

    LocalApi restarted;
    restarted.setRecordsFile(path);
    // Reading the database again proves that the count was on disk when it was answered, and not
    // just held in memory.
    EXPECT_EQ(restarted.comptages().size(), 2u);
}

// /proc/self/io: the bytes this process handed to write() so far.
qint64 bytesWritten()
{
    // The wchar line counts the bytes given to write calls, whether or not they have reached the
    // disk, and for the whole process. It gives 0 when the file or the line is missing, so only
    // differences between two readings mean anything.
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
    // Enough counts for a cost that grows with the number kept to show: at about 400 KiB each,
    // rewriting them all would go well beyond the limit checked below.
    for (int i = 0; i < 52; ++i) {
        const qint64 before = bytesWritten();
        QElapsedTimer watch;
        watch.start();
        const HttpReply reply = call("POST", "/api/v1/comptages", body);
        slowest = std::max(slowest, watch.elapsed());
        ASSERT_EQ(reply.status, 200) << i;
        recordBytes = reply.body.size();
        // The largest single step is kept, since an average could hide one count that rewrites
        // everything.
        largestWrite = std::max(largestWrite, bytesWritten() - before);
    }
    // The record itself (its pages in the write-ahead log), and at most one checkpoint of that log.
    EXPECT_LT(largestWrite, 8 * 1024 * 1024);
    std::cout << "[ figures  ] 52 counts of " << recordBytes / 1024 << " KiB: at most " << largestWrite / 1024
              << " KiB written and " << slowest << " ms taken by one" << std::endl;

    const HttpReply first = call("GET", "/api/v1/comptages");
    const HttpReply second = call("GET", "/api/v1/comptages");
    ASSERT_FALSE(first.moreBody.empty());
    ASSERT_EQ(first.moreBody.size(), second.moreBody.size());
    // Compares addresses, not contents: both answers must point to the same memory, so the list
    // was not built again for the second one.
    EXPECT_EQ(first.moreBody.front().constData(), second.moreBody.front().constData());
    EXPECT_GT(first.keepAliveBytes, 0);
}

#endif

// Wrong passwords from ever new addresses (300 devices, or a web page the shop's browser opens):
// the passwords tried in an hour stay bounded, and the phone holding a token is not concerned.
TEST_F(ServerTest, PasswordsTriedInAnHourAreBoundedWhateverTheAddresses)
{
    // The phone signs in before the wrong passwords begin. What is checked at the end is that its
    // token still works, not that it could log in again.
    RawClient phone(port, QHostAddress(QStringLiteral("127.0.0.2")));
    const QByteArray auth = loginOver(phone);
    const QByteArray wrong = R"({"username":"magasin.nord","password":"0000"})";
    int tried = 0;
    for (int i = 0; i < 300; ++i) {
        RawClient device(port, QHostAddress(QStringLiteral("127.0.%1.%2").arg(10 + i / 200).arg(i % 200 + 1)));
        const RawReply reply = device.request("POST", "/api/v1/auth/login", wrong);
        ASSERT_TRUE(reply.status == 401 || reply.status == 429) << reply.status;
        tried += reply.status == 401;
    }
    // The right password from yet another device waits too, and is told how long.
    RawClient newcomer(port, QHostAddress(QStringLiteral("127.0.20.1")));
    const RawReply waits = newcomer.request("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":"AB12"})");
    // A phone that has done nothing wrong waits as well. That is the price of a limit that does
    // not depend on the address.
    EXPECT_EQ(waits.status, 429);
    EXPECT_FALSE(waits.header("Retry-After").isEmpty());
    EXPECT_EQ(phone.request("GET", "/api/v1/depots", {}, auth).status, 200);

    // The rest of the hour, one more address every 10 s.
    for (int i = 0; i < 359; ++i) {
        // 359 steps of 10 seconds make 3,590 seconds, so the whole test stays just inside one hour
        // of the test clock.
        g_now = g_now.addSecs(10);
        HttpRequest r = request("POST", "/api/v1/auth/login", wrong);
        // These requests go straight to the handler with an address of their own, as the loopback
        // interface could not provide it.
        r.peer = QStringLiteral("10.20.%1.%2").arg(i / 200).arg(i % 200 + 1);
        tried += api._handle(r).status == 401;
    }
    std::cout << "[ figures  ] 300 addresses, then one every 10 s: " << tried << " passwords tried in an hour"
              << std::endl;
    EXPECT_LE(tried, 30);
    EXPECT_EQ(phone.request("GET", "/api/v1/depots", {}, auth).status, 200);
}

// ---- Compressed and conditional answers

// The fixture with enough articles that the stored answers are compressed.
std::shared_ptr<Snapshot> largerFixture(const QString& syncedAt = QStringLiteral("2024-03-10T11:59:00.000"))
{
    // Adds 300 articles, R0000 to R0299, to the four tracked ones and the pack. Calls with the
    // same reading time give equal content in separate objects, which the test of the tags relies
    // on.
    auto s = fixture();
    s->syncedAt = syncedAt;
    for (int i = 0; i < 300; ++i) {
        const QString ref = QStringLiteral("R%1").arg(i, 4, 10, QLatin1Char('0'));
        s->articles.push_back(article(ref, QStringLiteral("Vis à bois %1 mm").arg(i % 40)));
        // Quantities run from 0 to 6 against a minimum of 3, so there are empty lines, low lines
        // and sufficient ones, and the list of alerts grows large enough to be compressed too.
        // Even numbers go to depot 1 and odd ones to depot 2.
        s->stocks.push_back(stock(ref, 1 + i % 2, i % 2 ? QStringLiteral("Réserve") : QStringLiteral("Magasin"), i % 7, 3));
    }
    return s;
}

class CodingTest : public RoutesTest {
protected:
    // Like call(), with further request headers and always with the current token. It does not
    // check the access-control headers.
    HttpReply send(const QByteArray& method, const QByteArray& target, const HttpHeaders& more = {},
                   const QByteArray& body = {})
    {
        HttpRequest r = request(method, target, body, bearer);
        r.headers.insert(r.headers.end(), more.begin(), more.end());
        return api._handle(r);
    }
    // The tag of a successful GET, empty when the answer has none.
    QByteArray tagOf(const QByteArray& target, const HttpHeaders& more = {})
    {
        const HttpReply reply = send("GET", target, more);
        EXPECT_EQ(reply.status, 200) << target.constData();
        return reply.header("ETag");
    }
};

TEST_F(CodingTest, EtagsChangeExactlyWhenTheAnswerDoes)
{
    api.setSnapshot(largerFixture());
    const QByteArray list = tagOf("/api/v1/articles");
    ASSERT_FALSE(list.isEmpty());
    EXPECT_EQ(tagOf("/api/v1/articles"), list);
    // The age of the reading moves with the clock, the answer's content does not.
    const QByteArray youngBody = send("GET", "/api/v1/articles").wholeBody();
    g_now = kNow.addSecs(30);
    // The body does change, through age_seconds going from 60 to 90. The tag leaves the age out,
    // otherwise no answer could be confirmed as unchanged a second later.
    EXPECT_NE(send("GET", "/api/v1/articles").wholeBody(), youngBody);
    EXPECT_EQ(tagOf("/api/v1/articles"), list);
    // ... until the reading turns stale, which the answer says.
    g_now = kNow.addSecs(3600);
    EXPECT_NE(tagOf("/api/v1/articles"), list);
    g_now = kNow;

    // Route and query: another answer, another tag; the same answer by another query, the same.
    EXPECT_NE(tagOf("/api/v1/articles?packs=1"), list);
    EXPECT_NE(tagOf("/api/v1/articles?q=vis"), tagOf("/api/v1/articles?q=ciment"));
    // An empty search, or a depot written 01, selects the same rows: the tag follows the answer
    // and not the wording of the query.
    EXPECT_EQ(tagOf("/api/v1/articles?q="), list);
    EXPECT_EQ(tagOf("/api/v1/articles?depot=1"), tagOf("/api/v1/articles?depot=01"));
    // The gzip representation has a tag of its own.
    EXPECT_NE(tagOf("/api/v1/articles", {{"Accept-Encoding", "gzip"}}), list);

    // Each count and each delivery recorded, or removed, changes its list's tag.
    const QByteArray counts = tagOf("/api/v1/comptages");
    // Recording a count must change the tag of the list, or a phone asking again with its old tag
    // would be told that nothing is new.
    const HttpReply posted = send("POST", "/api/v1/comptages", {}, R"({"depot_no":1,"lignes":[{"ref":"A1","qte_comptee":"9"}]})");
    ASSERT_EQ(posted.status, 200);
    EXPECT_EQ(posted.header("ETag"), "") << "only reads are validated";
    const QByteArray counted = tagOf("/api/v1/comptages");
    EXPECT_NE(counted, counts);
    EXPECT_EQ(tagOf("/api/v1/comptages"), counted);
    // HEAD answers like the GET it stands for, on the routes that are GET only too.
    const HttpReply head = send("HEAD", "/api/v1/comptages");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("ETag"), counted);
    const QByteArray none = tagOf("/api/v1/livraisons");
    ASSERT_EQ(send("POST", "/api/v1/livraisons", {}, R"({"depot_no":1,"ref":"A1","qte":1})").status, 200);
    const QByteArray delivered = tagOf("/api/v1/livraisons");
    EXPECT_NE(delivered, none);
    ASSERT_EQ(send("DELETE", "/api/v1/livraisons/1").status, 200);
    // Compared with the tag of the list that held the delivery: a removal counts as a change just
    // as an addition does.
    EXPECT_NE(tagOf("/api/v1/livraisons"), delivered);

    // A new reading changes every tag (its time is in every answer); the same one held again
    // (read back from snapshot.json after a restart) gives the same tags.
    api.setSnapshot(largerFixture(QStringLiteral("2024-03-10T11:59:30.000")));
    EXPECT_NE(tagOf("/api/v1/articles"), list);
    EXPECT_NE(tagOf("/api/v1/depots"), "");
    api.setSnapshot(largerFixture());
    // Another snapshot object with the same content gives the same tag, so what the phone has
    // stored remains usable after the bridge restarts.
    EXPECT_EQ(tagOf("/api/v1/articles"), list);
}

TEST_F(CodingTest, CompressionFollowsAcceptEncoding)
{
    api.setSnapshot(largerFixture());
    const QByteArray plain = send("GET", "/api/v1/articles").wholeBody();
    // Below this size nothing is compressed and the cases expecting gzip would prove nothing.
    ASSERT_GT(plain.size(), content_coding::kMinCompressedSize);
    struct Case {
        HttpHeaders headers;
        bool gzip;
    };
    // Without the header, or with only identity, the answer goes uncompressed. "gzip;q=0" names
    // gzip to refuse it. Names and values are read without regard to case, "*" includes gzip,
    // "x-gzip" is its older name, and the header may be repeated, as in the last case.
    for (const Case& c : {Case{{}, false}, Case{{{"Accept-Encoding", "identity"}}, false},
                          Case{{{"Accept-Encoding", "gzip;q=0"}}, false}, Case{{{"accept-encoding", "GZIP"}}, true},
                          Case{{{"Accept-Encoding", "*"}}, true},
                          Case{{{"Accept-Encoding", "br"}, {"Accept-Encoding", "x-gzip"}}, true}}) {
        const HttpReply reply = send("GET", "/api/v1/articles", c.headers);
        const std::string where = c.headers.empty() ? "none" : c.headers.back().second.toStdString();
        EXPECT_EQ(reply.header("Content-Encoding"), c.gzip ? "gzip" : "") << where;
        // Also on uncompressed answers: a cache has to know that another client could get other
        // bytes at the same address.
        EXPECT_EQ(reply.header("Vary"), "Accept-Encoding") << where;
        EXPECT_EQ(c.gzip ? content_coding::gunzip(reply.wholeBody()).value_or("") : reply.wholeBody(), plain) << where;
    }
    // Small answers go as they are; errors and refusals too, with Vary all the same.
    const HttpReply small = send("GET", "/api/v1/articles/b2", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(small.header("Content-Encoding"), "");
    EXPECT_EQ(small.header("Vary"), "Accept-Encoding");
    const HttpReply missing = send("GET", "/api/v1/articles/nope", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(missing.status, 404);
    // An error is not something to confirm later as unchanged, so it has no tag.
    EXPECT_EQ(missing.header("ETag"), "");
    // On-the-fly compression of a large search, and of a list recorded from the phone.
    const HttpReply search = send("GET", "/api/v1/articles?q=vis", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(search.header("Content-Encoding"), "gzip");
    // Unpacked, the compressed search must equal the same search asked for without compression.
    EXPECT_EQ(content_coding::gunzip(search.wholeBody()), send("GET", "/api/v1/articles?q=vis").wholeBody());
}

TEST_F(ServerTest, GzipAndRevalidationOverTheWire)
{
    api.setSnapshot(largerFixture());
    RawClient client(port);
    const QByteArray auth = loginOver(client);
    const QByteArray gzip = "Accept-Encoding: gzip\r\n";
    // Three kinds of answer: the full list, a search computed for the request, and the alerts. The
    // first two also differ in how many rows they hold.
    for (const QByteArray target : {"/api/v1/articles", "/api/v1/articles?q=vis&depot=1", "/api/v1/alerts"}) {
        const std::string where = target.toStdString();
        const RawReply plain = client.request("GET", target, {}, auth);
        ASSERT_EQ(plain.status, 200) << where;
        EXPECT_FALSE(plain.hasHeader("Content-Encoding")) << where;
        const RawReply packed = client.request("GET", target, {}, auth + gzip);
        ASSERT_EQ(packed.status, 200) << where;
        EXPECT_EQ(packed.header("Content-Encoding"), "gzip") << where;
        EXPECT_EQ(packed.header("Vary"), "Accept-Encoding") << where;
        EXPECT_EQ(packed.header("Cache-Control"), "private, no-cache") << where;
        EXPECT_EQ(packed.header("Content-Length"), QByteArray::number(packed.body.size())) << where;
        // Comparable byte for byte because the test clock stands still: both answers carry the
        // same age.
        EXPECT_EQ(content_coding::gunzip(packed.body), plain.body) << where;
        EXPECT_LT(packed.body.size(), plain.body.size() / 3) << where;

        // HEAD: the same head, no body.
        const RawReply head = client.request("HEAD", target, {}, auth + gzip);
        EXPECT_EQ(head.status, 200) << where;
        // HEAD announces the compressed length, not that of the plain text, since it stands for
        // the GET with the same Accept-Encoding.
        EXPECT_EQ(head.header("Content-Length"), packed.header("Content-Length")) << where;
        EXPECT_EQ(head.header("ETag"), packed.header("ETag")) << where;
        EXPECT_EQ(head.header("Content-Encoding"), "gzip") << where;

        // An unchanged answer: 304, no body, and the connection goes on.
        for (const QByteArray method : {"GET", "HEAD"}) {
            const RawReply same =
                client.request(method, target, {}, auth + gzip + "If-None-Match: " + packed.header("ETag") + "\r\n");
            EXPECT_EQ(same.status, 304) << where;
            EXPECT_TRUE(same.body.isEmpty()) << where;
            // Without a length RawClient takes the answer as ending with its head. Body bytes sent
            // by mistake would spoil the next answer read on this connection.
            EXPECT_FALSE(same.hasHeader("Content-Length")) << where;
            EXPECT_EQ(same.header("ETag"), packed.header("ETag")) << where;
        }
        const RawReply other = client.request("GET", target, {}, auth + gzip + "If-None-Match: \"autre\"\r\n");
        EXPECT_EQ(other.status, 200) << where;
        // A tag that does not match brings the whole answer again, byte for byte the one already
        // sent.
        EXPECT_EQ(other.body, packed.body) << where;
    }
    EXPECT_FALSE(client.closed());
}

} // namespace
