#include "sage/sql_discovery.h"

#include "platform/process_runner.h"

#include <QRegularExpression>

#include <chrono>
#include <exception>

namespace mervantole {

QCoro::Task<QStringList> SqlDiscovery::discoverInstances()
{
    const QString machine = qEnvironmentVariableIsSet("COMPUTERNAME") ? qEnvironmentVariable("COMPUTERNAME")
                                                                      : QStringLiteral("localhost");
    // Value lines of the key: the value name is the instance name.
    static const QRegularExpression valueLine(QStringLiteral("^\\s+(\\S+)\\s+REG_SZ\\s+"),
                                              QRegularExpression::MultilineOption);

    QStringList found;
    // A 32-bit SQL Server on 64-bit Windows registers its instances in the 32-bit view only.
    for (const char* view : {"/reg:64", "/reg:32"}) {
        try {
            const QStringList arguments{
                QStringLiteral("query"),
                QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL"),
                QString::fromLatin1(view)};
            const ProcessResult result =
                co_await runProcess(QStringLiteral("reg"), arguments, std::nullopt, std::chrono::seconds(60));
            if (result.exitCode != 0)
                continue;
            const QString output = QString::fromLocal8Bit(result.standardOutput);
            auto matches = valueLine.globalMatch(output);
            while (matches.hasNext()) {
                const QString instance = matches.next().captured(1);
                found.push_back(instance.toUpper() == u"MSSQLSERVER" ? machine : machine + u'\\' + instance);
            }
        } catch (const std::exception&) {
            // No reg tool (not Windows), no permission, no answer: the next view, then the default.
        }
    }

    const QString sageDefault = QStringLiteral("localhost\\SAGE100C");
    if (!found.contains(sageDefault))
        found.prepend(sageDefault);
    found.removeDuplicates();
    co_return found;
}

} // namespace mervantole
