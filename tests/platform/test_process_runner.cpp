// The child-process runner: real children (the small native program of
// tests/support/child_tool.cpp), their bytes, arguments, environment, crashes and time limits. On
// Windows every argument goes through QProcess's quoting and the child's own splitting of its
// command line.

#include "core/json_util.h"
#include "platform/process_runner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#endif

#include "child_tool.h"
#include "test_support.h"

using namespace mervantole;
using testsupport::runTask;
using testsupport::ScopedEnv;

namespace {

// Set during static initialisation, before any test body runs; the tests here share it as the
// program to start.
const QString kChild = testsupport::childTool();
const QString kExe = testsupport::programSuffix();
using testsupport::childStep;

// Waits for the runProcess task, so a test reads a plain result; ProcessStartError and
// ProcessTimeout come out of it as exceptions. Without an environment the child inherits this
// process's own.
ProcessResult run(const QStringList& arguments, std::optional<QProcessEnvironment> environment = std::nullopt,
                  std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    return runTask(runProcess(kChild, arguments, std::move(environment), limit));
}

// Whether the process of that id has ended (and, on Linux, been reaped).
bool processGone(qint64 pid)
{
#ifdef Q_OS_WIN
    // Gone, or ended while a handle still keeps it.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    // No handle is read as an ended process.
    if (!process)
        return true;
    // A wait of zero only polls: a process still running gives a time-out instead of
    // WAIT_OBJECT_0.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    // Signal 0 delivers nothing and only checks that the id exists. An ended child that nobody has
    // waited for still exists, so this turns true only after reaping. errno means something only
    // once kill has returned -1, hence the order.
    return ::kill(pid_t(pid), 0) == -1 && errno == ESRCH;
#endif
}

} // namespace

TEST(ProcessRunner, CapturesBothStreamsAsBytesAndTheExitCode)
{
    // The explicit length keeps the bytes after the NUL. 0xff and the lone 0xe9 are not valid
    // UTF-8, and \r\n would show a text-mode conversion, so any decoding on the way changes the
    // result.
    const ProcessResult result =
        run({childStep("out", QByteArray("a\0\xff\r\n", 5)), childStep("err", "\xe9rr"), QStringLiteral("exit 3")});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.crashed);
    EXPECT_EQ(result.standardOutput, QByteArray("a\0\xff\r\n", 5));
    EXPECT_EQ(result.standardError, QByteArray("\xe9rr"));
}

// QProcess joins the arguments into one command line and the child splits it again: every text
// the bridge passes (statements with quotes, bars, percent signs, backslashes) must come back whole.
TEST(ProcessRunner, PassesEveryArgumentIntact)
{
    // The empty text disappears if it is joined without quotes, and a final backslash inside
    // quotes can swallow the closing quote.
    const QStringList arguments{QStringLiteral("two words"), QString(), QStringLiteral("\"quoted\" 'single'"),
                                QStringLiteral("a|b;c & d"), QStringLiteral("$HOME %PATH% `id`"),
                                QStringLiteral("SET NOCOUNT ON; SELECT 'é€' AS x"), QStringLiteral("line\nbreak"),
                                QStringLiteral("localhost\\SAGE100C"), QStringLiteral("ends with a backslash\\"),
                                QStringLiteral("C:\\dossier\\"), QStringLiteral("back\\\"slash quote"),
                                QStringLiteral("\\\\\"x\"\\\\"), QStringLiteral("\t tab "), QStringLiteral("^caret^ <>")};
    const ProcessResult result = run(QStringList{QStringLiteral("echo-args")} + arguments);
    ASSERT_EQ(result.exitCode, 0);
    // Comparing whole arrays checks number and order too: an argument lost or split in two fails
    // even if the characters are all there.
    Json expected = Json::array();
    for (const QString& argument : arguments)
        expected.push_back(toStd(argument));
    EXPECT_EQ(parseJson(result.standardOutput), expected);
}

TEST(ProcessRunner, EnvironmentGivenOrInherited)
{
    ScopedEnv marker("MV_RUNNER_MARKER", "inherited");
    const QStringList steps{QStringLiteral("env MV_RUNNER_MARKER"), childStep("out", " "), QStringLiteral("env MV_RUNNER_GIVEN")};
    EXPECT_EQ(run(steps).standardOutput, "inherited None");

    // Copied while the marker is set, so the child given this environment still prints
    // "inherited".
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MV_RUNNER_GIVEN"), QStringLiteral("given"));
    EXPECT_EQ(run(steps, environment).standardOutput, "inherited given");
}

