#pragma once

// A small handle on one SQLite database: what the LAN API must not lose (counts, deliveries, the
// hashes of the phone's tokens) is written there, one transaction per change, and a change is
// answered as done only once its transaction has committed.
//
// Every failure is a BridgeError with SQLite's own text after a French lead.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace mervantole {

class SqliteDatabase {
public:
    // One prepared statement; parameters are numbered from 1, columns from 0.
    class Statement {
    public:
        Statement(sqlite3* db, const char* sql);
        ~Statement();
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;

        Statement& bind(int index, std::int64_t value);
        Statement& bind(int index, const QByteArray& bytes); // as a blob
        Statement& bindText(int index, const QString& text);
        // True while a row is there to read; throws on a failure.
        bool step();
        // Runs a statement that returns no row.
        void run();
        std::int64_t integer(int column) const;
        QByteArray blob(int column) const;
        bool isNull(int column) const;

    private:
        sqlite3* m_db;
        sqlite3_stmt* m_statement = nullptr;
    };

    // Opens (creating it when needed) the database file, or an in-memory one for ":memory:".
    // WAL journal; every commit reaches the disk before it returns (synchronous=FULL): a count is
    // answered "recorded" to the phone, and a shop PC loses power more often than a server does.
    explicit SqliteDatabase(const QString& path);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    void exec(const char* sql);
    // How long a statement waits for another connection's hold on the file before it fails
    // (5 s from the start).
    void setLockWait(std::chrono::milliseconds wait);
    // This connection's commits no longer copy the write-ahead log into the database file when it
    // grows past its usual length: whoever owns the database calls checkpoint() (from any
    // connection) after changes instead. A log several times longer is still copied by the commit.
    void leaveCheckpointsToOwner();
    // Copies what the log holds into the database file, without waiting for anyone (a change
    // being committed meanwhile stays in the log for the next time).
    void checkpoint();
    Statement prepare(const char* sql) { return Statement(m_db, sql); }
    const QString& path() const { return m_path; }

    // One transaction: begun, then committed by commit(), rolled back if destroyed before.
    class Transaction {
    public:
        explicit Transaction(SqliteDatabase& db);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit();

    private:
        SqliteDatabase& m_db;
        bool m_open = true;
    };

private:
    sqlite3* m_db = nullptr;
    QString m_path;
};

} // namespace mervantole
