#pragma once

#include "core/models.h"

#include <QByteArray>
#include <QIODevice>

#include <optional>

namespace mervantole {

// snapshot.json read straight into the records, value by value, without a document of the whole
// file on the way: the file is read in chunks, and each text is shared through one TextPool as it
// arrives. The result is what Snapshot::fromJson(parseJson(bytes)) gives for the same bytes, with
// every coercion, duplicate key (the last one counts) and error of that path; only a malformed
// file fails differently, with a French BridgeError instead of the parser's exception.
//
// None when the JSON is well formed but is not an object. Throws BridgeError when the JSON is
// malformed (truncated, bad UTF-8, a NUL byte, nested deeper than kMaxJsonDepth), when a list
// holds something else than a list (the message of Snapshot::fromJson), or when the device fails.
std::optional<Snapshot> readSnapshot(QIODevice& device, qint64 chunkBytes = 1 << 20);
std::optional<Snapshot> readSnapshot(const QByteArray& bytes, qint64 chunkBytes = 1 << 20);

} // namespace mervantole
