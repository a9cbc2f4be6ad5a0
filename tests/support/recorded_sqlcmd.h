#pragma once

// Replays the sample-company `sqlcmd` for the tests that read Sage but test nothing about the
// child process: the first call with given arguments runs the real tool, later identical calls get
// the same exit code and bytes without a new start-up (about 70 ms each). The key holds everything
// that can change the answer: arguments, SQLCMDPASSWORD, the sample folder and PATH. The gateway's
// own tests keep the real process for every call.

#include "platform/process_runner.h"
#include "sage/sqlcmd_gateway.h"

#include <QByteArray>
#include <QHash>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace testsupport {

class RecordedSqlcmd {
public:
    // Recordings live as long as the process: tests that read the same company share them.
    static void install() { mervantole::SqlCmdGateway::setProcessRunner(&RecordedSqlcmd::run); }
    static void uninstall() { mervantole::SqlCmdGateway::setProcessRunner({}); }

private:
    using Recordings = QHash<QByteArray, mervantole::ProcessResult>;

    static Recordings& recordings()
    {
        static Recordings kept;
        return kept;
    }

    static QByteArray keyOf(const QString& program, const QStringList& arguments,
                            const std::optional<QProcessEnvironment>& environment)
    {
        const QString password = environment ? environment->value(QStringLiteral("SQLCMDPASSWORD")) : QString();
        QStringList parts{program, password, qEnvironmentVariable("MERVANTOLE_SAMPLE_DIR"), qEnvironmentVariable("PATH")};
        parts << arguments;
        return parts.join(QChar(0x1f)).toUtf8();
    }

    static QCoro::Task<mervantole::ProcessResult> run(QString program, QStringList arguments,
                                                      std::optional<QProcessEnvironment> environment,
                                                      std::chrono::milliseconds limit)
    {
        const QByteArray key = keyOf(program, arguments, environment);
        if (const auto found = recordings().constFind(key); found != recordings().constEnd())
            co_return *found;
        // A time limit or a failed start is thrown, never recorded: the next call tries again.
        mervantole::ProcessResult result =
            co_await mervantole::runProcess(program, arguments, std::move(environment), limit);
        recordings().insert(key, result);
        co_return result;
    }
};

} // namespace testsupport
