#include "sage/sage_sql.h"

#include "core/bridge_error.h"
#include "sage/sqlcmd_gateway.h"

#include <QRegularExpression>

#include <utility>

namespace mervantole {

namespace {

const QString kArticle = QStringLiteral("F_ARTICLE");
const QString kArtStock = QStringLiteral("F_ARTSTOCK");
const QString kDepot = QStringLiteral("F_DEPOT");
const QString kFamille = QStringLiteral("F_FAMILLE");
const QString kDocEntete = QStringLiteral("F_DOCENTETE");
const QString kDocLigne = QStringLiteral("F_DOCLIGNE");
const QString kArtEnumRef = QStringLiteral("F_ARTENUMREF");
const QString kNomenclat = QStringLiteral("F_NOMENCLAT");
const QString kDossier = QStringLiteral("P_DOSSIER");
const QString kCompteT = QStringLiteral("F_COMPTET");

// Text column of the stock statements: trailing spaces off, the gateway's separator replaced.
QString text(const QString& column) { return QStringLiteral("REPLACE(RTRIM(%1), '|', '/')").arg(column); }

// Text column of the module statements: also line breaks, which would split a printed row.
QString tx(const QString& column)
{
    return QStringLiteral("REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(%1,'')),'|','/'),CHAR(13),' '),CHAR(10),' ')")
        .arg(column);
}

QString fold(const QString& text)
{
    static const QRegularExpression runs(QStringLiteral("\\s+"));
    QString out = text;
    out.replace(runs, QStringLiteral(" "));
    return out.trimmed();
}

bool holds(const ColumnSet& columns, const QString& table, const QString& column)
{
    return columns.contains(table + u'.' + column);
}

} // namespace

// ---- SageSql

SageSql::SageSql(ColumnSet columns)
    : m_columns(std::move(columns))
{
}

bool SageSql::has(const QString& table, const QString& column) const { return holds(m_columns, table, column); }

QString SageSql::_num(const QString& column, const QString& expression) const
{
    return has(kArtStock, column) ? QStringLiteral("ISNULL(%1, 0)").arg(expression) : QStringLiteral("0");
}

QString SageSql::_guard(const QString& text)
{
    const QString finished = fold(text);
    SqlCmdGateway::assertReadOnly(finished);
    return finished;
}

QString SageSql::infoLibres() const
{
    return _guard(QStringLiteral("SELECT %1 AS label FROM cbSysLibre WITH (NOLOCK) WHERE CB_File = 'F_ARTICLE' ORDER BY CB_Pos")
                      .arg(text(QStringLiteral("CB_Name"))));
}

QString SageSql::articles(const QStringList& labels) const
{
    const bool family = has(kArticle, QStringLiteral("FA_CodeFamille"));
    const auto textOr = [this](const QString& column, const QString& expression) {
        return has(kArticle, column) ? text(expression) : QStringLiteral("''");
    };
    const auto numberOr = [this](const QString& column) {
        return has(kArticle, column) ? QStringLiteral("ISNULL(a.%1, 0)").arg(column) : QStringLiteral("0");
    };

    QStringList columns;
    columns << text(QStringLiteral("a.AR_Ref")) + QStringLiteral(" AS ref")
            << textOr(QStringLiteral("AR_Design"), QStringLiteral("a.AR_Design")) + QStringLiteral(" AS designation")
            << textOr(QStringLiteral("FA_CodeFamille"), QStringLiteral("a.FA_CodeFamille")) + QStringLiteral(" AS famille")
            << (family && has(kFamille, QStringLiteral("FA_Intitule")) ? text(QStringLiteral("f.FA_Intitule"))
                                                                       : QStringLiteral("''"))
                   + QStringLiteral(" AS famille_nom")
            << textOr(QStringLiteral("AR_CodeBarre"), QStringLiteral("a.AR_CodeBarre")) + QStringLiteral(" AS code_barre")
            << numberOr(QStringLiteral("AR_SuiviStock")) + QStringLiteral(" AS suivi_stock")
            << numberOr(QStringLiteral("AR_PrixAch")) + QStringLiteral(" AS prix_achat")
            << numberOr(QStringLiteral("AR_PrixVen")) + QStringLiteral(" AS prix_vente")
            << numberOr(QStringLiteral("AR_Sommeil")) + QStringLiteral(" AS sommeil")
            << numberOr(QStringLiteral("AR_Nomencl")) + QStringLiteral(" AS nomenclature_type");

    QString from = QStringLiteral(" FROM F_ARTICLE a WITH (NOLOCK)");
    if (family && has(kFamille, QStringLiteral("FA_CodeFamille")))
        from += QStringLiteral(" LEFT JOIN F_FAMILLE f WITH (NOLOCK) ON f.FA_CodeFamille = a.FA_CodeFamille");

    // The labels name columns exactly, inside brackets: they are inserted after folding, so a
    // field whose name holds two spaces in a row or a tab is still found.
    QString statement = fold(QStringLiteral("SELECT ") + columns.join(QStringLiteral(", ")));
    for (qsizetype i = 0; i < labels.size(); ++i) {
        QString name = labels[i];
        name.replace(QStringLiteral("]"), QStringLiteral("]]"));
        // Concatenated, not formatted: a label may itself hold "%1".
        statement += QStringLiteral(", REPLACE(REPLACE(REPLACE(CONVERT(nvarchar(4000), a.[") + name
                     + QStringLiteral("]), '|', '/'), CHAR(13), ' '), CHAR(10), ' ') AS info_") + QString::number(i);
    }
    statement += u' ' + fold(from);
    SqlCmdGateway::assertReadOnly(statement);
    return statement;
}

QString SageSql::stocks() const
{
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
    if (has(kDepot, QStringLiteral("DE_No")))
        statement += QStringLiteral(" LEFT JOIN F_DEPOT d WITH (NOLOCK) ON d.DE_No = s.DE_No");
    return _guard(statement);
}

std::optional<QString> SageSql::nomenclature() const
{
    if (!has(kNomenclat, QStringLiteral("AR_Ref")) || !has(kNomenclat, QStringLiteral("NO_RefDet"))
        || !has(kNomenclat, QStringLiteral("NO_Qte")))
        return std::nullopt;
    const QString variable = has(kNomenclat, QStringLiteral("NO_Type")) ? QStringLiteral("ISNULL(NO_Type, 0)")
                                                                        : QStringLiteral("0");
    return _guard(QStringLiteral("SELECT %1 AS ref, %2 AS component_ref, ISNULL(NO_Qte, 0) AS qte, %3 AS variable "
                                 "FROM F_NOMENCLAT WITH (NOLOCK)")
                      .arg(text(QStringLiteral("AR_Ref")), text(QStringLiteral("NO_RefDet")), variable));
}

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

std::optional<QString> SageSql::barcodes() const
{
    if (!has(kArtEnumRef, QStringLiteral("AR_Ref")) || !has(kArtEnumRef, QStringLiteral("AE_CodeBarre")))
        return std::nullopt;
    return _guard(QStringLiteral("SELECT %1 AS ref, %2 AS code_barre FROM F_ARTENUMREF WITH (NOLOCK) "
                                 "WHERE RTRIM(ISNULL(AE_CodeBarre, '')) <> ''")
                      .arg(text(QStringLiteral("AR_Ref")), text(QStringLiteral("AE_CodeBarre"))));
}

std::optional<QString> SageSql::movements() const
{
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
    if (has(kDocLigne, QStringLiteral("DO_Domaine")) && has(kDocEntete, QStringLiteral("DO_Domaine")))
        statement += QStringLiteral("e.DO_Domaine = l.DO_Domaine AND ");
    statement += QStringLiteral("e.DO_Type = l.DO_Type AND e.DO_Piece = l.DO_Piece");
    if (depotTable && lineDepot)
        statement += QStringLiteral(" LEFT JOIN F_DEPOT d WITH (NOLOCK) ON d.DE_No = l.DE_No");
    statement += QStringLiteral(" WHERE RTRIM(ISNULL(l.AR_Ref, '')) <> '' AND e.DO_Date >= DATEADD(day, -45, GETDATE())");
    if (has(kDocLigne, QStringLiteral("DL_MvtStock")))
        statement += QStringLiteral(" AND ISNULL(l.DL_MvtStock, 0) <> 0");
    statement += QStringLiteral(" ORDER BY e.DO_Date DESC, e.DO_Piece DESC");
    return _guard(statement);
}

std::optional<QString> SageSql::societe() const
{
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
    if (has(kDossier, QStringLiteral("D_Capital")))
        columns << QStringLiteral("ISNULL(D_Capital, 0) AS capital");
    if (columns.isEmpty())
        return std::nullopt;
    return _guard(QStringLiteral("SELECT TOP 1 ") + columns.join(QStringLiteral(", "))
                  + QStringLiteral(" FROM P_DOSSIER WITH (NOLOCK)"));
}

// ---- CashSageSql

CashSageSql::CashSageSql(ColumnSet columns)
    : m_columns(std::move(columns))
{
}

bool CashSageSql::has(const QString& table, const QString& column) const { return holds(m_columns, table, column); }

QString CashSageSql::clients() const
{
    if (!has(kCompteT, QStringLiteral("CT_Num")) || !has(kCompteT, QStringLiteral("CT_Intitule")))
        throw BridgeError(QStringLiteral("Sage ne fournit pas les comptes clients F_COMPTET."));
    QString statement = QStringLiteral("SELECT ") + tx(QStringLiteral("CT_Num")) + QStringLiteral(" AS code, ")
                        + tx(QStringLiteral("CT_Intitule")) + QStringLiteral(" AS name FROM F_COMPTET WITH (NOLOCK) ");
    if (has(kCompteT, QStringLiteral("CT_Type")))
        statement += QStringLiteral("WHERE ISNULL(CT_Type,0)=0");
    return statement;
}

QString CashSageSql::documents() const
{
    for (const char* column : {"DO_Domaine", "DO_Type", "DO_Piece", "DO_Date", "DO_Tiers"}) {
        if (!has(kDocEntete, QString::fromLatin1(column)))
            throw BridgeError(QStringLiteral("Sage ne fournit pas F_DOCENTETE.%1.").arg(QString::fromLatin1(column)));
    }
    const QString ttc = has(kDocEntete, QStringLiteral("DO_TotalTTC")) ? QStringLiteral("ISNULL(e.DO_TotalTTC,0)")
                                                                      : QStringLiteral("0");
    const QString net = has(kDocEntete, QStringLiteral("DO_NetAPayer")) ? QStringLiteral("ISNULL(e.DO_NetAPayer,0)")
                                                                       : QStringLiteral("0");
    const bool lineTotals = has(kDocLigne, QStringLiteral("DO_Domaine")) && has(kDocLigne, QStringLiteral("DO_Type"))
                            && has(kDocLigne, QStringLiteral("DO_Piece"))
                            && has(kDocLigne, QStringLiteral("DL_MontantTTC"));
    // Lines are summed only for documents whose header amounts are both zero.
    const QString block =
        lineTotals ? QStringLiteral("OUTER APPLY ( SELECT SUM(ISNULL(l.DL_MontantTTC,0)) AS line_ttc FROM F_DOCLIGNE l "
                                    "WHERE l.DO_Domaine=e.DO_Domaine AND l.DO_Type=e.DO_Type AND "
                                    "l.DO_Piece=e.DO_Piece AND ")
                         + ttc + QStringLiteral("=0 AND ") + net + QStringLiteral("=0 ) line_totals")
                   : QString();
    const QString lines = lineTotals ? QStringLiteral("ISNULL(line_totals.line_ttc,0)") : QStringLiteral("0");

    const QString total = QStringLiteral("CASE WHEN %1<>0 THEN %1 WHEN %2<>0 THEN %2 ELSE %3 END").arg(ttc, net, lines);
    const QString netAPayer = QStringLiteral("CASE WHEN %1<>0 THEN %1 WHEN %2<>0 THEN %2 ELSE %3 END").arg(net, ttc, lines);
    const QString source = QStringLiteral("CASE WHEN %1<>0 OR %2<>0 THEN 'sage_entete' WHEN %3<>0 THEN 'lignes_ttc' "
                                          "ELSE 'indisponible' END")
                               .arg(net, ttc, lines);

    const bool customers = has(kCompteT, QStringLiteral("CT_Num")) && has(kCompteT, QStringLiteral("CT_Intitule"));
    const QString clientName = customers ? tx(QStringLiteral("c.CT_Intitule")) : QStringLiteral("''");
    const QString reference = has(kDocEntete, QStringLiteral("DO_Ref")) ? tx(QStringLiteral("e.DO_Ref"))
                                                                        : QStringLiteral("''");
    const QString settled = has(kDocEntete, QStringLiteral("DO_MontantRegle"))
                                ? QStringLiteral("ISNULL(e.DO_MontantRegle,0)")
                                : QStringLiteral("0");

    QStringList columns;
    columns << QStringLiteral("e.DO_Type AS type_doc") << tx(QStringLiteral("e.DO_Piece")) + QStringLiteral(" AS piece")
            << QStringLiteral("CONVERT(varchar(10), e.DO_Date, 23) AS date_doc")
            << tx(QStringLiteral("e.DO_Tiers")) + QStringLiteral(" AS client_code")
            << clientName + QStringLiteral(" AS client_name") << reference + QStringLiteral(" AS reference")
            << total + QStringLiteral(" AS total") << netAPayer + QStringLiteral(" AS net_a_payer")
            << settled + QStringLiteral(" AS montant_regle") << source + QStringLiteral(" AS amount_source");

    QString statement = QStringLiteral("SELECT ") + columns.join(QStringLiteral(", "))
                        + QStringLiteral(" FROM F_DOCENTETE e ");
    if (customers)
        statement += QStringLiteral("LEFT JOIN F_COMPTET c WITH (NOLOCK) ON c.CT_Num=e.DO_Tiers ");
    statement += block;
    statement += QStringLiteral(" WHERE e.DO_Domaine=0 AND e.DO_Type IN (1,3,6,7) AND e.DO_Date IS NOT NULL AND "
                                "(e.DO_Date>=DATEADD(year,-2,GETDATE()) OR e.DO_Type IN (6,7)) "
                                "ORDER BY e.DO_Date DESC,e.DO_Type,e.DO_Piece");
    return SageSql::_guard(statement);
}

std::optional<QString> CashSageSql::documentLinks() const
{
    if (!has(kDocLigne, QStringLiteral("DO_Domaine")) || !has(kDocLigne, QStringLiteral("DO_Type"))
        || !has(kDocLigne, QStringLiteral("DO_Piece")))
        return std::nullopt;
    QStringList sources;
    if (has(kDocLigne, QStringLiteral("DL_PieceBC")))
        sources << QStringLiteral("(1,l.DL_PieceBC)");
    if (has(kDocLigne, QStringLiteral("DL_PieceBL")))
        sources << QStringLiteral("(3,l.DL_PieceBL)");
    if (sources.isEmpty())
        return std::nullopt;
    const QString statement =
        QStringLiteral("SELECT DISTINCT p.source_type_doc AS source_type_doc, ") + tx(QStringLiteral("p.source_piece"))
        + QStringLiteral(" AS source_piece, l.DO_Type AS target_type_doc, ") + tx(QStringLiteral("l.DO_Piece"))
        + QStringLiteral(" AS target_piece FROM F_DOCLIGNE l JOIN F_DOCENTETE e ON e.DO_Domaine=l.DO_Domaine AND "
                         "e.DO_Type=l.DO_Type AND e.DO_Piece=l.DO_Piece CROSS APPLY (VALUES ")
        + sources.join(u',')
        + QStringLiteral(") p(source_type_doc,source_piece) WHERE l.DO_Domaine=0 AND l.DO_Type IN (3,6,7) AND "
                         "e.DO_Date>=DATEADD(year,-2,GETDATE()) AND p.source_type_doc<l.DO_Type AND "
                         "NULLIF(LTRIM(RTRIM(p.source_piece)),'') IS NOT NULL");
    return SageSql::_guard(statement);
}

// ---- TransitSageSql

TransitSageSql::TransitSageSql(ColumnSet columns)
    : m_columns(std::move(columns))
{
}

bool TransitSageSql::has(const QString& column) const { return holds(m_columns, kCompteT, column); }

QString TransitSageSql::suppliers() const
{
    if (!has(QStringLiteral("CT_Num")) || !has(QStringLiteral("CT_Intitule")) || !has(QStringLiteral("CT_Type")))
        throw BridgeError(QStringLiteral("Sage ne fournit pas les colonnes fournisseur F_COMPTET requises."));
    const QString country = has(QStringLiteral("CT_Pays")) ? tx(QStringLiteral("CT_Pays")) : QStringLiteral("''");
    const QString currency = has(QStringLiteral("CT_Devise")) ? QStringLiteral("CONVERT(varchar(20),ISNULL(CT_Devise,''))")
                                                              : QStringLiteral("''");
    const QString statement = QStringLiteral("SELECT ") + tx(QStringLiteral("CT_Num")) + QStringLiteral(" AS code, ")
                              + tx(QStringLiteral("CT_Intitule")) + QStringLiteral(" AS name, ") + country
                              + QStringLiteral(" AS country, ") + currency
                              + QStringLiteral(" AS currency FROM F_COMPTET WITH (NOLOCK) WHERE CT_Type=1 ORDER BY CT_Num");
    SqlCmdGateway::assertReadOnly(statement);
    return statement;
}

// ---- discovery statements

QString stockColumnsStatement()
{
    return QStringLiteral("SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name FROM INFORMATION_SCHEMA.COLUMNS "
                          "WHERE TABLE_NAME IN ('F_ARTICLE','F_ARTSTOCK','F_DEPOT','F_FAMILLE','F_DOCENTETE',"
                          "'F_DOCLIGNE','F_ARTENUMREF','F_NOMENCLAT','P_DOSSIER','cbSysLibre')");
}

QString cashColumnsStatement()
{
    return QStringLiteral("SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name FROM INFORMATION_SCHEMA.COLUMNS "
                          "WHERE TABLE_NAME IN ('F_DOCENTETE','F_DOCLIGNE','F_COMPTET','P_DOSSIER')");
}

QString transitColumnsStatement()
{
    return QStringLiteral("SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name FROM INFORMATION_SCHEMA.COLUMNS "
                          "WHERE TABLE_NAME='F_COMPTET'");
}

ColumnSet columnSetOf(const SqlRows& rows)
{
    ColumnSet columns;
    columns.reserve(static_cast<qsizetype>(rows.size()));
    for (const SqlRow& row : rows)
        columns.insert(row.value(u"table_name").trimmed() + u'.' + row.value(u"column_name").trimmed());
    return columns;
}

} // namespace mervantole
