/*
 * Puts a cache between the gateway and mervantole::runProcess. run() reduces a call to a SHA-256
 * key, looks for it in a hash kept for the process, then in a .rec file, and only then starts the
 * program, storing the result in both places. install() has to come first, since it makes run()
 * the gateway's process runner. The hash and the sample digests are static data without a lock, so
 * calls must come from one thread at a time.
 */
#include "recorded_sqlcmd.h"

#include "core/json_util.h"
#include "sage/sqlcmd_gateway.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

#include <utility>

namespace testsupport {

namespace {

using mervantole::ProcessResult;

// Bumped when the stored form changes.
constexpr quint32 kFormat = 0x4d565231; // "MVR1"

// The variables the stand-in reads (the delay apart: such a call is never replayed).
const char* const kStandinVariables[] = {"SQLCMDPASSWORD", "SQLCMDSERVER", "SQLCMD_STANDIN_NOW",
                                         "SQLCMD_STANDIN_CRLF", "USER", "USERNAME", "PATH"};

// Hashes names and contents into hex; the result is empty when nothing matches or a file cannot be
// opened, which keyOf() takes as an unreadable sample folder.
QByteArray digestOfFiles(const QString& folder, const QStringList& patterns)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QStringList files;
    QDirIterator it(folder, patterns, QDir::Files);
    while (it.hasNext())
        files << it.next();
    // QDirIterator promises no order, so without sorting the same files could give different
    // digests.
    files.sort();
    for (const QString& path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        hash.addData(QFileInfo(path).fileName().toUtf8());
        // The zero bytes keep name and content apart: without them a file "a" holding "bc" would
        // hash like a file "ab" holding "c".
        hash.addData(QByteArray(1, '\0'));
        hash.addData(&file);
        hash.addData(QByteArray(1, '\0'));
    }
    return files.isEmpty() ? QByteArray() : hash.result().toHex();
}

// The sample folder's content, read again only when one of its files changed.
QByteArray sampleDigest(const QString& folder)
{
    static QHash<QString, std::pair<QByteArray, QByteArray>> known; // folder -> (listing, digest)
    // Names, sizes and modification times stand for the content here, so checking for a change
    // reads no file.
    QByteArray listing;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& entry : entries) {
        listing += entry.fileName().toUtf8() + ' ' + QByteArray::number(entry.size()) + ' '
                   + QByteArray::number(entry.lastModified().toMSecsSinceEpoch()) + '\n';
    }
    auto found = known.find(folder);
    if (found != known.end() && found->first == listing)
        return found->second;
    const QByteArray digest = digestOfFiles(folder, {QStringLiteral("*")});
    known.insert(folder, {listing, digest});
    return digest;
}

QByteArray standinDigest()
{
    static const QByteArray digest = digestOfFiles(toolsDir() + QStringLiteral("/sqlcmd_standin"), {QStringLiteral("*.py")})
                                     + digestOfFiles(toolsDir(), {QStringLiteral("sqlcmd")});
    return digest;
}

QByteArray keyOf(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    QStringList parts{program};
    for (const char* name : kStandinVariables) {
        const QString variable = QString::fromLatin1(name);
        // Unset and empty stay distinct: USER missing gives "USER=(unset)", USER set to nothing
        // gives "USER=".
        parts << variable + u'=' + (environment.contains(variable) ? environment.value(variable) : QStringLiteral("(unset)"));
    }
    const QString sample = environment.value(QStringLiteral("MERVANTOLE_SAMPLE_DIR"));
    const QByteArray content = sampleDigest(sample);
    // Without a readable folder the stand-in's text names the folder itself.
    parts << (content.isEmpty() ? QStringLiteral("folder=") + sample : QStringLiteral("content=") + QString::fromLatin1(content));
    parts << QStringLiteral("standin=") + QString::fromLatin1(standinDigest());
    if (!environment.contains(QStringLiteral("SQLCMD_STANDIN_NOW")))
        parts << QStringLiteral("day=") + QDate::currentDate().toString(Qt::ISODate);
    parts << arguments;
    // The 0x1f separator keeps neighbouring parts apart, so the arguments "a", "b" and the single
    // argument "ab" give different keys.
    return QCryptographicHash::hash(parts.join(QChar(0x1f)).toUtf8(), QCryptographicHash::Sha256).toHex();
}

QHash<QByteArray, ProcessResult>& kept()
{
    static QHash<QByteArray, ProcessResult> recordings;
    return recordings;
}

// An empty path means no recordings folder is named; readStored() and store() then do nothing and
// only the hash in memory is used.
QString storedPath(const QByteArray& key)
{
    const QString folder = qEnvironmentVariable("MERVANTOLE_SQLCMD_RECORDINGS");
    return folder.isEmpty() ? QString() : folder + u'/' + QString::fromLatin1(key) + QStringLiteral(".rec");
}

