/*
 * Turns the rows of a column discovery statement into a set of "TABLE.Column" keys, and supplies
 * the text helpers that build and check statements. A discovery statement is run first,
 * columnSetOf() turns its rows into the set, and holds() then answers from it.
 */
#include "sage/sql_columns.h"

#include "sage/sqlcmd_gateway.h"

#include <QRegularExpression>

namespace mervantole {

namespace sagesql {

// The match is case-sensitive, so names must be written as the catalogue spells them.
bool holds(const ColumnSet& columns, const QString& table, const QString& column)
{
    return columns.contains(table + u'.' + column);
}

QString tx(const QString& column)
{
    // ISNULL sits innermost, so NULL ends as an empty text; "A|B  " ends as "A/B".
    return QStringLiteral("REPLACE(REPLACE(REPLACE(RTRIM(ISNULL(%1,'')),'|','/'),CHAR(13),' '),CHAR(10),' ')")
        .arg(column);
}

QString fold(const QString& text)
{
    // White space inside quoted literals and bracketed names is folded too.
    static const QRegularExpression runs(QStringLiteral("\\s+"));
    QString out = text;
    out.replace(runs, QStringLiteral(" "));
    return out.trimmed();
}

QString finished(const QString& text)
{
    // The guard sees the folded text, exactly what is returned.
    const QString folded = fold(text);
    SqlCmdGateway::assertReadOnly(folded);
    return folded;
}

} // namespace sagesql

// ---- discovery statements

QString stockColumnsStatement()
{
    // A table left out of this list looks to has() as if it had no columns.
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
    // Builds the same key as holds(); both must change together.
    for (const SqlRow& row : rows)
        columns.insert(row.value(u"table_name").trimmed() + u'.' + row.value(u"column_name").trimmed());
    return columns;
}

} // namespace mervantole
