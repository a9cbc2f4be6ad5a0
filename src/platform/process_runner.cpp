#include "platform/process_runner.h"

#include <QObject>
#include <QProcess>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace mervantole {

namespace {

// Suspends until the process reaches NotRunning or the limit passes. stateChanged is the one
// signal that comes both when the child ends and when it fails to start (finished() does not
// come in the second case). Resumption goes through a queued call bound to a context object
// that dies with the awaiter, so a late signal can never reach a finished wait.
class ProcessStop {
public:
    ProcessStop(QProcess* process, std::chrono::milliseconds limit)
        : m_process(process)
        , m_limit(limit)
    {
    }

    bool await_ready() const noexcept { return m_process->state() == QProcess::NotRunning; }

    void await_suspend(std::coroutine_handle<> waiting)
    {
        m_context = std::make_unique<QObject>();
        QObject::connect(
            m_process, &QProcess::stateChanged, m_context.get(),
            [this, waiting](QProcess::ProcessState state) {
                if (state != QProcess::NotRunning || m_resumed)
                    return;
                m_resumed = true;
                waiting.resume();
            },
            Qt::QueuedConnection);
        QTimer::singleShot(m_limit, m_context.get(), [this, waiting] {
            if (m_resumed)
                return;
            // The state may have changed with the signal still queued behind this timer.
            m_timedOut = m_process->state() != QProcess::NotRunning;
            m_resumed = true;
            waiting.resume();
        });
    }

    // True when the process stopped within the limit.
    bool await_resume() const noexcept { return !m_timedOut; }

private:
    QProcess* m_process;
    std::chrono::milliseconds m_limit;
    std::unique_ptr<QObject> m_context;
    bool m_resumed = false;
    bool m_timedOut = false;
};

} // namespace

QString durationText(std::chrono::milliseconds duration)
{
    const qint64 ms = duration.count();
    if (ms >= 60000 && ms % 60000 == 0) {
        const qint64 minutes = ms / 60000;
        return QStringLiteral("%1 minute%2").arg(minutes).arg(minutes > 1 ? QStringLiteral("s") : QString());
    }
    if (ms >= 1000 && ms % 1000 == 0) {
        const qint64 seconds = ms / 1000;
        return QStringLiteral("%1 seconde%2").arg(seconds).arg(seconds > 1 ? QStringLiteral("s") : QString());
    }
    return QStringLiteral("%1 millisecondes").arg(ms);
}

QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments,
                                      std::optional<QProcessEnvironment> environment,
                                      std::chrono::milliseconds limit)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (environment)
        process.setProcessEnvironment(*environment);
    process.start(QIODevice::ReadWrite);
    // A child that waits for input must see its end rather than hang until the limit.
    if (process.state() != QProcess::NotRunning)
        process.closeWriteChannel();

    const bool stopped = co_await ProcessStop(&process, limit);
    if (!stopped) {
        process.kill();
        // A killed child ends at once; the short wait only lets Qt reap it.
        co_await ProcessStop(&process, std::chrono::seconds(10));
        throw ProcessTimeout(QStringLiteral("« %1 » n'a pas répondu en %2 : arrêté.")
                                 .arg(program, durationText(limit)));
    }
    if (process.error() == QProcess::FailedToStart)
        throw ProcessStartError(process.errorString());

    ProcessResult result;
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = result.crashed ? -1 : process.exitCode();
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    co_return result;
}

} // namespace mervantole
