/*
 * Builds the styled widgets that pages are assembled from, tagging them with a "role" or "kind"
 * property that the theme's style sheet selects on. The factories return widgets without a parent,
 * so the caller must put them into a layout or under a parent, which then owns them. A property
 * changed after a widget has been polished shows only once repolish has run.
 */
#include "ui/page_parts.h"

#include "ui/page_area.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace mervantole {

QLabel* textLabel(const QString& text, const char* role, bool wrap)
{
    auto* label = new QLabel(text);
    label->setProperty("role", role);
    label->setWordWrap(wrap);
    label->setTextFormat(Qt::PlainText);
    // A style-sheet padding gives the label a frame, and a framed label indents its text.
    label->setIndent(0);
    return label;
}

void repolish(QWidget* widget)
{
    // Property selectors are matched while a widget is polished, so the old rules are taken off
    // before the new match.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

QScrollArea* scrollingPage(QWidget* content)
{
    auto* area = new PageArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setProperty("role", "page");
    // Tabbing goes straight to the controls; the area still scrolls the focused one into view.
    area->setFocusPolicy(Qt::NoFocus);
    area->setWidget(content);
    return area;
}

QWidget* column(QVBoxLayout** inner)
{
    auto* page = new QWidget;
    page->setProperty("role", "page");
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(48, 36, 48, 48);
    outer->setSpacing(0);
    auto* body = new QWidget;
    body->setMaximumWidth(880);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    outer->addWidget(body, 1);
    // The body takes the width up to its 880 px limit and this spacer takes the rest, which keeps
    // the column at the left: 1200 px less 96 px of margins leaves 224 px here.
    outer->addStretch(0);
    *inner = layout;
    return page;
}

QVBoxLayout* pageColumn(QWidget* page)
{
    page->setProperty("role", "page");
    QVBoxLayout* layout = nullptr;
    QWidget* content = column(&layout);
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(content);
    return layout;
}

QFrame* box(QLayout* content)
{
    auto* frame = new QFrame;
    frame->setProperty("role", "box");
    content->setContentsMargins(24, 22, 24, 24);
    frame->setLayout(content);
    return frame;
}

QPushButton* actionButton(const QString& label, const char* kind)
{
    auto* button = new QPushButton(label);
    button->setProperty("kind", kind);
    button->setAccessibleName(label);
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

} // namespace mervantole
