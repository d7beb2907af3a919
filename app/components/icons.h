#pragma once
// Icons are glyphs of the Material Design icon font built into the library: an icon view that
// paints one glyph, and the round icon button of the app bars.

#include <QChar>
#include <QColor>
#include <QToolButton>
#include <QWidget>

namespace zelk::app::ui {

namespace icons {
inline constexpr char16_t kMenu = 0xe5d2;
inline constexpr char16_t kHealthAndSafety = 0xe1d5;
inline constexpr char16_t kNotifications = 0xe7f4;
inline constexpr char16_t kNotificationsNone = 0xe7f5;
inline constexpr char16_t kSettings = 0xe8b8;
inline constexpr char16_t kArrowBack = 0xe5c4;
inline constexpr char16_t kArrowUpward = 0xe5d8;
inline constexpr char16_t kArrowDownward = 0xe5db;
inline constexpr char16_t kExpandMore = 0xe5cf;
inline constexpr char16_t kExpandLess = 0xe5ce;
inline constexpr char16_t kArrowDropDown = 0xe5c5;
inline constexpr char16_t kPower = 0xe8ac;
inline constexpr char16_t kError = 0xe000;
inline constexpr char16_t kErrorOutline = 0xe001;
inline constexpr char16_t kCheckCircle = 0xe86c;
inline constexpr char16_t kCancel = 0xe5c9;
inline constexpr char16_t kInfo = 0xe88e;
inline constexpr char16_t kInfoOutline = 0xe88f;
inline constexpr char16_t kClose = 0xe5cd;
inline constexpr char16_t kAdd = 0xe145;
inline constexpr char16_t kEdit = 0xe3c9;
inline constexpr char16_t kDelete = 0xe872;
inline constexpr char16_t kDeleteOutline = 0xe92e;
inline constexpr char16_t kRefresh = 0xe5d5;
inline constexpr char16_t kSave = 0xe161;
inline constexpr char16_t kContentCopy = 0xe14d;
}  // namespace icons

// Paints one glyph of the icon font, centred, at `size` pixels.
void paintIcon(class QPainter& p, const QRectF& box, char16_t glyph, int size, const QColor& color);
// The power symbol (kPower) in its outlined form, drawn as lines of `stroke` pixels on the
// glyph's own centre lines, so it can match the weight of a ring around it (the font carries the
// filled form only, whose contour alone would be a pair of hairlines).
void paintPowerLines(class QPainter& p, const QRectF& box, const QColor& color, double stroke);

class IconView : public QWidget {
    Q_OBJECT
public:
    IconView(char16_t glyph, int size, QColor color, QWidget* parent = nullptr);

    char16_t glyph() const { return _glyph; }
    void setGlyph(char16_t glyph);
    void setColor(QColor color);
    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    char16_t _glyph;
    int _size;
    QColor _color;
};

// A round 48-pixel icon button with a tooltip, as app bars carry them.
class IconButton : public QToolButton {
    Q_OBJECT
public:
    IconButton(char16_t glyph, const QString& tooltip, QWidget* parent = nullptr);

    char16_t glyph() const { return _glyph; }
    // A red dot of 8 x 8 pixels over the glyph's top-right corner.
    void setBadge(bool shown);
    bool badge() const { return _badge; }
    QSize sizeHint() const override { return {48, 48}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    char16_t _glyph;
    bool _badge = false;
};

}  // namespace zelk::app::ui