std::optional<ProcessResult> readStored(const QByteArray& key)
{
    const QString path = storedPath(key);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Fields are read in the order store() writes them. Change both together and raise kFormat, or
    // older files would be misread.
    QDataStream in(&file);
    quint32 format = 0;
    ProcessResult result;
    in >> format >> result.exitCode >> result.crashed >> result.standardOutput >> result.standardError;
    // A truncated file or another format counts as not found, so the real tool runs and store()
    // replaces the file.
    if (format != kFormat || in.status() != QDataStream::Ok)
        return std::nullopt;
    // install() goes by this time when it prunes, so a hit has to renew it.
    file.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime);
    return result;
}

// Failures are silent: a recording that cannot be written only costs a later run another start of
// the tool.
void store(const QByteArray& key, const ProcessResult& result)
{
    const QString path = storedPath(key);
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).path()))
        return;
    // QSaveFile puts the file in place only at commit(), so a test process running alongside never
    // reads half a recording.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    QDataStream out(&file);
    out << kFormat << result.exitCode << result.crashed << result.standardOutput << result.standardError;
    file.commit();
}

// The line the stand-in appends to its call log for each call.
void logCall(const QStringList& arguments, const QProcessEnvironment& environment)
{
    const QString log = environment.value(QStringLiteral("SQLCMD_STANDIN_LOG"));
    if (log.isEmpty())
        return;
    mervantole::Json argv = mervantole::Json::array();
    for (const QString& argument : arguments)
        argv.push_back(argument.toStdString());
    // The password stays null when the variable is absent, which the log thus tells apart from an
    // empty one.
    mervantole::Json line{{"argv", argv}, {"sqlcmdpassword", nullptr}};
    if (environment.contains(QStringLiteral("SQLCMDPASSWORD")))
        line["sqlcmdpassword"] = environment.value(QStringLiteral("SQLCMDPASSWORD")).toStdString();
    QFile file(log);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(QByteArray::fromStdString(line.dump() + "\n"));
}

} // namespace

void RecordedSqlcmd::install()
{
    // Recordings of earlier days, and of sources since changed, are never found again: those not
    // used for two weeks go.
    static const bool pruned = [] {
        const QString folder = qEnvironmentVariable("MERVANTOLE_SQLCMD_RECORDINGS");
        const QDateTime old = QDateTime::currentDateTime().addDays(-14);
        for (const QFileInfo& entry : QDir(folder).entryInfoList({QStringLiteral("*.rec")}, QDir::Files)) {
            // QDir takes an empty path as the current directory; the folder check keeps .rec files
            // there from being removed when no folder is named.
            if (!folder.isEmpty() && entry.lastModified() < old)
                QFile::remove(entry.filePath());
        }
        // The value itself is unused: initialising the static makes the pruning run once per
        // process, however often install() is called.
        return true;
    }();
    Q_UNUSED(pruned);
    mervantole::SqlCmdGateway::setProcessRunner(&RecordedSqlcmd::run);
}

void RecordedSqlcmd::uninstall()
{
    mervantole::SqlCmdGateway::setProcessRunner({});
}

// The parameters are taken by value because the coroutine can suspend, and references to a
// caller's temporaries would dangle by the time it resumes.
QCoro::Task<ProcessResult> RecordedSqlcmd::run(QString program, QStringList arguments,
                                               std::optional<QProcessEnvironment> environment,
                                               std::chrono::milliseconds limit)
{
    // Without an environment of its own the child inherits this process's, so the key is built
    // from that.
    const QProcessEnvironment seen = environment.value_or(QProcessEnvironment::systemEnvironment());
    // Without a sample folder named, the stand-in's answer depends on a folder the key cannot see.
    if (seen.contains(QStringLiteral("SQLCMD_STANDIN_DELAY")) || seen.value(QStringLiteral("MERVANTOLE_SAMPLE_DIR")).isEmpty())
        co_return co_await mervantole::runProcess(program, arguments, std::move(environment), limit);
    const QByteArray key = keyOf(program, arguments, seen);
    std::optional<ProcessResult> found;
    if (const auto it = kept().constFind(key); it != kept().constEnd())
        found = *it;
    else if ((found = readStored(key)))
        kept().insert(key, *found);
    // A hit is answered without waiting, so the time limit plays no part in it.
    if (found) {
        logCall(arguments, seen);
        co_return *found;
    }
    // A time limit or a failed start is thrown, never recorded: the next call tries again.
    ProcessResult result = co_await mervantole::runProcess(program, arguments, std::move(environment), limit);
    // A nonzero exit code or a crash returned as a result is recorded like any other answer.
    // Overlapping calls with the same key can both miss and run the tool; the later result
    // replaces the earlier.
    kept().insert(key, result);
    store(key, result);
    co_return result;
}

} // namespace testsupport
