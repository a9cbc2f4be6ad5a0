/*
 * Holds the window's colours, fonts and style sheet and applies them to a root widget. Fonts are
 * registered first, because the family names they report go into the theme, which is built once on
 * first use and stays constant afterwards. The style sheet is a template with @ keys that
 * styleSheet fills from the theme's fields, so a colour changed in the theme reaches both the
 * palette and the sheet. The template's property selectors depend on the "role", "kind" and
 * similar properties that the widgets set.
 */
#include "ui/theme.h"

#include <QFontDatabase>
#include <QPalette>
#include <QStringList>
#include <QWidget>

// Q_INIT_RESOURCE must be called from the global namespace; the fonts live in a static library
// whose resource object would otherwise never be linked in.
static void initFontResources()
{
    Q_INIT_RESOURCE(mervantole_fonts);
}

namespace mervantole {

namespace {

// The initial names stand when a regular face cannot be loaded; Qt then looks for an installed
// font of that name or substitutes another.
struct Families {
    QString body = QStringLiteral("Barlow");
    QString title = QStringLiteral("Barlow Condensed");
};

// A function-local static, built on first use. Registration writes the names here and
// mervantoleTheme copies them out, so registration has to come first.
Families& families()
{
    static Families value;
    return value;
}

} // namespace

// Loads the faces on the first call and returns at once on later ones. The flag is set before
// loading, so a face that failed is not tried again.
void registerMervantoleFonts()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    initFontResources();
    const QStringList files = {
        QStringLiteral(":/mervantole/fonts/Barlow_400Regular.ttf"),
        QStringLiteral(":/mervantole/fonts/Barlow_600SemiBold.ttf"),
        QStringLiteral(":/mervantole/fonts/Barlow_700Bold.ttf"),
        QStringLiteral(":/mervantole/fonts/BarlowCondensed_400Regular.ttf"),
        QStringLiteral(":/mervantole/fonts/BarlowCondensed_600SemiBold.ttf"),
        QStringLiteral(":/mervantole/fonts/BarlowCondensed_700Bold.ttf"),
    };
    for (const QString& file : files) {
        // The result is -1 when a face cannot be loaded; the loop then goes on, so one failure
        // does not cost the other weights.
        const int id = QFontDatabase::addApplicationFont(file);
        if (id < 0)
            continue;
        // The regular faces name the families; the other weights join them under the same name.
        const QStringList names = QFontDatabase::applicationFontFamilies(id);
        if (names.isEmpty() || !file.contains(QLatin1String("400Regular")))
            continue;
        // Both regular files contain "400Regular", so "Condensed" tells them apart:
        // BarlowCondensed_400Regular.ttf sets the title family, Barlow_400Regular.ttf the body
        // family.
        if (file.contains(QLatin1String("Condensed")))
            families().title = names.first();
        else
            families().body = names.first();
    }
}

// Pixel sizes are whole numbers in QFont, so a fraction is rounded: 14.4 gives 14 and 14.5 gives
// 15. The weight is cast straight to Qt's scale, where 400 is normal and 700 bold.
QFont Theme::bodyFont(qreal pixelSize, int weight) const
{
    QFont font(family);
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(QFont::Weight(weight));
    return font;
}

// Same rounding and weight scale as bodyFont, on the condensed family.
QFont Theme::titleFont(qreal pixelSize, int weight) const
{
    QFont font(titleFamily);
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(QFont::Weight(weight));
    return font;
}

const Theme& mervantoleTheme()
{
    // The lambda runs once, on the first call, and the language guards that initialisation against
    // concurrent callers. Afterwards callers share one constant object, so the returned reference
    // stays valid until the program's statics are destroyed.
    static const Theme theme = [] {
        // Must precede the two family assignments below; otherwise the theme would keep the
        // initial names for the whole run, even if the fonts report others.
        registerMervantoleFonts();
        Theme t;
        t.primary = QColor(0x1F, 0x4E, 0x79);
        t.onPrimary = QColor(Qt::white);
        t.primaryHover = QColor(0x17, 0x3D, 0x60);
        t.background = QColor(0xF3, 0xF5, 0xF8);
        t.surface = QColor(Qt::white);
        t.outline = QColor(0xB4, 0xBD, 0xC9);
        t.text = QColor(0x1B, 0x24, 0x30);
        t.mutedText = QColor(0x5A, 0x66, 0x76);
        t.error = QColor(0xC2, 0x3B, 0x3B);
        t.panel = QColor(0x14, 0x1D, 0x29);
        t.panelText = QColor(0xF5, 0xF7, 0xFA);
        t.panelMuted = QColor(0x8D, 0x99, 0xAA);
        t.accent = QColor(0xFF, 0xC8, 0x57);
        t.family = families().body;
        t.titleFamily = families().title;
        return t;
    }();
    return theme;
}

