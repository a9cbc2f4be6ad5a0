#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace mervantole {

// The small controls of the connection page.

// The on/off switch: a checkable button painted as a track with a knob. Assistive technology
// sees a check box.
class ToggleSwitch : public QAbstractButton {
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A switch with its label and an optional second line; the whole row toggles it.
class SwitchRow : public QWidget {
public:
    SwitchRow(const QString& title, const QString& secondLine, QWidget* parent = nullptr);

    void setSecondLine(const QString& text);
    QString secondLine() const;

    ToggleSwitch* const toggle;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QLabel* m_title;
    QLabel* m_secondLine;
};

// The drop-down list with a drawn chevron, as the style sheet leaves the arrow to us.
class Picker : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A text input with its label kept visible above it, and an optional helper line and counter.
class InputField : public QWidget {
public:
    InputField(const QString& label, bool obscured, QWidget* parent = nullptr);

    // Account names: no automatic capitals or word suggestions from an input method.
    void plainName();
    void addHelper(const QString& text, int limit);

    QLineEdit* const edit;

private:
    QLabel* m_caption;
    QVBoxLayout* m_layout = nullptr;
};

} // namespace mervantole
