#pragma once

// The bearer tokens handed out at login, each with its end of validity.
//
// Tokens are kept in the order they were issued; all live the same time, so the oldest is always
// the first to expire. Expired tokens are swept from the front at each login, which costs
// nothing when none has expired, and the table never holds more than kMaxTokens (the oldest are
// dropped first: a phone that logs in again and again does not make it grow).

#include <QDateTime>
#include <QHash>
#include <QString>

#include <deque>

namespace mervantole {

class TokenTable {
public:
    static constexpr qint64 kLifetimeSeconds = 7 * 24 * 3600;
    static constexpr qsizetype kMaxTokens = 1000;

    // A new random token (256 bits, base64url) valid until now + lifetime. Expired tokens are
    // swept first, and the oldest dropped when the table is full.
    QString issue(const QDateTime& now);
    // True while now has not passed the token's end of validity (the end itself still counts).
    bool isValid(const QString& token, const QDateTime& now) const;
    qsizetype size() const { return m_expiry.size(); }

private:
    QHash<QString, QDateTime> m_expiry;
    std::deque<QString> m_issued; // oldest first
};

} // namespace mervantole
