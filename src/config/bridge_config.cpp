#include "config/bridge_config.h"

#include "core/json_util.h"
#include "platform/atomic_file.h"
#include "platform/secret_store.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <limits>
#include <optional>

namespace mervantole {

namespace {

// Optional sign and decimal digits, surrounding white space ignored; anything else is no integer.
std::optional<int> decimalInteger(const Json& value)
{
    if (value.is_null())
        return std::nullopt;
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = textOf(value).trimmed();
    if (!integer.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong parsed = text.toLongLong(&ok);
    if (!ok || parsed < std::numeric_limits<int>::min() || parsed > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(parsed);
}

} // namespace

QString BridgeConfig::programFolder()
{
    // The per-user application-support folder (application name "mervantole", no organisation):
    // $XDG_DATA_HOME/mervantole on Linux, %APPDATA%\mervantole on Windows.
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/mervantole_bridge");
}

QString BridgeConfig::_file() const
{
    const QString folder = programFolder();
    makePrivateFolder(folder);
    return folder + QStringLiteral("/config.json");
}

QString BridgeConfig::snapshotFile() const
{
    return QFileInfo(_file()).absolutePath() + QStringLiteral("/snapshot.json");
}

QString BridgeConfig::recordsFile() const
{
    return QFileInfo(_file()).absolutePath() + QStringLiteral("/stock_records.json");
}

void BridgeConfig::load()
{
    const QString path = _file();
    // Files written by earlier versions were readable by every account of the PC.
    for (const QString& file : {path, snapshotFile(), recordsFile(), programFolder() + QStringLiteral("/secret.key")})
        makePrivateFile(file);
    if (!QFileInfo::exists(path))
        return;
    fromFileBytes(readWholeFile(path));
}

void BridgeConfig::fromFileBytes(const QByteArray& bytes)
{
    const Json root = parseJson(bytes);
    if (!root.is_object())
        return;

    const QString folder = programFolder();
    auto textOrEmpty = [&](const char* key) { return textOf(get(root, key)); };
    m_clearOnDisk = false;
    m_protectedOnDisk = false;
    for (const char* key : {"password", "cash_password", "transit_password", "account_password", "local_password"}) {
        const QString stored = textOrEmpty(key);
        if (stored.isEmpty())
            continue;
        (secrets::isProtected(stored) ? m_protectedOnDisk : m_clearOnDisk) = true;
    }
    auto secret = [&](const QString& stored) { return secrets::reveal(stored, folder); };

    if (const Json* v = member(root, "server"))
        server = textOf(*v);
    if (const Json* v = member(root, "vps_url"))
        vpsUrl = textOf(*v);
    database = textOrEmpty("database");
    username = textOrEmpty("username");
    password = secret(textOrEmpty("password"));
    cashAccount = textOrEmpty("cash_account");
    cashPassword = secret(textOrEmpty("cash_password"));
    transitAccount = textOrEmpty("transit_account");
    transitPassword = secret(textOrEmpty("transit_password"));
    // Files of earlier versions named the stock account "local_user" / "local_password".
    account = member(root, "account") ? textOrEmpty("account") : textOrEmpty("local_user");
    accountPassword = secret(member(root, "account_password") ? textOrEmpty("account_password")
                                                              : textOrEmpty("local_password"));

    auto falseOnlyWhenFalse = [&](const char* key) {
        const Json& v = get(root, key);
        return !(v.is_boolean() && !v.get<bool>());
    };
    auto trueOnlyWhenTrue = [&](const char* key) {
        const Json& v = get(root, key);
        return v.is_boolean() && v.get<bool>();
    };
    windowsAuth = falseOnlyWhenFalse("windows_auth");
    autoSync = falseOnlyWhenFalse("auto_sync");
    launchAtStartup = falseOnlyWhenFalse("launch_at_startup");
    cashEnabled = trueOnlyWhenTrue("cash_enabled");
    transitEnabled = trueOnlyWhenTrue("transit_enabled");
    lanEnabled = trueOnlyWhenTrue("lan_enabled");
    intervalSeconds = decimalInteger(get(root, "interval_seconds")).value_or(60);
    lanPort = decimalInteger(get(root, "lan_port")).value_or(8120);

    if (cashEnabled) {
        autoSync = true;
        launchAtStartup = true;
    }
}

QByteArray BridgeConfig::toFileBytes() const
{
    const QString folder = programFolder();
    auto secret = [&](const QString& plain) { return toStd(secrets::protect(plain, folder)); };
    Json out = Json::object();
    out["server"] = toStd(server);
    out["database"] = toStd(database);
    out["windows_auth"] = windowsAuth;
    out["username"] = toStd(username);
    out["password"] = secret(password);
    out["vps_url"] = toStd(vpsUrl);
    out["account"] = toStd(account);
    out["account_password"] = secret(accountPassword);
    out["cash_enabled"] = cashEnabled;
    out["cash_account"] = toStd(cashAccount);
    out["cash_password"] = secret(cashPassword);
    out["transit_enabled"] = transitEnabled;
    out["transit_account"] = toStd(transitAccount);
    out["transit_password"] = secret(transitPassword);
    out["interval_seconds"] = std::clamp(intervalSeconds, 15, 3600);
    out["auto_sync"] = autoSync;
    out["launch_at_startup"] = launchAtStartup;
    out["lan_enabled"] = lanEnabled;
    out["lan_port"] = lanPort;
    const std::string text = out.dump(2, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

void BridgeConfig::save()
{
    if (cashEnabled) {
        autoSync = true;
        launchAtStartup = true;
    }
    const QString path = _file();
    // A key file left empty or short by a crash while it was first written would refuse every
    // save; with no protected value in config.json, nothing depends on it.
    if (!m_protectedOnDisk)
        secrets::replaceDamagedKey(programFolder());
    writeFileAtomically(path, toFileBytes());
    m_clearOnDisk = false;
    m_protectedOnDisk = !(password.isEmpty() && accountPassword.isEmpty() && cashPassword.isEmpty()
                          && transitPassword.isEmpty());
}

} // namespace mervantole
