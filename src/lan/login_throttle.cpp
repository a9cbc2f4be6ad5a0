/*
 * Counts wrong passwords in a record for the address and in one bucket shared by all, and turns
 * both into a waiting time. The caller asks waitFor() before a password is tested, then reports
 * the outcome through failed() or succeeded(). waitFor() and failed() also refill the bucket and
 * drop old records, so no timer is needed. The time comes in as a parameter; nothing here reads a
 * clock.
 */
#include "lan/login_throttle.h"

#include <algorithm>
#include <cmath>

namespace mervantole {

namespace {

qint64 secondsUntil(const QDateTime& now, const QDateTime& then)
{
    // Rounded up: "retry in 0 s" would invite an immediate retry that is refused again.
    const qint64 millis = now.msecsTo(then);
    return std::max<qint64>(1, (millis + 999) / 1000);
}

} // namespace

void LoginThrottle::setLimits(const Limits& limits)
{
    m_limits = limits;
    // Starts from a full bucket; address records and their closing times stay as they are.
    m_bucket = limits.bucketSize;
}

void LoginThrottle::refill(const QDateTime& now)
{
    // On the first call, or when the clock was set back, the elapsed time is unknown: count from
    // now and give no credit.
    if (!m_refilledAt.isValid() || now < m_refilledAt) {
        m_refilledAt = now;
        return;
    }
    const double periods = static_cast<double>(m_refilledAt.msecsTo(now)) / (m_limits.refill.count() * 1000.0);
    if (periods <= 0)
        return;
    // Fractions are kept: with a refill of 360 s, 90 s add 0.25.
    m_bucket = std::min<double>(m_limits.bucketSize, m_bucket + periods);
    m_refilledAt = now;
    if (m_bucket >= m_limits.bucketSize)
        m_globalJournaled = false;
}

// Addresses are queued in order of their last failure; an entry whose time no longer matches the
// record is stale (the address failed again later, or logged in) and is skipped.
void LoginThrottle::forgetOld(const QDateTime& now)
{
    while (!m_order.empty()) {
        const auto& [when, address] = m_order.front();
        const auto it = m_addresses.find(address);
        const bool stale = it == m_addresses.end() || it->last != when;
        const bool old = now.addSecs(-m_limits.forgetAfter.count()) > when;
        const bool overfull = m_addresses.size() > m_limits.maxAddresses;
        if (!stale && !old && !overfull)
            break;
        if (!stale)
            m_addresses.erase(it);
        m_order.pop_front();
    }
}

std::optional<qint64> LoginThrottle::waitFor(const QString& address, const QDateTime& now)
{
    refill(now);
    forgetOld(now);
    const auto it = m_addresses.constFind(address);
    if (it != m_addresses.constEnd() && it->closedUntil.isValid() && now < it->closedUntil)
        return secondsUntil(now, it->closedUntil);
    if (m_bucket < 1) {
        const double missing = 1 - m_bucket;
        // A bucket at 0.25 lacks 0.75: with a refill of 360 s, the next try is 270 s away.
        const QDateTime next = m_refilledAt.addMSecs(static_cast<qint64>(std::ceil(missing * m_limits.refill.count() * 1000)));
        return secondsUntil(now, next);
    }
    return std::nullopt;
}

std::optional<QString> LoginThrottle::failed(const QString& address, const QDateTime& now)
{
    refill(now);
    m_bucket = std::max(0.0, m_bucket - 1);
    Record& record = m_addresses[address];
    ++record.failures;
    record.last = now;
    m_order.emplace_back(now, address);
    std::optional<QString> line;
    if (record.failures >= m_limits.freeFailures) {
        // With the defaults step 0 gives 2 s, step 3 gives 16 s and step 9 gives 1024 s, cut to
        // 900. The bound of 20 keeps the shift from overflowing before that cut.
        const int step = std::min(record.failures - m_limits.freeFailures, 20);
        const qint64 delay = std::min<qint64>(m_limits.firstDelay.count() << step, m_limits.maxDelay.count());
        record.closedUntil = now.addSecs(delay);
        if (!record.journaled) {
            record.journaled = true;
            line = QStringLiteral("Connexions du téléphone ralenties : trop de mots de passe erronés depuis %1.")
                       .arg(address.isEmpty() ? QStringLiteral("une adresse inconnue") : address);
        }
    }
    if (m_bucket < 1 && !m_globalJournaled) {
        m_globalJournaled = true;
        const QString global = QStringLiteral(
            "Connexions du téléphone ralenties pour toutes les adresses : trop de mots de passe erronés.");
        line = line ? *line + QLatin1Char(' ') + global : global;
    }
    // Comes last because it may erase records when there are too many, after which the reference
    // above must not be used.
    forgetOld(now);
    return line;
}

void LoginThrottle::succeeded(const QString& address)
{
    // The queue entry stays behind until forgetOld() discards it as stale; the shared bucket gets
    // nothing back.
    m_addresses.remove(address);
}

} // namespace mervantole
