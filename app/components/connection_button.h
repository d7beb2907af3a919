#pragma once
// The large round connect and disconnect button with its pulsing glow. It only shows the state it
// is given and runs its action on a tap.
//
// The body is a circle of 180 pixels inside a 210-pixel glow; the widget is larger by
// kPaintMargin on every side so the body's soft shadow is never cut off, and whoever lays it out
// takes that margin off the space around it. A short window shows the whole button smaller
// (setSizeFactor): every length, the content's included, scales by the same factor.

#include <cmath>
#include <functional>

#include <QColor>
#include <QPixmap>
#include <QRegion>
#include <QWidget>

class QVariantAnimation;

namespace zelk::app::ui {

class OnScreenAnimation;
class PacedTicker;
class Spinner;

class ConnectionButton : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBody = 180;
    static constexpr int kGlow = 210;
    static constexpr int kPaintMargin = 28;
    static constexpr int kTransitionMs = 280;
    static constexpr int kPulseMs = 1800;
    // The pulse's frames lie on steps of this length: at its fastest a pixel of the faint glow
    // changes by one level every 70 ms or so, which no one tells from ten steps a second. A step
    // is painted once some pixel has moved by kPulseLevels of 255 since the last frame (at the
    // glow's brightest visible pixel, some 30 levels over the page, a step no one sees); the
    // others are skipped, and no timer wakes for them.
    static constexpr int kPulseFrameMs = 100;
    static constexpr int kPulseLevels = 2;
    // The glow's scale at the top of the pulse.
    static constexpr double kGlowLargest = 1.02;
    // The icon and the caption shrink with the button to this fraction of their size at most,
    // so the caption stays readable ("DISCONNECT" still fits the body at 0.6).
    static constexpr double kSmallestContent = 0.7;

    explicit ConnectionButton(QWidget* parent = nullptr);

    // The button at `factor` of its full size (1); the widget's size follows.
    void setSizeFactor(double factor);
    double sizeFactor() const { return _factor; }
    // The widget's side and its paint margin at a size factor.
    static int sideAt(double factor);
    int paintMargin() const { return (width() - int(std::lround(kGlow * _factor))) / 2; }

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
    // The pulse is moving now: it is wanted and the button is on screen. Off screen it holds
    // where it stood and goes on from there when shown again.
    bool isPulsing() const;
    // The square of the glow at its largest.
    QRect glowRect() const;
    // What a pulse frame repaints: the ring of the glow's square that the opaque body does not
    // cover, in bands of a few lines (a third of the square's pixels).
    QRegion glowRegion() const { return _glowRegion; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void _syncPulse();
    // The region a pulse frame repaints, for the present size.
    void _buildGlowRegion();
    bool _inBody(const QPointF& p) const;
    double _glowIntensityAt(double pulse) const;
    // The pulse at this much running time.
    static double _pulseAt(qint64 elapsedMs);
    // Whether the glow at pulse `now` would look different from the glow at `was`.
    bool _glowDiffers(double was, double now) const;
    // A pulse step: paints when the glow changed since it was last painted, and sets the next
    // step at which it will have changed again.
    void _pulseStep();
    // The glow at full strength and its largest size, drawn once per colour and pixel ratio;
    // each frame draws it scaled and faded.
    const QPixmap& _glow();
    // Everything but the glow (shadow, body, border, content), drawn again only when the look,
    // the content's scale or the content changes.
    const QPixmap& _body();

    double _factor = 1.0;
    bool _connected = false;
    bool _connecting = false;
    std::function<void()> _onPressed;
    PacedTicker* _pulse;  // its time: up over kPulseMs, down over kPulseMs, again
    OnScreenAnimation* _pulseRun;
    QVariantAnimation* _look;   // 0: the disconnected body, 1: the connected one
    QVariantAnimation* _scale;  // 0: content at 1.0, 1: at 1.02
    Spinner* _spinner;
    bool _pressedInside = false;
    double _paintedPulse = 0;
    QRegion _glowRegion;
    QPixmap _glowCache;
    QColor _glowColor;
    QPixmap _bodyCache;
    struct BodyLook {
        double factor = 0;  // of the whole button
        double look = -1;   // 0 disconnected .. 1 connected
        double scale = 0;   // of the content
        bool busy = false;  // the spinner shows instead of the content
        QRgb text = 0;
        qreal pixelRatio = 0;
        bool operator==(const BodyLook&) const = default;
    } _bodyLook;
};

}  // namespace zelk::app::ui
