// Files written whole or not at all, and kept to the user alone: real files in a temporary folder.

#include "core/bridge_error.h"
#include "platform/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mervantole;

namespace {

constexpr QFileDevice::Permissions kOwnerReadWrite = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Qt reports the owner's permissions twice (as owner and as "user"); only the owner's and the
// others' bits are compared.
QFileDevice::Permissions modeOf(const QString& path)
{
    return QFileInfo(path).permissions()
        & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
           | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
           | QFileDevice::ExeOther);
}

QStringList entriesOf(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNothingBeside)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("config.json"));
    writeFileAtomically(path, QByteArray("a first, longer content"));
    writeFileAtomically(path, QByteArray("new\0bytes", 9));
    EXPECT_EQ(readWholeFile(path), QByteArray("new\0bytes", 9));
    EXPECT_EQ(entriesOf(dir), QStringList{QStringLiteral("config.json")});

    // Made in pieces: they arrive in order, and nothing else.
    writeFileAtomically(path, [](const ByteSink& sink) {
        sink("un ");
        sink(QByteArrayView());
        sink("deux ");
        sink("trois");
    });
    EXPECT_EQ(readWholeFile(path), "un deux trois");
    EXPECT_EQ(entriesOf(dir), QStringList{QStringLiteral("config.json")});
}

TEST(AtomicFile, AFailedWriteKeepsTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("snapshot.json"));
    writeFileAtomically(path, QByteArray("good"));

    // A piece that cannot be made ends the writing; the file stays as it was.
    EXPECT_THROW(writeFileAtomically(path, [](const ByteSink& sink) {
        sink("half ");
        throw BridgeError(QStringLiteral("arrêt"));
    }),
                 BridgeError);
    EXPECT_EQ(readWholeFile(path), "good");

    // A folder that does not exist: the platform's text, after the path.
    const QString nowhere = dir.filePath(QStringLiteral("absent/config.json"));
    try {
        writeFileAtomically(nowhere, QByteArray("x"));
        FAIL() << "no failure";
    } catch (const BridgeError& error) {
        EXPECT_TRUE(error.message().startsWith(nowhere + QStringLiteral(" : "))) << error.message().toStdString();
    }
    EXPECT_FALSE(QFile::exists(nowhere));
}

TEST(AtomicFile, ReadingAMissingFileFailsWithItsPath)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("absent.json"));
    try {
        readWholeFile(path);
        FAIL() << "no failure";
    } catch (const BridgeError& error) {
        EXPECT_TRUE(error.message().startsWith(path + QStringLiteral(" : "))) << error.message().toStdString();
    }
}

#ifndef Q_OS_WIN
TEST(AtomicFile, FilesAndFoldersAreTheUsersAlone)
{
    QTemporaryDir dir;
    // A file readable by everyone before is the user's alone once rewritten.
    const QString path = dir.filePath(QStringLiteral("config.json"));
    {
        QFile open(path);
        ASSERT_TRUE(open.open(QIODevice::WriteOnly));
        open.write("old");
    }
    ASSERT_TRUE(QFile::setPermissions(path, kOwnerReadWrite | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    writeFileAtomically(path, QByteArray("new"));
    EXPECT_EQ(modeOf(path), kOwnerReadWrite);

    // The same for a file left as it is, and for a folder made on the way.
    const QString shared = dir.filePath(QStringLiteral("stock_records.json"));
    {
        QFile open(shared);
        ASSERT_TRUE(open.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QFile::setPermissions(shared, kOwnerReadWrite | QFileDevice::ReadOther));
    makePrivateFile(shared);
    EXPECT_EQ(modeOf(shared), kOwnerReadWrite);
    makePrivateFile(dir.filePath(QStringLiteral("absent")));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("absent"))));

    const QString folder = dir.filePath(QStringLiteral("mervantole/mervantole_bridge"));
    makePrivateFolder(folder);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(modeOf(folder), kOwnerReadWrite | QFileDevice::ExeOwner);
}
#endif
