/*
 * Checks the catalogue's calculations on small hand-built inputs: alert levels, article and pack
 * views, summaries, search, movement filters and the reconciliation of deliveries with documents.
 * Most tests build raw articles and stock rows with the helpers below, pass them through one
 * catalogue function and compare the result with figures worked out by hand. Where a result
 * becomes JSON, the whole text is compared, so the order of keys and the form of numbers are part
 * of what is fixed. No test shares state with another.
 */
#include "catalogue/catalogue.h"
#include "snapshot_builders.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace mervantole;

// Readable failure messages for texts and lists of texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using testsupport::kit;
using testsupport::part;
using testsupport::tracked;

// A stock row in depot "D<n>".
StockRaw row(const QString& ref, std::int64_t depotNo, double qteStock, double qteReservee = 0, double qteMini = 0,
             double qteMaxi = 0, double montantStock = 0)
{
    // The figures after the depot number are stock, reserved, minimum, maximum and amount, so
    // row("A", 2, 20, 0, 0, 10) means 20 in stock with a maximum of 10. The ordered quantity is
    // not settable here. The depot's name follows from its number; a test that needs another name
    // overwrites it afterwards.
    return testsupport::stock(ref, depotNo, QStringLiteral("D%1").arg(depotNo),
                              StockFigures{.qteStock = qteStock,
                                           .qteReservee = qteReservee,
                                           .qteMini = qteMini,
                                           .qteMaxi = qteMaxi,
                                           .montantStock = montantStock});
}

// Comparing text rather than parsed documents also catches a changed key order or a 5.0 that
// turned into 5.
std::string compact(const Json& value) { return dumpCompact(value).toStdString(); }

QStringList refsOf(const std::vector<ArticleView>& items)
{
    QStringList refs;
    for (const ArticleView& item : items)
        refs << item.ref;
    return refs;
}

// Returns a pointer into the given list, or null when the reference is absent. The list has to
// outlive the pointer, so do not pass a temporary and keep the result.
const ArticleView* findRef(const std::vector<ArticleView>& items, const QString& ref)
{
    for (const ArticleView& item : items) {
        if (item.ref == ref)
            return &item;
    }
    return nullptr;
}

// Stock per depot, in the order of the view's lines. The tests compare these exactly, which works
// because the expected pack counts are whole numbers.
std::vector<double> countsOf(const ArticleView& view)
{
    std::vector<double> counts;
    for (const DepotStock& line : view.depots)
        counts.push_back(line.qteStock);
    return counts;
}

} // namespace

// ---- Alert levels

