/*
 * Writes the T-SQL text of each reading of the Sage database, shaped by the column set given to
 * the constructor. Each builder asks has() about the columns it wants, puts a constant in place of
 * a missing optional one, and joins the parts into a SELECT whose aliases stay the same whatever
 * the database holds. Builders that return an optional first test their essential columns and give
 * std::nullopt when these are absent. Nothing is run here. The builders share only the unchanging
 * column set, so they can be called in any order, but articles() needs the free-field labels that
 * the infoLibres() statement selects.
 */
#include "sage/sage_sql.h"

#include "core/bridge_error.h"
#include "sage/sqlcmd_gateway.h"

#include <utility>

namespace mervantole {

namespace {

// " AS <column>": the name a statement gives a column.
QString as(QStringView column)
{
    // The leading space belongs to the result, so callers append it straight to an expression: "0"
    // becomes "0 AS sommeil".
    return QStringLiteral(" AS ") + column.toString();
}

// Table names as has() looks them up. The FROM and JOIN clauses below spell the same names out in
// their literals, so a change here must be made there too.
const QString kArticle = QStringLiteral("F_ARTICLE");
const QString kArtStock = QStringLiteral("F_ARTSTOCK");
const QString kDepot = QStringLiteral("F_DEPOT");
const QString kFamille = QStringLiteral("F_FAMILLE");
const QString kArtEnumRef = QStringLiteral("F_ARTENUMREF");
const QString kNomenclat = QStringLiteral("F_NOMENCLAT");
const QString kDossier = QStringLiteral("P_DOSSIER");

// Text column of the stock statements: trailing spaces off, the gateway's separator replaced.
QString text(const QString& column) { return QStringLiteral("REPLACE(RTRIM(%1), '|', '/')").arg(column); }

using sagesql::fold;
using sagesql::holds;
using sagesql::kDocEntete;
using sagesql::kDocLigne;

} // namespace

// ---- SageSql

SageSql::SageSql(ColumnSet columns)
    : m_columns(std::move(columns))
{
}

// The lookup takes the bare column name, without the alias a statement puts before it: "AR_Ref",
// not "a.AR_Ref".
bool SageSql::has(const QString& table, const QString& column) const { return holds(m_columns, table, column); }

// Takes the name twice because the lookup needs it bare and the SQL needs it with its alias. With
// AS_QteMini absent, stocks() gets "0 AS qte_mini" and the row keeps its shape.
QString SageSql::_num(const QString& column, const QString& expression) const
{
    return has(kArtStock, column) ? QStringLiteral("ISNULL(%1, 0)").arg(expression) : QStringLiteral("0");
}

QString SageSql::_guard(const QString& text) { return sagesql::finished(text); }

// Selects the names of the free-information fields of F_ARTICLE in CB_Pos order. Callers of
// articles() pass such names as labels, and their order there decides the numbering of the info_
// columns.
QString SageSql::infoLibres() const
{
    return _guard(QStringLiteral("SELECT %1 AS label FROM cbSysLibre WITH (NOLOCK) WHERE CB_File = 'F_ARTICLE' ORDER BY CB_Pos")
                      .arg(text(QStringLiteral("CB_Name"))));
}

// Builds the article statement in two stages: the fixed columns are joined and folded, then one
// info_ column is added per label, then the FROM clause. An empty label list simply gives the
// fixed columns.
QString SageSql::articles(const QStringList& labels) const
{
    // Without a family code on the article there is nothing to join on, so both the family name
    // and the join to F_FAMILLE depend on this.
    const bool family = has(kArticle, QStringLiteral("FA_CodeFamille"));
    // Column is the bare name to look up, expression the same column with its table alias. A
    // missing AR_Design yields "'' AS designation".
    const auto textOr = [this](const QString& column, const QString& expression) {
        return has(kArticle, column) ? text(expression) : QStringLiteral("''");
    };
    // Serves flags and prices alike: a NULL value and a missing column both read as 0.
    const auto numberOr = [this](const QString& column) {
        return has(kArticle, column) ? QStringLiteral("ISNULL(a.%1, 0)").arg(column) : QStringLiteral("0");
    };

    QStringList columns;
    // AR_Ref is taken without a test, as the key of an article; the other columns fall back to a
    // constant.
    columns << text(QStringLiteral("a.AR_Ref")) + as(ArticleColumns::ref)
            << textOr(QStringLiteral("AR_Design"), QStringLiteral("a.AR_Design")) + as(ArticleColumns::designation)
            << textOr(QStringLiteral("FA_CodeFamille"), QStringLiteral("a.FA_CodeFamille")) + as(ArticleColumns::famille)
            << (family && has(kFamille, QStringLiteral("FA_Intitule")) ? text(QStringLiteral("f.FA_Intitule"))
                                                                       : QStringLiteral("''"))
                   + as(ArticleColumns::familleNom)
            << textOr(QStringLiteral("AR_CodeBarre"), QStringLiteral("a.AR_CodeBarre")) + as(ArticleColumns::codeBarre)
            << numberOr(QStringLiteral("AR_SuiviStock")) + as(ArticleColumns::suiviStock)
            << numberOr(QStringLiteral("AR_PrixAch")) + as(ArticleColumns::prixAchat)
            << numberOr(QStringLiteral("AR_PrixVen")) + as(ArticleColumns::prixVente)
            << numberOr(QStringLiteral("AR_Sommeil")) + as(ArticleColumns::sommeil)
            << numberOr(QStringLiteral("AR_Nomencl")) + as(ArticleColumns::nomenclatureType);

    // The LEFT JOIN keeps articles whose family code matches no F_FAMILLE row; an inner join would
    // drop them from the reading.
    QString from = QStringLiteral(" FROM F_ARTICLE a WITH (NOLOCK)");
    if (family && has(kFamille, QStringLiteral("FA_CodeFamille")))
        from += QStringLiteral(" LEFT JOIN F_FAMILLE f WITH (NOLOCK) ON f.FA_CodeFamille = a.FA_CodeFamille");

    // The labels name columns exactly, inside brackets: they are inserted after folding, so a
    // field whose name holds two spaces in a row or a tab is still found.
    QString statement = fold(QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")));
    // The position of a label becomes the suffix of its column: labels[0] is read back as info_0,
    // labels[2] as info_2. Reordering the list between building and reading would attach values to
    // the wrong fields.
    for (qsizetype i = 0; i < labels.size(); ++i) {
        QString name = labels[i];
        // Inside brackets only a closing bracket needs escaping, by doubling it: the label "A]B"
        // becomes a.[A]]B].
        name.replace(QStringLiteral("]"), QStringLiteral("]]"));
        // Concatenated, not formatted: a label may itself hold "%1".
        statement += QStringLiteral(", REPLACE(REPLACE(REPLACE(CONVERT(nvarchar(4000), a.[") + name
                     + QStringLiteral("]), '|', '/'), CHAR(13), ' '), CHAR(10), ' ') AS info_") + QString::number(i);
    }
    // fold() trims the leading space of the FROM clause, so one is put back; otherwise FROM would
    // run into the last alias.
    statement += u' ' + fold(from);
    // The guard is called directly instead of through _guard(), which would fold the whole
    // statement again and alter the labels.
    SqlCmdGateway::assertReadOnly(statement);
    return statement;
}

// Gives one row per F_ARTSTOCK record, that is per article and depot, with quantities that fall
// back to 0 one by one.
QString SageSql::stocks() const
{
    // The LEFT JOIN below leaves d.DE_Intitule NULL for a depot number with no F_DEPOT row; ISNULL
    // turns that into an empty name.
    const QString depotName = has(kDepot, QStringLiteral("DE_Intitule"))
                                  ? text(QStringLiteral("ISNULL(d.DE_Intitule, '')"))
                                  : QStringLiteral("''");
    QStringList columns;
    columns << text(QStringLiteral("s.AR_Ref")) + QStringLiteral(" AS ref")
            << QStringLiteral("s.DE_No AS depot_no")
            << depotName + QStringLiteral(" AS depot")
            << _num(QStringLiteral("AS_QteSto"), QStringLiteral("s.AS_QteSto")) + QStringLiteral(" AS qte_stock")
            << _num(QStringLiteral("AS_QteRes"), QStringLiteral("s.AS_QteRes")) + QStringLiteral(" AS qte_reservee")
            << _num(QStringLiteral("AS_QteCom"), QStringLiteral("s.AS_QteCom")) + QStringLiteral(" AS qte_commandee")
            << _num(QStringLiteral("AS_QteMini"), QStringLiteral("s.AS_QteMini")) + QStringLiteral(" AS qte_mini")
            << _num(QStringLiteral("AS_QteMaxi"), QStringLiteral("s.AS_QteMaxi")) + QStringLiteral(" AS qte_maxi")
            << _num(QStringLiteral("AS_MontSto"), QStringLiteral("s.AS_MontSto")) + QStringLiteral(" AS montant_stock");
    QString statement = QStringLiteral("SELECT ") + columns.join(QStringLiteral(", "))
                        + QStringLiteral(" FROM F_ARTSTOCK s WITH (NOLOCK)");
    // Stock held under an unknown depot number must still count, hence a LEFT JOIN.
    if (has(kDepot, QStringLiteral("DE_No")))
        statement += QStringLiteral(" LEFT JOIN F_DEPOT d WITH (NOLOCK) ON d.DE_No = s.DE_No");
    return _guard(statement);
}

// Gives one row per component line. The article, the component and the quantity are all essential,
// since a line lacking one of them says nothing usable.
std::optional<QString> SageSql::nomenclature() const
{
    if (!has(kNomenclat, QStringLiteral("AR_Ref")) || !has(kNomenclat, QStringLiteral("NO_RefDet"))
        || !has(kNomenclat, QStringLiteral("NO_Qte")))
        return std::nullopt;
    // NO_Type is optional: without it each component is reported with variable 0.
    const QString variable = has(kNomenclat, QStringLiteral("NO_Type")) ? QStringLiteral("ISNULL(NO_Type, 0)")
                                                                        : QStringLiteral("0");
    return _guard(QStringLiteral("SELECT %1 AS ref, %2 AS component_ref, ISNULL(NO_Qte, 0) AS qte, %3 AS variable "
                                 "FROM F_NOMENCLAT WITH (NOLOCK)")
                      .arg(text(QStringLiteral("AR_Ref")), text(QStringLiteral("NO_RefDet")), variable));
}

// Lists the depots by number. Both number and name must exist as columns, while DE_Principal may
// be missing and then reads as 0 for each depot.
std::optional<QString> SageSql::depots() const
{
    if (!has(kDepot, QStringLiteral("DE_No")) || !has(kDepot, QStringLiteral("DE_Intitule")))
        return std::nullopt;
    const QString principal = has(kDepot, QStringLiteral("DE_Principal")) ? QStringLiteral("ISNULL(DE_Principal, 0)")
                                                                          : QStringLiteral("0");
    return _guard(QStringLiteral("SELECT DE_No AS depot_no, %1 AS depot, %2 AS principal FROM F_DEPOT WITH (NOLOCK) "
                                 "ORDER BY DE_No")
                      .arg(text(QStringLiteral("DE_Intitule")), principal));
}

// Selects the codes held in F_ARTENUMREF, apart from the article's own AR_CodeBarre, which
// articles() reads. One reference can come back on several rows.
std::optional<QString> SageSql::barcodes() const
{
    if (!has(kArtEnumRef, QStringLiteral("AR_Ref")) || !has(kArtEnumRef, QStringLiteral("AE_CodeBarre")))
        return std::nullopt;
    // The filter drops codes that are NULL, empty or made of spaces only: RTRIM turns '   ' into
    // '', which fails the comparison.
    return _guard(QStringLiteral("SELECT %1 AS ref, %2 AS code_barre FROM F_ARTENUMREF WITH (NOLOCK) "
                                 "WHERE RTRIM(ISNULL(AE_CodeBarre, '')) <> ''")
                      .arg(text(QStringLiteral("AR_Ref")), text(QStringLiteral("AE_CodeBarre"))));
}

// Selects the document lines of the last 45 days, joined to their headers for the date, newest
// first. Only the columns needed for the join, the date and the article are essential; the others
// become constants or drop their condition.
std::optional<QString> SageSql::movements() const
{
    // Type and piece are needed on both sides because they form the join; the date comes from the
    // header and the article from the line.
    const std::pair<const QString*, const char*> required[] = {
        {&kDocLigne, "AR_Ref"}, {&kDocLigne, "DO_Type"},   {&kDocLigne, "DO_Piece"},
        {&kDocEntete, "DO_Date"}, {&kDocEntete, "DO_Type"}, {&kDocEntete, "DO_Piece"},
    };
    for (const auto& [table, column] : required) {
        if (!has(*table, QString::fromLatin1(column)))
            return std::nullopt;
    }
    const bool lineDepot = has(kDocLigne, QStringLiteral("DE_No"));
    const bool depotTable = has(kDepot, QStringLiteral("DE_No"));
    const bool depotName = has(kDepot, QStringLiteral("DE_Intitule"));

    QStringList columns;
    // Style 120 prints year first, as in 2024-03-05 00:00:00, exactly 19 characters, so the text
    // does not depend on the server's language.
    columns << QStringLiteral("CONVERT(varchar(19), e.DO_Date, 120) AS date_doc")
            << text(QStringLiteral("e.DO_Piece")) + QStringLiteral(" AS piece")
            << (has(kDocEntete, QStringLiteral("DO_Domaine")) ? QStringLiteral("e.DO_Domaine") : QStringLiteral("0"))
                   + QStringLiteral(" AS domaine")
            << QStringLiteral("e.DO_Type AS type_doc")
            << text(QStringLiteral("l.AR_Ref")) + QStringLiteral(" AS ref")
            << (has(kDocLigne, QStringLiteral("DL_Design")) ? text(QStringLiteral("ISNULL(l.DL_Design, '')"))
                                                            : QStringLiteral("''"))
                   + QStringLiteral(" AS designation")
            << (has(kDocLigne, QStringLiteral("DL_Qte")) ? QStringLiteral("ISNULL(l.DL_Qte, 0)") : QStringLiteral("0"))
                   + QStringLiteral(" AS qte")
            << (lineDepot ? QStringLiteral("ISNULL(l.DE_No, 0)") : QStringLiteral("0")) + QStringLiteral(" AS depot_no")
            << (depotName && lineDepot ? text(QStringLiteral("ISNULL(d.DE_Intitule, '')")) : QStringLiteral("''"))
                   + QStringLiteral(" AS depot");

    QString statement = QStringLiteral("SELECT ") + columns.join(QStringLiteral(", "))
                        + QStringLiteral(" FROM F_DOCLIGNE l WITH (NOLOCK) INNER JOIN F_DOCENTETE e WITH (NOLOCK) ON ");
    // The domain narrows the join only when both tables have it. Otherwise type and piece alone
    // pair a line with its header.
    if (has(kDocLigne, QStringLiteral("DO_Domaine")) && has(kDocEntete, QStringLiteral("DO_Domaine")))
        statement += QStringLiteral("e.DO_Domaine = l.DO_Domaine AND ");
    statement += QStringLiteral("e.DO_Type = l.DO_Type AND e.DO_Piece = l.DO_Piece");
    if (depotTable && lineDepot)
        statement += QStringLiteral(" LEFT JOIN F_DEPOT d WITH (NOLOCK) ON d.DE_No = l.DE_No");
    // Lines without an article reference, such as NULL or blanks, are left out. The window is
    // counted back from the server's clock, time of day included.
    statement += QStringLiteral(" WHERE RTRIM(ISNULL(l.AR_Ref, '')) <> '' AND e.DO_Date >= DATEADD(day, -45, GETDATE())");
    // Keeps only lines flagged as moving stock, NULL counting as not flagged. Without the column
    // the condition is omitted and the lines are not filtered on it.
    if (has(kDocLigne, QStringLiteral("DL_MvtStock")))
        statement += QStringLiteral(" AND ISNULL(l.DL_MvtStock, 0) <> 0");
    statement += QStringLiteral(" ORDER BY e.DO_Date DESC, e.DO_Piece DESC");
    return _guard(statement);
}

// Selects the company's details from P_DOSSIER as a single row. Unlike the other builders it
// leaves missing columns out, so whoever reads the row must expect absent keys.
std::optional<QString> SageSql::societe() const
{
    // Each pair is the alias in the result, then the Sage column. A new text field needs only a
    // new pair here.
    static const std::pair<const char*, const char*> fields[] = {
        {"raison", "D_RaisonSoc"},     {"profession", "D_Profession"}, {"adresse", "D_Adresse"},
        {"complement", "D_Complement"}, {"code_postal", "D_CodePostal"}, {"ville", "D_Ville"},
        {"pays", "D_Pays"},             {"siret", "D_Siret"},           {"ape", "D_Ape"},
        {"identifiant", "D_Identifiant"}, {"telephone", "D_Telephone"}, {"telecopie", "D_Telecopie"},
        {"email", "D_EMailSoc"},        {"site", "D_Site"},
    };
    QStringList columns;
    for (const auto& [key, column] : fields) {
        if (has(kDossier, QString::fromLatin1(column)))
            columns << text(QString::fromLatin1(column)) + QStringLiteral(" AS ") + QString::fromLatin1(key);
    }
    // Kept out of the table above because it is a number: it takes ISNULL with 0 instead of the
    // text treatment.
    if (has(kDossier, QStringLiteral("D_Capital")))
        columns << QStringLiteral("ISNULL(D_Capital, 0) AS capital");
    // An empty list would produce "SELECT TOP 1  FROM", which is not valid SQL.
    if (columns.isEmpty())
        return std::nullopt;
    return _guard(QStringLiteral("SELECT TOP 1 ") + columns.join(QStringLiteral(", "))
                  + QStringLiteral(" FROM P_DOSSIER WITH (NOLOCK)"));
}

} // namespace mervantole
