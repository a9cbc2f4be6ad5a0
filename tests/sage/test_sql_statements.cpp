// Statement texts against the exact texts the Sage readers must send, for the full set of columns
// and for every combination of missing optional columns (each expected text is derived from the
// full one by the documented replacements).

#include "core/bridge_error.h"
#include "sage/cash_sage_sql.h"
#include "sage/sage_sql.h"
#include "sage/transit_sage_sql.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "test_support.h"

#include <functional>

using namespace mervantole;

namespace {

// Squeezes each run of two or more spaces to one and trims both ends. Deleting a join from an
// expected text leaves a space on either side of the gap, and this closes it. Only expected texts
// pass through here, never the built statement, so stray double spaces from a builder still fail
// the comparison.
QString fold(QString text)
{
    // Static, so the pattern is compiled once and reused across the hundreds of calls the
    // combination loops make. It matches spaces only; tabs and line breaks inside the text stay.
    static const QRegularExpression runs(QStringLiteral(" {2,}"));
    return text.replace(runs, QStringLiteral(" ")).trimmed();
}

// Turns a readable list of "TABLE.Column" names into the set the statement builders take, and from
// which the tests remove entries to simulate a database lacking those columns.
ColumnSet columnsOf(const QStringList& names) { return ColumnSet(names.begin(), names.end()); }

using testsupport::messageOf;

// An optional column (or group of columns) and what its absence does to the full statement.
struct Optional {
    // Removed together as one unit, so a group counts as a single bit in the combination mask.
    QStringList columns;
    // Pairs of search text and replacement, applied in order. Each replacement covers every
    // occurrence, and an empty second part deletes the text. The search text must still be present
    // when its turn comes, or checkEveryCombination stops.
    std::vector<std::pair<QString, QString>> edits;
};

// Runs `build` over every subset of the optional columns and compares with the full text edited
// for each missing one. Edits apply in the order of `optionals`.
void checkEveryCombination(const QStringList& all, const QString& full, const std::vector<Optional>& optionals,
                           const std::function<std::optional<QString>(const ColumnSet&)>& build)
{
    // The number of statements built is 2 to the power of this count, so eight optionals already
    // mean 256. The unsigned mask also requires the count to stay below 32.
    const std::size_t count = optionals.size();
    // Bit i set means optional i is absent. With three optionals the mask runs from 0 to 7: mask 0
    // checks the untouched full text, and mask 5 (binary 101) removes the first and the third.
    for (unsigned mask = 0; mask < (1u << count); ++mask) {
        // The column set and the expected text both restart from the complete versions for each
        // mask, so no removal carries over from one combination to the next.
        ColumnSet columns = columnsOf(all);
        QString expected = full;
        QStringList missing;
        for (std::size_t i = 0; i < count; ++i) {
            if (!(mask & (1u << i)))
                continue;
            for (const QString& column : optionals[i].columns) {
                columns.remove(column);
                missing << column;
            }
            for (const auto& [from, to] : optionals[i].edits) {
                // Guards against an edit that silently does nothing, for example after a typo or
                // when an earlier optional already removed the same text. This is why optionals
                // with overlapping edits cannot share one call. A failed ASSERT returns from this
                // helper only; the calling test goes on with its next statement.
                ASSERT_TRUE(expected.contains(from)) << from.toStdString();
                expected.replace(from, to);
            }
        }
        const std::optional<QString> built = build(columns);
        // Checked before the dereference below, since an empty optional has no text to compare.
        // Columns that make a builder return nothing therefore cannot be listed as optionals and
        // are tested separately.
        ASSERT_TRUE(built.has_value()) << missing.join(u' ').toStdString();
        EXPECT_EQ(*built, fold(expected)) << "missing: " << missing.join(u' ').toStdString();
    }
}

// Gives the expected SQL for a text column in the cash and transit statements: null becomes an
// empty string, trailing spaces go, '|' becomes '/', and carriage returns and line feeds become
// spaces. The argument may carry an alias, as in tx("e.DO_Ref"). The result must match the full
// texts character for character, because it is used as search text in edits.
QString tx(const QString& column)
{
    return QStringLiteral("REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(") + column
           + QStringLiteral(",'')),'|','/'),CHAR(13),' '),CHAR(10),' ')");
}

// Article and family columns that together yield kArticlesFull. The tests remove entries from a
// copy of this list, never from the list itself.
const QStringList kArticleColumns{
    "F_ARTICLE.AR_Ref",        "F_ARTICLE.AR_Design",  "F_ARTICLE.FA_CodeFamille", "F_ARTICLE.AR_CodeBarre",
    "F_ARTICLE.AR_SuiviStock", "F_ARTICLE.AR_PrixAch", "F_ARTICLE.AR_PrixVen",     "F_ARTICLE.AR_Sommeil",
    "F_ARTICLE.AR_Nomencl",    "F_FAMILLE.FA_CodeFamille", "F_FAMILLE.FA_Intitule",
};

// The text used when no article column is absent and no free-information label is requested. Edits
// search it literally, so a change of spacing or case here has to be repeated in their search
// texts.
const QString kArticlesFull = QStringLiteral(
    "SELECT REPLACE(RTRIM(a.AR_Ref), '|', '/') AS ref, REPLACE(RTRIM(a.AR_Design), '|', '/') AS designation, "
    "REPLACE(RTRIM(a.FA_CodeFamille), '|', '/') AS famille, REPLACE(RTRIM(f.FA_Intitule), '|', '/') AS famille_nom, "
    "REPLACE(RTRIM(a.AR_CodeBarre), '|', '/') AS code_barre, ISNULL(a.AR_SuiviStock, 0) AS suivi_stock, "
    "ISNULL(a.AR_PrixAch, 0) AS prix_achat, ISNULL(a.AR_PrixVen, 0) AS prix_vente, ISNULL(a.AR_Sommeil, 0) AS sommeil, "
    "ISNULL(a.AR_Nomencl, 0) AS nomenclature_type FROM F_ARTICLE a WITH (NOLOCK) LEFT JOIN F_FAMILLE f WITH (NOLOCK) "
    "ON f.FA_CodeFamille = a.FA_CodeFamille");

} // namespace

