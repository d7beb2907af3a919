#include "app/components/motion.h"

#include <cmath>

#include <QPointF>
#include <QWidget>

#include "app/components/on_screen.h"

namespace zelk::app::ui::motion {
namespace {

QEasingCurve cubic(QPointF c1, QPointF c2) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return curve;
}

}  // namespace

QEasingCurve easeOut() { return cubic({0.0, 0.0}, {0.58, 1.0}); }
QEasingCurve easeInOut() { return cubic({0.42, 0.0}, {0.58, 1.0}); }

QVariantAnimation* unitAnimation(QObject* parent, int ms, QEasingCurve curve) {
    auto* a = new QVariantAnimation(parent);
    a->setStartValue(0.0);
    a->setEndValue(1.0);
    a->setDuration(ms);
    a->setEasingCurve(curve);
    return a;
}

void animateTo(QVariantAnimation* animation, double target) {
    const double now = animation->currentValue().isValid() ? animation->currentValue().toDouble() : 0.0;
    const double heading = animation->endValue().toDouble();
    if (animation->state() == QAbstractAnimation::Running && std::abs(heading - target) < 1e-9) return;
    animation->stop();
    animation->setStartValue(now);
    animation->setEndValue(target);
    // Nobody sees a widget off screen move: it takes its new state at once.
    const auto* owner = qobject_cast<const QWidget*>(animation->parent());
    if (std::abs(now - target) < 1e-9 || (owner != nullptr && !isOnScreen(owner))) {
        animation->setCurrentTime(animation->duration());
        return;
    }
    animation->start();
}

}  // namespace zelk::app::ui::motion
