/*
 * Runs SELECT statements by starting one sqlcmd process for each and turning its printed output
 * into rows. query() is the common path: it checks the profile and the statement, builds the
 * arguments, waits for the process, then either throws BridgeError or parses standard output.
 * open() and listDatabases() go through it with "master" as the database. The process runner is
 * shared by all gateways, while the time limit belongs to each one.
 */
#include "sage/sqlcmd_gateway.h"

#include "core/bridge_error.h"
#include "core/format.h"
#include "platform/process_runner.h"

#include <QProcessEnvironment>
#include <QRegularExpression>

namespace mervantole {

namespace {

// Matches the whole text only because the patterns passed in are anchored; an unanchored one would
// accept a partial match.
bool matchesWhole(const QRegularExpression& pattern, const QString& text)
{
    return pattern.match(text).hasMatch();
}

// Starts empty, which makes query() use runProcess. Being a function-local static, it is created
// at first use.
ProcessRunner& sqlcmdRunner()
{
    static ProcessRunner runner;
    return runner;
}

} // namespace

// ---- checks before running

void SqlCmdGateway::_validate(const SqlProfile& profile)
{
    // Anchored on the whole text: a plain "$" would also accept a name ending in a line break.
    static const QRegularExpression server(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_.\\\\$-]+")));
    // Both patterns need at least one character, so an empty server or database name is refused.
    static const QRegularExpression database(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_]+")));
    if (!matchesWhole(server, profile.server))
        throw BridgeError(QStringLiteral("Nom de serveur SQL invalide."));
    if (!matchesWhole(database, profile.database))
        throw BridgeError(QStringLiteral("Nom de base Sage invalide."));
}

// Throws on the first rule broken and returns silently otherwise. The underscore counts as a word
// character, so a column named LAST_UPDATE passes while a lone UPDATE does not.
void SqlCmdGateway::assertReadOnly(const QString& statement)
{
    if (!statement.trimmed().toUpper().startsWith(QStringLiteral("SELECT")))
        throw BridgeError(QStringLiteral("Lecture seule : la requête Sage doit être un SELECT."));
    // A semicolon is refused wherever it stands, inside a quoted literal too.
    if (statement.contains(u';'))
        throw BridgeError(QStringLiteral("Lecture seule : une seule requête à la fois."));
    // ASCII word boundaries: the words count anywhere, in literals and comments too.
    static const QRegularExpression writing(
        QStringLiteral("\\b(INSERT|UPDATE|DELETE|DROP|ALTER|EXEC|MERGE|TRUNCATE)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    if (writing.match(statement).hasMatch())
        throw BridgeError(QStringLiteral("Lecture seule : écriture SQL refusée."));
}

QString SqlCmdGateway::decodeSqlBytes(const QByteArray& bytes) { return decodeSqlcmdOutput(bytes); }

SqlRows SqlCmdGateway::parse(const QString& output) { return parseSqlcmdText(output); }

SqlRows SqlCmdGateway::parseOutput(const QByteArray& bytes) { return parseSqlcmdOutput(bytes); }

// ---- running statements

void SqlCmdGateway::setProcessRunner(ProcessRunner runner) { sqlcmdRunner() = std::move(runner); }

// The parameters are taken by value so that the coroutine owns them while it waits for the
// process.
QCoro::Task<SqlRows> SqlCmdGateway::query(SqlProfile profile, QString statement,
                                                      std::optional<QString> database)
{
    _validate(profile);
    // The check must come before the "SET NOCOUNT ON; " prefix is added: the prefixed text holds a
    // semicolon and does not begin with SELECT.
    assertReadOnly(statement);

    QStringList arguments{QStringLiteral("-S"), profile.server, QStringLiteral("-C")};
    std::optional<QProcessEnvironment> environment;
    if (profile.windowsAuth) {
        arguments << QStringLiteral("-E");
    } else {
        if (profile.username.isEmpty() || profile.password.isEmpty())
            throw BridgeError(QStringLiteral("Utilisateur et mot de passe SQL requis."));
        arguments << QStringLiteral("-U") << profile.username;
        // The password travels only in the child's environment: a command line is visible to
        // every user of the machine.
        environment = QProcessEnvironment::systemEnvironment();
        // Added to a copy of the current environment, so the child keeps PATH and the other
        // variables.
        environment->insert(QStringLiteral("SQLCMDPASSWORD"), profile.password);
    }
    // The parsing and error handling below rely on these options: -b makes an SQL error end with a
    // non-zero exit code, -r 1 sends messages to standard error, -f 65001 asks for UTF-8, and -W
    // with -s "|" gives unpadded columns split by the character that the statements replace in
    // their texts.
    arguments << QStringLiteral("-d") << database.value_or(profile.database) << QStringLiteral("-b")
              << QStringLiteral("-r") << QStringLiteral("1") << QStringLiteral("-f") << QStringLiteral("65001")
              << QStringLiteral("-W") << QStringLiteral("-s") << QStringLiteral("|") << QStringLiteral("-Q")
              << QStringLiteral("SET NOCOUNT ON; ") + statement;

    // Copied before the wait, so the timeout message names the limit actually used even if
    // setTimeLimit() is called meanwhile.
    const std::chrono::milliseconds limit = m_timeLimit;
    ProcessResult result;
    try {
        if (const ProcessRunner& runner = sqlcmdRunner())
            result = co_await runner(QStringLiteral("sqlcmd"), arguments, std::move(environment), limit);
        else
            result = co_await runProcess(QStringLiteral("sqlcmd"), arguments, std::move(environment), limit);
    } catch (const ProcessTimeout&) {
        throw BridgeError(QStringLiteral("SQL Server n'a pas répondu en %1 : lecture abandonnée.")
                              .arg(durationText(limit)));
    }

    if (result.exitCode != 0) {
        const QString output = decodeSqlBytes(result.standardOutput);
        const QString errors = decodeSqlBytes(result.standardError);
        // Standard error is preferred, then standard output, then a fixed sentence, so the
        // exception never carries an empty message.
        QString message = errors.trimmed();
        if (message.isEmpty())
            message = output.trimmed();
        if (message.isEmpty())
            message = QStringLiteral("SQL Server a refusé la lecture.");
        throw BridgeError(message);
    }
    decodeSqlBytes(result.standardError); // unreadable bytes there fail the statement, as on failure
    co_return parseOutput(result.standardOutput);
}

// Looks for the tool before contacting the server, so that a missing sqlcmd gets its own message
// instead of a failed connection.
QCoro::Task<void> SqlCmdGateway::open(SqlProfile profile)
{
    _validate(profile);
#ifdef Q_OS_WIN
    const QString shell = QStringLiteral("cmd");
    const QStringList probe{QStringLiteral("/c"), QStringLiteral("where"), QStringLiteral("sqlcmd")};
#else
    const QString shell = QStringLiteral("sh");
    // "command" is built into the shell, so it has to be run through sh.
    const QStringList probe{QStringLiteral("-c"), QStringLiteral("command -v sqlcmd")};
#endif
    const ProcessResult found = co_await runProcess(shell, probe, std::nullopt, m_timeLimit);
    if (found.exitCode != 0)
        throw BridgeError(
            QStringLiteral("sqlcmd est introuvable. Installez les utilitaires en ligne de commande SQL Server."));

    // "master" exists on every instance, so this tests the server and the login without depending
    // on the Sage database.
    const SqlRows rows = co_await query(profile, QStringLiteral("SELECT 1 AS ok"), QStringLiteral("master"));
    if (rows.empty())
        throw BridgeError(QStringLiteral("Connexion SQL Server non validée."));
}

QCoro::Task<QStringList> SqlCmdGateway::listDatabases(SqlProfile profile)
{
    // Identifiers 1 to 4 belong to the system databases. query() still validates the whole
    // profile, so profile.database must hold a well-formed name even though "master" is read.
    const SqlRows rows = co_await query(
        profile,
        QStringLiteral("SELECT name FROM sys.databases WHERE state_desc = 'ONLINE' AND database_id > 4 AND name NOT "
                       "IN ('master','model','msdb','tempdb') ORDER BY name"),
        QStringLiteral("master"));
    QStringList names;
    for (const SqlRow& row : rows) {
        const QString name = row.value(u"name").trimmed();
        if (!name.isEmpty())
            names.push_back(name);
    }
    co_return names;
}

} // namespace mervantole
