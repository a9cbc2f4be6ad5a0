/*
 * Presents the alert rows of a shared views snapshot as a four-column table for Qt views.
 * setViews() swaps the snapshot inside a model reset; rowCount(), data() and lineText() then read
 * from it on demand and cache no text. Both data() and lineText() take cell text from cellText(),
 * so the table and the one-line form of a row agree. rowAt() does no check of its own, so rows are
 * compared with rowCount() first, which is 0 while there is no snapshot.
 */
#include "ui/alert_table_model.h"

#include "core/format.h"

#include <utility>

namespace mervantole {

QString levelText(const QString& niveau)
{
    // Codes are compared exactly, case included: "surstock" gives "Au-dessus du maximum", while
    // "Surstock" falls through to "En stock".
    if (niveau == QLatin1String("rupture"))
        return QStringLiteral("Rupture");
    if (niveau == QLatin1String("sous_minimum"))
        return QStringLiteral("Sous le minimum");
    if (niveau == QLatin1String("surstock"))
        return QStringLiteral("Au-dessus du maximum");
    if (niveau == QLatin1String("reserve_superieure"))
        return QStringLiteral("Réservé supérieur au stock");
    return QStringLiteral("En stock");
}

std::shared_ptr<const CatalogueViews> AlertTableModel::setViews(std::shared_ptr<const CatalogueViews> views)
{
    beginResetModel();
    // The swap must happen between the two reset calls, because attached views drop their indexes
    // there and the row count may change.
    std::shared_ptr<const CatalogueViews> previous = std::exchange(m_views, std::move(views));
    endResetModel();
    return previous;
}

int AlertTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and the cells of a table have no children.
    return parent.isValid() || !m_views ? 0 : int(m_views->alerts().size());
}

int AlertTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString AlertTableModel::cellText(int row, int column) const
{
    // Needs a row already checked by the caller; data() and lineText() both do so.
    const AlertRow& alert = rowAt(row);
    switch (column) {
    case Reference:
        return alert.ref;
    case Depot:
        return alert.depot;
    case Level:
        return levelText(alert.niveau);
    case Quantity:
        return formatQty(alert.qte);
    default:
        return {};
    }
}

QString AlertTableModel::lineText(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    QStringList cells;
    for (int column = 0; column < ColumnCount; ++column)
        cells.append(cellText(row, column));
    return cells.join(QStringLiteral("  "));
}

QVariant AlertTableModel::data(const QModelIndex& index, int role) const
{
    // Comparing with the current count means an index kept from a longer snapshot gives an empty
    // value instead of a read past the end.
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= ColumnCount)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return cellText(index.row(), index.column());
    case Qt::ToolTipRole:
        // The designation, which the row leaves out, for whoever points at the reference.
        return index.column() == Reference ? QVariant(rowAt(index.row()).designation) : QVariant();
    case Qt::TextAlignmentRole:
        return index.column() == Quantity ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                          : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant AlertTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    // Matches the alignment in data(), so the quantity heading stands above its right-aligned
    // figures.
    if (role == Qt::TextAlignmentRole)
        return section == Quantity ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                   : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return {};
    switch (section) {
    case Reference:
        return QStringLiteral("Référence");
    case Depot:
        return QStringLiteral("Dépôt");
    case Level:
        return QStringLiteral("Alerte");
    case Quantity:
        return QStringLiteral("Quantité");
    default:
        return {};
    }
}

} // namespace mervantole

#include "moc_alert_table_model.cpp"
