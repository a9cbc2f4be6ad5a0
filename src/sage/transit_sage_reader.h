#pragma once

#include "core/json_util.h"
#include "core/models.h"
#include "sage/sqlcmd_gateway.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace mervantole {

// Prepares what the transit module needs: the articles and stocks of the stock reading just made,
// with the supplier accounts read from Sage.
class TransitSageReader {
public:
    explicit TransitSageReader(SqlCmdGateway gateway = {});

    SqlCmdGateway& gateway() { return m_gateway; }

    // The transit payload: "company", "server", "synced_at", "societe", "articles", "stocks",
    // "suppliers", in that order. The snapshot must not be null.
    QCoro::Task<Json> read(SqlProfile profile, std::shared_ptr<const Snapshot> snapshot);

private:
    SqlCmdGateway m_gateway;
};

} // namespace mervantole