// Compares the article statement in two rounds, because the family edits cannot be freely
// combined. A missing column keeps its alias with a constant in its place, so the result set still
// has the same column names in the same order.
TEST(SageSqlStatements, Articles)
{
    const QString join = QStringLiteral("LEFT JOIN F_FAMILLE f WITH (NOLOCK) ON f.FA_CodeFamille = a.FA_CodeFamille");
    const QString familyName = QStringLiteral("REPLACE(RTRIM(f.FA_Intitule), '|', '/')");
    // Builds the optional for a numeric article column. "AR_PrixAch" removes F_ARTICLE.AR_PrixAch
    // and turns "ISNULL(a.AR_PrixAch, 0) AS prix_achat" into "0 AS prix_achat".
    const auto number = [](const char* column) {
        return Optional{{QStringLiteral("F_ARTICLE.") + QString::fromLatin1(column)},
                        {{QStringLiteral("ISNULL(a.%1, 0)").arg(QString::fromLatin1(column)), QStringLiteral("0")}}};
    };
    // The order matters to the code below, which picks entries by position: the first three
    // concern the family, and the rest touch separate parts of the text.
    const std::vector<Optional> optionals{
        {{"F_ARTICLE.FA_CodeFamille"},
         {{"REPLACE(RTRIM(a.FA_CodeFamille), '|', '/')", "''"}, {familyName, "''"}, {join, ""}}},
        {{"F_FAMILLE.FA_CodeFamille"}, {{join, ""}}},
        {{"F_FAMILLE.FA_Intitule"}, {{familyName, "''"}}},
        {{"F_ARTICLE.AR_Design"}, {{"REPLACE(RTRIM(a.AR_Design), '|', '/')", "''"}}},
        {{"F_ARTICLE.AR_CodeBarre"}, {{"REPLACE(RTRIM(a.AR_CodeBarre), '|', '/')", "''"}}},
        number("AR_SuiviStock"), number("AR_PrixAch"), number("AR_PrixVen"), number("AR_Sommeil"), number("AR_Nomencl"),
    };
    // The family edits overlap: once the article's family column is gone the others have nothing
    // left to change, so those two are checked on their own below.
    std::vector<Optional> independent(optionals.begin() + 3, optionals.end());
    // Adds the article's own family column back to the seven non-family optionals. That makes
    // eight, hence 256 statements in the next call. Moving entries in the list above would change
    // which ones are selected here.
    independent.insert(independent.begin(), optionals[0]);
    checkEveryCombination(kArticleColumns, kArticlesFull, independent,
                          [](const ColumnSet& c) { return SageSql(c).articles({}); });
    checkEveryCombination(kArticleColumns, kArticlesFull, {optionals[1], optionals[2]},
                          [](const ColumnSet& c) { return SageSql(c).articles({}); });
}

// Checks how user-defined field labels become extra selected columns, and which labels are
// rejected before they reach a statement.
TEST(SageSqlStatements, ArticlesWithFreeInformation)
{
    const SageSql sql(columnsOf(kArticleColumns));
    // Extra columns are named info_0, info_1 and so on by their position in the request, not by
    // label. Each is converted to nvarchar(4000) first, so the same text replacements apply
    // whatever the column's type.
    const QString info0 = QStringLiteral(", REPLACE(REPLACE(REPLACE(CONVERT(nvarchar(4000), a.[Prix de vente]), '|', '/'), "
                                         "CHAR(13), ' '), CHAR(10), ' ') AS info_0");
    // A closing bracket inside a quoted SQL Server identifier is doubled, so the label "Col]or %1"
    // becomes [Col]]or %1]. The %1 must come through untouched, which would fail if the label went
    // through a later QString::arg substitution.
    const QString info1 = QStringLiteral(", REPLACE(REPLACE(REPLACE(CONVERT(nvarchar(4000), a.[Col]]or %1]), '|', '/'), "
                                         "CHAR(13), ' '), CHAR(10), ' ') AS info_1");
    // Works on a copy of the full text and inserts the extra columns after the last fixed one,
    // just before FROM.
    const QString withInfo = QString(kArticlesFull).replace(
        QStringLiteral("AS nomenclature_type FROM"), QStringLiteral("AS nomenclature_type") + info0 + info1 + " FROM");
    EXPECT_EQ(sql.articles({QStringLiteral("Prix de vente"), QStringLiteral("Col]or %1")}), withInfo);

    // A field name with two spaces in a row still names its column exactly.
    EXPECT_TRUE(sql.articles({QStringLiteral("Date  de\tpose")}).contains(QStringLiteral("a.[Date  de\tpose]")));

    // Labels with the error text each one must produce. "Date DROP" and "exec" contain a write
    // keyword as a whole word, in either case, and "a;b" contains a statement separator.
    // "Executant" is the counter-example: it merely begins with a keyword, so its expected message
    // is empty.
    const std::pair<QString, QString> refused[] = {
        {QStringLiteral("Date DROP"), QStringLiteral("Lecture seule : écriture SQL refusée.")},
        {QStringLiteral("exec"), QStringLiteral("Lecture seule : écriture SQL refusée.")},
        {QStringLiteral("a;b"), QStringLiteral("Lecture seule : une seule requête à la fois.")},
        {QStringLiteral("Executant"), QString()},
    };
    // The lambda captures label through an initialiser because a structured binding cannot be
    // captured by plain name before C++20.
    for (const auto& [label, message] : refused)
        EXPECT_EQ(messageOf([&sql, &label = label] { sql.articles({label}); }), message) << label.toStdString();
}

