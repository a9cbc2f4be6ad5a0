#include "remote/vps_sync.h"

#include "core/bridge_error.h"
#include "remote/api_client.h"
#include "remote_standin.h"
#include "test_support.h"

#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <cstdio>
#include <variant>

#include <ostream>

// Readable failure output for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
// Both overloads stay outside the unnamed namespace: GoogleTest finds PrintTo by
// argument-dependent lookup, which searches the namespace of the Qt type itself. Moved below, they
// would be ignored and failures would print in the default form.
inline void PrintTo(const QByteArray& bytes, std::ostream* out) { *out << '"' << bytes.toStdString() << '"'; }

using namespace mervantole;
using testsupport::RemoteStandin;
using testsupport::StandinAnswer;
using testsupport::runTask;

namespace {

// Stock, Cash and Transit are pushes that carry a body; Request is a GET without one and shares
// the cash credentials. A new value needs a branch in pathOf, configFor and call, and an answer in
// SetUp.
enum class Op { Stock, Cash, Transit, Request };

// The path is relative to the configured server, so a base path in the URL comes in front of it.
// The results are string literals, which stay valid for as long as a trace or table holds the
// pointer.
const char* pathOf(Op op)
{
    switch (op) {
    case Op::Stock: return "/api/v1/bridge/snapshot";
    case Op::Cash: return "/api/v1/caisse/bridge/snapshot";
    case Op::Transit: return "/api/v1/transit/bridge/snapshot";
    case Op::Request: return "/api/v1/caisse/bridge/sync-request";
    }
    // With no default branch above, a compiler can warn when an Op has no case; this return only
    // satisfies the signature.
    return "";
}

// Each call builds a fresh snapshot, so no test can see another's changes. Its texts hold a
// backslash, accents and guillemets on purpose: the body comparison then also covers JSON escaping
// and UTF-8, not just plain ASCII.
std::shared_ptr<const Snapshot> sampleSnapshot()
{
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->server = QStringLiteral("PC-MAGASIN\\SAGE100C");
    snapshot->company = QStringLiteral("BIJOU");
    snapshot->syncedAt = QStringLiteral("2026-03-02T09:15:00.000");
    snapshot->societe.raison = QStringLiteral("Bijou Négoce");
    ArticleRaw article;
    article.ref = QStringLiteral("BAGUE01");
    article.designation = QStringLiteral("Bague « or » 18 carats");
    article.prixVente = 12.5;
    snapshot->articles.push_back(article);
    StockRaw stock;
    stock.ref = QStringLiteral("BAGUE01");
    stock.depotNo = 1;
    stock.qteStock = 3;
    snapshot->stocks.push_back(stock);
    return snapshot;
}

// One filled list and one explicitly empty list, so that the body comparison would notice an empty
// array being dropped or turned into null.
Json samplePayload()
{
    Json payload = Json::object();
    payload["documents"] = Json::array({Json{{"piece", "FA0001"}}});
    payload["clients"] = Json::array();
    return payload;
}

// A configuration whose account and password for the operation are the given ones.
BridgeConfig configFor(Op op, const QString& url, const QString& account, const QString& password)
{
    // Only the pair belonging to the operation is filled in; the other accounts keep the defaults
    // of BridgeConfig. An operation that read another one's credentials would therefore not find
    // the values given here.
    BridgeConfig config;
    config.vpsUrl = url;
    switch (op) {
    case Op::Stock:
        config.account = account;
        config.accountPassword = password;
        break;
    case Op::Cash:
    // The request for a pending sync logs in with the cash account, hence the shared branch.
    case Op::Request:
        config.cashAccount = account;
        config.cashPassword = password;
        break;
    case Op::Transit:
        config.transitAccount = account;
        config.transitPassword = password;
        break;
    }
    return config;
}

// Valid credentials for each operation.
BridgeConfig validConfig(Op op, const QString& url)
{
    // Two sets are needed because the rules differ: a stock password has exactly four letters or
    // digits, a module password at least eight characters. "ab12" would be refused for cash and
    // transit, "motdepasse" with its ten letters for stock.
    return op == Op::Stock ? configFor(op, url, QStringLiteral("nord"), QStringLiteral("ab12"))
                           : configFor(op, url, QStringLiteral("caisse.nord"), QStringLiteral("motdepasse"));
}

// The configuration is taken by value so that the coroutine frame holds its own copy across every
// suspension. The VpsSync is only pointed to and must outlive the task, which it does because
// outcomeOf runs the task to its end before returning.
QCoro::Task<QString> call(VpsSync* sync, Op op, BridgeConfig config)
{
    switch (op) {
    case Op::Stock:
        co_return co_await sync->push(config, sampleSnapshot());
    case Op::Cash:
        co_return co_await sync->pushCash(config, samplePayload());
    case Op::Transit:
        co_return co_await sync->pushTransit(config, samplePayload());
    case Op::Request: {
        // The id becomes decimal text so that all four operations share one result type; with
        // nothing pending the outcome is "0", not an empty text.
        const std::int64_t id = co_await sync->cashSyncRequest(config);
        co_return QString::number(id);
    }
    }
    co_return QString();
}

// The outcome of one call: its text, or the message of its failure.
struct Outcome {
    bool failed = false;
    QString text;
};

// Only BridgeError becomes an Outcome. Another exception type passes through and GoogleTest
// reports it as a test failure, so an unexpected kind of error cannot be mistaken for an expected
// refusal.
Outcome outcomeOf(VpsSync& sync, Op op, const BridgeConfig& config)
{
    try {
        return {false, runTask(call(&sync, op, config))};
    } catch (const BridgeError& failure) {
        return {true, failure.message()};
    }
}

class VpsSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(standin.start());
        // Addresses no test should ever reach: the build's own settings stay out of the tests.
        sync.setDefaultServerUrl(QStringLiteral("https://pont.invalid"));
        sync.setServerIpv4(QStringLiteral("192.0.2.77"));
        for (Op op : {Op::Stock, Op::Cash, Op::Transit})
            standin.setAnswer(pathOf(op), StandinAnswer::json(200, R"({"success":true})"));
        // The sync request reads other fields than the pushes, so it gets its own default answer:
        // nothing pending, which gives id 0 and counts as success.
        standin.setAnswer(pathOf(Op::Request), StandinAnswer::json(200, R"({"pending":false})"));
    }

    // Plain HTTP on the loopback host, which the address rule accepts in place of HTTPS; that is
    // why the fixture can do without certificates.
    QString local() const { return standin.url(); }

    RemoteStandin standin;
    VpsSync sync; // one manager per test
};

