#pragma once

// The bearer tokens handed out at login, each with its end of validity, kept in the LAN API's
// database so that the phone stays signed in across a restart of the PC.
//
// Only a hash (SHA-256) of each token is stored: the database gives no token away. The hashes of
// the live tokens are also held in memory, so checking a request reads nothing from disk. A token
// is marked used (once, stored) the first time a request comes with it.
//
// An account holds at most kMaxTokensPerAccount tokens. At a new login, expired tokens are
// swept; when the account is still full, its oldest token never used for a request makes room.
// A token used for a request is never dropped for a newer login: when every token of the account
// has been used, the login is refused until one expires.

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <cstdint>
#include <optional>

namespace mervantole {

class SqliteDatabase;

class TokenTable {
public:
    static constexpr qint64 kLifetimeSeconds = 7 * 24 * 3600;
    static constexpr qsizetype kMaxTokensPerAccount = 1000;

    // Creates the table when it is missing and reads the tokens still valid at `now`.
    TokenTable(SqliteDatabase& db, const QDateTime& now);

    // A new random token (256 bits, base64url) for that account, valid until now + lifetime,
    // stored before it is returned. None when the account holds its cap of used tokens. Throws
    // BridgeError when it cannot be stored.
    std::optional<QString> issue(const QString& account, const QDateTime& now);
    // True while now has not passed the token's end of validity (the end itself still counts).
    // Marks the token used the first time.
    bool use(const QString& token, const QDateTime& now);
    qsizetype size() const { return m_tokens.size(); }

private:
    struct Entry {
        QString account;
        qint64 issued = 0; // milliseconds since the epoch
        qint64 expires = 0;
        bool used = false;
        qint64 serial = 0; // issuing order, for tokens issued within the same millisecond
    };
    void sweep(qint64 now);

    SqliteDatabase& m_db;
    QHash<QByteArray, Entry> m_tokens; // by hash
    qint64 m_serial = 0;
};

} // namespace mervantole
