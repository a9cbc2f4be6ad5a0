// The stock routes of the phone API on a small company, case by case.

#include "local_api_fixture.h"

using namespace mervantole;
using namespace localapitest;
using testsupport::runTask;
using testsupport::waitUntil;

namespace {

// Checks the counters of the small company and the exact set of keys. The last call adds a
// trailing slash to the same path and expects the unknown-address text, so the route has to match
// the path exactly.
TEST_F(RoutesTest, Dashboard)
{
    const Json body = get("/api/v1/dashboard");
    EXPECT_EQ(keysOf(body), withMeta({"articles", "depots", "ruptures", "sous_minimum", "surstocks", "reserves"}));
    EXPECT_EQ(body["articles"], 4);
    EXPECT_EQ(body["depots"], 3); // 1, 2 and the "Sans dépôt" line of Z9
    EXPECT_EQ(body["ruptures"], 2);
    EXPECT_EQ(body["sous_minimum"], 1);
    EXPECT_EQ(body["age_seconds"], 60);
    EXPECT_EQ(detailOf(call("GET", "/api/v1/dashboard/")), "Adresse inconnue.");
}

TEST_F(RoutesTest, DepotsAndFreeInformationLabels)
{
    Json body = get("/api/v1/depots");
    EXPECT_EQ(keysOf(body), withMeta({"items"}));
    ASSERT_EQ(body["items"].size(), 2u);
    EXPECT_EQ(body["items"][0], fixture()->depots[0].toJson());
    // This address shares its prefix with the article detail route. The fixed route has to win:
    // read as a reference, "info-libres" would give "Article introuvable." and no items.
    body = get("/api/v1/articles/info-libres");
    EXPECT_EQ(body["items"], Json::parse(R"(["Couleur","Poids"])"));
}

TEST_F(RoutesTest, ArticlesInPublicForm)
{
    // The whole reply is kept, not only its JSON, because the checks further down search the raw
    // bytes.
    const HttpReply reply = call("GET", "/api/v1/articles");
    ASSERT_EQ(reply.status, 200);
    const Json body = parsed(reply);
    EXPECT_EQ(keysOf(body), withMeta({"total", "items"}));
    EXPECT_EQ(body["total"], 4);
    // Upper case sorts before lower case, so b2 comes last. The pack KIT1 is missing because packs
    // are listed only on request.
    EXPECT_EQ(refs(body["items"]), (std::vector<std::string>{"A1", "CLÉ 3", "Z9", "b2"}));
    // The purchase figures have to be gone at both levels, from the article and from its depot
    // lines, while the sale price and the quantity stay.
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
    EXPECT_FALSE(reply.wholeBody().contains("montant_stock"));
    // Texts of any script go out as UTF-8, not escaped.
    EXPECT_TRUE(reply.wholeBody().contains("Crème brûlée œuf €"));
    // A numeric comparison does not tell 9 from 9.0, so the written form is checked in the text.
    EXPECT_TRUE(reply.wholeBody().contains("\"prix_vente\":9.0"));
}

// Runs one query string after another against the same data; where a parameter is malformed, the
// request is still answered with a list instead of an error.
TEST_F(RoutesTest, ArticleQueryParameters)
{
    struct Case {
        QByteArray target;
        std::vector<std::string> refs;
    };
    // Only the decoded value "1" turns packs on: "%31" works, "true" does not. The search ignores
    // case and accents, matches "oe" with "œ", and reads "+" as a space, so "+++" is blank and
    // filters nothing. A depot that is not a whole number is ignored. Of two depot values the
    // second does not decide: the result differs from that of depot=2 alone. An invalid escape in
    // a query gives an empty list, whereas in a path it gives 400.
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
        // The total counts what is left after filtering: depot=2 gives 2, not the 4 articles of
        // the plain list.
        EXPECT_EQ(body["total"], c.refs.size());
    }
    // Restricted to one depot, the view holds that line only.
    const Json body = get("/api/v1/articles?depot=2&alerte=rupture");
    EXPECT_EQ(body["items"][0]["depots"].size(), 1u);
    EXPECT_EQ(body["items"][0]["niveau"], "rupture");
}

// Looks articles up by the reference in the path. Case is ignored, accented letters included, but
// the reply carries the reference as stored: "B2" finds "b2". An empty reference is an unknown
// article, not an unknown address.
TEST_F(RoutesTest, ArticleDetail)
{
    struct Case {
        QByteArray target;
        int status;
        std::string ref;
        std::size_t moves;
    };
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
        // A refused lookup has only the detail text to compare, so the reference and move count of
        // such a case stay unused.
        if (c.status == 404) {
            EXPECT_EQ(body["detail"], "Article introuvable.");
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

    // A malformed escape is refused with 400 before it can count as an unknown article. "%ZZ" has
    // no hexadecimal digits, and "%1" ends one digit short.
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
    // The conditions add up, and the search ignores case. Both date bounds are inclusive: the same
    // day as start and end still finds BL001. A bound may carry a time: up to 2024-03-01T23:59
    // leaves out BL001, which the case before places on the 2nd.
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
        // Pieces are collected in reply order, so the comparison below checks the order as well as
        // the content.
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
    // Two articles out of stock and one under its minimum, as the dashboard counts them, make
    // three. The shortage comes first and b2, the one under its minimum, last.
    ASSERT_EQ(body["items"].size(), 3u);
    EXPECT_EQ(body["items"][0]["niveau"], "rupture");
    EXPECT_EQ(body["items"][2]["ref"], "b2");

    body = get("/api/v1/reports");
    EXPECT_EQ(keysOf(body), withMeta({"familles", "depots", "sans_code_barre", "dormants"}));
    // Both lists must hold something, otherwise the loop below would pass without checking an
    // entry.
    ASSERT_FALSE(body["familles"].empty());
    ASSERT_FALSE(body["depots"].empty());
    for (const char* key : {"familles", "depots"})
        for (const Json& entry : body[key]) {
            EXPECT_FALSE(entry.contains("valeur")) << key;
            EXPECT_TRUE(entry.contains("qte")) << key;
        }
    EXPECT_EQ(refs(body["sans_code_barre"]), std::vector<std::string>{"b2"});
    EXPECT_EQ(refs(body["dormants"]), (std::vector<std::string>{"CLÉ 3", "b2"}));
}

TEST_F(RoutesTest, UnknownPathsAndMethods)
{
    // Fixed paths are compared as sent: case counts, "%64" is not turned into "d" first, and an
    // escaped slash does not lead to the article detail. A known path with a method it does not
    // serve also gets 404, not 405.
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
    // A known number gives the depot's own name. An unknown number, or an API that has been given
    // no data, falls back to "Dépôt" and the number.
    EXPECT_EQ(api.depotName(2), QStringLiteral("Réserve"));
    EXPECT_EQ(api.depotName(7), QStringLiteral("Dépôt 7"));
    LocalApi bare;
    EXPECT_EQ(bare.depotName(1), QStringLiteral("Dépôt 1"));
}

} // namespace
