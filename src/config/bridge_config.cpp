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

// How config.json holds a field, and what a missing or unexpected value reads as.
enum class Stored {
    Text,          // a text; anything missing reads as empty
    KeptText,      // a text; a missing key leaves the field as it is
    Secret,        // a password, protected on disk; a value typed in clear is accepted
    OnSwitch,      // on unless the file says false
    OffSwitch,     // off unless the file says true
    Number,        // a decimal integer, else `fallback`
    Seconds,       // the same, written clamped to 15..3600
};

struct ConfigKey {
    const char* key;
    Stored stored;
    QString BridgeConfig::*text = nullptr;
    bool BridgeConfig::*flag = nullptr;
    int BridgeConfig::*number = nullptr;
    int fallback = 0;
    // The key files of earlier versions used, read when the key itself is missing.
    const char* earlierKey = nullptr;
};

// Every key of config.json, in the order written, and the field it holds.
const ConfigKey kConfigKeys[] = {
    {"server", Stored::KeptText, &BridgeConfig::server},
    {"database", Stored::Text, &BridgeConfig::database},
    {"windows_auth", Stored::OnSwitch, nullptr, &BridgeConfig::windowsAuth},
    {"username", Stored::Text, &BridgeConfig::username},
    {"password", Stored::Secret, &BridgeConfig::password},
    {"vps_url", Stored::KeptText, &BridgeConfig::vpsUrl},
    {"account", Stored::Text, &BridgeConfig::account, nullptr, nullptr, 0, "local_user"},
    {"account_password", Stored::Secret, &BridgeConfig::accountPassword, nullptr, nullptr, 0, "local_password"},
    {"cash_enabled", Stored::OffSwitch, nullptr, &BridgeConfig::cashEnabled},
    {"cash_account", Stored::Text, &BridgeConfig::cashAccount},
    {"cash_password", Stored::Secret, &BridgeConfig::cashPassword},
    {"transit_enabled", Stored::OffSwitch, nullptr, &BridgeConfig::transitEnabled},
    {"transit_account", Stored::Text, &BridgeConfig::transitAccount},
    {"transit_password", Stored::Secret, &BridgeConfig::transitPassword},
    {"interval_seconds", Stored::Seconds, nullptr, nullptr, &BridgeConfig::intervalSeconds, 60},
    {"auto_sync", Stored::OnSwitch, nullptr, &BridgeConfig::autoSync},
    {"launch_at_startup", Stored::OnSwitch, nullptr, &BridgeConfig::launchAtStartup},
    {"lan_enabled", Stored::OffSwitch, nullptr, &BridgeConfig::lanEnabled},
    {"lan_port", Stored::Number, nullptr, nullptr, &BridgeConfig::lanPort, 8120},
};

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
    for (const ConfigKey& entry : kConfigKeys) {
        if (entry.stored != Stored::Secret)
            continue;
        for (const char* key : {entry.key, entry.earlierKey}) {
            const QString stored = key ? textOrEmpty(key) : QString();
            if (!stored.isEmpty())
                (secrets::isProtected(stored) ? m_protectedOnDisk : m_clearOnDisk) = true;
        }
    }

    for (const ConfigKey& entry : kConfigKeys) {
        const char* key = entry.earlierKey && !member(root, entry.key) ? entry.earlierKey : entry.key;
        const Json& value = get(root, key);
        switch (entry.stored) {
        case Stored::KeptText:
            if (member(root, key))
                this->*entry.text = textOf(value);
            break;
        case Stored::Text:
            this->*entry.text = textOf(value);
            break;
        case Stored::Secret:
            this->*entry.text = secrets::reveal(textOf(value), folder);
            break;
        case Stored::OnSwitch:
            this->*entry.flag = !(value.is_boolean() && !value.get<bool>());
            break;
        case Stored::OffSwitch:
            this->*entry.flag = value.is_boolean() && value.get<bool>();
            break;
        case Stored::Number:
        case Stored::Seconds:
            this->*entry.number = decimalInteger(value).value_or(entry.fallback);
            break;
        }
    }

    if (cashEnabled) {
        autoSync = true;
        launchAtStartup = true;
    }
}

QByteArray BridgeConfig::toFileBytes() const
{
    const QString folder = programFolder();
    Json out = Json::object();
    for (const ConfigKey& entry : kConfigKeys) {
        Json& value = out[entry.key];
        switch (entry.stored) {
        case Stored::KeptText:
        case Stored::Text:
            value = toStd(this->*entry.text);
            break;
        case Stored::Secret:
            value = toStd(secrets::protect(this->*entry.text, folder));
            break;
        case Stored::OnSwitch:
        case Stored::OffSwitch:
            value = this->*entry.flag;
            break;
        case Stored::Number:
            value = this->*entry.number;
            break;
        case Stored::Seconds:
            value = std::clamp(this->*entry.number, 15, 3600);
            break;
        }
    }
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
