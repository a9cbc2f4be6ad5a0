#include "ui/journal_model.h"

#include <algorithm>

namespace mervantole {

int JournalModel::setLines(const QStringList& journal)
{
    if (journal == m_lines)
        return 0;
    // The journal grows at the front and drops its oldest lines at the end: find how many new
    // lines came in front of lines already shown.
    const qsizetype shown = m_lines.size();
    for (qsizetype added = 1; added <= journal.size(); ++added) {
        const qsizetype kept = journal.size() - added;
        if (kept > shown || !std::equal(journal.begin() + added, journal.end(), m_lines.begin()))
            continue;
        if (kept == 0 && shown > 0)
            break; // nothing in common: replace all
        beginInsertRows({}, 0, int(added) - 1);
        m_lines = journal.mid(0, added) + m_lines;
        endInsertRows();
        if (m_lines.size() > journal.size()) {
            beginRemoveRows({}, int(journal.size()), int(m_lines.size()) - 1);
            m_lines.resize(journal.size());
            endRemoveRows();
        }
        return int(added);
    }
    beginResetModel();
    m_lines = journal;
    endResetModel();
    return -1;
}

int JournalModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_lines.size());
}

QVariant JournalModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_lines.size())
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return m_lines.at(index.row());
    return {};
}

} // namespace mervantole

#include "moc_journal_model.cpp"
