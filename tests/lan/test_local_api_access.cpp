// The phone API's doors: access-control headers, OPTIONS, health, login and its tokens, and
// bodies nested too deep to be built.

#include "local_api_fixture.h"

using namespace mervantole;
using namespace localapitest;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// ---- Access control headers, OPTIONS, health

TEST_F(LocalApiTest, OptionsAnswers204OnAnyPathWithOrWithoutToken)
{
    // The fourth argument of call is the Authorization header value, so an empty QByteArray sends
    // no token. None of these paths needs to exist for OPTIONS: even /nowhere with a query string
    // gets 204 and an empty body.
    for (const QByteArray& target : {QByteArray("/"), QByteArray("/api/v1/articles"), QByteArray("/health"),
                                     QByteArray("/api/v1/auth/login"), QByteArray("/nowhere?x=1")}) {
        const HttpReply reply = call("OPTIONS", target, {}, QByteArray());
        EXPECT_EQ(reply.status, 204) << target.constData();
        EXPECT_TRUE(reply.body.isEmpty());
    }
    signIn();
    EXPECT_EQ(call("OPTIONS", "/api/v1/dashboard").status, 204);
}

// No snapshot is set here, so the health path must build its answer from defaults: company is an
// empty text, societe an empty object rather than null, and the age is 0 while stale is still
// true. A client must therefore read stale and not judge freshness by the age alone.
TEST_F(LocalApiTest, HealthAnswersBeforeAnyReading)
{
    const HttpReply reply = call("GET", "/health", {}, QByteArray());
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    const Json body = parsed(reply);
    // The comparison is between vectors, so the order of the keys counts as well as their names.
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"status", "service", "company", "societe", "server",
                                                      "synced_at", "age_seconds", "stale"}));
    EXPECT_EQ(body["status"], "online");
    EXPECT_EQ(body["service"], "MERVANTOLE");
    EXPECT_EQ(body["company"], "");
    EXPECT_EQ(body["societe"], Json::object());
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
    // The ages are counted from a test clock at 12:00:00 on 10 March 2024, so 11:59:00 gives 60.
    // Staleness starts above 180 seconds: 11:56:59.500 is 180.5 seconds old, is cut to 180 and
    // stays fresh, while 11:56:59 gives 181 and is stale. A future time is held at 0, a text that
    // is no date gives the fixed 999999, and the 1900 reading, several billion seconds old, is
    // capped at 999999999.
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
        // The reading time comes back as the text it was given, even when it cannot be read as a
        // date.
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
    // The name is trimmed and compared without regard to case, but the password must match
    // exactly: "ab12" and "AB12 " are both refused. A wrong name, a wrong password, a missing
    // field, an empty body and a body that is a list share one 401 text, so the answer does not
    // tell which part failed. 1e999999 is well-formed JSON but too large for a double, and is
    // answered like an unreadable body.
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
        // The text is compared for refusals only, since a successful login answers with a token
        // and not a detail.
        if (c.status != 200)
            EXPECT_EQ(detailOf(reply), c.detail) << c.body;
    }
    // A password given as a JSON number is compared as its text.
    config.accountPassword = QStringLiteral("1234");
    // The password was changed in config with no further call on api, so the login check must use
    // the current value.
    EXPECT_EQ(call("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":1234})", QByteArray()).status,
              200);
}

TEST_F(LocalApiTest, LoginAnswerAndTokenShape)
{
    HttpReply reply = call("POST", "/api/v1/auth/login", R"({"username":" Magasin.NORD","password":"AB12"})", QByteArray());
    ASSERT_EQ(reply.status, 200);
    Json body = parsed(reply);
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"token", "username", "role", "company"}));
    EXPECT_EQ(body["username"], "magasin.nord");
    EXPECT_EQ(body["role"], "magasinier");
    // Without a snapshot the login answers a null company, whereas /health answers an empty text
    // in the same state.
    EXPECT_TRUE(body["company"].is_null());

    const QByteArray token = QByteArray::fromStdString(body["token"].get<std::string>());
    // 32 bytes make ten groups of three plus two left over, which base64 writes as 40 + 4 = 44
    // characters, the last being one '=' of padding. The other 43 must come from the URL-safe
    // alphabet, where '-' and '_' replace '+' and '/'.
    EXPECT_EQ(token.size(), 44);
    EXPECT_TRUE(token.endsWith('='));
    for (char c : token.left(43))
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token.constData();
    EXPECT_EQ(QByteArray::fromBase64(token, QByteArray::Base64UrlEncoding).size(), 32);

    api.setSnapshot(fixture());
    body = parsed(call("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":"AB12"})", QByteArray()));
    EXPECT_EQ(body["company"], "DEMO");
    // A second login of the same account gets a token of its own and does not hand out the earlier
    // one again.
    EXPECT_NE(body["token"].get<std::string>(), token.toStdString());
}

