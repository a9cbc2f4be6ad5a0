#pragma once

#include "sage/sql_columns.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace mervantole {

// The statements of the stock reading. A column the database lacks becomes a constant; a
// statement whose essential columns are missing is not built (std::nullopt), and the reader
// skips it. Every finished statement is one line and has passed the read-only guard.
class SageSql {
public:
    explicit SageSql(ColumnSet columns);

    bool has(const QString& table, const QString& column) const;

    QString infoLibres() const;
    QString articles(const QStringList& labels) const;
    QString stocks() const;
    std::optional<QString> nomenclature() const;
    std::optional<QString> depots() const;
    std::optional<QString> barcodes() const;
    std::optional<QString> movements() const;
    std::optional<QString> societe() const;

private:
    // "ISNULL(expression, 0)" when F_ARTSTOCK has the column, else "0".
    QString _num(const QString& column, const QString& expression) const;
    // Folds every white-space run to one space, trims, and applies the read-only guard.
    static QString _guard(const QString& text);

    ColumnSet m_columns;
};

} // namespace mervantole