// Covers the stock statement with eight optionals: two for the depot and six for quantities and
// amounts, so 256 texts are compared.
TEST(SageSqlStatements, Stocks)
{
    const QStringList all{"F_ARTSTOCK.AR_Ref",    "F_ARTSTOCK.AS_QteSto", "F_ARTSTOCK.AS_QteRes",
                          "F_ARTSTOCK.AS_QteCom", "F_ARTSTOCK.AS_QteMini", "F_ARTSTOCK.AS_QteMaxi",
                          "F_ARTSTOCK.AS_MontSto", "F_DEPOT.DE_No",       "F_DEPOT.DE_Intitule"};
    // The depot name is wrapped in ISNULL because the LEFT JOIN keeps stock rows whose depot has
    // no match, and those rows carry a null name.
    const QString full = QStringLiteral(
        "SELECT REPLACE(RTRIM(s.AR_Ref), '|', '/') AS ref, s.DE_No AS depot_no, REPLACE(RTRIM(ISNULL(d.DE_Intitule, '')), "
        "'|', '/') AS depot, ISNULL(s.AS_QteSto, 0) AS qte_stock, ISNULL(s.AS_QteRes, 0) AS qte_reservee, "
        "ISNULL(s.AS_QteCom, 0) AS qte_commandee, ISNULL(s.AS_QteMini, 0) AS qte_mini, ISNULL(s.AS_QteMaxi, 0) AS "
        "qte_maxi, ISNULL(s.AS_MontSto, 0) AS montant_stock FROM F_ARTSTOCK s WITH (NOLOCK) LEFT JOIN F_DEPOT d WITH "
        "(NOLOCK) ON d.DE_No = s.DE_No");
    std::vector<Optional> optionals{
        {{"F_DEPOT.DE_Intitule"}, {{"REPLACE(RTRIM(ISNULL(d.DE_Intitule, '')), '|', '/')", "''"}}},
        {{"F_DEPOT.DE_No"}, {{"LEFT JOIN F_DEPOT d WITH (NOLOCK) ON d.DE_No = s.DE_No", ""}}},
    };
    // Adds one optional per numeric column. Without AS_QteSto, for instance, "ISNULL(s.AS_QteSto,
    // 0) AS qte_stock" becomes "0 AS qte_stock".
    for (const char* column : {"AS_QteSto", "AS_QteRes", "AS_QteCom", "AS_QteMini", "AS_QteMaxi", "AS_MontSto"})
        optionals.push_back({{QStringLiteral("F_ARTSTOCK.") + column},
                             {{QStringLiteral("ISNULL(s.%1, 0)").arg(QString::fromLatin1(column)), QStringLiteral("0")}}});
    checkEveryCombination(all, full, optionals, [](const ColumnSet& c) { return SageSql(c).stocks(); });
}