TEST(NormalizeUrl, CasesOfTypedAddresses)
{
    const struct {
        const char* typed;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"///", ""},
        {"  https://pont.example.fr/  ", "https://pont.example.fr"},
        {"pont.example.fr", "http://pont.example.fr"},
        {"localhost:8120", "http://localhost:8120"},
        {"https://pont.example.fr.//", "https://pont.example.fr"},
        {"https://pont.example.fr/base///", "https://pont.example.fr/base"},
        {"HTTPS://Pont.Example.FR", "HTTPS://Pont.Example.FR"},
        {"HTTPS://Pont.Example.FR..:8443/base/?q=1#part", "https://pont.example.fr:8443/base/?q=1"},
        {"https://user:pw@pont.example.fr./x", "https://user:pw@pont.example.fr/x"},
        {"://", "http://:"},
        {"https://pont.example.fr...", "https://pont.example.fr"},
        {"http://127.0.0.1.:8120", "http://127.0.0.1:8120"},
        {"https://[::1]:8443/", "https://[::1]:8443"},
        {"https://...", "https://..."},
        {"https://pont example.fr.", "https://pont example.fr."},
    };
    for (const auto& c : cases) {
        // Names the typed address in each failure of this pass, since the expectation sits on one
        // line for the whole table.
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(normalizeUrl(QString::fromUtf8(c.typed)), QString::fromUtf8(c.expected));
    }
}

