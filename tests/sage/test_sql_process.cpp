// The gateway's own handling of a failing or silent tool and the instance discovery over a
// stand-in `reg`. The children are the small native program of tests/support/child_tool.cpp,
// copied as sqlcmd and reg first on PATH. The runner itself is tested in tests/platform.

#include "core/bridge_error.h"
#include "platform/process_runner.h"
#include "sage/sql_discovery.h"
#include "sage/sqlcmd_gateway.h"
#include "core/json_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include "child_tool.h"
#include "test_support.h"

using namespace mervantole;
using testsupport::runTask;
using testsupport::ScopedEnv;

namespace {

// Made absolute while the current folder is still the build tree's (the fake tools move it).
const QString kChild = testsupport::childTool();
const QString kExe = testsupport::programSuffix();

// A folder of stand-in programs, first on PATH and the current folder while the object lives:
// Windows looks for a program in the current folder before its own System32 (where reg.exe is).
class FakeTools {
public:
    FakeTools()
        : m_path("PATH", testsupport::searchPath(m_dir.path()))
        , m_previousCurrent(QDir::currentPath())
    {
        QDir::setCurrent(m_dir.path());
    }
    ~FakeTools() { QDir::setCurrent(m_previousCurrent); }
    // NAME (a copy of the child program) doing the steps of `script`, one per line.
    void add(const QString& name, const QByteArray& script)
    {
        QFile::remove(m_dir.filePath(name + kExe));
        ASSERT_TRUE(QFile::copy(kChild, m_dir.filePath(name + kExe)));
        QFile file(m_dir.filePath(name + QStringLiteral(".script")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(script);
    }
    QString file(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    ScopedEnv m_path;
    QString m_previousCurrent;
};

QByteArray out(const QByteArray& bytes) { return "out " + bytes.toHex() + "\n"; }
QByteArray err(const QByteArray& bytes) { return "err " + bytes.toHex() + "\n"; }

SqlProfile windowsProfile()
{
    SqlProfile profile;
    profile.server = QStringLiteral("localhost\\SAGE100C");
    profile.database = QStringLiteral("MERVANTOLE_DEMO");
    return profile;
}

} // namespace

TEST(SqlGatewayFakeTool, FailureMessages)
{
    struct Case {
        const char* name;
        QByteArray script;
        QString message;
    };
    const Case cases[] = {
        {"standard error wins, trimmed", out("out text\r\n") + err("  Msg 207\r\nNom invalide.\r\n\r\n") + "exit 1\n",
         QStringLiteral("Msg 207\r\nNom invalide.")},
        {"standard output when standard error is blank", out("  only on stdout  \r\n") + err("   \r\n") + "exit 2\n",
         QStringLiteral("only on stdout")},
        {"a fixed text when both are empty", "exit 1\n", QStringLiteral("SQL Server a refusé la lecture.")},
        {"Windows-1252 error text is decoded", err("D\xe9j\xe0 \x80") + "exit 1\n", QStringLiteral("Déjà €")},
        {"a crashed tool is a failure too", "crash\n", QStringLiteral("SQL Server a refusé la lecture.")},
    };
    for (const Case& c : cases) {
        FakeTools tools;
        tools.add(QStringLiteral("sqlcmd"), c.script);
        SqlCmdGateway gateway;
        try {
            runTask(gateway.query(windowsProfile(), QStringLiteral("SELECT 1 AS ok")));
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const BridgeError& error) {
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
    }
}

TEST(SqlGatewayFakeTool, OpenWithoutRowsIsNotValidated)
{
    FakeTools tools;
    tools.add(QStringLiteral("sqlcmd"), out("ok\r\n--\r\n"));
    SqlCmdGateway gateway;
    try {
        runTask(gateway.open(windowsProfile()));
        FAIL() << "no failure";
    } catch (const BridgeError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Connexion SQL Server non validée."));
    }
}

TEST(SqlGatewayFakeTool, ToolMissing)
{
    FakeTools tools; // PATH: an empty folder and the system's; no sqlcmd anywhere
    SqlCmdGateway gateway;
    // A statement run anyway fails with the process facility's own text.
    EXPECT_THROW(runTask(gateway.query(windowsProfile(), QStringLiteral("SELECT 1 AS ok"))), ProcessStartError);
#ifdef Q_OS_WIN
    if (testsupport::underWine())
        GTEST_SKIP() << "Wine's where.exe is a stub that ends with 0 and prints nothing: the probe cannot fail here";
#endif
    try {
        runTask(gateway.open(windowsProfile()));
        FAIL() << "no failure";
    } catch (const BridgeError& error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("sqlcmd est introuvable. Installez les utilitaires en ligne de commande SQL Server."));
    }
}

// The probe goes through the command interpreter, which finds the tool on PATH.
TEST(SqlGatewayFakeTool, ProbeFindsTheToolOnPath)
{
    FakeTools tools;
    tools.add(QStringLiteral("sqlcmd"), out("ok\r\n--\r\n1\r\n"));
    SqlCmdGateway gateway;
    EXPECT_NO_THROW(runTask(gateway.open(windowsProfile())));
}

// Refusals happen before any process starts: the stand-in would leave a mark if it ran.
TEST(SqlGatewayFakeTool, RefusedBeforeAnyProcess)
{
    FakeTools tools;
    const QString mark = tools.file(QStringLiteral("ran"));
    tools.add(QStringLiteral("sqlcmd"), "touch " + QDir::toNativeSeparators(mark).toUtf8() + "\n" + out("ok\r\n1\r\n"));
    SqlProfile login = windowsProfile();
    login.windowsAuth = false;
    login.username = QStringLiteral("sage");
    SqlProfile badServer = windowsProfile();
    badServer.server = QStringLiteral("srv,1433");
    const std::tuple<const char*, SqlProfile, QString, QString> cases[] = {
        {"empty password", login, QStringLiteral("SELECT 1 AS ok"), QStringLiteral("Utilisateur et mot de passe SQL requis.")},
        {"bad server", badServer, QStringLiteral("SELECT 1 AS ok"), QStringLiteral("Nom de serveur SQL invalide.")},
        {"writing", windowsProfile(), QStringLiteral("SELECT 1 AS x INTO t DELETE FROM t"),
         QStringLiteral("Lecture seule : écriture SQL refusée.")},
    };
    SqlCmdGateway gateway;
    for (const auto& [name, profile, statement, message] : cases) {
        try {
            runTask(gateway.query(profile, statement));
            ADD_FAILURE() << name << ": no failure";
        } catch (const BridgeError& error) {
            EXPECT_EQ(error.message(), message) << name;
        }
    }
    EXPECT_FALSE(QFile::exists(mark));
    // With Windows authentication an empty user and password are fine.
    EXPECT_EQ(runTask(gateway.query(windowsProfile(), QStringLiteral("SELECT 1 AS ok"))).size(), 1u);
    EXPECT_TRUE(QFile::exists(mark));
}

TEST(SqlDiscoveryFakeReg, Cases)
{
    const QByteArray pc01 =
        "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL\r\n"
        "    MSSQLSERVER    REG_SZ    MSSQL16.MSSQLSERVER\r\n"
        "    SAGE100C    REG_SZ    MSSQL16.SAGE100C\r\n\r\n";
    // Lines end with CRLF or LF alone.
    const QByteArray lowerDefault = "HKEY_LOCAL_MACHINE\\...\\SQL\n    mssqlserver    REG_SZ    MSSQL15.X\n";
    const QByteArray sage32 = "HKEY_LOCAL_MACHINE\\...\\SQL\n    SAGE100C    REG_SZ    MSSQL12.SAGE100C\n"
                              "    COMPTA    REG_SZ    MSSQL12.COMPTA\n";
    struct Case {
        const char* name;
        std::optional<QByteArray> computer;
        QByteArray out64;
        int rc64;
        QByteArray out32;
        int rc32;
        QStringList expected;
    };
    const Case cases[] = {
        {"default and Sage instances", QByteArray("PC01"), pc01, 0, {}, 1,
         {"localhost\\SAGE100C", "PC01", "PC01\\SAGE100C"}},
        {"lower-case default instance", QByteArray("PC01"), lowerDefault, 0, {}, 1, {"localhost\\SAGE100C", "PC01"}},
        {"no COMPUTERNAME: a found SAGE100C merges with the default", std::nullopt, pc01, 0, {}, 1,
         {"localhost", "localhost\\SAGE100C"}},
        {"both views, in the order of the 64-bit one", QByteArray("PC01"), pc01, 0, pc01 + sage32, 0,
         {"localhost\\SAGE100C", "PC01", "PC01\\SAGE100C", "PC01\\COMPTA"}},
        {"a failing 64-bit view is skipped", QByteArray("PC01"), pc01, 1, sage32, 0,
         {"localhost\\SAGE100C", "PC01\\SAGE100C", "PC01\\COMPTA"}},
        {"nothing found", QByteArray("PC01"), {}, 1, {}, 1, {"localhost\\SAGE100C"}},
    };
    const QByteArray key = "HKLM\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";
    for (const Case& c : cases) {
        FakeTools tools;
        // Answers only the exact query the bridge must make.
        tools.add(QStringLiteral("reg"),
                  "when /reg:64\nargs query|" + key + "\n" + out(c.out64) + "exit " + QByteArray::number(c.rc64)
                      + "\nend\nwhen /reg:32\nargs query|" + key + "\n" + out(c.out32) + "exit "
                      + QByteArray::number(c.rc32) + "\nend\nexit 9\n");
        // Whatever the case does to COMPUTERNAME is undone when `computer` goes.
        ScopedEnv computer("COMPUTERNAME", c.computer.value_or(QByteArray()));
        if (!c.computer)
            ScopedEnv::unset("COMPUTERNAME");
        SqlDiscovery discovery;
        EXPECT_EQ(runTask(discovery.discoverInstances()), c.expected) << c.name;
    }
}

#ifdef Q_OS_WIN
// Windows' own reg.exe, on a machine without SQL Server: both views fail, the default remains.
TEST(SqlDiscoveryRealReg, NoSqlServerInstalled)
{
    HKEY key = nullptr;
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL", 0,
                          KEY_READ | view, &key)
            == ERROR_SUCCESS) {
            RegCloseKey(key);
            GTEST_SKIP() << "SQL Server is installed on this machine";
        }
    }
    SqlDiscovery discovery;
    EXPECT_EQ(runTask(discovery.discoverInstances()), QStringList{QStringLiteral("localhost\\SAGE100C")});
}
#else
TEST(SqlDiscoveryFakeReg, NoRegTool)
{
    FakeTools tools;
    SqlDiscovery discovery;
    EXPECT_EQ(runTask(discovery.discoverInstances()), QStringList{QStringLiteral("localhost\\SAGE100C")});
}
#endif