TEST(SageSqlStatements, SmallStatements)
{
    // One list serves four statements on different tables. Each builder has to ignore the columns
    // of the other tables.
    const QStringList all{"cbSysLibre.CB_File",      "cbSysLibre.CB_Name",     "cbSysLibre.CB_Pos",
                          "F_NOMENCLAT.AR_Ref",      "F_NOMENCLAT.NO_RefDet",  "F_NOMENCLAT.NO_Qte",
                          "F_NOMENCLAT.NO_Type",     "F_DEPOT.DE_No",          "F_DEPOT.DE_Intitule",
                          "F_DEPOT.DE_Principal",    "F_ARTENUMREF.AR_Ref",    "F_ARTENUMREF.AE_CodeBarre"};
    // Labels are limited to those declared for F_ARTICLE and come back in CB_Pos order.
    EXPECT_EQ(SageSql(columnsOf(all)).infoLibres(),
              "SELECT REPLACE(RTRIM(CB_Name), '|', '/') AS label FROM cbSysLibre WITH (NOLOCK) WHERE CB_File = "
              "'F_ARTICLE' ORDER BY CB_Pos");

    // A single optional means two texts: the full one, and one where "0 AS variable" stands in for
    // the absent NO_Type.
    checkEveryCombination(
        all,
        "SELECT REPLACE(RTRIM(AR_Ref), '|', '/') AS ref, REPLACE(RTRIM(NO_RefDet), '|', '/') AS component_ref, "
        "ISNULL(NO_Qte, 0) AS qte, ISNULL(NO_Type, 0) AS variable FROM F_NOMENCLAT WITH (NOLOCK)",
        {{{"F_NOMENCLAT.NO_Type"}, {{"ISNULL(NO_Type, 0)", "0"}}}},
        [](const ColumnSet& c) { return SageSql(c).nomenclature(); });
    checkEveryCombination(all,
                          "SELECT DE_No AS depot_no, REPLACE(RTRIM(DE_Intitule), '|', '/') AS depot, "
                          "ISNULL(DE_Principal, 0) AS principal FROM F_DEPOT WITH (NOLOCK) ORDER BY DE_No",
                          {{{"F_DEPOT.DE_Principal"}, {{"ISNULL(DE_Principal, 0)", "0"}}}},
                          [](const ColumnSet& c) { return SageSql(c).depots(); });
    // The WHERE clause drops null and blank codes, so a row with only spaces in AE_CodeBarre is
    // not returned.
    EXPECT_EQ(SageSql(columnsOf(all)).barcodes(),
              "SELECT REPLACE(RTRIM(AR_Ref), '|', '/') AS ref, REPLACE(RTRIM(AE_CodeBarre), '|', '/') AS code_barre "
              "FROM F_ARTENUMREF WITH (NOLOCK) WHERE RTRIM(ISNULL(AE_CodeBarre, '')) <> ''");

    // Without their essential columns these statements are not built.
    using Builder = std::function<std::optional<QString>(const SageSql&)>;
    // Pairs each essential column with the statement that depends on it. The alias above gives the
    // different lambdas one type so they can sit in the same array.
    const std::pair<QStringList, Builder> absent[] = {
        {{"F_NOMENCLAT.AR_Ref"}, [](const SageSql& s) { return s.nomenclature(); }},
        {{"F_NOMENCLAT.NO_RefDet"}, [](const SageSql& s) { return s.nomenclature(); }},
        {{"F_NOMENCLAT.NO_Qte"}, [](const SageSql& s) { return s.nomenclature(); }},
        {{"F_DEPOT.DE_No"}, [](const SageSql& s) { return s.depots(); }},
        {{"F_DEPOT.DE_Intitule"}, [](const SageSql& s) { return s.depots(); }},
        {{"F_ARTENUMREF.AR_Ref"}, [](const SageSql& s) { return s.barcodes(); }},
        {{"F_ARTENUMREF.AE_CodeBarre"}, [](const SageSql& s) { return s.barcodes(); }},
    };
    for (const auto& [missing, build] : absent) {
        ColumnSet columns = columnsOf(all);
        for (const QString& column : missing)
            columns.remove(column);
        // Here an absent column must give an empty optional. checkEveryCombination cannot test
        // this, since it insists on a built text.
        EXPECT_FALSE(build(SageSql(columns)).has_value()) << missing.join(u' ').toStdString();
    }
}

// Checks the stock movement statement in three ways: independent optionals in all combinations,
// overlapping ones alone, and required columns that prevent it from being built.
TEST(SageSqlStatements, Movements)
{
    // Without any one of these the builder returns nothing: they hold the article reference, the
    // document date, and the type and number that join a line to its header.
    const QStringList required{"F_DOCLIGNE.AR_Ref",  "F_DOCLIGNE.DO_Type",  "F_DOCLIGNE.DO_Piece",
                               "F_DOCENTETE.DO_Date", "F_DOCENTETE.DO_Type", "F_DOCENTETE.DO_Piece"};
    const QStringList all = required
                            + QStringList{"F_DOCENTETE.DO_Domaine", "F_DOCLIGNE.DO_Domaine", "F_DOCLIGNE.DL_Design",
                                          "F_DOCLIGNE.DL_Qte",      "F_DOCLIGNE.DE_No",      "F_DOCLIGNE.DL_MvtStock",
                                          "F_DEPOT.DE_No",          "F_DEPOT.DE_Intitule"};
    // Selects lines with an article reference, from documents of the last 45 days, that have a
    // non-zero DL_MvtStock, newest first.
    const QString full = QStringLiteral(
        "SELECT CONVERT(varchar(19), e.DO_Date, 120) AS date_doc, REPLACE(RTRIM(e.DO_Piece), '|', '/') AS piece, "
        "e.DO_Domaine AS domaine, e.DO_Type AS type_doc, REPLACE(RTRIM(l.AR_Ref), '|', '/') AS ref, "
        "REPLACE(RTRIM(ISNULL(l.DL_Design, '')), '|', '/') AS designation, ISNULL(l.DL_Qte, 0) AS qte, "
        "ISNULL(l.DE_No, 0) AS depot_no, REPLACE(RTRIM(ISNULL(d.DE_Intitule, '')), '|', '/') AS depot FROM F_DOCLIGNE l "
        "WITH (NOLOCK) INNER JOIN F_DOCENTETE e WITH (NOLOCK) ON e.DO_Domaine = l.DO_Domaine AND e.DO_Type = l.DO_Type "
        "AND e.DO_Piece = l.DO_Piece LEFT JOIN F_DEPOT d WITH (NOLOCK) ON d.DE_No = l.DE_No WHERE "
        "RTRIM(ISNULL(l.AR_Ref, '')) <> '' AND e.DO_Date >= DATEADD(day, -45, GETDATE()) AND ISNULL(l.DL_MvtStock, 0) "
        "<> 0 ORDER BY e.DO_Date DESC, e.DO_Piece DESC");
    const QString depotName = QStringLiteral("REPLACE(RTRIM(ISNULL(d.DE_Intitule, '')), '|', '/')");
    const QString depotJoin = QStringLiteral("LEFT JOIN F_DEPOT d WITH (NOLOCK) ON d.DE_No = l.DE_No");
    // Shared by two optionals, since the domain can be compared only when both the header and the
    // line have it. The trailing "AND " belongs to the fragment, so the join then starts cleanly
    // at the type comparison.
    const QString domainJoin = QStringLiteral("e.DO_Domaine = l.DO_Domaine AND ");
    // Five optionals whose edits touch separate text, giving 32 statements. Losing the line's
    // depot number costs three pieces at once: the number, the depot name and the join. Losing
    // DL_MvtStock removes a filter rather than a value, so lines are no longer restricted by stock
    // movement.
    const std::vector<Optional> optionals{
        {{"F_DOCLIGNE.DE_No"}, {{"ISNULL(l.DE_No, 0)", "0"}, {depotName, "''"}, {depotJoin, ""}}},
        {{"F_DOCENTETE.DO_Domaine"}, {{"e.DO_Domaine AS domaine", "0 AS domaine"}, {domainJoin, ""}}},
        {{"F_DOCLIGNE.DL_Design"}, {{"REPLACE(RTRIM(ISNULL(l.DL_Design, '')), '|', '/')", "''"}}},
        {{"F_DOCLIGNE.DL_Qte"}, {{"ISNULL(l.DL_Qte, 0)", "0"}}},
        {{"F_DOCLIGNE.DL_MvtStock"}, {{"AND ISNULL(l.DL_MvtStock, 0) <> 0", ""}}},
    };
    const auto build = [](const ColumnSet& c) { return SageSql(c).movements(); };
    checkEveryCombination(all, full, optionals, build);
    // The three columns whose edits overlap with the ones above, each on its own.
    checkEveryCombination(all, full, {{{"F_DOCLIGNE.DO_Domaine"}, {{domainJoin, ""}}}}, build);
    // Only the name turns into an empty string; the depot join stays in the text. Run alone
    // because the DE_No optional above already replaces the same fragment, and the second edit
    // would find nothing.
    checkEveryCombination(all, full, {{{"F_DEPOT.DE_Intitule"}, {{depotName, "''"}}}}, build);
    checkEveryCombination(all, full, {{{"F_DEPOT.DE_No"}, {{depotJoin, ""}}}}, build);

    for (const QString& column : required) {
        ColumnSet columns = columnsOf(all);
        columns.remove(column);
        EXPECT_FALSE(SageSql(columns).movements().has_value()) << column.toStdString();
    }
}

