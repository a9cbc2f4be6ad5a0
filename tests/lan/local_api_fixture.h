/*
 * Builds a small in-memory company and drives a LocalApi with it in two ways: by handing requests
 * straight to `_handle`, or by writing HTTP bytes to a started server over loopback. LocalApiTest
 * sets the account and a controllable clock; the fixtures derived from it add a snapshot, a
 * signed-in phone or a listening server. The token obtained at login is kept in `bearer`, which
 * later calls send unless told otherwise. Each derived SetUp runs the base one first, since
 * logging in needs the account configured there.
 */
#pragma once

// What the tests of the phone API share: a small company, requests, fixtures with a signed-in
// phone, a raw client for the real socket.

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
#include "http_request.h"
#include "snapshot_builders.h"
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

namespace localapitest {

using namespace mervantole;
using testsupport::runTask;
using testsupport::waitUntil;

inline const QDateTime kNow(QDate(2024, 3, 10), QTime(12, 0, 0));
// The clock hook reads this variable at every call, so a test moves time forward by assigning it;
// LocalApiTest::SetUp puts it back to kNow.
inline QDateTime g_now = kNow;

using testsupport::article;

// The stock of an article in one of the fixture's depots.
inline StockRaw stock(const QString& ref, std::int64_t depotNo, const QString& depot, double qte, double mini = 0,
                      double montant = 0)
{
    return testsupport::stock(ref, depotNo, depot, {.qteStock = qte, .qteMini = mini, .montantStock = montant});
}

// A movement in one of the fixture's two depots, designated by its reference.
inline Movement movement(const QString& date, std::int64_t typeDoc, const QString& ref, double qte, std::int64_t depotNo,
                         const QString& piece)
{
    // Any depot number other than 1 gets the label of the second depot, so only 1 and 2 agree with
    // the depots of fixture().
    Movement m = testsupport::movement(date, typeDoc, ref, qte, depotNo,
                                       depotNo == 1 ? QStringLiteral("Magasin") : QStringLiteral("Réserve"), piece);
    m.designation = ref;
    return m;
}

// Four stock-tracked articles, one pack, two depots, two movements of A1.
inline std::shared_ptr<Snapshot> fixture()
{
    // A new snapshot is built at each call, so a test may change its own without touching
    // another's; largerFixture relies on this.
    auto s = std::make_shared<Snapshot>();
    s->server = QStringLiteral("SRV\\SAGE100C");
    s->company = QStringLiteral("DEMO");
    // One minute before kNow, so the reading is 60 seconds old when a test starts.
    s->syncedAt = QStringLiteral("2024-03-10T11:59:00.000");
    s->societe.raison = QStringLiteral("Mervantole SARL");
    s->depots = {DepotInfo{1, QStringLiteral("Magasin"), true}, DepotInfo{2, QStringLiteral("Réserve"), false}};

    ArticleRaw a1 = article(QStringLiteral("A1"), QStringLiteral("Ciment gris"));
    a1.famille = QStringLiteral("MAT");
    a1.familleNom = QStringLiteral("Matériaux");
    a1.codeBarre = QStringLiteral("111");
    a1.prixAchat = 4.5;
    a1.prixVente = 9;
    // The lower-case reference, accents, ligature and euro sign exercise case handling and UTF-8
    // on the way through the API.
    ArticleRaw b2 = article(QStringLiteral("b2"), QStringLiteral("Crème brûlée œuf €"));
    b2.prixAchat = 2;
    b2.prixVente = 3;
    ArticleRaw cle = article(QStringLiteral("CLÉ 3"), QStringLiteral("Clé plate"));
    cle.codeBarre = QStringLiteral("333");
    ArticleRaw z9 = article(QStringLiteral("Z9"), QStringLiteral("Sans stock"));
    z9.codeBarre = QStringLiteral("999");
    ArticleRaw kit = article(QStringLiteral("KIT1"), QStringLiteral("Kit ciment"), false);
    kit.nomenclatureType = 2;
    s->articles = {a1, b2, cle, z9, kit};

    // The rows cover distinct cases: A1 is above its minimum (10 against 5) and worth 10 × 4.5 =
    // 45, with an explicit zero in the second depot; b2 is below its minimum (2 against 5) and
    // worth 2 × 2 = 4; Z9 has no row at all, which is not the same as a row of zero.
    s->stocks = {stock(QStringLiteral("A1"), 1, QStringLiteral("Magasin"), 10, 5, 45),
                 stock(QStringLiteral("A1"), 2, QStringLiteral("Réserve"), 0),
                 stock(QStringLiteral("b2"), 1, QStringLiteral("Magasin"), 2, 5, 4),
                 stock(QStringLiteral("CLÉ 3"), 2, QStringLiteral("Réserve"), 7)};
    s->nomenclature = {NomenclatureLine{QStringLiteral("KIT1"), QStringLiteral("A1"), 2, false}};
    // The second movement writes the reference as "a1" while the article is "A1", so finding both
    // movements requires a match that ignores case.
    s->mouvements = {movement(QStringLiteral("2024-03-01T00:00:00"), 16, QStringLiteral("A1"), 5, 1, QStringLiteral("FA100")),
                     movement(QStringLiteral("2024-03-02T00:00:00"), 3, QStringLiteral("a1"), 2, 1, QStringLiteral("BL001"))};
    s->infoLibreLabels = {QStringLiteral("Couleur"), QStringLiteral("Poids")};
    return s;
}

inline HttpRequest request(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                           const QByteArray& authorization = {})
{
    return testsupport::httpRequest(method, target, body, authorization);
}

inline Json parsed(const HttpReply& reply)
{
    // Reads wholeBody() and not body, because a reply may carry the rest of its bytes in moreBody.
    const QByteArray body = reply.wholeBody();
    return Json::parse(body.constData(), body.constData() + body.size());
}

inline std::vector<std::string> keysOf(const Json& object)
{
    // Keeps the order in which the object yields its keys, so a comparison with withMeta() checks
    // the order of the fields as well as their presence.
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

inline const std::vector<std::string> kMetaKeys = {"company", "societe", "server", "synced_at", "age_seconds", "stale"};

inline std::vector<std::string> withMeta(std::vector<std::string> keys)
{
    // The metadata keys go in front: {"items"} becomes the six of kMetaKeys followed by "items".
    keys.insert(keys.begin(), kMetaKeys.begin(), kMetaKeys.end());
    return keys;
}

inline std::string detailOf(const HttpReply& reply)
{
    return parsed(reply).value("detail", std::string());
}

class LocalApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The time is reset before the hook is installed, so a test that moved g_now does not
        // shift the next one.
        g_now = kNow;
        clock::setNowForTests([] { return g_now; });
        // The outer spaces and capitals are deliberate: login() sends "magasin.nord" and expects
        // 200, so the comparison has to disregard both.
        config.account = QStringLiteral(" Magasin.Nord ");
        config.accountPassword = QStringLiteral("AB12");
        api.setConfig(&config);
    }
    // The hook is shared by the whole process; an empty function removes this fixture's clock
    // before another test runs.
    void TearDown() override { clock::setNowForTests({}); }

