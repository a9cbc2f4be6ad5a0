#pragma once

// Replays the sample-company `sqlcmd` for the tests that read Sage but test nothing about the
// child process. A call the recorder has seen is answered with the same exit code and bytes
// without a new start-up (about 70 ms each); the first one runs the real tool. Recordings are kept
// for the process and, when MERVANTOLE_SQLCMD_RECORDINGS names a folder (CTest sets it in the build
// tree), for the next runs too, so that on a built tree only the gateway's own tests and the
// end-to-end ones start the stand-in.
//
// A recording is found again only when everything that can change the answer is the same: the
// program and PATH, the arguments (the statement among them), the variables the stand-in reads,
// the sample folder's content, the stand-in's own sources and, when the stand-in takes the time
// from the clock, the day (GETDATE() moves the statements' windows once a day). A call made with
// a delay asked of the stand-in is about time, and always runs the real tool, as does a call
// without a sample folder named. Each replayed call is written to the stand-in's call log as the
// stand-in would have written it.

#include "platform/process_runner.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace testsupport {

class RecordedSqlcmd {
public:
    static void install();
    static void uninstall();

    static QCoro::Task<mervantole::ProcessResult> run(QString program, QStringList arguments,
                                                      std::optional<QProcessEnvironment> environment,
                                                      std::chrono::milliseconds limit);
};

} // namespace testsupport
