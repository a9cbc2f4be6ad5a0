// The answers computed once per snapshot against the same answers rebuilt on every request by the
// tests' own catalogue oracle (catalogue_oracle.h), as JSON documents, byte for byte.

#include "stored_answers_check.h"

#include "http_request.h"

#include "catalogue/catalogue.h"
#include "config/bridge_config.h"
#include "core/clock.h"
#include "lan/content_coding.h"
#include "lan/local_api.h"
#include "catalogue_oracle.h"
#include "snapshot_builders.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using namespace mervantole;

namespace {
// ---- The answers rebuilt on every request, as JSON documents

Json referenceMeta(const Snapshot& s, MetaStamp stamp)
{
    // Only age_seconds and stale come from the stamp; the other members depend on the snapshot
    // alone. Two answers over one snapshot with different stamps therefore differ in these two
    // values and nowhere else.
    Json meta = Json::object();
    meta["company"] = toStd(s.company);
    meta["societe"] = s.societe.toJson();
    meta["server"] = toStd(s.server);
    meta["synced_at"] = toStd(s.syncedAt);
    meta["age_seconds"] = stamp.ageSeconds;
    meta["stale"] = stamp.stale;
    return meta;
}

// Moves the members of one object into another. A key that `out` already holds is overwritten, and
// `from` is left with emptied values, so callers pass a temporary or an object they no longer
// need.
void appendMembers(Json& out, Json&& from)
{
    for (auto& [key, value] : from.items())
        out[key] = std::move(value);
}

// The item as the LAN may see it: the oracle's full item without its purchase price and stock
// amount. The amount also stands on each depot line, so it is removed at both levels; a stored
// answer that still carried one of them would fail the byte comparison.
Json publicItem(const ArticleView& view)
{
    Json item = oracle::itemJson(view);
    item.erase("prix_achat");
    item.erase("montant_stock");
    for (Json& line : item["depots"])
        line.erase("montant_stock");
    return item;
}

// The one exit of all the rebuilt documents, so they share a single formatting and a byte
// difference points to content or member order.
QByteArray dump(const Json& value) { return dumpCompact(value); }

// Rebuilds each answer from the raw snapshot on each call and caches nothing, so no result can
// leak from one query into the next. It keeps a reference to the snapshot, which must outlive it.
struct Reference {
    const Snapshot& s;
    MetaStamp stamp;

    // `packs` is handed to the oracle as it is. The dashboard, alerts and reports pass false, the
    // single article passes true, and the article list passes what the query asks.
    std::vector<ArticleView> items(bool packs) const
    {
        return oracle::buildItems(s.articles, s.stocks, packs, s.nomenclature);
    }

