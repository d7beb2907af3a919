#include "app/components/indeterminate_bar.h"

#include <algorithm>

#include <QPainter>
#include <QPointF>

#include "app/components/motion.h"
#include "app/components/on_screen.h"

namespace zelk::app::ui {
namespace {

// The value of `curve` over the part [begin, end] of the cycle, 0 before and 1 after it.
double interval(double t, double begin, double end, const QEasingCurve& curve) {
    return curve.valueForProgress(std::clamp((t - begin) / (end - begin), 0.0, 1.0));
}

QEasingCurve cubic(QPointF c1, QPointF c2) {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return c;
}

}  // namespace

IndeterminateBar::IndeterminateBar(int height, QColor bar, QColor track, QWidget* parent)
    : QWidget(parent), _height(height), _bar(bar), _track(track) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _sweep = motion::unitAnimation(this, kCycleMs);
    _sweep->setLoopCount(-1);
    connect(_sweep, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    (new OnScreenAnimation(this, _sweep))->setWanted(true);
}

bool IndeterminateBar::isSweeping() const { return _sweep->state() == QAbstractAnimation::Running; }

void IndeterminateBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const double w = width();
    p.fillRect(rect(), _track);
    const double t = _sweep->currentValue().isValid() ? _sweep->currentValue().toDouble() : 0.0;
    // A long segment runs through the first part of the cycle, a shorter and faster one after it.
    static const QEasingCurve head1 = cubic({0.2, 0.0}, {0.8, 1.0});
    static const QEasingCurve tail1 = cubic({0.4, 0.0}, {1.0, 1.0});
    static const QEasingCurve head2 = cubic({0.0, 0.0}, {0.65, 1.0});
    static const QEasingCurve tail2 = cubic({0.1, 0.0}, {0.45, 1.0});
    auto segment = [&](double head, double tail) {
        const double left = std::clamp(tail * w, 0.0, w);
        const double right = std::clamp(head * w, 0.0, w);
        if (right > left) p.fillRect(QRectF(left, 0, right - left, height()), _bar);
    };
    segment(interval(t, 0.0, 0.417, head1), interval(t, 0.185, 0.602, tail1));
    segment(interval(t, 0.555, 0.87, head2), interval(t, 0.704, 1.0, tail2));
}

}  // namespace zelk::app::ui
