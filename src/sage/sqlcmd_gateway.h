#pragma once

#include "core/json_util.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace mervantole {

struct SqlProfile {
    QString server;
    QString database;
    bool windowsAuth = true;
    QString username;
    QString password;
};

// One result row: column name -> text, in header order. NULL, a missing field and an empty field
// all read as the empty text. The column names are shared by every row of a result, and the
// values are kept as one text with the place of each value in it, so a 100,000-row result holds
// one header and two small blocks per row.
class SqlRow {
public:
    SqlRow() = default;
    SqlRow(std::shared_ptr<const QStringList> columns, QStringList values);
    // Convenience for building rows by hand; a repeated name keeps its first place, last value.
    SqlRow(std::initializer_list<std::pair<QString, QString>> pairs);
    // A row of a printed result: `slots[i]` is where the value of column i lies in `text`.
    SqlRow(std::shared_ptr<const QStringList> columns, QString text, std::vector<std::pair<std::uint32_t, std::uint32_t>> slots);

    // The value of a column; the empty text when the row has no such column.
    QString value(QStringView column) const;
    // The same without a copy, valid as long as the row.
    QStringView view(QStringView column) const;
    QStringView at(qsizetype index) const;
    bool contains(QStringView column) const;
    // Position of a column in the header, or -1.
    qsizetype indexOf(QStringView column) const;

    const QStringList& columns() const;
    QStringList values() const;
    qsizetype size() const { return static_cast<qsizetype>(m_slots.size()); }

    // The row as a JSON object of texts, keys in header order.
    Json toJson() const;

    bool operator==(const SqlRow& other) const;

private:
    std::shared_ptr<const QStringList> m_columns;
    QString m_text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_slots; // start and length in m_text
};

// The only road to SQL Server: each statement is one `sqlcmd` child process whose printed result
// is parsed into rows. It refuses anything but a single SELECT and checks the names that reach the
// command line. Holds nothing but the time limit, so copies are interchangeable.
class SqlCmdGateway {
public:
    // Completes when the tool is installed and the server answers a probe on "master".
    QCoro::Task<void> open(SqlProfile profile);
    // Runs one SELECT against the profile's database, or `database` when given.
    QCoro::Task<std::vector<SqlRow>> query(SqlProfile profile, QString statement,
                                           std::optional<QString> database = {});
    // The online user databases of the instance, in the server's name order.
    QCoro::Task<QStringList> listDatabases(SqlProfile profile);

    static void assertReadOnly(const QString& statement);
    static std::vector<SqlRow> parse(const QString& output);
    static QString decodeSqlBytes(const QByteArray& bytes);
    static void _validate(const SqlProfile& profile);

    // A statement still running after this long is killed and the reading fails.
    void setTimeLimit(std::chrono::milliseconds limit) { m_timeLimit = limit; }
    std::chrono::milliseconds timeLimit() const { return m_timeLimit; }

    static constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::minutes(10);

private:
    std::chrono::milliseconds m_timeLimit = kDefaultTimeLimit;
};

} // namespace mervantole
