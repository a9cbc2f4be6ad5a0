#pragma once

#include "core/models.h"

#include <QString>

#include <memory>

namespace mervantole {

// The last snapshot kept on disk (snapshot.json, beside config.json), so that the phone and the
// window have something to show before the first reading after a restart.

// The snapshot stored at `path`; none when there is no file or it does not hold a JSON object.
// Throws BridgeError when the file cannot be read or is malformed (truncated, damaged, a list
// that is not one); the file is left as it is. Safe to call away from the event loop.
std::shared_ptr<const Snapshot> loadSnapshotFile(const QString& path);

// Replaces the file atomically: a crash leaves either the previous snapshot or this one, whole.
void saveSnapshotFile(const QString& path, const Snapshot& snapshot);

} // namespace mervantole
