#pragma once

// The bearer tokens handed out at login, each with its end of validity.

#include <QDateTime>
#include <QHash>
#include <QString>

namespace mervantole {

class TokenTable {
public:
    // A new random token (256 bits, base64url) valid until now + lifetime. Expired tokens are
    // swept first.
    QString issue(const QDateTime& now);
    // True while now has not passed the token's end of validity (the end itself still counts).
    bool isValid(const QString& token, const QDateTime& now) const;
    qsizetype size() const { return m_expiry.size(); }

    static constexpr qint64 kLifetimeSeconds = 7 * 24 * 3600;

private:
    QHash<QString, QDateTime> m_expiry;
};

} // namespace mervantole