// Checks the company statement, which treats gaps differently from the others: an absent column
// disappears from the result, alias included, instead of being replaced by a constant.
TEST(SageSqlStatements, Societe)
{
    // Column and result alias, in the order in which they appear in the statement.
    const std::pair<QString, QString> fields[] = {
        {"D_RaisonSoc", "raison"},   {"D_Profession", "profession"},   {"D_Adresse", "adresse"},
        {"D_Complement", "complement"}, {"D_CodePostal", "code_postal"}, {"D_Ville", "ville"},
        {"D_Pays", "pays"},          {"D_Siret", "siret"},             {"D_Ape", "ape"},
        {"D_Identifiant", "identifiant"}, {"D_Telephone", "telephone"}, {"D_Telecopie", "telecopie"},
        {"D_EMailSoc", "email"},     {"D_Site", "site"},
    };
    // The capital is listed first here yet comes last in the statement, so the order of the output
    // is set by the builder and not by this list.
    QStringList all{"P_DOSSIER.D_Capital"};
    for (const auto& field : fields)
        all << QStringLiteral("P_DOSSIER.") + field.first;
    const QString full = QStringLiteral(
        "SELECT TOP 1 REPLACE(RTRIM(D_RaisonSoc), '|', '/') AS raison, REPLACE(RTRIM(D_Profession), '|', '/') AS "
        "profession, REPLACE(RTRIM(D_Adresse), '|', '/') AS adresse, REPLACE(RTRIM(D_Complement), '|', '/') AS "
        "complement, REPLACE(RTRIM(D_CodePostal), '|', '/') AS code_postal, REPLACE(RTRIM(D_Ville), '|', '/') AS ville, "
        "REPLACE(RTRIM(D_Pays), '|', '/') AS pays, REPLACE(RTRIM(D_Siret), '|', '/') AS siret, REPLACE(RTRIM(D_Ape), "
        "'|', '/') AS ape, REPLACE(RTRIM(D_Identifiant), '|', '/') AS identifiant, REPLACE(RTRIM(D_Telephone), '|', "
        "'/') AS telephone, REPLACE(RTRIM(D_Telecopie), '|', '/') AS telecopie, REPLACE(RTRIM(D_EMailSoc), '|', '/') "
        "AS email, REPLACE(RTRIM(D_Site), '|', '/') AS site, ISNULL(D_Capital, 0) AS capital FROM P_DOSSIER WITH "
        "(NOLOCK)");
    EXPECT_EQ(SageSql(columnsOf(all)).societe(), full);
    // Each column missing on its own drops exactly its piece.
    for (const auto& [column, key] : fields) {
        ColumnSet columns = columnsOf(all);
        columns.remove(QStringLiteral("P_DOSSIER.") + column);
        QString expected = full;
        const QString piece = QStringLiteral("REPLACE(RTRIM(%1), '|', '/') AS %2").arg(column, key);
        // The trailing ", " goes with the piece. This works for the last text field too, since the
        // capital is present throughout this loop and always follows it.
        expected.replace(piece + QStringLiteral(", "), QString());
        EXPECT_EQ(SageSql(columns).societe(), expected) << column.toStdString();
    }
    // A single column, text here and numeric below, must leave no leading or trailing comma.
    EXPECT_EQ(SageSql(columnsOf({"P_DOSSIER.D_RaisonSoc"})).societe(),
              "SELECT TOP 1 REPLACE(RTRIM(D_RaisonSoc), '|', '/') AS raison FROM P_DOSSIER WITH (NOLOCK)");
    EXPECT_EQ(SageSql(columnsOf({"P_DOSSIER.D_Capital"})).societe(),
              "SELECT TOP 1 ISNULL(D_Capital, 0) AS capital FROM P_DOSSIER WITH (NOLOCK)");
    // D_Autre belongs to the right table but is not a known field, so there is nothing to select
    // and no statement is built.
    EXPECT_FALSE(SageSql(columnsOf({"P_DOSSIER.D_Autre", "F_ARTICLE.AR_Ref"})).societe().has_value());
}

