#include "platform/autostart.h"

#include "platform/atomic_file.h"
#include "platform/process_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>

namespace mervantole {

namespace {

const QString kRunKey = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kValueName = QStringLiteral("MERVANTOLE");

// The desktop-entry Exec key: quoted arguments escape ", `, $ and \ with a backslash, a literal
// percent sign is doubled (field codes), and the whole value is then escaped again as a string
// value, where a backslash is written twice.
QString quotedExecArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    QString value;
    for (const QChar c : quoted) {
        if (c == u'\\')
            value += QStringLiteral("\\\\");
        else if (c == u'\n')
            value += QStringLiteral("\\n");
        else if (c == u'\r')
            value += QStringLiteral("\\r");
        else if (c == u'\t')
            value += QStringLiteral("\\t");
        else
            value += c;
    }
    return value;
}

} // namespace

QStringList Autostart::_regArguments(bool enabled, const QString& executable)
{
    if (enabled)
        return {QStringLiteral("add"), kRunKey, QStringLiteral("/v"), kValueName, QStringLiteral("/t"),
                QStringLiteral("REG_SZ"), QStringLiteral("/d"),
                QStringLiteral("\"") + executable + QStringLiteral("\" --background"), QStringLiteral("/f")};
    return {QStringLiteral("delete"), kRunKey, QStringLiteral("/v"), kValueName, QStringLiteral("/f")};
}

QString Autostart::_autostartFile()
{
    // XDG base directories: a relative XDG_CONFIG_HOME is invalid and must be ignored.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart/mervantole.desktop");
}

QByteArray Autostart::_autostartEntry(const QString& executable)
{
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=MERVANTOLE Bridge\n"
                                         "Exec=%1 --background\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(quotedExecArgument(executable));
    return entry.toUtf8();
}

QCoro::Task<void> Autostart::apply(bool enabled)
{
    const QString executable = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
#ifdef Q_OS_WIN
    // The exit code and output of reg are ignored on purpose: deleting a value that does not exist
    // fails inside reg and is harmless. Only a reg that cannot start fails the caller.
    co_await runProcess(QStringLiteral("reg"), _regArguments(enabled, executable), std::nullopt,
                        std::chrono::minutes(2));
#else
    const QString file = _autostartFile();
    if (enabled) {
        QDir().mkpath(QFileInfo(file).absolutePath());
        writeFileAtomically(file, _autostartEntry(executable));
    } else {
        // Like deleting a missing registry value: nothing to remove is not a failure.
        QFile::remove(file);
    }
    co_return;
#endif
}

} // namespace mervantole
