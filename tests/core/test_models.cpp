/*
 * Checks how loosely typed JSON becomes records and how records become JSON bytes again. The first
 * tests fix the scalar and list coercions alone; the record tests then rely on the same rules
 * through fromJson and toJson. Expected results are mostly exact text, so key order, number format
 * and escaping count as much as values. A wrong scalar falls back to a default, while a wrong list
 * raises BridgeError. The sample snapshot feeds both the round trip and the comparison of direct
 * writing with the document, so a change to it affects both.
 */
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
    // A comma is read as the decimal point, and halves round away from zero: 2,5 gives 3 and -2,5
    // gives -3, where truncation would give 2 and -2.
    EXPECT_EQ(asInt(Json("2,5")), 3);
    EXPECT_EQ(asInt(Json("-2,5")), -3);
    EXPECT_EQ(asInt(Json(7.4)), 7);
    EXPECT_EQ(asInt(Json(2.5)), 3);
    EXPECT_EQ(asInt(Json()), 0);
    EXPECT_EQ(asInt(Json(true)), 0); // "true" does not read as a number
    // A number too large for an int falls back to 0 instead of being clamped to the largest int.
    EXPECT_EQ(asInt(Json("1e300")), 0);

    // Texts are trimmed and compared without case, so " TRUE " is true. A text that reads as a
    // number is true when it is not zero ("-1" is true, "0,0" is false), and other words, even
    // "yes", are false.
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
    // The space groups thousands and the comma marks decimals, so the text reads as 1234.5 and
    // does not stop at 1.
    EXPECT_DOUBLE_EQ(asDouble(Json("1 234,5")), 1234.5);
    EXPECT_DOUBLE_EQ(asDouble(Json::array()), 0.0);
}

TEST(Coercions, StringsAndInfoMap)
{
    // Entries are trimmed before the blank check, so "   " disappears like "". Numbers and
    // booleans stay as their text, which leaves four of the six entries.
    const Json barcodes = Json::parse(R"([" 123 ", "", "   ", "456", 7, true])");
    EXPECT_EQ(_strings(barcodes), (QStringList{"123", "456", "7", "true"}));
    // Null counts as an empty list, but a text or an object is refused: taking "abc" as no
    // barcodes would lose data silently.
    EXPECT_TRUE(_strings(Json()).isEmpty());
    EXPECT_THROW(_strings(Json("abc")), BridgeError);
    EXPECT_THROW(_strings(Json::object()), BridgeError);

    // Labels are trimmed before they are compared, so " Couleur " and "Couleur" are one entry: the
    // later value "bleu" wins at the first one's place. The two blank labels are dropped, and a
    // null value keeps its label with an empty text, hence three entries out of six.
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
    // A type without a name of its own gets "Mouvement" and its number, negative ones included.
    // Types 4 and 5 share one label, so a label cannot be turned back into its type.
    EXPECT_EQ(docLabel(8), QStringLiteral("Mouvement 8"));
    EXPECT_EQ(docLabel(4), QStringLiteral("Avoir"));
    EXPECT_EQ(docLabel(5), QStringLiteral("Avoir"));
    EXPECT_EQ(docLabel(11), QStringLiteral("Préparation d'achat"));
    EXPECT_EQ(docLabel(-1), QStringLiteral("Mouvement -1"));
}

TEST(Records, DepotReadsLegacyKeysAndWritesBoth)
{
    // With only the older key "no" present, its value fills depotNo. Writing gives the name under
    // both "intitule" and "depot", so readers of either key find it.
    const DepotInfo d = DepotInfo::fromJson(Json::parse(R"({"no": 3, "intitule": "Atelier"})"));
    EXPECT_EQ(d.depotNo, 3);
    EXPECT_EQ(d.intitule, QStringLiteral("Atelier"));
    EXPECT_EQ(dumpCompact(d.toJson()), QByteArray(R"({"depot_no":3,"intitule":"Atelier","depot":"Atelier","principal":false})"));
    // When both generations of keys are present, "depot_no" and "depot" win over "no" and
    // "intitule".
    const DepotInfo both = DepotInfo::fromJson(Json::parse(R"({"no": 3, "depot_no": 4, "intitule": "A", "depot": "B"})"));
    EXPECT_EQ(both.depotNo, 4);
    EXPECT_EQ(both.intitule, QStringLiteral("B"));
}

