#pragma once
// Animation helpers. Every moving part runs on Qt's animation framework (QVariantAnimation), so
// one animation driver decides how time passes: the real one in the product, a stepped one in
// tests that never sleep.

#include <QEasingCurve>
#include <QVariantAnimation>

namespace zelk::app::ui::motion {

// Cubic curves through (0,0) and (1,1) with the usual control points.
QEasingCurve easeOut();    // (0, 0) (0.58, 1)
QEasingCurve easeInOut();  // (0.42, 0) (0.58, 1)

// An animation of a real number from 0 to 1 over `ms`, owned by `parent`.
QVariantAnimation* unitAnimation(QObject* parent, int ms, QEasingCurve curve = QEasingCurve::Linear);

// Moves an animation's value from where it is now to `target` over its whole duration; a target
// it is already heading for leaves it running. An animation owned by a widget that is off screen
// (on_screen.h) takes the target at once.
void animateTo(QVariantAnimation* animation, double target);

}  // namespace zelk::app::ui::motion
