#pragma once

#include <QAbstractListModel>
#include <QStringList>

namespace mervantole {

// The journal lines, newest first. A new line is one inserted row (and, past the journal's limit,
// one removed at the end), so that a view keeps its place, its current line and its layout of the
// other rows; anything else replaces all rows.
class JournalModel : public QAbstractListModel {
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    // Returns how many rows were inserted at the top, or -1 when all rows were replaced.
    int setLines(const QStringList& journal);
    const QStringList& lines() const { return m_lines; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    QStringList m_lines;
};

} // namespace mervantole
