/*
 * Replaces files in one step, reads them whole, and restricts files and folders to their owner.
 * Both writers end in the piecewise overload, where QSaveFile collects the content in a temporary
 * file and commit() puts it in place. An exception from the producer leaves before commit(), so
 * the old file stays.
 */
#include "platform/atomic_file.h"

#include "core/bridge_error.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

} // namespace

namespace mervantole {

void writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    writeFileAtomically(path, [&bytes](const ByteSink& sink) { sink(bytes); });
}

void writeFileAtomically(const QString& path, const std::function<void(const ByteSink&)>& produce)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw BridgeError(QStringLiteral("%1 : %2").arg(path, file.errorString()));
#ifndef Q_OS_WIN
    // QSaveFile gives the new file the old one's mode: set it on the temporary file itself, so
    // the content is never readable by others, not even for a moment.
    file.setPermissions(kOwnerOnly);
#endif
    bool failed = false;
    // The sink cannot stop the producer, so after a first failed or short write the later pieces
    // are ignored.
    produce([&file, &failed](QByteArrayView piece) {
        if (!failed && file.write(piece.data(), piece.size()) != piece.size())
            failed = true;
    });
    if (failed) {
        // Read before cancelWriting(), which sets an error text of its own.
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

void makePrivateFolder(const QString& folder)
{
    QDir().mkpath(folder);
#ifndef Q_OS_WIN
    // Applied to an existing folder as well; the execute bit is what lets the owner enter it.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
#endif
}

void makePrivateFile(const QString& path)
{
#ifndef Q_OS_WIN
    if (QFile::exists(path))
        QFile::setPermissions(path, kOwnerOnly);
#else
    Q_UNUSED(path);
#endif
}

} // namespace mervantole
