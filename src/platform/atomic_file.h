#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace mervantole {

// Writes the whole file to a temporary file in the same folder, then renames it over the old
// one, so a crash or a full disk never leaves a truncated file where a good one was. The file is
// readable and writable by the user alone (0600 on Linux), whatever it was before.
// Throws BridgeError with the platform's text on failure.
void writeFileAtomically(const QString& path, const QByteArray& bytes);
// The same for a file made in pieces: `produce` hands each piece to the sink it is given, so a
// large file never needs to be whole in memory.
using ByteSink = std::function<void(QByteArrayView)>;
void writeFileAtomically(const QString& path, const std::function<void(const ByteSink&)>& produce);

// Creates the folder when missing and makes it the user's alone (0700 on Linux; on Windows the
// per-user folder's own access list already keeps other accounts out).
void makePrivateFolder(const QString& folder);
// An existing file made readable and writable by the user alone (0600 on Linux).
void makePrivateFile(const QString& path);

// Reads a whole file; throws BridgeError with the platform's text on failure.
QByteArray readWholeFile(const QString& path);

} // namespace mervantole