TEST(LineAlerts, RulesApplyInOrderWithStrictComparisons)
{
    struct Case {
        double stock, reserved, mini, maxi;
        QStringList expected;
    };
    // Zero stock below a minimum of 5 gives "rupture" alone, so the first two levels exclude each
    // other; the others add up. Equality raises nothing: 5 against a minimum of 5, 10 against a
    // maximum of 10, 5 reserved of 5. A maximum of 0 means no limit, as 100 in stock shows. With
    // -3 in stock, 0 reserved is already more than the stock, while -5 reserved is not. The row 3,
    // 4, 5, 2 triggers three alerts at once.
    const std::vector<Case> cases = {
        {0, 0, 5, 0, {"rupture"}},
        {4, 0, 5, 0, {"sous_minimum"}},
        {5, 0, 5, 0, {}},
        {5, 0, 0, 0, {}},
        {0.5, 0, 0, 0, {}},
        {-3, -5, 0, 0, {"rupture"}},
        {-3, 0, 0, 0, {"rupture", "reserve_superieure"}},
        {11, 0, 0, 10, {"surstock"}},
        {10, 0, 0, 10, {}},
        {100, 0, 0, 0, {}},
        {12, 15, 0, 10, {"surstock", "reserve_superieure"}},
        {5, 5, 0, 0, {}},
        {-2, -1, 0, 0, {"rupture", "reserve_superieure"}},
        {0, 1, 5, 0, {"rupture", "reserve_superieure"}},
        {3, 4, 5, 2, {"sous_minimum", "surstock", "reserve_superieure"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lineAlerts(c.stock, c.reserved, c.mini, c.maxi), c.expected)
            << c.stock << " " << c.reserved << " " << c.mini << " " << c.maxi;
    }
}

// The result depends on rank, not on position: "rupture" wins from second place. Unknown names
// rank behind the known ones, and between two unknown names the earlier is kept. An empty list
// gives no level at all.
TEST(Worst, LowestRankWinsAndEarlierOnTies)
{
    struct Case {
        QStringList alertes;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"reserve_superieure"}, "reserve_superieure"},
        {{"surstock", "rupture"}, "rupture"},
        {{"reserve_superieure", "surstock", "sous_minimum"}, "sous_minimum"},
        {{"autre", "reserve_superieure"}, "reserve_superieure"},
        {{"autre", "inconnu"}, "autre"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(worst(c.alertes), c.expected) << c.alertes.join(',').toStdString();
}

TEST(Line, ComputesAvailabilityAlertsAndJsonForm)
{
    // The arguments after the depot are stock 5, reserved 7, ordered 1, minimum 0, maximum 0 and
    // amount 12.5. Available is 5 - 7 = -2, and 7 reserved against 5 in stock raises the one
    // alert.
    const DepotStock line = _line(2, "Nord", 5, 7, 1, 0, 0, 12.5);
    EXPECT_DOUBLE_EQ(line.disponible, -2);
    EXPECT_EQ(compact(line.toJson()),
              R"({"depot_no":2,"depot":"Nord","qte_stock":5.0,"qte_reservee":7.0,"qte_commandee":1.0,)"
              R"("qte_mini":0.0,"qte_maxi":0.0,"montant_stock":12.5,"disponible":-2.0,)"
              R"("alertes":["reserve_superieure"],"niveau":"reserve_superieure"})");
    // Without alerts the level is written as null instead of being left out, so readers of the
    // JSON can rely on the key.
    EXPECT_NE(compact(_line(1, "Nord", 3, 0, 0, 0, 0, 0).toJson()).find(R"("alertes":[],"niveau":null})"),
              std::string::npos);
}

// ---- Article views

TEST(BuildItems, ArticleWithoutStockRowGetsTheSansDepotLine)
{
    // The padded texts must come out trimmed. With no stock row the article still gets one line,
    // depot 0 with zero stock, and that zero counts as a "rupture" for both the line and the
    // article.
    ArticleRaw a = tracked(" A1 ", " Vis ");
    a.famille = " F1 ";
    a.familleNom = " Quincaillerie ";
    a.prixAchat = 2;
    a.prixVente = 3.5;
    a.infosLibres = {{"Couleur", "Rouge"}};
    const auto items = buildItems({a}, {});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(compact(items[0].toJson()),
              R"({"ref":"A1","designation":"Vis","famille":"F1","famille_nom":"Quincaillerie","code_barre":"",)"
              R"("codes_barres":[],"prix_achat":2.0,"prix_vente":3.5,"qte_stock":0.0,"qte_reservee":0.0,)"
              R"("qte_commandee":0.0,"qte_mini":0.0,"qte_maxi":0.0,"montant_stock":0.0,"disponible":0.0,)"
              R"("alertes":["rupture"],"niveau":"rupture","depots":[{"depot_no":0,"depot":"Sans dépôt",)"
              R"("qte_stock":0.0,"qte_reservee":0.0,"qte_commandee":0.0,"qte_mini":0.0,"qte_maxi":0.0,)"
              R"("montant_stock":0.0,"disponible":0.0,"alertes":["rupture"],"niveau":"rupture"}],)"
              R"("infos_libres":{"Couleur":"Rouge"},"is_pack":false,"pack_calculable":true,"composants":[]})");
}

TEST(BuildItems, KeepsOnlyActiveTrackedArticlesWithReference)
{
    // Three reasons to be left out, one article for each: dormant, not tracked, and a reference
    // that is blank once trimmed. The stock row for DORM shows that having stock does not bring a
    // dormant article back.
    ArticleRaw dormant = tracked("DORM");
    dormant.sommeil = true;
    ArticleRaw untracked = tracked("UNTR");
    untracked.suiviStock = false;
    const auto items = buildItems({dormant, untracked, tracked("   "), tracked("OK")}, {row("DORM", 1, 5)});
    EXPECT_EQ(refsOf(items), QStringList{"OK"});
}

TEST(BuildItems, JoinsStockRowsOnTrimmedCaseSensitiveReference)
{
    // " A1 " joins after trimming, while "a1" is another reference and its 100 units must not be
    // counted. The totals come from depots 1 and 3: 4 + 6 = 10 in stock, 1 reserved, 9 available,
    // 40 + 60 = 100 in amount.
    const auto items = buildItems({tracked("A1")}, {row(" A1 ", 1, 4, 1, 0, 0, 40), row("a1", 2, 100),
                                                    row("A1", 3, 6, 0, 0, 0, 60)});
    ASSERT_EQ(items.size(), 1u);
    const ArticleView& view = items[0];
    ASSERT_EQ(view.depots.size(), 2u);
    EXPECT_EQ(view.depots[0].depotNo, 1);
    EXPECT_EQ(view.depots[1].depotNo, 3);
    EXPECT_DOUBLE_EQ(view.qteStock, 10);
    EXPECT_DOUBLE_EQ(view.qteReservee, 1);
    EXPECT_DOUBLE_EQ(view.disponible, 9);
    EXPECT_DOUBLE_EQ(view.montantStock, 100);
}

TEST(BuildItems, ArticleAlertsAreTheUnionInOrderOfFirstAppearance)
{
    // The alert list follows the order of the depot rows, whereas the level is the worst alert of
    // the list. Swapping the two rows below therefore changes "alertes" but leaves "niveau" at
    // "rupture".
    const auto ruptureFirst = buildItems({tracked("A")}, {row("A", 1, 0), row("A", 2, 20, 0, 0, 10)});
    EXPECT_EQ(ruptureFirst[0].alertes, (QStringList{"rupture", "surstock"}));
    EXPECT_EQ(ruptureFirst[0].niveau, "rupture");

    const auto surstockFirst = buildItems({tracked("A")}, {row("A", 2, 20, 0, 0, 10), row("A", 1, 0)});
    EXPECT_EQ(surstockFirst[0].alertes, (QStringList{"surstock", "rupture"}));
    EXPECT_EQ(surstockFirst[0].niveau, "rupture");

    // Both depots raise "rupture", which appears once. Depot 2 adds nothing else, since -1
    // reserved is not more than -1 in stock.
    const auto repeated = buildItems({tracked("A")}, {row("A", 1, 0), row("A", 2, -1, -1)});
    EXPECT_EQ(repeated[0].alertes, QStringList{"rupture"});
}

TEST(BuildItems, BarcodesStartWithTheMainOneAndSkipItsRepeats)
{
    // Entries are trimmed and blank ones dropped before the comparison. Only repeats of the main
    // barcode are removed: "123" appears once, but "456" stays twice because it repeats another
    // secondary code.
    ArticleRaw a = tracked("A");
    a.codeBarre = " 123 ";
    a.codesBarres = {"123", " 456", "", "456"};
    ArticleRaw none = tracked("B");
    none.codesBarres = {"", " "};
    ArticleRaw noMain = tracked("C");
    // Without a main barcode the list simply starts with the first usable secondary one.
    noMain.codesBarres = {" 789 "};
    const auto items = buildItems({a, none, noMain}, {});
    EXPECT_EQ(items[0].codeBarre, "123");
    EXPECT_EQ(items[0].codesBarres, (QStringList{"123", "456", "456"}));
    EXPECT_TRUE(items[1].codesBarres.isEmpty());
    EXPECT_EQ(items[2].codesBarres, QStringList{"789"});
}

TEST(BuildItems, MinimumAndMaximumAreTheLargestAndNeverNegative)
{
    // The article takes the largest limit among its depots, not their sum: minimum 8 out of 5 and
    // 8, maximum 20 out of 20 and 15. Article B has negative limits everywhere and ends at 0, not
    // at -2 or -1.
    const auto items = buildItems({tracked("A"), tracked("B")},
                                  {row("A", 1, 9, 0, 5, 20), row("A", 2, 9, 0, 8, 15), row("B", 1, 9, 0, -5, -1),
                                   row("B", 2, 9, 0, -2, -3)});
    EXPECT_DOUBLE_EQ(items[0].qteMini, 8);
    EXPECT_DOUBLE_EQ(items[0].qteMaxi, 20);
    EXPECT_DOUBLE_EQ(items[1].qteMini, 0);
    EXPECT_DOUBLE_EQ(items[1].qteMaxi, 0);
}

TEST(BuildItems, SortsByReferenceInCodeUnitOrder)
{
    // Comparison is by UTF-16 code unit, not by language: capitals come before small letters and
    // "é" comes after "z". A locale-aware sort would break this order.
    const auto items = buildItems({tracked("b"), tracked("é"), tracked("a"), tracked("B"), tracked("z")}, {});
    EXPECT_EQ(refsOf(items), (QStringList{"B", "a", "b", "z", "é"}));
}

TEST(ForDepot, TakesFiguresAndAlertsFromTheLineOnly)
{
    // Depot 1 is empty, so the whole article carries "rupture". The view narrowed to depot 2 must
    // drop that alert and show that line's own figures: 7 in stock, 2 reserved, 5 available,
    // amount 70.
    const auto items = buildItems({tracked("A")}, {row("A", 1, 0), row("A", 2, 7, 2, 0, 0, 70)});
    const ArticleView view = items[0].forDepot(items[0].depots[1]);
    EXPECT_EQ(view.ref, "A");
    EXPECT_DOUBLE_EQ(view.qteStock, 7);
    EXPECT_DOUBLE_EQ(view.disponible, 5);
    EXPECT_DOUBLE_EQ(view.montantStock, 70);
    EXPECT_TRUE(view.alertes.isEmpty());
    EXPECT_FALSE(view.niveau.has_value());
    ASSERT_EQ(view.depots.size(), 1u);
    EXPECT_EQ(view.depots[0], items[0].depots[1]);
}

// ---- Packs

TEST(Packs, WorkedExampleResolvesSubKitsAndTakesTheScarcestComponent)
{
    // The pack takes 2 A directly and 1 K, which itself takes 3 B, so one pack needs 2 A and 3 B.
    // The padded texts are there to see which of them get trimmed.
    ArticleRaw pack = kit(" P ");
    pack.designation = " Coffret ";
    pack.codeBarre = " 999 ";
    pack.codesBarres = {"999", " 111"};
    pack.prixAchat = 40;
    pack.prixVente = 50;
    const std::vector<ArticleRaw> articles = {pack, kit("K"), tracked("A"), tracked("B")};
    const std::vector<NomenclatureLine> lines = {part("P", "A", 2), part("P", " K ", 1), part("K", "B", 3)};
    const std::vector<StockRaw> stocks = {row("A", 1, 10, 1), row("B", 1, 10), row("A", 2, 3), row("B", 2, 30)};

    const auto packs = _packItems(articles, stocks, lines);
    ASSERT_EQ(packs.size(), 2u); // K is a pack of its own
    EXPECT_EQ(packs[1].ref, "K");
    const ArticleView& view = packs[0];
    EXPECT_TRUE(view.packCalculable);
    // Depot 1 has 10 - 1 = 9 A for 4.5 packs and 10 B for 3.33, hence 3. Depot 2 has 3 A for 1.5
    // packs and 30 B for 10, hence 1. The scarcest component decides and the result is rounded
    // down.
    EXPECT_EQ(countsOf(view), (std::vector<double>{3, 1}));
    // A pack differs from a tracked article here: its designation and barcodes keep their spaces,
    // its purchase price is 0.0 despite the 40 given, and its components are the resolved A and B
    // instead of the sub-kit K. The stock of 4 is the sum of the two depots.
    EXPECT_EQ(compact(view.toJson()),
              R"({"ref":"P","designation":" Coffret ","famille":"","famille_nom":"","code_barre":" 999 ",)"
              R"("codes_barres":["999"," 111"],"prix_achat":0.0,"prix_vente":50.0,"qte_stock":4.0,)"
              R"("qte_reservee":0.0,"qte_commandee":0.0,"qte_mini":0.0,"qte_maxi":0.0,"montant_stock":0.0,)"
              R"("disponible":4.0,"alertes":[],"niveau":null,"depots":[)"
              R"({"depot_no":1,"depot":"D1","qte_stock":3.0,"qte_reservee":0.0,"qte_commandee":0.0,"qte_mini":0.0,)"
              R"("qte_maxi":0.0,"montant_stock":0.0,"disponible":3.0,"alertes":[],"niveau":null},)"
              R"({"depot_no":2,"depot":"D2","qte_stock":1.0,"qte_reservee":0.0,"qte_commandee":0.0,"qte_mini":0.0,)"
              R"("qte_maxi":0.0,"montant_stock":0.0,"disponible":1.0,"alertes":[],"niveau":null}],)"
              R"("infos_libres":{},"is_pack":true,"pack_calculable":true,"composants":[)"
              R"({"ref":"P","component_ref":"A","qte":2.0,"variable":false},)"
              R"({"ref":"P","component_ref":"B","qte":3.0,"variable":false}]})");
}

TEST(Packs, NestingOfNineLevelsResolvesAndTenDoesNot)
{
    // Builds a pack P over the given number of nested kits with one unit at each level, ending in
    // 2 B. Only the depth varies between calls, so a change in the result can come from nothing
    // else.
    auto chain = [](int depth) {
        // P -> K1 -> ... -> Kdepth -> base component B.
        std::vector<ArticleRaw> articles = {kit("P"), tracked("B")};
        std::vector<NomenclatureLine> lines;
        QString parent = "P";
        for (int level = 1; level <= depth; ++level) {
            const QString child = QStringLiteral("K%1").arg(level);
            articles.push_back(kit(child));
            lines.push_back(part(parent, child, 1));
            parent = child;
        }
        lines.push_back(part(parent, "B", 2));
        return _packItems(articles, {row("B", 1, 9)}, lines);
    };
    const auto nine = chain(9);
    ASSERT_EQ(nine.size(), 10u); // every kit of the chain is a pack of its own
    EXPECT_TRUE(nine[0].packCalculable);
    // 9 B at 2 per pack make 4.5, rounded down to 4.
    EXPECT_EQ(countsOf(nine[0]), std::vector<double>{4});

    // One more kit puts P beyond the limit: it is still listed, with a count of 0 and marked as
    // not calculable. The limit applies from each pack downwards, so K1 in the same data still
    // resolves.
    const auto ten = chain(10);
    EXPECT_FALSE(ten[0].packCalculable);
    EXPECT_EQ(countsOf(ten[0]), std::vector<double>{0});
    EXPECT_TRUE(ten[1].packCalculable); // K1 is nine levels above B
}

TEST(Packs, CyclesAreNotCalculable)
{
    // P lists itself beside a component that is in stock; the good line must not make up for the
    // cycle.
    const auto direct = _packItems({kit("P"), tracked("A")}, {row("A", 1, 5)}, {part("P", "A", 1), part("P", "P", 1)});
    EXPECT_FALSE(direct[0].packCalculable);

    // The cycle runs through both kits, so neither may be calculated, although K also has a
    // component in stock.
    const auto indirect = _packItems({kit("P"), kit("K"), tracked("A")}, {row("A", 1, 5)},
                                     {part("P", "K", 1), part("K", "A", 1), part("K", "P", 1)});
    EXPECT_FALSE(indirect[0].packCalculable);
    EXPECT_FALSE(indirect[1].packCalculable);
}

TEST(Packs, OneUnusableLineMakesThePackNotCalculable)
{
    ArticleRaw dormant = tracked("DORM");
    dormant.sommeil = true;
    ArticleRaw plain = tracked("PLAIN");
    plain.suiviStock = false;
    const std::vector<ArticleRaw> articles = {kit("P"), tracked("A"), dormant, plain};
    struct Case {
        const char* reason;
        NomenclatureLine line;
    };
    // One reason per case. A has plenty of stock in both depots, so a count of zero can only come
    // from the faulty line.
    const std::vector<Case> cases = {
        {"zero quantity", part("P", "A", 0)},
        {"negative quantity", part("P", "A", -1)},
        {"variable", part("P", "A", 1, true)},
        {"unknown component", part("P", "NOPE", 1)},
        {"empty component", part("P", "  ", 1)},
        {"dormant component", part("P", "DORM", 1)},
        {"neither kit nor tracked", part("P", "PLAIN", 1)},
    };
    for (const Case& c : cases) {
        // The faulty line stands between two valid ones for A, so it has to be noticed wherever it
        // stands. " A " with spaces counts as the same component as "A".
        const auto packs = _packItems(articles, {row("A", 1, 50), row("A", 2, 50)},
                                      {part("P", "A", 2), c.line, part("P", " A ", 3)});
        ASSERT_EQ(packs.size(), 1u) << c.reason;
        EXPECT_FALSE(packs[0].packCalculable) << c.reason;
        EXPECT_EQ(countsOf(packs[0]), (std::vector<double>{0, 0})) << c.reason;
        // The direct lines, a later line of a component replacing the earlier one, empty ones dropped.
        std::vector<NomenclatureLine> expected = {part("P", "A", 3)};
        // Cases that use A itself are overwritten by the last line, leaving A with 3. The other
        // components are listed after it, for example NOPE with 1. The blank component leaves no
        // entry.
        const QString component = c.line.componentRef.trimmed();
        if (!component.isEmpty() && component != "A")
            expected.push_back(part("P", component, c.line.qte));
        EXPECT_EQ(packs[0].composants, expected) << c.reason;
    }
}

TEST(Packs, EmptyNomenclatureIsNotCalculableAndHasNoComponents)
{
    // A kit without any line is still listed as a pack; it is marked as not calculable instead of
    // being offered in unlimited number.
    const auto packs = _packItems({kit("P")}, {row("A", 1, 5)}, {});
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_FALSE(packs[0].packCalculable);
    EXPECT_TRUE(packs[0].composants.empty());
}

TEST(Packs, SharedComponentsAreAddedUp)
{
    // A is reached four times, twice directly and once through each sub-kit. In a pack that can be
    // calculated these quantities are added, unlike the direct lines shown for a pack that cannot,
    // where a later line replaces an earlier one.
    const auto packs = _packItems({kit("P"), kit("K1"), kit("K2"), tracked("A"), tracked("B")}, {row("A", 1, 20)},
                                  {part("P", "A", 1), part("P", "K1", 2), part("P", "A", 1), part("P", "K2", 1),
                                   part("K1", "A", 3), part("K2", "A", 0.5), part("K2", "B", 1)});
    ASSERT_TRUE(packs[0].packCalculable);
    // A: 1 + 2*3 + 1 + 0.5 = 8.5 per pack.
    EXPECT_EQ(packs[0].composants, (std::vector<NomenclatureLine>{part("P", "A", 8.5), part("P", "B", 1)}));
    EXPECT_EQ(countsOf(packs[0]), std::vector<double>{0}); // no B anywhere
}

TEST(Packs, CountsPerDepotUseAvailabilityOfEveryDepotSeen)
{
    // Depot 3 holds only another article: the pack still gets a line there. A's depot 2 is
    // negative once reserved, B has no row in depot 3. Names come from the last row of a depot.
    std::vector<StockRaw> stocks = {row("A", 2, 4, 6), row("B", 2, 100), row("A", 1, 7), row("B", 1, 5),
                                    row("A", 1, 2), row("X", 3, 50), row("A", 3, 10)};
    // Renames depot 3 in its last row, while the earlier row of X still calls it "D3".
    stocks.back().depot = "Dernier nom";
    const auto packs = _packItems({kit("P"), tracked("A"), tracked("B"), tracked("X")}, stocks,
                                  {part("P", "A", 3), part("P", "B", 1)});
    ASSERT_EQ(packs[0].depots.size(), 3u);
    // The lines are ordered by depot number. Depot 1 has 7 + 2 = 9 A for 3 packs and 5 B for 5, so
    // 3. Depot 2 has 4 - 6 = -2 A, which counts as 0 packs and not as a negative number. Depot 3
    // has enough A but no B, so 0.
    EXPECT_EQ(countsOf(packs[0]), (std::vector<double>{3, 0, 0}));
    EXPECT_EQ(packs[0].depots[2].depot, "Dernier nom");
    EXPECT_DOUBLE_EQ(packs[0].qteStock, 3);
    EXPECT_DOUBLE_EQ(packs[0].disponible, 3);
}

TEST(Packs, WithoutAnyStockRowEachPackHasTheDepotZeroLine)
{
    // With no stock row there is no depot to report on, so the pack gets one line for depot 0 with
    // an empty name. Unlike a tracked article without stock, it raises no alert for its zero.
    const auto packs = _packItems({kit("P"), tracked("A")}, {}, {part("P", "A", 1)});
    ASSERT_EQ(packs[0].depots.size(), 1u);
    EXPECT_EQ(packs[0].depots[0].depotNo, 0);
    EXPECT_EQ(packs[0].depots[0].depot, "");
    EXPECT_DOUBLE_EQ(packs[0].depots[0].qteStock, 0);
    EXPECT_FALSE(packs[0].depots[0].niveau.has_value());
}

TEST(Packs, OnlyActiveUntrackedKitsWithReferenceArePacks)
{
    ArticleRaw dormant = kit("DORM");
    dormant.sommeil = true;
    ArticleRaw trackedKit = kit("TRACKED");
    trackedKit.suiviStock = true;
    // A kit that is tracked counts as an ordinary article, so it is listed but not as a pack. The
    // reference "0" must survive: only a blank reference is refused. The third argument switches
    // packs on.
    const auto items = buildItems({dormant, trackedKit, kit("  "), kit("P"), tracked("A"), kit("0")}, {row("A", 1, 2)},
                                  true, {part("P", "A", 1), part("0", "A", 1)});
    EXPECT_EQ(refsOf(items), (QStringList{"0", "A", "P", "TRACKED"}));
    EXPECT_TRUE(findRef(items, "P")->isPack);
    EXPECT_FALSE(findRef(items, "TRACKED")->isPack);
    // With packs switched off, the kit is left out even though its component line is given.
    EXPECT_EQ(refsOf(buildItems({kit("P"), tracked("A")}, {}, false, {part("P", "A", 1)})), QStringList{"A"});
}

// ---- Dashboard, alert rows and reports

TEST(Summaries, EmptyListGivesZeroesAndEmptyLists)
{
    // Counts are written as integers and amounts as decimals even when nothing is there, so the
    // JSON types do not depend on the data.
    EXPECT_EQ(compact(dashboardOf({})), R"({"articles":0,"depots":0,"ruptures":0,"sous_minimum":0,"surstocks":0,)"
                                        R"("reserves":0,"valeur":0.0,"valeur_source":"prix_achat"})");
    EXPECT_EQ(compact(alertRows({})), "[]");
    EXPECT_EQ(compact(reportsOf({}, {})),
              R"({"valorisation":{"montant_stock":0.0,"valeur_achat":0.0,"affichee":0.0,"source":"prix_achat",)"
              R"("articles_suivis":0},"familles":[],"depots":[],"sans_code_barre":[],"dormants":[]})");
}

TEST(Dashboard, CountsAlertRowsPerDepotAndDistinctDepots)
{
    ArticleRaw a = tracked("A");
    a.prixAchat = 2;
    // The alerts are counted per depot line, not per article. A gives a "rupture" in each of its
    // two depots, C a third one on its line without depot. B is below its minimum in depot 1 and
    // above its maximum in depot 3.
    const auto items = buildItems({a, tracked("B"), tracked("C")},
                                  {row("A", 1, 0, 1, 0, 0, 10), row("A", 2, -1, -1, 0, 0, 5), row("B", 1, 3, 0, 5, 0, 7),
                                   row("B", 3, 30, 40, 0, 20, 8)});
    // Distinct depots are 1, 2, 3 and the depot 0 of C, so 4. More is reserved than stocked on two
    // lines, A in depot 1 and B in depot 3. The value is 10 + 5 + 7 + 8 = 30.
    const Json dashboard = dashboardOf(items);
    EXPECT_EQ(compact(dashboard), R"({"articles":3,"depots":4,"ruptures":3,"sous_minimum":1,"surstocks":1,)"
                                  R"("reserves":2,"valeur":30.0,"valeur_source":"sage"})");
}

TEST(Dashboard, FallsBackToPurchaseValueWhenSageValuesCancelOut)
{
    ArticleRaw a = tracked("A");
    a.prixAchat = 2;
    ArticleRaw b = tracked("B");
    b.prixAchat = 0.5;
    // The amounts add up to 0 in the first round and to -0.00005 in the second, which is close
    // enough to zero to be treated alike. The value then comes from the purchase prices: 3 * 2 + 4
    // * 0.5 = 8.
    for (double other : {-10.0, -10.00005}) {
        const auto items = buildItems({a, b}, {row("A", 1, 3, 0, 0, 0, 10), row("B", 1, 4, 0, 0, 0, other)});
        const Json dashboard = dashboardOf(items);
        EXPECT_DOUBLE_EQ(dashboard["valeur"].get<double>(), 8.0) << other;
        EXPECT_EQ(dashboard["valeur_source"], "prix_achat") << other;
    }
}

TEST(AlertRows, SortedByLevelThenDesignationThenDepotWithShortfall)
{
    // R3 has the first designation in the alphabet but the mildest alert, so it must come last.
    // Its depot 2 has no alert and gives no row.
    const auto items = buildItems({tracked("R1", "beton"), tracked("R2", "Beton"), tracked("R3", "Ardoise")},
                                  {row("R1", 2, 0), row("R1", 1, 0), row("R2", 1, 2, 0, 5), row("R3", 1, 50, 0, 0, 10),
                                   row("R3", 2, 5), row("R2", 2, 0)});
    const Json rows = alertRows(items);
    std::vector<std::string> order;
    for (const Json& r : rows)
        order.push_back(r["ref"].get<std::string>() + "/" + r["depot"].get<std::string>());
    // Level comes first, then designation with capitals before small letters, which puts "Beton"
    // ahead of "beton" although its depot number is higher. The depot only separates the two rows
    // of R1.
    EXPECT_EQ(order, (std::vector<std::string>{"R2/D2", "R1/D1", "R1/D2", "R2/D1", "R3/D1"}));
    // The shortfall is the minimum less the stock: 5 - 2 = 3.
    EXPECT_EQ(compact(rows[3]), R"({"niveau":"sous_minimum","ref":"R2","designation":"Beton","depot":"D1",)"
                                R"("depot_no":1,"qte":2.0,"mini":5.0,"maxi":0.0,"reservee":0.0,"manquant":3.0,)"
                                R"("alertes":["sous_minimum"]})");
    // A row above its maximum lacks nothing, and its shortfall is written as an integer 0, not as
    // 0.0.
    EXPECT_EQ(compact(rows[4]["manquant"]), "0");
}

TEST(Reports, GroupsFamiliesAndDepotsAndListsGapsAndDormants)
{
    // The articles are chosen so that each grouping rule has a case: A and D share a family code
    // under two names, A and B share a name under two codes, and C has no family. Only A has a
    // barcode.
    ArticleRaw a = tracked("A");
    a.famille = "F2";
    a.familleNom = "Outils";
    a.prixAchat = 2;
    a.codeBarre = "111";
    ArticleRaw b = tracked("B");
    b.famille = "F1";
    b.familleNom = "Outils";
    b.prixAchat = 3;
    ArticleRaw c = tracked("C"); // no family at all
    c.prixAchat = 1;
    ArticleRaw d = tracked("D");
    d.famille = "F2";
    d.familleNom = "Autre nom";
    ArticleRaw e = tracked("e");
    e.famille = "F3";
    e.familleNom = "Bois";
    // A depot without a name has to appear under a general label, here depot 9 as "Dépôt".
    StockRaw unnamed = row("C", 9, 4);
    unnamed.depot = "";
    const auto items = buildItems({a, b, c, d, e},
                                  {row("A", 1, 5, 0, 0, 0, 50), row("A", 2, 1), row("B", 1, 0, 0, 0, 0, 0), unnamed,
                                   row("D", 2, 2, 0, 0, 0, 7), row("e", 1, 3)});
    // The padded references must match B and D after trimming, while "E" must not count as a
    // movement of "e".
    const std::vector<Movement> moves = {Movement{.ref = " B "}, Movement{.ref = " D "}, Movement{.ref = "E"}};
    const Json reports = reportsOf(items, moves);

    // The stock amounts are 50 + 7 = 57. By purchase price the value is 6 * 2 for A and 4 * 1 for
    // C, so 16, as B has no stock and D and e have no price. The first sum is not zero, so it is
    // the one displayed.
    EXPECT_EQ(compact(reports["valorisation"]),
              R"({"montant_stock":57.0,"valeur_achat":16.0,"affichee":57.0,"source":"sage","articles_suivis":5})");
    // Sorted by name; the two "Outils" families sit next to each other, D does not rename F2.
    EXPECT_EQ(compact(reports["familles"]),
              R"([{"famille":"F3","nom":"Bois","articles":1,"qte":3.0,"valeur":0.0},)"
              R"({"famille":"F2","nom":"Outils","articles":2,"qte":8.0,"valeur":59.0},)"
              R"({"famille":"F1","nom":"Outils","articles":1,"qte":0.0,"valeur":0.0},)"
              R"({"famille":"—","nom":"Sans famille","articles":1,"qte":4.0,"valeur":4.0}])");
    // Depot 2 holds 1 A worth 2 and 2 D worth 7, so 9. The one "rupture" in depot 1 is the empty
    // line of B.
    EXPECT_EQ(compact(reports["depots"]),
              R"([{"depot_no":1,"depot":"D1","articles":3,"qte":8.0,"valeur":50.0,"ruptures":1},)"
              R"({"depot_no":2,"depot":"D2","articles":2,"qte":3.0,"valeur":9.0,"ruptures":0},)"
              R"({"depot_no":9,"depot":"Dépôt","articles":1,"qte":4.0,"valeur":4.0,"ruptures":0}])");
    EXPECT_EQ(compact(reports["sans_code_barre"]),
              R"([{"ref":"B","designation":""},{"ref":"C","designation":""},{"ref":"D","designation":""},)"
              R"({"ref":"e","designation":""}])");
    // A and C are stocked without movement; B has no stock; D moved (spaces ignored); "E" is not "e".
    EXPECT_EQ(compact(reports["dormants"]),
              R"([{"ref":"A","designation":"","qte":6.0},{"ref":"C","designation":"","qte":4.0},)"
              R"({"ref":"e","designation":"","qte":3.0}])");
}

TEST(Reports, LineValueFallsBackToPurchasePrice)
{
    ArticleRaw a = tracked("A");
    a.prixAchat = 2.5;
    // The three lines differ only in their amount. 0 and 0.00005 both count as missing and give 4
    // * 2.5 = 10; 12 is a real amount and is used as it stands.
    const auto items = buildItems({a}, {row("A", 1, 4, 0, 0, 0, 0), row("A", 2, 4, 0, 0, 0, 0.00005),
                                        row("A", 3, 4, 0, 0, 0, 12)});
    EXPECT_DOUBLE_EQ(_valeurLigne(items[0], items[0].depots[0]), 10);
    EXPECT_DOUBLE_EQ(_valeurLigne(items[0], items[0].depots[1]), 10);
    EXPECT_DOUBLE_EQ(_valeurLigne(items[0], items[0].depots[2]), 12);
}

// ---- Search and movement filters

TEST(FoldText, LowersSpellsLigaturesAndDropsAccents)
{
    // Accents are dropped and the two ligatures spelled out, in capitals and small letters alike,
    // but "ø" and "ß" stay as they are. The last case starts with a character that takes two
    // UTF-16 units: it must pass through whole, and the accent after it must still be dropped.
    const std::vector<std::pair<QString, QString>> cases = {
        {"", ""},
        {"abc-123", "abc-123"},
        {"CIMENT Gris", "ciment gris"},
        {"Crème Brûlée", "creme brulee"},
        {"ŒUF cœur Æther", "oeuf coeur aether"},
        {"ÀÂÄÁÃÅÉÈÊËÍÌÎÏÓÒÔÖÕÚÙÛÜÝŸÇÑ", "aaaaaaeeeeiiiiooooouuuuyycn"},
        {"àâäáãåéèêëíìîïóòôöõúùûüýÿçñ", "aaaaaaeeeeiiiiooooouuuuyycn"},
        {"Ø ß Straße", "ø ß straße"},
        {QString::fromUtf8("\xF0\x9D\x94\xB8 É"), QString::fromUtf8("\xF0\x9D\x94\xB8 e")},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(foldText(text), expected) << text.toStdString();
}

TEST(QueryMatches, EveryWordMustOccurInTheJoinedFields)
{
    struct Case {
        QString query;
        QStringList fields;
        bool expected;
    };
    // Words match anywhere inside the fields and in any order, so "ciment" finds "CIMENTS". Fields
    // are joined with a separator: "ab" does not match the fields "a" and "b", while the two words
    // "a b" do. A blank query accepts everything, even an empty list of fields. Tabs and line
    // breaks separate words like spaces do.
    const std::vector<Case> cases = {
        {"", {"x"}, true},
        {"   ", {}, true},
        {"creme brulee", {"REF", "Crème Brûlée"}, true},
        {"CRÈME", {"creme"}, true},
        {"œuf", {"OEUF frais"}, true},
        {"oeuf", {"Œuf frais"}, true},
        {"sac ref9", {"REF9", "Sac de ciment"}, true},
        {"ref9 sac", {"REF9", "Sac de ciment"}, true},
        {"ciment", {"CIMENTS"}, true},
        {"ciment  plâtre", {"CIMENTS"}, false},
        {"ab", {"a", "b"}, false},
        {"a b", {"a", "b"}, true},
        {"\tgris\n", {"Ciment gris"}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(queryMatches(c.query, c.fields), c.expected) << c.query.toStdString();
}

TEST(FilterItems, SearchesBarcodesAndFamilies)
{
    ArticleRaw a = tracked("A", "Vis");
    a.codeBarre = "111";
    a.codesBarres = {"222"};
    a.famille = "QUIN";
    a.familleNom = "Quincaillerie";
    const auto items = buildItems({a, tracked("B", "Clou")}, {});
    // Each query reaches A through another field: the secondary barcode, the main one, the family
    // code, part of the family name, then designation and reference together. The empty query
    // filters nothing.
    for (const QString query : {"222", "111", "quin", "caill", "vis a", ""}) {
        const QStringList expected = query.isEmpty() ? QStringList{"A", "B"} : QStringList{"A"};
        EXPECT_EQ(refsOf(filterItems(items, std::nullopt, std::nullopt, query)), expected) << query.toStdString();
    }
}

TEST(FilterItems, DepotAndAlertFiltersWorkOnTheDepotLine)
{
    // A and B have opposite stock in the two depots and C is absent from depot 2, so a filter that
    // looked at article totals instead of the depot line would give a different list.
    const auto items = buildItems({tracked("A"), tracked("B"), tracked("C")},
                                  {row("A", 1, 0), row("A", 2, 5), row("B", 1, 5), row("B", 2, 0), row("C", 1, 0)});
    // A keeps its place without its alert, because the returned view is narrowed to depot 2, where
    // it has 5 units.
    const auto inDepot2 = filterItems(items, std::nullopt, 2, "");
    EXPECT_EQ(refsOf(inDepot2), (QStringList{"A", "B"}));
    ASSERT_EQ(inDepot2[0].depots.size(), 1u);
    EXPECT_EQ(inDepot2[0].depots[0].depotNo, 2);
    EXPECT_TRUE(inDepot2[0].alertes.isEmpty());

    // With a depot the alert is looked up on that depot's line, so only B remains. Without one, an
    // alert in any depot is enough, which brings back all three. An empty alert name means no
    // filter, not a search for an empty alert.
    EXPECT_EQ(refsOf(filterItems(items, QString("rupture"), 2, "")), QStringList{"B"});
    EXPECT_EQ(refsOf(filterItems(items, QString("rupture"), std::nullopt, "")), (QStringList{"A", "B", "C"}));
    EXPECT_EQ(refsOf(filterItems(items, QString(""), 1, "")), (QStringList{"A", "B", "C"}));
    EXPECT_EQ(refsOf(filterItems(items, QString("surstock"), std::nullopt, "")), QStringList{});
    // An unknown depot matches no line and gives an empty list.
    EXPECT_TRUE(filterItems(items, std::nullopt, 7, "").empty());
}

TEST(Movements, DirectionOfEachDocumentType)
{
    // The range goes past the listed types on both sides, so unlisted and negative types are also
    // seen to fall back to "autre".
    for (std::int64_t type = -1; type <= 40; ++type) {
        const QString direction = movementDirection(type);
        QString expected = "autre";
        if (QList<std::int64_t>{4, 5, 13, 16, 17, 20}.contains(type))
            expected = "entree";
        else if (QList<std::int64_t>{3, 6, 7, 14, 21, 22, 30}.contains(type))
            expected = "sortie";
        else if (type == 23)
            expected = "virement";
        EXPECT_EQ(direction, expected) << type;
    }
}

TEST(Movements, InDayRangeComparesDaysWithInclusiveBounds)
{
    struct Case {
        QString date, from, to;
        bool expected;
    };
    // Only the first ten characters count, in the dates as well as in the bounds, so the bound of
    // 12:00 does not exclude a document of 23:59:59 on the same day. An empty bound is open. A
    // date too short to hold a day passes when both bounds are open and fails as soon as one is
    // set.
    const std::vector<Case> cases = {
        {"2024-03-04 00:00:00", "2024-03-04", "2024-03-04", true},
        {"2024-03-04 23:59:59", "2024-03-04 12:00:00", "2024-03-04T08:00", true},
        {"2024-03-03 23:59:59", "2024-03-04", "", false},
        {"2024-03-05 00:00:00", "", "2024-03-04", false},
        {"2024-03-05", "", "", true},
        {"", "", "", true},
        {"2024-03", "", "", true},
        {"", "2024-03-01", "", false},
        {"2024-03", "", "2024-12-31", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inDayRange(c.date, c.from, c.to), c.expected)
            << c.date.toStdString() << " [" << c.from.toStdString() << ", " << c.to.toStdString() << "]";
    }
    EXPECT_EQ(movementDay("2024-03-04 10:00:00"), "2024-03-04");
    // A day without leading zeros is too short and gives an empty text instead of a wrong one.
    EXPECT_EQ(movementDay("2024-3-4"), "");
}

TEST(Movements, FilterCombinesDepotDirectionDaysAndQuery)
{
    auto move = [](const char* date, std::int64_t type, std::int64_t depotNo, const char* ref) {
        return Movement{.dateDoc = date, .piece = "P1", .typeDoc = type, .ref = ref, .designation = "Crème",
                        .qte = 1, .depotNo = depotNo, .depot = "Nord"};
    };
    // A, D and F are entries, B is an exit, C a transfer and E a type without direction. F has no
    // date, which matters for the tests with bounds.
    const std::vector<Movement> moves = {move("2024-03-01 00:00:00", 4, 1, "A"), move("2024-03-02 00:00:00", 6, 1, "B"),
                                         move("2024-03-03 00:00:00", 23, 2, "C"), move("2024-03-04 00:00:00", 20, 2, "D"),
                                         move("2024-03-05 00:00:00", 2, 1, "E"), move("", 13, 1, "F")};
    auto refs = [](const std::vector<Movement>& list) {
        QStringList out;
        for (const Movement& m : list)
            out << m.ref;
        return out;
    };
    EXPECT_EQ(refs(filterMovements(moves, "", "")), (QStringList{"A", "B", "C", "D", "E", "F"}));
    EXPECT_EQ(refs(filterMovements(moves, "", "", {}, "", "entree")), (QStringList{"A", "D", "F"}));
    // An unknown direction finds nothing; it is not ignored like an empty one.
    EXPECT_EQ(refs(filterMovements(moves, "", "", {}, "", "inconnu")), QStringList{});
    // F drops out here because a movement without a date cannot lie between two days.
    EXPECT_EQ(refs(filterMovements(moves, "2024-03-02", "2024-03-04")), (QStringList{"B", "C", "D"}));
    EXPECT_EQ(refs(filterMovements(moves, "", "", 2)), (QStringList{"C", "D"}));
    // The document label is searched too: "Facture" for type 6, "Entrée de stock" for type 20.
    EXPECT_EQ(refs(filterMovements(moves, "", "", {}, "facture")), QStringList{"B"});
    EXPECT_EQ(refs(filterMovements(moves, "", "", {}, "entree creme nord")), QStringList{"D"});
    // The first word is the document number shared by all six movements, so the second one makes
    // the choice.
    EXPECT_EQ(refs(filterMovements(moves, "", "", {}, "p1 b")), QStringList{"B"});
}

// ---- Delivery reconciliation

namespace {

// One delivery of a case. The defaults describe an open delivery of article A in depot 1, so a
// case spells out just what makes it different.
struct DeliveryRow {
    double qte;
    const char* date;
    const char* statut = "ouverte";
    const char* cloture = "";
    const char* ref = "A";
    std::int64_t depotNo = 1;
};

// One document of a case, with the same default article and depot as a delivery. In the table,
// types 13 and 16 act as supplies, and 3, 6, 7, 21 and 30 as invoices.
struct DocumentRow {
    const char* date;
    std::int64_t type;
    double qte;
    const char* ref = "A";
    std::int64_t depotNo = 1;
};

// The expected texts stand in the order of the deliveries and join state and closing kind with a
// slash; an open delivery reads "ouverte/" because its closing kind is empty.
struct ReconcileCase {
    const char* name;
    std::vector<DeliveryRow> deliveries;
    std::vector<DocumentRow> documents;
    std::vector<const char*> expected; // "statut/cloture" per delivery
};

// Numbers the deliveries from 1 in the order given, so a result can be traced back to its row.
std::vector<Livraison> deliveriesOf(const std::vector<DeliveryRow>& rows)
{
    std::vector<Livraison> out;
    std::int64_t id = 1;
    for (const DeliveryRow& row : rows) {
        out.push_back(Livraison{.id = id++, .ref = row.ref, .designation = "Article", .qte = row.qte,
                                .depotNo = row.depotNo, .depot = "Nord", .dateLivraison = row.date,
                                .auteur = "magasin", .statut = row.statut, .cloture = row.cloture});
    }
    return out;
}

// Copies just the fields set in the table; the others keep the defaults of Movement.
std::vector<Movement> documentsOf(const std::vector<DocumentRow>& rows)
{
    std::vector<Movement> out;
    for (const DocumentRow& row : rows)
        out.push_back(Movement{.dateDoc = row.date, .typeDoc = row.type, .ref = row.ref, .qte = row.qte,
                               .depotNo = row.depotNo});
    return out;
}

} // namespace

TEST(Reconcile, WalksDocumentsAgainstOpenDeliveries)
{
    // A supply closes all earlier open deliveries, while an invoice is used up from the oldest on.
    // An invoice of 6 closes 5 and leaves 1 towards the next 3, which stays open until a further 2
    // arrive. A remainder of 0.00005 counts as done, one of 0.0002 does not. A delivery already
    // taken up still absorbs its share, so an invoice of 3 goes to the older one of 5 and nothing
    // reaches the newer one. Documents of the same day carry midnight and so precede a delivery at
    // 10:00.
    const std::vector<ReconcileCase> cases = {
        {"no document", {{5, "2024-03-04 10:00:00"}}, {}, {"ouverte/"}},
        {"document of the same day at midnight comes before",
         {{5, "2024-03-04 10:00:00"}},
         {{"2024-03-04 00:00:00", 6, 5}},
         {"ouverte/"}},
        {"document of a later day", {{5, "2024-03-04 10:00:00"}}, {{"2024-03-05 00:00:00", 6, 5}}, {"reprise/facture"}},
        {"supply closes every open delivery whatever its quantity",
         {{5, "2024-03-01 10:00:00"}, {3, "2024-03-02 10:00:00"}, {9, "2024-03-03 10:00:00"}},
         {{"2024-03-04 00:00:00", 16, 1}},
         {"reprise/approvisionnement", "reprise/approvisionnement", "reprise/approvisionnement"}},
        {"supply before a delivery leaves it open",
         {{5, "2024-03-01 10:00:00"}, {3, "2024-03-05 10:00:00"}},
         {{"2024-03-04 00:00:00", 13, 1}},
         {"reprise/approvisionnement", "ouverte/"}},
        {"partial invoice closes the first only",
         {{5, "2024-03-01 10:00:00"}, {3, "2024-03-02 10:00:00"}},
         {{"2024-03-04 00:00:00", 7, 6}},
         {"reprise/facture", "ouverte/"}},
        {"invoice covering both", {{5, "2024-03-01 10:00:00"}, {3, "2024-03-02 10:00:00"}},
         {{"2024-03-04 00:00:00", 3, 8}},
         {"reprise/facture", "reprise/facture"}},
        {"invoices adding up",
         {{5, "2024-03-01 10:00:00"}, {3, "2024-03-02 10:00:00"}},
         {{"2024-03-04 00:00:00", 21, 6}, {"2024-03-05 00:00:00", 30, 2}},
         {"reprise/facture", "reprise/facture"}},
        {"remainder within 0.0001", {{5, "2024-03-01 10:00:00"}}, {{"2024-03-04 00:00:00", 6, 4.99995}},
         {"reprise/facture"}},
        {"remainder above 0.0001", {{5, "2024-03-01 10:00:00"}}, {{"2024-03-04 00:00:00", 6, 4.9998}},
         {"ouverte/"}},
        {"zero, negative and other types are ignored",
         {{5, "2024-03-01 10:00:00"}},
         {{"2024-03-04 00:00:00", 6, 0}, {"2024-03-04 00:00:00", 16, -1}, {"2024-03-04 00:00:00", 23, 5},
          {"2024-03-04 00:00:00", 12, 5}, {"2024-03-04 00:00:00", 1, 5}},
         {"ouverte/"}},
        {"other depot or article never close",
         {{5, "2024-03-01 10:00:00"}},
         {{"2024-03-04 00:00:00", 16, 5, "A", 2}, {"2024-03-04 00:00:00", 16, 5, "B", 1}},
         {"ouverte/"}},
        {"reference compared without case and spaces",
         {{5, "2024-03-01 10:00:00", "ouverte", "", " abc "}},
         {{"2024-03-04 00:00:00", 6, 5, "ABC"}},
         {"reprise/facture"}},
        {"taken up stays taken up when its document is gone",
         {{5, "2024-03-01 10:00:00", "reprise", "approvisionnement"}},
         {},
         {"reprise/approvisionnement"}},
        {"a stale closing kind is replaced when the walk closes it again",
         {{5, "2024-03-01 10:00:00", "reprise", "approvisionnement"}},
         {{"2024-03-04 00:00:00", 6, 5}},
         {"reprise/facture"}},
        {"a delivery whose invoice is still there keeps absorbing it",
         {{5, "2024-03-01 10:00:00", "reprise", "facture"}, {3, "2024-03-02 10:00:00"}},
         {{"2024-03-03 00:00:00", 6, 5}},
         {"reprise/facture", "ouverte/"}},
        {"an older delivery taken up earlier is still served first by a new invoice",
         {{5, "2024-01-01 10:00:00", "reprise", "facture"}, {3, "2024-03-02 10:00:00"}},
         {{"2024-03-03 00:00:00", 6, 3}},
         {"reprise/facture", "ouverte/"}},
        {"an invoice larger than the older remainder goes on to the newer delivery",
         {{5, "2024-01-01 10:00:00", "reprise", "facture"}, {3, "2024-03-02 10:00:00"}},
         {{"2024-03-03 00:00:00", 6, 8}},
         {"reprise/facture", "reprise/facture"}},
    };
    for (const ReconcileCase& c : cases) {
        const auto result = reconcileDeliveries(deliveriesOf(c.deliveries), documentsOf(c.documents));
        // Stops the test when the sizes differ, because the loop below indexes both lists by the
        // same position.
        ASSERT_EQ(result.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < result.size(); ++i)
            EXPECT_EQ(result[i].statut + "/" + result[i].cloture, QString(c.expected[i])) << c.name << " #" << i;
    }
}

TEST(Reconcile, KeepsOrderAndFieldsAndWritesJsonInOrder)
{
    // Two stock keys interleaved: each is walked on its own, the result keeps the input order.
    const auto input = deliveriesOf({{5, "2024-03-01 10:00:00", "ouverte", "", "A", 1},
                                     {2.5, "2024-03-01 11:00:00", "ouverte", "", "A", 2},
                                     {1, "2024-03-01 12:00:00", "ouverte", "", "A", 1}});
    // The reference differs in case and must still match. The invoice of 5 is used up by the first
    // delivery, so the third, in the same depot, stays open; the second belongs to depot 2 and is
    // not concerned.
    const auto result = reconcileDeliveries(input, documentsOf({{"2024-03-02 00:00:00", 6, 5, "a", 1}}));
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].statut, "reprise");
    EXPECT_EQ(result[1].statut, "ouverte");
    EXPECT_EQ(result[2].statut, "ouverte");
    // Starting from the input and changing two fields shows that the reconciliation leaves the
    // rest of the delivery as it was.
    Livraison expected = input[0];
    expected.statut = "reprise";
    expected.cloture = "facture";
    EXPECT_EQ(result[0], expected);
    EXPECT_EQ(compact(result[1].toJson()),
              R"({"id":2,"ref":"A","designation":"Article","qte":2.5,"depot_no":2,"depot":"Nord",)"
              R"("date_livraison":"2024-03-01 11:00:00","auteur":"magasin","statut":"ouverte","cloture":""})");
}

TEST(Reconcile, StockKeyIsTrimmedLowerCaseReferenceAndDepot)
{
    // The key is trimmed and put in lower case but keeps its accent, unlike the folded text used
    // for searching. The depot follows the bar as a plain number, negative ones included.
    EXPECT_EQ(stockKey(" AbÉ ", 3), "abé|3");
    EXPECT_EQ(stockKey("x", -1), "x|-1");
}

// The streamed form of a view must be byte for byte the compact dump of its document, whatever
// the texts and numbers hold.
TEST(ViewJson, StreamedFormEqualsTheDocument)
{
    // A pack whose free fields repeat one name: the two forms must agree on what a repeated key
    // becomes.
    ArticleRaw kit;
    kit.ref = "KIT";
    kit.nomenclatureType = 2;
    kit.infosLibres = {{"Prix de vente", "12,50"}, {"Couleur", "rouge"}, {"Prix de vente", "13"}};
    ArticleRaw a;
    // Quotes, a backslash, control characters and characters outside ASCII make the two writers
    // prove that they escape in the same way. The large and the fractional price do the same for
    // number formatting.
    a.ref = "A\"1\\";
    a.designation = QString::fromUtf8("Crème \xc5\x93uf\t\x01\n\x7f — 😀");
    a.codeBarre = " 123 ";
    a.codesBarres = {"123", "456"};
    a.suiviStock = true;
    a.prixAchat = 0.1;
    a.prixVente = 1e21;
    a.infosLibres = {{"Vide", ""}};
    ArticleRaw b;
    b.ref = "B";
    b.suiviStock = true;
    // The six figures are stock, reserved, ordered, minimum, maximum and amount. B gets no row at
    // all, so its line without depot is compared as well.
    const std::vector<StockRaw> stocks = {{{12, 15, 0, 5, 10, 123.456}, "A\"1\\", 1, "Dépôt \"Nord\""},
                                          {{-2.5, 0, 1e-7, 0, 0, 0}, "A\"1\\", 2, "Sud"}};
    const std::vector<NomenclatureLine> lines = {{"KIT", "A\"1\\", 2, false}};
    const auto views = buildItems({kit, a, b}, stocks, true, lines);
    ASSERT_EQ(views.size(), 3u);
    for (const ArticleView& view : views) {
        std::string streamed;
        JsonWriter writer(streamed);
        view.writeJson(writer);
        // Both sides serialise the same view, so a field added to one of the two methods alone
        // fails here.
        EXPECT_EQ(streamed, view.toJson().dump()) << view.ref.toStdString();

        // The shorter form is derived from the full document by removing the purchase price and
        // the stock amounts, on the article and on each of its depot lines. What remains must
        // match the streamed text, including the order of the keys.
        Json document = view.toJson();
        document.erase("prix_achat");
        document.erase("montant_stock");
        for (Json& line : document["depots"])
            line.erase("montant_stock");
        std::string publicForm;
        JsonWriter publicWriter(publicForm);
        // The second argument set to false leaves those fields out while writing.
        view.writeJson(publicWriter, false);
        EXPECT_EQ(publicForm, document.dump()) << view.ref.toStdString();
    }
}