// Checks the customer list. Expected texts here are compared without fold, so even the trailing
// space counts.
TEST(CashSageSqlStatements, Clients)
{
    const QString withType =
        "SELECT REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(CT_Num,'')),'|','/'),CHAR(13),' '),CHAR(10),' ') AS code, "
        "REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(CT_Intitule,'')),'|','/'),CHAR(13),' '),CHAR(10),' ') AS name FROM "
        "F_COMPTET WITH (NOLOCK) WHERE ISNULL(CT_Type,0)=0";
    EXPECT_EQ(CashSageSql(columnsOf({"F_COMPTET.CT_Num", "F_COMPTET.CT_Intitule", "F_COMPTET.CT_Type"})).clients(),
              withType);
    // Without the type every account is a customer, and the statement keeps its trailing space.
    EXPECT_EQ(CashSageSql(columnsOf({"F_COMPTET.CT_Num", "F_COMPTET.CT_Intitule"})).clients(),
              QString(withType).replace(QStringLiteral("WHERE ISNULL(CT_Type,0)=0"), QString()));
    const QString message = QStringLiteral("Sage ne fournit pas les comptes clients F_COMPTET.");
    // The code and the name are both needed. Whether one or both are absent, the message is the
    // same and names the table, not the column.
    for (const QStringList& columns : {QStringList{"F_COMPTET.CT_Num"}, QStringList{"F_COMPTET.CT_Intitule"}, QStringList{}})
        EXPECT_EQ(messageOf([&] { CashSageSql(columnsOf(columns)).clients(); }), message);
}

