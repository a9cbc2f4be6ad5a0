// The phone API over a real socket on 127.0.0.1: every route once, the connection layer's rules,
// and hostile clients (deep bodies, guessing, slow connections).

#include "local_api_fixture.h"

using namespace mervantole;
using namespace localapitest;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// Sends the whole table through one socket, so a reply with a wrong length or stray bytes would
// upset the requests after it.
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
    // The order matters: the DELETE of livraisons/1 needs a delivery with that number, which the
    // POST two cases earlier supplies.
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
        // Checked before the split by status, so the header is required on errors and on the
        // bodiless 204 too.
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        // HTTP allows neither a body nor a Content-Length with 204, so the JSON checks below do
        // not apply.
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
    // The same connection without its token gets 401: the sign-in belongs to the request, not to
    // the socket. The refusal also leaves the connection open.
    const RawReply noToken = client.request("GET", "/api/v1/depots");
    EXPECT_EQ(noToken.status, 401);
    EXPECT_FALSE(client.closed());
}

// Feeds each sample file to the login route and to the signed-in count route, on one connection
// that must survive them all.
TEST_F(ServerTest, JsonTestSuiteBodiesAreAnsweredAndTheServerGoesOn)
{
    const QDir dir(testsupport::testdataDir() + QStringLiteral("/json-parsing"));
    const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    // A missing or empty folder would otherwise let the loop pass without sending anything.
    ASSERT_FALSE(files.isEmpty());
    // Hundreds of wrong logins in a row: the slowdown (tested on its own) is kept out of the way.
    LoginThrottle::Limits generous;
    generous.freeFailures = 100000;
    generous.bucketSize = 100000;
    api.setLoginLimits(generous);
    RawClient client(port);
    const QByteArray auth = loginOver(client);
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
            EXPECT_EQ(login.status, 401) << name.toStdString();
            EXPECT_EQ(count.status, 400) << name.toStdString();
        } else {
            EXPECT_TRUE(login.status == 401 || login.status == 400) << name.toStdString();
            EXPECT_EQ(count.status, 400) << name.toStdString();
        }
        // A body refused for its JSON is still complete HTTP, so the connection must stay usable
        // for the next file.
        ASSERT_FALSE(client.closed()) << name.toStdString();
    }
    EXPECT_EQ(client.request("GET", "/health").status, 200);
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsInOrder)
{
    RawClient client(port);
    EXPECT_EQ(client.request("GET", "/health").status, 200);
    EXPECT_EQ(client.request("GET", "/health").status, 200);

    // Five requests leave in one write, so the server has to find where each ends. The login's
    // Content-Length of 2 covers just "{}", and the OPTIONS line starts right after it.
    client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                "GET /api/v1/depots HTTP/1.1\r\nHost: x\r\n\r\n"
                "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
                "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
                "OPTIONS /health HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto first = client.next();
    const auto second = client.next();
    // The flag tells the client that this answer belongs to a HEAD request: its Content-Length
    // announces bytes that do not follow, and waiting for them would swallow the next reply.
    const auto head = client.next(true);
    const auto fourth = client.next();
    const auto fifth = client.next();
    ASSERT_TRUE(first && second && head && fourth && fifth);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 401);
    EXPECT_EQ(head->status, 200);
    // HEAD must announce the length the same GET would send, taken here from the first reply.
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
    // Builds a little over 6 MiB of numbered lines, so a block sent twice, skipped or out of place
    // changes the comparison. Each call gives the same text at a new address, which keeps the
    // expected body valid when the text is rebuilt.
    const auto makeStored = [] {
        auto text = std::make_shared<std::string>();
        for (int i = 0; text->size() < 6 * 1024 * 1024; ++i)
            *text += "{\"ligne\":" + std::to_string(i) + ",\"texte\":\"Clé à molette ajustable\"},";
        return text;
    };
    std::shared_ptr<std::string> stored = makeStored(); // the test's own handle, dropped per case
    const QByteArray shared(3 * 1024 * 1024 + 17, 'x');
    // Builds the answer from the current stored text, captured by reference, so stored must not be
    // null when a request for /big comes in. The raw views do not own their bytes; keepAlive holds
    // the text for them after the test drops its own handle. The parts include an empty one and a
    // second view into the same text, starting at byte 5.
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
    // The 1 is the opening "[", the 1000 the short second view, and the 6 the closing part: five
    // characters for "fin" with its quotes, one for the bracket. The empty part adds nothing.
    ASSERT_EQ(expected.size(), 1 + shared.size() + static_cast<qsizetype>(stored->size()) + 1000 + 6);
    // The first function answers requests; the second builds the answer when the server has only a
    // status to give. Paths other than /big are echoed as the body, so a small answer can be told
    // from a big one.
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
    // Port 0 lets the system pick a free port, which serverPort() then reports.
    server.listen(0);

    struct Case {
        const char* name;
        QByteArray requests;
        std::vector<std::pair<QByteArray, bool>> answers; // body, HEAD
        bool closes;
    };
    // The pipelined case puts a HEAD and a tiny answer between two big ones, so neither may
    // overtake the bytes still waiting. In the closing case the second request is sent but has no
    // entry among the answers. HTTP/1.0 closes without being asked.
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
        // A fresh text per case means the weak pointer watches memory that no earlier answer has
        // held.
        stored = makeStored();
        const std::weak_ptr<std::string> watched = stored;
        RawClient client(server.serverPort());
        client.send(c.requests);
        for (const auto& [body, head] : c.answers) {
            const std::optional<RawReply> reply = client.next(head);
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(reply->status, 200) << c.name;
            // A HEAD answer has an empty body here but still announces the full size of /big, the
            // only path the table asks for with HEAD.
            EXPECT_EQ(reply->header("Content-Length"), QByteArray::number(head ? expected.size() : body.size())) << c.name;
            // Compared inside EXPECT_TRUE, so a mismatch prints a size and not some 9 MiB of text.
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
        RawClient leaving(server.serverPort());
        // With a 64 KiB read buffer the client soon stops taking bytes. The sending side backs up,
        // and most of the answer is still with the server when the client leaves.
        leaving.socket().setReadBufferSize(64 * 1024);
        leaving.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(waitUntil([&] { return leaving.pending().size() > 0; }));
        // abort() drops the connection at once, without the orderly close that would let pending
        // data through.
        leaving.socket().abort();
    }
    stored.reset();
    EXPECT_TRUE(waitUntil([&] { return watched.expired(); }));
    // The text has to exist again before the next request, because the handler dereferences stored
    // and the reset above left it null.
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
    // An answer to the second request would show up here as leftover bytes.
    EXPECT_TRUE(client.pending().isEmpty());
}