// A module request whose host is exactly the server's IPv4 address goes to the fallback, losing
// scheme, port and path of the configured one. The comparison covers the whole host: the address
// ending in .240 starts with the one ending in .24 and is still left alone. Transport counts as
// secure for https, and for http only when the host is exactly localhost or the first loopback
// address; a longer name that merely begins with localhost does not qualify.
TEST(RequestAddress, ModuleSubstitutionAndSecureTransport)
{
    const QString ipv4 = QStringLiteral("203.0.113.24");
    const QString fallback = QStringLiteral("https://pont.example.fr");
    const struct {
        const char* configured;
        bool module;
        const char* expected;
        bool secure;
    } cases[] = {
        {"https://203.0.113.24:8443/base/", false, "https://203.0.113.24:8443/base/api", true},
        {"https://203.0.113.24:8443/base/", true, "https://pont.example.fr/api", true},
        {"http://203.0.113.24", false, "http://203.0.113.24/api", false},
        {"203.0.113.24", true, "https://pont.example.fr/api", true},
        {"https://203.0.113.240", true, "https://203.0.113.240/api", true},
        {"pont.example.fr", false, "http://pont.example.fr/api", false},
        {"https://pont.example.fr/v2", true, "https://pont.example.fr/v2/api", true},
        {"http://localhost", true, "http://localhost/api", true},
        {"http://LocalHost:9000", false, "http://localhost:9000/api", true},
        {"http://127.0.0.1:9000", false, "http://127.0.0.1:9000/api", true},
        {"http://127.0.0.2", false, "http://127.0.0.2/api", false},
        {"http://localhost.example.fr", false, "http://localhost.example.fr/api", false},
        {"", false, "/api", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        const QUrl url = requestAddress(QString::fromUtf8(c.configured), QStringLiteral("/api"), c.module, ipv4, fallback);
        EXPECT_EQ(url.toString(), QString::fromUtf8(c.expected));
        // Judged on the final URL, not on the typed one. The bare IPv4 address would become http
        // and be refused, but as a module request it is replaced by the https fallback and passes.
        EXPECT_EQ(isSecureTransport(url), c.secure);
    }
}

// The account is trimmed and lower-cased, must start with an ASCII letter or digit, and may then
// hold dots, dashes and underscores: 40 characters pass, 1 and 41 do not. Passwords are taken as
// typed, so a leading blank or a trailing line break breaks the four-character stock rule. Module
// passwords are limited by length alone: 8 and 200 pass, 7 and 201 are refused.
TEST_F(VpsSyncTest, CredentialRulesAreCheckedBeforeSending)
{
    // Each operation has its own wording and the comparison is exact, so a change to a message in
    // VpsSync has to be repeated here.
    const QString stockAccount = QStringLiteral("Identifiant invalide. Utilisez 2 à 40 lettres ou chiffres.");
    const QString stockPassword = QStringLiteral("Le mot de passe doit contenir exactement 4 lettres ou chiffres.");
    const QString cashAccount = QStringLiteral("Identifiant BRUNAVELT invalide. Utilisez 2 à 40 lettres ou chiffres.");
    const QString cashPassword = QStringLiteral("Le mot de passe BRUNAVELT doit contenir au moins 8 caractères.");
    const QString transitAccount = QStringLiteral("Identifiant QUELMORADE invalide. Utilisez 2 à 40 lettres ou chiffres.");
    const QString transitPassword = QStringLiteral("Le mot de passe QUELMORADE doit contenir au moins 8 caractères.");
    const QString sent; // empty: the request goes out

    const struct {
        Op op;
        QString account;
        QString password;
        QString message;
    } cases[] = {
        {Op::Stock, QStringLiteral("  Magasin.Nord "), QStringLiteral("ab12"), sent},
        {Op::Stock, QStringLiteral("0_a-b.c"), QStringLiteral("AB12"), sent},
        {Op::Stock, QString(40, QLatin1Char('a')), QStringLiteral("ab12"), sent},
        {Op::Stock, QString(41, QLatin1Char('a')), QStringLiteral("ab12"), stockAccount},
        {Op::Stock, QStringLiteral("m"), QStringLiteral("ab12"), stockAccount},
        {Op::Stock, QStringLiteral("-nord"), QStringLiteral("ab12"), stockAccount},
        {Op::Stock, QStringLiteral("_nord"), QStringLiteral("ab12"), stockAccount},
        {Op::Stock, QStringLiteral("nörd"), QStringLiteral("ab12"), stockAccount},
        {Op::Stock, QStringLiteral("ma gasin"), QStringLiteral("ab12"), stockAccount},
        {Op::Stock, QStringLiteral("ab\ncd"), QStringLiteral("ab12"), stockAccount},
        {Op::Stock, QString(), QStringLiteral("ab12"), stockAccount},
        // The account is judged first, even when the password is wrong too.
        {Op::Stock, QStringLiteral("m"), QStringLiteral("x"), stockAccount},
        {Op::Stock, QStringLiteral("nord"), QStringLiteral("ab 1"), stockPassword},
        {Op::Stock, QStringLiteral("nord"), QStringLiteral("ab123"), stockPassword},
        {Op::Stock, QStringLiteral("nord"), QStringLiteral("ab1"), stockPassword},
        {Op::Stock, QStringLiteral("nord"), QStringLiteral("ab12\n"), stockPassword},
        {Op::Stock, QStringLiteral("nord"), QStringLiteral(" ab12"), stockPassword},
        {Op::Stock, QStringLiteral("nord"), QStringLiteral("abé1"), stockPassword},
        {Op::Cash, QStringLiteral("Caisse"), QStringLiteral("12345678"), sent},
        {Op::Cash, QStringLiteral("caisse"), QString(200, QLatin1Char('x')), sent},
        // Counted in UTF-16 code units: four emoji make eight.
        {Op::Cash, QStringLiteral("caisse"), QStringLiteral("😀😀😀😀"), sent},
        {Op::Cash, QStringLiteral("caisse"), QStringLiteral("1234567"), cashPassword},
        {Op::Cash, QStringLiteral("caisse"), QString(201, QLatin1Char('x')), cashPassword},
        {Op::Cash, QStringLiteral("c"), QStringLiteral("12345678"), cashAccount},
        {Op::Transit, QStringLiteral("transit"), QStringLiteral("des espaces"), sent},
        {Op::Transit, QStringLiteral("t"), QStringLiteral("x"), transitAccount},
        {Op::Transit, QStringLiteral("transit"), QStringLiteral("court"), transitPassword},
        // The cash request checks nothing.
        {Op::Request, QStringLiteral("X"), QString(), sent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 / %2").arg(c.account, c.password).toStdString());
        standin.clearRequests();
        const Outcome outcome = outcomeOf(sync, c.op, configFor(c.op, local(), c.account, c.password));
        if (c.message.isEmpty()) {
            EXPECT_FALSE(outcome.failed) << outcome.text.toStdString();
            // Fatal on purpose: the next lines index the first request, which must exist. It ends
            // the whole test, so later rows do not run after such a failure.
            ASSERT_EQ(standin.requests().size(), 1);
            // The account travels in its normalised form: "  Magasin.Nord " arrives as
            // "magasin.nord".
            EXPECT_EQ(standin.requests().at(0).header("X-Account"), c.account.trimmed().toLower().toUtf8());
            // The password keeps its case and is sent as UTF-8. The four emoji count as 8 units
            // for the length rule yet arrive as 16 bytes.
            EXPECT_EQ(standin.requests().at(0).header("X-Account-Password"), c.password.toUtf8());
        } else {
            EXPECT_TRUE(outcome.failed);
            EXPECT_EQ(outcome.text, c.message);
            // A refusal has to come before any traffic, so the rejected credentials do not leave
            // the machine.
            EXPECT_TRUE(standin.requests().isEmpty());
        }
    }
}

// The HTTPS rule applies to the address actually used, after normalising and substitution. A
// module request typed as http to the server's IPv4 address therefore passes, because it ends at
// the loopback default, while the stock push to the same address is refused.
TEST_F(VpsSyncTest, AddressRules)
{
    const QString port = QString::number(standin.port());
    // Module requests aimed at this address go to the default server address instead: the stand-in.
    sync.setServerIpv4(QStringLiteral("127.0.0.2"));
    sync.setDefaultServerUrl(local());

    const QString stockRefused = QStringLiteral("L'adresse du serveur doit utiliser HTTPS.");
    const QString cashRefused = QStringLiteral("BRUNAVELT exige une adresse serveur HTTPS.");
    const QString transitRefused = QStringLiteral("QUELMORADE exige une adresse serveur HTTPS.");

    const struct {
        Op op;
        QString url;
        QString refusal;       // empty: sent
        QByteArray targetPath; // where the stand-in sees it
    } cases[] = {
        {Op::Stock, QStringLiteral("pont.example.fr"), stockRefused, {}},
        {Op::Cash, QStringLiteral("pont.example.fr"), cashRefused, {}},
        {Op::Request, QStringLiteral("pont.example.fr"), cashRefused, {}},
        {Op::Transit, QStringLiteral("http://pont.example.fr"), transitRefused, {}},
        {Op::Stock, QStringLiteral("http://localhost.example.fr"), stockRefused, {}},
        {Op::Stock, QStringLiteral("127.0.0.1:") + port, {}, "/api/v1/bridge/snapshot"},
        {Op::Stock, QStringLiteral(" http://localhost:") + port + QStringLiteral("/ "), {}, "/api/v1/bridge/snapshot"},
        {Op::Cash, QStringLiteral("http://127.0.0.1.:") + port + QStringLiteral("//"), {}, "/api/v1/caisse/bridge/snapshot"},
        {Op::Transit, QStringLiteral("http://127.0.0.1:") + port + QStringLiteral("/base/"), {},
         "/base/api/v1/transit/bridge/snapshot"},
        // The server's own IPv4 address: the stock push goes there and needs HTTPS like any other;
        // the module requests go to the default address, path and port dropped.
        {Op::Stock, QStringLiteral("http://127.0.0.2:") + port, stockRefused, {}},
        {Op::Cash, QStringLiteral("http://127.0.0.2:1/ailleurs"), {}, "/api/v1/caisse/bridge/snapshot"},
        {Op::Transit, QStringLiteral("127.0.0.2"), {}, "/api/v1/transit/bridge/snapshot"},
        {Op::Request, QStringLiteral("http://127.0.0.2:1"), {}, "/api/v1/caisse/bridge/sync-request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        standin.clearRequests();
        // SetUp knows only the standard paths, so the row with a base path needs an answer of its
        // own. For the sync request this body holds no "pending", which reads as id 0 and still
        // counts as success.
        if (!c.targetPath.isEmpty())
            standin.setAnswer(c.targetPath, StandinAnswer::json(200, R"({"success":true})"));
        const Outcome outcome = outcomeOf(sync, c.op, validConfig(c.op, c.url));
        if (c.refusal.isEmpty()) {
            EXPECT_FALSE(outcome.failed) << outcome.text.toStdString();
            ASSERT_EQ(standin.requests().size(), 1);
            // Shows both effects at once: "/base/" is joined without a double slash, and
            // "/ailleurs" is gone after substitution.
            EXPECT_EQ(standin.requests().at(0).path, c.targetPath);
        } else {
            EXPECT_EQ(outcome.text, c.refusal);
            EXPECT_TRUE(standin.requests().isEmpty());
        }
    }
}

TEST_F(VpsSyncTest, StockPushToTheServerIpv4GoesThereOverHttps)
{
    // Nothing listens on 127.0.0.2:1: the failure is the platform's, proving no substitution.
    sync.setServerIpv4(QStringLiteral("127.0.0.2"));
    sync.setDefaultServerUrl(local());
    // Typed as https so that the address rule lets it through and the call gets as far as
    // connecting.
    const Outcome outcome = outcomeOf(sync, Op::Stock, validConfig(Op::Stock, QStringLiteral("https://127.0.0.2:1")));
    EXPECT_TRUE(outcome.failed);
    // The failure must not be the address refusal, or the test would pass without a connection
    // having been tried.
    EXPECT_NE(outcome.text, QStringLiteral("L'adresse du serveur doit utiliser HTTPS."));
    EXPECT_TRUE(standin.requests().isEmpty());
}

// Covers the credentials that no format rule stops. A break sent as it stands would end the
// password header and make "X-Injecte" a header of its own.
TEST_F(VpsSyncTest, LineBreaksNeverReachAHeader)
{
    // Module passwords may hold any character, but a line break would start a header of its own.
    const QString password = QStringLiteral("motdepasse\r\nX-Injecte: 1");
    // Stock is absent because its rule of four letters or digits already refuses a break, as the
    // credential table shows.
    for (Op op : {Op::Cash, Op::Transit, Op::Request}) {
        SCOPED_TRACE(pathOf(op));
        const Outcome outcome = outcomeOf(sync, op, configFor(op, local(), QStringLiteral("compte"), password));
        EXPECT_TRUE(outcome.failed);
        // The failure text can be shown to a user, so it must not repeat the password.
        EXPECT_FALSE(outcome.text.contains(QStringLiteral("motdepasse")));
    }
    // The sync request does not check its account, and trimming removes breaks only at the ends,
    // so the one inside "a\nb" gets as far as the header.
    const Outcome account = outcomeOf(sync, Op::Request, configFor(Op::Request, local(), QStringLiteral("a\nb"), {}));
    EXPECT_TRUE(account.failed);
    // Nothing was cleared in between, so this one check covers all four calls above.
    EXPECT_TRUE(standin.requests().isEmpty());
}

// One configuration holds all three accounts with different values, so a push that took the wrong
// pair would show up in its headers.
TEST_F(VpsSyncTest, RequestsCarryTheirHeadersAndBody)
{
    BridgeConfig config;
    config.vpsUrl = local();
    config.account = QStringLiteral(" Magasin.Nord ");
    config.accountPassword = QStringLiteral("Ab12");
    config.cashAccount = QStringLiteral("CAISSE");
    config.cashPassword = QStringLiteral("mot de passe « sûr »");
    config.transitAccount = QStringLiteral("transit");
    config.transitPassword = QStringLiteral("transit-2026");

    const auto snapshot = sampleSnapshot();
    Json cash = samplePayload();
    // The caller puts the request id into the payload; pushCash is expected to send the payload as
    // given, without adding or removing keys.
    cash["sync_request_id"] = 42;
    const Json transit = Json{{"articles", Json::array()}, {"suppliers", Json::array()}};

    // Each call is finished before the next begins, so the recorded order is fixed. The expected
    // table below relies on it and is matched by index.
    runTask(sync.push(config, snapshot));
    runTask(sync.pushCash(config, cash));
    runTask(sync.pushTransit(config, transit));
    runTask(sync.cashSyncRequest(config));

    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 4);
    const struct {
        QByteArray method;
        QByteArray path;
        QByteArray account;
        QByteArray password;
        QByteArray body;
    } expected[] = {
        {"POST", "/api/v1/bridge/snapshot", "magasin.nord", "Ab12", dumpCompact(snapshot->toJson())},
        {"POST", "/api/v1/caisse/bridge/snapshot", "caisse", config.cashPassword.toUtf8(), dumpCompact(cash)},
        {"POST", "/api/v1/transit/bridge/snapshot", "transit", "transit-2026", dumpCompact(transit)},
        {"GET", "/api/v1/caisse/bridge/sync-request", "caisse", config.cashPassword.toUtf8(), {}},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].path.toStdString());
        const auto& request = requests.at(i);
        EXPECT_EQ(request.method, expected[i].method);
        EXPECT_EQ(request.path, expected[i].path);
        EXPECT_EQ(request.header("X-Account"), expected[i].account);
        EXPECT_EQ(request.header("X-Account-Password"), expected[i].password);
        EXPECT_EQ(request.body, expected[i].body);
        // Only requests with a body announce a type; the GET must come without the header.
        if (expected[i].method == "POST")
            EXPECT_EQ(request.header("Content-Type"), QByteArrayLiteral("application/json"));
        else
            EXPECT_FALSE(request.hasHeader("Content-Type"));
    }
    // The comparison above uses dumpCompact on both sides and could not see a fault in it. This
    // literal checks the bytes themselves, including that compact output puts no blank after the
    // colon.
    EXPECT_TRUE(requests.at(1).body.contains("\"sync_request_id\":42"));
}

