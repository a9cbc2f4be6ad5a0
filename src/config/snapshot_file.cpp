#include "config/snapshot_file.h"

#include "core/json_util.h"
#include "platform/atomic_file.h"

#include <QFileInfo>

namespace mervantole {

std::shared_ptr<const Snapshot> loadSnapshotFile(const QString& path)
{
    if (!QFileInfo::exists(path))
        return nullptr;
    const Json decoded = parseJson(readWholeFile(path));
    if (!decoded.is_object())
        return nullptr;
    return std::make_shared<const Snapshot>(Snapshot::fromJson(decoded));
}

void saveSnapshotFile(const QString& path, const Snapshot& snapshot)
{
    // Written straight from the records: the bytes of dumpCompact(snapshot.toJson()) without a
    // document of a million nodes on the way.
    writeFileAtomically(path, [&snapshot](const ByteSink& sink) { snapshot.writeJsonBytes(sink); });
}

} // namespace mervantole
