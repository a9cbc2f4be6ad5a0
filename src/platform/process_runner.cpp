#include "platform/process_runner.h"

#include <QObject>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <memory>
#include <set>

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

// Moves what a channel holds to the end of `into`. The room grows by doubling through reserve,
// which reallocates in place where it can (a large block is remapped, not copied); appending
// alone copies the whole output into fresh memory at every growth.
void takeOutput(QProcess& process, QProcess::ProcessChannel channel, QByteArray& into)
{
    process.setReadChannel(channel);
    const qint64 available = process.bytesAvailable();
    if (available <= 0)
        return;
    const qsizetype at = into.size();
    if (into.capacity() - at < available)
        into.reserve(std::max<qsizetype>(2 * into.capacity(), at + static_cast<qsizetype>(available)));
    into.resize(at + static_cast<qsizetype>(available));
    const qint64 got = process.read(into.data() + at, available);
    into.resize(at + static_cast<qsizetype>(std::max<qint64>(got, 0)));
}

// The children under way, on the event loop's thread: endChildProcesses() reaches them there.
std::set<QProcess*>& runningChildren()
{
    static std::set<QProcess*> children;
    return children;
}

bool g_refuseChildren = false;

// Keeps one child in the set for as long as its QProcess exists.
class RunningChild {
public:
    explicit RunningChild(QProcess* process)
        : m_process(process)
    {
        runningChildren().insert(process);
    }
    ~RunningChild() { runningChildren().erase(m_process); }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

private:
    QProcess* m_process;
};

} // namespace

void endChildProcesses(bool refuse)
{
    g_refuseChildren = refuse;
    for (QProcess* process : runningChildren())
        process->kill();
}

int childProcessesRunning() { return int(runningChildren().size()); }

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
    // The output is taken as it comes: the process's own buffer stays small, and a large output
    // is held once, in the result, instead of in the buffer and then in its copy. The result is
    // made first so that it outlives the process and anything its end may still deliver.
    ProcessResult result;
    if (g_refuseChildren)
        throw ProcessStartError(QStringLiteral("Le programme se ferme : « %1 » n'est pas lancé.").arg(program));
    QProcess process;
    const RunningChild running(&process);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&process, &result] { takeOutput(process, QProcess::StandardOutput, result.standardOutput); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&process, &result] { takeOutput(process, QProcess::StandardError, result.standardError); });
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

    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = result.crashed ? -1 : process.exitCode();
    takeOutput(process, QProcess::StandardOutput, result.standardOutput);
    takeOutput(process, QProcess::StandardError, result.standardError);
    co_return result;
}

} // namespace mervantole
