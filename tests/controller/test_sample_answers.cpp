// The sample company read through the `sqlcmd` stand-in, then answered by the views and the LAN
// API: byte for byte the answers the tests' catalogue oracle rebuilds (stored_answers_check.h).

#include "core/clock.h"
#include "sage/sage_reader.h"
#include "stored_answers_check.h"
#include "test_support.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mervantole;
using testsupport::compareEveryAnswer;
using testsupport::compareEveryRoute;
using testsupport::runTask;

namespace {

TEST(StoredAnswers, SampleCompanyIsByteIdenticalToTheRebuiltAnswers)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The sample-company tools through PATH: tools/ on Linux, the relays on Windows.
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", testsupport::searchPath(testsupport::toolsDir()));
    QProcess generator;
    generator.start(testsupport::python(), {testsupport::sourceDir() + QStringLiteral("/tools/sample_company.py"),
                               QStringLiteral("--out"), dir.path(), QStringLiteral("--variant"),
                               QStringLiteral("MERVANTOLE_DEMO"), QStringLiteral("--now"),
                               QStringLiteral("2026-03-01")});
    generator.closeWriteChannel();
    ASSERT_TRUE(generator.waitForFinished(300000) && generator.exitCode() == 0)
        << generator.readAllStandardError().toStdString();

    qputenv("MERVANTOLE_SAMPLE_DIR", dir.path().toUtf8());
    clock::setNowForTests([] { return QDateTime(QDate(2026, 3, 1), QTime(10, 15, 30, 250)); });
    SqlProfile profile;
    profile.server = QStringLiteral("localhost\\SAGE100C");
    profile.database = QStringLiteral("MERVANTOLE_DEMO");
    const Snapshot read = runTask(SageReader().read(profile), std::chrono::minutes(5));
    clock::setNowForTests({});
    qputenv("PATH", oldPath);

    ASSERT_GT(read.articles.size(), 100u);
    const auto snapshot = std::make_shared<const Snapshot>(read);
    compareEveryAnswer(snapshot);
    compareEveryRoute(snapshot);
}

} // namespace
