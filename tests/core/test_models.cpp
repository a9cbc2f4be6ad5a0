#include "core/models.h"

#include "core/bridge_error.h"
#include "test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <limits>

using namespace mervantole;

TEST(Coercions, AsIntAsBoolAsDouble)
{
    EXPECT_EQ(asInt(Json("2,5")), 3);
    EXPECT_EQ(asInt(Json("-2,5")), -3);
    EXPECT_EQ(asInt(Json(7.4)), 7);
    EXPECT_EQ(asInt(Json(2.5)), 3);
    EXPECT_EQ(asInt(Json()), 0);
    EXPECT_EQ(asInt(Json(true)), 0); // "true" does not read as a number
    EXPECT_EQ(asInt(Json("1e300")), 0);

    const struct {
        Json value;
        bool expected;
    } bools[] = {
        {Json(" TRUE "), true}, {Json("0.0"), false}, {Json("x"), false}, {Json(2), true},
        {Json("2"), true},      {Json("-1"), true},   {Json("yes"), false}, {Json("0,0"), false},
        {Json(), false},        {Json(""), false},    {Json(true), true}, {Json(false), false},
        {Json("1"), true},      {Json(0), false},     {Json(0.5), true},
    };
    for (const auto& c : bools)
        EXPECT_EQ(asBool(c.value), c.expected) << c.value.dump();

    EXPECT_DOUBLE_EQ(asDouble(Json(3)), 3.0);
    EXPECT_DOUBLE_EQ(asDouble(Json("1 234,5")), 1234.5);
    EXPECT_DOUBLE_EQ(asDouble(Json::array()), 0.0);
}

TEST(Coercions, StringsAndInfoMap)
{
    const Json barcodes = Json::parse(R"([" 123 ", "", "   ", "456", 7, true])");
    EXPECT_EQ(_strings(barcodes), (QStringList{"123", "456", "7", "true"}));
    EXPECT_TRUE(_strings(Json()).isEmpty());
    EXPECT_THROW(_strings(Json("abc")), BridgeError);
    EXPECT_THROW(_strings(Json::object()), BridgeError);

    const Json infos = Json::parse(R"({" Couleur ": " rouge ", "": "x", "  ": "y", "Poids": 2.5, "Couleur": "bleu", "Vide": null})");
    const InfoMap map = _infoMap(infos);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0], (std::pair<QString, QString>{"Couleur", "bleu"}));
    EXPECT_EQ(map[1], (std::pair<QString, QString>{"Poids", "2.5"}));
    EXPECT_EQ(map[2], (std::pair<QString, QString>{"Vide", ""}));
    EXPECT_TRUE(_infoMap(Json::array()).empty());
}

TEST(Records, DocLabels)
{
    EXPECT_EQ(docLabel(8), QStringLiteral("Mouvement 8"));
    EXPECT_EQ(docLabel(4), QStringLiteral("Avoir"));
    EXPECT_EQ(docLabel(5), QStringLiteral("Avoir"));
    EXPECT_EQ(docLabel(11), QStringLiteral("Préparation d'achat"));
    EXPECT_EQ(docLabel(-1), QStringLiteral("Mouvement -1"));
}

TEST(Records, DepotReadsLegacyKeysAndWritesBoth)
{
    const DepotInfo d = DepotInfo::fromJson(Json::parse(R"({"no": 3, "intitule": "Atelier"})"));
    EXPECT_EQ(d.depotNo, 3);
    EXPECT_EQ(d.intitule, QStringLiteral("Atelier"));
    EXPECT_EQ(dumpCompact(d.toJson()), QByteArray(R"({"depot_no":3,"intitule":"Atelier","depot":"Atelier","principal":false})"));
    const DepotInfo both = DepotInfo::fromJson(Json::parse(R"({"no": 3, "depot_no": 4, "intitule": "A", "depot": "B"})"));
    EXPECT_EQ(both.depotNo, 4);
    EXPECT_EQ(both.intitule, QStringLiteral("B"));
}

namespace {
Snapshot sampleSnapshot()
{
    Snapshot s;
    s.server = "localhost\\SAGE100C";
    s.company = "BIJOU";
    s.syncedAt = "2026-03-04T09:05:07.123";
    s.societe.raison = "Bijou SARL — Œuvres";
    s.societe.capital = 12000;
    s.depots = {{1, "Principal", true}, {2, "Dépôt 2", false}};
    ArticleRaw a;
    a.ref = "A1";
    a.designation = "Crème brûlée \"extra\"\n";
    a.codesBarres = {"123", "456"};
    a.suiviStock = true;
    a.prixAchat = 0.1;
    a.prixVente = 1e21;
    a.infosLibres = {{"Couleur", "rouge"}, {"Prix de vente", "12,50"}};
    a.nomenclatureType = 2;
    s.articles = {a};
    s.stocks = {{{12, 0.5, 0, 5, 10, 123.456}, "A1", 1, "Principal"}};
    s.mouvements = {{"2026-03-01 00:00:00", "FA001", 0, 6, "A1", "Crème", -2.5, 1, "Principal"}};
    s.infoLibreLabels = {"Couleur", "Prix de vente"};
    s.nomenclature = {{"K1", "A1", 2, false}};
    return s;
}
} // namespace

