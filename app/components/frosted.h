#pragma once
// The frosted look shared by dialogs and cards: the backdrop blurred (Gaussian, sigma 12), a
// diagonal gradient of white from 6 % (top left) to 2 % (bottom right), a 1-pixel border of white
// at 18 % and rounded corners.

#include <QImage>
#include <QMargins>
#include <QWidget>

class QPainter;

namespace zelk::app::ui {

// A Gaussian blur of `image` (three box passes per direction), same size and format
// (premultiplied ARGB32). Edges repeat their outermost pixels.
QImage gaussianBlur(const QImage& image, double sigma);

// Darkens, in place, every pixel of an opaque premultiplied ARGB32 image whose relative
// luminance is above `maxLuminance` to exactly that luminance, keeping its hue; darker pixels
// stay as they are.
void limitLuminance(QImage& image, double maxLuminance);

// Paints the frosted surface into `rect`; `backdrop`, when not null, is the blurred picture of
// what lies behind `rect`, drawn first inside the rounded clip and veiled by the dialog's scrim.
void paintFrost(QPainter& p, const QRectF& rect, double radius, const QImage* backdrop = nullptr);

// A frosted card holding the widgets of its layout, with the given corner radius and inner
// space. Cards sit on the screens' flat background colour, whose blur is that same colour, so
// they paint the gradient and border straight over it.
class FrostedCard : public QWidget {
    Q_OBJECT
public:
    explicit FrostedCard(double radius, QMargins padding, QWidget* parent = nullptr);

    double radius() const { return _radius; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double _radius;
};

}  // namespace zelk::app::ui
