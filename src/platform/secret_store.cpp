/*
 * Turns passwords into text that can be stored, and back. A protected value is the marker followed
 * by base64: of a DPAPI blob on Windows, elsewhere of a libsodium secretbox sealed with a key file
 * kept in the program folder. protect() creates that key when it is missing and throws on failure,
 * while reveal() never creates one and answers an empty string when it cannot open a value. A key
 * file of the wrong size is refused by both; replaceDamagedKey() is the separate step that
 * overwrites it.
 */
#include "platform/secret_store.h"

#include "core/bridge_error.h"
#include "platform/atomic_file.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include "platform/secret_store_win.h"
#else
#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mervantole::secrets {

namespace {

const QString marker = QString::fromUtf16(kMarker);

#ifndef Q_OS_WIN
QString keyPath(const QString& folder) { return QDir(folder).filePath(QStringLiteral("secret.key")); }

// sodium_init() returns 1 when the library is already initialised, so calling this before each
// operation is fine.
bool ensureSodium() { return sodium_init() >= 0; }

// The key file appears whole or not at all: a new key is written to a temporary file (mode 0600
// from the start, never readable by others even briefly), flushed to disk, then linked to its
// name (which fails when another process created it meanwhile: its key is used) or renamed over
// a damaged one. A crash at any point leaves either no key, the old one, or the new one.
QByteArray writeNewKey(const QString& folder, bool replace)
{
    makePrivateFolder(folder);
    QByteArray key(crypto_secretbox_KEYBYTES, Qt::Uninitialized);
    randombytes_buf(key.data(), static_cast<size_t>(key.size()));
    const QByteArray path = QFile::encodeName(keyPath(folder));
    // The temporary file sits beside the key because link() and rename() work only within one file
    // system.
    QByteArray temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC); // mode 0600
    if (fd < 0)
        throw BridgeError(QStringLiteral("Impossible de créer la clé de protection des mots de passe : %1")
                              .arg(QString::fromLocal8Bit(strerror(errno))));
    const bool written = ::write(fd, key.constData(), static_cast<size_t>(key.size())) == key.size();
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    bool placed = false;
    // rename() overwrites an existing key, whereas link() fails with EEXIST and leaves it alone.
    if (written && synced)
        placed = replace ? ::rename(temporary.constData(), path.constData()) == 0
                         : ::link(temporary.constData(), path.constData()) == 0;
    // Saved at once, since the unlink below can change errno: after a successful rename the
    // temporary name is already gone.
    const int placeError = errno;
    ::unlink(temporary.constData());
    if (!placed && !replace && placeError == EEXIST)
        return QByteArray(); // another process was first: the caller reads its key
    if (!placed)
        throw BridgeError(QStringLiteral("Impossible d'écrire la clé de protection des mots de passe."));
    // The new name itself must survive a crash: flush the folder's entry too.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the key is in place by now, so a folder that cannot be opened or flushed does
    // not fail the call.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return key;
}

QByteArray loadKey(const QString& folder, bool create)
{
    // The second pass is for a lost race: writeNewKey() returned empty because another process
    // placed its key first, and this pass reads that key.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QFile existing(keyPath(folder));
        if (existing.open(QIODevice::ReadOnly)) {
            const QByteArray key = existing.readAll();
            if (key.size() == crypto_secretbox_KEYBYTES)
                return key;
            // A wrong size is reported as no key, not repaired here, even when create is true.
            return QByteArray();
        }
        if (!create)
            return QByteArray();
        const QByteArray key = writeNewKey(folder, false);
        if (!key.isEmpty())
            return key;
    }
    // Reached when a key file exists under that name but cannot be opened in either pass.
    return QByteArray();
}
#endif

} // namespace

bool isProtected(const QString& stored) { return stored.startsWith(marker); }

QString protect(const QString& plain, const QString& programFolder)
{
    // An empty password stays empty and carries no marker, so no key is created for it.
    if (plain.isEmpty())
        return QString();
    const QByteArray bytes = plain.toUtf8();
#ifdef Q_OS_WIN
    Q_UNUSED(programFolder);
    std::string blob;
    if (!win32::dpapiProtect(bytes.toStdString(), blob))
        throw BridgeError(QStringLiteral("La protection Windows des mots de passe a échoué."));
    return marker + QString::fromLatin1(QByteArray(blob.data(), static_cast<qsizetype>(blob.size())).toBase64());
#else
    if (!ensureSodium())
        throw BridgeError(QStringLiteral("La protection des mots de passe est indisponible."));
    const QByteArray key = loadKey(programFolder, true);
    if (key.isEmpty())
        throw BridgeError(QStringLiteral("La clé de protection des mots de passe est illisible."));
    // Layout: nonce (24 bytes), then authentication tag (16), then ciphertext. A 10-byte password
    // gives 50 bytes, hence 68 base64 characters after the marker.
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + bytes.size(), Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    // The nonce must be new for each value, as secretbox loses its protection when one is reused
    // under the same key. Sealing the same password twice therefore gives different text.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(bytes.constData()),
                          static_cast<unsigned long long>(bytes.size()), nonce,
                          reinterpret_cast<const unsigned char*>(key.constData()));
    return marker + QString::fromLatin1(sealed.toBase64());
#endif
}

QString reveal(const QString& stored, const QString& programFolder)
{
    // Text without the marker is taken as a plain password and returned unchanged.
    if (!isProtected(stored))
        return stored;
    const QByteArray sealed = QByteArray::fromBase64(stored.mid(marker.size()).toLatin1());
#ifdef Q_OS_WIN
    Q_UNUSED(programFolder);
    std::string plain;
    if (sealed.isEmpty() || !win32::dpapiUnprotect(sealed.toStdString(), plain))
        return QString();
    return QString::fromUtf8(plain.data(), static_cast<qsizetype>(plain.size()));
#else
    // This minimum of 40 bytes also keeps the sizes computed below from going negative.
    if (!ensureSodium() || sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return QString();
    const QByteArray key = loadKey(programFolder, false);
    if (key.isEmpty())
        return QString();
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
    const auto* cipher = nonce + crypto_secretbox_NONCEBYTES;
    const qsizetype cipherSize = sealed.size() - crypto_secretbox_NONCEBYTES;
    // For the 50-byte example, cipherSize is 26 (tag included) and the plain text 10.
    QByteArray plain(cipherSize - crypto_secretbox_MACBYTES, Qt::Uninitialized);
    // The tag is checked first, so altered data or a different key ends in an empty result, not
    // garbled text.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), cipher,
                                   static_cast<unsigned long long>(cipherSize), nonce,
                                   reinterpret_cast<const unsigned char*>(key.constData()))
        != 0)
        return QString();
    return QString::fromUtf8(plain);
#endif
}

void replaceDamagedKey(const QString& programFolder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(programFolder);
#else
    QFile existing(keyPath(programFolder));
    // A missing key is left for protect() to create, and one of the right size is kept because
    // stored values depend on it.
    if (!existing.open(QIODevice::ReadOnly) || existing.size() == crypto_secretbox_KEYBYTES)
        return;
    existing.close();
    if (!ensureSodium())
        throw BridgeError(QStringLiteral("La protection des mots de passe est indisponible."));
    // Values sealed under the lost key stay unreadable and have to be entered again.
    writeNewKey(programFolder, true);
#endif
}

} // namespace mervantole::secrets
