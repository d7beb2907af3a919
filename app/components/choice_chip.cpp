#include "app/components/choice_chip.h"

#include <QPainter>

#include "app/components/theme.h"

namespace zelk::app::ui {

ChoiceChip::ChoiceChip(const QString& text, bool compact, QWidget* parent) : QAbstractButton(parent), _compact(compact) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFont(TextStyle{compact ? 12 : 14, QFont::Medium, theme::kOnBackground}.font());
}

void ChoiceChip::setSelected(bool selected) {
    if (selected == _selected) return;
    _selected = selected;
    update();
}

QSize ChoiceChip::sizeHint() const {
    const QFontMetrics fm(font());
    const int padding = _compact ? 12 : 20;
    return {fm.horizontalAdvance(text()) + 2 * padding, _compact ? 30 : 40};
}

void ChoiceChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    const double radius = _compact ? r.height() / 2 : theme::kButtonRadius;
    if (_selected) p.setBrush(theme::kInkChosen);
    else if (underMouse() || isDown()) p.setBrush(theme::kInkHover);
    else p.setBrush(Qt::NoBrush);
    // A tab not selected is an outlined button of the theme (white 1.5-pixel border, white
    // text); a chip not selected stays faint beside the highlighted one.
    const bool outlined = _selected || !_compact;
    p.setPen(QPen(outlined ? theme::kPrimary : theme::kOutline, outlined ? 1.5 : 1));
    p.drawRoundedRect(r, radius, radius);
    p.setPen(outlined ? theme::kPrimary : theme::kSecondary);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace zelk::app::ui
