// Compressed and conditional answers: gzip, ETags and 304, in the handler and over the wire.

#include "local_api_fixture.h"

using namespace mervantole;
using namespace localapitest;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

TEST_F(CodingTest, EtagsChangeExactlyWhenTheAnswerDoes)
{
    api.setSnapshot(largerFixture());
    const QByteArray list = tagOf("/api/v1/articles");
    ASSERT_FALSE(list.isEmpty());
    EXPECT_EQ(tagOf("/api/v1/articles"), list);
    // The age of the reading moves with the clock, the answer's content does not.
    const QByteArray youngBody = send("GET", "/api/v1/articles").wholeBody();
    g_now = kNow.addSecs(30);
    EXPECT_NE(send("GET", "/api/v1/articles").wholeBody(), youngBody);
    EXPECT_EQ(tagOf("/api/v1/articles"), list);
    // ... until the reading turns stale, which the answer says.
    g_now = kNow.addSecs(3600);
    EXPECT_NE(tagOf("/api/v1/articles"), list);
    g_now = kNow;

    // Route and query: another answer, another tag; the same answer by another query, the same.
    EXPECT_NE(tagOf("/api/v1/articles?packs=1"), list);
    EXPECT_NE(tagOf("/api/v1/articles?q=vis"), tagOf("/api/v1/articles?q=ciment"));
    EXPECT_EQ(tagOf("/api/v1/articles?q="), list);
    EXPECT_EQ(tagOf("/api/v1/articles?depot=1"), tagOf("/api/v1/articles?depot=01"));
    // The gzip representation has a tag of its own.
    EXPECT_NE(tagOf("/api/v1/articles", {{"Accept-Encoding", "gzip"}}), list);

    // Each count and each delivery recorded, or removed, changes its list's tag.
    const QByteArray counts = tagOf("/api/v1/comptages");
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
    EXPECT_NE(tagOf("/api/v1/livraisons"), delivered);

    // A new reading changes every tag (its time is in every answer); the same one held again
    // (read back from snapshot.json after a restart) gives the same tags.
    api.setSnapshot(largerFixture(QStringLiteral("2024-03-10T11:59:30.000")));
    EXPECT_NE(tagOf("/api/v1/articles"), list);
    EXPECT_NE(tagOf("/api/v1/depots"), "");
    api.setSnapshot(largerFixture());
    EXPECT_EQ(tagOf("/api/v1/articles"), list);
}

TEST_F(CodingTest, CompressionFollowsAcceptEncoding)
{
    api.setSnapshot(largerFixture());
    const QByteArray plain = send("GET", "/api/v1/articles").wholeBody();
    ASSERT_GT(plain.size(), content_coding::kMinCompressedSize);
    struct Case {
        HttpHeaders headers;
        bool gzip;
    };
    for (const Case& c : {Case{{}, false}, Case{{{"Accept-Encoding", "identity"}}, false},
                          Case{{{"Accept-Encoding", "gzip;q=0"}}, false}, Case{{{"accept-encoding", "GZIP"}}, true},
                          Case{{{"Accept-Encoding", "*"}}, true},
                          Case{{{"Accept-Encoding", "br"}, {"Accept-Encoding", "x-gzip"}}, true}}) {
        const HttpReply reply = send("GET", "/api/v1/articles", c.headers);
        const std::string where = c.headers.empty() ? "none" : c.headers.back().second.toStdString();
        EXPECT_EQ(reply.header("Content-Encoding"), c.gzip ? "gzip" : "") << where;
        EXPECT_EQ(reply.header("Vary"), "Accept-Encoding") << where;
        EXPECT_EQ(c.gzip ? content_coding::gunzip(reply.wholeBody()).value_or("") : reply.wholeBody(), plain) << where;
    }
    // Small answers go as they are; errors and refusals too, with Vary all the same.
    const HttpReply small = send("GET", "/api/v1/articles/b2", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(small.header("Content-Encoding"), "");
    EXPECT_EQ(small.header("Vary"), "Accept-Encoding");
    const HttpReply missing = send("GET", "/api/v1/articles/nope", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("ETag"), "");
    // On-the-fly compression of a large search, and of a list recorded from the phone.
    const HttpReply search = send("GET", "/api/v1/articles?q=vis", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(search.header("Content-Encoding"), "gzip");
    EXPECT_EQ(content_coding::gunzip(search.wholeBody()), send("GET", "/api/v1/articles?q=vis").wholeBody());
}

TEST_F(ServerTest, GzipAndRevalidationOverTheWire)
{
    api.setSnapshot(largerFixture());
    RawClient client(port);
    const QByteArray auth = loginOver(client);
    const QByteArray gzip = "Accept-Encoding: gzip\r\n";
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
        EXPECT_EQ(content_coding::gunzip(packed.body), plain.body) << where;
        EXPECT_LT(packed.body.size(), plain.body.size() / 3) << where;

        // HEAD: the same head, no body.
        const RawReply head = client.request("HEAD", target, {}, auth + gzip);
        EXPECT_EQ(head.status, 200) << where;
        EXPECT_EQ(head.header("Content-Length"), packed.header("Content-Length")) << where;
        EXPECT_EQ(head.header("ETag"), packed.header("ETag")) << where;
        EXPECT_EQ(head.header("Content-Encoding"), "gzip") << where;

        // An unchanged answer: 304, no body, and the connection goes on.
        for (const QByteArray method : {"GET", "HEAD"}) {
            const RawReply same =
                client.request(method, target, {}, auth + gzip + "If-None-Match: " + packed.header("ETag") + "\r\n");
            EXPECT_EQ(same.status, 304) << where;
            EXPECT_TRUE(same.body.isEmpty()) << where;
            EXPECT_FALSE(same.hasHeader("Content-Length")) << where;
            EXPECT_EQ(same.header("ETag"), packed.header("ETag")) << where;
        }
        const RawReply other = client.request("GET", target, {}, auth + gzip + "If-None-Match: \"autre\"\r\n");
        EXPECT_EQ(other.status, 200) << where;
        EXPECT_EQ(other.body, packed.body) << where;
    }
    EXPECT_FALSE(client.closed());
}

} // namespace
