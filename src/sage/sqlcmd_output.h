#pragma once

#include "core/json_util.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

// What sqlcmd prints, read: its bytes decoded whatever encoding the tool used, and its table of
// results split into rows that share one block of text.

namespace mervantole {

class SqlRows;

// The printed result of one statement, held once: the output as UTF-8 bytes and the place of every
// value in them. A 100,000-row result is one block of text and one block of places.
struct SqlTable {
    std::shared_ptr<const QStringList> columns;
    // UTF-8; a code unit that a UTF-16 output left without its pair is kept in its three-byte
    // form, so that every value decodes back to exactly the text the tool printed.
    QByteArray text;
    // Two per value, row after row in column order: start and length in `text`.
    std::vector<std::uint32_t> slots;
    std::size_t rows = 0;

    qsizetype columnCount() const { return columns ? columns->size() : 0; }
};

// One result row: column name -> text, in header order. NULL, a missing field and an empty field
// all read as the empty text. A row is a place in its result's table, which it shares.
class SqlRow {
public:
    SqlRow() = default;
    SqlRow(std::shared_ptr<const SqlTable> table, std::size_t index);
    // Convenience for building rows by hand; a repeated name keeps its first place, last value.
    SqlRow(std::initializer_list<std::pair<QString, QString>> pairs);

    // The value of a column; the empty text when the row has no such column.
    QString value(QStringView column) const;
    QString valueAt(qsizetype index) const;
    // The value's bytes (UTF-8 as kept in the table), valid as long as the row's table.
    QByteArrayView bytesAt(qsizetype index) const;
    // The value read as parseDecimal, asInt and asBool read its text, without making the text.
    double decimalAt(qsizetype index) const;
    std::int64_t integerAt(qsizetype index) const;
    bool flagAt(qsizetype index) const;

    bool contains(QStringView column) const;
    // Position of a column in the header, or -1.
    qsizetype indexOf(QStringView column) const;

    const QStringList& columns() const;
    QStringList values() const;
    qsizetype size() const { return m_table ? m_table->columnCount() : 0; }

    // The row as a JSON object of texts, keys in header order.
    Json toJson() const;

    bool operator==(const SqlRow& other) const;

private:
    friend class SqlRows;
    std::shared_ptr<const SqlTable> m_table;
    std::size_t m_index = 0;
};

// The rows of one result, in the order printed.
class SqlRows {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SqlRow;
        using difference_type = std::ptrdiff_t;
        using pointer = const SqlRow*;
        using reference = const SqlRow&;

        Iterator() = default;
        const SqlRow& operator*() const { return m_row; }
        const SqlRow* operator->() const { return &m_row; }
        Iterator& operator++()
        {
            ++m_row.m_index;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++m_row.m_index;
            return before;
        }
        bool operator==(const Iterator& other) const { return m_row.m_index == other.m_row.m_index; }

    private:
        friend class SqlRows;
        // The iterator carries one row and moves its place: no count of the table per row.
        SqlRow m_row;
    };

    SqlRows() = default;
    explicit SqlRows(std::shared_ptr<const SqlTable> table);

    std::size_t size() const { return m_table ? m_table->rows : 0; }
    bool empty() const { return size() == 0; }
    SqlRow operator[](std::size_t index) const { return SqlRow(m_table, index); }
    SqlRow front() const { return SqlRow(m_table, 0); }
    Iterator begin() const;
    Iterator end() const;

    // Position of a column in the header, or -1: looked up once for a whole result.
    qsizetype indexOf(QStringView column) const;
    const QStringList& columns() const;

private:
    std::shared_ptr<const SqlTable> m_table;
};

// What the tool printed, decoded and split into rows in one pass over the bytes: UTF-8 (with or
// without its byte-order mark) kept as it came, UTF-16 with its mark, or else Windows-1252.
// Throws BridgeError on UTF-8 announced by its mark but invalid.
SqlRows parseSqlcmdOutput(const QByteArray& bytes);
// The same rows from a text already decoded.
SqlRows parseSqlcmdText(const QString& output);
// The text of what the tool printed, in the encodings parseSqlcmdOutput reads.
QString decodeSqlcmdOutput(const QByteArray& bytes);

} // namespace mervantole