// Statuses 200 to 307 in the table count as accepted, those from 400 on as failures. An accepted
// answer gives the counted text only if "success" is the boolean true; the string "true", an
// array, HTML or an empty body give the general sentence. A failure uses "detail" if it is a
// string, otherwise the status number. On character sets: é is the bytes C3 A9 in UTF-8, which
// read as ISO-8859-1 become "Ã©", while a lone E9 is not valid UTF-8, so the detail is lost and
// the status text takes over.
TEST_F(VpsSyncTest, PushAnswersBecomeTextsOrFailures)
{
    const QByteArray json = "application/json";
    const QByteArray html = "text/html";
    const QByteArray none; // no Content-Type header at all
    const struct {
        Op op;
        int status;
        QByteArray contentType;
        QByteArray body;
        bool fails;
        QString text;
    } cases[] = {
        {Op::Stock, 200, json, R"({"success":true,"articles":12,"alertes":0})", false,
         QStringLiteral("Serveur à jour : 12 articles, 0 alertes.")},
        {Op::Cash, 200, json, R"({"success":true,"documents":3,"clients":2,"extra":1})", false,
         QStringLiteral("BRUNAVELT à jour : 3 documents et 2 clients.")},
        {Op::Transit, 201, json, R"({"success":true,"products":7,"suppliers":1})", false,
         QStringLiteral("QUELMORADE à jour : 7 articles et 1 fournisseurs.")},
        {Op::Stock, 200, json, R"({"success":false,"articles":12})", false, QStringLiteral("Le serveur a accepté la lecture Sage.")},
        {Op::Stock, 200, json, R"({"success":"true"})", false, QStringLiteral("Le serveur a accepté la lecture Sage.")},
        {Op::Cash, 200, html, "<html><body>OK</body></html>", false, QStringLiteral("Le serveur a accepté la lecture BRUNAVELT.")},
        {Op::Transit, 204, none, "", false, QStringLiteral("Le serveur a accepté la lecture QUELMORADE.")},
        {Op::Transit, 200, json, R"([true])", false, QStringLiteral("Le serveur a accepté la lecture QUELMORADE.")},
        // A redirect is not followed: the account headers go to the configured server only.
        {Op::Stock, 307, json, "{}", false, QStringLiteral("Le serveur a accepté la lecture Sage.")},
        {Op::Stock, 500, json, R"({"detail":"Base du serveur indisponible"})", true, QStringLiteral("Base du serveur indisponible")},
        {Op::Cash, 401, json, R"({"detail":"Mot de passe refusé"})", true, QStringLiteral("Mot de passe refusé")},
        {Op::Stock, 422, json, R"({"detail":[{"loc":"body"}]})", true, QStringLiteral("Le serveur a répondu 422.")},
        {Op::Transit, 403, json, R"({"error":"interdit"})", true, QStringLiteral("Le serveur a répondu 403.")},
        {Op::Stock, 502, html, "<html><body><h1>502 Bad Gateway</h1></body></html>", true,
         QStringLiteral("Le serveur a répondu 502.")},
        // Character sets: JSON without charset is UTF-8, no content type is ISO-8859-1, bytes that
        // do not decode leave no value.
        {Op::Stock, 400, json, "{\"detail\":\"Compte d\xc3\xa9sactiv\xc3\xa9\"}", true, QStringLiteral("Compte désactivé")},
        {Op::Stock, 400, "application/json; charset=\"ISO-8859-1\"", "{\"detail\":\"Compte d\xe9sactiv\xe9\"}", true,
         QStringLiteral("Compte désactivé")},
        {Op::Stock, 400, none, "{\"detail\":\"Compte d\xc3\xa9sactiv\xc3\xa9\"}", true, QStringLiteral("Compte dÃ©sactivÃ©")},
        {Op::Stock, 400, "application/json; charset=utf-8", "{\"detail\":\"Compte d\xe9sactiv\xe9\"}", true,
         QStringLiteral("Le serveur a répondu 400.")},
        {Op::Stock, 400, "application/json; charset=us-ascii", "{\"detail\":\"d\xc3\xa9\"}", true,
         QStringLiteral("Le serveur a répondu 400.")},
    };
    for (const auto& c : cases) {
        // Latin-1 maps every byte to one character, so even the bodies that are deliberately not
        // valid UTF-8 can be named in a trace.
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(c.status).arg(QString::fromLatin1(c.body)).toStdString());
        standin.clearRequests();
        StandinAnswer answer;
        answer.status = c.status;
        // An empty type means the header is left out altogether, which is a different case from
        // sending it empty: the fallback character set depends on its absence.
        if (!c.contentType.isEmpty())
            answer.headers.append({"Content-Type", c.contentType});
        if (c.status == 307)
            answer.headers.append({"Location", local().toUtf8() + "/ailleurs"});
        answer.body = c.body;
        standin.setAnswer(pathOf(c.op), answer);

        const Outcome outcome = outcomeOf(sync, c.op, validConfig(c.op, local()));
        EXPECT_EQ(outcome.failed, c.fails);
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(standin.requests().size(), 1);
    }
}

