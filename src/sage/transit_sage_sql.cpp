/*
 * Composes the supplier query to fit the columns the database was found to have. suppliers() tests
 * the set given at construction, puts an empty literal in place of an absent optional column, and
 * returns the text only after the gateway's read-only check.
 */
#include "sage/transit_sage_sql.h"

#include "core/bridge_error.h"
#include "sage/sqlcmd_gateway.h"

#include <utility>

namespace mervantole {

TransitSageSql::TransitSageSql(ColumnSet columns)
    : m_columns(std::move(columns))
{
}

bool TransitSageSql::has(const QString& column) const { return sagesql::holds(m_columns, sagesql::kCompteT, column); }

QString TransitSageSql::suppliers() const
{
    // CT_Type is required though not selected, because the WHERE clause filters on it.
    if (!has(QStringLiteral("CT_Num")) || !has(QStringLiteral("CT_Intitule")) || !has(QStringLiteral("CT_Type")))
        throw BridgeError(QStringLiteral("Sage ne fournit pas les colonnes fournisseur F_COMPTET requises."));
    const QString country = has(QStringLiteral("CT_Pays")) ? sagesql::tx(QStringLiteral("CT_Pays")) : QStringLiteral("''");
    const QString currency = has(QStringLiteral("CT_Devise")) ? QStringLiteral("CONVERT(varchar(20),ISNULL(CT_Devise,''))")
                                                              : QStringLiteral("''");
    // TransitSageReader::read looks values up by these aliases, and an unknown name reads as empty
    // text: renaming code or name here alone would drop every supplier.
    const QString statement = QStringLiteral("SELECT ") + sagesql::tx(QStringLiteral("CT_Num")) + QStringLiteral(" AS code, ")
                              + sagesql::tx(QStringLiteral("CT_Intitule")) + QStringLiteral(" AS name, ") + country
                              + QStringLiteral(" AS country, ") + currency
                              + QStringLiteral(" AS currency FROM F_COMPTET WITH (NOLOCK) WHERE CT_Type=1 ORDER BY CT_Num");
    SqlCmdGateway::assertReadOnly(statement);
    return statement;
}

} // namespace mervantole
