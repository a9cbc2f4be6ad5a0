#include "platform/atomic_file.h"

#include "core/bridge_error.h"

#include <QFile>
#include <QSaveFile>

namespace mervantole {

void writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw BridgeError(QStringLiteral("%1 : %2").arg(path, file.errorString()));
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw BridgeError(QStringLiteral("%1 : %2").arg(path, reason));
    }
    if (!file.commit())
        throw BridgeError(QStringLiteral("%1 : %2").arg(path, file.errorString()));
}

QByteArray readWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw BridgeError(QStringLiteral("%1 : %2").arg(path, file.errorString()));
    return file.readAll();
}

} // namespace mervantole
