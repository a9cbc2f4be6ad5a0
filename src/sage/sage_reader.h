#pragma once

#include "core/models.h"
#include "sage/sage_sql.h"
#include "sage/sqlcmd_gateway.h"

#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

namespace mervantole {

// Reads one Sage 100c company database into a Snapshot. The tables and columns are discovered
// afresh at every reading, so a database that changed (a free-information field added, Sage
// upgraded) is read right the next time without a restart.
class SageReader {
public:
    explicit SageReader(SqlCmdGateway gateway = {});

    SqlCmdGateway& gateway() { return m_gateway; }

    // The statements run strictly one after another; any failure ends the reading.
    QCoro::Task<Snapshot> read(SqlProfile profile);

private:
    // The table.column names of the company's database, read afresh.
    QCoro::Task<QSet<QString>> _columns(SqlProfile profile);

    SqlCmdGateway m_gateway;
};

// The article's sale price, or, when Sage's own is 0, the free-information field "prix de vente".
double sageSalePrice(QStringView prixVente, const InfoMap& infosLibres);
double sageSalePrice(double prixVente, const InfoMap& infosLibres);

} // namespace mervantole
