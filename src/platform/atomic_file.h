#pragma once

#include <QByteArray>
#include <QString>

namespace mervantole {

// Writes the whole file to a temporary file in the same folder, then renames it over the old
// one, so a crash or a full disk never leaves a truncated file where a good one was.
// Throws BridgeError with the platform's text on failure.
void writeFileAtomically(const QString& path, const QByteArray& bytes);

// Reads a whole file; throws BridgeError with the platform's text on failure.
QByteArray readWholeFile(const QString& path);

} // namespace mervantole
