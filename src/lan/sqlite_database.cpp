#include "lan/sqlite_database.h"

#include "core/bridge_error.h"

#include <QFile>

#include <sqlite3.h>

namespace mervantole {

namespace {

[[noreturn]] void throwSqlite(sqlite3* db, const QString& lead)
{
    const QString reason = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("mémoire insuffisante");
    throw BridgeError(lead + QStringLiteral(" (") + reason + QStringLiteral(")"));
}

const QString kDatabaseFailure = QStringLiteral("Base des comptages et livraisons inutilisable.");
const QString kNotStored = QStringLiteral("Enregistrement impossible dans la base des comptages et livraisons.");

} // namespace

SqliteDatabase::Statement::Statement(sqlite3* db, const char* sql)
    : m_db(db)
{
    if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK)
        throwSqlite(db, kDatabaseFailure);
}

SqliteDatabase::Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

SqliteDatabase::Statement& SqliteDatabase::Statement::bind(int index, std::int64_t value)
{
    if (sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK)
        throwSqlite(m_db, kDatabaseFailure);
    return *this;
}

SqliteDatabase::Statement& SqliteDatabase::Statement::bind(int index, const QByteArray& bytes)
{
    // An empty QByteArray may have a null pointer, which SQLite would store as NULL.
    static const char empty = 0;
    if (sqlite3_bind_blob64(m_statement, index, bytes.isEmpty() ? &empty : bytes.constData(),
                            static_cast<sqlite3_uint64>(bytes.size()), SQLITE_TRANSIENT)
        != SQLITE_OK)
        throwSqlite(m_db, kDatabaseFailure);
    return *this;
}

SqliteDatabase::Statement& SqliteDatabase::Statement::bindText(int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    if (sqlite3_bind_text64(m_statement, index, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                            SQLITE_TRANSIENT, SQLITE_UTF8)
        != SQLITE_OK)
        throwSqlite(m_db, kDatabaseFailure);
    return *this;
}

bool SqliteDatabase::Statement::step()
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throwSqlite(m_db, kDatabaseFailure);
}

void SqliteDatabase::Statement::run()
{
    while (step()) {
    }
    sqlite3_reset(m_statement);
}

std::int64_t SqliteDatabase::Statement::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

QByteArray SqliteDatabase::Statement::blob(int column) const
{
    const void* data = sqlite3_column_blob(m_statement, column);
    const int size = sqlite3_column_bytes(m_statement, column);
    return data ? QByteArray(static_cast<const char*>(data), size) : QByteArray();
}

bool SqliteDatabase::Statement::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

SqliteDatabase::SqliteDatabase(const QString& path)
    : m_path(path)
{
    const bool memory = path == QLatin1String(":memory:");
    if (!memory && !QFile::exists(path)) {
        // Created by us, readable by the user alone: it holds the hashes of the phone's tokens.
        // SQLite gives its -wal and -shm files the permissions of the database file.
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.close();
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        const QString reason = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString();
        sqlite3_close(m_db);
        m_db = nullptr;
        throw BridgeError(QStringLiteral("Base des comptages et livraisons impossible à ouvrir : %1 (%2)")
                              .arg(path, reason));
    }
    // The tokens (on the event loop) and the records (on their own thread) each have a connection
    // to this file: one waits for the other's commit to end rather than failing.
    setLockWait(std::chrono::seconds(5));
    try {
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        // No temporary file is ever opened: a commit must not need a descriptor when the system
        // has none left (every file it writes is open from the start).
        exec("PRAGMA temp_store=MEMORY");
    } catch (...) {
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

SqliteDatabase::~SqliteDatabase()
{
    sqlite3_close(m_db);
}

void SqliteDatabase::leaveCheckpointsToOwner()
{
    // Only a log grown past 8 MiB (2,048 pages of 4 KiB) is still copied by the commit itself: a
    // flood of changes, faster than the owner's checkpoints can finish, cannot grow it further.
    exec("PRAGMA wal_autocheckpoint=2048");
}

void SqliteDatabase::checkpoint()
{
    exec("PRAGMA wal_checkpoint(PASSIVE)");
}

void SqliteDatabase::setLockWait(std::chrono::milliseconds wait)
{
    sqlite3_busy_timeout(m_db, static_cast<int>(wait.count()));
}

void SqliteDatabase::exec(const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const QString reason = QString::fromUtf8(error ? error : sqlite3_errmsg(m_db));
        sqlite3_free(error);
        throw BridgeError(kDatabaseFailure + QStringLiteral(" (") + reason + QStringLiteral(")"));
    }
}

SqliteDatabase::Transaction::Transaction(SqliteDatabase& db)
    : m_db(db)
{
    // IMMEDIATE: the write lock is taken now, so a failure shows before anything is changed.
    if (sqlite3_exec(m_db.m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        m_open = false;
        throwSqlite(m_db.m_db, kNotStored);
    }
}

SqliteDatabase::Transaction::~Transaction()
{
    if (m_open)
        sqlite3_exec(m_db.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteDatabase::Transaction::commit()
{
    if (sqlite3_exec(m_db.m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // A COMMIT that failed may leave the transaction open: it is rolled back by the destructor.
        if (sqlite3_get_autocommit(m_db.m_db))
            m_open = false;
        throwSqlite(m_db.m_db, kNotStored);
    }
    m_open = false;
}

} // namespace mervantole
