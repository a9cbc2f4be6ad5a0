#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

namespace mervantole {

// The one look of the window: colours, fonts and the style sheet that carries them. Light scheme
// on the pages, a dark side panel with an amber accent.
struct Theme {
    QColor primary;
    QColor onPrimary;
    QColor primaryHover;
    QColor background;
    QColor surface;
    QColor outline;
    QColor text;
    QColor mutedText;
    QColor error;
    QColor panel;
    QColor panelText;
    QColor panelMuted;
    QColor accent;

    // Registered family names: the body text and the condensed titles.
    QString family;
    QString titleFamily;

    QFont bodyFont(qreal pixelSize = 15, int weight = 400) const;
    QFont titleFont(qreal pixelSize = 30, int weight = 700) const;
    QString styleSheet() const;
};

// Registers the bundled Barlow faces once per process; the theme uses them from then on.
void registerMervantoleFonts();

const Theme& mervantoleTheme();

// Gives the root view its palette, fonts and style sheet.
void applyMervantoleTheme(QWidget* root);

} // namespace mervantole
