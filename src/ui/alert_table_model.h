#pragma once

#include "catalogue/catalogue.h"

#include <QAbstractTableModel>
#include <QString>

#include <memory>
#include <vector>

namespace mervantole {

// One alert level as the preview names it: "rupture" is « Rupture », ... anything else « En stock ».
QString levelText(const QString& niveau);

// The preview's alert rows: reference, depot, level, quantity. A new snapshot replaces all rows at
// once (a model reset); the texts of a row are made only when a view asks for them, so only the
// rows on screen cost anything.
class AlertTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Reference, Depot, Level, Quantity, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    // Returns the views the previous rows pointed into, for the caller to let go of where it
    // suits it (freeing 100,000 views is itself a long stretch of work).
    std::shared_ptr<const std::vector<ArticleView>> setRows(std::shared_ptr<const std::vector<ArticleView>> items,
                                                            std::vector<AlertLine> rows);

    // A row as one line: reference, depot, level and quantity, two spaces apart.
    QString lineText(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QString cellText(int row, int column) const;

    std::shared_ptr<const std::vector<ArticleView>> m_items;
    std::vector<AlertLine> m_rows;
};

} // namespace mervantole
