#pragma once

// Slows password guessing on the login route, per client address and over all addresses, so that
// a short password cannot be found by trying: the stock account's password is also the account's
// password on the maker's server.
//
// Per address: the first freeFailures wrong passwords cost nothing (a storekeeper mistypes);
// each further one closes the address for a delay that doubles up to maxDelay. Over all
// addresses: a bucket of bucketSize failures, refilled at one every refill; once it is empty, no
// address may try a password until it refills, whatever its past: a new address costs an
// attacker nothing (one more device, or a web page the shop's browser opens), so the number of
// passwords tried in an hour stays below bucketSize + 3600 / refill however many addresses try.
// The phone that holds a token is not concerned: only the login is. An address's failures are
// forgotten forgetAfter after its last one, or at once when it logs in.

#include <QDateTime>
#include <QHash>
#include <QString>

#include <chrono>
#include <deque>
#include <optional>

namespace mervantole {

class LoginThrottle {
public:
    struct Limits {
        int freeFailures = 10;
        std::chrono::seconds firstDelay{2};
        std::chrono::seconds maxDelay{15 * 60};
        // At most 20 + 10 = 30 passwords tried in any hour, then 10 an hour.
        int bucketSize = 20;
        std::chrono::seconds refill{360};
        std::chrono::seconds forgetAfter{24 * 3600};
        qsizetype maxAddresses = 10000;
    };

    void setLimits(const Limits& limits);
    const Limits& limits() const { return m_limits; }

    // Seconds to wait before this address may try a password, or nothing when it may try now.
    std::optional<qint64> waitFor(const QString& address, const QDateTime& now);
    // After a wrong password. Returns the journal line when this failure starts a slowdown (once
    // per address until it is forgotten, once for all addresses until the bucket refills).
    std::optional<QString> failed(const QString& address, const QDateTime& now);
    // After a right password: the address starts afresh.
    void succeeded(const QString& address);

    qsizetype addressCount() const { return m_addresses.size(); }

private:
    struct Record {
        int failures = 0;
        QDateTime last;
        QDateTime closedUntil;
        bool journaled = false;
    };

    void refill(const QDateTime& now);
    void forgetOld(const QDateTime& now);

    Limits m_limits;
    QHash<QString, Record> m_addresses;
    std::deque<std::pair<QDateTime, QString>> m_order; // last failure per address, oldest first
    double m_bucket = Limits().bucketSize;
    QDateTime m_refilledAt;
    bool m_globalJournaled = false;
};

} // namespace mervantole
