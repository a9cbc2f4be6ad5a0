/*
 * Arranges items in left-to-right rows that wrap when the width runs out. The height query and the
 * real geometry pass share the same row-breaking code, so the height reported for a width matches
 * the rows later placed at that width. Items that report themselves empty, such as hidden widgets,
 * take neither space nor spacing.
 */
#include "ui/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace mervantole {

FlowLayout::FlowLayout(bool justify, int spacing)
    : m_justify(justify)
    , m_spacing(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    // The layout owns its items, so they are taken out one by one until takeAt returns null.
    // Deleting a widget's item leaves the widget itself to its parent.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
}

int FlowLayout::count() const
{
    return int(m_items.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const
{
    return m_items.value(index);
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    return {};
}

bool FlowLayout::hasHeightForWidth() const
{
    return true;
}

int FlowLayout::heightForWidth(int width) const
{
    // A dry run: the rows are computed for this width, but no item is moved.
    return place(QRect(0, 0, width, 0), false);
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    place(rect, true);
}

QSize FlowLayout::sizeHint() const
{
    int width = 0;
    int height = 0;
    // Asks for everything on one row: widths 100 and 50 with spacing 10 give 160.
    for (QLayoutItem* item : visibleItems()) {
        width += item->sizeHint().width() + (width > 0 ? m_spacing : 0);
        height = std::max(height, item->sizeHint().height());
    }
    return {width, height};
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (QLayoutItem* item : visibleItems())
        size = size.expandedTo(item->minimumSize());
    return size;
}

QList<QLayoutItem*> FlowLayout::visibleItems() const
{
    QList<QLayoutItem*> items;
    for (QLayoutItem* item : m_items)
        if (!item->isEmpty())
            items.append(item);
    return items;
}

int FlowLayout::place(const QRect& rect, bool apply) const
{
    const int available = std::max(1, rect.width());
    QList<QList<QLayoutItem*>> rows;
    int used = 0;
    for (QLayoutItem* item : visibleItems()) {
        const int width = std::min(item->sizeHint().width(), available);
        // The gap counts towards the fit: in 200 with spacing 10, widths 100 and 50 use 160, and a
        // third of 60 would need 230, so it opens a new row.
        if (rows.isEmpty() || used + m_spacing + width > available) {
            rows.append({item});
            used = width;
        } else {
            rows.last().append(item);
            used += m_spacing + width;
        }
    }
    int y = rect.y();
    for (const QList<QLayoutItem*>& row : rows) {
        int natural = 0;
        int height = 0;
        for (QLayoutItem* item : row) {
            natural += std::min(item->sizeHint().width(), available);
            height = std::max(height, item->sizeHint().height());
        }
        const int free = available - natural - m_spacing * int(row.size() - 1);
        int x = rect.x();
        int given = 0;
        for (int i = 0; i < row.size(); ++i) {
            int width = std::min(row[i]->sizeHint().width(), available);
            // With widths 100 and 50, spacing 10 and 200 available, 40 is free: the first gets 40
            // * 100 / 150 = 26 and the last the other 14, so the row ends exactly at 200.
            if (m_justify && free > 0) {
                // Share the free width in proportion, the last item taking the rounding rest.
                const int extra = i + 1 == row.size() ? free - given : free * width / std::max(1, natural);
                given += extra;
                width += extra;
            }
            if (apply)
                row[i]->setGeometry(QRect(x, y, width, height));
            x += width + m_spacing;
        }
        y += height + m_spacing;
    }
    // y already stands one spacing past the last row, so that gap is taken off again.
    return rows.isEmpty() ? 0 : y - m_spacing - rect.y();
}

} // namespace mervantole