    QByteArray health() const
    {
        Json out = Json::object();
        out["status"] = "online";
        out["service"] = "MERVANTOLE";
        appendMembers(out, referenceMeta(s, stamp));
        return dump(out);
    }
    QByteArray dashboard() const
    {
        Json out = referenceMeta(s, stamp);
        // The oracle's board also holds the stock value and its source. They are dropped before
        // the merge because the LAN answer must not show them.
        Json board = oracle::dashboardOf(items(false));
        board.erase("valeur");
        board.erase("valeur_source");
        appendMembers(out, std::move(board));
        return dump(out);
    }
    QByteArray depots() const
    {
        Json out = referenceMeta(s, stamp);
        Json list = Json::array();
        for (const DepotInfo& depot : s.depots)
            list.push_back(depot.toJson());
        out["items"] = std::move(list);
        return dump(out);
    }
    QByteArray infoLibres() const
    {
        Json out = referenceMeta(s, stamp);
        out["items"] = jsonTextArray(s.infoLibreLabels);
        return dump(out);
    }
    QByteArray alerts() const
    {
        Json out = referenceMeta(s, stamp);
        out["items"] = oracle::alertRows(items(false));
        return dump(out);
    }
    QByteArray reports() const
    {
        // Each list is moved out of this object once below, so a key must not be read from it a
        // second time.
        Json reports = oracle::reportsOf(items(false), s.mouvements);
        Json out = referenceMeta(s, stamp);
        // The families and the depots carry a value per entry, which is removed entry by entry;
        // the other two lists pass through unchanged.
        for (const char* key : {"familles", "depots"}) {
            Json list = std::move(reports[key]);
            for (Json& entry : list)
                entry.erase("valeur");
            out[key] = std::move(list);
        }
        out["sans_code_barre"] = std::move(reports["sans_code_barre"]);
        out["dormants"] = std::move(reports["dormants"]);
        return dump(out);
    }
    QByteArray articles(const ArticleQuery& q) const
    {
        // A filter left at nullopt does not apply, whereas an empty alert kind is still handed
        // over as a kind. The total below counts what passed all the filters, and the list holds
        // exactly those views, without paging.
        const std::vector<ArticleView> found = oracle::filterItems(items(q.packs), q.alerte, q.depot, q.q);
        Json out = referenceMeta(s, stamp);
        out["total"] = found.size();
        Json list = Json::array();
        for (const ArticleView& view : found)
            list.push_back(publicItem(view));
        out["items"] = std::move(list);
        return dump(out);
    }
    // Finds one article whatever the case of `ref`; nullopt when no view has it. Should two
    // references differ only by case, the first in the oracle's order wins.
    std::optional<QByteArray> article(const QString& ref) const
    {
        const std::vector<ArticleView> all = items(true);
        // Only the case is levelled, spaces are not: "a1" finds "A1", but " a1" does not.
        const QString wanted = ref.toLower();
        for (const ArticleView& view : all) {
            if (view.ref.toLower() != wanted)
                continue;
            Json out = referenceMeta(s, stamp);
            out["item"] = publicItem(view);
            Json moves = Json::array();
            // Movements are tied to the article by reference, again without regard to case, and
            // keep the order of the snapshot.
            for (const Movement& movement : s.mouvements)
                if (movement.ref.toLower() == view.ref.toLower())
                    moves.push_back(movement.toJson());
            out["mouvements"] = std::move(moves);
            return dump(out);
        }
        return std::nullopt;
    }
    QByteArray movements(const QString& from, const QString& to, std::optional<std::int64_t> depot, const QString& q,
                         const QString& sens) const
    {
        const std::vector<Movement> found = filterMovements(s.mouvements, from, to, depot, q, sens);
        Json out = referenceMeta(s, stamp);
        out["total"] = found.size();
        Json list = Json::array();
        for (const Movement& movement : found)
            list.push_back(movement.toJson());
        out["items"] = std::move(list);
        return dump(out);
    }
};

// Where two byte strings first differ, for a readable failure on megabytes of JSON.
std::string firstDifference(const QByteArray& a, const QByteArray& b)
{
    // The scan stops at the end of the shorter string, so when one is the beginning of the other
    // the reported byte is the shorter length.
    qsizetype i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    // Shows up to 60 bytes before the difference and 140 in all: a difference at byte 200 prints
    // bytes 140 to 279, one at byte 10 prints from byte 0.
    const qsizetype from = std::max<qsizetype>(0, i - 60);
    return "at byte " + std::to_string(i) + "\n  stored:  " + a.mid(from, 140).toStdString()
        + "\n  rebuilt: " + b.mid(from, 140).toStdString();
}

// The two overloads let the macro below take a stored answer either as one byte array or in parts,
// which are joined first.
QByteArray bytesOf(const QByteArray& bytes) { return bytes; }
QByteArray bytesOf(const AnswerParts& answer) { return answer.joined(); }

// Compares with == inside EXPECT_TRUE so that a failure prints the short excerpt rather than both
// documents whole. Each answer is evaluated once, the message only on failure, and the do/while
// makes it a single statement that can follow an `if` without braces. A failure does not stop the
// run.
#define EXPECT_SAME_BYTES(stored, rebuilt, what)                                                           \
    do {                                                                                                   \
        const QByteArray s_ = bytesOf(stored);                                                             \
        const QByteArray r_ = (rebuilt);                                                                   \
        EXPECT_TRUE(s_ == r_) << (what) << " " << firstDifference(s_, r_);                                 \
    } while (false)

// The queries of the article list worth comparing on a company: each depot, each alert kind, an
// unknown one, searches that match many, one or no views, and their mixes.
std::vector<ArticleQuery> articleQueries(const Snapshot& s)
{
    std::vector<ArticleQuery> queries;
    // The two fixed numbers come first, so index 2 is the first depot taken from the snapshot; the
    // alert queries below rely on that.
    std::vector<std::int64_t> depots = {0, 99999};
    for (const DepotInfo& depot : s.depots)
        depots.push_back(depot.depotNo);
    // Stock rows may name a depot that the depot list lacks. Those are added too, each once.
    for (const StockRaw& row : s.stocks)
        if (std::find(depots.begin(), depots.end(), row.depotNo) == depots.end())
            depots.push_back(row.depotNo);
    const QStringList kinds = {"rupture", "sous_minimum", "surstock", "reserve_superieure", "autre", ""};
    QStringList searches = {"", "   ", "a", "MARTEAU", "crème", "CREME", "oe", "œ", "1 2", "zzzzzz", "\u00A0x"};
    if (!s.articles.empty()) {
        // Searches cut from the data itself, so that some have something to find. The check for an
        // empty catalogue is needed because front() and back() have no meaning on an empty list.
        searches << s.articles.front().ref << s.articles.back().designation.left(6);
        if (!s.articles.back().codeBarre.isEmpty())
            searches << s.articles.back().codeBarre;
    }
    // Several words (all must be in one view, in any order, repeated or not), case and accents,
    // ligatures, tabs and broken surrogates in the query itself.
    searches << "ciment gris" << "GRIS   ciment" << "ciment ciment" << "ciment\tblanc" << "a1 b2" << "111 112"
             << "kit ciment" << "CRÈME Brûlée" << "Œuf" << "ŒUF crème" << "É" << "marteau marteau"
             << QString(QChar(0xD800)) << QString(QChar(0xD800)) + QStringLiteral(" seul") << "\U0001F600"
             << "e a i o" << "x y z" << "€" << "crème €" << "€ ciment" << "brulee \U0001F600";
    // Words made of the end of one view's text and the start of the next one's: they are in no
    // single view, so they must match nothing, however the texts are laid out.
    const std::vector<ArticleView> listed = oracle::buildItems(s.articles, s.stocks, true, s.nomenclature);
    // The searchable fields of a view on one line, reference first and family last, folded. Its
    // start is therefore the start of a reference, and its end comes from the last fields that are
    // filled.
    const auto folded = [](const ArticleView& view) {
        QStringList fields = {view.ref, view.designation, view.codeBarre};
        fields += view.codesBarres;
        fields << view.familleNom << view.famille;
        return foldText(fields.join(QLatin1Char(' ')));
    };
    // Written as i + 1 < size because size - 1 would wrap round to a huge number on an empty list.
    // Eight pairs at most keep the number of searches bounded on a large company.
    for (size_t i = 0; i + 1 < listed.size() && i < 8; ++i) {
        // Empty last fields leave spaces at the end, which trimmed() removes so that real letters
        // are taken. With texts ending in "gris" and beginning with "b2 x", the searches are
        // "risb2 " and "ris b2 ". If such a piece does occur in a view, the comparison still
        // holds, since the expected list comes from the oracle.
        const QString end = folded(listed[i]).trimmed().right(3);
        const QString start = folded(listed[i + 1]).left(3);
        searches << end + start << end + QLatin1Char(' ') + start;
    }
    if (listed.size() > 1)
        searches << folded(listed.back()).right(2) << listed.back().ref + QLatin1Char(' ') + listed.front().ref;
    // For d depots and n searches each round adds 1 + d + 12 + 2n queries: 4 depots and 50
    // searches give 117, so 234 for both rounds. Each one makes the reference rebuild its whole
    // item list, which is where the time goes.
    for (bool packs : {false, true}) {
        queries.push_back({packs, std::nullopt, std::nullopt, {}});
        for (std::int64_t depot : depots)
            queries.push_back({packs, std::nullopt, depot, {}});
        for (const QString& kind : kinds) {
            queries.push_back({packs, kind, std::nullopt, {}});
            // The first depot of the snapshot, or 1 when it has none beyond the two fixed numbers.
            queries.push_back({packs, kind, depots.size() > 2 ? depots[2] : 1, {}});
        }
        for (const QString& q : searches) {
            queries.push_back({packs, std::nullopt, std::nullopt, q});
            // The same search with all three filters at once, to check that they combine as in the
            // oracle.
            queries.push_back({packs, QStringLiteral("rupture"), 1, q});
        }
    }
    return queries;
}

} // namespace

