/*
 * Gives page scroll areas their own accessibility interface through a factory registered with Qt.
 * The interface stores no children: counting, fetching and finding each rebuild the list from the
 * widgets visible at that moment, so the three agree as long as nothing is shown or hidden between
 * calls.
 */
#include "ui/page_area.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QScrollBar>

namespace mervantole {

namespace {

// The children Qt gives a scroll area (viewport, the scroll bars shown, the corner widget), with
// every index checked against the list as it is now.
class PageAreaAccessible : public QAccessibleWidget {
public:
    explicit PageAreaAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Client)
    {
    }

    int childCount() const override { return int(children().size()); }

    QAccessibleInterface* child(int index) const override
    {
        // A count taken earlier may be out of date: with the viewport and one bar, index 1 is
        // valid, but once that bar hides the list has one entry and the same index gives null.
        const QWidgetList list = children();
        if (index < 0 || index >= list.size())
            return nullptr;
        return QAccessible::queryAccessibleInterface(list.at(index));
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (child == nullptr || !child->object() || !child->object()->isWidgetType())
            return -1;
        return int(children().indexOf(static_cast<QWidget*>(child->object())));
    }

private:
    QWidgetList children() const
    {
        const auto* area = static_cast<const QAbstractScrollArea*>(widget());
        QWidgetList list;
        if (QWidget* viewport = area->viewport())
            list.append(viewport);
        // A scroll bar sits inside a container widget of the scroll area, and that container is
        // the direct child to report.
        for (const QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()})
            if (bar != nullptr && bar->isVisible())
                list.append(bar->parentWidget());
        if (QWidget* corner = area->cornerWidget(); corner != nullptr && corner->isVisible())
            list.append(corner);
        return list;
    }
};

QAccessibleInterface* pageAreaInterface(const QString& className, QObject* object)
{
    // Qt offers the factory an object's class names from the most derived upwards, so this name
    // also catches subclasses. Null leaves other objects to the remaining factories.
    if (object != nullptr && object->isWidgetType() && className == QLatin1String(PageArea::staticMetaObject.className()))
        return new PageAreaAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

PageArea::PageArea(QWidget* parent)
    : QScrollArea(parent)
{
    // Installing twice is harmless: Qt keeps one entry per factory.
    QAccessible::installFactory(&pageAreaInterface);
}

} // namespace mervantole

#include "moc_page_area.cpp"
