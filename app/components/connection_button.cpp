#include "app/components/connection_button.h"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QVariantAnimation>

#include "app/components/icons.h"
#include "app/components/motion.h"
#include "app/components/on_screen.h"
#include "app/components/paced_ticker.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"

namespace zelk::app::ui {
namespace {

QColor lerp(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

double lerp(double a, double b, double t) { return a + (b - a) * t; }

// The standard normal distribution function.
double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// A circle of `radius` in `color`, blurred as a box shadow with this blur radius is (the blur
// radius is turned into a Gaussian sigma the usual way: 0.57735 r + 0.5).
void paintCircleShadow(QPainter& p, QPointF centre, double radius, double blurRadius, const QColor& color) {
    const double sigma = blurRadius > 0 ? blurRadius * 0.57735 + 0.5 : 0.0;
    const double outer = radius + 3 * sigma;
    if (outer <= 0) return;
    QRadialGradient g(centre, outer);
    constexpr int kStops = 24;
    for (int i = 0; i <= kStops; ++i) {
        const double d = outer * i / kStops;
        const double a = sigma > 0 ? phi((radius - d) / sigma) : (d <= radius ? 1.0 : 0.0);
        g.setColorAt(double(i) / kStops, withOpacity(color, color.alphaF() * a));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(centre, outer, outer);
}

}  // namespace

ConnectionButton::ConnectionButton(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("connectButton"));
    const int side = sideAt(1.0);
    setFixedSize(side, side);
    _pulse = new PacedTicker(std::chrono::milliseconds(kPulseFrameMs), this);
    _pulseRun = new OnScreenAnimation(this, _pulse);
    _look = motion::unitAnimation(this, kTransitionMs);
    _scale = motion::unitAnimation(this, kTransitionMs);
    // A pulse frame changes only the glow where the body leaves it uncovered; the rest is drawn
    // from the body's picture.
    connect(_pulse, &PacedTicker::ticked, this, &ConnectionButton::_pulseStep);
    _buildGlowRegion();
    for (auto* a : {_look, _scale}) connect(a, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    _look->setCurrentTime(0);
    _scale->setCurrentTime(0);
    _spinner = new Spinner(36, 3, textColor(), this);
    _spinner->setObjectName(QStringLiteral("connectSpinner"));
    _spinner->move((side - 36) / 2, (side - 36) / 2);
    _spinner->hide();
    _syncPulse();
}

int ConnectionButton::sideAt(double factor) { return int(std::lround((kGlow + 2 * kPaintMargin) * factor)); }

void ConnectionButton::setSizeFactor(double factor) {
    if (factor == _factor) return;
    _factor = factor;
    const int side = sideAt(factor);
    setFixedSize(side, side);
    _buildGlowRegion();
    _glowCache = QPixmap();
    _spinner->move((side - _spinner->width()) / 2, (side - _spinner->height()) / 2);
    update();
}

void ConnectionButton::_buildGlowRegion() {
    // The body hides the glow up to its edge, less the edge's soft antialiased pixel; the glow
    // ends at its largest radius. A band of kBand lines keeps the columns that both of its edge
    // rows have inside the body out.
    constexpr int kBand = 8;
    const double inner = kBody / 2.0 * _factor - 2, outer = kGlow / 2.0 * kGlowLargest * _factor + 1;
    const QPointF c = QRectF(rect()).center();
    const QRect square = glowRect();
    _glowRegion = QRegion();
    for (int y = square.top(); y <= square.bottom(); y += kBand) {
        const int bottom = std::min(y + kBand, square.bottom() + 1);
        const double near = (y <= c.y() && c.y() <= bottom) ? 0 : std::min(std::abs(y - c.y()), std::abs(bottom - c.y()));
        const double far = std::max(std::abs(y - c.y()), std::abs(bottom - c.y()));
        if (near >= outer) continue;
        const double reach = std::sqrt(outer * outer - near * near);
        const int left = std::max(square.left(), int(std::floor(c.x() - reach)));
        const int right = std::min(square.right() + 1, int(std::ceil(c.x() + reach)));
        QRegion band(QRect(left, y, right - left, bottom - y));
        if (far < inner) {
            const double hidden = std::sqrt(inner * inner - far * far);
            const int from = int(std::ceil(c.x() - hidden)), to = int(std::floor(c.x() + hidden));
            if (to > from) band -= QRect(from, y, to - from, bottom - y);
        }
        _glowRegion += band;
    }
}

void ConnectionButton::setState(bool isConnected, bool isConnecting) {
    const bool changed = isConnected != _connected || isConnecting != _connecting;
    _connected = isConnected;
    _connecting = isConnecting;
    motion::animateTo(_look, isConnected ? 1.0 : 0.0);
    motion::animateTo(_scale, isConnected ? 1.0 : 0.0);
    _spinner->setColor(textColor());
    _spinner->setVisible(isConnecting);
    if (changed) _syncPulse();
    update();
}

void ConnectionButton::_syncPulse() {
    if (_connected || _connecting) {
        // A pulse already under way (or held off screen) goes on where it is.
        _pulseRun->setWanted(true);
    } else {
        _pulseRun->setWanted(false);  // and back to 0
    }
}

QString ConnectionButton::buttonText() const {
    return _connected ? QStringLiteral("DISCONNECT") : QStringLiteral("CONNECT");
}

QColor ConnectionButton::textColor() const { return _connected ? theme::kOnPrimary : theme::kPrimary; }
QColor ConnectionButton::borderColor() const { return theme::kPrimary; }
QColor ConnectionButton::backgroundColor() const { return _connected ? theme::kPrimary : theme::kBackground; }

double ConnectionButton::_pulseAt(qint64 elapsedMs) {
    // Linear from 0 up to 1 and back down.
    const qint64 t = elapsedMs % (2 * kPulseMs);
    return t <= kPulseMs ? double(t) / kPulseMs : double(2 * kPulseMs - t) / kPulseMs;
}

double ConnectionButton::pulseValue() const { return _pulseAt(_pulse->elapsed()); }

void ConnectionButton::_pulseStep() {
    const qint64 now = _pulse->elapsed();
    double shown = _paintedPulse;
    if (_glowDiffers(shown, _pulseAt(now))) {
        update(_glowRegion);
        shown = _pulseAt(now);
    }
    // The next step at which a pixel will have changed; none within a whole period is no glow
    // at all, and a period from now looks again.
    qint64 next = now + kPulseFrameMs;
    while (next < now + 2 * kPulseMs && !_glowDiffers(shown, _pulseAt(next))) next += kPulseFrameMs;
    _pulse->tickAt(next);
}

bool ConnectionButton::isPulsing() const { return _pulse->state() == QAbstractAnimation::Running; }

QRect ConnectionButton::glowRect() const {
    const double r = kGlow / 2.0 * kGlowLargest * _factor;
    return QRectF(QRectF(rect()).center() - QPointF(r, r), QSizeF(2 * r, 2 * r)).toAlignedRect().adjusted(-1, -1, 1, 1);
}

double ConnectionButton::glowIntensity() const { return _glowIntensityAt(pulseValue()); }

double ConnectionButton::_glowIntensityAt(double v) const {
    if (_connected) return 0.35 + 0.35 * v;
    if (_connecting) return 0.2 + 0.2 * v;
    return 0;
}

bool ConnectionButton::_glowDiffers(double was, double now) const {
    // The glow is seen only outside the body, where it is faint and changes slowly: most
    // animation steps move no pixel there by kPulseLevels, and those are not painted.
    auto alpha = [this](double v, double d) {
        const double r = kGlow / 2.0 * (0.9 + 0.12 * v);
        return d < r ? _glowIntensityAt(v) * (1 - d / r) : 0.0;
    };
    for (double d = kBody / 2.0; d <= kGlow / 2.0 * kGlowLargest; d += 1) {
        if (std::abs(alpha(now, d) - alpha(was, d)) * 255 >= kPulseLevels) return true;
    }
    return false;
}

QSize ConnectionButton::sizeHint() const { return size(); }

bool ConnectionButton::_inBody(const QPointF& p) const {
    const QPointF c = QRectF(rect()).center();
    return std::hypot(p.x() - c.x(), p.y() - c.y()) <= kBody / 2.0 * _factor;
}

void ConnectionButton::mousePressEvent(QMouseEvent* event) {
    _pressedInside = event->button() == Qt::LeftButton && _inBody(event->position());
}

void ConnectionButton::mouseReleaseEvent(QMouseEvent* event) {
    const bool tap = _pressedInside && event->button() == Qt::LeftButton && _inBody(event->position());
    _pressedInside = false;
    if (!tap || _connecting || !_onPressed) return;
    _onPressed();
}

const QPixmap& ConnectionButton::_glow() {
    const qreal dpr = devicePixelRatioF();
    if (!_glowCache.isNull() && _glowColor == theme::kPrimary && _glowCache.devicePixelRatio() == dpr) return _glowCache;
    const double r = kGlow / 2.0 * kGlowLargest * _factor;
    QPixmap pixmap(QSize(int(std::ceil(2 * r * dpr)), int(std::ceil(2 * r * dpr))));
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient g(QPointF(r, r), r);
    g.setColorAt(0, theme::kPrimary);
    g.setColorAt(1, withOpacity(theme::kPrimary, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QPointF(r, r), r, r);
    p.end();
    _glowCache = pixmap;
    _glowColor = theme::kPrimary;
    return _glowCache;
}

const QPixmap& ConnectionButton::_body() {
    const double t = _look->currentValue().isValid() ? _look->currentValue().toDouble() : 0.0;
    const double s = _scale->currentValue().isValid() ? lerp(1.0, 1.02, _scale->currentValue().toDouble()) : 1.0;
    const BodyLook want{_factor, t, s, _connecting, textColor().rgba(), devicePixelRatioF()};
    if (want == _bodyLook && !_bodyCache.isNull()) return _bodyCache;

    QPixmap pixmap(size() * want.pixelRatio);
    pixmap.setDevicePixelRatio(want.pixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn in the full size's lengths about the centre, scaled to the present size.
    p.translate(QRectF(rect()).center());
    p.scale(_factor, _factor);
    const QPointF c(0, 0);
    const double body = kBody / 2.0;
    const QColor shadow = withOpacity(theme::kPrimary, lerp(0.12, 0.28, t));
    paintCircleShadow(p, c, body + lerp(1, 4, t), lerp(14, 24, t), shadow);
    p.setPen(Qt::NoPen);
    p.setBrush(lerp(theme::kBackground, theme::kPrimary, t));
    p.drawEllipse(c, body, body);
    p.setPen(QPen(borderColor(), 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, body - 1.5, body - 1.5);

    if (!_connecting) {  // the spinner shows instead of the content
        QFont label = TextStyle{15, QFont::DemiBold, textColor(), 2}.font();
        const QFontMetricsF fm(label);
        const double columnHeight = 56 + 10 + fm.height();
        // A small button's content shrinks less than its body.
        const double content = s * std::max(_factor, kSmallestContent) / _factor;
        p.translate(c);
        p.scale(content, content);
        const double top = -columnHeight / 2;
        // The power symbol filled while connected, in its outlined form otherwise: lines of the
        // body's ring's weight.
        if (_connected) paintIcon(p, QRectF(-28, top, 56, 56), icons::kPower, 56, textColor());
        else paintPowerLines(p, QRectF(-28, top, 56, 56), textColor(), 3);
        p.setFont(label);
        p.setPen(textColor());
        // Letter spacing follows every letter, the last one too, as the text is measured.
        const QString text = buttonText();
        const double w = fm.horizontalAdvance(text);
        p.drawText(QRectF(-w / 2, top + 66, w, fm.height()), Qt::AlignCenter, text);
    }
    p.end();
    _bodyCache = pixmap;
    _bodyLook = want;
    return _bodyCache;
}

void ConnectionButton::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    _paintedPulse = pulseValue();
    const double intensity = _glowIntensityAt(_paintedPulse);
    const double r = kGlow / 2.0 * (0.9 + 0.12 * _paintedPulse) * _factor;
    const QPointF c = QRectF(rect()).center();
    const QRectF glow(c.x() - r, c.y() - r, 2 * r, 2 * r);
    const QPixmap& glowPicture = _glow();
    const QPixmap& body = _body();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Qt's raster engine hands every fill of more than about 96 spans to a pool of threads, which
    // costs more wake-ups than the fill itself at this size: a frame is painted in lower bands,
    // of at most two spans a line in the glow's ring (either side of the body).
    constexpr int kBand = 32;
    const QRect dirty = event->rect();
    for (int y = dirty.top(); y <= dirty.bottom(); y += kBand) {
        p.setClipRect(QRect(dirty.left(), y, dirty.width(), std::min(kBand, dirty.bottom() + 1 - y)));
        if (intensity > 0) {
            p.setOpacity(intensity);
            p.drawPixmap(glow, glowPicture, QRectF(QPointF(0, 0), glowPicture.size()));
            p.setOpacity(1);
        }
        p.drawPixmap(0, 0, body);
    }
}

}  // namespace zelk::app::ui
