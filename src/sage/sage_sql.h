#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace mervantole {

class SqlRows;

// Column set: "TABLE.Column" for every column the company database has, as discovered from
// INFORMATION_SCHEMA.COLUMNS. Every statement below is shaped by it.
using ColumnSet = QSet<QString>;

// The statements of the stock reading. A column the database lacks becomes a constant; a
// statement whose essential columns are missing is not built (std::nullopt), and the reader
// skips it. Every finished statement is one line and has passed the read-only guard.
class SageSql {
public:
    explicit SageSql(ColumnSet columns);

    bool has(const QString& table, const QString& column) const;
    // "ISNULL(expression, 0)" when F_ARTSTOCK has the column, else "0".
    QString _num(const QString& column, const QString& expression) const;
    // Folds every white-space run to one space, trims, and applies the read-only guard.
    static QString _guard(const QString& text);

    QString infoLibres() const;
    QString articles(const QStringList& labels) const;
    QString stocks() const;
    std::optional<QString> nomenclature() const;
    std::optional<QString> depots() const;
    std::optional<QString> barcodes() const;
    std::optional<QString> movements() const;
    std::optional<QString> societe() const;

private:
    ColumnSet m_columns;
};

// The statements of the cash reading (customers, documents, links between documents).
class CashSageSql {
public:
    explicit CashSageSql(ColumnSet columns);

    bool has(const QString& table, const QString& column) const;

    // Throw BridgeError when the required columns are missing.
    QString clients() const;
    QString documents() const;
    // No statement when the lines cannot tell which document another came from.
    std::optional<QString> documentLinks() const;

private:
    ColumnSet m_columns;
};

// The supplier statement of the transit reading, over the columns of F_COMPTET.
class TransitSageSql {
public:
    explicit TransitSageSql(ColumnSet columns);

    bool has(const QString& column) const;
    // Throws BridgeError when F_COMPTET lacks the account number, name or type.
    QString suppliers() const;

private:
    ColumnSet m_columns;
};

// The column discovery statements of the three readers.
QString stockColumnsStatement();
QString cashColumnsStatement();
QString transitColumnsStatement();

// The column set named by the rows of a discovery statement ("table_name", "column_name").
ColumnSet columnSetOf(const SqlRows& rows);

} // namespace mervantole
