#pragma once

#include "core/json_util.h"
#include "sage/sqlcmd_gateway.h"

#include <qcoro/qcorotask.h>

namespace mervantole {

// Reads what the cash module needs: customer accounts, orders, delivery notes and invoices with
// their amounts, and which document led to which.
class CashSageReader {
public:
    explicit CashSageReader(SqlCmdGateway gateway = {});

    SqlCmdGateway& gateway() { return m_gateway; }

    // The cash payload: "company", "societe", "server", "synced_at", "clients", "documents",
    // "document_links", in that order.
    QCoro::Task<Json> read(SqlProfile profile);

private:
    SqlCmdGateway m_gateway;
};

} // namespace mervantole