TEST(CashSageSqlStatements, Documents)
{
    // The order is significant: when several are absent, the error names the first one in this
    // list, as the last check of this test shows with an empty set.
    const QStringList required{"F_DOCENTETE.DO_Domaine", "F_DOCENTETE.DO_Type", "F_DOCENTETE.DO_Piece",
                               "F_DOCENTETE.DO_Date", "F_DOCENTETE.DO_Tiers"};
    const QStringList all =
        required
        + QStringList{"F_DOCENTETE.DO_TotalTTC", "F_DOCENTETE.DO_NetAPayer", "F_DOCENTETE.DO_Ref",
                      "F_DOCENTETE.DO_MontantRegle", "F_DOCLIGNE.DO_Domaine", "F_DOCLIGNE.DO_Type", "F_DOCLIGNE.DO_Piece",
                      "F_DOCLIGNE.DL_MontantTTC", "F_COMPTET.CT_Num", "F_COMPTET.CT_Intitule"};
    // The total prefers DO_TotalTTC and the net amount prefers DO_NetAPayer; each falls back to
    // the other, then to the sum of the lines. With 0 and 80 in the header, both results are 80
    // and the source is 'sage_entete'. With 0 and 0 and lines adding up to 50, both are 50 and the
    // source is 'lignes_ttc'. Types 6 and 7 are kept whatever their age, the others for two years.
    const QString full = QStringLiteral(
        "SELECT e.DO_Type AS type_doc, REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(e.DO_Piece,'')),'|','/'),CHAR(13),' '),"
        "CHAR(10),' ') AS piece, CONVERT(varchar(10), e.DO_Date, 23) AS date_doc, REPLACE(REPLACE(REPLACE(RTRIM("
        "ISNULL(e.DO_Tiers,'')),'|','/'),CHAR(13),' '),CHAR(10),' ') AS client_code, REPLACE(REPLACE(REPLACE(RTRIM("
        "ISNULL(c.CT_Intitule,'')),'|','/'),CHAR(13),' '),CHAR(10),' ') AS client_name, REPLACE(REPLACE(REPLACE(RTRIM("
        "ISNULL(e.DO_Ref,'')),'|','/'),CHAR(13),' '),CHAR(10),' ') AS reference, CASE WHEN ISNULL(e.DO_TotalTTC,0)<>0 "
        "THEN ISNULL(e.DO_TotalTTC,0) WHEN ISNULL(e.DO_NetAPayer,0)<>0 THEN ISNULL(e.DO_NetAPayer,0) ELSE "
        "ISNULL(line_totals.line_ttc,0) END AS total, CASE WHEN ISNULL(e.DO_NetAPayer,0)<>0 THEN "
        "ISNULL(e.DO_NetAPayer,0) WHEN ISNULL(e.DO_TotalTTC,0)<>0 THEN ISNULL(e.DO_TotalTTC,0) ELSE "
        "ISNULL(line_totals.line_ttc,0) END AS net_a_payer, ISNULL(e.DO_MontantRegle,0) AS montant_regle, CASE WHEN "
        "ISNULL(e.DO_NetAPayer,0)<>0 OR ISNULL(e.DO_TotalTTC,0)<>0 THEN 'sage_entete' WHEN "
        "ISNULL(line_totals.line_ttc,0)<>0 THEN 'lignes_ttc' ELSE 'indisponible' END AS amount_source FROM "
        "F_DOCENTETE e LEFT JOIN F_COMPTET c WITH (NOLOCK) ON c.CT_Num=e.DO_Tiers OUTER APPLY ( SELECT "
        "SUM(ISNULL(l.DL_MontantTTC,0)) AS line_ttc FROM F_DOCLIGNE l WHERE l.DO_Domaine=e.DO_Domaine AND "
        "l.DO_Type=e.DO_Type AND l.DO_Piece=e.DO_Piece AND ISNULL(e.DO_TotalTTC,0)=0 AND ISNULL(e.DO_NetAPayer,0)=0 ) "
        "line_totals WHERE e.DO_Domaine=0 AND e.DO_Type IN (1,3,6,7) AND e.DO_Date IS NOT NULL AND "
        "(e.DO_Date>=DATEADD(year,-2,GETDATE()) OR e.DO_Type IN (6,7)) ORDER BY e.DO_Date DESC,e.DO_Type,e.DO_Piece");
    // Must match its passage in the full text exactly. The two "=0" conditions inside it limit the
    // line sum to documents whose header has neither amount.
    const QString block = QStringLiteral(
        "OUTER APPLY ( SELECT SUM(ISNULL(l.DL_MontantTTC,0)) AS line_ttc FROM F_DOCLIGNE l WHERE "
        "l.DO_Domaine=e.DO_Domaine AND l.DO_Type=e.DO_Type AND l.DO_Piece=e.DO_Piece AND ISNULL(e.DO_TotalTTC,0)=0 AND "
        "ISNULL(e.DO_NetAPayer,0)=0 ) line_totals");
    // Dropping the line totals takes two edits: the subquery goes, and each reference to its
    // result becomes 0. The CASE expressions keep their shape, with constants in them.
    const std::pair<QString, QString> noLines[] = {{block, ""}, {"ISNULL(line_totals.line_ttc,0)", "0"}};
    const std::pair<QString, QString> noCustomer[] = {
        {"LEFT JOIN F_COMPTET c WITH (NOLOCK) ON c.CT_Num=e.DO_Tiers", ""}, {tx("c.CT_Intitule"), "''"}};
    // The line totals must come before the two header amounts. Their edits rewrite
    // ISNULL(e.DO_TotalTTC,0) and ISNULL(e.DO_NetAPayer,0) everywhere, including inside the
    // subquery, after which the whole block would no longer be found. In this order the six
    // optionals combine into 64 statements.
    const std::vector<Optional> optionals{
        {{"F_DOCLIGNE.DL_MontantTTC"}, {std::begin(noLines), std::end(noLines)}},
        {{"F_COMPTET.CT_Intitule"}, {std::begin(noCustomer), std::end(noCustomer)}},
        {{"F_DOCENTETE.DO_TotalTTC"}, {{"ISNULL(e.DO_TotalTTC,0)", "0"}}},
        {{"F_DOCENTETE.DO_NetAPayer"}, {{"ISNULL(e.DO_NetAPayer,0)", "0"}}},
        {{"F_DOCENTETE.DO_Ref"}, {{tx("e.DO_Ref"), "''"}}},
        {{"F_DOCENTETE.DO_MontantRegle"}, {{"ISNULL(e.DO_MontantRegle,0)", "0"}}},
    };
    const auto build = [](const ColumnSet& c) -> std::optional<QString> { return CashSageSql(c).documents(); };
    checkEveryCombination(all, full, optionals, build);
    // Any one of the line columns, or the customer number, missing has the same effect.
    for (const char* column : {"F_DOCLIGNE.DO_Domaine", "F_DOCLIGNE.DO_Type", "F_DOCLIGNE.DO_Piece"})
        checkEveryCombination(all, full, {{{column}, optionals[0].edits}}, build);
    checkEveryCombination(all, full, {{{"F_COMPTET.CT_Num"}, optionals[1].edits}}, build);

    for (const QString& column : required) {
        ColumnSet columns = columnsOf(all);
        columns.remove(column);
        // section keeps what follows the dot, so for F_DOCENTETE.DO_Date the message must end in
        // "F_DOCENTETE.DO_Date."
        EXPECT_EQ(messageOf([&] { CashSageSql(columns).documents(); }),
                  QStringLiteral("Sage ne fournit pas F_DOCENTETE.%1.").arg(column.section(u'.', 1)));
    }
    // The first missing column in the documented order is the one named.
    EXPECT_EQ(messageOf([] { CashSageSql(ColumnSet{}).documents(); }),
              QStringLiteral("Sage ne fournit pas F_DOCENTETE.DO_Domaine."));
}