// HTTP/1.0 closes by default, and keep-alive holds only for the request that asks for it: the
// second request on the kept connection leaves the header out and is closed after its answer.
TEST_F(ServerTest, Http10ClosesUnlessKeepAlive)
{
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

// Sends requests that break a size limit or the HTTP grammar. These get a JSON detail and the
// cross-origin header like ordinary answers, but the connection ends, since the server cannot rely
// on where a next request would start.
TEST_F(ServerTest, RefusalsAnswerThenClose)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        int status;
        std::string detail;
    };
    const QByteArray bigHeader = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + QByteArray(20 * 1024, 'a') + "\r\n\r\n";
    QByteArray manyHeaders = "GET /health HTTP/1.1\r\n";
    // No single line is long here. The 2000 short ones come to about 20 kB, so the refusal has to
    // come from their number or their sum.
    for (int i = 0; i < 2000; ++i)
        manyHeaders += "X-" + QByteArray::number(i) + ": v\r\n";
    manyHeaders += "\r\n";
    QByteArray chunked = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunked bodies announce no total, so the limit has to be applied while reading. Each chunk
    // is 65536 bytes: sixteen make exactly 1048576, the seventeenth goes over, and twenty are
    // sent.
    for (int i = 0; i < 20; ++i)
        chunked += "10000\r\n" + QByteArray(0x10000, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    // Here the 2 MiB are really sent. Closing a TCP connection with unread bytes can reset it and
    // lose the answer, so this case shows that the 413 still reaches the client.
    const QByteArray wholeBody = "POST /api/v1/comptages HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n"
        + QByteArray(2097152, ' ');
    // The first case declares 1048577 bytes, one over the limit, and sends none of them: the
    // header alone is enough for the refusal.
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
        // A new connection per case, since the refusal before it has closed the last one.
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
    // The text around the padding takes 13 bytes before and 8 after, hence the 21 taken off to
    // land on exactly 1 MiB. The answer is 401 and not 413, which shows the body was read and then
    // refused as a login.
    QByteArray exact = R"({"username":")" + QByteArray(1024 * 1024 - 21, 'a') + R"(","x":1})";
    ASSERT_EQ(exact.size(), 1024 * 1024);
    const RawReply reply = client.request("POST", "/api/v1/auth/login", exact);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(client.request("GET", "/health").status, 200);
}

