// The start-up entry written into and removed from a temporary configuration folder.

#include "platform/autostart.h"

#include "platform/atomic_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace mervantole;
using testsupport::runTask;
using testsupport::ScopedEnv;

#ifndef Q_OS_WIN
TEST(Autostart, TheEntryComesAndGoesInTheUsersConfigurationFolder)
{
    QTemporaryDir config;
    const ScopedEnv home("XDG_CONFIG_HOME", config.path().toUtf8());
    const QString file = config.path() + QStringLiteral("/autostart/mervantole.desktop");
    ASSERT_EQ(Autostart::_autostartFile(), file);

    // The folder is made on the way; the entry starts this very program in the background.
    runTask(Autostart::apply(true));
    EXPECT_EQ(readWholeFile(file), Autostart::_autostartEntry(QCoreApplication::applicationFilePath()));
    runTask(Autostart::apply(true));
    EXPECT_EQ(QDir(config.path() + QStringLiteral("/autostart")).entryList(QDir::Files),
              QStringList{QStringLiteral("mervantole.desktop")});

    runTask(Autostart::apply(false));
    EXPECT_FALSE(QFile::exists(file));
    // Nothing to remove is no failure.
    runTask(Autostart::apply(false));
    EXPECT_FALSE(QFile::exists(file));
}
#endif
