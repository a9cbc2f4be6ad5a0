#pragma once

#include <QString>

namespace mervantole {

// Everything the user sets on the connection page, stored per user in config.json beside
// snapshot.json in the program's folder.
class BridgeConfig {
public:
    QString server = QStringLiteral("localhost\\SAGE100C");
    QString database;
    bool windowsAuth = true;
    QString username;
    QString password;
    QString vpsUrl = QStringLiteral(MERVANTOLE_DEFAULT_SERVER_URL);
    QString account;
    QString accountPassword;
    bool cashEnabled = false;
    QString cashAccount;
    QString cashPassword;
    bool transitEnabled = false;
    QString transitAccount;
    QString transitPassword;
    int intervalSeconds = 60;
    bool autoSync = true;
    bool launchAtStartup = true;
    bool lanEnabled = false;
    int lanPort = 8120;

    // Reads config.json into the fields; a missing file leaves them as they are. Throws on a file
    // that cannot be read or is not valid UTF-8 JSON, changing nothing. The program folder and
    // the files in it are made the user's alone.
    void load();
    // Writes all fields to config.json (atomically), passwords protected, interval clamped.
    void save();
    // True when the last config.json read held a password in clear (typed in by hand): a save
    // protects it.
    bool hasClearPasswords() const { return m_clearOnDisk; }
    // The path of snapshot.json; creates the program's folder when missing.
    QString snapshotFile() const;
    // The path of the phone's counts and deliveries, beside snapshot.json.
    QString recordsFile() const;

    // The per-user program folder: <application data>/mervantole/mervantole_bridge.
    static QString programFolder();
    // The exact bytes save() writes (19 keys, two-space indent, no final line break).
    QByteArray toFileBytes() const;
    // Applies the content of a config.json; throws on invalid UTF-8 or JSON.
    void fromFileBytes(const QByteArray& bytes);

private:
    // The path of config.json; creates the program's folder when missing.
    QString _file() const;

    bool m_clearOnDisk = false;
    bool m_protectedOnDisk = false;
};

} // namespace mervantole
