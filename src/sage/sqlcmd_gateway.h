#pragma once

#include "platform/process_runner.h"
#include "sage/sqlcmd_output.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace mervantole {

struct SqlProfile {
    QString server;
    QString database;
    bool windowsAuth = true;
    QString username;
    QString password;
};

// The only road to SQL Server: each statement is one `sqlcmd` child process whose printed result
// is parsed into rows. It refuses anything but a single SELECT and checks the names that reach the
// command line. Holds nothing but the time limit, so copies are interchangeable.
class SqlCmdGateway {
public:
    // Completes when the tool is installed and the server answers a probe on "master".
    QCoro::Task<void> open(SqlProfile profile);
    // Runs one SELECT against the profile's database, or `database` when given.
    QCoro::Task<SqlRows> query(SqlProfile profile, QString statement,
                                           std::optional<QString> database = {});
    // The online user databases of the instance, in the server's name order.
    QCoro::Task<QStringList> listDatabases(SqlProfile profile);

    static void assertReadOnly(const QString& statement);
    // What the tool printed, read by the output parser (sqlcmd_output.h): parseSqlcmdOutput,
    // parseSqlcmdText and decodeSqlcmdOutput.
    static SqlRows parseOutput(const QByteArray& bytes);
    static SqlRows parse(const QString& output);
    static QString decodeSqlBytes(const QByteArray& bytes);
    static void _validate(const SqlProfile& profile);

    // A statement still running after this long is killed and the reading fails.
    void setTimeLimit(std::chrono::milliseconds limit) { m_timeLimit = limit; }
    std::chrono::milliseconds timeLimit() const { return m_timeLimit; }

    static constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::minutes(10);

    // What runs the `sqlcmd` child of every statement, in every gateway of the process:
    // runProcess unless replaced (tests replay outputs recorded from the real tool). An empty
    // runner puts runProcess back.
    static void setProcessRunner(ProcessRunner runner);

private:
    std::chrono::milliseconds m_timeLimit = kDefaultTimeLimit;
};

} // namespace mervantole