TEST_F(LocalApiTest, LoginRefusedWithoutAccountPassword)
{
    config.accountPassword.clear();
    // An empty configured password must not be matched by an empty or absent one, so login is
    // closed with 403 whatever the body holds, even an empty body.
    for (const char* body : {R"({"username":"magasin.nord","password":""})", R"({"username":"magasin.nord"})", ""}) {
        const HttpReply reply = call("POST", "/api/v1/auth/login", body, QByteArray());
        EXPECT_EQ(reply.status, 403) << body;
        EXPECT_EQ(detailOf(reply), "Le pont n'a pas de mot de passe de compte.");
    }
    // This instance never receives setConfig, and must refuse in the same way instead of relying
    // on a config being there.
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
    // The scheme is matched without regard to case and extra spaces around the token are dropped.
    // left(43) removes only the '=' padding, yet it is refused: the token has to match as text,
    // not merely decode to the same bytes.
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
    // The calls above do send a header value, so this request goes straight to _handle to cover
    // the case where the header is absent.
    EXPECT_EQ(api._handle(request("GET", "/api/v1/depots")).status, 401); // no header at all
}

TEST_F(LocalApiTest, TokensExpireAfterSevenDaysAndOlderOnesStayValid)
{
    api.setSnapshot(fixture());
    const QByteArray first = "Bearer " + login().toUtf8();
    // Moving g_now moves the time the API sees. The second token starts three days later, so it
    // lasts until day ten and outlives the first.
    g_now = kNow.addDays(3);
    const QByteArray second = "Bearer " + login().toUtf8();
    EXPECT_NE(first, second);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, first).status, 200);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, second).status, 200);

    g_now = kNow.addSecs(604800); // exactly at expiry: still valid
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, first).status, 200);
    g_now = kNow.addSecs(604801);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, first).status, 401);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, second).status, 200);
    // Being refused does not remove a token: the expired first one still counts beside the second.
    EXPECT_EQ(api.tokens().size(), 2); // refused but kept until the next login

    login();
    EXPECT_EQ(api.tokens().size(), 2); // the expired one was swept, the new one added
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, first).status, 401);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, second).status, 200);
}

TEST_F(LocalApiTest, LoginPathIsOnlyALoginWhenPosted)
{
    // Only POST on this path is open without a token. With GET it is an ordinary protected path,
    // so the missing token is reported before the unknown address.
    EXPECT_EQ(call("GET", "/api/v1/auth/login", {}, QByteArray()).status, 401);
    signIn();
    // The snapshot is needed to reach the 404, because a signed-in request without one is answered
    // 409 first.
    api.setSnapshot(fixture());
    const HttpReply reply = call("GET", "/api/v1/auth/login");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(detailOf(reply), "Adresse inconnue.");
}

