#include "app/components/icons.h"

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

void paintIconOutline(QPainter& p, const QRectF& box, char16_t glyph, int size, const QColor& color, double stroke) {
    QFont f(theme::iconFamily());
    f.setPixelSize(size);
    f.setHintingPreference(QFont::PreferNoHinting);
    const QString text{QChar(glyph)};
    const QFontMetricsF fm(f);
    // Where drawText() with Qt::AlignCenter puts the glyph.
    const QPointF baseline(box.center().x() - fm.horizontalAdvance(text) / 2,
                           box.center().y() - (fm.ascent() + fm.descent()) / 2 + fm.ascent());
    QPainterPath outline;
    outline.addText(baseline, f, text);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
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
