#include "app/components/toggle_switch.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/components/motion.h"
#include "app/components/theme.h"

namespace zelk::app::ui {
namespace {

constexpr double kTrackWidth = 36;
constexpr double kTrackHeight = 20;
// The thumb sits inside the track: smaller while off, as the outlined track's dot.
constexpr double kThumbOff = 10;
constexpr double kThumbOn = 14;
constexpr double kOutline = 1.5;
constexpr double kFocusRing = 20;  // radius around the thumb's centre

QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// Whether the last key or button the user pressed was Tab: focus that arrives then came from the
// keyboard and shows its ring. Focus that follows a click does not, nor focus that Qt hands on
// (as a tab move) because the focused control was disabled after a click.
class FocusOrigin final : public QObject {
public:
    bool tabbed = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            tabbed = key == Qt::Key_Tab || key == Qt::Key_Backtab;
        } else if (event->type() == QEvent::MouseButtonPress) {
            tabbed = false;
        }
        return false;
    }
};

FocusOrigin& focusOrigin() {
    static FocusOrigin* origin = [] {
        auto* o = new FocusOrigin;
        if (QCoreApplication* app = QCoreApplication::instance()) {
            o->setParent(app);
            app->installEventFilter(o);
        }
        return o;
    }();
    return *origin;
}

}  // namespace

ToggleSwitch::ToggleSwitch(bool value, QWidget* parent) : QWidget(parent), _value(value) {
    focusOrigin();
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    _position = motion::unitAnimation(this, 200);
    _position->setStartValue(value ? 1.0 : 0.0);
    _position->setEndValue(value ? 1.0 : 0.0);
    _position->setCurrentTime(_position->duration());
    connect(_position, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void ToggleSwitch::setValue(bool value) {
    if (value == _value) return;
    _value = value;
    if (isVisible()) {
        motion::animateTo(_position, value ? 1.0 : 0.0);
    } else {
        // Nobody saw the old value: the switch opens already where it belongs.
        _position->stop();
        _position->setStartValue(value ? 1.0 : 0.0);
        _position->setEndValue(value ? 1.0 : 0.0);
        _position->setCurrentTime(_position->duration());
    }
    update();
}

double ToggleSwitch::position() const {
    const QVariant v = _position->currentValue();
    return v.isValid() ? v.toDouble() : (_value ? 1.0 : 0.0);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double t = position();
    const bool enabled = isEnabled();
    const QRectF trackRect((width() - kTrackWidth) / 2, (height() - kTrackHeight) / 2, kTrackWidth, kTrackHeight);
    const double radius = kTrackHeight / 2;
    const double travel = kTrackWidth - kTrackHeight;
    const QPointF centre(trackRect.left() + radius + travel * t, trackRect.center().y());
    if (hasFocus() && _keyboardFocus) {
        p.setPen(Qt::NoPen);
        p.setBrush(theme::kFocusRing);
        p.drawEllipse(centre, kFocusRing, kFocusRing);
    }
    // Off: the outline; on: the filled track. Sliding, one fades into the other.
    const QColor outline = enabled ? theme::kSwitchOutlineOff : theme::kSwitchTrackDisabled;
    const QColor fill = enabled ? theme::kSwitchTrackOn : theme::kSwitchTrackDisabled;
    p.setPen(QPen(withOpacity(outline, outline.alphaF() * (1 - t)), kOutline));
    p.setBrush(withOpacity(fill, fill.alphaF() * t));
    const QRectF inset = trackRect.adjusted(kOutline / 2, kOutline / 2, -kOutline / 2, -kOutline / 2);
    p.drawRoundedRect(inset, inset.height() / 2, inset.height() / 2);
    const QColor thumb = enabled ? mix(theme::kSwitchThumbOff, theme::kSwitchThumbOn, t) : theme::kSwitchThumbDisabled;
    const double d = kThumbOff + (kThumbOn - kThumbOff) * t;
    p.setPen(Qt::NoPen);
    p.setBrush(thumb);
    p.drawEllipse(centre, d / 2, d / 2);
}

void ToggleSwitch::focusInEvent(QFocusEvent* event) {
    const Qt::FocusReason reason = event->reason();
    _keyboardFocus = (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && focusOrigin().tabbed;
    QWidget::focusInEvent(event);
    update();
}

void ToggleSwitch::focusOutEvent(QFocusEvent* event) {
    _keyboardFocus = false;
    QWidget::focusOutEvent(event);
    update();
}

void ToggleSwitch::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit toggled(!_value);
}

void ToggleSwitch::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) {
        emit toggled(!_value);
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace zelk::app::ui