TEST(Records, SnapshotRoundTripIsByteIdentical)
{
    const Snapshot s = sampleSnapshot();
    const QByteArray first = dumpCompact(s.toJson());
    EXPECT_TRUE(first.contains(R"("qte_stock":12.0)"));
    EXPECT_TRUE(first.contains(R"("prix_achat":0.1)"));
    EXPECT_TRUE(first.contains(R"("prix_vente":1e+21)"));
    EXPECT_TRUE(first.contains(R"("libelle":"Facture")"));
    EXPECT_TRUE(first.contains(R"("nomenclature_type":2})"));
    EXPECT_TRUE(first.startsWith(R"({"server":"localhost\\SAGE100C","company":"BIJOU","synced_at":)"));
    const Snapshot back = Snapshot::fromJson(parseJson(first));
    EXPECT_EQ(back, s);
    EXPECT_EQ(dumpCompact(back.toJson()), first);
}

TEST(Records, SnapshotArraysMustBeArrays)
{
    const Snapshot empty = Snapshot::fromJson(Json::parse(R"({"company": "X", "depots": null})"));
    EXPECT_TRUE(empty.depots.empty());
    EXPECT_EQ(empty.company, QStringLiteral("X"));
    for (const char* key : {"nomenclature", "depots", "articles", "stocks", "mouvements", "info_libre_labels"}) {
        Json bad = Json::object();
        bad[key] = "text";
        EXPECT_THROW(Snapshot::fromJson(bad), BridgeError) << key;
    }
    EXPECT_THROW(Snapshot::fromJson(Json::parse(R"({"articles": [{"codes_barres": 5}]})")), BridgeError);
    // Elements that are not objects are skipped.
    const Snapshot skipped = Snapshot::fromJson(Json::parse(R"({"articles": [1, "x", {"ref": "A"}]})"));
    ASSERT_EQ(skipped.articles.size(), 1u);
    EXPECT_EQ(skipped.articles[0].ref, QStringLiteral("A"));
}

TEST(Records, ScalarsOfUnexpectedKindsNeverFail)
{
    const Snapshot s = Snapshot::fromJson(Json::parse(
        R"({"server": 5, "company": true, "societe": [1], "stocks": [{"ref": 12, "depot_no": "2,5", "qte_stock": "1 234,5", "qte_mini": null}]})"));
    EXPECT_EQ(s.server, QStringLiteral("5"));
    EXPECT_EQ(s.company, QStringLiteral("true"));
    ASSERT_EQ(s.stocks.size(), 1u);
    EXPECT_EQ(s.stocks[0].ref, QStringLiteral("12"));
    EXPECT_EQ(s.stocks[0].depotNo, 3);
    EXPECT_DOUBLE_EQ(s.stocks[0].qteStock, 1234.5);
}

// The JSON reader of our files must take every valid document, reject every invalid one, and
// never crash or hang on the rest.
TEST(Records, JsonTestSuite)
{
    const QDir dir(testsupport::testdataDir() + QStringLiteral("/json-parsing"));
    const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        bool parsed = false;
        try {
            const Json value = parseJson(bytes);
            parsed = true;
            if (value.is_object())
                (void)Snapshot::fromJson(value);
        } catch (const Json::exception&) {
        } catch (const BridgeError&) {
        }
        if (name.startsWith(u"y_"))
            EXPECT_TRUE(parsed) << name.toStdString();
        if (name.startsWith(u"n_"))
            EXPECT_FALSE(parsed) << name.toStdString();
    }
}

// snapshot.json and the stock push are written straight from the records: the bytes must be those
// of the document, edge cases included (repeated labels, broken surrogates, controls, reals).
TEST(Records, DirectWritingGivesTheDocumentsBytes)
{
    std::vector<Snapshot> cases = {Snapshot(), sampleSnapshot()};
    Snapshot edges = sampleSnapshot();
    edges.company = QStringLiteral("\x01\x1f\t\"\\/ \u00e9\u20ac\U0001F600");
    edges.server = QString(QChar(0xD800)) + QStringLiteral("x") + QString(QChar(0xDC00));
    edges.articles[0].infosLibres = {{"Couleur", "rouge"}, {"Poids", "1"}, {"Couleur", "bleu"},
                                     {QString(QChar(0xD800)), "a"}, {QString(QChar(0xD801)), "b"}, {"", ""}};
    edges.articles[0].prixAchat = -0.0;
    edges.articles[0].codesBarres = {};
    edges.stocks[0].qteStock = 1e-7;
    edges.stocks[0].montantStock = std::numeric_limits<double>::quiet_NaN();
    edges.stocks.push_back(edges.stocks[0]);
    edges.stocks.back().qteMaxi = 123456789012.5;
    edges.mouvements[0].typeDoc = 99;
    edges.mouvements[0].domaine = -1;
    edges.depots.clear();
    cases.push_back(edges);
    for (const Snapshot& s : cases)
        EXPECT_EQ(s.toJsonBytes().toStdString(), dumpCompact(s.toJson()).toStdString());
}
