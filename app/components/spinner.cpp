#include "app/components/spinner.h"

#include <cmath>
#include <numbers>

#include <QPainter>

#include "app/components/motion.h"
#include "app/components/on_screen.h"

namespace zelk::app::ui {

Spinner::Spinner(int diameter, double stroke, QColor color, QWidget* parent)
    : QWidget(parent), _diameter(diameter), _stroke(stroke), _color(color) {
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _turn = motion::unitAnimation(this, kCycleMs);
    _turn->setLoopCount(-1);
    connect(_turn, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    (new OnScreenAnimation(this, _turn))->setWanted(true);
}

bool Spinner::isTurning() const { return _turn->state() == QAbstractAnimation::Running; }

void Spinner::setColor(QColor color) {
    _color = color;
    update();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double t = _turn->currentValue().isValid() ? _turn->currentValue().toDouble() : 0.0;
    // The arc opens to three quarters and closes again once per cycle while the whole turns one
    // and a half times.
    const double sweep = 10 + 260 * std::sin(std::numbers::pi * t);
    const double start = -90 - 540 * t + sweep / 2;
    const QRectF box = QRectF(rect()).adjusted(_stroke / 2, _stroke / 2, -_stroke / 2, -_stroke / 2);
    QPen pen(_color, _stroke);
    pen.setCapStyle(Qt::SquareCap);
    p.setPen(pen);
    p.drawArc(box, int(std::lround(-start * 16)), int(std::lround(-sweep * 16)));
}

}  // namespace zelk::app::ui