// Each record read from odd values and written back: every key in its place, each with its
// coercion (texts of numbers and lists, decimal commas, rounding, flags, older keys, derived labels).
TEST(Records, EachFieldReadWithItsCoercionAndWrittenInItsPlace)
{
    using ReadWrite = QByteArray (*)(const Json&);
    // The pointer only carries the record type for template deduction and is never read, so a null
    // one will do. The inner lambda captures nothing, which lets it convert to the plain function
    // pointer the table stores.
    const auto via = []<typename Record>(Record*) -> ReadWrite {
        return [](const Json& object) { return dumpCompact(Record::fromJson(object).toJson()); };
    };
    // Some rows show fallbacks: a null "depot_no" gives way to "no", and an object where a text is
    // wanted becomes its compact JSON. The movement's "libelle" is ignored on reading and derived
    // from type 6 on writing, hence "Facture" in place of "ignoré".
    const struct {
        ReadWrite readWrite;
        const char* input;
        const char* written;
    } cases[] = {
        {via((Societe*)nullptr), R"({"raison": 5, "capital": "12 000,50", "siret": 81234567800019, "site": null, "pays": ["F"]})",
         R"({"raison":"5","profession":"","adresse":"","complement":"","code_postal":"","ville":"","pays":"[\"F\"]",)"
         R"("siret":"81234567800019","ape":"","identifiant":"","telephone":"","telecopie":"","email":"","site":"","capital":12000.5})"},
        {via((DepotInfo*)nullptr), R"({"no": "2,5", "intitule": 7, "principal": "TRUE"})",
         R"({"depot_no":3,"intitule":"7","depot":"7","principal":true})"},
        {via((DepotInfo*)nullptr), R"({"no": 3, "depot_no": null, "intitule": "I", "depot": {"a": 1}, "principal": 0.5})",
         R"({"depot_no":3,"intitule":"{\"a\":1}","depot":"{\"a\":1}","principal":true})"},
        {via((ArticleRaw*)nullptr),
         R"({"ref": 12, "designation": null, "famille": true, "famille_nom": [1], "code_barre": 1.5, "codes_barres": [" a ", 1, ""],
             "suivi_stock": "1", "prix_achat": "1 234,5", "prix_vente": "x", "sommeil": 2,
             "infos_libres": {" x ": " y ", "x": "z", "n": 3}, "nomenclature_type": "2,5"})",
         R"({"ref":"12","designation":"","famille":"true","famille_nom":"[1]","code_barre":"1.5","codes_barres":["a","1"],)"
         R"("suivi_stock":true,"prix_achat":1234.5,"prix_vente":0.0,"sommeil":true,"infos_libres":{"x":"z","n":"3"},"nomenclature_type":3})"},
        {via((StockRaw*)nullptr),
         R"({"ref": "A", "depot_no": 2.5, "depot": 3, "qte_stock": "1,5", "qte_reservee": true, "qte_commandee": "-.5",
             "qte_mini": null, "qte_maxi": 1e21, "montant_stock": "12.500000"})",
         R"({"ref":"A","depot_no":3,"depot":"3","qte_stock":1.5,"qte_reservee":0.0,"qte_commandee":-0.5,"qte_mini":0.0,)"
         R"("qte_maxi":1e+21,"montant_stock":12.5})"},
        {via((Movement*)nullptr),
         R"({"date_doc": "2026-03-01", "piece": 1, "domaine": "1", "type_doc": "6", "libelle": "ignoré", "ref": "A",
             "designation": "D", "qte": "-2,5", "depot_no": "x", "depot": "P"})",
         R"({"date_doc":"2026-03-01","piece":"1","domaine":1,"type_doc":6,"libelle":"Facture","ref":"A","designation":"D",)"
         R"("qte":-2.5,"depot_no":0,"depot":"P"})"},
        {via((NomenclatureLine*)nullptr), R"({"ref": "K", "component_ref": "A", "qte": "3", "variable": "0"})",
         R"({"ref":"K","component_ref":"A","qte":3.0,"variable":false})"},
        {via((Snapshot*)nullptr), R"({"company": 7, "societe": "x", "depots": null, "info_libre_labels": [" a ", ""]})",
         R"({"server":"","company":"7","synced_at":"","societe":{"raison":"","profession":"","adresse":"","complement":"",)"
         R"("code_postal":"","ville":"","pays":"","siret":"","ape":"","identifiant":"","telephone":"","telecopie":"","email":"",)"
         R"("site":"","capital":0.0},"depots":[],"articles":[],"stocks":[],"mouvements":[],"info_libre_labels":["a"],"nomenclature":[]})"},
    };
    // The input is only parsed, so its key order and layout are free; the written side is compared
    // as text and must match to the byte.
    for (const auto& c : cases)
        EXPECT_EQ(c.readWrite(Json::parse(c.input)).toStdString(), c.written) << c.input;
}