// An id is returned only if "pending" is the boolean true. Fractions are cut towards zero, 12.7 to
// 12 and -2.5 to -2, and a missing or null id gives 0. A string or a number beyond 64-bit signed
// range is unreadable: 18446744073709551615 is 2^64-1, above the limit of 2^63-1. Unlike the
// pushes, an error status passes on a numeric "detail" as text, so 42 becomes "42", and an answer
// that is not an object is unreadable whatever its status.
TEST_F(VpsSyncTest, CashRequestAnswers)
{
    // A marker for rows whose message comes from the JSON parser and is not fixed here; it is not
    // itself an expected text.
    const QString anyFailure = QStringLiteral("*");
    const struct {
        int status;
        QByteArray body;
        // The type held decides the check: a number is the id to be returned, a text the message
        // of the failure to be thrown.
        std::variant<std::int64_t, QString> outcome;
    } cases[] = {
        {200, R"({"pending":true,"request_id":12})", std::int64_t(12)},
        {200, R"({"pending":true,"request_id":12.7})", std::int64_t(12)},
        {200, R"({"pending":true,"request_id":-2.5})", std::int64_t(-2)},
        {200, R"({"pending":true})", std::int64_t(0)},
        {200, R"({"pending":true,"request_id":null})", std::int64_t(0)},
        {200, R"({"pending":false,"request_id":9})", std::int64_t(0)},
        {200, R"({"pending":"true","request_id":9})", std::int64_t(0)},
        {200, R"({})", std::int64_t(0)},
        {200, R"({"pending":true,"request_id":"12"})", QStringLiteral("Demande BRUNAVELT illisible.")},
        {200, R"({"pending":true,"request_id":1e300})", QStringLiteral("Demande BRUNAVELT illisible.")},
        {200, R"({"pending":true,"request_id":18446744073709551615})", QStringLiteral("Demande BRUNAVELT illisible.")},
        {200, R"([{"pending":true}])", QStringLiteral("Demande BRUNAVELT illisible.")},
        {200, R"("en attente")", QStringLiteral("Demande BRUNAVELT illisible.")},
        {403, R"({"detail":"Compte BRUNAVELT inconnu"})", QStringLiteral("Compte BRUNAVELT inconnu")},
        {500, R"({"detail":42})", QStringLiteral("42")},
        {500, R"({"detail":null})", QStringLiteral("Demande BRUNAVELT refusée.")},
        {404, R"({})", QStringLiteral("Demande BRUNAVELT refusée.")},
        {502, R"([])", QStringLiteral("Demande BRUNAVELT illisible.")},
        // Here a body that is not JSON is itself the failure.
        {200, "pas du JSON", anyFailure},
        {502, "<html>Bad Gateway</html>", anyFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        standin.setAnswer(pathOf(Op::Request), StandinAnswer::json(c.status, c.body));
        const BridgeConfig config = validConfig(Op::Request, local());
        if (std::holds_alternative<std::int64_t>(c.outcome)) {
            // Called directly and not through outcomeOf, so the number itself is compared before
            // any conversion to text.
            EXPECT_EQ(runTask(sync.cashSyncRequest(config)), std::get<std::int64_t>(c.outcome));
            continue;
        }
        const QString expected = std::get<QString>(c.outcome);
        try {
            runTask(sync.cashSyncRequest(config));
            // Reached only if nothing was thrown. It records a failure without throwing, so the
            // handler below does not take it for the expected error.
            ADD_FAILURE() << "no failure";
        } catch (const BridgeError& failure) {
            if (expected == anyFailure) {
                EXPECT_FALSE(failure.message().isEmpty());
                // The module's own sentences all start this way; the message for a body that is
                // not JSON has to be another one.
                EXPECT_FALSE(failure.message().startsWith(QStringLiteral("Demande BRUNAVELT")));
            } else {
                EXPECT_EQ(failure.message(), expected);
            }
        }
    }
}

// The limit must bound the whole exchange. One that started again with each byte received would
// stop the slow answer but let the trickling one run to its end.
TEST_F(VpsSyncTest, TimeLimitsEndSlowAndTricklingAnswers)
{
    const auto shortLimit = std::chrono::milliseconds(400);
    // All three limits are shortened together, so whichever one an operation uses, it ends after
    // about 0.4 seconds.
    sync.setLimits({shortLimit, shortLimit, shortLimit});

    StandinAnswer slow = StandinAnswer::json(200, R"({"success":true})");
    slow.delay = std::chrono::seconds(5);
    // Each byte arrives well within the limit, the whole answer far past it.
    StandinAnswer trickling = StandinAnswer::json(200, QByteArray(R"({"success":true,"padding":")") + QByteArray(60, 'x') + "\"}");
    // The body is 89 bytes long, so at one byte every 100 ms it needs about 8.9 seconds against a
    // limit of 0.4.
    trickling.trickle = std::chrono::milliseconds(100);

    for (Op op : {Op::Stock, Op::Cash, Op::Transit, Op::Request}) {
        for (const StandinAnswer& answer : {slow, trickling}) {
            // Only the trickling answer has a non-zero interval, which is enough to tell the two
            // apart in the trace.
            SCOPED_TRACE(std::string(pathOf(op)) + (answer.trickle.count() ? " trickling" : " slow"));
            standin.setAnswer(pathOf(op), answer);
            const Outcome outcome = outcomeOf(sync, op, validConfig(op, local()));
            EXPECT_TRUE(outcome.failed) << outcome.text.toStdString();
        }
    }
}

TEST_F(VpsSyncTest, ConnectionFailureGivesThePlatformText)
{
    // A port that was free a moment ago: nothing listens there any more.
    QTcpServer probe;
    // Port 0 lets the system pick a free port, so the test does not depend on a fixed number being
    // unused.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    // Read while the probe still listens, because a closed QTcpServer reports port 0.
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
    probe.close();

    const Outcome outcome = outcomeOf(sync, Op::Cash, validConfig(Op::Cash, url));
    EXPECT_TRUE(outcome.failed);
    // The loopback address passes the HTTPS rule, so the text comes from the failed connection and
    // is passed on without a prefix or translation.
    EXPECT_EQ(outcome.text, QStringLiteral("Connection refused"));
}

// Restores the process-wide TLS configuration a test changed.
class DefaultTlsConfiguration {
public:
    // Has to be constructed before the test changes the default, since it saves whatever is in
    // force at that moment.
    DefaultTlsConfiguration() : m_saved(QSslConfiguration::defaultConfiguration()) {}
    // Runs on every way out of the test, including the early return of a failed ASSERT, so later
    // tests do not inherit the added certificate.
    ~DefaultTlsConfiguration() { QSslConfiguration::setDefaultConfiguration(m_saved); }

private:
    QSslConfiguration m_saved;
};

TEST(VpsSyncTls, SelfSignedServerIsRefusedUnlessTrusted)
{
    RemoteStandin standin(RemoteStandin::Transport::Https);
    ASSERT_TRUE(standin.start());
    standin.setAnswer("/api/v1/bridge/snapshot", StandinAnswer::json(200, R"({"success":true,"articles":1,"alertes":0})"));
    VpsSync sync;
    const Outcome outcome = outcomeOf(sync, Op::Stock, validConfig(Op::Stock, standin.url()));
    EXPECT_TRUE(outcome.failed);
    EXPECT_FALSE(outcome.text.isEmpty());
    // The handshake fails before any HTTP is sent, so the account headers do not reach a server
    // whose identity was not confirmed.
    EXPECT_TRUE(standin.requests().isEmpty());
}

TEST(VpsSyncTls, TrustedSelfSignedServerOverHttps)
{
#ifdef Q_OS_WIN
    if (testsupport::underWine())
        GTEST_SKIP() << "Wine's Schannel neither serves TLS nor honours a trust anchor given to Qt";
#endif
    DefaultTlsConfiguration restore;
    // Trust is decided before the manager's first request: a manager that failed a handshake
    // with a host keeps failing it.
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    // A self-signed certificate is its own issuer, so adding it as an authority is what lets its
    // chain verify.
    trusting.addCaCertificate(RemoteStandin::certificate());
    QSslConfiguration::setDefaultConfiguration(trusting);

    RemoteStandin standin(RemoteStandin::Transport::Https);
    ASSERT_TRUE(standin.start());
    standin.setAnswer("/api/v1/bridge/snapshot", StandinAnswer::json(200, R"({"success":true,"articles":1,"alertes":0})"));
    // Created after the trusting default is in place. It stays owned by this function and is
    // declared before the sync, so it outlives the object that uses it.
    QNetworkAccessManager manager;
    VpsSync sync(&manager);
    EXPECT_EQ(runTask(sync.push(validConfig(Op::Stock, standin.url()), sampleSnapshot())),
              QStringLiteral("Serveur à jour : 1 articles, 0 alertes."));
    ASSERT_EQ(standin.requests().size(), 1);
    // The stock password arrives unchanged over TLS, which also shows that the successful answer
    // came from this server and this call.
    EXPECT_EQ(standin.requests().at(0).header("X-Account-Password"), QByteArrayLiteral("ab12"));
}

// Schannel against HTTPS servers of the Linux side, whose addresses the Wine test driver gives
// (tests/windows/wine_tests.py, in a mount namespace where the system's bundle, the root store of
// Wine, holds its test CA): a certificate of that CA, one of a CA nobody trusts, and the trusted
// certificate reached under a name it does not carry. Without the driver there is nothing to reach.
TEST(VpsSyncTls, SchannelTrustsTheSystemStoreAndChecksTheName)
{
    if (qEnvironmentVariableIsEmpty("MERVANTOLE_TLS_TRUSTED_URL"))
        GTEST_SKIP() << "needs the HTTPS stand-ins of the Wine test driver";
    const struct {
        // The name of an environment variable and not a URL; it is also printed, so the output
        // shows which server a line belongs to.
        const char* variable;
        bool accepted;
    } cases[] = {{"MERVANTOLE_TLS_TRUSTED_URL", true}, {"MERVANTOLE_TLS_UNTRUSTED_URL", false},
                 {"MERVANTOLE_TLS_WRONG_HOST_URL", false}};
    for (const auto& c : cases) {
        const QString url = qEnvironmentVariable(c.variable);
        // All four operations are tried against each server, so that none of them can skip the
        // certificate check on a path of its own.
        for (Op op : {Op::Stock, Op::Cash, Op::Transit, Op::Request}) {
            SCOPED_TRACE(std::string(c.variable) + " " + pathOf(op));
            // A manager per call: one that failed a handshake with a host keeps failing it.
            QNetworkAccessManager manager;
            VpsSync sync(&manager);
            const Outcome outcome = outcomeOf(sync, op, validConfig(op, url));
            // Trusted means every operation succeeds; an unknown issuer or a wrong name means
            // every one fails. The text is added because an unexpected failure is hard to place
            // without the platform's reason.
            EXPECT_EQ(outcome.failed, !c.accepted) << outcome.text.toStdString();
            if (!c.accepted) {
                // The platform's own words, which the journal shows.
                EXPECT_FALSE(outcome.text.trimmed().isEmpty());
                // The temporary byte array lives until the end of the full expression, so the
                // pointer stays valid while printf reads it.
                std::printf("%s %s: %s\n", c.variable, pathOf(op), outcome.text.toUtf8().constData());
            }
        }
    }
}

} // namespace