TEST_F(ServerTest, IdleConnectionsAreClosed)
{
    // The server is stopped, given its new limits and started again on the same port, so the
    // clients below meet the short timeout.
    runTask(api.stop());
    HttpServer::Limits limits;
    limits.idleTimeout = std::chrono::milliseconds(150);
    api.setLimits(limits);
    runTask(api.start(port));

    // The timeout has to work in three states: before a first byte, after an answered request, and
    // in the middle of a request head. Only the close is checked, not whether an answer precedes
    // it.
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
    // With a single slot, a second client has to wait until the first one leaves.
    limits.maxConnections = 1;
    api.setLimits(limits);
    runTask(api.start(port));

    auto first = std::make_unique<RawClient>(port);
    EXPECT_EQ(first->request("GET", "/health").status, 200);
    RawClient second(port);
    second.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    // A full exchange on the first connection gives the second every chance to be served.
    EXPECT_EQ(first->request("GET", "/health").status, 200);
    EXPECT_TRUE(second.pending().isEmpty());
    // Destroying the first client closes its socket and frees the slot. The second request, sent
    // long before, must now be answered: it was kept waiting, not refused.
    first.reset();
    const auto reply = second.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// Stops the server under one idle connection and one that has sent 1 of its 10 announced body
// bytes. Both must be dropped, since a stop that waited for the missing bytes could hang.
TEST_F(ServerTest, StopDropsOpenConnectionsAndStartRebinds)
{
    RawClient idle(port);
    const QByteArray auth = loginOver(idle);
    RawClient partial(port);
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
        // With nobody listening, the connection attempt itself has to fail, which the client
        // reports as closed.
        RawClient refused(port);
        EXPECT_TRUE(refused.waitClosed());
    }

    // Start twice: the second rebinds. Tokens outlive the restart.
    runTask(api.start(port));
    runTask(api.start(port));
    ASSERT_TRUE(api.isListening());
    EXPECT_EQ(api.serverPort(), port);
    RawClient again(port);
    // The token was issued before the stop, so the restart must not have cleared the sessions.
    EXPECT_EQ(again.request("GET", "/api/v1/depots", {}, auth).status, 200);
}

TEST_F(ServerTest, StartFailsOnATakenPort)
{
    // Holds a port picked by the system for the length of the test, so the start below is bound to
    // collide with it.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::AnyIPv4, 0));
    // Makes the same failing bind itself to obtain the error text. That text depends on the
    // platform and its language, so it cannot be written into the test.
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
    // 70000 does not fit the 16 bits of a port. Cut down silently it would become 4464 and the
    // server would listen there, so it has to be refused.
    EXPECT_THROW(runTask(other.start(70000)), BridgeError);
}

TEST_F(ServerTest, ADeepLoginOverTheNetworkLeavesTheServerRunning)
{
    RawClient client(port);
    // The brackets balance, so the nesting depth is what calls for the 400, and about 100 kB stays
    // well under the body limit. A parser that recurses without a bound could run out of stack
    // here and take the process down.
    QByteArray body = "{\"username\":" + QByteArray(50000, '[') + QByteArray(50000, ']') + ",\"password\":\"x\"}";
    const RawReply reply = client.request("POST", "/api/v1/auth/login", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(client.request("GET", "/health").status, 200);
    // A second connection shows that the whole server survived, not only the socket that sent the
    // deep body.
    RawClient other(port);
    EXPECT_EQ(other.request("GET", "/health").status, 200);
}

TEST_F(ServerTest, AThousandPipelinedWrongLoginsAreMostlyRefusedUntried)
{
    RawClient client(port);
    QByteArray burst;
    const QByteArray body = R"({"username":"magasin.nord","password":"0000"})";
    // Each request carries its own length, so the thousand can be written in one go without
    // waiting for an answer.
    for (int i = 0; i < 1000; ++i)
        burst += "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    client.send(burst);
    int wrong = 0;
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto reply = client.next();
        ASSERT_TRUE(reply) << i;
        // Each comparison adds 1 or 0. The checks after the loop require the two counts to make up
        // the whole thousand, which leaves no room for another status.
        wrong += reply->status == 401;
        refused += reply->status == 429;
        if (reply->status == 429)
            EXPECT_FALSE(reply->header("Retry-After").isEmpty());
    }
    // Only the free failures of the default limits may reach the password check; the rest of the
    // burst is turned away with 429 before the password is tried.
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
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<RawClient>(port, QHostAddress(QStringLiteral("127.0.0.3"))));
        // The blank line that ends the head is left out, so the request stays unfinished and its
        // connection stays occupied.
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
    // Counted after the phone's answer: the slow connections must still be open, otherwise the
    // phone would only have been served because they had gone. The time itself is printed and not
    // checked.
    EXPECT_EQ(std::count_if(slow.begin(), slow.end(), [](const auto& c) { return !c->closed(); }), share);
    std::cout << "[ figures  ] phone answered in " << answeredIn << " ms beside " << share
              << " slow connections held" << std::endl;
}