// With several lists broken, the refusal names the labels, then the bills of materials, then the
// other lists in their order (a list of barcodes counts with its articles).
TEST(Records, BrokenListsAreNamedInTheirOrder)
{
    // Each row repairs or removes the list named by the row above, so the next one in the order
    // comes to light. In the third row the barcodes are broken too, yet "depots" is named because
    // it is checked before the articles.
    const struct {
        const char* input;
        const char* named;
    } cases[] = {
        {R"({"mouvements": 1, "stocks": 2, "articles": 3, "depots": 4, "nomenclature": 5, "info_libre_labels": 6})", "info_libre_labels"},
        {R"({"mouvements": 1, "stocks": 2, "articles": 3, "depots": 4, "nomenclature": 5})", "nomenclature"},
        {R"({"mouvements": 1, "stocks": 2, "articles": [{"codes_barres": 3}], "depots": 4})", "depots"},
        {R"({"mouvements": 1, "stocks": 2, "articles": [{"codes_barres": 3}]})", "codes_barres"},
        {R"({"mouvements": 1, "stocks": 2, "articles": 3})", "articles"},
        {R"({"mouvements": 1, "stocks": 2})", "stocks"},
    };
    for (const auto& c : cases) {
        try {
            (void)Snapshot::fromJson(Json::parse(c.input));
            // Reached only when the broken document was accepted; the failure is recorded and the
            // remaining rows still run.
            ADD_FAILURE() << c.input;
        } catch (const BridgeError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Lecture enregistrée illisible : « %1 » doit être une liste.").arg(c.named));
        }
    }
}

namespace {
// The round trip test looks for some of these values as literal text (12.0, 0.1, 1e+21, type 2),
// so changing one here means changing it there.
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
    // Accents, quotes and a line break force multi-byte text and escapes through both writing and
    // reading.
    a.designation = "Crème brûlée \"extra\"\n";
    a.codesBarres = {"123", "456"};
    a.suiviStock = true;
    // 0.1 has no exact binary form and 1e21 needs an exponent, so the pair checks that reals are
    // written short and read back unchanged.
    a.prixAchat = 0.1;
    a.prixVente = 1e21;
    a.infosLibres = {{"Couleur", "rouge"}, {"Prix de vente", "12,50"}};
    a.nomenclatureType = 2;
    s.articles = {a};
    s.stocks = {{{12, 0.5, 0, 5, 10, 123.456}, "A1", 1, "Principal"}};
    // No label is given between the type and the reference, since the record derives it from type
    // 6.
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
    // A whole real keeps its ".0", unlike integers such as the type below.
    EXPECT_TRUE(first.contains(R"("qte_stock":12.0)"));
    EXPECT_TRUE(first.contains(R"("prix_achat":0.1)"));
    EXPECT_TRUE(first.contains(R"("prix_vente":1e+21)"));
    EXPECT_TRUE(first.contains(R"("libelle":"Facture")"));
    // The closing brace in the searched text also checks that this key is the last one of the
    // article.
    EXPECT_TRUE(first.contains(R"("nomenclature_type":2})"));
    EXPECT_TRUE(first.startsWith(R"({"server":"localhost\\SAGE100C","company":"BIJOU","synced_at":)"));
    const Snapshot back = Snapshot::fromJson(parseJson(first));
    EXPECT_EQ(back, s);
    // The second writing catches what record equality can miss: 0.0 and -0.0, for example, compare
    // equal but are written differently.
    EXPECT_EQ(dumpCompact(back.toJson()), first);
}

