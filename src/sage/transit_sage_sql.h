#pragma once

#include "sage/sql_columns.h"

#include <QString>

namespace mervantole {

// The supplier statement of the transit reading, over the columns of F_COMPTET.
class TransitSageSql {
public:
    explicit TransitSageSql(ColumnSet columns);

    bool has(const QString& column) const;
    // Throws BridgeError when F_COMPTET lacks the account number, name or type.
    QString suppliers() const;

private:
    ColumnSet m_columns;
};

} // namespace mervantole
