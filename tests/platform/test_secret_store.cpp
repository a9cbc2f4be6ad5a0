// Passwords protected for the current user, with the key file in a temporary program folder.

#include "platform/secret_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mervantole;

TEST(SecretStore, ProtectedValuesComeBackAndPlainOnesStayThemselves)
{
    QTemporaryDir folder;
    for (const QString plain : {QStringLiteral("ab 12"), QStringLiteral(" espaces gardés "), QStringLiteral("é€😀\"\\"),
                                QString(200, u'x')}) {
        SCOPED_TRACE(plain.toStdString());
        const QString stored = secrets::protect(plain, folder.path());
        EXPECT_TRUE(secrets::isProtected(stored));
        EXPECT_FALSE(stored.contains(plain));
        EXPECT_EQ(secrets::reveal(stored, folder.path()), plain);
        // A value typed in clear into config.json is the password itself.
        EXPECT_FALSE(secrets::isProtected(plain));
        EXPECT_EQ(secrets::reveal(plain, folder.path()), plain);
    }
    EXPECT_EQ(secrets::protect(QString(), folder.path()), QString());
}

#ifndef Q_OS_WIN
TEST(SecretStore, AValueThatCannotBeOpenedHereRevealsNothing)
{
    QTemporaryDir mine;
    QTemporaryDir other;
    const QString stored = secrets::protect(QStringLiteral("secret"), mine.path());
    ASSERT_TRUE(QFileInfo::exists(mine.filePath(QStringLiteral("secret.key"))));
    // Each protection is sealed anew.
    EXPECT_NE(secrets::protect(QStringLiteral("secret"), mine.path()), stored);
    // Another folder's key, a value cut short, a value altered, no key at all: the empty text.
    secrets::protect(QStringLiteral("autre"), other.path());
    EXPECT_EQ(secrets::reveal(stored, other.path()), QString());
    EXPECT_EQ(secrets::reveal(stored.left(stored.size() - 4), mine.path()), QString());
    const qsizetype marker = QStringView(secrets::kMarker).size();
    QByteArray sealed = QByteArray::fromBase64(stored.mid(marker).toLatin1());
    sealed[sealed.size() / 2] = char(sealed[sealed.size() / 2] ^ 0x01);
    const QString altered = stored.left(marker) + QString::fromLatin1(sealed.toBase64());
    EXPECT_EQ(secrets::reveal(altered, mine.path()), QString());
    ASSERT_TRUE(QFile::remove(mine.filePath(QStringLiteral("secret.key"))));
    EXPECT_EQ(secrets::reveal(stored, mine.path()), QString());
}

TEST(SecretStore, OnlyADamagedKeyIsReplaced)
{
    QTemporaryDir folder;
    const QString key = folder.filePath(QStringLiteral("secret.key"));
    const QString stored = secrets::protect(QStringLiteral("gardé"), folder.path());
    QFile good(key);
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    const QByteArray goodKey = good.readAll();
    good.close();
    secrets::replaceDamagedKey(folder.path());
    EXPECT_EQ(QFileInfo(key).size(), goodKey.size());
    EXPECT_EQ(secrets::reveal(stored, folder.path()), QStringLiteral("gardé"));

    // Cut short, as a crash while it was first written could leave it: a new key of full size.
    ASSERT_TRUE(QFile::resize(key, 5));
    secrets::replaceDamagedKey(folder.path());
    EXPECT_EQ(QFileInfo(key).size(), goodKey.size());
    EXPECT_EQ(QFileInfo(key).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
    const QString again = secrets::protect(QStringLiteral("nouveau"), folder.path());
    EXPECT_EQ(secrets::reveal(again, folder.path()), QStringLiteral("nouveau"));
}
#endif
