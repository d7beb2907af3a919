#include "app/components/elided_label.h"

#include <QPainter>

namespace zelk::app::ui {

ElidedLabel::ElidedLabel(const QString& text, const TextStyle& style, QWidget* parent)
    : QWidget(parent), _text(text), _color(style.color) {
    setFont(style.font());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
    if (text == _text) return;
    _text = text;
    updateGeometry();
    update();
}

void ElidedLabel::setColor(const QColor& color) {
    _color = color;
    update();
}

void ElidedLabel::setAlignment(Qt::Alignment a) {
    _alignment = a;
    update();
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(_text) + 1, fm.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(QStringLiteral("…")) + 1, fm.height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Disabled text is the theme's disabled colour, whatever the label's own: dimming a colour
    // that is already dim (a disabled field's) left it unreadable.
    p.setPen(isEnabled() ? _color : theme::kTextDisabled);
    const QString shown = fontMetrics().elidedText(_text, Qt::ElideRight, width());
    p.drawText(rect(), int(_alignment) | Qt::TextSingleLine, shown);
}

}  // namespace zelk::app::ui
