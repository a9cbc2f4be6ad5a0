// The child-process runner under the gateway, the gateway's own handling of a failing or silent
// tool (through small stand-in programs put first on PATH), and the instance discovery over a
// stand-in `reg`.

#include "core/bridge_error.h"
#include "platform/process_runner.h"
#include "sage/sql_discovery.h"
#include "sage/sqlcmd_gateway.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <sys/types.h>

#include "test_support.h"

using namespace mervantole;
using testsupport::runTask;

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_previous(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_wasSet)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }
    static void unset(const char* name) { qunsetenv(name); }

private:
    const char* m_name;
    bool m_wasSet;
    QByteArray m_previous;
};

// A folder of stand-in programs placed first on PATH.
class FakeTools {
public:
    FakeTools()
        : m_path("PATH", (m_dir.path() + QStringLiteral(":/usr/bin:/bin")).toUtf8())
    {
    }
    void add(const QString& name, const QByteArray& script)
    {
        QFile file(m_dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(script);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString file(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    ScopedEnv m_path;
};

// The system's interpreter starts faster than a version manager's shim.
QString python()
{
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3");
}

ProcessResult run(const QString& program, const QStringList& arguments,
                  std::optional<QProcessEnvironment> environment = std::nullopt,
                  std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    return runTask(runProcess(program, arguments, std::move(environment), limit));
}

SqlProfile windowsProfile()
{
    SqlProfile profile;
    profile.server = QStringLiteral("localhost\\SAGE100C");
    profile.database = QStringLiteral("MERVANTOLE_DEMO");
    return profile;
}

} // namespace

TEST(ProcessRunner, CapturesBothStreamsAsBytesAndTheExitCode)
{
    const ProcessResult result =
        run(python(),
            {QStringLiteral("-c"), QStringLiteral("import sys; sys.stdout.buffer.write(b'a\\x00\\xff\\r\\n'); "
                                                  "sys.stderr.buffer.write(b'\\xe9rr'); sys.exit(3)")});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.crashed);
    EXPECT_EQ(result.standardOutput, QByteArray("a\0\xff\r\n", 5));
    EXPECT_EQ(result.standardError, QByteArray("\xe9rr"));
}

TEST(ProcessRunner, PassesEveryArgumentIntact)
{
    const QStringList arguments{QStringLiteral("two words"), QString(), QStringLiteral("\"quoted\" 'single'"),
                                QStringLiteral("a|b;c & d"), QStringLiteral("$HOME %PATH% `id`"),
                                QStringLiteral("SET NOCOUNT ON; SELECT 'é€' AS x"), QStringLiteral("line\nbreak")};
    const ProcessResult result = run(python(),
                                     QStringList{QStringLiteral("-c"),
                                                 QStringLiteral("import sys, json; sys.stdout.buffer.write("
                                                                "json.dumps(sys.argv[1:]).encode())")}
                                         + arguments);
    ASSERT_EQ(result.exitCode, 0);
    Json expected = Json::array();
    for (const QString& argument : arguments)
        expected.push_back(toStd(argument));
    EXPECT_EQ(parseJson(result.standardOutput), expected);
}

TEST(ProcessRunner, EnvironmentGivenOrInherited)
{
    ScopedEnv marker("MV_RUNNER_MARKER", "inherited");
    const QStringList script{QStringLiteral("-c"),
                             QStringLiteral("import os; print(os.environ.get('MV_RUNNER_MARKER'), "
                                            "os.environ.get('MV_RUNNER_GIVEN'), end='')")};
    EXPECT_EQ(run(python(), script).standardOutput, "inherited None");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MV_RUNNER_GIVEN"), QStringLiteral("given"));
    EXPECT_EQ(run(python(), script, environment).standardOutput, "inherited given");
}

TEST(ProcessRunner, ChildReadingInputSeesItsEnd)
{
    const ProcessResult result = run(python(),
                                     {QStringLiteral("-c"), QStringLiteral("import sys; sys.stdin.read(); print('eof')")});
    EXPECT_EQ(result.standardOutput.trimmed(), "eof");
}

TEST(ProcessRunner, LargeOutputArrivesWhole)
{
    const ProcessResult result = run(
        QStringLiteral("python3"),
        {QStringLiteral("-c"), QStringLiteral("import sys; sys.stdout.write('x' * 8000000); sys.stderr.write('y' * 300000)")});
    EXPECT_EQ(result.standardOutput.size(), 8000000);
    EXPECT_EQ(result.standardError.size(), 300000);
}

TEST(ProcessRunner, MissingProgramFailsWithTheFacilityText)
{
    try {
        run(QStringLiteral("/nonexistent/mervantole-tool"), {});
        FAIL() << "no failure";
    } catch (const ProcessStartError& error) {
        EXPECT_FALSE(error.message().isEmpty());
    }
}

TEST(ProcessRunner, CrashReadsAsFailure)
{
    const ProcessResult result = run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("kill -9 $$")});
    EXPECT_TRUE(result.crashed);
    EXPECT_NE(result.exitCode, 0);
}

