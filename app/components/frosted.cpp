#include "app/components/frosted.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/components/theme.h"

namespace zelk::app::ui {
namespace {

// Widths of three box filters whose succession approximates a Gaussian of `sigma`.
std::array<int, 3> boxesForGauss(double sigma) {
    const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    const int upper = lower + 2;
    const double mIdeal = (12 * sigma * sigma - 3 * lower * lower - 4 * 3 * lower - 3 * 3) / (-4 * lower - 4);
    const int m = int(std::lround(mIdeal));
    std::array<int, 3> sizes{};
    for (int i = 0; i < 3; ++i) sizes[i] = i < m ? lower : upper;
    return sizes;
}

// One box pass of radius r over `count` pixels of 4 channels, reading with `stride` (in pixels).
void boxPass(const uchar* src, uchar* dst, int count, int stride, int r) {
    const int window = 2 * r + 1;
    for (int c = 0; c < 4; ++c) {
        auto at = [&](int i) { return int(src[size_t(std::clamp(i, 0, count - 1)) * stride * 4 + c]); };
        int sum = 0;
        for (int i = -r; i <= r; ++i) sum += at(i);
        for (int i = 0; i < count; ++i) {
            dst[size_t(i) * stride * 4 + c] = uchar((sum + window / 2) / window);
            sum += at(i + r + 1) - at(i - r);
        }
    }
}

}  // namespace

QImage gaussianBlur(const QImage& image, double sigma) {
    QImage a = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (sigma <= 0 || a.isNull()) return a;
    QImage b(a.size(), a.format());
    b.setDevicePixelRatio(a.devicePixelRatio());
    const int w = a.width();
    const int h = a.height();
    const auto boxes = boxesForGauss(sigma);
    for (const int box : boxes) {
        const int r = (box - 1) / 2;
        for (int y = 0; y < h; ++y) boxPass(a.constScanLine(y), b.scanLine(y), w, 1, r);
        const int stride = int(b.bytesPerLine() / 4);
        for (int x = 0; x < w; ++x) boxPass(b.constBits() + size_t(x) * 4, a.bits() + size_t(x) * 4, h, stride, r);
    }
    return a;
}

void limitLuminance(QImage& image, double maxLuminance) {
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    static const std::array<double, 256> linear = [] {
        std::array<double, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            t[size_t(i)] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        }
        return t;
    }();
    // The largest 8-bit value whose linear light is at most l: rounded down, so the result never
    // ends above the limit.
    auto encode = [](double l) {
        const auto above = std::upper_bound(linear.begin(), linear.end(), l);
        return std::max(0, int(above - linear.begin()) - 1);
    };
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = line[x];
            const double r = linear[size_t(qRed(px))];
            const double g = linear[size_t(qGreen(px))];
            const double b = linear[size_t(qBlue(px))];
            const double l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
            if (l <= maxLuminance) continue;
            const double k = maxLuminance / l;
            line[x] = qRgba(encode(r * k), encode(g * k), encode(b * k), qAlpha(px));
        }
    }
}

void paintFrost(QPainter& p, const QRectF& rect, double radius, const QImage* backdrop) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The backdrop may be a smaller picture drawn to size.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    shape.addRoundedRect(rect, radius, radius);
    if (backdrop && !backdrop->isNull()) {
        p.setClipPath(shape);
        p.drawImage(rect, *backdrop);
        p.setClipping(false);
        p.fillPath(shape, theme::kDialogScrim);
    }
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0, theme::kFrostGradientFrom);
    gradient.setColorAt(1, theme::kFrostGradientTo);
    p.fillPath(shape, gradient);
    QPainterPath border;
    const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    border.addRoundedRect(inner, std::max(0.0, radius - 0.5), std::max(0.0, radius - 0.5));
    p.setPen(QPen(theme::kFrostBorder, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(border);
    p.restore();
}

FrostedCard::FrostedCard(double radius, QMargins padding, QWidget* parent) : QWidget(parent), _radius(radius) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding);
    layout->setSpacing(0);
}

void FrostedCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintFrost(p, rect(), _radius);
}

}  // namespace zelk::app::ui
