/*
 * Issues and checks login tokens, keeping an in-memory map and a database table in step. The
 * constructor fills the map from the table; after that, use() answers from the map and turns to
 * the table just to record a first use. issue() sweeps, evicts and inserts within one transaction,
 * and puts the map back as it was when the account is refused or the commit fails. Both stores are
 * keyed by the token's hash, so the plain token is not kept here.
 */
#include "lan/token_table.h"

#include "lan/sqlite_database.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <array>

namespace mervantole {

namespace {

QString newToken()
{
    // Eight 32-bit words make 32 random bytes, which encode to 44 characters with the padding
    // sign.
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->generate(words.begin(), words.end());
    const QByteArray raw(reinterpret_cast<const char*>(words.data()), static_cast<qsizetype>(sizeof(words)));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding));
}

QByteArray tokenHash(const QString& token)
{
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
}

} // namespace

TokenTable::TokenTable(SqliteDatabase& db, const QDateTime& now)
    : m_db(db)
{
    m_db.exec("CREATE TABLE IF NOT EXISTS tokens (hash BLOB PRIMARY KEY, account TEXT NOT NULL,"
              " issued INTEGER NOT NULL, expires INTEGER NOT NULL, used INTEGER NOT NULL) WITHOUT ROWID");
    auto rows =
        m_db.prepare("SELECT hash, account, issued, expires, used FROM tokens WHERE expires >= ?1 ORDER BY issued");
    rows.bind(1, now.toMSecsSinceEpoch());
    // Serials start from 1 again at each start; reading in order of issue keeps a lower serial
    // meaning an older token.
    while (rows.step())
        m_tokens.insert(rows.blob(0), {QString::fromUtf8(rows.blob(1)), rows.integer(2), rows.integer(3),
                                       rows.integer(4) != 0, ++m_serial});
}

void TokenTable::sweep(qint64 now)
{
    // Same boundary as the SQL below: with expires at 1000, a token stays at now = 1000 and goes
    // at 1001.
    for (auto it = m_tokens.begin(); it != m_tokens.end();)
        it = now > it->expires ? m_tokens.erase(it) : std::next(it);
    m_db.prepare("DELETE FROM tokens WHERE expires < ?1").bind(1, now).run();
}

std::optional<QString> TokenTable::issue(const QString& account, const QDateTime& now)
{
    const qint64 millis = now.toMSecsSinceEpoch();
    // Taken before the sweep, so that a login that is not committed can undo the sweep in memory
    // too.
    QHash<QByteArray, Entry> before = m_tokens;
    SqliteDatabase::Transaction transaction(m_db);
    sweep(millis);
    qsizetype held = 0;
    const QByteArray* unused = nullptr; // the oldest never used
    qint64 unusedSerial = 0;
    for (auto it = m_tokens.cbegin(); it != m_tokens.cend(); ++it) {
        if (it->account != account)
            continue;
        ++held;
        if (!it->used && (!unused || it->serial < unusedSerial)) {
            unused = &it.key();
            unusedSerial = it->serial;
        }
    }
    QByteArray dropped;
    // At 1000 held, one goes out and one comes in, so the account stays at the cap.
    if (held >= kMaxTokensPerAccount) {
        if (!unused) {
            m_tokens = std::move(before);
            return std::nullopt;
        }
        // A copy, because the pointer refers to a key inside the map and the hash is needed until
        // after the commit.
        dropped = *unused;
        m_db.prepare("DELETE FROM tokens WHERE hash = ?1").bind(1, dropped).run();
    }
    const QString token = newToken();
    const QByteArray hash = tokenHash(token);
    const Entry entry{account, millis, millis + kLifetimeSeconds * 1000, false, m_serial + 1};
    m_db.prepare("INSERT INTO tokens (hash, account, issued, expires, used) VALUES (?1, ?2, ?3, ?4, 0)")
        .bind(1, hash)
        .bindText(2, account)
        .bind(3, entry.issued)
        .bind(4, entry.expires)
        .run();
    // The new and the dropped token touch the map only once the commit has succeeded.
    try {
        transaction.commit();
    } catch (...) {
        m_tokens = std::move(before);
        throw;
    }
    if (!dropped.isEmpty())
        m_tokens.remove(dropped);
    m_tokens.insert(hash, entry);
    ++m_serial;
    return token;
}

bool TokenTable::use(const QString& token, const QDateTime& now)
{
    const auto it = m_tokens.find(tokenHash(token));
    // Expired tokens stay until the next login sweeps them.
    if (it == m_tokens.end() || now.toMSecsSinceEpoch() > it->expires)
        return false;
    // The flag is set in memory first, so the update is tried once per loaded token, even if it
    // fails.
    if (!it->used) {
        it->used = true;
        // Best effort: a token whose first use could not be stored is only easier to drop.
        try {
            m_db.prepare("UPDATE tokens SET used = 1 WHERE hash = ?1").bind(1, it.key()).run();
        } catch (...) {
        }
    }
    return true;
}

} // namespace mervantole
