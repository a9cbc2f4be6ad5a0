#pragma once

#include <QString>

class QFrame;
class QLabel;
class QLayout;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace mervantole {

// The pieces every page is made of, styled by the theme through their "role" and "kind".

// A plain-text label; wrapped unless told otherwise.
QLabel* textLabel(const QString& text, const char* role, bool wrap = true);

// Applies the style sheet again after a property that it selects on has changed.
void repolish(QWidget* widget);

// A page: a vertically scrolling area on the page background. Its content is set once and stays.
QScrollArea* scrollingPage(QWidget* content);

// A page's content: a column of limited width; `inner` receives the column's layout.
QWidget* column(QVBoxLayout** inner);
// The page itself filled with such a column; returns the column's layout.
QVBoxLayout* pageColumn(QWidget* page);

// A white box with rounded corners around a layout.
QFrame* box(QLayout* content);

// A push button named for assistive technology after its text; kind is "filled", "outlined" or "text".
QPushButton* actionButton(const QString& label, const char* kind);

} // namespace mervantole
