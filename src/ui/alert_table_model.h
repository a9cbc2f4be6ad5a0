#pragma once

#include "catalogue/catalogue_views.h"

#include <QAbstractTableModel>
#include <QString>

#include <memory>
#include <vector>

namespace mervantole {

// One alert level as the preview names it: "rupture" is « Rupture », ... anything else « En stock ».
QString levelText(const QString& niveau);

// The preview's alert rows: reference, depot, level, quantity, read from the alert rows of a
// snapshot's views (the same rows the LAN API answers with). A new snapshot replaces all rows at
// once (a model reset); the texts of a row are made only when a view asks for them, so only the
// rows on screen cost anything.
class AlertTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Reference, Depot, Level, Quantity, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    // Shows the alert rows of these views (none: no rows). Returns the views shown before, for the
    // caller to let go of where it suits it (freeing the views of 100,000 articles is itself a
    // long stretch of work).
    std::shared_ptr<const CatalogueViews> setViews(std::shared_ptr<const CatalogueViews> views);

    // A row as one line: reference, depot, level and quantity, two spaces apart.
    QString lineText(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QString cellText(int row, int column) const;
    const AlertRow& rowAt(int row) const { return m_views->alerts()[size_t(row)]; }

    std::shared_ptr<const CatalogueViews> m_views;
};

} // namespace mervantole