    HttpReply call(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                   std::optional<QByteArray> auth = std::nullopt)
    {
        // Without `auth` the stored bearer is sent; an empty QByteArray is a value too, so passing
        // one makes the request anonymous. login() does so to keep an earlier token out of the
        // request.
        HttpReply reply = api._handle(request(method, target, body, auth.value_or(bearer)));
        // Every answer, whatever its outcome, carries the three access-control headers.
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << target.constData();
        EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
        EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
        return reply;
    }

    QString login(const QByteArray& body = R"({"username":"magasin.nord","password":"AB12"})")
    {
        const HttpReply reply = call("POST", "/api/v1/auth/login", body, QByteArray());
        EXPECT_EQ(reply.status, 200);
        return toQt(parsed(reply)["token"].get<std::string>());
    }

    void signIn() { bearer = "Bearer " + login().toUtf8(); }

    // LocalApi receives a pointer to this object, so it is declared before `api` and therefore
    // destroyed after it.
    BridgeConfig config;
    LocalApi api;
    QByteArray bearer;
};

// ---- Routes on the fixture

class RoutesTest : public LocalApiTest {
protected:
    void SetUp() override
    {
        LocalApiTest::SetUp();
        api.setSnapshot(fixture());
        signIn();
    }

    Json get(const QByteArray& target, int status = 200)
    {
        // Goes through call(), so the access-control headers are checked too; the status to expect
        // is a parameter so that refusals can be read as JSON in the same way.
        const HttpReply reply = call("GET", target);
        EXPECT_EQ(reply.status, status) << target.constData() << " " << reply.body.constData();
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
        return parsed(reply);
    }