TEST(ProcessRunner, ChildReadingInputSeesItsEnd)
{
    // If the child's input stayed open, its read would not end and the run would stop at the 30 s
    // limit with ProcessTimeout.
    EXPECT_EQ(run({QStringLiteral("stdin")}).standardOutput, "eof");
}

TEST(ProcessRunner, LargeOutputArrivesWhole)
{
    // Both sizes exceed a usual pipe buffer, so both streams must be drained while the child runs;
    // otherwise it blocks on a write and never exits.
    const ProcessResult result = run({QStringLiteral("big 8000000 300000")});
    EXPECT_EQ(result.standardOutput.size(), 8000000);
    EXPECT_EQ(result.standardError.size(), 300000);
}

TEST(ProcessRunner, MissingProgramFailsWithTheFacilityText)
{
    try {
        runTask(runProcess(QStringLiteral("/nonexistent/mervantole-tool") + kExe, {}, std::nullopt, std::chrono::seconds(30)));
        FAIL() << "no failure";
    } catch (const ProcessStartError& error) {
        // The wording depends on the platform, so only its presence is checked.
        EXPECT_FALSE(error.message().isEmpty());
    }
}

TEST(ProcessRunner, CrashReadsAsFailure)
{
    // A crash comes back as a result, not an exception; the non-zero code lets a caller that looks
    // only at exitCode see the failure.
    const ProcessResult result = run({QStringLiteral("crash")});
    EXPECT_TRUE(result.crashed);
    EXPECT_NE(result.exitCode, 0);
}

TEST(ProcessRunner, TimeLimitKillsTheChild)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    try {
        // Steps run in order: the id is on disk before the sleep, which far outlasts the 500 ms
        // limit.
        run({QStringLiteral("pid ") + QDir::toNativeSeparators(pidFile), QStringLiteral("sleep 60000")}, std::nullopt,
            std::chrono::milliseconds(500));
        FAIL() << "no time limit";
    } catch (const ProcessTimeout& error) {
        EXPECT_EQ(error.message(), QStringLiteral("« %1 » n'a pas répondu en 500 millisecondes : arrêté.").arg(kChild));
    }
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const qint64 pid = file.readAll().trimmed().toLongLong();
    // Text that is not a number converts to 0, which is no child's id: on Windows it could not be
    // opened and would pass for gone.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(processGone(pid));
}

// The program's end kills what runs and starts nothing more until allowed again.
TEST(ProcessRunner, EndingChildrenKillsThoseRunningAndRefusesNewOnes)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    std::optional<ProcessResult> result;
    // The lambda captures nothing because it is destroyed at the end of this statement while its
    // coroutine is still suspended; parameters are kept in the coroutine's own frame. The
    // two-minute limit is longer than the sleep, so it cannot be what ends the child.
    auto running = [](QStringList arguments, std::optional<ProcessResult>* out) -> QCoro::Task<void> {
        *out = co_await runProcess(kChild, arguments, std::nullopt, std::chrono::minutes(2));
    }({QStringLiteral("pid ") + QDir::toNativeSeparators(pidFile), QStringLiteral("sleep 60000")}, &result);
    // Waits for content, not mere existence: the file can be there before the id is written.
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFileInfo(pidFile).size() > 0; }));
    EXPECT_EQ(childProcessesRunning(), 1);

    endChildProcesses();
    // Filled only if runProcess returns normally, so a child killed this way must give a result,
    // unlike one that exceeds its time limit.
    ASSERT_TRUE(testsupport::waitUntil([&] { return result.has_value(); }));
    EXPECT_NE(result->exitCode, 0);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(processGone(file.readAll().trimmed().toLongLong()));
    EXPECT_EQ(childProcessesRunning(), 0);
    // The refusal outlasts the children: none is left running, yet a new start still fails.
    EXPECT_THROW(run({QStringLiteral("exit 0")}), ProcessStartError);

    // The refusal is state of the whole process, so it must be lifted here or later runs in this
    // program would fail as well.
    endChildProcesses(false);
    EXPECT_EQ(run({QStringLiteral("exit 0")}).exitCode, 0);
}

TEST(ProcessRunner, DurationTexts)
{
    using namespace std::chrono;
    // The largest unit that divides the duration exactly is used: 90 s is not a whole number of
    // minutes and stays in seconds. A count of one takes the singular.
    EXPECT_EQ(durationText(minutes(10)), QStringLiteral("10 minutes"));
    EXPECT_EQ(durationText(minutes(1)), QStringLiteral("1 minute"));
    EXPECT_EQ(durationText(seconds(90)), QStringLiteral("90 secondes"));
    EXPECT_EQ(durationText(seconds(1)), QStringLiteral("1 seconde"));
    EXPECT_EQ(durationText(milliseconds(250)), QStringLiteral("250 millisecondes"));
}

