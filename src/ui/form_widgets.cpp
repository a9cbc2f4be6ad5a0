/*
 * Builds form controls from plain Qt widgets: a painted switch, a labelled row around it, a combo
 * box with its own chevron and a captioned text input. Colours painted here come mostly from the
 * theme, while labels carry a "role" property that a style sheet can select on. The switch and the
 * line edit are exposed to callers, who connect to them directly, and labels and hints are
 * repeated as accessible names and descriptions.
 */
#include "ui/form_widgets.h"

#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace mervantole {

// ---- ToggleSwitch

ToggleSwitch::ToggleSwitch(QWidget* parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The painting uses constants rather than the widget's size, so this hint and the fixed size
// policy belong with them: change one and the others must follow.
QSize ToggleSwitch::sizeHint() const
{
    return {52, 32};
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    const Theme& theme = mervantoleTheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(4, 5, 44, 22);
    QColor trackColour = isChecked() ? theme.primary : QColor(0xC9, 0xD0, 0xDA);
    if (!isEnabled())
        trackColour.setAlphaF(isChecked() ? 0.45 : 0.6);
    if (hasFocus()) {
        // The ring is the track grown by 3 on each side; with half its 2-wide pen it spans x 0 to
        // 52 and y 1 to 31, which just fits the size hint.
        painter.setPen(QPen(theme.accent, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-3, -3, 3, 3), 14, 14);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColour);
    painter.drawRoundedRect(track, 11, 11);
    const qreal knob = 16;
    // The knob keeps 3 from the track's end: its left edge is at 48 - 3 - 16 = 29 when on and at 4
    // + 3 = 7 when off.
    const qreal x = isChecked() ? track.right() - 3 - knob : track.left() + 3;
    // A faint shadow goes first, one unit lower, so that the white knob covers all but its lower
    // rim.
    painter.setBrush(QColor(0, 0, 0, 40));
    painter.drawEllipse(QRectF(x, track.top() + 4, knob, knob));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
}

// ---- SwitchRow

SwitchRow::SwitchRow(const QString& title, const QString& secondLine, QWidget* parent)
    : QWidget(parent)
    , toggle(new ToggleSwitch)
    , m_title(new QLabel(title))
    , m_secondLine(new QLabel)
{
    m_title->setProperty("role", "switchTitle");
    m_title->setWordWrap(true);
    m_secondLine->setProperty("role", "switchHint");
    m_secondLine->setWordWrap(true);
    toggle->setAccessibleName(title);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    texts->addWidget(m_title);
    texts->addWidget(m_secondLine);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(16);
    row->addLayout(texts, 1);
    row->addWidget(toggle, 0, Qt::AlignTop);
    setCursor(Qt::PointingHandCursor);
    // This comes after the layouts have given the label its parent; making a parentless label
    // visible would open it as a window of its own.
    setSecondLine(secondLine);
}

void SwitchRow::setSecondLine(const QString& text)
{
    m_secondLine->setText(text);
    // An empty line is hidden, so the layout keeps no gap for it under the title.
    m_secondLine->setVisible(!text.isEmpty());
    toggle->setAccessibleDescription(text);
}

QString SwitchRow::secondLine() const
{
    return m_secondLine->isVisible() ? m_secondLine->text() : QString();
}

// Acts on a release inside the row, so dragging off before letting go cancels. A press on the
// enabled switch is handled by the switch itself and does not reach this handler, so one click
// does not toggle twice. click() makes the switch emit its usual signals.
void SwitchRow::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && toggle->isEnabled())
        toggle->click();
}

// ---- Picker

void Picker::paintEvent(QPaintEvent* event)
{
    // The base class paints the box and its text first; the chevron then goes on top, centred 22
    // from the right edge.
    QComboBox::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Theme& theme = mervantoleTheme();
    painter.setPen(QPen(isEnabled() ? theme.mutedText : theme.outline, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF centre(width() - 22, height() / 2.0);
    const QPointF chevron[] = {centre + QPointF(-5, -2.5), centre + QPointF(0, 2.5), centre + QPointF(5, -2.5)};
    painter.drawPolyline(chevron, 3);
}

// ---- InputField

InputField::InputField(const QString& label, bool obscured, QWidget* parent)
    : QWidget(parent)
    , edit(new QLineEdit)
    , m_caption(new QLabel(label))
{
    m_caption->setProperty("role", "fieldLabel");
    m_caption->setBuddy(edit);
    edit->setAccessibleName(label);
    if (obscured)
        edit->setEchoMode(QLineEdit::Password);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(5);
    m_layout->addWidget(m_caption);
    m_layout->addWidget(edit);
}

// These are hints to an input method, not a check on what is typed, and they replace the whole set
// of hints instead of adding to it.
void InputField::plainName()
{
    edit->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
}

void InputField::addHelper(const QString& text, int limit)
{
    auto* helper = new QLabel(text);
    helper->setProperty("role", "helper");
    helper->setWordWrap(true);
    auto* counter = new QLabel;
    counter->setProperty("role", "counter");
    auto* row = new QHBoxLayout;
    row->setContentsMargins(2, 0, 2, 0);
    row->addWidget(helper, 1);
    row->addWidget(counter, 0, Qt::AlignTop);
    m_layout->addLayout(row);
    edit->setAccessibleDescription(text);
    // The limit stops typing, but never cuts a longer text the program put there (a stored
    // password from an older version): it follows such a text down as it is shortened.
    edit->setMaxLength(limit);
    QLineEdit* input = edit;
    // The maximum set here is at least the current text's length, so setting it cuts nothing and
    // does not set off textChanged again.
    const auto count = [input, counter, limit](const QString& typed) {
        counter->setText(QStringLiteral("%1/%2").arg(typed.size()).arg(limit));
        input->setMaxLength(std::max(limit, int(typed.size())));
    };
    QObject::connect(edit, &QLineEdit::textChanged, counter, count);
    // textChanged only reports later changes, so the counter is filled once by hand.
    count(edit->text());
}

} // namespace mervantole