TEST(CashSageSqlStatements, DocumentLinks)
{
    const QStringList all{"F_DOCLIGNE.DO_Domaine", "F_DOCLIGNE.DO_Type", "F_DOCLIGNE.DO_Piece",
                          "F_DOCLIGNE.DL_PieceBC", "F_DOCLIGNE.DL_PieceBL"};
    // CROSS APPLY turns one line into two candidate links, type 1 with DL_PieceBC and type 3 with
    // DL_PieceBL. The source type must be lower than the line's own: a line of type 3 keeps only
    // the first, one of type 6 may keep both. Blank numbers are dropped, and DISTINCT merges lines
    // of a document that repeat the same link.
    const QString full = QStringLiteral(
        "SELECT DISTINCT p.source_type_doc AS source_type_doc, REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(p.source_piece,'')),"
        "'|','/'),CHAR(13),' '),CHAR(10),' ') AS source_piece, l.DO_Type AS target_type_doc, "
        "REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(l.DO_Piece,'')),'|','/'),CHAR(13),' '),CHAR(10),' ') AS target_piece FROM "
        "F_DOCLIGNE l JOIN F_DOCENTETE e ON e.DO_Domaine=l.DO_Domaine AND e.DO_Type=l.DO_Type AND e.DO_Piece=l.DO_Piece "
        "CROSS APPLY (VALUES (1,l.DL_PieceBC),(3,l.DL_PieceBL)) p(source_type_doc,source_piece) WHERE l.DO_Domaine=0 "
        "AND l.DO_Type IN (3,6,7) AND e.DO_Date>=DATEADD(year,-2,GETDATE()) AND p.source_type_doc<l.DO_Type AND "
        "NULLIF(LTRIM(RTRIM(p.source_piece)),'') IS NOT NULL");
    EXPECT_EQ(CashSageSql(columnsOf(all)).documentLinks(), full);
    // With only one of the two source columns, the VALUES list shrinks to the other pair and the
    // rest of the text is unchanged.
    ColumnSet onlyOrders = columnsOf(all);
    onlyOrders.remove(QStringLiteral("F_DOCLIGNE.DL_PieceBL"));
    EXPECT_EQ(CashSageSql(onlyOrders).documentLinks(),
              QString(full).replace(QStringLiteral("(1,l.DL_PieceBC),(3,l.DL_PieceBL)"), QStringLiteral("(1,l.DL_PieceBC)")));
    ColumnSet onlyNotes = columnsOf(all);
    onlyNotes.remove(QStringLiteral("F_DOCLIGNE.DL_PieceBC"));
    EXPECT_EQ(CashSageSql(onlyNotes).documentLinks(),
              QString(full).replace(QStringLiteral("(1,l.DL_PieceBC),(3,l.DL_PieceBL)"), QStringLiteral("(3,l.DL_PieceBL)")));
    // No link can be built when both source columns are absent, or when any part of the line's
    // document key is. The result is then empty, not an error.
    for (const QStringList& missing : {QStringList{"F_DOCLIGNE.DL_PieceBC", "F_DOCLIGNE.DL_PieceBL"},
                                       QStringList{"F_DOCLIGNE.DO_Domaine"}, QStringList{"F_DOCLIGNE.DO_Type"},
                                       QStringList{"F_DOCLIGNE.DO_Piece"}}) {
        ColumnSet columns = columnsOf(all);
        for (const QString& column : missing)
            columns.remove(column);
        EXPECT_FALSE(CashSageSql(columns).documentLinks().has_value()) << missing.join(u' ').toStdString();
    }
}

// Checks the supplier list, where country and currency are optional and the other three columns
// are required.
TEST(TransitSageSqlStatements, Suppliers)
{
    const QStringList all{"F_COMPTET.CT_Num", "F_COMPTET.CT_Intitule", "F_COMPTET.CT_Type", "F_COMPTET.CT_Pays",
                          "F_COMPTET.CT_Devise"};
    // The currency is converted to varchar(20) instead of going through the text cleaning, so its
    // edit below spells out the expression rather than calling tx.
    const QString full = QStringLiteral(
        "SELECT REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(CT_Num,'')),'|','/'),CHAR(13),' '),CHAR(10),' ') AS code, "
        "REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(CT_Intitule,'')),'|','/'),CHAR(13),' '),CHAR(10),' ') AS name, "
        "REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(CT_Pays,'')),'|','/'),CHAR(13),' '),CHAR(10),' ') AS country, "
        "CONVERT(varchar(20),ISNULL(CT_Devise,'')) AS currency FROM F_COMPTET WITH (NOLOCK) WHERE CT_Type=1 ORDER BY "
        "CT_Num");
    // Two optionals give four texts. An absent country or currency leaves an empty string under
    // the same alias.
    checkEveryCombination(all, full,
                          {{{"F_COMPTET.CT_Pays"}, {{tx("CT_Pays"), "''"}}},
                           {{"F_COMPTET.CT_Devise"}, {{"CONVERT(varchar(20),ISNULL(CT_Devise,''))", "''"}}}},
                          [](const ColumnSet& c) -> std::optional<QString> { return TransitSageSql(c).suppliers(); });
    // CT_Type is required here, unlike in the customer list: without it the statement is refused
    // rather than built without its filter. The three cases share one message.
    for (const char* column : {"F_COMPTET.CT_Num", "F_COMPTET.CT_Intitule", "F_COMPTET.CT_Type"}) {
        ColumnSet columns = columnsOf(all);
        columns.remove(QString::fromLatin1(column));
        EXPECT_EQ(messageOf([&] { TransitSageSql(columns).suppliers(); }),
                  QStringLiteral("Sage ne fournit pas les colonnes fournisseur F_COMPTET requises."))
            << column;
    }
}
