#pragma once

#include "sage/sql_columns.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace mervantole {

// The names the articles' statement gives its columns (the keys of the article records), by which
// the reader finds them.
struct ArticleColumns {
    static constexpr QStringView ref = u"ref";
    static constexpr QStringView designation = u"designation";
    static constexpr QStringView famille = u"famille";
    static constexpr QStringView familleNom = u"famille_nom";
    static constexpr QStringView codeBarre = u"code_barre";
    static constexpr QStringView suiviStock = u"suivi_stock";
    static constexpr QStringView prixAchat = u"prix_achat";
    static constexpr QStringView prixVente = u"prix_vente";
    static constexpr QStringView sommeil = u"sommeil";
    static constexpr QStringView nomenclatureType = u"nomenclature_type";
};

// The statements of the stock reading. A column the database lacks becomes a constant; a
// statement whose essential columns are missing is not built (std::nullopt), and the reader
// skips it. Every finished statement is one line and has passed the read-only guard.
class SageSql {
public:
    explicit SageSql(ColumnSet columns);

    bool has(const QString& table, const QString& column) const;

    QString infoLibres() const;
    QString articles(const QStringList& labels) const;
    QString stocks() const;
    std::optional<QString> nomenclature() const;
    std::optional<QString> depots() const;
    std::optional<QString> barcodes() const;
    std::optional<QString> movements() const;
    std::optional<QString> societe() const;

private:
    // "ISNULL(expression, 0)" when F_ARTSTOCK has the column, else "0".
    QString _num(const QString& column, const QString& expression) const;
    // Folds every white-space run to one space, trims, and applies the read-only guard.
    static QString _guard(const QString& text);

    ColumnSet m_columns;
};

} // namespace mervantole