namespace {

// The window's style sheet; every @name is one of the theme's fonts or colours (see styleSheet()).
const QString kStyleSheetTemplate = QStringLiteral(R"(
QWidget#bridgeRoot, QWidget[role="page"] { background: @background; }
QWidget { font-family: "@family"; font-size: 15px; color: @text; }
QToolTip { color: @text; background: @surface; border: 1px solid @outline; }

QFrame#sidePanel { background: @panel; }
QLabel#brand { font-family: "@titleFamily"; font-weight: 700; font-size: 30px; color: @panelText;
  padding: 28px 24px 22px 24px; }
QPushButton[nav="true"] { text-align: left; border: none; border-left: 4px solid transparent;
  background: transparent; color: @panelMuted; font-size: 16px; font-weight: 400;
  padding: 11px 20px 11px 20px; }
QPushButton[nav="true"]:hover { background: rgba(255, 255, 255, 14); }
QPushButton[nav="true"]:focus { background: rgba(255, 255, 255, 22); }
QPushButton[nav="true"][current="true"] { border-left: 4px solid @accent; color: @panelText;
  font-weight: 600; background: rgba(255, 255, 255, 18); }
QLabel#readOnlyNotice { color: @panelMuted; font-size: 13px; padding: 20px 12px 24px 24px; }

QScrollArea { border: none; background: transparent; }
QScrollArea > QWidget > QWidget { background: transparent; }
QLabel[role="title"] { font-family: "@titleFamily"; font-weight: 700; font-size: 34px; color: @text; }
QLabel[role="lead"] { color: @muted; font-size: 15px; }
QLabel[role="status"] { color: @text; font-size: 15px; }
QLabel[role="error"] { color: @error; font-size: 15px; font-weight: 600; }
QLabel[role="heading"] { font-weight: 700; font-size: 17px; color: @text; padding: 6px 0 0 0; margin: 0; }
QLabel[role="subheading"] { font-weight: 600; font-size: 18px; color: @text; }
QLabel[role="fieldLabel"] { color: @muted; font-size: 13px; font-weight: 600; }
QLabel[role="helper"], QLabel[role="counter"] { color: @muted; font-size: 13px; }
QLabel[role="switchTitle"] { color: @text; font-size: 15px; font-weight: 600; }
QLabel[role="switchHint"] { color: @muted; font-size: 13px; }
QLabel[role="empty"] { color: @muted; font-size: 16px; }

QFrame[role="box"] { background: @surface; border: 1px solid #E0E5EC; border-radius: 12px; }
QFrame[role="fact"] { background: transparent; border: none; border-top: 1px solid #E0E5EC; }
QFrame[role="fact"][first="true"] { border-top: none; }
QLabel[role="factLabel"] { color: @muted; font-size: 15px; }
QLabel[role="factValue"] { color: @text; font-size: 16px; font-weight: 600; }
QFrame[role="facts"] { background: @surface; border: 1px solid #E0E5EC; border-radius: 12px; }

QTableView[role="alerts"], QListView[role="journal"] { background: @surface; border: 1px solid #E0E5EC;
  border-radius: 12px; padding: 4px 8px; outline: none; selection-background-color: #E4ECF5;
  selection-color: @text; }
QTableView[role="alerts"]:focus, QListView[role="journal"]:focus { border: 2px solid @primary; padding: 3px 7px; }
QTableView[role="alerts"]::item { padding: 0 12px; border: none; border-bottom: 1px solid #EEF1F5; }
QTableView[role="alerts"]::item:selected, QListView[role="journal"]::item:selected { background: #E4ECF5;
  color: @text; }
QTableView[role="alerts"] QHeaderView::section { background: @surface; color: @muted; font-size: 13px;
  font-weight: 600; border: none; border-bottom: 1px solid #E0E5EC; padding: 10px 12px 8px 12px; }
QListView[role="journal"] { font-size: 14px; }
QListView[role="journal"]::item { padding: 5px 12px; border: none; }

QLineEdit, QComboBox { background: @surface; border: 1px solid @outline; border-radius: 8px;
  padding: 8px 12px; min-height: 22px; selection-background-color: @primary;
  selection-color: @onPrimary; lineedit-password-character: 8226; }
QLineEdit:hover, QComboBox:hover { border-color: #7E8A9A; }
QLineEdit:focus, QComboBox:focus { border: 2px solid @primary; padding: 7px 11px; }
QLineEdit:disabled, QComboBox:disabled { color: @muted; background: #F0F2F5; }
QComboBox::drop-down { border: none; width: 36px; }
QComboBox::down-arrow { image: none; width: 0; height: 0; }
QComboBox[empty="true"] { color: @muted; }
QComboBox QAbstractItemView { background: @surface; color: @text; border: 1px solid @outline;
  selection-background-color: #E4ECF5; selection-color: @text; outline: none; }

QPushButton[kind="filled"] { background: @primary; color: @onPrimary; border: 2px solid @primary;
  border-radius: 8px; padding: 9px 20px; font-weight: 600; font-size: 15px; }
QPushButton[kind="filled"]:hover { background: @primaryHover; border-color: @primaryHover; }
QPushButton[kind="filled"]:focus { border-color: @accent; }
QPushButton[kind="filled"]:disabled { background: #C5CDD8; border-color: #C5CDD8; color: #F5F7FA; }
QPushButton[kind="outlined"] { background: transparent; color: @primary; border: 1px solid @primary;
  border-radius: 8px; padding: 10px 20px; font-weight: 600; font-size: 15px; }
QPushButton[kind="outlined"]:hover { background: #E9F0F7; }
QPushButton[kind="outlined"]:focus { border: 2px solid @primary; padding: 9px 19px; }
QPushButton[kind="outlined"]:disabled { color: #9AA5B3; border-color: #C5CDD8; }
QPushButton[kind="text"] { background: #EEF2F7; border: 1px solid transparent; color: @primary;
  padding: 5px 12px; font-weight: 600; font-size: 14px; border-radius: 14px; }
QPushButton[kind="text"]:hover { background: #E1E9F2; }
QPushButton[kind="text"]:focus { border-color: @primary; }

QProgressBar { border: none; background: #DDE4EC; max-height: 4px; min-height: 4px; border-radius: 2px; }
QProgressBar::chunk { background: @primary; border-radius: 2px; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 4px 2px 4px 0; }
QScrollBar::handle:vertical { background: #C3CBD6; border-radius: 4px; min-height: 36px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
)");

} // namespace

// Replaces each @ key of the template by plain text search and returns the finished sheet. A new
// key needs a replace line here, or it stays in the sheet as literal text that the style-sheet
// parser cannot use.
QString Theme::styleSheet() const
{
    // The copy keeps the template intact for the next call. In the template, border and padding
    // add up to the same width at rest and with focus: an outlined button has 1 + 10 px, then 2 +
    // 9 px, so it does not change size when it gains focus.
    QString sheet = kStyleSheetTemplate;
    // Opaque colours are written as #rrggbb and the others as #aarrggbb, with alpha first as Qt's
    // style sheets read it. The primary colour becomes "#1f4e79".
    const auto name = [](const QColor& colour) {
        return colour.alpha() == 255 ? colour.name(QColor::HexRgb) : colour.name(QColor::HexArgb);
    };
    // A key that begins another key (@primary, @panel) is replaced after the longer one.
    sheet.replace(QLatin1String("@titleFamily"), titleFamily);
    sheet.replace(QLatin1String("@family"), family);
    // With @primary replaced first, the hover rules would read "#1f4e79Hover". @onPrimary is not
    // touched by that pass, because its @ stands before "on".
    sheet.replace(QLatin1String("@primaryHover"), name(primaryHover));
    sheet.replace(QLatin1String("@primary"), name(primary));
    sheet.replace(QLatin1String("@onPrimary"), name(onPrimary));
    sheet.replace(QLatin1String("@background"), name(background));
    sheet.replace(QLatin1String("@surface"), name(surface));
    sheet.replace(QLatin1String("@outline"), name(outline));
    sheet.replace(QLatin1String("@text"), name(text));
    // The key is shorter than the field it stands for: @muted takes mutedText.
    sheet.replace(QLatin1String("@muted"), name(mutedText));
    sheet.replace(QLatin1String("@error"), name(error));
    // The earlier @text pass left this key alone, since "@panelText" does not contain "@text";
    // only @panel begins it, and that one follows below.
    sheet.replace(QLatin1String("@panelText"), name(panelText));
    sheet.replace(QLatin1String("@panelMuted"), name(panelMuted));
    sheet.replace(QLatin1String("@panel"), name(panel));
    sheet.replace(QLatin1String("@accent"), name(accent));
    return sheet;
}

// Sets the same look in two ways: the palette for what is painted from palette roles, the style
// sheet for what its selectors match. Child widgets inherit both from the root.
void applyMervantoleTheme(QWidget* root)
{
    const Theme& theme = mervantoleTheme();
    // Starts from the widget's own palette, so roles not set below keep their colours. Each
    // setColor call without a group covers active, inactive and disabled widgets alike.
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, theme.background);
    palette.setColor(QPalette::WindowText, theme.text);
    palette.setColor(QPalette::Base, theme.surface);
    palette.setColor(QPalette::AlternateBase, theme.background);
    palette.setColor(QPalette::Text, theme.text);
    palette.setColor(QPalette::Button, theme.surface);
    palette.setColor(QPalette::ButtonText, theme.text);
    palette.setColor(QPalette::Highlight, theme.primary);
    palette.setColor(QPalette::HighlightedText, theme.onPrimary);
    palette.setColor(QPalette::PlaceholderText, theme.mutedText);
    palette.setColor(QPalette::ToolTipBase, theme.surface);
    palette.setColor(QPalette::ToolTipText, theme.text);
    root->setPalette(palette);
    // The default arguments give 15 px at weight 400, the same size as the sheet's general QWidget
    // rule; change both together.
    root->setFont(theme.bodyFont());
    root->setStyleSheet(theme.styleSheet());
}

} // namespace mervantole