TEST_F(ServerTest, RequestHeadsAndBodiesMustKeepComing)
{
    runTask(api.stop());
    HttpServer::Limits limits;
    // A head must be complete within 300 ms, and a body must bring at least 1000 bytes in each
    // window of 300 ms.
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
    // One line every 50 ms is well inside the 300 ms allowed for the whole head, so the connection
    // looks busy right up to the deadline. The timer fires from the event loop, which runs while
    // the test waits for the reply.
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
    // Four bytes of the announced 100000 arrive and then nothing, far below the 1000 the first
    // window asks for.
    crawl.send("POST /api/v1/comptages HTTP/1.1\r\nContent-Length: 100000\r\n\r\n{\"li");
    const auto slowBody = crawl.next();
    ASSERT_TRUE(slowBody);
    EXPECT_EQ(slowBody->status, 408);

    // A whole request sent at once is not concerned.
    RawClient normal(port);
    EXPECT_EQ(normal.request("GET", "/health").status, 200);
}

// Spreads wrong passwords over many addresses, so that a limit per address would hardly slow them.
// A limit shared by all addresses has to hold, without shutting out a phone that has already
// signed in.
TEST_F(ServerTest, PasswordsTriedInAnHourAreBoundedWhateverTheAddresses)
{
    RawClient phone(port, QHostAddress(QStringLiteral("127.0.0.2")));
    const QByteArray auth = loginOver(phone);
    const QByteArray wrong = R"({"username":"magasin.nord","password":"0000"})";
    int tried = 0;
    for (int i = 0; i < 300; ++i) {
        RawClient device(port, QHostAddress(QStringLiteral("127.0.%1.%2").arg(10 + i / 200).arg(i % 200 + 1)));
        const RawReply reply = device.request("POST", "/api/v1/auth/login", wrong);
        ASSERT_TRUE(reply.status == 401 || reply.status == 429) << reply.status;
        // Only a 401 counts as a password tried; a 429 means it was refused unchecked.
        tried += reply.status == 401;
    }
    // The right password from yet another device waits too, and is told how long.
    RawClient newcomer(port, QHostAddress(QStringLiteral("127.0.20.1")));
    const RawReply waits = newcomer.request("POST", "/api/v1/auth/login", R"({"username":"magasin.nord","password":"AB12"})");
    EXPECT_EQ(waits.status, 429);
    EXPECT_FALSE(waits.header("Retry-After").isEmpty());
    // The signed-in phone is still served. On a fresh connection from its address: on a slow
    // machine the 300 logins last longer than the server keeps an idle connection open.
    RawClient phoneAgain(port, QHostAddress(QStringLiteral("127.0.0.2")));
    EXPECT_EQ(phoneAgain.request("GET", "/api/v1/depots", {}, auth).status, 200);

    // The rest of the hour, one more address every 10 s.
    for (int i = 0; i < 359; ++i) {
        g_now = g_now.addSecs(10);
        HttpRequest r = request("POST", "/api/v1/auth/login", wrong);
        r.peer = QStringLiteral("10.20.%1.%2").arg(i / 200).arg(i % 200 + 1);
        tried += api._handle(r).status == 401;
    }
    std::cout << "[ figures  ] 300 addresses, then one every 10 s: " << tried << " passwords tried in an hour"
              << std::endl;
    // The count runs on from the first 300 attempts, so the bound covers the burst and the rest of
    // the hour together.
    EXPECT_LE(tried, 30);
    // The token obtained at the start must still work after the simulated hour: the password limit
    // applies to signing in, not to requests that carry a token.
    RawClient phoneLater(port, QHostAddress(QStringLiteral("127.0.0.2")));
    EXPECT_EQ(phoneLater.request("GET", "/api/v1/depots", {}, auth).status, 200);
}

} // namespace
