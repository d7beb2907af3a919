#include "app/components/icons.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

#include "app/components/theme.h"

namespace zelk::app::ui {

void paintIcon(QPainter& p, const QRectF& box, char16_t glyph, int size, const QColor& color) {
    QFont f(theme::iconFamily());
    f.setPixelSize(size);
    f.setHintingPreference(QFont::PreferNoHinting);
    p.save();
    p.setFont(f);
    p.setPen(color);
    p.drawText(box, Qt::AlignCenter, QString(QChar(glyph)));
    p.restore();
}

void paintPowerLines(QPainter& p, const QRectF& box, const QColor& color, double stroke) {
    // Material's power symbol on its 24-unit grid: a bar from y 3 to 13 on x 12, and a ring of
    // radius 8 (7 to 9) about (12, 12) open at the top between 49.5 degrees either side of it.
    const double unit = std::min(box.width(), box.height()) / 24;
    const QPointF centre = box.center();
    const double radius = 8 * unit;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), int(130.5 * 16), int(279 * 16));
    // The round caps reach half a stroke past each end.
    p.drawLine(QPointF(centre.x(), centre.y() - 9 * unit + stroke / 2), QPointF(centre.x(), centre.y() + unit - stroke / 2));
    p.restore();
}

IconView::IconView(char16_t glyph, int size, QColor color, QWidget* parent)
    : QWidget(parent), _glyph(glyph), _size(size), _color(color) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setGlyph(char16_t glyph) {
    if (glyph == _glyph) return;
    _glyph = glyph;
    update();
}

void IconView::setColor(QColor color) {
    _color = color;
    update();
}

void IconView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintIcon(p, rect(), _glyph, _size, _color);
}

IconButton::IconButton(char16_t glyph, const QString& tooltip, QWidget* parent) : QToolButton(parent), _glyph(glyph) {
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    setFixedSize(48, 48);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

void IconButton::setBadge(bool shown) {
    if (shown == _badge) return;
    _badge = shown;
    update();
}

void IconButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = isEnabled() ? theme::kOnBackground : theme::kTextDisabled;
    if (isEnabled() && (isDown() || underMouse())) {
        p.setPen(Qt::NoPen);
        p.setBrush(isDown() ? theme::kInkPressed : theme::kInkHover);
        p.drawEllipse(rect().adjusted(4, 4, -4, -4));
    }
    const QRectF glyphBox(12, 12, 24, 24);
    paintIcon(p, glyphBox, _glyph, 24, color);
    if (_badge) {
        p.setPen(Qt::NoPen);
        p.setBrush(theme::kFailure);
        p.drawEllipse(QRectF(glyphBox.right() - 8, glyphBox.top(), 8, 8));
    }
}

}  // namespace zelk::app::ui
