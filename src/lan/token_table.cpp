#include "lan/token_table.h"

#include <QRandomGenerator>

#include <array>

namespace mervantole {

namespace {

QString newToken()
{
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->generate(words.begin(), words.end());
    const QByteArray raw(reinterpret_cast<const char*>(words.data()), static_cast<qsizetype>(sizeof(words)));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding));
}

} // namespace

QString TokenTable::issue(const QDateTime& now)
{
    while (!m_issued.empty()) {
        const auto it = m_expiry.constFind(m_issued.front());
        const bool expired = it == m_expiry.constEnd() || now > it.value();
        if (!expired && m_expiry.size() < kMaxTokens)
            break;
        m_expiry.remove(m_issued.front());
        m_issued.pop_front();
    }
    const QString token = newToken();
    m_expiry.insert(token, now.addSecs(kLifetimeSeconds));
    m_issued.push_back(token);
    return token;
}

bool TokenTable::isValid(const QString& token, const QDateTime& now) const
{
    const auto it = m_expiry.constFind(token);
    // Expired tokens stay in the table; the next login sweeps them.
    return it != m_expiry.constEnd() && now <= it.value();
}

} // namespace mervantole