TEST(ProcessRunner, TimeLimitKillsTheChild)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    try {
        run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo $$ > \"$0\"; exec sleep 60"), pidFile},
            std::nullopt, std::chrono::milliseconds(500));
        FAIL() << "no time limit";
    } catch (const ProcessTimeout& error) {
        EXPECT_EQ(error.message(), QStringLiteral("« sh » n'a pas répondu en 500 millisecondes : arrêté."));
    }
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t pid = file.readAll().trimmed().toInt();
    ASSERT_GT(pid, 0);
    // The child has been killed and reaped: its process id no longer exists.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessRunner, DurationTexts)
{
    using namespace std::chrono;
    EXPECT_EQ(durationText(minutes(10)), QStringLiteral("10 minutes"));
    EXPECT_EQ(durationText(minutes(1)), QStringLiteral("1 minute"));
    EXPECT_EQ(durationText(seconds(90)), QStringLiteral("90 secondes"));
    EXPECT_EQ(durationText(seconds(1)), QStringLiteral("1 seconde"));
    EXPECT_EQ(durationText(milliseconds(250)), QStringLiteral("250 millisecondes"));
}

// The failure texts of a tool that ends badly, and what a silent success means to `open`.
TEST(SqlGatewayFakeTool, FailureMessages)
{
    struct Case {
        const char* name;
        QByteArray script;
        QString message;
    };
    const Case cases[] = {
        {"standard error wins, trimmed", "#!/bin/sh\necho 'out text'\nprintf '  Msg 207\\r\\nNom invalide.\\r\\n\\n' >&2\nexit 1\n",
         QStringLiteral("Msg 207\r\nNom invalide.")},
        {"standard output when standard error is blank", "#!/bin/sh\necho '  only on stdout  '\necho '   ' >&2\nexit 2\n",
         QStringLiteral("only on stdout")},
        {"a fixed text when both are empty", "#!/bin/sh\nexit 1\n", QStringLiteral("SQL Server a refusé la lecture.")},
        {"Windows-1252 error text is decoded", "#!/bin/sh\nprintf 'D\\351j\\340 \\200' >&2\nexit 1\n",
         QStringLiteral("Déjà €")},
        {"a killed tool is a failure too", "#!/bin/sh\nkill -9 $$\n", QStringLiteral("SQL Server a refusé la lecture.")},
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
    tools.add(QStringLiteral("sqlcmd"), "#!/bin/sh\nprintf 'ok\\n--\\n'\n");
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
    try {
        runTask(gateway.open(windowsProfile()));
        FAIL() << "no failure";
    } catch (const BridgeError& error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("sqlcmd est introuvable. Installez les utilitaires en ligne de commande SQL Server."));
    }
    // A statement run anyway fails with the process facility's own text.
    EXPECT_THROW(runTask(gateway.query(windowsProfile(), QStringLiteral("SELECT 1 AS ok"))), ProcessStartError);
}

// Refusals happen before any process starts: the stand-in would leave a mark if it ran.
TEST(SqlGatewayFakeTool, RefusedBeforeAnyProcess)
{
    FakeTools tools;
    const QString mark = tools.file(QStringLiteral("ran"));
    tools.add(QStringLiteral("sqlcmd"), QStringLiteral("#!/bin/sh\ntouch '%1'\necho ok\necho 1\n").arg(mark).toUtf8());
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
    for (const Case& c : cases) {
        FakeTools tools;
        QFile::remove(tools.file(QStringLiteral("args")));
        const auto write = [&](const QString& name, const QByteArray& bytes) {
            QFile file(tools.file(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        };
        write(QStringLiteral("out64"), c.out64);
        write(QStringLiteral("out32"), c.out32);
        // Answers only the exact query the bridge must make.
        tools.add(QStringLiteral("reg"),
                  QStringLiteral("#!/bin/sh\n"
                                 "[ \"$#\" = 3 ] && [ \"$1\" = query ] && "
                                 "[ \"$2\" = 'HKLM\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL' ] || exit 9\n"
                                 "case \"$3\" in\n"
                                 "  /reg:64) cat '%1/out64'; exit %2;;\n"
                                 "  /reg:32) cat '%1/out32'; exit %3;;\n"
                                 "esac\nexit 9\n")
                      .arg(QFileInfo(tools.file(QStringLiteral("reg"))).path())
                      .arg(c.rc64)
                      .arg(c.rc32)
                      .toUtf8());
        std::optional<ScopedEnv> computer;
        if (c.computer)
            computer.emplace("COMPUTERNAME", *c.computer);
        else
            ScopedEnv::unset("COMPUTERNAME");
        SqlDiscovery discovery;
        EXPECT_EQ(runTask(discovery.discoverInstances()), c.expected) << c.name;
    }
}

TEST(SqlDiscoveryFakeReg, NoRegTool)
{
    FakeTools tools;
    SqlDiscovery discovery;
    EXPECT_EQ(runTask(discovery.discoverInstances()), QStringList{QStringLiteral("localhost\\SAGE100C")});
}