// Calls the views directly, without the HTTP layer. They are built once and then serve all the
// stamps and queries, so an answer altered by an earlier call would show up here.
void compareEveryAnswer(const std::shared_ptr<const Snapshot>& snapshot)
{
    const std::shared_ptr<const CatalogueViews> views = CatalogueViews::build(snapshot);
    const Snapshot& s = *snapshot;
    // Ages of one, six and three digits change the length of the document, which a stored answer
    // has to absorb. 999999 is also the age the route check expects for an unreadable sync time,
    // and 181 is the first age it counts as stale.
    for (const MetaStamp stamp : {MetaStamp{0, false}, MetaStamp{999999, true}, MetaStamp{181, true}}) {
        const Reference rebuilt{s, stamp};
        EXPECT_SAME_BYTES(views->healthAnswer(stamp), rebuilt.health(), "health");
        EXPECT_SAME_BYTES(views->dashboardAnswer(stamp), rebuilt.dashboard(), "dashboard");
        EXPECT_SAME_BYTES(views->depotsAnswer(stamp), rebuilt.depots(), "depots");
        EXPECT_SAME_BYTES(views->infoLibresAnswer(stamp), rebuilt.infoLibres(), "info-libres");
        EXPECT_SAME_BYTES(views->alertsAnswer(stamp), rebuilt.alerts(), "alerts");
        EXPECT_SAME_BYTES(views->reportsAnswer(stamp), rebuilt.reports(), "reports");
    }
    // One stamp is enough from here on: the effect of the stamp was compared above, and these
    // loops vary the query.
    const MetaStamp stamp{42, false};
    const Reference rebuilt{s, stamp};
    for (const ArticleQuery& q : articleQueries(s)) {
        const std::string what = "articles packs=" + std::to_string(q.packs) + " alerte="
            + q.alerte.value_or(QStringLiteral("-")).toStdString() + " depot="
            + (q.depot ? std::to_string(*q.depot) : "-") + " q=" + q.q.toStdString();
        EXPECT_SAME_BYTES(views->articlesAnswer(stamp, q), rebuilt.articles(q), what);
    }

    // Every reference, in its own case and in other cases, and some that are no reference.
    QStringList refs = {"", "inconnue", "KIT-INCONNU"};
    // The reference as stored, spaces included, then trimmed in lower and in upper case. Whether a
    // spaced one is found matters less than both sides agreeing on it.
    for (const ArticleRaw& article : s.articles)
        refs << article.ref << article.ref.trimmed().toLower() << article.ref.trimmed().toUpper();
    for (const QString& ref : refs) {
        const std::optional<QByteArray> stored = views->articleAnswer(stamp, ref);
        const std::optional<QByteArray> expected = rebuilt.article(ref);
        // Must be an ASSERT: `*expected` is read below and would be undefined if only the stored
        // side had an answer. It leaves the function, so the remaining references and the
        // movements are then not compared.
        ASSERT_EQ(stored.has_value(), expected.has_value()) << ref.toStdString();
        if (stored)
            EXPECT_SAME_BYTES(*stored, *expected, "article " + ref.toStdString());
    }

    // A member left at its default means no filter on it, so `{}` asks for all the movements.
    struct MovementQuery {
        QString from, to;
        std::optional<std::int64_t> depot;
        QString q, sens;
    };
    const std::vector<MovementQuery> movementQueries = {
        {}, {"2000-01-01", "2100-01-01", std::nullopt, {}, {}}, {{}, {}, 1, {}, {}}, {{}, {}, 2, {}, "sortie"},
        {{}, {}, std::nullopt, "facture", {}}, {{}, {}, std::nullopt, {}, "entree"}, {{}, {}, std::nullopt, {}, "x"},
        {"2099-01-01", {}, std::nullopt, {}, {}}};
    for (const MovementQuery& m : movementQueries)
        EXPECT_SAME_BYTES(views->movementsAnswer(stamp, m.from, m.to, m.depot, m.q, m.sens),
                          rebuilt.movements(m.from, m.to, m.depot, m.q, m.sens), "movements");
}

