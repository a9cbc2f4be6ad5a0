#pragma once

#include <QString>
#include <QStringView>

namespace mervantole {

// Reads numbers as people and SQL Server's tools write them: "1 234,50", "1.234,56", ".500000".
// Anything that does not read as a number gives 0.
double parseDecimal(QStringView text);
inline double parseDecimal(const QString& text) { return parseDecimal(QStringView(text)); }

// French display forms: decimal comma, a space between groups of three digits.
QString formatQty(double value);
QString formatMoney(double value);
// "04/03 09:05" from an ISO 8601 date-time; unreadable text comes back unchanged.
QString formatStamp(const QString& text);
QString _group(const QString& digits);

} // namespace mervantole