TEST(Records, SnapshotArraysMustBeArrays)
{
    // A null list and the absent ones read as empty without touching the other fields.
    const Snapshot empty = Snapshot::fromJson(Json::parse(R"({"company": "X", "depots": null})"));
    EXPECT_TRUE(empty.depots.empty());
    EXPECT_EQ(empty.company, QStringLiteral("X"));
    for (const char* key : {"nomenclature", "depots", "articles", "stocks", "mouvements", "info_libre_labels"}) {
        // A fresh object for each key leaves a single broken list, so each refusal is proven on
        // its own.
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
    // The list given for "societe" must not throw either: only the fields that hold lists refuse a
    // wrong kind.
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
    // A missing or empty folder would otherwise let the loop run zero times and the test pass
    // without checking anything.
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        bool parsed = false;
        try {
            const Json value = parseJson(bytes);
            // Set before the snapshot is read, so a valid document that Snapshot refuses with
            // BridgeError still counts as parsed.
            parsed = true;
            if (value.is_object())
                (void)Snapshot::fromJson(value);
        } catch (const Json::exception&) {
        } catch (const BridgeError&) {
        }
        // Files with neither prefix may be accepted or refused; they only have to come through
        // without a crash or a hang.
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
    // Covers controls with and without a short escape, the quote and backslash that need one, the
    // slash that does not, and characters of two, three and four UTF-8 bytes.
    edges.company = QStringLiteral("\x01\x1f\t\"\\/ \u00e9\u20ac\U0001F600");
    // A high surrogate followed by "x" and a low one at the end: neither forms a pair, so neither
    // has a valid UTF-8 form.
    edges.server = QString(QChar(0xD800)) + QStringLiteral("x") + QString(QChar(0xDC00));
    // A JSON object holds a key once, so the direct writer must settle the repeated "Couleur" as
    // the document does. The two lone surrogates differ as labels but can become the same key once
    // replaced in UTF-8. The empty label, dropped on reading, can still be set directly in a
    // record.
    edges.articles[0].infosLibres = {{"Couleur", "rouge"}, {"Poids", "1"}, {"Couleur", "bleu"},
                                     {QString(QChar(0xD800)), "a"}, {QString(QChar(0xD801)), "b"}, {"", ""}};
    edges.articles[0].prixAchat = -0.0;
    edges.articles[0].codesBarres = {};
    edges.stocks[0].qteStock = 1e-7;
    // JSON has no NaN, so both writers must agree on what replaces it. NaN never equals itself
    // either, which is why this test compares bytes and not records.
    edges.stocks[0].montantStock = std::numeric_limits<double>::quiet_NaN();
    // A second stock line brings in the separator between elements, which a list of one never
    // shows.
    edges.stocks.push_back(edges.stocks[0]);
    edges.stocks.back().qteMaxi = 123456789012.5;
    edges.mouvements[0].typeDoc = 99;
    edges.mouvements[0].domaine = -1;
    edges.depots.clear();
    cases.push_back(edges);
    for (const Snapshot& s : cases)
        EXPECT_EQ(s.toJsonBytes().toStdString(), dumpCompact(s.toJson()).toStdString());
}
