#pragma once

#include <QLayout>
#include <QList>

namespace mervantole {

// Lays its items out left to right and wraps them onto new rows when narrow; with `justify`
// every row is stretched over the full width.
class FlowLayout : public QLayout {
public:
    FlowLayout(bool justify, int spacing);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

private:
    QList<QLayoutItem*> visibleItems() const;
    // Places the items in rect (only measures unless `apply`); returns the height used.
    int place(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> m_items;
    bool m_justify;
    int m_spacing;
};

} // namespace mervantole
