#pragma once

#include <QSet>
#include <QString>

namespace mervantole {

class SqlRows;

// Column set: "TABLE.Column" for every column the company database has, as discovered from
// INFORMATION_SCHEMA.COLUMNS. Every statement of the readers is shaped by it.
using ColumnSet = QSet<QString>;

// The column discovery statements of the three readers.
QString stockColumnsStatement();
QString cashColumnsStatement();
QString transitColumnsStatement();

// The column set named by the rows of a discovery statement ("table_name", "column_name").
ColumnSet columnSetOf(const SqlRows& rows);

// The pieces the statements of the readers are built from.
namespace sagesql {

inline const QString kDocEntete = QStringLiteral("F_DOCENTETE");
inline const QString kDocLigne = QStringLiteral("F_DOCLIGNE");
inline const QString kCompteT = QStringLiteral("F_COMPTET");

bool holds(const ColumnSet& columns, const QString& table, const QString& column);
// Text column of the module statements: trailing spaces off, the gateway's separator replaced,
// and line breaks too, which would split a printed row.
QString tx(const QString& column);
// Folds every white-space run to one space and trims.
QString fold(const QString& text);
// Folded, then passed through the read-only guard.
QString finished(const QString& text);

} // namespace sagesql

} // namespace mervantole
