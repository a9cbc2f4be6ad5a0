// The answers computed once per snapshot against the same answers rebuilt on every request by the
// tests' own catalogue oracle (tests/support/catalogue_oracle.h) as JSON documents: byte for byte,
// route by route, on a small company made of edge cases (the sample company read through the
// `sqlcmd` stand-in: tests/controller/test_sample_answers.cpp).

#include "catalogue/catalogue.h"
#include "config/bridge_config.h"
#include "core/clock.h"
#include "lan/content_coding.h"
#include "lan/local_api.h"
#include "catalogue_oracle.h"
#include "snapshot_builders.h"
#include "stored_answers_check.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace mervantole;
using testsupport::compareEveryAnswer;
using testsupport::compareEveryRoute;
using testsupport::runTask;

namespace {

// ---- A company made of edge cases

using testsupport::article;

// Everything after qte defaults to 0, so a line names just the figures its case needs. The order
// is reserved, minimum, maximum, amount: the A1 line below reads 10 in stock, 12 reserved, minimum
// 5, maximum 8, worth 45. The ordered quantity is the same 1.25 everywhere.
StockRaw stock(const QString& ref, std::int64_t depotNo, const QString& depot, double qte, double reservee = 0,
               double mini = 0, double maxi = 0, double montant = 0)
{
    return testsupport::stock(ref, depotNo, depot,
                              StockFigures{.qteStock = qte,
                                           .qteReservee = reservee,
                                           .qteCommandee = 1.25,
                                           .qteMini = mini,
                                           .qteMaxi = maxi,
                                           .montantStock = montant});
}

std::shared_ptr<Snapshot> edgeCases()
{
    auto s = std::make_shared<Snapshot>();
    // The backslash, the quotes and, on the next line, the tab must each be escaped in JSON, so a
    // slip in escaping the header texts shows up as a byte difference.
    s->server = QStringLiteral("SRV\\SAGE \"100c\"");
    s->company = QStringLiteral("DÉMO\t1");
    s->syncedAt = QStringLiteral("2024-03-10T11:59:00.000");
    s->societe.raison = QStringLiteral("Mervantole SARL");
    // Beyond the range of a 64-bit integer (about 9.2e18), so this capital can only travel as a
    // floating-point number, and both sides must write it alike.
    s->societe.capital = 1e21;
    s->depots = {DepotInfo{1, QStringLiteral("Magasin"), true}, DepotInfo{2, QStringLiteral("Réserve"), false},
                 DepotInfo{3, QString(), false}};
    s->infoLibreLabels = {QStringLiteral("Couleur"), QStringLiteral("Poids \"net\"")};

    // The blanks around the reference and the designation must be gone from the views: the lookup
    // test below finds this article as "A1" with "Ciment gris".
    ArticleRaw a1 = article(QStringLiteral(" A1 "), QStringLiteral(" Ciment gris "));
    a1.famille = QStringLiteral(" MAT ");
    a1.familleNom = QStringLiteral("Matériaux");
    a1.codeBarre = QStringLiteral(" 111 ");
    // After trimming, "111" repeats the main bar code, " 112" and "112" are one code, and one
    // entry is empty.
    a1.codesBarres = {QStringLiteral("111"), QStringLiteral(" 112"), QString(), QStringLiteral("112")};
    a1.prixAchat = 4.5;
    a1.prixVente = 0.1;
    // The same label comes twice with two values, and "Poids" is not the label declared above,
    // which is Poids "net".
    a1.infosLibres = {{QStringLiteral("Couleur"), QStringLiteral("gris")},
                      {QStringLiteral("Poids"), QStringLiteral("1,5")},
                      {QStringLiteral("Couleur"), QStringLiteral("bleu")}};
    // Three articles answer to "a1" once blanks and case are ignored: " A1 ", "a1" and a second
    // "A1". The last one is added near the end of the vector, so a lookup that followed insertion
    // order would be seen.
    ArticleRaw a1Twin = article(QStringLiteral("a1"), QStringLiteral("Ciment blanc"));
    ArticleRaw a1Again = article(QStringLiteral("A1"), QStringLiteral("Ciment gris (doublon)"));
    ArticleRaw b2 = article(QStringLiteral("b2"), QStringLiteral("Crème brûlée œuf € \U0001F600 \x01"));
    b2.prixAchat = 2;
    b2.prixVente = 3;
    // A lone high surrogate has no UTF-8 form of its own, so both sides must replace it with the
    // same bytes.
    ArticleRaw broken = article(QStringLiteral("Z\u00E9"), QString(QChar(0xD800)) + QStringLiteral(" seul"));
    ArticleRaw cle = article(QStringLiteral("CLÉ 3"), QStringLiteral("Clé plate"));
    cle.famille = QStringLiteral("OUT");
    ArticleRaw sleeping = article(QStringLiteral("DORT"), QStringLiteral("En sommeil"));
    sleeping.sommeil = true;
    ArticleRaw blank = article(QStringLiteral("  "), QStringLiteral("Sans référence"));
    ArticleRaw kit = article(QStringLiteral("KIT1"), QStringLiteral("Kit ciment"), false);
    kit.nomenclatureType = 2;
    // KIT2 contains KIT1, itself a pack, while KIT3 is made of ABSENT, which no article carries.
    // Together they cover a pack inside a pack and a component that cannot be found.
    ArticleRaw kitNested = article(QStringLiteral("KIT2"), QStringLiteral("Kit double"), false);
    kitNested.nomenclatureType = 2;
    ArticleRaw kitBroken = article(QStringLiteral("KIT3"), QStringLiteral("Kit sans composant"), false);
    kitBroken.nomenclatureType = 2;
    // A pack sharing the reference "b2" with a plain article: stock lines and lookups for "b2" now
    // have two candidates.
    ArticleRaw kitSameRef = article(QStringLiteral("b2"), QStringLiteral("Kit au nom d'un article"), false);
    kitSameRef.nomenclatureType = 2;
    s->articles = {a1, a1Twin, b2, broken, cle, sleeping, blank, kit, kitNested, kitBroken, a1Again, kitSameRef};

    // The figures straddle the alert limits. A1 has 12 reserved for 10 in stock and exceeds its
    // maximum of 8, b2 has 2 for a minimum of 5, and CLÉ 3 is negative. The values 7.000001, 1e-7
    // and -0.00001 test how numbers are written, and ORPHELIN has neither an article nor a
    // declared depot.
    s->stocks = {stock(QStringLiteral("A1"), 1, QStringLiteral("Magasin"), 10, 12, 5, 8, 45),
                 stock(QStringLiteral("A1 "), 2, QStringLiteral("Réserve"), 0),
                 stock(QStringLiteral("b2"), 1, QStringLiteral("Magasin"), 2, 0, 5, 0, 4),
                 stock(QStringLiteral("b2"), 3, QString(), 7.000001, 0, 0, 3),
                 stock(QStringLiteral("CLÉ 3"), 2, QStringLiteral("Réserve"), -3, 1, 0, 0, -0.00001),
                 stock(QStringLiteral("a1"), 1, QStringLiteral("Magasin"), 1e-7),
                 stock(QStringLiteral("ORPHELIN"), 4, QStringLiteral("Dépôt fantôme"), 5)};
    s->nomenclature = {NomenclatureLine{QStringLiteral("KIT1"), QStringLiteral("A1"), 2, false},
                       NomenclatureLine{QStringLiteral("KIT1"), QStringLiteral("b2"), 0.5, false},
                       NomenclatureLine{QStringLiteral("KIT2"), QStringLiteral("KIT1"), 2, false},
                       NomenclatureLine{QStringLiteral("KIT2"), QStringLiteral("CLÉ 3"), 1, false},
                       NomenclatureLine{QStringLiteral("KIT3"), QStringLiteral("ABSENT"), 1, false},
                       NomenclatureLine{QStringLiteral("b2"), QStringLiteral("A1"), 1, true}};
    Movement m;
    m.dateDoc = QStringLiteral("2024-03-01T00:00:00");
    m.typeDoc = 16;
    m.ref = QStringLiteral("A1");
    m.designation = QStringLiteral("Ciment");
    m.qte = 5;
    m.depotNo = 1;
    m.depot = QStringLiteral("Magasin");
    m.piece = QStringLiteral("FA100");
    // The copies vary what filters and joins read: a reference in another case, a date without a
    // time, then a date cut to the year and a reference with blanks around it.
    Movement other = m;
    other.ref = QStringLiteral("a1");
    other.typeDoc = 3;
    other.dateDoc = QStringLiteral("2024-03-02");
    other.depotNo = 2;
    Movement shortDate = m;
    shortDate.dateDoc = QStringLiteral("2024");
    shortDate.ref = QStringLiteral(" b2 ");
    shortDate.typeDoc = 99;
    s->mouvements = {m, other, shortDate};
    return s;
}

TEST(StoredAnswers, EdgeCasesAreByteIdenticalToTheRebuiltAnswers)
{
    compareEveryAnswer(edgeCases());
    compareEveryRoute(edgeCases());
}

TEST(StoredAnswers, EmptyCompany)
{
    auto s = std::make_shared<Snapshot>();
    compareEveryAnswer(s);
    const auto views = CatalogueViews::build(s);
    EXPECT_EQ(views->dashboard().articles, 0);
    EXPECT_TRUE(views->alerts().empty());
}

TEST(StoredAnswers, WindowFiguresMatchTheDashboardAndAlertRows)
{
    const std::shared_ptr<Snapshot> s = edgeCases();
    // The typed figures and the oracle's documents start from the same snapshot object, so a
    // difference can only come from the computation.
    const auto views = CatalogueViews::build(s);
    const std::vector<ArticleView> items = oracle::buildItems(s->articles, s->stocks);
    const Json board = oracle::dashboardOf(items);
    const DashboardFigures& figures = views->dashboard();
    EXPECT_EQ(figures.articles, board["articles"].get<std::int64_t>());
    EXPECT_EQ(figures.depots, board["depots"].get<std::int64_t>());
    EXPECT_EQ(figures.ruptures, board["ruptures"].get<std::int64_t>());
    EXPECT_EQ(figures.sousMinimum, board["sous_minimum"].get<std::int64_t>());
    EXPECT_EQ(figures.surstocks, board["surstocks"].get<std::int64_t>());
    EXPECT_EQ(figures.reserves, board["reserves"].get<std::int64_t>());
    // Exact equality on a double is intended: a floating-point sum depends on the order of its
    // terms, so both sides have to add the same amounts in the same way.
    EXPECT_EQ(figures.valeur, board["valeur"].get<double>());
    EXPECT_EQ(toStd(figures.valeurSource), board["valeur_source"].get<std::string>());

    const Json rows = oracle::alertRows(items);
    // Fatal on a mismatch, because the loop indexes the views' rows with the oracle's count.
    ASSERT_EQ(views->alerts().size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const AlertRow& row = views->alerts()[i];
        Json mine = Json::object();
        mine["niveau"] = toStd(row.niveau);
        mine["ref"] = toStd(row.ref);
        mine["designation"] = toStd(row.designation);
        mine["depot"] = toStd(row.depot);
        mine["depot_no"] = row.depotNo;
        mine["qte"] = row.qte;
        mine["mini"] = row.mini;
        mine["maxi"] = row.maxi;
        mine["reservee"] = row.reservee;
        mine["manquant"] = row.manquant();
        mine["alertes"] = jsonTextArray(row.alertes());
        // manquant: the document holds an integer 0 where nothing is missing; compare as numbers.
        Json expected = rows[i];
        expected["manquant"] = expected["manquant"].get<double>();
        EXPECT_EQ(mine, expected) << i;
    }
}

TEST(StoredAnswers, LookupsForCountsAndDeliveries)
{
    const auto views = CatalogueViews::build(edgeCases());
    // "A1" (trimmed), "a1" and "A1" again: the first and the last in the list's order.
    const CatalogueViews::Article* first = views->firstArticle(QStringLiteral("a1"));
    // The last match is "a1", although the second "A1" was added after it: the views' list is
    // sorted with capitals before small letters, so "A1", "A1", "a1".
    const CatalogueViews::Article* last = views->lastArticle(QStringLiteral("a1"));
    ASSERT_TRUE(first && last);
    EXPECT_EQ(first->ref, QStringLiteral("A1"));
    EXPECT_EQ(first->designation, QStringLiteral("Ciment gris"));
    EXPECT_EQ(last->ref, QStringLiteral("a1"));
    const CatalogueViews::Line* line = views->lineOf(*first, 2);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->depot, QStringLiteral("Réserve"));
    // Depot 3 exists in the snapshot but A1 has no line there, so the answer is null and not an
    // empty line.
    EXPECT_EQ(views->lineOf(*first, 3), nullptr);
    // Packs are not articles one counts or receives.
    EXPECT_EQ(views->firstArticle(QStringLiteral("kit1")), nullptr);
    EXPECT_EQ(views->firstArticle(QStringLiteral("inconnue")), nullptr);
}

// ---- The sample company

} // namespace
