#pragma once

#include <QScrollArea>

namespace mervantole {

// The scrolling area of a page. Its own class so that assistive technology gets an interface
// that checks the child index it is asked for: Qt 6.4's interface for scroll areas
// (QAccessibleAbstractScrollArea::child) reads its list of children unchecked, and that list
// shrinks whenever a scroll bar hides, which every page switch does. A screen reader that
// counted the children just before then asks for one that is gone, and the program dies in
// QAccessibleCache.
class PageArea : public QScrollArea {
    Q_OBJECT

public:
    explicit PageArea(QWidget* parent = nullptr);
};

} // namespace mervantole
