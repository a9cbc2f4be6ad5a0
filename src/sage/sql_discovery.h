#pragma once

#include <QStringList>

#include <qcoro/qcorotask.h>

namespace mervantole {

// Proposes the SQL Server instances installed on this machine, read from the registry through
// `reg`, always with Sage's default instance on the local machine. Never fails.
class SqlDiscovery {
public:
    QCoro::Task<QStringList> discoverInstances();
};

} // namespace mervantole
