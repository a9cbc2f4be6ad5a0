#pragma once

#include "core/bridge_error.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace mervantole {

// What a child process left behind: its exit code and both output streams as raw bytes.
struct ProcessResult {
    // Only meaningful when the child ended on its own; a child that crashed or was killed by a
    // signal reports -1, so callers that test for 0 read it as a failure.
    int exitCode = 0;
    bool crashed = false;
    QByteArray standardOutput;
    QByteArray standardError;
};

// The child could not be started at all (missing program, no permission). The message is the
// process facility's own text, passed on unchanged.
class ProcessStartError : public BridgeError {
public:
    using BridgeError::BridgeError;
};

// The child was still running at the time limit and has been killed.
class ProcessTimeout : public BridgeError {
public:
    using BridgeError::BridgeError;
};

// Runs one program directly (no shell, every argument passed intact), waits for it without
// blocking the event loop and collects both output streams whole. The child's standard input is
// closed at once. Without an environment the child inherits ours.
// Throws ProcessStartError when the program cannot start, ProcessTimeout after killing a child
// that outlived the limit.
QCoro::Task<ProcessResult> runProcess(QString program, QStringList arguments,
                                      std::optional<QProcessEnvironment> environment,
                                      std::chrono::milliseconds limit);

// For the program's end: kills every child runProcess has under way (each of those calls then
// ends as for a crashed child) and, while `refuse` holds, refuses to start new ones (they fail
// with ProcessStartError). A child is never left running behind the program: on Windows it would
// outlive it. Called on the event loop's thread, like runProcess.
void endChildProcesses(bool refuse = true);
// How many children runProcess has under way.
int childProcessesRunning();

// Something that runs a program the way runProcess does: the seam where tests put outputs
// recorded from the real program in place of starting it again.
using ProcessRunner = std::function<QCoro::Task<ProcessResult>(
    QString program, QStringList arguments, std::optional<QProcessEnvironment> environment,
    std::chrono::milliseconds limit)>;

// A duration the way the user reads it: "10 minutes", "1 minute", "2 secondes", "250 millisecondes".
QString durationText(std::chrono::milliseconds duration);

} // namespace mervantole
