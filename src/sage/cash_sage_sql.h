#pragma once

#include "sage/sql_columns.h"

#include <QString>

#include <optional>

namespace mervantole {

// The statements of the cash reading (customers, documents, links between documents).
class CashSageSql {
public:
    explicit CashSageSql(ColumnSet columns);

    bool has(const QString& table, const QString& column) const;

    // Throw BridgeError when the required columns are missing.
    QString clients() const;
    QString documents() const;
    // No statement when the lines cannot tell which document another came from.
    std::optional<QString> documentLinks() const;

private:
    ColumnSet m_columns;
};

} // namespace mervantole
