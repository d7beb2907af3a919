#pragma once
// The large round connect and disconnect button with its pulsing glow. It only shows the state it
// is given and runs its action on a tap.
//
// The body is a circle of 180 pixels inside a 210-pixel glow; the widget is larger by
// kPaintMargin on every side so the body's soft shadow is never cut off, and whoever lays it out
// takes that margin off the space around it.

#include <functional>

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace zelk::app::ui {

class Spinner;

class ConnectionButton : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBody = 180;
    static constexpr int kGlow = 210;
    static constexpr int kPaintMargin = 28;
    static constexpr int kTransitionMs = 280;
    static constexpr int kPulseMs = 1800;

    explicit ConnectionButton(QWidget* parent = nullptr);

    // New properties; the look changes over 280 ms and the pulse follows.
    void setState(bool isConnected, bool isConnecting);
    // Run on a tap; none: taps do nothing.
    void setOnPressed(std::function<void()> onPressed) { _onPressed = std::move(onPressed); }

    bool isConnected() const { return _connected; }
    bool isConnecting() const { return _connecting; }

    // The look the state asks for (the painted one reaches it after the transition).
    QString buttonText() const;
    QColor textColor() const;
    QColor borderColor() const;
    QColor backgroundColor() const;
    // 0 when there is no glow.
    double glowIntensity() const;
    double pulseValue() const;
    bool isPulsing() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void _syncPulse();
    bool _inBody(const QPointF& p) const;

    bool _connected = false;
    bool _connecting = false;
    std::function<void()> _onPressed;
    QVariantAnimation* _pulse;
    QVariantAnimation* _look;   // 0: the disconnected body, 1: the connected one
    QVariantAnimation* _scale;  // 0: content at 1.0, 1: at 1.02
    Spinner* _spinner;
    bool _pressedInside = false;
};

}  // namespace zelk::app::ui
