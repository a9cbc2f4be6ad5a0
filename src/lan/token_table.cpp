#include "lan/token_table.h"

#include <QRandomGenerator>

#include <array>
#include <iterator>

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
    for (auto it = m_expiry.begin(); it != m_expiry.end();)
        it = now > it.value() ? m_expiry.erase(it) : std::next(it);
    const QString token = newToken();
    m_expiry.insert(token, now.addSecs(kLifetimeSeconds));
    return token;
}

bool TokenTable::isValid(const QString& token, const QDateTime& now) const
{
    const auto it = m_expiry.constFind(token);
    // Expired tokens stay in the table; the next login sweeps them.
    return it != m_expiry.constEnd() && now <= it.value();
}

} // namespace mervantole
