#include "config/snapshot_file.h"

#include "core/bridge_error.h"
#include "core/snapshot_reader.h"
#include "platform/atomic_file.h"

#include <QFile>
#include <QFileInfo>

namespace mervantole {

std::shared_ptr<const Snapshot> loadSnapshotFile(const QString& path)
{
    if (!QFileInfo::exists(path))
        return nullptr;
    // Read in chunks straight into the records: the file is never held whole, nor as a document.
    // Only read: a file that cannot be read stays as it is for the user to look at.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw BridgeError(QStringLiteral("%1 : %2").arg(path, file.errorString()));
    std::optional<Snapshot> read = readSnapshot(file);
    if (!read)
        return nullptr;
    return std::make_shared<const Snapshot>(std::move(*read));
}

void saveSnapshotFile(const QString& path, const Snapshot& snapshot)
{
    // Written straight from the records: the bytes of dumpCompact(snapshot.toJson()) without a
    // document of a million nodes on the way.
    writeFileAtomically(path, [&snapshot](const ByteSink& sink) { snapshot.writeJsonBytes(sink); });
}

} // namespace mervantole
