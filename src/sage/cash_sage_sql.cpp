/*
 * Builds the SQL text of the cash reading from the columns the database really has; nothing is run
 * here. A missing required column throws, a missing optional one becomes a constant 0 or '' under
 * the same alias, so the result keeps its shape. The aliases are the names CashSageReader looks
 * up, so both must change together.
 */
#include "sage/cash_sage_sql.h"

#include "core/bridge_error.h"

#include <QStringList>

#include <utility>

namespace mervantole {

CashSageSql::CashSageSql(ColumnSet columns)
    : m_columns(std::move(columns))
{
}

bool CashSageSql::has(const QString& table, const QString& column) const { return sagesql::holds(m_columns, table, column); }

QString CashSageSql::clients() const
{
    if (!has(sagesql::kCompteT, QStringLiteral("CT_Num")) || !has(sagesql::kCompteT, QStringLiteral("CT_Intitule")))
        throw BridgeError(QStringLiteral("Sage ne fournit pas les comptes clients F_COMPTET."));
    QString statement = QStringLiteral("SELECT ") + sagesql::tx(QStringLiteral("CT_Num")) + QStringLiteral(" AS code, ")
                        + sagesql::tx(QStringLiteral("CT_Intitule")) + QStringLiteral(" AS name FROM F_COMPTET WITH (NOLOCK) ");
    // A NULL type counts as 0. Without the column there is no filter, and accounts of every type
    // are listed.
    if (has(sagesql::kCompteT, QStringLiteral("CT_Type")))
        statement += QStringLiteral("WHERE ISNULL(CT_Type,0)=0");
    return statement;
}

QString CashSageSql::documents() const
{
    // These columns are used unconditionally below; the first one missing is named in the error.
    for (const char* column : {"DO_Domaine", "DO_Type", "DO_Piece", "DO_Date", "DO_Tiers"}) {
        if (!has(sagesql::kDocEntete, QString::fromLatin1(column)))
            throw BridgeError(QStringLiteral("Sage ne fournit pas F_DOCENTETE.%1.").arg(QString::fromLatin1(column)));
    }
    // ISNULL keeps NULL out of the comparisons below, and a literal 0 keeps the CASE expressions
    // valid when the column is absent.
    const QString ttc = has(sagesql::kDocEntete, QStringLiteral("DO_TotalTTC")) ? QStringLiteral("ISNULL(e.DO_TotalTTC,0)")
                                                                      : QStringLiteral("0");
    const QString net = has(sagesql::kDocEntete, QStringLiteral("DO_NetAPayer")) ? QStringLiteral("ISNULL(e.DO_NetAPayer,0)")
                                                                       : QStringLiteral("0");
    // The first three columns tie a line to its header and the fourth is the amount summed, so all
    // four are needed.
    const bool lineTotals = has(sagesql::kDocLigne, QStringLiteral("DO_Domaine")) && has(sagesql::kDocLigne, QStringLiteral("DO_Type"))
                            && has(sagesql::kDocLigne, QStringLiteral("DO_Piece"))
                            && has(sagesql::kDocLigne, QStringLiteral("DL_MontantTTC"));
    // Lines are summed only for documents whose header amounts are both zero.
    const QString block =
        lineTotals ? QStringLiteral("OUTER APPLY ( SELECT SUM(ISNULL(l.DL_MontantTTC,0)) AS line_ttc FROM F_DOCLIGNE l "
                                    "WHERE l.DO_Domaine=e.DO_Domaine AND l.DO_Type=e.DO_Type AND "
                                    "l.DO_Piece=e.DO_Piece AND ")
                         + ttc + QStringLiteral("=0 AND ") + net + QStringLiteral("=0 ) line_totals")
                   : QString();
    // SUM without GROUP BY gives exactly one row, so the OUTER APPLY neither repeats nor drops a
    // document. That sum is NULL when no line qualifies, hence the ISNULL.
    const QString lines = lineTotals ? QStringLiteral("ISNULL(line_totals.line_ttc,0)") : QStringLiteral("0");

    // The first non-zero amount wins, and testing <>0 rather than >0 keeps negative amounts. With
    // a DO_TotalTTC of 1200 and a DO_NetAPayer of 0, both total and net_a_payer come out as 1200;
    // with 1200 and 700 each keeps its own. Line sums count only when both are 0.
    const QString total = QStringLiteral("CASE WHEN %1<>0 THEN %1 WHEN %2<>0 THEN %2 ELSE %3 END").arg(ttc, net, lines);
    const QString netAPayer = QStringLiteral("CASE WHEN %1<>0 THEN %1 WHEN %2<>0 THEN %2 ELSE %3 END").arg(net, ttc, lines);
    // Mirrors the fallback order of the two amounts above, so a change there must be repeated
    // here.
    const QString source = QStringLiteral("CASE WHEN %1<>0 OR %2<>0 THEN 'sage_entete' WHEN %3<>0 THEN 'lignes_ttc' "
                                          "ELSE 'indisponible' END")
                               .arg(net, ttc, lines);

    // Guards both the selected name and the join, since c.CT_Intitule is invalid without the alias
    // c.
    const bool customers = has(sagesql::kCompteT, QStringLiteral("CT_Num")) && has(sagesql::kCompteT, QStringLiteral("CT_Intitule"));
    const QString clientName = customers ? sagesql::tx(QStringLiteral("c.CT_Intitule")) : QStringLiteral("''");
    const QString reference = has(sagesql::kDocEntete, QStringLiteral("DO_Ref")) ? sagesql::tx(QStringLiteral("e.DO_Ref"))
                                                                        : QStringLiteral("''");
    // A missing column reads as 0, just like a document with nothing settled; amount_source does
    // not tell them apart.
    const QString settled = has(sagesql::kDocEntete, QStringLiteral("DO_MontantRegle"))
                                ? QStringLiteral("ISNULL(e.DO_MontantRegle,0)")
                                : QStringLiteral("0");

    QStringList columns;
    // Style 23 writes the date as yyyy-mm-dd, which fills the ten characters exactly.
    columns << QStringLiteral("e.DO_Type AS type_doc") << sagesql::tx(QStringLiteral("e.DO_Piece")) + QStringLiteral(" AS piece")
            << QStringLiteral("CONVERT(varchar(10), e.DO_Date, 23) AS date_doc")
            << sagesql::tx(QStringLiteral("e.DO_Tiers")) + QStringLiteral(" AS client_code")
            << clientName + QStringLiteral(" AS client_name") << reference + QStringLiteral(" AS reference")
            << total + QStringLiteral(" AS total") << netAPayer + QStringLiteral(" AS net_a_payer")
            << settled + QStringLiteral(" AS montant_regle") << source + QStringLiteral(" AS amount_source");

    QString statement = QStringLiteral("SELECT ") + columns.join(QStringLiteral(", "))
                        + QStringLiteral(" FROM F_DOCENTETE e ");
    // A left join keeps documents whose DO_Tiers matches no account.
    if (customers)
        statement += QStringLiteral("LEFT JOIN F_COMPTET c WITH (NOLOCK) ON c.CT_Num=e.DO_Tiers ");
    statement += block;
    // Types 1 and 3 go back two years, while 6 and 7 are kept at any age: a three-year-old type 3
    // is left out, a type 6 of the same day stays. The NULL test is needed because the OR would
    // otherwise let undated 6 and 7 through. The leading space separates WHERE from the block.
    statement += QStringLiteral(" WHERE e.DO_Domaine=0 AND e.DO_Type IN (1,3,6,7) AND e.DO_Date IS NOT NULL AND "
                                "(e.DO_Date>=DATEADD(year,-2,GETDATE()) OR e.DO_Type IN (6,7)) "
                                "ORDER BY e.DO_Date DESC,e.DO_Type,e.DO_Piece");
    return sagesql::finished(statement);
}

std::optional<QString> CashSageSql::documentLinks() const
{
    if (!has(sagesql::kDocLigne, QStringLiteral("DO_Domaine")) || !has(sagesql::kDocLigne, QStringLiteral("DO_Type"))
        || !has(sagesql::kDocLigne, QStringLiteral("DO_Piece")))
        return std::nullopt;
    // Each column present adds one row per line, pairing the source piece with its document type:
    // 1 for DL_PieceBC, 3 for DL_PieceBL.
    QStringList sources;
    if (has(sagesql::kDocLigne, QStringLiteral("DL_PieceBC")))
        sources << QStringLiteral("(1,l.DL_PieceBC)");
    if (has(sagesql::kDocLigne, QStringLiteral("DL_PieceBL")))
        sources << QStringLiteral("(3,l.DL_PieceBL)");
    // An empty VALUES list would be a syntax error.
    if (sources.isEmpty())
        return std::nullopt;
    // DISTINCT folds the lines of a document that name the same source: three type 6 lines, all
    // from one order and one delivery note, give six rows and end as two links. Requiring a source
    // type below the target's stops a type 3 document from being linked to a type 3 source. The
    // header is joined for its date, and the two-year limit here covers types 6 and 7 too, unlike
    // in documents().
    const QString statement =
        QStringLiteral("SELECT DISTINCT p.source_type_doc AS source_type_doc, ") + sagesql::tx(QStringLiteral("p.source_piece"))
        + QStringLiteral(" AS source_piece, l.DO_Type AS target_type_doc, ") + sagesql::tx(QStringLiteral("l.DO_Piece"))
        + QStringLiteral(" AS target_piece FROM F_DOCLIGNE l JOIN F_DOCENTETE e ON e.DO_Domaine=l.DO_Domaine AND "
                         "e.DO_Type=l.DO_Type AND e.DO_Piece=l.DO_Piece CROSS APPLY (VALUES ")
        + sources.join(u',')
        + QStringLiteral(") p(source_type_doc,source_piece) WHERE l.DO_Domaine=0 AND l.DO_Type IN (3,6,7) AND "
                         "e.DO_Date>=DATEADD(year,-2,GETDATE()) AND p.source_type_doc<l.DO_Type AND "
                         "NULLIF(LTRIM(RTRIM(p.source_piece)),'') IS NOT NULL");
    return sagesql::finished(statement);
}

} // namespace mervantole