// The LAN API itself, request by request through its route table, against the rebuilt answers:
// the query decoding, the routes and the stored bytes together.
void compareEveryRoute(const std::shared_ptr<const Snapshot>& snapshot)
{
    // Sets the clock 200 seconds after the sync, past the 180 second limit used below, so a
    // readable sync time gives a stale answer. An unreadable one stays invalid through addSecs and
    // falls back to the fixed date in the next line.
    const QDateTime now = QDateTime::fromString(snapshot->syncedAt, Qt::ISODateWithMs).addSecs(200);
    clock::setNowForTests([now] { return now.isValid() ? now : QDateTime(QDate(2026, 3, 1), QTime(12, 0)); });
    // The API receives a pointer to this object. Declared before `api`, it is destroyed after it;
    // keep that order.
    BridgeConfig config;
    config.account = QStringLiteral("magasin");
    config.accountPassword = QStringLiteral("1234");
    LocalApi api;
    api.setConfig(&config);
    api.setViews(CatalogueViews::build(snapshot));

    // Hands the request straight to the API's handler, with no socket. The extra headers go after
    // those that httpRequest sets.
    const auto call = [&api](const QByteArray& method, const QByteArray& target, const QByteArray& auth,
                             const QByteArray& body = {}, const HttpHeaders& more = {}) {
        HttpRequest r = httpRequest(method, target, body, auth);
        r.headers.insert(r.headers.end(), more.begin(), more.end());
        return api._handle(r);
    };
    // Logging in comes first because the later calls carry the token it returns; without it there
    // would be nothing to compare, hence the ASSERT.
    const HttpReply login = call("POST", "/api/v1/auth/login", {}, R"({"username":"magasin","password":"1234"})");
    ASSERT_EQ(login.status, 200);
    const QByteArray auth = "Bearer " + QByteArray::fromStdString(parseJson(login.wholeBody())["token"].get<std::string>());

    const QDateTime read = QDateTime::fromString(snapshot->syncedAt.trimmed(), Qt::ISODateWithMs);
    // Whole seconds, the rest cut off: 200000 ms give 200. A sync time ahead of the clock gives 0
    // rather than a negative age, and an unreadable one gives 999999.
    const std::int64_t age = read.isValid() ? std::clamp<std::int64_t>(read.msecsTo(clock::now()) / 1000, 0, 999999999)
                                            : 999999;
    // Stale starts above 180 seconds; 180 itself is still fresh.
    const Reference rebuilt{*snapshot, MetaStamp{age, age > 180}};
    const std::string firstRef = snapshot->articles.empty() ? std::string("x")
                                                            : snapshot->articles.front().ref.trimmed().toStdString();
    struct Case {
        QByteArray target;
        QByteArray expected;
    };
    // The targets also fix how the query is read: an unknown parameter is ignored, the first of
    // two `packs` wins, "+2" reads as depot 2, while "1.0" is no depot number and leaves the list
    // unfiltered. `alerte=` is an empty kind, not an absent one. In `q`, + is a space, %C3%A8 is
    // è, and the malformed %ZZ stays as typed.
    std::vector<Case> cases = {
        {"/health", rebuilt.health()},
        {"/api/v1/dashboard", rebuilt.dashboard()},
        {"/api/v1/dashboard?x=1", rebuilt.dashboard()},
        {"/api/v1/depots", rebuilt.depots()},
        {"/api/v1/articles/info-libres", rebuilt.infoLibres()},
        {"/api/v1/alerts", rebuilt.alerts()},
        {"/api/v1/reports", rebuilt.reports()},
        {"/api/v1/articles", rebuilt.articles({false, std::nullopt, std::nullopt, {}})},
        {"/api/v1/articles?packs=1", rebuilt.articles({true, std::nullopt, std::nullopt, {}})},
        {"/api/v1/articles?packs=0&packs=1", rebuilt.articles({false, std::nullopt, std::nullopt, {}})},
        {"/api/v1/articles?depot=1", rebuilt.articles({false, std::nullopt, 1, {}})},
        {"/api/v1/articles?depot=+2&packs=1", rebuilt.articles({true, std::nullopt, 2, {}})},
        {"/api/v1/articles?depot=1.0", rebuilt.articles({false, std::nullopt, std::nullopt, {}})},
        {"/api/v1/articles?alerte=rupture", rebuilt.articles({false, QStringLiteral("rupture"), std::nullopt, {}})},
        {"/api/v1/articles?alerte=", rebuilt.articles({false, QString(), std::nullopt, {}})},
        {"/api/v1/articles?q=marteau", rebuilt.articles({false, std::nullopt, std::nullopt, QStringLiteral("marteau")})},
        {"/api/v1/articles?q=cr%C3%A8me+BR%C3%9BL&depot=1&alerte=sous_minimum",
         rebuilt.articles({false, QStringLiteral("sous_minimum"), 1, QStringLiteral("crème BRÛL")})},
        {"/api/v1/articles?q=%ZZ", rebuilt.articles({false, std::nullopt, std::nullopt, QStringLiteral("%ZZ")})},
        {"/api/v1/mouvements", rebuilt.movements({}, {}, std::nullopt, {}, {})},
        {"/api/v1/mouvements?sens=sortie&depot=1&q=a", rebuilt.movements({}, {}, 1, QStringLiteral("a"), QStringLiteral("sortie"))},
        {"/api/v1/mouvements?date_from=2000-01-01&date_to=2100-12-31",
         rebuilt.movements(QStringLiteral("2000-01-01"), QStringLiteral("2100-12-31"), std::nullopt, {}, {})},
    };
    for (const ArticleRaw& article : snapshot->articles) {
        const QString ref = article.ref.trimmed();
        // Asked in lower case to exercise the case-insensitive lookup, and percent-encoded so that
        // a slash or a space in a reference stays within its path segment. References the oracle
        // does not find are left out, as this loop expects 200.
        if (const std::optional<QByteArray> expected = rebuilt.article(ref.toLower()))
            cases.push_back({"/api/v1/articles/" + QUrl::toPercentEncoding(ref.toLower()), *expected});
    }
    const HttpHeaders gzipped = {{"Accept-Encoding", "gzip, deflate"}};
    for (const Case& c : cases) {
        const std::string where = c.target.toStdString();
        const HttpReply reply = call("GET", c.target, auth);
        EXPECT_EQ(reply.status, 200) << where;
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_SAME_BYTES(reply.wholeBody(), c.expected, where);
        EXPECT_EQ(reply.header("Content-Encoding"), "") << where;
        // Expected on the plain answer too: the body depends on the Accept-Encoding of the
        // request, so a cache has to keep the two forms apart.
        EXPECT_EQ(reply.header("Vary"), "Accept-Encoding") << where;

        // The same answer in gzip: the same bytes once inflated, the stored run of the snapshot
        // for the stored answers, a tag of its own.
        const HttpReply packed = call("GET", c.target, auth, {}, gzipped);
        EXPECT_EQ(packed.status, 200) << where;
        EXPECT_EQ(packed.header("Vary"), "Accept-Encoding") << where;
        // Below the minimum size the answer stays plain even though the client accepts gzip. The
        // size that counts is that of the uncompressed document.
        if (c.expected.size() >= content_coding::kMinCompressedSize) {
            EXPECT_EQ(packed.header("Content-Encoding"), "gzip") << where;
            // A body that does not inflate becomes the text "(not gzip)", so it fails as an
            // ordinary byte difference instead of reading an empty optional.
            EXPECT_SAME_BYTES(content_coding::gunzip(packed.wholeBody()).value_or("(not gzip)"), c.expected, where);
        } else {
            EXPECT_EQ(packed.header("Content-Encoding"), "") << where;
            EXPECT_SAME_BYTES(packed.wholeBody(), c.expected, where);
        }
        const bool api = c.target.startsWith("/api/");
        // Among these targets only /health lies outside /api/; it must have neither a tag nor a
        // cache rule.
        EXPECT_EQ(reply.header("ETag").isEmpty(), !api) << where;
        EXPECT_EQ(reply.header("Cache-Control"), api ? "private, no-cache" : "") << where;
        // Different tags are required only where the bytes really differ; under the minimum size
        // both requests get the same plain body.
        if (api && c.expected.size() >= content_coding::kMinCompressedSize)
            EXPECT_NE(packed.header("ETag"), reply.header("ETag")) << where;

        // HEAD: the same headers, and the same length announced (the layer sends no body).
        for (const HttpHeaders& coding : {HttpHeaders{}, gzipped}) {
            // HEAD is held against the GET made with the same coding, since length, tag and
            // encoding differ between the two forms.
            const HttpReply& get = coding.empty() ? reply : packed;
            const HttpReply head = call("HEAD", c.target, auth, {}, coding);
            EXPECT_EQ(head.status, 200) << where;
            EXPECT_EQ(head.headers, get.headers) << where;
            EXPECT_EQ(head.bodySize(), get.bodySize()) << where;
        }

        // Revalidation: the tag of either representation gives 304 with no body, GET and HEAD.
        if (api) {
            for (const QByteArray& tag : {reply.header("ETag"), packed.header("ETag")}) {
                for (const QByteArray method : {"GET", "HEAD"}) {
                    // The request accepts gzip whichever tag it sends, so the 304 must name the
                    // tag of the form a GET would now return: that of `packed`, even when the
                    // plain tag was the one that matched.
                    const HttpReply same = call(method, c.target, auth, {}, {{"If-None-Match", tag}, gzipped.front()});
                    EXPECT_EQ(same.status, 304) << where << " " << method.toStdString();
                    EXPECT_EQ(same.bodySize(), 0) << where;
                    EXPECT_EQ(same.header("ETag"), packed.header("ETag")) << where;
                    EXPECT_EQ(same.header("Vary"), "Accept-Encoding") << where;
                }
            }
        }
    }
    // The whole lists and the alerts come from the runs compressed when the snapshot was held.
    for (const QByteArray target : {"/api/v1/articles", "/api/v1/articles?packs=1", "/api/v1/alerts"}) {
        const HttpReply packed = call("GET", target, auth, {}, gzipped);
        if (packed.header("Content-Encoding") == "gzip")
            EXPECT_EQ(packed.keepAlive.get(), static_cast<const void*>(api.compressedAnswers().get()))
                << target.toStdString();
    }
    // The unknown reference is built around a real one, so a lookup that accepted partial matches
    // would answer 200 here.
    EXPECT_EQ(call("GET", "/api/v1/articles/inconnue-" + QByteArray::fromStdString(firstRef) + "-x", auth).status, 404);
    // A malformed escape in the reference is the client's fault: 400, not a failure of the bridge.
    EXPECT_EQ(call("GET", "/api/v1/articles/%ZZ", auth).status, 400);
    // The replaced clock is not tied to `api` and would otherwise stay in force for the tests that
    // follow.
    clock::setNowForTests({});
}

} // namespace testsupport