// This fixes the order of the checks: token first, then the presence of a snapshot, then the
// route. Hence /nowhere and GET on the login path answer 409 here and not 404, while /health stays
// outside these checks.
TEST_F(LocalApiTest, EveryAuthorisedPathAnswers409BeforeTheFirstReading)
{
    signIn();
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

TEST_F(LocalApiTest, DeeplyNestedBodiesAreRefusedBeforeBeingBuilt)
{
    api.setSnapshot(fixture());
    struct Case {
        QByteArray body;
        int status;
        std::string detail;
    };
    const std::string tooDeep = "Document JSON trop imbriqué : 64 niveaux au plus.";
    // 64 levels are accepted and parsed, after which the nested value is no usable name and login
    // answers its usual 401. 65 is the first depth refused, with 400. The 5000 brackets inside a
    // text show that the depth count has to skip over strings.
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
        // Only the first 40 bytes go into the failure message, as some bodies run to 100000 bytes.
        EXPECT_EQ(reply.status, c.status) << c.body.left(40).constData();
        EXPECT_EQ(detailOf(reply), c.detail);
    }
    signIn();
    // The same limit holds on a signed-in path, and the refused body must leave no count behind.
    const HttpReply count = call("POST", "/api/v1/comptages", nested("lignes", 50000));
    EXPECT_EQ(count.status, 400);
    EXPECT_EQ(detailOf(count), tooDeep);
    EXPECT_TRUE(api.comptages().empty());
}

TEST_F(LocalApiTest, TokensAreCappedWithoutDroppingAUsedOne)
{
    api.setSnapshot(fixture());
    const QByteArray phone = "Bearer " + login().toUtf8();
    // This request marks the token as used, which is what protects it from being dropped below.
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, phone).status, 200);
    const QByteArray unused = "Bearer " + login().toUtf8();
    // With a cap of N, the two tokens above and these N logins make N + 2 issued and N kept. The
    // two that go must be unused ones, so phone survives although it is the oldest, and unused is
    // dropped.
    for (qsizetype i = 0; i < TokenTable::kMaxTokensPerAccount; ++i)
        login();
    EXPECT_EQ(api.tokens().size(), TokenTable::kMaxTokensPerAccount);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, phone).status, 200);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, unused).status, 401);

    // Once every token of the account has been used, a new login waits for one to expire.
    for (qsizetype i = 0; i < TokenTable::kMaxTokensPerAccount - 1; ++i)
        ASSERT_EQ(call("GET", "/api/v1/depots", {}, "Bearer " + login().toUtf8()).status, 200) << i;
    // The table now holds phone and N - 1 tokens that were each used right after their login.
    // Nothing can be dropped, so even correct credentials get 403, and the tokens in use keep
    // working.
    const HttpReply refused = call("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":"AB12"})",
                                   QByteArray());
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(call("GET", "/api/v1/depots", {}, phone).status, 200);
    // The clock has not moved during this test, so the tokens share one expiry and a single step
    // past the lifetime frees the whole table.
    g_now = kNow.addSecs(TokenTable::kLifetimeSeconds + 1);
    EXPECT_EQ(call("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":"AB12"})", QByteArray()).status,
              200);
}

// The phone stays signed in across a restart of the PC, and the database gives no token away.
TEST_F(LocalApiTest, TokensSurviveARestartAsHashes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stock_records.json"));
    // The records file is set before the login, so that the token is stored there when it is
    // issued.
    api.setRecordsFile(path);
    api.setSnapshot(fixture());
    const QString token = login();
    {
        // A second instance on the same file plays the restarted program. It knows the token only
        // through setRecordsFile, since login was made on api.
        LocalApi restarted;
        restarted.setConfig(&config);
        restarted.setSnapshot(fixture());
        restarted.setRecordsFile(path);
        g_now = kNow.addDays(6);
        EXPECT_EQ(restarted._handle(request("GET", "/api/v1/depots", {}, "Bearer " + token.toUtf8())).status, 200);
        // Day 8 is past the seven days counted from the login, so the expiry must be restored with
        // the token and not start again at the restart.
        g_now = kNow.addDays(8);
        EXPECT_EQ(restarted._handle(request("GET", "/api/v1/depots", {}, "Bearer " + token.toUtf8())).status, 401);
    }
    QByteArray stored;
    // The whole directory is read, not only path, so a token written to a neighbouring file would
    // be found too.
    for (const QString& name : QDir(dir.path()).entryList(QDir::Files)) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        stored += file.readAll();
    }
    // Neither the token's text nor the 32 bytes it decodes to may appear in what was stored.
    EXPECT_FALSE(stored.contains(token.toUtf8()));
    EXPECT_FALSE(stored.contains(QByteArray::fromBase64(token.toUtf8(), QByteArray::Base64UrlEncoding)));
}

} // namespace