    static std::vector<std::string> refs(const Json& items)
    {
        // The order of the answer is kept, which lets tests check sorting and paging with a plain
        // vector comparison.
        std::vector<std::string> out;
        for (const Json& item : items)
            out.push_back(item["ref"].get<std::string>());
        return out;
    }
};

// ---- Deliveries

class DeliveriesTest : public RoutesTest {
protected:
    HttpReply deliver(const QByteArray& body, const QByteArray& query = {})
    {
        // `query` is appended as it stands, so it has to bring its own "?".
        return call("POST", "/api/v1/livraisons" + query, body);
    }
    static std::vector<std::int64_t> ids(const Json& list)
    {
        std::vector<std::int64_t> out;
        for (const Json& item : list)
            out.push_back(item["id"].get<std::int64_t>());
        return out;
    }
};

// ---- Over a real socket

struct RawReply {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const
    {
        // The first match wins and an absent header gives an empty value; hasHeader() tells an
        // absent header from one sent empty.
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
        // The source address has to be bound before connecting; afterwards the system would
        // already have chosen one.
        if (!from.isNull())
            m_socket.bind(from);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_buffer += m_socket.readAll(); });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] { m_closed = true; });
        // Bytes that arrived before the error are moved to the buffer first, so a complete answer
        // followed by a reset can still be taken.
        QObject::connect(&m_socket, &QTcpSocket::errorOccurred, [this](QAbstractSocket::SocketError) {
            m_buffer += m_socket.readAll();
            m_closed = true;
        });
        // A refused connection also ends the wait, through m_closed, so success here does not
        // prove that the client is connected.
        EXPECT_TRUE(waitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState || m_closed; }));
    }

    void send(const QByteArray& bytes) { m_socket.write(bytes); }

    std::optional<RawReply> next(bool head = false)
    {
        // Closing ends the wait as well, after which take() returns the answer if it is whole and
        // nullopt if it was cut short or never came.
        waitUntil([&] { return complete(head) || m_closed; });
        return take(head);
    }

    RawReply request(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                     const QByteArray& extra = {})
    {
        // `extra` goes in verbatim among the headers, so each line in it must end with CRLF, as
        // the one from loginOver() does.
        QByteArray bytes = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
        // A POST without a body still announces "Content-Length: 0", so its length is explicit.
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
    bool complete(bool head) const
    {
        // An answer is whole once its head, the 4 bytes of the blank line and Content-Length bytes
        // are there: with the head ending at 80 and a length of 20, that is 104 bytes. Without the
        // header the length counts as 0, so a body delimited by chunks or by closing is not
        // recognised.
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        qsizetype length = 0;
        for (const QByteArray& line : m_buffer.left(end).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        // The answer to a HEAD announces the length of a body that is not sent; counting it would
        // make next() wait for bytes that never come.
        return m_buffer.size() >= end + 4 + (head ? 0 : length);
    }

    std::optional<RawReply> take(bool head)
    {
        if (!complete(head))
            return std::nullopt;
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return std::nullopt;
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        RawReply reply;
        // "HTTP/1.1 200 OK" splits into three words and the second is the status; a line of a
        // single word leaves it at 0.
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
        // Removes exactly one answer, so the bytes of a following pipelined answer stay in the
        // buffer for the next call and show in pending().
        m_buffer.remove(0, end + 4 + length);
        return reply;
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    bool m_closed = false;
};

class ServerTest : public LocalApiTest {
protected:
    void SetUp() override
    {
        LocalApiTest::SetUp();
        api.setSnapshot(fixture());
        // The limits are set before start(), so they are in place for the first connection.
        HttpServer::Limits limits;
        limits.idleTimeout = std::chrono::seconds(30);
        api.setLimits(limits);
        // Port 0 lets the system pick a free port, so parallel runs do not collide; the real
        // number can only be read once the server is listening.
        runTask(api.start(0));
        ASSERT_TRUE(api.isListening());
        port = api.serverPort();
    }
    void TearDown() override
    {
        // The server is stopped while the test clock is still installed, then the base class
        // removes the clock.
        runTask(api.stop());
        LocalApiTest::TearDown();
    }

    QByteArray loginOver(RawClient& client)
    {
        const RawReply reply =
            client.request("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":"AB12"})");
        EXPECT_EQ(reply.status, 200);
        // Returns a whole header line with its CRLF, ready to be passed as `extra` to
        // RawClient::request().
        return "Authorization: Bearer " + QByteArray::fromStdString(reply.json()["token"].get<std::string>()) + "\r\n";
    }

    quint16 port = 0;
};

// "{"a":[[[...]]]}" nested depth levels in all.
inline QByteArray nested(const QByteArray& key, int depth)
{
    // The object itself is the first level, hence depth - 1 brackets: key "a" and depth 3 give
    // {"a":[[]],"password":"x"}. Depth must be at least 2, since 1 leaves the key without a value.
    return "{\"" + key + "\":" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + ",\"password\":\"x\"}";
}

class ThrottleTest : public LocalApiTest {
protected:
    HttpReply attempt(const QString& from, const char* password)
    {
        // The password is spliced into the JSON unescaped, so it must not contain quotes or
        // backslashes. The request goes directly to `_handle` because call() offers no way to set
        // the peer address, which is what distinguishes one device from another here.
        HttpRequest r = request("POST", "/api/v1/auth/login",
                                QByteArray(R"({"username":"magasin.nord","password":")") + password + "\"}");
        r.peer = from;
        HttpReply reply = api._handle(r);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        return reply;
    }
    void SetUp() override
    {
        LocalApiTest::SetUp();
        // Installed after the base SetUp and before any attempt, so that the journal holds the
        // lines of the test's own attempts.
        api.setJournal([this](const QString& line) { journal << line; });
    }
    QStringList journal;
};


// The Authorization value of a fresh login of the stock account on `api`.
inline QByteArray bearerFrom(LocalApi& api)
{
    // Takes the API as a parameter so that it also serves an instance a test builds itself,
    // provided that one has the same account configured.
    const Json answer = parsed(api._handle(request("POST", "/api/v1/auth/login",
                                                   R"({"username":"magasin.nord","password":"AB12"})")));
    return "Bearer " + QByteArray::fromStdString(answer["token"].get<std::string>());
}

// The fixture with enough articles that the stored answers are compressed.
inline std::shared_ptr<Snapshot> largerFixture(const QString& syncedAt = QStringLiteral("2024-03-10T11:59:00.000"))
{
    auto s = fixture();
    s->syncedAt = syncedAt;
    for (int i = 0; i < 300; ++i) {
        // The number is padded to four digits, so text order equals numeric order. For i = 9 this
        // gives R0009, "Vis à bois 9 mm", depot 2, a stock of 2 and a minimum of 3. With the five
        // base articles there are 305.
        const QString ref = QStringLiteral("R%1").arg(i, 4, 10, QLatin1Char('0'));
        s->articles.push_back(article(ref, QStringLiteral("Vis à bois %1 mm").arg(i % 40)));
        s->stocks.push_back(stock(ref, 1 + i % 2, i % 2 ? QStringLiteral("Réserve") : QStringLiteral("Magasin"), i % 7, 3));
    }
    return s;
}

class CodingTest : public RoutesTest {
protected:
    HttpReply send(const QByteArray& method, const QByteArray& target, const HttpHeaders& more = {},
                   const QByteArray& body = {})
    {
        // Extra headers such as Accept-Encoding or If-None-Match are added after the bearer;
        // unlike call(), this does not check the access-control headers.
        HttpRequest r = request(method, target, body, bearer);
        r.headers.insert(r.headers.end(), more.begin(), more.end());
        return api._handle(r);
    }
    QByteArray tagOf(const QByteArray& target, const HttpHeaders& more = {})
    {
        // Pass the same headers here as in the conditional request that follows, since the tag can
        // depend on the coding chosen.
        const HttpReply reply = send("GET", target, more);
        EXPECT_EQ(reply.status, 200) << target.constData();
        return reply.header("ETag");
    }
};

} // namespace localapitest
